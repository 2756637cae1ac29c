#pragma once

// The sounds of the public-IP pane. Callable from any thread.
#include <memory>

class TWKSoundSink {
public:
    virtual ~TWKSoundSink() = default;
    virtual void playPing() = 0;
    virtual void playPong() = 0;
    virtual void playFail() = 0;

    // The console's sounds (TWKAudio::sharedAudio()).
    static std::shared_ptr<TWKSoundSink> consoleAudio();
};
