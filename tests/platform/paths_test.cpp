/*
 * Checks how directories and files are derived from a set of environment variables: user folders
 * from the XDG variables and HOME, system paths from a sysroot prefix. Tests hand a made-up
 * environment to a ScopedRoots object, query the path functions while it lives, and rely on its
 * destructor to bring back the former roots. One test skips the scope and compares against the
 * real process environment. Because the roots are shared by the whole process, the last test swaps
 * them while other threads read.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace paths = platform::paths;
using std::filesystem::path;

// Looks up the home folder of the effective user, giving an empty path on failure. The strings in
// the entry point into the local buffer, so the result is copied into a path before the buffer
// goes.
path passwordHome() {
    // 65536 bytes for the strings of the entry; if they did not fit, getpwuid_r would return
    // ERANGE and the function an empty path.
    std::vector<char> buffer(1 << 16);
    struct passwd entry {};
    struct passwd* result = nullptr;
    // Both checks are needed: for an unknown user getpwuid_r can return 0 and still leave the
    // result null.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) return {};
    return path(result->pw_dir);
}

TEST(PathsTest, UserRootsFollowXdgRules) {
    struct Case {
        const char* name;
        paths::Environment env;
        path home;  // empty: from the password database
        path data, state, cache, config;
        std::optional<path> runtime;
    };
    const path pwHome = passwordHome();
    // The last row builds its expectations from this path, so an empty one would make them
    // meaningless.
    ASSERT_FALSE(pwHome.empty());
    // A relative or empty variable counts as unset: "x/data" with HOME "/h" gives
    // "/h/.local/share". "~/cache" is relative too, since nothing expands the tilde. The runtime
    // folder has no fallback and stays empty. The last row passes an environment without HOME,
    // which must lead to the password database and not to the HOME of the test process.
    const std::vector<Case> cases = {
        {"all set",
         {{"HOME", "/h"},
          {"XDG_DATA_HOME", "/x/data"},
          {"XDG_STATE_HOME", "/x/state"},
          {"XDG_CACHE_HOME", "/x/cache"},
          {"XDG_CONFIG_HOME", "/x/config"},
          {"XDG_RUNTIME_DIR", "/run/user/7"}},
         "/h", "/x/data", "/x/state", "/x/cache", "/x/config", path("/run/user/7")},
        {"unset falls back on HOME",
         {{"HOME", "/h"}},
         "/h", "/h/.local/share", "/h/.local/state", "/h/.cache", "/h/.config", std::nullopt},
        {"relative values ignored",
         {{"HOME", "/h"},
          {"XDG_DATA_HOME", "x/data"},
          {"XDG_STATE_HOME", "./state"},
          {"XDG_CACHE_HOME", "~/cache"},
          {"XDG_CONFIG_HOME", "config"},
          {"XDG_RUNTIME_DIR", "run"}},
         "/h", "/h/.local/share", "/h/.local/state", "/h/.cache", "/h/.config", std::nullopt},
        {"empty values ignored",
         {{"HOME", "/h"}, {"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", ""}, {"XDG_RUNTIME_DIR", ""}},
         "/h", "/h/.local/share", "/h/.local/state", "/h/.cache", "/h/.config", std::nullopt},
        {"mixed",
         {{"HOME", "/h"}, {"XDG_CACHE_HOME", "/fast/cache"}, {"XDG_CONFIG_HOME", "rel"}},
         "/h", "/h/.local/share", "/h/.local/state", "/fast/cache", "/h/.config", std::nullopt},
        {"no HOME: password database",
         {},
         pwHome, pwHome / ".local/share", pwHome / ".local/state", pwHome / ".cache", pwHome / ".config",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one iteration, so a row's variables are gone before the next row sets its own.
        paths::ScopedRoots scope(c.env);
        EXPECT_EQ(paths::homeDir(), c.home);
        EXPECT_EQ(paths::userDataDir(), c.data);
        EXPECT_EQ(paths::userStateDir(), c.state);
        EXPECT_EQ(paths::userCacheDir(), c.cache);
        EXPECT_EQ(paths::userConfigDir(), c.config);
        EXPECT_EQ(paths::userRuntimeDir(), c.runtime);
        // The defaults file hangs off the config folder and so follows its fallback:
        // "/x/config/Dovrek/..." in the first row, "/h/.config/Dovrek/..." in the second.
        EXPECT_EQ(paths::userDefaultsFile("com.dovrekzo.Tarnwick"), c.config / "Dovrek/com.dovrekzo.Tarnwick.json");
    }
}

TEST(PathsTest, SysrootPrefixesEverySystemPath) {
    struct Named {
        const char* name;
        // A std::function lets plain path functions and lambdas that supply arguments share one
        // table.
        std::function<path()> get;
        const char* plain;
    };
    const std::vector<Named> named = {
        {"localDefaultsFile", [] { return paths::localDefaultsFile("com.dovrekzo.tarnwick-ctl"); },
         "/var/lib/tarnwick/com.dovrekzo.tarnwick-ctl.json"},
        {"helperLogDir", paths::helperLogDir, "/var/log/tarnwick"},
        {"helperRunDir", paths::helperRunDir, "/run/tarnwick-ctl"},
        {"helperSocket", paths::helperSocket, "/run/tarnwick-ctl.sock"},
        {"policyFile", paths::policyFile, "/etc/tarnwick/tarnwick-ctl.json"},
        {"networkPreferencesFile", paths::networkPreferencesFile, "/var/lib/tarnwick/network-preferences.json"},
        {"machineIdFile", paths::machineIdFile, "/etc/machine-id"},
        {"ApplicationSupport/Local",
         [] { return *paths::searchPathDirectory(paths::SearchPathDirectory::ApplicationSupport,
                                                 paths::SearchPathDomain::Local); },
         "/var/lib"},
    };
    struct Root {
        const char* name;
        paths::Environment env;
        std::string prefix;
    };
    // The trailing slash in the third root must vanish: "/tmp/sr/" and "/tmp/sr" share the
    // expected prefix "/tmp/sr".
    const std::vector<Root> roots = {
        {"no sysroot", {{"HOME", "/h"}}, ""},
        {"sysroot", {{"HOME", "/h"}, {"TARNWICK_SYSROOT", "/tmp/sr"}}, "/tmp/sr"},
        {"sysroot with trailing slash", {{"HOME", "/h"}, {"TARNWICK_SYSROOT", "/tmp/sr/"}}, "/tmp/sr"},
    };
    for (const auto& root : roots) {
        paths::ScopedRoots scope(root.env);
        // With no sysroot the prefix is empty and the result must be "/x", so the root itself has
        // to be absolute; an empty root would give the relative path "x".
        EXPECT_EQ(paths::systemRoot() / "x", path(root.prefix + "/x")) << root.name;
        for (const auto& n : named) {
            SCOPED_TRACE(std::string(root.name) + ": " + n.name);
            // Compared as strings because path equality works by element and would accept a
            // doubled slash, as in "/tmp/sr//etc/machine-id".
            EXPECT_EQ(n.get().string(), root.prefix + n.plain);
        }
    }
}

TEST(PathsTest, SearchPathDirectoryPairs) {
    paths::ScopedRoots scope(paths::Environment{{"HOME", "/h"},
                                                {"XDG_DATA_HOME", "/x/data"},
                                                {"XDG_STATE_HOME", "/x/state"},
                                                {"XDG_CACHE_HOME", "/x/cache"},
                                                {"TARNWICK_SYSROOT", "/sr"}});
    using D = paths::SearchPathDirectory;
    using M = paths::SearchPathDomain;
    // The numeric values are part of what is tested, so renumbering or reordering the enumerators
    // fails here.
    EXPECT_EQ(static_cast<int>(D::Library), 5);
    EXPECT_EQ(static_cast<int>(D::Caches), 13);
    EXPECT_EQ(static_cast<int>(D::ApplicationSupport), 14);
    EXPECT_EQ(static_cast<int>(M::User), 1);
    EXPECT_EQ(static_cast<int>(M::Local), 2);
    struct Case {
        D kind;
        M domain;
        std::optional<path> expected;
    };
    // Library for the user maps to the state folder, not the data folder. In the local domain only
    // ApplicationSupport has a path, and it carries the sysroot. The values 9 and 8, which match
    // none of the enumerators pinned above, must give an empty optional and not some default
    // folder.
    const std::vector<Case> cases = {
        {D::ApplicationSupport, M::User, path("/x/data")},
        {D::Caches, M::User, path("/x/cache")},
        {D::Library, M::User, path("/x/state")},
        {D::ApplicationSupport, M::Local, path("/sr/var/lib")},
        {D::Caches, M::Local, std::nullopt},
        {D::Library, M::Local, std::nullopt},
        {static_cast<D>(9), M::User, std::nullopt},
        {D::ApplicationSupport, static_cast<M>(8), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << "/" << static_cast<int>(c.domain));
        EXPECT_EQ(paths::searchPathDirectory(c.kind, c.domain), c.expected);
    }
}

TEST(PathsTest, ResourcesFolder) {
    {
        // Kept in its own block so that the override has ended before the second scope is made.
        paths::ScopedRoots scope(paths::Environment{{"HOME", "/h"}, {"TARNWICK_RESOURCES", "/opt/res"}});
        EXPECT_EQ(paths::resourcesDir(), path("/opt/res"));
    }
    // Without the override: <prefix>/share/tarnwick, the prefix being the folder above the program's.
    paths::ScopedRoots scope(paths::Environment{{"HOME", "/h"}});
    // The symlink names the running binary. For a program at /p/build/tests the prefix is /p and
    // the resources folder is /p/share/tarnwick.
    path exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(paths::resourcesDir(), exe.parent_path().parent_path() / "share/tarnwick");
    EXPECT_EQ(paths::installPrefix(), exe.parent_path().parent_path());
}

TEST(PathsTest, DefaultRootsComeFromTheProcessEnvironment) {
    // The test main points these at the private root.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* sysroot = std::getenv("TARNWICK_SYSROOT");
    // Building a path from a null pointer is undefined, so the test stops here if either variable
    // is missing.
    ASSERT_NE(config, nullptr);
    ASSERT_NE(sysroot, nullptr);
    EXPECT_EQ(paths::userConfigDir(), path(config));
    // The right-hand side has no leading slash, because joining an absolute path would discard the
    // sysroot on the left.
    EXPECT_EQ(paths::helperLogDir(), path(sysroot) / "var/log/tarnwick");
}

TEST(PathsTest, ScopedRootsNestAndRestore) {
    // Read from the running process and not assumed to be "/", as the environment may already set
    // a sysroot.
    const path original = paths::systemRoot();
    {
        paths::ScopedRoots outer(paths::Environment{{"HOME", "/h"}, {"TARNWICK_SYSROOT", "/a"}});
        EXPECT_EQ(paths::systemRoot(), path("/a"));
        {
            paths::ScopedRoots inner(paths::Environment{{"HOME", "/h"}, {"TARNWICK_SYSROOT", "/b"}});
            EXPECT_EQ(paths::systemRoot(), path("/b"));
        }
        // Ending the inner scope must uncover the outer one's root, not the process default.
        EXPECT_EQ(paths::systemRoot(), path("/a"));
    }
    EXPECT_EQ(paths::systemRoot(), original);
}

TEST(PathsTest, ScopedRootsAreSafeAgainstConcurrentReaders) {
    // Taken before the first scope, since readers also see this root in the gaps between scopes.
    const path original = paths::systemRoot();
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                path p = paths::policyFile();
                // Three answers are legal: the root of an odd round, that of an even round, or the
                // original between two scopes. Anything else means that a reader saw a
                // half-changed set of roots.
                if (p != path("/a/etc/tarnwick/tarnwick-ctl.json") && p != path("/b/etc/tarnwick/tarnwick-ctl.json") &&
                    p != original / "etc/tarnwick/tarnwick-ctl.json") {
                    unexpected.fetch_add(1);
                }
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        // Each round installs a root and drops it again at the closing brace, so readers face 2000
        // installs and 2000 restores. Odd rounds use "/a", even ones "/b".
        paths::ScopedRoots scope(paths::Environment{{"HOME", "/h"}, {"TARNWICK_SYSROOT", i % 2 ? "/a" : "/b"}});
        (void)paths::systemRoot();
    }
    // Set before joining, or the readers would loop for ever. Joining comes before the count is
    // read, so that it is final, and before the captured locals go out of scope.
    stop.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(paths::systemRoot(), original);
}

}  // namespace
