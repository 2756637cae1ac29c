/*
 * Checks the file helpers against a real file system: atomic writes, bounded reads, creating
 * folders, vetting private folders and moving a damaged file aside. A test prepares its state with
 * standard or POSIX calls in the fixture's temporary folder, calls the helper, and then looks at
 * the result, the ErrorPtr and what is left on disk. The umask belongs to the whole process, so
 * tests that change it store the helper's result, put the old mask back and only then assert,
 * because a failed ASSERT returns from the test at once.
 */
#include "platform/fs.hpp"

#include "test_files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = platform::fs;
using platform::ErrorPtr;
using platform::kPOSIXErrorDomain;
using std::filesystem::path;

using twk::test::modeOf;
using twk::test::put;
using twk::test::slurp;

// Plain names of the direct children, without "." and "..". Comparing the whole set reveals a
// temporary file left next to a target, whatever it is called.
std::set<std::string> entries(const path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

class FsTest : public testing::Test {
protected:
    twk::test::TempDir tmp_{"fs"};
    // Declared after tmp_ because members are initialised in declaration order and this one reads
    // tmp_.
    const path dir_ = tmp_.path();
};

TEST_F(FsTest, WriteReplacesTheWholeFile) {
    const path target = dir_ / "store.json";
    ErrorPtr error;
    // Long content goes first: writing seven bytes over it without truncating would leave 9993 old
    // ones behind.
    ASSERT_TRUE(fs::writeFileAtomically(target, std::string(10000, 'a'), 0644, &error))
        << error->localizedDescription();
    const platform::Bytes shorter = {'s', 'h', 'o', 'r', 't', 0, '\n'};
    ASSERT_TRUE(fs::writeFileAtomically(target, std::span<const uint8_t>(shorter), 0644, &error));
    // The explicit 7 is needed, since building the string from the literal alone would stop at the
    // NUL after five characters.
    EXPECT_EQ(slurp(target), std::string("short\0\n", 7));
    ASSERT_TRUE(fs::writeFileAtomically(target, std::string_view(), 0644, &error));
    EXPECT_EQ(slurp(target), "");
    EXPECT_EQ(entries(dir_), std::set<std::string>{"store.json"});
}

TEST_F(FsTest, WriteSetsTheRequestedModeWhateverTheUmask) {
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    // With umask 077 a plain open asking for 0644 would give 0644 & ~077 = 0600, so the requested
    // mode must be reached in spite of the mask. The rows with mask 000 catch a mode left too
    // wide.
    const std::vector<Case> cases = {{077, 0644}, {077, 0600}, {000, 0600}, {000, 0644}, {022, 0640}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " mode " << c.mode);
        const path fresh = dir_ / "fresh";
        const path existing = dir_ / "existing";
        // Gets mode 0666 next, which no row asks for, so keeping the replaced file's mode would
        // fail.
        put(existing, "old");
        ::chmod(existing.c_str(), 0666);
        mode_t old = ::umask(c.umask);
        bool wroteFresh = fs::writeFileAtomically(fresh, "x", c.mode);
        bool wroteExisting = fs::writeFileAtomically(existing, "y", c.mode);
        ::umask(old);
        ASSERT_TRUE(wroteFresh);
        ASSERT_TRUE(wroteExisting);
        EXPECT_EQ(modeOf(fresh), c.mode);
        EXPECT_EQ(modeOf(existing), c.mode);
        std::filesystem::remove(fresh);
        std::filesystem::remove(existing);
    }
}

TEST_F(FsTest, SymlinkAtTargetIsReplacedNotFollowed) {
    const path victim = dir_ / "victim";
    const path link = dir_ / "link";
    put(victim, "precious");
    std::filesystem::create_symlink(victim, link);
    ErrorPtr error;
    // Renaming a new file over a link replaces the link itself, whereas opening the link for
    // writing would change victim.
    ASSERT_TRUE(fs::writeFileAtomically(link, "replacement", 0600, &error));
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(slurp(link), "replacement");
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"link", "victim"}));
}

using twk::test::FileSizeLimit;

TEST_F(FsTest, FailedWriteLeavesTargetAndNoTemporaryFile) {
    const path target = dir_ / "keep.json";
    put(target, "{\"old\": true}\n");
    ErrorPtr error;
    bool written = true;
    {
        // 256 KiB against a limit of 4096 bytes makes the write fail after it could have begun,
        // the moment at which a temporary file would be left behind. The block confines the limit
        // to this one call.
        FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.ok());
        written = fs::writeFileAtomically(target, std::string(256 * 1024, 'z'), 0644, &error);
    }
    EXPECT_FALSE(written);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, kPOSIXErrorDomain);
    EXPECT_EQ(error->code, EFBIG);
    EXPECT_EQ(slurp(target), "{\"old\": true}\n");
    EXPECT_EQ(entries(dir_), std::set<std::string>{"keep.json"});
    // The limit is gone again.
    EXPECT_TRUE(fs::writeFileAtomically(target, std::string(256 * 1024, 'z'), 0644, &error));
}

TEST_F(FsTest, PathThroughRegularFileIsNotADirectory) {
    const path file = dir_ / "plain";
    put(file, "x");
    struct Case {
        const char* name;
        std::function<bool(ErrorPtr*)> call;
    };
    // In each row a regular file stands where a folder is needed, and the errors must agree
    // although the helpers differ. "createDirectories on the file" is the odd one: there the last
    // component itself is the file, for which a bare mkdir reports EEXIST, not ENOTDIR.
    const std::vector<Case> cases = {
        {"writeFileAtomically", [&](ErrorPtr* e) { return fs::writeFileAtomically(file / "target", "x", 0644, e); }},
        {"writeFileAtomically deeper",
         [&](ErrorPtr* e) { return fs::writeFileAtomically(file / "a" / "target", "x", 0644, e); }},
        {"writeJSONAtomically",
         [&](ErrorPtr* e) { return fs::writeJSONAtomically(file / "t.json", platform::Value::object(), 0644, e); }},
        {"readFile", [&](ErrorPtr* e) { return fs::readFile(file / "target", e).has_value(); }},
        {"createDirectories", [&](ErrorPtr* e) { return fs::createDirectories(file / "a" / "b", 0755, e); }},
        {"createDirectories on the file", [&](ErrorPtr* e) { return fs::createDirectories(file, 0755, e); }},
        {"ensurePrivateDirectory", [&](ErrorPtr* e) { return fs::ensurePrivateDirectory(file / "a", e); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorPtr error;
        EXPECT_FALSE(c.call(&error));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, kPOSIXErrorDomain);
        EXPECT_EQ(error->code, ENOTDIR) << error->localizedDescription();
    }
    EXPECT_EQ(slurp(file), "x");
}

TEST_F(FsTest, WriteJSONIsPrettyAndParsesBack) {
    const path target = dir_ / "v.json";
    platform::Value v = {{"b", 1}, {"a", {{"nested", "é"}}}, {"list", {1, 2, 3}}};
    ASSERT_TRUE(fs::writeJSONAtomically(target, v, 0600));
    std::string text = slurp(target);
    EXPECT_EQ(text, platform::json::dump(v, platform::json::DumpStyle::Pretty));
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("\n  \"a\""), std::string::npos);
    EXPECT_EQ(platform::json::parse(text, nullptr), v);
}

TEST_F(FsTest, ReadFileHonoursTheBound) {
    const path target = dir_ / "blob";
    put(target, std::string(1000, 'q'));
    // The bound is inclusive: 1000 bytes pass at 1000, while 999 gives an error and no shortened
    // content.
    auto whole = fs::readFile(target, 1000);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->size(), 1000u);

    ErrorPtr error;
    EXPECT_FALSE(fs::readFile(target, 999, &error).has_value());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, kPOSIXErrorDomain);
    EXPECT_EQ(error->code, EFBIG);

    // Otherwise the EFBIG error from above would still satisfy the null check.
    error.reset();
    EXPECT_FALSE(fs::readFile(dir_ / "missing", &error).has_value());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ENOENT);
}

// A path the user chose may name a FIFO or a device: refused at once, never read or waited on.
TEST_F(FsTest, ReadFileRefusesAnythingButARegularFileWithoutBlocking) {
    const path fifo = dir_ / "fifo";
    // Opening a FIFO for reading normally waits for a writer and there is none here, so a blocking
    // open would hang the test instead of failing an assertion.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        path target;
    } cases[] = {{"FIFO without a writer", fifo}, {"endless device", "/dev/zero"}, {"folder", dir_}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorPtr error;
        EXPECT_FALSE(fs::readFile(c.target, &error).has_value());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, kPOSIXErrorDomain);
        EXPECT_EQ(error->code, EINVAL);
        EXPECT_EQ(error->localizedDescription(), "read " + c.target.string() + ": not a regular file");
    }
    // A regular file read the same way is whole, also through a link.
    put(dir_ / "plain", "abc");
    ASSERT_EQ(::symlink((dir_ / "plain").c_str(), (dir_ / "link").c_str()), 0);
    auto bytes = fs::readFile(dir_ / "link");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "abc");
}

TEST_F(FsTest, EnsurePrivateDirectory) {
    struct Case {
        const char* name;
        // Prepares the path only when the loop reaches the row. The rows share dir_, so each uses
        // names of its own, and the checks after the loop still find the folders.
        std::function<path()> make;
        bool accepted;
    };
    // The rows draw the line at write permission for group or others: 0755 passes, 0770 and 0777
    // do not. "fresh" returns a path without creating it, so the helper has to make the folder.
    // The link row points at a folder that would be accepted under its own name, which leaves the
    // link as the only ground for refusal.
    const std::vector<Case> cases = {
        {"fresh", [&] { return dir_ / "fresh"; }, true},
        {"existing 0700",
         [&] {
             path p = dir_ / "existing";
             std::filesystem::create_directory(p);
             ::chmod(p.c_str(), 0700);
             return p;
         },
         true},
        {"existing 0755 (readable, not writable by others)",
         [&] {
             path p = dir_ / "readable";
             std::filesystem::create_directory(p);
             ::chmod(p.c_str(), 0755);
             return p;
         },
         true},
        {"symbolic link to a private folder",
         [&] {
             path real = dir_ / "real";
             std::filesystem::create_directory(real);
             ::chmod(real.c_str(), 0700);
             std::filesystem::create_directory_symlink(real, dir_ / "link");
             return dir_ / "link";
         },
         false},
        {"0777 folder",
         [&] {
             path p = dir_ / "open";
             std::filesystem::create_directory(p);
             ::chmod(p.c_str(), 0777);
             return p;
         },
         false},
        {"group-writable folder",
         [&] {
             path p = dir_ / "group";
             std::filesystem::create_directory(p);
             ::chmod(p.c_str(), 0770);
             return p;
         },
         false},
        {"regular file",
         [&] {
             path p = dir_ / "file";
             put(p, "x");
             return p;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        path p = c.make();
        ErrorPtr error;
        bool ok = fs::ensurePrivateDirectory(p, &error);
        EXPECT_EQ(ok, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(error, nullptr);
            EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(p)));
        } else {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->domain, kPOSIXErrorDomain);
            EXPECT_EQ(error->code, EPERM);
            EXPECT_NE(error->localizedDescription().find(p.string()), std::string::npos);
        }
    }
    EXPECT_EQ(modeOf(dir_ / "fresh"), 0700u);
    // The folder it refused is left as it was.
    EXPECT_EQ(modeOf(dir_ / "open"), 0777u);
    EXPECT_EQ(slurp(dir_ / "file"), "x");

    // No intermediate folders.
    ErrorPtr error;
    EXPECT_FALSE(fs::ensurePrivateDirectory(dir_ / "no" / "such", &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ENOENT);
}

TEST_F(FsTest, EnsurePrivateDirectoryRefusesAnotherOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    const path p = dir_ / "nobody";
    std::filesystem::create_directory(p);
    ::chmod(p.c_str(), 0700);
    // The mode is already 0700, so the foreign owner is the only ground left for refusal, and the
    // message must name its id.
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    ErrorPtr error;
    EXPECT_FALSE(fs::ensurePrivateDirectory(p, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, EPERM);
    EXPECT_NE(error->localizedDescription().find("65534"), std::string::npos);
}

TEST_F(FsTest, CreateDirectoriesMakesMissingFoldersWithTheMode) {
    const path existing = dir_ / "a";
    std::filesystem::create_directory(existing);
    ::chmod(existing.c_str(), 0755);
    // Under this mask a plain mkdir would turn 0750 into 0750 & ~077 = 0700.
    mode_t old = ::umask(077);
    ErrorPtr error;
    bool ok = fs::createDirectories(existing / "b" / "c", 0750, &error);
    ::umask(old);
    ASSERT_TRUE(ok);
    // Only folders the call creates get the mode: "a" keeps 0755, and the second call, asking for
    // 0700 on an existing "c", succeeds and leaves 0750.
    EXPECT_EQ(modeOf(existing), 0755u);
    EXPECT_EQ(modeOf(existing / "b"), 0750u);
    EXPECT_EQ(modeOf(existing / "b" / "c"), 0750u);
    EXPECT_TRUE(fs::createDirectories(existing / "b" / "c", 0700, &error));
    EXPECT_EQ(modeOf(existing / "b" / "c"), 0750u);
}

// Fixed width with the largest unit first, so comparing two stamps as strings orders them by time.
// The text has 16 characters plus the terminator, well within the buffer.
std::string utcStamp(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

TEST_F(FsTest, MoveAsideKeepsContentUnderAUtcName) {
    const path store = dir_ / "servers.json";
    put(store, "not json {");
    // Taken on both sides of the move, so the check holds even if the second changes in between.
    const std::string before = utcStamp(std::time(nullptr));
    ErrorPtr error;
    auto aside = fs::moveAside(store, &error);
    const std::string after = utcStamp(std::time(nullptr));
    ASSERT_TRUE(aside.has_value()) << error->localizedDescription();
    EXPECT_FALSE(std::filesystem::exists(store));
    EXPECT_EQ(slurp(*aside), "not json {");
    EXPECT_EQ(aside->parent_path(), dir_);

    // The stamp is UTC (the tests run at UTC+05:45).
    const std::string name = aside->filename().string();
    const std::string prefix = "servers.json.corrupt-";
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    const std::string stamp = name.substr(prefix.size());
    // Comes before the loop, which relies on fixed positions: eight date digits, T at index 8, six
    // time digits, Z at 15. In a new folder nothing collides, so the name has no addition after
    // the stamp.
    ASSERT_EQ(stamp.size(), before.size()) << name;
    for (size_t i = 0; i < stamp.size(); ++i) {
        bool digit = stamp[i] >= '0' && stamp[i] <= '9';
        EXPECT_TRUE(i == 8 ? stamp[i] == 'T' : i == 15 ? stamp[i] == 'Z' : digit) << name;
    }
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
}

TEST_F(FsTest, MoveAsideNeverOverwrites) {
    const path store = dir_ / "servers.json";
    // Occupy the names of this second and the next few.
    const std::time_t now = std::time(nullptr);
    std::vector<path> occupied;
    // Takes the stamps now, now + 1 and now + 2, so that a move still collides if the clock ticks
    // on.
    for (int i = 0; i < 3; ++i) {
        occupied.push_back(path(store.string() + ".corrupt-" + utcStamp(now + i)));
        put(occupied.back(), "earlier " + std::to_string(i));
    }
    put(store, "first");
    // The two moves usually fall into the same second, so b has to avoid a's name as well as the
    // occupied ones.
    auto a = fs::moveAside(store);
    put(store, "second");
    auto b = fs::moveAside(store);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_NE(*a, *b);
    EXPECT_EQ(slurp(*a), "first");
    EXPECT_EQ(slurp(*b), "second");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(slurp(occupied[i]), "earlier " + std::to_string(i));
    EXPECT_FALSE(std::filesystem::exists(store));

    ErrorPtr error;
    EXPECT_FALSE(fs::moveAside(store, &error).has_value());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ENOENT);
}

}  // namespace
