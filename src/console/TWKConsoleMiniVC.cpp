/*
 * Builds the mini console's disc and keeps it moving: loadView makes the controls, viewDidLoad
 * fills them with the panes and the server menu, and a resize lays them out again in proportion.
 * Engine changes reach observeChange, pass through a coalescer and end in
 * updateUIInResponseToAnUpdateFromTWKCenter, which sets the ring's target for one ticker to move
 * towards. A second ticker drives gameLoop, which slides the close and resize accessories and
 * places them in the mini window. Both tickers exist only while something moves, and both motions
 * go by elapsed time, so a late tick makes a longer step, not a slower slide.
 */
#include "console/TWKConsoleMiniVC.hpp"

#include <QtCore/QEvent>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "console/TWKConsoleCommon.hpp"
#include "console/TWKConsoleMiniViews.hpp"
#include "console/TWKConsoleMiniWindow.hpp"
#include "console/TWKConsoleNotifications.hpp"
#include "console/TWKConsoleSeams.hpp"
#include "console/TWKSmallControls.hpp"
#include "core/TWKCenter.hpp"
#include "core/TWKNetworkStateDescription.hpp"
#include "platform/notifications.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Appearance.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"
#include "ui/Time.hpp"

namespace {

// Below this width the segments carry one letter.
constexpr int kWideLabelsWidth = 216;
// How fast the accessories slide: a whole slide takes 1/8 s.
constexpr double kSlideSpeed = 8;

}  // namespace

TWKConsoleMiniVC::TWKConsoleMiniVC(QObject* parent) : TWKConsoleVC(parent) {}

TWKConsoleMiniVC::~TWKConsoleMiniVC() {
    // Runs first, while the panes and bridges still exist. Called from a destructor, it resolves
    // to this class's override, so the bridges made here are taken down too.
    tearDownObservations();
    // The accessories live in the mini window; they go with their controllers.
    for (auto* accessory : {miniCloseWC_.get(), miniResizeWC_.get()}) {
        // Asking isViewLoaded first keeps view() from building a view just to delete it.
        if (accessory != nullptr && accessory->isViewLoaded()) delete accessory->view();
    }
}

// For a disc of 216 at the origin, r = 108 and d = 76.4. A close accessory of side 20 starts at
// 108 - 76.4 + 6 = 37.6 on both axes and ends 16 further out, at 21.6. The lower right corner of a
// resize accessory of side 20 starts at 108 + 76.4 - 6 = 178.4 and ends 8 further out, at 186.4.
TWKMiniAccessoryRects TWKConsoleMiniVC::placeAccessories(QRectF disc, QSizeF close, QSizeF resize, double f) {
    const double r = disc.height() / 2;
    const double d = r * 0.7071067811865475;
    const double cw = close.width();
    const double ch = close.height();
    const double rw = resize.width();
    const double rh = resize.height();
    TWKMiniAccessoryRects rects;
    rects.close = QRectF(disc.x() + r - d + 6 - 0.8 * cw * f, disc.y() + r - d + 6 - 0.8 * ch * f, cw, ch);
    rects.resize = QRectF(disc.x() + disc.width() - r + d - 6 - rw + 0.4 * rw * f,
                          disc.y() + r + d - 6 - rh + 0.4 * rh * f, rw, rh);
    return rects;
}

// MARK: - Loading

void TWKConsoleMiniVC::loadView() {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("miniConsoleView"));
    view->setAttribute(Qt::WA_TranslucentBackground);
    miniBGView_ = new TWKConsoleMiniBGView(view);
    miniBGView_->setObjectName(QStringLiteral("miniBGView"));
    proxiesMenu_ = new TWKCircularPopUpButton(miniBGView_);
    proxiesMenu_->setObjectName(QStringLiteral("proxiesMenu"));
    connect(proxiesMenu_, &TWKPopUpButton::activated, this, [this] { TWKConsoleCommon::changeProxy(*proxiesMenu_); });
    gearBtn_ = new TWKConsoleGearMenuView(miniBGView_);
    gearBtn_->setObjectName(QStringLiteral("gearBtn"));
    auto* expand = new TWKConsoleMiniExpandButton(miniBGView_);
    expand->setObjectName(QStringLiteral("expandBtn"));
    connect(expand, &QAbstractButton::clicked, this, [this, expand] { expandWindow(expand); });
    expandBtn_ = expand;
    switchHolder_ = new QWidget(miniBGView_);
    switchHolder_->setObjectName(QStringLiteral("switchHolder"));
    speedHolder_ = new QWidget(miniBGView_);
    speedHolder_->setObjectName(QStringLiteral("speedHolder"));
    contentHolder_ = new QWidget(miniBGView_);
    contentHolder_->setObjectName(QStringLiteral("contentHolder"));
    sectionSegCtl_ = new TWKSegmentedControl(miniBGView_);
    sectionSegCtl_->setObjectName(QStringLiteral("sectionSegCtl"));
    sectionSegCtl_->setSegmentCount(2);
    // applySectionSegCtlStateToViews goes by these tags, not by segment positions: 1 shows the
    // info pane, 2 the ping pane.
    sectionSegCtl_->setTag(0, 1);
    sectionSegCtl_->setTag(1, 2);
    sectionSegCtl_->setControlSize(TWKControlSize::Small);
    sectionSegCtl_->setSelectedSegment(0);
    connect(sectionSegCtl_, &TWKSegmentedControl::activated, this, [this] { applySectionSegCtlStateToViews(); });
    // loadPane adds each pane through its holder's layout, so both holders need one before
    // viewDidLoad. The info and ping panes share contentHolder_, and only their visibility tells
    // them apart.
    for (QWidget* holder : {speedHolder_, contentHolder_}) {
        auto* layout = new QVBoxLayout(holder);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    // The root is a plain QWidget, so this filter is how the controller hears of its resizes.
    view->installEventFilter(this);
    view->resize(216, 216);
    setView(view);
}

// The order matters: the panes must exist before buildUpObservations runs, as it observes the ping
// pane only if there is one. The coalescer is made there too, so the last line relies on the
// observations having been built by then. That final schedule gives the ring and the selected row
// their first values.
void TWKConsoleMiniVC::viewDidLoad() {
    buildViews();
    buildProxiesMenu();
    TWKConsoleVC::viewDidLoad();
    applySectionSegCtlStateToViews();
    updateContentBasedOnViewSize();
    updateCoalescer_->schedule();
}

void TWKConsoleMiniVC::buildViews() {
    loadPane("mini-speed-vc", speedVC_, speedHolder_);
    loadPane("mini-ping-vc", pingVC_, contentHolder_);
    loadPane("mini-info-vc", infoVC_, contentHolder_);
    // These pointers are borrowed from the unique_ptrs above and stay null when a scene could not
    // be loaded, which is why their users check them.
    speedPane_ = dynamic_cast<TWKSpeedPane*>(speedVC_.get());
    pingPane_ = dynamic_cast<TWKPingPane*>(pingVC_.get());
    infoPane_ = dynamic_cast<TWKInfoPane*>(infoVC_.get());
    if (speedPane_ != nullptr) speedPane_->setConsoleType(1);
    if (pingPane_ != nullptr) pingPane_->setConsoleType(1);
}

// The storyboard hands back a plain QObject that has to be both a view controller, for ownership,
// and a pane, for its widget. If either cast fails, the object is destroyed on return, the slot
// stays empty and the console runs without that pane.
void TWKConsoleMiniVC::loadPane(const char* identifier, std::unique_ptr<ui::ViewController>& slot, QWidget* holder) {
    ui::Storyboard* storyboard = ui::Storyboard::open("ConsoleMini");
    std::unique_ptr<QObject> object = storyboard != nullptr ? storyboard->instantiateController(identifier) : nullptr;
    auto* controller = dynamic_cast<ui::ViewController*>(object.get());
    auto* pane = dynamic_cast<TWKConsolePane*>(object.get());
    if (controller == nullptr || pane == nullptr) {
        QVLog(8, "Console: no scene {}/{}", "ConsoleMini", identifier);
        return;
    }
    // The controller pointer refers to the same object, so ownership leaves the QObject pointer
    // before the slot takes it; otherwise both would delete it.
    object.release();
    slot.reset(controller);
    if (QWidget* paneView = pane->paneView()) holder->layout()->addWidget(paneView);
}

// The elements in fractions of the disc's side, centred; each lies inside the disc's inscribed circle.
void TWKConsoleMiniVC::layoutDisc() {
    QWidget* root = view();
    miniBGView_->setGeometry(root->rect());
    // The mask follows the root's size, so it has to be set again at every layout.
    root->setMask(TWKConsoleMiniWindow::discShape(root->rect()));
    // The smaller side sets the scale and the rest is split evenly. In a root of 300 by 216, s =
    // 216 and x0 = 42, so the pop-up starts at about 42 + 0.36 * 216 = 120 and is about 60 wide.
    const double s = std::min(root->width(), root->height());
    const double x0 = (root->width() - s) / 2;
    const double y0 = (root->height() - s) / 2;
    auto place = [&](QWidget* widget, double x, double y, double w, double h) {
        widget->setGeometry(QRectF(x0 + x * s, y0 + y * s, w * s, h * s).toRect());
    };
    place(proxiesMenu_, 0.36, 0.05, 0.28, 0.28);
    place(gearBtn_, 0.12, 0.42, 0.1, 0.1);
    place(expandBtn_, 0.78, 0.42, 0.1, 0.1);
    // The speed gauge is round.
    place(speedHolder_, 0.34, 0.34, 0.32, 0.32);
    place(sectionSegCtl_, 0.3, 0.67, 0.4, 0.07);
    place(contentHolder_, 0.25, 0.75, 0.5, 0.13);
    place(switchHolder_, 0.42, 0.9, 0.16, 0.03);
}

// MARK: - Observations

void TWKConsoleMiniVC::buildUpObservations() {
    // This class only reads obsBuilt_; the flag is tested before the base call here and in
    // tearDownObservations, so a repeated call builds or removes nothing twice.
    if (obsBuilt_) return;
    TWKConsoleVC::buildUpObservations();
    // Made once and kept through tearDownObservations, so building the observations again reuses
    // it.
    if (!updateCoalescer_) {
        updateCoalescer_ = std::make_unique<ui::Coalescer>(this, [this] { updateUIInResponseToAnUpdateFromTWKCenter(); });
    }
    notificationBridge_ = std::make_unique<ui::NotificationBridge>();
    for (std::string_view name : {kTWKNotificationClickedStartSpeedTestInMini, kTWKProxyParametersChangedNotification}) {
        notificationBridge_->observe(platform::NotificationCenter::defaultCenter(), std::string(name), nullptr);
    }
    // One bridge carries both notifications, so the name decides: a click starts the speed test if
    // that pane was loaded, and changed proxy parameters rebuild the server menu.
    connect(notificationBridge_.get(), &ui::NotificationBridge::posted, this,
            [this](const platform::Notification& notification) {
                if (notification.name == kTWKNotificationClickedStartSpeedTestInMini) {
                    if (speedPane_ != nullptr) speedPane_->testSpeed(this);
                } else {
                    buildProxiesMenu();
                }
            });
    if (pingPane_ != nullptr) {
        pingBridge_ = std::make_unique<ui::ObservationBridge>();
        pingBridge_->observe(pingPane_->pingObservable(), "state", 0, {});
        connect(pingBridge_.get(), &ui::ObservationBridge::changed, this, [this] { pingStateChanged(); });
    }
    // The appearance object is shared and outlives this controller's observations, so the
    // connection is kept to be cut by hand. The bridges' connections need no such care, as they go
    // when the bridges are reset. The lambda repaints the children at every depth because they
    // paint with named colours.
    appearanceConnection_ = connect(&ui::Appearance::instance(), &ui::Appearance::changed, this, [this] {
        if (!isViewLoaded()) return;
        for (QWidget* child : view()->findChildren<QWidget*>()) child->update();
        view()->update();
    });
}

void TWKConsoleMiniVC::tearDownObservations() {
    if (!obsBuilt_) return;
    TWKConsoleVC::tearDownObservations();
    notificationBridge_.reset();
    pingBridge_.reset();
    disconnect(appearanceConnection_);
}

// A change from the engine goes to the base class at once, while this class's own update waits for
// the coalescer. Changes with another context go to the base class alone.
void TWKConsoleMiniVC::observeChange(const ui::Change& change) {
    if (change.context == kTWKCenterObsCxt) {
        TWKConsoleVC::observeChange(change);
        // A burst of the engine's changes costs one update.
        updateCoalescer_->schedule();
        return;
    }
    TWKConsoleVC::observeChange(change);
}

// While the ping test is in state 1 or 2, the old result is cleared and the section control, gear
// and expand button are hidden, so the section can't be switched mid-test. Any other state brings
// them back, and state 3 also writes the result.
void TWKConsoleMiniVC::pingStateChanged() {
    if (pingPane_ == nullptr) return;
    const int32_t state = pingPane_->pingTestState();
    const bool running = state == 1 || state == 2;
    if (running) pingPane_->setFinalStr(std::nullopt);
    for (QWidget* widget : {static_cast<QWidget*>(sectionSegCtl_), static_cast<QWidget*>(gearBtn_),
                            static_cast<QWidget*>(expandBtn_)}) {
        widget->setVisible(!running);
    }
    if (state == 3) pingPane_->updateFinalStr();
}

// The resize is only watched, not consumed: the base class still decides the return value.
bool TWKConsoleMiniVC::eventFilter(QObject* watched, QEvent* event) {
    if (isViewLoaded() && watched == view() && event->type() == QEvent::Resize) {
        layoutDisc();
        updateContentBasedOnViewSize();
    }
    return TWKConsoleVC::eventFilter(watched, event);
}

// MARK: - Controls

void TWKConsoleMiniVC::buildProxiesMenu() {
    TWKConsoleVC::buildProxiesMenu();
    // The pop-up is null until loadView has run, and this method is public, so an early call must
    // get past this line.
    if (proxiesMenu_ != nullptr) TWKConsoleCommon::buildProxiesMenuIntoPopUpButton(*proxiesMenu_);
}

void TWKConsoleMiniVC::applySectionSegCtlStateToViews() {
    const int tag = sectionSegCtl_->selectedTag();
    if (QWidget* ping = pingPane_ != nullptr ? pingPane_->paneView() : nullptr) ping->setVisible(tag == 2);
    if (QWidget* info = infoPane_ != nullptr ? infoPane_->paneView() : nullptr) info->setVisible(tag == 1);
}

void TWKConsoleMiniVC::updateContentBasedOnViewSize() {
    const bool narrow = view()->width() < kWideLabelsWidth;
    sectionSegCtl_->setLabel(0, ui::localized(narrow ? "I" : "IP"));
    sectionSegCtl_->setLabel(1, ui::localized(narrow ? "P" : "PING"));
    if (infoPane_ != nullptr) infoPane_->updateContentBasedOnViewSize();
    if (pingPane_ != nullptr) pingPane_->updateContentBasedOnViewSize();
}

void TWKConsoleMiniVC::expandWindow(QObject* sender) {
    platform::NotificationCenter::defaultCenter().post(std::string(kTWKNotificationToggledMini), sender);
}

// MARK: - The ring

void TWKConsoleMiniVC::updateUIInResponseToAnUpdateFromTWKCenter() {
    const TWKConsoleEngine& engine = TWKConsoleEngine::shared();
    const int32_t state = engine.state();
    const TWKNetworkStateDescriptionPtr active = engine.activeSpec();
    const bool hasService = active != nullptr && active->proxy() != nullptr;
    QVLog(1, "Updating console in response to a state change. New state: {}", state);
    willChange("targetFilledness");
    targetFilledness_ = state == 1 ? 0.35 : hasService ? 1.0 : 0.0;
    didChange("targetFilledness");
    if (targetFilledness_ != proxiesMenu_->cell()->filledness()) {
        // A ticker already running is left alone, since tweenFilledness reads the target afresh at
        // each tick. For a new one the clock is set first, so the first step doesn't count the
        // time spent at rest.
        if (fillednessTweenTimer_ == nullptr) {
            lastFillednessTweenFire_ = ui::now();
            fillednessTweenTimer_ =
                new ui::Ticker(this, platform::dur::UIFrameInterval, [this](double now) { tweenFilledness(now); });
            fillednessTweenTimer_->start();
        }
    } else if (fillednessTweenTimer_ != nullptr) {
        // The ring already stands at the new target. This path isn't entered from the ticker's own
        // callback, so the ticker can be deleted at once.
        delete fillednessTweenTimer_;
        fillednessTweenTimer_ = nullptr;
    }
    TWKConsoleCommon::updateProxyMenuSelectionForPopUpButton(*proxiesMenu_);
    // No other server can be picked while the engine is in state 1.
    proxiesMenu_->setEnabled(state != 1);
    proxiesMenu_->update();
}

bool TWKConsoleMiniVC::isFillednessTweening() const { return fillednessTweenTimer_ != nullptr; }

// 1.0 a second towards the target; the ticker stops once the target is reached.
void TWKConsoleMiniVC::tweenFilledness(double now) {
    const double dt = now - lastFillednessTweenFire_;
    const double current = proxiesMenu_->cell()->filledness();
    double next = current;
    if (targetFilledness_ > current) {
        next = std::min(targetFilledness_, current + dt);
    } else if (targetFilledness_ < current) {
        next = std::max(targetFilledness_, current - dt);
    }
    lastFillednessTweenFire_ = now;
    proxiesMenu_->cell()->setFilledness(next);
    proxiesMenu_->update();
    if (next == targetFilledness_ && fillednessTweenTimer_ != nullptr) {
        // This code runs inside the ticker's callback, so the ticker may only be deleted once
        // control is back in the event loop.
        fillednessTweenTimer_->deleteLater();
        fillednessTweenTimer_->stop();
        fillednessTweenTimer_ = nullptr;
    }
}

// MARK: - The slide

void TWKConsoleMiniVC::setCloseAndResizeButtonShown(bool shown) {
    if (shown == closeAndResizeButtonShown_) return;
    closeAndResizeButtonShown_ = shown;
    const double target = shown ? 1.0 : 0.0;
    // The flag and the target can disagree, because setCloseAndResizeFract moves only the target.
    // If it has already put the slide at 1, showing needs no movement.
    if (target == closeAndResizeFractTarget_) return;
    lastFire_ = ui::now();
    // Only the direction changes and the fraction stays where it is, so a slide reversed at 0.6
    // goes back from there and takes 0.6 / 8 = 0.075 s.
    closeAndResizeVelocity_ = target > closeAndResizeFractTarget_ ? 1.0 : -1.0;
    closeAndResizeFractTarget_ = target;
    if (animTimer_ == nullptr) {
        animTimer_ = new ui::Ticker(this, platform::dur::UIFrameInterval, [this](double) { gameLoop(true); });
        animTimer_->start();
    }
}

// With target and fraction equal and the velocity 0, the gameLoop pass that follows moves nothing:
// it places the accessories and ends any slide in progress.
void TWKConsoleMiniVC::setCloseAndResizeFract(double f) {
    closeAndResizeFract_ = std::clamp(f, 0.0, 1.0);
    closeAndResizeFractTarget_ = closeAndResizeFract_;
    closeAndResizeVelocity_ = 0;
    updateFloaters();
}

bool TWKConsoleMiniVC::isSlideTicking() const { return animTimer_ != nullptr; }

void TWKConsoleMiniVC::updateFloaters() { gameLoop(false); }

// Advances the slide by the time since the last pass, then applies the fraction to the
// accessories. A gap of 0.02 s moves it by 0.02 * 8 = 0.16. A call from updateFloaters during a
// slide advances it too, and since lastFire_ is renewed, the next tick doesn't count that time
// again.
void TWKConsoleMiniVC::gameLoop(bool fromTimer) {
    auto stopTimer = [this] {
        if (animTimer_ == nullptr) return;
        // The ticker may be the caller.
        animTimer_->stop();
        animTimer_->deleteLater();
        animTimer_ = nullptr;
    };
    // A tick at rest has nothing to do, whereas a direct call at rest must go on, because the
    // window's frame may have changed.
    if (fromTimer && closeAndResizeVelocity_ == 0) {
        stopTimer();
        return;
    }
    const double now = ui::now();
    closeAndResizeFract_ += (now - lastFire_) * kSlideSpeed * closeAndResizeVelocity_;
    // A step rarely lands on the target, so passing it counts as arrival; the direction tells
    // which side is past. The fraction is then set to the target itself, which lets the tests
    // against 0 below work.
    if ((closeAndResizeVelocity_ > 0 && closeAndResizeFract_ >= closeAndResizeFractTarget_) ||
        (closeAndResizeVelocity_ < 0 && closeAndResizeFract_ <= closeAndResizeFractTarget_)) {
        closeAndResizeFract_ = closeAndResizeFractTarget_;
        closeAndResizeVelocity_ = 0;
    }
    // Only the ticker ends here. The rest of the pass still runs, so the last placement is made at
    // the target.
    if (closeAndResizeVelocity_ == 0) stopTimer();
    TWKConsoleMiniWindow* window = miniWindow();
    if (window != nullptr) {
        // The accessories are first made when the fraction rises above 0, so a mini console whose
        // accessories are never shown doesn't load them.
        if (closeAndResizeFract_ > 0 && makeAccessories()) {
            const TWKMiniAccessoryRects rects =
                placeAccessories(QRectF(window->discRect()), QSizeF(TWKConsoleMiniWindow::kCloseAccessorySize),
                                 QSizeF(TWKConsoleMiniWindow::kResizeAccessorySize), closeAndResizeFract_);
            const std::pair<TWKConsoleMiniAccessoryController*, QRectF> placements[] = {
                {miniCloseWC_.get(), rects.close}, {miniResizeWC_.get(), rects.resize}};
            for (const auto& [accessory, rect] : placements) {
                QWidget* widget = accessory->view();
                // setParent hides a widget in Qt, so a newly adopted accessory also takes the
                // branch below, which shows it and stacks it under the disc. Stacking works only
                // between siblings, hence the parent comes first.
                if (widget->parentWidget() != window) widget->setParent(window);
                widget->setGeometry(rect.toRect());
                if (widget->isHidden()) {
                    widget->show();
                    widget->stackUnder(view());
                }
            }
        } else if (closeAndResizeFract_ <= 0) {
            for (auto* accessory : {miniCloseWC_.get(), miniResizeWC_.get()}) {
                if (accessory != nullptr && accessory->isViewLoaded()) accessory->view()->hide();
            }
        }
        // Comes last so that the window sees the accessories' new frames and visibility.
        window->updateInputMask();
    }
    lastFire_ = now;
}

// Both controllers are stored only once both exist, so testing the close one answers for the pair.
// After a failure nothing is kept and the next pass with a fraction above 0 tries again.
bool TWKConsoleMiniVC::makeAccessories() {
    if (miniCloseWC_ != nullptr) return true;
    ui::Storyboard* storyboard = ui::Storyboard::open("ConsoleMini");
    if (storyboard == nullptr) return false;
    auto close = storyboard->instantiateController<TWKConsoleMiniAccessoryController>("mini-close-wc");
    auto resize = storyboard->instantiateController<TWKConsoleMiniAccessoryController>("mini-resize-wc");
    if (close == nullptr || resize == nullptr) return false;
    miniCloseWC_ = std::move(close);
    miniResizeWC_ = std::move(resize);
    (void)miniCloseWC_->view();
    (void)miniResizeWC_->view();
    // The resize view is made when its controller's view loads, so this has to follow the view()
    // calls above. Each step of a drag then moves both accessories to the window's new edge.
    if (TWKConsoleMiniResizeWidgetView* resize = miniResizeWC_->resizeView()) {
        connect(resize, &TWKConsoleMiniResizeWidgetView::resizedWindow, this, [this] { updateFloaters(); });
    }
    return true;
}

// Null before the view is loaded and while the view sits in some other window; gameLoop then still
// advances the fraction but places nothing. The const_cast is needed because view() can load and
// so isn't const.
TWKConsoleMiniWindow* TWKConsoleMiniVC::miniWindow() const {
    if (!isViewLoaded()) return nullptr;
    return qobject_cast<TWKConsoleMiniWindow*>(const_cast<TWKConsoleMiniVC*>(this)->view()->window());
}
