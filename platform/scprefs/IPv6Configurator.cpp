#include "platform/scprefs/IPv6Configurator.h"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>
#include <set>

namespace platform::scprefs {

namespace {

constexpr const char* kSysctls[] = {"disable_ipv6", "accept_ra", "autoconf"};
constexpr const char* kAddressFlags[] = {"nodad", "noprefixroute", "mngtmpaddr", "home"};

struct Address {
    std::string address;
    int prefixLength = 0;
    bool dynamic = false;
    std::vector<std::string> flags;
};

}  // namespace

struct IPv6Configurator::Context {
    ApplierState& state;
    const std::function<bool()>& persist;
    std::vector<std::string>& failures;
    std::string ip = std::string(kIpProgram);

    Value* record(const std::string& device) { return state.entry("ipv6", device); }
    bool save() {
        if (persist()) return true;
        failures.push_back("applier record not written");
        return false;
    }
};

IPv6Configurator::IPv6Configurator(std::shared_ptr<ProgramRunner> runner) : runner_(std::move(runner)) {}

bool IPv6Configurator::apply(const std::vector<IPv6Settings>& settings, ApplierState& state,
                             const std::function<bool()>& persist, std::string* why) {
    std::vector<std::string> failures;
    Context context{state, persist, failures};
    std::set<std::string> seen;
    std::vector<IPv6Settings> ordered;
    for (const IPv6Settings& s : settings) {
        if (seen.insert(s.device).second) ordered.push_back(s);  // the first service of a device decides
    }
    // "Manual" devices last, the highest index (and so the highest metric) first: the kernel checks an
    // onlink gateway against the best route to it, which is the host route of the lowest metric.
    auto rank = [this](const IPv6Settings& s) {
        return s.method == IPv6Settings::Method::Manual ? -static_cast<long>(runner_->interfaceIndex(s.device))
                                                        : std::numeric_limits<long>::min();
    };
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](const IPv6Settings& a, const IPv6Settings& b) { return rank(a) < rank(b); });
    bool ok = true;
    for (const IPv6Settings& s : ordered) ok = configure(s, context) && ok;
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
    if (context.record(device) != nullptr) return true;
    Value sysctls = Value::object();
    for (const char* key : kSysctls) {
        auto value = runner_->readSysctl(device, key);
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

bool IPv6Configurator::removeGlobalAddresses(const std::string& device, const std::string& keep, Context& context) {
    ProgramResult listed = runner_->run({context.ip, "-j", "-6", "addr", "show", "dev", device, "scope", "global"});
    if (!listed.ok()) {
        context.failures.push_back("ip addr show " + device + ": " + listed.errorLine);
        return false;
    }
    auto parsed = json::parse(listed.output, nullptr);
    std::vector<Address> addresses;
    if (parsed && parsed->is_array()) {
        for (const Value& link : *parsed) {
            const Value* infos = json::find(link, "addr_info");
            if (infos == nullptr || !infos->is_array()) continue;
            for (const Value& info : *infos) {
                if (json::asString(info, "family") != "inet6" || json::asString(info, "scope") != "global") continue;
                auto local = canonicalIPAddress(json::asString(info, "local").value_or(""), AF_INET6);
                auto prefix = json::asInt(info, "prefixlen");
                if (!local || !prefix || *prefix < 0 || *prefix > 128) continue;
                Address a{*local, static_cast<int>(*prefix), json::asBool(info, "dynamic").value_or(false), {}};
                for (const char* flag : kAddressFlags) {
                    if (json::asBool(info, flag).value_or(false)) a.flags.push_back(flag);
                }
                addresses.push_back(std::move(a));
            }
        }
    }
    bool ok = true;
    for (const Address& a : addresses) {
        if (a.address == keep) continue;
        const std::string withPrefix = a.address + "/" + std::to_string(a.prefixLength);
        Value& entry = *context.record(device);
        Value& added = entry["addedAddresses"];
        auto wasAdded = std::find(added.begin(), added.end(), Value(withPrefix));
        if (!a.dynamic && wasAdded == added.end()) {
            Value& removed = entry["removedAddresses"];
            bool known = std::any_of(removed.begin(), removed.end(), [&](const Value& r) {
                return json::asString(r, "address") == a.address && json::asInt(r, "prefixLength") == a.prefixLength;
            });
            if (!known) {
                removed.push_back(Value{{"address", a.address}, {"prefixLength", a.prefixLength}, {"flags", a.flags}});
                if (!context.save()) return false;
            }
        }
        ProgramResult result = runner_->run({context.ip, "-6", "addr", "del", withPrefix, "dev", device});
        if (!result.ok()) {
            context.failures.push_back("ip addr del " + withPrefix + ": " + result.errorLine);
            ok = false;
            continue;
        }
        if (wasAdded != added.end()) {
            added.erase(wasAdded);
            if (!context.save()) return false;
        }
    }
    return ok;
}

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
        if (gateway && metric && isValidDeviceName(dev)) {
            ProgramResult result = runner_->run({context.ip, "-6", "route", "del", "default", "via", *gateway, "dev",
                                                 dev, "metric", std::to_string(*metric)});
            // A route already gone (with its device, or by hand) needs no undo.
            if (!result.ok() && result.errorLine.find("No such process") == std::string::npos) {
                context.failures.push_back("ip route del default via " + *gateway + ": " + result.errorLine);
                ok = false;
                ++i;
                continue;
            }
            if (json::asBool(route, "hostRoute").value_or(false)) {
                ProgramResult host = runner_->run({context.ip, "-6", "route", "del", *gateway + "/128", "dev", dev,
                                                   "metric", std::to_string(*metric)});
                if (!host.ok() && host.errorLine.find("No such process") == std::string::npos) {
                    context.failures.push_back("ip route del " + *gateway + "/128: " + host.errorLine);
                    ok = false;
                }
            }
        }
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
    for (const char* key : kSysctls) {
        std::string why;
        if (!runner_->writeSysctl(d, key, "0", &why)) {
            context.failures.push_back(why);
            ok = false;
        }
    }
    ProgramResult flush = runner_->run({context.ip, "-6", "route", "flush", "dev", d, "proto", "ra"});
    if (!flush.ok()) {
        context.failures.push_back("ip route flush " + d + ": " + flush.errorLine);
        ok = false;
    }
    const bool manual = s.method == IPv6Settings::Method::Manual;
    ok = removeGlobalAddresses(d, manual ? s.address : "", context) && ok;
    const unsigned index = runner_->interfaceIndex(d);
    const unsigned metric = routeMetric(index);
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
    if (added.empty()) {
        added.push_back(withPrefix);
        if (!context.save()) return false;
    }
    ProgramResult address = runner_->run({context.ip, "-6", "addr", "replace", withPrefix, "dev", d, "noprefixroute", "nodad"});
    if (!address.ok()) {
        context.failures.push_back("ip addr replace " + withPrefix + ": " + address.errorLine);
        ok = false;
    }
    Value& routes = (*context.record(d))["addedRoutes"];
    if (routes.empty()) {
        routes.push_back(Value{{"gateway", s.router}, {"device", d}, {"metric", metric}, {"hostRoute", true}});
        if (!context.save()) return false;
    }
    // The kernel refuses an onlink gateway that a route of another device covers (in mode 8 the tunnel
    // holds the prefix), so the gateway gets a host route on the device first.
    ProgramResult host = runner_->run({context.ip, "-6", "route", "replace", s.router + "/128", "dev", d, "metric",
                                       std::to_string(metric)});
    if (!host.ok()) {
        context.failures.push_back("ip route replace " + s.router + "/128: " + host.errorLine);
        ok = false;
    }
    ProgramResult route = runner_->run({context.ip, "-6", "route", "replace", "default", "via", s.router, "dev", d,
                                        "onlink", "metric", std::to_string(metric)});
    // The same check refuses a repeated replace once the gateway's host route of a device with a lower
    // metric exists; the route is then already in place from an earlier apply.
    if (!route.ok() && route.errorLine.find("device mismatch") != std::string::npos) {
        ProgramResult listed = runner_->run({context.ip, "-j", "-6", "route", "show", "default", "dev", d});
        auto routesOfDevice = json::parse(listed.output, nullptr);
        if (listed.ok() && routesOfDevice && routesOfDevice->is_array()) {
            for (const Value& r : *routesOfDevice) {
                if (canonicalIPAddress(json::asString(r, "gateway").value_or(""), AF_INET6) == s.router &&
                    json::asUInt(r, "metric") == metric) {
                    route = listed;
                }
            }
        }
        if (!route.ok()) {
            // Another device's host route to the gateway is the better one: for the check alone, the
            // gateway's host route on this device is made the best for a moment.
            const std::string host = s.router + "/128";
            if (runner_->run({context.ip, "-6", "route", "replace", host, "dev", d, "metric", "1"}).ok()) {
                route = runner_->run({context.ip, "-6", "route", "replace", "default", "via", s.router, "dev", d,
                                      "onlink", "metric", std::to_string(metric)});
                runner_->run({context.ip, "-6", "route", "del", host, "dev", d, "metric", "1"});
            }
        }
    }
    if (!route.ok()) {
        context.failures.push_back("ip route replace default via " + s.router + ": " + route.errorLine);
        ok = false;
    }
    return ok;
}

bool IPv6Configurator::restore(const std::string& device, Context& context) {
    Value* found = context.record(device);
    if (found == nullptr) {
        context.state.erase("ipv6", device);
        return context.save();
    }
    // A device that is gone took its settings with it.
    if (!isValidDeviceName(device) || runner_->interfaceIndex(device) == 0) {
        context.state.erase("ipv6", device);
        return context.save();
    }
    bool ok = removeAddedRoutes(device, "", 0, context);
    if (context.record(device) == nullptr) return false;
    Value entry = *context.record(device);
    // Addresses the applier added.
    Value& added = (*context.record(device))["addedAddresses"];
    for (size_t i = 0; i < added.size();) {
        std::string text = json::asString(added[i]).value_or("");
        size_t slash = text.find('/');
        auto address = canonicalIPAddress(text.substr(0, slash), AF_INET6);
        if (address && slash != std::string::npos) {
            ProgramResult result = runner_->run({context.ip, "-6", "addr", "del", *address + text.substr(slash), "dev", device});
            if (!result.ok() && result.errorLine.find("Cannot assign requested address") == std::string::npos) {
                context.failures.push_back("ip addr del " + text + ": " + result.errorLine);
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
        if (key == "disable_ipv6" && value != "0") continue;
        std::string why;
        if (!runner_->writeSysctl(device, key, value, &why)) {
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
            std::vector<std::string> argv{context.ip, "-6", "addr", "add", *address + "/" + std::to_string(*prefix),
                                          "dev", device};
            if (const Value* flags = json::find(r, "flags"); flags && flags->is_array()) {
                for (const char* flag : kAddressFlags) {
                    if (std::find(flags->begin(), flags->end(), Value(flag)) != flags->end()) argv.push_back(flag);
                }
            }
            ProgramResult result = runner_->run(argv);
            if (!result.ok() && result.errorLine.find("File exists") == std::string::npos) {
                context.failures.push_back("ip addr add " + *address + ": " + result.errorLine);
                ok = false;
                ++i;
                continue;
            }
        }
        removed.erase(i);
        if (!context.save()) return false;
    }
    for (const auto& [key, value] : writes) {
        if (key != "disable_ipv6" || value == "0") continue;
        std::string why;
        if (!runner_->writeSysctl(device, key, value, &why)) {
            context.failures.push_back(why);
            ok = false;
        }
    }
    if (!ok) return false;
    context.state.erase("ipv6", device);
    return context.save();
}

}  // namespace platform::scprefs
