#pragma once

// The console's sounds: "ping", "pong" and "fail" of the sound set the settings name, played through
// a pool of at most eight players per sound. Players come from a factory so tests run without audio.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/error.hpp"
#include "platform/value.hpp"

namespace platform {
class Defaults;
}

class TWKAudioPlayer {
public:
    virtual ~TWKAudioPlayer() = default;
    virtual bool isPlaying() const = 0;
    virtual void setVolume(double volume) = 0;
    virtual void prepareToPlay() = 0;
    virtual void play() = 0;
};

class TWKAudioPlayerFactory {
public:
    virtual ~TWKAudioPlayerFactory() = default;
    // A player of the encoded sound, or null and *error set.
    virtual std::unique_ptr<TWKAudioPlayer> makePlayer(const platform::Bytes& encoded, platform::ErrorPtr* error) = 0;
};

// Plays WAV data through the default audio output; fails with "no audio output device" without one.
// A player counts as playing until the sound server has had the last sample and the sink's buffer time
// has passed since, so reusing or dropping it never cuts the sound's tail.
class TWKWavPlayerFactory : public TWKAudioPlayerFactory {
public:
    std::unique_ptr<TWKAudioPlayer> makePlayer(const platform::Bytes& encoded, platform::ErrorPtr* error) override;
};

class TWKAudio {
public:
    static constexpr size_t kMaxPlayersPerSound = 8;

    // Made once over TWKWavPlayerFactory and the standard defaults; never destroyed.
    static TWKAudio& sharedAudio();

    TWKAudio(std::shared_ptr<TWKAudioPlayerFactory> factory, platform::Defaults& defaults);
    ~TWKAudio();
    TWKAudio(const TWKAudio&) = delete;
    TWKAudio& operator=(const TWKAudio&) = delete;

    // From any thread; a call off the GUI thread is posted to the main queue. The callback is
    // reserved and never called.
    void playPingWithCB(std::function<void()> cb = {});
    void playPongWithCB(std::function<void()> cb = {});
    void playFailWithCB(std::function<void()> cb = {});

private:
    enum Sound { Ping = 0, Pong = 1, Fail = 2 };
    void request(Sound sound);
    void playNow(Sound sound);
    // Loads the set when at least one of its sounds exists; otherwise changes nothing.
    bool loadSet(int64_t set);
    // A player of that sound that is not playing, or a new one while the pool has room; none otherwise.
    TWKAudioPlayer* playerNamed(Sound sound);

    std::shared_ptr<TWKAudioPlayerFactory> factory_;
    platform::Defaults& defaults_;
    int64_t loadedSet_ = -1;
    std::array<std::optional<platform::Bytes>, 3> dataCache_;  // none: the set has no such sound
    std::array<std::vector<std::unique_ptr<TWKAudioPlayer>>, 3> playerCache_;
    std::shared_ptr<TWKAudio*> self_;
};
