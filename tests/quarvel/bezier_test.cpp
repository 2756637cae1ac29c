/*
 * Checks how a Bezier path is recorded, how it is filled into a coverage raster, and how a scaler
 * turns the filled region into a table of heights. The three stages build on each other: the
 * raster cases fix the pixel values and row order that the scaler's expected numbers rest on.
 * Shapes come from small helpers, and expected values are worked out by hand or by a second method
 * such as an area integral or bisection. The scaler builds its table on the first look-up, so its
 * tests read description() before and after a look-up to see whether a table exists.
 */
#include "quarvel/QVBezierPath.hpp"
#include "quarvel/QVBezierScaler.hpp"
#include "quarvel/detail/QVRaster.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The answer expected from scaledYForX when the settings allow no table. It is finite, so it
// differs from the -1 given for a missing path.
constexpr double kNoTable = std::numeric_limits<double>::max();

// Walks the corners from (x0, y0), with y pointing up. The direction sets the sign of the winding,
// which lets a second rectangle cut a hole instead of adding to the fill.
QVBezierPath rectanglePath(double x0, double y0, double x1, double y1, bool counterClockwise = true) {
    QVBezierPath path;
    path.moveTo(x0, y0);
    if (counterClockwise) {
        path.lineTo(x1, y0);
        path.lineTo(x1, y1);
        path.lineTo(x0, y1);
    } else {
        path.lineTo(x0, y1);
        path.lineTo(x1, y1);
        path.lineTo(x1, y0);
    }
    path.closePath();
    return path;
}

// Uses scale 1 and no translation, so one path unit is one pixel and expected values can be read
// straight off the path coordinates.
std::vector<uint8_t> rasterOf(const QVBezierPath& path, uint32_t width, uint32_t height) {
    return QVRasterizePathCoverage(path, width, height, 1, 1, 0, 0);
}

// Treats each byte as a covered fraction of one pixel, so the sum is the filled area in pixels.
// Two half-covered pixels, 128 each, give about 1.004 rather than 1 because the bytes are rounded.
double coverageSum(const std::vector<uint8_t>& raster) {
    double sum = 0;
    for (uint8_t v : raster) sum += v / 255.0;
    return sum;
}

// 255 for pixels (column, row) with x0 <= column < x1 and y0 <= row < y1, 0 elsewhere; row 0 first.
std::vector<uint8_t> blockRaster(uint32_t width, uint32_t height, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    // The width is widened before the multiplication so that the size is computed as std::size_t.
    // An empty range, such as x0 = x1 = 0, leaves the raster all zero, which the cases outside the
    // raster use.
    std::vector<uint8_t> raster(static_cast<std::size_t>(width) * height, 0);
    for (uint32_t row = y0; row < y1; ++row) {
        for (uint32_t column = x0; column < x1; ++column) raster[row * width + column] = 255;
    }
    return raster;
}

TEST(QVBezierPathTest, RecordsElementsByValue) {
    QVBezierPath path;
    EXPECT_TRUE(path.isEmpty());
    path.moveTo(1, 2);
    path.lineTo(3, 4);
    path.curveTo(5, 6, 7, 8, 9, 10);
    path.closePath();
    ASSERT_EQ(path.elementCount(), 4u);
    EXPECT_FALSE(path.isEmpty());
    using Type = QVBezierPath::ElementType;
    EXPECT_EQ(path.elements()[0].type, Type::MoveTo);
    EXPECT_EQ(path.elements()[0].points[0], (QVBezierPath::Point{1, 2}));
    EXPECT_EQ(path.elements()[1].type, Type::LineTo);
    EXPECT_EQ(path.elements()[1].points[0], (QVBezierPath::Point{3, 4}));
    EXPECT_EQ(path.elements()[2].type, Type::CurveTo);
    EXPECT_EQ(path.elements()[2].points[0], (QVBezierPath::Point{5, 6}));
    EXPECT_EQ(path.elements()[2].points[1], (QVBezierPath::Point{7, 8}));
    EXPECT_EQ(path.elements()[2].points[2], (QVBezierPath::Point{9, 10}));
    EXPECT_EQ(path.elements()[3].type, Type::ClosePath);

    // Appending to the copy must leave the original at four elements, so the two may not share
    // their storage in a way that shows.
    QVBezierPath copy = path;
    copy.lineTo(0, 0);
    EXPECT_EQ(path.elementCount(), 4u);
    EXPECT_NE(copy, path);
}

TEST(QVBezierPathTest, RecordsQuadraticsByValue) {
    QVBezierPath path;
    path.moveTo(1, 2);
    path.quadTo(3, 4, 5, 6);
    ASSERT_EQ(path.elementCount(), 2u);
    const QVBezierPath::Element& quad = path.elements()[1];
    EXPECT_EQ(quad.type, QVBezierPath::ElementType::QuadCurveTo);
    EXPECT_EQ(quad.points[0], (QVBezierPath::Point{3, 4}));
    EXPECT_EQ(quad.points[1], (QVBezierPath::Point{5, 6}));
    // A quadratic uses two of the three point slots. The third has to stay at its default value,
    // or two equal quadratics could compare unequal through a leftover.
    EXPECT_EQ(quad.points[2], (QVBezierPath::Point{}));

    QVBezierPath other;
    other.moveTo(1, 2);
    // Only the last coordinate differs, 7 against 6, so the inequality holds only if the
    // comparison reaches the quadratic's end point.
    other.quadTo(3, 4, 5, 7);
    EXPECT_NE(other, path);
}

// Pixel-aligned regions give exactly 255 and 0. Row 0 is the bottom row.
TEST(QVBezierRasterTest, PixelAlignedRegions) {
    struct Case {
        const char* what;
        QVBezierPath path;
        std::vector<uint8_t> expected;
    };
    QVBezierPath open;  // filling closes it
    // No closePath follows the fourth corner. The left edge from (2, 4) back to (2, 1) exists only
    // because filling adds it.
    open.moveTo(2, 1);
    open.lineTo(6, 1);
    open.lineTo(6, 4);
    open.lineTo(2, 4);
    QVBezierPath twoOpen = open;  // a second subpath closes the first one
    twoOpen.moveTo(0, 5);
    twoOpen.lineTo(1, 5);
    twoOpen.lineTo(1, 6);
    std::vector<uint8_t> twoExpected = blockRaster(8, 6, 2, 1, 6, 4);
    // Row 5, column 0 is index 40. Half of 255 is 127.5, which rounds up to 128.
    twoExpected[5 * 8 + 0] = 128;  // the triangle (0,5) (1,5) (1,6) covers half of pixel (0, 5)
    // The outer rectangle runs counterclockwise and the inner one clockwise, so the winding inside
    // the inner one is 1 - 1 = 0 and those pixels stay empty.
    QVBezierPath withHole = rectanglePath(1, 1, 7, 5);
    QVBezierPath insideHole = rectanglePath(3, 2, 5, 4, false);
    // The inner rectangle is replayed element by element into the same path. Its ClosePath is not
    // copied, so the hole also depends on open subpaths being closed when filled.
    for (const auto& e : insideHole.elements()) {
        if (e.type == QVBezierPath::ElementType::MoveTo) withHole.moveTo(e.points[0].x, e.points[0].y);
        if (e.type == QVBezierPath::ElementType::LineTo) withHole.lineTo(e.points[0].x, e.points[0].y);
    }
    std::vector<uint8_t> holeExpected = blockRaster(8, 6, 1, 1, 7, 5);
    for (uint32_t row = 2; row < 4; ++row) {
        for (uint32_t column = 3; column < 5; ++column) holeExpected[row * 8 + column] = 0;
    }
    QVBezierPath twice = rectanglePath(2, 1, 6, 4);  // winding 2 inside: non-zero, clamped to 255
    twice.moveTo(2, 1);
    twice.lineTo(6, 1);
    twice.lineTo(6, 4);
    twice.lineTo(2, 4);
    QVBezierPath fromOrigin;  // no moveTo: starts at (0, 0)
    fromOrigin.lineTo(3, 0);
    fromOrigin.lineTo(3, 2);
    fromOrigin.lineTo(0, 2);

    // The raster is 8 wide and 6 high. The cases cover both windings, regions that touch or cross
    // its borders, regions wholly outside it, and coordinates of 1e300, whose differences are
    // still finite in double. Parts outside must neither wrap into a neighbouring row nor leave
    // coverage in the border pixels.
    const std::vector<Case> cases = {
        {"rectangle", rectanglePath(2, 1, 6, 4), blockRaster(8, 6, 2, 1, 6, 4)},
        {"clockwise", rectanglePath(2, 1, 6, 4, false), blockRaster(8, 6, 2, 1, 6, 4)},
        {"touching y = 0 fills row 0", rectanglePath(0, 0, 8, 1), blockRaster(8, 6, 0, 0, 8, 1)},
        {"top row", rectanglePath(0, 5, 8, 6), blockRaster(8, 6, 0, 5, 8, 6)},
        {"open subpath", open, blockRaster(8, 6, 2, 1, 6, 4)},
        {"two open subpaths", twoOpen, twoExpected},
        {"hole of opposite winding", withHole, holeExpected},
        {"same region twice", twice, blockRaster(8, 6, 2, 1, 6, 4)},
        {"starts at the origin", fromOrigin, blockRaster(8, 6, 0, 0, 3, 2)},
        {"clipped on every side", rectanglePath(-5, -7, 100, 3), blockRaster(8, 6, 0, 0, 8, 3)},
        {"left of the raster", rectanglePath(-5, 1, 2, 3), blockRaster(8, 6, 0, 1, 2, 3)},
        {"right of the raster", rectanglePath(9, 1, 12, 3), blockRaster(8, 6, 0, 0, 0, 0)},
        {"below the raster", rectanglePath(1, -3, 4, 0), blockRaster(8, 6, 0, 0, 0, 0)},
        {"huge", rectanglePath(-1e300, -1e300, 1e300, 1e300), blockRaster(8, 6, 0, 0, 8, 6)},
        {"empty", QVBezierPath{}, blockRaster(8, 6, 0, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Comparing whole vectors checks the raster's size as well as each pixel, so stray
        // coverage far from the shape fails too.
        EXPECT_EQ(rasterOf(c.path, 8, 6), c.expected);
    }
}

// A pixel cut by an edge gets lround(255 × its covered fraction).
TEST(QVBezierRasterTest, PartialPixels) {
    struct Case {
        const char* what;
        QVBezierPath path;
        std::size_t pixel;  // row · 4 + column
        uint8_t expected;
    };
    // The expected bytes follow from the fractions: 0.5 gives 127.5 and so 128, 0.51 gives 130.05
    // and so 130, 0.49 gives 124.95 and so 125, and a quarter gives 63.75 and so 64. The raster is
    // 4 wide, so index 4 + 3 is row 1, column 3.
    const std::vector<Case> cases = {
        {"edge at the middle of column 2", rectanglePath(0, 0, 2.5, 3), 2, 128},
        {"edge at 0.51 of column 2", rectanglePath(0, 0, 2.51, 3), 2, 130},
        {"edge at 0.49 of column 2", rectanglePath(0, 0, 2.49, 3), 2, 125},
        {"left edge at the middle of column 1", rectanglePath(1.5, 0, 4, 3), 1, 128},
        {"top edge at the middle of row 1", rectanglePath(0, 0, 4, 1.5), 4 + 3, 128},
        {"quarter of pixel (1, 1)", rectanglePath(1.5, 1.5, 4, 3), 4 + 1, 64},
        {"diagonal through pixel (0, 0)", [] {
             // The triangle (0, 0) (1, 1) (0, 1) is the upper left half of the pixel. Its closing
             // edge is left to the fill.
             QVBezierPath p;
             p.moveTo(0, 0);
             p.lineTo(1, 1);
             p.lineTo(0, 1);
             return p;
         }(), 0, 128},
        {"rectangle within one pixel", rectanglePath(2.25, 1.25, 2.75, 1.75), 4 + 2, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> raster = rasterOf(c.path, 4, 3);
        // Checked fatally before indexing, so a raster of the wrong size stops the test instead of
        // being read out of bounds.
        ASSERT_EQ(raster.size(), 12u);
        EXPECT_EQ(raster[c.pixel], c.expected);
    }
}

// Compares the total coverage with an area known from geometry, which catches errors in slanted
// and curved edges that pixel-aligned shapes cannot show.
TEST(QVBezierRasterTest, SummedCoverageEqualsArea) {
    struct Case {
        const char* what;
        QVBezierPath path;
        double sx, sy, tx, ty;
        double area;
    };
    auto triangle = [](double ax, double ay, double bx, double by, double cx, double cy) {
        QVBezierPath p;
        p.moveTo(ax, ay);
        p.lineTo(bx, by);
        p.lineTo(cx, cy);
        p.closePath();
        return p;
    };
    // x = 3t² - 2t³, y = 3t(1 - t): the area between the curve and the chord is 18 ∫ t²(1 - t)² dt = 0.6.
    QVBezierPath arch;
    // The arch spans x from 0 to 1 and peaks at y = 0.75. Scaled by 40 and 30 its area is 0.6 × 40
    // × 30 = 720, and with the translations used below it stays inside the 48 × 32 raster.
    arch.moveTo(0, 0);
    arch.curveTo(0, 1, 1, 1, 1, 0);
    arch.closePath();
    // The first triangle's area is (29 × 27 - 4 × 9) / 2 = 373.5, and reversing its corners must
    // not change it. The flipped arch has two negative scales. They send x to 44 - 40x and y to 31
    // - 30y, so the shape is turned around but covers the same area.
    const std::vector<Case> cases = {
        {"triangle", triangle(1, 1, 30, 5, 10, 28), 1, 1, 0, 0, 373.5},
        {"reversed triangle", triangle(1, 1, 10, 28, 30, 5), 1, 1, 0, 0, 373.5},
        // Only the part y >= x + 4 inside the raster counts: the triangle (0, 4) (4, 8) (0, 8).
        {"triangle across the left edge", triangle(-4, 0, 4, 8, -4, 8), 1, 1, 0, 24, 8},
        // The long edge enters at (0, 30) and leaves at (48, 6): 864 = ∫ (60 - x) / 2 dx over [0, 48].
        {"triangle across both side edges", triangle(-20, 0, 60, 0, -20, 40), 1, 1, 0, 0, 864},
        {"cubic arch", arch, 40, 30, 4, 1, 720},
        {"cubic arch, flipped", arch, -40, -30, 44, 31, 720},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> raster = QVRasterizePathCoverage(c.path, 48, 32, c.sx, c.sy, c.tx, c.ty);
        // The half percent allows for rounding each partial pixel to a whole byte and for
        // approximating curves. For the area of 720 it permits an error of 3.6 pixels.
        EXPECT_NEAR(coverageSum(raster), c.area, c.area * 0.005);
    }
}

// A raster without width or height is empty. Non-finite coordinates, scales or translations still
// have to return a raster of the requested size, and nothing is required of its contents.
TEST(QVBezierRasterTest, DegenerateInput) {
    EXPECT_TRUE(QVRasterizePathCoverage(rectanglePath(0, 0, 1, 1), 0, 5, 1, 1, 0, 0).empty());
    EXPECT_TRUE(QVRasterizePathCoverage(rectanglePath(0, 0, 1, 1), 5, 0, 1, 1, 0, 0).empty());
    for (double bad : {kNaN, kInf, -kInf}) {
        SCOPED_TRACE(bad);
        QVBezierPath path = rectanglePath(0, 0, 2, 2);
        // The bad value arrives after a valid rectangle, first in the controls of a curve and then
        // as both coordinates of a line, so it also becomes the start of the subpath's closing
        // edge.
        path.moveTo(1, 1);
        path.curveTo(bad, 1, 3, bad, 3, 3);
        path.lineTo(bad, bad);
        EXPECT_EQ(QVRasterizePathCoverage(path, 4, 4, 1, 1, 0, 0).size(), 16u);
        EXPECT_EQ(QVRasterizePathCoverage(rectanglePath(0, 0, 2, 2), 4, 4, bad, 1, 0, bad).size(), 16u);
    }
}

// A quadratic fills as its cubic with the controls two thirds of the way to the quadratic's control.
TEST(QVBezierRasterTest, QuadraticFillsAsItsCubic) {
    struct Case {
        const char* what;
        // p0 is the start, q the quadratic's control and p the end. The second row holds the scale
        // and translation given to both rasters.
        double p0x, p0y, qx, qy, px, py;
        double sx, sy, tx, ty;
    };
    const std::vector<Case> cases = {
        {"arch", 2, 2, 20, 40, 38, 2, 1, 1, 0, 0},
        {"lopsided, scaled and moved", 1, 3, 2, 28, 9, 5, 3.5, 0.9, 2, 1},
        {"flipped", 2, 2, 20, 30, 38, 2, -1, -1, 40, 32},
        {"from the origin without a move", 0, 0, 30, 30, 40, 0, 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A path without a moveTo starts at (0, 0), so a case that starts there leaves the move
        // out of both paths. The control formula below still holds with p0 = 0.
        const bool noMove = c.p0x == 0 && c.p0y == 0;
        QVBezierPath quad;
        QVBezierPath cubic;
        if (!noMove) {
            quad.moveTo(c.p0x, c.p0y);
            cubic.moveTo(c.p0x, c.p0y);
        }
        quad.quadTo(c.qx, c.qy, c.px, c.py);
        // For the arch from (2, 2) to (38, 2) with control (20, 40), the cubic's controls are (14,
        // 27.33) and (26, 27.33). Writing 2.0 / 3 keeps the division in floating point; 2 / 3
        // would be 0 and collapse the controls onto the ends.
        cubic.curveTo(c.p0x + 2.0 / 3 * (c.qx - c.p0x), c.p0y + 2.0 / 3 * (c.qy - c.p0y), c.px + 2.0 / 3 * (c.qx - c.px),
                      c.py + 2.0 / 3 * (c.qy - c.py), c.px, c.py);
        quad.closePath();
        cubic.closePath();
        const std::vector<uint8_t> a = QVRasterizePathCoverage(quad, 48, 32, c.sx, c.sy, c.tx, c.ty);
        const std::vector<uint8_t> b = QVRasterizePathCoverage(cubic, 48, 32, c.sx, c.sy, c.tx, c.ty);
        ASSERT_EQ(a.size(), b.size());
        EXPECT_GT(coverageSum(a), 20);  // the region is really drawn
        // The two forms describe the same curve but may be evaluated with different rounding, so
        // neighbouring byte values are accepted at each pixel.
        for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1) << "pixel " << i;
    }
}

// The region under a top line y = top(x) between x = 0 and x = 1, closed along y = -1.
std::shared_ptr<const QVBezierPath> regionUnder(const std::vector<QVBezierPath::Point>& top) {
    // The floor at y = -1 is where a table height of 0 lies. The points in top should run from x =
    // 0 to x = 1, because the first and last ones form the vertical sides together with the floor.
    auto path = std::make_shared<QVBezierPath>();
    path->moveTo(0, -1);
    for (const QVBezierPath::Point& p : top) path->lineTo(p.x, p.y);
    path->lineTo(1, -1);
    path->closePath();
    return path;
}

std::shared_ptr<const QVBezierPath> constantTop(double y) {
    return regionUnder({{0, y}, {1, y}});
}

// y = 0 below x = edge, 1 from there on.
std::shared_ptr<const QVBezierPath> stepPath(double edge = 0.5) {
    // Two points share x = edge, which makes the riser vertical. With the default edge and 1024
    // samples it falls exactly between entries 511 and 512.
    return regionUnder({{0, 0}, {edge, 0}, {edge, 1}, {1, 1}});
}

// Entry j stands at x = j / W.
std::vector<double> entries(QVBezierScaler& scaler) {
    // Reads the table through the public look-up, so the scaler cannot be const: the first call
    // may have to build the table. At x = j / W the interpolation has no share of the next entry,
    // apart from rounding when W is not a power of two.
    std::vector<double> values;
    const uint64_t samples = scaler.tableSamples();
    for (uint64_t j = 0; j < samples; ++j) values.push_back(scaler.scaledYForX(static_cast<double>(j) / samples));
    return values;
}

// Collects console output while it is alive. The sink holds a pointer to this object, so the
// destructor clears the sink before the lines are destroyed, and the object must not be copied or
// moved while it is installed.
class ConsoleCapture {
public:
    ConsoleCapture() {
        platform::console::setSinkForTesting([this](std::string_view text) { lines.emplace_back(text); });
    }
    ~ConsoleCapture() { platform::console::setSinkForTesting(nullptr); }
    std::vector<std::string> lines;
};

TEST(QVBezierScalerTest, DefaultsAndFactory) {
    const auto path = stepPath();
    const std::unique_ptr<QVBezierScaler> made = QVBezierScaler::bezierScalerWithPath(path);
    ASSERT_NE(made, nullptr);
    const QVBezierScaler constructed(path);
    const QVBezierScaler plain;
    // All three ways of making a scaler must agree on the defaults, and none may build a table
    // before the first look-up, even when a path is already set.
    for (const QVBezierScaler* scaler : std::vector<const QVBezierScaler*>{made.get(), &constructed, &plain}) {
        EXPECT_EQ(scaler->tableSamples(), 1024u);
        EXPECT_EQ(scaler->tablePrecision(), 1024u);
        EXPECT_EQ(scaler->description(), "QVBezierScaler (no table)");
    }
    // Compares the shared pointers themselves: the scaler has to hand back the very path object it
    // was given, not an equal copy.
    EXPECT_EQ(made->path(), path);
    EXPECT_EQ(constructed.path(), path);
    EXPECT_EQ(plain.path(), nullptr);
}

// Pixel-aligned tops give exact entries: height / P - 1, the height never above 3P - 1.
TEST(QVBezierScalerTest, ConstantTop) {
    struct Case {
        uint64_t samples, precision;
        double top, expected;
    };
    // The table covers y from -1 up to 2 in 3P rows. With P = 4 and a top of 0.25 the height is
    // 1.25 × 4 = 5, and 5 / 4 - 1 gives 0.25 again. With P = 8 the height stops at 23, so tops of
    // 2 and 5 both answer 23 / 8 - 1 = 1.875. A top of -3 lies below the floor and gives height 0,
    // hence -1.
    const std::vector<Case> cases = {
        {1024, 1024, 0.5, 0.5}, {50, 4, 0.25, 0.25}, {3, 1, 1, 1}, {1, 2, -0.5, -0.5}, {200, 16, -1, -1},
        {10, 8, 2, 1.875},  // the top row never counts
        {10, 8, 5, 1.875},  {10, 8, -3, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples << " × " << c.precision << ", top " << c.top);
        QVBezierScaler scaler(constantTop(c.top));
        scaler.setTableSamples(c.samples);
        scaler.setTablePrecision(c.precision);
        // The precisions used are powers of two, so height / P is exact in binary and plain
        // equality is right even for the smoothed tables of 200 and 1024 entries.
        for (double entry : entries(scaler)) ASSERT_EQ(entry, c.expected);
        for (double x : {0.0, 0.3, 1.0}) EXPECT_EQ(scaler.scaledYForX(x), c.expected) << x;
    }
}

TEST(QVBezierScalerTest, StepIsSmoothedWithRadiusTen) {
    QVBezierScaler scaler(stepPath());
    const std::vector<double> values = entries(scaler);
    ASSERT_EQ(values.size(), 1024u);
    for (int j = 0; j < 1024; ++j) {
        SCOPED_TRACE(j);
        // An entry is the mean of the 21 entries from j - 10 to j + 10, and the raw step turns to
        // 1 at entry 512. The window then holds j - 501 ones: none at j = 501, 11 at j = 512 and
        // all 21 from j = 522 on.
        ASSERT_DOUBLE_EQ(values[j], std::max(0, std::min(21, j - 501)) / 21.0);
    }
    // Halfway between entry 511, which is 10 / 21, and entry 512, which is 11 / 21, linear
    // interpolation gives 10.5 / 21. The next check sits a quarter of the way from entry 505 to
    // entry 506, from 4 / 21 towards 5 / 21.
    EXPECT_DOUBLE_EQ(scaler.scaledYForX(511.5 / 1024), 0.5);
    EXPECT_DOUBLE_EQ(scaler.scaledYForX(0.25 / 1024 + 505.0 / 1024), (4 + 0.25) / 21);
}

TEST(QVBezierScalerTest, NoSmoothingUpToNinetyNineSamples) {
    for (uint64_t samples : {50u, 99u}) {
        SCOPED_TRACE(samples);
        QVBezierScaler scaler(stepPath(26.0 / 50));
        scaler.setTableSamples(samples);
        // For 50 samples the edge is exactly 26. For 99 it lies at 51.48 and the integer division
        // gives 51: that column is covered over 0.52 of its width, which is enough to count as
        // filled.
        const uint64_t edge = samples * 26 / 50;
        for (uint64_t j = 0; j < samples; ++j) {
            // j / W · W may land a hair below j, reading a sliver of the next entry.
            EXPECT_NEAR(scaler.scaledYForX(static_cast<double>(j) / samples), j < edge ? 0.0 : 1.0, 1e-12) << j;
        }
    }
}

// Near both ends the radius shrinks to the distance from the end.
TEST(QVBezierScalerTest, SmoothingRadiusShrinksAtTheEnds) {
    // The raw entries are 1 from 5 to 1018 and 0 at both ends, which mirrors the table about its
    // middle.
    QVBezierScaler scaler(regionUnder({{0, 0}, {5.0 / 1024, 0}, {5.0 / 1024, 1}, {1019.0 / 1024, 1}, {1019.0 / 1024, 0},
                                       {1, 0}}));
    const std::vector<double> values = entries(scaler);
    // The window at entry j reaches min(10, j) to both sides. Entry 3 averages entries 0 to 6,
    // where two are 1, giving 2 / 7. Entry 10 is the first with the full 21, of which 16 are 1.
    // Entry 15 starts its window at 5 and reaches 1.
    const double expected[] = {0,         0,         0,         2.0 / 7,   4.0 / 9,   6.0 / 11,  8.0 / 13,  10.0 / 15,
                               12.0 / 17, 14.0 / 19, 16.0 / 21, 17.0 / 21, 18.0 / 21, 19.0 / 21, 20.0 / 21, 1};
    for (int j = 0; j < 16; ++j) {
        SCOPED_TRACE(j);
        EXPECT_DOUBLE_EQ(values[j], expected[j]);
        EXPECT_DOUBLE_EQ(values[1023 - j], expected[j]);
    }
    for (int j = 16; j < 1008; ++j) ASSERT_EQ(values[j], 1.0) << j;
}

// The walk follows each column's filled run from the previous height, so a separate region above the
// curve is never reached.
TEST(QVBezierScalerTest, ColumnWalkIgnoresRegionsAbove) {
    // The square covers y from 1.5 to 1.8, inside the table's range but well above the step, which
    // is 0 at those columns. Taking the topmost filled pixel of a column would read about 1.8
    // there.
    auto withSquare = std::make_shared<QVBezierPath>(*stepPath());
    withSquare->moveTo(0.2, 1.5);
    withSquare->lineTo(0.3, 1.5);
    withSquare->lineTo(0.3, 1.8);
    withSquare->lineTo(0.2, 1.8);
    withSquare->closePath();
    QVBezierScaler plain(stepPath());
    QVBezierScaler squared(withSquare);
    EXPECT_EQ(entries(squared), entries(plain));

    // Right of x = 0.5 the filled run has a gap for y in [0.5, 0.75]. Coming down from y = 1 the walk
    // stops at the highest filled pixel (above the gap); coming up from y = 0 it stops at the gap.
    for (double leftTop : {1.0, 0.0}) {
        SCOPED_TRACE(leftTop);
        auto gapped = std::make_shared<QVBezierPath>(*regionUnder({{0, leftTop}, {0.5, leftTop}, {0.5, 1}, {1, 1}}));
        // regionUnder runs clockwise when its top lies above the floor, so this counterclockwise
        // rectangle brings the winding to 0.
        gapped->moveTo(0.5, 0.5);  // wound against the region: a hole
        gapped->lineTo(1, 0.5);
        gapped->lineTo(1, 0.75);
        gapped->lineTo(0.5, 0.75);
        gapped->closePath();
        QVBezierScaler scaler(gapped);
        scaler.setTableSamples(64);
        scaler.setTablePrecision(64);
        // With 64 rows per unit, the gap starts at height 1.5 × 64 = 96. Coming from height 64 the
        // walk climbs to 96 and answers 96 / 64 - 1 = 0.5. Coming from height 128 it is already at
        // the top and stays at 1. At 64 samples there is no smoothing to blur the jump.
        const double right = leftTop == 1.0 ? 1.0 : 0.5;
        for (int j = 0; j < 64; ++j) EXPECT_EQ(scaler.scaledYForX(j / 64.0), j < 32 ? leftTop : right) << j;
    }
}

// The cubic easing curve through (0, 0), (c1x, c1y), (c2x, c2y), (1, 1), solved for x by bisection.
double cubicYForX(double c1x, double c1y, double c2x, double c2y, double x) {
    // One coordinate of the curve. Its end values are 0 and 1, so the term of the first point
    // vanishes and the last one is just t cubed.
    auto bezier = [](double p1, double p2, double t) {
        const double s = 1 - t;
        return 3 * s * s * t * p1 + 3 * s * t * t * p2 + t * t * t;
    };
    double lo = 0;
    double hi = 1;
    // Sixty halvings narrow t to about the precision of a double. The search needs x(t) to be
    // nondecreasing, which holds for the control values 0.4 and 0.6 used below: a midpoint whose x
    // is too small becomes the new lower bound, any other the upper one.
    for (int i = 0; i < 60; ++i) {
        const double mid = 0.5 * (lo + hi);
        (bezier(c1x, c2x, mid) < x ? lo : hi) = mid;
    }
    return bezier(c1y, c2y, 0.5 * (lo + hi));
}

TEST(QVBezierScalerTest, FollowsCurves) {
    QVBezierScaler linear(regionUnder({{0, 0}, {1, 1}}));
    for (int i = 0; i <= 1000; ++i) {
        const double x = i / 1000.0;
        // One row of the default table is 1 / 1024, so the tolerance is about three rows. It has
        // to cover the rounding to whole rows, the smoothing and the flat reading at the right
        // end.
        ASSERT_NEAR(linear.scaledYForX(x), x, 0.003) << x;
    }

    auto easePath = std::make_shared<QVBezierPath>();
    easePath->moveTo(0, -1);
    easePath->lineTo(0, 0);
    easePath->curveTo(0.4, 0, 0.6, 1, 1, 1);
    easePath->lineTo(1, -1);
    easePath->closePath();
    QVBezierScaler ease(easePath);
    for (int i = 0; i <= 1000; ++i) {
        const double x = i / 1000.0;
        ASSERT_NEAR(ease.scaledYForX(x), cubicYForX(0.4, 0, 0.6, 1, x), 0.005) << x;
    }

    // Outside [0, 1] the ends are read; NaN counts as 0.
    for (QVBezierScaler* scaler : {&linear, &ease}) {
        const double first = scaler->scaledYForX(0);
        const double last = scaler->scaledYForX(1);
        // The last entry stands at 1023 / 1024. From there to x = 1 the look-up holds its value
        // instead of interpolating past the end of the table.
        EXPECT_EQ(last, scaler->scaledYForX(1023.0 / 1024));
        EXPECT_EQ(scaler->scaledYForX(1.5), last);
        EXPECT_EQ(scaler->scaledYForX(kInf), last);
        EXPECT_EQ(scaler->scaledYForX(-3), first);
        EXPECT_EQ(scaler->scaledYForX(-kInf), first);
        EXPECT_EQ(scaler->scaledYForX(kNaN), first);
    }
}

TEST(QVBezierScalerTest, BuildsTableOverQuadratic) {
    // The region under y = 2x(1 - x) + x², written with one quadratic from (0, 0) to (1, 1) through (0.5, 1).
    auto path = std::make_shared<QVBezierPath>();
    path->moveTo(0, -1);
    path->lineTo(0, 0);
    // With control x = 0.5 the curve's x equals its parameter t, since 2t(1 - t) / 2 + t² = t.
    // That is why the expected y can be written directly as a function of x.
    path->quadTo(0.5, 1, 1, 1);
    path->lineTo(1, -1);
    path->closePath();
    QVBezierScaler scaler(path);
    for (double x : {0.25, 0.5, 0.75}) EXPECT_NEAR(scaler.scaledYForX(x), 2 * x * (1 - x) + x * x, 0.005) << x;
    EXPECT_NE(scaler.description(), "QVBezierScaler (no table)");
    // The same region written with the cubic gives the same table.
    auto cubic = std::make_shared<QVBezierPath>();
    cubic->moveTo(0, -1);
    cubic->lineTo(0, 0);
    // These controls follow from the two-thirds rule: from (0, 0) towards (0.5, 1) gives (1/3,
    // 2/3), and from (1, 1) towards the same point gives (2/3, 1).
    cubic->curveTo(1.0 / 3, 2.0 / 3, 2.0 / 3, 1, 1, 1);
    cubic->lineTo(1, -1);
    cubic->closePath();
    QVBezierScaler cubicScaler(cubic);
    const std::vector<double> quadEntries = entries(scaler);
    const std::vector<double> cubicEntries = entries(cubicScaler);
    ASSERT_EQ(quadEntries.size(), cubicEntries.size());
    for (std::size_t j = 0; j < quadEntries.size(); ++j) EXPECT_NEAR(quadEntries[j], cubicEntries[j], 2.0 / 1024) << j;
}

// Neither a missing path nor an empty one is a failure: both act like a column of height 0, and 0
// / P - 1 is -1 for any x, NaN included.
TEST(QVBezierScalerTest, NoPathAnswersMinusOne) {
    QVBezierScaler noPath;
    QVBezierScaler emptyPath(std::make_shared<QVBezierPath>());
    for (QVBezierScaler* scaler : {&noPath, &emptyPath}) {
        for (double x : {-1.0, 0.0, 0.5, 1.0, 2.0, kNaN}) EXPECT_EQ(scaler->scaledYForX(x), -1.0) << x;
    }
}

TEST(QVBezierScalerTest, TableLife) {
    QVBezierScaler scaler(constantTop(0.5));
    // Four samples keep the printed table short. The text prints each entry with two decimals
    // followed by a space, the last one included.
    scaler.setTableSamples(4);
    EXPECT_EQ(scaler.description(), "QVBezierScaler (no table)");
    EXPECT_EQ(scaler.scaledYForX(0.3), 0.5);
    EXPECT_EQ(scaler.description(), "QVBezierScaler TABLE:\n0.50 0.50 0.50 0.50 ");

    // Setting the current value keeps the table; another value drops it and the next look-up uses it.
    scaler.setTableSamples(4);
    // 1024 is already the precision, so the table built by the look-up above must survive this
    // call.
    scaler.setTablePrecision(1024);
    EXPECT_EQ(scaler.description(), "QVBezierScaler TABLE:\n0.50 0.50 0.50 0.50 ");
    scaler.setTableSamples(2);
    EXPECT_EQ(scaler.description(), "QVBezierScaler (no table)");
    EXPECT_EQ(scaler.scaledYForX(0.3), 0.5);
    EXPECT_EQ(scaler.description(), "QVBezierScaler TABLE:\n0.50 0.50 ");
    // From the floor at -1 up to 0.5 there are 1.5 × 3 = 4.5 rows. Four count, so the answer is 4
    // / 3 - 1, about 0.33 instead of 0.5.
    scaler.setTablePrecision(3);  // 1.5 rows: the half-covered row is not filled
    EXPECT_EQ(scaler.description(), "QVBezierScaler (no table)");
    EXPECT_DOUBLE_EQ(scaler.scaledYForX(0.3), 4.0 / 3 - 1);

    // A new path drops the table, and the answers follow it.
    scaler.setTablePrecision(1024);
    EXPECT_EQ(scaler.scaledYForX(0.75), 0.5);
    scaler.setPath(constantTop(-0.25));
    EXPECT_EQ(scaler.description(), "QVBezierScaler (no table)");
    EXPECT_EQ(scaler.scaledYForX(0.75), -0.25);
    EXPECT_EQ(scaler.description(), "QVBezierScaler TABLE:\n-0.25 -0.25 ");
    // Removing the path must also discard the table, or the old -0.25 would still be answered.
    scaler.setPath(nullptr);
    EXPECT_EQ(scaler.scaledYForX(0.75), -1);
}

// Settings that cannot give a table answer the largest finite double, log one line, keep no table,
// and a usable setting afterwards works again.
TEST(QVBezierScalerTest, SettingsWithoutTable) {
    struct Case {
        const char* what;
        uint64_t samples, precision;
    };
    // The raster takes 3 × samples × precision bytes. 1024 samples at a precision of 2^17 need 384
    // MiB. At precision 1, 89478486 samples need 268435458 bytes, and one sample fewer would fit
    // under 2^28. In the last two cases the product no longer fits in 64 bits, so the limit must
    // be checked without relying on a wrapped product.
    const std::vector<Case> cases = {
        {"no samples", 0, 1024},
        {"no precision", 1024, 0},
        {"raster over 256 MiB", 1024, uint64_t{1} << 17},
        {"raster one byte over 256 MiB", (uint64_t{1} << 28) / 3 + 1, 1},
        {"sample count overflows", std::numeric_limits<uint64_t>::max(), 2},
        {"precision overflows", 2, std::numeric_limits<uint64_t>::max() / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConsoleCapture console;
        QVBezierScaler scaler(stepPath());
        scaler.setTableSamples(c.samples);
        scaler.setTablePrecision(c.precision);
        for (double x : {0.0, 0.5, 1.0, kNaN}) EXPECT_EQ(scaler.scaledYForX(x), kNoTable) << x;
        EXPECT_EQ(scaler.description(), "QVBezierScaler (no table)");
        // Four look-ups give four lines: a failure is not remembered, so each look-up tries to
        // build the table again and reports it.
        EXPECT_EQ(console.lines, std::vector<std::string>(4, "_generateTable failed"));

        scaler.setTableSamples(64);
        scaler.setTablePrecision(64);
        EXPECT_EQ(scaler.scaledYForX(0.75), 1.0);
        // The count stays at four, so a successful build logs nothing and the earlier failures do
        // not block it.
        EXPECT_EQ(console.lines.size(), 4u);
    }
}

}  // namespace
