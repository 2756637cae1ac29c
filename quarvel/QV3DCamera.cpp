/*
 * Turns lens, orientation and shift parameters into camera matrices and derives the node's
 * position and orientation from them. Setters on the orbital camera only fill state_. The work
 * happens in matricesForRect, which adds the viewport and fovy() to that state, compares it bit
 * for bit with the state of the last computation, and either recomputes all cached results or
 * hands out the old ones. A recomputation also goes through setQuat and setLoc, so observers of
 * the node hear of it. Until a request is made, loc and quat lag behind changed parameters.
 */
#include "quarvel/QV3DCamera.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

// ---- QV3DNode -----------------------------------------------------------------------------------------

float4 QV3DNode::loc() const {
    std::lock_guard lock(mutex_);
    return loc_;
}

void QV3DNode::setLoc(float4 loc) {
    // The announcements stay outside the lock because mutex_ is not recursive: an observer that
    // reads loc() while being notified would otherwise deadlock.
    willChange("loc");
    {
        std::lock_guard lock(mutex_);
        loc_ = loc;
    }
    didChange("loc");
}

float4 QV3DNode::quat() const {
    std::lock_guard lock(mutex_);
    return quat_;
}

void QV3DNode::setQuat(float4 quat) {
    willChange("quat");
    {
        std::lock_guard lock(mutex_);
        quat_ = quat;
    }
    didChange("quat");
}

// The std::any holds exactly a float4 for these two keys, so a cast must name that type. Other
// keys fall through to the base class. Reading goes through the getters, which take the lock.
std::any QV3DNode::valueForKey(std::string_view key) const {
    if (key == "loc") return loc();
    if (key == "quat") return quat();
    return Observable::valueForKey(key);
}

// ---- QV3DCamera ---------------------------------------------------------------------------------------

float QV3DCamera::lensLength() const { return lensLength_; }

void QV3DCamera::setLensLength(float lensLength) { setAndNotify("lensLength", lensLength_, lensLength); }

float QV3DCamera::zoom() const { return zoom_; }

void QV3DCamera::setZoom(float zoom) { setAndNotify("zoom", zoom_, zoom); }

float QV3DCamera::fovy() const {
    // With the defaults, focal is 1 * 50 = 50 and the angle is 2 atan(0.24), about 0.471 radians
    // or 27 degrees. Zoom 2 narrows it to about 0.239. A focal of positive zero divides to
    // infinity and gives pi.
    const float focal = zoom() * lensLength();
    return static_cast<float>(2.0 * std::atan(24.0 / (2.0 * static_cast<double>(focal))));
}

// Lookup runs from the most derived class down, ending in Observable. The calls are virtual, so an
// overriding fovy() is also what a key lookup returns. The values are float, not double.
std::any QV3DCamera::valueForKey(std::string_view key) const {
    if (key == "lensLength") return lensLength();
    if (key == "zoom") return zoom();
    if (key == "fovy") return fovy();
    return QV3DNode::valueForKey(key);
}

// ---- QV3DCameraOrbitalStateImage ----------------------------------------------------------------------

namespace {

bool sameBits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }
bool sameBits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }
bool sameBits(float3 a, float3 b) { return sameBits(a.x, b.x) && sameBits(a.y, b.y) && sameBits(a.z, b.z); }
bool sameBits(float4 a, float4 b) {
    return sameBits(a.x, b.x) && sameBits(a.y, b.y) && sameBits(a.z, b.z) && sameBits(a.w, b.w);
}
// The origin takes part although the matrices use only the size, so a viewport that merely moves
// still causes a recomputation and new loc and quat announcements.
bool sameBits(const platform::Rect& a, const platform::Rect& b) {
    return sameBits(a.origin.x, b.origin.x) && sameBits(a.origin.y, b.origin.y) &&
           sameBits(a.size.width, b.size.width) && sameBits(a.size.height, b.size.height);
}

}  // namespace

// A parameter that is NaN would differ from itself under == and force a recomputation on each
// request; by bits it settles after one. A field added to the struct must be added here too, or
// changes to it alone would be answered from the old cache.
bool QV3DCameraOrbitalStateImage::isBitwiseEqual(const QV3DCameraOrbitalStateImage& o) const noexcept {
    return sameBits(rect, o.rect) && sameBits(initialShift, o.initialShift) &&
           sameBits(initialShift1, o.initialShift1) && sameBits(innerOrientation, o.innerOrientation) &&
           sameBits(innerOrientation1, o.innerOrientation1) && sameBits(innerOrientation2, o.innerOrientation2) &&
           sameBits(sphereRadius, o.sphereRadius) && sameBits(cameraOrientation, o.cameraOrientation) &&
           sameBits(cameraOrientation1, o.cameraOrientation1) &&
           sameBits(cameraOrientation2, o.cameraOrientation2) &&
           sameBits(cameraOrientation3, o.cameraOrientation3) &&
           sameBits(distanceFromSurface, o.distanceFromSurface) && sameBits(postShift0, o.postShift0) &&
           sameBits(postShift1, o.postShift1) && sameBits(postShift2, o.postShift2) &&
           sameBits(projectionShift, o.projectionShift) && sameBits(fovy, o.fovy);
}

// ---- QV3DCameraOrbital --------------------------------------------------------------------------------

QV3DCameraOrbital::QV3DCameraOrbital() {
    // Identity rather than zero quaternions, so that an orientation nobody sets leaves the
    // products in matricesForRect unchanged.
    const float4 identity = quaternion_identity();
    state_.innerOrientation = identity;
    state_.innerOrientation1 = identity;
    state_.innerOrientation2 = identity;
    state_.sphereRadius = 1;
    state_.cameraOrientation = identity;
    state_.cameraOrientation1 = identity;
    state_.cameraOrientation2 = identity;
    state_.cameraOrientation3 = identity;
    state_.distanceFromSurface = 1;
    // Reaches QV3DCamera::fovy here; every request stores fovy() again, reaching any override.
    state_.fovy = fovy();
}

bool QV3DCameraOrbital::matricesForRect(platform::Rect rect, float4x4* retView, float4x4* retProjection,
                                        float4x4* retVP, float4* quatToCamera, float4x4* matrixToCamera,
                                        float4* quatToSurface, float4x4* matrixToSurface) {
    // Both must be stored before the comparison below, since a new viewport or lens has no other
    // way into the state image.
    state_.rect = rect;
    state_.fovy = fovy();

    const float aspect = static_cast<float>(rect.size.width / rect.size.height);
    // A viewport without area (zero height or width, as during layout) has no usable aspect ratio: answer
    // from the cache rather than cache infinities and NaNs.
    const bool usable = std::isnormal(aspect);

    // With the constructor's values the first usable request computes, because prevState_ still
    // has sphereRadius 0 against 1.
    if (usable && !state_.isBitwiseEqual(prevState_)) {
        const float4x4 projection = matrix_perspective_right_hand(state_.fovy, aspect, 5.0f, 10.0f);

        const float4 identity = quaternion_identity();
        // Quaternion products do not commute, so the order of the factors is part of the result.
        // The same holds for qS below.
        const float4 qC = quaternion_multiply(
            quaternion_multiply(quaternion_multiply(quaternion_multiply(identity, cameraOrientation()),
                                                    cameraOrientation1()),
                                cameraOrientation2()),
            cameraOrientation3());
        const float3 s = postShift0() + postShift1() + postShift2();
        // The rotation applies first, then the shift, so the distance is measured along the
        // camera's own z axis and not along a rotated one.
        const float4x4 toCamera =
            matrix4x4_translation(s.x, s.y, s.z - distanceFromSurface()) * matrix4x4_from_quaternion(qC);

        const float4 qS = quaternion_multiply(
            quaternion_multiply(quaternion_multiply(identity, innerOrientation()), innerOrientation1()),
            innerOrientation2());
        const float3 i = initialShift() + initialShift1();
        const float4x4 toSurface =
            matrix4x4_translation(i.x, i.y, i.z - sphereRadius()) * matrix4x4_from_quaternion(qS);

        // A point passes through toSurface first, then toCamera. With the default state the origin
        // moves to z = -1 and then to z = -2.
        const float4x4 view = toCamera * toSurface;
        const float3 p = projectionShift();
        // Applied after the projection, the shift is multiplied by w and survives the perspective
        // divide as a constant offset. Normalized coordinates span 2 units, hence the factor: p.x
        // = 0.5 moves the image by 1, half the viewport's width. Callers receive this shifted
        // matrix as the projection.
        const float4x4 shifted = matrix4x4_translation(2.0f * p.x, 2.0f * p.y, 2.0f * p.z) * projection;
        const float4x4 vp = shifted * view;

        cachedView_ = view;
        cachedProjection_ = shifted;
        cachedVP_ = vp;
        cachedQuatToCamera_ = qC;
        cachedMatrixToCamera_ = toCamera;
        cachedQuatToSurface_ = qS;
        cachedMatrixToSurface_ = toSurface;

        // This is the rotation part of view, leading into camera space, not its inverse. loc, in
        // contrast, is the camera's position in the space view maps from: (0, 0, 2) with the
        // default state.
        setQuat(quaternion_multiply(qC, qS));
        // V is rigid only for unit quaternions; take the general inverse.
        setLoc(inverse(view) * float4{0.0f, 0.0f, 0.0f, 1.0f});
        prevState_ = state_;
    }

    if (retView) *retView = cachedView_;
    if (retProjection) *retProjection = cachedProjection_;
    if (retVP) *retVP = cachedVP_;
    if (quatToCamera) *quatToCamera = cachedQuatToCamera_;
    if (matrixToCamera) *matrixToCamera = cachedMatrixToCamera_;
    if (quatToSurface) *quatToSurface = cachedQuatToSurface_;
    if (matrixToSurface) *matrixToSurface = cachedMatrixToSurface_;
    return true;
}
