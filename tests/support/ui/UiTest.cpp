/*
 * Gives UI tests a fixture, a wait that keeps the event loop running, simulated mouse input and an
 * answer for modal windows. The message handler, once installed, records Qt's warnings in a list
 * shared by all threads; the fixture empties that list before a test and, after clean-up, turns
 * each entry that no allow-list pattern matches into a failure. The event helpers work on the GUI
 * thread, and a modal answer has to be set up before the call that opens the window.
 */
#include "UiTest.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimer>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

#include <chrono>
#include <fstream>
#include <mutex>

#include "platform/dispatch.hpp"
#include "ui/Appearance.hpp"

#ifndef TWK_SOURCE_DIR
#error "TWK_SOURCE_DIR must be defined"
#endif

namespace twk::test {

namespace {

// Qt calls the message handler on the thread that logs, so the recorded list is touched only under
// this mutex.
std::mutex& messagesMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<std::string>& messages() {
    static std::vector<std::string> recorded;
    return recorded;
}

// Critical messages are recorded like warnings and can fail a test too; debug and info messages
// are dropped. A fatal one ends the process at once.
void handleQtMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
    const std::string line = text.toStdString();
    switch (type) {
        case QtFatalMsg:
            std::fprintf(stderr, "Qt fatal: %s\n", line.c_str());
            std::abort();
        case QtWarningMsg:
        case QtCriticalMsg: {
            std::fprintf(stderr, "Qt warning: %s\n", line.c_str());
            std::lock_guard guard(messagesMutex());
            messages().push_back(line);
            break;
        }
        default:
            break;
    }
}

// Read once per process. If the file cannot be opened, the list is empty and every recorded
// message counts as unexpected. Patterns are not anchored, so one matches anywhere in a message
// unless it says otherwise.
const std::vector<QRegularExpression>& allowList() {
    static const std::vector<QRegularExpression> patterns = [] {
        std::vector<QRegularExpression> list;
        std::ifstream in(std::string(TWK_SOURCE_DIR) + "/tests/support/ui/qt-warning-allowlist.txt");
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line.front() == '#') continue;
            list.emplace_back(QString::fromStdString(line));
        }
        return list;
    }();
    return patterns;
}

void deleteTopLevelWidgets() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // Qt's own helper windows (tooltips, desktop) are not ours.
        if (widget->parent() == nullptr && !widget->inherits("QDesktopScreenWidget")) delete widget;
    }
}

// sendEvent delivers directly, not through the queue, so the widget has handled the event when
// this returns.
void sendMouse(QWidget* widget, QEvent::Type type, QPointF point, Qt::MouseButtons buttons) {
    const QPointF global = widget->mapToGlobal(point);
    QMouseEvent event(type, point, global, Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

}  // namespace

void installQtMessageHandler() { qInstallMessageHandler(handleQtMessage); }

std::vector<std::string> takeQtMessages() {
    std::lock_guard guard(messagesMutex());
    // Takes and empties the list in one step under the lock, so no message is reported twice or
    // lost in between.
    return std::exchange(messages(), {});
}

std::vector<std::string> unexpectedQtMessages(const std::vector<std::string>& recorded) {
    std::vector<std::string> unexpected;
    for (const std::string& message : recorded) {
        bool allowed = false;
        const QString text = QString::fromStdString(message);
        for (const QRegularExpression& pattern : allowList()) allowed = allowed || pattern.match(text).hasMatch();
        if (!allowed) unexpected.push_back(message);
    }
    return unexpected;
}

void UiTest::SetUp() {
    // Drops what was logged before this test, so that it is not blamed for it.
    takeQtMessages();
    time_.emplace();
    console_.emplace();
    ui::Appearance::instance().setOverride(ui::AppearanceKind::Light);
}

void UiTest::TearDown() {
    // The order matters: queued blocks run while the widgets they may use still exist, then the
    // widgets go, and the second drain runs what was queued meanwhile. Warnings are checked last,
    // so those raised during clean-up count as well.
    platform::dispatch::drainMain();
    deleteTopLevelWidgets();
    QCoreApplication::processEvents();
    platform::dispatch::drainMain();
    ui::Appearance::instance().setOverride(std::nullopt);
    time_.reset();
    console_.reset();
    expectNoQtWarnings();
}

void UiTest::expectNoQtWarnings() {
    for (const std::string& message : unexpectedQtMessages(takeQtMessages())) {
        ADD_FAILURE() << "Qt warning: " << message;
    }
}

bool waitUntil(const std::function<bool()>& done, double timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    // WaitForMoreEvents sleeps until something arrives. The timer wakes it every 10 ms, so a
    // condition changed by another thread and the deadline are both noticed in an otherwise idle
    // loop.
    QTimer wake;
    wake.setInterval(std::chrono::milliseconds(10));
    wake.start();
    while (!done()) {
        // One last look, in case the condition came true just as the time ran out. The condition
        // is called many times, so it should have no side effects.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Returns at once. The timer ticks inside the modal window's own event loop, which is why this
// must be called before a blocking exec().
void answerModal(std::function<void(QWidget* modal)> act, double timeoutSeconds) {
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(std::chrono::milliseconds(10));
    const auto start = std::chrono::steady_clock::now();
    // The lambda's captures are const, so the flag lives behind a pointer to be changed between
    // ticks.
    auto timedOut = std::make_shared<bool>(false);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act = std::move(act), start, timeoutSeconds, timedOut] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal != nullptr) {
            // Stopped before act runs, since act may spin the event loop and would then be called
            // again. Deletion is deferred because the timer owns the lambda that is running now.
            timer->stop();
            timer->deleteLater();
            if (*timedOut) {
                // Late: close it so the test does not hang.
                if (auto* dialog = qobject_cast<QDialog*>(modal)) {
                    dialog->reject();
                } else {
                    modal->close();
                }
                return;
            }
            act(modal);
            return;
        }
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Reports the failure once but keeps polling, so that a window opening after the timeout
        // is still closed.
        if (!*timedOut && waited > timeoutSeconds) {
            *timedOut = true;
            ADD_FAILURE() << "no modal window came within " << timeoutSeconds << " s";
        }
    });
    timer->start();
}

void press(QWidget* widget, QPointF point) { sendMouse(widget, QEvent::MouseButtonPress, point, Qt::LeftButton); }

void drag(QWidget* widget, QPointF point) { sendMouse(widget, QEvent::MouseMove, point, Qt::LeftButton); }

void release(QWidget* widget, QPointF point) {
    sendMouse(widget, QEvent::MouseButtonRelease, point, Qt::LeftButton);
}

void expectPlainTextLabels(const QWidget* root) {
    if (root == nullptr) return;
    QList<QLabel*> labels = root->findChildren<QLabel*>();
    // findChildren does not include the root itself, so a root that is a label is added by hand.
    if (auto* self = qobject_cast<QLabel*>(const_cast<QWidget*>(root))) labels.prepend(self);
    for (const QLabel* label : labels) {
        // Qt's default AutoText fails too, since it may show text that looks like markup as rich
        // text. A label that needs rich text opts out through the property.
        if (label->textFormat() == Qt::PlainText || label->property("twkRichTextOk").toBool()) continue;
        ADD_FAILURE() << "label " << label->objectName().toStdString() << " (\"" << label->text().toStdString()
                      << "\") is not plain text";
    }
}

}  // namespace twk::test
