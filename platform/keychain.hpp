#pragma once

// Password storage: generic items (service, account) and internet items (server, account, port,
// protocol), each holding one secret text.
//
// Matching: in a search, an absent or empty text leaves its attribute out and so matches any value;
// port 0 and protocol 0 likewise match any value. On add, texts are stored as given (absent as the
// empty text), port and protocol as given (0 included). A search matching several items gives one of
// them. Items of one class are never found by a search of the other class.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/oslog.hpp"

namespace platform::keychain {

// Names one stored item; opaque to callers (the Secret Service store uses the item's D-Bus object path).
struct ItemRef {
    std::string text;

    bool empty() const { return text.empty(); }
    friend bool operator==(const ItemRef&, const ItemRef&) = default;
};

enum class ItemClass { Generic, Internet };

struct GenericQuery {
    std::optional<std::string> service;
    std::optional<std::string> account;
};

struct InternetQuery {
    std::optional<std::string> server;
    std::optional<std::string> account;
    uint16_t port = 0;
    uint32_t protocol = 0;
};

// A found item: its reference, attributes and secret. Generic items leave server, port and protocol
// empty; internet items leave service empty.
struct Item {
    ItemRef ref;
    ItemClass itemClass = ItemClass::Generic;
    std::string service;
    std::string server;
    std::string account;
    uint16_t port = 0;
    uint32_t protocol = 0;
    std::string secret;
};

// The primitive operations. Every failure of a search reads as "not found"; every failed write
// answers false. Implementations are safe to call from any thread.
class Store {
public:
    virtual ~Store() = default;

    virtual std::optional<Item> findGeneric(const GenericQuery& query) = 0;
    // Every generic item of the service (an absent or empty service: of any service).
    virtual std::vector<Item> listGeneric(const std::optional<std::string>& service) = 0;
    // False when an item with exactly these attributes exists already.
    virtual bool addGeneric(std::string_view service, std::string_view account, std::string_view secret) = 0;

    virtual std::optional<Item> findInternet(const InternetQuery& query) = 0;
    // False when an item with exactly these attributes exists already.
    virtual bool addInternet(std::string_view server, std::string_view account, uint16_t port, uint32_t protocol,
                             std::string_view secret) = 0;

    // Replaces the secret of an item, leaving its attributes.
    virtual bool replaceSecret(const ItemRef& ref, std::string_view secret) = 0;
    virtual bool remove(const ItemRef& ref) = 0;
};

using StorePtr = std::shared_ptr<Store>;

// An in-memory store (tests); a search matching several items gives the oldest.
StorePtr makeMemoryStore();

// The desktop keyring through the Secret Service (libsecret), in the default collection. Items of
// other programs are never found or touched.
StorePtr makeSecretServiceStore();

// The process's store: the Secret Service store unless another was set.
StorePtr defaultStore();
// Replaces the process's store (tests install a memory store); null restores the Secret Service store.
void setDefaultStore(StorePtr store);

// The stores' log lines (level 1 Debug, 4 Warning, 8 ERROR), as the module "Keychain".
inline void log(int32_t level, std::string_view text) { logModuleLine("Keychain", level, text); }

}  // namespace platform::keychain
