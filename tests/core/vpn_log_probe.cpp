// Reads "<UUID><TAB><line>" lines from standard input into the shared per-connection logs, then prints
// the printed log, the display order, the number of log-list notifications and the lines dropped.
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "core/TWKVPNLog.hpp"
#include "platform/dispatch.hpp"
#include "platform/notifications.hpp"
#include "platform/process.hpp"
#include "platform/uuid.hpp"
#include "quarvel/QVLog.hpp"

namespace {

constexpr int32_t kLevelDebug = 1;
constexpr double kNotificationWait = 2;
// Limits how much of a malformed field goes into the debug log; a UUID in text form has 36
// characters.
constexpr size_t kQuotedUUIDLength = 64;

}  // namespace

int main() {
    platform::initProcess("com.dovrekzo.Tarnwick.vpn-log-probe");
    TWKVPNLog& log = TWKVPNLog::sharedVPNLog();
    std::atomic<size_t> notifications{0};
    platform::Token token = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(kTWKLogListUpdatedNotification), &log, nullptr,
        [&notifications](const platform::Notification&) { notifications.fetch_add(1); });

    size_t dropped = 0;
    for (std::string input; std::getline(std::cin, input);) {
        // Only the first tab separates, so further tabs stay part of the logged line. Input
        // without a tab is counted as dropped but not logged.
        const size_t tab = input.find('\t');
        if (tab == std::string::npos) {
            ++dropped;
            continue;
        }
        const std::string text = input.substr(0, tab);
        std::optional<platform::UUID> uuid = platform::UUID::fromString(text);
        if (!uuid) {
            QVLog(kLevelDebug, "center:VPNUUID:gotLine: unparsable UUID {}", text.substr(0, kQuotedUUIDLength));
            ++dropped;
            continue;
        }
        log.logLine(input.substr(tab + 1), *uuid);
    }

    const size_t logs = log.UUIDs().size();
    // The notifications arrive through the main queue, so this thread has to run it before the
    // count means anything. One is expected per connection. If the wait runs out, the probe goes
    // on and prints the lower count.
    platform::dispatch::pumpMainUntil([&] { return notifications.load() >= logs; }, kNotificationWait);

    std::string out = log.printedLog();
    out += "uuids";
    for (const platform::UUID& uuid : log.UUIDs()) out += " " + uuid.string();
    out += fmt::format("\nnotifications {}\ndropped {}\n", notifications.load(), dropped);
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Flushing here brings out a failed write while it can still decide the exit status.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
