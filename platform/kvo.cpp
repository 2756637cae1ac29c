#include "platform/kvo.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

namespace {

struct KeyObserver;

struct OpenChange {
    std::thread::id thread;
    std::string key;
    std::vector<std::string> affected;
    std::map<std::string, std::any, std::less<>> oldValues;
};

struct ObservableState {
    std::mutex mutex;
    std::vector<std::shared_ptr<KeyObserver>> observers;  // registration order
    std::map<std::string, std::vector<std::string>, std::less<>> dependents;  // affecting key -> dependent keys
    std::vector<OpenChange> open;  // willChange calls not yet closed, all threads

    // The key itself first, then every key depending on it, transitively, once each.
    std::vector<std::string> affectedKeys(std::string_view key) const {
        std::vector<std::string> keys{std::string(key)};
        for (size_t i = 0; i < keys.size(); ++i) {
            auto it = dependents.find(keys[i]);
            if (it == dependents.end()) continue;
            for (const auto& dependent : it->second)
                if (std::find(keys.begin(), keys.end(), dependent) == keys.end()) keys.push_back(dependent);
        }
        return keys;
    }

    std::vector<std::shared_ptr<KeyObserver>> observersOf(const std::vector<std::string>& keys) const;
};

struct KeyObserver final : detail::Registration {
    std::string key;
    unsigned options = 0;
    std::string context;
    std::function<void(const KeyValueChange&)> fn;
    std::weak_ptr<ObservableState> owner;

    bool wants(unsigned option) const { return (options & option) != 0; }

    void deliver(bool isPrior, const std::any* oldValue, const std::any* newValue) {
        detail::CallScope call(*this);
        if (!call) return;
        KeyValueChange change;
        change.key = key;
        change.isPrior = isPrior;
        if (oldValue && wants(kvo::Old)) change.oldValue = *oldValue;
        if (newValue && wants(kvo::New)) change.newValue = *newValue;
        change.context = context;
        fn(change);
    }

protected:
    void unlink() override {
        auto state = owner.lock();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        auto& list = state->observers;
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == this; });
        if (it != list.end()) list.erase(it);
    }
};

const std::any* lookup(const std::map<std::string, std::any, std::less<>>& values, std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
}

std::vector<std::shared_ptr<KeyObserver>> ObservableState::observersOf(const std::vector<std::string>& keys) const {
    std::vector<std::shared_ptr<KeyObserver>> result;
    for (const auto& observer : observers)
        if (std::find(keys.begin(), keys.end(), observer->key) != keys.end()) result.push_back(observer);
    return result;
}

}  // namespace

struct Observable::State : ObservableState {};

Observable::Observable() : state_(std::make_shared<State>()) {}

Observable::~Observable() = default;

Token Observable::addObserver(std::string key, unsigned options, std::string_view context,
                              std::function<void(const KeyValueChange&)> fn) {
    auto observer = std::make_shared<KeyObserver>();
    observer->key = std::move(key);
    observer->options = options;
    observer->context = std::string(context);
    observer->fn = std::move(fn);
    observer->owner = state_;
    {
        std::lock_guard lock(state_->mutex);
        state_->observers.push_back(observer);
    }
    if (observer->wants(kvo::Initial)) {
        std::any value;
        if (observer->wants(kvo::New)) value = valueForKey(observer->key);
        observer->deliver(false, nullptr, &value);
    }
    return Token(std::move(observer));
}

void Observable::willChange(std::string_view key) {
    OpenChange change{std::this_thread::get_id(), std::string(key), {}, {}};
    std::vector<std::shared_ptr<KeyObserver>> targets;
    {
        std::lock_guard lock(state_->mutex);
        change.affected = state_->affectedKeys(key);
        targets = state_->observersOf(change.affected);
    }
    for (const auto& observer : targets)
        if (observer->wants(kvo::Old) && !change.oldValues.contains(observer->key))
            change.oldValues.emplace(observer->key, valueForKey(observer->key));

    std::map<std::string, std::any, std::less<>> priorValues;
    bool anyPrior = std::any_of(targets.begin(), targets.end(), [](const auto& o) { return o->wants(kvo::Prior); });
    if (anyPrior) priorValues = change.oldValues;
    {
        std::lock_guard lock(state_->mutex);
        state_->open.push_back(std::move(change));
    }
    if (!anyPrior) return;
    for (const auto& observer : targets)
        if (observer->wants(kvo::Prior)) observer->deliver(true, lookup(priorValues, observer->key), nullptr);
}

void Observable::didChange(std::string_view key) {
    OpenChange change;
    std::vector<std::shared_ptr<KeyObserver>> targets;
    {
        std::lock_guard lock(state_->mutex);
        auto& open = state_->open;
        const auto self = std::this_thread::get_id();
        auto it = std::find_if(open.rbegin(), open.rend(), [&](const OpenChange& c) { return c.thread == self && c.key == key; });
        if (it != open.rend()) {
            change = std::move(*it);
            open.erase(std::next(it).base());
        } else {
            change.key = std::string(key);
            change.affected = state_->affectedKeys(key);
        }
        targets = state_->observersOf(change.affected);
    }
    if (targets.empty()) return;

    std::map<std::string, std::any, std::less<>> newValues;
    for (const auto& observer : targets)
        if (observer->wants(kvo::New) && !newValues.contains(observer->key))
            newValues.emplace(observer->key, valueForKey(observer->key));
    for (const auto& observer : targets)
        observer->deliver(false, lookup(change.oldValues, observer->key), lookup(newValues, observer->key));
}

void Observable::setKeyDependencies(std::string key, std::initializer_list<std::string_view> affectingKeys) {
    std::vector<std::string> keys;
    for (auto k : affectingKeys) keys.emplace_back(k);
    setKeyDependencies(std::move(key), keys);
}

void Observable::setKeyDependencies(std::string key, const std::vector<std::string>& affectingKeys) {
    std::lock_guard lock(state_->mutex);
    for (auto& [affecting, dependents] : state_->dependents) std::erase(dependents, key);
    for (const auto& affecting : affectingKeys) {
        if (affecting == key) continue;
        auto& dependents = state_->dependents[affecting];
        if (std::find(dependents.begin(), dependents.end(), key) == dependents.end()) dependents.push_back(key);
    }
}

std::any Observable::valueForKey(std::string_view) const { return {}; }

}  // namespace platform
