/*
 * Narrows or widens the orbital camera's field of view by an extra zoom factor, telling observers
 * of "fovy" when the factor changes.
 */
#include "globe/scene/TWKGlobeCamera.hpp"

#include <cmath>

void TWKGlobeCamera::setZoomMultiplier(float zoomMultiplier) {
    if (zoomMultiplier == zoomMultiplier_) return;
    willChange("fovy");
    zoomMultiplier_ = zoomMultiplier;
    didChange("fovy");
}

float TWKGlobeCamera::fovy() const {
    const float product = lensLength() * zoom() * zoomMultiplier_;
    // A product of 24 gives 2 atan(0.5), about 0.93 radians.
    return static_cast<float>(2.0 * std::atan(24.0 / (2.0 * static_cast<double>(product))));
}
