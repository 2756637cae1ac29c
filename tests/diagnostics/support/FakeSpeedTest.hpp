#pragma once

// A speed test the test drives: it records starts and resets, and reports bytes and statuses when told,
// from whatever thread the test calls it on.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crossproject_shared/TWKErrors.hpp"
#include "diagnostics/engine/TWKSpeedTest.hpp"

namespace twk::test {

class FakeSpeedTest : public TWKSpeedTest {
public:
    static std::shared_ptr<FakeSpeedTest> make(std::string url) {
        return std::shared_ptr<FakeSpeedTest>(new FakeSpeedTest(std::move(url)));
    }

    void testWithCB(Completion cb) override {
        ++starts;
        const TWKSpeedTestStatus current = status();
        if (current != 0 && current != 5) {
            if (cb) cb(TWKErrors::errorWithCode(20057, "status: " + std::to_string(current)));
            return;
        }
        completion = std::move(cb);
        setStatusAnnounced(1);
    }
    void reset() override {
        ++resets;
        completion = nullptr;
        TWKSpeedTest::reset();
    }

    // Reports bytes as the transfers would.
    void sendBytes(uint64_t count) {
        if (auto d = delegate()) d->speedTestGotBytes(*this, count);
    }
    // Moves to the status and tells the delegate; status 5 then calls the completion (on this thread).
    void moveTo(TWKSpeedTestStatus status) {
        setStatusAnnounced(status);
        if (auto d = delegate()) d->speedTestChangedStatus(*this);
        if (status == 5 && completion) std::exchange(completion, nullptr)(nullptr);
    }
    // Calls the completion as the engine does, before the status 5 report reaches the main thread.
    void finish() {
        setStatusAnnounced(5);
        if (completion) std::exchange(completion, nullptr)(nullptr);
        if (auto d = delegate()) d->speedTestChangedStatus(*this);
    }

    int starts = 0;
    int resets = 0;
    Completion completion;

private:
    explicit FakeSpeedTest(std::string url) : TWKSpeedTest(std::move(url)) {}
};

}  // namespace twk::test
