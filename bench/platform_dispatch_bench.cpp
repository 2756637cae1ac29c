// Throughput of async jobs on a serial and on a concurrent queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "platform/dispatch.hpp"

namespace {

using namespace platform::dispatch;

// Submits state.range(0) jobs per iteration and waits until all have run.
void runAsyncBatch(benchmark::State& state, const QueuePtr& queue) {
    // Must be at least 1: a batch of 0 jobs would never signal, and the wait below would block for
    // good.
    const int64_t jobs = state.range(0);
    std::atomic<int64_t> ran{0};
    Semaphore done;
    for (auto _ : state) {
        // A plain reset is enough here, since the previous wait ended only after every job of that
        // batch had done its increment.
        ran = 0;
        for (int64_t i = 0; i < jobs; ++i)
            queue->async([&] {
                // Each increment yields a distinct value, so even with jobs running side by side
                // exactly one sees the total: of 1000 jobs, the one that gets 1000 signals.
                if (++ran == jobs) done.signal();
            });
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * jobs);
}

void BM_SerialQueueAsync(benchmark::State& state) {
    QueuePtr queue = serialQueue("bench.serial");
    runAsyncBatch(state, queue);
}
// Time blocked in the wait is not CPU time of this thread, so wall-clock time is used.
BENCHMARK(BM_SerialQueueAsync)->Arg(1000)->Arg(10000)->UseRealTime();

void BM_ConcurrentQueueAsync(benchmark::State& state) {
    QueuePtr queue = concurrentQueue("bench.concurrent");
    runAsyncBatch(state, queue);
}
BENCHMARK(BM_ConcurrentQueueAsync)->Arg(1000)->Arg(10000)->UseRealTime();

void BM_ConcurrentQueueAsyncWidth8(benchmark::State& state) {
    QueuePtr queue = concurrentQueue("bench.concurrent8", 8);
    runAsyncBatch(state, queue);
}
BENCHMARK(BM_ConcurrentQueueAsyncWidth8)->Arg(1000)->Arg(10000)->UseRealTime();

}  // namespace
