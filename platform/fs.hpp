#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/value.hpp"

namespace platform::fs {

inline constexpr uint64_t kReadFileDefaultLimit = uint64_t{64} << 20;  // 64 MiB

// Writes through a temporary ".<name>.tmp-XXXXXX" in the same folder (O_EXCL, O_NOFOLLOW), set to
// exactly `mode` whatever the umask, fully written and synced, then renamed over the target; the
// folder is synced last. On failure the temporary file is removed and the target is untouched.
// A symbolic link at the target is replaced, never followed. Errors are NSPOSIXErrorDomain.
bool writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> data, mode_t mode,
                         ErrorPtr* error = nullptr);
bool writeFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode,
                         ErrorPtr* error = nullptr);

// The pretty JSON form, written as above.
// Writes every byte to fd, retrying after EINTR and short writes; false with errno set on failure.
bool writeAll(int fd, std::span<const uint8_t> data);
inline bool writeAll(int fd, std::string_view data) {
    return writeAll(fd, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

bool writeJSONAtomically(const std::filesystem::path& path, const Value& value, mode_t mode,
                         ErrorPtr* error = nullptr);

// The whole of a regular file, without blocking on anything else (a FIFO, a device: EINVAL, "not a
// regular file"); refuses one larger than maxBytes with EFBIG.
std::optional<Bytes> readFile(const std::filesystem::path& path, uint64_t maxBytes = kReadFileDefaultLimit,
                              ErrorPtr* error = nullptr);
inline std::optional<Bytes> readFile(const std::filesystem::path& path, ErrorPtr* error) {
    return readFile(path, kReadFileDefaultLimit, error);
}

// Renames a corrupt store file to "<path>.corrupt-<UTC yyyyMMdd'T'HHmmss'Z'>" (with "-<n>" added when
// that name is taken; nothing is ever overwritten) and returns the new path.
std::optional<std::filesystem::path> moveAside(const std::filesystem::path& path, ErrorPtr* error = nullptr);

// Creates the missing folders of `path` with exactly `mode`; existing ones are left as they are.
bool createDirectories(const std::filesystem::path& path, mode_t mode, ErrorPtr* error = nullptr);

// Creates a missing folder 0700 (its parent must exist). Then it must pass checkOwnedFolder with the
// effective uid and 0755.
bool ensurePrivateDirectory(const std::filesystem::path& path, ErrorPtr* error = nullptr);

// What is wrong with an entry as stat said: not owned by `uid` or by root, or a permission bit set that
// `maxMode` lacks (e.g. 0755: writable by group or others). Nothing when it passes. Its kind is the
// caller's to check.
std::optional<std::string> ownershipFault(const struct stat& st, uid_t uid, mode_t maxMode);

// The folder at `path`, checked with lstat: a real directory (a symbolic link is refused) that passes
// ownershipFault. Otherwise false: EPERM with "<path> is not a private folder: <reason>", or the errno
// of lstat (ENOENT when it is missing). Errors are NSPOSIXErrorDomain.
bool checkOwnedFolder(const std::filesystem::path& path, uid_t uid, mode_t maxMode, ErrorPtr* error = nullptr);

}  // namespace platform::fs

namespace platform::fs {

struct RemoveTreeOptions {
    // When given, the path must lie below it (lexically), and every component
    // from it down is opened without following a link; without it, every component from "/" is.
    std::optional<std::filesystem::path> root;
    // Folders of another file system than the tree's top (mount points inside it) are not entered: the
    // removal fails with EXDEV and leaves them.
    bool sameFileSystem = true;
};

// Removes the file, link or folder tree at `path`, never following a symbolic link at any component:
// a link is removed, never its target, and a link on the way to `path` fails the removal with ELOOP.
// "/", a relative path, a path with a ".." component and a path outside the root are refused with EPERM. What does not exist counts as removed. On
// failure the error says which entry and why; whatever could be removed is gone. Errors are
// NSPOSIXErrorDomain.
bool removeTree(const std::filesystem::path& path, const RemoveTreeOptions& options = {}, ErrorPtr* error = nullptr);

}  // namespace platform::fs
