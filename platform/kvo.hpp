#pragma once

#include <any>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/token.hpp"

namespace platform {

namespace kvo {
inline constexpr unsigned New = 1;
inline constexpr unsigned Old = 2;
inline constexpr unsigned Initial = 4;
inline constexpr unsigned Prior = 8;
}  // namespace kvo

struct KeyValueChange {
    std::string_view key;  // the observed key
    bool isPrior = false;
    std::any oldValue;  // with kvo::Old
    std::any newValue;  // with kvo::New (not in a prior call)
    std::string_view context;
};

// Observable properties. Observers are called synchronously on the thread that makes the change, in
// registration order, at didChange (and at willChange with kvo::Prior).
class Observable {
public:
    Observable();
    virtual ~Observable();
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    // kvo::Initial calls fn once before this returns. Registration and removal are thread-safe.
    [[nodiscard]] Token addObserver(std::string key, unsigned options, std::string_view context,
                                    std::function<void(const KeyValueChange&)> fn);

protected:
    // Pairs may nest for different keys; a didChange closes the latest open willChange of that key
    // on the calling thread.
    void willChange(std::string_view key);
    void didChange(std::string_view key);

    template <class T, class U>
    void setAndNotify(std::string_view key, T& field, U&& value) {
        willChange(key);
        field = std::forward<U>(value);
        didChange(key);
    }

    // A change of any affecting key also notifies observers of `key` (transitively, once each).
    void setKeyDependencies(std::string key, std::initializer_list<std::string_view> affectingKeys);
    void setKeyDependencies(std::string key, const std::vector<std::string>& affectingKeys);

    // Old, New and Initial values. Called without any lock of this class held.
    virtual std::any valueForKey(std::string_view key) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform
