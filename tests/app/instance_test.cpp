// The single-instance guard, the signal pipe and the deferred-termination decision.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "UiTest.hpp"
#include "app/TWKApplication.hpp"
#include "app/TWKSingleInstance.hpp"
#include "event_capture.hpp"
#include "quarvel/QVEvent.hpp"

namespace {

using twk::test::EventCapture;
using twk::test::UiTest;
using twk::test::waitUntil;

// The process id keeps parallel test programs apart, since an unseeded random() gives the same
// sequence in each; the random part keeps calls within one program apart. TMPDIR must be set, as a
// path cannot be built from a null getenv result.
std::filesystem::path freshFolder(const std::string& name) {
    const std::filesystem::path folder = std::filesystem::path(std::getenv("TMPDIR")) /
                                         (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(::random()));
    std::filesystem::create_directories(folder);
    return folder;
}

// A socket file nobody listens on, as a crashed owner leaves it.
void leaveStaleSocket(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and at most size minus one bytes are copied, so the path stays
    // null-terminated; a longer path would be cut, so folder names must stay short.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    // bind made the file and close does not remove it, which is what makes it stale.
    ASSERT_TRUE(std::filesystem::exists(path));
}

// Texts of the events since the capture began, in order, for comparing the whole log at once.
std::vector<std::string> messagesOf(const EventCapture& capture) {
    std::vector<std::string> lines;
    for (const QVEventPtr& e : capture.newEvents()) lines.push_back(e->string());
    return lines;
}

class InstanceTest : public UiTest {};

TEST_F(InstanceTest, SecondClaimHandsOverToTheFirst) {
    const std::filesystem::path folder = freshFolder("instance");
    const std::string key = TWKSingleInstance::keyForPath("/some/config/Dovrek/com.dovrekzo.Tarnwick.json");
    // The key has a fixed length whatever the path's length, and the two spellings of one path
    // below give the same key, so they count as one instance.
    EXPECT_EQ(key.size(), 16u);
    EXPECT_EQ(key, TWKSingleInstance::keyForPath("/some/config/Dovrek/../Dovrek/com.dovrekzo.Tarnwick.json"));
    EXPECT_NE(key, TWKSingleInstance::keyForPath("/other/config/Dovrek/com.dovrekzo.Tarnwick.json"));

    EventCapture capture;
    TWKSingleInstance first(folder, key);
    int reopened = 0;
    first.setReopenHandler([&] { ++reopened; });
    ASSERT_EQ(first.claim(), TWKSingleInstance::Claim::Owner);
    EXPECT_TRUE(std::filesystem::exists(first.socketPath()));

    // Both objects live in one process, so the claim has to conflict between two holders here too
    // and not just between processes.
    TWKSingleInstance second(folder, key);
    ASSERT_EQ(second.claim(), TWKSingleInstance::Claim::Other);
    // handOver blocks until it is answered, and the first instance answers from this thread's
    // event loop, so the call needs a thread of its own.
    auto answer = std::async(std::launch::async, [&] { return second.handOver(10); });
    // Waiting here serves that event loop. Calling get() first would block this thread, and the
    // first instance could not see the request.
    ASSERT_TRUE(waitUntil([&] { return reopened == 1; }));
    ASSERT_EQ(answer.get(), TWKSingleInstance::HandOver::Answered);
    EXPECT_EQ(messagesOf(capture), std::vector<std::string>{"Reopen requested by another launch"});

    // Anything but "reopen" is dropped, as is an over-long line.
    for (const std::string& request : {std::string("show\n"), std::string(100, 'x')}) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, first.socketPath().c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // "show" is a complete line with the wrong word; the 100 bytes have no newline at all, so
        // they must be refused for length and not waited on for an end.
        ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        char buffer[8];
        ssize_t n = -1;
        // The read also blocks until the first instance closes the connection, so it runs beside
        // the event loop that does the closing.
        auto reader = std::async(std::launch::async, [&] { n = ::read(fd, buffer, sizeof buffer); });
        ASSERT_TRUE(waitUntil([&] { return reader.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        // End of file gives 0 and a reset gives -1; either means that no answer byte was sent.
        EXPECT_LE(n, 0) << request;
        ::close(fd);
    }
    EXPECT_EQ(reopened, 1);

    // Once the first lets go, a stale socket does not keep a new copy from starting.
    first.release();
    // bind fails on a path that exists, so this also relies on release() having removed the socket
    // file.
    leaveStaleSocket(first.socketPath());
    TWKSingleInstance third(folder, key);
    // A leftover socket file does not count as an owner.
    EXPECT_EQ(third.claim(), TWKSingleInstance::Claim::Owner);
}

TEST_F(InstanceTest, SilentOwnerAndRacingLaunches) {
    const std::filesystem::path folder = freshFolder("race");
    // An owner that holds the lock but never answers.
    TWKSingleInstance silent(folder, "0123456789abcdef");
    ASSERT_EQ(silent.claim(), TWKSingleInstance::Claim::Owner);
    silent.setReopenHandler([] {});
    TWKSingleInstance second(folder, "0123456789abcdef");
    ASSERT_EQ(second.claim(), TWKSingleInstance::Claim::Other);
    // Nobody serves the owner's event loop meanwhile, so it cannot answer.
    EXPECT_EQ(second.handOver(0.3), TWKSingleInstance::HandOver::NoAnswer);
    silent.release();

    // Children racing for one key: exactly one owns it.
    const std::filesystem::path raceFolder = freshFolder("children");
    const std::filesystem::path lockPath = raceFolder / "tarnwick-fedcba9876543210.lock";
    // Made before the forks so that every child inherits the write end.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    constexpr int kChildren = 4;
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Only system calls here: the lock alone decides.
            ::close(pipeFds[0]);
            // Must stay open while the child pauses. If a child let go of the lock after
            // reporting, a later one could take it too and a second 'O' would appear.
            platform::UniqueFd held;
            const char mark = TWKSingleInstance::lockFile(lockPath, &held) == TWKSingleInstance::Claim::Owner ? 'O' : 'x';
            [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &mark, 1);
            ::close(pipeFds[1]);
            ::pause();
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(pipeFds[1]);
    // This process has closed its own write end, so read returns 0 once the children have closed
    // theirs; a child that died early ends the loop instead of hanging it.
    std::string marks;
    char mark;
    while (marks.size() < kChildren && ::read(pipeFds[0], &mark, 1) == 1) marks.push_back(mark);
    ::close(pipeFds[0]);
    for (pid_t pid : children) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // Four children give one 'O' and three 'x', in whatever order they were scheduled.
    EXPECT_EQ(std::count(marks.begin(), marks.end(), 'O'), 1) << marks;
    EXPECT_EQ(marks.size(), static_cast<size_t>(kChildren));
}

TEST_F(InstanceTest, SignalPipeRequestsTermination) {
    EventCapture capture;
    std::vector<int> received;
    auto pipe = TWKSignalPipe::create([&](int signo) { received.push_back(signo); });
    ASSERT_NE(pipe, nullptr);
    // The pipe carries one byte per signal, its number, so a written byte stands in for a
    // delivered signal.
    const unsigned char term = SIGTERM;
    ASSERT_EQ(::write(pipe->writeFd(), &term, 1), 1);
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received, std::vector<int>{SIGTERM});
    EXPECT_EQ(messagesOf(capture), std::vector<std::string>{"Received signal SIGTERM; quitting"});

    // The handlers themselves write into the pipe.
    ASSERT_TRUE(pipe->installHandlers());
    ::raise(SIGHUP);
    // The callback runs from the event loop and not inside the signal handler, so the signal shows
    // in received only after the loop is served.
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received.back(), SIGHUP);
    pipe.reset();
}

// Answers from a prepared list, first entry first, and with Now once the list is empty. It records
// each source it was asked about.
struct ScriptedDelegate : TWKTerminationDelegate {
    std::vector<TWKTerminateReply> replies;
    std::vector<TWKTerminationSource> asked;
    int willTerminate = 0;
    TWKTerminateReply applicationShouldTerminate(TWKTerminationSource source) override {
        asked.push_back(source);
        // Copied before the erase, which would leave a reference to the first entry dangling.
        const TWKTerminateReply reply = replies.empty() ? TWKTerminateReply::Now : replies.front();
        if (!replies.empty()) replies.erase(replies.begin());
        return reply;
    }
    void applicationWillTerminate() override { ++willTerminate; }
};

TEST_F(InstanceTest, TerminationIsDecidedOnce) {
    std::vector<int> exits;
    // The exit function only records the code, so the test program survives its own termination.
    TWKTermination termination([&](int code) { exits.push_back(code); });
    ScriptedDelegate delegate;
    termination.setDelegate(&delegate);

    // Later, then NO: the program goes on and the next request asks again.
    delegate.replies = {TWKTerminateReply::Later, TWKTerminateReply::Cancel, TWKTerminateReply::Later};
    // Takes the first Later and stays pending. The refusal clears that, the second request takes
    // Cancel at once, and the third takes the last Later.
    termination.terminate(TWKTerminationSource::User);
    EXPECT_TRUE(termination.isPending());
    termination.replyToApplicationShouldTerminate(false);
    EXPECT_FALSE(termination.isPending());
    termination.terminate(TWKTerminationSource::User);  // cancelled
    EXPECT_TRUE(exits.empty());

    // Later, then YES with the exit code set: one willTerminate, one exit; everything after is ignored.
    termination.terminate(TWKTerminationSource::Signal);
    EXPECT_EQ(termination.pendingSource(), TWKTerminationSource::Signal);
    // Set while the decision is pending; the exit function must get this 1 and not the default.
    termination.setExitCode(1);
    termination.replyToApplicationShouldTerminate(true);
    EXPECT_TRUE(termination.isDecided());
    termination.replyToApplicationShouldTerminate(true);
    termination.terminate(TWKTerminationSource::User);
    EXPECT_EQ(exits, std::vector<int>{1});
    EXPECT_EQ(delegate.willTerminate, 1);
    // User, User and Signal were asked about.
    EXPECT_EQ(delegate.asked.size(), 3u);  // not asked once decided
}

}  // namespace
