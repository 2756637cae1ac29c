#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/scprefs/Applier.h"
#include "platform/unique_fd.hpp"
#include "platform/value.hpp"

namespace platform::scprefs {

enum class Status { Ok, NoFile, Busy, Stale, NotLocked, AccessError, Failed };

std::string_view statusName(Status status);

// How a commit writes the store; the default is platform::fs::writeJSONAtomically.
using FileWriter =
    std::function<bool(const std::filesystem::path& path, const Value& tree, mode_t mode, ErrorPtr* error)>;

// Installs the process-wide writer used by every handle's commit (null restores the default) and
// returns the previous one. Tests use it to make commits fail.
FileWriter setFileWriter(FileWriter writer);

// A handle on the network preferences store, with SystemConfiguration's semantics: a cache of the
// top-level keys loaded at first access, an exclusive lock on "<store>.lock" (flock, so two handles
// in one process exclude each other), a staleness check against the file as loaded, atomic commits
// and an applier. One thread at a time per handle.
class Preferences {
public:
    // Null when the file is missing (NoFile) or cannot be opened (AccessError); *status says which.
    static std::unique_ptr<Preferences> create(std::string name, std::filesystem::path path,
                                               std::shared_ptr<Applier> applier, Status* status = nullptr);
    ~Preferences();
    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;

    // Top-level keys. Null when absent or when the file cannot be loaded. The pointer is valid until
    // the next call that changes or reloads the cache.
    const Value* getValue(std::string_view key);
    bool setValue(std::string_view key, Value value);
    bool removeValue(std::string_view key);

    // wait=false: one attempt (Busy when held elsewhere). wait=true: retries every
    // dur::SCPreferencesLockRetry up to dur::SCPreferencesLockWait, then Busy. Stale when the file
    // changed since this handle loaded it; Failed when this handle already holds the lock.
    bool lock(bool wait);
    bool unlock();
    // Without the lock held, takes it with lock(false) for the write. On failure the changes stay in
    // the cache for the next commit.
    bool commitChanges();
    // Hands the tree as last committed (or as loaded) to the applier.
    bool applyChanges();
    // Drops the cache and the recorded identity; the next access reloads.
    void synchronize();

    // The tree of a store file's text, as every load reads it: null unless the text is a JSON object.
    static std::optional<Value> parseStoreText(std::string_view text);

    Status lastError() const { return lastError_; }
    const std::string& name() const { return name_; }
    const std::filesystem::path& path() const { return path_; }
    bool isLocked() const { return lockFd_.valid(); }

private:
    struct Identity {
        dev_t dev = 0;
        ino_t ino = 0;
        timespec mtim{};
        off_t size = 0;
        bool operator==(const Identity& o) const {
            return dev == o.dev && ino == o.ino && mtim.tv_sec == o.mtim.tv_sec && mtim.tv_nsec == o.mtim.tv_nsec &&
                   size == o.size;
        }
    };

    Preferences(std::string name, std::filesystem::path path, std::shared_ptr<Applier> applier);
    bool ensureLoaded();
    bool tryLockOnce(bool* busy);
    void releaseLock();
    static std::optional<Identity> currentIdentity(const std::filesystem::path& path);

    std::string name_;
    std::filesystem::path path_;
    std::filesystem::path lockPath_;
    std::shared_ptr<Applier> applier_;
    UniqueFd lockFd_;
    std::optional<Value> cache_;
    std::optional<Value> committed_;
    std::optional<Identity> identity_;
    Status lastError_ = Status::Ok;
};

}  // namespace platform::scprefs
