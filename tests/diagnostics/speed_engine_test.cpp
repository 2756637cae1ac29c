// The speed-test engine against the endpoint double on loopback, its samples and its endpoint choice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SpeedGaugeFeed.h"
#include "SpeedServer.h"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyServer.hpp"
#include "core/TWKProxyService.hpp"
#include "core/TWKTypes.hpp"
#include "diagnostics/engine/TWKDiagnosticsPrefs.hpp"
#include "diagnostics/engine/TWKSpeedEndpoint.hpp"
#include "diagnostics/engine/TWKSpeedSamples.hpp"
#include "diagnostics/engine/TWKSpeedTest.hpp"
#include "event_capture.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using twk::test::SpeedServer;

// Seconds from start to now as a double, read from the steady clock so a change of wall time
// cannot distort a measured interval.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Keeps every call with its thread and time.
class RecordingDelegate : public TWKSpeedTestDelegate {
public:
    struct Call {
        bool bytes = false;
        uint64_t count = 0;
        TWKSpeedTestStatus status = 0;  // the status when the call was made
        bool mainThread = false;
        // Seconds since start below, which SpeedRun::start() resets, so times are relative to the
        // latest run.
        double at = 0;
    };

    // The status is read before the mutex is taken, so the test object is not called under the
    // lock. Bytes that arrive at status 3 count as upload, because the chunk that ends the
    // upload's wait is reported while the status is still 3 and the change to 4 follows it.
    void speedTestGotBytes(TWKSpeedTest& test, uint64_t count) override {
        const TWKSpeedTestStatus status = test.status();
        std::lock_guard g(mutex_);
        calls_.push_back({true, count, status, platform::dispatch::isMainThread(), since(start)});
        (status >= 3 ? upload_ : download_) += count;
    }
    void speedTestChangedStatus(TWKSpeedTest& test) override {
        const TWKSpeedTestStatus status = test.status();
        {
            // The inner block releases the mutex before onStatus runs. std::mutex is not
            // recursive, so a callback that read calls() or totalBytes() with the lock still held
            // would deadlock.
            std::lock_guard g(mutex_);
            calls_.push_back({false, 0, status, platform::dispatch::isMainThread(), since(start)});
        }
        if (onStatus) onStatus(status);
    }

    std::vector<Call> calls() const {
        // Returns a copy made under the lock, so a test can walk the list while workers go on
        // appending.
        std::lock_guard g(mutex_);
        return calls_;
    }
    std::vector<TWKSpeedTestStatus> statuses() const {
        std::vector<TWKSpeedTestStatus> out;
        // Goes through calls(), which locks for itself. Taking mutex_ here as well would deadlock.
        for (const Call& c : calls()) {
            if (!c.bytes) out.push_back(c.status);
        }
        return out;
    }
    bool sawStatus(TWKSpeedTestStatus s) const {
        // Searches the whole history rather than the current status, so a polling test still
        // notices a status that has already been left.
        for (TWKSpeedTestStatus x : statuses()) {
            if (x == s) return true;
        }
        return false;
    }
    uint64_t totalBytes() const {
        // Both counters are read under one lock, so the sum cannot mix values from before and
        // after a concurrent report.
        std::lock_guard g(mutex_);
        return download_ + upload_;
    }
    uint64_t uploadBytes() const {
        std::lock_guard g(mutex_);
        return upload_;
    }

    // Not covered by the mutex, although both callbacks read it, so it has to be set before a run
    // begins to deliver calls.
    Clock::time_point start = Clock::now();
    // Optional hook, empty unless a test sets it. It runs on whichever thread delivers the status
    // change.
    std::function<void(TWKSpeedTestStatus)> onStatus;

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    uint64_t download_ = 0, upload_ = 0;
};

// One test object with its recording delegate and completion record. The completion callback
// captures this, so the object has to stay alive and in place until the run completes or is reset.
struct SpeedRun {
    std::shared_ptr<TWKSpeedTest> test;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    int completions = 0;
    bool completionOnMain = false;
    platform::ErrorPtr error;

    explicit SpeedRun(const std::string& url) : test(TWKSpeedTest::make(url)) { test->setDelegate(delegate); }
    void start() {
        // Counted before testWithCB(), so finish() already expects this run's completion however
        // early the callback comes.
        ++started;
        delegate->start = Clock::now();
        test->testWithCB([this](platform::ErrorPtr e) {
            ++completions;
            completionOnMain = platform::dispatch::isMainThread();
            error = std::move(e);
        });
    }
    int started = 0;
    // Compares totals, not a flag, so a reused object works: after a second start(), started is 2
    // and the first run's completion alone (1 >= 2 is false) does not end the wait. After a reset
    // that yields no completion this would run to its timeout.
    bool finish(double timeout = 30) {
        return platform::dispatch::pumpMainUntil([this] { return completions >= started; }, timeout);
    }
};

// Waits without serving the main queue, unlike pumpMainUntil(). Tests use it to watch sockets and
// workers while work queued for the main thread stays held back. The condition is checked before
// the deadline, so one that already holds succeeds even with a timeout of zero.
bool waitPlain(const std::function<bool()>& done, double timeout = 10) {
    const auto end = Clock::now() + std::chrono::duration<double>(timeout);
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// connections() lists closed connections too, so callers pair this with a check on the list's
// size; zero open could otherwise just mean that none was made yet.
int openOfKind(const SpeedServer& server, SpeedServer::Kind kind) {
    int n = 0;
    for (const auto& c : server.connections(kind)) n += c.open ? 1 : 0;
    return n;
}

// How the endpoint behaves: Fast answers without added delay, Delayed sets a first-byte delay of
// 0.5, Held sets holdAll, and Closed aims at a port from closedPort() with the server left
// unstarted.
enum class Mode { Fast, Delayed, Held, Closed };

struct ModeCase {
    const char* name;
    Mode mode;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class TWKSpeedTestRuns : public ::testing::TestWithParam<ModeCase> {};

TEST_P(TWKSpeedTestRuns, EndsFinishedInOrderWithOneCompletionOnTheMainThread) {
    const Mode mode = GetParam().mode;
    // The fast endpoint's first byte must beat the first-byte wait even on a loaded machine.
    std::optional<platform::ScopedTimeScale> slower;
    // The optional lives at test scope, so the changed time scale lasts until the test ends
    // instead of stopping with this if.
    if (mode == Mode::Fast) slower.emplace(0.25);
    SpeedServer::Options options;
    options.firstByteDelay = mode == Mode::Delayed ? 0.5 : 0;
    options.holdAll = mode == Mode::Held;
    SpeedServer server(options);
    std::string url;
    if (mode == Mode::Closed) {
        url = "http://127.0.0.1:" + std::to_string(SpeedServer::closedPort()) + "/cgi-bin/speedtest";
    } else {
        ASSERT_TRUE(server.start());
        url = server.url();
    }
    // Created before the run starts, so that the warnings logged while waiting for the first bytes
    // are caught.
    twk::test::EventCapture capture;
    SpeedRun run(url);
    run.start();
    ASSERT_TRUE(run.finish());
    // The condition is never true, so this serves the main queue for the full 0.05 s and gives a
    // stray second completion or late status change the chance to show up in the checks below.
    platform::dispatch::pumpMainUntil([] { return false; }, 0.05);  // nothing more may come

    EXPECT_EQ(run.test->status(), 5);
    EXPECT_EQ(run.completions, 1);
    EXPECT_TRUE(run.completionOnMain);
    // A run against a held or closed endpoint also ends without an error; such failures show up as
    // zero bytes, not as a failed run.
    EXPECT_EQ(run.error, nullptr);
    EXPECT_EQ(run.delegate->statuses(), (std::vector<TWKSpeedTestStatus>{2, 3, 4, 5}));

    const auto calls = run.delegate->calls();
    if (mode == Mode::Fast) {
        // The chunk that ends a phase's wait is reported before the phase's status change.
        ASSERT_FALSE(calls.empty());
        EXPECT_TRUE(calls.front().bytes);
        for (size_t i = 0; i < calls.size(); ++i) {
            if (!calls[i].bytes && calls[i].status == 3) {
                // Guards the read of the next entry. The bytes call that follows status 3 is the
                // chunk that ends the upload's wait, recorded just before status 4.
                ASSERT_LT(i + 1, calls.size());
                EXPECT_TRUE(calls[i + 1].bytes) << "the upload phase starts with a status change";
            }
        }
    } else {
        // With no early byte, status 2 may come only after the first-byte wait has run out. The
        // bound is 95% of the wait, which leaves a little room for timer and clock differences.
        const double wait = platform::seconds(platform::dur::TWKSpeedTestFirstByteWait);
        for (const auto& c : calls) {
            if (!c.bytes && c.status == 2) {
                EXPECT_GE(c.at, wait * 0.95);
            }
        }
        // An upload's first bytes go into the kernel's socket buffers whether or not the endpoint reads
        // them, so only a closed port also forces the upload phase's start.
        const auto warnings = twk::test::linesAt(capture, 4);
        // Counts instead of flags, so a warning logged twice in one phase fails the test as well.
        int waitedDL = 0, waitedUL = 0;
        for (const auto& line : warnings) {
            waitedDL += line.starts_with("Speed test waited 2 seconds for first DL byte.") ? 1 : 0;
            waitedUL += line.starts_with("Speed test waited 2 seconds for first UL byte.") ? 1 : 0;
        }
        EXPECT_EQ(waitedDL, 1);
        EXPECT_EQ(waitedUL, mode == Mode::Closed ? 1 : 0);
    }
    uint64_t downloaded = 0;
    // The && binds tighter than the conditional, so this adds the count of bytes calls made at
    // status 2 or lower and 0 for everything else. Bytes at status 3 belong to the upload.
    for (const auto& c : calls) downloaded += c.bytes && c.status <= 2 ? c.count : 0;
    if (mode == Mode::Held || mode == Mode::Closed) {
        EXPECT_EQ(downloaded, 0u);
    }
    // A held endpoint is left out here because its uploads can still report bytes taken by the
    // socket buffers. With a closed port no connection exists, so both directions must stay at
    // zero.
    if (mode == Mode::Closed) {
        EXPECT_EQ(run.delegate->totalBytes(), 0u);
    }
}

// The last argument uses the case name as the test suffix in place of an index, so names must be
// unique and hold only characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(TWKSpeedTest, TWKSpeedTestRuns,
                         ::testing::Values(ModeCase{"Fast", Mode::Fast}, ModeCase{"Delayed", Mode::Delayed},
                                           ModeCase{"Held", Mode::Held}, ModeCase{"Closed", Mode::Closed}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TWKSpeedTest, StartWhileRunningIsRefusedAndTheRunGoesOn) {
    SpeedServer server;
    ASSERT_TRUE(server.start());
    SpeedRun run(server.url());
    run.start();
    // Waiting for status 2 fixes the number that the refusal's description must contain.
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return run.test->status() == 2; }, 10));
    platform::ErrorPtr refused;
    int refusals = 0;
    // The refusal has to arrive before testWithCB() returns: the main queue is not pumped between
    // this call and the check of refusals.
    run.test->testWithCB([&](platform::ErrorPtr e) {
        ++refusals;
        refused = std::move(e);
    });
    ASSERT_EQ(refusals, 1);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->code, 20057);
    EXPECT_EQ(refused->localizedDescription(), "tried_speed_test_when_in_bad_status: status: 2");
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.test->status(), 5);
    EXPECT_EQ(run.completions, 1);

    // Restarting from the finished state is allowed. The status is 1 as soon as start() returns,
    // yet the delegate's list holds no 1, so that first change is not reported to it.
    run.start();
    EXPECT_EQ(run.test->status(), 1);
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.completions, 2);
    EXPECT_EQ(run.delegate->statuses(), (std::vector<TWKSpeedTestStatus>{2, 3, 4, 5, 2, 3, 4, 5}));
}

TEST(TWKSpeedTest, WindowEndStopsCountingAndClosesEveryConnection) {
    SpeedServer server;
    ASSERT_TRUE(server.start());
    SpeedRun run(server.url());
    run.start();
    // Status 3 marks the end of the download window. Pumping stops as soon as it has been seen,
    // which freezes the run between the two phases.
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return run.delegate->sawStatus(3); }, 10));
    // The main queue is not served now, so the upload phase cannot begin.
    const uint64_t atWindowEnd = run.delegate->totalBytes();
    EXPECT_GT(atWindowEnd, 0u);
    // Four GET connections must have been made and all be closed. waitPlain() is needed here,
    // since pumping the main queue would let the upload phase start and add bytes to the total.
    EXPECT_TRUE(waitPlain([&] {
        return server.connections(SpeedServer::Kind::Get).size() == 4 && openOfKind(server, SpeedServer::Kind::Get) == 0;
    })) << "download connections still open after the window end";
    // Gives a worker that was still handling a chunk time to report it, which would raise the
    // total above the value taken at the window end.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(run.delegate->totalBytes(), atWindowEnd);

    // Serving the main queue again lets the held-back upload phase begin and the run complete.
    ASSERT_TRUE(run.finish());
    EXPECT_TRUE(waitPlain([&] {
        return server.connections(SpeedServer::Kind::Post).size() == 4 &&
               openOfKind(server, SpeedServer::Kind::Post) == 0;
    })) << "upload connections still open after the run";

    // What the delegate was told was sent is what the server decoded, within one upload buffer a
    // connection (the bytes in flight when a transfer is cancelled).
    const uint64_t decoded = [&] {
        uint64_t sum = 0;
        for (const auto& c : server.connections(SpeedServer::Kind::Post)) sum += c.bytesReceived;
        return sum;
    }();
    const uint64_t reported = run.delegate->uploadBytes();
    EXPECT_GT(reported, 0u);
    // One buffer for each of the four upload connections. The check works in both directions, so
    // either side may be ahead by that much.
    const double tolerance = 4.0 * TWKSnarfer::kBufferBytes;
    EXPECT_NEAR(static_cast<double>(reported), static_cast<double>(decoded), tolerance);
}

TEST(TWKSpeedTest, ResetInThePauseVoidsTheUploadStart) {
    SpeedServer server;
    ASSERT_TRUE(server.start());
    SpeedRun run(server.url());
    run.start();
    // Status 3 is the pause between the phases, when the upload start is still pending.
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return run.delegate->sawStatus(3); }, 10));
    run.test->reset();
    // Taken right after reset(), so the later comparison shows that neither the reset nor anything
    // after it reached the delegate.
    const size_t callsAtReset = run.delegate->calls().size();
    // Serves the main queue for twice the pause plus 0.05 s, long enough for an upload start that
    // was still scheduled to fire and be noticed.
    platform::dispatch::pumpMainUntil([] { return false; },
                                      2 * platform::seconds(platform::dur::TWKSpeedTestUploadPause) + 0.05);
    EXPECT_TRUE(server.connections(SpeedServer::Kind::Post).empty());
    EXPECT_EQ(run.test->status(), 0);
    EXPECT_EQ(run.delegate->calls().size(), callsAtReset);
    // A reset run gets no completion callback, which is why this test does not call finish():
    // started stays ahead of completions.
    EXPECT_EQ(run.completions, 0);
    EXPECT_TRUE(waitPlain([&] { return openOfKind(server, SpeedServer::Kind::Get) == 0; }));
}

TEST(TWKSpeedTest, RunGoesOnWithoutItsDelegate) {
    SpeedServer server;
    ASSERT_TRUE(server.start());
    SpeedRun run(server.url());
    // A weak reference watches the delegate's lifetime without extending it.
    std::weak_ptr<RecordingDelegate> weak = run.delegate;
    run.start();
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return run.test->status() == 2; }, 10));
    // Drops the lasting strong reference in the middle of the download. The weak reference can
    // expire only if the test object does not own its delegate. SpeedRun::start() must not be
    // called after this, because it dereferences the pointer.
    run.delegate.reset();
    // A byte count reported on a worker holds the delegate for the length of its call, no longer.
    EXPECT_TRUE(waitPlain([&] { return weak.expired(); }));
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.test->status(), 5);
    EXPECT_EQ(run.completions, 1);
}

// What the number means: against an endpoint paced at 2 MiB/s each way, the gauge's 3.0 s average at each
// window end reads 16 Mb/s.
TEST(TWKSpeedTest, RealTimeAverageAtThePacedRate) {
    // The server's pacing is in bytes per real second and the expected figure depends on it, so
    // this test runs at scale 1.
    platform::ScopedTimeScale realTime(1.0);
    SpeedServer::Options options;
    // 2 * 1048576 bytes/s times 8 bits, divided by 1048576, gives the 16 Mb/s expected below.
    options.rateBytesPerSecond = 2 * 1048576;
    SpeedServer server(options);
    ASSERT_TRUE(server.start());

    auto feed = std::make_shared<twk::test::SpeedGaugeFeed>();
    feed->start();
    SpeedRun run(server.url());
    // Replaces the RecordingDelegate that SpeedRun's constructor installed, so run.delegate
    // records nothing in this test.
    run.test->setDelegate(feed);
    run.start();
    ASSERT_TRUE(run.finish(30));
    // One result per window, download first and then upload. The second may not be there yet when
    // the run completes, so the main queue is pumped until both are.
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return feed->results().size() == 2; }, 5));
    feed->stop();
    for (size_t i = 0; i < feed->results().size(); ++i) {
        // The 15% tolerance accepts readings from 13.6 to 18.4 Mb/s.
        EXPECT_NEAR(feed->results()[i], 16.0, 16.0 * 0.15) << (i == 0 ? "download" : "upload");
    }
}

// --- Samples ---------------------------------------------------------------------------------

struct SamplesCase {
    const char* name;
    std::vector<std::pair<uint64_t, double>> samples;  // bytes, time
    // The cases with -1 expect the newest sample's own rate. Those with 0 or more expect an
    // average over the window from this time to frameTime.
    double start;
    double frameTime;
    double expectedBytesPerSecond;
};

void PrintTo(const SamplesCase& c, std::ostream* os) { *os << c.name; }

class TWKSpeedSamplesAverages : public ::testing::TestWithParam<SamplesCase> {};

TEST_P(TWKSpeedSamplesAverages, MatchTheWeightedFormula) {
    const SamplesCase& c = GetParam();
    TWKSpeedSamples samples;
    // Samples are fed oldest first, since each one's interval runs from the sample before it.
    for (const auto& [bytes, time] : c.samples) samples.feedValue(bytes, time);
    const float got = samples.movingAverageSince(c.start, c.frameTime);
    EXPECT_FALSE(std::isnan(got));
    // The table is in bytes/s and the result in Mb/s of 1048576 bits, so 600 bytes/s becomes about
    // 0.00458. The tolerance of 1e-4 is about 13 bytes/s, tight enough to tell the neighbouring
    // answers 300, 320 and 333.3 apart.
    EXPECT_NEAR(got, c.expectedBytesPerSecond * 8 / 1048576, 1e-4);
}

// Samples at t = 10, 11, 12, 13 with bytes 100, 200, 400, 800 unless stated.
INSTANTIATE_TEST_SUITE_P(
    TWKSpeedSamples, TWKSpeedSamplesAverages,
    ::testing::Values(
        SamplesCase{"None", {}, -1, 20, 0}, SamplesCase{"OneSample", {{1000, 10}}, -1, 20, 0},
        SamplesCase{"OneSampleWindowed", {{1000, 10}}, 5, 20, 0},
        // The newest bytes over their interval.
        SamplesCase{"TwoSamplesNewest", {{100, 10}, {300, 10.5}}, -1, 11, 600},
        // No interval inside the window: 0, not 0/0.
        SamplesCase{"TwoSamplesWindowed", {{100, 10}, {300, 10.5}}, 9, 11, 0},
        // Back before the first sample: (200 + 400) / 2 s; the first and the newest never enter.
        SamplesCase{"WholeHistory", {{100, 10}, {200, 11}, {400, 12}, {800, 13}}, 0, 13, 300},
        // A boundary half way into [10, 11]: 200·0.5 + 400 over 0.5 + 1.
        SamplesCase{"PartialInterval", {{100, 10}, {200, 11}, {400, 12}, {800, 13}}, 10.5, 13, 500.0 / 1.5},
        // The newest-but-one interval weighted by (frameTime - t[N-2]) / a = 1.5: (600 + 200) / (1.5 + 1).
        SamplesCase{"FrameAfterNewest", {{100, 10}, {200, 11}, {400, 12}, {800, 13}}, 9, 13.5, 800.0 / 2.5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TWKSpeedSamples, CapacityGrowsInStepsOf1024) {
    TWKSpeedSamples samples;
    EXPECT_EQ(samples.capacity(), 0u);
    // 1100 samples pass the first step of 1024 but not the second, so the capacity must end at
    // 2048.
    for (int i = 0; i < 1100; ++i) samples.feedValue(1, i * 0.05);
    EXPECT_EQ(samples.capacity(), 2048u);
    EXPECT_EQ(samples.numValues(), 1100u);
    EXPECT_DOUBLE_EQ(samples.oldestTime(), 0);
    // The interval is a difference of two rounded products (1099 * 0.05 and 1098 * 0.05), so it is
    // compared with a tolerance.
    EXPECT_NEAR(samples.durationOfMostRecentSample(), 0.05, 1e-9);
    // Clearing gives the capacity back as well as the samples, and asking an empty buffer for its
    // newest value yields 0.
    samples.clearBuffers();
    EXPECT_EQ(samples.capacity(), 0u);
    EXPECT_EQ(samples.numValues(), 0u);
    EXPECT_EQ(samples.valueOfMostRecentSample(), 0u);
}

// --- Endpoint --------------------------------------------------------------------------------

struct EndpointCase {
    const char* name;
    int32_t kind;  // 0: no active service
    const char* shortName;
    const char* domain;           // null: not set
    const char* defaultEndpoint;  // null: not set
    const char* expected;
    const char* warning;  // expected Warning line prefix, or null
};

// The URL expected whenever no address is built from the server's short name and no acceptable
// default endpoint is set.
constexpr const char* kBuiltIn = "http://speedtest.invalid/cgi-bin/speedtest";

void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.name; }

class TWKSpeedEndpointChoice : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(TWKSpeedEndpointChoice, PicksAndChecks) {
    const EndpointCase& c = GetParam();
    platform::Defaults& defaults = platform::Defaults::standard();
    defaults.registerDefaults(TWKDiagnosticsDefaultDefaults());
    // The standard defaults are shared by the whole process, so both keys are cleared first; a
    // null field in the case then really means not set.
    defaults.removeObjectForKey(kTWKPrefsSpeedTestServerDomain);
    defaults.removeObjectForKey(kTWKPrefsSpeedTestDefaultEndpoint);
    if (c.domain) defaults.setObject(kTWKPrefsSpeedTestServerDomain, std::string(c.domain));
    if (c.defaultEndpoint) defaults.setObject(kTWKPrefsSpeedTestDefaultEndpoint, std::string(c.defaultEndpoint));

    TWKProxyServicePtr service;
    TWKProxyServerPtr server;  // the service's parent is a weak reference
    if (c.kind != 0) {
        server = std::make_shared<TWKProxyServer>();
        server->setProxyType(c.kind);
        server->setShortName(std::string(c.shortName));
        server->setHostname(std::string("fixture.invalid"));
        // classForProxyServiceType() returns something callable, and the second pair of
        // parentheses creates the service.
        service = TWKProxyService::classForProxyServiceType(TWKServiceTypeOpenVPN)();
        server->addService(service);
        // The collection is shared too, so the server added here is taken out again at the end of
        // the test.
        TWKProxyCollection::sharedProxyCollection().addProxy(server, false);
        ASSERT_NE(service, nullptr) << "fixture server without a service";
    }
    // Created after the fixture is set up, so that only warnings from choosing the endpoint are
    // counted.
    twk::test::EventCapture capture;
    EXPECT_EQ(TWKSpeedEndpointURL(service, defaults), c.expected);
    const auto warnings = twk::test::linesAt(capture, 4);
    if (c.warning) {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
    } else {
        // front() on an empty list would be undefined, but the streamed message is evaluated only
        // when the check fails, and then there is at least one line.
        EXPECT_TRUE(warnings.empty()) << warnings.front();
    }
    defaults.removeObjectForKey(kTWKPrefsSpeedTestServerDomain);
    defaults.removeObjectForKey(kTWKPrefsSpeedTestDefaultEndpoint);
    if (server) TWKProxyCollection::sharedProxyCollection().removeProxy(server);
}

// Just the common start of the message, as the rest of the line is not compared.
constexpr const char* kShortNameWarning = "Speed test: short name ";

// DE1 must come out as de1, and the excluded names match in any case and fall back silently. A
// short name that is no valid host label falls back with one warning. A bad domain keeps the short
// name and replaces only the domain: de1 with "bad domain" gives de1.speed.invalid. A default
// endpoint is rejected for an https scheme, another path, port 0 or user info.
INSTANTIATE_TEST_SUITE_P(
    TWKSpeedEndpoint, TWKSpeedEndpointChoice,
    ::testing::Values(
        EndpointCase{"NoService", 0, "", nullptr, nullptr, kBuiltIn, nullptr},
        EndpointCase{"SiblingService", 2, "de1", nullptr, nullptr, kBuiltIn, nullptr},
        EndpointCase{"UserDefined", 4, "de1", nullptr, nullptr, kBuiltIn, nullptr},
        EndpointCase{"OwnServer", 1, "DE1", nullptr, nullptr, "http://de1.speed.invalid:3999/cgi-bin/speedtest", nullptr},
        EndpointCase{"OwnServerOtherDomain", 1, "de1", "speed.example.org", nullptr,
                     "http://de1.speed.example.org:3999/cgi-bin/speedtest", nullptr},
        EndpointCase{"ExcludedUk4", 1, "uk4", nullptr, nullptr, kBuiltIn, nullptr},
        EndpointCase{"ExcludedUK4", 1, "UK4", nullptr, nullptr, kBuiltIn, nullptr},
        EndpointCase{"ExcludedCa1", 1, "Ca1", nullptr, nullptr, kBuiltIn, nullptr},
        EndpointCase{"DottedName", 1, "de1.evil.example", nullptr, nullptr, kBuiltIn, kShortNameWarning},
        EndpointCase{"Slash", 1, "a/b", nullptr, nullptr, kBuiltIn, kShortNameWarning},
        EndpointCase{"At", 1, "x@y", nullptr, nullptr, kBuiltIn, kShortNameWarning},
        EndpointCase{"Empty", 1, "", nullptr, nullptr, kBuiltIn, kShortNameWarning},
        EndpointCase{"TooLong", 1, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", nullptr, nullptr,
                     kBuiltIn, kShortNameWarning},
        EndpointCase{"LeadingHyphen", 1, "-de", nullptr, nullptr, kBuiltIn, kShortNameWarning},
        EndpointCase{"BadDomain", 1, "de1", "bad domain", nullptr, "http://de1.speed.invalid:3999/cgi-bin/speedtest",
                     "kTWKPrefsSpeedTestServerDomain ignored: "},
        EndpointCase{"DefaultSetting", 0, "", nullptr, "http://127.0.0.1:18090/cgi-bin/speedtest",
                     "http://127.0.0.1:18090/cgi-bin/speedtest", nullptr},
        EndpointCase{"DefaultHttps", 0, "", nullptr, "https://x/cgi-bin/speedtest", kBuiltIn,
                     "kTWKPrefsSpeedTestDefaultEndpoint ignored: "},
        EndpointCase{"DefaultOtherPath", 0, "", nullptr, "http://x/other", kBuiltIn,
                     "kTWKPrefsSpeedTestDefaultEndpoint ignored: "},
        EndpointCase{"DefaultPortZero", 0, "", nullptr, "http://x:0/cgi-bin/speedtest", kBuiltIn,
                     "kTWKPrefsSpeedTestDefaultEndpoint ignored: "},
        EndpointCase{"DefaultWithUserInfo", 0, "", nullptr, "http://a@x/cgi-bin/speedtest", kBuiltIn,
                     "kTWKPrefsSpeedTestDefaultEndpoint ignored: "}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the label rule by itself. 63 characters are accepted, and A1 is refused although the
// endpoint choice accepts DE1, so a name has to be lowercased before it reaches this check.
TEST(TWKSpeedEndpoint, HostLabelRule) {
    EXPECT_TRUE(TWKSpeedTestIsHostLabel("de1"));
    EXPECT_TRUE(TWKSpeedTestIsHostLabel("a"));
    EXPECT_TRUE(TWKSpeedTestIsHostLabel(std::string(63, 'a')));
    for (const char* bad : {"", "-a", "a-", "a.b", "a%b", "a:b", "A1", "a_b"}) EXPECT_FALSE(TWKSpeedTestIsHostLabel(bad)) << bad;
}

}  // namespace
