/*
 * Converts a hue, saturation and value to an opaque RGB colour.
 */
#include "globe/scene/TWKGlobeColor.hpp"

#include <cmath>

float4 TWKGlobeHSV(double h, double s, double v) {
    const double c = v * s;
    // The second-strongest channel: h = 1/12 with s = v = 1 gives x = 0.5, so the colour is (1,
    // 0.5, 0).
    const double x = c * (1.0 - std::fabs(std::fmod(6.0 * h, 2.0) - 1.0));
    const double m = v - c;
    double r = 0, g = 0, b = 0;
    if (h < 1.0 / 6) {
        r = c, g = x;
    } else if (h < 2.0 / 6) {
        r = x, g = c;
    } else if (h < 3.0 / 6) {
        g = c, b = x;
    } else if (h < 4.0 / 6) {
        g = x, b = c;
    } else if (h < 5.0 / 6) {
        r = x, b = c;
    } else {
        // h = 1 lands here with x = 0 and gives the same red as h = 0.
        r = c, b = x;
    }
    return {static_cast<float>(r + m), static_cast<float>(g + m), static_cast<float>(b + m), 1.0f};
}
