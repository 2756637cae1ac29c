// Pin height boosts against the pairwise grouping they replace, and the random point near a coordinate.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/TWKGreatCircleAngle.hpp"
#include "globe/scene/TWKGlobeHeightBoosts.hpp"
#include "globe/scene/TWKRandomCoordNear.hpp"

namespace {

// Checks two helpers of the globe scene without a window or GL context. Height boosts are compared
// with hand-placed servers, then on seeded random sets with allPairsReference, a quadratic model
// that builds its groups and stacking on its own. Both results are maps keyed by UUID string,
// which is why serverAt gives its server a fresh random UUID. The random coordinate draws from
// Sequence, which replays scripted numbers, so a test fixes both the values and how many are
// drawn.
TWKProxyServerPtr serverAt(double lon, double lat) {
    auto server = std::make_shared<TWKProxyServer>();
    server->setUUID(platform::UUID::random());
    server->setSpecLoc({lon, lat});
    return server;
}

// The grouping as first described: every ordered pair closer than the radius, a new group when neither
// is grouped, joining when one is, and B's group moving into A's when both are.
std::unordered_map<std::string, float> allPairsReference(const TWKProxyArray& servers) {
    // Maps a server's index to its group number; an index that is absent is not grouped yet.
    std::map<std::size_t, int> group;
    int next = 1;
    for (std::size_t a = 0; a < servers.size(); ++a) {
        for (std::size_t b = 0; b < servers.size(); ++b) {
            if (servers[a]->UUID() == servers[b]->UUID()) continue;
            const TWKSpecLoc la = servers[a]->specLoc(), lb = servers[b]->specLoc();
            if (!TWKGlobeLocationIsUsable(la) || !TWKGlobeLocationIsUsable(lb)) continue;
            const double angle = TWKGreatCircleAngle(TWKGeoPoint{static_cast<float>(la.x), static_cast<float>(la.y)},
                                                     TWKGeoPoint{static_cast<float>(lb.x), static_cast<float>(lb.y)});
            // The negated form also skips a NaN angle. 0.04 rad is about 2.29 degrees.
            if (!(angle < 0.04)) continue;
            const bool ga = group.contains(a), gb = group.contains(b);
            if (!ga && !gb) {
                group[a] = group[b] = next++;
            } else if (ga && !gb) {
                group[b] = group[a];
            } else if (!ga && gb) {
                group[a] = group[b];
            } else if (group[a] != group[b]) {
                // Copied before the loop, because the loop rewrites group[b] itself; comparing
                // against the live entry would leave later members of the old group behind.
                const int from = group[b];
                for (auto& [i, g] : group) {
                    if (g == from) g = group[a];
                }
            }
        }
    }
    std::map<int, std::vector<std::size_t>> members;
    for (const auto& [i, g] : group) members[g].push_back(i);
    std::unordered_map<std::string, float> boosts;
    for (auto& [g, list] : members) {
        std::stable_sort(list.begin(), list.end(),
                         [&](std::size_t a, std::size_t b) {
                             const float ya = static_cast<float>(servers[a]->specLoc().y);
                             const float yb = static_cast<float>(servers[b]->specLoc().y);
                             return ya != yb ? ya < yb : a < b;
                         });
        for (std::size_t k = 0; k < list.size(); ++k) {
            // The southernmost gets 0, the third 0.4. A server without neighbours never enters a
            // group, so it has no entry at all, not an entry of 0.
            boosts[servers[list[k]]->UUID().string()] = static_cast<float>(0.2 * static_cast<double>(k));
        }
    }
    return boosts;
}

TEST(TWKGlobeHeightBoosts, ChainedNeighboursFormOneGroupStackedFromSouthToNorth) {
    // A–B and B–C about 0.03 rad apart, A–C about 0.06 rad: one group through B.
    const TWKProxyServerPtr c = serverAt(10, 47.4), a = serverAt(10, 44), b = serverAt(10, 45.7),
                            alone = serverAt(40, 10), unset = serverAt(-1000, -1000), unset2 = serverAt(-1000, -1000);
    // c leads the list although it lies furthest north, so stacking by input order would give it 0
    // and fail.
    const auto boosts = TWKGlobeHeightBoosts({c, a, alone, b, unset, unset2});
    ASSERT_EQ(boosts.size(), 3u);
    EXPECT_FLOAT_EQ(boosts.at(a->UUID().string()), 0.0f);
    EXPECT_FLOAT_EQ(boosts.at(b->UUID().string()), 0.2f);
    EXPECT_FLOAT_EQ(boosts.at(c->UUID().string()), 0.4f);
    // Servers that cannot be placed share no group even when their values coincide.
    EXPECT_FALSE(boosts.contains(unset->UUID().string()));
    EXPECT_FALSE(boosts.contains(alone->UUID().string()));
}

TEST(TWKGlobeHeightBoosts, UsableLocations) {
    const struct {
        TWKSpecLoc loc;
        bool usable;
    } cases[] = {
        {{8.5, 47.4}, true},     {{-180, -90}, true},   {{180, 90}, true},   {{-1000, -1000}, false},
        {{180.5, 0}, false},     {{0, -90.1}, false},   {{NAN, 0}, false},   {{0, INFINITY}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TWKGlobeLocationIsUsable(c.loc), c.usable) << c.loc.x << "," << c.loc.y;
    }
}

TEST(TWKGlobeHeightBoosts, EqualsThePairwiseGroupingOnRandomSets) {
    std::mt19937 rng(20261218);
    // The latitude range leaves room for the jitter: centres moved by 1.5 stay within -61.5 to
    // 71.5, so the longitude alone needs clamping below.
    std::uniform_real_distribution<double> lon(-180, 180), lat(-60, 70), jitter(-1.5, 1.5), unit(0, 1);
    for (int set = 0; set < 50; ++set) {
        TWKProxyArray servers;
        std::vector<std::pair<double, double>> centres;
        for (int i = 0; i < 8; ++i) centres.emplace_back(lon(rng), lat(rng));
        for (int i = 0; i < 300; ++i) {
            if (unit(rng) < 0.25) {
                const auto& [cx, cy] = centres[static_cast<std::size_t>(i) % centres.size()];
                servers.push_back(serverAt(std::clamp(cx + jitter(rng), -180.0, 180.0), cy + jitter(rng)));
            } else if (i % 97 == 0) {
                // At most four per set, at i = 0, 97, 194 and 291. They share one position and
                // would form a group if the usability check were dropped.
                servers.push_back(serverAt(-1000, -1000));
            } else {
                servers.push_back(serverAt(lon(rng), lat(rng)));
            }
        }
        const auto expected = allPairsReference(servers);
        const auto actual = TWKGlobeHeightBoosts(servers);
        // Equal sizes plus every expected key being found means that the key sets are the same.
        ASSERT_EQ(actual.size(), expected.size()) << "set " << set;
        for (const auto& [uuid, boost] : expected) {
            ASSERT_TRUE(actual.contains(uuid)) << "set " << set;
            EXPECT_FLOAT_EQ(actual.at(uuid), boost) << "set " << set;
        }
    }
}

// Random sources that hand out the given values in order.
struct Sequence {
    std::vector<long> randoms;
    std::vector<double> scalars;
    std::size_t r = 0, s = 0;
    std::function<long()> random() {
        // at() throws when more numbers are drawn than listed. The lambda keeps this, so the
        // Sequence has to outlive it and stay in place.
        return [this] { return randoms.at(r++); };
    }
    std::function<double()> scalar() {
        return [this] { return scalars.at(s++); };
    }
};

TEST(TWKRandomCoordNear, SignsAndExtremesOfTheOffsets) {
    // Parity picks the sign and the scalar the size, 2 + 8r for longitude and 1 + r for latitude.
    // Row two: 10 - (2 + 8 × 0.999999) = 0.000008, and 47 + 1 = 48.
    const struct {
        long s1, s2;
        double r1, r2;
        float2 expected;
    } cases[] = {
        {1, 3, 0.0, 0.0, {12, 48}},            // both odd: east and north, the least offsets
        {2, 5, 0.999999, 0.0, {0.000008, 48}},  // even then odd: west by nearly 10
        {7, -4, 0.0, 0.999999, {12, 45.000001}},
        {0, 0, 0.999999, 0.999999, {0.000008, 45.000001}},
    };
    for (const auto& c : cases) {
        Sequence seq{{c.s1, c.s2}, {c.r1, c.r2}};
        const float2 p = TWKRandomCoordNear({10, 47}, seq.random(), seq.scalar());
        EXPECT_NEAR(p.x, c.expected.x, 1e-4) << c.s1 << "," << c.s2;
        EXPECT_NEAR(p.y, c.expected.y, 1e-4) << c.s1 << "," << c.s2;
        EXPECT_EQ(seq.r, 2u);
        EXPECT_EQ(seq.s, 2u);
    }
}

TEST(TWKRandomCoordNear, NearThePoleTheLatitudeIsNotNormalised) {
    Sequence seq{{1, 1}, {0.5, 0.5}};
    // Halfway scalars give offsets of 6 and 1.5, so 179 becomes 185 and 89.5 becomes 91. Neither
    // axis is wrapped or clamped; a caller that needs valid ranges must normalise.
    const float2 p = TWKRandomCoordNear({179, 89.5f}, seq.random(), seq.scalar());
    EXPECT_FLOAT_EQ(p.x, 185.0f);
    EXPECT_FLOAT_EQ(p.y, 91.0f);
}

}  // namespace
