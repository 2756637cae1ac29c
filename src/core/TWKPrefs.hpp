#pragma once

// The user-defaults keys the core reads or writes; each key's text is its name.
#include "platform/value.hpp"

inline constexpr char kTWKPrefsConnMode[] = "kTWKPrefsConnMode";
inline constexpr char kTWKPrefsVPNServiceOrder[] = "kTWKPrefsVPNServiceOrder";
inline constexpr char kTWKPrefsHTTPProxyPort[] = "kTWKPrefsHTTPProxyPort";
inline constexpr char kTWKPrefsHTTPSProxyPort[] = "kTWKPrefsHTTPSProxyPort";
inline constexpr char kTWKPrefsSOCKSPort[] = "kTWKPrefsSOCKSPort";
inline constexpr char kTWKPrefsStunnelMode[] = "kTWKPrefsStunnelMode";
inline constexpr char kTWKPrefsKillSwitch[] = "kTWKPrefsKillSwitch";
inline constexpr char kTWKPrefsIPv6Management[] = "kTWKPrefsIPv6Management";
inline constexpr char kTWKPrefsDNSTKVPNPrimary[] = "kTWKPrefsDNSTKVPNPrimary";
inline constexpr char kTWKPrefsDNSTKVPNSecondary[] = "kTWKPrefsDNSTKVPNSecondary";
inline constexpr char kTWKPrefsDNSOtherPrimary[] = "kTWKPrefsDNSOtherPrimary";
inline constexpr char kTWKPrefsDNSOtherSecondary[] = "kTWKPrefsDNSOtherSecondary";
inline constexpr char kTWKPrefsDNSCustom[] = "kTWKPrefsDNSCustom";
inline constexpr char kTWKPrefsSyncEnabled[] = "kTWKPrefsSyncEnabled";
inline constexpr char kTWKPrefsOpenVPNRemoteCertTLS[] = "kTWKPrefsOpenVPNRemoteCertTLS";
inline constexpr char kTWKStateNumSuccessfulConnections[] = "kTWKStateNumSuccessfulConnections";
inline constexpr char kTWKStateNumFailedConnections[] = "kTWKStateNumFailedConnections";
inline constexpr char kTWKStateNumSuccessfulConnectionsSinceLastAsk[] = "kTWKStateNumSuccessfulConnectionsSinceLastAsk";
inline constexpr char kTWKStateNumFailedConnectionsSinceLastAsk[] = "kTWKStateNumFailedConnectionsSinceLastAsk";

// The defaults of the keys above, as the application registers them (merged into its own table): an
// object of 19 entries. The core itself never registers defaults.
platform::Value TWKCoreDefaultDefaults();
