#include "diagnostics/TWKSoundSink.hpp"

#include "console/TWKAudio.hpp"

namespace {

// TWKAudio hands a request from another thread to the GUI thread itself.
class AudioSink final : public TWKSoundSink {
public:
    void playPing() override { TWKAudio::sharedAudio().playPingWithCB(); }
    void playPong() override { TWKAudio::sharedAudio().playPongWithCB(); }
    void playFail() override { TWKAudio::sharedAudio().playFailWithCB(); }
};

}  // namespace

std::shared_ptr<TWKSoundSink> TWKSoundSink::consoleAudio() { return std::make_shared<AudioSink>(); }
