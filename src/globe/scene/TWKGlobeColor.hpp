#pragma once

// HSV colours for the globe's background.
#include "quarvel/QVSimd.hpp"

// The colour of hue h, saturation s and value v (each 0 to 1) in six sectors of the hue, alpha 1.
float4 TWKGlobeHSV(double h, double s, double v);
