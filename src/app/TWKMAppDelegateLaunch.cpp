// The launch steps, the log file and its rotation, the observations and their routing, the Option
// key, activation and reopen.
#include <QtCore/QEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QAction>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include "app/TWKAppNotifications.hpp"
#include "app/TWKAppPrefs.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "core/TWKReg.hpp"
#include "platform/defaults.hpp"
#include "quarvel/QVEventLog.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Time.hpp"
#include "ui/WindowController.hpp"

namespace {

TWKMAppDelegate* gSharedAppDelegate = nullptr;

// 1048576 is 1024 * 1024, so each rotation asks to keep 1 MiB. The file may grow past that between
// two rotations.
constexpr uint64_t kLogBytesKept = 1048576;

}  // namespace

TWKMAppDelegate::TWKMAppDelegate(TWKAppEnvironment environment, QObject* parent)
    : TWKAppDelegate(std::move(environment), parent) {}

// The lifeline closes before anything else is taken down, so that a reply arriving later on
// another queue fails to get its hold and returns without touching this object.
TWKMAppDelegate::~TWKMAppDelegate() {
    lifeline()->close();
    // The application object can already be gone when the delegate is destroyed last, and then
    // there is nothing to remove the filter from.
    if (monitorInstalled_ && qApp != nullptr) qApp->removeEventFilter(this);
    if (obsBuilt_) tearDownObservations();
    // Cleared only if it still points here, so destroying an old delegate does not drop one that
    // was registered after it.
    if (gSharedAppDelegate == this) gSharedAppDelegate = nullptr;
}

TWKMAppDelegate* TWKMAppDelegate::sharedAppDelegate() { return gSharedAppDelegate; }

void TWKMAppDelegate::setSharedAppDelegate(TWKMAppDelegate* delegate) { gSharedAppDelegate = delegate; }

std::any TWKMAppDelegate::valueForKey(std::string_view key) const {
    if (key == "appState") return appState();
    if (key == "optionDown") return optionDown();
    return TWKAppDelegate::valueForKey(key);
}

// Setting the present value again notifies nobody. The store sits between willChange and
// didChange, and the key must stay the same string that buildUpObservations() observes, or
// appStateDidChange() would no longer run.
void TWKMAppDelegate::setAppState(int32_t state) {
    if (appState_.load() == state) return;
    willChange("appState");
    appState_.store(state);
    didChange("appState");
}

// eventFilter() calls this for each key and mouse event it handles, mouse moves included, so the
// early return is what keeps observers from being called on every move.
void TWKMAppDelegate::setOptionDown(bool down) {
    if (optionDown_.load() == down) return;
    willChange("optionDown");
    optionDown_.store(down);
    didChange("optionDown");
}

// Visibility is set here as well as in applicationWillFinishLaunching(), so the item is right
// whether it is handed over before or after that step. Null is accepted and just forgets the item.
void TWKMAppDelegate::setBetaMenuItem(QAction* item) {
    betaMenuItem_ = item;
    if (betaMenuItem_ != nullptr) betaMenuItem_->setVisible(isBeta());
}

// Steps 1 to 3. There is no Applications folder to move to on Linux.
void TWKMAppDelegate::applicationWillFinishLaunching() {
    TWKAppDelegate::applicationWillFinishLaunching();
    // An environment without a probe counts as having no suitable OpenGL.
    // applicationDidFinishLaunching() reads the result to decide about the globe view.
    hasMetal_ = environment().glProbe ? environment().glProbe() : false;
    if (isBeta() && betaMenuItem_ != nullptr) betaMenuItem_->setVisible(true);
}

// Steps 4 to 21.
void TWKMAppDelegate::applicationDidFinishLaunching() {
    TWKAppDelegate::applicationDidFinishLaunching();

    QVEventLog& log = *environment().eventLog;
    const std::optional<std::filesystem::path> folder =
        environment().logFolder ? environment().logFolder() : std::nullopt;
    // The path is set before the destination that includes the file. With no log folder the path
    // is passed on as empty.
    log.setLogFilePath(folder ? std::optional(*folder / "Tarnwick.log") : std::nullopt);
    log.setLogDestination(kQVLogDestinationFile | kQVLogDestinationOSLog);

    // The ticker is created only once the first delay is over, so its intervals count from that
    // moment. The direct rotateLog() call makes the first rotation independent of the ticker's
    // first tick.
    ui::singleShot(this, platform::dur::TWKAppLogRotateFirst, [this] {
        rotateLogTimer_ = new ui::Ticker(this, platform::dur::TWKAppLogRotateInterval, [this](double) { rotateLog(); });
        rotateLogTimer_->start();
        rotateLog();
    });

    if (TWKAppSibling* kez = environment().sibling) {
        kez->setEndpointType(1);
        kez->heyKezTarnwickLaunched();
    }

    // This overwrites the stored preference instead of hiding the globe for one run, so the value
    // stays false until something sets it again.
    if (!hasMetal_) {
        QVLog(2, "OpenGL 4.5 not available. Turning off globe view.");
        defaults().setBool(kTWKPrefsKeyConsoleShowGlobe, false);
    }

    // While this state lasts, a reopen shows the contacting-server window, and becoming active
    // opens no console.
    setAppState(TWKAppStateLaunching);
    loadDefaultTestSuite();

    // The Option key, and activation: a local monitor on the application's own events.
    if (qApp != nullptr && !monitorInstalled_) {
        qApp->installEventFilter(this);
        // The flag keeps the filter and the connection below from being installed twice, and tells
        // the destructor that there is a filter to remove.
        monitorInstalled_ = true;
        connect(qApp, &QGuiApplication::applicationStateChanged, this,
                [this, last = QGuiApplication::applicationState()](Qt::ApplicationState state) mutable {
                    // The lambda keeps the last state itself, because the signal carries only the
                    // new one. Going from active to inactive runs the resign branch; going on from
                    // inactive to hidden runs nothing, since the previous state was not active.
                    const Qt::ApplicationState previous = std::exchange(last, state);
                    if (state == previous) return;
                    if (state == Qt::ApplicationActive) {
                        applicationWillBecomeActive();
                    } else if (previous == Qt::ApplicationActive) {
                        // When focus leaves with Alt held, as in Alt+Tab, the release may go to
                        // another program. Without this reset the key would still count as down.
                        setOptionDown(false);
                        applicationWillResignActive();
                    }
                });
    }

    updateLaunchAtLogin();
    updateDockIcon();
    if (TWKAppSibling* kez = environment().sibling) kez->heyKezTarnwickLaunched();
    bringUp();
}

// Installed on the application object, this sees the events of all its objects. It only watches:
// the base implementation returns false, so every event still reaches its receiver.
bool TWKMAppDelegate::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease: {
            const auto* key = static_cast<const QKeyEvent*>(event);
            bool down = key->modifiers().testFlag(Qt::AltModifier);
            // For the Alt key itself the modifier flags may not include this very press or
            // release, so the event type decides: a press gives true, a release false. Other keys
            // rely on the flags alone.
            if (key->key() == Qt::Key_Alt) down = event->type() == QEvent::KeyPress;
            setOptionDown(down);
            break;
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
            // Mouse events carry the modifiers too, so a press or release of Alt that was missed
            // is corrected by the next mouse event.
            setOptionDown(static_cast<const QMouseEvent*>(event)->modifiers().testFlag(Qt::AltModifier));
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

void TWKMAppDelegate::rotateLog() {
    QVLog(2, "Shortening Tarnwick log");
    QVEventLog& log = *environment().eventLog;
    // Flushed first, so that lines still in memory are in the file before it is cut.
    log.flush();
    QVLog(1, "Flushed Tarnwick log");
    platform::ErrorPtr error;
    // A failure is only logged. The ticker keeps running, so the next interval tries again.
    if (log.shortenLogFileToNumberOfBytes(kLogBytesKept, &error)) {
        QVLog(2, "Shorten Tarnwick log finished");
    } else {
        QVLog(8, "Shorten logs err: {}", error);
    }
}

// Observations

void TWKMAppDelegate::buildUpObservations() {
    // A second pass would register each observer again and every change would be handled twice, so
    // it is refused and logged.
    if (obsBuilt_) {
        QVLog(8, "TWKMAppDelegate tried to build up observations when they were already built");
        return;
    }
    TWKAppDelegate::buildUpObservations();
    const std::string centerContext(kTWKCenterObsCxt);
    for (const char* key : {"state", "activeSpec", "standbySpec"}) {
        tokens_.push_back(center().addObserver(key, 0, kTWKCenterObsCxt, [this, key, centerContext](const auto&) {
            observeChange({key, centerContext});
        }));
    }
    // The connection mode is a preference, but it is registered under the center's context. It
    // therefore takes the first branch of observeChange(), as a change of center state does.
    tokens_.push_back(defaults().addObserver(kTWKPrefsConnMode, 0, kTWKCenterObsCxt, [this, centerContext](const auto&) {
        observeChange({kTWKPrefsConnMode, centerContext});
    }));
    tokens_.push_back(addObserver("appState", 0, "", [this](const auto&) { appStateDidChange(); }));
    // The observer fires on every change of the flag, but only a change to true has work to do.
    tokens_.push_back(addObserver("centerAwakened", 0, "", [this](const auto&) {
        if (centerAwakened()) centerDidAwaken();
    }));
    tokens_.push_back(notificationCenter().addObserver(std::string(kTWKSomebodyWantsToShowLogNotification), nullptr,
                                                       nullptr, [this](const auto&) { showLog(); }));
    // The empty context matters: with the center's context this key would end in the first branch
    // of observeChange() and never reach the alert mode.
    tokens_.push_back(center().addObserver("killSwitchTripped", 0, "", [this](const auto&) {
        observeChange({"killSwitchTripped", ""});
    }));
    for (const char* key : {kTWKPrefsDockIconMode, kTWKPrefsHideDockIcon, kTWKPrefsLaunchAtLogin, kTWKPrefsStatusItemMode}) {
        tokens_.push_back(defaults().addObserver(key, 0, "", [this, key](const auto&) { observeChange({key, ""}); }));
    }
    tokens_.push_back(notificationCenter().addObserver(std::string(kTWKNotificationToggledMini), nullptr, nullptr,
                                                       [this](const auto&) { toggledMini(); }));
    // The record posts on the REST client's queue; the state is computed on the main thread.
    tokens_.push_back(notificationCenter().addObserver(std::string(kTWKRegUpdatedNotification), environment().reg,
                                                       platform::dispatch::mainQueue(),
                                                       [this](const auto&) { updateAppState(); }));
    obsBuilt_ = true;
}

void TWKMAppDelegate::tearDownObservations() {
    if (!obsBuilt_) {
        QVLog(8, "TWKMAppDelegate tried to tear down observations when they were not built");
        return;
    }
    TWKAppDelegate::tearDownObservations();
    obsBuilt_ = false;
}

// The context is tested before the key. A connection mode change arrives with the center's
// context, so it refreshes the icons and then goes to the base class; a status item change has an
// empty context and installs or removes the tray item. Keys not known here go to the base class.
void TWKMAppDelegate::observeChange(const ObservedChange& change) {
    if (change.context == kTWKCenterObsCxt) {
        // The change is captured by copy, since the caller's reference need not outlive this call
        // if the work runs later on the main thread.
        onMain([this, change] {
            updateDockIcon();
            updateStatusItemImageIfNeeded();
            TWKAppDelegate::observeChange(change);
        });
        return;
    }
    const std::string_view key = change.key;
    // Comparing the end of the key also accepts one with something in front of the preference's
    // name.
    if (key.ends_with(kTWKPrefsDockIconMode) || key.ends_with(kTWKPrefsHideDockIcon)) {
        updateDockIcon();
    } else if (key.ends_with(kTWKPrefsLaunchAtLogin)) {
        updateLaunchAtLogin();
    } else if (key.ends_with(kTWKPrefsStatusItemMode)) {
        updateForStatusItemInstallOrRemove();
    } else if (key == "killSwitchTripped") {
        // The value is read when the task runs, not when the change was reported, so after two
        // quick changes the alert mode follows the latest one.
        onMain([this] { setKillSwitchAlertMode(center().killSwitchTripped()); });
    } else {
        TWKAppDelegate::observeChange(change);
    }
}

// Activation and reopen

bool TWKMAppDelegate::hasVisibleWindows() const {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible()) return true;
    }
    return false;
}

// The state test keeps the console closed during launch, and also after a failed quit has set the
// halted state.
void TWKMAppDelegate::applicationWillBecomeActive() {
    if (!isAnyConsoleVisible() && appState() == TWKAppStateRunning) showPreferredConsole();
}

void TWKMAppDelegate::applicationWillResignActive() {
    if (defaults().boolForKey(kTWKPrefsHideConsoleInBackground)) closeFullConsole();
}

// The window is created on the first reopen during launch and reused until
// closeContactingServerWindow() drops it. If the storyboard cannot be opened, nothing is shown.
// The answer is true in every case.
bool TWKMAppDelegate::applicationShouldHandleReopen(bool) {
    if (appState() == TWKAppStateLaunching) {
        if (contactingServerWC_ == nullptr) {
            if (ui::Storyboard* main = ui::Storyboard::open("Main")) {
                contactingServerWC_ = main->instantiateController<ui::WindowController>("contactingServerWC");
            }
        }
        if (contactingServerWC_ != nullptr) contactingServerWC_->showWindow();
    }
    return true;
}

void TWKMAppDelegate::closeContactingServerWindow() {
    if (contactingServerWC_ == nullptr) return;
    contactingServerWC_->close();
    // Deletion waits for the event loop, so this may be called from one of the window's own
    // handlers. Releasing the pointer at once lets a later reopen create a new window.
    contactingServerWC_.release()->deleteLater();
}
