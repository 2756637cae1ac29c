/*
 * Carries out IPv6 changes on Linux: sysctls through files below a root folder, addresses and
 * routes through rtnetlink messages. An IPv6Operation is a plain value that the factory functions
 * build, describe prints and SystemIPv6Kernel::change executes, with a socket opened for that one
 * call. Listings go the other way and turn the kernel's dump answers into addresses and routes,
 * with kernel flag bits translated to the kIPv6 ones. change returns 0 or an errno and puts the
 * reason in *why. Interface indexes are looked up anew in each call, since a device can vanish and
 * return with another one.
 */
#include "platform/scprefs/IPv6Kernel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.hpp"
#include "platform/rtnetlink.hpp"
#include "platform/unique_fd.hpp"

namespace platform::scprefs {

namespace {

namespace rt = platform::rtnetlink;

// Ties a kIPv6 flag bit to the kernel's bit for it and to the name that stands in the record and
// in describe.
struct FlagName {
    unsigned flag;
    unsigned kernel;
    const char* name;
};
// The translations in both directions walk this table, so a new flag needs one row here. The names
// are stored in the record: after a renaming, restore would no longer recognise the flag in a
// record already written.
constexpr FlagName kFlagNames[] = {{kIPv6NoDAD, IFA_F_NODAD, "nodad"},
                                   {kIPv6NoPrefixRoute, IFA_F_NOPREFIXROUTE, "noprefixroute"},
                                   {kIPv6ManageTemp, IFA_F_MANAGETEMPADDR, "mngtmpaddr"},
                                   {kIPv6Home, IFA_F_HOMEADDRESS, "home"}};

// Bits without a row in the table are dropped.
unsigned kernelFlags(unsigned flags) {
    unsigned out = 0;
    for (const FlagName& f : kFlagNames) {
        if ((flags & f.flag) != 0) out |= f.kernel;
    }
    return out;
}

// State bits the kernel sets itself, such as the one for a tentative address, have no row and fall
// away, which leaves flags that can be asked for again.
unsigned flagsOfKernel(unsigned kernel) {
    unsigned out = 0;
    for (const FlagName& f : kFlagNames) {
        if ((kernel & f.kernel) != 0) out |= f.flag;
    }
    return out;
}

// Without a newline find returns npos, and substr then gives the whole text.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// A sysctl key is held to the rules for device names too, because both become one component of a
// path.
bool validSysctlName(const std::string& name) { return isValidDeviceName(name); }

// inet_pton returns 1 only for a well-formed address, so an empty string gives nullopt as well.
std::optional<in6_addr> binary(const std::string& text) {
    in6_addr a{};
    if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return std::nullopt;
    return a;
}

// A payload that is not 16 bytes long gives an empty string, which the callers treat like an
// attribute that is not there.
std::string text(rt::Span payload) {
    char out[INET6_ADDRSTRLEN];
    if (payload.size() != 16 || ::inet_ntop(AF_INET6, payload.data(), out, sizeof out) == nullptr) return {};
    return out;
}

// Copied with memcpy because the payload is raw bytes; one of another size reads as 0.
uint32_t u32(rt::Span payload) {
    uint32_t v = 0;
    if (payload.size() == sizeof v) std::memcpy(&v, payload.data(), sizeof v);
    return v;
}

// Lets a caller store the reason and return the errno in one statement.
int fail(int error, std::string text, std::string* why) {
    if (why != nullptr) *why = std::move(text);
    return error;
}

// 0 with the socket open for requests about the device (index 0: none), else the errno and why.
int opened(unsigned index, const std::string& device, rt::RequestSocket& socket, std::string* why) {
    // Index 0 is what interfaceIndex gives for an unknown or unusable name; real indexes start at
    // 1.
    if (index == 0) return fail(ENODEV, "no device " + device, why);
    if (!socket.open()) return fail(errno, std::string("rtnetlink: ") + std::strerror(errno), why);
    return 0;
}

// A route of the main table as a dump lists it.
struct ListedRoute {
    rtmsg header{};
    uint32_t table = 0;
    // Empty when the route carries no such attribute: no destination means a default route, no
    // gateway a destination reached directly.
    std::string destination, gateway;
    uint32_t oif = 0, metric = 0;
};

// The request names no device or table, so the answer covers them all. The IPv6 routes of the main
// table are kept here, and the callers pick their device by oif.
std::optional<std::vector<ListedRoute>> listRoutes(rt::RequestSocket& socket, std::string* why) {
    rtmsg body{};
    body.rtm_family = AF_INET6;
    std::vector<ListedRoute> routes;
    rt::Answer answer = socket.dump(rt::Message(RTM_GETROUTE, 0, body), [&](uint16_t type, rt::Span msg) {
        // A message shorter than the header could not fill it and is skipped.
        if (type != RTM_NEWROUTE || msg.size() < sizeof(rtmsg)) return;
        ListedRoute r;
        std::memcpy(&r.header, msg.data(), sizeof r.header);
        // rtm_table has just 8 bits; when the kernel sends RTA_TABLE, the full number replaces
        // this one below.
        r.table = r.header.rtm_table;
        // Attributes follow the header, rounded up to netlink's 4-byte alignment; rtmsg is 12
        // bytes long, so they start at offset 12.
        rt::forEachAttribute(msg.subspan(NLMSG_ALIGN(sizeof(rtmsg))), [&](uint16_t attr, rt::Span payload) {
            if (attr == RTA_TABLE) r.table = u32(payload);
            if (attr == RTA_DST) r.destination = text(payload);
            if (attr == RTA_GATEWAY) r.gateway = text(payload);
            if (attr == RTA_OIF) r.oif = u32(payload);
            if (attr == RTA_PRIORITY) r.metric = u32(payload);
        });
        if (r.header.rtm_family == AF_INET6 && r.table == RT_TABLE_MAIN) routes.push_back(std::move(r));
    });
    if (answer.error != 0) {
        fail(answer.error, "route listing: " + rt::describe(answer), why);
        return std::nullopt;
    }
    return routes;
}

// Builds requests to add as well as to delete. A null destination or gateway leaves its attribute
// out, while device and metric are sent in both cases.
rt::Message routeMessage(uint16_t type, uint16_t flags, const IPv6Operation& op, unsigned index,
                         const in6_addr* destination, const in6_addr* gateway) {
    rtmsg body{};
    body.rtm_family = AF_INET6;
    body.rtm_dst_len = static_cast<unsigned char>(op.prefixLength);
    body.rtm_table = RT_TABLE_MAIN;
    if (type == RTM_NEWROUTE) {
        body.rtm_protocol = RTPROT_BOOT;
        body.rtm_scope = RT_SCOPE_UNIVERSE;
        body.rtm_type = RTN_UNICAST;
    } else {
        // Protocol and type stay 0 for a deletion, so they do not narrow the match: destination,
        // gateway, device and metric choose the route.
        body.rtm_scope = RT_SCOPE_NOWHERE;
    }
    if (op.onlink) body.rtm_flags |= RTNH_F_ONLINK;
    rt::Message msg(type, flags, body);
    // Netlink expresses the default route as prefix length 0 without RTA_DST.
    if (destination != nullptr && op.prefixLength > 0) msg.addAttribute(RTA_DST, destination, sizeof *destination);
    if (gateway != nullptr) msg.addAttribute(RTA_GATEWAY, gateway, sizeof *gateway);
    msg.addU32(RTA_OIF, index);
    msg.addU32(RTA_PRIORITY, op.metric);
    return msg;
}

}  // namespace

std::vector<std::string> ipv6AddressFlagNames(unsigned flags) {
    std::vector<std::string> out;
    for (const FlagName& f : kFlagNames) {
        if ((flags & f.flag) != 0) out.push_back(f.name);
    }
    return out;
}

// Undoes ipv6AddressFlagNames. Names without a row add nothing, which covers the empty strings
// restore passes for flags that are not text.
unsigned ipv6AddressFlagsNamed(const std::vector<std::string>& names) {
    unsigned out = 0;
    for (const std::string& name : names) {
        for (const FlagName& f : kFlagNames) {
            if (name == f.name) out |= f.flag;
        }
    }
    return out;
}

// This and the other factory functions fill the members by position: kind, device, address, prefix
// length, flags, gateway, metric, onlink. A change to the member order must be carried through all
// of them.
IPv6Operation IPv6Operation::addAddress(std::string device, std::string address, int prefixLength, unsigned flags) {
    return {Kind::AddAddress, std::move(device), std::move(address), prefixLength, flags, {}, 0, false};
}

IPv6Operation IPv6Operation::replaceAddress(std::string device, std::string address, int prefixLength,
                                            unsigned flags) {
    return {Kind::ReplaceAddress, std::move(device), std::move(address), prefixLength, flags, {}, 0, false};
}

IPv6Operation IPv6Operation::deleteAddress(std::string device, std::string address, int prefixLength) {
    return {Kind::DeleteAddress, std::move(device), std::move(address), prefixLength, 0, {}, 0, false};
}

// The destination travels in the address member, so a route with an empty address and length 0 is
// the default route.
IPv6Operation IPv6Operation::replaceRoute(std::string device, std::string destination, int prefixLength,
                                          std::string gateway, unsigned metric, bool onlink) {
    return {Kind::ReplaceRoute, std::move(device), std::move(destination), prefixLength, 0, std::move(gateway),
            metric, onlink};
}

IPv6Operation IPv6Operation::deleteRoute(std::string device, std::string destination, int prefixLength,
                                         std::string gateway, unsigned metric) {
    return {Kind::DeleteRoute, std::move(device), std::move(destination), prefixLength, 0, std::move(gateway),
            metric, false};
}

IPv6Operation IPv6Operation::flushRouterRoutes(std::string device) {
    return {Kind::FlushRouterRoutes, std::move(device), {}, 0, 0, {}, 0, false};
}

// Gives the operation in the style of the ip command, for failure messages. A default route
// through G on eth0 with index 2 reads "route replace default via G dev eth0 onlink metric 1026".
std::string IPv6Operation::describe() const {
    const std::string prefix = address + "/" + std::to_string(prefixLength);
    std::string text;
    switch (kind) {
        case Kind::AddAddress:
        case Kind::ReplaceAddress:
        case Kind::DeleteAddress:
            text = std::string(kind == Kind::AddAddress ? "addr add " : kind == Kind::ReplaceAddress ? "addr replace "
                                                                                                    : "addr del ") +
                   prefix + " dev " + device;
            for (const std::string& name : ipv6AddressFlagNames(flags)) text += " " + name;
            return text;
        case Kind::ReplaceRoute:
        case Kind::DeleteRoute:
            text = kind == Kind::ReplaceRoute ? "route replace " : "route del ";
            text += address.empty() ? "default" : prefix;
            if (!gateway.empty()) text += " via " + gateway;
            text += " dev " + device;
            if (onlink) text += " onlink";
            return text + " metric " + std::to_string(metric);
        case Kind::FlushRouterRoutes:
            return "route flush dev " + device + " proto ra";
    }
    return text;
}

SystemIPv6Kernel::SystemIPv6Kernel(std::filesystem::path sysctlRoot) : sysctlRoot_(std::move(sysctlRoot)) {}

unsigned SystemIPv6Kernel::interfaceIndex(const std::string& device) {
    // IF_NAMESIZE is 16 and counts the closing zero, so a name may have up to 15 characters.
    if (device.empty() || device.size() >= IF_NAMESIZE) return 0;
    return ::if_nametoindex(device.c_str());
}

bool SystemIPv6Kernel::writeSysctl(const std::string& device, const std::string& key, const std::string& value,
                                   std::string* why) {
    auto failed = [&](std::string text) {
        if (why != nullptr) *why = std::move(text);
        return false;
    };
    // Checked before the path is built, since both names are joined to the sysctl root.
    if (!validSysctlName(device) || !validSysctlName(key)) return failed("invalid sysctl name");
    if (value != "0" && value != "1" && value != "2") return failed("invalid sysctl value");
    const std::filesystem::path path = sysctlRoot_ / device / key;
    // O_NOFOLLOW refuses a symbolic link as the last component, and without O_CREAT a missing key
    // is an error instead of a new file.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return failed(path.string() + ": " + std::strerror(errno));
    if (!fs::writeAll(fd.get(), value)) return failed(path.string() + ": " + std::strerror(errno));
    return true;
}

std::optional<std::string> SystemIPv6Kernel::readSysctl(const std::string& device, const std::string& key) {
    if (!validSysctlName(device) || !validSysctlName(key)) return std::nullopt;
    const std::filesystem::path path = sysctlRoot_ / device / key;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buffer[64];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    // The file holds a line such as "1\n"; without the newline it can be compared with the plain
    // "0", "1" and "2" and written back by writeSysctl.
    return firstLine(std::string(buffer, static_cast<size_t>(n)));
}

std::optional<std::vector<IPv6Address>> SystemIPv6Kernel::globalAddresses(const std::string& device,
                                                                          std::string* why) {
    const unsigned index = interfaceIndex(device);
    rt::RequestSocket socket;
    if (opened(index, device, socket, why) != 0) return std::nullopt;
    ifaddrmsg body{};
    body.ifa_family = AF_INET6;
    std::vector<IPv6Address> out;
    rt::Answer answer = socket.dump(rt::Message(RTM_GETADDR, 0, body), [&](uint16_t type, rt::Span msg) {
        if (type != RTM_NEWADDR || msg.size() < sizeof(ifaddrmsg)) return;
        ifaddrmsg a;
        std::memcpy(&a, msg.data(), sizeof a);
        // The dump covers every device and scope. Link-local addresses have another scope and stay
        // out of the list, so removing all that is listed leaves them in place.
        if (a.ifa_family != AF_INET6 || a.ifa_index != index || a.ifa_scope != RT_SCOPE_UNIVERSE) return;
        std::string local, address;
        // The header has room for 8 flag bits only. IFA_FLAGS carries all 32 and wins when
        // present; noprefixroute (0x200) would not be seen without it.
        unsigned flags = a.ifa_flags;
        rt::forEachAttribute(msg.subspan(NLMSG_ALIGN(sizeof(ifaddrmsg))), [&](uint16_t attr, rt::Span payload) {
            if (attr == IFA_LOCAL) local = text(payload);
            if (attr == IFA_ADDRESS) address = text(payload);
            if (attr == IFA_FLAGS && payload.size() == 4) flags = u32(payload);
        });
        // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL the device's own address,
        // so the local one is preferred.
        if (!local.empty()) address = local;
        if (address.empty() || a.ifa_prefixlen > 128) return;
        // An address without the permanent flag has a limited lifetime, as autoconfigured ones do,
        // and is reported as dynamic.
        out.push_back({address, a.ifa_prefixlen, flagsOfKernel(flags), (flags & IFA_F_PERMANENT) == 0});
    });
    if (answer.error != 0) {
        fail(answer.error, "address listing of " + device + ": " + rt::describe(answer), why);
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<IPv6DefaultRoute>> SystemIPv6Kernel::defaultRoutes(const std::string& device,
                                                                             std::string* why) {
    const unsigned index = interfaceIndex(device);
    rt::RequestSocket socket;
    if (opened(index, device, socket, why) != 0) return std::nullopt;
    auto routes = listRoutes(socket, why);
    if (!routes) return std::nullopt;
    std::vector<IPv6DefaultRoute> out;
    for (const ListedRoute& r : *routes) {
        // The type check leaves out default routes that forward nothing, such as unreachable ones.
        if (r.header.rtm_dst_len == 0 && r.oif == index && r.header.rtm_type == RTN_UNICAST) {
            out.push_back({r.gateway, r.metric});
        }
    }
    return out;
}

int SystemIPv6Kernel::change(const IPv6Operation& op, std::string* why) {
    using Kind = IPv6Operation::Kind;
    // An invalid name becomes index 0, which opened reports as ENODEV after the checks on prefix
    // and addresses have passed.
    const unsigned index = isValidDeviceName(op.device) ? interfaceIndex(op.device) : 0;
    if (op.prefixLength < 0 || op.prefixLength > 128) return fail(EINVAL, "invalid prefix length", why);
    const bool isAddress = op.kind == Kind::AddAddress || op.kind == Kind::ReplaceAddress || op.kind == Kind::DeleteAddress;
    std::optional<in6_addr> address, gateway;
    // Address operations cannot do without an address; for a route an empty one is allowed and
    // leaves the pointer to the destination null.
    if (isAddress || !op.address.empty()) {
        address = binary(op.address);
        if (!address) return fail(EINVAL, "invalid address " + op.address, why);
    }
    if (!op.gateway.empty()) {
        gateway = binary(op.gateway);
        if (!gateway) return fail(EINVAL, "invalid gateway " + op.gateway, why);
    }
    rt::RequestSocket socket;
    if (int error = opened(index, op.device, socket, why); error != 0) return error;

    auto answered = [&](const rt::Answer& answer) {
        return answer.error == 0 ? 0 : fail(answer.error, rt::describe(answer), why);
    };
    switch (op.kind) {
        case Kind::AddAddress:
        case Kind::ReplaceAddress:
        case Kind::DeleteAddress: {
            ifaddrmsg body{};
            body.ifa_family = AF_INET6;
            body.ifa_prefixlen = static_cast<unsigned char>(op.prefixLength);
            body.ifa_index = index;
            const unsigned flags = kernelFlags(op.flags);
            // The low 8 bits go into the header and the full set into IFA_FLAGS. With nodad and
            // noprefixroute the flags are 0x202: the header gets 0x02 and the attribute 0x202.
            body.ifa_flags = static_cast<unsigned char>(flags & 0xff);
            const uint16_t type = op.kind == Kind::DeleteAddress ? RTM_DELADDR : RTM_NEWADDR;
            // CREATE with EXCL fails with EEXIST when the address is there, which restore
            // tolerates; CREATE with REPLACE updates it instead. A deletion needs neither.
            const uint16_t create = op.kind == Kind::AddAddress ? NLM_F_CREATE | NLM_F_EXCL
                                    : op.kind == Kind::ReplaceAddress ? NLM_F_CREATE | NLM_F_REPLACE
                                                                      : 0;
            rt::Message msg(type, create, body);
            msg.addAttribute(IFA_LOCAL, &*address, sizeof *address);
            msg.addAttribute(IFA_ADDRESS, &*address, sizeof *address);
            if (type == RTM_NEWADDR) msg.addU32(IFA_FLAGS, flags);
            return answered(socket.change(std::move(msg)));
        }
        case Kind::ReplaceRoute:
            return answered(socket.change(routeMessage(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, op, index,
                                                       address ? &*address : nullptr, gateway ? &*gateway : nullptr)));
        case Kind::DeleteRoute:
            return answered(socket.change(
                routeMessage(RTM_DELROUTE, 0, op, index, address ? &*address : nullptr, gateway ? &*gateway : nullptr)));
        case Kind::FlushRouterRoutes: {
            // The listing is complete before the first deletion, so the same socket can then carry
            // the delete requests.
            auto routes = listRoutes(socket, why);
            // listRoutes hands back no errno, so EIO stands for its failure and *why holds the
            // actual reason.
            if (!routes) return EIO;
            for (const ListedRoute& r : *routes) {
                // RTPROT_RA marks routes learned from router advertisements; routes set by hand or
                // by the applier carry another protocol and stay.
                if (r.oif != index || r.header.rtm_protocol != RTPROT_RA) continue;
                // Holds length and metric for routeMessage and also names the route if its
                // deletion fails.
                IPv6Operation del = IPv6Operation::deleteRoute(op.device, r.destination, r.header.rtm_dst_len,
                                                               r.gateway, r.metric);
                auto dst = r.destination.empty() ? std::nullopt : binary(r.destination);
                auto via = r.gateway.empty() ? std::nullopt : binary(r.gateway);
                rt::Message msg = routeMessage(RTM_DELROUTE, 0, del, index, dst ? &*dst : nullptr, via ? &*via : nullptr);
                rt::Answer answer = socket.change(std::move(msg));
                // A route that expired meanwhile needs no flush.
                if (answer.error != 0 && answer.error != ESRCH) {
                    return fail(answer.error, del.describe() + ": " + rt::describe(answer), why);
                }
            }
            return 0;
        }
    }
    return fail(EINVAL, "unknown operation", why);
}

}  // namespace platform::scprefs
