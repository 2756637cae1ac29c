#pragma once

// What the fuzz targets share: console lines kept in memory instead of standard error and syslog,
// the per-input clean-up and leak check done once per batch of inputs, and a scratch folder on a
// memory file system when there is one.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/console.hpp"

// Present when the program runs with AddressSanitizer or LeakSanitizer.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace twk_fuzz {

// A batch: this many inputs, or fewer when this much time has passed. The fuzzing engine's own leak
// check (an extra run and a heap scan whenever an input ends with more allocations than frees) is off
// in scripts/fuzz; instead every batch ends with the work that frees what the inputs left pending and
// one leak check, which aborts on a leak.
inline constexpr size_t kInputsPerBatch = 4096;
inline constexpr std::chrono::seconds kBatchTime{10};

// Call at the end of every input. `settle` frees what the inputs left pending (the event log's
// batch, the main queue's jobs); it runs once per batch, before the leak check.
inline void endOfInput(const std::function<void()>& settle = {}) {
    static size_t inputs = 0;
    static auto due = std::chrono::steady_clock::now() + kBatchTime;
    if (++inputs % kInputsPerBatch != 0 && std::chrono::steady_clock::now() < due) return;
    inputs = 0;
    due = std::chrono::steady_clock::now() + kBatchTime;
    if (settle) settle();
    if (__lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0) std::abort();
}

// Console lines go nowhere: a parser that logs each bad byte would otherwise spend its time in
// write(2) and syslog(3). Call once, before the first input.
inline void quietConsole() {
    platform::console::setSinkForTesting([](std::string_view) {});
}

// A new folder of its own, made once per process: under /dev/shm when that is a folder (so an
// atomic write with its fsync stays in memory), else under the temporary folder.
inline std::filesystem::path makeScratchFolder(std::string_view name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                              ? fs::path("/dev/shm")
                              : fs::temp_directory_path();
    std::string templ = (base / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    return templ;
}

// Removes the scratch folder when the process ends normally (the corpus run, a -runs= run).
class ScratchFolder {
public:
    explicit ScratchFolder(std::string_view name) : path_(makeScratchFolder(name)) {}
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace twk_fuzz
