#pragma once

// The user-defaults keys the diagnostics code reads; each key's text is its name.
#include "platform/value.hpp"

// The default speed-test endpoint: an http URL whose path is "/cgi-bin/speedtest".
inline constexpr char kTWKPrefsSpeedTestDefaultEndpoint[] = "kTWKPrefsSpeedTestDefaultEndpoint";
// The domain of the own servers' speed-test hosts ("<short name>.<domain>").
inline constexpr char kTWKPrefsSpeedTestServerDomain[] = "kTWKPrefsSpeedTestServerDomain";
// The HTTPS test's time-out in seconds (a double).
inline constexpr char kTWKPrefsKeyMatrixTimeout[] = "kTWKPrefsKeyMatrixTimeout";
// The test matrix's site preset: "assorted", "top", "journalism", "social" or "custom".
inline constexpr char kTWKPrefsTestMatrixPreset[] = "kTWKPrefsTestMatrixPreset";
// The user's own test sites: an array of host names.
inline constexpr char kTWKPrefsCustomSites[] = "kTWKPrefsCustomSites";
// The host of the what-is-my-IP page the public-IP pane opens (a DNS name or an address literal).
inline constexpr char kTWKPrefsVerifyIPHost[] = "kTWKPrefsVerifyIPHost";
inline constexpr char kTWKVerifyIPBuiltInHost[] = "echo.invalid";

// The registered defaults of the keys above (merged into the application's table): a new object each call.
platform::Value TWKDiagnosticsDefaultDefaults();
