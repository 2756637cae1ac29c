#pragma once

// Passwords in the user's keyring: generic passwords (service, account) and internet passwords
// (server, account, port, protocol), over the process's platform::keychain store.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/keychain.hpp"

// Protocol codes of internet passwords (four characters as a 32-bit number); 0 is none.
inline constexpr uint32_t kTWKKeychainProtocolHTTPProxy = 0x68747078;   // "htpx"
inline constexpr uint32_t kTWKKeychainProtocolHTTPSProxy = 0x68747378;  // "htsx"
inline constexpr uint32_t kTWKKeychainProtocolSOCKS = 0x736F7820;       // "sox "

// No state of its own; every operation may be called from any thread.
class TWKKeychain {
public:
    // The shared wrapper, made once.
    static TWKKeychain& sharedKeychain();

    // The password (an empty one as the empty text), or none when not found. retItemRef, when given,
    // receives the found item's reference (empty when none was found).
    std::optional<std::string> passwordForService(const std::optional<std::string>& service,
                                                  const std::optional<std::string>& account,
                                                  platform::keychain::ItemRef* retItemRef = nullptr);
    // No password removes the item; an existing item gets the new password, else one is added.
    bool storePassword(const std::optional<std::string>& password, const std::optional<std::string>& service,
                       const std::optional<std::string>& account);
    bool removePasswordForService(const std::optional<std::string>& service,
                                  const std::optional<std::string>& account);
    // The number of items deleted.
    int64_t removeAllPasswordsForService(const std::optional<std::string>& service);

    // The password only when found and not empty; else none.
    std::optional<std::string> inernetPasswordForService(const std::optional<std::string>& server,
                                                         const std::optional<std::string>& account, uint16_t port,
                                                         uint32_t protocol,
                                                         platform::keychain::ItemRef* retItemRef = nullptr);
    // False when an item with these attributes exists already (it is not updated).
    bool setInternetPassword(const std::optional<std::string>& password, const std::optional<std::string>& server,
                             const std::optional<std::string>& account, uint16_t port, uint32_t protocol);
    bool removeInternetPasswordForService(const std::optional<std::string>& server,
                                          const std::optional<std::string>& account, uint16_t port,
                                          uint32_t protocol);

private:
    TWKKeychain();
};
