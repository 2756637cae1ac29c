#pragma once

// The mini console's window: the disc with room around it for the close and resize accessories, which
// are child widgets stacked under the disc and slide out past its edge. The transparent margin passes
// clicks through: the input mask is the disc's shape plus each shown accessory.
#include <QtCore/QMargins>
#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <QtCore/QSize>
#include <QtGui/QRegion>

#include "console/TWKConsoleBackgrounds.hpp"
#include "console/TWKConsoleWindow.hpp"

class TWKConsoleMiniWindow : public TWKConsoleWindow {
    Q_OBJECT
public:
    static constexpr QSize kCloseAccessorySize{20, 20};
    static constexpr QSize kResizeAccessorySize{36, 36};
    static constexpr int kMinimumDiscSide = 20;

    explicit TWKConsoleMiniWindow(QWidget* parent = nullptr);

    // The disc's frame in global coordinates.
    QRect frame() const;
    // The window's geometry is the frame grown by the margins.
    void setFrame(const QRect& frame);
    // Left and top: ceil(0.8 × the close accessory's larger side); right and bottom: ceil(0.4 × the resize
    // accessory's larger side).
    QMargins accessoryMargins() const;
    // The disc's rectangle in window coordinates.
    QRect discRect() const;

    // A circle for a square rectangle, else the rounded rectangle of radius half the smaller side.
    static QRegion discShape(const QRect& rect);
    // The disc's shape united with every shown accessory's rectangle.
    QRegion inputRegion() const;
    void updateInputMask();

signals:
    // The pointer entered or left what is drawn.
    void pointerEntered();
    void pointerLeft();
    // The window's size changed.
    void resized();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
};

// A child of the mini window that never takes focus, stacked under the disc. When movable, a press that no
// child takes moves the whole mini console.
class TWKConsoleMiniAccessoryWindow : public TWKConsoleBGView {
    Q_OBJECT
public:
    explicit TWKConsoleMiniAccessoryWindow(QWidget* parent = nullptr);

    bool isMovableByWindowBackground() const { return movable_; }
    void setMovableByWindowBackground(bool movable) { movable_ = movable; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool movable_ = true;
};

// The corner the hand-over between the consoles keeps: the disc's for a mini window, else the frame's.
QPoint TWKConsoleFrameOrigin(const QWidget& window);
void TWKSetConsoleFrameOrigin(QWidget& window, QPoint origin);
