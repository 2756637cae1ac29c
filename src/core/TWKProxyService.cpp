/*
 * Turns JSON into service objects and back, and turns their settings into the dictionary used to
 * configure the system proxies. fromJSON picks a factory by type, makes a service with its
 * defaults and lets the virtual readJSONDict fill it before anyone else can see it. From then on,
 * readers take a shared pointer to a constant dictionary, and setters build a new dictionary and
 * swap the pointer under the mutex. Changes are announced outside that mutex, since an observer
 * may read the service again on the same thread. The way back to the server is an identifier
 * looked up in the shared collection, with a weak pointer as a cache.
 */
#include "core/TWKProxyService.hpp"

#include <fmt/format.h>

#include <functional>
#include <typeinfo>
#include <utility>

#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyServiceOpenVPN.hpp"
#include "core/TWKJSONNulls.hpp"
#include "platform/format.hpp"
#include "quarvel/QVLog.hpp"

using platform::Value;
namespace json = platform::json;

namespace {

constexpr int32_t kLevelError = 8;

// Each instantiation is a plain function, so its address fits the function pointer type
// TWKProxyServiceFactory.
template <class T>
TWKProxyServicePtr makeService() {
    return std::make_shared<T>();
}

// RFC 3986 unreserved characters.
bool isValidURLHost(std::string_view host) {
    // An empty host has no character to reject and passes; proxyURL relies on this when there is
    // no parent.
    for (char c : host) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == '~';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// MARK: - TWKProxyService

namespace {

// A configuration is never changed in place (setters install a new one), so every new service can
// start from the same empty one.
const std::shared_ptr<const Value>& emptyConfDict() {
    // The pointer is never deleted, so services that still exist while static objects are
    // destroyed at exit keep a live dictionary. Initialisation of a local static is thread-safe.
    static const auto* empty = new std::shared_ptr<const Value>(std::make_shared<const Value>(Value::object()));
    return *empty;
}

}  // namespace

TWKProxyService::TWKProxyService() : confDict_(emptyConfDict()) {}

TWKProxyService::~TWKProxyService() = default;

// The value must equal one constant exactly. A mask combining several type bits matches no case
// and gives null, so callers holding a mask have to split it first.
TWKProxyServiceFactory TWKProxyService::classForProxyServiceType(int64_t type) {
    switch (type) {
        case TWKServiceTypeHTTPProxy: return &makeService<TWKProxyServiceProxyHTTP>;
        case TWKServiceTypeSOCKS: return &makeService<TWKProxyServiceProxySOCKS>;
        case TWKServiceTypeOpenVPN: return &makeService<TWKProxyServiceOpenVPN>;
        case TWKServiceTypeIKEv2: return &makeService<TWKProxyServiceIKEv2>;
        case TWKServiceTypeLXVPN: return &makeService<TWKProxyServiceMJVPN>;
        case TWKServiceTypeKez: return &makeService<TWKProxyServiceKez>;
        case TWKServiceTypeIPSec: return &makeService<TWKProxyServiceIPSec>;
        case TWKServiceTypeL2TP: return &makeService<TWKProxyServiceL2TP>;
        default: return nullptr;
    }
}

TWKProxyServicePtr TWKProxyService::proxyServiceWithJSONDict(const Value& input) { return fromJSON(input, nullptr); }

// Inside the function `input` is an lvalue, so both arguments refer to the same object: the first
// for reading, the second as permission to move out of it.
TWKProxyServicePtr TWKProxyService::proxyServiceWithJSONDict(Value&& input) { return fromJSON(input, &input); }

TWKProxyServicePtr TWKProxyService::fromJSON(const Value& input, Value* owned) {
    if (!input.is_object()) return nullptr;
    // A missing or unreadable type becomes 0, which is no type bit, so such input ends at the null
    // factory.
    TWKProxyServiceFactory factory = classForProxyServiceType(json::asInt(input, "serviceType").value_or(0));
    if (factory == nullptr) return nullptr;
    TWKProxyServicePtr service = factory();
    Value storage;
    // The result refers either to `input` or to `storage`, so `storage` has to live as long as
    // `dict` is used.
    const Value& dict = TWKJSONWithoutNulls(input, storage);
    // When the null-free form was built in `storage`, it is a local copy and may be moved from
    // even if the caller passed a constant. Otherwise `dict` is the caller's own object, and only
    // `owned` tells whether moving is allowed.
    if (!service->readJSONDict(dict, &dict == &storage ? &storage : owned)) return nullptr;
    return service;
}

// With `owned` set, the "configDict" entry of `dict` is moved from on return. An override that
// calls this first must then take the settings from confDict(), not from `dict`. Refusal happens
// before anything is stored.
bool TWKProxyService::readJSONDict(const Value& dict, Value* owned) {
    const Value* conf = json::find(dict, "configDict");
    if (conf == nullptr || !conf->is_object()) {
        QVLog(kLevelError, "Invalid conf dictionary. Returning nil.");
        return false;
    }
    std::lock_guard lock(mutex_);  // not shared yet; the lock keeps the rule of one guard
    // A missing or malformed UUID is no reason to refuse the service: uuid_ stays empty and UUID()
    // makes a random one when first asked.
    if (auto text = json::asString(dict, "UUID")) {
        if (auto uuid = platform::UUID::fromString(*text)) uuid_ = *uuid;
    }
    // The check above proved that the key exists, so operator[] finds it and inserts nothing.
    // `conf` points at this same entry when `owned` is set and must not be read after the move.
    confDict_ = owned != nullptr ? std::make_shared<const Value>(std::move((*owned)["configDict"]))
                                 : std::make_shared<const Value>(*conf);
    return true;
}

void TWKProxyService::addJSONEntries(Value& dict) const { dict["serviceType"] = static_cast<uint64_t>(serviceType()); }

Value TWKProxyService::JSONDict() const {
    Value dict = Value::object();
    addJSONEntries(dict);
    // Assigned last, so the settings replace an entry of the same name added by a subclass.
    dict["configDict"] = *confDict();
    return dict;
}

// TWKPrettyJSONText takes keys in ascending byte order, so "configDict" is merged into the sorted
// entries instead of being appended. `conf` is written straight from the caller's tree without
// being copied into `entries`.
void TWKProxyService::appendJSONText(TWKPrettyJSONText& text, const Value& conf) const {
    static constexpr std::string_view kConf = "configDict";
    Value entries = Value::object();
    addJSONEntries(entries);
    text.beginObject();
    bool confWritten = false;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        const std::string& key = it.key();
        // Fires at the first key not below "configDict". With the base entries alone that is
        // "serviceType", as 's' sorts after 'c', so the settings come out first.
        if (!confWritten && key >= kConf) {
            text.key(kConf);
            text.value(conf);
            confWritten = true;
        }
        if (key == kConf) continue;  // the settings win, as in JSONDict
        text.key(key);
        text.value(it.value());
    }
    // Needed when all keys sort before "configDict", for instance if a subclass wrote only
    // capitalised ones; the loop then ends without having reached its place.
    if (!confWritten) {
        text.key(kConf);
        text.value(conf);
    }
    text.endObject();
}

platform::UUID TWKProxyService::UUID() const {
    std::lock_guard lock(mutex_);
    // The test and the creation share one lock, so two threads asking at once get the same UUID.
    if (!uuid_.has_value()) uuid_ = platform::UUID::random();
    return *uuid_;
}

void TWKProxyService::setInitialConfDict(std::shared_ptr<const Value> dict) {
    std::lock_guard lock(mutex_);
    confDict_ = std::move(dict);
}

std::shared_ptr<const Value> TWKProxyService::confDict() const {
    std::lock_guard lock(mutex_);
    return confDict_;
}

void TWKProxyService::setConfDict(Value dict) {
    auto next = std::make_shared<const Value>(std::move(dict));
    // Both announcements are made with mutex_ released. valueForKey locks it through confDict(),
    // and std::mutex is not recursive, so an observer reading the settings from a notification
    // would otherwise deadlock.
    willChange("confDict");
    {
        std::lock_guard lock(mutex_);
        confDict_ = std::move(next);
    }
    didChange("confDict");
}

Value TWKProxyService::configValueForKey(std::string_view key) const {
    // The local pointer keeps this dictionary alive while `value` points into it, even if another
    // thread installs a new one meanwhile.
    std::shared_ptr<const Value> conf = confDict();
    const Value* value = json::find(*conf, key);
    return value == nullptr ? Value() : *value;
}

bool TWKProxyService::setConfigValue(Value value, std::string_view key) {
    // Checked before willChange, so that removing an absent key stays silent. If another thread
    // removes the key after this check, the erase below finds nothing and the change is still
    // announced.
    if (value.is_null() && json::find(*confDict(), key) == nullptr) return false;
    willChange("confDict");
    {
        // Copy, change and swap under the lock, so concurrent setters lose nothing; a dictionary
        // handed out earlier is never changed.
        std::lock_guard lock(mutex_);
        // setConfDict accepts any value, so settings that are not an object are replaced here by
        // an empty one before the key is stored.
        Value next = confDict_->is_object() ? *confDict_ : Value::object();
        if (value.is_null()) {
            next.erase(std::string(key));
        } else {
            next[std::string(key)] = std::move(value);
        }
        confDict_ = std::make_shared<const Value>(std::move(next));
    }
    didChange("confDict");
    return true;
}

std::optional<std::string> TWKProxyService::parentIdentifier() const {
    std::lock_guard lock(mutex_);
    return parentIdentifier_;
}

void TWKProxyService::setInitialParentIdentifier(std::optional<std::string> identifier) {
    std::lock_guard lock(mutex_);
    parentIdentifier_ = std::move(identifier);
    cachedParent_.reset();
    cachedParentGeneration_ = 0;
}

void TWKProxyService::setParentIdentifier(std::optional<std::string> identifier) {
    // Setting the same identifier again announces nothing and keeps the cached server.
    if (parentIdentifier() == identifier) return;
    willChange("parent");
    {
        std::lock_guard lock(mutex_);
        parentIdentifier_ = std::move(identifier);
        // The cached server belongs to the old identifier. The generation alone would not reveal
        // that, because the collection itself has not changed.
        cachedParent_.reset();
        cachedParentGeneration_ = 0;
    }
    didChange("parent");
}

// Returns the cached server while the collection's generation is unchanged, else searches again.
// The cache is weak because a server owns its services through shared pointers, and a strong
// pointer back would keep both alive for good. The collection is called with mutex_ released.
TWKProxyServerPtr TWKProxyService::parent() const {
    std::optional<std::string> identifier = parentIdentifier();
    if (!identifier.has_value()) return nullptr;
    TWKProxyCollection& store = TWKProxyCollection::sharedProxyCollection();
    // Read before the search on purpose. If the generation goes from 5 to 6 during the search, the
    // result is stored under 5, and the next call sees 6 and searches again instead of trusting an
    // outdated server.
    const uint64_t generation = store.proxiesGeneration();
    {
        std::lock_guard lock(mutex_);
        if (cachedParentGeneration_ == generation) {
            // The server may have been destroyed since, and before the first lookup the pointer is
            // empty; both cases fall through to the search.
            if (TWKProxyServerPtr cached = cachedParent_.lock()) return cached;
        }
    }
    TWKProxyServerPtr found = store.proxyWithUniqueIdentifier(*identifier);
    // A failed search is not remembered, so a service whose server is absent searches again on
    // each call.
    if (found != nullptr) {
        std::lock_guard lock(mutex_);
        // Another thread may have changed the identifier during the search. The server found is
        // still returned to this caller, but it must not be cached for the new identifier.
        if (parentIdentifier_ == identifier) {
            cachedParent_ = found;
            cachedParentGeneration_ = generation;
        }
    }
    return found;
}

std::optional<std::string> TWKProxyService::proxyURL() const {
    const char* scheme = "tarnwick";
    switch (serviceType()) {
        case TWKServiceTypeHTTPProxy: scheme = "tarnwick-proxy"; break;
        case TWKServiceTypeSOCKS: scheme = "tarnwick-socks"; break;
        case TWKServiceTypeOpenVPN:
        case TWKServiceTypeIKEv2:
        case TWKServiceTypeLXVPN:
        case TWKServiceTypeIPSec:
        case TWKServiceTypeL2TP: scheme = "tarnwick-vpn"; break;
        default: break;
    }
    std::string host;
    if (TWKProxyServerPtr server = parent()) host = server->uniqueIdentifier().value_or("");
    if (!isValidURLHost(host)) return std::nullopt;
    return fmt::format("{}://{}/", scheme, host);
}

// The UUID takes no part, so two services read from the same JSON compare equal. Each getter locks
// and releases one service at a time, so opposite comparisons on two threads cannot deadlock.
bool TWKProxyService::isEqual(const TWKProxyService& other) const {
    if (this == &other) return true;
    if (typeid(*this) != typeid(other)) return false;
    if (serviceType() != other.serviceType()) return false;
    if (parentIdentifier() != other.parentIdentifier()) return false;
    std::shared_ptr<const Value> a = confDict();
    std::shared_ptr<const Value> b = other.confDict();
    // Equal pointers, as with two new services still sharing the empty dictionary, spare the deep
    // comparison.
    return a == b || *a == *b;
}

std::string TWKProxyService::description() const {
    return fmt::format("{} {} of {}", platform::baseDescription(className(), this),
                       TWKStringFromServiceType(serviceType()), parentIdentifier());
}

bool TWKProxyService::boolSetting(std::string_view key) const {
    std::shared_ptr<const Value> conf = confDict();
    const Value* value = json::find(*conf, key);
    // A value that is present but not readable as a boolean counts as false, the same as an absent
    // one.
    return value != nullptr && json::asBool(*value).value_or(false);
}

uint64_t TWKProxyService::portSetting(std::string_view key) const {
    std::shared_ptr<const Value> conf = confDict();
    const Value* value = json::find(*conf, key);
    // Unreadable values also give 0. There is no upper bound here, so a stored number above 65535
    // is returned as it is.
    return value == nullptr ? 0 : json::asUInt(*value).value_or(0);
}

std::optional<std::string> TWKProxyService::stringSetting(std::string_view key) const {
    std::shared_ptr<const Value> conf = confDict();
    return json::asString(*conf, key);
}

// False is stored as a value; the key is not removed.
void TWKProxyService::setBoolSetting(std::string_view key, bool value) { setConfigValue(Value(value), key); }

void TWKProxyService::setPortSetting(std::string_view key, uint64_t value) { setConfigValue(Value(value), key); }

void TWKProxyService::setStringSetting(std::string_view key, std::optional<std::string> value) {
    // No text becomes a null value, which setConfigValue takes as removal, while an empty string
    // is stored.
    setConfigValue(value.has_value() ? Value(std::move(*value)) : Value(), key);
}

// std::any_cast needs the exact type stored: a shared pointer to the constant dictionary, a
// TWKProxyServerPtr or an optional string. An unknown key gives an empty any.
std::any TWKProxyService::valueForKey(std::string_view key) const {
    if (key == "confDict") return confDict();
    if (key == "parent") return parent();
    if (key == "parentIdentifier") return parentIdentifier();
    return {};
}

// MARK: - TWKProxyServiceProxy

std::optional<std::vector<std::string>> TWKProxyServiceProxy::exceptions() const {
    Value value = configValueForKey(kTWKServiceExceptions);
    // None means no usable list, while a stored empty array gives an empty vector. Elements that
    // are not readable as text are skipped, so the result can be shorter than the stored array.
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> result;
    for (const Value& element : value) {
        if (auto text = json::asString(element)) result.push_back(std::move(*text));
    }
    return result;
}

void TWKProxyServiceProxy::setExceptions(std::optional<std::vector<std::string>> exceptions) {
    setConfigValue(exceptions.has_value() ? Value(*exceptions) : Value(), kTWKServiceExceptions);
}

std::optional<std::string> TWKProxyServiceProxy::serverAddress(std::string_view errorLine) const {
    if (TWKProxyServerPtr server = parent()) {
        if (auto host = server->hostname()) return host;
        if (auto ip = server->IP()) return ip;
    }
    // Reached without a parent as well as with a parent that has neither host name nor IP.
    QVLog(kLevelError, "{}", errorLine);
    return std::nullopt;
}

namespace {

// {"enable": true, "server", "port", "username", "pw"} or {"enable": false}.
Value proxyPart(const Value& conf, const char* enableKey, const char* portKey, const char* usernameKey,
                const char* pwKey, const std::function<std::optional<std::string>()>& address) {
    Value part = Value::object();
    const Value* enable = json::find(conf, enableKey);
    if (enable == nullptr || !json::asBool(*enable).value_or(false)) {
        // A disabled part carries this key alone, and `address` is not called, so a switched-off
        // proxy logs no missing server.
        part["enable"] = false;
        return part;
    }
    part["enable"] = true;
    // Without an address the part stays enabled and lacks "server". Absent credentials are left
    // out too, whereas "port" is written even when it is 0.
    if (auto server = address()) part["server"] = *server;
    const Value* port = json::find(conf, portKey);
    part["port"] = port == nullptr ? uint64_t{0} : json::asUInt(*port).value_or(0);
    if (auto username = json::asString(conf, usernameKey)) part["username"] = *username;
    if (auto pw = json::asString(conf, pwKey)) part["pw"] = *pw;
    return part;
}

}  // namespace

// MARK: - HTTP and SOCKS

bool TWKProxyServiceProxyHTTP::supportsIPv6() const {
    TWKProxyServerPtr server = parent();
    // Without a parent there are no support bits to test, and the answer is false.
    return server != nullptr && (server->IPv6Support() & TWKIPv6SupportHTTPProxy) != 0;
}

// One snapshot serves both parts, so a change made meanwhile cannot mix old HTTP with new HTTPS
// settings. The server is looked up separately for each enabled part.
Value TWKProxyServiceProxyHTTP::confDictNative() const {
    std::shared_ptr<const Value> conf = confDict();
    Value native = Value::object();
    // Copied as stored, without the filtering done by exceptions().
    if (const Value* exceptions = json::find(*conf, kTWKServiceExceptions)) native["exceptions"] = *exceptions;
    native["http"] =
        proxyPart(*conf, kTWKServiceHTTPEnable, kTWKServiceHTTPPort, kTWKServiceHTTPUsername, kTWKServiceHTTPPW,
                  [this] { return serverAddress("Invalid conf in TWKProxyServiceProxy"); });
    native["https"] =
        proxyPart(*conf, kTWKServiceHTTPSEnable, kTWKServiceHTTPSPort, kTWKServiceHTTPSUsername, kTWKServiceHTTPSPW,
                  [this] { return serverAddress("Invalid conf in TWKProxyServiceHTTPSProxy"); });
    // An empty object, unlike the disabled form, which has "enable" set to false.
    native["socks"] = Value::object();
    return native;
}

bool TWKProxyServiceProxySOCKS::supportsIPv6() const {
    TWKProxyServerPtr server = parent();
    return server != nullptr && (server->IPv6Support() & TWKIPv6SupportSOCKS) != 0;
}

// Writes no "http" or "https" entry, so code reading the result has to cope with their absence.
Value TWKProxyServiceProxySOCKS::confDictNative() const {
    std::shared_ptr<const Value> conf = confDict();
    Value native = Value::object();
    if (const Value* exceptions = json::find(*conf, kTWKServiceExceptions)) native["exceptions"] = *exceptions;
    native["socks"] =
        proxyPart(*conf, kTWKServiceSOCKSEnable, kTWKServiceSOCKSPort, kTWKServiceSOCKSUsername, kTWKServiceSOCKSPW,
                  [this] { return serverAddress("Invalid conf in TWKProxyServiceSOCKSProxy"); });
    return native;
}
