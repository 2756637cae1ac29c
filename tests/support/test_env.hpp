#pragma once

// What every test main does first: a private root for the run (home, XDG folders, TMPDIR, system
// root), the time zone, and the platform's process set-up. A death test's child reuses its parent's
// root, inherited through the environment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/process.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace twk::test {

namespace detail {

inline std::string& testRoot() {
    static std::string root;
    return root;
}

inline std::string makeDir(const std::string& root, const char* name, mode_t mode = 0755) {
    std::string path = root + "/" + name;
    if (::mkdir(path.c_str(), mode) != 0) {
        std::perror(path.c_str());
        std::exit(2);
    }
    ::chmod(path.c_str(), mode);
    return path;
}

}  // namespace detail

inline bool isDeathTestChild(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with("--gtest_internal_run_death_test")) return true;
    }
    return false;
}

// Sets up the process and GoogleTest; exits 2 when the private root cannot be made.
inline void prepareProcess(int& argc, char** argv) {
    if (!isDeathTestChild(argc, argv)) {
        char templ[] = "/tmp/twk-test-XXXXXX";
        if (::mkdtemp(templ) == nullptr) {
            std::perror("mkdtemp");
            std::exit(2);
        }
        const std::string root = templ;
        detail::testRoot() = root;
        ::setenv("HOME", detail::makeDir(root, "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", detail::makeDir(root, "data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", detail::makeDir(root, "state").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", detail::makeDir(root, "cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", detail::makeDir(root, "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", detail::makeDir(root, "runtime", 0700).c_str(), 1);
        ::setenv("TMPDIR", detail::makeDir(root, "tmp").c_str(), 1);
        ::setenv("TARNWICK_SYSROOT", detail::makeDir(root, "sysroot").c_str(), 1);
        // A proxy set on the machine never reaches a test; tests that need one install a source in-process.
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "ALL_PROXY", "NO_PROXY"})
            ::unsetenv(name);
        ::setenv("TZ", "Asia/Kathmandu", 1);
        ::tzset();
    }
    platform::initProcess("com.dovrekzo.Tarnwick.tests");
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    ::testing::InitGoogleTest(&argc, argv);
}

// Removes the private root unless TWK_KEEP_TEST_DIR is set.
inline void finishProcess() {
    const std::string& root = detail::testRoot();
    if (root.empty()) return;
    if (std::getenv("TWK_KEEP_TEST_DIR") == nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    } else {
        std::fprintf(stderr, "test root kept: %s\n", root.c_str());
    }
}

// Ends the process as the program does: worker threads (the helper link, REST retries, timers) may
// still run, so no static destructor runs under them. The leak check runs here instead of at exit.
[[noreturn]] inline void endProcess(int rc) {
    finishProcess();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    std::_Exit(rc);
}

}  // namespace twk::test
