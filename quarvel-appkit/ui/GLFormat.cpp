/*
 * Builds the surface format as a plain value; it takes effect only where a caller applies it.
 */
#include "ui/GLFormat.hpp"

namespace ui {

QSurfaceFormat defaultSurfaceFormat() {
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setSamples(4);
    format.setDepthBufferSize(24);
    format.setSwapInterval(0);
    return format;
}

}  // namespace ui
