#pragma once

// The values keyed animations carry: a number, or a vector of 2, 3 or 4 floats (a float3's fourth lane is
// always 0).

#include <fmt/format.h>

#include <string>
#include <variant>

#include "quarvel/QVSimd.hpp"

using TWKGlobeValue = std::variant<double, float2, float3, float4>;

// "0.5", "(1, 2)", "(1, 2, 3)", "(1, 2, 3, 4)".
inline std::string TWKGlobeValueDescription(const TWKGlobeValue& value) {
    struct Describe {
        std::string operator()(double v) const { return fmt::format("{}", v); }
        std::string operator()(float2 v) const { return fmt::format("({}, {})", v.x, v.y); }
        std::string operator()(float3 v) const { return fmt::format("({}, {}, {})", v.x, v.y, v.z); }
        std::string operator()(float4 v) const { return fmt::format("({}, {}, {}, {})", v.x, v.y, v.z, v.w); }
    };
    return std::visit(Describe{}, value);
}
