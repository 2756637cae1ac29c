/*
 * Exercises QVPath, which flattens a Bézier path into line strips with running distances, and the
 * halving routines underneath it. Most tests describe a source path, pass it through built(),
 * which sets the resolution and then builds, and compare the strips, the cut from
 * createPathToDistance or the point from pointAlongPathAtDistance. That order is fixed: a path
 * refuses a new resolution or a second build once it is built. The series tests call the halving
 * code directly, and the last groups feed it zero-length, non-finite and enormous input.
 * Coordinates are mostly 3-4-5 triangles, so lengths come out exact and can be compared with
 * EXPECT_EQ.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "QVException.hpp"
#include "QVPath.hpp"
#include "platform/error.hpp"
#include "platform/value.hpp"

namespace {

using Point = QVBezierPath::Point;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns a path that is ready for queries. The setter is skipped for 4.0 so that such tests run
// on the path's own default, and it has to come before build(), since it throws afterwards.
std::shared_ptr<QVPath> built(const QVBezierPath& source, double resolution = 4.0) {
    auto path = QVPath::pathWithCGPath(source);
    if (resolution != 4.0) path->setResolution(resolution);
    path->build();
    return path;
}

QVBezierPath line(Point a, Point b) {
    QVBezierPath p;
    p.moveTo(a.x, a.y);
    p.lineTo(b.x, b.y);
    return p;
}

// Sums the three legs start–cp0–cp1–end, which is never shorter than the curve itself. A QVBezier
// holds no start point, so callers walking a series pass the previous piece's end. For (0, 0) with
// {0, 40}, {40, 40}, {40, 0} the result is 40 + 40 + 40 = 120.
double controlPolygon(Point start, const QVBezier& b) {
    return std::hypot(b.cp0.x - start.x, b.cp0.y - start.y) + std::hypot(b.cp1.x - b.cp0.x, b.cp1.y - b.cp0.y) +
           std::hypot(b.end.x - b.cp1.x, b.end.y - b.cp1.y);
}

std::size_t pointCount(const QVPath& path) {
    std::size_t n = 0;
    for (const QVPathLineStrip& strip : path.lineStrips()) n += strip.points.size();
    return n;
}

// Looks for the NaN or infinity that an interpolation over a zero-length segment would leave in a
// path.
bool allFinite(const QVBezierPath& path) {
    for (const auto& e : path.elements()) {
        for (const Point& p : e.points) {
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
        }
    }
    return true;
}

void expectOutOfRange(const platform::ErrorPtr& error) {
    // A failed ASSERT leaves just this helper, which is enough to keep the lines below from
    // dereferencing null; the calling test carries on.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, "com.dovrekzo.Quarvel");
    EXPECT_EQ(error->code, 1111);
    EXPECT_EQ(error->localizedDescription(), "Distance out of range");
}

// ---- Flattening

TEST(QVPathFlattening, LineCutAndLookup) {
    const auto path = built(line({0, 0}, {3, 4}));
    EXPECT_TRUE(path->built());
    ASSERT_EQ(path->lineStrips().size(), 1u);
    EXPECT_EQ(path->lineStrips()[0].points, (std::vector<Point>{{0, 0}, {3, 4}}));
    EXPECT_EQ(path->lineStrips()[0].distances, (std::vector<double>{0, 5}));
    EXPECT_EQ(path->distance(), 5);

    // 2.5 of 5 is halfway, so the last point is interpolated to (1.5, 2) and replaces (3, 4).
    EXPECT_EQ(path->createPathToDistance(2.5), line({0, 0}, {1.5, 2}));
    EXPECT_EQ(path->createPathToDistance(9), line({0, 0}, {3, 4}));  // beyond the length: all of it

    platform::ErrorPtr error;
    EXPECT_EQ(path->pointAlongPathAtDistance(2.5, &error), (Point{1.5, 2}));
    EXPECT_EQ(error, nullptr);
    // An old error is planted so that the next lookup has to clear it; starting from null would
    // not show the difference.
    error = platform::makeError("stale", 1, std::string("left over"));
    EXPECT_EQ(path->pointAlongPathAtDistance(5, &error), (Point{3, 4}));
    EXPECT_EQ(error, nullptr);  // cleared on success
    // A lookup past the end fails with the origin as its result, whereas the cut above clamps to
    // the whole path.
    EXPECT_EQ(path->pointAlongPathAtDistance(6, &error), (Point{0, 0}));
    expectOutOfRange(error);
    EXPECT_EQ(path->pointAlongPathAtDistance(6), (Point{0, 0}));  // no out-error asked for
}

TEST(QVPathFlattening, Examples) {
    // Two subpaths of lengths 5 and 3: cumulative distances, the jump between them adds nothing.
    QVBezierPath two = line({0, 0}, {3, 4});
    two.moveTo(10, 10);
    two.lineTo(10, 13);
    const auto twoPath = built(two);
    ASSERT_EQ(twoPath->lineStrips().size(), 2u);
    EXPECT_EQ(twoPath->distance(), 8);
    EXPECT_EQ(twoPath->lineStrips()[1].distances, (std::vector<double>{5, 8}));
    // 6.5 lies 1.5 into the second strip, which covers distances 5 to 8, so the point is (10, 10 +
    // 1.5).
    EXPECT_EQ(twoPath->pointAlongPathAtDistance(6.5), (Point{10, 11.5}));
    QVBezierPath cutTwo = line({0, 0}, {3, 4});
    cutTwo.moveTo(10, 10);
    cutTwo.lineTo(10, 11.5);
    EXPECT_EQ(twoPath->createPathToDistance(6.5), cutTwo);

    // A closed rectangle ends on its start; the close is a line even from the start itself.
    QVBezierPath rect;
    rect.moveTo(1, 1);
    rect.lineTo(5, 1);
    rect.lineTo(5, 3);
    rect.lineTo(1, 3);
    rect.closePath();
    // The second close adds one more point on the start and no length: the sides are 4 + 2 + 4 + 2
    // = 12, and (1, 1) appears twice at the end.
    rect.closePath();
    const auto rectPath = built(rect);
    ASSERT_EQ(rectPath->lineStrips().size(), 1u);
    EXPECT_EQ(rectPath->lineStrips()[0].points,
              (std::vector<Point>{{1, 1}, {5, 1}, {5, 3}, {1, 3}, {1, 1}, {1, 1}}));
    EXPECT_EQ(rectPath->distance(), 12);

    // A close makes the start the current point: a curve after it starts there.
    QVBezierPath closedThenCurve = rect;
    // The legs from (1, 1) are 0.5 each, below the resolution of 4, so the curve adds a single
    // point to the six of the rectangle.
    closedThenCurve.curveTo(1, 1.5, 1, 2, 1, 2.5);
    EXPECT_EQ(built(closedThenCurve)->lineStrips()[0].points.back(), (Point{1, 2.5}));
    EXPECT_EQ(built(closedThenCurve)->lineStrips()[0].points.size(), 7u);  // polygon 1.5: its end only

    // Cubic curves: a control polygon of 3.9 adds its end point only, one of 8.5 is halved.
    QVBezierPath shortCurve;
    shortCurve.moveTo(0, 0);
    shortCurve.curveTo(1.3, 0, 2.6, 0, 3.9, 0);
    EXPECT_EQ(built(shortCurve)->lineStrips()[0].points, (std::vector<Point>{{0, 0}, {3.9, 0}}));
    QVBezierPath longCurve;
    longCurve.moveTo(0, 0);
    longCurve.curveTo(0, 3, 2.5, 3, 2.5, 0);  // 3 + 2.5 + 3
    const auto longPath = built(longCurve);
    EXPECT_GT(longPath->lineStrips()[0].points.size(), 2u);
    EXPECT_EQ(longPath->lineStrips()[0].points.back(), (Point{2.5, 0}));
    // A coarser resolution leaves it whole.
    EXPECT_EQ(built(longCurve, 9)->lineStrips()[0].points.size(), 2u);

    // A quadratic is the cubic of its two-thirds conversion.
    QVBezierPath quad;
    quad.moveTo(0, 0);
    quad.quadTo(10, 20, 20, 0);
    QVBezierPath cubic;
    cubic.moveTo(0, 0);
    // The points are compared exactly below, so the factor must be the same rounded decimal that
    // the conversion uses; a true 2.0 / 3.0 would differ in the last bits. The control points come
    // to about (6.67, 13.33) and (13.33, 13.33).
    cubic.curveTo(0 + 10 * 0.66666666667, 20 * 0.66666666667, 20 + (10 - 20) * 0.66666666667, 20 * 0.66666666667,
                  20, 0);
    const auto quadPath = built(quad);
    EXPECT_EQ(quadPath->lineStrips()[0].points, built(cubic)->lineStrips()[0].points);
    EXPECT_GT(quadPath->lineStrips()[0].points.size(), 4u);
}

TEST(QVPathFlattening, LoneMovesAndElementsBeforeAnyMove) {
    // A line before any move appends nothing but moves the current point; a lone move is a strip
    // without distances that the cut and the lookup pass over.
    QVBezierPath source;
    source.lineTo(7, 7);
    source.curveTo(8, 8, 9, 9, 10, 10);
    source.moveTo(2, 2);
    source.moveTo(0, 0);
    source.lineTo(3, 4);
    const auto path = built(source);
    ASSERT_EQ(path->lineStrips().size(), 2u);
    EXPECT_EQ(path->lineStrips()[0].points, (std::vector<Point>{{2, 2}}));
    EXPECT_TRUE(path->lineStrips()[0].distances.empty());
    EXPECT_EQ(path->lineStrips()[1].distances, (std::vector<double>{0, 5}));
    EXPECT_EQ(path->distance(), 5);
    EXPECT_EQ(path->createPathToDistance(2.5), line({0, 0}, {1.5, 2}));
    EXPECT_EQ(path->pointAlongPathAtDistance(2.5), (Point{1.5, 2}));
    // The lone point has no stored distance and is written with 0.00 in its place.
    EXPECT_EQ(path->lineStripsJSON(), "[\n [2.00,2.00,0.00],\n [0.00,0.00,0.00,3.00,4.00,5.00]\n]\n");

    // Only elements before any move: no strip at all.
    QVBezierPath noMove;
    noMove.lineTo(3, 4);
    noMove.quadTo(1, 1, 5, 5);
    noMove.closePath();
    const auto empty = built(noMove);
    EXPECT_TRUE(empty->lineStrips().empty());
    EXPECT_EQ(empty->distance(), 0);
    EXPECT_TRUE(empty->createPathToDistance(1).isEmpty());

    // A trailing lone move does not hide the length before it.
    QVBezierPath trailing = line({0, 0}, {3, 4});
    trailing.moveTo(9, 9);
    EXPECT_EQ(built(trailing)->distance(), 5);
}

TEST(QVPathFlattening, BeforeBuild) {
    const auto path = QVPath::pathWithCGPath(line({0, 0}, {3, 4}));
    EXPECT_FALSE(path->built());
    EXPECT_EQ(path->distance(), 0);
    ASSERT_TRUE(path->CGPath().has_value());
    EXPECT_EQ(*path->CGPath(), line({0, 0}, {3, 4}));
    platform::ErrorPtr error;
    // Distance 0 fails too, because there is no strip to look in yet. The returned origin happens
    // to equal the path's start, so the error is what tells failure from success.
    EXPECT_EQ(path->pointAlongPathAtDistance(0, &error), (Point{0, 0}));
    expectOutOfRange(error);
    EXPECT_EQ(path->lineStripsJSON(), "[\n]\n");

    QVPath plain;
    EXPECT_EQ(plain.resolution(), 4.0);
    EXPECT_FALSE(plain.CGPath().has_value());
    plain.build();  // no path: built, nothing in it
    EXPECT_TRUE(plain.built());
    EXPECT_EQ(plain.distance(), 0);
}

TEST(QVPathOutput, LineStripsJSONAndDict) {
    const auto one = built(line({1, 2}, {4, 6}));
    // Each strip is one line of flat x, y, distance triples with two decimals; the dictionary form
    // below nests the same numbers as one array per point.
    EXPECT_EQ(one->lineStripsJSON(), "[\n [1.00,2.00,0.00,4.00,6.00,5.00]\n]\n");
    EXPECT_EQ(one->lineStripsDict(), platform::Value::parse("[[[1, 2, 0], [4, 6, 5]]]"));

    QVBezierPath twoSource = line({1, 2}, {4, 6});
    // 0.004 prints as 0.00, and the second strip's distances continue from 5 to 6 instead of
    // starting again at 0.
    twoSource.moveTo(-0.5, 0.004);
    twoSource.lineTo(-0.5, 1.004);
    const auto two = built(twoSource);
    EXPECT_EQ(two->lineStripsJSON(),
              "[\n [1.00,2.00,0.00,4.00,6.00,5.00],\n [-0.50,0.00,5.00,-0.50,1.00,6.00]\n]\n");
    EXPECT_EQ(built(QVBezierPath{})->lineStripsJSON(), "[\n]\n");
    EXPECT_EQ(built(QVBezierPath{})->lineStripsDict(), platform::Value::array());
}

// ---- Halving

TEST(QVBezierSubdivideTest, PointOrders) {
    // Seven points describe both halves, which share index 3: 0 to 3 are the first half and 3 to 6
    // the second. Here (0, 2), (1, 3), (2, 3) are the first half's controls and end.
    const std::array<Point, 7> halves = QVBezierSubdivide({0, 0}, QVBezier{{0, 4}, {4, 4}, {4, 0}});
    EXPECT_EQ(halves, (std::array<Point, 7>{{{0, 0}, {0, 2}, {1, 3}, {2, 3}, {3, 3}, {4, 2}, {4, 0}}}));

    // The caller fills slots 0 to 3 and the routine writes the other six. Slot 4 starts at (99,
    // 99) to show that old contents are overwritten, not read.
    std::array<Point, 10> p{{{0, 0}, {0, 8}, {8, 8}, {8, 0}, {99, 99}}};
    QVBezierPerformSubdivide(p);
    const std::array<Point, 10> expected{{{0, 0}, {0, 8}, {8, 8}, {8, 0},  // read
                                          {0, 4}, {4, 8}, {8, 4},          // start–cp0, cp0–cp1, cp1–end
                                          {2, 6}, {6, 6},                  // second level
                                          {4, 6}}};                        // the curve's midpoint
    EXPECT_EQ(p, expected);
}

TEST(QVBezierSeriesTest, DescriptionAndDistances) {
    // 0.00004 is there to be rounded away: with four decimals it prints as 0.0000.
    const QVBezier one{{0, 4}, {4, 4.5}, {-4, 0.00004}};
    const QVBezierSeries series({1, 2}, std::span<const QVBezier>(&one, 1));
    EXPECT_EQ(series.description(),
              "(\n"
              "    \"1.0000, 2.0000\",\n"
              "    \"0.0000, 4.0000\",\n"
              "    \"4.0000, 4.5000\",\n"
              "    \"-4.0000, 0.0000\"\n"
              ")");

    // Chords 5 and 3 (the second from the first's end); control polygons 0 + 5 + 0 and 4 + 3 + 4.
    const std::vector<QVBezier> pair = {{{0, 0}, {3, 4}, {3, 4}}, {{7, 4}, {7, 7}, {3, 7}}};
    const QVBezierSeries two({0, 0}, pair);
    double total = -1, min = -1, max = -1, mean = -1, perimeter = -1;
    // Total, minimum, maximum and mean are taken over the chords, here 5 and 3. The perimeter is
    // the longest single control polygon, so it is 11 and not the sum 16.
    ASSERT_TRUE(two.calcDistancesRetTotal(&total, &min, &max, &mean, &perimeter));
    EXPECT_EQ(total, 8);
    EXPECT_EQ(min, 3);
    EXPECT_EQ(max, 5);
    EXPECT_EQ(mean, 4);
    EXPECT_EQ(perimeter, 11);
    EXPECT_TRUE(two.calcDistancesRetTotal(nullptr, nullptr, nullptr, nullptr, nullptr));

    const QVBezierSeries empty({1, 1}, {});
    // Marker values: a series without curves returns false and must leave the caller's variables
    // as they were, so the five still add up to 210.
    total = min = max = mean = perimeter = 42;
    EXPECT_FALSE(empty.calcDistancesRetTotal(&total, &min, &max, &mean, &perimeter));
    EXPECT_EQ(total + min + max + mean + perimeter, 5 * 42);
    EXPECT_EQ(empty.description(), "(\n    \"1.0000, 1.0000\"\n)");

    // A control polygon that is not finite counts 0; the running maximum starts at the smallest normal.
    for (double bad : {kInf, kNaN}) {
        const QVBezier inf{{bad, 0}, {0, 0}, {0, 0}};
        const QVBezierSeries infinite({0, 0}, std::span<const QVBezier>(&inf, 1));
        ASSERT_TRUE(infinite.calcDistancesRetTotal(nullptr, nullptr, nullptr, nullptr, &perimeter));
        EXPECT_EQ(perimeter, std::numeric_limits<double>::min()) << bad;
    }
    // The infinite first curve counts 0, and the second runs from (1, 0) to (1, 1) and stays
    // there, so its polygon of 1 is the largest.
    const std::vector<QVBezier> mixed = {{{kInf, 0}, {0, 0}, {1, 0}}, {{1, 1}, {1, 1}, {1, 1}}};
    ASSERT_TRUE(QVBezierSeries({0, 0}, mixed).calcDistancesRetTotal(nullptr, nullptr, nullptr, nullptr, &perimeter));
    EXPECT_EQ(perimeter, 1);
}

TEST(QVBezierSeriesTest, Subdivision) {
    const QVBezier arch{{0, 40}, {40, 40}, {40, 0}};
    QVBezierSeries doubled({0, 0}, std::span<const QVBezier>(&arch, 1));
    // One plain pass halves each curve once, whatever its length, so the count goes 1, 2, 4 while
    // the final end point stays put.
    doubled.subdivide();
    EXPECT_EQ(doubled.numBeziers(), 2u);
    doubled.subdivide();
    EXPECT_EQ(doubled.numBeziers(), 4u);
    EXPECT_EQ(doubled.beziers().back().end, (Point{40, 0}));

    for (double r : {4.0, 1.0, 25.0}) {
        SCOPED_TRACE(r);
        QVBezierSeries series({0, 0}, std::span<const QVBezier>(&arch, 1));
        EXPECT_TRUE(series.subdivideToResolution(r));
        Point start = series.startPoint();
        // Each piece is measured from the end of the one before it, and the walk must finish on
        // the original end point, which shows that no piece was lost or reordered.
        for (const QVBezier& b : series.beziers()) {
            EXPECT_LE(controlPolygon(start, b), r);
            start = b.end;
        }
        EXPECT_EQ(start, (Point{40, 0}));
        const std::size_t count = series.numBeziers();
        // The return value says whether anything was split. A second pass at the same resolution
        // finds nothing left to do and keeps the count.
        EXPECT_FALSE(series.subdivideToResolution(r));
        EXPECT_EQ(series.numBeziers(), count);
    }

    // Nothing longer than the resolution: nothing split.
    QVBezierSeries coarse({0, 0}, std::span<const QVBezier>(&arch, 1));
    // The arch's polygon is exactly 120, so this also fixes the boundary: a length equal to the
    // resolution is not split.
    EXPECT_FALSE(coarse.subdivideToResolution(120));
    EXPECT_EQ(coarse.numBeziers(), 1u);
}

// ---- Failures

TEST(QVPathFailures, ResolutionAndSecondBuildAfterBuildThrow) {
    // Resolution 2 differs from the default 4 and from the 1 tried below, so an unwanted change in
    // either direction would show.
    const auto path = built(line({0, 0}, {3, 4}), 2);
    const std::string json = path->lineStripsJSON();
    // Runs a call that has to throw, then checks that the refused call left the resolution, the
    // strips and the built flag untouched.
    auto expectThrows = [&](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const QVException& e) {
            EXPECT_EQ(e.name(), "com.dovrekzo.Quarvel");
            EXPECT_EQ(e.reason(), "Tried to set QVPath resoltion after it was built");
            EXPECT_STREQ(e.what(), "Tried to set QVPath resoltion after it was built");
        }
        EXPECT_EQ(path->resolution(), 2);
        EXPECT_EQ(path->lineStripsJSON(), json);
        EXPECT_TRUE(path->built());
    };
    expectThrows([&] { path->setResolution(1); });
    // NaN would be refused on an unbuilt path as well, with another message. Getting this one
    // shows that the built state is checked before the value.
    expectThrows([&] { path->setResolution(kNaN); });
    // A second build reports the same reason as the setter.
    expectThrows([&] { path->build(); });
    EXPECT_EQ(std::string(kQVFrameworkDomain), "com.dovrekzo.Quarvel");
}

TEST(QVPathFailures, ResolutionMustBePositiveAndFinite) {
    // Negative zero is listed because it compares equal to 0 and must be refused with it; NaN
    // fails every comparison, so a plain test for <= 0 would let it through.
    for (double bad : {0.0, -0.0, -1.0, kNaN, kInf, -kInf}) {
        SCOPED_TRACE(bad);
        QVPath path;
        try {
            path.setResolution(bad);
            ADD_FAILURE() << "no exception";
        } catch (const QVException& e) {
            EXPECT_EQ(e.name(), "com.dovrekzo.Quarvel");
            EXPECT_EQ(e.reason(), "QVPath resolution must be a positive finite length");
        }
        EXPECT_EQ(path.resolution(), 4.0);
        EXPECT_FALSE(path.built());
    }
    QVPath small;
    // There is no lower limit beyond being positive.
    small.setResolution(1e-300);
    EXPECT_EQ(small.resolution(), 1e-300);
}

TEST(QVPathObservation, BuiltIsAnnouncedAroundTheBuild) {
    const auto path = QVPath::pathWithCGPath(line({0, 0}, {3, 4}));
    struct Call {
        bool prior;
        bool built;
        std::size_t strips;
        bool oldValue;
        bool newValue;
    };
    std::vector<Call> calls;
    const platform::Token token = path->addObserver(
        "built", platform::kvo::Prior | platform::kvo::Old | platform::kvo::New, "test",
        [&](const platform::KeyValueChange& change) {
            // Records the path's state as seen from inside the callback. A value that is absent
            // and one that is false are both stored as false, since has_value() guards the cast.
            calls.push_back({change.isPrior, path->built(), path->lineStrips().size(),
                             change.oldValue.has_value() && std::any_cast<bool>(change.oldValue),
                             change.newValue.has_value() && std::any_cast<bool>(change.newValue)});
        });
    path->build();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].prior);
    EXPECT_FALSE(calls[0].built);
    EXPECT_EQ(calls[0].strips, 0u);
    EXPECT_FALSE(calls[0].oldValue);
    EXPECT_FALSE(calls[1].prior);
    EXPECT_TRUE(calls[1].built);
    // By the second call the strips are in place, so an observer may read the finished result
    // straight away.
    EXPECT_EQ(calls[1].strips, 1u);
    EXPECT_TRUE(calls[1].newValue);
    EXPECT_FALSE(calls[1].oldValue);
}

// The start of the path and zero-length segments: no read before the first point, no 0 / 0.
TEST(QVPathFailures, StartOfPathAndZeroLengthSegments) {
    // Its distances are 0, 0, 5: the first segment has no length, and a lookup that divides by it
    // would give 0 / 0.
    QVBezierPath zero;
    zero.moveTo(0, 0);
    zero.lineTo(0, 0);
    zero.lineTo(3, 4);
    struct Case {
        const char* what;
        QVBezierPath source;
        double d;
        Point expected;
        bool error;
    };
    // The lines start at (1, 1), so a correct answer at distance 0 cannot be mistaken for the (0,
    // 0) that a failed lookup returns.
    const std::vector<Case> cases = {
        {"0 is the first point", line({1, 1}, {4, 5}), 0, {1, 1}, false},
        {"below 0", line({1, 1}, {4, 5}), -1, {0, 0}, true},
        {"NaN", line({1, 1}, {4, 5}), kNaN, {0, 0}, true},
        {"minus infinity", line({1, 1}, {4, 5}), -kInf, {0, 0}, true},
        {"infinity", line({1, 1}, {4, 5}), kInf, {0, 0}, true},
        {"0 on a zero-length start", zero, 0, {0, 0}, false},
        {"past a zero-length start", zero, 2.5, {1.5, 2}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = built(c.source);
        platform::ErrorPtr error = platform::makeError("stale", 1, std::string("left over"));
        const Point p = path->pointAlongPathAtDistance(c.d, &error);
        EXPECT_EQ(p, c.expected);
        if (c.error) {
            expectOutOfRange(error);
        } else {
            EXPECT_EQ(error, nullptr);
        }
    }

    const auto zeroPath = built(zero);
    // A cut at 0 keeps the zero-length segment, giving a move and a line to the same point, while
    // the negative and NaN distances below keep just the move.
    const QVBezierPath cutAtZero = zeroPath->createPathToDistance(0);
    EXPECT_TRUE(allFinite(cutAtZero));
    QVBezierPath expectedCut;
    expectedCut.moveTo(0, 0);
    expectedCut.lineTo(0, 0);
    EXPECT_EQ(cutAtZero, expectedCut);
    QVBezierPath onlyMove;
    onlyMove.moveTo(0, 0);
    EXPECT_EQ(zeroPath->createPathToDistance(-2), onlyMove);
    EXPECT_EQ(zeroPath->createPathToDistance(kNaN), onlyMove);
    EXPECT_EQ(zeroPath->createPathToDistance(-kInf), onlyMove);

    // A zero-length segment inside the path: the cut at its distance stays finite.
    QVBezierPath inner = line({0, 0}, {3, 4});
    // The distances are 0, 5, 5, 10, so 5 falls on both ends of a segment without length. 7.5 is
    // halfway along the last one, at (4.5, 6).
    inner.lineTo(3, 4);
    inner.lineTo(6, 8);
    const auto innerPath = built(inner);
    EXPECT_TRUE(allFinite(innerPath->createPathToDistance(5)));
    EXPECT_EQ(innerPath->pointAlongPathAtDistance(7.5), (Point{4.5, 6}));
}

// Curves that would halve for ever, or into an unbounded count, stop.
TEST(QVPathFailures, HalvingIsBounded) {
    struct Case {
        const char* what;
        Point cp0, cp1, end;
    };
    const std::vector<Case> cases = {
        {"infinite control point", {kInf, 0}, {1, 1}, {2, 2}},
        {"NaN control point", {kNaN, 0}, {1, 1}, {2, 2}},
        {"1e300 units", {1e300, 0}, {0, 1e300}, {1, 1}},
        {"minus 1e300 units", {-1e300, 1e300}, {1e300, -1e300}, {-1e300, -1e300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QVBezierPath source;
        source.moveTo(0, 0);
        source.curveTo(c.cp0.x, c.cp0.y, c.cp1.x, c.cp1.y, c.end.x, c.end.y);
        const auto path = built(source);
        ASSERT_EQ(path->lineStrips().size(), 1u);
        // At most 65,536 pieces, each adding its end, plus the starting point.
        EXPECT_LE(pointCount(*path), 65537u);
        // The last point must be the given end itself, however coarse the pieces before it are.
        EXPECT_EQ(path->lineStrips()[0].points.back(), c.end);
    }

    // The cap in the series: 16 levels, 65,536 pieces.
    const QVBezier huge{{1e300, 0}, {0, 1e300}, {1, 1}};
    QVBezierSeries series({0, 0}, std::span<const QVBezier>(&huge, 1));
    EXPECT_TRUE(series.subdivideToResolution(4));
    EXPECT_EQ(series.numBeziers(), 65536u);
    // The pieces are still far longer than 4, but they have reached the cap, so a further call
    // splits nothing and returns false.
    EXPECT_FALSE(series.subdivideToResolution(4));
    const QVBezier inf{{kInf, 0}, {1, 1}, {2, 2}};
    QVBezierSeries infinite({0, 0}, std::span<const QVBezier>(&inf, 1));
    // A polygon that is not finite is not split at all, in contrast to the huge finite one, which
    // is halved up to the cap.
    EXPECT_FALSE(infinite.subdivideToResolution(4));
    EXPECT_EQ(infinite.numBeziers(), 1u);

    // An ordinary curve of about 1,000 units is not affected by the cap.
    QVBezierPath ordinary;
    ordinary.moveTo(0, 0);
    // The control polygon is 400 + 300 + 400 = 1,100, so pieces of at most 4 need many points and
    // still stay far below the cap.
    ordinary.curveTo(0, 400, 300, 400, 300, 0);
    const auto path = built(ordinary);
    const std::vector<Point>& points = path->lineStrips()[0].points;
    EXPECT_GT(points.size(), 100u);
    const QVBezier piece{{0, 400}, {300, 400}, {300, 0}};
    QVBezierSeries check({0, 0}, std::span<const QVBezier>(&piece, 1));
    check.subdivideToResolution(4);
    Point start = check.startPoint();
    for (const QVBezier& b : check.beziers()) {
        ASSERT_LE(controlPolygon(start, b), 4);
        start = b.end;
    }
    // Ties the two routes together: a path holds its starting point and one end per piece, so it
    // has one point more than the series has curves.
    EXPECT_EQ(check.numBeziers() + 1, points.size());
}

TEST(QVPathDrawing, PainterPathKeepsQuadraticsAndCloses) {
    QVBezierPath source;
    source.moveTo(1, 2);
    source.quadTo(3, 4, 5, 6);
    source.curveTo(7, 8, 9, 10, 11, 12);
    source.lineTo(13, 14);
    source.closePath();
    const QPainterPath painterPath = QVPainterPathFromBezierPath(source);
    // Qt closes a subpath with a line back to its start when the last point differs, here from
    // (13, 14), so both the position and the final element are the start.
    EXPECT_EQ(painterPath.currentPosition(), QPointF(1, 2));  // closed
    EXPECT_EQ(painterPath.elementAt(painterPath.elementCount() - 1).x, 1);
}

}  // namespace
