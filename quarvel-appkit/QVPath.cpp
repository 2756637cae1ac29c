/*
 * Turns move, line, curve and close elements into polylines with running distances, then answers
 * length queries from those polylines alone. QVPath::build hands each element to an apply method;
 * these share a current point and a subpath start, so elements have to arrive in path order.
 * Curves go through QVBezierSeries, which halves cubics until their control polygons are short
 * enough, and only the end of each piece is kept. calcDistances runs last, because cutting and
 * point lookup skip strips without distances. The conversion to a QPainterPath stands apart and
 * works on the unflattened elements.
 */
#include "QVPath.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

#include "QVException.hpp"

namespace {

using Point = QVBezierPath::Point;

constexpr double kQuadToCubic = 0.66666666667;
constexpr int64_t kDistanceOutOfRange = 1111;
constexpr const char* kResolutionAfterBuild = "Tried to set QVPath resoltion after it was built";
constexpr const char* kResolutionNotPositive = "QVPath resolution must be a positive finite length";

Point midpoint(Point a, Point b) {
    return {(a.x + b.x) * 0.5, (a.y + b.y) * 0.5};
}

double length(Point a, Point b) {
    return std::hypot(b.x - a.x, b.y - a.y);
}

// A Bezier curve is never longer than its control polygon, so this is an upper bound on the length
// of the piece, while its chord is a lower one.
double controlPolygonLength(Point start, const QVBezier& bezier) {
    return length(start, bezier.cp0) + length(bezier.cp0, bezier.cp1) + length(bezier.cp1, bezier.end);
}

Point interpolate(Point a, Point b, double fraction) {
    return {a.x + (b.x - a.x) * fraction, a.y + (b.y - a.y) * fraction};
}

// The point at d on the segment from a (at distance da) to b (at db), da <= d <= db; a segment of length 0
// gives b.
Point pointOnSegment(Point a, double da, Point b, double db, double d) {
    // Repeated points share one distance, so the quotient below would be 0/0 and put NaN into the
    // result.
    if (db == da) return b;
    return interpolate(a, b, (d - da) / (db - da));
}

}  // namespace

// ---- Halving

void QVBezierPerformSubdivide(std::array<Point, 10>& p) {
    // The order matters: p[7] and p[8] are built from p[4] to p[6], and p[9] from those two. With
    // x values 0, 4, 8, 12 the results are 2, 6, 10, then 4, 8, then 6.
    p[4] = midpoint(p[0], p[1]);
    p[5] = midpoint(p[1], p[2]);
    p[6] = midpoint(p[2], p[3]);
    p[7] = midpoint(p[4], p[5]);
    p[8] = midpoint(p[5], p[6]);
    p[9] = midpoint(p[7], p[8]);
}

std::array<Point, 7> QVBezierSubdivide(Point start, const QVBezier& bezier) {
    std::array<Point, 10> p{start, bezier.cp0, bezier.cp1, bezier.end};
    QVBezierPerformSubdivide(p);
    // The halves share p[9], so seven points describe both. The second half runs back along the
    // other side of the triangle: p[9], p[8], p[6], p[3].
    return {p[0], p[4], p[7], p[9], p[8], p[6], p[3]};
}

// ---- QVBezierSeries

QVBezierSeries::QVBezierSeries(Point startPoint, std::span<const QVBezier> beziers)
    : startPoint_(startPoint), beziers_(beziers.begin(), beziers.end()), depths_(beziers.size(), 0) {}

std::string QVBezierSeries::description() const {
    std::string text = "(\n";
    auto add = [&text](Point p, bool last) {
        text += fmt::format("    \"{:.4f}, {:.4f}\"{}\n", p.x, p.y, last ? "" : ",");
    };
    // Without segments the start point is itself the last entry and takes no comma.
    add(startPoint_, beziers_.empty());
    for (std::size_t i = 0; i < beziers_.size(); ++i) {
        const bool last = i + 1 == beziers_.size();
        add(beziers_[i].cp0, false);
        add(beziers_[i].cp1, false);
        add(beziers_[i].end, last);
    }
    return text + ")";
}

bool QVBezierSeries::calcDistancesRetTotal(double* total, double* min, double* max, double* mean,
                                           double* maxControlPointPerimeter) const {
    // Leaving here also keeps the mean from dividing by zero.
    if (beziers_.empty()) return false;
    double sum = 0;
    double lowest = std::numeric_limits<double>::max();
    double highest = std::numeric_limits<double>::min();
    double largestPerimeter = std::numeric_limits<double>::min();
    Point start = startPoint_;
    for (const QVBezier& bezier : beziers_) {
        const double chord = length(start, bezier.end);
        sum += chord;
        if (chord < lowest) lowest = chord;
        if (chord > highest) highest = chord;
        double perimeter = controlPolygonLength(start, bezier);
        // An infinite perimeter would otherwise win the maximum and hide the finite ones.
        if (!std::isfinite(perimeter)) perimeter = 0;
        if (perimeter > largestPerimeter) largestPerimeter = perimeter;
        start = bezier.end;
    }
    if (total != nullptr) *total = sum;
    if (min != nullptr) *min = lowest;
    if (max != nullptr) *max = highest;
    if (mean != nullptr) *mean = sum / static_cast<double>(beziers_.size());
    if (maxControlPointPerimeter != nullptr) *maxControlPointPerimeter = largestPerimeter;
    return true;
}

// Fills new lists beside the old ones, so the loop can read beziers_ while it produces halves, and
// replaces both lists together to keep depths_ matched to beziers_ by index. A perimeter exactly
// equal to the resolution is not split.
bool QVBezierSeries::subdivideBeziersAboveResolution(double resolution) {
    std::vector<QVBezier> beziers;
    std::vector<int> depths;
    beziers.reserve(beziers_.size());
    depths.reserve(beziers_.size());
    bool split = false;
    Point start = startPoint_;
    for (std::size_t i = 0; i < beziers_.size(); ++i) {
        const QVBezier& bezier = beziers_[i];
        const double perimeter = controlPolygonLength(start, bezier);
        // A non-finite polygon would halve into non-finite halves for ever.
        if (std::isfinite(perimeter) && perimeter > resolution && depths_[i] < kQVBezierMaxHalvings) {
            const std::array<Point, 7> p = QVBezierSubdivide(start, bezier);
            beziers.push_back({p[1], p[2], p[3]});
            beziers.push_back({p[4], p[5], p[6]});
            // Both halves inherit the parent's depth plus one. The count belongs to the segment,
            // so a long curve can reach the limit while its neighbours are still at 0.
            depths.insert(depths.end(), 2, depths_[i] + 1);
            split = true;
        } else {
            beziers.push_back(bezier);
            depths.push_back(depths_[i]);
        }
        start = bezier.end;
    }
    if (split) {
        beziers_ = std::move(beziers);
        depths_ = std::move(depths);
    }
    return split;
}

// Ends because each split raises a depth that is capped: from depth 0 at most 16 passes can split,
// and one more finds nothing to do.
bool QVBezierSeries::subdivideToResolution(double resolution) {
    bool any = false;
    while (subdivideBeziersAboveResolution(resolution)) any = true;
    return any;
}

// Ignores both the resolution and the halving limit, but still raises the depths. Three calls on a
// new series leave 13 levels for subdivideToResolution.
void QVBezierSeries::subdivide() {
    std::vector<QVBezier> beziers;
    std::vector<int> depths;
    beziers.reserve(beziers_.size() * 2);
    depths.reserve(beziers_.size() * 2);
    Point start = startPoint_;
    for (std::size_t i = 0; i < beziers_.size(); ++i) {
        const std::array<Point, 7> p = QVBezierSubdivide(start, beziers_[i]);
        beziers.push_back({p[1], p[2], p[3]});
        beziers.push_back({p[4], p[5], p[6]});
        depths.insert(depths.end(), 2, depths_[i] + 1);
        start = beziers_[i].end;
    }
    beziers_ = std::move(beziers);
    depths_ = std::move(depths);
}

// ---- QVPath

std::shared_ptr<QVPath> QVPath::pathWithCGPath(QVBezierPath path) {
    // Nothing is flattened yet, which leaves the caller room to set the resolution before build().
    auto made = std::make_shared<QVPath>();
    made->path_ = std::move(path);
    return made;
}

void QVPath::setResolution(double resolution) {
    if (built_) throw QVException(kResolutionAfterBuild);
    // A resolution of 0 would send even a tiny curve to the halving limit, 65,536 pieces.
    if (!std::isfinite(resolution) || !(resolution > 0)) throw QVException(kResolutionNotPositive);
    resolution_ = resolution;
}

void QVPath::build() {
    if (built_) throw QVException(kResolutionAfterBuild);
    willChange("built");
    // If an earlier build threw halfway, built_ is still false and another call is allowed;
    // clearing here drops the strips it left behind.
    lineStrips_.clear();
    atPoint_ = {};
    subpathStartPoint_ = {};
    if (path_) {
        using Type = QVBezierPath::ElementType;
        for (const QVBezierPath::Element& element : path_->elements()) {
            switch (element.type) {
                case Type::MoveTo:
                    applyMoveToPoint(element.points[0]);
                    break;
                case Type::LineTo:
                    applyAddLineToPoint(element.points[0]);
                    break;
                case Type::QuadCurveTo:
                    // Elements store control points first and the end point last, while the apply
                    // methods take the end point first.
                    applyAddQuadCurveToPoint(element.points[1], element.points[0]);
                    break;
                case Type::CurveTo:
                    applyAddCurveToPoint(element.points[2], element.points[0], element.points[1]);
                    break;
                case Type::ClosePath:
                    applyCloseSubpath();
                    break;
            }
        }
    }
    calcDistances();
    // Set only after the distances exist, and between the two notifications, since valueForKey
    // reads this field directly.
    built_ = true;
    didChange("built");
}

std::any QVPath::valueForKey(std::string_view key) const {
    if (key == "built") return built_;
    return Observable::valueForKey(key);
}

// Every move opens a strip, even when another move follows. Such a one-point strip shows up in the
// JSON and dictionary output but gets no distances.
void QVPath::moveToPoint(Point point) {
    lineStrips_.push_back(QVPathLineStrip{{point}, {}});
}

void QVPath::appendPoints(std::span<const Point> points) {
    // Points that come before the first move have no strip to join and are dropped; the apply
    // methods still advance atPoint_ past them.
    if (lineStrips_.empty()) return;
    std::vector<Point>& strip = lineStrips_.back().points;
    strip.insert(strip.end(), points.begin(), points.end());
}

void QVPath::applyMoveToPoint(Point point) {
    subpathStartPoint_ = point;
    atPoint_ = point;
    moveToPoint(point);
}

void QVPath::applyAddLineToPoint(Point point) {
    appendPoints(std::span<const Point>(&point, 1));
    atPoint_ = point;
}

// Raises the quadratic to a cubic that traces the same curve, up to rounding, by placing each
// control point two thirds of the way from an end to cp. From (0,0) with cp (3,3) to (6,0), the
// cubic's control points are about (2,2) and (4,2).
void QVPath::applyAddQuadCurveToPoint(Point point, Point cp) {
    const Point cp0{atPoint_.x + (cp.x - atPoint_.x) * kQuadToCubic, atPoint_.y + (cp.y - atPoint_.y) * kQuadToCubic};
    const Point cp1{point.x + (cp.x - point.x) * kQuadToCubic, point.y + (cp.y - point.y) * kQuadToCubic};
    applyAddCurveToPoint(point, cp0, cp1);
}

// The strip already holds the curve's start, so only piece ends are appended. At resolution 4, a
// cubic with x values 0, 3, 7, 10 on a straight line has perimeter 10 and splits twice into four
// pieces, adding points at about 2.41, 5, 7.59 and 10.
void QVPath::applyAddCurveToPoint(Point point, Point cp0, Point cp1) {
    const QVBezier bezier{cp0, cp1, point};
    QVBezierSeries series(atPoint_, std::span<const QVBezier>(&bezier, 1));
    series.subdivideToResolution(resolution_);
    std::vector<Point> ends;
    ends.reserve(series.numBeziers());
    for (const QVBezier& piece : series.beziers()) ends.push_back(piece.end);
    appendPoints(ends);
    atPoint_ = point;
}

// The closing side becomes an ordinary segment and counts towards the length. No new strip is
// opened, so lines that follow without a move continue this one from the subpath's start.
void QVPath::applyCloseSubpath() {
    applyAddLineToPoint(subpathStartPoint_);
}

// The total carries over from strip to strip, but the jump between them adds nothing. Strips
// (0,0)–(3,4) and (10,0)–(10,2) get the distances 0, 5 and 5, 7.
void QVPath::calcDistances() {
    double total = 0;
    for (QVPathLineStrip& strip : lineStrips_) {
        strip.distances.clear();
        if (strip.points.size() < 2) continue;
        strip.distances.reserve(strip.points.size());
        strip.distances.push_back(total);
        for (std::size_t i = 1; i < strip.points.size(); ++i) {
            total += length(strip.points[i - 1], strip.points[i]);
            strip.distances.push_back(total);
        }
    }
}

// Because the total is carried forward, the last strip with distances ends at the full length;
// searching backwards passes over trailing one-point strips.
double QVPath::distance() const {
    if (!built_) return 0;
    for (auto strip = lineStrips_.rbegin(); strip != lineStrips_.rend(); ++strip) {
        if (!strip->distances.empty()) return strip->distances.back();
    }
    return 0;
}

QVBezierPath QVPath::createPathToDistance(double d) const {
    QVBezierPath cut;
    for (const QVPathLineStrip& strip : lineStrips_) {
        if (strip.distances.empty()) continue;
        cut.moveTo(strip.points[0].x, strip.points[0].y);
        if (!(d >= 0)) return cut;  // below the start, or NaN
        for (std::size_t i = 1; i < strip.points.size(); ++i) {
            // The strict comparison makes a cut exactly at a strip's end stop there, without
            // starting the next strip. With distances 0, 5 and 5, 7, a cut at 6 keeps the first
            // strip whole and half of the second segment.
            if (d > strip.distances[i]) {
                cut.lineTo(strip.points[i].x, strip.points[i].y);
                continue;
            }
            const Point p =
                pointOnSegment(strip.points[i - 1], strip.distances[i - 1], strip.points[i], strip.distances[i], d);
            cut.lineTo(p.x, p.y);
            return cut;
        }
    }
    return cut;
}

Point QVPath::pointAlongPathAtDistance(double d, platform::ErrorPtr* retErr) const {
    if (d >= 0) {
        for (const QVPathLineStrip& strip : lineStrips_) {
            // Takes the first strip that reaches d, so a distance shared by two strips gives the
            // end of the earlier one, not the start of the later.
            if (strip.distances.empty() || !(strip.distances.back() >= d)) continue;
            // The search needs no bounds check, as the strip's last distance is known to be at
            // least d.
            std::size_t i = 0;
            while (!(strip.distances[i] >= d)) ++i;
            platform::setError(retErr, nullptr);
            if (i == 0) return strip.points[0];
            return pointOnSegment(strip.points[i - 1], strip.distances[i - 1], strip.points[i], strip.distances[i], d);
        }
    }
    platform::setError(retErr,
                       platform::makeError(std::string(kQVFrameworkDomain), kDistanceOutOfRange, std::string("Distance out of range")));
    return {};
}

std::string QVPath::lineStripsJSON() const {
    std::string text = "[\n";
    for (std::size_t s = 0; s < lineStrips_.size(); ++s) {
        const QVPathLineStrip& strip = lineStrips_[s];
        text += " [";
        for (std::size_t i = 0; i < strip.points.size(); ++i) {
            if (i > 0) text += ',';
            // A one-point strip has an empty distances vector, so indexing it would read past the
            // end.
            const double d = strip.distances.empty() ? 0 : strip.distances[i];
            text += fmt::format("{:.2f},{:.2f},{:.2f}", strip.points[i].x, strip.points[i].y, d);
        }
        text += s + 1 == lineStrips_.size() ? "]\n" : "],\n";
    }
    return text + "]\n";
}

platform::Value QVPath::lineStripsDict() const {
    platform::Value strips = platform::Value::array();
    for (const QVPathLineStrip& strip : lineStrips_) {
        platform::Value points = platform::Value::array();
        for (std::size_t i = 0; i < strip.points.size(); ++i) {
            const double d = strip.distances.empty() ? 0 : strip.distances[i];
            points.push_back(platform::Value::array({strip.points[i].x, strip.points[i].y, d}));
        }
        strips.push_back(std::move(points));
    }
    return strips;
}

// Curves are passed on as curves, so the result does not depend on any QVPath resolution. Qt takes
// control points before the end point, the same order in which the elements store them.
QPainterPath QVPainterPathFromBezierPath(const QVBezierPath& path) {
    QPainterPath painterPath;
    using Type = QVBezierPath::ElementType;
    for (const QVBezierPath::Element& e : path.elements()) {
        switch (e.type) {
            case Type::MoveTo:
                painterPath.moveTo(e.points[0].x, e.points[0].y);
                break;
            case Type::LineTo:
                painterPath.lineTo(e.points[0].x, e.points[0].y);
                break;
            case Type::QuadCurveTo:
                painterPath.quadTo(e.points[0].x, e.points[0].y, e.points[1].x, e.points[1].y);
                break;
            case Type::CurveTo:
                painterPath.cubicTo(e.points[0].x, e.points[0].y, e.points[1].x, e.points[1].y, e.points[2].x,
                                    e.points[2].y);
                break;
            case Type::ClosePath:
                painterPath.closeSubpath();
                break;
        }
    }
    return painterPath;
}
