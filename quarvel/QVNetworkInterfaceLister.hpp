#pragma once

// The machine's interface addresses, from getifaddrs.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarvel/QVIPAddress.hpp"

// One record of the interface-address list.
class QVNetworkInterface {
public:
    QVNetworkInterface(std::string deviceName, std::optional<QVIPAddress> address, bool active);

    bool active() const { return active_; }
    void setActive(bool active) { active_ = active; }
    const std::string& deviceName() const { return deviceName_; }
    const std::optional<QVIPAddress>& address() const { return address_; }

    // "<QVNetworkInterface: 0x…> <name> <address or (null)> UP|DOWN"
    std::string description() const;

private:
    bool active_;
    std::string deviceName_;
    std::optional<QVIPAddress> address_;
};

class QVNetworkInterfaceLister {
public:
    // One entry per record, in list order. Active: up, running, not loopback, with an IPv4 or IPv6
    // address; only active entries carry their address (without a scope suffix). Link-layer
    // records are listed inactive. Empty when the list cannot be read.
    static std::vector<QVNetworkInterface> networkInterfaces();
};

// Every IPv4 and IPv6 address of every interface (up or not, loopback included), sorted, without
// duplicates.
std::vector<std::string> QVIPAddresses();

// The global unicast (2000::/3) IPv6 addresses among QVIPAddresses(), in that order.
std::vector<std::string> QVGlobalIPv6Addresses();

namespace QVNetworkInterfaceListerDetail {
// QVGlobalIPv6Addresses' filter over a given list of address texts.
std::vector<std::string> globalIPv6AddressesIn(std::span<const std::string> addresses);
}  // namespace QVNetworkInterfaceListerDetail
