#pragma once

// The built `tarnwick` program end to end: the outer part makes the namespace pair (and, when asked,
// the PKI and a UDP OpenVPN server) and the program's private folders, then runs the test program again
// inside the client namespace and a PID namespace of its own, under a wrapper (a private session bus,
// a private display). There the tests start the service double on 127.0.0.1 with two own servers, the
// real helper with a policy naming the built program, make an account, and launch the program as a
// child with its environment.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ServiceDouble.hpp"
#include "harness/Checks.h"
#include "harness/Helper.h"
#include "platform/task.hpp"
#include "platform/value.hpp"

namespace twk::e2e {

// The own servers the double hands out, in its catalogue's order: the first is the server namespace's
// address (OpenVPN on UDP 1194 there when the outer part started it), the second a documentation
// address nothing answers.
inline constexpr const char* kAppFirstServer = "e2e1";
inline constexpr const char* kAppSecondServer = "de1";
inline constexpr const char* kAppSecondServerAddress = "192.0.2.11";
// The HTTP proxy port every own server offers.
inline constexpr int kAppHTTPProxyPort = 5002;

// Waits until the predicate holds, at most `seconds`; whether it held. The programs pass one that
// keeps their event loop turning.
using AppWait = std::function<bool(const std::function<bool()>&, double seconds)>;
// Turns the platform main queue, woken every 50 ms, until the predicate holds.
bool pumpWait(const std::function<bool()>& done, double seconds);

struct AppOuterOptions {
    std::string name;             // for messages and the temporary folder
    bool openvpnServer = false;   // the PKI and a UDP OpenVPN server in the server namespace
    // Runs before `<self> --tests <arguments>` inside the namespaces: an absolute program and its first
    // arguments.
    std::vector<std::string> wrapper;
};

// Host side: 77 with the reason where root, /dev/net/tun or the namespaces are missing; else the
// status of the tests.
int appOuterMain(int argc, char** argv, const AppOuterOptions& options);
// PID 1 of the PID namespace (the program's `--inner` mode): runs the wrapper with `<self> --tests`
// and the remaining arguments, reaps orphans and returns the wrapper's status.
int appInnerMain(int argc, char** argv, const std::vector<std::string>& wrapper);

// The PKI the outer part made (its folder under the run's root), or none without one.
std::optional<std::filesystem::path> appPkiDir();

// One run of the program.
class AppProcess {
public:
    AppProcess(platform::TaskPtr task, AppWait wait);
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    bool isRunning() const { return task_->isRunning(); }
    pid_t pid() const { return task_->processIdentifier(); }
    bool terminate() { return task_->terminate(); }
    // Waits for the end; its exit status, none while it runs or when a signal ended it.
    std::optional<int> waitForExit(double seconds);
    std::string standardError() const;
    // SIGKILL when it still runs.
    void kill();

private:
    platform::TaskPtr task_;
    AppWait wait_;
    struct Output;
    std::shared_ptr<Output> output_;
};

// The tests' world inside the namespaces.
class AppWorld {
public:
    explicit AppWorld(AppWait wait);
    ~AppWorld();
    AppWorld(const AppWorld&) = delete;
    AppWorld& operator=(const AppWorld&) = delete;

    // The double with the two own servers (and this process's service settings pointing at it), the
    // helper (policy: the built program, "apply" "none"), an account made through the double and
    // written with TWKReg, and the account's identity staged from the outer part's PKI when
    // `identity` holds. False with the reason.
    bool start(std::string* why, bool identity);
    void stop();

    twk::service::ServiceDouble& service() { return service_; }
    HelperProcess& helper() { return *helper_; }
    const AppWait& wait() const { return wait_; }

    // The program's files.
    std::filesystem::path defaultsFile() const;
    std::filesystem::path logFile() const;
    std::filesystem::path proxiesFile() const;

    // The program's defaults file (null when absent or unreadable); writes it whole, mode 0600.
    platform::Value defaults() const;
    bool writeDefaults(const platform::Value& value) const;
    // Merges the keys into the stored defaults.
    bool updateDefaults(const platform::Value& keys) const;

    // Launches the built program on the given Qt platform ("offscreen", "xcb"). The log of a run
    // before is moved aside first, so logText() reads this run's lines only.
    std::unique_ptr<AppProcess> launch(const std::string& qtPlatform, std::string* why);
    std::string logText() const;
    bool logHas(const std::string& text, double seconds);
    // What a failing test prints: the log, the helper's log and standard error.
    std::string describe() const;

private:
    AppWait wait_;
    twk::service::ServiceDouble service_;
    std::unique_ptr<HelperProcess> helper_;
    int launches_ = 0;
};

// The short names in a proxies.json text (its servers' "shortName"s, in order).
std::vector<std::string> shortNamesIn(const platform::Value& proxies);

}  // namespace twk::e2e
