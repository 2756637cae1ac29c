// The HTTPS reachability tests: the operation's statuses and announcements, the verified TLS handshake
// against the kit's loopback servers, and the test centre's queue, suites and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include "TlsSites.h"
#include "diagnostics/engine/TWKConnTestCenter.hpp"
#include "diagnostics/engine/TWKDiagnosticsPrefs.hpp"
#include "diagnostics/engine/TWKHTTPSTest.hpp"
#include "diagnostics/engine/TWKTLSHandshake.hpp"
#include "diagnostics/engine/TWKTest.hpp"
#include "event_capture.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/unique_fd.hpp"

namespace {

using twk::test::TlsSiteServer;
using twk::test::TlsSites;
using Mode = TlsSiteServer::Mode;
using HTTPSTest = ::TWKHTTPSTest;
using Center = ::TWKConnTestCenter;

// Event levels, passed to the capture helpers to pick out the lines logged at that level.
constexpr int32_t kNotice = 2;
constexpr int32_t kWarning = 4;
constexpr int32_t kError = 8;

// Serves the main queue until done() holds, re-checking it even while no main job arrives.
bool pumpUntil(const std::function<bool()>& done, double seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tested before the deadline, so one that becomes true during the last wait
    // still counts as success. Each wait lasts about 10 ms at most, and done() is called many
    // times, so it must be cheap and free of side effects.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        platform::dispatch::pumpMainUntil(done, 0.01);
    }
    return true;
}

// Serves the main queue for a while.
void pumpFor(double seconds) {
    // A condition that stays false makes pumpUntil run to its deadline; its false result is
    // expected and ignored.
    pumpUntil([] { return false; }, seconds);
}

// Every before ("b:") and after ("a:") notice of the given keys, in order.
class Recorder {
public:
    Recorder(platform::Observable& object, std::initializer_list<const char*> keys) {
        for (const char* key : keys) {
            // Prior asks for a notice before the change as well as after it. The callback keeps a
            // pointer to this recorder, which is sound because the mutex member makes the class
            // impossible to copy or move. It locks because changes can be announced from other
            // threads than the one reading the list.
            tokens_.push_back(object.addObserver(key, platform::kvo::Prior, "test", [this](const platform::KeyValueChange& c) {
                std::lock_guard g(mutex_);
                notices_.push_back(std::string(c.isPrior ? "b:" : "a:") + std::string(c.key));
            }));
        }
    }
    std::vector<std::string> notices() const {
        std::lock_guard g(mutex_);
        return notices_;
    }
    void clear() {
        std::lock_guard g(mutex_);
        notices_.clear();
    }
    size_t count(const std::string& notice) const {
        // Works on the copy from notices(), which takes the lock itself. Locking here as well
        // would deadlock, as std::mutex is not recursive.
        const std::vector<std::string> all = notices();
        return static_cast<size_t>(std::count(all.begin(), all.end(), notice));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> notices_;
    // Declared last and so destroyed first, before the list and the mutex that the callbacks use.
    std::vector<platform::Token> tokens_;
};

const std::vector<std::string> kTestKeys = {"status", "startDate", "endDate", "executing", "finished", "cancelled"};

// The kit's certificates (made once per process) and a private defaults file per test.
class ConnTestBase : public ::testing::Test {
protected:
    static const TlsSites& sites() {
        // Needs TMPDIR to be set, as SetUp does below, because a path cannot be built from a null
        // pointer.
        static const TlsSites made = TlsSites::make(std::filesystem::path(std::getenv("TMPDIR")) / "tls-sites");
        return made;
    }

    void SetUp() override {
        // Counts across all fixtures derived from this class, so each test in the process gets its
        // own file: defaults-1.json, defaults-2.json and so on.
        static int serial = 0;
        defaultsFile_ = std::filesystem::path(std::getenv("TMPDIR")) / ("defaults-" + std::to_string(++serial) + ".json");
        defaults_ = std::make_unique<platform::Defaults>(defaultsFile_);
        defaults_->registerDefaults(TWKDiagnosticsDefaultDefaults());
        // Long enough that the tests expecting a quick failure can tell it from a time-out. A test
        // that wants a short time-out overwrites this value before it makes its center.
        defaults_->setDouble(kTWKPrefsKeyMatrixTimeout, 30.0);
    }

    std::unique_ptr<TlsSiteServer> serve(Mode mode, twk::test::TlsLeaf leaf = {},
                                         std::vector<std::string> addresses = {"127.0.0.1"}) {
        TlsSiteServer::Options options;
        options.mode = mode;
        options.leaf = std::move(leaf);
        options.addresses = std::move(addresses);
        auto server = std::make_unique<TlsSiteServer>(options);
        std::string error;
        // Not a fatal check, because ASSERT macros cannot be used in a function that returns a
        // value. A server that failed to start is still returned.
        EXPECT_TRUE(server->start(&error)) << error;
        return server;
    }

    std::unique_ptr<Center> center(uint16_t port, unsigned width = 8,
                                              std::optional<std::filesystem::path> ca = std::nullopt) {
        TWKConnTestCenterOptions options;
        options.port = port;
        // Without an explicit file the kit's own CA is trusted, which is what lets the good
        // certificates pass.
        options.caFile = ca ? ca : std::optional<std::filesystem::path>(sites().caFile);
        // A plain pointer into the fixture, so a center must not outlive the test body's fixture.
        // The centers here are locals of the test and go first.
        options.defaults = defaults_.get();
        options.queueWidth = width;
        return std::make_unique<Center>(options);
    }

    // Loads one URL, starts it and serves the main queue until it ends.
    static std::shared_ptr<HTTPSTest> runOne(Center& c, const std::string& url) {
        c.loadHTTPSTestSuiteWithURLs({url});
        c.startHTTPSTestAtIndex(0);
        // Fetched after the start, because starting a finished entry puts a new test object in its
        // place; this way the object waited for is the one that runs.
        std::shared_ptr<HTTPSTest> test = c.HTTPSTestSuite()->at(0);
        EXPECT_TRUE(pumpUntil([&] { return test->finished(); })) << url;
        return test;
    }

    static std::vector<TWKTestStatus> statuses(const Center& c) {
        std::vector<TWKTestStatus> out;
        for (const auto& t : *c.HTTPSTestSuite()) out.push_back(t->status());
        return out;
    }

    // Needs a loaded suite, since the suite pointer is null before the first load. The statuses
    // are read one after another while tests may be moving, so callers poll until the count
    // settles.
    static size_t countStatus(const Center& c, TWKTestStatus status) {
        const std::vector<TWKTestStatus> all = statuses(c);
        return static_cast<size_t>(std::count(all.begin(), all.end(), status));
    }

    // https://127.0.0.<first>/ to https://127.0.0.<first + n - 1>/, and their addresses.
    static std::vector<std::string> loopbackURLs(int n, int first = 1) {
        std::vector<std::string> urls;
        for (int i = 0; i < n; ++i) urls.push_back("https://127.0.0." + std::to_string(first + i) + "/");
        return urls;
    }
    static std::vector<std::string> loopbackAddresses(int n, int first = 1) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.push_back("127.0.0." + std::to_string(first + i));
        return out;
    }

    std::filesystem::path defaultsFile_;
    std::unique_ptr<platform::Defaults> defaults_;
};

// A test that only moves through its statuses, for the base class's rules.
class PlainTest : public TWKTest {
public:
    // Does nothing, so the status changes only when a test calls one of the moves made public
    // below.
    void start() override {}
    using TWKTest::beginExecuting;
    using TWKTest::endCancelled;
    using TWKTest::endExecuting;
};

// ---------------------------------------------------------------------------------------------
// TWKTest

TEST(TWKTest, StatusMovesOnlyForwardAndRefusedMovesAreSilent) {
    enum class Op { Queue, Begin, Succeed, Fail, Cancel, CancelWithDate };
    // Performs one move and reports whether it was accepted, which lets the table below treat all
    // six alike.
    auto apply = [](PlainTest& t, Op op) {
        switch (op) {
        case Op::Queue: return t.setStatusQueued();
        case Op::Begin: return t.beginExecuting();
        case Op::Succeed: return t.endExecuting(kTWKTestStatusSucceeded);
        case Op::Fail: return t.endExecuting(kTWKTestStatusFailed);
        case Op::Cancel: {
            // cancel() is not asked for a result; whether it took effect is derived from the test
            // being unfinished beforehand.
            const bool wasOpen = !t.finished();
            t.cancel();
            return wasOpen;
        }
        case Op::CancelWithDate: return t.endCancelled();
        }
        return false;
    };
    // How to reach each status, then which moves are allowed from it.
    const std::vector<std::vector<Op>> reach = {
        {}, {Op::Queue}, {Op::Queue, Op::Begin}, {Op::Queue, Op::Begin, Op::Succeed},
        {Op::Queue, Op::Begin, Op::Fail}, {Op::Queue, Op::CancelWithDate}};
    struct Row {
        Op op;
        // Indexed by the starting status. Begin, for example, is allowed from 0 and 1, so a test
        // may start without having been queued, and is refused from 2 onwards.
        std::vector<bool> allowedFrom;  // from status 0 .. 5
        TWKTestStatus to;
    };
    const std::vector<Row> rows = {
        {Op::Queue, {true, false, false, false, false, false}, 1},
        {Op::Begin, {true, true, false, false, false, false}, 2},
        {Op::Succeed, {false, false, true, false, false, false}, 3},
        {Op::Fail, {false, false, true, false, false, false}, 4},
        {Op::Cancel, {true, true, true, false, false, false}, 5},
        {Op::CancelWithDate, {true, true, true, false, false, false}, 5},
    };
    for (size_t r = 0; r < rows.size(); ++r) {
        for (TWKTestStatus from = 0; from <= 5; ++from) {
            // Six moves from six statuses make 36 combinations. Each gets a fresh object, because
            // a status cannot be moved back.
            auto test = std::make_shared<PlainTest>();
            for (Op op : reach[static_cast<size_t>(from)]) ASSERT_TRUE(apply(*test, op));
            ASSERT_EQ(test->status(), from);
            // Remembered so that a refused move can be shown to leave it alone. Status 5 is
            // reached through CancelWithDate, which sets an end date, while the plain base cancel
            // sets none.
            const auto endBefore = test->endDate();
            // Attached once the starting status is reached, so the moves that led there are not
            // recorded.
            Recorder recorder(*test, {"status", "startDate", "endDate", "executing", "finished", "cancelled"});
            const bool changed = apply(*test, rows[r].op);
            SCOPED_TRACE(testing::Message() << "row " << r << " from " << from);
            EXPECT_EQ(changed, rows[r].allowedFrom[static_cast<size_t>(from)]);
            if (changed) {
                EXPECT_EQ(test->status(), rows[r].to);
                EXPECT_FALSE(recorder.notices().empty());
            } else {
                EXPECT_EQ(test->status(), from);
                EXPECT_EQ(test->endDate(), endBefore);
                EXPECT_TRUE(recorder.notices().empty());
            }
        }
    }
}

TEST(TWKTest, DerivedFlagsAndElapsed) {
    auto test = std::make_shared<PlainTest>();
    EXPECT_EQ(test->elapsed(), 0.0);
    const auto t0 = TWKTest::Clock::now();
    ASSERT_TRUE(test->setStatusQueued());
    // The start and end times are handed in instead of taken from the clock, so the elapsed time
    // is exactly 1.5 seconds and the test does not have to sleep.
    ASSERT_TRUE(test->beginExecuting(t0));
    EXPECT_TRUE(test->executing());
    EXPECT_FALSE(test->finished());
    // A start without an end still counts as zero; elapsed does not run along with the clock.
    EXPECT_EQ(test->elapsed(), 0.0);
    ASSERT_TRUE(test->endCancelled(t0 + std::chrono::milliseconds(1500)));
    EXPECT_FALSE(test->executing());
    EXPECT_TRUE(test->finished());
    EXPECT_TRUE(test->cancelled());
    EXPECT_DOUBLE_EQ(test->elapsed(), 1.5);
    EXPECT_NE(test->UUID(), std::make_shared<PlainTest>()->UUID());
}

TEST(TWKTest, BaseCancelKeepsTheShortOrder) {
    auto test = std::make_shared<PlainTest>();
    ASSERT_TRUE(test->setStatusQueued());
    Recorder recorder(*test, {"status", "startDate", "endDate", "executing", "finished", "cancelled"});
    test->cancel();
    // The status does change to cancelled, but no notice is sent for it, and none for executing or
    // the end date either. Observers learn of a base cancel through "cancelled" and "finished".
    EXPECT_EQ(recorder.notices(), (std::vector<std::string>{"b:cancelled", "a:cancelled", "b:finished", "a:finished"}));
    EXPECT_EQ(test->status(), kTWKTestStatusCancelled);
    EXPECT_FALSE(test->endDate());
}

// The suites are named after the classes they test.
namespace suites {
// Inside this namespace these names mean the fixtures, so the tests reach the real classes through
// the HTTPSTest and Center aliases, which were bound to the global names above.
class TWKHTTPSTest : public ConnTestBase {};
class TWKTLSHandshake : public ConnTestBase {};
class TWKConnTestCenter : public ConnTestBase {};

// ---------------------------------------------------------------------------------------------
// TWKHTTPSTest

TEST_F(TWKHTTPSTest, HostFromURLTable) {
    // Four labels of 60, one of 57 and four dots make 301 characters. Each label stays under the
    // DNS limit of 63, so the total length, above the limit of 253, is the reason for refusing it.
    const std::string longHost = std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." +
                                 std::string(60, 'd') + "." + std::string(57, 'e');
    ASSERT_EQ(longHost.size(), 301u);
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://example.com/", "example.com"},
        {"https://example.com", "example.com"},
        {"HTTPS://www.Example.com/path?q=1", "www.Example.com"},
        {"http://example.com/", "example.com"},
        {"HtTp://example.com", "example.com"},
        {"https://example.com:8443/x", "example.com"},
        {"https://example.com:/", "example.com"},
        {"https://127.0.0.1?q", "127.0.0.1"},
        {"https://a.example#frag", "a.example"},
        {"https://[::1]/", "::1"},
        {"https://[2001:db8::1]:443/", "2001:db8::1"},
        {"https://user@example.com/", std::nullopt},
        {"https://user:pw@example.com/", std::nullopt},
        {"https://@example.com/", std::nullopt},
        {"https:///", std::nullopt},
        {"https://", std::nullopt},
        {"https://:443/", std::nullopt},
        {"https://a..b/", std::nullopt},
        {"https://" + longHost + "/", std::nullopt},
        {"https://bad host/", std::nullopt},
        {"https://example.com:80x/", std::nullopt},
        {"https://[::1/", std::nullopt},
        {"https://[example.com]/", std::nullopt},
        {"https://[127.0.0.1]/", std::nullopt},
        {"https://::1/", std::nullopt},
        {"https:example.com", std::nullopt},
        {"ftp://example.com/", std::nullopt},
        {"javascript:x", std::nullopt},
        {"example.com", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(TWKHTTPSTestHostFromURL(url), host) << url;
}

TEST_F(TWKHTTPSTest, TimeoutSettingTable) {
    struct Row {
        std::optional<platform::Value> stored;
        double expected;
        bool warns;
    };
    // Numbers above 0 and up to 300 inclusive are taken as they are: 300 passes and 300.5 does
    // not. Anything else falls back to 20, including true, which is not read as 1, and a string.
    // An unset value also gives 20 but without a warning.
    const std::vector<Row> rows = {
        {std::nullopt, 20.0, false},
        {platform::Value(0.5), 0.5, false},
        {platform::Value(300), 300.0, false},
        {platform::Value(0), 20.0, true},
        {platform::Value(-1.0), 20.0, true},
        {platform::Value(std::numeric_limits<double>::quiet_NaN()), 20.0, true},
        {platform::Value(std::numeric_limits<double>::infinity()), 20.0, true},
        {platform::Value(1e9), 20.0, true},
        {platform::Value(300.5), 20.0, true},
        {platform::Value("abc"), 20.0, true},
        {platform::Value(true), 20.0, true},
    };
    // No defaults are registered on this object, so the unset row exercises the function's own
    // fallback of 20.
    platform::Defaults defaults(std::filesystem::path(std::getenv("TMPDIR")) / "timeout-table.json");
    for (const Row& row : rows) {
        if (row.stored) {
            defaults.setObject(kTWKPrefsKeyMatrixTimeout, *row.stored);
        } else {
            defaults.removeObjectForKey(kTWKPrefsKeyMatrixTimeout);
        }
        const std::string shown = row.stored ? platform::json::dump(*row.stored) : "unset";
        twk::test::EventCapture capture;
        EXPECT_EQ(TWKHTTPSTestTimeoutFromDefaults(defaults), row.expected) << shown;
        // A bad value is reported once, however often it is read.
        EXPECT_EQ(TWKHTTPSTestTimeoutFromDefaults(defaults), row.expected) << shown;
        // Covers both reads above. Neighbouring bad rows each expect a warning of their own, so
        // reporting once applies to a value and not to the whole process.
        const std::vector<std::string> warnings = twk::test::linesAt(capture, kWarning);
        EXPECT_EQ(warnings.size(), row.warns ? 1u : 0u) << shown;
        for (const std::string& w : warnings) EXPECT_TRUE(w.starts_with("kTWKPrefsKeyMatrixTimeout ignored: ")) << w;
    }
    // The registered default itself is good.
    EXPECT_EQ(TWKHTTPSTestTimeoutFromDefaults(*defaults_), 30.0);
}

TEST_F(TWKHTTPSTest, OutcomeTable) {
    const bool haveIPv6 = TlsSiteServer::canBindIPv6Loopback();
    std::vector<std::string> addresses{"127.0.0.1"};
    if (haveIPv6) addresses.push_back("::1");
    enum class Site { Good, WrongName, Expired, Untrusted, Closed };
    struct Row {
        Site site;
        std::string url;
        TWKTestStatus expected;
        // True when the URL gives no usable host, so the test has to fail before it opens a
        // connection.
        bool setupFailure;
        bool needsIPv6;
    };
    // Status 3 is success and 4 is failure. The LOCALHOST:1 row succeeds because the port comes
    // from the center's options and the one in the URL is ignored.
    const std::vector<Row> rows = {
        {Site::Good, "https://localhost/", 3, false, false},
        {Site::Good, "https://127.0.0.1/", 3, false, false},
        {Site::Good, "https://[::1]/", 3, false, true},
        {Site::Good, "HTTPS://LOCALHOST:1/ignored-port", 3, false, false},
        {Site::WrongName, "https://localhost/", 4, false, false},
        {Site::WrongName, "https://127.0.0.1/", 4, false, false},
        {Site::Expired, "https://localhost/", 4, false, false},
        {Site::Untrusted, "https://localhost/", 4, false, false},
        {Site::Closed, "https://localhost/", 4, false, false},
        {Site::Good, "https://user@localhost/", 4, true, false},
        {Site::Good, "https://bad host/", 4, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        if (row.needsIPv6 && !haveIPv6) {
            // A note and not GTEST_SKIP, which would end the whole test and drop the remaining
            // rows.
            std::printf("[ note ] %s skipped: ::1 cannot be bound here\n", row.url.c_str());
            continue;
        }
        std::unique_ptr<TlsSiteServer> server;
        switch (row.site) {
        case Site::Good: server = serve(Mode::Certificate, sites().good, addresses); break;
        case Site::WrongName: server = serve(Mode::Certificate, sites().wrongName, addresses); break;
        case Site::Expired: server = serve(Mode::Certificate, sites().expired, addresses); break;
        case Site::Untrusted: server = serve(Mode::Certificate, sites().untrusted, addresses); break;
        case Site::Closed: server = serve(Mode::ClosedPort); break;
        }
        // Server and center are new for each row, so the connection counts start from zero.
        auto c = center(server->port());
        twk::test::EventCapture capture;
        std::shared_ptr<HTTPSTest> test = runOne(*c, row.url);
        EXPECT_EQ(test->status(), row.expected);
        ASSERT_TRUE(test->startDate() && test->endDate());
        EXPECT_GE(test->elapsed(), 0.0);
        // Every failure came by itself, without waiting for the 30-second time-out.
        EXPECT_FALSE(twk::test::anyLineStartsWith(capture, kNotice, "timed out: "));
        // Compared in both directions: the message has to appear for the two unusable URLs and
        // stay away for ordinary connection or certificate failures.
        EXPECT_EQ(twk::test::anyLineStartsWith(capture, kError, "in [TWKHTTPSTest start]: Couldn't make sockets to "),
                  row.setupFailure);
        if (row.setupFailure) {
            EXPECT_EQ(server->connections(), 0u);
        } else if (row.site != Site::Closed) {
            EXPECT_GE(server->connections(), 1u);
        }
        // The client closes its socket once the check ended.
        EXPECT_TRUE(pumpUntil([&] { return server->openConnections() == 0; }, 10));
    }
}

TEST_F(TWKHTTPSTest, SystemRootsDoNotTrustTheTestCA) {
    std::unique_ptr<TlsSiteServer> server = serve(Mode::Certificate, sites().good);
    // Filled in by hand because the center() helper would supply the kit's CA. The certificate is
    // the one that succeeds elsewhere, so the absent CA file is what makes the difference.
    TWKConnTestCenterOptions options;
    options.port = server->port();
    options.defaults = defaults_.get();
    Center c(options);
    EXPECT_EQ(runOne(c, "https://127.0.0.1/")->status(), kTWKTestStatusFailed);
}

TEST_F(TWKHTTPSTest, MissingCAFileIsASetupFailure) {
    std::unique_ptr<TlsSiteServer> server = serve(Mode::Certificate, sites().good);
    auto c = center(server->port(), 8, std::filesystem::path(std::getenv("TMPDIR")) / "no-such-ca.pem");
    twk::test::EventCapture capture;
    EXPECT_EQ(runOne(*c, "https://127.0.0.1/")->status(), kTWKTestStatusFailed);
    EXPECT_TRUE(twk::test::anyLineStartsWith(capture, kError, "in [TWKHTTPSTest start]: Couldn't set SSL properties"));
    // The CA file is needed before the connection is made, so the server must not have seen one.
    EXPECT_EQ(server->connections(), 0u);
}

TEST_F(TWKHTTPSTest, SilentServerTimesOutOnce) {
    std::unique_ptr<TlsSiteServer> server = serve(Mode::Silent);
    // Replaces the 30 seconds from SetUp, and has to happen before the test is started.
    defaults_->setDouble(kTWKPrefsKeyMatrixTimeout, 0.5);
    auto c = center(server->port());
    c->loadHTTPSTestSuiteWithURLs({"https://localhost/"});
    std::shared_ptr<HTTPSTest> test = c->HTTPSTestSuite()->at(0);
    // Attached before the start so that the move to queued is counted too.
    Recorder recorder(*test, {"status"});
    twk::test::EventCapture capture;
    c->startHTTPSTestAtIndex(0);
    ASSERT_TRUE(pumpUntil([&] { return test->finished(); }));
    EXPECT_EQ(test->status(), kTWKTestStatusFailed);
    EXPECT_GE(test->elapsed(), 0.5);
    // Waits another full time-out period, so that a timer firing a second time would show up as an
    // extra notice or status change.
    pumpFor(0.5);
    EXPECT_EQ(test->status(), kTWKTestStatusFailed);
    // Queued, started, timed out.
    EXPECT_EQ(recorder.count("a:status"), 3u);
    std::vector<std::string> notices = twk::test::linesAt(capture, kNotice);
    EXPECT_EQ(std::count_if(notices.begin(), notices.end(), [](const std::string& l) { return l.starts_with("timed out: "); }),
              1);
    EXPECT_TRUE(pumpUntil([&] { return server->openConnections() == 0; }, 10));
}

TEST_F(TWKHTTPSTest, AnnouncementOrdersOfStartAndSuccess) {
    std::unique_ptr<TlsSiteServer> server = serve(Mode::Certificate, sites().good);
    auto c = center(server->port());
    c->loadHTTPSTestSuiteWithURLs({"https://127.0.0.1/"});
    std::shared_ptr<HTTPSTest> test = c->HTTPSTestSuite()->at(0);
    Recorder recorder(*test, {"status", "startDate", "endDate", "executing", "finished", "cancelled"});
    c->startHTTPSTestAtIndex(0);
    ASSERT_TRUE(pumpUntil([&] { return test->finished(); }));
    ASSERT_EQ(test->status(), kTWKTestStatusSucceeded);
    // "finished" reads true while the ending thread still announces its last changes.
    EXPECT_TRUE(pumpUntil([&] { return recorder.count("a:endDate") > 0; }));
    // The notices nest like brackets: the key announced first before a change is announced last
    // after it. For the start, startDate encloses status, which encloses executing. Queueing
    // touches the status alone, and "cancelled" does not appear on the way to success.
    EXPECT_EQ(recorder.notices(),
              (std::vector<std::string>{"b:status", "a:status",  // queued
                                        "b:startDate", "b:status", "b:executing", "a:executing", "a:status",
                                        "a:startDate",  // started
                                        "b:endDate", "b:status", "b:executing", "b:finished", "a:finished",
                                        "a:executing", "a:status", "a:endDate"}));
}

TEST_F(TWKHTTPSTest, CancelWhileRunningAnnouncesWithoutStatusAndClosesTheConnection) {
    std::unique_ptr<TlsSiteServer> server = serve(Mode::Silent);
    auto c = center(server->port());
    c->loadHTTPSTestSuiteWithURLs({"https://127.0.0.1/"});
    std::shared_ptr<HTTPSTest> test = c->HTTPSTestSuite()->at(0);
    c->startHTTPSTestAtIndex(0);
    // The silent server accepts but does not answer, so from here on the handshake is stuck
    // half-way and the cancel is sure to meet a running test.
    ASSERT_TRUE(server->waitForConnections(1, 10));
    ASSERT_TRUE(pumpUntil([&] { return test->executing(); }));
    pumpFor(0.05);  // the time-out timer is in place
    Recorder recorder(*test, {"status", "startDate", "endDate", "executing", "finished", "cancelled"});
    twk::test::EventCapture capture;
    test->cancel();
    // Unlike the base class's cancel, this one sets an end date, announced inside the "cancelled"
    // pair. The status is observed as well, yet no notice for it is expected although it changes.
    EXPECT_EQ(recorder.notices(), (std::vector<std::string>{"b:cancelled", "b:endDate", "a:endDate", "a:cancelled",
                                                            "b:finished", "a:finished"}));
    EXPECT_EQ(test->status(), kTWKTestStatusCancelled);
    ASSERT_TRUE(test->endDate());
    EXPECT_GT(test->elapsed(), 0.0);
    // The handshake wakes and the socket closes; nothing changes the result afterwards.
    EXPECT_TRUE(pumpUntil([&] { return server->openConnections() == 0; }, 10));
    // Leaves time for a late result of the interrupted handshake to arrive, which must not
    // overwrite the cancelled status.
    pumpFor(0.1);
    EXPECT_EQ(test->status(), kTWKTestStatusCancelled);
    EXPECT_EQ(recorder.count("b:status"), 0u);
    EXPECT_FALSE(twk::test::anyLineStartsWith(capture, kNotice, "timed out: "));
}

// ---------------------------------------------------------------------------------------------
// TWKTLSHandshake

TEST_F(TWKTLSHandshake, EndsOnCancelDescriptorAndDeadline) {
    std::unique_ptr<TlsSiteServer> server = serve(Mode::Silent);
    TWKTLSHandshaker handshaker({server->port(), sites().caFile, defaults_.get()});
    platform::UniqueFd cancelFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ASSERT_TRUE(cancelFd);
    // Far enough away that an early return can be put down to the descriptor and not to the
    // deadline.
    const auto far = std::chrono::steady_clock::now() + std::chrono::seconds(60);

    // handshake() blocks its caller, so the cancel has to come from a second thread. It waits for
    // the connection first, so that the signal lands in the middle of the handshake. A failed
    // ASSERT in here leaves the lambda, not the test.
    std::thread canceller([&] {
        ASSERT_TRUE(server->waitForConnections(1, 10));
        // An eventfd takes writes of an 8-byte integer; a value above zero makes the descriptor
        // readable, which is the signal to stop.
        const uint64_t one = 1;
        ASSERT_EQ(::write(cancelFd.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    });
    EXPECT_EQ(handshaker.handshake("127.0.0.1", cancelFd.get(), far), TWKTLSHandshakeResult::Cancelled);
    canceller.join();

    // A fresh descriptor, because the first one has been written to and could still be readable,
    // which would end this handshake as cancelled.
    platform::UniqueFd quiet(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Taken before the call and used for the deadline too, so the check that at least 200 ms went
    // by cannot fail through the order of the clock readings.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(handshaker.handshake("127.0.0.1", quiet.get(), start + std::chrono::milliseconds(200)),
              TWKTLSHandshakeResult::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_TRUE(pumpUntil([&] { return server->openConnections() == 0; }, 10));
}

TEST_F(TWKTLSHandshake, ChecksTheNameItConnectedTo) {
    // The wrong-name leaf is valid and trusted; only the host check refuses it, for names and addresses.
    std::unique_ptr<TlsSiteServer> wrong = serve(Mode::Certificate, sites().wrongName);
    TWKTLSHandshaker handshaker({wrong->port(), sites().caFile, defaults_.get()});
    // A point in time and not a duration, so the four handshakes below share the same 30 seconds.
    // With -1 in place of a cancel descriptor, the deadline is their one limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string detail;
    EXPECT_EQ(handshaker.handshake("localhost", -1, deadline, &detail), TWKTLSHandshakeResult::Failed);
    // Makes sure the certificate check was the reason; a refused connection would give the same
    // Failed result.
    EXPECT_NE(detail.find("verify"), std::string::npos) << detail;
    EXPECT_EQ(handshaker.handshake("127.0.0.1", -1, deadline), TWKTLSHandshakeResult::Failed);

    std::unique_ptr<TlsSiteServer> good = serve(Mode::Certificate, sites().good);
    TWKTLSHandshaker goodHandshaker({good->port(), sites().caFile, defaults_.get()});
    EXPECT_EQ(goodHandshaker.handshake("localhost", -1, deadline), TWKTLSHandshakeResult::Success);
    EXPECT_EQ(goodHandshaker.handshake("127.0.0.1", -1, deadline), TWKTLSHandshakeResult::Success);
    // Polled, because the server ends its side of a handshake separately from the client and its
    // count may come a little later.
    EXPECT_TRUE(pumpUntil([&] { return good->handshakes() == 2; }, 10));
}

// ---------------------------------------------------------------------------------------------
// TWKConnTestCenter

TEST_F(TWKConnTestCenter, TwentySitesRunEightAtATimeInQueueOrder) {
    std::unique_ptr<TlsSiteServer> gate = serve(Mode::Gate, {}, loopbackAddresses(20));
    // Uses the default queue width of 8, on which the numbers below depend.
    auto c = center(gate->port());
    c->loadHTTPSTestSuiteWithURLs(loopbackURLs(20));
    for (uint64_t i = 0; i < 20; ++i) c->startHTTPSTestAtIndex(i);
    ASSERT_TRUE(gate->waitForConnections(8, 10));
    // The server seeing eight connections and the eight tests reading as executing are separate
    // events, so both are awaited.
    ASSERT_TRUE(pumpUntil([&] { return countStatus(*c, kTWKTestStatusExecuting) == 8; }));
    // Gives a ninth test the chance to start wrongly before the counts are checked: 8 executing
    // and 12 queued make up the 20.
    pumpFor(0.2);
    EXPECT_EQ(gate->connections(), 8u);
    EXPECT_EQ(gate->maxOpenConnections(), 8);
    EXPECT_EQ(countStatus(*c, kTWKTestStatusExecuting), 8u);
    EXPECT_EQ(countStatus(*c, kTWKTestStatusQueued), 12u);
    EXPECT_TRUE(c->running());

    // One release at a time lets exactly the next queued test in.
    for (uint64_t accepted = 8; accepted < 20; ++accepted) {
        ASSERT_TRUE(gate->releaseOne());
        // Waiting for the new connection before the next release keeps the accept order equal to
        // the queue order. The first round waits for connection 9, the twelfth and last for
        // connection 20.
        ASSERT_TRUE(gate->waitForConnections(accepted + 1, 10));
    }
    // Eight connections are still held after the loop. The gate does not complete a TLS handshake,
    // so released tests end as failed, not succeeded.
    gate->releaseAll();
    ASSERT_TRUE(pumpUntil([&] { return countStatus(*c, kTWKTestStatusFailed) == 20; }));
    EXPECT_FALSE(c->running());
    EXPECT_LE(gate->maxOpenConnections(), 8);

    const std::vector<std::string> order = gate->acceptOrder();
    ASSERT_EQ(order.size(), 20u);
    const std::vector<std::string> addresses = loopbackAddresses(20);
    // The first eight start together; the rest in queue order.
    EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + 8),
              std::set<std::string>(addresses.begin(), addresses.begin() + 8));
    EXPECT_EQ(std::vector<std::string>(order.begin() + 8, order.end()),
              std::vector<std::string>(addresses.begin() + 8, addresses.end()));
}

TEST_F(TWKConnTestCenter, NewSuiteWhileOldRunsAndRunningIgnoresQueuedTests) {
    std::unique_ptr<TlsSiteServer> gate = serve(Mode::Gate, {}, loopbackAddresses(20));
    auto c = center(gate->port());
    c->loadHTTPSTestSuiteWithURLs(loopbackURLs(8));
    // Keeps the first suite reachable after the center has moved on to the second one.
    const Center::SuitePtr first = c->HTTPSTestSuite();
    for (uint64_t i = 0; i < 8; ++i) c->startHTTPSTestAtIndex(i);
    ASSERT_TRUE(gate->waitForConnections(8, 10));
    ASSERT_TRUE(pumpUntil([&] { return c->running(); }));

    c->loadHTTPSTestSuiteWithURLs(loopbackURLs(12, 9));
    // running() looks at the current suite, so it turns false although the eight tests of the
    // first suite are still executing.
    EXPECT_FALSE(c->running());
    for (uint64_t i = 0; i < 12; ++i) c->startHTTPSTestAtIndex(i);
    pumpFor(0.2);
    // Both suites share one queue: the old tests hold all eight slots, so the twelve new ones have
    // to wait, and waiting does not count as running.
    EXPECT_EQ(countStatus(*c, kTWKTestStatusQueued), 12u);
    EXPECT_FALSE(c->running());
    EXPECT_EQ(gate->connections(), 8u);
    for (const auto& t : *first) EXPECT_EQ(t->status(), kTWKTestStatusExecuting);

    gate->releaseAll();
    ASSERT_TRUE(pumpUntil([&] { return countStatus(*c, kTWKTestStatusFailed) == 12; }));
    for (const auto& t : *first) EXPECT_EQ(t->status(), kTWKTestStatusFailed);
    EXPECT_FALSE(c->running());
}

TEST_F(TWKConnTestCenter, CancelAllEndsRunningAndWaitingTests) {
    std::unique_ptr<TlsSiteServer> gate = serve(Mode::Gate, {}, loopbackAddresses(20));
    auto c = center(gate->port());
    c->loadHTTPSTestSuiteWithURLs(loopbackURLs(20));
    const Center::SuitePtr suite = c->HTTPSTestSuite();
    for (uint64_t i = 0; i < 20; ++i) c->startHTTPSTestAtIndex(i);
    ASSERT_TRUE(gate->waitForConnections(8, 10));
    ASSERT_TRUE(pumpUntil([&] { return countStatus(*c, kTWKTestStatusExecuting) == 8; }));
    // Noted beforehand, because cancelling gives running and waiting tests the same status.
    std::vector<bool> wasWaiting;
    for (const auto& t : *suite) wasWaiting.push_back(t->status() == kTWKTestStatusQueued);

    Recorder recorder(*c, {"HTTPSTestSuite", "running"});
    c->cancelAllTests();
    EXPECT_EQ(recorder.notices(),
              (std::vector<std::string>{"b:HTTPSTestSuite", "b:running", "a:running", "a:HTTPSTestSuite"}));
    // The suite is announced as changed although it stays the same object; what changed is the
    // state of the tests in it.
    EXPECT_EQ(c->HTTPSTestSuite(), suite);
    EXPECT_FALSE(c->running());
    for (size_t i = 0; i < suite->size(); ++i) {
        const auto& t = (*suite)[i];
        EXPECT_EQ(t->status(), kTWKTestStatusCancelled) << i;
        EXPECT_TRUE(t->endDate()) << i;
        // A waiting test gets an end date but has no start date, so its elapsed time stays zero.
        if (wasWaiting[i]) {
            EXPECT_FALSE(t->startDate()) << i;
            EXPECT_EQ(t->elapsed(), 0.0) << i;
        }
    }
    // Twenty tests less the eight in the slots.
    EXPECT_EQ(std::count(wasWaiting.begin(), wasWaiting.end(), true), 12);
    // The running ones close their sockets, and no waiting one is ever started.
    EXPECT_TRUE(pumpUntil([&] { return gate->openConnections() == 0; }, 10));
    // The cancelled tests have freed their slots by now; the pause would let a waiting test
    // connect if the queue still started it.
    pumpFor(0.3);
    EXPECT_EQ(gate->connections(), 8u);
    for (const auto& t : *suite) EXPECT_EQ(t->status(), kTWKTestStatusCancelled);
}

TEST_F(TWKConnTestCenter, RestartReplacesOnlyTheFinishedEntry) {
    // One slot: the silent site holds it, so a restarted test stays queued behind it.
    std::unique_ptr<TlsSiteServer> silent = serve(Mode::Silent, {}, {"127.0.0.2"});
    auto c = center(silent->port(), 1);
    std::vector<std::string> urls(5, "https://127.0.0.1/");  // nothing listens there: refused at once
    urls.push_back("https://127.0.0.2/");
    c->loadHTTPSTestSuiteWithURLs(urls);
    for (uint64_t i = 0; i < 5; ++i) c->startHTTPSTestAtIndex(i);
    ASSERT_TRUE(pumpUntil([&] { return countStatus(*c, kTWKTestStatusFailed) == 5; }));
    // Started last on purpose: with a single slot, the silent site would otherwise keep the other
    // five from finishing.
    c->startHTTPSTestAtIndex(5);
    ASSERT_TRUE(silent->waitForConnections(1, 10));
    ASSERT_TRUE(pumpUntil([&] { return c->running(); }));
    const Center::SuitePtr before = c->HTTPSTestSuite();

    Recorder recorder(*c, {"HTTPSTestSuite"});
    c->startHTTPSTestAtIndex(3);
    // Restarting a finished test installs a new suite object and leaves the old one as it was, so
    // before still shows the failed test at index 3.
    const Center::SuitePtr after = c->HTTPSTestSuite();
    EXPECT_EQ(recorder.notices(), (std::vector<std::string>{"b:HTTPSTestSuite", "a:HTTPSTestSuite"}));
    ASSERT_EQ(after->size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        if (i == 3) continue;
        // Compares pointers: the other five entries must be the very same test objects, not
        // copies.
        EXPECT_EQ((*after)[i], (*before)[i]) << i;
    }
    EXPECT_NE((*after)[3], (*before)[3]);
    EXPECT_NE((*after)[3]->UUID(), (*before)[3]->UUID());
    EXPECT_EQ((*after)[3]->URL(), "https://127.0.0.1/");
    EXPECT_EQ((*after)[3]->status(), kTWKTestStatusQueued);
    EXPECT_EQ((*before)[3]->status(), kTWKTestStatusFailed);

    // Queued (3) and running (5) tests are left alone.
    recorder.clear();
    c->startHTTPSTestAtIndex(3);
    c->startHTTPSTestAtIndex(5);
    // The same suite object and no notice, so a start that has nothing to do does not rebuild the
    // suite.
    EXPECT_EQ(c->HTTPSTestSuite(), after);
    EXPECT_TRUE(recorder.notices().empty());
    EXPECT_EQ((*after)[3]->status(), kTWKTestStatusQueued);
    EXPECT_EQ((*after)[5]->status(), kTWKTestStatusExecuting);

    twk::test::EventCapture capture;
    // The suite has six entries, so index 99 is refused with a single error line and the suite is
    // left alone.
    c->startHTTPSTestAtIndex(99);
    EXPECT_EQ(twk::test::linesAt(capture, kError), std::vector<std::string>{"Tried to start out-of-bounds test"});
    EXPECT_EQ(c->HTTPSTestSuite(), after);
    // Ends the test held by the silent site and the one queued behind it, without waiting for the
    // 30-second time-out.
    c->cancelAllTests();
}

TEST_F(TWKConnTestCenter, EmptySuiteAndInstalledTests) {
    // None of the tests is started here, so the port is not contacted.
    auto c = center(443);
    // The pointer is null until the first load, while loading an empty list gives an empty suite.
    // Both count as not running, and callers have to tell them apart before dereferencing.
    EXPECT_FALSE(c->HTTPSTestSuite());
    EXPECT_FALSE(c->running());
    Recorder recorder(*c, {"HTTPSTestSuite"});
    c->loadHTTPSTestSuiteWithURLs({});
    ASSERT_TRUE(c->HTTPSTestSuite());
    EXPECT_TRUE(c->HTTPSTestSuite()->empty());
    EXPECT_FALSE(c->running());
    twk::test::EventCapture capture;
    // In an empty suite even index 0 is out of bounds.
    c->startHTTPSTestAtIndex(0);
    EXPECT_EQ(twk::test::linesAt(capture, kError), std::vector<std::string>{"Tried to start out-of-bounds test"});

    auto a = std::make_shared<HTTPSTest>("https://a.example/");
    auto b = std::make_shared<HTTPSTest>("https://b.example/");
    c->installSuiteForTesting({a, b});
    // The installed suite holds the given objects themselves, in the given order.
    EXPECT_EQ(*c->HTTPSTestSuite(), (Center::Suite{a, b}));
    // One pair comes from loading the empty list and one from installing; the refused start in
    // between adds none.
    EXPECT_EQ(recorder.notices(), (std::vector<std::string>{"b:HTTPSTestSuite", "a:HTTPSTestSuite", "b:HTTPSTestSuite",
                                                            "a:HTTPSTestSuite"}));
    EXPECT_EQ(a->status(), kTWKTestStatusNew);
    EXPECT_EQ(a->clone()->URL(), "https://a.example/");
    EXPECT_EQ(a->clone()->status(), kTWKTestStatusNew);
}

}  // namespace suites

}  // namespace
