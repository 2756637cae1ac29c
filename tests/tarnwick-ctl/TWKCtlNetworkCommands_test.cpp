/*
 * Runs the helper's network commands against a JSON network store and a JSON records file in a
 * temporary folder and checks both files afterwards. A set command records what an undo needs, and
 * a restore or disconnect-all reads those records, puts the store back and clears them, so the
 * order of steps matters throughout. The fixture builds fresh prefs and commands objects over the
 * same two files, with a fake clock, a recording applier and settable interface and pushed-address
 * data. Later tests go on to count renames on disk and to run whole servers with a client on a
 * socket.
 */
#include "tarnwick-ctl/TWKCtlNetworkCommands.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HelperTestSupport.h"
#include "crossproject_shared/TWKCtlContract.h"
#include "crossproject_shared/TWKErrors.hpp"
#include "netprefs/LockHolder.h"
#include "netprefs/NetPrefsBuilder.h"
#include "platform/defaults.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/codesign/Policy.h"
#include "platform/dispatch.hpp"
#include "platform/scprefs/Applier.h"
#include "platform/xpc/Connection.h"
#include "quarvel/QVEventLog.hpp"
#include "tarnwick-ctl/TWKCtlHelperSide.h"
#include "test_files.hpp"

namespace {

namespace sc = platform::scprefs;
namespace xpc = platform::xpc;
using platform::ErrorPtr;
using platform::Value;
using std::filesystem::path;
using twk::test::NetPrefsBuilder;
using twk::test::slurp;

// A clock whose sleep moves time on at once, so a held lock gives up without waiting.
struct FakeClock {
    // Moved on only by sleepFor, so a wait for the lock uses up its whole time limit in a few
    // loops without real delay.
    std::atomic<double> t{1000.0};
    double now() const { return t.load(); }
    void sleepFor(double seconds) {
        double current = t.load();
        // A failed exchange reloads current, so the seconds are added to the newest time and no
        // concurrent sleep is lost: two sleeps of 0.5 from 1000.0 end at 1001.0 in either order.
        while (!t.compare_exchange_weak(current, current + seconds)) {
        }
    }
};

// Text that does not parse is reported as a test failure and gives a null value, so the calling
// test goes on and its later comparisons fail too.
Value parseJSON(std::string_view text) {
    ErrorPtr error;
    auto v = platform::json::parse(text, &error);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : Value();
}

// A missing file reads as an empty object. A defaults file that no command has written yet
// therefore looks the same as one without records, and the checks need no special case.
Value parseFile(const path& p) {
    if (!std::filesystem::exists(p)) return Value::object();
    return parseJSON(slurp(p));
}

// The member at a path of keys, or null.
Value at(const Value& v, std::initializer_list<std::string_view> keys) {
    const Value* current = &v;
    for (std::string_view key : keys) {
        // Stepping into a list, a string or a missing key ends the walk with null. The answer does
        // not tell a missing member from a stored null, which suits the checks for cleared
        // records.
        current = current->is_object() ? platform::json::find(*current, key) : nullptr;
        if (current == nullptr) return Value();
    }
    return *current;
}

// The current location "Automatic" (SVC1 on twkc0, SVC2 on twkd0), the kill-switch location, and
// "Office" with SVC3. SVC1 starts with the user's own DNS.
Value baseStore() {
    Value tree = NetPrefsBuilder()
                     .set("SET1", "Automatic", {"SVC1", "SVC2"})
                     .set("SETKS", "Tarnwick kill switch:SET1", {})
                     .set("SET3", "Office", {"SVC3"})
                     .currentSet("SET1")
                     .service("SVC1", "twkc0")
                     .service("SVC2", "twkd0")
                     .service("SVC3", "twke0")
                     .tree();
    // SVC2 deliberately stays without a DNS entry: its undo record must then be an empty object,
    // and a restore must remove the entry again. SVC3 has its own servers but lies outside the
    // current location, so a change that spills over to it shows.
    tree["NetworkServices"]["SVC1"]["DNS"] = parseJSON(R"({"ServerAddresses": ["192.0.2.53"],
                                                         "SearchDomains": ["corp.example"]})");
    tree["NetworkServices"]["SVC3"]["DNS"] = parseJSON(R"({"ServerAddresses": ["192.0.2.99"]})");
    return tree;
}

// An active device also gets an address, an inactive one has none, so the two kinds differ both in
// the flag and in the address.
QVNetworkInterface device(const std::string& name, bool active) {
    return QVNetworkInterface(name, active ? QVIPAddress::addressWithString("198.18.0.1") : std::nullopt, active);
}

// code() gives 0 when there is no error, which lets the tables below leave the code out of steps
// that must succeed.
struct Outcome {
    std::optional<Value> reply;
    ErrorPtr error;
    int64_t code() const { return error ? error->code : 0; }
};

class TWKCtlNetworkCommandsTest : public ::testing::Test {
public:
    void SetUp() override { writeStore(baseStore()); }

    void writeStore(const Value& tree) { ASSERT_TRUE(platform::fs::writeJSONAtomically(store_, tree, 0644)); }

    // Each call gives a new object over the same store, records file, clock and applier, which is
    // how a test imitates a restart. The clock callbacks capture the fixture, so the object must
    // not outlive the test.
    std::unique_ptr<TWKCtlNetworkPrefs> makePrefs() {
        TWKCtlNetworkPrefs::Config config;
        config.storePath = store_;
        config.applier = applier_;
        config.seeding = false;
        config.now = [this] { return clock_.now(); };
        config.sleepFor = [this](double s) { clock_.sleepFor(s); };
        config.defaultsFile = defaults_;
        return std::make_unique<TWKCtlNetworkPrefs>(std::move(config));
    }

    // Both callbacks read the fixture's members at the time of the call, not when the object is
    // built. A step can therefore change interfaces_ or pushed_ after the commands object exists
    // and still affect the next command.
    std::unique_ptr<TWKCtlNetworkCommands> makeCommands() {
        TWKCtlNetworkCommands::Config config;
        config.interfaceLister = [this] { return interfaces_; };
        config.pushedIPv6 = [this] { return pushed_; };
        return std::make_unique<TWKCtlNetworkCommands>(std::move(config));
    }

    // One command by its name, with its "data" as JSON text ("" for none).
    static Outcome run(TWKCtlNetworkCommands& commands, TWKCtlNetworkPrefs& prefs, std::string_view command,
                       std::string_view data) {
        Value args = data.empty() ? Value() : parseJSON(data);
        // Empty text becomes a null pointer, not an empty object: get-dns without data lists the
        // services, and a command must be able to tell no data from "{}".
        const Value* argsPtr = data.empty() ? nullptr : &args;
        Outcome out;
        if (command == kTWKCtlCommandSetProxyConfig) {
            out.reply = commands.cmdSetProxyConfig(prefs, argsPtr, &out.error);
        } else if (command == kTWKCtlCommandRestoreProxyConfig) {
            out.reply = commands.cmdRestoreProxyConfig(prefs, argsPtr, &out.error);
        } else if (command == kTWKCtlCommandGetDNS) {
            out.reply = commands.cmdGetDNS(prefs, argsPtr, &out.error);
        } else if (command == kTWKCtlCommandSetDNS) {
            out.reply = commands.cmdSetDNS(prefs, argsPtr, &out.error);
        } else if (command == kTWKCtlCommandRestoreDNS) {
            out.reply = commands.cmdRestoreDNS(prefs, argsPtr, &out.error);
        } else if (command == kTWKCtlCommandSetIPv6) {
            out.reply = commands.cmdSetIPv6(prefs, argsPtr, &out.error);
        } else if (command == kTWKCtlCommandDisconnectAll) {
            out.reply = commands.disconnectAllNetwork(prefs, &out.error);
        } else {
            ADD_FAILURE() << "unknown command " << command;
        }
        // Checked on each command that goes through here, so a command that sets an error and
        // still returns a reply, or returns neither, fails in whichever test runs it.
        EXPECT_EQ(out.reply.has_value(), out.error == nullptr) << "a reply exactly when there is no error";
        return out;
    }

    Value store() const { return parseFile(store_); }
    Value defaultsOnDisk() const { return parseFile(defaults_); }

    // Members are initialised in the order they are declared: the temporary folder first, then
    // dir_, then the paths built from it. Moving tmp_ or dir_ further down would build the paths
    // from a member that does not exist yet.
    twk::test::TempDir tmp_{"netcmds"};
    const path dir_ = tmp_.path();
    const path store_ = dir_ / "network-preferences.json";
    const path lockFile_ = dir_ / "network-preferences.json.lock";
    const path defaults_ = dir_ / "com.dovrekzo.tarnwick-ctl.json";
    std::shared_ptr<sc::RecordingApplier> applier_ = std::make_shared<sc::RecordingApplier>();
    FakeClock clock_;
    // The devices of SVC1, SVC2 and SVC3 are all active here, so when set-ipv6 leaves SVC3 alone
    // the reason is its location, not its device.
    std::vector<QVNetworkInterface> interfaces_{device("lo", false), device("twkc0", true), device("twkd0", true),
                                                device("twke0", true)};
    TWKCtlNetworkCommands::PushedIPv6 pushed_;
};

const Value kUserDNS = parseJSON(R"({"ServerAddresses": ["192.0.2.53"], "SearchDomains": ["corp.example"]})");
const Value kOfficeDNS = parseJSON(R"({"ServerAddresses": ["192.0.2.99"]})");
const Value kAutomatic = parseJSON(R"({"ConfigMethod": "Automatic"})");
// Proxies switched off: the three proxies' keys gone, the exceptions kept.
const Value kProxiesOff = parseJSON(R"({"ExceptionsList": ["*.local", "169.254/16"]})");

// The fixture store after the proxies of the current location were set and switched off again.
Value baseWithProxiesOff() {
    // Only SVC1 and SVC2 change, because the proxies set without a list of services go to those of
    // the current location. Switching off leaves the exceptions behind, so the store does not
    // return to baseStore() exactly.
    Value tree = baseStore();
    for (const char* id : {"SVC1", "SVC2"}) tree["NetworkServices"][id]["Proxies"] = kProxiesOff;
    return tree;
}

// The store holds addresses written out in full: "0010" gives
// 2001:0db8:0000:0000:0000:0000:0000:0010, which is what the command's 2001:db8::10 must turn
// into.
std::string expanded(std::string_view last) { return "2001:0db8:0000:0000:0000:0000:0000:" + std::string(last); }

// The entry the store should hold for a manual address. Address and prefix length are lists with
// one member each, while the router is a plain string; the 64 matches the /64 in the commands.
Value manual(std::string_view last, std::string_view router) {
    return Value{{"ConfigMethod", "Manual"},
                 {"Addresses", Value::array({expanded(last)})},
                 {"Router", expanded(router)},
                 {"PrefixLength", Value::array({64})}};
}

// The undo records through sequences of commands, each on a fresh fixture store and defaults file.
TEST_F(TWKCtlNetworkCommandsTest, RecordSequences) {
    // One command with the code it must end with, 0 for success. before runs ahead of the command,
    // to change the fixture for this step only or from it on; check sees both files as read back
    // from disk afterwards.
    struct Step {
        std::string_view command;
        std::string data;
        int64_t code = 0;
        // Checks of the store and the defaults file after this step.
        std::function<void(const Value& store, const Value& defaults)> check = nullptr;
        std::function<void(TWKCtlNetworkCommandsTest&)> before = nullptr;
    };
    struct Row {
        std::string name;
        std::vector<Step> steps;
        // Edits the starting store before it is written, so it applies to the whole row and not to
        // a single step.
        std::function<void(Value& store)> storeChange = nullptr;
    };
    auto svc = [](const Value& s, std::string_view id, std::string_view part) {
        return at(s, {"NetworkServices", id, part});
    };
    // Leaves out kTWKStateIPv6AddressSetToManual on purpose: disconnect-all sets that key to false
    // and does not remove it, so it would not be null.
    auto noRecords = [](const Value& d) {
        for (std::string_view key : {kTWKStateProxiedInterfaceIDs, kTWKStateProxyConfig, kTWKStateRestoreDNSSettings,
                                     kTWKStateDNSSettings}) {
            EXPECT_TRUE(at(d, {key}).is_null()) << key;
        }
    };
    const std::string httpConfig = R"({"http": {"enable": 1, "server": "198.18.0.2", "port": 3128}})";
    const std::string httpsConfig = R"({"https": {"enable": 1, "server": "proxy.example", "port": 8443}})";
    const int64_t kMissing = TWKErrorCode::network_prefs_did_not_contain_key;

    const std::vector<Row> rows = {
        {"second set-proxyconfig first switches the first one's services off",
         {{kTWKCtlCommandSetProxyConfig, R"({"ifaceids": ["SVC3"], "config": )" + httpConfig + "}", 0,
           [&](const Value& s, const Value& d) {
               // SVC3 belongs to "Office", not to the current location: a service named in
               // ifaceids is changed wherever it is.
               EXPECT_EQ(at(s, {"NetworkServices", "SVC3", "Proxies", "HTTPProxy"}), "198.18.0.2");
               EXPECT_EQ(at(d, {kTWKStateProxiedInterfaceIDs}), parseJSON(R"(["SVC3"])"));
               EXPECT_EQ(at(d, {kTWKStateProxyConfig}), parseJSON(httpConfig));
           }},
          {kTWKCtlCommandSetProxyConfig, R"({"ifaceids": [], "config": )" + httpsConfig + "}", 0,
           [&](const Value& s, const Value& d) {
               // SVC3 is not among the second command's targets. It is switched off because the
               // first command's record names it; once that record is replaced, nothing would lead
               // an undo back to it.
               EXPECT_EQ(svc(s, "SVC3", "Proxies"), kProxiesOff);
               for (std::string_view id : {"SVC1", "SVC2"}) {
                   EXPECT_EQ(at(s, {"NetworkServices", id, "Proxies", "HTTPSProxy"}), "proxy.example") << id;
                   EXPECT_EQ(at(s, {"NetworkServices", id, "Proxies", "HTTPSEnable"}), 1) << id;
               }
               // The empty ifaceids list stands for the services of the current location, and the
               // record holds the ids that were found, not the empty list.
               EXPECT_EQ(at(d, {kTWKStateProxiedInterfaceIDs}), parseJSON(R"(["SVC1", "SVC2"])"));
               EXPECT_EQ(at(d, {kTWKStateProxyConfig}), parseJSON(httpsConfig));
           }},
          {kTWKCtlCommandRestoreProxyConfig, "", 0,
           [&](const Value& s, const Value& d) {
               for (std::string_view id : {"SVC1", "SVC2", "SVC3"}) EXPECT_EQ(svc(s, id, "Proxies"), kProxiesOff);
               noRecords(d);
           }},
          {kTWKCtlCommandRestoreProxyConfig, "", TWKErrorCode::tried_to_restore_proxies_when_no_saved_state_existed}}},

        {"restores without records",
         {{kTWKCtlCommandRestoreProxyConfig, "", TWKErrorCode::tried_to_restore_proxies_when_no_saved_state_existed},
          {kTWKCtlCommandRestoreDNS, "", TWKErrorCode::tried_to_restore_dns_when_no_saved_state_existed,
           [&](const Value& s, const Value& d) {
               EXPECT_EQ(s, baseStore());
               noRecords(d);
           }}}},

        {"set-proxyconfig that no service takes records nothing",
         {{kTWKCtlCommandSetProxyConfig, R"({"ifaceids": ["NOPE"], "config": )" + httpConfig + "}", kMissing,
           [&](const Value& s, const Value& d) {
               // The id NOPE matches no service, so the command changes nothing. A record written
               // all the same would make a later restore act on proxies that were never set.
               EXPECT_EQ(s, baseStore());
               noRecords(d);
           }}}},

        {"set-dns twice, then restore-dns",
         {{kTWKCtlCommandSetDNS, R"({"settings": {"servers": ["198.18.8.1"]}})", 0,
           [&](const Value& s, const Value& d) {
               EXPECT_EQ(svc(s, "SVC1", "DNS"), parseJSON(R"({"ServerAddresses": ["198.18.8.1"]})"));
               // The user's DNS is kept in the commands' own key names, servers and searchdomains.
               // SVC2 had none, so its entry is {}, which tells the restore to take the new DNS
               // away again.
               EXPECT_EQ(at(d, {kTWKStateRestoreDNSSettings}),
                         parseJSON(R"({"SVC1": {"servers": ["192.0.2.53"], "searchdomains": ["corp.example"]},
                                       "SVC2": {}})"));
           }},
          {kTWKCtlCommandSetDNS, R"({"settings": {"servers": ["198.18.8.2"], "searchdomains": ["vpn.example"]}})", 0,
           [&](const Value& s, const Value& d) {
               EXPECT_EQ(svc(s, "SVC2", "DNS"),
                         parseJSON(R"({"ServerAddresses": ["198.18.8.2"], "SearchDomains": ["vpn.example"]})"));
               EXPECT_EQ(at(d, {kTWKStateRestoreDNSSettings, "SVC1", "servers"}), parseJSON(R"(["192.0.2.53"])"));
               // This record does follow the latest command, unlike the restore record: it holds
               // the settings now in force.
               EXPECT_EQ(at(d, {kTWKStateDNSSettings}),
                         parseJSON(R"({"servers": ["198.18.8.2"], "searchdomains": ["vpn.example"]})"));
           }},
          {kTWKCtlCommandGetDNS, R"({"ifaceids": ["SVC2", "NOPE"]})", 0},
          {kTWKCtlCommandRestoreDNS, "", 0,
           [&](const Value& s, const Value& d) {
               EXPECT_EQ(s, baseStore());
               noRecords(d);
           }},
          {kTWKCtlCommandRestoreDNS, "", TWKErrorCode::tried_to_restore_dns_when_no_saved_state_existed}}},

        {"set-dns whose targets fail records nothing, so a later one records the user's DNS",
         {{kTWKCtlCommandSetDNS, R"({"settings": {"servers": ["198.18.8.1"]}})", kMissing,
           [&](const Value&, const Value& d) { noRecords(d); }},
          {kTWKCtlCommandSetDNS, R"({"settings": {"servers": ["198.18.8.1"]}, "ifaceids": ["SVC1"]})", 0},
          {kTWKCtlCommandRestoreDNS, "", 0,
           [&](const Value& s, const Value& d) {
               // Without CurrentSet the first command has no location to take services from and
               // fails. The second names SVC1 and works, and since the failure left no record
               // behind, it records the user's own DNS, which comes back here.
               EXPECT_EQ(svc(s, "SVC1", "DNS"), kUserDNS);
               noRecords(d);
           }}},
         [](Value& s) { s.erase("CurrentSet"); }},

        {"a later set-dns adds services the record lacks and keeps the entries it has",
         {{kTWKCtlCommandSetDNS, R"({"settings": {"servers": ["198.18.8.1"]}, "ifaceids": ["SVC1"]})", 0},
          {kTWKCtlCommandSetDNS, R"({"settings": {"servers": ["198.18.8.2"]}, "ifaceids": ["SVC1", "SVC3"]})", 0,
           [&](const Value& s, const Value& d) {
               EXPECT_EQ(at(s, {"NetworkServices", "SVC3", "DNS", "ServerAddresses"}), parseJSON(R"(["198.18.8.2"])"));
               EXPECT_EQ(at(d, {kTWKStateRestoreDNSSettings}),
                         parseJSON(R"({"SVC1": {"servers": ["192.0.2.53"], "searchdomains": ["corp.example"]},
                                       "SVC3": {"servers": ["192.0.2.99"]}})"));
           }},
          {kTWKCtlCommandRestoreDNS, "", 0,
           [&](const Value& s, const Value& d) {
               EXPECT_EQ(svc(s, "SVC1", "DNS"), kUserDNS);
               EXPECT_EQ(svc(s, "SVC3", "DNS"), kOfficeDNS);
               EXPECT_EQ(s, baseStore());
               noRecords(d);
           }}}},

        {"restore-dns whose save fails keeps the records for the next try",
         {{kTWKCtlCommandSetDNS, R"({"settings": {"servers": ["198.18.8.1"]}, "ifaceids": ["SVC1"]})", 0},
          {kTWKCtlCommandRestoreDNS, "", TWKErrorCode::couldnt_save_network_prefs,
           [&](const Value&, const Value& d) {
               // The applier is made to fail just before this step. If the records were cleared on
               // a failed restore, the third step would have nothing to work from and the user's
               // DNS would be lost.
               EXPECT_FALSE(at(d, {kTWKStateRestoreDNSSettings}).is_null());
               EXPECT_FALSE(at(d, {kTWKStateDNSSettings}).is_null());
           },
           [](TWKCtlNetworkCommandsTest& t) { t.applier_->setFails(true); }},
          {kTWKCtlCommandRestoreDNS, "", 0,
           [&](const Value& s, const Value& d) {
               EXPECT_EQ(s, baseStore());
               noRecords(d);
           },
           [](TWKCtlNetworkCommandsTest& t) { t.applier_->setFails(false); }}}},

        {"set-dns whose commit fails keeps the settings recorded before",
         {{kTWKCtlCommandSetDNS, R"({"settings": {"servers": ["198.18.8.1"]}, "ifaceids": ["SVC1"]})", 0},
          {kTWKCtlCommandSetDNS, R"({"settings": {"servers": ["198.18.8.2"]}, "ifaceids": ["SVC1"]})",
           TWKErrorCode::couldnt_save_network_prefs,
           [&](const Value&, const Value& d) {
               EXPECT_EQ(at(d, {kTWKStateDNSSettings}), parseJSON(R"({"servers": ["198.18.8.1"]})"));
               EXPECT_EQ(at(d, {kTWKStateRestoreDNSSettings, "SVC1", "servers"}), parseJSON(R"(["192.0.2.53"])"));
           },
           [](TWKCtlNetworkCommandsTest& t) { t.applier_->setFails(true); }}}},

        {"set-dns while the store is held elsewhere writes no record",
         {{kTWKCtlCommandSetDNS, R"({"settings": {"servers": ["198.18.8.1"]}})", TWKErrorCode::couldnt_obtain_lock,
           [&](const Value& s, const Value& d) {
               // The lock is held for the whole row, and the fake clock lets the command give up
               // at once. The records must wait for the lock as well, or they would describe a
               // change that did not happen.
               EXPECT_EQ(s, baseStore());
               noRecords(d);
           }}}},

        {"set-ipv6 Manual on two active services steps the address",
         {{kTWKCtlCommandSetIPv6,
           R"({"mode": 4, "address": "2001:db8::10/64", "gateway": "2001:db8::1", "tarnwick-ips": ["198.18.0.2"]})",
           0,
           [&](const Value& s, const Value& d) {
               // Two services cannot share one address, so each further service gets the next one:
               // SVC1 takes ::10, SVC2 takes ::11. The router stays ::1 for both.
               EXPECT_EQ(svc(s, "SVC1", "IPv6"), manual("0010", "0001"));
               EXPECT_EQ(svc(s, "SVC2", "IPv6"), manual("0011", "0001"));
               EXPECT_EQ(svc(s, "SVC3", "IPv6"), kAutomatic) << "not in the current location";
               EXPECT_EQ(at(d, {kTWKStateIPv6AddressSetToManual}), true);
           }},
          {kTWKCtlCommandDisconnectAll, "", 0,
           [&](const Value& s, const Value& d) {
               EXPECT_EQ(s, baseStore());
               EXPECT_EQ(at(d, {kTWKStateIPv6AddressSetToManual}), false);
           }}}},

        {"set-ipv6 takes only services on active devices",
         {{kTWKCtlCommandSetIPv6, R"({"mode": 4, "address": "2001:db8::10/64", "gateway": "2001:db8::1"})", 0,
           [&](const Value& s, const Value&) {
               // Only twkd0 is active. The skipped SVC1 uses up no address, so SVC2 gets ::10
               // itself and not ::11.
               EXPECT_EQ(svc(s, "SVC1", "IPv6"), kAutomatic);
               EXPECT_EQ(svc(s, "SVC2", "IPv6"), manual("0010", "0001"));
           },
           [](TWKCtlNetworkCommandsTest& t) { t.interfaces_ = {device("twkc0", false), device("twkd0", true)}; }}}},

        {"set-ipv6 with an address that is not IPv6 changes nothing",
         {{kTWKCtlCommandSetIPv6, R"({"mode": 4, "address": "198.18.0.9", "gateway": "2001:db8::1"})",
           TWKErrorCode::illegal_command_parameters},
          {kTWKCtlCommandSetIPv6, R"({"address": "2001:db8::10/64"})", TWKErrorCode::illegal_command_parameters,
           [&](const Value& s, const Value& d) {
               // The first step gives an IPv4 address, the second leaves out the mode. The
               // defaults must be entirely empty: the file was removed before the row, and a
               // refused command may not create it.
               EXPECT_EQ(s, baseStore());
               EXPECT_TRUE(d.empty());
           }}}},

        {"set-ipv6 mode 8 before any push falls back to LinkLocal and records Manual",
         {{kTWKCtlCommandSetIPv6, R"({"mode": 8, "address": "2001:db8::10/64", "gateway": "2001:db8::1"})", 0,
           [&](const Value& s, const Value& d) {
               // pushed_ is empty here, so there is no address to use, and the one in the command
               // is ignored. The flag still becomes true although the store holds LinkLocal and
               // not Manual.
               for (std::string_view id : {"SVC1", "SVC2"}) {
                   EXPECT_EQ(svc(s, id, "IPv6"), parseJSON(R"({"ConfigMethod": "LinkLocal"})")) << id;
               }
               EXPECT_EQ(at(d, {kTWKStateIPv6AddressSetToManual}), true);
           }}}},

        {"set-ipv6 mode 8 takes the pushed address, not the given one",
         {{kTWKCtlCommandSetIPv6, R"({"mode": 8, "address": "2001:db8::77/64", "gateway": "2001:db8::7"})", 0,
           [&](const Value& s, const Value&) {
               // The pushed 2001:db8::1000 is stepped like a given address, to ::1000 and ::1001,
               // and the router is the pushed ::1. The command's own ::77 and ::7 must not show
               // up.
               EXPECT_EQ(svc(s, "SVC1", "IPv6"), manual("1000", "0001"));
               EXPECT_EQ(svc(s, "SVC2", "IPv6"), manual("1001", "0001"));
           },
           [](TWKCtlNetworkCommandsTest& t) {
               t.pushed_.address = QVIPAddress::addressWithString("2001:db8::1000/64");
               t.pushed_.gateway = QVIPAddress::addressWithString("2001:db8::1");
           }}}},

        {"disconnect-all with no records",
         {{kTWKCtlCommandDisconnectAll, "", 0, [&](const Value& s, const Value& d) {
               EXPECT_EQ(s, baseStore());
               noRecords(d);
           }}}},

        {"disconnect-all undoes proxies, DNS and IPv6 together",
         {{kTWKCtlCommandSetProxyConfig, R"({"config": )" + httpConfig + "}", 0},
          {kTWKCtlCommandSetDNS, R"({"settings": {"servers": ["198.18.8.1"], "searchdomains": ["vpn.example"]}})", 0},
          {kTWKCtlCommandSetIPv6, R"({"mode": 4, "address": "2001:db8::10/64", "gateway": "2001:db8::1"})", 0},
          {kTWKCtlCommandDisconnectAll, "", 0,
           [&](const Value& s, const Value& d) {
               // DNS and IPv6 return to the starting values in full, while the proxies end
               // switched off with their exceptions kept, hence baseWithProxiesOff() and not
               // baseStore().
               EXPECT_EQ(s, baseWithProxiesOff());
               noRecords(d);
               EXPECT_EQ(at(d, {kTWKStateIPv6AddressSetToManual}), false);
           }},
          {kTWKCtlCommandDisconnectAll, "", 0,
           [&](const Value& s, const Value&) { EXPECT_EQ(s, baseWithProxiesOff()); }}}},
    };

    // The rows share one fixture, so the store, records, applier, interfaces and pushed addresses
    // are all reset at the top of the loop. A new field that steps can change needs its reset here
    // too, or it leaks into the next row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Value initial = baseStore();
        if (row.storeChange) row.storeChange(initial);
        writeStore(initial);
        std::filesystem::remove(defaults_);
        // The defaults object for a path also keeps its values in memory, so removing the file
        // alone would carry the records of the last row into this one.
        platform::Defaults::forFile(defaults_).reload();
        applier_->setFails(false);
        interfaces_ = {device("lo", false), device("twkc0", true), device("twkd0", true), device("twke0", true)};
        pushed_ = {};
        std::unique_ptr<twk::test::LockHolder> holder;
        // The row's name switches the lock on. Renaming that row without the words "held
        // elsewhere" would leave the lock free, and its step would succeed where it must fail.
        if (row.name.find("held elsewhere") != std::string::npos) {
            holder = std::make_unique<twk::test::LockHolder>(lockFile_);
        }

        auto prefs = makePrefs();
        auto commands = makeCommands();
        for (size_t i = 0; i < row.steps.size(); ++i) {
            const Step& step = row.steps[i];
            SCOPED_TRACE(fmt::format("step {}: {} {}", i, step.command, step.data));
            if (step.before) step.before(*this);
            Outcome out = run(*commands, *prefs, step.command, step.data);
            EXPECT_EQ(out.code(), step.code) << out.error;
            // The domain is checked for failures only; a bare code could otherwise match one from
            // another domain by chance.
            if (out.error) {
                EXPECT_EQ(out.error->domain, kTWKErrorDomain);
            }
            Value s = store();
            if (step.check) step.check(s, defaultsOnDisk());
            // The kill-switch location and the current set are never touched.
            EXPECT_EQ(at(s, {"Sets"}), at(initial, {"Sets"}));
            // In the row that erases CurrentSet both sides are null, so the comparison also shows
            // that no command puts the key back.
            EXPECT_EQ(at(s, {"CurrentSet"}), at(initial, {"CurrentSet"}));
        }
    }
}

TEST_F(TWKCtlNetworkCommandsTest, GetDNSReplies) {
    struct Row {
        std::string data;
        std::string reply;  // JSON; "" for an error
        int64_t code = 0;
    };
    // No data lists every service, SVC3 outside the current location included. An empty ifaceids
    // list gives an empty reply here, while set-proxyconfig takes it as the current location.
    // Unknown ids and members that are not strings, such as NOPE and 5, are skipped without an
    // error.
    const std::vector<Row> rows = {
        {"", R"({"SVC1": {"servers": ["192.0.2.53"], "searchdomains": ["corp.example"]}, "SVC2": {},
                 "SVC3": {"servers": ["192.0.2.99"]}})"},
        {R"({"ifaceids": []})", "{}"},
        {R"({"ifaceids": ["SVC3", "NOPE", 5]})", R"({"SVC3": {"servers": ["192.0.2.99"]}})"},
    };
    auto prefs = makePrefs();
    auto commands = makeCommands();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.data);
        Outcome out = run(*commands, *prefs, kTWKCtlCommandGetDNS, row.data);
        EXPECT_EQ(out.code(), row.code);
        EXPECT_EQ(out.reply, parseJSON(row.reply));
    }

    // Without any service, listing every service fails.
    Value empty = baseStore();
    empty["NetworkServices"] = Value::object();
    writeStore(empty);
    auto bare = makePrefs();
    EXPECT_EQ(run(*commands, *bare, kTWKCtlCommandGetDNS, "").code(), TWKErrorCode::unspecified);
}

// DNS values that would become resolver lines are refused before anything else happens: with the
// store's lock held by another process the answer is still 20035, never 20044, and nothing is recorded.
TEST_F(TWKCtlNetworkCommandsTest, SetDNSRefusesBadValuesFirst) {
    // Valid addresses, but one more than the sixteen that SetDNSTakesValuesAtTheBounds gets
    // through; the search domains below likewise go to 33 against 32. Only the count can be the
    // reason for the refusal.
    Value seventeen = Value::array();
    for (int i = 1; i <= 17; ++i) seventeen.push_back("192.0.2." + std::to_string(i));
    Value thirtyThree = Value::array();
    for (int i = 1; i <= 33; ++i) thirtyThree.push_back("d" + std::to_string(i) + ".example");
    struct Row {
        Value data;
        std::string detail;
    };
    // detail is the key the error must name. The rows cover line breaks inside a value, a name
    // that is too long, too many values, a network in place of an address, a number, a plain
    // string where a list belongs, an underscore, settings that are no object, and no settings at
    // all.
    const std::vector<Row> bad = {
        {{{"settings", {{"servers", Value::array({"8.8.8.8\nnameserver 1.2.3.4"})}}}}, "servers"},
        {{{"settings", {{"searchdomains", Value::array({"corp.example\noptions ndots:15"})}}}}, "searchdomains"},
        {{{"settings", {{"searchdomains", Value::array({std::string(300, 'a')})}}}}, "searchdomains"},
        {{{"settings", {{"servers", seventeen}}}}, "servers"},
        {{{"settings", {{"searchdomains", thirtyThree}}}}, "searchdomains"},
        {{{"settings", {{"servers", Value::array({"192.0.2.0/24"})}}}}, "servers"},
        {{{"settings", {{"servers", Value::array({53})}}}}, "servers"},
        {{{"settings", {{"servers", "8.8.8.8"}}}}, "servers"},
        {{{"settings", {{"searchdomains", Value::array({"a_b.example"})}}}}, "searchdomains"},
        {{{"settings", "servers 8.8.8.8"}}, "settings"},
        {Value::object(), "settings"},
    };
    twk::test::LockHolder holder(lockFile_);
    auto prefs = makePrefs();
    auto commands = makeCommands();
    const std::string before = slurp(store_);
    for (const Row& row : bad) {
        SCOPED_TRACE(platform::json::dump(row.data));
        Value data = row.data;
        // Names a service that exists, so that a missing target cannot be what makes the command
        // fail.
        data["ifaceids"] = Value::array({"SVC1"});
        Outcome out = run(*commands, *prefs, kTWKCtlCommandSetDNS, platform::json::dump(data));
        ASSERT_NE(out.error, nullptr);
        EXPECT_EQ(out.error->code, TWKErrorCode::illegal_command_parameters);
        // The text is the general message for the code, then a colon and the offending key. It
        // does not repeat the refused value.
        EXPECT_EQ(out.error->localizedDescription(),
                  TWKErrors::stringForErrorCode(TWKErrorCode::illegal_command_parameters) + ": " + row.detail);
    }
    EXPECT_EQ(slurp(store_), before);
    EXPECT_FALSE(std::filesystem::exists(defaults_));
}

TEST_F(TWKCtlNetworkCommandsTest, SetDNSTakesValuesAtTheBounds) {
    Value sixteen = Value::array();
    for (int i = 1; i <= 15; ++i) sixteen.push_back("192.0.2." + std::to_string(i));
    // The sixteenth server is an IPv6 address, so the largest list also shows that both kinds may
    // be mixed.
    sixteen.push_back("fd00:8::1");
    Value thirtyTwo = Value::array();
    for (int i = 1; i <= 32; ++i) thirtyTwo.push_back("d-" + std::to_string(i) + ".example");
    // Replaces the first name and does not add one, so the count stays at 32. A label of 63
    // characters is the longest DNS allows.
    thirtyTwo[0] = std::string(63, 'a') + ".example";
    Value settings = {{"servers", sixteen}, {"searchdomains", thirtyTwo}};

    auto prefs = makePrefs();
    auto commands = makeCommands();
    Value data = {{"settings", settings}};
    Outcome out = run(*commands, *prefs, kTWKCtlCommandSetDNS, platform::json::dump(data));
    EXPECT_EQ(out.error, nullptr) << out.error;
    EXPECT_EQ(at(store(), {"NetworkServices", "SVC2", "DNS", "ServerAddresses"}), sixteen);
    EXPECT_EQ(at(defaultsOnDisk(), {kTWKStateDNSSettings}), settings);
}

TEST_F(TWKCtlNetworkCommandsTest, SetIPv6WithoutActiveDevicesDeclines) {
    twktest::LogWatcher watcher;
    // No service is left to take: twkc0 is inactive, twkd0 is not listed, and eth7 is active but
    // no service in the store uses it.
    interfaces_ = {device("lo", false), device("twkc0", false), device("eth7", true)};
    auto prefs = makePrefs();
    auto commands = makeCommands();
    const std::string before = slurp(store_);
    Outcome out = run(*commands, *prefs, kTWKCtlCommandSetIPv6, R"({"mode": 2})");
    // Declining is a success with an empty reply, not an error. The caller learns of it only from
    // the log line checked next.
    EXPECT_EQ(out.reply, Value::object()) << out.error;
    EXPECT_TRUE(watcher.waitForLine("There don't seem to be any active network interfaces. Declining to set IPv6."));
    EXPECT_EQ(slurp(store_), before);
    EXPECT_TRUE(at(defaultsOnDisk(), {kTWKStateIPv6AddressSetToManual}).is_null());
    // With nothing to change, the applier must not be called even once.
    EXPECT_EQ(applier_->calls(), 0);
}

// "pw" of every section stays out of the records, the store and the log.
TEST_F(TWKCtlNetworkCommandsTest, PasswordsAreNeverStoredOrLogged) {
    // The event log is shared by the whole process. Its destination and path are saved here and
    // put back at the end; otherwise later tests would go on logging to a file in a folder that is
    // gone.
    QVEventLog& log = QVEventLog::sharedEventLog();
    const int32_t destination = log.logDestination();
    const auto logPath = log.logFilePath();
    const path logFile = dir_ / "tarnwick-ctl.log";
    log.flush();
    log.setLogFilePath(logFile);
    log.setLogDestination(destination | kQVLogDestinationFile);

    // The password stands in all three sections, the disabled socks one included, so removing it
    // from enabled proxies only would fail. The user name is not secret here and is expected to
    // stay.
    const std::string config = R"({
        "http": {"enable": 1, "server": "198.18.0.2", "port": 3128, "username": "u", "pw": "e2e-secret"},
        "https": {"enable": 1, "server": "198.18.0.2", "port": 3129, "username": "u", "pw": "e2e-secret"},
        "socks": {"enable": 0, "server": "198.18.0.2", "port": 1080, "username": "u", "pw": "e2e-secret"},
        "exceptions": ["*.local"]})";
    auto prefs = makePrefs();
    auto commands = makeCommands();
    Outcome set = run(*commands, *prefs, kTWKCtlCommandSetProxyConfig, R"({"config": )" + config + "}");
    EXPECT_EQ(set.error, nullptr) << set.error;
    // A dictionary the store refuses (every service) fails, and still logs nothing of it.
    Outcome refused = run(*commands, *prefs, kTWKCtlCommandSetProxyConfig,
                          R"({"config": {"http": {"server": "a\nb", "pw": "e2e-secret"}}})");
    EXPECT_EQ(refused.code(), TWKErrorCode::illegal_command_parameters);
    Outcome again = run(*commands, *prefs, kTWKCtlCommandSetProxyConfig, R"({"config": )" + config + "}");
    EXPECT_EQ(again.error, nullptr) << again.error;
    // Writes out waiting log lines before the file is searched; a line still in memory could hide
    // a leak.
    log.flush();

    Value stored = at(defaultsOnDisk(), {kTWKStateProxyConfig});
    Value expected = parseJSON(config);
    // The expected record is the given config less "pw" in each section. The exceptions are a
    // list, not an object, and stay as they are.
    for (auto& [key, section] : expected.items()) {
        if (section.is_object()) section.erase("pw");
    }
    EXPECT_EQ(stored, expected);
    // Shows that the section with the credentials really reached the store. Without this, the
    // search for the password could succeed only because nothing was written.
    EXPECT_EQ(at(store(), {"NetworkServices", "SVC1", "Proxies", "HTTPUser"}), "u");
    for (const path& file : {defaults_, store_, logFile}) {
        SCOPED_TRACE(file.string());
        ASSERT_TRUE(std::filesystem::exists(file));
        EXPECT_EQ(slurp(file).find("e2e-secret"), std::string::npos);
    }
    EXPECT_EQ(log.stringRepresentation().find("e2e-secret"), std::string::npos);

    log.setLogDestination(destination);
    log.setLogFilePath(logPath);
}

// Instance A changes proxies, DNS and IPv6 and is dropped without undoing anything; a fresh instance
// over the same state folder undoes it all from the records on disk.
TEST_F(TWKCtlNetworkCommandsTest, UndoAfterARestart) {
    {
        auto prefs = makePrefs();
        auto commands = makeCommands();
        for (auto [command, data] : std::vector<std::pair<std::string_view, std::string>>{
                 {kTWKCtlCommandSetProxyConfig,
                  R"({"config": {"http": {"enable": 1, "server": "198.18.0.2", "port": 3128, "pw": "e2e-secret"}}})"},
                 {kTWKCtlCommandSetDNS,
                  R"({"settings": {"servers": ["198.18.8.1"], "searchdomains": ["vpn.example"]}})"},
                 {kTWKCtlCommandSetIPv6, R"({"mode": 4, "address": "2001:db8::10/64", "gateway": "2001:db8::1"})"},
             }) {
            SCOPED_TRACE(command);
            Outcome out = run(*commands, *prefs, command, data);
            EXPECT_EQ(out.error, nullptr) << out.error;
        }
    }
    // What a new process finds: the file, not the old instance's memory.
    const Value records = defaultsOnDisk();
    // Makes sure that there is something to undo, and that it is on disk, before the new instance
    // is asked to do it.
    EXPECT_EQ(at(records, {kTWKStateProxiedInterfaceIDs}), parseJSON(R"(["SVC1", "SVC2"])"));
    EXPECT_FALSE(at(records, {kTWKStateRestoreDNSSettings, "SVC1"}).is_null());
    EXPECT_EQ(at(records, {kTWKStateIPv6AddressSetToManual}), true);
    EXPECT_NE(store(), baseStore());
    // Both instances live in one process and share the defaults object for this path. Reloading
    // makes the second one start from the file, as a new process would.
    platform::Defaults::forFile(defaults_).reload();

    auto prefs = makePrefs();
    auto commands = makeCommands();
    Outcome out = run(*commands, *prefs, kTWKCtlCommandDisconnectAll, "");
    EXPECT_EQ(out.reply, Value::object()) << out.error;
    EXPECT_EQ(store(), baseWithProxiesOff());
    const Value after = defaultsOnDisk();
    for (std::string_view key : {kTWKStateProxiedInterfaceIDs, kTWKStateProxyConfig, kTWKStateRestoreDNSSettings,
                                 kTWKStateDNSSettings}) {
        EXPECT_TRUE(at(after, {key}).is_null()) << key;
    }
    // False and not null: the flag is reset in place, while the other records are removed.
    EXPECT_EQ(at(after, {kTWKStateIPv6AddressSetToManual}), false);

    // A second undo finds nothing left to do and fails nothing.
    Outcome second = run(*commands, *prefs, kTWKCtlCommandDisconnectAll, "");
    EXPECT_EQ(second.reply, Value::object()) << second.error;
    EXPECT_EQ(store(), baseWithProxiesOff());
}

TEST_F(TWKCtlNetworkCommandsTest, DisconnectAllWhileTheStoreIsHeldChangesNothing) {
    auto prefs = makePrefs();
    auto commands = makeCommands();
    // Gives disconnect-all something to undo. An ASSERT, because without this change the
    // comparisons below would hold for a command that does nothing.
    ASSERT_EQ(run(*commands, *prefs, kTWKCtlCommandSetDNS, R"({"settings": {"servers": ["198.18.8.1"]}})").error,
              nullptr);
    const std::string storeBefore = slurp(store_);
    const std::string defaultsBefore = slurp(defaults_);
    // Taken only now, since set-dns needs the lock as well. The undo must then change neither
    // file: clearing the records while the store keeps the new DNS would make a later undo
    // impossible.
    twk::test::LockHolder holder(lockFile_);
    Outcome out = run(*commands, *prefs, kTWKCtlCommandDisconnectAll, "");
    EXPECT_EQ(out.code(), TWKErrorCode::couldnt_obtain_lock);
    EXPECT_EQ(slurp(store_), storeBefore);
    EXPECT_EQ(slurp(defaults_), defaultsBefore);
}

// Counts the files renamed into a folder, by name (an atomic write ends with one such rename).
class RenameCounter {
public:
    // Non-blocking, so that take() can read until the queue is empty and return. Only renames
    // after construction are counted, so the counter has to be made after the setup writes.
    explicit RenameCounter(const path& folder) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO), 0);
    }
    ~RenameCounter() { ::close(fd_); }
    // The object owns the descriptor and closes it; a copy would close it a second time.
    RenameCounter(const RenameCounter&) = delete;
    RenameCounter& operator=(const RenameCounter&) = delete;

    // The renames since the last call, by file name.
    std::map<std::string, int> take() {
        std::map<std::string, int> counts;
        // Events are read in place through a pointer to inotify_event, so the buffer needs that
        // type's alignment.
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            // An empty queue ends the loop with -1, since the descriptor does not block. Other
            // read errors end it the same way, with the counts gathered so far.
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0) ++counts[event->name];
                // Events vary in size: a fixed header and then len bytes of name, padding
                // included. Adding only the header size would land inside the name and misread the
                // next event.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return counts;
    }

private:
    int fd_;
};

// A flip's commands write the records file once when its content changes and not at all otherwise,
// and commit the store once when it changed; the records still reach the disk.
TEST_F(TWKCtlNetworkCommandsTest, EachCommandWritesTheRecordsOnceAndOnlyWhenTheyChange) {
    struct Step {
        std::string_view command;
        std::string data;
        int recordWrites;
        int storeWrites;
    };
    const std::string http = R"({"config": {"http": {"enable": 1, "server": "198.18.0.2", "port": 3128}}})";
    // A repeated command must cost no write, even set-proxyconfig, which first switches off what
    // it recorded before and then sets the same again. The steps share one state, so inserting or
    // moving a step changes the counts expected after it.
    const std::vector<Step> steps = {
        {kTWKCtlCommandDisconnectAll, "", 1, 0},  // the first write makes the file
        {kTWKCtlCommandDisconnectAll, "", 0, 0},
        {kTWKCtlCommandSetProxyConfig, http, 1, 1},
        {kTWKCtlCommandSetProxyConfig, http, 0, 0},  // the same proxies again: nothing changes on disk
        {kTWKCtlCommandRestoreDNS, "", 0, 0},
        {kTWKCtlCommandDisconnectAll, "", 1, 1},
        {kTWKCtlCommandDisconnectAll, "", 0, 0},
        {kTWKCtlCommandSetDNS, R"({"settings": {"servers": ["198.18.8.1"]}})", 1, 1},
        {kTWKCtlCommandSetDNS, R"({"settings": {"servers": ["198.18.8.1"]}})", 0, 0},
        {kTWKCtlCommandSetDNS, R"({"settings": {"servers": ["198.18.8.2"]}})", 1, 1},
        {kTWKCtlCommandRestoreDNS, "", 1, 1},
        {kTWKCtlCommandSetProxyConfig, http, 1, 1},
        {kTWKCtlCommandSetDNS, R"({"settings": {"servers": ["198.18.8.1"]}})", 1, 1},
        {kTWKCtlCommandDisconnectAll, "", 1, 1},
    };
    // The fresh start is what makes the first step write the records file once; with an older file
    // in place that count could be 0.
    std::filesystem::remove(defaults_);
    platform::Defaults::forFile(defaults_).reload();
    auto prefs = makePrefs();
    auto commands = makeCommands();
    // Made after the fixture has written the starting store, so that this rename is not counted
    // against the first step.
    RenameCounter renames(dir_);
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(fmt::format("step {}: {} {}", i, step.command, step.data));
        Outcome out = run(*commands, *prefs, step.command, step.data);
        // restore-dns appears twice. The one without records writes nothing and must fail; the one
        // after set-dns writes once and must succeed, so the expected count tells them apart.
        const bool expectedFailure = step.command == kTWKCtlCommandRestoreDNS && step.recordWrites == 0;
        EXPECT_EQ(out.error != nullptr, expectedFailure) << out.error;
        // take() empties the queue, so each step sees only its own renames. A name that is missing
        // reads as 0 through operator[].
        std::map<std::string, int> counts = renames.take();
        EXPECT_EQ(counts[defaults_.filename().string()], step.recordWrites);
        EXPECT_EQ(counts[store_.filename().string()], step.storeWrites);
    }
    // What the last steps left on disk: no records, the proxies off.
    const Value d = defaultsOnDisk();
    for (std::string_view key : {kTWKStateProxiedInterfaceIDs, kTWKStateProxyConfig, kTWKStateRestoreDNSSettings,
                                 kTWKStateDNSSettings}) {
        EXPECT_TRUE(at(d, {key}).is_null()) << key;
    }
    EXPECT_EQ(store(), baseWithProxiesOff());
}

// The recording applier that also lets a test wait for a number of applies.
class WaitableApplier : public sc::RecordingApplier {
public:
    bool apply(const Value& committedTree, ErrorPtr* err) override {
        bool ok = sc::RecordingApplier::apply(committedTree, err);
        // The base class has counted the call by now. Taking the mutex before notifying means that
        // a waiter has either not yet tested the count, and will see the new one, or is already
        // asleep and gets the signal; without it the signal could fall in between.
        std::lock_guard guard(mutex_);
        cv_.notify_all();
        return ok;
    }
    bool waitForCalls(int n) {
        std::unique_lock lock(mutex_);
        // n is the total since the applier was made, not the number of new calls, so callers add
        // to an earlier calls() value. Returns false when the time runs out.
        return cv_.wait_for(lock, std::chrono::duration<double>(twktest::kWait), [&] { return calls() >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

// The same over whole servers: server A changes proxies, DNS and IPv6 and is destroyed without undoing
// anything (a crash); server B over the same state folder undoes it on "disconnect-all". A client that
// then connects to B and goes away undoes nothing further and fails nothing. No OpenVPN commands are
// wired, so no process is ever signalled.
TEST(TWKCtlNetworkCommandsServerTest, UndoAfterARestartOfTheServer) {
    twktest::TempRoot root;
    root.makeDir("run");
    const path state = root.makeDir("var/lib/tarnwick");
    twktest::ScopedSystemRoot scope(root.path());
    const path policyFile = root.writePolicy(Value{{"clients", twktest::clientsForSelf()}});
    const path storeFile = state / "network-preferences.json";
    const path defaultsFile = state / "com.dovrekzo.tarnwick-ctl.json";
    ASSERT_TRUE(platform::fs::writeJSONAtomically(storeFile, baseStore(), 0644));
    // Shared by both servers, so its count runs on from A to B. The wait near the end therefore
    // starts from the count at that moment.
    auto applier = std::make_shared<WaitableApplier>();

    // Each server gets its own prefs and commands objects, as after a real start; only the files
    // and the applier are common to both.
    auto makeServer = [&] {
        auto server = std::make_shared<TWKCtlHelperSide>(platform::codesign::Policy::load(policyFile));
        TWKCtlNetworkPrefs::Config prefsConfig;
        prefsConfig.storePath = storeFile;
        prefsConfig.applier = applier;
        prefsConfig.seeding = false;
        prefsConfig.defaultsFile = defaultsFile;
        server->setNetworkPrefs(std::make_shared<TWKCtlNetworkPrefs>(std::move(prefsConfig)));
        TWKCtlNetworkCommands::Config config;
        config.interfaceLister = [] {
            return std::vector<QVNetworkInterface>{device("twkc0", true), device("twkd0", true)};
        };
        config.pushedIPv6 = [] { return TWKCtlNetworkCommands::PushedIPv6{}; };
        server->setNetworkCommands(std::make_shared<TWKCtlNetworkCommands>(std::move(config)));
        return server;
    };
    auto runOn = [](TWKCtlHelperSide& server, std::string_view command, std::string data) {
        ErrorPtr error;
        // Empty text is passed as no data at all, as the fixture's run() does.
        std::optional<std::string> text = data.empty() ? std::nullopt : std::optional<std::string>(data);
        std::optional<Value> reply = server.runCommand(std::string(command), text, &error);
        EXPECT_EQ(error, nullptr) << command << ": " << fmt::format("{}", error);
        return reply;
    };

    {
        auto a = makeServer();
        runOn(*a, kTWKCtlCommandSetProxyConfig,
              R"({"config": {"http": {"enable": 1, "server": "198.18.0.2", "port": 3128, "pw": "e2e-secret"}}})");
        runOn(*a, kTWKCtlCommandSetDNS, R"({"settings": {"servers": ["198.18.8.1"]}})");
        runOn(*a, kTWKCtlCommandSetIPv6, R"({"mode": 4, "address": "2001:db8::10/64", "gateway": "2001:db8::1"})");
    }
    // Shows that A's changes are in the store before B starts: SVC2 is the second active service,
    // so it holds ::11.
    EXPECT_EQ(at(parseFile(storeFile), {"NetworkServices", "SVC2", "IPv6"}), manual("0011", "0001"));
    // A's values would otherwise still be in this process's memory, and B would not have to read
    // them from disk.
    platform::Defaults::forFile(defaultsFile).reload();

    auto b = makeServer();
    EXPECT_EQ(runOn(*b, kTWKCtlCommandDisconnectAll, ""), Value::object());
    EXPECT_EQ(parseFile(storeFile), baseWithProxiesOff());
    // Kept as bytes and not as parsed values, so that the final comparison also notices a rewrite
    // with another layout.
    const std::string storeBytes = slurp(storeFile);
    const std::string defaultsBytes = slurp(defaultsFile);
    EXPECT_EQ(defaultsBytes.find("e2e-secret"), std::string::npos);
    EXPECT_EQ(at(parseFile(defaultsFile), {kTWKStateIPv6AddressSetToManual}), false);
    for (std::string_view key : {kTWKStateProxiedInterfaceIDs, kTWKStateProxyConfig, kTWKStateRestoreDNSSettings,
                                 kTWKStateDNSSettings}) {
        EXPECT_TRUE(at(parseFile(defaultsFile), {key}).is_null()) << key;
    }

    ErrorPtr error;
    const path socket = root / "run/tarnwick-ctl.sock";
    // The listener exists and is attached to B before the client connects to the same path, so the
    // client finds a server there.
    xpc::ConnectionPtr listener = xpc::Connection::createWithSocketPath(
        socket, platform::dispatch::serialQueue("listener_q"), xpc::Connection::kListener, &error);
    ASSERT_NE(listener, nullptr) << error;
    ASSERT_TRUE(b->attachService(listener));
    xpc::ConnectionPtr client =
        xpc::Connection::createWithSocketPath(socket, platform::dispatch::serialQueue("c_q"), 0);
    ASSERT_NE(client, nullptr);
    client->setEventHandler([](const xpc::Event&) {});
    client->resume();
    // Held through a shared pointer because the reply handler keeps a copy: should the wait time
    // out and the test return, a late reply still signals a live object.
    auto answered = std::make_shared<platform::dispatch::Semaphore>();
    xpc::Message message;
    // A full round trip, so that B has certainly taken the client in before the clients are
    // counted and the connection is dropped.
    message.setString("command", std::string(kTWKCtlCommandGetVersion));
    client->sendMessageWithReply(std::move(message), platform::dispatch::serialQueue("reply_q"),
                                 [answered](const xpc::Event&) { answered->signal(); });
    ASSERT_TRUE(answered->waitFor(twktest::kWait));
    ASSERT_EQ(b->clientUUIDs().size(), 1u);

    // The client's going away runs disconnect-all, which finds no record and only saves.
    const int appliesBefore = applier->calls();
    client->cancel();
    // The undo for a client that has gone runs outside this thread, so the test has to wait for
    // its apply before it looks at the files.
    EXPECT_TRUE(applier->waitForCalls(appliesBefore + 1));
    // The command holds the store's lock until its last record is written.
    ASSERT_TRUE(b->networkPrefs()->tryLockObnoxiously());
    // Taking the lock was only a way to wait for the end of the command; it is given back before
    // the files are compared.
    EXPECT_TRUE(b->networkPrefs()->unlock());
    EXPECT_TRUE(b->clientUUIDs().empty());
    // The extra disconnect-all saved once more, yet both files must be the same to the byte.
    EXPECT_EQ(slurp(storeFile), storeBytes);
    EXPECT_EQ(slurp(defaultsFile), defaultsBytes);
    // Drops the server while the listener, the scoped root and the temporary folder still exist.
    // At the end of the scope, the listener's handle would go first.
    b.reset();
}

}  // namespace
