#include "app/onboarding/TWKMediaTiming.hpp"

#include <algorithm>

namespace {

struct ControlPoints {
    double x1, y1, x2, y2;
};

constexpr ControlPoints pointsOf(TWKMediaTimingCurve curve) {
    switch (curve) {
        case TWKMediaTimingCurve::EaseIn: return {0.42, 0, 1, 1};
        case TWKMediaTimingCurve::EaseOut: return {0, 0, 0.58, 1};
        case TWKMediaTimingCurve::EaseInEaseOut: return {0.42, 0, 0.58, 1};
        case TWKMediaTimingCurve::Linear: break;
    }
    return {0, 0, 1, 1};
}

// One coordinate of the Bézier from 0 over c1 and c2 to 1 at parameter s.
double bezier(double c1, double c2, double s) {
    const double u = 1 - s;
    return 3 * u * u * s * c1 + 3 * u * s * s * c2 + s * s * s;
}

constexpr double kTolerance = 1e-7;

}  // namespace

double TWKMediaTiming::value(TWKMediaTimingCurve curve, double t) {
    t = std::clamp(t, 0.0, 1.0);
    if (curve == TWKMediaTimingCurve::Linear) return t;
    const ControlPoints p = pointsOf(curve);
    // x(s) rises monotonically from 0 to 1 for these control points.
    double lo = 0;
    double hi = 1;
    double s = t;
    while (hi - lo > kTolerance) {
        s = (lo + hi) / 2;
        if (bezier(p.x1, p.x2, s) < t) {
            lo = s;
        } else {
            hi = s;
        }
    }
    s = (lo + hi) / 2;
    return bezier(p.y1, p.y2, s);
}
