#pragma once

// A player factory that plays nothing: it records each player made (with the bytes it was made from)
// and each call on it, with the thread and the interface clock, notes when a player is destroyed, and lets
// a test end a player's playing.
#include <QtCore/QThread>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/console/TWKAudio.hpp"
#include "ui/Time.hpp"

namespace twk::test {

class FakeAudioPlayerFactory : public TWKAudioPlayerFactory {
public:
    struct Call {
        size_t player;      // index in players(); makePlayer calls carry the index of the player made
        std::string what;   // "make", "prepareToPlay", "setVolume", "play", "isPlaying"
        double value = 0;   // the volume of setVolume
        double time = 0;    // ui::now() at the call
        QThread* thread = nullptr;
    };
    struct PlayerRecord {
        platform::Bytes bytes;
        bool playing = false;
        int plays = 0;
        bool destroyed = false;
    };

    // When set, makePlayer fails with this description.
    std::string failWith;
    // Whether a player keeps playing after play() until stopPlaying(); false: it ends at once.
    bool keepPlaying = false;

    std::unique_ptr<TWKAudioPlayer> makePlayer(const platform::Bytes& encoded, platform::ErrorPtr* error) override {
        std::lock_guard lock(mutex_);
        if (!failWith.empty()) {
            platform::setError(error, platform::makeError("FakeAudio", 1, failWith));
            return nullptr;
        }
        records_.push_back(std::make_shared<PlayerRecord>());
        records_.back()->bytes = encoded;
        const size_t index = records_.size() - 1;
        calls_.push_back({index, "make", 0, ui::now(), QThread::currentThread()});
        return std::make_unique<Player>(this, index);
    }

    size_t playerCount() const {
        std::lock_guard lock(mutex_);
        return records_.size();
    }
    PlayerRecord player(size_t i) const {
        std::lock_guard lock(mutex_);
        return *records_.at(i);
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The play() calls, in order.
    std::vector<Call> plays() const {
        std::vector<Call> out;
        for (const Call& c : calls())
            if (c.what == "play") out.push_back(c);
        return out;
    }
    void stopPlaying(size_t i) {
        std::lock_guard lock(mutex_);
        records_.at(i)->playing = false;
    }

private:
    class Player : public TWKAudioPlayer {
    public:
        Player(FakeAudioPlayerFactory* factory, size_t index) : factory_(factory), index_(index) {}
        ~Player() override {
            std::lock_guard lock(factory_->mutex_);
            factory_->records_.at(index_)->destroyed = true;
        }
        bool isPlaying() const override { return factory_->note(index_, "isPlaying", 0)->playing; }
        void setVolume(double v) override { factory_->note(index_, "setVolume", v); }
        void prepareToPlay() override { factory_->note(index_, "prepareToPlay", 0); }
        void play() override {
            auto record = factory_->note(index_, "play", 0);
            std::lock_guard lock(factory_->mutex_);
            record->playing = factory_->keepPlaying;
            ++record->plays;
        }

    private:
        FakeAudioPlayerFactory* factory_;
        size_t index_;
    };

    std::shared_ptr<PlayerRecord> note(size_t index, const char* what, double value) {
        std::lock_guard lock(mutex_);
        calls_.push_back({index, what, value, ui::now(), QThread::currentThread()});
        return records_.at(index);
    }

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<PlayerRecord>> records_;
    std::vector<Call> calls_;
};

}  // namespace twk::test
