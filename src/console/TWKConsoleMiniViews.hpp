#pragma once

// The mini console's views: the round server pop-up and its cell (badge, name, flag and connection ring),
// the gear control, the disc background, the round and resize widgets, the close accessory and the
// accessory controllers, the expand button, and the segment width computation.
#include <QtCore/QPointer>
#include <QtCore/QRect>
#include <QtCore/QRectF>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <memory>
#include <optional>

#include "console/TWKConsoleBackgrounds.hpp"
#include "console/TWKPopUpButton.hpp"
#include "ui/ViewController.hpp"

class QMenu;
class QPainter;
class TWKSegmentedControl;
class TWKConsoleMiniAccessoryWindow;

namespace ui {
class Ticker;
}

// Draws the round pop-up: the disc, the chevron, the active kind's badge, the server's name and flag (or
// the direct entry's double arrow) and the connection ring. A partial ring keeps turning: while
// 0 < filledness < 1 a frame ticker repaints the control view.
class TWKConsoleMiniProxyPopUpCell : public QObject {
    Q_OBJECT
public:
    explicit TWKConsoleMiniProxyPopUpCell(QWidget* controlView);
    ~TWKConsoleMiniProxyPopUpCell() override;

    // The painter is y-down, as given; controlView is the pop-up button whose selected item is drawn.
    void draw(QPainter& painter, QRectF frame, QWidget* controlView);

    double filledness() const { return filledness_; }
    void setFilledness(double filledness);
    // The redraw ticker runs.
    bool isRedrawTicking() const { return timer_ != nullptr; }
    // How often the cell asked its control view for a repaint.
    int redrawRequests() const { return redrawRequests_; }

    // w/4 limited to 5 … 14.
    static double textSizeForWidth(double width);
    // The low eight bits: any VPN kind (4 … 128) "V", else SOCKS (2) "S", else HTTP proxy (1) "P".
    static std::optional<QChar> badgeLetterForServiceType(std::optional<uint32_t> serviceType);

private:
    void redraw();

    QPointer<QWidget> controlView_;
    double filledness_ = 0;
    ui::Ticker* timer_ = nullptr;
    int redrawRequests_ = 0;
};

// A square pop-up that is hit only inside its inscribed circle; a press outside goes to the parent.
class TWKCircularPopUpButton : public TWKPopUpButton {
    Q_OBJECT
public:
    explicit TWKCircularPopUpButton(QWidget* parent = nullptr);

    TWKConsoleMiniProxyPopUpCell* cell() const { return cell_; }

protected:
    bool hitButton(const QPoint& pos) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    TWKConsoleMiniProxyPopUpCell* cell_;
};

// The gear: a press opens the application menu at the pointer and never moves the window.
class TWKConsoleGearMenuView : public QWidget {
    Q_OBJECT
public:
    explicit TWKConsoleGearMenuView(QWidget* parent = nullptr);
    ~TWKConsoleGearMenuView() override;

    // The last menu, replaced at each press.
    QMenu* menu() const { return menu_.get(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::unique_ptr<QMenu> menu_;
};

// A pop-up that draws only its gear, in the colour of its state.
class TWKGearPopUpButton : public TWKPopUpButton {
    Q_OBJECT
public:
    using TWKPopUpButton::TWKPopUpButton;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The disc background: the rounded shape (a circle when square) filled with the mini gradient. A press
// that no element takes moves the window.
class TWKConsoleMiniBGView : public TWKConsoleBGView {
    Q_OBJECT
public:
    using TWKConsoleBGView::TWKConsoleBGView;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The disc's shape and gradient, outlined.
class TWKConsoleMiniRoundWidgetView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The resize handle. A drag resizes the mini window, keeping its top-left, down to 20 × 20; a key press
// during the drag ends it and is consumed.
class TWKConsoleMiniResizeWidgetView : public QWidget {
    Q_OBJECT
public:
    explicit TWKConsoleMiniResizeWidgetView(QWidget* parent = nullptr);
    ~TWKConsoleMiniResizeWidgetView() override;

    bool isResizing() const { return resizing_; }

signals:
    // After each step of a drag changed the window's frame.
    void resizedWindow();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void endResize();

    bool resizing_ = false;
    QRect frame_;
    QPointF last_;
};

// The close button: an orange oval. A release inside it clicks.
class TWKConsoleMiniCloseView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

class TWKConsoleMiniCloseBtnVC : public ui::ViewController {
    Q_OBJECT
public:
    using ui::ViewController::ViewController;

    // Asks the shell to hide the mini console.
    void closeBtn();

protected:
    void loadView() override;
};

// The scenes "mini-close-wc" and "mini-resize-wc": a controller whose view is an accessory widget for the
// mini window, holding the close button or the resize handle.
class TWKConsoleMiniAccessoryController : public ui::ViewController {
    Q_OBJECT
public:
    enum class Kind { Close, Resize };

    explicit TWKConsoleMiniAccessoryController(Kind kind, QObject* parent = nullptr);
    ~TWKConsoleMiniAccessoryController() override;

    Kind kind() const { return kind_; }
    TWKConsoleMiniAccessoryWindow* accessoryWindow();
    TWKConsoleMiniCloseBtnVC* closeBtnVC() const { return closeBtnVC_.get(); }
    TWKConsoleMiniResizeWidgetView* resizeView() const { return resizeView_; }

protected:
    void loadView() override;

private:
    Kind kind_;
    std::unique_ptr<TWKConsoleMiniCloseBtnVC> closeBtnVC_;
    TWKConsoleMiniResizeWidgetView* resizeView_ = nullptr;
};

// The expand button: two outward arrows in the controls colour.
class TWKConsoleMiniExpandButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit TWKConsoleMiniExpandButton(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

struct TWKSegmentedControlWidthComputation {
    // The label's advance in the control's font plus 28, 22, 16 or 0 for Regular, Small, Mini or Large.
    static double computedWidthForSegment(const TWKSegmentedControl& control, int segment);
};
