#pragma once

#include <optional>
#include <string_view>

#include "platform/defaults.hpp"
#include "platform/placemark.hpp"

// A place kept in the user defaults, stored as the placemark's JSON object.
namespace NSUserDefaults_TWKAddition {

// Nothing stored: none. A stored value that is not a valid placemark: one level-8 log line and none.
std::optional<platform::Placemark> placemarkForKey(platform::Defaults& self, std::string_view key);

// Stores the placemark under the key. A null placemark removes the key; one that cannot be stored
// (a coordinate out of range or not finite, a field too long) is logged at level 8 and the key removed.
void setPlacemark(platform::Defaults& self, const platform::Placemark* placemark, std::string_view key);

}  // namespace NSUserDefaults_TWKAddition
