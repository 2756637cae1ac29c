/*
 * Builds a table of fallback values for the diagnostics preferences, from built-in constants and
 * literals.
 */
#include "diagnostics/engine/TWKDiagnosticsPrefs.hpp"

#include "diagnostics/engine/TWKSpeedEndpoint.hpp"

platform::Value TWKDiagnosticsDefaultDefaults() {
    platform::Value d = platform::Value::object();
    d[kTWKPrefsSpeedTestDefaultEndpoint] = std::string(kTWKSpeedTestBuiltInDefaultEndpoint);
    d[kTWKPrefsSpeedTestServerDomain] = std::string(kTWKSpeedTestBuiltInServerDomain);
    // Matches kDefaultTimeout in TWKHTTPSTest.cpp, used when the stored value is missing or
    // unusable.
    d[kTWKPrefsKeyMatrixTimeout] = 20.0;
    d[kTWKPrefsTestMatrixPreset] = "assorted";
    d[kTWKPrefsCustomSites] = platform::Value::array();
    d[kTWKPrefsVerifyIPHost] = std::string(kTWKVerifyIPBuiltInHost);
    return d;
}
