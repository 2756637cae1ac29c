#pragma once

// The helper's OpenVPN and stunnel commands ("connect-openvpn", "openvpn-stop", "disconnect-openvpn",
// "get-openvpn-uuids", "master-install", the stop part of "disconnect-all") and the runner delegates
// that turn OpenVPN events into pushes to every client.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codesign/Policy.h"
#include "platform/dispatch.hpp"
#include "platform/error.hpp"
#include "platform/value.hpp"
#include "tarnwick-ctl/KEZDOpenVPN.h"
#include "tarnwick-ctl/KEZDStunnel.h"

class TWKCtlOpenVPNCommands : public KEZDOpenVPNDelegate,
                              public KEZDStunnelDelegate,
                              public std::enable_shared_from_this<TWKCtlOpenVPNCommands> {
    struct PassKey {};

public:
    // Sends a push (command name, dictionary) to every client; must not block.
    using PushFunction = std::function<void(std::string_view command, const platform::Value& dict)>;
    // Trips the kill switch from the caller's thread; pushes "killswitch-changed" itself on success.
    using TripFunction = std::function<void()>;
    // Starts an OpenVPN instance: the UUID, or none (with or without an error).
    using StartFunction = std::function<std::optional<std::string>(std::string_view confString,
                                                                   bool killSwitchTrigger,
                                                                   platform::ErrorPtr* error)>;

    struct Config {
        PushFunction push;
        TripFunction trip;
        // The OpenVPN runner; null: one of its own, made with the policy and bundle path below. Not owned;
        // must outlive this object.
        KEZDOpenVPN* openVPN = nullptr;
        // Empty: the runner's startInstanceWithConfString (obfuscation port -1).
        StartFunction startInstance;
        // The relay's root, policy ("stunnel"), clock and launch queue; also the root "master-install"
        // prepares.
        KEZDStunnel::Config stunnel;
        // The helper's policy ("openssl").
        std::function<const platform::codesign::Policy&()> policy;
        // The recorded application bundle path; none when nothing is recorded.
        std::function<std::optional<std::string>()> appBundlePath;
        // Where completions of the direct path (and of a relay that failed to start) run; null: the
        // main queue.
        platform::dispatch::QueuePtr completionQueue;
    };

    static std::shared_ptr<TWKCtlOpenVPNCommands> make(Config config);
    TWKCtlOpenVPNCommands(PassKey, Config config);
    ~TWKCtlOpenVPNCommands() override;
    TWKCtlOpenVPNCommands(const TWKCtlOpenVPNCommands&) = delete;
    TWKCtlOpenVPNCommands& operator=(const TWKCtlOpenVPNCommands&) = delete;

    KEZDOpenVPN& openVPN() const;

    // Command handlers in the command table's shape: the arguments dictionary (may be null) → the
    // reply dictionary, or none and *retErr.
    // "connect-openvpn": {"uuid", "state": 3}; 20063, 20065, 20066, or 14433 of "com.dovrekzo.kez".
    std::optional<platform::Value> cmdConnectOpenVPN(const platform::Value* args, platform::ErrorPtr* retErr);
    // "openvpn-stop": {"stoppedflags"}.
    std::optional<platform::Value> cmdOpenVPNStop(const platform::Value* args, platform::ErrorPtr* retErr);
    // "disconnect-openvpn": stop by kinds with every flag; {} and never fails.
    std::optional<platform::Value> cmdDisconnectOpenVPN(const platform::Value* args, platform::ErrorPtr* retErr);
    // "get-openvpn-uuids": {"uuids": []}.
    std::optional<platform::Value> cmdGetOpenVPNUUIDs(const platform::Value* args, platform::ErrorPtr* retErr);
    // "master-install": {} or 20073 when no bundle path is recorded.
    std::optional<platform::Value> cmdMasterInstall(const platform::Value* args, platform::ErrorPtr* retErr);
    // The stop part of "disconnect-all": "disconnect-openvpn", then the held relay is stopped and dropped.
    std::optional<platform::Value> disconnectAllStopPart(platform::ErrorPtr* retErr);

    // Typed forms.
    std::optional<platform::Value> connectOpenVPN(const std::string& confString, double timeout,
                                                  const std::optional<std::string>& stunnelHost,
                                                  int64_t stunnelPort, bool killSwitchTrigger,
                                                  platform::ErrorPtr* retErr);
    // Starts OpenVPN directly or behind the relay; the completion (error, UUID) runs at most once, on
    // the completion queue or the relay's thread, never on the caller's stack.
    void openVPNConnectClient(const std::optional<std::string>& stunnelHost, int64_t stunnelPort,
                              bool killSwitchTrigger, const std::string& confString,
                              std::function<void(platform::ErrorPtr, std::optional<std::string>)> completion);
    int32_t openVPNStopWithFlags(int32_t flags);
    // Makes the stunnel tree (etc/stunnel with stunnel.pem, var/run and var/log for nobody:nogroup).
    void prepareStunnelInstallation();
    // Stops and drops the held relay and clears what is pending; true when stopping succeeded.
    bool stopStunnelWithError(platform::ErrorPtr* error);

    // The held relay runner, or null.
    std::shared_ptr<KEZDStunnel> stunnel() const;
    // The subject of the relay's certificate.
    static std::string certificateSubject();

    // KEZDOpenVPNDelegate.
    void openVPNUUIDGotLine(const std::string& uuid, const std::string& line) override;
    void openVPNStatusChangedForUUID(const std::string& uuid) override;
    void openVPNConnectedClientsChangedForUUID(const std::string& uuid) override;
    void openVPNTaskEndedForUUID(const std::string& uuid) override;
    void openVPNDroppedUnexpectedlyForUUIDTripKillSwitch(const std::string& uuid, bool tripKillSwitch) override;

    // KEZDStunnelDelegate.
    void stunnelGotLine(KEZDStunnel& relay, const std::string& line) override;
    void stunnelOpened(KEZDStunnel& relay) override;
    void stunnelClosed(KEZDStunnel& relay, const platform::ErrorPtr& error) override;

private:
    using Completion = std::function<void(platform::ErrorPtr, std::optional<std::string>)>;
    std::optional<std::string> startInstance(std::string_view confString, bool killSwitchTrigger,
                                             platform::ErrorPtr* error);
    void push(std::string_view command, const platform::Value& dict) const;
    // The config with its runner: the given one, else `ownRunner` made for it.
    static Config withRunner(Config config, std::unique_ptr<KEZDOpenVPN>& ownRunner);

    std::unique_ptr<KEZDOpenVPN> ownRunner_;
    const Config config_;

    // The relay fields.
    mutable std::mutex stunnelLock_;
    Completion stunnelCB_;
    std::optional<std::string> stunnelConf_;
    std::shared_ptr<KEZDStunnel> stunnel_;
};
