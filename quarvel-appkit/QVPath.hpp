#pragma once

// Path flattening: a path of lines and curves becomes line strips whose points carry their distance along
// the path, so it can be cut at a length or asked for the point at a length.
#include <QtGui/QPainterPath>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/kvo.hpp"
#include "platform/value.hpp"
#include "quarvel/QVBezierPath.hpp"

// One cubic segment; it starts where the segment before it (or the series) ends.
struct QVBezier {
    QVBezierPath::Point cp0;
    QVBezierPath::Point cp1;
    QVBezierPath::Point end;
    friend bool operator==(const QVBezier&, const QVBezier&) = default;
};

// Halving stops this many levels below a segment the series was made with (at most 65,536 pieces).
inline constexpr int kQVBezierMaxHalvings = 16;

// A run of cubic segments from a start point, halved until short enough.
class QVBezierSeries {
public:
    QVBezierSeries(QVBezierPath::Point startPoint, std::span<const QVBezier> beziers);

    QVBezierPath::Point startPoint() const { return startPoint_; }
    std::size_t numBeziers() const { return beziers_.size(); }
    const std::vector<QVBezier>& beziers() const { return beziers_; }

    // "(\n    \"x, y\",\n ... \n)": the start point, then each segment's cp0, cp1 and end as "%0.4f, %0.4f".
    std::string description() const;

    // False for an empty series, outputs untouched. Else the sum, minimum, maximum and mean of the chord
    // lengths and the largest control-polygon length (a non-finite one counts as 0); each output optional.
    bool calcDistancesRetTotal(double* total, double* min, double* max, double* mean,
                               double* maxControlPointPerimeter) const;

    // Halves every segment whose control polygon is longer than resolution, pass after pass, until none
    // is; true when anything was split. A non-finite control polygon is left whole, and halving stops
    // kQVBezierMaxHalvings levels below the original segments.
    bool subdivideToResolution(double resolution);
    // Splits every segment once at its midpoint, doubling the count.
    void subdivide();

private:
    // One pass; the new halves are not examined again in the same pass.
    bool subdivideBeziersAboveResolution(double resolution);

    QVBezierPath::Point startPoint_;
    std::vector<QVBezier> beziers_;
    std::vector<int> depths_;  // halvings below the original segment, per segment
};

// The two halves of a segment: start, first half's cp0, cp1 and end (the curve's midpoint), the second
// half's cp0, cp1 and the segment's end.
std::array<QVBezierPath::Point, 7> QVBezierSubdivide(QVBezierPath::Point start, const QVBezier& bezier);

// Reads points 0–3 (start, cp0, cp1, end) and writes de Casteljau's midpoints after them: start–cp0,
// cp0–cp1, cp1–end, the two second-level midpoints, the curve's midpoint.
void QVBezierPerformSubdivide(std::array<QVBezierPath::Point, 10>& points);

// One polyline; distances are cumulative over the whole path, none for a strip of one point.
struct QVPathLineStrip {
    std::vector<QVBezierPath::Point> points;
    std::vector<double> distances;
};

// A flattened path. Built at most once; the resolution can change only before that. Observable key
// "built" (bool). One thread at a time.
class QVPath : public platform::Observable {
public:
    static std::shared_ptr<QVPath> pathWithCGPath(QVBezierPath path);

    // Resolution 4.0, no path.
    QVPath() = default;

    double resolution() const { return resolution_; }
    // Throws QVException after build(), or for a resolution that is not a positive finite length; either
    // way nothing changes.
    void setResolution(double resolution);

    // Flattens the path and computes the distances; throws QVException when already built.
    void build();
    bool built() const { return built_; }

    const std::optional<QVBezierPath>& CGPath() const { return path_; }
    const std::vector<QVPathLineStrip>& lineStrips() const { return lineStrips_; }

    // The total length: 0 before build() or without strips with distances.
    double distance() const;

    // The path cut at distance d: the strips with distances, each from a move to its first point, up to
    // the point at d. Below 0 or NaN: a move to the first point only; beyond the length: all of it.
    QVBezierPath createPathToDistance(double d) const;

    // The point at distance d, *retErr cleared. Out of range (below 0, NaN, beyond the length, unbuilt or
    // empty): (0, 0) and error 1111 "Distance out of range" in kQVFrameworkDomain.
    QVBezierPath::Point pointAlongPathAtDistance(double d, platform::ErrorPtr* retErr = nullptr) const;

    // "[\n", per strip " [x,y,d,…]" closed by "],\n" (the last "]\n"), then "]\n"; two decimals.
    std::string lineStripsJSON() const;
    // [[[x, y, d], …], …]; a point without a distance has 0.
    platform::Value lineStripsDict() const;

protected:
    std::any valueForKey(std::string_view key) const override;

private:
    void moveToPoint(QVBezierPath::Point point);
    void appendPoints(std::span<const QVBezierPath::Point> points);
    void applyMoveToPoint(QVBezierPath::Point point);
    void applyAddLineToPoint(QVBezierPath::Point point);
    void applyAddQuadCurveToPoint(QVBezierPath::Point point, QVBezierPath::Point cp);
    void applyAddCurveToPoint(QVBezierPath::Point point, QVBezierPath::Point cp0, QVBezierPath::Point cp1);
    void applyCloseSubpath();
    void calcDistances();

    std::vector<QVPathLineStrip> lineStrips_;
    bool built_ = false;
    std::optional<QVBezierPath> path_;
    double resolution_ = 4.0;
    QVBezierPath::Point subpathStartPoint_;
    QVBezierPath::Point atPoint_;
};

// The same path for drawing with Qt (a quadratic stays a quadratic, a close closes).
QPainterPath QVPainterPathFromBezierPath(const QVBezierPath& path);
