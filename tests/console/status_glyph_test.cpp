// The status glyph: its change lifecycle under manual time, its glyphs and its timer log lines.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QImage>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>

#include "console/TWKMultiStatusView.hpp"
#include "event_capture.hpp"
#include "support/ConsoleFixtures.hpp"
#include "ui/Render.hpp"
#include "ui/UiTest.hpp"
#include "ui/Time.hpp"

namespace {

using twk::test::colorAt;
using twk::test::uniqueColor;

constexpr double kPi = std::numbers::pi;

class StatusGlyphTest : public twk::test::UiTest {
protected:
    void settle() { QCoreApplication::processEvents(); }
    QImage render(TWKMultiStatusView& view, qreal dpr = 1) { return twk::test::renderWidget(view, QSize(32, 32), dpr); }

    twk::test::ScopedConsoleResources resources_;
};

// Pixels whose colour is the named one (within 1 per channel once unpremultiplied) with alpha in range.
int countNamed(const QImage& image, const std::string& name, int minAlpha, int maxAlpha = 255) {
    const QColor want = uniqueColor(name);
    return twk::test::countPixels(image, [&](QColor c) {
        return c.alpha() >= minAlpha && c.alpha() <= maxAlpha && std::abs(c.red() - want.red()) <= 1 &&
               std::abs(c.green() - want.green()) <= 2 && std::abs(c.blue() - want.blue()) <= 2;
    });
}

int countNamedIn(const QImage& image, const std::string& name, QRect logical, int minAlpha) {
    const QColor want = uniqueColor(name);
    int n = 0;
    for (int y = logical.top(); y <= logical.bottom(); ++y) {
        for (int x = logical.left(); x <= logical.right(); ++x) {
            const QColor c = twk::test::probe(image, QPointF(x + 0.5, y + 0.5));
            if (c.alpha() >= minAlpha && std::abs(c.red() - want.red()) <= 1) ++n;
        }
    }
    return n;
}

TEST_F(StatusGlyphTest, LayoutViewLifecycle) {
    TWKMultiStatusView view;
    ASSERT_DOUBLE_EQ(view.animDuration(), 0.8);
    ASSERT_TRUE(view.animateStateChanges());

    // 0 -> 1: the spinner keeps the ticker after its change.
    view.setState(1);
    settle();
    EXPECT_TRUE(view.isAnimating());
    time().advance(1.0);
    render(view);
    EXPECT_TRUE(view.isAnimating());
    EXPECT_FALSE(view.animStartTime().has_value());

    // 1 -> 2: stopped at the end of the change.
    view.setState(2);
    settle();
    time().advance(0.5);
    render(view);
    EXPECT_TRUE(view.isAnimating());
    time().advance(0.31);
    render(view);
    EXPECT_FALSE(view.isAnimating());

    // 2 -> 3: the check leaves in the first half while the cross draws over the whole change.
    view.setState(3);
    settle();
    EXPECT_TRUE(view.isAnimating());
    time().advance(0.2);
    QImage image = render(view);
    EXPECT_GT(countNamed(image, "highlight-green", 60, 200), 10) << "the leaving check at reduced alpha";
    EXPECT_EQ(countNamed(image, "highlight-green", 250), 0);
    EXPECT_GT(countNamed(image, "highlight-red", 250), 5) << "the cross has begun";
    time().advance(0.25);
    image = render(view);
    EXPECT_EQ(countNamed(image, "highlight-green", 8), 0) << "no check pixel at 0.45 s";
    time().advance(0.36);
    render(view);
    EXPECT_FALSE(view.isAnimating());
    EXPECT_EQ(view.state(), 3);
}

TEST_F(StatusGlyphTest, SameStateRestartsNothing) {
    TWKMultiStatusView view;
    view.setState(2);
    settle();
    time().advance(0.3);
    const auto start = view.animStartTime();
    ASSERT_TRUE(start.has_value());
    view.setState(2);
    settle();
    EXPECT_EQ(view.animStartTime(), start);
    EXPECT_EQ(view.fromState(), 0);
    time().advance(0.51);
    render(view);
    EXPECT_FALSE(view.isAnimating());
    // No queued start from the repeated call.
    view.setState(2);
    settle();
    EXPECT_FALSE(view.isAnimating());
}

TEST_F(StatusGlyphTest, EndAnimationStopsATickerAtStateZero) {
    TWKMultiStatusView view;
    view.setState(1);
    settle();
    // A ticker left running while the state is already 0.
    view.setState(0);
    settle();
    ASSERT_TRUE(view.isAnimating());
    ASSERT_EQ(view.state(), 0);
    twk::test::EventCapture capture;
    view.endAnimation();
    EXPECT_FALSE(view.isAnimating());
    EXPECT_TRUE(twk::test::linesAt(capture, 8).empty());
}

TEST_F(StatusGlyphTest, CodeMadeViewCompletesAtFirstPaint) {
    TWKMultiStatusView view(nullptr, false);
    EXPECT_DOUBLE_EQ(view.animDuration(), 0);
    EXPECT_FALSE(view.animateStateChanges());
    view.setState(2);
    settle();
    EXPECT_FALSE(view.isAnimating());
    QImage image = render(view);
    const int full = countNamed(image, "highlight-green", 250);
    EXPECT_GT(full, 40);
    EXPECT_FALSE(view.isAnimating());

    // Animated with a zero duration: the first paint at the same instant still completes the change.
    TWKMultiStatusView animated(nullptr, false);
    animated.setAnimateStateChanges(true);
    animated.setState(2);
    settle();
    image = render(animated);
    EXPECT_EQ(countNamed(image, "highlight-green", 250), full);
    EXPECT_FALSE(animated.isAnimating());
    EXPECT_FALSE(animated.animStartTime().has_value());

    // A negative duration counts as zero too.
    animated.setAnimDuration(-1);
    animated.setState(3);
    settle();
    image = render(animated);
    EXPECT_GT(countNamed(image, "highlight-red", 250), 10);
    EXPECT_FALSE(animated.isAnimating());
}

// A glyph rendered in a steady state by a code-made view.
QImage steady(int state, int style, qreal dpr = 1) {
    TWKMultiStatusView view(nullptr, false);
    view.setGlyphStyle(style);
    view.setState(state);
    QCoreApplication::processEvents();
    QImage image = twk::test::renderWidget(view, QSize(32, 32), dpr);
    std::filesystem::create_directories(TWK_TEST_ARTIFACTS_DIR);
    image.save(QString::fromStdString(std::string(TWK_TEST_ARTIFACTS_DIR) + "/status-glyph-" + std::to_string(state) +
                                      "-style" + std::to_string(style) + "-x" + std::to_string(int(dpr)) + ".png"));
    return image;
}

QPointF polar(double angle, double radius) {
    return {16 + radius * std::cos(angle), 16 + radius * std::sin(angle)};
}

// The painted area of a full spinner over the length of its three-quarter arc: its stroke width in logical
// pixels.
double spinnerStrokeWidth(const QImage& image) {
    double area = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) area += image.pixelColor(x, y).alphaF();
    }
    const double dpr = image.devicePixelRatio();
    const double arc = 0.75 * 2 * kPi * 0.9 * 0.375 * 32;
    return area / (dpr * dpr) / arc;
}

TEST_F(StatusGlyphTest, GlyphProbes) {
    for (qreal dpr : {1.0, 2.0}) {
        SCOPED_TRACE(dpr);
        QImage check = steady(2, 0, dpr);
        // On the long arm, and on the short arm.
        EXPECT_EQ(colorAt(twk::test::probeYUp(check, QPointF(20, 17))), "highlight-green");
        EXPECT_EQ(colorAt(twk::test::probeYUp(check, QPointF(9, 14))), "highlight-green");
        EXPECT_EQ(colorAt(twk::test::probeYUp(check, QPointF(22, 12))), "transparent");

        QImage cross = steady(3, 0, dpr);
        EXPECT_EQ(colorAt(twk::test::probeYUp(cross, QPointF(16, 16))), "highlight-red");

        QImage warning = steady(4, 0, dpr);
        // The left edge's midpoint, and the erased exclamation bar.
        EXPECT_EQ(colorAt(twk::test::probeYUp(warning, QPointF(10.8, 16))), "highlight-orange");
        EXPECT_EQ(colorAt(twk::test::probeYUp(warning, QPointF(16, 17))), "transparent");
        EXPECT_EQ(colorAt(twk::test::probeYUp(warning, QPointF(16, 24))), "highlight-orange");
    }

    // The spinner entering at lifecycle -0.5: from the top a quarter and a half clockwise.
    TWKMultiStatusView spinner;
    spinner.setState(1);
    settle();
    time().advance(0.4);
    QImage image = render(spinner);
    const double turn = -8 * ui::now();
    const double radius = 0.9 * 0.375 * 32;
    EXPECT_EQ(colorAt(twk::test::probeYUp(image, polar(kPi / 2 - 0.3 + turn, radius))), "highlight");
    EXPECT_EQ(colorAt(twk::test::probeYUp(image, polar(0 + turn, radius))), "highlight");
    EXPECT_EQ(colorAt(twk::test::probeYUp(image, polar(-kPi / 2 + turn, radius))), "transparent");
    EXPECT_EQ(colorAt(twk::test::probeYUp(image, polar(kPi + turn, radius))), "transparent");

    // Stroke widths of the spinner: one pixel in style 1 (at both ratios), m / 8 in style 0.
    EXPECT_NEAR(spinnerStrokeWidth(steady(1, 1)), 1.0, 0.15);
    EXPECT_NEAR(spinnerStrokeWidth(steady(1, 1, 2)), 1.0, 0.15);
    EXPECT_NEAR(spinnerStrokeWidth(steady(1, 0)), 4.0, 0.3);
    // The cross's bars too: at most two opaque pixels across a one-pixel diagonal stroke.
    const QImage thin = steady(3, 1);
    int widest = 0;
    for (int y = 8; y < 24; ++y) {
        int run = 0;
        for (int x = 0; x < 32; ++x) {
            run = twk::test::probe(thin, QPointF(x + 0.5, y + 0.5)).alpha() >= 200 ? run + 1 : 0;
            widest = std::max(widest, run);
        }
    }
    EXPECT_LE(widest, 2);
    EXPECT_GE(widest, 1);
}

TEST_F(StatusGlyphTest, LeavingCrossIsNotClearedByTheEnteringCheck) {
    TWKMultiStatusView view(nullptr, false);
    view.setState(3);
    settle();
    view.setAnimateStateChanges(true);
    view.setAnimDuration(0.8);
    view.setState(2);
    settle();
    time().advance(0.05);
    const QImage image = render(view);
    // The upper-right quadrant (y-up), the one a clear from the centre towards the maximum corner erases.
    EXPECT_GT(countNamedIn(image, "highlight-red", QRect(17, 0, 15, 15), 150), 5);
}

TEST_F(StatusGlyphTest, TimerLogLines) {
    TWKMultiStatusView view;
    {
        twk::test::EventCapture capture;
        view.stopAnimTimer();
        const auto lines = twk::test::linesAt(capture, 8);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "In TWKMultiStatusView, timer unexpectedly NULL");
    }
    {
        view.startAnimTimer();
        twk::test::EventCapture capture;
        view.startAnimTimer();
        const auto lines = twk::test::linesAt(capture, 8);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "In TWKMultiStatusView, timer unexpectedly non-NULL");
        EXPECT_TRUE(view.isAnimating());
        view.stopAnimTimer();
        EXPECT_FALSE(view.isAnimating());
    }
}

}  // namespace
