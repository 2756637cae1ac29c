#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/error.hpp"
#include "quarvel/QVEvent.hpp"

// Object: the log (as const void*), no user info. Posted on the main queue after every pass and after clear().
inline constexpr std::string_view kQVEventsChangedNotification{"kQVEventsChangedNotification"};
// Object: the log. User info "events": std::vector<std::shared_ptr<const QVEvent>>, the batch's events whose
// level has a bit in postNotificationsMask. Posted on the thread that runs the pass.
inline constexpr std::string_view kQVEventsLoggedNotification{"kQVEventsLoggedNotification"};
inline constexpr std::string_view kQVEventsLoggedEventsKey{"events"};

inline constexpr std::string_view kQVEventLogErrorDomain{"com.dovrekzo.Quarvel"};
inline constexpr int64_t kQVEventLogErrorNoLogFile = 40000;        // "Unable to shorten nonexistent log file"
inline constexpr int64_t kQVEventLogErrorShortenLockFailed = 40001;  // "Unable to lock log file"
inline constexpr int64_t kQVEventLogErrorPassLockFailed = 40002;     // "Unable to lock log file"

// Destination bits.
inline constexpr int32_t kQVLogDestinationFile = 1;
inline constexpr int32_t kQVLogDestinationConsole = 2;
inline constexpr int32_t kQVLogDestinationOSLog = 4;

class QVEventLogTestPeer;

// Keeps recent events in memory and, by its destination bits, appends them to a file, echoes them to
// the console and copies them to the unified log. Events are gathered for poolDelay seconds and
// handled in one pass on "QVEventLog_pool_q" (or by flush() on the caller's thread).
class QVEventLog {
public:
    QVEventLog();
    // Flushes what is pending; a timed pass still queued then does nothing.
    ~QVEventLog();
    QVEventLog(const QVEventLog&) = delete;
    QVEventLog& operator=(const QVEventLog&) = delete;

    // The process-wide log, made once and never destroyed.
    static QVEventLog& sharedEventLog();

    // Any thread. A null event is ignored.
    void logEvent(std::shared_ptr<const QVEvent> event);
    // Runs a pass on the calling thread: everything logged so far is handled when it returns.
    void flush();
    // Empties the in-memory list (the file is untouched).
    void clear();

    // Oldest first.
    std::vector<std::shared_ptr<const QVEvent>> events() const;
    // Level compared unsigned; order kept.
    std::vector<std::shared_ptr<const QVEvent>> eventsGreaterThanOrEqualToLevel(int32_t level) const;
    // One logLineString and a line feed per event.
    std::string stringRepresentation() const;

    // Keeps the last numberOfBytes bytes of the log file (nothing happens while the excess is 999 bytes or
    // less). False only with 40000 (no file destination or path) or 40001 (file lock not obtained).
    bool shortenLogFileToNumberOfBytes(uint64_t numberOfBytes, platform::ErrorPtr* retErr = nullptr);
    // Keeps the last numberOfLines lines of the log file, in place. Errors as above.
    bool shortenLogFileToNumberOfLines(uint64_t numberOfLines, platform::ErrorPtr* retErr = nullptr);

    // 0 or less: no cap. Default 10000.
    int64_t maxEvents() const { return maxEvents_.load(); }
    void setMaxEvents(int64_t value) { maxEvents_.store(value); }
    // Seconds from a batch's first event to its pass.
    double poolDelay() const { return poolDelay_.load(); }
    void setPoolDelay(double value) { poolDelay_.store(value); }
    // Compared unsigned with an event's level for the console echo. Default 0.
    int32_t minLogLevelForStdout() const { return minLogLevelForStdout_.load(); }
    void setMinLogLevelForStdout(int32_t value) { minLogLevelForStdout_.store(value); }
    // Destination bits: 1 file, 2 console, 4 unified log. Default 0 (memory only).
    int32_t logDestination() const { return logDestination_.load(); }
    void setLogDestination(int32_t value) { logDestination_.store(value); }
    // When set, every message's control characters are escaped (QVLogSafe) before it goes anywhere,
    // so each event stays one line whatever outside text it carries.
    bool escapesControlCharacters() const { return escapesControlCharacters_.load(); }
    void setEscapesControlCharacters(bool value) { escapesControlCharacters_.store(value); }
    std::optional<std::filesystem::path> logFilePath() const { return logFilePath_.load(); }
    void setLogFilePath(std::optional<std::filesystem::path> value) { logFilePath_.store(std::move(value)); }
    // Level bits for which kQVEventsLoggedNotification is posted. Default 0 (never).
    int32_t postNotificationsMask() const { return postNotificationsMask_.load(); }
    void setPostNotificationsMask(int32_t value) { postNotificationsMask_.store(value); }

private:
    friend class QVEventLogTestPeer;
    struct Lifeline;

    void processEventPool();
    // Timed passes: one timer per due time, not one per batch (see logEvent).
    void armPassTimerLocked(std::chrono::steady_clock::time_point due);
    void passTimerFired(std::chrono::steady_clock::time_point due);
    int openLogFile(const std::filesystem::path& path);
    // 40000 or 40001, else runs body with the path while holding logFileLock_.
    bool withLockedLogFile(platform::ErrorPtr* retErr, const std::function<void(const std::filesystem::path&)>& body);
    void shortenBytesLocked(const std::filesystem::path& path, uint64_t numberOfBytes);
    void shortenLinesLocked(const std::filesystem::path& path, uint64_t numberOfLines);
    void postChanged();

    std::deque<std::shared_ptr<const QVEvent>> events_;
    mutable std::mutex eventsLock_;
    std::atomic<int64_t> maxEvents_{10000};
    std::atomic<double> poolDelay_;
    std::optional<std::vector<std::shared_ptr<const QVEvent>>> eventPool_;
    std::mutex eventPoolLock_;
    // Guarded by eventPoolLock_: when the pooled batch's timed pass is due, and the due times of the
    // pass timers in flight.
    std::chrono::steady_clock::time_point batchDue_;
    std::vector<std::chrono::steady_clock::time_point> armedDues_;
    std::timed_mutex logFileLock_;
    platform::dispatch::QueuePtr eventPoolQueue_;
    std::atomic<int32_t> minLogLevelForStdout_{0};
    std::atomic<int32_t> logDestination_{0};
    std::atomic<bool> escapesControlCharacters_{false};
    std::atomic<int32_t> postNotificationsMask_{0};
    platform::dispatch::Atomic<std::optional<std::filesystem::path>> logFilePath_;
    std::shared_ptr<Lifeline> lifeline_;
};
