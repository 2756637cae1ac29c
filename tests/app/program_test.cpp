// The built program: first run, a second launch, and SIGTERM before and after the helper was reached.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/value.hpp"

#include "app_support.hpp"
#include "own_bus_daemon.hpp"
#include "core/TWKSettings.hpp"
#include "platform/task.hpp"

#ifndef TWK_TARNWICK_PROGRAM
#error "TWK_TARNWICK_PROGRAM must be defined"
#endif

namespace twk::test {
namespace {

// A file that can't be opened gives an empty string, not an error. That lets logHas poll the log
// before the program has created it.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the built program as a child process and judges it from outside: by its log, its defaults
// file, its standard error, its exit status and the requests recorded by helper_. Launches within
// one test share the directories below dir_, which is how a second launch can meet the first.
class ProgramTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // These names are repeated in start, which turns them into XDG variables. The runtime
        // directory is narrowed to 0700 afterwards because the XDG convention wants it open to its
        // owner alone.
        for (const char* name : {"config", "state", "cache", "runtime"}) {
            std::filesystem::create_directories(dir_.path() / name);
        }
        ::chmod((dir_.path() / "runtime").c_str(), 0700);
    }

    // Lies below the directory that start hands out as XDG_STATE_HOME, so the two must change
    // together.
    std::filesystem::path logFile() const { return dir_.path() / "state/Dovrek/Tarnwick/Logs/Tarnwick.log"; }
    std::filesystem::path defaultsFile() const { return dir_.path() / "config/Dovrek/com.dovrekzo.Tarnwick.json"; }

    // What a started program writes to standard error; owned with the reader, so output arriving after a
    // test ended writes nowhere dangerous.
    struct Output {
        // Returns a copy taken under the lock, so a caller can search it while further output is
        // being appended.
        std::string text() {
            std::lock_guard g(mutex);
            return bytes;
        }
        // Guards bytes, which the "stderr" queue appends to while the test's own thread reads.
        std::mutex mutex;
        std::string bytes;
    };

    // Returns null after recording a test failure when the launch fails, so callers assert on the
    // result before using it. An empty busAddress leaves the session bus of the test's own
    // environment in place.
    std::shared_ptr<platform::Task> start(const std::shared_ptr<Output>& errors = nullptr,
                                          const std::string& busAddress = {}) {
        platform::TaskSpec spec;
        spec.executable = TWK_TARNWICK_PROGRAM;
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            // Inherited settings that are set again below are dropped first, so the child doesn't
            // see two entries with one name. The XDG_ prefix also takes out XDG_DATA_HOME, which
            // is put back further down.
            if (entry.starts_with("XDG_") || entry.starts_with("TARNWICK_HELPER_") || entry.starts_with("QT_QPA_")) continue;
            if (!busAddress.empty() && entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
            env.push_back(entry);
        }
        for (const char* name : {"config", "state", "cache", "runtime"}) {
            std::string upper = name;
            for (char& c : upper) c = static_cast<char>(std::toupper(c));
            // "config" becomes XDG_CONFIG_HOME=<dir_>/config, while "runtime" becomes
            // XDG_RUNTIME_DIR=<dir_>/runtime, the one name that doesn't end in _HOME.
            env.push_back("XDG_" + upper + (std::string(name) == "runtime" ? "_DIR=" : "_HOME=") +
                          (dir_.path() / name).string());
        }
        // The data directory is shared with the test process, which must have this variable set: a
        // std::string can't be built from a null pointer.
        env.push_back("XDG_DATA_HOME=" + std::string(std::getenv("XDG_DATA_HOME")));
        env.push_back("QT_QPA_PLATFORM=offscreen");
        if (!busAddress.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress);
        env.push_back("TARNWICK_HELPER_INSTALL=never");
        env.push_back("TARNWICK_HELPER_SOCKET=" + helper_->socketPath().string());
        env.push_back(std::string(kTWKServiceURLEnvironment) + "=" + serviceDouble().url());
        env.push_back(std::string(kTWKServiceCAFileEnvironment) + "=" + serviceDouble().caFile());
        spec.environment = env;
        // A pipe is asked for only when there is a reader for it, since a pipe nobody empties
        // would fill up and block the child.
        spec.standardError = errors != nullptr ? platform::Stdio::Pipe : platform::Stdio::Inherit;
        platform::ErrorPtr error;
        std::shared_ptr<platform::Task> task = platform::Task::launch(spec, &error);
        EXPECT_NE(task, nullptr) << (error ? error->localizedDescription() : "");
        if (task != nullptr && errors != nullptr) {
            task->setOutputHandler(platform::Task::Stream::StandardError, platform::dispatch::serialQueue("stderr"),
                                   [errors](std::span<const uint8_t> chunk) {
                                       std::lock_guard g(errors->mutex);
                                       errors->bytes.append(chunk.begin(), chunk.end());
                                   });
        }
        return task;
    }

    // Reads the whole log again at each poll and returns as soon as the text is there. A line
    // written earlier in the same test, or by another launch sharing the log, satisfies it too, so
    // it doesn't prove a new occurrence.
    bool logHas(const std::string& text, double timeout = kAppWait) {
        return pumpUntil([&] { return readAll(logFile()).find(text) != std::string::npos; }, timeout);
    }
};

TEST_F(ProgramTest, FirstRunSecondLaunchAndQuitBeforeTheHelper) {
    ASSERT_TRUE(startHelper());
    auto first = start();
    ASSERT_NE(first, nullptr);
    // The defaults file is looked at only after this line, when the launch has got far enough to
    // have written it.
    ASSERT_TRUE(logHas("Updating application state in _updateAppState"));
    struct stat st {};
    ASSERT_EQ(::stat(defaultsFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    platform::ErrorPtr error;
    const auto stored = platform::json::parse(readAll(defaultsFile()), &error);
    ASSERT_TRUE(stored && stored->is_object());
    std::set<std::string> keys;
    for (const auto& [key, value] : stored->items()) keys.insert(key);
    // The comparison is exact: a further key stored at first launch fails here and has to be added
    // to the set.
    EXPECT_EQ(keys, (std::set<std::string>{kTWKStateStartedUsingDate, kTWKPrefsKeyConsoleShowGlobe}));
    ASSERT_TRUE((*stored)[kTWKStateStartedUsingDate].is_number());
    const double now = platform::timeIntervalSinceReferenceDate(std::chrono::system_clock::now());
    EXPECT_NEAR((*stored)[kTWKStateStartedUsingDate].get<double>(), now, 60);
    EXPECT_EQ((*stored)[kTWKPrefsKeyConsoleShowGlobe], false);
    // Without an account or a stored onboarding state the launch makes no connection to the
    // helper, so the quit below has nothing to undo.
    EXPECT_EQ(helper_->acceptedCount(), 0u);

    auto errors = std::make_shared<Output>();
    auto second = start(errors);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return !second->isRunning(); }));
    EXPECT_EQ(second->exitStatus(), 0);
    // Polled even though the process has ended, because its last output may still be on the way
    // through the reader's queue.
    EXPECT_TRUE(pumpUntil([&] { return errors->text().find("tarnwick: already running; asked it to show itself") != std::string::npos; }));
    EXPECT_TRUE(logHas("Reopen requested by another launch"));

    ASSERT_TRUE(first->terminate());
    ASSERT_TRUE(pumpUntil([&] { return !first->isRunning(); }));
    EXPECT_EQ(first->exitStatus(), 0);
    // One plain read is enough here: the process has exited, so nothing more will be logged.
    EXPECT_EQ(readAll(logFile()).find("Cleaning up…"), std::string::npos);
}

TEST_F(ProgramTest, QuitAfterTheHelperWasReached) {
    ASSERT_TRUE(startHelper());
    makeAccount();
    std::filesystem::create_directories(defaultsFile().parent_path());
    {
        // The inner block closes the stream, so the text is on disk before the program starts and
        // reads it.
        std::ofstream out(defaultsFile());
        out << R"({"kTWKStateOnboardingState": 2})";
    }
    ::chmod(defaultsFile().c_str(), 0600);
    auto program = start();
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(logHas("Kill switch disable completed"));
    // The launch itself sends a kill switch command. Waiting for it to complete and then clearing
    // the record leaves just the commands sent by the quit.
    helper_->clearRequests();
    ASSERT_TRUE(program->terminate());
    // Longer than the 30 s after which a clean-up with a silent helper is given up, as
    // SilentHelperIsBounded checks.
    ASSERT_TRUE(pumpUntil([&] { return !program->isRunning(); }, 60)) << readAll(logFile());
    EXPECT_EQ(program->exitStatus(), 0);
    const std::vector<std::string> commands = helper_->commands();
    const auto ks = std::find(commands.begin(), commands.end(), std::string(kTWKCtlCommandKillSwitch));
    const auto dc = std::find(commands.begin(), commands.end(), std::string(kTWKCtlCommandDisconnectAll));
    ASSERT_NE(ks, commands.end());
    ASSERT_NE(dc, commands.end());
    // Compares the first occurrence of each command. The two checks against end() have to come
    // first, since a missing command would otherwise count as the last position.
    EXPECT_LT(ks - commands.begin(), dc - commands.begin());
    for (const auto& r : helper_->requests()) {
        if (r.command == kTWKCtlCommandKillSwitch) {
            EXPECT_EQ(r.data, (platform::Value{{"onoff", false}}));
        }
    }
    const std::string log = readAll(logFile());
    const size_t cleaning = log.find("Cleaning up…");
    const size_t terminating = log.find("Application terminating.");
    ASSERT_NE(cleaning, std::string::npos);
    ASSERT_NE(terminating, std::string::npos);
    EXPECT_LT(cleaning, terminating);
}

// The session bus goes away under the running program: it keeps serving its main queue, warns once,
// picks a new bus at the same address up, and quits normally on SIGTERM while the bus is away.
TEST_F(ProgramTest, SurvivesItsSessionBusGoingAway) {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    // A bus of the test's own can be killed without touching the session of whoever runs the
    // tests.
    OwnBusDaemon bus(dir_.path() / "runtime" / "own-bus");
    ASSERT_TRUE(bus.start());
    ASSERT_TRUE(startHelper());
    auto errors = std::make_shared<Output>();
    auto program = start(errors, bus.address());
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(logHas("Updating application state in _updateAppState"));
    const std::string lost = "Session bus connection lost; sibling notifications off until it returns";
    bus.kill();
    ASSERT_TRUE(logHas(lost)) << readAll(logFile());

    // The main queue still serves: a second launch is answered.
    auto second = start(nullptr, bus.address());
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return !second->isRunning(); }));
    EXPECT_EQ(second->exitStatus(), 0);
    EXPECT_TRUE(logHas("Reopen requested by another launch"));
    // The second launch handed its request over and left; it didn't take the first one's place.
    EXPECT_TRUE(program->isRunning());

    ASSERT_TRUE(bus.start());
    // The next attempt of the back-off (doubling up to 60 s) may still be ahead on a busy machine.
    ASSERT_TRUE(logHas("Session bus connection back", 70)) << readAll(logFile());
    {
        const std::string log = readAll(logFile());
        size_t count = 0;
        // Counted after the connection is back, so the whole outage is covered: failed attempts to
        // reconnect must not repeat the warning.
        for (size_t at = log.find(lost); at != std::string::npos; at = log.find(lost, at + 1)) ++count;
        EXPECT_EQ(count, 1u);
    }

    bus.kill();
    ASSERT_TRUE(program->terminate());
    ASSERT_TRUE(pumpUntil([&] { return !program->isRunning(); }, 60)) << readAll(logFile());
    EXPECT_EQ(program->exitStatus(), 0) << errors->text();
    // The C++ runtime prints this phrase when an exception is not caught, so a crash of that kind
    // shows up here by its cause as well as by the exit status.
    EXPECT_EQ(errors->text().find("terminate called"), std::string::npos) << errors->text();
}

}  // namespace
}  // namespace twk::test
