/*
 * Keeps a dark-look flag and a full-screen flag for a frameless window and turns changes of either
 * into repaints or signals. Full-screen changes reach fullScreen_ by two paths, a toggle from the
 * program and a state event from the platform, and the flag is updated before the signal on both.
 */
#include "console/TWKConsoleWindow.hpp"

#include <QtCore/QEvent>

#include "ui/Appearance.hpp"

TWKConsoleWindow::TWKConsoleWindow(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void TWKConsoleWindow::setForceDark(bool on) {
    if (on == forceDark_) return;
    forceDark_ = on;
    ui::Appearance::applyForcedDark(this, on);
    setAllViewsNeedDisplayRecursively();
}

void TWKConsoleWindow::setAllViewsNeedDisplayRecursively() { redrawSubviewsOf(this); }

void TWKConsoleWindow::redrawSubviewsOf(QWidget* view) {
    for (QObject* child : view->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget == nullptr) continue;
        redrawSubviewsOf(widget);
        widget->update();
    }
}

void TWKConsoleWindow::toggleFullScreen() {
    fullScreen_ = !fullScreen_;
    // Showing the window can deliver WindowStateChange before the call returns; this makes
    // changeEvent ignore it.
    changingState_ = true;
    if (fullScreen_) {
        emit willEnterFullScreen();
        showFullScreen();
    } else {
        emit willExitFullScreen();
        showNormal();
    }
    changingState_ = false;
}

void TWKConsoleWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange && !changingState_) {
        const bool full = windowState().testFlag(Qt::WindowFullScreen);
        // A late report that matches the stored state, as after a toggle, is not announced again.
        if (full != fullScreen_) {
            fullScreen_ = full;
            if (full) {
                emit willEnterFullScreen();
            } else {
                emit willExitFullScreen();
            }
        }
    }
    QWidget::changeEvent(event);
}
