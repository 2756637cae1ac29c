/*
 * Starts helper servers inside the server namespace and provides the echo server's own main loop.
 * StunnelServer and EchoServer build a command line and a readiness test, and ServerProcess
 * launches the command, collects its output and polls the test until it passes. Output arrives on
 * a dispatch queue while start, stop and lines run on the caller's thread, so the lines and the
 * count of open streams are guarded by one mutex. A stop has to wait for both streams to end
 * before the task is released.
 */
#include "harness/Servers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "platform/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/value.hpp"

namespace twk::e2e {

namespace fs = std::filesystem;

namespace {

constexpr double kStartWait = 30;  // generous bound for a server's start
constexpr double kStopWait = 10;
// With a 30 s start bound this allows about 600 readiness probes at most.
constexpr auto kPoll = std::chrono::milliseconds(50);

}  // namespace

ServerProcess::ServerProcess(fs::path logFile) : logFile_(std::move(logFile)) {}

// The log is closed after stop, because the output handlers write to it.
ServerProcess::~ServerProcess() {
    stop();
    if (logFd_ >= 0) ::close(logFd_);
}

bool ServerProcess::start(const std::vector<std::string>& argv, const std::function<bool(pid_t)>& ready,
                          std::string* why) {
    // Opened once and in append mode, so a second start continues the same log. When the open
    // fails, the lines are still collected in memory.
    if (logFd_ < 0 && !logFile_.empty()) {
        logFd_ = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    }
    platform::TaskSpec spec;
    spec.executable = argv.front();
    spec.arguments.assign(argv.begin() + 1, argv.end());
    spec.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    spec.standardOutput = platform::Stdio::Pipe;
    spec.standardError = platform::Stdio::Pipe;
    spec.umask = 077;
    platform::ErrorPtr error;
    task_ = platform::Task::launch(std::move(spec), &error);
    if (!task_) {
        if (why != nullptr) *why = error ? error->localizedDescription() : "launch failed";
        return false;
    }
    // One count for each of standard output and standard error; set before the handlers are
    // installed, since they decrement it.
    open_ = 2;
    auto queue = platform::dispatch::serialQueue("e2e-server-output");
    for (int slot = 0; slot < 2; ++slot) {
        task_->setOutputHandler(slot == 0 ? platform::Task::Stream::StandardOutput
                                          : platform::Task::Stream::StandardError,
                                queue, [this, slot](std::span<const uint8_t> bytes) {
                                    // Each stream has its own splitter, so a partial line on one
                                    // is never joined to text from the other. An empty span marks
                                    // the end of the stream.
                                    std::lock_guard g(mutex_);
                                    if (bytes.empty()) {
                                        --open_;
                                    } else {
                                        splitter_[slot].push(bytes, [&](std::string_view line) {
                                            lines_.push_back(platform::utf8::decodeLossy(line));
                                            if (logFd_ >= 0) {
                                                const std::string text = lines_.back() + "\n";
                                                [[maybe_unused]] ssize_t n = ::write(logFd_, text.data(), text.size());
                                            }
                                        });
                                    }
                                    changed_.notify_all();
                                });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kStartWait);
    while (std::chrono::steady_clock::now() < deadline) {
        // A server that has already exited cannot become ready, so its output is reported at once
        // instead of after the full bound.
        if (!task_->isRunning()) break;
        // Called without the mutex, so the test may itself read lines().
        if (ready(task_->processIdentifier())) return task_->isRunning();
        std::this_thread::sleep_for(kPoll);
    }
    if (why != nullptr) {
        *why = fmt::format("{} did not become ready:", argv.front());
        // lines() takes the mutex, which must not be held here because it is not recursive.
        for (const auto& line : lines()) *why += "\n" + line;
    }
    return false;
}

// Does nothing when no task is held, so it can be repeated, also by the destructor. The three
// waits of 10 s bound it to about 30 s. The collected lines remain readable afterwards.
void ServerProcess::stop() {
    if (!task_) return;
    if (task_->isRunning()) {
        task_->terminate();
        if (!task_->waitUntilExit(kStopWait)) {
            task_->sendSignal(SIGKILL);
            task_->waitUntilExit(kStopWait);
        }
    }
    // The output handlers refer to this object: wait for the end of the output.
    std::unique_lock g(mutex_);
    changed_.wait_for(g, std::chrono::duration<double>(kStopWait), [&] { return open_ <= 0; });
    g.unlock();
    task_.reset();
}

bool ServerProcess::isRunning() const { return task_ && task_->isRunning(); }

std::vector<std::string> ServerProcess::lines() const {
    std::lock_guard g(mutex_);
    return lines_;
}

bool hasListener(pid_t pid, const std::string& address, int port) {
    for (const TcpListener& l : tcpListeners(std::to_string(pid))) {
        if (l.port == port && (address.empty() || l.address == address)) return true;
    }
    return false;
}

StunnelServer::StunnelServer(const NamespacePair& pair, const twk::testpki::Pki& pki, fs::path dir)
    : pair_(pair), pki_(pki), dir_(std::move(dir)), process_(dir_ / "srv-stunnel.log") {}

bool StunnelServer::start(std::string* why) {
    const fs::path conf = dir_ / "srv-stunnel.conf";
    const std::string text = fmt::format(
        "foreground = yes\npid =\n[e2e]\naccept = {}:{}\nconnect = 127.0.0.1:{}\ncert = {}\nkey = {}\n",
        kStunnelServerAddress, kStunnelServerPort, kOpenVPNTCPPort, pki_.serverCertFile.string(),
        pki_.serverKeyFile.string());
    if (!platform::fs::writeFileAtomically(conf, text, 0600)) {
        if (why != nullptr) *why = "cannot write " + conf.string();
        return false;
    }
    // "ip netns exec" enters the namespace and then executes the program in the same process, so
    // the launched pid shows the server namespace's listeners.
    return process_.start(pair_.inServer({std::string(kStunnelProgram), conf.string()}),
                          [](pid_t pid) { return hasListener(pid, std::string(kStunnelServerAddress), kStunnelServerPort); },
                          why);
}

EchoServer::EchoServer(const NamespacePair& pair, fs::path program, fs::path logFile)
    : pair_(pair), program_(std::move(program)), process_(std::move(logFile)) {}

bool EchoServer::start(std::string* why) {
    // The address is "::" because runEchoServer binds the IPv6 wildcard.
    return process_.start(pair_.inServer({program_.string(), "--echo", std::to_string(kEchoPort)}),
                          [](pid_t pid) { return hasListener(pid, "::", kEchoPort); }, why);
}

// Returns only on failure, with 1; otherwise it serves until the process is killed.
int runEchoServer(int port) {
    int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        std::perror("socket");
        return 1;
    }
    // Turning IPV6_V6ONLY off lets the one socket take IPv4 clients too, as mapped addresses.
    // SO_REUSEADDR allows a restart while old connections linger in TIME_WAIT.
    int no = 0, yes = 1;
    ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        std::perror("bind/listen");
        return 1;
    }
    std::fprintf(stderr, "echo listening on port %d\n", port);
    for (;;) {
        int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
            // ECONNABORTED concerns one client that left before it was accepted, so the listener
            // carries on.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::perror("accept");
            return 1;
        }
        // A thread for each connection keeps a slow client from holding up the others. It captures
        // the descriptor by value and closes it itself, which makes detaching possible.
        std::thread([peer] {
            char buffer[4096];
            for (;;) {
                ssize_t n = ::read(peer, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                ssize_t done = 0;
                // send may take only part of the data: if 1000 of 4096 bytes go out, the next call
                // starts at offset 1000 with 3096 left.
                while (done < n) {
                    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE
                    // would end the whole server.
                    ssize_t w = ::send(peer, buffer + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) break;
                    done += w;
                }
                if (done < n) break;
            }
            ::close(peer);
        }).detach();
    }
}

}  // namespace twk::e2e
