// The full console: sizes and pages, the view-mode animation, the globe, the engine flow and the controls,
// the busy delay, the connection-type colours, the error bar, the IPv6 setting, the kill-switch overlay,
// the observations, the forced-dark look, full screen, the demonstrations, outside text and pictures.
#include <gtest/gtest.h>

#include <QtCore/QPointer>
#include <QtCore/QThread>
#include <QtGui/QEnterEvent>
#include <QtGui/QWindow>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLayout>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "ConsoleFixtureServers.hpp"
#include "FakeConsoleAppServices.hpp"
#include "FakeConsoleEngine.hpp"
#include "console/TWKAlertBar.hpp"
#include "console/TWKAppConsoleController.hpp"
#include "console/TWKConsoleBackgrounds.hpp"
#include "console/TWKConsoleCells.hpp"
#include "console/TWKConsoleNotifications.hpp"
#include "console/TWKConsolePaneStrip.hpp"
#include "console/TWKConsolePlaceholders.hpp"
#include "console/TWKConsoleScenes.hpp"
#include "console/TWKConsoleWC.hpp"
#include "console/TWKConsoleWindow.hpp"
#include "console/TWKMConsoleVC.hpp"
#include "console/TWKMultiStatusView.hpp"
#include "console/TWKProxyPopUpButton.hpp"
#include "console/TWKSwitchControl.hpp"
#include "core/TWKNetworkStateDescription.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyService.hpp"
#include "event_capture.hpp"
#include "platform/notifications.hpp"
#include "support/ConsoleFixtures.hpp"
#include "ui/Appearance.hpp"
#include "ui/Render.hpp"
#include "ui/UiTest.hpp"

namespace {

using twk::test::ConsoleFixtureServers;
using twk::test::FakeConsoleAppServices;
using twk::test::FakeConsoleEngine;
using twk::test::uniqueColor;

// The console appends the engine's state number to this text, so counting matches by prefix and
// reading the state needs the whole string: after a change to state 3 the line ends in "3".
constexpr const char* kUpdateLine = "Updating console in response to a state change. New state: ";

// Counts the captured events that have exactly this level and begin with the text. The level is
// matched for equality, not as a threshold, so the same words logged at another level do not
// count. The tests ask for level 1 on progress lines and level 8 on failures.
int linesStartingWith(const twk::test::EventCapture& capture, int level, std::string_view text) {
    int n = 0;
    // The conditional binds looser than the comparisons and the &&, so this adds 1 only when both
    // the level and the prefix match.
    for (const QVEventPtr& e : capture.newEvents()) n += e->level() == level && e->string().starts_with(text) ? 1 : 0;
    return n;
}

// Flattens recorded calls to "name args" strings so that a whole sequence, order included, can be
// compared in one expectation. A call without arguments gives the bare name with no trailing
// space, and one with an argument gives text such as "setViewModeShift 1".
std::vector<std::string> callNames(const std::vector<TWKPlaceholderCall>& calls) {
    std::vector<std::string> names;
    for (const TWKPlaceholderCall& c : calls) names.push_back(c.name + (c.args.empty() ? "" : " " + c.args));
    return names;
}

// An engine whose IPv6 command fails.
class FailingIPv6Engine : public FakeConsoleEngine {
public:
    // Hands the base class the request but no callback, then answers the caller itself, so the
    // error below is the one answer the console gets. The answer comes synchronously, before this
    // method returns.
    void ctlSetIPv6Mode(int32_t mode, const std::optional<QVIPAddress>& a, const std::optional<QVIPAddress>& g,
                        TWKCenter::ErrorCallback cb) override {
        FakeConsoleEngine::ctlSetIPv6Mode(mode, a, g, nullptr);
        if (cb) cb(platform::makeError("FakeHelper", 7, std::string("set-ipv6 refused")));
    }
};

// Counts the rebuilds of a pop-up's menu on the GUI thread: each rebuild makes one child (an item) per entry.
class RebuildCounter : public QObject {
public:
    // The filter sees children added from here on, so a counter made after open() leaves out the
    // first filling of the menu. The button must outlive calls to rebuilds(), which reads its
    // current entries.
    explicit RebuildCounter(TWKPopUpButton* button) : button_(button) { button->installEventFilter(this); }
    // Divides the children added since construction by the entries present now: two rebuilds of a
    // 5-entry menu add 10 children, and 10 / 5 is 2. The result is whole only if each counted
    // rebuild made as many entries as the menu holds now, so a change in the number of entries
    // between two rebuilds would give a fraction. An empty menu gives 0 and avoids the division.
    double rebuilds() const {
        const auto items = button_->itemArray().size();
        return items == 0 ? 0 : static_cast<double>(added_) / static_cast<double>(items);
    }
    bool offThread() const { return offThread_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The item is still being made when it is added, so it is not a QAction yet.
        if (watched == button_ && event->type() == QEvent::ChildAdded) {
            ++added_;
            // Qt sends ChildAdded directly while the child is being attached, so the current
            // thread here is the one that is building the menu. The flag stays set once raised,
            // and a later rebuild on the right thread does not hide an earlier wrong one.
            if (QThread::currentThread() != qApp->thread()) offThread_ = true;
        }
        // False lets the event go on to the button, so counting does not alter what it does.
        return false;
    }

private:
    TWKPopUpButton* button_;
    int added_ = 0;
    bool offThread_ = false;
};

// Runs a real console window against a fake engine, fake shell services and placeholder panes and
// globe. A test writes preferences, calls open(), then changes a preference or the engine's state
// and lets settle() deliver the queued work. Timed behaviour moves only when the test advances
// time(), so animation frames and delays can be checked at exact moments. The scopes that publish
// the fakes must be in place before open() and must last until the console is gone.
class ConsoleFullTest : public twk::test::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        resources_.emplace();
        servers_.fillStore();
        // The scopes are optionals so that they can be opened here and closed in a chosen order in
        // TearDown, and so that a test can swap the engine between the two.
        engineScope_.emplace(*engine_);
        servicesScope_.emplace(services_);
        storyboard_.emplace();
        registerConsoleScenes();
        registerConsolePlaceholderPanes();
        registerConsolePlaceholderGlobe();
        // Answers false when a globe is already held, which is not a failure to have one:
        // services_.globe is still set, and the console is expected to show it. Only a new globe
        // gives true.
        services_.onLoadGlobe = [this] {
            if (globe_ != nullptr) return false;
            globe_ = std::make_unique<TWKConsolePlaceholderGlobe>();
            services_.globe = globe_.get();
            return true;
        };
        services_.onUnloadGlobe = [this] {
            // The shared pointer is cleared before the globe is destroyed, so nobody can reach a
            // deleted globe through the services.
            services_.globe = nullptr;
            globe_.reset();
            return true;
        };
        // The standard defaults are shared by the tests in the process, so the values the console
        // reads are written afresh here and do not depend on what an earlier test left. The
        // starting point is view mode 1, no globe, animation on, connection mode 1 and IPv6
        // management 0.
        platform::Defaults& d = platform::Defaults::standard();
        d.setInteger(kTWKPrefsKeyConsoleViewMode, 1);
        d.setBool(kTWKPrefsKeyConsoleShowGlobe, false);
        d.setBool(kTWKPrefsAnimate, true);
        d.setInteger(kTWKPrefsConnMode, 1);
        d.setInteger(kTWKPrefsIPv6Management, 0);
        settle();
    }
    void TearDown() override {
        // The console goes first, and settle() then runs its deferred deletions while the engine,
        // the services and the globe still exist. Closing the scopes earlier would let that
        // clean-up meet fakes that are already gone.
        wc_.reset();
        settle();
        // Same order as in the unload hook: the borrowed pointer is dropped, then the globe it
        // points to.
        services_.globe = nullptr;
        globe_.reset();
        storyboard_.reset();
        servicesScope_.reset();
        engineScope_.reset();
        servers_.emptyStore();
        resources_.reset();
        UiTest::TearDown();
    }

    // Delivers queued work without moving the test clock. processEvents() does not carry out
    // deleteLater() requests made outside a running event loop, so those are sent explicitly.
    // Handling one event may post another, such as a layout request after a resize, and the four
    // rounds let short chains of that kind finish.
    static void settle() {
        for (int i = 0; i < 4; ++i) {
            QApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    static platform::Defaults& defaults() { return platform::Defaults::standard(); }
    // Writes the preference and lets the observers' queued work run, so the expectations that
    // follow see the result. Before open() the tests can write to defaults() directly, as there is
    // no console to react yet.
    static void set(const char* key, int64_t value) {
        defaults().setInteger(key, value);
        settle();
    }

    // Builds the console from the storyboard, takes ownership of it in wc_ and shows it.
    // Preferences and engine state that the first show should reflect have to be set before this
    // call. The returned reference is valid until wc_ is reset, which a test can do to close one
    // console and open another.
    TWKConsoleWC& open() {
        std::unique_ptr<QObject> object = ui::Storyboard::open("Console")->instantiateInitialController();
        // release() gives up ownership before the cast, and wc_ takes it over under the concrete
        // type.
        wc_.reset(qobject_cast<TWKConsoleWC*>(object.release()));
        EXPECT_NE(wc_, nullptr);
        wc_->showWindow();
        settle();
        return *wc_;
    }
    TWKMConsoleVC& vc() { return *wc_->consoleVC(); }
    QWidget* window() { return wc_->window(); }
    // Gives the placeholder for an accessory mode, which offers recorded calls and a settable ping
    // state. It works because SetUp registers the placeholder panes, and it yields null if the
    // controller for that mode is of another type.
    TWKConsolePlaceholderPane* pane(int mode) {
        return dynamic_cast<TWKConsolePlaceholderPane*>(vc().vcForAccessoryMode(mode));
    }
    // Describes a connection through the server's OpenVPN service. The result can serve as the
    // active or the standby spec, and two calls for one server give two separate objects.
    TWKNetworkStateDescriptionPtr openVPNSpec(const TWKProxyServerPtr& server) {
        auto spec = std::make_shared<TWKMutableNetworkStateDescription>();
        spec->setProxy(server->serviceForType(TWKServiceTypeOpenVPN));
        return spec;
    }

    // The members are declared in the order they depend on each other. Destruction runs in
    // reverse, console first and resources last, which is the same order TearDown uses. A new
    // member that the console refers to belongs above wc_.
    std::optional<twk::test::ScopedConsoleResources> resources_;
    ConsoleFixtureServers servers_;
    // Held by pointer so that a test can replace it with a derived engine. The scope below refers
    // to the object, so it has to be closed before the engine is exchanged.
    std::unique_ptr<FakeConsoleEngine> engine_ = std::make_unique<FakeConsoleEngine>();
    std::optional<TWKConsoleEngine::ScopedShared> engineScope_;
    FakeConsoleAppServices services_;
    std::optional<TWKConsoleAppServices::ScopedShared> servicesScope_;
    std::optional<twk::test::ScopedStoryboard> storyboard_;
    std::unique_ptr<TWKConsolePlaceholderGlobe> globe_;
    std::unique_ptr<TWKConsoleWC> wc_;
};

// MARK: - Sizes and pages

TEST(ConsoleFullPure, SizesAndPages) {
    // The two heights are the expected ones without the error bar; the inner loop adds the bar's
    // 28 points where it applies.
    struct SizeCase {
        int heightClass;
        bool globe;
        int plain;
        int withGlobe;
    };
    // The globe imposes a height of 324 on classes 0 and 1 alike, while class 2 grows from 404 to
    // 504. With the bar, class 0 becomes 104 + 28 = 132 without the globe and 324 + 28 = 352 with
    // it. The width stays 404 throughout.
    for (const SizeCase& c : {SizeCase{0, false, 104, 324}, SizeCase{1, false, 190, 324}, SizeCase{2, false, 404, 504}}) {
        for (bool bar : {false, true}) {
            const int extra = bar ? 28 : 0;
            EXPECT_EQ(TWKMConsoleVC::sizeForHeight(c.heightClass, false, bar), QSize(404, c.plain + extra));
            EXPECT_EQ(TWKMConsoleVC::sizeForHeight(c.heightClass, true, bar), QSize(404, c.withGlobe + extra));
        }
    }
    // The bar is on in both rounds, which shows that the 28 points are not added to the zero size.
    for (bool globe : {false, true}) {
        EXPECT_EQ(TWKMConsoleVC::sizeForHeight(3, globe, true), QSize(0, 0)) << "class 3: the zero size";
    }
    // Modes 2, 3 and 4 share class 2, so moving between them slides the panes without resizing the
    // window. The values just outside the range, -1 and 5, fall back to class 0.
    const std::map<int, int> classes = {{-1, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 0}};
    for (const auto& [mode, heightClass] : classes) {
        EXPECT_EQ(TWKMConsoleVC::heightClassificationForViewMode(mode), heightClass) << "mode " << mode;
    }

    // The first three fields go into the rule; mode and rememberedAfter are what it should give
    // back.
    struct PageCase {
        int page;
        int current;
        int remembered;
        int mode;
        int rememberedAfter;
    };
    // Page 1 in mode 2 is a click on the page already open: it collapses to mode 0 and remembers
    // 2. The same page in mode 0 opens mode 2. Page 2 in mode 1 goes to mode 3, so a page normally
    // maps to page + 1. Page -1 in mode 0 reopens the remembered mode, 3 here, or mode 4 when the
    // memory is 0. Page 5 in mode 3 collapses and remembers 3.
    for (const PageCase& c : {PageCase{1, 2, 0, 0, 2}, PageCase{1, 0, 2, 2, 2}, PageCase{0, 0, 0, 1, 0},
                              PageCase{-1, 0, 0, 4, 0}, PageCase{-1, 0, 3, 3, 3}, PageCase{5, 3, 0, 0, 3},
                              PageCase{2, 1, 0, 3, 0}}) {
        const TWKViewModeDecision d = TWKMConsoleVC::pageRule(c.page, c.current, c.remembered);
        EXPECT_EQ(d.mode, c.mode) << "page " << c.page << " in mode " << c.current;
        EXPECT_EQ(d.remembered, c.rememberedAfter) << "page " << c.page << " in mode " << c.current;
        // The expected mode differs from the current one in these seven rows, so changed has to be
        // true in each.
        EXPECT_EQ(d.changed, c.mode != c.current);
    }
}

TEST(ConsoleFullPure, FullScreenLayout) {
    // The three columns of 300 by 400 take 900 of the 1200 points, which leaves 150 on either
    // side, and (800 - 400) / 2 = 200 above and below. The status area spans the full width and
    // starts 15 points from the top.
    const TWKFullScreenRects r = TWKMConsoleVC::fullScreenLayout(QSize(1200, 800));
    EXPECT_EQ(r.ping, QRectF(150, 200, 300, 400));
    EXPECT_EQ(r.speed, QRectF(450, 200, 300, 400));
    EXPECT_EQ(r.testMatrix, QRectF(750, 200, 300, 400));
    EXPECT_EQ(r.status, QRectF(0, 15, 1200, 400));
}

// MARK: - View modes

TEST_F(ConsoleFullTest, ViewModeAnimationOneToTwo) {
    open();
    ASSERT_EQ(window()->size(), QSize(404, 190));
    // The strip holds one 404-point page per mode, so its offset is -404 times the mode: -404 for
    // mode 1, -808 for mode 2 and -1212 for mode 3.
    EXPECT_EQ(vc().paneStrip()->offset(), -404);
    set(kTWKPrefsKeyConsoleViewMode, 2);
    EXPECT_TRUE(vc().isHeightAnimating());
    // Height grows at a steady rate: 68 points in the first 3 ticks (190 to 258) and 136 in the
    // next 6 (to 394). A tenth full step would pass the target at about 417, so the last one is
    // cut to land on 404.
    time().advance(3.0 / 60);
    EXPECT_EQ(window()->height(), 258);
    time().advance(6.0 / 60);
    EXPECT_EQ(window()->height(), 394);
    time().advance(1.0 / 60);
    EXPECT_EQ(window()->height(), 404);
    EXPECT_EQ(window()->width(), 404);
    // Ten ticks have gone by, so this brings the total to 0.225 s, half of the 0.45 s slide. The
    // middle between -404 and -808 is -606. The height is already final by now, as it finishes
    // well before the slide does.
    time().advance(0.225 - 10.0 / 60);
    EXPECT_NEAR(vc().paneStrip()->offset(), -606, 15);
    time().advance(0.225);
    EXPECT_EQ(vc().paneStrip()->offset(), -808);
    EXPECT_EQ(window()->height(), 404);
    EXPECT_FALSE(vc().isHeightAnimating()) << "the ticker stops at 0.45 s";
    // The holder shown is the pane's and fills it, once the window has laid out its content.
    settle();
    EXPECT_EQ(vc().holder(2)->geometry(), QRect(0, 0, 404, 300));
    EXPECT_EQ(pane(2)->view()->geometry(), QRect(0, 0, 404, 300));
    // The 404 points divide into 22 for the title, 354 for the content and 28 for the picker: 22 +
    // 354 = 376 and 376 + 28 = 404.
    EXPECT_EQ(vc().bigMama()->geometry(), QRect(0, 22, 404, 354));
    EXPECT_EQ(vc().picker()->geometry(), QRect(0, 376, 404, 28));
}

TEST_F(ConsoleFullTest, ViewModeChangesWithinAClassOrWithoutAnimation) {
    // Modes 2 and 3 are in the same height class, so only the strip has to move, from -808 to
    // -1212, and the height ticker must stay idle.
    defaults().setInteger(kTWKPrefsKeyConsoleViewMode, 2);
    open();
    set(kTWKPrefsKeyConsoleViewMode, 3);
    EXPECT_FALSE(vc().isHeightAnimating());
    time().advance(0.1);
    EXPECT_EQ(window()->height(), 404);
    EXPECT_LT(vc().paneStrip()->offset(), -808);
    EXPECT_GT(vc().paneStrip()->offset(), -1212);
    // Brings the total to 0.5 s, past the end of the 0.45 s slide.
    time().advance(0.4);
    EXPECT_EQ(vc().paneStrip()->offset(), -1212);
    EXPECT_EQ(window()->height(), 404);

    // With animation off the new height and offset must be in place after settle() alone; the
    // clock is not advanced before the checks.
    defaults().setBool(kTWKPrefsAnimate, false);
    set(kTWKPrefsKeyConsoleViewMode, 0);
    EXPECT_EQ(window()->height(), 104) << "applied at once";
    EXPECT_EQ(vc().paneStrip()->offset(), 0);
    EXPECT_FALSE(vc().isHeightAnimating());
}

TEST_F(ConsoleFullTest, SecondChangeReplacesTheRunningTween) {
    open();
    set(kTWKPrefsKeyConsoleViewMode, 2);
    // Stops partway, so the next change arrives while both the height and the slide are still
    // moving.
    time().advance(0.1);
    const int midway = window()->height();
    EXPECT_GT(midway, 190);
    EXPECT_LT(midway, 404);
    set(kTWKPrefsKeyConsoleViewMode, 0);
    // Counts tweens that run, not tweens that exist, as a stopped one may still be a child of the
    // controller. Two running at once would both write the strip's offset.
    int running = 0;
    for (ui::Tween* tween : vc().findChildren<ui::Tween*>()) running += tween->isRunning() ? 1 : 0;
    EXPECT_EQ(running, 1) << "one slide";
    time().advance(1.0 / 60);
    EXPECT_LT(window()->height(), midway) << "the new tween starts from where the old one was";
    time().advance(0.5);
    EXPECT_EQ(window()->height(), 104);
    EXPECT_EQ(vc().paneStrip()->offset(), 0);
    EXPECT_FALSE(vc().isHeightAnimating());
}

TEST_F(ConsoleFullTest, PageStripClicks) {
    defaults().setInteger(kTWKPrefsKeyConsoleViewMode, 2);
    open();
    // Page 1 belongs to mode 2, the mode now open, so the click collapses the console. The
    // preference is read before settle(), which requires the click to write it synchronously.
    vc().sectionPickerClickedPage(vc().picker(), 1);
    EXPECT_EQ(defaults().integerForKey(kTWKPrefsKeyConsoleViewMode), 0);
    EXPECT_EQ(vc().viewModeBeforeCollapse(), 2);
    settle();
    // Page -1 in mode 0 returns to the remembered mode, so the 2 stored by the collapse comes
    // back.
    vc().sectionPickerClickedPage(vc().picker(), -1);
    EXPECT_EQ(defaults().integerForKey(kTWKPrefsKeyConsoleViewMode), 2);
    settle();
    EXPECT_EQ(vc().picker()->stateForPage(1), TWKPickerStateLit);
    EXPECT_EQ(vc().picker()->stateForPage(0), 0);
    // The picker's globe and gear clicks are handed on to the shell services, so the fake's
    // counters are checked and not the window.
    vc().sectionPickerClickedGlobe(vc().picker());
    EXPECT_EQ(services_.toggleGlobeCalls, 1);
    vc().sectionPickerClickedGear(vc().picker(), nullptr);
    vc().sectionPickerClickedGear(vc().picker(), nullptr);
    EXPECT_EQ(services_.gearMenuCalls, 2);
    EXPECT_EQ(vc().gearMenu(), services_.lastGearMenu.data()) << "the last menu is kept";
    // Opening the menu must also clear the pressed target, or the picker would go on as if the
    // mouse were still down on it.
    EXPECT_EQ(vc().picker()->mouseWentDownOnPage(), TWKPickerTargetNone);
    vc().gearMenu()->hide();
}

// MARK: - Globe

TEST_F(ConsoleFullTest, GlobeOnAndOff) {
    defaults().setInteger(kTWKPrefsKeyConsoleViewMode, 3);
    open();
    defaults().setBool(kTWKPrefsKeyConsoleShowGlobe, true);
    settle();
    // Animation is enabled in this test, yet the size is final without any clock advance, so the
    // globe setting takes a different path from a view-mode change.
    EXPECT_EQ(window()->size(), QSize(404, 504)) << "at once";
    ASSERT_NE(globe_, nullptr);
    EXPECT_TRUE(vc().globeShown());
    QWidget* globeView = globe_->globeView();
    // Qt keeps child widgets in stacking order with the lowest first. The cast skips children that
    // are not widgets, such as a layout, so the first hit is the widget drawn beneath its
    // siblings.
    QWidget* first = nullptr;
    for (QObject* child : vc().consoleBG()->children()) {
        if ((first = qobject_cast<QWidget*>(child)) != nullptr) break;
    }
    EXPECT_EQ(first, globeView) << "the bottom-most child of the background";
    EXPECT_EQ(globeView->geometry(), vc().consoleBG()->rect());
    EXPECT_TRUE(wc_->consoleWindow()->forceDark());
    EXPECT_TRUE(ui::Appearance::isForcedDark(window()));
    int cells = 0;
    for (QWidget* w : window()->findChildren<QWidget*>()) {
        // The styling interface is not a QObject type that findChildren could look for, so every
        // widget is fetched and then tested with dynamic_cast.
        if (auto* cell = dynamic_cast<TWKConsoleCellStyleable*>(w)) {
            ++cells;
            EXPECT_EQ(cell->consoleCellStyle(), 1) << w->objectName().toStdString();
            EXPECT_EQ(cell->bezelStyle(), 6);
        }
    }
    // Without this the loop above would pass even if no widget in the window had the interface.
    EXPECT_GT(cells, 0);

    // Turning the setting off runs the unload hook, which destroys the globe. The globeView
    // pointer taken above must not be used from here on.
    defaults().setBool(kTWKPrefsKeyConsoleShowGlobe, false);
    settle();
    EXPECT_EQ(services_.unloadGlobeCalls, 1);
    EXPECT_EQ(globe_, nullptr);
    EXPECT_FALSE(vc().globeShown());
    EXPECT_EQ(window()->size(), QSize(404, 404));
    EXPECT_FALSE(wc_->consoleWindow()->forceDark());
    for (QWidget* w : window()->findChildren<QWidget*>()) {
        if (auto* cell = dynamic_cast<TWKConsoleCellStyleable*>(w)) {
            EXPECT_EQ(cell->consoleCellStyle(), 0);
        }
    }
}

TEST_F(ConsoleFullTest, GlobeThatCannotLoad) {
    services_.onLoadGlobe = [] { return false; };
    defaults().setInteger(kTWKPrefsKeyConsoleViewMode, 2);
    defaults().setBool(kTWKPrefsKeyConsoleShowGlobe, true);
    // The load is attempted while the console opens, so the capture has to exist before open() to
    // see the failure.
    twk::test::EventCapture capture;
    open();
    EXPECT_GE(linesStartingWith(capture, 8, "Unable to loadGlobe"), 1);
    EXPECT_FALSE(vc().globeShown());
    EXPECT_EQ(window()->height(), 504) << "sized by the setting";
}

TEST_F(ConsoleFullTest, GlobeStillHeldIsShownAndOutlivesTheConsole) {
    // With a globe already held the load hook answers false. The console has to look at the globe
    // the services hold and not at that answer alone, otherwise it would log a failure and show
    // nothing.
    globe_ = std::make_unique<TWKConsolePlaceholderGlobe>();
    services_.globe = globe_.get();
    defaults().setBool(kTWKPrefsKeyConsoleShowGlobe, true);
    twk::test::EventCapture capture;
    open();
    EXPECT_EQ(services_.loadGlobeCalls, 1);
    EXPECT_TRUE(vc().globeShown());
    EXPECT_EQ(linesStartingWith(capture, 8, "Unable to loadGlobe"), 0);
    QPointer<QWidget> view = globe_->globeView();
    EXPECT_EQ(view->parentWidget(), static_cast<QWidget*>(vc().consoleBG()));
    EXPECT_EQ(globe_->viewDidLoadCount(), 1);

    // A parent widget deletes its children, so the console has to detach the globe's view before
    // its background is destroyed. The QPointer turns null if the view is deleted along with it.
    wc_.reset();
    settle();
    ASSERT_NE(view, nullptr) << "the view stays with its controller";
    EXPECT_EQ(view->parentWidget(), nullptr);
    EXPECT_FALSE(view->isVisible());

    // A second console must take over the same view under its own background; the load count
    // staying at 1 shows that the view was not built again.
    open();
    EXPECT_EQ(globe_->globeView(), view.data());
    EXPECT_EQ(view->parentWidget(), static_cast<QWidget*>(vc().consoleBG()));
    EXPECT_EQ(globe_->viewDidLoadCount(), 1) << "no second load";
}

TEST_F(ConsoleFullTest, RepositionGlobeForViewModeChange) {
    // "now" holds the calls recorded by the time the method returns, and "nextTurn" those that
    // follow once the event queue runs. shift is the globe's value before the call.
    struct Case {
        const char* name;
        bool shown;
        int mode;
        double shift;
        bool animated;
        std::vector<std::string> now;
        std::vector<std::string> nextTurn;
    };
    // Mode 0 aims at shift 1 and mode 2 at shift 0. Going from 0 to 1 with animation replaces the
    // animation at once and sets the final value a turn later. If the shift already equals the
    // target, or animation is not wanted, the value is set directly. With the globe setting off
    // the globe is left alone, even though one exists.
    const std::vector<Case> cases = {
        {"collapsing", true, 0, 0.0, true, {"removeAnimations viewModeShift", "addAnimation viewModeShift"},
         {"setViewModeShift 1"}},
        {"already there", true, 2, 0.0, true, {"setViewModeShift 0"}, {}},
        {"not animated", true, 0, 0.0, false, {"setViewModeShift 1"}, {}},
        {"no globe", false, 0, 0.0, true, {}, {}},
        {"no globe, mode 2", false, 2, 1.0, false, {}, {}},
    };
    globe_ = std::make_unique<TWKConsolePlaceholderGlobe>();
    services_.globe = globe_.get();
    open();
    TWKAppConsoleController& controller = *wc_;
    for (const Case& c : cases) {
        defaults().setBool(kTWKPrefsKeyConsoleShowGlobe, c.shown);
        // Animation is off for the set-up, so that the console's own reaction to the new mode does
        // not leave animated work waiting that would mix with the call under test.
        defaults().setBool(kTWKPrefsAnimate, false);
        defaults().setInteger(kTWKPrefsKeyConsoleViewMode, c.mode);
        settle();
        // Turning the globe setting off runs the unload hook, which empties globe_. A fresh globe
        // is supplied so that the "no globe" rows can record any call made by mistake.
        if (globe_ == nullptr) {
            globe_ = std::make_unique<TWKConsolePlaceholderGlobe>();
            services_.globe = globe_.get();
        }
        globe_->setViewModeShift(c.shift);
        // Setting the shift is recorded as a call too, so the record is emptied after it.
        globe_->clearCalls();
        controller.repositionGlobeForViewModeChangeAnimated(c.animated);
        EXPECT_EQ(callNames(globe_->calls()), c.now) << c.name;
        // Only the animated row expects two calls, so the request's details are checked there: it
        // must start from the shift the globe had and end at 1.
        if (c.now.size() == 2) {
            ASSERT_EQ(globe_->animationRequests().size(), 1u);
            const TWKGlobeAnimationRequest& r = globe_->animationRequests().front();
            EXPECT_EQ(r.from, c.shift);
            EXPECT_EQ(r.to, 1.0);
            EXPECT_EQ(r.startTime, -1);
            EXPECT_DOUBLE_EQ(r.duration, 0.22);
            EXPECT_EQ(r.easingCurve, 4);
            EXPECT_EQ(r.identifier, "viewModeShift");
        }
        // Emptied before the queue runs, so what remains after settle() is just the deferred part.
        globe_->clearCalls();
        settle();
        EXPECT_EQ(callNames(globe_->calls()), c.nextTurn) << c.name;
    }
    // Two calls in a row: each removes before it adds.
    defaults().setBool(kTWKPrefsKeyConsoleShowGlobe, true);
    // Mode 0 with a shift of 0 makes the move necessary again, as in the "collapsing" row. Both
    // calls come before the queue runs, so the first one's deferred value has not been set when
    // the second reads the shift.
    defaults().setInteger(kTWKPrefsKeyConsoleViewMode, 0);
    settle();
    globe_->setViewModeShift(0.0);
    globe_->clearCalls();
    controller.repositionGlobeForViewModeChangeAnimated(true);
    controller.repositionGlobeForViewModeChangeAnimated(true);
    EXPECT_EQ(callNames(globe_->calls()),
              (std::vector<std::string>{"removeAnimations viewModeShift", "addAnimation viewModeShift",
                                        "removeAnimations viewModeShift", "addAnimation viewModeShift"}));
}

// MARK: - Engine flow and controls

TEST_F(ConsoleFullTest, EngineBurstFromAWorkerIsOneUpdate) {
    open();
    twk::test::EventCapture capture;
    const TWKNetworkStateDescriptionPtr b = openVPNSpec(servers_.de1);
    // The worker is joined before the GUI thread handles any event, so all five changes are made
    // before the console can react to the first. That makes one update the exact expectation and
    // not a matter of timing.
    std::thread worker([&] {
        engine_->setState(1);
        engine_->setStandbySpec(b);
        engine_->setState(3);
        engine_->setActiveSpec(b);
        engine_->setStandbySpec(nullptr);
    });
    worker.join();
    ASSERT_TRUE(twk::test::waitUntil([&] { return linesStartingWith(capture, 1, kUpdateLine) >= 1; }));
    settle();
    // The events are collected and not just counted, because the text shows which state was used:
    // 3, the last value, and not the 1 the worker set first.
    std::vector<QVEventPtr> updates;
    for (const QVEventPtr& e : capture.newEvents()) {
        if (e->level() == 1 && e->string().starts_with(kUpdateLine)) updates.push_back(e);
    }
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates.front()->string(), std::string(kUpdateLine) + "3");
    EXPECT_TRUE(vc().onOffSwitch()->isOn());
    EXPECT_TRUE(vc().onOffSwitch()->isBlue());
    EXPECT_EQ(vc().proxiesMenu()->titleOfSelectedItem(), QStringLiteral("DE-1"));
    EXPECT_TRUE(vc().proxiesMenu()->blue());
    EXPECT_TRUE(vc().onOffSwitch()->isEnabled());
    EXPECT_TRUE(vc().proxiesMenu()->isEnabled());
    EXPECT_TRUE(vc().btnConnTypeSocks()->isEnabled());
}

TEST_F(ConsoleFullTest, ControlStates) {
    open();
    // The first three fields are the engine's situation and the rest what the controls should show
    // for it.
    struct Case {
        int state;
        bool active;
        bool standby;
        bool on;
        bool blue;
        bool busy;
        bool enabled;
    };
    // State 1 is busy and disables the controls, and the switch follows the standby spec: on with
    // one, off without, even if a spec is still active. State 3 with an active spec is on and
    // blue, without one it is off. State 2 stays on but loses the blue and leaves the controls
    // usable. The rows share one console, so each also checks that the previous row leaves nothing
    // behind.
    for (const Case& c : {Case{1, false, true, true, false, true, false}, Case{3, true, false, true, true, false, true},
                          Case{3, false, false, false, false, false, true},
                          Case{2, true, false, true, false, false, true}, Case{1, true, false, false, false, true, false}}) {
        engine_->setActiveSpec(c.active ? openVPNSpec(servers_.de1) : nullptr);
        engine_->setStandbySpec(c.standby ? openVPNSpec(servers_.ipv6) : nullptr);
        engine_->setState(c.state);
        settle();
        const std::string name = "state " + std::to_string(c.state) + (c.active ? " active" : "") +
                                 (c.standby ? " standby" : "");
        EXPECT_EQ(vc().onOffSwitch()->isOn(), c.on) << name;
        EXPECT_EQ(vc().onOffSwitch()->isBlue(), c.blue) << name;
        EXPECT_EQ(vc().proxiesMenu()->blue(), c.blue) << name;
        EXPECT_EQ(vc().onOffSwitch()->isBusy(), c.busy) << name;
        EXPECT_EQ(vc().onOffSwitch()->isEnabled(), c.enabled) << name;
        EXPECT_EQ(vc().proxiesMenu()->isEnabled(), c.enabled) << name;
        EXPECT_EQ(vc().btnConnTypeVPN()->isEnabled(), c.enabled) << name;
    }
}

TEST_F(ConsoleFullTest, BusyDelay) {
    open();
    // The spinner and the cancel button share one delay. Either of them showing counts as shown,
    // so a false result means both are hidden.
    auto shown = [&] { return vc().networkSpinner()->state() != 0 || vc().networkCancelButton()->isVisible(); };
    engine_->setState(1);
    settle();
    // 3.4 s is just short of the 3.5 s delay; the 0.1 s that follows reaches it exactly.
    time().advance(3.4);
    settle();
    EXPECT_FALSE(shown());
    time().advance(0.1);
    settle();
    EXPECT_EQ(vc().networkSpinner()->state(), TWKMultiStatusStateSpinner);
    EXPECT_TRUE(vc().networkCancelButton()->isVisible());
    engine_->setState(3);
    settle();
    EXPECT_FALSE(shown());

    // The second busy period ends at 3.0 s, and the clock then runs to 5.0 s, past the point where
    // the delay would have ended. Leaving the busy state must therefore cancel the wait and not
    // merely hide what is already shown.
    engine_->setState(1);
    settle();
    time().advance(3.0);
    engine_->setState(3);
    settle();
    time().advance(2.0);
    settle();
    EXPECT_FALSE(shown()) << "a busy period of 3 s never shows them";
}

TEST_F(ConsoleFullTest, ConnectionTypeColours) {
    open();
    // The order is VPN, proxy, SOCKS, and the expected vectors below follow it.
    auto colours = [&] {
        return std::vector<QColor>{vc().btnConnTypeVPN()->titleColor(), vc().btnConnTypeProxy()->titleColor(),
                                   vc().btnConnTypeSocks()->titleColor()};
    };
    const QColor highlight = uniqueColor("highlight");
    const QColor label = uniqueColor("label");
    const QColor unlit = uniqueColor("tertiaryLabel");

    // The setting asks for mode 3, SOCKS, while the connection runs over OpenVPN. The VPN button
    // is the one lit, so an active service takes precedence over the preference.
    engine_->setActiveSpec(openVPNSpec(servers_.de1));
    set(kTWKPrefsConnMode, 3);
    EXPECT_EQ(colours(), (std::vector<QColor>{highlight, unlit, unlit})) << "the service decides";
    // Enter and leave are sent straight to the button, so the result does not depend on where the
    // real pointer is. The rollover adds a highlight to its own button and leaves the VPN button's
    // in place.
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(vc().btnConnTypeSocks(), &enter);
    EXPECT_EQ(vc().rolloverConnMode(), 3);
    EXPECT_EQ(colours(), (std::vector<QColor>{highlight, unlit, highlight})) << "pointer over SOCKS";
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(vc().btnConnTypeSocks(), &leave);
    EXPECT_EQ(colours(), (std::vector<QColor>{highlight, unlit, unlit})) << "left";

    // Without an active spec there is no service to go by, so mode 2 marks the proxy button, in
    // the plain label colour and not the highlight.
    engine_->setActiveSpec(nullptr);
    set(kTWKPrefsConnMode, 2);
    EXPECT_EQ(colours(), (std::vector<QColor>{unlit, label, unlit})) << "direct: the setting, in label";
}

TEST_F(ConsoleFullTest, ErrorBarFromTheEngine) {
    defaults().setInteger(kTWKPrefsKeyConsoleViewMode, 2);
    open();
    engine_->setState(2);
    settle();
    // The bar adds its 28 points to the 404 of mode 2.
    EXPECT_EQ(window()->height(), 432);
    ASSERT_NE(vc().alertBarVC(), nullptr);
    EXPECT_EQ(vc().alertBarVC(), vc().alertBarWarningVC());
    EXPECT_EQ(vc().alertBarVC()->buttonKind(), 9);
    EXPECT_EQ(vc().alertBarVC()->bg(), TWKAlertBarBgError);
    settle();
    EXPECT_EQ(vc().alertBarHolder()->geometry(), QRect(0, 376, 404, 28));
    EXPECT_EQ(vc().alertBarVC()->view()->parentWidget(), vc().alertBarHolder());
    QPointer<TWKAlertBarVC> first = vc().alertBarVC();

    // Reporting the same failing state again builds a new bar. The height must remain 432: a
    // second addition would give 460.
    engine_->setState(2);
    settle();
    EXPECT_EQ(first, nullptr) << "the old bar is released";
    ASSERT_NE(vc().alertBarVC(), nullptr);
    EXPECT_EQ(window()->height(), 432);

    engine_->setState(3);
    settle();
    EXPECT_EQ(window()->height(), 404);
    EXPECT_EQ(vc().alertBarVC(), nullptr);
    EXPECT_EQ(vc().alertBarHolder()->height(), 0);
}

// MARK: - IPv6

TEST_F(ConsoleFullTest, IPv6SettingAppliedAtOnce) {
    open();
    // Each row moves the setting from one value to another with the given active server and lists
    // the IPv6 commands the engine should then receive.
    struct Case {
        const char* name;
        int64_t from;
        int64_t to;
        TWKProxyServerPtr server;  // OpenVPN state with stored mode 0; null: direct
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"turned off", 1, 0, servers_.de1, {}},
        {"direct", 0, 2, nullptr, {"ctlSetIPv6Mode 1"}},
        {"adopted OpenVPN on an IPv6 server", 0, 1, servers_.de1, {"ctlSetIPv6Mode 8"}},
        {"adopted OpenVPN without IPv6", 0, 1, servers_.ipv6, {"ctlSetIPv6Mode 4"}},
    };
    for (const Case& c : cases) {
        set(kTWKPrefsIPv6Management, c.from);
        engine_->setActiveSpec(c.server != nullptr ? openVPNSpec(c.server) : nullptr);
        settle();
        // Calls and log lines are collected only from here on, so the step to the starting value
        // and the change of the active spec do not count.
        engine_->clearCalls();
        twk::test::EventCapture capture;
        set(kTWKPrefsIPv6Management, c.to);
        std::vector<std::string> sent;
        for (const std::string& call : engine_->calls()) {
            // Other engine calls are ignored, so the rows depend on the IPv6 commands alone.
            if (call.starts_with("ctlSetIPv6Mode")) sent.push_back(call);
        }
        EXPECT_EQ(sent, c.sent) << c.name;
        // A row that sends a command also expects exactly one line reporting it; the row that
        // turns the setting off expects neither.
        EXPECT_EQ(linesStartingWith(capture, 1, "IPv6 mode set to"), c.sent.empty() ? 0 : 1) << c.name;
    }
}

TEST_F(ConsoleFullTest, IPv6ErrorIsReportedAsOne) {
    // The scope refers to the old engine, so it is closed before that engine is destroyed. The new
    // one is published before open(), so the console works with it from the start.
    engineScope_.reset();
    engine_ = std::make_unique<FailingIPv6Engine>();
    engineScope_.emplace(*engine_);
    open();
    engine_->setActiveSpec(openVPNSpec(servers_.de1));
    settle();
    twk::test::EventCapture capture;
    set(kTWKPrefsIPv6Management, 1);
    // The failure must be logged in place of the success line, not in addition to it.
    EXPECT_EQ(linesStartingWith(capture, 8, "ctlSetIPv6Mode err "), 1);
    EXPECT_EQ(linesStartingWith(capture, 1, "IPv6 mode set"), 0);
}

// MARK: - Kill-switch overlay

TEST_F(ConsoleFullTest, KillSwitchOverlay) {
    defaults().setBool(kTWKPrefsKeyConsoleShowGlobe, true);
    open();
    ASSERT_NE(globe_, nullptr);
    TWKAppConsoleController& controller = *wc_;
    // The repeated call must change nothing: one overlay in the window and one start of its
    // pulsing are checked below.
    controller.setAlertMode(1);
    controller.setAlertMode(1);
    settle();
    EXPECT_EQ(controller.alertMode(), 1);
    // Held weakly, so the last part of the test can see the controller being deleted.
    QPointer<ui::ViewController> overlayVC = vc().killSwitchVC();
    ASSERT_NE(overlayVC, nullptr);
    auto* overlay = dynamic_cast<TWKConsolePlaceholderPane*>(overlayVC.data());
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->callCount("startPulsating"), 1);
    // The overlay is a direct child of the window and covers all of it, title and picker included,
    // which is how it can catch clicks meant for the controls below.
    EXPECT_EQ(overlay->view()->parentWidget(), window());
    EXPECT_EQ(overlay->view()->geometry(), window()->rect());
    EXPECT_FALSE(overlay->internetSwitch()->isOn());
    EXPECT_TRUE(overlay->internetSwitch()->isEnabled());
    int overlays = 0;
    for (QWidget* w : window()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) overlays += w == overlay->view();
    EXPECT_EQ(overlays, 1);

    // A click where the on/off switch is reaches the overlay.
    const bool wasOn = vc().onOffSwitch()->isOn();
    // The position is converted to window coordinates and the click goes to the native window, so
    // Qt decides which widget is hit. A click sent to the switch itself would bypass the overlay
    // and prove nothing.
    const QPoint at = vc().onOffSwitch()->mapTo(window(), vc().onOffSwitch()->rect().center());
    QTest::mouseClick(window()->windowHandle(), Qt::LeftButton, {}, at);
    settle();
    EXPECT_EQ(vc().onOffSwitch()->isOn(), wasOn);
    EXPECT_TRUE(engine_->switched().empty());

    // Emptied so that the redraw count covers only what leaving the alert does to the globe. Both
    // background colours change, but a single redraw is expected.
    globe_->clearCalls();
    controller.setAlertMode(0);
    settle();
    EXPECT_EQ(overlayVC, nullptr) << "released once the queue drains";
    EXPECT_EQ(globe_->bgColorTop(), uniqueColor("globe-bg-dark-top"));
    EXPECT_EQ(globe_->bgColorBottom(), uniqueColor("globe-bg-dark-bot"));
    EXPECT_EQ(globe_->callCount("setNeedsDisplay"), 1);
    globe_->clearCalls();
    // The mode is already 0, so a second call must not touch the globe at all.
    controller.setAlertMode(0);
    settle();
    EXPECT_TRUE(globe_->calls().empty());
}

// MARK: - Observations

TEST_F(ConsoleFullTest, Observations) {
    open();
    // Installed after open(), so the menu's first filling is not counted. The extra server arrives
    // before the first counted rebuild and stays until the last count is read, which keeps the
    // number of entries constant for the division.
    RebuildCounter counter(vc().proxiesMenu());
    auto extra = twk::test::makeServer(TWKProxyTypeUser, "ad", "Extra");
    // The server is added on a worker that has finished before settle(), so the change is made off
    // the GUI thread while the menu has to be rebuilt on it.
    std::thread([&] { TWKProxyCollection::sharedProxyCollection().addProxy(extra, false); }).join();
    settle();
    EXPECT_DOUBLE_EQ(counter.rebuilds(), 1.0) << "\"proxies\" from a worker";
    EXPECT_FALSE(counter.offThread());
    std::thread([] {
        platform::NotificationCenter::defaultCenter().post(kTWKRefreshNeededNotification, nullptr);
    }).join();
    settle();
    EXPECT_DOUBLE_EQ(counter.rebuilds(), 2.0) << "a refresh posted from a worker";
    // This notification carries the edited server as its object, unlike the refresh above, which
    // has none. Both lead to one full rebuild.
    platform::NotificationCenter::defaultCenter().post(kTWKProxyParametersChangedNotification, extra.get());
    settle();
    EXPECT_DOUBLE_EQ(counter.rebuilds(), 3.0) << "a server edited";
    EXPECT_FALSE(counter.offThread());
    TWKProxyCollection::sharedProxyCollection().removeProxy(extra);

    // The globe is set after the console opened, so the console has to ask the services for it
    // when the active spec changes; a pointer fetched at opening would miss it.
    globe_ = std::make_unique<TWKConsolePlaceholderGlobe>();
    services_.globe = globe_.get();
    engine_->setActiveSpec(openVPNSpec(servers_.de1));
    settle();
    EXPECT_EQ(globe_->callCount("hideConsolePopover"), 1);
    engine_->setStandbySpec(openVPNSpec(servers_.de1));
    settle();
    EXPECT_EQ(globe_->callCount("hideConsolePopover"), 1) << "only the active state closes it";
}

TEST_F(ConsoleFullTest, ConsoleDestroyedWhileAWorkerChangesTheEngine) {
    open();
    // Read by the worker and written by the GUI thread, hence atomic. The worker holds a reference
    // to it and must be joined before this function returns.
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        for (int i = 0; !stop; ++i) engine_->setState(i % 2 == 0 ? 1 : 3);
    });
    // Lets some updates through, so that the console is destroyed in the middle of a running
    // stream, with further changes possibly still queued. The rounds after the reset deliver those
    // leftovers with no console there to receive them.
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
    wc_.reset();
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
    stop = true;
    // The worker has to end before the capture below is made, so that the only engine change it
    // can see is the one from this thread.
    worker.join();
    settle();
    twk::test::EventCapture capture;
    engine_->setState(2);
    settle();
    EXPECT_EQ(linesStartingWith(capture, 1, kUpdateLine), 0) << "no console left to update";
}

TEST_F(ConsoleFullTest, ButtonsAndQueries) {
    globe_ = std::make_unique<TWKConsolePlaceholderGlobe>();
    services_.globe = globe_.get();
    open();
    // Any press in the window closes the globe's popover.
    globe_->clearCalls();
    // The click goes through the native window at a point inside the pane strip, so it takes the
    // route of a real press.
    const QPoint inPane = vc().paneStrip()->mapTo(window(), QPoint(200, 40));
    QTest::mouseClick(window()->windowHandle(), Qt::LeftButton, {}, inPane);
    settle();
    EXPECT_EQ(globe_->callCount("hideConsolePopover"), 1);

    // The mini toggle posts its notification with itself as object.
    std::vector<const void*> toggled;
    // The token is kept for the rest of the test so that the observer stays registered. Only the
    // address of the notification's object is recorded, for comparison with the button.
    platform::Token token = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(kTWKNotificationToggledMini), nullptr, nullptr,
        [&](const platform::Notification& n) { toggled.push_back(n.object); });
    auto* mini = ui::outlet<QPushButton>(window(), "miniToggle");
    ASSERT_NE(mini, nullptr);
    mini->click();
    EXPECT_EQ(toggled, (std::vector<const void*>{static_cast<const void*>(mini)}));

    // Cancel hides itself and cancels the engine's change.
    vc().networkCancelButton()->show();
    vc().networkCancelButton()->click();
    EXPECT_FALSE(vc().networkCancelButton()->isVisible());
    // The full list is compared, so the click must give "cancel" once and the steps before it must
    // have sent the engine nothing.
    EXPECT_EQ(engine_->calls(), (std::vector<std::string>{"cancel"}));

    // A connection-type button asks the shell for its mode.
    vc().btnConnTypeSocks()->click();
    EXPECT_EQ(services_.modes, (std::vector<uint32_t>{3}));

    // The ping pane's test state answers the shell's question.
    TWKAppConsoleController& controller = *wc_;
    // The pane's own state is the source of the answer: the controller must report 1 and then 0 as
    // it changes. The speed test is a separate question and stays false.
    pane(3)->setPingTestState(1);
    EXPECT_TRUE(controller.isRunningAPingTest());
    pane(3)->setPingTestState(0);
    EXPECT_FALSE(controller.isRunningAPingTest());
    EXPECT_FALSE(controller.isRunningASpeedTest());

    // The close button closes the window through the controller.
    int closes = 0;
    QObject::connect(wc_.get(), &ui::WindowController::windowWillClose, [&] { ++closes; });
    auto* close = ui::outlet<QToolButton>(window(), "close");
    ASSERT_NE(close, nullptr);
    // A button 12 points high placed at y 5 is centred in the 22-point title: 5 + 12 + 5 = 22.
    EXPECT_EQ(close->geometry(), QRect(8, 5, 12, 12));
    close->click();
    settle();
    // The window closes and the signal comes once, while wc_ stays alive, so the window can still
    // be queried afterwards.
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(window()->isVisible());
}

// MARK: - Forced dark

class PaintCounter : public QObject {
public:
    // Looking up a widget that was not painted creates an entry of 0, so the expectations can
    // index the map without checking first.
    std::map<QObject*, int> paints;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints[watched];
        return false;
    }
};

TEST_F(ConsoleFullTest, ForceDarkRepaintsOnlyOnAChange) {
    open();
    // Lets animations and delayed work from opening finish, so that none of their repaints fall
    // into the counting below.
    time().advance(2.0);
    settle();
    TWKConsoleWindow* window = wc_->consoleWindow();
    PaintCounter counter;
    std::vector<QWidget*> visible;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        w->installEventFilter(&counter);
        // Widgets on pages outside the visible part of the strip get no paint events, so only
        // those with a non-empty visible region are expected to repaint. Top-level windows are
        // left out.
        if (w->isVisible() && !w->visibleRegion().isEmpty() && !w->isWindow()) visible.push_back(w);
    }
    // Guards the loops below, which would pass on an empty list.
    ASSERT_GT(visible.size(), 10u);
    // The window is not forced dark at this point, so this call changes nothing and must not cause
    // a single paint.
    window->setForceDark(false);
    settle();
    for (QWidget* w : visible) EXPECT_EQ(counter.paints[w], 0) << w->objectName().toStdString();
    window->setForceDark(true);
    settle();
    for (QWidget* w : visible) {
        // One or more paints are accepted, as Qt may split or repeat an update; what matters is
        // that no visible widget keeps its old colours.
        EXPECT_GE(counter.paints[w], 1) << w->objectName().toStdString() << " " << w->metaObject()->className();
    }
}

// MARK: - Full screen

TEST_F(ConsoleFullTest, FullScreenAndBack) {
    defaults().setInteger(kTWKPrefsKeyConsoleViewMode, 3);
    open();
    // Takes the five holders, the picker and the content area in a fixed order, so one comparison
    // shows whether the windowed layout came back exactly.
    auto geometries = [&] {
        std::vector<QRect> out;
        for (int i = 0; i < 5; ++i) out.push_back(vc().holder(i)->geometry());
        out.push_back(vc().picker()->geometry());
        out.push_back(vc().bigMama()->geometry());
        return out;
    };
    const std::vector<QRect> windowed = geometries();
    TWKConsoleWindow* window = wc_->consoleWindow();
    window->toggleFullScreen();
    settle();
    EXPECT_TRUE(vc().fullMama()->isVisible());
    EXPECT_FALSE(vc().bigMama()->isVisible());
    // Going full screen moves the holders to another parent, so their geometry is then relative to
    // fullMama and not to the strip.
    EXPECT_EQ(vc().holder(3)->parentWidget(), vc().fullMama());
    // The expected rectangles come from the actual size of fullMama, so the test does not depend
    // on the size of the screen it runs on.
    const TWKFullScreenRects rects = TWKMConsoleVC::fullScreenLayout(vc().fullMama()->size());
    EXPECT_EQ(vc().holder(3)->geometry(), rects.ping.toRect());
    EXPECT_EQ(vc().holder(1)->geometry(), rects.status.toRect());
    window->toggleFullScreen();
    settle();
    EXPECT_FALSE(vc().fullMama()->isVisible());
    EXPECT_TRUE(vc().bigMama()->isVisible());
    EXPECT_TRUE(vc().picker()->isVisible());
    // The holders have to be back under the strip before their positions can match the windowed
    // ones, because geometry is relative to the parent.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(vc().holder(i)->parentWidget(), vc().paneStrip());
    EXPECT_EQ(geometries(), windowed);
    EXPECT_EQ(window->size(), QSize(404, 404));
}

// Without a window manager the window never reports itself full screen (a resize even clears the state), so
// the zoom button must decide by what it asked for; a window manager's own change is followed.
TEST_F(ConsoleFullTest, FullScreenWithoutAWindowManager) {
    defaults().setInteger(kTWKPrefsKeyConsoleViewMode, 3);
    open();
    TWKConsoleWindow* window = wc_->consoleWindow();
    const QRect picker = vc().picker()->geometry();
    window->toggleFullScreen();
    settle();
    // The resize makes the platform forget the full-screen state while the console still shows its
    // full-screen layout. The assertion below makes sure that this really happened, or the next
    // toggle would not test what it is for.
    window->resize(900, 700);
    settle();
    ASSERT_FALSE(window->isFullScreen()) << "the platform's state is lost, as on a bare X server";
    EXPECT_TRUE(window->inFullScreen());
    EXPECT_TRUE(vc().fullMama()->isVisible());
    window->toggleFullScreen();
    settle();
    EXPECT_FALSE(window->inFullScreen());
    EXPECT_FALSE(vc().fullMama()->isVisible());
    EXPECT_TRUE(vc().bigMama()->isVisible());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(vc().holder(i)->parentWidget(), vc().paneStrip());
    EXPECT_EQ(vc().picker()->geometry(), picker);
    EXPECT_EQ(window->size(), QSize(404, 404));

    // A window manager enters and leaves full screen on its own: the layout follows, and the button still toggles.
    window->setWindowState(Qt::WindowFullScreen);
    settle();
    EXPECT_TRUE(window->inFullScreen());
    EXPECT_TRUE(vc().fullMama()->isVisible());
    window->setWindowState(Qt::WindowNoState);
    settle();
    EXPECT_FALSE(window->inFullScreen());
    EXPECT_TRUE(vc().bigMama()->isVisible());
    EXPECT_EQ(window->size(), QSize(404, 404));
    // The toggle must start from the state the outside change left. If it still went by its own
    // last request, it could leave full screen when it should enter.
    window->toggleFullScreen();
    settle();
    EXPECT_TRUE(window->inFullScreen());
    EXPECT_TRUE(vc().fullMama()->isVisible());
}

// MARK: - First show

// The first show selects the engine's server in the pop-up, and a rebuild of its menu (the store loading
// right after launch) keeps that selection, DIRECT included.
TEST_F(ConsoleFullTest, FirstShowTitlesThePopUp) {
    open();
    TWKProxyPopUpButton* menu = vc().proxiesMenu();
    // No active spec is set, so the engine is direct and the pop-up has to show that from the
    // first display.
    EXPECT_EQ(menu->titleOfSelectedItem(), QStringLiteral("DIRECT"));
    auto extra = twk::test::makeServer(TWKProxyTypeUser, "ad", "Extra");
    // Adding a server rebuilds the menu and replaces its items, so the selection has to be made
    // again each time. The refresh and the removal below cause the same.
    TWKProxyCollection::sharedProxyCollection().addProxy(extra, false);
    settle();
    EXPECT_EQ(menu->titleOfSelectedItem(), QStringLiteral("DIRECT")) << "after the store changed";
    platform::NotificationCenter::defaultCenter().post(kTWKRefreshNeededNotification, nullptr);
    settle();
    EXPECT_EQ(menu->titleOfSelectedItem(), QStringLiteral("DIRECT")) << "after a refresh";
    TWKProxyCollection::sharedProxyCollection().removeProxy(extra);
    settle();
    EXPECT_EQ(menu->titleOfSelectedItem(), QStringLiteral("DIRECT"));
}

// MARK: - Demonstrations

TEST_F(ConsoleFullTest, Demonstrations) {
    open();
    vc().demoSpeed();
    // The mode is written at once, but the pane's action waits 0.5 s: at 0.49 s it has not run,
    // and with the last 0.01 s it has.
    EXPECT_EQ(defaults().integerForKey(kTWKPrefsKeyConsoleViewMode), 2);
    settle();
    time().advance(0.49);
    EXPECT_EQ(pane(2)->callCount("testSpeed"), 0);
    time().advance(0.01);
    EXPECT_EQ(pane(2)->callCount("testSpeed"), 1);
    EXPECT_EQ(pane(2)->lastSender("testSpeed"), &vc());
    // The console is already in mode 2, so the call must not start a second test, even after a
    // full second.
    vc().demoSpeed();
    time().advance(1.0);
    EXPECT_EQ(pane(2)->callCount("testSpeed"), 1) << "already in mode 2";
    vc().demoPing();
    time().advance(0.5);
    EXPECT_EQ(pane(3)->callCount("startPingingAll"), 1);
    vc().demoSites();
    time().advance(0.5);
    EXPECT_EQ(pane(4)->callCount("startAll"), 1);
}

// MARK: - Text and pictures

TEST_F(ConsoleFullTest, OutsideTextStaysText) {
    // A name that is also valid markup: a label that guessed the format would drop the tags and
    // show a bold x, so the title would no longer equal this string.
    const QString name = QStringLiteral("<b>x</b> & <img src=y>");
    auto odd = twk::test::makeServer(TWKProxyTypeUser, "ad", name.toStdString());
    odd->setHostname(std::string("fixture.invalid"));
    // The lookup returns something callable that makes the service, hence the second pair of
    // parentheses. openVPNSpec() needs this service on the server.
    odd->addService(TWKProxyService::classForProxyServiceType(TWKServiceTypeOpenVPN)());
    TWKProxyCollection::sharedProxyCollection().addProxy(odd, false);
    engine_->setActiveSpec(openVPNSpec(odd));
    open();
    EXPECT_EQ(vc().proxiesMenu()->titleOfSelectedItem(), name);
    EXPECT_EQ(TWKPopUpButton::itemTitle(vc().proxiesMenu()->selectedItem()), name);
    twk::test::expectPlainTextLabels(window());
    // The engine lets go of the server before it leaves the shared collection, so later tests find
    // neither.
    engine_->setActiveSpec(nullptr);
    TWKProxyCollection::sharedProxyCollection().removeProxy(odd);
}

TEST_F(ConsoleFullTest, Pictures) {
    for (double ratio : {1.0, 2.0}) {
        SCOPED_TRACE(ratio);
        // Mode 0 without the globe.
        defaults().setInteger(kTWKPrefsKeyConsoleViewMode, 0);
        defaults().setBool(kTWKPrefsKeyConsoleShowGlobe, false);
        open();
        QImage image = twk::test::renderWidget(*window(), window()->size(), ratio);
        // The picture is in device pixels: 404 by 104 at ratio 1 and 808 by 208 at ratio 2. The
        // probes use the same points for both ratios.
        EXPECT_EQ(image.size(), QSize(404, 104) * ratio);
        EXPECT_EQ(twk::test::colorAt(twk::test::probe(image, QPointF(40, 70))), "console-bg") << "the control band";
        // A height of 0.2 lies in the first pixel row at either ratio, and 103.6 further down lies
        // in the last one.
        EXPECT_TRUE(twk::test::near(twk::test::probe(image, QPointF(200, 0.2)), uniqueColor("console-bg-grad-1"), 3))
            << "the title's top row";
        EXPECT_NE(twk::test::colorAt(twk::test::probe(image, QPointF(200, 103.6))), "transparent") << "the picker";
        // The console is destroyed before the preferences change, so the next one opens directly
        // in the new state with no animation in between.
        wc_.reset();
        settle();

        // Mode 2 with the globe: the globe shows through the control band.
        defaults().setInteger(kTWKPrefsKeyConsoleViewMode, 2);
        defaults().setBool(kTWKPrefsKeyConsoleShowGlobe, true);
        open();
        ASSERT_NE(globe_, nullptr);
        EXPECT_TRUE(wc_->consoleWindow()->forceDark());
        image = twk::test::renderWidget(*window(), window()->size(), ratio);
        // The globe is drawn alone at the window's size, which gives the colour expected at this
        // point without fixing a value in the test. A match within 2 shows that nothing opaque
        // covers it there.
        const QColor globeHere = twk::test::probe(twk::test::renderWidget(*globe_->globeView(), window()->size(), ratio),
                                                  QPointF(40, 70));
        EXPECT_TRUE(twk::test::near(twk::test::probe(image, QPointF(40, 70)), globeHere, 2));
        EXPECT_NE(twk::test::colorAt(twk::test::probe(image, QPointF(40, 70))), "console-bg");
        EXPECT_EQ(twk::test::colorAt(twk::test::probe(image, QPointF(200, 200))), "console-accessory-bg (dark)")
            << "the pane in its dark values";
        wc_.reset();
        settle();

        // Connected: the switch's track glows.
        defaults().setBool(kTWKPrefsKeyConsoleShowGlobe, false);
        // Set before open(), so the console appears already connected. The 2 s that follow let the
        // switch finish any movement before the picture is taken.
        engine_->setActiveSpec(openVPNSpec(servers_.de1));
        engine_->setState(3);
        open();
        time().advance(2.0);
        settle();
        image = twk::test::renderWidget(*window(), window()->size(), ratio);
        TWKSwitchControl* onOff = vc().onOffSwitch();
        // A point 10 from the left edge at half height lies on the track. The wide tolerance of 40
        // leaves room for shading around the highlight colour.
        const QPoint trackLeft = onOff->mapTo(window(), QPoint(10, onOff->height() / 2));
        EXPECT_TRUE(twk::test::near(twk::test::probe(image, trackLeft), uniqueColor("highlight"), 40))
            << twk::test::colorAt(twk::test::probe(image, trackLeft));
        wc_.reset();
        settle();
        // Back to a direct connection, so the second ratio starts under the same conditions as the
        // first.
        engine_->setActiveSpec(nullptr);
    }
}

}  // namespace
