#include "globe/scene/TWKGlobeHeightBoosts.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "core/TWKGreatCircleAngle.hpp"

bool TWKGlobeLocationIsUsable(const TWKSpecLoc& loc) {
    if (loc == kTWKSpecLocUnset) return false;
    if (!std::isfinite(loc.x) || !std::isfinite(loc.y)) return false;
    return loc.y >= -90 && loc.y <= 90 && loc.x >= -180 && loc.x <= 180;
}

namespace {

struct Entry {
    std::size_t order;  // position in the array
    TWKGeoPoint point;
    std::string uuid;
};

std::size_t findRoot(std::vector<std::size_t>& parent, std::size_t i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

}  // namespace

std::unordered_map<std::string, float> TWKGlobeHeightBoosts(const TWKProxyArray& servers) {
    std::vector<Entry> entries;
    entries.reserve(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (!servers[i]) continue;
        const TWKSpecLoc loc = servers[i]->specLoc();
        if (!TWKGlobeLocationIsUsable(loc)) continue;
        entries.push_back({i, TWKGeoPoint{static_cast<float>(loc.x), static_cast<float>(loc.y)},
                           servers[i]->UUID().string()});
    }
    // By latitude, ties in array order: the order of the sweep and, within a group, of the boosts.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.point.y != b.point.y) return a.point.y < b.point.y;
        return a.order < b.order;
    });

    // The angle is never below the latitude difference, so each server meets only those that follow it
    // within the radius in latitude (a small margin keeps rounding from losing a pair).
    constexpr double kDegreesPerRadian = 57.29577951308232;
    const double latitudeWindow = kTWKGlobeHeightBoostRadius * kDegreesPerRadian + 1e-4;
    std::vector<std::size_t> parent(entries.size());
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    for (std::size_t i = 0; i < entries.size(); ++i) {
        for (std::size_t j = i + 1; j < entries.size(); ++j) {
            if (static_cast<double>(entries[j].point.y) - static_cast<double>(entries[i].point.y) >= latitudeWindow) {
                break;
            }
            if (entries[i].uuid == entries[j].uuid) continue;
            if (TWKGreatCircleAngle(entries[i].point, entries[j].point) >= kTWKGlobeHeightBoostRadius) continue;
            const std::size_t a = findRoot(parent, i), b = findRoot(parent, j);
            if (a != b) parent[b] = a;
        }
    }

    // Entries are in latitude order, so each group's members are met in boost order.
    std::vector<std::size_t> size(entries.size(), 0), rank(entries.size(), 0);
    for (std::size_t i = 0; i < entries.size(); ++i) ++size[findRoot(parent, i)];
    std::unordered_map<std::string, float> boosts;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t root = findRoot(parent, i);
        if (size[root] < 2) continue;
        boosts[entries[i].uuid] = static_cast<float>(0.2 * static_cast<double>(rank[root]++));
    }
    return boosts;
}
