#pragma once

// Shared pieces of the benchmark suite: a private scratch folder, the quick switch, the round timer,
// medians and percentiles, and the result lines every program prints:
//   figure <name> = <v> <unit>      ratio <a>/<b> = <r>      skipped <name>: <reason>
// The Google Benchmark programs collect the lines during the run and bench_main.cpp prints them after
// the rows; the scenarios print them at once (printLinesAtOnce).
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace twk::bench {

class ScratchFolder {
public:
    ScratchFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/twk-bench-XXXXXX";
        if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
    }
    ~ScratchFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// TWK_BENCH_QUICK=1: the ratio rows and scenarios use their smaller counts.
inline bool quick() {
    const char* value = std::getenv("TWK_BENCH_QUICK");
    return value != nullptr && std::string_view(value) == "1";
}

// ---- Timing ----

// Wall-clock and CPU milliseconds of each timed round.
struct Times {
    std::vector<double> wall, cpu;
};

inline double processCPUMilliseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// One untimed warm-up round, then `rounds` timed rounds.
template <class Fn>
void timeRounds(Times& times, int rounds, Fn&& fn) {
    fn();
    for (int i = 0; i < rounds; ++i) {
        const auto wall0 = std::chrono::steady_clock::now();
        const double cpu0 = processCPUMilliseconds();
        fn();
        times.cpu.push_back(processCPUMilliseconds() - cpu0);
        const auto wall = std::chrono::steady_clock::now() - wall0;
        times.wall.push_back(std::chrono::duration<double, std::milli>(wall).count());
    }
}

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The nearest-rank percentile (p in 0..100).
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
    const size_t index = rank < 1 ? 0 : std::min(values.size() - 1, static_cast<size_t>(rank) - 1);
    return values[index];
}

// Microseconds since `start`.
inline double microsecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// ---- Result lines ----

namespace detail {
struct Lines {
    std::mutex mutex;
    std::vector<std::string> collected;
    bool atOnce = false;
};
inline Lines& lines() {
    static Lines instance;
    return instance;
}
inline void emit(std::string line) {
    Lines& l = lines();
    std::lock_guard guard(l.mutex);
    if (l.atOnce) {
        std::fputs((line + "\n").c_str(), stdout);
        std::fflush(stdout);
    } else {
        l.collected.push_back(std::move(line));
    }
}
// Negative or not-a-number values cannot be a figure; they print as 0.
inline double printable(double value) { return std::isfinite(value) && value > 0 ? value : 0.0; }
}  // namespace detail

// The scenarios: every line goes to standard output as it is recorded.
inline void printLinesAtOnce() {
    std::lock_guard guard(detail::lines().mutex);
    detail::lines().atOnce = true;
}

// The collected lines in the order recorded (emptied).
inline std::vector<std::string> takeRecordedLines() {
    std::lock_guard guard(detail::lines().mutex);
    return std::exchange(detail::lines().collected, {});
}

// unit: ms, us, per_s, MiB, count or Mbps (10^6 bits per second).
inline void recordFigure(std::string_view name, double value, std::string_view unit) {
    detail::emit(fmt::format("figure {} = {:.1f} {}", name, detail::printable(value), unit));
}

inline void recordSkipped(std::string_view name, std::string_view reason) {
    detail::emit(fmt::format("skipped {}: {}", name, reason));
}

// Both figures and then their quotient a/b. A zero denominator has no ratio: the pair is skipped.
inline void recordRatio(std::string_view a, double aValue, std::string_view b, double bValue, std::string_view unit) {
    const double av = detail::printable(aValue), bv = detail::printable(bValue);
    if (bv <= 0) {
        recordSkipped(fmt::format("{}/{}", a, b), fmt::format("{} measured as zero", b));
        return;
    }
    recordFigure(a, av, unit);
    recordFigure(b, bv, unit);
    detail::emit(fmt::format("ratio {}/{} = {:.2f}", a, b, av / bv));
}

}  // namespace twk::bench
