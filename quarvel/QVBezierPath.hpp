#pragma once

#include <cstddef>
#include <vector>

// A drawing path of straight lines, quadratic and cubic curves, held by value. Filling closes open subpaths
// implicitly. After closePath the current point is the start of the closed subpath; a lineTo, quadTo
// or curveTo before any moveTo starts from (0, 0).
class QVBezierPath {
public:
    struct Point {
        double x = 0;
        double y = 0;
        friend bool operator==(const Point&, const Point&) = default;
    };

    enum class ElementType { MoveTo, LineTo, CurveTo, ClosePath, QuadCurveTo };

    // MoveTo and LineTo use points[0]; CurveTo uses points[0] and points[1] as control points and
    // points[2] as its end; ClosePath uses none; QuadCurveTo uses points[0] as its control point and
    // points[1] as its end.
    struct Element {
        ElementType type = ElementType::MoveTo;
        Point points[3] = {};
        friend bool operator==(const Element&, const Element&) = default;
    };

    void moveTo(double x, double y);
    void lineTo(double x, double y);
    void curveTo(double c1x, double c1y, double c2x, double c2y, double x, double y);
    void closePath();
    void quadTo(double cx, double cy, double x, double y);

    bool isEmpty() const { return elements_.empty(); }
    std::size_t elementCount() const { return elements_.size(); }
    const std::vector<Element>& elements() const { return elements_; }

    friend bool operator==(const QVBezierPath&, const QVBezierPath&) = default;

private:
    std::vector<Element> elements_;
};
