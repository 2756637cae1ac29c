/*
 * Checks that a named duration follows the process-wide time scale, first through nested scoped
 * overrides and then through the environment variable read at start-up. The second part needs a
 * fresh process for each value, so the test launches its own executable with a marker variable
 * set, and the child prints the scale it ended up with. Handlers on a serial queue gather the
 * child's output into a shared record guarded by a mutex. The parent compares the lines once the
 * child has exited and both streams have ended.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/line_splitter.hpp"
#include "platform/task.hpp"

// POSIX leaves this declaration to the program. The array holds NAME=value strings and ends with a
// null pointer.
extern char** environ;

namespace platform {
namespace {

constexpr NamedDuration kTestDelay{"DurationsTestDelay", 10.0};

TEST(DurationsTest, SecondsFollowScopedTimeScaleAndRestoreIt) {
    // The run itself may have been started with a scale, so the surrounding value is read here
    // instead of being taken as 1.
    const double outer = timeScale();
    EXPECT_DOUBLE_EQ(seconds(kTestDelay), 10.0 * outer);
    {
        ScopedTimeScale a(0.02);
        EXPECT_DOUBLE_EQ(timeScale(), 0.02);
        EXPECT_DOUBLE_EQ(seconds(kTestDelay), 0.2);
        {
            // An inner scope replaces the outer scale and does not multiply it: the result is 10.0
            // * 1.0 = 10, not 10 * 0.02 * 1.0 = 0.2.
            ScopedTimeScale b(1.0);
            EXPECT_DOUBLE_EQ(seconds(kTestDelay), 10.0);
        }
        EXPECT_DOUBLE_EQ(seconds(kTestDelay), 0.2);
    }
    EXPECT_DOUBLE_EQ(timeScale(), outer);
    EXPECT_DOUBLE_EQ(seconds(kTestDelay), 10.0 * outer);
}

constexpr const char* kChildMarker = "TWK_DURATIONS_CHILD";
// Lets the parent pick the child's one result line out of the text gtest itself writes to standard
// output.
constexpr const char* kScaleLinePrefix = "twk-time-scale=";

// Started again as a child of itself (below), this test prints the scale initProcess read.
TEST(DurationsTest, EnvironmentScaleOutsideTheRangeIsIgnored) {
    // The child has to return here. Without this branch it would go on to launch children of its
    // own, without end.
    if (std::getenv(kChildMarker) != nullptr) {
        fmt::print("{}{}\n", kScaleLinePrefix, timeScale());
        std::fflush(stdout);
        return;
    }
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    const ::testing::TestInfo* me = ::testing::UnitTest::GetInstance()->current_test_info();
    // Built from the running test's own names, so the child runs this test alone even after a
    // rename.
    const std::string filter = fmt::format("--gtest_filter={}.{}", me->test_suite_name(), me->name());
    struct Case {
        const char* value;
        std::string scale;
        // Number of standard error lines that mention the variable: 1 for a refused value, 0 for
        // an accepted one.
        int consoleLines;
    };
    const std::vector<Case> cases = {
        {"abc", "1", 1}, {"0", "1", 1}, {"2", "1", 1}, {"-0.5", "1", 1}, {"0.5x", "1", 1},
        {"0.5", "0.5", 0}, {"1", "1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            // Without the parent's scale and gtest settings (an XML report path would be overwritten).
            if (std::strncmp(*e, "TARNWICK_TIME_SCALE=", 20) == 0 || std::strncmp(*e, "GTEST_", 6) == 0) continue;
            env.emplace_back(*e);
        }
        env.push_back(std::string("TARNWICK_TIME_SCALE=") + c.value);
        env.push_back(std::string(kChildMarker) + "=1");

        TaskSpec spec;
        spec.executable = self;
        spec.arguments = {filter};
        spec.environment = env;
        spec.standardOutput = Stdio::Pipe;
        spec.standardError = Stdio::Pipe;
        ErrorPtr error;
        TaskPtr task = Task::launch(spec, &error);
        ASSERT_NE(task, nullptr) << error->localizedDescription();

        struct Lines {
            std::mutex m;
            std::condition_variable cv;
            std::vector<std::string> out, err;
            int eofs = 0;
        };
        // Shared ownership, because the handlers hold the record too and a failed assertion may
        // leave this scope while they still exist.
        auto lines = std::make_shared<Lines>();
        // The member pointer selects the list to fill. Each call makes its own splitter, so a
        // partial line from one stream is never joined to text from the other.
        auto collect = [lines](std::vector<std::string> Lines::*which) {
            auto splitter = std::make_shared<LineSplitter>();
            return [lines, which, splitter](std::span<const uint8_t> chunk) {
                std::lock_guard g(lines->m);
                auto add = [&](std::string_view l) { ((*lines).*which).emplace_back(l); };
                // An empty chunk marks the end of the stream. Finishing the splitter then passes
                // on a last line that had no newline.
                if (chunk.empty()) {
                    splitter->finish(add);
                    ++lines->eofs;
                } else {
                    splitter->push(chunk, add);
                }
                lines->cv.notify_all();
            };
        };
        auto queue = dispatch::serialQueue("DurationsTest_q");
        task->setOutputHandler(Task::Stream::StandardOutput, queue, collect(&Lines::out));
        task->setOutputHandler(Task::Stream::StandardError, queue, collect(&Lines::err));
        ASSERT_TRUE(task->waitUntilExit(60));
        {
            // The child's exit does not mean its output has been delivered, so wait for both ends
            // of file. The predicate also covers ends that came before the wait began.
            std::unique_lock lock(lines->m);
            ASSERT_TRUE(lines->cv.wait_for(lock, std::chrono::seconds(60), [&] { return lines->eofs == 2; }));
        }
        EXPECT_EQ(task->exitStatus(), 0);
        std::vector<std::string> scales;
        for (const auto& l : lines->out) {
            if (l.rfind(kScaleLinePrefix, 0) == 0) scales.push_back(l.substr(std::strlen(kScaleLinePrefix)));
        }
        // Comparing whole lists also fails when the child printed no scale line or more than one.
        EXPECT_EQ(scales, std::vector<std::string>{c.scale});
        int console = 0;
        for (const auto& l : lines->err) console += l.find("TARNWICK_TIME_SCALE") != std::string::npos;
        EXPECT_EQ(console, c.consoleLines);
    }
}

}  // namespace
}  // namespace platform
