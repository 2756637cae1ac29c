#include "tarnwick-ctl/TWKCtlOpenVPNCommands.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "HelperTestSupport.h"
#include "crossproject_shared/TWKCtlContract.h"
#include "crossproject_shared/TWKErrors.hpp"
#include "platform/codesign/Policy.h"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/fs.hpp"
#include "platform/value.hpp"
#include "quarvel/QVSystemInfo.hpp"

namespace {

namespace fs = std::filesystem;
using platform::ErrorPtr;
using platform::Value;
using twktest::kWait;

const fs::path kFakeOpenVPN = fs::path(TWK_SOURCE_DIR) / "tests/fixtures/fake-openvpn/openvpn";
const fs::path kFakeStunnel = fs::path(TWK_SOURCE_DIR) / "tests/fixtures/fake-stunnel/stunnel";

// A process table that sees only the test's own fake processes (listed by the test, with the program
// and arguments they stand for) and signals them through their tasks' pidfds.
class OwnProcessTable : public KEZDOpenVPN::ProcessTable {
public:
    struct Own {
        QVRunningProcess process;
        platform::TaskPtr task;
        fs::path executable;
        std::vector<std::string> arguments;
    };
    std::function<std::vector<Own>()> lister;

    std::vector<QVRunningProcess> runningProcesses() override {
        std::vector<QVRunningProcess> out;
        for (const auto& own : list()) out.push_back(own.process);
        record("list");
        return out;
    }
    bool signalProcess(const QVRunningProcess& process, int signal) override {
        record(fmt::format("signal {} {}", process.processName(), signal));
        for (const auto& own : list()) {
            if (own.process.pid() == process.pid()) return own.task->sendSignal(signal);
        }
        return false;
    }
    std::optional<fs::path> executableOf(const QVRunningProcess& process) override {
        for (const auto& own : list()) {
            if (own.process.pid() == process.pid()) return own.executable;
        }
        return std::nullopt;
    }
    std::vector<std::string> argumentsOf(const QVRunningProcess& process) override {
        for (const auto& own : list()) {
            if (own.process.pid() == process.pid()) return own.arguments;
        }
        return {};
    }
    std::vector<std::string> actions() {
        std::lock_guard g(mutex_);
        return actions_;
    }

private:
    std::vector<Own> list() { return lister ? lister() : std::vector<Own>{}; }
    void record(std::string action) {
        std::lock_guard g(mutex_);
        actions_.push_back(std::move(action));
    }
    std::mutex mutex_;
    std::vector<std::string> actions_;
};

// The pushes and trips in the order they were made. waitUntil re-checks its predicate (without the
// lock) whenever an event is added or poke() is called.
class Events {
public:
    void add(std::string event) {
        {
            std::lock_guard g(mutex_);
            events_.push_back(std::move(event));
            ++generation_;
        }
        cv_.notify_all();
    }
    void poke() {
        {
            std::lock_guard g(mutex_);
            ++generation_;
        }
        cv_.notify_all();
    }
    std::vector<std::string> all() const {
        std::lock_guard g(mutex_);
        return events_;
    }
    bool waitUntil(const std::function<bool()>& done, double seconds = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                      std::chrono::duration<double>(seconds));
        std::unique_lock lock(mutex_);
        for (;;) {
            const uint64_t seen = generation_;
            lock.unlock();
            if (done()) return true;
            lock.lock();
            if (!cv_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
                lock.unlock();
                return done();
            }
        }
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    uint64_t generation_ = 0;
};

std::string describe(const std::string& command, const Value& dict) {
    if (command == kTWKCtlPushOpenVPNStatusUpdate) {
        // "status" must travel as an unsigned number.
        return fmt::format("{} {}{}", command, dict.at("status").dump(),
                           dict.at("status").is_number_unsigned() ? "" : " (signed)");
    }
    if (command == kTWKCtlPushOpenVPNLine) return fmt::format("{} {}", command, dict.at("line").get<std::string>());
    return command;
}

// A private root with the fakes as the policy's programs, a recorded bundle whose own programs
// would leave a marker, a runner on an empty process table and the commands object.
class Env {
public:
    // openssl: the policy's "openssl" program; empty: /usr/bin/openssl.
    explicit Env(double timeScale = 0.1, std::string_view openssl = {}) : scale_(timeScale) {
        bin_ = root_.makeDir("bin");
        fs::path opensslPath = "/usr/bin/openssl";
        if (!openssl.empty()) {
            opensslPath = bin_ / "openssl";
            EXPECT_TRUE(platform::fs::writeFileAtomically(opensslPath, openssl, 0755));
        }
        EXPECT_TRUE(platform::fs::writeFileAtomically(bin_ / "openvpn", twk::test::slurp(kFakeOpenVPN), 0755));
        EXPECT_TRUE(platform::fs::writeFileAtomically(bin_ / "stunnel", twk::test::slurp(kFakeStunnel), 0755));
        stunnelRoot_ = root_.makeDir("state/stunnel");
        for (const char* dir : {"etc", "etc/stunnel"}) {
            EXPECT_EQ(::mkdir((stunnelRoot_ / dir).c_str(), 0700), 0);
            EXPECT_EQ(::chmod((stunnelRoot_ / dir).c_str(), 0700), 0);
        }
        marker_ = root_ / "bundle-program-ran";
        bundle_ = root_.makeDir("Tarnwick.app/Contents/MacOS").parent_path().parent_path();
        for (const char* program : {"stunnel", "openvpn"}) {
            EXPECT_TRUE(platform::fs::writeFileAtomically(bundle_ / "Contents/MacOS" / program,
                                                          "#!/bin/sh\ntouch " + marker_.string() + "\n", 0755));
        }
        bundlePath = bundle_.string();
        policy_ = platform::codesign::Policy::load(root_.writePolicy(Value{{"openvpn", (bin_ / "openvpn").string()},
                                                                          {"stunnel", (bin_ / "stunnel").string()},
                                                                          {"openssl", opensslPath.string()},
                                                                          {"run_dir", (root_ / "run/tarnwick-ctl").string()}}));
        EXPECT_TRUE(policy_.usable()) << policy_.reason();

        KEZDOpenVPN::Config runnerConfig;
        runnerConfig.policy = [this]() -> const platform::codesign::Policy& { return policy_; };
        runnerConfig.appBundlePath = [this] { return bundlePath; };
        runnerConfig.now = [this] { return now_.load(); };
        runnerConfig.processTable = table_;
        runnerConfig.stunnelConfFile = stunnelRoot_ / "etc/stunnel/stunnel.conf";
        runner = std::make_unique<KEZDOpenVPN>(std::move(runnerConfig));
        table_->lister = [this] {
            std::vector<OwnProcessTable::Own> own;
            for (const auto& uuid : runner->instanceUUIDs()) {
                auto record = runner->instanceForUUID(uuid);
                if (!record || !record->task || !record->task->isRunning()) continue;
                own.push_back({QVRunningProcess(record->task->processIdentifier(), "openvpn", 0, "root",
                                                "openvpn --setenv-safe twkuuid " + uuid),
                               record->task, bin_ / "openvpn", {"openvpn", "--setenv-safe", "twkuuid", uuid}});
            }
            std::lock_guard g(relaysLock_);
            for (const auto& relay : relays_) {
                auto task = relay->lastTask();
                if (!task || !task->isRunning()) continue;
                own.push_back({QVRunningProcess(task->processIdentifier(), "stunnel", 65534, "nobody", "stunnel"), task,
                               bin_ / "stunnel",
                               {"stunnel", (stunnelRoot_ / "etc/stunnel/stunnel.conf").string()}});
            }
            return own;
        };
        instancesToken_ = runner->addObserver("instances", platform::kvo::New, "", [this](const auto&) { events.poke(); });
        make();
    }

    ~Env() {
        // Nothing of a test outlives it: relays stopped, instances ended and their records gone, and
        // only then the delegate of both runners goes away.
        for (const auto& relay : relays()) {
            relay->setDelegate({});
            if (relay->processIdentifier()) relay->stopStunnelWithError(nullptr);
            if (auto task = relay->lastTask(); task && task->isRunning()) {
                task->terminate();
                EXPECT_TRUE(task->waitUntilExit(kWait));
            }
        }
        for (const auto& uuid : runner->instanceUUIDs()) {
            auto record = runner->instanceForUUID(uuid);
            runner->stopInstanceWithUUID(uuid);
            if (record && record->task) {
                EXPECT_TRUE(record->task->waitUntilExit(kWait));
            }
        }
        EXPECT_TRUE(events.waitUntil([this] { return runner->instanceUUIDs().empty(); }));
        queue_->sync([] {});
        commands.reset();
        instancesToken_.reset();
    }

    // A fresh commands object; startInstance replaces the runner's start when given.
    void make(TWKCtlOpenVPNCommands::StartFunction startInstance = nullptr) {
        TWKCtlOpenVPNCommands::Config config;
        config.push = [this](std::string_view command, const Value& dict) {
            events.add(describe(std::string(command), dict));
        };
        config.trip = [this] { events.add("trip"); };
        config.openVPN = runner.get();
        config.startInstance = std::move(startInstance);
        config.stunnel.rootDir = stunnelRoot_;
        config.stunnel.policy = [this]() -> const platform::codesign::Policy& { return policy_; };
        config.stunnel.now = [this] { return now_.load(); };
        config.stunnel.launchQueue = queue_;
        config.policy = [this]() -> const platform::codesign::Policy& { return policy_; };
        config.appBundlePath = [this] { return bundlePath; };
        config.completionQueue = queue_;
        commands = TWKCtlOpenVPNCommands::make(std::move(config));
    }

    struct Reply {
        std::optional<Value> value;
        ErrorPtr error;
    };
    Reply connect(const Value& args) {
        Reply reply;
        reply.value = commands->cmdConnectOpenVPN(&args, &reply.error);
        if (auto relay = commands->stunnel()) keepRelay(relay);
        return reply;
    }
    void keepRelay(const std::shared_ptr<KEZDStunnel>& relay) {
        std::lock_guard g(relaysLock_);
        if (std::find(relays_.begin(), relays_.end(), relay) == relays_.end()) relays_.push_back(relay);
    }

    void stunnelScenario(std::string_view text) { twk::test::put(stunnelRoot_ / "fake-scenario", text); }
    bool bundleProgramRan() const { return fs::exists(marker_); }
    const fs::path& stunnelRoot() const { return stunnelRoot_; }
    const fs::path& bin() const { return bin_; }
    const twktest::TempRoot& root() const { return root_; }
    std::vector<std::shared_ptr<KEZDStunnel>> relays() const {
        std::lock_guard g(relaysLock_);
        return relays_;
    }
    std::shared_ptr<OwnProcessTable> table() const { return table_; }
    platform::dispatch::QueuePtr queue() const { return queue_; }
    void advance(double seconds) { now_.store(now_.load() + seconds); }

    // Time scale 0.1 by default: the 15 s wait is 1.5 s and the relay's start timer 0.8 s.
    platform::ScopedTimeScale scale_;
    Events events;
    std::optional<std::string> bundlePath;
    std::unique_ptr<KEZDOpenVPN> runner;
    std::shared_ptr<TWKCtlOpenVPNCommands> commands;

private:
    twktest::TempRoot root_;
    fs::path bin_, stunnelRoot_, marker_, bundle_;
    platform::codesign::Policy policy_;
    std::atomic<double> now_{800000000.0};
    std::shared_ptr<OwnProcessTable> table_ = std::make_shared<OwnProcessTable>();
    platform::dispatch::QueuePtr queue_ = platform::dispatch::serialQueue("TWKCtlOpenVPNCommandsTest");
    platform::Token instancesToken_;
    mutable std::mutex relaysLock_;
    std::vector<std::shared_ptr<KEZDStunnel>> relays_;
};

// A configuration text the runner's allow-list takes, carrying the fake's scenario.
std::string confWith(std::string_view scenario) {
    return "client\ndev tun\nproto tcp\nremote 127.0.0.1 4178\n" + std::string(scenario);
}

Value connectArgs(std::optional<std::string> host, int64_t port, bool trigger = true,
                  std::string_view scenario = "#fake wait\n") {
    Value args{{"confstr", confWith(scenario)}, {"timeout", 50}, {"stunnelport", port}, {"killswitchtrigger", trigger}};
    if (host) args["stunnelhost"] = *host;
    return args;
}

std::string errorSummary(const ErrorPtr& error) {
    return error ? fmt::format("{} {} {}", error->domain, error->code, error->localizedDescription()) : "none";
}

constexpr std::string_view kOpens = "#fake say Configuration successful\n#fake say Accepting new connections\n#fake wait\n";

// MARK: - connect-openvpn

TEST(TWKCtlOpenVPNCommandsConnectTest, DirectAndRelayWithFakeExecutables) {
    struct Case {
        const char* name;
        std::optional<std::string> host;
        int64_t port;
        std::string stunnelScenario;
        bool removeStunnel;
        // Expected: an instance started with this trigger, or the error.
        std::optional<bool> startedWithTrigger;
        std::string domain;
        int64_t code;
        std::string description;
        // The silent case needs the start timer (8 s) well inside the 15 s wait, also under load.
        double timeScale = 0.1;
    };
    const std::string tarnwick(kTWKErrorDomain);
    const std::string kez(kKEZDStunnelErrorDomain);
    const std::vector<Case> cases{
        {"direct", std::nullopt, -1, "", false, true, "", 0, ""},
        {"host with a negative port is direct", "a\nexec = /bin/sh", -1, "", false, true, "", 0, ""},
        {"relay opened: never armed", "198.18.3.2", 12443, std::string(kOpens), false, false, "", 0, ""},
        {"stunnel exits before opening", "198.18.3.2", 12443, "#fake exit 0\n", false, std::nullopt, kez, 14433,
         "Stunnel closed unexpectedly"},
        {"configuration successful then a failed bind", "198.18.3.2", 12443,
         "#fake say Configuration successful\n#fake say Binding service [x] failed\n#fake exit 1\n", false,
         std::nullopt, kez, 14433, "Stunnel closed unexpectedly"},
        {"silent stunnel meets the start timer", "198.18.3.2", 12443, "#fake wait\n", false, std::nullopt, kez, 14433,
         "Stunnel closed unexpectedly", 0.5},
        {"stunnel fails to start", "198.18.3.2", 12443, std::string(kOpens), true, std::nullopt, tarnwick, 20066,
         "couldnt_start_stunnel: stunnel executable not present"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env(c.timeScale);
        env.stunnelScenario(c.stunnelScenario);
        if (c.removeStunnel) fs::remove(env.bin() / "stunnel");
        Env::Reply reply = env.connect(connectArgs(c.host, c.port, true));

        if (c.startedWithTrigger) {
            ASSERT_TRUE(reply.value) << errorSummary(reply.error);
            EXPECT_FALSE(reply.error);
            ASSERT_TRUE(reply.value->contains("uuid"));
            const std::string uuid = (*reply.value)["uuid"].get<std::string>();
            EXPECT_EQ(*reply.value, (Value{{"uuid", uuid}, {"state", 3}}));
            Value instances = env.runner->instancesForUseWithJSON();
            ASSERT_TRUE(instances.contains(uuid));
            EXPECT_EQ(instances[uuid]["killswitchtrigger"], *c.startedWithTrigger);
            // The runner reports to the commands object: the fake's lines come as pushes.
            EXPECT_TRUE(env.events.waitUntil([&] {
                auto all = env.events.all();
                return std::any_of(all.begin(), all.end(), [](const std::string& e) {
                    return e.starts_with("openvpn-line ") && e.find("ARGV") != std::string::npos;
                });
            }));
        } else {
            EXPECT_FALSE(reply.value);
            ASSERT_TRUE(reply.error);
            EXPECT_EQ(reply.error->domain, c.domain);
            EXPECT_EQ(reply.error->code, c.code);
            EXPECT_EQ(reply.error->localizedDescription(), c.description);
            EXPECT_TRUE(env.runner->instanceUUIDs().empty());
        }
        // The relay's configuration listens on loopback only, and the policy's stunnel runs.
        if (c.host && c.port >= 0 && !c.removeStunnel) {
            std::string conf = twk::test::slurp(env.stunnelRoot() / "etc/stunnel/stunnel.conf");
            EXPECT_NE(conf.find("\naccept = 127.0.0.1:4178\n"), std::string::npos) << conf;
            ASSERT_EQ(env.relays().size(), 1u);
            ASSERT_TRUE(env.relays()[0]->lastTask());
            EXPECT_EQ(env.relays()[0]->lastTask()->launchPath(), env.bin() / "stunnel");
        }
        EXPECT_FALSE(env.bundleProgramRan());
    }
}

// The host and port reach stunnel's configuration only when the runner's endpoint check takes them.
TEST(TWKCtlOpenVPNCommandsConnectTest, RelayEndpointsAreChecked) {
    const std::vector<std::string> hosts{"198.18.3.2", "vpn.example.com", "fd00:18::2", "", "a\nexec = /bin/sh",
                                         "host name", "-x", "a_b", std::string(254, 'a')};
    const std::vector<int64_t> ports{0, 1, 443, 65535, 65536};
    Env env;
    // A stunnel that starts and ends at once: an accepted endpoint gives 14433, a refused one 20066.
    env.stunnelScenario("#fake exit 0\n");
    const fs::path conf = env.stunnelRoot() / "etc/stunnel/stunnel.conf";
    for (const auto& host : hosts) {
        for (int64_t port : ports) {
            SCOPED_TRACE(fmt::format("host \"{}\" port {}", host, port));
            const bool hostOK = host == "198.18.3.2" || host == "vpn.example.com" || host == "fd00:18::2";
            const bool portOK = port >= 1 && port <= 65535;
            std::error_code ec;
            fs::remove(conf, ec);
            Env::Reply reply = env.connect(connectArgs(host, port));
            EXPECT_FALSE(reply.value);
            ASSERT_TRUE(reply.error);
            if (hostOK && portOK) {
                EXPECT_EQ(reply.error->code, 14433) << errorSummary(reply.error);
                std::string text = twk::test::slurp(conf);
                EXPECT_NE(text.find(fmt::format("\nconnect = {}:{}\n", host, port)), std::string::npos) << text;
                EXPECT_NE(text.find("\naccept = 127.0.0.1:4178\n"), std::string::npos) << text;
            } else {
                EXPECT_EQ(reply.error->domain, kTWKErrorDomain);
                EXPECT_EQ(reply.error->code, 20066);
                EXPECT_EQ(reply.error->localizedDescription(),
                          fmt::format("couldnt_start_stunnel: Invalid stunnel endpoint: {}",
                                      hostOK ? "connect port" : "connect host"));
                EXPECT_FALSE(fs::exists(conf));
                EXPECT_FALSE(env.commands->stunnel());
            }
        }
    }
    // No refused endpoint ever launched a stunnel.
    size_t launched = 0;
    for (const auto& relay : env.relays()) launched += relay->lastTask() ? 1 : 0;
    EXPECT_EQ(launched, 9u);
    EXPECT_TRUE(env.runner->instanceUUIDs().empty());
}

// A start that yields no UUID is never reported as success; behind the relay the runner's own error
// comes back unwrapped, on the direct path wrapped in 20065.
TEST(TWKCtlOpenVPNCommandsConnectTest, NoSuccessWithoutUUID) {
    struct Case {
        const char* name;
        bool relay;
        bool runnerError;
        int64_t code;
        std::string description;
    };
    const std::vector<Case> cases{
        {"relay, neither UUID nor error", true, false, 20065, "couldnt_start_openvpn: no instance started"},
        {"direct, neither UUID nor error", false, false, 20065, "couldnt_start_openvpn: no instance started"},
        {"relay, the runner's error", true, true, 5013, "refused"},
        {"direct, the runner's error", false, true, 20065, "couldnt_start_openvpn: refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        std::atomic<int> starts{0};
        std::atomic<bool> trigger{true};
        env.make([&](std::string_view, bool killSwitchTrigger, ErrorPtr* error) -> std::optional<std::string> {
            ++starts;
            trigger = killSwitchTrigger;
            if (c.runnerError) platform::setError(error, platform::makeError("com.dovrekzo.kezd", 5013, std::string("refused")));
            return std::nullopt;
        });
        env.stunnelScenario(kOpens);
        Env::Reply reply = env.connect(connectArgs(c.relay ? std::optional<std::string>("198.18.3.2") : std::nullopt,
                                                   c.relay ? 12443 : -1));
        EXPECT_FALSE(reply.value);
        ASSERT_TRUE(reply.error);
        EXPECT_EQ(reply.error->code, c.code);
        EXPECT_EQ(reply.error->localizedDescription(), c.description);
        EXPECT_EQ(starts.load(), 1);
        EXPECT_EQ(trigger.load(), !c.relay);
    }
}

// A second relay while the first waits: the first's completion is never called and it answers 20063;
// the second opens and starts OpenVPN.
TEST(TWKCtlOpenVPNCommandsConnectTest, SecondRelayWhileOnePendingTimesOutTheFirst) {
    // Scale 0.3: the first relay's start timer (2.4 s) must not fire before the second replaces it.
    Env env(0.3);
    twktest::LogWatcher log;
    env.stunnelScenario("#fake say first relay waits\n#fake wait\n");
    auto first = std::async(std::launch::async, [&] { return env.connect(connectArgs("198.18.3.2", 12443)); });
    // The first relay's stunnel runs before the second connect replaces it.
    ASSERT_TRUE(log.waitForLine("stunnel got line: first relay waits"));
    auto firstRelay = env.commands->stunnel();
    ASSERT_TRUE(firstRelay);
    env.keepRelay(firstRelay);
    env.stunnelScenario(kOpens);
    Env::Reply second = env.connect(connectArgs("198.18.3.3", 12443));
    ASSERT_EQ(first.wait_for(std::chrono::duration<double>(kWait)), std::future_status::ready);
    Env::Reply firstReply = first.get();

    ASSERT_TRUE(second.value) << errorSummary(second.error);
    EXPECT_TRUE(second.value->contains("uuid"));
    EXPECT_NE(env.commands->stunnel(), firstRelay);
    EXPECT_FALSE(firstReply.value);
    ASSERT_TRUE(firstReply.error);
    EXPECT_EQ(firstReply.error->code, 20063);
    EXPECT_EQ(env.runner->instanceUUIDs().size(), 1u);
}

// A completion that comes after the 20063 time-out is dropped; it touches only the shared state
// (ASan watches for the command's stack).
TEST(TWKCtlOpenVPNCommandsConnectTest, LateCompletionAfterTimeOutIsDropped) {
    for (bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "relay" : "direct");
        Env env;
        twktest::LogWatcher log;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> completionRan{false};
        if (relay) {
            // The start behind the relay (on its reader) waits until the command gave up.
            env.make([&, released](std::string_view, bool, ErrorPtr*) -> std::optional<std::string> {
                released.wait_for(std::chrono::duration<double>(kWait));
                completionRan = true;
                env.events.poke();
                return std::string("11111111-2222-3333-4444-555555555555");
            });
            env.stunnelScenario(kOpens);
        } else {
            // The direct path's completion queue is held until the command gave up.
            env.queue()->async([released, &completionRan, &env] {
                released.wait_for(std::chrono::duration<double>(kWait));
                completionRan = true;
                env.events.poke();
            });
        }
        Env::Reply reply = env.connect(
            connectArgs(relay ? std::optional<std::string>("198.18.3.2") : std::nullopt, relay ? 12443 : -1));
        EXPECT_FALSE(reply.value);
        ASSERT_TRUE(reply.error);
        EXPECT_EQ(reply.error->code, 20063);
        release.set_value();
        // The late completion ran after the command returned, on the queue or the relay's reader, and
        // dropped its result.
        ASSERT_TRUE(env.events.waitUntil([&] { return completionRan.load(); }));
        EXPECT_TRUE(log.waitForLine("connect-openvpn completion came after the wait ended; dropped"));
        env.queue()->sync([] {});
        if (relay) {
            ASSERT_EQ(env.relays().size(), 1u);
            env.relays()[0]->stopStunnelWithError(nullptr);
        }
    }
}

// MARK: - Stop commands

TEST(TWKCtlOpenVPNCommandsStopTest, StopsReachOnlyTheTestsOwnProcesses) {
    Env env;
    env.stunnelScenario(kOpens);
    Env::Reply reply = env.connect(connectArgs("198.18.3.2", 12443));
    ASSERT_TRUE(reply.value) << errorSummary(reply.error);
    const std::string uuid = (*reply.value)["uuid"].get<std::string>();
    auto record = env.runner->instanceForUUID(uuid);
    ASSERT_TRUE(record && record->task);
    ASSERT_EQ(env.relays().size(), 1u);
    auto relayTask = env.relays()[0]->lastTask();
    ASSERT_TRUE(relayTask);

    ErrorPtr error;
    EXPECT_EQ(env.commands->cmdGetOpenVPNUUIDs(nullptr, &error), (Value{{"uuids", Value::array()}}));
    // Bit 16 stops nothing; the kinds found are still reported.
    Value stopArgs{{"flags", "16"}};
    EXPECT_EQ(env.commands->cmdOpenVPNStop(&stopArgs, &error), (Value{{"stoppedflags", 1 + 8}}));
    EXPECT_TRUE(record->task->isRunning());
    EXPECT_TRUE(relayTask->isRunning());

    // disconnect-all's stop part: every kind, then the held relay.
    EXPECT_EQ(env.commands->disconnectAllStopPart(&error), Value::object());
    EXPECT_FALSE(error);
    EXPECT_TRUE(record->task->waitUntilExit(kWait));
    EXPECT_TRUE(relayTask->waitUntilExit(kWait));
    EXPECT_FALSE(env.commands->stunnel());
    auto actions = env.table()->actions();
    EXPECT_NE(std::find(actions.begin(), actions.end(), "signal stunnel 15"), actions.end());

    // disconnect-openvpn alone: {} and never an error, also with nothing left.
    EXPECT_EQ(env.commands->cmdDisconnectOpenVPN(nullptr, &error), Value::object());
    EXPECT_FALSE(error);
}

// MARK: - Pushes

// Runner events reach every client in order: lines before the status they caused, and an armed drop
// as drop, trip, status 6.
TEST(TWKCtlOpenVPNCommandsPushTest, RunnerEventsBecomePushesInOrder) {
    Env env;
    env.runner->setDelegate(env.commands.get());
    const double arming = platform::seconds(platform::dur::KEZDOpenVPNKillSwitchArming);
    auto bytes = [](std::string_view s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };

    struct Case {
        const char* name;
        bool trigger;
        double after;  // arming periods
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"armed", true, 2.0,
         {"openvpn-line 2026-12-17 00:57:21 Initialization Sequence Completed", "openvpn-status-update 2", "openvpn-drop", "trip",
          "openvpn-status-update 6"}},
        {"not armed yet", true, 0.5,
         {"openvpn-line 2026-12-17 00:57:21 Initialization Sequence Completed", "openvpn-status-update 2", "openvpn-drop",
          "openvpn-status-update 6"}},
        {"no trigger", false, 2.0,
         {"openvpn-line 2026-12-17 00:57:21 Initialization Sequence Completed", "openvpn-status-update 2", "openvpn-drop",
          "openvpn-status-update 6"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = env.events.all().size();
        std::string uuid = env.runner->addInstance(nullptr, c.trigger, {});
        env.runner->parseDataForUUID(bytes("2026-12-17 00:57:21 Initialization Sequence Completed\n"), uuid);
        env.advance(c.after * arming);
        env.runner->taskDataForUUID({}, uuid);
        auto all = env.events.all();
        std::vector<std::string> after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        EXPECT_EQ(after, c.expected);
    }

    // A status for a record that is gone is 0, still unsigned.
    const size_t before = env.events.all().size();
    env.commands->openVPNStatusChangedForUUID("00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(env.events.all().at(before), "openvpn-status-update 0");
}

}  // namespace

// MARK: - master-install

namespace {

struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

Owner ownerOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

std::string subjectEntry(X509_NAME* name, int nid) {
    char buf[256] = {};
    int n = X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
    return n < 0 ? std::string("(absent)") : std::string(buf, static_cast<size_t>(n));
}

// Reads the PEM as the relay would: the private key first, then the certificate; both parse with the
// OpenSSL library and belong together.
void expectKeyThenCertificate(const std::string& pem) {
    ASSERT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem.substr(0, 40);
    const size_t certAt = pem.find("-----BEGIN CERTIFICATE-----\n");
    ASSERT_NE(certAt, std::string::npos);
    EXPECT_GT(certAt, pem.find("-----END PRIVATE KEY-----\n"));
    EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE-----\n"));

    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    ASSERT_NE(bio, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EXPECT_NE(key, nullptr);
    EXPECT_NE(cert, nullptr);
    if (key != nullptr && cert != nullptr) {
        EXPECT_EQ(X509_check_private_key(cert, key), 1);
        X509_NAME* subject = X509_get_subject_name(cert);
        EXPECT_EQ(subjectEntry(subject, NID_countryName), "US");
        EXPECT_EQ(subjectEntry(subject, NID_stateOrProvinceName), TWK_STUNNEL_CERT_ST);
        EXPECT_EQ(subjectEntry(subject, NID_localityName), TWK_STUNNEL_CERT_L);
        EXPECT_EQ(subjectEntry(subject, NID_organizationName), "Dovrek Software");
        EXPECT_EQ(subjectEntry(subject, NID_commonName), "tarnwick-user");
        EXPECT_EQ(X509_NAME_entry_count(subject), 5);
    }
    EVP_PKEY_free(key);
    X509_free(cert);
}

}  // namespace

// The real /usr/bin/openssl in a private root: the key and certificate, the temporary files, a second
// run that keeps the PEM, and the ownership of the tree after a relay start (owners only as root).
TEST(TWKCtlOpenVPNCommandsMasterInstallTest, MakesThePemAndTheTreeOnce) {
    ASSERT_TRUE(fs::exists("/usr/bin/openssl")) << "the openssl package is an install step";
    Env env;
    const fs::path root = env.stunnelRoot();
    // A fresh tree: master-install makes every folder itself.
    fs::remove_all(root / "etc");
    const fs::path pem = root / "etc/stunnel/stunnel.pem";

    ErrorPtr error;
    env.bundlePath.reset();
    EXPECT_FALSE(env.commands->cmdMasterInstall(nullptr, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 20073);
    EXPECT_FALSE(fs::exists(root / "etc"));

    env.bundlePath = env.root().path().string();
    EXPECT_EQ(env.commands->cmdMasterInstall(nullptr, &error), Value::object());
    EXPECT_FALSE(error);
    const std::string first = twk::test::slurp(pem);
    expectKeyThenCertificate(first);
    for (const char* gone : {"stunnel.cert.pem", "stunnel.key.pem", "etc/stunnel.cert.pem", "etc/stunnel/stunnel.key.pem"}) {
        EXPECT_FALSE(fs::exists(root / gone)) << gone;
    }
    // Only the PEM is in etc/stunnel: no temporary name was left behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "etc/stunnel")) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"stunnel.pem"});

    // A link planted at var/log towards a root-owned folder is removed, never followed.
    const fs::path victim = env.root().makeDir("victim");
    const Owner victimBefore = ownerOf(victim);
    fs::remove_all(root / "var/log");
    fs::create_directory_symlink(victim, root / "var/log");

    // The second run keeps the PEM as it is.
    EXPECT_EQ(env.commands->cmdMasterInstall(nullptr, &error), Value::object());
    EXPECT_EQ(twk::test::slurp(pem), first);
    EXPECT_FALSE(fs::is_symlink(root / "var/log"));
    EXPECT_TRUE(fs::is_directory(root / "var/log"));
    const Owner victimAfter = ownerOf(victim);
    EXPECT_EQ(victimAfter.uid, victimBefore.uid);
    EXPECT_EQ(victimAfter.gid, victimBefore.gid);
    EXPECT_EQ(victimAfter.mode, victimBefore.mode);

    // One relay start on the prepared tree.
    env.stunnelScenario("#fake exit 0\n");
    Env::Reply reply = env.connect(connectArgs("198.18.3.2", 12443));
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->code, 14433);

    const uid_t nobody = ::getpwnam("nobody")->pw_uid;
    const gid_t nogroup = ::getgrnam("nogroup")->gr_gid;
    const uid_t me = ::geteuid();
    const gid_t myGroup = ::getegid();
    struct Expect {
        const char* path;
        bool nobodyOwned;
        mode_t mode;
    };
    const std::vector<Expect> expected{
        {"", false, 0755},
        {"var", false, 0755},
        {"etc", false, 0700},
        {"etc/stunnel", false, 0700},
        {"etc/stunnel/stunnel.conf", false, 0600},
        {"etc/stunnel/stunnel.pem", false, 0600},
        {"var/run", true, 0755},
        {"var/log", true, 0755},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path);
        const Owner owner = ownerOf(root / e.path);
        EXPECT_EQ(owner.mode, e.mode);
        if (me == 0) {
            EXPECT_EQ(owner.uid, e.nobodyOwned ? nobody : me);
            EXPECT_EQ(owner.gid, e.nobodyOwned ? nogroup : myGroup);
        }
    }
}

// A stand-in openssl shows what the real one is given: the argument vector, umask 077, and the
// joining of the key and the certificate; a stuck or failing run writes no PEM and leaves no
// temporary file.
TEST(TWKCtlOpenVPNCommandsMasterInstallTest, OpensslRunAndJoining) {
    // Writes its umask, its arguments and the key file's mode next to the stunnel root, then the
    // scenario's files.
    auto script = [](std::string_view body) {
        return fmt::format(
            "#!/bin/sh\n"
            "record=\"$(dirname \"$0\")/../openssl-run\"\n"
            "umask > \"$record\"\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$record\"; done\n"
            "while [ $# -gt 0 ]; do case \"$1\" in -out) out=\"$2\";; -keyout) key=\"$2\";; esac; shift; done\n"
            "{}\n",
            body);
    };
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> pem;
    };
    const std::vector<Case> cases{
        {"key without a final line feed", "printf 'KEY' > \"$key\"; printf 'CERT' > \"$out\"", "KEY\nCERT\n"},
        {"both with line feeds", "printf 'KEY\\n' > \"$key\"; printf 'CERT\\n' > \"$out\"", "KEY\nCERT\n"},
        {"no certificate", "printf 'KEY\\n' > \"$key\"; exit 1", std::nullopt},
        {"stuck", "printf 'KEY\\n' > \"$key\"; printf 'CERT\\n' > \"$out\"; exec sleep 1000", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env(0.1, script(c.body));
        const fs::path root = env.stunnelRoot();
        ErrorPtr error;
        EXPECT_EQ(env.commands->cmdMasterInstall(nullptr, &error), Value::object());
        EXPECT_FALSE(error);

        const std::string record = twk::test::slurp(env.root() / "openssl-run");
        EXPECT_EQ(record, fmt::format("0077\nreq\n-new\n-newkey\nrsa:2048\n-x509\n-days\n365\n-nodes\n-subj\n"
                                      "/C=US/ST={}/L={}/O=Dovrek Software/CN=tarnwick-user/\n-out\n{}\n-keyout\n{}\n",
                                      TWK_STUNNEL_CERT_ST, TWK_STUNNEL_CERT_L, (root / "stunnel.cert.pem").string(),
                                      (root / "stunnel.key.pem").string()));
        const fs::path pem = root / "etc/stunnel/stunnel.pem";
        if (c.pem) {
            EXPECT_EQ(twk::test::slurp(pem), *c.pem);
            EXPECT_EQ(twk::test::modeOf(pem), 0600u);
        } else {
            EXPECT_FALSE(fs::exists(pem));
        }
        EXPECT_FALSE(fs::exists(root / "stunnel.cert.pem"));
        EXPECT_FALSE(fs::exists(root / "stunnel.key.pem"));
    }
}
