/*
 * Rasterises the easing path into a coverage bitmap, follows the upper edge of its filled region
 * column by column, and keeps the edge heights as a table of y values. scaledYForX builds that
 * table on first use through generateTable and then only interpolates in it. The setters drop the
 * table, so the next lookup rebuilds it from the current path and sizes. After a failed build the
 * table stays empty, and each later lookup tries again.
 */
#include "quarvel/QVBezierScaler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <utility>

#include "platform/console.hpp"
#include "quarvel/detail/QVRaster.hpp"

namespace {

// A pixel above this value is filled; a half-covered pixel (128) is not.
constexpr uint8_t kFilledThreshold = 128;

}  // namespace

QVBezierScaler::QVBezierScaler(std::shared_ptr<const QVBezierPath> path) : path_(std::move(path)) {}

std::unique_ptr<QVBezierScaler> QVBezierScaler::bezierScalerWithPath(std::shared_ptr<const QVBezierPath> path) {
    return std::make_unique<QVBezierScaler>(std::move(path));
}

// The path is shared, not copied: changing it through another pointer leaves the old table in use
// until setPath is called again. Even the same pointer drops the table.
void QVBezierScaler::setPath(std::shared_ptr<const QVBezierPath> path) {
    path_ = std::move(path);
    invalidateTable();
}

void QVBezierScaler::setTableSamples(uint64_t tableSamples) {
    // An unchanged value keeps the table, which saves a full raster pass.
    if (tableSamples == tableSamples_) return;
    tableSamples_ = tableSamples;
    invalidateTable();
}

void QVBezierScaler::setTablePrecision(uint64_t tablePrecision) {
    if (tablePrecision == tablePrecision_) return;
    tablePrecision_ = tablePrecision;
    invalidateTable();
}

void QVBezierScaler::invalidateTable() {
    table_.reset();
}

void QVBezierScaler::generateTable() {
    if (table_) {
        platform::console::log("Error: Tried to generate a table when one already existed");
        platform::console::log("_generateTable failed");
        return;
    }
    const uint64_t samples = tableSamples_;
    const uint64_t precision = tablePrecision_;
    uint64_t rows = 0;
    uint64_t rasterBytes = 0;
    // The raster spans y from -1 to 2, so it has three times precision rows; the defaults need
    // 1024 × 3072 = 3145728 bytes. Zero is refused because scaledYForX relies on a table with at
    // least one entry.
    if (samples == 0 || precision == 0 || __builtin_mul_overflow(precision, uint64_t{3}, &rows) ||
        __builtin_mul_overflow(samples, rows, &rasterBytes) || rasterBytes > kMaxRasterBytes) {
        platform::console::log("_generateTable failed");
        return;
    }
    // Both fit in 32 bits now: their product is at most kMaxRasterBytes.
    const auto width = static_cast<uint32_t>(samples);
    const auto height = static_cast<uint32_t>(rows);
    try {
        std::vector<double> table(width);
        {
            // A null path is drawn as an empty one, so no pixel is filled and every height stays
            // 0, which gives -1.
            const QVBezierPath noPath;
            const std::vector<uint8_t> raster =
                QVRasterizePathCoverage(path_ ? *path_ : noPath, width, height, static_cast<double>(width),
                                        static_cast<double>(precision), 0, static_cast<double>(precision));
            auto filled = [&](uint32_t column, uint32_t row) {
                return raster[static_cast<std::size_t>(row) * width + column] > kFilledThreshold;
            };
            std::vector<uint32_t> heights(width);
            // Column 0 from the bottom row, each further column from the previous height: up while
            // filled, otherwise down to the highest filled pixel below.
            uint32_t h = 0;
            for (uint32_t column = 0; column < width; ++column) {
                // h ends on the first empty row above a filled pixel, or on the top row. Starting
                // from the previous column keeps the walk on the connected edge instead of jumping
                // to separate filled areas.
                if (filled(column, h)) {
                    while (h < height - 1 && filled(column, h)) ++h;
                } else {
                    while (h > 0 && !filled(column, h - 1)) --h;
                }
                heights[column] = h;
            }
            const double precisionD = static_cast<double>(precision);
            if (width > 99) {
                // Centred moving average. Entries are height/P - 1, so a window's mean is
                // (sum of heights - n·P) / (n·P): exact integers, rounded once.
                std::vector<uint64_t> prefix(static_cast<std::size_t>(width) + 1, 0);
                for (uint32_t j = 0; j < width; ++j) prefix[j + 1] = prefix[j] + heights[j];
                // With 1024 samples r is 10, so inner entries average 21 heights. Near the ends
                // the window shrinks to stay symmetric: entry 5 uses radius 5, and the first and
                // last entries keep their own height.
                const uint32_t r = width / 100;
                for (uint32_t j = 0; j < width; ++j) {
                    const uint32_t radius = j < r ? j : std::min(r, width - 1 - j);
                    const uint64_t n = 2 * uint64_t{radius} + 1;
                    const uint64_t sum = prefix[j + radius + 1] - prefix[j - radius];
                    // Both terms become doubles before the subtraction, since the unsigned
                    // difference would wrap for y below 0.
                    table[j] = (static_cast<double>(sum) - static_cast<double>(n * precision)) /
                               (static_cast<double>(n) * precisionD);
                }
            } else {
                // With precision 1024 a height of 1536 gives 1536 / 1024 - 1 = 0.5.
                for (uint32_t j = 0; j < width; ++j) table[j] = static_cast<double>(heights[j]) / precisionD - 1;
            }
        }
        table_ = std::move(table);
    } catch (const std::bad_alloc&) {
        platform::console::log("_generateTable failed");
    }
}

double QVBezierScaler::scaledYForX(double x) {
    if (!table_) generateTable();
    if (!table_) return std::numeric_limits<double>::max();
    const std::vector<double>& table = *table_;
    const double samples = static_cast<double>(table.size());
    // NaN has to go first: clamp would let it through, and its conversion to an index is
    // undefined.
    const double u = std::isnan(x) ? 0.0 : std::clamp(x, 0.0, 1.0);
    // With 1024 samples x = 0.3 gives f = 307.2, a fifth of the way from entry 307 to 308. From x
    // = 1023/1024 on, the last entry answers, so i + 1 stays inside the table.
    const double f = std::clamp(u * samples, 0.0, samples - 1);
    const auto i = static_cast<std::size_t>(f);
    const double g = f - static_cast<double>(i);
    if (g > 0 && f < samples - 1) return table[i] + g * (table[i + 1] - table[i]);
    return table[i];
}

std::string QVBezierScaler::description() const {
    if (!table_) return "QVBezierScaler (no table)";
    std::string text = "QVBezierScaler TABLE:\n";
    for (double entry : *table_) fmt::format_to(std::back_inserter(text), "{:.2f} ", entry);
    return text;
}
