// The in-memory store: items in insertion order, so a search gives the oldest match.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keychain.hpp"

namespace platform::keychain {
namespace {

bool matchesText(const std::optional<std::string>& wanted, const std::string& stored) {
    return !wanted || wanted->empty() || *wanted == stored;
}

class MemoryStore final : public Store {
public:
    std::optional<Item> findGeneric(const GenericQuery& query) override {
        std::lock_guard lock(mutex_);
        for (const Item& item : items_) {
            if (item.itemClass == ItemClass::Generic && matchesText(query.service, item.service) &&
                matchesText(query.account, item.account)) {
                return item;
            }
        }
        return std::nullopt;
    }

    std::vector<Item> listGeneric(const std::optional<std::string>& service) override {
        std::lock_guard lock(mutex_);
        std::vector<Item> found;
        for (const Item& item : items_) {
            if (item.itemClass == ItemClass::Generic && matchesText(service, item.service)) found.push_back(item);
        }
        return found;
    }

    bool addGeneric(std::string_view service, std::string_view account, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        const bool exists = std::any_of(items_.begin(), items_.end(), [&](const Item& item) {
            return item.itemClass == ItemClass::Generic && item.service == service && item.account == account;
        });
        if (exists) return false;
        Item item;
        item.ref = nextRef();
        item.itemClass = ItemClass::Generic;
        item.service = service;
        item.account = account;
        item.secret = secret;
        items_.push_back(std::move(item));
        return true;
    }

    std::optional<Item> findInternet(const InternetQuery& query) override {
        std::lock_guard lock(mutex_);
        for (const Item& item : items_) {
            if (item.itemClass == ItemClass::Internet && matchesText(query.server, item.server) &&
                matchesText(query.account, item.account) && (query.port == 0 || query.port == item.port) &&
                (query.protocol == 0 || query.protocol == item.protocol)) {
                return item;
            }
        }
        return std::nullopt;
    }

    bool addInternet(std::string_view server, std::string_view account, uint16_t port, uint32_t protocol,
                     std::string_view secret) override {
        std::lock_guard lock(mutex_);
        const bool exists = std::any_of(items_.begin(), items_.end(), [&](const Item& item) {
            return item.itemClass == ItemClass::Internet && item.server == server && item.account == account &&
                   item.port == port && item.protocol == protocol;
        });
        if (exists) return false;
        Item item;
        item.ref = nextRef();
        item.itemClass = ItemClass::Internet;
        item.server = server;
        item.account = account;
        item.port = port;
        item.protocol = protocol;
        item.secret = secret;
        items_.push_back(std::move(item));
        return true;
    }

    bool replaceSecret(const ItemRef& ref, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.ref == ref; });
        if (it == items_.end()) return false;
        it->secret = secret;
        return true;
    }

    bool remove(const ItemRef& ref) override {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.ref == ref; });
        if (it == items_.end()) return false;
        items_.erase(it);
        return true;
    }

private:
    ItemRef nextRef() { return ItemRef{fmt::format("memory:{}", ++counter_)}; }

    std::mutex mutex_;
    std::vector<Item> items_;
    uint64_t counter_ = 0;
};

}  // namespace

StorePtr makeMemoryStore() { return std::make_shared<MemoryStore>(); }

}  // namespace platform::keychain
