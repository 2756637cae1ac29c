// The window controllers: made from their storyboards, kept while their windows are open, and the
// hand-over of the position between the full and the mini console.
#include <QtWidgets/QWidget>

#include "console/TWKAppConsoleController.hpp"
#include "console/TWKConsoleMiniWindow.hpp"
#include "app/TWKAppPrefs.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Storyboard.hpp"
#include "ui/TabViewController.hpp"

namespace {

// Builds window controllers on demand as children of the delegate and holds them through QPointers
// in one WindowsState. The full console, log, preferences and server manager are let go when they
// close and built anew at the next showing, while the mini console and onboarding have no close
// handler here and are attempted once. Changing consoles reads the old window's corner, shows the
// new window, closes the old one and then moves the new one there. The stored console mode ties
// the switch to later launches and toggles.
constexpr int32_t kDebug = 1;
constexpr int32_t kError = 8;

constexpr char kModeRegular[] = "regular";
constexpr char kModeMini[] = "mini";

// The storyboard's initial controller as a T, owned by parent; null when there is none.
template <class T>
T* instantiate(std::string_view storyboard, QObject* parent) {
    ui::Storyboard* board = ui::Storyboard::open(storyboard);
    if (board == nullptr) return nullptr;
    std::unique_ptr<QObject> object = board->instantiateInitialController();
    // With the wrong type the unique_ptr still owns the object and deletes it on return. Ownership
    // is given up only after the cast has succeeded.
    auto* typed = dynamic_cast<T*>(object.get());
    if (typed == nullptr) return nullptr;
    object.release();
    typed->setParent(parent);
    return typed;
}

// Drops a controller from inside its own close notice.
void release(QObject* controller) {
    // The controller is still sending its signal at this point, so it must live until control is
    // back in the event loop.
    if (controller != nullptr) controller->deleteLater();
}

}  // namespace

// The delegate owns the controllers as their parent; these pointers only watch and turn null when
// one is destroyed.
struct TWKMAppDelegate::WindowsState {
    QPointer<TWKAppConsoleController> console;
    QPointer<TWKAppConsoleController> consoleMini;
    // Tells "not made yet" from "could not be made", which a null pointer alone cannot.
    bool consoleMiniTried = false;
    QPointer<ui::WindowController> onboarding;
    bool onboardingTried = false;
    QPointer<ui::WindowController> log;
    QPointer<ui::WindowController> prefs;
    QPointer<ui::WindowController> proxyManager;
};

TWKMAppDelegate::WindowsState& TWKMAppDelegate::windows() const {
    if (windows_ == nullptr) windows_ = std::make_shared<WindowsState>();
    return *windows_;
}

TWKAppConsoleController* TWKMAppDelegate::consoleWC() const { return windows().console.data(); }

TWKAppConsoleController* TWKMAppDelegate::consoleWCLazy() {
    WindowsState& w = windows();
    // There is no tried flag here: the console is let go at each close, so it must be possible to
    // make it again, and a failed attempt is repeated at the next call.
    if (w.console != nullptr) return w.console;
    auto* controller = instantiate<TWKAppConsoleController>("Console", this);
    if (controller == nullptr) {
        QVLog(kError, "couldn't instantiate console wc");
        return nullptr;
    }
    // Only the full console gets this handler; the mini console is kept after it closes.
    connect(controller, &ui::WindowController::windowWillClose, this,
            [this](QWidget* window) { consoleWindowWillClose(window); });
    controller->setWindowFrameAutosaveName("tarnwick-console");
    w.console = controller;
    return controller;
}

TWKAppConsoleController* TWKMAppDelegate::consoleMiniWC() {
    WindowsState& w = windows();
    // After the first attempt this returns whatever is held, which is null if that attempt failed.
    // The failure is therefore logged once and the storyboard is not opened again.
    if (w.consoleMini != nullptr || w.consoleMiniTried) return w.consoleMini;
    w.consoleMiniTried = true;
    auto* controller = instantiate<TWKAppConsoleController>("ConsoleMini", this);
    if (controller == nullptr) {
        QVLog(kError, "couldn't instantiate console mini wc");
        return nullptr;
    }
    controller->setWindowFrameAutosaveName("tarnwick-consolemini");
    w.consoleMini = controller;
    return controller;
}

// Lets callers look at the mini console without making it.
TWKAppConsoleController* TWKMAppDelegate::consoleMiniWCIfMade() const { return windows().consoleMini.data(); }

ui::WindowController* TWKMAppDelegate::onboardingWC() {
    WindowsState& w = windows();
    if (w.onboarding != nullptr || w.onboardingTried) return w.onboarding;
    // Set before the attempt, so a failure counts as well. onboardingScreens() comes through here
    // on each call and would otherwise retry and log every time.
    w.onboardingTried = true;
    auto* controller = instantiate<ui::WindowController>("Onboarding", this);
    if (controller == nullptr) {
        QVLog(kError, "couldn't instantiate onboarding wc");
        return nullptr;
    }
    controller->setWindowFrameAutosaveName("tarnwick-onboarding");
    w.onboarding = controller;
    return controller;
}

ui::WindowController* TWKMAppDelegate::logWC() {
    WindowsState& w = windows();
    // Makes the log window without showing it. showLog later finds it held and only has to show
    // it.
    if (w.log == nullptr) {
        if (auto* controller = instantiate<ui::WindowController>("Log", this)) {
            controller->setWindowFrameAutosaveName("tarnwick-log");
            connect(controller, &ui::WindowController::windowWillClose, this,
                    [this](QWidget* window) { logWindowWillClose(window); });
            w.log = controller;
        }
    }
    return w.log;
}

// These two only look: the result is null until the matching show method has run and again after
// the window closes.
ui::WindowController* TWKMAppDelegate::prefsWC() const { return windows().prefs.data(); }
ui::WindowController* TWKMAppDelegate::proxyManagerWC() const { return windows().proxyManager.data(); }

// Consoles

void TWKMAppDelegate::showPreferredConsole() {
    // An unset or unknown mode differs from "mini", so the full console is the default.
    if (defaults().stringForKey(kTWKPrefsConsoleMode) == std::optional<std::string>(kModeMini)) {
        showConsoleMini();
    } else {
        showConsole();
    }
}

void TWKMAppDelegate::showConsole() {
    TWKAppConsoleController* mini = windows().consoleMini;
    // Visibility and corner are read before anything is shown or closed, while the old window
    // still has its position on screen.
    const bool miniVisible = mini != nullptr && mini->isWindowVisible();
    QPoint corner;
    if (miniVisible) corner = TWKConsoleFrameOrigin(*mini->window());
    if (TWKAppConsoleController* console = consoleWCLazy()) {
        // The new window appears before the old one closes, so a console stays on screen during
        // the change. Qt can take the closing of the last window as a reason to quit.
        console->showWindow();
        if (miniVisible) {
            mini->close();
            // The corner is handed over only from a visible mini console; otherwise the window
            // keeps its own position.
            TWKSetConsoleFrameOrigin(*console->window(), corner);
        }
    }
    // showPreferredConsole and toggledMini read this value to choose the console.
    defaults().setString(kTWKPrefsConsoleMode, kModeRegular);
}

void TWKMAppDelegate::showConsoleMini() {
    TWKAppConsoleController* console = windows().console;
    const bool fullVisible = console != nullptr && console->isWindowVisible();
    QPoint corner;
    if (fullVisible) corner = TWKConsoleFrameOrigin(*console->window());
    if (TWKAppConsoleController* mini = consoleMiniWC()) {
        mini->showWindow();
        if (fullVisible) {
            // Closing the full console runs consoleWindowWillClose, which clears the held pointer
            // and schedules deletion. This is why the corner was saved beforehand and console is
            // not used after this line.
            console->close();
            TWKSetConsoleFrameOrigin(*mini->window(), corner);
        }
    }
    defaults().setString(kTWKPrefsConsoleMode, kModeMini);
}

void TWKMAppDelegate::hideConsoleMini() {
    if (TWKAppConsoleController* mini = windows().consoleMini) mini->close();
}

// Looks only at consoles that exist, so asking does not make one.
bool TWKMAppDelegate::isAnyConsoleVisible() const {
    const WindowsState& w = windows();
    return (w.console != nullptr && w.console->isWindowVisible()) ||
           (w.consoleMini != nullptr && w.consoleMini->isWindowVisible());
}

void TWKMAppDelegate::closeFullConsole() {
    // The close notice then lets the controller go, so the next showConsole builds a new one.
    if (TWKAppConsoleController* console = windows().console) console->close();
}

void TWKMAppDelegate::toggledMini() {
    // Goes by the stored mode, not by what is visible. Each show method writes its own mode, so
    // calls alternate: from "regular" the first shows the mini console and the second the full
    // one.
    if (defaults().stringForKey(kTWKPrefsConsoleMode) == std::optional<std::string>(kModeMini)) {
        showConsole();
    } else {
        showConsoleMini();
    }
}

void TWKMAppDelegate::lockConsoleForKillSwitch(bool locked) {
    if (locked) {
        // Locking needs a console on screen and makes one if necessary. Unlocking, further down,
        // touches only one that exists.
        TWKAppConsoleController* console = consoleWCLazy();
        if (console == nullptr) return;
        console->showWindow();
        // Closing is barred because it would let the controller go, and the lock with it. The
        // unlock below must undo the same three settings.
        console->setClosable(false);
        console->setLevel(ui::WindowLevel::ModalPanel);
        console->setAlertMode(1);
        return;
    }
    if (TWKAppConsoleController* console = windows().console) {
        console->setClosable(true);
        console->setLevel(ui::WindowLevel::Normal);
        console->setAlertMode(0);
    }
}

void TWKMAppDelegate::consoleWindowWillClose(QWidget* window) {
    WindowsState& w = windows();
    // Acts only on the held console's own window. The window is compared only if it is already
    // loaded.
    if (w.console == nullptr || !w.console->isWindowLoaded() || w.console->window() != window) {
        QVLog(kError, "Unexpected notifier in console windowWillClose:");
        return;
    }
    // Deletion comes later, so the controller could still send a second close notice; without the
    // connection it cannot come back here.
    disconnect(w.console, &ui::WindowController::windowWillClose, this, nullptr);
    release(w.console);
    // Cleared at once, so a showing before the deferred deletion builds a new console and does not
    // revive the closing one.
    w.console = nullptr;
}

// Log, preferences, server manager

void TWKMAppDelegate::showLog() {
    WindowsState& w = windows();
    // An open log is brought up again, so there is at most one held log window.
    if (w.log != nullptr) {
        w.log->showWindow();
        return;
    }
    auto* controller = instantiate<ui::WindowController>("Log", this);
    if (controller == nullptr) {
        QVLog(kError, "couldn't instantiate log wc");
        return;
    }
    controller->window();
    // Connected before the window is shown, so no close by the user can be missed.
    connect(controller, &ui::WindowController::windowWillClose, this,
            [this](QWidget* window) { logWindowWillClose(window); });
    controller->showWindow();
    w.log = controller;
}

void TWKMAppDelegate::showPrefs() {
    WindowsState& w = windows();
    // The pointer is set only while the window is open: prefsWindowWillClose clears it, and the
    // next call builds a new controller.
    if (w.prefs != nullptr) {
        w.prefs->showWindow();
        return;
    }
    auto* controller = instantiate<ui::WindowController>("Prefs", this);
    if (controller == nullptr) {
        QVLog(kError, "couldn't instantiate prefs wc");
        return;
    }
    controller->window();
    connect(controller, &ui::WindowController::windowWillClose, this,
            [this](QWidget* window) { prefsWindowWillClose(window); });
    controller->showWindow();
    w.prefs = controller;
}

void TWKMAppDelegate::showProxyManager() {
    WindowsState& w = windows();
    if (w.proxyManager != nullptr) {
        w.proxyManager->showWindow();
        return;
    }
    auto* controller = instantiate<ui::WindowController>("ProxyManager", this);
    if (controller == nullptr) {
        QVLog(kError, "couldn't instantiate pm wc");
        return;
    }
    controller->window();
    connect(controller, &ui::WindowController::windowWillClose, this,
            [this](QWidget* window) { proxyManagerWindowWillClose(window); });
    // Named before the window is shown; the preferences window, built the same way, gets no such
    // name.
    controller->setWindowFrameAutosaveName("tarnwick-pm");
    controller->showWindow();
    w.proxyManager = controller;
}

namespace {

// Drops the held controller when the window is its own.
bool dropIfOwnWindow(QPointer<ui::WindowController>& held, QWidget* window, QObject* receiver) {
    if (held == nullptr || !held->isWindowLoaded() || held->window() != window) return false;
    // The null slot removes every connection of this signal to the receiver, so the lambda need
    // not be stored in order to disconnect it.
    QObject::disconnect(held, &ui::WindowController::windowWillClose, receiver, nullptr);
    release(held);
    // held refers to the member of WindowsState itself, so this clears the delegate's own record.
    held = nullptr;
    return true;
}

}  // namespace

void TWKMAppDelegate::logWindowWillClose(QWidget* window) {
    if (dropIfOwnWindow(windows().log, window, this)) {
        QVLog(kDebug, "got windowWillClose: notification for log");
    } else {
        QVLog(kError, "Unexpected notifier in log windowWillClose:");
    }
}

void TWKMAppDelegate::prefsWindowWillClose(QWidget* window) {
    if (dropIfOwnWindow(windows().prefs, window, this)) {
        QVLog(kDebug, "got windowWillClose: notification for prefs");
    } else {
        QVLog(kError, "Unexpected notifier in prefs windowWillClose:");
    }
}

void TWKMAppDelegate::proxyManagerWindowWillClose(QWidget* window) {
    if (dropIfOwnWindow(windows().proxyManager, window, this)) {
        QVLog(kDebug, "got windowWillClose: notification for proxy manager");
    } else {
        QVLog(kError, "Unexpected notifier in windowWillClose:");
    }
}

namespace {

// Does nothing when the window could not be made or its content has no tabs, so the tab shown
// stays as it is.
void selectPrefsTab(ui::WindowController* prefs, std::string_view identifier) {
    if (prefs == nullptr) return;
    if (auto* tabs = dynamic_cast<ui::TabViewController*>(prefs->contentViewController())) {
        tabs->selectTabViewItemWithIdentifier(identifier);
    }
}

}  // namespace

void TWKMAppDelegate::showPrefsInterface() {
    // Must come first, as prefsWC() only looks and would be null with no window open. The three
    // methods below rely on the same order, each with its own tab identifier.
    showPrefs();
    selectPrefsTab(prefsWC(), "interface");
}

void TWKMAppDelegate::showPrefsKez() {
    showPrefs();
    selectPrefsTab(prefsWC(), "kez");
}

void TWKMAppDelegate::showPrefsVPN() {
    showPrefs();
    selectPrefsTab(prefsWC(), "vpn");
}

void TWKMAppDelegate::showPrefsCustomSites() {
    showPrefs();
    selectPrefsTab(prefsWC(), "testsites");
}

// Onboarding

void TWKMAppDelegate::showOnboardingAnimate(bool animate) {
    ui::WindowController* controller = onboardingWC();
    if (controller == nullptr) return;
    // Read before the window is shown, since afterwards it would be visible in either case. The
    // opening animation thus plays only for a window that was not already open.
    const bool wasVisible = controller->isWindowVisible();
    controller->showWindow();
    if (animate && !wasVisible) {
        if (TWKOnboardingScreens* screens = onboardingScreens()) screens->startOpeningAnimation();
    }
}

bool TWKMAppDelegate::isOnboardingVisible() const {
    const WindowsState& w = windows();
    // Asks the stored pointer and not onboardingWC(), which would make the window just to answer.
    return w.onboarding != nullptr && w.onboarding->isWindowVisible();
}

void TWKMAppDelegate::closeOnboarding() {
    // The controller is kept, so a later showing reuses it.
    if (windows().onboarding != nullptr) windows().onboarding->close();
}

void TWKMAppDelegate::showOnboarding() {
    // Shows the window first without animation, then goes to the welcome screen whatever the
    // account's state, unlike updateAppState, which chooses by the registration.
    showOnboardingAnimate(false);
    if (TWKOnboardingScreens* screens = onboardingScreens()) screens->gotoWelcome();
}
