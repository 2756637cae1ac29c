#pragma once

// The consoles' frameless, translucent top-level window. It carries the forced-dark look the console's
// custom drawing reads, and announces its own full-screen changes.
#include <QtWidgets/QWidget>

class TWKConsoleWindow : public QWidget {
    Q_OBJECT
public:
    explicit TWKConsoleWindow(QWidget* parent = nullptr);

    bool forceDark() const { return forceDark_; }
    // Acts only on a change: the dark palette on the window, then every descendant repainted.
    void setForceDark(bool on);
    // update() on every descendant widget, depth first; not on the window itself.
    void setAllViewsNeedDisplayRecursively();

    // Enters or leaves full screen, announcing it just before. Decides by the state it asked for last, since
    // without a window manager the platform never reports the window as full screen.
    void toggleFullScreen();
    // Full screen as last asked for, or as a window manager last changed it.
    bool inFullScreen() const { return fullScreen_; }

signals:
    void willEnterFullScreen();
    void willExitFullScreen();

protected:
    // Follows a full-screen change made from outside (a window manager), announcing it as a toggle does.
    void changeEvent(QEvent* event) override;

private:
    static void redrawSubviewsOf(QWidget* view);

    bool forceDark_ = false;
    bool fullScreen_ = false;
    bool changingState_ = false;
};
