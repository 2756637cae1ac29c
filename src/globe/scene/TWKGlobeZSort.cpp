/*
 * Orders beams by the view-space depth of their base points, recomputing both depths in each
 * comparison.
 */
#include "globe/scene/TWKGlobeZSort.hpp"

#include <algorithm>

std::vector<std::shared_ptr<TWKGlobeBeam>> TWKGlobeZSort(std::vector<std::shared_ptr<TWKGlobeBeam>> beams,
                                                         const float4x4& view) {
    const auto z = [&](const std::shared_ptr<TWKGlobeBeam>& beam) {
        const float3 p = TWKGlobeModelPoint(beam->lonLat());
        return (view * float4{p.x, p.y, p.z, 1.0f}).z;
    };
    // The comparison must stay strict: >= would break the ordering std::stable_sort requires.
    std::stable_sort(beams.begin(), beams.end(),
                     [&](const auto& a, const auto& b) { return z(a) > z(b); });
    return beams;
}
