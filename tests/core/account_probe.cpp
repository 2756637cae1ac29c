// account-probe: one operation of the account record, the REST client or the server store against
// the service named by TARNWICK_SERVICE_URL (and TARNWICK_SERVICE_CA_FILE). Prints one line
// "result error=<none|code>" (with " account=…" after update, " servers=…" after sync).
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/TWKClient.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKReg.hpp"
#include "platform/dispatch.hpp"
#include "platform/keychain.hpp"
#include "platform/process.hpp"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: account-probe ping | signup EMAIL | update REGCODE | sync\n"
                 "  the service: TARNWICK_SERVICE_URL, TARNWICK_SERVICE_CA_FILE\n");
    return 64;
}

struct Outcome {
    std::atomic<bool> done{false};
    platform::ErrorPtr error;
};

int finish(const platform::ErrorPtr& error, const std::string& extra) {
    const std::string code = error ? std::to_string(error->code) : std::string("none");
    std::printf("result error=%s%s\n", code.c_str(), extra.c_str());
    std::fflush(stdout);
    if (error) {
        std::fprintf(stderr, "%s %lld %s\n", error->domain.c_str(), static_cast<long long>(error->code),
                     error->localizedDescription().c_str());
    }
    return error ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if ((command == "ping" || command == "sync") ? argc != 2 : (command == "signup" || command == "update") ? argc != 3 : true)
        return usage();

    platform::initProcess("com.dovrekzo.Tarnwick");
    // Never the user's keyring.
    platform::keychain::setDefaultStore(platform::keychain::makeMemoryStore());

    auto outcome = std::make_shared<Outcome>();
    auto done = [outcome](platform::ErrorPtr error) {
        platform::dispatch::mainQueue()->async([outcome, error] {
            outcome->error = error;
            outcome->done = true;
        });
    };

    if (command == "ping") {
        TWKClient::sharedClient().pingWithCB(
            [done](platform::ErrorPtr error, std::optional<platform::Value>) { done(error); });
    } else if (command == "signup") {
        TWKReg::sharedReg().createAccountWithEmail(argv[2], "Probe", "User", "fr", false, done);
    } else if (command == "update") {
        TWKReg::sharedReg().loadFromDiskRetErr();
        TWKReg::sharedReg().loadFromServerWithRegcode(std::string(argv[2]), done);
    } else {
        TWKReg::sharedReg().loadFromDiskRetErr();
        TWKProxyCollection::sharedProxyCollection().syncWithRegcode(TWKReg::sharedReg().regcode(), done);
    }

    // Generous: four attempts of an unreachable service with their pauses fit well inside.
    if (!platform::dispatch::pumpMainUntil([&] { return outcome->done.load(); }, 300)) {
        std::fprintf(stderr, "account-probe: no answer\n");
        return 1;
    }
    std::string extra;
    if (command == "update" && !outcome->error) extra = " account=" + TWKReg::sharedReg().accountNumB36().value_or("");
    if (command == "sync") {
        if (!outcome->error) {
            platform::ErrorPtr writeError;
            if (!TWKProxyCollection::sharedProxyCollection().writeToDiskRetErr(&writeError)) outcome->error = writeError;
        }
        extra = fmt::format(" servers={}", TWKProxyCollection::sharedProxyCollection().proxies()->size());
    }
    return finish(outcome->error, extra);
}
