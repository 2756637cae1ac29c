// The readers of stored JSON: the server store's loader and the network preferences store's, each
// given the bytes as a file's text through the parse-and-check its file loader calls. What the loaders
// do with the file itself (opening, limits, moving an unreadable file aside) is covered by the stores'
// own tests.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/dispatch.hpp"
#include "platform/keychain.hpp"
#include "platform/scprefs/Preferences.h"
#include "quarvel/QVEventLog.hpp"
#include "src/core/TWKProxyCollection.hpp"
#include "src/core/TWKProxyPasswords.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// One server store for the process, without a folder (nothing is read from or written to disk): each
// text that loads replaces its whole list, one that does not leaves it alone.
TWKProxyCollection& serverStore() {
    static TWKProxyCollection* const store = [] {
        platform::dispatch::detail::recordMainThread();  // this thread drains the main queue
        twk_fuzz::quietConsole();
        QVEventLog::sharedEventLog().setMaxEvents(64);
        QVEventLog::sharedEventLog().setLogDestination(0);
        // Passwords are filled from a keychain in memory holding one item, of the server "de1".
        auto keychain = platform::keychain::makeMemoryStore();
        keychain->addGeneric(kTWKProxyPasswordsKeychainService,
                             TWKProxyPasswords::accountForEntry("de1", 1, "HTTPPW"), "secret");
        platform::keychain::setDefaultStore(std::move(keychain));
        return new TWKProxyCollection(std::filesystem::path());
    }();
    return *store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TWKProxyCollection& store = serverStore();
    // The network preferences store: its top-level keys, as a handle's reads look them up.
    if (auto tree = platform::scprefs::Preferences::parseStoreText(text)) {
        for (const char* key : {"CurrentSet", "Sets", "NetworkServices"}) (void)platform::json::find(*tree, key);
    }
    // The server store, with the error its file loader logs.
    platform::ErrorPtr error;
    if (store.loadFromJSONText(text, &error)) (void)store.orderedProxies();
    // Once per batch the inputs' log events leave the pool and the main-queue jobs they posted run,
    // so the batch's leak check finds everything they allocated freed.
    twk_fuzz::endOfInput([] {
        QVEventLog::sharedEventLog().flush();
        platform::dispatch::drainMain();
    });
    return 0;
}
