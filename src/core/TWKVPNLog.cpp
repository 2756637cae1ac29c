/*
 * Keeps one event log per connection in a table guarded by a single lock, and turns the table into
 * lists and printed text. logLine creates an entry on a connection's first line and announces it;
 * readers then find the connection by its UUID. Creation numbers order the printed output, while
 * the times of the last lines order connections that the list has not shown before. Notifications
 * are posted with the table lock released.
 */
#include "core/TWKVPNLog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/notifications.hpp"
#include "quarvel/QVEvent.hpp"

namespace {

constexpr int32_t kLevelNotice = 2;
constexpr int64_t kMaxLinesPerConnection = 10000;

}  // namespace

TWKVPNLog::TWKVPNLog(Clock clock) : clock_(std::move(clock)) {}

TWKVPNLog& TWKVPNLog::sharedVPNLog() {
    // Allocated and not deleted, so code that runs during static destruction can still log.
    static TWKVPNLog* shared = new TWKVPNLog;
    return *shared;
}

void TWKVPNLog::logLine(std::string line, const platform::UUID& forUUID) {
    bool created = false;
    {
        std::lock_guard guard(lock_);
        auto it = logs_.find(forUUID);
        if (it == logs_.end()) {
            Entry entry;
            entry.log = std::make_shared<QVEventLog>();
            entry.log->setLogDestination(0);
            entry.log->setMaxEvents(kMaxLinesPerConnection);
            entry.log->setPoolDelay(platform::seconds(platform::dur::QVEventLogPoolDelay));
            entry.sequence = nextSequence_++;
            it = logs_.emplace(forUUID, std::move(entry)).first;
            created = true;
        }
        // The clock is read under the lock, so stamps are taken in the order in which the lines
        // are appended.
        const platform::Date now = clock_();
        it->second.lastLine = now;
        it->second.log->logEvent(std::make_shared<const QVEvent>(kLevelNotice, std::move(line), now));
    }
    if (created) {
        // Posting waits until the lock is released and goes through the main queue, so the logging
        // thread does not run the observers. The object pointer serves as an identity and is not
        // dereferenced here.
        platform::dispatch::mainQueue()->async([self = static_cast<const void*>(this), uuid = forUUID] {
            platform::NotificationCenter::defaultCenter().post(kTWKLogListUpdatedNotification, self,
                                                               platform::UserInfo{{"uuid", uuid}});
        });
    }
}

std::shared_ptr<QVEventLog> TWKVPNLog::eventLogForUUID(const platform::UUID& uuid) const {
    std::lock_guard guard(lock_);
    auto it = logs_.find(uuid);
    return it == logs_.end() ? nullptr : it->second.log;
}

std::vector<platform::UUID> TWKVPNLog::UUIDs() {
    std::lock_guard guard(lock_);
    // The entry pointers stay valid because the lock is held for the whole call.
    std::vector<std::pair<platform::UUID, const Entry*>> sorted;
    sorted.reserve(logs_.size());
    for (const auto& [uuid, entry] : logs_) sorted.emplace_back(uuid, &entry);
    // Most recent last line first; equal times: the later-made connection first.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        if (a.second->lastLine != b.second->lastLine) return a.second->lastLine > b.second->lastLine;
        return a.second->sequence > b.second->sequence;
    });

    // A UUID without a log loses its place here. If it logs again before the next call of this
    // method, it keeps the old place.
    std::erase_if(seenUUIDs_, [this](const platform::UUID& uuid) { return !logs_.contains(uuid); });
    for (const auto& [uuid, entry] : sorted) {
        if (std::find(seenUUIDs_.begin(), seenUUIDs_.end(), uuid) == seenUUIDs_.end()) {
            // Inserting at the front reverses the sorted order. With C already seen, A last heard
            // at 10:00 and B at 10:05, the loop visits B then A and gives A, B, C.
            seenUUIDs_.insert(seenUUIDs_.begin(), uuid);
        }
    }
    return seenUUIDs_;
}

// Lines may still be waiting in the log's pool, so it is flushed before its events are read. A log
// without events gives an empty string, not none.
std::optional<std::string> TWKVPNLog::printedLogForUUID(const platform::UUID& uuid) {
    std::lock_guard guard(lock_);
    auto it = logs_.find(uuid);
    if (it == logs_.end()) return std::nullopt;
    // A pass takes only the log's own locks, never the table lock.
    it->second.log->flush();
    std::string text;
    bool first = true;
    for (const QVEventPtr& event : it->second.log->events()) {
        if (!first) text.push_back('\n');
        first = false;
        text += fmt::format("{}\t{}", platform::dateDescription(event->timestamp()), event->string());
    }
    return text;
}

// The lock is held throughout and printedLogForUUID takes it again, which works because the mutex
// is recursive; a plain one would deadlock. Sequence numbers differ, so the sort never falls back
// to comparing UUIDs.
std::string TWKVPNLog::printedLog() {
    std::lock_guard guard(lock_);
    std::vector<std::pair<uint64_t, platform::UUID>> order;
    order.reserve(logs_.size());
    for (const auto& [uuid, entry] : logs_) order.emplace_back(entry.sequence, uuid);
    std::sort(order.begin(), order.end());
    std::string text;
    for (const auto& [sequence, uuid] : order) {
        text += fmt::format("\n------- BEGIN LOG FOR {} -------\n{}\n-------\n", uuid.string(),
                            printedLogForUUID(uuid).value_or(std::string()));
    }
    return text;
}

void TWKVPNLog::clear() {
    std::map<platform::UUID, Entry> removed;
    {
        std::lock_guard guard(lock_);
        if (logs_.empty()) return;
        // Swapping empties the table in one step under the lock, so observers of the notification
        // already see no logs. The creation counter is not reset, and later connections still sort
        // after earlier ones.
        removed.swap(logs_);
    }
    platform::NotificationCenter::defaultCenter().post(kTWKLogListUpdatedNotification, this);
    // The logs themselves go when their last holder lets go, outside the table lock.
}
