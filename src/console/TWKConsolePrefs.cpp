/*
 * Supplies fallback settings as typed values: integers for view mode and sound set, booleans for
 * switches, a double for volume.
 */
#include "console/TWKConsolePrefs.hpp"

platform::Value TWKConsoleDefaultDefaults() {
    platform::Value d = platform::Value::object();
    d[kTWKPrefsKeyConsoleViewMode] = 1;
    d[kTWKPrefsKeyConsoleShowGlobe] = true;
    d[kTWKPrefsAnimate] = true;
    d[kTWKPrefsConsoleMiniFloat] = false;
    d[kTWKPrefsSoundSet] = 0;
    d[kTWKPrefsSoundVolume] = 0.75;
    return d;
}
