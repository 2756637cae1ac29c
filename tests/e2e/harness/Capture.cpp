/*
 * Counts the frames reaching one device of a network namespace and puts the first few into words.
 * open() has to succeed before count() is called, since both work on the same packet socket, which
 * the destructor closes. count() empties the socket's backlog, lets a second thread read while the
 * caller's function runs, and joins that thread before handing back the result. The lines kept in
 * the result come from describeFrame.
 */
#include "harness/Capture.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "harness/Netns.h"

namespace twk::e2e {

namespace {

// Expects the bytes after the link header. Each branch checks the length first, so a frame too
// short for its addresses, or of another ethertype, yields just the ethertype.
std::string describeFrame(const uint8_t* data, size_t length, uint16_t ethertype) {
    std::string text = fmt::format("ethertype 0x{:04x}", ethertype);
    char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN];
    auto ports = [&](uint8_t protocol, const uint8_t* l4, size_t left) {
        if ((protocol == 6 || protocol == 17) && left >= 4) {
            // The port shown is the destination, bytes 2 and 3 in network order: 0x04 0xaa gives 4
            // * 256 + 170 = 1194.
            return fmt::format(" {} port {}", protocol == 6 ? "tcp" : "udp", (l4[2] << 8) | l4[3]);
        }
        if ((protocol == 1 || protocol == 58) && left >= 1) return fmt::format(" icmp type {}", l4[0]);
        return fmt::format(" protocol {}", protocol);
    };
    if (ethertype == ETH_P_IP && length >= 20) {
        inet_ntop(AF_INET, data + 12, a, sizeof a);
        inet_ntop(AF_INET, data + 16, b, sizeof b);
        // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20. Options
        // make the header longer and move the ports back.
        const size_t ihl = (data[0] & 0x0f) * 4u;
        text += fmt::format(" {} -> {}", a, b) + (length > ihl ? ports(data[9], data + ihl, length - ihl) : "");
    } else if (ethertype == ETH_P_IPV6 && length >= 40) {
        inet_ntop(AF_INET6, data + 8, a, sizeof a);
        inet_ntop(AF_INET6, data + 24, b, sizeof b);
        // The fixed IPv6 header is 40 bytes. Extension headers are not walked; a frame with one
        // shows that header's number as its protocol.
        text += fmt::format(" {} -> {}", a, b) + ports(data[6], data + 40, length - 40);
    } else if (ethertype == ETH_P_ARP && length >= 28) {
        inet_ntop(AF_INET, data + 14, a, sizeof a);
        inet_ntop(AF_INET, data + 24, b, sizeof b);
        text += fmt::format(" arp op {} {} -> {}", (data[6] << 8) | data[7], a, b);
    }
    return text;
}

}  // namespace

Capture::~Capture() {
    if (fd_ >= 0) ::close(fd_);
}

bool Capture::open(const std::string& ns, const std::string& device, std::string* why) {
    fd_ = socketInNamespace(ns, AF_PACKET, SOCK_RAW);
    if (fd_ < 0) {
        *why = fmt::format("packet socket in {}: {}", ns, std::strerror(errno));
        return false;
    }
    // The index as the socket's namespace knows it.
    ifreq request{};
    // The zeroed request and the limit of IFNAMSIZ - 1 keep the name terminated even when it is
    // cut.
    std::strncpy(request.ifr_name, device.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd_, SIOCGIFINDEX, &request) != 0) {
        *why = fmt::format("no {} in {}: {}", device, ns, std::strerror(errno));
        return false;
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = request.ifr_ifindex;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *why = fmt::format("bind to {}: {}", device, std::strerror(errno));
        return false;
    }
    return true;
}

std::string Capture::Result::describe() const {
    std::string text = fmt::format("{} frames", frames);
    for (const std::string& line : first) text += "\n  " + line;
    return text;
}

Capture::Result Capture::count(double seconds, const std::function<void()>& during) {
    Result result;
    uint8_t buffer[2048];
    while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    std::atomic<bool> duringDone{false};
    std::thread reader([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (auto now = std::chrono::steady_clock::now(); now < end || !duringDone;
             now = std::chrono::steady_clock::now()) {
            pollfd p{fd_, POLLIN, 0};
            // The cast drops fractions, so 0.4 ms left would become 0 and spin; the added 1
            // prevents that. After the window, 50 ms bounds how late the end of `during` is
            // noticed.
            const int ms =
                now < end ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()) + 1
                          : 50;
            if (::poll(&p, 1, ms) <= 0) continue;
            sockaddr_ll from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
            ++result.frames;
            if (result.first.size() < 10) {
                // SOCK_RAW frames start with the Ethernet header.
                const size_t header = n >= 14 ? 14 : static_cast<size_t>(n);
                // The header length is capped at n, so the subtraction cannot wrap for a frame
                // under 14 bytes.
                result.first.push_back(describeFrame(buffer + header, static_cast<size_t>(n) - header, ntohs(from.sll_protocol)));
            }
        }
    });
    if (during) during();
    duringDone = true;
    // Only the reader writes the result, so after the join it can be read without a lock.
    reader.join();
    return result;
}

}  // namespace twk::e2e
