#pragma once

// What the delegate needs of the full and the mini console's controllers; the consoles derive from it.
#include <cstdint>

#include "ui/WindowController.hpp"

class TWKAppConsoleController : public ui::WindowController {
    Q_OBJECT
public:
    using ui::WindowController::WindowController;

    // 1 while the kill switch is tripped, else 0.
    virtual void setAlertMode(int32_t mode) { alertMode_ = mode; }
    int32_t alertMode() const { return alertMode_; }
    virtual void repositionGlobeForViewModeChangeAnimated(bool /*animated*/) {}
    virtual bool isRunningAPingTest() const { return false; }
    virtual bool isRunningASpeedTest() const { return false; }

private:
    int32_t alertMode_ = 0;
};
