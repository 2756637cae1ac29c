// The debug menu's OpenGL console on a real context (llvmpipe inside Xvfb): its view is cleared to the
// named colour "globe-bg-dark-bot" and the line under it names the context's version and renderer.
#include <QtGui/QOpenGLFunctions>
#include <QtOpenGL/QOpenGLFunctions_3_3_Core>
#include <QtOpenGLWidgets/QOpenGLWidget>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>

#include <filesystem>
#include <string>

#include "globe/render/TWKGlobeRenderer.hpp"
#include "OffscreenGL.hpp"
#include "QVGraphics.hpp"
#include "Render.hpp"
#include "app/TWKGLProbe.hpp"
#include "app/TWKMainMenu.hpp"
#include "app_support.hpp"
#include "ui/Storyboard.hpp"

namespace {

using namespace twk::test;

class GLConsoleTest : public AppTest {};

QAction* debugItem(QMenuBar& bar, const QString& title) {
    for (QAction* menu : bar.actions()) {
        if (menu->text() != "Debug" || menu->menu() == nullptr) continue;
        for (QAction* action : menu->menu()->actions()) {
            if (action->text() == title) return action;
        }
    }
    return nullptr;
}

TEST_F(GLConsoleTest, ClearsToTheNamedColourAndNamesTheRenderer) {
    QString version, renderer;
    {
        OffscreenGL probe;
        if (!probe.isValid() || !TWKGlobeRenderer::isSupported(&probe.context())) {
            GTEST_SKIP() << "no OpenGL 4.5 core context can be made here";
        }
        version = QString::fromUtf8(reinterpret_cast<const char*>(probe.gl()->glGetString(GL_VERSION)));
        renderer = QString::fromUtf8(reinterpret_cast<const char*>(probe.gl()->glGetString(GL_RENDERER)));
    }
    gl_ = true;
    TWKMAppDelegate& d = makeDelegate();
    d.applicationWillFinishLaunching();
    ASSERT_TRUE(d.hasMetal());

    QMenuBar bar;
    TWKMainMenu::build(&bar, d);
#ifdef TWK_DEBUG_MENU
    QAction* item = debugItem(bar, "OpenGL Console");
    ASSERT_NE(item, nullptr);
    item->trigger();
#else
    EXPECT_EQ(debugItem(bar, "OpenGL Console"), nullptr);
    d.DEBUGShowMetalConsole();
#endif
    ui::WindowController* wc = d.debugMetalConsoleWC();
    ASSERT_NE(wc, nullptr);
    QWidget* window = wc->window();
    EXPECT_EQ(window->windowTitle(), "OpenGL Console");
    auto* view = window->findChild<QOpenGLWidget*>();
    auto* info = ui::outlet<QLabel>(window, "debugGLConsoleInfo");
    ASSERT_NE(view, nullptr);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(view->size(), QSize(256, 256));
    ASSERT_TRUE(waitUntil([&] { return view->isValid() && !info->text().isEmpty(); }, kAppWait));
    EXPECT_EQ(info->text(), version + " | " + renderer);
    EXPECT_EQ(info->textFormat(), Qt::PlainText);
    // The whole line shows: the window grew to it once the context reported.
    ASSERT_TRUE(waitUntil([&] { return info->width() >= info->fontMetrics().horizontalAdvance(info->text()); }, kAppWait))
        << info->width() << " < " << info->fontMetrics().horizontalAdvance(info->text());

    const QColor named = QVGraphics::sharedGraphics()->platformColorNamed("globe-bg-dark-bot");
    EXPECT_EQ(named, QColor(0x02, 0x02, 0x1d));
    const QImage frame = view->grabFramebuffer();
    ASSERT_EQ(frame.size(), QSize(256, 256));
    for (const QPoint& at : {QPoint(0, 0), QPoint(255, 0), QPoint(0, 255), QPoint(255, 255), QPoint(128, 128)}) {
        expectColorNear(QColor::fromRgba(frame.pixel(at)), named, 1,
                        "view pixel " + std::to_string(at.x()) + "," + std::to_string(at.y()));
    }
    // The whole window as a person sees it: the view's square in the named colour, the line below.
    const QImage shot = window->grab().toImage();
    std::filesystem::create_directories(TWK_TEST_ARTIFACTS_DIR);
    shot.save(QString(TWK_TEST_ARTIFACTS_DIR) + "/gl-console.png");
    const QRect square = view->geometry();
    expectColorNear(probe(shot, square.center()), named, 1, "window at the view's centre");
    expectColorNear(probe(shot, square.topLeft() + QPoint(2, 2)), named, 1, "window at the view's corner");
    EXPECT_GT(info->geometry().top(), square.bottom());
}

// The launch's check as the program makes it: the built program, started with the private argument on
// this display, gives the answer this process gets in place, and the answer reaches the delegate.
TEST_F(GLConsoleTest, TheProgramAnswersTheOpenGLCheckAsAChild) {
    const bool here = TWKGlobeRenderer::probeSystem();
    TWKGLProbeOptions options = TWKGLProbeOptions::forThisProgram();
    options.program = TWK_TARNWICK_PROGRAM;
    options.inProcess = [] {
        ADD_FAILURE() << "the child could not be started";
        return false;
    };
    ASSERT_GE(options.arguments.size(), 3u);
    EXPECT_EQ(options.arguments[1], "-platform");
    EXPECT_EQ(options.arguments[2], "xcb");
    EventCapture capture;
    EXPECT_EQ(TWKGLProbeInChild(options), here);
    EXPECT_TRUE(contains(messages(capture), here ? "OpenGL check: OpenGL 4.5 core is available"
                                                 : "OpenGL check: OpenGL 4.5 core is not available"));
}

}  // namespace
