// twk_e2e_client --socket PATH [--ready] COMMAND [JSON] [COMMAND [JSON]] ... [--await PUSH [JSON]] ...
//
// Connects to the helper's socket and sends the commands in order, each after the reply to the one
// before. Prints every reply, error and push as one JSON line on standard output:
//   a reply as the reply dictionary itself, an error as {"error": {"domain", "code", "description"}},
//   a push as {"push": name, "data": dictionary}, the end of the connection as {"closed": description}.
// "--await PUSH [JSON]" waits for a push of that name whose data holds the given keys and values.
// With --ready it prints READY after the last step. Then it waits until standard input closes or it
// is killed. Exits 0, 1 when a reply was an error or an await ran out, 64 on a usage error.

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "crossproject_shared/TWKCtl.h"
#include "crossproject_shared/TWKCtlContract.h"
#include "platform/dispatch.hpp"
#include "platform/process.hpp"
#include "platform/value.hpp"
#include "platform/xpc/Connection.h"

namespace {

using platform::ErrorPtr;
using platform::Value;

constexpr int kExitUsage = 64;
constexpr double kWait = 60;  // liveness bound for a reply or an awaited push

struct Step {
    bool await = false;
    std::string name;
    std::optional<Value> data;
};

struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, Value>> pushes;
    bool closed = false;         // the connection reported its end
    bool endedReplies = false;   // a reply failed because the connection ended
};

std::mutex printMutex;

void printLine(const std::string& line) {
    std::lock_guard g(printMutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int usage() {
    std::fputs("usage: twk_e2e_client --socket PATH [--ready] COMMAND [JSON] ... [--await PUSH [JSON]] ...\n",
               stderr);
    return kExitUsage;
}

// Every key of `want` is in `have` with an equal value.
bool holds(const Value& have, const Value& want) {
    if (!have.is_object()) return want.empty();
    for (const auto& [key, value] : want.items()) {
        auto it = have.find(key);
        if (it == have.end() || *it != value) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    platform::initProcess("com.dovrekzo.twk_e2e_client");

    std::optional<std::string> socketPath;
    bool ready = false;
    std::vector<Step> steps;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--socket" && i + 1 < argc) {
            socketPath = argv[++i];
        } else if (arg == "--ready") {
            ready = true;
        } else if (arg == "--await" && i + 1 < argc) {
            steps.push_back({true, argv[++i], std::nullopt});
        } else if (arg.starts_with("{")) {
            if (steps.empty() || steps.back().data) return usage();
            ErrorPtr error;
            auto value = TWKCtl::parseJSON(arg, &error);
            if (!value || !value->is_object()) {
                fmt::print(stderr, "twk_e2e_client: not a JSON object: {}\n", arg);
                return kExitUsage;
            }
            steps.back().data = std::move(*value);
        } else if (arg.starts_with("--")) {
            return usage();
        } else {
            steps.push_back({false, std::string(arg), std::nullopt});
        }
    }
    if (!socketPath) return usage();

    auto shared = std::make_shared<Shared>();
    auto connection = platform::xpc::Connection::createWithSocketPath(
        *socketPath, platform::dispatch::serialQueue("twk_e2e_client_q"), 0);
    connection->setEventHandler([shared](const platform::xpc::Event& event) {
        if (event.isMessage()) {
            const auto& message = event.message();
            const std::string name = message.getString(kTWKCtlKeyCommand).value_or("");
            Value data;
            if (auto bytes = message.getData(kTWKCtlKeyData)) {
                if (auto value = TWKCtl::parseJSON(*bytes, nullptr)) data = std::move(*value);
            }
            printLine(platform::json::dump(Value{{"push", name}, {"data", data}}));
            std::lock_guard g(shared->mutex);
            shared->pushes.emplace_back(name, std::move(data));
            shared->cv.notify_all();
        } else if (event.isError()) {
            printLine(platform::json::dump(Value{{"closed", event.description()}}));
            std::lock_guard g(shared->mutex);
            shared->closed = true;
            shared->cv.notify_all();
        }
    });
    connection->resume();

    TWKCtl ctl;
    std::atomic<int> status{0};
    size_t seen = 0;  // pushes an await has looked at
    for (const Step& step : steps) {
        if (step.await) {
            const Value want = step.data.value_or(Value::object());
            std::unique_lock g(shared->mutex);
            const bool found = shared->cv.wait_for(g, std::chrono::duration<double>(kWait), [&] {
                for (; seen < shared->pushes.size(); ++seen) {
                    if (shared->pushes[seen].first == step.name && holds(shared->pushes[seen].second, want)) return true;
                }
                return false;
            });
            if (found) {
                ++seen;
            } else {
                fmt::print(stderr, "twk_e2e_client: no push {} in time\n", step.name);
                status = 1;
            }
            continue;
        }
        struct Box {
            std::mutex mutex;
            std::condition_variable cv;
            bool done = false;
        };
        auto box = std::make_shared<Box>();
        ctl.sendCommand(step.name, step.data ? &*step.data : nullptr, connection,
                        [box, shared, &status](ErrorPtr error, std::optional<Value> reply) {
                            if (error != nullptr) {
                                const std::string text = error->localizedDescription();
                                if (text.find("XPC connection interupted.") != std::string::npos ||
                                    text.find("XPC connection invalid.") != std::string::npos) {
                                    std::lock_guard g(shared->mutex);
                                    shared->endedReplies = true;
                                }
                                printLine(platform::json::dump(Value{{"error",
                                                                      {{"domain", error->domain},
                                                                       {"code", error->code},
                                                                       {"description", error->localizedDescription()}}}}));
                                status = 1;
                            } else {
                                printLine(reply ? platform::json::dump(*reply) : std::string("null"));
                            }
                            std::lock_guard g(box->mutex);
                            box->done = true;
                            box->cv.notify_all();
                        });
        std::unique_lock g(box->mutex);
        if (!box->cv.wait_for(g, std::chrono::duration<double>(kWait), [&] { return box->done; })) {
            fmt::print(stderr, "twk_e2e_client: no reply to {} in time\n", step.name);
            status = 1;
        }
    }
    {
        // A reply that failed with the connection's end comes on another queue than that end: wait
        // for its line, so it is printed before this program leaves.
        std::unique_lock g(shared->mutex);
        if (shared->endedReplies) {
            shared->cv.wait_for(g, std::chrono::duration<double>(kWait), [&] { return shared->closed; });
        }
    }
    if (ready) printLine("READY");

    char buffer[256];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    connection->cancel();
    return status.load();
}
