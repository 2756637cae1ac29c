#include "app/TWKAppScenes.hpp"

#include "app/TWKMainScenes.hpp"
#include "app/log/TWKLogWC.hpp"
#include "app/manager/TWKProxyManagerWC.hpp"
#include "app/manager/services/TWKProxyManagerServiceVC.hpp"
#include "app/onboarding/TWKOnboardingWC.hpp"
#include "app/prefs/TWKPrefsWC.hpp"
#include "app/tour/TWKTourSteps.hpp"
#include "console/TWKConsoleScenes.hpp"
#include "diagnostics/DiagnosticsScenes.hpp"

void registerAppScenes() {
    registerMainScenes();
    registerConsoleScenes();
    registerDiagnosticsScenes();
    // Panes no library provides yet.
    registerConsolePlaceholderPanes({"Console/speed-vc", "ConsoleMini/mini-speed-vc",
                                     "Console/ping-vc", "ConsoleMini/mini-ping-vc", "Console/info-vc",
                                     "ConsoleMini/mini-info-vc", "Console/kill-switch-wc"});
    registerConsolePlaceholderGlobe();
    registerLogScenes();
    registerPrefsScenes();
    registerOnboardingScenes();
    registerTourScenes();
    registerProxyManagerScenes();
    registerProxyManagerServicesScenes();
}
