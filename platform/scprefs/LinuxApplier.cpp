/*
 * Turns a settings tree into per-device DNS overrides, IPv6 settings and a kill-switch state, and
 * applies them to the machine. One apply reads the current set, collects its services in their
 * listed order, then runs the steps so that the kill switch goes up before DNS and IPv6 change and
 * comes down only after them. A failing step does not stop the later ones; the reasons are
 * gathered into one error. While the switch is on, a repeating timer checks the tables and reloads
 * them, sharing the Core and its mutex with apply.
 */
#include "platform/scprefs/LinuxApplier.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/durations.hpp"

namespace platform::scprefs {

namespace {

constexpr std::string_view kSetsPrefix{"/Sets/"};
constexpr std::string_view kKillSwitchReloaded{"Kill-switch tables missing or altered; loaded again"};

// A value of the store as it may appear in a log line.
std::string logValue(const Value& value) { return json::dump(value); }

// Follows the keys one level at a time and gives null at the first one missing. The result points
// into root, so it is valid only as long as the tree is.
const Value* path(const Value& root, std::initializer_list<std::string_view> keys) {
    const Value* at = &root;
    for (std::string_view key : keys) {
        at = json::find(*at, key);
        if (at == nullptr) return nullptr;
    }
    return at;
}

}  // namespace

// Held by shared_ptr, so that a watchdog run which has begun keeps it alive even if the applier is
// destroyed meanwhile.
struct LinuxApplier::Core {
    explicit Core(Config c)
        : config(std::move(c)),
          firewall(config.nftables, config.tableName),
          ipv6(config.kernel),
          queue(dispatch::serialQueue("platform.scprefs.killswitch")) {}

    void log(int32_t level, const std::string& text) const {
        if (config.log) config.log(level, text);
    }

    // The watchdog's run; the caller holds the mutex.
    bool checkLocked() {
        // A run that was waiting for the mutex while apply turned the switch off ends here,
        // instead of loading the tables again.
        if (!switchOn) return true;
        std::string why;
        if (firewall.verifyOn(&why)) return true;
        log(8, std::string(kKillSwitchReloaded));
        if (firewall.setOn(true, &why)) return true;
        log(8, "Kill switch not applied: " + why);
        return false;
    }

    // Has to stay the first member: members are initialised in declaration order, and firewall and
    // ipv6 are built from it.
    Config config;
    KillSwitchFirewall firewall;
    IPv6Configurator ipv6;
    dispatch::QueuePtr queue;
    mutable std::mutex mutex;  // one apply or watchdog run at a time
    // What the last apply asked for, not whether loading succeeded.
    bool switchOn = false;
    // Whether tables of ours may be loaded: unknown at start (the boot program, or an earlier run, may
    // have loaded them), and known from then on, so that an apply with the switch off lists nothing.
    bool tablesMayBeLoaded = true;
    dispatch::TimerPtr watchdog;
};

// Without the callbacks the defaults are strict for names and off for the switch: each search
// domain is refused, and no set turns the kill switch on.
LinuxApplier::LinuxApplier(Config config) {
    if (!config.kernel) config.kernel = std::make_shared<SystemIPv6Kernel>();
    if (!config.isDNSName) config.isDNSName = [](std::string_view) { return false; };
    if (!config.isKillSwitchSet) config.isKillSwitchSet = [](const Value&) { return false; };
    core_ = std::make_shared<Core>(std::move(config));
}

// Taking the mutex waits for a watchdog run in progress. Only the timer is stopped; tables that
// are loaded stay loaded.
LinuxApplier::~LinuxApplier() {
    std::lock_guard lock(core_->mutex);
    if (core_->watchdog) core_->watchdog->cancel();
}

const LinuxApplier::Config& LinuxApplier::config() const { return core_->config; }

bool LinuxApplier::processSharesInitNetworkNamespace() {
    struct stat self {}, init {};
    if (::stat("/proc/self/ns/net", &self) != 0 || ::stat("/proc/1/ns/net", &init) != 0) return false;
    // A namespace is identified by device and inode together. A failed stat, for instance for lack
    // of permission on process 1, counts as not shared.
    return self.st_dev == init.st_dev && self.st_ino == init.st_ino;
}

bool LinuxApplier::watchdogActive() const {
    std::lock_guard lock(core_->mutex);
    return core_->watchdog != nullptr;
}

bool LinuxApplier::checkKillSwitch() {
    std::lock_guard lock(core_->mutex);
    return core_->checkLocked();
}

bool LinuxApplier::apply(const Value& tree, ErrorPtr* err) {
    Core& core = *core_;
    std::lock_guard lock(core.mutex);
    const Config& config = core.config;
    const std::shared_ptr<IPv6Kernel>& kernel = config.kernel;

    // The current set and its services.
    const Value* sets = json::find(tree, "Sets");
    const Value* services = json::find(tree, "NetworkServices");
    std::string setID = json::asString(tree, "CurrentSet").value_or("");
    // "/Sets/ABC" becomes "ABC", the key in the Sets dictionary; an identifier without the prefix
    // is used as it is.
    if (setID.starts_with(kSetsPrefix)) setID.erase(0, kSetsPrefix.size());
    const Value* set = sets && sets->is_object() ? json::find(*sets, setID) : nullptr;
    const bool killSwitch = set != nullptr && set->is_object() && config.isKillSwitchSet(*set);

    std::vector<DNSOverride> dns;
    std::vector<IPv6Settings> ipv6;
    // Only services named in the order are applied. Without a set or an order both lists stay
    // empty, and the DNS and IPv6 steps below still run with them.
    const Value* order = set ? path(*set, {"Network", "Global", "IPv4", "ServiceOrder"}) : nullptr;
    if (order != nullptr && order->is_array()) {
        for (const Value& idValue : *order) {
            auto id = json::asString(idValue);
            const Value* service = id && services ? json::find(*services, *id) : nullptr;
            if (service == nullptr || !service->is_object()) continue;
            const Value* deviceValue = path(*service, {"Interface", "DeviceName"});
            if (deviceValue == nullptr) continue;
            std::string device = json::asString(*deviceValue).value_or("");
            if (!isValidDeviceName(device)) {
                core.log(8, "Ignoring service " + logValue(Value(*id)) + ": invalid device name " + logValue(*deviceValue));
                continue;
            }
            // Index 0 means there is no such interface at present, so the service is passed over
            // without a log line.
            if (kernel->interfaceIndex(device) == 0) continue;

            // Bad servers and domains are dropped one by one and logged; the entry is added even
            // if both lists end up empty.
            DNSOverride o{device, {}, {}};
            if (const Value* addresses = path(*service, {"DNS", "ServerAddresses"}); addresses && addresses->is_array()) {
                for (const Value& a : *addresses) {
                    auto canonical = canonicalIPAddress(json::asString(a).value_or(""));
                    if (canonical) {
                        o.servers.push_back(*canonical);
                    } else {
                        core.log(8, "Ignoring DNS server " + logValue(a) + " of " + device + ": not an IP address");
                    }
                }
            }
            if (const Value* domains = path(*service, {"DNS", "SearchDomains"}); domains && domains->is_array()) {
                for (const Value& d : *domains) {
                    auto text = json::asString(d);
                    if (text && config.isDNSName(*text)) {
                        o.domains.push_back(*text);
                    } else {
                        core.log(8, "Ignoring search domain " + logValue(d) + " of " + device + ": not a DNS name");
                    }
                }
            }
            dns.push_back(std::move(o));

            // Automatic stands when the service has no IPv6 dictionary or names a method other
            // than the two tested below.
            IPv6Settings v6{device, IPv6Settings::Method::Automatic, "", 0, ""};
            const Value* v6Dict = json::find(*service, "IPv6");
            std::string method = v6Dict ? json::asString(*v6Dict, "ConfigMethod").value_or("Automatic") : "Automatic";
            if (method == "LinkLocal") {
                v6.method = IPv6Settings::Method::LinkLocal;
            } else if (method == "Manual") {
                // v6Dict is not null here, since "Manual" can only have been read from it. Only
                // the first address and the first prefix length are used.
                const Value* addresses = json::find(*v6Dict, "Addresses");
                const Value* prefixes = json::find(*v6Dict, "PrefixLength");
                std::optional<std::string> address, router;
                std::optional<int64_t> prefix;
                if (addresses && addresses->is_array() && !addresses->empty()) {
                    address = canonicalIPAddress(json::asString((*addresses)[0]).value_or(""), AF_INET6);
                }
                if (prefixes && prefixes->is_array() && !prefixes->empty()) prefix = json::asInt((*prefixes)[0]);
                router = canonicalIPAddress(json::asString(*v6Dict, "Router").value_or(""), AF_INET6);
                // All three values are required, and the range is checked before the cast to int:
                // 64 is accepted, while 129 falls back to LinkLocal.
                if (address && router && prefix && *prefix >= 0 && *prefix <= 128) {
                    v6.method = IPv6Settings::Method::Manual;
                    v6.address = *address;
                    v6.prefixLength = static_cast<int>(*prefix);
                    v6.router = *router;
                } else {
                    core.log(8, "IPv6 \"Manual\" of " + device + " without a valid address or router: applied as \"LinkLocal\"");
                    v6.method = IPv6Settings::Method::LinkLocal;
                }
            }
            ipv6.push_back(std::move(v6));
        }
    }

    // The record; written before each change.
    ApplierState state(config.stateFile);
    std::string problem;
    // A record that can't be loaded is logged and does not stop the apply.
    if (!state.load(&problem)) core.log(8, problem);
    std::vector<std::string> failures;
    bool recordFailed = false;
    // Handed to the DNS and IPv6 steps, which learn from the result whether the record was
    // written. However often saving fails, the error text mentions it once.
    auto persist = [&]() {
        ErrorPtr error;
        if (state.save(&error)) return true;
        if (!recordFailed) failures.push_back("record: " + (error ? error->localizedDescription() : "not written"));
        recordFailed = true;
        return false;
    };

    std::string why;
    if (killSwitch) {
        // Set before loading, because a failed setOn can still leave tables behind that a later
        // apply has to remove.
        core.tablesMayBeLoaded = true;
        if (!core.firewall.setOn(true, &why)) failures.push_back("kill switch: " + why);
    }

    ResolverConfigurator resolver({config.resolverFile, config.resolverCopy, kernel,
                                   config.sharesInitNetworkNamespace.value_or(processSharesInitNetworkNamespace()),
                                   config.rename, config.resolved, config.log});
    if (!resolver.apply(dns, state, persist, &why)) failures.push_back("DNS: " + why);
    if (!core.ipv6.apply(ipv6, state, persist, &why)) failures.push_back("IPv6: " + why);

    // Removal comes last, so the DNS and IPv6 changes are made while the old tables still block
    // traffic. switchOn still holds the previous apply's value here, which is why it is updated
    // only further down. After a failure tablesMayBeLoaded stays true and the next apply with the
    // switch off tries again.
    if (!killSwitch && core.tablesMayBeLoaded) {
        // Tables this applier loaded are removed straight away; others only when a listing finds them.
        if (core.switchOn ? core.firewall.setOn(false, &why) : core.firewall.ensureOff(&why)) {
            core.tablesMayBeLoaded = false;
        } else {
            failures.push_back("kill switch: " + why);
        }
    }

    // Set even when loading failed, so that the watchdog keeps trying to load the tables.
    core.switchOn = killSwitch;
    if (killSwitch && core.watchdog == nullptr) {
        // The Core owns the timer, so a strong pointer in the handler would form a cycle and keep
        // both alive.
        std::weak_ptr<Core> weak = core_;
        const double interval = seconds(dur::LinuxApplierKillSwitchCheck);
        core.watchdog = dispatch::Timer::repeating(core.queue, interval, interval, [weak] {
            if (auto strong = weak.lock()) {
                std::lock_guard guard(strong->mutex);
                strong->checkLocked();
            }
        });
    } else if (!killSwitch && core.watchdog != nullptr) {
        core.watchdog->cancel();
        core.watchdog.reset();
    }

    if (failures.empty()) return true;
    // Joins the reasons into one line, such as "DNS: a; IPv6: b", used for both the log and the
    // error.
    std::string text = failures.front();
    for (size_t i = 1; i < failures.size(); ++i) text += "; " + failures[i];
    core.log(8, "Network settings not applied: " + text);
    setError(err, makeError("TWKErrorDomain", 20046, "Network settings not applied: " + text));
    return false;
}

}  // namespace platform::scprefs
