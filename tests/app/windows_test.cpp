// The window controllers: the full and mini consoles' hand-over, lifetimes, close notices, the
// preferences' tabs and the placeholder windows.
#include <QtWidgets/QTabWidget>

#include "console/TWKAppConsoleController.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "app/log/TWKLogWC.hpp"
#include "app_support.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Storyboard.hpp"
#include "ui/TabViewController.hpp"

namespace {

using namespace twk::test;
using platform::Value;

// Supplies a plain window in place of the storyboard's scene, so the tests exercise the behaviour
// of the base controller and the delegate.
class StubConsole : public TWKAppConsoleController {
protected:
    void loadWindow() override {
        auto* w = new QWidget;
        w->resize(300, 200);
        setWindow(w);
    }
};

// Has the tab controller the delegate switches between. The ids "kez" and "vpn" are the ones the
// Lifetimes test expects to be selected, so renaming them here breaks it.
class StubPrefs : public ui::WindowController {
public:
    StubPrefs() {
        auto tabs = std::make_unique<ui::TabViewController>();
        for (const char* id : {"interface", "kez", "vpn", "testsites"}) {
            auto* page = new QWidget;
            page->setObjectName(id);
            tabs->tabView()->addTab(page, id);
        }
        setContentViewController(std::move(tabs));
    }
};

class WindowsTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        makeCenter();
        mine_ = std::make_unique<TWKMAppDelegate>(environment());
        TWKMAppDelegate::setSharedAppDelegate(mine_.get());
        // Saved frames and the console mode would otherwise carry over from an earlier test and
        // decide where a window opens.
        platform::Defaults::standard().removeObjectForKey("windowFrame.tarnwick-console");
        platform::Defaults::standard().removeObjectForKey("windowFrame.tarnwick-consolemini");
        platform::Defaults::standard().removeObjectForKey(kTWKPrefsConsoleMode);
    }
    // The shared pointer is cleared first, so queued blocks cannot reach the delegate through it.
    // The queue is drained while the delegate still exists, and events left by its destruction are
    // handled before the base fixture goes.
    void TearDown() override {
        TWKMAppDelegate::setSharedAppDelegate(nullptr);
        platform::dispatch::drainMain();
        mine_.reset();
        QCoreApplication::processEvents();
        AppTest::TearDown();
    }
    // Called by the tests themselves and not by SetUp, because one of them first needs these
    // scenes to be absent.
    void registerStubConsoles() {
        ui::Storyboard::registerInitialController("Console", [] { return std::make_unique<StubConsole>(); });
        ui::Storyboard::registerInitialController("ConsoleMini", [] { return std::make_unique<StubConsole>(); });
    }
    // A Qt event may queue a block on the main queue and that block may post another event, so one
    // pass is not enough; four rounds let such chains run out.
    void settle() {
        for (int i = 0; i < 4; ++i) {
            QCoreApplication::processEvents();
            platform::dispatch::drainMain();
        }
    }
    std::string consoleMode() { return platform::Defaults::standard().stringForKey(kTWKPrefsConsoleMode).value_or(""); }

    std::unique_ptr<TWKMAppDelegate> mine_;
};

TEST_F(WindowsTest, HandOverBetweenFullAndMini) {
    registerStubConsoles();
    // Mini visible at (100, 200): the full window takes its corner, the mini closes.
    mine_->showConsoleMini();
    TWKAppConsoleController* mini = mine_->consoleMiniWC();
    ASSERT_NE(mini, nullptr);
    mini->window()->move(100, 200);
    mine_->showConsole();
    ASSERT_NE(mine_->consoleWC(), nullptr);
    // The frame's corner is compared, including any title bar, whereas the restored position
    // further down is compared by the window's inner geometry.
    EXPECT_EQ(mine_->consoleWC()->window()->frameGeometry().topLeft(), QPoint(100, 200));
    EXPECT_FALSE(mini->isWindowVisible());
    EXPECT_EQ(consoleMode(), "regular");

    // The reverse: the mini takes the full window's corner; the full console goes.
    mine_->consoleWC()->window()->move(140, 260);
    mine_->showConsoleMini();
    EXPECT_EQ(mini->window()->frameGeometry().topLeft(), QPoint(140, 260));
    EXPECT_EQ(consoleMode(), "mini");
    // The full console is dropped by deferred work, so its pointer is checked only after the
    // queues have run.
    settle();
    EXPECT_EQ(mine_->consoleWC(), nullptr);

    // Mini hidden: the full window keeps its autosaved frame.
    mine_->hideConsoleMini();
    // Written while no full console exists, so the one created next takes its corner, x 30 and y
    // 40, from here. With the mini hidden there is no corner to take over.
    platform::Defaults::standard().setObject("windowFrame.tarnwick-console", Value{{"x", 30}, {"y", 40}, {"w", 300}, {"h", 200}});
    mine_->showConsole();
    EXPECT_EQ(mine_->consoleWC()->window()->geometry().topLeft(), QPoint(30, 40));
    // "regular" even when the full console was visible already.
    platform::Defaults::standard().setString(kTWKPrefsConsoleMode, "mini");
    mine_->showConsole();
    EXPECT_EQ(consoleMode(), "regular");
    EXPECT_TRUE(mine_->isAnyConsoleVisible());
}

TEST_F(WindowsTest, Lifetimes) {
    registerStubConsoles();
    ui::Storyboard::registerInitialController("Prefs", [] { return std::make_unique<StubPrefs>(); });
    mine_->showConsole();
    // A QPointer becomes null when its object is destroyed, so the test can watch the controller's
    // end without holding a dangling pointer.
    QPointer<TWKAppConsoleController> first = mine_->consoleWC();
    ASSERT_NE(first, nullptr);
    // Closed from its own close button: dropped after the notice, cleanly.
    first->window()->close();
    // The delegate lets go of the controller at once, but the object itself is only required to be
    // gone after settle(), as it is still handling its own close.
    EXPECT_EQ(mine_->consoleWC(), nullptr);
    settle();
    EXPECT_EQ(first, nullptr);
    mine_->showConsole();
    EXPECT_NE(mine_->consoleWC(), nullptr);

    mine_->showConsoleMini();
    TWKAppConsoleController* mini = mine_->consoleMiniWC();
    mine_->hideConsoleMini();
    mine_->showConsoleMini();
    // Unlike the full console, the mini is kept when hidden: showing it again gives the same
    // controller.
    EXPECT_EQ(mine_->consoleMiniWC(), mini);

    // The preferences: one window, the tab selected.
    mine_->showPrefsKez();
    ui::WindowController* prefs = mine_->prefsWC();
    ASSERT_NE(prefs, nullptr);
    mine_->showPrefsVPN();
    EXPECT_EQ(mine_->prefsWC(), prefs);
    // Fetched once and used for both checks, which works because the second call reuses the same
    // preferences controller.
    auto* tabs = dynamic_cast<ui::TabViewController*>(prefs->contentViewController());
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->selectedTabViewItemIdentifier(), std::optional<std::string>("vpn"));
    mine_->showPrefsKez();
    EXPECT_EQ(tabs->selectedTabViewItemIdentifier(), std::optional<std::string>("kez"));
}

TEST_F(WindowsTest, MissingScenesAndForeignNotices) {
    // Capturing starts before the calls. With no scene registered, each show method must log its
    // own line and return without a window.
    EventCapture capture;
    mine_->showPrefs();
    mine_->showProxyManager();
    mine_->showLog();
    mine_->showConsole();
    mine_->showConsoleMini();
    mine_->showOnboardingAnimate(true);
    EXPECT_EQ(mine_->prefsWC(), nullptr);
    const auto lines = messages(capture);
    for (const char* line : {"couldn't instantiate prefs wc", "couldn't instantiate pm wc", "couldn't instantiate log wc",
                             "couldn't instantiate console wc", "couldn't instantiate console mini wc",
                             "couldn't instantiate onboarding wc"}) {
        EXPECT_TRUE(contains(lines, line)) << line;
    }
    EXPECT_FALSE(mine_->hasVisibleWindows());

    registerStubConsoles();
    registerLogScenes();
    mine_->showConsole();
    mine_->showLog();
    TWKAppConsoleController* console = mine_->consoleWC();
    ui::WindowController* log = mine_->logWC();
    ASSERT_NE(console, nullptr);
    ASSERT_NE(log, nullptr);
    // A window that belongs to none of the controllers. Console and log are open here while the
    // preferences are not, so the handlers are tried both with and without a window of their own.
    QWidget foreign;
    EventCapture notices;
    mine_->consoleWindowWillClose(&foreign);
    mine_->logWindowWillClose(&foreign);
    mine_->prefsWindowWillClose(&foreign);
    mine_->proxyManagerWindowWillClose(&foreign);
    const auto noticeLines = messages(notices);
    for (const char* line : {"Unexpected notifier in console windowWillClose:", "Unexpected notifier in log windowWillClose:",
                             "Unexpected notifier in prefs windowWillClose:", "Unexpected notifier in windowWillClose:"}) {
        EXPECT_TRUE(contains(noticeLines, line)) << line;
    }
    // A foreign notice must be logged and otherwise ignored, leaving the open controllers in
    // place.
    EXPECT_EQ(mine_->consoleWC(), console);
    EXPECT_EQ(mine_->logWC(), log);
}

TEST_F(WindowsTest, KillSwitchLocksTheConsoleInFront) {
    registerStubConsoles();
    // No console is open yet, so locking has to create and show one.
    mine_->lockConsoleForKillSwitch(true);
    TWKAppConsoleController* console = mine_->consoleWC();
    ASSERT_NE(console, nullptr);
    EXPECT_TRUE(console->isWindowVisible());
    EXPECT_EQ(console->alertMode(), 1);
    EXPECT_TRUE(console->window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // While locked, closing must have no effect. settle() runs first so that a deferred removal
    // would have happened before the checks.
    console->close();
    settle();
    EXPECT_TRUE(console->isWindowVisible());
    EXPECT_EQ(mine_->consoleWC(), console);

    // Unlocking clears both the alert mode and the stay-on-top flag, after which the same close
    // works and the controller is dropped.
    mine_->lockConsoleForKillSwitch(false);
    EXPECT_EQ(console->alertMode(), 0);
    EXPECT_FALSE(console->window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    console->close();
    settle();
    EXPECT_EQ(mine_->consoleWC(), nullptr);
}

}  // namespace
