#pragma once

// The objects placed on the globe: beams, kezlines (dotted arcs) and pins. They hold values only; the
// renderer reads them once per frame and the animation loop drives their life-cycle values. Held as
// std::shared_ptr and used on the GUI thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/TWKProxyServer.hpp"
#include "globe/scene/TWKGlobeGeometry.hpp"
#include "quarvel/QVSimd.hpp"

// GPU handles, made and derived by the renderer.
class TWKGlobeTexture {
public:
    virtual ~TWKGlobeTexture() = 0;
};
inline TWKGlobeTexture::~TWKGlobeTexture() = default;

class TWKGlobeGPUBuffer {
public:
    virtual ~TWKGlobeGPUBuffer() = 0;
};
inline TWKGlobeGPUBuffer::~TWKGlobeGPUBuffer() = default;

// Makes GPU buffers: the renderer's device.
class TWKGlobeGPUFactory {
public:
    virtual ~TWKGlobeGPUFactory() = default;
    // A vertex buffer holding a copy of the bytes, or null when none can be made.
    virtual std::shared_ptr<TWKGlobeGPUBuffer> makeVertexBuffer(std::span<const std::byte> bytes) = 0;
};

// The base of everything placed on the globe: a life-cycle value and a model transform.
class TWKGlobeStickOn {
public:
    TWKGlobeStickOn() = default;
    virtual ~TWKGlobeStickOn() = default;
    TWKGlobeStickOn(const TWKGlobeStickOn&) = delete;
    TWKGlobeStickOn& operator=(const TWKGlobeStickOn&) = delete;

    float lifecycle() const { return lifecycle_; }
    void setLifecycle(float lifecycle) { lifecycle_ = lifecycle; }

    // The model transform from the current values; the identity here.
    virtual float4x4 transform() const;

    // Sets an animated value by key: "lifecycle" here. False for a key the object does not take.
    virtual bool setAnimatedFloat(std::string_view key, float value);

    virtual std::string description() const;

private:
    float lifecycle_ = 0;
};

// A column of light standing on the globe: radius baseRadius, rising height along the outward normal from
// 0.01 below the surface.
class TWKGlobeBeam : public TWKGlobeStickOn {
public:
    float baseRadius() const { return baseRadius_; }
    void setBaseRadius(float v) { baseRadius_ = v; }
    // Only handed on to the shaders; not part of the transform.
    float topRadius() const { return topRadius_; }
    void setTopRadius(float v) { topRadius_ = v; }
    float height() const { return height_; }
    void setHeight(float v) { height_ = v; }
    float2 lonLat() const { return lonLat_; }
    void setLonLat(float2 v) { lonLat_ = v; }

    float4x4 transform() const override;
    // Also takes "height".
    bool setAnimatedFloat(std::string_view key, float value) override;
    // "<TWKGlobeBeam (λ, φ)>".
    std::string description() const override;

private:
    float baseRadius_ = 0;
    float topRadius_ = 0;
    float height_ = 0;
    float2 lonLat_;
};

// A dotted arc between two coordinates that bulges away from the surface in its middle.
class TWKGlobeKezline : public TWKGlobeStickOn {
public:
    // dist from the two ends, both multipliers 1, numPoints = dist × 320 rounded, at least 20 (20 when
    // dist is not finite).
    TWKGlobeKezline(float2 coord0, float2 coord1);

    float dist() const { return dist_; }
    int32_t numPoints() const { return numPoints_; }
    // Must not grow beyond the count the vertex buffer was made with.
    void setNumPoints(int32_t n) { numPoints_ = n; }
    double pointSizeMultiplier() const { return pointSizeMultiplier_; }
    void setPointSizeMultiplier(double v) { pointSizeMultiplier_ = v; }
    double pointAlphaMultiplier() const { return pointAlphaMultiplier_; }
    void setPointAlphaMultiplier(double v) { pointAlphaMultiplier_ = v; }
    float2 lonLat0() const { return lonLat0_; }
    void setLonLat0(float2 v) { lonLat0_ = v; }
    float2 lonLat1() const { return lonLat1_; }
    void setLonLat1(float2 v) { lonLat1_ = v; }

    // The packed positions (x, y, z per point, numPoints points) of the arc for the current values.
    std::vector<float> pointPositions() const;

    // Made once, by makeVertexBuffer.
    const std::shared_ptr<TWKGlobeGPUBuffer>& vertexBuffer() const { return vertexBuffer_; }
    // Uploads pointPositions() once; logs and keeps what it has when a buffer already exists, when there
    // are no points, or when the factory makes none.
    void makeVertexBuffer(TWKGlobeGPUFactory& factory);

    // "<TWKGlobeKezline (λ0, φ0) -> (λ1, φ1) n=N>".
    std::string description() const override;

private:
    std::shared_ptr<TWKGlobeGPUBuffer> vertexBuffer_;
    float dist_ = 0;
    int32_t numPoints_ = 20;
    double pointSizeMultiplier_ = 1.0;
    double pointAlphaMultiplier_ = 1.0;
    float2 lonLat0_;
    float2 lonLat1_;
};

// A server's pin: a needle with a disc-shaped head standing on the globe.
class TWKGlobePin : public TWKGlobeStickOn {
public:
    // 128 to 255, assigned by the renderer every frame.
    uint8_t pickIdx() const { return pickIdx_; }
    void setPickIdx(uint8_t v) { pickIdx_ = v; }
    float heightBoost() const { return heightBoost_; }
    void setHeightBoost(float v) { heightBoost_ = v; }
    float2 lonLat() const { return lonLat_; }
    void setLonLat(float2 v) { lonLat_ = v; }

    // Read and written atomically: a reader gets the old or the new object, whole.
    TWKProxyServerPtr server() const { return server_.load(); }
    void setServer(TWKProxyServerPtr server) { server_.store(std::move(server)); }
    std::shared_ptr<TWKGlobeTexture> texture() const { return texture_.load(); }
    void setTexture(std::shared_ptr<TWKGlobeTexture> texture) { texture_.store(std::move(texture)); }

    float4x4 transform() const override;
    // "<TWKGlobePin (λ, φ) <short name>>".
    std::string description() const override;

private:
    uint8_t pickIdx_ = 0;
    float heightBoost_ = 0;
    float2 lonLat_;
    std::atomic<TWKProxyServerPtr> server_;
    std::atomic<std::shared_ptr<TWKGlobeTexture>> texture_;
};
