#pragma once

// The scenes of the storyboard "Main": its initial controller, "contactingServerWC", the window
// shown while the application reaches its helper, and "debug-metal-console", the OpenGL console of the
// debug menu.
#include "ui/WindowController.hpp"

void registerMainScenes();

// "debug-metal-console": a window "OpenGL Console" with a 256×256 OpenGL view cleared to the named
// colour "globe-bg-dark-bot" and a line "GL_VERSION | GL_RENDERER" under it. Without OpenGL (told
// before the window is made) the view is left out and the line says so.
class TWKDebugGLConsoleWC : public ui::WindowController {
    Q_OBJECT
public:
    void setOpenGLAvailable(bool available) { openGLAvailable_ = available; }

protected:
    void loadWindow() override;

private:
    bool openGLAvailable_ = true;
};
