// The onboarding window's animations on manual time: the timing curves, the opening (icon fading in,
// background growing out of its centre, shadow toggled at the end), its short variant, the sent-e-mail
// letter, and a controller destroyed mid-animation.
#include <gtest/gtest.h>

#include <QtWidgets/QGraphicsOpacityEffect>

#include <filesystem>
#include <fstream>
#include <optional>

#include "QVPDF.hpp"
#include "Render.hpp"
#include "app/onboarding/TWKMediaTiming.hpp"
#include "app/onboarding/TWKOnboardingBGView.hpp"
#include "onboarding_support.hpp"
#include "test_files.hpp"
#include "ui/Bundle.hpp"

namespace {

using twk::test::expectColorNear;
using twk::test::probe;
using twk::test::renderWidget;

// Equal to the fill of the test icon, so the icon can be found in a frame by its colour.
const QColor kIconColour(0x33, 0x66, 0xcc);
// Points in a frame of 620 by 440: the middle of the icon, and a spot near the bottom edge that
// just the background reaches.
const QPointF kIconCentre(310, 156);
const QPointF kBottom(310, 420);

// The resources with an "AppIcon" that is one opaque #3366cc square, and the real colours.
class TWKOnboardingAnimationTest : public twk::test::OnboardingTest {
protected:
    void SetUp() override {
        OnboardingTest::SetUp();
        const std::filesystem::path dir = resources_.path();
        // The stream is a temporary and closes at the end of the statement, so the icon is
        // complete on disk before anything loads it.
        std::ofstream(dir / "AppIcon.svg")
            << R"(<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">)"
            << R"(<rect width="256" height="256" fill="#3366cc"/></svg>)";
        std::filesystem::copy_file(std::filesystem::path(TWK_SOURCE_DIR) / "resources/colors.json", dir / "colors.json");
        // A rendering cached from the usual resources would be used in place of the square.
        // TearDown() empties the cache too, so the square does not reach later tests.
        QVPDF::emptyCache();
        bundle_.emplace(dir);
    }
    void TearDown() override {
        // The base class takes its windows down while the test resources are still in place; the
        // resource root is put back after that.
        OnboardingTest::TearDown();
        bundle_.reset();
        QVPDF::emptyCache();
    }

    QImage frame() { return renderWidget(window(), QSize(620, 440)); }

    // The bounds of the icon's colour in the frame.
    static QRect iconBounds(const QImage& image) {
        // Starts empty and grows by each matching pixel; a frame without the icon gives width 0.
        // The colour may be off by less than 12 per channel, but alpha has to exceed 200, so an
        // icon that is still faint over nothing is not counted.
        QRect bounds;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = probe(image, QPointF(x, y));
                if (c.alpha() > 200 && std::abs(c.red() - 0x33) < 12 && std::abs(c.green() - 0x66) < 12 &&
                    std::abs(c.blue() - 0xcc) < 12) {
                    bounds |= QRect(x, y, 1, 1);
                }
            }
        }
        return bounds;
    }

    // Does not pin the exact shade: an opaque pixel with red above 224 is enough to tell the
    // background from the icon and from an uncovered area.
    static void expectGradient(const QImage& image, QPointF point) {
        const QColor c = probe(image, point);
        EXPECT_EQ(c.alpha(), 255);
        EXPECT_GT(c.red(), 0xe0);
    }

    TWKOnboardingBGView& bg() { return *part<TWKOnboardingBGView>("bgView"); }

    twk::test::TempDir resources_{"onboarding-res"};
    std::optional<ui::Bundle::ScopedRoot> bundle_;
};

TEST(TWKMediaTimingTest, Curves) {
    using C = TWKMediaTimingCurve;
    // The values at 0.25 and 0.75 add up to 1, so this curve is symmetric about its middle. EaseIn
    // and EaseOut mirror each other in the same way: 0.3154 + 0.6846 = 1.
    EXPECT_NEAR(TWKMediaTiming::value(C::EaseInEaseOut, 0.5), 0.5, 1e-4);
    EXPECT_NEAR(TWKMediaTiming::value(C::EaseInEaseOut, 0.25), 0.1292, 1e-4);
    EXPECT_NEAR(TWKMediaTiming::value(C::EaseInEaseOut, 0.75), 0.8708, 1e-4);
    EXPECT_NEAR(TWKMediaTiming::value(C::EaseIn, 0.5), 0.3154, 1e-4);
    EXPECT_NEAR(TWKMediaTiming::value(C::EaseOut, 0.5), 0.6846, 1e-4);
    EXPECT_NEAR(TWKMediaTiming::value(C::Linear, 0.3), 0.3, 1e-9);
    for (C curve : {C::Linear, C::EaseIn, C::EaseOut, C::EaseInEaseOut}) {
        SCOPED_TRACE(static_cast<int>(curve));
        EXPECT_NEAR(TWKMediaTiming::value(curve, 0), 0, 1e-6);
        EXPECT_NEAR(TWKMediaTiming::value(curve, 1), 1, 1e-6);
        // Starts below the range so the first sample passes. The 101 samples may stay level but
        // not fall, which would make an animation step back.
        double previous = -1;
        for (int i = 0; i <= 100; ++i) {
            const double v = TWKMediaTiming::value(curve, i / 100.0);
            EXPECT_GE(v, previous);
            previous = v;
        }
    }
}

TEST_F(TWKOnboardingAnimationTest, Opening) {
    TWKOnboardingVC& c = vc();
    c.gotoRegistration();
    TWKOnboardingWindow& w = window();
    w.show();
    settle();
    c.startOpeningAnimation();

    // No time has passed: neither the icon nor the background may show, or the window would flash
    // before the opening.
    QImage image = frame();
    EXPECT_EQ(probe(image, kIconCentre).alpha(), 0);
    EXPECT_EQ(probe(image, kBottom).alpha(), 0);

    time().advance(0.3);
    image = frame();
    expectColorNear(probe(image, kIconCentre), kIconColour, 3, "icon at 0.3");
    // At 0.3 s the icon is fully faded in at its full 256 px. The opaque area is just as wide, so
    // no background shows beyond it yet.
    EXPECT_EQ(iconBounds(image).width(), 256);
    EXPECT_EQ(twk::test::opaqueBounds(image).width(), 256);
    EXPECT_EQ(probe(image, kBottom).alpha(), 0);

    time().advance(1.0);
    image = frame();
    // At 1.3 s the icon has shrunk to 0.6 of its size: 256 * 0.6 = 153.6, so about 154. The mask
    // has reached the bottom point but still cuts the corner.
    EXPECT_NEAR(iconBounds(image).width(), 154, 2);
    expectGradient(image, kBottom);
    EXPECT_EQ(probe(image, QPointF(3, 3)).alpha(), 0);
    EXPECT_FALSE(bg().isMaskRemoved());
    EXPECT_FALSE(w.hasShadow());

    // This brings the time to 1.74 s, past the end. The mask goes at once, while the shadow comes
    // on in a block queued for the main thread, hence the check on both sides of the drain.
    time().advance(0.44);
    EXPECT_TRUE(bg().isMaskRemoved());
    EXPECT_TRUE(bg().mask().isEmpty());
    EXPECT_FALSE(w.hasShadow());
    platform::dispatch::drainMain();
    EXPECT_TRUE(w.hasShadow());
    image = frame();
    // The gradient's own radius of 20 shows at the corner.
    EXPECT_EQ(probe(image, QPointF(3, 3)).alpha(), 0);
    expectGradient(image, QPointF(20, 220));
    expectColorNear(probe(image, kIconCentre), kIconColour, 3, "icon at rest");
    EXPECT_NEAR(iconBounds(image).width(), 154, 2);
    EXPECT_FALSE(c.animator().isTicking());

    // Again on the same controller: the background stays, the icon fades in again, the shadow toggles.
    c.startOpeningAnimation();
    image = frame();
    expectGradient(image, kBottom);
    // The icon starts its fade over a background that is already there, so alpha cannot show it;
    // the blue channel differs while the icon is not fully visible.
    EXPECT_NE(probe(image, kIconCentre).blue(), kIconColour.blue());
    time().advance(0.3);
    image = frame();
    expectColorNear(probe(image, kIconCentre), kIconColour, 3, "icon again");
    EXPECT_EQ(iconBounds(image).width(), 256);
    // Again 0.3 + 1.44 = 1.74 s. The shadow was on from the first run, so finding it off here
    // shows that it is really switched off and then on by the queued block.
    time().advance(1.44);
    EXPECT_FALSE(w.hasShadow());
    platform::dispatch::drainMain();
    EXPECT_TRUE(w.hasShadow());
}

TEST_F(TWKOnboardingAnimationTest, ConcludeOpening) {
    TWKOnboardingVC& c = vc();
    window().show();
    settle();
    c.concludeOpeningAnimation();
    time().advance(0.21);
    const TWKOnboardingAnimator& a = c.animator();
    EXPECT_DOUBLE_EQ(a.presented("icon", "opacity"), 1);
    EXPECT_DOUBLE_EQ(a.presented("icon", "transform"), 0.6);
    EXPECT_DOUBLE_EQ(a.presented("mask", "transform"), 1);
    EXPECT_DOUBLE_EQ(a.presented("mask", "cornerRadius"), 0);
    // The finished animations stay attached though the ticking has stopped, and they hold the end
    // values, such as the scale of 0.6. Once the reset removes them, the same query gives the
    // model's 1.
    EXPECT_EQ(a.animations("icon").size(), 2u);
    EXPECT_EQ(a.animations("icon").count("fadein"), 1u);
    EXPECT_EQ(a.animations("icon").count("warpin"), 1u);
    EXPECT_EQ(a.animations("mask").size(), 1u);
    EXPECT_EQ(a.animations("mask").count("warpin"), 1u);
    EXPECT_FALSE(a.isTicking());
    const QImage image = frame();
    expectGradient(image, kBottom);
    EXPECT_EQ(probe(image, QPointF(3, 3)).alpha(), 0);

    // Reset drops the icon's and the mask's animations: the model values show.
    c.resetOpeningAnimation();
    EXPECT_TRUE(a.animations("icon").empty());
    EXPECT_TRUE(a.animations("mask").empty());
    EXPECT_DOUBLE_EQ(a.presented("icon", "transform"), 1);
}

TEST_F(TWKOnboardingAnimationTest, SentEmail) {
    TWKOnboardingVC& c = vc();
    window().show();
    settle();
    QWidget* letter = part("img_sentemail_letter");
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(part("view_sentemail_faders")->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    const int resting = letter->x();
    // A layout on the parent would put the letter back in its place and undo the slide, which
    // works by changing x.
    EXPECT_EQ(letter->parentWidget()->layout(), nullptr);

    c.gotoSentEmailAnimate(true);
    EXPECT_EQ(letter->x(), resting - 400);
    EXPECT_DOUBLE_EQ(effect->opacity(), 0);
    (void)frame();
    time().advance(0.35);
    (void)frame();
    // Half of a 0.7 s slide: EaseOut at 0.5 gives 0.6846, so about 126 of the 400 px are left. The
    // faders are still at 0 here and reach 1 by the end of the first second.
    const double expected = resting - 400 * (1 - TWKMediaTiming::value(TWKMediaTimingCurve::EaseOut, 0.5));
    EXPECT_NEAR(letter->x(), expected, 1);
    EXPECT_DOUBLE_EQ(effect->opacity(), 0);
    time().advance(0.65);
    (void)frame();
    EXPECT_EQ(letter->x(), resting);
    EXPECT_DOUBLE_EQ(effect->opacity(), 1);
    EXPECT_FALSE(c.animator().isTicking());
}

TEST_F(TWKOnboardingAnimationTest, DestroyedMidAnimation) {
    TWKOnboardingVC& c = vc();
    window().show();
    settle();
    c.startOpeningAnimation();
    // Both animations run at once, so tickers and end steps of both are pending when the
    // controller goes.
    c.startSentEmailAnimation();
    time().advance(0.3);
    EXPECT_TRUE(c.animator().isTicking());
    // The controller goes with its window, so the reference c must not be used from here on.
    wc_.reset();
    // The end step and the tickers come due with nothing left to call.
    time().advance(2.0);
    platform::dispatch::drainMain();
    settle();
}

}  // namespace
