// Pin height boosts for 10,000 own servers: the latitude sweep against comparing every pair.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/TWKGreatCircleAngle.hpp"
#include "globe/scene/TWKGlobeHeightBoosts.hpp"

namespace {

// 60 % within a degree of 50 city centres, 40 % spread between latitudes -60 and 70 (fixed seed).
TWKProxyArray makeServers(int count) {
    // The seed fixes the positions for a given standard library, since the distributions may
    // differ between libraries. The UUIDs are random and differ from run to run.
    std::mt19937 rng(51);
    std::uniform_real_distribution<double> lon(-180, 180), lat(-60, 70), near(-1, 1), unit(0, 1);
    std::vector<std::pair<double, double>> cities(50);
    for (auto& city : cities) city = {lon(rng), lat(rng)};
    TWKProxyArray servers;
    servers.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto server = std::make_shared<TWKProxyServer>();
        server->setUUID(platform::UUID::random());
        server->setProxyType(1);
        if (unit(rng) < 0.6) {
            // Cities are taken in turn, so with 10,000 servers each of the 50 gets about 120. Only
            // the longitude needs clamping: a latitude stays between -61 and 71.
            const auto& [x, y] = cities[static_cast<std::size_t>(i) % cities.size()];
            server->setSpecLoc({std::clamp(x + near(rng), -180.0, 180.0), y + near(rng)});
        } else {
            server->setSpecLoc({lon(rng), lat(rng)});
        }
        servers.push_back(std::move(server));
    }
    return servers;
}

// Finds the group's representative, the entry that is its own parent, and shortens the path on the
// way. In the chain 3, 2, 1, 0 a search from 3 links 3 to 1 and ends at 0.
std::size_t root(std::vector<std::size_t>& parent, std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
}

// Every pair compared; groups by latitude, ties in array order, 0.2 per step.
std::unordered_map<std::string, float> allPairs(const TWKProxyArray& servers) {
    // Unusable locations are left out of `index` but keep their slot in `points`, so one position
    // fits servers, points and parents.
    std::vector<std::size_t> index;
    std::vector<TWKGeoPoint> points(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const TWKSpecLoc loc = servers[i]->specLoc();
        points[i] = {static_cast<float>(loc.x), static_cast<float>(loc.y)};
        if (TWKGlobeLocationIsUsable(loc)) index.push_back(i);
    }
    std::vector<std::size_t> parent(servers.size());
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    for (std::size_t a = 0; a < index.size(); ++a) {
        for (std::size_t b = a + 1; b < index.size(); ++b) {
            // Joining is transitive: two servers farther apart than the radius share a group when
            // others link them. 10,000 usable servers make 49,995,000 comparisons.
            if (TWKGreatCircleAngle(points[index[a]], points[index[b]]) < kTWKGlobeHeightBoostRadius) {
                parent[root(parent, index[b])] = root(parent, index[a]);
            }
        }
    }
    std::map<std::size_t, std::vector<std::size_t>> groups;
    for (std::size_t i : index) groups[root(parent, i)].push_back(i);
    std::unordered_map<std::string, float> boosts;
    for (auto& [r, members] : groups) {
        // A server on its own gets no entry at all, not a zero, and the sweep has to do the same
        // for the maps to be equal.
        if (members.size() < 2) continue;
        std::stable_sort(members.begin(), members.end(),
                         [&](std::size_t a, std::size_t b) { return points[a].y < points[b].y; });
        for (std::size_t k = 0; k < members.size(); ++k) {
            // Multiplied as double and then narrowed, so the third member gets 0.4. The caller
            // compares these floats exactly.
            boosts[servers[members[k]]->UUID().string()] = static_cast<float>(0.2 * static_cast<double>(k));
        }
    }
    return boosts;
}

void BM_HeightBoostsRatio(benchmark::State& state) {
    const TWKProxyArray servers = makeServers(twk::bench::quick() ? 2000 : 10000);
    for (auto _ : state) {
        std::unordered_map<std::string, float> sweep, pairs;
        twk::bench::Times sweepTimes, pairTimes;
        twk::bench::timeRounds(sweepTimes, 3, [&] { sweep = TWKGlobeHeightBoosts(servers); });
        twk::bench::timeRounds(pairTimes, 3, [&] { pairs = allPairs(servers); });
        // Checked before anything is recorded, so a ratio is printed only for equal results. The
        // maps hold the last round of each side.
        if (sweep != pairs) {
            state.SkipWithError("the sweep's boosts differ from the all-pairs grouping");
            return;
        }
        twk::bench::recordRatio("height_boosts_sweep", twk::bench::median(sweepTimes.wall), "height_boosts_pairs",
                                twk::bench::median(pairTimes.wall), "ms");
    }
}
// One iteration is enough, as the body times its own rounds; more would record the ratio lines
// again.
BENCHMARK(BM_HeightBoostsRatio)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
