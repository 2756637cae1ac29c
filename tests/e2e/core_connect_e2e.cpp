// The connection engine end to end: the centre of the application core drives the real helper in the
// client namespace of a pair (and a PID namespace of its own) against a real UDP OpenVPN server in the
// server namespace, then switches to an HTTP proxy of the same server and back to direct. The service
// double answers "sync" on loopback. The outer part makes the pair, the PKI and the server, and runs
// this program again as `--inner` inside the client namespace.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ServiceDouble.hpp"
#include "core/TWKCenter.hpp"
#include "core/TWKDNSArrayMaker.hpp"
#include "core/TWKPrefs.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyServer.hpp"
#include "core/TWKReg.hpp"
#include "core/TWKSettings.hpp"
#include "crossproject_shared/TWKCtlContract.h"
#include "crossproject_shared/TWKCtlContractNetwork.h"
#include "crossproject_shared/TWKCtlContractOpenVPN.h"
#include "harness/Checks.h"
#include "harness/CoreSetup.h"
#include "harness/Helper.h"
#include "harness/Inner.h"
#include "harness/Netns.h"
#include "harness/Runner.h"
#include "harness/UdpOuter.h"
#include "pki/AccountIdentity.h"
#include "pki/Pki.h"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/helper_installer.hpp"
#include "platform/keychain.hpp"
#include "platform/notifications.hpp"
#include "platform/process.hpp"
#include "platform/value.hpp"
#include "quarvel/QVLog.hpp"

namespace {

namespace fs = std::filesystem;
namespace dispatch = platform::dispatch;
using platform::ErrorPtr;
using platform::Value;

constexpr double kSwitchWait = 30;  // the connection's own bound
// Bounds every wait here that passes it explicitly; a plain wait() uses the harness's own default.
constexpr double kWait = 60;        // liveness bound for anything else

// An unset variable and an empty one both come back as "", so callers need only one test.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// A file that cannot be opened gives an empty string, so a search in it fails the check instead of
// throwing.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using twk::e2e::Outcome;
using twk::e2e::Progress;

using twk::e2e::echoAnswered;
using twk::e2e::ipv4Addresses;
using twk::e2e::openvpnProcesses;
using twk::e2e::storeHasHTTPEnabled;

// Owns the setup through setup_ and reaches its parts through three borrowed pointers. The
// pointers are null until SetUp has started the setup and must not be used after TearDown has
// stopped it.
class CoreConnectE2E : public ::testing::Test {
protected:
    // Runs once, before the first SetUp of the suite, so the defaults are registered before any
    // centre is started.
    static void SetUpTestSuite() { twk::e2e::CoreSetup::registerDefaults(); }

    void SetUp() override {
        const fs::path root = env(twk::e2e::kRootVariable);
        // The root comes from the environment, so an empty value means the program was not started
        // through the outer part. A fatal failure in SetUp makes GoogleTest skip the test body,
        // but TearDown still runs.
        ASSERT_FALSE(root.empty());
        std::string why;
        ASSERT_TRUE(setup_.start(TWK_CTL_PROGRAM, root / "inner", {twk::e2e::selfExecutable()}, &why)) << why;
        center_ = &setup_.center();
        progress_ = &setup_.progress();
        helper_ = &setup_.helper();
    }

    // HasFailure() also counts the non-fatal EXPECT failures, so stop() is told about any failed
    // check, not just the ones that ended the test.
    void TearDown() override { setup_.stop(HasFailure()); }

    // switchToProxy, waited for until its callback and, when a run started, its "finish".
    ErrorPtr switchTo(const TWKProxyServerPtr& server) {
        // Texts of an earlier switch must go first: an old "finish" would satisfy the wait below
        // before the new run has ended.
        progress_->clear();
        Outcome outcome;
        center_->switchToProxy(server, [&outcome](ErrorPtr e) { outcome.finish(std::move(e)); });
        // EXPECT is used because the fatal ASSERT forms need a function returning void, and this
        // one returns the error.
        EXPECT_TRUE(outcome.wait(kWait)) << "no callback from switchToProxy";
        // No progress text means that no run was started, and waiting for "finish" would then only
        // burn the full 60 seconds. With a run, the callback alone is not taken as the end, so the
        // next step starts from a settled state.
        if (!progress_->texts().empty()) {
            EXPECT_TRUE(dispatch::pumpMainUntil([&] { return progress_->contains("finish"); }, kWait))
                << progress_->describe();
        }
        return outcome.error;
    }

    // Turns the asynchronous status request into a blocking call. Without a reply it records a
    // failure and returns a null value, so callers look up keys with find and assert on the
    // result.
    Value status() {
        Outcome outcome;
        center_->ctlGetStatusWithCB(
            [&outcome](ErrorPtr e, std::optional<Value> reply) { outcome.finish(std::move(e), std::move(reply)); });
        EXPECT_TRUE(outcome.wait()) << "no reply to get-status";
        EXPECT_EQ(outcome.error, nullptr) << (outcome.error ? outcome.error->localizedDescription() : "");
        return outcome.reply.value_or(Value(nullptr));
    }

    // A missing "http" entry, or one without a usable "enable", counts as disabled.
    bool httpEnabledIn(const Value& proxyConf) {
        const Value* http = platform::json::find(proxyConf, "http");
        if (http == nullptr) return false;
        return platform::json::asBool(*http, "enable").value_or(false);
    }

    // Counts every "sync" the double has recorded since it started. A single value proves little,
    // so callers compare the counts before and after an action.
    size_t syncRequests() const {
        size_t n = 0;
        for (const auto& r : setup_.service().requests()) n += r.endpoint() == "sync" ? 1 : 0;
        return n;
    }

    twk::e2e::CoreSetup setup_;
    TWKCenter* center_ = nullptr;
    Progress* progress_ = nullptr;
    twk::e2e::HelperProcess* helper_ = nullptr;
};

// One test with ordered steps on one centre: each switch starts from the connection the previous
// step left, so the steps cannot be reordered or run alone. ASSERT guards what later steps depend
// on; EXPECT lets the remaining checks report as well.
TEST_F(CoreConnectE2E, VPNThenHTTPProxyThenDirect) {
    // The account's identity and the built-in authorities, from the PKI the server uses.
    std::string why;
    ASSERT_TRUE(setup_.installAccount(fs::path(env(twk::e2e::kRootVariable)) / "pki", &why)) << why;

    // 1. Loading finds the running helper: ready without an installation.
    {
        Outcome loaded;
        center_->loadWithCB([&loaded](ErrorPtr e) { loaded.finish(std::move(e)); });
        ASSERT_TRUE(loaded.wait());
        // GoogleTest evaluates the streamed message only when the assertion fails, so the error is
        // dereferenced only when it is not null. The same pattern is used for the other errors
        // below.
        ASSERT_EQ(loaded.error, nullptr) << loaded.error->localizedDescription();
        EXPECT_EQ(center_->state(), 3);

        Outcome installed;
        // Asked for although the helper is already running: the request has to be answered without
        // an error in that case too.
        center_->ctlMasterInstallWithCB([&installed](ErrorPtr e) { installed.finish(std::move(e)); });
        ASSERT_TRUE(installed.wait()) << "no reply to master-install";
        EXPECT_EQ(installed.error, nullptr) << installed.error->localizedDescription();
    }

    const std::string serverIP(twk::e2e::kServerAddress);
    TWKProxyServerPtr server = setup_.addOwnServer(serverIP);
    ASSERT_NE(server, nullptr);

    // 2. OpenVPN over UDP, the first plan.
    platform::Defaults::standard().setInteger(kTWKPrefsConnMode, TWKConnModeVPN);
    {
        // Steps 2 and 3 pass the same server, and only the stored connection mode differs. The
        // mode therefore has to be written before this call.
        ErrorPtr error = switchTo(server);
        ASSERT_EQ(error, nullptr) << error->localizedDescription() << " " << progress_->describe();
        // The index matters: "finish" alone would also appear if plan 0 had failed and a later
        // plan had connected.
        EXPECT_TRUE(progress_->contains("start-connect 0")) << progress_->describe();
        EXPECT_TRUE(progress_->contains("plan-succeed 0")) << progress_->describe();
        EXPECT_TRUE(progress_->contains("finish")) << progress_->describe();

        const Value st = status();
        const Value* instances = platform::json::find(st, kTWKCtlStatusInstances);
        ASSERT_NE(instances, nullptr) << platform::json::dump(st);
        // Exactly one instance, so a leftover or doubled OpenVPN connection fails here.
        ASSERT_EQ(instances->size(), 1u) << platform::json::dump(st);
        bool remoteSeen = false;
        for (const auto& item : instances->items()) {
            const Value* remotes = platform::json::find(item.value(), kTWKCtlStatusInstanceRemotes);
            ASSERT_NE(remotes, nullptr) << platform::json::dump(st);
            for (const Value& remote : *remotes) {
                // The address is searched for as a substring, because a remote may carry more text
                // than the bare address. Entries that are not strings are passed over.
                if (remote.is_string() && remote.get<std::string>().find(serverIP) != std::string::npos) remoteSeen = true;
            }
        }
        EXPECT_TRUE(remoteSeen) << platform::json::dump(st);

        TWKProxyServicePtr openvpn = server->serviceForType(TWKServiceTypeOpenVPN);
        ASSERT_NE(openvpn, nullptr);
        // The expected list is computed from the same service object the connection used, not
        // written out here. Comparing vectors also checks the order of the servers.
        const std::vector<std::string> expected = TWKDNSArrayMaker::DNSServersForConnectionToProxyService(openvpn);
        const Value* dns = platform::json::find(st, kTWKCtlStatusDNSSettings);
        ASSERT_NE(dns, nullptr) << platform::json::dump(st);
        const Value* servers = platform::json::find(*dns, kTWKDNSSettingsServers);
        ASSERT_NE(servers, nullptr) << platform::json::dump(st);
        std::vector<std::string> got;
        // An entry that is not a string is dumped instead of converted, since get<std::string>()
        // would throw; the mismatch then shows up in the comparison's message.
        for (const Value& s : *servers) got.push_back(s.is_string() ? s.get<std::string>() : platform::json::dump(s));
        EXPECT_EQ(got, expected);

        // The tunnel's address and the server's end of it.
        const std::string prefix = std::string(twk::e2e::kTunnelNetwork).substr(0, std::string(twk::e2e::kTunnelNetwork).size() - 1);
        std::vector<std::string> addresses = ipv4Addresses();
        // The prefix is the tunnel network without its last character, so "a.b.c.0" gives
        // "a.b.c.", and rfind(prefix, 0) == 0 is a starts-with test. This holds only while the
        // network is written with a one-digit last part.
        const bool tunAddress = std::any_of(addresses.begin(), addresses.end(),
                                            [&](const std::string& a) { return a.rfind(prefix, 0) == 0; });
        EXPECT_TRUE(tunAddress) << fmt::format("{}", fmt::join(addresses, " "));
        // An address on the interface does not prove that packets pass; an answer from the far end
        // of the tunnel does.
        EXPECT_TRUE(echoAnswered(prefix + "1")) << "no echo reply from " << prefix << "1";
        // OpenVPN logs this line once its start-up is complete, so the server's own view is
        // checked too.
        EXPECT_NE(readText(fs::path(env(twk::e2e::kRootVariable)) / "srv-udp.log").find("Initialization Sequence Completed"),
                  std::string::npos);
    }

    // 3. The HTTP proxy of the same server: OpenVPN ends, the servers are synchronised, the proxy is set.
    platform::Defaults::standard().setInteger(kTWKPrefsConnMode, TWKConnModeHTTPProxy);
    {
        // Taken just before the switch, so that syncs from loading or from step 2 are not counted
        // for this one.
        const size_t syncsBefore = syncRequests();
        ErrorPtr error = switchTo(server);
        ASSERT_EQ(error, nullptr) << error->localizedDescription() << " " << progress_->describe();
        EXPECT_GT(syncRequests(), syncsBefore);
        // Polled rather than checked once, because the OpenVPN process may still be ending when
        // the switch reports success.
        EXPECT_TRUE(dispatch::pumpMainUntil([] { return openvpnProcesses().empty(); }, kWait))
            << fmt::format("{}", fmt::join(openvpnProcesses(), " "));

        const Value st = status();
        const Value* conf = platform::json::find(st, kTWKCtlStatusProxyConf);
        ASSERT_NE(conf, nullptr) << platform::json::dump(st);
        ASSERT_TRUE(httpEnabledIn(*conf)) << platform::json::dump(st);
        // Indexing a constant value requires the key to exist. The assertion on httpEnabledIn
        // above has already shown that "http" is there.
        const Value& http = (*conf)["http"];
        EXPECT_EQ(platform::json::asString(http, "server").value_or(""), serverIP) << platform::json::dump(st);
        EXPECT_EQ(http.value("port", 0), 5002) << platform::json::dump(st);

        // The status reply and the helper's store are checked separately: the proxy must be in
        // force and also recorded with the same server and port.
        const Value stored = helper_->store();
        EXPECT_TRUE(storeHasHTTPEnabled(stored, serverIP, 5002)) << platform::json::dump(stored);
    }

    // 4. Direct: the proxies are restored, nothing of OpenVPN is left.
    {
        // A null server means direct. The stored mode still says HTTP proxy here, so the result
        // comes from the missing server and not from the mode.
        ErrorPtr error = switchTo(nullptr);
        ASSERT_EQ(error, nullptr) << error->localizedDescription() << " " << progress_->describe();
        const Value st = status();
        const Value* conf = platform::json::find(st, kTWKCtlStatusProxyConf);
        // Either form is accepted: no proxy configuration at all, or one whose HTTP proxy is
        // disabled.
        EXPECT_TRUE(conf == nullptr || !httpEnabledIn(*conf)) << platform::json::dump(st);
        EXPECT_TRUE(openvpnProcesses().empty()) << fmt::format("{}", fmt::join(openvpnProcesses(), " "));
        EXPECT_TRUE(center_->isDirect());
        EXPECT_FALSE(center_->killSwitchTripped());
        const Value stored = helper_->store();
        // A null store is refused first, so that missing data is not taken as proof that no proxy
        // is recorded.
        ASSERT_FALSE(stored.is_null());
        EXPECT_FALSE(storeHasHTTPEnabled(stored)) << platform::json::dump(stored);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // The marker is removed by moving the program name over it: {prog, --inner, --gtest_filter=X}
    // becomes {prog, --gtest_filter=X}. Without the marker the program acts as the outer part.
    if (argc >= 2 && std::string_view(argv[1]) == "--inner") {
        argv[1] = argv[0];
        return twk::e2e::innerMain(argc - 1, argv + 1, "com.dovrekzo.Tarnwick");
    }
    return twk::e2e::outerMainWithUDPServer("core_connect_e2e", argc, argv);
}
