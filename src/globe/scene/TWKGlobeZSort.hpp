#pragma once

// The beams in drawing order for a view: nearest to the camera first.
#include <memory>
#include <vector>

#include "globe/scene/TWKGlobeScene.hpp"

// A stable sort on the view-space z of each beam's model point, larger z (nearer) first; equal z keeps
// the list's order.
std::vector<std::shared_ptr<TWKGlobeBeam>> TWKGlobeZSort(std::vector<std::shared_ptr<TWKGlobeBeam>> beams,
                                                         const float4x4& view);
