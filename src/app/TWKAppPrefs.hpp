#pragma once

// Every user-defaults key of the application, each key's text equal to its name, and the table of
// registered defaults. The core's, the console's and the globe's keys come from their own headers and are not spelled again here.
#include <optional>
#include <string_view>

#include "console/TWKConsolePrefs.hpp"
#include "core/TWKPrefs.hpp"
#include "diagnostics/engine/TWKDiagnosticsPrefs.hpp"
#include "globe/scene/TWKGlobePrefs.hpp"
#include "platform/defaults.hpp"
#include "platform/value.hpp"

// Settings and remembered state with a registered default (the core's, console's and globe's rows come from their headers).
inline constexpr char kTWKPrefsGlobeLowPower[] = "kTWKPrefsGlobeLowPower";
inline constexpr char kTWKPrefsMinLogLevel[] = "kTWKPrefsMinLogLevel";
inline constexpr char kTWKPrefsLatencyDisplayStyle[] = "kTWKPrefsLatencyDisplayStyle";
inline constexpr char kTWKPrefsLatencyDisplayUnit[] = "kTWKPrefsLatencyDisplayUnit";
inline constexpr char kTWKPrefsDockIconMode[] = "kTWKPrefsDockIconMode";
inline constexpr char kTWKPrefsStatusItemMode[] = "kTWKPrefsStatusItemMode";
inline constexpr char kTWKPrefsLaunchAtLogin[] = "kTWKPrefsLaunchAtLogin";
inline constexpr char kTWKPrefsRestoreConnection[] = "kTWKPrefsRestoreConnection";
inline constexpr char kTWKPrefsSoundEnableCondition[] = "kTWKPrefsSoundEnableCondition";
inline constexpr char kTWKPrefsUseNearestServerByDefault[] = "kTWKPrefsUseNearestServerByDefault";
inline constexpr char kTWKPrefsHideConsoleInBackground[] = "kTWKPrefsHideConsoleInBackground";
inline constexpr char kTWKPrefsHideDockIcon[] = "kTWKPrefsHideDockIcon";
inline constexpr char kTWKPrefsConsoleMode[] = "kTWKPrefsConsoleMode";
inline constexpr char kTWKPrefsConsoleMiniType[] = "kTWKPrefsConsoleMiniType";
inline constexpr char kTWKPrefsOpenVPNProtocols[] = "kTWKPrefsOpenVPNProtocols";
inline constexpr char kTWKStateOnboardingState[] = "kTWKStateOnboardingState";

// Keys without a registered default.
inline constexpr char kTWKStateStartedUsingDate[] = "kTWKStateStartedUsingDate";
inline constexpr char kTWKStateLastProxySvrid[] = "kTWKStateLastProxySvrid";
inline constexpr char kTWKPrefsRestoreConnectionURL[] = "kTWKPrefsRestoreConnectionURL";
inline constexpr char kTWKPrefsDefaultLocation[] = "kTWKPrefsDefaultLocation";
inline constexpr char kTWKPrefsKezAccountEmail[] = "kTWKPrefsKezAccountEmail";
inline constexpr char kTWKStateP12[] = "kTWKStateP12";
inline constexpr char kTWKStateHashballWhenP12WasCreated[] = "kTWKStateHashballWhenP12WasCreated";

// A new object each call: the core's and the console's defaults merged with the shell's own rows.
platform::Value TWKAppDefaultDefaults();
// The entry of a freshly built table; none for a key without a registered default.
std::optional<platform::Value> TWKAppDefaultDefaultForKey(std::string_view key);
// Registers the table in the defaults' registration layer (never written to the file).
void TWKAppRegisterDefaults(platform::Defaults& defaults);
