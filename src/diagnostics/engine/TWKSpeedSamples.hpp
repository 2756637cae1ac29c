#pragma once

// The speed gauge's samples: byte counts with the time each was taken, and the moving averages over them
// in megabits (2^20 bits) per second. Not thread-safe: one thread feeds, clears and reads.
#include <cstddef>
#include <cstdint>
#include <vector>

class TWKSpeedSamples {
public:
    static constexpr size_t kGrowthStep = 1024;

    // Appends a sample of `bytes` received since the previous one, taken at `time` (seconds, ascending).
    void feedValue(uint64_t bytes, double time);
    // Forgets every sample and frees the arrays.
    void clearBuffers();

    size_t numValues() const { return times_.size(); }
    // Samples the arrays hold room for: a multiple of kGrowthStep.
    size_t capacity() const { return allocated_; }
    // The first sample's time; 0 when empty.
    double oldestTime() const;
    // 0 when empty.
    uint64_t valueOfMostRecentSample() const;
    // The time between the last two samples; 0 with fewer than two.
    double durationOfMostRecentSample() const;
    // 0 with fewer than two.
    double timeOfSecondMostRecentSample() const;

    // The rate since `start` (or of the newest sample alone for start -1) seen at frameTime, Mb/s. 0 with
    // fewer than two samples, and when the window holds no interval.
    float movingAverageSince(double start, double frameTime) const;

private:
    std::vector<double> times_;
    std::vector<uint64_t> values_;
    size_t allocated_ = 0;
};
