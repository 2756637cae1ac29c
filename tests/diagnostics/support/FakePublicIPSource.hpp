#pragma once

// Doubles of the public-IP pane's look-up and sounds. The look-up records each check and answers when
// the test says, from the thread the test calls it on; the sink counts what it was asked to play.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/TWKPublicIPSource.hpp"
#include "diagnostics/TWKSoundSink.hpp"

namespace twk::test {

class FakePublicIPSource : public TWKPublicIPSource {
public:
    struct Check {
        bool retry = false;
        ProgressCB progress;
        ResultCB result;
    };

    void checkIPsWithRetry(bool retry, ProgressCB progressCB, ResultCB resultCB) override {
        std::lock_guard g(mutex_);
        checks_.push_back({retry, std::move(progressCB), std::move(resultCB)});
    }
    std::optional<QVIPAddress> ipv4Address() const override {
        std::lock_guard g(mutex_);
        return v4_;
    }
    std::optional<QVIPAddress> ipv6Address() const override {
        std::lock_guard g(mutex_);
        return v6_;
    }

    size_t checkCount() const {
        std::lock_guard g(mutex_);
        return checks_.size();
    }
    Check check(size_t index) const {
        std::lock_guard g(mutex_);
        return checks_.at(index);
    }
    // The addresses of the look-up's last finished attempt.
    void setAddresses(std::optional<QVIPAddress> v4, std::optional<QVIPAddress> v6) {
        std::lock_guard g(mutex_);
        v4_ = std::move(v4);
        v6_ = std::move(v6);
    }
    // Reports a progress text to the check's handler, when it has one.
    void report(size_t index, const std::string& text) const {
        const Check c = check(index);
        if (c.progress) c.progress(text);
    }
    // Stores the addresses, then calls the check's result handler, as the real look-up does.
    void answer(size_t index, std::optional<QVIPAddress> v4, std::optional<QVIPAddress> v6,
                platform::ErrorPtr error = nullptr) {
        setAddresses(v4, v6);
        const Check c = check(index);
        if (c.result) c.result(std::move(error), std::move(v4), std::move(v6));
    }

private:
    mutable std::mutex mutex_;
    std::vector<Check> checks_;
    std::optional<QVIPAddress> v4_;
    std::optional<QVIPAddress> v6_;
};

class RecordingSoundSink : public TWKSoundSink {
public:
    void playPing() override { ++pings; }
    void playPong() override { ++pongs; }
    void playFail() override { ++fails; }

    std::atomic<int> pings{0};
    std::atomic<int> pongs{0};
    std::atomic<int> fails{0};
};

}  // namespace twk::test
