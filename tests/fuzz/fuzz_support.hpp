#pragma once

// What the fuzz targets share: console lines kept in memory instead of standard error and syslog,
// the per-input clean-up and leak check done once per batch of inputs, and a scratch folder on a
// memory file system when there is one, with its input files written in place.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/console.hpp"

// Present when the program runs with AddressSanitizer or LeakSanitizer.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace twk_fuzz {

// A batch: this many inputs, or fewer when the process has used this much processor time. The fuzzing
// engine's own leak check (an extra run and a heap scan whenever an input ends with more allocations
// than frees) is off in scripts/fuzz; instead every batch ends with the work that frees what the
// inputs left pending and one leak check, which aborts on a leak. A leak check scans the whole heap,
// the engine's corpus included, so batches are long: a leak is found all the same, at the end of the
// batch it happened in.
inline constexpr size_t kInputsPerBatch = 1 << 20;
inline constexpr double kBatchProcessorSeconds = 10;
// The processor time is read every this many inputs (it costs a system call).
inline constexpr size_t kInputsPerClockRead = 256;

inline double processorSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Call at the end of every input. `settle` frees what the inputs left pending (the event log's
// batch, the main queue's jobs); it runs once per batch, before the leak check.
inline void endOfInput(const std::function<void()>& settle = {}) {
    static size_t inputs = 0;
    static double due = processorSeconds() + kBatchProcessorSeconds;
    ++inputs;
    if (inputs < kInputsPerBatch && (inputs % kInputsPerClockRead != 0 || processorSeconds() < due)) return;
    inputs = 0;
    if (settle) settle();
    if (__lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0) std::abort();
    due = processorSeconds() + kBatchProcessorSeconds;
}

// Console lines go nowhere: a parser that logs each bad byte would otherwise spend its time in
// write(2) and syslog(3). Call once, before the first input.
inline void quietConsole() {
    platform::console::setSinkForTesting([](std::string_view) {});
}

// Puts the input's bytes in a file of the scratch folder: the file is overwritten in place (truncated
// and written, mode set), as nothing else reads it meanwhile; an atomic replacement with its fsyncs
// would cost the input several times what the parser does.
inline bool putFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    return ::close(fd) == 0 && ok;
}

// Removes every entry of the folder but those named in `keep` (what a loader moved aside, what it
// wrote), so each input starts from the same folder: one listing, and no removal when nothing is new.
inline void removeAllBut(const std::filesystem::path& folder, std::initializer_list<std::string_view> keep) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
        // Mostly a plain file (one unlink); a folder goes with what it holds.
        if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) continue;
        std::error_code ec;
        std::filesystem::remove_all(folder / name, ec);
    }
    ::closedir(dir);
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
