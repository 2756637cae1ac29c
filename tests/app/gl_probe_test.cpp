// The launch's OpenGL check in a child process: the spawn-and-wait with small shell stand-ins, and how
// each way a child can end becomes the answer and its log line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "app/TWKGLProbe.hpp"
#include "event_capture.hpp"
#include "test_files.hpp"

namespace twk::test {
namespace {

using Kind = TWKChildOutcome::Kind;

// Hands the script to the shell's -c, so a test controls exactly how its child ends. The limit is
// in seconds; the default of 10 is far beyond what these scripts need, so a slow machine does not
// turn an exit into a timeout.
TWKChildOutcome runShell(const std::string& script, double limit = 10) {
    return TWKSpawnAndWait("/bin/sh", {"-c", script}, limit);
}

// The meaning of value depends on kind: the exit code for Exited, the signal number for Signalled.
// So "exit 42" gives 42 and a shell killed by SIGKILL gives SIGKILL, not the 128-plus-signal
// number a shell would report.
TEST(TWKSpawnAndWait, HowTheChildEnded) {
    struct Case {
        const char* script;
        Kind kind;
        int value;
    };
    // $$ is the shell's own process id, so the kill scripts end the very child being waited for.
    const Case cases[] = {
        {"exit 0", Kind::Exited, 0},
        {"exit 1", Kind::Exited, 1},
        {"exit 42", Kind::Exited, 42},
        {"kill -KILL $$", Kind::Signalled, SIGKILL},
        {"kill -SEGV $$", Kind::Signalled, SIGSEGV},
    };
    for (const Case& c : cases) {
        const TWKChildOutcome outcome = runShell(c.script);
        EXPECT_EQ(outcome.kind, c.kind) << c.script;
        EXPECT_EQ(outcome.value, c.value) << c.script;
    }
}

TEST(TWKSpawnAndWait, AChildPastTheLimitIsKilledAndReaped) {
    TempDir dir("twk-gl-probe");
    const std::filesystem::path pidFile = dir.path() / "pid";
    // The exec puts sleep in the shell's place under the same id, so the id in the file is that of
    // the process the limit stops. Without it a killed shell could leave its sleep running.
    const TWKChildOutcome outcome = runShell("echo $$ > '" + pidFile.string() + "'; exec sleep 30", 0.3);
    EXPECT_EQ(outcome.kind, Kind::TimedOut);
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    // An unreadable file leaves 0 here, and kill with id 0 would address this process's own group
    // and succeed, so the check below needs a real id.
    ASSERT_GT(pid, 0);
    // Reaped: no zombie of that id is left to this process.
    errno = 0;
    // Signal 0 sends nothing and only asks whether the id exists. A zombie still exists, so ESRCH
    // shows that the child was waited for as well as killed.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(TWKSpawnAndWait, AProgramThatCannotStart) {
    TempDir dir("twk-gl-probe");
    const std::filesystem::path notExecutable = dir.path() / "plain";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is tried. Its text is a valid script; only the lacking execute permission stops it, which
    // gives EACCES.
    std::ofstream(notExecutable) << "#!/bin/sh\nexit 0\n";
    // For NotStarted the value is the errno of the failed start.
    const std::pair<std::filesystem::path, int> cases[] = {{dir.path() / "missing", ENOENT}, {notExecutable, EACCES}};
    for (const auto& [program, error] : cases) {
        const TWKChildOutcome outcome = TWKSpawnAndWait(program, {}, 5);
        EXPECT_EQ(outcome.kind, Kind::NotStarted) << program;
        EXPECT_EQ(outcome.value, error) << program;
    }
}

// The child starts clean: standard input from /dev/null, none of this process's other descriptors, no
// signal blocked or ignored because this process blocks or ignores it.
TEST(TWKSpawnAndWait, TheChildInheritsNoDescriptorOrSignalState) {
    const int inherited = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC on purpose
    // Below 3 it would be a standard descriptor, which the child may rightly have open, and the
    // test for its absence would mean nothing.
    ASSERT_GE(inherited, 3);
    EXPECT_EQ(runShell("[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] && [ ! -e /proc/$$/fd/" +
                       std::to_string(inherited) + " ]")
                  .value,
              0);
    ::close(inherited);

    // A blocked mask and an ignored signal both survive fork and exec, so the spawn has to reset
    // them in the child. The previous states are kept and put back before the checks, so later
    // tests are not affected.
    sigset_t term, previousMask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &previousMask), 0);
    struct sigaction ignore {}, previousInt {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGINT, &ignore, &previousInt), 0);
    // The shell gets to "exit 3" only if the signal did not end it; an inherited block or ignore
    // would therefore show as Exited with 3.
    const TWKChildOutcome blocked = runShell("kill -TERM $$; exit 3");
    const TWKChildOutcome ignored = runShell("kill -INT $$; exit 3");
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    EXPECT_EQ(blocked.kind, Kind::Signalled);
    EXPECT_EQ(blocked.value, SIGTERM);
    EXPECT_EQ(ignored.kind, Kind::Signalled);
    EXPECT_EQ(ignored.value, SIGINT);
}

TEST(TWKGLProbeInChild, TheAnswerAndTheLineForEachEnd) {
    struct Case {
        const char* name;
        std::filesystem::path program;
        std::vector<std::string> arguments;
        double limit;
        // In the rows where the child decides, this is the opposite of expected, so an answer
        // wrongly taken from this process would fail the row.
        bool inProcessAnswer;
        bool expected;
        bool inProcessAsked;
        // The rows use level 2 for a plain answer and 4 for a child that gave none.
        int level;
        const char* line;  // the start of the deciding line
    };
    const Case cases[] = {
        {"supported", "/bin/sh", {"-c", "exit 0"}, 10, false, true, false, 2,
         "OpenGL check: OpenGL 4.5 core is available"},
        {"not supported", "/bin/sh", {"-c", "exit 1"}, 10, true, false, false, 2,
         "OpenGL check: OpenGL 4.5 core is not available"},
        {"other exit code", "/bin/sh", {"-c", "exit 7"}, 10, true, false, false, 4,
         "OpenGL check ended with exit code 7; taking OpenGL as not available"},
        {"crashed", "/bin/sh", {"-c", "kill -SEGV $$"}, 10, true, false, false, 4,
         "OpenGL check ended by signal 11"},
        {"hangs", "/bin/sh", {"-c", "exec sleep 30"}, 0.2, true, false, false, 4,
         "OpenGL check gave no answer within 0.2 s and was stopped; taking OpenGL as not available"},
        {"cannot start, yes here", "/nonexistent/tarnwick", {"--x"}, 10, true, true, true, 4,
         "OpenGL check could not start /nonexistent/tarnwick: No such file or directory; checking in this process"},
        {"cannot start, no here", "/nonexistent/tarnwick", {"--x"}, 10, false, false, true, 4,
         "OpenGL check could not start /nonexistent/tarnwick"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventCapture capture;
        bool asked = false;
        TWKGLProbeOptions options;
        options.program = c.program;
        options.arguments = c.arguments;
        options.limitSeconds = c.limit;
        // Captures by reference, which holds because the options live no longer than this pass of
        // the loop.
        options.inProcess = [&] {
            asked = true;
            return c.inProcessAnswer;
        };
        EXPECT_EQ(TWKGLProbeInChild(options), c.expected);
        EXPECT_EQ(asked, c.inProcessAsked);
        EXPECT_TRUE(anyLineStartsWith(capture, c.level, c.line));
        // The fallback writes two lines: the failed start at level 4, then its own answer at level
        // 2.
        if (c.inProcessAsked) {
            EXPECT_TRUE(anyLineStartsWith(capture, 2, std::string("OpenGL check in this process: OpenGL 4.5 core is ") +
                                                           (c.expected ? "available" : "not available")));
        }
    }
}

TEST(TWKGLProbeInChild, TheProgramsOwnChildRunsThisProgramWithThePrivateArgumentFirst) {
    const TWKGLProbeOptions options = TWKGLProbeOptions::forThisProgram();
    // The kernel's link to the running executable, so the child is this same program whatever path
    // or working directory it was started with.
    EXPECT_EQ(options.program, "/proc/self/exe");
    ASSERT_FALSE(options.arguments.empty());
    // The position matters: TWKGLProbeChildMain does not answer when the argument comes later, as
    // the next test shows.
    EXPECT_EQ(options.arguments.front(), kTWKGLProbeArgument);
    EXPECT_EQ(options.limitSeconds, 10.0);
    EXPECT_TRUE(static_cast<bool>(options.inProcess));
}

TEST(TWKGLProbeChildMain, OnlyThePrivateFirstArgumentAnswers) {
    // Named strings rather than literals, because argv needs writable characters that outlive the
    // calls.
    std::string program = "tarnwick", other = "--verbose", probe(kTWKGLProbeArgument);
    char* none[] = {program.data(), nullptr};
    // The private argument is there but second, after "--verbose", so the program must start
    // normally. The count of 3 leaves out the closing null.
    char* unrelated[] = {program.data(), other.data(), probe.data(), nullptr};
    EXPECT_FALSE(TWKGLProbeChildMain(1, none).has_value());
    EXPECT_FALSE(TWKGLProbeChildMain(3, unrelated).has_value());
}

}  // namespace
}  // namespace twk::test
