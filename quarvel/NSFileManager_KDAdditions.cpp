/*
 * Finds or creates the program's standard folders and merges one folder tree into another. The
 * folder getters add the bundle identifier to a base path and create the result, logging when that
 * fails. The merge checks its two ends first, then walks the source, visiting a folder before its
 * contents, and places one item at a time. Helpers hand errors back as values, with null meaning
 * success, and the merge stops at the first one without undoing the items already placed.
 */
#include "quarvel/NSFileManager_KDAdditions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/format.hpp"
#include "platform/unique_fd.hpp"
#include "platform/fs.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"
#include "quarvel/QVLog.hpp"

namespace stdfs = std::filesystem;
using platform::ErrorPtr;

namespace NSFileManager_KDAdditions {

namespace {

// The component appended as a relative path, so an absolute one cannot replace the base.
stdfs::path appendComponent(const stdfs::path& base, std::string_view component) {
    while (!component.empty() && component.front() == '/') component.remove_prefix(1);
    // Joining an empty path would add a trailing slash, so a component made up only of slashes
    // returns the base itself.
    if (component.empty()) return base;
    return base / stdfs::path(component);
}

stdfs::path processTemporaryFolder() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty or relative TMPDIR is ignored, since a relative one would make the folder depend on
    // the current directory.
    if (tmp != nullptr && tmp[0] == '/') return stdfs::path(tmp);
    return stdfs::path("/tmp");
}

// A folder at `path`, whose parent exists: made when missing, kept when it is a real folder.
ErrorPtr makeFolder(const stdfs::path& path) {
    // Creation is tried first and inspected only on EEXIST, which leaves no gap between a check
    // and the mkdir. The mode is the usual 0777 less the umask; a source folder's mode is not
    // carried over.
    if (::mkdir(path.c_str(), 0777) == 0) return nullptr;
    int err = errno;
    if (err == EEXIST) {
        struct stat st {};
        // lstat does not follow links, so a link to a folder ends up as ENOTDIR instead of being
        // accepted and written through.
        if (::lstat(path.c_str(), &st) != 0) {
            err = errno;
        } else if (S_ISDIR(st.st_mode)) {
            return nullptr;
        } else {
            err = ENOTDIR;
        }
    }
    return platform::posixError(err, fmt::format("create folder {}", path.string()));
}

// Removes whatever is at `path` (a folder with its contents), never following a link.
ErrorPtr removeItem(const stdfs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // Nothing there already meets the goal, so a missing item counts as success.
        if (errno == ENOENT) return nullptr;
        return platform::posixError(errno, fmt::format("remove {}", path.string()));
    }
    const stdfs::path absolute = stdfs::absolute(path);
    platform::fs::RemoveTreeOptions removal;
    removal.root = absolute.parent_path();
    ErrorPtr error;
    if (!platform::fs::removeTree(absolute, removal, &error)) return error;
    return nullptr;
}

ErrorPtr copyRegularFile(const stdfs::path& source, const stdfs::path& destination) {
    platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // O_NOFOLLOW makes the open fail if the last path component is a link, even one put there
    // after mergeItem looked at the item.
    if (in.get() < 0) return platform::posixError(errno, fmt::format("open {}", source.string()));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return platform::posixError(errno, fmt::format("stat {}", source.string()));
    // The type is taken from the open descriptor, so it describes the very file that will be read.
    if (!S_ISREG(st.st_mode)) {
        return platform::posixError(EINVAL, fmt::format("copy {}: not a regular file", source.string()));
    }
    const mode_t mode = st.st_mode & 07777;
    // O_EXCL requires that nothing exists at the destination, which is why mergeItem removes the
    // old item first. The file starts as 0600, so other users cannot open it by its permissions
    // before the final mode is set.
    platform::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return platform::posixError(errno, fmt::format("create {}", destination.string()));

    // Used only once this call has created the destination, so a failure never leaves a partial
    // copy behind and never deletes a file that someone else made. The errno argument is read
    // before unlink can overwrite it.
    auto fail = [&](int err, std::string_view what) {
        ::unlink(destination.c_str());
        return platform::posixError(err, fmt::format("{} {}", what, destination.string()));
    };
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // A read interrupted by a signal before any data arrived is simply repeated.
            if (errno == EINTR) continue;
            return fail(errno, "read for");
        }
        if (n == 0) break;
        if (!platform::fs::writeAll(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n)))) {
            return fail(errno, "write");
        }
    }
    // fchmod is not filtered by the umask, so the copy gets the source's exact permission bits.
    if (::fchmod(out.get(), mode) != 0) return fail(errno, "set mode of");
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    // Set after the last write, because each write would move the modification time again.
    if (::futimens(out.get(), times) != 0) return fail(errno, "set times of");
    // Closed explicitly because some file systems report a delayed write error only here.
    if (out.close() != 0) return fail(errno, "close");
    return nullptr;
}

ErrorPtr copySymbolicLink(const stdfs::path& source, const stdfs::path& destination) {
    std::error_code ec;
    // The target text is copied unchanged, so a relative link is then resolved from its new place,
    // and a dangling link can be copied too.
    stdfs::path target = stdfs::read_symlink(source, ec);
    if (ec) return platform::posixError(ec.value(), fmt::format("read link {}", source.string()));
    if (::symlink(target.c_str(), destination.c_str()) != 0) {
        return platform::posixError(errno, fmt::format("create link {}", destination.string()));
    }
    return nullptr;
}

// Whether `path` is `folder` or lies inside it, after resolving links.
bool isWithin(const stdfs::path& path, const stdfs::path& folder) {
    std::error_code ec;
    const stdfs::path resolvedFolder = stdfs::canonical(folder, ec);
    if (ec) return false;
    // The weak form accepts a path whose last parts do not exist yet, as is normal for a new
    // destination.
    const stdfs::path resolvedPath = stdfs::weakly_canonical(path, ec);
    if (ec) return false;
    // Whole path components are compared, not characters: /a/bc is not within /a/b, while /a/b/c
    // and /a/b itself are.
    auto [folderEnd, pathIt] = std::mismatch(resolvedFolder.begin(), resolvedFolder.end(), resolvedPath.begin(),
                                             resolvedPath.end());
    return folderEnd == resolvedFolder.end();
}

// The destination folder itself (which may be reached through a link), with its intermediate folders.
ErrorPtr makeDestination(const stdfs::path& destination) {
    std::error_code ec;
    stdfs::create_directories(destination, ec);
    struct stat st {};
    // The result rests on what is at the path now, not on the error from create_directories, which
    // only supplies the code to report. stat follows links, unlike the lstat used for folders
    // inside the tree.
    if (::stat(destination.c_str(), &st) != 0) {
        return platform::posixError(ec ? ec.value() : errno, fmt::format("create folder {}", destination.string()));
    }
    if (!S_ISDIR(st.st_mode)) {
        return platform::posixError(ENOTDIR, fmt::format("create folder {}", destination.string()));
    }
    return nullptr;
}

// One step of the merge: the item at `source` placed at `destination`.
ErrorPtr mergeItem(const stdfs::path& source, const stdfs::path& destination) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) {
        return platform::posixError(errno, fmt::format("stat {}", source.string()));
    }
    // A folder is only created here; its contents arrive as later steps of the walk.
    if (S_ISDIR(st.st_mode)) return makeFolder(destination);
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        return platform::posixError(ENOTSUP, fmt::format("copy {}: unsupported file type", source.string()));
    }
    // Comes after the type check, so an unsupported source item such as a socket or a FIFO does
    // not cost the existing destination item.
    if (ErrorPtr err = removeItem(destination)) return err;
    return S_ISLNK(st.st_mode) ? copySymbolicLink(source, destination) : copyRegularFile(source, destination);
}

}  // namespace

std::optional<stdfs::path> findOrCreateDirectory(platform::paths::SearchPathDirectory directory,
                                                 platform::paths::SearchPathDomain domain,
                                                 std::optional<std::string> appendPathComponent, ErrorPtr* error) {
    std::optional<stdfs::path> base = platform::paths::searchPathDirectory(directory, domain);
    // The caller's error is left alone here, so the getters below log a null error in this case.
    if (!base) return std::nullopt;
    stdfs::path path = appendPathComponent ? appendComponent(*base, *appendPathComponent) : *base;
    const mode_t mode = domain == platform::paths::SearchPathDomain::Local ? 0755 : 0700;
    ErrorPtr err;
    if (!platform::fs::createDirectories(path, mode, &err)) {
        platform::setError(error, std::move(err));
        return std::nullopt;
    }
    platform::setError(error, nullptr);
    return path;
}

std::optional<stdfs::path> cachesDirectory() {
    ErrorPtr error;
    auto path = findOrCreateDirectory(platform::paths::SearchPathDirectory::Caches, platform::paths::SearchPathDomain::User,
                                      platform::mainBundleIdentifier(), &error);
    if (!path) platform::console::log(fmt::format("Unable to find or create caches directory:\n{}", error));
    return path;
}

std::optional<stdfs::path> applicationSupportDirectory() {
    ErrorPtr error;
    auto path = findOrCreateDirectory(platform::paths::SearchPathDirectory::ApplicationSupport,
                                      platform::paths::SearchPathDomain::User, platform::mainBundleIdentifier(),
                                      &error);
    if (!path) {
        platform::console::log(fmt::format("Unable to find or create application support directory:\n{}", error));
    }
    return path;
}

std::optional<stdfs::path> temporaryDirectory() {
    stdfs::path base = platform::paths::userRuntimeDir().value_or(processTemporaryFolder());
    stdfs::path path = appendComponent(base, platform::mainBundleIdentifier());
    ErrorPtr error;
    // The base may be a folder shared with other users, so this getter uses the stricter
    // private-folder call instead of findOrCreateDirectory.
    if (!platform::fs::ensurePrivateDirectory(path, &error)) {
        QVLog(8, "Error: {}", error);
        return std::nullopt;
    }
    return path;
}

bool mergeContentsOfPath(const stdfs::path& source, const stdfs::path& destination, ErrorPtr* error) {
    // Logs the error before moving it to the caller. On success *error is not touched, so callers
    // should go by the return value.
    auto fail = [&](ErrorPtr err) {
        platform::console::log(fmt::format("ERROR: {}", err));
        platform::setError(error, std::move(err));
        return false;
    };

    struct stat st {};
    // Follows links, so the source itself may be a link to a folder, although links inside it are
    // copied as links.
    if (::stat(source.c_str(), &st) != 0) {
        return fail(platform::posixError(errno, fmt::format("stat {}", source.string())));
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail(platform::posixError(ENOTDIR, fmt::format("merge from {}", source.string())));
    }
    // A destination inside the source (or the source itself) would remove what is being copied.
    if (isWithin(destination, source)) {
        return fail(platform::posixError(EINVAL, fmt::format("merge {} into itself ({})", source.string(),
                                                             destination.string())));
    }

    std::error_code ec;
    // Without the option to follow directory links, a link to a folder is visited as one item and
    // not entered.
    stdfs::recursive_directory_iterator it(source, stdfs::directory_options::none, ec);
    if (ec) return fail(platform::posixError(ec.value(), fmt::format("list {}", source.string())));
    bool destinationReady = false;
    for (const stdfs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        // The destination is made when the first item turns up, so merging an empty source creates
        // nothing.
        if (!destinationReady) {
            if (ErrorPtr err = makeDestination(destination)) return fail(err);
            destinationReady = true;
        }
        // With source /a and destination /d, the item /a/b/c has the relative path b/c and goes to
        // /d/b/c.
        const stdfs::path relative = it->path().lexically_relative(source);
        if (ErrorPtr err = mergeItem(it->path(), destination / relative)) return fail(err);
    }
    // A failed increment also ends the loop, so the error code is what tells a broken listing from
    // a finished one.
    if (ec) return fail(platform::posixError(ec.value(), fmt::format("list {}", source.string())));
    return true;
}

}  // namespace NSFileManager_KDAdditions
