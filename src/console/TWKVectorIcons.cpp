/*
 * Turns the icons' textual path data into QPainterPath objects. A builder name is looked up in the
 * icon table, which also decides between the two transforms, and TWKPathFromDesignData() reads the
 * text once, mapping each point as it goes and counting what it read. The lookups by name check
 * that the name exists before they call build(), while the TWKCreate functions go straight to it.
 * No state is kept, so each call parses its icon again.
 */
#include "console/TWKVectorIcons.hpp"

#include <QtCore/QtGlobal>

#include <algorithm>
#include <charconv>
#include <limits>

namespace {

// A comma counts as plain spacing, so "1,2" and "1 2" read alike.
bool isSpace(char c) { return c == ' ' || c == ',' || c == '\n' || c == '\t'; }

const TWKVectorIconData* find(std::string_view name) {
    for (const TWKVectorIconData& icon : TWKVectorIconTable()) {
        if (icon.name == name) return &icon;
    }
    return nullptr;
}

QPainterPath build(std::string_view name, TWKVectorIconStats* stats = nullptr) {
    const TWKVectorIconData* icon = find(name);
    // An unknown name here is a programming error: it stops a debug build and gives an empty path
    // in a release build.
    Q_ASSERT(icon != nullptr);
    if (icon == nullptr) return {};
    return TWKPathFromDesignData(icon->data, icon->lettering ? TWKVectorIconLetteringTransform() : TWKVectorIconTransform(),
                                 stats);
}

}  // namespace

// QTransform puts each new call before the earlier ones, so a point meets them from right to left:
// (10, 20) is doubled to (20, 40), flipped to (20, -40) and lifted to (20, 216).
QTransform TWKVectorIconTransform() { return QTransform().translate(0, 256).scale(1, -1).scale(2, 2); }

QTransform TWKVectorIconLetteringTransform() {
    // Right to left again: (100, 100) becomes (140, 140), then (90, 90), then (90, -90) and at
    // last (90, 166).
    return QTransform().translate(0, 256).scale(1, -1).translate(-50, -50).scale(1.4, 1.4);
}

QPainterPath TWKPathFromDesignData(std::string_view data, const QTransform& transform, TWKVectorIconStats* stats) {
    QPainterPath path;
    TWKVectorIconStats counts;
    // Starting from the opposite extremes lets the first point set all four limits.
    double minX = std::numeric_limits<double>::max(), minY = minX;
    double maxX = std::numeric_limits<double>::lowest(), maxY = maxX;
    size_t i = 0;
    char command = 0;
    QPointF start;
    QPointF current;
    auto skip = [&] {
        while (i < data.size() && isSpace(data[i])) ++i;
    };
    // Reads one x, y pair and moves i past it. The limits and out change only when both numbers
    // were read.
    auto point = [&](QPointF& out) {
        double xy[2];
        for (double& v : xy) {
            // std::from_chars does not skip leading spaces itself. It stops where a number can't
            // go on, so "10-5" yields 10 and then -5.
            skip();
            const auto [end, ec] = std::from_chars(data.data() + i, data.data() + data.size(), v);
            if (ec != std::errc() || end == data.data() + i) return false;
            i = static_cast<size_t>(end - data.data());
        }
        minX = std::min(minX, xy[0]), maxX = std::max(maxX, xy[0]);
        minY = std::min(minY, xy[1]), maxY = std::max(maxY, xy[1]);
        out = QPointF(xy[0], xy[1]);
        return true;
    };
    while (true) {
        skip();
        if (i >= data.size()) break;
        const char c = data[i];
        if (c == 'M' || c == 'L' || c == 'C' || c == 'Q' || c == 'Z') {
            command = c;
            ++i;
        } else if (!((c >= '0' && c <= '9') || c == '-' || c == '.') || command == 0 || command == 'Z') {
            Q_ASSERT_X(false, "TWKPathFromDesignData", "only absolute M, L, C, Q and Z");
            break;
        }
        bool ok = true;
        if (command == 'Z') {
            // start and current stay in design units, so this comparison does not depend on the
            // transform.
            if (current != start) ++counts.closingLines;
            path.closeSubpath();
            current = start;
            ++counts.closed;
            continue;
        }
        if (command == 'M') {
            ok = point(start);
            if (ok) {
                current = start;
                path.moveTo(transform.map(start));
                ++counts.subpaths;
                command = 'L';  // further pairs without a letter are lines, as in SVG
            }
        } else if (command == 'L') {
            QPointF p;
            ok = point(p);
            if (ok) {
                path.lineTo(transform.map(p));
                current = p;
                ++counts.lines;
            }
        } else if (command == 'C') {
            QPointF c1, c2, p;
            ok = point(c1) && point(c2) && point(p);
            if (ok) {
                // Both transforms are affine, so mapping the control points gives the same curve
                // as mapping the finished one.
                path.cubicTo(transform.map(c1), transform.map(c2), transform.map(p));
                current = p;
                ++counts.cubics;
            }
        } else if (command == 'Q') {
            QPointF c1, p;
            ok = point(c1) && point(p);
            if (ok) {
                path.quadTo(transform.map(c1), transform.map(p));
                current = p;
                // Counted here because QPainterPath stores a quadratic as a cubic, so the finished
                // path can't tell them apart.
                ++counts.quadratics;
            }
        }
        if (!ok) {
            // What was built before the bad number is kept and returned.
            Q_ASSERT_X(false, "TWKPathFromDesignData", "malformed number");
            break;
        }
    }
    // With no subpath the limits may still hold their starting extremes, so the extent stays
    // empty.
    if (counts.subpaths > 0) counts.designExtent = QRectF(QPointF(minX, minY), QPointF(maxX, maxY));
    if (stats != nullptr) *stats = counts;
    return path;
}

TWKVectorIconStats TWKVectorIconStatsFor(std::string_view builderName) {
    TWKVectorIconStats stats;
    if (find(builderName) != nullptr) build(builderName, &stats);
    return stats;
}

std::optional<QPainterPath> TWKVectorIconPathNamed(std::string_view builderName) {
    if (find(builderName) == nullptr) return std::nullopt;
    return build(builderName);
}

// Each name below must match a table entry exactly, as build() has no fallback icon.
QPainterPath TWKCreateBoxRaysPath() { return build("TWKCreateBoxRaysPath"); }
QPainterPath TWKCreateSwitchOffPath() { return build("TWKCreateSwitchOffPath"); }
QPainterPath TWKCreateLetteringPath() { return build("TWKCreateLetteringPath"); }
QPainterPath TWKCreateWingsPath() { return build("TWKCreateWingsPath"); }
QPainterPath TWKCreateRocketPath() { return build("TWKCreateRocketPath"); }
QPainterPath TWKCreateDashRowsPath() { return build("TWKCreateDashRowsPath"); }
QPainterPath TWKCreateCloudArrowPath() { return build("TWKCreateCloudArrowPath"); }
QPainterPath TWKCreateHorizonPath() { return build("TWKCreateHorizonPath"); }
QPainterPath TWKCreateDNSArrowPath() { return build("TWKCreateDNSArrowPath"); }
QPainterPath TWKCreateBallPath() { return build("TWKCreateBallPath"); }
QPainterPath TWKCreateInfinityPath() { return build("TWKCreateInfinityPath"); }
QPainterPath TWKCreateBoxWindowPath() { return build("TWKCreateBoxWindowPath"); }
QPainterPath TWKCreateZigZagPath() { return build("TWKCreateZigZagPath"); }
QPainterPath TWKCreateCellsPath() { return build("TWKCreateCellsPath"); }
QPainterPath TWKCreateStripsPath() { return build("TWKCreateStripsPath"); }
