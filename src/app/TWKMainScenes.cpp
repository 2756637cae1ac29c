/*
 * Builds two windows in code and registers them as scenes of the storyboard "Main".
 * registerMainScenes() stores factories under scene names; a controller made by one of them builds
 * its widgets in loadWindow() and hands the finished window over with setWindow(). The OpenGL
 * console pairs a view with a label: the view fills in the label once its context exists, and the
 * label alone carries the message when OpenGL is absent.
 */
#include "app/TWKMainScenes.hpp"

#include <QtCore/QPointer>
#include <QtGui/QOpenGLContext>
#include <QtGui/QOpenGLFunctions>
#include <QtOpenGLWidgets/QOpenGLWidget>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include <memory>
#include <string>

#include "QVGraphics.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"
#include "ui/WindowController.hpp"

namespace {

class TWKContactingServerWC : public ui::WindowController {
protected:
    void loadWindow() override {
        auto* window = new QWidget;
        window->setObjectName(QStringLiteral("contactingServerWindow"));
        window->setWindowTitle(ui::localized("Tarnwick: contacting the helper"));
        window->setFixedSize(360, 120);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(20, 20, 20, 20);
        auto* label = new QLabel(window);
        label->setObjectName(QStringLiteral("contactingServerText"));
        ui::setPlainText(label, ui::localized("Contacting the Tarnwick helper…"));
        label->setAlignment(Qt::AlignCenter);
        auto* progress = new QProgressBar(window);
        progress->setObjectName(QStringLiteral("contactingServerProgress"));
        // Equal minimum and maximum put the bar in its busy state, as there is no measure of
        // progress to show.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        layout->addWidget(label);
        layout->addWidget(progress);
        setWindow(window);
    }
};

// Clears to the named colour on every paint and reports the context's version and renderer once.
class TWKGLClearView : public QOpenGLWidget {
public:
    TWKGLClearView(std::string colorName, QLabel* info, QWidget* parent)
        : QOpenGLWidget(parent), colorName_(std::move(colorName)), info_(info) {}

protected:
    // Qt calls this with the context current; in the constructor context() would still be null, so
    // the version can't be read there. glGetString() may return null, which shows as "?".
    void initializeGL() override {
        QOpenGLFunctions* f = context()->functions();
        auto text = [f](GLenum name) {
            const auto* bytes = reinterpret_cast<const char*>(f->glGetString(name));
            return bytes != nullptr ? QString::fromUtf8(bytes) : QStringLiteral("?");
        };
        if (info_ != nullptr) ui::setPlainText(info_, text(GL_VERSION) + QStringLiteral(" | ") + text(GL_RENDERER));
    }

    void paintGL() override {
        // Looked up on each paint, so a changed named colour shows at the next repaint. The
        // components go to OpenGL as fractions: 51 of 255 becomes 0.2.
        const QColor color = QVGraphics::sharedGraphics()->platformColorNamed(colorName_);
        QOpenGLFunctions* f = context()->functions();
        f->glClearColor(static_cast<GLfloat>(color.redF()), static_cast<GLfloat>(color.greenF()),
                        static_cast<GLfloat>(color.blueF()), static_cast<GLfloat>(color.alphaF()));
        f->glClear(GL_COLOR_BUFFER_BIT);
    }

private:
    std::string colorName_;
    // The label is a sibling made before the view, so the window deletes it first; the guarded
    // pointer then turns null instead of dangling.
    QPointer<QLabel> info_;
};

}  // namespace

// The label is made before the view because the view's constructor takes it, yet it joins the
// layout last and so sits underneath. With openGLAvailable_ false no OpenGL widget is created,
// hence no context is requested.
void TWKDebugGLConsoleWC::loadWindow() {
    auto* window = new QWidget;
    window->setObjectName(QStringLiteral("debugGLConsoleWindow"));
    window->setWindowTitle(ui::localized("OpenGL Console"));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(12, 12, 12, 12);
    auto* info = new QLabel(window);
    info->setObjectName(QStringLiteral("debugGLConsoleInfo"));
    info->setAlignment(Qt::AlignCenter);
    info->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (openGLAvailable_) {
        auto* view = new TWKGLClearView("globe-bg-dark-bot", info, window);
        view->setObjectName(QStringLiteral("debugGLConsoleView"));
        view->setFixedSize(256, 256);
        layout->addWidget(view, 0, Qt::AlignHCenter);
    } else {
        ui::setPlainText(info, ui::localized("OpenGL 4.5 is not available"));
    }
    layout->addWidget(info);
    // The line arrives with the context, after the first layout: the window follows its content.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setWindow(window);
}

void registerMainScenes() {
    // Makes a repeated call harmless: if "Main" already yields this controller, the scenes count
    // as registered and nothing is replaced. The test really instantiates the controller. A "Main"
    // that lacks the scene still goes through the registration below.
    if (ui::Storyboard* main = ui::Storyboard::open("Main")) {
        if (main->instantiateController("contactingServerWC") != nullptr) return;
    }
    // A bare QObject serves as the initial controller, so it brings no window of its own.
    ui::Storyboard::registerInitialController("Main", [] { return std::make_unique<QObject>(); });
    ui::Storyboard::registerController("Main", "contactingServerWC",
                                       [] { return std::make_unique<TWKContactingServerWC>(); });
    ui::Storyboard::registerController("Main", "debug-metal-console",
                                       [] { return std::make_unique<TWKDebugGLConsoleWC>(); });
}
