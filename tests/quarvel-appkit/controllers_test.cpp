// View, window and tab-view controllers: lazy loading, appearance order, sheets, release from the
// close announcement, frame autosave.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtGui/QCloseEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "UiTest.hpp"
#include "platform/defaults.hpp"
#include "ui/TabViewController.hpp"
#include "ui/ViewController.hpp"
#include "ui/WindowController.hpp"

namespace {

using twk::test::UiTest;
using twk::test::waitUntil;

// Released objects go at the next turn of a running event loop; the tests run none, so deliver them.
bool waitReleased(const std::function<bool()>& done) {
    return waitUntil([&] {
        // A null receiver delivers the pending deletions of all objects in this thread. It comes
        // before the check, so done sees the result of the same pass.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return done();
    });
}

// Writes each appearance callback into a log owned by the test, prefixed with its name, so several
// controllers can share one log and their relative order can be compared. The log must outlive the
// controller, which is why the tests declare it first.
class RecordingVC : public ui::ViewController {
public:
    explicit RecordingVC(std::vector<std::string>* log, std::string name = "vc") : log_(log), name_(std::move(name)) {}
    int loads = 0;
    int didLoads = 0;

protected:
    void loadView() override {
        ++loads;
        setView(new QLabel(QString::fromStdString(name_)));
    }
    void viewDidLoad() override { ++didLoads; }
    void viewWillAppear() override { log_->push_back(name_ + ":willAppear"); }
    void viewDidAppear() override { log_->push_back(name_ + ":didAppear"); }
    void viewWillDisappear() override { log_->push_back(name_ + ":willDisappear"); }
    void viewDidDisappear() override { log_->push_back(name_ + ":didDisappear"); }

private:
    std::vector<std::string>* log_;
    std::string name_;
};

// Makes a plain window on demand and counts the calls, so a test can tell whether the window was
// made once or again.
class RecordingWC : public ui::WindowController {
public:
    int loads = 0;
    int didLoads = 0;

protected:
    void loadWindow() override {
        ++loads;
        auto* w = new QWidget;
        w->resize(200, 100);
        setWindow(w);
    }
    void windowDidLoad() override { ++didLoads; }
};

class ControllersTest : public UiTest {};

TEST_F(ControllersTest, ViewAndWindowAreMadeOnceOnFirstUse) {
    std::vector<std::string> log;
    RecordingVC vc(&log);
    // Asking whether the view is loaded must not load it; the zero count on the next line confirms
    // that.
    EXPECT_FALSE(vc.isViewLoaded());
    EXPECT_EQ(vc.loads, 0);
    QWidget* view = vc.view();
    // The second call has to return the same widget without another load, which the counts below
    // confirm.
    EXPECT_EQ(vc.view(), view);
    EXPECT_EQ(vc.loads, 1);
    EXPECT_EQ(vc.didLoads, 1);

    RecordingWC wc;
    EXPECT_FALSE(wc.isWindowLoaded());
    EXPECT_FALSE(wc.isWindowVisible());
    QWidget* window = wc.window();
    EXPECT_EQ(wc.window(), window);
    EXPECT_EQ(wc.loads, 1);
    EXPECT_EQ(wc.didLoads, 1);

    // The content controller's view fills the window, loaded when it is placed.
    auto content = std::make_unique<RecordingVC>(&log, "content");
    // Taken before the move, because the unique_ptr is empty afterwards. The pointer is good as
    // long as the window controller holds the content.
    RecordingVC* contentRaw = content.get();
    wc.setContentViewController(std::move(content));
    EXPECT_EQ(wc.contentViewController(), contentRaw);
    EXPECT_EQ(contentRaw->view()->window(), window);
    EXPECT_EQ(contentRaw->loads, 1);
}

TEST_F(ControllersTest, AppearanceCallbacksFollowShowAndHide) {
    std::vector<std::string> log;
    RecordingWC wc;
    wc.setContentViewController(std::make_unique<RecordingVC>(&log));
    wc.showWindow();
    EXPECT_TRUE(wc.isWindowVisible());
    // Only "will appear" is sent during the show itself. "Did appear" comes from a later turn of
    // the event loop, so the test has to wait for it.
    EXPECT_EQ(log, (std::vector<std::string>{"vc:willAppear"}));
    ASSERT_TRUE(waitUntil([&] { return log.size() == 2; }));
    EXPECT_EQ(log.back(), "vc:didAppear");

    wc.window()->hide();
    // Hiding differs from showing: both callbacks have already arrived when hide returns, with no
    // event processing in between.
    EXPECT_EQ(log, (std::vector<std::string>{"vc:willAppear", "vc:didAppear", "vc:willDisappear", "vc:didDisappear"}));

    // Shown and hidden again within one turn: no late "did appear" after the disappearance.
    log.clear();
    // Goes straight to the widget instead of through the controller, so the callbacks must follow
    // the window's actual visibility.
    wc.window()->show();
    wc.window()->hide();
    // Gives a queued "did appear" its chance to arrive; without this turn the check below could
    // not catch one.
    QCoreApplication::processEvents();
    EXPECT_EQ(log, (std::vector<std::string>{"vc:willAppear", "vc:willDisappear", "vc:didDisappear"}));
}

TEST_F(ControllersTest, SheetIsWindowModalToItsPresenterAndDismissedByIt) {
    std::vector<std::string> log;
    RecordingWC wc;
    auto content = std::make_unique<RecordingVC>(&log, "content");
    RecordingVC* presenter = content.get();
    wc.setContentViewController(std::move(content));
    wc.showWindow();

    ui::ViewController* sheet = presenter->presentAsSheet(std::make_unique<RecordingVC>(&log, "sheet"));
    ASSERT_NE(sheet, nullptr);
    // A QPointer turns null when the dialog is destroyed, which lets the test observe the release
    // later without touching a dead object.
    QPointer<QDialog> dialog = sheet->sheetWindow();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->parentWidget(), wc.window());
    EXPECT_EQ(sheet->presentingViewController(), presenter);
    EXPECT_EQ(presenter->presentedViewControllers(), std::vector<ui::ViewController*>{sheet});
    EXPECT_EQ(QApplication::activeModalWidget(), dialog.data());

    QPointer<ui::ViewController> sheetAlive = sheet;
    // Dismissal hides the dialog and removes the sheet from the presenter's list at once, but the
    // objects are deleted later. That is why dialog can still be dereferenced on the next line,
    // and why the release is awaited separately.
    presenter->dismissController(sheet);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(presenter->presentedViewControllers().empty());
    EXPECT_EQ(log.back(), "sheet:didDisappear");
    ASSERT_TRUE(waitReleased([&] { return sheetAlive.isNull() && dialog.isNull(); }));

    // A sheet that dismisses itself goes through its presenter; a second dismissal does nothing.
    ui::ViewController* second = presenter->presentAsSheet(std::make_unique<RecordingVC>(&log, "second"));
    QPointer<ui::ViewController> secondAlive = second;
    // No events are delivered between the two calls, so the sheet still exists when its presenter
    // is asked to dismiss it again.
    second->dismissController(second);
    presenter->dismissController(second);
    EXPECT_TRUE(presenter->presentedViewControllers().empty());
    ASSERT_TRUE(waitReleased([&] { return secondAlive.isNull(); }));

    // Closing the dialog (Escape) dismisses it as well.
    ui::ViewController* third = presenter->presentAsSheet(std::make_unique<RecordingVC>(&log, "third"));
    QPointer<ui::ViewController> thirdAlive = third;
    // reject is the call QDialog makes for the Escape key, so no key event has to be simulated.
    third->sheetWindow()->reject();
    EXPECT_TRUE(presenter->presentedViewControllers().empty());
    ASSERT_TRUE(waitReleased([&] { return thirdAlive.isNull(); }));
}

TEST_F(ControllersTest, WindowWillCloseOnlyForAnAcceptedClose) {
    // A window that can veto its own closing: an ignored close event leaves it open, an accepted
    // one lets it close.
    class Refusing : public QWidget {
    public:
        bool refuse = true;

    protected:
        void closeEvent(QCloseEvent* event) override {
            if (refuse) {
                event->ignore();
            } else {
                event->accept();
            }
        }
    };
    class RefusingWC : public ui::WindowController {
    public:
        // Null until loadWindow has run. showWindow triggers that below, before the test reaches
        // through this pointer.
        Refusing* w = nullptr;

    protected:
        void loadWindow() override {
            w = new Refusing;
            setWindow(w);
        }
    };
    RefusingWC wc;
    int announced = 0;
    // The announcement comes after the window has accepted the close but before it is hidden, so a
    // receiver still sees it visible.
    QObject::connect(&wc, &ui::WindowController::windowWillClose, [&](QWidget* window) {
        ++announced;
        EXPECT_EQ(window, wc.window());
        EXPECT_TRUE(window->isVisible());
    });
    wc.showWindow();
    wc.close();
    // A refused close must be silent, or receivers would tear down a window that stays on screen.
    EXPECT_EQ(announced, 0);
    EXPECT_TRUE(wc.isWindowVisible());
    wc.w->refuse = false;
    wc.close();
    EXPECT_EQ(announced, 1);
    EXPECT_FALSE(wc.isWindowVisible());
}

TEST_F(ControllersTest, ReleasedWithDeleteLaterFromItsOwnWindowWillClose) {
    std::vector<std::string> log;
    // Nothing here deletes the controller directly. It is released by its own handler, and the
    // QPointer shows when that has happened.
    QPointer<RecordingWC> wc = new RecordingWC;
    wc->setContentViewController(std::make_unique<RecordingVC>(&log));
    QPointer<QWidget> window = wc->window();
    // The signal is sent from inside close, so the controller must survive until that call has
    // returned. deleteLater allows this by putting the deletion off until deferred deletions are
    // delivered in waitReleased.
    QObject::connect(wc.data(), &ui::WindowController::windowWillClose, wc.data(),
                     [&](QWidget*) { wc->deleteLater(); });
    wc->showWindow();
    wc->close();
    ASSERT_TRUE(waitReleased([&] { return wc.isNull(); }));
    // The window has to go together with its controller and not be left behind.
    EXPECT_TRUE(window.isNull());
}

using ControllersDeathTest = ControllersTest;

// The counterpart of the deleteLater test: an immediate delete in the handler would leave close
// running on a destroyed object, so the process is expected to stop with a message. The suite name
// ends in DeathTest, which makes GoogleTest run it ahead of the others.
TEST_F(ControllersDeathTest, DeletedInsideItsOwnWindowWillCloseAborts) {
    // The block runs in a child process, so the abort does not end the test run. The text is
    // matched against what the child writes to stderr.
    EXPECT_DEATH(
        {
            auto* wc = new RecordingWC;
            QObject::connect(wc, &ui::WindowController::windowWillClose, [wc](QWidget*) { delete wc; });
            wc->showWindow();
            wc->close();
        },
        "ui::WindowController destroyed inside its own windowWillClose");
}

TEST_F(ControllersTest, FrameAutosave) {
    platform::Defaults defaults(std::filesystem::path(qEnvironmentVariable("TMPDIR").toStdString()) /
                                "frames-test.json");
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Makes room for the frame in the "restored" row: with the screen's origin at (0, 0) it
    // reaches 330 across and 240 down, so it needs no adjusting.
    ASSERT_GT(screen.width(), 400);
    ASSERT_GT(screen.height(), 300);
    struct Row {
        const char* what;
        platform::Value stored;
        QRect expected;  // empty: the window keeps the frame it was made with
    };
    const QRect made(QPoint(0, 0), QSize(200, 100));
    // A frame that lies on no screen is dropped whole. One that is too large is cut to the
    // available area and moved to its origin, so the stored 10 and 20 are lost. A single value
    // that is not a number spoils the entire frame, even if the other three are valid.
    const std::vector<Row> rows = {
        {"restored", {{"x", 30}, {"y", 40}, {"w", 300}, {"h", 200}}, QRect(30, 40, 300, 200)},
        {"on no screen", {{"x", screen.right() + 5000}, {"y", 40}, {"w", 300}, {"h", 200}}, {}},
        {"oversized",
         {{"x", 10}, {"y", 20}, {"w", screen.width() * 3}, {"h", screen.height() * 2}},
         QRect(screen.left(), screen.top(), screen.width(), screen.height())},
        {"not numbers", {{"x", "a"}, {"y", 40}, {"w", 300}, {"h", 200}}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The key is "windowFrame." followed by the autosave name, and the value must be stored
        // before the name is set below.
        defaults.setObject("windowFrame.test-frame", row.stored);
        RecordingWC wc;
        // The order matters: setting the autosave name restores the frame at once, so the store
        // and the starting geometry have to be in place by then.
        wc.setFrameDefaults(&defaults);
        wc.window()->setGeometry(made);
        wc.setWindowFrameAutosaveName("test-frame");
        EXPECT_EQ(wc.window()->geometry(), row.expected.isEmpty() ? made : row.expected);
    }

    // Several moves in one turn are stored once; a close stores the last frame.
    defaults.removeObjectForKey("windowFrame.moving");
    int writes = 0;
    platform::Token token =
        defaults.addObserver("windowFrame.moving", 0, "", [&](const platform::KeyValueChange&) { ++writes; });
    RecordingWC wc;
    wc.setFrameDefaults(&defaults);
    wc.setWindowFrameAutosaveName("moving");
    wc.showWindow();
    // Lets the events caused by showing the window run out, so that a write from them is not
    // counted among the moves.
    QCoreApplication::processEvents();
    writes = 0;
    for (int i = 1; i <= 5; ++i) wc.window()->move(10 * i, 20);
    QCoreApplication::processEvents();
    // The five moves end at x = 50, and only that last position is written, once the event loop
    // has turned.
    EXPECT_EQ(writes, 1);
    // Read back instead of assumed, since pos includes the window frame and geometry does not; the
    // stored values are those of geometry.
    const QRect moved = wc.window()->geometry();
    EXPECT_EQ(wc.window()->pos(), QPoint(50, 20));
    EXPECT_EQ(defaults.objectForKey("windowFrame.moving"),
              (platform::Value{{"x", moved.x()}, {"y", moved.y()}, {"w", moved.width()}, {"h", moved.height()}}));
    // No events are processed between the resize and the close, so the close itself must write the
    // pending frame.
    wc.window()->resize(250, 150);
    wc.close();
    EXPECT_EQ(defaults.objectForKey("windowFrame.moving")["w"], 250);
    EXPECT_EQ(defaults.objectForKey("windowFrame.moving")["h"], 150);
}

TEST_F(ControllersTest, TabViewSelectsByIdentifier) {
    std::vector<std::string> log;
    ui::TabViewController tabs;
    tabs.addTabViewItem("interface", QStringLiteral("Interface"), new QLabel("one"));
    tabs.addTabViewItem("vpn", QStringLiteral("VPN"), std::make_unique<RecordingVC>(&log, "vpn"));
    EXPECT_EQ(tabs.tabView()->count(), 2);
    // The identifier also becomes the object name of the page widget.
    EXPECT_EQ(tabs.tabView()->widget(1)->objectName(), QStringLiteral("vpn"));
    // Nothing has been selected yet, so the first item added is the current one.
    EXPECT_EQ(tabs.selectedTabViewItemIdentifier(), "interface");
    EXPECT_TRUE(tabs.selectTabViewItemWithIdentifier("vpn"));
    EXPECT_EQ(tabs.tabView()->currentIndex(), 1);
    // An unknown identifier returns false and leaves the current tab as it was.
    EXPECT_FALSE(tabs.selectTabViewItemWithIdentifier("kez"));
    EXPECT_EQ(tabs.tabView()->currentIndex(), 1);
    EXPECT_EQ(tabs.selectedTabViewItemIdentifier(), "vpn");
}

}  // namespace
