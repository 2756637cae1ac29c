// The on/off switch: its animation under manual time, the glow and colours, the busy trail's lifecycle,
// pointer handling and the drag of a switch that has no knob travel.
#include <gtest/gtest.h>

#include <QtGui/QMouseEvent>
#include <QtTest/QSignalSpy>

#include <cmath>

#include "console/TWKSwitchControl.hpp"
#include "support/ConsoleFixtures.hpp"
#include "ui/Render.hpp"
#include "ui/UiTest.hpp"

namespace {

using twk::test::colorAt;
using twk::test::probe;
using twk::test::renderWidget;

// Holds one 52 by 28 switch for the tests that follow a single control. Tests that need other
// starting states build their own local switches, which run on the same manual clock.
class SwitchTest : public twk::test::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // The resources are set up before the switch and outlive it in TearDown, so they are there
        // for its whole life.
        resources_.emplace();
        owned_ = std::make_unique<TWKSwitchControl>();
        owned_->resize(52, 28);
    }
    void TearDown() override {
        owned_.reset();
        resources_.reset();
        UiTest::TearDown();
    }
    TWKSwitchControl& control() { return *owned_; }
    QColor named(const char* name) { return resources_->graphics().platformColorNamed(name); }
    // Sends a press with no release, straight to the widget and synchronously, so the effect can
    // be checked on the next line.
    void rightPress(QWidget* widget, QPointF point) {
        QMouseEvent event(QEvent::MouseButtonPress, point, widget->mapToGlobal(point), Qt::RightButton,
                          Qt::RightButton, Qt::NoModifier);
        QCoreApplication::sendEvent(widget, &event);
    }

    std::optional<twk::test::ScopedConsoleResources> resources_;
    std::unique_ptr<TWKSwitchControl> owned_;

};

// The expected values give the rates: the knob crosses in 0.1 s, so 0.05 s is half way, and
// blueness takes 0.5 s, so 0.25 s is half way. The ticker must stop after each one settles, or an
// idle switch would keep repainting.
TEST_F(SwitchTest, EachQuantityMovesAtItsRateAndTheTickerStopsAtRest) {
    EXPECT_FALSE(control().isTicking());
    control().setOn(true);
    EXPECT_TRUE(control().isTicking());
    time().advance(0.05);
    EXPECT_NEAR(control().knobPosition(), 0.5, 1e-6);
    time().advance(0.05);
    EXPECT_NEAR(control().knobPosition(), 1.0, 1e-9);
    EXPECT_FALSE(control().isTicking()) << "settled, no racer";

    control().setBlue(true);
    time().advance(0.25);
    EXPECT_NEAR(control().blueness(), 0.5, 1e-6);
    time().advance(0.25);
    EXPECT_DOUBLE_EQ(control().blueness(), 1.0);
    EXPECT_FALSE(control().isTicking());

    // While busy the racer keeps the ticker running and goes round at 0.77 laps a second.
    control().setBusy(true);
    // Half a second brings the lifecycle to its full 1, so the racer's position is sampled once
    // its fade-in is over.
    time().advance(0.5);
    EXPECT_DOUBLE_EQ(control().racerLifecycle(), 1.0);
    const double before = control().racerT();
    time().advance(1.0);
    EXPECT_TRUE(control().isTicking());
    // Positions wrap at 1: from 0.4, one second leads to 1.17, which is 0.17.
    EXPECT_NEAR(control().racerT(), std::fmod(before + 0.77, 1.0), 1e-6);
    time().advance(0.6);
    // Measured from the same start, now 1.6 s ago, so that an error in wrapping would add up: from
    // 0.4 the sum is 1.632, which is 0.632.
    EXPECT_NEAR(control().racerT(), std::fmod(before + 0.77 * 1.6, 1.0), 1e-6);
}

TEST_F(SwitchTest, GlowAndTrackColours) {
    struct Case {
        bool on;
        double glow;
    };
    // Both switches are blue, so only on or off accounts for the difference in glow. One second is
    // longer than either animation needs.
    for (const Case& c : {Case{false, 0.2}, Case{true, 1.0}}) {
        TWKSwitchControl control;
        control.resize(52, 28);
        control.setBlue(true);
        control.setOn(c.on);
        time().advance(1);
        EXPECT_DOUBLE_EQ(control.glow(), c.glow) << c.on;
    }
    const QColor highlight = named("highlight");
    // The same points are probed at both pixel ratios, so the colours must not depend on the
    // screen's scale.
    for (const double ratio : {1.0, 2.0}) {
        TWKSwitchControl blue;
        blue.resize(52, 28);
        blue.setBlue(true);
        blue.setOn(true);
        time().advance(1);
        // Left of the knob: "highlight" at 0.8 over a gradient faded to clear.
        const QColor inside = probe(renderWidget(blue, QSize(52, 28), ratio), QPointF(9, 14));
        EXPECT_NEAR(inside.red(), highlight.red(), 3) << ratio;
        EXPECT_NEAR(inside.green(), highlight.green(), 3) << ratio;
        EXPECT_NEAR(inside.blue(), highlight.blue(), 3) << ratio;
        // 204 is 0.8 × 255: the gradient beneath adds no opacity here.
        EXPECT_NEAR(inside.alpha(), 204, 3) << ratio;

        TWKSwitchControl plain;
        plain.resize(52, 28);
        const QImage image = renderWidget(plain, QSize(52, 28), ratio);
        // The two probes lie 11.5 above and below the middle line at y 14, so the bezel must be
        // symmetrical.
        EXPECT_EQ(colorAt(probe(image, QPointF(33, 2.5))), "switch-bezel-stroke") << ratio;
        EXPECT_EQ(colorAt(probe(image, QPointF(33, 25.5))), "switch-bezel-stroke") << ratio;
    }
}

// Two switches share the clock: the fixture's plain one stays busy, its trail fully out, while the
// blue one runs through its phases. The plain one is picked up again further down.
TEST_F(SwitchTest, BusyLifecycle) {
    control().setBusy(true);
    EXPECT_EQ(control().targetRacerLifecycle(), 1.0);
    time().advance(0.5);

    // A blue switch lets the racer finish: phase 2, no animation, nothing drawn for the trail.
    TWKSwitchControl blue;
    blue.resize(52, 28);
    blue.setBlue(true);
    blue.setBusy(true);
    time().advance(0.5);
    blue.setBusy(false);
    EXPECT_EQ(blue.targetRacerLifecycle(), 2.0);
    time().advance(0.5);
    EXPECT_DOUBLE_EQ(blue.racerLifecycle(), 2.0);
    EXPECT_FALSE(blue.shouldBeAnimating());
    EXPECT_FALSE(blue.isTicking());
    // The path still exists in phase 2, so an empty path can't be what hides the trail. The
    // comparison of images below is what shows that nothing is drawn.
    EXPECT_FALSE(blue.racerPathForMetrics(blue.metricsForBounds(QRectF(0, 0, 52, 28))).isEmpty());
    TWKSwitchControl neverBusy;
    neverBusy.resize(52, 28);
    neverBusy.setBlue(true);
    // Gives the reference switch time to turn fully blue; otherwise the images would differ by
    // colour and not by trail.
    time().advance(0.5);
    for (const double ratio : {1.0, 2.0}) {
        EXPECT_EQ(renderWidget(blue, QSize(52, 28), ratio), renderWidget(neverBusy, QSize(52, 28), ratio)) << ratio;
    }

    // A plain switch retracts its trail.
    control().setBusy(false);
    // Only the target jumps at once. The lifecycle itself follows at 2 a second, so 0.25 s leaves
    // it at 0.5.
    EXPECT_EQ(control().targetRacerLifecycle(), 0.0);
    time().advance(0.25);
    EXPECT_NEAR(control().racerLifecycle(), 0.5, 1e-6);
    time().advance(0.25);
    EXPECT_EQ(control().racerLifecycle(), 0.0);
    EXPECT_TRUE(control().racerPathForMetrics(control().metricsForBounds(QRectF(0, 0, 52, 28))).isEmpty());
    EXPECT_FALSE(control().isTicking());

    // A fade too small for two dots still makes a trail of two points.
    control().setRacerLifecycle(0.1);
    // The full trail has 12 elements, as checked below, and a tenth of that is 1.2, so this is the
    // lower bound at work. Setting the lifecycle directly avoids any dependence on the clock.
    EXPECT_EQ(control().racerPathForMetrics(control().metricsForBounds(QRectF(0, 0, 52, 28))).elementCount(), 2);
    control().setRacerLifecycle(1.0);
    EXPECT_EQ(control().racerPathForMetrics(control().metricsForBounds(QRectF(0, 0, 52, 28))).elementCount(), 12);
}

TEST_F(SwitchTest, Pointer) {
    // Knob as wide as the track is high: a travel of 24 points.
    struct Case {
        const char* name;
        bool startOn;
        std::vector<double> dragTo;  // x positions after the press at x 10
        bool endOn;
        int actions;
    };
    // Drags count relative to the press. From off, 10 to 22 is 12 of 24, exactly 0.5, and the
    // switch stays off. From on, 10 to 6 leaves the knob at 1 − 4/24, about 0.83, so it stays on;
    // 10 to -10 leaves it at about 0.17, so it turns off.
    const std::vector<Case> cases = {
        {"click toggles", false, {}, true, 1},
        {"drag released at 0.6 turns on", false, {10 + 0.6 * 24}, true, 1},
        {"drag released at exactly 0.5 stays off", false, {16, 22}, false, 0},
        {"drag ending on the old side", true, {2, 6}, true, 0},
        {"drag past the middle turns off", true, {-10}, false, 1},
    };
    for (const Case& c : cases) {
        TWKSwitchControl control;
        control.resize(52, 28);
        control.setKnobAR(1.0);
        control.setOn(c.startOn);
        // Lets the knob reach its starting end first; a drag begun in mid-animation would start
        // from some other position.
        time().advance(0.2);
        QSignalSpy spy(&control, &TWKSwitchControl::action);
        twk::test::press(&control, QPointF(10, 14));
        for (double x : c.dragTo) twk::test::drag(&control, QPointF(x, 14));
        twk::test::release(&control, QPointF(c.dragTo.empty() ? 10 : c.dragTo.back(), 14));
        EXPECT_EQ(control.isOn(), c.endOn) << c.name;
        // The action tells of a change, not of a gesture: a drag that ends on the side it began
        // emits nothing.
        EXPECT_EQ(spy.count(), c.actions) << c.name;
        time().advance(0.2);
        EXPECT_EQ(control.knobPosition(), c.endOn ? 1.0 : 0.0) << c.name << ": the knob animates to its end";
    }

    QSignalSpy spy(&control(), &TWKSwitchControl::action);
    control().setOn(true);
    control().setOn(false);
    EXPECT_EQ(spy.count(), 0) << "setOn never emits";

    // Taken while the switch is enabled, as the reference for the dimmed picture below.
    const QImage enabled = renderWidget(control(), QSize(52, 28));
    control().setEnabled(false);
    twk::test::press(&control(), QPointF(10, 14));
    // A drag of 30 is more than the whole travel of 24, so an enabled switch would certainly have
    // turned on.
    twk::test::drag(&control(), QPointF(40, 14));
    twk::test::release(&control(), QPointF(40, 14));
    time().advance(0.2);
    EXPECT_FALSE(control().isOn());
    EXPECT_EQ(control().knobPosition(), 0.0);
    EXPECT_EQ(spy.count(), 0);
    const QImage disabled = renderWidget(control(), QSize(52, 28));
    const QPointF track(44, 14);  // right of the knob, inside the track
    EXPECT_EQ(probe(enabled, track).alpha(), 255);
    EXPECT_NEAR(probe(disabled, track).alpha(), 0.6 * 255, 2);
    // The switch is still disabled here, so the right press has to work regardless of that, and
    // each press flips debug mode.
    rightPress(&control(), QPointF(10, 14));
    EXPECT_TRUE(control().debugMode());
    rightPress(&control(), QPointF(10, 14));
    EXPECT_FALSE(control().debugMode());
}

// A switch no wider than its knob has no travel: a drag must neither divide by it nor count as a drag.
TEST_F(SwitchTest, NoKnobTravelTurnsADragIntoAClick) {
    TWKSwitchControl control;
    control.resize(24, 24);
    // Checks the premise: if the metrics ever gave this size some travel, the rest would be
    // testing an ordinary drag.
    ASSERT_LE(control.metricsForBounds(QRectF(0, 0, 24, 24)).knobTravel, 0);
    QSignalSpy spy(&control, &TWKSwitchControl::action);
    twk::test::press(&control, QPointF(12, 2));
    // Straight down, with no sideways movement: with a travel of 0 a division would be 0/0, which
    // is NaN. The next drag moves 2 sideways and would give infinity. Both points lie below the
    // 24-high widget, yet the release must still count as a click.
    twk::test::drag(&control, QPointF(12, 32));
    twk::test::drag(&control, QPointF(14, 32));
    twk::test::release(&control, QPointF(14, 32));
    EXPECT_TRUE(std::isfinite(control.knobPosition()));
    EXPECT_TRUE(control.isOn());
    EXPECT_EQ(spy.count(), 1);
    time().advance(0.2);
    EXPECT_EQ(control.knobPosition(), 1.0);
    const QImage image = renderWidget(control, QSize(24, 24), 2);
    // The drawing has to cope with the missing travel too and leave at least one visible pixel.
    EXPECT_GT(twk::test::countPixels(image, [](QColor c) { return c.alpha() > 0; }), 0);
}

}  // namespace
