// The server store's load and save of 10,000 servers, against parsing and dumping the same file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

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
                            {"shortName", "s" + std::to_string(i)},
                            {"displayName", "Server " + std::to_string(i)},
                            {"hostname", "s" + std::to_string(i) + ".example.net"},
                            {"IP", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)},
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
                            {"HTTPPW", "password-" + std::to_string(i)}}}};
            Value vpn = {
                {"serviceType", 4},
                {"configDict",
                 {{"client", true}, {"proto", "udp"}, {"port", 1194}, {"ca", kPEM}, {"cert", kPEM}, {"key", kPEM}}},
                {"configuration_mode", 0}};
            list.push_back({{"proxyType", 4},
                            {"displayName", "User " + std::to_string(i)},
                            {"hostname", "u" + std::to_string(i) + ".example.org"},
                            {"order", 2000 + i},
                            {"services", {http, vpn}}});
        }
        platform::fs::writeJSONAtomically(storeFolder / "proxies.json", list, 0600);
        // One load and save puts the file in the form the store keeps.
        TWKProxyCollection store(storeFolder);
        store.writeToDiskRetErr();
    }
};

Environment& environment() {
    static Environment* env = new Environment;
    return *env;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void storeLoadAndWrite(TWKProxyCollection& store) {
    platform::ErrorPtr error;
    if (!store.loadFromDiskRetErr(&error) || !store.writeToDiskRetErr(&error)) std::abort();
}

void baselineParseAndDump(const std::filesystem::path& file) {
    auto bytes = platform::fs::readFile(file);
    if (!bytes) std::abort();
    auto value = platform::json::parse(*bytes, nullptr);
    if (!value) std::abort();
    std::string text = platform::json::dump(*value, platform::json::DumpStyle::Pretty);
    benchmark::DoNotOptimize(text);
}

void BM_ServerStoreLoadAndWrite(benchmark::State& state) {
    TWKProxyCollection store(environment().storeFolder);
    for (auto _ : state) storeLoadAndWrite(store);
}
BENCHMARK(BM_ServerStoreLoadAndWrite)->Unit(benchmark::kMillisecond);

void BM_BaselineParseAndPrettyDump(benchmark::State& state) {
    const auto file = environment().storeFolder / "proxies.json";
    for (auto _ : state) baselineParseAndDump(file);
}
BENCHMARK(BM_BaselineParseAndPrettyDump)->Unit(benchmark::kMillisecond);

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

// Both in each iteration, so the ratio compares like with like.
void BM_ServerStoreToBaselineRatio(benchmark::State& state) {
    TWKProxyCollection store(environment().storeFolder);
    const auto file = environment().storeFolder / "proxies.json";
    double storeTime = 0;
    double baselineTime = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        storeLoadAndWrite(store);
        auto t1 = std::chrono::steady_clock::now();
        baselineParseAndDump(file);
        auto t2 = std::chrono::steady_clock::now();
        storeTime += seconds(t1 - t0);
        baselineTime += seconds(t2 - t1);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["store_ms"] = storeTime / n * 1000;
    state.counters["baseline_ms"] = baselineTime / n * 1000;
    state.counters["ratio"] = baselineTime > 0 ? storeTime / baselineTime : 0;
}
BENCHMARK(BM_ServerStoreToBaselineRatio)->Unit(benchmark::kMillisecond);

}  // namespace
