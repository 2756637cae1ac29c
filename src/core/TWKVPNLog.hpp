#pragma once

// The output lines of every OpenVPN instance the helper runs, kept apart per connection: one
// in-memory event log per instance UUID.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date.hpp"
#include "platform/uuid.hpp"
#include "quarvel/QVEventLog.hpp"

// Object: the TWKVPNLog. Posted on the main queue when a connection's log is made, with user info
// "uuid" holding the platform::UUID; posted on the calling thread by clear() when it removed logs,
// without user info.
inline constexpr std::string_view kTWKLogListUpdatedNotification{"kTWKLogListUpdatedNotification"};

class TWKVPNLog {
public:
    using Clock = std::function<platform::Date()>;

    // Tests give their own clock; every line is stamped with it.
    explicit TWKVPNLog(Clock clock = std::chrono::system_clock::now);
    TWKVPNLog(const TWKVPNLog&) = delete;
    TWKVPNLog& operator=(const TWKVPNLog&) = delete;

    // Made once, never destroyed.
    static TWKVPNLog& sharedVPNLog();

    // Appends the line (as given) to the connection's log, making the log first. Any thread; the lines
    // of one UUID keep the order in which the calls take the table lock.
    // The helper pushes the UUID as text: the caller parses it with platform::UUID::fromString and drops
    // a line whose UUID does not parse, logging one Debug line "center:VPNUUID:gotLine: unparsable UUID {}"
    // that quotes at most 64 characters of the text.
    void logLine(std::string line, const platform::UUID& forUUID);

    // Null when the connection has no log. The log window keeps it while it follows the connection.
    std::shared_ptr<QVEventLog> eventLogForUUID(const platform::UUID& uuid) const;

    // The connections in display order: a connection seen for the first time goes in front, those seen
    // before keep their places. Among connections new to one call, the one whose last line is oldest
    // ends up first (equal times: the one made earlier).
    std::vector<platform::UUID> UUIDs();

    // "<date>\t<line>" per line, oldest first, joined by "\n"; none without a log. Holds every line
    // logged before the call.
    std::optional<std::string> printedLogForUUID(const platform::UUID& uuid);
    // "\n------- BEGIN LOG FOR <UUID> -------\n<printed log>\n-------\n" per connection, oldest
    // connection first; "" without logs.
    std::string printedLog();

    // Removes every connection's log.
    void clear();

private:
    struct Entry {
        std::shared_ptr<QVEventLog> log;
        uint64_t sequence = 0;     // order of creation
        platform::Date lastLine;   // the timestamp given to the latest line
    };

    Clock clock_;
    mutable std::recursive_mutex lock_;
    std::map<platform::UUID, Entry> logs_;
    std::vector<platform::UUID> seenUUIDs_;
    uint64_t nextSequence_ = 0;
};
