/*
 * Makes a context current on an offscreen surface and reads its pixels back through the 3.3 core
 * functions; that pointer stays null when a set-up step fails, so isValid() must hold before
 * either read method is called.
 */
#include "OffscreenGL.hpp"

#include <QtOpenGL/QOpenGLFunctions_3_3_Core>
#include <QtOpenGL/QOpenGLVersionFunctionsFactory>

#include <vector>

#include "ui/GLFormat.hpp"

namespace twk::test {

OffscreenGL::OffscreenGL() {
    surface_.setFormat(ui::defaultSurfaceFormat());
    surface_.create();
    context_.setFormat(ui::defaultSurfaceFormat());
    if (!context_.create() || !context_.makeCurrent(&surface_)) return;
    functions_ = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_3_3_Core>(&context_);
    if (functions_ != nullptr && !functions_->initializeOpenGLFunctions()) functions_ = nullptr;
}

OffscreenGL::~OffscreenGL() {
    if (context_.isValid()) context_.doneCurrent();
}

QColor OffscreenGL::readPixel(int x, int y) const {
    unsigned char rgba[4] = {};
    functions_->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    functions_->glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    return QColor(rgba[0], rgba[1], rgba[2], rgba[3]);
}

QImage OffscreenGL::readFramebuffer(int width, int height) const {
    QImage image(width, height, QImage::Format_RGBA8888);
    functions_->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    functions_->glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
    // GL hands over the bottom row first, so row 0 of the buffer is the lowest one. The vertical
    // mirror puts the top row first, as QImage counts them.
    return image.mirrored(false, true);
}

}  // namespace twk::test
