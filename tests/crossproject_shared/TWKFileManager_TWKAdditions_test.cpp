/*
 * Checks the functions that find or create the program's log and support folders. A table lists
 * each function with the root it builds on, the path below that root and the expected mode, and
 * two tests walk it with the roots redirected into a temporary folder: one where everything can be
 * created, one where a regular file blocks the way. A last test runs without redirected roots and
 * compares the results with the environment variables. Event captures confirm that success stays
 * silent and failure logs once.
 */
#include "crossproject_shared/TWKFileManager_TWKAdditions.hpp"

#include "event_capture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "quarvel/QVEvent.hpp"
#include "quarvel/QVEventLog.hpp"

namespace {

namespace stdfs = std::filesystem;
using platform::paths::Roots;

using twk::test::EventCapture;

// The base is a pointer to a member of Roots, not a path, so a row can be resolved after the roots
// have been swapped for a test.
struct Folder {
    const char* name;
    std::function<std::optional<stdfs::path>()> operation;
    // The roots member the folder lies under, and the folder below it.
    stdfs::path Roots::*base;
    const char* below;
    mode_t mode;
};

const std::vector<Folder>& folders() {
    static const std::vector<Folder> table = {
        {"tarnwickLogDirectoryUser", TWKFileManager_TWKAdditions::tarnwickLogDirectoryUser, &Roots::userState,
         "Dovrek/Tarnwick/Logs", 0700},
        {"tarnwickSupportDirectoryUser", TWKFileManager_TWKAdditions::tarnwickSupportDirectoryUser,
         &Roots::userData, "Dovrek/Tarnwick", 0700},
        {"tarnwickSupportDirectoryLocal", TWKFileManager_TWKAdditions::tarnwickSupportDirectoryLocal,
         &Roots::systemRoot, "var/lib/tarnwick", 0755},
    };
    return table;
}

// Gives the permission bits without the file type, and 0 when the path cannot be read, which
// matches none of the expected modes. lstat looks at a link itself, not at its target.
mode_t modeOf(const stdfs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class TWKFileManager_TWKAdditionsTest : public testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/folders-XXXXXX";
        // mkdtemp fills in the X characters in place, so it needs the string's own writable
        // buffer; root_ is set after it succeeded.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code keeps a failed clean-up from throwing out of TearDown.
        stdfs::remove_all(root_, ec);
    }

    // Roots whose user and system folders all lie in a fresh, empty folder.
    std::unique_ptr<platform::paths::ScopedRoots> scopeInside(const stdfs::path& base) {
        // Starting from the current roots leaves the members not set below as they were.
        Roots roots = platform::paths::currentRoots();
        roots.userState = base / "state";
        roots.userData = base / "data";
        roots.systemRoot = base / "sysroot";
        return std::make_unique<platform::paths::ScopedRoots>(roots);
    }

    stdfs::path root_;
};

TEST_F(TWKFileManager_TWKAdditionsTest, MissingFoldersAreCreatedWithTheirModes) {
    for (const Folder& f : folders()) {
        SCOPED_TRACE(f.name);
        const stdfs::path base = root_ / f.name;
        auto scope = scopeInside(base);
        // Read after the scope is in place, so the expected path is built from the redirected
        // roots. For the log folder that is base/state/Dovrek/Tarnwick/Logs.
        const Roots roots = platform::paths::currentRoots();
        const stdfs::path expected = roots.*(f.base) / f.below;
        EventCapture capture;

        std::optional<stdfs::path> first = f.operation();
        ASSERT_EQ(first, expected);
        // Every folder made on the way down, not just the last one.
        for (stdfs::path p = expected; p != base; p = p.parent_path()) {
            SCOPED_TRACE(p.native());
            EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(p)));
            // For the log folder the walk checks Logs, Tarnwick, Dovrek and state, each 0700, and
            // stops before base.
            EXPECT_EQ(modeOf(p), f.mode);
        }

        // The marker file shows that a second call finds the existing folder and leaves its
        // contents in place.
        std::ofstream(expected / "kept") << "x";
        EXPECT_EQ(f.operation(), expected);
        EXPECT_TRUE(stdfs::exists(expected / "kept"));
        EXPECT_TRUE(capture.newEvents().empty());
    }
}

TEST_F(TWKFileManager_TWKAdditionsTest, ParentThatIsARegularFileGivesNoneAndOneError) {
    for (const Folder& f : folders()) {
        SCOPED_TRACE(f.name);
        const stdfs::path base = root_ / f.name;
        auto scope = scopeInside(base);
        const Roots roots = platform::paths::currentRoots();
        // The first folder below the root member is a file, so nothing under it can be made (ENOTDIR,
        // also for root).
        const stdfs::path blocker = roots.*(f.base) / *stdfs::path(f.below).begin();
        // Creates the root folder itself, so that the blocking file, named Dovrek or var, can be
        // written into it.
        stdfs::create_directories(blocker.parent_path());
        std::ofstream(blocker) << "not a folder";
        EventCapture capture;

        EXPECT_EQ(f.operation(), std::nullopt);

        std::vector<QVEventPtr> events = capture.newEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->level(), 8);
        const std::string prefix = "Unable to find or create application support directory:\n";
        EXPECT_TRUE(events[0]->string().starts_with(prefix)) << events[0]->string();
        // The error follows the text.
        EXPECT_GT(events[0]->string().size(), prefix.size());
        // The size check above would also pass with "(null)" after the prefix, so that text is
        // ruled out separately.
        EXPECT_EQ(events[0]->string().find("(null)"), std::string::npos) << events[0]->string();
        // The failed call must not have removed or replaced the file in its way.
        EXPECT_TRUE(stdfs::is_regular_file(blocker));
    }
}

// Without scoped roots the folders lie in the test's private root.
TEST_F(TWKFileManager_TWKAdditionsTest, FoldersFollowTheEnvironment) {
    struct Case {
        std::function<std::optional<stdfs::path>()> operation;
        const char* variable;
        const char* below;
    };
    const std::vector<Case> cases = {
        {TWKFileManager_TWKAdditions::tarnwickLogDirectoryUser, "XDG_STATE_HOME", "Dovrek/Tarnwick/Logs"},
        {TWKFileManager_TWKAdditions::tarnwickSupportDirectoryUser, "XDG_DATA_HOME", "Dovrek/Tarnwick"},
        {TWKFileManager_TWKAdditions::tarnwickSupportDirectoryLocal, "TARNWICK_SYSROOT", "var/lib/tarnwick"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        const char* value = std::getenv(c.variable);
        // The test run has to set these variables. Stopping here matters because a path cannot be
        // built from a null pointer.
        ASSERT_NE(value, nullptr);
        std::optional<stdfs::path> folder = c.operation();
        ASSERT_TRUE(folder.has_value());
        EXPECT_EQ(*folder, stdfs::path(value) / c.below);
        EXPECT_TRUE(stdfs::is_directory(*folder));
    }
}

}  // namespace
