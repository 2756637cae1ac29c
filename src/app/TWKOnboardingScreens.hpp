#pragma once

#include <cstdint>

// What the application state needs of the onboarding window's content controller.
class TWKOnboardingScreens {
public:
    virtual ~TWKOnboardingScreens() = default;
    virtual void gotoWelcome() {}
    virtual void gotoAllSet() {}
    virtual void gotoCouldntContactServer() {}
    virtual void gotoUpdatingAccount() {}
    virtual void gotoRegistration() {}
    // The screen shown; 4 is the account chooser.
    virtual int32_t shownScreen() const { return 0; }
    virtual void startOpeningAnimation() {}
};

// The account chooser's number among the onboarding screens.
inline constexpr int32_t kTWKOnboardingScreenAccountChooser = 4;
