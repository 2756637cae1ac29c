#pragma once

// The shared wait objects of the connection engine: the waiter and every late signaller hold the
// same object, so a reply after its time-out writes into it and changes nothing else.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/dispatch.hpp"

template <class T>
class TWKCenterWait {
public:
    static std::shared_ptr<TWKCenterWait> make() { return std::make_shared<TWKCenterWait>(); }

    // The first result counts; later ones are dropped.
    void put(T value) {
        {
            std::lock_guard g(mutex_);
            if (result_) return;
            result_ = std::move(value);
        }
        semaphore_.signal();
    }
    // The result, or none when `seconds` passed first.
    std::optional<T> wait(double seconds) {
        if (!semaphore_.waitFor(seconds)) return std::nullopt;
        std::lock_guard g(mutex_);
        return result_;
    }

private:
    platform::dispatch::Semaphore semaphore_;
    std::mutex mutex_;
    std::optional<T> result_;
};
