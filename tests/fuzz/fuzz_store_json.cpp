// The readers of stored JSON: the server store's loader and the network preferences store, each given
// the bytes as its file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/scprefs/Preferences.h"
#include "platform/dispatch.hpp"
#include "quarvel/QVEventLog.hpp"
#include "src/core/TWKProxyCollection.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& folder() {
    static const twk_fuzz::ScratchFolder dir("twk-fuzz-store");
    static const bool ready = [] {
        platform::dispatch::detail::recordMainThread();  // this thread drains the main queue
        twk_fuzz::quietConsole();
        QVEventLog::sharedEventLog().setMaxEvents(64);
        QVEventLog::sharedEventLog().setLogDestination(0);
        return true;
    }();
    (void)ready;
    return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const fs::path& dir = folder();
    // One file serves both readers: the preferences store only reads it (nothing is locked or
    // committed), and it goes first, as the server store moves a file it cannot read aside.
    const fs::path file = dir / "proxies.json";
    if (!twk_fuzz::putFile(file, bytes, 0600)) std::abort();
    if (auto handle = platform::scprefs::Preferences::create("fuzz", file, nullptr)) {
        for (const char* key : {"CurrentSet", "Sets", "NetworkServices"}) {
            // A file that did not load is read again by the next key, to the same end: once is enough.
            if (handle->getValue(key) == nullptr && handle->lastError() != platform::scprefs::Status::Ok) break;
        }
    }
    {
        TWKProxyCollection store(dir);
        (void)store.orderedProxies();
    }
    // What the server store moved aside goes, so the next input finds only its own file.
    if (::access(file.c_str(), F_OK) != 0) twk_fuzz::removeAllBut(dir, {});
    // Once per batch the inputs' log events leave the pool and the main-queue jobs they posted run,
    // so the batch's leak check finds everything they allocated freed.
    twk_fuzz::endOfInput([] {
        QVEventLog::sharedEventLog().flush();
        platform::dispatch::drainMain();
    });
    return 0;
}
