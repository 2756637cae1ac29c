#pragma once

// The shell's small types: application states, the menus the menu builder fills, and the mapping
// between the connection mode and the service type it connects with.
#include <cstdint>

#include "core/TWKTypes.hpp"

// Application state (the delegate's "appState").
enum TWKAppState : int32_t {
    TWKAppStateInitial = 0,
    TWKAppStateLaunching = 1,
    TWKAppStateHalted = 2,
    TWKAppStateOnboarding = 3,
    TWKAppStateRunning = 4,
};

// The menu the application menu builder fills.
enum TWKAppMenuType : int32_t {
    TWKAppMenuTypeStatusBar = 0,
    TWKAppMenuTypeDock = 1,
    TWKAppMenuTypeMiniGear = 2,
};

// Connection mode to service type: 1 VPN → OpenVPN, 2 → HTTP proxy, 3 → SOCKS; any other mode → none.
constexpr uint32_t TWKServiceTypeForConnMode(int64_t mode) {
    switch (mode) {
        case TWKConnModeVPN:
            return TWKServiceTypeOpenVPN;
        case TWKConnModeHTTPProxy:
            return TWKServiceTypeHTTPProxy;
        case TWKConnModeSOCKS:
            return TWKServiceTypeSOCKS;
        default:
            return TWKServiceTypeNone;
    }
}

// Service type to connection mode; 0 for a type no mode connects with.
constexpr int32_t TWKConnModeForServiceType(uint32_t type) {
    switch (type) {
        case TWKServiceTypeOpenVPN:
            return TWKConnModeVPN;
        case TWKServiceTypeHTTPProxy:
            return TWKConnModeHTTPProxy;
        case TWKServiceTypeSOCKS:
            return TWKConnModeSOCKS;
        default:
            return 0;
    }
}
