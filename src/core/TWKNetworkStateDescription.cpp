/*
 * Holds a wanted network state as plain values: a service URL, a DNS list, an IPv6 mode and an
 * optional IPv6 address and gateway. A state comes from a service and the preferences, from a JSON
 * dictionary, or as a copy of another state, and changes go through the mutable subclass. The
 * service itself is not stored; proxy() looks it up from the URL at each call, so comparison and
 * text output depend on what the resolver or server collection knows then. The installed resolver
 * is shared by the states and guarded by one mutex.
 */
#include "core/TWKNetworkStateDescription.hpp"

#include <fmt/format.h>

#include <mutex>

#include "core/TWKDNSArrayMaker.hpp"
#include "core/TWKPrefs.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyService.hpp"
#include "core/TWKTypes.hpp"
#include "crossproject_shared/TWKCtlContractNetwork.h"
#include "platform/defaults.hpp"
#include "platform/format.hpp"

using platform::Value;
namespace json = platform::json;

namespace {

// JSONDict and initWithJSONDict share these keys; renaming one makes dictionaries written earlier
// read as if the value were absent.
constexpr char kProxyURLKey[] = "proxyURL";
constexpr char kDNSServersKey[] = "DNSServers";
constexpr char kIPv6ModeKey[] = "IPv6Mode";
constexpr char kIPv6AddressKey[] = "IPv6Address";
constexpr char kIPv6GatewayKey[] = "IPv6Gateway";

std::mutex& resolverMutex() {
    static std::mutex mutex;
    return mutex;
}

// Callers hold resolverMutex() while they touch the slot. It holds a shared pointer so that
// proxy() can take a reference and run the resolver after unlocking.
std::shared_ptr<const TWKNetworkStateDescription::ProxyResolver>& installedResolver() {
    static std::shared_ptr<const TWKNetworkStateDescription::ProxyResolver> resolver;
    return resolver;
}

// A missing key, text that does not parse and an address of another family all end as none, which
// keeps IPv4 out of the IPv6 fields.
std::optional<QVIPAddress> IPv6AddressFrom(const Value& dict, const char* key) {
    std::optional<std::string> text = json::asString(dict, key);
    if (!text.has_value()) return std::nullopt;
    std::optional<QVIPAddress> address = QVIPAddress::addressWithString(*text);
    if (!address.has_value() || !address->isIPv6()) return std::nullopt;
    return address;
}

// The list when every entry is text, else none.
std::optional<std::vector<std::string>> stringsFrom(const Value& dict, const char* key) {
    const Value* value = json::find(dict, key);
    if (value == nullptr || !value->is_array()) return std::nullopt;
    std::vector<std::string> strings;
    strings.reserve(value->size());
    for (const Value& entry : *value) {
        if (!entry.is_string()) return std::nullopt;
        strings.push_back(entry.get<std::string>());
    }
    return strings;
}

template <class T>
bool sameOptional(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Both are known to be set or unset alike here, so the dereference happens with two values
    // present, and two empty ones count as equal.
    return !a.has_value() || *a == *b;
}

std::string describe(const std::optional<QVIPAddress>& address) {
    return address.has_value() ? address->description() : std::string(platform::kNullDescription);
}

}  // namespace

// MARK: - Making states

TWKMutableNetworkStateDescriptionPtr TWKNetworkStateDescription::networkStateDescriptionForConnectionToProxyService(
    const TWKProxyServicePtr& service) {
    auto state = std::make_shared<TWKMutableNetworkStateDescription>();
    state->setProxy(service);
    state->setDNSServers(TWKDNSArrayMaker::DNSServersForConnectionToProxyService(service));
    // Mode 0 stays when IPv6 management is off, whatever the service supports.
    int32_t mode = 0;
    if (platform::Defaults::standard().integerForKey(kTWKPrefsIPv6Management) != 0) {
        // The null test has to come first, because the branches after it call methods on the
        // service.
        if (service == nullptr) {
            mode = kTWKIPv6ModeAutomatic;
        } else if (service->serviceType() == TWKServiceTypeOpenVPN) {
            mode = service->supportsIPv6() ? kTWKIPv6ModeManualPushed : kTWKIPv6ModeManual;
        } else {
            mode = service->supportsIPv6() ? kTWKIPv6ModeAutomatic : kTWKIPv6ModeManual;
        }
    }
    // Address and gateway are left unset; the result is the mutable type, so the caller can still
    // fill them in.
    state->setIPv6Mode(mode);
    return state;
}

TWKNetworkStateDescriptionPtr TWKNetworkStateDescription::initWithJSONDict(const Value& dict) {
    auto state = std::make_shared<TWKNetworkStateDescription>();
    // Anything but an object gives the empty state and not a null pointer, so callers can use the
    // result directly.
    if (!dict.is_object()) return state;
    state->proxyURL_ = json::asString(dict, kProxyURLKey);
    state->DNSServers_ = stringsFrom(dict, kDNSServersKey);
    state->IPv6Mode_ = json::asInt32(dict, kIPv6ModeKey).value_or(0);
    state->IPv6Address_ = IPv6AddressFrom(dict, kIPv6AddressKey);
    state->IPv6Gateway_ = IPv6AddressFrom(dict, kIPv6GatewayKey);
    return state;
}

Value TWKNetworkStateDescription::JSONDict() const {
    Value dict = Value::object();
    if (proxyURL_.has_value()) dict[kProxyURLKey] = *proxyURL_;
    if (DNSServers_.has_value()) dict[kDNSServersKey] = *DNSServers_;
    // The mode is written even when it is 0, unlike the optional values, which leave their key
    // out.
    dict[kIPv6ModeKey] = IPv6Mode_;
    if (IPv6Address_.has_value()) dict[kIPv6AddressKey] = IPv6Address_->stringValue();
    if (IPv6Gateway_.has_value()) dict[kIPv6GatewayKey] = IPv6Gateway_->stringValue();
    return dict;
}

// MARK: - The service

void TWKNetworkStateDescription::setProxyResolver(ProxyResolver resolver) {
    std::lock_guard lock(resolverMutex());
    // An empty function is stored as a null pointer, which proxy() takes as the sign to ask the
    // shared collection.
    installedResolver() = resolver ? std::make_shared<const ProxyResolver>(std::move(resolver)) : nullptr;
}

TWKProxyServicePtr TWKNetworkStateDescription::proxy() const {
    if (!proxyURL_.has_value()) return nullptr;
    std::shared_ptr<const ProxyResolver> resolver;
    {
        std::lock_guard lock(resolverMutex());
        // The lock covers just the copying of the pointer. The resolver runs unlocked, so it may
        // itself use proxy() or setProxyResolver without deadlock, and a replacement cannot
        // destroy it during the call.
        resolver = installedResolver();
    }
    if (resolver != nullptr) return (*resolver)(*proxyURL_);
    return TWKProxyCollection::sharedProxyCollection().proxyServiceWithURL(*proxyURL_);
}

// MARK: - Comparison, text, copies

bool TWKNetworkStateDescription::isEqual(const TWKNetworkStateDescription& other) const {
    if (this == &other) return true;
    TWKProxyServicePtr mine = proxy();
    TWKProxyServicePtr theirs = other.proxy();
    // The same object, or none on both sides, skips the deeper comparison. Two different URLs that
    // both resolve to none therefore count as the same proxy.
    if (mine != theirs) {
        if (mine == nullptr || theirs == nullptr || !mine->isEqual(*theirs)) return false;
    }
    if (!sameOptional(DNSServers_, other.DNSServers_)) return false;
    if (IPv6Mode_ != other.IPv6Mode_) return false;
    if (!sameOptional(IPv6Address_, other.IPv6Address_)) return false;
    return sameOptional(IPv6Gateway_, other.IPv6Gateway_);
}

std::string TWKNetworkStateDescription::description() const {
    TWKProxyServicePtr service = proxy();
    const std::string serviceText = service != nullptr ? service->description() : std::string(platform::kNullDescription);
    // No list and an empty list both print as nothing, so this text cannot tell them apart.
    const std::string servers = DNSServers_.has_value() ? fmt::format("{}", fmt::join(*DNSServers_, ",")) : std::string();
    return fmt::format("TWKNetworkStateDescription{{\n\tproxy:{}\n\tDNSServers:{}\n\tIPv6Mode:{} {} {}\n}}", serviceText,
                       servers, IPv6Mode_, describe(IPv6Address_), describe(IPv6Gateway_));
}

TWKNetworkStateDescriptionPtr TWKNetworkStateDescription::copy() const {
    auto state = std::make_shared<TWKNetworkStateDescription>();
    state->proxyURL_ = proxyURL_;
    state->DNSServers_ = DNSServers_;
    state->IPv6Mode_ = IPv6Mode_;
    state->IPv6Address_ = IPv6Address_;
    state->IPv6Gateway_ = IPv6Gateway_;
    return state;
}

TWKMutableNetworkStateDescriptionPtr TWKNetworkStateDescription::mutableCopy() const {
    // The values are copied, so edits to the new state leave this one unchanged.
    auto state = std::make_shared<TWKMutableNetworkStateDescription>();
    state->proxyURL_ = proxyURL_;
    state->DNSServers_ = DNSServers_;
    state->IPv6Mode_ = IPv6Mode_;
    state->IPv6Address_ = IPv6Address_;
    state->IPv6Gateway_ = IPv6Gateway_;
    return state;
}

// MARK: - The builder

void TWKMutableNetworkStateDescription::setProxy(const TWKProxyServicePtr& service) {
    std::optional<std::string> url = service != nullptr ? service->proxyURL() : std::nullopt;
    // The URL is therefore set after this call in every case, which separates a direct state from
    // an empty one.
    proxyURL_ = url.has_value() ? std::move(url) : std::string(kTWKDirectProxyURL);
}

void TWKMutableNetworkStateDescription::setIPv6Address(std::optional<QVIPAddressIPv6> address) {
    IPv6Address_ = std::move(address);
}

void TWKMutableNetworkStateDescription::setIPv6Gateway(std::optional<QVIPAddressIPv6> gateway) {
    IPv6Gateway_ = std::move(gateway);
}
