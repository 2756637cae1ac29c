// The server store's load and save of 10,000 servers, against parsing and dumping the same file.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/TWKProxyCollection.hpp"
#include "platform/fs.hpp"
#include "platform/keychain.hpp"
#include "platform/value.hpp"

using platform::Value;

namespace {

constexpr int kOwnServers = 9000;
constexpr int kUserServers = 1000;

const char kPEM[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUJ3Xk4yq1Kj6c0m2y0R4m0cWcY1YwCgYIKoZIzj0EAwIw\n"
    "FjEUMBIGA1UEAwwLVGFybndpY2sgQ0EwHhcNMjYwMTAxMDAwMDAwWhcNMzYwMTAx\n"
    "MDAwMDAwWjAWMRQwEgYDVQQDDAtUYXJud2ljayBDQTBZMBMGByqGSM49AgEGCCqG\n"
    "-----END CERTIFICATE-----\n";

// Private folders for the defaults, the store and the temporary files of this run.
struct Environment {
    twk::bench::ScratchFolder scratch;
    std::filesystem::path storeFolder;

    Environment() {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
            auto dir = scratch.path() / name;
            std::filesystem::create_directories(dir);
            ::setenv(name, dir.c_str(), 1);
        }
        storeFolder = scratch.path() / "store";
        std::filesystem::create_directories(storeFolder);
        platform::keychain::setDefaultStore(platform::keychain::makeMemoryStore());

        Value list = Value::array();
        for (int i = 0; i < kOwnServers; ++i) {
            list.push_back({{"proxyType", 1},
                            {"shortName", fmt::format("s{}", i)},
                            {"displayName", fmt::format("Server {}", i)},
                            {"hostname", fmt::format("s{}.example.net", i)},
                            {"IP", fmt::format("10.0.{}.{}", i / 256, i % 256)},
                            {"ICC", "fr"},
                            {"specLoc", "48.856600 2.352200"},
                            {"order", i},
                            {"serviceTypes", 7}});
        }
        for (int i = 0; i < kUserServers; ++i) {
            Value http = {{"serviceType", 1},
                          {"configDict",
                           {{"HTTPEnable", true},
                            {"HTTPPort", 3128},
                            {"HTTPUsername", "user"},
                            {"HTTPPW", fmt::format("password-{}", i)}}}};
            Value vpn = {
                {"serviceType", 4},
                {"configDict",
                 {{"client", true}, {"proto", "udp"}, {"port", 1194}, {"ca", kPEM}, {"cert", kPEM}, {"key", kPEM}}},
                {"configuration_mode", 0}};
            list.push_back({{"proxyType", 4},
                            {"displayName", fmt::format("User {}", i)},
                            {"hostname", fmt::format("u{}.example.org", i)},
                            {"order", 2000 + i},
                            {"services", {http, vpn}}});
        }
        platform::fs::writeJSONAtomically(storeFolder / "proxies.json", list, 0600);
        // One load and save puts the file in the form the store keeps.
        TWKProxyCollection store(storeFolder);
        store.writeToDiskRetErr();
    }
};

Environment* sharedEnvironment = nullptr;

Environment& environment() {
    if (sharedEnvironment == nullptr) {
        sharedEnvironment = new Environment;
        // Removes the scratch folder (a 12 MB file) when the run ends.
        std::atexit([] { delete sharedEnvironment; });
    }
    return *sharedEnvironment;
}

void storeLoadAndWrite(TWKProxyCollection& store) {
    platform::ErrorPtr error;
    if (!store.loadFromDiskRetErr(&error) || !store.writeToDiskRetErr(&error)) std::abort();
}

// Read, parse, pretty dump and write atomically (as the store's save does: the file and its folder
// synced) beside the store.
void baselineParseAndDump(const std::filesystem::path& file) {
    auto bytes = platform::fs::readFile(file);
    if (!bytes) std::abort();
    auto value = platform::json::parse(*bytes, nullptr);
    if (!value) std::abort();
    std::string text = platform::json::dump(*value, platform::json::DumpStyle::Pretty);
    if (!platform::fs::writeFileAtomically(environment().scratch.path() / "baseline.json", text, 0600)) std::abort();
}

void BM_ServerStoreLoadAndWrite(benchmark::State& state) {
    TWKProxyCollection store(environment().storeFolder);
    for (auto _ : state) storeLoadAndWrite(store);
}
BENCHMARK(BM_ServerStoreLoadAndWrite)->Unit(benchmark::kMillisecond)->MinWarmUpTime(1)->MinTime(2);

void BM_BaselineParseAndPrettyDump(benchmark::State& state) {
    const auto file = environment().storeFolder / "proxies.json";
    for (auto _ : state) baselineParseAndDump(file);
}
BENCHMARK(BM_BaselineParseAndPrettyDump)->Unit(benchmark::kMillisecond)->MinWarmUpTime(1)->MinTime(2);

// The two halves of the store's work.
void BM_ServerStoreLoad(benchmark::State& state) {
    TWKProxyCollection store(environment().storeFolder);
    for (auto _ : state) {
        if (!store.loadFromDiskRetErr()) std::abort();
    }
}
BENCHMARK(BM_ServerStoreLoad)->Unit(benchmark::kMillisecond);

void BM_ServerStoreWrite(benchmark::State& state) {
    TWKProxyCollection store(environment().storeFolder);
    for (auto _ : state) {
        if (!store.writeToDiskRetErr()) std::abort();
    }
}
BENCHMARK(BM_ServerStoreWrite)->Unit(benchmark::kMillisecond);

// The ratio of the first two rows, each side timed on its own as the rows time it: a warm-up round and
// then kRounds timed rounds of the store, then the same for the baseline, never interleaved round by
// round (which slows each side by the other's heap and live objects). Medians of wall-clock and of CPU
// time.
constexpr int kRounds = 3;

using twk::bench::median;

void BM_ServerStoreToBaselineRatio(benchmark::State& state) {
    const auto file = environment().storeFolder / "proxies.json";
    twk::bench::Times storeTimes;
    twk::bench::Times baselineTimes;
    for (auto _ : state) {
        {
            // As in the rows, the store exists only while its side runs.
            TWKProxyCollection store(environment().storeFolder);
            twk::bench::timeRounds(storeTimes, kRounds, [&] { storeLoadAndWrite(store); });
        }
        twk::bench::timeRounds(baselineTimes, kRounds, [&] { baselineParseAndDump(file); });
    }
    const double storeWall = median(storeTimes.wall);
    const double baselineWall = median(baselineTimes.wall);
    const double storeCPU = median(storeTimes.cpu);
    const double baselineCPU = median(baselineTimes.cpu);
    state.counters["store_ms"] = storeWall;
    state.counters["baseline_ms"] = baselineWall;
    state.counters["ratio"] = baselineWall > 0 ? storeWall / baselineWall : 0;
    state.counters["store_cpu_ms"] = storeCPU;
    state.counters["baseline_cpu_ms"] = baselineCPU;
    state.counters["ratio_cpu"] = baselineCPU > 0 ? storeCPU / baselineCPU : 0;
    twk::bench::recordRatio("store_load_save", storeWall, "json_parse_dump", baselineWall, "ms");
    twk::bench::recordFigure("store_load_save_cpu", storeCPU, "ms");
    twk::bench::recordFigure("json_parse_dump_cpu", baselineCPU, "ms");
}
BENCHMARK(BM_ServerStoreToBaselineRatio)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
