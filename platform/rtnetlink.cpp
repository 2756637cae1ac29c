/*
 * Encodes rtnetlink requests, exchanges them with the kernel and decodes the answers into small
 * reply structures. A Message is built first; RequestSocket, once opened, stamps it with a
 * sequence number, sends it and passes datagrams to a parser until that reports the end. The
 * parsers keep their progress in the caller's reply structure, so an answer may span several
 * datagrams, and skip messages whose sequence number or port id is not the request's. Headers are
 * copied out with memcpy, as the bytes need not be aligned for direct access.
 */
#include "platform/rtnetlink.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cerrno>
#include <cstring>

#include "platform/reachability.hpp"

namespace platform::rtnetlink {

namespace {

constexpr uint32_t kMainTable = RT_TABLE_MAIN;
constexpr size_t kReceiveBuffer = 64 * 1024;
// Limits the wait for one datagram, not for the whole answer: each datagram that arrives starts a
// new wait, so a long dump may take longer in all.
constexpr int kAnswerWaitMs = 5000;

// Shared by all request sockets of the process, so concurrent requests get different numbers;
// wrapping round is harmless.
std::atomic<uint32_t> gSequence{1};

// Calls fn(header, body) for every well-formed message of the datagram; fn returns false to stop.
template <class Fn>
void forEachMessage(Span data, Fn&& fn) {
    size_t offset = 0;
    // offset stays at or below the size, so the unsigned subtraction cannot wrap.
    while (data.size() - offset >= sizeof(nlmsghdr)) {
        nlmsghdr h;
        std::memcpy(&h, data.data() + offset, sizeof h);
        // A length shorter than its own header or longer than the rest of the datagram ends the
        // walk, since the start of the next message can't be known.
        if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > data.size() - offset) return;
        Span body = data.subspan(offset + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
        if (!fn(h, body)) return;
        size_t step = NLMSG_ALIGN(h.nlmsg_len);
        // Messages start at multiples of 4: a length of 30 steps by 32. If the last message lacks
        // its padding, the step passes the end and the walk is over.
        if (step == 0 || step > data.size() - offset) return;
        offset += step;
    }
}

// The messages of a datagram from the kernel that answer (seq, portId); fn returns false to stop.
template <class Fn>
void forEachReply(Span data, uint32_t senderPid, uint32_t seq, uint32_t portId, Fn&& fn) {
    // The kernel's port id is 0; datagrams from other processes are ignored.
    if (senderPid != 0) return;
    forEachMessage(data, [&](const nlmsghdr& h, Span body) {
        // Skips without stopping, so a late answer to an earlier request that timed out is passed
        // over.
        if (h.nlmsg_seq != seq || h.nlmsg_pid != portId) return true;
        return fn(h, body);
    });
}

// The payload must hold at least 4 bytes; callers check its size first.
uint32_t readU32(Span payload) {
    uint32_t v;
    std::memcpy(&v, payload.data(), sizeof v);
    return v;
}

int errorOf(Span body) {
    if (body.size() < sizeof(nlmsgerr)) return EPROTO;
    nlmsgerr e;
    std::memcpy(&e, body.data(), sizeof e);
    // The kernel sends errno negated: -2 becomes 2 (ENOENT), and 0 is a plain acknowledgement.
    return -e.error;
}

// NLMSGERR_ATTR_MSG of an error with extended acknowledgement attributes.
std::string extendedMessage(const nlmsghdr& h, Span body) {
    if ((h.nlmsg_flags & NLM_F_ACK_TLVS) == 0 || body.size() < sizeof(nlmsgerr)) return {};
    nlmsgerr e;
    std::memcpy(&e, body.data(), sizeof e);
    size_t offset = sizeof(nlmsgerr);
    // nlmsgerr already contains the header of the request. Unless the reply is capped, the rest of
    // the request follows, and the attributes come after it: for a request of 36 bytes they start
    // at 20 + 36 - 16 = 40.
    if ((h.nlmsg_flags & NLM_F_CAPPED) == 0) offset += NLMSG_ALIGN(e.msg.nlmsg_len) - sizeof(nlmsghdr);
    // A request length below the header size would make the subtraction above wrap, so it is
    // rejected before offset is used.
    if (e.msg.nlmsg_len < sizeof(nlmsghdr) || offset > body.size()) return {};
    std::string text;
    forEachAttribute(body.subspan(offset), [&](uint16_t type, Span payload) {
        if (type != NLMSGERR_ATTR_MSG) return;
        text.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
        // The text is cut at its terminating zero, which would otherwise become part of the
        // string.
        if (size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    });
    return text;
}

// Accepts the size of an IPv4 or an IPv6 address.
bool addressLength(Span payload) { return payload.size() == 4 || payload.size() == 16; }

}  // namespace

void forEachAttribute(Span data, const std::function<void(uint16_t type, Span payload)>& fn) {
    size_t offset = 0;
    while (data.size() - offset >= sizeof(rtattr)) {
        rtattr a;
        std::memcpy(&a, data.data() + offset, sizeof a);
        // With rta_len at least 4, the step below is never 0 and the loop moves forward.
        if (a.rta_len < sizeof(rtattr) || a.rta_len > data.size() - offset) return;
        // rta_len counts the 4-byte header too, so a length of 8 gives a payload of 4 bytes.
        fn(a.rta_type, data.subspan(offset + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)));
        size_t step = RTA_ALIGN(a.rta_len);
        if (step > data.size() - offset) return;
        offset += step;
    }
}

std::optional<Received> receive(int fd, std::span<uint8_t> buffer, int recvFlags) {
    sockaddr_nl from{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t got = ::recvmsg(fd, &msg, recvFlags);
    if (got < 0) return std::nullopt;
    // With MSG_TRUNC among recvFlags, recvmsg returns the datagram's full length, which can exceed
    // the buffer; the span must not.
    const size_t length = std::min(static_cast<size_t>(got), buffer.size());
    return Received{Span(buffer.data(), length), from.nl_pid, msg.msg_flags};
}

// Lays out header and body in a zeroed buffer, so that padding bytes are defined. nlmsg_len leaves
// out the trailing padding, though the buffer includes it.
void Message::init(uint16_t type, uint16_t flags, const void* body, size_t length) {
    bytes_.assign(NLMSG_SPACE(length), 0);
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(length));
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    std::memcpy(bytes_.data(), &h, sizeof h);
    std::memcpy(bytes_.data() + NLMSG_HDRLEN, body, length);
}

// Appends one attribute and updates the total length in the header. For a 12-byte rtmsg the
// message grows from 28 to 36 bytes with an IPv4 address and to 48 with an IPv6 one. data must not
// point into this message, because the resize may move its bytes.
void Message::addAttribute(uint16_t type, const void* data, size_t length) {
    size_t at = NLMSG_ALIGN(bytes_.size());
    rtattr a{};
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    a.rta_type = type;
    bytes_.resize(at + RTA_SPACE(length), 0);
    std::memcpy(bytes_.data() + at, &a, sizeof a);
    std::memcpy(bytes_.data() + at + RTA_LENGTH(0), data, length);
    uint32_t total = static_cast<uint32_t>(bytes_.size());
    std::memcpy(bytes_.data() + offsetof(nlmsghdr, nlmsg_len), &total, sizeof total);
}

// Replaces the whole flag word; change() and dump() therefore combine the new bits with flags()
// first.
void Message::setFlags(uint16_t flags) {
    std::memcpy(bytes_.data() + offsetof(nlmsghdr, nlmsg_flags), &flags, sizeof flags);
}

uint16_t Message::flags() const {
    uint16_t flags;
    std::memcpy(&flags, bytes_.data() + offsetof(nlmsghdr, nlmsg_flags), sizeof flags);
    return flags;
}

void Message::setSequence(uint32_t seq) {
    std::memcpy(bytes_.data() + offsetof(nlmsghdr, nlmsg_seq), &seq, sizeof seq);
}

void parseAnswer(Span datagram, uint32_t senderPid, uint32_t seq, uint32_t portId, Answer& answer,
                 const std::function<void(uint16_t type, Span body)>& each) {
    if (answer.complete) return;
    forEachReply(datagram, senderPid, seq, portId, [&](const nlmsghdr& h, Span body) {
        if (h.nlmsg_type == NLMSG_ERROR) {
            // An NLMSG_ERROR message ends the answer whether it reports a failure or, with code 0,
            // acknowledges success.
            answer.complete = true;
            answer.error = errorOf(body);
            if (answer.error != 0) answer.message = extendedMessage(h, body);
            return false;
        }
        if (h.nlmsg_type == NLMSG_DONE) {
            answer.complete = true;
            // A dump that failed part-way says so in the payload of its end.
            if (body.size() >= sizeof(int32_t)) {
                int32_t status;
                std::memcpy(&status, body.data(), sizeof status);
                if (status < 0) answer.error = -status;
            }
            return false;
        }
        // Messages ahead of the end are handed on at once, so the receiver sees them before it is
        // known whether the dump succeeds.
        if (each) each(h.nlmsg_type, body);
        return true;
    });
}

std::string describe(const Answer& answer) {
    std::string text = std::strerror(answer.error);
    if (!answer.message.empty()) text += " (" + answer.message + ")";
    return text;
}

bool RequestSocket::open() {
    fd_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd_) return false;
    const int one = 1;
    // Without them the answers only lose the kernel's words.
    ::setsockopt(fd_.get(), SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
    ::setsockopt(fd_.get(), SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
    // Leaving nl_pid at 0 lets the kernel choose a free port id. getsockname reads it back,
    // because the parsers match it against nlmsg_pid in the answers.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    socklen_t len = sizeof local;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
    portId_ = local.nl_pid;
    return true;
}

bool RequestSocket::exchange(Message& message, const std::function<bool(Span, uint32_t, uint32_t)>& feed) {
    if (!fd_) {
        errno = EBADF;
        return false;
    }
    const uint32_t seq = gSequence++;
    // Written into the caller's message, so a message that is sent again gets a new number and old
    // answers no longer match.
    message.setSequence(seq);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const Span bytes = message.bytes();
    if (::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return false;
    }
    std::vector<uint8_t> buffer(kReceiveBuffer);
    for (;;) {
        pollfd p{fd_.get(), POLLIN, 0};
        int n = ::poll(&p, 1, kAnswerWaitMs);
        // A signal starts the wait again with the full time.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ETIMEDOUT;
            return false;
        }
        std::optional<Received> got = receive(fd_.get(), buffer, 0);
        if (!got) {
            if (errno == EINTR) continue;
            return false;
        }
        // The cut-off part may hold the end of the answer or needed entries, so the whole exchange
        // fails instead of using what is left.
        if ((got->flags & MSG_TRUNC) != 0) {
            errno = EMSGSIZE;
            return false;
        }
        // false means that the answer is not finished, or that the datagram held nothing for this
        // request; reading goes on.
        if (feed(got->bytes, got->senderPid, seq)) return true;
    }
}

Answer RequestSocket::change(Message message) {
    // Without NLM_F_ACK a successful change would bring no reply, and exchange() would wait until
    // it times out.
    message.setFlags(static_cast<uint16_t>(message.flags() | NLM_F_REQUEST | NLM_F_ACK));
    Answer answer;
    if (!exchange(message, [&](Span data, uint32_t pid, uint32_t seq) {
            parseAnswer(data, pid, seq, portId_, answer);
            return answer.complete;
        })) {
        // A socket failure is reported like a kernel error: complete, with errno as the error. EIO
        // stands in when errno is 0, so that a failure never looks like success.
        answer = Answer{true, errno != 0 ? errno : EIO, {}};
    }
    return answer;
}

Answer RequestSocket::dump(Message message, const std::function<void(uint16_t type, Span body)>& each) {
    message.setFlags(static_cast<uint16_t>(message.flags() | NLM_F_REQUEST | NLM_F_DUMP));
    Answer answer;
    if (!exchange(message, [&](Span data, uint32_t pid, uint32_t seq) {
            parseAnswer(data, pid, seq, portId_, answer, each);
            return answer.complete;
        })) {
        // Replaces whatever was gathered, but each() may already have seen part of the dump;
        // callers must check the error before relying on those entries.
        answer = Answer{true, errno != 0 ? errno : EIO, {}};
    }
    return answer;
}

void parseRouteDump(Span datagram, uint32_t senderPid, uint32_t seq, uint32_t portId, RouteDump& dump) {
    if (dump.done) return;
    forEachReply(datagram, senderPid, seq, portId, [&](const nlmsghdr& h, Span body) {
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
        // The header field has only 8 bits. RTA_TABLE carries the full 32-bit table number and
        // takes precedence when present.
        uint32_t table = r.rtm_table;
        forEachAttribute(body.subspan(NLMSG_ALIGN(sizeof(rtmsg))), [&](uint16_t type, Span payload) {
            if (type == RTA_TABLE && payload.size() == 4) table = readU32(payload);
        });
        // A destination length of 0 matches every address, which makes it a default route. One
        // usable match is enough, and later routes do not clear the result. Routes that are dead
        // or whose link is down do not count.
        if (r.rtm_dst_len == 0 && r.rtm_type == RTN_UNICAST && table == kMainTable &&
            (r.rtm_flags & (RTNH_F_LINKDOWN | RTNH_F_DEAD)) == 0) {
            dump.defaultRoute = true;
        }
        return true;
    });
}

namespace {

// A one-message answer: the error (an acknowledgement is none), the end of a dump as `endError`, or
// the first message of the type for `take`.
template <class Reply, class Take>
void parseSingle(Span datagram, uint32_t senderPid, uint32_t seq, uint32_t portId, Reply& reply, uint16_t type,
                 size_t minimum, int endError, Take&& take) {
    // Whatever follows the first complete answer is ignored, so later messages cannot overwrite
    // it.
    if (reply.complete) return;
    forEachReply(datagram, senderPid, seq, portId, [&](const nlmsghdr& h, Span body) {
        if (h.nlmsg_type == NLMSG_ERROR) {
            int err = errorOf(body);
            // An acknowledgement carries no data, so the search for the wanted message goes on.
            if (err == 0) return true;
            reply.complete = true;
            reply.error = err;
            return false;
        }
        // An endError of 0 means that NLMSG_DONE does not end the answer and is passed over by the
        // type check below.
        if (h.nlmsg_type == NLMSG_DONE && endError != 0) {
            reply.complete = true;
            reply.error = endError;
            return false;
        }
        if (h.nlmsg_type != type || body.size() < minimum) return true;
        reply.complete = true;
        take(body);
        return false;
    });
}

}  // namespace

void parseRouteGet(Span datagram, uint32_t senderPid, uint32_t seq, uint32_t portId, RouteReply& reply) {
    // If the answer ends without a route, the destination counts as unreachable, hence
    // ENETUNREACH.
    parseSingle(datagram, senderPid, seq, portId, reply, RTM_NEWROUTE, sizeof(rtmsg), ENETUNREACH, [&](Span body) {
        rtmsg r;
        std::memcpy(&r, body.data(), sizeof r);
        reply.type = r.rtm_type;
        forEachAttribute(body.subspan(NLMSG_ALIGN(sizeof(rtmsg))), [&](uint16_t type, Span payload) {
            if (type == RTA_OIF && payload.size() == 4) reply.oif = static_cast<int>(readU32(payload));
            // Only the presence of a gateway matters: it tells a route through a router from a
            // directly connected one. The address itself is not kept.
            if (type == RTA_GATEWAY && addressLength(payload)) reply.gateway = true;
        });
    });
}

void parseLink(Span datagram, uint32_t senderPid, uint32_t seq, uint32_t portId, LinkReply& reply) {
    // The minimum size guarantees that the copy of ifinfomsg below stays inside the body.
    parseSingle(datagram, senderPid, seq, portId, reply, RTM_NEWLINK, sizeof(ifinfomsg), 0, [&](Span body) {
        ifinfomsg i;
        std::memcpy(&i, body.data(), sizeof i);
        reply.flags = i.ifi_flags;
    });
}

// Incomplete or failed look-ups give 0. A local address gives 0x10002 without regard to a link. A
// unicast route over a running link gives 2 through a gateway and 0x20002 when direct. Other
// types, such as blackhole or prohibit routes, give 0.
uint32_t flagsForRoute(const RouteReply& reply, std::optional<unsigned> linkFlags) {
    namespace r = platform::reachability;
    if (!reply.complete || reply.error != 0) return 0;
    if (reply.type == RTN_LOCAL) return r::kReachable | r::kIsLocalAddress;
    if (reply.type != RTN_UNICAST) return 0;
    // Both bits are required: IFF_UP says that the interface is enabled, IFF_LOWER_UP that it has
    // a carrier. An enabled port with its cable pulled is therefore unreachable, and unknown link
    // flags count as down.
    if (!linkFlags || (*linkFlags & (IFF_UP | IFF_LOWER_UP)) != (IFF_UP | IFF_LOWER_UP)) return 0;
    return reply.gateway ? r::kReachable : (r::kReachable | r::kIsDirect);
}

bool eventNeedsReevaluation(Span datagram, uint32_t senderPid, int msgFlags) {
    if (senderPid != 0) return false;
    // What was cut off is unknown, so a change is assumed; a needless evaluation is cheaper than a
    // missed one.
    if ((msgFlags & MSG_TRUNC) != 0) return true;
    bool any = false;
    forEachMessage(datagram, [&](const nlmsghdr&, Span) {
        any = true;
        // The first well-formed message settles it; its type and content are not examined.
        return false;
    });
    return any;
}

}  // namespace platform::rtnetlink
