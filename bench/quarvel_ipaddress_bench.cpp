// Parsing and formatting one address per call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarvel/QVIPAddress.hpp"

namespace {

// Times addressWithString on a fixed list of texts, one of them not an address, and
// stringValueWithOptions on an address parsed before the loop. The benchmark argument is an index
// into this list, so its length and the registered range must agree.
const std::vector<std::string>& texts() {
    static const auto* list = new std::vector<std::string>{
        "10.0.0.1",   "192.168.178.23/24", "255.255.255.255",          "2001:db8::1",
        "fe80::1/64", "::ffff:1.2.3.4",    "2001:db8:85a3::8a2e:370:7334/48", "not an address",
    };
    return *list;
}

void BM_AddressWithString(benchmark::State& state) {
    const std::string& text = texts()[static_cast<size_t>(state.range(0))];
    state.SetLabel(text);
    for (auto _ : state) {
        std::optional<QVIPAddress> address = QVIPAddress::addressWithString(text);
        benchmark::DoNotOptimize(address);
    }
}
// Both ends are included, so 0 to 7 covers the eight texts; a longer list needs a higher end.
BENCHMARK(BM_AddressWithString)->DenseRange(0, 7);

void BM_StringValueWithOptions(benchmark::State& state) {
    const char* text = state.range(0) == 0 ? "192.168.178.23/24" : "2001:db8:85a3::8a2e:370:7334/48";
    const auto options = static_cast<int32_t>(state.range(1));
    std::optional<QVIPAddress> address = QVIPAddress::addressWithString(text);
    // The loop dereferences the optional, so a failed parse must leave here.
    if (!address.has_value()) {
        state.SkipWithError("no address");
        return;
    }
    state.SetLabel(fmt::format("{} options {}", text, options));
    for (auto _ : state) {
        std::optional<std::string> formatted = address->stringValueWithOptions(options);
        benchmark::DoNotOptimize(formatted);
    }
}
// Two addresses times three option sets give six runs; the legacy netmask adds a seventh, for the
// IPv4 text only.
BENCHMARK(BM_StringValueWithOptions)
    ->ArgsProduct({{0, 1}, {0, QVIPAddressSuppressNetmask, QVIPAddressExpandIPv6 | QVIPAddressSuppressNetmask}})
    ->Args({0, QVIPAddressLegacyNetmask});

}  // namespace
