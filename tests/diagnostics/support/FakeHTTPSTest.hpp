#pragma once

// An HTTPS test the test drives: start (called by the centre's queue) and cancel are recorded, and the
// test finishes when told, with the announcements of a real one, from whatever thread calls it.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/engine/TWKHTTPSTest.hpp"

namespace twk::test {

class FakeHTTPSTest : public TWKHTTPSTest {
public:
    // The URLs of the starts of every test (and clone) sharing it, in the order they came.
    struct Starts {
        std::mutex mutex;
        std::vector<std::string> urls;
        std::vector<std::string> taken() {
            std::lock_guard guard(mutex);
            return urls;
        }
    };

    static std::shared_ptr<FakeHTTPSTest> make(std::string url, std::shared_ptr<Starts> starts = nullptr) {
        return std::shared_ptr<FakeHTTPSTest>(new FakeHTTPSTest(std::move(url), std::move(starts)));
    }
    // Tests with these URLs sharing one record of starts.
    static std::vector<std::shared_ptr<TWKHTTPSTest>> suite(const std::vector<std::string>& urls,
                                                            const std::shared_ptr<Starts>& starts = nullptr) {
        std::vector<std::shared_ptr<TWKHTTPSTest>> out;
        for (const std::string& url : urls) out.push_back(make(url, starts));
        return out;
    }

    std::shared_ptr<TWKHTTPSTest> clone() const override { return make(URL(), starts_); }
    // Recorded; the test stays queued until finishForTesting.
    void start() override {
        ++starts;
        if (starts_) {
            std::lock_guard guard(starts_->mutex);
            starts_->urls.push_back(URL());
        }
    }
    void cancel() override {
        ++cancels;
        endCancelled();
    }

    // Moves the test to the status as a real run would: 1 queued; 2 started elapsedSeconds ago; 3 or 4
    // started elapsedSeconds ago and ended now; 5 cancelled now (after running elapsedSeconds when above 0).
    void finishForTesting(TWKTestStatus status, double elapsedSeconds = 0) {
        const TimePoint now = Clock::now();
        const TimePoint began =
            now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(elapsedSeconds));
        switch (status) {
            case kTWKTestStatusQueued: setStatusQueued(); break;
            case kTWKTestStatusExecuting: beginExecuting(began); break;
            case kTWKTestStatusSucceeded:
            case kTWKTestStatusFailed:
                if (!executing()) beginExecuting(began);
                endExecuting(status, now);
                break;
            case kTWKTestStatusCancelled:
                if (elapsedSeconds > 0 && !executing()) beginExecuting(began);
                endCancelled(now);
                break;
            default: break;
        }
    }

    std::atomic<int> starts{0};
    std::atomic<int> cancels{0};

private:
    FakeHTTPSTest(std::string url, std::shared_ptr<Starts> starts)
        : TWKHTTPSTest(std::move(url)), starts_(std::move(starts)) {}

    std::shared_ptr<Starts> starts_;
};

}  // namespace twk::test
