// The full console's connection controls, busy delay, connection-type buttons, appearance, console cells,
// kill-switch overlay, demonstrations and connection-error bar.
#include <QtCore/QMetaObject>
#include <QtGui/QCursor>
#include <QtGui/QFontMetricsF>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QLayout>
#include <QtGui/QPainter>
#include <QtWidgets/QMenu>

#include <cmath>

#include "console/TWKAlertBar.hpp"
#include "console/TWKConsoleBackgrounds.hpp"
#include "console/TWKConsoleCells.hpp"
#include "console/TWKConsoleCommon.hpp"
#include "console/TWKConsoleGlobe.hpp"
#include "console/TWKConsoleNotifications.hpp"
#include "console/TWKConsolePrefs.hpp"
#include "console/TWKConsoleSeams.hpp"
#include "console/TWKConsoleWindow.hpp"
#include "console/TWKGraphics.hpp"
#include "console/TWKMConsoleVC.hpp"
#include "console/TWKMultiStatusView.hpp"
#include "console/TWKPreMojaveDarkMode.hpp"
#include "console/TWKProxyPopUpButton.hpp"
#include "console/TWKSwitchControl.hpp"
#include "core/TWKPrefs.hpp"
#include "core/TWKProxyService.hpp"
#include "core/TWKTypes.hpp"
#include "platform/defaults.hpp"
#include "platform/durations.hpp"
#include "platform/notifications.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"
#include "ui/Time.hpp"

namespace {

// A null description and a description without a proxy both count as no service. The null test has
// to come first, because it keeps proxy() from being called through a null pointer.
bool hasService(const TWKNetworkStateDescriptionPtr& spec) { return spec != nullptr && spec->proxy() != nullptr; }

QColor named(std::string_view name) { return TWKGraphics::sharedGraphics()->platformColorNamed(name); }

// The connection mode of a service type: 1 VPN, 2 HTTP proxy, 3 SOCKS; 0 for an unknown type.
int connModeOfServiceType(uint32_t type) {
    switch (type) {
        case TWKServiceTypeHTTPProxy: return 2;
        case TWKServiceTypeSOCKS: return 3;
        // Whole values are compared here, not bits, so a value that joins two of these, such as 4
        // and 8, matches none of them.
        case 4: case 8: case 16: case 32: case 64: case 128: return 1;
        // Zero tells updateConnectionMode to keep the mode it read from the defaults.
        default: return 0;
    }
}

}  // namespace

// MARK: - Connection-type button

TWKConnTypeButton::TWKConnTypeButton(const QString& title, int tag, QWidget* parent)
    : QAbstractButton(parent), tag_(tag) {
    setText(title);
    setFont(TWKGraphics::boldAppFontOfSize(11));
    setCursor(Qt::PointingHandCursor);
    // Clicking the button leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
}

void TWKConnTypeButton::setTitleColor(const QColor& color) {
    // updateConnectionMode sets the colour of all three buttons on each call, so this test avoids
    // repainting those whose colour stays the same.
    if (color == titleColor_) return;
    titleColor_ = color;
    update();
}

QSize TWKConnTypeButton::sizeHint() const {
    // Fractions are rounded up so the text is not clipped: an advance of 21.3 gives a width of 22
    // + 4 = 26. layoutControls uses only the width and sets the height itself.
    const QFontMetricsF metrics(font());
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text()))) + 4,
            static_cast<int>(std::ceil(metrics.height()))};
}

void TWKConnTypeButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QColor colour = titleColor_;
    // The colour's own alpha is scaled, not replaced, so a dimmed title stays fainter than a lit
    // one when both are disabled: 0.5 becomes 0.2 and 1.0 becomes 0.4.
    if (!isEnabled()) colour.setAlphaF(colour.alphaF() * 0.4);
    painter.setPen(colour);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

// MARK: - Controls

void TWKMConsoleVC::buildControls() {
    // controls_ must exist already, since it becomes the parent and so the owner of every widget
    // made here. Nothing is placed yet; layoutControls sets the positions and uses these pointers
    // without testing them, so it must run after this method.
    onOffSwitch_ = new TWKSwitchControl(controls_);
    onOffSwitch_->setObjectName(QStringLiteral("onOffSwitch"));
    connect(onOffSwitch_, &TWKSwitchControl::action, this, [this] { TWKConsoleCommon::onOff(*onOffSwitch_); });
    proxiesMenu_ = new TWKProxyPopUpButton(controls_);
    proxiesMenu_->setObjectName(QStringLiteral("proxiesMenu"));
    connect(proxiesMenu_, &TWKPopUpButton::activated, this, [this] { TWKConsoleCommon::changeProxy(*proxiesMenu_); });
    networkSpinner_ = new TWKMultiStatusView(controls_);
    networkSpinner_->setObjectName(QStringLiteral("networkSpinner"));
    networkCancelButton_ = new TWKConsoleButton(ui::localized("Cancel"), controls_);
    networkCancelButton_->setObjectName(QStringLiteral("networkCancelButton"));
    networkCancelButton_->setFont(TWKGraphics::appFontOfSize(10));
    connect(networkCancelButton_, &QPushButton::clicked, this,
            [this] { TWKConsoleCommon::cancelNetworkConn(*networkCancelButton_); });
    struct TypeButton {
        const char* name;
        const char* title;
        int tag;
    };
    // The array order is the order on screen, and it must match kModes in updateConnectionMode,
    // which pairs button i with mode i. The tags are a separate numbering passed to
    // changeServiceType: SOCKS has tag 1 here but mode 3 there.
    static constexpr TypeButton kTypes[] = {
        {"btnConnTypeVPN", "VPN", 0}, {"btnConnTypeProxy", "HTTP", 2}, {"btnConnTypeSocks", "SOCKS", 1}};
    for (size_t i = 0; i < 3; ++i) {
        auto* button = new TWKConnTypeButton(ui::localized(kTypes[i].title), kTypes[i].tag, controls_);
        button->setObjectName(QString::fromLatin1(kTypes[i].name));
        // The filter shows this object the button's events before the button handles them.
        button->installEventFilter(this);
        // The tag is captured by value, so each button keeps its own number after the loop has
        // moved on.
        connect(button, &QAbstractButton::clicked, this,
                [tag = kTypes[i].tag] { TWKConsoleCommon::changeServiceType(tag); });
        btnConnType_[i] = button;
    }
    miniToggle_ = new TWKConsoleButton(ui::localized("Mini"), controls_);
    miniToggle_->setObjectName(QStringLiteral("miniToggle"));
    miniToggle_->setFont(TWKGraphics::appFontOfSize(10));
    connect(miniToggle_, &QPushButton::clicked, this, [this] {
        // The click only announces the request, with the button as the notification's object. The
        // change itself is left to whoever observes it.
        platform::NotificationCenter::defaultCenter().post(kTWKNotificationToggledMini, miniToggle_);
    });
}

void TWKMConsoleVC::layoutControls() {
    // All positions are relative to controls_ and fixed, except those of the type buttons, whose
    // widths follow their localized titles.
    onOffSwitch_->setGeometry(14, 13, 52, 28);
    proxiesMenu_->setGeometry(76, 5, 214, 26);
    int x = 82;
    for (TWKConnTypeButton* button : btnConnType_) {
        const QSize hint = button->sizeHint();
        button->setGeometry(x, 34, hint.width(), 16);
        // Each button starts 10 pixels after the previous one ends. With hint widths of 30 and 34,
        // the three start at 82, 122 and 166.
        x += hint.width() + 10;
    }
    networkSpinner_->setGeometry(312, 7, 20, 20);
    networkCancelButton_->setGeometry(294, 31, 56, 18);
    miniToggle_->setGeometry(356, 16, 42, 20);
}

void TWKMConsoleVC::buildProxiesMenu() {
    TWKConsoleVC::buildProxiesMenu();
    // The pop-up is filled only once buildControls has made it; before that, only the base class's
    // part of the work is done.
    if (proxiesMenu_ != nullptr) TWKConsoleCommon::buildProxiesMenuIntoPopUpButton(*proxiesMenu_);
}

void TWKMConsoleVC::updateProxyMenuSelection() {
    if (proxiesMenu_ != nullptr) TWKConsoleCommon::updateProxyMenuSelectionForPopUpButton(*proxiesMenu_);
}

void TWKMConsoleVC::updateUIInResponseToAnUpdateFromTWKCenter() {
    const TWKConsoleEngine& engine = TWKConsoleEngine::shared();
    const int32_t state = engine.state();
    QVLog(1, "Updating console in response to a state change. New state: {}", state);
    // State 1 is the busy state. Leaving it deletes the object the delay is bound to, so a pending
    // delay does not go on to show the cancel button after the work has ended.
    if (state != 1) {
        delete busyContext_;
        busyContext_ = nullptr;
        // The call is queued because showCancel is queued too. If the delay has just fired, its
        // showCancel is already in the queue and this hideCancel runs after it, so the button ends
        // up hidden.
        QMetaObject::invokeMethod(this, [this] { hideCancel(); }, Qt::QueuedConnection);
    } else if (busyContext_ == nullptr) {
        // A new delay starts only when none is pending, so repeated updates in state 1 do not keep
        // pushing the cancel button back.
        busyContext_ = new QObject(this);
        ui::singleShot(busyContext_, platform::dur::TWKConsoleBusyDelay, [this] {
            // The callback runs on behalf of busyContext_, so the object is released with
            // deleteLater and not destroyed under the running call. Clearing the pointer also
            // keeps the branch above from deleting it a second time.
            busyContext_->deleteLater();
            busyContext_ = nullptr;
            QMetaObject::invokeMethod(this, [this] { showCancel(); }, Qt::QueuedConnection);
        });
    }
    updateProxyMenuSelection();
    const bool active = hasService(engine.activeSpec());
    const bool standby = hasService(engine.standbySpec());
    onOffSwitch_->setBusy(state == 1);
    // Blue needs both an active service and state 3; an active service in another state leaves the
    // switch and the menu plain.
    const bool blue = active && state == 3;
    onOffSwitch_->setBlue(blue);
    proxiesMenu_->setBlue(blue);
    // While busy, the switch shows where the change is heading, otherwise what is active.
    // Connecting from nothing has a standby service and reads on; disconnecting without a standby
    // service reads off, even if the old service is still active.
    onOffSwitch_->setOn((active && state != 1) || (standby && state == 1));
    // The type buttons, the menu and the switch are locked while a change is under way. The cancel
    // button is left out, so it can still be used.
    const bool enabled = state != 1;
    for (TWKConnTypeButton* button : btnConnType_) button->setEnabled(enabled);
    proxiesMenu_->setEnabled(enabled);
    onOffSwitch_->setEnabled(enabled);
}

void TWKMConsoleVC::showCancel() {
    networkSpinner_->setState(TWKMultiStatusStateSpinner);
    networkCancelButton_->show();
}

void TWKMConsoleVC::hideCancel() {
    networkSpinner_->setState(TWKMultiStatusStateNone);
    networkCancelButton_->hide();
}

void TWKMConsoleVC::updateConnectionMode() {
    // The stored preference is the starting value. An active service of a known type overrides it,
    // so the buttons show what is really in use.
    int mode = static_cast<int>(platform::Defaults::standard().integerForKey(kTWKPrefsConnMode));
    const TWKNetworkStateDescriptionPtr active = TWKConsoleEngine::shared().activeSpec();
    const TWKProxyServicePtr service = active != nullptr ? active->proxy() : nullptr;
    if (service != nullptr) {
        if (const int fromService = connModeOfServiceType(service->serviceType())) mode = fromService;
    }
    QColor lit;
    QColor unlit;
    {
        // Both colours are looked up while the bracket is alive, and the inner block ends it
        // before any button is changed.
        TWKPreMojaveDarkMode::Bracket bracket(btnConnType_[0]);
        // The highlight colour is used only when the active service has a parent. Without a
        // service, or with one that has no parent, the lit title gets the ordinary label colour.
        lit = named(service != nullptr && service->parent() != nullptr ? "highlight" : "label");
        unlit = named("tertiaryLabel");
    }
    static constexpr int kModes[] = {1, 2, 3};
    for (size_t i = 0; i < 3; ++i) {
        // The hovered mode is lit in addition to the current one: with mode 1 in use and the
        // pointer's mode at 3, both VPN and SOCKS are lit.
        const bool on = rolloverConnMode_ == kModes[i] || mode == kModes[i];
        btnConnType_[i]->setTitleColor(on ? lit : unlit);
    }
}

void TWKMConsoleVC::updateAppearance() {
    if (TWKConsoleWindow* window = consoleWindow()) {
        window->setForceDark(platform::Defaults::standard().boolForKey(kTWKPrefsKeyConsoleShowGlobe));
    }
    // The recolouring is queued, so it runs on a later pass of the event loop, once the
    // setForceDark call above has returned.
    QMetaObject::invokeMethod(
        this,
        [this] {
            {
                TWKPreMojaveDarkMode::Bracket bracket(consoleBG_);
                auto colour = [](TWKConsolePane* pane, const char* outlet, const char* name) {
                    // A pane that is absent is passed over silently, while a pane that lacks the
                    // expected outlet is logged.
                    if (pane == nullptr) return;
                    auto* widget = ui::outlet<QWidget>(pane->paneView(), outlet);
                    if (widget == nullptr) {
                        QVLog(8, "Console: no outlet {}", outlet);
                        return;
                    }
                    // The widget's own palette is copied and put back with one role changed, so
                    // its other colours survive.
                    QPalette palette = widget->palette();
                    palette.setColor(QPalette::WindowText, named(name));
                    widget->setPalette(palette);
                };
                colour(infoPane(), "labelIPv4", "secondaryLabel");
                colour(infoPane(), "labelIPv6", "secondaryLabel");
                colour(infoPane(), "resultIPv4", "label");
                colour(infoPane(), "resultIPv6", "label");
                colour(testMatrixPane(), "testURLLabel", "label");
                colour(testMatrixPane(), "timesLabel", "secondaryLabel");
            }
            // This stands outside the block because updateConnectionMode opens a bracket of its
            // own; the one above has ended by now.
            updateConnectionMode();
        },
        Qt::QueuedConnection);
}

void TWKMConsoleVC::updateConsoleCells() {
    if (consoleBG_ == nullptr) return;
    // The style follows globeShown_, the actual state, and not the stored preference. That is why
    // setGlobeShown calls this method after it has changed the flag.
    const int style = globeShown_ ? 1 : 0;
    const int bezel = style == 1 ? 6 : 11;
    // The search covers all descendants, so it also reaches panes whose holders have moved to
    // fullMama_ for full screen, which is itself a child of consoleBG_.
    for (QWidget* widget : consoleBG_->findChildren<QWidget*>()) {
        if (auto* cell = dynamic_cast<TWKConsoleCellStyleable*>(widget)) {
            cell->setConsoleCellStyle(style);
            cell->setBezelStyle(bezel);
        }
    }
}

// MARK: - Kill-switch overlay

void TWKMConsoleVC::setAlertMode(int32_t mode) {
    // Mode 1 puts the overlay up and mode 0 takes it down. Other values are only recorded, and the
    // globe is redrawn.
    if (mode == alertMode_) return;
    alertMode_ = mode;
    TWKConsoleGlobe* globe = TWKConsoleAppServices::shared().globeVC();
    QWidget* window = view()->window();
    if (mode == 1) {
        // An overlay that is still held, for example after going from mode 1 to 2 and back, is
        // used again.
        if (killSwitchVC_ == nullptr) {
            ui::Storyboard* storyboard = ui::Storyboard::open("Console");
            std::unique_ptr<QObject> object =
                storyboard != nullptr ? storyboard->instantiateController("kill-switch-wc") : nullptr;
            auto* pane = dynamic_cast<TWKKillSwitchPane*>(object.get());
            auto* controller = dynamic_cast<ui::ViewController*>(object.get());
            // One object must offer both interfaces. If either cast fails, the unique_ptr still
            // owns the object and destroys it at the end of the block.
            if (pane != nullptr && controller != nullptr) {
                object.release();
                // Ownership passes to killSwitchVC_, while killSwitchPane_ is a second, non-owning
                // pointer to the same object. The two are set and cleared together, and the mode 0
                // branch relies on that.
                killSwitchVC_.reset(controller);
                killSwitchPane_ = pane;
            } else {
                QVLog(8, "Console: no scene {}/{}", "Console", "kill-switch-wc");
            }
        }
        if (killSwitchPane_ != nullptr) {
            // Inside the console window it takes the console's look and blocks every click beneath it.
            QWidget* overlay = killSwitchPane_->paneView();
            // Changing the parent hides a widget, so show() has to come after it.
            overlay->setParent(window);
            overlay->setAttribute(Qt::WA_TranslucentBackground);
            overlay->setGeometry(window->rect());
            overlay->raise();
            overlay->show();
            window->installEventFilter(this);
            // The switch is put back to off and enabled each time the overlay goes up, so a reused
            // overlay does not keep its earlier position.
            if (TWKSwitchControl* internet = killSwitchPane_->internetSwitch()) {
                internet->setOn(false);
                internet->setEnabled(true);
            }
            killSwitchPane_->startPulsating();
        }
    } else if (mode == 0) {
        if (globe != nullptr) {
            globe->setBgColorBottom(named("globe-bg-dark-bot"));
            globe->setBgColorTop(named("globe-bg-dark-top"));
        }
        if (killSwitchVC_ != nullptr) {
            window->removeEventFilter(this);
            if (QWidget* overlay = killSwitchPane_->paneView()) {
                overlay->hide();
                // Without a parent the view goes with its controller.
                overlay->setParent(nullptr);
            }
            // The pane pointer is cleared before its object is given up, so it cannot dangle. With
            // deleteLater, a call that began in one of the overlay's own handlers can still return
            // through it.
            killSwitchPane_ = nullptr;
            killSwitchVC_.release()->deleteLater();
        }
    }
    if (globe != nullptr) globe->setNeedsDisplay();
}

// MARK: - Demonstrations

void TWKMConsoleVC::startDemo(int mode) {
    platform::Defaults& defaults = platform::Defaults::standard();
    // Asking for the mode already stored does nothing at all, so no test is started either.
    if (defaults.integerForKey(kTWKPrefsKeyConsoleViewMode) == mode) return;
    defaults.setInteger(kTWKPrefsKeyConsoleViewMode, mode);
    repositionGlobeForViewModeChangeAnimated(true);
    // Mode 1 only shows its page; the other demonstrations also start a test once the delay is
    // over.
    if (mode == 1) return;
    // The mode is captured and not read again, so the test belongs to the page this call asked
    // for. Using this object as the context ties the pending start to the console's lifetime.
    ui::singleShot(this, platform::dur::TWKConsoleDemoStartDelay, [this, mode] {
        if (mode == 2) {
            if (TWKSpeedPane* pane = speedPane()) pane->testSpeed(this);
        } else if (mode == 3) {
            if (TWKPingPane* pane = pingPane()) pane->startPingingAll(this);
        } else if (mode == 4) {
            if (TWKTestMatrixPane* pane = testMatrixPane()) pane->startAll(this);
        }
    });
}

// These numbers are stored view modes, one above the picker's page index: mode 1 is page 0.
void TWKMConsoleVC::demoStatus() { startDemo(1); }
void TWKMConsoleVC::demoSpeed() { startDemo(2); }
void TWKMConsoleVC::demoPing() { startDemo(3); }
void TWKMConsoleVC::demoSites() { startDemo(4); }

// MARK: - Page strip

void TWKMConsoleVC::makePicker() {
    // The picker must exist before the first layoutWindowed call, which places it without a null
    // test. As its delegate, this object receives the clicks on the gear, the globe and the pages.
    picker_ = new TWKConsoleSectionPicker(consoleBG_);
    picker_->setObjectName(QStringLiteral("picker"));
    picker_->setDelegate(this);
}

void TWKMConsoleVC::updateButtonStatesForCurrentViewMode() {
    platform::Defaults& defaults = platform::Defaults::standard();
    const int64_t mode = defaults.integerForKey(kTWKPrefsKeyConsoleViewMode);
    picker_->setGlobeBtnState(defaults.boolForKey(kTWKPrefsKeyConsoleShowGlobe) ? TWKPickerStateLit : 0);
    picker_->setCollapseBtnState(0);
    for (unsigned page = 0; page < TWKConsoleSectionPicker::numPages(); ++page) {
        // Pages count from 0 and modes from 1, so mode 3 lights page 2. Mode 0, the collapsed
        // console, lights none.
        picker_->setStateForPage(mode == page + 1 ? TWKPickerStateLit : 0, page);
    }
}

void TWKMConsoleVC::sectionPickerClickedGear(TWKConsoleSectionPicker*, QMouseEvent* event) {
    gearMenu_ = TWKConsoleAppServices::shared().gearMenu();
    if (gearMenu_ != nullptr) {
        // popup() returns at once, so the rest of the method runs while the menu is still open.
        // Without an event the menu opens at the pointer.
        gearMenu_->popup(event != nullptr ? event->globalPosition().toPoint() : QCursor::pos());
    }
    // The pressed target is cleared here because the open menu can take the mouse release that the
    // picker would otherwise see.
    picker_->setMouseWentDownOnPage(TWKPickerTargetNone);
}

// MARK: - Connection-error bar

bool TWKMConsoleVC::hasWarningBar() const { return alertBarWarningVC_ != nullptr; }

void TWKMConsoleVC::setAlertBarVC(std::unique_ptr<TWKAlertBarVC> bar) {
    if (alertBarVC_ != nullptr) {
        // The test avoids loading a view merely to remove it.
        if (alertBarVC_->isViewLoaded()) {
            QWidget* old = alertBarVC_->view();
            alertBarHolder_->layout()->removeWidget(old);
            old->hide();
            // Without a parent the view goes with its controller.
            old->setParent(nullptr);
        }
        // Replacing a warning bar through this method alone must not leave the pointer dangling.
        // When setAlertBarWarningVC is the caller, the pointer already names the new bar, so it
        // differs from the old one and is kept.
        if (alertBarWarningVC_ == alertBarVC_.get()) alertBarWarningVC_ = nullptr;
        alertBarVC_.release()->deleteLater();
    }
    alertBarVC_ = std::move(bar);
    if (alertBarVC_ != nullptr) {
        QWidget* barView = alertBarVC_->view();
        alertBarHolder_->layout()->addWidget(barView);
        barView->show();
    }
    // layoutWindowed reads this height to make room above the picker, so it has to be set before
    // the update that follows. A null bar sets it to 0, which closes the gap.
    alertBarHeight_ = alertBarVC_ != nullptr ? kAlertBarHeight : 0;
    updateViewModeAnimate(true);
}

void TWKMConsoleVC::setAlertBarWarningVC(std::unique_ptr<TWKAlertBarVC> bar) {
    // Stored first: the size counts the warning bar.
    alertBarWarningVC_ = bar.get();
    setAlertBarVC(std::move(bar));
}

void TWKMConsoleVC::updateAlertBar() {
    // Only state 2 shows the error bar. Any other state removes the bar being shown, whichever
    // kind it is, since both kinds share one holder.
    if (TWKConsoleEngine::shared().state() != 2) {
        setAlertBarWarningVC(nullptr);
        return;
    }
    ui::Storyboard* storyboard = ui::Storyboard::open("Console");
    std::unique_ptr<TWKAlertBarVC> bar =
        storyboard != nullptr ? storyboard->instantiateController<TWKAlertBarVC>("alertBar") : nullptr;
    if (bar == nullptr) {
        QVLog(8, "Console: no scene {}/{}", "Console", "alertBar");
    } else {
        (void)bar->view();
        // The view has been requested just above, so these setters work on a bar whose view is
        // loaded.
        bar->setImage(std::nullopt);
        bar->setMessage(ui::localized("A connection error has occurred"));
        bar->setBg(TWKAlertBarBgError);
        bar->setButtonKind(TWKAlertBarButtonClose | TWKAlertBarButtonLogs);
    }
    // If the scene could not be made, bar is null here, and the call takes away the previous bar.
    setAlertBarWarningVC(std::move(bar));
}
