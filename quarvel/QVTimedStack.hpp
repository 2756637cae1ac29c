#pragma once

// A fixed-capacity stack of time-stamped entries, newest first. Thread-safe; accessLock() lets one
// caller hold the lock across several operations while other threads wait.
#include <any>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.hpp"

class QVTimedStack {
public:
    struct Entry {
        double time = 0;  // seconds since 2001-01-01
        std::any object;
    };

    explicit QVTimedStack(uint64_t capacity);

    // Pushes with the current time; when full, the oldest entry is dropped.
    void push(std::any object);
    // The same with a given time (tests and callers that already hold the time).
    void pushWithTime(std::any object, double time);
    // Removes and returns the newest entry; empty and time 0 when there is none.
    std::any pop(double* retTime = nullptr);
    std::any popNonDestructive(double* retTime = nullptr) const;

    uint64_t capacity() const { return capacity_; }
    uint64_t count() const;
    uint64_t countMembersNewerThan(double time) const;
    // Keeps the entries at or after `time`, in their order.
    void clearMembersOlderThan(double time);
    void clear();
    // The first min(capacity, bufSize) used entries, newest first; returns how many were copied.
    uint64_t getObjects(std::any* objects, double* times, uint64_t bufSize) const;
    // {"object": <the object when it holds a Value or a string>, "date": seconds since 2001}, newest first.
    platform::Value contentsAsDicts() const;

    void accessLock() const;
    void accessUnlock() const;

    std::string description() const;

private:
    const uint64_t capacity_;
    std::vector<Entry> stack_;  // used entries only, newest first
    mutable std::recursive_mutex lock_;
};
