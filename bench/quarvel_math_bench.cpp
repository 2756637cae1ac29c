// The globe's maths: matrix products, slerp, the orbital camera's per-frame request and the Bezier
// scaler's table build and look-up.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "platform/geometry.hpp"
#include "quarvel/QV3DCamera.hpp"
#include "quarvel/QVBezierPath.hpp"
#include "quarvel/QVBezierScaler.hpp"
#include "quarvel/QVSimd.hpp"

namespace {

constexpr platform::Rect kViewport{{0, 0}, {800, 600}};

void BM_float4x4_multiply(benchmark::State& state) {
    float4x4 a = matrix4x4_rotation(0.3f, float3{0.2f, 1, 0.4f});
    float4x4 b = matrix4x4_rotation(1.1f, float3{1, 0.5f, -0.3f});
    for (auto _ : state) {
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        float4x4 product = a * b;
        benchmark::DoNotOptimize(product);
    }
}
BENCHMARK(BM_float4x4_multiply);

void BM_quaternion_slerp(benchmark::State& state) {
    float4 q0 = quaternion_from_axis_angle(float3{0, 0.6f, 0.8f}, 0.4f);
    float4 q1 = quaternion_from_axis_angle(float3{0.6f, 0, 0.8f}, 2.1f);
    float t = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(q0);
        benchmark::DoNotOptimize(q1);
        float4 q = quaternion_slerp(q0, q1, t);
        benchmark::DoNotOptimize(q);
        t = t < 1 ? t + 0.001f : 0;
    }
}
BENCHMARK(BM_quaternion_slerp);

struct CameraOutputs {
    float4x4 view;
    float4x4 projection;
    float4x4 vp;
};

// Nothing changed since the last request: one state comparison, then copies from the cache.
void BM_camera_request_cached(benchmark::State& state) {
    QV3DCameraOrbital camera;
    camera.setDistanceFromSurface(2);
    CameraOutputs out;
    camera.matricesForRect(kViewport, &out.view, &out.projection, &out.vp);
    for (auto _ : state) {
        bool ok = camera.matricesForRect(kViewport, &out.view, &out.projection, &out.vp);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_camera_request_cached);

// A parameter changes before every request, as while the globe turns.
void BM_camera_request_recompute(benchmark::State& state) {
    QV3DCameraOrbital camera;
    camera.setInnerOrientation(quaternion_from_axis_angle(float3{0, 1, 0}, 0.5f));
    CameraOutputs out;
    float distance = 1;
    for (auto _ : state) {
        distance = distance < 3 ? distance + 0.001f : 1;
        camera.setDistanceFromSurface(distance);
        bool ok = camera.matricesForRect(kViewport, &out.view, &out.projection, &out.vp);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_camera_request_recompute);

// An ease-in-out curve closed along y = -1, as the globe's tweens build them.
std::shared_ptr<const QVBezierPath> easeInOutPath() {
    auto path = std::make_shared<QVBezierPath>();
    path->moveTo(0, -1);
    path->lineTo(0, 0);
    path->curveTo(0.4, 0, 0.6, 1, 1, 1);
    path->lineTo(1, -1);
    path->closePath();
    return path;
}

// Defaults: 1024 samples × precision 1024, a 1024 × 3072 (3 MiB) raster per build.
void BM_bezier_table_build(benchmark::State& state) {
    const std::shared_ptr<const QVBezierPath> path = easeInOutPath();
    QVBezierScaler scaler(path);
    for (auto _ : state) {
        scaler.setPath(path);  // drops the table
        double y = scaler.scaledYForX(0.5);
        benchmark::DoNotOptimize(y);
    }
    state.SetLabel("1024 x 1024, 3 MiB raster");
}
BENCHMARK(BM_bezier_table_build)->Unit(benchmark::kMillisecond);

void BM_bezier_lookup(benchmark::State& state) {
    QVBezierScaler scaler(easeInOutPath());
    benchmark::DoNotOptimize(scaler.scaledYForX(0));
    double x = 0;
    for (auto _ : state) {
        double y = scaler.scaledYForX(x);
        benchmark::DoNotOptimize(y);
        x = x < 1 ? x + 0.000977 : 0;
    }
}
BENCHMARK(BM_bezier_lookup);

}  // namespace
