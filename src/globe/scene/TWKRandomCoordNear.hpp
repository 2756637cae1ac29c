#pragma once

// A point near a globe coordinate in a random direction. Pure; any thread.
#include <functional>

#include "quarvel/QVSimd.hpp"

// 2 to 10 degrees of longitude and 1 to 2 degrees of latitude away from c: the signs from the parity of
// random() (odd: +), the amounts from randomScalar() in [0, 1), drawn as sign, amount, sign, amount.
// Not normalised: near a pole the latitude may pass 90.
float2 TWKRandomCoordNear(float2 c, const std::function<long()>& random, const std::function<double()>& randomScalar);
