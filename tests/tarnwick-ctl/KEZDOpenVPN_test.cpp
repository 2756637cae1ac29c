// The OpenVPN runner: starting, output and its end, client lists, stops; with the fake openvpn, and
// with the real one where that is cheap.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HelperTestSupport.h"
#include "pki/Pki.h"
#include "platform/durations.hpp"
#include "platform/fs.hpp"
#include "platform/task.hpp"
#include "tarnwick-ctl/KEZDOpenVPN.h"
#include "test_files.hpp"

// Runs the OpenVPN runner through its life, from start or refusal to stop, with RunnerEnv
// supplying a temporary root, a policy and a clock that moves when told. Recorder is the delegate:
// it stores what the runner announces under a mutex, and tests wait on it before they compare
// whole event sequences. Bytes reach the runner in two ways, from child processes after
// startInstanceWithConfString, or handed straight to parseDataForUUID and taskDataForUUID for
// records without a process. The environment and the recorder must be declared before the runner,
// because it calls back into both. An end is awaited in two steps, the delegate's "ended" and then
// the removal of the record. Stops by kind see a FakeProcessTable, except in the PID namespace
// test, which uses real processes.
extern char** environ;

namespace fs = std::filesystem;
using platform::ErrorPtr;
using platform::Value;

namespace {

// An upper limit in seconds, not a delay: the waits return as soon as their condition holds, so a
// generous value costs time in a failing test alone.
constexpr double kWait = twktest::kWait;

// Gives a view, not a copy, so the text must live until the call that takes the span returns. The
// length comes from the string_view, so NUL bytes and invalid UTF-8 pass through unchanged.
std::span<const uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// "YYYY-MM-DD hh:mm:ss " at the start.
bool hasTimestampPrefix(std::string_view line) {
    // A '0' here accepts whichever digit stands in that place; other characters must match
    // themselves. The shape is 20 characters long, which is why a caller can take the message with
    // substr(20). Ranges are not checked, so "9999-99-99 99:99:99 " passes too.
    static constexpr std::string_view kShape = "0000-00-00 00:00:00 ";
    // Must come before the loop, which indexes the line up to the length of the shape.
    if (line.size() < kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
        bool ok = kShape[i] == '0' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
        if (!ok) return false;
    }
    return true;
}

// Everything the runner tells its delegate, per UUID, in order. The status event carries the state
// read back through serverSpecsForUUID, as the status push does.
class Recorder : public KEZDOpenVPNDelegate {
public:
    // Set by makeRunner and not owned. While it is null, or when the runner has no "state" for the
    // UUID, a status event is stored as "status -1".
    KEZDOpenVPN* runner = nullptr;

    void openVPNUUIDGotLine(const std::string& uuid, const std::string& line) override { add(uuid, "line " + line); }
    void openVPNStatusChangedForUUID(const std::string& uuid) override {
        // The state is read inside the callback, so the event keeps the value of that moment, and
        // before add takes the mutex, so the runner is not called with the recorder's lock held.
        int state = runner != nullptr ? runner->serverSpecsForUUID(uuid).value("state", -1) : -1;
        add(uuid, "status " + std::to_string(state));
    }
    void openVPNConnectedClientsChangedForUUID(const std::string& uuid) override { add(uuid, "clients"); }
    void openVPNTaskEndedForUUID(const std::string& uuid) override { add(uuid, "ended"); }
    void openVPNDroppedUnexpectedlyForUUIDTripKillSwitch(const std::string& uuid, bool trip) override {
        // The flag becomes part of the text: "drop trip" when the kill switch is to trip, plain
        // "drop" when not. Comparing event lists thus checks the flag as well.
        add(uuid, trip ? "drop trip" : "drop");
    }

    // The events of the UUID but lines, in order.
    std::vector<std::string> events(const std::string& uuid) {
        // The result is a copy made under the lock, so a test can go on comparing it while further
        // callbacks append to the list.
        std::lock_guard guard(mutex_);
        std::vector<std::string> result;
        for (const auto& [u, e] : events_) {
            if (u == uuid && !e.starts_with("line ")) result.push_back(e);
        }
        return result;
    }
    std::vector<std::string> lines(const std::string& uuid) {
        std::lock_guard guard(mutex_);
        std::vector<std::string> result;
        for (const auto& [u, e] : events_) {
            // Cuts off the five characters of "line " that the callback put in front, leaving the
            // text as the runner gave it.
            if (u == uuid && e.starts_with("line ")) result.push_back(e.substr(5));
        }
        return result;
    }
    // Scans from the first stored event, so an event that came before the call counts too and
    // nothing is missed between an action and its wait. For the same reason a repeat of an earlier
    // event can't be awaited this way: the old one matches at once.
    bool waitFor(const std::string& uuid, const std::string& event, double seconds = kWait) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            for (const auto& [u, e] : events_) {
                if (u == uuid && e == event) return true;
            }
            return false;
        });
    }
    // Takes a prefix because the fake's lines can end in values that vary, such as the path after
    // "ARGV". Like waitFor it also finds lines that came before the call.
    bool waitForLineStartingWith(const std::string& uuid, const std::string& prefix) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::duration<double>(kWait), [&] {
            for (const auto& [u, e] : events_) {
                if (u == uuid && e.starts_with("line " + prefix)) return true;
            }
            return false;
        });
    }
    void clear() {
        std::lock_guard guard(mutex_);
        events_.clear();
    }

private:
    void add(const std::string& uuid, std::string event) {
        // The event is stored and announced under the same mutex the waiters use, so it can't fall
        // between a waiter's check and its sleep.
        std::lock_guard guard(mutex_);
        events_.emplace_back(uuid, std::move(event));
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// The record is removed right after the task-ended call; observers of "instances" hear of it.
bool waitUntilGone(KEZDOpenVPN& runner, const std::string& uuid) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
    };
    // Shared with the observer's closure by a counted pointer, so the mutex and the condition
    // variable live as long as either this function or the closure still holds them.
    auto shared = std::make_shared<Shared>();
    // The observer is added before the first check of the record. A removal before the check is
    // seen by the check itself, a later one wakes the wait.
    platform::Token token = runner.addObserver("instances", 0, "", [shared](const platform::KeyValueChange&) {
        std::lock_guard guard(shared->mutex);
        shared->cv.notify_all();
    });
    // Declared after the token, so it is destroyed first: the mutex is already free when the token
    // goes.
    std::unique_lock lock(shared->mutex);
    return shared->cv.wait_for(lock, std::chrono::duration<double>(kWait),
                               [&] { return !runner.instanceForUUID(uuid); });
}

// The order matters: the delegate hears "ended" while the record still exists, so a test that
// looked for the missing record straight after the event could be too early. If "ended" does not
// come in time, the second wait is skipped.
bool waitForEnd(KEZDOpenVPN& runner, Recorder& recorder, const std::string& uuid) {
    return recorder.waitFor(uuid, "ended") && waitUntilGone(runner, uuid);
}

// Stands in for the time of day in the runner, so a kill switch period passes without sleeping.
// Time stands still between calls of advance, which makes exact comparisons of times possible.
class FakeClock {
public:
    double now() const { return now_.load(); }
    // Reads and then stores in two steps, so just one thread may advance the clock; other threads
    // may read it meanwhile.
    void advance(double seconds) { now_.store(now_.load() + seconds); }

private:
    std::atomic<double> now_{800000000.0};
};

// A ProcessTable that lists what the test gives it and records what it is asked to do.
class FakeProcessTable : public KEZDOpenVPN::ProcessTable {
public:
    std::vector<QVRunningProcess> processes;
    std::vector<int64_t> gone;  // pids whose signal fails
    // The calls in order, as text: "list", "signal 1001 15" for a signal that was delivered,
    // "signal 1004 15 gone" for one that failed. One comparison then checks targets, signal
    // numbers and order.
    std::vector<std::string> actions;

    std::vector<QVRunningProcess> runningProcesses() override {
        actions.push_back("list");
        return processes;
    }
    // Sends nothing to the system, so the made-up pids of the tests can't hit a process that
    // happens to have the same number. A pid in gone is recorded and answered with false, as for a
    // process that ended after it was listed.
    bool signalProcess(const QVRunningProcess& process, int signal) override {
        bool vanished = std::find(gone.begin(), gone.end(), process.pid()) != gone.end();
        actions.push_back(fmt::format("signal {} {}{}", process.pid(), signal, vanished ? " gone" : ""));
        return !vanished;
    }
    std::map<int64_t, fs::path> executables;                  // pid → program
    std::map<int64_t, std::vector<std::string>> arguments;   // pid → argument vector

    std::optional<fs::path> executableOf(const QVRunningProcess& process) override {
        auto it = executables.find(process.pid());
        // A pid the test gave no program for counts as one whose program can't be told, not as a
        // failure of the test.
        if (it == executables.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::string> argumentsOf(const QVRunningProcess& process) override {
        auto it = arguments.find(process.pid());
        return it == arguments.end() ? std::vector<std::string>{} : it->second;
    }
};

// Lies in the source tree and is just read. Tests change or delete the copy in their own root,
// never this file.
const fs::path kFakeOpenVPN = fs::path(TWK_SOURCE_DIR) / "tests/fixtures/fake-openvpn/openvpn";

// A private root with the fake openvpn in bin/, a policy pointing at it, and a recorded bundle whose
// own Contents/MacOS/openvpn would leave a marker if it were ever run.
class RunnerEnv {
public:
    // The changes are laid over the default policy key by key: passing "openvpn" alone swaps the
    // program and leaves "stunnel" and "run_dir" in the temporary root.
    explicit RunnerEnv(Value policyChanges = Value::object()) {
        binDir_ = root_.makeDir("bin");
        EXPECT_TRUE(platform::fs::writeFileAtomically(binDir_ / "openvpn", twk::test::slurp(kFakeOpenVPN), 0755));
        // The same script under a second name. Nothing starts it as a relay here; it gives the
        // policy a stunnel path that exists and differs from the openvpn path.
        EXPECT_TRUE(platform::fs::writeFileAtomically(binDir_ / "stunnel", twk::test::slurp(kFakeOpenVPN), 0755));
        // Only the path is set; the folder is not created here, so tests see how the runner makes
        // it, and can plant something else there first.
        runDir_ = root_ / "run/tarnwick-ctl";
        marker_ = root_ / "bundle-program-ran";
        // Two steps up, from Contents/MacOS over Contents to Tarnwick.app, which is the path the
        // runner gets as the bundle.
        bundle_ = root_.makeDir("Tarnwick.app/Contents/MacOS").parent_path().parent_path();
        EXPECT_TRUE(platform::fs::writeFileAtomically(bundle_ / "Contents/MacOS/openvpn",
                                                      "#!/bin/sh\ntouch " + marker_.string() + "\n", 0755));
        Value policy{{"openvpn", (binDir_ / "openvpn").string()},
                     {"stunnel", (binDir_ / "stunnel").string()},
                     {"run_dir", runDir_.string()}};
        policy.update(policyChanges);
        policy_ = platform::codesign::Policy::load(root_.writePolicy(policy));
        // EXPECT and not ASSERT, since gtest's fatal assertions return from the function and can't
        // be used in a constructor. The test goes on after a failure here.
        EXPECT_TRUE(policy_.usable()) << policy_.reason();
    }

    std::unique_ptr<KEZDOpenVPN> makeRunner(Recorder& recorder,
                                            std::shared_ptr<KEZDOpenVPN::ProcessTable> table = nullptr) {
        KEZDOpenVPN::Config config;
        // The callbacks capture this, so the environment must stay in place and outlive the
        // runner. They read the members when called, so recordBundle or a moved clock takes effect
        // on a runner that already exists.
        config.policy = [this]() -> const platform::codesign::Policy& { return policy_; };
        config.appBundlePath = [this] { return bundlePath; };
        config.now = [this] { return clock.now(); };
        // Without a table from the test the runner gets an empty fake one, so a stop neither lists
        // nor signals the machine's own processes.
        config.processTable = table ? table : std::make_shared<FakeProcessTable>();
        config.stunnelConfFile = stunnelConf();
        auto runner = std::make_unique<KEZDOpenVPN>(std::move(config));
        // Set before the recorder becomes the delegate, so that even the first status event can
        // read its state back. The runner is handed a plain pointer, so the recorder must outlive
        // it.
        recorder.runner = runner.get();
        runner->setDelegate(&recorder);
        return runner;
    }

    // A start needs this: with no bundle path recorded it fails with code 5013, though the program
    // run is the policy's and not the bundle's.
    void recordBundle() { bundlePath = bundle_.string(); }

    const twktest::TempRoot& root() const { return root_; }
    const fs::path& binDir() const { return binDir_; }
    const fs::path& runDir() const { return runDir_; }
    fs::path stunnelConf() const { return root_ / "state/stunnel/etc/stunnel/stunnel.conf"; }
    bool bundleProgramRan() const { return fs::exists(marker_); }
    fs::path confFile(const std::string& uuid) const { return runDir_ / fmt::format("conf-{}.ovpn", uuid); }
    // The names in the run folder (empty when it is missing).
    std::vector<std::string> runDirEntries() const {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code the iterator of a missing folder is simply at its end, where the
        // other constructor would throw.
        for (const auto& entry : fs::directory_iterator(runDir_, ec)) names.push_back(entry.path().filename());
        return names;
    }

    std::optional<std::string> bundlePath;
    FakeClock clock;

private:
    twktest::TempRoot root_;
    fs::path binDir_, runDir_, marker_, bundle_;
    platform::codesign::Policy policy_;
};

// A configuration text the allow-list takes, carrying the fake's scenario.
std::string confWith(std::string_view scenario) {
    return "client\ndev tun\nproto udp\nremote 10.0.0.1 1194\n" + std::string(scenario);
}

Value valuesOf(KEZDOpenVPN& runner, const std::string& uuid) {
    // Returns a copy of one record's values as the JSON side sees them, or a default Value when
    // the UUID has no record.
    Value all = runner.instancesForUseWithJSON();
    return all.contains(uuid) ? all[uuid] : Value();
}

// MARK: - Starting

TEST(KEZDOpenVPNStartTest, RunsThePolicyProgramWithTheFileAfterConfig) {
    RunnerEnv env;
    env.recordBundle();
    Recorder recorder;
    auto runner = env.makeRunner(recorder);

    ErrorPtr error;
    // The third value, true, is the kill switch trigger, which comes back below as
    // "killswitchtrigger". A start returns the UUID at once, before the child has written a line.
    auto uuid = runner->startInstanceWithConfString(confWith("#fake wait\n"), true, -1, &error);
    ASSERT_TRUE(uuid) << (error ? error->localizedDescription() : "");
    EXPECT_FALSE(error);
    EXPECT_EQ(platform::UUID::fromString(*uuid).value().string(), *uuid);  // 36 upper-case characters

    // State 3 at once, not announced.
    Value values = valuesOf(*runner, *uuid);
    EXPECT_EQ(values["state"], 3);
    EXPECT_EQ(values["remotes"], Value::array({"10.0.0.1"}));
    EXPECT_EQ(values["type"], 0);
    EXPECT_EQ(values["killswitchtrigger"], true);
    // The time is the start plus the arming period. It can be compared with the clock afterwards
    // because the fake clock has not moved since.
    EXPECT_DOUBLE_EQ(values["killswitchafter"].get<double>(),
                     env.clock.now() + platform::seconds(platform::dur::KEZDOpenVPNKillSwitchArming));
    // The record holds these, but they are left out of the values meant for JSON.
    EXPECT_FALSE(values.contains("task"));
    EXPECT_FALSE(values.contains("date_launched"));

    // Output comes in asynchronously. CONFMODE is the second line the fake writes, so once it is
    // there the ARGV line is too and both can be checked by index.
    ASSERT_TRUE(recorder.waitForLineStartingWith(*uuid, "CONFMODE"));
    fs::path conf = env.confFile(*uuid);
    std::vector<std::string> lines = recorder.lines(*uuid);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ARGV --setenv-safe twkuuid " + *uuid + " --config " + conf.string() + " --script-security 1");
    EXPECT_EQ(lines[1], "CONFMODE 400");
    EXPECT_EQ(twk::test::modeOf(env.runDir()), 0700u);
    EXPECT_EQ(twk::test::modeOf(conf), 0400u);
    EXPECT_EQ(twk::test::slurp(conf), confWith("#fake wait\n"));
    EXPECT_TRUE(recorder.events(*uuid).empty());
    EXPECT_FALSE(env.bundleProgramRan());

    // Nothing of the test's environment reaches the child.
    auto record = runner->instanceForUUID(*uuid);
    ASSERT_TRUE(record && record->task);
    std::string environment = twk::test::slurp(fmt::format("/proc/{}/environ", record->task->processIdentifier()));
    // The kernel ends each entry of this file with a NUL, so equality means exactly one variable,
    // the fixed PATH. A single inherited one would show up here.
    EXPECT_EQ(environment, std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin") + '\0');

    // A null error is success. The configuration file is gone when the call returns, which is
    // checked before waiting for the process to end.
    EXPECT_FALSE(runner->stopInstanceWithUUID(*uuid));
    EXPECT_FALSE(fs::exists(conf));
    ASSERT_TRUE(waitForEnd(*runner, recorder, *uuid));
    // The stop itself announces state 10; the end of the output then gives 7 and "ended". No drop
    // is reported, because the end was asked for.
    EXPECT_EQ(recorder.events(*uuid), (std::vector<std::string>{"status 10", "status 7", "ended"}));
    EXPECT_FALSE(runner->instanceForUUID(*uuid));
    EXPECT_TRUE(env.runDirEntries().empty());
}

TEST(KEZDOpenVPNStartTest, RemotesAreTheSecondWordOfShortRemoteLines) {
    struct Case {
        const char* name;
        std::string conf;
        std::vector<std::string> remotes;
    };
    const std::vector<Case> cases{
        {"example", "remote 10.0.0.1 1194\nremote 10.0.0.2 443 tcp\nremote\n", {"10.0.0.1"}},
        {"two words", "remote host.example\n", {"host.example"}},
        {"tabs", "remote\t10.0.0.3\t1194\n", {"10.0.0.3"}},
        {"run of blanks makes empty words", "remote  10.0.0.4\n", {""}},
        {"no-break space separates", "remote\xC2\xA0" "10.0.0.5 1194\n", {"10.0.0.5"}},
        {"carriage return is part of a word", "remote 10.0.0.6\r\n", {"10.0.0.6\r"}},
        {"leading blank", " remote 10.0.0.7\n", {}},
        {"other directive", "remote-random 10.0.0.8\n", {}},
        {"order kept, last line without feed", "remote b 1\nclient\nremote a", {"b", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KEZDOpenVPN::extractRemotesFromOpenVPNConf(c.conf), c.remotes);
    }
}

TEST(KEZDOpenVPNStartTest, StartErrorsLeaveNoRecordAndNoFile) {
    struct Case {
        const char* name;
        std::function<void(RunnerEnv&)> setUp;
        std::string conf;
        std::string domain;
        int64_t code;
        std::string description;  // empty: not checked beyond its start
        std::string descriptionStart;
    };
    // A program the group may write to is reported with the same code as a missing bundle path,
    // 5013. A missing program and a folder in its place share 5012, while a failed launch and a
    // refused text have codes of their own.
    const std::vector<Case> cases{
        {"no bundle path recorded", [](RunnerEnv& env) { env.bundlePath.reset(); }, confWith(""),
         "com.dovrekzo.kezd", 5013, "Tried to connect VPN when binPath was nil\n", ""},
        {"group-writable program",
         [](RunnerEnv& env) { ::chmod((env.binDir() / "openvpn").c_str(), 0775); }, confWith(""),
         "com.dovrekzo.kezd", 5013, "Tried to connect VPN when binPath was nil\n", ""},
        {"missing program", [](RunnerEnv& env) { fs::remove(env.binDir() / "openvpn"); }, confWith(""),
         "com.dovrekzo.kezd", 5012, "Tried to connect VPN when openvpn binary not present\n", ""},
        {"program is a folder",
         [](RunnerEnv& env) {
             fs::remove(env.binDir() / "openvpn");
             // The path exists but is no file to run, so a check for mere existence would let this
             // case through to the launch.
             fs::create_directory(env.binDir() / "openvpn");
         },
         confWith(""), "com.dovrekzo.kezd", 5012, "Tried to connect VPN when openvpn binary not present\n", ""},
        {"interpreter missing",
         [](RunnerEnv& env) {
             // The file is there and executable, so the failure shows only when the system tries
             // to run it and can't find the interpreter.
             platform::fs::writeFileAtomically(env.binDir() / "openvpn", "#!/nonexistent\n", 0755);
         },
         confWith(""), "com.dovrekzo.kezd", 5015, "", "Unable to launch openvpn: "},
        {"refused text", [](RunnerEnv&) {}, confWith("up /bin/sh\n"), "com.dovrekzo.kezd", 5014, "",
         "OpenVPN configuration refused: line 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunnerEnv env;
        env.recordBundle();
        // Runs after the bundle is recorded, so the first case can take it away again, and before
        // the start, so the other cases damage a set-up that would have worked.
        c.setUp(env);
        Recorder recorder;
        auto runner = env.makeRunner(recorder);
        ErrorPtr error;
        EXPECT_FALSE(runner->startInstanceWithConfString(c.conf, true, -1, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, c.domain);
        EXPECT_EQ(error->code, c.code);
        std::string description = error->localizedDescription();
        if (!c.description.empty()) {
            EXPECT_EQ(description, c.description);
        }
        // An empty start matches every text, so the cases with a full description pass here and
        // are judged by the comparison above.
        EXPECT_TRUE(description.starts_with(c.descriptionStart)) << description;
        EXPECT_TRUE(description.ends_with("\n")) << description;
        EXPECT_TRUE(runner->instanceUUIDs().empty());
        // Holds for failures at different stages, from a missing path to a launch that failed:
        // none leaves a configuration file behind.
        EXPECT_TRUE(env.runDirEntries().empty());
        EXPECT_FALSE(env.bundleProgramRan());
    }
}

TEST(KEZDOpenVPNStartTest, UnsafeRunFolderIsReplacedWithoutTouchingWhatItPointsAt) {
    struct Case {
        const char* name;
        std::function<void(RunnerEnv&, const fs::path& victim)> plant;
    };
    const std::vector<Case> cases{
        {"symbolic link to a folder", [](RunnerEnv& env, const fs::path& victim) {
             fs::create_directories(env.runDir().parent_path());
             fs::create_directory_symlink(victim, env.runDir());
         }},
        {"folder writable by all", [](RunnerEnv& env, const fs::path& victim) {
             fs::create_directories(env.runDir());
             ::chmod(env.runDir().c_str(), 0777);
             twk::test::put(env.runDir() / "planted", "x");
             // A link inside the folder to be cleared. Deleting must remove the link itself; a
             // deletion that followed it would take the victim's file "keep" with it.
             fs::create_directory_symlink(victim, env.runDir() / "inner-link");
         }},
        {"regular file", [](RunnerEnv& env, const fs::path&) {
             fs::create_directories(env.runDir().parent_path());
             twk::test::put(env.runDir(), "not a folder");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunnerEnv env;
        fs::path victim = env.root().makeDir("victim");
        twk::test::put(victim / "keep", "precious");
        c.plant(env, victim);
        Recorder recorder;
        auto runner = env.makeRunner(recorder);

        // Asking for the path is what puts the folder right: it is checked, replaced and returned
        // with a slash at the end.
        EXPECT_EQ(runner->pathToTempDir(), env.runDir().string() + "/");
        struct stat st {};
        // lstat looks at the entry itself. With stat a link left in place would be followed and
        // would pass as a folder.
        ASSERT_EQ(::lstat(env.runDir().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask includes the set-user, set-group and sticky bits, so none of them may be left
        // either.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_TRUE(env.runDirEntries().empty());
        EXPECT_EQ(twk::test::slurp(victim / "keep"), "precious");
        // A chmod that went through the link would have turned the victim's mode into 0700.
        EXPECT_EQ(twk::test::modeOf(victim), 0755u);
    }
}

// At most eight instances at once: a ninth start fails without a record, a process or a file; once
// one has ended, a start succeeds again.
TEST(KEZDOpenVPNStartTest, NinthInstanceIsRefused) {
    RunnerEnv env;
    env.recordBundle();
    Recorder recorder;
    auto runner = env.makeRunner(recorder);
    std::vector<std::string> uuids;
    for (size_t i = 0; i < kKEZDOpenVPNMaxInstances; ++i) {
        ErrorPtr error;
        auto uuid = runner->startInstanceWithConfString(confWith("#fake wait\n"), false, -1, &error);
        ASSERT_TRUE(uuid) << (error ? error->localizedDescription() : "");
        uuids.push_back(*uuid);
    }
    ErrorPtr error;
    EXPECT_FALSE(runner->startInstanceWithConfString(confWith("#fake wait\n"), false, -1, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "com.dovrekzo.kezd");
    EXPECT_EQ(error->code, 5016);
    EXPECT_EQ(error->localizedDescription(), "too many instances");
    EXPECT_EQ(runner->instanceUUIDs().size(), kKEZDOpenVPNMaxInstances);
    // There is one configuration file per instance, so an equal count shows that the refused start
    // wrote none or took it away.
    EXPECT_EQ(env.runDirEntries().size(), kKEZDOpenVPNMaxInstances);

    EXPECT_EQ(runner->stopInstanceWithUUID(uuids[0]), nullptr);
    // The place becomes free when the record is removed, not when the stop is asked for, so the
    // next start must wait for the end.
    ASSERT_TRUE(waitForEnd(*runner, recorder, uuids[0]));
    auto again = runner->startInstanceWithConfString(confWith("#fake wait\n"), false, -1, nullptr);
    EXPECT_TRUE(again);
    // Copied before stopAll, because the records vanish one by one as their processes end and the
    // list could no longer be read afterwards. It includes the instance started last.
    const std::vector<std::string> left = runner->instanceUUIDs();
    runner->stopAll();
    for (const auto& uuid : left) EXPECT_TRUE(waitForEnd(*runner, recorder, uuid));
}

TEST(KEZDOpenVPNStartTest, TwoStartsGiveTwoRecordsAndTwoProcesses) {
    RunnerEnv env;
    env.recordBundle();
    Recorder recorder;
    auto runner = env.makeRunner(recorder);
    auto first = runner->startInstanceWithConfString(confWith("#fake wait\n"), false, -1, nullptr);
    auto second = runner->startInstanceWithConfString(confWith("#fake wait\n"), false, -1, nullptr);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(recorder.waitForLineStartingWith(*first, "CONFMODE"));
    ASSERT_TRUE(recorder.waitForLineStartingWith(*second, "CONFMODE"));
    EXPECT_NE(*first, *second);
    auto a = runner->instanceForUUID(*first);
    auto b = runner->instanceForUUID(*second);
    ASSERT_TRUE(a && b && a->task && b->task);
    EXPECT_NE(a->task->processIdentifier(), b->task->processIdentifier());
    // Both lookups give the same shared record, not equal copies, so a change made through one is
    // seen through the other.
    EXPECT_EQ(runner->instanceForPID(b->task->processIdentifier()), b);
    EXPECT_EQ(runner->instanceUUIDs().size(), 2u);
    EXPECT_EQ(env.runDirEntries().size(), 2u);

    // The result says whether there was anything to stop: true with two instances here, false
    // further down once both have ended.
    EXPECT_TRUE(runner->stopAll());
    ASSERT_TRUE(waitForEnd(*runner, recorder, *first));
    ASSERT_TRUE(waitForEnd(*runner, recorder, *second));
    EXPECT_TRUE(runner->instanceUUIDs().empty());
    EXPECT_FALSE(runner->stopAll());
    EXPECT_TRUE(env.runDirEntries().empty());

    // An ended instance is treated like a UUID that never existed. The error domains are compared
    // to the letter, and this one differs from the domain of the start errors.
    ErrorPtr error = runner->stopInstanceWithUUID(*first);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 9000);
    EXPECT_EQ(error->domain, "com.dovrekzo.kez");
    // The variable still holds the previous error, so being set proves nothing by itself; the new
    // code 12210 shows that this call filled it in.
    runner->serverSpecsForUUID(*first, &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 12210);
    EXPECT_EQ(error->localizedDescription(), "Instance with UUID " + *first + " not found");
}

// MARK: - Output and its end, through the parse seam

class KEZDOpenVPNOutputTest : public ::testing::Test {
protected:
    // Members are built in the order they are declared, not in the order written here. The
    // environment and the recorder must therefore stay above the runner, or makeRunner would use
    // unbuilt objects.
    KEZDOpenVPNOutputTest() : runner(env.makeRunner(recorder)) {}

    // Makes a record without a task, so a test plays the part of the process and feeds the output
    // itself. The record begins in state 3, like a started one. A conf path given here is deleted
    // when the record ends.
    std::string addRecord(bool killSwitchTrigger = true, fs::path conf = {}) {
        return runner->addInstance(nullptr, killSwitchTrigger, {}, std::move(conf));
    }

    RunnerEnv env;
    Recorder recorder;
    std::unique_ptr<KEZDOpenVPN> runner;
};

TEST_F(KEZDOpenVPNOutputTest, SplitsBytesBeforeDecoding) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        std::string rest;
        int state;
    };
    // Ten bytes over the cap and without a line feed. The runner hands on kMaxLineBytes of them as
    // a line and keeps ten in its buffer, although no line has ended.
    const std::string big(KEZDOpenVPN::kMaxLineBytes + 10, 'x');
    // In the second case the two bytes of one character come in different reads; decoding each
    // read by itself would give replacement characters instead. Some literals are cut in two, as
    // in "a\xFF" "b", because a hex escape would otherwise take the next letter or digit as part
    // of itself.
    const std::vector<Case> cases{
        {"line split inside a word", {"2026-12-17 00:57:21 Initialization Seq", "uence Completed\n"},
         {"2026-12-17 00:57:21 Initialization Sequence Completed"}, "", 2},
        {"character split across reads",
         {"CN=Jos\xC3", "\xA9 ok\n2026-12-17 00:57:21 Initialization Sequence Completed\n"},
         {"CN=Jos\xC3\xA9 ok", "2026-12-17 00:57:21 Initialization Sequence Completed"}, "", 2},
        {"invalid byte becomes a replacement character", {"a\xFF" "b\nc"}, {"a\xEF\xBF\xBD" "b"}, "c", 3},
        {"empty lines and carriage returns stay", {"\n\r\nx"}, {"", "\r"}, "x", 3},
        {"remainder past the cap goes on as a line", {big.substr(0, 40000), big.substr(40000)},
         {std::string(KEZDOpenVPN::kMaxLineBytes, 'x')}, std::string(10, 'x'), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string uuid = addRecord();
        // The lines reach the delegate before the call returns, so they can be compared right
        // away, without a wait.
        for (const auto& chunk : c.chunks) runner->parseDataForUUID(bytes(chunk), uuid);
        EXPECT_EQ(recorder.lines(uuid), c.lines);
        Value values = valuesOf(*runner, uuid);
        EXPECT_EQ(values["line_buffer"], Value::array({c.rest}));
        EXPECT_EQ(values["state"], c.state);
    }
}

// Long lines read in small pieces, with characters and invalid bytes cut at every kind of boundary,
// give the lines, events and record one read gives; "line_buffer" always holds the unfinished line.
TEST_F(KEZDOpenVPNOutputTest, SmallReadsGiveWhatOneReadGives) {
    std::string longLine;
    for (int i = 0; longLine.size() < 20000; ++i) {
        // Mixes characters of two, three and four bytes with a byte that is never valid, a cut-off
        // character and an encoded surrogate. The counter makes each round different, so a lost or
        // doubled piece can't go unnoticed.
        longLine += "Jos\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80 \xFF\xE2\x82 \xED\xA0\x80" + std::to_string(i) + ",";
    }
    const std::string stream = "2026-12-17 00:57:20 " + longLine + "\n" +
                               "2026-12-17 00:57:21 Initialization Sequence Completed\n" +
                               "OpenVPN CLIENT LIST\nCommon Name,Real Address\nCN=" + longLine.substr(0, 300) +
                               ",10.0.0.2:1194\nEND\n\r\n\n" + longLine + "\xF0\x9F\x98";  // ends inside a character
    struct Outcome {
        std::vector<std::string> lines, events;
        Value values;
    };
    // Gives the stream to a fresh record in pieces of one size and returns what came out, so that
    // two sizes can be compared as a whole.
    const auto feed = [&](size_t piece, bool killSwitchTrigger) -> Outcome {
        std::string uuid = addRecord(killSwitchTrigger);
        bool bufferHeld = true;
        for (size_t at = 0; at < stream.size(); at += piece) {
            const size_t end = std::min(stream.size(), at + piece);
            runner->parseDataForUUID(bytes(std::string_view(stream).substr(at, end - at)), uuid);
            // Decoding the unfinished line after each small piece would be slow, so small pieces
            // are checked about once in 997 bytes, pieces of 997 bytes or more each time, and the
            // end in any case. After a first mismatch the check stops, which keeps one fault from
            // filling the log.
            if (bufferHeld && (at % 997 < piece || end == stream.size())) {
                // Looks for the last line feed among the bytes given so far; end is at least 1
                // here, so end - 1 can't wrap. If the piece ends with the line feed, lineStart
                // equals end and the expected buffer is empty.
                const size_t lastFeed = stream.rfind('\n', end - 1);
                const size_t lineStart = lastFeed == std::string::npos ? 0 : lastFeed + 1;
                const Value expected = Value::array({platform::utf8::decodeLossy(stream.substr(lineStart, end - lineStart))});
                auto record = runner->instanceForUUID(uuid);
                bufferHeld = record && record->values["line_buffer"] == expected;
                EXPECT_TRUE(bufferHeld) << "after " << end << " bytes";
            }
        }
        Outcome outcome{recorder.lines(uuid), recorder.events(uuid), valuesOf(*runner, uuid)};
        // The UUID is new for each record and would make equal outcomes differ.
        outcome.values.erase("uuid");
        runner->removeInstanceForUUID(uuid);
        return outcome;
    };
    for (bool killSwitchTrigger : {true, false}) {
        SCOPED_TRACE(killSwitchTrigger ? "client" : "server");
        const Outcome whole = feed(stream.size(), killSwitchTrigger);
        // The two timestamped lines, the list's title, header, client and END, then the line with
        // just a carriage return and the empty one: eight. The tail has no line feed and stays in
        // the buffer.
        ASSERT_EQ(whole.lines.size(), 8u);
        EXPECT_EQ(whole.lines[0], "2026-12-17 00:57:20 " + platform::utf8::decodeLossy(longLine));
        EXPECT_EQ(whole.values["line_buffer"], Value::array({platform::utf8::decodeLossy(longLine + "\xF0\x9F\x98")}));
        // The smallest sizes cut the longer characters at each of their inner boundaries; 97 and
        // 4096 cut long lines at places unrelated to their content.
        for (size_t piece : {1, 2, 3, 5, 97, 4096}) {
            SCOPED_TRACE(piece);
            const Outcome pieces = feed(piece, killSwitchTrigger);
            EXPECT_EQ(pieces.lines, whole.lines);
            EXPECT_EQ(pieces.events, whole.events);
            EXPECT_EQ(pieces.values, whole.values);
        }
    }
}

TEST_F(KEZDOpenVPNOutputTest, UnfinishedLineIsDroppedAtTheEnd) {
    std::string uuid = addRecord();
    runner->taskDataForUUID(bytes("a\nb"), uuid);
    // An empty span is how the end of the output is told. The "b" that was waiting for its line
    // feed is given up and not reported as a line.
    runner->taskDataForUUID({}, uuid);
    EXPECT_EQ(recorder.lines(uuid), std::vector<std::string>{"a"});
    EXPECT_EQ(recorder.events(uuid), (std::vector<std::string>{"status 7", "ended"}));
    EXPECT_FALSE(runner->instanceForUUID(uuid));

    // Output for a UUID without a record is dropped.
    runner->taskDataForUUID(bytes("late\n"), uuid);
    EXPECT_EQ(recorder.lines(uuid), std::vector<std::string>{"a"});
}

// The end of output, by state, trigger, time since the start and an earlier drop.
TEST_F(KEZDOpenVPNOutputTest, EndOfOutputMatrix) {
    const double arming = platform::seconds(platform::dur::KEZDOpenVPNKillSwitchArming);
    struct Case {
        const char* name;
        bool running;
        bool trigger;
        double after;  // in arming periods: 0.5 is "5 s", 1.2 is "12 s"
        bool earlierDrop;
        bool stopFirst;
        std::vector<std::string> expected;  // after the set-up
    };
    // The kill switch trips when three things hold together: the instance was running, the trigger
    // is set and the arming period has passed, so 1.2 periods trip it and 0.5 do not. Any other
    // end while running is a plain drop. In both the drop is announced before state 6; an instance
    // that was starting, stopped or dropped earlier ends in state 7 with no drop.
    const std::vector<Case> cases{
        {"running, trigger, 12 s", true, true, 1.2, false, false, {"drop trip", "status 6", "ended"}},
        {"running, trigger, 5 s", true, true, 0.5, false, false, {"drop", "status 6", "ended"}},
        {"running, no trigger, 12 s", true, false, 1.2, false, false, {"drop", "status 6", "ended"}},
        {"running, no trigger, 5 s", true, false, 0.5, false, false, {"drop", "status 6", "ended"}},
        {"dropped before, trigger, 12 s", true, true, 1.2, true, false, {"status 7", "ended"}},
        {"dropped before, trigger, 5 s", true, true, 0.5, true, false, {"status 7", "ended"}},
        {"dropped before, no trigger, 12 s", true, false, 1.2, true, false, {"status 7", "ended"}},
        {"dropped before, no trigger, 5 s", true, false, 0.5, true, false, {"status 7", "ended"}},
        {"starting", false, true, 1.2, false, false, {"status 7", "ended"}},
        {"stopped by UUID", true, true, 1.2, false, true, {"status 10", "status 7", "ended"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path conf = env.root() / "conf-record.ovpn";
        twk::test::put(conf, "client\n");
        double start = env.clock.now();
        // The file lies outside the run folder; the record alone knows its path, and the end of
        // the output must delete it from there.
        std::string uuid = addRecord(c.trigger, conf);
        if (c.running) runner->parseDataForUUID(bytes("2026-12-17 00:57:21 Initialization Sequence Completed\n"), uuid);
        if (c.earlierDrop) {
            // A route being removed while running is taken as the drop. Its events fall into the
            // set-up, and the end that follows must not report a second one.
            runner->parseDataForUUID(bytes("2026-12-17 00:57:22 net_route_v4_del: 10.8.9.0/24\n"), uuid);
        }
        // Later events are only appended, so the length of this list marks where the expected ones
        // begin.
        std::vector<std::string> before = recorder.events(uuid);
        if (c.stopFirst) {
            EXPECT_FALSE(runner->stopInstanceWithUUID(uuid));
        }
        // Sets the clock to a point measured from this case's start. With a period of 10 s and
        // after = 1.2 it stands at start + 12 s. The clock is shared by the cases and keeps
        // running on, so start is read anew in each.
        env.clock.advance(start + c.after * arming - env.clock.now());
        runner->taskDataForUUID({}, uuid);

        std::vector<std::string> after = recorder.events(uuid);
        after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before.size()));
        EXPECT_EQ(after, c.expected);
        EXPECT_FALSE(runner->instanceForUUID(uuid));
        EXPECT_EQ(runner->serverSpecsForUUID(uuid), Value::object());
        EXPECT_FALSE(fs::exists(conf));
    }
}

// MARK: - A real child

TEST(KEZDOpenVPNRunTest, DropOfARealChildAfterTheArming) {
    RunnerEnv env;
    env.recordBundle();
    Recorder recorder;
    auto runner = env.makeRunner(recorder);
    auto uuid = runner->startInstanceWithConfString(
        confWith("#fake say Initialization Sequence Completed\n#fake wait\n"), true, -1, nullptr);
    ASSERT_TRUE(uuid);
    ASSERT_TRUE(recorder.waitFor(*uuid, "status 2"));
    // Goes past the arming period without real waiting, so the drop below must ask for the kill
    // switch.
    env.clock.advance(2 * platform::seconds(platform::dur::KEZDOpenVPNKillSwitchArming));

    // The process ends without being asked to by the runner.
    auto record = runner->instanceForUUID(*uuid);
    ASSERT_TRUE(record && record->task);
    // The pipe opened again through /proc is the same pipe as the runner's read end.
    int pipeFd = ::open(fmt::format("/proc/{}/fd/1", record->task->processIdentifier()).c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(pipeFd, 0);
    // The descriptor opened here has a number the runner has never seen, so the record must be
    // found by the identity of the pipe and not by the number.
    EXPECT_EQ(runner->instanceForReadFileHandle(pipeFd), record);
    ::close(pipeFd);
    EXPECT_EQ(runner->instanceForReadFileHandle(0), nullptr);
    // Ends the process through its task, past the runner's own stop. The state therefore stays at
    // 2 until the output ends, which is what makes the end a drop.
    record->task->terminate();
    ASSERT_TRUE(waitForEnd(*runner, recorder, *uuid));
    EXPECT_EQ(recorder.events(*uuid), (std::vector<std::string>{"status 2", "drop trip", "status 6", "ended"}));
    EXPECT_FALSE(runner->instanceForUUID(*uuid));
    EXPECT_TRUE(env.runDirEntries().empty());
}

TEST(KEZDOpenVPNRunTest, FileIsDeletedWhenOpenVPNEndsByItself) {
    RunnerEnv env;
    env.recordBundle();
    Recorder recorder;
    auto runner = env.makeRunner(recorder);
    auto uuid = runner->startInstanceWithConfString(confWith("#fake say bye\n#fake exit 1\n"), false, -1, nullptr);
    ASSERT_TRUE(uuid);
    ASSERT_TRUE(waitForEnd(*runner, recorder, *uuid));
    std::vector<std::string> lines = recorder.lines(*uuid);
    // ARGV, CONFMODE and the line from the scenario.
    ASSERT_EQ(lines.size(), 3u);
    // The shape check comes first and guarantees 20 characters, so substr can't throw for a short
    // line.
    EXPECT_TRUE(hasTimestampPrefix(lines[2]) && lines[2].substr(20) == "bye") << lines[2];
    // The instance never got to state 2, so its end is no drop, whatever the exit status was.
    EXPECT_EQ(recorder.events(*uuid), (std::vector<std::string>{"status 7", "ended"}));
    EXPECT_TRUE(env.runDirEntries().empty());
}

// MARK: - Methods no command calls

TEST(KEZDOpenVPNSpareMethodsTest, RestartTimeoutDefunctAndErrors) {
    RunnerEnv env;
    env.recordBundle();
    Recorder recorder;
    auto runner = env.makeRunner(recorder);
    EXPECT_TRUE(runner->openVPNIsInstalledWithError());

    {
        SCOPED_TRACE("unknown UUIDs");
        ErrorPtr error = runner->restartStoppedInstanceWithUUID("NOPE");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, 9001);
        EXPECT_TRUE(error->localizedDescription().starts_with(
            "in restartStoppedInstanceWithUUID:, instance not found for UUID NOPE.\nInstances: "));
        error = runner->signalSIGUSR2ToInstanceWithUUID("NOPE");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, "com.dovrekzo.Kez");
        EXPECT_EQ(error->code, 3988);
        EXPECT_EQ(error->localizedDescription(), "Unable to find pid for NOPE");
    }
    {
        SCOPED_TRACE("restart");
        auto uuid = runner->startInstanceWithConfString(confWith("#fake wait\n"), true, -1, nullptr);
        ASSERT_TRUE(uuid);
        ASSERT_TRUE(recorder.waitForLineStartingWith(*uuid, "CONFMODE"));
        // Kept because the record points to the new task after the restart, and the test still has
        // to end the first process.
        platform::TaskPtr first = runner->instanceForUUID(*uuid)->task;
        EXPECT_FALSE(runner->restartStoppedInstanceWithUUID(*uuid));
        // The second "--setenv-safe" is part of the prefix on purpose: a shorter one would match
        // the line of the first start, which is already recorded, and the wait would return too
        // early.
        ASSERT_TRUE(recorder.waitForLineStartingWith(*uuid, "ARGV --setenv-safe twkuuid " + *uuid + " --setenv-safe"));
        auto lines = recorder.lines(*uuid);
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "ARGV --setenv-safe twkuuid " + *uuid + " --setenv-safe kezretry yes --config " +
                                env.confFile(*uuid).string() + " --script-security 1"),
                  lines.end());
        Value values = valuesOf(*runner, *uuid);
        EXPECT_EQ(values["state"], 3);
        // The trigger is not carried over, so a restarted instance has no such value even though
        // it was started with true.
        EXPECT_FALSE(values.contains("killswitchtrigger"));
        EXPECT_EQ(values["reading_client_list"], false);
        auto record = runner->instanceForUUID(*uuid);
        ASSERT_TRUE(record && record->task && record->task != first);
        first->terminate();
        EXPECT_TRUE(first->waitUntilExit(kWait));

        // timeout: waits, then ends the process and removes the record and its file.
        twktest::LogWatcher log;
        // Blocks until the process is gone; the checks after it look at once and do not wait.
        runner->timeout(*uuid);
        EXPECT_FALSE(runner->instanceForUUID(*uuid));
        EXPECT_FALSE(record->task->isRunning());
        EXPECT_TRUE(log.waitForLine(runner->description() + " exited after timeout"));
        EXPECT_TRUE(env.runDirEntries().empty());
    }
    {
        SCOPED_TRACE("defunct instances");
        // Neither record has a task, so what tells them apart is the state: this one stays at 3
        // and is removed, the next is brought to 2 and kept.
        std::string starting = runner->addInstance(nullptr, false, {});
        std::string running = runner->addInstance(nullptr, false, {});
        runner->parseDataForUUID(bytes("2026-12-17 00:57:21 Initialization Sequence Completed\n"), running);
        std::vector<std::vector<std::string>> seen;
        platform::Token token = runner->addObserver("instances", platform::kvo::New, "",
                                                    [&](const platform::KeyValueChange& change) {
                                                        // The cast throws unless the observer is given the
                                                        // list of UUIDs in this exact type, so the type is
                                                        // part of what observers rely on.
                                                        seen.push_back(std::any_cast<std::vector<std::string>>(
                                                            change.newValue));
                                                    });
        runner->removeDefunctInstances();
        EXPECT_EQ(runner->instanceUUIDs(), std::vector<std::string>{running});
        // One change with the final list.
        EXPECT_EQ(seen, std::vector<std::vector<std::string>>{{running}});

        std::optional<Value> specs;
        // The reply comes before the call returns, so the local can be filled by reference and
        // read on the next line.
        runner->serverSpecsWithReply([&](ErrorPtr error, Value value) {
            EXPECT_FALSE(error);
            specs = value;
        });
        EXPECT_EQ(specs, (Value{{running, Value{{"uuid", running}, {"state", 2}}}}));
    }
}

// MARK: - Client list

TEST(KEZDOpenVPNClientListTest, QueryCollectsTheEntriesOrTimesOut) {
    RunnerEnv env;
    env.recordBundle();
    Recorder recorder;
    auto runner = env.makeRunner(recorder);

    // Collects replies that may come from another thread. The callback holds a pointer to this
    // object, so it must live until its reply has come.
    struct Reply {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::pair<ErrorPtr, Value>> replies;
        auto callback() {
            return [this](ErrorPtr error, Value clients) {
                std::lock_guard guard(mutex);
                replies.emplace_back(std::move(error), std::move(clients));
                cv.notify_all();
            };
        }
        bool waitFor(size_t count) {
            std::unique_lock lock(mutex);
            return cv.wait_for(lock, std::chrono::duration<double>(kWait), [&] { return replies.size() >= count; });
        }
    };

    {
        SCOPED_TRACE("no instances");
        Reply reply;
        runner->connectedClientsWithReply(reply.callback());
        ASSERT_TRUE(reply.waitFor(1));
        ASSERT_TRUE(reply.replies[0].first);
        EXPECT_EQ(reply.replies[0].first->code, 29772);
    }
    {
        SCOPED_TRACE("a server that answers");
        platform::ScopedTimeScale unscaled(1.0);  // the fake's answer must not race the query's time-out
        auto uuid = runner->startInstanceWithConfString(confWith("#fake clientlist\n#fake wait\n"), false, -1, nullptr);
        ASSERT_TRUE(uuid);
        ASSERT_TRUE(recorder.waitForLineStartingWith(*uuid, "CONFMODE"));
        Reply reply, second;
        runner->connectedClientsWithReply(reply.callback());
        // Asked while the first query is still open, so it is turned away with its own error. The
        // first query goes on undisturbed and gets its answer below.
        runner->connectedClientsWithReply(second.callback());
        ASSERT_TRUE(second.waitFor(1));
        ASSERT_TRUE(second.replies[0].first);
        EXPECT_EQ(second.replies[0].first->code, 29771);
        EXPECT_EQ(second.replies[0].first->localizedDescription(),
                  "Tried to get a list of connected clients, when we were already in the middle of doing so.");

        ASSERT_TRUE(reply.waitFor(1));
        EXPECT_FALSE(reply.replies[0].first);
        const Value& clients = reply.replies[0].second;
        ASSERT_EQ(clients.size(), 1u);
        // The list's columns become keys, and the values stay text: "1000" is compared as a string
        // and not as a number.
        EXPECT_EQ(clients[0].size(), 7u);
        EXPECT_EQ(clients[0]["Common Name"], "client1");
        EXPECT_EQ(clients[0]["Real Address"], "198.51.100.7:50000");
        EXPECT_EQ(clients[0]["Bytes Received"], "1000");
        EXPECT_EQ(clients[0]["Virtual Address"], "10.8.0.6");
        runner->stopAll();
        ASSERT_TRUE(waitForEnd(*runner, recorder, *uuid));
    }
    {
        SCOPED_TRACE("a server that ignores the signal");
        auto uuid = runner->startInstanceWithConfString(confWith("#fake wait\n"), false, -1, nullptr);
        ASSERT_TRUE(uuid);
        ASSERT_TRUE(recorder.waitForLineStartingWith(*uuid, "CONFMODE"));
        Reply reply;
        runner->connectedClientsWithReply(reply.callback());
        ASSERT_TRUE(reply.waitFor(1));
        ASSERT_TRUE(reply.replies[0].first);
        EXPECT_EQ(reply.replies[0].first->code, 29773);
        EXPECT_EQ(reply.replies[0].first->localizedDescription(),
                  "Timed out while trying to get a list of connected clients.");
        // The query is over: a new one may start.
        Reply again;
        // A second time-out, and not the error for a query already under way, shows that the first
        // time-out cleared the query's state.
        runner->connectedClientsWithReply(again.callback());
        ASSERT_TRUE(again.waitFor(1));
        EXPECT_EQ(again.replies[0].first->code, 29773);
        runner->stopAll();
        ASSERT_TRUE(waitForEnd(*runner, recorder, *uuid));
    }
}

// MARK: - Stop by kinds

TEST(KEZDOpenVPNStopKindsTest, FlagsChooseWhatIsStopped) {
    // Own (a record's process), a straggler, a vanished straggler, the policy's openvpn run by another
    // program (marked, but configured outside the run folder), the relay's stunnel, another program's
    // stunnel, and processes named like the programs that run something else.
    struct Case {
        int32_t flags;
        bool stopsOwn;
        std::vector<std::string> actions;
    };
    // From the cases: 1 stops the runner's own instances, 2 the stragglers, 8 the relay's stunnel,
    // while 4 and 16 signal nothing. With 31 the stragglers come before the stunnel. A straggler
    // that has vanished does not keep the rest from being signalled.
    const std::vector<Case> cases{
        {1, true, {"list"}},
        {2, false, {"list", "signal 1001 15", "signal 1004 15 gone"}},
        {4, false, {"list"}},
        {8, false, {"list", "signal 1003 15"}},
        {16, false, {"list"}},
        {31, true, {"list", "signal 1001 15", "signal 1004 15 gone", "signal 1003 15"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        RunnerEnv env;
        env.recordBundle();
        Recorder recorder;
        auto table = std::make_shared<FakeProcessTable>();
        auto runner = env.makeRunner(recorder, table);
        auto uuid = runner->startInstanceWithConfString(confWith("#fake wait\n"), false, -1, nullptr);
        ASSERT_TRUE(uuid);
        int64_t ownPid = runner->instanceForUUID(*uuid)->task->processIdentifier();
        // Resolved paths, the form in which the kernel names a running program under /proc.
        const fs::path openvpn = fs::canonical(env.binDir() / "openvpn");
        const fs::path stunnel = fs::canonical(env.binDir() / "stunnel");
        const std::string inRunDir = (env.runDir() / "conf-A.ovpn").string();
        table->processes = {
            QVRunningProcess(ownPid, "openvpn", 0, "root", "/bin/sh openvpn --setenv-safe twkuuid X --config c"),
            QVRunningProcess(1001, "openvpn", 0, "root", "openvpn --setenv-safe twkuuid A --config a"),
            QVRunningProcess(1002, "openvpn", 0, "root", "openvpn --setenv-safe twkuuid B --config c"),
            QVRunningProcess(1003, "stunnel", 65534, "nobody", "stunnel stunnel.conf"),
            QVRunningProcess(1004, "openvpn", 0, "root", "openvpn --setenv-safe twkuuid C --config a"),
            QVRunningProcess(1005, "openvpn", 0, "root", "openvpn --setenv-safe twkuuid D --config a"),
            QVRunningProcess(1006, "stunnel4", 0, "root", "stunnel4"),
            QVRunningProcess(1007, "sh", 0, "root", "sh"),
        };
        // The own process has no entry, so it must be known by the pid of its record. Pid 1005
        // bears the right name and arguments but runs another program, and so is left alone.
        table->executables = {{1001, openvpn}, {1002, openvpn},        {1003, stunnel},
                              {1004, openvpn}, {1005, "/usr/bin/true"}, {1006, stunnel}, {1007, "/bin/sh"}};
        // These decide, not the command lines listed above. Pid 1002 carries the marker but its
        // configuration lies outside the run folder, so it belongs to somebody else; in the same
        // way 1003 and 1006 differ just by the configuration they were given.
        table->arguments = {
            {1001, {"openvpn", "--setenv-safe", "twkuuid", "A", "--config", inRunDir}},
            {1002, {"openvpn", "--setenv-safe", "twkuuid", "B", "--config", "/etc/openvpn/client.conf"}},
            {1003, {"stunnel", env.stunnelConf().string()}},
            {1004, {"openvpn", "--setenv-safe", "twkuuid", "C", "--config", inRunDir}},
            {1005, {"openvpn", "--setenv-safe", "twkuuid", "D", "--config", inRunDir}},
            {1006, {"stunnel4", "/etc/stunnel/other.conf"}},
        };
        table->gone = {1004};
        bool own = false, stragglers = false, others = false, stunnels = false;
        runner->stopProcesses(c.flags, &own, &stragglers, &others, &stunnels);
        // What was found is reported whatever the flags are: with 1 the stunnel is still reported,
        // though it is not signalled.
        EXPECT_TRUE(own && stragglers && others && stunnels);
        // The own process never appears here even when it is stopped, since that goes through its
        // task and not through the table.
        EXPECT_EQ(table->actions, c.actions);
        if (c.stopsOwn) {
            ASSERT_TRUE(waitForEnd(*runner, recorder, *uuid));
            EXPECT_EQ(recorder.events(*uuid), (std::vector<std::string>{"status 10", "status 7", "ended"}));
        } else {
            // Still in the state it started in, so the stop left it alone; the test then ends it
            // itself.
            EXPECT_EQ(valuesOf(*runner, *uuid)["state"], 3);
            runner->stopAll();
            ASSERT_TRUE(waitForEnd(*runner, recorder, *uuid));
        }
    }
}

// The process list is read by a stop of all kinds only while something of ours may run: at first, after
// a stop that found a marked leftover, and not once a stop found the list clear.
TEST(KEZDOpenVPNStopKindsTest, AStopFindsWhetherLeftoversMayRemain) {
    RunnerEnv env;
    Recorder recorder;
    auto table = std::make_shared<FakeProcessTable>();
    auto runner = env.makeRunner(recorder, table);
    const fs::path openvpn = fs::canonical(env.binDir() / "openvpn");
    EXPECT_TRUE(runner->mayHaveProcessesToStop()) << "an earlier run may have left some";
    table->processes = {QVRunningProcess(1001, "openvpn", 0, "root", "openvpn --setenv-safe twkuuid A --config a")};
    table->executables = {{1001, openvpn}};
    table->arguments = {{1001, {"openvpn", "--setenv-safe", "twkuuid", "A", "--config",
                                (env.runDir() / "conf-A.ovpn").string()}}};
    EXPECT_TRUE(runner->stopProcesses(KEZDStopFlagsAll, nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(runner->mayHaveProcessesToStop()) << "the straggler was only sent SIGTERM";
    table->processes.clear();
    EXPECT_TRUE(runner->stopProcesses(KEZDStopFlagsAll, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(runner->mayHaveProcessesToStop());
    // A stop of fewer kinds says nothing about the others.
    table->processes = {QVRunningProcess(1001, "openvpn", 0, "root", "openvpn --setenv-safe twkuuid A --config a")};
    // Leaves the answer at false although a marked process is in the table again: only a stop of
    // all kinds may change it from what it finds.
    EXPECT_TRUE(runner->stopProcesses(KEZDStopFlagsKnown, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(runner->mayHaveProcessesToStop());
}

TEST(KEZDOpenVPNStopKindsTest, OutputsSayWhatWasFoundAndNullOutputsAreAllowed) {
    RunnerEnv env;
    Recorder recorder;
    auto table = std::make_shared<FakeProcessTable>();
    auto runner = env.makeRunner(recorder, table);
    // There is no command line and no argument list for this pid. Without a marker it can't be
    // taken for one of ours, even though it runs the policy's program.
    table->processes = {QVRunningProcess(1002, "openvpn", 0, "root", std::nullopt)};
    table->executables = {{1002, fs::canonical(env.binDir() / "openvpn")}};
    // Each starts with the opposite of the value expected, so an output that was not written would
    // fail its check.
    bool own = true, stragglers = true, others = false, stunnels = true;
    runner->stopProcesses(31, &own, &stragglers, &others, &stunnels);
    EXPECT_FALSE(own);
    EXPECT_FALSE(stragglers);
    EXPECT_TRUE(others);
    EXPECT_FALSE(stunnels);
    // Even with no kind chosen the table is read, which is why "list" appears twice.
    runner->stopProcesses(0, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(table->actions, (std::vector<std::string>{"list", "list"}));
}

// The instances a stop by kinds stops have ended when it returns: one that drops a SIGTERM (as OpenVPN
// does when it comes while it starts up) gets it again, one that ignores SIGTERM gets SIGKILL.
TEST(KEZDOpenVPNStopKindsTest, StoppedInstancesHaveEndedWhenTheStopReturns) {
    platform::ScopedTimeScale scale(0.5);  // term waits of 1 s, time enough for the fake to answer
    struct Case {
        const char* name;
        const char* scenario;
        const char* ready;  // the fake's line once the scenario is set
        std::optional<int> signal;  // what ended it; none: its own exit
        std::vector<std::string> escalations;  // the runner's lines, by their start
    };
    const std::vector<Case> cases{
        {"ends on SIGTERM", "#fake wait\n", "CONFMODE", std::nullopt, {}},
        {"drops one SIGTERM", "#fake dropterm\n#fake wait\n", "DROPTERM", std::nullopt,
         {"still runs after SIGTERM; sending it again"}},
        {"ignores SIGTERM", "#fake deaf\n", "DEAF", SIGKILL,
         {"still runs after SIGTERM; sending it again", "still runs after a second SIGTERM; sending SIGKILL"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunnerEnv env;
        env.recordBundle();
        Recorder recorder;
        auto table = std::make_shared<FakeProcessTable>();
        auto runner = env.makeRunner(recorder, table);
        auto uuid = runner->startInstanceWithConfString(confWith(c.scenario), false, -1, nullptr);
        ASSERT_TRUE(uuid);
        // The fake prints this line once its way of dealing with SIGTERM is in place. A signal
        // sent earlier would test the wrong behaviour.
        ASSERT_TRUE(recorder.waitForLineStartingWith(*uuid, c.ready));
        // Kept by the test, because the record and its task pointer are gone once the instance has
        // ended.
        const platform::TaskPtr task = runner->instanceForUUID(*uuid)->task;
        table->processes = {QVRunningProcess(task->processIdentifier(), "openvpn", 0, "root", std::nullopt)};

        twktest::LogWatcher log;
        EXPECT_TRUE(runner->stopProcesses(KEZDStopFlagsKnown, nullptr, nullptr, nullptr, nullptr));
        // Checked without a wait, since the point is that the process has ended by the time the
        // stop returns.
        EXPECT_FALSE(task->isRunning());
        EXPECT_EQ(task->terminationSignal(), c.signal);
        ASSERT_TRUE(waitForEnd(*runner, recorder, *uuid));
        const std::string prefix = fmt::format("openvpn {} ", task->processIdentifier());
        if (!c.escalations.empty()) {
            // Log lines may arrive after the call. Waiting for the last one expected means the
            // earlier ones are in as well.
            EXPECT_TRUE(log.waitForLine(prefix + c.escalations.back()));
        }
        std::vector<std::string> escalations;
        for (const auto& [level, text] : log.lines()) {
            // The prefix holds the pid, so lines about anything else are passed over, and the
            // comparison below also fails on an escalation that was not expected.
            if (text.starts_with(prefix)) escalations.push_back(text.substr(prefix.size()));
        }
        EXPECT_EQ(escalations, c.escalations);
        EXPECT_EQ(recorder.events(*uuid), (std::vector<std::string>{"status 10", "status 7", "ended"}));
        EXPECT_TRUE(env.runDirEntries().empty());
    }
}

// Run by its own CTest entry (TWK_PID_NAMESPACE_RUN=1): as root it runs itself again inside a new PID
// namespace, where flags 4 and 8 can only reach the test's own processes; without root it exits 77.
TEST(KEZDOpenVPNPidNamespaceTest, RealProcessesEndByKind) {
    const char* run = std::getenv("TWK_PID_NAMESPACE_RUN");
    if (run == nullptr || std::string(run) != "1") GTEST_SKIP() << "runs through its CTest entry";
    if (std::getenv("TWK_PID_NAMESPACE_INSIDE") == nullptr) {
        if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare") || !fs::exists("/usr/bin/killall")) {
            std::cout << "needs root, /usr/bin/unshare and /usr/bin/killall" << std::endl;
            // Leaves at once with a status of its own, which gtest's normal end would not give.
            // Nothing is flushed on this way out, hence the endl above.
            std::_Exit(77);
        }
        platform::TaskSpec spec;
        spec.executable = "/usr/bin/unshare";
        // "-p" makes the PID namespace and "-f" forks, since only children enter it.
        // "--mount-proc" gives it a /proc of its own, without which the processes of the whole
        // machine would still be listed.
        spec.arguments = {"-pf", "--mount-proc", twktest::selfExecutable(),
                          "--gtest_filter=KEZDOpenVPNPidNamespaceTest.*"};
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
        // The copied environment carries TWK_PID_NAMESPACE_RUN=1 along, without which the inner
        // run would skip. The added variable leads it past this branch, so it doesn't start
        // unshare again.
        environment.emplace_back("TWK_PID_NAMESPACE_INSIDE=1");
        spec.environment = environment;
        spec.standardOutput = platform::Stdio::Inherit;
        ErrorPtr error;
        auto task = platform::Task::launch(spec, &error);
        ASSERT_TRUE(task) << error->localizedDescription();
        ASSERT_TRUE(task->waitUntilExit(600));
        // The inner run is a complete gtest run, so its exit status is the verdict on the part
        // below.
        EXPECT_EQ(task->exitStatus(), 0);
        return;
    }

    // The policy's programs are real executables here (copies of an idle program), so that the kinds
    // are told by /proc/<pid>/exe as they are on a real machine.
    RunnerEnv env;
    env.recordBundle();
    // A script would show its interpreter under /proc/<pid>/exe and not its own path, so the fake
    // can't serve here and is overwritten with a real executable.
    const std::string idle = twk::test::slurp(TWK_IDLE_PROGRAM);
    for (const char* name : {"openvpn", "stunnel"}) {
        ASSERT_TRUE(platform::fs::writeFileAtomically(env.binDir() / name, idle, 0755));
    }
    const fs::path elsewhere = env.root().makeDir("elsewhere");
    ASSERT_TRUE(platform::fs::writeFileAtomically(elsewhere / "openvpn", idle, 0755));
    ASSERT_TRUE(platform::fs::writeFileAtomically(elsewhere / "stunnel", idle, 0755));
    Recorder recorder;
    // The real table lists and signals real processes, which is why this part runs inside the
    // namespace.
    auto runner = env.makeRunner(recorder, KEZDOpenVPN::systemProcessTable());
    auto own = runner->startInstanceWithConfString(confWith(""), false, -1, nullptr);
    ASSERT_TRUE(own);

    // Reports a failed launch but still returns the null task; the assertion after the launches
    // stops the test before one is used.
    auto launch = [&](const fs::path& program, std::vector<std::string> arguments) {
        platform::TaskSpec spec;
        spec.executable = program;
        spec.arguments = std::move(arguments);
        spec.standardOutput = platform::Stdio::Null;
        ErrorPtr error;
        auto task = platform::Task::launch(spec, &error);
        EXPECT_TRUE(task) << (error ? error->localizedDescription() : "");
        return task;
    };
    // The file is never created. The path among the arguments is enough to mark a process as a
    // leftover.
    const std::string leftoverConf = (env.runDir() / "conf-A.ovpn").string();
    auto straggler = launch(env.binDir() / "openvpn", {"--setenv-safe", "twkuuid", "A", "--config", leftoverConf});
    auto other = launch(env.binDir() / "openvpn", {"--config", "/etc/openvpn/client/work.conf"});
    // The same marker and configuration folder as the straggler, but a program outside the policy,
    // so it must go on running.
    auto renamed = launch(elsewhere / "openvpn", {"--setenv-safe", "twkuuid", "B", "--config", leftoverConf});
    auto relay = launch(env.binDir() / "stunnel", {env.stunnelConf().string()});
    auto otherStunnel = launch(env.binDir() / "stunnel", {"/etc/stunnel/stunnel.conf"});
    auto renamedStunnel = launch(elsewhere / "stunnel", {env.stunnelConf().string()});
    ASSERT_TRUE(straggler && other && renamed && relay && otherStunnel && renamedStunnel);

    twktest::LogWatcher log;
    bool ownFound = false, stragglersFound = false, othersFound = false, stunnelsFound = false;
    runner->stopProcesses(KEZDStopFlagsAll, &ownFound, &stragglersFound, &othersFound, &stunnelsFound);
    EXPECT_TRUE(ownFound && stragglersFound && othersFound && stunnelsFound);
    ASSERT_TRUE(waitForEnd(*runner, recorder, *own));
    EXPECT_TRUE(straggler->waitUntilExit(kWait));
    EXPECT_TRUE(relay->waitUntilExit(kWait));
    // Another program's OpenVPN and stunnel, and programs merely named like them, run on.
    for (const auto& task : {other, renamed, otherStunnel, renamedStunnel}) EXPECT_TRUE(task->isRunning());
    // One and not two: the renamed program is not the policy's openvpn and isn't counted at all.
    // The same holds for the stunnels.
    EXPECT_TRUE(log.waitForLine("Not stopping 1 OpenVPN processes of other programs"));
    EXPECT_TRUE(log.waitForLine("Not stopping 1 stunnel processes of other programs"));

    // Found again, and still not stopped.
    runner->stopProcesses(KEZDStopFlagsUnknown | KEZDStopFlagsStunnel, &ownFound, &stragglersFound, &othersFound,
                          &stunnelsFound);
    // The variables still hold true from the first call, so the two that are false now were
    // written anew. A stunnel of another program counts as found, though it is not stopped.
    EXPECT_TRUE(!ownFound && !stragglersFound && othersFound && stunnelsFound);
    for (const auto& task : {other, renamed, otherStunnel, renamedStunnel}) {
        EXPECT_TRUE(task->isRunning());
        task->sendSignal(SIGTERM);
        EXPECT_TRUE(task->waitUntilExit(kWait));
    }
    EXPECT_TRUE(env.runDirEntries().empty());
}

// MARK: - Real OpenVPN

bool haveOpenVPN() { return fs::exists("/usr/sbin/openvpn"); }

TEST(KEZDOpenVPNRealTest, VersionIs26) {
    if (!haveOpenVPN()) GTEST_SKIP() << "/usr/sbin/openvpn is missing";
    // The policy names the system's program in place of the fake; the run folder stays in the
    // temporary root.
    RunnerEnv env(Value{{"openvpn", "/usr/sbin/openvpn"}});
    env.recordBundle();
    Recorder recorder;
    auto runner = env.makeRunner(recorder);
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::pair<ErrorPtr, std::optional<std::string>>> result;
    // The reply may come on another thread, so the result is written and read under the mutex.
    runner->versionWithReply([&](ErrorPtr error, std::optional<std::string> version) {
        std::lock_guard guard(mutex);
        result.emplace(std::move(error), std::move(version));
        cv.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::duration<double>(kWait), [&] { return result.has_value(); }));
    EXPECT_FALSE(result->first);
    ASSERT_TRUE(result->second);
    EXPECT_TRUE(result->second->starts_with("2.6")) << *result->second;
}

TEST(KEZDOpenVPNRealTest, RefusedConnectionStopsTheInstance) {
    if (!haveOpenVPN()) GTEST_SKIP() << "/usr/sbin/openvpn is missing";
    RunnerEnv env(Value{{"openvpn", "/usr/sbin/openvpn"}});
    env.recordBundle();
    twk::testpki::Pki pki = twk::testpki::make(env.root().makeDir("pki"));

    // A port nothing listens on.
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port in the address is 0, so bind lets the system choose a free one and getsockname
    // reads it back. The socket is closed without ever listening, so a connection to that port is
    // refused.
    ASSERT_GE(sock, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int port = ntohs(address.sin_port);
    ::close(sock);

    // Certificates and key are written into the text itself, so the configuration names no further
    // files.
    std::string conf = fmt::format(
        "client\ndev tun\nproto tcp-client\nremote 127.0.0.1 {}\nresolv-retry infinite\nnobind\npersist-key\n"
        "persist-tun\nremote-cert-tls server\nverb 3\n<ca>\n{}</ca>\n<cert>\n{}</cert>\n<key>\n{}</key>\n",
        port, pki.caPem, pki.clientCertPem, pki.clientKeyPem);

    Recorder recorder;
    auto runner = env.makeRunner(recorder);
    ErrorPtr error;
    auto uuid = runner->startInstanceWithConfString(conf, false, -1, &error);
    ASSERT_TRUE(uuid) << (error ? error->localizedDescription() : "");

    auto record = runner->instanceForUUID(*uuid);
    ASSERT_TRUE(record && record->task);
    std::string cmdline = twk::test::slurp(fmt::format("/proc/{}/cmdline", record->task->processIdentifier()));
    // The kernel ends each argument with a NUL, the last one too, so the expected text ends in a
    // blank.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    std::cout << "openvpn command line: " << cmdline << std::endl;
    fs::path confFile = env.confFile(*uuid);
    EXPECT_EQ(cmdline, "/usr/sbin/openvpn --setenv-safe twkuuid " + *uuid + " --config " + confFile.string() +
                           " --script-security 1 ");

    ASSERT_TRUE(waitForEnd(*runner, recorder, *uuid));
    std::vector<std::string> events = recorder.events(*uuid);
    std::cout << "announced:";
    for (const auto& e : events) std::cout << " [" << e << "]";
    std::cout << std::endl;
    // The test never calls a stop: state 10 comes from the runner's own answer to the refused
    // connection, and OpenVPN then exits. No drop is reported, because the tunnel was never up.
    EXPECT_EQ(events, (std::vector<std::string>{"status 10", "status 6", "status 7", "ended"}));

    std::vector<std::string> lines = recorder.lines(*uuid);
    // At least one line has to begin with a date and time, which checks the real program's output
    // against the shape the fake's lines follow.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) { return hasTimestampPrefix(l); }));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const auto& l) { return l.find("Connection refused") != std::string::npos; }));
    EXPECT_FALSE(fs::exists(confFile));
    EXPECT_TRUE(env.runDirEntries().empty());
}

}  // namespace
