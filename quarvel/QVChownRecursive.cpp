/*
 * Walks a folder tree depth first and changes the owner of each entry after the contents of that
 * entry. Every step works on a name relative to an open folder descriptor, so paths are not
 * resolved again from the top during the walk. Errors travel up as -1 with errno kept intact
 * through the cleanup calls.
 */
#include "quarvel/QVChownRecursive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Each level of recursion holds an open descriptor and a stack frame, so this bounds both.
constexpr int kMaxDepth = 256;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool isFolderEntry(int dirfd, const dirent& entry) {
    // Some file systems report no entry type, and only then is a stat needed. If that fails, the
    // entry counts as no folder and changeOwner meets the error.
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat st;
    if (::fstatat(dirfd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISDIR(st.st_mode);
}

int changeOwner(int dirfd, const char* name, uint32_t uid, uint32_t gid) {
    return ::fchownat(dirfd, name, static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_SYMLINK_NOFOLLOW);
}

// Changes everything inside the open folder fd (which it takes over), depth levels below the given path.
int changeContents(int fd, int depth, uint32_t uid, uint32_t gid) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        // A failed fdopendir leaves fd with this function; close may overwrite errno.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    // This descriptor belongs to dir and is released by closedir.
    const int dirfd = ::dirfd(dir);
    int result = 0;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (isFolderEntry(dirfd, *entry)) {
            if (depth + 1 > kMaxDepth) {
                errno = ELOOP;
                result = -1;
                break;
            }
            // A folder swapped for a link meanwhile is refused here and changed as the link it is.
            int child = ::openat(dirfd, name, kFolderFlags);
            if (child >= 0 && changeContents(child, depth + 1, uid, gid) != 0) {
                result = -1;
                break;
            }
        }
        if (changeOwner(dirfd, name, uid, gid) != 0) {
            result = -1;
            break;
        }
    }
    int saved = errno;
    ::closedir(dir);
    errno = saved;
    return result;
}

}  // namespace

int32_t QVChownRecursive(const char* path, uint32_t uid, uint32_t gid) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    struct stat st;
    // A failed stat falls through to changeOwner, which sets errno for the caller.
    if (::fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        int fd = ::openat(AT_FDCWD, path, kFolderFlags);
        if (fd >= 0 && changeContents(fd, 0, uid, gid) != 0) return -1;
    }
    return changeOwner(AT_FDCWD, path, uid, gid);
}
