#pragma once

// What the computer's network should look like: the service traffic goes through (or direct), the DNS
// servers to set and how IPv6 is configured. Immutable once made; TWKMutableNetworkStateDescription
// builds one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/TWKProxyServer.hpp"
#include "platform/value.hpp"
#include "quarvel/QVIPAddress.hpp"

class TWKNetworkStateDescription;
class TWKMutableNetworkStateDescription;
using TWKNetworkStateDescriptionPtr = std::shared_ptr<const TWKNetworkStateDescription>;
using TWKMutableNetworkStateDescriptionPtr = std::shared_ptr<TWKMutableNetworkStateDescription>;

// The URL of the direct state.
inline constexpr std::string_view kTWKDirectProxyURL{"tarnwick-direct:///"};

class TWKNetworkStateDescription {
public:
    // Turns a stored URL back into a service; none when it names none.
    using ProxyResolver = std::function<TWKProxyServicePtr(std::string_view url)>;

    // The empty state: no URL, no DNS servers, IPv6 mode 0, no address or gateway.
    TWKNetworkStateDescription() = default;
    virtual ~TWKNetworkStateDescription() = default;

    // The wanted state of a connection to the service (null: direct): its URL, its DNS list and the
    // IPv6 mode from kTWKPrefsIPv6Management and the service.
    static TWKMutableNetworkStateDescriptionPtr networkStateDescriptionForConnectionToProxyService(
        const TWKProxyServicePtr& service);

    // Reads what JSONDict writes; wrong types read as absent, addresses that are not IPv6 as none.
    static TWKNetworkStateDescriptionPtr initWithJSONDict(const platform::Value& dict);
    // {"proxyURL", "DNSServers", "IPv6Mode", "IPv6Address", "IPv6Gateway"}, absent values left out.
    platform::Value JSONDict() const;

    // The resolver every state uses; null restores the shared server store.
    static void setProxyResolver(ProxyResolver resolver);

    // The service the stored URL names, looked up at every read; null for direct, for an empty state
    // and for a service that has left the store.
    TWKProxyServicePtr proxy() const;
    const std::optional<std::string>& proxyURL() const { return proxyURL_; }
    const std::optional<std::vector<std::string>>& DNSServers() const { return DNSServers_; }
    int32_t IPv6Mode() const { return IPv6Mode_; }
    // IPv6 addresses only.
    const std::optional<QVIPAddress>& IPv6Address() const { return IPv6Address_; }
    const std::optional<QVIPAddress>& IPv6Gateway() const { return IPv6Gateway_; }

    // Resolved proxy, DNS list, mode, address and gateway, in that order.
    bool isEqual(const TWKNetworkStateDescription& other) const;
    std::string description() const;

    TWKNetworkStateDescriptionPtr copy() const;
    TWKMutableNetworkStateDescriptionPtr mutableCopy() const;

protected:
    std::optional<std::string> proxyURL_;
    std::optional<std::vector<std::string>> DNSServers_;
    int32_t IPv6Mode_ = 0;
    std::optional<QVIPAddress> IPv6Address_;
    std::optional<QVIPAddress> IPv6Gateway_;
};

class TWKMutableNetworkStateDescription : public TWKNetworkStateDescription {
public:
    TWKMutableNetworkStateDescription() = default;

    // Stores the service's URL; the direct URL for a null service or one without URL.
    void setProxy(const TWKProxyServicePtr& service);
    void setDNSServers(std::optional<std::vector<std::string>> servers) { DNSServers_ = std::move(servers); }
    void setIPv6Mode(int32_t mode) { IPv6Mode_ = mode; }
    void setIPv6Address(std::optional<QVIPAddressIPv6> address);
    void setIPv6Gateway(std::optional<QVIPAddressIPv6> gateway);
};
