#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/scprefs/NetworkDevices.h"

namespace platform::scprefs {

// Flags of an IPv6 address the applier keeps and puts back, with their names in the record.
enum IPv6AddressFlag : unsigned {
    kIPv6NoDAD = 1u << 0,          // "nodad"
    kIPv6NoPrefixRoute = 1u << 1,  // "noprefixroute"
    kIPv6ManageTemp = 1u << 2,     // "mngtmpaddr"
    kIPv6Home = 1u << 3,           // "home"
};
std::vector<std::string> ipv6AddressFlagNames(unsigned flags);
unsigned ipv6AddressFlagsNamed(const std::vector<std::string>& names);

// A global address of a device as listed.
struct IPv6Address {
    std::string address;  // canonical
    int prefixLength = 0;
    unsigned flags = 0;    // IPv6AddressFlag
    bool dynamic = false;  // not permanent: it came from autoconfiguration and has a lifetime
};

// A default route of a device in the main table as listed.
struct IPv6DefaultRoute {
    std::string gateway;  // canonical, empty for none
    unsigned metric = 0;
};

// One change of a device's addresses or routes, its values already canonical.
struct IPv6Operation {
    enum class Kind {
        AddAddress,       // fails with EEXIST when the address is there
        ReplaceAddress,
        DeleteAddress,
        ReplaceRoute,
        DeleteRoute,
        FlushRouterRoutes,  // the main-table routes of the device that router advertisements made
    };
    Kind kind = Kind::AddAddress;
    std::string device;
    std::string address;  // the address, or the route's destination (empty: the default route)
    int prefixLength = 0;
    unsigned flags = 0;    // addresses: IPv6AddressFlag
    std::string gateway;   // routes: empty for none
    unsigned metric = 0;   // routes
    bool onlink = false;   // routes: the gateway is on the device whatever other routes say

    static IPv6Operation addAddress(std::string device, std::string address, int prefixLength, unsigned flags);
    static IPv6Operation replaceAddress(std::string device, std::string address, int prefixLength, unsigned flags);
    static IPv6Operation deleteAddress(std::string device, std::string address, int prefixLength);
    static IPv6Operation replaceRoute(std::string device, std::string destination, int prefixLength,
                                      std::string gateway, unsigned metric, bool onlink);
    static IPv6Operation deleteRoute(std::string device, std::string destination, int prefixLength,
                                     std::string gateway, unsigned metric);
    static IPv6Operation flushRouterRoutes(std::string device);

    // For logs: "route replace default via 2001:db8::1 dev eth0 onlink metric 1026".
    std::string describe() const;
    bool operator==(const IPv6Operation&) const = default;
};

// The kernel's IPv6 state of devices, as the IPv6 methods change it. Tests replace it with a
// recording one.
class IPv6Kernel : public NetworkDevices {
public:
    // /proc/sys/net/ipv6/conf/<device>/<key>: writes "0", "1" or "2"; reads the first line.
    virtual bool writeSysctl(const std::string& device, const std::string& key, const std::string& value,
                             std::string* why) = 0;
    virtual std::optional<std::string> readSysctl(const std::string& device, const std::string& key) = 0;
    // The device's addresses of global scope; none with the reason.
    virtual std::optional<std::vector<IPv6Address>> globalAddresses(const std::string& device, std::string* why) = 0;
    // The device's default routes in the main table; none with the reason.
    virtual std::optional<std::vector<IPv6DefaultRoute>> defaultRoutes(const std::string& device,
                                                                       std::string* why) = 0;
    // 0 when made, else the positive errno with the kernel's reason in `why`.
    virtual int change(const IPv6Operation& operation, std::string* why) = 0;
};

// The real one: rtnetlink requests (one socket a call) and the sysctl files.
class SystemIPv6Kernel : public IPv6Kernel {
public:
    explicit SystemIPv6Kernel(std::filesystem::path sysctlRoot = "/proc/sys/net/ipv6/conf");
    unsigned interfaceIndex(const std::string& device) override;
    bool writeSysctl(const std::string& device, const std::string& key, const std::string& value,
                     std::string* why) override;
    std::optional<std::string> readSysctl(const std::string& device, const std::string& key) override;
    std::optional<std::vector<IPv6Address>> globalAddresses(const std::string& device, std::string* why) override;
    std::optional<std::vector<IPv6DefaultRoute>> defaultRoutes(const std::string& device, std::string* why) override;
    int change(const IPv6Operation& operation, std::string* why) override;

private:
    std::filesystem::path sysctlRoot_;
};

}  // namespace platform::scprefs
