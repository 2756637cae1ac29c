#pragma once

// The user-defaults keys the console reads that the core does not declare; each key's text is its name.
#include "platform/value.hpp"

inline constexpr char kTWKPrefsKeyConsoleViewMode[] = "kTWKPrefsKeyConsoleViewMode";
inline constexpr char kTWKPrefsKeyConsoleShowGlobe[] = "kTWKPrefsKeyConsoleShowGlobe";
inline constexpr char kTWKPrefsAnimate[] = "kTWKPrefsAnimate";
inline constexpr char kTWKPrefsConsoleMiniFloat[] = "kTWKPrefsConsoleMiniFloat";
inline constexpr char kTWKPrefsSoundSet[] = "kTWKPrefsSoundSet";
inline constexpr char kTWKPrefsSoundVolume[] = "kTWKPrefsSoundVolume";

// The registered defaults of the keys above (merged into the application's table): a new object each call.
platform::Value TWKConsoleDefaultDefaults();
