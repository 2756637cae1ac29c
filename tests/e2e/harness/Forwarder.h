#pragma once

// A TCP forwarder inside a network namespace: listens on a loopback port there and copies bytes both
// ways to a given address and port, connecting from the same namespace.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace twk::e2e {

class TcpForwarder {
public:
    TcpForwarder(std::string ns, int listenPort, std::string targetAddress, int targetPort);
    ~TcpForwarder();
    TcpForwarder(const TcpForwarder&) = delete;
    TcpForwarder& operator=(const TcpForwarder&) = delete;

    // Binds 127.0.0.1:<listenPort> in the namespace and starts accepting; false with the reason.
    bool start(std::string* why);
    // Closes the listener and every connection and joins the threads; safe to call more than once.
    void stop();

private:
    void acceptLoop();
    void pump(int client);

    const std::string ns_;
    const int listenPort_;
    const std::string targetAddress_;
    const int targetPort_;
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> pumps_;
};

}  // namespace twk::e2e
