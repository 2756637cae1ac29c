// Test main: every test executable runs inside a private root so no test touches the real home
// folder or /var.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "platform/process.hpp"

namespace {

std::string makeDir(const std::string& root, const char* name, mode_t mode = 0755) {
    std::string path = root + "/" + name;
    if (::mkdir(path.c_str(), mode) != 0) {
        std::perror(path.c_str());
        std::exit(2);
    }
    ::chmod(path.c_str(), mode);
    return path;
}

bool isDeathTestChild(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with("--gtest_internal_run_death_test")) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // A death test's child runs inside its parent's root, inherited through the environment.
    if (isDeathTestChild(argc, argv)) {
        platform::initProcess("com.dovrekzo.Tarnwick.tests");
        ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }

    char templ[] = "/tmp/twk-test-XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string root = templ;
    ::setenv("HOME", makeDir(root, "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", makeDir(root, "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", makeDir(root, "state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", makeDir(root, "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", makeDir(root, "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", makeDir(root, "runtime", 0700).c_str(), 1);
    ::setenv("TMPDIR", makeDir(root, "tmp").c_str(), 1);
    ::setenv("TARNWICK_SYSROOT", makeDir(root, "sysroot").c_str(), 1);
    // A proxy set on the machine never reaches a test; tests that need one install a source in-process.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "ALL_PROXY", "NO_PROXY"})
        ::unsetenv(name);
    ::setenv("TZ", "Asia/Kathmandu", 1);
    ::tzset();

    platform::initProcess("com.dovrekzo.Tarnwick.tests");
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();

    if (std::getenv("TWK_KEEP_TEST_DIR") == nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    } else {
        std::fprintf(stderr, "test root kept: %s\n", root.c_str());
    }
    return rc;
}
