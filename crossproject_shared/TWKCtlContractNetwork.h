#pragma once

// Argument and reply keys of the helper's proxy, DNS and IPv6 commands; included by TWKCtlContract.h.

#include <cstddef>
#include <cstdint>
#include <string_view>

// Arguments.
inline constexpr std::string_view kTWKCtlNetArgInterfaceIDs{"ifaceids"};
inline constexpr std::string_view kTWKCtlNetArgProxyConfig{"config"};
inline constexpr std::string_view kTWKCtlNetArgDNSSettings{"settings"};
inline constexpr std::string_view kTWKCtlNetArgIPv6Mode{"mode"};
inline constexpr std::string_view kTWKCtlNetArgIPv6Address{"address"};
inline constexpr std::string_view kTWKCtlNetArgIPv6Gateway{"gateway"};
inline constexpr std::string_view kTWKCtlNetArgTarnwickIPs{"tarnwick-ips"};

// The DNS settings dictionary.
inline constexpr std::string_view kTWKDNSSettingsServers{"servers"};
inline constexpr std::string_view kTWKDNSSettingsSearchDomains{"searchdomains"};
// The most entries "servers" may hold.
inline constexpr size_t kTWKDNSSettingsMaxServers = 16;

// IPv6 modes as the commands pass them (0: IPv6 is left alone).
inline constexpr int32_t kTWKIPv6ModeAutomatic = 1;
inline constexpr int32_t kTWKIPv6ModeLinkLocal = 2;
inline constexpr int32_t kTWKIPv6ModeManual = 4;
// Manual with the address and gateway the VPN server pushed.
inline constexpr int32_t kTWKIPv6ModeManualPushed = 8;

// Records in the helper's defaults domain (the IPv6 record, kTWKStateIPv6AddressSetToManual, is the
// network settings' own).
inline constexpr std::string_view kTWKStateProxiedInterfaceIDs{"kTWKStateProxiedInterfaceIDs"};
inline constexpr std::string_view kTWKStateProxyConfig{"kTWKStateProxyConfig"};
inline constexpr std::string_view kTWKStateRestoreDNSSettings{"kTWKStateRestoreDNSSettings"};
inline constexpr std::string_view kTWKStateDNSSettings{"kTWKStateDNSSettings"};

