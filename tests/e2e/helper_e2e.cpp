// The helper end to end. The outer part (host namespaces) builds the two network namespaces, the PKI
// and the servers, then runs this program again as `--inner` inside the client namespace and a new PID
// namespace, where every test starts its own helper and talks to it through the real socket.

#include <gtest/gtest.h>

#include <poll.h>

#include <sys/inotify.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>
#include <iostream>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crossproject_shared/TWKCtlContract.h"
#include "harness/Helper.h"
#include "harness/Inner.h"
#include "harness/Netns.h"
#include "harness/Outer.h"
#include "harness/Runner.h"
#include "harness/Servers.h"
#include "netprefs/LockHolder.h"
#include "pki/Pki.h"
#include "platform/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/task.hpp"
#include "platform/uuid.hpp"
#include "platform/value.hpp"
#include "platform/xpc/Wire.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using twk::e2e::HelperProcess;
using twk::e2e::TestClient;
using twk::e2e::kRootVariable;
using twk::e2e::passedEnvironment;
using twk::e2e::selfExecutable;
// pollUntil and waitForFileChange return as soon as their condition holds, so a larger bound here
// makes a failing run slower and leaves a passing one as it is.
constexpr double kWait = 10;       // liveness bound for a reply or a push
constexpr double kRunningWait = 30;  // liveness bound for an OpenVPN connection

// Names below the run's root folder. outerMain gives the UDP, TCP and echo servers these names
// itself, while StunnelServer receives just the folder, so the stunnel name has to agree with the
// one the harness uses.
constexpr std::string_view kServerLogs[] = {"srv-udp.log", "srv-tcp.log", "srv-stunnel.log", "srv-echo.log"};

// ---- The inner part ----

fs::path testRoot() {
    // An unset variable gives an empty path, which SetUp turns into a failure. Without that check
    // the case folders and the client copies would resolve against the current directory.
    const char* root = std::getenv(kRootVariable);
    return root != nullptr ? fs::path(root) : fs::path();
}

// When the launch fails, status is empty and output holds the error text in place of program
// output, so callers can print output in both cases.
struct ProgramRun {
    std::optional<int> status;
    std::string output;
};

// Runs a program with its standard input closed and waits (bounded) for its end and its output.
ProgramRun runProgram(const std::vector<std::string>& argv, double wait = 60) {
    // Shared between this function and the output handler on its own queue. It is held by
    // shared_ptr, because a handler call can still come after the function has given up waiting
    // and returned.
    struct Box {
        std::mutex mutex;
        std::condition_variable cv;
        std::string out;
        bool ended = false;
    };
    auto box = std::make_shared<Box>();
    platform::TaskSpec spec;
    spec.executable = argv.front();
    spec.arguments.assign(argv.begin() + 1, argv.end());
    spec.environment = passedEnvironment();
    // The pipe is what feeds the handler below; the program's result is judged from this text
    // together with the exit status.
    spec.standardOutput = platform::Stdio::Pipe;
    platform::ErrorPtr error;
    auto task = platform::Task::launch(std::move(spec), &error);
    if (!task) return {std::nullopt, error ? error->localizedDescription() : "launch failed"};
    task->setOutputHandler(platform::Task::Stream::StandardOutput, platform::dispatch::serialQueue("e2e-program"),
                           [box](std::span<const uint8_t> bytes) {
                               std::lock_guard g(box->mutex);
                               // An empty span marks the end of the stream. It sets a flag rather
                               // than adding text, so that the final wait can tell complete output
                               // from output that is still on its way.
                               if (bytes.empty()) {
                                   box->ended = true;
                               } else {
                                   box->out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                               }
                               box->cv.notify_all();
                           });
    // The bound applies three times in the worst case: for the normal end, for the end after
    // SIGKILL and for the end of the output. With the default of 60 a stuck program can hold the
    // caller for about 180 seconds.
    if (!task->waitUntilExit(wait)) {
        task->sendSignal(SIGKILL);
        task->waitUntilExit(wait);
    }
    std::unique_lock g(box->mutex);
    // The exit and the last bytes arrive separately, so an exit status alone does not mean that
    // the output is complete. A descendant that keeps the pipe open makes this wait run to its
    // bound, and the text read so far is returned.
    box->cv.wait_for(g, std::chrono::duration<double>(wait), [&] { return box->ended; });
    return {task->exitStatus(), box->out};
}

// The store keeps the current set as a path, and the id is what follows the six characters of the
// prefix: "/Sets/ABC" gives "ABC". A missing value or another form gives nullopt.
std::optional<std::string> currentSetID(const Value& store) {
    auto current = platform::json::asString(store, "CurrentSet");
    if (!current || !current->starts_with("/Sets/")) return std::nullopt;
    return current->substr(6);
}

// The result points into the store passed in, so the caller must keep that store in a variable
// while it uses the set. Null means that there is no current set or that it names one that is not
// there.
const Value* currentSet(const Value& store) {
    auto id = currentSetID(store);
    if (!id) return nullptr;
    const Value* sets = platform::json::find(store, "Sets");
    return sets != nullptr ? platform::json::find(*sets, *id) : nullptr;
}

// ---- OpenVPN plans ----

std::string readText(const fs::path& file) {
    // Reads to the end instead of asking for the size, since files under /proc report a size of
    // zero. A file that cannot be opened gives an empty string, which processesNamed and
    // processGone rely on when a process ends meanwhile.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Selects the remote lines in planText, the relay arguments in connectArguments and the extra
// relay checks in the connection test.
enum class PlanKind { UDP, TCP, Stunnel };

// One row of the connection test: the plan to send and what must be seen once it runs. The remotes
// are compared with the status reply as a list, so their order counts.
struct Plan {
    const char* name;
    PlanKind kind;
    const char* pool4;  // address prefix of the plan's IPv4 pool
    const char* pool6;  // and of its IPv6 pool
    const char* echo;   // the server's tunnel address
    std::vector<std::string> remotes;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// Plan. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Plan& plan, std::ostream* out) { *out << plan.name; }

const std::vector<Plan>& plans() {
    // Built on the first call, so the parameter generator can use it without depending on
    // initialisation order, and not destroyed at exit. The stunnel row expects the TCP server's
    // pools and echo address, because the relay ends at that server's port, 1195.
    static const auto* p = new std::vector<Plan>{
        {"udp", PlanKind::UDP, "198.18.8.", "fd00:8::", "198.18.8.1", {"198.18.0.2"}},
        {"tcp", PlanKind::TCP, "198.18.9.", "fd00:9::", "198.18.9.1", {"198.18.0.2"}},
        {"stunnel", PlanKind::Stunnel, "198.18.9.", "fd00:9::", "198.18.9.1", {"127.0.0.1", "localhost"}},
    };
    return *p;
}

// The plan text: client lines, remote-cert-tls server, the inline blocks. withRoute false drops the
// relay's route line (the control run).
std::string planText(const fs::path& root, PlanKind kind, bool withRoute = true) {
    std::string text = "client\n";
    switch (kind) {
        case PlanKind::UDP:
            // silentPlanText looks for this remote line by its exact text, newline included, and
            // replaces it. A change here has to be made there as well.
            text += "remote 198.18.0.2 1194\ndev tun\nproto udp\n";
            break;
        case PlanKind::TCP:
            text += "remote 198.18.0.2 1195\ndev tun\nproto tcp\n";
            break;
        case PlanKind::Stunnel:
            // Both lines lead to the relay's listener on loopback, once by address and once by
            // name. The status reply must list the two in this order, as the stunnel row of the
            // plans does.
            text += "remote 127.0.0.1 4178\nremote localhost 4178\n";
            // Sends the relay server's single address through the gateway that was there before
            // the tunnel, so that the relay's own connection stays outside the tunnel it carries.
            // StunnelPlanWithoutItsRouteLoops leaves the line out to show the difference.
            if (withRoute) text += "route 198.18.3.2 255.255.255.255 net_gateway\n";
            text += "dev tun\nproto tcp\n";
            break;
    }
    text += "resolv-retry infinite\nnobind\npersist-key\npersist-tun\ncomp-lzo\nverb 3\nremote-cert-tls server\n";
    // The closing tag must start a line of its own, so this and the two blocks below depend on the
    // PEM files ending in a newline. A missing file would give an empty block here, without an
    // error at this point.
    text += "<ca>\n" + readText(root / "pki/ca.crt") + "</ca>\n";
    text += "<cert>\n" + readText(root / "pki/client.crt") + "</cert>\n";
    text += "<key>\n" + readText(root / "pki/client.key") + "</key>\n";
    return text;
}

// The relay is requested by the stunnelhost key together with a real port; without a relay the key
// is absent and the port is -1. connectToRunning decides by that key whether a relay certificate
// has to be made first. The trigger flag arms the kill switch for a dropped connection.
Value connectArguments(const fs::path& root, PlanKind kind, bool trigger = false, bool withRoute = true) {
    Value args = {{"confstr", planText(root, kind, withRoute)}, {"killswitchtrigger", trigger}};
    if (kind == PlanKind::Stunnel) {
        args["stunnelhost"] = std::string(twk::e2e::kStunnelServerAddress);
        args["stunnelport"] = twk::e2e::kStunnelServerPort;
    } else {
        args["stunnelport"] = -1;
    }
    return args;
}

// Polls every 50 ms until the predicate holds; false after the wait.
bool pollUntil(const std::function<bool()>& done, double wait = kWait) {
    // The predicate is tested before the deadline, so it runs at least once even with a wait of
    // zero, and once more after the last sleep. The steady clock keeps changes of the system time
    // out of the bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Addresses of tun devices in this (the client) namespace.
std::vector<std::string> tunAddresses() {
    std::vector<std::string> out;
    ProgramRun run = runProgram({twk::e2e::ipProgram().string(), "-o", "addr", "show"});
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);) {
        // With -o, ip prints one address per line, beginning with index, device, family and
        // address. A line starting "7: tun0 inet" therefore puts tun0 in device and inet in
        // family, and the fourth field is the address.
        std::istringstream fields(line);
        std::string index, device, family, address;
        fields >> index >> device >> family >> address;
        if (device.starts_with("tun") && (family == "inet" || family == "inet6")) {
            // Cuts the prefix length, so an address ending in "/24" loses those three characters.
            // Without a slash find returns npos and the whole field is kept, which is how the
            // local address of a point-to-point link is printed.
            out.push_back(address.substr(0, address.find('/')));
        }
    }
    return out;
}

// Prefixes should end at a separator, as those in plans() do: "198.18.8." cannot match an address
// whose third number is 80, while the same text without its last dot could.
bool hasTunAddress(const std::string& prefix) {
    for (const auto& a : tunAddresses()) {
        if (a.starts_with(prefix)) return true;
    }
    return false;
}

// Sends a few bytes to the echo server and reads them back.
bool echoes(const std::string& address) {
    // IPv4 is enough here: the echo addresses in plans() are IPv4, and the IPv6 pool is checked
    // separately through the addresses of the tun device.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(twk::e2e::kEchoPort);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    // Bounds the calls on this socket. On Linux the send timeout covers connect too, so a tunnel
    // that swallows packets costs about ten seconds here rather than the kernel's much longer
    // connect timeout.
    timeval tv{static_cast<time_t>(kWait), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const std::string message = "tarnwick end to end";
    // Success needs the whole message to be accepted by one send, which is expected for its 19
    // bytes. MSG_NOSIGNAL turns a connection that has gone away into an error result instead of a
    // SIGPIPE.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
    std::string back;
    // TCP may return the echo in pieces, so reading goes on until the full length is there. End of
    // stream, an error or the receive timeout ends the loop early, and the comparison below then
    // fails.
    while (ok && back.size() < message.size()) {
        char buffer[256];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        back.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok && back == message;
}

// A snapshot: the process may have ended, and its pid may even belong to another one, by the time
// the caller uses it.
struct ProcessInfo {
    pid_t pid = 0;
    std::string cmdline;  // arguments joined by spaces
};

// Processes of this PID namespace whose name is `name`.
std::vector<ProcessInfo> processesNamed(const std::string& name) {
    std::vector<ProcessInfo> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        // Folders of processes are named by their number alone; other entries such as "self" or
        // "meminfo" are skipped here, before std::stol would throw on them.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends after the folder was listed reads as empty text and does not match.
        // The kernel keeps at most 15 characters of the name, so a longer name passed in could not
        // be found.
        std::string comm = readText(entry.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm != name) continue;
        std::string cmdline = readText(entry.path() / "cmdline");
        // In cmdline an argument ends in a NUL byte, so the text can be searched across arguments,
        // as in "--setenv-safe twkuuid", and ends in a space. A zombie still has its comm but an
        // empty cmdline, so it is listed here with no arguments until it is reaped.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        out.push_back({static_cast<pid_t>(std::stol(pid)), cmdline});
    }
    return out;
}

// The states these tests look for: 2 once the tunnel runs, 10 followed by 7 for a stop, and 6
// after a drop that tripped the kill switch. The uuid keeps pushes of other instances out.
bool isStatusPush(const TestClient::Push& p, const std::string& uuid, int status) {
    return p.name == kTWKCtlPushOpenVPNStatusUpdate && p.data.value("uuid", "") == uuid &&
           platform::json::asInt(p.data, "status") == status;
}

// Looks for the text anywhere in the line, since OpenVPN may put a timestamp or other words before
// the message.
bool isLinePush(const TestClient::Push& p, const std::string& uuid, std::string_view text) {
    return p.name == kTWKCtlPushOpenVPNLine && p.data.value("uuid", "") == uuid &&
           p.data.value("line", "").find(text) != std::string::npos;
}

// Records the bundle folder (the runner requires one) and, for the relay, makes its certificate, then
// connect-openvpn and the status push 2 for its UUID; "" (and a failure) when it did not get there.
std::string connectToRunning(const fs::path& root, TestClient& client, const Value& args,
                             std::chrono::steady_clock::time_point* repliedAt = nullptr) {
    TestClient::Reply bundle = client.send(kTWKCtlCommandSetAppBundlePath, Value{{"path", (root / "bundle").string()}});
    EXPECT_TRUE(bundle.answered && bundle.error == nullptr);
    // The presence of this key, not the plan kind, decides about the certificate step. It has to
    // come before connect-openvpn, because the relay is started as part of that command and needs
    // its certificate by then.
    if (args.contains("stunnelhost")) {
        TestClient::Reply install = client.send(kTWKCtlCommandMasterInstall, Value::object(), kRunningWait);
        EXPECT_TRUE(install.answered && install.error == nullptr)
            << (install.error ? install.error->localizedDescription() : "");
    }
    TestClient::Reply r = client.send(kTWKCtlCommandConnectOpenVPN, args, kRunningWait);
    // Taken at the reply and not at status 2, because the arming time counts from the start of the
    // instance. The start lies before the reply, so a delay added to this moment is at least as
    // long when measured from the start.
    if (repliedAt != nullptr) *repliedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.error, nullptr) << (r.error ? r.error->localizedDescription() : "");
    const Value reply = r.reply.value_or(Value());
    const std::string uuid = reply.value("uuid", "");
    EXPECT_FALSE(uuid.empty()) << platform::json::dump(reply);
    // The reply comes while the instance is still connecting, which is state 3. That it runs is
    // reported later by a push with status 2, and that push is awaited below.
    EXPECT_EQ(platform::json::asInt(reply, "state"), 3) << platform::json::dump(reply);
    if (uuid.empty()) return "";
    const bool running = client.waitFor(
        [&](const auto& pushes) {
            // findPush returns an index, or a negative number when nothing matches. The comparison
            // must include zero, since the wanted push can be the first in the list.
            return twk::e2e::findPush(pushes, [&](const TestClient::Push& p) { return isStatusPush(p, uuid, 2); }) >= 0;
        },
        kRunningWait);
    EXPECT_TRUE(running) << "no status 2 for " << uuid;
    return running ? uuid : "";
}

// How many of the kill switch's two tables this network namespace holds.
int killSwitchTables() {
    // Counting the tables separately lets a half-loaded kill switch show up as 1, which is neither
    // the 2 expected after a trip nor the 0 expected once it is off.
    const std::string out = twk::e2e::run({"/usr/sbin/nft", "list", "tables"}).output;
    return (out.find("table inet tarnwick_killswitch") != std::string::npos ? 1 : 0) +
           (out.find("table arp tarnwick_killswitch") != std::string::npos ? 1 : 0);
}

// accept_ra, autoconf and disable_ipv6 of twkc0 and twkd0.
std::map<std::string, std::string> ipv6Sysctls() {
    std::map<std::string, std::string> values;
    // The values keep their trailing newline and a missing file reads as empty, so the map is
    // meant for comparing a snapshot taken before with one taken after, not for reading single
    // settings.
    for (const char* device : {"twkc0", "twkd0"}) {
        for (const char* key : {"accept_ra", "autoconf", "disable_ipv6"}) {
            values[fmt::format("{}/{}", device, key)] = readText(fmt::format("/proc/sys/net/ipv6/conf/{}/{}", device, key));
        }
    }
    return values;
}

// The device's global IPv6 addresses as "address/prefix", with " tentative" when so.
std::vector<std::string> globalIPv6(const std::string& device) {
    const auto listed = twk::e2e::run({twk::e2e::ipProgram().string(), "-j", "-6", "addr", "show", "dev", device, "scope", "global"});
    std::vector<std::string> out;
    auto parsed = platform::json::parse(listed.output, nullptr);
    // Output that cannot be parsed becomes an entry of its own. An empty list would look like a
    // device without addresses, which is exactly what a caller expects of twkd0.
    if (!parsed || !parsed->is_array()) return {"unreadable: " + listed.output};
    for (const Value& link : *parsed) {
        for (const Value& info : link.value("addr_info", Value::array())) {
            if (info.value("family", "") != "inet6") continue;
            // An address still in duplicate address detection gets a suffix, so "fd00:18::1/64
            // tentative" does not equal the plain address a test expects.
            out.push_back(fmt::format("{}/{}{}", info.value("local", ""), info.value("prefixlen", 0),
                                      info.value("tentative", false) ? " tentative" : ""));
        }
    }
    // Sorted so that a comparison does not depend on the order in which ip lists the addresses.
    std::sort(out.begin(), out.end());
    return out;
}

// processesNamed also lists zombies, so this needs the processes to be reaped as well as ended.
// Use it with pollUntil, as reaping may lag a little behind a reply.
bool noProcessesLeft() { return processesNamed("openvpn").empty() && processesNamed("stunnel").empty(); }

// One helper and one client per case. SetUp starts the helper in a case folder of its own before
// it makes the client; TearDown prints the logs of a failed case, ends the client and then the
// helper, and clears the tables and processes that can outlive them. Cases share the network
// namespace and the servers, so whatever a case changes there must be undone.
class HelperE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Numbers the case folders within this process: case-0, case-1 and so on. A case thus
        // starts without the state files of the one before it, and earlier folders stay in place
        // for the search in filesContaining.
        static std::atomic<int> counter{0};
        root_ = testRoot();
        ASSERT_FALSE(root_.empty()) << "run through the outer part";
        // The list holds the executables the helper is to accept: this program and one client
        // copy. The second copy is left out on purpose, as the refusal test needs an executable
        // that is not listed.
        helper_ = std::make_unique<HelperProcess>(TWK_CTL_PROGRAM, root_ / fmt::format("case-{}", counter++),
                                                  std::vector<fs::path>{selfExecutable(), clientCopy()});
        std::string why;
        ASSERT_TRUE(helper_->start(&why)) << why;
        client_ = std::make_unique<TestClient>(helper_->socket());
    }

    void TearDown() override {
        // Printed before anything is stopped, because the error output and the pushes are read
        // from objects that the lines below end or destroy. The null checks cover a SetUp that
        // failed halfway.
        if (HasFailure()) {
            if (helper_) {
                std::cout << "---- helper log (last 200 lines) ----\n" << twk::e2e::tail(helper_->logFile());
                std::cout << "---- helper standard error ----\n" << helper_->standardError();
            }
            for (std::string_view name : kServerLogs) {
                std::cout << "---- " << name << " (last 200 lines) ----\n" << twk::e2e::tail(root_ / name);
            }
            if (client_) std::cout << "---- pushes ----\n" << client_->describePushes();
            std::cout.flush();
        }
        // The client goes before the helper, so it does not see the helper's stop as a lost
        // connection.
        client_.reset();
        if (helper_) helper_->stop();
        // A kill switch a case left on (its tables outlive the helper) must not meet the next case.
        for (const char* family : {"inet", "arp"}) {
            // In most cases no such table is left and the command simply fails; the result is
            // ignored for that reason.
            twk::e2e::run({"/usr/sbin/nft", "delete", "table", family, "tarnwick_killswitch"});
        }
        // Whatever the helper left behind in this PID namespace ends here, so that no test sees another's.
        for (const char* name : {"openvpn", "stunnel"}) {
            for (const auto& p : processesNamed(name)) ::kill(p.pid, SIGKILL);
        }
        // SIGKILL takes effect a moment later, and a killed process stays visible in /proc until
        // it is reaped, so the check polls instead of looking once.
        EXPECT_TRUE(pollUntil([] { return processesNamed("openvpn").empty() && processesNamed("stunnel").empty(); }));
    }

    // This and otherCopy are copies of one program under two paths, so a difference in how the
    // helper treats them comes from the path and not from what the program does.
    fs::path clientCopy() const { return root_ / "bin/twk_e2e_client"; }
    fs::path otherCopy() const { return root_ / "bin/other_client"; }

    // The reply dictionary; a failure when there was none.
    Value call(std::string_view command, const Value* args = nullptr) {
        // A null pointer sends the command without a data part, which is not the same request as
        // one with an empty object. The bound is 30 seconds, and an error reply counts as a test
        // failure, so a test that expects an error must use the client's send directly.
        TestClient::Reply r = client_->send(command, args, kWait * 3);
        EXPECT_TRUE(r.answered) << command;
        EXPECT_EQ(r.error, nullptr) << command << ": " << (r.error ? r.error->localizedDescription() : "");
        return r.reply.value_or(Value());
    }
    // Lets a test pass a temporary value: it lives until the full call has ended, and so does the
    // pointer taken from it here.
    Value call(std::string_view command, const Value& args) { return call(command, &args); }

    fs::path root_;
    std::unique_ptr<HelperProcess> helper_;
    std::unique_ptr<TestClient> client_;
};

using helper_e2e = HelperE2eTest;

// Switches the kill switch on and off over the socket and compares three views of it: the reply,
// the push to the client and the preferences store.
TEST_F(helper_e2e, VersionAndKillSwitchOverTheRealSocket) {
    EXPECT_EQ(call(kTWKCtlCommandGetVersion), (Value{{"version", 6967}}));
    // The kill-switch command reads when its object is empty and switches when it has an "onoff"
    // key, so this line reports the state without changing it.
    EXPECT_EQ(call(kTWKCtlCommandKillSwitch, Value::object()), (Value{{"killswitch", false}}));

    // On: the store's current set becomes the kill-switch location of the fixture set, with no
    // service, and every client hears of it.
    EXPECT_EQ(call(kTWKCtlCommandKillSwitch, Value{{"onoff", true}}), (Value{{"killswitch", true}}));
    EXPECT_TRUE(client_->waitFor(
        [](const auto& pushes) {
            return twk::e2e::findPush(pushes, [](const TestClient::Push& p) {
                       return p.name == kTWKCtlPushKillSwitchChanged && p.data == Value{{"onoff", true}};
                   }) >= 0;
        },
        kWait));
    Value store = helper_->store();
    const Value* set = currentSet(store);
    ASSERT_NE(set, nullptr) << platform::json::dump(store);
    // The name of the kill-switch location carries the id of the set that was current before. The
    // later switch-off must come back to exactly that set.
    EXPECT_EQ(platform::json::asString(*set, "UserDefinedName").value_or(""),
              "Tarnwick kill switch:" + helper_->setID());
    EXPECT_TRUE((*set)["Network"]["Global"]["IPv4"]["ServiceOrder"].empty()) << platform::json::dump(*set);
    EXPECT_EQ(call(kTWKCtlCommandKillSwitch, Value::object()).value("killswitch", false), true);

    // Off: the fixture set is current again.
    EXPECT_EQ(call(kTWKCtlCommandKillSwitch, Value{{"onoff", false}}), (Value{{"killswitch", false}}));
    EXPECT_TRUE(client_->waitFor(
        [](const auto& pushes) {
            return twk::e2e::findPush(pushes, [](const TestClient::Push& p) {
                       return p.name == kTWKCtlPushKillSwitchChanged && p.data == Value{{"onoff", false}};
                   }) >= 0;
        },
        kWait));
    // Compares the id and not just the name, so a new set that merely looks like the fixture's
    // would not pass.
    EXPECT_EQ(currentSetID(helper_->store()), helper_->setID());
}

// Works as readText does: the whole file, or an empty string if it cannot be opened, so a log that
// does not exist yet counts as one without matches.
std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits, without polling, until the test holds: inotify on the file's folder, re-armed before each look.
bool waitForFileChange(const std::filesystem::path& file, const std::function<bool()>& test, double seconds = kWait) {
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // Without inotify there is nothing to wait on, so the condition gets a single look.
    if (fd < 0) return test();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool held = false;
    for (;;) {
        ::inotify_add_watch(fd, file.parent_path().c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE);
        // The look comes after the watch is set. A change between this test and the poll below is
        // then already queued and wakes the poll at once; in the opposite order it could be
        // missed. Adding the same folder again updates its watch instead of making a second one.
        if (test()) {
            held = true;
            break;
        }
        // Whole milliseconds are kept, so a remainder below one millisecond counts as zero and
        // ends the wait. This keeps a negative number, which poll takes as no limit, away from the
        // call below.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        char buffer[4096];
        // Empties the queue without looking at the events, since the test itself decides what
        // matters. The descriptor is non-blocking, so the read fails once the queue is empty and
        // the loop ends. Events left behind would make the next poll return immediately.
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    }
    ::close(fd);
    return held;
}

// Tries two clients that must be refused while an accepted client's connection runs, and then
// checks that neither the helper nor that connection noticed.
TEST_F(helper_e2e, UnauthorisedClientsGetNoReplyAndAreClosed) {
    const std::string socket = helper_->socket().string();
    // A connection of the test's own client runs meanwhile and must not notice the refusals.
    const std::string uuid = connectToRunning(root_, *client_, connectArguments(root_, PlanKind::UDP));
    ASSERT_FALSE(uuid.empty());
    struct Case {
        const char* how;
        std::vector<std::string> argv;
    };
    // Each entry breaks one condition and keeps the other: the first runs the listed executable as
    // uid 65534, the second runs an unlisted path as root. A helper that checked just one of the
    // two would let one of them through.
    const std::vector<Case> cases = {
        {"listed executable, unlisted uid",
         {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", clientCopy().string(), "--socket",
          socket, "get-version"}},
        {"listed uid, unlisted executable", {otherCopy().string(), "--socket", socket, "get-version"}},
    };
    auto refusalLines = [&] {
        const std::string log = fileText(helper_->logFile());
        size_t n = 0;
        // Stepping one character past a match is enough to avoid counting it again. The total
        // covers the whole log, which is why the caller compares it with the count taken before
        // its own attempt.
        for (size_t at = 0; (at = log.find("Refused client pid ", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const size_t before = refusalLines();
        ProgramRun run = runProgram(c.argv);
        ASSERT_TRUE(run.status.has_value()) << run.output;
        // The word "version" in quotes would be part of an answer, so finding it would mean that
        // the refused client got one.
        EXPECT_EQ(run.output.find("\"version\""), std::string::npos) << run.output;
        // Refused before a byte is read: the client sees the close, or its send fails first. Both mean
        // refused.
        const bool closed = run.output.find("{\"closed\":") != std::string::npos;
        const bool failed = run.output.find("{\"error\":") != std::string::npos;
        EXPECT_TRUE(closed || failed) << run.output;
        // One line per connection: the client connects once more after the first drop.
        EXPECT_TRUE(waitForFileChange(helper_->logFile(), [&] { return refusalLines() >= before + 1; }));
        // The two bounds together allow one or two new lines. With a count of 3 before the
        // attempt, 4 and 5 pass, while 6 would mean more connections than the first and its one
        // retry.
        EXPECT_LE(refusalLines(), before + 2);
    }
    // The helper is unharmed, and the connection was never stopped.
    EXPECT_EQ(call(kTWKCtlCommandGetVersion), (Value{{"version", 6967}}));
    const auto pushes = client_->pushes();
    // A negative index is the good result: no push shows the instance stopping or stopped. The
    // get-version round trip before the snapshot matters, since pushes sent ahead of its reply
    // have arrived by then.
    EXPECT_LT(twk::e2e::findPush(pushes, [&](const TestClient::Push& p) {
                  return isStatusPush(p, uuid, 10) || isStatusPush(p, uuid, 7);
              }),
              0);
    const Value status = call(kTWKCtlCommandGetStatus);
    const Value* instances = platform::json::find(status, "instances");
    const Value* instance = instances != nullptr ? platform::json::find(*instances, uuid) : nullptr;
    ASSERT_NE(instance, nullptr) << platform::json::dump(status);
    EXPECT_EQ(platform::json::asInt(*instance, "state"), 2);

    // The listed client, as root, is answered (its end, an authorised client's, then undoes everything).
    ProgramRun listed = runProgram({clientCopy().string(), "--socket", socket, "get-version"});
    // This comes after the check of the instance's state, because the end of an accepted client
    // makes the helper undo the connection. In the opposite order state 2 could already be gone.
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find("{\"version\":6967}"), std::string::npos) << listed.output;
}

// A key, then a certificate, both parsed by the OpenSSL library.
bool keyThenCertificate(const std::string& pem) {
    // The memory BIO reads from the string without copying it, so the string must outlive it. Both
    // reads share one position, which is what tests the order: with the certificate first, the key
    // search would skip past it and no certificate would be left.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return false;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    X509* cert = key != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    const bool ok = key != nullptr && cert != nullptr;
    // The OpenSSL free functions accept null, so one path serves success, a missing key and a
    // missing certificate.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(bio);
    return ok;
}

// Sends the commands in the order of the table to a single helper. The order counts:
// set-app-bundle-path comes before the status that must show the path, and the check of the PEM
// file follows the install that makes it.
TEST_F(helper_e2e, EveryCommandOverTheRealSocket) {
    const std::string bundle = (root_ / "bundle").string();
    // The helper runs in the same PID namespace as this program, so the pid it reports for the
    // peer equals getpid() here.
    const std::string ownLine = fmt::format("pid={} uid=0 exe={}", ::getpid(), selfExecutable().string());
    // A command, its data and a check of the reply. The checks capture local variables by
    // reference, so the table must not outlive the test body.
    struct Case {
        std::string_view command;
        Value args;  // null: no data
        std::function<void(const Value&)> check;
    };
    const std::vector<Case> cases = {
        {kTWKCtlCommandGetVersion, Value(), [](const Value& r) { EXPECT_EQ(r, (Value{{"version", 6967}})); }},
        {kTWKCtlCommandSetAppBundlePath, Value{{"path", bundle}}, [](const Value& r) { EXPECT_EQ(r, Value::object()); }},
        {kTWKCtlCommandGetStatus, Value(),
         [&](const Value& r) {
             EXPECT_EQ(platform::json::asString(r, "appBundlePath"), bundle);
             EXPECT_EQ(platform::json::asInt(r, "numInstances"), 0);
             EXPECT_EQ(platform::json::asBool(r, "killSwitch"), false);
         }},
        {kTWKCtlCommandGetClients, Value(),
         [&](const Value& r) {
             const std::string text = r.value("clients", "");
             EXPECT_NE(text.find(ownLine), std::string::npos) << text;
         }},
        {kTWKCtlCommandGetNWSetIDs, Value(),
         [&](const Value& r) {
             EXPECT_NE(platform::json::dump(r.value("sets", Value())).find(helper_->setID()), std::string::npos)
                 << platform::json::dump(r);
             EXPECT_EQ(platform::json::asString(r, "currentset"), helper_->setID());
         }},
        {kTWKCtlCommandGetNWInterfaceIDs, Value::object(),
         [&](const Value& r) {
             const std::string ids = platform::json::dump(r.value("ifaceids", Value()));
             EXPECT_NE(ids.find(helper_->clientServiceID()), std::string::npos) << platform::json::dump(r);
             EXPECT_NE(ids.find(helper_->dummyServiceID()), std::string::npos) << platform::json::dump(r);
         }},
        {kTWKCtlCommandGetDNS, Value::object(),
         [&](const Value& r) {
             for (const std::string& id : {helper_->clientServiceID(), helper_->dummyServiceID()}) {
                 const Value* dns = platform::json::find(r, id);
                 ASSERT_NE(dns, nullptr) << platform::json::dump(r);
                 // The fixture sets no DNS for the two services, so each has to appear with an
                 // empty object and not be left out of the reply.
                 EXPECT_EQ(*dns, Value::object());
             }
         }},
        {kTWKCtlCommandOpenVPNStop, Value{{"flags", 16}},
         [](const Value& r) { EXPECT_EQ(r, (Value{{"stoppedflags", 0}})); }},
        {kTWKCtlCommandGetOpenVPNUUIDs, Value(),
         [](const Value& r) { EXPECT_EQ(r, (Value{{"uuids", Value::array()}})); }},
        {kTWKCtlCommandKillSwitch, Value::object(), [](const Value& r) { EXPECT_EQ(r, (Value{{"killswitch", false}})); }},
        {kTWKCtlCommandDisableIPv6, Value(), [](const Value& r) { EXPECT_EQ(r, Value::object()); }},
        {kTWKCtlCommandMasterRemove, Value(), [](const Value& r) { EXPECT_EQ(r, Value::object()); }},
        {kTWKCtlCommandMasterInstall, Value(),
         [&](const Value&) {
             const fs::path pem = helper_->stateDir() / "stunnel/etc/stunnel/stunnel.pem";
             struct stat st {};
             // lstat does not follow a link, so a symbolic link in place of the file fails the
             // regular-file check below.
             ASSERT_EQ(::lstat(pem.c_str(), &st), 0);
             EXPECT_TRUE(S_ISREG(st.st_mode));
             EXPECT_EQ(st.st_uid, 0u);
             EXPECT_EQ(st.st_mode & 07777, 0600u);
             EXPECT_TRUE(keyThenCertificate(readText(pem)));
         }},
        {kTWKCtlCommandTestBroadcast, Value(),
         [&](const Value&) {
             auto broadcasts = [](const std::vector<TestClient::Push>& pushes) {
                 std::vector<Value> out;
                 for (const auto& p : pushes) {
                     if (p.name == kTWKCtlPushBroadcast) out.push_back(p.data);
                 }
                 return out;
             };
             // Waits for the number first and then compares the full list, so a wrong order or a
             // wrong value fails with both lists printed. Waiting for the exact list would end in
             // a bare timeout.
             EXPECT_TRUE(client_->waitFor([&](const auto& pushes) { return broadcasts(pushes).size() >= 3; }, kWait));
             EXPECT_EQ(broadcasts(client_->pushes()),
                       (std::vector<Value>{{{"hello", "123"}}, {{"hello", "456"}}, {{"hello", "789"}}}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command));
        // Null arguments become a null pointer, that is, a request without data; an empty object
        // in the table is sent as such. The longer bound leaves time for master-install, which
        // makes a certificate.
        TestClient::Reply r = client_->send(c.command, c.args.is_null() ? nullptr : &c.args, kRunningWait);
        ASSERT_TRUE(r.answered);
        ASSERT_EQ(r.error, nullptr) << r.error->localizedDescription();
        // An ASSERT inside a check leaves just that lambda, so the remaining commands still run.
        // The two ASSERT lines above end the whole test, because without an answer there is
        // nothing to check.
        c.check(r.reply.value_or(Value()));
    }
}

// ---- Connections ----

class HelperE2eConnectTest : public HelperE2eTest, public ::testing::WithParamInterface<Plan> {};


// Takes a plan from connect to disconnect: the order of the pushes, addresses from both pools,
// traffic to the echo server, the status reply, and at the end that no process, configuration file
// or tunnel address is left.
TEST_P(HelperE2eConnectTest, ReachesRunningCarriesTrafficAndDisconnects) {
    const Plan& plan = GetParam();
    const std::string uuid = connectToRunning(root_, *client_, connectArguments(root_, plan.kind));
    ASSERT_FALSE(uuid.empty());

    // The line that announces the tunnel comes before the status change it caused.
    {
        const auto pushes = client_->pushes();
        // Both indexes come from one snapshot of the list, so they can be compared as positions in
        // the order of arrival.
        const int running = twk::e2e::findPush(pushes, [&](const TestClient::Push& p) { return isStatusPush(p, uuid, 2); });
        const int line = twk::e2e::findPush(
            pushes, [&](const TestClient::Push& p) { return isLinePush(p, uuid, "Initialization Sequence Completed"); });
        EXPECT_GE(line, 0);
        EXPECT_LT(line, running);
    }
    // Polled, since the addresses are read from the kernel and not from the helper, and the wait
    // covers an address that shows up a moment after status 2.
    EXPECT_TRUE(pollUntil([&] { return hasTunAddress(plan.pool4) && hasTunAddress(plan.pool6); }))
        << fmt::format("{}", fmt::join(tunAddresses(), " "));
    EXPECT_TRUE(echoes(plan.echo));

    const Value status = call(kTWKCtlCommandGetStatus);
    const Value* instances = platform::json::find(status, "instances");
    const Value* instance = instances != nullptr ? platform::json::find(*instances, uuid) : nullptr;
    ASSERT_NE(instance, nullptr) << platform::json::dump(status);
    EXPECT_EQ(platform::json::asInt(*instance, "state"), 2);
    // The stunnel row expects the loopback address and then the name localhost, as written in the
    // plan text and not as resolved addresses.
    EXPECT_EQ(instance->value("remotes", Value()), Value(plan.remotes)) << platform::json::dump(*instance);

    if (plan.kind == PlanKind::Stunnel) {
        const fs::path stunnelRoot = helper_->stateDir() / "stunnel";
        const fs::path conf = stunnelRoot / "etc/stunnel/stunnel.conf";
        const std::string text = readText(conf);
        const std::string r = stunnelRoot.string();
        // The configuration text in full apart from its first line. It begins with a newline
        // because a blank line follows the header; an option added to or moved in the helper's
        // template must be changed here too.
        const std::string expected = fmt::format(
            "\nsetuid = nobody\nsetgid = nogroup\nforeground = yes\ndebug = info\npid = {}/var/run/stunnel-cli.pid\n"
            "output = {}/var/log/stunnel-cli.log\n\n[tarnwick-openvpn-stunnel-cli]\nclient = yes\nverifyChain = no\n"
            "accept = 127.0.0.1:4178\nconnect = {}:{}\n",
            r, r, twk::e2e::kStunnelServerAddress, twk::e2e::kStunnelServerPort);
        EXPECT_TRUE(text.starts_with("; Generated by Tarnwick on ")) << text;
        const size_t firstEnd = text.find('\n');
        // The first line holds a date and differs between runs, so it is checked by its beginning
        // and cut off. Without a newline the whole text is compared, which then fails and prints
        // it.
        EXPECT_EQ(firstEnd == std::string::npos ? text : text.substr(firstEnd + 1), expected);
        struct stat st {};
        ASSERT_EQ(::stat(conf.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(::stat(conf.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        // The log belongs to uid 65534, the nobody user named by setuid in the configuration,
        // while the configuration itself stays with root and is closed to others.
        ASSERT_EQ(::stat((stunnelRoot / "var/log/stunnel-cli.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);

        // The policy's stunnel runs as nobody.
        const auto relays = processesNamed("stunnel");
        ASSERT_EQ(relays.size(), 1u);
        std::error_code ec;
        // The exe link names the file after links are resolved, so the expected path goes through
        // canonical as well; otherwise an installation where the program's path is a link would
        // fail here.
        EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", relays[0].pid), ec), fs::canonical(twk::e2e::kStunnelProgram));
        const std::string procStatus = readText(fmt::format("/proc/{}/status", relays[0].pid));
        // The four numbers are the real, effective, saved and filesystem uid. A saved uid that was
        // still 0 would let the process become root again, so the whole line is compared.
        EXPECT_NE(procStatus.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << procStatus;

        // The relay listens on loopback only.
        int relayListeners = 0;
        for (const auto& l : twk::e2e::tcpListeners()) {
            if (l.port != 4178) continue;
            ++relayListeners;
            EXPECT_EQ(l.address, "127.0.0.1");
        }
        // Exactly one: zero would pass the loop above without a single comparison, and a second
        // listener would point to a relay that was started twice.
        EXPECT_EQ(relayListeners, 1);

        // The tunnel stays up: no second start and no restart within the window (a little longer than
        // the server's ping-restart of 10 s, after which a looping tunnel restarts).
        const bool restarted = client_->waitFor(
            [&](const auto& pushes) {
                int first = twk::e2e::findPush(pushes, [&](const TestClient::Push& p) {
                    return isLinePush(p, uuid, "Initialization Sequence Completed");
                });
                return twk::e2e::findPush(pushes, [&](const TestClient::Push& p) {
                           return isLinePush(p, uuid, "Initialization Sequence Completed") ||
                                  isLinePush(p, uuid, "process restarting");
                       }, static_cast<size_t>(first + 1)) >= 0;
            },
            12);
        EXPECT_FALSE(restarted);
        // Traffic once more after the window, because a tunnel can stop carrying data without
        // printing either of the lines searched for.
        EXPECT_TRUE(echoes(plan.echo));
    }

    EXPECT_EQ(call(kTWKCtlCommandDisconnectOpenVPN, Value::object()), Value::object());
    EXPECT_TRUE(client_->waitFor(
        [&](const auto& pushes) {
            // The search for status 7 starts at the position of status 10, so the two must have
            // come in this order. A 7 without a 10 before it does not pass.
            const int stopping = twk::e2e::findPush(pushes, [&](const TestClient::Push& p) { return isStatusPush(p, uuid, 10); });
            return stopping >= 0 &&
                   twk::e2e::findPush(pushes, [&](const TestClient::Push& p) { return isStatusPush(p, uuid, 7); },
                                      static_cast<size_t>(stopping)) >= 0;
        },
        kWait));
    EXPECT_TRUE(pollUntil(noProcessesLeft));
    // The instance's configuration holds the client's private key, so it must not stay behind
    // after the disconnect.
    EXPECT_FALSE(fs::exists(helper_->runDir() / fmt::format("conf-{}.ovpn", uuid)));
    EXPECT_TRUE(pollUntil([] { return tunAddresses().empty(); }));
}

// Kills an instance's process from outside once the kill switch is armed, and follows the trip
// through the pushes, the status, the store and the packet filter; then it switches off and
// expects the first state back.
TEST_F(helper_e2e, ArmedDropTripsTheKillSwitch) {
    std::chrono::steady_clock::time_point replied;
    const std::string uuid = connectToRunning(root_, *client_, connectArguments(root_, PlanKind::UDP, true), &replied);
    ASSERT_FALSE(uuid.empty());

    // Past the arming (10 s from the start), the client ends by a signal the helper did not send.
    std::this_thread::sleep_until(replied + std::chrono::milliseconds(10500));
    // The helper starts its OpenVPN with the instance's uuid on the command line. Searching for
    // this text finds the process of this instance and not another one of the same name.
    const std::string mark = "--setenv-safe twkuuid " + uuid;
    std::vector<ProcessInfo> clients;
    for (const auto& p : processesNamed("openvpn")) {
        if (p.cmdline.find(mark) != std::string::npos) clients.push_back(p);
    }
    ASSERT_EQ(clients.size(), 1u);
    // Sent by the test, so for the helper the process ends without a stop having been asked for,
    // which is what it has to treat as a drop.
    ASSERT_EQ(::kill(clients[0].pid, SIGKILL), 0);

    // Returns the index of the last link of a chain, or -1 if a link is missing. With the drop at
    // 5, the switch-on is searched from 5 and, if found at 6, status 6 from there, so the kill
    // switch must be announced before the status that reports the end.
    auto order = [&](const std::vector<TestClient::Push>& pushes) {
        const int drop = twk::e2e::findPush(pushes, [&](const TestClient::Push& p) {
            return p.name == kTWKCtlPushOpenVPNDrop && p.data == Value{{"uuid", uuid}};
        });
        if (drop < 0) return -1;
        const int trip = twk::e2e::findPush(pushes, [](const TestClient::Push& p) {
            return p.name == kTWKCtlPushKillSwitchChanged && p.data == Value{{"onoff", true}};
        }, static_cast<size_t>(drop));
        if (trip < 0) return -1;
        return twk::e2e::findPush(pushes, [&](const TestClient::Push& p) { return isStatusPush(p, uuid, 6); },
                                  static_cast<size_t>(trip));
    };
    EXPECT_TRUE(client_->waitFor([&](const auto& pushes) { return order(pushes) >= 0; }, kWait));

    EXPECT_EQ(platform::json::asBool(call(kTWKCtlCommandGetStatus), "killSwitch"), true);
    Value store = helper_->store();
    const Value* set = currentSet(store);
    ASSERT_NE(set, nullptr) << platform::json::dump(store);
    EXPECT_EQ(platform::json::asString(*set, "UserDefinedName").value_or(""), "Tarnwick kill switch:" + helper_->setID());
    EXPECT_TRUE((*set)["Network"]["Global"]["IPv4"]["ServiceOrder"].empty()) << platform::json::dump(*set);
    // The location in the store and the tables in the kernel are separate parts of the kill
    // switch, so they are checked separately, here and again after switching off.
    EXPECT_EQ(killSwitchTables(), 2) << "the trip loads the tables";

    EXPECT_EQ(call(kTWKCtlCommandKillSwitch, Value{{"onoff", false}}), (Value{{"killswitch", false}}));
    EXPECT_TRUE(client_->waitFor(
        [](const auto& pushes) {
            return twk::e2e::findPush(pushes, [](const TestClient::Push& p) {
                       return p.name == kTWKCtlPushKillSwitchChanged && p.data == Value{{"onoff", false}};
                   }) >= 0;
        },
        kWait));
    EXPECT_EQ(currentSetID(helper_->store()), helper_->setID());
    EXPECT_EQ(killSwitchTables(), 0);
}

// The fully written form of an IPv6 address, optionally stepped by one.
std::string expanded(const std::string& text, bool plusOne = false) {
    unsigned char bytes[16] = {};
    // inet_pton returns 1 on success. The text returned otherwise cannot equal a written-out
    // address, so the comparison fails and shows the bad input.
    if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return "invalid " + text;
    if (plusOne) {
        // Adds one with carry, starting at the last byte. The loop goes on while a byte wraps to
        // zero: a last group of 00ff becomes 00 in its final byte, the byte before it becomes 01,
        // and the group reads 0100.
        for (int i = 15; i >= 0 && ++bytes[i] == 0; --i) {
        }
    }
    std::string out;
    for (int i = 0; i < 16; i += 2) {
        if (i > 0) out += ':';
        // Two bytes form a group of four digits, zeros included, so a group written as 8 comes out
        // as 0008. As the width is fixed, sorting these texts also sorts the addresses by value.
        out += fmt::format("{:02x}{:02x}", bytes[i], bytes[i + 1]);
    }
    return out;
}

// The "ifconfig-ipv6 <address>/<bits> <gateway>" the server pushed to this instance.
std::optional<std::pair<std::string, std::string>> pushedIPv6(const std::vector<TestClient::Push>& pushes,
                                                               const std::string& uuid) {
    for (const auto& p : pushes) {
        // The pushed options appear in a line that OpenVPN prints when the server's message
        // arrives. The uuid check keeps another instance's line out.
        if (!isLinePush(p, uuid, "PUSH: Received control message")) continue;
        const std::string line = p.data.value("line", "");
        const size_t at = line.find("ifconfig-ipv6 ");
        if (at == std::string::npos) continue;
        // The option name and its space are 14 characters, so reading starts at the address.
        // Extraction stops at white space alone, so the second word can run into the next option
        // after a comma.
        std::istringstream in(line.substr(at + 14));
        std::string address, gateway;
        in >> address >> gateway;
        // As the last option in the message, the gateway ends in a quote, which is removed here.
        // With more options after it, it reads like "gateway,peer-id", and the comma search below
        // cuts it to the part in front.
        if (!gateway.empty() && (gateway.back() == ',' || gateway.back() == '\'')) gateway.pop_back();
        const size_t comma = gateway.find(',');
        if (comma != std::string::npos) gateway.resize(comma);
        // The address goes back without its prefix length, so it can be compared directly with
        // what tunAddresses returns.
        return std::make_pair(address.substr(0, address.find('/')), gateway);
    }
    return std::nullopt;
}

// Points into the store that was passed in, so that store must stay alive. Null covers both a
// store without services and an id that is not among them.
const Value* service(const Value& store, const std::string& id) {
    const Value* services = platform::json::find(store, "NetworkServices");
    return services != nullptr ? platform::json::find(*services, id) : nullptr;
}

// Follows the address the server pushed from OpenVPN's output to the tun device and into the two
// services of the store, and then checks that disconnect-all takes it out again.
TEST_F(helper_e2e, PushedIPv6AddressIsSetAndUndone) {
    const std::string uuid = connectToRunning(root_, *client_, connectArguments(root_, PlanKind::UDP));
    ASSERT_FALSE(uuid.empty());
    const auto pushed = pushedIPv6(client_->pushes(), uuid);
    ASSERT_TRUE(pushed.has_value()) << client_->describePushes();
    const auto& [address, gateway] = *pushed;
    EXPECT_TRUE(pollUntil([&] {
        const auto tun = tunAddresses();
        return std::find(tun.begin(), tun.end(), address) != tun.end();
    })) << address;

    // Mode 8 is the setting under which the services must take over the pushed address; the checks
    // below expect the manual method with the pushed gateway as router.
    call(kTWKCtlCommandSetIPv6, Value{{"mode", 8}});
    const Value store = helper_->store();
    std::vector<std::string> addresses;
    for (const std::string& id : {helper_->clientServiceID(), helper_->dummyServiceID()}) {
        SCOPED_TRACE(id);
        const Value* s = service(store, id);
        ASSERT_NE(s, nullptr);
        const Value ipv6 = s->value("IPv6", Value::object());
        EXPECT_EQ(platform::json::asString(ipv6, "ConfigMethod"), "Manual") << platform::json::dump(ipv6);
        EXPECT_EQ(platform::json::asString(ipv6, "Router"), expanded(gateway));
        EXPECT_EQ(ipv6.value("PrefixLength", Value()), Value::array({64}));
        // Collected from both services and compared after the loop, because the test does not fix
        // which of them gets which address.
        for (const auto& a : ipv6.value("Addresses", Value::array())) addresses.push_back(a.get<std::string>());
    }
    std::sort(addresses.begin(), addresses.end());
    // One service has the pushed address and the other the address after it, so the two do not
    // clash. Both are in the fully written form, which makes their sorted order that of their
    // values.
    EXPECT_EQ(addresses, (std::vector<std::string>{expanded(address), expanded(address, true)}));
    EXPECT_EQ(platform::json::asBool(helper_->defaults(), "kTWKStateIPv6AddressSetToManual"), true);

    call(kTWKCtlCommandDisconnectAll);
    const Value after = helper_->store();
    for (const std::string& id : {helper_->clientServiceID(), helper_->dummyServiceID()}) {
        const Value* s = service(after, id);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->value("IPv6", Value::object()), (Value{{"ConfigMethod", "Automatic"}})) << id;
    }
    // Compares with true instead of asking for false, so a flag that was removed passes as well as
    // one that was reset.
    EXPECT_NE(platform::json::asBool(helper_->defaults(), "kTWKStateIPv6AddressSetToManual"), true);
    EXPECT_TRUE(client_->waitFor(
        [&](const auto& pushes) {
            return twk::e2e::findPush(pushes, [&](const TestClient::Push& p) { return isStatusPush(p, uuid, 7); }) >= 0;
        },
        kWait));
    EXPECT_TRUE(pollUntil(noProcessesLeft));
}

// Every regular file below the folder whose bytes contain the text.
std::vector<fs::path> filesContaining(const fs::path& folder, const std::string& text) {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code and the skip option, an unreadable folder does not throw in the middle
    // of a test. If the starting folder cannot be opened, the iterator equals the end at once and
    // the result is empty.
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Links are tested first, because is_regular_file follows them and a file could then be
        // reported under a second path. Sockets and pipes are left out too; reading a pipe could
        // block.
        if (it->is_symlink() || !it->is_regular_file()) continue;
        if (readText(it->path()).find(text) != std::string::npos) out.push_back(it->path());
    }
    return out;
}

// A separate client process sets up a connection, proxy, DNS and IPv6 and is then killed. The
// fixture's own client watches what the helper undoes, and the test compares the store, the flags,
// the links and the processes with their first state.
TEST_F(helper_e2e, ClientThatDiesIsUndone) {
    const std::map<std::string, std::string> sysctlsBefore = ipv6Sysctls();
    // A text that occurs nowhere else, so the searches in the status reply and in the files of the
    // run can look for it. It is sent as the proxy password.
    const std::string secret = "e2e-secret";
    const Value connect = connectArguments(root_, PlanKind::UDP);
    const Value proxy = {{"config",
                          {{"http",
                            {{"enable", 1}, {"server", "198.18.0.2"}, {"port", 3128}, {"username", "u"}, {"pw", secret}}}}}};
    const Value dns = {{"settings", {{"servers", Value::array({"198.18.8.1"})}, {"searchdomains", Value::array({"vpn.example"})}}}};
    platform::TaskSpec spec;
    spec.executable = clientCopy();
    // The client works through these in order. The wait for status 2 stands before the settings,
    // because set-ipv6 uses the address that the server pushes once the connection is up. The test
    // goes on when it sees the READY line.
    spec.arguments = {"--socket",
                      helper_->socket().string(),
                      "--ready",
                      std::string(kTWKCtlCommandSetAppBundlePath),
                      platform::json::dump(Value{{"path", (root_ / "bundle").string()}}),
                      std::string(kTWKCtlCommandConnectOpenVPN),
                      platform::json::dump(connect),
                      "--await",
                      std::string(kTWKCtlPushOpenVPNStatusUpdate),
                      R"({"status":2})",
                      std::string(kTWKCtlCommandSetProxyConfig),
                      platform::json::dump(proxy),
                      std::string(kTWKCtlCommandSetDNS),
                      platform::json::dump(dns),
                      std::string(kTWKCtlCommandSetIPv6),
                      R"({"mode":8})"};
    spec.environment = passedEnvironment();
    spec.standardInput = platform::Stdio::Pipe;  // kept open: the client waits
    spec.standardOutput = platform::Stdio::Pipe;
    platform::ErrorPtr error;
    auto dying = platform::Task::launch(std::move(spec), &error);
    ASSERT_NE(dying, nullptr) << error->localizedDescription();
    struct Box {
        std::mutex mutex;
        std::condition_variable cv;
        std::string out;
    };
    auto box = std::make_shared<Box>();
    dying->setOutputHandler(platform::Task::Stream::StandardOutput, platform::dispatch::serialQueue("e2e-dying"),
                            [box](std::span<const uint8_t> bytes) {
                                std::lock_guard g(box->mutex);
                                box->out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                                box->cv.notify_all();
                            });
    std::string output;
    {
        std::unique_lock g(box->mutex);
        // The bound is 60 seconds, twice that of a connection, since the wait also covers the
        // commands before and after it.
        box->cv.wait_for(g, std::chrono::duration<double>(kRunningWait * 2),
                         [&] { return box->out.find("READY\n") != std::string::npos; });
        // Copied under the lock, because the handler can still append while the text is searched
        // below.
        output = box->out;
    }
    auto killClient = [&] {
        dying->sendSignal(SIGKILL);
        dying->waitUntilExit(kWait);
    };
    // Both a missing READY and an error in a reply end the test here. The client is killed first,
    // since it would otherwise go on waiting on its open standard input.
    if (output.find("READY\n") == std::string::npos || output.find("\"error\"") != std::string::npos) {
        killClient();
        FAIL() << output;
    }
    // The connect reply is the line with the state.
    std::string uuid;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Lines that are not JSON, such as READY, parse to nothing and are passed over. If several
        // lines had a state, the last would decide.
        auto value = platform::json::parse(line, nullptr);
        if (value && value->contains("state")) uuid = value->value("uuid", "");
    }
    ASSERT_FALSE(uuid.empty()) << output;

    // Asked through the fixture's client, not the one about to die. That these keys are present
    // now gives their absence at the end a meaning.
    const Value before = call(kTWKCtlCommandGetStatus);
    for (const char* key : {"proxiedInterfaceIDs", "proxyConf", "restoreDNSSettings", "DNSSettings"}) {
        EXPECT_TRUE(before.contains(key)) << key << " " << platform::json::dump(before);
    }
    // The proxy settings are part of this reply, so this checks that the password is left out of
    // what another client can read.
    EXPECT_EQ(platform::json::dump(before).find(secret), std::string::npos);
    const Value set = helper_->store();
    for (const std::string& id : {helper_->clientServiceID(), helper_->dummyServiceID()}) {
        SCOPED_TRACE(id);
        const Value* s = service(set, id);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(platform::json::asInt((*s)["Proxies"], "HTTPEnable"), 1);
        EXPECT_EQ(platform::json::asString((*s)["Proxies"], "HTTPProxy"), "198.18.0.2");
        EXPECT_EQ((*s)["DNS"].value("ServerAddresses", Value()), Value::array({"198.18.8.1"}));
        EXPECT_EQ(platform::json::asString((*s)["IPv6"], "ConfigMethod"), "Manual");
    }

    // SIGKILL leaves the client no chance to send anything, so what follows can come only from the
    // helper noticing the lost connection.
    killClient();
    EXPECT_TRUE(client_->waitFor(
        [&](const auto& pushes) {
            const int stopping = twk::e2e::findPush(pushes, [&](const TestClient::Push& p) { return isStatusPush(p, uuid, 10); });
            return stopping >= 0 && twk::e2e::findPush(pushes, [&](const TestClient::Push& p) { return isStatusPush(p, uuid, 7); },
                                                       static_cast<size_t>(stopping)) >= 0;
        },
        kWait));
    // The undo runs on the dead client's queue after the stop; wait until its records are gone.
    const std::vector<const char*> recordKeys = {"proxiedInterfaceIDs", "proxyConf", "restoreDNSSettings", "DNSSettings"};
    Value after;
    const bool undone = pollUntil([&] {
        // Stored outside the lambda, so the checks after the loop, and the message if it times
        // out, use the last reply that was polled.
        after = call(kTWKCtlCommandGetStatus);
        return std::none_of(recordKeys.begin(), recordKeys.end(), [&](const char* key) { return after.contains(key); }) &&
               platform::json::asBool(helper_->defaults(), "kTWKStateIPv6AddressSetToManual") != true;
    });
    EXPECT_TRUE(undone) << platform::json::dump(after);
    EXPECT_EQ(platform::json::asInt(after, "numInstances"), 0);
    EXPECT_EQ(platform::json::asBool(after, "killSwitch"), false);
    const Value restored = helper_->store();
    for (const std::string& id : {helper_->clientServiceID(), helper_->dummyServiceID()}) {
        SCOPED_TRACE(id);
        const Value* s = service(restored, id);
        ASSERT_NE(s, nullptr);
        // Switched off: the store removes the enable key with the host, port and user.
        EXPECT_EQ(platform::json::asInt((*s)["Proxies"], "HTTPEnable").value_or(0), 0) << platform::json::dump(*s);
        EXPECT_FALSE((*s)["Proxies"].contains("HTTPProxy"));
        EXPECT_EQ((*s)["DNS"], Value::object());
        EXPECT_EQ((*s)["IPv6"], (Value{{"ConfigMethod", "Automatic"}}));
    }
    EXPECT_NE(platform::json::asBool(helper_->defaults(), "kTWKStateIPv6AddressSetToManual"), true);
    // The machine too: no resolver file (there was none), the links' IPv6 as before, no table.
    EXPECT_FALSE(fs::exists(fs::symlink_status(helper_->resolverFile())));
    // Compared with the snapshot from the start of the test and not with fixed values, because the
    // defaults of these settings depend on the machine.
    EXPECT_EQ(ipv6Sysctls(), sysctlsBefore);
    EXPECT_EQ(globalIPv6("twkc0"), std::vector<std::string>{"fd00:18::1/64"});
    EXPECT_EQ(globalIPv6("twkd0"), std::vector<std::string>{});
    // The text must be empty: a default IPv6 route that was added with the manual address would
    // still be printed here.
    EXPECT_EQ(twk::e2e::run({twk::e2e::ipProgram().string(), "-6", "route", "show", "default"}).output, "");
    EXPECT_EQ(killSwitchTables(), 0);
    EXPECT_TRUE(pollUntil(noProcessesLeft));
    // Searches the whole root of the run, so the helper's state, the logs and the folders of
    // earlier cases are covered. The result is compared as a list, so a failure names the files.
    EXPECT_EQ(filesContaining(root_, secret), std::vector<fs::path>{});
}

// Shows that a switch-off that fails leaves the kill switch on and sends no push that says
// otherwise.
TEST_F(helper_e2e, KillSwitchThatCannotSwitchIsNotAnnounced) {
    EXPECT_EQ(call(kTWKCtlCommandKillSwitch, Value{{"onoff", true}}), (Value{{"killswitch", true}}));
    // Makes a predicate for one direction, usable by waitFor and also directly on a snapshot. The
    // flag is captured by value, because the returned lambda is used after this call has ended.
    auto announced = [](bool on) {
        return [on](const std::vector<TestClient::Push>& pushes) {
            return twk::e2e::findPush(pushes, [on](const TestClient::Push& p) {
                       return p.name == kTWKCtlPushKillSwitchChanged && p.data == Value{{"onoff", on}};
                   }) >= 0;
        };
    };
    ASSERT_TRUE(client_->waitFor(announced(true), kWait));
    {
        // Another process holds the store's lock through the whole lock window.
        twk::test::LockHolder holder(fs::path(helper_->storeFile().string() + ".lock"));
        // Sent directly, because call() treats an error as a failure. The bound of 30 seconds must
        // be longer than the time the helper itself waits for the lock, or the error would not
        // arrive in time.
        TestClient::Reply r = client_->send(kTWKCtlCommandKillSwitch, Value{{"onoff", false}}, kRunningWait);
        ASSERT_TRUE(r.answered);
        ASSERT_NE(r.error, nullptr);
        EXPECT_EQ(r.error->code, 20044) << r.error->localizedDescription();
        EXPECT_FALSE(r.reply.has_value());
    }
    // A push would have come before the reply on this connection; a get-status round trip after it
    // shows that none is in flight either.
    EXPECT_EQ(platform::json::asBool(call(kTWKCtlCommandGetStatus), "killSwitch"), true);
    // A push with false would tell the clients that traffic is free again while the kill switch
    // still blocks it.
    EXPECT_FALSE(announced(false)(client_->pushes())) << client_->describePushes();
}

TEST_F(helper_e2e, StunnelPlanWithoutItsRouteLoops) {
    // The control run of the relay plan's route line: without it the relay's own connection enters the
    // tunnel it carries, the tunnel dies and OpenVPN starts again, which the plan's stay-up check sees.
    const std::string uuid =
        connectToRunning(root_, *client_, connectArguments(root_, PlanKind::Stunnel, false, false));
    ASSERT_FALSE(uuid.empty());
    EXPECT_TRUE(client_->waitFor(
        [&](const auto& pushes) {
            // Used twice: for the first start, and again among the signs of a restart. The second
            // search begins one position later, so it cannot find the same line again.
            auto started = [&](const TestClient::Push& p) { return isLinePush(p, uuid, "Initialization Sequence Completed"); };
            const int first = twk::e2e::findPush(pushes, started);
            return first >= 0 && twk::e2e::findPush(pushes, [&](const TestClient::Push& p) {
                                     return started(p) || isLinePush(p, uuid, "process restarting");
                                 }, static_cast<size_t>(first + 1)) >= 0;
        },
        kRunningWait));
    call(kTWKCtlCommandDisconnectOpenVPN, Value::object());
    EXPECT_TRUE(pollUntil(noProcessesLeft));
}

// ---- Limits and own processes, against the real helper ----

// A raw connection to the helper's socket; -1 when it cannot be made.
int rawConnect(const fs::path& socket) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure is zeroed and at most its size minus one is copied, so a final NUL is there. A
    // longer path would be cut short; the folder names of the run have to stay well below that
    // limit of about a hundred characters.
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Builds a request by hand so that a test decides when the bytes are sent and what follows them.
// The id comes back in the reply's "re" field, which ties a reply to its request.
std::string requestFrame(uint64_t id, std::string_view command, const std::optional<Value>& data = std::nullopt) {
    namespace xpc = platform::xpc;
    xpc::wire::Envelope e;
    e.kind = xpc::wire::Kind::Request;
    e.id = id;
    e.msg.emplace(std::string(kTWKCtlKeyCommand), xpc::MessageValue{xpc::ValueType::String, std::string(command)});
    if (data) {
        // The data goes as JSON text in a Data value, while the command is a String. Without data
        // the key is left out, and not sent as null.
        e.msg.emplace(std::string(kTWKCtlKeyData), xpc::MessageValue{xpc::ValueType::Data, platform::json::dump(*data)});
    }
    return xpc::wire::encodeFrame(e);
}

// What a raw connection receives next: a frame, or the helper's close.
struct Received {
    // RawReader::next sets exactly one of the three members, so a caller can loop on frame and
    // then ask which of the other two ended it.
    bool closed = false;   // end of stream or reset
    bool timedOut = false;
    std::optional<platform::xpc::wire::Envelope> frame;
};

// Turns the bytes of a raw connection into frames with a time limit. Bytes beyond the current
// frame stay in the reader, so one object must be used for as long as the connection is read.
class RawReader {
public:
    // The descriptor is borrowed; whoever opened the connection closes it.
    explicit RawReader(int fd) : fd_(fd) {}

    Received next(double wait = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
        for (;;) {
            platform::xpc::wire::Envelope envelope;
            // Asks for a buffered frame before it reads the socket, since one recv can bring
            // several frames. Waiting first could time out although the next frame was already
            // there.
            switch (reader_.next(envelope)) {
                case platform::xpc::wire::FrameReader::Status::Frame:
                    return {false, false, std::move(envelope)};
                case platform::xpc::wire::FrameReader::Status::Error:
                    // Bytes that do not form a frame are reported as closed too, since nothing
                    // after them could be read as a frame either.
                    return {true, false, std::nullopt};
                case platform::xpc::wire::FrameReader::Status::NeedMore:
                    break;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {false, true, std::nullopt};
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted wait goes back to the top, where the deadline decides,
            // so a signal does not end the wait early.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // A close with unread data on the other side arrives as a reset instead of an end of
            // stream. The helper's close can appear either way, so the two count as the same.
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return {true, false, std::nullopt};
            if (n > 0) reader_.feed(std::string_view(buffer, static_cast<size_t>(n)));
        }
    }

private:
    int fd_;
    platform::xpc::wire::FrameReader reader_;
};

// The error code a reply carries (0 when none).
int64_t replyErrorCode(const platform::xpc::wire::Envelope& reply) {
    auto it = reply.msg.find(kTWKCtlKeyError);
    if (it == reply.msg.end()) return 0;
    platform::ErrorPtr error = TWKCtl::unarchiveError(it->second.bytes);
    // An error that is present but cannot be unpacked gives -1, which keeps it apart from 0 for a
    // reply without an error.
    return error ? error->code : -1;
}

TEST_F(helper_e2e, SeventeenthUnansweredRequestIsReadOnlyAfterAReply) {
    // Sixteen requests that wait for the store's lock, which another process holds (the helper takes it
    // one command at a time), then a frame the helper closes the connection for as soon as it reads
    // it: the connection's first event shows whether that frame was read before a reply went out.
    std::optional<twk::test::LockHolder> holder(std::in_place, fs::path(helper_->storeFile().string() + ".lock"));
    const int fd = rawConnect(helper_->socket());
    ASSERT_GE(fd, 0);
    std::string bytes;
    // Ids 1 to 16, put together with the bad header and sent in one go, so the whole input can be
    // waiting at the helper before it has answered anything.
    for (uint64_t id = 1; id <= 16; ++id) bytes += requestFrame(id, kTWKCtlCommandKillSwitch, Value{{"onoff", false}});
    // The length is given because the text starts with a NUL byte; built from the bare literal the
    // string would be empty. The value 0x00100001 is 1,048,577, one more than 1 MiB, and no body
    // is needed as the length alone decides.
    bytes += std::string("\x00\x10\x00\x01", 4);  // the header of a frame of 1 MiB + 1 bytes
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));

    RawReader reader(fd);
    const Received first = reader.next(kRunningWait);
    // Held until the first event has come, so that up to then a reply could come only from a
    // request that gave up on the lock. Letting go now spares the remaining requests that wait.
    holder.reset();
    ASSERT_TRUE(first.frame.has_value()) << (first.closed ? "closed before any reply" : "nothing came");
    EXPECT_EQ(first.frame->kind, platform::xpc::wire::Kind::Reply);
    // No particular id is expected, since the test is about how many requests are taken in and not
    // about which is answered first.
    EXPECT_TRUE(first.frame->re >= 1u && first.frame->re <= 16u) << first.frame->re.value_or(0);
    EXPECT_EQ(replyErrorCode(*first.frame), 20044);
    // Then the 17th frame is read, and it ends the connection.
    Received after = first;
    while (after.frame) after = reader.next(kRunningWait);
    // Must be the close and not a timeout; the loop above ends on both, and a timeout would mean
    // that the bad frame was not acted on.
    EXPECT_TRUE(after.closed);
    ::close(fd);
    // Asked on the fixture's connection: closing the raw one must not affect other clients.
    EXPECT_EQ(call(kTWKCtlCommandGetVersion), (Value{{"version", 6967}}));
}

// A UDP socket on loopback that never reads: an OpenVPN client sent there waits for its server for ever.
class SilentServer {
public:
    SilentServer() {
        // With a bound socket behind the port, the client's packets are taken in without an
        // answer. An unused port could send back a port-unreachable error instead, and the client
        // might then behave differently.
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // Port 0 in the zeroed address lets the kernel choose a free one, and getsockname reads it
        // back. If a step fails, port_ stays 0, which the tests check before they use it.
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
        }
    }
    ~SilentServer() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A client text towards the silent server.
std::string silentPlanText(const fs::path& root, int port) {
    std::string text = planText(root, PlanKind::UDP);
    const std::string remote = "remote 198.18.0.2 1194\n";
    // Needs the exact line in the text: if find returned npos, replace would throw. Certificates
    // and other options stay, so OpenVPN accepts the configuration and just waits for its server.
    text.replace(text.find(remote), remote.size(), fmt::format("remote 127.0.0.1 {}\n", port));
    return text;
}

bool processGone(pid_t pid) {
    const std::string stat = readText(fmt::format("/proc/{}/stat", pid));
    if (stat.empty()) return true;
    // The state letter follows the process name in brackets. The last bracket is searched, as a
    // name may contain one itself. In "42 (openvpn) Z 1" it is at 11, so the letter is at 13; Z, a
    // zombie, counts as gone because it no longer runs.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The pids of this namespace's processes named `name` whose command line holds the text.
std::vector<pid_t> pidsWith(const std::string& name, const std::string& text) {
    std::vector<pid_t> out;
    for (const auto& p : processesNamed(name)) {
        // Unlike processesNamed this leaves zombies out, so a check for an empty list right after
        // a reply does not depend on when the dead process is reaped.
        if (p.cmdline.find(text) != std::string::npos && !processGone(p.pid)) out.push_back(p.pid);
    }
    return out;
}

// The openvpn processes of the helper's instances in this namespace, zombies left out.
std::vector<pid_t> instanceProcesses(const std::string& uuid = "") {
    // With the default empty uuid the text ends after the marker's name and matches any instance.
    // With a uuid it matches the one instance.
    return pidsWith("openvpn", "--setenv-safe twkuuid " + uuid);
}

// Fills the helper with eight instances that cannot finish connecting, expects the ninth to be
// refused without a new process, and checks that places become free after a disconnect.
TEST_F(helper_e2e, NinthInstanceIsRefusedUntilOneEnds) {
    SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    const Value args = {{"confstr", silentPlanText(root_, silent.port())}, {"killswitchtrigger", false}, {"stunnelport", -1}};
    call(kTWKCtlCommandSetAppBundlePath, Value{{"path", (root_ / "bundle").string()}});
    std::vector<std::string> uuids;
    // The silent server keeps each instance in state 3, so none of them ends on its own while the
    // others are started and the count stays at eight.
    for (int i = 0; i < 8; ++i) {
        const Value reply = call(kTWKCtlCommandConnectOpenVPN, args);
        EXPECT_EQ(platform::json::asInt(reply, "state"), 3) << platform::json::dump(reply);
        uuids.push_back(reply.value("uuid", ""));
    }
    EXPECT_EQ(platform::json::asInt(call(kTWKCtlCommandGetStatus), "numInstances"), 8);

    TestClient::Reply ninth = client_->send(kTWKCtlCommandConnectOpenVPN, args, kRunningWait);
    ASSERT_TRUE(ninth.answered);
    ASSERT_NE(ninth.error, nullptr) << platform::json::dump(ninth.reply.value_or(Value()));
    // The code and the words are both checked, because the client shows the text while programs go
    // by the number.
    EXPECT_EQ(ninth.error->code, 20065);
    EXPECT_NE(ninth.error->localizedDescription().find("too many instances"), std::string::npos)
        << ninth.error->localizedDescription();
    EXPECT_EQ(instanceProcesses().size(), 8u);
    EXPECT_EQ(call(kTWKCtlCommandGetVersion), (Value{{"version", 6967}}));

    // One ends: a place is free again. The reply comes once the processes have ended.
    call(kTWKCtlCommandDisconnectOpenVPN, Value::object());
    // Empty although eight were running: with an empty object the command ends every instance.
    // There is no polling here, as the reply itself promises that the processes have ended; the
    // line below polls since it also waits for zombies to be reaped.
    EXPECT_TRUE(instanceProcesses().empty());
    EXPECT_TRUE(pollUntil([] { return processesNamed("openvpn").empty(); }));
    EXPECT_TRUE(pollUntil([&] { return platform::json::asInt(call(kTWKCtlCommandGetStatus), "numInstances") == 0; }));
    const Value again = call(kTWKCtlCommandConnectOpenVPN, args);
    EXPECT_EQ(platform::json::asInt(again, "state"), 3) << platform::json::dump(again);
    // Disconnected as soon as its process runs: OpenVPN may still be starting up then.
    EXPECT_TRUE(pollUntil([&] { return instanceProcesses().size() == 1; }));
    call(kTWKCtlCommandDisconnectOpenVPN, Value::object());
    EXPECT_TRUE(instanceProcesses().empty());
    // The lambda after the stream operator runs only if the check fails, and then lists what was
    // left at that moment.
    EXPECT_TRUE(pollUntil(noProcessesLeft)) << [] {
        std::string left;
        for (const char* name : {"openvpn", "stunnel"}) {
            for (const auto& p : processesNamed(name)) left += std::to_string(p.pid) + " " + p.cmdline + "\n";
        }
        return left;
    }();
}

// OpenVPN drops a SIGTERM that comes while it starts up, and then runs on. A disconnect sent as soon as
// an instance prints its first line still ends it, and is answered only once the process has ended.
TEST_F(helper_e2e, DisconnectEndsAnInstanceThatIsStillStarting) {
    SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    const Value args = {{"confstr", silentPlanText(root_, silent.port())}, {"killswitchtrigger", false}, {"stunnelport", -1}};
    call(kTWKCtlCommandSetAppBundlePath, Value{{"path", (root_ / "bundle").string()}});
    // The moment in which a SIGTERM is lost is short, so one round could miss it; ten rounds make
    // a helper that sends the signal just once much more likely to fail.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // The list keeps the pushes of earlier rounds, so the search below starts at the length it
        // has now, before the connect is sent.
        const size_t seen = client_->pushes().size();
        const std::string uuid = call(kTWKCtlCommandConnectOpenVPN, args).value("uuid", "");
        ASSERT_FALSE(uuid.empty());
        ASSERT_TRUE(client_->waitFor([&](const std::vector<TestClient::Push>& pushes) {
            return twk::e2e::findPush(pushes, [&](const TestClient::Push& p) {
                       // Any line will do: the first output shows that the process is running and
                       // has not yet got far, which is the moment this test is about.
                       return p.name == kTWKCtlPushOpenVPNLine && p.data.value("uuid", "") == uuid;
                   }, seen) >= 0;
        }));
        EXPECT_EQ(call(kTWKCtlCommandDisconnectOpenVPN, Value::object()), Value::object());
        // Checked at once, since the reply must not come before the end of the process. A poll
        // here would hide a reply that came too early.
        EXPECT_TRUE(instanceProcesses(uuid).empty());
    }
    EXPECT_TRUE(pollUntil([&] { return platform::json::asInt(call(kTWKCtlCommandGetStatus), "numInstances") == 0; }));
    EXPECT_TRUE(pollUntil(noProcessesLeft));
}

// Runs five foreign or leftover processes beside the helper's own OpenVPN and relay.
// Disconnect-all must end its own and the leftover that bears its marks, and leave the other four
// running.
TEST_F(helper_e2e, DisconnectAllStopsOnlyTheHelpersOwnProcesses) {
    SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    const fs::path bin = helper_->root() / "other-bin";
    std::error_code ec;
    fs::create_directories(bin, ec);
    ASSERT_FALSE(ec) << ec.message();
    // Programs that are only named like the two.
    for (const char* name : {"openvpn", "stunnel"}) {
        // The kernel takes a process name from the file that was started, so a copy of sleep
        // called openvpn looks like OpenVPN to a search by name. Its executable path is what tells
        // it apart.
        fs::copy_file("/usr/bin/sleep", bin / name, fs::copy_options::overwrite_existing, ec);
        ASSERT_FALSE(ec) << ec.message();
    }
    std::vector<platform::TaskPtr> started;
    auto launch = [&](const fs::path& program, std::vector<std::string> arguments) -> platform::TaskPtr {
        platform::TaskSpec spec;
        spec.executable = program;
        spec.arguments = std::move(arguments);
        spec.environment = passedEnvironment();
        spec.standardOutput = platform::Stdio::Null;
        spec.standardError = platform::Stdio::Null;
        platform::ErrorPtr error;
        auto task = platform::Task::launch(std::move(spec), &error);
        EXPECT_NE(task, nullptr) << program << ": " << (error ? error->localizedDescription() : "");
        // Recorded as soon as it is started, so the clean-up below also reaches processes launched
        // before a later ASSERT ends the test.
        if (task) started.push_back(task);
        return task;
    };
    // Ends the launched processes on every way out, a failed ASSERT included. It refers to the
    // vector and so covers later launches, and it is declared after the vector, so it is destroyed
    // while the vector still exists.
    struct Stop {
        std::vector<platform::TaskPtr>& tasks;
        ~Stop() {
            for (auto& t : tasks) {
                t->sendSignal(SIGKILL);
                t->waitUntilExit(kWait);
            }
        }
    } stopAtEnd{started};

    // Another program's OpenVPN (the policy's program, no marker), and a leftover of an earlier run of
    // the helper (the marker, a configuration in the run folder).
    const std::string text = silentPlanText(root_, silent.port());
    ASSERT_TRUE(platform::fs::writeFileAtomically(helper_->root() / "other.ovpn", text, 0600));
    const std::string leftoverUUID = platform::UUID::random().string();
    const fs::path leftoverConf = helper_->runDir() / fmt::format("conf-{}.ovpn", leftoverUUID);
    ASSERT_TRUE(platform::fs::writeFileAtomically(leftoverConf, text, 0600));
    // Port 4179 and not the helper's 4178, so that both relays can listen at the same time.
    const std::string otherStunnelConf =
        "foreground = yes\npid =\n[other]\nclient = yes\naccept = 127.0.0.1:4179\nconnect = 127.0.0.1:9\n";
    ASSERT_TRUE(platform::fs::writeFileAtomically(helper_->root() / "other-stunnel.conf", otherStunnelConf, 0600));
    auto namedOpenVPN = launch(bin / "openvpn", {"300"});
    auto namedStunnel = launch(bin / "stunnel", {"300"});
    // The real program, started without the helper's marker and with a configuration outside its
    // run folder. A helper that went by the program alone would stop it.
    auto otherOpenVPN = launch(twk::e2e::kOpenVPNProgram, {"--config", (helper_->root() / "other.ovpn").string()});
    auto otherStunnel = launch(twk::e2e::kStunnelProgram, {(helper_->root() / "other-stunnel.conf").string()});
    // Carries the marker with a fresh uuid the running helper does not know, and a configuration
    // in its run folder, so it must be recognised by these marks and not from a list of instances.
    auto leftover = launch(twk::e2e::kOpenVPNProgram,
                           {"--setenv-safe", "twkuuid", leftoverUUID, "--config", leftoverConf.string()});
    ASSERT_TRUE(namedOpenVPN && namedStunnel && otherOpenVPN && otherStunnel && leftover);
    ASSERT_TRUE(pollUntil([] { return twk::e2e::hasListener(::getpid(), "127.0.0.1", 4179); })) << "the other stunnel does not listen";

    // The helper's own: an instance through its relay.
    const std::string uuid = connectToRunning(root_, *client_, connectArguments(root_, PlanKind::Stunnel));
    ASSERT_FALSE(uuid.empty());
    const fs::path relayConf = helper_->stateDir() / "stunnel/etc/stunnel/stunnel.conf";
    // Kept because the helper may remove the file when it stops its relay; the second half of the
    // test needs the same configuration again.
    const std::string relayText = readText(relayConf);
    // The pids are taken while both processes run, as their end is checked below by pid.
    const std::vector<pid_t> ownOpenVPN = pidsWith("openvpn", "--setenv-safe twkuuid " + uuid);
    const std::vector<pid_t> ownStunnel = pidsWith("stunnel", relayConf.string());
    ASSERT_EQ(ownOpenVPN.size(), 1u);
    ASSERT_EQ(ownStunnel.size(), 1u);

    // Asks the task objects and not /proc, so another process of the same name cannot stand in for
    // one that was ended.
    auto othersRun = [&] {
        for (const auto* task : {&namedOpenVPN, &namedStunnel, &otherOpenVPN, &otherStunnel}) {
            EXPECT_TRUE((*task)->isRunning());
        }
    };
    auto notStoppingLines = [&](std::string_view kind) {
        const std::string log = fileText(helper_->logFile());
        // The expected number is 1 although two foreign processes bear each name: the copies of
        // sleep do not count as OpenVPN or stunnel, so just the real program without the marks is
        // reported.
        const std::string line = fmt::format("Not stopping 1 {} processes of other programs", kind);
        size_t n = 0;
        for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; at += line.size()) ++n;
        return n;
    };
    const size_t openvpnLinesBefore = notStoppingLines("OpenVPN"), stunnelLinesBefore = notStoppingLines("stunnel");

    EXPECT_EQ(call(kTWKCtlCommandDisconnectAll), Value::object());
    EXPECT_TRUE(leftover->waitUntilExit(kWait));
    // Both must be gone: the relay belongs to the instance, and a relay left alone would keep port
    // 4178 and get in the way of the next one.
    EXPECT_TRUE(pollUntil([&] { return processGone(ownOpenVPN[0]) && processGone(ownStunnel[0]); }));
    othersRun();
    EXPECT_GT(notStoppingLines("OpenVPN"), openvpnLinesBefore);
    EXPECT_GT(notStoppingLines("stunnel"), stunnelLinesBefore);

    // A relay a crashed run left: the policy's stunnel with the helper's configuration.
    if (!fs::exists(relayConf)) {
        // Writes the configuration back if the stop removed it, so the leftover relay is started
        // from the very path by which the helper knows its own.
        ASSERT_TRUE(platform::fs::writeFileAtomically(relayConf, relayText, 0600));
    }
    auto leftoverRelay = launch(twk::e2e::kStunnelProgram, {relayConf.string()});
    ASSERT_TRUE(leftoverRelay);
    ASSERT_TRUE(pollUntil([] { return twk::e2e::hasListener(::getpid(), "127.0.0.1", 4178); })) << "the leftover relay does not listen";
    // No instance is running now, so the relay must be found through its program and configuration
    // path and not through the instance it once served.
    EXPECT_EQ(call(kTWKCtlCommandDisconnectAll), Value::object());
    EXPECT_TRUE(leftoverRelay->waitUntilExit(kWait));
    othersRun();
}

// Kills the helper while an instance runs, checks that the instance and its configuration stay,
// and then expects the next start to clear away both.
TEST_F(helper_e2e, StartAfterAKillRemovesTheKeysAndStopsTheOpenVPNItLeft) {
    const std::string uuid = connectToRunning(root_, *client_, connectArguments(root_, PlanKind::UDP));
    ASSERT_FALSE(uuid.empty());
    const fs::path conf = helper_->runDir() / fmt::format("conf-{}.ovpn", uuid);
    ASSERT_TRUE(fs::exists(conf));
    // Confirms that the file holds a private key, which is the reason why it must not outlast the
    // next start.
    EXPECT_NE(readText(conf).find("PRIVATE KEY"), std::string::npos);
    const std::vector<pid_t> instance = pidsWith("openvpn", "--setenv-safe twkuuid " + uuid);
    ASSERT_EQ(instance.size(), 1u);

    helper_->kill();
    // Nothing ends the instance with the helper: an armed kill switch must outlive it too.
    EXPECT_FALSE(processGone(instance[0]));
    EXPECT_TRUE(fs::exists(conf));

    std::string why;
    ASSERT_TRUE(helper_->start(&why, false)) << why;
    // Before it served: the key file is gone and its OpenVPN was told to stop.
    std::vector<fs::path> left;
    // Looks at the folder and not for the one known name, so a configuration written under another
    // uuid would be found too.
    for (const auto& entry : fs::directory_iterator(helper_->runDir())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("conf-") && name.ends_with(".ovpn")) left.push_back(entry.path());
    }
    EXPECT_EQ(left, std::vector<fs::path>{});
    // Polled, since the new helper may have asked the process to stop a moment ago and OpenVPN
    // needs time to end.
    EXPECT_TRUE(pollUntil([&] { return processGone(instance[0]); }));
    EXPECT_TRUE(pollUntil([] { return pidsWith("openvpn", "--setenv-safe twkuuid").empty(); }));
    // The event log writes its lines a moment after they were logged.
    EXPECT_TRUE(waitForFileChange(helper_->logFile(), [&] {
        return fileText(helper_->logFile()).find("Stopping leftover openvpn") != std::string::npos;
    }));
    // The earlier client was connected to the killed helper, so the checks below need a new one
    // for the helper that is running now.
    client_ = std::make_unique<TestClient>(helper_->socket());
    EXPECT_EQ(call(kTWKCtlCommandGetVersion), (Value{{"version", 6967}}));
    // The leftover is stopped and not taken over, so the new helper starts without instances.
    EXPECT_EQ(platform::json::asInt(call(kTWKCtlCommandGetStatus), "numInstances"), 0);
}

// The name of the row becomes the end of the test's name, as in ".../stunnel", so a run can be
// filtered by it. GoogleTest needs these names to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(helper_e2e, HelperE2eConnectTest, ::testing::ValuesIn(plans()),
                         [](const ::testing::TestParamInfo<Plan>& info) { return std::string(info.param.name); });

// ---- The outer part ----

bool copyProgram(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    // Mode 0755 is needed because the refusal test runs a copy as uid 65534, which must be able to
    // execute it; without it the program would fail before it reached the helper.
    return !ec && ::chown(to.c_str(), 0, 0) == 0 && ::chmod(to.c_str(), 0755) == 0;
}

// Prepares the folders and four servers, has the harness run this program again as the inner part,
// and stops the servers afterwards. The returned status is the harness's.
int outerMain(int argc, char** argv) {
    twk::e2e::OuterOptions options;
    options.name = "helper_e2e";
    // The two OpenVPN servers, one for UDP and one for TCP, are started in prepare below, so none
    // is requested from the harness.
    options.openvpn = false;
    options.programs = {"/usr/sbin/openvpn", "/usr/bin/stunnel", "/usr/bin/openssl", "/usr/bin/setpriv"};
    options.pki = true;
    // Declared outside the lambdas, because prepare fills them and finish uses them after the
    // inner part has ended; as locals of prepare the servers would be gone before the tests began.
    std::unique_ptr<twk::e2e::OpenVPNServer> udp, tcp;
    std::unique_ptr<twk::e2e::StunnelServer> stunnel;
    std::unique_ptr<twk::e2e::EchoServer> echo;
    auto prepare = [&](const twk::e2e::OuterRun& outer, std::string* why) -> bool {
        const fs::path& root = outer.root;
        std::error_code ec;
        fs::create_directories(root / "bin", ec);
        // The comma expression sets the reason and makes the return value false. The mode is set
        // explicitly since creation follows the umask, and uid 65534 must be able to pass through
        // the folder to the client copy.
        if (ec || ::chmod((root / "bin").c_str(), 0755) != 0) return (*why = "cannot make bin"), false;
        fs::create_directories(root / "bundle", ec);
        if (ec || ::chmod((root / "bundle").c_str(), 0755) != 0) return (*why = "cannot make bundle"), false;
        if (!copyProgram(TWK_E2E_CLIENT_PROGRAM, root / "bin/twk_e2e_client") ||
            !copyProgram(TWK_E2E_CLIENT_PROGRAM, root / "bin/other_client")) {
            return (*why = "cannot copy the client"), false;
        }
        udp = std::make_unique<twk::e2e::OpenVPNServer>(outer.pair, *outer.pki, twk::e2e::OpenVPNServer::Proto::UDP,
                                                        root / "srv-udp.log");
        if (!udp->start(why)) return false;
        tcp = std::make_unique<twk::e2e::OpenVPNServer>(outer.pair, *outer.pki, twk::e2e::OpenVPNServer::Proto::TCP,
                                                        root / "srv-tcp.log");
        if (!tcp->start(why)) return false;
        // Started after the TCP server, because the relay passes its connections on to that
        // server's port.
        stunnel = std::make_unique<twk::e2e::StunnelServer>(outer.pair, *outer.pki, root);
        if (!stunnel->start(why)) return false;
        // The echo server is this program too, started with --echo, which main handles before
        // anything else.
        echo = std::make_unique<twk::e2e::EchoServer>(outer.pair, selfExecutable(), root / "srv-echo.log");
        return echo->start(why);
    };
    auto finish = [&](const twk::e2e::OuterRun& outer, int status) {
        // The inner part prints these logs for a failed case; here they also cover a failure
        // outside a case, such as an inner part that ended early. They are read before the servers
        // are stopped.
        if (status != 0) {
            for (std::string_view name : kServerLogs) {
                std::printf("---- %s (last 200 lines) ----\n%s", std::string(name).c_str(),
                            twk::e2e::tail(outer.root / name).c_str());
            }
        }
        // Stops in the reverse order of the start, so the relay goes before the server behind it.
        // The pointers are null for servers that prepare did not get to, hence the checks.
        if (echo) echo->stop();
        if (stunnel) stunnel->stop();
        if (tcp) tcp->stop();
        if (udp) udp->stop();
    };
    return twk::e2e::outerMain(
        options, [&](const twk::e2e::OuterRun& outer) { return twk::e2e::runInner(outer.pair, argc, argv); }, prepare,
        finish);
}

}  // namespace

// One program with three roles: the echo server with --echo, the tests with --inner, and otherwise
// the outer part that sets the other two up.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc >= 3 && std::string_view(argv[1]) == "--echo") return twk::e2e::runEchoServer(std::atoi(argv[2]));
    if (argc >= 2 && std::string_view(argv[1]) == "--inner") {
        // Takes --inner out before the arguments go on: with the program, --inner and a filter,
        // argc is 3, and the inner part receives the program and the filter with a count of 2.
        // GoogleTest then sees its usual arguments.
        argv[1] = argv[0];
        return twk::e2e::innerMain(argc - 1, argv + 1, "com.dovrekzo.helper_e2e");
    }
    return outerMain(argc, argv);
}
