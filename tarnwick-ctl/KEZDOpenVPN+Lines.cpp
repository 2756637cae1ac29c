// The line rules: what each line of OpenVPN's output means for its instance.


#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "platform/format.hpp"
#include "platform/simd.hpp"
#include "quarvel/QVLog.hpp"
#include "tarnwick-ctl/KEZDOpenVPN.h"

using platform::ErrorPtr;
using platform::Value;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

uint64_t word(const char* at) {
    uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Where the text holds the needle first, or npos: memchr finds where its first character is, the
// second is compared before memcmp compares the rest. Cheaper on short lines than both
// string_view::find's byte loop and memmem's set-up.
size_t findText(std::string_view text, std::string_view needle) {
    if (needle.empty()) return 0;
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    while (static_cast<size_t>(end - at) >= needle.size()) {
        at = static_cast<const char*>(std::memchr(at, needle.front(), static_cast<size_t>(end - at) - needle.size() + 1));
        if (at == nullptr) return std::string_view::npos;
        if (needle.size() == 1 ||
            (at[1] == needle[1] && std::memcmp(at + 2, needle.data() + 2, needle.size() - 2) == 0)) {
            return static_cast<size_t>(at - text.data());
        }
        ++at;
    }
    return std::string_view::npos;
}

// Characters, not bytes: UTF-8 continuation bytes do not count.
size_t characterCount(std::string_view text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !isContinuation(c); }));
}

// The byte offset after the first `count` characters, or npos when the text is shorter.
size_t offsetAfterCharacters(std::string_view text, size_t count) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (isContinuation(text[i])) continue;
        if (seen == count) return i;
        ++seen;
    }
    return seen == count ? text.size() : std::string_view::npos;
}

// offsetAfterCharacters(text, 25), without a byte loop when the first 25 bytes are ASCII.
size_t offsetAfter25Characters(std::string_view text) {
    constexpr size_t kCount = 25;
    if (text.size() < kCount ||
        ((word(text.data()) | word(text.data() + 8) | word(text.data() + 16)) & 0x8080808080808080ULL) != 0 ||
        (static_cast<unsigned char>(text[24]) & 0x80) != 0) {
        return offsetAfterCharacters(text, kCount);
    }
    size_t i = kCount;
    while (i < text.size() && isContinuation(text[i])) ++i;
    return i;
}

// Eight bytes of a line shape: where the shape has '0' a digit, elsewhere the shape's byte.
struct ShapeWord {
    uint64_t mask = 0, expected = 0, add = 0;
};

constexpr ShapeWord shapeWord(std::string_view shape) {
    ShapeWord w;
    for (size_t k = 0; k < 8; ++k) {
        const unsigned shift = static_cast<unsigned>(8 * k);
        if (shape[k] == '0') {
            w.mask |= uint64_t{0xF0} << shift;
            w.expected |= uint64_t{0x30} << shift;
            w.add |= uint64_t{0x06} << shift;
        } else {
            w.mask |= uint64_t{0xFF} << shift;
            w.expected |= uint64_t{static_cast<unsigned char>(shape[k])} << shift;
        }
    }
    return w;
}

// A byte 0x30..0x3F is a digit when adding 6 leaves it in 0x30..0x3F; no byte carries into the next.
bool matchesShape(uint64_t value, const ShapeWord& w) {
    return (value & w.mask) == w.expected && ((value + w.add) & w.mask) == w.expected;
}

// The length of OpenVPN 2.5+'s timestamp prefix at the start of the line ("2026-01-01 08:00:00 " or
// "2026-01-01 08:00:00 us=123456 "), 0 when there is none.
size_t timestampPrefixLength(std::string_view line) {
    static constexpr std::string_view kShape = "0000-00-00 00:00:00";
    static constexpr ShapeWord kFirst = shapeWord(kShape.substr(0, 8));
    static constexpr ShapeWord kSecond = shapeWord(kShape.substr(8, 8));
    static constexpr ShapeWord kLast = shapeWord(kShape.substr(kShape.size() - 8, 8));
    if (line.size() < kShape.size() + 1) return 0;
    if (!matchesShape(word(line.data()), kFirst) || !matchesShape(word(line.data() + 8), kSecond) ||
        !matchesShape(word(line.data() + kShape.size() - 8), kLast)) {
        return 0;
    }
    const size_t i = kShape.size();
    if (line.size() >= i + 4 && line[i + 1] == 'u' && line.substr(i, 4) == " us=") {
        size_t digits = i + 4;
        size_t end = digits;
        while (end < line.size() && isDigit(line[end])) ++end;
        if (end > digits && end < line.size() && line[end] == ' ') return end + 1;
    }
    return line[i] == ' ' ? i + 1 : 0;
}

// Lines whose text after the prefix begins with one of these carry text the server chose (its pushed
// options, echo and AUTH messages, control messages); they never match a rule.
constexpr std::string_view kServerTextStarts[] = {
    "PUSH:", "SENT CONTROL", "AUTH:", "echo", "ECHO", "INFO:", "INFO,", "Received control message",
};
// Whether a byte is the first of one of them.
constexpr std::array<bool, 256> kServerTextFirsts = [] {
    std::array<bool, 256> firsts{};
    for (std::string_view start : kServerTextStarts) firsts[static_cast<unsigned char>(start.front())] = true;
    return firsts;
}();
// Nor do lines quoting a pushed option anywhere.
constexpr std::string_view kServerTextAnywhere[] = {"control message", "[PUSH-OPTIONS]"};

// Where the substring rules look: the text after the timestamp prefix (a 2.6 prefix, else the first 25
// characters), the body; the rules read it from rulesFrom on (after a peer's bracketed name, only what
// follows it). None when the line has no such text or its text starts as server-chosen text.
struct RuleText {
    std::string_view body;
    size_t rulesFrom = 0;
};

std::optional<RuleText> ruleText(std::string_view line) {
    size_t start = timestampPrefixLength(line);
    if (start == 0) {
        start = offsetAfter25Characters(line);
        if (start == std::string_view::npos) return std::nullopt;
    }
    RuleText text{line.substr(start)};
    const std::string_view body = text.body;
    if (!body.empty() && kServerTextFirsts[static_cast<unsigned char>(body.front())]) {
        for (std::string_view marker : kServerTextStarts) {
            if (body.front() == marker.front() && body.starts_with(marker)) return std::nullopt;
        }
    }
    if (body.starts_with('[')) {
        // "[<common name>] Peer Connection Initiated ...": the name is the server's.
        size_t end = body.rfind("] ");
        if (end == std::string_view::npos) return std::nullopt;
        text.rulesFrom = end + 2;
    }
    return text;
}

bool exactMatch(std::string_view line, std::string_view text) {
    // The last byte first: most lines end otherwise.
    if (!text.empty() && (line.empty() || line.back() != text.back())) return false;
    if (!line.ends_with(text)) return false;
    std::string_view prefix = line.substr(0, line.size() - text.size());
    if (characterCount(prefix) == 25) return true;
    return !prefix.empty() && timestampPrefixLength(prefix) == prefix.size();
}

// The pieces between separators, empty ones included, as views into the text.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + 1) {
        pieces.emplace_back(text.substr(start, at - start));
    }
    pieces.emplace_back(text.substr(start));
    return pieces;
}

std::string trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(kSpace);
    return std::string(text.substr(first, last - first + 1));
}

std::shared_ptr<const QVIPAddressIPv6> ipv6Address(std::string_view text) {
    auto address = QVIPAddress::addressWithString(text);
    if (!address || !address->isIPv6()) return nullptr;
    auto v6 = std::make_shared<QVIPAddressIPv6>(address->nativeAddress6());
    if (address->hasNetmask()) v6->setNetmask(address->netmask());
    return v6;
}

// What is searched for in a line's body: the substring rules' texts and the markers of quoted pushed
// options. Each is found through one of its bytes, its anchor, chosen among bytes that OpenVPN's output
// seldom holds: the body is scanned once for all anchor bytes together, and texts are compared only
// where an anchor byte is.
struct Needle {
    std::string_view text;
    size_t anchor;  // the anchor's offset in the text
    size_t rule;    // the rule's index, or npos for a marker of server-chosen text
};

struct Needles {
    static constexpr size_t kMaxAnchors = 12;
    std::array<uint8_t, 256> groupOf{};  // an anchor byte's group's index + 1; 0 for other bytes
    std::vector<std::vector<Needle>> groups;
    std::array<char, kMaxAnchors> anchors{};  // the groups' bytes; unused places repeat the first
    std::vector<size_t> exactRules;           // the exact rules' indices, ascending
    std::vector<size_t> emptyRules;           // substring rules with an empty text (they match any text)
};

const Needles& needles() {
    static const auto* all = [] {
        constexpr std::string_view kRareFirst = "=_q/-fvgD";
        auto* n = new Needles;
        const auto add = [&](std::string_view text, size_t rule) {
            size_t anchor = 0;
            for (char c : kRareFirst) {
                if (size_t at = text.find(c); at != std::string_view::npos) {
                    anchor = at;
                    break;
                }
            }
            uint8_t& group = n->groupOf[static_cast<unsigned char>(text[anchor])];
            if (group == 0) {
                n->groups.emplace_back();
                group = static_cast<uint8_t>(n->groups.size());
            }
            n->groups[group - 1].push_back({text, anchor, rule});
        };
        const auto& rules = KEZDOpenVPN::lineRules();
        for (size_t i = 0; i < rules.size(); ++i) {
            if (rules[i].exact) {
                n->exactRules.push_back(i);
            } else if (rules[i].line.empty()) {
                n->emptyRules.push_back(i);
            } else {
                add(rules[i].line, i);
            }
        }
        for (std::string_view marker : kServerTextAnywhere) add(marker, std::string_view::npos);
        if (n->groups.size() > Needles::kMaxAnchors) std::abort();
        for (size_t byte = 0; byte < n->groupOf.size(); ++byte) {
            if (n->groupOf[byte] != 0) n->anchors[n->groupOf[byte] - 1] = static_cast<char>(byte);
        }
        for (size_t i = n->groups.size(); i < Needles::kMaxAnchors; ++i) n->anchors[i] = n->anchors[0];
        return n;
    }();
    return *all;
}

#if defined(__SSE2__)
// Each anchor byte in all sixteen places.
struct AnchorVectors {
    __m128i bytes[Needles::kMaxAnchors];
};

template <size_t... K>
AnchorVectors anchorVectors(const std::array<char, Needles::kMaxAnchors>& anchors, std::index_sequence<K...>) {
    return {{_mm_set1_epi8(anchors[K])...}};
}

template <size_t... K>
__m128i anchorHits(__m128i bytes, const AnchorVectors& anchors, std::index_sequence<K...>) {
    return (_mm_cmpeq_epi8(bytes, anchors.bytes[K]) | ...);
}
#endif

// Calls found(offset) for each byte of the text that is an anchor, in order, until it returns false.
// Sixteen bytes are compared with all anchors at once where the processor can.
template <class Found>
void forEachAnchor(std::string_view text, const Needles& n, Found&& found) {
#if defined(__SSE2__)
    using platform::simd::kBlock;
    constexpr auto kAnchors = std::make_index_sequence<Needles::kMaxAnchors>();
    const AnchorVectors anchors = anchorVectors(n.anchors, kAnchors);
    for (size_t block = 0; block < text.size(); block += kBlock) {
        const size_t left = text.size() - block;
        const __m128i bytes = platform::simd::loadBlock(text.data() + block, left);
        auto hits = static_cast<uint32_t>(_mm_movemask_epi8(anchorHits(bytes, anchors, kAnchors)));
        if (left < kBlock) hits &= (1U << left) - 1;
        for (; hits != 0; hits &= hits - 1) {
            if (!found(block + static_cast<size_t>(__builtin_ctz(hits)))) return;
        }
    }
#else
    for (size_t at = 0; at < text.size(); ++at) {
        if (n.groupOf[static_cast<unsigned char>(text[at])] != 0 && !found(at)) return;
    }
#endif
}

}  // namespace

const std::vector<KEZDOpenVPN::LineRule>& KEZDOpenVPN::lineRules() {
    static const auto* rules = new std::vector<LineRule>{
        {"Initialization Sequence Completed", LineKind::running, false},
        {"Connection refused", LineKind::failed, false},
        {"Cannot allocate TUN/TAP", LineKind::failed, false},
        {"Exiting due to fatal error", LineKind::failed, false},
        {"Data Channel:", LineKind::clientsChanged, false},
        {"Inactivity timeout", LineKind::clientsChanged, false},
        {"OpenVPN CLIENT LIST", LineKind::clientListStart, true},
        {"END", LineKind::clientListEnd, true},
        {"route delete -net", LineKind::killSwitchTrigger, false},
        // Linux: routes go through netlink.
        {"net_route_v4_del", LineKind::killSwitchTrigger, false},
        {"Closing TUN/TAP interface", LineKind::killSwitchTrigger, false},
        {"code=49", LineKind::killSwitchTrigger, false},
        // Linux: EADDRNOTAVAIL, ENETUNREACH.
        {"code=99", LineKind::killSwitchTrigger, false},
        {"code=101", LineKind::killSwitchTrigger, false},
    };
    return *rules;
}

const KEZDOpenVPN::LineRule* KEZDOpenVPN::matchingRule(std::string_view line) {
    // The first rule, in rule order, whose text the line holds: the lowest index found.
    const auto& rules = lineRules();
    const Needles& all = needles();
    size_t exact = rules.size();
    for (size_t i : all.exactRules) {
        if (exactMatch(line, rules[i].line)) {
            exact = i;
            break;
        }
    }
    const auto result = [&](size_t index) { return index < rules.size() ? &rules[index] : nullptr; };
    const std::optional<RuleText> text = ruleText(line);
    if (!text) return result(exact);
    size_t first = exact;
    if (!all.emptyRules.empty()) first = std::min(first, all.emptyRules.front());
    const std::string_view body = text->body;
    bool serverText = false;
    forEachAnchor(body, all, [&](size_t at) {
        for (const Needle& needle : all.groups[all.groupOf[static_cast<unsigned char>(body[at])] - 1]) {
            if (needle.rule >= first && needle.rule != std::string_view::npos) continue;
            if (at < needle.anchor) continue;
            const size_t start = at - needle.anchor;
            if (body.size() - start < needle.text.size() || body[start] != needle.text.front() ||
                std::memcmp(body.data() + start, needle.text.data(), needle.text.size()) != 0) {
                continue;
            }
            // Quoted server text anywhere in the body: no substring rule applies.
            if (needle.rule == std::string_view::npos) {
                serverText = true;
                return false;
            }
            if (start >= text->rulesFrom) first = needle.rule;
        }
        return true;
    });
    if (serverText) return result(exact);
    return result(first);
}

void KEZDOpenVPN::readLineForUUID(const std::string& line, const std::string& uuid) {
    if (auto* d = delegate()) d->openVPNUUIDGotLine(uuid, line);
    if (!hasRecord(uuid)) {
        QVLog(8, "KEZDOpenVPN read a line for unknown uuid {}", uuid);
        return;
    }
    const LineRule* rule = matchingRule(line);
    if (rule == nullptr) {
        unmatchedLineForUUID(line, uuid);
        return;
    }
    switch (rule->kind) {
        case LineKind::killSwitchTrigger:
            evaluateKillSwitchTrigger(*rule, uuid);
            return;
        case LineKind::clientsChanged:
            QVLog(2, "Apparent client {}. Notifying delegate.",
                  rule->line == "Data Channel:" ? "connection" : "disconnection");
            if (auto* d = delegate()) d->openVPNConnectedClientsChangedForUUID(uuid);
            return;
        case LineKind::clientListStart: {
            std::lock_guard lock(lock_);
            if (const auto* record = findRecord(uuid)) {
                (*record)->readingClientList = true;
                (*record)->clientListChanged = true;
            }
            return;
        }
        case LineKind::clientListEnd: {
            bool reading = false;
            {
                std::lock_guard lock(lock_);
                if (const auto* record = findRecord(uuid)) reading = (*record)->readingClientList.value_or(false);
            }
            if (reading) {
                processClientListForUUID(uuid);
            } else {
                QVLog(8, "Unexpectedly, it looks like we're seeing the end of a client listing.");
            }
            std::lock_guard lock(lock_);
            if (const auto* record = findRecord(uuid)) {
                (*record)->readingClientList = false;
                (*record)->clientListChanged = true;
            }
            return;
        }
        case LineKind::running:
            setStateForUUID(uuid, KEZDStatusRunning);
            return;
        case LineKind::failed:
            stopInstanceWithUUID(uuid);
            setStateForUUID(uuid, KEZDStatusError);
            return;
    }
}

void KEZDOpenVPN::setStateForUUID(const std::string& uuid, int32_t state) {
    {
        std::lock_guard lock(lock_);
        const auto* found = findRecord(uuid);
        if (found == nullptr) return;
        KEZDOpenVPNInstance& record = **found;
        if (record.values.value("state", 0) == state) return;
        if (record.timeoutTimer) record.timeoutTimer->cancel();
        record.timeoutTimer.reset();
        valueEntry(record.values, "state") = state;
    }
    vpnStateChangedForUUID(uuid);
}

bool KEZDOpenVPN::dropTripsKillSwitch(const Value& values, double now) {
    return values.value("killswitchtrigger", false) && now > values.value("killswitchafter", 0.0) &&
           !values.value("notified_drop", false);
}

void KEZDOpenVPN::evaluateKillSwitchTrigger(const LineRule& rule, const std::string& uuid) {
    bool kst = false, live = false, late = false, notified = false, trips = false;
    int32_t state = 0;
    {
        std::lock_guard lock(lock_);
        const auto* found = findRecord(uuid);
        if (found == nullptr) return;
        const Value& values = (*found)->values;
        const double now = config_.now();
        kst = values.value("killswitchtrigger", false);
        state = values.value("state", 0);
        live = state == KEZDStatusRunning || state == KEZDStatusRunningWithIssues;
        late = now - values.value("killswitchafter", 0.0) > 0;
        notified = values.value("notified_drop", false);
        trips = dropTripsKillSwitch(values, now);
    }
    QVLog(1, "Evaluating potential kill switch trigger line \"{}\" against kst {} with status {}", rule.line,
          kst ? 1 : 0, state);
    if (kst && late) {
        if (!live) {
            QVLog(1, "Expecting disconnection, so we won't trigger kill switch");
        } else if (notified) {
            QVLog(1, "Repeat: Not triggering kill switch in response to line: {}", rule.line);
        } else {
            QVLog(2, "Advising ctl to trip kill switch in response to line: {}", rule.line);
            reportDrop(uuid, trips);
        }
        return;
    }
    if (kst) {
        QVLog(1, "Not triggering kill switch, because we're within the first 10 seconds");
    } else {
        QVLog(1, "Instance's killswitchtrigger key is off, so we won't trigger kill switch");
    }
    if (live && !notified) reportDrop(uuid, false);
}

void KEZDOpenVPN::reportDrop(const std::string& uuid, bool trip) {
    if (auto* d = delegate()) d->openVPNDroppedUnexpectedlyForUUIDTripKillSwitch(uuid, trip);
    std::lock_guard lock(lock_);
    const auto* found = findRecord(uuid);
    if (found == nullptr) return;
    valueEntry((*found)->values, "state") = static_cast<int32_t>(KEZDStatusError);
    valueEntry((*found)->values, "notified_drop") = true;
}

void KEZDOpenVPN::unmatchedLineForUUID(const std::string& line, const std::string& uuid) {
    {
        std::lock_guard lock(lock_);
        const auto* found = findRecord(uuid);
        if (found == nullptr) return;
        KEZDOpenVPNInstance& record = **found;
        if (record.readingClientList.value_or(false)) {
            if (record.clientListLines.size() >= kMaxClientListLines ||
                record.clientListBytes + line.size() > kMaxClientListBytes) {
                QVLog(4, "Client list of {} too long; line dropped", uuid);
                return;
            }
            record.clientListLines.push_back(line);
            record.clientListBytes += line.size();
            record.clientListChanged = true;
            return;
        }
    }
    // "PUSH: Received control message: '([^']*)'", first match.
    static constexpr std::string_view kPush = "PUSH: Received control message: '";
    size_t start = findText(line, kPush);
    if (start == std::string::npos) return;
    start += kPush.size();
    size_t end = line.find('\'', start);
    if (end == std::string::npos) return;
    static constexpr std::string_view kIfconfigIPv6 = "ifconfig-ipv6";
    for (std::string_view piece : split(std::string_view(line).substr(start, end - start), ',')) {
        // Only a piece whose first word is "ifconfig-ipv6" is cut into words.
        if (!piece.starts_with(kIfconfigIPv6) ||
            (piece.size() > kIfconfigIPv6.size() && piece[kIfconfigIPv6.size()] != ' ')) {
            continue;
        }
        const std::vector<std::string_view> words = split(piece, ' ');
        if (words.size() <= 2) continue;
        QVLog(1, "Got IPv6 routing info from VPN: ({})", fmt::join(words.begin() + 1, words.end(), ", "));
        std::string ipText = trimmed(words[1]);
        std::string gwText = trimmed(words[2]);
        auto ip = ipv6Address(ipText);
        auto gw = ipv6Address(gwText);
        if (ip && gw) {
            QVLog(2, "Setting IPv6 IP and GW obj to: {} {}", ip->description(), gw->description());
            setIpv6_ip(ip);
            setIpv6_gw(gw);
            auto storedIp = ipv6_ip();
            auto storedGw = ipv6_gw();
            QVLog(2, "Set IPv6 IP and GW obj to: {} {}", storedIp ? storedIp->description() : "(null)",
                  storedGw ? storedGw->description() : "(null)");
            QVLog(2, "IP mem addr is {}", static_cast<const void*>(ip.get()));
            QVLog(2, "set IP mem addr is {}", static_cast<const void*>(storedIp.get()));
        } else {
            QVLog(8, "Unable to make two IPs from: {} {}", ipText, gwText);
            setIpv6_ip(nullptr);
            setIpv6_gw(nullptr);
        }
    }
}

Value KEZDOpenVPN::clientsFromClientListLines(const std::vector<std::string>& lines) {
    std::map<std::string, Value> entries;
    for (const auto& line : lines) {
        std::string_view rest;
        if (size_t prefix = timestampPrefixLength(line)) {
            rest = std::string_view(line).substr(prefix);
        } else {
            if (characterCount(line) <= 25) continue;
            rest = std::string_view(line).substr(offsetAfterCharacters(line, 25));
        }
        const std::vector<std::string_view> views = split(rest, ',');
        const std::vector<std::string> fields(views.begin(), views.end());
        if (fields.size() == 5 && fields[0] != "Common Name") {
            Value& entry = entries[fields[0]];
            entry["Common Name"] = fields[0];
            entry["Real Address"] = fields[1];
            entry["Bytes Received"] = fields[2];
            entry["Bytes Sent"] = fields[3];
            entry["Connected Since"] = fields[4];
        } else if (fields.size() == 4 && fields[0] != "Virtual Address") {
            Value& entry = entries[fields[1]];
            entry["Virtual Address"] = fields[0];
            entry["Common Name"] = fields[1];
            entry["Real Address"] = fields[2];
            entry["Last Ref"] = fields[3];
        }
    }
    Value clients = Value::array();
    for (auto& [name, entry] : entries) clients.push_back(std::move(entry));
    return clients;
}

void KEZDOpenVPN::processClientListForUUID(const std::string& uuid) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(lock_);
        const auto* found = findRecord(uuid);
        if (found == nullptr) return;
        KEZDOpenVPNInstance& record = **found;
        lines = std::exchange(record.clientListLines, {});
        record.clientListBytes = 0;
        record.clientListChanged = true;
    }
    Value clients = clientsFromClientListLines(lines);

    std::function<void(ErrorPtr, Value)> reply;
    Value all;
    {
        std::lock_guard lock(lock_);
        auto waiting = std::find(waitingOnClientListFromUUIDs_.begin(), waitingOnClientListFromUUIDs_.end(), uuid);
        if (waiting == waitingOnClientListFromUUIDs_.end()) return;
        for (auto& client : clients) connectedClientsForAllInstancesBuild_.push_back(std::move(client));
        waitingOnClientListFromUUIDs_.erase(waiting);
        if (!waitingOnClientListFromUUIDs_.empty()) return;
        all = std::move(connectedClientsForAllInstancesBuild_);
        connectedClientsForAllInstancesBuild_ = Value::array();
        if (waitingOnClientListFromUUIDsTimeout_) waitingOnClientListFromUUIDsTimeout_->cancel();
        waitingOnClientListFromUUIDsTimeout_.reset();
        reply = std::move(connectedClientsCB_);
        connectedClientsCB_ = nullptr;
    }
    if (reply) reply(nullptr, std::move(all));
}
