#pragma once

// Pure parsing of rtnetlink datagrams. Every function takes the bytes of one datagram as received
// together with the sender's netlink port id, and never reads outside the span.

#include <cstdint>
#include <optional>
#include <span>

namespace platform::rtnetlink {

using Span = std::span<const uint8_t>;

// A dump of the routing table (RTM_GETROUTE with NLM_F_DUMP), fed one datagram at a time.
struct RouteDump {
    bool defaultRoute = false;  // a usable unicast default route in the main table
    bool done = false;          // NLMSG_DONE or NLMSG_ERROR seen
    bool error = false;         // ended by NLMSG_ERROR
};
void parseRouteDump(Span datagram, uint32_t senderPid, uint32_t seq, uint32_t portId, RouteDump& dump);

// The answer to a route look-up for one destination.
struct RouteReply {
    bool complete = false;  // a route or an error arrived
    int error = 0;          // positive errno from NLMSG_ERROR, 0 otherwise
    uint8_t type = 0;       // RTN_*
    std::optional<int> oif;
    bool gateway = false;
};
void parseRouteGet(Span datagram, uint32_t senderPid, uint32_t seq, uint32_t portId, RouteReply& reply);

// The answer to RTM_GETLINK for one interface.
struct LinkReply {
    bool complete = false;
    int error = 0;
    unsigned flags = 0;  // IFF_*
};
void parseLink(Span datagram, uint32_t senderPid, uint32_t seq, uint32_t portId, LinkReply& reply);

// Reachability flags for a route look-up; linkFlags are the output interface's, when known.
uint32_t flagsForRoute(const RouteReply& reply, std::optional<unsigned> linkFlags);

// Whether a multicast datagram calls for re-evaluation: true for a datagram from the kernel that was
// truncated (MSG_TRUNC) or holds at least one well-formed message.
bool eventNeedsReevaluation(Span datagram, uint32_t senderPid, int msgFlags);

}  // namespace platform::rtnetlink
