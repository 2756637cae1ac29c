#pragma once

// Watches whether the internet is reachable in general (a usable default route) and posts
// QVReachabilityUpdatedNotification when that changes and QVReachabilityCBNotification on every
// change of the route flags, both with the watcher as object, on the queue given to make().

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/dispatch.hpp"
#include "platform/reachability.hpp"

inline constexpr std::string_view QVReachabilityUpdatedNotification{"QVReachabilityUpdatedNotification"};
inline constexpr std::string_view QVReachabilityCBNotification{"QVReachabilityCBNotification"};

class QVReachability : public std::enable_shared_from_this<QVReachability> {
public:
    using TargetFactory = std::function<std::shared_ptr<platform::reachability::Target>()>;

    // Null, with the console line "ERR: [QVReachability init] failed", when the target cannot be made,
    // attached or read. The factory is for tests; by default the target is the all-zero IPv4 address.
    static std::shared_ptr<QVReachability> make(platform::dispatch::QueuePtr queue = platform::dispatch::mainQueue(),
                                                TargetFactory factory = {});
    ~QVReachability();
    QVReachability(const QVReachability&) = delete;
    QVReachability& operator=(const QVReachability&) = delete;

    bool isReachable() const;

    // The words of the flags set, each with a leading blank.
    static std::string flagsText(uint32_t flags);

private:
    QVReachability() = default;
    friend void QVReachabilityCB(uint32_t flags, void* info);
    void handleFlags(uint32_t flags);

    mutable std::mutex mutex_;
    bool isReachable_ = false;
    std::shared_ptr<platform::reachability::Target> rr_;
};

// The target's callback; info is the QVReachability.
void QVReachabilityCB(uint32_t flags, void* info);
