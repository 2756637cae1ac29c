#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/value.hpp"

namespace platform::scprefs {

// Where platform code sends a log line: the caller (above platform) forwards it to its event log.
using LogFunction = std::function<void(int32_t level, std::string_view text)>;

// Makes a committed network preferences tree take effect on the machine.
class Applier {
public:
    virtual ~Applier() = default;
    virtual bool apply(const Value& committedTree, ErrorPtr* err) = 0;
};

// For tests: counts calls, keeps the last tree, and fails on request.
class RecordingApplier : public Applier {
public:
    bool apply(const Value& committedTree, ErrorPtr* err) override {
        std::lock_guard lock(mutex_);
        ++calls_;
        lastTree_ = committedTree;
        if (fails_) {
            setError(err, makeError("TWKErrorDomain", 1, std::string("recording applier set to fail")));
            return false;
        }
        return true;
    }
    void setFails(bool fails) {
        std::lock_guard lock(mutex_);
        fails_ = fails;
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    Value lastTree() const {
        std::lock_guard lock(mutex_);
        return lastTree_;
    }

private:
    mutable std::mutex mutex_;
    int calls_ = 0;
    bool fails_ = false;
    Value lastTree_;
};

// For in-process users and helpers that change nothing on the machine ("apply" "none"): stores, logs
// through the given function, applies nothing. The helper program's main makes the Linux applier.
class LoggingApplier : public Applier {
public:
    explicit LoggingApplier(LogFunction log) : log_(std::move(log)) {}
    bool apply(const Value&, ErrorPtr*) override {
        if (log_) log_(4, "No system applier installed: network preferences stored, not applied");
        return true;
    }

private:
    LogFunction log_;
};

}  // namespace platform::scprefs
