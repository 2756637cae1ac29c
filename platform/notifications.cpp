/*
 * Delivers notifications to observers within the process. addObserver puts a record into a list
 * shared through state_ and hands back a Token made from it; post picks the matching records under
 * the mutex, then, with the mutex released, calls each one directly or through its queue. A record
 * points back to the list weakly, so unlink can take it out while the list exists and does nothing
 * afterwards. UserInfo::value turns a loosely typed entry into a Value.
 */
#include "platform/notifications.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace platform {

namespace {

template <class T>
bool numberValue(const std::any& a, Value& out) {
    if (const T* p = std::any_cast<T>(&a)) {
        out = *p;
        return true;
    }
    return false;
}

// any_cast matches the exact stored type and converts nothing, so each type is tried in turn. The
// fold stops at the first match and leaves out untouched when there is none.
template <class... Ts>
bool anyNumberValue(const std::any& a, Value& out) {
    return (numberValue<Ts>(a, out) || ...);
}

}  // namespace

Value UserInfo::value(std::string_view key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    const std::any& a = it->second;
    if (const Value* v = std::any_cast<Value>(&a)) return *v;
    if (const std::string* s = std::any_cast<std::string>(&a)) return *s;
    if (const std::string_view* s = std::any_cast<std::string_view>(&a)) return std::string(*s);
    // A std::string must not be built from a null pointer, so a stored null gives a default Value.
    if (const char* const* s = std::any_cast<const char*>(&a)) return *s ? Value(std::string(*s)) : Value();
    Value out;
    if (anyNumberValue<bool, int, unsigned, long, unsigned long, long long, unsigned long long, short, unsigned short,
                       double, float>(a, out))
        return out;
    return nullptr;
}

namespace {

struct Observer;

struct CenterState {
    std::mutex mutex;
    std::vector<std::shared_ptr<Observer>> observers;  // registration order
};

struct Observer final : detail::Registration {
    std::string name;
    const void* object = nullptr;
    dispatch::QueuePtr queue;
    std::function<void(const Notification&)> fn;
    // Weak, because the list owns the observer and a strong link back would keep both alive in a
    // cycle.
    std::weak_ptr<CenterState> center;

    bool matches(std::string_view n, const void* o) const {
        return (name.empty() || name == n) && (object == nullptr || object == o);
    }

    void deliver(const Notification& note) {
        detail::CallScope call(*this);
        if (call) fn(note);
    }

protected:
    void unlink() override {
        auto state = center.lock();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        auto& list = state->observers;
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == this; });
        if (it != list.end()) list.erase(it);
    }
};

}  // namespace

struct NotificationCenter::State : CenterState {};

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* center = new NotificationCenter;
    return *center;
}

Token NotificationCenter::addObserver(std::string name, const void* object, dispatch::QueuePtr queue,
                                      std::function<void(const Notification&)> fn) {
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->object = object;
    observer->queue = std::move(queue);
    observer->fn = std::move(fn);
    observer->center = state_;
    {
        // The observer is filled in before it enters the list: a post on another thread can pick
        // it up as soon as the lock is released.
        std::lock_guard lock(state_->mutex);
        state_->observers.push_back(observer);
    }
    return Token(std::move(observer));
}

void NotificationCenter::post(std::string_view name, const void* object, UserInfo userInfo) {
    // Shared copies keep the chosen observers alive and let fn add or remove observers without
    // locking the mutex twice. An observer added during this post is not called by it.
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& observer : state_->observers)
            if (observer->matches(name, object)) targets.push_back(observer);
    }
    if (targets.empty()) return;

    // One immutable copy serves all targets, since queued jobs may run after post has returned and
    // the caller's name is gone.
    auto note = std::make_shared<const Notification>(Notification{std::string(name), object, std::move(userInfo)});
    for (auto& observer : targets) {
        if (observer->queue) {
            observer->queue->async([observer, note] { observer->deliver(*note); });
        } else {
            observer->deliver(*note);
        }
    }
}

}  // namespace platform
