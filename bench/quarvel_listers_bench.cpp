// Reading the whole process table, as the helper does each time it looks for its children.
#include <benchmark/benchmark.h>

#include "quarvel/QVSystemInfo.hpp"

namespace {

void BM_RunningProcesses(benchmark::State& state) {
    size_t count = 0;
    for (auto _ : state) {
        auto processes = QVProcessLister::runningProcesses();
        count = processes.size();
        benchmark::DoNotOptimize(processes);
    }
    state.counters["processes"] = static_cast<double>(count);
}
BENCHMARK(BM_RunningProcesses)->Unit(benchmark::kMillisecond);

}  // namespace
