#pragma once

#include <cstdint>
#include <vector>

#include "quarvel/QVBezierPath.hpp"

// Fills the path into a width × height grey raster, one byte per pixel, width bytes per row, row 0
// at the bottom (y up). A path point (x, y) lands at (x·sx + tx, y·sy + ty) in pixels. Cubics are
// flattened to within 0.05 pixel; each pixel gets the exact signed area of the flattened region
// within it, its absolute value clamped to 1 (the non-zero rule for paths that do not overlap
// themselves), stored as lround(255 × coverage). Segments with a NaN coordinate are skipped and
// coordinates are clamped to ±1e12 pixels. Empty for a zero width or height; throws std::bad_alloc
// when the raster cannot be allocated.
std::vector<uint8_t> QVRasterizePathCoverage(const QVBezierPath& path, uint32_t width, uint32_t height, double sx,
                                             double sy, double tx, double ty);
