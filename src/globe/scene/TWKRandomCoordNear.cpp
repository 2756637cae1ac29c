/*
 * Shifts a coordinate by a random signed step on each axis.
 */
#include "globe/scene/TWKRandomCoordNear.hpp"

float2 TWKRandomCoordNear(float2 c, const std::function<long()>& random, const std::function<double()>& randomScalar) {
    // Testing against 0 also counts negative odd draws, whose remainder is -1, as odd.
    const double s1 = random() % 2 != 0 ? 1.0 : -1.0;
    const double r1 = randomScalar();
    const double s2 = random() % 2 != 0 ? 1.0 : -1.0;
    const double r2 = randomScalar();
    return {static_cast<float>(static_cast<double>(c.x) + s1 * (2.0 + 8.0 * r1)),
            static_cast<float>(static_cast<double>(c.y) + s2 * (1.0 + r2))};
}
