/*
 * Probes the state a VPN connection leaves behind, from the kernel's side and from the helper's
 * stored settings. The process, address and echo checks look at whatever namespaces the calling
 * process is in, so they have to run inside the client's. The store check works purely on the
 * value it is given. They share no state and can be called in any order; the echo check may block
 * for up to its wait.
 */
#include "harness/Checks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "harness/Netns.h"
#include "platform/value.hpp"

namespace twk::e2e {

namespace fs = std::filesystem;
using platform::Value;

namespace {

// A file that cannot be opened reads as empty text, so callers need no separate error path.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every object of the value (itself included) that holds the key.
void objectsWithKey(const Value& value, const std::string& key, std::vector<const Value*>* out) {
    if (value.is_object()) {
        if (value.contains(key)) out->push_back(&value);
        for (const auto& item : value.items()) objectsWithKey(item.value(), key, out);
    } else if (value.is_array()) {
        for (const Value& item : value) objectsWithKey(item, key, out);
    }
}

}  // namespace

// Scans /proc, where the all-digit entries are processes. One that ends between the listing and
// the read gives an empty name and does not match.
std::vector<std::string> openvpnProcesses() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string comm = readText(entry.path() / "comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == "openvpn") out.push_back(name);
    }
    return out;
}

// Takes the addresses from the JSON output of the ip program. Output that does not parse gives an
// empty list, the same as having no addresses, and a link without "addr_info" adds nothing.
std::vector<std::string> ipv4Addresses() {
    auto listed = platform::json::parse(run({ipProgram().string(), "-j", "-4", "addr", "show"}).output, nullptr);
    std::vector<std::string> out;
    if (!listed || !listed->is_array()) return out;
    for (const Value& link : *listed) {
        for (const Value& info : link.value("addr_info", Value::array())) {
            out.push_back(fmt::format("{}/{}", info.value("local", ""), info.value("prefixlen", 0)));
        }
    }
    return out;
}

// False also covers a target that is not a dotted IPv4 address and a raw socket that could not be
// made, not just a missing reply.
bool echoAnswered(const std::string& target, double wait) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (::inet_pton(AF_INET, target.c_str(), &to.sin_addr) != 1) return false;
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return false;
    // The ICMP id has 16 bits, so a larger process id is cut: 70000 becomes 70000 - 65536 = 4464.
    const uint16_t id = static_cast<uint16_t>(::getpid());
    unsigned char packet[16] = {};
    auto* header = reinterpret_cast<icmphdr*>(packet);
    header->type = ICMP_ECHO;
    header->un.echo.id = htons(id);
    header->un.echo.sequence = htons(1);
    uint32_t sum = 0;
    // Internet checksum, summed while its own field is still zero. With id 0x1170 the words
    // 0x0800, 0x1170 and 0x0001 add up to 0x1971, and the complement 0xe68e is stored.
    for (size_t i = 0; i < sizeof(packet); i += 2) sum += static_cast<uint32_t>(packet[i] << 8 | packet[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    header->checksum = htons(static_cast<uint16_t>(~sum));
    bool answered = false;
    if (::sendto(fd, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == sizeof(packet)) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
        while (!answered) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The remaining time is worked out anew on each pass, so unrelated ICMP traffic cannot
            // extend the wait.
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            unsigned char in[1500];
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            const ssize_t n = ::recvfrom(fd, in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
            const auto* ip = reinterpret_cast<const iphdr*>(in);
            // Raw IPv4 sockets deliver the IP header too, and its length varies with options, so
            // the ICMP part is found through ihl.
            const size_t offset = static_cast<size_t>(ip->ihl) * 4;
            if (n < static_cast<ssize_t>(offset + sizeof(icmphdr))) continue;
            const auto* reply = reinterpret_cast<const icmphdr*>(in + offset);
            // A raw ICMP socket also sees other programs' traffic, and the request itself when the
            // target is local. Sender, type and id must therefore all match.
            answered = from.sin_addr.s_addr == to.sin_addr.s_addr && reply->type == ICMP_ECHOREPLY &&
                       ntohs(reply->un.echo.id) == id;
        }
    }
    ::close(fd);
    return answered;
}

// An empty server or a port of 0 matches anything. All conditions must hold in the same
// dictionary: the right server in one and the right port in another do not count.
bool storeHasHTTPEnabled(const Value& store, const std::string& server, int port) {
    std::vector<const Value*> found;
    objectsWithKey(store, "HTTPEnable", &found);
    for (const Value* proxies : found) {
        const Value& enable = (*proxies)["HTTPEnable"];
        // The flag may be stored as a boolean or as a number, where non-zero means on; other types
        // count as off.
        const bool on = enable.is_boolean() ? enable.get<bool>() : (enable.is_number() && enable.get<int64_t>() != 0);
        if (!on) continue;
        if (!server.empty() && platform::json::asString(*proxies, "HTTPProxy").value_or("") != server) continue;
        if (port != 0 && proxies->value("HTTPPort", 0) != port) continue;
        return true;
    }
    return false;
}

}  // namespace twk::e2e
