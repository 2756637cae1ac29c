#pragma once

// The mini console's window controller: a frameless, translucent TWKConsoleMiniWindow showing a
// TWKConsoleMiniVC, kept above other windows while kTWKPrefsConsoleMiniFloat is on. The shell reaches it
// through TWKAppConsoleController.
#include <memory>

#include "console/TWKAppConsoleController.hpp"

class TWKConsoleMiniVC;
class TWKConsoleMiniWindow;

namespace ui {
class ObservationBridge;
}

class TWKConsoleMiniWC : public TWKAppConsoleController {
    Q_OBJECT
public:
    // The disc's size before the user resizes it.
    static constexpr int kDefaultDiscSide = 216;

    explicit TWKConsoleMiniWC(QObject* parent = nullptr);
    ~TWKConsoleMiniWC() override;

    // Floating above other windows, or the normal level.
    void applyFloat(bool floating);
    // While the mini ping pane's test runs (state 1).
    bool isRunningAPingTest() const override;
    bool isRunningASpeedTest() const override;

    TWKConsoleMiniVC* miniVC() const;
    TWKConsoleMiniWindow* miniWindow();

protected:
    void loadWindow() override;
    void windowDidLoad() override;

private:
    std::unique_ptr<ui::ObservationBridge> floatBridge_;
};
