#pragma once

// The install and uninstall modes' tests: a prefix staged as `cmake --install` leaves it, a private
// target root, and an in-process context whose programs are recorded and scripted.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HelperTestSupport.h"
#include "platform/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/task.hpp"
#include "platform/value.hpp"
#include "tarnwick-ctl/TWKCtlInstall.h"
#include "tarnwick-ctl/TWKCtlUninstall.h"
#include "test_files.hpp"

namespace twktest::install {

namespace fs = std::filesystem;
using platform::Value;

inline const fs::path kSources = fs::path(TWK_SOURCE_DIR) / "tarnwick-ctl";
inline constexpr const char* kUnits[] = {"tarnwick-ctl.socket", "tarnwick-ctl.service", "tarnwick-ctl-boot.service"};

// A template with the prefix's folders filled in, as `cmake --install` does.
inline std::string filled(const fs::path& templateFile, const fs::path& prefix) {
    std::string text = twk::test::slurp(templateFile);
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"@CMAKE_INSTALL_FULL_LIBEXECDIR@", (prefix / "libexec").string()},
             {"@CMAKE_INSTALL_FULL_BINDIR@", (prefix / "bin").string()}}) {
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
}

// Every regular file under a folder, by path relative to it, with its content.
inline std::map<std::string, std::string> filesUnder(const fs::path& dir) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file()) files[fs::relative(it->path(), dir).string()] = twk::test::slurp(it->path());
    }
    return files;
}

inline ino_t inodeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

// <root>/prefix as `cmake --install` leaves it (a copy of the built helper, the filled units and policy
// template), and <root>/target for --root.
class StagedPrefix {
public:
    // The helper is a copy of the built program, or (for runs in process, where only its owner, mode and
    // place count) a small script.
    enum class Helper { Script, BuiltProgram };

    explicit StagedPrefix(Helper kind = Helper::Script) {
        root_.makeDir("prefix/libexec/tarnwick");
        root_.makeDir("prefix/share/tarnwick/helper");
        root_.makeDir("target");
        root_.makeDir("run-systemd");
        if (kind == Helper::BuiltProgram) {
            std::error_code ec;
            fs::copy_file(TWK_CTL_PROGRAM, helper(), ec);
            EXPECT_FALSE(ec) << ec.message();
            ::chmod(helper().c_str(), 0755);
        } else {
            EXPECT_TRUE(platform::fs::writeFileAtomically(helper(), "#!/bin/sh\nexit 0\n", 0755));
        }
        EXPECT_TRUE(platform::fs::writeFileAtomically(bootHelper(), "#!/bin/sh\nexit 0\n", 0755));
        for (const char* unit : kUnits) {
            EXPECT_TRUE(platform::fs::writeFileAtomically(
                sources() / unit, filled(kSources / "systemd" / (std::string(unit) + ".in"), prefix()), 0644));
        }
        EXPECT_TRUE(platform::fs::writeFileAtomically(sources() / "tarnwick-ctl.json",
                                                      filled(kSources / "tarnwick-ctl.json.in", prefix()), 0644));
    }

    const twktest::TempRoot& root() const { return root_; }
    fs::path prefix() const { return root_ / "prefix"; }
    fs::path helper() const { return prefix() / "libexec/tarnwick/tarnwick-ctl"; }
    fs::path bootHelper() const { return prefix() / "libexec/tarnwick/tarnwick-ctl-boot"; }
    fs::path sources() const { return prefix() / "share/tarnwick/helper"; }
    fs::path target() const { return root_ / "target"; }
    fs::path policy() const { return target() / "etc/tarnwick/tarnwick-ctl.json"; }
    fs::path unit(const char* name) const { return target() / "etc/systemd/system" / name; }

    // The template with the uids given: what a first install writes.
    Value expectedPolicy(std::vector<int64_t> uids) const {
        Value policy = Value::parse(twk::test::slurp(sources() / "tarnwick-ctl.json"));
        policy["clients"]["uids"] = uids;
        return policy;
    }

private:
    twktest::TempRoot root_;
};

// The in-process run: root, PKEXEC_UID 1234, test options, system folders inside the private root;
// programs it runs are recorded and answered by the script.
struct Scripted {
    explicit Scripted(const StagedPrefix& staged) {
        context.executable = staged.helper();
        context.isRoot = true;
        context.pkexecUid = "1234";
        context.acceptsTestOptions = true;
        context.unitDir = staged.target() / "etc/systemd/system";
        context.policyFile = staged.policy();
        context.systemdRunDir = staged.root() / "run-systemd";
        context.stateDir = staged.target() / "var/lib/tarnwick";
        context.logDir = staged.target() / "var/log/tarnwick";
        context.runDir = staged.target() / "run/tarnwick-ctl";
        context.groupExists = [this](const std::string& group) {
            EXPECT_EQ(group, "tarnwick");
            return groupExists;
        };
        context.run = [this](const fs::path& program, const std::vector<std::string>& arguments) {
            std::string line = program.string();
            for (const std::string& argument : arguments) line += " " + argument;
            runs.push_back(line);
            auto it = statuses.find(line);
            return it == statuses.end() ? 0 : it->second;
        };
        context.report = [this](const std::string& line) { reports.push_back(line); };
    }

    int install(std::vector<std::string> arguments) { return TWKCtlInstall(arguments, context); }
    int uninstall(std::vector<std::string> arguments) { return TWKCtlUninstall(arguments, context); }

    TWKCtlUninstallContext context;
    bool groupExists = true;
    std::map<std::string, int> statuses;  // exit status by command line; 0 otherwise
    std::vector<std::string> runs;
    std::vector<std::string> reports;
};

inline std::vector<std::string> underRoot(const StagedPrefix& staged) {
    return {"--install", "--label", "com.dovrekzo.tarnwick-ctl", "--root", staged.target().string()};
}


// Runs the real program with a bare environment: its exit status, none when it could not start or did
// not end in time. The caller's uid goes in TARNWICK_TEST_CALLER_UID (a direct run as root, as tests
// do), or in PKEXEC_UID when `throughPkexec` (as pkexec starts it). Standard error into *errors.
inline std::optional<int> runProgram(const fs::path& program, std::vector<std::string> arguments,
                                     std::optional<std::string> callerUid, bool throughPkexec = false,
                                     std::string* errors = nullptr) {
    platform::TaskSpec spec;
    spec.executable = program;
    spec.arguments = std::move(arguments);
    std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (callerUid) environment.push_back((throughPkexec ? "PKEXEC_UID=" : "TARNWICK_TEST_CALLER_UID=") + *callerUid);
    if (const char* tmp = std::getenv("TMPDIR")) environment.push_back(std::string("TMPDIR=") + tmp);
    spec.environment = environment;
    spec.standardOutput = platform::Stdio::Null;
    if (errors != nullptr) spec.standardError = platform::Stdio::Pipe;
    platform::ErrorPtr error;
    auto task = platform::Task::launch(spec, &error);
    EXPECT_TRUE(task) << error;
    if (!task) return std::nullopt;
    auto collected = std::make_shared<std::mutex>();
    auto text = std::make_shared<std::string>();
    if (errors != nullptr) {
        task->setOutputHandler(platform::Task::Stream::StandardError, platform::dispatch::serialQueue("stderr"),
                               [collected, text](std::span<const uint8_t> chunk) {
                                   std::lock_guard g(*collected);
                                   text->append(chunk.begin(), chunk.end());
                               });
    }
    if (!task->waitUntilExit(twktest::kWait * 3)) return std::nullopt;
    if (errors != nullptr) {
        // The pipe's last bytes arrive after the exit.
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard g(*collected);
                if (!text->empty() && text->back() == '\n') break;
            }
            ::usleep(10000);
        }
        std::lock_guard g(*collected);
        *errors = *text;
    }
    return task->exitStatus();
}

}  // namespace twktest::install
