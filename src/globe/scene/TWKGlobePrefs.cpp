/*
 * Fills one object with a starting value for each key the header declares.
 */
#include "globe/scene/TWKGlobePrefs.hpp"

platform::Value TWKGlobeDefaultDefaults() {
    platform::Value d = platform::Value::object();
    d[kTWKPrefsGlobeBGHue] = 0.64;
    d[kTWKPrefsGlobeBGSat] = 0.46;
    d[kTWKPrefsGlobeShowClouds] = true;
    d[kTWKPrefsGlobeLightingMode] = 0;
    return d;
}
