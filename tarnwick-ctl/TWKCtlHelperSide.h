#pragma once

// The helper's command server: owns the listener, accepts authorised clients, runs each command on
// "TWKCtl_q", answers it, and pushes messages to one client or to all.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crossproject_shared/TWKCtl.h"
#include "crossproject_shared/TWKCtlContract.h"
#include "platform/codesign/Policy.h"
#include "platform/defaults.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"
#include "platform/value.hpp"
#include "platform/xpc/Connection.h"
#include "tarnwick-ctl/TWKCtlNetworkCommands.h"
#include "tarnwick-ctl/TWKCtlNetworkPrefs.h"
#include "tarnwick-ctl/TWKCtlOpenVPNCommands.h"

// The record of the application bundle path, in the policy's "state_dir".
inline constexpr std::string_view kTWKAppBundlePathFileName{"tarnwick-app-bundle-path"};

class TWKCtlHelperSide;

// Whether a handler may wait (the store's lock, a process, the disk) or answers from memory at once.
enum class TWKCtlCommandWait { MayBlock, Never };

// One row of the dispatcher: the command's contract row and its handler, given the argument dictionary
// (null when the request had none). A handler that never waits runs on the connection's own queue;
// the others run on "TWKCtl_q", so that they never hold up the connection or another one.
struct TWKCtlHelperCommand {
    const TWKCtlCommandContract* contract;
    std::optional<platform::Value> (*handler)(TWKCtlHelperSide& server, const platform::Value* args,
                                              platform::ErrorPtr* retErr);
    TWKCtlCommandWait wait = TWKCtlCommandWait::MayBlock;
    std::string_view name() const { return contract->name; }
};

// The refusal line at level 1, at most kTWKCtlRefusalLinesPerWindow per dur::TWKCtlRefusalLogWindow,
// then one summary line per window. Thread-safe.
inline constexpr size_t kTWKCtlRefusalLinesPerWindow = 20;
class TWKCtlRefusalLog {
public:
    TWKCtlRefusalLog();
    ~TWKCtlRefusalLog();
    // `executable` is asked only when the line is written.
    void refused(pid_t pid, uid_t uid, const std::function<std::string()>& executable, std::string_view reason);

private:
    struct State;
    std::shared_ptr<State> state_;
};
// Every command, in the contract's order.
const std::vector<TWKCtlHelperCommand>& TWKCtlHelperCommandTable();
// The row of a command by its exact name; null for none or any other text.
const TWKCtlHelperCommand* TWKCtlHelperCommandNamed(const std::optional<std::string>& name);

class TWKCtlHelperSide : public TWKCtl, public std::enable_shared_from_this<TWKCtlHelperSide> {
public:
    // The policy's settings (state folder, policy file for the client check) are read from it.
    explicit TWKCtlHelperSide(platform::codesign::Policy policy);
    ~TWKCtlHelperSide() override;

    // Made once on first use, with the policy given to setSharedPolicy() before (else the policy file
    // read at that moment).
    static std::shared_ptr<TWKCtlHelperSide> sharedCtlHelperSide();
    static void setSharedPolicy(platform::codesign::Policy policy);

    const platform::codesign::Policy& policy() const { return policy_; }

    // Takes the listener, installs its event handler and resumes it; false when one is already held.
    bool attachService(platform::xpc::ConnectionPtr listener);
    // Checks, registers and resumes a new client; its new UUID, or the all-zero UUID when the client
    // was refused (and cancelled unread).
    platform::UUID attachClientConnection(platform::xpc::ConnectionPtr connection);
    // One event of a client connection.
    void handleEvent(const platform::xpc::Event& event, const platform::UUID& uuid);
    // Parses the arguments and dispatches; on success a dictionary (never none), on failure none and
    // *retErr.
    std::optional<platform::Value> runCommand(const std::optional<std::string>& command,
                                              const std::optional<std::string>& data, platform::ErrorPtr* retErr);
    // 20033 for an unknown or absent command, 20035 for data over the command's limit; null otherwise.
    static platform::ErrorPtr precheckCommand(const std::optional<std::string>& command,
                                              const std::optional<std::string>& data);
    bool detachClientForUUID(const platform::UUID& uuid);
    // Pushes one message to one client: 20041 for an unknown client, 20035 without a command or a
    // dictionary; to the callback, or logged without one.
    void sendCommandWithDict(const std::optional<std::string>& command, const platform::Value* dict,
                             const platform::UUID& uuid, Callback cb);
    // Pushes "broadcast" with the dictionary to every client.
    void broadcast(const platform::Value& dict);
    // The recorded application bundle path, read afresh from its file.
    std::optional<std::string> appBundlePath() const;

    bool detachClientConnectionWithUUID(const platform::UUID& uuid);
    std::vector<platform::UUID> clientUUIDs() const;
    platform::xpc::ConnectionPtr xpcConnectionForUUID(const platform::UUID& uuid) const;

    // Command handlers.
    // The status dictionary; never fails. Reads the records without the store's lock (only the kill
    // switch test takes it).
    std::optional<platform::Value> cmdGetStatusRetErr(platform::ErrorPtr* retErr);
    std::optional<platform::Value> cmdGetVersion(platform::ErrorPtr* retErr);
    // {"clients": one line "<UUID> pid=<pid> uid=<uid> exe=<path>" per client, in table order}.
    std::optional<platform::Value> cmdGetClientsRetErr(platform::ErrorPtr* retErr);
    // {} at once; three "broadcast" pushes follow on "TWKCtl_q", one broadcast step apart.
    std::optional<platform::Value> cmdTestBroadcastRetErr(platform::ErrorPtr* retErr);
    // Lock, list: {"sets": {ID: name}, "currentset": ID}; 20044, the store's errors, 20074.
    std::optional<platform::Value> cmdGetNWSetIDsRetErr(platform::ErrorPtr* retErr);
    // Lock, list: {"ifaceids": [...]} of the given sets (none: every service); 20044, 20043, 20074.
    std::optional<platform::Value> cmdGetNWInterfaceIDsForSetIDs(const std::optional<std::vector<std::string>>& setIDs,
                                                                 platform::ErrorPtr* retErr);
    // {"uuids": []}: the server keeps no list of instances.
    std::optional<platform::Value> cmdGetOpenVPNUUIDsRetErr(platform::ErrorPtr* retErr);
    // Both only log and answer {}.
    std::optional<platform::Value> cmdDisableIPv6(platform::ErrorPtr* retErr);
    std::optional<platform::Value> cmdMasterRemove(platform::ErrorPtr* retErr);
    std::optional<platform::Value> cmdSetAppBundlePath(const std::optional<std::string>& path,
                                                       platform::ErrorPtr* retErr);
    // Undoes the helper's changes: the OpenVPN commands' stop part (every OpenVPN and stunnel process,
    // the relay), then the network commands' restore part (IPv6, DNS, proxies); the first error. Run
    // when a client's connection becomes invalid. A part not wired is skipped.
    virtual std::optional<platform::Value> cmdDisconnectAll(platform::ErrorPtr* retErr);
    // Lock, switch, save, unlock: {"killswitch": on}, or none and the last error (20044, the switch's
    // error or 20000, 20076, 20074).
    std::optional<platform::Value> cmdKillSwitchSetTo(bool on, platform::ErrorPtr* retErr);
    // Lock, test, unlock: {"killswitch": state} plus "rollback" when one is known.
    std::optional<platform::Value> cmdKillSwitchGetStatusRetErr(platform::ErrorPtr* retErr);
    // The command "killswitch": with "onoff" switches, and pushes the new state to every client only
    // when the switch succeeded; without it tests.
    std::optional<platform::Value> cmdKillSwitch(const platform::Value* args, platform::ErrorPtr* retErr);
    // Switches the kill switch on from the caller's thread (an armed connection dropped); on success
    // pushes {"onoff": true} to every client.
    void tripKillSwitch();
    // Pushes "killswitch-changed" {"onoff": on} to every client.
    void pushKillSwitchChanged(bool on);

    // The network settings the commands work on: the one given here, else the shared instance.
    void setNetworkPrefs(std::shared_ptr<TWKCtlNetworkPrefs> prefs);
    std::shared_ptr<TWKCtlNetworkPrefs> networkPrefs();
    // The helper's defaults (the undo records): the network settings' defaults file.
    platform::Defaults& helperDefaults();
    // The OpenVPN runner: the one given here, else one of its own, made with its policy and bundle path.
    void setOpenVPN(std::shared_ptr<KEZDOpenVPN> runner);
    std::shared_ptr<KEZDOpenVPN> openVPN();

    // The proxy, DNS and IPv6 commands, and the OpenVPN and stunnel commands. The shared instance
    // makes both on first use with the system wiring; any other server has only what is given here,
    // and answers their commands with 20033 without them.
    void setNetworkCommands(std::shared_ptr<TWKCtlNetworkCommands> commands);
    std::shared_ptr<TWKCtlNetworkCommands> networkCommands();
    void setOpenVPNCommands(std::shared_ptr<TWKCtlOpenVPNCommands> commands);
    std::shared_ptr<TWKCtlOpenVPNCommands> openVPNCommands();
    // The network commands' wiring to this server: the pushed IPv6 address of openVPN().
    TWKCtlNetworkCommands::Config networkCommandsConfig();
    // The OpenVPN commands' wiring to this server: pushes to every client, the kill-switch trip,
    // openVPN(), the policy, the recorded bundle path, and the relay under the policy's state folder
    // on the main queue. Tests replace parts before making their own.
    TWKCtlOpenVPNCommands::Config openVPNCommandsConfig();
    // Pushes one message to every client, without callbacks.
    void pushToEveryClient(std::string_view command, const platform::Value& dict);

private:
    // Takes the store's lock (20044), runs the body, unlocks (20074 replaces the body's error).
    std::optional<platform::Value> runWithPrefsLocked(
        const std::function<std::optional<platform::Value>(TWKCtlNetworkPrefs&, platform::ErrorPtr*)>& body,
        platform::ErrorPtr* retErr);
    void handleListenerEvent(const platform::xpc::Event& event);
    // 20033 without a row, 20035 for data over its limit; null otherwise.
    static platform::ErrorPtr precheck(const TWKCtlHelperCommand* row, const std::optional<std::string>& data);
    std::optional<platform::Value> run(const TWKCtlHelperCommand* row, const std::optional<std::string>& data,
                                       platform::ErrorPtr* retErr);
    void runAndReply(const TWKCtlHelperCommand& row, const std::optional<std::string>& command,
                     const std::optional<std::string>& data, std::optional<platform::xpc::Message> reply,
                     const platform::xpc::ConnectionPtr& remote);

    const platform::codesign::Policy policy_;

    // On the I/O thread, right after accept: the uid and group rule against the cached policy.
    bool admitPeer(const platform::xpc::PeerCredentials& peer);
    void logPolicyProblem(const std::string& reason);

    platform::codesign::ClientRuleCache clientRule_;
    TWKCtlRefusalLog refusals_;

    std::mutex serviceLock_;
    platform::xpc::ConnectionPtr service_;

    std::mutex networkPrefsLock_;
    std::shared_ptr<TWKCtlNetworkPrefs> networkPrefs_;
    std::shared_ptr<KEZDOpenVPN> openVPN_;
    // After the runner, so they go first.
    bool systemWiring_ = false;
    std::shared_ptr<TWKCtlNetworkCommands> networkCommands_;
    std::shared_ptr<TWKCtlOpenVPNCommands> openVPNCommands_;

    mutable std::mutex clientsLock_;
    std::map<platform::UUID, platform::xpc::ConnectionPtr> clients_;
};
