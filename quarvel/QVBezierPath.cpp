/*
 * Records path elements and rasterizes their filled area into one coverage byte per pixel. The
 * path class only appends; geometry is interpreted when QVRasterizePathCoverage walks the
 * elements, maps them to pixels and passes lines and curves to EdgeCollector, which flattens and
 * clips them into upward-ordered edges. Each row then adds its edges' signed areas to a difference
 * buffer, and a running sum over that buffer gives the coverage. This works only for closed
 * outlines, so open subpaths are closed on the way.
 */
#include "quarvel/QVBezierPath.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarvel/detail/QVRaster.hpp"

void QVBezierPath::moveTo(double x, double y) {
    elements_.push_back(Element{ElementType::MoveTo, {{x, y}, {}, {}}});
}

void QVBezierPath::lineTo(double x, double y) {
    elements_.push_back(Element{ElementType::LineTo, {{x, y}, {}, {}}});
}

// The end point sits in slot 2 here but in slot 1 for quadTo and slot 0 for lineTo; the rasterizer
// picks the slot by element type.
void QVBezierPath::curveTo(double c1x, double c1y, double c2x, double c2y, double x, double y) {
    elements_.push_back(Element{ElementType::CurveTo, {{c1x, c1y}, {c2x, c2y}, {x, y}}});
}

void QVBezierPath::closePath() {
    elements_.push_back(Element{ElementType::ClosePath, {}});
}

void QVBezierPath::quadTo(double cx, double cy, double x, double y) {
    elements_.push_back(Element{ElementType::QuadCurveTo, {{cx, cy}, {x, y}, {}}});
}

namespace {

constexpr double kFlatness = 0.05;  // pixels
// Bounds the recursion of addCubic, and so one curve to at most 65536 lines.
constexpr int kMaxSubdivisionDepth = 16;
// Keeps device coordinates finite, so that differences of clamped infinities do not turn into NaN.
constexpr double kCoordinateLimit = 1e12;
// Below this width (pixels) an edge piece within a row counts as vertical at its mean x.
constexpr double kVerticalWidth = 1e-6;

struct DevicePoint {
    double x;
    double y;
};

// A flattened edge inside the raster's rectangle, ya < yb.
struct Edge {
    double xa;
    double ya;
    double xb;
    double yb;
    double dir;  // +1 when the path runs upward along it, -1 downward
};

DevicePoint midpoint(DevicePoint a, DevicePoint b) {
    return {0.5 * (a.x + b.x), 0.5 * (a.y + b.y)};
}

// Measures to the segment, not to the infinite line, so control points lying beyond the ends count
// as distant. When a and b coincide, t stays 0 and the result is the distance to a, which keeps a
// looping curve from passing as flat.
double distanceToSegment(DevicePoint p, DevicePoint a, DevicePoint b) {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double lengthSquared = dx * dx + dy * dy;
    double t = 0;
    if (lengthSquared > 0) t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / lengthSquared, 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

class EdgeCollector {
public:
    EdgeCollector(double width, double height) : width_(width), height_(height) {}

    void addLine(DevicePoint p, DevicePoint q) {
        // Must come first: NaN compares unequal to everything and would slip past the tests below.
        if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(q.x) || std::isnan(q.y)) return;
        if (p.y == q.y) return;  // a horizontal edge covers no area
        const double dir = q.y > p.y ? 1.0 : -1.0;
        DevicePoint a = dir > 0 ? p : q;
        DevicePoint b = dir > 0 ? q : p;
        if (b.y <= 0 || a.y >= height_) return;
        const DevicePoint lower = a;
        const DevicePoint upper = b;
        // Both cuts interpolate on the untouched end points, so cutting the lower end does not
        // disturb the upper. The division is sound because horizontal edges have already left.
        if (lower.y < 0) a = {xAtY(lower, upper, 0), 0};
        if (upper.y > height_) b = {xAtY(lower, upper, height_), height_};

        // Split where the edge crosses x = 0 and x = width, then clamp x into the raster: area left of
        // column 0 still covers the row from column 0 on, area right of the last column covers nothing.
        DevicePoint points[4];
        std::size_t count = 0;
        points[count++] = a;
        for (double v : {0.0, width_}) {
            // The strict test leaves out an end that merely touches the border, so no empty piece
            // arises. For a line from (-2, 0) to (2, 4) the crossing is (0, 2); the piece below it
            // becomes vertical at x = 0.
            if ((a.x - v) * (b.x - v) < 0) {
                double y = a.y + (v - a.x) * (b.y - a.y) / (b.x - a.x);
                points[count++] = {v, std::clamp(y, a.y, b.y)};
            }
        }
        // Crossings were found in the order 0, width, but an edge leaning left meets the right
        // border first. From (12, 0) to (-2, 7) with width 10 they come as y = 6 and y = 1 and
        // must be exchanged to keep the pieces rising.
        if (count == 3 && points[2].y < points[1].y) std::swap(points[1], points[2]);
        points[count++] = b;
        for (std::size_t i = 0; i + 1 < count; ++i) {
            const double x0 = std::clamp(points[i].x, 0.0, width_);
            const double x1 = std::clamp(points[i + 1].x, 0.0, width_);
            if (points[i + 1].y <= points[i].y) continue;
            if (x0 >= width_ && x1 >= width_) continue;
            edges_.push_back(Edge{x0, points[i].y, x1, points[i + 1].y, dir});
        }
    }

    // The curve lies in the hull of its four points, so it strays from the chord no farther than
    // the farther control point. Once that is below kFlatness the chord replaces it; otherwise the
    // curve is halved by repeated midpoints. Both halves use the same mid value, which leaves no
    // gap between their lines.
    void addCubic(DevicePoint p0, DevicePoint p1, DevicePoint p2, DevicePoint p3, int depth = 0) {
        const double flatness = std::max(distanceToSegment(p1, p0, p3), distanceToSegment(p2, p0, p3));
        if (!(flatness >= kFlatness) || depth >= kMaxSubdivisionDepth) {  // NaN stops here too
            addLine(p0, p3);
            return;
        }
        const DevicePoint p01 = midpoint(p0, p1);
        const DevicePoint p12 = midpoint(p1, p2);
        const DevicePoint p23 = midpoint(p2, p3);
        const DevicePoint p012 = midpoint(p01, p12);
        const DevicePoint p123 = midpoint(p12, p23);
        const DevicePoint mid = midpoint(p012, p123);
        addCubic(p0, p01, p012, mid, depth + 1);
        addCubic(mid, p123, p23, p3, depth + 1);
    }

    std::vector<Edge>& edges() { return edges_; }

private:
    static double xAtY(DevicePoint a, DevicePoint b, double y) {
        return a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y);
    }

    double width_;
    double height_;
    std::vector<Edge> edges_;
};

// Integral of clamp(s, 0, 1) for s from -infinity to t.
double rampIntegral(double t) {
    if (t <= 0) return 0;
    if (t <= 1) return 0.5 * t * t;
    return t - 0.5;
}

double edgeXAtY(const Edge& e, double y) {
    // Returning the stored ends avoids rounding, so pieces that share an end point agree on its x.
    if (y == e.ya) return e.xa;
    if (y == e.yb) return e.xb;
    return e.xa + (y - e.ya) * (e.xb - e.xa) / (e.yb - e.ya);
}

// Adds the part of the edge within the row to acc as differences along the row: after a running sum,
// column c holds the signed area of pixel c that lies right of the edge.
void depositEdgeInRow(const Edge& e, double row, double width, std::vector<double>& acc) {
    const double y0 = std::max(e.ya, row);
    const double y1 = std::min(e.yb, row + 1);
    const double dy = y1 - y0;
    if (!(dy > 0)) return;
    const double xs = std::clamp(edgeXAtY(e, y0), 0.0, width);
    const double xe = std::clamp(edgeXAtY(e, y1), 0.0, width);
    const double x0 = std::min(xs, xe);
    const double x1 = std::max(xs, xe);
    if (x1 - x0 < kVerticalWidth) {
        const double xm = 0.5 * (x0 + x1);
        const double floorX = std::floor(xm);
        // An edge at x = 2.25 through a full row adds 0.75 to column 2 and 0.25 to column 3; the
        // running sum is then 0.75 in pixel 2 and 1 from there on. At x = width the writes reach
        // index width + 1, which is why acc has two spare entries.
        const auto c = static_cast<std::size_t>(floorX);
        const double d = e.dir * dy;
        const double inPixel = d * (floorX + 1 - xm);
        acc[c] += inPixel;
        acc[c + 1] += d - inPixel;
        return;
    }
    const double scale = dy / (x1 - x0);
    const auto c0 = static_cast<std::size_t>(std::floor(x0));
    const auto c1 = static_cast<std::size_t>(std::floor(x1));
    double previous = 0;
    for (std::size_t c = c0; c <= c1; ++c) {
        const double right = static_cast<double>(c) + 1;
        // Area of pixel c right of the edge. For x from 1 to 3 over a full row, scale is 0.5 and
        // the areas of columns 1, 2 and 3 are 0.25, 0.75 and 1, stored as the differences 0.25,
        // 0.5 and 0.25.
        const double area = scale * (rampIntegral(right - x0) - rampIntegral(right - x1));
        acc[c] += e.dir * (area - previous);
        previous = area;
    }
    // The remainder brings the sum to exactly the edge's height, so pixels farther right see its
    // full contribution.
    acc[c1 + 1] += e.dir * (dy - previous);
}

DevicePoint toDevice(QVBezierPath::Point p, double sx, double sy, double tx, double ty) {
    // NaN passes std::clamp unchanged and is dropped with its edges.
    return {std::clamp(p.x * sx + tx, -kCoordinateLimit, kCoordinateLimit),
            std::clamp(p.y * sy + ty, -kCoordinateLimit, kCoordinateLimit)};
}

}  // namespace

// Returns width * height bytes row by row, row 0 covering device y from 0 to 1; empty when either
// size is zero. Scale applies before translation.
std::vector<uint8_t> QVRasterizePathCoverage(const QVBezierPath& path, uint32_t width, uint32_t height, double sx,
                                             double sy, double tx, double ty) {
    if (width == 0 || height == 0) return {};
    std::vector<uint8_t> raster(static_cast<std::size_t>(width) * height, 0);

    const double widthD = width;
    const double heightD = height;
    EdgeCollector collector(widthD, heightD);
    // A path that draws before any moveTo starts from its own (0, 0) mapped to pixels.
    const DevicePoint origin = toDevice({0, 0}, sx, sy, tx, ty);
    DevicePoint current = origin;
    DevicePoint start = origin;
    for (const QVBezierPath::Element& element : path.elements()) {
        switch (element.type) {
            case QVBezierPath::ElementType::MoveTo:
                // Closes the previous subpath first. Left open, its edges would not cancel along a
                // row and coverage would run on to the right border. For the first moveTo both
                // points are equal and nothing is added.
                collector.addLine(current, start);
                start = current = toDevice(element.points[0], sx, sy, tx, ty);
                break;
            case QVBezierPath::ElementType::LineTo: {
                const DevicePoint p = toDevice(element.points[0], sx, sy, tx, ty);
                collector.addLine(current, p);
                current = p;
                break;
            }
            case QVBezierPath::ElementType::CurveTo: {
                const DevicePoint p = toDevice(element.points[2], sx, sy, tx, ty);
                collector.addCubic(current, toDevice(element.points[0], sx, sy, tx, ty),
                                   toDevice(element.points[1], sx, sy, tx, ty), p);
                current = p;
                break;
            }
            case QVBezierPath::ElementType::QuadCurveTo: {
                // Filled as its exact cubic: each control lies two thirds of the way to the quadratic's.
                const DevicePoint q = toDevice(element.points[0], sx, sy, tx, ty);
                const DevicePoint p = toDevice(element.points[1], sx, sy, tx, ty);
                const DevicePoint c0{current.x + 2.0 / 3.0 * (q.x - current.x), current.y + 2.0 / 3.0 * (q.y - current.y)};
                const DevicePoint c1{p.x + 2.0 / 3.0 * (q.x - p.x), p.y + 2.0 / 3.0 * (q.y - p.y)};
                collector.addCubic(current, c0, c1, p);
                current = p;
                break;
            }
            case QVBezierPath::ElementType::ClosePath:
                collector.addLine(current, start);
                // Elements after a close without a moveTo continue from the start of the closed
                // subpath.
                current = start;
                break;
        }
    }
    collector.addLine(current, start);

    std::vector<Edge>& edges = collector.edges();
    // Sorted by lower end, so that one forward pass can admit edges as the rows reach them. The
    // active list holds indices into this order, so edges must not be reordered or added from here
    // on.
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.ya < b.ya; });
    std::vector<double> acc(static_cast<std::size_t>(width) + 2, 0.0);
    std::vector<std::size_t> active;
    std::size_t next = 0;
    for (uint32_t row = 0; row < height; ++row) {
        const double rowD = row;
        while (next < edges.size() && edges[next].ya < rowD + 1) active.push_back(next++);
        std::erase_if(active, [&](std::size_t i) { return edges[i].yb <= rowD; });
        // Skipping is possible because the raster row and acc are both already zero.
        if (active.empty()) continue;
        for (std::size_t i : active) depositEdgeInRow(edges[i], rowD, widthD, acc);
        uint8_t* out = raster.data() + static_cast<std::size_t>(row) * width;
        double sum = 0;
        for (uint32_t c = 0; c < width; ++c) {
            sum += acc[c];
            // The absolute value makes the outline's direction irrelevant. Overlaps running the
            // same way add up and saturate at 255, while an inner outline running the opposite way
            // cancels to a hole. Coverage 0.25 becomes 64.
            const double coverage = std::fabs(sum);
            if (coverage >= 1) {
                out[c] = 255;
            } else if (coverage > 0) {
                out[c] = static_cast<uint8_t>(std::lround(255.0 * coverage));
            }
        }
        // Each row's differences must start from zero, or the previous row's edges would be
        // counted again.
        std::fill(acc.begin(), acc.end(), 0.0);
    }
    return raster;
}
