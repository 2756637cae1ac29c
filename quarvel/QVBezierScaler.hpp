#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarvel/QVBezierPath.hpp"

// Turns an easing curve, given as a closed path around the region between the curve and y = -1 over
// x from 0 to 1, into a table of y values and answers y for x by linear interpolation in it.
// The table is built lazily inside scaledYForX and dropped when the path, the sample count or the
// precision changes. No locks: use one scaler from one thread at a time.
class QVBezierScaler {
public:
    // 1024 samples, precision 1024, no path, no table.
    QVBezierScaler() = default;
    explicit QVBezierScaler(std::shared_ptr<const QVBezierPath> path);
    static std::unique_ptr<QVBezierScaler> bezierScalerWithPath(std::shared_ptr<const QVBezierPath> path);

    // y for x in [0, 1] (x outside is clamped, NaN counts as 0); the largest finite double when no
    // table can be built. Without a path every answer is -1.
    double scaledYForX(double x);

    const std::shared_ptr<const QVBezierPath>& path() const { return path_; }
    void setPath(std::shared_ptr<const QVBezierPath> path);

    uint64_t tableSamples() const { return tableSamples_; }
    void setTableSamples(uint64_t tableSamples);
    uint64_t tablePrecision() const { return tablePrecision_; }
    void setTablePrecision(uint64_t tablePrecision);

    // "QVBezierScaler TABLE:\n" and each entry as "%0.2f ", or "QVBezierScaler (no table)".
    std::string description() const;

    // The largest raster (tableSamples × 3 × tablePrecision bytes) a table is built from.
    static constexpr uint64_t kMaxRasterBytes = uint64_t{256} << 20;

private:
    void generateTable();
    void invalidateTable();

    std::shared_ptr<const QVBezierPath> path_;
    uint64_t tableSamples_ = 1024;
    uint64_t tablePrecision_ = 1024;
    std::optional<std::vector<double>> table_;
};
