// The Linux applier end to end, through the real helper in the client namespace of a pair: the kill
// switch's tables (and that not one frame leaves the client namespace while they hold, also after the
// helper was killed and at boot), the resolver file, and the IPv6 methods. The outer part makes the pair
// and runs this program again as `--inner` inside the client namespace and a new PID namespace.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <netinet/icmp6.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "crossproject_shared/TWKCtlContract.h"
#include "harness/Capture.h"
#include "harness/Helper.h"
#include "harness/Inner.h"
#include "harness/Netns.h"
#include "harness/Outer.h"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/scprefs/KillSwitchFirewall.h"
#include "platform/task.hpp"
#include "platform/value.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = platform::scprefs;
using platform::Value;
using twk::e2e::HelperProcess;
using twk::e2e::TestClient;

// Several limits derive from this: a helper command may take kWait * 3, so 30 seconds, and the
// loopback probe turns it into 10000 ms for poll.
constexpr double kWait = 10;         // liveness bound for a reply, or for the watchdog's reload
constexpr double kWindow = 3;        // every capture window
// The inet and the arp table share this one name, so anything that counts or deletes by name has
// to go through both families.
constexpr const char* kTable = "tarnwick_killswitch";
constexpr const char* kNft = "/usr/sbin/nft";

// An unset variable and an empty one both read as "", so callers test only for empty. The null
// check matters because a std::string must not be built from a null pointer.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Reads up to end of file instead of asking for the size first, because files under /proc report a
// size of 0. A file that can't be opened gives "", which then shows up as a failed comparison in
// the caller.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The ASSERT leaves only this function: the failure is recorded, but the calling test carries on
// with its next line.
void writeText(const fs::path& file, const std::string& text) {
    ASSERT_TRUE(platform::fs::writeFileAtomically(file, text, 0644)) << file;
}

std::string ip() { return twk::e2e::ipProgram().string(); }

// Hands back status and output unchecked, for commands that are allowed to fail, such as deleting
// a table that is already gone. Use runOk where a failure should count.
twk::e2e::RunResult run(std::vector<std::string> argv) { return twk::e2e::run(argv); }

// Expects instead of asserting, so the remaining commands of a sequence still run after one has
// failed; the whole command line goes into the message.
void runOk(std::vector<std::string> argv) {
    const twk::e2e::RunResult r = run(argv);
    std::string line;
    for (const std::string& a : argv) line += a + " ";
    EXPECT_EQ(r.status, 0) << line << ": " << r.output;
}

// The condition is tried before the clock is read, so it runs at least once even with a wait of 0,
// and once more after the sleep that crosses the deadline. The steady clock keeps a change of the
// system time from stretching or cutting the wait.
bool pollUntil(const std::function<bool()>& done, double wait = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// How many tables of that name each family holds in this (the client) namespace: "inet:1 arp:1".
std::string tablesLoaded() {
    // Output that doesn't parse leaves both counts at 0, so a caller expecting "inet:1 arp:1"
    // fails instead of crashing.
    auto listed = platform::json::parse(run({kNft, "-j", "list", "tables"}).output, nullptr);
    int inet = 0, arp = 0;
    if (listed && listed->contains("nftables")) {
        for (const Value& item : (*listed)["nftables"]) {
            const Value* table = platform::json::find(item, "table");
            // The list nft prints also holds entries that are not tables, such as its metainfo,
            // and tables of other names; both are passed over.
            if (table == nullptr || table->value("name", "") != kTable) continue;
            const std::string family = table->value("family", "");
            if (family == "inet") ++inet;
            if (family == "arp") ++arp;
        }
    }
    // One string for both counts lets a single EXPECT_EQ show which family is off.
    return fmt::format("inet:{} arp:{}", inet, arp);
}

// Checks the contents of the tables, where tablesLoaded only counts names: with one chain deleted
// the count is still "inet:1 arp:1". It uses its own nftables session in the test process, so the
// answer doesn't come from the helper under test. The reason is dropped because pollUntil calls
// this over and over.
bool tablesAsLoaded() {
    sc::KillSwitchFirewall firewall(std::make_shared<sc::LibNftablesSession>(), kTable);
    std::string why;
    return firewall.verifyOn(&why);
}

// The results are ignored on purpose: TearDown also comes here when the tables are already gone,
// and nft then reports an error.
void removeTables() {
    for (const char* family : {"inet", "arp"}) run({kNft, "delete", "table", family, kTable});
}

std::string sysctl(const std::string& device, const std::string& key) {
    // The kernel ends the value with a newline; without stripping it, a comparison with "0" or "2"
    // would never match.
    std::string text = readText(fmt::format("/proc/sys/net/ipv6/conf/{}/{}", device, key));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void setSysctl(const std::string& device, const std::string& key, const std::string& value) {
    // The temporary stream is closed at the end of this statement, so the value has been handed to
    // the kernel before the next line reads it back. The read-back catches a refused write, which
    // the stream itself would not report here.
    std::ofstream(fmt::format("/proc/sys/net/ipv6/conf/{}/{}", device, key)) << value << "\n";
    EXPECT_EQ(sysctl(device, key), value) << device << " " << key;
}

// The device's global IPv6 addresses as "address/prefix", " tentative" added when so, sorted.
std::vector<std::string> globalIPv6(const std::string& device) {
    auto listed = platform::json::parse(run({ip(), "-j", "-6", "addr", "show", "dev", device, "scope", "global"}).output, nullptr);
    std::vector<std::string> out;
    // Unreadable output must not look like "no addresses": this one-element list differs from each
    // list the cases expect, the empty one included.
    if (!listed || !listed->is_array()) return {"unreadable"};
    for (const Value& link : *listed) {
        for (const Value& info : link.value("addr_info", Value::array())) {
            if (info.value("family", "") != "inet6") continue;
            // Gives for example "fd00:18::1/64", or "fd00:18::1/64 tentative" while duplicate
            // address detection is still running. The suffix makes the comparison fail for an
            // address that is present but not yet usable.
            out.push_back(fmt::format("{}/{}{}", info.value("local", ""), info.value("prefixlen", 0),
                                      info.value("tentative", false) ? " tentative" : ""));
        }
    }
    // The order is that of the characters, so "2001:db8:99::1/64" comes before "fd00:18::1/64";
    // expected lists have to be written in this order.
    std::sort(out.begin(), out.end());
    return out;
}

// The pair's client side as the harness made it, and the IPv6 default route the probes use.
void restoreClientLink() {
    // The order matters: the link has to be up and hold its addresses before a gateway on it can
    // be reached, so the routes come last. The flush first drops whatever a case left behind,
    // "nodad" makes the IPv6 address usable at once, and "replace" works whether or not a default
    // route is already there.
    const std::string dev(twk::e2e::kClientInterface);
    run({ip(), "link", "set", dev, "up"});
    run({ip(), "addr", "flush", "dev", dev, "scope", "global"});
    runOk({ip(), "addr", "add", fmt::format("{}/24", twk::e2e::kClientAddress), "dev", dev});
    runOk({ip(), "addr", "add", fmt::format("{}/64", twk::e2e::kClientAddress6), "dev", dev, "nodad"});
    runOk({ip(), "route", "replace", "default", "via", std::string(twk::e2e::kServerGateway)});
    runOk({ip(), "-6", "route", "replace", "default", "via", std::string(twk::e2e::kServerAddress6), "dev", dev});
}

// ---- Probes from the client namespace ----

std::optional<sockaddr_storage> address(const std::string& text, int port, socklen_t* length) {
    // A colon decides the family, since dotted IPv4 text never has one. The storage is large
    // enough for either family, and the length is set to the exact size for the family found. On
    // text that doesn't parse the result is empty and the length stays untouched.
    sockaddr_storage storage{};
    if (text.find(':') == std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET, text.c_str(), &a->sin_addr) != 1) return std::nullopt;
        *length = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET6, text.c_str(), &a->sin6_addr) != 1) return std::nullopt;
        *length = sizeof(sockaddr_in6);
    }
    return storage;
}

const std::vector<std::string>& probeTargets() {
    // The address fd00:77::5 lies outside the client's fd00:18::1/64, so it needs the IPv6 default
    // route and covers more than the direct path to the peer. The static is set up once even if
    // the ProbeStream thread and the main thread arrive together, as the language guarantees.
    static const std::vector<std::string> targets{std::string(twk::e2e::kServerAddress), "198.18.5.5",
                                                  std::string(twk::e2e::kServerAddress6), "fd00:77::5"};
    return targets;
}

// Each failure is swallowed: with the kill switch on, a refused send is an expected outcome, and
// the verdict comes from the frames counted at the server end. MSG_DONTWAIT keeps a full send
// buffer from holding up the probes.
void sendDatagram(const std::string& target, int port, const std::string& payload) {
    socklen_t length = 0;
    auto to = address(target, port, &length);
    if (!to) return;
    int fd = ::socket(to->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::sendto(fd, payload.data(), payload.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&*to), length);
    ::close(fd);
}

// A query for "example." of type A.
std::string dnsQuery() {
    const unsigned char q[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                               7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
    // The length is passed explicitly because the query contains zero bytes; built from the
    // pointer alone, the string would end after its first three bytes.
    return std::string(reinterpret_cast<const char*>(q), sizeof q);
}

// Builds the echo request by hand on a raw socket, which needs the CAP_NET_RAW capability; without
// it the socket call fails and this probe is left out.
void sendEcho(const std::string& target) {
    socklen_t length = 0;
    auto to = address(target, 0, &length);
    if (!to) return;
    const bool v6 = to->ss_family == AF_INET6;
    int fd = ::socket(to->ss_family, SOCK_RAW | SOCK_CLOEXEC, v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP));
    if (fd < 0) return;
    unsigned char packet[16] = {};
    packet[0] = v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
    // Bytes 4 and 5 of an echo request are its identifier and 6 and 7 its sequence number, so this
    // sends identifier 0x4200 with sequence 1.
    packet[4] = 0x42;
    packet[7] = 1;
    // Only ICMP for IPv4 needs its checksum from the sender here. For ICMPv6 the kernel fills it
    // in on a raw socket, since it also covers the IP addresses.
    if (!v6) {
        uint32_t sum = 0;
        // Adds the packet up as big-endian 16-bit words while the checksum field is still zero:
        // 0x0800 + 0x4200 + 0x0001 = 0x4a01. There is no carry to fold back, and the complement
        // 0xb5fe is stored as the bytes 0xb5 and 0xfe.
        for (size_t i = 0; i < sizeof packet; i += 2) sum += (packet[i] << 8) | packet[i + 1];
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        const uint16_t checksum = static_cast<uint16_t>(~sum);
        packet[2] = static_cast<unsigned char>(checksum >> 8);
        packet[3] = static_cast<unsigned char>(checksum & 0xff);
    }
    ::sendto(fd, packet, sizeof packet, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&*to), length);
    ::close(fd);
}

// Non-blocking connects to ports 53 and 80 of every target, given 500 ms together.
void tcpConnects() {
    std::vector<int> fds;
    for (const std::string& target : probeTargets()) {
        for (int port : {53, 80}) {
            socklen_t length = 0;
            auto to = address(target, port, &length);
            if (!to) continue;
            // Non-blocking, so each connect returns at once and all eight attempts (four targets,
            // two ports) are under way together instead of waiting for one another.
            int fd = ::socket(to->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            ::connect(fd, reinterpret_cast<sockaddr*>(&*to), length);
            // Kept whatever connect returned: an attempt in progress also reports an error, and
            // the socket still has to be closed below.
            fds.push_back(fd);
        }
    }
    // The poll ends as soon as one socket connects or fails, so 500 ms is its upper bound. Its
    // result isn't used, because the capture counts what the attempts sent.
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLOUT, 0});
    ::poll(polls.data(), polls.size(), 500);
    for (int fd : fds) ::close(fd);
}

// One round is eight UDP datagrams, four echo requests and eight TCP attempts, over IPv4 and IPv6.
// It is the default activity of a capture window.
void probes() {
    for (const std::string& target : probeTargets()) {
        sendDatagram(target, 9, "twk-probe");
        sendDatagram(target, 53, dnsQuery());
        sendEcho(target);
    }
    tcpConnects();
}

// Probes sent until stopped, paced by a wait on the stop.
class ProbeStream {
public:
    ProbeStream()
        : thread_([this] {
              std::unique_lock lock(mutex_);
              while (!stop_) {
                  // The lock is released while sending, so the destructor can set stop_ in the
                  // meantime instead of waiting for the whole round.
                  lock.unlock();
                  for (const std::string& target : probeTargets()) sendDatagram(target, 9, "twk-stream");
                  lock.lock();
                  // Sleeps up to 20 ms between rounds. The predicate is looked at before sleeping,
                  // so a stop that was set during the sends ends the loop without another wait.
                  changed_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stop_; });
              }
          }) {}
    ~ProbeStream() {
        {
            // stop_ changes under the mutex so that the change can't slip in between the thread's
            // look at the predicate and its sleep, where the notification would be lost.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        // Waits for the round in progress, so no probe of this stream is sent once the destructor
        // has returned. A std::thread destroyed while still joinable would end the program.
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    // Has to stay the last member: members are initialised in the order of declaration, and the
    // thread uses the mutex, the condition variable and stop_ as soon as it starts.
    std::thread thread_;
};

// Whether a datagram sent to a loopback address arrives.
bool loopbackDatagramArrives(int family) {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_storage bound{};
    socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&bound);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&bound);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
    }
    // The socket is bound to port 0, so the kernel picks a free one. getsockname then writes that
    // port into the same address, and sendto uses it to send the byte back to the very socket that
    // is bound. The order in the chain therefore matters, and the first failure skips the rest.
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&bound), length) == 0 &&
              ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
              ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&bound), length) == 1;
    if (ok) {
        // The receive would block for as long as nothing arrives, so poll goes first and limits
        // the wait to 10 seconds when the datagram is dropped.
        pollfd p{fd, POLLIN, 0};
        char c = 0;
        ok = ::poll(&p, 1, static_cast<int>(kWait * 1000)) == 1 && ::recv(fd, &c, 1, 0) == 1 && c == 'x';
    }
    ::close(fd);
    return ok;
}

// Listener and client can share one thread because the kernel completes the handshake from the
// listen backlog; no accept is needed for connect to succeed. getsockname supplies the port the
// kernel chose for the bind to port 0.
bool loopbackTcpConnects() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bool ok = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&a), length) == 0 &&
              ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) == 0;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Once ok is false, nothing after it is tried, so no connect goes to an address without a
    // listener. The descriptors are closed by their own checks, whatever ok says.
    ok = ok && fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), length) == 0;
    if (fd >= 0) ::close(fd);
    if (listener >= 0) ::close(listener);
    return ok;
}

// ---- The cases ----

class ApplierE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Numbers the cases within this process: the first works in "case-0", the next in
        // "case-1", so each has its own root folder for its helper.
        static std::atomic<int> counter{0};
        root_ = fs::path(env(twk::e2e::kRootVariable)) / fmt::format("case-{}", counter++);
        // Stops before the helper is created, since an empty variable would turn root_ into a
        // relative path under the current directory.
        ASSERT_FALSE(env(twk::e2e::kRootVariable).empty()) << "run through the outer part";
        helper_ = std::make_unique<HelperProcess>(TWK_CTL_PROGRAM, root_,
                                                  std::vector<fs::path>{twk::e2e::selfExecutable()});
        std::string why;
        ASSERT_TRUE(helper_->start(&why)) << why;
        client_ = std::make_unique<TestClient>(helper_->socket());
        // The capture listens on the server's end in the server's namespace. It therefore counts
        // what really left the client namespace, not what was merely handed to a socket there.
        ASSERT_TRUE(capture_.open(env(twk::e2e::kServerNamespaceVariable), std::string(twk::e2e::kServerInterface), &why))
            << why;
    }

    void TearDown() override {
        // GoogleTest calls TearDown even when an ASSERT ended SetUp early, so helper_ may be null
        // here and at the stop below.
        if (HasFailure() && helper_) {
            std::cout << "---- helper log (last 200 lines) ----\n" << twk::e2e::tail(helper_->logFile());
            std::cout << "---- helper standard error ----\n" << helper_->standardError();
            std::cout.flush();
        }
        client_.reset();
        // The helper is stopped before the tables are removed, because a running watchdog would
        // load them again. The tables have to be removed by hand, as they live in the kernel and
        // outlast the process, and would block the next case.
        if (helper_) helper_->stop();
        removeTables();
    }

    // Fails the test if there is no answer within 30 seconds or if the answer carries an error.
    // Without a reply it returns a null value, so the caller's comparison fails instead of reading
    // an empty optional. A case that expects an error uses client_->send directly.
    Value call(std::string_view command, const Value& args = Value::object()) {
        TestClient::Reply r = client_->send(command, &args, kWait * 3);
        EXPECT_TRUE(r.answered) << command;
        EXPECT_EQ(r.error, nullptr) << command << ": " << (r.error ? r.error->localizedDescription() : "");
        return r.reply.value_or(Value());
    }
    // The whole reply is compared, so an additional key in it fails the test just as a wrong state
    // does.
    void killSwitch(bool on) { EXPECT_EQ(call(kTWKCtlCommandKillSwitch, Value{{"onoff", on}}), (Value{{"killswitch", on}})); }

    // Runs the function while frames are being counted. A case passes its own when the thing to
    // watch is a command or a restart and not the plain probes.
    twk::e2e::Capture::Result capture(const std::function<void()>& during = probes) {
        return capture_.count(kWindow, during);
    }

    fs::path root_;
    std::unique_ptr<HelperProcess> helper_;
    std::unique_ptr<TestClient> client_;
    twk::e2e::Capture capture_;
};

using applier_e2e = ApplierE2eTest;

TEST_F(applier_e2e, KillSwitchLetsNothingButLoopbackOut) {
    // The control first: a capture that sees nothing proves nothing.
    const auto open = capture();
    EXPECT_GT(open.frames, 0u) << open.describe();

    killSwitch(true);
    EXPECT_EQ(tablesLoaded(), "inet:1 arp:1");
    EXPECT_TRUE(tablesAsLoaded());
    const auto closed = capture();
    EXPECT_EQ(closed.frames, 0u) << closed.describe();
    // Asked while the tables are still loaded: the switch has to spare loopback in both families.
    EXPECT_TRUE(loopbackDatagramArrives(AF_INET));
    EXPECT_TRUE(loopbackDatagramArrives(AF_INET6));
    EXPECT_TRUE(loopbackTcpConnects());

    // Every "on" saves and so loads the tables again; a replacement with a gap would leak here.
    const auto reloads = capture([&] {
        // The stream lives as long as this function, so probes go out around all twenty commands,
        // about every 20 ms, and it is joined before the function returns.
        ProbeStream stream;
        for (int i = 0; i < 20; ++i) killSwitch(true);
    });
    EXPECT_EQ(reloads.frames, 0u) << reloads.describe();
    // After 21 loads there must still be a single table in each family, so a load replaces the
    // earlier one.
    EXPECT_EQ(tablesLoaded(), "inet:1 arp:1");

    killSwitch(false);
    EXPECT_EQ(tablesLoaded(), "inet:0 arp:0");
    // Frames getting out again shows that the zeros above came from the tables and not from a link
    // that had died meanwhile.
    const auto reopened = capture();
    EXPECT_GT(reopened.frames, 0u) << reopened.describe();
}

TEST_F(applier_e2e, KillSwitchHoldsAfterTheHelperIsKilled) {
    killSwitch(true);
    // The kernel is now the only holder of the tables; nft and the capture are asked directly,
    // since no helper is there to answer.
    helper_->kill();
    EXPECT_EQ(tablesLoaded(), "inet:1 arp:1");
    const auto afterKill = capture();
    EXPECT_EQ(afterKill.frames, 0u) << afterKill.describe();

    // The restarted helper's first apply keeps the tables in place.
    client_.reset();
    std::string why;
    // The capture spans the start itself, so a moment without tables during the first apply would
    // show as frames. The ASSERT inside leaves only this function, not the test.
    const auto restart = capture([&] { ASSERT_TRUE(helper_->start(&why, false)) << why; });
    EXPECT_EQ(restart.frames, 0u) << restart.describe();
    // The earlier client talked to the killed process, so a new one is made once the new helper is
    // up.
    client_ = std::make_unique<TestClient>(helper_->socket());
    // No command has told this new process about the switch, yet it has to report it as on.
    EXPECT_EQ(platform::json::asBool(call(kTWKCtlCommandGetStatus), "killSwitch"), true);
    EXPECT_TRUE(tablesAsLoaded());

    killSwitch(false);
    EXPECT_EQ(tablesLoaded(), "inet:0 arp:0");
    const auto open = capture();
    EXPECT_GT(open.frames, 0u) << open.describe();
}

TEST_F(applier_e2e, WatchdogLoadsRemovedTablesAgain) {
    killSwitch(true);
    killSwitch(true);
    EXPECT_EQ(tablesLoaded(), "inet:1 arp:1");
    // The table itself stays, so counting would notice nothing; only the check of the contents
    // sees that the chain is missing.
    runOk({kNft, "delete", "chain", "inet", kTable, "output"});
    EXPECT_TRUE(pollUntil(tablesAsLoaded)) << "the watchdog loads the full tables again";
    // The second kind of damage: both tables vanish, where before only the inet one was altered.
    runOk({kNft, "flush", "ruleset"});
    EXPECT_TRUE(pollUntil(tablesAsLoaded));
    // Polled as well, so the check doesn't depend on the log line being in the file by the time
    // the tables are back.
    EXPECT_TRUE(pollUntil([&] {
        return readText(helper_->logFile()).find("Kill-switch tables missing or altered; loaded again") != std::string::npos;
    }));
    killSwitch(false);
    EXPECT_EQ(tablesLoaded(), "inet:0 arp:0");
}

TEST_F(applier_e2e, BootLoadsTheTablesBeforeTheLinkComesUp) {
    // With the helper stopped, any table found later in this case was loaded by the boot program
    // and not by the watchdog.
    helper_->stop();
    const std::string dev(twk::e2e::kClientInterface);
    const Value store = helper_->store();
    // A copy of the helper's own store in which a kill-switch set is the current one. The
    // untouched original serves as the control further down, so the two runs differ only in the
    // store.
    Value killSwitchStore = store;
    killSwitchStore["Sets"]["KS"] = {{"UserDefinedName", "Tarnwick kill switch:" + helper_->setID()},
                                    {"Network", {{"Global", {{"IPv4", {{"ServiceOrder", Value::array()}}}}}}}};
    killSwitchStore["CurrentSet"] = "/Sets/KS";
    // Runs the boot program to its end with the case's folder as its system root. The result is -1
    // when it can't be launched or gives no exit status, which matches neither 0 nor 1, the codes
    // expected below.
    auto boot = [&](std::vector<std::string> args) {
        platform::TaskSpec spec;
        spec.executable = TWK_CTL_BOOT_PROGRAM;
        spec.arguments = std::move(args);
        spec.environment = twk::e2e::passedEnvironment();
        spec.environment->push_back("TARNWICK_SYSROOT=" + root_.string());
        spec.standardError = platform::Stdio::Null;
        platform::ErrorPtr error;
        auto task = platform::Task::launch(std::move(spec), &error);
        if (!task) return -1;
        task->waitUntilExit(kWait * 3);
        return task->exitStatus().value_or(-1);
    };
    const std::vector<std::string> config{"--config", helper_->policyFile().string()};
    // The link down and bare, as before networking starts; then the boot unit's program; then the link
    // comes up with its addresses, without nodad, so the kernel's own probes try to leave.
    auto bootThenLinkUp = [&](const Value& tree) {
        // Starts from no tables, so what is there afterwards comes from this one boot. The store
        // has to be written before the program runs, and the link stays down until the capture has
        // begun, so its first frames are counted too.
        removeTables();
        runOk({ip(), "link", "set", dev, "down"});
        // No scope is given here, unlike in restoreClientLink, so the link-local address goes as
        // well.
        runOk({ip(), "addr", "flush", "dev", dev});
        EXPECT_TRUE(platform::fs::writeJSONAtomically(helper_->storeFile(), tree, 0644));
        EXPECT_EQ(boot(config), 0);
        return capture([&] {
            runOk({ip(), "link", "set", dev, "up"});
            runOk({ip(), "addr", "add", fmt::format("{}/24", twk::e2e::kClientAddress), "dev", dev});
            runOk({ip(), "addr", "add", fmt::format("{}/64", twk::e2e::kClientAddress6), "dev", dev});
            run({ip(), "route", "replace", "default", "via", std::string(twk::e2e::kServerGateway)});
            run({ip(), "-6", "route", "replace", "default", "via", std::string(twk::e2e::kServerAddress6), "dev", dev});
            probes();
        });
    };
    const auto blocked = bootThenLinkUp(killSwitchStore);
    EXPECT_EQ(blocked.frames, 0u) << blocked.describe();
    EXPECT_TRUE(tablesAsLoaded());

    // The same steps with the ordinary store have to let frames out; otherwise the zero above
    // could simply mean that the link never came up.
    const auto control = bootThenLinkUp(store);
    EXPECT_GT(control.frames, 0u) << control.describe();
    EXPECT_EQ(tablesLoaded(), "inet:0 arp:0");

    // JSON cut off in the middle is an error with exit status 1, while a missing store further
    // down is a normal start with status 0. In both cases no table is loaded.
    writeText(helper_->storeFile(), "{\"CurrentSet\": ");
    EXPECT_EQ(boot(config), 1) << "a corrupt store";
    EXPECT_EQ(tablesLoaded(), "inet:0 arp:0");
    fs::remove(helper_->storeFile());
    EXPECT_EQ(boot(config), 0) << "no store";
    EXPECT_EQ(tablesLoaded(), "inet:0 arp:0");

    EXPECT_TRUE(platform::fs::writeJSONAtomically(helper_->storeFile(), killSwitchStore, 0644));
    EXPECT_EQ(boot(config), 0);
    EXPECT_EQ(tablesLoaded(), "inet:1 arp:1");
    // "--off" is run without the configuration argument and has to remove both tables; they were
    // loaded again just above so that there is something to remove.
    EXPECT_EQ(boot({"--off"}), 0);
    EXPECT_EQ(tablesLoaded(), "inet:0 arp:0");
    // The boots flushed the link and added its IPv6 address with duplicate address detection, so
    // the link is rebuilt here for the cases that follow.
    restoreClientLink();
}

TEST_F(applier_e2e, DNSReachesTheResolverFileAndComesBack) {
    // The options line is there to be carried over: the generated file replaces the name server
    // and the search list but keeps "options edns0".
    const std::string prior = "nameserver 198.18.0.53\nsearch before.example\noptions edns0\n";
    const fs::path resolver = helper_->resolverFile();
    const Value dns = {{"settings", {{"servers", Value::array({"198.18.8.1", "fd00:8::1"})},
                                     {"searchdomains", Value::array({"vpn.example"})}}}};
    // Compared byte for byte, including the path of the kept original, which depends on this
    // case's state folder.
    const std::string generated = "# Generated by tarnwick-ctl. The file it replaced is kept in " +
                                  (helper_->stateDir() / "resolv.conf.orig").string() +
                                  ".\nnameserver 198.18.8.1\nnameserver fd00:8::1\nsearch vpn.example\noptions edns0\n";
    // Lists names in the resolver's folder that start with ".resolv.conf"; an empty list shows
    // that the write left no such file behind.
    auto tempFilesBeside = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(resolver.parent_path())) {
            if (e.path().filename().string().starts_with(".resolv.conf")) names.push_back(e.path().filename());
        }
        return names;
    };

    writeText(resolver, prior);
    call(kTWKCtlCommandSetDNS, dns);
    EXPECT_EQ(readText(resolver), generated);
    call(kTWKCtlCommandRestoreDNS);
    EXPECT_EQ(readText(resolver), prior);

    // A bind mount in place of the file (this mount namespace is the inner part's own): written in place.
    const fs::path source = root_ / "resolv.conf.mounted";
    writeText(source, prior);
    // From here on the resolver's path is a mount point, and the kernel refuses to rename another
    // file over one. The usual replacement can't work, so the text has to go into the existing
    // file.
    ASSERT_EQ(::mount(source.c_str(), resolver.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    call(kTWKCtlCommandSetDNS, dns);
    EXPECT_EQ(readText(resolver), generated);
    EXPECT_EQ(tempFilesBeside(), std::vector<std::string>{});
    call(kTWKCtlCommandRestoreDNS);
    // Reads the source and not the resolver's path: the old text turning up there shows that the
    // mounted file itself was written.
    EXPECT_EQ(readText(source), prior);
    EXPECT_EQ(tempFilesBeside(), std::vector<std::string>{});
    // The file underneath comes into view again. It still holds the prior text from the first
    // restore, which the last part of this case starts from.
    EXPECT_EQ(::umount(resolver.c_str()), 0);

    // A client that leaves after "set-dns" gets the file back through "disconnect-all".
    {
        // A second connection whose end is the end of this block, while client_ stays connected.
        // The checks have to sit inside the block, before that happens.
        TestClient leaving(helper_->socket());
        TestClient::Reply r = leaving.send(kTWKCtlCommandSetDNS, &dns, kWait * 3);
        EXPECT_TRUE(r.answered && r.error == nullptr);
        EXPECT_EQ(readText(resolver), generated);
    }
    // Nobody waits for a reply any more, so the file itself is watched, for up to 30 seconds.
    EXPECT_TRUE(pollUntil([&] { return readText(resolver) == prior; }, kWait * 3)) << readText(resolver);
}

TEST_F(applier_e2e, AutomaticPutsBackOnlyWhatWasChanged) {
    const std::string c(twk::e2e::kClientInterface), d(twk::e2e::kClientDummy);
    const std::string acceptRa = sysctl(c, "accept_ra");
    // Deliberately unusual values: a restore that wrote fixed defaults instead of what it had
    // found would fail on the 2 here, on the additional address and on the disabled dummy.
    setSysctl(c, "accept_ra", "2");
    runOk({ip(), "-6", "addr", "add", "2001:db8:99::1/64", "dev", c, "nodad"});
    runOk({ip(), "link", "set", d, "down"});
    setSysctl(d, "disable_ipv6", "1");

    call(kTWKCtlCommandSetIPv6, Value{{"mode", 4}, {"address", "2001:db8::10/64"}, {"gateway", "2001:db8::1"}});
    // "Manual" replaces both earlier global addresses with the given one, so there is something to
    // bring back.
    EXPECT_EQ(globalIPv6(c), std::vector<std::string>{"2001:db8::10/64"});
    EXPECT_EQ(sysctl(c, "accept_ra"), "0");
    call(kTWKCtlCommandDisconnectAll);
    // Both earlier addresses have to return, the one added by hand as well as the harness's own,
    // in sorted order.
    EXPECT_EQ(globalIPv6(c), (std::vector<std::string>{"2001:db8:99::1/64", "fd00:18::1/64"}));
    EXPECT_EQ(sysctl(c, "accept_ra"), "2");
    // The dummy had IPv6 off before the command, so "Automatic" must not turn it on.
    EXPECT_EQ(sysctl(d, "disable_ipv6"), "1");
    EXPECT_EQ(run({ip(), "-6", "route", "show", "default", "via", "2001:db8::1"}).output, "");

    // Undoes this case's own preparation, since the links are shared by the cases and outlast the
    // helper.
    setSysctl(d, "disable_ipv6", "0");
    runOk({ip(), "link", "set", d, "up"});
    runOk({ip(), "-6", "addr", "del", "2001:db8:99::1/64", "dev", c});
    setSysctl(c, "accept_ra", acceptRa);
}

TEST_F(applier_e2e, LinkLocalThenAutomatic) {
    const std::string c(twk::e2e::kClientInterface);
    const std::vector<std::string> keys{"accept_ra", "autoconf", "disable_ipv6"};
    std::vector<std::string> before;
    // Taken before the first command, so the final comparison is with what the case found and not
    // with assumed defaults. It includes disable_ipv6, which the steps in between don't look at.
    for (const auto& k : keys) before.push_back(sysctl(c, k));
    call(kTWKCtlCommandSetIPv6, Value{{"mode", 2}});
    EXPECT_EQ(globalIPv6(c), std::vector<std::string>{});
    EXPECT_EQ(sysctl(c, "accept_ra"), "0");
    EXPECT_EQ(sysctl(c, "autoconf"), "0");
    call(kTWKCtlCommandSetIPv6, Value{{"mode", 1}});
    EXPECT_EQ(globalIPv6(c), std::vector<std::string>{"fd00:18::1/64"});
    std::vector<std::string> after;
    for (const auto& k : keys) after.push_back(sysctl(c, k));
    EXPECT_EQ(after, before);
}

// What the kernel refuses (a multicast address, a multicast gateway) fails that part of "Manual": the
// command answers with an error, the kernel's reason is logged, the other part is made, and
// "Automatic" puts everything back.
TEST_F(applier_e2e, KernelRefusalIsLoggedAndFailsThatPart) {
    const std::string c(twk::e2e::kClientInterface), d(twk::e2e::kClientDummy);
    // Only the client link is active, so it alone gets the address as given.
    runOk({ip(), "link", "set", d, "down"});
    // Each row has one part the kernel refuses and one it accepts, so the accepted part can be
    // seen to take effect. The second log text stops before the metric's number, which the test
    // leaves open.
    struct Row {
        const char* name;
        const char* address;
        const char* gateway;
        std::string logged;
        std::vector<std::string> addresses;  // the global addresses while "Manual" holds
        bool routeMade;
    } rows[] = {
        {"refused address", "ff05::10/64", "2001:db8::1",
         "addr replace ff05::10/64 dev " + c + " nodad noprefixroute: Cannot assign requested address", {}, true},
        {"refused gateway", "2001:db8::10/64", "ff05::1",
         "route replace default via ff05::1 dev " + c + " onlink metric ", {"2001:db8::10/64"}, false},
    };
    for (const Row& row : rows) {
        const Value manual{{"mode", 4}, {"address", row.address}, {"gateway", row.gateway}};
        // Sent directly because call() would fail the test on the very error that is expected
        // here.
        TestClient::Reply r = client_->send(kTWKCtlCommandSetIPv6, &manual, kWait * 3);
        EXPECT_TRUE(r.answered) << row.name;
        EXPECT_NE(r.error, nullptr) << row.name << ": the failed part reaches the client";
        // The log grows across both rows, but their texts differ, so a line from the first row
        // can't satisfy the second.
        const bool logged = pollUntil([&] {
            const std::string log = readText(helper_->logFile());
            const size_t at = log.find("Network settings not applied: IPv6: " + row.logged);
            return at != std::string::npos;
        });
        EXPECT_TRUE(logged) << row.name << "\n" << twk::e2e::tail(helper_->logFile(), 20);
        EXPECT_EQ(globalIPv6(c), row.addresses) << row.name;
        // Asks the kernel for a default route through this row's gateway: in the first row it
        // exists although the address was refused, in the second it must not.
        const std::string routes = run({ip(), "-6", "route", "show", "default", "via", row.gateway, "dev", c}).output;
        EXPECT_EQ(routes.empty(), !row.routeMade) << row.name << ": " << routes;
        // Undone inside the loop, so the next row starts from the harness's address alone.
        call(kTWKCtlCommandSetIPv6, Value{{"mode", 1}});
        EXPECT_EQ(globalIPv6(c), std::vector<std::string>{"fd00:18::1/64"}) << row.name;
        EXPECT_EQ(run({ip(), "-6", "route", "show", "default", "via", row.gateway}).output, "") << row.name;
    }
    runOk({ip(), "link", "set", d, "up"});
}

// ---- The outer part ----

int outerMain(int argc, char** argv) {
    twk::e2e::OuterOptions options;
    options.name = "applier_e2e";
    options.openvpn = false;
    options.programs = {kNft};
    // A quiet peer: no IPv6 at the server end, so every frame counted there is the client's. The probes'
    // IPv6 default route goes to the peer's (now absent) address.
    auto quietPeer = [](const twk::e2e::OuterRun& outer, std::string* why) {
        const std::string ipPath = twk::e2e::ipProgram().string();
        // Run inside the server's namespace, since the setting belongs to the interface at that
        // end.
        auto r1 = twk::e2e::run({ipPath, "netns", "exec", outer.pair.server(), "/usr/sbin/sysctl", "-q", "-w",
                                 fmt::format("net.ipv6.conf.{}.disable_ipv6=1", twk::e2e::kServerInterface)});
        // The client end needs this route, as without one a probe to fd00:77::5 would fail locally
        // and never be sent, with or without the kill switch.
        auto r2 = twk::e2e::run({ipPath, "-n", outer.pair.client(), "-6", "route", "add", "default", "via",
                                 std::string(twk::e2e::kServerAddress6), "dev", std::string(twk::e2e::kClientInterface)});
        if (r1.status == 0 && r2.status == 0) return true;
        *why = r1.output + r2.output;
        return false;
    };
    return twk::e2e::outerMain(
        options, [&](const twk::e2e::OuterRun& outer) { return twk::e2e::runInner(outer.pair, argc, argv); }, quietPeer);
}

}  // namespace

// SIGPIPE is ignored in both roles, so writing to a peer that has closed its socket gives an error
// to handle instead of ending the process.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc >= 2 && std::string_view(argv[1]) == "--inner") {
        // Puts the program's name where "--inner" stood and shifts by one, so the inner part sees
        // an ordinary command line: {program, --inner, X} with a count of 3 becomes {program, X}
        // with 2.
        argv[1] = argv[0];
        return twk::e2e::innerMain(argc - 1, argv + 1, "com.dovrekzo.applier_e2e");
    }
    return outerMain(argc, argv);
}
