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
    if (!twk_fuzz::putFile(dir / "proxies.json", bytes, 0600)) std::abort();
    {
        TWKProxyCollection store(dir);
        (void)store.orderedProxies();
    }
    const fs::path prefs = dir / "network-preferences.json";
    if (!twk_fuzz::putFile(prefs, bytes, 0600)) std::abort();
    if (auto handle = platform::scprefs::Preferences::create("fuzz", prefs, nullptr)) {
        for (const char* key : {"CurrentSet", "Sets", "NetworkServices"}) (void)handle->getValue(key);
    }
    // Whatever the loaders moved aside or wrote goes, so the next input finds only its own files.
    twk_fuzz::removeAllBut(dir, {"proxies.json", "network-preferences.json"});
    // Once per batch the inputs' log events leave the pool and the main-queue jobs they posted run,
    // so the batch's leak check finds everything they allocated freed.
    twk_fuzz::endOfInput([] {
        QVEventLog::sharedEventLog().flush();
        platform::dispatch::drainMain();
    });
    return 0;
}
