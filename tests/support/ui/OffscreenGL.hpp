#pragma once

// A current OpenGL 3.3 core context on an offscreen surface, for GL tests (xcb inside Xvfb, llvmpipe).
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtGui/QOffscreenSurface>
#include <QtGui/QOpenGLContext>

#include <memory>

class QOpenGLFunctions_3_3_Core;

namespace twk::test {

class OffscreenGL {
public:
    OffscreenGL();  // with ui::defaultSurfaceFormat(); isValid() tells whether it worked
    ~OffscreenGL();
    OffscreenGL(const OffscreenGL&) = delete;
    OffscreenGL& operator=(const OffscreenGL&) = delete;

    bool isValid() const { return functions_ != nullptr; }
    QOpenGLContext& context() { return context_; }
    QOpenGLFunctions_3_3_Core* gl() const { return functions_; }

    // From the framebuffer bound for reading; y counts rows from the bottom, as GL does.
    QColor readPixel(int x, int y) const;
    // The whole read framebuffer of the given size, top row first.
    QImage readFramebuffer(int width, int height) const;

private:
    QOffscreenSurface surface_;
    QOpenGLContext context_;
    QOpenGLFunctions_3_3_Core* functions_ = nullptr;
};

}  // namespace twk::test
