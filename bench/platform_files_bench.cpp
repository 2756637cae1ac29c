// Atomic file replacement: temporary file, write, fsync, rename, folder fsync.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/fs.hpp"

namespace {

namespace fs = platform::fs;

// A private folder under TMPDIR (or /tmp), removed at the end of the run.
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

void BM_WriteFileAtomically(benchmark::State& state) {
    ScratchFolder folder;
    if (folder.path().empty()) {
        state.SkipWithError("cannot create a scratch folder");
        return;
    }
    const platform::Bytes data(static_cast<size_t>(state.range(0)), 0x5a);
    const auto target = folder.path() / "store.json";
    for (auto _ : state) {
        platform::ErrorPtr error;
        if (!fs::writeFileAtomically(target, std::span<const uint8_t>(data), 0600, &error)) {
            const std::string message = error ? error->localizedDescription() : "write failed";
            state.SkipWithError(message.c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WriteFileAtomically)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
