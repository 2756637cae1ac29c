#pragma once

// The application core's set-up for the programs that drive the connection engine against the real
// helper: the application's private folders (outer part), then, in the inner part, the core's
// defaults, the maker's service double on loopback, the real helper, the account's identity and a
// centre built on the helper's socket. Needs the application core and the service double: the
// programs that use it compile it themselves (it is not part of the harness library).

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ServiceDouble.hpp"
#include "core/TWKCenter.hpp"
#include "core/TWKProxyServer.hpp"
#include "harness/Helper.h"
#include "platform/error.hpp"
#include "platform/notifications.hpp"
#include "platform/value.hpp"

namespace twk::e2e {

// Outer part: makes <root>/home with the application's folders and points HOME, the XDG folders,
// TARNWICK_RESOURCES and TMPDIR of this process at them. The names of those variables, for the inner
// part's environment.
std::vector<std::string> useApplicationFolders(const std::filesystem::path& root);

// One callback's outcome, waited for by pumping the main queue.
struct Outcome {
    std::mutex mutex;
    bool done = false;
    platform::ErrorPtr error;
    std::optional<platform::Value> reply;
    std::chrono::steady_clock::time_point finishedAt;

    void finish(platform::ErrorPtr e, std::optional<platform::Value> r = std::nullopt);
    bool isDone();
    bool wait(double bound = 60);
};

// The centre's progress notifications as "type" or "type plan", with the time each arrived.
class Progress {
public:
    explicit Progress(TWKCenter& center);
    std::vector<std::string> texts() const;
    bool contains(const std::string& text) const;
    // When the first notification with that text arrived.
    std::optional<std::chrono::steady_clock::time_point> arrival(const std::string& text) const;
    void clear();
    std::string describe() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    std::vector<std::chrono::steady_clock::time_point> times_;
    platform::Token token_;
};

class CoreSetup {
public:
    // Once per process, before anything reads them: the memory keychain and the core's defaults.
    static void registerDefaults();

    CoreSetup();
    ~CoreSetup();
    CoreSetup(const CoreSetup&) = delete;
    CoreSetup& operator=(const CoreSetup&) = delete;

    // The service double (state in <dir>/service), named by the defaults with stunnel mode 0 and IPv6
    // management 0; the real helper (system root <dir>/helper) with `clients` in its policy; the
    // centre on the helper's socket, never installing it, answering every alert with its first button.
    bool start(const std::filesystem::path& program, const std::filesystem::path& dir,
               const std::vector<std::filesystem::path>& clients, std::string* why);
    // The PKI of <pkiDir> (ca.crt, client.crt, client.key) as the account's identity and built-in
    // authorities, then an account of the double loaded by its code.
    bool installAccount(const std::filesystem::path& pkiDir, std::string* why);
    // An own server (kind 1) whose host name and IP are both the address, with service types 7, added
    // to the shared collection.
    TWKProxyServerPtr addOwnServer(const std::string& address, const std::string& name = "e2e");
    // The centre goes first (it waits for a running change), then the helper (its log tail and
    // standard error printed when asked), then the double. Safe to call more than once.
    void stop(bool printHelperOutput = false);

    TWKCenter& center() { return *center_; }
    Progress& progress() { return *progress_; }
    HelperProcess& helper() { return *helper_; }
    twk::service::ServiceDouble& service() { return service_; }
    const twk::service::ServiceDouble& service() const { return service_; }

private:
    twk::service::ServiceDouble service_;
    std::unique_ptr<HelperProcess> helper_;
    std::unique_ptr<TWKCenter> center_;
    std::unique_ptr<Progress> progress_;
};

}  // namespace twk::e2e
