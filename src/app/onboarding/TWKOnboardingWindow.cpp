/*
 * A frameless, translucent window of fixed size that can be dragged by its own surface. A left
 * press first offers the move to the window system; if that is declined, the mouse handlers move
 * the window themselves until release.
 */
#include "app/onboarding/TWKOnboardingWindow.hpp"

#include <QtCore/QCoreApplication>
#include <QtGui/QCloseEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QWindow>

TWKOnboardingWindow::TWKOnboardingWindow(QWidget* parent, Qt::WindowFlags) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("onboardingWindow"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setProperty("twkOnboardingWindow", true);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(kSize);
}

void TWKOnboardingWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    QWindow* handle = windowHandle();
    if (handle != nullptr && handle->startSystemMove()) return;
    // The window system moves nothing: follow the mouse until the release.
    drag_.emplace(event->globalPosition(), pos());
}

void TWKOnboardingWindow::mouseMoveEvent(QMouseEvent* event) {
    if (!drag_ || !(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    event->accept();
    // Measured from the press, so rounding doesn't add up: pressed at (500,300) with the window at
    // (100,100), a mouse at (530,310) puts it at (130,110).
    const QPointF delta = event->globalPosition() - drag_->first;
    move(drag_->second + delta.toPoint());
}

void TWKOnboardingWindow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && drag_) {
        drag_.reset();
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void TWKOnboardingWindow::closeEvent(QCloseEvent* event) {
    drag_.reset();
    // Closing only hides the window, keeping its content, unless the application is already
    // shutting down.
    if (!QCoreApplication::closingDown()) {
        hide();
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}
