// Network preferences store: lock, change and commit of a 50-service store.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/scprefs/Applier.h"
#include "platform/scprefs/Preferences.h"
#include "platform/scprefs/Seed.h"

namespace {

namespace scprefs = platform::scprefs;

// One iteration is the whole cycle: lock, copy the services, change each of them, set, commit,
// unlock. Seeding and opening the store happen before the timed loop.
void BM_LockChangeCommit50Services(benchmark::State& state) {
    twk::bench::ScratchFolder scratch;
    const auto store = scratch.path() / "network-preferences.json";
    std::vector<scprefs::Link> links;
    // The number is padded to two digits, giving eth00 to eth49, so the 50 names are distinct.
    for (int i = 0; i < 50; ++i) links.push_back({fmt::format("eth{:02}", i), "Ethernet"});
    if (scprefs::seedIfMissing(store, links) != scprefs::SeedResult::Seeded) {
        state.SkipWithError("could not seed the store");
        return;
    }
    auto prefs = scprefs::Preferences::create("bench", store, std::make_shared<scprefs::RecordingApplier>());
    if (prefs == nullptr) {
        state.SkipWithError("could not open the store");
        return;
    }
    // Written into every service as the port, so each round differs from the one before and has
    // something to commit.
    int64_t round = 0;
    for (auto _ : state) {
        if (!prefs->lock(false)) {
            state.SkipWithError("lock failed");
            return;
        }
        const platform::Value* current = prefs->getValue("NetworkServices");
        if (current == nullptr) {
            state.SkipWithError("store without services");
            return;
        }
        // getValue hands out a pointer to const, so the change is made on a copy and given back
        // through setValue.
        platform::Value services = *current;
        for (auto& [id, service] : services.items()) {
            service["Proxies"]["HTTPPort"] = round;
        }
        prefs->setValue("NetworkServices", std::move(services));
        // There is no return here, so the unlock below runs after a failed commit too.
        if (!prefs->commitChanges()) state.SkipWithError("commit failed");
        prefs->unlock();
        ++round;
    }
    // An item is one full cycle, not one service.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockChangeCommit50Services)->Unit(benchmark::kMillisecond);

}  // namespace
