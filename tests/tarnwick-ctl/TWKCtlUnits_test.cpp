// The systemd units as installed: filled in for a prefix, checked by systemd-analyze, and confining.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <span>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HelperTestSupport.h"
#include "platform/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/task.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;
using twktest::kWait;

const fs::path kUnits = fs::path(TWK_SOURCE_DIR) / "tarnwick-ctl/systemd";

// The template with the install prefix's folders filled in, as the install step does.
std::string filled(const std::string& name, const fs::path& prefix) {
    std::string text = twk::test::slurp(kUnits / (name + ".in"));
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"@CMAKE_INSTALL_FULL_LIBEXECDIR@", (prefix / "libexec").string()},
             {"@CMAKE_INSTALL_FULL_BINDIR@", (prefix / "bin").string()}}) {
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
}

TEST(TWKCtlUnitsTest, ServiceIsConfinedAndBounded) {
    const std::string service = filled("tarnwick-ctl.service", "/usr");
    for (const char* line : {"NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
                             "ProtectKernelModules=yes", "ProtectControlGroups=yes",
                             "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK", "LimitNOFILE=4096",
                             "MemoryMax=256M", "TasksMax=256", "ExecStart=/usr/libexec/tarnwick/tarnwick-ctl",
                             "Restart=on-failure"}) {
        EXPECT_NE(service.find(std::string("\n") + line + "\n"), std::string::npos) << line;
    }
    // Every folder the helper writes is named.
    for (const char* folder : {"/var/lib/tarnwick", "/var/log/tarnwick", "/run/tarnwick-ctl",
                               "-/run/NetworkManager/resolv.conf", "-/run/resolvconf/resolv.conf"}) {
        EXPECT_NE(service.find(folder), std::string::npos) << folder;
    }
    const std::string socket = filled("tarnwick-ctl.socket", "/usr");
    EXPECT_NE(socket.find("\nSocketMode=0666\n"), std::string::npos);
}

TEST(TWKCtlUnitsTest, SystemdAnalyzeVerifiesTheInstalledUnits) {
    const fs::path analyze = "/usr/bin/systemd-analyze";
    if (!fs::exists(analyze)) GTEST_SKIP() << "systemd-analyze is missing";
    twktest::TempRoot root;
    const fs::path prefix = root.makeDir("prefix");
    const fs::path units = root.makeDir("units");
    root.makeDir("prefix/libexec/tarnwick");
    ASSERT_TRUE(platform::fs::writeFileAtomically(prefix / "libexec/tarnwick/tarnwick-ctl",
                                                  twk::test::slurp(TWK_CTL_PROGRAM), 0755));
    for (const char* name : {"tarnwick-ctl.service", "tarnwick-ctl.socket"}) {
        ASSERT_TRUE(platform::fs::writeFileAtomically(units / name, filled(name, prefix), 0644));
    }
    platform::TaskSpec spec;
    spec.executable = analyze;
    spec.arguments = {"verify", (units / "tarnwick-ctl.service").string(), (units / "tarnwick-ctl.socket").string()};
    spec.standardOutput = platform::Stdio::Pipe;
    spec.standardError = platform::Stdio::Pipe;
    platform::ErrorPtr error;
    auto task = platform::Task::launch(spec, &error);
    ASSERT_TRUE(task) << error;
    struct Output {
        std::mutex mutex;
        std::condition_variable cv;
        std::string text;
        int ended = 0;
    };
    auto output = std::make_shared<Output>();
    auto queue = platform::dispatch::serialQueue("analyze_q");
    for (auto stream : {platform::Task::Stream::StandardOutput, platform::Task::Stream::StandardError}) {
        task->setOutputHandler(stream, queue, [output](std::span<const uint8_t> chunk) {
            std::lock_guard guard(output->mutex);
            if (chunk.empty()) ++output->ended;
            output->text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            output->cv.notify_all();
        });
    }
    ASSERT_TRUE(task->waitUntilExit(kWait * 6));
    EXPECT_EQ(task->exitStatus(), 0);
    std::unique_lock guard(output->mutex);
    ASSERT_TRUE(output->cv.wait_for(guard, std::chrono::duration<double>(kWait), [&] { return output->ended == 2; }));
    // systemd-analyze only warns about unknown keys and bad values: no line at all is the pass.
    EXPECT_EQ(output->text, "") << output->text;
}

}  // namespace
