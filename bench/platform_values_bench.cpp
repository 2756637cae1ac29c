// Lenient accessors over a large reply, and the parse and dump around them.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/value.hpp"

namespace {

using platform::Value;
namespace json = platform::json;

constexpr int kEntries = 10'000;

// A server list as a reply brings it: numbers sent as numbers and as strings, flags as text.
const Value& reply() {
    // Built on the first call and never freed, so the benchmarks share one tree and no time goes
    // into destroying it at exit.
    static const Value* value = [] {
        auto* v = new Value{{"servers", Value::array()}};
        // This reference stays good through the loop because nothing more is added to the outer
        // object.
        auto& servers = (*v)["servers"];
        for (int i = 0; i < kEntries; ++i) {
            // Entry 21, for example, has port "1045", load 0.21, enabled "YES" and premium true.
            // With 10,000 entries the port never wraps; the highest is 11023.
            servers.push_back({{"id", i},
                               {"name", "server-" + std::to_string(i)},
                               {"port", std::to_string(1024 + i % 60000)},
                               {"load", (i % 100) / 100.0},
                               {"enabled", i % 3 == 0 ? "YES" : "no"},
                               {"premium", i % 7 == 0},
                               {"country", "NP"}});
        }
        return v;
    }();
    return *value;
}

void BM_LenientAccessors(benchmark::State& state) {
    const Value& r = reply();
    for (auto _ : state) {
        int64_t sum = 0;
        const Value* servers = json::find(r, "servers");
        // Both checks come before the loop dereferences the pointer, and a reply without an array
        // ends the run with an error.
        if (servers == nullptr || json::asArray(*servers) == nullptr) {
            state.SkipWithError("no servers");
            break;
        }
        for (const Value& server : *servers) {
            sum += json::asInt(server, "id").value_or(0);
            sum += json::asInt32(server, "port").value_or(0);
            // The cast truncates, so a load of 0.29 may add 28 rather than 29; the sum only has to
            // depend on each result.
            sum += static_cast<int64_t>(json::asDouble(server, "load").value_or(0) * 100);
            sum += json::asBool(server, "enabled").value_or(false);
            sum += json::asBool(server, "premium").value_or(false);
            sum += static_cast<int64_t>(json::asString(server, "name").value_or("").size());
            // No entry has this key, so this times a failed lookup and adds 0.
            sum += json::asInt(server, "missing").value_or(0);
        }
        benchmark::DoNotOptimize(sum);
    }
    // An item is one server, which stands for seven accessor calls.
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_LenientAccessors)->Unit(benchmark::kMillisecond);

void BM_ParseReply(benchmark::State& state) {
    // Dumped once ahead of the loop, so only parsing is timed.
    const std::string text = json::dump(reply());
    for (auto _ : state) {
        platform::ErrorPtr error;
        auto v = json::parse(text, &error);
        // The parsed tree is destroyed at the end of each pass, so freeing it is part of the
        // measured time.
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseReply)->Unit(benchmark::kMillisecond);

void BM_DumpReply(benchmark::State& state) {
    // Fetched before the loop to keep a first-time build of the tree out of the timing.
    const Value& r = reply();
    for (auto _ : state) {
        std::string text = json::dump(r);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_DumpReply)->Unit(benchmark::kMillisecond);

}  // namespace
