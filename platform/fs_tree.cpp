// Tree removal that never follows a symbolic link.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"

namespace platform::fs {

namespace {

namespace stdfs = std::filesystem;

// Deeper trees than this are not removed (ELOOP): each level holds a descriptor.
constexpr int kMaxDepth = 256;

// Keeps only the first failure, which is usually the cause of the later ones: an entry that stays
// behind makes the removal of each folder above it fail as well.
struct Failure {
    int err = 0;
    std::string where;
    void set(int e, const std::string& path) {
        if (err == 0) {
            err = e;
            where = path;
        }
    }
};

// Removes dirFd/name (which lstat says is st) and everything below it.
void removeAt(int dirFd, const char* name, const struct stat& st, const dev_t* device, const std::string& path,
              int depth, Failure& failure) {
    // unlinkat acts on the name itself, so a link goes and its target stays. ENOENT means someone
    // else removed the entry first, which counts as done.
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) failure.set(errno, path);
        return;
    }
    // A null device means that mount points may be entered. The check comes before the folder is
    // opened, so nothing inside it is touched.
    if (device != nullptr && st.st_dev != *device) return failure.set(EXDEV, path);
    if (depth >= kMaxDepth) return failure.set(ELOOP, path);
    UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT) failure.set(errno, path);
        return;
    }
    struct stat opened {};
    // The name could have been given to another folder between the stat and the open; only a
    // matching device and inode show that the opened folder is the one examined.
    if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        return failure.set(EAGAIN, path);  // replaced meanwhile
    }
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return failure.set(errno, path);
    // From here closedir closes the descriptor, so the wrapper must let go of it or it would be
    // closed twice. Until fdopendir succeeds, the wrapper still owns it.
    fd.release();
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat child {};
        const std::string childPath = path + "/" + entry->d_name;
        if (::fstatat(::dirfd(dir), entry->d_name, &child, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) failure.set(errno, childPath);
            continue;
        }
        // A failure below does not stop the loop, so the remaining siblings are still removed.
        removeAt(::dirfd(dir), entry->d_name, child, device, childPath, depth + 1, failure);
    }
    ::closedir(dir);
    if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) failure.set(errno, path);
}

// Sets errno last, so it holds the reported code even if building the error changed it.
bool fail(ErrorPtr* error, int err, const std::string& context) {
    setError(error, posixError(err, context));
    errno = err;
    return false;
}

}  // namespace

bool removeTree(const stdfs::path& path, const RemoveTreeOptions& options, ErrorPtr* error) {
    // Checked on the path as given, because normalising would hide it: "/a/link/../b" becomes
    // "/a/b", which is another place when link points elsewhere.
    for (const auto& part : path) {
        if (part == "..") return fail(error, EPERM, path.string() + ": refused");
    }
    const stdfs::path target = path.lexically_normal();
    if (!target.is_absolute() || target == target.root_path()) return fail(error, EPERM, path.string() + ": refused");
    stdfs::path base = "/";
    if (options.root) {
        base = options.root->lexically_normal();
        if (!base.is_absolute()) return fail(error, EPERM, path.string() + ": refused");
        // A root written "/srv/data/" has an empty filename; dropping it makes the comparison
        // below work on "/srv/data".
        if (base.filename().empty()) base = base.parent_path();
        const stdfs::path relative = target.lexically_relative(base);
        // Below "/srv/data", the target "/srv/data/x" gives "x" and passes; "/srv/other" gives
        // "../other" and the root itself gives ".", so both are refused.
        if (relative.empty() || relative == "." || *relative.begin() == "..") {
            return fail(error, EPERM, path.string() + ": outside " + base.string());
        }
    }

    // Down to the parent, one component at a time, never through a link.
    UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (options.root ? 0 : O_NOFOLLOW)));
    if (!dir) return errno == ENOENT ? true : fail(error, errno, base.string());
    const stdfs::path relative = target.lexically_relative(base);
    std::vector<std::string> parts;
    for (const auto& part : relative) {
        if (!part.empty() && part != ".") parts.push_back(part.string());
    }
    if (parts.empty()) return fail(error, EPERM, path.string() + ": refused");
    stdfs::path reached = base;
    // Stops before the last part: for "/a/b/c" it opens a and then b, leaving c to be examined and
    // removed by name from its parent.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        reached /= parts[i];
        UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            if (errno == ENOENT) return true;
            // With O_DIRECTORY and O_NOFOLLOW together, Linux reports a link as ENOTDIR, so that
            // code is turned into ELOOP.
            return fail(error, errno == ENOTDIR ? ELOOP : errno, reached.string() + ": not a folder of its own");
        }
        dir = std::move(next);
    }
    struct stat st {};
    if (::fstatat(dir.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? true : fail(error, errno, target.string());
    }
    Failure failure;
    // The file system kept to is the one of the tree's top.
    const dev_t device = st.st_dev;
    removeAt(dir.get(), parts.back().c_str(), st, options.sameFileSystem ? &device : nullptr, target.string(), 0,
             failure);
    if (failure.err != 0) return fail(error, failure.err, failure.where);
    return true;
}

}  // namespace platform::fs
