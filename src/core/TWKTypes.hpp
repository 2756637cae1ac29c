#pragma once

// The enumerations shared by the connection core, its helper link and the windows.
#include <cstdint>

// One bit per way of connecting through a server.
enum TWKServiceType : uint32_t {
    TWKServiceTypeNone = 0,
    TWKServiceTypeHTTPProxy = 1,
    TWKServiceTypeSOCKS = 2,
    TWKServiceTypeOpenVPN = 4,
    TWKServiceTypeIKEv2 = 8,
    TWKServiceTypeLXVPN = 16,
    TWKServiceTypeKez = 32,
    TWKServiceTypeIPSec = 64,
    TWKServiceTypeL2TP = 128,
};

// The kind of a server.
enum TWKProxyType : int32_t {
    TWKProxyTypeNone = 0,
    TWKProxyTypeTarnwick = 1,
    TWKProxyTypeKez = 2,
    TWKProxyTypeUser = 4,
};

// Which service types can carry IPv6 on a server.
enum TWKIPv6SupportBits : int32_t {
    TWKIPv6SupportOpenVPN = 1,
    TWKIPv6SupportHTTPProxy = 8,
    TWKIPv6SupportSOCKS = 16,
};

// The user's connection mode (kTWKPrefsConnMode).
enum TWKConnMode : int32_t {
    TWKConnModeVPN = 1,
    TWKConnModeHTTPProxy = 2,
    TWKConnModeSOCKS = 3,
};

// Whether an OpenVPN connection goes through the local stunnel relay.
enum TWKStunnelMode : uint32_t {
    TWKStunnelModeNever = 0,
    TWKStunnelModeLastFallback = 1,
    TWKStunnelModeOnly = 2,
};

// How an OpenVPN service's configuration text is made.
enum TWKOpenVPNConfigurationMode : int32_t {
    TWKOpenVPNConfigurationModeBasic = 0,   // generated
    TWKOpenVPNConfigurationModeNative = 1,  // the user's own text
};
