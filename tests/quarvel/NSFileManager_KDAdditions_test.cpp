/*
 * Runs the file helpers against real folders below TMPDIR: finding or creating search-path
 * folders, choosing the temporary folder, and merging one tree into another. ScopedRoots redirects
 * the search paths for the length of a test, so the folders land in a tree the test controls.
 * Outcomes are read back from the disk, with modes and links inspected without following links.
 * Failures are checked through the return value and, depending on the helper, an error object,
 * captured console lines or the shared event log. TMPDIR must be set, because its value goes into
 * a path unchecked.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.hpp"

#include "console_capture.hpp"
#include "platform/error.hpp"
#include "platform/format.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/uuid.hpp"
#include "quarvel/NSFileManager_KDAdditions.hpp"
#include "quarvel/QVEventLog.hpp"

namespace {

namespace stdfs = std::filesystem;
using platform::paths::SearchPathDirectory;
using platform::paths::SearchPathDomain;

// The mode is set with chmod afterwards because a mode given at creation would be cut by the
// umask. The stream is a temporary, so the file is flushed and closed before the chmod.
void writeText(const stdfs::path& path, std::string_view text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// A file that can't be opened reads as empty text, so comparing with non-empty text also proves
// that the file exists.
std::string readText(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// and keeps the permission, setuid, setgid and sticky bits. A missing path gives 0.
mode_t modeOf(const stdfs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Looks at the path itself, so a dangling link still counts as a link, and a missing path gives
// false instead of throwing.
bool isLink(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_symlink(stdfs::symlink_status(path, ec));
}

// A fresh folder of this test under the test root's TMPDIR.
stdfs::path freshFolder(std::string_view name) {
    // The random part keeps repeated runs and tests with the same name apart, since the folders
    // are not removed here.
    stdfs::path path =
        stdfs::path(std::getenv("TMPDIR")) / fmt::format("{}-{}", name, platform::UUID::random().string());
    stdfs::create_directories(path);
    return path;
}

using twk::test::ConsoleCapture;

// Level-8 events of the shared log whose text starts with `prefix` and mentions `needle`.
size_t errorEventsMentioning(std::string_view prefix, std::string_view needle) {
    // Flushed before counting, so that events logged just before the call are included.
    QVEventLog::sharedEventLog().flush();
    size_t count = 0;
    for (const auto& event : QVEventLog::sharedEventLog().events()) {
        // The log is shared by the whole process, so the text filters narrow the count, and
        // callers compare it before and after an action.
        if (event->level() == 8 && event->string().starts_with(prefix) &&
            event->string().find(needle) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

// ---- findOrCreateDirectory ----

TEST(NSFileManager_KDAdditionsTest, FindOrCreateDirectoryModesAndErrors) {
    const stdfs::path root = freshFolder("find-or-create");
    platform::paths::Roots roots = platform::paths::currentRoots();
    roots.userData = root / "data";
    roots.systemRoot = root / "sysroot";
    stdfs::create_directories(roots.userData);
    // The parent of the local search path exists up front with a known mode, so the call has just
    // the levels below it to create.
    stdfs::create_directories(roots.systemRoot / "var/lib");
    ::chmod((roots.systemRoot / "var/lib").c_str(), 0755);
    platform::paths::ScopedRoots scope(roots);

    // A non-null starting value lets the test tell three outcomes apart: error cleared, error
    // replaced and error untouched.
    const platform::ErrorPtr sentinel = platform::makeError("test", 1, std::string("untouched"));

    struct Case {
        std::string_view name;
        SearchPathDomain domain;
        std::string component;
        stdfs::path expected;
        std::vector<stdfs::path> created;  // with the domain's mode
    };
    // In std::filesystem, joining with an absolute path discards the left side, so a plain join of
    // "/abs" would leave the root. The last row requires the folder to end up under it.
    const std::vector<Case> cases = {
        {"user, two new levels", SearchPathDomain::User, "Dovrek/Tarnwick", roots.userData / "Dovrek/Tarnwick",
         {roots.userData / "Dovrek", roots.userData / "Dovrek/Tarnwick"}},
        {"local, two new levels", SearchPathDomain::Local, "tarnwick/stunnel",
         roots.systemRoot / "var/lib/tarnwick/stunnel",
         {roots.systemRoot / "var/lib/tarnwick", roots.systemRoot / "var/lib/tarnwick/stunnel"}},
        {"absolute component stays inside", SearchPathDomain::User, "/abs", roots.userData / "abs",
         {roots.userData / "abs"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // User folders are private and local ones readable by others. The mode must hold for the
        // intermediate level too, not just the last one.
        const mode_t mode = c.domain == SearchPathDomain::User ? 0700 : 0755;
        // The first call creates the folders and the second finds them. Both must return the same
        // path and clear the error.
        for (int call = 0; call < 2; ++call) {
            platform::ErrorPtr error = sentinel;
            auto path = NSFileManager_KDAdditions::findOrCreateDirectory(SearchPathDirectory::ApplicationSupport,
                                                                         c.domain, c.component, &error);
            ASSERT_EQ(path, c.expected) << "call " << call;
            EXPECT_EQ(error, nullptr) << "call " << call;
            for (const auto& folder : c.created) EXPECT_EQ(modeOf(folder), mode) << folder;
        }
    }

    // An existing folder keeps its mode.
    stdfs::create_directories(roots.userData / "kept");
    ::chmod((roots.userData / "kept").c_str(), 0751);
    EXPECT_EQ(NSFileManager_KDAdditions::findOrCreateDirectory(SearchPathDirectory::ApplicationSupport,
                                                               SearchPathDomain::User, "kept/inner", nullptr),
              roots.userData / "kept/inner");
    EXPECT_EQ(modeOf(roots.userData / "kept"), 0751u);
    // Within one call the existing level keeps 0751, while the new level below it gets the user
    // mode.
    EXPECT_EQ(modeOf(roots.userData / "kept/inner"), 0700u);

    // Without a component the search path itself.
    EXPECT_EQ(NSFileManager_KDAdditions::findOrCreateDirectory(SearchPathDirectory::ApplicationSupport,
                                                               SearchPathDomain::User, std::nullopt, nullptr),
              roots.userData);

    // A regular file in the way: none and the error.
    writeText(roots.userData / "file", "x");
    platform::ErrorPtr error = sentinel;
    EXPECT_FALSE(NSFileManager_KDAdditions::findOrCreateDirectory(SearchPathDirectory::ApplicationSupport,
                                                                  SearchPathDomain::User, "file/sub", &error));
    ASSERT_NE(error, nullptr);
    // The component runs through a regular file, for which POSIX has ENOTDIR. The checks below
    // make sure the file was not replaced to make room.
    EXPECT_TRUE(platform::isError(error, platform::kPOSIXErrorDomain, ENOTDIR)) << error->localizedDescription();
    EXPECT_FALSE(stdfs::exists(roots.userData / "file/sub"));
    EXPECT_EQ(readText(roots.userData / "file"), "x");

    // No search path for the pair: none and the error untouched.
    error = sentinel;
    EXPECT_FALSE(NSFileManager_KDAdditions::findOrCreateDirectory(SearchPathDirectory::Library,
                                                                  SearchPathDomain::Local, "x", &error));
    // No path together with an unchanged error means that callers must test the returned path, not
    // the error.
    EXPECT_EQ(error, sentinel);
}

TEST(NSFileManager_KDAdditionsTest, CachesAndApplicationSupportDirectories) {
    const stdfs::path root = freshFolder("caches");
    platform::paths::Roots roots = platform::paths::currentRoots();
    roots.userCache = root / "cache";
    roots.userData = root / "data";
    platform::paths::ScopedRoots scope(roots);
    // Both helpers put their folder under this identifier, so programs sharing a root stay apart.
    const std::string& bundle = platform::mainBundleIdentifier();

    // Covers the successful calls as well: they must print nothing, so the two lines counted later
    // belong to the failures.
    ConsoleCapture console;
    EXPECT_EQ(NSFileManager_KDAdditions::cachesDirectory(), roots.userCache / bundle);
    EXPECT_EQ(NSFileManager_KDAdditions::applicationSupportDirectory(), roots.userData / bundle);
    EXPECT_EQ(modeOf(roots.userCache / bundle), 0700u);
    EXPECT_TRUE(console.lines().empty());

    // Both roots replaced by regular files.
    writeText(root / "file", "x");
    // A folder can't be created below a regular file, which makes both helpers fail whatever
    // rights the test runs with.
    roots.userCache = root / "file";
    roots.userData = root / "file";
    // Opened while the first scope is still alive. Locals are destroyed in reverse order, so this
    // one ends first.
    platform::paths::ScopedRoots broken(roots);
    EXPECT_FALSE(NSFileManager_KDAdditions::cachesDirectory().has_value());
    EXPECT_FALSE(NSFileManager_KDAdditions::applicationSupportDirectory().has_value());
    // Guards the indexing below. The lines come in call order, caches first.
    ASSERT_EQ(console.lines().size(), 2u);
    EXPECT_TRUE(console.lines()[0].starts_with("Unable to find or create caches directory:\n")) << console.lines()[0];
    EXPECT_TRUE(console.lines()[1].starts_with("Unable to find or create application support directory:\n"))
        << console.lines()[1];
}

// ---- temporaryDirectory ----

class NSFileManager_KDAdditionsTemporaryTest : public ::testing::Test {
protected:
    // The roots of the test main without XDG_RUNTIME_DIR: the folder then lives in TMPDIR.
    static platform::paths::Environment environmentWithoutRuntime() {
        // Edits a local environment object and leaves the variables of the process as they are for
        // other tests.
        platform::paths::Environment environment = platform::paths::processEnvironment();
        environment.erase("XDG_RUNTIME_DIR");
        return environment;
    }

    // The path is the same for all tests of this fixture, so a folder left by an earlier or
    // aborted run would change the result. It is cleared on both sides of each test.
    void SetUp() override { removeFallback(); }
    void TearDown() override { removeFallback(); }

    // Removes what is at the path, never following a link.
    void removeFallback() {
        std::error_code ec;
        if (isLink(fallback_)) {
            stdfs::remove(fallback_, ec);
        } else {
            stdfs::remove_all(fallback_, ec);
        }
    }

    // Fixed by TMPDIR and the bundle identifier, unlike the random names of freshFolder, so two
    // processes with the same TMPDIR would disturb each other's tests.
    const stdfs::path fallback_ = stdfs::path(std::getenv("TMPDIR")) / platform::mainBundleIdentifier();
};

TEST_F(NSFileManager_KDAdditionsTemporaryTest, InsideTheRuntimeFolderWhenSet) {
    const stdfs::path runtime = freshFolder("runtime");
    ::chmod(runtime.c_str(), 0700);
    platform::paths::Roots roots = platform::paths::currentRoots();
    roots.userRuntime = runtime;
    platform::paths::ScopedRoots scope(roots);

    // The second call must accept the folder the first one made and not refuse it because it
    // exists.
    for (int call = 0; call < 2; ++call) {
        auto path = NSFileManager_KDAdditions::temporaryDirectory();
        ASSERT_EQ(path, runtime / platform::mainBundleIdentifier()) << "call " << call;
        EXPECT_TRUE(stdfs::is_directory(*path));
        EXPECT_EQ(modeOf(*path), 0700u);
    }
    // With a runtime folder set, nothing may be created in TMPDIR as well.
    EXPECT_FALSE(stdfs::exists(fallback_));
}

TEST_F(NSFileManager_KDAdditionsTemporaryTest, FallsBackToTheTemporaryFolder) {
    // Built from an environment and not from edited roots, so the missing variable itself leads to
    // the fallback.
    platform::paths::ScopedRoots scope(environmentWithoutRuntime());
    auto path = NSFileManager_KDAdditions::temporaryDirectory();
    ASSERT_EQ(path, fallback_);
    EXPECT_EQ(modeOf(fallback_), 0700u);
    EXPECT_FALSE(isLink(fallback_));
}

TEST_F(NSFileManager_KDAdditionsTemporaryTest, RefusesAnUnsafeFolder) {
    platform::paths::ScopedRoots scope(environmentWithoutRuntime());
    // Stands behind the planted links. Its mode, its file and the absence of "none" would show
    // whether a link had been followed and something behind it changed.
    const stdfs::path target = freshFolder("link-target");
    writeText(target / "secret", "kept");
    ::chmod(target.c_str(), 0755);

    struct Case {
        std::string_view name;
        bool rootOnly;
        std::function<void(const stdfs::path&)> plant;
    };
    // Something already sits at the fixed path in each row, and the helper must give no path
    // instead of using it. The folder of another owner has the right mode, 0700, so its owner is
    // the one thing left to refuse it for.
    const std::vector<Case> cases = {
        {"open folder 0777", false,
         [](const stdfs::path& p) {
             stdfs::create_directory(p);
             ::chmod(p.c_str(), 0777);
         }},
        {"symbolic link to a folder", false, [&](const stdfs::path& p) { stdfs::create_directory_symlink(target, p); }},
        {"dangling symbolic link", false, [&](const stdfs::path& p) { stdfs::create_symlink(target / "none", p); }},
        {"regular file", false, [](const stdfs::path& p) { writeText(p, "file"); }},
        {"folder of another owner", true,
         [](const stdfs::path& p) {
             stdfs::create_directory(p);
             ::chmod(p.c_str(), 0700);
             // A failed ASSERT inside a lambda returns from the lambda alone: the test is marked
             // as failed, but the row still runs on.
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        if (c.rootOnly && ::geteuid() != 0) continue;  // only root can give a folder away
        removeFallback();
        c.plant(fallback_);
        // All rows use the same path, so events of earlier rows match too and must be counted out.
        const size_t before = errorEventsMentioning("Error: ", fallback_.string());

        EXPECT_FALSE(NSFileManager_KDAdditions::temporaryDirectory().has_value());

        // One refusal logs exactly one error event that names the path.
        EXPECT_EQ(errorEventsMentioning("Error: ", fallback_.string()), before + 1);
        EXPECT_EQ(modeOf(target), 0755u);
        EXPECT_EQ(readText(target / "secret"), "kept");
        // Creating a file or folder through the dangling link would have made this target appear.
        EXPECT_FALSE(stdfs::exists(target / "none"));
    }
}

// ---- mergeContentsOfPath ----

class NSFileManager_KDAdditionsMergeTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so root_ must stay above the two
    // paths built from it. Those two folders are not created here, which lets a test leave either
    // one missing.
    const stdfs::path root_ = freshFolder("merge");
    const stdfs::path source_ = root_ / "source";
    const stdfs::path destination_ = root_ / "destination";
};

TEST_F(NSFileManager_KDAdditionsMergeTest, MergesIntoAnExistingTree) {
    // Links on both sides lead here, so unchanged text at the end shows that nothing was written
    // through them.
    const stdfs::path outside = root_ / "outside";
    writeText(outside, "outside");

    stdfs::create_directories(source_ / "sub/deeper");
    stdfs::create_directories(source_ / "empty");
    // A mode other than writeText's default, so that the check further down proves the mode was
    // copied with the file.
    writeText(source_ / "a.txt", "new a", 0640);
    writeText(source_ / "sub/b.txt", "new b");
    writeText(source_ / "sub/deeper/c.txt", "new c");
    writeText(source_ / "was-link", "fresh");
    writeText(source_ / "was-folder", "file now");
    // The relative target resolves from the source and from the destination alike, since both lie
    // in root_. The copy must keep the text of the link.
    stdfs::create_symlink("../outside", source_ / "link");
    stdfs::create_directory_symlink(source_ / "sub", source_ / "folder-link");

    stdfs::create_directories(destination_ / "sub");
    // Holds a subfolder, so putting the file in its place takes a recursive removal.
    stdfs::create_directories(destination_ / "was-folder/inner");
    ::chmod((destination_ / "sub").c_str(), 0750);
    // Longer than its replacement, because overwriting without truncating would leave the old tail
    // behind.
    writeText(destination_ / "a.txt", "old a, longer than the new one");
    writeText(destination_ / "sub/b.txt", "old b");
    writeText(destination_ / "sub/keep.txt", "keep");
    // Opening this path for writing would change the file outside, so the merge has to replace the
    // link itself.
    stdfs::create_symlink(outside, destination_ / "was-link");

    // The message below dereferences this pointer, but a streamed message is evaluated only when
    // the assertion fails, and a failed merge has to set it.
    platform::ErrorPtr error;
    ASSERT_TRUE(NSFileManager_KDAdditions::mergeContentsOfPath(source_, destination_, &error))
        << platform::errorDescription(*error);

    EXPECT_EQ(readText(destination_ / "a.txt"), "new a");
    EXPECT_EQ(modeOf(destination_ / "a.txt"), 0640u);
    EXPECT_EQ(readText(destination_ / "sub/b.txt"), "new b");
    // Existing files without a counterpart in the source survive, which is what makes this a merge
    // and not a replacement.
    EXPECT_EQ(readText(destination_ / "sub/keep.txt"), "keep");
    EXPECT_EQ(readText(destination_ / "sub/deeper/c.txt"), "new c");
    EXPECT_EQ(modeOf(destination_ / "sub"), 0750u) << "an existing folder changed its mode";
    EXPECT_TRUE(stdfs::is_directory(destination_ / "empty"));
    // A file replaces a folder along with its contents. The reverse, a folder meeting a file, is
    // an error, as the failure table below shows.
    EXPECT_EQ(readText(destination_ / "was-folder"), "file now");

    // Links are copied as links and never followed, neither in the source nor in the destination.
    ASSERT_TRUE(isLink(destination_ / "link"));
    EXPECT_EQ(stdfs::read_symlink(destination_ / "link"), "../outside");
    ASSERT_TRUE(isLink(destination_ / "folder-link"));
    // The absolute target still points into the source tree: links are not rewritten to the new
    // place.
    EXPECT_EQ(stdfs::read_symlink(destination_ / "folder-link"), source_ / "sub");
    EXPECT_FALSE(isLink(destination_ / "was-link"));
    EXPECT_EQ(readText(destination_ / "was-link"), "fresh");
    EXPECT_EQ(readText(outside), "outside");
    // The source keeps its files, so the merge copies and doesn't move.
    EXPECT_EQ(readText(source_ / "sub/b.txt"), "new b");
}

TEST_F(NSFileManager_KDAdditionsMergeTest, MissingDestinationAndEmptySource) {
    stdfs::create_directories(source_ / "sub");
    writeText(source_ / "sub/x", "x");
    // Neither destination_ nor "new" exists yet, so the missing parents have to be created along
    // the way. The null error pointer is allowed.
    EXPECT_TRUE(NSFileManager_KDAdditions::mergeContentsOfPath(source_, destination_ / "new/deep", nullptr));
    EXPECT_EQ(readText(destination_ / "new/deep/sub/x"), "x");

    const stdfs::path empty = root_ / "empty";
    stdfs::create_directory(empty);
    // Having nothing to copy counts as success.
    EXPECT_TRUE(NSFileManager_KDAdditions::mergeContentsOfPath(empty, destination_ / "other", nullptr));
}

TEST_F(NSFileManager_KDAdditionsMergeTest, EveryFailureIsReported) {
    // One failing setup: prepare builds the two trees, and code is the errno value expected in the
    // POSIX error domain.
    struct Case {
        std::string_view name;
        std::function<void(const stdfs::path& source, const stdfs::path& destination)> prepare;
        int64_t code;
        stdfs::path destination = "destination";  // relative to the case's folder
    };
    // ENOTDIR stands for something other than a folder where one is needed, at the top of either
    // tree or deeper inside. EINVAL stands for a destination that is the source or lies in it,
    // where a merge would read what it has just written.
    const std::vector<Case> cases = {
        {"folder over a regular file",
         [](const stdfs::path& s, const stdfs::path& d) {
             stdfs::create_directories(s / "sub");
             writeText(s / "sub/x", "x");
             stdfs::create_directories(d);
             writeText(d / "sub", "a file");
         },
         ENOTDIR},
        {"folder over a link to a folder",
         [](const stdfs::path& s, const stdfs::path& d) {
             stdfs::create_directories(s / "sub");
             writeText(s / "sub/x", "x");
             stdfs::create_directories(d.parent_path() / "elsewhere");
             stdfs::create_directories(d);
             // The link leads to a real folder, yet the merge must fail: following it would put x
             // into "elsewhere", outside the destination.
             stdfs::create_directory_symlink(d.parent_path() / "elsewhere", d / "sub");
         },
         ENOTDIR},
        {"destination is a regular file",
         [](const stdfs::path& s, const stdfs::path& d) {
             stdfs::create_directories(s);
             writeText(s / "x", "x");
             writeText(d, "a file");
         },
         ENOTDIR},
        {"missing source", [](const stdfs::path&, const stdfs::path&) {}, ENOENT},
        {"source is a regular file", [](const stdfs::path& s, const stdfs::path&) { writeText(s, "x"); }, ENOTDIR},
        {"into itself",
         [](const stdfs::path& s, const stdfs::path&) {
             stdfs::create_directories(s);
             writeText(s / "x", "x");
         },
         EINVAL, "source"},
        {"into a folder of its own",
         [](const stdfs::path& s, const stdfs::path&) {
             stdfs::create_directories(s / "inner");
             writeText(s / "x", "x");
         },
         EINVAL, "source/inner"},
    };
    for (const auto& c : cases) {
        // Each setup runs twice, since leaving out the error pointer must change neither the
        // result nor the console line.
        for (bool withError : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (withError ? ", with error" : ", without error"));
            // The row index comes from pointer subtraction, which works because c is a reference
            // to the vector's own element. The first row gets "0-true" and "0-false", so the two
            // runs never share files.
            const stdfs::path base = root_ / fmt::format("{}-{}", &c - cases.data(), withError);
            stdfs::create_directories(base);
            c.prepare(base / "source", base / c.destination);
            // Recorded before the merge, because several rows have no source/x at all and there
            // its absence afterwards is no loss.
            const bool sourceHasFile = stdfs::is_regular_file(base / "source/x");
            // Created anew for each run, so the count below starts from zero.
            ConsoleCapture console;
            platform::ErrorPtr error;
            EXPECT_FALSE(NSFileManager_KDAdditions::mergeContentsOfPath(base / "source", base / c.destination,
                                                                        withError ? &error : nullptr));
            if (withError) {
                ASSERT_NE(error, nullptr);
                EXPECT_TRUE(platform::isError(error, platform::kPOSIXErrorDomain, c.code))
                    << platform::errorDescription(*error);
            }
            // One failed merge prints one line, even when the failure happens deep in the tree and
            // passes up through several levels.
            ASSERT_EQ(console.lines().size(), 1u);
            EXPECT_TRUE(console.lines()[0].starts_with("ERROR: ")) << console.lines()[0];
            if (sourceHasFile) {
                // Matters most for the merge into itself, where opening the destination file for
                // writing would empty the source.
                EXPECT_EQ(readText(base / "source/x"), "x") << "the source lost a file";
            }
        }
    }
}

}  // namespace
