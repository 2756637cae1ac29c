#pragma once

// The servers of the full topology besides OpenVPN: the stunnel relay server and the TCP echo, both in
// the server namespace and the host PID namespace, killed by pid at stop.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "harness/Netns.h"
#include "pki/Pki.h"
#include "platform/line_splitter.hpp"
#include "platform/task.hpp"

namespace twk::e2e {

// A long-running program whose output (standard output and error) is kept and copied to a log file.
// Ready when the predicate holds for its pid while it runs, polled every 50 ms.
class ServerProcess {
public:
    explicit ServerProcess(std::filesystem::path logFile);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool start(const std::vector<std::string>& argv, const std::function<bool(pid_t)>& ready, std::string* why);
    // SIGTERM, a bounded wait, then SIGKILL.
    void stop();
    bool isRunning() const;
    std::vector<std::string> lines() const;

private:
    const std::filesystem::path logFile_;
    int logFd_ = -1;
    platform::TaskPtr task_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    platform::LineSplitter splitter_[2];
    std::vector<std::string> lines_;
    int open_ = 0;
};

// Whether the pid's network namespace has a TCP listener on that address (or any address) and port.
bool hasListener(pid_t pid, const std::string& address, int port);

// stunnel in srv: accept 198.18.3.2:12443, connect 127.0.0.1:1195, the PKI's server certificate.
class StunnelServer {
public:
    StunnelServer(const NamespacePair& pair, const twk::testpki::Pki& pki, std::filesystem::path dir);
    bool start(std::string* why);
    void stop() { process_.stop(); }
    std::vector<std::string> lines() const { return process_.lines(); }

private:
    const NamespacePair& pair_;
    const twk::testpki::Pki& pki_;
    const std::filesystem::path dir_;
    ServerProcess process_;
};

// `<program> --echo <port>` in srv.
class EchoServer {
public:
    EchoServer(const NamespacePair& pair, std::filesystem::path program, std::filesystem::path logFile);
    bool start(std::string* why);
    void stop() { process_.stop(); }

private:
    const NamespacePair& pair_;
    const std::filesystem::path program_;
    ServerProcess process_;
};

// The echo itself: a TCP listener on every address (IPv6 and IPv4) that returns what it reads, one
// thread per connection. Runs until killed; returns only when it cannot listen.
int runEchoServer(int port);

}  // namespace twk::e2e
