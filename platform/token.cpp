/*
 * Records the threads inside a callback so that removal can wait for them. beginCall and endCall
 * add and take out one entry under the mutex. remove bars new calls, unlinks once, then waits for
 * the other threads' entries to go.
 */
#include "platform/token.hpp"

#include <algorithm>

namespace platform {

namespace detail {

bool Registration::beginCall() {
    std::lock_guard lock(mutex_);
    if (!alive_) return false;
    callers_.push_back(std::this_thread::get_id());
    return true;
}

void Registration::endCall() {
    std::lock_guard lock(mutex_);
    auto it = std::find(callers_.begin(), callers_.end(), std::this_thread::get_id());
    if (it != callers_.end()) callers_.erase(it);
    idle_.notify_all();
}

bool Registration::isAlive() const {
    std::lock_guard lock(mutex_);
    return alive_;
}

void Registration::remove() {
    bool doUnlink = false;
    {
        std::lock_guard lock(mutex_);
        alive_ = false;
        doUnlink = !unlinked_;
        unlinked_ = true;
    }
    if (doUnlink) unlink();

    const auto self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    // A thread that removes the registration from inside its own call skips its own entry, which
    // could not go before this returns.
    idle_.wait(lock, [&] { return std::all_of(callers_.begin(), callers_.end(), [&](auto id) { return id == self; }); });
}

}  // namespace detail

Token& Token::operator=(Token&& other) noexcept {
    if (this != &other) {
        reset();
        registration_ = std::move(other.registration_);
    }
    return *this;
}

Token::~Token() { reset(); }

void Token::reset() {
    // Moved out first, so a nested or second reset finds it empty.
    if (auto registration = std::move(registration_)) registration->remove();
}

bool Token::isValid() const { return registration_ && registration_->isAlive(); }

}  // namespace platform
