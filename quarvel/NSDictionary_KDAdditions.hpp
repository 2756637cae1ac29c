#pragma once

#include <optional>
#include <set>
#include <string>

#include "platform/value.hpp"

namespace NSMutableDictionary_KDAdditions {

// Removes every top-level entry whose value is null or a string equal to "<null>" in any ASCII
// letter case. Nested containers are left as they are; a value that is not an object is unchanged.
void removeNulls(platform::Value& self);

}  // namespace NSMutableDictionary_KDAdditions

namespace NSDictionary_KDAdditions {

// A copy with removeNulls applied.
platform::Value dictionaryByRemovingNulls(const platform::Value& self);

// A deep copy.
platform::Value propertyListMutableDeepCopy(const platform::Value& self);

// The value written as JSON and read back. None (and a console line) for a value JSON cannot hold:
// binary data or a number that is not finite.
std::optional<platform::Value> JSONMutableDeepCopy(const platform::Value& self);

// Compares both ways, descending into nested objects; the dotted key paths that differ go into
// *returningChangedKeyPaths when it is not null. True when nothing differs.
bool compareAgainstDictionary(const platform::Value& self, const platform::Value& other,
                              std::set<std::string>* returningChangedKeyPaths);

}  // namespace NSDictionary_KDAdditions
