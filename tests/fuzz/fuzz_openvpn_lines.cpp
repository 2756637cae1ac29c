// The OpenVPN runner's output path: the byte stream of one instance is cut into lines, every line goes
// through the line rules, the client-list collection and the pushed-option reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "platform/codesign/Policy.h"
#include "platform/dispatch.hpp"
#include "quarvel/QVEventLog.hpp"
#include "tarnwick-ctl/KEZDOpenVPN.h"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

class NoProcesses : public KEZDOpenVPN::ProcessTable {
public:
    std::vector<QVRunningProcess> runningProcesses() override { return {}; }
    bool signalProcess(const QVRunningProcess&, int) override { return false; }
};

KEZDOpenVPN& runner() {
    static auto* policy = new platform::codesign::Policy();
    static KEZDOpenVPN* r = [] {
        // Keep the log in memory and small, and console lines off the terminal and syslog.
        twk_fuzz::quietConsole();
        platform::dispatch::detail::recordMainThread();  // this thread drains the main queue
        QVEventLog::sharedEventLog().setMaxEvents(64);
        QVEventLog::sharedEventLog().setLogDestination(0);
        KEZDOpenVPN::Config config;
        config.policy = []() -> const platform::codesign::Policy& { return *policy; };
        config.appBundlePath = [] { return std::optional<std::string>(); };
        config.tempDir = "/nonexistent/twk-fuzz";
        config.now = [] { return 1000.0; };
        config.processTable = std::make_shared<NoProcesses>();
        return new KEZDOpenVPN(std::move(config));
    }();
    return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KEZDOpenVPN& r = runner();
    // An armed, running instance, so every rule has its full effect.
    const std::string uuid = r.addInstance(nullptr, size % 2 == 0, {});
    const KEZDOpenVPNInstancePtr record = r.instanceForUUID(uuid);
    if (record) record->values["killswitchafter"] = 0.0;
    const size_t piece = 1 + size % 97;
    for (size_t at = 0; at < size; at += piece) {
        r.parseDataForUUID(std::span<const uint8_t>(data + at, std::min(piece, size - at)), uuid);
    }
    if (record && record->clientListLines.size() > KEZDOpenVPN::kMaxClientListLines) std::abort();
    r.removeInstanceForUUID(uuid);
    // Once per batch the inputs' log events leave the pool and the main-queue jobs they posted run,
    // so the batch's leak check finds everything they allocated freed.
    twk_fuzz::endOfInput([] {
        QVEventLog::sharedEventLog().flush();
        platform::dispatch::drainMain();
    });
    return 0;
}
