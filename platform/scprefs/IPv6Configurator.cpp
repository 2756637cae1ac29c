/*
 * Moves devices between the IPv6 methods while the record keeps what is needed to undo it. apply
 * picks one setting per device, hands each to configure, then gives recorded devices that no
 * setting names to restore. configure saves the old sysctls through ensureRecord, clears addresses
 * and routes, and for Manual adds the address, a host route to the gateway and a default route.
 * The helpers share a Context and reach the device's entry through it. A failed save ends the
 * function at hand, while a failed kernel change is noted and work goes on where it can.
 */
#include "platform/scprefs/IPv6Configurator.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

namespace platform::scprefs {

namespace {

constexpr const char* kSysctls[] = {"disable_ipv6", "accept_ra", "autoconf"};

using Op = IPv6Operation;

}  // namespace

// What one apply call shares with its helpers. It holds references to apply's arguments and to its
// local list of failures, so it must not outlive that call.
struct IPv6Configurator::Context {
    ApplierState& state;
    const std::function<bool()>& persist;
    std::vector<std::string>& failures;

    // Null when the device has no entry or the entry is not an object.
    Value* record(const std::string& device) { return state.entry("ipv6", device); }
    bool save() {
        if (persist()) return true;
        failures.push_back("applier record not written");
        return false;
    }
};

IPv6Configurator::IPv6Configurator(std::shared_ptr<IPv6Kernel> kernel) : kernel_(std::move(kernel)) {}

// tolerated is an errno that means the wanted state already holds, such as ESRCH for deleting a
// route that is gone; with 0 just success counts.
bool IPv6Configurator::change(const IPv6Operation& operation, Context& context, int tolerated) {
    std::string why;
    const int error = kernel_->change(operation, &why);
    if (error == 0 || (tolerated != 0 && error == tolerated)) return true;
    context.failures.push_back(operation.describe() + ": " + why);
    return false;
}

bool IPv6Configurator::apply(const std::vector<IPv6Settings>& settings, ApplierState& state,
                             const std::function<bool()>& persist, std::string* why) {
    std::vector<std::string> failures;
    Context context{state, persist, failures};
    // Also tells further down which recorded devices no setting names, so it takes in the
    // Automatic ones too.
    std::set<std::string> seen;
    std::vector<IPv6Settings> ordered;
    for (const IPv6Settings& s : settings) {
        if (seen.insert(s.device).second) ordered.push_back(s);  // the first service of a device decides
    }
    // "Manual" devices last, the highest index (and so the highest metric) first: the kernel checks an
    // onlink gateway against the best route to it, which is the host route of the lowest metric.
    auto rank = [this](const IPv6Settings& s) {
        // Manual devices of index 2 and 5 rank -2 and -5, so 5 (metric 1029) is configured before
        // 2 (metric 1026). The other methods share the lowest long, which puts them first in their
        // given order.
        return s.method == IPv6Settings::Method::Manual ? -static_cast<long>(kernel_->interfaceIndex(s.device))
                                                        : std::numeric_limits<long>::min();
    };
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](const IPv6Settings& a, const IPv6Settings& b) { return rank(a) < rank(b); });
    bool ok = true;
    // The call stands left of && so that it still runs after an earlier device failed.
    for (const IPv6Settings& s : ordered) ok = configure(s, context) && ok;
    // The names are collected before any restore, because restore erases entries from the very
    // object this loop walks.
    std::vector<std::string> recorded;
    if (state.tree().contains("ipv6") && state.tree()["ipv6"].is_object()) {
        for (const auto& [device, entry] : state.tree()["ipv6"].items()) {
            if (seen.count(device) == 0) recorded.push_back(device);
        }
    }
    for (const std::string& device : recorded) ok = restore(device, context) && ok;
    if (!ok && why != nullptr) {
        *why = failures.empty() ? "IPv6 not applied" : failures.front();
        for (size_t i = 1; i < failures.size(); ++i) *why += "; " + failures[i];
    }
    return ok;
}

bool IPv6Configurator::ensureRecord(const std::string& device, Context& context) {
    // An existing entry stays as it is: it holds the values from before the first change, while
    // the sysctls read now may be the zeros that configure wrote.
    if (context.record(device) != nullptr) return true;
    Value sysctls = Value::object();
    for (const char* key : kSysctls) {
        auto value = kernel_->readSysctl(device, key);
        // These are the values that restore and writeSysctl accept. Anything else could not be put
        // back, so the device is given up before configure changes it.
        if (!value || (*value != "0" && *value != "1" && *value != "2")) {
            context.failures.push_back("cannot read " + std::string(key) + " of " + device);
            return false;
        }
        sysctls[key] = *value;
    }
    context.state.section("ipv6")[device] = Value{{"sysctls", sysctls},
                                                  {"addedAddresses", Value::array()},
                                                  {"addedRoutes", Value::array()},
                                                  {"removedAddresses", Value::array()}};
    return context.save();
}

// keep is compared as text with the kernel's listing, so it must be in the same canonical form; an
// empty keep spares nothing. The device must already have an entry.
bool IPv6Configurator::removeGlobalAddresses(const std::string& device, const std::string& keep, Context& context) {
    std::string why;
    auto addresses = kernel_->globalAddresses(device, &why);
    if (!addresses) {
        context.failures.push_back(why);
        return false;
    }
    bool ok = true;
    for (const IPv6Address& a : *addresses) {
        if (a.address == keep) continue;
        const std::string withPrefix = a.address + "/" + std::to_string(a.prefixLength);
        Value& entry = *context.record(device);
        Value& added = entry["addedAddresses"];
        auto wasAdded = std::find(added.begin(), added.end(), Value(withPrefix));
        // A dynamic address is not written down, nor is one the applier added itself, since
        // restore must not bring that back. What remains was set by others and needs an undo entry
        // before it is deleted.
        if (!a.dynamic && wasAdded == added.end()) {
            Value& removed = entry["removedAddresses"];
            // An earlier run may have recorded the address and then failed to delete it; checking
            // avoids a second entry.
            bool known = std::any_of(removed.begin(), removed.end(), [&](const Value& r) {
                return json::asString(r, "address") == a.address && json::asInt(r, "prefixLength") == a.prefixLength;
            });
            if (!known) {
                removed.push_back(Value{{"address", a.address},
                                        {"prefixLength", a.prefixLength},
                                        {"flags", ipv6AddressFlagNames(a.flags)}});
                if (!context.save()) return false;
            }
        }
        if (!change(Op::deleteAddress(device, a.address, a.prefixLength), context)) {
            ok = false;
            continue;
        }
        // Struck from the record only once the kernel has let the address go, so that a failed
        // deletion is still known to restore.
        if (wasAdded != added.end()) {
            added.erase(wasAdded);
            if (!context.save()) return false;
        }
    }
    return ok;
}

// keepGateway and keepMetric name the route that configure is about to set again. For LinkLocal
// and for restore the gateway is empty, which matches no parsed gateway, so no route is spared.
bool IPv6Configurator::removeAddedRoutes(const std::string& device, const std::string& keepGateway,
                                         unsigned keepMetric, Context& context) {
    Value& routes = (*context.record(device))["addedRoutes"];
    bool ok = true;
    for (size_t i = 0; i < routes.size();) {
        const Value route = routes[i];
        auto gateway = canonicalIPAddress(json::asString(route, "gateway").value_or(""), AF_INET6);
        auto metric = json::asUInt(route, "metric");
        auto dev = json::asString(route, "device").value_or("");
        if (gateway && metric && *gateway == keepGateway && *metric == keepMetric && dev == device) {
            ++i;
            continue;
        }
        // An entry that does not read as a route gives the kernel nothing to delete and is just
        // dropped from the record.
        if (gateway && metric && isValidDeviceName(dev)) {
            // A route already gone (with its device, or by hand) needs no undo.
            const unsigned m = static_cast<unsigned>(*metric);
            // An empty destination of length 0 is the default route. It goes before the host route
            // to its gateway, which has length 128.
            if (!change(Op::deleteRoute(dev, "", 0, *gateway, m), context, ESRCH)) {
                ok = false;
                ++i;
                continue;
            }
            if (json::asBool(route, "hostRoute").value_or(false) &&
                !change(Op::deleteRoute(dev, *gateway, 128, "", m), context, ESRCH)) {
                ok = false;
            }
        }
        // The next entry moves into position i, so i is not advanced here.
        routes.erase(i);
        if (!context.save()) return false;
    }
    return ok;
}

bool IPv6Configurator::configure(const IPv6Settings& s, Context& context) {
    const std::string& d = s.device;
    if (s.method == IPv6Settings::Method::Automatic) return context.record(d) == nullptr || restore(d, context);
    if (!ensureRecord(d, context)) return false;
    bool ok = true;
    // Zero in all three leaves IPv6 on but stops the device from accepting router advertisements
    // and from forming addresses out of them.
    for (const char* key : kSysctls) {
        std::string why;
        if (!kernel_->writeSysctl(d, key, "0", &why)) {
            context.failures.push_back(why);
            ok = false;
        }
    }
    // Flushed after accept_ra went to 0; in the other order a router advertisement could bring a
    // route back right after the flush.
    ok = change(Op::flushRouterRoutes(d), context) && ok;
    const bool manual = s.method == IPv6Settings::Method::Manual;
    ok = removeGlobalAddresses(d, manual ? s.address : "", context) && ok;
    const unsigned index = kernel_->interfaceIndex(d);
    const unsigned metric = routeMetric(index);
    // For index 3 the metric is 1027. A recorded route with the same gateway and metric is spared,
    // so applying unchanged settings does not take the default route away in between.
    ok = removeAddedRoutes(d, manual ? s.router : "", manual ? metric : 0, context) && ok;
    if (context.record(d) == nullptr) return false;
    if (!manual) {
        // Addresses added earlier are global and went above; the record may still name ones already gone.
        (*context.record(d))["addedAddresses"] = Value::array();
        return context.save() && ok;
    }

    const std::string withPrefix = s.address + "/" + std::to_string(s.prefixLength);
    Value& added = (*context.record(d))["addedAddresses"];
    for (size_t i = 0; i < added.size();) {
        if (added[i] != Value(withPrefix)) {
            added.erase(i);  // removed with the other global addresses above
        } else {
            ++i;
        }
    }
    // Recorded before the kernel is asked. A crash in between leaves an entry for an address that
    // was never added, and restore tolerates that as EADDRNOTAVAIL.
    if (added.empty()) {
        added.push_back(withPrefix);
        if (!context.save()) return false;
    }
    // Replace succeeds when the address is already there. The flags keep the kernel from adding
    // its own route for the prefix and let the address be used at once, without duplicate address
    // detection.
    ok = change(Op::replaceAddress(d, s.address, s.prefixLength, kIPv6NoPrefixRoute | kIPv6NoDAD), context) && ok;
    Value& routes = (*context.record(d))["addedRoutes"];
    if (routes.empty()) {
        routes.push_back(Value{{"gateway", s.router}, {"device", d}, {"metric", metric}, {"hostRoute", true}});
        if (!context.save()) return false;
    }
    // The kernel refuses an onlink gateway that a route of another device covers (in mode 8 the tunnel
    // holds the prefix), so the gateway gets a host route on the device first.
    ok = change(Op::replaceRoute(d, s.router, 128, "", metric, false), context) && ok;
    const Op defaultRoute = Op::replaceRoute(d, "", 0, s.router, metric, true);
    std::string why;
    // The kernel is called directly, not through change, because a refusal may still be settled
    // below and must not yet count as a failure.
    int refused = kernel_->change(defaultRoute, &why);
    // The same check refuses a repeated replace once the gateway's host route of a device with a lower
    // metric exists; the route is then already in place from an earlier apply.
    if (refused == EINVAL && why.find("device mismatch") != std::string::npos) {
        std::string listWhy;
        if (auto present = kernel_->defaultRoutes(d, &listWhy)) {
            for (const IPv6DefaultRoute& r : *present) {
                if (r.gateway == s.router && r.metric == metric) refused = 0;
            }
        }
        if (refused != 0) {
            // Another device's host route to the gateway is the better one: for the check alone, the
            // gateway's host route on this device is made the best for a moment.
            const Op best = Op::replaceRoute(d, s.router, 128, "", 1, false);
            std::string bestWhy;
            // Metric 1 beats every result of routeMetric, which starts at 1024, so the check finds
            // the gateway on this device. The short-lived route is deleted again whether or not
            // the default route was then accepted.
            if (kernel_->change(best, &bestWhy) == 0) {
                refused = kernel_->change(defaultRoute, &why);
                kernel_->change(Op::deleteRoute(d, s.router, 128, "", 1), &bestWhy);
            }
        }
    }
    if (refused != 0) {
        context.failures.push_back(defaultRoute.describe() + ": " + why);
        ok = false;
    }
    return ok;
}

bool IPv6Configurator::restore(const std::string& device, Context& context) {
    Value* found = context.record(device);
    // Without a usable entry there is nothing to undo; erasing also clears a value that is not an
    // object.
    if (found == nullptr) {
        context.state.erase("ipv6", device);
        return context.save();
    }
    // A device that is gone took its settings with it.
    if (!isValidDeviceName(device) || kernel_->interfaceIndex(device) == 0) {
        context.state.erase("ipv6", device);
        return context.save();
    }
    bool ok = removeAddedRoutes(device, "", 0, context);
    if (context.record(device) == nullptr) return false;
    // A copy, so that the old sysctl values stay at hand while the record itself shrinks step by
    // step.
    Value entry = *context.record(device);
    // Addresses the applier added.
    Value& added = (*context.record(device))["addedAddresses"];
    for (size_t i = 0; i < added.size();) {
        // An entry "A/64" is split at the slash into address A and prefix 64. When the digits do
        // not parse, prefix stays -1, and the entry is dropped without a kernel call.
        std::string text = json::asString(added[i]).value_or("");
        size_t slash = text.find('/');
        auto address = canonicalIPAddress(text.substr(0, slash), AF_INET6);
        if (address && slash != std::string::npos) {
            int prefix = -1;
            try {
                prefix = std::stoi(text.substr(slash + 1));
            } catch (...) {
            }
            if (prefix >= 0 && prefix <= 128 &&
                !change(Op::deleteAddress(device, *address, prefix), context, EADDRNOTAVAIL)) {
                ok = false;
                ++i;
                continue;
            }
        }
        added.erase(i);
        if (!context.save()) return false;
    }
    // The sysctls first, so that an address put back is not dropped by disable_ipv6 or left unused.
    const Value* sysctls = json::find(entry, "sysctls");
    std::vector<std::pair<std::string, std::string>> writes;
    for (const char* key : kSysctls) {
        auto value = sysctls ? json::asString(*sysctls, key) : std::nullopt;
        if (value && (*value == "0" || *value == "1" || *value == "2")) writes.emplace_back(key, *value);
    }
    // disable_ipv6 last when it goes to 1: addresses come back while IPv6 is on.
    std::stable_sort(writes.begin(), writes.end(),
                     [](const auto& a, const auto& b) { return a.first != "disable_ipv6" && b.first == "disable_ipv6"; });
    for (const auto& [key, value] : writes) {
        // With recorded values 1, 1, 1 this loop writes accept_ra and autoconf and leaves
        // disable_ipv6 to the last loop; with disable_ipv6 at 0 it writes all three.
        if (key == "disable_ipv6" && value != "0") continue;
        std::string why;
        if (!kernel_->writeSysctl(device, key, value, &why)) {
            context.failures.push_back(why);
            ok = false;
        }
    }
    Value& removed = (*context.record(device))["removedAddresses"];
    for (size_t i = 0; i < removed.size();) {
        const Value r = removed[i];
        auto address = canonicalIPAddress(json::asString(r, "address").value_or(""), AF_INET6);
        auto prefix = json::asInt(r, "prefixLength");
        if (address && prefix && *prefix >= 0 && *prefix <= 128) {
            std::vector<std::string> names;
            if (const Value* flags = json::find(r, "flags"); flags && flags->is_array()) {
                for (const Value& flag : *flags) names.push_back(json::asString(flag).value_or(""));
            }
            const Op add = Op::addAddress(device, *address, static_cast<int>(*prefix), ipv6AddressFlagsNamed(names));
            // EEXIST means the address is back already, perhaps from a restore that broke off
            // before its save.
            if (!change(add, context, EEXIST)) {
                ok = false;
                ++i;
                continue;
            }
        }
        // Each address leaves the record as soon as it is back, so an interrupted restore goes on
        // with the rest next time.
        removed.erase(i);
        if (!context.save()) return false;
    }
    for (const auto& [key, value] : writes) {
        if (key != "disable_ipv6" || value == "0") continue;
        std::string why;
        if (!kernel_->writeSysctl(device, key, value, &why)) {
            context.failures.push_back(why);
            ok = false;
        }
    }
    // After any failure the entry stays, sysctl values included, so that a later apply can try
    // again.
    if (!ok) return false;
    context.state.erase("ipv6", device);
    return context.save();
}

}  // namespace platform::scprefs
