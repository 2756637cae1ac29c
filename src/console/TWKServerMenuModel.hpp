#pragma once

// The content of the consoles' server pop-up, without Qt: "DIRECT", a header at each change to kind 1, 2
// or 4, the servers that are up and enabled, then "EDIT PROXIES" and "PROXY MANAGER…".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/TWKNetworkStateDescription.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyServer.hpp"

inline constexpr int kTWKServerMenuProxyManagerTag = 999999;

struct TWKServerMenuEntry {
    enum class Kind { Direct, KindHeader, Server, EditHeader, ProxyManager };
    Kind kind = Kind::Direct;
    std::string title;  // the English title (the key of its translation), or the server's name
    TWKProxyServerPtr server;
    // Headers are never enabled: choosing one would go direct.
    bool enabled = true;
    int tag = 0;
    int viewHeight = 28;
};

namespace TWKServerMenuModel {

std::vector<TWKServerMenuEntry> build(const TWKProxyArray& orderedProxies);
// The last entry whose server is remembered or equal to it; none without a remembered server.
std::optional<size_t> indexToSelect(const std::vector<TWKServerMenuEntry>& entries,
                                    const TWKProxyServerPtr& remembered);
// The entry of the server the engine is connecting to (state 1: the standby state) or connected to; the
// first entry without a server when that state has none; none when its server is not listed.
std::optional<size_t> indexForEngine(const std::vector<TWKServerMenuEntry>& entries, int32_t state,
                                     const TWKNetworkStateDescriptionPtr& activeSpec,
                                     const TWKNetworkStateDescriptionPtr& standbySpec);
const char* kindName(TWKServerMenuEntry::Kind kind);

}  // namespace TWKServerMenuModel
