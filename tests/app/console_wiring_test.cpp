// The full console inside the program: its scenes, the engine and shell seams installed as main installs
// them, the kill-switch overlay driven by the helper, the shell's queries and the adapter.
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include <tuple>

#include "app/TWKAppScenes.hpp"
#include "app/TWKConsoleWiring.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "app/support/TWKBeep.hpp"
#include "app_support.hpp"
#include "console/TWKConsoleBackgrounds.hpp"
#include "console/TWKConsoleMiniVC.hpp"
#include "console/TWKConsoleMiniViews.hpp"
#include "console/TWKConsoleMiniWC.hpp"
#include "console/TWKConsoleMiniWindow.hpp"
#include "console/TWKConsolePrefs.hpp"
#include "console/TWKConsolePlaceholders.hpp"
#include "console/TWKConsoleSeams.hpp"
#include "console/TWKConsoleWC.hpp"
#include "console/TWKConsoleWindow.hpp"
#include "console/TWKMConsoleVC.hpp"
#include "console/TWKSwitchControl.hpp"
#include "diagnostics/TWKPingVC.hpp"
#include "diagnostics/TWKKillSwitchVC.hpp"
#include "globe/TWKGlobeVC.hpp"
#include "ui/Storyboard.hpp"

namespace {

using namespace twk::test;
using platform::Value;

// Uses the real TWKMAppDelegate in place of the recording one, so console windows are really made.
// delegate_ stays null, and TearDown takes mine_ down itself.
class ConsoleWiringTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // Every scene of the program, registered once as main registers them.
        scenes_.reset();
        // The storyboard that AppTest filled has ended by now; adding these scenes to it could
        // register one twice, which aborts.
        scenes_.emplace();
        registerAppScenes();
        platform::Defaults& d = platform::Defaults::standard();
        // AppTest removed the stored values, so the registered table supplies them again; the two
        // settings below override it for these tests.
        d.registerDefaults(TWKAppDefaultDefaults());
        d.setBool(kTWKPrefsKillSwitch, false);
        // The program's globe is an OpenGL view, which the offscreen platform cannot make: off here.
        d.setBool(kTWKPrefsKeyConsoleShowGlobe, false);
        // A window frame saved by an earlier test would otherwise decide where the console opens.
        d.removeObjectForKey("windowFrame.tarnwick-console");
        ASSERT_TRUE(startHelper());
        makeCenter();
        std::atomic<bool> loaded{false};
        center_->loadWithCB([&](platform::ErrorPtr) { loaded = true; });
        // The tests begin once the load has called back, whether or not it gave an error.
        ASSERT_TRUE(pumpUntil([&] { return loaded.load(); }));
        mine_ = std::make_unique<TWKMAppDelegate>(environment());
        // The delegate is made shared before the seams are installed on it, and the centre it was
        // given is already loaded.
        TWKMAppDelegate::setSharedAppDelegate(mine_.get());
        TWKInstallConsoleSeams(*mine_);
    }
    void TearDown() override {
        // Null when an ASSERT in SetUp ended it early; TearDown still runs then.
        if (mine_ != nullptr) {
            // Observations end first, then the shared pointer is cleared, and the queue is drained
            // while the delegate still exists, so queued work does not find it destroyed.
            mine_->tearDownObservations();
            TWKMAppDelegate::setSharedAppDelegate(nullptr);
            platform::dispatch::drainMain();
            mine_.reset();
            QCoreApplication::processEvents();
        }
        AppTest::TearDown();
    }
    // Qt events can queue work on the main queue and the other way round, so both are run in turn.
    // Four rounds let such a chain pass, and the fixed count ends the loop even if work keeps
    // coming.
    void settle() {
        for (int i = 0; i < 4; ++i) {
            QCoreApplication::processEvents();
            platform::dispatch::drainMain();
        }
    }
    // Null both when there is no full console and when the controller has another type, so a test
    // for null covers the two cases.
    TWKConsoleWC* console() { return dynamic_cast<TWKConsoleWC*>(mine_->consoleWC()); }
    // Searches all requests received so far. A request without data is passed over before its
    // "onoff" is read.
    bool sentKillSwitchOff() {
        for (const FakeHelperRequest& r : helper_->requests()) {
            if (r.command == kTWKCtlCommandKillSwitch && r.data && (*r.data)["onoff"] == Value(false)) return true;
        }
        return false;
    }

    std::unique_ptr<TWKMAppDelegate> mine_;
};

TEST_F(ConsoleWiringTest, ScenesAndTheCentre) {
    // Asked before showConsole() so that the view found later is known to come from the console
    // made here.
    EXPECT_EQ(TWKConsoleAppServices::shared().consoleContentView(), nullptr) << "no full console yet";
    mine_->showConsole();
    TWKConsoleWC* wc = console();
    ASSERT_NE(wc, nullptr) << "the full console is the program's Console scene";
    auto* vc = dynamic_cast<TWKMConsoleVC*>(wc->contentViewController());
    ASSERT_NE(vc, nullptr);
    EXPECT_TRUE(wc->isWindowVisible());
    EXPECT_EQ(TWKConsoleAppServices::shared().consoleContentView(), static_cast<QWidget*>(vc->consoleBG()));

    // The engine the consoles see is the delegate's centre.
    EXPECT_EQ(&TWKConsoleEngine::shared().observable(), static_cast<platform::Observable*>(center_.get()));
    TWKProxyServerPtr de1 = TWKProxyServer::initWithJSONDict(Value{
        {"proxyType", 1}, {"shortName", "de1"}, {"hostname", "de1.tarnwick.test"}, {"IP", "192.0.2.11"}, {"serviceTypes", 7}});
    TWKProxyCollection::sharedProxyCollection().addProxy(de1, false);
    platform::Defaults::standard().setInteger(kTWKPrefsConnMode, TWKConnModeHTTPProxy);
    EXPECT_FALSE(vc->onOffSwitch()->isOn());
    // The state goes straight into the centre without a request to the helper. The switch is
    // waited for rather than read at once.
    center_->populateStateFromCtlDictionary(FakeHelper::statusFixture(
        Value{{"http", {{"enable", 1}, {"server", "192.0.2.11"}, {"port", 5002}}}}, {"10.0.0.53"}, Value::object()));
    ASSERT_TRUE(pumpUntil([&] { return vc->onOffSwitch()->isOn(); }));
    EXPECT_TRUE(vc->onOffSwitch()->isBlue());

    // "ConsoleMini" is the mini console (a second registration of the scene would have aborted SetUp).
    mine_->showConsoleMini();
    auto* mini = dynamic_cast<TWKConsoleMiniWC*>(mine_->consoleMiniWC());
    ASSERT_NE(mini, nullptr);
    EXPECT_EQ(mini->window()->objectName(), "consoleMiniWindow");
    settle();
}

// Moves the window through a full, mini and full sequence and checks that position passes both
// ways. The mini window is moved in between, so a full console that merely remembered (100, 200)
// would fail.
TEST_F(ConsoleWiringTest, MiniHandOverKeepsTheDiscsCorner) {
    mine_->showConsole();
    ASSERT_NE(console(), nullptr);
    console()->window()->move(100, 200);
    settle();
    mine_->showConsoleMini();
    settle();
    auto* mini = dynamic_cast<TWKConsoleMiniWC*>(mine_->consoleMiniWC());
    ASSERT_NE(mini, nullptr);
    EXPECT_TRUE(mini->isWindowVisible());
    EXPECT_EQ(mini->miniWindow()->frame().topLeft(), QPoint(100, 200));
    // The window is larger than the visible frame by 16 on the left and the top: 100 - 16 = 84 and
    // 200 - 16 = 184.
    EXPECT_EQ(mini->miniWindow()->geometry().topLeft(), QPoint(84, 184)) << "the margins";
    EXPECT_EQ(mine_->consoleWC(), nullptr) << "the full console closed";
    // Moves the frame and keeps its size, so the corner is the one thing that changes.
    mini->miniWindow()->setFrame(QRect(QPoint(140, 260), mini->miniWindow()->frame().size()));
    mine_->showConsole();
    settle();
    ASSERT_NE(console(), nullptr);
    EXPECT_EQ(console()->window()->frameGeometry().topLeft(), QPoint(140, 260)) << "the disc's corner";
    EXPECT_FALSE(mini->isWindowVisible());
}

TEST_F(ConsoleWiringTest, MiniGearMenuAndPingQuery) {
    platform::Defaults::standard().setBool(kTWKPrefsConsoleMiniFloat, true);
    mine_->showConsoleMini();
    settle();
    auto* mini = dynamic_cast<TWKConsoleMiniWC*>(mine_->consoleMiniWC());
    ASSERT_NE(mini, nullptr);
    // The setting was stored before the window was made, so this checks that it is read on
    // opening.
    EXPECT_EQ(mini->level(), ui::WindowLevel::Floating);
    TWKConsoleGearMenuView* gear = mini->miniVC()->gearBtn();
    const QPointF centre(gear->width() / 2.0, gear->height() / 2.0);
    // The first pass repeats the value already set and the second changes it with the window open,
    // so a menu that kept its first check mark would fail.
    for (bool floating : {true, false}) {
        platform::Defaults::standard().setBool(kTWKPrefsConsoleMiniFloat, floating);
        settle();
        twk::test::press(gear, centre);
        twk::test::release(gear, centre);
        QMenu* menu = gear->menu();
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(menu->title(), "Tarnwick");
        QAction* full = nullptr;
        QAction* floatItem = nullptr;
        // Items are found by their text, so their order in the menu does not matter.
        for (QAction* action : menu->actions()) {
            if (action->text() == "Full window") full = action;
            if (action->text() == "Float window atop others") floatItem = action;
        }
        ASSERT_NE(full, nullptr);
        ASSERT_NE(floatItem, nullptr);
        EXPECT_EQ(floatItem->isChecked(), floating);
        // Closes the menu so that the next pass opens it again by a press.
        menu->hide();
    }

    // The delegate asks both consoles: a ping test in either one is running, whether or not the other
    // console was made.
    mine_->showConsole();
    settle();
    ASSERT_NE(mine_->consoleWC(), nullptr);
    auto* miniPing = dynamic_cast<TWKPingVC*>(mini->miniVC()->pingVC());
    // The cast also checks that accessory mode 3 is the ping page.
    auto* fullPing = dynamic_cast<TWKPingVC*>(console()->consoleVC()->vcForAccessoryMode(3));
    ASSERT_NE(miniPing, nullptr);
    ASSERT_NE(fullPing, nullptr);
    EXPECT_FALSE(mine_->isRunningAPingTest());
    // One console pings at a time, so each answer of true can come from that console alone.
    miniPing->startPingingAll(nullptr);
    EXPECT_EQ(miniPing->pingTestState(), 1);
    EXPECT_TRUE(mine_->isRunningAPingTest()) << "the mini console pinging";
    // Moves the test's clock instead of waiting. After 6.3 the ping state has gone from 1 to 3 and
    // the query answers false again.
    time().advance(6.3);
    settle();
    EXPECT_EQ(miniPing->pingTestState(), 3);
    EXPECT_FALSE(mine_->isRunningAPingTest());
    fullPing->startPingingAll(nullptr);
    EXPECT_EQ(fullPing->pingTestState(), 1);
    EXPECT_TRUE(mine_->isRunningAPingTest()) << "the full console pinging, the mini console idle";
    time().advance(6.3);
    settle();
    EXPECT_FALSE(mine_->isRunningAPingTest());
}

TEST_F(ConsoleWiringTest, KillSwitchOverlay) {
    // Has to come before the push, so that the delegate is observing when the kill switch changes.
    // The test does not open a console: the push alone brings it up.
    mine_->buildUpObservations();
    helper_->push(std::string(kTWKCtlPushKillSwitchChanged), Value{{"onoff", true}});
    // The console appears some time after the push, so its pointer is tested before the alert mode
    // is read.
    ASSERT_TRUE(pumpUntil([&] { return console() != nullptr && console()->alertMode() == 1; }));
    settle();
    TWKConsoleWC* wc = console();
    QWidget* window = wc->window();
    EXPECT_TRUE(wc->isWindowVisible());
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    ui::ViewController* overlay = wc->consoleVC()->killSwitchVC();
    ASSERT_NE(overlay, nullptr);
    EXPECT_NE(dynamic_cast<TWKKillSwitchVC*>(overlay), nullptr) << "the program's kill-switch pane";
    EXPECT_EQ(overlay->view()->parentWidget(), window);
    // The overlay fills the whole window, leaving none of the console's own controls uncovered.
    EXPECT_EQ(overlay->view()->geometry(), window->rect());
    EXPECT_TRUE(overlay->view()->isVisible());
    expectPlainTextLabels(window);

    // Not closable while locked.
    window->close();
    settle();
    EXPECT_TRUE(wc->isWindowVisible());
    EXPECT_EQ(mine_->consoleWC(), wc);

    // Turning the overlay's switch on turns the kill switch off through the helper.
    auto* internet = ui::outlet<TWKSwitchControl>(overlay->view(), "internetSwitch");
    ASSERT_NE(internet, nullptr);
    EXPECT_TRUE(internet->isVisible());
    // The switch shows internet access, the reverse of the kill switch: off while the machine is
    // locked, on to ask for the lock to end.
    EXPECT_FALSE(internet->isOn());
    const QPointF middle(internet->width() / 2.0, internet->height() / 2.0);
    press(internet, middle);
    release(internet, middle);
    EXPECT_TRUE(internet->isOn());
    // The switch turns at once; the request to the helper is looked for after the clock has moved
    // by 0.25.
    time().advance(0.25);
    ASSERT_TRUE(pumpUntil([&] { return sentKillSwitchOff(); }));

    // A QPointer becomes null when its object is destroyed, so this tells a deleted overlay from a
    // hidden one.
    QPointer<QObject> gone = overlay;
    // The test sends the helper's answer itself; after this push the alert mode goes from 1 to 0
    // and the overlay and the stay-on-top flag go with it.
    helper_->push(std::string(kTWKCtlPushKillSwitchChanged), Value{{"onoff", false}});
    ASSERT_TRUE(pumpUntil([&] { return wc->alertMode() == 0; }));
    settle();
    EXPECT_TRUE(gone.isNull());
    EXPECT_EQ(wc->consoleVC()->killSwitchVC(), nullptr);
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}

TEST_F(ConsoleWiringTest, QueriesAndAdapter) {
    mine_->showConsole();
    TWKConsoleWC* wc = console();
    ASSERT_NE(wc, nullptr);
    ui::ViewController* pingVC = wc->consoleVC()->vcForAccessoryMode(3);
    auto* ping = dynamic_cast<TWKPingVC*>(pingVC);
    ASSERT_NE(ping, nullptr) << "the diagnostics library's ping page";
    EXPECT_FALSE(wc->isRunningAPingTest());
    ping->startPingingAll(nullptr);
    EXPECT_EQ(ping->pingTestState(), 1);
    EXPECT_TRUE(wc->isRunningAPingTest());
    // The same question asked through the shared services, which must reach this console's ping
    // page.
    EXPECT_TRUE(TWKConsoleAppServices::shared().isRunningAPingTest()) << "through the adapter";
    time().advance(6.3);
    EXPECT_EQ(ping->pingTestState(), 3);
    EXPECT_FALSE(wc->isRunningAPingTest());
    EXPECT_FALSE(wc->isRunningASpeedTest());

    TWKConsoleAppServices& services = TWKConsoleAppServices::shared();
    {
        // The block limits the counter to this one beep.
        TWKBeep::ScopedCounter beeps;
        services.beep();
        EXPECT_EQ(beeps.count(), 1);
    }
    // A globe may exist already, and loadGlobeVC() returns true only when it makes one. Either way
    // there is one afterwards, so the second call below must return false.
    if (services.globeVC() == nullptr) {
        EXPECT_TRUE(services.loadGlobeVC());
    }
    // The program's globe is the real controller.
    EXPECT_NE(dynamic_cast<TWKGlobeVC*>(services.globeVC()), nullptr);
    EXPECT_FALSE(services.loadGlobeVC()) << "one globe at a time";
    // The caller owns the menu, which is deleted at the end of the test.
    std::unique_ptr<QMenu> gear = services.gearMenu();
    ASSERT_NE(gear, nullptr);
    EXPECT_FALSE(gear->actions().isEmpty());
    const std::optional<QUrl> account = services.accountURL();
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ(account->scheme(), "https");
}

TEST_F(ConsoleWiringTest, CloseButtonReleasesTheConsole) {
    mine_->showConsole();
    TWKConsoleWC* wc = console();
    ASSERT_NE(wc, nullptr);
    // Taken before the click, because "wc" must not be used once the controller is gone.
    QPointer<QObject> controller = wc;
    auto* close = ui::outlet<QToolButton>(wc->window(), "close");
    ASSERT_NE(close, nullptr);
    // Goes through the window's own button, so its connection to the closing is tested too.
    close->click();
    settle();
    EXPECT_TRUE(controller.isNull());
    EXPECT_EQ(mine_->consoleWC(), nullptr);
    // The shared services must not hand out a view of the closed console.
    EXPECT_EQ(TWKConsoleAppServices::shared().consoleContentView(), nullptr);
    // A new console comes up clean.
    mine_->showConsole();
    // The delegate no longer holds a controller at this point, so showConsole() has to build a new
    // one.
    ASSERT_NE(console(), nullptr);
    EXPECT_TRUE(console()->isWindowVisible());
}

}  // namespace
