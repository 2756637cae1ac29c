#pragma once

// A pinger the test drives: it records its settings, set-ups, starts and stops, answers a set-up when the
// test says, and delivers events on the main queue when the test says (as the real one does).
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/dispatch.hpp"
#include "platform/error.hpp"
#include "platform/icmp_echo.hpp"

namespace twk::test {

class FakePinger : public platform::icmp::Pinger {
public:
    void setDelegate(std::weak_ptr<platform::icmp::PingerDelegate> d) override { delegate = std::move(d); }
    void setHost(std::string h) override { host = std::move(h); }
    void setPeriod(double seconds) override { period = seconds; }
    void setTimeout(double seconds) override { timeout = seconds; }
    void setUp(std::function<void(bool, platform::ErrorPtr)> completion) override {
        ++setUps;
        pendingSetUp = std::move(completion);
        if (autoSetUp) completeSetUp(true);
    }
    void start() override { ++starts; }
    void stop() override { ++stops; }
    std::string description() const override { return "<IcmpPinger host=" + host + " id=1>"; }

    // Answers the pending set-up on the main queue.
    void completeSetUp(bool ok, platform::ErrorPtr error = nullptr) {
        auto completion = std::exchange(pendingSetUp, nullptr);
        if (!completion) return;
        platform::dispatch::mainQueue()->async([completion, ok, error] { completion(ok, error); });
    }

    // Events, delivered on the main queue.
    void sent(uint16_t sequence) {
        deliver([sequence](auto& d, auto p) { d.pingerSentRequest(p, {sequence, platform::icmp::kEchoPending, 0}); });
    }
    void replied(uint16_t sequence, double rtt, int status = platform::icmp::kEchoSuccess) {
        deliver([=](auto& d, auto p) { d.pingerReceivedReply(p, {sequence, status, rtt}); });
    }
    void timedOut(uint16_t sequence) {
        deliver([sequence](auto& d, auto p) { d.pingerTimedOut(p, {sequence, platform::icmp::kEchoFailure, 0}); });
    }

    std::weak_ptr<platform::icmp::PingerDelegate> delegate;
    std::string host;
    double period = 0;
    double timeout = 0;
    int setUps = 0;
    int starts = 0;
    int stops = 0;
    // Answer every set-up at once with success.
    bool autoSetUp = true;
    std::function<void(bool, platform::ErrorPtr)> pendingSetUp;

private:
    template <class F>
    void deliver(F f) {
        auto self = std::static_pointer_cast<FakePinger>(shared_from_this());
        platform::dispatch::mainQueue()->async([self, f] {
            if (auto d = self->delegate.lock()) f(*d, std::static_pointer_cast<platform::icmp::Pinger>(self));
        });
    }
};

}  // namespace twk::test
