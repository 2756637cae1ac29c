#pragma once

// The application's delegate: the launch steps, the application states, the quit sequence, the
// Option key, activation and reopen. The window operations are virtual; the tray, menus and windows
// give them their bodies.
#include <QtCore/QPointer>

#include <atomic>
#include <memory>
#include <optional>

#include "app/TWKAppDelegate.hpp"
#include "app/TWKAppTypes.hpp"
#include "app/TWKOnboardingScreens.hpp"

class QAction;
namespace ui {
class Ticker;
class WindowController;
}  // namespace ui

class TWKMAppDelegate : public TWKAppDelegate {
    Q_OBJECT
public:
    explicit TWKMAppDelegate(TWKAppEnvironment environment, QObject* parent = nullptr);
    ~TWKMAppDelegate() override;

    // The program's delegate (set by main; it lives as long as the process).
    static TWKMAppDelegate* sharedAppDelegate();
    static void setSharedAppDelegate(TWKMAppDelegate* delegate);

    // Launch: steps 1 to 3, then (on the first turn of the event loop) steps 4 to 21.
    void applicationWillFinishLaunching() override;
    void applicationDidFinishLaunching() override;

    int32_t appState() const { return appState_.load(); }
    bool optionDown() const { return optionDown_.load(); }
    bool hasMetal() const { return hasMetal_; }
    bool alreadyDeferredAppTermination() const { return alreadyDeferredAppTermination_; }
    // The window shown while launching; null until a reopen in state 1 made it, and after state 4.
    ui::WindowController* contactingServerWC() const { return contactingServerWC_.get(); }

    // The beta menu item of the main menu (not owned; may be null).
    void setBetaMenuItem(QAction* item);

    void buildUpObservations() override;
    void tearDownObservations() override;

    // Log rotation: keeps the last MiB of Tarnwick.log.
    void rotateLog();

    // Application states.
    void bringUp();
    void updateAppState();
    void finishOnboardingAndStartTarnwick();
    TWKProxyServerPtr preferredProxy() const;
    void restoreConnectionModeIfNeeded();
    // Stores the connection mode (unsigned) in kTWKPrefsConnMode.
    void tryChangingActiveServiceTypeTo(uint32_t mode);
    // The onboarding controller's screens; null while the storyboard "Onboarding" is not registered.
    virtual TWKOnboardingScreens* onboardingScreens();

    // Activation, deactivation and reopen (the second launch calls the first's two of them).
    void applicationWillBecomeActive();
    void applicationWillResignActive();
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    bool hasVisibleWindows() const;

    // Quit.
    TWKTerminateReply applicationShouldTerminate(TWKTerminationSource source) override;
    void bringDownWithCB(std::function<void(platform::ErrorPtr)> cb);
    void applicationWillTerminate() override;

    // Window operations and the tray, menus and Dock: empty here.
    virtual void showOnboardingAnimate(bool /*animate*/) {}
    virtual bool isOnboardingVisible() const { return false; }
    virtual void closeOnboarding() {}
    virtual void showPreferredConsole() {}
    virtual void showConsole() {}
    virtual bool isAnyConsoleVisible() const { return false; }
    virtual void closeFullConsole() {}
    virtual void showLog() {}
    virtual void closeContactingServerWindow();
    virtual void updateLaunchAtLogin() {}
    virtual void updateDockIcon() {}
    virtual void updateStatusItemImageIfNeeded() {}
    virtual void updateForStatusItemInstallOrRemove() {}
    virtual void removeStatusItemIfNeeded() {}
    virtual void setKillSwitchAlertMode(bool /*tripped*/) {}
    virtual void toggledMini() {}
    // Empty here; the menus' issue fills it.
    virtual void loadDefaultTestSuite() {}

protected:
    void observeChange(const ObservedChange& change) override;
    void centerDidAwaken() override;
    std::any valueForKey(std::string_view key) const override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setAppState(int32_t state);
    void setOptionDown(bool down);
    void appStateDidChange();
    void syncProxiesLogged(const char* context);
    void showAwakenAlert(bool longMessage);
    void cleanUpCompleted(platform::ErrorPtr error);

    std::atomic<int32_t> appState_{TWKAppStateInitial};
    std::atomic<bool> optionDown_{false};
    bool hasMetal_ = false;
    bool alreadyDeferredAppTermination_ = false;
    std::optional<TWKTerminationSource> terminationSource_;
    QPointer<QAction> betaMenuItem_;
    std::unique_ptr<ui::WindowController> contactingServerWC_;
    ui::Ticker* rotateLogTimer_ = nullptr;
    bool monitorInstalled_ = false;
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};
