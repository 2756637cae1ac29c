/*
 * Reads and edits the network settings store: proxies, DNS and IPv6 per service, and the kill
 * switch as an extra location. A change starts with tryLockObnoxiously(), which takes an
 * in-process lock, then the store's lock, and replaces a broken store. The writers then edit a
 * copy of "NetworkServices" or "Sets" and hand it back whole, save() commits and applies it, and
 * unlock() lets both locks go. IPv6SetMode() is the exception, as it commits and applies by
 * itself. Results travel as return values, with the reason for a failure in the caller's ErrorPtr,
 * which is cleared on success.
 */
#include "tarnwick-ctl/TWKCtlNetworkPrefs.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <utility>

#include "crossproject_shared/TWKErrors.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/format.hpp"
#include "platform/hostname.hpp"
#include "platform/paths.hpp"
#include "platform/uuid.hpp"
#include "quarvel/QVLog.hpp"

using platform::ErrorPtr;
using platform::Value;
namespace json = platform::json;
namespace sc = platform::scprefs;

namespace {

constexpr std::string_view kPrefsName{"tarnwick-ctl"};
constexpr std::string_view kSetsPrefix{"/Sets/"};

// Bounds of the values a client may write into the settings.
constexpr size_t kMaxTextBytes = 255;
constexpr size_t kMaxExceptions = 256;
constexpr size_t kMaxSearchDomains = 32;

// Ties one section of a client's proxy dictionary to the keys it has in a service's "Proxies"
// dictionary. badProxyValue() and setProxyConfig() both walk this table, so a section added here
// is checked and written alike.
struct ProxySection {
    std::string_view section;
    std::string_view enableKey;
    std::string_view proxyKey;
    std::string_view portKey;
    std::string_view userKey;
};

constexpr ProxySection kProxySections[] = {
    {"http", "HTTPEnable", "HTTPProxy", "HTTPPort", "HTTPUser"},
    {"https", "HTTPSEnable", "HTTPSProxy", "HTTPSPort", "HTTPSUser"},
    {"socks", "SOCKSEnable", "SOCKSProxy", "SOCKSPort", "SOCKSUser"},
};

// The constant false result lets a bool method end with "return fail(...)". Methods that return a
// pointer or an optional call it first and then return their own empty value.
bool fail(ErrorPtr* error, int64_t code, std::optional<std::string> detail = std::nullopt) {
    platform::setError(error, TWKErrors::errorWithCode(code, std::move(detail)));
    return false;
}

// The service of the loaded store for a reader, or null with the error: no store, no "NetworkServices"
// ("one"), a "NetworkServices" that is not a dictionary, or no such service ("two").
const Value* serviceForReading(platform::scprefs::Preferences* prefs, const std::string& interfaceID, ErrorPtr* error) {
    if (prefs == nullptr) {
        fail(error, TWKErrorCode::couldnt_init_network_prefs);
        return nullptr;
    }
    const Value* services = prefs->getValue("NetworkServices");
    if (services == nullptr) {
        fail(error, TWKErrorCode::network_prefs_did_not_contain_key, "one");
        return nullptr;
    }
    if (!services->is_object()) {
        fail(error, TWKErrorCode::plist);
        return nullptr;
    }
    // The detail "two" covers both an unknown ID and an entry that is not a dictionary, so callers
    // may look up keys in the result without checking its type again.
    const Value* service = json::find(*services, interfaceID);
    if (service == nullptr || !service->is_object()) {
        fail(error, TWKErrorCode::network_prefs_did_not_contain_key, "two");
        return nullptr;
    }
    return service;
}

// The text goes in as an argument, not as the format, so braces inside a message, such as those of
// a JSON excerpt, are printed as they are.
void logLine(int32_t level, std::string_view text) { QVLog(level, "{}", text); }

// The platform's integer value: lenient, 0 when there is none.
int64_t integerValue(const Value& v) { return json::asInt(v).value_or(0); }

// C0 controls, DEL, and C1 controls (encoded C2 80..C2 9F).
bool hasControlCharacters(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

bool isPlainText(const Value& v) {
    if (!v.is_string()) return false;
    const auto& text = v.get_ref<const std::string&>();
    // The limit counts bytes, not characters: 127 two-byte letters make 254 bytes and pass, 128
    // make 256 and fail. An empty string passes.
    return text.size() <= kMaxTextBytes && platform::utf8::isValid(text) && !hasControlCharacters(text);
}

// The elements' type is left to the element check, so that check must test for a string before it
// reads one. An empty array passes, which lets a client store an empty list. The check is a plain
// function pointer, so only lambdas without captures fit.
bool isStringArray(const Value& v, size_t maxCount, bool (*element)(const Value&)) {
    if (!v.is_array() || v.size() > maxCount) return false;
    return std::all_of(v.begin(), v.end(), element);
}

// The key of the first value of the wrong shape, "" when every value may be written.
std::optional<std::string> badProxyValue(const Value& config) {
    for (const ProxySection& s : kProxySections) {
        const Value* section = json::find(config, s.section);
        // A missing section is fine here; setProxyConfig() takes it as a request to remove that
        // section's keys. The same goes for a missing key inside a section.
        if (section == nullptr) continue;
        std::string name(s.section);
        if (!section->is_object()) return name;
        if (const Value* server = json::find(*section, "server")) {
            if (!server->is_string()) return name + ".server";
            const auto& text = server->get_ref<const std::string&>();
            // An empty server skips the host check and may be written, so a section can be stored
            // with its server field blank.
            if (!text.empty() && !platform::isValidHostOrIPLiteral(text)) return name + ".server";
        }
        if (const Value* port = json::find(*section, "port")) {
            if (!(port->is_number() || port->is_boolean() || port->is_string())) return name + ".port";
            // The range is tested on the same converted number that setProxyConfig() stores, so
            // what was checked is what gets written. 65535 passes, 65536 gives "http.port" for the
            // http section, and a value without a readable number counts as 0 and passes.
            int64_t value = integerValue(*port);
            if (value < 0 || value > 65535) return name + ".port";
        }
        if (const Value* user = json::find(*section, "username")) {
            if (!isPlainText(*user)) return name + ".username";
        }
    }
    if (const Value* exceptions = json::find(config, "exceptions")) {
        if (!isStringArray(*exceptions, kMaxExceptions, isPlainText)) return "exceptions";
    }
    return std::nullopt;
}

std::optional<std::string> badDNSValue(const Value& settings) {
    if (const Value* servers = json::find(settings, "servers")) {
        // Only literal IP addresses are taken as servers, since a name would itself need DNS to be
        // resolved. The search domains below are the reverse case and must be host names.
        auto ok = [](const Value& v) { return v.is_string() && platform::isIPLiteral(v.get_ref<const std::string&>()); };
        if (!isStringArray(*servers, kTWKDNSSettingsMaxServers, ok)) return "servers";
    }
    if (const Value* domains = json::find(settings, "searchdomains")) {
        auto ok = [](const Value& v) { return v.is_string() && platform::isValidHostName(v.get_ref<const std::string&>()); };
        if (!isStringArray(*domains, kMaxSearchDomains, ok)) return "searchdomains";
    }
    return std::nullopt;
}

// NSString's lastPathComponent.
std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // The loop above stops at one character, so a path of slashes alone ends up as "/" and is
    // returned whole rather than as an empty name. "/Sets/ABC/" loses its last slash and gives
    // "ABC".
    if (path == "/") return std::string(path);
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Strips only the leading "/Sets/" and keeps all that follows, so the result can be looked up as a
// key of "Sets". "/Sets/ABC" gives "ABC", and a value without the prefix is returned unchanged.
std::string setIDFromCurrentSet(std::string_view currentSet) {
    if (currentSet.starts_with(kSetsPrefix)) currentSet.remove_prefix(kSetsPrefix.size());
    return std::string(currentSet);
}

// The empty "ServiceOrder" is what makes this location a kill switch: no network service belongs
// to it while it is current. applyStored() skips such locations when it adds services, to keep
// that list empty.
Value killSwitchLocation(const std::string& name) {
    return Value{{"UserDefinedName", name},
                 {"Network",
                  {{"Global", {{"IPv4", {{"ServiceOrder", Value::array()}}}}},
                   {"Interface", {{"en0", {{"AirPort", {{"JoinMode", "Automatic"}}}}}}}}}};
}

// The mutex and the shared configuration below are allocated once and never freed, so threads
// still running while the process exits don't meet a destroyed object.
std::mutex& sharedLock() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::optional<TWKCtlNetworkPrefs::Config>& sharedConfig() {
    static auto* config = new std::optional<TWKCtlNetworkPrefs::Config>;
    return *config;
}

}  // namespace

TWKCtlNetworkPrefs::Config TWKCtlNetworkPrefs::defaultConfig() {
    Config config;
    config.storePath = platform::paths::networkPreferencesFile();
    config.applier = std::make_shared<sc::LoggingApplier>(logLine);
    config.seeding = true;
    config.links = [] { return sc::linksFromSysfs(); };
    // A steady clock only moves forward, so setting the system time during a wait can't stretch or
    // cut short the lock window in tryLockObnoxiously().
    config.now = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    config.sleepFor = [](double seconds) { platform::dispatch::sleepFor(seconds); };
    config.defaultsFile = platform::paths::localDefaultsFile(kTWKCtlDefaultsDomain);
    return config;
}

TWKCtlNetworkPrefs::TWKCtlNetworkPrefs(Config config) : config_(std::move(config)) {
    Config fallback = defaultConfig();
    if (!config_.links) config_.links = fallback.links;
    if (!config_.now) config_.now = fallback.now;
    if (!config_.sleepFor) config_.sleepFor = fallback.sleepFor;
    if (config_.defaultsFile.empty()) config_.defaultsFile = fallback.defaultsFile;
    if (config_.storePath.empty()) config_.storePath = fallback.storePath;
    // This has to come last, because createPrefs() uses the store path and the link lister that
    // were filled in above. The result may be null; the object still exists then, and its methods
    // answer couldnt_init_network_prefs or false.
    prefs_ = createPrefs();
}

TWKCtlNetworkPrefs::~TWKCtlNetworkPrefs() = default;

std::shared_ptr<TWKCtlNetworkPrefs> TWKCtlNetworkPrefs::sharedNetworkPrefs() {
    static auto* instance = new std::shared_ptr<TWKCtlNetworkPrefs>;
    std::lock_guard guard(sharedLock());
    if (*instance == nullptr) {
        // The configuration is read only once, when the first caller creates the instance.
        // setSharedConfig() therefore has to run before that first call, as later changes don't
        // reach the existing instance.
        auto& config = sharedConfig();
        *instance = std::make_shared<TWKCtlNetworkPrefs>(config ? *config : defaultConfig());
    }
    return *instance;
}

void TWKCtlNetworkPrefs::setSharedConfig(Config config) {
    std::lock_guard guard(sharedLock());
    sharedConfig() = std::move(config);
}

std::unique_ptr<sc::Preferences> TWKCtlNetworkPrefs::createPrefs() {
    const std::filesystem::path& path = config_.storePath;
    if (config_.seeding) {
        // The corrupt file is moved away first so that the path is free and the seeding below
        // finds it missing. A failed seeding is only logged, because the create() call that
        // follows reports whether there is a usable store.
        sc::moveAsideIfCorrupt(path, logLine);
        ErrorPtr seedError;
        if (sc::seedIfMissing(path, config_.links(), &seedError) == sc::SeedResult::Failed) {
            QVLog(4, "Network preferences not seeded: {}", seedError);
        }
    }
    sc::Status status = sc::Status::Ok;
    auto prefs = sc::Preferences::create(std::string(kPrefsName), path, config_.applier, &status);
    if (prefs == nullptr) {
        if (status == sc::Status::NoFile) {
            QVLog(8, "Couldn't find system prefs file");
        } else {
            QVLog(8, "TWKCtl unable to initialize prefs\n");
        }
    }
    return prefs;
}

// Takes the store's lock without waiting, while lock() below waits for it. Neither takes the
// in-process lock, so only tryLockObnoxiously() keeps two threads that share this object apart.
bool TWKCtlNetworkPrefs::tryLock() { return prefs_ != nullptr && prefs_->lock(false); }

bool TWKCtlNetworkPrefs::lock() { return prefs_ != nullptr && prefs_->lock(true); }

void TWKCtlNetworkPrefs::releaseInProcessLock() {
    // The exchange makes sure that each acquire is matched by at most one release. An unlock()
    // without a held lock, or a second one in a row, leaves the in-process lock as it was instead
    // of letting an extra thread in.
    if (inProcessHeld_.exchange(false)) inProcess_.release();
}

bool TWKCtlNetworkPrefs::repairCorruptStoreLocked() {
    if (!config_.seeding || prefs_ == nullptr) return false;
    // A readable "CurrentSet" is taken as proof of a usable store, so nothing is touched. The
    // lookup also has to come before lastError(), which tells why the value was not found.
    if (prefs_->getValue("CurrentSet") != nullptr) return false;
    sc::Status status = prefs_->lastError();
    if (status == sc::Status::Failed) {
        // A failed read alone is not enough to replace the settings: the file must also be found
        // corrupt and be moved aside. Otherwise the method stops here and the existing file stays
        // in place.
        if (!sc::moveAsideIfCorrupt(config_.storePath, logLine)) return false;
    } else if (status != sc::Status::NoFile) {
        return false;
    }
    ErrorPtr seedError;
    if (sc::seedIfMissing(config_.storePath, config_.links(), &seedError) == sc::SeedResult::Failed) {
        QVLog(4, "Network preferences not seeded: {}", seedError);
    }
    // Makes the open handle drop what it had read before, so that the values of the newly seeded
    // file are seen by the caller that holds the lock.
    prefs_->synchronize();
    return true;
}

bool TWKCtlNetworkPrefs::tryLockObnoxiously() {
    // Waits here without a time limit for other threads of this process, since the window below
    // covers only the store's lock. After a true result the caller must call unlock() on every
    // path, or the next caller blocks at this line.
    inProcess_.acquire();
    inProcessHeld_ = true;
    if (prefs_ == nullptr) prefs_ = createPrefs();

    // Under the store's lock, a store found corrupt (or gone) is replaced by a seeded one.
    auto locked = [this] {
        // The repair moves and rewrites the file, so it runs only once the store's lock is held.
        // Its result is ignored: the lock was obtained either way, and a store that is still
        // unusable shows up as an error in the method called next.
        repairCorruptStoreLocked();
        return true;
    };
    const double window = platform::seconds(platform::dur::TWKCtlNetworkPrefsLockWindow);
    const double retry = platform::seconds(platform::dur::TWKCtlNetworkPrefsLockRetry);
    const double pause = platform::seconds(platform::dur::TWKCtlNetworkPrefsReplacePause);
    const double t0 = config_.now();
    while (config_.now() < t0 + window) {
        if (tryLock()) return locked();
        config_.sleepFor(retry);
    }
    if (prefs_ != nullptr) {
        prefs_->unlock();
        prefs_.reset();
        // After a full window without success the handle is dropped and a new one is opened, in
        // case the old one is what stands in the way. It gets one pause and one more attempt, not
        // another window.
        prefs_ = createPrefs();
        if (prefs_ != nullptr) {
            config_.sleepFor(pause);
            if (tryLock()) return locked();
        }
    }
    // Without this release every later caller would wait forever on the in-process lock, since a
    // caller that was answered false doesn't call unlock().
    releaseInProcessLock();
    return false;
}

bool TWKCtlNetworkPrefs::unlock() {
    // The result speaks only for the store's lock. The in-process lock is released even when the
    // store's unlock failed or there is no store, so other threads can go on.
    bool ok = prefs_ != nullptr && prefs_->unlock();
    releaseInProcessLock();
    return ok;
}

// setProxyConfig(), setDNSSettings() and setKillSwitchEnabled() only change the values in the open
// handle; they last and take effect through this method. The commit comes first because applying
// works on the committed settings, and a failed commit skips the apply step.
bool TWKCtlNetworkPrefs::save() {
    ErrorPtr error;
    if (prefs_ == nullptr || !prefs_->commitChanges()) {
        error = TWKErrors::errorWithCode(TWKErrorCode::unable_to_set_preferences, "SCPreferencesCommitChanges");
    } else if (!prefs_->applyChanges()) {
        error = TWKErrors::errorWithCode(TWKErrorCode::unable_to_set_preferences, "SCPreferencesApplyChanges");
    }
    if (error != nullptr) {
        QVLog(8, "TWKCtlNetworkPrefs failed to save: {}", error);
        return false;
    }
    prefs_->synchronize();
    return true;
}

bool TWKCtlNetworkPrefs::applyStored() {
    auto report = [](const ErrorPtr& error) {
        QVLog(8, "Stored network settings not applied at start: {}", error);
        return false;
    };
    if (!tryLockObnoxiously()) return report(TWKErrors::errorWithCode(TWKErrorCode::couldnt_obtain_lock));
    const Value* servicesValue = prefs_->getValue("NetworkServices");
    const Value* setsValue = prefs_->getValue("Sets");
    // The store's values are copied because the loop below adds to them. A missing or malformed
    // dictionary starts out as an empty one, so new links can still be entered.
    Value services = servicesValue != nullptr && servicesValue->is_object() ? *servicesValue : Value::object();
    Value sets = setsValue != nullptr && setsValue->is_object() ? *setsValue : Value::object();
    std::set<std::string> named;
    for (const auto& [id, service] : services.items()) {
        const Value* iface = json::find(service, "Interface");
        if (auto device = iface ? json::asString(*iface, "DeviceName") : std::nullopt) named.insert(*device);
    }
    bool changed = false;
    for (const sc::Link& link : config_.links()) {
        if (named.count(link.device) != 0) continue;
        const std::string id = sc::seededServiceID(link.device);
        // Looks for the ID as well as the device name: a service that was seeded for this link but
        // now names another device, or none, must not be overwritten.
        if (services.contains(id)) continue;
        services[id] = sc::seededService(link);
        named.insert(link.device);
        for (Value& set : sets) {
            if (!set.is_object() || isKillSwitchLocation(set)) continue;
            // The lookups create the levels a location lacks, so one without any "Network" entry
            // still gets the new service. It is appended, so the services already listed keep
            // their precedence.
            Value& order = set["Network"]["Global"]["IPv4"]["ServiceOrder"];
            if (!order.is_array()) order = Value::array();
            order.push_back(id);
        }
        changed = true;
    }
    ErrorPtr error;
    if (changed) {
        if (!prefs_->setValue("NetworkServices", services) || !prefs_->setValue("Sets", sets) || !save()) {
            error = TWKErrors::errorWithCode(TWKErrorCode::couldnt_save_network_prefs);
        }
    } else if (!prefs_->applyChanges()) {
        error = TWKErrors::errorWithCode(TWKErrorCode::unable_to_set_preferences, "SCPreferencesApplyChanges");
    } else {
        prefs_->synchronize();
    }
    unlock();
    return error == nullptr || report(error);
}

std::optional<std::string> TWKCtlNetworkPrefs::currentSetWithError(ErrorPtr* error) {
    if (prefs_ == nullptr) {
        fail(error, TWKErrorCode::couldnt_init_network_prefs);
        return std::nullopt;
    }
    const Value* current = prefs_->getValue("CurrentSet");
    if (current == nullptr || !current->is_string()) {
        fail(error, TWKErrorCode::network_prefs_did_not_contain_key, "missing key: CurrentSet");
        return std::nullopt;
    }
    platform::setError(error, nullptr);
    // Returns the bare ID, such as "ABC" for "/Sets/ABC", in the form that listInterfacesForSets()
    // expects and listSetsWithError() uses for its keys.
    return lastPathComponent(current->get_ref<const std::string&>());
}

Value TWKCtlNetworkPrefs::listSetsWithError(ErrorPtr* error) {
    Value names = Value::object();
    if (prefs_ == nullptr) {
        fail(error, TWKErrorCode::couldnt_init_network_prefs);
        return names;
    }
    const Value* sets = prefs_->getValue("Sets");
    if (sets == nullptr || !sets->is_object() || sets->empty()) {
        fail(error, TWKErrorCode::network_prefs_did_not_contain_key, "missing key: Sets");
        return names;
    }
    for (const auto& [id, set] : sets->items()) {
        auto name = json::asString(set, "UserDefinedName");
        names[id] = name ? *name : std::string("<unnamed>");
    }
    platform::setError(error, nullptr);
    return names;
}

std::vector<std::string> TWKCtlNetworkPrefs::listInterfacesForSets(
    const std::optional<std::vector<std::string>>& setIDs, ErrorPtr* error) {
    if (prefs_ == nullptr) {
        fail(error, TWKErrorCode::couldnt_init_network_prefs);
        return {};
    }
    // The ordered set drops services shared between locations and sorts the rest by ID, so the
    // locations' own service order is lost. Locations with [B, A] and [C, B] give A, B, C.
    std::set<std::string> ids;
    if (setIDs) {
        const Value* sets = prefs_->getValue("Sets");
        // An unknown location or one without a service order adds nothing and is no error. An
        // empty list of IDs thus gives an empty result, while an absent list gives every service.
        for (const std::string& setID : *setIDs) {
            if (sets == nullptr) break;
            const Value* set = json::find(*sets, setID);
            const Value* network = set ? json::find(*set, "Network") : nullptr;
            const Value* global = network ? json::find(*network, "Global") : nullptr;
            const Value* ipv4 = global ? json::find(*global, "IPv4") : nullptr;
            const Value* order = ipv4 ? json::find(*ipv4, "ServiceOrder") : nullptr;
            if (order == nullptr || !order->is_array()) continue;
            for (const Value& member : *order) {
                if (member.is_string()) ids.insert(member.get<std::string>());
            }
        }
    } else if (const Value* services = prefs_->getValue("NetworkServices"); services && services->is_object()) {
        for (const auto& [id, service] : services->items()) ids.insert(id);
    }
    platform::setError(error, nullptr);
    return {ids.begin(), ids.end()};
}

namespace {

// The common start of the writers: a private copy of NetworkServices holding the service.
struct ServicesCopy {
    Value services;
    // Points into the services above, so the struct has to stay where it is between beginWrite()
    // and writeBack(). Once writeBack() has moved the services out, this pointer must not be used.
    Value* service = nullptr;
};

// The two texts become the error's detail and tell the callers apart: the proxy and DNS writers
// pass "one" and "two", the IPv6 writer "four" and "five". Working on a copy means that a writer
// which fails later leaves the store's values unchanged.
bool beginWrite(sc::Preferences* prefs, const std::string& interfaceID, const char* missingServices,
                       const char* missingService, ServicesCopy* copy, ErrorPtr* error) {
    if (prefs == nullptr) return fail(error, TWKErrorCode::couldnt_init_network_prefs);
    const Value* services = prefs->getValue("NetworkServices");
    if (services == nullptr) return fail(error, TWKErrorCode::network_prefs_did_not_contain_key, missingServices);
    if (!services->is_object()) return fail(error, TWKErrorCode::plist);
    copy->services = *services;
    auto it = copy->services.find(interfaceID);
    if (it == copy->services.end() || !it->is_object()) {
        return fail(error, TWKErrorCode::network_prefs_did_not_contain_key, missingService);
    }
    copy->service = &*it;
    return true;
}

bool writeBack(sc::Preferences* prefs, ServicesCopy* copy, ErrorPtr* error) {
    if (!prefs->setValue("NetworkServices", std::move(copy->services))) {
        return fail(error, TWKErrorCode::unable_to_set_preferences);
    }
    return true;
}

}  // namespace

bool TWKCtlNetworkPrefs::setProxyConfig(const Value& proxyConfig, const std::string& interfaceID, ErrorPtr* error) {
    if (prefs_ == nullptr) return fail(error, TWKErrorCode::couldnt_init_network_prefs);
    if (!proxyConfig.is_object()) return fail(error, TWKErrorCode::illegal_command_parameters);
    // The whole dictionary is checked before the first key is touched, so a refused configuration
    // is never written in part.
    if (auto bad = badProxyValue(proxyConfig)) return fail(error, TWKErrorCode::illegal_command_parameters, *bad);
    ServicesCopy copy;
    if (!beginWrite(prefs_.get(), interfaceID, "one", "two", &copy, error)) return false;
    auto proxiesIt = copy.service->find("Proxies");
    if (proxiesIt == copy.service->end() || !proxiesIt->is_object()) {
        return fail(error, TWKErrorCode::network_prefs_did_not_contain_key, "three");
    }
    Value& proxies = *proxiesIt;
    // All three sections are replaced, not merged. A configuration with only an http server and
    // port sets HTTPProxy and HTTPPort, and removes HTTPEnable, HTTPUser and every HTTPS and SOCKS
    // key listed in the table.
    for (const ProxySection& s : kProxySections) {
        const Value* section = json::find(proxyConfig, s.section);
        auto put = [&](std::string_view key, const Value* source, bool integer) {
            if (source == nullptr) {
                proxies.erase(std::string(key));
            } else {
                proxies[std::string(key)] = integer ? Value(integerValue(*source)) : *source;
            }
        };
        put(s.enableKey, section ? json::find(*section, "enable") : nullptr, true);
        put(s.proxyKey, section ? json::find(*section, "server") : nullptr, false);
        put(s.portKey, section ? json::find(*section, "port") : nullptr, true);
        put(s.userKey, section ? json::find(*section, "username") : nullptr, false);
    }
    // Unlike the sections, a missing "exceptions" leaves the stored list alone. An empty array has
    // to be passed to clear it.
    if (const Value* exceptions = json::find(proxyConfig, "exceptions")) proxies["ExceptionsList"] = *exceptions;
    if (!writeBack(prefs_.get(), &copy, error)) return false;
    platform::setError(error, nullptr);
    return true;
}

std::optional<Value> TWKCtlNetworkPrefs::DNSSettingsForInterfaceID(const std::string& interfaceID, ErrorPtr* error) {
    const Value* service = serviceForReading(prefs_.get(), interfaceID, error);
    if (service == nullptr) return std::nullopt;
    Value settings = Value::object();
    // A service without DNS settings gives an empty dictionary and no error. The keys are those
    // setDNSSettings() reads, so the answer can be kept and handed back later; an empty one then
    // removes both lists again.
    if (const Value* dns = json::find(*service, "DNS"); dns && dns->is_object()) {
        if (const Value* domains = json::find(*dns, "SearchDomains")) settings["searchdomains"] = *domains;
        if (const Value* servers = json::find(*dns, "ServerAddresses")) settings["servers"] = *servers;
    }
    platform::setError(error, nullptr);
    return settings;
}

bool TWKCtlNetworkPrefs::setDNSSettings(const Value& dnsSettings, const std::string& interfaceID, ErrorPtr* error) {
    if (prefs_ == nullptr) return fail(error, TWKErrorCode::couldnt_init_network_prefs);
    if (!dnsSettings.is_object()) return fail(error, TWKErrorCode::illegal_command_parameters);
    if (auto bad = badDNSValue(dnsSettings)) return fail(error, TWKErrorCode::illegal_command_parameters, *bad);
    ServicesCopy copy;
    if (!beginWrite(prefs_.get(), interfaceID, "one", "two", &copy, error)) return false;
    auto dnsIt = copy.service->find("DNS");
    if (dnsIt == copy.service->end() || !dnsIt->is_object()) {
        return fail(error, TWKErrorCode::network_prefs_did_not_contain_key, "three");
    }
    Value& dns = *dnsIt;
    auto put = [&](std::string_view key, std::string_view source) {
        if (const Value* value = json::find(dnsSettings, source)) {
            dns[std::string(key)] = *value;
        } else {
            // A list that is absent from the request is removed from the service rather than kept.
            // Passing only "servers" therefore also drops the stored search domains.
            dns.erase(std::string(key));
        }
    };
    put("SearchDomains", "searchdomains");
    put("ServerAddresses", "servers");
    if (!writeBack(prefs_.get(), &copy, error)) return false;
    platform::setError(error, nullptr);
    return true;
}

std::optional<std::string> TWKCtlNetworkPrefs::BSDDeviceForInterfaceID(const std::string& interfaceID,
                                                                       ErrorPtr* error) {
    const Value* service = serviceForReading(prefs_.get(), interfaceID, error);
    if (service == nullptr) return std::nullopt;
    const Value* interface = json::find(*service, "Interface");
    std::optional<std::string> device = interface ? json::asString(*interface, "DeviceName") : std::nullopt;
    if (!device) {
        fail(error, TWKErrorCode::network_prefs_did_not_contain_key, "three");
        return std::nullopt;
    }
    platform::setError(error, nullptr);
    return device;
}

std::optional<std::string> TWKCtlNetworkPrefs::IPv6ModeStringFromEnum(int32_t mode) {
    switch (mode) {
        case kTWKIPv6ModeAutomatic: return "Automatic";
        case kTWKIPv6ModeLinkLocal: return "LinkLocal";
        case kTWKIPv6ModeManual: return "Manual";
        default: return std::nullopt;
    }
}

bool TWKCtlNetworkPrefs::IPv6SetMode(int32_t mode, const std::optional<QVIPAddress>& address,
                                     const std::optional<QVIPAddress>& gateway, const std::string& interfaceID,
                                     ErrorPtr* error) {
    ServicesCopy copy;
    if (!beginWrite(prefs_.get(), interfaceID, "four", "five", &copy, error)) return false;
    auto ipv6It = copy.service->find("IPv6");
    if (ipv6It == copy.service->end() || !ipv6It->is_object()) {
        return fail(error, TWKErrorCode::network_prefs_did_not_contain_key, "six");
    }
    std::optional<std::string> method = IPv6ModeStringFromEnum(mode);
    // An unknown mode is refused before the copy is changed or written back, so the service keeps
    // its present IPv6 settings.
    if (!method) {
        QVLog(8, "null mode string for {}", mode);
        return fail(error, TWKErrorCode::unexpectedly_null, "seven");
    }
    const uint8_t prefixLength = address ? address->netmask() : 0;
    // The prefix length has its own key in the store, so the address text must not carry it as
    // well. An address with prefix 64 is stored as the bare expanded address plus a "PrefixLength"
    // of [64].
    const int32_t options = QVIPAddressSuppressNetmask | QVIPAddressExpandIPv6;
    std::optional<std::string> addressText = address ? address->stringValueWithOptions(options) : std::nullopt;
    std::optional<std::string> gatewayText = gateway ? gateway->stringValueWithOptions(options) : std::nullopt;

    Value& ipv6 = *ipv6It;
    ipv6["ConfigMethod"] = *method;
    auto removeManualKeys = [&] {
        ipv6.erase("Addresses");
        ipv6.erase("Router");
        ipv6.erase("PrefixLength");
    };
    if (mode != kTWKIPv6ModeManual) {
        // Addresses left over from an earlier manual setup would contradict the new method, so
        // they go whenever the mode is not manual.
        removeManualKeys();
    } else if (addressText && gatewayText) {
        ipv6["Addresses"] = Value::array({*addressText});
        ipv6["Router"] = *gatewayText;
        ipv6["PrefixLength"] = Value::array({Value(static_cast<uint64_t>(prefixLength))});
    } else {
        // Manual needs both an address and a gateway. When either is missing or has no text form,
        // the service falls back to link-local instead of being left with an incomplete manual
        // setup.
        ipv6["ConfigMethod"] = "LinkLocal";
        removeManualKeys();
    }
    if (!writeBack(prefs_.get(), &copy, error)) return false;
    if (!prefs_->commitChanges()) {
        return fail(error, TWKErrorCode::unable_to_set_preferences, "SCPreferencesCommitChanges 1");
    }
    if (!prefs_->applyChanges()) {
        return fail(error, TWKErrorCode::unable_to_set_preferences, "SCPreferencesApplyChanges 1");
    }
    prefs_->synchronize();
    // Reached only after the settings were committed and applied, so a failed change leaves the
    // earlier flag. It records the mode asked for, so it is also true when a manual request fell
    // back to link-local above.
    platform::Defaults::forFile(config_.defaultsFile).setBool(kTWKStateIPv6AddressSetToManual,
                                                              mode == kTWKIPv6ModeManual);
    platform::setError(error, nullptr);
    return true;
}

bool TWKCtlNetworkPrefs::isKillSwitchLocation(const Value& set) {
    auto name = json::asString(set, "UserDefinedName");
    return name && name->starts_with(kTWKKillSwitchNamePrefix);
}

std::optional<std::string> TWKCtlNetworkPrefs::rollbackSetIDOfLocation(const Value& set) {
    auto name = json::asString(set, "UserDefinedName");
    if (!name) return std::nullopt;
    size_t colon = name->find(':');
    // Accepts exactly one colon, with something after it. "X:ABC" gives "ABC", while "X", "X:" and
    // "X:A:B" give none, so an ambiguous name never yields a guessed location.
    if (colon == std::string::npos || name->find(':', colon + 1) != std::string::npos) return std::nullopt;
    std::string rollback = name->substr(colon + 1);
    if (rollback.empty()) return std::nullopt;
    return rollback;
}

bool TWKCtlNetworkPrefs::killSwitchEnabledRetRollbackSetID(std::optional<std::string>* rollbackSetID,
                                                           ErrorPtr* error) {
    if (rollbackSetID != nullptr) rollbackSetID->reset();
    if (prefs_ == nullptr) return fail(error, TWKErrorCode::couldnt_init_network_prefs);
    const Value* currentValue = prefs_->getValue("CurrentSet");
    std::optional<std::string> current = currentValue ? json::asString(*currentValue) : std::nullopt;
    const Value* sets = prefs_->getValue("Sets");
    if (currentValue == nullptr || !currentValue->is_string() || sets == nullptr || !sets->is_object()) {
        return fail(error, TWKErrorCode::plist, "one");
    }
    const Value* entry = json::find(*sets, setIDFromCurrentSet(*current));
    if (entry == nullptr) return fail(error, TWKErrorCode::plist, "two");
    platform::setError(error, nullptr);
    // False stands for "off" here and for a failure above. Callers have to look at the error,
    // which is null when the kill switch is simply off.
    if (!isKillSwitchLocation(*entry)) return false;
    if (rollbackSetID != nullptr) *rollbackSetID = rollbackSetIDOfLocation(*entry);
    return true;
}

bool TWKCtlNetworkPrefs::setKillSwitchEnabled(bool on, std::optional<std::string>* rollbackSetID, ErrorPtr* error) {
    if (rollbackSetID != nullptr) rollbackSetID->reset();
    if (prefs_ == nullptr) return fail(error, TWKErrorCode::couldnt_init_network_prefs);
    const Value* currentValue = prefs_->getValue("CurrentSet");
    if (currentValue == nullptr || !currentValue->is_string()) return fail(error, TWKErrorCode::plist, "one");
    const std::string currentID = setIDFromCurrentSet(currentValue->get_ref<const std::string&>());
    const Value* sets = prefs_->getValue("Sets");
    if (sets == nullptr || !sets->is_object()) return fail(error, TWKErrorCode::plist, "one");

    // The first kill-switch location in key order, and its rollback set when that exists.
    std::optional<std::string> foundID;
    std::optional<std::string> foundRollback;
    for (const auto& [id, set] : sets->items()) {
        if (!isKillSwitchLocation(set)) continue;
        foundID = id;
        auto rollback = rollbackSetIDOfLocation(set);
        // A rollback location that was deleted in the meantime is not kept, since switching to it
        // would make "CurrentSet" name a location that doesn't exist.
        if (rollback && json::find(*sets, *rollback) != nullptr) foundRollback = rollback;
        break;
    }

    Value copy = *sets;
    const Value* currentEntry = json::find(copy, currentID);
    const bool onKillSwitch = currentEntry != nullptr && isKillSwitchLocation(*currentEntry);
    bool ok = true;
    auto put = [&](std::string_view key, Value value) {
        // A failed write turns ok to false for good. The steps that follow check it, so after a
        // failure no further change is made.
        if (!prefs_->setValue(key, std::move(value))) ok = fail(error, TWKErrorCode::unable_to_set_preferences);
    };

    if (!on) {
        if (onKillSwitch) {
            QVLog(1, "Set kill switch to NO when we are on a kill switch. Restoring rollback.");
            std::optional<std::string> target = foundRollback;
            if (!target) {
                QVLog(8, "No rollback found. Using arbitrary set id.");
                // Any ordinary location will do as a last resort, and this takes the first in key
                // order. Kill-switch locations are passed over, because moving to one would leave
                // the network blocked.
                for (const auto& [id, set] : copy.items()) {
                    if (!isKillSwitchLocation(set)) {
                        target = id;
                        break;
                    }
                }
            }
            if (!target) {
                // Nothing to return to: the kill switch stays, and the switch failed.
                QVLog(8, "Still no rollback found. Bailing out.");
                platform::setError(error, nullptr);
                return false;
            }
            // The current location is switched before the kill-switch one is erased below, so
            // "CurrentSet" doesn't point at a location that is already gone. If the switch fails,
            // the location is kept.
            put("CurrentSet", std::string(kSetsPrefix) + *target);
        } else {
            QVLog(1, "Set kill switch to NO when we were not on a kill switch. noop with some cleanup.");
        }
        if (ok && foundID) {
            copy.erase(*foundID);
            put("Sets", std::move(copy));
        }
    } else if (onKillSwitch) {
        QVLog(4, "Set kill switch to YES when we were already on a kill switch. noop.");
    } else {
        // The name itself stores the way back: with "ABC" current it ends in ":ABC", which
        // rollbackSetIDOfLocation() reads when the kill switch is turned off.
        const std::string name = std::string(kTWKKillSwitchNamePrefix) + ":" + currentID;
        QVLog(2, "Setting kill switch to YES: {}", name);
        // An existing kill-switch location is overwritten under its own ID, so turning the switch
        // on again doesn't pile up entries and the rollback follows the location that is current
        // now.
        const std::string id = foundID ? *foundID : platform::UUID::random().string();
        copy[id] = killSwitchLocation(name);
        // The location is stored before it is made current, the reverse of the order used when
        // switching off. If this write fails, "CurrentSet" stays on the present location.
        put("Sets", std::move(copy));
        if (ok) put("CurrentSet", std::string(kSetsPrefix) + id);
    }
    if (ok) platform::setError(error, nullptr);
    return ok;
}
