#pragma once

// ICMP and ICMPv6 echo ("ping") without a program and without privilege: unprivileged datagram ping
// sockets, raw sockets (CAP_NET_RAW) where those are not allowed. One engine thread serves every
// pinger of the process; events and set-up completions run on the main queue.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace platform::icmp {

// Domain of host resolution errors: code the getaddrinfo result, description gai_strerror's text.
// Socket errors are POSIX errors.
inline constexpr std::string_view kErrorDomain{"platform.icmp"};

inline constexpr int kEchoPending = 0;
inline constexpr int kEchoSuccess = 1;
inline constexpr int kEchoFailure = 2;

// One request as the events report it. rtt is in seconds, receive time minus send time; 0 without
// a send time.
struct EchoSummary {
    uint16_t sequence = 0;
    int status = kEchoPending;
    double rtt = 0;
};

class Pinger;

// Every call runs on the main queue. A failed send has no sent event; an unexpected reply answers no
// pending request (answered already, timed out, or never sent) and has status 0 and rtt 0; a failure is an
// error reading the socket, after which the pinger goes on.
class PingerDelegate {
public:
    virtual ~PingerDelegate() = default;
    virtual void pingerSentRequest(const std::shared_ptr<Pinger>& /*pinger*/, const EchoSummary& /*summary*/) {}
    virtual void pingerReceivedReply(const std::shared_ptr<Pinger>& /*pinger*/, const EchoSummary& /*summary*/) {}
    virtual void pingerTimedOut(const std::shared_ptr<Pinger>& /*pinger*/, const EchoSummary& /*summary*/) {}
    virtual void pingerFailed(const std::shared_ptr<Pinger>& /*pinger*/, const ErrorPtr& /*error*/) {}
    virtual void pingerFailedToSend(const std::shared_ptr<Pinger>& /*pinger*/, const EchoSummary& /*summary*/,
                                    const ErrorPtr& /*error*/) {}
    virtual void pingerReceivedUnexpectedReply(const std::shared_ptr<Pinger>& /*pinger*/,
                                               const EchoSummary& /*summary*/) {}
};

// The kind of socket the last set-up opened.
enum class SocketKind { None, Datagram, Raw };
// "none", "dgram", "raw".
std::string_view socketKindName(SocketKind kind);

// One ping target. Idle → setUp → set up → start → pinging → stop → idle again.
class Pinger : public std::enable_shared_from_this<Pinger> {
public:
    virtual ~Pinger() = default;

    virtual void setDelegate(std::weak_ptr<PingerDelegate> delegate) = 0;
    // A host name or an IP address as text.
    virtual void setHost(std::string host) = 0;
    // Seconds from one request to the next; without a positive period only the first request goes out.
    virtual void setPeriod(double seconds) = 0;
    // Seconds after which an unanswered request is reported as timed out.
    virtual void setTimeout(double seconds) = 0;
    // Resolves the host and opens the socket; the completion runs on the main queue. Fails at once,
    // without trying, when the pinger is set up (or setting up) or has no host. A stop during the
    // set-up makes it fail with ECANCELED.
    virtual void setUp(std::function<void(bool ok, ErrorPtr error)> completion) = 0;
    // On a pinger that is set up and not pinging: one request now, then one per period until stop.
    virtual void start() = 0;
    // Closes the socket and drops the pending requests: no event of the pinger is delivered after this
    // call, and another setUp starts afresh.
    virtual void stop() = 0;
    // "<IcmpPinger host=… id=…>"
    virtual std::string description() const = 0;
    // The socket the last set-up opened; None before one, or when it failed.
    virtual SocketKind socketKind() const { return SocketKind::None; }
};

// The real pinger.
std::shared_ptr<Pinger> makeSystemPinger();

// The messages on the wire, for the engine and its tests.
namespace packet {

inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kPayloadSize = 56;
inline constexpr uint8_t kPayloadByte = 7;
inline constexpr int kTimeToLive = 49;
inline constexpr uint8_t kEchoRequestV4 = 8;
inline constexpr uint8_t kEchoReplyV4 = 0;
inline constexpr uint8_t kEchoRequestV6 = 128;
inline constexpr uint8_t kEchoReplyV6 = 129;

enum class Family { IPv4, IPv6 };

// What a received datagram starts with: the IPv4 header (raw IPv4 sockets), or the ICMP message
// itself (ping sockets, and ICMPv6 of either kind).
enum class Framing { IPv4WithHeader, IPv4, IPv6 };

struct Echo {
    uint16_t identifier = 0;
    uint16_t sequence = 0;
};

// The one's-complement sum of RFC 1071, in network byte order as written into the message.
uint16_t internetChecksum(std::span<const uint8_t> bytes);

// An echo request: type, code 0, checksum (computed when asked, else 0 for the kernel to fill in),
// identifier, sequence, then kPayloadSize bytes of kPayloadByte.
std::vector<uint8_t> buildRequest(Family family, uint16_t identifier, uint16_t sequence, bool withChecksum);

// The echo reply in a received datagram; nothing for anything else: requests (a raw socket sees its
// own on loopback), other types, short or malformed datagrams, and, when `identifier` is given,
// replies to another identifier.
std::optional<Echo> parseReply(std::span<const uint8_t> datagram, Framing framing,
                               std::optional<uint16_t> identifier);

}  // namespace packet

}  // namespace platform::icmp
