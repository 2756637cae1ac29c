#pragma once

// What the application and the helper must agree on: the service, its socket, the helper's version,
// the message keys and the command and push names.

#include <cstdint>
#include <string_view>

// The helper's Mach-service name and the socket it stands for.
inline constexpr std::string_view kTWKCtlServiceName{"com.dovrekzo.tarnwick-ctl"};
// Under TARNWICK_SYSROOT when that is set.
inline constexpr std::string_view kTWKCtlDefaultSocketPath{"/run/tarnwick-ctl.sock"};

// The helper version that "get-version" reports; the application reinstalls a helper below it.
inline constexpr int64_t kTWKHelperVersion = 6967;

// Message dictionary keys.
inline constexpr std::string_view kTWKCtlKeyCommand{"command"};
inline constexpr std::string_view kTWKCtlKeyData{"data"};
inline constexpr std::string_view kTWKCtlKeyCommandOG{"command-og"};
inline constexpr std::string_view kTWKCtlKeyReply{"reply"};
inline constexpr std::string_view kTWKCtlKeyError{"error"};

// Commands, in dispatch order.
inline constexpr std::string_view kTWKCtlCommandGetStatus{"get-status"};
inline constexpr std::string_view kTWKCtlCommandSetAppBundlePath{"set-app-bundle-path"};
inline constexpr std::string_view kTWKCtlCommandGetVersion{"get-version"};
inline constexpr std::string_view kTWKCtlCommandGetClients{"get-clients"};
inline constexpr std::string_view kTWKCtlCommandTestBroadcast{"test-broadcast"};
inline constexpr std::string_view kTWKCtlCommandDisconnectAll{"disconnect-all"};
inline constexpr std::string_view kTWKCtlCommandGetNWSetIDs{"get-nw-setids"};
inline constexpr std::string_view kTWKCtlCommandGetNWInterfaceIDs{"get-nw-interfaceids"};
inline constexpr std::string_view kTWKCtlCommandSetProxyConfig{"set-proxyconfig"};
inline constexpr std::string_view kTWKCtlCommandRestoreProxyConfig{"restore-proxyconfig"};
inline constexpr std::string_view kTWKCtlCommandOpenVPNStop{"openvpn-stop"};
inline constexpr std::string_view kTWKCtlCommandGetDNS{"get-dns"};
inline constexpr std::string_view kTWKCtlCommandSetDNS{"set-dns"};
inline constexpr std::string_view kTWKCtlCommandRestoreDNS{"restore-dns"};
inline constexpr std::string_view kTWKCtlCommandConnectOpenVPN{"connect-openvpn"};
inline constexpr std::string_view kTWKCtlCommandDisconnectOpenVPN{"disconnect-openvpn"};
inline constexpr std::string_view kTWKCtlCommandGetOpenVPNUUIDs{"get-openvpn-uuids"};
inline constexpr std::string_view kTWKCtlCommandKillSwitch{"killswitch"};
inline constexpr std::string_view kTWKCtlCommandSetIPv6{"set-ipv6"};
inline constexpr std::string_view kTWKCtlCommandDisableIPv6{"disable-ipv6"};
inline constexpr std::string_view kTWKCtlCommandMasterInstall{"master-install"};
inline constexpr std::string_view kTWKCtlCommandMasterRemove{"master-remove"};

// Pushes from the helper to its clients.
inline constexpr std::string_view kTWKCtlPushBroadcast{"broadcast"};
inline constexpr std::string_view kTWKCtlPushOpenVPNLine{"openvpn-line"};
inline constexpr std::string_view kTWKCtlPushOpenVPNStatusUpdate{"openvpn-status-update"};
inline constexpr std::string_view kTWKCtlPushOpenVPNDrop{"openvpn-drop"};
inline constexpr std::string_view kTWKCtlPushKillSwitchChanged{"killswitch-changed"};

// Argument and reply keys of the kill switch.
inline constexpr std::string_view kTWKCtlArgOnOff{"onoff"};
inline constexpr std::string_view kTWKCtlReplyKillSwitch{"killswitch"};
inline constexpr std::string_view kTWKCtlReplyRollback{"rollback"};

// Argument and reply keys of the status and set commands.
inline constexpr std::string_view kTWKCtlArgPath{"path"};
inline constexpr std::string_view kTWKCtlArgSetIDs{"setids"};
inline constexpr std::string_view kTWKCtlReplyVersion{"version"};
inline constexpr std::string_view kTWKCtlReplyClients{"clients"};
inline constexpr std::string_view kTWKCtlReplySets{"sets"};
inline constexpr std::string_view kTWKCtlReplyCurrentSet{"currentset"};
inline constexpr std::string_view kTWKCtlReplyInterfaceIDs{"ifaceids"};
// The dictionary of the three "broadcast" pushes of "test-broadcast".
inline constexpr std::string_view kTWKCtlBroadcastKeyHello{"hello"};

// Keys of the "get-status" dictionary.
inline constexpr std::string_view kTWKCtlStatusAppBundlePath{"appBundlePath"};
inline constexpr std::string_view kTWKCtlStatusClients{"clients"};
inline constexpr std::string_view kTWKCtlStatusProxiedInterfaceIDs{"proxiedInterfaceIDs"};
inline constexpr std::string_view kTWKCtlStatusProxyConf{"proxyConf"};
inline constexpr std::string_view kTWKCtlStatusRestoreDNSSettings{"restoreDNSSettings"};
inline constexpr std::string_view kTWKCtlStatusDNSSettings{"DNSSettings"};
inline constexpr std::string_view kTWKCtlStatusInstances{"instances"};
inline constexpr std::string_view kTWKCtlStatusNumInstances{"numInstances"};
inline constexpr std::string_view kTWKCtlStatusKillSwitch{"killSwitch"};
inline constexpr std::string_view kTWKCtlStatusIPv6Unimplemented{"IPv6Status-UNIMPLEMENTED"};
inline constexpr std::string_view kTWKCtlStatusIPv6UnimplementedValue{"<unimplemented>"};

#include <iterator>
#include <string>

// Status of an OpenVPN instance and of the stunnel relay (a signed 32-bit value).
enum KEZDStatus : int32_t {
    KEZDStatusNull = 0,
    KEZDStatusStopped = 1,
    KEZDStatusRunning = 2,
    KEZDStatusStarting = 3,
    KEZDStatusNotStarted = 4,
    KEZDStatusRunningWithIssues = 5,
    KEZDStatusError = 6,
    KEZDStatusClosed = 7,
    KEZDStatusTimedOut = 8,
    KEZDStatusNeedsPermission = 9,
    KEZDStatusStopping = 10,
    KEZDStatusCancelling = 11,
};

// The status's name for log lines; "Unknown (<n>)" for any other value.
inline std::string KEZDStringForStatus(int32_t status) {
    static constexpr std::string_view kNames[] = {
        "null",  "stopped", "running",   "starting",         "not started", "running with issues",
        "error", "closed",  "timed out", "needs permission", "stopping",    "cancelling",
    };
    if (status >= 0 && status < static_cast<int32_t>(std::size(kNames))) return std::string(kNames[status]);
    return "Unknown (" + std::to_string(status) + ")";
}

// Bits of "openvpn-stop" (signed 32-bit); "disconnect-openvpn" uses KEZDStopFlagsAll.
enum KEZDStopFlags : int32_t {
    KEZDStopFlagsKnown = 1,       // the runner's own instances
    KEZDStopFlagsStragglers = 2,  // leftovers of the helper: marked "--setenv-safe twkuuid", configured in its run folder
    KEZDStopFlagsUnknown = 4,     // the OpenVPN program run by other programs: counted and logged, never stopped
    KEZDStopFlagsStunnel = 8,     // stunnel running the helper's relay configuration (others only counted)
    KEZDStopFlagsAll = 31,
};

// The local port on which the helper's stunnel relay accepts.
inline constexpr int32_t TWKStunnelLocalPort = 4178;

#include "crossproject_shared/TWKCtlContractNetwork.h"
#include "crossproject_shared/TWKCtlContractOpenVPN.h"
#include "crossproject_shared/TWKCtlContractCommands.h"
