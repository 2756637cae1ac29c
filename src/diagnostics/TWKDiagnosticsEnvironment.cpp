/*
 * Fills the diagnostics environment with working implementations and holds the shared instance
 * that controllers start from. Hiding the pointer is the one service written out here: it sets an
 * override cursor and leaves an event filter on the application to undo it.
 */
#include "diagnostics/TWKDiagnosticsEnvironment.hpp"

#include <QtCore/QEvent>
#include <QtCore/QObject>
#include <QtGui/QDesktopServices>
#include <QtGui/QCursor>
#include <QtGui/QGuiApplication>

#include "diagnostics/TWKPublicIPSource.hpp"
#include "diagnostics/TWKSoundSink.hpp"
#include "diagnostics/engine/TWKConnTestCenter.hpp"
#include "diagnostics/engine/TWKSpeedTest.hpp"
#include "platform/icmp_echo.hpp"
#include "quarvel/QVEasingGeometry.hpp"

namespace {

// Restores the pointer at the first mouse move the application sees, then removes itself.
class CursorRestorer : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseMove) {
            QGuiApplication::restoreOverrideCursor();
            qApp->removeEventFilter(this);
            // The filter is still running its own event handler, so deletion is put off to the
            // event loop.
            deleteLater();
            active() = false;
        }
        // The event is passed on, so the widget under the pointer still gets the move.
        return false;
    }
    static bool& active() {
        static bool on = false;
        return on;
    }
};

void hideCursorUntilNextMove() {
    // Override cursors form a stack and the filter pops one. A second call before the mouse moves
    // must therefore do nothing, or the pointer would stay hidden after the move.
    if (qApp == nullptr || CursorRestorer::active()) return;
    CursorRestorer::active() = true;
    QGuiApplication::setOverrideCursor(QCursor(Qt::BlankCursor));
    qApp->installEventFilter(new CursorRestorer(qApp));
}

}  // namespace

TWKDiagnosticsEnvironment TWKDiagnosticsEnvironment::defaults() {
    TWKDiagnosticsEnvironment env;
    env.makeSpeedTest = [](const std::string& url) { return TWKSpeedTest::make(url); };
    env.makePinger = [] { return platform::icmp::makeSystemPinger(); };
    env.hideCursorUntilMouseMoves = hideCursorUntilNextMove;
    env.openURL = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    env.random = [] { return QVRandomScalar(); };
    // This pointer and testCenter are borrowed from shared objects, while publicIP and sounds are
    // held by shared_ptr.
    env.notifications = &platform::NotificationCenter::defaultCenter();
    env.publicIP = TWKPublicIPSource::overSharedReachability();
    env.sounds = TWKSoundSink::consoleAudio();
    env.testCenter = &TWKConnTestCenter::sharedConnTestCenter();
    return env;
}

TWKDiagnosticsEnvironment& TWKDiagnosticsEnvironment::shared() {
    static TWKDiagnosticsEnvironment env = defaults();
    return env;
}
