/*
 * Runs the life cycle of the console's view, its five accessory panes and the events it watches.
 * loadView() creates the background view; viewDidLoad() then fills the pane slots from the
 * storyboard and puts each pane's view in its holder. Pane tables and slots share one index, the
 * view mode 0 to 4. A single eventFilter() serves the background view, the native window, the
 * top-level widget and the connection buttons, telling them apart by the watched object, and the
 * destructor takes the window filters off again.
 */
#include "console/TWKMConsoleVC.hpp"

#include <QtCore/QEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QWindow>
#include <QtWidgets/QMenu>
#include <QtWidgets/QVBoxLayout>

#include "console/TWKAlertBar.hpp"
#include "console/TWKConsoleBackgrounds.hpp"
#include "console/TWKConsolePrefs.hpp"
#include "console/TWKSwitchControl.hpp"
#include "platform/defaults.hpp"
#include "console/TWKConsoleGlobe.hpp"
#include "console/TWKConsolePaneStrip.hpp"
#include "console/TWKConsoleSeams.hpp"
#include "console/TWKConsoleWindow.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Bridge.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Time.hpp"

namespace {

// Indexed by mode in the same order as kPaneKeys and panes_: mode 2 is "speed-vc", "speedVC" and
// the slot that speedVC() reads. A reordering has to touch all of them.
constexpr std::array<const char*, 5> kPaneIdentifiers{"collapsed-vc", "info-vc", "speed-vc", "ping-vc",
                                                      "testMatrix-vc"};
constexpr std::array<const char*, 5> kPaneKeys{"collapsedVC", "infoVC", "speedVC", "pingVC", "testMatrixVC"};

}  // namespace

TWKMConsoleVC::TWKMConsoleVC(QObject* parent) : TWKConsoleVC(parent) {}

TWKMConsoleVC::~TWKMConsoleVC() {
    // Observations end first, so no change is delivered to a console that is partly taken apart.
    tearDownBoundsObservations();
    tearDownObservations();
    delete busyContext_;
    busyContext_ = nullptr;
    // The globe controller is the shell's and outlives the console: its view leaves with it, unparented.
    if (globeView_ != nullptr && consoleBG_ != nullptr && globeView_->parentWidget() == consoleBG_) {
        // Left as a child, the view would be deleted together with consoleBG_. One that already
        // has another parent is not touched.
        globeView_->hide();
        globeView_->setParent(nullptr);
    }
    // The click filter sits on the native window object, not on the widget, so it is removed
    // there. The guarded pointer is null if the window went first.
    if (clickFilterWindow_ != nullptr && clickFilterWindow_->windowHandle() != nullptr) {
        clickFilterWindow_->windowHandle()->removeEventFilter(this);
    }
    // Qt ignores the removal of a filter that was not installed, so this needs no flag.
    if (QWidget* window = consoleBG_ != nullptr ? consoleBG_->window() : nullptr) window->removeEventFilter(this);
}

void TWKMConsoleVC::loadView() {
    consoleBG_ = new TWKConsoleBGView;
    consoleBG_->setObjectName(QStringLiteral("consoleBG"));
    buildViews();
    setView(consoleBG_);
    // Lets eventFilter() lay out the console on each resize and find its window on the first show.
    consoleBG_->installEventFilter(this);
}

void TWKMConsoleVC::viewDidLoad() {
    TWKConsoleVC::viewDidLoad();
    rolloverConnMode_ = 0;
    updateConnectionMode();
    hideCancel();
    onOffSwitch_->setEnabled(true);
    updateConsoleCells();
    for (int mode = 0; mode < 5; ++mode) load(mode);
    for (int mode = 0; mode < 5; ++mode) {
        ui::ViewController* controller = panes_[static_cast<size_t>(mode)].controller.get();
        // A scene that could not be made leaves its slot null and its holder empty; the other
        // panes still go in.
        if (controller == nullptr) continue;
        holder(mode)->layout()->addWidget(controller->view());
    }
    // Has to follow the load loop, because pingPane() is null until slot 3 is filled.
    if (TWKPingPane* ping = pingPane()) {
        ping->setupConstraintsForGlobeShown(platform::Defaults::standard().boolForKey(kTWKPrefsKeyConsoleShowGlobe),
                                            false);
    }
    updateViewModeAnimate(false);
    updateAlertBar();
}

void TWKMConsoleVC::viewWillAppear() {
    TWKConsoleVC::viewWillAppear();
    // Bounds are observed from here until viewWillDisappear().
    buildUpBoundsObservations();
    updateWindowSizeForCurrentViewMode();
    updateConsoleCells();
    updateViewPositionsForCurrentViewMode();
    updateAppearance();
    updateConnectionMode();
    updateUIInResponseToAnUpdateFromTWKCenter();
}

void TWKMConsoleVC::viewWillDisappear() {
    // The destructor calls this again, so it has to tolerate a second run.
    tearDownBoundsObservations();
    updateConsoleCells();
}

bool TWKMConsoleVC::eventFilter(QObject* watched, QEvent* event) {
    if (watched == consoleBG_) {
        if (event->type() == QEvent::Resize) layoutWindowed();
        // The native handle may not exist until the window is shown, hence the wait for Show.
        // clickFilterWindow_ keeps later shows from installing again; if there is still no handle,
        // the next Show retries.
        if (event->type() == QEvent::Show && clickFilterWindow_ == nullptr) {
            // The background click: every press of the window, seen first and never consumed.
            QWidget* window = consoleBG_->window();
            if (window->windowHandle() != nullptr) {
                clickFilterWindow_ = window;
                window->windowHandle()->installEventFilter(this);
            }
        }
        return TWKConsoleVC::eventFilter(watched, event);
    }
    if (clickFilterWindow_ != nullptr && watched == clickFilterWindow_->windowHandle()) {
        if (event->type() == QEvent::MouseButtonPress) {
            if (TWKConsoleGlobe* globe = TWKConsoleAppServices::shared().globeVC()) globe->hideConsolePopover();
        }
        return false;
    }
    if (killSwitchVC_ != nullptr && consoleBG_ != nullptr && watched == consoleBG_->window() &&
        event->type() == QEvent::Resize) {
        if (QWidget* overlay = killSwitchPane_ != nullptr ? killSwitchPane_->paneView() : nullptr) {
            // The overlay is sized by hand to cover the whole window, so it must follow each
            // resize.
            overlay->setGeometry(consoleBG_->window()->rect());
        }
        return false;
    }
    for (size_t i = 0; i < btnConnType_.size(); ++i) {
        if (watched != btnConnType_[i]) continue;
        // Button position maps to connection mode, and 0 means no rollover: entering
        // btnConnType_[1] sets 2, leaving it sets 0.
        static constexpr int kModes[] = {1, 2, 3};
        if (event->type() == QEvent::Enter) {
            rolloverConnMode_ = kModes[i];
            updateConnectionMode();
        } else if (event->type() == QEvent::Leave) {
            rolloverConnMode_ = 0;
            updateConnectionMode();
        }
        return false;
    }
    // A connection-type button that is not one of this console's.
    if ((event->type() == QEvent::Enter || event->type() == QEvent::Leave) &&
        qobject_cast<TWKConnTypeButton*>(watched) != nullptr) {
        QVLog(8, "Unexpected sender in mouseEntered: {}", watched->objectName().toStdString());
        return false;
    }
    return TWKConsoleVC::eventFilter(watched, event);
}

// MARK: - Accessory controllers

void TWKMConsoleVC::load(int mode) {
    // at() throws for a mode outside 0 to 4; a negative one becomes a huge index and throws too.
    PaneSlot& slot = panes_.at(static_cast<size_t>(mode));
    if (slot.controller != nullptr) return;
    const char* key = kPaneKeys[static_cast<size_t>(mode)];
    const char* identifier = kPaneIdentifiers[static_cast<size_t>(mode)];
    // Observers are told around the whole attempt, even if no controller results. A slot that is
    // already filled returned earlier without notice.
    willChange(key);
    ui::Storyboard* storyboard = ui::Storyboard::open("Console");
    std::unique_ptr<QObject> object = storyboard != nullptr ? storyboard->instantiateController(identifier) : nullptr;
    if (auto* controller = dynamic_cast<ui::ViewController*>(object.get())) {
        // Ownership is given up only after the cast succeeds, so an object of another type is
        // still destroyed by its unique_ptr. The slot then stays null and a later load() tries
        // again.
        object.release();
        slot.controller.reset(controller);
    } else {
        QVLog(8, "Console: no scene {}/{}", "Console", identifier);
    }
    didChange(key);
}

// A later load() makes a new controller but does not place its view in the holder, as
// viewDidLoad() did for the first one.
void TWKMConsoleVC::unload(int mode) { panes_.at(static_cast<size_t>(mode)).controller.reset(); }

void TWKMConsoleVC::loadCollapsed() { load(0); }
void TWKMConsoleVC::loadInfo() { load(1); }
void TWKMConsoleVC::loadSpeed() { load(2); }
void TWKMConsoleVC::loadPing() { load(3); }
void TWKMConsoleVC::loadTestMatrix() { load(4); }
void TWKMConsoleVC::unloadCollapsed() { unload(0); }
void TWKMConsoleVC::unloadInfo() { unload(1); }
void TWKMConsoleVC::unloadSpeed() { unload(2); }
void TWKMConsoleVC::unloadPing() { unload(3); }
void TWKMConsoleVC::unloadTestMatrix() { unload(4); }

ui::ViewController* TWKMConsoleVC::vcForAccessoryMode(int mode) {
    // Checked here so that a bad mode gives null instead of the exception from load(). A valid
    // mode is loaded on demand and can still give null if its scene is missing.
    if (mode < 0 || mode > 4) return nullptr;
    load(mode);
    return panes_[static_cast<size_t>(mode)].controller.get();
}

// These four accessors do not load anything: they give null while the slot is empty or when its
// controller is of another class.
TWKInfoPane* TWKMConsoleVC::infoPane() const { return dynamic_cast<TWKInfoPane*>(infoVC()); }
TWKSpeedPane* TWKMConsoleVC::speedPane() const { return dynamic_cast<TWKSpeedPane*>(speedVC()); }
TWKPingPane* TWKMConsoleVC::pingPane() const { return dynamic_cast<TWKPingPane*>(pingVC()); }
TWKTestMatrixPane* TWKMConsoleVC::testMatrixPane() const { return dynamic_cast<TWKTestMatrixPane*>(testMatrixVC()); }

QWidget* TWKMConsoleVC::holder(int i) const { return strip_ != nullptr ? strip_->holder(i) : nullptr; }

TWKConsoleWindow* TWKMConsoleVC::consoleWindow() const {
    // Null as well while the console sits in any other kind of window, or in none, when window()
    // is the background view itself.
    return consoleBG_ != nullptr ? qobject_cast<TWKConsoleWindow*>(consoleBG_->window()) : nullptr;
}
