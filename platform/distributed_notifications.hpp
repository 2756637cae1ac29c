#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.hpp"

namespace platform {

// One notification: a name, an object string and an optional user info object.
struct DistributedNotification {
    std::string name;
    std::string object;
    std::optional<Value> userInfo;  // a JSON object, or none
};

// Notifications between programs of one user, on the D-Bus session bus. A post is the signal
// Post(s name, s object, s userInfo) of interface com.dovrekzo.DistributedNotifications at object path
// /com/dovrekzo/DistributedNotifications; userInfo is the compact JSON text of an object, or "" for
// none. A message (name, object and user info text together) is at most 4 KiB.
//
// Only messages from the same user (the sender's uid as the bus reports it), with an accepted object
// string, a user info that is absent or an object, and within the size are handed on, one at a time on
// the main queue in arrival order. Without a session bus the centre is inert.
class DistributedNotificationCenter {
public:
    using Handler = std::function<void(const DistributedNotification&)>;
    // The uid of a sender by its unique bus name; none when it cannot be found.
    using UidLookup = std::function<std::optional<uid_t>(std::string_view uniqueName)>;
    // Levels: 1 Debug, 2 Notice, 4 Warning, 8 ERROR. Without a function, Warning and above go to the
    // console.
    using LogFunction = std::function<void(int32_t level, std::string_view text)>;
    using Token = uint64_t;  // 0 is no observation

    static constexpr size_t kMaximumMessageSize = 4096;
    static constexpr std::string_view kInterface{"com.dovrekzo.DistributedNotifications"};
    static constexpr std::string_view kObjectPath{"/com/dovrekzo/DistributedNotifications"};
    static constexpr std::string_view kSignal{"Post"};

    struct Options {
        std::vector<std::string> acceptedObjects;  // object strings that may be observed; empty: any
        UidLookup uidLookup;                       // default: the bus's GetConnectionUnixUser
        LogFunction log;
    };

    DistributedNotificationCenter();
    explicit DistributedNotificationCenter(Options options);
    ~DistributedNotificationCenter();
    DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
    DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

    // False when the centre has no bus.
    bool isConnected() const;

    // Sends at once, from any thread, without waiting for anyone. False (and logged) when the centre
    // is inert, the user info is not an object, or the message is over the size.
    bool post(std::string_view name, std::string_view object, const std::optional<Value>& userInfo = std::nullopt);

    // Calls the handler on the main queue for each accepted message with exactly this name and object.
    // 0 when the object string is not accepted or the name or object cannot be matched. An inert
    // centre gives a token that never fires.
    Token addObserver(std::string name, std::string object, Handler handler);
    // Once it returns no new call of the handler starts, also for messages already on their way.
    void removeObserver(Token token);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
