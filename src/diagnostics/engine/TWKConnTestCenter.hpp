#pragma once

// The process's owner of the HTTPS test suite and of the queue "TWKConnTest_q" that runs at most eight
// tests at once, in the order they were queued.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/engine/TWKHTTPSTest.hpp"
#include "platform/dispatch.hpp"
#include "platform/kvo.hpp"

namespace platform {
class Defaults;
}

// The observable keys of the centre.
inline constexpr char kTWKConnTestCenterKeyHTTPSTestSuite[] = "HTTPSTestSuite";
inline constexpr char kTWKConnTestCenterKeyRunning[] = "running";

struct TWKConnTestCenterOptions {
    // The port every test connects to.
    uint16_t port = 443;
    // The trusted roots; none: the system's store.
    std::optional<std::filesystem::path> caFile;
    // Where the time-out is read at each start; null: platform::Defaults::standard().
    platform::Defaults* defaults = nullptr;
    // Tests running at once; 0 is taken as 1.
    unsigned queueWidth = 8;
};

class TWKConnTestCenter : public platform::Observable {
public:
    using Suite = std::vector<std::shared_ptr<TWKHTTPSTest>>;
    using SuitePtr = std::shared_ptr<const Suite>;

    // Made once, with the default options.
    static TWKConnTestCenter& sharedConnTestCenter();

    explicit TWKConnTestCenter(TWKConnTestCenterOptions options = {});
    // Cancels every test it queued that has not finished.
    ~TWKConnTestCenter() override;

    const TWKConnTestCenterOptions& options() const { return options_; }

    // The current suite, replaced whole (never changed in place); null until the first is installed.
    SuitePtr HTTPSTestSuite() const;
    // One new test (status 0) per URL, same order, installed and announced under "HTTPSTestSuite" on
    // the calling thread. Tests of the previous suite are not cancelled.
    void loadHTTPSTestSuiteWithURLs(std::vector<std::string> urls);
    // Installs the given tests as the suite, announced as a load.
    void installSuiteForTesting(Suite tests);
    // Queues the test at the index (status 0), or a clone in its place when it has finished (the new
    // suite is announced); nothing for a queued or running test; an index past the end is logged at
    // level 8 "Tried to start out-of-bounds test".
    void startHTTPSTestAtIndex(uint64_t index);
    // Cancels every unfinished test the centre queued, old suites' included, between the before
    // ("HTTPSTestSuite", "running") and after ("running", "HTTPSTestSuite") announcements.
    void cancelAllTests();
    // True when a test of the current suite is executing (status 2); a queued one does not count.
    bool running() const;

protected:
    std::any valueForKey(std::string_view key) const override;

private:
    void installSuite(SuitePtr suite);
    void enqueue(const std::shared_ptr<TWKHTTPSTest>& test);

    const TWKConnTestCenterOptions options_;
    const std::shared_ptr<TWKTLSHandshaker> handshaker_;
    const platform::dispatch::QueuePtr queue_;

    mutable std::mutex mutex_;
    SuitePtr suite_;
    // Every test queued and not yet seen finished.
    std::vector<std::weak_ptr<TWKHTTPSTest>> queued_;
};
