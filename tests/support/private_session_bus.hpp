#pragma once

// Runs this program again inside its own session bus (dbus-run-session) before anything else, so no
// test reaches the desktop's bus. Listing the tests needs no bus. Exits 77 (skipped) when
// dbus-run-session is missing.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace twk::test {

inline void runInPrivateSessionBus() {
    constexpr char kMarker[] = "TWK_TEST_PRIVATE_SESSION_BUS";
    constexpr char kDbusRunSession[] = "/usr/bin/dbus-run-session";
    if (std::getenv(kMarker) != nullptr) return;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> arguments;
    for (size_t start = 0; start < cmdline.size();) {
        const size_t end = cmdline.find('\0', start);
        arguments.push_back(cmdline.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    for (const std::string& argument : arguments) {
        if (argument.starts_with("--gtest_list_tests")) return;
    }
    if (::access(kDbusRunSession, X_OK) != 0) {
        std::fprintf(stderr, "Skipping: %s is not installed\n", kDbusRunSession);
        std::_Exit(77);
    }
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "Skipping: cannot find this program: %s\n", ec.message().c_str());
        std::_Exit(77);
    }
    ::setenv(kMarker, "1", 1);
    std::vector<std::string> command = {"dbus-run-session", "--", self.string()};
    command.insert(command.end(), arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(kDbusRunSession, argv.data());
    std::fprintf(stderr, "Skipping: cannot run %s: %s\n", kDbusRunSession, std::strerror(errno));
    std::_Exit(77);
}

// One object of this at namespace scope in a test program re-runs the program under its own bus
// before main runs.
struct PrivateSessionBus {
    PrivateSessionBus() { runInPrivateSessionBus(); }
};

}  // namespace twk::test
