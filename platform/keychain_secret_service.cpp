// The Secret Service store (libsecret), the process's default store and the log hook.
#include <fmt/format.h>

// secret_item_new_for_dbus_path_sync (an item from its reference) is in the paths API.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/keychain.hpp"

namespace platform::keychain {
namespace {

constexpr char kGenericSchemaName[] = "com.dovrekzo.Tarnwick.GenericPassword";
constexpr char kInternetSchemaName[] = "com.dovrekzo.Tarnwick.InternetPassword";

const SecretSchema* genericSchema() {
    static const SecretSchema* schema = [] {
        auto* s = new SecretSchema{};
        s->name = kGenericSchemaName;
        s->flags = SECRET_SCHEMA_NONE;
        s->attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s->attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

const SecretSchema* internetSchema() {
    static const SecretSchema* schema = [] {
        auto* s = new SecretSchema{};
        s->name = kInternetSchemaName;
        s->flags = SECRET_SCHEMA_NONE;
        s->attributes[0] = {"server", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s->attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s->attributes[2] = {"port", SECRET_SCHEMA_ATTRIBUTE_INTEGER};
        s->attributes[3] = {"protocol", SECRET_SCHEMA_ATTRIBUTE_INTEGER};
        return s;
    }();
    return schema;
}

// Integer attributes are signed 32-bit numbers in libsecret; the protocol code keeps its bits.
int32_t protocolAttribute(uint32_t protocol) { return static_cast<int32_t>(protocol); }

// The first failure of the process is a Warning, later ones Debug lines.
void reportUnavailable(std::string_view message) {
    static std::atomic<bool> warned{false};
    const int32_t level = warned.exchange(true) ? 1 : 4;
    log(level, fmt::format("Secret Service unavailable: {}", message));
}

void reportUnavailable(GError* error) {
    reportUnavailable(error != nullptr && error->message != nullptr ? std::string_view(error->message)
                                                                    : std::string_view("unknown error"));
    if (error != nullptr) g_error_free(error);
}

// A string-keyed, string-valued table that owns its texts.
class Attributes {
public:
    Attributes() : table_(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {}
    ~Attributes() { g_hash_table_unref(table_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;

    void set(const char* key, std::string_view value) {
        g_hash_table_replace(table_, g_strdup(key), g_strndup(value.data(), value.size()));
    }
    void setInteger(const char* key, int64_t value) { set(key, std::to_string(value)); }
    GHashTable* get() const { return table_; }

private:
    GHashTable* table_;
};

std::string attributeText(GHashTable* attributes, const char* key) {
    const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, key));
    return value != nullptr ? std::string(value) : std::string();
}

int64_t attributeInteger(GHashTable* attributes, const char* key) {
    const std::string text = attributeText(attributes, key);
    int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

class SecretServiceStore final : public Store {
public:
    std::optional<Item> findGeneric(const GenericQuery& query) override {
        Attributes attributes;
        if (query.service && !query.service->empty()) attributes.set("service", *query.service);
        if (query.account && !query.account->empty()) attributes.set("account", *query.account);
        std::lock_guard lock(mutex_);
        std::vector<Item> items = searchLocked(genericSchema(), attributes, false);
        if (items.empty()) return std::nullopt;
        return std::move(items.front());
    }

    std::vector<Item> listGeneric(const std::optional<std::string>& service) override {
        Attributes attributes;
        if (service && !service->empty()) attributes.set("service", *service);
        std::lock_guard lock(mutex_);
        return searchLocked(genericSchema(), attributes, true);
    }

    bool addGeneric(std::string_view service, std::string_view account, std::string_view secret) override {
        Attributes exact;
        exact.set("service", service);
        exact.set("account", account);
        const std::string serviceText(service), accountText(account), secretText(secret);
        const std::string label = fmt::format("Tarnwick: {} {}", service, account);
        std::lock_guard lock(mutex_);
        if (!absentLocked(genericSchema(), exact)) return false;
        GError* error = nullptr;
        const gboolean stored = secret_password_store_sync(
            genericSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secretText.c_str(), nullptr, &error,
            "service", serviceText.c_str(), "account", accountText.c_str(), nullptr);
        if (!stored) {
            reportUnavailable(error);
            return false;
        }
        return true;
    }

    std::optional<Item> findInternet(const InternetQuery& query) override {
        Attributes attributes;
        if (query.server && !query.server->empty()) attributes.set("server", *query.server);
        if (query.account && !query.account->empty()) attributes.set("account", *query.account);
        if (query.port != 0) attributes.setInteger("port", query.port);
        if (query.protocol != 0) attributes.setInteger("protocol", protocolAttribute(query.protocol));
        std::lock_guard lock(mutex_);
        std::vector<Item> items = searchLocked(internetSchema(), attributes, false);
        if (items.empty()) return std::nullopt;
        return std::move(items.front());
    }

    bool addInternet(std::string_view server, std::string_view account, uint16_t port, uint32_t protocol,
                     std::string_view secret) override {
        Attributes exact;
        exact.set("server", server);
        exact.set("account", account);
        exact.setInteger("port", port);
        exact.setInteger("protocol", protocolAttribute(protocol));
        const std::string serverText(server), accountText(account), secretText(secret);
        const std::string label = fmt::format("Tarnwick: {}:{} {}", server, port, account);
        std::lock_guard lock(mutex_);
        if (!absentLocked(internetSchema(), exact)) return false;
        GError* error = nullptr;
        const gboolean stored = secret_password_store_sync(
            internetSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secretText.c_str(), nullptr, &error,
            "server", serverText.c_str(), "account", accountText.c_str(), "port", static_cast<int>(port), "protocol",
            static_cast<int>(protocolAttribute(protocol)), nullptr);
        if (!stored) {
            reportUnavailable(error);
            return false;
        }
        return true;
    }

    bool replaceSecret(const ItemRef& ref, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        SecretItem* item = ownItemLocked(ref);
        if (item == nullptr) return false;
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        GError* error = nullptr;
        const gboolean done = secret_item_set_secret_sync(item, value, nullptr, &error);
        secret_value_unref(value);
        g_object_unref(item);
        if (!done) {
            reportUnavailable(error);
            return false;
        }
        return true;
    }

    bool remove(const ItemRef& ref) override {
        std::lock_guard lock(mutex_);
        SecretItem* item = ownItemLocked(ref);
        if (item == nullptr) return false;
        GError* error = nullptr;
        const gboolean done = secret_item_delete_sync(item, nullptr, &error);
        g_object_unref(item);
        if (!done) {
            reportUnavailable(error);
            return false;
        }
        return true;
    }

private:
    // The service with an open session, or null (reported).
    SecretService* serviceLocked() {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (service == nullptr) {
            reportUnavailable(error);
            return nullptr;
        }
        // GLib's shared session connection would end the program when the bus goes away.
        g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), FALSE);
        return service;
    }

    std::vector<Item> searchLocked(const SecretSchema* schema, const Attributes& attributes, bool all) {
        std::vector<Item> found;
        SecretService* service = serviceLocked();
        if (service == nullptr) return found;
        int flags = SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS;
        if (all) flags |= SECRET_SEARCH_ALL;
        GError* error = nullptr;
        GList* items = secret_service_search_sync(service, schema, attributes.get(),
                                                  static_cast<SecretSearchFlags>(flags), nullptr, &error);
        g_object_unref(service);
        if (error != nullptr) {
            reportUnavailable(error);
            return found;
        }
        const bool generic = schema == genericSchema();
        for (GList* node = items; node != nullptr; node = node->next) {
            auto* secretItem = static_cast<SecretItem*>(node->data);
            SecretValue* value = secret_item_get_secret(secretItem);
            if (value == nullptr) {
                // Still locked: the unlock was refused.
                reportUnavailable("the keyring is locked");
                continue;
            }
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            Item item;
            item.secret.assign(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
            secret_value_unref(value);
            item.ref = ItemRef{g_dbus_proxy_get_object_path(G_DBUS_PROXY(secretItem))};
            GHashTable* table = secret_item_get_attributes(secretItem);
            item.account = attributeText(table, "account");
            if (generic) {
                item.itemClass = ItemClass::Generic;
                item.service = attributeText(table, "service");
            } else {
                item.itemClass = ItemClass::Internet;
                item.server = attributeText(table, "server");
                item.port = static_cast<uint16_t>(attributeInteger(table, "port"));
                item.protocol = static_cast<uint32_t>(attributeInteger(table, "protocol"));
            }
            g_hash_table_unref(table);
            found.push_back(std::move(item));
        }
        g_list_free_full(items, g_object_unref);
        return found;
    }

    // True when no item of the schema has exactly these attributes; false also when the search failed.
    bool absentLocked(const SecretSchema* schema, const Attributes& exact) {
        SecretService* service = serviceLocked();
        if (service == nullptr) return false;
        GError* error = nullptr;
        GList* items = secret_service_search_sync(service, schema, exact.get(), SECRET_SEARCH_NONE, nullptr, &error);
        g_object_unref(service);
        if (error != nullptr) {
            reportUnavailable(error);
            return false;
        }
        const bool absent = items == nullptr;
        g_list_free_full(items, g_object_unref);
        return absent;
    }

    // The item of a reference when it is one of this store's items; null otherwise.
    SecretItem* ownItemLocked(const ItemRef& ref) {
        if (ref.empty() || !g_variant_is_object_path(ref.text.c_str())) return nullptr;
        SecretService* service = serviceLocked();
        if (service == nullptr) return nullptr;
        GError* error = nullptr;
        SecretItem* item = secret_item_new_for_dbus_path_sync(service, ref.text.c_str(), SECRET_ITEM_NONE, nullptr,
                                                              &error);
        g_object_unref(service);
        if (item == nullptr) {
            reportUnavailable(error);
            return nullptr;
        }
        gchar* schemaName = secret_item_get_schema_name(item);
        const bool ours = schemaName != nullptr && (std::string_view(schemaName) == kGenericSchemaName ||
                                                    std::string_view(schemaName) == kInternetSchemaName);
        g_free(schemaName);
        if (!ours) {
            g_object_unref(item);
            return nullptr;
        }
        return item;
    }

    std::mutex mutex_;
};

struct Globals {
    std::mutex mutex;
    StorePtr store;
};

Globals& globals() {
    static Globals* g = new Globals;
    return *g;
}

}  // namespace

StorePtr makeSecretServiceStore() { return std::make_shared<SecretServiceStore>(); }

StorePtr defaultStore() {
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    if (!g.store) g.store = makeSecretServiceStore();
    return g.store;
}

void setDefaultStore(StorePtr store) {
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    g.store = std::move(store);
}

}  // namespace platform::keychain
