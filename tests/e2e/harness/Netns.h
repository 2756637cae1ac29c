#pragma once

// The end-to-end harness: two network namespaces joined by a veth pair, and a UDP OpenVPN server in
// one of them. Programs run from argument vectors (never a shell); teardown removes every namespace and
// process it made, also after a failed set-up.

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pki/Pki.h"
#include "platform/line_splitter.hpp"
#include "platform/task.hpp"

namespace twk::e2e {

// Topology names and addresses.
inline constexpr std::string_view kServerInterface{"twks0"};
inline constexpr std::string_view kClientInterface{"twkc0"};
inline constexpr std::string_view kServerAddress{"198.18.0.2"};
inline constexpr std::string_view kServerGateway{"198.18.0.254"};
inline constexpr std::string_view kServerAddress6{"fd00:18::2"};
inline constexpr std::string_view kClientAddress{"198.18.0.1"};
inline constexpr std::string_view kClientAddress6{"fd00:18::1"};
inline constexpr int kOpenVPNPort = 1194;
// The server's tunnel networks.
inline constexpr std::string_view kTunnelNetwork{"198.18.8.0"};
inline constexpr std::string_view kTunnelNetwork6{"fd00:8::/64"};

inline constexpr std::string_view kOpenVPNProgram{"/usr/sbin/openvpn"};
inline constexpr std::string_view kStunnelProgram{"/usr/bin/stunnel"};

// The rest of the full topology: a second active device in cli, the relay server's address in srv,
// the TCP server's tunnel networks and the echo port.
inline constexpr std::string_view kClientDummy{"twkd0"};
inline constexpr std::string_view kClientDummyAddress{"198.18.2.1"};
inline constexpr std::string_view kServerDummy{"twks1"};
inline constexpr std::string_view kStunnelServerAddress{"198.18.3.2"};
inline constexpr int kStunnelServerPort = 12443;
inline constexpr int kOpenVPNTCPPort = 1195;
inline constexpr std::string_view kTCPTunnelNetwork{"198.18.9.0"};
inline constexpr std::string_view kTCPTunnelNetwork6{"fd00:9::/64"};
inline constexpr int kEchoPort = 7777;

// The iproute2 program.
std::filesystem::path ipProgram();

// Why the harness cannot run here, or "" when it can: root, /dev/net/tun, ip and openvpn.
std::string unavailableReason();

struct RunResult {
    int status = -1;     // exit status; -1 when it did not run or was killed
    std::string output;  // standard output and standard error, in order
};
// Runs argv (argv[0] an absolute path) with only PATH in its environment and waits for its end.
RunResult run(const std::vector<std::string>& argv);

// Signals every process of the namespace through pidfds.
void killNamespaceProcesses(const std::string& ns, int signal);

// Deletes twk-e2e-<pid>-* namespaces whose pid no longer exists (left by a run that crashed), after
// killing what runs in them. Returns the names deleted.
std::vector<std::string> removeStaleNamespaces();

// A TCP listener as /proc/<pid>/net/tcp{,6} shows it (the network namespace of that process).
struct TcpListener {
    std::string address;  // inet_ntop text: "127.0.0.1", "::", ...
    int port = 0;
};
// The listening sockets of the pid's network namespace; "self" for the caller's.
std::vector<TcpListener> tcpListeners(const std::string& pid = "self");

// A socket made inside the namespace (it stays there); -1 with errno on failure.
int socketInNamespace(const std::string& ns, int domain, int type);

// twk-e2e-<pid>-srv and twk-e2e-<pid>-cli, lo up in both, twks0 (srv) <-> twkc0 (cli) made inside
// them: srv 198.18.0.2/24, 198.18.0.254/24, fd00:18::2/64; cli 198.18.0.1/24, fd00:18::1/64, default
// route via 198.18.0.254. IPv6 addresses are nodad.
class NamespacePair {
public:
    NamespacePair();
    ~NamespacePair();
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    // Makes the pair; on failure removes what it made and says why. The full topology adds the dummy
    // twkd0 (cli, 198.18.2.1/24), the dummy twks1 (srv, 198.18.3.2/24) and ip_forward 0 in srv.
    bool setUp(std::string* why, bool fullTopology = false);
    // Ends every process in both namespaces and deletes them; safe to call more than once.
    void tearDown();

    const std::string& server() const { return server_; }
    const std::string& client() const { return client_; }

    // argv prefixed with "ip netns exec <ns>".
    std::vector<std::string> inServer(std::vector<std::string> argv) const;
    std::vector<std::string> inClient(std::vector<std::string> argv) const;

private:
    std::string token_;  // 48 random bits: "twk-e2e-<token>-srv" and "-cli"
    std::string server_, client_;
    bool made_ = false;
};

// An OpenVPN server in the server namespace, with the PKI's server certificate: UDP on 198.18.0.2:1194
// (pools 198.18.8.0/24, fd00:8::/64) or TCP on every address, port 1195 (198.18.9.0/24, fd00:9::/64).
// A port other than 0 replaces the default one. Its output is copied line by line to the log file when
// one is given.
class OpenVPNServer {
public:
    enum class Proto { UDP, TCP };
    OpenVPNServer(const NamespacePair& pair, const twk::testpki::Pki& pki, Proto proto = Proto::UDP,
                  std::filesystem::path logFile = {}, int port = 0);
    ~OpenVPNServer();
    OpenVPNServer(const OpenVPNServer&) = delete;
    OpenVPNServer& operator=(const OpenVPNServer&) = delete;

    // Starts it and waits (bounded) for "Initialization Sequence Completed"; false with the reason.
    bool start(std::string* why);
    // SIGTERM, a bounded wait, then SIGKILL.
    void stop();
    std::vector<std::string> lines() const;

private:
    const NamespacePair& pair_;
    const twk::testpki::Pki& pki_;
    const Proto proto_;
    const std::filesystem::path logFile_;
    const int port_;
    int logFd_ = -1;
    platform::TaskPtr task_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    platform::LineSplitter splitter_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

}  // namespace twk::e2e
