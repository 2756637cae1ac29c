/*
 * Builds two network namespaces joined by a veth link, removes them again, and runs an OpenVPN
 * server in one of them. Configuration goes mostly through run(), which executes ip and gathers
 * its output. A pair is named by a random token, and setUp() records its creator under that token
 * before making anything, which lets removeStaleNamespaces() clear up after runs that died. Code
 * that enters a namespace itself does so in a short-lived thread, so the caller's thread stays
 * where it is. The server's output handler and its callers share the collected lines under a
 * mutex.
 */
#include "harness/Netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <charconv>
#include <chrono>
#include <csignal>
#include <fstream>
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

// Programs started here get only this environment, so their behaviour does not depend on the
// caller's variables or locale.
const std::vector<std::string> kEnvironment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

// Where each pair's creator is recorded: "<pid> <start time> <PID namespace>" under its token.
const fs::path kCreatorRecords = "/run/twk-e2e";

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Field 22 of /proc/<pid>/stat (the start time in clock ticks); empty when the process is gone.
std::string startTimeOf(const std::string& pid) {
    const std::string stat = readText(fmt::format("/proc/{}/stat", pid));
    // The second field is the program name in parentheses and may itself hold spaces and
    // parentheses, so the split is made after the last one. In "12 (a) b) S 1" the remaining
    // fields begin at S.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Counting begins at 3 because the first word after the name is field 3, the state. Twenty
    // reads later, at i = 22, field holds the start time.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    return field;
}

// The link reads like "pid:[4026531836]", without spaces, so the creator record can be read back
// word by word. It is empty when the link cannot be read.
std::string pidNamespace() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/ns/pid", ec).string();
}

// 48 random bits in hex.
std::string randomToken() {
    uint64_t bits = 0;
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    // A failed or short read falls back to the clock mixed with the process id, which keeps names
    // of parallel runs apart without being random.
    if (fd < 0 || ::read(fd, &bits, sizeof bits) != static_cast<ssize_t>(sizeof bits)) {
        bits = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (static_cast<uint64_t>(::getpid()) << 32);
    }
    if (fd >= 0) ::close(fd);
    // 48 bits are twelve hex digits, padded with zeros. removeStaleNamespaces() relies on that
    // fixed length to recognise a token.
    return fmt::format("{:012x}", bits & 0xffffffffffffULL);
}

// For messages only: arguments are not quoted, so the result is not fit to be run by a shell.
std::string join(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

}  // namespace

// The first executable candidate wins. An empty path means there is none, which
// unavailableReason() reports before tests come to depend on it.
fs::path ipProgram() {
    for (const char* p : {"/usr/bin/ip", "/bin/ip", "/usr/sbin/ip", "/sbin/ip"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return {};
}

// Names the first requirement that is not met; an empty string means the tests can run.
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
    // Counts the streams that have not ended, standard output and standard error.
    int open = 2;
    // Both streams use one serial queue, so their text lands in a single output in order of
    // arrival.
    auto queue = platform::dispatch::serialQueue("e2e-run");
    // Captures locals by reference, so run() must not return while a callback can still come.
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
        // The exit alone is not enough, because output may still be queued. The wait has no time
        // limit: a background process that inherited the pipes holds it up until it closes them.
        cv.wait(g, [&] { return open == 0; });
    }
    // -1 stands for an end without an exit status, so a comparison with 0 still reads as failure.
    result.status = task->exitStatus().value_or(-1);
    return result;
}

void killNamespaceProcesses(const std::string& ns, int signal) {
    RunResult pids = run({ipProgram().string(), "netns", "pids", ns});
    std::istringstream in(pids.output);
    // Reads numbers until the first word that is not one, so an error message from ip yields no
    // pids and nothing is signalled.
    for (pid_t pid; in >> pid;) {
        // The descriptor stays tied to one process: if it exits before the signal is sent, a new
        // process with the same number is not hit.
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) continue;  // gone
        ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0);
        ::close(fd);
    }
}

// A pair is stale only when its recorded creator provably has gone: recorded in this PID namespace,
// and no process of that pid runs, or one with another start time. Pairs of other runs, also those
// started at the same time as this one, are left alone.
std::vector<std::string> removeStaleNamespaces() {
    std::vector<std::string> removed;
    std::error_code ec;
    const std::string ownNamespace = pidNamespace();
    // With the error code given, a missing directory makes an empty loop instead of an exception.
    for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("twk-e2e-")) continue;
        const std::string rest = name.substr(8);
        const size_t dash = rest.find('-');
        // For twk-e2e-0123456789ab-srv the rest after eight characters is 0123456789ab-srv, with
        // the dash at 12. Names of another shape are not touched.
        if (dash != 12) continue;
        const std::string token = rest.substr(0, dash);
        std::istringstream record(readText(kCreatorRecords / token));
        std::string pid, started, pidNs;
        // A missing or incomplete record proves nothing, and a pid from another PID namespace
        // would be looked up in the wrong table; both cases leave the pair alone.
        if (!(record >> pid >> started >> pidNs) || pidNs != ownNamespace) continue;
        if (startTimeOf(pid) == started) continue;  // the creator still runs
        // Deleting only removes the name; a network namespace lives on while processes are in it,
        // so these are ended first.
        killNamespaceProcesses(name, SIGKILL);
        if (run({ipProgram().string(), "netns", "del", name}).status == 0) removed.push_back(name);
        // The second namespace of the pair needs the same record to be judged stale, so the record
        // goes only when both names are gone.
        if (!fs::exists("/run/netns/twk-e2e-" + token + "-srv") && !fs::exists("/run/netns/twk-e2e-" + token + "-cli")) {
            fs::remove(kCreatorRecords / token, ec);
        }
    }
    return removed;
}

// The tables under /proc/<pid>/net are those of that process's network namespace, so pid selects
// which namespace is listed.
std::vector<TcpListener> tcpListeners(const std::string& pid) {
    std::vector<TcpListener> out;
    for (const bool v6 : {false, true}) {
        std::ifstream in(fmt::format("/proc/{}/net/{}", pid, v6 ? "tcp6" : "tcp"));
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            // 0A is the kernel's code for a listening socket.
            if (!(fields >> slot >> local >> remote >> state) || state != "0A") continue;
            const size_t colon = local.find(':');
            if (colon == std::string::npos) continue;
            const std::string hex = local.substr(0, colon);
            // The kernel prints each 32-bit word of the address in host order.
            unsigned char bytes[16] = {};
            // Eight hex digits make one word: an IPv4 address has 1 and an IPv6 address has 4.
            const size_t words = hex.size() / 8;
            if (words != (v6 ? 4u : 1u)) continue;
            for (size_t w = 0; w < words; ++w) {
                // On a little-endian machine 0100007F becomes the bytes 7F 00 00 01 in memory,
                // which is 127.0.0.1.
                uint32_t word = static_cast<uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
                std::memcpy(bytes + w * 4, &word, 4);
            }
            char text[INET6_ADDRSTRLEN] = {};
            ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
            // The port is printed as a plain number, so it needs no swapping: 1F90 is 8080.
            out.push_back({text, static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16))});
        }
    }
    return out;
}

// A socket belongs for good to the namespace it was created in, so the caller can bind or connect
// it from its own. Returns -1 with errno set on failure; the caller owns the descriptor.
int socketInNamespace(const std::string& ns, int domain, int type) {
    int result = -1;
    int err = 0;
    // setns changes only the calling thread, and this thread ends right after, so nothing has to
    // be switched back.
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
    // errno is separate for each thread, so the worker's value is carried over by hand. On success
    // it becomes 0.
    errno = err;
    return result;
}

namespace {

// Writes a file of /proc/sys/net as seen from the namespace, then reads it back.
bool writeInNamespace(const std::string& ns, const std::string& path, const std::string& value) {
    bool ok = false;
    std::thread worker([&] {
        int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0) return;
        if (::setns(nsfd, CLONE_NEWNET) == 0) {
            { std::ofstream(path) << value << "\n"; }
            // The writing stream has been closed by now, so the value has reached the kernel. A
            // failed write is not reported there; it shows up as a different value here.
            std::string back;
            // Reads a single word, so only values without spaces can compare equal.
            std::ifstream(path) >> back;
            ok = back == value;
        }
        ::close(nsfd);
    });
    worker.join();
    return ok;
}

}  // namespace

// Only picks the names; nothing exists in the system until setUp().
NamespacePair::NamespacePair() : token_(randomToken()) {
    server_ = fmt::format("twk-e2e-{}-srv", token_);
    client_ = fmt::format("twk-e2e-{}-cli", token_);
}

NamespacePair::~NamespacePair() { tearDown(); }

std::vector<std::string> NamespacePair::inServer(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {ipProgram().string(), "netns", "exec", server_});
    return argv;
}

std::vector<std::string> NamespacePair::inClient(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {ipProgram().string(), "netns", "exec", client_});
    return argv;
}

// On failure whatever was made has already been taken down and why holds the reason, so the caller
// has nothing to undo.
bool NamespacePair::setUp(std::string* why, bool fullTopology) {
    const std::string ip = ipProgram().string();
    {
        // Who made the pair, so that another run removes it only once its maker has gone.
        std::error_code ec;
        fs::create_directories(kCreatorRecords, ec);
        // Written before the namespaces exist: a pair without a record is never removed as stale,
        // so a creator killed halfway must already have left one.
        const std::string self = std::to_string(::getpid());
        std::ofstream out(kCreatorRecords / token_, std::ios::trunc);
        out << self << ' ' << startTimeOf(self) << ' ' << pidNamespace() << '\n';
    }
    const std::string srvIf(kServerInterface), cliIf(kClientInterface);
    // Set before the first step so that tearDown() also removes a pair that was only half made.
    made_ = true;
    // The order matters: the link needs both namespaces, and the default route is accepted only
    // once the client has an address in the gateway's network and its interface is up. nodad makes
    // the IPv6 addresses usable at once instead of after duplicate detection.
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
    // Stops at the first failing command, since later steps build on earlier ones.
    auto runAll = [&](const std::vector<std::vector<std::string>>& list) {
        for (const auto& step : list) {
            RunResult r = run(step);
            if (r.status != 0) {
                if (why != nullptr) *why = fmt::format("{} -> {}: {}", join(step), r.status, r.output);
                tearDown();
                return false;
            }
        }
        return true;
    };
    if (!runAll(steps)) return false;
    if (fullTopology) {
        const std::string cliDummy(kClientDummy), srvDummy(kServerDummy);
        // A dummy device where the kernel has the module; else a veth whose peer (in srv, without any
        // address, not even a link-local one) keeps it running.
        const bool dummy = run({ip, "-n", client_, "link", "add", cliDummy, "type", "dummy"}).status == 0;
        std::vector<std::vector<std::string>> more;
        // The attempt above is itself the probe, so its failure is not an error. When it succeeds,
        // the client's device already exists and only the server's is left to add.
        if (!dummy) {
            // The client's device has its peer in the server namespace, while both ends of the
            // server's own pair stay there.
            more = {
                {ip, "-n", client_, "link", "add", cliDummy, "type", "veth", "peer", "name", cliDummy + "p", "netns",
                 server_},
                {ip, "-n", server_, "link", "set", cliDummy + "p", "addrgenmode", "none"},
                {ip, "-n", server_, "link", "set", cliDummy + "p", "up"},
                {ip, "-n", server_, "link", "add", srvDummy, "type", "veth", "peer", "name", srvDummy + "p"},
                {ip, "-n", server_, "link", "set", srvDummy + "p", "addrgenmode", "none"},
                {ip, "-n", server_, "link", "set", srvDummy + "p", "up"},
            };
        } else {
            more = {{ip, "-n", server_, "link", "add", srvDummy, "type", "dummy"}};
        }
        // Both variants give the devices the same names, so these steps serve either.
        const std::vector<std::vector<std::string>> addresses = {
            {ip, "-n", client_, "addr", "add", fmt::format("{}/24", kClientDummyAddress), "dev", cliDummy},
            {ip, "-n", client_, "link", "set", cliDummy, "up"},
            {ip, "-n", server_, "addr", "add", fmt::format("{}/24", kStunnelServerAddress), "dev", srvDummy},
            {ip, "-n", server_, "link", "set", srvDummy, "up"},
        };
        // The devices must exist before they get addresses, so the second list runs only if the
        // first succeeded.
        if (!runAll(more) || !runAll(addresses)) return false;
    }
    if (fullTopology && !writeInNamespace(server_, "/proc/sys/net/ipv4/ip_forward", "0")) {
        if (why != nullptr) *why = "could not set ip_forward 0 in " + server_;
        tearDown();
        return false;
    }
    return true;
}

void NamespacePair::tearDown() {
    if (!made_) return;
    // Cleared first, so the destructor does nothing after an explicit call.
    made_ = false;
    for (const std::string& ns : {server_, client_}) {
        // After a setup that failed early one or both names may not exist.
        if (!fs::exists("/run/netns/" + ns)) continue;
        killNamespaceProcesses(ns, SIGKILL);
        run({ipProgram().string(), "netns", "del", ns});
    }
    std::error_code ec;
    // Goes last, so that a run dying during the teardown still leaves the proof another run needs
    // to finish it.
    fs::remove(kCreatorRecords / token_, ec);
}

OpenVPNServer::OpenVPNServer(const NamespacePair& pair, const twk::testpki::Pki& pki, Proto proto,
                             std::filesystem::path logFile, int port)
    : pair_(pair), pki_(pki), proto_(proto), logFile_(std::move(logFile)), port_(port) {}

OpenVPNServer::~OpenVPNServer() {
    // The output handler writes to the log, so the descriptor is closed only after the server has
    // been stopped.
    stop();
    if (logFd_ >= 0) ::close(logFd_);
}

bool OpenVPNServer::start(std::string* why) {
    const bool udp = proto_ == Proto::UDP;
    // The two protocols use different tunnel networks.
    std::vector<std::string> argv = pair_.inServer({
        std::string(kOpenVPNProgram), "--server", std::string(udp ? kTunnelNetwork : kTCPTunnelNetwork),
        "255.255.255.0", "--server-ipv6", std::string(udp ? kTunnelNetwork6 : kTCPTunnelNetwork6), "--topology",
        "subnet", "--proto", udp ? "udp" : "tcp-server",
    });
    // Only the UDP server is bound to one address; the TCP server listens on all addresses of the
    // namespace.
    if (udp) argv.insert(argv.end(), {"--local", std::string(kServerAddress)});
    // A port given to the constructor wins; 0 selects the default of the protocol.
    argv.insert(argv.end(), {
        "--port", std::to_string(port_ != 0 ? port_ : udp ? kOpenVPNPort : kOpenVPNTCPPort), "--dev", "tun", "--dh", "none", "--comp-lzo",
        "--keepalive", "2", "10", "--disable-dco", "--push", "redirect-gateway def1 ipv6", "--verb", "3", "--ca",
        pki_.caFile.string(), "--cert", pki_.serverCertFile.string(), "--key", pki_.serverKeyFile.string(),
    });
    // The log is opened once and appended to, so a later start() continues the same file. If it
    // cannot be opened, the server still runs and the lines are kept only in memory.
    if (!logFile_.empty() && logFd_ < 0) {
        logFd_ = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    }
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
                                    // Chunks can end in the middle of a line, so they pass through
                                    // the splitter. Lines are stored and logged with the mutex
                                    // held, which keeps the file in the same order as lines_.
                                    splitter_.push(bytes, [&](std::string_view line) {
                                        lines_.push_back(platform::utf8::decodeLossy(line));
                                        if (logFd_ >= 0) {
                                            const std::string text = lines_.back() + "\n";
                                            [[maybe_unused]] ssize_t n = ::write(logFd_, text.data(), text.size());
                                        }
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
    // The end of the output is part of the condition, so a server that exits early does not use up
    // the whole wait. started() is then asked again, because the wait may have ended for that
    // reason alone.
    bool ok = changed_.wait_for(g, std::chrono::duration<double>(kStartWait), [&] { return ended_ || started(); }) &&
              started();
    if (!ok && why != nullptr) {
        *why = "server did not start:";
        // The mutex is still held here, so lines_ is read directly; calling lines() would lock it
        // a second time.
        for (const auto& line : lines_) *why += "\n" + line;
    }
    return ok;
}

// Each of the three waits is bounded by 10 s, so the worst case is about 30 s.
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
    // The handler takes the same mutex, so it is released before the task is dropped.
    g.unlock();
    task_.reset();
}

// Returns a copy, so the caller can go through it while the server keeps adding lines.
std::vector<std::string> OpenVPNServer::lines() const {
    std::lock_guard g(mutex_);
    return lines_;
}

}  // namespace twk::e2e
