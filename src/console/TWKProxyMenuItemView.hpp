#pragma once

// The rows and section headers of the console's server pop-up. Each is the default widget of a
// QWidgetAction and reads everything (title, server, checked, enabled, highlighted) from that action at
// each paint.
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class QAction;
class QMenu;

class TWKProxyMenuItemView : public QWidget {
    Q_OBJECT
public:
    // 280 × 28 unless given another height.
    explicit TWKProxyMenuItemView(QAction* action, int height = 28);

    QAction* action() const { return action_; }
    // The menu the row sits in, or null.
    QMenu* menu() const;
    bool isHighlighted() const;
    // Closes the whole pop-up chain, triggers the action (a disabled one does nothing) and repaints.
    void sendAction();

protected:
    void enterEvent(QEnterEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    QPointer<QAction> action_;
    QPointer<QMenu> hoverConnected_;
    // A release chooses the row only after a press on it, or a drag that moved from where the pointer
    // was when the menu opened: the release of the click that opened the menu chooses nothing.
    bool armed_ = false;
    QPoint shownAt_;
};

class TWKProxyMenuItemSeparatorView : public QWidget {
    Q_OBJECT
public:
    // 280 × 18, or 280 × 28 for the "EDIT PROXIES" header.
    explicit TWKProxyMenuItemSeparatorView(QAction* action, int height = 18);

    QAction* action() const { return action_; }
    // Where the right rule starts: round(title width + 30).
    double rightRuleX() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<QAction> action_;
};
