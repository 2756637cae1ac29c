/*
 * Builds the table of default settings in layers, the modules' tables first and the shell's own
 * rows last, and offers it whole, by single key or as a registration.
 */
#include "app/TWKAppPrefs.hpp"

platform::Value TWKAppDefaultDefaults() {
    platform::Value d = TWKCoreDefaultDefaults();
    d.update(TWKConsoleDefaultDefaults());
    d.update(TWKGlobeDefaultDefaults());
    d.update(TWKDiagnosticsDefaultDefaults());
    // Assigned after the merges, so a row here replaces one that a module supplied under the same
    // key.
    d[kTWKPrefsGlobeLowPower] = true;
    d[kTWKPrefsMinLogLevel] = 2;
    d[kTWKPrefsLatencyDisplayStyle] = 1;
    d[kTWKPrefsLatencyDisplayUnit] = 1;
    d[kTWKPrefsDockIconMode] = 2;
    d[kTWKPrefsStatusItemMode] = 1;
    d[kTWKPrefsLaunchAtLogin] = false;
    d[kTWKPrefsRestoreConnection] = false;
    d[kTWKPrefsSoundEnableCondition] = 1;
    d[kTWKPrefsUseNearestServerByDefault] = true;
    d[kTWKPrefsHideConsoleInBackground] = false;
    d[kTWKPrefsHideDockIcon] = false;
    d[kTWKPrefsConsoleMode] = "regular";
    d[kTWKPrefsConsoleMiniType] = 1;
    d[kTWKPrefsOpenVPNProtocols] = "auto";
    d[kTWKStateOnboardingState] = 0;
    return d;
}

std::optional<platform::Value> TWKAppDefaultDefaultForKey(std::string_view key) {
    const platform::Value table = TWKAppDefaultDefaults();
    const auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    // Returned as a copy, since the table is local and goes away with this call.
    return *it;
}

void TWKAppRegisterDefaults(platform::Defaults& defaults) { defaults.registerDefaults(TWKAppDefaultDefaults()); }
