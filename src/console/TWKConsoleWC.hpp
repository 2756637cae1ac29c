#pragma once

// The full console's window controller: a frameless, translucent TWKConsoleWindow showing a TWKMConsoleVC.
// The shell reaches it through TWKAppConsoleController.
#include "console/TWKAppConsoleController.hpp"

class TWKConsoleWindow;
class TWKMConsoleVC;

class TWKConsoleWC : public TWKAppConsoleController {
    Q_OBJECT
public:
    explicit TWKConsoleWC(QObject* parent = nullptr);
    ~TWKConsoleWC() override;

    // The kill-switch overlay, after the base has stored the mode.
    void setAlertMode(int32_t mode) override;
    void repositionGlobeForViewModeChangeAnimated(bool animated) override;
    // While the ping pane's test runs (state 1).
    bool isRunningAPingTest() const override;
    bool isRunningASpeedTest() const override;

    TWKMConsoleVC* consoleVC() const;
    TWKConsoleWindow* consoleWindow();

protected:
    void loadWindow() override;
    void windowDidLoad() override;
};
