// Atomic file replacement: temporary file, write, fsync, rename, folder fsync.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/fs.hpp"

#include "bench_support.hpp"

namespace {

namespace fs = platform::fs;

using twk::bench::ScratchFolder;

void BM_WriteFileAtomically(benchmark::State& state) {
    ScratchFolder folder;
    // Joining an empty path with the name below would give plain "store.json", a file in the
    // working directory.
    if (folder.path().empty()) {
        state.SkipWithError("cannot create a scratch folder");
        return;
    }
    const platform::Bytes data(static_cast<size_t>(state.range(0)), 0x5a);
    const auto target = folder.path() / "store.json";
    // The target stays the same, so from the second pass on each write replaces an existing file.
    for (auto _ : state) {
        platform::ErrorPtr error;
        if (!fs::writeFileAtomically(target, std::span<const uint8_t>(data), 0600, &error)) {
            // A failed write may leave the error null, hence the fallback text.
            const std::string message = error ? error->localizedDescription() : "write failed";
            state.SkipWithError(message.c_str());
            // A range-for over the state has to be left explicitly after SkipWithError.
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WriteFileAtomically)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
