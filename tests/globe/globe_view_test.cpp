// The globe view under Xvfb: presses, right clicks and the wheel reach the view only where the globe
// shows something and pass through to the parent elsewhere; the frame callbacks reach the delegate.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtGui/QMouseEvent>
#include <QtGui/QWheelEvent>
#include <QtGui/QWindow>
#include <QtTest/QSpontaneKeyEvent>
#include <QtTest/QTest>
#include <QtGui/QOpenGLContext>
#include <QtGui/QOpenGLFunctions>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "Render.hpp"
#include "UiTest.hpp"
#include "globe/TWKGlobeView.hpp"

namespace {

using twk::test::UiTest;

// The console behind the globe: records the presses, releases and wheels that reach it.
class RecordingParent : public QWidget {
public:
    // Types are kept in order of arrival, so a test can check both how many events came through
    // and that the press precedes the release.
    std::vector<QEvent::Type> events;

protected:
    void mousePressEvent(QMouseEvent* event) override { record(event); }
    void mouseReleaseEvent(QMouseEvent* event) override { record(event); }
    void wheelEvent(QWheelEvent* event) override { record(event); }

private:
    void record(QEvent* event) {
        events.push_back(event->type());
        // Accepting ends the event's journey here, so it is recorded once and travels no further
        // up.
        event->accept();
    }
};

// Pick values from a table of y-up rectangles; 0 outside them all.
class FakeDelegate : public TWKGlobeViewDelegate {
public:
    struct Area {
        QRectF rect;
        uint8_t pick;
    };
    std::vector<Area> areas;
    // Each question is recorded, even when the answer is 0. Tests use this to check the converted
    // point and whether the delegate was asked at all.
    std::vector<QPointF> picked;
    std::vector<QPointF> rightClicks;
    std::vector<double> zooms;
    std::vector<std::string> frames;

    uint8_t pickForLocInView(QPointF p) override {
        picked.push_back(p);
        // The first matching area wins, so order matters if areas overlap.
        for (const Area& a : areas) {
            if (a.rect.contains(p)) return a.pick;
        }
        return 0;
    }
    void rightMouseOrLongPressAtLIV(QPointF p) override { rightClicks.push_back(p); }
    void zoomGlobeIn(TWKGlobeView*, double deltaY) override { zooms.push_back(deltaY); }
    void globeViewInitializeGL(TWKGlobeView*) override { frames.push_back("init"); }
    void globeViewPaintGL(TWKGlobeView* view) override {
        frames.push_back("paint");
        // The functions come from the view's own context, which is current while it paints. The
        // clear colour is (0, 102, 204) in bytes, which a later test looks for in the grabbed
        // frame.
        auto* f = view->context()->functions();
        f->glClearColor(0.0f, 0.4f, 0.8f, 1.0f);
        f->glClear(GL_COLOR_BUFFER_BIT);
    }
    void globeViewResizeGL(TWKGlobeView*, int w, int h) override { frames.push_back(fmt::format("resize {}x{}", w, h)); }
};

// Kept with the test artifacts for a look.
void saveArtifact(const QImage& image, const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path(TWK_TEST_ARTIFACTS_DIR) / TWK_TEST_AREA;
    std::filesystem::create_directories(dir);
    image.save(QString::fromStdString((dir / name).string()), "PNG");
}

class GlobeViewTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        parent_ = std::make_unique<RecordingParent>();
        parent_->resize(200, 100);
        // The parent widget owns the view, so the fixture holds a plain pointer that is valid
        // until the parent is destroyed.
        view_ = new TWKGlobeView(parent_.get());
        view_->setGeometry(0, 0, 200, 100);
        // The view is tied to this object rather than to the delegate itself. Destroying it must
        // make the view forget the delegate.
        lifetime_ = std::make_unique<QObject>();
        // y-up: pick 10 in the lower left quarter and the middle, 200 in a pin-sized spot up right.
        delegate_.areas = {{QRectF(0, 0, 100, 50), 10}, {QRectF(150, 70, 10, 10), 200}};
        view_->setGlobeViewDelegate(&delegate_, lifetime_.get());
    }
    void TearDown() override {
        // This deletes the view as well, while the delegate it points to is still alive and before
        // the base fixture cleans up.
        parent_.reset();
        UiTest::TearDown();
    }

    void show() {
        parent_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(parent_.get()));
        // Being exposed is not enough: the view must also have finished its OpenGL set-up before a
        // frame can be grabbed.
        ASSERT_TRUE(twk::test::waitUntil([&] { return view_->isValid(); }, 10));
    }

    // Sends a press and a release to the view; true when the parent got both, false when it got neither.
    std::optional<bool> clickReachesParent(QPointF at, Qt::MouseButton button = Qt::LeftButton) {
        // The parent's list keeps growing over a test, so only the difference counts.
        const std::size_t before = parent_->events.size();
        QMouseEvent press(QEvent::MouseButtonPress, at, view_->mapToGlobal(at), button, button, Qt::NoModifier);
        // sendEvent delivers at once and straight to the view, without Qt's search for the widget
        // under the pointer. What arrives at the parent was therefore passed on by the view.
        QCoreApplication::sendEvent(view_, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, view_->mapToGlobal(at), button, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(view_, &release);
        const std::size_t got = parent_->events.size() - before;
        if (got == 2) return true;
        if (got == 0) return false;
        // One event without the other means a click torn in half. The empty result equals neither
        // true nor false, so each comparison with an expected value fails.
        return std::nullopt;
    }

    bool wheelReachesParent(QPointF at, int angleDeltaY) {
        const std::size_t before = parent_->events.size();
        // Only the angle is filled in, as for a wheel with notches: Qt counts in eighths of a
        // degree, and a usual notch is 120.
        QWheelEvent wheel(at, view_->mapToGlobal(at), QPoint(), QPoint(0, angleDeltaY), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        // As from the window system (sendEvent would clear the mark): Qt hands an ignored wheel event on
        // to the parent only then.
        QSpontaneKeyEvent::setSpontaneous(&wheel);
        QCoreApplication::instance()->notify(view_, &wheel);
        return parent_->events.size() > before;
    }

    std::unique_ptr<RecordingParent> parent_;
    TWKGlobeView* view_ = nullptr;
    FakeDelegate delegate_;
    std::unique_ptr<QObject> lifetime_;
};

TEST_F(GlobeViewTest, PressesStayOnlyWhereTheGlobeShowsSomething) {
    show();
    const std::size_t before = parent_->events.size();
    twk::test::press(view_, QPointF(20, 80));  // y-up (20, 20): pick 10
    twk::test::release(view_, QPointF(20, 80));
    EXPECT_EQ(parent_->events.size(), before);
    // Qt's y runs down and the delegate's runs up, so in the view of height 100 the point (20, 80)
    // arrives as (20, 20).
    EXPECT_EQ(delegate_.picked.back(), QPointF(20, 20));

    struct Case {
        const char* name;
        QPointF at;  // Qt's y-down point
        Qt::MouseButton button;
        bool toParent;
    };
    // Flipped, (155, 25) becomes (155, 75), inside the small spot from 150 to 160 and 70 to 80.
    // (20, 10) becomes (20, 90), above the area that ends at 50. Any pick other than 0 keeps the
    // press, whatever its value.
    const Case cases[] = {
        {"pick 10", {20, 80}, Qt::LeftButton, false},
        {"pick 200", {155, 25}, Qt::LeftButton, false},
        {"pick 0", {180, 90}, Qt::LeftButton, true},
        {"pick 0 above the globe", {20, 10}, Qt::LeftButton, true},
        {"middle button, pick 0", {180, 90}, Qt::MiddleButton, true},
        {"middle button, pick 10", {20, 80}, Qt::MiddleButton, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clickReachesParent(c.at, c.button), c.toParent);
    }
    EXPECT_TRUE(delegate_.rightClicks.empty());

    // With the delegate's lifetime object gone, the view shows nothing to take a press for.
    lifetime_.reset();
    EXPECT_EQ(view_->globeViewDelegate(), nullptr);
    // The fake delegate itself still exists, so its list can show that the view stopped asking it
    // and let both clicks go to the parent.
    const std::size_t asked = delegate_.picked.size();
    EXPECT_EQ(clickReachesParent({20, 80}), true);
    EXPECT_EQ(clickReachesParent({155, 25}, Qt::RightButton), true);
    EXPECT_EQ(delegate_.picked.size(), asked);
}

TEST_F(GlobeViewTest, RealClicksThroughTheWindowPassThrough) {
    show();
    // Routed by Qt from the window: the press over an empty pixel lands on the parent, release included.
    QWindow* window = parent_->windowHandle();
    ASSERT_NE(window, nullptr);
    // Here the position is in the window and Qt chooses the widget, unlike in clickReachesParent,
    // which addresses the view directly.
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, QPoint(180, 10));
    // Comparing the whole list checks that each event came exactly once and in order, not repeated
    // on its way up.
    EXPECT_EQ(parent_->events, (std::vector<QEvent::Type>{QEvent::MouseButtonPress, QEvent::MouseButtonRelease}));
    parent_->events.clear();
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, QPoint(20, 80));
    EXPECT_TRUE(parent_->events.empty());
    QTest::mouseClick(window, Qt::RightButton, Qt::NoModifier, QPoint(20, 80));
    EXPECT_TRUE(parent_->events.empty());
    // A single entry shows that the left click before it was not taken for a right click.
    EXPECT_EQ(delegate_.rightClicks, std::vector<QPointF>{QPointF(20, 20)});
}

TEST_F(GlobeViewTest, RightClickHandsOverTheYUpReleasePoint) {
    show();
    // The area now spans y-up 70 to 90, so the press at Qt's (10, 20), which is y-up 80, is
    // inside.
    delegate_.areas = {{QRectF(0, 70, 50, 20), 10}};
    EXPECT_EQ(clickReachesParent({10, 20}, Qt::RightButton), false);
    EXPECT_EQ(delegate_.rightClicks, std::vector<QPointF>{QPointF(10, 80)});

    // The release point counts, not the press point.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 20), view_->mapToGlobal(QPointF(10, 20)),
                      Qt::RightButton, Qt::RightButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view_, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(30, 40), view_->mapToGlobal(QPointF(30, 40)),
                        Qt::RightButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view_, &release);
    // The release at y-up 60 lies outside the area and is handed over all the same. The press
    // decides whose click it is, and the release only supplies the point.
    EXPECT_EQ(delegate_.rightClicks.back(), QPointF(30, 60));

    delegate_.rightClicks.clear();
    // A right press over an empty spot belongs to the parent, and the delegate must not hear of
    // its release either.
    EXPECT_EQ(clickReachesParent({150, 50}, Qt::RightButton), true);
    EXPECT_TRUE(delegate_.rightClicks.empty());
    // A left click over the globe is no right click.
    EXPECT_EQ(clickReachesParent({10, 20}, Qt::LeftButton), false);
    EXPECT_TRUE(delegate_.rightClicks.empty());
}

TEST_F(GlobeViewTest, WheelZoomsOverTheGlobeOnly) {
    show();
    EXPECT_FALSE(wheelReachesParent({20, 80}, 360));
    EXPECT_FALSE(wheelReachesParent({20, 80}, -120));
    // The wheel's angle arrives divided by 60, so a notch of 120 is 2. 360 gives 6 and -120 gives
    // -2, with the sign kept for the direction.
    EXPECT_EQ(delegate_.zooms, (std::vector<double>{6.0, -2.0}));
    EXPECT_TRUE(wheelReachesParent({180, 90}, 120));
    EXPECT_EQ(delegate_.zooms.size(), 2u);

    // Without a delegate the view keeps the wheel and does nothing with it, both over the globe
    // and beside it. Presses behave differently: they go on to the parent.
    view_->setGlobeViewDelegate(nullptr, nullptr);
    EXPECT_FALSE(wheelReachesParent({20, 80}, 120));
    EXPECT_FALSE(wheelReachesParent({180, 90}, 120));
    EXPECT_EQ(delegate_.zooms.size(), 2u);
}

TEST_F(GlobeViewTest, PaintsBlackWithoutADelegate) {
    // Taken away before the window is shown, so not even the first frame can come from the
    // delegate.
    view_->setGlobeViewDelegate(nullptr, nullptr);
    show();
    const QImage image = view_->grabFramebuffer();
    saveArtifact(image, "globe-view-no-delegate.png");
    ASSERT_EQ(image.size(), QSize(200, 100));
    // Two opposite corners and the centre show that the whole surface is cleared. Alpha is
    // compared as well, so the black has to be opaque.
    for (QPoint p : {QPoint(0, 0), QPoint(100, 50), QPoint(199, 99)}) {
        const QColor c = QColor::fromRgba(image.pixel(p));
        EXPECT_EQ(c, QColor(0, 0, 0, 255)) << p.x() << "," << p.y();
    }
}

TEST_F(GlobeViewTest, DelegateSetsUpBeforeItsFirstFrame) {
    show();
    const QImage image = view_->grabFramebuffer();
    saveArtifact(image, "globe-view-delegate.png");
    ASSERT_FALSE(delegate_.frames.empty());
    EXPECT_EQ(delegate_.frames.front(), "init");
    // Showing and grabbing can paint several times, but the set-up may run just once for a
    // delegate.
    EXPECT_EQ(std::count(delegate_.frames.begin(), delegate_.frames.end(), "init"), 1);
    const auto firstPaint = std::find(delegate_.frames.begin(), delegate_.frames.end(), "paint");
    ASSERT_NE(firstPaint, delegate_.frames.end());
    // The search ends at the first paint and returns that position when it finds nothing, so this
    // demands that the size was announced before anything was drawn.
    EXPECT_NE(std::find(delegate_.frames.begin(), firstPaint, "resize 200x100"), firstPaint);
    twk::test::expectColorNear(QColor::fromRgba(image.pixel(100, 50)), QColor(0, 102, 204), 2, "delegate's clear");

    // A delegate set later sets up once, before its own first frame.
    FakeDelegate later;
    QObject laterLifetime;
    view_->setGlobeViewDelegate(&later, &laterLifetime);
    view_->grabFramebuffer();
    view_->grabFramebuffer();
    // One set-up and at least one paint for each of the two grabs make three entries.
    ASSERT_GE(later.frames.size(), 3u);
    EXPECT_EQ(later.frames[0], "init");
    EXPECT_EQ(later.frames[1], "paint");
    EXPECT_EQ(std::count(later.frames.begin(), later.frames.end(), "init"), 1);
    // Both locals end with this test body while the view lives on until TearDown, so the view lets
    // go of them first.
    view_->setGlobeViewDelegate(nullptr, nullptr);
}

// The probe's lines, as the program's own set-up makes them.
std::vector<std::string> probeLines(const QStringList& arguments) {
    QProcess process;
    // The probe's error output goes straight to the test's own, which keeps it out of the lines
    // that are compared.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(TWK_GLOBE_PROBE), arguments);
    // Expectations rather than assertions are used because the function returns a value. After a
    // failure the lines read so far still go back to the caller.
    EXPECT_TRUE(process.waitForFinished(60'000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    std::vector<std::string> lines;
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        // Splitting after the last line break leaves an empty piece, which would otherwise count
        // as a line.
        if (!line.isEmpty()) lines.push_back(line.toStdString());
    }
    return lines;
}

TEST_F(GlobeViewTest, ProbeReportsPassThroughAndGeometry) {
    EXPECT_EQ(probeLines({"presses"}),
              (std::vector<std::string>{"left 100,50 -> view", "left 10,10 -> parent", "right 100,30 -> view",
                                        "right-release 100,30 y-up 100,70", "wheel 100,50 -> view", "zoom 2.0",
                                        "wheel 10,10 -> parent"}));
    // Numbers after the line's label, compared within the printed decimals.
    const auto numbers = [](const std::string& line) {
        std::vector<double> values;
        QStringList words = QString::fromStdString(line).split(' ');
        // Word 0 is the label and is skipped. A word that is not a number becomes 0.
        for (int i = 1; i < words.size(); ++i) values.push_back(words[i].toDouble());
        return values;
    };
    const auto near = [](const std::vector<double>& actual, const std::vector<double>& expected) {
        // Comparing the lengths first makes a missing column a failure and keeps the loop within
        // both lists.
        if (actual.size() != expected.size()) return false;
        for (std::size_t i = 0; i < actual.size(); ++i) {
            if (std::fabs(actual[i] - expected[i]) > 1e-4) return false;
        }
        return true;
    };
    const std::vector<std::string> kezline = probeLines({"kezline", "0,0", "90,0"});
    // One header line is followed by 503 points, so point i stands on line i + 1.
    ASSERT_EQ(kezline.size(), 504u);
    EXPECT_EQ(kezline[0], "n 503 dist 1.570796");
    EXPECT_TRUE(near(numbers(kezline[1]), {0, 0, 0, 1})) << kezline[1];
    EXPECT_TRUE(near(numbers(kezline[503]), {502, 1, 0, 0})) << kezline[503];
    const double r = 1 + 0.04 + 0.12 * std::numbers::pi / 2;
    // The middle point, index 251, lies at longitude 45 on the equator, so x and z share the
    // radius equally: 1.2285 × 0.7071, about 0.8687 each.
    EXPECT_TRUE(near(numbers(kezline[252]), {251, r * std::sqrt(0.5), 0, r * std::sqrt(0.5)})) << kezline[252];
    EXPECT_EQ(probeLines({"kezline", "0,0", "180,0"}).front(), "n 1005 dist 3.141593");
    const std::vector<std::string> pin = probeLines({"pin", "0,0", "--lifecycle", "0"});
    ASSERT_EQ(pin.size(), 2u);
    // At lifecycle 0 the pin is lifted by its full 0.06, so the tip stands at 1.06 and the top,
    // 0.06 further out, at 1.12.
    EXPECT_TRUE(pin[0].starts_with("tip ") && near(numbers(pin[0]), {0, 0, 1.06})) << pin[0];
    EXPECT_TRUE(pin[1].starts_with("top ") && near(numbers(pin[1]), {0, 0, 1.12})) << pin[1];
}

}  // namespace
