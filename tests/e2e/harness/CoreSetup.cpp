/*
 * Builds and tears down the surroundings in which the connection engine runs against a real helper
 * and a local service double. useApplicationFolders redirects the process's environment to private
 * folders; CoreSetup::start then brings up the double, the helper and the centre, each using what
 * the one before it provides. installAccount and addOwnServer work on that running set-up, and
 * stop() undoes it from the centre back to the double. Callbacks and notifications are stored by
 * Outcome and Progress under a mutex, and each then wakes the main queue so that a test pumping it
 * sees the change.
 */
#include "harness/CoreSetup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/TWKPrefs.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKReg.hpp"
#include "core/TWKSettings.hpp"
#include "pki/AccountIdentity.h"
#include "pki/Pki.h"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/helper_installer.hpp"
#include "platform/keychain.hpp"
#include "quarvel/QVLog.hpp"

namespace twk::e2e {

namespace fs = std::filesystem;
namespace dispatch = platform::dispatch;
using platform::ErrorPtr;
using platform::Value;

namespace {

constexpr double kWait = 60;  // liveness bound

// The empty block gives a pumping main queue something to run, so a waiter can look at its
// condition again promptly.
void wakeMain() { dispatch::mainQueue()->async([] {}); }

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The returned names come from the same table as the variables set, so a folder added there
// reaches the inner part's environment as well.
std::vector<std::string> useApplicationFolders(const fs::path& root) {
    const fs::path home = root / "home";
    // The empty entry stands for the home folder itself.
    for (const char* sub : {"", "config", "data", "state", "cache", "runtime", "resources", "tmp"}) {
        std::error_code ec;
        fs::create_directories(home / sub, ec);
    }
    ::chmod((home / "runtime").c_str(), 0700);
    const std::vector<std::pair<std::string, fs::path>> folders{
        {"HOME", home},
        {"XDG_CONFIG_HOME", home / "config"},
        {"XDG_DATA_HOME", home / "data"},
        {"XDG_STATE_HOME", home / "state"},
        {"XDG_CACHE_HOME", home / "cache"},
        {"XDG_RUNTIME_DIR", home / "runtime"},
        {"TARNWICK_RESOURCES", home / "resources"},
        {"TMPDIR", home / "tmp"},
    };
    std::vector<std::string> names;
    for (const auto& [name, path] : folders) {
        ::setenv(name.c_str(), path.c_str(), 1);
        names.push_back(name);
    }
    return names;
}

// ---- Outcome ----

void Outcome::finish(ErrorPtr e, std::optional<Value> r) {
    {
        // The fields are filled in under the lock together with `done`, so whoever sees isDone()
        // return true also sees the final error and reply. The lock is released before the main
        // queue is woken.
        std::lock_guard g(mutex);
        done = true;
        error = std::move(e);
        reply = std::move(r);
        finishedAt = std::chrono::steady_clock::now();
    }
    wakeMain();
}

bool Outcome::isDone() {
    std::lock_guard g(mutex);
    return done;
}

// Returns as soon as finish() has run; the bound matters only when the callback never comes, and
// then the result is false.
bool Outcome::wait(double bound) { return dispatch::pumpMainUntil([this] { return isDone(); }, bound); }

// ---- Progress ----

Progress::Progress(TWKCenter& center) {
    token_ = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(kTWKCenterProgressUpdateNotification), &center, nullptr, [this](const platform::Notification& n) {
            // The time is taken before the lock, so waiting for a reader does not shift the
            // recorded arrival.
            const auto now = std::chrono::steady_clock::now();
            std::string text;
            if (const auto* type = n.userInfo.get<std::string>("type")) text = *type;
            // The plan number is appended when there is one: type "connect" with plan 2 is stored
            // as "connect 2", without a plan as "connect".
            if (const auto* plan = n.userInfo.get<int64_t>("plan-i")) text += " " + std::to_string(*plan);
            {
                std::lock_guard g(mutex_);
                // Text and time are added under one lock, which keeps equal indexes in the two
                // lists belonging together; arrival() relies on this, and clear() empties both.
                texts_.push_back(text);
                times_.push_back(now);
            }
            wakeMain();
        });
}

std::vector<std::string> Progress::texts() const {
    std::lock_guard g(mutex_);
    return texts_;
}

// Compares whole texts, so "connect" does not find "connect 2". It searches the copy made by
// texts(), which takes the lock itself; holding the non-recursive mutex here as well would
// deadlock.
bool Progress::contains(const std::string& text) const {
    const auto all = texts();
    return std::find(all.begin(), all.end(), text) != all.end();
}

std::optional<std::chrono::steady_clock::time_point> Progress::arrival(const std::string& text) const {
    std::lock_guard g(mutex_);
    for (size_t i = 0; i < texts_.size(); ++i) {
        if (texts_[i] == text) return times_[i];
    }
    return std::nullopt;
}

void Progress::clear() {
    std::lock_guard g(mutex_);
    texts_.clear();
    times_.clear();
}

std::string Progress::describe() const {
    std::string out;
    for (const auto& t : texts()) out += "[" + t + "] ";
    return out;
}

// ---- CoreSetup ----

void CoreSetup::registerDefaults() {
    platform::keychain::setDefaultStore(platform::keychain::makeMemoryStore());
    platform::Defaults::standard().registerDefaults(TWKCoreDefaultDefaults());
}

CoreSetup::CoreSetup() = default;

CoreSetup::~CoreSetup() { stop(); }

// On false, the parts already started stay up until stop() or the destructor. center(), progress()
// and helper() dereference their pointers, so they may be used only after this has succeeded.
bool CoreSetup::start(const fs::path& program, const fs::path& dir, const std::vector<fs::path>& clients,
                      std::string* why) {
    twk::service::Options options;
    options.stateDir = dir / "service";
    if (!service_.start(options, why)) return false;
    platform::Defaults& d = platform::Defaults::standard();
    // The address and the authority file are read from the running double, so these defaults can
    // be set only after it has started, and are in place before the centre is built.
    d.setString(kTWKSettingServiceURL, service_.url());
    d.setString(kTWKSettingServiceCAFile, service_.caFile());
    d.setInteger(kTWKPrefsStunnelMode, 0);
    d.setInteger(kTWKPrefsIPv6Management, 0);

    helper_ = std::make_unique<HelperProcess>(program, dir / "helper", clients);
    if (!helper_->start(why)) return false;

    TWKCenterEnvironment centerEnv;
    centerEnv.socketPath = helper_->socket().string();
    centerEnv.installer = std::make_shared<platform::NeverHelperInstaller>(
        [](int32_t level, std::string_view text) { QVLog(level, "{}", text); });
    // Answers at once with button 0 instead of showing anything, so no alert can hold up an
    // unattended run.
    centerEnv.alertPresenter = [](const std::string&, const std::string&, const std::vector<std::string>&,
                                  std::function<void(int64_t)> cb) { cb(0); };
    center_ = std::make_unique<TWKCenter>(std::move(centerEnv));
    progress_ = std::make_unique<Progress>(*center_);
    return true;
}

// Needs a successful start(), because the account is created in the running double. Blocks while
// pumping the main queue, up to kWait.
bool CoreSetup::installAccount(const fs::path& pkiDir, std::string* why) {
    auto fail = [why](std::string reason) {
        if (why != nullptr) *why = std::move(reason);
        return false;
    };
    twk::testpki::Pki pki;
    pki.dir = pkiDir;
    pki.caPem = readText(pkiDir / "ca.crt");
    pki.clientCertPem = readText(pkiDir / "client.crt");
    pki.clientKeyPem = readText(pkiDir / "client.key");
    // readText gives empty text for a missing file, so a folder without a PKI is caught here with
    // its path in the reason.
    if (pki.caPem.empty() || pki.clientKeyPem.empty()) return fail("no PKI in " + pkiDir.string());
    if (!twk::testpki::installAccountIdentity(pki, why)) return false;

    const std::string code = service_.createAccount("e2e@example.org")["regcode"];
    Outcome loaded;
    TWKReg::sharedReg().loadFromServerWithRegcode(code, [&loaded](ErrorPtr e) { loaded.finish(std::move(e)); });
    // A callback that never came and a callback with an error are reported as different reasons.
    if (!loaded.wait(kWait)) return fail("no callback from loading the account");
    if (loaded.error) return fail("loading the account: " + loaded.error->localizedDescription());
    return true;
}

// Returns null, and adds nothing to the collection, when no server could be made from the
// dictionary.
TWKProxyServerPtr CoreSetup::addOwnServer(const std::string& address, const std::string& name) {
    TWKProxyServerPtr server = TWKProxyServer::initWithJSONDict(Value{
        {"proxyType", 1}, {"shortName", name}, {"hostname", address}, {"IP", address}, {"serviceTypes", 7}});
    if (server != nullptr) TWKProxyCollection::sharedProxyCollection().addProxy(server, false);
    return server;
}

// Repeated calls, and calls after a failed start(), are fine: resetting an empty pointer does
// nothing, and the helper part is skipped once helper_ is null.
void CoreSetup::stop(bool printHelperOutput) {
    // The centre waits for a running change before it goes.
    progress_.reset();
    center_.reset();
    if (helper_) {
        if (printHelperOutput) {
            // Printed before the helper is stopped and released, since the log path and the
            // captured output are reached through that object.
            std::printf("--- helper log ---\n%s\n--- helper stderr ---\n%s\n", tail(helper_->logFile()).c_str(),
                        helper_->standardError().c_str());
        }
        helper_->stop();
        helper_.reset();
    }
    service_.stop();
}

}  // namespace twk::e2e
