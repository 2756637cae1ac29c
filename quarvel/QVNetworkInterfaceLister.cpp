/*
 * Reads the system's interface addresses in two ways. One walk keeps a record for each list entry
 * and works out whether it is active; the other gathers bare address texts into a sorted set,
 * which the IPv6 filter then narrows. Both walks take a fresh snapshot through a small owner
 * object, so results are copies that outlive the system's list.
 */
#include "quarvel/QVNetworkInterfaceLister.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/format.hpp"

namespace {

class InterfaceList {
public:
    InterfaceList() {
        // After a failure the pointer has no defined value; null makes both walks see an empty
        // list and keeps the destructor from freeing it.
        if (::getifaddrs(&list_) != 0) list_ = nullptr;
    }
    ~InterfaceList() {
        if (list_ != nullptr) ::freeifaddrs(list_);
    }
    // A copy would free the same list twice.
    InterfaceList(const InterfaceList&) = delete;
    InterfaceList& operator=(const InterfaceList&) = delete;
    const ifaddrs* first() const { return list_; }

private:
    ifaddrs* list_ = nullptr;
};

bool isInternetAddress(const sockaddr* address) {
    // The system gives a null address for an interface that has none, so the pointer is tested
    // before the family.
    return address != nullptr && (address->sa_family == AF_INET || address->sa_family == AF_INET6);
}

// Needs an address that passed isInternetAddress: anything but AF_INET is measured as IPv6.
socklen_t addressLength(const sockaddr* address) {
    return address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// The numeric host text without any "%scope".
std::optional<std::string> numericHost(const sockaddr* address) {
    char host[NI_MAXHOST];
    if (::getnameinfo(address, addressLength(address), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
        return std::nullopt;
    }
    std::string_view text(host);
    // "fe80::1%eth0" gives "fe80::1"; without a '%' find returns npos and the whole text is kept.
    return std::string(text.substr(0, text.find('%')));
}

}  // namespace

QVNetworkInterface::QVNetworkInterface(std::string deviceName, std::optional<QVIPAddress> address, bool active)
    : active_(active), deviceName_(std::move(deviceName)), address_(std::move(address)) {}

std::string QVNetworkInterface::description() const {
    return fmt::format("{} {} {} {}", platform::baseDescription("QVNetworkInterface", this), deviceName_, address_,
                       active_ ? "UP" : "DOWN");
}

std::vector<QVNetworkInterface> QVNetworkInterfaceLister::networkInterfaces() {
    std::vector<QVNetworkInterface> interfaces;
    InterfaceList list;
    for (const ifaddrs* entry = list.first(); entry != nullptr; entry = entry->ifa_next) {
        std::string name = platform::utf8::decodeLossy(std::string_view(entry->ifa_name ? entry->ifa_name : ""));
        const unsigned flags = entry->ifa_flags;
        // IFF_UP says the interface is enabled, IFF_RUNNING that it is operational; an enabled
        // port with no cable usually has only the first.
        bool active = (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK) &&
                      isInternetAddress(entry->ifa_addr);
        std::optional<QVIPAddress> address;
        if (active) {
            // If the host text can't be made, the entry stays active but has no address.
            if (std::optional<std::string> host = numericHost(entry->ifa_addr)) {
                address = QVIPAddress::addressWithString(*host);
            }
        }
        interfaces.emplace_back(std::move(name), std::move(address), active);
    }
    return interfaces;
}

std::vector<std::string> QVIPAddresses() {
    std::set<std::string> addresses;
    InterfaceList list;
    for (const ifaddrs* entry = list.first(); entry != nullptr; entry = entry->ifa_next) {
        const sockaddr* address = entry->ifa_addr;
        if (!isInternetAddress(address)) continue;
        char text[64];
        // inet_ntop wants the raw address bytes inside the socket address, and it writes no scope,
        // so the same link-local address on two interfaces becomes one entry.
        const void* bytes = address->sa_family == AF_INET
                                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
        if (::inet_ntop(address->sa_family, bytes, text, sizeof text) != nullptr) addresses.insert(text);
    }
    return {addresses.begin(), addresses.end()};
}

std::vector<std::string> QVNetworkInterfaceListerDetail::globalIPv6AddressesIn(
    std::span<const std::string> addresses) {
    std::vector<std::string> global;
    for (const std::string& address : addresses) {
        std::string candidate = address;
        size_t percent = address.find('%');
        // Only a single '%' is cut off. A text with two keeps them and fails the parse below.
        if (percent != std::string::npos && address.find('%', percent + 1) == std::string::npos) {
            candidate.resize(percent);
        }
        in6_addr bytes;
        // IPv4 texts drop out here, as they don't parse as IPv6.
        if (::inet_pton(AF_INET6, candidate.c_str(), &bytes) != 1) continue;
        char text[40];
        if (::inet_ntop(AF_INET6, &bytes, text, sizeof text) == nullptr) continue;
        // Keeps addresses whose top three bits are 001: 2001:: starts with 0x20 and passes, fe80::
        // gives 0xFE & 0xE0 = 0xE0 and doesn't. The result is the reprinted form, not the input
        // text.
        if ((bytes.s6_addr[0] & 0xE0) == 0x20) global.emplace_back(text);
    }
    return global;
}

std::vector<std::string> QVGlobalIPv6Addresses() {
    return QVNetworkInterfaceListerDetail::globalIPv6AddressesIn(QVIPAddresses());
}
