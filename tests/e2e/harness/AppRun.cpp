/*
 * Runs the real desktop program for end-to-end tests inside a pair of network namespaces. The
 * outer part builds a private home and hands its variables to the inner part, which replaces
 * itself with the test program, under a wrapper command if one is given. There an AppWorld starts
 * the service double, then the helper, then loads an account through them, and only after that can
 * it launch the program with a filtered environment. Tests follow the program through its files in
 * the shared home and through its standard error, and wait by means of a function the caller
 * supplies.
 */
#include "harness/AppRun.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "core/TWKReg.hpp"
#include "core/TWKSettings.hpp"
#include "harness/Inner.h"
#include "harness/Netns.h"
#include "harness/Outer.h"
#include "harness/Runner.h"
#include "pki/AccountIdentity.h"
#include "pki/Pki.h"
#include "platform/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/helper_installer.hpp"
#include "platform/keychain.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

#ifndef TWK_TARNWICK_PROGRAM
#error "TWK_TARNWICK_PROGRAM must be defined"
#endif
#ifndef TWK_CTL_PROGRAM
#error "TWK_CTL_PROGRAM must be defined"
#endif
#ifndef TWK_SOURCE_DIR
#error "TWK_SOURCE_DIR must be defined"
#endif

namespace twk::e2e {

namespace fs = std::filesystem;
namespace dispatch = platform::dispatch;
using platform::ErrorPtr;
using platform::Value;

namespace {

constexpr double kAccountWait = 60;  // liveness bound for the account's requests
constexpr double kExitWait = 5;      // after SIGKILL

// The program's private folders, below the run's root: the variables the inner part gets.
const std::vector<std::string> kHomeVariables{"HOME",           "XDG_CONFIG_HOME",  "XDG_DATA_HOME",
                                              "XDG_STATE_HOME", "XDG_CACHE_HOME",   "XDG_RUNTIME_DIR",
                                              "TMPDIR",         "TARNWICK_RESOURCES"};

// Unset and empty variables both give "", which the callers treat as not being inside the
// namespaces.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// A file that cannot be opened gives an empty string, not an error; callers that need the content
// must test for that.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// HOME and the XDG folders under home; the resources folder holds links to the source tree's
// resources, so the account's authorities can be staged beside them.
bool makeHome(const fs::path& home, std::string* why) {
    std::error_code ec;
    // The empty name stands for home itself, so it is created first and the others go below it.
    for (const char* sub : {"", "config", "data", "state", "cache", "runtime", "resources", "tmp"}) {
        fs::create_directories(home / sub, ec);
        // The comma expression sets the message and then returns false; the same form is used for
        // the failures below.
        if (ec) return (*why = fmt::format("cannot make {}: {}", (home / sub).string(), ec.message())), false;
    }
    ::chmod((home / "runtime").c_str(), 0700);
    // If the folder cannot be opened, the iterator equals the end, the body never runs and ec
    // keeps the error for the check after the loop. Inside the loop each successful link clears ec
    // again.
    for (const auto& entry : fs::directory_iterator(fs::path(TWK_SOURCE_DIR) / "resources", ec)) {
        // Linking fails if the name already exists, so home has to be a fresh folder on each run.
        fs::create_symlink(entry.path(), home / "resources" / entry.path().filename(), ec);
        if (ec) return (*why = fmt::format("cannot link {}: {}", entry.path().string(), ec.message())), false;
    }
    if (ec) return (*why = "cannot list the resources: " + ec.message()), false;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
    ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
    ::setenv("TARNWICK_RESOURCES", (home / "resources").c_str(), 1);
    return true;
}

// A missing file and one that does not parse both give a null value, so callers cannot tell the
// two apart.
Value readJSON(const fs::path& file) {
    auto bytes = platform::fs::readFile(file);
    if (!bytes) return Value();
    auto value = platform::json::parse(*bytes, nullptr);
    return value ? *value : Value();
}

}  // namespace

// Runs the main queue until the predicate holds or the time is up, and returns whether it held.
// Work posted to the main queue, such as callbacks, goes on during the wait.
bool pumpWait(const std::function<bool()>& done, double seconds) {
    // The predicate reads files and /proc, which post nothing: a timer wakes the main queue.
    auto ticker = dispatch::Timer::repeating(dispatch::serialQueue("e2e-wake"), 0.05, 0.05,
                                             [] { dispatch::mainQueue()->async([] {}); });
    const bool held = dispatch::pumpMainUntil(done, seconds);
    // Done on success and on timeout alike, so no timer goes on waking the queue after the wait.
    ticker->cancel();
    return held;
}

// MARK: - Outer and inner parts

std::optional<fs::path> appPkiDir() {
    const std::string root = env(kRootVariable);
    if (root.empty()) return std::nullopt;
    const fs::path dir = fs::path(root) / "pki";
    std::error_code ec;
    // The CA certificate serves as the sign that a PKI was made; the folder's name alone is not
    // enough. Callers get no value both outside the namespaces and in a run without a PKI.
    if (!fs::exists(dir / "ca.crt", ec)) return std::nullopt;
    return dir;
}

int appOuterMain(int argc, char** argv, const AppOuterOptions& options) {
    OuterOptions run;
    run.name = options.name;
    run.udpServer = options.openvpnServer;
    run.programs = {TWK_TARNWICK_PROGRAM, TWK_CTL_PROGRAM};
    // Only the first element of the wrapper is a program; the rest are its arguments.
    if (!options.wrapper.empty()) run.programs.push_back(options.wrapper.front());
    auto home = [](const OuterRun& outer, std::string* why) { return makeHome(outer.root / "home", why); };
    return outerMain(
        run,
        [&](const OuterRun& outer) {
            std::vector<std::string> arguments;
            // Starts at 1 because the program's own name is not an argument for the inner part.
            for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
            ::setenv(kServerNamespaceVariable, outer.pair.server().c_str(), 1);
            ::setenv(kClientNamespaceVariable, outer.pair.client().c_str(), 1);
            std::string why;
            // kHomeVariables names the same eight variables that makeHome sets. A variable added
            // in one place has to be added in the other, or the inner part will not get it.
            const int status = runInner(outer.pair.client(), arguments, passedEnvironment(kHomeVariables), &why);
            // A message in why separates a failure to start the inner part from tests that ran and
            // failed; the status is returned in both cases.
            if (!why.empty()) std::printf("%s: cannot run the inner part: %s\n", options.name.c_str(), why.c_str());
            return status;
        },
        home);
}

int appInnerMain(int argc, char** argv, const std::vector<std::string>& wrapper) {
    // The command is the wrapper, this program, "--tests" and the remaining arguments. With the
    // wrapper {w, -a} and argv {prog, x, --gtest_filter=T} it is: w -a prog --tests
    // --gtest_filter=T. Index 1 is left out because it only selected this part.
    std::vector<std::string> command = wrapper;
    command.push_back(selfExecutable().string());
    command.emplace_back("--tests");
    for (int i = 2; i < argc; ++i) command.emplace_back(argv[i]);
    return innerMain([&command]() -> int {
        // execv wants an array of mutable pointers ended by a null. The pointers refer into
        // command, so its strings must not change between here and the call. execv does not search
        // PATH, so a wrapper has to start with a path.
        std::vector<char*> args;
        for (std::string& argument : command) args.push_back(argument.data());
        args.push_back(nullptr);
        ::execv(args.front(), args.data());
        // Reached only when execv failed, since a successful call does not return.
        std::perror(command.front().c_str());
        return 1;
    });
}

// MARK: - AppProcess

struct AppProcess::Output {
    // Guards text, which the output handler appends to on its own queue while standardError()
    // copies it from the test's thread.
    std::mutex mutex;
    std::string text;
};

AppProcess::AppProcess(platform::TaskPtr task, AppWait wait)
    : task_(std::move(task)), wait_(std::move(wait)), output_(std::make_shared<Output>()) {
    // The handler holds its own share of the output and does not capture this, so a late chunk
    // still has a valid buffer after the AppProcess is gone.
    task_->setOutputHandler(platform::Task::Stream::StandardError, dispatch::serialQueue("e2e-app-err"),
                            [output = output_](std::span<const uint8_t> bytes) {
                                std::lock_guard g(output->mutex);
                                output->text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                            });
}

// A test that ends early, for instance on a failed assertion, thus leaves no program running.
AppProcess::~AppProcess() { kill(); }

// Gives the exit status, or no value if the program is still running when the time is up. It does
// not end the program in that case; kill() or the destructor does.
std::optional<int> AppProcess::waitForExit(double seconds) {
    wait_([this] { return !task_->isRunning(); }, seconds);
    // Asks the task again instead of using the result of the wait, so an exit just after the last
    // poll still counts.
    if (task_->isRunning()) return std::nullopt;
    return task_->exitStatus();
}

// Returns a copy taken under the lock. While the program runs, this is only what has arrived so
// far.
std::string AppProcess::standardError() const {
    std::lock_guard g(output_->mutex);
    return output_->text;
}

// Does nothing if the program has already exited. SIGKILL cannot be caught, so the program gets no
// chance to clean up; a test of an orderly exit has to use waitForExit first.
void AppProcess::kill() {
    if (!task_->isRunning()) return;
    task_->sendSignal(SIGKILL);
    task_->waitUntilExit(kExitWait);
}

// MARK: - AppWorld

AppWorld::AppWorld(AppWait wait) : wait_(std::move(wait)) {}

AppWorld::~AppWorld() { stop(); }

// Each step needs the one before: the account is loaded from the service, whose address and CA
// file must be in the environment by then. On failure it returns false with the reason in why, and
// what was already started stays up until stop() or the destructor.
bool AppWorld::start(std::string* why, bool identity) {
    const std::string root = env(kRootVariable);
    if (root.empty()) return (*why = "not inside the namespaces"), false;
    const fs::path dir = fs::path(root) / "inner";
    // This process never reaches the desktop's password store.
    platform::keychain::setDefaultStore(platform::keychain::makeMemoryStore());

    twk::service::Options options;
    options.stateDir = dir / "service";
    // The two servers differ only in name, address, country code and place; the other fields are
    // the same for both.
    auto server = [](const std::string& shortName, const std::string& address, const std::string& icc,
                     const std::string& location, const std::string& place) {
        return twk::service::Json{{"proxyType", 1},          {"shortName", shortName}, {"hostname", address},
                                  {"IP", address},           {"ICC", icc},             {"specLoc", location},
                                  {"specLocName", place},    {"serviceTypes", 7},      {"status", 0},
                                  {"hasipv6", 0}};
    };
    options.ownServers = twk::service::Json::array(
        {server(kAppFirstServer, std::string(kServerAddress), "se", "59.329300 18.068600", "Stockholm"),
         server(kAppSecondServer, kAppSecondServerAddress, "de", "50.110900 8.682100", "Frankfurt")});
    if (!service_.start(options, why)) return false;
    // Read once, at this process's first use: set before the account is made.
    ::setenv(kTWKServiceURLEnvironment, service_.url().c_str(), 1);
    ::setenv(kTWKServiceCAFileEnvironment, service_.caFile().c_str(), 1);

    // The program's path is handed to the helper here, and launch() later starts that same path.
    helper_ = std::make_unique<HelperProcess>(TWK_CTL_PROGRAM, dir / "helper",
                                              std::vector<fs::path>{fs::path(TWK_TARNWICK_PROGRAM)}, "none");
    if (!helper_->start(why)) return false;

    // The account, as the program's own sign-in leaves it in its data folder.
    const std::string code = service_.createAccount("e2e@example.org")["regcode"];
    // Shared between the callback and the waiting predicate through a shared_ptr, so a callback
    // that arrives after the timeout still writes to live memory.
    struct Loaded {
        std::mutex mutex;
        bool done = false;
        ErrorPtr error;
    };
    auto loaded = std::make_shared<Loaded>();
    TWKReg::sharedReg().loadFromServerWithRegcode(code, [loaded](ErrorPtr e) {
        // The flag and the error are set under one lock, so whoever sees done as true also sees
        // the final error.
        std::lock_guard g(loaded->mutex);
        loaded->done = true;
        loaded->error = std::move(e);
    });
    auto isLoaded = [loaded] {
        std::lock_guard g(loaded->mutex);
        return loaded->done;
    };
    if (!wait_(isLoaded, kAccountWait)) return (*why = "the account was not loaded"), false;
    {
        std::lock_guard g(loaded->mutex);
        if (loaded->error) return (*why = "loading the account: " + loaded->error->localizedDescription()), false;
    }
    std::error_code ec;
    // A callback without an error is not enough: the launched program is a separate process and
    // can find the account only through this file.
    if (!fs::exists(TWKReg::sharedReg().regFilePath(), ec)) return (*why = "no registration file written"), false;

    if (identity) {
        // An identity needs the PKI of the outer part, so asking for one in a run without it fails
        // here.
        const std::optional<fs::path> pkiDir = appPkiDir();
        if (!pkiDir) return (*why = "no PKI from the outer part"), false;
        twk::testpki::Pki pki;
        pki.dir = *pkiDir;
        pki.caPem = readText(*pkiDir / "ca.crt");
        pki.clientCertPem = readText(*pkiDir / "client.crt");
        pki.clientKeyPem = readText(*pkiDir / "client.key");
        // readText gives "" for a file it cannot read, so a missing CA or key is caught here,
        // before the identity is installed.
        if (pki.caPem.empty() || pki.clientKeyPem.empty()) return (*why = "the PKI is incomplete"), false;
        if (!twk::testpki::installAccountIdentity(pki, why)) return false;
    }
    return true;
}

void AppWorld::stop() {
    // helper_ is still null if start() failed before it was made.
    if (helper_) helper_->stop();
    service_.stop();
}

// These paths are worked out in the test's process. They name the program's files too because
// launch() passes on HOME and the XDG folder variables unchanged.
fs::path AppWorld::defaultsFile() const { return platform::paths::userDefaultsFile("com.dovrekzo.Tarnwick"); }
fs::path AppWorld::logFile() const { return platform::paths::userStateDir() / "Dovrek/Tarnwick/Logs/Tarnwick.log"; }
fs::path AppWorld::proxiesFile() const { return platform::paths::userDataDir() / "Dovrek/Tarnwick/proxies.json"; }

Value AppWorld::defaults() const { return readJSON(defaultsFile()); }

bool AppWorld::writeDefaults(const Value& value) const {
    std::error_code ec;
    // The folder may not exist before the program's first run. The return value reports only the
    // write that follows.
    fs::create_directories(defaultsFile().parent_path(), ec);
    return platform::fs::writeJSONAtomically(defaultsFile(), value, 0600);
}

// Merges only at the top level: with {"a":1,"b":{"x":1}} stored, the keys {"b":{"y":2}} give
// {"a":1,"b":{"y":2}}. A missing or unreadable file counts as an empty object.
bool AppWorld::updateDefaults(const Value& keys) const {
    Value stored = defaults();
    if (!stored.is_object()) stored = Value::object();
    for (const auto& item : keys.items()) stored[item.key()] = item.value();
    return writeDefaults(stored);
}

std::unique_ptr<AppProcess> AppWorld::launch(const std::string& qtPlatform, std::string* why) {
    std::error_code ec;
    if (fs::exists(logFile(), ec)) {
        // launches_ still holds the number of the previous run here: on the second launch it is 1,
        // so the old log becomes Tarnwick-run1.log.
        fs::rename(logFile(), logFile().parent_path() / fmt::format("Tarnwick-run{}.log", launches_), ec);
    }
    // Counted before the launch is tried, so a failed launch uses up a number as well.
    ++launches_;
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Inherited settings with these prefixes are dropped so that they cannot steer the program
        // or appear twice beside the values added below.
        if (entry.starts_with("TARNWICK_") || entry.starts_with("QT_QPA_") || entry.starts_with("TWK_E2E_") ||
            entry.starts_with("XDG_CURRENT_DESKTOP=")) {
            continue;
        }
        environment.push_back(entry);
    }
    environment.push_back("QT_QPA_PLATFORM=" + qtPlatform);
    environment.push_back(fmt::format("{}=never", platform::kHelperInstallEnvironmentVariable));
    // Uses helper_ and, below, the service's address, so start() must have succeeded before a
    // launch.
    environment.push_back("TARNWICK_HELPER_SOCKET=" + helper_->socket().string());
    environment.push_back(fmt::format("{}={}", kTWKServiceURLEnvironment, service_.url()));
    environment.push_back(fmt::format("{}={}", kTWKServiceCAFileEnvironment, service_.caFile()));
    // Removed by the prefix filter above, so it has to be put back from this process's
    // environment.
    environment.push_back("TARNWICK_RESOURCES=" + env("TARNWICK_RESOURCES"));
    // The desktop's own proxy settings are never touched by a test.
    environment.push_back("TARNWICK_DESKTOP_PROXY=none");

    platform::TaskSpec spec;
    spec.executable = TWK_TARNWICK_PROGRAM;
    spec.environment = std::move(environment);
    // The pipe is what the AppProcess constructor attaches its output handler to.
    spec.standardError = platform::Stdio::Pipe;
    ErrorPtr error;
    platform::TaskPtr task = platform::Task::launch(std::move(spec), &error);
    if (!task) {
        // Here why may be null; start() in contrast writes to it without a test.
        if (why != nullptr) *why = error ? error->localizedDescription() : "launch failed";
        return nullptr;
    }
    return std::make_unique<AppProcess>(std::move(task), wait_);
}

std::string AppWorld::logText() const { return readText(logFile()); }

// Reads the whole log again at each check. Older logs have been renamed by then, so text from an
// earlier run cannot satisfy the wait.
bool AppWorld::logHas(const std::string& text, double seconds) {
    return wait_([&] { return logText().find(text) != std::string::npos; }, seconds);
}

std::string AppWorld::describe() const {
    std::string out;
    // Launch n moved the log of run n - 1 aside.
    for (int run = 1; run < launches_; ++run) {
        out += fmt::format("--- program log, run {} ---\n{}\n", run,
                           tail(logFile().parent_path() / fmt::format("Tarnwick-run{}.log", run), 120));
    }
    out += fmt::format("--- program log, run {} ---\n{}", launches_, tail(logFile(), 120));
    if (helper_) {
        out += "\n--- helper log ---\n" + tail(helper_->logFile(), 120);
        out += "\n--- helper stderr ---\n" + helper_->standardError();
    }
    return out;
}

// MARK: - Checks

std::vector<std::string> shortNamesIn(const Value& proxies) {
    std::vector<std::string> out;
    if (!proxies.is_array()) return out;
    for (const Value& server : proxies) {
        // Entries without a usable shortName are skipped, so the result can be shorter than the
        // array; the order is kept.
        if (auto name = platform::json::asString(server, "shortName")) out.push_back(*name);
    }
    return out;
}

}  // namespace twk::e2e
