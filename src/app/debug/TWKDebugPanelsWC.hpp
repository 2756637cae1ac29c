#pragma once

// The developer's panels in one window: the administration panel, the centre monitor and the path
// test view, one tab each. Debug builds only.
#include "ui/WindowController.hpp"

class TWKDebugPanelsWC : public ui::WindowController {
    Q_OBJECT
public:
    explicit TWKDebugPanelsWC(QObject* parent = nullptr);

protected:
    void loadWindow() override;
};

// Storyboard "Debug": the window (initial), "admin-vc", "center-monitor-vc", "path-test-vc".
void registerDebugScenes();
