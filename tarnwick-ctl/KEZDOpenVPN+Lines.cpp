// The line rules: what each line of OpenVPN's output means for its instance.

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "platform/format.hpp"
#include "quarvel/QVLog.hpp"
#include "tarnwick-ctl/KEZDOpenVPN.h"

using platform::ErrorPtr;
using platform::Value;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the text holds the needle anywhere: memchr finds where its first character is, memcmp
// compares there. Cheaper on short lines than both string_view::find's byte loop and memmem's set-up.
bool contains(std::string_view text, std::string_view needle) {
    if (needle.empty()) return true;
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    while (static_cast<size_t>(end - at) >= needle.size()) {
        at = static_cast<const char*>(std::memchr(at, needle.front(), static_cast<size_t>(end - at) - needle.size() + 1));
        if (at == nullptr) return false;
        if (std::memcmp(at + 1, needle.data() + 1, needle.size() - 1) == 0) return true;
        ++at;
    }
    return false;
}

// Characters, not bytes: UTF-8 continuation bytes do not count.
size_t characterCount(std::string_view text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The byte offset after the first `count` characters, or npos when the text is shorter.
size_t offsetAfterCharacters(std::string_view text, size_t count) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen == count) return i;
        ++seen;
    }
    return seen == count ? text.size() : std::string_view::npos;
}

// The length of OpenVPN 2.5+'s timestamp prefix at the start of the line ("2026-01-01 08:00:00 " or
// "2026-01-01 08:00:00 us=123456 "), 0 when there is none.
size_t timestampPrefixLength(std::string_view line) {
    static constexpr std::string_view kShape = "0000-00-00 00:00:00";
    if (line.size() < kShape.size() + 1) return 0;
    for (size_t i = 0; i < kShape.size(); ++i) {
        if (kShape[i] == '0' ? !isDigit(line[i]) : line[i] != kShape[i]) return 0;
    }
    size_t i = kShape.size();
    if (line.substr(i, 4) == " us=") {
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
// Their first characters.
constexpr std::string_view kServerTextFirsts = "PSAeEIR";
// Nor do lines quoting a pushed option anywhere.
constexpr std::string_view kServerTextAnywhere[] = {"control message", "[PUSH-OPTIONS]"};

// The text the substring rules read: what follows the timestamp prefix (a 2.6 prefix, else the first
// 25 characters); after a peer's bracketed name, only what follows it. None when the line has no such
// text or carries server-chosen text.
std::optional<std::string_view> ruleText(std::string_view line) {
    size_t start = timestampPrefixLength(line);
    if (start == 0) {
        start = offsetAfterCharacters(line, 25);
        if (start == std::string_view::npos) return std::nullopt;
    }
    std::string_view body = line.substr(start);
    if (!body.empty() && kServerTextFirsts.find(body.front()) != std::string_view::npos) {
        for (std::string_view marker : kServerTextStarts) {
            if (body.starts_with(marker)) return std::nullopt;
        }
    }
    for (std::string_view marker : kServerTextAnywhere) {
        if (contains(body, marker)) return std::nullopt;
    }
    if (body.starts_with('[')) {
        // "[<common name>] Peer Connection Initiated ...": the name is the server's.
        size_t end = body.rfind("] ");
        if (end == std::string_view::npos) return std::nullopt;
        body = body.substr(end + 2);
    }
    return body;
}

bool exactMatch(std::string_view line, std::string_view text) {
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
    const std::optional<std::string_view> text = ruleText(line);
    for (const auto& rule : lineRules()) {
        bool matches = rule.exact ? exactMatch(line, rule.line)
                                  : text && contains(*text, rule.line);
        if (matches) return &rule;
    }
    return nullptr;
}

void KEZDOpenVPN::readLineForUUID(const std::string& line, const std::string& uuid) {
    if (auto* d = delegate()) d->openVPNUUIDGotLine(uuid, line);
    if (!instanceForUUID(uuid)) {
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
            auto record = instanceForUUID(uuid);
            std::lock_guard lock(lock_);
            if (record) record->values["reading_client_list"] = true;
            return;
        }
        case LineKind::clientListEnd: {
            bool reading = false;
            {
                auto record = instanceForUUID(uuid);
                std::lock_guard lock(lock_);
                if (record) reading = record->values.value("reading_client_list", false);
            }
            if (reading) {
                processClientListForUUID(uuid);
            } else {
                QVLog(8, "Unexpectedly, it looks like we're seeing the end of a client listing.");
            }
            auto record = instanceForUUID(uuid);
            std::lock_guard lock(lock_);
            if (record) record->values["reading_client_list"] = false;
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
        auto it = instances_.find(uuid);
        if (it == instances_.end()) return;
        KEZDOpenVPNInstance& record = *it->second;
        if (record.values.value("state", 0) == state) return;
        if (record.timeoutTimer) record.timeoutTimer->cancel();
        record.timeoutTimer.reset();
        record.values["state"] = state;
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
        auto it = instances_.find(uuid);
        if (it == instances_.end()) return;
        const Value& values = it->second->values;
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
    auto it = instances_.find(uuid);
    if (it == instances_.end()) return;
    it->second->values["state"] = static_cast<int32_t>(KEZDStatusError);
    it->second->values["notified_drop"] = true;
}

void KEZDOpenVPN::unmatchedLineForUUID(const std::string& line, const std::string& uuid) {
    {
        std::lock_guard lock(lock_);
        auto it = instances_.find(uuid);
        if (it == instances_.end()) return;
        Value& values = it->second->values;
        if (values.value("reading_client_list", false)) {
            Value& collected = values["line_buffer_client_list"];
            size_t bytes = line.size();
            for (const auto& held : collected) bytes += held.is_string() ? held.get_ref<const std::string&>().size() : 0;
            if (collected.size() >= kMaxClientListLines || bytes > kMaxClientListBytes) {
                QVLog(4, "Client list of {} too long; line dropped", uuid);
                return;
            }
            collected.push_back(line);
            return;
        }
    }
    // "PUSH: Received control message: '([^']*)'", first match.
    static constexpr std::string_view kPush = "PUSH: Received control message: '";
    size_t start = line.find(kPush);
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
        auto it = instances_.find(uuid);
        if (it == instances_.end()) return;
        Value& collected = it->second->values["line_buffer_client_list"];
        if (collected.is_array()) {
            for (const auto& line : collected) {
                if (line.is_string()) lines.push_back(line.get<std::string>());
            }
        }
        collected = Value::array();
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
