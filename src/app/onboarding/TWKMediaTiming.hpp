#pragma once

// The standard timing curves of the onboarding animations.

enum class TWKMediaTimingCurve { Linear, EaseIn, EaseOut, EaseInEaseOut };

class TWKMediaTiming {
public:
    // The eased progress at t in [0, 1] (clamped): a cubic Bézier through (0, 0) and (1, 1) with the
    // curve's control points, its x solved for t by bisection.
    static double value(TWKMediaTimingCurve curve, double t);
};
