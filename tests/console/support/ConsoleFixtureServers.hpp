#pragma once

// In-memory servers for the console's menus and the shared server store.
#include <vector>

#include "core/TWKProxyServer.hpp"

namespace twk::test {

class ConsoleFixtureServers {
public:
    ConsoleFixtureServers();

    // Kind 1: "DE-1" (flag "de", IPv6 bits 1), "FR-DOWN" (down), "US-IPv6" (bits 16); kind 4:
    // "Trinidad & Tobago" (flag "tt", bits 8) and "Home" (no country).
    TWKProxyServerPtr de1;
    TWKProxyServerPtr down;
    TWKProxyServerPtr ipv6;
    TWKProxyServerPtr ampersand;
    TWKProxyServerPtr home;

    // In store order.
    std::vector<TWKProxyServerPtr> all() const { return {de1, down, ipv6, ampersand, home}; }

    // Adds every server to the shared store, or removes them again.
    void fillStore() const;
    void emptyStore() const;
};

}  // namespace twk::test
