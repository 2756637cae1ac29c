/*
 * Turns log levels into names, sends platform-module lines to the shared event log, and makes
 * outside text fit for a single log line.
 */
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

void QVLogRoutePlatformModules() {
    // The text goes in as an argument, not as the format, so braces in it print as they are.
    platform::setModuleLogRoute([](std::string_view, int32_t level, std::string_view text) { QVLog(level, "{}", text); });
}

const platform::OSLog& QVEventLogOSGeneral() {
    // Never deleted, so code that logs while statics are being destroyed still has a handle.
    static const platform::OSLog* log = new platform::OSLog("com.dovrekzo.Quarvel", "QVLog");
    return *log;
}

const platform::OSLog& QVLogGeneral() { return QVLogging::sharedLog().log_general(); }

std::string QVLogSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and wrongly match c < 0x20.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080..U+009F: the C1 controls.
            out += fmt::format("\\xc2\\x{:02x}", static_cast<unsigned char>(text[i + 1]));
            // The second byte is already written: c2 85 becomes \xc2\x85, while c2 a9 is copied
            // unchanged.
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}
