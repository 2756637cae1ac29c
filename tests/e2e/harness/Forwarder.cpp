/*
 * Relays TCP connections with one accepting thread and one thread per connection. start() opens
 * the wake pipe and the listening socket, then runs acceptLoop(), which hands an accepted socket
 * to a pump() thread that connects to the target and copies bytes both ways. stop() sets stopping_
 * and writes one byte to the pipe; no thread reads it, so the pipe stays readable and wakes all
 * the polls. stopping_ is not reset, so an object serves one start.
 */
#include "harness/Forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "harness/Netns.h"

namespace twk::e2e {

namespace {

sockaddr_in addressOf(const std::string& text, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, text.c_str(), &address.sin_addr);
    return address;
}

// Writes all of data; false when the peer is gone.
bool writeAll(int fd, const char* data, size_t size) {
    // send may take less than offered: if 10000 of 16384 bytes go out, the next turn sends the
    // remaining 6384.
    while (size > 0) {
        // Without MSG_NOSIGNAL a write to a closed peer would raise SIGPIPE and by default end the
        // whole process.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

TcpForwarder::TcpForwarder(std::string ns, int listenPort, std::string targetAddress, int targetPort)
    : ns_(std::move(ns)), listenPort_(listenPort), targetAddress_(std::move(targetAddress)), targetPort_(targetPort) {}

TcpForwarder::~TcpForwarder() { stop(); }

bool TcpForwarder::start(std::string* why) {
    if (::pipe2(wakeFd_, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    listenFd_ = socketInNamespace(ns_, AF_INET, SOCK_STREAM);
    if (listenFd_ < 0) {
        *why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = addressOf("127.0.0.1", listenPort_);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 8) != 0) {
        *why = std::string("bind/listen: ") + std::strerror(errno);
        return false;
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
}

void TcpForwarder::stop() {
    // Only the first caller gets past this, so the destructor may follow an explicit stop().
    if (stopping_.exchange(true)) return;
    if (wakeFd_[1] >= 0) {
        [[maybe_unused]] ssize_t n = ::write(wakeFd_[1], "x", 1);
    }
    // Joined before the pumps are collected: after this no thread can add to pumps_.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> pumps;
    {
        std::lock_guard lock(mutex_);
        pumps.swap(pumps_);
    }
    for (std::thread& pump : pumps) pump.join();
    // The threads poll these descriptors, so they are closed only once the joins are done.
    for (int* fd : {&listenFd_, &wakeFd_[0], &wakeFd_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void TcpForwarder::acceptLoop() {
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the accept, so a connection still pending at stop() is not taken.
        if (fds[1].revents != 0) return;
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        pumps_.emplace_back([this, client] { pump(client); });
    }
}

void TcpForwarder::pump(int client) {
    int server = socketInNamespace(ns_, AF_INET, SOCK_STREAM);
    sockaddr_in target = addressOf(targetAddress_, targetPort_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        if (server >= 0) ::close(server);
        ::close(client);
        return;
    }
    char buffer[16384];
    while (!stopping_) {
        pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents != 0) break;
        bool done = false;
        // Index 0 is the client and 1 the server, so 1 - i is the side to write to.
        for (int i = 0; i < 2 && !done; ++i) {
            if (fds[i].revents == 0) continue;
            ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            // End of stream from one side ends both directions.
            if (n <= 0 || !writeAll(fds[1 - i].fd, buffer, static_cast<size_t>(n))) done = true;
        }
        if (done) break;
    }
    ::close(server);
    ::close(client);
}

}  // namespace twk::e2e
