// platform::fs::removeTree: trees go, links are removed and never followed, and nothing outside the
// path (or the given root) is touched.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "test_files.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace pfs = platform::fs;

class RemoveTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        outside_ = dir_.path() / "outside";
        stdfs::create_directories(outside_ / "lib/tarnwick");
        twk::test::put(outside_ / "lib/tarnwick/keep.txt", "keep");
        twk::test::put(outside_ / "file.txt", "keep");
    }
    stdfs::path root() const { return dir_.path() / "root"; }
    void expectOutsideKept() const {
        EXPECT_EQ(twk::test::slurp(outside_ / "lib/tarnwick/keep.txt"), "keep");
        EXPECT_EQ(twk::test::slurp(outside_ / "file.txt"), "keep");
    }

    twk::test::TempDir dir_{"remove-tree"};
    stdfs::path outside_;
};

// A tree with files, folders, a read-only folder and links to a file and a folder outside: all of it
// goes, the links' targets stay.
TEST_F(RemoveTreeTest, RemovesTheTreeAndOnlyTheLinksOfIt) {
    const stdfs::path top = root() / "var/lib/tarnwick";
    stdfs::create_directories(top / "a/b/c");
    twk::test::put(top / "a/b/c/file", "x");
    twk::test::put(top / "file", "x");
    stdfs::create_symlink(outside_ / "file.txt", top / "a/to-file");
    stdfs::create_symlink(outside_ / "lib", top / "a/b/to-folder");
    ::chmod((top / "a/b/c").c_str(), 0500);
    platform::ErrorPtr error;
    for (const std::optional<stdfs::path>& base : {std::optional<stdfs::path>(), std::optional<stdfs::path>(root())}) {
        stdfs::create_directories(top / "again");
        ASSERT_TRUE(pfs::removeTree(top, {base, true}, &error)) << (error ? error->localizedDescription() : "");
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(top)));
        EXPECT_TRUE(stdfs::is_directory(root() / "var/lib"));
        expectOutsideKept();
        // Nothing there is nothing to do.
        EXPECT_TRUE(pfs::removeTree(top, {base, true}, &error));
        EXPECT_TRUE(pfs::removeTree(root() / "absent/deeper", {base, true}, &error));
    }
    // The path itself a link: the link goes, its target stays.
    stdfs::create_symlink(outside_ / "lib", root() / "var/lib/link");
    EXPECT_TRUE(pfs::removeTree(root() / "var/lib/link", {root(), true}, &error));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root() / "var/lib/link")));
    expectOutsideKept();
}

// A link on the way to the path (var -> outside) fails the removal and removes nothing through it, with
// or without a root.
TEST_F(RemoveTreeTest, LinkAtAComponentIsNeverFollowed) {
    stdfs::create_directories(root());
    stdfs::create_symlink(outside_, root() / "var");
    for (const std::optional<stdfs::path>& base : {std::optional<stdfs::path>(), std::optional<stdfs::path>(root())}) {
        platform::ErrorPtr error;
        EXPECT_FALSE(pfs::removeTree(root() / "var/lib/tarnwick", {base, true}, &error));
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(platform::isError(error, platform::kPOSIXErrorDomain, ELOOP)) << error->localizedDescription();
        EXPECT_NE(error->localizedDescription().find((root() / "var").string()), std::string::npos)
            << error->localizedDescription();
        expectOutsideKept();
    }
}

// "/", paths outside the root, relative paths and ".." are refused before anything is touched.
TEST_F(RemoveTreeTest, RefusesRootAndPathsOutside) {
    stdfs::create_directories(root() / "var");
    struct Row {
        std::string path;
        std::optional<stdfs::path> root;
    } rows[] = {
        {"/", std::nullopt},
        {"//", std::nullopt},
        {"/", root()},
        {root().string(), root()},
        {outside_.string(), root()},
        {(root() / "../outside").string(), root()},
        {(root() / "var/../../outside").string(), std::nullopt},
        {"relative/path", std::nullopt},
        {(root() / "var").string(), stdfs::path("relative")},
    };
    for (const Row& row : rows) {
        platform::ErrorPtr error;
        EXPECT_FALSE(pfs::removeTree(row.path, {row.root, true}, &error)) << row.path;
        EXPECT_TRUE(platform::isError(error, platform::kPOSIXErrorDomain, EPERM)) << row.path;
    }
    expectOutsideKept();
    EXPECT_TRUE(stdfs::is_directory(root() / "var"));
}

}  // namespace
