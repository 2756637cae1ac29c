#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

namespace detail {

// One observer registration, shared by its owner's list, its token and any delivery in flight.
// Calls go through beginCall()/endCall(); remove() stops new calls and waits for those running on
// other threads.
class Registration {
public:
    Registration() = default;
    virtual ~Registration() = default;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // False once removed; otherwise the calling thread counts as inside a call until endCall().
    bool beginCall();
    void endCall();
    bool isAlive() const;

    // Idempotent. Takes the registration out of its owner, then waits until calls running on other
    // threads have returned. A call on the removing thread itself is not waited for.
    void remove();

protected:
    // Takes the registration out of its owner's list; called at most once, without our lock held.
    virtual void unlink() {}

private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool alive_ = true;
    bool unlinked_ = false;
    std::vector<std::thread::id> callers_;
};

// Holds one call of a registration open for its scope.
class CallScope {
public:
    explicit CallScope(Registration& registration) : registration_(registration), entered_(registration.beginCall()) {}
    ~CallScope() {
        if (entered_) registration_.endCall();
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    explicit operator bool() const { return entered_; }

private:
    Registration& registration_;
    bool entered_;
};

}  // namespace detail

// Keeps an observer registered. reset() or destruction removes the registration and returns only
// once calls of it running on other threads have returned, so an object that drops its token in its
// destructor is never called afterwards. Do not hold, while resetting, a lock the callback takes.
class Token {
public:
    Token() = default;
    explicit Token(std::shared_ptr<detail::Registration> registration) : registration_(std::move(registration)) {}
    Token(Token&& other) noexcept = default;
    Token& operator=(Token&& other) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token();

    void reset();
    // True while the token holds a registration that has not been removed.
    bool isValid() const;
    explicit operator bool() const { return isValid(); }

private:
    std::shared_ptr<detail::Registration> registration_;
};

}  // namespace platform
