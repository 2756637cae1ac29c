#include "app/TWKAppScenes.hpp"

#include "app/TWKMainScenes.hpp"
#include "app/TWKPlaceholderScenes.hpp"
#include "app/log/TWKLogWC.hpp"
#include "app/manager/TWKProxyManagerWC.hpp"
#include "app/manager/services/TWKProxyManagerServiceVC.hpp"
#include "app/onboarding/TWKOnboardingWC.hpp"
#include "app/prefs/TWKPrefsWC.hpp"
#include "console/TWKConsoleScenes.hpp"
#include "diagnostics/DiagnosticsScenes.hpp"
#include "globe/GlobeScenes.hpp"

void registerAppScenes() {
    registerMainScenes();
    registerPlaceholderConsoleScenes();
    registerConsoleScenes();
    registerDiagnosticsScenes();
    // Panes no library provides yet.
    registerConsolePlaceholderPanes({"Console/speed-vc", "ConsoleMini/mini-speed-vc"});
    registerGlobeScenes();
    registerLogScenes();
    registerPrefsScenes();
    registerOnboardingScenes();
    registerProxyManagerScenes();
    registerProxyManagerServicesScenes();
}
