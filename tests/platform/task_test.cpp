/*
 * Launches real child processes through Task and checks both sides: what the child received, and
 * what the parent is told about output, input and termination. Most tests build a TaskSpec with
 * the fixture, launch it, then attach a Capture or LineReader for output and an Ended for
 * termination. Handlers fill those objects on dispatch queues while the test thread waits, so each
 * object has its own mutex and condition variable. Tests that inspect or signal a prepared child
 * first wait for its "ready" line, because only then has the program itself been reached.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/line_splitter.hpp"
#include "platform/task.hpp"
#include "platform/value.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using dispatch::QueuePtr;

// Every wait in these tests is bounded by this; a fault fails instead of hanging.
constexpr double kWait = 30.0;

// The result feeds the child's --write option, which wants two digits per byte and takes either
// case. Hex lets newlines, stray bytes and split characters travel inside an argument.
std::string hex(std::string_view bytes) {
    return hexString(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The span only borrows the characters, so the string behind the view must live until the call
// using it returns.
std::span<const uint8_t> asBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Streams to the end instead of asking for a size, because files under /proc report size 0. A file
// that cannot be opened gives an empty string, which statusField and parentOf rely on for
// processes that are gone.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits on a condition under a mutex, bounded.
template <class Pred>
bool waitUntil(std::mutex& m, std::condition_variable& cv, double seconds, Pred pred) {
    // The predicate is tested under the lock before the first wait, so an event that came earlier
    // is not missed. On timeout the result is the predicate's last value. The lock is dropped on
    // return, so a caller that reads fields afterwards must take it again.
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::duration<double>(seconds), pred);
}

// Everything one output stream delivered. Held by shared_ptr: the handler may outlive the test body.
struct Capture {
    // Guards bytes, chunks, eofs and chunkAfterEof. The two atomics stay outside it because they
    // detect handlers running at the same time, which the mutex would hide.
    std::mutex m;
    std::condition_variable cv;
    std::string bytes;
    std::vector<std::string> chunks;
    int eofs = 0;
    bool chunkAfterEof = false;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};

    static std::shared_ptr<Capture> attach(Task& task, Task::Stream stream, QueuePtr queue) {
        auto c = std::make_shared<Capture>();
        task.setOutputHandler(stream, std::move(queue), [c](std::span<const uint8_t> chunk) {
            // Counted before the mutex is taken: a second handler entering while the first is
            // still inside finds 1 instead of 0. Under the lock the two would be serialized and
            // the overlap would go unseen.
            if (c->inside.fetch_add(1) != 0) c->overlapped = true;
            {
                std::lock_guard g(c->m);
                // Tested before eofs is raised, so the first end marker does not trip it, but
                // later data or a second end marker does.
                if (c->eofs > 0) c->chunkAfterEof = true;
                // An empty chunk means end of file. It is counted rather than flagged so that a
                // repeated one shows up as 2.
                if (chunk.empty()) {
                    ++c->eofs;
                } else {
                    c->bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                    c->chunks.emplace_back(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                }
            }
            c->inside.fetch_sub(1);
            c->cv.notify_all();
        });
        return c;
    }

    // Returns at the first end of file. A test that wants to rule out a second one has to look
    // again after the queue has drained.
    bool waitEof() {
        return waitUntil(m, cv, kWait, [this] { return eofs > 0; });
    }
    // Searches everything received so far, so text that arrived split over several chunks is still
    // found.
    bool waitFor(std::string_view text) {
        return waitUntil(m, cv, kWait, [&] { return bytes.find(text) != std::string::npos; });
    }
    std::string text() {
        std::lock_guard g(m);
        return bytes;
    }
};

// Calls of a termination handler.
struct Ended {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    std::optional<int> status, signal;
    // Starts as true so that the check for false passes only if a handler really ran and saw the
    // task ended.
    bool runningInside = true;
    std::string label;
    // Kept only to compare addresses; it does not keep the task alive and must not be
    // dereferenced.
    const Task* task = nullptr;

    // self must be the shared_ptr that owns this object. The closure holds a copy, so the record
    // outlives a test body that returned early on a failed assertion.
    std::function<void(Task&)> handler(const std::shared_ptr<Ended>& self) {
        return [self](Task& t) {
            std::lock_guard g(self->m);
            ++self->calls;
            self->status = t.exitStatus();
            self->signal = t.terminationSignal();
            self->runningInside = t.isRunning();
            self->label = dispatch::currentQueueLabel();
            self->task = &t;
            self->cv.notify_all();
        };
    }
    bool waitCalled() {
        return waitUntil(m, cv, kWait, [this] { return calls > 0; });
    }
};

class TaskTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, when a child may still be in its 30 second sleep. SIGKILL is
    // used because a child started with --ignore-term would survive SIGTERM.
    void TearDown() override {
        for (auto& t : launched_) {
            if (t->isRunning()) {
                t->sendSignal(SIGKILL);
                t->waitUntilExit(kWait);
            }
        }
    }

    // Static and free of fixture state, so the launcher threads of the fifty children test can
    // call it at the same time.
    static TaskSpec child(std::vector<std::string> arguments) {
        TaskSpec spec;
        spec.executable = TWK_TASK_CHILD;
        spec.arguments = std::move(arguments);
        return spec;
    }

    // Failures are recorded here but do not stop the test, so callers must check for null.
    // launched_ has no lock: call this from the test thread only.
    TaskPtr launch(TaskSpec spec) {
        ErrorPtr error;
        TaskPtr task = Task::launch(std::move(spec), &error);
        EXPECT_NE(task, nullptr) << (error ? error->localizedDescription() : "no error");
        EXPECT_EQ(error, nullptr);
        if (task) launched_.push_back(task);
        return task;
    }

    // Runs the child to its end with standard output piped; returns what it printed.
    std::string run(TaskSpec spec, int* status = nullptr) {
        spec.standardOutput = Stdio::Pipe;
        TaskPtr task = launch(std::move(spec));
        if (!task) return {};
        auto out = Capture::attach(*task, Task::Stream::StandardOutput, queue_);
        // Output is drained before the exit is awaited. In the other order, a child printing more
        // than the pipe holds would block in its write and never exit.
        EXPECT_TRUE(out->waitEof());
        EXPECT_TRUE(task->waitUntilExit(kWait));
        // A child ended by a signal has no exit status and is reported as -1, which no normal exit
        // can produce.
        if (status != nullptr) *status = task->exitStatus().value_or(-1);
        return out->text();
    }

    // Serial, so an empty sync on it returns only after the blocks queued earlier have finished.
    // Tests use that to catch a surplus callback.
    QueuePtr queue_ = dispatch::serialQueue("TaskTest_q");
    std::vector<TaskPtr> launched_;
};

TEST_F(TaskTest, ArgumentsReachTheChildByteForByte) {
    const std::vector<std::string> args = {"a b", "$HOME", ";rm -rf x", "\"q\"", "", "*", "x\ty"};
    // --echo-args must come first because it consumes everything behind it. The arguments hold
    // characters a shell would split, expand or drop; the empty one has to come back as an empty
    // line.
    std::vector<std::string> full = {"--echo-args"};
    full.insert(full.end(), args.begin(), args.end());
    std::string expected;
    for (const auto& a : args) expected += a + "\n";
    int status = -1;
    EXPECT_EQ(run(child(full), &status), expected);
    EXPECT_EQ(status, 0);
}

TEST_F(TaskTest, EnvironmentIsReplacedOnlyWhenGiven) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> environment;
        std::string expected;  // TWK_ONLY, TWK_EMPTY, HOME as far as set
    };
    // Needs HOME set in the environment of the test run; the inherited case expects exactly this
    // value.
    const std::string home = std::getenv("HOME");
    // If the test process had this variable itself, the inherited case would print it and the
    // comparison would mean nothing.
    ASSERT_EQ(std::getenv("TWK_ONLY"), nullptr);
    // The child prints the variables in order and goes on after an unset one. In the first case
    // "yes\n" is followed by "\n" for the empty but set TWK_EMPTY, and nothing for HOME; in the
    // second only HOME prints.
    const std::vector<Case> cases = {
        // Replaced: only the given variables exist, HOME is gone.
        {"given", std::vector<std::string>{"TWK_ONLY=yes", "TWK_EMPTY="}, "yes\n\n"},
        {"inherited", std::nullopt, home + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskSpec spec = child({"--print-env", "TWK_ONLY", "--print-env", "TWK_EMPTY", "--print-env", "HOME"});
        spec.environment = c.environment;
        int status = -1;
        EXPECT_EQ(run(spec, &status), c.expected);
        EXPECT_EQ(status, 1);  // one of the variables is unset either way
    }
}

TEST_F(TaskTest, UmaskIsTheRequestedOne) {
    // The umask can only be read by setting it, so a temporary value goes in and the old one is
    // put back at once.
    mode_t ours = ::umask(022);
    ::umask(ours);
    char oursText[8];
    std::snprintf(oursText, sizeof oursText, "%03o\n", static_cast<unsigned>(ours));
    struct Case {
        std::optional<mode_t> mask;
        std::string expected;
    };
    // The explicit 0 and the absent value are separate cases: 0 must really clear the mask, while
    // an absent one leaves the child with the parent's.
    const std::vector<Case> cases = {{0077, "077\n"}, {0027, "027\n"}, {0, "000\n"}, {std::nullopt, oursText}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        TaskSpec spec = child({"--print-umask"});
        spec.umask = c.mask;
        EXPECT_EQ(run(spec), c.expected);
    }
}

// Reads one "Key:\tvalue" line of /proc/<pid>/status.
std::string statusField(pid_t pid, std::string_view key) {
    std::istringstream in(readText(fmt::format("/proc/{}/status", pid)));
    std::string line;
    while (std::getline(in, line)) {
        // The colon is part of the match, so a key cannot hit a longer field name that begins with
        // it. For "SigIgn:\t0000" the value starts at offset 7 and the tab is then stripped.
        if (line.rfind(std::string(key) + ":", 0) == 0) {
            std::string value = line.substr(key.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    // A process that is gone, or an unknown key, gives an empty string, which no expected mask
    // equals.
    return {};
}

TEST_F(TaskTest, ChildStartsInFolderWithArgv0DefaultSignalsAndEmptyMask) {
    const fs::path folder = fs::path(std::getenv("TMPDIR")) / "task-cwd";
    fs::create_directories(folder);

    // The test process ignores SIGPIPE (initProcess); also block SIGUSR1 on this thread while launching.
    sigset_t usr1, previous;
    // A blocked signal mask is inherited across fork and exec, so SIGUSR1 would stay blocked in
    // the child unless the launch resets it.
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &previous), 0);
    TaskSpec spec = child({"--write", hex("ready\n"), "--sleep", "30"});
    spec.currentDirectory = folder;
    spec.argv0 = "custom-name";
    spec.standardOutput = Stdio::Pipe;
    TaskPtr task = launch(spec);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Asserted only after the old mask is back, so a failed launch does not leave SIGUSR1 blocked
    // for the tests that follow.
    ASSERT_TRUE(task);
    auto out = Capture::attach(*task, Task::Stream::StandardOutput, queue_);
    // The text comes from the child's own code, so exec is over and /proc shows the new program's
    // folder, name and signal state.
    ASSERT_TRUE(out->waitFor("ready\n"));

    const pid_t pid = task->processIdentifier();
    // The kernel reports the resolved path, so the expected folder is made canonical in case
    // TMPDIR passes through a symbolic link.
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/cwd", pid)), fs::canonical(folder));
    std::string cmdline = readText(fmt::format("/proc/{}/cmdline", pid));
    // Arguments in cmdline are separated by NUL bytes; the part before the first one is argv[0].
    EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), "custom-name");
    // The field is a bit mask in hex where signal n is bit n-1. An inherited ignored SIGPIPE,
    // number 13, would appear as 0000000000001000.
    EXPECT_EQ(statusField(pid, "SigIgn"), "0000000000000000");
    EXPECT_EQ(statusField(pid, "SigBlk"), "0000000000000000");
    EXPECT_TRUE(task->terminate());
    EXPECT_TRUE(task->waitUntilExit(kWait));
}

TEST_F(TaskTest, ChildLeadsANewSessionOnlyWhenAsked) {
    for (const bool newSession : {true, false}) {
        SCOPED_TRACE(newSession);
        TaskSpec spec = child({"--write", hex("ready\n"), "--sleep", "30"});
        spec.standardOutput = Stdio::Pipe;
        spec.newSession = newSession;
        TaskPtr task = launch(spec);
        ASSERT_TRUE(task);
        auto out = Capture::attach(*task, Task::Stream::StandardOutput, queue_);
        ASSERT_TRUE(out->waitFor("ready\n"));
        const pid_t pid = task->processIdentifier();
        // A process that starts a session leads both the session and a new process group, so both
        // ids equal its pid. Otherwise it stays in the session and group of the test process.
        EXPECT_EQ(::getsid(pid), newSession ? pid : ::getsid(0));
        EXPECT_EQ(::getpgid(pid), newSession ? pid : ::getpgid(0));
        EXPECT_TRUE(task->terminate());
        EXPECT_TRUE(task->waitUntilExit(kWait));
    }
}

TEST_F(TaskTest, OnlyStandardDescriptorsReachTheChild) {
    // Extra descriptors without close-on-exec, as a careless library would leave them.
    int devNull = ::open("/dev/null", O_RDONLY);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int dupped = ::dup(2);
    ASSERT_GE(devNull, 0);
    ASSERT_GE(dupped, 0);

    struct Case {
        Stdio in, err;
    };
    // Standard output is missing here because run() always makes it a pipe. The combinations vary
    // which parent ends exist, and none of those may show up in the child either.
    const std::vector<Case> cases = {
        {Stdio::Null, Stdio::Inherit}, {Stdio::Pipe, Stdio::Pipe}, {Stdio::Inherit, Stdio::Null}};
    for (const Case& c : cases) {
        // Puts both enum values into one number, input in the tens and error in the units, to tell
        // the cases apart in a failure.
        SCOPED_TRACE(static_cast<int>(c.in) * 10 + static_cast<int>(c.err));
        TaskSpec spec = child({"--list-fds"});
        spec.standardInput = c.in;
        spec.standardError = c.err;
        // The child leaves out the descriptor it uses for reading the directory, so exactly the
        // three standard ones must remain.
        EXPECT_EQ(run(spec), "0\n1\n2\n");
    }
    ::close(devNull);
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(dupped);
}

TEST_F(TaskTest, TerminationIsReportedOnceOnTheGivenQueue) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool sendTerm;
        bool handlerAfterEnd;
        std::optional<int> status, signal;
    };
    const std::vector<Case> cases = {
        {"exit 3, handler first", {"--exit", "3"}, false, false, 3, std::nullopt},
        {"exit 3, handler after the end", {"--exit", "3"}, false, true, 3, std::nullopt},
        {"SIGTERM, handler first", {"--sleep", "30"}, true, false, std::nullopt, SIGTERM},
        {"SIGTERM, handler after the end", {"--sleep", "30"}, true, true, std::nullopt, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskPtr task = launch(child(c.args));
        ASSERT_TRUE(task);
        auto ended = std::make_shared<Ended>();
        // A child that only exits may already be gone at this point. The expectations are the same
        // whichever comes first, so the race needs no synchronization.
        if (!c.handlerAfterEnd) task->setTerminationHandler(queue_, ended->handler(ended));
        if (c.sendTerm) {
            EXPECT_TRUE(task->terminate());
        }
        // Waiting first makes sure the end has already been seen when the handler is set, so the
        // call must come from the late registration.
        if (c.handlerAfterEnd) {
            ASSERT_TRUE(task->waitUntilExit(kWait));
            task->setTerminationHandler(queue_, ended->handler(ended));
        }
        ASSERT_TRUE(ended->waitCalled());
        queue_->sync([] {});  // a second call would have been queued before this
        std::lock_guard g(ended->m);
        EXPECT_EQ(ended->calls, 1);
        EXPECT_EQ(ended->status, c.status);
        EXPECT_EQ(ended->signal, c.signal);
        EXPECT_FALSE(ended->runningInside);
        EXPECT_EQ(ended->label, "TaskTest_q");
        EXPECT_EQ(ended->task, task.get());
    }
}

// Parent pid of a process, or 0 when it is gone.
pid_t parentOf(pid_t pid) {
    std::string stat = readText(fmt::format("/proc/{}/stat", pid));
    // The second field is the program name in parentheses, which may itself contain spaces and
    // parentheses, so the last one is searched. For "42 (a) b) S 7" the rest is " S 7", giving
    // state S and parent 7.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

TEST_F(TaskTest, FiftyChildrenAtOnceAreAllReaped) {
    constexpr int kChildren = 50;
    auto ended = std::make_shared<Ended>();
    std::mutex m;
    std::vector<TaskPtr> tasks;
    std::vector<std::thread> launchers;
    // Concurrent, so termination handlers may run side by side; the mutex in Ended keeps the count
    // right.
    QueuePtr concurrent = dispatch::concurrentQueue("TaskTest_c");
    for (int t = 0; t < 5; ++t) {
        launchers.emplace_back([&, t] {
            for (int i = 0; i < kChildren / 5; ++i) {
                ErrorPtr error;
                // Calls Task::launch directly because the fixture's launch() appends to launched_
                // without a lock. The statuses cycle through 0 to 4: t = 3 and i = 7 give 37 % 5 =
                // 2.
                TaskPtr task = Task::launch(child({"--exit", std::to_string((t * 10 + i) % 5)}), &error);
                // A failed launch is only skipped here; the size check after the join reports it.
                if (!task) continue;
                task->setTerminationHandler(concurrent, ended->handler(ended));
                std::lock_guard g(m);
                tasks.push_back(task);
            }
        });
    }
    for (auto& th : launchers) th.join();
    // All launchers have been joined, so no lock is needed. It precedes the assertion so that
    // TearDown also covers the children when the count is wrong.
    launched_.insert(launched_.end(), tasks.begin(), tasks.end());
    ASSERT_EQ(tasks.size(), static_cast<size_t>(kChildren));
    EXPECT_TRUE(waitUntil(ended->m, ended->cv, kWait, [&] { return ended->calls == kChildren; }));
    for (const auto& task : tasks) {
        EXPECT_FALSE(task->isRunning());
        EXPECT_TRUE(task->exitStatus().has_value());
        // Gone, or (the number reused) no longer a child of ours.
        EXPECT_NE(parentOf(task->processIdentifier()), ::getpid()) << task->description();
    }
}

TEST_F(TaskTest, LaunchFailuresGiveNullAndThePosixError) {
    const fs::path tmp = std::getenv("TMPDIR");
    const fs::path file = tmp / "plain-file";
    // The temporary stream closes at the end of the statement, so the file is on disk before any
    // case uses it.
    std::ofstream(file) << "x";
    struct Case {
        const char* name;
        fs::path executable;
        std::optional<fs::path> folder;
        int err;
    };
    // The two folder cases use a valid executable, so the error can only come from changing
    // directory. The relative and empty paths expect EINVAL rather than a search along PATH.
    const std::vector<Case> cases = {
        {"missing file", "/nonexistent", std::nullopt, ENOENT},
        {"a folder", "/", std::nullopt, EACCES},
        {"path through a file", file / "x", std::nullopt, ENOTDIR},
        {"missing folder", TWK_TASK_CHILD, tmp / "no-such-folder", ENOENT},
        {"folder is a file", TWK_TASK_CHILD, file, ENOTDIR},
        {"relative executable", "task_child", std::nullopt, EINVAL},
        {"empty executable", "", std::nullopt, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskSpec spec;
        spec.executable = c.executable;
        spec.arguments = {"--exit", "0"};
        spec.currentDirectory = c.folder;
        ErrorPtr error;
        // Bypasses the fixture's launch(), which would record the expected null as a failure.
        EXPECT_EQ(Task::launch(spec, &error), nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, kPOSIXErrorDomain);
        EXPECT_EQ(error->code, c.err) << error->localizedDescription();
    }
}

TEST_F(TaskTest, WaitUntilExitTimesOutThenSeesTheEnd) {
    TaskPtr task = launch(child({"--sleep", "30"}));
    ASSERT_TRUE(task);
    auto start = std::chrono::steady_clock::now();
    // A timeout is only a false result: the child keeps running and can be waited for again.
    EXPECT_FALSE(task->waitUntilExit(0.2));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_TRUE(task->isRunning());
    EXPECT_TRUE(task->terminate());
    EXPECT_TRUE(task->waitUntilExit(kWait));
    EXPECT_FALSE(task->isRunning());
    EXPECT_EQ(task->terminationSignal(), SIGTERM);
    // Exit status and terminating signal exclude each other, so a killed child has no status.
    EXPECT_EQ(task->exitStatus(), std::nullopt);
    // The end is remembered, so even a wait of zero seconds succeeds once it has been seen.
    EXPECT_TRUE(task->waitUntilExit(0));
}

TEST_F(TaskTest, IgnoredTerminationSurvivesUntilKill) {
    // Options run in order: SIGTERM is ignored before "ready" is written, so seeing that text
    // proves the signal can no longer end the child.
    TaskSpec spec = child({"--ignore-term", "--write", hex("ready\n"), "--sleep", "30"});
    spec.standardOutput = Stdio::Pipe;
    TaskPtr task = launch(spec);
    ASSERT_TRUE(task);
    auto out = Capture::attach(*task, Task::Stream::StandardOutput, queue_);
    ASSERT_TRUE(out->waitFor("ready\n"));
    // True means the signal was sent, not that the child ended.
    EXPECT_TRUE(task->terminate());
    EXPECT_FALSE(task->waitUntilExit(0.3));
    EXPECT_TRUE(task->isRunning());
    EXPECT_TRUE(task->sendSignal(SIGKILL));
    EXPECT_TRUE(task->waitUntilExit(kWait));
    EXPECT_EQ(task->terminationSignal(), SIGKILL);
}

TEST_F(TaskTest, SignalAfterReapingIsRefused) {
    TaskPtr task = launch(child({"--exit", "0"}));
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->waitUntilExit(kWait));
    // Reaped: the number may belong to another process by now; nothing may reach it.
    EXPECT_FALSE(task->sendSignal(SIGKILL));
    EXPECT_FALSE(task->terminate());
    // Signal 0 merely probes whether a pid exists, yet it is refused too, because the number could
    // now answer for a stranger.
    EXPECT_FALSE(task->sendSignal(0));
    EXPECT_EQ(task->exitStatus(), 0);
}

// Lines of standard output through LineSplitter and decodeLossy, as consumers read them.
struct LineReader {
    std::mutex m;
    std::condition_variable cv;
    // Holds the unfinished line between chunks. It is touched only in the handler, under m.
    LineSplitter splitter;
    std::vector<std::string> lines;
    bool done = false;

    static std::shared_ptr<LineReader> attach(Task& task, QueuePtr queue) {
        auto r = std::make_shared<LineReader>();
        task.setOutputHandler(Task::Stream::StandardOutput, std::move(queue), [r](std::span<const uint8_t> chunk) {
            std::lock_guard g(r->m);
            // Decoding is done on whole lines, never on chunks. A character cut by a chunk border
            // is joined again before the decoder sees it.
            auto add = [&](std::string_view line) { r->lines.push_back(utf8::decodeLossy(line)); };
            if (chunk.empty()) {
                // Hands over a last line that had no newline; without it "CONNECTED" in the third
                // case would be lost.
                r->splitter.finish(add);
                r->done = true;
            } else {
                r->splitter.push(chunk, add);
            }
            r->cv.notify_all();
        });
        return r;
    }
};

TEST_F(TaskTest, LinesSurviveSplitCharactersAndInvalidBytes) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;  // each written separately, with a pause after it
        std::vector<std::string> expected;
    };
    // é is C3 A9 and the euro sign E2 82 AC, and each is cut between two writes. FF can never
    // occur in UTF-8, so it must become one U+FFFD without harming its neighbours.
    const std::vector<Case> cases = {
        {"é split across two writes",
         {"first line\ncaf\xC3", "\xA9 au lait\nlast line\n"},
         {"first line", "caf\u00E9 au lait", "last line"}},
        {"a stray 0xFF",
         {"before\nbad \xFF byte\nafter\n"},
         {"before", "bad \uFFFD byte", "after"}},
        {"split character and stray byte in one line, no final newline",
         {"state: \xE2\x82", "\xAC \xFF ok\nCONNECTED"},
         {"state: \u20AC \uFFFD ok", "CONNECTED"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--write"};
        // The 50 ms pause gives the reader time to take each piece before the next arrives, so the
        // cut inside a character most likely falls between two chunks.
        for (const auto& w : c.writes) args.push_back(hex(w) + ":50");
        TaskSpec spec = child(args);
        spec.standardOutput = Stdio::Pipe;
        TaskPtr task = launch(spec);
        ASSERT_TRUE(task);
        auto reader = LineReader::attach(*task, queue_);
        ASSERT_TRUE(waitUntil(reader->m, reader->cv, kWait, [&] { return reader->done; }));
        std::lock_guard g(reader->m);
        EXPECT_EQ(reader->lines, c.expected);
    }
}

TEST_F(TaskTest, OutputWaitsInThePipeUntilAHandlerIsSet) {
    TaskSpec spec = child({"--write", hex("kept\n"), "--exit", "0"});
    spec.standardOutput = Stdio::Pipe;
    spec.standardError = Stdio::Pipe;
    TaskPtr task = launch(spec);
    ASSERT_TRUE(task);
    // The child ends before anyone reads: termination and end of file are separate events.
    ASSERT_TRUE(task->waitUntilExit(kWait));
    auto out = Capture::attach(*task, Task::Stream::StandardOutput, queue_);
    auto err = Capture::attach(*task, Task::Stream::StandardError, queue_);
    ASSERT_TRUE(out->waitEof());
    ASSERT_TRUE(err->waitEof());
    // Lets callbacks already queued finish, so a second end of file would be counted below.
    queue_->sync([] {});
    std::lock_guard g(out->m);
    EXPECT_EQ(out->bytes, "kept\n");
    EXPECT_EQ(out->eofs, 1);
    EXPECT_FALSE(out->chunkAfterEof);
    // A pipe the child never wrote to still delivers its end of file, and nothing else.
    EXPECT_EQ(err->bytes, "");
    EXPECT_EQ(err->eofs, 1);
}

TEST_F(TaskTest, ChunksOfOnePipeArriveInOrderOneAtATimeOnAConcurrentQueue) {
    std::vector<std::string> args = {"--write"};
    std::string expected;
    // Numbered pieces of four bytes, "000|" to "039|", make a swapped or lost chunk visible in the
    // comparison. The 1 ms pauses encourage many small chunks.
    for (int i = 0; i < 40; ++i) {
        std::string piece = fmt::format("{:03}|", i);
        expected += piece;
        args.push_back(hex(piece) + ":1");
    }
    // Large blocks as well, more than a pipe buffer in all (each argument stays under the kernel's limit).
    for (char fill : {'w', 'x', 'y', 'z'}) {
        // Each block is 51200 bytes, so its argument has 102400 hex digits. The four together come
        // to 204800 bytes, several times the usual 64 KiB pipe.
        std::string big(50 * 1024, fill);
        expected += big;
        args.push_back(hex(big));
    }
    TaskSpec spec = child(args);
    spec.standardOutput = Stdio::Pipe;
    TaskPtr task = launch(spec);
    ASSERT_TRUE(task);
    QueuePtr concurrent = dispatch::concurrentQueue("TaskTest_c");
    auto out = Capture::attach(*task, Task::Stream::StandardOutput, concurrent);
    // Waiting for the end of file first keeps the pipe drained; the child could not finish its
    // large writes otherwise.
    ASSERT_TRUE(out->waitEof());
    EXPECT_TRUE(task->waitUntilExit(kWait));
    std::lock_guard g(out->m);
    EXPECT_EQ(out->bytes, expected);
    EXPECT_FALSE(out->overlapped);
    EXPECT_FALSE(out->chunkAfterEof);
    EXPECT_EQ(out->eofs, 1);
}

TEST_F(TaskTest, InputPipeFeedsTheChild) {
    TaskSpec spec;
    spec.executable = "/bin/cat";
    spec.standardInput = Stdio::Pipe;
    spec.standardOutput = Stdio::Pipe;
    TaskPtr task = launch(spec);
    ASSERT_TRUE(task);
    // Attached before any input is written, so cat's output is drained while the large block goes
    // in. With nobody reading, both pipes could fill and each side would wait for the other.
    auto out = Capture::attach(*task, Task::Stream::StandardOutput, queue_);
    std::string big(100 * 1024, 'b');  // more than the pipe holds: writeInput waits for the reader
    EXPECT_TRUE(task->writeInput(asBytes("hello\n")));
    EXPECT_TRUE(task->writeInput(asBytes(big)));
    // Gives cat its end of input. Without it neither the end of file on its output nor its exit
    // would come.
    task->closeInput();
    EXPECT_FALSE(task->writeInput(asBytes("late\n")));
    ASSERT_TRUE(out->waitEof());
    EXPECT_EQ(out->text(), "hello\n" + big);
    EXPECT_TRUE(task->waitUntilExit(kWait));
    EXPECT_EQ(task->exitStatus(), 0);
}

TEST_F(TaskTest, WritingToAChildThatStoppedReadingFails) {
    TaskSpec spec = child({"--exit", "0"});
    spec.standardInput = Stdio::Pipe;
    TaskPtr task = launch(spec);
    ASSERT_TRUE(task);
    // Once the child has exited, the read end of its input is closed, so the write fails for
    // certain instead of landing in the pipe buffer.
    ASSERT_TRUE(task->waitUntilExit(kWait));
    EXPECT_FALSE(task->writeInput(asBytes("nobody reads\n")));  // EPIPE, not a signal
}

TEST_F(TaskTest, HandlersRunAfterTheCallerDropsTheTask) {
    auto ended = std::make_shared<Ended>();
    std::shared_ptr<Capture> out;
    {
        // The 20 ms pause between the writes makes it likely that the child is still running when
        // the block ends and the last local reference goes away.
        TaskSpec spec = child({"--write", hex("one\n") + ":20", hex("two\n"), "--exit", "4"});
        spec.standardOutput = Stdio::Pipe;
        ErrorPtr error;
        // Not launched through the fixture, since launched_ would keep a reference and the task
        // would never be dropped.
        TaskPtr task = Task::launch(spec, &error);
        ASSERT_TRUE(task);
        task->setTerminationHandler(queue_, ended->handler(ended));
        out = Capture::attach(*task, Task::Stream::StandardOutput, queue_);
    }
    ASSERT_TRUE(ended->waitCalled());
    ASSERT_TRUE(out->waitEof());
    EXPECT_EQ(out->text(), "one\ntwo\n");
    {
        std::lock_guard g(ended->m);
        EXPECT_EQ(ended->status, 4);
    }
}

TEST_F(TaskTest, DescriptionNamesPidAndPath) {
    TaskPtr task = launch(child({"--exit", "0"}));
    ASSERT_TRUE(task);
    // The text is compared whole, so any change to the format of the description has to be made
    // here too.
    EXPECT_EQ(task->description(), fmt::format("<Task {} {}>", task->processIdentifier(), TWK_TASK_CHILD));
    EXPECT_EQ(task->launchPath(), fs::path(TWK_TASK_CHILD));
    EXPECT_TRUE(task->waitUntilExit(kWait));
}

}  // namespace
}  // namespace platform
