// The main of every Google Benchmark program of the suite: the rows, then the result lines the rows
// recorded (figure, ratio, skipped), in the order recorded.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/bench_support.hpp"

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    std::fflush(stdout);
    for (const std::string& line : twk::bench::takeRecordedLines()) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    benchmark::Shutdown();
    return 0;
}
