/*
 * Brings values to one canonical form and compares arrays through the JSON text of their elements,
 * so that different spellings of a number count as equal.
 */
#include "core/TWKValueText.hpp"

#include <cmath>
#include <set>

std::string TWKValueText(const platform::Value& value) {
    if (value.is_string()) return value.get<std::string>();
    return platform::json::dump(value);
}

platform::Value TWKCanonicalValue(const platform::Value& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Integral floats below the bound convert exactly, since it lies under 2^53: 3.0 becomes
        // 3. Fractions, infinities, NaN and larger values stay floats.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e15) return static_cast<int64_t>(d);
        return value;
    }
    if (value.is_number_unsigned()) {
        const uint64_t u = value.get<uint64_t>();
        // Above INT64_MAX the value stays unsigned, because a cast would make it negative.
        if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
        return value;
    }
    if (value.is_object()) {
        platform::Value out = platform::Value::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = TWKCanonicalValue(it.value());
        return out;
    }
    if (value.is_array()) {
        platform::Value out = platform::Value::array();
        for (const platform::Value& v : value) out.push_back(TWKCanonicalValue(v));
        return out;
    }
    return value;
}

namespace {
// [1, 1.0, true] gives the single element "1". Anything but an array gives the empty set and so
// equals an empty array.
std::set<std::string> canonicalSet(const platform::Value& array) {
    std::set<std::string> out;
    if (!array.is_array()) return out;
    for (const platform::Value& v : array) out.insert(platform::json::dump(TWKCanonicalValue(v)));
    return out;
}
}  // namespace

bool TWKArraysEqualAsSets(const platform::Value& a, const platform::Value& b) { return canonicalSet(a) == canonicalSet(b); }
