/*
 * Launches the control program with a private root directory in its environment and checks that it
 * prints a line, keeps running, and ends on SIGINT. Its error output arrives through a handler on
 * a dispatch queue, which fills a shared buffer and wakes the waiting test.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/task.hpp"

extern char** environ;

namespace platform {
namespace {

TEST(StubTest, HelperKeepsRunningUntilInterrupted) {
    const std::filesystem::path root = std::filesystem::path(std::getenv("TMPDIR")) / "stub-sysroot";
    std::filesystem::create_directories(root);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // An inherited value is dropped, so the child sees the private root alone; 17 is the
        // length of the name with its equals sign.
        if (std::strncmp(*e, "TARNWICK_SYSROOT=", 17) != 0) env.emplace_back(*e);
    }
    env.push_back("TARNWICK_SYSROOT=" + root.string());

    TaskSpec spec;
    spec.executable = TWK_CTL_PROGRAM;
    spec.environment = env;
    spec.standardError = Stdio::Pipe;
    ErrorPtr error;
    TaskPtr task = Task::launch(spec, &error);
    ASSERT_NE(task, nullptr) << error->localizedDescription();
    // Whatever fails below, the helper does not outlive the test.
    struct Reaper {
        TaskPtr task;
        ~Reaper() {
            if (task->sendSignal(SIGKILL)) task->waitUntilExit(30);
        }
    } reaper{task};

    struct Err {
        std::mutex m;
        std::condition_variable cv;
        std::string text;
    };
    // Shared with the handler, which runs on its own queue and may still hold the buffer after the
    // test has returned.
    auto err = std::make_shared<Err>();
    task->setOutputHandler(Task::Stream::StandardError, dispatch::serialQueue("StubTest_q"),
                           [err](std::span<const uint8_t> chunk) {
                               std::lock_guard g(err->m);
                               err->text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                               err->cv.notify_all();
                           });
    {
        // Its one line names the program and the private root.
        std::unique_lock lock(err->m);
        EXPECT_TRUE(err->cv.wait_for(lock, std::chrono::seconds(30),
                                     [&] { return err->text.find('\n') != std::string::npos; }))
            << err->text;
        EXPECT_NE(err->text.find("tarnwick-ctl"), std::string::npos) << err->text;
        EXPECT_NE(err->text.find(root.string()), std::string::npos) << err->text;
    }
    // Has to time out: the printed line alone does not prove that the program stays up.
    EXPECT_FALSE(task->waitUntilExit(0.3));
    EXPECT_TRUE(task->isRunning());
    EXPECT_TRUE(task->sendSignal(SIGINT));
    ASSERT_TRUE(task->waitUntilExit(30));
    // The program dies from the signal itself instead of catching it and exiting with a status.
    EXPECT_EQ(task->terminationSignal(), SIGINT);
}

}  // namespace
}  // namespace platform
