#include "diagnostics/engine/TWKDiagnosticsPrefs.hpp"

#include "diagnostics/engine/TWKSpeedEndpoint.hpp"

platform::Value TWKDiagnosticsDefaultDefaults() {
    platform::Value d = platform::Value::object();
    d[kTWKPrefsSpeedTestDefaultEndpoint] = std::string(kTWKSpeedTestBuiltInDefaultEndpoint);
    d[kTWKPrefsSpeedTestServerDomain] = std::string(kTWKSpeedTestBuiltInServerDomain);
    d[kTWKPrefsVerifyIPHost] = std::string(kTWKVerifyIPBuiltInHost);
    return d;
}
