#pragma once

// The speed gauge's geometry as pure functions of its size (y-up numbers, origin bottom-left).
#include <QtCore/QPointF>
#include <QtCore/QRectF>

#include <algorithm>
#include <array>

namespace TWKSpeedViewGeometry {

// The ring pitch for n rings; the mini console's rings are wider.
inline double per(double height, int rings, int consoleType) {
    return (height - 4) * 0.5 * (consoleType == 1 ? 1.0 : 0.7) / (rings + 3);
}
// The bezel band's width at lifecycle L (0: wide, 1: narrow).
inline double bezelBandWidth(double lifecycle, int rings, double pitch) {
    return ((1 - lifecycle) * (rings - 2) + 4) * pitch;
}
// Ring i's own radius (innermost first).
inline double ringRadius(double height, int rings, int i, double pitch) {
    return height / 2 - 2 - (rings + 1.5 - i) * pitch;
}
inline double downloadResultRadius(double height, double pitch) { return height / 2 - 2 - pitch; }
inline double uploadResultRadius(double height, double pitch) { return height / 2 - 2 - 3 * pitch; }
// The number's box: the bounds moved down by 0.38 of the height.
inline QRectF textBox(const QRectF& bounds) { return bounds.translated(0, -0.38 * bounds.height()); }
// How far a ring of the window is faded in (0-1) at frameTime, the phase's first sample at oldestTime.
inline double ringPresence(double frameTime, double oldestTime, double window) {
    return std::clamp(((frameTime - oldestTime + 0.251) - window) * 4, 0.0, 1.0);
}
// A chevron's three points: up opens downwards above the centre, down is its mirror below.
inline std::array<QPointF, 3> chevron(const QRectF& bounds, bool up, double low, double high) {
    const QPointF c = bounds.center();
    const double w = bounds.width(), h = bounds.height(), sign = up ? 1 : -1;
    return {QPointF(c.x() - 0.06 * w, c.y() + sign * low * h), QPointF(c.x(), c.y() + sign * high * h),
            QPointF(c.x() + 0.06 * w, c.y() + sign * low * h)};
}

}  // namespace TWKSpeedViewGeometry
