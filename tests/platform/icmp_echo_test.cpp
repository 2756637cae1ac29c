// The ICMP echo facility: its messages, and real pingers on loopback inside private network namespaces
// (through icmp_netns_probe, root only).
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/error.hpp"
#include "platform/icmp_echo.hpp"
#include "platform/value.hpp"
#include "program_run.hpp"

namespace {

namespace icmp = platform::icmp;
namespace packet = platform::icmp::packet;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------------
// Messages

TEST(IcmpEchoPacket, ChecksumMatchesTheWorkedExampleOfRfc1071) {
    // The sum of 0001 f203 f4f5 f6f7 is ddf2 (RFC 1071, 3.); an odd byte counts as the high half of a word.
    EXPECT_EQ(packet::internetChecksum(Bytes{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}), 0x220d);
    // The last byte f6 is padded to the word f600, so the sum is 0001 + f203 + f4f5 + f600 =
    // 2dcf9. Folding the carry gives dcfb, whose complement is 2304.
    EXPECT_EQ(packet::internetChecksum(Bytes{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6}), 0x2304);
    // With no words the sum is 0, and its complement is ffff.
    EXPECT_EQ(packet::internetChecksum(Bytes{}), 0xffff);
}

TEST(IcmpEchoPacket, BuildsEchoRequests) {
    struct Case {
        packet::Family family;
        uint16_t identifier;
        uint16_t sequence;
        bool withChecksum;
        uint8_t type;
    };
    // The numbers are chosen to expose byte order and range errors: 513 must go out as the bytes
    // 02 01 and 258 as 01 02, while 0 and 0xffff are the ends of the sequence range.
    const Case cases[] = {
        {packet::Family::IPv4, 0x1234, 0, true, 8},      {packet::Family::IPv4, 0xfffe, 0xffff, true, 8},
        {packet::Family::IPv4, 0, 513, true, 8},         {packet::Family::IPv4, 0xabcd, 7, false, 8},
        {packet::Family::IPv6, 0x8001, 258, false, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "id " << c.identifier << " seq " << c.sequence);
        const Bytes request = packet::buildRequest(c.family, c.identifier, c.sequence, c.withChecksum);
        ASSERT_EQ(request.size(), 64u);
        EXPECT_EQ(request[0], c.type);
        EXPECT_EQ(request[1], 0);
        EXPECT_EQ(request[4] << 8 | request[5], c.identifier);
        EXPECT_EQ(request[6] << 8 | request[7], c.sequence);
        // Together with the size of 64 this fixes the payload at 56 bytes of value 7 behind the
        // 8-byte ICMP header.
        EXPECT_TRUE(std::all_of(request.begin() + 8, request.end(), [](uint8_t b) { return b == 7; }));
        if (c.withChecksum) {
            Bytes zeroed = request;
            // The checksum is defined over the message with its own field at zero, so the field
            // has to be cleared before recomputing it.
            zeroed[2] = zeroed[3] = 0;
            EXPECT_EQ(request[2] << 8 | request[3], packet::internetChecksum(zeroed));
            EXPECT_EQ(packet::internetChecksum(request), 0) << "the whole message sums to all ones";
        } else {
            EXPECT_EQ(request[2] << 8 | request[3], 0) << "left to the kernel";
        }
    }
}

// An ICMP message: type, code, checksum 0, identifier, sequence, payload.
Bytes icmpMessage(uint8_t type, uint16_t identifier, uint16_t sequence, size_t payload = 56) {
    // The checksum stays 0 even for replies, so the cases that expect a reply also show that
    // parsing does not depend on a valid ICMP checksum.
    Bytes message = {type, 0, 0, 0, static_cast<uint8_t>(identifier >> 8), static_cast<uint8_t>(identifier),
                     static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
    message.insert(message.end(), payload, 7);
    return message;
}

// The message behind an IPv4 header of `words` 32-bit words (options as no-operations).
Bytes withIPv4Header(const Bytes& message, uint8_t words = 5, uint8_t protocol = 1, uint8_t version = 4) {
    // Bytes not overwritten below keep the value 1, the header checksum and both addresses
    // included. The parser therefore has to find a reply without verifying any of them.
    Bytes datagram(static_cast<size_t>(words) * 4, 1);
    // The version takes the high four bits and the header length the low four, giving 0x45 for the
    // defaults. `words` must stay at 15 or less, or it would spill into the version.
    datagram[0] = static_cast<uint8_t>(version << 4 | words);
    // The total length covers header and message: 20 + 64 = 84 for a plain header before a default
    // message, stored as 00 54.
    const size_t total = datagram.size() + message.size();
    datagram[2] = static_cast<uint8_t>(total >> 8);
    datagram[3] = static_cast<uint8_t>(total);
    datagram[8] = 64;
    datagram[9] = protocol;
    datagram.insert(datagram.end(), message.begin(), message.end());
    return datagram;
}

// `length` must not exceed the size of `bytes`; there is no check here, and a larger value would
// read past the end.
Bytes prefix(const Bytes& bytes, size_t length) { return Bytes(bytes.begin(), bytes.begin() + length); }

// Each case pairs a datagram with the framing its socket type delivers and checks whether
// parseReply finds an echo in it. Accepted and rejected inputs share one table, so a boundary can
// be seen from both sides, such as 8 bytes of ICMP header against 7.
TEST(IcmpEchoPacket, ParsesRepliesAndIgnoresEverythingElse) {
    using packet::Framing;
    const Bytes reply4 = icmpMessage(0, 0x4242, 17);
    struct Case {
        const char* what;
        Bytes datagram;
        Framing framing;
        // The identifier the reply must carry. None means no filtering, as for ping sockets, where
        // the kernel has already chosen which replies to deliver.
        std::optional<uint16_t> identifier;
        std::optional<uint16_t> sequence;  // of the reply found; none when ignored
    };
    // The truncations sit just below what is needed: 19 bytes is one short of a 20-byte IPv4
    // header, and 27 leaves only 7 bytes of ICMP behind it. A header length of 15 words claims 60
    // bytes where only 40 are present.
    const Case cases[] = {
        {"raw IPv4, IHL 5", withIPv4Header(reply4), Framing::IPv4WithHeader, 0x4242, 17},
        {"raw IPv4, IHL 6", withIPv4Header(reply4, 6), Framing::IPv4WithHeader, 0x4242, 17},
        {"ping socket IPv4, no header", reply4, Framing::IPv4, std::nullopt, 17},
        {"ICMPv6 reply", icmpMessage(129, 0x0101, 0xfffe), Framing::IPv6, 0x0101, 0xfffe},
        {"ICMPv6 reply, ping socket", icmpMessage(129, 9, 3, 0), Framing::IPv6, std::nullopt, 3},
        {"own request seen on loopback", withIPv4Header(icmpMessage(8, 0x4242, 17)), Framing::IPv4WithHeader,
         0x4242, std::nullopt},
        {"ICMPv6 request", icmpMessage(128, 0x0101, 1), Framing::IPv6, 0x0101, std::nullopt},
        {"another identifier on a raw socket", withIPv4Header(icmpMessage(0, 0x4243, 17)), Framing::IPv4WithHeader,
         0x4242, std::nullopt},
        {"another identifier on IPv6 raw", icmpMessage(129, 0x0102, 1), Framing::IPv6, 0x0101, std::nullopt},
        {"an IPv4 reply read as ICMPv6", reply4, Framing::IPv6, std::nullopt, std::nullopt},
        {"destination unreachable", withIPv4Header(icmpMessage(3, 0x4242, 17)), Framing::IPv4WithHeader, 0x4242,
         std::nullopt},
        {"not ICMP", withIPv4Header(reply4, 5, 17), Framing::IPv4WithHeader, 0x4242, std::nullopt},
        {"not IPv4", withIPv4Header(reply4, 5, 1, 6), Framing::IPv4WithHeader, 0x4242, std::nullopt},
        {"IHL below 5", withIPv4Header(reply4, 4), Framing::IPv4WithHeader, 0x4242, std::nullopt},
        {"empty", Bytes{}, Framing::IPv4WithHeader, 0x4242, std::nullopt},
        {"empty, ping socket", Bytes{}, Framing::IPv4, std::nullopt, std::nullopt},
        {"truncated IPv4 header", prefix(withIPv4Header(reply4), 19), Framing::IPv4WithHeader, 0x4242, std::nullopt},
        {"IHL past the end", prefix(withIPv4Header(reply4, 15), 40), Framing::IPv4WithHeader, 0x4242, std::nullopt},
        {"truncated ICMP header behind IPv4", prefix(withIPv4Header(reply4), 27), Framing::IPv4WithHeader, 0x4242,
         std::nullopt},
        {"truncated ICMP header", prefix(reply4, 7), Framing::IPv4, std::nullopt, std::nullopt},
        {"truncated ICMPv6 header", prefix(icmpMessage(129, 1, 1), 5), Framing::IPv6, std::nullopt, std::nullopt},
        {"header only is a reply", prefix(reply4, 8), Framing::IPv4, std::nullopt, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Exactly the datagram's bytes on the heap, so that a read past them is an error under the sanitizers.
        auto copy = std::make_unique<uint8_t[]>(c.datagram.size());
        std::copy(c.datagram.begin(), c.datagram.end(), copy.get());
        const std::optional<packet::Echo> echo =
            packet::parseReply(std::span<const uint8_t>(copy.get(), c.datagram.size()), c.framing, c.identifier);
        // This has to be an ASSERT: the lines below dereference both optionals, relying on them
        // being either both set or both empty.
        ASSERT_EQ(echo.has_value(), c.sequence.has_value());
        if (!echo) continue;
        EXPECT_EQ(echo->sequence, *c.sequence);
        // Cases without a filter say nothing about the identifier, so it is compared only where
        // one was given.
        if (c.identifier) {
            EXPECT_EQ(echo->identifier, *c.identifier);
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Set-up refusals, in this process: no socket is used.

struct SetUpResult {
    // Stays false until the callback has run, which tells a pending set-up from one that failed;
    // `ok` alone is false in both cases.
    bool called = false;
    bool ok = false;
    platform::ErrorPtr error;
};

// Makes a set-up callback that stores its outcome. The lambda holds its own shared_ptr, so a
// callback arriving after the test body has returned still writes to live memory.
std::function<void(bool, platform::ErrorPtr)> recordInto(std::shared_ptr<SetUpResult> result) {
    return [result](bool ok, platform::ErrorPtr error) {
        EXPECT_TRUE(platform::dispatch::isMainThread());
        result->called = true;
        result->ok = ok;
        result->error = std::move(error);
    };
}

// One limit for both kinds of waiting: pumping the main queue for a callback and running the probe
// program.
constexpr double kWait = 30;

TEST(IcmpEchoNetns, SetUpWithoutAHostFailsAtOnceWithoutResolving) {
    auto pinger = icmp::makeSystemPinger();
    auto result = std::make_shared<SetUpResult>();
    pinger->setUp(recordInto(result));
    // The callback is expected on the main thread, which is this one, so the test has to pump the
    // main queue; simply blocking would keep the callback from running.
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return result->called; }, kWait));
    EXPECT_FALSE(result->ok);
    // A POSIX error: resolution errors have the facility's own domain.
    EXPECT_TRUE(platform::isError(result->error, platform::kPOSIXErrorDomain, EDESTADDRREQ))
        << (result->error ? result->error->localizedDescription() : "no error");
    EXPECT_EQ(pinger->socketKind(), icmp::SocketKind::None);
}

// Uses a numeric loopback address and two set-ups with no pumping between them, so the second call
// meets a first whose callback has not yet been seen. The refusal must reach the second caller's
// own callback and leave the first one to finish.
TEST(IcmpEchoNetns, SecondSetUpFailsAtOnce) {
    auto pinger = icmp::makeSystemPinger();
    pinger->setHost("127.0.0.1");
    auto first = std::make_shared<SetUpResult>();
    auto second = std::make_shared<SetUpResult>();
    pinger->setUp(recordInto(first));
    pinger->setUp(recordInto(second));
    // Waits for both flags because the order is not fixed: the refusal may well arrive before the
    // first set-up completes.
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return first->called && second->called; }, kWait));
    EXPECT_FALSE(second->ok);
    EXPECT_TRUE(platform::isError(second->error, platform::kPOSIXErrorDomain, EALREADY));
    // The first one's outcome depends on this machine's privileges; a third, after it, is refused too when
    // the first succeeded.
    if (first->ok) {
        // When the first set-up failed this part is left out, since the pinger is then not set up
        // and a refusal with EALREADY is not expected of it.
        auto third = std::make_shared<SetUpResult>();
        pinger->setUp(recordInto(third));
        ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return third->called; }, kWait));
        EXPECT_TRUE(platform::isError(third->error, platform::kPOSIXErrorDomain, EALREADY));
    }
    pinger->stop();
}

TEST(IcmpEchoNetns, StopDuringSetUpLeavesThePingerReadyForAnother) {
    auto pinger = icmp::makeSystemPinger();
    pinger->setHost("127.0.0.1");
    auto first = std::make_shared<SetUpResult>();
    auto second = std::make_shared<SetUpResult>();
    pinger->setUp(recordInto(first));
    // No pumping happens before the stop, so the first callback cannot have run on this thread
    // yet. It must still be called afterwards, or the wait below would run out.
    pinger->stop();
    pinger->setUp(recordInto(second));
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return first->called && second->called; }, kWait));
    // The first is cancelled, unless it was done before the stop; either way the second is not refused.
    if (!first->ok) {
        EXPECT_TRUE(platform::isError(first->error, platform::kPOSIXErrorDomain, ECANCELED));
    }
    // Only these two codes are ruled out. The second set-up may still fail for want of privileges
    // to open a socket, so success is not demanded.
    EXPECT_FALSE(platform::isError(second->error, platform::kPOSIXErrorDomain, EALREADY));
    EXPECT_FALSE(platform::isError(second->error, platform::kPOSIXErrorDomain, ECANCELED));
    pinger->stop();
}

// ---------------------------------------------------------------------------------------------------
// Real pingers in a private network namespace

// The probe's output, one JSON value a line.
std::optional<std::vector<platform::Value>> jsonLines(const std::string& text) {
    std::vector<platform::Value> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline; it then runs to the end of the text. `start` becomes
        // one past the size, which also ends the loop.
        if (end == std::string::npos) end = text.size();
        std::optional<platform::Value> line = platform::json::parse(text.substr(start, end - start), nullptr);
        if (!line) {
            // Gives up on the first bad line instead of skipping it, as later checks on sequences
            // would be misleading with events lost.
            ADD_FAILURE() << "not JSON: " << text.substr(start, end - start);
            return std::nullopt;
        }
        lines.push_back(std::move(*line));
        start = end + 1;
    }
    return lines;
}

// What one pinger did in one round.
struct PingerRecord {
    // Empty until a set-up line arrives, so a pinger that never reported differs from one that
    // reported a failure.
    std::optional<bool> setUp;
    platform::Value setUpError;
    std::string socket;
    std::string description;
    std::vector<int> sent;
    std::vector<std::pair<int, double>> replies;  // sequence, rtt
    std::vector<int> timeouts;
    std::vector<platform::Value> others;  // failures, failed sends, unexpected replies
    std::vector<platform::Value> afterStop;
    bool stopped = false;
};

struct Round {
    // Keyed by the pinger number in the probe's output, which the tests match with the position of
    // the host among the arguments.
    std::map<int, PingerRecord> pingers;
    std::vector<platform::Value> seen;  // IPv4 requests seen on loopback
};

struct ProbeResult {
    std::vector<Round> rounds;
    std::set<std::string> missingSettings;
    bool done = false;
};

// Sorts the probe's lines into rounds and pingers. The order of lines matters: a "round" line
// opens a new round and what follows belongs to it, and a "stopped" line changes where that
// pinger's later events are filed.
ProbeResult collect(const std::vector<platform::Value>& lines) {
    ProbeResult result;
    for (const platform::Value& line : lines) {
        if (line.contains("round")) {
            result.rounds.emplace_back();
            continue;
        }
        if (line.contains("sysctl")) {
            result.missingSettings.insert(line["sysctl"].get<std::string>());
            continue;
        }
        if (line.contains("done")) {
            result.done = true;
            continue;
        }
        if (!result.rounds.empty() && line.contains("seen")) {
            result.rounds.back().seen.push_back(line["seen"]);
            continue;
        }
        if (result.rounds.empty() || !line.contains("pinger")) {
            ADD_FAILURE() << "unexpected line " << platform::json::dump(line);
            continue;
        }
        // Creates the record on the pinger's first line in this round, so each round starts with
        // empty records and an unset `stopped`.
        PingerRecord& record = result.rounds.back().pingers[line["pinger"].get<int>()];
        if (line.contains("setup")) {
            record.setUp = line["setup"].get<bool>();
            if (line.contains("error")) record.setUpError = line["error"];
        } else if (line.contains("socket")) {
            record.socket = line["socket"].get<std::string>();
            record.description = line["description"].get<std::string>();
        } else if (line.contains("stopped")) {
            record.stopped = true;
        } else if (record.stopped) {
            // Whatever the event is, even an ordinary reply, it is kept apart here once the pinger
            // has stopped, so that the tests can report it as a failure.
            record.afterStop.push_back(line);
        } else {
            const std::string event = line["event"].get<std::string>();
            if (event == "sent") {
                // Each event kind must carry its matching status. A mismatch fails the test but
                // the event is still recorded, so the later sequence checks stay meaningful.
                EXPECT_EQ(line["status"].get<int>(), icmp::kEchoPending);
                record.sent.push_back(line["seq"].get<int>());
            } else if (event == "reply") {
                EXPECT_EQ(line["status"].get<int>(), icmp::kEchoSuccess);
                record.replies.emplace_back(line["seq"].get<int>(), line["rtt"].get<double>());
            } else if (event == "timeout") {
                EXPECT_EQ(line["status"].get<int>(), icmp::kEchoFailure);
                record.timeouts.push_back(line["seq"].get<int>());
            } else {
                record.others.push_back(line);
            }
        }
    }
    return result;
}

// Runs the probe; empty when it cannot make a namespace here (exit 77), or on a failure already reported.
std::optional<ProbeResult> probe(const std::vector<std::string>& arguments) {
    std::optional<twk::test::ProgramRun> run = twk::test::runProgram(TWK_ICMP_NETNS_PROBE, arguments, kWait);
    if (!run || run->exitStatus == 77) return std::nullopt;
    EXPECT_EQ(run->exitStatus, 0);
    if (run->exitStatus != 0) return std::nullopt;
    std::optional<std::vector<platform::Value>> lines = jsonLines(run->output);
    if (!lines) return std::nullopt;
    ProbeResult result = collect(*lines);
    // The probe's closing line has to be there as well as exit status 0; without it the output may
    // be cut short.
    EXPECT_TRUE(result.done);
    return result;
}

// A macro because GTEST_SKIP returns from the function it is written in: inside a helper it would
// leave only the helper, and the test would go on.
#define SKIP_UNLESS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace"

// From "<IcmpPinger host=… id=…>".
std::optional<int> identifierOf(const PingerRecord& record) {
    const std::string& text = record.description;
    // Searches from the end, since the identifier is the last field and the host before it is free
    // text.
    const size_t at = text.rfind(" id=");
    if (!text.starts_with("<IcmpPinger host=") || at == std::string::npos || !text.ends_with(">")) {
        ADD_FAILURE() << "description " << text;
        return std::nullopt;
    }
    // Drops the 4 characters of " id=" and the closing ">". For "<IcmpPinger host=::1 id=513>", 28
    // characters with `at` 20, this takes 3 characters from position 24: "513". The check for the
    // final ">" keeps the length from wrapping below zero.
    const std::string digits = text.substr(at + 4, text.size() - at - 5);
    // At most five digits are let through, enough for 65535, so stoi below cannot throw for an
    // empty or overlong number.
    if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) {
        ADD_FAILURE() << "description " << text;
        return std::nullopt;
    }
    return std::stoi(digits);
}

// The sequence numbers 0 to n - 1, so upTo(3) is 0, 1, 2 and upTo(0) is empty.
std::vector<int> upTo(int n) {
    std::vector<int> result(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) result[static_cast<size_t>(i)] = i;
    return result;
}

// Requests 0, 1, 2, … each answered once (but for the last ones, still in flight at the stop), within the
// time-out; nothing unexpected, nothing after the stop.
void expectAnswered(const PingerRecord& record, const std::string& socket) {
    ASSERT_EQ(record.setUp, std::optional<bool>(true)) << platform::json::dump(record.setUpError);
    EXPECT_EQ(record.socket, socket);
    ASSERT_GE(record.sent.size(), 2u);
    EXPECT_EQ(record.sent, upTo(static_cast<int>(record.sent.size())));
    std::vector<int> answered;
    for (const auto& [sequence, rtt] : record.replies) {
        answered.push_back(sequence);
        EXPECT_GT(rtt, 0) << "seq " << sequence;
        EXPECT_LT(rtt, 0.5) << "seq " << sequence;
    }
    // Replies are recorded in order of arrival, which need not be the order of sending. Sorting
    // also puts duplicates side by side for adjacent_find.
    std::sort(answered.begin(), answered.end());
    EXPECT_TRUE(std::adjacent_find(answered.begin(), answered.end()) == answered.end()) << "a request answered twice";
    // Only the last requests may still be in flight when the pinger stops.
    const size_t unanswered = record.sent.size() - std::min(record.sent.size(), answered.size());
    EXPECT_LE(unanswered, 2u);
    // The answered numbers must have no gap: with 0 to 4 sent, answers to 0, 1, 2 pass, while 0,
    // 1, 3 fail because 2 was skipped.
    EXPECT_EQ(answered, upTo(static_cast<int>(answered.size())));
    EXPECT_TRUE(record.timeouts.empty());
    for (const platform::Value& other : record.others) ADD_FAILURE() << platform::json::dump(other);
    EXPECT_TRUE(record.stopped);
    for (const platform::Value& late : record.afterStop) {
        ADD_FAILURE() << "after the stop: " << platform::json::dump(late);
    }
}

// Each IPv4 request went out as the wire format says: time-to-live 49, the pinger's identifier, 56 bytes of 7
// and a valid checksum (computed by the kernel on ping sockets, by the pinger on raw ones).
void expectRequestsOnTheWire(const Round& round, int pinger, const std::string& host) {
    // `at` throws if the pinger has no record. The callers run expectAnswered first, whose
    // argument creates the record through operator[].
    const PingerRecord& record = round.pingers.at(pinger);
    const std::optional<int> identifier = identifierOf(record);
    std::vector<int> seen;
    for (const platform::Value& request : round.seen) {
        // The round's list mixes the requests of both IPv4 pingers, and the destination is what
        // tells them apart. This works because the hosts have different addresses.
        if (request["destination"] != host) continue;
        seen.push_back(request["seq"].get<int>());
        EXPECT_EQ(request["ttl"], 49);
        // A description that could not be read gives -1, which no 16-bit identifier equals, so the
        // comparison fails instead of passing by chance.
        EXPECT_EQ(request["id"].get<int>(), identifier.value_or(-1));
        EXPECT_EQ(request["payload"], true);
        EXPECT_EQ(request["checksum"], true);
    }
    // A request sent as the pinger stopped is on the wire without its (dropped) event.
    ASSERT_GE(seen.size(), record.sent.size());
    EXPECT_LE(seen.size(), record.sent.size() + 2);
    // Only the leading part is compared, which allows for the extra requests at the end.
    EXPECT_TRUE(std::equal(record.sent.begin(), record.sent.end(), seen.begin()));
}

// The order matters: the tests treat the first two entries as the IPv4 hosts whose requests are
// looked for on the wire.
const std::vector<std::string> kHosts = {"127.0.0.1", "127.0.0.2", "::1"};

TEST(IcmpEchoNetns, DatagramSocketsAnswerEachPingerAndStartAfreshAfterAStop) {
    SKIP_UNLESS_ROOT();
    // The setting is the range of group ids allowed to open ping sockets. This one covers them
    // all, so the pingers are expected to choose datagram sockets.
    std::vector<std::string> arguments = {"--sysctl", "net.ipv4.ping_group_range=0 2147483647", "--rounds", "2",
                                          "--sniff"};
    arguments.insert(arguments.end(), kHosts.begin(), kHosts.end());
    std::optional<ProbeResult> result = probe(arguments);
    // An empty result may also follow a failure already reported by the helpers. The test still
    // counts as failed then, as a skip does not cancel earlier failures.
    if (!result) GTEST_SKIP() << "network namespaces are not permitted here";
    ASSERT_EQ(result->rounds.size(), 2u);
    // Both rounds face the same checks, so the second must number its requests from 0 again and
    // may not carry over replies from the first.
    for (size_t round = 0; round < 2; ++round) {
        for (size_t i = 0; i < kHosts.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "round " << round + 1 << ", " << kHosts[i]);
            expectAnswered(result->rounds[round].pingers[static_cast<int>(i)], "dgram");
            if (i < 2) expectRequestsOnTheWire(result->rounds[round], static_cast<int>(i), kHosts[i]);
        }
        // Ping sockets of one family have identifiers of their own, and the kernel hands each its replies.
        EXPECT_NE(identifierOf(result->rounds[round].pingers[0]), identifierOf(result->rounds[round].pingers[1]));
    }
}

TEST(IcmpEchoNetns, RawSocketsWhenPingSocketsAreNotAllowed) {
    SKIP_UNLESS_ROOT();
    // A range whose lower end is above its upper end contains no group, so ping sockets are
    // refused to everyone, root included, and raw sockets have to be used.
    std::vector<std::string> arguments = {"--sysctl", "net.ipv4.ping_group_range=1 0", "--sniff"};
    arguments.insert(arguments.end(), kHosts.begin(), kHosts.end());
    std::optional<ProbeResult> result = probe(arguments);
    if (!result) GTEST_SKIP() << "network namespaces are not permitted here";
    ASSERT_EQ(result->rounds.size(), 1u);
    // Every raw IPv4 socket sees both pingers' requests and replies on loopback: only its own replies count.
    for (size_t i = 0; i < kHosts.size(); ++i) {
        SCOPED_TRACE(kHosts[i]);
        expectAnswered(result->rounds[0].pingers[static_cast<int>(i)], "raw");
        if (i < 2) expectRequestsOnTheWire(result->rounds[0], static_cast<int>(i), kHosts[i]);
    }
}

TEST(IcmpEchoNetns, UnansweredRequestsTimeOutOnceAndNotAfterTheStop) {
    SKIP_UNLESS_ROOT();
    const std::string v6Setting = "net.ipv6.icmp.echo_ignore_all";
    std::optional<ProbeResult> result = probe({"--sysctl", "net.ipv4.icmp_echo_ignore_all=1", "--optional-sysctl",
                                               v6Setting + "=1", "127.0.0.1", "::1"});
    if (!result) GTEST_SKIP() << "network namespaces are not permitted here";
    ASSERT_EQ(result->rounds.size(), 1u);
    // The IPv6 setting is optional: where the kernel lacks it, ::1 goes on answering, and the
    // checks for missing replies would fail for that pinger.
    const bool v6Half = !result->missingSettings.contains(v6Setting);
    for (int i = 0; i < (v6Half ? 2 : 1); ++i) {
        SCOPED_TRACE(i == 0 ? "IPv4" : "IPv6");
        const PingerRecord& record = result->rounds[0].pingers[i];
        ASSERT_EQ(record.setUp, std::optional<bool>(true)) << platform::json::dump(record.setUpError);
        EXPECT_TRUE(record.replies.empty());
        for (const platform::Value& other : record.others) ADD_FAILURE() << platform::json::dump(other);
        EXPECT_EQ(record.sent, upTo(static_cast<int>(record.sent.size())));
        // The oldest requests time out, in order, once each; those still pending at the stop never do.
        ASSERT_FALSE(record.timeouts.empty());
        EXPECT_EQ(record.timeouts, upTo(static_cast<int>(record.timeouts.size())));
        // Strictly fewer, because the requests sent shortly before the stop have not reached their
        // time-out; equality would mean that pending ones were timed out too.
        EXPECT_LT(record.timeouts.size(), record.sent.size());
        EXPECT_TRUE(record.stopped);
        for (const platform::Value& late : record.afterStop) {
            ADD_FAILURE() << "after the stop: " << platform::json::dump(late);
        }
    }
    // Comes last so that the IPv4 half is checked in full before the test is marked as skipped.
    if (!v6Half) GTEST_SKIP() << "IPv6 half skipped: this kernel has no " << v6Setting;
}

TEST(IcmpEchoNetns, UnresolvableHostFailsTheSetUpWithTheResolverError) {
    SKIP_UNLESS_ROOT();
    // Inside the namespace no name server can be reached, so nothing leaves it.
    std::optional<ProbeResult> result = probe({"name.invalid"});
    if (!result) GTEST_SKIP() << "network namespaces are not permitted here";
    ASSERT_EQ(result->rounds.size(), 1u);
    const PingerRecord& record = result->rounds[0].pingers[0];
    ASSERT_EQ(record.setUp, std::optional<bool>(false));
    // The error has crossed a process boundary as JSON and is rebuilt here, so domain, code and
    // text are all checked after that round trip.
    platform::ErrorPtr error = platform::errorFromValue(record.setUpError);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, icmp::kErrorDomain);
    // The resolver's EAI_ codes are negative on Linux, unlike errno values, so a positive code
    // here would point to the wrong source.
    EXPECT_LT(error->code, 0);
    EXPECT_EQ(error->localizedDescription(), ::gai_strerror(static_cast<int>(error->code)));
    EXPECT_TRUE(record.sent.empty());
    EXPECT_TRUE(record.others.empty());
}

}  // namespace
