// The full console's view tree, view modes, size animation, globe, window buttons and full screen.
#include <QtWidgets/QLayout>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "console/TWKConsoleBackgrounds.hpp"
#include "console/TWKConsoleGlobe.hpp"
#include "console/TWKConsolePaneStrip.hpp"
#include "console/TWKConsolePrefs.hpp"
#include "console/TWKConsoleSeams.hpp"
#include "console/TWKConsoleWindow.hpp"
#include "console/TWKMConsoleVC.hpp"
#include "platform/defaults.hpp"
#include "platform/durations.hpp"
#include "quarvel/QVEasingGeometry.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Time.hpp"
#include "ui/Text.hpp"

namespace {

// The mode is read afresh on each call, so it has to be written to the defaults before any layout
// method runs.
int storedViewMode() {
    return static_cast<int>(platform::Defaults::standard().integerForKey(kTWKPrefsKeyConsoleViewMode));
}

// This is the wanted state; globeShown_ is the actual one. updateViewModeAnimate compares the two
// and brings them together.
bool storedShowGlobe() { return platform::Defaults::standard().boolForKey(kTWKPrefsKeyConsoleShowGlobe); }

// The holder a mode shows: its own for 0 to 4, the first for anything else.
int holderForMode(int mode) { return mode >= 0 && mode <= 4 ? mode : 0; }

}  // namespace

// MARK: - Pure functions

int TWKMConsoleVC::heightClassificationForViewMode(int mode) {
    // The result is an index into the height tables of sizeForHeight. Modes 2 to 4 share the
    // tallest class, and mode 0 or an unexpected value gives the collapsed one.
    if (mode == 1) return 1;
    if (mode >= 2 && mode <= 4) return 2;
    return 0;
}

QSize TWKMConsoleVC::sizeForHeight(int heightClass, bool globe, bool alertBar) {
    static constexpr int kPlain[] = {104, 190, 404};
    // With the globe, classes 0 and 1 have the same height, so moving between modes 0 and 1 leaves
    // the window's size alone.
    static constexpr int kGlobe[] = {324, 324, 504};
    // An index outside the tables gives an empty size, which callers test with isEmpty() and take
    // as a reason to keep the present height.
    if (heightClass < 0 || heightClass > 2) return {0, 0};
    const int height = (globe ? kGlobe : kPlain)[heightClass] + (alertBar ? kAlertBarHeight : 0);
    return {kWidth, height};
}

TWKViewModeDecision TWKMConsoleVC::pageRule(int page, int current, int remembered) {
    // Pages 0 to 3 ask for modes 1 to 4, and any other number asks to collapse or to reopen. With
    // current 0, page 2 gives mode 3.
    int wanted = page >= 0 && page <= 3 ? page + 1 : 0;
    // The page of the current mode collapses.
    if (wanted == current) wanted = 0;
    if (wanted == 0) {
        // Collapsing remembers the mode being left: page 2 in mode 3 gives mode 0 and remembers 3.
        // From mode 0, a page outside 0 to 3 then brings back 3, or 4 if nothing is remembered.
        if (current != 0) {
            remembered = current;
        } else {
            wanted = remembered != 0 ? remembered : 4;
        }
    }
    return {wanted, remembered, wanted != current};
}

TWKFullScreenRects TWKMConsoleVC::fullScreenLayout(QSize size) {
    const double w = size.width();
    const double h = size.height();
    // Panes are half the screen's height, with a width of three quarters of their own height. A
    // size of 1600 by 900 gives panes of 337.5 by 450, and the ping pane, centred at 400, starts
    // at x 231.25 and y 225.
    const double paneH = 0.5 * h;
    const double paneW = 0.75 * paneH;
    auto centred = [&](double cx) { return QRectF(cx - paneW / 2, h / 2 - paneH / 2, paneW, paneH); };
    TWKFullScreenRects rects;
    rects.ping = centred(w / 4);
    rects.speed = centred(w / 2);
    rects.testMatrix = centred(3 * w / 4);
    // Status spans the full width and overlaps the panes: at a height of 900 it covers 15 to 465,
    // while they begin at 225. For this reason placeFullScreenHolders raises it.
    rects.status = QRectF(0, 15, w, h / 2);
    return rects;
}

// MARK: - View tree

void TWKMConsoleVC::buildViews() {
    QVLog(1, "Building console views");
    // The order matters: controls_ has to exist before buildControls fills it, and every part that
    // layoutWindowed touches has to exist before the call at the end.
    fakeTitleBarView_ = new TWKConsoleTitleBarViewBG(consoleBG_);
    fakeTitleBarView_->setObjectName(QStringLiteral("fakeTitleBarView"));
    bigMama_ = new QWidget(consoleBG_);
    bigMama_->setObjectName(QStringLiteral("bigMama"));
    controls_ = new QWidget(bigMama_);
    controls_->setObjectName(QStringLiteral("mainControls"));
    strip_ = new TWKConsolePaneStrip(bigMama_);
    strip_->setObjectName(QStringLiteral("paneStrip"));
    for (int i = 0; i < TWKConsolePaneStrip::kHolders; ++i) {
        // Each holder gets a layout without margins or spacing, so a pane added to it fills it
        // completely.
        auto* layout = new QVBoxLayout(strip_->holder(i));
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }
    alertBarHolder_ = new QWidget(consoleBG_);
    alertBarHolder_->setObjectName(QStringLiteral("alertBarHolder"));
    // setAlertBarVC adds and removes bars through this layout and expects it to exist.
    auto* barLayout = new QVBoxLayout(alertBarHolder_);
    barLayout->setContentsMargins(0, 0, 0, 0);
    barLayout->setSpacing(0);
    makePicker();
    // Made after its siblings, this widget lies above them in the stacking order, so it stays
    // hidden until full screen.
    fullMama_ = new QWidget(consoleBG_);
    fullMama_->setObjectName(QStringLiteral("fullMama"));
    fullMama_->hide();
    buildControls();
    // layoutWindowed takes its measurements from consoleBG_, so the size has to be set first.
    consoleBG_->resize(kWidth, consoleHeight_);
    layoutWindowed();
}

void TWKMConsoleVC::layoutWindowed() {
    if (consoleBG_ == nullptr) return;
    const QRect bounds = consoleBG_->rect();
    if (globeShown_ && globeView_ != nullptr) globeView_->setGeometry(bounds);
    fullMama_->setGeometry(bounds);
    // In full screen only the holders inside fullMama_ are placed; the windowed parts keep their
    // old geometry until the return.
    if (fullScreen_) {
        placeFullScreenHolders();
        return;
    }
    const int w = bounds.width();
    const int h = bounds.height();
    const int a = alertBarHeight_;
    fakeTitleBarView_->setGeometry(0, 0, w, kTitleHeight);
    // The title, the picker and the bar take their share first and bigMama_ gets the rest. The
    // lower bound of 0 keeps a very low window from producing a negative height.
    bigMama_->setGeometry(0, kTitleHeight, w, std::max(0, h - kTitleHeight - kPickerHeight - a));
    controls_->setGeometry(0, 0, w, kControlsHeight);
    // These coordinates are relative to bigMama_, so the strip begins just below the controls and
    // loses their height as well.
    strip_->setGeometry(0, kControlsHeight, w, std::max(0, h - kTitleHeight - kControlsHeight - kPickerHeight - a));
    // The holder sits directly on top of the picker. With no bar, a is 0 and the holder has no
    // height.
    alertBarHolder_->setGeometry(0, h - kPickerHeight - a, w, a);
    picker_->setGeometry(0, h - kPickerHeight, w, kPickerHeight);
    layoutControls();
}

void TWKMConsoleVC::applyWindowSize(int height) {
    // The height is recorded even when the window is not resized, because the next animation
    // starts from it.
    consoleHeight_ = height;
    if (fullScreen_ || consoleBG_ == nullptr) return;
    QWidget* window = consoleBG_->window();
    // Before the view is placed in its window it is only resized: the window takes the size when shown.
    if (window == consoleBG_) {
        consoleBG_->resize(kWidth, height);
        return;
    }
    // A fixed size sets the minimum and the maximum at once, so enterFullScreen has to lift both
    // before the window can grow.
    window->setFixedSize(kWidth, height);
}

// MARK: - View modes

QSize TWKMConsoleVC::preferredSizeForCurrentViewMode() const {
    // The result depends on the stored preferences, not on what is on screen, so it is also right
    // while a change is still to be carried out. Of the bars, only the warning bar adds height.
    return sizeForHeight(heightClassificationForViewMode(storedViewMode()), storedShowGlobe(), hasWarningBar());
}

bool TWKMConsoleVC::viewPositionsNeedToChangeForCurrentMode() const {
    // Holders are compared, not modes, so two modes that fall back to holder 0 count as the same
    // position.
    return currentHolder_ != holderForMode(storedViewMode());
}

void TWKMConsoleVC::updateViewPositionsForCurrentViewMode(bool animated) {
    const int target = holderForMode(storedViewMode());
    // The target is recorded when the slide starts, not when it ends. Another
    // updateViewModeAnimate call for the same mode therefore sees no change of position and puts
    // the strip straight at its end.
    currentHolder_ = target;
    // The holders lie side by side, one console width apart, so mode 3 moves the strip left by
    // three widths.
    const double to = -static_cast<double>(kWidth) * target;
    // A slide still running is stopped first, so two never move the strip at once. The new one
    // starts from the current offset and avoids a jump.
    if (slide_ != nullptr) {
        slide_->stop();
        slide_->deleteLater();
        slide_ = nullptr;
    }
    if (!animated) {
        strip_->setOffset(to);
        return;
    }
    slide_ = new ui::Tween(this, ui::Tween::Spec{strip_->offset(), to, platform::dur::TWKConsoleViewModeAnimation,
                                                 [](double t) { return QVSmooth(0, 1, t); },
                                                 [this](double value) { strip_->setOffset(value); }, {}});
    slide_->start();
}

void TWKMConsoleVC::updateWindowSizeForCurrentViewMode() {
    const QSize size = preferredSizeForCurrentViewMode();
    if (size.isEmpty()) return;
    applyWindowSize(size.height());
}

bool TWKMConsoleVC::isHeightAnimating() const { return heightTicker_ != nullptr && heightTicker_->isActive(); }

void TWKMConsoleVC::stopHeightAnimation() {
    if (heightTicker_ != nullptr) heightTicker_->stop();
}

void TWKMConsoleVC::heightTick(double now) {
    // The height reaches its target after the first 35% of the duration, while the slide uses all
    // of it. From 104 to 404, at 17.5% of the duration p is 0.5 and the height 254. The ticker
    // then keeps applying the final height until the full time is over.
    const double duration = platform::dur::TWKConsoleViewModeAnimation.seconds;
    const double elapsed = std::min(duration, now - heightStart_);
    const double p = std::clamp(elapsed / (duration * 0.35), 0.0, 1.0);
    applyWindowSize(static_cast<int>(std::lround(heightFrom_ + p * (heightTo_ - heightFrom_))));
    // Frame times are sums of 1/60: within a nanosecond of the end is the end.
    if (std::clamp(elapsed / duration, 0.0, 1.0) >= 1.0 - 1e-9) heightTicker_->stop();
}

void TWKMConsoleVC::updateViewModeAnimate(bool animate) {
    if (animate && viewPositionsNeedToChangeForCurrentMode()) {
        // The start is the last height applied, so a change made in the middle of an animation
        // goes on from where the window is.
        const double from = consoleHeight_;
        const QSize preferred = preferredSizeForCurrentViewMode();
        const double to = preferred.isEmpty() ? from : preferred.height();
        // The old ticker must stop before its start, target and time are overwritten below.
        stopHeightAnimation();
        updateViewPositionsForCurrentViewMode(true);
        // Modes 2 and 3 have equal heights, for example, so going from one to the other slides the
        // strip without a height animation.
        if (to != from) {
            heightFrom_ = from;
            heightTo_ = to;
            heightStart_ = ui::now();
            if (heightTicker_ == nullptr) {
                // The ticker is made once and reused. This works because heightTick reads the
                // fields set above rather than captured values.
                heightTicker_ = new ui::Ticker(this, platform::dur::UIFrameInterval, [this](double t) { heightTick(t); });
            }
            heightTicker_->start();
        } else {
            updateWindowSizeForCurrentViewMode();
        }
    } else {
        updateWindowSizeForCurrentViewMode();
        updateViewPositionsForCurrentViewMode(false);
    }
    layoutWindowed();
    updateButtonStatesForCurrentViewMode();
    const bool globe = storedShowGlobe();
    // If the globe cannot be loaded, globeShown_ stays false, so the next call finds the
    // difference again and makes another attempt.
    if (globe != globeShown_) {
        setGlobeShown(globe);
        if (globe) repositionGlobeForViewModeChangeAnimated(animate);
        if (TWKPingPane* ping = pingPane()) ping->setupConstraintsForGlobeShown(globe, false);
    }
    if (TWKConsoleGlobe* held = TWKConsoleAppServices::shared().globeVC()) held->updateGlobeViewBackground();
    // This runs even when the globe's state is unchanged, so cells added since the last update get
    // the right style too.
    updateConsoleCells();
}

void TWKMConsoleVC::sectionPickerClickedGlobe(TWKConsoleSectionPicker*) { TWKConsoleAppServices::shared().toggleGlobe(); }

void TWKMConsoleVC::sectionPickerClickedPage(TWKConsoleSectionPicker*, int page) {
    // The popover is closed for each page click, before it is known whether the mode changes.
    if (TWKConsoleGlobe* globe = TWKConsoleAppServices::shared().globeVC()) globe->hideConsolePopover();
    const TWKViewModeDecision decision = pageRule(page, storedViewMode(), viewModeBeforeCollapse_);
    viewModeBeforeCollapse_ = decision.remembered;
    if (!decision.changed) return;
    // The mode is stored before the reposition call, because the layout methods take it from the
    // defaults.
    platform::Defaults::standard().setInteger(kTWKPrefsKeyConsoleViewMode, decision.mode);
    repositionGlobeForViewModeChangeAnimated(true);
}

// MARK: - Globe

bool TWKMConsoleVC::globeInstalled() const { return TWKConsoleAppServices::shared().globeVC() != nullptr; }

void TWKMConsoleVC::setGlobeShown(bool shown) {
    if (shown == globeShown_) return;
    TWKConsoleAppServices& services = TWKConsoleAppServices::shared();
    if (shown) {
        // A globe still held from an earlier console answers NO to loading and is shown all the same.
        (void)services.loadGlobeVC();
        // The globe is fetched separately because the result of loading does not tell whether one
        // is available.
        TWKConsoleGlobe* globe = services.globeVC();
        // On failure globeShown_ is left false, and the cells are still brought in line with that
        // state.
        if (globe == nullptr) {
            QVLog(8, "Unable to loadGlobe");
            updateConsoleCells();
            return;
        }
        QWidget* view = globe->globeView();
        globeView_ = view;
        // The new parent hides the view, so show() follows. lower() puts it behind the console's
        // other children, where it serves as a backdrop.
        view->setParent(consoleBG_);
        view->setGeometry(consoleBG_->rect());
        view->lower();
        view->show();
        consoleBG_->setMinimumHeight(200);
        // The two calls enclose the change, so an observer of globeShown is told both before and
        // after it.
        willChange("globeShown");
        globeShown_ = true;
        didChange("globeShown");
    } else {
        if (services.globeVC() == nullptr) QVLog(8, "Unexpectedly, globeVC was nil.");
        // The view is detached only while it still belongs to this console; if it has been given
        // another parent, it is left there.
        if (globeView_ != nullptr && globeView_->parentWidget() == consoleBG_) {
            globeView_->hide();
            // Without this, consoleBG_ would remain the view's parent and would delete it along
            // with itself. It also has to happen before the globe is unloaded below.
            globeView_->setParent(nullptr);
        }
        globeView_ = nullptr;
        consoleBG_->setMinimumHeight(0);
        willChange("globeShown");
        globeShown_ = false;
        didChange("globeShown");
        (void)services.unloadGlobeVC();
    }
    // The cells take their style from globeShown_, so this comes after both branches have set it.
    updateConsoleCells();
}

// MARK: - Window buttons

void TWKMConsoleVC::makeWindowButtons() {
    // The first button stands for all three, so a repeated call adds no second set.
    if (windowButtons_[0] != nullptr) return;
    struct Button {
        const char* name;
        const char* colour;
    };
    static constexpr Button kButtons[] = {{"close", "#ff5f57"}, {"minimise", "#febc2e"}, {"zoom", "#28c840"}};
    for (size_t i = 0; i < 3; ++i) {
        auto* button = new QToolButton(fakeTitleBarView_);
        button->setObjectName(QString::fromLatin1(kButtons[i].name));
        button->setFocusPolicy(Qt::NoFocus);
        button->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 6px; background: %1; }"
                                             "QToolButton:pressed { background: palette(mid); }")
                                  .arg(QString::fromLatin1(kButtons[i].colour)));
        // The buttons are 12 pixels wide and start at x 8, 28 and 48. The 6-pixel radius in the
        // style sheet is half that width, which makes them round.
        button->setGeometry(8 + 20 * static_cast<int>(i), 5, 12, 12);
        button->show();
        windowButtons_[i] = button;
    }
    // The window is looked up at the moment of the click, so the handlers still work if consoleBG_
    // is placed in its window after the buttons are made.
    connect(windowButtons_[0], &QToolButton::clicked, this, [this] { consoleBG_->window()->close(); });
    connect(windowButtons_[1], &QToolButton::clicked, this, [this] { consoleBG_->window()->showMinimized(); });
    connect(windowButtons_[2], &QToolButton::clicked, this, [this] {
        if (TWKConsoleWindow* window = consoleWindow()) window->toggleFullScreen();
    });
}

// MARK: - Full screen

void TWKMConsoleVC::buildUpBoundsObservations() {
    if (observingBounds_) return;
    TWKConsoleWindow* window = consoleWindow();
    // Without a window the flag stays false, so a later call can still make the connections.
    if (window == nullptr) return;
    observingBounds_ = true;
    boundsConnections_[0] = connect(window, &TWKConsoleWindow::willEnterFullScreen, this, [this] { enterFullScreen(); });
    boundsConnections_[1] = connect(window, &TWKConsoleWindow::willExitFullScreen, this, [this] { exitFullScreen(); });
}

void TWKMConsoleVC::tearDownBoundsObservations() {
    if (!observingBounds_) return;
    observingBounds_ = false;
    // The stored handles undo exactly these two connections and leave others to the same window
    // alone.
    for (QMetaObject::Connection& c : boundsConnections_) disconnect(c);
}

void TWKMConsoleVC::enterFullScreen() {
    picker_->hide();
    bigMama_->hide();
    fullMama_->show();
    fullMama_->raise();
    // The flag is set before the size limits are lifted. From here on applyWindowSize only records
    // heights, so it cannot fix the size again, and layoutWindowed takes its full-screen branch.
    fullScreen_ = true;
    // The window must be free to grow before it is made full screen.
    QWidget* window = consoleBG_->window();
    window->setMinimumSize(0, 0);
    window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // The holders move on a later pass of the event loop, after the window's signal has been
    // handled.
    QMetaObject::invokeMethod(this, [this] { moveBigMamaToFullMama(); }, Qt::QueuedConnection);
}

void TWKMConsoleVC::exitFullScreen() {
    picker_->show();
    bigMama_->show();
    fullMama_->hide();
    // fullScreen_ stays true until the queued call runs, so the window is not given a fixed size
    // while it is still leaving full screen.
    QMetaObject::invokeMethod(this, [this] { moveFullMamaToBigMama(); }, Qt::QueuedConnection);
}

void TWKMConsoleVC::moveBigMamaToFullMama() {
    if (!fullScreen_) return;
    // Holder 0, the one for the collapsed mode, stays in the strip. Each moved holder needs
    // show(), because changing the parent hides it.
    for (int i : {3, 2, 4, 1}) {
        QWidget* h = holder(i);
        h->setParent(fullMama_);
        h->show();
    }
    placeFullScreenHolders();
    if (TWKPingPane* ping = pingPane()) ping->setupConstraintsForGlobeShown(globeShown_, true);
}

void TWKMConsoleVC::placeFullScreenHolders() {
    const TWKFullScreenRects rects = fullScreenLayout(fullMama_->size());
    const std::pair<int, QRectF> places[] = {{3, rects.ping}, {2, rects.speed}, {4, rects.testMatrix}, {1, rects.status}};
    for (const auto& [i, rect] : places) {
        QWidget* h = holder(i);
        // layoutWindowed can get here before the queued move has run. Holders still in the strip
        // are skipped, since these rectangles are in fullMama_'s coordinates.
        if (h->parentWidget() != fullMama_) continue;
        h->setGeometry(rect.toRect());
        // Status goes on top of the others.
        if (i == 1) h->raise();
    }
}

void TWKMConsoleVC::moveFullMamaToBigMama() {
    // If full screen has been entered again before this queued call runs, fullMama_ is visible and
    // the holders stay where they are.
    if (fullMama_->isVisible()) return;
    // The flag must be cleared before updateWindowSizeForCurrentViewMode below, or applyWindowSize
    // would return without fixing the window's size.
    fullScreen_ = false;
    for (int i = 0; i < TWKConsolePaneStrip::kHolders; ++i) {
        QWidget* h = holder(i);
        if (h->parentWidget() != strip_) {
            h->setParent(strip_);
            h->show();
        }
    }
    // The returned holders still have their full-screen geometry, so the strip arranges them anew.
    // The window size is restored next, and layoutWindowed then measures the result.
    strip_->layoutHolders();
    updateWindowSizeForCurrentViewMode();
    layoutWindowed();
    if (TWKPingPane* ping = pingPane()) ping->setupConstraintsForGlobeShown(globeShown_, false);
}
