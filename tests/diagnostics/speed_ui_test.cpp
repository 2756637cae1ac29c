// The speed gauge and the speed pane, offscreen: geometry, drawing, pointer, the controller with a fake
// and with the real engine, and the scenes.
#include <gtest/gtest.h>

#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QPushButton>

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <numbers>
#include <thread>

#include "FakeSpeedTest.hpp"
#include "DiagnosticsUiTest.hpp"
#include "ScopedDiagnosticsEnvironment.hpp"
#include "SpeedServer.h"
#include "console/TWKConsoleNotifications.hpp"
#include "console/TWKConsolePanes.hpp"
#include "diagnostics/DiagnosticsScenes.hpp"
#include "diagnostics/TWKSpeedVC.hpp"
#include "diagnostics/TWKSpeedView.hpp"
#include "diagnostics/TWKSpeedViewGeometry.hpp"
#include "diagnostics/engine/TWKDiagnosticsPrefs.hpp"
#include "diagnostics/engine/TWKSpeedEndpoint.hpp"
#include "event_capture.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "support/ConsoleFixtureServers.hpp"
#include "support/ConsoleFixtures.hpp"
#include "support/FakeConsoleAppServices.hpp"
#include "support/FakeConsoleEngine.hpp"
#include "ui/Render.hpp"
#include "ui/UiTest.hpp"

namespace {

namespace geo = TWKSpeedViewGeometry;
using twk::test::colorAt;
using twk::test::probeYUp;
using twk::test::renderWidget;

constexpr double kPi = std::numbers::pi;

// Three rounds, because a block from the main queue can post a Qt event and an event handler can
// queue another block. The count is fixed, so a chain with more hops than that is still pending
// when this returns.
void settle() {
    for (int i = 0; i < 3; ++i) {
        platform::dispatch::drainMain();
        QApplication::processEvents();
    }
}

// The console's doubles, unique colours, the diagnostics settings and a fake-test environment.
using SpeedUiTest = twk::test::DiagnosticsUiTest;

// --- Geometry ---------------------------------------------------------------------------------

TEST(TWKSpeedViewGeometryTest, PitchBandsAndRadii) {
    // H = 100, n = 5: (100 - 4) · 0.5 · k / 8.
    EXPECT_DOUBLE_EQ(geo::per(100, 5, 0), 4.2);
    // The last argument picks k: 1 gives 48 · 1 / 8 = 6.0, while 0 above gives 48 · 0.7 / 8 = 4.2.
    // The 8 is n + 3 for five rings.
    EXPECT_DOUBLE_EQ(geo::per(100, 5, 1), 6.0);
    const double p = 6.0;
    EXPECT_DOUBLE_EQ(geo::bezelBandWidth(0, 5, p), 7 * p);
    EXPECT_DOUBLE_EQ(geo::bezelBandWidth(1, 5, p), 4 * p);
    // With p = 6 the radii are 9, 15, 21, 27 and 33, so the first ring is the innermost and
    // neighbours lie one pitch apart. The result rings below sit at 42 for download and 30 for
    // upload.
    const double expected[] = {48 - 6.5 * p, 48 - 5.5 * p, 48 - 4.5 * p, 48 - 3.5 * p, 48 - 2.5 * p};
    for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(geo::ringRadius(100, 5, i, p), expected[i]) << i;
    EXPECT_DOUBLE_EQ(geo::downloadResultRadius(100, p), 48 - p);
    EXPECT_DOUBLE_EQ(geo::uploadResultRadius(100, p), 48 - 3 * p);
}

TEST(TWKSpeedViewGeometryTest, RingsFadeInAfterTheirWindowLessAQuarterSecond) {
    struct Row {
        double window, appears;
    };
    // Each appears value is the window less 0.251 s, for example 0.9 - 0.251 = 0.649. The probes
    // half a millisecond to either side pin that edge, and the one 0.26 s later expects exactly 1,
    // so the fade has ended by then.
    for (const Row& r : {Row{0.3, 0.049}, Row{0.9, 0.649}, Row{1.8, 1.549}, Row{3.0, 2.749}}) {
        EXPECT_EQ(geo::ringPresence(100 + r.appears - 0.0005, 100, r.window), 0) << r.window;
        EXPECT_GT(geo::ringPresence(100 + r.appears + 0.0005, 100, r.window), 0) << r.window;
        EXPECT_EQ(geo::ringPresence(100 + r.appears + 0.26, 100, r.window), 1) << r.window;
    }
    EXPECT_EQ(geo::ringPresence(100, 100, 0), 1);  // the window-0 ring is there from the first pass
}

TEST(TWKSpeedViewGeometryTest, NumberText) {
    struct Row {
        double value;
        bool cut;
        const char* text;
    };
    // Cutting turns 12.7 into 12 and rounding turns it into 13. A value above 15000, a negative
    // one or NaN becomes "0" instead of a wrong number, while 15000 itself is still shown.
    for (const Row& r : {Row{15001, true, "0"}, Row{-1, true, "0"}, Row{NAN, false, "0"}, Row{15001, false, "0"},
                         Row{12.7, true, "12"}, Row{12.7, false, "13"}, Row{15000, false, "15000"}}) {
        EXPECT_EQ(TWKSpeedViewNumberText(r.value, r.cut).toStdString(), r.text) << r.value;
    }
}

// --- Drawing ----------------------------------------------------------------------------------

class TWKSpeedViewDrawing : public SpeedUiTest, public ::testing::WithParamInterface<double> {
protected:
    // Builds a gauge with five rings, all static values zero and a full scale of 200. The 300 by
    // 300 size matters: the point helper below takes (150, 150) as the centre.
    std::unique_ptr<TWKSpeedView> gauge(int32_t stage, int consoleType = 0) {
        auto view = std::make_unique<TWKSpeedView>();
        view->setMaxValuePerSecond(200);
        view->setRingAverageLengths({0, 0.3, 0.9, 1.8, 3.0});
        view->setConsoleType(consoleType);
        view->setStaticValues({0, 0, 0, 0, 0});
        view->setStage(stage);
        view->resize(300, 300);
        return view;
    }
    // The point at angle theta (y-up, radians) on the circle of radius r about the centre.
    static QPointF at(double r, double theta) { return QPointF(150 + r * std::cos(theta), 150 + r * std::sin(theta)); }
};

// In y-up angles clockwise means decreasing, so from the bottom at -π/2 the ring passes the left
// at -π and the top at -3π/2. A fraction of 0.5 therefore ends at the top and 0.25 at the left.
TEST_P(TWKSpeedViewDrawing, ResultRingsRunClockwiseFromTheBottom) {
    auto view = gauge(7);
    view->setDownloadFract(0.5f);
    view->setUploadFract(0.25f);
    const QImage image = renderWidget(*view, QSize(300, 300), GetParam());
    const double p = geo::per(300, 5, 0);
    const double rD = geo::downloadResultRadius(300, p), rU = geo::uploadResultRadius(300, p);
    const std::string down = "speedtest-bars-download", up = "speedtest-bars-upload";
    // The 0.05 rad offsets move the probes just inside the ends of the arcs, where an edge pixel
    // could be blended. The left point needs none for the download, which passes straight through
    // it, but the upload ends there and gets its own offset below.
    const double bottom = -kPi / 2 - 0.05, left = -kPi, top = -3 * kPi / 2 + 0.05, right = 0;
    EXPECT_EQ(colorAt(probeYUp(image, at(rD, bottom))), down);
    EXPECT_EQ(colorAt(probeYUp(image, at(rD, left))), down);
    EXPECT_EQ(colorAt(probeYUp(image, at(rD, top))), down);
    EXPECT_NE(colorAt(probeYUp(image, at(rD, right))), down);
    EXPECT_EQ(colorAt(probeYUp(image, at(rU, bottom))), up);
    EXPECT_EQ(colorAt(probeYUp(image, at(rU, -kPi + 0.05))), up);
    EXPECT_NE(colorAt(probeYUp(image, at(rU, top))), up);
    EXPECT_NE(colorAt(probeYUp(image, at(rU, right))), up);
}

TEST_P(TWKSpeedViewDrawing, StillGaugeIsTheBezelAlone) {
    auto view = gauge(0);
    const QImage image = renderWidget(*view, QSize(300, 300), GetParam());
    const double p = geo::per(300, 5, 0);
    const QColor band = twk::test::uniqueColor("speed-view-bg");
    for (double theta : {0.3, 1.0, 2.0, 4.0}) {
        // The full console's bezel is 7p wide, so 3.5p in from the outer radius of 148 is the
        // middle of the band, away from both edges. With p = 12.95 that is a radius of about
        // 102.7.
        const QColor c = probeYUp(image, at(148 - 3.5 * p, theta));
        EXPECT_NEAR(c.red(), band.red(), 2);
        EXPECT_NEAR(c.green(), band.green(), 2);
        EXPECT_NEAR(c.blue(), band.blue(), 2);
        EXPECT_NEAR(c.alpha(), 0.7 * 255, 3);
    }
    EXPECT_EQ(colorAt(probeYUp(image, QPointF(150, 150))), "transparent");
    // Counts over the whole image, so a stray ring or piece of text fails the test wherever it is
    // drawn, not just at the probed points.
    const int rings = twk::test::countPixels(image, [](QColor c) {
        const std::string name = colorAt(c);
        return name == "speedtest-bars-download" || name == "speedtest-bars-upload" || name == "label";
    });
    EXPECT_EQ(rings, 0);
}

TEST_P(TWKSpeedViewDrawing, MiniResultsDimTheDiscAndStandAboveAndBelowTheCentre) {
    auto view = gauge(7, 1);
    view->setDownloadFract(0.4f);
    view->setUploadFract(0.1f);
    const QImage image = renderWidget(*view, QSize(300, 300), GetParam());
    // This point lies on the disc 60 below the centre. The test expects the mini background colour
    // at half opacity there, about 127 of 255.
    const QColor dim = probeYUp(image, QPointF(150, 90));
    const QColor expected = twk::test::uniqueColor("console-mini-bg-grad-0");
    EXPECT_NEAR(dim.red(), expected.red(), 3);
    EXPECT_NEAR(dim.blue(), expected.blue(), 3);
    EXPECT_NEAR(dim.alpha(), 0.5 * 255, 4);
    int above = 0, below = 0;
    const double r = image.devicePixelRatio();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (colorAt(image.pixelColor(x, y)) != "label") continue;
            // Turns a device row into a y-up position in widget units, so the same limits serve
            // both pixel ratios. At ratio 2, row 200 is 300 - 200 / 2 = 200, above the centre.
            // Rows from 150 to 160 count for neither side.
            const double yUp = 300 - y / r;
            if (yUp > 160) ++above;
            if (yUp < 150) ++below;
        }
    }
    EXPECT_GT(above, 50);
    EXPECT_GT(below, 50);
}

// Every stage of a run in both consoles draws its side's colour where the Part puts it: the measuring
// rings, the collapse towards the result ring, the results. TWK_SPEED_VIEW_DUMP=<folder> writes the PNGs.
TEST_P(TWKSpeedViewDrawing, EveryStageOfARun) {
    const char* dump = std::getenv("TWK_SPEED_VIEW_DUMP");
    // Replaces the fixture's self-naming colours with the real ones for this test. That is why the
    // wanted colour is looked up by name below rather than compared with colorAt.
    twk::test::ScopedConsoleResources realColours(false);
    for (int type : {0, 1}) {
        auto view = gauge(2, type);
        // A phase at 100 Mb/s: 0.65536 MB per 0.05 s sample over 3.5 s.
        const double t0 = ui::now();
        // 655360 bytes are 5242880 bits, and over 0.05 s that makes 100 · 1048576 bits per second.
        // The sample times run ahead of the test clock, so the clock is then advanced by 70 · 0.05
        // = 3.5 s to meet the last one.
        for (int k = 0; k <= 70; ++k) view->feedValue(655360, t0 + k * 0.05);
        time().advance(3.5);
        struct Step {
            int stage;
            std::string colour;
        };
        std::vector<Step> steps;
        // Renders the current stage, saves it when a dump folder is given, and then looks for more
        // than 100 pixels within 3 of the wanted colour. An empty colour still renders and saves
        // the image but checks nothing.
        auto shoot = [&](const std::string& name, const std::string& colour) {
            const QImage image = renderWidget(*view, QSize(300, 300), GetParam());
            if (dump != nullptr) {
                image.save(QString::fromStdString(fmt::format("{}/speed-{}-{}-x{}.png", dump, type, name, GetParam())));
            }
            if (colour.empty()) return;  // blended on its way
            const QColor want = TWKGraphics::sharedGraphics()->platformColorNamed(colour);
            const int pixels = twk::test::countPixels(image, [&](QColor c) { return twk::test::near(c, want, 3); });
            EXPECT_GT(pixels, 100) << name << " type " << type;
        };
        shoot("2-measuring", "speedtest-bars-download");
        // Ends the measuring: the stage goes from 2 to 3 and the measured speeds become static
        // values, stored as fractions of the maximum. finishDownloadAndStartCountingUpload later
        // turns this result into the download fraction.
        view->finalizeStage();
        EXPECT_EQ(view->stage(), 3);
        EXPECT_NEAR(view->staticValues().back(), 0.5, 0.01);  // 100 of 200 Mb/s
        // The first picture is taken during the collapse, where colours are still mixed, and the
        // second 0.7 s after the stage ended, when the download colour must be plain again.
        time().advance(0.3);
        shoot("3-collapsing", "");
        time().advance(0.4);
        shoot("3-collapsed", "speedtest-bars-download");
        view->finishDownloadAndStartCountingUpload();
        EXPECT_NEAR(view->downloadFract(), 0.5, 0.01);
        // The upload needs a fresh time base, since the clock has moved 4.2 s since t0. Its
        // samples are half as large, so they mean 50 Mb/s, and 50 / 200 gives the 0.25 expected
        // below.
        const double t1 = ui::now();
        for (int k = 0; k <= 70; ++k) view->feedValue(327680, t1 + k * 0.05);
        time().advance(3.5);
        shoot("4-measuring", "speedtest-bars-upload");
        view->finalizeStage();
        time().advance(0.6);
        shoot("5-collapsed", "speedtest-bars-upload");
        view->finishUpload();
        EXPECT_NEAR(view->uploadFract(), 0.25, 0.01);
        time().advance(0.5);
        // The mini console dims its rings under the results.
        shoot("6-fading", type == 1 ? "" : "speedtest-bars-upload");
        view->finishAll();
        shoot("7-results", type == 1 ? "" : "speedtest-bars-download");
    }
}

// Runs each drawing test at device pixel ratios 1 and 2. The suffixes are spelled out because a
// test name may not contain the point of "1.0".
INSTANTIATE_TEST_SUITE_P(TWKSpeedView, TWKSpeedViewDrawing, ::testing::Values(1.0, 2.0),
                         [](const auto& info) { return info.param == 1.0 ? std::string("x1") : std::string("x2"); });

// --- Pointer ----------------------------------------------------------------------------------

// Records the presses that reach it.
class RecordingParent : public QWidget {
public:
    int presses = 0;

protected:
    // Counts without calling the base class. Qt passes a mouse press on to the parent when the
    // child ignores it, so the count shows whether the gauge kept the press or let it through.
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

// One pointer gesture on a 200 by 200 gauge and its expected outcome: how many start notifications
// are posted and how many presses reach the parent. keyBetween sends Escape while the button is
// still down.
struct PointerCase {
    const char* name;
    int consoleType;
    QPointF press, release;
    bool keyBetween;
    int notifications;
    int parentPresses;
};

// Lets GoogleTest print the case's name in its messages instead of the raw bytes of the struct.
void PrintTo(const PointerCase& c, std::ostream* os) { *os << c.name; }

class TWKSpeedViewPointer : public SpeedUiTest, public ::testing::WithParamInterface<PointerCase> {};

TEST_P(TWKSpeedViewPointer, ClicksInsideTheMiniDiscStartATest) {
    const PointerCase& c = GetParam();
    RecordingParent parent;
    parent.resize(300, 300);
    // The parent owns this view and deletes it at the end of the test, so it must not be deleted
    // here.
    auto* view = new TWKSpeedView(&parent);
    view->setRingAverageLengths({0, 0.3, 0.9, 1.8, 3.0});
    view->setGeometry(0, 0, 200, 200);
    view->setConsoleType(c.consoleType);
    // Just the mini console tracks the pointer, and it also keeps a press from moving the window.
    // The full console does the reverse.
    EXPECT_EQ(view->hasMouseTracking(), c.consoleType == 1);
    EXPECT_EQ(view->mouseDownCanMoveWindow(), c.consoleType != 1);
    parent.show();
    std::vector<const void*> objects;
    platform::Token token = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(kTWKNotificationClickedStartSpeedTestInMini), nullptr, nullptr,
        [&](const platform::Notification& n) { objects.push_back(n.object); });
    twk::test::press(view, c.press);
    // The key arrives between press and release. Its case releases inside the disc and still
    // expects no notification, so a key press has to end the tracking.
    if (c.keyBetween) QTest::keyClick(view, Qt::Key_Escape);
    twk::test::drag(view, c.release);
    twk::test::release(view, c.release);
    EXPECT_EQ(static_cast<int>(objects.size()), c.notifications);
    for (const void* o : objects) EXPECT_EQ(o, view);
    EXPECT_EQ(parent.presses, c.parentPresses);
    // Once the gesture has run its course the gauge must not stay highlighted. After a key press
    // the rollover state is left unchecked.
    if (!c.keyBetween) {
        EXPECT_FALSE(view->rollover());
    }
}

// A corner point such as (198, 2) is about 139 from the centre, well outside a disc that fits in
// 200 by 200. A press there goes to the parent, while a press inside that is released outside was
// kept by the gauge but starts nothing.
INSTANTIATE_TEST_SUITE_P(
    TWKSpeedView, TWKSpeedViewPointer,
    ::testing::Values(PointerCase{"InsideInside", 1, {100, 100}, {110, 90}, false, 1, 0},
                      PointerCase{"InsideOutside", 1, {100, 100}, {199, 1}, false, 0, 0},
                      PointerCase{"Outside", 1, {198, 2}, {198, 2}, false, 0, 1},
                      PointerCase{"KeyDuringTracking", 1, {100, 100}, {100, 100}, true, 0, 0},
                      PointerCase{"FullConsole", 0, {100, 100}, {100, 100}, false, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Controller -------------------------------------------------------------------------------

// Records on which thread the stage operations ran.
class RecordingGauge : public TWKSpeedView {
public:
    // Each entry holds the operation's name and whether it ran on the main thread. The overrides
    // record first and then call the base class, so the gauge still changes stage as usual.
    std::vector<std::pair<std::string, bool>> calls;
    void finalizeStage() override {
        calls.emplace_back("finalizeStage", platform::dispatch::isMainThread());
        TWKSpeedView::finalizeStage();
    }
    void finishDownloadAndStartCountingUpload() override {
        calls.emplace_back("finishDownloadAndStartCountingUpload", platform::dispatch::isMainThread());
        TWKSpeedView::finishDownloadAndStartCountingUpload();
    }
};

class RecordingSpeedVC : public TWKSpeedVC {
public:
    using TWKSpeedVC::TWKSpeedVC;
    RecordingGauge* gauge = nullptr;

protected:
    // Hands the controller a recording gauge and keeps a pointer to it. A virtual call made in the
    // base constructor would not reach this override, so gauge stays null until the view is built,
    // which SetUp brings about through view().
    TWKSpeedView* makeSpeedView() override { return gauge = new RecordingGauge(); }
};

// A widget without an opacity effect counts as fully opaque, so the tests can read the button's
// opacity whether or not a fade has put an effect on it.
double opacityOf(QWidget* w) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
    return effect ? effect->opacity() : 1.0;
}

class TWKSpeedVCTest : public SpeedUiTest {
protected:
    // The base class goes first because it installs the environment that the controller copies.
    // The servers and the active spec also have to be in place before the controller is made.
    void SetUp() override {
        SpeedUiTest::SetUp();
        servers.fillStore();
        engine.setActiveSpec(twk::test::FakeConsoleEngine::specFor(servers.de1));
        vc = std::make_unique<RecordingSpeedVC>(TWKSpeedVC::Scene::Full);
        vc->view()->resize(300, 340);
    }
    // Takes things down in reverse: the controller goes while the engine, services and environment
    // it works with are still installed.
    void TearDown() override {
        vc.reset();
        servers.emptyStore();
        SpeedUiTest::TearDown();
    }
    // Runs on a worker thread and waits for it.
    static void fromWorker(const std::function<void()>& fn) { std::thread(fn).join(); }

    twk::test::ConsoleFixtureServers servers;
    // Made once the test's environment is in force (a controller copies it).
    std::unique_ptr<RecordingSpeedVC> vc;
};

TEST_F(TWKSpeedVCTest, StartAimsAtTheServerAndStartsTheGauge) {
    vc->testSpeed(nullptr);
    ASSERT_EQ(env().tests.size(), 1u);
    EXPECT_EQ(env().urls.front(),
              TWKSpeedEndpointURL(engine.activeSpec()->proxy(), platform::Defaults::standard()));
    // The literal address backs up the comparison above, which would also pass if the controller
    // and the expected value shared the same mistake in TWKSpeedEndpointURL.
    EXPECT_EQ(env().urls.front(), "http://de-1.speed.invalid:3999/cgi-bin/speedtest");
    EXPECT_EQ(env().lastTest()->starts, 1);
    EXPECT_EQ(vc->speedView()->stage(), 2);
    EXPECT_TRUE(vc->btnStart()->isHidden());
    EXPECT_TRUE(vc->btnRunAgain()->isHidden());
    EXPECT_TRUE(vc->isDrawing());
    EXPECT_EQ(env().cursorHides, 1);
    // The test's status and the gauge's stage are separate scales: a run that has just started
    // reports status 1 while the gauge is already at stage 2.
    EXPECT_EQ(vc->speedTestStatus(), 1);
}

TEST_F(TWKSpeedVCTest, FeedsOneSamplePerTickThatHadBytes) {
    vc->testSpeed(nullptr);
    twk::test::FakeSpeedTest* test = env().lastTest();
    const double t0 = ui::now();
    fromWorker([test] { test->sendBytes(1000); });
    time().advance(0.05);
    // This tick must add no sample. The next one adds 300 + 200 = 500 bytes at t0 + 0.15, and its
    // duration runs back to the sample at t0 + 0.05, giving 0.10 s. The empty tick's time is thus
    // counted in the speed.
    time().advance(0.05);  // an empty tick
    fromWorker([test] {
        test->sendBytes(300);
        test->sendBytes(200);
    });
    time().advance(0.05);
    const TWKSpeedSamples& samples = vc->speedView()->samples();
    ASSERT_EQ(samples.numValues(), 2u);
    EXPECT_NEAR(samples.oldestTime(), t0 + 0.05, 1e-9);
    EXPECT_NEAR(samples.timeOfSecondMostRecentSample(), t0 + 0.05, 1e-9);
    EXPECT_NEAR(samples.durationOfMostRecentSample(), 0.10, 1e-9);
    EXPECT_EQ(samples.valueOfMostRecentSample(), 500u);
}

TEST_F(TWKSpeedVCTest, StatusesFromTheTransferThreadMoveTheGaugeOnTheGuiThread) {
    vc->testSpeed(nullptr);
    twk::test::FakeSpeedTest* test = env().lastTest();
    fromWorker([test] {
        test->moveTo(2);
        test->moveTo(3);
        test->moveTo(4);
    });
    // The worker has been joined, so the three statuses are already out. An empty record here
    // shows that the gauge is not touched from the transfer thread and waits for the main queue.
    EXPECT_TRUE(vc->gauge->calls.empty()) << "a stage operation ran before the main queue was served";
    settle();
    // Three statuses lead to just two stage operations, and their order matters: the download is
    // finalized before counting of the upload starts.
    ASSERT_EQ(vc->gauge->calls.size(), 2u);
    EXPECT_EQ(vc->gauge->calls[0], std::make_pair(std::string("finalizeStage"), true));
    EXPECT_EQ(vc->gauge->calls[1], std::make_pair(std::string("finishDownloadAndStartCountingUpload"), true));
    EXPECT_EQ(vc->speedView()->stage(), 4);
    EXPECT_EQ(vc->speedTestStatus(), 4);
}

TEST_F(TWKSpeedVCTest, ClosingStagesAndRunAgainButton) {
    vc->testSpeed(nullptr);
    twk::test::FakeSpeedTest* test = env().lastTest();
    test->moveTo(2);
    test->moveTo(3);
    test->moveTo(4);
    settle();
    test->finish();
    settle();
    // Finishing stops the feeding at once, but the drawing goes on for the closing steps. Stage 6
    // is reached by 0.7 s after the finish and stage 7 by 1.8 s, when the drawing stops too.
    EXPECT_EQ(vc->speedView()->stage(), 5);
    EXPECT_FALSE(vc->isFeeding());
    time().advance(0.7);
    EXPECT_EQ(vc->speedView()->stage(), 6);
    time().advance(1.1);
    EXPECT_EQ(vc->speedView()->stage(), 7);
    EXPECT_FALSE(vc->isDrawing());
    EXPECT_TRUE(vc->btnRunAgain()->isHidden());
    time().advance(0.2);
    settle();
    EXPECT_FALSE(vc->btnRunAgain()->isHidden());
    // At 2.0 s the button is shown but almost transparent, the start of its fade. Within the next
    // second it reaches full opacity.
    EXPECT_NEAR(opacityOf(vc->btnRunAgain()), 0.001, 1e-6);
    time().advance(1.0);
    settle();
    EXPECT_DOUBLE_EQ(opacityOf(vc->btnRunAgain()), 1.0);
    EXPECT_EQ(vc->speedTestStatus(), 5);
}

TEST_F(TWKSpeedVCTest, NewRunKeepsTheRunAgainButtonHidden) {
    vc->testSpeed(nullptr);
    env().lastTest()->finish();
    settle();
    // Starts the second run in the middle of the first one's closing steps, before the button is
    // due. The further 2.0 s below go past the times at which those steps would have reached stage
    // 7 and shown the button.
    time().advance(1.5);
    vc->testSpeed(nullptr);
    EXPECT_EQ(env().tests.size(), 2u);
    time().advance(2.0);
    settle();
    EXPECT_TRUE(vc->btnRunAgain()->isHidden());
    EXPECT_EQ(vc->speedView()->stage(), 2) << "the last run's closing steps reached the new run";
    EXPECT_TRUE(vc->isDrawing());
}

TEST_F(TWKSpeedVCTest, UnknownStatusIsLogged) {
    vc->testSpeed(nullptr);
    twk::test::EventCapture capture;
    // The test accepts 9 as a status although the controller has no step for it. The log line is
    // expected after settle, once the main queue has delivered the change, and must appear exactly
    // once.
    env().lastTest()->moveTo(9);
    settle();
    const auto errors = twk::test::linesAt(capture, 8);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Unhandled speed test status 9");
}

TEST_F(TWKSpeedVCTest, OneRunAtATimeAcrossBothConsoles) {
    TWKSpeedVC mini(TWKSpeedVC::Scene::Mini);
    mini.setConsoleType(1);
    // A pane is busy unless its status is 0, before a first run, or 5, after a finished one. The
    // services' answer combines both panes, so either one blocks the other.
    auto running = [](const TWKSpeedPane& pane) {
        const int32_t s = pane.speedTestStatus();
        return s != 0 && s != 5;
    };
    services.onIsRunningASpeedTest = [&] { return running(*vc) || running(mini); };
    EXPECT_EQ(vc->speedTestStatus(), 0);
    vc->testSpeed(nullptr);
    twk::test::FakeSpeedTest* full = env().lastTest();
    full->moveTo(2);
    EXPECT_EQ(vc->speedTestStatus(), 2);
    // The refused start beeps once, makes no test and leaves the mini pane at status 0. After the
    // full run ends with 5 the same call goes through without another beep.
    mini.testSpeed(nullptr);
    EXPECT_EQ(services.beeps, 1);
    EXPECT_EQ(env().tests.size(), 1u);
    EXPECT_EQ(mini.speedTestStatus(), 0);
    full->finish();
    settle();
    EXPECT_EQ(vc->speedTestStatus(), 5);
    mini.testSpeed(nullptr);
    EXPECT_EQ(services.beeps, 1);
    EXPECT_EQ(env().tests.size(), 2u);
    EXPECT_EQ(mini.speedTestStatus(), 1);
}

TEST_F(TWKSpeedVCTest, RealRunAgainstThePacedEndpoint) {
    // Unscaled: a window shrunk to a fraction of a second can pass before a loaded machine sends a byte.
    platform::ScopedTimeScale realTime(1.0);
    twk::test::SpeedServer::Options options;
    // 2 MiB per second is 16 Mb/s, or 0.08 of a 200 Mb/s scale. The fractions are only checked to
    // be above zero, because the measured speed depends on the machine.
    options.rateBytesPerSecond = 2 * 1048576;
    twk::test::SpeedServer server(options);
    ASSERT_TRUE(server.start());
    // No server is selected, and the local server's address goes into the default endpoint
    // setting, so the run has somewhere to connect. Both are set before testSpeed, which needs the
    // address.
    engine.setActiveSpec(twk::test::FakeConsoleEngine::specFor(nullptr));
    platform::Defaults::standard().setObject(kTWKPrefsSpeedTestDefaultEndpoint, server.url());
    env().makeRealTests = true;
    useRealTime();
    vc->view()->show();
    vc->testSpeed(nullptr);
    // Waits for the last visible state of a run, with the button fully faded in, for at most 30
    // seconds. Waiting for stage 7 alone would end before the button appears.
    EXPECT_TRUE(twk::test::waitUntil(
        [&] { return vc->speedView()->stage() == 7 && !vc->btnRunAgain()->isHidden() && opacityOf(vc->btnRunAgain()) == 1.0; },
        30));
    EXPECT_GT(vc->speedView()->downloadFract(), 0);
    EXPECT_GT(vc->speedView()->uploadFract(), 0);
    EXPECT_EQ(vc->speedTestStatus(), 5);
    // The setting lives in the shared defaults, so it is removed for the tests that follow. The
    // ASSERT on the server's start returns before it is set and leaves nothing behind.
    platform::Defaults::standard().removeObjectForKey(kTWKPrefsSpeedTestDefaultEndpoint);
}

// --- Scenes -----------------------------------------------------------------------------------

class TWKSpeedVCScenes : public SpeedUiTest {};

TEST_F(TWKSpeedVCScenes, ScenesHoldTheirOutlets) {
    twk::test::ScopedStoryboard storyboard;
    registerDiagnosticsScenes();
    std::unique_ptr<QObject> full = ui::Storyboard::open("Console")->instantiateController("speed-vc");
    auto* fullPane = dynamic_cast<TWKSpeedPane*>(full.get());
    ASSERT_NE(fullPane, nullptr);
    QWidget* view = fullPane->paneView();
    // An ASSERT rather than an EXPECT, because the gauge is dereferenced below for its scale and
    // ring windows. Those must come from the scene itself, as nothing here sets them.
    ASSERT_NE(ui::outlet<TWKSpeedView>(view, "speedView"), nullptr);
    EXPECT_NE(ui::outlet<QPushButton>(view, "btn_start"), nullptr);
    EXPECT_NE(ui::outlet<QPushButton>(view, "btn_runAgain"), nullptr);
    EXPECT_EQ(ui::outlet<TWKSpeedView>(view, "speedView")->maxValuePerSecond(), 200.0f);
    EXPECT_EQ(ui::outlet<TWKSpeedView>(view, "speedView")->ringAverageLengths(),
              (std::vector<double>{0, 0.3, 0.9, 1.8, 3.0}));
    twk::test::expectPlainTextLabels(view);

    std::unique_ptr<QObject> mini = ui::Storyboard::open("ConsoleMini")->instantiateController("mini-speed-vc");
    auto* miniPane = dynamic_cast<TWKSpeedPane*>(mini.get());
    ASSERT_NE(miniPane, nullptr);
    QWidget* miniView = miniPane->paneView();
    EXPECT_NE(ui::outlet<TWKSpeedView>(miniView, "speedView"), nullptr);
    // The mini scene has no buttons, so the controller must cope with null outlets. The testSpeed
    // call at the end shows that a run starts without them.
    EXPECT_EQ(ui::outlet<QPushButton>(miniView, "btn_start"), nullptr);
    EXPECT_EQ(ui::outlet<QPushButton>(miniView, "btn_runAgain"), nullptr);
    twk::test::expectPlainTextLabels(miniView);
    // The type is set on the pane and read back from the gauge, which shows that the controller
    // passes it on.
    miniPane->setConsoleType(1);
    EXPECT_EQ(ui::outlet<TWKSpeedView>(miniView, "speedView")->consoleType(), 1);
    miniPane->testSpeed(nullptr);
    EXPECT_EQ(env().tests.size(), 1u);
    EXPECT_EQ(miniPane->speedTestStatus(), 1);
}

}  // namespace
