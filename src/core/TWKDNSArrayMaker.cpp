/*
 * Turns two DNS choices into one capped list of address texts. The entry for a connection reads
 * both choices from the user defaults, by kind of connection, and passes them on with the
 * connected server and the custom text. The merge expands each choice into a list (a fixed set,
 * the addresses in the custom text, or the own servers sorted by distance) and then takes from the
 * two lists in turn. Only the constant sets outlive a call, so a changed default or server list
 * shows in the next one.
 */
#include "core/TWKDNSArrayMaker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string_view>

#include "core/TWKGreatCircleAngle.hpp"
#include "core/TWKPrefs.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyService.hpp"
#include "core/TWKTypes.hpp"
#include "crossproject_shared/TWKCtlContractNetwork.h"
#include "platform/defaults.hpp"
#include "platform/hostname.hpp"
#include "quarvel/QVIPAddress.hpp"
#include "quarvel/QVLocator.hpp"

namespace {

using AddressList = std::vector<std::string>;

// The sets are static, so the returned reference stays valid after the call. TWKDNSChoiceNone and
// a number without a case both give the empty list, so an unknown stored default adds no servers.
const AddressList& fixedSet(int32_t choice) {
    static const AddressList cloudflare{"1.1.1.1", "2606:4700:4700::1111", "1.0.0.1", "2606:4700:4700::1001"};
    static const AddressList google{"8.8.8.8", "2001:4860:4860::8888", "8.8.4.4", "2001:4860:4860::8844"};
    static const AddressList openDNS{"208.67.222.222", "208.67.220.220"};
    static const AddressList level3{"4.2.2.2", "4.2.2.3"};
    static const AddressList none;
    switch (choice) {
        case TWKDNSChoiceCloudflare: return cloudflare;
        case TWKDNSChoiceGoogle: return google;
        case TWKDNSChoiceOpenDNS: return openDNS;
        case TWKDNSChoiceLevel3: return level3;
        default: return none;
    }
}

// Each piece between commas, taken as it stands, that is an address the helper accepts.
AddressList customList(const std::optional<std::string>& custom) {
    AddressList list;
    if (!custom.has_value()) return list;
    std::string_view rest = *custom;
    while (true) {
        const size_t comma = rest.find(',');
        const std::string_view piece = rest.substr(0, comma);
        if (platform::isIPLiteral(piece)) {
            // The list gets the parsed address's own text form, not the piece as typed; a piece
            // that fails to parse is dropped without an error.
            if (std::optional<QVIPAddress> address = QVIPAddress::addressWithString(piece)) {
                list.push_back(address->stringValue());
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return list;
}

// A coordinate a float holds: finite and within the float range.
bool fitsFloat(double degrees) {
    return std::isfinite(degrees) && std::fabs(degrees) <= static_cast<double>(std::numeric_limits<float>::max());
}

std::optional<TWKGeoPoint> geoPoint(const TWKSpecLoc& location) {
    // Tested before the casts, because converting a double outside the float range is undefined
    // behaviour. Without a point, a server counts as having no distance, and a reference leaves
    // the list unsorted.
    if (!fitsFloat(location.x) || !fitsFloat(location.y)) return std::nullopt;
    return TWKGeoPoint{static_cast<float>(location.x), static_cast<float>(location.y)};
}

// The reference point: the connected server's location as stored, else the device position (x the
// longitude, y the latitude), else (0, 0).
TWKSpecLoc referencePoint(const TWKProxyServerPtr& connectedServer) {
    // A connected server settles it even when its location is (0, 0); the device position is not
    // tried then.
    if (connectedServer != nullptr) return connectedServer->specLoc();
    if (std::optional<platform::Location> device = QVLocator::sharedLocator().locationRetDate(nullptr, nullptr)) {
        return TWKSpecLoc{device->longitude, device->latitude};
    }
    return TWKSpecLoc{0, 0};
}

// The own service's servers nearest first, each that has an address the helper accepts contributing
// its stored text; the connected server is left out. Servers without a distance come last, in store
// order.
AddressList ownServiceList(const TWKProxyServerPtr& connectedServer) {
    TWKProxyArray servers = TWKProxyCollection::sharedProxyCollection().orderedProxiesOfTypeMask(TWKProxyTypeTarnwick);
    const TWKSpecLoc reference = referencePoint(connectedServer);
    // (0, 0) stands for an unknown position here, so the servers keep their store order.
    if (!(reference.x == 0 && reference.y == 0)) {
        if (std::optional<TWKGeoPoint> from = geoPoint(reference)) {
            std::vector<std::optional<double>> angles;
            angles.reserve(servers.size());
            for (const TWKProxyServerPtr& server : servers) {
                std::optional<double> angle;
                if (std::optional<TWKGeoPoint> to = geoPoint(server->specLoc())) {
                    const double a = TWKGreatCircleAngle(*to, *from);
                    // NaN compares false with everything, which would break the strict ordering
                    // that the sort needs, so it is treated as no distance.
                    if (!std::isnan(a)) angle = a;
                }
                angles.push_back(angle);
            }
            // Indexes are sorted instead of the servers, so that angles[i] keeps belonging to
            // servers[i].
            std::vector<size_t> order(servers.size());
            std::iota(order.begin(), order.end(), size_t{0});
            // Angles {0.5, none, 0.2} give the order {2, 0, 1}. Two servers without an angle
            // compare as equal, and the stable sort leaves equal ones in store order.
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                if (!angles[a].has_value()) return false;
                if (!angles[b].has_value()) return true;
                return *angles[a] < *angles[b];
            });
            TWKProxyArray sorted;
            sorted.reserve(servers.size());
            for (size_t i : order) sorted.push_back(servers[i]);
            servers = std::move(sorted);
        }
    }
    AddressList list;
    for (const TWKProxyServerPtr& server : servers) {
        // The pointer test is the quick case; isEqual also catches another object that describes
        // the same server.
        if (connectedServer != nullptr && (server == connectedServer || server->isEqual(*connectedServer))) continue;
        std::optional<std::string> ip = server->IP();
        if (!ip.has_value() || !platform::isIPLiteral(*ip)) continue;
        list.push_back(std::move(*ip));
    }
    return list;
}

}  // namespace

std::vector<std::string> TWKDNSArrayMaker::DNSServersForConnectionToProxyService(const TWKProxyServicePtr& service) {
    // A null service, or one without a parent, leaves both choices at TWKDNSChoiceNone, and the
    // result is empty whatever the custom text holds.
    TWKProxyServerPtr server = service != nullptr ? service->parent() : nullptr;
    int32_t primary = TWKDNSChoiceNone;
    int32_t secondary = TWKDNSChoiceNone;
    if (server != nullptr) {
        platform::Defaults& defaults = platform::Defaults::standard();
        // Both conditions must hold: an own server used through another service type takes the
        // "other" pair of defaults.
        const bool ownVPN =
            server->proxyType() == TWKProxyTypeTarnwick && service->serviceType() == TWKServiceTypeOpenVPN;
        primary = static_cast<int32_t>(
            defaults.integerForKey(ownVPN ? kTWKPrefsDNSTKVPNPrimary : kTWKPrefsDNSOtherPrimary));
        secondary = static_cast<int32_t>(
            defaults.integerForKey(ownVPN ? kTWKPrefsDNSTKVPNSecondary : kTWKPrefsDNSOtherSecondary));
    }
    return DNSServersForPrimary(primary, secondary, server, platform::Defaults::standard().stringForKey(kTWKPrefsDNSCustom));
}

std::vector<std::string> TWKDNSArrayMaker::DNSServersForPrimary(int32_t primary, int32_t secondary,
                                                                const TWKProxyServerPtr& connectedServer,
                                                                const std::optional<std::string>& custom) {
    // The same choice twice would list every address twice; Google for both gives its four
    // addresses once.
    if (secondary == primary) secondary = TWKDNSChoiceNone;
    const AddressList customServers = customList(custom);
    AddressList ownServers;
    // Built only when a choice asks for it, since it walks and may sort the whole server
    // collection.
    if (primary == TWKDNSChoiceTarnwick || secondary == TWKDNSChoiceTarnwick) ownServers = ownServiceList(connectedServer);

    // The reference return type avoids copying a list; what it refers to is a local of this call
    // or a static set, so it lasts through the merge.
    auto expand = [&](int32_t choice) -> const AddressList& {
        if (choice == TWKDNSChoiceTarnwick) return ownServers;
        if (choice == TWKDNSChoiceCustom) return customServers;
        return fixedSet(choice);
    };
    const AddressList& first = expand(primary);
    const AddressList& second = expand(secondary);

    AddressList merged;
    merged.reserve(first.size() + second.size());
    for (size_t i = 0; i < first.size() || i < second.size(); ++i) {
        if (i < first.size()) merged.push_back(first[i]);
        if (i < second.size()) merged.push_back(second[i]);
    }
    // Cutting after the merge drops the latest entries of the alternation, not simply the second
    // choice.
    if (merged.size() > kTWKDNSSettingsMaxServers) merged.resize(kTWKDNSSettingsMaxServers);
    return merged;
}
