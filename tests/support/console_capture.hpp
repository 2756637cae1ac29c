/*
 * Installs a console sink that appends each text to a list under a mutex, which the readers also
 * take, so a test can read while other threads log.
 */
#pragma once

// Collects the console texts written while it lives (console::log goes to it instead of stderr and syslog).
#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.hpp"

namespace twk::test {

class ConsoleCapture {
public:
    ConsoleCapture() {
        // The sink holds this object's address, hence the deleted copies.
        platform::console::setSinkForTesting([this](std::string_view text) {
            std::lock_guard guard(mutex_);
            lines_.emplace_back(text);
        });
    }
    // Passes nullptr, not an earlier sink, so captures must not be nested.
    ~ConsoleCapture() { platform::console::setSinkForTesting(nullptr); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard guard(mutex_);
        return lines_;
    }
    size_t count(std::string_view text) const {
        std::lock_guard guard(mutex_);
        // Matches whole texts: after "ab", "abc", "ab", counting "ab" gives 2.
        return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), text));
    }
    void clear() {
        std::lock_guard guard(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace twk::test
