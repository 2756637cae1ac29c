/*
 * Drives a stunnel relay from configuration text to shutdown and checks what it writes, launches
 * and reports. Most tests build a private folder tree and a policy pointing at a scripted fake
 * program, start a relay on the main queue, and compare one ordered list of delegate calls and
 * status changes with the expected list. The reader tests skip the process and feed bytes straight
 * into the relay's standard-error handling. The last tests run the real program against a small
 * TLS echo server and need root. Launches and the start timer run on the main queue, so a test has
 * to pump that queue before it can see their results.
 */
#include "tarnwick-ctl/KEZDStunnel.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "HelperTestSupport.h"
#include "crossproject_shared/TWKCtlContract.h"
#include "pki/Pki.h"
#include "platform/codesign/Policy.h"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/fs.hpp"
#include "platform/value.hpp"
#include "quarvel/QVSystemInfo.hpp"

namespace {

namespace fs = std::filesystem;
using platform::ErrorPtr;
using platform::Value;
using twktest::kWait;

// Seconds counted from 2001-01-01 00:00:00 UTC, not from the Unix epoch. Adding 978307200 gives
// the Unix time 1614679872, which is the date in the expected configuration header.
constexpr double kFixedNow = 636372672;  // 2021-03-02 10:11:12 UTC as absolute time
constexpr int32_t kStatusStarting = KEZDStatusStarting;

// Records the delegate calls and status changes in one ordered list.
class Recorder : public KEZDStunnelDelegate {
public:
    void stunnelGotLine(KEZDStunnel&, const std::string& line) override { add("line " + line); }
    void stunnelOpened(KEZDStunnel&) override { add("opened"); }
    // The error code becomes part of the event text. A plain "closed" therefore means a close
    // without an error, and waiting for the prefix "closed" matches both forms.
    void stunnelClosed(KEZDStunnel&, const ErrorPtr& error) override {
        add(error ? fmt::format("closed {}", error->code) : std::string("closed"));
    }
    // Delegate calls and the status observer both append through here. The lock lets a callback on
    // another thread append while the test thread reads the list.
    void add(std::string event) {
        std::lock_guard g(mutex_);
        events_.push_back(std::move(event));
    }
    // Returns a copy, so callers can iterate over it without holding the lock while new events
    // arrive.
    std::vector<std::string> events() const {
        std::lock_guard g(mutex_);
        return events_;
    }
    // Matches by prefix, so "closed" also counts "closed 32177". Program output cannot be mistaken
    // for a report, because stunnelGotLine puts "line " in front of it.
    size_t count(std::string_view prefix) const {
        std::lock_guard g(mutex_);
        return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                                 [&](const std::string& e) { return e.starts_with(prefix); }));
    }
    // Pumps the main queue (launch and start timer run there) until `n` events start with the prefix.
    bool waitFor(std::string_view prefix, size_t n = 1) {
        // Returns false if kWait runs out first. Events that were already recorded count too, so
        // waiting for a second close needs n = 2, not a second call with n = 1.
        return platform::dispatch::pumpMainUntil([&] { return count(prefix) >= n; }, kWait);
    }
    // The events that are not lines.
    std::vector<std::string> reports() const {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            if (!e.starts_with("line ")) out.push_back(e);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

std::string readFile(const fs::path& p) { return twk::test::slurp(p); }

std::string fixturePath(std::string_view relative) {
    return fmt::format("{}/tests/fixtures/{}", TWK_SOURCE_DIR, relative);
}

// Uses lstat so that a symbolic link is reported as a link and not as its target, which the
// planted-link test depends on. A failed call is recorded as a non-fatal failure because a
// function that returns a value cannot use ASSERT.
struct stat lstatOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// These are the same account and group names that the generated configuration gives for setuid and
// setgid. They are looked up by name because the numbers differ between systems.
uid_t nobodyUid() { return ::getpwnam("nobody")->pw_uid; }
gid_t nogroupGid() { return ::getgrnam("nogroup")->gr_gid; }

// A relay tree in a private root, with the fake stunnel as the policy's program.
class KEZDStunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        stunnelRoot_ = root_.makeDir("stunnel");
        makePrivateDir(stunnelRoot_ / "etc");
        makePrivateDir(stunnelRoot_ / "etc/stunnel");
        // The fake is copied into the test's own folder and not run from the source tree, so its
        // mode bits and file name can be chosen per test.
        bin_ = root_.makeDir("bin");
        installFake(bin_ / "stunnel", 0755);
        policy_ = platform::codesign::Policy::load(root_.writePolicy(Value{{"stunnel", (bin_ / "stunnel").string()}}));
        // Stops here if the policy did not load. Otherwise the refusal tests could pass because of
        // a broken policy and not because of the program they are checking.
        ASSERT_TRUE(policy_.usable()) << policy_.reason();
    }

    void TearDown() override {
        // A relay whose start timer fired or whose test failed early may still have a live
        // process. A relay with a process identifier is asked to stop first, then a task that is
        // still running is terminated and waited for, so no child outlives the test.
        for (const auto& relay : relays_) {
            if (relay->processIdentifier()) relay->stopStunnelWithError(nullptr);
            if (auto task = relay->lastTask(); task && task->isRunning()) {
                task->terminate();
                task->waitUntilExit(kWait);
            }
        }
        // Blocks still queued may call the Config lambdas, which hold a raw pointer to this
        // fixture. They have to run now, before the members are destroyed.
        platform::dispatch::drainMain();
    }

    // mkdir applies the process umask to its mode, so the chmod sets exactly 0700. The folder must
    // not exist yet. A failed ASSERT in here leaves only this helper, not the test that called it.
    static void makePrivateDir(const fs::path& p) {
        ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
        ASSERT_EQ(::chmod(p.c_str(), 0700), 0);
    }

    // The mode is set explicitly because the tests turn on single bits: 0755 is accepted, while
    // 0775 adds group write and is refused.
    static void installFake(const fs::path& to, mode_t mode) {
        fs::copy_file(fixturePath("fake-stunnel/stunnel"), to, fs::copy_options::overwrite_existing);
        ASSERT_EQ(::chmod(to.c_str(), mode), 0);
    }

    KEZDStunnel::Config config() {
        KEZDStunnel::Config c;
        c.rootDir = stunnelRoot_;
        // Policy and clock are handed over as callables that read the fixture's members when
        // called. A test can therefore replace policy_ or advance now_ after the relay has been
        // made.
        c.policy = [this]() -> const platform::codesign::Policy& { return policy_; };
        c.now = [this] { return now_; };
        // With the main queue as launch queue, the process does not start until the test pumps or
        // drains that queue. A successful return from startStunnelWithError alone does not mean
        // there is a process identifier.
        c.launchQueue = platform::dispatch::mainQueue();
        return c;
    }

    // The defaults describe a client relay (mode 1) to vpn.example.com:443 that accepts on port
    // 4178 with no accept host given. Each relay is also kept in relays_ so that TearDown can end
    // its process.
    std::shared_ptr<KEZDStunnel> relay(std::optional<std::string> connectHost = "vpn.example.com",
                                       int64_t connectPort = 443, std::optional<std::string> acceptHost = std::nullopt,
                                       int64_t acceptPort = 4178, int32_t mode = 1) {
        auto r = KEZDStunnel::make(config(), mode, std::move(connectHost), connectPort, std::move(acceptHost),
                                   acceptPort);
        r->setDelegate(recorder_);
        // The lambda captures its own shared pointer to the current recorder. When a test swaps
        // recorder_ between cases, status changes from an earlier relay still go to the earlier
        // recorder and stay out of the new list.
        statusTokens_.push_back(r->addObserver("status", platform::kvo::New, "", [rec = recorder_](const auto& change) {
            rec->add(fmt::format("status {}", std::any_cast<int32_t>(change.newValue)));
        }));
        relays_.push_back(r);
        return r;
    }

    // Writes the script for the fake program. Judging by the events it yields, "say" prints a
    // whole line, "part" prints text without a line feed, "wait" keeps running and "exit" ends
    // with the given status. Set it before starting the relay.
    void scenario(std::string_view text) { twk::test::put(stunnelRoot_ / "fake-scenario", text); }

    // The 8 s start timer unscaled, so a slow fake under load never meets it by accident; the
    // timer's own test scales it down.
    platform::ScopedTimeScale unscaled_{1.0};
    // Members are destroyed in reverse order of declaration: tokens and relays go first, then the
    // recorder, clock and policy that relays reach through Config, and the temporary folder after
    // those.
    twktest::TempRoot root_;
    fs::path stunnelRoot_, bin_;
    platform::codesign::Policy policy_;
    double now_ = kFixedNow;
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    std::vector<std::shared_ptr<KEZDStunnel>> relays_;
    std::vector<platform::Token> statusTokens_;
};

TEST_F(KEZDStunnelTest, ConfigurationTextIsExactAndListensOnLoopbackByDefault) {
    // The paths in the expected text are built from the temporary root, since pid, output and cert
    // are written as absolute paths under rootDir.
    const std::string r = stunnelRoot_.string();
    struct Case {
        const char* name;
        int32_t mode;
        std::optional<std::string> connectHost;
        int64_t connectPort;
        std::optional<std::string> acceptHost;
        int64_t acceptPort;
        std::string expected;
    };
    // Both modes share this head. Its date line comes from the injected clock, which is what makes
    // a comparison of the whole text possible.
    const std::string head = "; Generated by Tarnwick on 2021-03-02 10:11:12 +0000\n"
                             "\n"
                             "setuid = nobody\n"
                             "setgid = nogroup\n"
                             "foreground = yes\n"
                             "debug = info\n";
    // The rows differ in more than the section name. Client mode turns verifyChain off and, with
    // no accept host, listens on 127.0.0.1. Server mode adds a cert line and, with no connect
    // host, writes only the port, giving "connect = 1194".
    const std::vector<Case> cases = {
        {"client relay as used", 1, "vpn.example.com", 443, std::nullopt, TWKStunnelLocalPort,
         head + "pid = " + r + "/var/run/stunnel-cli.pid\n" + "output = " + r + "/var/log/stunnel-cli.log\n" +
             "\n"
             "[tarnwick-openvpn-stunnel-cli]\n"
             "client = yes\n"
             "verifyChain = no\n"
             "accept = 127.0.0.1:4178\n"
             "connect = vpn.example.com:443\n"},
        {"server mode", 2, std::nullopt, 1194, "10.1.2.3", 8443,
         head + "pid = " + r + "/var/run/stunnel-ser.pid\n" + "output = " + r + "/var/log/stunnel-ser.log\n" +
             "\n"
             "[kez-openvpn-stunnel-svr]\n"
             "cert = " + r + "/etc/stunnel/stunnel.pem\n"
             "accept = 10.1.2.3:8443\n"
             "connect = 1194\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The this-> is required: the new variable is already in scope in its own initializer and
        // would hide the fixture method of the same name.
        auto relay = this->relay(c.connectHost, c.connectPort, c.acceptHost, c.acceptPort, c.mode);
        EXPECT_EQ(relay->confString(), c.expected);
        ErrorPtr error;
        ASSERT_TRUE(relay->writeConfString(&error)) << (error ? error->localizedDescription() : "");
        // Checks the file as well as the string, so a write that cut off or changed the text would
        // show. Mode 0600 leaves the configuration readable by its owner only.
        EXPECT_EQ(readFile(relay->confPath()), c.expected);
        EXPECT_EQ(twk::test::modeOf(relay->confPath()), 0600u);
    }
}

TEST_F(KEZDStunnelTest, EndpointsAreCheckedBeforeAnythingIsWritten) {
    const std::string label63(63, 'a');
    // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253 characters.
    // Adding one "b" gives 254 while the last label is only 62 long, so that row can fail on total
    // length alone.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    struct Case {
        const char* name;
        std::optional<std::string> connectHost;
        int64_t connectPort;
        std::optional<std::string> acceptHost;
        int64_t acceptPort;
        const char* refused;  // nullptr: accepted
    };
    // Host text goes into a line-based file, so a line feed could add an option of its own. An
    // empty host is refused, whereas an absent one is accepted. Ports 1 and 65535 pass, 0 and
    // 70000 do not. The accept host has to be a numeric address. Refused rows come first because
    // the rows share one tree, and a start that goes through creates var, which the refused rows
    // expect to be absent.
    const std::vector<Case> cases = {
        {"line feed adds options", "vpn.example.com\nexec = /bin/sh", 443, std::nullopt, 4178, "connect host"},
        {"blank", "vpn example.com", 443, std::nullopt, 4178, "connect host"},
        {"equals sign", "a=b", 443, std::nullopt, 4178, "connect host"},
        {"bracket", "[::1]", 443, std::nullopt, 4178, "connect host"},
        {"over-long name", name253 + "b", 443, std::nullopt, 4178, "connect host"},
        {"over-long label", std::string(64, 'a') + ".example", 443, std::nullopt, 4178, "connect host"},
        {"label with leading hyphen", "-vpn.example.com", 443, std::nullopt, 4178, "connect host"},
        {"empty host", "", 443, std::nullopt, 4178, "connect host"},
        {"connect port 0", "vpn.example.com", 0, std::nullopt, 4178, "connect port"},
        {"connect port 70000", "vpn.example.com", 70000, std::nullopt, 4178, "connect port"},
        {"accept host is a name", "vpn.example.com", 443, "localhost", 4178, "accept host"},
        {"accept host with line feed", "vpn.example.com", 443, "127.0.0.1\noutput = /etc/x", 4178, "accept host"},
        {"accept port 0", "vpn.example.com", 443, std::nullopt, 0, "accept port"},
        {"accept port 70000", "vpn.example.com", 443, std::nullopt, 70000, "accept port"},
        {"IPv4 literal", "10.0.0.1", 443, std::nullopt, 4178, nullptr},
        {"IPv6 literal", "fd00::1", 65535, "::1", 1, nullptr},
        {"longest name", name253, 443, "127.0.0.1", 4178, nullptr},
        {"no connect host", std::nullopt, 1194, std::nullopt, 4178, nullptr},
    };
    const fs::path conf = stunnelRoot_ / "etc/stunnel/stunnel.conf";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file gets known content before each row. If it is unchanged after a refusal, the
        // endpoint check ran before the configuration was written.
        twk::test::put(conf, "sentinel\n");
        scenario("#fake exit 0\n");
        auto relay = this->relay(c.connectHost, c.connectPort, c.acceptHost, c.acceptPort);
        ErrorPtr error;
        bool started = relay->startStunnelWithError(&error);
        if (c.refused != nullptr) {
            EXPECT_FALSE(started);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain, "com.dovrekzo.kez");
            EXPECT_EQ(error->code, 21146);
            EXPECT_EQ(error->localizedDescription(), fmt::format("Invalid stunnel endpoint: {}", c.refused));
            // Status 0 means the refusal came before the relay moved to starting, unlike a refused
            // program, which leaves the status at starting.
            EXPECT_EQ(relay->status(), 0);
            EXPECT_EQ(readFile(conf), "sentinel\n");
            EXPECT_FALSE(fs::exists(stunnelRoot_ / "var"));
        } else {
            EXPECT_TRUE(started) << (error ? error->localizedDescription() : "");
            EXPECT_NE(readFile(conf), "sentinel\n");
            EXPECT_TRUE(recorder_->waitFor("closed"));
        }
    }
}

TEST_F(KEZDStunnelTest, EtcFoldersMustBeRootOnly) {
    const fs::path etc = stunnelRoot_ / "etc";
    const fs::path etcStunnel = etc / "stunnel";
    // Stands in as the target of a planted link. It must stay empty, which shows that nothing was
    // written through the link.
    const fs::path victim = root_.makeDir("victim");
    ::chmod(victim.c_str(), 0700);
    // One message covers each 21143 row, whichever folder is at fault. It names the configuration
    // file, and the space before the full stop is part of the expected text.
    const std::string refused = fmt::format("Unable to write to {}/etc/stunnel/stunnel.conf . No error specified.",
                                            stunnelRoot_.string());
    struct Case {
        const char* name;
        std::function<void()> setUp;
        int64_t code;  // 21143, or ENOENT in the POSIX domain
        bool needsRoot;
    };
    // A missing folder surfaces as the system's own ENOENT, while a folder that exists with the
    // wrong mode, owner or type gives 21143. The 0757 row changes the parent, so checking
    // etc/stunnel alone would not be enough to pass.
    const std::vector<Case> cases = {
        {"etc/stunnel missing", [&] { fs::remove(etcStunnel); }, ENOENT, false},
        {"etc/stunnel group-writable", [&] { ::chmod(etcStunnel.c_str(), 0770); }, 21143, false},
        {"etc other-writable", [&] { ::chmod(etc.c_str(), 0757); }, 21143, false},
        {"etc/stunnel a link to another folder",
         [&] {
             fs::remove(etcStunnel);
             fs::create_directory_symlink(victim, etcStunnel);
         },
         21143, false},
        {"etc/stunnel owned by nobody", [&] { ASSERT_EQ(::lchown(etcStunnel.c_str(), nobodyUid(), nogroupGid()), 0); },
         21143, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Changing a folder's owner to another user needs root, so this row is left out for other
        // users while the remaining rows still run.
        if (c.needsRoot && ::geteuid() != 0) continue;
        // Each row begins with a fresh pair of 0700 folders, so the damage done by one row does
        // not carry over. remove_all deletes a symbolic link itself and does not descend into its
        // target, which keeps the victim folder in place.
        fs::remove_all(etc);
        makePrivateDir(etc);
        makePrivateDir(etcStunnel);
        c.setUp();
        auto relay = this->relay();
        ErrorPtr error;
        EXPECT_FALSE(relay->startStunnelWithError(&error));
        ASSERT_TRUE(error);
        if (c.code == 21143) {
            EXPECT_EQ(error->domain, "com.dovrekzo.kez");
            EXPECT_EQ(error->localizedDescription(), refused);
        } else {
            EXPECT_EQ(error->domain, platform::kPOSIXErrorDomain);
        }
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(relay->status(), 0);
        EXPECT_FALSE(fs::exists(stunnelRoot_ / "var"));
        EXPECT_TRUE(fs::is_empty(victim));
    }
}

TEST_F(KEZDStunnelTest, OnlyASafeProgramNamedStunnelRuns) {
    const fs::path unsafeDir = root_.makeDir("unsafe");
    // Only the group-write bit differs from the accepted copy, and only the file name differs for
    // stunnel4 below. Each refusal therefore has a single possible cause.
    installFake(unsafeDir / "stunnel", 0775);
    installFake(bin_ / "stunnel4", 0755);
    scenario("#fake exit 0\n");
    struct Case {
        const char* name;
        fs::path policyProgram;
        std::optional<fs::path> binPath;
        bool refusalLogged;
    };
    // A missing program is reported without a log line; one that exists but is refused is also
    // logged. The last row shows that an explicit stunnelBinPath is not replaced by the policy's
    // program when it is refused.
    const std::vector<Case> cases = {
        {"missing program", root_ / "nowhere/stunnel", std::nullopt, false},
        {"group-writable program", unsafeDir / "stunnel", std::nullopt, true},
        {"program named stunnel4", bin_ / "stunnel4", std::nullopt, true},
        {"unsafe stunnelBinPath wins over a good policy", bin_ / "stunnel", unsafeDir / "stunnel", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        policy_ = platform::codesign::Policy::load(root_.writePolicy(Value{{"stunnel", c.policyProgram.string()}}));
        ASSERT_TRUE(policy_.usable());
        // Created anew for each row and before the start, so a refusal logged by an earlier row
        // does not count for this one.
        twktest::LogWatcher log;
        auto relay = this->relay();
        relay->setStunnelBinPath(c.binPath);
        ErrorPtr error;
        EXPECT_FALSE(relay->startStunnelWithError(&error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, "com.dovrekzo.kez");
        EXPECT_EQ(error->code, 21145);
        EXPECT_EQ(error->localizedDescription(), "stunnel executable not present");
        EXPECT_EQ(relay->status(), kStatusStarting);
        // A launch would be queued on the main queue, so the queue is emptied first. Without this,
        // lastTask could be empty simply because the launch had not run yet.
        platform::dispatch::drainMain();
        EXPECT_FALSE(relay->lastTask());
        if (c.refusalLogged) {
            EXPECT_TRUE(log.waitForLineStartingWith("Refusing program "));
        } else {
            size_t refusals = 0;
            for (const auto& [level, text] : log.lines()) refusals += text.starts_with("Refusing program ") ? 1 : 0;
            EXPECT_EQ(refusals, 0u);
        }
    }
}

TEST_F(KEZDStunnelTest, SecondStartWhileStartingIsRefusedAndWritesNothing) {
    scenario("#fake wait\n");
    auto relay = this->relay();
    ASSERT_TRUE(relay->startStunnelWithError(nullptr));
    // The fake prints nothing and keeps running, so the relay has a process but stays in the
    // starting state, which is the state the second call has to meet.
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return relay->processIdentifier().has_value(); }, kWait));
    const std::string written = readFile(relay->confPath());
    // With the clock an hour ahead, a rewritten file would say 11:11:12 where the first one says
    // 10:11:12, so comparing the text detects even an otherwise identical rewrite.
    now_ += 3600;  // a rewrite would change the date line
    ErrorPtr error;
    EXPECT_FALSE(relay->startStunnelWithError(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "com.dovrekzo.kez");
    EXPECT_EQ(error->code, 21144);
    EXPECT_EQ(error->localizedDescription(), "Internal failure B");
    EXPECT_EQ(readFile(relay->confPath()), written);
    EXPECT_EQ(relay->status(), kStatusStarting);
}

// Runs of the fake that end by themselves.
TEST_F(KEZDStunnelTest, EndOfOutputBeforeOpeningIsAnUnexpectedClose) {
    struct Case {
        const char* name;
        const char* scenario;
        std::vector<std::string> events;
    };
    // Opening needs "Configuration successful" first and the accepting line after it: the first
    // row lacks the accepting line and the last has the two in the wrong order. Exit status 0 and
    // 1 lead to the same close, because what counts is that output ended before opening.
    const std::vector<Case> cases = {
        {"bind conflict after Configuration successful",
         "#fake say Configuration successful\n#fake say Binding service [x] failed\n#fake exit 1\n",
         {"status 3", "line Configuration successful", "line Binding service [x] failed", "status 6", "closed 32178"}},
        {"empty lines and an unfinished last line are dropped",
         "#fake say a\n#fake say \n#fake say b\n#fake part c\n#fake exit 0\n",
         {"status 3", "line a", "line b", "status 6", "closed 32178"}},
        {"exit during start", "#fake exit 0\n", {"status 3", "status 6", "closed 32178"}},
        {"accepting line before Configuration successful",
         "#fake say Accepting new connections\n#fake say Configuration successful\n#fake exit 1\n",
         {"status 3", "line Accepting new connections", "line Configuration successful", "status 6", "closed 32178"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The full event list is compared, so each row needs an empty recorder. It must be
        // replaced before relay() is called, since that is where the delegate and observer are
        // attached.
        recorder_ = std::make_shared<Recorder>();
        scenario(c.scenario);
        auto relay = this->relay();
        ASSERT_TRUE(relay->startStunnelWithError(nullptr));
        ASSERT_TRUE(recorder_->waitFor("closed"));
        EXPECT_EQ(recorder_->events(), c.events);
        EXPECT_EQ(relay->status(), 6);
        EXPECT_FALSE(relay->processIdentifier());
        ErrorPtr error;
        // Once the process has ended by itself there is nothing left to stop, so a stop is refused
        // and does not report a second close.
        EXPECT_FALSE(relay->stopStunnelWithError(&error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->localizedDescription(), "Internal failure C");
    }
}

TEST_F(KEZDStunnelTest, OpensAfterAcceptingLineThenStops) {
    // The pause in the middle of "successful" makes it likely that the two halves arrive in
    // separate reads. The relay has to join them into one line before comparing it.
    scenario("#fake part Configuration succ\n#fake sleep 0.2\n#fake say essful\n#fake sleep 0.2\n"
             "#fake say Accepting new connections\n#fake wait\n");
    auto relay = this->relay();
    ASSERT_TRUE(relay->startStunnelWithError(nullptr));
    ASSERT_TRUE(recorder_->waitFor("opened")) << fmt::format("{}", fmt::join(recorder_->events(), "\n"));
    EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"status 3", "line Configuration successful",
                                                             "line Accepting new connections", "opened"}));
    const auto task = relay->lastTask();
    ASSERT_TRUE(task);

    ErrorPtr error;
    // The stop completes before it returns: the process is gone and "status 11", "closed" and
    // "status 1" are already recorded, with no pumping in between. The close carries no error
    // because it was requested.
    ASSERT_TRUE(relay->stopStunnelWithError(&error));
    EXPECT_FALSE(error);
    EXPECT_FALSE(task->isRunning());
    EXPECT_EQ(recorder_->reports(),
              (std::vector<std::string>{"status 3", "opened", "status 11", "closed", "status 1"}));
    EXPECT_FALSE(relay->stopStunnelWithError(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 21144);
    EXPECT_EQ(error->localizedDescription(), "Internal failure C");
    // The end of the stopped process's output reports nothing more.
    platform::dispatch::pumpMainUntil([] { return false; }, 0.2);
    EXPECT_EQ(recorder_->count("closed"), 1u);
    EXPECT_EQ(relay->status(), 1);
}

TEST_F(KEZDStunnelTest, StartTimerClosesAndTerminatesASilentStunnel) {
    // Shortens the 8 second start timer to 8 × 0.05 = 0.4 seconds for this test, overriding the
    // fixture's unscaled setting until the end of the scope.
    platform::ScopedTimeScale scale(0.05);
    // The fake prints both opening lines only when it is told to terminate. They reach the relay
    // after the timeout, and the test shows that they no longer open it.
    scenario("#fake say-on-term Configuration successful\n#fake say-on-term Accepting new connections\n#fake wait\n");
    auto relay = this->relay();
    ASSERT_TRUE(relay->startStunnelWithError(nullptr));
    // Two closes are expected: 32177 when the timer fires, then 32178 when the terminated
    // process's output ends. The status moves to 6 only with the second.
    ASSERT_TRUE(recorder_->waitFor("closed", 2));
    EXPECT_EQ(recorder_->events(),
              (std::vector<std::string>{"status 3", "closed 32177", "line Configuration successful",
                                        "line Accepting new connections", "status 6", "closed 32178"}));
    const auto task = relay->lastTask();
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->waitUntilExit(kWait));
    EXPECT_EQ(task->exitStatus(), 0);  // the fake exits 0 on SIGTERM
    EXPECT_EQ(relay->status(), 6);
}

// Reads the standard-error handling alone, fed in chunks.
void feed(KEZDStunnel& relay, std::string_view bytes, size_t chunk) {
    for (size_t i = 0; i < bytes.size(); i += chunk) {
        std::string_view part = bytes.substr(i, chunk);
        relay.stunnelRead(std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
    }
}

TEST_F(KEZDStunnelTest, CapturedStandardErrorThroughTheReader) {
    struct Case {
        const char* file;
        bool endOfOutput;
        size_t opened;
        std::vector<std::string> reports;
    };
    // Only the first capture should open the relay. For the captures without an end of output, the
    // list must stop at "status 3", so their text alone must not cause a close.
    const std::vector<Case> cases = {
        {"sample-stunnel-cli-stderr.txt", false, 1, {"status 3", "opened"}},
        {"sample-stunnel-bind-conflict.txt", true, 0, {"status 3", "status 6", "closed 32178"}},
        {"sample-stunnel-sigterm.txt", false, 0, {"status 3"}},
        {"sample-stunnel-cli-relay-loss.txt", false, 0, {"status 3"}},
    };
    for (const Case& c : cases) {
        // Seven bytes cut through the middle of lines, while 65536 bytes pass a capture of up to
        // that size in one read. Both must give the same events.
        for (size_t chunk : {size_t{7}, size_t{1} << 16}) {
            SCOPED_TRACE(fmt::format("{} in chunks of {}", c.file, chunk));
            recorder_ = std::make_shared<Recorder>();
            const std::string text = readFile(fixturePath(std::string("openvpn-2.6-linux/") + c.file));
            ASSERT_FALSE(text.empty());
            auto relay = this->relay();
            // Puts the relay into the starting state with no program behind it, so that
            // stunnelRead can be fed directly.
            relay->beginStartWithoutProcessForTesting();
            feed(*relay, text, chunk);
            if (c.endOfOutput) relay->stunnelRead({});
            EXPECT_EQ(recorder_->reports(), c.reports);

            // The expected lines come from the capture itself, minus the empty ones. getline also
            // returns a last line without a line feed, which the reader drops, so a capture used
            // here should end with a line feed.
            std::vector<std::string> expectedLines;
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);) {
                if (!line.empty()) expectedLines.push_back("line " + line);
            }
            std::vector<std::string> lines;
            for (const auto& e : recorder_->events()) {
                if (e.starts_with("line ")) lines.push_back(e);
            }
            EXPECT_EQ(lines, expectedLines);
            if (c.opened == 1) {
                // Both iterators must point into the same copy of the list to be comparable. If
                // the accepting line were missing, its iterator would be the end and the
                // comparison would fail.
                const auto events = recorder_->events();
                auto opened = std::find(events.begin(), events.end(), "opened");
                auto accepting = std::find_if(events.begin(), events.end(), [](const std::string& e) {
                    return e.ends_with("Accepting new connections");
                });
                EXPECT_LT(accepting, opened);
            }
        }
    }
}

TEST_F(KEZDStunnelTest, ReaderSplitsBytesBeforeDecoding) {
    auto relay = this->relay();
    relay->beginStartWithoutProcessForTesting();
    // The two bytes of "é" (C3 A9) fall into different reads, so decoding each read by itself
    // would damage the letter. The lone FF is not valid UTF-8 and becomes U+FFFD, bytes EF BF BD.
    // The empty line and the unfinished "rest" are not reported.
    for (std::string_view part : {std::string_view("Configuration succ"), std::string_view("essful\ncaf\xC3"),
                                  std::string_view("\xA9 \xFF\n\nAccepting new"), std::string_view(" connections\nrest")}) {
        relay->stunnelRead(std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
    }
    // An empty span marks the end of output. Even after opening it is reported as status 6 and
    // error 32178, because no stop was requested.
    relay->stunnelRead({});
    EXPECT_EQ(recorder_->events(),
              (std::vector<std::string>{"status 3", "line Configuration successful", "line caf\xC3\xA9 \xEF\xBF\xBD",
                                        "line Accepting new connections", "opened", "status 6", "closed 32178"}));
}

TEST_F(KEZDStunnelTest, TreeOwnershipAndPlantedLinks) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for ownership";
    const fs::path victimDir = root_.makeDir("victim-dir");
    ::chmod(victimDir.c_str(), 0700);
    const fs::path victimFile = root_ / "victim-file";
    twk::test::put(victimFile, "victim\n");
    ::chmod(victimFile.c_str(), 0640);
    const fs::path victimConf = root_ / "victim-conf";
    twk::test::put(victimConf, "keep\n");
    ASSERT_TRUE(platform::fs::createDirectories(stunnelRoot_ / "var", 0755));
    // Three links are planted where the start creates its own entries: one to a folder and one to
    // a file in place of var/run and var/log, and one in place of the configuration file. Each
    // must be replaced, not followed.
    fs::create_directory_symlink(victimDir, stunnelRoot_ / "var/run");
    fs::create_symlink(victimFile, stunnelRoot_ / "var/log");
    fs::create_symlink(victimConf, stunnelRoot_ / "etc/stunnel/stunnel.conf");

    scenario("#fake exit 0\n");
    auto relay = this->relay();
    ASSERT_TRUE(relay->startStunnelWithError(nullptr));
    ASSERT_TRUE(recorder_->waitFor("closed"));

    struct Expect {
        fs::path path;
        mode_t type;
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    // The run and log folders belong to nobody because the program gives up root and then writes
    // its pid file and log there. The configuration stays with root. The three victims keep their
    // owner and mode, which shows that no chown or chmod went through a link.
    const std::vector<Expect> expected = {
        {stunnelRoot_, S_IFDIR, 0755, 0, 0},
        {stunnelRoot_ / "var", S_IFDIR, 0755, 0, 0},
        {stunnelRoot_ / "etc", S_IFDIR, 0700, 0, 0},
        {stunnelRoot_ / "etc/stunnel", S_IFDIR, 0700, 0, 0},
        {stunnelRoot_ / "etc/stunnel/stunnel.conf", S_IFREG, 0600, 0, 0},
        {stunnelRoot_ / "var/run", S_IFDIR, 0755, nobodyUid(), nogroupGid()},
        {stunnelRoot_ / "var/log", S_IFDIR, 0755, nobodyUid(), nogroupGid()},
        {victimDir, S_IFDIR, 0700, 0, 0},
        {victimFile, S_IFREG, 0640, 0, 0},
        {victimConf, S_IFREG, 0644, 0, 0},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.path.string());
        // Because lstat is used, a link that was left in place would show up as a link type and
        // fail the type check, even if its target had the right owner.
        struct stat st = lstatOf(e.path);
        EXPECT_EQ(st.st_mode & S_IFMT, e.type);
        EXPECT_EQ(st.st_mode & 07777, e.mode);
        EXPECT_EQ(st.st_uid, e.uid);
        EXPECT_EQ(st.st_gid, e.gid);
    }
    EXPECT_EQ(readFile(victimFile), "victim\n");
    EXPECT_EQ(readFile(victimConf), "keep\n");
    EXPECT_TRUE(fs::is_empty(victimDir));
    EXPECT_TRUE(readFile(relay->confPath()).starts_with("; Generated by Tarnwick on "));
}

// ---- The real stunnel program ----

// A TLS echo server on 127.0.0.1 with the throwaway PKI's server certificate.
class TlsEchoServer {
public:
    // Port 0 is bound, so the kernel picks a free port and getsockname reads it back. Each step
    // depends on ok_, and the thread starts only if all of them succeeded, so callers check ok()
    // before using port().
    explicit TlsEchoServer(const twk::testpki::Pki& pki) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        ok_ = ctx_ != nullptr &&
              SSL_CTX_use_certificate_file(ctx_, pki.serverCertFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx_, pki.serverKeyFile.c_str(), SSL_FILETYPE_PEM) == 1;
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ok_ = ok_ && ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(listenFd_, 8) == 0 &&
              ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && ::pipe2(stop_, O_CLOEXEC) == 0;
        port_ = ntohs(addr.sin_port);
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the byte in the pipe wakes the thread from its endless poll, and only
    // after the join are the descriptors and the TLS context released, since serve() uses them.
    // Without a running thread there is nothing to wake.
    ~TlsEchoServer() {
        if (thread_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {listenFd_, stop_[0], stop_[1]}) {
            if (fd >= 0) ::close(fd);
        }
        SSL_CTX_free(ctx_);
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }

private:
    // Serves one client at a time with blocking calls and looks at the stop pipe only between
    // clients. A client has to close its connection before the server object is destroyed, or the
    // join would wait for it.
    void serve() {
        while (true) {
            // Rebuilt on each pass so that revents starts at zero. If a signal interrupts poll,
            // both checks below then find nothing set and the loop simply waits again.
            pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                char buf[4096];
                int n;
                // SSL_read returns zero or less when the peer closes or an error occurs, which
                // ends the echo. On a blocking socket in OpenSSL's default mode, a successful
                // SSL_write has sent all n bytes, so no loop is needed for the rest.
                while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
                    if (SSL_write(ssl, buf, n) <= 0) break;
                }
                SSL_shutdown(ssl);
            }
            // SSL_set_fd does not hand over ownership of the socket, so freeing the SSL object
            // leaves the descriptor open and it is closed separately.
            SSL_free(ssl);
            ::close(fd);
        }
    }

    SSL_CTX* ctx_ = nullptr;
    int listenFd_ = -1;
    int stop_[2] = {-1, -1};
    uint16_t port_ = 0;
    bool ok_ = false;
    std::thread thread_;
};

// A listening socket on 127.0.0.1 (port 0 picks a free one).
int listenOnLoopback(uint16_t port, uint16_t* bound) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *bound = ntohs(addr.sin_port);
    return fd;
}

// The local addresses (hex as in the file) of listening sockets on the port.
std::vector<std::string> listenersOnPort(const char* file, uint16_t port) {
    std::vector<std::string> found;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        auto colon = local.rfind(':');
        if (colon == std::string::npos || state != "0A") continue;
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) found.push_back(local.substr(0, colon));
    }
    return found;
}

// Sends plain bytes and collects the answer until it is as long as the message, because TCP may
// deliver it in pieces. A timeout, error or early close ends the loop and returns what has
// arrived, so the caller's comparison fails instead of hanging.
std::string echoThrough(uint16_t port, std::string_view message) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        platform::fs::writeAll(fd, message)) {
        while (answer.size() < message.size()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(kWait * 1000)) <= 0) break;
            char buf[256];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            answer.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// The real stunnel from the policy's default program, in a root folder nobody can pass through.
class KEZDStunnelRealstunnelTest : public KEZDStunnelTest {
protected:
    // Replaces the base setup without calling it, so no fake program is installed. GoogleTest
    // still runs TearDown after a skip here, which is why TearDown has to cope with an empty
    // realRoot_.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "stunnel's setuid needs root";
        ErrorPtr error;
        if (!platform::codesign::checkProgram("/usr/bin/stunnel", &error)) {
            GTEST_SKIP() << "no usable /usr/bin/stunnel";
        }
        // The test root is 0700; stunnel writes its pid file and log as nobody, so its tree lives in a
        // folder of its own under /tmp.
        char templ[] = "/tmp/twk-stunnel-XXXXXX";
        // mkdtemp fills in the template in place, so the array holds the real name only after this
        // call. It creates the folder with mode 0700.
        ASSERT_NE(::mkdtemp(templ), nullptr);
        realRoot_ = templ;
        ::chmod(realRoot_.c_str(), 0755);
        stunnelRoot_ = realRoot_ / "stunnel";
        ASSERT_TRUE(platform::fs::createDirectories(stunnelRoot_, 0755));
        makePrivateDir(stunnelRoot_ / "etc");
        makePrivateDir(stunnelRoot_ / "etc/stunnel");
        policy_ = platform::codesign::Policy();  // every default: /usr/bin/stunnel
        // The keys can stay in the private test root because only the echo server reads them, and
        // it runs inside the test process as root.
        pki_ = twk::testpki::make(root_ / "pki");
    }
    void TearDown() override {
        // The base teardown comes first because it ends the program, which may still be writing
        // its pid file or log into the folder removed next. The error_code overload keeps a failed
        // removal from throwing.
        KEZDStunnelTest::TearDown();
        if (!realRoot_.empty()) {
            std::error_code ec;
            fs::remove_all(realRoot_, ec);
        }
    }

    fs::path realRoot_;
    twk::testpki::Pki pki_;
};

TEST_F(KEZDStunnelRealstunnelTest, RelaysTlsOnLoopbackOnlyAsNobody) {
    TlsEchoServer echo(pki_);
    ASSERT_TRUE(echo.ok());
    uint16_t acceptPort = 0;
    // Binds port 0 only to learn a free port number. The socket is closed again before the relay
    // starts so that stunnel can bind the same port itself.
    int probe = listenOnLoopback(0, &acceptPort);
    ASSERT_GE(probe, 0);
    ::close(probe);

    auto relay = this->relay("127.0.0.1", echo.port(), std::nullopt, acceptPort);
    ErrorPtr error;
    ASSERT_TRUE(relay->startStunnelWithError(&error)) << (error ? error->localizedDescription() : "");
    ASSERT_TRUE(recorder_->waitFor("opened")) << fmt::format("{}", fmt::join(recorder_->events(), "\n"));
    // The plain text enters at the accept port, stunnel carries it over TLS to the echo server,
    // and the answer returns the same way. The throwaway certificate is accepted because the
    // client configuration says "verifyChain = no".
    EXPECT_EQ(echoThrough(acceptPort, "hello through tls\n"), "hello through tls\n");

    EXPECT_EQ(listenersOnPort("/proc/net/tcp", acceptPort), std::vector<std::string>{"0100007F"});
    EXPECT_TRUE(listenersOnPort("/proc/net/tcp6", acceptPort).empty());

    const auto pid = relay->processIdentifier();
    ASSERT_TRUE(pid);
    // Without this flag the test would pass if the process were missing from the list, since the
    // checks inside the loop would then never run.
    bool seen = false;
    for (const auto& p : QVProcessLister::runningProcesses()) {
        if (p.pid() != *pid) continue;
        seen = true;
        EXPECT_EQ(p.processName(), "stunnel");
        EXPECT_EQ(p.uid(), static_cast<int64_t>(nobodyUid()));
        EXPECT_EQ(p.userName(), "nobody");
    }
    EXPECT_TRUE(seen);

    ASSERT_TRUE(relay->stopStunnelWithError(&error));
    EXPECT_EQ(recorder_->reports(),
              (std::vector<std::string>{"status 3", "opened", "status 11", "closed", "status 1"}));
}

TEST_F(KEZDStunnelRealstunnelTest, AcceptPortInUseNeverOpens) {
    uint16_t acceptPort = 0;
    // Keeps the port occupied for the whole start attempt, so stunnel's own bind must fail. The
    // connect port plays no part because the relay never gets to accept a client.
    int holder = listenOnLoopback(0, &acceptPort);
    ASSERT_GE(holder, 0);
    auto relay = this->relay("127.0.0.1", 9, std::nullopt, acceptPort);
    ErrorPtr error;
    ASSERT_TRUE(relay->startStunnelWithError(&error)) << (error ? error->localizedDescription() : "");
    // The result is stored first so that the holding socket is closed even when the wait fails; an
    // ASSERT directly on the wait would return before the close.
    const bool closed = recorder_->waitFor("closed");
    ::close(holder);
    ASSERT_TRUE(closed);
    EXPECT_EQ(recorder_->reports(), (std::vector<std::string>{"status 3", "status 6", "closed 32178"}));
    const auto events = recorder_->events();
    // The real program reports a successful configuration even though it then cannot bind. This is
    // why that line alone must not count as opened.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.ends_with("Configuration successful"); }),
              1)
        << fmt::format("{}", fmt::join(events, "\n"));
    const auto task = relay->lastTask();
    ASSERT_TRUE(task);
    // The end of the output can be seen before the process itself has finished, so the exit status
    // is read only after waiting for the exit.
    ASSERT_TRUE(task->waitUntilExit(kWait));
    EXPECT_EQ(task->exitStatus(), 1);
}

}  // namespace
