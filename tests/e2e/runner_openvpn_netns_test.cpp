// The real OpenVPN client, run by the runner inside the client namespace of the harness, against the
// harness's UDP server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness/Netns.h"
#include "pki/Pki.h"
#include "platform/codesign/Policy.h"
#include "platform/date.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/fs.hpp"
#include "platform/value.hpp"
#include "quarvel/QVIPAddress.hpp"
#include "tarnwick-ctl/KEZDOpenVPN.h"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;
using platform::ErrorPtr;
using platform::Value;

// Starts a UDP server between two network namespaces, then checks that sockets can cross them and
// that a real client brings up a tunnel through the runner. The fixture builds the keys, the
// namespaces and the server in that order, and takes the server down before the namespaces. The
// runner reports through its delegate, and the test thread sleeps on condition variables until the
// recorded history shows what it needs. The connection test passes through connected, armed,
// killed and removed, and each stage relies on the one before. The bound below is in seconds and
// serves the waits and the socket poll.
constexpr double kWait = 60;

// Records the runner's reports in order.
class Recorder : public KEZDOpenVPNDelegate {
public:
    // Must be set before the recorder becomes the delegate, because the status callback uses it
    // without a null check.
    KEZDOpenVPN* runner = nullptr;

    void openVPNUUIDGotLine(const std::string&, const std::string& line) override {
        std::lock_guard g(mutex_);
        // No notify here: the waits look at states and the end of the task, not at lines.
        lines_.push_back(line);
    }
    void openVPNStatusChangedForUUID(const std::string& uuid) override {
        // The runner is asked before the mutex is taken, so this callback does not hold the
        // recorder's lock while calling into the runner.
        Value specs = runner->serverSpecsForUUID(uuid);
        std::lock_guard g(mutex_);
        states_.push_back(specs.value("state", -1));
        cv_.notify_all();
    }
    void openVPNConnectedClientsChangedForUUID(const std::string&) override {}
    void openVPNTaskEndedForUUID(const std::string&) override {
        std::lock_guard g(mutex_);
        ended_ = true;
        cv_.notify_all();
    }
    void openVPNDroppedUnexpectedlyForUUIDTripKillSwitch(const std::string&, bool trip) override {
        std::lock_guard g(mutex_);
        drops_.push_back(trip);
        // Grows in step with drops_, one entry for each drop, so a drop can be matched to the
        // output that came just before it.
        lineBeforeDrop_.push_back(lines_.empty() ? std::string("(none)") : lines_.back());
        cv_.notify_all();
    }

    // The predicate runs with mutex_ held, so it reads the fields directly and must not lock
    // again. False means it still did not hold after kWait.
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock g(mutex_);
        return cv_.wait_for(g, std::chrono::duration<double>(kWait), done);
    }
    // Takes no lock: call it from a waitFor predicate or with mutex_ held. It searches the whole
    // history, so a state that was passed through quickly still counts.
    bool sawState(int32_t state) const {
        return std::find(states_.begin(), states_.end(), state) != states_.end();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<int32_t> states_;
    std::vector<bool> drops_;
    std::vector<std::string> lineBeforeDrop_;
    bool ended_ = false;
};

// The record is removed right after the task-ended call; its removal is announced as "instances".
bool waitUntilGone(KEZDOpenVPN& runner, const std::string& uuid) {
    // Owned jointly with the observer, so a callback that runs late still finds a live mutex.
    auto shared = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    // Observing starts before the first look at the record; a removal in between is then seen by
    // that look instead of being missed.
    platform::Token token = runner.addObserver("instances", 0, "", [shared](const platform::KeyValueChange&) {
        std::lock_guard g(shared->first);
        shared->second.notify_all();
    });
    std::unique_lock g(shared->first);
    return shared->second.wait_for(g, std::chrono::duration<double>(kWait), [&] { return !runner.instanceForUUID(uuid); });
}

class RunnerOpenVPNNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp here, but TearDown still runs, with server_ null and root_ empty.
        if (std::string why = twk::e2e::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        const char* tmp = std::getenv("TMPDIR");
        root_ = fs::path(tmp != nullptr ? tmp : "/tmp") / "e2e-root";
        ASSERT_TRUE(platform::fs::createDirectories(root_ / "bin", 0755));
        pki_ = twk::testpki::make(root_ / "pki");
        std::string why;
        ASSERT_TRUE(pair_.setUp(&why)) << why;
        server_ = std::make_unique<twk::e2e::OpenVPNServer>(pair_, pki_);
        ASSERT_TRUE(server_->start(&why)) << why;
    }

    void TearDown() override {
        // Ends the client (it lives in the client namespace) and the server, then the namespaces.
        if (server_) server_->stop();
        pair_.tearDown();
        // The error_code form keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    fs::path root_;
    twk::testpki::Pki pki_;
    // Declared before server_, so it is destroyed after the server that was built from it.
    twk::e2e::NamespacePair pair_;
    std::unique_ptr<twk::e2e::OpenVPNServer> server_;
};

// A listener in the server namespace and a socket in the client namespace that connects to it.
bool reachable(const twk::e2e::NamespacePair& pair, int family, const std::string& address) {
    // A socket stays in the namespace it was created in, so the bind and connect below act there
    // although this process does not move.
    int listener = twk::e2e::socketInNamespace(pair.server(), family, SOCK_STREAM);
    int client = twk::e2e::socketInNamespace(pair.client(), family, SOCK_STREAM);
    bool ok = false;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(7001);
        ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(7001);
        ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        length = sizeof *a;
    }
    // Listening comes before connecting, or the connection would be refused. The kernel completes
    // the handshake into the backlog, so one thread can play both ends.
    if (listener >= 0 && client >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
        ::listen(listener, 1) == 0 && ::connect(client, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
        pollfd p{listener, POLLIN, 0};
        // Bounds the accept: 60 s becomes 60000 ms, and a timeout (0) or an error (-1) leaves ok
        // false.
        if (::poll(&p, 1, static_cast<int>(kWait * 1000)) == 1) {
            int accepted = ::accept(listener, nullptr, nullptr);
            ok = accepted >= 0;
            if (accepted >= 0) ::close(accepted);
        }
    }
    if (listener >= 0) ::close(listener);
    if (client >= 0) ::close(client);
    return ok;
}

TEST_F(RunnerOpenVPNNetnsTest, HarnessServerRunsAndClientNamespaceReachesIt) {
    EXPECT_TRUE(reachable(pair_, AF_INET, std::string(twk::e2e::kServerAddress)));
    EXPECT_TRUE(reachable(pair_, AF_INET6, std::string(twk::e2e::kServerAddress6)));
    // Nothing of the host is in the client namespace: only lo and the veth end.
    auto links = twk::e2e::run({twk::e2e::ipProgram().string(), "-n", pair_.client(), "-o", "link", "show"});
    EXPECT_EQ(links.status, 0);
    EXPECT_NE(links.output.find(std::string(twk::e2e::kClientInterface)), std::string::npos);
    // With -o each link takes one line, so two line feeds mean two links.
    EXPECT_EQ(std::count(links.output.begin(), links.output.end(), '\n'), 2) << links.output;
}

TEST_F(RunnerOpenVPNNetnsTest, RealClientConnectsAndReportsOneDropAfterArming) {
    platform::ScopedTimeScale scale(0.1);  // arming of 10 s becomes 1 s

    // The runner's "openvpn" program runs the real one inside the client namespace; exec keeps the pid
    // and the name "openvpn".
    const fs::path wrapper = root_ / "bin/openvpn";
    twk::test::put(wrapper, fmt::format("#!/bin/sh\nexec {} netns exec {} {} \"$@\"\n",
                                        twk::e2e::ipProgram().string(), pair_.client(), twk::e2e::kOpenVPNProgram));
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    const fs::path runDir = root_ / "run/tarnwick-ctl";
    const fs::path policyFile = root_ / "etc/tarnwick-ctl.json";
    ASSERT_TRUE(platform::fs::createDirectories(policyFile.parent_path(), 0755));
    // The policy names the wrapper as the program to run and keeps the run folder under root_,
    // where TearDown removes it.
    ASSERT_TRUE(platform::fs::writeFileAtomically(
        policyFile, platform::json::dump(Value{{"openvpn", wrapper.string()}, {"run_dir", runDir.string()}}), 0644));
    const platform::codesign::Policy policy = platform::codesign::Policy::load(policyFile);
    ASSERT_TRUE(policy.usable()) << policy.reason();

    KEZDOpenVPN::Config config;
    // The explicit return type matters: without it the lambda would return a copy. The policy is
    // declared before the runner and so outlives it.
    config.policy = [&policy]() -> const platform::codesign::Policy& { return policy; };
    config.appBundlePath = [] { return std::optional<std::string>("/opt/tarnwick/Tarnwick.app"); };
    config.now = [] { return platform::timeIntervalSinceReferenceDate(std::chrono::system_clock::now()); };
    config.processTable = KEZDOpenVPN::systemProcessTable();
    // Declared before the runner, which keeps a pointer to it, so it is destroyed later.
    Recorder recorder;
    KEZDOpenVPN runner(std::move(config));
    recorder.runner = &runner;
    runner.setDelegate(&recorder);

    // The closing tags follow the PEM texts directly, so each text has to end with its own line
    // feed.
    const std::string conf = fmt::format(
        "client\nremote {} {}\ndev tun\nproto udp\nresolv-retry infinite\nnobind\npersist-key\npersist-tun\n"
        "comp-lzo\nverb 3\nremote-cert-tls server\n<ca>\n{}</ca>\n<cert>\n{}</cert>\n<key>\n{}</key>\n",
        twk::e2e::kServerAddress, twk::e2e::kOpenVPNPort, pki_.caPem, pki_.clientCertPem, pki_.clientKeyPem);
    ErrorPtr error;
    const auto uuid = runner.startInstanceWithConfString(conf, true, -1, &error);
    ASSERT_TRUE(uuid) << (error ? error->localizedDescription() : "");
    const fs::path confFile = runDir / fmt::format("conf-{}.ovpn", *uuid);
    EXPECT_TRUE(fs::exists(confFile));

    // The end of the task also stops the wait, so a client that fails early fails the test at
    // once, with its log as the message.
    const bool connected = recorder.waitFor([&] { return recorder.sawState(2) || recorder.ended_; });
    {
        std::lock_guard g(recorder.mutex_);
        ASSERT_TRUE(connected && recorder.sawState(2)) << fmt::format("{}", fmt::join(recorder.lines_, "\n"));
    }
    auto ip = runner.ipv6_ip();
    ASSERT_TRUE(ip);
    auto network = QVIPAddress::addressWithString(std::string(twk::e2e::kTunnelNetwork6));
    ASSERT_TRUE(network);
    EXPECT_TRUE(network->containsAddress(*ip)) << ip->stringValue();

    // Past the arming, the client ends by a signal the runner did not send.
    const double armedAfter = runner.instancesForUseWithJSON()[*uuid].value("killswitchafter", 0.0);
    const double now = platform::timeIntervalSinceReferenceDate(std::chrono::system_clock::now());
    // With arming at 1000.8 and now at 1000.0 this sleeps 1.0 s, 0.2 past the mark. A missing
    // value reads as 0.0 and skips the sleep.
    if (armedAfter > now) platform::dispatch::sleepFor(armedAfter - now + 0.2);
    auto record = runner.instanceForUUID(*uuid);
    ASSERT_TRUE(record && record->task);
    EXPECT_TRUE(record->task->terminate());
    // Lets go of the test's own handle before waiting for the record to disappear.
    record.reset();

    ASSERT_TRUE(recorder.waitFor([&] { return recorder.ended_; }));
    ASSERT_TRUE(waitUntilGone(runner, *uuid));
    {
        std::lock_guard g(recorder.mutex_);
        // Exactly one drop, with the kill switch tripped: a second report or a false would fail.
        EXPECT_EQ(recorder.drops_, std::vector<bool>{true});
        // A Linux twin, rule 10, or the end of output (the last line) reports it.
        for (const auto& line : recorder.lineBeforeDrop_) {
            std::cout << "drop reported after: " << line << std::endl;
            // The task has ended by now, so lines_.back() is compared as the final line of output.
            EXPECT_TRUE(line.find("net_route_v4_del") != std::string::npos ||
                        line.ends_with("Closing TUN/TAP interface") || line == recorder.lines_.back())
                << line;
        }
    }
    EXPECT_FALSE(runner.instanceForUUID(*uuid));
    EXPECT_FALSE(fs::exists(confFile));

    // Kept for the replay fixture when asked for.
    if (const char* out = std::getenv("TWK_E2E_CLIENT_LOG"); out != nullptr) {
        std::lock_guard g(recorder.mutex_);
        std::string text;
        for (const auto& line : recorder.lines_) text += line + "\n";
        ASSERT_TRUE(platform::fs::writeFileAtomically(out, text, 0644));
    }
}

}  // namespace
