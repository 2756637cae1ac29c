#include "platform/rtnetlink.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/if.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/reachability.hpp"

namespace platform::rtnetlink {

namespace {

constexpr uint32_t kMainTable = RT_TABLE_MAIN;

// Calls fn(header, body) for every well-formed message of the datagram; fn returns false to stop.
template <class Fn>
void forEachMessage(Span data, Fn&& fn) {
    size_t offset = 0;
    while (data.size() - offset >= sizeof(nlmsghdr)) {
        nlmsghdr h;
        std::memcpy(&h, data.data() + offset, sizeof h);
        if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > data.size() - offset) return;
        Span body = data.subspan(offset + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
        if (!fn(h, body)) return;
        size_t step = NLMSG_ALIGN(h.nlmsg_len);
        if (step == 0 || step > data.size() - offset) return;
        offset += step;
    }
}

// Calls fn(type, payload) for every well-formed attribute of the span.
template <class Fn>
void forEachAttribute(Span data, Fn&& fn) {
    size_t offset = 0;
    while (data.size() - offset >= sizeof(rtattr)) {
        rtattr a;
        std::memcpy(&a, data.data() + offset, sizeof a);
        if (a.rta_len < sizeof(rtattr) || a.rta_len > data.size() - offset) return;
        fn(a.rta_type, data.subspan(offset + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)));
        size_t step = RTA_ALIGN(a.rta_len);
        if (step > data.size() - offset) return;
        offset += step;
    }
}

uint32_t readU32(Span payload) {
    uint32_t v;
    std::memcpy(&v, payload.data(), sizeof v);
    return v;
}

int errorOf(Span body) {
    if (body.size() < sizeof(nlmsgerr)) return EPROTO;
    nlmsgerr e;
    std::memcpy(&e, body.data(), sizeof e);
    return -e.error;
}

bool addressLength(Span payload) { return payload.size() == 4 || payload.size() == 16; }

}  // namespace

void parseRouteDump(Span datagram, uint32_t senderPid, uint32_t seq, uint32_t portId, RouteDump& dump) {
    if (senderPid != 0 || dump.done) return;
    forEachMessage(datagram, [&](const nlmsghdr& h, Span body) {
        if (h.nlmsg_seq != seq || h.nlmsg_pid != portId) return true;
        if (h.nlmsg_type == NLMSG_DONE) {
            dump.done = true;
            return false;
        }
        if (h.nlmsg_type == NLMSG_ERROR) {
            dump.done = true;
            dump.error = true;
            return false;
        }
        if (h.nlmsg_type != RTM_NEWROUTE || body.size() < sizeof(rtmsg)) return true;
        rtmsg r;
        std::memcpy(&r, body.data(), sizeof r);
        uint32_t table = r.rtm_table;
        forEachAttribute(body.subspan(NLMSG_ALIGN(sizeof(rtmsg))),
                         [&](unsigned short type, Span payload) {
                             if (type == RTA_TABLE && payload.size() == 4) table = readU32(payload);
                         });
        if (r.rtm_dst_len == 0 && r.rtm_type == RTN_UNICAST && table == kMainTable &&
            (r.rtm_flags & (RTNH_F_LINKDOWN | RTNH_F_DEAD)) == 0) {
            dump.defaultRoute = true;
        }
        return true;
    });
}

void parseRouteGet(Span datagram, uint32_t senderPid, uint32_t seq, uint32_t portId, RouteReply& reply) {
    if (senderPid != 0 || reply.complete) return;
    forEachMessage(datagram, [&](const nlmsghdr& h, Span body) {
        if (h.nlmsg_seq != seq || h.nlmsg_pid != portId) return true;
        if (h.nlmsg_type == NLMSG_ERROR) {
            int err = errorOf(body);
            if (err == 0) return true;  // an acknowledgement, not an answer
            reply.complete = true;
            reply.error = err;
            return false;
        }
        if (h.nlmsg_type == NLMSG_DONE) {
            reply.complete = true;
            reply.error = ENETUNREACH;
            return false;
        }
        if (h.nlmsg_type != RTM_NEWROUTE || body.size() < sizeof(rtmsg)) return true;
        rtmsg r;
        std::memcpy(&r, body.data(), sizeof r);
        reply.complete = true;
        reply.type = r.rtm_type;
        forEachAttribute(body.subspan(NLMSG_ALIGN(sizeof(rtmsg))),
                         [&](unsigned short type, Span payload) {
                             if (type == RTA_OIF && payload.size() == 4) reply.oif = static_cast<int>(readU32(payload));
                             if (type == RTA_GATEWAY && addressLength(payload)) reply.gateway = true;
                         });
        return false;
    });
}

void parseLink(Span datagram, uint32_t senderPid, uint32_t seq, uint32_t portId, LinkReply& reply) {
    if (senderPid != 0 || reply.complete) return;
    forEachMessage(datagram, [&](const nlmsghdr& h, Span body) {
        if (h.nlmsg_seq != seq || h.nlmsg_pid != portId) return true;
        if (h.nlmsg_type == NLMSG_ERROR) {
            int err = errorOf(body);
            if (err == 0) return true;
            reply.complete = true;
            reply.error = err;
            return false;
        }
        if (h.nlmsg_type != RTM_NEWLINK || body.size() < sizeof(ifinfomsg)) return true;
        ifinfomsg i;
        std::memcpy(&i, body.data(), sizeof i);
        reply.complete = true;
        reply.flags = i.ifi_flags;
        return false;
    });
}

uint32_t flagsForRoute(const RouteReply& reply, std::optional<unsigned> linkFlags) {
    namespace r = platform::reachability;
    if (!reply.complete || reply.error != 0) return 0;
    if (reply.type == RTN_LOCAL) return r::kReachable | r::kIsLocalAddress;
    if (reply.type != RTN_UNICAST) return 0;
    if (!linkFlags || (*linkFlags & (IFF_UP | IFF_LOWER_UP)) != (IFF_UP | IFF_LOWER_UP)) return 0;
    return reply.gateway ? r::kReachable : (r::kReachable | r::kIsDirect);
}

bool eventNeedsReevaluation(Span datagram, uint32_t senderPid, int msgFlags) {
    if (senderPid != 0) return false;
    if ((msgFlags & MSG_TRUNC) != 0) return true;
    bool any = false;
    forEachMessage(datagram, [&](const nlmsghdr&, Span) {
        any = true;
        return false;
    });
    return any;
}

}  // namespace platform::rtnetlink
