#include "quarvel/QVLog.hpp"

#include "quarvel/QVLogging.hpp"

std::string QVStringForLogLevel(int32_t level) {
    switch (level) {
        case 1: return "Debug";
        case 2: return "Notice";
        case 4: return "Warning";
        case 8: return "ERROR";
        case 16: return "StdErr";
        default: return fmt::format("LVL{}", level);
    }
}

const platform::OSLog& QVEventLogOSGeneral() {
    static const platform::OSLog* log = new platform::OSLog("com.dovrekzo.Quarvel", "QVLog");
    return *log;
}

const platform::OSLog& QVLogGeneral() { return QVLogging::sharedLog().log_general(); }
