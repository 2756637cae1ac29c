/*
 * Paints the mini console's parts and turns their mouse events into actions. The round pop-up
 * leaves its painting to a cell, which reads the selected item's server and the engine's state at
 * each paint and runs a ticker while the ring is partly filled. The resize widget changes the mini
 * window's frame during a drag and then signals, so that its listener can re-place the
 * accessories; the close view's click goes through its controller to the application services.
 * Most of the painting is done in y-up space, where a small y lies at the bottom, and colours are
 * looked up by name at each paint.
 */
#include "console/TWKConsoleMiniViews.hpp"

#include <QtCore/QCoreApplication>
#include <QtGui/QFontMetricsF>
#include <QtGui/QKeyEvent>
#include <QtGui/QLinearGradient>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QMenu>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "QVPDF.hpp"
#include "QVShadow.hpp"
#include "console/TWKConsoleMiniWindow.hpp"
#include "console/TWKConsoleSeams.hpp"
#include "console/TWKGraphics.hpp"
#include "console/TWKPreMojaveDarkMode.hpp"
#include "console/TWKSmallControls.hpp"
#include "core/TWKProxyService.hpp"
#include "platform/durations.hpp"
#include "quarvel/QVEasingGeometry.hpp"
#include "ui/Geometry.hpp"
#include "ui/Text.hpp"
#include "ui/Time.hpp"
#include "ui/YUp.hpp"

namespace {

QColor named(std::string_view name) { return TWKGraphics::sharedGraphics()->platformColorNamed(name); }
QColor hex(std::string_view value) { return TWKGraphics::sharedGraphics()->CGColorFromHex(value); }

// The mini gradient from "console-mini-bg-grad-0" at y = 0 to "-grad-1" at y = height, in the rounded shape
// of the given radius; y-up.
void fillMiniGradient(QPainter& painter, QSizeF size, double radius) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(QPointF(0, 0), size), radius, radius);
    // The clip is left in place on return, so whatever the caller paints next is confined to the
    // same rounded shape.
    painter.setClipPath(shape, Qt::IntersectClip);
    QLinearGradient gradient(QPointF(0, 0), QPointF(0, size.height()));
    gradient.setColorAt(0, named("console-mini-bg-grad-0"));
    gradient.setColorAt(1, named("console-mini-bg-grad-1"));
    painter.fillRect(QRectF(QPointF(0, 0), size), gradient);
}

// The line is centred on the shape's edge. After fillMiniGradient its outer half is clipped away,
// leaving half a unit inside the shape.
void strokeOutline(QPainter& painter, QSizeF size, double radius) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(QPointF(0, 0), size), radius, radius);
    painter.strokePath(shape, QPen(named("tertiaryLabel"), 1));
}

// A template image centred at its own size, its mask filled with colour; any other image drawn unchanged.
void drawIconCentred(QPainter& painter, std::string_view name, QSizeF bounds, const QColor& colour) {
    const std::optional<TWKImage> image = TWKGraphics::platformImageNamed(name);
    // An image that is missing or has no PDF leaves the spot empty.
    if (!image || !image->pdf) return;
    const QSizeF own = image->pdf->cropBoxForPage(1).size();
    const QRectF target = ui::toQt(
        QVFitRectCenteredInRect(false, ui::fromQt(QRectF(QPointF(0, 0), own)), ui::fromQt(QRectF(QPointF(0, 0), bounds))));
    image->pdf->drawPageNumber(1, target, image->isTemplate ? std::optional<QColor>(colour) : std::nullopt, std::nullopt,
                               &painter, kQVPDFFillModeFit);
}

}  // namespace

// MARK: - Pop-up cell

TWKConsoleMiniProxyPopUpCell::TWKConsoleMiniProxyPopUpCell(QWidget* controlView)
    : QObject(controlView), controlView_(controlView) {
    setObjectName(QStringLiteral("proxyPopUpCell"));
}

TWKConsoleMiniProxyPopUpCell::~TWKConsoleMiniProxyPopUpCell() = default;

// A quarter of the width within limits: 40 gives 10, 60 would give 15 and is held at 14, and 16
// would give 4 and is raised to 5.
double TWKConsoleMiniProxyPopUpCell::textSizeForWidth(double width) { return std::clamp(width / 4, 5.0, 14.0); }

std::optional<QChar> TWKConsoleMiniProxyPopUpCell::badgeLetterForServiceType(std::optional<uint32_t> serviceType) {
    if (!serviceType) return std::nullopt;
    // Only the low eight bits count, and the highest kind wins: 1 gives P, 3 gives S because bit 2
    // is tested first, 6 gives V because of bit 4, and 0x100 gives no badge.
    const uint32_t bits = *serviceType & 0xffu;
    if ((bits & 0xfcu) != 0) return QChar('V');
    if ((bits & 2u) != 0) return QChar('S');
    if ((bits & 1u) != 0) return QChar('P');
    return std::nullopt;
}

void TWKConsoleMiniProxyPopUpCell::redraw() {
    ++redrawRequests_;
    if (controlView_ != nullptr) controlView_->update();
}

// Keeps a ticker only while the value lies strictly between 0 and 1, when the ring is an open arc
// whose turning shows. An empty or full ring looks the same at any angle. A jump from 0 straight
// to 1 finds no ticker and asks for no redraw, so the caller has to update the widget itself, as
// tweenFilledness does.
void TWKConsoleMiniProxyPopUpCell::setFilledness(double filledness) {
    if (filledness == filledness_) return;
    filledness_ = filledness;
    if (filledness <= 0 || filledness >= 1) {
        if (timer_ == nullptr) return;
        delete timer_;
        timer_ = nullptr;
        redraw();
        return;
    }
    if (timer_ != nullptr) return;
    timer_ = new ui::Ticker(this, platform::dur::UIFrameInterval, [this](double) { redraw(); });
    timer_->start();
}

// Paints in layers: the gradient disc, then the chevron with either the double arrow or the badge
// and name, and last the ring. Sizes derive from the frame's width: at 60 wide, t is 19.2 and the
// disc is 52 across.
void TWKConsoleMiniProxyPopUpCell::draw(QPainter& painter, QRectF frame, QWidget* controlView) {
    TWKPreMojaveDarkMode::Bracket bracket(controlView);
    const double w = frame.width();
    const double h = frame.height();
    const double t = 0.32 * w;
    const QRectF disc = frame.adjusted(4, 4, -4, -4);
    auto* button = qobject_cast<TWKPopUpButton*>(controlView);
    const QAction* item = button != nullptr ? button->selectedItem() : nullptr;
    // An item that carries no server, or no selection at all, leaves this null and is painted as
    // the direct entry.
    const TWKProxyServerPtr server = item != nullptr ? item->data().value<TWKProxyServerPtr>() : nullptr;

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // From here to the ring the space is y-up about the frame.
    painter.translate(0, frame.bottom());
    painter.scale(1, -1);
    QPainterPath clip;
    clip.addEllipse(disc);
    painter.setClipPath(clip, Qt::IntersectClip);
    // In y-up space top() is the smaller y, so the gradient's first colour lies at the bottom of
    // the disc.
    QLinearGradient gradient(QPointF(disc.left(), disc.top()), QPointF(disc.left(), disc.bottom()));
    gradient.setColorAt(0, named("console-mini-popup-bg-grad-0"));
    gradient.setColorAt(1, named("console-mini-popup-bg-grad-1"));
    painter.fillRect(disc, gradient);

    const QPointF centre(frame.x() + w / 2, frame.y() + h / 2);
    std::optional<QChar> badge;
    int32_t state = 0;
    // The engine is asked only when there is a server to paint and a shared engine exists. The
    // badge comes from the connection that is active, not from the selected server, so it stays
    // empty while no proxy service is active.
    if (server != nullptr && TWKConsoleEngine::hasShared()) {
        const TWKConsoleEngine& engine = TWKConsoleEngine::shared();
        state = engine.state();
        std::optional<uint32_t> type;
        if (const TWKNetworkStateDescriptionPtr active = engine.activeSpec()) {
            if (const TWKProxyServicePtr service = active->proxy()) type = service->serviceType();
        }
        badge = badgeLetterForServiceType(type);
    }

    QVDrawWithShadow(painter, QPointF(0, -1), 0, Qt::black, [&](QPainter& p) {
        p.save();
        p.translate(centre);
        // The chevron is drawn pointing left with its tip at (-t, 0). A quarter turn takes the tip
        // to (0, -t), which in y-up space is below the centre, so it points down.
        p.rotate(90);
        QPainterPath chevron;
        chevron.moveTo(-0.75 * t, -0.25 * t);
        chevron.lineTo(-t, 0);
        chevron.lineTo(-0.75 * t, 0.25 * t);
        p.strokePath(chevron, QPen(Qt::white, 1.5));
        p.restore();

        if (server == nullptr) {
            // The direct entry: a double arrow.
            p.save();
            p.translate(centre);
            QPainterPath arrow;
            // One line from -t to t with a head at each end; each head starts a quarter of t back
            // from its tip.
            arrow.moveTo(-t, 0);
            arrow.lineTo(t, 0);
            arrow.moveTo(-0.75 * t, -0.25 * t);
            arrow.lineTo(-t, 0);
            arrow.lineTo(-0.75 * t, 0.25 * t);
            arrow.moveTo(0.75 * t, -0.25 * t);
            arrow.lineTo(t, 0);
            arrow.lineTo(0.75 * t, 0.25 * t);
            QColor white(Qt::white);
            white.setAlphaF(0.35f);
            p.strokePath(arrow, QPen(white, 1.5));
            p.restore();
            // Leaves only the lambda, so the painter is still restored and the ring still painted.
            return;
        }
        const double size = textSizeForWidth(w);
        if (badge) {
            const QFont font = TWKGraphics::boldAppFontOfSize(0.75 * size);
            const QString letter(*badge);
            // Centres the letter by its visible shape rather than its advance width, which
            // includes the blank space at its sides.
            const double mid = QFontMetricsF(font).tightBoundingRect(letter).center().x();
            ui::drawTextLine(p, QPointF(frame.x() + w / 2 - mid, frame.y() + 0.7 * h), letter, font,
                             state == 3 ? named("highlight") : hex("ffffff66"));
        }
        const QString name = QString::fromStdString(server->shortName().value_or("")).toUpper();
        const QFont font = TWKGraphics::boldAppFontOfSize(size);
        const QFontMetricsF metrics(font);
        const double textWidth = metrics.horizontalAdvance(name);
        const QRectF bounds(0, 0, textWidth, metrics.ascent() + metrics.descent());
        const QPointF origin =
            ui::toQt(QVFitRectCenteredInRect(false, ui::fromQt(bounds), ui::fromQt(frame))).topLeft();
        p.save();
        // The flag needs more than 28 of spare width: at 60 wide, a name of 30 gets one and a name
        // of 34 doesn't. The shifts add up to a flag at origin - 9 and text at origin + 9, so the
        // 14 wide flag, a gap of 4 and the name are centred together. The text is raised by 5 in
        // both cases.
        if (w - textWidth > 28) {
            p.translate(origin.x() + 16, origin.y());
            p.translate(-25, 3);
            TWKGraphics::sharedGraphics()->drawFlagRoundImageInContext(p, server->country(), QSizeF(14, 14));
            p.translate(18, 2);
        } else {
            p.translate(origin.x(), origin.y() + 5);
        }
        ui::drawTextLine(p, QPointF(0, 0), name, font, hex("eeeeee"));
        p.restore();
    });
    painter.restore();

    // Painted after the restore, because the disc's clip would cut it off. With a 4 wide pen at
    // radius w / 2 - 2, it fills just the margin of 4 between the disc and the frame.
    if (filledness_ > 0) {
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(centre);
        // The angle comes from the clock at 6 radians a second, about one turn in 1.05 s, so the
        // speed doesn't depend on how often the cell is repainted.
        painter.rotate(6 * ui::now() * 180 / std::numbers::pi);
        const double radius = w / 2 - 2;
        QPainterPath ring;
        ring.arcMoveTo(QRectF(-radius, -radius, 2 * radius, 2 * radius), 0);
        // The fill is a share of the full circle: 0.35 sweeps 126 degrees.
        ring.arcTo(QRectF(-radius, -radius, 2 * radius, 2 * radius), 0, filledness_ * 360);
        painter.strokePath(ring, QPen(named("highlight"), 4));
        painter.restore();
    }
}

// MARK: - Round pop-up

TWKCircularPopUpButton::TWKCircularPopUpButton(QWidget* parent)
    : TWKPopUpButton(parent), cell_(new TWKConsoleMiniProxyPopUpCell(this)) {}

// Only the inscribed circle takes clicks. In a button 60 high the radius is 30, so a corner, about
// 42 from the centre, is outside.
bool TWKCircularPopUpButton::hitButton(const QPoint& pos) const {
    const QPointF centre = QRectF(rect()).center();
    const QPointF d = QPointF(pos) - centre;
    return std::hypot(d.x(), d.y()) <= height() / 2.0;
}

void TWKCircularPopUpButton::mousePressEvent(QMouseEvent* event) {
    if (!hitButton(event->position().toPoint())) {
        // An ignored press goes on to the parent widget, as if the corners weren't part of the
        // button.
        event->ignore();
        return;
    }
    TWKPopUpButton::mousePressEvent(event);
}

void TWKCircularPopUpButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    cell_->draw(painter, QRectF(rect()), this);
}

// MARK: - Gear

TWKConsoleGearMenuView::TWKConsoleGearMenuView(QWidget* parent) : QWidget(parent) {}

TWKConsoleGearMenuView::~TWKConsoleGearMenuView() = default;

void TWKConsoleGearMenuView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    TWKPreMojaveDarkMode::Bracket bracket(this);
    ui::YUp yUp(painter, height());
    drawIconCentred(painter, "ui-icon-gear", QSizeF(size()), named("controls"));
}

// The menu is built anew at each press, so it shows the application's current state. popup()
// returns at once, so the menu must outlive this call: menu_ keeps it until the next press
// replaces it. Without the application services it opens empty.
void TWKConsoleGearMenuView::mousePressEvent(QMouseEvent* event) {
    event->accept();
    auto menu = std::make_unique<QMenu>();
    menu->setObjectName(QStringLiteral("miniGearMenu"));
    menu->setTitle(ui::localized("Tarnwick"));
    if (TWKConsoleAppServices::hasShared()) TWKConsoleAppServices::shared().buildApplicationMenuInto(menu.get(), 2);
    menu_ = std::move(menu);
    menu_->popup(event->globalPosition().toPoint());
}

// Moves and releases are accepted as well, so a drag begun on the gear doesn't reach the widgets
// behind it.
void TWKConsoleGearMenuView::mouseMoveEvent(QMouseEvent* event) { event->accept(); }

void TWKConsoleGearMenuView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

void TWKGearPopUpButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    ui::YUp yUp(painter, height());
    // Disabled is tested first and so wins over pressed.
    const char* colour = !isEnabled() ? "controls-disabled" : isDown() ? "controls-lit" : "controls";
    drawIconCentred(painter, "ui-icon-gear1", QSizeF(size()), named(colour));
}

// MARK: - Backgrounds

void TWKConsoleMiniBGView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    TWKPreMojaveDarkMode::Bracket bracket(this);
    ui::YUp yUp(painter, height());
    // Half the shorter side as the radius makes a circle of a square view and a capsule of an
    // oblong one.
    fillMiniGradient(painter, QSizeF(size()), std::min(width(), height()) / 2.0);
}

void TWKConsoleMiniRoundWidgetView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    TWKPreMojaveDarkMode::Bracket bracket(this);
    ui::YUp yUp(painter, height());
    const double radius = std::min(width(), height()) / 2.0;
    fillMiniGradient(painter, QSizeF(size()), radius);
    strokeOutline(painter, QSizeF(size()), radius);
}

// MARK: - Resize widget

TWKConsoleMiniResizeWidgetView::TWKConsoleMiniResizeWidgetView(QWidget* parent) : QWidget(parent) {
    setCursor(Qt::SizeFDiagCursor);
}

TWKConsoleMiniResizeWidgetView::~TWKConsoleMiniResizeWidgetView() {
    // Covers a view destroyed in the middle of a drag, before endResize could run.
    if (resizing_) qApp->removeEventFilter(this);
}

void TWKConsoleMiniResizeWidgetView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    TWKPreMojaveDarkMode::Bracket bracket(this);
    ui::YUp yUp(painter, height());
    fillMiniGradient(painter, QSizeF(size()), 3);
    strokeOutline(painter, QSizeF(size()), 3);
    const double w = width();
    QPainterPath grip;
    // Two short diagonals near the lower right corner, as y counts up from the bottom here.
    grip.moveTo(w - 4, 2);
    grip.lineTo(w - 2, 4);
    grip.moveTo(w - 7, 2);
    grip.lineTo(w - 2, 7);
    painter.strokePath(grip, QPen(named("tertiaryLabel"), 1));
}

// Starts a resize on the left button only, and only inside a mini window. The frame and the
// pointer's place are noted as the base for the steps that follow. The filter goes on the whole
// application so that a key press ends the drag whichever widget has the focus.
void TWKConsoleMiniResizeWidgetView::mousePressEvent(QMouseEvent* event) {
    event->accept();
    auto* mini = qobject_cast<TWKConsoleMiniWindow*>(window());
    if (event->button() != Qt::LeftButton || mini == nullptr || resizing_) return;
    resizing_ = true;
    frame_ = mini->frame();
    last_ = event->globalPosition();
    qApp->installEventFilter(this);
}

void TWKConsoleMiniResizeWidgetView::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    auto* mini = qobject_cast<TWKConsoleMiniWindow*>(window());
    if (!resizing_ || mini == nullptr) return;
    // Global coordinates are needed because this widget moves along with the window's corner, so a
    // local position would shift under the pointer.
    const QPointF now = event->globalPosition();
    const QPointF delta = now - last_;
    last_ = now;
    const int minimum = TWKConsoleMiniWindow::kMinimumDiscSide;
    // The top left corner stays put, and each side is limited on its own. Since last_ follows the
    // pointer even at the minimum, a side held there grows again as soon as the pointer turns
    // back.
    frame_.setWidth(std::max(minimum, frame_.width() + static_cast<int>(std::lround(delta.x()))));
    frame_.setHeight(std::max(minimum, frame_.height() + static_cast<int>(std::lround(delta.y()))));
    mini->setFrame(frame_);
    // Sent after setFrame, since the listener places the accessories by the window's new disc.
    emit resizedWindow();
}

void TWKConsoleMiniResizeWidgetView::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    endResize();
}

// During a drag any key press ends the resize and is swallowed, so it doesn't also act on the
// focused widget. The size reached so far is kept.
bool TWKConsoleMiniResizeWidgetView::eventFilter(QObject* watched, QEvent* event) {
    if (resizing_ && event->type() == QEvent::KeyPress) {
        endResize();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TWKConsoleMiniResizeWidgetView::endResize() {
    // A key press may have ended the drag before the button is released, and the release then has
    // nothing left to do.
    if (!resizing_) return;
    resizing_ = false;
    qApp->removeEventFilter(this);
}

// MARK: - Close accessory

void TWKConsoleMiniCloseView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(255, 128, 0), 1));
    // Drawn half a unit inside the edge so that the whole width of the 1 wide line fits in the
    // widget.
    painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

void TWKConsoleMiniCloseView::mousePressEvent(QMouseEvent* event) { event->accept(); }

void TWKConsoleMiniCloseView::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    // A click counts only if the left button comes up inside the view, so moving off before
    // letting go cancels it.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

void TWKConsoleMiniCloseBtnVC::closeBtn() {
    if (TWKConsoleAppServices::hasShared()) TWKConsoleAppServices::shared().hideConsoleMini();
}

void TWKConsoleMiniCloseBtnVC::loadView() {
    auto* view = new TWKConsoleMiniCloseView;
    view->setObjectName(QStringLiteral("closeView"));
    connect(view, &TWKConsoleMiniCloseView::clicked, this, [this] { closeBtn(); });
    setView(view);
}

// MARK: - Accessory controllers

TWKConsoleMiniAccessoryController::TWKConsoleMiniAccessoryController(Kind kind, QObject* parent)
    : ui::ViewController(parent), kind_(kind) {}

TWKConsoleMiniAccessoryController::~TWKConsoleMiniAccessoryController() = default;

// Calling view() loads the accessory on first use, so this also works before anything has been
// shown.
TWKConsoleMiniAccessoryWindow* TWKConsoleMiniAccessoryController::accessoryWindow() {
    return qobject_cast<TWKConsoleMiniAccessoryWindow*>(view());
}

// The kind decides which half is filled: a close accessory has closeBtnVC_ and no resize view, a
// resize accessory the reverse. The button controller is owned here, while its view becomes a
// child of the window.
void TWKConsoleMiniAccessoryController::loadView() {
    auto* window = new TWKConsoleMiniAccessoryWindow;
    if (kind_ == Kind::Close) {
        window->setObjectName(QStringLiteral("miniCloseAccessory"));
        window->resize(TWKConsoleMiniWindow::kCloseAccessorySize);
        closeBtnVC_ = std::make_unique<TWKConsoleMiniCloseBtnVC>();
        QWidget* button = closeBtnVC_->view();
        button->setParent(window);
        // The button leaves a ring of the accessory to move the window by.
        button->setGeometry(QRect(QPoint(0, 0), TWKConsoleMiniWindow::kCloseAccessorySize).adjusted(3, 3, -3, -3));
    } else {
        window->setObjectName(QStringLiteral("miniResizeAccessory"));
        window->resize(TWKConsoleMiniWindow::kResizeAccessorySize);
        // A drag on this accessory means a resize, so it must not move the window as well. The
        // resize view covers it completely.
        window->setMovableByWindowBackground(false);
        resizeView_ = new TWKConsoleMiniResizeWidgetView(window);
        resizeView_->setObjectName(QStringLiteral("resizeView"));
        resizeView_->setGeometry(QRect(QPoint(0, 0), TWKConsoleMiniWindow::kResizeAccessorySize));
    }
    setView(window);
}

// MARK: - Expand button

TWKConsoleMiniExpandButton::TWKConsoleMiniExpandButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::ArrowCursor);
    // Clicking the button leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
}

void TWKConsoleMiniExpandButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    TWKPreMojaveDarkMode::Bracket bracket(this);
    const QColor colour = named(isDown() ? "controls-lit" : "controls");
    const double s = std::min(width(), height());
    // The largest centred square, inset by 1.5 to leave room for the pen and its round caps. At a
    // side of 22 the box is 19 and each arrowhead arm is 0.35 * 19 = 6.65 long.
    const QRectF box((width() - s) / 2 + 1.5, (height() - s) / 2 + 1.5, s - 3, s - 3);
    const double a = box.width() * 0.35;
    QPainterPath arrows;
    arrows.moveTo(box.topLeft() + QPointF(a, 0));
    arrows.lineTo(box.topLeft());
    arrows.lineTo(box.topLeft() + QPointF(0, a));
    // Each arrow's shaft runs from its corner to the centre, so the two join into one diagonal.
    arrows.moveTo(box.topLeft());
    arrows.lineTo(box.center());
    arrows.moveTo(box.bottomRight() - QPointF(a, 0));
    arrows.lineTo(box.bottomRight());
    arrows.lineTo(box.bottomRight() - QPointF(0, a));
    arrows.moveTo(box.bottomRight());
    arrows.lineTo(box.center());
    painter.strokePath(arrows, QPen(colour, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

// The label's width in the control's own font plus a margin set by the control size: a label 40
// wide needs 62 in a small control and 68 in a regular one. The large size adds no margin.
double TWKSegmentedControlWidthComputation::computedWidthForSegment(const TWKSegmentedControl& control, int segment) {
    double margin = 0;
    switch (control.controlSize()) {
        case TWKControlSize::Regular: margin = 28; break;
        case TWKControlSize::Small: margin = 22; break;
        case TWKControlSize::Mini: margin = 16; break;
        case TWKControlSize::Large: margin = 0; break;
    }
    return QFontMetricsF(control.font()).horizontalAdvance(control.label(segment)) + margin;
}
