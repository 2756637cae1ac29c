/*
 * Checks console logging by looking at the bytes that reach descriptor 2 and at what a replacement
 * sink receives. StderrCapture puts a pipe in place of descriptor 2, and localNow gives the bounds
 * that a line's time stamp must fall between. The sink set by one test stays set after it, so
 * tests that expect output on standard error reset it with nullptr first, and tests that install
 * one reset it before they end. The journal test uses the same pipe as a known device and inode to
 * compare JOURNAL_STREAM with.
 */
#include "platform/console.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/oslog.hpp"
#include "platform/process.hpp"

namespace {

namespace console = platform::console;

// "yyyy-MM-dd HH:mm:ss.SSS" in local time, written independently of the code under test.
std::string localNow() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    ::localtime_r(&ts.tv_sec, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    // Integer division cuts to whole milliseconds and the padding keeps three digits: 7654321 ns
    // gives 7, printed as ".007".
    return fmt::format("{}.{:03}", text, ts.tv_nsec / 1000000);
}

// Points descriptor 2 at a pipe for its lifetime.
class StderrCapture {
public:
    StderrCapture() {
        int fds[2];
        // Non-blocking, because descriptor 2 stays open as the write end: a blocking read in
        // take() would wait for more once the pipe was empty.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        read_ = fds[0];
        saved_ = ::dup(STDERR_FILENO);
        EXPECT_GE(saved_, 0);
        EXPECT_EQ(::dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
        ::close(fds[1]);
    }
    // Descriptor 2 must point back at the saved copy before that copy is closed.
    ~StderrCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(read_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // What has been written so far (the pipe is non-blocking).
    std::string take() {
        std::string out;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(read_, buffer, sizeof buffer);
            // Ends on an empty pipe (-1 with EAGAIN) as well as on end of file (0).
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int read_ = -1;
    int saved_ = -1;
};

// Sets or unsets an environment variable for its lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied into a string at once, since setenv may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Not a copy: the name must outlive the object, as a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ConsoleTest, WritesOneStampedLineToStandardError) {
    console::setSinkForTesting(nullptr);
    std::string before, after, written;
    {
        StderrCapture capture;
        before = localNow();
        console::log("x");
        after = localNow();
        written = capture.take();
    }
    const std::string tail = fmt::format(" {}[{}:{}] x\n", platform::programName(), ::getpid(), ::gettid());
    // 23 is the length of the stamp: 10 for the date, 1 space, 8 for the time, 1 dot, 3 digits.
    // The exact size also rules out a second line, and the assertion keeps the substr calls in
    // range.
    ASSERT_EQ(written.size(), 23 + tail.size()) << written;
    EXPECT_EQ(written.substr(23), tail);
    const std::string stamp = written.substr(0, 23);
    // Same fixed-width form as the bounds, so text order is time order; local time, not UTC.
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    EXPECT_FALSE(platform::programName().empty());
}

TEST(ConsoleTest, TextIsNeverUsedAsAFormat) {
    // As a printf format this would read missing arguments and, through %n, write to memory.
    const std::string text = "100% %n%s%s%x done";
    console::setSinkForTesting(nullptr);
    {
        StderrCapture capture;
        console::log(text);
        const std::string written = capture.take();
        // Without this guard the unsigned subtraction below could wrap on short output.
        ASSERT_GE(written.size(), text.size() + 1);
        EXPECT_EQ(written.substr(written.size() - text.size() - 1), text + "\n");
    }

    std::vector<std::string> seen;
    console::setSinkForTesting([&](std::string_view t) { seen.emplace_back(t); });
    console::log(text);
    console::setSinkForTesting(nullptr);
    EXPECT_EQ(seen, std::vector<std::string>{text});
}

TEST(ConsoleTest, SinkReplacesStandardErrorUntilReset) {
    std::vector<std::string> seen;
    StderrCapture capture;
    console::setSinkForTesting([&](std::string_view t) { seen.emplace_back(t); });
    console::log("to the sink");
    platform::consoleLog("through consoleLog");
    // take() drains the pipe, so the later call sees just what was logged after the reset.
    EXPECT_EQ(capture.take(), "");
    console::setSinkForTesting(nullptr);
    console::log("to stderr");
    EXPECT_EQ(seen, (std::vector<std::string>{"to the sink", "through consoleLog"}));
    const std::string written = capture.take();
    EXPECT_NE(written.find("] to stderr\n"), std::string::npos) << written;
}

TEST(ConsoleTest, StandardErrorIsJournalOnlyForItsOwnDeviceAndInode) {
    StderrCapture capture;  // descriptor 2 is a pipe of this test
    struct stat st {};
    ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
    const auto dev = static_cast<unsigned long long>(st.st_dev);
    const auto ino = static_cast<unsigned long long>(st.st_ino);
    struct Case {
        std::optional<std::string> value;
        bool expected;
    };
    // With device 14 and inode 900, "14:900" matches, while "14:901", "15:900", "14:900x" and "14"
    // do not.
    const std::vector<Case> cases = {
        {std::nullopt, false},
        {fmt::format("{}:{}", dev, ino), true},
        {fmt::format("{}:{}", dev, ino + 1), false},
        {fmt::format("{}:{}", dev + 1, ino), false},
        {fmt::format("{}:{}x", dev, ino), false},
        {fmt::format("{}", dev), false},
        {"", false},
        {":", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        ScopedEnv env("JOURNAL_STREAM", c.value);
        EXPECT_EQ(console::standardErrorIsJournal(), c.expected);
    }
}

}  // namespace
