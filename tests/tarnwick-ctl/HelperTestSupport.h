#pragma once

// Shared pieces of the helper's tests: a private system root with a policy file, and a watcher of the
// event log's lines.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "platform/notifications.hpp"
#include "platform/paths.hpp"
#include "platform/token.hpp"
#include "platform/value.hpp"
#include "quarvel/QVEvent.hpp"
#include "quarvel/QVEventLog.hpp"
#include "test_files.hpp"

namespace twktest {

inline constexpr double kWait = 20;

// A private folder (0755, so it can stand for a system root) under the test's TMPDIR.
class TempRoot {
public:
    TempRoot() : dir_("root"), path_(dir_.path()) { ::chmod(path_.c_str(), 0755); }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

    // Makes the folder and its parents, each 0755.
    std::filesystem::path makeDir(std::string_view relative) const {
        std::filesystem::path dir = path_ / relative;
        EXPECT_TRUE(platform::fs::createDirectories(dir, 0755));
        return dir;
    }

    // Writes a policy file (0644 in a 0755 folder) and returns its path.
    std::filesystem::path writePolicy(const platform::Value& policy,
                                      std::string_view relative = "etc/tarnwick/tarnwick-ctl.json") const {
        std::filesystem::path file = path_ / relative;
        makeDir(file.parent_path().lexically_relative(path_).string());
        EXPECT_TRUE(platform::fs::writeFileAtomically(file, platform::json::dump(policy), 0644));
        return file;
    }

private:
    twk::test::TempDir dir_;
    std::filesystem::path path_;
};

// The running test binary, as the helper sees it through /proc/<pid>/exe.
inline std::string selfExecutable() { return std::filesystem::canonical("/proc/self/exe").string(); }

// "clients" accepting this process.
inline platform::Value clientsForSelf(std::vector<std::string> moreExecutables = {}) {
    platform::Value executables = platform::Value::array({selfExecutable()});
    for (auto& e : moreExecutables) executables.push_back(std::move(e));
    return platform::Value{{"uids", platform::Value::array({::getuid()})},
                           {"groups", platform::Value::array()},
                           {"executables", std::move(executables)}};
}

// The system root moved to a folder for its lifetime.
class ScopedSystemRoot {
public:
    explicit ScopedSystemRoot(const std::filesystem::path& root) : scope_(withRoot(root)) {}

private:
    static platform::paths::Roots withRoot(const std::filesystem::path& root) {
        platform::paths::Roots roots = platform::paths::currentRoots();
        roots.systemRoot = root;
        return roots;
    }
    platform::paths::ScopedRoots scope_;
};

// Collects the texts of the shared event log's events as its passes handle them.
class LogWatcher {
public:
    LogWatcher() {
        QVEventLog& log = QVEventLog::sharedEventLog();
        previousMask_ = log.postNotificationsMask();
        log.setPostNotificationsMask(previousMask_ | 0x1f);
        token_ = platform::NotificationCenter::defaultCenter().addObserver(
            std::string(kQVEventsLoggedNotification), nullptr, nullptr, [this](const platform::Notification& n) {
                auto* events = n.userInfo.get<std::vector<std::shared_ptr<const QVEvent>>>(kQVEventsLoggedEventsKey);
                if (events == nullptr) return;
                std::lock_guard guard(mutex_);
                for (const auto& event : *events) lines_.emplace_back(event->level(), event->string());
                cv_.notify_all();
            });
    }
    ~LogWatcher() {
        token_.reset();
        QVEventLog::sharedEventLog().setPostNotificationsMask(previousMask_);
    }
    LogWatcher(const LogWatcher&) = delete;
    LogWatcher& operator=(const LogWatcher&) = delete;

    // (level, text) in logging order.
    std::vector<std::pair<int32_t, std::string>> lines() {
        QVEventLog::sharedEventLog().flush();
        std::lock_guard guard(mutex_);
        return lines_;
    }

    size_t count(std::string_view text) {
        size_t n = 0;
        for (const auto& line : lines()) n += line.second == text ? 1 : 0;
        return n;
    }

    // Waits until a line starting with the prefix was logged. A pass of the event log may still be
    // on its way after flush() returned on another thread, so every check of a line waits.
    bool waitForLineStartingWith(std::string_view prefix, double seconds = kWait) {
        return waitFor([&](const std::string& text) { return text.starts_with(prefix); }, seconds);
    }
    bool waitForLine(std::string_view text, double seconds = kWait) {
        return waitFor([&](const std::string& line) { return line == text; }, seconds);
    }
    bool waitFor(const std::function<bool(const std::string&)>& matches, double seconds = kWait) {
        QVEventLog::sharedEventLog().flush();
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            for (const auto& line : lines_) {
                if (matches(line.second)) return true;
            }
            return false;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<int32_t, std::string>> lines_;
    int32_t previousMask_ = 0;
    platform::Token token_;
};

}  // namespace twktest
