/*
 * Calls the scene registration of each part of the application in turn, so a new group of scenes
 * becomes available to everything that uses this function once its call is added here.
 */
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
#include "globe/GlobeScenes.hpp"

void registerAppScenes() {
    registerMainScenes();
    registerConsoleScenes();
    registerDiagnosticsScenes();
    registerGlobeScenes();
    registerLogScenes();
    registerPrefsScenes();
    registerOnboardingScenes();
    registerTourScenes();
    registerProxyManagerScenes();
    registerProxyManagerServicesScenes();
}
