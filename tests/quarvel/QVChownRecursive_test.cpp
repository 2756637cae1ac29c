/*
 * Checks a recursive change of owner and group on real directory trees in a temporary folder. Each
 * test builds a small tree with links or a deep chain of folders, calls QVChownRecursive, and
 * compares owners read with lstat against the requested or the earlier ones. Giving files to
 * another user needs root, so some tests skip without it, one skips with it, and the rest pick ids
 * that work either way. errno is cleared before each call so that its later value belongs to that
 * call.
 */
#include "quarvel/QVChownRecursive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace {

// Serves as both user and group id. Ownership is set by number, so no account with this id has to
// exist.
constexpr uint32_t kNobody = 65534;

struct Owner {
    uid_t uid;
    gid_t gid;
    bool operator==(const Owner&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Owner's namespace.
// Failures then read "65534:65534" instead of a dump of bytes.
void PrintTo(const Owner& owner, std::ostream* os) { *os << owner.uid << ":" << owner.gid; }

Owner ownerOf(const fs::path& path) {
    struct stat st {};
    // lstat reports a link's own owner; stat would report the target's and hide whether the link
    // or its target was changed.
    if (::lstat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "lstat " << path << ": " << std::strerror(errno);
        return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    }
    return {st.st_uid, st.st_gid};
}

class QVChownRecursiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = fmt::format("{}/chown-XXXXXX", tmp != nullptr ? tmp : "/tmp");
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        base_ = templ;
    }

    // base/<name>/{t/{f, d/g, lf -> ../outside/file, ld -> ../outside/dir}, outside/{file, dir/content}}
    fs::path makeTree(const std::string& name) {
        // Every call needs a new name, since create_symlink throws when the link already exists.
        fs::path root = base_ / name;
        fs::create_directories(root / "t" / "d");
        fs::create_directories(root / "outside" / "dir");
        for (const char* file : {"t/f", "t/d/g", "outside/file", "outside/dir/content"}) {
            std::ofstream(root / file) << "x";
        }
        // A relative target is resolved from the folder holding the link, so from t the ".." leads
        // to the tree's root and on to outside.
        fs::create_symlink("../outside/file", root / "t" / "lf");
        fs::create_symlink("../outside/dir", root / "t" / "ld");
        return root;
    }

    // A chain of folders `levels` deep below base/<name>/top.
    fs::path makeChain(const std::string& name, int levels) {
        // Returns the top and not the deepest folder, because the top is what gets passed to the
        // call. With levels 0 only the top would be created.
        fs::path top = base_ / name / "top";
        fs::path path = top;
        for (int i = 0; i < levels; ++i) path /= "d";
        fs::create_directories(path);
        return top;
    }

    // Walks the same "d" names as makeChain: 0 is the top itself, and n is the folder n steps
    // below it.
    static fs::path level(const fs::path& top, int n) {
        fs::path path = top;
        for (int i = 0; i < n; ++i) path /= "d";
        return path;
    }

    fs::path base_;
};

// As root: the tree goes to nobody, links are changed themselves and never followed.
TEST_F(QVChownRecursiveTest, AsRootChangesTheTreeAndLinksWithoutFollowingThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";

    struct Case {
        std::string name;
        std::string given;
        std::vector<std::string> changed;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"tree",
         "t",
         {"t", "t/f", "t/d", "t/d/g", "t/lf", "t/ld"},
         {"outside/file", "outside/dir", "outside/dir/content"}},
        {"link to a folder", "t/ld", {"t/ld"}, {"t", "t/f", "outside/dir", "outside/dir/content"}},
        {"link to a file", "t/lf", {"t/lf"}, {"t", "outside/file"}},
        {"plain file", "t/f", {"t/f"}, {"t", "t/d/g", "t/lf", "outside/file"}},
        {"folder inside", "t/d", {"t/d", "t/d/g"}, {"t", "t/f"}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tree for each case, because the previous one already belongs to nobody and would
        // prove nothing.
        fs::path root = makeTree(fmt::format("case{}", index++));
        std::vector<Owner> before;
        for (const std::string& kept : c.kept) before.push_back(ownerOf(root / kept));
        // If the kept files belonged to nobody beforehand, an unwanted change could not be told
        // from no change. Taking front() relies on each case listing at least one kept path.
        ASSERT_NE(before.front(), (Owner{kNobody, kNobody}));

        errno = 0;
        EXPECT_EQ(QVChownRecursive((root / c.given).c_str(), kNobody, kNobody), 0) << std::strerror(errno);
        for (const std::string& changed : c.changed) {
            EXPECT_EQ(ownerOf(root / changed), (Owner{kNobody, kNobody})) << changed;
        }
        for (size_t i = 0; i < c.kept.size(); ++i) {
            EXPECT_EQ(ownerOf(root / c.kept[i]), before[i]) << c.kept[i];
        }
    }
}

// The walk goes deepest first: a chain too deep fails before anything, its top included, changed.
TEST_F(QVChownRecursiveTest, AsRootTooDeepTreeFailsWithELOOPAndChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    fs::path top = makeChain("deep", 300);
    Owner before = ownerOf(top);

    errno = 0;
    EXPECT_EQ(QVChownRecursive(top.c_str(), kNobody, kNobody), -1);
    EXPECT_EQ(errno, ELOOP);
    // Samples both sides of the limit of 256 as well as the two ends, so a change made before the
    // failure shows up wherever the walk began.
    for (int n : {0, 1, 128, 256, 257, 300}) {
        EXPECT_EQ(ownerOf(level(top, n)), before) << "level " << n;
    }
}

TEST_F(QVChownRecursiveTest, NestingIsLimitedTo256Levels) {
    // A user may set files to the ids they already have, so the depth limit can be tested without
    // root. As root, nobody is used, which makes the owner check below meaningful.
    const uint32_t uid = ::geteuid() == 0 ? kNobody : ::geteuid();
    const uint32_t gid = ::geteuid() == 0 ? kNobody : ::getegid();
    struct Case {
        int levels;
        int32_t result;
        int error;
    };
    // The top does not count as a level: 256 folders below it still succeed, and the 257th fails.
    for (const Case& c : {Case{256, 0, 0}, Case{257, -1, ELOOP}, Case{300, -1, ELOOP}}) {
        SCOPED_TRACE(fmt::format("{} levels", c.levels));
        fs::path top = makeChain(fmt::format("chain{}", c.levels), c.levels);
        errno = 0;
        EXPECT_EQ(QVChownRecursive(top.c_str(), uid, gid), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.error);
        } else {
            EXPECT_EQ(ownerOf(level(top, c.levels)), (Owner{uid, gid}));
        }
    }
}

TEST_F(QVChownRecursiveTest, MissingPathFailsWithENOENT) {
    errno = 0;
    // The caller's own ids rule out a permission error, leaving the missing path as the reason for
    // failure.
    EXPECT_EQ(QVChownRecursive((base_ / "missing").c_str(), ::geteuid(), ::getegid()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(QVChownRecursiveTest, AsUserOwnIdsSucceedAndRootFailsWithEPERM) {
    // Root may give files to 0:0, so the EPERM half could not fail as expected there.
    if (::geteuid() == 0) GTEST_SKIP() << "needs an unprivileged user";
    fs::path root = makeTree("own");

    errno = 0;
    EXPECT_EQ(QVChownRecursive((root / "t").c_str(), ::geteuid(), ::getegid()), 0) << std::strerror(errno);
    for (const char* path : {"t", "t/f", "t/d", "t/d/g", "t/lf", "t/ld"}) {
        EXPECT_EQ(ownerOf(root / path), (Owner{::geteuid(), ::getegid()})) << path;
    }

    errno = 0;
    EXPECT_EQ(QVChownRecursive((root / "t").c_str(), 0, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(ownerOf(root / "t"), (Owner{::geteuid(), ::getegid()}));
}

}  // namespace
