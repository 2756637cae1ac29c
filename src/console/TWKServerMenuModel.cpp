/*
 * Turns an ordered server list into the flat rows of a pop-up and finds the row to select among
 * them. build lays out the rows, and both lookups return indexes into that vector, so an index is
 * valid only for the list it was computed from. Rows that stand for no server hold a null pointer,
 * which the lookups rely on. No state is kept between calls.
 */
#include "console/TWKServerMenuModel.hpp"

#include "core/TWKProxyService.hpp"
#include "core/TWKTypes.hpp"

namespace TWKServerMenuModel {

namespace {

// A null on either side never matches, so headers and DIRECT can't be taken for a server. Distinct
// objects still match when isEqual says so.
bool sameServer(const TWKProxyServerPtr& a, const TWKProxyServerPtr& b) {
    return a && b && (a == b || a->isEqual(*b));
}

const char* headerTitle(int32_t kind) {
    switch (kind) {
        case TWKProxyTypeTarnwick: return "TARNWICK SERVERS";
        case TWKProxyTypeKez: return "KEZ SERVERS";
        case TWKProxyTypeUser: return "CUSTOM SERVERS";
        default: return nullptr;
    }
}

}  // namespace

std::vector<TWKServerMenuEntry> build(const TWKProxyArray& orderedProxies) {
    using Kind = TWKServerMenuEntry::Kind;
    std::vector<TWKServerMenuEntry> entries;
    entries.push_back({Kind::Direct, "DIRECT", nullptr, true, 0, 28});
    // Empty at first, so it differs from any kind and the first titled kind gets its header.
    std::optional<int32_t> lastKind;
    for (const TWKProxyServerPtr& server : orderedProxies) {
        if (!server) continue;
        const int32_t kind = server->proxyType();
        if (kind != lastKind) {
            // A kind without a title leaves lastKind alone: Kez, untitled, Kez gives one Kez
            // header. The list isn't sorted here, so Kez, Tarnwick, Kez gives three. The header is
            // added before the test below, so it appears even when no server under it is listed.
            if (const char* title = headerTitle(kind)) {
                entries.push_back({Kind::KindHeader, title, nullptr, false, 0, 18});
                lastKind = kind;
            }
        }
        if (!server->isDown() && server->enabled()) {
            entries.push_back({Kind::Server, server->displayName().value_or("<>"), server, true, 0, 28});
        }
    }
    entries.push_back({Kind::EditHeader, "EDIT PROXIES", nullptr, false, 0, 28});
    entries.push_back({Kind::ProxyManager, "PROXY MANAGER…", nullptr, true, kTWKServerMenuProxyManagerTag, 28});
    return entries;
}

std::optional<size_t> indexToSelect(const std::vector<TWKServerMenuEntry>& entries,
                                    const TWKProxyServerPtr& remembered) {
    std::optional<size_t> found;
    if (!remembered) return found;
    // Runs to the end without stopping, so the last of several equal servers wins.
    for (size_t i = 0; i < entries.size(); ++i) {
        if (sameServer(entries[i].server, remembered)) found = i;
    }
    return found;
}

std::optional<size_t> indexForEngine(const std::vector<TWKServerMenuEntry>& entries, int32_t state,
                                     const TWKNetworkStateDescriptionPtr& activeSpec,
                                     const TWKNetworkStateDescriptionPtr& standbySpec) {
    const TWKNetworkStateDescriptionPtr& spec = state == 1 ? standbySpec : activeSpec;
    const TWKProxyServicePtr service = spec ? spec->proxy() : nullptr;
    const TWKProxyServerPtr server = service ? service->parent() : nullptr;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Without a server this takes the first row holding none, which is DIRECT at index 0 in a
        // list from build. With one, the first match wins, unlike in indexToSelect.
        if (server ? sameServer(entries[i].server, server) : !entries[i].server) return i;
    }
    return std::nullopt;
}

const char* kindName(TWKServerMenuEntry::Kind kind) {
    switch (kind) {
        case TWKServerMenuEntry::Kind::Direct: return "Direct";
        case TWKServerMenuEntry::Kind::KindHeader: return "KindHeader";
        case TWKServerMenuEntry::Kind::Server: return "Server";
        case TWKServerMenuEntry::Kind::EditHeader: return "EditHeader";
        case TWKServerMenuEntry::Kind::ProxyManager: return "ProxyManager";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

}  // namespace TWKServerMenuModel
