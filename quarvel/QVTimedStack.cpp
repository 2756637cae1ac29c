/*
 * Keeps entries in a vector whose front is the newest push, so pushing and popping work at the
 * front and shift the rest. The operations here take the recursive mutex themselves, which a
 * thread already holding it through accessLock can do without blocking. Times label the entries
 * but do not order them: the order is that of the pushes.
 */
#include "quarvel/QVTimedStack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "platform/date.hpp"
#include "platform/format.hpp"

namespace {
double now() { return platform::timeIntervalSinceReferenceDate(std::chrono::system_clock::now()); }
}  // namespace

QVTimedStack::QVTimedStack(uint64_t capacity) : capacity_(capacity) {}

void QVTimedStack::push(std::any object) { pushWithTime(std::move(object), now()); }

void QVTimedStack::pushWithTime(std::any object, double time) {
    std::lock_guard g(lock_);
    // Without this return a zero capacity would reach pop_back on an empty vector, which is
    // undefined.
    if (capacity_ == 0) return;
    // With capacity 3 and entries C, B, A, pushing D drops A first and leaves D, C, B.
    if (stack_.size() >= capacity_) stack_.pop_back();
    stack_.insert(stack_.begin(), Entry{time, std::move(object)});
}

std::any QVTimedStack::pop(double* retTime) {
    std::lock_guard g(lock_);
    if (stack_.empty()) {
        if (retTime) *retTime = 0;
        return {};
    }
    Entry e = std::move(stack_.front());
    stack_.erase(stack_.begin());
    if (retTime) *retTime = e.time;
    return std::move(e.object);
}

std::any QVTimedStack::popNonDestructive(double* retTime) const {
    std::lock_guard g(lock_);
    if (stack_.empty()) {
        if (retTime) *retTime = 0;
        return {};
    }
    if (retTime) *retTime = stack_.front().time;
    return stack_.front().object;
}

uint64_t QVTimedStack::count() const {
    std::lock_guard g(lock_);
    return stack_.size();
}

uint64_t QVTimedStack::countMembersNewerThan(double time) const {
    std::lock_guard g(lock_);
    // Scans the whole stack because pushWithTime accepts times in any order; an entry exactly at
    // the given time is not counted.
    return static_cast<uint64_t>(std::count_if(stack_.begin(), stack_.end(), [&](const Entry& e) { return e.time > time; }));
}

void QVTimedStack::clearMembersOlderThan(double time) {
    std::lock_guard g(lock_);
    std::erase_if(stack_, [&](const Entry& e) { return e.time < time; });
}

void QVTimedStack::clear() {
    std::lock_guard g(lock_);
    stack_.clear();
}

uint64_t QVTimedStack::getObjects(std::any* objects, double* times, uint64_t bufSize) const {
    std::lock_guard g(lock_);
    // Capacity 10, a buffer of 4 and 6 entries give 4; either array may be null to skip it.
    const uint64_t n = std::min<uint64_t>({capacity_, bufSize, stack_.size()});
    for (uint64_t i = 0; i < n; ++i) {
        if (objects) objects[i] = stack_[i].object;
        if (times) times[i] = stack_[i].time;
    }
    return n;
}

platform::Value QVTimedStack::contentsAsDicts() const {
    std::lock_guard g(lock_);
    platform::Value out = platform::Value::array();
    for (const Entry& e : stack_) {
        platform::Value d = platform::Value::object();
        // An object of another type leaves only the date in its dictionary.
        if (const auto* v = std::any_cast<platform::Value>(&e.object)) d["object"] = *v;
        else if (const auto* s = std::any_cast<std::string>(&e.object)) d["object"] = *s;
        d["date"] = e.time;
        out.push_back(std::move(d));
    }
    return out;
}

// Each accessLock needs its own accessUnlock from the same thread.
void QVTimedStack::accessLock() const { lock_.lock(); }
void QVTimedStack::accessUnlock() const { lock_.unlock(); }

std::string QVTimedStack::description() const {
    return fmt::format("{} {} objects", platform::baseDescription("QVTimedStack", this), count());
}
