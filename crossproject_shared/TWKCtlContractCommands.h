#pragma once

// One row per helper command: its name, the largest "data" it takes, and the keys of its data and of
// its reply. The helper's command table, its check before parsing and the application's wrappers all
// take names and limits from here. Included by TWKCtlContract.h, after the names and keys.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>

// The largest "data" a command takes: a configuration text of at most 256 KiB and its JSON for
// "connect-openvpn", 64 KiB for every other command. Larger data is answered 20035 unparsed.
inline constexpr size_t kTWKCtlMaxConfigTextBytes = 256 * 1024;
inline constexpr size_t kTWKCtlMaxConnectOpenVPNDataBytes = kTWKCtlMaxConfigTextBytes + 4 * 1024;
inline constexpr size_t kTWKCtlMaxCommandDataBytes = 64 * 1024;

// A short fixed list of dictionary keys.
class TWKCtlKeyList {
public:
    static constexpr size_t kCapacity = 12;
    constexpr TWKCtlKeyList() = default;
    constexpr TWKCtlKeyList(std::initializer_list<std::string_view> keys) {
        for (std::string_view key : keys) keys_[count_++] = key;
    }
    constexpr const std::string_view* begin() const { return keys_.data(); }
    constexpr const std::string_view* end() const { return keys_.data() + count_; }
    constexpr size_t size() const { return count_; }
    constexpr bool contains(std::string_view key) const {
        for (std::string_view k : *this) {
            if (k == key) return true;
        }
        return false;
    }

private:
    std::array<std::string_view, kCapacity> keys_{};
    size_t count_ = 0;
};

struct TWKCtlCommandContract {
    std::string_view name;
    size_t maxDataBytes = kTWKCtlMaxCommandDataBytes;
    TWKCtlKeyList dataKeys;
    TWKCtlKeyList replyKeys;
    // The reply's keys are the interface IDs asked for, not fixed names.
    bool replyKeyedByInterface = false;
};

// Every command, in dispatch order.
inline constexpr std::array kTWKCtlCommands{
    TWKCtlCommandContract{kTWKCtlCommandGetStatus, kTWKCtlMaxCommandDataBytes, {},
                          {kTWKCtlStatusAppBundlePath, kTWKCtlStatusClients, kTWKCtlStatusProxiedInterfaceIDs,
                           kTWKCtlStatusProxyConf, kTWKCtlStatusRestoreDNSSettings, kTWKCtlStatusDNSSettings,
                           kTWKCtlStatusNumInstances, kTWKCtlStatusInstances, kTWKCtlStatusKillSwitch,
                           kTWKCtlStatusIPv6Unimplemented}},
    TWKCtlCommandContract{kTWKCtlCommandSetAppBundlePath, kTWKCtlMaxCommandDataBytes, {kTWKCtlArgPath}, {}},
    TWKCtlCommandContract{kTWKCtlCommandGetVersion, kTWKCtlMaxCommandDataBytes, {}, {kTWKCtlReplyVersion}},
    TWKCtlCommandContract{kTWKCtlCommandGetClients, kTWKCtlMaxCommandDataBytes, {}, {kTWKCtlReplyClients}},
    TWKCtlCommandContract{kTWKCtlCommandTestBroadcast, kTWKCtlMaxCommandDataBytes, {}, {}},
    TWKCtlCommandContract{kTWKCtlCommandDisconnectAll, kTWKCtlMaxCommandDataBytes, {}, {}},
    TWKCtlCommandContract{kTWKCtlCommandGetNWSetIDs, kTWKCtlMaxCommandDataBytes, {},
                          {kTWKCtlReplySets, kTWKCtlReplyCurrentSet}},
    TWKCtlCommandContract{kTWKCtlCommandGetNWInterfaceIDs, kTWKCtlMaxCommandDataBytes, {kTWKCtlArgSetIDs},
                          {kTWKCtlReplyInterfaceIDs}},
    TWKCtlCommandContract{kTWKCtlCommandSetProxyConfig, kTWKCtlMaxCommandDataBytes,
                          {kTWKCtlNetArgProxyConfig, kTWKCtlNetArgInterfaceIDs}, {}},
    TWKCtlCommandContract{kTWKCtlCommandRestoreProxyConfig, kTWKCtlMaxCommandDataBytes, {}, {}},
    TWKCtlCommandContract{kTWKCtlCommandOpenVPNStop, kTWKCtlMaxCommandDataBytes, {kTWKCtlArgFlags},
                          {kTWKCtlReplyStoppedFlags}},
    TWKCtlCommandContract{kTWKCtlCommandGetDNS, kTWKCtlMaxCommandDataBytes, {kTWKCtlNetArgInterfaceIDs}, {}, true},
    TWKCtlCommandContract{kTWKCtlCommandSetDNS, kTWKCtlMaxCommandDataBytes,
                          {kTWKCtlNetArgDNSSettings, kTWKCtlNetArgInterfaceIDs}, {}},
    TWKCtlCommandContract{kTWKCtlCommandRestoreDNS, kTWKCtlMaxCommandDataBytes, {}, {}},
    TWKCtlCommandContract{kTWKCtlCommandConnectOpenVPN, kTWKCtlMaxConnectOpenVPNDataBytes,
                          {kTWKCtlArgConfStr, kTWKCtlArgTimeout, kTWKCtlArgStunnelHost, kTWKCtlArgStunnelPort,
                           kTWKCtlArgKillSwitchTrigger},
                          {kTWKCtlReplyUUID, kTWKCtlReplyState}},
    TWKCtlCommandContract{kTWKCtlCommandDisconnectOpenVPN, kTWKCtlMaxCommandDataBytes, {}, {}},
    TWKCtlCommandContract{kTWKCtlCommandGetOpenVPNUUIDs, kTWKCtlMaxCommandDataBytes, {}, {kTWKCtlReplyUUIDs}},
    TWKCtlCommandContract{kTWKCtlCommandKillSwitch, kTWKCtlMaxCommandDataBytes, {kTWKCtlArgOnOff},
                          {kTWKCtlReplyKillSwitch, kTWKCtlReplyRollback}},
    TWKCtlCommandContract{kTWKCtlCommandSetIPv6, kTWKCtlMaxCommandDataBytes,
                          {kTWKCtlNetArgTarnwickIPs, kTWKCtlNetArgIPv6Mode, kTWKCtlNetArgIPv6Address,
                           kTWKCtlNetArgIPv6Gateway},
                          {}},
    TWKCtlCommandContract{kTWKCtlCommandDisableIPv6, kTWKCtlMaxCommandDataBytes, {}, {}},
    TWKCtlCommandContract{kTWKCtlCommandMasterInstall, kTWKCtlMaxCommandDataBytes, {}, {}},
    TWKCtlCommandContract{kTWKCtlCommandMasterRemove, kTWKCtlMaxCommandDataBytes, {}, {}},
};

// The index of a command's row by its exact name; kTWKCtlCommands.size() for any other text.
constexpr size_t TWKCtlCommandIndex(std::string_view name) {
    size_t i = 0;
    while (i < kTWKCtlCommands.size() && kTWKCtlCommands[i].name != name) ++i;
    return i;
}

// The row of a command by its exact name; none for any other text.
inline const TWKCtlCommandContract* TWKCtlCommandNamed(std::string_view name) {
    const size_t i = TWKCtlCommandIndex(name);
    return i < kTWKCtlCommands.size() ? &kTWKCtlCommands[i] : nullptr;
}

// The row of a command known to exist (a name constant above); any other name does not compile in a
// constant expression and throws std::out_of_range otherwise.
constexpr const TWKCtlCommandContract& TWKCtlCommand(std::string_view name) {
    return kTWKCtlCommands.at(TWKCtlCommandIndex(name));
}
