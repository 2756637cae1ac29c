#pragma once

// One log of the log window's outline: a connection's log by its identifier, or the application's.
#include <optional>

#include "platform/uuid.hpp"

struct TWKLogReference {
    // The key under which TWKVPNLog keeps the connection's log; none for the application's log.
    std::optional<platform::UUID> vpnUUID;
    // Taken into account by equality; no outline row sets it.
    bool helperLog = false;

    TWKLogReference() = default;
    explicit TWKLogReference(std::optional<platform::UUID> uuid) : vpnUUID(std::move(uuid)) {}

    friend bool operator==(const TWKLogReference&, const TWKLogReference&) = default;
};
