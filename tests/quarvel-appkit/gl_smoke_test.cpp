// OpenGL in the headless set-up: a core context from llvmpipe, a multisampled framebuffer resolved and
// read back, and a QOpenGLWidget grabbed.
#include <gtest/gtest.h>

#include <QtGui/QGuiApplication>
#include <QtGui/QOpenGLFunctions>
#include <QtOpenGL/QOpenGLFramebufferObject>
#include <QtOpenGL/QOpenGLFunctions_3_3_Core>
#include <QtOpenGL/QOpenGLShaderProgram>
#include <QtOpenGL/QOpenGLVertexArrayObject>
#include <QtOpenGLWidgets/QOpenGLWidget>

#include <string>

#include "OffscreenGL.hpp"
#include "Render.hpp"
#include "UiTest.hpp"

namespace {

using twk::test::UiTest;

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class GLTest : public UiTest {};

TEST_F(GLTest, DefaultFormatGivesACoreContextFromLlvmpipe) {
    EXPECT_EQ(QGuiApplication::platformName(), "xcb");
    twk::test::OffscreenGL gl;
    ASSERT_TRUE(gl.isValid());
    const QSurfaceFormat format = gl.context().format();
    EXPECT_EQ(format.profile(), QSurfaceFormat::CoreProfile);
    EXPECT_GE(format.version(), qMakePair(3, 3));
    // glGetString returns unsigned bytes, so the cast is needed before std::string can take the
    // text.
    const std::string renderer = reinterpret_cast<const char*>(gl.gl()->glGetString(GL_RENDERER));
    EXPECT_NE(renderer.find("llvmpipe"), std::string::npos) << renderer;
}

TEST_F(GLTest, MultisampledTriangleResolvesAndReadsBack) {
    twk::test::OffscreenGL gl;
    ASSERT_TRUE(gl.isValid());
    QOpenGLFunctions_3_3_Core* f = gl.gl();
    QOpenGLFramebufferObjectFormat msFormat;
    // Four samples per pixel. glReadPixels cannot read a multisampled framebuffer, which is why a
    // second, single-sample one is made to receive the result.
    msFormat.setSamples(4);
    QOpenGLFramebufferObject multisampled(64, 64, msFormat);
    QOpenGLFramebufferObject resolved(64, 64);
    ASSERT_TRUE(multisampled.isValid() && resolved.isValid());
    QOpenGLShaderProgram program;
    ASSERT_TRUE(program.addShaderFromSourceCode(QOpenGLShader::Vertex,
                                                "#version 330 core\n"
                                                "layout(location = 0) in vec2 position;\n"
                                                "void main() { gl_Position = vec4(position, 0.0, 1.0); }\n"));
    ASSERT_TRUE(program.addShaderFromSourceCode(QOpenGLShader::Fragment,
                                                "#version 330 core\n"
                                                "out vec4 color;\n"
                                                "void main() { color = vec4(1.0, 0.0, 0.0, 1.0); }\n"));
    ASSERT_TRUE(program.link());
    const GLfloat vertices[] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.0f, 0.5f};
    // A core profile has no default vertex array, so one must be bound before the attribute calls
    // below, or they fail.
    QOpenGLVertexArrayObject vao;
    ASSERT_TRUE(vao.create());
    vao.bind();
    GLuint buffer = 0;
    f->glGenBuffers(1, &buffer);
    f->glBindBuffer(GL_ARRAY_BUFFER, buffer);
    f->glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
    f->glEnableVertexAttribArray(0);
    // Stride 0 means tightly packed pairs of floats, and the null pointer is offset 0 into the
    // buffer bound above.
    f->glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    multisampled.bind();
    f->glViewport(0, 0, 64, 64);
    // 0.1 × 255 is 25.5, which may land on 25 or 26; the tolerance of 2 in the corner check covers
    // both.
    f->glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
    f->glClear(GL_COLOR_BUFFER_BIT);
    program.bind();
    f->glDrawArrays(GL_TRIANGLES, 0, 3);
    // The blit averages the samples into the single-sample target, which is then bound as the
    // source of the reads.
    QOpenGLFramebufferObject::blitFramebuffer(&resolved, &multisampled);
    resolved.bind();
    // Centroid of the triangle: (0, -1/6) in normalised coordinates, pixel (32, 26) from the bottom.
    twk::test::expectColorNear(gl.readPixel(32, 26), QColor(255, 0, 0), 2, "centroid");
    twk::test::expectColorNear(gl.readPixel(1, 1), QColor(26, 26, 26), 2, "corner");
    const QImage image = gl.readFramebuffer(64, 64);
    // QImage counts rows from the top and GL from the bottom, so GL row 26 of 64 is image row 63 -
    // 26 = 37.
    twk::test::expectColorNear(QColor::fromRgba(image.pixel(32, 63 - 26)), QColor(255, 0, 0), 2, "image centroid");
    resolved.release();
    // Released while the context is still current; gl is declared first and so outlives every GL
    // object here.
    f->glDeleteBuffers(1, &buffer);
    vao.destroy();
}

class ClearWidget : public QOpenGLWidget {
protected:
    void paintGL() override {
        auto* f = context()->functions();
        // In bytes this is 51, 102, 153, the colour both probes expect.
        f->glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
        f->glClear(GL_COLOR_BUFFER_BIT);
    }
};

TEST_F(GLTest, OpenGLWidgetIsGrabbed) {
    ClearWidget widget;
    widget.resize(64, 64);
    widget.show();
    // The widget has no usable context until it has been shown and initialised, so the grab must
    // wait for isValid().
    ASSERT_TRUE(twk::test::waitUntil([&] { return widget.isValid(); }, 10));
    const QImage image = widget.grabFramebuffer();
    ASSERT_EQ(image.size(), QSize(64, 64));
    twk::test::expectColorNear(QColor::fromRgba(image.pixel(32, 32)), QColor(51, 102, 153), 2, "centre");
    twk::test::expectColorNear(QColor::fromRgba(image.pixel(0, 63)), QColor(51, 102, 153), 2, "corner");
}

}  // namespace
