/*
 * Keeps byte counts and their times in two parallel arrays and computes transfer rates from them.
 * Entry k of values_ holds the bytes that arrived between times k-1 and k. A rate therefore needs
 * two samples, and the first one serves only as a starting time.
 */
#include "diagnostics/engine/TWKSpeedSamples.hpp"

#include <cmath>

void TWKSpeedSamples::feedValue(uint64_t bytes, double time) {
    // allocated_ counts the room asked for, not the vectors' own capacity, which keeps it a
    // multiple of kGrowthStep.
    if (times_.size() == allocated_) {
        allocated_ += kGrowthStep;
        times_.reserve(allocated_);
        values_.reserve(allocated_);
    }
    times_.push_back(time);
    values_.push_back(bytes);
}

void TWKSpeedSamples::clearBuffers() {
    times_ = {};
    values_ = {};
    allocated_ = 0;
}

double TWKSpeedSamples::oldestTime() const { return times_.empty() ? 0 : times_.front(); }

uint64_t TWKSpeedSamples::valueOfMostRecentSample() const { return values_.empty() ? 0 : values_.back(); }

double TWKSpeedSamples::durationOfMostRecentSample() const {
    const size_t n = times_.size();
    return n < 2 ? 0 : times_[n - 1] - times_[n - 2];
}

double TWKSpeedSamples::timeOfSecondMostRecentSample() const {
    const size_t n = times_.size();
    return n < 2 ? 0 : times_[n - 2];
}

float TWKSpeedSamples::movingAverageSince(double start, double frameTime) const {
    const size_t n = times_.size();
    const double a = durationOfMostRecentSample();
    if (n < 2 || !(a > 0)) return 0;
    double rate = 0;
    if (start == -1) {
        rate = static_cast<double>(values_[n - 1]) / a;
    } else {
        double w = (frameTime - times_[n - 2]) / a;
        uint64_t total = 0;
        double span = 0;
        // Stops at 1 because sample 0 has no predecessor; with two samples the body never runs and
        // the zero span returns 0.
        for (size_t k = n - 2; k >= 1; --k) {
            const double d = times_[k] - times_[k - 1];
            const bool last = start >= times_[k - 1];
            if (last) w = (start - times_[k - 1]) / d;
            const double weighted = static_cast<double>(values_[k]) * w;
            // Infinite and NaN products must not reach the integer conversion, which is undefined
            // for them.
            if (weighted > 0 && std::isfinite(weighted)) total += static_cast<uint64_t>(weighted);
            span += d * w;
            if (last) break;
            w = 1;
        }
        if (!(span > 0)) return 0;
        rate = static_cast<float>(static_cast<double>(total) / span);
    }
    // For example, 1048576 bytes in 2 s are 524288 bytes per second, which gives 4.
    return static_cast<float>(rate * 8.0 / 1048576.0);
}
