/*
 * Keeps the passwords of server settings out of the JSON text by holding them as generic keychain
 * items. On the way out, a Mover takes the password entries from each settings object and stores
 * them under an account built from server identifier, service type and entry name. On the way in,
 * fillPasswordsFromKeychain lists the items, takes the accounts apart again and puts back the
 * entries that are absent. Both directions walk the list through forEachConfigDict, so they derive
 * the same identifier and type for a given service. A Mover shares one keychain index among its
 * calls and remembers the first failure.
 */
#include "core/TWKProxyPasswords.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/TWKTypes.hpp"
#include "crossproject_shared/TWKErrors.hpp"
#include "quarvel/QVLog.hpp"

using platform::Value;
namespace json = platform::json;
namespace keychain = platform::keychain;

namespace {

constexpr int32_t kLevelError = 8;
// Moving, filling and isPasswordEntry all work from this list; a key that is not in it stays in
// the JSON.
constexpr std::array<const char*, 3> kPasswordEntries{"HTTPPW", "HTTPSPW", "SOCKSPW"};

// "shortName" for kind 1 ("svrid" in the upload form), "UUID" otherwise.
std::optional<std::string> serverIdentifier(const Value& server) {
    // Storing and filling must get the same text here, or the item is not found again. A server
    // without an identifier gives none, and its passwords cannot be stored.
    if (json::asInt(server, "proxyType").value_or(0) == TWKProxyTypeTarnwick) {
        if (auto name = json::asString(server, "shortName")) return name;
        return json::asString(server, "svrid");
    }
    return json::asString(server, "UUID");
}

// The items of the service, listed once and only when first needed.
class ItemIndex {
public:
    explicit ItemIndex(keychain::StorePtr store) : store_(std::move(store)) {}

    keychain::Store& store() { return *store_; }

    // The pointer leads into the index, so a secret or ref changed through it is what later
    // lookups see.
    keychain::Item* find(const std::string& account) {
        load();
        auto it = items_.find(account);
        return it == items_.end() ? nullptr : &it->second;
    }

    void remember(keychain::Item item) {
        load();
        std::string account = item.account;
        items_.insert_or_assign(std::move(account), std::move(item));
    }

private:
    void load() {
        if (loaded_) return;
        // Set before the listing, so a null store or an empty result is not asked for again.
        loaded_ = true;
        if (store_ == nullptr) return;
        for (keychain::Item& item : store_->listGeneric(std::string(kTWKProxyPasswordsKeychainService))) {
            std::string account = item.account;
            items_.try_emplace(std::move(account), std::move(item));  // the first found wins, as a search would
        }
    }

    keychain::StorePtr store_;
    bool loaded_ = false;
    std::unordered_map<std::string, keychain::Item> items_;
};

bool storeSecret(ItemIndex& index, const std::string& account, const std::string& secret) {
    if (keychain::Item* existing = index.find(account)) {
        // An unchanged secret costs no keychain write.
        if (existing->secret == secret) return true;
        // Items added during this pass are remembered without a ref, so the ref is looked up when
        // the same account comes again with another secret.
        if (existing->ref.empty()) {
            auto found = index.store().findGeneric({std::string(kTWKProxyPasswordsKeychainService), account});
            if (!found.has_value()) return false;
            existing->ref = found->ref;
        }
        if (!index.store().replaceSecret(existing->ref, secret)) return false;
        existing->secret = secret;
        return true;
    }
    if (!index.store().addGeneric(kTWKProxyPasswordsKeychainService, account, secret)) return false;
    keychain::Item added;
    added.service = kTWKProxyPasswordsKeychainService;
    added.account = account;
    added.secret = secret;
    // Lets a second entry with this account take the replace path above instead of adding the item
    // twice.
    index.remember(std::move(added));
    return true;
}

// Calls fn(configDict, serviceType) for every service settings object of every server object.
template <class Fn>
void forEachConfigDict(Value& servers, Fn&& fn) {
    // Values of an unexpected shape are skipped at each level and left untouched. A missing
    // serviceType is passed as 0, and a missing identifier is passed on for fn to deal with.
    if (!servers.is_array()) return;
    for (Value& server : servers) {
        if (!server.is_object()) continue;
        auto services = server.find("services");
        if (services == server.end() || !services->is_array()) continue;
        const std::optional<std::string> identifier = serverIdentifier(server);
        for (Value& service : *services) {
            if (!service.is_object()) continue;
            auto conf = service.find("configDict");
            if (conf == service.end() || !conf->is_object()) continue;
            fn(*conf, json::asInt(service, "serviceType").value_or(0), identifier);
        }
    }
}

}  // namespace

namespace TWKProxyPasswords {

bool isPasswordEntry(std::string_view key) {
    for (const char* entry : kPasswordEntries) {
        if (key == entry) return true;
    }
    return false;
}

std::string accountForEntry(std::string_view serverIdentifier, int64_t serviceType, std::string_view entry) {
    // Identifier "ABC", type 2 and "HTTPPW" give "ABC/2/HTTPPW". fillPasswordsFromKeychain splits
    // this form from the right, so a change here must be made there too.
    return fmt::format("{}/{}/{}", serverIdentifier, serviceType, entry);
}

struct Mover::State {
    // A null store stands for the default one. The index lives as long as the Mover, so many calls
    // share a single listing.
    explicit State(keychain::StorePtr store) : index(store != nullptr ? std::move(store) : keychain::defaultStore()) {}
    ItemIndex index;
    platform::ErrorPtr firstError;
};

Mover::Mover(keychain::StorePtr store) : state_(std::make_unique<State>(std::move(store))) {}

Mover::~Mover() = default;

const platform::ErrorPtr& Mover::firstError() const { return state_->firstError; }

// Each entry is erased before storing is tried, so conf ends without passwords even when the
// keychain refuses. The caller learns of the loss only through firstError.
void Mover::movePasswords(Value& conf, int64_t type, const std::optional<std::string>& identifier) {
    if (!conf.is_object()) return;
    for (const char* entry : kPasswordEntries) {
        auto it = conf.find(entry);
        if (it == conf.end()) continue;
        // The text is copied out first, because the erase invalidates the iterator.
        std::optional<std::string> secret = json::asString(*it);
        conf.erase(it);
        if (!secret.has_value()) continue;  // not a text: nothing to keep
        const std::string id = identifier.value_or(std::string(platform::kNullDescription));
        // Without an identifier nothing is stored, as servers would otherwise share one account;
        // the placeholder id serves only the messages below.
        bool stored = identifier.has_value() && storeSecret(state_->index, accountForEntry(id, type, entry), *secret);
        if (stored) continue;
        QVLog(kLevelError, "Password not stored in keychain for {}/{}/{}", id, type, entry);
        // Later failures are logged but do not replace the first.
        if (state_->firstError == nullptr) {
            state_->firstError =
                TWKErrors::errorWithCode(TWKErrorCode::unable_to_write_proxies_archive,
                                         fmt::format("password not stored in keychain for {}/{}/{}", id, type, entry));
        }
    }
}

// Returns the same pointer when there is nothing to remove. Otherwise a copy is changed, as the
// shared original may have other readers.
std::shared_ptr<const Value> Mover::withoutPasswords(std::shared_ptr<const Value> conf, int64_t type,
                                                     const std::optional<std::string>& identifier) {
    if (conf == nullptr || !conf->is_object()) return conf;
    bool holdsEntry = false;
    for (const char* entry : kPasswordEntries) holdsEntry = holdsEntry || conf->contains(entry);
    if (!holdsEntry) return conf;
    Value copy = *conf;
    movePasswords(copy, type, identifier);
    return std::make_shared<const Value>(std::move(copy));
}

Value arrayByMovingPasswordsToKeychain(Value servers, platform::ErrorPtr* retErr, keychain::StorePtr store) {
    Value result = std::move(servers);
    Mover mover(std::move(store));
    forEachConfigDict(result, [&](Value& conf, int64_t type, const std::optional<std::string>& identifier) {
        mover.movePasswords(conf, type, identifier);
    });
    // retErr is written only on failure, so the caller must start it at null. The returned array
    // lacks the passwords either way.
    if (mover.firstError() != nullptr) platform::setError(retErr, mover.firstError());
    return result;
}

void fillPasswordsFromKeychain(Value& servers, keychain::StorePtr store) {
    if (!servers.is_array() || servers.empty()) return;
    if (store == nullptr) store = keychain::defaultStore();
    if (store == nullptr) return;
    // The items by server identifier (the account up to its last two "/"), so servers without
    // items cost one lookup.
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> byServer;
    for (keychain::Item& item : store->listGeneric(std::string(kTWKProxyPasswordsKeychainService))) {
        // The account "a/b/2/HTTPPW" has its last slash at 5 and the one before at 3, giving
        // server "a/b" and key "2/HTTPPW"; an identifier may thus contain slashes. A slash at 0 is
        // refused because last - 1 would wrap round and search the whole text.
        const size_t last = item.account.rfind('/');
        if (last == std::string::npos || last == 0) continue;
        const size_t middle = item.account.rfind('/', last - 1);
        if (middle == std::string::npos) continue;
        auto& entries = byServer[item.account.substr(0, middle)];
        entries.try_emplace(item.account.substr(middle + 1), std::move(item.secret));  // the first wins
    }
    if (byServer.empty()) return;
    forEachConfigDict(servers, [&](Value& conf, int64_t type, const std::optional<std::string>& identifier) {
        if (!identifier.has_value()) return;
        auto found = byServer.find(*identifier);
        if (found == byServer.end()) return;
        for (const char* entry : kPasswordEntries) {
            // A password already in the settings wins over the keychain's.
            if (conf.contains(entry)) continue;
            // This key must match the account's tail after the identifier, such as "2/HTTPPW".
            auto item = found->second.find(fmt::format("{}/{}", type, entry));
            if (item != found->second.end()) conf[entry] = item->second;
        }
    });
}

}  // namespace TWKProxyPasswords
