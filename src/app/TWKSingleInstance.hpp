#pragma once

// One running copy per user defaults file. The first launch holds a lock file for its whole life and
// listens on a socket beside it; a later launch finds the lock taken, asks the first to show itself
// and ends.
#include <QtCore/QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

class QLocalServer;
class QLocalSocket;

class TWKSingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim { Owner, Other, Failed };
    enum class HandOver { Answered, NoAnswer };

    // tarnwick-<key>.lock and tarnwick-<key>.sock in folder.
    TWKSingleInstance(std::filesystem::path folder, std::string key, QObject* parent = nullptr);
    ~TWKSingleInstance() override;

    // The program's: its key from the user defaults file, its folder $XDG_RUNTIME_DIR, else the user
    // cache folder's "com.dovrekzo.Tarnwick" (made 0700). Null, with the error, when neither exists.
    static std::unique_ptr<TWKSingleInstance> forProgram(platform::ErrorPtr* retErr = nullptr);
    // The first 16 hex digits of the SHA-256 of the path's absolute form.
    static std::string keyForPath(const std::filesystem::path& path);

    // Takes the lock without waiting. The owner removes a stale socket and listens (GUI thread).
    Claim claim(platform::ErrorPtr* retErr = nullptr);
    // The lock alone: open and flock, nothing else (usable in a forked child). Owner fills *fd.
    static Claim lockFile(const std::filesystem::path& lockPath, platform::UniqueFd* fd,
                          platform::ErrorPtr* retErr = nullptr);
    // Owner: called on the main queue after another launch asked this one to show itself.
    void setReopenHandler(std::function<void()> handler) { reopen_ = std::move(handler); }
    // Unlocks and stops listening.
    void release();

    // Other: asks the owner to show itself, retrying the connection while it may not listen yet, and
    // waits for its answer, all within waitSeconds. Blocks; any thread.
    HandOver handOver(double waitSeconds) const;

    const std::filesystem::path& lockPath() const { return lockPath_; }
    const std::filesystem::path& socketPath() const { return socketPath_; }
    bool isOwner() const { return lock_.valid(); }

private:
    void accept();
    void serve(QLocalSocket* socket);

    std::filesystem::path lockPath_;
    std::filesystem::path socketPath_;
    platform::UniqueFd lock_;
    QLocalServer* server_ = nullptr;
    std::function<void()> reopen_;
};
