// The uninstaller: the built `tarnwick-uninstall`, copied into a staged prefix and run with private
// XDG folders and a stand-in for pkexec; and its steps in process with a memory keychain.
#include "app/TWKUninstall.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/TWKSingleInstance.hpp"
#include "platform/dispatch.hpp"
#include "platform/paths.hpp"
#include "platform/task.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;

// The limit in seconds for one wait, not for a whole test. Waits return as soon as their condition
// holds, so the full time is spent only on failure; Run::finish can spend it three times, 180
// seconds in all.
constexpr double kWait = 60;

// A stand-in for pkexec: writes its argument vector, NUL-separated, and whether the user's data folder
// still existed when it ran, then exits as told.
class FakePkexec {
public:
    // Only the paths are set here. The two record files do not exist until the script runs, and
    // arguments() relies on that to tell "never run" from "run".
    explicit FakePkexec(const fs::path& dir) : script_(dir / "pkexec"), record_(dir / "argv"), saw_(dir / "saw") {}

    // exitAction is shell text placed last, such as "exit 126", so both records are written before
    // the script ends. The paths stand in single quotes and must not contain one. The test -e
    // follows links, so a link whose target is missing counts as gone.
    void install(const std::string& exitAction, const fs::path& watched) {
        twk::test::put(script_, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + record_.string() +
                                    "'\nif [ -e '" + watched.string() + "' ]; then echo present; else echo gone; fi > '" +
                                    saw_.string() + "'\n" + exitAction + "\n");
        ::chmod(script_.c_str(), 0755);
    }

    const fs::path& path() const { return script_; }

    // No value means the script never ran; an empty vector means it ran without arguments, since
    // the redirection creates the file either way.
    std::optional<std::vector<std::string>> arguments() const {
        if (!fs::exists(record_)) return std::nullopt;
        const std::string text = twk::test::slurp(record_);
        std::vector<std::string> out;
        // The script ends each argument with a NUL, the last one too, so the search succeeds while
        // start is inside the text. For "--label\0x\0" the ends are 7 and 9, and start moves from
        // 0 to 8 to 10, the size, which stops the loop. Empty arguments are kept.
        for (size_t start = 0; start < text.size();) {
            const size_t end = text.find('\0', start);
            out.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }

    // "present" or "gone": the watched path when pkexec ran.
    std::string sawWatched() const { return fs::exists(saw_) ? twk::test::slurp(saw_) : std::string(); }

private:
    fs::path script_;
    fs::path record_;
    fs::path saw_;
};

// A private home: XDG folders, the application's files in each, and files of others that must stay.
class UserFiles {
public:
    // "outside" is named by no XDG variable; it holds the targets of the links. The runtime folder
    // gets mode 0700, which the XDG base directory specification requires.
    UserFiles() : dir_("uninstall") {
        for (const char* name : {"config", "data", "state", "cache", "runtime", "outside"}) {
            fs::create_directories(root() / name);
        }
        ::chmod((root() / "runtime").c_str(), 0700);
    }

    fs::path root() const { return dir_.path(); }
    fs::path config() const { return root() / "config"; }
    fs::path data() const { return root() / "data"; }
    fs::path runtime() const { return root() / "runtime"; }

    // The same map serves the child process in start() and the in-process test through
    // ScopedRoots, so both resolve their paths to this one tree.
    platform::paths::Environment environment() const {
        return {{"HOME", root().string()},
                {"XDG_CONFIG_HOME", (root() / "config").string()},
                {"XDG_DATA_HOME", (root() / "data").string()},
                {"XDG_STATE_HOME", (root() / "state").string()},
                {"XDG_CACHE_HOME", (root() / "cache").string()},
                {"XDG_RUNTIME_DIR", (root() / "runtime").string()}};
    }

    fs::path defaultsFile() const { return config() / "Dovrek/com.dovrekzo.Tarnwick.json"; }
    // Derived from the path of the defaults file, so it changes with the temporary folder and the
    // lock and socket names must be computed, not written out.
    std::string instanceKey() const { return TWKSingleInstance::keyForPath(defaultsFile()); }

    // The application's files (all to go) and the files of others (all to stay).
    std::vector<fs::path> ours() const {
        // populate() and both expect functions go through this list, so a path added here is
        // created and checked everywhere. The entry named "link" is the exception: it becomes a
        // symbolic link.
        return {defaultsFile(),
                data() / "Dovrek/Tarnwick/registration.json",
                data() / "Dovrek/Tarnwick/pki/client.pem",
                data() / "Dovrek/Tarnwick/link",
                root() / "state/Dovrek/Tarnwick/Logs/Tarnwick.log",
                root() / "state/Dovrek/Tarnwick/desktop-proxy-restore.json",
                root() / "cache/com.dovrekzo.Tarnwick/proxies.archive",
                config() / "autostart/com.dovrekzo.Tarnwick.desktop",
                runtime() / ("tarnwick-" + instanceKey() + ".lock"),
                runtime() / ("tarnwick-" + instanceKey() + ".sock")};
    }
    std::vector<fs::path> theirs() const {
        // These are close neighbours of the application's files: the same vendor folder, the same
        // autostart folder, and a lock file with another instance key. Removing a whole shared
        // folder, or every tarnwick-*.lock, would show up here.
        return {config() / "Dovrek/com.dovrekzo.Other.json", data() / "Dovrek/Other/file", root() / "state/Dovrek/x",
                config() / "autostart/other.desktop",     runtime() / "tarnwick-0123456789abcdef.lock",
                root() / "outside/target.txt"};
    }

    void populate() const {
        for (const fs::path& path : ours()) {
            fs::create_directories(path.parent_path());
            // Skipped because create_symlink below fails when the name is already taken; only the
            // parent folder is needed at this point.
            if (path.filename() == "link") continue;
            twk::test::put(path, "ours");
        }
        for (const fs::path& path : theirs()) {
            fs::create_directories(path.parent_path());
            twk::test::put(path, "theirs");
        }
        // The target is one of the files that must stay, so an uninstaller that wrote or deleted
        // through the link would be noticed.
        fs::create_symlink(root() / "outside/target.txt", data() / "Dovrek/Tarnwick/link");
    }

    void expectOursPresent() const {
        // symlink_status looks at the link itself. A plain exists would follow it and answer for
        // the target instead.
        for (const fs::path& path : ours()) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    }
    void expectOnlyTheirsLeft() const {
        for (const fs::path& path : ours()) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
        // The application's own folders must go too, not just the files in them. Their parents are
        // left out, since data/Dovrek and state/Dovrek still hold files of others.
        for (const char* folder : {"data/Dovrek/Tarnwick", "state/Dovrek/Tarnwick", "cache/com.dovrekzo.Tarnwick"}) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(root() / folder))) << folder;
        }
        // Content is compared, not mere existence, so a file that was emptied or overwritten fails
        // as well.
        for (const fs::path& path : theirs()) EXPECT_EQ(twk::test::slurp(path), "theirs") << path;
    }

private:
    twk::test::TempDir dir_;
};

// <dir>/prefix/libexec/tarnwick/tarnwick-uninstall: a copy of the built program.
fs::path stageProgram(const fs::path& dir) {
    // The depth below the prefix matters: no option tells the program its prefix, and the first
    // test expects tarnwick-ctl to be named in this same folder.
    const fs::path program = dir / "prefix/libexec/tarnwick/tarnwick-uninstall";
    fs::create_directories(program.parent_path());
    std::error_code ec;
    // The error_code form reports a failed copy as a test failure instead of throwing out of the
    // helper.
    fs::copy_file(TWK_UNINSTALL_PROGRAM, program, ec);
    EXPECT_FALSE(ec) << ec.message();
    ::chmod(program.c_str(), 0755);
    return program;
}

// Collects a pipe's text; waits for a piece of it.
class Output {
public:
    void attach(platform::Task& task, platform::Task::Stream stream) {
        // The handler keeps a pointer to this object, so the Output must stay at its address and
        // outlive the last chunk. It runs on a queue while the test thread reads, which is why
        // each access takes the mutex.
        task.setOutputHandler(stream, platform::dispatch::serialQueue("uninstaller-output"),
                              [this](std::span<const uint8_t> chunk) {
                                  std::lock_guard lock(mutex_);
                                  // An empty chunk marks the end of the stream; the append below
                                  // then adds nothing.
                                  if (chunk.empty()) eof_ = true;
                                  text_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                                  cv_.notify_all();
                              });
    }
    // Searches all the text so far, so a piece split over two chunks is still found. End of stream
    // also ends the wait, which saves the full limit when the program has already exited; the
    // second search, still under the lock, then tells success from that case.
    bool waitFor(const std::string& piece) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::duration<double>(kWait),
                            [&] { return text_.find(piece) != std::string::npos || eof_; }) &&
               text_.find(piece) != std::string::npos;
    }
    // False means the limit passed with the stream still open.
    bool waitEof() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::duration<double>(kWait), [&] { return eof_; });
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::string text_;
    bool eof_ = false;
};

// Held through a unique_ptr, because the output handlers point at out and err and these must not
// move. Members are destroyed in reverse order, both outputs before the task, so the destructor
// body has to see both streams end first.
struct Run {
    // A run that a failed assertion leaves behind is ended before its pipes' handlers lose their target.
    ~Run() {
        // After a failed launch no handler was attached, so no end of stream would come and both
        // waits below would run to their limit.
        if (!task) return;
        if (task->isRunning()) task->sendSignal(SIGKILL);
        task->waitUntilExit(kWait);
        out.waitEof();
        err.waitEof();
    }

    platform::TaskPtr task;
    Output out;
    Output err;

    // Both streams are read to their end before the status is taken, so text() is complete
    // afterwards. If the program does not exit in time there is no value, which compares unequal
    // to any expected status.
    std::optional<int> finish() {
        EXPECT_TRUE(out.waitEof());
        EXPECT_TRUE(err.waitEof());
        if (!task->waitUntilExit(kWait)) return std::nullopt;
        return task->exitStatus();
    }
};

// The program with the home's environment, a bus that does not exist (no keyring is reached) and the
// given time scale.
std::unique_ptr<Run> start(const fs::path& program, const UserFiles& home, std::vector<std::string> arguments,
                           const char* timeScale = "0.05") {
    platform::TaskSpec spec;
    spec.executable = program;
    spec.arguments = std::move(arguments);
    // At the default scale of 0.05 the program's two-minute wait for the application lasts 120 ×
    // 0.05 = 6 seconds.
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin",
                                            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.root() / "no-bus").string(),
                                            std::string("TARNWICK_TIME_SCALE=") + timeScale};
    for (const auto& [name, value] : home.environment()) environment.push_back(name + "=" + value);
    spec.environment = environment;
    spec.standardOutput = platform::Stdio::Pipe;
    spec.standardError = platform::Stdio::Pipe;
    auto run = std::make_unique<Run>();
    platform::ErrorPtr error;
    run->task = platform::Task::launch(spec, &error);
    EXPECT_TRUE(run->task) << error;
    // The launch error has been reported by the line above; callers must check for null before
    // they use the run.
    if (!run->task) return nullptr;
    // Both streams need a handler, since finish() waits for the end of each.
    run->out.attach(*run->task, platform::Task::Stream::StandardOutput);
    run->err.attach(*run->task, platform::Task::Stream::StandardError);
    return run;
}

// A process for the uninstaller to wait for; killed at the end of its scope.
class ApplicationStandIn {
public:
    // Sleeps for 300 seconds, well beyond kWait, so it does not end by itself during one wait. A
    // constructor cannot use ASSERT, so a failed launch is only recorded here and the test checks
    // operator bool.
    ApplicationStandIn() {
        platform::TaskSpec spec;
        spec.executable = "/bin/sleep";
        spec.arguments = {"300"};
        spec.standardOutput = platform::Stdio::Null;
        spec.standardError = platform::Stdio::Null;
        platform::ErrorPtr error;
        task_ = platform::Task::launch(spec, &error);
        EXPECT_TRUE(task_) << error;
    }
    ~ApplicationStandIn() {
        // SIGKILL cannot be caught or ignored, so the wait that follows is short.
        if (task_ && task_->isRunning()) task_->sendSignal(SIGKILL);
        if (task_) task_->waitUntilExit(kWait);
    }
    ApplicationStandIn(const ApplicationStandIn&) = delete;
    ApplicationStandIn& operator=(const ApplicationStandIn&) = delete;

    explicit operator bool() const { return task_ != nullptr; }
    platform::Task* operator->() const { return task_.get(); }

private:
    platform::TaskPtr task_;
};

TEST(TWKUninstaller, WaitsForTheApplicationThenRemovesTheUsersFilesAndAsksForTheHelpersRemoval) {
    // Declared before run, and so destroyed after it: the program has ended by the time its
    // folders are removed.
    UserFiles home;
    home.populate();
    const fs::path program = stageProgram(home.root());
    FakePkexec pkexec(home.root());
    pkexec.install("exit 0", home.data() / "Dovrek/Tarnwick");
    ApplicationStandIn application;
    ASSERT_TRUE(application);

    auto run = start(program, home,
                     {"--wait-pid", std::to_string(application->processIdentifier()), "--pkexec", pkexec.path().string()});
    ASSERT_TRUE(run);
    // This line is the meeting point: once it is printed, the program has started and reached its
    // wait, so the checks below do not pass merely because it was slow to start.
    ASSERT_TRUE(run->out.waitFor(fmt::format("Waiting for process {} to end\n", application->processIdentifier())))
        << run->out.text() << run->err.text();
    // While the application runs nothing is touched.
    home.expectOursPresent();
    EXPECT_TRUE(run->task->isRunning());
    // No record file means pkexec has not been called yet.
    EXPECT_FALSE(pkexec.arguments());

    ASSERT_TRUE(application->terminate());
    EXPECT_EQ(run->finish(), 0) << run->out.text() << run->err.text();
    home.expectOnlyTheirsLeft();
    EXPECT_EQ(twk::test::slurp(home.root() / "outside/target.txt"), "theirs");
    // The whole argument vector is compared, so an extra, missing or reordered argument fails.
    const std::vector<std::string> expected = {
        (home.root() / "prefix/libexec/tarnwick/tarnwick-ctl").string(), "--uninstall", "--label",
        "com.dovrekzo.tarnwick-ctl"};
    EXPECT_EQ(pkexec.arguments(), expected);
    // The script looked at the folder when it was called, which proves the order of the two steps.
    // The line break comes from echo.
    EXPECT_EQ(pkexec.sawWatched(), "gone\n") << "the user's files go before the helper";
    const std::string out = run->out.text();
    EXPECT_NE(out.find("tarnwick-uninstall: Removed " + home.defaultsFile().string() + "\n"), std::string::npos) << out;
    // With no session bus to reach, the keychain step counts zero items and is not an error, as
    // the exit status and the empty error output confirm.
    EXPECT_NE(out.find("tarnwick-uninstall: Removed 0 keychain items of com.dovrekzo.Tarnwick\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("tarnwick-uninstall: Tarnwick is uninstalled\n"), std::string::npos) << out;
    EXPECT_EQ(run->err.text(), "");
}

// Here the data folder itself is a link to a folder, and the autostart entry a link to a file.
// Without --wait-pid the program has no process to wait for.
TEST(TWKUninstaller, FoldersThatAreLinksGoWithoutTheirTargets) {
    UserFiles home;
    const fs::path elsewhere = home.root() / "outside/elsewhere";
    fs::create_directories(elsewhere);
    // This one file is both the content of the linked folder and the target of the linked file, so
    // reading it once at the end covers both links.
    twk::test::put(elsewhere / "keep.txt", "theirs");
    fs::create_directories(home.data() / "Dovrek");
    fs::create_symlink(elsewhere, home.data() / "Dovrek/Tarnwick");
    fs::create_directories(home.config() / "autostart");
    fs::create_symlink(elsewhere / "keep.txt", home.config() / "autostart/com.dovrekzo.Tarnwick.desktop");
    const fs::path program = stageProgram(home.root());
    FakePkexec pkexec(home.root());
    pkexec.install("exit 0", home.data() / "Dovrek/Tarnwick");

    auto run = start(program, home, {"--pkexec", pkexec.path().string()});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->finish(), 0) << run->out.text() << run->err.text();
    // Checks the link itself; a plain exists would follow it into the folder that stays.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.data() / "Dovrek/Tarnwick")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.config() / "autostart/com.dovrekzo.Tarnwick.desktop")));
    EXPECT_EQ(twk::test::slurp(elsewhere / "keep.txt"), "theirs");
    // Absent paths are steps too, and no failure.
    EXPECT_NE(run->out.text().find("Not present: " + home.defaultsFile().string()), std::string::npos);
}

TEST(TWKUninstaller, FailuresAreNamedAndAnApplicationThatStaysKeepsEverything) {
    // errorLine is a piece to be found in the error output, not all of it. removed says whether
    // the user's files are gone in spite of the failure.
    struct Case {
        const char* name;
        const char* pkexecExit;
        bool applicationStays;
        int expected;
        const char* errorLine;
        bool removed;
    };
    // In the first two cases the files are already removed when pkexec fails, and they stay
    // removed though the exit status is 1. Status 126 is what pkexec returns when its dialog is
    // dismissed, so it gets its own message, while 5 is reported as a number. In the last case
    // pkexec is not reached.
    const Case cases[] = {
        {"dismissed", "exit 126", false, 1, "tarnwick-uninstall: Uninstall failed: the helper was not removed: not authorised\n",
         true},
        {"helper refused", "exit 5", false, 1, "tarnwick-uninstall: Uninstall failed: tarnwick-ctl --uninstall exited with status 5\n",
         true},
        {"application stays", "exit 0", true, 1, "did not end within", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home for each case, since the earlier ones have deleted their files and left a
        // pkexec record.
        UserFiles home;
        home.populate();
        const fs::path program = stageProgram(home.root());
        FakePkexec pkexec(home.root());
        pkexec.install(c.pkexecExit, home.data() / "Dovrek/Tarnwick");
        ApplicationStandIn application;
        ASSERT_TRUE(application);
        // Ended before the uninstaller starts, so the wait for its process is soon over.
        if (!c.applicationStays) {
            ASSERT_TRUE(application->terminate());
        }
        // A small time scale: the two-minute wait ends in about a second.
        auto run = start(program, home,
                         {"--wait-pid", std::to_string(application->processIdentifier()), "--pkexec",
                          pkexec.path().string()},
                         "0.01");
        ASSERT_TRUE(run);
        EXPECT_EQ(run->finish(), c.expected);
        EXPECT_NE(run->err.text().find(c.errorLine), std::string::npos) << run->err.text();
        if (c.removed) {
            home.expectOnlyTheirsLeft();
            EXPECT_TRUE(pkexec.arguments());
        } else {
            home.expectOursPresent();
            EXPECT_FALSE(pkexec.arguments()) << "the helper stays while the application runs";
        }
    }
}

TEST(TWKUninstaller, UsageErrors) {
    UserFiles home;
    home.populate();
    const fs::path program = stageProgram(home.root());
    // In order: a missing value, trailing letters, zero, a negative number, an unknown option, a
    // repeated option, and a pkexec path that is not absolute.
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--wait-pid"}, {"--wait-pid", "12a"}, {"--wait-pid", "0"}, {"--wait-pid", "-5"}, {"--all", "1"},
             {"--wait-pid", "1", "--wait-pid", "2"}, {"--pkexec", "pkexec"}}) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        auto run = start(program, home, arguments);
        ASSERT_TRUE(run);
        // 64 is EX_USAGE of sysexits.h, distinct from the 1 that a failed uninstall returns.
        EXPECT_EQ(run->finish(), 64);
        EXPECT_EQ(run->out.text(), "");
    }
    // One check after the loop is enough: files removed by any of the runs would be missing here.
    home.expectOursPresent();
}

TEST(TWKUninstaller, KeychainItemsOfTheApplicationGoAndOthersStay) {
    UserFiles home;
    home.populate();
    // Points this process's own paths at the private home. It must be in place before the
    // uninstaller runs, which here is not a child with its own environment.
    platform::paths::ScopedRoots roots(home.environment());
    // The uninstaller and the single-instance code must derive the same key; otherwise the lock
    // and socket would be sought under wrong names and left behind.
    EXPECT_EQ(TWKUninstallInstanceKey(home.defaultsFile()), home.instanceKey());
    FakePkexec pkexec(home.root());
    pkexec.install("exit 0", home.data() / "Dovrek/Tarnwick");
    platform::keychain::StorePtr store = platform::keychain::makeMemoryStore();
    // Two generic items of the application must go. The other service reuses the account
    // "proxy-1", and the internet item reuses the application's name, so matching by account alone
    // or across item kinds would be caught.
    ASSERT_TRUE(store->addGeneric("com.dovrekzo.Tarnwick", "proxy-1", "secret-1"));
    ASSERT_TRUE(store->addGeneric("com.dovrekzo.Tarnwick", "proxy-2", "secret-2"));
    ASSERT_TRUE(store->addGeneric("com.dovrekzo.Other", "proxy-1", "theirs"));
    ASSERT_TRUE(store->addInternet("com.dovrekzo.Tarnwick", "acct", 443, 0, "internet"));
    std::vector<std::string> lines;
    TWKUninstaller::Options options;
    // Given explicitly, because the running program is the test itself and does not sit in the
    // staged prefix.
    options.prefix = home.root() / "prefix";
    options.pkexec = pkexec.path();
    options.keychain = store;
    options.print = [&](const std::string& line) { lines.push_back(line); };
    EXPECT_EQ(TWKUninstaller(options).run(), 0);
    EXPECT_TRUE(store->listGeneric(std::string("com.dovrekzo.Tarnwick")).empty());
    EXPECT_EQ(store->listGeneric(std::string("com.dovrekzo.Other")).size(), 1u);
    EXPECT_TRUE(store->findInternet({std::string("com.dovrekzo.Tarnwick"), std::string("acct"), 443, 0}));
    home.expectOnlyTheirsLeft();
    // The count is 2, not 3, since the internet item is not included. Lines arrive here without
    // the "tarnwick-uninstall: " prefix that the program's output carries.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Removed 2 keychain items of com.dovrekzo.Tarnwick"), lines.end());
    EXPECT_EQ(lines.back(), "Tarnwick is uninstalled");
}

}  // namespace
