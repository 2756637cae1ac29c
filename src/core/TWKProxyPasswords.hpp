#pragma once

// The password rule of the store files: the password entries of every service's "configDict" live
// in the keychain, never in a file. Applied to arrays of server objects (full or upload form).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/keychain.hpp"
#include "platform/value.hpp"

// The keychain service of the items; each account is "<server identifier>/<type bit>/<entry>".
inline constexpr char kTWKProxyPasswordsKeychainService[] = "com.dovrekzo.Tarnwick";

namespace TWKProxyPasswords {

// "HTTPPW", "HTTPSPW", "SOCKSPW".
bool isPasswordEntry(std::string_view key);

std::string accountForEntry(std::string_view serverIdentifier, int64_t serviceType, std::string_view entry);

// One file's moves of password entries to the keychain, in the order the file lists them. The items
// of the keychain service are listed once, when the first entry needs them.
class Mover {
public:
    // Null store: the default store.
    explicit Mover(platform::keychain::StorePtr store = nullptr);
    ~Mover();
    Mover(const Mover&) = delete;
    Mover& operator=(const Mover&) = delete;

    // Removes the entries from `conf` (a settings object of a service of `type` of the server
    // `identifier`), storing each text entry unless its item already holds it. Not an object: unchanged.
    void movePasswords(platform::Value& conf, int64_t type, const std::optional<std::string>& identifier);
    // The same without changing `conf`: `conf` itself when it holds no entry, else a changed copy.
    std::shared_ptr<const platform::Value> withoutPasswords(std::shared_ptr<const platform::Value> conf,
                                                            int64_t type,
                                                            const std::optional<std::string>& identifier);
    // The first entry that could not be stored, as error 20013; null when there was none.
    const platform::ErrorPtr& firstError() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A copy of `servers` without password entries. Each entry is stored in the keychain unless its item
// already holds the same text. An entry that cannot be stored is still left out; it is logged and the
// first such failure is set as error 20013. Null store: the default store.
platform::Value arrayByMovingPasswordsToKeychain(platform::Value servers, platform::ErrorPtr* retErr = nullptr,
                                                 platform::keychain::StorePtr store = nullptr);

// Fills each missing password entry whose keychain item exists. Null store: the default store.
void fillPasswordsFromKeychain(platform::Value& servers, platform::keychain::StorePtr store = nullptr);

}  // namespace TWKProxyPasswords
