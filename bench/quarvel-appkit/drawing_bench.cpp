// The box blur of a 512 × 512 bitmap at sides 3, 15 and 63 with running sums, beside the plain window loop
// (d² reads a pixel), and build() of a path of 10,000 curves.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "QVDrawing.hpp"
#include "QVPath.hpp"
#include "bench/bench_support.hpp"

namespace {

// Times boxBlurBitmap and QVPath::build() on inputs that are made once and shared by every
// iteration. The blur cases read one bitmap of four bytes a pixel and write to a buffer allocated
// before the timed loop, so allocating the output is not measured. naiveBoxBlur serves as the
// yardstick, and the ratio case times both blurs in one run and records their medians side by
// side.
constexpr int kSide = 512;

const std::vector<uint8_t>& bitmap() {
    static const std::vector<uint8_t> bytes = [] {
        // The fixed seed repeats the same bytes on every run with the same standard library, so
        // figures stay comparable.
        std::mt19937 engine(7);
        std::uniform_int_distribution<int> byte(0, 255);
        std::vector<uint8_t> b(static_cast<std::size_t>(kSide) * kSide * 4);
        for (uint8_t& v : b) v = static_cast<uint8_t>(byte(engine));
        return b;
    }();
    return bytes;
}

// The window loop, edges clamped.
void naiveBoxBlur(const uint8_t* src, uint32_t* dst, int w, int h, int d) {
    // An odd d centres the window on the pixel: d = 3 gives half = 1 and offsets -1 to 1. An even
    // d reaches one further back: d = 4 gives -2 to 1.
    const int half = d / 2;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint64_t sums[4] = {};
            for (int j = 0; j < d; ++j) {
                // Rows beyond an edge repeat the edge row. At y = 0 with d = 3, rows -1, 0, 1
                // become 0, 0, 1, so d² samples are still summed and the divisor holds everywhere.
                const int row = std::clamp(y - half + j, 0, h - 1);
                for (int i = 0; i < d; ++i) {
                    const int col = std::clamp(x - half + i, 0, w - 1);
                    const uint8_t* p = src + (static_cast<std::size_t>(row) * w + col) * 4;
                    for (int c = 0; c < 4; ++c) sums[c] += p[c];
                }
            }
            uint8_t pixel[4];
            // The division truncates. A sum is at most 255 · d², so the quotient fits a byte.
            for (int c = 0; c < 4; ++c) pixel[c] = static_cast<uint8_t>(sums[c] / (static_cast<uint64_t>(d) * d));
            // Copying the bytes keeps the channel order of the source whatever the machine's byte
            // order.
            std::memcpy(dst + static_cast<std::size_t>(y) * w + x, pixel, 4);
        }
    }
}

void BM_boxBlurBitmap(benchmark::State& state) {
    const int d = static_cast<int>(state.range(0));
    std::vector<uint32_t> out(static_cast<std::size_t>(kSide) * kSide);
    for (auto _ : state) {
        boxBlurBitmap(bitmap().data(), out.data(), kSide, kSide, d);
        benchmark::DoNotOptimize(out.data());
        // With the pointer exposed above, this makes the compiler treat the pixels as read, so it
        // cannot drop the writes.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_boxBlurBitmap)->Arg(3)->Arg(15)->Arg(63)->Unit(benchmark::kMillisecond);

void BM_boxBlurWindowLoop(benchmark::State& state) {
    const int d = static_cast<int>(state.range(0));
    std::vector<uint32_t> out(static_cast<std::size_t>(kSide) * kSide);
    for (auto _ : state) {
        naiveBoxBlur(bitmap().data(), out.data(), kSide, kSide, d);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
// One iteration is enough: at d = 63 a single pass reads 512 · 512 · 3969, about 1.04 billion
// pixels.
BENCHMARK(BM_boxBlurWindowLoop)->Arg(3)->Arg(15)->Arg(63)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same blur both ways, timed over a few rounds: the running sums against the window loop.
void BM_boxBlurRatio(benchmark::State& state) {
    const int d = static_cast<int>(state.range(0));
    const int rounds = twk::bench::quick() ? 1 : 3;
    std::vector<uint32_t> out(static_cast<std::size_t>(kSide) * kSide);
    for (auto _ : state) {
        twk::bench::Times running;
        twk::bench::Times naive;
        twk::bench::timeRounds(running, rounds, [&] { boxBlurBitmap(bitmap().data(), out.data(), kSide, kSide, d); });
        twk::bench::timeRounds(naive, rounds, [&] { naiveBoxBlur(bitmap().data(), out.data(), kSide, kSide, d); });
        const std::string suffix = std::to_string(d);
        twk::bench::recordRatio("blur_window_loop_" + suffix, twk::bench::median(naive.wall),
                                "blur_running_sums_" + suffix, twk::bench::median(running.wall), "ms");
    }
}
BENCHMARK(BM_boxBlurRatio)->Arg(15)->Arg(63)->Iterations(1)->Unit(benchmark::kMillisecond);

// 10,000 small arcs, each a few pieces at resolution 4.
const QVBezierPath& longPath() {
    static const QVBezierPath path = [] {
        QVBezierPath p;
        p.moveTo(0, 0);
        for (int i = 0; i < 10'000; ++i) {
            const double x = i * 6.0;
            // Each arc starts where the last one ended: i = 2 runs from (12, 0) to (18, 0), so the
            // curves form one unbroken subpath.
            p.curveTo(x + 1, 5, x + 5, 5, x + 6, 0);
        }
        return p;
    }();
    return path;
}

void BM_QVPath_build_10000(benchmark::State& state) {
    for (auto _ : state) {
        // The object is made inside the loop, so its creation counts in the figure together with
        // build().
        const auto path = QVPath::pathWithCGPath(longPath());
        path->build();
        benchmark::DoNotOptimize(path->distance());
    }
}
BENCHMARK(BM_QVPath_build_10000)->Unit(benchmark::kMillisecond);

}  // namespace
