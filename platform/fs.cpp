/*
 * Replaces files whole, reads them up to a size limit, sets damaged ones aside, and makes or
 * checks folders through direct POSIX calls. Text and JSON writes both end in the byte-span
 * writeFileAtomically, which fills a temporary file beside the target and renames it into place,
 * so the path shows either the old content or the new. Private folders face one ownership rule
 * whether just made or already there. The calls share no state; errno carries the cause of a
 * failure between steps, so it must be read or saved before another call can change it.
 */
#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace platform::fs {

namespace stdfs = std::filesystem;

namespace {

bool fail(ErrorPtr* error, int err, std::string_view context) {
    setError(error, posixError(err, context));
    return false;
}

// Loops because getrandom may be interrupted or return fewer bytes than asked, then maps each byte
// to one of 62 characters by remainder: byte 200 gives 200 % 62 = 14, the letter O.
std::string randomSuffix() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t bytes[6] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Without randomness, fall back on the clock; O_EXCL still guards the name.
            timespec ts{};
            ::clock_gettime(CLOCK_MONOTONIC, &ts);
            uint64_t seed = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 20);
            for (auto& b : bytes) {
                seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
                b = static_cast<uint8_t>(seed >> 56);
            }
            break;
        }
        got += static_cast<size_t>(n);
    }
    std::string out;
    for (uint8_t b : bytes) out.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
    return out;
}

// ".<name>.tmp-XXXXXX", kept within NAME_MAX.
std::string temporaryName(const std::string& name) {
    constexpr size_t kNameMax = 255;
    constexpr size_t kExtra = 1 + 5 + 6;  // "." ".tmp-" "XXXXXX"
    // A name of 250 bytes would need 262 with the 12 extra, so it is cut to 243 and the result is
    // exactly 255.
    std::string base = name.size() + kExtra > kNameMax ? name.substr(0, kNameMax - kExtra) : name;
    return "." + base + ".tmp-" + randomSuffix();
}

std::string utcStamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char text[32] = {};
    // The fixed-width fields make 16 characters, which the buffer holds, and let the names sort by
    // time.
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

// rename without replacing; falls back on link + unlink where the file system lacks RENAME_NOREPLACE.
int renameNoReplace(const stdfs::path& from, const stdfs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two codes are taken to mean that the flag is not supported; any other, such as EEXIST,
    // goes to the caller.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // link fails with EEXIST when the new name is taken, so the fallback does not replace anything
    // either.
    if (::link(from.c_str(), to.c_str()) != 0) return -1;
    if (::unlink(from.c_str()) != 0) {
        // Saved because the second unlink may change errno; that unlink drops the new name,
        // leaving the file under its old one.
        int err = errno;
        ::unlink(to.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

}  // namespace

bool writeAll(int fd, std::span<const uint8_t> data) {
    const uint8_t* p = data.data();
    size_t size = data.size();
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write that takes nothing and reports no error would keep this loop running forever, so
        // it becomes a failure with an errno.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeFileAtomically(const stdfs::path& path, std::span<const uint8_t> data, mode_t mode, ErrorPtr* error) {
    const std::string name = path.filename().string();
    // A path such as "logs/" has an empty filename, and "." or ".." names a folder, so there is no
    // file to replace.
    if (name.empty() || name == "." || name == "..") return fail(error, EISDIR, fmt::format("write {}", path.string()));
    stdfs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";

    // Held open to the end: the temporary file, the rename and the cleanup all work relative to
    // it, so they stay in one folder even if its path is renamed meanwhile.
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) return fail(error, errno, fmt::format("open folder {}", dir.string()));

    std::string tmpName;
    UniqueFd fd;
    // Only a name already taken earns another try with a new suffix; any other error ends the loop
    // at once.
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        tmpName = temporaryName(name);
        fd.reset(::openat(dirFd.get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) {
            return fail(error, errno, fmt::format("create temporary file for {}", path.string()));
        }
    }
    if (!fd) return fail(error, EEXIST, fmt::format("create temporary file for {}", path.string()));

    // The caller's errno arrives by value, so closing and unlinking here cannot change the code
    // that gets reported.
    auto abandon = [&](int err, std::string_view step) {
        fd.reset();
        ::unlinkat(dirFd.get(), tmpName.c_str(), 0);
        return fail(error, err, fmt::format("{} {}", step, path.string()));
    };

    // The file starts as 0600 so that others cannot open it early; fchmod, unlike the mode given
    // to open, is not filtered by the umask.
    if (::fchmod(fd.get(), mode & 07777) != 0) return abandon(errno, "set mode of");
    if (!writeAll(fd.get(), data)) return abandon(errno, "write");
    // Must come before the rename; otherwise a crash could leave the target's name on content that
    // never reached the disk.
    if (::fsync(fd.get()) != 0) return abandon(errno, "sync");
    // Closed explicitly because close can still report a write error, and the old file is still in
    // place at this point.
    if (fd.close() != 0) return abandon(errno, "close");
    if (::renameat(dirFd.get(), tmpName.c_str(), dirFd.get(), name.c_str()) != 0) return abandon(errno, "rename over");

    // The file is in place; a folder that cannot be synced (some file systems refuse) is no failure.
    if (::fsync(dirFd.get()) != 0 && errno != EINVAL && errno != EROFS) {
        return fail(error, errno, fmt::format("sync folder of {}", path.string()));
    }
    return true;
}

bool writeFileAtomically(const stdfs::path& path, std::string_view data, mode_t mode, ErrorPtr* error) {
    return writeFileAtomically(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), mode, error);
}

bool writeJSONAtomically(const stdfs::path& path, const Value& value, mode_t mode, ErrorPtr* error) {
    return writeFileAtomically(path, std::string_view(json::dump(value, json::DumpStyle::Pretty)), mode, error);
}

std::optional<Bytes> readFile(const stdfs::path& path, uint64_t maxBytes, ErrorPtr* error) {
    auto refuse = [&](int err) -> std::optional<Bytes> {
        setError(error, posixError(err, fmt::format("read {}", path.string())));
        return std::nullopt;
    };
    // Non-blocking open: a FIFO without a writer or a device must not hang the caller.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return refuse(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refuse(errno);
    if (!S_ISREG(st.st_mode)) {
        setError(error, makeError(std::string(kPOSIXErrorDomain), EINVAL,
                                  fmt::format("read {}: not a regular file", path.string())));
        return std::nullopt;
    }
    // Refuses an oversized file before reading, and also bounds the reservation below.
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return refuse(EFBIG);
    // O_NONBLOCK was needed only for the open; once the file is known to be regular, reads go back
    // to normal mode.
    if (const int flags = ::fcntl(fd.get(), F_GETFL); flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return refuse(errno);

    Bytes out;
    out.reserve(static_cast<size_t>(st.st_size));
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return refuse(errno);
        }
        if (n == 0) break;
        // Checked again for each chunk because the file may grow after fstat, and some files, such
        // as those in /proc, report size 0.
        if (out.size() + static_cast<uint64_t>(n) > maxBytes) return refuse(EFBIG);
        out.insert(out.end(), chunk, chunk + n);
    }
    return out;
}

std::optional<stdfs::path> moveAside(const stdfs::path& path, ErrorPtr* error) {
    const std::string base = path.string() + ".corrupt-" + utcStamp();
    // The stamp is fixed once, so the names tried are the base, then base-1 up to base-999; only
    // EEXIST moves on to the next.
    for (int n = 0; n < 1000; ++n) {
        stdfs::path candidate = n == 0 ? stdfs::path(base) : stdfs::path(fmt::format("{}-{}", base, n));
        if (renameNoReplace(path, candidate) == 0) return candidate;
        if (errno != EEXIST) {
            setError(error, posixError(errno, fmt::format("move aside {}", path.string())));
            return std::nullopt;
        }
    }
    setError(error, posixError(EEXIST, fmt::format("move aside {}", path.string())));
    return std::nullopt;
}

bool createDirectories(const stdfs::path& path, mode_t mode, ErrorPtr* error) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as an existing folder.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        return fail(error, ENOTDIR, fmt::format("create folder {}", path.string()));
    }
    stdfs::path current;
    // Normalising first means "a/b/../c" creates a and a/c but not b.
    for (const auto& part : path.lexically_normal()) {
        if (part.empty()) continue;  // trailing separator
        current /= part;
        if (part == current.root_path() || part == current.root_directory()) continue;
        // mkdir filters the mode through the umask, so the chmod after it sets the exact bits.
        if (::mkdir(current.c_str(), mode & 07777) == 0) {
            ::chmod(current.c_str(), mode & 07777);
            continue;
        }
        int err = errno;
        // The name may be an older folder or one another process has just made; either is
        // accepted, while a non-folder becomes ENOTDIR.
        if (err == EEXIST) {
            if (::stat(current.c_str(), &st) != 0) {
                err = errno;
            } else if (S_ISDIR(st.st_mode)) {
                continue;
            } else {
                err = ENOTDIR;
            }
        }
        return fail(error, err, fmt::format("create folder {}", current.string()));
    }
    return true;
}

bool ensurePrivateDirectory(const stdfs::path& path, ErrorPtr* error) {
    if (::mkdir(path.c_str(), 0700) == 0) {
        ::fchmodat(AT_FDCWD, path.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
    } else if (errno != EEXIST) {
        return fail(error, errno, fmt::format("create private folder {}", path.string()));
    }
    // Runs for a new folder too, so a failed mode change or a swapped entry is judged by what is
    // there now.
    return checkOwnedFolder(path, ::geteuid(), 0755, error);
}

std::optional<std::string> ownershipFault(const struct stat& st, uid_t uid, mode_t maxMode) {
    if (st.st_uid != uid && st.st_uid != 0) {
        return uid == 0 ? fmt::format("owned by uid {}, not by root", st.st_uid)
                        : fmt::format("owned by uid {}, not by root or uid {}", st.st_uid, uid);
    }
    // Mode 0775 against 0755 leaves 0020, reported as writable; 0755 against 0700 leaves 0055,
    // reported as exceeding the limit. Set-id and sticky bits are not compared.
    const mode_t excess = st.st_mode & 0777 & ~maxMode;
    if (excess == 0) return std::nullopt;
    if ((excess & ~(S_IWGRP | S_IWOTH)) == 0) {
        return fmt::format("group- or other-writable (mode {:04o})", st.st_mode & 07777);
    }
    return fmt::format("mode {:04o} allows more than {:04o}", st.st_mode & 07777, maxMode & 0777);
}

bool checkOwnedFolder(const stdfs::path& path, uid_t uid, mode_t maxMode, ErrorPtr* error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return fail(error, errno, fmt::format("check private folder {}", path.string()));
    }
    std::optional<std::string> reason;
    if (S_ISLNK(st.st_mode)) {
        reason = "it is a symbolic link";
    } else if (!S_ISDIR(st.st_mode)) {
        reason = "it is not a directory";
    } else {
        reason = ownershipFault(st, uid, maxMode);
    }
    if (!reason) return true;
    setError(error, makeError(std::string(kPOSIXErrorDomain), EPERM,
                              fmt::format("{} is not a private folder: {}", path.string(), *reason)));
    return false;
}

}  // namespace platform::fs
