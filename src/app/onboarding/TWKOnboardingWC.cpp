/*
 * Joins the onboarding content controller to its window and registers the pair as the initial
 * controller of a storyboard.
 */
#include "app/onboarding/TWKOnboardingWC.hpp"

#include "app/onboarding/TWKOnboardingVC.hpp"
#include "app/onboarding/TWKOnboardingWindow.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"

TWKOnboardingWC::TWKOnboardingWC(QObject* parent) : ui::WindowController(parent) {
    setContentViewController(std::make_unique<TWKOnboardingVC>());
}

void TWKOnboardingWC::loadWindow() {
    auto* window = new TWKOnboardingWindow(nullptr, Qt::Window);
    window->setWindowTitle(ui::localized("Welcome to Tarnwick"));
    setWindow(window);
}

void registerOnboardingScenes() {
    // The controller is made when the factory is called, not at registration.
    ui::Storyboard::registerInitialController("Onboarding", [] { return std::make_unique<TWKOnboardingWC>(); });
}
