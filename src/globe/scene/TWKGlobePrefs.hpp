#pragma once

// The user-defaults keys the globe's code reads; each key's text is its name.
#include "platform/value.hpp"

inline constexpr char kTWKPrefsGlobeBGHue[] = "kTWKPrefsGlobeBGHue";
inline constexpr char kTWKPrefsGlobeBGSat[] = "kTWKPrefsGlobeBGSat";
inline constexpr char kTWKPrefsGlobeShowClouds[] = "kTWKPrefsGlobeShowClouds";
inline constexpr char kTWKPrefsGlobeLightingMode[] = "kTWKPrefsGlobeLightingMode";

// The registered defaults of the keys above: a new object each call.
platform::Value TWKGlobeDefaultDefaults();
