// The real helper binary, started as a child process against a private root.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HelperTestSupport.h"
#include "crossproject_shared/TWKCtl.h"
#include "crossproject_shared/TWKCtlContract.h"
#include "platform/dispatch.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/task.hpp"
#include "platform/scprefs/Seed.h"
#include "platform/xpc/Connection.h"
#include "platform/xpc/Wire.h"
#include "tarnwick-ctl/TWKCtlHelperMain.h"
#include "netprefs/LockHolder.h"

// Starts the real helper binary as a child process against a temporary root and judges it from
// outside: by its replies, its log, its standard error and the files it leaves. A typical test
// writes a policy, launches the helper, waits until the ready line is in the log and then sends
// commands in-process, through the probe program or as raw bytes on the socket. Waiting first
// matters, because the socket and the log belong to another process that starts in its own time.
// The fixture skips its tests unless the test program is pid 1, and the last test makes that true
// by running this same program again in new namespaces.
extern char** environ;

namespace {

using platform::ErrorPtr;
using platform::Value;
using twktest::kWait;
namespace xpc = platform::xpc;
namespace stdfs = std::filesystem;

// Tests take this text in the log as the sign that the helper now serves its socket. The prepared
// log contents hold only hex digits and line feeds, so they can't satisfy the wait by themselves.
constexpr std::string_view kReadyLine = "XPC initialized. Dispatching main.";

// The test's environment without the system root and systemd's variables, plus the given root.
std::vector<std::string> childEnvironment(const std::optional<stdfs::path>& sysroot) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        // The old root goes first so that the name appears once in the child's list. Inherited
        // LISTEN_FDS and LISTEN_PID would speak of descriptors given to the test, not to the
        // helper.
        if (entry.starts_with("TARNWICK_SYSROOT=") || entry.starts_with("LISTEN_")) continue;
        env.emplace_back(entry);
    }
    // Without a root the variable stays unset, which ConfigOptionMovesEveryPathWithoutASystemRoot
    // needs: there the policy's own paths count as they stand.
    if (sysroot) env.push_back("TARNWICK_SYSROOT=" + sysroot->string());
    return env;
}

// A missing or unreadable file reads as empty text, so waits may look before the helper has made
// the file. Callers can't tell a missing file from an empty one.
std::string readText(const stdfs::path& file) {
    auto bytes = platform::fs::readFile(file);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Waits, without polling, until the file's text satisfies the test: inotify on the file's folder and
// its parent (the folder may not exist yet), re-armed before each look at the file.
bool waitForFile(const stdfs::path& file, const std::function<bool(const std::string&)>& test,
                 double seconds = kWait) {
    // Non-blocking, because the loop below empties the queue by reading until nothing is left; a
    // blocking descriptor would hang on that last read.
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool found = false;
    for (;;) {
        ::inotify_add_watch(fd, file.parent_path().parent_path().c_str(), IN_CREATE | IN_MOVED_TO);
        ::inotify_add_watch(fd, file.parent_path().c_str(),
                            IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB);
        // The watches are in place before this look, so a write that lands between the look and
        // poll leaves an event queued and poll returns at once. Adding a watch again for a folder
        // already watched just renews it, while a folder made since the last round is now picked
        // up.
        if (test(readText(file))) {
            found = true;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time is checked after the look, so the file is examined at least once even with a
        // bound of zero, and once more after poll has used up the remaining time.
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // An interrupted poll is no failure: the loop goes round and looks again with the time
        // that is left.
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        char buffer[4096];
        // What the events say doesn't matter, only that something changed. Left unread, they would
        // make each later poll return at once and turn the wait into a busy loop.
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    }
    ::close(fd);
    return found;
}

// Searches the whole file on each look, so text written before the call counts too. To wait for a
// new line, the text must be one that can't already be there.
bool waitForFileContaining(const stdfs::path& file, std::string_view text, double seconds = kWait) {
    return waitForFile(file, [&](const std::string& content) { return content.find(text) != std::string::npos; },
                       seconds);
}

// Standard output and error of a child, gathered until both ended.
struct Output {
    // Guards the two texts and the counter, which the dispatch queue writes while the test thread
    // reads them.
    std::mutex mutex;
    std::condition_variable cv;
    std::string out, err;
    // Grows by one when a stream reports its end, so it reaches 2 when both streams were attached.
    int ended = 0;

    // Takes a number of streams, not the bit mask that attachOutput takes: 2 here means both have
    // ended. A false result means that the time ran out first.
    bool waitForEnd(int streams) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::duration<double>(kWait), [&] { return ended >= streams; });
    }
};

// Streams: 1 standard output, 2 standard error. The handlers keep the output alive.
void attachOutput(const std::shared_ptr<Output>& output, const platform::TaskPtr& task, int streams) {
    // One serial queue serves both streams, so their chunks are handled one after another.
    auto queue = platform::dispatch::serialQueue("output_q");
    // Builds a handler for one text of Output, chosen by a pointer to member. The outer lambda may
    // hold the pointer by reference because it is used only in this call; the inner one copies the
    // shared pointer, since it runs after this function has returned.
    auto add = [&output](std::string Output::*field) {
        return [output, field](std::span<const uint8_t> chunk) {
            std::lock_guard guard(output->mutex);
            if (chunk.empty()) {
                // An empty chunk is the end of the stream, not output. It is counted so that
                // waitForEnd can tell complete output from output still under way.
                ++output->ended;
            } else {
                ((*output).*field).append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            }
            output->cv.notify_all();
        };
    };
    // The argument is a bit mask: 1 and 2 pick one stream, 3 picks both. A stream picked here must
    // have been set to a pipe in the task's spec.
    if (streams & 1) task->setOutputHandler(platform::Task::Stream::StandardOutput, queue, add(&Output::out));
    if (streams & 2) task->setOutputHandler(platform::Task::Stream::StandardError, queue, add(&Output::err));
}

// The helper as a child process; killed at the end of its scope whatever happened.
class Helper {
public:
    // A failed launch is recorded as a test failure and leaves the task null; the destructor then
    // has nothing to stop.
    Helper(std::vector<std::string> arguments, std::vector<std::string> environment)
        : output_(std::make_shared<Output>()) {
        platform::TaskSpec spec;
        spec.executable = TWK_CTL_PROGRAM;
        spec.arguments = std::move(arguments);
        spec.environment = std::move(environment);
        spec.standardError = platform::Stdio::Pipe;
        ErrorPtr error;
        task_ = platform::Task::launch(spec, &error);
        EXPECT_NE(task_, nullptr) << error;
        // Mask 2: just standard error is a pipe here, and its text is what failing assertions
        // print.
        if (task_) attachOutput(output_, task_, 2);
    }
    // Tests hold the helper as a local variable while the temporary root belongs to the fixture,
    // so the process is killed and waited for before the root goes away, also when an assertion
    // leaves the test early.
    ~Helper() {
        if (!task_) return;
        if (task_->sendSignal(SIGKILL)) task_->waitUntilExit(kWait);
    }
    // A copy would own the same process and kill it when the first of the two went out of scope.
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    const platform::TaskPtr& task() const { return task_; }
    // Returns a copy made under the lock, because the queue may append more while the caller uses
    // the text.
    std::string standardError() {
        std::lock_guard guard(output_->mutex);
        return output_->err;
    }

private:
    platform::TaskPtr task_;
    std::shared_ptr<Output> output_;
};

// The status is empty when the probe could not be launched, which differs from any exit code a row
// expects.
struct ProbeResult {
    std::optional<int> status;
    std::string out, err;
};

// Runs the probe to its end and returns its exit status with both texts. A launch failure or a
// timeout is recorded as a test failure, yet the caller still gets a result, possibly an
// incomplete one.
ProbeResult runProbe(std::vector<std::string> arguments, const std::vector<std::string>& environment) {
    platform::TaskSpec spec;
    spec.executable = TWK_CTL_PROBE;
    spec.arguments = std::move(arguments);
    spec.environment = environment;
    spec.standardOutput = platform::Stdio::Pipe;
    spec.standardError = platform::Stdio::Pipe;
    ErrorPtr error;
    auto task = platform::Task::launch(spec, &error);
    EXPECT_NE(task, nullptr) << error;
    if (!task) return {};
    auto output = std::make_shared<Output>();
    attachOutput(output, task, 3);
    EXPECT_TRUE(task->waitUntilExit(kWait));
    // The exit alone isn't enough: the handlers run on another queue and may still have chunks to
    // append. Waiting for both ends makes the texts complete before they are compared byte for
    // byte.
    EXPECT_TRUE(output->waitForEnd(2));
    std::lock_guard guard(output->mutex);
    return ProbeResult{task->exitStatus(), output->out, output->err};
}

struct Reply {
    ErrorPtr error;
    std::optional<Value> reply;
};

// Turns the asynchronous send into a blocking call: the handler stores the result and signals, and
// this thread waits. When no answer comes in time, the test fails and the result has neither error
// nor reply, so a null error alone doesn't prove success.
Reply sendThrough(const xpc::ConnectionPtr& connection, std::string_view command, const Value* args = nullptr) {
    struct Box {
        std::mutex mutex;
        Reply result;
        platform::dispatch::Semaphore done;
    };
    // Shared with the handler, since a reply that arrives after the timeout would otherwise write
    // into a stack frame that is gone.
    auto box = std::make_shared<Box>();
    TWKCtl ctl;
    ctl.sendCommand(command, args, connection, [box](ErrorPtr error, std::optional<Value> reply) {
        {
            // The inner scope lets go of the lock before the signal, so the woken thread doesn't
            // have to wait for it.
            std::lock_guard guard(box->mutex);
            box->result = Reply{std::move(error), std::move(reply)};
        }
        box->done.signal();
    });
    EXPECT_TRUE(box->done.waitFor(kWait));
    std::lock_guard guard(box->mutex);
    return box->result;
}

// get-version over a fresh connection to the socket, made by the send itself.
Reply getVersion(const stdfs::path& socket) {
    auto connection = xpc::Connection::createWithSocketPath(socket, platform::dispatch::serialQueue("conn_q"), 0);
    connection->setEventHandler([](const xpc::Event&) {});
    Reply reply = sendThrough(connection, kTWKCtlCommandGetVersion);
    // Each call therefore is a client that comes and leaves, which the tests use to show that the
    // helper goes on serving after a departure.
    connection->cancel();
    return reply;
}

// Compared as a whole object, so an extra key in the reply fails a test just as a wrong version
// does.
const Value kVersionReply = {{"version", kTWKHelperVersion}};

// 2 MiB of 8-byte records "<7 hex digits>\n" counting up from 0.
std::string counterPattern() {
    // Each record names its own position, so a cut at the wrong place shows. With a limit of 1 MiB
    // there are 262144 records, 0000000 to 003ffff, and the second half begins with 0020000.
    std::string text;
    text.reserve(2 * kTWKCtlLogMaxBytes);
    for (uint32_t i = 0; text.size() < 2 * kTWKCtlLogMaxBytes; ++i) text += fmt::format("{:07x}\n", i);
    return text;
}

// A client leaving the real helper makes it stop every openvpn and stunnel process it can see, so these
// tests run only as pid 1 of a PID namespace of their own (see TWKCtlHelperProcessPidNamespaceTest).
class TWKCtlHelperProcessTest : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so no helper is started outside the
    // namespace. The folder for the log's own directory isn't made here, because one test checks
    // that the helper makes it.
    void SetUp() override {
        if (::getpid() != 1) GTEST_SKIP() << "runs inside its own PID namespace, through its CTest entry";
        root_.makeDir("run");
        root_.makeDir("var/log");
    }

    // Lists the test program itself as a client, plus the given executables. The value none for
    // apply means that network preferences are stored but not applied.
    stdfs::path writePolicy(std::vector<std::string> moreExecutables = {}) {
        return root_.writePolicy(
            Value{{"clients", twktest::clientsForSelf(std::move(moreExecutables))}, {"apply", "none"}});
    }
    // Policies written by writePolicy name neither socket nor log folder, so this path and the
    // next are the defaults placed under the system root.
    stdfs::path socket() const { return root_ / "run/tarnwick-ctl.sock"; }
    stdfs::path logFile() const { return root_ / "var/log/tarnwick/tarnwick-ctl.log"; }
    std::vector<std::string> environment() const { return childEnvironment(root_.path()); }

    // GoogleTest builds a new fixture object for each test, so no test sees the files of another.
    twktest::TempRoot root_;
};

TEST_F(TWKCtlHelperProcessTest, ServesGetVersionAndKeepsServingAfterClientsLeave) {
    writePolicy();
    // Checked beforehand, or the later look at the folder would prove nothing about the helper
    // having made it.
    ASSERT_FALSE(stdfs::exists(root_ / "var/log/tarnwick"));
    Helper helper({}, environment());
    ASSERT_TRUE(waitForFileContaining(logFile(), kReadyLine)) << helper.standardError();
    // The missing log folder was made.
    EXPECT_TRUE(stdfs::is_directory(root_ / "var/log/tarnwick"));

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Reply reply = getVersion(socket());
        EXPECT_EQ(reply.error, nullptr) << reply.error;
        EXPECT_EQ(reply.reply, kVersionReply);
    }
    // Every client has gone; the helper still runs and serves.
    EXPECT_FALSE(helper.task()->waitUntilExit(0.2));
    EXPECT_EQ(getVersion(socket()).reply, kVersionReply);
    EXPECT_TRUE(helper.task()->isRunning());
}

TEST_F(TWKCtlHelperProcessTest, StartsWithTheLastMebibyteOfAnOverlongLog) {
    writePolicy();
    const std::string pattern = counterPattern();
    root_.makeDir("var/log/tarnwick");
    // The log must be overlong before the helper starts, since the cut under test is the one made
    // at start-up.
    ASSERT_TRUE(platform::fs::writeFileAtomically(logFile(), pattern, 0644));
    Helper helper({}, environment());
    ASSERT_TRUE(waitForFileContaining(logFile(), kReadyLine)) << helper.standardError();
    EXPECT_EQ(getVersion(socket()).reply, kVersionReply);

    const std::string log = readText(logFile());
    // The helper adds its own lines after the cut, so the log may be longer than the limit. A
    // shorter one would make the comparison below meaningless.
    ASSERT_GE(log.size(), kTWKCtlLogMaxBytes);
    // The first mebibyte of the log must be the second half of the pattern, byte for byte: the
    // first record left is 0020000 and the last is 003ffff. The helper's own lines follow after
    // it.
    EXPECT_TRUE(log.compare(0, kTWKCtlLogMaxBytes, pattern, pattern.size() - kTWKCtlLogMaxBytes,
                            kTWKCtlLogMaxBytes) == 0)
        << log.substr(0, 64);
    EXPECT_NE(helper.standardError().find("Shortening tarnwick-ctl log"), std::string::npos);
}

TEST_F(TWKCtlHelperProcessTest, UpkeepCutsTheLogAgainOnEachRun) {
    writePolicy();
    std::vector<std::string> env;
    // An inherited scale is dropped first, so that the value set below is the one and only entry
    // of that name.
    for (auto& entry : environment()) {
        if (!entry.starts_with("TARNWICK_TIME_SCALE=")) env.push_back(entry);
    }
    // At this scale 1.2 s stands for 1200 s of unscaled time, which a test could not wait for.
    env.push_back("TARNWICK_TIME_SCALE=0.001");  // a run every 1.2 s
    Helper helper({}, env);
    ASSERT_TRUE(waitForFileContaining(logFile(), kReadyLine)) << helper.standardError();

    // The log grows past its limit while the helper serves.
    const std::string pattern = counterPattern();
    {
        // Append mode puts the records after whatever the helper has written by then, even if it
        // writes at the same moment.
        int fd = ::open(logFile().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, pattern.data(), pattern.size()), static_cast<ssize_t>(pattern.size()));
        ::close(fd);
    }
    // The last 8 bytes are the record 003ffff with its line feed, which any correct cut must keep.
    const std::string lastRecord = pattern.substr(pattern.size() - 8);
    // Three signs of a proper cut: the size is back near the limit, with 4096 bytes of room for
    // lines logged since; the newest record is still there; the oldest is gone. Size alone would
    // also accept a log that was simply emptied.
    EXPECT_TRUE(waitForFile(logFile(), [&](const std::string& log) {
        return log.size() <= kTWKCtlLogMaxBytes + 4096 && log.find(lastRecord) != std::string::npos &&
               log.find("0000000\n") == std::string::npos;
    })) << helper.standardError();
    EXPECT_EQ(getVersion(socket()).reply, kVersionReply);
}

// Start-up fails here on purpose. The log must be shortened all the same, which shows that the
// upkeep comes before the socket is made.
TEST_F(TWKCtlHelperProcessTest, RegularFileAtTheSocketPathEndsStartUpAfterTheUpkeep) {
    writePolicy();
    const std::string pattern = counterPattern();
    root_.makeDir("var/log/tarnwick");
    ASSERT_TRUE(platform::fs::writeFileAtomically(logFile(), pattern, 0644));
    ASSERT_TRUE(platform::fs::writeFileAtomically(socket(), "not a socket", 0644));

    Helper helper({}, environment());
    // There is no ready line to wait for in this case; the exit itself is the event.
    ASSERT_TRUE(helper.task()->waitUntilExit(kWait));
    EXPECT_EQ(helper.task()->exitStatus(), 1);
    // The file in the way must be neither removed nor replaced.
    EXPECT_EQ(readText(socket()), "not a socket");

    const std::string log = readText(logFile());
    ASSERT_GE(log.size(), kTWKCtlLogMaxBytes);
    EXPECT_TRUE(log.compare(0, kTWKCtlLogMaxBytes, pattern, pattern.size() - kTWKCtlLogMaxBytes,
                            kTWKCtlLogMaxBytes) == 0);
    ASSERT_TRUE(log.ends_with("\n"));
    // The search starts before the final line feed, so it finds the one that ends the line before.
    // For "a\nb\n", of size 4, it starts at index 2, finds index 1 and the last line is "b\n". The
    // assertion above makes sure that the text does end in a line feed.
    const std::string lastLine = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_TRUE(lastLine.ends_with("\tERROR\ttarnwick-ctl failed to create XPC service\n")) << lastLine;
}

TEST_F(TWKCtlHelperProcessTest, ConfigOptionMovesEveryPathWithoutASystemRoot) {
    const stdfs::path sock = root_.makeDir("sock") / "ctl.sock";
    // This folder and the log folder are not made by the test, so the ready line and the state
    // file appear only if the helper makes them.
    const stdfs::path state = root_ / "state";
    const stdfs::path logs = root_ / "logs";
    const stdfs::path policy = root_.writePolicy(Value{{"socket", sock.string()},
                                                       {"state_dir", state.string()},
                                                       {"log_dir", logs.string()},
                                                       {"run_dir", (root_ / "rundir").string()},
                                                       {"clients", twktest::clientsForSelf()},
                                                       {"apply", "none"}},
                                                 "policy.json");
    // With no system root in the environment, the option and the absolute paths in the policy are
    // what keep the helper inside the temporary folder.
    Helper helper({"--config", policy.string()}, childEnvironment(std::nullopt));
    ASSERT_TRUE(waitForFileContaining(logs / "tarnwick-ctl.log", kReadyLine)) << helper.standardError();
    EXPECT_EQ(getVersion(sock).reply, kVersionReply);

    auto connection = xpc::Connection::createWithSocketPath(sock, platform::dispatch::serialQueue("conn_q"), 0);
    connection->setEventHandler([](const xpc::Event&) {});
    // A command with arguments and a lasting effect: it proves that the state folder moved as
    // well, not just the socket and the log.
    const Value args = {{"path", "/usr"}};
    Reply reply = sendThrough(connection, kTWKCtlCommandSetAppBundlePath, &args);
    connection->cancel();
    EXPECT_EQ(reply.error, nullptr) << reply.error;
    EXPECT_EQ(readText(state / "tarnwick-app-bundle-path"), "/usr");
    // The default socket place under the root must stay empty, or the helper would have used two
    // places.
    EXPECT_FALSE(stdfs::exists(root_ / "run/tarnwick-ctl.sock"));
}

TEST_F(TWKCtlHelperProcessTest, ProbeTalksToTheHelperOnlyWhileListed) {
    // Links in the path are resolved, so the policy names the probe's file itself.
    const std::string probe = stdfs::canonical(TWK_CTL_PROBE).string();
    const stdfs::path policy = writePolicy({probe});
    Helper helper({}, environment());
    ASSERT_TRUE(waitForFileContaining(logFile(), kReadyLine)) << helper.standardError();

    struct Row {
        std::vector<std::string> arguments;
        int status;
        std::string out, err;
    };
    // Rows are compared byte for byte, line feed included, with results on standard output and
    // errors on standard error. Those without a socket option find the helper through the system
    // root in the environment. The last one names a socket that doesn't exist, so it fails without
    // reaching the helper.
    const std::vector<Row> rows = {
        {{"get-version"}, 0, "{\"version\":6967}\n", ""},
        {{"set-app-bundle-path", R"({"path":"/usr"})"}, 0, "{}\n", ""},
        {{"get_status"}, 1, "", "com.dovrekzo.Tarnwick 20033 unknown_command\n"},
        {{"--socket", socket().string(), "--timeout", "20", "get-version"}, 0, "{\"version\":6967}\n", ""},
        {{"--socket", (root_ / "run/none.sock").string(), "get-version"}, 1, "",
         "com.dovrekzo.Tarnwick 20030 send_xpc_unexpected_err: XPC connection invalid.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments.front());
        ProbeResult result = runProbe(row.arguments, environment());
        EXPECT_EQ(result.status, row.status) << result.err;
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err, row.err);
    }
    // The effect of the second row, looked up under the default state folder because this policy
    // names none.
    EXPECT_EQ(readText(root_ / "var/lib/tarnwick/tarnwick-app-bundle-path"), "/usr");
    ASSERT_TRUE(waitForFileContaining(logFile(), "\tReceived command \"get-version\" in helper with 0 bytes.\n"));

    // Unlisted, the probe is cut off unread.
    root_.writePolicy(Value{{"clients", twktest::clientsForSelf()}, {"apply", "none"}});
    // The policy was rewritten while the helper runs, with no restart in between, so the refusal
    // shows that the new contents count for the next client.
    ProbeResult refused = runProbe({"--timeout", "20", "get-version"}, environment());
    EXPECT_EQ(refused.status, 1);
    // Here a connection was made and then dropped, which reads differently from the invalid
    // connection of the missing socket above. The text is matched exactly as it is spelled.
    EXPECT_EQ(refused.err, "com.dovrekzo.Tarnwick 20030 send_xpc_unexpected_err: XPC connection interupted.\n");

    // An unsafe policy file refuses everyone, with one line per attempt.
    writePolicy({probe});
    ::chmod(policy.c_str(), 0664);
    // Mode 0664 lets the group write the policy, and that alone makes the helper refuse a probe
    // that the policy lists.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ProbeResult result = runProbe({"get-version"}, environment());
        EXPECT_EQ(result.status, 1) << result.err;
    }
    // The test program is refused too, although listed, so the file's mode outweighs its contents.
    EXPECT_EQ(getVersion(socket()).reply, std::nullopt);
    ASSERT_TRUE(waitForFileContaining(logFile(), "Refused client pid " + std::to_string(::getpid())));
    const std::string log = readText(logFile());
    size_t policyLines = 0;
    // Moving one place past each match lets the next search find a later one instead of the same
    // one again.
    for (size_t at = 0; (at = log.find("\tRefusing client: policy file ", at)) != std::string::npos; ++at) ++policyLines;
    // The policy's problem is written once for each change of the file, not for every client.
    EXPECT_EQ(policyLines, 1u);
    // No command of a refused client was ever read.
    EXPECT_EQ(log.find("Received command \"get-version\" in helper with 0 bytes.",
                       log.find("Refused client pid")),
              std::string::npos);
}

// systemd socket activation: the socket arrives bound and listening as fd 3.
TEST_F(TWKCtlHelperProcessTest, ServesTheSocketHandedOverBySystemd) {
    writePolicy();
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
    // Listening begins before the fork, so a client can connect while the helper is still starting
    // and waits in the queue. That is why this test sends without waiting for the ready line.
    ASSERT_EQ(::listen(listener, 16), 0);

    // Everything the child needs is made before fork: after it, only async-signal-safe calls.
    std::vector<std::string> env = environment();
    env.push_back("LISTEN_FDS=1");
    // The child's pid isn't known until after the fork, so 20 null characters keep room for its
    // digits. This entry must stay the last one, because the digits are later written through the
    // back of the list.
    env.push_back("LISTEN_PID=" + std::string(20, '\0'));
    std::vector<char*> envp;
    // The pointers are taken once the list is complete; another entry added later could move the
    // strings and leave them dangling.
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* pidDigits = env.back().data() + std::strlen("LISTEN_PID=");
    std::string program = TWK_CTL_PROGRAM;
    char* argv[] = {program.data(), nullptr};

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Descriptor 3 must survive exec. dup2 gives a copy without the close-on-exec flag, but
        // when the listener already is 3 it would change nothing, so the flag is cleared by hand.
        if (listener == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else if (::dup2(listener, 3) != 3) {
            ::_exit(126);
        }
        char reversed[20];
        int n = 0;
        // Digits come out lowest first and are then copied in reverse: pid 407 gives 7, 0, 4 and
        // is stored as 407. Plain arithmetic on the stack avoids the allocation that a string
        // conversion might make.
        for (pid_t self = ::getpid(); self > 0 && n < 20; self /= 10) reversed[n++] = static_cast<char>('0' + self % 10);
        for (int i = 0; i < n; ++i) pidDigits[i] = reversed[n - 1 - i];
        pidDigits[n] = '\0';
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(listener);
    // A pid file descriptor stands for this one process, so a later signal can't reach another
    // that was given the same number. It is called by number, without need of a library wrapper.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);
    // Kills and reaps the child whenever the test ends, including through an assertion that
    // returns early.
    struct Reaper {
        int pidfd;
        ~Reaper() {
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            siginfo_t info{};
            ::waitid(static_cast<idtype_t>(3) /* P_PIDFD */, static_cast<id_t>(pidfd), &info, WEXITED);
            ::close(pidfd);
        }
    } reaper{pidfd};

    Reply reply = getVersion(socket());
    EXPECT_EQ(reply.error, nullptr) << reply.error;
    EXPECT_EQ(reply.reply, kVersionReply);
    // The helper served the socket it was given, which is still in place.
    struct stat st {};
    // Looks at the path itself without following a link, so a link put in place of the socket
    // would be noticed.
    ASSERT_EQ(::lstat(socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

// ---- Hostile clients ----

size_t countOf(const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

// Counts the entries in the process's descriptor folder. When the folder can't be opened the count
// is 0, and an error on the way ends the loop with the number reached.
size_t openDescriptors(pid_t pid) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = stdfs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != stdfs::directory_iterator();
         it.increment(ec)) {
        ++n;
    }
    return n;
}

// A raw connection to the socket; -1 when it cannot be made.
int rawConnect(const stdfs::path& socket) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    // When no socket could be made, connect is not tried and the -1 is returned as it is.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the helper closed the connection (end of stream or reset) within the bound; whatever it
// sent before is read and dropped.
bool closedByHelper(int fd, double seconds = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted wait leads back to the top, where the deadline decides.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[65536];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A close is seen either as end of stream or as a reset; the reset comes when the other
        // side closes while bytes sent to it are still unread, as with frames it refuses.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
    }
}

// Repeats until all bytes are out, since one send may take just a part of a large frame. Without
// MSG_NOSIGNAL, a connection closed early by the helper would end the test program with SIGPIPE.
void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the helper may close first: that is what some rows expect
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Puts a four-byte length, highest byte first, before any payload, valid or not: 300 bytes give 00
// 00 01 2c. The wire encoder isn't used, so the tests can send payloads it would not produce.
std::string frameOf(const std::string& payload) {
    const auto n = static_cast<uint32_t>(payload.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
                       static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)} +
           payload;
}

// Builds a well-formed request with the wire encoder. Without data the entry is left out
// altogether instead of being sent empty.
std::string requestFrame(uint64_t id, const std::string& command, std::optional<std::string> data) {
    platform::xpc::wire::Envelope e;
    e.kind = platform::xpc::wire::Kind::Request;
    e.id = id;
    e.msg.emplace("command", xpc::MessageValue{xpc::ValueType::String, command});
    if (data) e.msg.emplace("data", xpc::MessageValue{xpc::ValueType::Data, std::move(*data)});
    return platform::xpc::wire::encodeFrame(e);
}

// The error code of the reply to the request, read from a raw connection; none when none came.
std::optional<int64_t> replyErrorCode(int fd) {
    std::string buffer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWait);
    while (std::chrono::steady_clock::now() < deadline) {
        if (buffer.size() >= 4) {
            const auto* p = reinterpret_cast<const uint8_t*>(buffer.data());
            const size_t n = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
            // A reply may arrive in pieces, so decoding waits until the length header and the
            // whole payload are in the buffer.
            if (buffer.size() >= 4 + n) {
                auto e = platform::xpc::wire::decodePayload(std::string_view(buffer).substr(4, n));
                if (!e) return std::nullopt;
                auto it = e->msg.find("error");
                if (it == e->msg.end()) return 0;
                ErrorPtr error = TWKCtl::unarchiveError(it->second.bytes);
                return error ? error->code : -1;
            }
        }
        // Waits at most a second at a time so that the deadline is looked at regularly; the total
        // may run over by about that much.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char chunk[65536];
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<size_t>(got));
    }
    return std::nullopt;
}

size_t residentKiB(pid_t pid) {
    const std::string status = readText(fmt::format("/proc/{}/status", pid));
    size_t at = status.find("VmRSS:");
    // Skips the six characters of the label; strtoull then passes over the blanks and stops at the
    // unit. A process that is gone gives 0.
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

// Replaces any inherited scale, so the list holds a single entry of that name.
std::vector<std::string> withTimeScale(const std::vector<std::string>& environment, const std::string& scale) {
    std::vector<std::string> env;
    for (const auto& entry : environment) {
        if (!entry.starts_with("TARNWICK_TIME_SCALE=")) env.push_back(entry);
    }
    env.push_back("TARNWICK_TIME_SCALE=" + scale);
    return env;
}

// A user the policy does not list floods the socket while the listed client is served.
TEST_F(TWKCtlHelperProcessTest, FloodOfRefusedConnectionsCostsLittleAndLocksNobodyOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the flood as another user";
    writePolicy();
    std::vector<std::string> env = withTimeScale(environment(), "0.2");  // the refusal window: 12 s
    Helper helper({}, env);
    ASSERT_TRUE(waitForFileContaining(logFile(), kReadyLine)) << helper.standardError();
    // The test's own folders must let nobody through to the socket (the test root is made 0700).
    for (stdfs::path p = root_ / "run"; p.string().starts_with("/tmp/twk-test-"); p = p.parent_path()) {
        ::chmod(p.c_str(), 0755);
    }
    // Used with /proc, which works because the namespace run mounts a /proc that shows its own
    // pids.
    const pid_t helperPid = helper.task()->processIdentifier();

    // Made before the fork, so that the child needs nothing but system calls and a copy of bytes
    // already there.
    const std::string path = socket().string();
    pid_t flooder = ::fork();
    ASSERT_GE(flooder, 0);
    if (flooder == 0) {
        // The group is changed first, since after giving up root the process may no longer change
        // it. Exit code 2 marks a failure here, apart from 3 for a flood that never connected.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof(address.sun_path) - 1));
        // At least one connection must succeed for exit code 0; without this count, a socket
        // closed off by folder rights would look like a flood well withstood.
        int made = 0;
        for (int i = 0; i < 2000; ++i) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) ++made;
            ::close(fd);
        }
        ::_exit(made > 0 ? 0 : 3);
    }
    size_t answered = 0, mostDescriptors = 0;
    // Runs while the child floods the socket, and samples the helper's open descriptors after each
    // answer.
    for (int i = 0; i < 50; ++i) {
        if (getVersion(socket()).reply == kVersionReply) ++answered;
        mostDescriptors = std::max(mostDescriptors, openDescriptors(helperPid));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(flooder, &status, 0), flooder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // One more sample after the flood has ended, to include connections that the helper may not
    // have released yet.
    mostDescriptors = std::max(mostDescriptors, openDescriptors(helperPid));
    EXPECT_EQ(answered, 50u);
    // Far fewer than the 2000 connections tried, so refused ones must be released as the flood
    // goes on instead of piling up.
    EXPECT_LT(mostDescriptors, 200u);

    // At most 20 refusal lines in the window, then one summary of the rest.
    ASSERT_TRUE(waitForFileContaining(logFile(), "more clients in the last minute")) << helper.standardError();
    EXPECT_EQ(getVersion(socket()).reply, kVersionReply);
    const std::string log = readText(logFile());
    EXPECT_LE(countOf(log, "Refused client pid "), 21u);
    EXPECT_GE(countOf(log, "Refused client pid "), 1u);
    EXPECT_LE(countOf(log, "more clients in the last minute"), 2u);
}

// What a listed client may send is bounded; after each row the helper still answers.
TEST_F(TWKCtlHelperProcessTest, LimitsOnWhatAListedClientSends) {
    writePolicy();
    std::vector<std::string> env = withTimeScale(environment(), "0.05");  // an incomplete frame: 0.5 s
    // AddressSanitizer keeps freed memory in quarantine, which would count as growth here.
    std::string asan = "ASAN_OPTIONS=quarantine_size_mb=0";
    for (auto it = env.begin(); it != env.end(); ++it) {
        if (it->starts_with("ASAN_OPTIONS=")) {
            // Options that are already set are kept and the quarantine setting is added behind
            // them.
            asan = *it + ":quarantine_size_mb=0";
            // Erasing makes the iterator invalid, hence the break straight after it.
            env.erase(it);
            break;
        }
    }
    env.push_back(asan);
    Helper helper({}, env);
    ASSERT_TRUE(waitForFileContaining(logFile(), kReadyLine)) << helper.standardError();
    const pid_t helperPid = helper.task()->processIdentifier();
    namespace w = platform::xpc::wire;

    // A CBOR map of four entries: v is 1, k is req, id is 1, and msg opens a map of nine. Just the
    // number of entries in msg is unusual here.
    std::string nineEntries = "\xa4" "\x61v\x01" "\x61k\x63req" "\x62id\x01" "\x63msg\xa9";
    // Adds the nine pairs, keys a to i, each with the value x. The letter is joined at run time,
    // because in one literal the letters a to f would be read as part of the hex escape.
    for (char c = 'a'; c < 'a' + 9; ++c) nineEntries += std::string("\x61") + c + "\x61x";
    // A map of five entries whose last one, x, opens an array. The bytes 99 13 88 announce 0x1388,
    // that is 5000 items, and the 5000 zero bytes added next are each the integer 0. The payload
    // is small; its number of items is what counts.
    std::string manyItems = "\xa5" "\x61v\x01" "\x61k\x63req" "\x62id\x01" "\x63msg\xa0" "\x61x\x99\x13\x88";
    manyItems += std::string(5000, '\0');
    // Leaves 64 bytes for the envelope around the data, so the frame stays within the payload
    // limit and is judged by its command instead of its size.
    const std::string bigData(w::kMaxPayloadLength - 64, 'x');

    struct Row {
        const char* name;
        std::string bytes;
        std::optional<int64_t> errorCode;  // none: the connection is closed
    };
    // The first three break a limit of the format and cost the client its connection. The next two
    // are well formed, so they get an error reply. The last sends the 4 length bytes and 5 bytes
    // of payload, then waits for the helper to give up on it.
    const std::vector<Row> rows = {
        {"1 MiB + 1 payload", frameOf(std::string(w::kMaxPayloadLength + 1, '\xa0')), std::nullopt},
        {"9 msg entries", frameOf(nineEntries), std::nullopt},
        {"5,000 CBOR items", frameOf(manyItems), std::nullopt},
        {"unknown command with about 1 MiB of data", requestFrame(1, "no-such-command", bigData), 20033},
        {"get-status with 100 KiB of data", requestFrame(1, "get-status", std::string(100 * 1024, ' ')), 20035},
        {"incomplete frame held", requestFrame(1, "get-version", std::nullopt).substr(0, 9), std::nullopt},
    };
    // Measured once the helper serves, so that start-up costs don't count as growth.
    const size_t rssBefore = residentKiB(helperPid);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int fd = rawConnect(socket());
        ASSERT_GE(fd, 0);
        sendAll(fd, row.bytes);
        if (row.errorCode) {
            EXPECT_EQ(replyErrorCode(fd), row.errorCode);
        } else {
            EXPECT_TRUE(closedByHelper(fd));
        }
        ::close(fd);
        // A new connection for each check, since the one used for the row may have been closed.
        EXPECT_EQ(getVersion(socket()).reply, kVersionReply);
    }
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's shadow and allocator caches make the resident size meaningless there.
    EXPECT_LT(residentKiB(helperPid), rssBefore + 8 * 1024);
#else
    (void)rssBefore;
#endif
}

// A client whose program's name holds a line feed and a tab is refused with one escaped log line.
TEST_F(TWKCtlHelperProcessTest, OutsideTextCannotWriteALineOfItsOwn) {
    writePolicy();
    Helper helper({}, environment());
    ASSERT_TRUE(waitForFileContaining(logFile(), kReadyLine)) << helper.standardError();
    // The file's name holds a real line feed and a real tab, the two characters that separate
    // lines and fields in the log.
    const stdfs::path odd = root_.makeDir("bin") / "ctl\nprobe\tX";
    // A working copy of the probe under a path the policy doesn't list, so its refusal has to
    // mention this name.
    ASSERT_TRUE(platform::fs::writeFileAtomically(odd, readText(TWK_CTL_PROBE), 0755));
    platform::TaskSpec spec;
    spec.executable = odd;
    spec.arguments = {"--socket", socket().string(), "get-version"};
    spec.environment = environment();
    spec.standardOutput = platform::Stdio::Null;
    spec.standardError = platform::Stdio::Null;
    ErrorPtr error;
    auto task = platform::Task::launch(spec, &error);
    ASSERT_TRUE(task) << error;
    ASSERT_TRUE(task->waitUntilExit(kWait));
    EXPECT_EQ(task->exitStatus(), 1);
    // In this literal the backslashes are doubled: the log must hold a backslash followed by n,
    // not a line feed.
    ASSERT_TRUE(waitForFileContaining(logFile(), "ctl\\nprobe\\tX"));
    const std::string log = readText(logFile());
    // Once in the whole log, so the name stands on that one line and nowhere else; the next check
    // rules out the raw form.
    EXPECT_EQ(countOf(log, "probe"), 1u);
    EXPECT_EQ(countOf(log, "ctl\nprobe"), 0u);
    const size_t at = log.find("ctl\\nprobe\\tX");
    // Finds the start of the line that holds the name. On the first line rfind finds nothing, and
    // adding 1 to npos wraps to 0, the start of the text.
    const size_t lineStart = log.rfind('\n', at) + 1;
    EXPECT_NE(log.find("Refused client pid ", lineStart), std::string::npos);
    // The refusal's prefix lies between the start of the line and the name, so both are on one
    // line.
    EXPECT_LT(log.find("Refused client pid ", lineStart), at);
}

// What a helper killed while connected left: its OpenVPN and a key file. The next start removes both
// before it serves; another program's OpenVPN is left alone.
TEST_F(TWKCtlHelperProcessTest, StartRemovesWhatACrashedRunLeft) {
    // An idle program copied under the name openvpn takes the place of the real one, so the
    // processes have the executable that the policy names.
    const std::string idle = readText(TWK_IDLE_PROGRAM);
    const stdfs::path bin = root_.makeDir("bin");
    ASSERT_TRUE(platform::fs::writeFileAtomically(bin / "openvpn", idle, 0755));
    root_.writePolicy(Value{{"clients", twktest::clientsForSelf()}, {"openvpn", (bin / "openvpn").string()}});
    const stdfs::path runDir = root_.makeDir("run/tarnwick-ctl");
    ::chmod(runDir.c_str(), 0700);
    const stdfs::path key = runDir / "conf-0C7B6E0E-6E5A-4B39-9D52-9A5B5E0B6D11.ovpn";
    ASSERT_TRUE(platform::fs::writeFileAtomically(key, "<key>\nsecret\n</key>\n", 0400));
    // This file lies in the same folder but isn't named like a configuration, so the clean-up must
    // leave it.
    ASSERT_TRUE(platform::fs::writeFileAtomically(runDir / "keep.txt", "x", 0600));

    auto launch = [&](std::vector<std::string> arguments) {
        platform::TaskSpec spec;
        spec.executable = bin / "openvpn";
        spec.arguments = std::move(arguments);
        ErrorPtr error;
        auto task = platform::Task::launch(spec, &error);
        EXPECT_TRUE(task) << error;
        return task;
    };
    // Both processes run the same executable and differ in their arguments: this one carries the
    // twkuuid setting and a configuration in the helper's run folder, the other a configuration
    // from elsewhere.
    auto leftover = launch({"--setenv-safe", "twkuuid", "0C7B6E0E", "--config", key.string(), "--script-security", "1"});
    auto other = launch({"--config", "/etc/openvpn/client/work.conf"});
    ASSERT_TRUE(leftover && other);

    Helper helper({}, environment());
    ASSERT_TRUE(waitForFileContaining(logFile(), kReadyLine)) << helper.standardError();
    // Both were dealt with before the helper began to serve.
    EXPECT_FALSE(stdfs::exists(key));
    // The process is the test's own child, so the test waits for it here even though the helper is
    // the one that stopped it.
    EXPECT_TRUE(leftover->waitUntilExit(kWait));
    EXPECT_TRUE(waitForFileContaining(logFile(), "Stopping leftover openvpn"));
    EXPECT_TRUE(stdfs::exists(runDir / "keep.txt"));
    EXPECT_TRUE(other->isRunning());
    // The helper left this one running, so the test has to end it.
    other->sendSignal(SIGTERM);
    EXPECT_TRUE(other->waitUntilExit(kWait));
}

// The helper as installed: the policy's store, seeded from the machine's links, the kill switch
// through the probe, the lock of another process, a corrupt store, and the applier that only logs.
class killswitchHelperProcess : public TWKCtlHelperProcessTest {};

TEST_F(killswitchHelperProcess, ProbeSwitchesTheStoreOfThePolicy) {
    namespace sc = platform::scprefs;
    const std::string probe = stdfs::canonical(TWK_CTL_PROBE).string();
    // The folder isn't made by the test; the helper must create it before it can seed the store.
    const stdfs::path store = root_ / "srv/net/prefs.json";
    root_.writePolicy(Value{{"clients", twktest::clientsForSelf({probe})},
                            {"network_preferences", store.string()},
                            {"apply", "none"}});
    Helper helper({}, environment());
    ASSERT_TRUE(waitForFileContaining(logFile(), kReadyLine)) << helper.standardError();
    // Text that can't be parsed becomes a null value, so a damaged store fails the comparison
    // instead of ending the test program.
    auto storeTree = [&] { return platform::json::parse(readText(store), nullptr).value_or(Value()); };
    // The expected contents come from the links seen by the test, which shares its network
    // namespace with the helper and so sees the same ones.
    const Value seeded = sc::seededTree(sc::linksFromSysfs());
    const std::string automatic = sc::seededSetID();

    struct Row {
        std::string args;  // "" for none
        std::string out;
    };
    // The order matters, as each row starts from the store that the one before left: off, switched
    // on, reported on with the set to return to, switched off again.
    const std::vector<Row> rows = {
        {"", R"({"killswitch":false})"},
        {R"({"onoff":true})", R"({"killswitch":true})"},
        {"", R"({"killswitch":true,"rollback":")" + automatic + "\"}"},
        {R"({"onoff":false})", R"({"killswitch":false})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args);
        std::vector<std::string> arguments = {"killswitch"};
        // Without an argument the command just reports the state.
        if (!row.args.empty()) arguments.push_back(row.args);
        ProbeResult result = runProbe(arguments, environment());
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, row.out + "\n");
        if (row.args == R"({"onoff":true})") {
            Value tree = storeTree();
            // Drops a prefix of six characters from the current set's value; the rest is its key
            // under Sets.
            const std::string current = tree["CurrentSet"].get<std::string>().substr(6);
            // The identifier of the previous set is kept in the new set's name, and it is the same
            // one that the next row reports as rollback.
            EXPECT_EQ(tree["Sets"][current]["UserDefinedName"], "Tarnwick kill switch:" + automatic);
        }
    }
    // Switching on and off again must bring back the seeded tree as a whole, with nothing left of
    // the extra set.
    EXPECT_EQ(storeTree(), seeded);
    EXPECT_EQ(twk::test::modeOf(store) & 0777, 0644u);
    ASSERT_TRUE(waitForFileContaining(
        logFile(), "\tWarning\tNo system applier installed: network preferences stored, not applied\n"));

    // Another process holds the lock: 20044, nothing changed.
    const std::string before = readText(store);
    {
        // The lock is a separate file beside the store. The scope frees it before the steps below,
        // which need the helper to get the lock.
        twk::test::LockHolder holder(store.string() + ".lock");
        ProbeResult locked = runProbe({"killswitch", R"({"onoff":true})"}, environment());
        EXPECT_EQ(locked.status, 1);
        EXPECT_EQ(locked.err, "com.dovrekzo.Tarnwick 20044 couldnt_obtain_lock\n");
    }
    EXPECT_EQ(readText(store), before);

    // A corrupt store is moved aside, logged once and seeded afresh.
    twk::test::put(store, "{\"Sets\":");
    // A plain query is enough to trigger the repair, and it answers as a newly seeded store does.
    ProbeResult after = runProbe({"killswitch"}, environment());
    EXPECT_EQ(after.out, "{\"killswitch\":false}\n") << after.err;
    EXPECT_EQ(storeTree(), seeded);
    size_t moved = 0;
    for (const auto& e : stdfs::directory_iterator(store.parent_path())) {
        moved += e.path().filename().string().starts_with("prefs.json.corrupt-") ? 1 : 0;
    }
    // The damaged file is kept under a new name, exactly once, instead of being overwritten.
    EXPECT_EQ(moved, 1u);
    ASSERT_TRUE(waitForFileContaining(logFile(), "\tERROR\tNetwork preferences file corrupt, moved to "));
    const std::string log = readText(logFile());
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("Network preferences file corrupt", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u);
}

// Run by its own CTest entry (TWK_PID_NAMESPACE_RUN=1): as root it runs the helper process tests again
// inside new PID and network namespaces, where the helper's stops reach only the test's own processes
// and a mistake in a policy reaches only an empty network; without root it exits 77.
TEST(TWKCtlHelperProcessPidNamespaceTest, RunsTheHelperTestsInOwnPidNamespace) {
    const char* run = std::getenv("TWK_PID_NAMESPACE_RUN");
    if (run == nullptr || std::string(run) != "1") GTEST_SKIP() << "runs through its CTest entry";
    if (::geteuid() != 0 || !stdfs::exists("/usr/bin/unshare")) {
        // The flush by endl is needed, because _Exit ends the program without writing out buffers.
        std::cout << "needs root and /usr/bin/unshare" << std::endl;
        // Ends the whole program at once so that 77 becomes its exit code; a skip inside
        // GoogleTest would end with 0 and look like a pass.
        std::_Exit(77);
    }
    platform::TaskSpec spec;
    spec.executable = "/usr/bin/unshare";
    // unshare itself stays outside the new PID namespace; the child it forks becomes pid 1 there,
    // which SetUp asks for. The new /proc matches those pids. The filter leaves this test out, so
    // the inner run doesn't start itself again.
    spec.arguments = {"-pfn", "--mount-proc", twktest::selfExecutable(),
                      "--gtest_filter=TWKCtlHelperProcessTest.*:killswitchHelperProcess.*"};
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    spec.environment = environment;
    spec.standardOutput = platform::Stdio::Inherit;
    ErrorPtr error;
    auto task = platform::Task::launch(spec, &error);
    ASSERT_TRUE(task) << error->localizedDescription();
    // The bound covers all helper tests together, so it is far longer than the wait used for a
    // single step.
    ASSERT_TRUE(task->waitUntilExit(900));
    // The inner program ends with another code when one of its tests fails, so this single check
    // carries the result of them all.
    EXPECT_EQ(task->exitStatus(), 0);
}

}  // namespace
