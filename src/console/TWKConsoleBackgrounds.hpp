#pragma once

// The console's background (which drags its window) and the gradient behind its title bar.
#include <QtCore/QPoint>
#include <QtWidgets/QWidget>

#include <optional>

// Fills with "console-bg" (no dark-look bracket). A left press drags the top-level window: through the
// window system when it agrees, else by moving the window with the pointer.
class TWKConsoleBGView : public QWidget {
    Q_OBJECT
public:
    explicit TWKConsoleBGView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::optional<QPoint> dragFrom_;  // global position of the last pointer step while moving by hand
};

// A vertical gradient from "console-bg-grad-0" at the bottom edge to "console-bg-grad-1" at the top,
// inside the dark-look bracket.
class TWKConsoleTitleBarViewBG : public QWidget {
    Q_OBJECT
public:
    explicit TWKConsoleTitleBarViewBG(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
