#pragma once

#include "platform/oslog.hpp"

// The framework's second unified-log handle, of category "general".
class QVLogging {
public:
    // Made once, never destroyed.
    static QVLogging& sharedLog();

    // ("com.dovrekzo.Quarvel", "general")
    const platform::OSLog& log_general() const { return logGeneral_; }

private:
    QVLogging();
    platform::OSLog logGeneral_;
};
