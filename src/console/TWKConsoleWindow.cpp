#include "console/TWKConsoleWindow.hpp"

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
    if (isFullScreen()) {
        emit willExitFullScreen();
        showNormal();
    } else {
        emit willEnterFullScreen();
        showFullScreen();
    }
}
