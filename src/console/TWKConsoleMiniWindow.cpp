/*
 * Keeps two rectangles apart: the window's geometry and the smaller disc frame inside it, which
 * callers position and size. Both differ by accessoryMargins(), so every conversion goes through
 * it. The input mask is derived from the disc and the accessories, and is recomputed when the
 * window is resized, shown or given a new frame.
 */
#include "console/TWKConsoleMiniWindow.hpp"

#include <QtGui/QEnterEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainterPath>
#include <QtGui/QPolygon>

#include <algorithm>
#include <cmath>

TWKConsoleMiniWindow::TWKConsoleMiniWindow(QWidget* parent) : TWKConsoleWindow(parent) {
    setWindowTitle(QStringLiteral("Tarnwick Mini"));
}

// With accessories of 20 and 36 this gives ceil(16) = 16 at left and top and ceil(14.4) = 15 at
// right and bottom. Rounding up keeps the room from falling short by a fraction of a pixel.
QMargins TWKConsoleMiniWindow::accessoryMargins() const {
    const int close = std::max(kCloseAccessorySize.width(), kCloseAccessorySize.height());
    const int resize = std::max(kResizeAccessorySize.width(), kResizeAccessorySize.height());
    const int lead = static_cast<int>(std::ceil(0.8 * close));
    const int trail = static_cast<int>(std::ceil(0.4 * resize));
    return {lead, lead, trail, trail};
}

QRect TWKConsoleMiniWindow::discRect() const { return rect().marginsRemoved(accessoryMargins()); }

QRect TWKConsoleMiniWindow::frame() const { return geometry().marginsRemoved(accessoryMargins()); }

void TWKConsoleMiniWindow::setFrame(const QRect& frame) {
    const QRect grown = frame.marginsAdded(accessoryMargins());
    if (grown == geometry()) return;
    setGeometry(grown);
    // A hidden window gets its resize event when shown; the mask follows now.
    updateInputMask();
}

// A 216 × 216 rectangle gives an ellipse region; 300 × 216 gives a rounded rectangle of radius
// 108, so its short ends are half circles.
QRegion TWKConsoleMiniWindow::discShape(const QRect& rect) {
    if (rect.width() == rect.height()) return QRegion(rect, QRegion::Ellipse);
    const double radius = std::min(rect.width(), rect.height()) / 2.0;
    QPainterPath path;
    path.addRoundedRect(QRectF(rect), radius, radius);
    return QRegion(path.toFillPolygon().toPolygon());
}

QRegion TWKConsoleMiniWindow::inputRegion() const {
    QRegion region = discShape(discRect());
    for (auto* accessory : findChildren<TWKConsoleMiniAccessoryWindow*>(Qt::FindDirectChildrenOnly)) {
        // isHidden() rather than !isVisible(): children of a hidden window are not visible, yet
        // those not hidden themselves must still count.
        if (!accessory->isHidden()) region += accessory->geometry();
    }
    return region;
}

// Moving, showing or hiding an accessory does not lead here by itself; code that does so must call
// this, or clicks follow the old mask.
void TWKConsoleMiniWindow::updateInputMask() {
    const QRegion region = inputRegion();
    if (region != mask()) setMask(region);
}

void TWKConsoleMiniWindow::enterEvent(QEnterEvent* event) {
    TWKConsoleWindow::enterEvent(event);
    emit pointerEntered();
}

void TWKConsoleMiniWindow::leaveEvent(QEvent* event) {
    TWKConsoleWindow::leaveEvent(event);
    emit pointerLeft();
}

void TWKConsoleMiniWindow::resizeEvent(QResizeEvent* event) {
    TWKConsoleWindow::resizeEvent(event);
    updateInputMask();
    emit resized();
}

void TWKConsoleMiniWindow::showEvent(QShowEvent* event) {
    TWKConsoleWindow::showEvent(event);
    updateInputMask();
}

TWKConsoleMiniAccessoryWindow::TWKConsoleMiniAccessoryWindow(QWidget* parent) : TWKConsoleBGView(parent) {
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
}

// Only what the accessory holds is drawn.
void TWKConsoleMiniAccessoryWindow::paintEvent(QPaintEvent*) {}

// Accepting the press stops it from propagating to the mini window underneath.
void TWKConsoleMiniAccessoryWindow::mousePressEvent(QMouseEvent* event) {
    if (!movable_) {
        event->accept();
        return;
    }
    TWKConsoleBGView::mousePressEvent(event);
}

QPoint TWKConsoleFrameOrigin(const QWidget& window) {
    if (const auto* mini = qobject_cast<const TWKConsoleMiniWindow*>(&window)) return mini->frame().topLeft();
    return window.frameGeometry().topLeft();
}

// Takes the same corner TWKConsoleFrameOrigin returns, so a position read from one console can be
// given to the other. For a mini window, origin (100, 100) puts the window itself at (84, 84).
void TWKSetConsoleFrameOrigin(QWidget& window, QPoint origin) {
    if (auto* mini = qobject_cast<TWKConsoleMiniWindow*>(&window)) {
        mini->setFrame(QRect(origin, mini->frame().size()));
        return;
    }
    window.move(origin);
}
