// Event log: cost of a QVLog call, of one batch pass, and of shortening a 4 MiB log.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/console.hpp"

#include "bench_support.hpp"
#include "platform/oslog.hpp"
#include "quarvel/QVEventLog.hpp"
#include "quarvel/QVLog.hpp"

namespace {

using twk::bench::ScratchFolder;

ScratchFolder& scratch() {
    static ScratchFolder folder;
    return folder;
}

// The unified-log copy is mapped and handed over but dropped at the sink, so a run does not flood
// the system log; syslog(3) itself is not part of the figure.
void discardUnifiedLog() {
    platform::OSLog::setSinkForTesting([](platform::OSLogType, int, std::string_view, std::string_view,
                                          std::string_view) {});
}

// QVLog from 1 and 8 threads into the shared log with destinations 5 (file and unified log).
void BM_QVLog(benchmark::State& state) {
    if (state.thread_index() == 0) {
        discardUnifiedLog();
        QVEventLog& log = QVEventLog::sharedEventLog();
        log.setLogFilePath(scratch().path() / "shared.log");
        log.setLogDestination(kQVLogDestinationFile | kQVLogDestinationOSLog);
    }
    int64_t i = 0;
    for (auto _ : state) {
        QVLog(2, "Benchmark line {} of thread {}", i++, state.thread_index());
    }
    if (state.thread_index() == 0) {
        QVEventLog::sharedEventLog().flush();
        std::error_code ec;
        std::filesystem::remove(scratch().path() / "shared.log", ec);
    }
}
BENCHMARK(BM_QVLog)->Threads(1)->Threads(8)->Iterations(100000)->UseRealTime();

// One pass over a batch of 1,000 events, appended to the log file.
void BM_BatchPass1000(benchmark::State& state) {
    if (scratch().path().empty()) {
        state.SkipWithError("cannot create a scratch folder");
        return;
    }
    const auto path = scratch().path() / "batch.log";
    QVEventLog log;
    log.setLogFilePath(path);
    log.setLogDestination(kQVLogDestinationFile);
    log.setPoolDelay(3600);  // only flush runs passes
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        std::filesystem::remove(path, ec);
        for (int i = 0; i < 1000; ++i) {
            log.logEvent(std::make_shared<const QVEvent>(2, fmt::format("Batch event number {}", i)));
        }
        state.ResumeTiming();
        log.flush();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_BatchPass1000)->Unit(benchmark::kMicrosecond);

// shortenLogFileToNumberOfBytes of a 4 MiB log to 1 MiB.
void BM_ShortenLogFile4MiB(benchmark::State& state) {
    if (scratch().path().empty()) {
        state.SkipWithError("cannot create a scratch folder");
        return;
    }
    const auto path = scratch().path() / "shorten.log";
    std::string line = "2026-01-02 03:04:05 +0000\tNotice\tA line of the log that is about seventy bytes\n";
    std::string content;
    while (content.size() < (4u << 20)) content += line;
    content.resize(4u << 20);

    // Each shortening writes a console line; keep them out of the output and the system log.
    platform::console::setSinkForTesting([](std::string_view) {});
    QVEventLog log;
    log.setLogFilePath(path);
    log.setLogDestination(kQVLogDestinationFile);
    for (auto _ : state) {
        state.PauseTiming();
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << content;
        }
        state.ResumeTiming();
        platform::ErrorPtr error;
        if (!log.shortenLogFileToNumberOfBytes(1u << 20, &error)) {
            state.SkipWithError("shortening failed");
            break;
        }
    }
    platform::console::setSinkForTesting(nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_ShortenLogFile4MiB)->Unit(benchmark::kMillisecond);

}  // namespace
