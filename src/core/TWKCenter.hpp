#pragma once

// The connection engine: the link to the helper and its installation, one wrapper per helper command
// with the helper's pushes, and the connection sequence that moves the computer from the state in
// force to a chosen server's service or back to direct.
#include <any>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/TWKCtlAppSide.hpp"
#include "core/TWKNetworkStateDescription.hpp"
#include "core/TWKProxyServer.hpp"
#include "platform/dispatch.hpp"
#include "platform/error.hpp"
#include "platform/kvo.hpp"
#include "platform/value.hpp"
#include "platform/xpc/Connection.h"
#include "quarvel/QVIPAddress.hpp"
#include "quarvel/QVPQClient.hpp"

namespace platform {
class DesktopProxy;
class HelperInstaller;
class Defaults;
class NotificationCenter;
}  // namespace platform
class TWKClient;
class TWKProxyCollection;
class TWKCenter;

enum TWKCenterState : int32_t {
    TWKCenterStateNotLoaded = 0,
    TWKCenterStateBusy = 1,
    TWKCenterStateError = 2,
    TWKCenterStateReady = 3,
};

// The context observers of the centre pass.
inline constexpr std::string_view kTWKCenterObsCxt{"kTWKCenterObsCxt"};
// Progress of a connection change; object the centre, user info {"type", "plan-i", "num-plans"}.
inline constexpr std::string_view kTWKCenterProgressUpdateNotification{"kTWKCenterProgressUpdateNotification"};
// Posted on the main queue a while after a change to direct succeeded; object the centre.
inline constexpr std::string_view kTWKShouldConsiderAskingForReviewNotification{
    "kTWKShouldConsiderAskingForReviewNotification"};

// The helper's service label, which the installer is asked for.
inline constexpr std::string_view kTWKCenterHelperLabel{"com.dovrekzo.tarnwick-ctl"};

// Receives what the helper pushes for the interface; called on "TWKCtl_q".
class TWKCenterDelegate {
public:
    virtual ~TWKCenterDelegate() = default;
    virtual void centerVPNUUIDGotLine(TWKCenter* center, const std::optional<std::string>& uuid,
                                      const std::optional<std::string>& line) = 0;
    virtual void centerBroadcast(TWKCenter* center, const std::optional<std::string>& line) = 0;
};

// The sibling application's side of the VPN hand-over, as the connection sequence uses it.
class TWKCenterSibling {
public:
    using Callback = std::function<void(platform::ErrorPtr error, std::optional<platform::Value> reply)>;
    virtual ~TWKCenterSibling() = default;
    // 1: the sibling runs; 0 undetermined; 2 not running.
    virtual int32_t counterpartStatus() = 0;
    // Asks the sibling to release the VPN; the callback runs once.
    virtual void heyKezTarnwickNeedsTheVPN(Callback cb) = 0;
};

// A modal alert: title, message, button titles; the callback gets the index of the button pressed.
using TWKCenterAlertPresenter =
    std::function<void(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                       std::function<void(int64_t index)> cb)>;

struct TWKCenterEnvironment {
    // Empty: the helper's socket (the service mapping, else platform::paths::helperSocket()).
    std::filesystem::path socketPath;
    std::shared_ptr<platform::HelperInstaller> installer;
    // The helper version this application carries; 0 stands for none.
    int64_t embeddedHelperVersion;
    // Empty: platform::paths::installPrefix().
    std::filesystem::path bundlePath;
    TWKCenterAlertPresenter alertPresenter;
    // Null: no sibling (the hand-over answers "nobody home" itself).
    std::shared_ptr<TWKCenterSibling> sibling;
    // Null: the shared instances.
    TWKClient* client = nullptr;
    TWKProxyCollection* store = nullptr;
    platform::Defaults* defaults = nullptr;
    platform::NotificationCenter* notificationCenter = nullptr;

    TWKCenterEnvironment();
};

class TWKCenter : public platform::Observable, public TWKCtlDelegate {
public:
    using ErrorCallback = std::function<void(platform::ErrorPtr error)>;
    using ReplyCallback = std::function<void(platform::ErrorPtr error, std::optional<platform::Value> reply)>;

    explicit TWKCenter(TWKCenterEnvironment environment = TWKCenterEnvironment());
    ~TWKCenter() override;

    // The production centre, made once: with the environment given to setSharedEnvironment, else with
    // the helper's default socket, the installer TARNWICK_HELPER_INSTALL asks for and the sibling link.
    static TWKCenter& sharedCenter();
    // Before the first sharedCenter() only; a later call aborts the process.
    static void setSharedEnvironment(TWKCenterEnvironment environment);

    // Observable: "state", "errorCode", "activeSpec", "standbySpec", "killSwitchTripped".
    int32_t state() const;
    int32_t errorCode() const;
    TWKNetworkStateDescriptionPtr activeSpec() const;
    TWKNetworkStateDescriptionPtr standbySpec() const;
    // Keeps an immutable copy.
    void setStandbySpec(const TWKNetworkStateDescriptionPtr& spec);
    bool killSwitchTripped() const;
    // State 3 and no active state or no service in it.
    bool isDirect() const;

    int64_t embeddedHelperVersion() const { return env_.embeddedHelperVersion; }
    // The helper's socket this centre links to.
    std::filesystem::path socketPath() const;
    TWKCenterDelegate* delegate() const;
    void setDelegate(TWKCenterDelegate* delegate);
    void appendLog(std::string_view text);
    TWKCtlAppSide& ctlAppSide() { return appSide_; }
    // The user's desktop follows the helper's proxies through it; null (the default): none. Not owned.
    void setDesktopProxy(platform::DesktopProxy* applier) { desktopProxy_.store(applier); }
    platform::DesktopProxy* desktopProxy() const { return desktopProxy_.load(); }

    // The link and installation. Blocks its caller as it waits for the helper and the installer.
    void loadWithCB(ErrorCallback cb);

    // The connection sequence.
    void switchToProxy(const TWKProxyServerPtr& server, ErrorCallback cb);
    void switchToProxyService(const TWKProxyServicePtr& service, ErrorCallback cb);
    void flipWithCB(ErrorCallback cb);
    void cancel();
    void resetError();

    // The helper's command wrappers. Callbacks run on "TWKCtl_q", or at once on the calling thread
    // with 20031 while no link is attached. Those given a `wait` (seconds) block their caller instead:
    // the callback runs on the calling thread when the request ends within that time (true), else
    // later on "TWKCtl_q" when it ends, as without a wait (false). Without a wait they give true.
    void ctlGetStatusWithCB(ReplyCallback cb);
    void ctlSetAppBundlePath(const std::string& path, ErrorCallback cb);
    bool ctlGetInstalledHelperVersionWithCB(std::function<void(platform::ErrorPtr, int64_t version)> cb,
                                            std::optional<double> wait = std::nullopt);
    void ctlGetClientsWithCB(ReplyCallback cb);
    void ctlTestBroadcastWithCB(ErrorCallback cb);
    bool ctlDisconnectAllWithCB(ErrorCallback cb, std::optional<double> wait = std::nullopt);
    void ctlGetSetIDsWithCB(
        std::function<void(platform::ErrorPtr, std::optional<platform::Value> sets,
                           std::optional<platform::Value> currentSet)>
            cb);
    void ctlGetInterfaceIDsForSetIDs(const std::optional<platform::Value>& setIDs, ReplyCallback cb);
    bool ctlSetProxyConfig(const platform::Value& config, const std::optional<platform::Value>& interfaces,
                           ErrorCallback cb, std::optional<double> wait = std::nullopt);
    void ctlGetDNSForInterfaces(const std::optional<platform::Value>& interfaces, ReplyCallback cb);
    bool ctlSetDNS(const platform::Value& settings, ErrorCallback cb, std::optional<double> wait = std::nullopt);
    bool ctlRestoreDNSWithCB(ErrorCallback cb, std::optional<double> wait = std::nullopt);
    bool ctlOpenVPNStopFlags(uint32_t flags, std::function<void(platform::ErrorPtr, uint64_t stoppedFlags)> cb,
                             std::optional<double> wait = std::nullopt);
    bool ctlConnectOpenVPNWithConfString(
        const std::optional<std::string>& confString, double timeout, const std::optional<std::string>& stunnelHost,
        int64_t stunnelPort, bool killSwitchTrigger,
        std::function<void(platform::ErrorPtr, int32_t state, std::optional<std::string> uuid)> cb,
        std::optional<double> wait = std::nullopt);
    void ctlDisconnectOpenVPNWithCB(ErrorCallback cb);
    void ctlGetOpenVPNUUIDsWithCB(ReplyCallback cb);
    void ctlKillSwitch(std::optional<bool> onOff, ReplyCallback cb);
    bool ctlSetIPv6Mode(int32_t mode, const std::optional<QVIPAddress>& address, const std::optional<QVIPAddress>& gateway,
                        ErrorCallback cb, std::optional<double> wait = std::nullopt);
    void ctlMasterInstallWithCB(ErrorCallback cb);
    void ctlMasterRemoveWithCB(ErrorCallback cb);

    // Adopts what a "get-status" reply reports as the state in force.
    void populateStateFromCtlDictionary(const platform::Value& dict);

    // TWKCtlDelegate.
    void ctlConnectionInvalidatedForConnection(TWKCtl* ctl, const platform::xpc::ConnectionPtr& connection) override;
    void ctlGotCommandFromServerWithDict(TWKCtl* ctl, const std::string& command,
                                         const std::optional<platform::Value>& dict) override;

    struct Run;
    struct PlanWait;

protected:
    std::any valueForKey(std::string_view key) const override;

private:
    // Load.
    void _loadWithCB(ErrorCallback cb);
    void _unloadThenLoadWithCB(ErrorCallback cb);
    void loadFinalize(const ErrorCallback& cb, platform::ErrorPtr error);
    bool blessHelper(platform::ErrorPtr* error);
    std::filesystem::path bundlePath() const;

    // Wrappers.
    bool sendWrapped(const TWKCtlCommandContract& command, std::optional<platform::Value> data, ReplyCallback cb,
                     std::optional<double> wait = std::nullopt);
    void waitForInflightReplies();

    // Pushes.
    void recordStatusPush(std::optional<std::string> uuid, int32_t status);
    void _handleCommandFromCtl(const std::string& command, const platform::Value& dict);
    TWKProxyServicePtr _proxyServiceForStatus(const platform::Value& status) const;

    // Connection sequence.
    bool admitRun(const ErrorCallback& cb);
    void startRun(const TWKNetworkStateDescriptionPtr& spec, bool sync, ErrorCallback cb);
    void executeRun(const std::shared_ptr<Run>& run);
    void runSequence(const std::shared_ptr<Run>& run);
    bool planLoop(const std::shared_ptr<Run>& run);
    void completion(const std::shared_ptr<Run>& run);
    void runFollowUpLocked();
    void postProgress(std::string type, std::optional<int64_t> planIndex = std::nullopt,
                      std::optional<uint64_t> numPlans = std::nullopt);
    void announceStateAndActiveUnchanged();
    void callOnMain(const ErrorCallback& cb, platform::ErrorPtr error);
    TWKProxyCollection& store() const;
    platform::Defaults& defaults() const;
    platform::NotificationCenter& notificationCenter() const;
    TWKClient& client() const;

    // Changes with their announcements, outside the mutex.
    void setState(int32_t state);
    void setErrorCode(int32_t code);

    TWKCenterEnvironment env_;
    TWKCtlAppSide appSide_;

    mutable std::mutex mutex_;
    int32_t state_ = 0;
    int32_t errorCode_ = 0;
    bool killSwitchTripped_ = false;
    std::mutex killSwitchMutex_;
    int32_t lastStatusReceivedFromCtl_ = 0;
    TWKNetworkStateDescriptionPtr activeSpec_;
    TWKNetworkStateDescriptionPtr standbySpec_;
    TWKCenterDelegate* delegate_ = nullptr;
    std::atomic<platform::DesktopProxy*> desktopProxy_{nullptr};
    platform::dispatch::QueuePtr centerDQ_;
    std::shared_ptr<PlanWait> planWait_;
    QVPQClientReqPtr syncRequest_;  // the running resynchronisation

    // The flip lane: one run at a time; the follow-up of a cancel waits for the cancelled run.
    std::recursive_mutex laneMutex_;
    std::condition_variable_any laneIdle_;
    std::shared_ptr<Run> currentRun_;
    bool followUpPending_ = false;
    bool followUpQueued_ = false;

    // Replies not yet handed to their callbacks; the destructor waits for them, since callbacks use the centre.
    std::mutex inflightMutex_;
    std::condition_variable inflightIdle_;
    int inflight_ = 0;

    // Keeps the centre alive for callbacks that may come late.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
