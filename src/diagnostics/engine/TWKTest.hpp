#pragma once

// An asynchronous operation with a status and start and end times. Its status only moves forward:
// 0 new, 1 queued, 2 executing, then one of 3 succeeded, 4 failed, 5 cancelled.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/kvo.hpp"
#include "platform/uuid.hpp"

using TWKTestStatus = int32_t;

inline constexpr TWKTestStatus kTWKTestStatusNew = 0;
inline constexpr TWKTestStatus kTWKTestStatusQueued = 1;
inline constexpr TWKTestStatus kTWKTestStatusExecuting = 2;
inline constexpr TWKTestStatus kTWKTestStatusSucceeded = 3;
inline constexpr TWKTestStatus kTWKTestStatusFailed = 4;
inline constexpr TWKTestStatus kTWKTestStatusCancelled = 5;

// The observable keys of a test.
inline constexpr char kTWKTestKeyStatus[] = "status";
inline constexpr char kTWKTestKeyStartDate[] = "startDate";
inline constexpr char kTWKTestKeyEndDate[] = "endDate";
inline constexpr char kTWKTestKeyExecuting[] = "executing";
inline constexpr char kTWKTestKeyFinished[] = "finished";
inline constexpr char kTWKTestKeyCancelled[] = "cancelled";

// Announcements (before and after each change) arrive on the thread that made the change, never under
// the test's mutex; only a change that took place is announced. Values for kvo::Old / kvo::New:
// status TWKTestStatus, the dates std::optional<TWKTest::TimePoint>, the three flags bool.
class TWKTest : public platform::Observable, public std::enable_shared_from_this<TWKTest> {
public:
    using Clock = std::chrono::system_clock;
    using TimePoint = Clock::time_point;

    TWKTest();
    ~TWKTest() override;

    TWKTestStatus status() const;
    std::optional<TimePoint> startDate() const;
    std::optional<TimePoint> endDate() const;
    platform::UUID UUID() const;

    bool executing() const { return statusIsExecuting(status()); }
    bool finished() const { return statusIsFinished(status()); }
    bool cancelled() const { return status() == kTWKTestStatusCancelled; }
    // Seconds from startDate to endDate; 0 while either is absent.
    double elapsed() const;

    static bool statusIsExecuting(TWKTestStatus status) { return status == kTWKTestStatusExecuting; }
    static bool statusIsFinished(TWKTestStatus status) {
        return status == kTWKTestStatusSucceeded || status == kTWKTestStatusFailed || status == kTWKTestStatusCancelled;
    }

    // For log lines.
    virtual std::string description() const;

    // Runs the operation (the queue calls it on one of its threads).
    virtual void start() = 0;
    // Status 0, 1 or 2 to 5, announced "cancelled" before and after, then "finished" before and after.
    virtual void cancel();

    // For the test centre: 0 to 1, announced under "status". False when the test was not new.
    bool setStatusQueued();

protected:
    // 0 or 1 to 2 with startDate = at (now when absent): before startDate, status, executing; after in
    // reverse. False (nothing changed, nothing announced) from any other status.
    bool beginExecuting(std::optional<TimePoint> at = std::nullopt);
    // 2 to 3 or 4 with endDate: before endDate, status, executing, finished; after in reverse. False
    // from any other status.
    bool endExecuting(TWKTestStatus status, std::optional<TimePoint> at = std::nullopt);
    // 0, 1 or 2 to 5 with endDate: before cancelled, endDate; after endDate, cancelled; then finished
    // before and after ("status" is not announced). False when the test had already ended.
    bool endCancelled(std::optional<TimePoint> at = std::nullopt);

    std::any valueForKey(std::string_view key) const override;

private:
    // Compare-and-set under the mutex: true when the move from the current status is allowed and made.
    bool exchangeStatus(TWKTestStatus to, std::optional<TimePoint>* startDate, std::optional<TimePoint>* endDate);

    // Serialises each change with its announcements (re-entrant for an observer that changes the test).
    std::recursive_mutex transitionMutex_;
    mutable std::mutex mutex_;
    TWKTestStatus status_ = kTWKTestStatusNew;
    std::optional<TimePoint> startDate_;
    std::optional<TimePoint> endDate_;
    const platform::UUID uuid_;
};
