#pragma once

// Raises the pins of servers that stand close together one above the other. Pure; any thread.
#include <string>
#include <unordered_map>

#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyServer.hpp"

// Whether a server's location can be placed on the globe: not the unset value, both values finite, the
// latitude in [-90, 90] and the longitude in [-180, 180].
bool TWKGlobeLocationIsUsable(const TWKSpecLoc& loc);

// Two servers closer than this (great-circle angle, radians) stand in one group.
inline constexpr double kTWKGlobeHeightBoostRadius = 0.04;

// Servers joined by chains of pairs closer than kTWKGlobeHeightBoostRadius form a group; within a group,
// by latitude ascending (ties in array order), the k-th gets 0.2 k. Keyed by the UUID text; servers in no
// group, and servers without a usable location, have no entry.
std::unordered_map<std::string, float> TWKGlobeHeightBoosts(const TWKProxyArray& servers);
