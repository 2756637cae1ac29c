#pragma once

// Collects the events the shared event log received while a test ran.
#include <algorithm>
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

}  // namespace twk::test
