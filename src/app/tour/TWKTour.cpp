/*
 * A step change drives the bubble: setStep() takes the old step's view out, builds the next one
 * from the storyboard and queues a placement that sizes, positions and fades in the window. Pager
 * clicks arrive as notifications and end in the same setStep(). The kind has to be set before the
 * step, because building reads it and a change of kind alone rebuilds nothing. While attached, the
 * bubble follows the console through an event filter and a stored offset; on the tour's tray step
 * it stands free. Positions are worked out in y-up coordinates and flipped back before a window
 * moves.
 */
#include "app/tour/TWKTour.hpp"

#include <QtCore/QEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QLayout>
#include <QtWidgets/QWidget>

#include <fmt/format.h>

#include "app/TWKAppNotifications.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "app/tour/TWKTourBGView.hpp"
#include "app/tour/TWKTourPager.hpp"
#include "app/tour/TWKTourPlacement.hpp"
#include "app/tour/TWKTourVC.hpp"
#include "app/tour/TWKTourVC_tourStep.hpp"
#include "app/tour/TWKTourWC.hpp"
#include "console/TWKAppConsoleController.hpp"
#include "console/TWKMConsoleVC.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/notifications.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Bridge.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Time.hpp"

namespace {

constexpr int32_t kError = 8;
constexpr int32_t kKindTour = 1;
constexpr int32_t kKindWhatsNew = 2;
// The tour step that points at the tray icon instead of the console, so its bubble is not a child.
constexpr int64_t kTrayStep = 2;

TWKTour* gTour = nullptr;

// Qt's y-down global coordinates and the y-up screen coordinates of the step table, flipped over the
// primary screen (the same formula both ways).
double flipHeight() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (primary == nullptr) return 0;
    const QRect g = primary->geometry();
    // The edge just past the last row; QRect::bottom() would give one less.
    return g.top() + g.height();
}
// With a flip height of 1080, a rectangle at y 100 with height 200 lands at y 780, and flipping it
// again gives 1080 - (780 + 200) = 100.
QRectF flipped(const QRectF& rect) {
    return {rect.x(), flipHeight() - (rect.y() + rect.height()), rect.width(), rect.height()};
}

TWKAppConsoleController* consoleController() {
    TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate();
    return delegate != nullptr ? delegate->consoleWCLazy() : nullptr;
}

// The tray icon's rectangle in Qt's global coordinates; empty without one.
QRect trayRect() {
    TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate();
    return delegate != nullptr ? delegate->statusItemRectOnScreen() : QRect();
}

}  // namespace

TWKTour& TWKTour::sharedTour() {
    if (gTour == nullptr) gTour = new TWKTour;
    return *gTour;
}

void TWKTour::resetSharedTour() {
    // Deleting null does nothing, so this may run before the first sharedTour().
    delete gTour;
    gTour = nullptr;
}

TWKTour::TWKTour() {
    setKeyDependencies("maxStep", {"tourKind"});
    // The observer names no sender, because each step's content brings its own pager, which posts
    // itself as the sender.
    pagerBridge_ = new ui::NotificationBridge(this);
    pagerBridge_->observe(platform::NotificationCenter::defaultCenter(), std::string(kTWKTourPagerClickedNotification),
                          nullptr);
    connect(pagerBridge_, &ui::NotificationBridge::posted, this,
            [this](const platform::Notification& notification) { pagerClicked(notification); });
}

// The order matters: the bridge goes first so that no click reaches a tour being destroyed, and
// the content is taken out while the bubble's controller still exists, since tearDownContent()
// reaches the background view through it. The window is deleted before the controller that gives
// access to it.
TWKTour::~TWKTour() {
    delete pagerBridge_;
    pagerBridge_ = nullptr;
    detachFromConsole();
    tearDownContent();
    if (tourWC_ != nullptr && tourWC_->isWindowLoaded()) delete tourWC_->window();
    tourWC_.reset();
}

void TWKTour::setTourKind(int32_t kind) { setAndNotify("tourKind", tourKind_, kind); }

// The last step's index, not a count: the pager gets maxStep() + 1 pages.
int64_t TWKTour::maxStep() const {
    if (tourKind_ == kKindTour) return 10;
    if (tourKind_ == kKindWhatsNew) return 9;
    return 0;
}

std::any TWKTour::valueForKey(std::string_view key) const {
    if (key == "shown") return shown();
    if (key == "tourKind") return tourKind_;
    if (key == "step") return step_;
    if (key == "maxStep") return maxStep();
    // An unknown key gives an empty value.
    return {};
}

// step_ starts at -1, so a first setStep(0) counts as a change. The new step is stored before the
// content is rebuilt, as the later calls read step_, and the teardown comes before the build,
// which refuses to run while content exists. The range is left to the callers; a negative step
// takes the content down and builds nothing.
void TWKTour::setStep(int64_t step) {
    if (step == step_) return;
    setAndNotify("step", step_, step);
    tearDownContent();
    buildUpContent();
    animateStepIn();
    doSpecialHandlingForStep();
}

void TWKTour::next() {
    if (step_ < maxStep()) setStep(step_ + 1);
}

void TWKTour::prev() {
    // Stops at 0, and does nothing from the initial -1.
    if (step_ > 0) setStep(step_ - 1);
}

TWKTourWC* TWKTour::tourWC() {
    if (tourWC_ == nullptr) {
        if (ui::Storyboard* board = ui::Storyboard::open("Tour")) {
            std::unique_ptr<QObject> object = board->instantiateInitialController();
            // Ownership moves only after the cast succeeds, so a controller of another type is
            // destroyed with object. tourWC_ then stays null and the next call tries again.
            if (auto* wc = dynamic_cast<TWKTourWC*>(object.get())) {
                object.release();
                tourWC_.reset(wc);
            }
        }
    }
    return tourWC_.get();
}

TWKTourVC* TWKTour::tourVC() {
    TWKTourWC* wc = tourWC();
    return wc != nullptr ? wc->tourVC() : nullptr;
}

bool TWKTour::shown() const { return tourWC_ != nullptr && tourWC_->isWindowVisible(); }

// MARK: - Showing

void TWKTour::show() {
    // Counted before the early returns, so a call that finds the bubble already shown counts too.
    ++showCount_;
    if (shown()) return;
    TWKAppConsoleController* console = consoleController();
    TWKTourWC* wc = tourWC();
    if (wc == nullptr) return;
    // shown() is computed from the window's visibility and has no stored value, so the change has
    // to be announced by hand around the call that causes it.
    willChange("shown");
    wc->showWindow();
    didChange("shown");
    // A console locked in front for the kill switch keeps its level.
    if (console != nullptr && console->level() == ui::WindowLevel::Normal) console->setLevel(ui::WindowLevel::Floating);
    // A level change may give the console a new native window.
    applyTransientParent();
    wc->window()->raise();
}

void TWKTour::hide() {
    if (!shown()) return;
    detachFromConsole();
    // With the flag cleared, the next child step that is built sees a difference and attaches
    // again.
    tourWindowIsChild_ = false;
    TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate();
    TWKAppConsoleController* console = delegate != nullptr ? delegate->consoleWC() : nullptr;
    // Only a floating console goes back to normal; any other level is left alone.
    if (console != nullptr && console->level() == ui::WindowLevel::Floating) console->setLevel(ui::WindowLevel::Normal);
    willChange("shown");
    tourWC_->close();
    didChange("shown");
}

// MARK: - Child window

void TWKTour::attachToConsole(QWidget* console) {
    // Detaching first takes the event filter off the former console. With a null console the
    // bubble simply stays detached.
    detachFromConsole();
    TWKTourWC* wc = tourWC();
    if (console == nullptr || wc == nullptr) return;
    attachedConsole_ = console;
    // Holds until place() replaces it with the offset of the final positions.
    offsetFromConsole_ = wc->window()->pos() - console->pos();
    console->installEventFilter(this);
    applyTransientParent();
}

void TWKTour::detachFromConsole() {
    // A QPointer, so it is already null if the console window was destroyed while attached.
    if (attachedConsole_ != nullptr) attachedConsole_->removeEventFilter(this);
    attachedConsole_ = nullptr;
    if (tourWC_ != nullptr && tourWC_->isWindowLoaded()) {
        if (QWindow* handle = tourWC_->window()->windowHandle()) handle->setTransientParent(nullptr);
    }
}

void TWKTour::applyTransientParent() {
    if (attachedConsole_ == nullptr || tourWC_ == nullptr) return;
    QWidget* bubble = tourWC_->window();
    // winId() forces the native window into being; before that windowHandle() may be null and
    // there would be nothing to link.
    bubble->winId();
    attachedConsole_->winId();
    if (QWindow* handle = bubble->windowHandle()) handle->setTransientParent(attachedConsole_->windowHandle());
}

bool TWKTour::eventFilter(QObject* watched, QEvent* event) {
    if (watched == attachedConsole_.data() && tourWC_ != nullptr && tourWC_->isWindowLoaded()) {
        QWidget* bubble = tourWC_->window();
        // With the console now at (300, 200) and an offset of (-50, 40), the bubble goes to (250,
        // 240).
        if (event->type() == QEvent::Move) bubble->move(attachedConsole_->pos() + offsetFromConsole_);
        // The console shown (or shown again after a level change) is raised after this event: the bubble
        // goes above it on the next turn.
        if (event->type() == QEvent::Show) {
            QMetaObject::invokeMethod(
                bubble, [bubble] { if (bubble->isVisible()) bubble->raise(); }, Qt::QueuedConnection);
        }
    }
    // The base filter returns false, so the console still receives the event itself.
    return QObject::eventFilter(watched, event);
}

// MARK: - Content

void TWKTour::pagerClicked(const platform::Notification& notification) {
    const platform::Value page = notification.userInfo.value("page");
    // Page numbers are step numbers, so the value needs no conversion; anything but an integer is
    // ignored.
    if (!page.is_number_integer()) return;
    setStep(page.get<int64_t>());
}

void TWKTour::tearDownContent() {
    if (activeContentVC_ == nullptr) return;
    // Ownership leaves the unique_ptr here, so activeContentVC_ is null from now on and a new step
    // can be built before the deferred deletion runs.
    TWKTourVC_tourStep* old = activeContentVC_.release();
    if (old->isViewLoaded()) {
        QWidget* view = old->view();
        if (tourWC_ != nullptr && view->parentWidget() != nullptr) tourWC_->tourVC()->bgView()->setStepView(nullptr, 0);
        view->hide();
        // Parentless, the view goes with its controller; later, since a step's own button may be asking.
        view->setParent(nullptr);
    }
    old->deleteLater();
}

TWKTour::Aim TWKTour::aimForStep(int64_t step, int32_t kind) const {
    Aim aim{arrowsForStep(step, kind), pointFromTopLeftForStep(step, kind)};
    // The table's values stand for every step but the tour's tray step, and for that one too when
    // the icon has a rectangle.
    if (kind != kKindTour || step != kTrayStep || !trayRect().isEmpty()) return aim;
    // Trays that give no icon geometry: no arrow, the bubble in the middle of the console's screen.
    aim.arrows = 0;
    TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate();
    TWKAppConsoleController* console = delegate != nullptr ? delegate->consoleWC() : nullptr;
    const QScreen* screen = console != nullptr ? console->window()->screen() : QGuiApplication::primaryScreen();
    // The tray step's bubble is no child, so its point is in y-up screen coordinates, hence the
    // flip.
    if (screen != nullptr) aim.point = flipped(QRectF(screen->availableGeometry())).center();
    return aim;
}

void TWKTour::buildUpContent() {
    if (activeContentVC_ != nullptr) {
        QVLog(kError, "Tried to buildUpContent when there was an activeContentVC");
        return;
    }
    if (step_ < 0) return;
    TWKAppConsoleController* console = consoleController();
    // True for what's-new step 2 as well: only the tour's own step 2 stands free.
    const bool wantChild = !(tourKind_ == kKindTour && step_ == kTrayStep);
    // Attachment changes only when the wanted state differs: going from tour step 1 to 2 detaches,
    // 2 to 3 attaches, and 3 to 4 leaves it as it is.
    if (wantChild != tourWindowIsChild_) {
        if (wantChild) {
            attachToConsole(console != nullptr ? console->window() : nullptr);
        } else {
            detachFromConsole();
        }
        tourWindowIsChild_ = wantChild;
    }
    std::string identifier;
    if (tourKind_ == kKindWhatsNew) {
        identifier = fmt::format("whatsnew-{}", step_);
    } else if (tourKind_ == kKindTour) {
        identifier = fmt::format("tour-{}", step_);
    } else {
        QVLog(kError, "Unrecognized tour kind");
        return;
    }
    ui::Storyboard* board = ui::Storyboard::open("Tour");
    if (board == nullptr) {
        QVLog(kError, "nil sb");
        return;
    }
    std::unique_ptr<TWKTourVC_tourStep> content = board->instantiateController<TWKTourVC_tourStep>(identifier);
    if (content == nullptr) {
        QVLog(kError, "Couldn't instantiate a tour view for {}", identifier);
        return;
    }
    activeContentVC_ = std::move(content);
    TWKTourVC* vc = tourVC();
    if (vc == nullptr) return;
    const Aim aim = aimForStep(step_, tourKind_);
    TWKTourBGView* bgView = vc->bgView();
    bgView->setStepView(activeContentVC_->view(), aim.arrows);
    if (TWKTourPager* pager = activeContentVC_->pager()) {
        // Steps count from 0, so the tour's last step 10 makes 11 pages.
        pager->setNumPages(maxStep() + 1);
        pager->setCurrentPage(step_);
    }
    // The same bits that set the view's margins above, so the drawn arrows fall into the space
    // left for them.
    bgView->setBgArrows(aim.arrows);
    QWidget* bubble = tourWC_->window();
    // A fade still running would raise the opacity again; the bubble has to stay transparent until
    // place() has moved it.
    if (fade_ != nullptr) fade_->stop();
    bubble->setWindowOpacity(0);
    // Only the placement of the step built last runs: an earlier one would place this step with the
    // arrows and attachment of another.
    const uint64_t placement = ++placements_;
    // The tour or the console may be gone by the time the queue runs this, so both are held
    // through QPointer.
    platform::dispatch::mainQueue()->async(
        [tour = QPointer<TWKTour>(this), console = QPointer<TWKAppConsoleController>(console), arrows = aim.arrows,
         isChild = tourWindowIsChild_, placement] {
            if (tour != nullptr && tour->placements_ == placement) tour->place(console, arrows, isChild);
        });
}

void TWKTour::place(QPointer<TWKAppConsoleController> console, int32_t arrows, bool isChild) {
    if (tourWC_ == nullptr) return;
    QWidget* bubble = tourWC_->window();
    QWidget* consoleWindow = console != nullptr ? console->window() : nullptr;
    const QRectF C = consoleWindow != nullptr ? flipped(QRectF(consoleWindow->frameGeometry())) : QRectF();
    // The bubble's size from its layout; a hidden window's children are not laid out yet.
    if (bubble->layout() != nullptr) bubble->layout()->activate();
    bubble->adjustSize();
    const QSizeF B = bubble->size();
    // The point is read again instead of being passed in, so a tray icon that moved since the
    // build is followed.
    const QPointF P = aimForStep(step_, tourKind_).point;
    const QScreen* screen = consoleWindow != nullptr ? consoleWindow->screen() : nullptr;
    const QRectF S = screen != nullptr ? flipped(QRectF(screen->geometry())) : QRectF();
    const TWKTourPlacement placed = TWKTourPlacement::place(C, B, arrows, P, isChild, S);

    bubble->setWindowOpacity(0);
    const QRect consoleFrame = flipped(placed.console).toRect();
    const QRect bubbleFrame = flipped(placed.bubble).toRect();
    // The console moves before the bubble: while attached, its Move event shifts the bubble by the
    // old offset, and setGeometry() then has the last word. In the other order that event would
    // push the bubble off its placed frame.
    if (consoleWindow != nullptr) consoleWindow->move(consoleFrame.topLeft());
    bubble->setGeometry(bubbleFrame);
    // Above the console, which may have been raised since the bubble showed.
    if (bubble->isVisible()) bubble->raise();
    if (consoleWindow != nullptr && attachedConsole_ == consoleWindow) {
        // Later console moves keep this distance: a bubble at (500, 300) and a console at (420,
        // 350) give (80, -50).
        offsetFromConsole_ = bubbleFrame.topLeft() - consoleFrame.topLeft();
    }
    if (fade_ != nullptr) fade_->deleteLater();
    // Fades from 0 to 1; the callback checks its pointer because the window may be deleted during
    // the fade.
    fade_ = new ui::Tween(this, {0, 1, platform::dur::TWKTourFadeIn, {},
                                 [bubble = QPointer<QWidget>(bubble)](double value) {
                                     if (bubble != nullptr) bubble->setWindowOpacity(value);
                                 },
                                 {}});
    fade_->start();
}

void TWKTour::doSpecialHandlingForStep() {
    // Only tour steps 5 to 9 have a console demonstration; steps 5 and 9 share the status one.
    if (tourKind_ != kKindTour || step_ < 5 || step_ > 9) return;
    TWKAppConsoleController* console = consoleController();
    if (console == nullptr) return;
    console->window();
    auto* vc = dynamic_cast<TWKMConsoleVC*>(console->contentViewController());
    if (vc == nullptr) {
        QVLog(kError, "Console content controller is not TWKMConsoleVC");
        return;
    }
    switch (step_) {
        case 5:
        case 9:
            vc->demoStatus();
            break;
        case 6:
            vc->demoSpeed();
            break;
        case 7:
            vc->demoPing();
            break;
        case 8:
            vc->demoSites();
            break;
        default:
            break;
    }
}

// MARK: - Step table

int32_t TWKTour::arrowsForStep(int64_t step, int32_t kind) {
    if (kind == kKindTour) {
        // Indexed by step, with TWKTourArrow bits as values. Step 4 gives 2, an arrow on the right
        // side, and its point (66, 90) puts the tip 66 right of and 90 below the console's
        // top-left. Step 10 gives 0, so the bubble's centre goes to (200, -80), above the
        // console's top edge.
        static constexpr int32_t kArrows[] = {8, 4, 1, 1, 2, 8, 8, 8, 8, 2, 0};
        if (step >= 0 && step <= 10) return kArrows[step];
    } else if (kind == kKindWhatsNew) {
        static constexpr int32_t kArrows[] = {8, 2, 2, 1, 2, 0, 0, 0, 0, 0};
        if (step >= 0 && step <= 9) return kArrows[step];
    }
    // An unknown kind or a step outside the table has no arrows.
    return 0;
}

QPointF TWKTour::pointFromTopLeftForStep(int64_t step, int32_t kind) {
    if (kind == kKindTour) {
        if (step == kTrayStep) {
            // The bottom centre of the tray icon; the zero point without one.
            const QRect tray = trayRect();
            if (tray.isEmpty()) return {0, 0};
            // In y-up coordinates: with a flip height of 1080, an icon at (1500, 0) measuring 24
            // by 24 gives (1512, 1056).
            return {tray.x() + tray.width() / 2.0, flipHeight() - (tray.y() + tray.height())};
        }
        // Entry 2 only keeps the indices in line with the steps, as the tray step has returned
        // above.
        static const QPointF kPoints[] = {{200, -20}, {350, 30}, {0, 0},   {250, 70}, {66, 90},   {108, 78},
                                          {186, 78},  {256, 78}, {320, 78}, {6, 90},  {200, -80}};
        if (step >= 0 && step <= 10) return kPoints[step];
    } else if (kind == kKindWhatsNew) {
        static const QPointF kPoints[] = {{200, 0}, {66, 90}, {160, 30}, {230, 70}, {6, 90}};
        if (step >= 0 && step <= 4) return kPoints[step];
        // These steps have no arrows, so this is the place of the bubble's centre.
        if (step >= 5 && step <= 9) return {400, -20};
    }
    return {0, 0};
}
