// The generated configuration texts against real OpenVPN: each plan of an own server connects from the
// client namespace to real servers in the server namespace (UDP 1194, TCP 443, and TCP 443 through a
// loopback forwarder standing in for the relay). Exits 77 when the harness cannot run here.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/TWKPKI.hpp"
#include "core/TWKPrefs.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyServer.hpp"
#include "core/TWKProxyServiceOpenVPN.hpp"
#include "crossproject_shared/TWKCtlContract.h"
#include "crossproject_shared/TWKOpenVPNConfigCheck.h"
#include "harness/Forwarder.h"
#include "harness/Netns.h"
#include "pki/Pki.h"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/line_splitter.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/task.hpp"
#include "platform/uuid.hpp"

namespace fs = std::filesystem;

namespace {

// Generates the configuration for each connection plan of one server record and starts a real
// OpenVPN client with it. runAll first prepares the resource and PKI folders, then the server
// record, then the namespaces and servers, because the later stages use what the earlier ones
// made. Per plan it validates the text, puts a forwarder in between if the plan reports a port,
// and lets Client read the output until a line decides the outcome. Failed checks add up in one
// counter, from which runAll derives its result.
constexpr double kConnectWait = 90;
constexpr double kStopWait = 10;
constexpr int kTCPServerPort = 443;

// Raised only by check, which does not stop the run: code that cannot go on after a failed check
// has to return or continue itself.
int failures = 0;

void check(bool condition, const std::string& what) {
    std::printf("%s %s\n", condition ? "ok  " : "FAIL", what.c_str());
    // Output to a pipe or file is buffered, so without the flush the results before a crash would
    // be lost.
    std::fflush(stdout);
    if (!condition) ++failures;
}

std::string makeDir(const fs::path& path, fs::perms perms = fs::perms::owner_all | fs::perms::group_read |
                                                             fs::perms::group_exec | fs::perms::others_read |
                                                             fs::perms::others_exec) {
    // The process umask trims the mode of new folders, so the permissions are set explicitly
    // afterwards. The default is 0755, and only the last folder of the path gets it.
    fs::create_directories(path);
    fs::permissions(path, perms);
    return path.string();
}

// The client's OpenVPN, run as the helper runs it, with its output collected.
class Client {
public:
    // argv must not be empty: start takes the first element as the program and the rest as its
    // arguments.
    explicit Client(std::vector<std::string> argv) : argv_(std::move(argv)) {}
    ~Client() { stop(); }

    bool start() {
        platform::TaskSpec spec;
        spec.executable = argv_.front();
        spec.arguments.assign(argv_.begin() + 1, argv_.end());
        spec.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        spec.standardOutput = platform::Stdio::Pipe;
        spec.umask = 077;
        task_ = platform::Task::launch(std::move(spec), nullptr);
        if (!task_) return false;
        // The handler runs on a queue of its own while the test waits on its own thread, so lines_
        // and ended_ are only touched under mutex_.
        task_->setOutputHandler(platform::Task::Stream::StandardOutput, platform::dispatch::serialQueue("e2e-client"),
                                [this](std::span<const uint8_t> bytes) {
                                    std::lock_guard lock(mutex_);
                                    // An empty chunk is taken as the end of the output;
                                    // waitForOutcome and stop both wait for the flag it sets.
                                    if (bytes.empty()) {
                                        ended_ = true;
                                    } else {
                                        // A chunk can end in the middle of a line, which is why
                                        // the splitter is a member and lives on between calls.
                                        splitter_.push(bytes, [&](std::string_view line) {
                                            lines_.push_back(platform::utf8::decodeLossy(line));
                                        });
                                    }
                                    changed_.notify_all();
                                });
        return true;
    }

    // "connected", or the first failure line, or "ended"/"timed out".
    std::string waitForOutcome() {
        std::unique_lock lock(mutex_);
        std::string outcome;
        // Runs with the lock held and rescans from the first line on each wake-up, so the earliest
        // deciding line wins, whatever was printed after it.
        auto decided = [&] {
            for (const std::string& line : lines_) {
                if (line.find("Options error") != std::string::npos ||
                    line.find("Exiting due to fatal error") != std::string::npos ||
                    (line.find("VERIFY") != std::string::npos && line.find("ERROR") != std::string::npos)) {
                    outcome = line;
                    return true;
                }
                // The test is for the end of the line: "Initialization Sequence Completed With
                // Errors" fails it and falls to the next test, which returns the line as a
                // failure.
                if (line.ends_with("Initialization Sequence Completed")) {
                    outcome = "connected";
                    return true;
                }
                if (line.find("Initialization Sequence Completed With Errors") != std::string::npos) {
                    outcome = line;
                    return true;
                }
            }
            // Looked at only after the lines, so a client that printed its error and then exited
            // reports the error and not just "ended".
            if (ended_) {
                outcome = "ended";
                return true;
            }
            return false;
        };
        // The predicate is tried before the first wait, so lines that came in earlier count. The
        // result is false only if nothing was decided after 90 seconds.
        if (!changed_.wait_for(lock, std::chrono::duration<double>(kConnectWait), decided)) outcome = "timed out";
        return outcome;
    }

    // May be called twice: the first call resets task_, so the later one from the destructor
    // returns at once. With a client that does not react it can take three waits of ten seconds.
    void stop() {
        if (!task_) return;
        if (task_->isRunning()) {
            task_->terminate();
            if (!task_->waitUntilExit(kStopWait)) {
                task_->sendSignal(SIGKILL);
                task_->waitUntilExit(kStopWait);
            }
        }
        std::unique_lock lock(mutex_);
        // The process can be gone before its last output is handled. The handler uses this object,
        // so the end of the output is awaited before the task is dropped.
        changed_.wait_for(lock, std::chrono::duration<double>(kStopWait), [&] { return ended_; });
        // The handler takes the same mutex, so the lock is not held while the task is destroyed.
        lock.unlock();
        task_.reset();
    }

    std::string output() {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const std::string& line : lines_) text += "    | " + line + "\n";
        return text;
    }

private:
    std::vector<std::string> argv_;
    platform::TaskPtr task_;
    std::mutex mutex_;
    std::condition_variable changed_;
    platform::LineSplitter splitter_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

int runAll(const fs::path& root) {
    // A copy of the current roots in which only the resources folder differs; it applies until
    // scoped goes out of scope at the end of runAll.
    platform::paths::Roots roots = platform::paths::currentRoots();
    roots.resources = makeDir(root / "resources");
    platform::paths::ScopedRoots scoped(roots);

    const twk::testpki::Pki pki = twk::testpki::make(root / "pki-source");
    // The same test CA goes under both file names, so a configuration naming either one accepts
    // the servers, which are built from the same pki.
    platform::fs::writeFileAtomically(roots.resources / "tarnwick-ca-cert.pem", pki.caPem, 0644);
    platform::fs::writeFileAtomically(roots.resources / "kez-ca-cert.pem", pki.caPem, 0644);
    std::optional<fs::path> pkiFolder = TWKPKI::pkiDirectory();
    check(pkiFolder.has_value(), "the pki folder is made");
    if (!pkiFolder) return 1;
    platform::fs::writeFileAtomically(*pkiFolder / "twkclient.key", pki.clientKeyPem, 0600);
    platform::fs::writeFileAtomically(*pkiFolder / "twkclient.crt", twk::testpki::issuedText(pki.clientCertPem), 0600);
    // Has to come before the plans are counted, since the expected three depend on these defaults.
    platform::Defaults::standard().registerDefaults(TWKCoreDefaultDefaults());

    TWKProxyServerPtr server = TWKProxyServer::initWithJSONDict(platform::Value{
        {"proxyType", 1}, {"shortName", "e2e1"}, {"IP", std::string(twk::e2e::kServerAddress)}, {"serviceTypes", 4}});
    TWKProxyCollection::sharedProxyCollection().addProxy(server, false);
    // The cast gives null for a missing service as well as for one of another class, so one check
    // covers both.
    auto service = std::dynamic_pointer_cast<TWKProxyServiceOpenVPN>(server->serviceForType(TWKServiceTypeOpenVPN));
    check(service != nullptr, "the own server has an OpenVPN service");
    if (!service) return 1;

    twk::e2e::NamespacePair pair;
    std::string why;
    if (!pair.setUp(&why, true)) {
        check(false, "namespaces: " + why);
        return 1;
    }
    twk::e2e::OpenVPNServer udp(pair, pki, twk::e2e::OpenVPNServer::Proto::UDP, root / "server-udp.log");
    twk::e2e::OpenVPNServer tcp(pair, pki, twk::e2e::OpenVPNServer::Proto::TCP, root / "server-tcp.log",
                                kTCPServerPort);
    // If the UDP server fails, the TCP one is not tried, and why still holds the first reason.
    if (!udp.start(&why) || !tcp.start(&why)) {
        check(false, "servers: " + why);
        // The namespaces exist from here on, so this early return has to take them down first.
        pair.tearDown();
        return 1;
    }

    const uint64_t plans = service->numberOfConnectionPlans();
    check(plans == 3, "three plans with the registered defaults");
    // Loops over the reported count, not over three, so a wrong count is one failure and the
    // existing plans are still tried.
    for (uint64_t plan = 0; plan < plans; ++plan) {
        std::optional<std::string> host;
        int64_t port = -1;
        platform::ErrorPtr error;
        std::optional<std::string> text = service->generateNativeConfStringForPlan(plan, &host, &port, &error);
        check(text.has_value(), "plan " + std::to_string(plan) + " has a text");
        if (!text) continue;
        // The check function returns a value only when it objects to the text, hence the negation.
        check(!TWKOpenVPNConfigCheck(*text).has_value(), "plan " + std::to_string(plan) + " passes the allow-list");

        // port starts at -1 and stays so for a plan that connects directly. Another value marks a
        // relay plan, whose target comes back in host.
        const bool relay = port != -1;
        // Declared outside the if block so that the forwarder lives for as long as the client
        // connects through it.
        std::optional<twk::e2e::TcpForwarder> forwarder;
        if (relay) {
            check(host == std::string(twk::e2e::kServerAddress), "the relay target is the server's IP");
            forwarder.emplace(pair.client(), TWKStunnelLocalPort, host.value_or(""), kTCPServerPort);
            if (!forwarder->start(&why)) {
                check(false, "forwarder: " + why);
                continue;
            }
        }
        const fs::path file = root / ("conf-" + std::to_string(plan) + ".ovpn");
        platform::fs::writeFileAtomically(file, *text, 0600);
        Client client(pair.inClient({std::string(twk::e2e::kOpenVPNProgram), "--setenv-safe", "twkuuid",
                                     platform::UUID::random().string(), "--config", file.string(), "--script-security",
                                     "1"}));
        check(client.start(), "plan " + std::to_string(plan) + ": openvpn starts");
        const std::string outcome = client.waitForOutcome();
        check(outcome == "connected", "plan " + std::to_string(plan) + " connects: " + outcome);
        if (outcome != "connected") std::printf("%s", client.output().c_str());
        if (relay) {
            // Must run while the client is still connected. Without a separate route over the
            // gateway, the packets that carry the tunnel would themselves be sent into the tunnel.
            twk::e2e::RunResult routes = twk::e2e::run(
                {twk::e2e::ipProgram().string(), "-n", pair.client(), "route", "show", std::string(twk::e2e::kServerAddress)});
            check(routes.output.find(std::string(twk::e2e::kServerAddress) + " via " +
                                     std::string(twk::e2e::kServerGateway)) != std::string::npos,
                  "the relay's own address is routed outside the tunnel: " + routes.output);
        }
        // The client goes first, because its connection may run through the forwarder.
        client.stop();
        if (forwarder) forwarder->stop();
    }
    tcp.stop();
    udp.stop();
    pair.tearDown();
    TWKProxyCollection::sharedProxyCollection().removeProxy(server, nullptr);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main() {
    // Asked before anything is created, so a skipped run leaves nothing behind.
    const std::string why = twk::e2e::unavailableReason();
    if (!why.empty()) {
        std::fprintf(stderr, "skipped: %s\n", why.c_str());
        return 77;
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char templ[] = "/tmp/twk-ovpnconf-XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const fs::path root = templ;
    ::chmod(root.c_str(), 0755);
    ::setenv("HOME", makeDir(root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", makeDir(root / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", makeDir(root / "state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", makeDir(root / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", makeDir(root / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", makeDir(root / "runtime", fs::perms::owner_all).c_str(), 1);
    ::setenv("TMPDIR", makeDir(root / "tmp").c_str(), 1);
    ::setenv("TARNWICK_SYSROOT", makeDir(root / "sysroot").c_str(), 1);
    // Comes after the environment is set, so that folders taken from it lie below the temporary
    // root and not in the user's home.
    platform::initProcess("com.dovrekzo.Tarnwick.tests");

    // Stays 1 if runAll throws, so an exception counts as a failure and the cleanup below still
    // runs.
    int status = 1;
    try {
        status = runAll(root);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ovpnconf_netns: %s\n", e.what());
    }
    if (std::getenv("TWK_KEEP_TEST_DIR") == nullptr) {
        std::error_code ec;
        // The overload with an error code does not throw on a file system error, so a failed
        // cleanup leaves the test result as it is.
        fs::remove_all(root, ec);
    } else {
        std::fprintf(stderr, "test root kept: %s\n", root.c_str());
    }
    std::printf("%s\n", status == 0 ? "ovpnconf_netns: passed" : "ovpnconf_netns: FAILED");
    return status;
}
