#include "harness/Netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/dispatch.hpp"
#include "platform/value.hpp"

namespace twk::e2e {

namespace fs = std::filesystem;

namespace {

constexpr double kStartWait = 30;  // generous bound for the server's start
constexpr double kStopWait = 10;

const std::vector<std::string> kEnvironment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

std::string join(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

}  // namespace

fs::path ipProgram() {
    for (const char* p : {"/usr/bin/ip", "/bin/ip", "/usr/sbin/ip", "/sbin/ip"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return {};
}

std::string unavailableReason() {
    if (::geteuid() != 0) return "needs root";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
    if (ipProgram().empty()) return "needs iproute2's ip";
    if (::access(std::string(kOpenVPNProgram).c_str(), X_OK) != 0) return "needs /usr/sbin/openvpn";
    return "";
}

RunResult run(const std::vector<std::string>& argv) {
    RunResult result;
    if (argv.empty()) return result;
    platform::TaskSpec spec;
    spec.executable = argv.front();
    spec.arguments.assign(argv.begin() + 1, argv.end());
    spec.environment = kEnvironment;
    spec.standardOutput = platform::Stdio::Pipe;
    spec.standardError = platform::Stdio::Pipe;
    platform::ErrorPtr error;
    auto task = platform::Task::launch(std::move(spec), &error);
    if (!task) {
        result.output = error ? error->localizedDescription() : "launch failed";
        return result;
    }
    std::mutex m;
    std::condition_variable cv;
    int open = 2;
    auto queue = platform::dispatch::serialQueue("e2e-run");
    auto collect = [&](std::span<const uint8_t> bytes) {
        std::lock_guard g(m);
        if (bytes.empty()) {
            --open;
            cv.notify_all();
        } else {
            result.output.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
    };
    task->setOutputHandler(platform::Task::Stream::StandardOutput, queue, collect);
    task->setOutputHandler(platform::Task::Stream::StandardError, queue, collect);
    task->waitUntilExit();
    {
        std::unique_lock g(m);
        cv.wait(g, [&] { return open == 0; });
    }
    result.status = task->exitStatus().value_or(-1);
    return result;
}

void killNamespaceProcesses(const std::string& ns, int signal) {
    RunResult pids = run({ipProgram().string(), "netns", "pids", ns});
    std::istringstream in(pids.output);
    for (pid_t pid; in >> pid;) {
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) continue;  // gone
        ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0);
        ::close(fd);
    }
}

int socketInNamespace(const std::string& ns, int domain, int type) {
    int result = -1;
    int err = 0;
    std::thread worker([&] {
        int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
            err = errno;
        } else {
            result = ::socket(domain, type | SOCK_CLOEXEC, 0);
            if (result < 0) err = errno;
        }
        if (nsfd >= 0) ::close(nsfd);
    });
    worker.join();
    errno = err;
    return result;
}

NamespacePair::NamespacePair()
    : server_(fmt::format("twk-e2e-{}-srv", ::getpid())), client_(fmt::format("twk-e2e-{}-cli", ::getpid())) {}

NamespacePair::~NamespacePair() { tearDown(); }

std::vector<std::string> NamespacePair::inServer(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {ipProgram().string(), "netns", "exec", server_});
    return argv;
}

std::vector<std::string> NamespacePair::inClient(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {ipProgram().string(), "netns", "exec", client_});
    return argv;
}

bool NamespacePair::setUp(std::string* why) {
    const std::string ip = ipProgram().string();
    const std::string srvIf(kServerInterface), cliIf(kClientInterface);
    made_ = true;
    const std::vector<std::vector<std::string>> steps = {
        {ip, "netns", "add", server_},
        {ip, "netns", "add", client_},
        {ip, "-n", server_, "link", "set", "lo", "up"},
        {ip, "-n", client_, "link", "set", "lo", "up"},
        {ip, "-n", server_, "link", "add", srvIf, "type", "veth", "peer", "name", cliIf, "netns", client_},
        {ip, "-n", server_, "addr", "add", fmt::format("{}/24", kServerAddress), "dev", srvIf},
        {ip, "-n", server_, "addr", "add", fmt::format("{}/24", kServerGateway), "dev", srvIf},
        {ip, "-n", server_, "addr", "add", fmt::format("{}/64", kServerAddress6), "dev", srvIf, "nodad"},
        {ip, "-n", client_, "addr", "add", fmt::format("{}/24", kClientAddress), "dev", cliIf},
        {ip, "-n", client_, "addr", "add", fmt::format("{}/64", kClientAddress6), "dev", cliIf, "nodad"},
        {ip, "-n", server_, "link", "set", srvIf, "up"},
        {ip, "-n", client_, "link", "set", cliIf, "up"},
        {ip, "-n", client_, "route", "add", "default", "via", std::string(kServerGateway)},
    };
    for (const auto& step : steps) {
        RunResult r = run(step);
        if (r.status != 0) {
            if (why != nullptr) *why = fmt::format("{} -> {}: {}", join(step), r.status, r.output);
            tearDown();
            return false;
        }
    }
    return true;
}

void NamespacePair::tearDown() {
    if (!made_) return;
    made_ = false;
    for (const std::string& ns : {server_, client_}) {
        if (!fs::exists("/run/netns/" + ns)) continue;
        killNamespaceProcesses(ns, SIGKILL);
        run({ipProgram().string(), "netns", "del", ns});
    }
}

OpenVPNServer::OpenVPNServer(const NamespacePair& pair, const twk::testpki::Pki& pki) : pair_(pair), pki_(pki) {}

OpenVPNServer::~OpenVPNServer() { stop(); }

bool OpenVPNServer::start(std::string* why) {
    std::vector<std::string> argv = pair_.inServer({
        std::string(kOpenVPNProgram), "--server", std::string(kTunnelNetwork), "255.255.255.0", "--server-ipv6",
        std::string(kTunnelNetwork6), "--topology", "subnet", "--proto", "udp", "--local", std::string(kServerAddress),
        "--port", std::to_string(kOpenVPNPort), "--dev", "tun", "--dh", "none", "--comp-lzo", "--keepalive", "2", "10",
        "--disable-dco", "--push", "redirect-gateway def1 ipv6", "--verb", "3", "--ca", pki_.caFile.string(), "--cert",
        pki_.serverCertFile.string(), "--key", pki_.serverKeyFile.string(),
    });
    platform::TaskSpec spec;
    spec.executable = argv.front();
    spec.arguments.assign(argv.begin() + 1, argv.end());
    spec.environment = kEnvironment;
    spec.standardOutput = platform::Stdio::Pipe;
    spec.umask = 077;
    platform::ErrorPtr error;
    task_ = platform::Task::launch(std::move(spec), &error);
    if (!task_) {
        if (why != nullptr) *why = error ? error->localizedDescription() : "launch failed";
        return false;
    }
    task_->setOutputHandler(platform::Task::Stream::StandardOutput, platform::dispatch::serialQueue("e2e-server"),
                            [this](std::span<const uint8_t> bytes) {
                                std::lock_guard g(mutex_);
                                if (bytes.empty()) {
                                    ended_ = true;
                                } else {
                                    splitter_.push(bytes, [&](std::string_view line) {
                                        lines_.push_back(platform::utf8::decodeLossy(line));
                                    });
                                }
                                changed_.notify_all();
                            });
    std::unique_lock g(mutex_);
    auto started = [&] {
        for (const auto& line : lines_) {
            if (line.ends_with("Initialization Sequence Completed")) return true;
        }
        return false;
    };
    bool ok = changed_.wait_for(g, std::chrono::duration<double>(kStartWait), [&] { return ended_ || started(); }) &&
              started();
    if (!ok && why != nullptr) {
        *why = "server did not start:";
        for (const auto& line : lines_) *why += "\n" + line;
    }
    return ok;
}

void OpenVPNServer::stop() {
    if (!task_) return;
    if (task_->isRunning()) {
        task_->terminate();
        if (!task_->waitUntilExit(kStopWait)) {
            task_->sendSignal(SIGKILL);
            task_->waitUntilExit(kStopWait);
        }
    }
    // The output handler refers to this object: wait for the end of the output.
    std::unique_lock g(mutex_);
    changed_.wait_for(g, std::chrono::duration<double>(kStopWait), [&] { return ended_; });
    g.unlock();
    task_.reset();
}

std::vector<std::string> OpenVPNServer::lines() const {
    std::lock_guard g(mutex_);
    return lines_;
}

}  // namespace twk::e2e
