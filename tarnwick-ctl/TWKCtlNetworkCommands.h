#pragma once

// The helper's commands that change the system proxies, DNS and IPv6 and undo them again, with the
// undo records they keep in the helper's defaults (the network settings' defaults file), so that an
// undo still works after a restart.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults.hpp"
#include "platform/error.hpp"
#include "platform/value.hpp"
#include "quarvel/QVIPAddress.hpp"
#include "quarvel/QVNetworkInterfaceLister.hpp"
#include "tarnwick-ctl/TWKCtlNetworkPrefs.h"

class TWKCtlNetworkCommands {
public:
    // The address and gateway the VPN server pushed to the running connection; none before a push.
    struct PushedIPv6 {
        std::optional<QVIPAddress> address;
        std::optional<QVIPAddress> gateway;
    };

    struct Config {
        // The machine's interfaces; the active ones are the targets of "set-ipv6" (default:
        // QVNetworkInterfaceLister::networkInterfaces).
        std::function<std::vector<QVNetworkInterface>()> interfaceLister;
        // The pushed IPv6 address for mode 8, from the OpenVPN runner of the helper that makes these commands
        // (default: none pushed).
        std::function<PushedIPv6()> pushedIPv6;
    };

    // Missing parts of the configuration get their defaults.
    TWKCtlNetworkCommands();
    explicit TWKCtlNetworkCommands(Config config);

    // The command handlers, given the request's "data" dictionary (null when it had none). Each
    // answers a dictionary, or none and *retErr.
    std::optional<platform::Value> cmdSetProxyConfig(TWKCtlNetworkPrefs& prefs, const platform::Value* args,
                                                     platform::ErrorPtr* retErr);
    std::optional<platform::Value> cmdRestoreProxyConfig(TWKCtlNetworkPrefs& prefs, const platform::Value* args,
                                                         platform::ErrorPtr* retErr);
    std::optional<platform::Value> cmdGetDNS(TWKCtlNetworkPrefs& prefs, const platform::Value* args,
                                             platform::ErrorPtr* retErr);
    std::optional<platform::Value> cmdSetDNS(TWKCtlNetworkPrefs& prefs, const platform::Value* args,
                                             platform::ErrorPtr* retErr);
    std::optional<platform::Value> cmdRestoreDNS(TWKCtlNetworkPrefs& prefs, const platform::Value* args,
                                                 platform::ErrorPtr* retErr);
    std::optional<platform::Value> cmdSetIPv6(TWKCtlNetworkPrefs& prefs, const platform::Value* args,
                                              platform::ErrorPtr* retErr);
    // The network part of "disconnect-all", run after OpenVPN and stunnel were stopped: IPv6 back to
    // Automatic when it was set to Manual, DNS and proxies restored from the records, saved. {} or none
    // and *retErr.
    std::optional<platform::Value> disconnectAllNetwork(TWKCtlNetworkPrefs& prefs, platform::ErrorPtr* retErr);

    // The same with typed arguments. Absent or empty service IDs mean the current location's services
    // (for get-dns: absent means every service, empty means none).
    std::optional<platform::Value> setProxyConfigForInterfaceIDs(TWKCtlNetworkPrefs& prefs,
                                                                 const std::optional<std::vector<std::string>>& ids,
                                                                 const platform::Value* config,
                                                                 platform::ErrorPtr* retErr);
    std::optional<platform::Value> restoreProxyConfig(TWKCtlNetworkPrefs& prefs, platform::ErrorPtr* retErr);
    std::optional<platform::Value> getDNSForInterfaceIDs(TWKCtlNetworkPrefs& prefs,
                                                         const std::optional<std::vector<std::string>>& ids,
                                                         platform::ErrorPtr* retErr);
    std::optional<platform::Value> setDNS(TWKCtlNetworkPrefs& prefs, const platform::Value* settings,
                                          const std::optional<std::vector<std::string>>& ids,
                                          platform::ErrorPtr* retErr);
    std::optional<platform::Value> restoreDNS(TWKCtlNetworkPrefs& prefs, platform::ErrorPtr* retErr);
    // "set-ipv6" after its arguments were read: mode 1 takes the current location's services, any other
    // mode only those whose device is active.
    std::optional<platform::Value> setIPv6(TWKCtlNetworkPrefs& prefs, int32_t mode,
                                           const std::optional<QVIPAddress>& address,
                                           const std::optional<QVIPAddress>& gateway, platform::ErrorPtr* retErr);

    // The helper's defaults, where the records live: the network settings' defaults file.
    static platform::Defaults& defaultsFor(const TWKCtlNetworkPrefs& prefs);
    // Stores the two proxy records in one write, removing one whose value is none; "pw" is left out of
    // every section.
    static void setProxiedInterfaceIDs(platform::Defaults& defaults,
                                       const std::optional<std::vector<std::string>>& ids,
                                       const platform::Value* config);
    // Reads the two proxy records.
    static void getProxiedInterfaceIDs(const platform::Defaults& defaults, std::optional<std::vector<std::string>>* ids,
                                       std::optional<platform::Value>* config);
    // The DNS settings dictionary a client may apply: none, or 20035 with the offending key as detail.
    static platform::ErrorPtr checkDNSSettings(const platform::Value* settings);

private:
    void configIPv6(TWKCtlNetworkPrefs& prefs, int32_t mode, const std::optional<QVIPAddress>& address,
                    const std::optional<QVIPAddress>& gateway, const std::vector<std::string>& targets,
                    platform::ErrorPtr& error);

    Config config_;
};
