#pragma once

// Collects the events the shared event log received while a test ran.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/QVEvent.hpp"
#include "quarvel/QVEventLog.hpp"

namespace twk::test {

class EventCapture {
public:
    EventCapture() {
        QVEventLog::sharedEventLog().flush();
        before_ = QVEventLog::sharedEventLog().events();
    }

    // The events logged since construction, oldest first.
    std::vector<QVEventPtr> newEvents() const {
        QVEventLog::sharedEventLog().flush();
        std::vector<QVEventPtr> fresh;
        for (const QVEventPtr& e : QVEventLog::sharedEventLog().events()) {
            if (std::find(before_.begin(), before_.end(), e) == before_.end()) fresh.push_back(e);
        }
        return fresh;
    }

private:
    std::vector<QVEventPtr> before_;  // held, so no new event can reuse an address
};

// The texts of the new events at one level, oldest first.
inline std::vector<std::string> linesAt(const EventCapture& capture, int32_t level) {
    std::vector<std::string> lines;
    for (const QVEventPtr& event : capture.newEvents()) {
        if (event->level() == level) lines.push_back(event->string());
    }
    return lines;
}

inline bool anyLineStartsWith(const EventCapture& capture, int32_t level, std::string_view prefix) {
    const std::vector<std::string> lines = linesAt(capture, level);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

}  // namespace twk::test
