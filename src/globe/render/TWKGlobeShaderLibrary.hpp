#pragma once

// The globe's shader functions by name: "vertex_<N>" and "fragment_<N>" (or "fragment_pick_<N>") to
// complete GLSL sources. A missing name is none.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

using TWKGlobeShaderLibrary = std::function<std::optional<std::string>(std::string_view name)>;

// Reads shaders/<name>.vert or .frag through ui::Bundle, after shaders/globe_common.glsl.
TWKGlobeShaderLibrary TWKGlobeDefaultShaderLibrary();
