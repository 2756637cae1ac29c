/*
 * Runs TWKCtlNetworkPrefs against small JSON stores in a temporary directory and checks its
 * answers, errors, stored bytes, apply calls and lock attempts. Small factories wrap the
 * operations as an Op returning an Outcome, so one table can put them through the same sequence:
 * lock, operate, save if there was no error, unlock. The fixture supplies the store path, a
 * recording applier and a fake clock, so waiting out a lock window costs no real time. The lock
 * tests use a subclass that notes each store lock attempt, with one test on the real clock. The
 * remaining tests cover seeding, corrupt stores and applying the stored settings at start.
 */
#include "tarnwick-ctl/TWKCtlNetworkPrefs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HelperTestSupport.h"
#include "crossproject_shared/TWKErrors.hpp"
#include "netprefs/LockHolder.h"
#include "netprefs/NetPrefsBuilder.h"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/scprefs/Applier.h"
#include "platform/scprefs/Preferences.h"
#include "tarnwick-ctl/TWKCtlHelperSide.h"
#include "test_files.hpp"

namespace {

namespace sc = platform::scprefs;
using platform::ErrorPtr;
using platform::Value;
using std::filesystem::path;
using twk::test::NetPrefsBuilder;
using twk::test::slurp;

// A clock whose sleep moves time on at once.
struct FakeClock {
    // Atomic because the two-thread test lets two threads use one handle, and so one clock. The
    // starting value has no meaning of its own; the lock tests compare times with a t0 read
    // beforehand.
    std::atomic<double> t{1000.0};
    double now() const { return t.load(); }
    void sleepFor(double seconds) {
        // A failed exchange reloads current, so the next round adds to the newest time and no
        // sleep is lost. Two concurrent sleeps of 0.5 from 1000.0 end at 1001.0 whichever comes
        // first.
        double current = t.load();
        while (!t.compare_exchange_weak(current, current + seconds)) {
        }
    }
};

// Text that does not parse gives a null Value instead of stopping the test. The comparison at the
// call site then fails, and defaultsFlag reads null as no flag.
Value parseFile(const path& p) {
    auto v = platform::json::parse(slurp(p), nullptr);
    return v ? *v : Value();
}

// The store most rows start from: a named and a nameless set, a full service, one without
// Proxies/DNS/IPv6 and one without Interface.
Value baseStore() {
    // SVC1 is in SET1 only, while SVC2 is in both sets. Rows that name SVC2 for proxies, DNS or
    // IPv6 therefore reach the check for a missing section, not the one for a missing service.
    Value tree = NetPrefsBuilder()
                     .set("SET1", "Automatic", {"SVC1", "SVC2"})
                     .set("SET2", "", {"SVC2"})
                     .currentSet("SET1")
                     .service("SVC1", "eth0")
                     .service("SVC2", "wlan0", {false, false, true, false}, "IEEE80211")
                     .raw("Extra", {{"Kept", 1}})
                     .tree();
    Value& svc1 = tree["NetworkServices"]["SVC1"];
    // These keys are leftovers that a proxy write has to remove when the new configuration does
    // not mention them. An operation that merely merged its input would leave olduser or
    // old.example behind and fail the comparison.
    svc1["Proxies"]["HTTPUser"] = "olduser";
    svc1["Proxies"]["HTTPSProxy"] = "old.example";
    svc1["Proxies"]["HTTPSPort"] = 443;
    svc1["Proxies"]["SOCKSUser"] = "sock";
    // No row expects this key to go, so it shows that a proxy write leaves keys outside its own
    // sections alone.
    svc1["Proxies"]["ProxyAutoConfigEnable"] = 1;
    svc1["DNS"] = {{"ServerAddresses", {"192.0.2.53"}}, {"SearchDomains", {"corp.example"}}};
    // The values differ from the ones the IPv6 rows write (address ending in 0009 against 0005,
    // prefix 48 against 64), so a write that did nothing cannot pass for a successful one.
    svc1["IPv6"] = {{"ConfigMethod", "Manual"},
                    {"Addresses", {"2001:0db8:0000:0000:0000:0000:0000:0009"}},
                    {"Router", "2001:0db8:0000:0000:0000:0000:0000:0001"},
                    {"PrefixLength", {48}}};
    // No set lists SVC3, yet the row for the services of every set expects it, so that listing
    // covers the whole store and not just the members of sets.
    tree["NetworkServices"]["SVC3"] = {{"UserDefinedName", "bare"}};
    return tree;
}

// Takes the tree by value, so the shared base stays whole for the other rows.
Value without(Value tree, const std::string& key) {
    tree.erase(key);
    return tree;
}

// The common shape of all results: a bool, a string, a list or a dictionary becomes a Value, so
// one equality check serves every row. An absent optional becomes null, which differs from an
// empty object or array.
struct Outcome {
    Value answer;
    ErrorPtr error;
};

Outcome outcome(Value answer, ErrorPtr error) { return Outcome{std::move(answer), std::move(error)}; }

// The text may carry a prefix length: the row with 2001:db8::5/64 expects 64 to turn up as
// PrefixLength in the store.
std::optional<QVIPAddress> ip(const char* text) { return QVIPAddress::addressWithString(text); }

using Op = std::function<Outcome(TWKCtlNetworkPrefs&)>;

// The configuration and service are captured by value because the Op runs long after the row that
// built it. The answer is only the success flag; the caller has to save before the change can be
// looked for in the file.
Op proxy(Value config, std::string service = "SVC1") {
    return [config = std::move(config), service](TWKCtlNetworkPrefs& p) {
        ErrorPtr e;
        bool ok = p.setProxyConfig(config, service, &e);
        return outcome(ok, e);
    };
}

Op dnsSet(Value settings, std::string service = "SVC1") {
    return [settings = std::move(settings), service](TWKCtlNetworkPrefs& p) {
        ErrorPtr e;
        bool ok = p.setDNSSettings(settings, service, &e);
        return outcome(ok, e);
    };
}

// Keeps two cases apart: a service without DNS answers an empty object and no error, while an
// unknown service answers null with an error.
Op dnsGet(std::string service) {
    return [service](TWKCtlNetworkPrefs& p) {
        ErrorPtr e;
        auto v = p.DNSSettingsForInterfaceID(service, &e);
        return outcome(v ? *v : Value(), e);
    };
}

Op device(std::string service) {
    return [service](TWKCtlNetworkPrefs& p) {
        ErrorPtr e;
        auto v = p.BSDDeviceForInterfaceID(service, &e);
        return outcome(v ? Value(*v) : Value(), e);
    };
}

// Unlike the proxy and DNS setters, the operation behind this commits and applies by itself, as
// the rows for a failing commit and a failing apply show through the error it returns.
Op ipv6(int32_t mode, std::optional<QVIPAddress> address, std::optional<QVIPAddress> gateway,
        std::string service = "SVC1") {
    return [=](TWKCtlNetworkPrefs& p) {
        ErrorPtr e;
        bool ok = p.IPv6SetMode(mode, address, gateway, service, &e);
        return outcome(ok, e);
    };
}

// No value asks for every service, an empty list for none. An unknown set ID is passed over
// without an error: NOPE and SET2 together give just SVC2.
Op interfaces(std::optional<std::vector<std::string>> sets) {
    return [sets](TWKCtlNetworkPrefs& p) {
        ErrorPtr e;
        auto v = p.listInterfacesForSets(sets, &e);
        return outcome(Value(v), e);
    };
}

Op listSets() {
    return [](TWKCtlNetworkPrefs& p) {
        ErrorPtr e;
        Value v = p.listSetsWithError(&e);
        return outcome(v, e);
    };
}

Op currentSet() {
    return [](TWKCtlNetworkPrefs& p) {
        ErrorPtr e;
        auto v = p.currentSetWithError(&e);
        return outcome(v ? Value(*v) : Value(), e);
    };
}

// Only the flag goes into the outcome; the rollback set ID is received and dropped.
Op killSwitchTest() {
    return [](TWKCtlNetworkPrefs& p) {
        ErrorPtr e;
        std::optional<std::string> rollback;
        bool on = p.killSwitchEnabledRetRollbackSetID(&rollback, &e);
        return outcome(on, e);
    };
}

Op killSwitchSet(bool on) {
    return [on](TWKCtlNetworkPrefs& p) {
        ErrorPtr e;
        std::optional<std::string> rollback;
        bool ok = p.setKillSwitchEnabled(on, &rollback, &e);
        return outcome(ok, e);
    };
}

// Holds what the handles of one test share: store path, applier, clock and defaults path. The
// closures given to a handle capture the fixture, so a handle must not outlive it.
class TWKCtlNetworkPrefsTest : public ::testing::Test {
protected:
    // The file writer is set through a free function and not on a handle, so a failing writer left
    // by one test would otherwise carry over into the next.
    void TearDown() override { sc::setFileWriter(nullptr); }

    // Copies defaults_ when called, so a test that points it at another file must do so before
    // making the handle. With seeding on, the single eth0 link is what the seeded store is built
    // from.
    std::unique_ptr<TWKCtlNetworkPrefs> make(bool seeding = false) {
        TWKCtlNetworkPrefs::Config config;
        config.storePath = store_;
        config.applier = applier_;
        config.seeding = seeding;
        config.links = [] { return std::vector<sc::Link>{{"eth0", "Ethernet"}}; };
        config.now = [this] { return clock_.now(); };
        config.sleepFor = [this](double s) { clock_.sleepFor(s); };
        config.defaultsFile = defaults_;
        return std::make_unique<TWKCtlNetworkPrefs>(std::move(config));
    }

    // Has three results: true, false, and no value when the file, the key or a boolean under it is
    // missing. The table needs the third to show that an operation left no record.
    std::optional<bool> defaultsFlag() {
        Value v = parseFile(defaults_);
        const Value* flag = v.is_object() ? platform::json::find(v, kTWKStateIPv6AddressSetToManual) : nullptr;
        if (flag == nullptr || !flag->is_boolean()) return std::nullopt;
        return flag->get<bool>();
    }

    // Stays the first of these members: the paths below are initialised from it in declaration
    // order, and it is destroyed after them.
    twk::test::TempDir tmp_{"netprefs"};
    const path dir_ = tmp_.path();
    const path store_ = dir_ / "network-preferences.json";
    const path lockFile_ = dir_ / "network-preferences.json.lock";
    // Not const like its neighbours, because the table points it at a new file for each row.
    path defaults_ = dir_ / "defaults-0.json";
    // Shared with the handles, so a test can make applying fail or read the calls while a handle
    // is using it.
    std::shared_ptr<sc::RecordingApplier> applier_ = std::make_shared<sc::RecordingApplier>();
    FakeClock clock_;
};

// The operations over small stores: answer, error and detail, the store afterwards, the defaults record.
TEST_F(TWKCtlNetworkPrefsTest, OperationsTable) {
    // Keeps the durations at full scale. The rows without a store fail to lock, and the fake clock
    // lets them use up their waiting time at once.
    platform::ScopedTimeScale realTime(1.0);
    // One case of the table. The fields are given in declaration order in the rows below, with
    // empty braces where a row expects or needs nothing.
    struct Row {
        std::string name;
        std::optional<Value> store;  // none: no store file
        Op op;
        Value answer;
        // No value means the operation must report no error at all, which also makes the loop save
        // afterwards.
        std::optional<int64_t> code;
        // Joined to the text of the code with a colon and a space. No value means the description
        // must be the bare text, so an unexpected detail fails the row too.
        std::optional<std::string> detail;
        // Applied to the store to give the one expected afterwards; none: the bytes stay the same.
        std::function<void(Value&)> change;
        // True is expected for mode 4, even where the missing gateway turns the stored method into
        // LinkLocal, and false for modes 1 and 2. The record thus follows the requested mode and
        // not the method written.
        std::optional<bool> defaultsAfter;  // none: the record stays absent
        // Runs after the lock is taken and before the operation, so a failure it sets up hits the
        // operation and not the locking.
        std::function<void(sc::RecordingApplier&)> before;
    };
    const int64_t kNoPrefs = TWKErrorCode::couldnt_init_network_prefs;
    // The details of this code tell which lookup failed. For proxies, DNS and devices, "one" is a
    // missing NetworkServices, "two" a missing service and "three" a missing section in it. IPv6
    // uses "four", "five" and "six" for the same three steps.
    const int64_t kMissing = TWKErrorCode::network_prefs_did_not_contain_key;
    const int64_t kIllegal = TWKErrorCode::illegal_command_parameters;
    const Value base = baseStore();
    Value servicesArray = base;
    // The key is present but of the wrong type, which has to give the plist code and not the one
    // for a missing key.
    servicesArray["NetworkServices"] = Value::array({"SVC1"});
    const Value http = {{"enable", 1}, {"server", "proxy.example"}, {"port", 3128}};
    // One character over the 63 that DNS allows in a label. The whole name stays short, so only
    // the label can be the reason for refusing it.
    const std::string longLabel(64, 'a');
    // Each round adds a label of nine letters and a dot, so the loop stops at exactly 250
    // characters and the last seven bring the total to 257. Only the total length can then be at
    // fault.
    std::string longName;
    while (longName.size() < 250) longName += "abcdefghi.";
    longName += "example";  // 257 bytes, labels fine
    // Each entry in these three lists is acceptable by itself, so a refusal can only come from the
    // number of entries: 257 exceptions, 17 servers or 33 search domains.
    Value manyExceptions = Value::array();
    for (int i = 0; i < 257; ++i) manyExceptions.push_back("h" + std::to_string(i) + ".example");
    Value manyServers = Value::array();
    for (int i = 0; i < 17; ++i) manyServers.push_back("192.0.2." + std::to_string(i + 1));
    Value manyDomains = Value::array();
    for (int i = 0; i < 33; ++i) manyDomains.push_back("d" + std::to_string(i) + ".example");
    // The explicit reference return type matters: with a deduced one the lambda would return a
    // copy, and the edits made by the change functions would be lost.
    const auto svc1Proxies = [](Value& t) -> Value& { return t["NetworkServices"]["SVC1"]["Proxies"]; };
    const auto svc1IPv6 = [](Value& t) -> Value& { return t["NetworkServices"]["SVC1"]["IPv6"]; };

    const std::vector<Row> rows = {
        // No store at all.
        {"no store: current set", std::nullopt, currentSet(), Value(), kNoPrefs, {}, {}, {}, {}},
        {"no store: sets", std::nullopt, listSets(), Value::object(), kNoPrefs, {}, {}, {}, {}},
        {"no store: services", std::nullopt, interfaces(std::nullopt), Value::array(), kNoPrefs, {}, {}, {}, {}},
        {"no store: proxies", std::nullopt, proxy(Value::object()), false, kNoPrefs, {}, {}, {}, {}},
        {"no store: DNS read", std::nullopt, dnsGet("SVC1"), Value(), kNoPrefs, {}, {}, {}, {}},
        {"no store: DNS write", std::nullopt, dnsSet(Value::object()), false, kNoPrefs, {}, {}, {}, {}},
        {"no store: device", std::nullopt, device("SVC1"), Value(), kNoPrefs, {}, {}, {}, {}},
        {"no store: IPv6", std::nullopt, ipv6(1, std::nullopt, std::nullopt), false, kNoPrefs, {}, {}, {}, {}},
        {"no store: kill switch test", std::nullopt, killSwitchTest(), false, kNoPrefs, {}, {}, {}, {}},
        {"no store: kill switch on", std::nullopt, killSwitchSet(true), false, kNoPrefs, {}, {}, {}, {}},

        // Proxies.
        {"only http", base, proxy(Value{{"http", http}}), true, {}, {},
         [&](Value& t) {
             // Giving only http clears the https and socks keys as well as HTTPUser, since the
             // http section has no username. A section is replaced as a whole, not merged with
             // what was stored.
             Value& p = svc1Proxies(t);
             p["HTTPEnable"] = 1;
             p["HTTPProxy"] = "proxy.example";
             p["HTTPPort"] = 3128;
             for (const char* k : {"HTTPUser", "HTTPSEnable", "HTTPSProxy", "HTTPSPort", "SOCKSEnable", "SOCKSUser"})
                 p.erase(k);
         },
         {}, {}},
        {"port as text, enable as true", base,
         proxy(Value{{"https", {{"enable", true}, {"server", "10.0.0.1"}, {"port", "8080"}, {"username", "u"}}}}),
         true, {}, {},
         [&](Value& t) {
             // The stored types are fixed whatever the input type: true becomes the number 1 and
             // the text "8080" becomes the number 8080.
             Value& p = svc1Proxies(t);
             p["HTTPSEnable"] = 1;
             p["HTTPSProxy"] = "10.0.0.1";
             p["HTTPSPort"] = 8080;
             p["HTTPSUser"] = "u";
             for (const char* k : {"HTTPEnable", "HTTPUser", "SOCKSEnable", "SOCKSUser"}) p.erase(k);
         },
         {}, {}},
        {"exceptions present but empty", base, proxy(Value{{"exceptions", Value::array()}}), true, {}, {},
         [&](Value& t) {
             // An empty list is a value of its own: it is written as an empty ExceptionsList.
             // Leaving the key out of the configuration keeps the stored list instead, as the row
             // with the empty dictionary shows.
             Value& p = svc1Proxies(t);
             p["ExceptionsList"] = Value::array();
             for (const char* k : {"HTTPEnable", "HTTPUser", "HTTPSEnable", "HTTPSProxy", "HTTPSPort", "SOCKSEnable",
                                   "SOCKSUser"})
                 p.erase(k);
         },
         {}, {}},
        {"exceptions present", base,
         proxy(Value{{"socks", {{"enable", 0}}}, {"exceptions", {"*.lan", "10.0.0.0/8"}}}), true, {}, {},
         [&](Value& t) {
             // An enable of 0 is stored as 0 and not dropped, so SOCKSEnable stays while
             // SOCKSUser, which the section does not give, is erased.
             Value& p = svc1Proxies(t);
             p["ExceptionsList"] = {"*.lan", "10.0.0.0/8"};
             p["SOCKSEnable"] = 0;
             for (const char* k : {"HTTPEnable", "HTTPUser", "HTTPSEnable", "HTTPSProxy", "HTTPSPort", "SOCKSUser"})
                 p.erase(k);
         },
         {}, {}},
        {"empty dictionary switches all off, keeps exceptions and other keys", base, proxy(Value::object()), true,
         {}, {},
         [&](Value& t) {
             Value& p = svc1Proxies(t);
             for (const char* k : {"HTTPEnable", "HTTPUser", "HTTPSEnable", "HTTPSProxy", "HTTPSPort", "SOCKSEnable",
                                   "SOCKSUser"})
                 p.erase(k);
         },
         {}, {}},
        {"pw is never written", base,
         proxy(Value{{"http", {{"server", ""}, {"username", "bob"}, {"pw", "secret-pw"}}}, {"pw", "secret-pw"}}),
         true, {}, {},
         [&](Value& t) {
             // An empty server is accepted and stored as empty text. The pw keys, in the section
             // and at the top level, neither cause a refusal nor reach the store, while the
             // username beside them is written.
             Value& p = svc1Proxies(t);
             p["HTTPProxy"] = "";
             p["HTTPUser"] = "bob";
             for (const char* k : {"HTTPEnable", "HTTPSEnable", "HTTPSProxy", "HTTPSPort", "SOCKSEnable", "SOCKSUser"})
                 p.erase(k);
         },
         {}, {}},
        {"service without Proxies", base, proxy(Value{{"http", http}}, "SVC2"), false, kMissing, "three", {}, {},
         {}},
        {"NetworkServices an array", servicesArray, proxy(Value::object()), false, TWKErrorCode::plist, {}, {}, {},
         {}},
        {"unknown service", base, proxy(Value::object(), "NOPE"), false, kMissing, "two", {}, {}, {}},
        {"no NetworkServices", without(base, "NetworkServices"), proxy(Value::object()), false, kMissing, "one", {},
         {}, {}},

        // DNS.
        {"DNS read", base, dnsGet("SVC1"),
         Value{{"searchdomains", {"corp.example"}}, {"servers", {"192.0.2.53"}}}, {}, {}, {}, {}, {}},
        {"DNS read without DNS", base, dnsGet("SVC2"), Value::object(), {}, {}, {}, {}, {}},
        {"DNS read of an unknown service", base, dnsGet("NOPE"), Value(), kMissing, "two", {}, {}, {}},
        {"DNS read without NetworkServices", without(base, "NetworkServices"), dnsGet("SVC1"), Value(), kMissing,
         "one", {}, {}, {}},
        {"DNS read, NetworkServices an array", servicesArray, dnsGet("SVC1"), Value(), TWKErrorCode::plist, {}, {},
         {}, {}},
        {"DNS write", base, dnsSet(Value{{"servers", {"9.9.9.9", "2001:db8::53"}}}), true, {}, {},
         [](Value& t) {
             // The DNS dictionary is replaced in full: SearchDomains disappears because the new
             // settings give only servers.
             t["NetworkServices"]["SVC1"]["DNS"] = {{"ServerAddresses", {"9.9.9.9", "2001:db8::53"}}};
         },
         {}, {}},
        {"DNS write without DNS", base, dnsSet(Value::object(), "SVC2"), false, kMissing, "three", {}, {}, {}},
        {"DNS write, unknown service", base, dnsSet(Value::object(), "NOPE"), false, kMissing, "two", {}, {}, {}},

        // Devices, sets and services.
        {"device", base, device("SVC1"), "eth0", {}, {}, {}, {}, {}},
        {"device of an unknown service", base, device("NOPE"), Value(), kMissing, "two", {}, {}, {}},
        {"device of a service without Interface", base, device("SVC3"), Value(), kMissing, "three", {}, {}, {}},
        {"device without NetworkServices", without(base, "NetworkServices"), device("SVC1"), Value(), kMissing,
         "one", {}, {}, {}},
        {"services of every set", base, interfaces(std::nullopt), Value::array({"SVC1", "SVC2", "SVC3"}), {}, {}, {}, {}, {}},
        {"services of no set", base, interfaces(std::vector<std::string>{}), Value::array(), {}, {}, {}, {}, {}},
        {"services of a set and an unknown ID", base, interfaces(std::vector<std::string>{"NOPE", "SET2"}),
         Value::array({"SVC2"}), {}, {}, {}, {}, {}},
        {"sets, one nameless", base, listSets(), Value{{"SET1", "Automatic"}, {"SET2", "<unnamed>"}}, {}, {}, {},
         {}, {}},
        {"sets missing", without(base, "Sets"), listSets(), Value::object(), kMissing, "missing key: Sets", {}, {},
         {}},
        {"current set", base, currentSet(), "SET1", {}, {}, {}, {}, {}},
        {"current set missing", without(base, "CurrentSet"), currentSet(), Value(), kMissing,
         "missing key: CurrentSet", {}, {}, {}},

        // IPv6.
        {"IPv6 manual", base, ipv6(4, ip("2001:db8::5/64"), ip("2001:db8::1")), true, {}, {},
         [&](Value& t) {
             // The address is split and spelled out in full: 2001:db8::5/64 becomes eight groups
             // of four digits ending in 0005 under Addresses, and 64 under PrefixLength. Both are
             // stored as one-element arrays.
             svc1IPv6(t) = {{"ConfigMethod", "Manual"},
                            {"Addresses", {"2001:0db8:0000:0000:0000:0000:0000:0005"}},
                            {"Router", "2001:0db8:0000:0000:0000:0000:0000:0001"},
                            {"PrefixLength", {64}}};
         },
         true, {}},
        {"IPv6 manual without gateway falls back to link-local", base, ipv6(4, ip("2001:db8::5/64"), std::nullopt),
         true, {}, {}, [&](Value& t) { svc1IPv6(t) = {{"ConfigMethod", "LinkLocal"}}; }, true, {}},
        {"IPv6 automatic", base, ipv6(1, std::nullopt, std::nullopt), true, {}, {},
         [&](Value& t) { svc1IPv6(t) = {{"ConfigMethod", "Automatic"}}; }, false, {}},
        {"IPv6 link-local", base, ipv6(2, ip("2001:db8::5/64"), ip("2001:db8::1")), true, {}, {},
         [&](Value& t) { svc1IPv6(t) = {{"ConfigMethod", "LinkLocal"}}; }, false, {}},
        {"IPv6 mode 8", base, ipv6(8, ip("2001:db8::5/64"), ip("2001:db8::1")), false,
         TWKErrorCode::unexpectedly_null, "seven", {}, {}, {}},
        {"IPv6 without IPv6", base, ipv6(1, std::nullopt, std::nullopt, "SVC2"), false, kMissing, "six", {}, {}, {}},
        {"IPv6 of an unknown service", base, ipv6(1, std::nullopt, std::nullopt, "NOPE"), false, kMissing, "five",
         {}, {}, {}},
        {"IPv6 without NetworkServices", without(base, "NetworkServices"), ipv6(1, std::nullopt, std::nullopt),
         false, kMissing, "four", {}, {}, {}},
        {"IPv6 commit fails", base, ipv6(1, std::nullopt, std::nullopt), false,
         TWKErrorCode::unable_to_set_preferences, "SCPreferencesCommitChanges 1", {}, {},
         [](sc::RecordingApplier&) {
             // The writer fails without filling in an error, so the expected code and detail have
             // to come from the operation. This row gives no change function because nothing must
             // reach the file, and no defaults record may appear.
             sc::setFileWriter([](const path&, const Value&, mode_t, ErrorPtr*) { return false; });
         }},
        {"IPv6 apply fails", base, ipv6(1, std::nullopt, std::nullopt), false,
         TWKErrorCode::unable_to_set_preferences, "SCPreferencesApplyChanges 1",
         [&](Value& t) { svc1IPv6(t) = {{"ConfigMethod", "Automatic"}}; }, {},
         [](sc::RecordingApplier& applier) { applier.setFails(true); }},

        // Values refused before anything changes.
        {"server not a host", base, proxy(Value{{"http", {{"server", "bad host!"}}}}), false, kIllegal,
         "http.server", {}, {}, {}},
        {"server with a line feed", base, proxy(Value{{"https", {{"server", "a.example\nb"}}}}), false, kIllegal,
         "https.server", {}, {}, {}},
        {"server not text", base, proxy(Value{{"socks", {{"server", 5}}}}), false, kIllegal, "socks.server", {}, {},
         {}},
        {"server label too long", base, proxy(Value{{"http", {{"server", longLabel + ".example"}}}}), false,
         kIllegal, "http.server", {}, {}, {}},
        {"server name too long", base, proxy(Value{{"http", {{"server", longName}}}}), false, kIllegal,
         "http.server", {}, {}, {}},
        {"server label starting with a hyphen", base, proxy(Value{{"http", {{"server", "-a.example"}}}}), false,
         kIllegal, "http.server", {}, {}, {}},
        {"server with a prefix", base, proxy(Value{{"http", {{"server", "10.0.0.0/8"}}}}), false, kIllegal,
         "http.server", {}, {}, {}},
        {"port above range", base, proxy(Value{{"socks", {{"port", 70000}}}}), false, kIllegal, "socks.port", {},
         {}, {}},
        {"port below range", base, proxy(Value{{"http", {{"port", -1}}}}), false, kIllegal, "http.port", {}, {},
         {}},
        {"port text above range", base, proxy(Value{{"http", {{"port", "99999"}}}}), false, kIllegal, "http.port",
         {}, {}, {}},
        {"port an array", base, proxy(Value{{"http", {{"port", Value::array()}}}}), false, kIllegal, "http.port",
         {}, {}, {}},
        {"username with a control character", base, proxy(Value{{"http", {{"username", "a\tb"}}}}), false,
         kIllegal, "http.username", {}, {}, {}},
        {"username too long", base, proxy(Value{{"http", {{"username", std::string(256, 'u')}}}}), false, kIllegal,
         "http.username", {}, {}, {}},
        {"username not text", base, proxy(Value{{"https", {{"username", true}}}}), false, kIllegal,
         "https.username", {}, {}, {}},
        {"section not a dictionary", base, proxy(Value{{"http", "on"}}), false, kIllegal, "http", {}, {}, {}},
        {"exceptions not an array", base, proxy(Value{{"exceptions", "*.local"}}), false, kIllegal, "exceptions",
         {}, {}, {}},
        {"exception not text", base, proxy(Value{{"exceptions", Value::array({1})}}), false, kIllegal, "exceptions", {}, {}, {}},
        {"exception with a line feed", base, proxy(Value{{"exceptions", {"ok", "bad\r\n"}}}), false, kIllegal,
         "exceptions", {}, {}, {}},
        {"exception too long", base, proxy(Value{{"exceptions", {std::string(256, 'e')}}}), false, kIllegal,
         "exceptions", {}, {}, {}},
        {"too many exceptions", base, proxy(Value{{"exceptions", manyExceptions}}), false, kIllegal, "exceptions",
         {}, {}, {}},
        {"DNS server with a resolver line", base, dnsSet(Value{{"servers", {"192.0.2.1\nnameserver 6.6.6.6"}}}),
         false, kIllegal, "servers", {}, {}, {}},
        {"DNS server a name", base, dnsSet(Value{{"servers", {"dns.example"}}}), false, kIllegal, "servers", {}, {},
         {}},
        {"DNS server with a prefix", base, dnsSet(Value{{"servers", {"192.0.2.0/24"}}}), false, kIllegal, "servers",
         {}, {}, {}},
        {"DNS servers not an array", base, dnsSet(Value{{"servers", "192.0.2.1"}}), false, kIllegal, "servers", {},
         {}, {}},
        {"too many DNS servers", base, dnsSet(Value{{"servers", manyServers}}), false, kIllegal, "servers", {}, {},
         {}},
        {"search domain with a space", base, dnsSet(Value{{"searchdomains", {"a b.example"}}}), false, kIllegal,
         "searchdomains", {}, {}, {}},
        {"search domain empty", base, dnsSet(Value{{"searchdomains", {""}}}), false, kIllegal, "searchdomains", {},
         {}, {}},
        {"search domain with an empty label", base, dnsSet(Value{{"searchdomains", {"a..example"}}}), false,
         kIllegal, "searchdomains", {}, {}, {}},
        {"too many search domains", base, dnsSet(Value{{"searchdomains", manyDomains}}), false, kIllegal,
         "searchdomains", {}, {}, {}},
    };

    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++index;
        // A row starts without its predecessor's file, store contents, failing applier or failing
        // writer, so the rows do not depend on their order.
        std::filesystem::remove(store_);
        applier_->setFails(false);
        sc::setFileWriter(nullptr);
        // A file of its own for each row, defaults-7.json for the seventh, so an absent record
        // really means that this row wrote none.
        defaults_ = dir_ / fmt::format("defaults-{}.json", index);
        if (row.defaultsAfter) {
            // Starts from the opposite value: a row expecting true begins with false. An operation
            // that forgot to write the record would otherwise go unnoticed.
            platform::Defaults::forFile(defaults_).setBool(kTWKStateIPv6AddressSetToManual, !*row.defaultsAfter);
        }
        if (row.store) {
            ASSERT_TRUE(platform::fs::writeJSONAtomically(store_, *row.store, 0644));
        }
        const std::string bytesBefore = row.store ? slurp(store_) : std::string();

        // Made after the store is written, and anew for each row, because a handle that has
        // already read a store finds it stale once something else rewrites the file.
        auto prefs = make();
        // Without a store the lock must fail, but the operation below is still called, to show
        // that it answers with an error when there is nothing to work on.
        EXPECT_EQ(prefs->tryLockObnoxiously(), row.store.has_value());
        if (row.before) row.before(*applier_);
        Outcome result = row.op(*prefs);
        // Only a row with a store holds the lock, so only such a row may save and unlock.
        if (row.store) {
            // Nothing is saved after an error, so a changed file in such a row is the work of the
            // operation itself.
            if (!result.error) {
                EXPECT_TRUE(prefs->save());
            }
            EXPECT_TRUE(prefs->unlock());
        }
        sc::setFileWriter(nullptr);

        EXPECT_EQ(result.answer, row.answer);
        // The domain, the code and the full description are all compared, since several rows share
        // one code and differ only in the detail.
        if (row.code) {
            ASSERT_NE(result.error, nullptr);
            EXPECT_EQ(result.error->domain, kTWKErrorDomain);
            EXPECT_EQ(result.error->code, *row.code);
            const std::string text = TWKErrors::stringForErrorCode(*row.code);
            EXPECT_EQ(result.error->localizedDescription(), row.detail ? text + ": " + *row.detail : text);
        } else {
            EXPECT_EQ(result.error, nullptr) << result.error;
        }
        if (!row.store) {
            EXPECT_FALSE(std::filesystem::exists(store_));
        } else if (!row.change) {
            // Compares bytes and not parsed trees, so even a rewrite with equal contents is
            // noticed. Read-only rows have been through save() by now and must still leave the
            // file as it was.
            EXPECT_EQ(slurp(store_), bytesBefore);
        } else {
            // Judged apart from the error: the row with the failing apply expects both an error
            // and the new IPv6 settings, because the commit came first and is not undone.
            Value expected = *row.store;
            row.change(expected);
            EXPECT_EQ(parseFile(store_), expected);
        }
        // Searches the raw text, so the password would be found under whatever key it had been
        // stored.
        EXPECT_EQ(slurp(store_).find("secret-pw"), std::string::npos);
        if (row.defaultsAfter) {
            EXPECT_EQ(defaultsFlag(), row.defaultsAfter);
            // The record must be readable and writable by its owner alone.
            EXPECT_EQ(twk::test::modeOf(defaults_) & 0777, 0600u);
        } else {
            EXPECT_EQ(defaultsFlag(), std::nullopt);
        }
    }
}

// Without a store and without seeding, the failure is logged once at creation; with seeding the store
// is made from the links and everything works.
TEST_F(TWKCtlNetworkPrefsTest, MissingStoreIsLoggedOrSeeded) {
    {
        // The block ends the watcher and the handle without seeding before the seeded handle is
        // made on the same path.
        twktest::LogWatcher watcher;
        auto prefs = make(false);
        EXPECT_FALSE(prefs->tryLockObnoxiously());
        EXPECT_TRUE(watcher.waitForLine("Couldn't find system prefs file"));
        EXPECT_EQ(watcher.count("Couldn't find system prefs file"), 2u) << "at construction and in the window";
    }
    auto prefs = make(true);
    ASSERT_TRUE(prefs->tryLockObnoxiously());
    ErrorPtr error;
    // The expected IDs come from the seeding functions and the link name, so the test holds them
    // to each other and not to fixed text.
    EXPECT_EQ(prefs->currentSetWithError(&error), sc::seededSetID());
    EXPECT_EQ(prefs->listInterfacesForSets(std::nullopt, &error),
              std::vector<std::string>{sc::seededServiceID("eth0")});
    EXPECT_TRUE(prefs->unlock());
}

// A corrupt store is moved aside and reseeded when the handle is made, and when it turns corrupt under a
// living handle.
TEST_F(TWKCtlNetworkPrefsTest, CorruptStoreIsMovedAsideAndReseeded) {
    // Reads the directory again on each call, so the number can be compared before and after a
    // store is moved aside.
    auto corruptFiles = [&] {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            n += e.path().filename().string().starts_with("network-preferences.json.corrupt-") ? 1 : 0;
        return n;
    };
    // JSON cut off in the middle, which does not parse at all. The second half of the test uses
    // the other kind: text that parses but is not an object.
    twk::test::put(store_, "{\"Sets\":");
    twktest::LogWatcher watcher;
    auto prefs = make(true);
    ASSERT_TRUE(prefs->tryLockObnoxiously());
    ErrorPtr error;
    EXPECT_EQ(prefs->currentSetWithError(&error), sc::seededSetID());
    EXPECT_TRUE(prefs->unlock());
    EXPECT_EQ(corruptFiles(), 1u);

    // The same handle meets a store made corrupt after its last save.
    ASSERT_TRUE(prefs->tryLockObnoxiously());
    // Turning the kill switch on makes the saved store differ from a freshly seeded one. The false
    // answer further down then proves that the store was replaced and not kept from memory.
    EXPECT_TRUE(prefs->setKillSwitchEnabled(true, nullptr, &error));
    EXPECT_TRUE(prefs->save());
    EXPECT_TRUE(prefs->unlock());
    // Written past the handle while it is unlocked, so the handle must notice at its next lock.
    twk::test::put(store_, "[1,2]");
    ASSERT_TRUE(prefs->tryLockObnoxiously());
    EXPECT_FALSE(prefs->killSwitchEnabledRetRollbackSetID(nullptr, &error));
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(prefs->unlock());
    // The complete tree is compared, so nothing of the kill-switch state or of the corrupt text
    // may survive the reseeding.
    EXPECT_EQ(parseFile(store_), sc::seededTree({{"eth0", "Ethernet"}}));

    size_t lines = 0;
    for (const auto& [level, text] : watcher.lines()) {
        if (text.starts_with("Network preferences file corrupt, moved to ")) {
            ++lines;
            EXPECT_EQ(level, 8);
        }
    }
    // One log line is expected for each file moved aside. The check after it rules out a match of
    // zero with zero.
    EXPECT_EQ(lines, corruptFiles());
    EXPECT_GE(corruptFiles(), 1u);
}

// Records each store lock attempt: the fake time, the handle, the answer and the handle's status.
class RecordingPrefs : public TWKCtlNetworkPrefs {
public:
    struct Attempt {
        double time;
        bool locked;
        sc::Status status;
        std::thread::id thread;
    };
    RecordingPrefs(Config config, std::function<void(const char*)> event)
        : TWKCtlNetworkPrefs(std::move(config)), event_(std::move(event)) {}

    // The base attempt runs before mutex_ is taken, so a slow attempt does not hold up a reader of
    // the list. NoFile is recorded when there is no preferences object to ask for its status.
    bool tryLock() override {
        bool locked = TWKCtlNetworkPrefs::tryLock();
        std::lock_guard guard(mutex_);
        attempts_.push_back({config().now(), locked, prefs() ? prefs()->lastError() : sc::Status::NoFile,
                             std::this_thread::get_id()});
        // Called with mutex_ held, so the callback must not call attempts() on this object: the
        // mutex is not recursive and the thread would block on itself.
        if (event_) event_("attempt");
        return locked;
    }
    // Returns a copy made under the lock, which the caller can index or erase from while other
    // threads go on recording.
    std::vector<Attempt> attempts() {
        std::lock_guard guard(mutex_);
        return attempts_;
    }

private:
    std::function<void(const char*)> event_;
    std::mutex mutex_;
    std::vector<Attempt> attempts_;
};

class TWKCtlNetworkPrefsLockTest : public TWKCtlNetworkPrefsTest {
protected:
    // The store exists before a test makes its handle. As a fatal assertion, a failed write keeps
    // the test body from running.
    void SetUp() override { ASSERT_TRUE(NetPrefsBuilder().set("SET1", "Automatic").currentSet("SET1").write(store_)); }

    // With realClock set, now and sleepFor keep the defaults of Config. Links are not supplied
    // because seeding is off.
    std::unique_ptr<RecordingPrefs> makeRecording(std::function<void(const char*)> event = nullptr,
                                                  bool realClock = false) {
        TWKCtlNetworkPrefs::Config config;
        config.storePath = store_;
        config.applier = applier_;
        config.seeding = false;
        if (!realClock) {
            config.now = [this] { return clock_.now(); };
            config.sleepFor = [this](double s) { clock_.sleepFor(s); };
        }
        config.defaultsFile = defaults_;
        return std::make_unique<RecordingPrefs>(std::move(config), std::move(event));
    }
};

TEST_F(TWKCtlNetworkPrefsLockTest, HeldByAnotherProcessGivesUpAfterTheWindowAndOneReplacement) {
    platform::ScopedTimeScale realTime(1.0);
    auto prefs = makeRecording();
    const std::string before = slurp(store_);
    // Takes the lock file beside the store, so the store itself stays readable and unchanged while
    // each attempt is turned away.
    twk::test::LockHolder holder(lockFile_);
    const double t0 = clock_.now();
    EXPECT_FALSE(prefs->tryLockObnoxiously());

    auto attempts = prefs->attempts();
    ASSERT_EQ(attempts.size(), 8u);
    // Seven tries half a second apart, from 0 to 3.0, then one more at 3.6 with a replaced handle,
    // which makes eight. The small tolerance covers the rounding of repeated additions.
    const std::vector<double> expected = {0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.6};
    for (size_t i = 0; i < attempts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(attempts[i].time - t0, expected[i], 1e-9);
        EXPECT_FALSE(attempts[i].locked);
        // Busy on the last try as well: a new handle does not help while someone else holds the
        // lock.
        EXPECT_EQ(attempts[i].status, sc::Status::Busy);
    }

    // The in-process lock was released: a command through the helper side gives 20044 after its own window.
    TWKCtlHelperSide server{platform::codesign::Policy()};
    std::shared_ptr<TWKCtlNetworkPrefs> shared = makeRecording();
    server.setNetworkPrefs(shared);
    ErrorPtr error;
    EXPECT_EQ(server.cmdKillSwitchSetTo(true, &error), std::nullopt);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, TWKErrorCode::couldnt_obtain_lock);
    // A command that could not get the lock must leave no trace, neither in the file nor as a call
    // to the applier.
    EXPECT_EQ(slurp(store_), before);
    EXPECT_EQ(applier_->calls(), 0);

    // The handle that gave up earlier is used again, which shows that running out of time does not
    // spoil it for later use.
    holder.release();
    EXPECT_TRUE(prefs->tryLockObnoxiously());
    EXPECT_TRUE(prefs->unlock());
}

TEST_F(TWKCtlNetworkPrefsLockTest, RewrittenStoreIsStaleUntilTheHandleIsReplaced) {
    platform::ScopedTimeScale realTime(1.0);
    auto prefs = makeRecording();
    ErrorPtr error;
    // Locking and reading once ties the handle to the present contents of the file, which the
    // rewrite below then makes out of date.
    ASSERT_TRUE(prefs->tryLockObnoxiously());
    EXPECT_EQ(prefs->currentSetWithError(&error), "SET1");
    ASSERT_TRUE(prefs->unlock());

    ASSERT_TRUE(NetPrefsBuilder().set("SET1", "Automatic").set("SET2", "Work").currentSet("SET2").write(store_));
    const double t0 = clock_.now();
    // Attempts from the first lock are already recorded. They are cut off below, so that index 0
    // is the first try after the rewrite.
    const size_t first = prefs->attempts().size();
    ASSERT_TRUE(prefs->tryLockObnoxiously());
    auto attempts = prefs->attempts();
    attempts.erase(attempts.begin(), attempts.begin() + static_cast<std::ptrdiff_t>(first));
    ASSERT_EQ(attempts.size(), 8u);
    // The tries within the window all fail as Stale and not Busy, because nobody holds the lock.
    // Waiting alone cannot cure this, since the old handle still stands for the old file.
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(attempts[i].locked);
        EXPECT_EQ(attempts[i].status, sc::Status::Stale);
    }
    // The eighth try uses the replaced handle, which has read the new file: it locks at 3.6 and
    // then answers SET2.
    EXPECT_TRUE(attempts[7].locked);
    EXPECT_NEAR(attempts[7].time - t0, 3.6, 1e-9);
    EXPECT_EQ(prefs->currentSetWithError(&error), "SET2");
    EXPECT_TRUE(prefs->unlock());
}

TEST_F(TWKCtlNetworkPrefsLockTest, SecondThreadWaitsForTheFirstToUnlock) {
    std::mutex mutex;
    std::vector<std::pair<std::thread::id, std::string>> events;
    // Has its own mutex because it is called from both threads, and also from inside tryLock while
    // the handle's recording mutex is held.
    auto record = [&](const char* what) {
        std::lock_guard guard(mutex);
        events.emplace_back(std::this_thread::get_id(), what);
    };
    auto prefs = makeRecording(record);
    ASSERT_TRUE(prefs->tryLockObnoxiously());
    record("first locked");

    platform::dispatch::Semaphore starting;
    bool secondLocked = false;
    std::thread second([&] {
        record("second starting");
        starting.signal();
        // Has to wait on the in-process lock before it tries the store, so no "attempt" may be
        // recorded between "second starting" and "first unlocking".
        secondLocked = prefs->tryLockObnoxiously();
        record("second locked");
        prefs->unlock();
    });
    ASSERT_TRUE(starting.waitFor(twktest::kWait));
    // Gives a second thread that ignored the in-process lock the time to try the store.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Recorded before the unlock: afterwards the second thread could run at once and put its own
    // events first.
    record("first unlocking");
    EXPECT_TRUE(prefs->unlock());
    // After the join only this thread is left, so secondLocked and events can be read without the
    // mutex.
    second.join();

    EXPECT_TRUE(secondLocked);
    std::vector<std::string> order;
    for (const auto& [thread, what] : events) order.push_back(what);
    EXPECT_EQ(order, (std::vector<std::string>{"attempt", "first locked", "second starting", "first unlocking",
                                               "attempt", "second locked"}));
    // One attempt each: the second thread never met the first one's store lock.
    auto attempts = prefs->attempts();
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_TRUE(attempts[0].locked && attempts[1].locked);
    EXPECT_NE(attempts[0].thread, attempts[1].thread);
}

// The real clock with the durations at a tenth: the answer and the attempt count. A real sleep may
// overrun, which leaves room for fewer attempts in the window, never for more.
TEST_F(TWKCtlNetworkPrefsLockTest, RealTimeWindowAgainstAnotherProcess) {
    platform::ScopedTimeScale tenth(0.1);
    auto prefs = makeRecording(nullptr, true);
    twk::test::LockHolder holder(lockFile_);
    // Read from the clock the handle uses, since the times of the attempts come from there and
    // only such values can be subtracted.
    const double t0 = prefs->config().now();
    EXPECT_FALSE(prefs->tryLockObnoxiously());
    auto attempts = prefs->attempts();
    // At least one try in the window and the last one after it, even if a single sleep used up all
    // the time.
    EXPECT_GE(attempts.size(), 2u);
    EXPECT_LE(attempts.size(), 8u);
    for (const auto& attempt : attempts) EXPECT_EQ(attempt.status, sc::Status::Busy);
    ASSERT_FALSE(attempts.empty());
    // Only a lower limit is checked for the last try, because an overrunning sleep moves it later
    // and an upper limit would make the test depend on the load of the machine.
    const double window = platform::seconds(platform::dur::TWKCtlNetworkPrefsLockWindow);
    const double pause = platform::seconds(platform::dur::TWKCtlNetworkPrefsReplacePause);
    EXPECT_GE(attempts.back().time - t0, window + pause) << "the last try follows the window and the pause";
}

}  // namespace

namespace {

// At start: a store whose links all have services is applied once, without a commit; a link without a
// service gets the seeded one, in the order of every ordinary set but not the kill-switch location's,
// and is committed (and applied).
TEST_F(TWKCtlNetworkPrefsTest, ApplyStoredAddsNewLinksThenApplies) {
    // Three kinds of set: SET1 already has a service, SET2 has none, and KS bears the name of a
    // kill-switch location. The new service must reach the first two and not the third.
    ASSERT_TRUE(NetPrefsBuilder()
                    .set("SET1", "Automatic", {"SVC1"})
                    .set("SET2", "Home", {})
                    .set("KS", "Tarnwick kill switch:SET1", {})
                    .currentSet("SET1")
                    .service("SVC1", "eth0")
                    .write(store_));
    // The closure below holds this vector by reference, so adding a link later changes what the
    // same living handle sees on its next call.
    std::vector<sc::Link> links{{"eth0", "Ethernet"}};
    // Hides the fixture's make(), whose list of links is fixed to eth0.
    auto make = [&] {
        TWKCtlNetworkPrefs::Config config;
        config.storePath = store_;
        config.applier = applier_;
        config.seeding = false;
        config.links = [&links] { return links; };
        config.now = [this] { return clock_.now(); };
        config.sleepFor = [this](double s) { clock_.sleepFor(s); };
        config.defaultsFile = defaults_;
        return std::make_unique<TWKCtlNetworkPrefs>(std::move(config));
    };
    const std::string before = slurp(store_);
    auto prefs = make();
    // The only link already has SVC1, so there is nothing to add and the stored tree goes to the
    // applier as it is.
    EXPECT_TRUE(prefs->applyStored());
    EXPECT_EQ(applier_->calls(), 1);
    EXPECT_EQ(applier_->lastTree(), parseFile(store_));
    EXPECT_EQ(slurp(store_), before) << "nothing committed";

    links.push_back({"wlan0", "IEEE80211"});
    EXPECT_TRUE(prefs->applyStored());
    // The total rises by one, so a call that commits and applies still applies once and not a
    // second time afterwards.
    EXPECT_EQ(applier_->calls(), 2);
    const Value after = parseFile(store_);
    const std::string id = sc::seededServiceID("wlan0");
    EXPECT_EQ(after["NetworkServices"][id], sc::seededService({"wlan0", "IEEE80211"}));
    // Follows the path to the list of service IDs that the set keeps under its global IPv4
    // settings.
    auto order = [&](const char* set) { return after["Sets"][set]["Network"]["Global"]["IPv4"]["ServiceOrder"]; };
    // The new ID goes after the services already there: SET1 becomes SVC1 and then the new one,
    // the empty SET2 gets it as its only entry, and KS stays empty.
    EXPECT_EQ(order("SET1"), Value::array({"SVC1", id}));
    EXPECT_EQ(order("SET2"), Value::array({id}));
    EXPECT_EQ(order("KS"), Value::array());
    EXPECT_EQ(applier_->lastTree(), after);

    // A failing apply is logged and reported, and the lock is free again.
    applier_->setFails(true);
    // Made before the call, so that it is already watching when the failure is logged.
    twktest::LogWatcher watcher;
    EXPECT_FALSE(prefs->applyStored());
    EXPECT_TRUE(watcher.waitFor(
        [](const std::string& line) { return line.starts_with("Stored network settings not applied at start: "); }));
    EXPECT_TRUE(prefs->tryLockObnoxiously());
    EXPECT_TRUE(prefs->unlock());
}

}  // namespace
