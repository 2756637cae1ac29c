#pragma once

// The onboarding window's controller: a TWKOnboardingWindow whose content is a TWKOnboardingVC, set
// when the controller is made, so the screens exist before the window.
#include "ui/WindowController.hpp"

class TWKOnboardingWC : public ui::WindowController {
    Q_OBJECT
public:
    explicit TWKOnboardingWC(QObject* parent = nullptr);

protected:
    void loadWindow() override;
};

// Storyboard "Onboarding": the initial controller, a TWKOnboardingWC.
void registerOnboardingScenes();
