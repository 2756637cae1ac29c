// kez-ip-probe [--no-retry | --print-endpoints]: runs one public-IP check with the configured echo
// endpoints and prints each progress text, then "result error=<code|none> ipv4=<address|none>
// ipv6=<address|none>". --print-endpoints prints the five endpoint URLs in force instead. The checker's
// log lines go to standard error.
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/KEZReachability.hpp"
#include "platform/dispatch.hpp"
#include "platform/process.hpp"
#include "quarvel/QVEventLog.hpp"
#include "quarvel/QVExternalIPChecker.hpp"

namespace {

// Three tries of at most two waves of 8 s each, and the pauses.
constexpr double kCheckWait = 120;

std::mutex outputLock;

void printLine(const std::string& line) {
    std::lock_guard guard(outputLock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string text(const std::optional<QVIPAddress>& address) { return address ? address->stringValue() : "none"; }

int finish(int status) {
    QVEventLog::sharedEventLog().flush();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    platform::initProcess("com.dovrekzo.Tarnwick");
    QVEventLog::sharedEventLog().setLogDestination(kQVLogDestinationConsole);

    bool retry = true;
    bool printEndpoints = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--no-retry") {
            retry = false;
        } else if (argument == "--print-endpoints") {
            printEndpoints = true;
        } else {
            std::fprintf(stderr, "usage: kez-ip-probe [--no-retry | --print-endpoints]\n");
            return 2;
        }
    }

    if (printEndpoints) {
        for (const std::string& url : QVExternalIPCheckerDetail::endpointURLs(QVExternalIPChecker::endpointBases())) {
            printLine(url);
        }
        return finish(0);
    }

    std::shared_ptr<KEZReachability> reachability = KEZReachability::make();
    std::mutex resultLock;
    std::optional<std::string> result;
    reachability->checkIPsWithRetry(
        retry, [](const std::string& progress) { printLine(progress); },
        [&](platform::ErrorPtr error, std::optional<QVIPAddress> v4, std::optional<QVIPAddress> v6) {
            std::lock_guard guard(resultLock);
            result = fmt::format("result error={} ipv4={} ipv6={}", error ? std::to_string(error->code) : "none",
                                 text(v4), text(v6));
            platform::dispatch::mainQueue()->async([] {});  // wakes the pump below
        });
    const bool done = platform::dispatch::pumpMainUntil(
        [&] {
            std::lock_guard guard(resultLock);
            return result.has_value();
        },
        kCheckWait);
    if (!done) {
        std::fprintf(stderr, "kez-ip-probe: no result\n");
        return finish(1);
    }
    printLine(*result);
    return finish(0);
}
