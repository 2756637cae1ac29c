// The centre's fields and observation, the helper link and the load with the helper's installation.
#include <sys/un.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "core/TWKCenter.hpp"
#include "core/TWKClient.hpp"
#include "core/TWKKezComm.hpp"
#include "core/TWKProxyCollection.hpp"
#include "crossproject_shared/TWKCtlContract.h"
#include "crossproject_shared/TWKErrors.hpp"
#include "platform/defaults.hpp"
#include "platform/durations.hpp"
#include "platform/format.hpp"
#include "platform/helper_installer.hpp"
#include "platform/notifications.hpp"
#include "platform/paths.hpp"
#include "quarvel/QVLog.hpp"

namespace xpc = platform::xpc;
using platform::ErrorPtr;
using platform::Value;

namespace {

// Lets the log lines take an error that may be null, which must not be dereferenced.
std::string describe(const ErrorPtr& error) { return error ? fmt::format("{}", *error) : std::string("(null)"); }

// sun_path holds 108 bytes with the final NUL.
constexpr size_t kMaxSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;

}  // namespace

TWKCenterEnvironment::TWKCenterEnvironment() : embeddedHelperVersion(kTWKHelperVersion) {}

// Contacts nothing: the queue and the helper link come with loadWithCB, and until then flips are
// refused.
TWKCenter::TWKCenter(TWKCenterEnvironment environment) : env_(std::move(environment)) {}

TWKCenter::~TWKCenter() {
    // Without the link every pending and later command fails at once, so a running run and a cancel's
    // follow-up end quickly; both refer to the centre until the lane is free.
    appSide_.setDelegate(nullptr);
    appSide_.shutdown();
    // Waits for a current run and also for a cancel whose disconnect is unanswered or whose
    // follow-up is queued. Checking the run alone would miss the moment between two runs.
    std::unique_lock lane(laneMutex_);
    laneIdle_.wait(lane, [this] { return currentRun_ == nullptr && !followUpQueued_ && !followUpPending_; });
    // The lane must be free before the next wait, because a reply handler such as the one in
    // cancel() takes it.
    lane.unlock();
    waitForInflightReplies();
}

namespace {

std::mutex gSharedMutex;
// Set in the same locked step that takes the environment, so a call to setSharedEnvironment either
// comes in time to be used or aborts; it is never silently lost.
bool gSharedMade = false;
std::optional<TWKCenterEnvironment> gSharedEnvironment;

}  // namespace

void TWKCenter::setSharedEnvironment(TWKCenterEnvironment environment) {
    std::lock_guard g(gSharedMutex);
    if (gSharedMade) {
        std::fprintf(stderr, "TWKCenter: shared environment set too late\n");
        std::fflush(stderr);
        std::abort();
    }
    gSharedEnvironment = std::move(environment);
}

TWKCenter& TWKCenter::sharedCenter() {
    // The static initialiser runs once even with several threads calling. The object is never
    // deleted, so its destructor and the waits in it do not run at process exit.
    static TWKCenter* center = [] {
        TWKCenterEnvironment environment;
        {
            std::lock_guard g(gSharedMutex);
            gSharedMade = true;
            if (gSharedEnvironment) {
                environment = std::move(*gSharedEnvironment);
                gSharedEnvironment.reset();
            } else {
                environment.installer = platform::makeDefaultHelperInstaller(
                    [](int32_t level, std::string_view text) { QVLog(level, "{}", text); });
                // Both live for the whole process.
                environment.sibling =
                    std::shared_ptr<TWKCenterSibling>(&TWKKezComm::sharedComm(), [](TWKCenterSibling*) {});
            }
        }
        return new TWKCenter(std::move(environment));
    }();
    return *center;
}

// Observation.

int32_t TWKCenter::state() const {
    std::lock_guard g(mutex_);
    return state_;
}

int32_t TWKCenter::errorCode() const {
    std::lock_guard g(mutex_);
    return errorCode_;
}

TWKNetworkStateDescriptionPtr TWKCenter::activeSpec() const {
    std::lock_guard g(mutex_);
    return activeSpec_;
}

TWKNetworkStateDescriptionPtr TWKCenter::standbySpec() const {
    std::lock_guard g(mutex_);
    return standbySpec_;
}

void TWKCenter::setStandbySpec(const TWKNetworkStateDescriptionPtr& spec) {
    // Stores a copy, so that later changes to the caller's object do not reach the pending target.
    // Null clears the standby.
    TWKNetworkStateDescriptionPtr kept = spec ? spec->copy() : nullptr;
    willChange("standbySpec");
    {
        std::lock_guard g(mutex_);
        standbySpec_ = std::move(kept);
    }
    didChange("standbySpec");
}

bool TWKCenter::killSwitchTripped() const {
    std::lock_guard g(mutex_);
    return killSwitchTripped_;
}

bool TWKCenter::isDirect() const {
    std::lock_guard g(mutex_);
    // Needs the ready state as well: after a failed run the active spec is null, yet the centre
    // does not report itself as direct.
    return state_ == TWKCenterStateReady && (activeSpec_ == nullptr || activeSpec_->proxy() == nullptr);
}

TWKCenterDelegate* TWKCenter::delegate() const {
    std::lock_guard g(mutex_);
    return delegate_;
}

void TWKCenter::setDelegate(TWKCenterDelegate* delegate) {
    std::lock_guard g(mutex_);
    delegate_ = delegate;
}

void TWKCenter::appendLog(std::string_view text) { QVLog(1, "{}", text); }

// The value's type follows the field, so a caller must cast to exactly that type, int32_t for
// state and errorCode for example. An unknown key gives an empty value.
std::any TWKCenter::valueForKey(std::string_view key) const {
    std::lock_guard g(mutex_);
    if (key == "state") return state_;
    if (key == "errorCode") return errorCode_;
    if (key == "activeSpec") return activeSpec_;
    if (key == "standbySpec") return standbySpec_;
    if (key == "killSwitchTripped") return killSwitchTripped_;
    return {};
}

// The notices are sent outside mutex_, since an observer that reads state() from one would
// otherwise lock it a second time.
void TWKCenter::setState(int32_t state) {
    willChange("state");
    {
        std::lock_guard g(mutex_);
        state_ = state;
    }
    didChange("state");
}

void TWKCenter::setErrorCode(int32_t code) {
    willChange("errorCode");
    {
        std::lock_guard g(mutex_);
        errorCode_ = code;
    }
    didChange("errorCode");
}

// Here and in the next three accessors, a null pointer in the environment selects the process-wide
// instance, while a set one must outlive the centre.
TWKProxyCollection& TWKCenter::store() const {
    return env_.store != nullptr ? *env_.store : TWKProxyCollection::sharedProxyCollection();
}

platform::Defaults& TWKCenter::defaults() const {
    return env_.defaults != nullptr ? *env_.defaults : platform::Defaults::standard();
}

platform::NotificationCenter& TWKCenter::notificationCenter() const {
    return env_.notificationCenter != nullptr ? *env_.notificationCenter : platform::NotificationCenter::defaultCenter();
}

TWKClient& TWKCenter::client() const {
    return env_.client != nullptr ? *env_.client : TWKClient::sharedDisableProxiesClient();
}

std::filesystem::path TWKCenter::socketPath() const {
    // An explicit path wins, then the one registered for the service name, then the default helper
    // socket.
    if (!env_.socketPath.empty()) return env_.socketPath;
    return xpc::Connection::serviceSocketPath(kTWKCtlServiceName).value_or(platform::paths::helperSocket());
}

std::filesystem::path TWKCenter::bundlePath() const {
    return env_.bundlePath.empty() ? platform::paths::installPrefix() : env_.bundlePath;
}

// The link.

void TWKCenter::ctlConnectionInvalidatedForConnection(TWKCtl* ctl, const xpc::ConnectionPtr& connection) {
    QVLog(1, "Connection invalidated in <TWKCenter: {}>", static_cast<const void*>(this));
    // Notices from a different TWKCtl are logged and otherwise ignored.
    if (ctl == &appSide_) appSide_.forgetConnection(connection);
}

// The load.

void TWKCenter::loadWithCB(ErrorCallback cb) {
    platform::dispatch::QueuePtr queue;
    int32_t state = 0;
    {
        std::lock_guard g(mutex_);
        // Created on the first load and kept for later ones; its absence is how flipWithCB knows
        // that no load took place. It has to be concurrent, because a run blocks one of its
        // threads while waiting for a block delayed on the same queue.
        if (!centerDQ_) centerDQ_ = platform::dispatch::concurrentQueue("TWKCenter_q");
        queue = centerDQ_;
        state = state_;
    }
    switch (state) {
        case TWKCenterStateNotLoaded:
            _loadWithCB(std::move(cb));
            return;
        // A load during a run or another load is refused without touching either. The callback
        // goes through the queue, so it does not run inside the caller's own call.
        case TWKCenterStateBusy:
            if (cb) {
                queue->async([cb = std::move(cb)] { cb(TWKErrors::errorWithCode(TWKErrorCode::invalid_state)); });
            }
            return;
        // Ready and error both end up here: the old link is dropped and a fresh load begins.
        default:
            _unloadThenLoadWithCB(std::move(cb));
            return;
    }
}

void TWKCenter::_unloadThenLoadWithCB(ErrorCallback cb) {
    setState(TWKCenterStateBusy);
    appSide_.detachXPCConnection();
    appSide_.setDelegate(nullptr);
    // _loadWithCB refuses to start while busy, so the state returns to ready first. Busy covered
    // the detaching, to keep flips out.
    setState(TWKCenterStateReady);
    _loadWithCB(std::move(cb));
}

bool TWKCenter::blessHelper(ErrorPtr* error) {
    int authStatus = -1;
    ErrorPtr blessError;
    // Without an installer this fails with a null error, and _loadWithCB then reports
    // failed_to_bless_helper in its place.
    bool ok = env_.installer != nullptr &&
              env_.installer->blessHelperWithLabel(std::string(kTWKCenterHelperLabel), &authStatus, &blessError);
    if (ok) return true;
    if (blessError == nullptr) {
        appendLog(fmt::format("Failed to create AuthorizationRef. Error code: {}", authStatus));
    }
    platform::setError(error, std::move(blessError));
    return false;
}

// Does most of its work on the calling thread, including both version waits, the installation and
// the pause. Only the last command is asynchronous. Once busy has been set, each way out goes
// through loadFinalize, which is what ends that state.
void TWKCenter::_loadWithCB(ErrorCallback cb) {
    if (state() == TWKCenterStateBusy) {
        ErrorPtr error = TWKErrors::errorWithCode(TWKErrorCode::unable_to_load_center_because_busy);
        QVLog(8, "Error in _loadWithCB: : {}", *error);
        platform::dispatch::QueuePtr queue;
        {
            std::lock_guard g(mutex_);
            queue = centerDQ_;
        }
        if (cb) queue->async([cb = std::move(cb), error] { cb(error); });
        return;
    }
    setState(TWKCenterStateBusy);

    const std::filesystem::path path = socketPath();
    // The path must leave room for the final NUL: 107 bytes are accepted and 108 refused.
    if (path.empty() || !path.is_absolute() || path.native().size() > kMaxSocketPathBytes) {
        loadFinalize(cb, TWKErrors::errorWithCode(TWKErrorCode::failed_to_create_xpc_connection));
        return;
    }
    // Used for the first link and again after an installation. The delegate is set before
    // attaching, so an invalidation right afterwards is already reported to the centre.
    auto connect = [&]() -> bool {
        xpc::ConnectionPtr connection = xpc::Connection::createWithSocketPath(path, nullptr, xpc::Connection::kPrivileged);
        appSide_.setDelegate(this);
        return connection != nullptr && appSide_.attachXPCToConnection(connection);
    };
    if (!connect()) {
        loadFinalize(cb, TWKErrors::errorWithCode(TWKErrorCode::failed_to_attach_xpc_connection));
        return;
    }

    using VersionResult = std::pair<ErrorPtr, int64_t>;
    const int64_t embedded = env_.embeddedHelperVersion;
    // An empty result means no answer in time, as distinct from an answer that carries an error.
    // The result box is shared and the version captured by value, because a late reply may arrive
    // after this method has returned.
    auto askVersion = [this, embedded]() -> std::optional<VersionResult> {
        auto result = std::make_shared<VersionResult>();
        const bool answered = ctlGetInstalledHelperVersionWithCB(
            [result, embedded](ErrorPtr error, int64_t version) {
                QVLog(1, "bundled: {}  installed: {} . Error: {}", embedded, version, describe(error));
                *result = {std::move(error), version};
            },
            platform::seconds(platform::dur::TWKCenterVersionWait));
        if (!answered) return std::nullopt;
        return *result;
    };

    std::optional<VersionResult> first = askVersion();
    ErrorPtr firstError;
    int64_t installed = 0;
    if (!first) {
        // A timeout is turned into an error here, which leads to an installation rather than to a
        // failed load.
        firstError = TWKErrors::errorWithCode(TWKErrorCode::timeout, "Block error 99");
        QVLog(8, "ERROR: Timed out waiting for installed version");
    } else {
        firstError = first->first;
        installed = first->second;
    }

    // With an embedded version of 5, an installed 4 triggers the installation, while 5 and 6 are
    // accepted. Any error triggers it too, whatever version came with it.
    if (firstError != nullptr || installed < embedded) {
        ErrorPtr blessError;
        if (!blessHelper(&blessError)) {
            loadFinalize(cb, blessError ? blessError : TWKErrors::errorWithCode(TWKErrorCode::failed_to_bless_helper));
            return;
        }
        // The link belongs to the helper that was there before the installation, so it is dropped
        // and a new one is made after the pause.
        appSide_.detachXPCConnection();
        platform::dispatch::sleepFor(platform::seconds(platform::dur::TWKCenterReconnectPause));
        if (!connect()) {
            QVLog(8, "ERROR: failed to attachXPCToConnection:{}", path.string());
            loadFinalize(cb, TWKErrors::errorWithCode(TWKErrorCode::failed_to_attach_xpc_connection));
            return;
        }
        std::optional<VersionResult> second = askVersion();
        // On the second try there is no further fallback: silence or an error ends the load. A
        // version that is still too old is only logged, and the load goes on.
        if (!second) {
            QVLog(8, "ERROR: Timed out");
            loadFinalize(cb, TWKErrors::errorWithCode(TWKErrorCode::timeout));
            return;
        }
        if (second->first != nullptr) {
            loadFinalize(cb, second->first);
            return;
        }
        if (second->second < embedded) {
            QVLog(8,
                  "After loading TWKCenter, we still show a newer version of the helper. Ignoring, but not "
                  "optimistically.");
        }
    }

    const std::string bundle = bundlePath().string();
    QVLog(1, "Setting app bundle path to {}", bundle);
    // The load is finished by this reply, so the centre stays busy until it comes, and an error in
    // it fails the load.
    ctlSetAppBundlePath(bundle, [this, cb](ErrorPtr error) { loadFinalize(cb, std::move(error)); });
}

// The common end of a load: it turns the outcome into ready or error, announces it, and calls back
// last, on whatever thread it was entered.
void TWKCenter::loadFinalize(const ErrorCallback& cb, ErrorPtr error) {
    QVLog(1, "TWKCenter load: hitting loadbail with {}", describe(error));
    const int32_t newState = error ? TWKCenterStateError : TWKCenterStateReady;
    if (newState != state()) {
        willChange("state");
        if (error) willChange("errorCode");
        {
            std::lock_guard g(mutex_);
            state_ = newState;
            // Takes the error's own code, unlike a failed run, where completion stores one fixed
            // code.
            if (error) errorCode_ = static_cast<int32_t>(error->code);
        }
        if (error) didChange("errorCode");
        didChange("state");
    }
    if (newState == TWKCenterStateReady) {
        std::weak_ptr<bool> alive = alive_;
        // The further installation starts after a delay and its result is only logged, so the load
        // counts as successful without it. The token covers a centre destroyed before the delay is
        // over.
        platform::dispatch::mainQueue()->after(platform::seconds(platform::dur::TWKCenterMasterInstallDelay), [this, alive] {
            if (alive.expired()) return;
            ctlMasterInstallWithCB([](ErrorPtr error) {
                if (error) {
                    QVLog(8, "Following successful connection to our helper tool, installation failed with {}", *error);
                } else {
                    QVLog(1, "Following successful connection to our helper tool, we installed successfully.");
                }
            });
        });
    }
    if (cb) cb(std::move(error));
}
