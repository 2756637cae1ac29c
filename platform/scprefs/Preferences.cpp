/*
 * Keeps an in-memory copy of a JSON store file and writes it back under an advisory lock. The
 * first read or change loads the file and records its identity; edits touch only the cache, while
 * a second copy holds the tree as last loaded or written. Taking the lock compares the recorded
 * identity with the file, so a handle whose file was changed by others gets Stale and has to call
 * synchronize before it can lock again. Applying hands over the second copy, so uncommitted edits
 * do not reach the applier.
 */
#include "platform/scprefs/Preferences.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/fs.hpp"

namespace platform::scprefs {

namespace {

constexpr mode_t kStoreMode = 0644;
// 16 MiB, applied both to the size fstat reports and to the bytes actually read.
constexpr uint64_t kStoreSizeLimit = uint64_t{16} << 20;

struct WriterSlot {
    std::mutex mutex;
    FileWriter writer;
};

WriterSlot& writerSlot() {
    // Allocated once and never freed, so the slot stays usable for code that runs during static
    // destruction.
    static WriterSlot* slot = new WriterSlot;
    return *slot;
}

bool writeStore(const std::filesystem::path& path, const Value& tree, ErrorPtr* error) {
    FileWriter writer;
    {
        WriterSlot& slot = writerSlot();
        std::lock_guard lock(slot.mutex);
        // The writer is copied out and called without the mutex, so a slow write does not hold up
        // setFileWriter, and a writer that calls setFileWriter itself does not deadlock.
        writer = slot.writer;
    }
    if (writer) return writer(path, tree, kStoreMode, error);
    return fs::writeJSONAtomically(path, tree, kStoreMode, error);
}

}  // namespace

FileWriter setFileWriter(FileWriter writer) {
    WriterSlot& slot = writerSlot();
    std::lock_guard lock(slot.mutex);
    return std::exchange(slot.writer, std::move(writer));
}

std::string_view statusName(Status status) {
    switch (status) {
        case Status::Ok: return "Ok";
        case Status::NoFile: return "NoFile";
        case Status::Busy: return "Busy";
        case Status::Stale: return "Stale";
        case Status::NotLocked: return "NotLocked";
        case Status::AccessError: return "AccessError";
        case Status::Failed: return "Failed";
    }
    return "Unknown";
}

Preferences::Preferences(std::string name, std::filesystem::path path, std::shared_ptr<Applier> applier)
    : name_(std::move(name)), path_(std::move(path)), applier_(std::move(applier)) {
    lockPath_ = path_;
    // Appends to the whole path instead of replacing the extension: prefs.json gives
    // prefs.json.lock. A separate file keeps the lock valid when a write puts a new inode in the
    // store's place.
    lockPath_ += ".lock";
}

Preferences::~Preferences() { releaseLock(); }

std::unique_ptr<Preferences> Preferences::create(std::string name, std::filesystem::path path,
                                                 std::shared_ptr<Applier> applier, Status* status) {
    auto answer = [&](Status s) {
        if (status != nullptr) *status = s;
    };
    // This open only proves that the file is there, readable and regular; the content is read at
    // first access, by ensureLoaded.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        answer(errno == ENOENT ? Status::NoFile : Status::AccessError);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        answer(Status::AccessError);
        return nullptr;
    }
    answer(Status::Ok);
    return std::unique_ptr<Preferences>(new Preferences(std::move(name), std::move(path), std::move(applier)));
}

std::optional<Preferences::Identity> Preferences::currentIdentity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, st.st_mtim, st.st_size};
}

std::optional<Value> Preferences::parseStoreText(std::string_view text) {
    // Only a text whose first token (after a byte order mark and blanks, which the parser skips) opens
    // an object can be one: any other goes without a parse.
    std::string_view rest = text;
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    const size_t first = rest.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos || rest[first] != '{') return std::nullopt;
    auto tree = json::parse(text, nullptr);
    if (!tree || !tree->is_object()) return std::nullopt;
    return tree;
}

bool Preferences::ensureLoaded() {
    // A loaded cache is kept until synchronize, even if the file changes meanwhile; lock notices
    // that through identity_. On success lastError_ is left alone, and the callers set it.
    if (cache_) return true;
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        lastError_ = errno == ENOENT ? Status::NoFile : Status::AccessError;
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kStoreSizeLimit) {
        lastError_ = Status::AccessError;
        return false;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            lastError_ = Status::AccessError;
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        // Checked again here because the file can grow after the fstat.
        if (text.size() > kStoreSizeLimit) {
            lastError_ = Status::AccessError;
            return false;
        }
    }
    auto tree = parseStoreText(text);
    if (!tree) {
        lastError_ = Status::Failed;
        return false;
    }
    // Taken from the fstat made before the read, on the same descriptor: a write that moves the
    // mtime or the size during the read makes a later lock report Stale.
    identity_ = Identity{st.st_dev, st.st_ino, st.st_mtim, st.st_size};
    // The copy has to come before the move below, which empties the local tree.
    committed_ = *tree;
    cache_ = std::move(*tree);
    return true;
}

const Value* Preferences::getValue(std::string_view key) {
    if (!ensureLoaded()) return nullptr;
    // An absent key returns null with Ok, which is how a caller tells it from a failed load.
    lastError_ = Status::Ok;
    return json::find(*cache_, key);
}

bool Preferences::setValue(std::string_view key, Value value) {
    if (!ensureLoaded()) return false;
    (*cache_)[std::string(key)] = std::move(value);
    lastError_ = Status::Ok;
    return true;
}

bool Preferences::removeValue(std::string_view key) {
    if (!ensureLoaded()) return false;
    // Removing a key that is not there counts as a failure and leaves the cache as it was.
    if (cache_->erase(std::string(key)) == 0) {
        lastError_ = Status::Failed;
        return false;
    }
    lastError_ = Status::Ok;
    return true;
}

// Does nothing without the lock, so the destructor can call it in any state. The lock file stays
// on disk: removing it could let two handles lock different inodes under the same name.
void Preferences::releaseLock() {
    if (!lockFd_) return;
    ::flock(lockFd_.get(), LOCK_UN);
    lockFd_.reset();
}

bool Preferences::tryLockOnce(bool* busy) {
    *busy = false;
    // O_CLOEXEC matters for the lock too: flock belongs to the open file description, so a program
    // that inherited the descriptor could keep the lock held after this process dies.
    UniqueFd fd(::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) {
        lastError_ = Status::AccessError;
        return false;
    }
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Only a lock held elsewhere sets busy; lock retries on that and gives up at once on other
        // errors.
        if (errno == EWOULDBLOCK) {
            *busy = true;
            lastError_ = Status::Busy;
        } else {
            lastError_ = Status::AccessError;
        }
        return false;
    }
    lockFd_ = std::move(fd);
    return true;
}

bool Preferences::lock(bool wait) {
    if (lockFd_) {
        lastError_ = Status::Failed;
        return false;
    }
    bool busy = false;
    bool locked = tryLockOnce(&busy);
    if (!locked && busy && wait) {
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(seconds(dur::SCPreferencesLockWait));
        // The deadline is tested before the sleep, so the last attempt can come about one retry
        // interval after it.
        while (!locked && busy && std::chrono::steady_clock::now() < deadline) {
            dispatch::sleepFor(seconds(dur::SCPreferencesLockRetry));
            locked = tryLockOnce(&busy);
        }
    }
    if (!locked) return false;
    // Compared only once the lock is held, so that no other handle that honours the lock can
    // commit between the check and this one's write. A handle that has loaded nothing has no
    // identity to compare and passes.
    if (identity_) {
        auto now = currentIdentity(path_);
        if (!now || !(*now == *identity_)) {
            releaseLock();
            lastError_ = Status::Stale;
            return false;
        }
    }
    lastError_ = Status::Ok;
    return true;
}

bool Preferences::unlock() {
    if (!lockFd_) {
        lastError_ = Status::NotLocked;
        return false;
    }
    releaseLock();
    lastError_ = Status::Ok;
    return true;
}

bool Preferences::commitChanges() {
    // Remembers who took the lock: one the caller already held must survive the commit.
    bool tookLock = false;
    if (!lockFd_) {
        if (!lock(false)) return false;
        tookLock = true;
    }
    bool ok = true;
    // Nothing changed since the load or the last commit (the same JSON text, so an integer never stands
    // for a double), and the file is still that one: no write.
    const bool unchanged = cache_ && committed_ && identity_ && currentIdentity(path_) == identity_ &&
                           json::dump(*cache_) == json::dump(*committed_);
    // With nothing loaded there is nothing to write, and the commit succeeds. A file that no
    // longer matches identity_ is written even when no key was edited.
    if (cache_ && !unchanged) {
        ok = writeStore(path_, *cache_, nullptr);
        if (ok) {
            // The write changed the file's identity, so it is recorded again; otherwise this
            // handle's own commit would look Stale at its next lock.
            identity_ = currentIdentity(path_);
            committed_ = *cache_;
        }
    }
    if (tookLock) releaseLock();
    lastError_ = ok ? Status::Ok : Status::Failed;
    return ok;
}

bool Preferences::applyChanges() {
    // Loads only when no tree has been loaded or committed yet; a failed load leaves its own
    // status in lastError_.
    if (!committed_ && !ensureLoaded()) return false;
    if (!applier_) {
        lastError_ = Status::Failed;
        return false;
    }
    bool ok = applier_->apply(*committed_, nullptr);
    lastError_ = ok ? Status::Ok : Status::Failed;
    return ok;
}

void Preferences::synchronize() {
    // Edits that were not committed are lost here. A lock that is held stays held.
    cache_.reset();
    committed_.reset();
    identity_.reset();
    lastError_ = Status::Ok;
}

}  // namespace platform::scprefs
