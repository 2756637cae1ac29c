#pragma once

// The onboarding window's content: one controller for every screen (status, account chooser, welcome,
// sign-up, look-up, sent e-mail), the two forms and their exchanges with the maker's service, and the
// opening and sent-e-mail animations. Main thread; "shownScreen" is observable.
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/TWKOnboardingScreens.hpp"
#include "app/onboarding/TWKOnboardingAnimator.hpp"
#include "platform/error.hpp"
#include "platform/kvo.hpp"
#include "ui/ViewController.hpp"

class QCheckBox;
class QComboBox;
class QGraphicsOpacityEffect;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QWidget;
class TWKConsoleButton;
class TWKMultiStatusView;
class TWKOnboardingBGView;
class TWKOnboardingIconView;
class TWKOnboardingWindow;

enum class TWKOnboardingScreen : int32_t {
    UpdatingAccount = 1,
    AllSet = 2,
    CouldntContactServer = 3,
    Registration = 4,
    Welcome = 6,
    CreateAccount = 7,
    LookupAccount = 8,
    SentEmail = 9,
};

class TWKOnboardingVC : public ui::ViewController, public platform::Observable, public TWKOnboardingScreens {
    Q_OBJECT
public:
    explicit TWKOnboardingVC(QObject* parent = nullptr);
    ~TWKOnboardingVC() override;

    // Screens. Each does nothing when its screen is shown already.
    void gotoUpdatingAccount() override;
    void gotoAllSet() override;
    void gotoCouldntContactServer() override;
    void gotoRegistration() override;
    void gotoWelcome() override;
    void gotoCreateAccount();
    void gotoLookupAccount();
    void gotoSentEmailAnimate(bool animate);
    // 0 before the first screen.
    int32_t shownScreen() const override { return shownScreen_; }
    // The identifier of the selected page of the tab view.
    QString selectedPageIdentifier();

    // Animations.
    void startOpeningAnimation() override;
    void concludeOpeningAnimation();
    void resetOpeningAnimation();
    void startSentEmailAnimation();
    void resetSentEmailAnimation();
    TWKOnboardingAnimator& animator() { return *animator_; }

    // Actions.
    void startTarnwick();
    // Tag 1 the tour, 2 what's new, any other the tour's empty kind.
    void takeTour(int tag);
    void quitTarnwick();
    void createAccount();
    void lookupAccount();
    void cancelCreateAccount();
    void closeOnboarding();
    void createAccountGo();
    void lookupAccountGo();
    void tryAgain();
    void showUserAgreement();
    void changeCreateAccountOptions();

    // Tests: told of every state set on a status glyph, with whether it was set on the main thread.
    using GlyphObserver = std::function<void(const TWKMultiStatusView* view, int state, bool onMainThread)>;
    void setGlyphObserver(GlyphObserver observer) { glyphObserver_ = std::move(observer); }

    // "shownScreen": the int32_t value.
    std::any valueForKey(std::string_view key) const override;

protected:
    void loadView() override;

private:
    // Selects the screen's page and sets the parts several screens share, as its row says.
    void gotoScreen(TWKOnboardingScreen screen);
    TWKOnboardingWindow* onboardingWindow() const;
    void applyAnimation();
    void endOpeningAnimation();
    void setGlyph(TWKMultiStatusView* view, int state);

    void buildStatusPage(QWidget* page);
    void buildRegistrationPage(QWidget* page);
    void buildWelcomePage(QWidget* page);
    void buildCreateAccountPage(QWidget* page);
    void buildLookupAccountPage(QWidget* page);
    void buildSentEmailPage(QWidget* page);
    void fillCountryPopUp();
    void updateCreateAccountButtonEnabled();
    void updateLookupAccountButtonEnabled();
    void setCreateAccountInputsEnabled(bool enabled);
    void createAccountAnswered(const platform::ErrorPtr& error, const std::string& email);
    void lookupAccountEmail(const std::string& email);
    void lookupAccountAnswered(std::optional<int64_t> disposition, const std::string& email);
    void setSentEmailMessage(const std::string& email);
    void regUpdated();

    int32_t shownScreen_ = 0;
    bool sentEmailAnimates_ = false;
    std::unique_ptr<TWKOnboardingAnimator> animator_;
    GlyphObserver glyphObserver_;
    // Expires with the controller: jobs queued by REST callbacks check it on the main thread.
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);

    TWKOnboardingBGView* bgView_ = nullptr;
    TWKOnboardingIconView* iconView_ = nullptr;
    QStackedWidget* tabView_ = nullptr;
    QToolButton* closeButton_ = nullptr;
    QLabel* labelLoading_ = nullptr;
    TWKMultiStatusView* spinnerLoading_ = nullptr;
    TWKConsoleButton* btnTryAgain_ = nullptr;
    TWKConsoleButton* btnQuitTarnwick_ = nullptr;
    QLineEdit* fieldCreateEmail_ = nullptr;
    QLineEdit* fieldCreateFirst_ = nullptr;
    QLineEdit* fieldCreateLast_ = nullptr;
    QComboBox* popupCountry_ = nullptr;
    QCheckBox* btnAccept_ = nullptr;
    TWKConsoleButton* btnCreate_ = nullptr;
    QPushButton* btnCreateLookUp_ = nullptr;
    QLabel* fieldCreateError_ = nullptr;
    TWKMultiStatusView* spinnerCreate_ = nullptr;
    QLineEdit* fieldLookupEmail_ = nullptr;
    TWKConsoleButton* btnLookupLookUp_ = nullptr;
    QLabel* fieldLookupError_ = nullptr;
    TWKMultiStatusView* spinnerLookup_ = nullptr;
    QWidget* letter_ = nullptr;
    QWidget* faders_ = nullptr;
    QGraphicsOpacityEffect* fadersEffect_ = nullptr;
    QLabel* labelSentEmailMsg_ = nullptr;
    // The letter's place on its page when not animated.
    int letterRestingX_ = 0;
};
