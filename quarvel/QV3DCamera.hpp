#pragma once

// The 3D camera: a node (position and orientation), a camera with a lens and a zoom, and an orbital camera
// that turns its parameters into view, projection and view-projection matrices for a viewport.
//
// Depth range: the projection maps depth to 0 (near) .. 1 (far). OpenGL without clip control expects -1 .. 1;
// the globe's renderer sets glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE) while it draws. Do not alter these
// matrices to suit OpenGL.
//
// Threads: only loc and quat are guarded. A camera is configured and queried on one thread.

#include <any>
#include <mutex>
#include <string_view>

#include "platform/geometry.hpp"
#include "platform/kvo.hpp"
#include "quarvel/QVSimd.hpp"

// A position and an orientation. Both start as all zeros. Each setter announces "loc" or "quat".
class QV3DNode : public platform::Observable {
public:
    QV3DNode() = default;

    float4 loc() const;
    void setLoc(float4 loc);
    float4 quat() const;
    void setQuat(float4 quat);

protected:
    std::any valueForKey(std::string_view key) const override;

private:
    mutable std::mutex mutex_;
    float4 loc_;
    float4 quat_;
};

// A node with a lens (millimetres, 50) and a zoom factor (1). Setters announce "lensLength" and "zoom".
// "fovy" depends on both but is not announced with them: a subclass that changes an input of its own
// fovy() announces "fovy" itself.
class QV3DCamera : public QV3DNode {
public:
    QV3DCamera() = default;

    virtual float lensLength() const;
    virtual void setLensLength(float lensLength);
    virtual float zoom() const;
    virtual void setZoom(float zoom);
    // Vertical field of view in radians: 2 atan(24 / (2 zoom lensLength)), the product in float, the rest
    // in double.
    virtual float fovy() const;

protected:
    std::any valueForKey(std::string_view key) const override;

private:
    float lensLength_ = 50;
    float zoom_ = 1;
};

// All parameters of the orbital camera. Compared bit for bit (isBitwiseEqual), never with ==.
struct QV3DCameraOrbitalStateImage {
    platform::Rect rect;
    float3 initialShift;
    float3 initialShift1;
    float4 innerOrientation;
    float4 innerOrientation1;
    float4 innerOrientation2;
    float sphereRadius = 0;
    float4 cameraOrientation;
    float4 cameraOrientation1;
    float4 cameraOrientation2;
    float4 cameraOrientation3;
    float distanceFromSurface = 0;
    float3 postShift0;
    float3 postShift1;
    float3 postShift2;
    float3 projectionShift;
    float fovy = 0;

    // Equal when every field has the same bits: 0 and -0 differ, a NaN equals itself. The unused fourth
    // lane of float3 fields and the padding are not compared.
    bool isBitwiseEqual(const QV3DCameraOrbitalStateImage& other) const noexcept;
};

// A camera orbiting a point on a sphere's surface. Matrices are recomputed only when the state image of a
// request differs from that of the last computation; each computation writes loc and quat.
// Parameters must be changed through their setters (which only store), or the change is not seen.
class QV3DCameraOrbital : public QV3DCamera {
public:
    QV3DCameraOrbital();

    float3 initialShift() const { return state_.initialShift; }
    void setInitialShift(float3 v) { state_.initialShift = v; }
    float3 initialShift1() const { return state_.initialShift1; }
    void setInitialShift1(float3 v) { state_.initialShift1 = v; }
    float4 innerOrientation() const { return state_.innerOrientation; }
    void setInnerOrientation(float4 q) { state_.innerOrientation = q; }
    float4 innerOrientation1() const { return state_.innerOrientation1; }
    void setInnerOrientation1(float4 q) { state_.innerOrientation1 = q; }
    float4 innerOrientation2() const { return state_.innerOrientation2; }
    void setInnerOrientation2(float4 q) { state_.innerOrientation2 = q; }
    float sphereRadius() const { return state_.sphereRadius; }
    void setSphereRadius(float v) { state_.sphereRadius = v; }
    float4 cameraOrientation() const { return state_.cameraOrientation; }
    void setCameraOrientation(float4 q) { state_.cameraOrientation = q; }
    float4 cameraOrientation1() const { return state_.cameraOrientation1; }
    void setCameraOrientation1(float4 q) { state_.cameraOrientation1 = q; }
    float4 cameraOrientation2() const { return state_.cameraOrientation2; }
    void setCameraOrientation2(float4 q) { state_.cameraOrientation2 = q; }
    float4 cameraOrientation3() const { return state_.cameraOrientation3; }
    void setCameraOrientation3(float4 q) { state_.cameraOrientation3 = q; }
    float distanceFromSurface() const { return state_.distanceFromSurface; }
    void setDistanceFromSurface(float v) { state_.distanceFromSurface = v; }
    float3 postShift0() const { return state_.postShift0; }
    void setPostShift0(float3 v) { state_.postShift0 = v; }
    float3 postShift1() const { return state_.postShift1; }
    void setPostShift1(float3 v) { state_.postShift1 = v; }
    float3 postShift2() const { return state_.postShift2; }
    void setPostShift2(float3 v) { state_.postShift2 = v; }
    float3 projectionShift() const { return state_.projectionShift; }
    void setProjectionShift(float3 v) { state_.projectionShift = v; }

    // Fills every non-null output, recomputing first when the state image changed. Always true.
    // A viewport without a usable aspect ratio (zero or non-finite) computes nothing and answers from the
    // cache (all zeros before the first computation).
    bool matricesForRect(platform::Rect rect, float4x4* retView = nullptr, float4x4* retProjection = nullptr,
                         float4x4* retVP = nullptr, float4* quatToCamera = nullptr,
                         float4x4* matrixToCamera = nullptr, float4* quatToSurface = nullptr,
                         float4x4* matrixToSurface = nullptr);

private:
    QV3DCameraOrbitalStateImage state_;
    QV3DCameraOrbitalStateImage prevState_;
    float4x4 cachedView_;
    float4x4 cachedProjection_;
    float4x4 cachedVP_;
    float4 cachedQuatToCamera_;
    float4x4 cachedMatrixToCamera_;
    float4 cachedQuatToSurface_;
    float4x4 cachedMatrixToSurface_;
};
