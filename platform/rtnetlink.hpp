#pragma once

// rtnetlink: parsing of datagrams, and the request/answer socket beside the reachability monitor.
// Every parsing function takes the bytes of one datagram as received together with the sender's
// netlink port id, and never reads outside the span.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace platform::rtnetlink {

using Span = std::span<const uint8_t>;

// One datagram as received.
struct Received {
    Span bytes;
    uint32_t senderPid = 0;
    int flags = 0;  // msg_flags (MSG_TRUNC)
};
// One recvmsg(2) of a netlink socket into the buffer; none with errno set.
std::optional<Received> receive(int fd, std::span<uint8_t> buffer, int recvFlags);

// A request: the header, a fixed body, then attributes.
class Message {
public:
    template <class Body>
    Message(uint16_t type, uint16_t flags, const Body& body) {
        init(type, flags, &body, sizeof body);
    }
    void addAttribute(uint16_t type, const void* data, size_t length);
    void addU32(uint16_t type, uint32_t value) { addAttribute(type, &value, sizeof value); }
    void setFlags(uint16_t flags);
    uint16_t flags() const;
    void setSequence(uint32_t seq);
    Span bytes() const { return {bytes_.data(), bytes_.size()}; }

private:
    void init(uint16_t type, uint16_t flags, const void* body, size_t length);
    std::vector<uint8_t> bytes_;
};

// How a change or a dump ended.
struct Answer {
    bool complete = false;  // the acknowledgement, the error or the end of the dump arrived
    int error = 0;          // positive errno from NLMSG_ERROR, 0 otherwise
    std::string message;    // the kernel's own words on the error, when it gave them
};
// Feeds one datagram answering a change (NLM_F_ACK) or a dump: each(type, body) for every message of
// ours that is neither NLMSG_ERROR nor NLMSG_DONE; those complete the answer.
void parseAnswer(Span datagram, uint32_t senderPid, uint32_t seq, uint32_t portId, Answer& answer,
                 const std::function<void(uint16_t type, Span body)>& each = nullptr);
// errno's text, and the kernel's words in parentheses when there are any.
std::string describe(const Answer& answer);

// A NETLINK_ROUTE socket of its own port for requests and their answers, with the kernel's extended
// acknowledgements. One request at a time.
class RequestSocket {
public:
    // False with errno set.
    bool open();
    uint32_t portId() const { return portId_; }

    // Sends the message under a fresh sequence number and feeds each datagram to feed(datagram,
    // senderPid, seq) until it returns true. False when sending or receiving fails (errno set), an
    // answer is truncated (EMSGSIZE) or none comes in time (ETIMEDOUT).
    bool exchange(Message& message, const std::function<bool(Span, uint32_t senderPid, uint32_t seq)>& feed);
    // A change, acknowledged: the kernel's answer, or an error of the socket.
    Answer change(Message message);
    // A dump: each(type, body) for every message, then the answer.
    Answer dump(Message message, const std::function<void(uint16_t type, Span body)>& each);

private:
    UniqueFd fd_;
    uint32_t portId_ = 0;
};

// Calls fn(type, payload) for every well-formed attribute of the span (rtattr and nlattr alike).
void forEachAttribute(Span data, const std::function<void(uint16_t type, Span payload)>& fn);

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
