#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.hpp"

// Additions to arrays: std::vector and JSON arrays.
namespace NSArray_KDAdditions {

// A copy of self without every element equal to one of other's elements.
template <class T>
std::vector<T> arrayByRemovingObjectsInArray(const std::vector<T>& self, const std::vector<T>& other) {
    std::vector<T> result;
    result.reserve(self.size());
    for (const T& element : self) {
        if (std::find(other.begin(), other.end(), element) == other.end()) result.push_back(element);
    }
    return result;
}
// The same for JSON arrays; a receiver that is not an array gives an empty array, an argument that is
// not an array removes nothing.
platform::Value arrayByRemovingObjectsInArray(const platform::Value& self, const platform::Value& other);

// The element at random() modulo the count; none when empty.
template <class T>
std::optional<T> randomObject(const std::vector<T>& self) {
    if (self.empty()) return std::nullopt;
    return self[static_cast<size_t>(::random()) % self.size()];
}
// The same for a JSON array; none when empty or not an array.
std::optional<platform::Value> randomObject(const platform::Value& self);

// The index of the first element whose lower-case form equals that of `string`.
std::optional<size_t> indexOfCaseInsensitiveString(const std::vector<std::string>& self, std::string_view string);
// The same over a JSON array; elements that are not strings are skipped.
std::optional<size_t> indexOfCaseInsensitiveString(const platform::Value& self, std::string_view string);

}  // namespace NSArray_KDAdditions
