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

    // Makes the pair; on failure removes what it made and says why.
    bool setUp(std::string* why);
    // Ends every process in both namespaces and deletes them; safe to call more than once.
    void tearDown();

    const std::string& server() const { return server_; }
    const std::string& client() const { return client_; }

    // argv prefixed with "ip netns exec <ns>".
    std::vector<std::string> inServer(std::vector<std::string> argv) const;
    std::vector<std::string> inClient(std::vector<std::string> argv) const;

private:
    std::string server_, client_;
    bool made_ = false;
};

// The UDP OpenVPN server in the server namespace, with the PKI's server certificate.
class OpenVPNServer {
public:
    OpenVPNServer(const NamespacePair& pair, const twk::testpki::Pki& pki);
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
    platform::TaskPtr task_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    platform::LineSplitter splitter_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

}  // namespace twk::e2e
