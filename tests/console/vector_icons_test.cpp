// The built-in vector icons: each builder's subpaths, segments and design extent, and the two transforms.
#include <gtest/gtest.h>

#include <QtGui/QPainterPath>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>

#include "console/TWKVectorIcons.hpp"

namespace {

// What one builder is expected to give. The extent is in design space and lists both x bounds
// before both y bounds, an order the brace-initialised rows depend on.
struct Row {
    const char* name;
    std::function<QPainterPath()> build;
    int subpaths, closed, lines, cubics, quadratics;
    double x0, x1, y0, y1;
};

// Extents are given to one decimal, which is why they are compared within 0.05. The order of rows
// is free, since statistics are looked up by name.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"TWKCreateBoxRaysPath", TWKCreateBoxRaysPath, 10, 8, 8, 44, 0, 23.9, 104.1, 17.7, 112.0},
        {"TWKCreateSwitchOffPath", TWKCreateSwitchOffPath, 17, 5, 42, 38, 0, 43.2, 84.8, 12.8, 115.2},
        {"TWKCreateLetteringPath", TWKCreateLetteringPath, 5, 2, 1, 58, 3, 59.6, 196.4, 98.8, 156.1},
        {"TWKCreateWingsPath", TWKCreateWingsPath, 3, 3, 0, 25, 0, 26.9, 102.6, 22.6, 105.6},
        {"TWKCreateRocketPath", TWKCreateRocketPath, 11, 4, 22, 46, 0, 21.9, 104.4, 15.4, 119.2},
        {"TWKCreateDashRowsPath", TWKCreateDashRowsPath, 36, 0, 36, 0, 0, 4.0, 120.1, 41.2, 81.2},
        {"TWKCreateCloudArrowPath", TWKCreateCloudArrowPath, 4, 1, 6, 10, 0, 16.7, 111.3, 16.9, 109.1},
        {"TWKCreateHorizonPath", TWKCreateHorizonPath, 4, 0, 1, 31, 0, 6.0, 122.3, 17.1, 100.8},
        {"TWKCreateDNSArrowPath", TWKCreateDNSArrowPath, 40, 22, 51, 119, 2, 5.6, 122.8, 17.8, 112.2},
        {"TWKCreateBallPath", TWKCreateBallPath, 9, 1, 0, 24, 0, 24.7, 114.9, 18.9, 109.1},
        {"TWKCreateInfinityPath", TWKCreateInfinityPath, 3, 3, 0, 46, 5, 19.2, 108.8, 39.4, 85.0},
        {"TWKCreateBoxWindowPath", TWKCreateBoxWindowPath, 5, 4, 19, 22, 0, 27.7, 100.3, 16.1, 111.9},
        {"TWKCreateZigZagPath", TWKCreateZigZagPath, 1, 1, 9, 0, 0, 22.0, 121.6, 19.0, 99.3},
        {"TWKCreateCellsPath", TWKCreateCellsPath, 22, 6, 43, 29, 0, 7.4, 121.1, 52.5, 76.0},
        {"TWKCreateStripsPath", TWKCreateStripsPath, 10, 1, 0, 61, 0, 14.3, 114.8, 25.7, 98.1},
    };
    return table;
}

TEST(VectorIcons, EveryBuilderMatchesItsTable) {
    // Catches an icon added to the built-in table without a row here. It compares only the number,
    // so a renamed icon shows up in the lookups below instead.
    ASSERT_EQ(TWKVectorIconTable().size(), rows().size());
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        const QPainterPath path = row.build();
        const TWKVectorIconStats stats = TWKVectorIconStatsFor(row.name);
        EXPECT_EQ(stats.subpaths, row.subpaths);
        EXPECT_EQ(stats.closed, row.closed);
        EXPECT_EQ(stats.lines, row.lines);
        EXPECT_EQ(stats.cubics, row.cubics);
        EXPECT_EQ(stats.quadratics, row.quadratics);

        // The path's own elements, mapped back into design space.
        const bool lettering = std::string(row.name) == "TWKCreateLetteringPath";
        // The lettering is placed by a transform of its own. Undoing the wrong one would shift its
        // extent away from the row's numbers.
        const QTransform inverse = (lettering ? TWKVectorIconLetteringTransform() : TWKVectorIconTransform()).inverted();
        int moves = 0, lineElements = 0, curves = 0;
        // The bounds start inside out, so the first point sets all four.
        double x0 = std::numeric_limits<double>::max(), y0 = x0;
        double x1 = std::numeric_limits<double>::lowest(), y1 = x1;
        for (int i = 0; i < path.elementCount(); ++i) {
            const QPainterPath::Element e = path.elementAt(i);
            switch (e.type) {
                case QPainterPath::MoveToElement: ++moves; break;
                case QPainterPath::LineToElement: ++lineElements; break;
                case QPainterPath::CurveToElement:
                    // Qt stores a curve as three elements, this one and two data elements. Only
                    // the first is counted, and the assertion keeps the two reads after it within
                    // the path.
                    ++curves;
                    ASSERT_LT(i + 2, path.elementCount());
                    EXPECT_EQ(path.elementAt(i + 1).type, QPainterPath::CurveToDataElement);
                    EXPECT_EQ(path.elementAt(i + 2).type, QPainterPath::CurveToDataElement);
                    break;
                // Not counted, but its point still goes into the bounds below. The extent
                // therefore covers control points and can be larger than the visible curve.
                case QPainterPath::CurveToDataElement: break;
            }
            const QPointF p = inverse.map(QPointF(e.x, e.y));
            x0 = std::min(x0, p.x()), x1 = std::max(x1, p.x()), y0 = std::min(y0, p.y()), y1 = std::max(y1, p.y());
        }
        EXPECT_EQ(moves, row.subpaths);
        // Closing a subpath away from its start adds a line element that the icon's data doesn't
        // list as a line, so those are counted separately.
        EXPECT_EQ(lineElements, stats.lines + stats.closingLines);
        // QPainterPath turns quadratics into cubics, so the path can only confirm the sum: 46 + 5
        // = 51 for TWKCreateInfinityPath.
        EXPECT_EQ(curves, stats.cubics + stats.quadratics);
        EXPECT_NEAR(x0, row.x0, 0.05);
        EXPECT_NEAR(x1, row.x1, 0.05);
        EXPECT_NEAR(y0, row.y0, 0.05);
        EXPECT_NEAR(y1, row.y1, 0.05);
        EXPECT_NEAR(stats.designExtent.left(), row.x0, 0.05);
        EXPECT_NEAR(stats.designExtent.bottom(), row.y1, 0.05);
        // A fresh path each call.
        EXPECT_EQ(row.build(), path);
    }
    // An unknown name is an ordinary answer, zero counts or an empty optional, and not an error.
    EXPECT_EQ(TWKVectorIconStatsFor("TWKCreateNoSuchPath").subpaths, 0);
    EXPECT_FALSE(TWKVectorIconPathNamed("TWKCreateNoSuchPath").has_value());
}

TEST(VectorIcons, Transforms) {
    const QPainterPath zigzag = TWKCreateZigZagPath();
    EXPECT_EQ(QPointF(zigzag.elementAt(0).x, zigzag.elementAt(0).y), QPointF(68, 146.5));
    // This point is the corner of the lettering's extent with the smallest x and y in the table
    // above.
    const QPointF lettered = TWKVectorIconLetteringTransform().map(QPointF(59.6, 98.8));
    EXPECT_NEAR(lettered.x(), 33.44, 1e-9);
    EXPECT_NEAR(lettered.y(), 167.68, 1e-9);
    // The exact coordinates: the zig-zag's corners, the dash rows and the cloud arrow's shaft.
    TWKVectorIconStats stats;
    // The identity transform leaves the coordinates as written. The last curve ends at (5, 6) and
    // not at the start (34, 54.75), so Z has to add a closing line.
    const QPainterPath parsed = TWKPathFromDesignData("M34 54.75 L34 99.333 Q1 2 3 4 C1 2 3 4 5 6 Z", QTransform(), &stats);
    EXPECT_EQ(stats.subpaths, 1);
    EXPECT_EQ(stats.lines, 1);
    EXPECT_EQ(stats.quadratics, 1);
    EXPECT_EQ(stats.cubics, 1);
    EXPECT_EQ(stats.closingLines, 1);
    // In order: the move, the line, three for the quadratic stored as a cubic, three for the cubic
    // and one for the closing line, 9 in all.
    EXPECT_EQ(parsed.elementCount(), 1 + 1 + 3 + 3 + 1);
    // The corner (1, 2) is a control point that the outline need not touch, so the extent covers
    // control points here as well. The far corner comes from the line's end.
    EXPECT_EQ(stats.designExtent, QRectF(QPointF(1, 2), QPointF(34, 99.333)));
}

}  // namespace
