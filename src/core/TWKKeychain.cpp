/*
 * Finds, adds, replaces and removes passwords through the process's default keychain store.
 * Changing or deleting an item takes two steps: a lookup yields its reference, and the store then
 * acts on that reference. Outcomes come back as an optional, a bool or a count, so a caller learns
 * that something failed but not why.
 */
#include "core/TWKKeychain.hpp"

#include <string_view>

#include "quarvel/QVLog.hpp"

namespace keychain = platform::keychain;

TWKKeychain::TWKKeychain() {
    // The stores' own lines (an unavailable Secret Service) join the event log.
    QVLogRoutePlatformModules();
}

TWKKeychain& TWKKeychain::sharedKeychain() {
    // Allocated once and not destroyed, so it stays usable while other statics are torn down at
    // exit. The language makes this initialisation thread-safe, so the log routing in the
    // constructor runs once for it.
    static TWKKeychain* shared = new TWKKeychain;
    return *shared;
}

std::optional<std::string> TWKKeychain::passwordForService(const std::optional<std::string>& service,
                                                           const std::optional<std::string>& account,
                                                           keychain::ItemRef* retItemRef) {
    std::optional<keychain::Item> item = keychain::defaultStore()->findGeneric({service, account});
    // Written on both outcomes, so a reference left over from an earlier lookup cannot be mistaken
    // for this one's.
    if (retItemRef != nullptr) *retItemRef = item ? item->ref : keychain::ItemRef{};
    if (!item) return std::nullopt;
    return std::move(item->secret);
}

bool TWKKeychain::storePassword(const std::optional<std::string>& password, const std::optional<std::string>& service,
                                const std::optional<std::string>& account) {
    if (!password) return removePasswordForService(service, account);
    keychain::ItemRef ref;
    // This tests whether an item was found, not whether its text is non-empty, so an item with an
    // empty password is replaced and not added a second time.
    if (passwordForService(service, account, &ref)) {
        return keychain::defaultStore()->replaceSecret(ref, *password);
    }
    return keychain::defaultStore()->addGeneric(service.value_or(""), account.value_or(""), *password);
}

bool TWKKeychain::removePasswordForService(const std::optional<std::string>& service,
                                           const std::optional<std::string>& account) {
    keychain::StorePtr store = keychain::defaultStore();
    std::optional<keychain::Item> item = store->findGeneric({service, account});
    // False covers both a missing item and a failed removal.
    return item && store->remove(item->ref);
}

int64_t TWKKeychain::removeAllPasswordsForService(const std::optional<std::string>& service) {
    keychain::StorePtr store = keychain::defaultStore();
    int64_t count = 0;
    for (const keychain::Item& item : store->listGeneric(service)) {
        // The first failure ends the loop. Items removed before it stay removed, and the count
        // covers just those: if the third of five fails, the result is 2.
        if (!store->remove(item.ref)) {
            QVLog(8, "Unable to delete keychain item. Bailing.");
            break;
        }
        ++count;
    }
    return count;
}

std::optional<std::string> TWKKeychain::inernetPasswordForService(const std::optional<std::string>& server,
                                                                  const std::optional<std::string>& account,
                                                                  uint16_t port, uint32_t protocol,
                                                                  keychain::ItemRef* retItemRef) {
    std::optional<keychain::Item> item = keychain::defaultStore()->findInternet({server, account, port, protocol});
    if (retItemRef != nullptr) *retItemRef = item ? item->ref : keychain::ItemRef{};
    // The reference is already set here, so a caller can tell a found item with an empty password
    // (reference filled, result none) from no item at all.
    if (!item || item->secret.empty()) return std::nullopt;
    return std::move(item->secret);
}

bool TWKKeychain::setInternetPassword(const std::optional<std::string>& password,
                                      const std::optional<std::string>& server,
                                      const std::optional<std::string>& account, uint16_t port, uint32_t protocol) {
    // A missing password is stored as an empty one, not treated as a removal as in storePassword,
    // and inernetPasswordForService then reports it as none. To change an existing item, remove it
    // first.
    return keychain::defaultStore()->addInternet(server.value_or(""), account.value_or(""), port, protocol,
                                                 password.value_or(""));
}

bool TWKKeychain::removeInternetPasswordForService(const std::optional<std::string>& server,
                                                   const std::optional<std::string>& account, uint16_t port,
                                                   uint32_t protocol) {
    keychain::StorePtr store = keychain::defaultStore();
    std::optional<keychain::Item> item = store->findInternet({server, account, port, protocol});
    return item && store->remove(item->ref);
}
