#pragma once

// The application's delegate: the launch steps, the application states, the quit sequence, the
// Option key, activation and reopen. The window operations are virtual; the tray, menus and windows
// give them their bodies.
#include <QtCore/QPointer>

#include <atomic>
#include <map>
#include <string>
#include <vector>
#include <memory>
#include <optional>

#include <QtCore/QRect>
#include <QtGui/QImage>

#include "app/TWKAppDelegate.hpp"
#include "app/TWKAppMenuModel.hpp"
#include "app/TWKAppTypes.hpp"
#include "app/TWKOnboardingScreens.hpp"

class QAction;
class QMenu;
class TWKStatusItem;
class TWKAppConsoleController;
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
    void checkAccountNeverUpdated();
    virtual void finishOnboardingAndStartTarnwick();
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
    virtual void showOnboardingAnimate(bool animate);
    virtual bool isOnboardingVisible() const;
    virtual void closeOnboarding();
    virtual void showPreferredConsole();
    virtual void showConsole();
    virtual bool isAnyConsoleVisible() const;
    virtual void closeFullConsole();
    virtual void showLog();
    virtual void closeContactingServerWindow();
    virtual void updateLaunchAtLogin();
    virtual void updateDockIcon();
    virtual void updateStatusItemImageIfNeeded();
    virtual void updateForStatusItemInstallOrRemove();
    virtual void removeStatusItemIfNeeded();
    virtual void setKillSwitchAlertMode(bool tripped);
    virtual void toggledMini();
    // Hands the URL list of the current test preset to the HTTPS test sink.
    virtual void loadDefaultTestSuite();

    // The tray item and the application menu (TWKMAppDelegateMenus.cpp).
    TWKStatusItem* statusItem() const;
    // Qt global coordinates; empty without a tray item or where the tray gives no geometry.
    virtual QRect statusItemRectOnScreen() const;
    void installStatusItemIfNeeded();
    // Fills the menu with the items of the type; with null, a new menu titled "Tarnwick" is made,
    // filled and returned (the caller owns it).
    QMenu* buildApplicationMenuInto(QMenu* menu, TWKAppMenuType type);
    // The "Connect" submenu of the menu built last.
    QMenu* svrsMenu() const;
    // Refills the "Connect" submenu.
    void addProxiesToMenu(QMenu* menu);
    void showKillSwitch();
    // The full console locked in front (not closable, modal-panel level, alert mode 1) or released.
    virtual void lockConsoleForKillSwitch(bool locked);
    void hideKillSwitch();
    // Menu actions.
    void changeToProxy(const std::string& uuid);
    void changeMode(int64_t mode);
    void disconnectAction();
    void reEnableInternet();
    void verifyIP();
    void toggleFloatWindow();
    void bringToForeground();
    virtual void showPrefs();
    void runMenuEntry(const TWKAppMenuEntry& entry);
    // Services and main-menu actions (TWKMAppDelegateServices.cpp).
    bool loadGlobeVC();
    bool unloadGlobeVC();
    QObject* globeVC() const;
    bool globeVCLoaded() const { return globeVC() != nullptr; }
    // Preset name to URLs, read once from the "testsites" resource.
    const std::map<std::string, std::vector<std::string>>& testSuites();
    // Where loadDefaultTestSuite hands its list; the default keeps it (lastHTTPSTestSuite).
    void setHTTPSTestSuiteSink(std::function<void(std::vector<std::string>)> sink);
    std::optional<std::vector<std::string>> lastHTTPSTestSuite() const;
    bool hasABattery() const;
    bool isOnBattery() const;
    bool shouldPlaySounds() const;
    bool isRunningAPingTest();
    bool isRunningASpeedTest();
    std::string accountURL() const;
    std::string betaFeedbackURL() const;
    void submitBetaFeedback();
    void toggleGlobe();
    void viewModeMenu(int64_t tag);
    // "Uninstall Tarnwick…": after the confirmation, starts the uninstaller and quits.
    void uninstallTarnwick();
    void syncWithServer();
    void testKillSwitch();
    void dumpDefaults();
    void clearPKI();
    void debugRefreshUI();
    // The OpenGL console of the debug menu (one window; made again after it was closed).
    void DEBUGShowMetalConsole();
    ui::WindowController* debugMetalConsoleWC() const;
    // The developer's panels (one window); defined only in debug builds, where the debug menu uses it.
    void showDebugPanels();
    void importProxyConfigsUI() {}
    void makeProxyConfigsFromOpenPanel(std::function<void(std::optional<platform::Value>, platform::ErrorPtr)> cb);

    // The windows' icon last set by updateDockIcon (null: the application's own icon).
    QImage dockIconImage() const;

    // Window controllers (TWKMAppDelegateWindows.cpp). Each is null until made; the full console, the
    // log, the preferences and the server manager are dropped when their windows close.
    TWKAppConsoleController* consoleWC() const;
    TWKAppConsoleController* consoleWCLazy();
    TWKAppConsoleController* consoleMiniWC();
    // The mini console's controller when it was made, without making it.
    TWKAppConsoleController* consoleMiniWCIfMade() const;
    ui::WindowController* onboardingWC();
    ui::WindowController* logWC();
    ui::WindowController* prefsWC() const;
    ui::WindowController* proxyManagerWC() const;
    void showConsoleMini();
    void hideConsoleMini();
    void showProxyManager();
    void showPrefsInterface();
    void showPrefsKez();
    void showPrefsVPN();
    void showPrefsCustomSites();
    void showOnboarding();
    // Close handlers: the window whose close was accepted.
    void consoleWindowWillClose(QWidget* window);
    void logWindowWillClose(QWidget* window);
    void prefsWindowWillClose(QWidget* window);
    void proxyManagerWindowWillClose(QWidget* window);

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
    struct MenusState;
    MenusState& menus();
    std::shared_ptr<MenusState> menus_;
    struct WindowsState;
    WindowsState& windows() const;
    mutable std::shared_ptr<WindowsState> windows_;
    struct ServicesState;
    ServicesState& services() const;
    mutable std::shared_ptr<ServicesState> services_;
};
