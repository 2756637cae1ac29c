// The public-IP checker against echo endpoints on loopback: settings, waves, body forms, time-outs,
// equal URLs, repeated checks and lifetime.
#include "quarvel/QVExternalIPChecker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "RecordingProxy.hpp"
#include "checker_fetch.hpp"
#include "echo_server.hpp"
#include "event_capture.hpp"
#include "platform/defaults.hpp"
#include "platform/durations.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/notifications.hpp"
#include "platform/value.hpp"
#include "quarvel/QVEventLog.hpp"

namespace {

using twk::test::CompletionCounter;
using twk::test::EchoGatePtr;
using twk::test::EchoServer;
using twk::test::EchoStep;
using twk::test::kEchoTargetFormatText;
using twk::test::kEchoTargetMyIP;
using twk::test::kEchoTargetPlainIP;

// Upper bound in seconds, not a delay: waitCalled returns as soon as the callback has run, so a
// full ten seconds pass only when something failed to happen.
constexpr double kWait = 10;
// Levels as QVEvent::level() reports them. The tests compare them for equality, not as a
// threshold, so asking for kDebug does not also return Warnings.
constexpr int32_t kDebug = 1;
constexpr int32_t kNotice = 2;
constexpr int32_t kWarning = 4;

// Position matters: entries 0 and 1 are the primaries asked first, entries 2 to 4 are the backups
// started only when the primaries have not given both families.
const QVExternalIPCheckerEndpoints kDefaults = {"http://ipv6.echo.invalid", "http://ipv4.echo.invalid",
                                                "http://ipv6.public-echo.invalid", "http://public-echo.invalid",
                                                "http://ipv4.public-echo.invalid"};

// A base whose connection fails at once without a reply, standing for a dead endpoint.
std::string refusedBase() { return fmt::format("http://127.0.0.1:{}", twk::test::refusedPort()); }

// Writes the process-wide setting that endpointBases reads. The tests call it before making their
// checker, and TearDown removes it again.
void setEndpoints(const QVExternalIPCheckerEndpoints& bases) {
    platform::Value array = platform::Value::array();
    for (const std::string& base : bases) array.push_back(base);
    platform::Defaults::standard().setObject(kQVExternalIPCheckerEndpoints, array);
}

// Dereferences the parse result without a check, so it is only for literals that are known to be
// valid addresses.
QVIPAddress ip(const char* text) { return *QVIPAddress::addressWithString(text); }

// One check: its callback calls and errors, and its notifications' families in order.
class CheckRecord {
public:
    // The observer is registered for this one checker as sender, so notifications of another
    // checker are not counted. It captures this, so the record has to stay where it was built.
    explicit CheckRecord(const std::shared_ptr<QVExternalIPChecker>& checker)
        : token_(platform::NotificationCenter::defaultCenter().addObserver(
              std::string(kQVExternalIPCheckerDidGetIPNotification), checker.get(), nullptr,
              [this](const platform::Notification& n) {
                  // Notifications and callbacks may come from a thread other than the test's,
                  // hence one mutex guards both vectors.
                  std::lock_guard guard(mutex_);
                  const std::string* family = n.userInfo.get<std::string>("family");
                  // A notification without a family is recorded as "?" rather than dropped, so the
                  // comparison of families fails visibly.
                  families_.push_back(family ? *family : "?");
              })) {}

    // The returned function holds a bare this, so the record must outlive the check it is handed
    // to. A null error is stored too, which makes the size of errors_ the number of calls.
    std::function<void(platform::ErrorPtr)> callback() {
        return [this](platform::ErrorPtr error) {
            std::lock_guard guard(mutex_);
            errors_.push_back(std::move(error));
            cv_.notify_all();
        };
    }
    // The predicate looks at the stored errors, so a callback that ran before the wait began still
    // counts. Returns false on time-out.
    bool waitCalled(double seconds = kWait) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return !errors_.empty(); });
    }
    // Tests compare this with 1 after the fetches have ended, which catches a second callback that
    // waitCalled alone would miss.
    size_t calls() const {
        std::lock_guard guard(mutex_);
        return errors_.size();
    }
    // 0 for no error.
    int64_t errorCode() const {
        // Also gives 0 when no callback has come yet, so a test has to see waitCalled succeed
        // before 0 means success. Only the first call's error is looked at.
        std::lock_guard guard(mutex_);
        return errors_.empty() || !errors_.front() ? 0 : errors_.front()->code;
    }
    std::string errorDomain() const {
        std::lock_guard guard(mutex_);
        return errors_.empty() || !errors_.front() ? std::string() : errors_.front()->domain;
    }
    std::vector<std::string> families() const {
        std::lock_guard guard(mutex_);
        return families_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<platform::ErrorPtr> errors_;
    std::vector<std::string> families_;
    // Declared last on purpose: it is initialised after the mutex and vectors that the observer
    // uses, and destroyed before them.
    platform::Token token_;
};

// Keeps the captured order, so callers can compare the whole list and check the sequence as well
// as the texts.
std::vector<std::string> textsAtLevel(const twk::test::EventCapture& capture, int32_t level) {
    std::vector<std::string> texts;
    for (const QVEventPtr& event : capture.newEvents()) {
        if (event->level() == level) texts.push_back(event->string());
    }
    return texts;
}

class ExternalIPChecker : public ::testing::Test {
protected:
    // No system proxy, whatever the environment says.
    void SetUp() override {
        platform::http::setSystemProxySource([](std::string_view) { return std::optional<std::string>(); });
    }
    // Both the proxy source and the endpoint setting are process-wide and would otherwise leak
    // into the next test.
    void TearDown() override {
        platform::http::setSystemProxySource(nullptr);
        platform::Defaults::standard().removeObjectForKey(kQVExternalIPCheckerEndpoints);
    }

    // Uses EXPECT because ASSERT needs a function that returns void.
    std::unique_ptr<EchoServer> v4Server() {
        std::unique_ptr<EchoServer> server = EchoServer::start(EchoServer::Family::IPv4);
        EXPECT_NE(server, nullptr);
        return server;
    }
    // The factory takes the counter that completions_ points to at this moment. A test that loops
    // over cases must therefore replace completions_ before it calls this.
    std::shared_ptr<QVExternalIPChecker> makeChecker() {
        return QVExternalIPChecker::make(
            twk::test::countingFetcherFactory(twk::test::defaultTestFetcherFactory(), completions_));
    }

    // Held replies wait on the test, so the time-outs run unscaled unless a test shortens them.
    platform::ScopedTimeScale timeScale_{1.0};
    // Counts finished fetches, cancelled ones included, and keeps adding up over repeated checks.
    // Waiting for the full number lets a test then assert that late replies changed nothing.
    std::shared_ptr<CompletionCounter> completions_ = std::make_shared<CompletionCounter>();
};

// ---- settings ----

struct SettingCase {
    const char* name;
    platform::Value value;
    bool accepted;
};

TEST_F(ExternalIPChecker, SettingsParser) {
    using platform::Value;
    // Puts the odd entry among four valid ones, so a refusal can only come from that entry. The
    // neighbours cover accepted forms themselves: bracketed IPv6 with a port, the port limits 1
    // and 65535, and a hyphen in a label.
    const auto five = [](std::string odd) {
        return Value::array({"http://[::1]:8080", odd, "http://127.0.0.1:1", "http://echo.example:65535",
                             "http://a-b.example"});
    };
    // Three labels of 63 plus three dots make 192 characters; a last label of 61 gives 253 and one
    // of 62 gives 254. Each label stays within 63, so only the total length separates the two
    // hosts.
    const std::string label63(63, 'a');
    const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const std::string host254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');
    const std::vector<SettingCase> cases = {
        {"five valid bases", five("http://192.0.2.1"), true},
        {"253-character host, 63-character label", five("http://" + host253), true},
        {"four entries", Value::array({"http://a.example", "http://b.example", "http://c.example", "http://d.example"}),
         false},
        {"six entries",
         Value::array({"http://a.example", "http://b.example", "http://c.example", "http://d.example",
                       "http://e.example", "http://f.example"}),
         false},
        {"https", five("https://echo.example"), false},
        {"path", five("http://host/path"), false},
        {"trailing slash", five("http://host/"), false},
        {"query", five("http://host?x"), false},
        {"fragment", five("http://host#x"), false},
        {"user info", five("http://user@host"), false},
        {"port 0", five("http://host:0"), false},
        {"port 65536", five("http://host:65536"), false},
        {"empty port", five("http://host:"), false},
        {"unbracketed IPv6", five("http://::1"), false},
        {"unbracketed IPv6 with port", five("http://2001:db8::1:80"), false},
        {"bracketed IPv4", five("http://[127.0.0.1]"), false},
        {"IPv6 with prefix", five("http://[::1/64]"), false},
        {"empty host", five("http://"), false},
        {"empty host with port", five("http://:80"), false},
        {"254-character host", five("http://" + host254), false},
        {"64-character label", five("http://" + std::string(64, 'a') + ".example"), false},
        {"numeric name that is no address", five("http://999.1.1.1"), false},
        {"control character", five("http://host\n.example"), false},
        {"non-string entry", Value::array({"http://a.example", 5, "http://c.example", "http://d.example",
                                           "http://e.example"}),
         false},
        {"not an array", Value("http://a.example"), false},
    };
    for (const SettingCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        std::optional<QVExternalIPCheckerEndpoints> bases = QVExternalIPCheckerDetail::endpointsFromValue(c.value, &reason);
        EXPECT_EQ(bases.has_value(), c.accepted) << reason;
        // A refusal has to explain itself, because the Warning checked below is built from this
        // text.
        if (!c.accepted) {
            EXPECT_FALSE(reason.empty());
        }

        // In force: the setting when valid, else the build's, with a Warning naming the key.
        platform::Defaults::standard().setObject(kQVExternalIPCheckerEndpoints, c.value);
        // Created after the setting is stored and before it is read, so the Warnings it holds come
        // from this row's endpointBases call.
        twk::test::EventCapture capture;
        const QVExternalIPCheckerEndpoints inForce = QVExternalIPChecker::endpointBases();
        std::vector<std::string> warnings = textsAtLevel(capture, kWarning);
        if (c.accepted) {
            EXPECT_EQ(inForce, *bases);
            EXPECT_TRUE(warnings.empty());
        } else {
            EXPECT_EQ(inForce, kDefaults);
            // ASSERT rather than EXPECT, since the next line indexes the first element.
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], "kQVExternalIPCheckerEndpoints ignored: " + reason);
        }
    }

    // An absent value is a different case from an invalid one: both give the built-in bases, but
    // absence must be silent.
    platform::Defaults::standard().removeObjectForKey(kQVExternalIPCheckerEndpoints);
    twk::test::EventCapture capture;
    EXPECT_EQ(QVExternalIPChecker::endpointBases(), kDefaults);
    EXPECT_TRUE(textsAtLevel(capture, kWarning).empty()) << "no value, no Warning";

    // The path depends on the position, not on the host: 0 and 1 get the plainip query, 2 and 4
    // the api path, and 3 the format=text query. Two endpoints on one server can therefore end up
    // with the same URL.
    EXPECT_EQ(QVExternalIPCheckerDetail::endpointURLs(kDefaults),
              (QVExternalIPCheckerEndpoints{"http://ipv6.echo.invalid/my_ip.php?plainip",
                                            "http://ipv4.echo.invalid/my_ip.php?plainip",
                                            "http://ipv6.public-echo.invalid/api/myip.php",
                                            "http://public-echo.invalid/?format=text",
                                            "http://ipv4.public-echo.invalid/api/myip.php"}));
}

// ---- checks ----

TEST_F(ExternalIPChecker, EchoOverBothLoopbacks) {
    // A null server means that the machine has no usable ::1, which is a reason to skip and not a
    // failure.
    std::unique_ptr<EchoServer> v6 = EchoServer::start(EchoServer::Family::IPv6);
    if (!v6) GTEST_SKIP() << "::1 cannot be bound here, so the IPv6 echo cannot run";
    std::unique_ptr<EchoServer> v4 = v4Server();
    // The backups reuse the primaries' servers, so a backup that was started by mistake would show
    // up as a second request in the counts below. Without a script, the servers answer with the
    // address the client came from.
    setEndpoints({v6->baseURL(), v4->baseURL(), v6->baseURL(), v4->baseURL(), v4->baseURL()});

    std::shared_ptr<QVExternalIPChecker> checker = makeChecker();
    CheckRecord record(checker);
    // The status values the tests rely on: 0 before a check, 1 while it runs, 2 when both families
    // were found, 3 when it ended without both.
    EXPECT_EQ(checker->status(), 0);
    checker->checkWithCB(record.callback());
    ASSERT_TRUE(record.waitCalled());
    // Two, not five: with both families found by the primaries, no backup fetch exists to wait
    // for.
    ASSERT_TRUE(completions_->waitFor(2, kWait));

    EXPECT_EQ(checker->status(), 2);
    EXPECT_EQ(record.errorCode(), 0);
    EXPECT_EQ(checker->addrV4(), ip("127.0.0.1"));
    EXPECT_EQ(checker->addrV6(), ip("::1"));
    std::vector<std::string> families = record.families();
    // The two primaries run side by side and either may answer first, so the order is removed
    // before comparing.
    std::sort(families.begin(), families.end());
    EXPECT_EQ(families, (std::vector<std::string>{"ipv4", "ipv6"}));
    EXPECT_EQ(record.calls(), 1u);
    for (const EchoServer* server : {v4.get(), v6.get()}) {
        std::vector<twk::test::EchoRequest> requests = server->requests();
        ASSERT_EQ(requests.size(), 1u) << "no backup target is asked";
        EXPECT_EQ(requests[0].target, kEchoTargetPlainIP);
        EXPECT_EQ(requests[0].method, "GET");
    }
}

// e0 refused, e1 answers IPv4; the backups start together, e2 answers IPv6 while e3 and e4 are held.
TEST_F(ExternalIPChecker, BackupsAfterOnePrimaryFails) {
    // Element i serves endpoint i + 2, so backups[0] is e2 in the description above.
    std::array<std::unique_ptr<EchoServer>, 3> backups = {v4Server(), v4Server(), v4Server()};
    std::unique_ptr<EchoServer> e1 = v4Server();
    // The trailing line feed, and the CR LF in the reply held below, must be trimmed before the
    // address is parsed.
    e1->script(kEchoTargetPlainIP, EchoStep::reply("127.0.0.1\n"));
    EchoGatePtr g2 = backups[0]->script(kEchoTargetMyIP, EchoStep::hold("2001:db8::7\r\n"));
    EchoGatePtr g3 = backups[1]->script(kEchoTargetFormatText, EchoStep::hold("198.51.100.1"));
    EchoGatePtr g4 = backups[2]->script(kEchoTargetMyIP, EchoStep::hold("2001:db8::99"));
    const QVExternalIPCheckerEndpoints bases = {refusedBase(), e1->baseURL(), backups[0]->baseURL(),
                                                backups[1]->baseURL(), backups[2]->baseURL()};
    setEndpoints(bases);
    const QVExternalIPCheckerEndpoints urls = QVExternalIPCheckerDetail::endpointURLs(bases);

    twk::test::EventCapture capture;
    std::shared_ptr<QVExternalIPChecker> checker = makeChecker();
    CheckRecord record(checker);
    checker->checkWithCB(record.callback());
    // Cannot race with completion: IPv6 can only come from a held backup, so the check stays at 1
    // until a gate opens.
    EXPECT_EQ(checker->status(), 1);
    // All three backups are running at once.
    ASSERT_TRUE(g2->waitArrived(kWait));
    ASSERT_TRUE(g3->waitArrived(kWait));
    ASSERT_TRUE(g4->waitArrived(kWait));
    // The backups start only after both primaries have ended, so IPv4 is already known here; one
    // family alone must not trigger the callback.
    EXPECT_EQ(record.calls(), 0u);
    // This reply supplies the missing family, so the check has to finish now, with the other two
    // backups still unanswered.
    g2->release();
    ASSERT_TRUE(record.waitCalled());
    EXPECT_EQ(checker->status(), 2);
    EXPECT_EQ(record.errorCode(), 0);
    EXPECT_EQ(checker->addrV4(), ip("127.0.0.1"));
    EXPECT_EQ(checker->addrV6(), ip("2001:db8::7"));
    // No sorting needed: IPv4 came from a primary before the IPv6 backup was released.
    EXPECT_EQ(record.families(), (std::vector<std::string>{"ipv4", "ipv6"}));

    // The cancelled backups come back and change nothing.
    g3->release();
    g4->release();
    // Five counts the two primaries and the three backups, so the cancelled fetches have ended
    // before the state is checked again.
    ASSERT_TRUE(completions_->waitFor(5, kWait));
    EXPECT_EQ(record.calls(), 1u);
    EXPECT_EQ(checker->status(), 2);
    EXPECT_EQ(checker->addrV4(), ip("127.0.0.1"));
    EXPECT_EQ(checker->addrV6(), ip("2001:db8::7"));
    EXPECT_EQ(record.families(), (std::vector<std::string>{"ipv4", "ipv6"}));

    // Compared character by character, spelling included, so this text and the one the checker
    // logs have to change together.
    std::vector<std::string> expected = {"haven't gotten both IPv4 and IPv6 adddresses yet, trying backup URLs"};
    std::vector<std::string> lines;
    for (const QVEventPtr& event : capture.newEvents()) {
        // Both levels go into one list to prove the order: the Warning first, then the start
        // lines.
        if (event->level() == kWarning || event->level() == kDebug) lines.push_back(event->string());
    }
    // Starts at 2 because only the backups log a start line; the primaries do so in neither this
    // test nor AllRefused.
    for (size_t i = 2; i < 5; ++i) expected.push_back("Starting data session for URL: " + urls[i]);
    EXPECT_EQ(lines, expected);
}

TEST_F(ExternalIPChecker, AllRefused) {
    setEndpoints({refusedBase(), refusedBase(), refusedBase(), refusedBase(), refusedBase()});
    // Read back from the setting, because the ports chosen by the five refusedBase calls were not
    // kept.
    const QVExternalIPCheckerEndpoints urls = QVExternalIPCheckerDetail::endpointURLs(QVExternalIPChecker::endpointBases());
    twk::test::EventCapture capture;
    std::shared_ptr<QVExternalIPChecker> checker = makeChecker();
    CheckRecord record(checker);
    checker->checkWithCB(record.callback());
    ASSERT_TRUE(record.waitCalled());
    ASSERT_TRUE(completions_->waitFor(5, kWait));

    EXPECT_EQ(checker->status(), 3);
    EXPECT_EQ(record.errorCode(), kQVExternalIPCheckerErrorNoAddress);
    EXPECT_EQ(record.errorDomain(), "com.dovrekzo.Quarvel");
    EXPECT_EQ(checker->addrV4(), std::nullopt);
    EXPECT_EQ(checker->addrV6(), std::nullopt);
    EXPECT_TRUE(record.families().empty());
    EXPECT_EQ(record.calls(), 1u);
    // The second Warning belongs to a check that found neither family. OnlyIPv4Found ends with the
    // same error code but without this line.
    EXPECT_EQ(textsAtLevel(capture, kWarning),
              (std::vector<std::string>{"haven't gotten both IPv4 and IPv6 adddresses yet, trying backup URLs",
                                        fmt::format("QVExternalIPChecker {} found no IP addresses", checker->UUID())}));
    EXPECT_EQ(textsAtLevel(capture, kDebug),
              (std::vector<std::string>{"Starting data session for URL: " + urls[2],
                                        "Starting data session for URL: " + urls[3],
                                        "Starting data session for URL: " + urls[4]}));
    // A refused connection is a fetch error, while the Notice is for replies that arrived without
    // an error but held no address.
    EXPECT_TRUE(textsAtLevel(capture, kNotice).empty());
}

// Only IPv4 is ever found; a later, different IPv4 replaces the first without a second notification.
TEST_F(ExternalIPChecker, OnlyIPv4Found) {
    std::unique_ptr<EchoServer> e0 = v4Server();
    std::unique_ptr<EchoServer> e1 = v4Server();
    std::unique_ptr<EchoServer> e2 = v4Server();
    std::unique_ptr<EchoServer> e3 = v4Server();
    e0->script(kEchoTargetPlainIP, EchoStep::reply("not an address"));
    e1->script(kEchoTargetPlainIP, EchoStep::reply("192.0.2.1"));
    e2->script(kEchoTargetMyIP, EchoStep::reply("junk"));
    EchoGatePtr g3 = e3->script(kEchoTargetFormatText, EchoStep::hold("198.51.100.4"));
    // With e4 refused and e3 held, e3 is the last endpoint outstanding, and its reply decides when
    // the check ends.
    setEndpoints({e0->baseURL(), e1->baseURL(), e2->baseURL(), e3->baseURL(), refusedBase()});

    twk::test::EventCapture capture;
    std::shared_ptr<QVExternalIPChecker> checker = makeChecker();
    CheckRecord record(checker);
    checker->checkWithCB(record.callback());
    ASSERT_TRUE(g3->waitArrived(kWait));
    // e0, e1, e2 and the refused e4 are done before e3 answers.
    ASSERT_TRUE(completions_->waitFor(4, kWait));
    EXPECT_EQ(checker->addrV4(), ip("192.0.2.1"));
    // An IPv4 address is known, but the callback waits as long as an endpoint that could still
    // bring IPv6 is outstanding.
    EXPECT_EQ(record.calls(), 0u);
    g3->release();
    ASSERT_TRUE(record.waitCalled());
    ASSERT_TRUE(completions_->waitFor(5, kWait));

    // Finding one family still counts as failure: success needs both, yet the address that was
    // found stays readable through addrV4.
    EXPECT_EQ(checker->status(), 3);
    EXPECT_EQ(record.errorCode(), kQVExternalIPCheckerErrorNoAddress);
    EXPECT_EQ(checker->addrV4(), ip("198.51.100.4"));
    EXPECT_EQ(checker->addrV6(), std::nullopt);
    EXPECT_EQ(record.families(), std::vector<std::string>{"ipv4"});
    EXPECT_EQ(record.calls(), 1u);
    EXPECT_EQ(textsAtLevel(capture, kNotice).size(), 2u) << "one for each reply without an address";
    EXPECT_EQ(textsAtLevel(capture, kWarning).size(), 1u) << "the backup Warning only: IPv4 was found";
}

// One reply from e1, with the other four endpoints refused, so the outcome depends on this reply
// alone.
struct BodyCase {
    const char* name;
    EchoStep step;
    std::optional<const char*> address;  // what e1's reply yields
    bool notice;                         // "no error, but no IP address either"
};

TEST_F(ExternalIPChecker, BodyForms) {
    // Two kinds of failure are kept apart. Invalid UTF-8 and an empty body are completed replies
    // without an address and give a Notice; the oversized body of 11 + 5000 = 5011 bytes and the
    // dropped connection are fetch errors and give none, although the oversized one would be a
    // valid address once trimmed.
    const std::vector<BodyCase> cases = {
        {"blanks and CR LF around", EchoStep::reply("  203.0.113.9 \r\n"), "203.0.113.9", false},
        {"line feeds around IPv6", EchoStep::reply("\n2001:db8::1\n"), "2001:db8::1", false},
        {"status not examined", EchoStep::reply("203.0.113.9", 503), "203.0.113.9", false},
        {"invalid UTF-8", EchoStep::reply("203.0.113.9\xff"), std::nullopt, true},
        {"empty body", EchoStep::reply(""), std::nullopt, true},
        {"over the 4096-byte cap", EchoStep::reply("203.0.113.9" + std::string(5000, ' ')), std::nullopt, false},
        {"connection dropped before the body", EchoStep::drop(), std::nullopt, false},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<EchoServer> e1 = v4Server();
        // The server is on IPv4 even for the IPv6 row: the family is taken from the text of the
        // reply, not from the connection it came over.
        e1->script(kEchoTargetPlainIP, c.step);
        setEndpoints({refusedBase(), e1->baseURL(), refusedBase(), refusedBase(), refusedBase()});
        // A fresh counter for each row, set before makeChecker; with the old one, the wait for
        // five would be met by the previous row's fetches.
        completions_ = std::make_shared<CompletionCounter>();
        twk::test::EventCapture capture;
        std::shared_ptr<QVExternalIPChecker> checker = makeChecker();
        CheckRecord record(checker);
        checker->checkWithCB(record.callback());
        ASSERT_TRUE(record.waitCalled());
        ASSERT_TRUE(completions_->waitFor(5, kWait));

        EXPECT_EQ(checker->status(), 3);
        EXPECT_EQ(record.errorCode(), kQVExternalIPCheckerErrorNoAddress);
        // At most one family can be found here, so this picks whichever is set, and the check
        // after the comparison makes sure that the other is not.
        std::optional<QVIPAddress> found = checker->addrV4() ? checker->addrV4() : checker->addrV6();
        EXPECT_EQ(found, c.address ? std::optional(ip(*c.address)) : std::nullopt);
        EXPECT_FALSE(checker->addrV4() && checker->addrV6());
        std::vector<std::string> notices = textsAtLevel(capture, kNotice);
        if (c.notice) {
            ASSERT_EQ(notices.size(), 1u);
            // The Notice names the full URL and the HTTP status of the reply, which is logged but
            // does not decide anything.
            EXPECT_EQ(notices[0], fmt::format("URL check conn returned no error, but no IP address either. {}{} {}",
                                              e1->baseURL(), kEchoTargetPlainIP, c.step.status));
        } else {
            EXPECT_TRUE(notices.empty());
        }
        EXPECT_EQ(record.calls(), 1u);
    }
}

// Both primaries say nothing for longer than the idle time-out: the backups start.
TEST_F(ExternalIPChecker, PrimariesTimeOut) {
    // Overrides the fixture's scale of 1.0, so the time-outs last a twentieth of their normal
    // length and the test need not sit through them.
    platform::ScopedTimeScale fast(0.05);
    std::unique_ptr<EchoServer> e0 = v4Server();
    std::unique_ptr<EchoServer> e1 = v4Server();
    std::unique_ptr<EchoServer> backup = v4Server();
    // Neither gate is released in this test, so the primaries can end only by timing out. Their
    // replies would have been one address of each family, enough for status 2.
    EchoGatePtr g0 = e0->script(kEchoTargetPlainIP, EchoStep::hold("192.0.2.1"));
    EchoGatePtr g1 = e1->script(kEchoTargetPlainIP, EchoStep::hold("2001:db8::1"));
    setEndpoints({e0->baseURL(), e1->baseURL(), backup->baseURL(), backup->baseURL(), backup->baseURL()});

    std::shared_ptr<QVExternalIPChecker> checker = makeChecker();
    CheckRecord record(checker);
    checker->checkWithCB(record.callback());
    ASSERT_TRUE(record.waitCalled());
    ASSERT_TRUE(completions_->waitFor(5, kWait));
    // Proves that the requests reached the servers, so the failure was silence after connecting
    // and not a failed connection.
    EXPECT_TRUE(g0->arrived());
    EXPECT_TRUE(g1->arrived());
    // The three backups share one server, which must be asked once for each of them. Each answers
    // with IPv4, so none can end the check early.
    EXPECT_EQ(backup->requests().size(), 3u);
    EXPECT_EQ(checker->status(), 3);
    EXPECT_EQ(record.errorCode(), kQVExternalIPCheckerErrorNoAddress);
    EXPECT_EQ(checker->addrV4(), ip("127.0.0.1"));
    EXPECT_EQ(checker->addrV6(), std::nullopt);
    EXPECT_EQ(record.calls(), 1u);
}

// Endpoints sharing one URL stay apart: the outstanding set is by index.
TEST_F(ExternalIPChecker, EqualURLs) {
    struct Variant {
        const char* name;
        bool backupsAnswer;
    };
    for (const Variant& v : {Variant{"backups answer", true}, Variant{"every backup reply is junk", false}}) {
        SCOPED_TRACE(v.name);
        std::unique_ptr<EchoServer> primary = v4Server();
        std::unique_ptr<EchoServer> backup = v4Server();
        // Steps scripted for one target are used up in order, one per request. Both primaries ask
        // for this target, so one gets the useless reply and the other is held; which is which
        // does not matter.
        primary->script(kEchoTargetPlainIP, EchoStep::reply("no address"));
        EchoGatePtr held = primary->script(kEchoTargetPlainIP, EchoStep::hold("192.0.2.9"));
        // Endpoints 2 and 4 share this target, so one gets junk at once and the other waits on b1,
        // while endpoint 3 has its own target and waits on b2.
        backup->script(kEchoTargetMyIP, EchoStep::reply("junk"));
        EchoGatePtr b1 = backup->script(kEchoTargetMyIP, EchoStep::hold(v.backupsAnswer ? "192.0.2.1" : "junk"));
        EchoGatePtr b2 = backup->script(kEchoTargetFormatText, EchoStep::hold(v.backupsAnswer ? "2001:db8::3" : "junk"));
        setEndpoints({primary->baseURL(), primary->baseURL(), backup->baseURL(), backup->baseURL(), backup->baseURL()});
        completions_ = std::make_shared<CompletionCounter>();

        twk::test::EventCapture capture;
        std::shared_ptr<QVExternalIPChecker> checker = makeChecker();
        CheckRecord record(checker);
        checker->checkWithCB(record.callback());
        ASSERT_TRUE(held->waitArrived(kWait));
        ASSERT_TRUE(completions_->waitFor(1, kWait));
        // The reply without an address has been handled; the other primary is still outstanding.
        EXPECT_TRUE(textsAtLevel(capture, kDebug).empty()) << "backups started early";
        // If outstanding endpoints were tracked by URL, the first reply would have cleared both
        // primaries and the backups would already have been asked.
        EXPECT_TRUE(backup->requests().empty());

        held->release();
        ASSERT_TRUE(b1->waitArrived(kWait));
        ASSERT_TRUE(b2->waitArrived(kWait));
        ASSERT_TRUE(completions_->waitFor(3, kWait));  // both primaries and the junk backup
        EXPECT_EQ(checker->addrV4(), ip("192.0.2.9"));
        EXPECT_EQ(record.calls(), 0u);
        b1->release();
        ASSERT_TRUE(completions_->waitFor(4, kWait));
        b2->release();
        ASSERT_TRUE(record.waitCalled());
        ASSERT_TRUE(completions_->waitFor(5, kWait));

        EXPECT_EQ(record.calls(), 1u);
        if (v.backupsAnswer) {
            EXPECT_EQ(checker->status(), 2);
            EXPECT_EQ(record.errorCode(), 0);
            EXPECT_EQ(checker->addrV4(), ip("192.0.2.1"));
            EXPECT_EQ(checker->addrV6(), ip("2001:db8::3"));
            EXPECT_EQ(record.families(), (std::vector<std::string>{"ipv4", "ipv6"}));
        } else {
            // The last junk reply has to end the check, which works only if each of the equal URLs
            // was removed from the outstanding set separately.
            EXPECT_EQ(checker->status(), 3);
            EXPECT_EQ(record.errorCode(), kQVExternalIPCheckerErrorNoAddress);
            EXPECT_EQ(checker->addrV4(), ip("192.0.2.9"));
            EXPECT_EQ(record.families(), std::vector<std::string>{"ipv4"});
        }
    }
}

TEST_F(ExternalIPChecker, CheckedTwice) {
    std::unique_ptr<EchoServer> e0 = v4Server();
    std::unique_ptr<EchoServer> e1 = v4Server();
    // Two steps per server: the first check uses up the first of each, the second check the next.
    e0->script(kEchoTargetPlainIP, EchoStep::reply("2001:db8::1"));
    e1->script(kEchoTargetPlainIP, EchoStep::reply("192.0.2.1"));
    e0->script(kEchoTargetPlainIP, EchoStep::reply("2001:db8::2"));
    EchoGatePtr second = e1->script(kEchoTargetPlainIP, EchoStep::hold("192.0.2.2"));
    setEndpoints({e0->baseURL(), e1->baseURL(), refusedBase(), refusedBase(), refusedBase()});

    std::shared_ptr<QVExternalIPChecker> checker = makeChecker();
    CheckRecord record(checker);
    checker->checkWithCB(record.callback());
    ASSERT_TRUE(record.waitCalled());
    ASSERT_TRUE(completions_->waitFor(2, kWait));
    EXPECT_EQ(checker->status(), 2);
    EXPECT_EQ(record.families().size(), 2u);

    // A second record, because the first keeps observing the same checker and would mix the
    // families of both checks.
    CheckRecord again(checker);
    checker->checkWithCB(again.callback());
    // The second IPv4 reply is held, so the new check cannot have finished and the status must
    // have gone back from 2 to 1.
    EXPECT_EQ(checker->status(), 1);
    EXPECT_EQ(checker->addrV4(), std::nullopt);
    EXPECT_EQ(checker->addrV6(), std::nullopt);
    ASSERT_TRUE(second->waitArrived(kWait));
    ASSERT_TRUE(completions_->waitFor(3, kWait));  // the IPv6 reply of the second check
    // The family was already announced in the first check; what has been announced is forgotten
    // when a new one starts.
    EXPECT_EQ(again.families(), std::vector<std::string>{"ipv6"});
    second->release();
    ASSERT_TRUE(again.waitCalled());
    EXPECT_EQ(checker->status(), 2);
    EXPECT_EQ(checker->addrV4(), ip("192.0.2.2"));
    EXPECT_EQ(checker->addrV6(), ip("2001:db8::2"));
    EXPECT_EQ(again.families(), (std::vector<std::string>{"ipv6", "ipv4"}));
    // The first callback belongs to the first check alone and must not run again when the second
    // completes.
    EXPECT_EQ(record.calls(), 1u);
    EXPECT_EQ(again.calls(), 1u);
}

TEST_F(ExternalIPChecker, CheckKeepsItsCheckerUntilTheCallback) {
    std::unique_ptr<EchoServer> e1 = v4Server();
    EchoGatePtr held = e1->script(kEchoTargetPlainIP, EchoStep::hold("192.0.2.1"));
    setEndpoints({refusedBase(), e1->baseURL(), refusedBase(), refusedBase(), refusedBase()});

    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    std::optional<QVIPAddress> seen;
    std::weak_ptr<QVExternalIPChecker> weak;
    {
        std::shared_ptr<QVExternalIPChecker> checker = makeChecker();
        weak = checker;
        QVExternalIPChecker* raw = checker.get();
        // Captures a raw pointer on purpose: a shared one would keep the checker alive by itself
        // and hide what is being tested. The locals are captured by reference, so the test has to
        // wait for the call before it returns.
        checker->checkWithCB([&, raw](platform::ErrorPtr) {
            std::lock_guard guard(mutex);
            ++calls;
            seen = raw->addrV4();
            cv.notify_all();
        });
    }
    // The only shared pointer of the test is gone, and the held reply keeps the check from ending,
    // so it is the running check that owns the checker.
    EXPECT_FALSE(weak.expired());
    ASSERT_TRUE(held->waitArrived(kWait));
    held->release();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls > 0; }));
    }
    // Waits for the backups as well, so that no fetch is still running when the checker is
    // expected to be gone.
    ASSERT_TRUE(completions_->waitFor(5, kWait));
    EXPECT_EQ(calls, 1);
    // Read through the raw pointer inside the callback, which shows that the checker was still
    // alive there with its result in place.
    EXPECT_EQ(seen, ip("192.0.2.1"));
    EXPECT_TRUE(weak.expired());
}

// The checker asks through the system proxy when one applies, so the echo sees the proxy's exit address.
TEST_F(ExternalIPChecker, ThroughTheSystemProxy) {
    twk::proxy::RecordingProxy proxy;
    std::string error;
    ASSERT_TRUE(proxy.start(&error)) << error;
    std::unique_ptr<EchoServer> e0 = v4Server();
    std::unique_ptr<EchoServer> e1 = v4Server();
    e0->script(kEchoTargetPlainIP, EchoStep::reply("2001:db8::1"));
    e1->script(kEchoTargetPlainIP, EchoStep::reply("192.0.2.1"));
    const QVExternalIPCheckerEndpoints bases = {e0->baseURL(), e1->baseURL(), refusedBase(), refusedBase(),
                                                refusedBase()};
    setEndpoints(bases);
    const QVExternalIPCheckerEndpoints urls = QVExternalIPCheckerDetail::endpointURLs(bases);
    // Replaces the fixture's empty source and gives the proxy for whatever it is asked about,
    // loopback targets included. The URL is copied into the lambda, so the source does not depend
    // on the proxy object.
    platform::http::setSystemProxySource([url = proxy.url()](std::string_view) { return std::optional<std::string>(url); });

    std::shared_ptr<QVExternalIPChecker> checker = makeChecker();
    CheckRecord record(checker);
    checker->checkWithCB(record.callback());
    ASSERT_TRUE(record.waitCalled());
    EXPECT_EQ(checker->status(), 2);
    EXPECT_EQ(record.errorCode(), 0);
    // A multiset, because the two primaries may arrive in either order and a repeated request must
    // still show up.
    std::multiset<std::string> proxied;
    for (const twk::proxy::ProxyRecord& r : proxy.records()) {
        EXPECT_EQ(r.method, "GET");
        proxied.insert(r.target);
    }
    // A proxy is sent the absolute URL as request target, hence the comparison with full URLs; the
    // echo server below sees only path and query. Two entries also mean that no backup was
    // started.
    EXPECT_EQ(proxied, (std::multiset<std::string>{urls[0], urls[1]}));
    ASSERT_EQ(e0->requests().size(), 1u);
    EXPECT_EQ(e0->requests()[0].target, kEchoTargetPlainIP);
    ASSERT_EQ(e1->requests().size(), 1u);
}

}  // namespace
