#pragma once

#include <any>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/dispatch.hpp"
#include "platform/token.hpp"
#include "platform/value.hpp"

namespace platform {

// Text keys to any value, so a notification carries JSON values and objects alike.
class UserInfo {
public:
    UserInfo() = default;
    UserInfo(std::initializer_list<std::pair<const std::string, std::any>> entries) : entries_(entries) {}

    void set(std::string key, std::any value) { entries_[std::move(key)] = std::move(value); }

    // Null when the key is absent or holds another type.
    template <class T>
    const T* get(std::string_view key) const {
        auto it = entries_.find(key);
        return it == entries_.end() ? nullptr : std::any_cast<T>(&it->second);
    }

    // The entry as a Value when it holds a Value, a string, a number or a boolean; else null.
    Value value(std::string_view key) const;

    bool contains(std::string_view key) const { return entries_.find(key) != entries_.end(); }
    bool empty() const { return entries_.empty(); }
    const std::map<std::string, std::any, std::less<>>& entries() const { return entries_; }

private:
    std::map<std::string, std::any, std::less<>> entries_;
};

struct Notification {
    std::string name;
    const void* object = nullptr;
    UserInfo userInfo;
};

// Notification names are constants equal to their symbols:
//   inline constexpr std::string_view kSomethingChangedNotification{"kSomethingChangedNotification"};

// An in-process notification centre.
class NotificationCenter {
public:
    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process-wide centre, never destroyed.
    static NotificationCenter& defaultCenter();

    // An empty name matches every name, a null object every object. Without a queue the observer is
    // called synchronously on the posting thread; with one, through an async job on that queue.
    [[nodiscard]] Token addObserver(std::string name, const void* object, dispatch::QueuePtr queue,
                                    std::function<void(const Notification&)> fn);

    // Synchronous observers run in registration order before post returns.
    void post(std::string_view name, const void* object = nullptr, UserInfo userInfo = {});

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform
