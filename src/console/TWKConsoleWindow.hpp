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

    // Enters or leaves full screen, announcing it just before.
    void toggleFullScreen();

signals:
    void willEnterFullScreen();
    void willExitFullScreen();

private:
    static void redrawSubviewsOf(QWidget* view);

    bool forceDark_ = false;
};
