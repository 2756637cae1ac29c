/*
 * Builds a fresh table on each call and hands it to the caller, so editing one result changes no
 * other.
 */
#include "core/TWKPrefs.hpp"

platform::Value TWKCoreDefaultDefaults() {
    // The header's comment promises 19 entries, so a key added or dropped below must change that
    // count as well.
    platform::Value d = platform::Value::object();
    d[kTWKPrefsConnMode] = 1;
    d[kTWKPrefsVPNServiceOrder] = platform::Value::array({4, 8, 64, 128, 16});
    d[kTWKPrefsHTTPProxyPort] = 5002;
    d[kTWKPrefsHTTPSProxyPort] = 5002;
    d[kTWKPrefsSOCKSPort] = 13020;
    d[kTWKPrefsStunnelMode] = 1;
    d[kTWKPrefsKillSwitch] = true;
    d[kTWKPrefsIPv6Management] = 1;
    d[kTWKPrefsDNSTKVPNPrimary] = 2;
    d[kTWKPrefsDNSTKVPNSecondary] = 3;
    d[kTWKPrefsDNSOtherPrimary] = 3;
    d[kTWKPrefsDNSOtherSecondary] = 1;
    d[kTWKPrefsDNSCustom] = "";
    d[kTWKPrefsSyncEnabled] = false;
    d[kTWKPrefsOpenVPNRemoteCertTLS] = true;
    d[kTWKStateNumSuccessfulConnections] = 0;
    d[kTWKStateNumFailedConnections] = 0;
    d[kTWKStateNumSuccessfulConnectionsSinceLastAsk] = 0;
    d[kTWKStateNumFailedConnectionsSinceLastAsk] = 0;
    return d;
}
