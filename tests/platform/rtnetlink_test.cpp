/*
 * Feeds hand-built netlink datagrams to the parsers for route dumps, single route lookups, link
 * queries, general answers and change events. A small builder lays out headers, bodies and
 * attributes, and the tests pass its bytes along with the sender, sequence and port the parser
 * should expect. The tables cover well-formed replies, then come broken lengths and foreign
 * senders, and finally random damage to valid datagrams. Parsers write into a result object that
 * the caller supplies, so the tests start from a fresh one unless they mean to carry on with it.
 */
#include "platform/rtnetlink.hpp"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <cstring>
#include <random>
#include <vector>

#include "platform/reachability.hpp"

namespace platform::rtnetlink {
namespace {

// The builder stamps this sequence by default and the parsers are told to expect it, so a datagram
// built with kSeq + 1 stands for the answer to another request.
constexpr uint32_t kSeq = 7;
constexpr uint32_t kPort = 4242;

// Builds netlink datagrams the way the kernel lays them out.
class Datagram {
public:
    // Puts the fixed route struct first and the attributes after it in the given order. Like the
    // other builders it returns the object, so several messages can be chained into one datagram.
    Datagram& route(uint16_t type, const rtmsg& r, std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attrs = {},
                    uint32_t seq = kSeq) {
        std::vector<uint8_t> body(sizeof r);
        std::memcpy(body.data(), &r, sizeof r);
        for (auto& [t, payload] : attrs) appendAttr(body, t, payload);
        return message(type, body, seq);
    }
    Datagram& link(const ifinfomsg& i, uint32_t seq = kSeq) {
        std::vector<uint8_t> body(sizeof i);
        std::memcpy(body.data(), &i, sizeof i);
        return message(RTM_NEWLINK, body, seq);
    }
    // Netlink carries the errno value negated, so EPERM is stored as -EPERM. A value of 0 makes an
    // acknowledgement.
    Datagram& error(int err, uint32_t seq = kSeq) {
        nlmsgerr e{};
        e.error = -err;
        std::vector<uint8_t> body(sizeof e);
        std::memcpy(body.data(), &e, sizeof e);
        return message(NLMSG_ERROR, body, seq);
    }
    // The four zero bytes are the integer status that ends a dump.
    Datagram& done(uint32_t seq = kSeq) { return message(NLMSG_DONE, std::vector<uint8_t>(4), seq); }
    // Appends one message behind those already present. The length field counts header and body
    // but not the padding: a 12-byte route body gives 16 + 12 = 28, which needs none, while a
    // 13-byte body would give 29 and take up 32 bytes.
    Datagram& message(uint16_t type, const std::vector<uint8_t>& body, uint32_t seq = kSeq) {
        size_t at = bytes.size();
        nlmsghdr h{};
        h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
        h.nlmsg_type = type;
        h.nlmsg_flags = NLM_F_MULTI;
        h.nlmsg_seq = seq;
        h.nlmsg_pid = kPort;
        // The resize zero-fills the padding and puts the next message on a 4-byte boundary, where
        // a reader looks for it. It may also move the storage, so addresses are computed from the
        // offset afterwards.
        bytes.resize(at + NLMSG_ALIGN(h.nlmsg_len));
        std::memcpy(bytes.data() + at, &h, sizeof h);
        std::memcpy(bytes.data() + at + NLMSG_HDRLEN, body.data(), body.size());
        return *this;
    }
    // Adds one attribute on a 4-byte boundary. Its length counts the 4-byte header and the payload
    // without padding: a 3-byte payload gives a length of 7 but takes 8 bytes. The body grows
    // first, as growing may move it.
    static void appendAttr(std::vector<uint8_t>& body, uint16_t type, const std::vector<uint8_t>& payload) {
        size_t at = RTA_ALIGN(body.size());
        rtattr a{};
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
        a.rta_type = type;
        body.resize(at + RTA_SPACE(payload.size()));
        std::memcpy(body.data() + at, &a, sizeof a);
        std::memcpy(body.data() + at + RTA_LENGTH(0), payload.data(), payload.size());
    }
    // Only borrows the bytes, so the datagram has to outlive the span and must not grow meanwhile.
    // Calling it on a temporary works within a single call expression.
    Span span() const { return {bytes.data(), bytes.size()}; }
    std::vector<uint8_t> bytes;
};

// A destination length of 0 makes a default route; 32 makes a route to one IPv4 address, as a
// lookup returns. The table field here is a single byte, so larger table numbers need the
// RTA_TABLE attribute.
rtmsg routeMsg(uint8_t family, uint8_t dstLen, uint8_t type, uint8_t table = RT_TABLE_MAIN, unsigned flags = 0) {
    rtmsg r{};
    r.rtm_family = family;
    r.rtm_dst_len = dstLen;
    r.rtm_type = type;
    r.rtm_table = table;
    r.rtm_flags = flags;
    return r;
}

// Copied in host byte order, which netlink uses for integers such as table and interface numbers.
std::vector<uint8_t> u32(uint32_t v) {
    std::vector<uint8_t> out(4);
    std::memcpy(out.data(), &v, 4);
    return out;
}

// Addresses, unlike integers, are in network order, so the bytes read as written: 192.0.2.1.
const std::vector<uint8_t> kGateway4{192, 0, 2, 1};
const std::vector<uint8_t> kGateway6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Parses with a fresh result. A sender of 0 means the kernel.
RouteDump dumpOf(const Datagram& d, uint32_t sender = 0) {
    RouteDump dump;
    parseRouteDump(d.span(), sender, kSeq, kPort, dump);
    return dump;
}

TEST(RtnetlinkParse, DefaultRouteTable) {
    struct Case {
        const char* name;
        Datagram datagram;
        bool present;
    };
    // A route counts only if its prefix length is 0, its type is unicast, its table is the main
    // one, it is neither dead nor linkdown, and its sequence matches. Most refused rows break just
    // one of these. Where header and attribute name different tables, the attribute wins: main in
    // the header with 1000 in RTA_TABLE is refused. In the multipart row the /24 route must not
    // stop the search before the default route behind it.
    std::vector<Case> cases = {
        {"ipv4 main unicast",
         Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 0, RTN_UNICAST),
                          {{RTA_TABLE, u32(RT_TABLE_MAIN)}, {RTA_GATEWAY, kGateway4}, {RTA_OIF, u32(3)}}),
         true},
        {"linkdown", Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 0, RTN_UNICAST, RT_TABLE_MAIN, RTNH_F_LINKDOWN)),
         false},
        {"dead", Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 0, RTN_UNICAST, RT_TABLE_MAIN, RTNH_F_DEAD)), false},
        {"local table",
         Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 0, RTN_UNICAST, RT_TABLE_LOCAL), {{RTA_TABLE, u32(255)}}),
         false},
        {"RTA_TABLE overrides header",
         Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 0, RTN_UNICAST, RT_TABLE_MAIN), {{RTA_TABLE, u32(1000)}}),
         false},
        {"prefix 24", Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 24, RTN_UNICAST)), false},
        {"unreachable default", Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET6, 0, RTN_UNREACHABLE)), false},
        {"ipv6 via fe80::1", Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET6, 0, RTN_UNICAST), {{RTA_GATEWAY, kGateway6}}),
         true},
        {"multipart ends in done",
         Datagram()
             .route(RTM_NEWROUTE, routeMsg(AF_INET, 24, RTN_UNICAST))
             .route(RTM_NEWROUTE, routeMsg(AF_INET, 0, RTN_UNICAST))
             .done(),
         true},
        {"other sequence", Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 0, RTN_UNICAST), {}, kSeq + 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dumpOf(c.datagram).defaultRoute, c.present);
    }

    RouteDump done = dumpOf(Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 0, RTN_UNICAST)).done());
    EXPECT_TRUE(done.done);
    EXPECT_FALSE(done.error);

    // An error ends the dump; what follows it is not read.
    RouteDump failed = dumpOf(Datagram().error(EPERM).route(RTM_NEWROUTE, routeMsg(AF_INET, 0, RTN_UNICAST)));
    EXPECT_TRUE(failed.done);
    EXPECT_TRUE(failed.error);
    EXPECT_FALSE(failed.defaultRoute);
}

TEST(RtnetlinkParse, RouteGetTable) {
    namespace r = platform::reachability;
    // Administratively up and with a working lower layer. The "no carrier" row passes IFF_UP alone
    // and must come out as not reachable.
    constexpr unsigned kUp = IFF_UP | IFF_LOWER_UP;
    struct Case {
        const char* name;
        Datagram datagram;
        // The flags of the outgoing link, or empty when they could not be learned.
        std::optional<unsigned> link;
        uint32_t flags;
    };
    // The result depends on both the route and the link. Without a gateway the target is direct;
    // with one it is merely reachable. A local address is reachable even with unknown link flags,
    // since no link is used. Blackhole, unreachable, prohibit and throw are answers too, but give
    // 0 although the link is up. So do an error reply and a reply to another request.
    std::vector<Case> cases = {
        {"gateway", Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 32, RTN_UNICAST), {{RTA_OIF, u32(3)}, {RTA_GATEWAY, kGateway4}}),
         kUp, r::kReachable},
        {"direct", Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 32, RTN_UNICAST), {{RTA_OIF, u32(3)}}), kUp,
         r::kReachable | r::kIsDirect},
        {"no carrier", Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 32, RTN_UNICAST), {{RTA_OIF, u32(3)}}),
         unsigned{IFF_UP}, 0},
        {"link unknown", Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 32, RTN_UNICAST), {{RTA_OIF, u32(3)}}),
         std::nullopt, 0},
        {"local", Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 32, RTN_LOCAL)), std::nullopt,
         r::kReachable | r::kIsLocalAddress},
        {"blackhole", Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 32, RTN_BLACKHOLE)), kUp, 0},
        {"unreachable", Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 32, RTN_UNREACHABLE)), kUp, 0},
        {"prohibit", Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 32, RTN_PROHIBIT)), kUp, 0},
        {"throw", Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 32, RTN_THROW)), kUp, 0},
        {"ENETUNREACH", Datagram().error(ENETUNREACH), kUp, 0},
        {"wrong sequence", Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 32, RTN_LOCAL), {}, kSeq + 1), kUp, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RouteReply reply;
        parseRouteGet(c.datagram.span(), 0, kSeq, kPort, reply);
        EXPECT_EQ(flagsForRoute(reply, c.link), c.flags);
    }

    RouteReply reply;
    parseRouteGet(Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 32, RTN_UNICAST), {{RTA_OIF, u32(9)}}).span(), 0, kSeq,
                  kPort, reply);
    // Stops here if the reply was not taken, as the interface number would then be unset.
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.oif, 9);
    RouteReply unreachable;
    parseRouteGet(Datagram().error(ENETUNREACH).span(), 0, kSeq, kPort, unreachable);
    // An error finishes the request just as a route does, and keeps its positive errno value. The
    // stray reply below leaves the result incomplete, so a caller can tell "refused" from "not
    // answered yet".
    EXPECT_TRUE(unreachable.complete);
    EXPECT_EQ(unreachable.error, ENETUNREACH);
    RouteReply stray;
    parseRouteGet(Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 32, RTN_LOCAL), {}, kSeq + 1).span(), 0, kSeq, kPort,
                  stray);
    EXPECT_FALSE(stray.complete);

    // The link reply uses its own fixed struct, and its flags must come through unchanged, as
    // flagsForRoute depends on them.
    ifinfomsg info{};
    info.ifi_index = 9;
    info.ifi_flags = kUp;
    LinkReply link;
    parseLink(Datagram().link(info).span(), 0, kSeq, kPort, link);
    EXPECT_TRUE(link.complete);
    EXPECT_EQ(link.flags, kUp);
}

// An error answer with the kernel's extended message: capped (the request's header only) or whole
// (the request echoed), as the socket options decide.
std::vector<uint8_t> errorWithMessage(int err, const std::string& text, bool capped, size_t requestBody = 12) {
    nlmsgerr e{};
    e.error = -err;
    // The length is that of the full request even when the request is capped. With the default
    // body it says 28 while only the 16-byte header is present, so a parser must go by the flag
    // and not by this length to find the attributes.
    e.msg.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + requestBody);
    std::vector<uint8_t> body(sizeof e);
    std::memcpy(body.data(), &e, sizeof e);
    // For a whole error the attributes start after the echoed request: with a 40-byte request body
    // at 20 + 40 = 60, against 20 when capped. The filler is not zero, so a parser that starts too
    // early reads 0xabab as an attribute length.
    if (!capped) body.resize(body.size() + NLMSG_ALIGN(requestBody), 0xab);
    std::vector<uint8_t> payload(text.begin(), text.end());
    // The text ends in a NUL on the wire, and the parser has to drop it, since the expected
    // strings have none.
    payload.push_back(0);
    Datagram::appendAttr(body, NLMSGERR_ATTR_MSG, payload);
    Datagram d;
    d.message(NLMSG_ERROR, body);
    // Replaces the flags that message() wrote into the header. NLM_F_ACK_TLVS announces that
    // attributes follow the error. Patching at the start of the bytes works because the datagram
    // holds a single message.
    uint16_t flags = NLM_F_ACK_TLVS | (capped ? NLM_F_CAPPED : 0);
    std::memcpy(d.bytes.data() + offsetof(nlmsghdr, nlmsg_flags), &flags, sizeof flags);
    return d.bytes;
}

// An answer is complete after an acknowledgement, an error or the end of a dump. A dump without
// its end stays incomplete although its one route was passed on, so the caller has to read
// further. Replies with another sequence or sender change nothing.
TEST(RtnetlinkParse, AnswerTable) {
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t sender;
        bool complete;
        int error;
        std::string message;
        int messages;  // passed on to the caller
    } rows[] = {
        {"acknowledgement", Datagram().error(0).bytes, 0, true, 0, "", 0},
        {"plain error", Datagram().error(EADDRNOTAVAIL).bytes, 0, true, EADDRNOTAVAIL, "", 0},
        {"capped error with message", errorWithMessage(EINVAL, "Nexthop has invalid gateway or device mismatch", true), 0,
         true, EINVAL, "Nexthop has invalid gateway or device mismatch", 0},
        {"whole error with message", errorWithMessage(EEXIST, "Address already assigned", false, 40), 0, true, EEXIST,
         "Address already assigned", 0},
        {"dump then end", Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET6, 0, RTN_UNICAST)).route(RTM_NEWROUTE, routeMsg(AF_INET6, 64, RTN_UNICAST)).done().bytes,
         0, true, 0, "", 2},
        {"dump without its end", Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET6, 0, RTN_UNICAST)).bytes, 0, false, 0, "", 1},
        {"another request's answer", Datagram().error(EPERM, kSeq + 1).bytes, 0, false, 0, "", 0},
        {"not from the kernel", Datagram().error(EPERM).bytes, 99, false, 0, "", 0},
    };
    for (const Row& row : rows) {
        Answer answer;
        int messages = 0;
        // The callback gets the data messages only: the dump of two routes plus its end counts 2,
        // and errors count 0.
        parseAnswer({row.bytes.data(), row.bytes.size()}, row.sender, kSeq, kPort, answer,
                    [&](uint16_t, Span) { ++messages; });
        EXPECT_EQ(answer.complete, row.complete) << row.name;
        EXPECT_EQ(answer.error, row.error) << row.name;
        EXPECT_EQ(answer.message, row.message) << row.name;
        EXPECT_EQ(messages, row.messages) << row.name;
    }
    // A message attribute running past the datagram is left out; the error stays.
    std::vector<uint8_t> cut = errorWithMessage(EINVAL, "Invalid gateway address", true);
    // The text with its NUL is 24 bytes, so the attribute claims 28. After the cut only 20 of them
    // are left, in a datagram of 56 bytes.
    cut.resize(cut.size() - 8);
    uint32_t len = static_cast<uint32_t>(cut.size());
    // Writes the shorter size into the length field, which comes first in the header. The message
    // is then consistent and just the attribute inside it runs over.
    std::memcpy(cut.data(), &len, sizeof len);
    Answer answer;
    parseAnswer({cut.data(), cut.size()}, 0, kSeq, kPort, answer);
    EXPECT_EQ(answer.error, EINVAL);
    EXPECT_EQ(answer.message, "");
    EXPECT_EQ(describe(Answer{true, EINVAL, "Invalid gateway address"}), "Invalid argument (Invalid gateway address)");
}

TEST(RtnetlinkParse, MalformedTable) {
    Datagram valid = Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 0, RTN_UNICAST));

    // nlmsg_len larger than the datagram: nothing read.
    {
        std::vector<uint8_t> b = valid.bytes;
        // The real size is 16 + 12 = 28 bytes, but the header now claims 92.
        uint32_t len = static_cast<uint32_t>(b.size() + 64);
        std::memcpy(b.data(), &len, 4);
        RouteDump dump;
        parseRouteDump({b.data(), b.size()}, 0, kSeq, kPort, dump);
        EXPECT_FALSE(dump.defaultRoute);
    }
    // nlmsg_len smaller than a header.
    {
        std::vector<uint8_t> b = valid.bytes;
        // A header alone takes 16 bytes, so stepping ahead by 8 would read the next "message" from
        // inside this one.
        uint32_t len = 8;
        std::memcpy(b.data(), &len, 4);
        RouteDump dump;
        parseRouteDump({b.data(), b.size()}, 0, kSeq, kPort, dump);
        EXPECT_FALSE(dump.defaultRoute);
        EXPECT_FALSE(eventNeedsReevaluation({b.data(), b.size()}, 0, 0));
    }
    // A route body shorter than struct rtmsg, followed by a good route: the short one is skipped.
    {
        Datagram d;
        // Eight bytes where the route struct needs 12. The message length is correct, so only a
        // check against the struct size can catch it.
        d.message(RTM_NEWROUTE, std::vector<uint8_t>(sizeof(rtmsg) - 4));
        RouteDump dump;
        parseRouteDump(d.span(), 0, kSeq, kPort, dump);
        EXPECT_FALSE(dump.defaultRoute);
        // Appended to the same datagram, so the second parse has to step over the short message to
        // reach this one.
        d.route(RTM_NEWROUTE, routeMsg(AF_INET, 0, RTN_UNICAST));
        parseRouteDump(d.span(), 0, kSeq, kPort, dump);
        EXPECT_TRUE(dump.defaultRoute);
    }
    // rta_len past the message end: the attribute walk stops, the gateway is not seen.
    {
        rtmsg r = routeMsg(AF_INET, 32, RTN_UNICAST);
        std::vector<uint8_t> body(sizeof r);
        std::memcpy(body.data(), &r, sizeof r);
        Datagram::appendAttr(body, RTA_GATEWAY, kGateway4);
        rtattr a{};
        // Copied out, changed and copied back, so the struct is not accessed through a byte
        // pointer that may be misaligned. The attribute starts right after the 12-byte route
        // struct and really takes 8 bytes, not 200.
        std::memcpy(&a, body.data() + sizeof r, sizeof a);
        a.rta_len = 200;
        std::memcpy(body.data() + sizeof r, &a, sizeof a);
        Datagram d;
        d.message(RTM_NEWROUTE, body);
        RouteReply reply;
        parseRouteGet(d.span(), 0, kSeq, kPort, reply);
        // Bad attributes do not spoil the route: the fixed part was read, so the reply is complete
        // but has no gateway.
        EXPECT_TRUE(reply.complete);
        EXPECT_FALSE(reply.gateway);
    }
    // RTA_GATEWAY with 3 bytes is ignored; so is an RTA_OIF of the wrong size.
    {
        Datagram d = Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 32, RTN_UNICAST),
                                      {{RTA_GATEWAY, {192, 0, 2}}, {RTA_OIF, {1, 0}}});
        RouteReply reply;
        parseRouteGet(d.span(), 0, kSeq, kPort, reply);
        // An attribute of the wrong size is treated as absent, and the route itself is still
        // accepted.
        EXPECT_TRUE(reply.complete);
        EXPECT_FALSE(reply.gateway);
        EXPECT_FALSE(reply.oif.has_value());
    }
    // A datagram from a process, not the kernel, is dropped everywhere.
    {
        EXPECT_FALSE(dumpOf(valid, 1234).defaultRoute);
        RouteReply reply;
        parseRouteGet(Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 32, RTN_LOCAL)).span(), 1234, kSeq, kPort, reply);
        EXPECT_FALSE(reply.complete);
        EXPECT_FALSE(eventNeedsReevaluation(valid.span(), 1234, 0));
        // The same bytes were refused from sender 1234 just above, so the sender alone makes the
        // difference.
        EXPECT_TRUE(eventNeedsReevaluation(valid.span(), 0, 0));
        // A truncated event cannot be examined, so it must cause a fresh look even when no bytes
        // are given.
        EXPECT_TRUE(eventNeedsReevaluation({}, 0, MSG_TRUNC));
    }
}

// Checks no results: a failure shows as a crash, a hang or a sanitizer report. Each damaged
// datagram goes through all the parsers, whatever kind it was built as, so they also face messages
// meant for one another.
TEST(RtnetlinkParse, RandomMutationsStayInBounds) {
    ifinfomsg info{};
    info.ifi_flags = IFF_UP | IFF_LOWER_UP;
    std::vector<std::vector<uint8_t>> seeds = {
        Datagram()
            .route(RTM_NEWROUTE, routeMsg(AF_INET, 0, RTN_UNICAST), {{RTA_TABLE, u32(254)}, {RTA_GATEWAY, kGateway4}})
            .route(RTM_NEWROUTE, routeMsg(AF_INET6, 0, RTN_UNICAST), {{RTA_GATEWAY, kGateway6}, {RTA_OIF, u32(2)}})
            .done()
            .bytes,
        Datagram().route(RTM_NEWROUTE, routeMsg(AF_INET, 32, RTN_UNICAST), {{RTA_OIF, u32(3)}}).bytes,
        Datagram().error(ENETUNREACH).bytes,
        Datagram().link(info).bytes,
        errorWithMessage(EINVAL, "Invalid gateway address", true),
        errorWithMessage(EEXIST, "Address already assigned", false, 24),
    };
    // A fixed seed repeats the same sequence on each run, so a failing input can be produced
    // again.
    std::mt19937 rng(20261217);
    for (int i = 0; i < 10000; ++i) {
        std::vector<uint8_t> b = seeds[rng() % seeds.size()];
        int edits = 1 + static_cast<int>(rng() % 4);
        // A truncation can leave nothing, and the next edit would then take a remainder by zero,
        // so the loop ends on an empty buffer.
        for (int e = 0; e < edits && !b.empty(); ++e) {
            switch (rng() % 3) {
                case 0:  // byte flip
                    b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                    break;
                case 1:  // truncation
                    b.resize(rng() % (b.size() + 1));
                    // The added 1 allows the full range, from an empty buffer to one of unchanged
                    // size.
                    break;
                default: {  // length field edit: a message or attribute length
                    // Rounded down to a multiple of 4, where message and attribute lengths start.
                    // With 30 bytes a draw of 29 becomes 28 and the two bytes fit; with 29 bytes
                    // they would not, and the edit is skipped.
                    size_t at = (rng() % b.size()) & ~size_t{3};
                    if (at + 2 <= b.size()) {
                        uint16_t v = static_cast<uint16_t>(rng());
                        std::memcpy(b.data() + at, &v, 2);
                    }
                }
            }
        }
        // Copied to an exact-size allocation so any overread is seen by the sanitizer.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size()]);
        std::memcpy(exact.get(), b.data(), b.size());
        // Takes its pointer from the exact-size copy and not from the vector, whose capacity can
        // exceed its size and hide a read past the end.
        Span s(exact.get(), b.size());
        RouteDump dump;
        parseRouteDump(s, 0, kSeq, kPort, dump);
        RouteReply reply;
        parseRouteGet(s, 0, kSeq, kPort, reply);
        LinkReply link;
        parseLink(s, 0, kSeq, kPort, link);
        (void)flagsForRoute(reply, link.flags);
        (void)eventNeedsReevaluation(s, 0, 0);
        Answer answer;
        parseAnswer(s, 0, kSeq, kPort, answer, [](uint16_t, Span) {});
    }
}

}  // namespace
}  // namespace platform::rtnetlink
