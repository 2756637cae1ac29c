// Digests of 1 MiB per call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/value.hpp"
#include "quarvel/QVHash.hpp"

namespace {

// Measures the throughput of two QVHash digests over one shared buffer, filled on first use and
// kept until the process ends. Both cases fetch it before their timed loop, so filling it is not
// measured.
const std::vector<uint8_t>& megabyte() {
    static const auto* bytes = [] {
        auto* v = new std::vector<uint8_t>(1 << 20);
        // The start value must not be zero: the shifts and xors below would then yield zero for
        // ever.
        uint32_t x = 2463534242u;
        for (uint8_t& b : *v) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x);
        }
        return v;
    }();
    return *bytes;
}

void BM_XxhashForBytes(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = megabyte();
    for (auto _ : state) {
        uint64_t hash = QVHash::xxhashForBytes(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(hash);
    }
    // Iterations times 1,048,576 bytes lets the library report bytes per second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_XxhashForBytes);

void BM_HashForBytes(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = megabyte();
    for (auto _ : state) {
        platform::Bytes digest = QVHash::hashForBytes(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_HashForBytes);

}  // namespace
