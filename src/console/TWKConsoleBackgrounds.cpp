/*
 * Paints the console's background and title bar gradient, and lets the background drag its window.
 * A press first offers the move to the window system. Only if that is refused does dragFrom_ get a
 * value, and that value is what makes the move and release handlers act.
 */
#include "console/TWKConsoleBackgrounds.hpp"

#include <QtGui/QLinearGradient>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QWindow>

#include "console/TWKGraphics.hpp"
#include "console/TWKPreMojaveDarkMode.hpp"
#include "ui/YUp.hpp"

TWKConsoleBGView::TWKConsoleBGView(QWidget* parent) : QWidget(parent) {}

void TWKConsoleBGView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.fillRect(event->rect(), TWKGraphics::sharedGraphics()->platformColorNamed("console-bg"));
}

void TWKConsoleBGView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    // Drops a position left from an earlier drag, so that after a successful system move the move
    // handler stays passive.
    dragFrom_.reset();
    QWindow* handle = window()->windowHandle();
    if (handle != nullptr && handle->startSystemMove()) return;
    dragFrom_ = event->globalPosition().toPoint();
}

void TWKConsoleBGView::mouseMoveEvent(QMouseEvent* event) {
    if (!dragFrom_ || !(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    event->accept();
    const QPoint now = event->globalPosition().toPoint();
    // Moves by the step since the last event: from (100,50) to (103,48) shifts the window by
    // (3,-2). Global positions are needed because local ones change as the window moves.
    window()->move(window()->pos() + (now - *dragFrom_));
    dragFrom_ = now;
}

void TWKConsoleBGView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && dragFrom_) {
        dragFrom_.reset();
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

TWKConsoleTitleBarViewBG::TWKConsoleTitleBarViewBG(QWidget* parent) : QWidget(parent) {}

void TWKConsoleTitleBarViewBG::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Opened before the named colours are looked up, so that they are resolved under it.
    TWKPreMojaveDarkMode::Bracket bracket(this);
    ui::YUp yUp(painter, height());
    TWKGraphics* graphics = TWKGraphics::sharedGraphics();
    QLinearGradient gradient(QPointF(0, 0), QPointF(0, height()));
    gradient.setColorAt(0, graphics->platformColorNamed("console-bg-grad-0"));
    gradient.setColorAt(1, graphics->platformColorNamed("console-bg-grad-1"));
    gradient.setSpread(QGradient::PadSpread);
    painter.fillRect(QRectF(0, 0, width(), height()), gradient);
}
