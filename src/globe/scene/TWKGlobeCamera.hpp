#pragma once

#include "quarvel/QV3DCamera.hpp"

// The globe's orbital camera, with an extra factor on the zoom for the field of view (the camera hot
// spots set it).
class TWKGlobeCamera : public QV3DCameraOrbital {
public:
    TWKGlobeCamera() = default;

    float zoomMultiplier() const { return zoomMultiplier_; }
    // Announces "fovy" around a change; nothing on an equal value.
    void setZoomMultiplier(float zoomMultiplier);

    // 2 atan(24 / (2 lensLength zoom zoomMultiplier)): the product in float, the rest in double.
    float fovy() const override;

private:
    float zoomMultiplier_ = 1.0f;
};
