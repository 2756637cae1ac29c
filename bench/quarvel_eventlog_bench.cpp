// Event log: cost of a QVLog call, of one batch pass, of shortening a 4 MiB log, and its rate into a
// file against spdlog's asynchronous file logger.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

// Events per second into the log file, from 4 threads, against spdlog's asynchronous file logger with
// the same lines. Each side: a warm-up round and 3 timed rounds, each from the start of the threads
// until every line is in its file; medians. Both files must then hold every line.
constexpr int kRateThreads = 4;
constexpr int kRateRounds = 3;

int64_t linesPerThread() { return twk::bench::quick() ? 50000 : 250000; }

// The number of line feeds in the file.
int64_t countLines(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    int64_t lines = 0;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        lines += std::count(buffer, buffer + in.gcount(), '\n');
    }
    return lines;
}

template <class Fn>
void fromThreads(Fn&& logLine) {
    std::vector<std::thread> threads;
    const int64_t n = linesPerThread();
    for (int t = 0; t < kRateThreads; ++t) {
        threads.emplace_back([&logLine, t, n] {
            for (int64_t i = 0; i < n; ++i) logLine(i, t);
        });
    }
    for (auto& thread : threads) thread.join();
}

void BM_EventLogToSpdlogRatio(benchmark::State& state) {
    if (scratch().path().empty()) {
        state.SkipWithError("cannot create a scratch folder");
        return;
    }
    discardUnifiedLog();
    const auto ourFile = scratch().path() / "rate-ours.log";
    const auto spdlogFile = scratch().path() / "rate-spdlog.log";
    const int64_t expected = linesPerThread() * kRateThreads;
    twk::bench::Times ours, reference;
    bool complete = true;
    for (auto _ : state) {
        twk::bench::timeRounds(ours, kRateRounds, [&] {
            std::error_code ec;
            std::filesystem::remove(ourFile, ec);
            QVEventLog log;
            log.setLogFilePath(ourFile);
            log.setLogDestination(kQVLogDestinationFile);
            fromThreads([&log](int64_t i, int t) {
                log.logEvent(std::make_shared<const QVEvent>(2, fmt::format("Benchmark line {} of thread {}", i, t)));
            });
            log.flush();
            complete = complete && countLines(ourFile) == expected;
        });
        twk::bench::timeRounds(reference, kRateRounds, [&] {
            std::error_code ec;
            std::filesystem::remove(spdlogFile, ec);
            spdlog::init_thread_pool(8192, 1);
            auto logger = spdlog::basic_logger_mt<spdlog::async_factory>("bench", spdlogFile.string());
            logger->set_pattern("%Y-%m-%d %H:%M:%S %z\t%l\t%v");
            fromThreads([&logger](int64_t i, int t) { logger->info("Benchmark line {} of thread {}", i, t); });
            logger.reset();
            spdlog::shutdown();
            complete = complete && countLines(spdlogFile) == expected;
        });
    }
    std::error_code ec;
    std::filesystem::remove(ourFile, ec);
    std::filesystem::remove(spdlogFile, ec);
    if (!complete) {
        state.SkipWithError("a log file misses lines");
        return;
    }
    const double oursRate = static_cast<double>(expected) / (twk::bench::median(ours.wall) / 1e3);
    const double spdlogRate = static_cast<double>(expected) / (twk::bench::median(reference.wall) / 1e3);
    state.counters["ours_per_s"] = oursRate;
    state.counters["spdlog_per_s"] = spdlogRate;
    twk::bench::recordRatio("eventlog_rate", oursRate, "spdlog_rate", spdlogRate, "per_s");
}
BENCHMARK(BM_EventLogToSpdlogRatio)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
