// The drop shadow, the two-dimensional colour picker and the ON/OFF switch.
#include <gtest/gtest.h>

#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtTest/QSignalSpy>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "QV2DColorPicker.hpp"
#include "QVShadow.hpp"
#include "QVSwitchControl.hpp"
#include "UiTest.hpp"
#include "platform/defaults.hpp"
#include "test_files.hpp"
#include "ui/Render.hpp"

namespace {

using twk::test::UiTest;

int alphaAt(const QImage& image, QPointF logical) { return twk::test::probe(image, logical).alpha(); }

// Pixel centres of a logical pixel.
QPointF at(int x, int y) { return {x + 0.5, y + 0.5}; }

// The parameter is the device pixel ratio handed to the renderer; probes use logical coordinates,
// so the same row and column numbers serve at 1.0 and 2.0.
class QVShadowTest : public UiTest, public ::testing::WithParamInterface<double> {};

// A red 10 × 10 square at (15, 15) of a 40 × 40 image, its shadow drawn as given.
QImage squareWithShadow(double ratio, QPointF offset, double blur, QColor color, bool yUp = false) {
    return twk::test::renderPaint(
        [&](QPainter& p) {
            QVDrawWithShadow(p, offset, blur, color, [](QPainter& q) { q.fillRect(QRectF(15, 15, 10, 10), Qt::red); });
        },
        QSize(40, 40), ratio, yUp);
}

TEST_P(QVShadowTest, HardShadowLiesBelowTheSquareInBothOrientations) {
    const double ratio = GetParam();
    for (const bool yUp : {false, true}) {
        SCOPED_TRACE(yUp ? "y-up painter" : "y-down painter");
        // In the y-up painter the same numbers put the square at y-down 15 too (40 − 15 − 10).
        const QImage image = squareWithShadow(ratio, QPointF(0, -5), 0, QColor(0, 0, 0));
        // A negative y offset moves the shadow down the image: the square covers rows 15 to 24,
        // its shadow rows 20 to 29, so rows 25 to 29 are where the shadow shows uncovered.
        for (int y = 25; y < 30; ++y) {
            const QColor c = twk::test::probe(image, at(20, y));
            EXPECT_EQ(c.alpha(), 255) << "row " << y;
            EXPECT_EQ(c.red(), 0) << "row " << y;
        }
        // With a blur of 0 the edge is hard, so the very next row, 30, is already fully
        // transparent.
        for (int y = 30; y < 40; ++y) EXPECT_EQ(alphaAt(image, at(20, y)), 0) << "row " << y;
        for (int y = 0; y < 15; ++y) EXPECT_EQ(alphaAt(image, at(20, y)), 0) << "row " << y;
        // The square itself is drawn over its shadow.
        twk::test::expectColorNear(twk::test::probe(image, at(20, 20)), QColor(255, 0, 0), 0, "square");
    }
}

TEST_P(QVShadowTest, BlurredShadowFallsOffSymmetricallyWithTheColoursAlpha) {
    const double ratio = GetParam();
    const QImage image = squareWithShadow(ratio, QPointF(0, -5), 4, QColor(0, 0, 0, 0x99));
    // Down the middle from the square's lower edge: never rising, reaching 0.
    int previous = 256;
    // Starting from 256, above the highest alpha, lets the first row pass. Equal neighbours are
    // allowed because the shadow may have a flat core or a flat transparent tail.
    for (int y = 25; y < 40; ++y) {
        const int a = alphaAt(image, at(20, y));
        EXPECT_LE(a, previous) << "row " << y;
        previous = a;
    }
    EXPECT_EQ(previous, 0);
    // The two rows lie just past the unblurred edge at 30. A shadow without blur would give 0 for
    // both, so the strict comparison proves that there is a gradient.
    EXPECT_GT(alphaAt(image, at(20, 31)), alphaAt(image, at(20, 33)));
    // Beside the square the blur reaches out and fades.
    EXPECT_GT(alphaAt(image, at(13, 27)), alphaAt(image, at(11, 27)));
    // The square's left edge is at x = 15, and the offset has no x part, so alpha at x = 14 can
    // come only from the blur.
    EXPECT_GT(alphaAt(image, at(14, 27)), 0);
    int darkest = 0;
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 40; ++x) {
            // The square is opaque, so including its pixels would make the maximum 255 and hide
            // the shadow's own peak.
            if (x >= 15 && x < 25 && y >= 15 && y < 25) continue;  // the square
            darkest = std::max(darkest, alphaAt(image, at(x, y)));
        }
    }
    // Mirror image about the square's vertical axis, device pixel by device pixel.
    for (int y = 0; y < image.height(); ++y) {
        // The square spans 15 to 25 in a width of 40, so its axis is the image's middle: at ratio
        // 1, pixel 14 pairs with pixel 25. Half the width covers each pair once, and a difference
        // of 1 allows for rounding.
        for (int x = 0; x < image.width() / 2; ++x) {
            EXPECT_NEAR(qAlpha(image.pixel(x, y)), qAlpha(image.pixel(image.width() - 1 - x, y)), 1) << x << "," << y;
        }
    }
    // 0x99 is 153. The blurred shadow must still reach the colour's full alpha somewhere outside
    // the square without exceeding it, and the unblurred shadow below must have the same strength.
    EXPECT_NEAR(darkest, 153, 3);
    const QImage hard = squareWithShadow(ratio, QPointF(0, -5), 0, QColor(0, 0, 0, 0x99));
    EXPECT_NEAR(alphaAt(hard, at(20, 27)), 153, 3);
}

INSTANTIATE_TEST_SUITE_P(QVShadowRatios, QVShadowTest, ::testing::Values(1.0, 2.0));

class QV2DColorPickerTest : public UiTest {};

// Takes device pixels of the image itself, unlike the logical points used with probe.
QColor pixelOf(const QImage& image, int x, int y) { return QColor::fromRgba(image.pixel(x, y)); }

TEST_F(QV2DColorPickerTest, FieldGeometryAndColours) {
    // The field is inset on each side by half the knob size plus 2, here 8 / 2 + 2 = 6, leaving
    // 116 − 12 by 66 − 12. The second case shows the rounding down: a knob of 7 gives an inset of
    // 5, and 106.5 by 56.2 becomes 106 by 56.
    EXPECT_EQ(QV2DColorPicker::pickerBounds(QSizeF(116, 66), 8), QRectF(6, 6, 104, 54));
    EXPECT_EQ(QV2DColorPicker::pickerBounds(QSizeF(116.5, 66.2), 7), QRectF(5, 5, 106, 56));

    struct Row {
        int axes;
        QColor topLeft;      // X = 0, Y = 1
        QColor bottomRight;  // X = 1, Y = 0
    };
    // The expected corners show how the code is read. With 16 set the colour is HSB, with 32 it is
    // RGB, and the low bits 1, 2 and 4 choose which two components run along X and Y. The
    // remaining one is held at 0.5, which becomes 127 because 127.5 is cut off. For 34, X is red,
    // Y is blue and green stays at 127.
    const std::vector<Row> rows = {
        {17, QColor(127, 0, 0), QColor(127, 127, 127)},   {18, QColor(255, 127, 127), QColor(0, 0, 0)},
        {20, QColor(255, 255, 255), QColor(0, 0, 0)},     {33, QColor(0, 255, 127), QColor(255, 0, 127)},
        {34, QColor(0, 127, 255), QColor(255, 127, 0)},   {36, QColor(127, 0, 255), QColor(127, 255, 0)},
    };
    for (const Row& row : rows) {
        // The corner pixels stand for exactly 0 and 1, since a pixel's fraction is its index
        // divided by the size minus one. That is why the corners can be compared with no
        // tolerance.
        const QImage image = QV2DColorPicker::makeFieldImage(104, 54, row.axes, 0.5);
        ASSERT_EQ(image.size(), QSize(104, 54));
        EXPECT_EQ(image.format(), QImage::Format_RGBA8888);
        twk::test::expectColorNear(pixelOf(image, 0, 0), row.topLeft, 0, "axes " + std::to_string(row.axes));
        twk::test::expectColorNear(pixelOf(image, 103, 53), row.bottomRight, 0, "axes " + std::to_string(row.axes));
    }
    // Hue 1 at the right edge is the red of hue 0.
    const QImage hsb = QV2DColorPicker::makeFieldImage(104, 54, 17, 0.5);
    twk::test::expectColorNear(pixelOf(hsb, 103, 0), QColor(127, 0, 0), 0, "top right");

    // Codes that do not name one pair of components give a single flat colour: white for 0, black
    // for a model without a pair (16, 32) and for two pair bits at once (19).
    for (const auto& [axes, expected] : {std::pair{0, QColor(255, 255, 255)}, std::pair{16, QColor(0, 0, 0)},
                                         std::pair{32, QColor(0, 0, 0)}, std::pair{19, QColor(0, 0, 0)}}) {
        const QImage image = QV2DColorPicker::makeFieldImage(7, 5, axes, 0.5);
        EXPECT_EQ(twk::test::countPixels(image, [&](QColor c) { return c != expected; }), 0) << "axes " << axes;
    }

    QV2DColorPicker picker;
    // Bits above the axes code are dropped when it is stored, so 17 comes back. The values after
    // it are the defaults of a new picker, apart from the colour, which follows from them.
    picker.setAxes(17 | 0x20000);
    EXPECT_EQ(picker.axes(), 17);
    EXPECT_EQ(picker.pickerSize(), 8);
    EXPECT_EQ(picker.thirdComponent(), 0.5);
    EXPECT_EQ(picker.comps().compX, 0.5);
    EXPECT_EQ(picker.comps().compY, 0.5);
    // Axes 17 put hue on X and saturation on Y, with brightness as the third component, so three
    // halves make this colour.
    EXPECT_EQ(picker.color(), QColor::fromHsvF(0.5, 0.5, 0.5));
}

// The bounding box of the knob's white ring, in logical pixels.
std::optional<QRectF> whiteBounds(const QImage& image) {
    // The scan below runs over device pixels, and the ratio turns the box back into logical units
    // at the end.
    const double ratio = image.devicePixelRatio();
    QRect box;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = QColor::fromRgba(qUnpremultiply(image.pixel(x, y)));
            // Uniting with the initial null rectangle yields the pixel's own rectangle, so the
            // first match sets the box and later ones extend it. Requiring full opacity leaves out
            // antialiased edges over a transparent background.
            if (c.alpha() == 255 && c.red() > 235 && c.green() > 235 && c.blue() > 235) box |= QRect(x, y, 1, 1);
        }
    }
    // Callers have to check for this before dereferencing, which is why they assert the result
    // first.
    if (box.isEmpty()) return std::nullopt;
    return QRectF(box.x() / ratio, box.y() / ratio, box.width() / ratio, box.height() / ratio);
}

TEST_F(QV2DColorPickerTest, RendersFieldFrameAndKnobAtBothRatios) {
    for (const double ratio : {1.0, 2.0}) {
        SCOPED_TRACE(ratio);
        QV2DColorPicker picker;
        const QImage image = twk::test::renderWidget(picker, QSize(116, 66), ratio);
        twk::test::expectColorNear(twk::test::probe(image, at(6, 6)), QColor(127, 0, 0), 0, "field's top left");
        // Two pixels in, hue is already 2/103 and saturation 51/53, so the colour has drifted a
        // little from the corner's pure red. The tolerance covers that drift; the bottom right
        // probe is also two pixels from its corner.
        twk::test::expectColorNear(twk::test::probe(image, at(8, 8)), QColor(127, 0, 0), 24, "near the top left");
        twk::test::expectColorNear(twk::test::probe(image, at(6, 59)), QColor(127, 127, 127), 0, "bottom left");
        twk::test::expectColorNear(twk::test::probe(image, at(107, 57)), QColor(127, 127, 127), 12, "bottom right");
        // The field covers x from 6 to 110 and y from 6 to 60, so these four points are in the
        // one-pixel border just outside it, one on each side.
        for (const QPointF frame : {at(5, 30), at(110, 30), at(50, 5), at(50, 60)}) {
            twk::test::expectColorNear(twk::test::probe(image, frame), QColor(0, 0, 0), 1, "frame");
        }
        // Beyond the frame the view paints nothing.
        EXPECT_EQ(alphaAt(image, at(2, 2)), 0);
        // The ring is centred on the field's centre (58, 33).
        const auto ring = whiteBounds(image);
        ASSERT_TRUE(ring);
        EXPECT_NEAR(ring->center().x(), 58, 1);
        EXPECT_NEAR(ring->center().y(), 33, 1);
        EXPECT_GE(ring->width(), 8);
        EXPECT_LE(ring->width(), 11);
    }
}

TEST_F(QV2DColorPickerTest, KnobOutsideTheFieldIsStoredAndDrawnThere) {
    // A large knob insets the field far enough for a knob beyond it to stay in view.
    QV2DColorPicker picker;
    picker.setPickerSize(56);
    // Components set from code are stored as given, whereas mouse input is clamped. Only the
    // colour lookup pulls them into range, here to (1, 0).
    picker.setComps({1.5, -1});
    EXPECT_EQ(picker.comps().compX, 1.5);
    EXPECT_EQ(picker.comps().compY, -1);
    // Its colour is that of the nearest edge.
    EXPECT_EQ(picker.color(), picker.colorForComps({1, 0}));
    // Half of 56 plus 2 gives an inset of 30. Continuing the field's scale puts the knob's centre
    // at x = 30 + 1.5 × 40 = 90 and y = 70 + 40 = 110, so just the upper part of the ring falls
    // inside the 100-point image.
    const QRectF field = QV2DColorPicker::pickerBounds(QSizeF(100, 100), 56);
    ASSERT_EQ(field, QRectF(30, 30, 40, 40));
    const QImage image = twk::test::renderWidget(picker, QSize(100, 100));
    const auto ring = whiteBounds(image);
    ASSERT_TRUE(ring);
    // Right of and below the field (y-down: the field ends at 70).
    EXPECT_GT(ring->right(), 70);
    EXPECT_GT(ring->bottom(), 70);
    EXPECT_GT(ring->left(), 55);
    EXPECT_GT(ring->top(), 70);
}

TEST_F(QV2DColorPickerTest, FieldImageIsKeptUntilItsInputsChange) {
    QV2DColorPicker picker;
    (void)twk::test::renderWidget(picker, QSize(116, 66));
    // The field image is built during painting, so it has to be rendered once before there is a
    // key to compare.
    ASSERT_FALSE(picker.fieldImage().isNull());
    const qint64 first = picker.fieldImage().cacheKey();
    picker.setComps({0.1, 0.9});
    (void)twk::test::renderWidget(picker, QSize(116, 66));
    // An equal cache key means the very same image data: moving the knob must not cause the field
    // to be computed again.
    EXPECT_EQ(picker.fieldImage().cacheKey(), first);

    picker.setThirdComponent(0.2);
    // The setter drops the image at once, and the next paint builds the new one.
    EXPECT_TRUE(picker.fieldImage().isNull());
    (void)twk::test::renderWidget(picker, QSize(116, 66));
    const qint64 second = picker.fieldImage().cacheKey();
    EXPECT_NE(second, first);
    // Brightness 0.2 gives 0.2 × 255 = 51, which shows that the rebuilt image uses the new value
    // and is not just a fresh copy.
    twk::test::expectColorNear(pixelOf(picker.fieldImage(), 0, 0), QColor(51, 0, 0), 0, "third 0.2");

    (void)twk::test::renderWidget(picker, QSize(120, 70));
    // No setter announces a new size, so painting has to notice that the kept image no longer
    // fits: 120 − 12 by 70 − 12.
    EXPECT_NE(picker.fieldImage().cacheKey(), second);
    EXPECT_EQ(picker.fieldImage().size(), QSize(108, 58));

    // Each round renders first so that there is an image to drop; otherwise the null check after
    // the change would pass without proving anything.
    for (const auto& change : std::vector<std::function<void()>>{[&] { picker.setAxes(33); },
                                                                 [&] { picker.setPickerSize(10); }}) {
        (void)twk::test::renderWidget(picker, QSize(120, 70));
        ASSERT_FALSE(picker.fieldImage().isNull());
        change();
        EXPECT_TRUE(picker.fieldImage().isNull());
    }
}

TEST_F(QV2DColorPickerTest, MouseReportsClampedFractionsAndWritesLegacyDefaults) {
    twk::test::TempDir dir("picker");
    // Redirected before any picker writes, so the values land in this file, which is read back at
    // the end.
    platform::Defaults::setStandardFile(dir.path() / "defaults.json");
    struct Row {
        std::vector<QPointF> points;  // press, then drags
        double x, y;
        bool legacy;
    };
    // The field starts at (6, 6) and measures 104 by 54, with Y counted upwards. The press at (1,
    // 65) lies outside its lower left and clamps to 0, 0; the drag to (140, −20) clamps to 1, 1.
    // In the last row x is 26 / 104 = 0.25 and y is 13.5 / 54 = 0.25.
    const std::vector<Row> rows = {
        {{QPointF(1, 65)}, 0, 0, true},
        {{QPointF(58, 33), QPointF(140, -20)}, 1, 1, true},
        {{QPointF(58, 33)}, 0.5, 0.5, false},
        {{QPointF(32, 60), QPointF(6 + 26, 66 - 6 - 13.5)}, 0.25, 0.25, true},
    };
    for (const Row& row : rows) {
        // The defaults are shared by all rows, so values from an earlier row would otherwise
        // satisfy the checks, or break the non-legacy row that expects none.
        platform::Defaults::standard().removeObjectForKey("viewHue");
        platform::Defaults::standard().removeObjectForKey("viewSat");
        QV2DColorPicker picker;
        // Mouse positions are mapped from the widget's size alone, so no painting is needed first.
        picker.resize(116, 66);
        picker.setLegacy_setSUD(row.legacy);
        std::vector<std::pair<double, double>> calls;
        picker.setComponentsChangedCB([&](double x, double y) { calls.emplace_back(x, y); });
        twk::test::press(&picker, row.points.front());
        for (size_t i = 1; i < row.points.size(); ++i) twk::test::drag(&picker, row.points[i]);
        twk::test::release(&picker, row.points.back());
        // One call for the press and one for each drag; the release reports nothing.
        ASSERT_EQ(calls.size(), row.points.size());
        EXPECT_DOUBLE_EQ(picker.comps().compX, row.x);
        EXPECT_DOUBLE_EQ(picker.comps().compY, row.y);
        // The callback receives the clamped values that the picker stored, not the raw position.
        EXPECT_EQ(calls.back().first, picker.comps().compX);
        EXPECT_EQ(calls.back().second, picker.comps().compY);
        const platform::Value hue = platform::Defaults::standard().objectForKey("viewHue");
        const platform::Value sat = platform::Defaults::standard().objectForKey("viewSat");
        if (row.legacy) {
            // Even whole values such as 0 and 1 have to be stored as floating-point numbers, not
            // integers.
            ASSERT_TRUE(hue.is_number_float() && sat.is_number_float()) << hue.dump() << " " << sat.dump();
            EXPECT_EQ(hue.get<double>(), picker.comps().compX);
            EXPECT_EQ(sat.get<double>(), picker.comps().compY);
        } else {
            EXPECT_TRUE(hue.is_null());
            EXPECT_TRUE(sat.is_null());
        }
    }
    // Written through to the file.
    const std::string stored = twk::test::slurp(dir.path() / "defaults.json");
    // The keys are removed at the start of each row, but the last row is a legacy one, so its
    // value is still in the file.
    EXPECT_NE(stored.find("viewHue"), std::string::npos);
}

TEST_F(QV2DColorPickerTest, TinyViewsDrawAndReportNothingBroken) {
    struct Row {
        QSize size;
        QSize field;  // empty when there is none
    };
    // The default knob takes 12 off each dimension: 13 by 14 leaves a field of 1 by 2, while 12
    // leaves 0 and 10 leaves less than nothing, so those views have no field.
    const std::vector<Row> rows = {
        {QSize(12, 12), QSize()}, {QSize(13, 14), QSize(1, 2)}, {QSize(14, 13), QSize(2, 1)}, {QSize(10, 10), QSize()}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.size.width()) + "x" + std::to_string(row.size.height()));
        QV2DColorPicker picker;
        std::vector<std::pair<double, double>> calls;
        picker.setComponentsChangedCB([&](double x, double y) { calls.emplace_back(x, y); });
        for (const double ratio : {1.0, 2.0}) (void)twk::test::renderWidget(picker, row.size, ratio);
        expectNoQtWarnings();
        EXPECT_EQ(console().count("Failure in QV2DColorPicker"), 0u);
        // Without a field there is nothing to map a mouse position onto, so the mouse neither
        // calls back nor changes the components, though setting them from code still works.
        if (row.field.isEmpty()) {
            EXPECT_TRUE(picker.fieldImage().isNull());
            picker.setComps({0.3, 0.7});
            twk::test::press(&picker, QPointF(1, 1));
            twk::test::drag(&picker, QPointF(row.size.width() - 1, row.size.height() - 1));
            twk::test::release(&picker, QPointF(row.size.width() - 1, row.size.height() - 1));
            EXPECT_TRUE(calls.empty());
            EXPECT_EQ(picker.comps().compX, 0.3);
            EXPECT_EQ(picker.comps().compY, 0.7);
            continue;
        }
        const QImage& field = picker.fieldImage();
        // The last render was at ratio 2, yet the size is still in logical pixels: the field image
        // does not grow with the ratio.
        ASSERT_EQ(field.size(), row.field);
        // An axis of one pixel sits at fraction 0 of that axis.
        for (int y = 0; y < field.height(); ++y) {
            for (int x = 0; x < field.width(); ++x) {
                const double fx = field.width() > 1 ? static_cast<double>(x) / (field.width() - 1) : 0;
                const double fy = field.height() > 1 ? static_cast<double>(field.height() - 1 - y) / (field.height() - 1) : 0;
                const QColor expected = picker.colorForComps({fx, fy});
                twk::test::expectColorNear(pixelOf(field, x, y), expected, 1, std::to_string(x) + "," + std::to_string(y));
            }
        }
        // The press is beyond the upper right corner. With a field one pixel wide or high, the
        // reported fraction must not become infinite or NaN.
        twk::test::press(&picker, QPointF(row.size.width(), 0));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(std::isfinite(calls[0].first) && std::isfinite(calls[0].second));
    }
}

class QVSwitchControlTest : public UiTest {};

TEST_F(QVSwitchControlTest, LayoutTable) {
    // The knob is 35 wide and travels 24, so at position 1 it spans 24 to 59. The two label
    // centres, 15.6 and 44.4, add up to the width of 60 and so mirror each other.
    const QVSwitchLayout l = QVSwitchControl::layoutFor(QSizeF(60, 26), 0, 0, 0);
    EXPECT_EQ(l.track, QRectF(2, 2, 56, 22));
    EXPECT_EQ(l.trackRadius, 11);
    EXPECT_EQ(l.knob, QRectF(0, 0, 35, 26));
    EXPECT_EQ(l.knobRadius, 13);
    EXPECT_DOUBLE_EQ(l.travel, 24);
    EXPECT_DOUBLE_EQ(l.offCentre, 15.6);
    EXPECT_DOUBLE_EQ(l.onCentre, 44.4);
    EXPECT_EQ(l.fontSize, 11);
    // At position 1 the knob's right edge is at 0.985 of the width.
    EXPECT_NEAR(QVSwitchControl::layoutFor(QSizeF(60, 26), 1, 0, 0).knob.right(), 59, 1e-9);

    struct Row {
        double height, coefficient, minimum, fontSize;
    };
    // A positive coefficient multiplies the height, and the minimum is the floor: 0.5 × 20 = 10 is
    // raised to 12, while 0.5 × 30 = 15 stands. With a coefficient of zero or less the size is 11
    // and the minimum is ignored, even at 40.
    for (const Row& row : std::vector<Row>{{20, 0.5, 12, 12}, {30, 0.5, 12, 15}, {30, 0, 12, 11}, {30, -1, 40, 11}}) {
        EXPECT_DOUBLE_EQ(QVSwitchControl::layoutFor(QSizeF(60, row.height), 0, row.coefficient, row.minimum).fontSize,
                         row.fontSize)
            << row.height << " " << row.coefficient;
    }
    QVSwitchControl control;
    control.resize(60, 26);
    EXPECT_DOUBLE_EQ(control.horizontalTravel(), 24);
}

TEST_F(QVSwitchControlTest, AnimationEasesOverAFifthOfASecond) {
    const double tick = platform::dur::QVSwitchControlTick.seconds;
    QVSwitchControl control;
    control.resize(60, 26);
    control.setOn(true);
    // The state changes at once; only the knob's position lags behind.
    EXPECT_TRUE(control.isOn());
    EXPECT_TRUE(control.isAnimating());
    time().advance(tick);
    EXPECT_EQ(control.switchPosition(), 0);  // the first tick does not move
    // The extra half tick keeps the sixth tick clear of the end of the interval, so rounding in
    // the time sum cannot lose it.
    time().advance(0.1 + tick / 2);  // six more ticks
    EXPECT_NEAR(control.animationParameter(), 0.5, 1e-9);
    EXPECT_NEAR(control.switchPosition(), 0.5, 1e-9);
    EXPECT_TRUE(control.isAnimating());
    time().advance(0.05);
    const double p = control.animationParameter();
    // The easing curve gives 0.5 at 0.5, just as a straight line would, so the check above cannot
    // tell them apart. Here p is about 0.75 and the curve gives about 0.84.
    EXPECT_NEAR(control.switchPosition(), p * p * (3 - 2 * p), 1e-12);
    time().advance(0.1);  // past the end
    EXPECT_EQ(control.switchPosition(), 1);
    EXPECT_FALSE(control.isAnimating());

    // Off again, then a late tick: at most ten intervals' worth.
    control.setOn(false);
    time().advance(tick);
    EXPECT_EQ(control.switchPosition(), 1);
    // The clock jumps half a second without ticks in between, and advancing by 0 then delivers the
    // late one. Uncapped, that step would run past the end; capped at ten intervals, the parameter
    // goes down from 1 and stops short of 0.
    time().skip(0.5);
    time().advance(0);
    EXPECT_DOUBLE_EQ(control.animationParameter(), 1 - 10 * tick * kQVSwitchControlSpeed);

    // Jumping to the end ends the running animation: the next tick leaves the knob there.
    ASSERT_TRUE(control.isAnimating());
    control.setOn(true, false);
    EXPECT_EQ(control.switchPosition(), 1);
    EXPECT_FALSE(control.isAnimating());
    time().advance(tick);
    EXPECT_EQ(control.switchPosition(), 1);
    control.setOn(false, false);
    EXPECT_EQ(control.switchPosition(), 0);
    EXPECT_FALSE(control.isAnimating());
    // A full second would be enough for a leftover animation to move the knob.
    time().advance(1);
    EXPECT_EQ(control.switchPosition(), 0);
}

TEST_F(QVSwitchControlTest, ClicksToggleAndDragsSlide) {
    struct Row {
        std::string name;
        bool startOn;
        std::vector<double> drags;        // x of each drag event, pressed at 30
        std::vector<double> positionsDuringDrag;
        bool endsOn;
    };
    // Positions are the distance from the press divided by the travel of 24, added to the starting
    // position and clamped. In the last row x = 0 clamps to 0, then x = 15 gives 1 − 15/24 =
    // 0.375: it is measured from the press, not from where the clamp held. On release the nearer
    // end wins, but a drag of 3 points still counts as a click and toggles.
    const std::vector<Row> rows = {
        {"click", false, {}, {}, true},
        {"click from on", true, {}, {}, false},
        {"3-point drag is a click", false, {33}, {3.0 / 24}, true},
        {"drag +20 turns on", false, {40, 50}, {10.0 / 24, 20.0 / 24}, true},
        {"drag +8 stays off", false, {38}, {8.0 / 24}, false},
        {"drag -100 holds 0", false, {-70}, {0}, false},
        {"drag +100 holds 1", false, {130}, {1}, true},
        {"drag back short of the middle", true, {0, 15}, {0, 0.375}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QVSwitchControl control;
        control.resize(60, 26);
        control.setOn(row.startOn, false);
        // Attached after the starting state is set, so it counts only what the mouse causes.
        QSignalSpy spy(&control, &QVSwitchControl::action);
        twk::test::press(&control, QPointF(30, 13));
        for (size_t i = 0; i < row.drags.size(); ++i) {
            twk::test::drag(&control, QPointF(row.drags[i], 13));
            EXPECT_NEAR(control.switchPosition(), row.positionsDuringDrag[i], 1e-9) << "drag " << i;
        }
        twk::test::release(&control, QPointF(row.drags.empty() ? 30 : row.drags.back(), 13));
        // The action comes once per gesture, however many drags it had. The count is taken again
        // later to show that the end of the animation adds none.
        EXPECT_EQ(spy.count(), 1);
        EXPECT_EQ(control.isOn(), row.endsOn);
        // Longer than the whole animation, so the knob has settled at its end.
        time().advance(0.5);
        EXPECT_EQ(control.switchPosition(), row.endsOn ? 1 : 0);
        EXPECT_EQ(spy.count(), 1);
    }
}

TEST_F(QVSwitchControlTest, ZeroWidthSwitchStaysFinite) {
    QVSwitchControl control;
    control.resize(0, 26);
    QSignalSpy spy(&control, &QVSwitchControl::action);
    twk::test::press(&control, QPointF(0, 13));
    twk::test::drag(&control, QPointF(0, 40));
    EXPECT_EQ(control.switchPosition(), 0);
    // The travel is 0 here, so dividing a sideways movement by it would give infinity; the
    // position has to stay at 0 instead.
    twk::test::drag(&control, QPointF(10, 40));
    EXPECT_TRUE(std::isfinite(control.switchPosition()));
    EXPECT_EQ(control.switchPosition(), 0);
    twk::test::release(&control, QPointF(10, 40));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_TRUE(control.isOn());  // decided as a click
    time().advance(0.5);
    EXPECT_EQ(control.switchPosition(), 1);
    // An image of zero width cannot be painted on, so the control is drawn into a wider one, which
    // also shows that nothing spills outside its bounds.
    QImage image(10, 26, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the image is read.
        QPainter painter(&image);
        control.render(&painter);
    }
    EXPECT_EQ(twk::test::countPixels(image, [](QColor c) { return c.alpha() != 0; }), 0);
    expectNoQtWarnings();
}

// The "ON" label's box in y-down logical points, as the control lays it out.
QRectF onLabelBox(QSizeF bounds) {
    const QVSwitchLayout layout = QVSwitchControl::layoutFor(bounds, 1, 0, 0);
    QFont font = QGuiApplication::font();
    font.setWeight(QFont::Bold);
    // The layout's size is in pixels at 96 per inch, while the font wants points: 11 × 72 / 96 =
    // 8.25.
    font.setPointSizeF(layout.fontSize * 72.0 / 96.0);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    const QFontMetricsF metrics(font);
    const double w = metrics.horizontalAdvance(QStringLiteral("ON"));
    // For a height of 26 and size 11 the baseline is 13 − 3.96 = 9.04 from the bottom, or 16.96
    // from the top; the ascent is then taken off to reach the top of the box.
    const double baselineYUp = 0.5 * bounds.height() - 0.36 * layout.fontSize;
    return QRectF(layout.onCentre - w / 2, bounds.height() - baselineYUp - metrics.ascent(), w,
                  metrics.ascent() + metrics.descent());
}

TEST_F(QVSwitchControlTest, KnobColoursAndLabelHoles) {
    for (const double ratio : {1.0, 2.0}) {
        SCOPED_TRACE(ratio);
        QVSwitchControl control;
        control.setOn(true, false);
        const QImage on = twk::test::renderWidget(control, QSize(60, 26), ratio);
        // The knob spans 24 to 59 and the label is centred at 44.4, so x = 30 hits plain knob
        // colour beside the letters.
        twk::test::expectColorNear(twk::test::probe(on, at(30, 13)), QColor(0x00, 0xaa, 0xaa), 0, "on");
        twk::test::expectColorNear(twk::test::probe(on, at(18, 2)), QColor(0x44, 0x44, 0x44), 0, "track");
        EXPECT_EQ(alphaAt(on, at(18, 13)), 0);  // inside the track, left of the knob

        // Holes: inside the knob's shape only where "ON" is.
        const QVSwitchLayout layout = QVSwitchControl::layoutFor(QSizeF(60, 26), 1, 0, 0);
        QPainterPath knob;
        // Shrinking the outline by 1.5 keeps the knob's antialiased rim from being taken for
        // holes.
        knob.addRoundedRect(layout.knob.adjusted(1.5, 1.5, -1.5, -1.5), layout.knobRadius - 1.5,
                            layout.knobRadius - 1.5);
        // One point of slack on each side allows for glyph edges that reach past the font metrics.
        const QRectF label = onLabelBox(QSizeF(60, 26)).adjusted(-1, -1, 1, 1);
        int holes = 0;
        for (int y = 0; y < on.height(); ++y) {
            for (int x = 0; x < on.width(); ++x) {
                const QPointF point((x + 0.5) / ratio, (y + 0.5) / ratio);
                // The layout counts y upwards and the image downwards, so the point is flipped for
                // the knob but used as it is for the label box.
                if (!knob.contains(QPointF(point.x(), 26 - point.y()))) continue;
                if (qAlpha(on.pixel(x, y)) != 0) continue;
                ++holes;
                EXPECT_TRUE(label.contains(point)) << "hole at " << point.x() << "," << point.y();
            }
        }
        // Without a minimum the loop would also pass if no letters were cut out. The number scales
        // with the pixels per logical point, 10 at ratio 1 and 40 at ratio 2.
        EXPECT_GE(holes, 10 * ratio * ratio);

        QVSwitchControl offControl;
        const QImage off = twk::test::renderWidget(offControl, QSize(60, 26), ratio);
        // The knob of a switch that is off spans 0 to 35, so the same probe point lies on it in
        // both states.
        twk::test::expectColorNear(twk::test::probe(off, at(30, 13)), QColor(0xaa, 0xaa, 0xaa), 0, "off");

        control.setEnabled(false);
        EXPECT_FALSE(control.isBlue());
        const QImage disabled = twk::test::renderWidget(control, QSize(60, 26), ratio);
        // The switch is still on, but disabling it swaps the colour for the grey of the off state
        // at about 35 % opacity, 89 of 255.
        twk::test::expectColorNear(twk::test::probe(disabled, at(30, 13)), QColor(0xaa, 0xaa, 0xaa, 89), 2, "disabled");
    }
}

}  // namespace
