// account-probe: one operation of the account record, the REST client or the server store against
// the service named by TARNWICK_SERVICE_URL (and TARNWICK_SERVICE_CA_FILE). Prints one line
// "result error=<none|code>" (with " account=…" after update, " servers=…" after sync).
// "kez PATH [JSON]" sends one request of the sibling service's client (TARNWICK_KEZ_SERVICE_URL or
// the kKEZServerAPIHost setting) and prints the reply as one line of JSON, or the result line on failure.
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/KEZServer.hpp"
#include "core/TWKClient.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKReg.hpp"
#include "platform/dispatch.hpp"
#include "platform/keychain.hpp"
#include "platform/process.hpp"

namespace {

// Returns the status instead of exiting, so each argument check in main can end with "return
// usage()". A request that fails after valid arguments ends with 1, not 64, which lets a calling
// script tell the two apart.
int usage() {
    std::fprintf(stderr,
                 "usage: account-probe ping | signup EMAIL | update REGCODE | sync | kez PATH [JSON]\n"
                 "  the service: TARNWICK_SERVICE_URL, TARNWICK_SERVICE_CA_FILE\n"
                 "  kez: TARNWICK_KEZ_SERVICE_URL; PATH one of ping, check-username, create-account, forgotpw,\n"
                 "  resend-email, register, csr, kezcode, share-kezcode, delete-instances, remote-openvpn-test,\n"
                 "  send-logs; JSON the body (default {}), none for ping\n");
    return 64;
}

// Held through a shared_ptr by main and by the callbacks, so an answer that comes after the wait
// has given up still writes to live memory. error and reply are plain fields: a main-queue block
// writes them before it sets done, and main reads them after it has seen done.
struct Outcome {
    std::atomic<bool> done{false};
    platform::ErrorPtr error;
    // Filled by the kez path alone; the other commands report through error.
    std::optional<platform::Value> reply;
};

using KEZOperation = KEZServer::Handle (KEZServer::*)(const platform::Value&, KEZServer::Callback);

// The operation of each POST path of the sibling service.
std::optional<KEZOperation> kezOperation(std::string_view path) {
    // ping has no entry because its method takes no body and so does not fit KEZOperation. main
    // treats it by name before it looks anything up here.
    static const std::pair<std::string_view, KEZOperation> kOperations[] = {
        {"check-username", &KEZServer::checkUsername},
        {"create-account", &KEZServer::createAccount},
        {"forgotpw", &KEZServer::forgotPassword},
        {"resend-email", &KEZServer::resendEmail},
        {"register", &KEZServer::registerInstance},
        {"csr", &KEZServer::submitCSR},
        {"kezcode", &KEZServer::kezCode},
        {"share-kezcode", &KEZServer::shareKezCode},
        {"delete-instances", &KEZServer::deleteInstances},
        {"remote-openvpn-test", &KEZServer::remoteOpenVPNTest},
        {"send-logs", &KEZServer::sendLogs},
    };
    // The match is exact, so "CSR" finds nothing and main answers with the usage text.
    for (const auto& [name, operation] : kOperations)
        if (name == path) return operation;
    return std::nullopt;
}

// The parsable line goes to stdout and the domain and description to stderr, so the text of a
// description can't disturb a script that reads stdout. Code 20031 without extra text gives
// "result error=20031" and exit status 1.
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
    if (command == "kez") {
        if (argc < 3 || argc > 4) return usage();
        const std::string path = argv[2];
        // ping must come without a body (argc 3), while a known operation may have argc 3 or 4:
        // "kez ping {}" is refused, and "kez csr" goes on with an empty object as its body.
        if (path == "ping" ? argc != 3 : !kezOperation(path)) return usage();
    } else if ((command == "ping" || command == "sync") ? argc != 2
               : (command == "signup" || command == "update") ? argc != 3
                                                              : true) {
        return usage();
    }
    std::optional<platform::Value> kezBody;
    if (command == "kez" && argc == 4) {
        platform::ErrorPtr parseError;
        kezBody = platform::json::parse(argv[3], &parseError);
        if (!kezBody) {
            std::fprintf(stderr, "account-probe: JSON: %s\n", parseError ? parseError->localizedDescription().c_str() : "");
            return 64;
        }
    }

    platform::initProcess("com.dovrekzo.Tarnwick");
    // Never the user's keyring.
    platform::keychain::setDefaultStore(platform::keychain::makeMemoryStore());

    auto outcome = std::make_shared<Outcome>();
    // Posting to the main queue makes the writes run on the thread that pumps it below, whichever
    // thread the client calls back on. done is set last, so the wait can't end on a half-filled
    // outcome.
    auto done = [outcome](platform::ErrorPtr error) {
        platform::dispatch::mainQueue()->async([outcome, error] {
            outcome->error = error;
            outcome->done = true;
        });
    };

    if (command == "kez") {
        auto reply = [outcome](platform::ErrorPtr error, std::optional<platform::Value> dict) {
            platform::dispatch::mainQueue()->async([outcome, error, dict] {
                outcome->error = error;
                outcome->reply = dict;
                outcome->done = true;
            });
        };
        const std::string path = argv[2];
        // The lookup is dereferenced without a test because the argument check above has already
        // turned unknown paths away; that check has to stay ahead of this line.
        if (path == "ping") KEZServer::sharedServer().ping(reply);
        else (KEZServer::sharedServer().*(*kezOperation(path)))(kezBody.value_or(platform::Value::object()), reply);
    } else if (command == "ping") {
        TWKClient::sharedClient().pingWithCB(
            [done](platform::ErrorPtr error, std::optional<platform::Value>) { done(error); });
    } else if (command == "signup") {
        TWKReg::sharedReg().createAccountWithEmail(argv[2], "Probe", "User", "fr", false, done);
    } else if (command == "update") {
        // The result of the load is dropped: the fetch that follows uses the code from the command
        // line, not one from the disk.
        TWKReg::sharedReg().loadFromDiskRetErr();
        TWKReg::sharedReg().loadFromServerWithRegcode(std::string(argv[2]), done);
    } else {
        // sync takes no code argument, so the record has to be loaded from disk before regcode()
        // is read for the request.
        TWKReg::sharedReg().loadFromDiskRetErr();
        TWKProxyCollection::sharedProxyCollection().syncWithRegcode(TWKReg::sharedReg().regcode(), done);
    }

    // Generous: four attempts of an unreachable service with their pauses fit well inside.
    if (!platform::dispatch::pumpMainUntil([&] { return outcome->done.load(); }, 300)) {
        std::fprintf(stderr, "account-probe: no answer\n");
        return 1;
    }
    // A success without a dictionary is printed as an empty object. A failed kez request falls
    // through to finish below.
    if (command == "kez" && !outcome->error) {
        std::printf("%s\n", platform::json::dump(outcome->reply.value_or(platform::Value::object())).c_str());
        std::fflush(stdout);
        return 0;
    }
    std::string extra;
    if (command == "update" && !outcome->error) extra = " account=" + TWKReg::sharedReg().accountNumB36().value_or("");
    if (command == "sync") {
        if (!outcome->error) {
            platform::ErrorPtr writeError;
            // A sync counts as successful only if the collection also reaches the disk: a write
            // error becomes the outcome's error and makes the exit status 1. The server count is
            // appended either way.
            if (!TWKProxyCollection::sharedProxyCollection().writeToDiskRetErr(&writeError)) outcome->error = writeError;
        }
        extra = fmt::format(" servers={}", TWKProxyCollection::sharedProxyCollection().proxies()->size());
    }
    return finish(outcome->error, extra);
}
