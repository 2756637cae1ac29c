// Cost of one post delivered synchronously to 100 observers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/notifications.hpp"

namespace {

inline constexpr std::string_view kTWKBenchNotification{"kTWKBenchNotification"};
inline constexpr std::string_view kTWKBenchOtherNotification{"kTWKBenchOtherNotification"};

void BM_PostToObservers(benchmark::State& state) {
    platform::NotificationCenter center;
    const int64_t observers = state.range(0);
    int64_t calls = 0;
    std::vector<platform::Token> tokens;
    // Two registrations per index, so 100 observers give 200 tokens. The vector is declared after
    // the center and the counter, so it is destroyed while both still exist.
    tokens.reserve(static_cast<size_t>(observers) * 2);
    for (int64_t i = 0; i < observers; ++i) {
        // The counter is captured by reference and is not atomic, which relies on delivery being
        // synchronous.
        tokens.push_back(center.addObserver(std::string(kTWKBenchNotification), nullptr, nullptr,
                                            [&calls](const platform::Notification&) { ++calls; }));
        // As many observers of another name, which a post has to skip.
        tokens.push_back(center.addObserver(std::string(kTWKBenchOtherNotification), nullptr, nullptr,
                                            [&calls](const platform::Notification&) { ++calls; }));
    }
    for (auto _ : state) {
        // The payload is built before delivery, so it carries the count of earlier calls: 0 on the
        // first post, 100 on the second.
        center.post(kTWKBenchNotification, nullptr, platform::UserInfo{{"count", calls}});
    }
    benchmark::DoNotOptimize(calls);
    // Counts matching deliveries only, 100 per post, not the skipped observers.
    state.SetItemsProcessed(state.iterations() * observers);
}
BENCHMARK(BM_PostToObservers)->Arg(100);

}  // namespace
