#pragma once

// What the consoles call on their accessory panes. A pane's controller is a ui::ViewController that also
// implements one or more of these; the console finds it through the storyboard and dynamic_casts to the
// interface. The interfaces derive virtually from TWKConsolePane so one class may implement several.
#include <cstdint>
#include <optional>

#include <QtCore/QString>

#include "platform/kvo.hpp"

class QObject;
class QWidget;
class TWKSwitchControl;

class TWKConsolePane {
public:
    virtual ~TWKConsolePane() = default;
    // The pane's view (its controller's view()).
    virtual QWidget* paneView() = 0;
};

// The status page.
class TWKInfoPane : public virtual TWKConsolePane {
public:
    virtual void updateContentBasedOnViewSize() = 0;
};

class TWKSpeedPane : public virtual TWKConsolePane {
public:
    virtual void testSpeed(QObject* sender) = 0;
    // 0 full console, 1 mini console.
    virtual void setConsoleType(int type) = 0;
    // The status of the pane's last test (0 without one); a test runs while it is neither 0 nor 5.
    virtual int32_t speedTestStatus() const = 0;
};

class TWKPingPane : public virtual TWKConsolePane {
public:
    virtual void setupConstraintsForGlobeShown(bool globe, bool fullScreen) = 0;
    virtual void startPingingAll(QObject* sender) = 0;
    virtual void setConsoleType(int type) = 0;
    // 1 while a test runs.
    virtual int32_t pingTestState() const = 0;
    // Announces "state".
    virtual platform::Observable& pingObservable() = 0;
    virtual void setFinalStr(std::optional<QString> text) = 0;
    virtual void updateFinalStr() = 0;
    virtual void updateContentBasedOnViewSize() = 0;
};

class TWKTestMatrixPane : public virtual TWKConsolePane {
public:
    virtual void startAll(QObject* sender) = 0;
};

// The content of the overlay that locks the console while the kill switch is tripped.
class TWKKillSwitchPane : public virtual TWKConsolePane {
public:
    virtual TWKSwitchControl* internetSwitch() = 0;
    virtual void startPulsating() = 0;
};
