#include "tarnwick-ctl/TWKCtlApplier.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "HelperTestSupport.h"
#include "netprefs/NetPrefsBuilder.h"
#include "platform/codesign/Policy.h"
#include "platform/dispatch.hpp"
#include "platform/scprefs/LinuxApplier.h"
#include "platform/scprefs/KillSwitchFirewall.h"
#include "platform/scprefs/ResolverConfigurator.h"
#include "platform/task.hpp"
#include "tarnwick-ctl/TWKCtlBootMain.h"
#include "test_files.hpp"

namespace platform::scprefs {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of the
// operation itself. Without it a failed comparison of steps would not show the operations in the
// readable form of describe().
void PrintTo(const IPv6Operation& op, std::ostream* os) { *os << op.describe(); }
}  // namespace platform::scprefs

namespace {

namespace sc = platform::scprefs;
using Op = sc::IPv6Operation;
namespace stdfs = std::filesystem;
using platform::Value;
using twk::test::NetPrefsBuilder;
using twk::test::put;
using twk::test::slurp;

// The listings below and the expected script text spell this name out again, so a change here has
// to be made in those literals too.
constexpr const char* kTable = "tarnwick_killswitch";

// The positions in the array matter: 0 is the metainfo, 1 the table, 2 to 4 the input, output and
// forward chains, 5 the input rule and 6 the output rule. The verification test edits entries 3
// and 5 by index, so new entries belong at the end.
std::string exactInet() {
    return R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
 {"table": {"family": "inet", "name": "tarnwick_killswitch", "handle": 3}},
 {"chain": {"family": "inet", "table": "tarnwick_killswitch", "name": "input", "handle": 1, "type": "filter", "hook": "input", "prio": 0, "policy": "drop"}},
 {"chain": {"family": "inet", "table": "tarnwick_killswitch", "name": "output", "handle": 2, "type": "filter", "hook": "output", "prio": 0, "policy": "drop"}},
 {"chain": {"family": "inet", "table": "tarnwick_killswitch", "name": "forward", "handle": 3, "type": "filter", "hook": "forward", "prio": 0, "policy": "drop"}},
 {"rule": {"family": "inet", "table": "tarnwick_killswitch", "chain": "input", "handle": 4, "expr": [{"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "lo"}}, {"accept": null}]}},
 {"rule": {"family": "inet", "table": "tarnwick_killswitch", "chain": "output", "handle": 5, "expr": [{"match": {"op": "==", "left": {"meta": {"key": "oifname"}}, "right": "lo"}}, {"accept": null}]}}]})";
}

// The arp table has neither a forward chain nor a loopback rule, just as in the on script, so a
// faithful listing holds four entries including the metainfo.
std::string exactArp() {
    return R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
 {"table": {"family": "arp", "name": "tarnwick_killswitch", "handle": 4}},
 {"chain": {"family": "arp", "table": "tarnwick_killswitch", "name": "input", "handle": 1, "type": "filter", "hook": "input", "prio": 0, "policy": "drop"}},
 {"chain": {"family": "arp", "table": "tarnwick_killswitch", "name": "output", "handle": 2, "type": "filter", "hook": "output", "prio": 0, "policy": "drop"}}]})";
}

// The inet listing with one change applied to its parsed form.
std::string alteredInet(const std::function<void(Value&)>& change) {
    // The parse result is used without a check because the text is the constant above. The change
    // gets the array by reference and edits it in place, and the whole document is then written
    // out again as text, as a listing would arrive.
    Value v = *platform::json::parse(exactInet(), nullptr);
    change(v["nftables"]);
    return platform::json::dump(v);
}

// A scripted answer of the nftables fake.
struct Result {
    // A default Result counts as a failure, since ok() wants both a command that ran and a status
    // of 0.
    bool ran = false;
    int status = -1;
    std::string output;
    std::string errorLine;
    bool ok() const { return ran && status == 0; }
};
// Output is carried only by successes and the error line only by failures; the fake hands the
// error line to its caller as the reason.
Result ok(std::string output = "") { return {true, 0, std::move(output), ""}; }
Result failed(std::string line, int status = 1) { return {true, status, "", std::move(line)}; }

// One change as recorded: a sysctl write, nftables load or resolved call as text, or an IPv6 operation.
using Step = std::variant<std::string, Op>;
// Gives the same text that writeSysctl records, so "eth0 accept_ra 0" becomes "sysctl eth0
// accept_ra 0".
Step sysctl(const std::string& text) { return "sysctl " + text; }

// Records every nftables call, rtnetlink change and sysctl write, and answers from scripts or from a
// small model of the kernel's tables: there after the "on" script and gone after the "off" one.
class RecordingRunner : public sc::IPv6Kernel, public sc::NftablesSession, public sc::ResolvedBus,
                        public std::enable_shared_from_this<RecordingRunner> {
public:
    // A connection to the recorded systemd-resolved: reads answer the link's prior settings.
    class Resolved : public sc::ResolvedConnection {
    public:
        // The shared pointer keeps the recorder alive for as long as the applier holds on to a
        // connection.
        explicit Resolved(std::shared_ptr<RecordingRunner> runner) : runner_(std::move(runner)) {}
        // Asking whether the service runs is not recorded, so it does not appear in the expected
        // call lists.
        bool serviceRuns() override {
            std::lock_guard lock(runner_->mutex_);
            return runner_->resolved_;
        }
        // The read is recorded like a change but never counts towards an injected failure.
        // priorLink_ is read after call() has released the lock, which works because nothing
        // writes it after construction.
        std::optional<sc::ResolvedLinkSettings> linkSettings(int ifindex, std::string* why) override {
            if (!call("read " + std::to_string(ifindex), why)) return std::nullopt;
            return runner_->priorLink_;
        }
        bool setDNS(int ifindex, const std::vector<std::string>& servers, std::string* why) override {
            std::string text = "dns " + std::to_string(ifindex);
            for (const std::string& s : servers) text += " " + s;
            return call(text, why);
        }
        bool setDomains(int ifindex, const std::vector<sc::ResolvedDomain>& domains, std::string* why) override {
            std::string text = "domain " + std::to_string(ifindex);
            // A routing-only domain gets a leading "~", so the root domain used for routing
            // appears as "~." and a search domain as its plain name.
            for (const sc::ResolvedDomain& d : domains) text += " " + std::string(d.routingOnly ? "~" : "") + d.name;
            return call(text, why);
        }
        bool setDefaultRoute(int ifindex, bool on, std::string* why) override {
            return call("default-route " + std::to_string(ifindex) + (on ? " yes" : " no"), why);
        }
        bool revert(int ifindex, std::string* why) override { return call("revert " + std::to_string(ifindex), why); }

    private:
        // Takes the lock itself, and the mutex is not recursive, so the setters above must build
        // their text without holding it.
        bool call(const std::string& text, std::string* why) {
            std::lock_guard lock(runner_->mutex_);
            runner_->record("resolved " + text);
            // The order of the conditions matters: the counter moves only while a failure is armed
            // and only for calls that are not reads. With failCall_ at 1 the first change passes,
            // the second fails and later ones pass again, because the counter has gone beyond 1.
            if (runner_->failCall_ >= 0 && !text.starts_with("read") && runner_->mutating_++ == runner_->failCall_) {
                if (why != nullptr) *why = "SetLinkDNS: org.freedesktop.DBus.Error.AccessDenied: refused";
                return false;
            }
            return true;
        }
        std::shared_ptr<RecordingRunner> runner_;
    };

    // shared_from_this needs a recorder that is already owned by a shared_ptr, so one must be made
    // with make_shared and not on the stack.
    std::unique_ptr<sc::ResolvedConnection> connect(std::string*) override {
        return std::make_unique<Resolved>(shared_from_this());
    }

    // Every load is recorded under the same short text, with the script kept apart as its input.
    // Tests therefore count loads with "nft run" and compare their contents through inputs().
    bool run(std::string_view script, std::string* why) override {
        std::lock_guard lock(mutex_);
        const std::string text = "nft run";
        record(text, std::nullopt, std::string(script));
        // A scripted answer returns before the model is touched, so a scripted load, even a
        // successful one, leaves the tables as they were.
        if (auto it = scripted_.find(text); it != scripted_.end()) {
            Result r = next(it->second);
            if (!r.ok() && why != nullptr) *why = r.errorLine;
            return r.ok();
        }
        // Only the exact on script makes the tables present; any other script, the off script
        // among them, leaves them absent. A one-character change to the loaded text would thus
        // show up as missing tables in the next listing.
        loaded_ = script == sc::KillSwitchFirewall::onScript(kTable);
        // A load builds the tables anew, so an output chain deleted earlier is back. This is what
        // lets a single reload cure the tables in the watchdog test.
        outputChainDeleted_ = false;
        return true;
    }

    // The answer comes from a script if one matches and from the model otherwise. Both then take
    // the same path through the parser, so failures, absent tables and real listings reach the
    // applier in the form the nftables session gives.
    std::optional<Value> listTable(std::string_view family, std::string_view name, std::string* why) override {
        std::lock_guard lock(mutex_);
        const std::string text = "nft list " + std::string(family) + " " + std::string(name);
        record(text);
        std::optional<Result> answer;
        for (auto& [prefix, answers] : scripted_) {
            // A prefix must end at a word, so "nft list inet" matches "nft list inet
            // tarnwick_killswitch" but "nft list in" does not. If several match, each one's queue
            // advances and the last in map order answers, which is the longest prefix because a
            // string sorts after its own beginnings.
            if (text == prefix || text.starts_with(prefix + " ")) answer = next(answers);
        }
        if (!answer) {
            // A table that is not there is first answered with a bare metainfo entry, which the
            // end of this method turns into an empty array.
            if (name != kTable || !loaded_) {
                answer = ok(R"({"nftables": [{"metainfo": {}}]})");
            } else if (family == "arp") {
                answer = ok(exactArp());
            } else if (outputChainDeleted_) {
                // Both the output chain and the rules in it have to go, as a rule cannot exist
                // without its chain. The input chain and the forward chain stay, so the table is
                // altered and not absent.
                answer = ok(alteredInet([](Value& items) {
                    Value kept = Value::array();
                    for (Value& item : items) {
                        const Value* chain = platform::json::find(item, "chain");
                        const Value* rule = platform::json::find(item, "rule");
                        if (chain && (*chain)["name"] == "output") continue;
                        if (rule && (*rule)["chain"] == "output") continue;
                        kept.push_back(item);
                    }
                    items = kept;
                }));
            } else {
                answer = ok(exactInet());
            }
        }
        // A failed listing gives no value at all plus a reason, which keeps it distinct from the
        // empty array that stands for an absent table.
        if (!answer->ok()) {
            if (why != nullptr) *why = answer->errorLine;
            return std::nullopt;
        }
        auto parsed = platform::json::parse(answer->output, nullptr);
        if (!parsed || !parsed->contains("nftables")) return std::nullopt;
        // The library lists an absent table as nothing at all.
        Value items = Value::array();
        for (const Value& item : (*parsed)["nftables"]) {
            if (!item.contains("metainfo")) items.push_back(item);
        }
        // The filtered copy only decides whether anything but metainfo was listed. For exactArp()
        // all four entries are returned, metainfo included; for a lone metainfo entry the result
        // is an empty array.
        return items.empty() ? items : (*parsed)["nftables"];
    }

    std::optional<std::vector<sc::IPv6Address>> globalAddresses(const std::string& device, std::string*) override {
        std::lock_guard lock(mutex_);
        record("list addresses " + device);
        // An unknown device gets an empty list through the map's operator[], so this query always
        // succeeds and "no addresses" is the default state.
        return addresses_[device];
    }
    std::optional<std::vector<sc::IPv6DefaultRoute>> defaultRoutes(const std::string& device, std::string*) override {
        std::lock_guard lock(mutex_);
        record("list default routes " + device);
        return defaultRoutes_[device];
    }
    // The operation is recorded before its outcome is decided, so refused operations also appear
    // in steps(). The tests of kernel refusals count on seeing the attempt and what followed it.
    int change(const Op& op, std::string* why) override {
        std::lock_guard lock(mutex_);
        record(op.describe(), op);
        auto fail = [&](int error, const std::string& text) {
            if (why != nullptr) *why = text;
            return error;
        };
        // The counter is shared with sysctl writes and resolved calls, so an injected failure is
        // placed by its position among all of these, not among IPv6 operations alone.
        if (failCall_ >= 0 && mutating_++ == failCall_) return fail(EPERM, "Operation not permitted");
        if (auto it = refused_.find(op.describe()); it != refused_.end()) {
            auto [error, text] = it->second.front();
            // The queue moves on until one answer is left, which then repeats. An entry with error
            // 0 falls through to success, so a queue of EINVAL followed by 0 refuses the first
            // attempt and accepts each later one.
            if (it->second.size() > 1) it->second.pop_front();
            if (error != 0) return fail(error, text);
        }
        return 0;
    }

    // A failed write is recorded but does not change the stored value, so a later read still gives
    // what was there before.
    bool writeSysctl(const std::string& device, const std::string& key, const std::string& value,
                     std::string* why) override {
        std::lock_guard lock(mutex_);
        const std::string text = "sysctl " + device + " " + key + " " + value;
        record(text);
        if (failCall_ >= 0 && mutating_++ == failCall_) {
            if (why != nullptr) *why = "sysctl refused";
            return false;
        }
        sysctls_[device + "/" + key] = value;
        return true;
    }
    // Reads are not recorded. A key nobody has set answers "0" for disable_ipv6 and "1" for
    // anything else, such as accept_ra and autoconf, and the undo lists rely on these defaults.
    std::optional<std::string> readSysctl(const std::string& device, const std::string& key) override {
        std::lock_guard lock(mutex_);
        if (auto it = sysctls_.find(device + "/" + key); it != sysctls_.end()) return it->second;
        return key == "disable_ipv6" ? "0" : "1";
    }
    unsigned interfaceIndex(const std::string& device) override {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(device);
        // Index 0 is what the system's own name lookup gives for a device that does not exist.
        return it == devices_.end() ? 0 : it->second;
    }

    // Answers for a command (the whole command or its leading words); the last answer repeats.
    void script(const std::string& prefix, std::deque<Result> answers) {
        // The queue must hold at least one answer, because next() takes the front without looking.
        // An earlier script for the same prefix is replaced, with its remaining answers.
        std::lock_guard lock(mutex_);
        scripted_[prefix] = std::move(answers);
    }
    // Answers (errno and the kernel's words; 0 for success) for an IPv6 operation; the last repeats.
    void refuse(const Op& op, std::deque<std::pair<int, std::string>> answers) {
        // Keyed by the operation's description, so it applies to each operation that describes
        // itself the same way. As with script(), an empty queue is not allowed.
        std::lock_guard lock(mutex_);
        refused_[op.describe()] = std::move(answers);
    }
    // change() does not edit this list, so an address the applier deletes is still reported until
    // the test sets a new list.
    void setAddresses(const std::string& device, std::vector<sc::IPv6Address> addresses) {
        std::lock_guard lock(mutex_);
        addresses_[device] = std::move(addresses);
    }
    // A systemd unit started.
    void recordStart(std::string_view unit) {
        std::lock_guard lock(mutex_);
        // Goes into the same list as the nftables calls, which lets the boot test check that the
        // service is started after the load.
        record("start " + std::string(unit));
    }
    void setDefaultRoutes(const std::string& device, std::vector<sc::IPv6DefaultRoute> routes) {
        std::lock_guard lock(mutex_);
        defaultRoutes_[device] = std::move(routes);
    }
    void unscript(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        scripted_.erase(prefix);
    }
    // Sets the state of the machine before or between applies without leaving a recorded call.
    void setSysctl(const std::string& device, const std::string& key, const std::string& value) {
        std::lock_guard lock(mutex_);
        sysctls_[device + "/" + key] = value;
    }
    std::string sysctl(const std::string& device, const std::string& key) {
        // readSysctl takes the lock, so this method must not.
        return readSysctl(device, key).value_or("");
    }
    // Whether org.freedesktop.resolve1 has an owner.
    void setResolved(bool runs) {
        std::lock_guard lock(mutex_);
        resolved_ = runs;
    }
    // The n-th (0-based) change that is not an nftables call fails.
    void failChange(int n) {
        // Also starts the count again, so n is relative to this call and not to the recorder's
        // whole life. A value of -1 turns the injection off.
        std::lock_guard lock(mutex_);
        failCall_ = n;
        mutating_ = 0;
    }
    void deleteOutputChain() {
        std::lock_guard lock(mutex_);
        // Shows up in listings only while the tables are loaded, and lasts until the next
        // unscripted load.
        outputChainDeleted_ = true;
    }
    void setLoaded(bool loaded) {
        std::lock_guard lock(mutex_);
        loaded_ = loaded;
    }
    // One recorder serves as all three transports, which is what gives a single order across them.
    // The caller passes the owning pointer so that the applier shares ownership.
    TWKCtlApplierTransports transports(const std::shared_ptr<RecordingRunner>& self) { return {self, self, self}; }

    // The calls made outside the kill-switch watchdog, and all of them.
    std::vector<std::string> calls() const { return filtered(false); }
    std::vector<std::string> allCalls() const { return filtered(true); }
    // Returns the scripts of the loads in order, again without those the watchdog made. An empty
    // result therefore means no load from an apply or a direct check.
    std::vector<std::string> inputs() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const Call& c : calls_) {
            if (!c.watchdog && c.input) out.push_back(*c.input);
        }
        return out;
    }
    // The calls that change something: no listing.
    std::vector<std::string> changes() const {
        std::vector<std::string> out;
        // steps() locks and returns a copy, so this runs without the lock. Operations are turned
        // into their description here, which makes one list of strings that can be searched by
        // prefix.
        for (const Step& step : steps()) out.push_back(std::holds_alternative<Op>(step) ? std::get<Op>(step).describe() : std::get<std::string>(step));
        return out;
    }
    // The same, IPv6 operations typed.
    std::vector<Step> steps() const {
        std::lock_guard lock(mutex_);
        std::vector<Step> out;
        for (const Call& c : calls_) {
            // Listings and reads are left out by the first words of their text, so a new kind of
            // query in the recorder needs its prefix added here or it will count as a change.
            if (c.watchdog || c.text.starts_with("nft list") || c.text.starts_with("list ") ||
                c.text.starts_with("resolved read")) {
                continue;
            }
            if (c.op) {
                out.push_back(*c.op);
            } else {
                out.push_back(c.text);
            }
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        // Forgets only the recorded calls. Scripts, refusals, sysctl values, the loaded tables and
        // an armed failure all stay, so a test can clear between applies and look at the second
        // one alone.
        calls_.clear();
    }

private:
    struct Call {
        std::string text;
        std::optional<Op> op;
        std::optional<std::string> input;
        // True when the call was made on the kill switch's own dispatch queue, whose timing a test
        // cannot foresee.
        bool watchdog;
    };
    // The caller must hold mutex_. The queue label is read on the calling thread at the moment of
    // the call, which is what separates the watchdog's calls from those of an apply.
    void record(const std::string& text, std::optional<Op> op = std::nullopt,
                std::optional<std::string> input = std::nullopt) {
        calls_.push_back({text, std::move(op), std::move(input),
                          platform::dispatch::currentQueueLabel() == "platform.scprefs.killswitch"});
    }
    // Expects a non-empty queue and never empties it: with two answers the first call consumes
    // one, and all later calls return the second.
    static Result next(std::deque<Result>& answers) {
        Result r = answers.front();
        if (answers.size() > 1) answers.pop_front();
        return r;
    }
    std::vector<std::string> filtered(bool all) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const Call& c : calls_) {
            if (all || !c.watchdog) out.push_back(c.text);
        }
        return out;
    }

    // Calls can come from the watchdog's queue while the test thread scripts or reads, so each
    // public method that touches the fields locks, either itself or through the one it calls. It
    // is mutable for the const readers.
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::map<std::string, std::deque<Result>> scripted_;
    std::map<std::string, std::string> sysctls_;
    std::map<std::string, std::deque<std::pair<int, std::string>>> refused_;
    std::map<std::string, std::vector<sc::IPv6Address>> addresses_;
    std::map<std::string, std::vector<sc::IPv6DefaultRoute>> defaultRoutes_;
    // These indices show up in the recorded resolved calls, which is why the tests expect
    // "resolved dns 2" for eth0.
    std::map<std::string, unsigned> devices_{{"eth0", 2}, {"eth1", 3}};
    bool resolved_ = false;
    // The resolved test builds its expected record from the same values, so both have to change
    // together.
    sc::ResolvedLinkSettings priorLink_{{"192.0.2.53", "fe80::1"}, {{"home.example", false}}, true};
    bool loaded_ = false;
    bool outputChainDeleted_ = false;
    int failCall_ = -1;
    // Counts changes since failChange(), and only while a failure is armed.
    int mutating_ = 0;
};

// Finds the first call from the given position that begins with the text, so "sysctl eth0" stands
// for a write of any key on that device. Returns npos when there is none.
size_t indexOf(const std::vector<std::string>& calls, const std::string& text, size_t from = 0) {
    for (size_t i = from; i < calls.size(); ++i) {
        if (calls[i] == text || calls[i].starts_with(text)) return i;
    }
    return std::string::npos;
}

// Stores: "SET1" ("Automatic", SVC1 on eth0 then SVC2 on eth1) and the kill-switch location "KS".
class Store {
public:
    // The order of SVC1 and SVC2 in the set is the service order, which decides which servers come
    // first and which device gets the lower route metric.
    Store() {
        tree_ = NetPrefsBuilder()
                    .set("SET1", "Automatic", {"SVC1", "SVC2"})
                    .set("KS", "Tarnwick kill switch:SET1", {})
                    .currentSet("SET1")
                    .service("SVC1", "eth0")
                    .service("SVC2", "eth1")
                    .tree();
        tree_["Sets"]["KS"]["Network"]["Interface"]["en0"]["AirPort"]["JoinMode"] = "Automatic";
    }
    Store& current(const std::string& set) {
        // The reference is set without a check that such a set exists, so a test using a new name
        // must add the set to the tree itself.
        tree_["CurrentSet"] = "/Sets/" + set;
        return *this;
    }
    Store& dns(const std::string& service, Value servers, Value domains = Value::array()) {
        // Replaces the service's whole DNS entry, so a second call leaves nothing of the servers
        // or domains of the first.
        tree_["NetworkServices"][service]["DNS"] = {{"ServerAddresses", std::move(servers)},
                                                   {"SearchDomains", std::move(domains)}};
        return *this;
    }
    Store& noDNS(const std::string& service) {
        // Leaves the entry there but empty. Applying this ends the DNS override, and the tests use
        // it to make the prior resolver state come back.
        tree_["NetworkServices"][service]["DNS"] = Value::object();
        return *this;
    }
    // An empty address leaves out both Addresses and PrefixLength, which are parallel arrays, and
    // an empty router leaves out Router. That is how the tests write a "Manual" entry that is
    // incomplete.
    Store& ipv6(const std::string& service, const std::string& method, const std::string& address = "",
                const std::string& router = "", int prefix = 64) {
        Value v = {{"ConfigMethod", method}};
        if (!address.empty()) {
            v["Addresses"] = Value::array({address});
            v["PrefixLength"] = Value::array({prefix});
        }
        if (!router.empty()) v["Router"] = router;
        tree_["NetworkServices"][service]["IPv6"] = std::move(v);
        return *this;
    }
    // Gives direct access for shapes the setters do not cover, such as a service with a malformed
    // device name.
    Value& tree() { return tree_; }

private:
    Value tree_;
};

// The applier as the helper makes it from a policy in a private system root, with a recording runner.
class TWKCtlApplierTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_.makeDir("etc");
        root_.makeDir("var/lib/tarnwick");
    }

    std::shared_ptr<sc::Applier> make(const Value& policy = Value{{"apply", "system"}}) {
        // The policy has to be on disk before it is loaded, since the applier is chosen from what
        // the load finds there.
        root_.writePolicy(policy);
        return TWKCtlApplierForPolicy(platform::codesign::Policy::load(root_ / "etc/tarnwick/tarnwick-ctl.json"),
                                      runner_->transports(runner_));
    }
    // Made on first use, so a test can place files, set up the recorder or fill in the policy
    // beforehand. After applier_.reset() the next call gives an applier that knows nothing but the
    // record file and uses whatever runner_ then points to.
    std::shared_ptr<sc::Applier> applier() {
        if (!applier_) applier_ = make();
        return applier_;
    }
    bool apply(Store& store) {
        platform::ErrorPtr error;
        bool result = applier()->apply(store.tree(), &error);
        // Each apply through this helper also checks the error contract: an error is set exactly
        // when the result is false.
        EXPECT_EQ(result, error == nullptr);
        return result;
    }
    stdfs::path resolver() const { return root_ / "etc/resolv.conf"; }
    stdfs::path copy() const { return root_ / "var/lib/tarnwick/resolv.conf.orig"; }
    stdfs::path stateFile() const { return root_ / "var/lib/tarnwick/applier-state.json"; }
    // A record that does not parse gives a default Value instead of stopping the test.
    Value record() const { return platform::json::parse(slurp(stateFile()), nullptr).value_or(Value()); }
    std::string header() const {
        // The text holds the path of the copy, which differs with each temporary root, so it is
        // built and not a constant.
        return "# Generated by tarnwick-ctl. The file it replaced is kept in " + copy().string() + ".\n";
    }

    twktest::TempRoot root_;
    // Declared after root_ because it takes its path. Members are destroyed in reverse, so the
    // applier and the recorder go before the system root is reset and the directory removed.
    twktest::ScopedSystemRoot scope_{root_.path()};
    std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
    std::shared_ptr<sc::Applier> applier_;
};

// "none", and a policy that cannot be trusted, give the applier that only logs; "system" or no "apply"
// gives the Linux applier.
TEST_F(TWKCtlApplierTest, PolicyChoosesTheApplier) {
    struct Row {
        const char* name;
        Value policy;
        bool groupWritable;
        bool linux;
    } rows[] = {
        {"none", Value{{"apply", "none"}}, false, false},
        {"system", Value{{"apply", "system"}}, false, true},
        {"absent", Value::object(), false, true},
        {"unusable", Value{{"apply", "system"}}, true, false},
    };
    for (Row& row : rows) {
        runner_->clear();
        root_.writePolicy(row.policy);
        const stdfs::path file = root_ / "etc/tarnwick/tarnwick-ctl.json";
        if (row.groupWritable) ::chmod(file.c_str(), 0664);
        // The watcher has to exist before the applier is made, or a line logged early would be
        // missed.
        twktest::LogWatcher watcher;
        auto applier = TWKCtlApplierForPolicy(platform::codesign::Policy::load(file), runner_->transports(runner_));
        Store store;
        EXPECT_TRUE(applier->apply(store.tree(), nullptr)) << row.name;
        // The two casts together make sure that the applier is exactly one of the two kinds for
        // each row.
        EXPECT_EQ(dynamic_cast<sc::LinuxApplier*>(applier.get()) != nullptr, row.linux) << row.name;
        EXPECT_EQ(dynamic_cast<sc::LoggingApplier*>(applier.get()) != nullptr, !row.linux) << row.name;
        if (row.linux) {
            // A new applier knows nothing of tables loaded before it: one listing per family.
            EXPECT_EQ(runner_->calls(), (std::vector<std::string>{"nft list inet tarnwick_killswitch",
                                                                  "nft list arp tarnwick_killswitch"}))
                << row.name;
        } else {
            EXPECT_TRUE(runner_->calls().empty()) << row.name;
            EXPECT_TRUE(watcher.waitForLine("No system applier installed: network preferences stored, not applied"))
                << row.name;
        }
        ::chmod(file.c_str(), 0644);
    }
}

// On and off load exactly the two scripts; on comes before every other change, off after them.
TEST_F(TWKCtlApplierTest, KillSwitchScriptsAndOrder) {
    Store store;
    // Gives the set a DNS and an IPv6 override, so that there are other changes for the
    // kill-switch loads to come before and after.
    store.dns("SVC1", {"192.0.2.53"}).ipv6("SVC1", "LinkLocal");
    ASSERT_TRUE(apply(store));
    runner_->clear();

    store.current("KS");
    ASSERT_TRUE(apply(store));
    std::vector<std::string> calls = runner_->changes();
    ASSERT_FALSE(calls.empty());
    // Traffic is blocked before the DNS and IPv6 overrides are taken away, so nothing leaves the
    // machine over the restored settings in between.
    EXPECT_EQ(calls.front(), "nft run");
    EXPECT_NE(indexOf(calls, "sysctl eth0"), std::string::npos) << "the IPv6 record is undone";
    EXPECT_EQ(runner_->inputs(), std::vector<std::string>{sc::KillSwitchFirewall::onScript(kTable)});
    EXPECT_FALSE(stdfs::exists(copy()));
    runner_->clear();

    store.current("SET1");
    ASSERT_TRUE(apply(store));
    calls = runner_->changes();
    ASSERT_FALSE(calls.empty());
    // In the other direction the tables go last, when the overrides are already in force again, so
    // there is no moment without either protection.
    EXPECT_EQ(calls.back(), "nft run");
    EXPECT_NE(indexOf(calls, "sysctl eth0 accept_ra 0"), std::string::npos) << "the overrides come back first";
    EXPECT_EQ(runner_->inputs(), std::vector<std::string>{sc::KillSwitchFirewall::offScript(kTable)});
    EXPECT_TRUE(slurp(resolver()).starts_with(header()));

    // Pins the full text, since the recorder only compares scripts with each other. The bare table
    // lines add a table if it is absent, so the delete that follows them cannot fail on a first
    // load, and the definitions then start from nothing.
    EXPECT_EQ(sc::KillSwitchFirewall::onScript(kTable),
              "table inet tarnwick_killswitch\n"
              "delete table inet tarnwick_killswitch\n"
              "table arp tarnwick_killswitch\n"
              "delete table arp tarnwick_killswitch\n"
              "table inet tarnwick_killswitch {\n"
              "    chain input { type filter hook input priority 0; policy drop; iifname \"lo\" accept; }\n"
              "    chain output { type filter hook output priority 0; policy drop; oifname \"lo\" accept; }\n"
              "    chain forward { type filter hook forward priority 0; policy drop; }\n"
              "}\n"
              "table arp tarnwick_killswitch {\n"
              "    chain input { type filter hook input priority 0; policy drop; }\n"
              "    chain output { type filter hook output priority 0; policy drop; }\n"
              "}\n");
}

// Only the location's name makes the kill switch; an empty service order never does, and an apply of
// any other set removes tables loaded before (by an earlier run: a new applier); once off, an apply of
// such a set lists nothing.
TEST_F(TWKCtlApplierTest, KillSwitchIsRecognisedByNameOnly) {
    struct Row {
        const char* name;
        std::optional<std::string> setName;
        bool withOrder;
        bool on;
    } rows[] = {
        {"kill switch with rollback", "Tarnwick kill switch:X", true, true},
        {"kill switch alone", "Tarnwick kill switch", true, true},
        {"seeded without links", "Automatic", true, false},
        {"nameless", std::nullopt, true, false},
        {"no ServiceOrder", "Automatic", false, false},
    };
    for (const Row& row : rows) {
        for (bool loadedBefore : {false, true}) {
            Store ordinary;
            ASSERT_TRUE(apply(ordinary));  // stops a watchdog of the row before
            if (loadedBefore) {
                // A new applier has no memory of the switch being off. Together with a recorder
                // that reports the tables as loaded, it plays a helper that starts after an
                // earlier run left them behind.
                applier_.reset();
                runner_->setLoaded(true);
            }
            runner_->clear();
            Store store;
            // The set is built by hand so that the name and the service order can each be missing
            // altogether, not merely empty.
            Value set = Value::object();
            if (row.setName) set["UserDefinedName"] = *row.setName;
            if (row.withOrder) set["Network"]["Global"]["IPv4"]["ServiceOrder"] = Value::array();
            store.tree()["Sets"]["NEW"] = set;
            store.current("NEW");
            EXPECT_TRUE(apply(store)) << row.name;
            std::vector<std::string> expected;
            // A kill-switch set loads the on script once whether or not the tables were there
            // before. Any other set loads the off script only if it found tables, and otherwise
            // nothing.
            if (row.on) expected = {sc::KillSwitchFirewall::onScript(kTable)};
            if (!row.on && loadedBefore) expected = {sc::KillSwitchFirewall::offScript(kTable)};
            EXPECT_EQ(runner_->inputs(), expected) << row.name << (loadedBefore ? ", tables loaded before" : "");
            if (!row.on) {
                runner_->clear();
                EXPECT_TRUE(apply(store)) << row.name;
                EXPECT_TRUE(runner_->calls().empty()) << row.name << ": switch known to be off";
            }
        }
    }
}

// The check after a load: only the exact tables pass; a mismatch loads once more and then fails.
TEST_F(TWKCtlApplierTest, VerificationAfterLoad) {
    // Removes the chain together with its rules, as a listing from the kernel could not hold rules
    // of a chain that is gone.
    auto dropChain = [](const std::string& name) {
        return alteredInet([name](Value& items) {
            Value kept = Value::array();
            for (Value& item : items) {
                const Value* chain = platform::json::find(item, "chain");
                const Value* rule = platform::json::find(item, "rule");
                if ((chain && (*chain)["name"] == name) || (rule && (*rule)["chain"] == name)) continue;
                kept.push_back(item);
            }
            items = kept;
        });
    };
    const std::string extraRule = alteredInet([](Value& items) {
        // Entry 5 is the input rule. The copy becomes an accept without a match in the output
        // chain, added after the existing rules, so the listing has everything expected plus one
        // rule that would let all output through.
        Value rule = items[5];
        rule["rule"]["handle"] = 9;
        rule["rule"]["chain"] = "output";
        rule["rule"]["expr"] = Value::array({Value{{"accept", nullptr}}});
        items.push_back(rule);
    });
    // Entry 3 is the output chain, whose default policy becomes accept while all else stays as
    // expected.
    const std::string accepting = alteredInet([](Value& items) { items[3]["chain"]["policy"] = "accept"; });
    struct Row {
        const char* name;
        // An empty value leaves that command to the recorder's model. A given answer is the only
        // one in its queue, so it repeats: a wrong listing is wrong again after the second load,
        // which gives two loads and a failure. A load that fails itself is not tried again, hence
        // one.
        std::optional<Result> inet, arp, load;
        bool success;
        int loads;
        std::string logged;
    } rows[] = {
        {"exact", std::nullopt, std::nullopt, std::nullopt, true, 1, ""},
        {"extra rule", ok(extraRule), std::nullopt, std::nullopt, false, 2, ""},
        {"policy accept", ok(accepting), std::nullopt, std::nullopt, false, 2, ""},
        {"missing chain", ok(dropChain("forward")), std::nullopt, std::nullopt, false, 2, ""},
        {"missing arp table", std::nullopt, failed("Error: No such file or directory"), std::nullopt, false, 2, ""},
        {"arp table absent", std::nullopt, ok(R"({"nftables": [{"metainfo": {}}]})"), std::nullopt, false, 2, ""},
        {"tables absent", failed("Error: No such file or directory"), failed("Error: No such file or directory"),
         std::nullopt, false, 2, ""},
        {"nft fails", std::nullopt, std::nullopt, failed("Error: Could not process rule: Operation not permitted"),
         false, 1, "Error: Could not process rule: Operation not permitted"},
    };
    for (const Row& row : rows) {
        runner_ = std::make_shared<RecordingRunner>();
        // Without this the old applier would go on talking to the previous row's recorder.
        applier_.reset();
        if (row.inet) runner_->script("nft list inet", {*row.inet});
        if (row.arp) runner_->script("nft list arp", {*row.arp});
        if (row.load) runner_->script("nft run", {*row.load});
        twktest::LogWatcher watcher;
        Store store;
        store.current("KS");
        platform::ErrorPtr error;
        EXPECT_EQ(applier()->apply(store.tree(), &error), row.success) << row.name;
        const auto calls = runner_->calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "nft run"), row.loads) << row.name;
        if (!row.success) {
            EXPECT_NE(error, nullptr) << row.name;
            // A failed apply has to be told in the log as well as through the error, with the part
            // that failed named in the line.
            EXPECT_TRUE(watcher.waitFor([](const std::string& line) {
                return line.starts_with("Network settings not applied: kill switch: ");
            })) << row.name;
        }
        if (!row.logged.empty()) {
            EXPECT_TRUE(watcher.waitFor([&](const std::string& line) { return line.find(row.logged) != std::string::npos; }))
                << row.name;
        }
        applier_.reset();
    }
}

// With the switch on, a check that finds the output chain gone loads the tables once more and says so;
// with it off no check runs.
TEST_F(TWKCtlApplierTest, WatchdogReloadsAlteredTables) {
    // watchdogActive and checkKillSwitch are called on the concrete Linux applier, so the shared
    // interface has to be cast first.
    auto linux = std::dynamic_pointer_cast<sc::LinuxApplier>(applier());
    ASSERT_NE(linux, nullptr);
    Store store;
    store.current("KS");
    ASSERT_TRUE(apply(store));
    EXPECT_TRUE(linux->watchdogActive());
    twktest::LogWatcher watcher;
    runner_->clear();
    runner_->deleteOutputChain();
    // Runs the check at once from the test thread, without waiting for the watchdog to come round.
    EXPECT_TRUE(linux->checkKillSwitch());
    // Counts the watchdog's own calls too, because its check may find the deleted chain before the
    // direct one does. Whichever is second must see repaired tables and leave them alone.
    const auto all = runner_->allCalls();
    EXPECT_EQ(std::count(all.begin(), all.end(), "nft run"), 1) << "one reload, by whichever check came first";
    EXPECT_TRUE(watcher.waitForLine("Kill-switch tables missing or altered; loaded again"));
    EXPECT_EQ(watcher.count("Kill-switch tables missing or altered; loaded again"), 1u);

    store.current("SET1");
    ASSERT_TRUE(apply(store));
    EXPECT_FALSE(linux->watchdogActive());
    runner_->clear();
    // A check with the switch off counts as passed and does not even list the tables.
    EXPECT_TRUE(linux->checkKillSwitch());
    EXPECT_TRUE(runner_->allCalls().empty());
}

// The resolver file backend over a prior regular file, a symbolic link and no file: the generated file
// in between, the prior state back afterwards, and the copy gone.
TEST_F(TWKCtlApplierTest, ResolverFileIsReplacedAndPutBack) {
    const std::string prior = "nameserver 192.0.2.1\nsearch home.example\noptions edns0\n";
    // The servers and the search list are replaced by those of the store, while the options line
    // is carried over from the prior file.
    const std::string generated = header() + "nameserver 198.18.8.1\nnameserver fd00:8::1\nsearch vpn.example\n" +
                                  "options edns0\n";
    enum class Kind { File, Link, Absent };
    for (Kind kind : {Kind::File, Kind::Link, Kind::Absent}) {
        stdfs::remove(resolver());
        // The target is there in each round, also when the resolver file is not a link to it, so
        // the check that it keeps its contents holds for all three kinds.
        const stdfs::path target = root_.makeDir("run/resolvconf") / "resolv.conf";
        put(target, prior);
        if (kind == Kind::File) {
            put(resolver(), prior);
            ::chmod(resolver().c_str(), 0640);
        } else if (kind == Kind::Link) {
            stdfs::create_symlink("../run/resolvconf/resolv.conf", resolver());
        }
        Store store;
        store.dns("SVC1", {"198.18.8.1", "fd00:8::1"}, {"vpn.example"});
        ASSERT_TRUE(apply(store));
        if (kind == Kind::Absent) {
            // With no prior file there is no options line to carry over, so the generated text
            // ends with the search list.
            EXPECT_EQ(slurp(resolver()), header() + "nameserver 198.18.8.1\nnameserver fd00:8::1\nsearch vpn.example\n");
        } else {
            EXPECT_EQ(slurp(resolver()), generated);
        }
        EXPECT_FALSE(stdfs::is_symlink(resolver()));
        EXPECT_EQ(slurp(target), prior) << "a link's target is never written through";
        // Only a regular file needs its bytes kept. A link and an absent file come back below
        // without a copy.
        EXPECT_EQ(stdfs::exists(copy()), kind == Kind::File);

        store.noDNS("SVC1");
        ASSERT_TRUE(apply(store));
        EXPECT_FALSE(stdfs::exists(copy()));
        EXPECT_FALSE(record().contains("resolverFile"));
        switch (kind) {
            case Kind::File:
                EXPECT_EQ(slurp(resolver()), prior);
                // The permissions are part of the prior state: 0640 was set above so that a file
                // put back with a common default mode would be noticed.
                EXPECT_EQ(twk::test::modeOf(resolver()) & 07777, 0640u);
                break;
            case Kind::Link:
                ASSERT_TRUE(stdfs::is_symlink(resolver()));
                EXPECT_EQ(stdfs::read_symlink(resolver()), "../run/resolvconf/resolv.conf");
                break;
            case Kind::Absent:
                // symlink_status does not follow links, so a dangling link left behind would count
                // as existing and fail the check.
                EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(resolver())));
                break;
        }
        // Replacement goes through a temporary file beside the resolver file, and neither
        // direction may leave one behind.
        for (const auto& entry : stdfs::directory_iterator(root_ / "etc")) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".resolv.conf")) << entry.path();
        }
        EXPECT_TRUE(runner_->changes().empty());
    }
}

// A file another manager put in place while ours was active stays; the saved copy is dropped.
TEST_F(TWKCtlApplierTest, ForeignResolverFileStays) {
    put(resolver(), "nameserver 192.0.2.1\n");
    Store store;
    store.dns("SVC1", {"198.18.8.1"});
    ASSERT_TRUE(apply(store));
    // A foreign rewrite while the override holds is overwritten at the next apply, the copy kept.
    put(resolver(), "nameserver 10.9.9.9\n");
    ASSERT_TRUE(apply(store));
    EXPECT_TRUE(slurp(resolver()).starts_with(header()));
    EXPECT_EQ(slurp(copy()), "nameserver 192.0.2.1\n");
    // Replaced again, then the override ends: the newer file stays.
    put(resolver(), "nameserver 10.0.0.1\n");
    store.noDNS("SVC1");
    ASSERT_TRUE(apply(store));
    EXPECT_EQ(slurp(resolver()), "nameserver 10.0.0.1\n");
    EXPECT_FALSE(stdfs::exists(copy()));
    EXPECT_FALSE(record().contains("resolverFile"));
}

// At most three distinct servers, in service order, across services.
TEST_F(TWKCtlApplierTest, FirstThreeDistinctServersInServiceOrder) {
    Store store;
    // SVC1 gives .1 and .2, the .2 of SVC2 is a repeat, .3 fills the third place and .4 is
    // dropped; three is also the number of name servers the C library reads. The search list
    // becomes a.example b.example in the same way, with the second a.example dropped.
    store.dns("SVC1", {"192.0.2.1", "192.0.2.2"}, {"a.example"}).dns("SVC2", {"192.0.2.2", "192.0.2.3", "192.0.2.4"}, {"b.example", "a.example"});
    ASSERT_TRUE(apply(store));
    EXPECT_EQ(slurp(resolver()), header() + "nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver 192.0.2.3\n" +
                                     "search a.example b.example\n");
}

// Where rename cannot replace the file (a mount point), the same bytes are written in place and no
// temporary file is left.
TEST_F(TWKCtlApplierTest, RenameBusyWritesInPlace) {
    put(resolver(), "nameserver 192.0.2.1\n");
    int renames = 0;
    // The configuration is filled in by hand so that a failing rename can be put in its place. The
    // set and name checks are constant, since neither matters here.
    sc::LinuxApplier::Config config;
    config.tableName = kTable;
    config.isKillSwitchSet = [](const Value&) { return false; };
    config.isDNSName = [](std::string_view) { return true; };
    config.resolverFile = resolver();
    config.stateFile = stateFile();
    config.resolverCopy = copy();
    config.kernel = runner_;
    config.nftables = runner_;
    // errno has to be set along with the -1, because the applier tells a busy mount point from
    // other failures by EBUSY.
    config.rename = [&](const char*, const char*) {
        ++renames;
        errno = EBUSY;
        return -1;
    };
    sc::LinuxApplier applier(config);
    Store store;
    store.dns("SVC1", {"198.18.8.1"}, {"vpn.example"});
    ASSERT_TRUE(applier.apply(store.tree(), nullptr));
    EXPECT_EQ(renames, 1);
    EXPECT_EQ(slurp(resolver()), header() + "nameserver 198.18.8.1\nsearch vpn.example\n");
    store.noDNS("SVC1");
    ASSERT_TRUE(applier.apply(store.tree(), nullptr));
    // Rename still fails at this point, so putting the prior file back also has to work by writing
    // in place.
    EXPECT_EQ(slurp(resolver()), "nameserver 192.0.2.1\n");
    for (const auto& entry : stdfs::directory_iterator(root_ / "etc")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".resolv.conf")) << entry.path();
    }
}

// Inside a mount namespace of its own (its CTest entry runs it through unshare -m, root only): /etc
// read-only as under the helper's sandbox, and /etc/resolv.conf a link to a root-owned file under /run.
// The link cannot be replaced, so its target is written in place and put back byte for byte; a newer
// file of another manager is left alone.
TEST_F(TWKCtlApplierTest, ReadOnlyEtcLinkIntoRunIsWrittenInPlace) {
    const char* inside = std::getenv("TWK_MOUNT_NAMESPACE_INSIDE");
    if (inside == nullptr || std::string(inside) != "1") GTEST_SKIP() << "runs through its CTest entry";
    const std::string prior = "nameserver 192.0.2.1\nsearch home.example\n";
    const stdfs::path target = root_.makeDir("run/NetworkManager") / "resolv.conf";
    put(target, prior);
    ::chmod(target.c_str(), 0644);
    stdfs::create_symlink("../run/NetworkManager/resolv.conf", resolver());
    ASSERT_TRUE(applier());  // its policy is written before /etc turns read-only
    const stdfs::path etc = root_ / "etc";
    // A directory can only be made read-only on its own if it is a mount point, so it is first
    // bound onto itself. The flag needs the second call, because the kernel ignores MS_RDONLY on
    // the bind that creates the mount.
    ASSERT_EQ(::mount(etc.c_str(), etc.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, etc.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    // Proves that the mount really refuses writes, even to root. Otherwise the applier could
    // replace the link and the test would not be exercising the in-place path.
    ASSERT_NE(::mkdir((etc / "probe").c_str(), 0700), 0);
    ASSERT_EQ(errno, EROFS);

    Store store;
    store.dns("SVC1", {"198.18.8.1"}, {"vpn.example"});
    // The second round shows that the undo leaves a state from which an override can start again,
    // with the copy and the record made anew.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(apply(store));
        ASSERT_TRUE(stdfs::is_symlink(resolver()));
        EXPECT_EQ(stdfs::read_symlink(resolver()), "../run/NetworkManager/resolv.conf");
        EXPECT_EQ(slurp(target), header() + "nameserver 198.18.8.1\nsearch vpn.example\n");
        EXPECT_EQ(slurp(resolver()), slurp(target));
        ASSERT_TRUE(apply(store));  // again: the same bytes, the record kept
        // The second apply finds the generated text in the target and must not save that as the
        // original.
        EXPECT_EQ(slurp(copy()), prior);

        store.noDNS("SVC1");
        ASSERT_TRUE(apply(store));
        EXPECT_EQ(slurp(target), prior);
        EXPECT_EQ(twk::test::modeOf(target) & 07777, 0644u);
        EXPECT_TRUE(stdfs::is_symlink(resolver()));
        EXPECT_FALSE(record().contains("resolverFile"));
        EXPECT_FALSE(stdfs::exists(copy()));
        // Sets up the next round, and after the last one the case below the loop.
        store.dns("SVC1", {"198.18.8.1"}, {"vpn.example"});
    }

    // Another manager writes the target while ours is active: its newer file stays.
    ASSERT_TRUE(apply(store));
    put(target, "nameserver 10.0.0.1\n");
    store.noDNS("SVC1");
    ASSERT_TRUE(apply(store));
    EXPECT_EQ(slurp(target), "nameserver 10.0.0.1\n");
    EXPECT_FALSE(record().contains("resolverFile"));
    EXPECT_TRUE(runner_->changes().empty());
    ::umount2(etc.c_str(), MNT_DETACH);
}

// Runs the test above in a mount namespace of its own (root only; 77 otherwise).
TEST(TWKCtlApplierMountNamespaceTest, RunsTheReadOnlyEtcTestInOwnMountNamespace) {
    // Two variables are used: this one starts the outer test, and the other tells the inner test
    // that it is already inside the namespace. Without them both are skipped in an ordinary run.
    const char* run = std::getenv("TWK_MOUNT_NAMESPACE_RUN");
    if (run == nullptr || std::string(run) != "1") GTEST_SKIP() << "runs through its CTest entry";
    if (::geteuid() != 0 || !stdfs::exists("/usr/bin/unshare")) {
        // The flush of std::endl is needed, as _Exit ends the process without writing out buffered
        // output. It also bypasses GoogleTest's own exit status, so CTest sees the 77.
        std::cout << "needs root and /usr/bin/unshare" << std::endl;
        std::_Exit(77);
    }
    platform::TaskSpec spec;
    spec.executable = "/usr/bin/unshare";
    // Private propagation keeps the bind mounts of the inner test from reaching the rest of the
    // machine. The test binary runs itself, with a filter that selects just the one test.
    spec.arguments = {"-m", "--propagation", "private", twktest::selfExecutable(),
                      "--gtest_filter=TWKCtlApplierTest.ReadOnlyEtcLinkIntoRunIsWrittenInPlace"};
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        // Variables of this family are not passed on, so the child cannot start another namespace
        // run. The marker for the inner test is added afterwards.
        if (!std::string_view(*e).starts_with("TWK_MOUNT_NAMESPACE_")) environment.emplace_back(*e);
    }
    // Without this the inner test would skip, and as a skipped test does not fail the run, the
    // exit status of 0 checked below would prove nothing.
    environment.emplace_back("TWK_MOUNT_NAMESPACE_INSIDE=1");
    spec.environment = environment;
    // The child's output goes to the same place as this test's, so the failed expectations of the
    // inner test can be read in the log.
    spec.standardOutput = platform::Stdio::Inherit;
    platform::ErrorPtr error;
    auto task = platform::Task::launch(spec, &error);
    ASSERT_TRUE(task) << error->localizedDescription();
    ASSERT_TRUE(task->waitUntilExit(300));
    EXPECT_EQ(task->exitStatus(), 0);
}

// systemd-resolved only for its stub, only from the machine's own network namespace, and only when
// org.freedesktop.resolve1 has an owner.
TEST_F(TWKCtlApplierTest, ResolvedBackendChoice) {
    runner_->setResolved(true);
    struct Row {
        const char* name;
        // Puts the resolver file in place for the row. It is a function because each row has to
        // start after the file of the row before has been removed.
        std::function<void()> make;
        bool stub;
    } rows[] = {
        {"regular file", [&] { put(resolver(), "nameserver 192.0.2.1\n"); }, false},
        {"dangling stub link", [&] { stdfs::create_symlink("/run/systemd/resolve/stub-resolv.conf", resolver()); }, true},
        {"link elsewhere", [&] { stdfs::create_symlink("/run/resolvconf/resolv.conf", resolver()); }, false},
    };
    for (const Row& row : rows) {
        stdfs::remove(resolver());
        row.make();
        // The stub link alone is not enough: with the same link but a network namespace of its
        // own, the configurator has to fall back to the file.
        for (bool shares : {true, false}) {
            sc::ResolverConfigurator configurator({resolver(), copy(), runner_, shares, nullptr, runner_, nullptr});
            EXPECT_EQ(configurator.chooseBackend() == sc::ResolverConfigurator::Backend::Resolved, row.stub && shares)
                << row.name << (shares ? " shared" : " own namespace");
        }
    }
    runner_->setResolved(false);
    sc::ResolverConfigurator configurator({resolver(), copy(), runner_, true, nullptr, runner_, nullptr});
    EXPECT_EQ(configurator.chooseBackend(), sc::ResolverConfigurator::Backend::File);
    // A configurator without a bus has nobody to ask about the service, and so has to choose the
    // file.
    sc::ResolverConfigurator noBus({resolver(), copy(), runner_, true, nullptr, nullptr, nullptr});
    EXPECT_EQ(noBus.chooseBackend(), sc::ResolverConfigurator::Backend::File);
}

// The calls to systemd-resolved: the first override records the link's settings first; without an
// override the recorded settings come back after a revert; a record that does not hold valid values is
// refused before any call.
TEST_F(TWKCtlApplierTest, ResolvedCalls) {
    // The returned callback holds the state by reference and saves it when the configurator asks,
    // so the state must outlive the apply call.
    auto persistTo = [](sc::ApplierState& state) { return [&state] { return state.save(); }; };
    stdfs::create_symlink("/run/systemd/resolve/stub-resolv.conf", resolver());
    runner_->setResolved(true);
    sc::ResolverConfigurator configurator({resolver(), copy(), runner_, true, nullptr, runner_, nullptr});
    const sc::DNSOverride both{"eth0", {"198.18.8.1", "fd00:8::1"}, {"vpn.example"}};
    // With no servers the link gets only its search domain: no "dns" call, no "~." route for all
    // names and no default route, unlike the override above.
    const sc::DNSOverride domainsOnly{"eth0", {}, {"vpn.example"}};
    const Value prior = sc::ResolverConfigurator::recordOf({{"192.0.2.53", "fe80::1"}, {{"home.example", false}}, true});
    struct Row {
        const char* name;
        // The record stored for eth0 before the call. The rows without overrides start from one,
        // as if an earlier override had left it, and check how it is undone or refused.
        std::optional<Value> record;
        std::vector<sc::DNSOverride> overrides;
        std::vector<std::string> calls;
        bool success;
    } rows[] = {
        {"first override", std::nullopt, {both},
         {"resolved read 2", "resolved dns 2 198.18.8.1 fd00:8::1", "resolved domain 2 vpn.example ~.",
          "resolved default-route 2 yes"}, true},
        {"domains only", std::nullopt, {domainsOnly}, {"resolved read 2", "resolved domain 2 vpn.example"}, true},
        {"clear with a record", prior, {},
         {"resolved revert 2", "resolved dns 2 192.0.2.53 fe80::1", "resolved domain 2 home.example",
          "resolved default-route 2 yes"}, true},
        {"clear an empty record", sc::ResolverConfigurator::recordOf({}), {},
         {"resolved revert 2", "resolved default-route 2 no"}, true},
        {"clear a record with an option", Value{{"servers", {"-h"}}, {"domains", Value::array()}, {"defaultRoute", false}},
         {}, {}, false},
        {"clear a record of the old text form", Value{{"dns", "192.0.2.53"}, {"domain", ""}, {"defaultRoute", "yes"}}, {},
         {}, false},
    };
    for (const Row& row : rows) {
        runner_->clear();
        // Each row starts without a state file, so a record saved by the row before cannot be
        // taken for the link's prior settings.
        stdfs::remove(stateFile());
        sc::ApplierState state(stateFile());
        if (row.record) state.section("resolved")["eth0"] = *row.record;
        std::string why;
        const bool result = configurator.apply(row.overrides, state, persistTo(state), &why);
        EXPECT_EQ(runner_->calls(), row.calls) << row.name;
        EXPECT_EQ(result, row.success) << row.name << ": " << why;
        // After an override the record must hold the settings read from the link, not those just
        // written. It goes once they have been restored, and stays when it was refused.
        if (!row.overrides.empty()) {
            EXPECT_EQ(*state.entry("resolved", "eth0"), prior) << row.name;
        } else if (row.success) {
            EXPECT_EQ(state.entry("resolved", "eth0"), nullptr) << row.name;
        } else {
            EXPECT_NE(state.entry("resolved", "eth0"), nullptr) << row.name << ": kept for a later try";
        }
    }
}

// "Manual", "LinkLocal" and "Automatic" over a device holding a dynamic and a permanent global address.
TEST_F(TWKCtlApplierTest, IPv6MethodsAndTheirUndo) {
    // The last field marks the dynamic address. Both are removed, but only the permanent one,
    // 2001:db8:2::7, appears in the undo lists, with the flags it had.
    const std::vector<sc::IPv6Address> listing = {{"2001:db8:1::5", 64, sc::kIPv6ManageTemp, true},
                                                  {"2001:db8:2::7", 64, sc::kIPv6NoDAD, false}};
    // Router advertisements and autoconfiguration are turned off before the routes and addresses
    // are removed, because the kernel could otherwise add them again from the next advertisement.
    const std::vector<Step> linkLocal = {
        sysctl("eth0 disable_ipv6 0"), sysctl("eth0 accept_ra 0"), sysctl("eth0 autoconf 0"),
        Op::flushRouterRoutes("eth0"), Op::deleteAddress("eth0", "2001:db8:1::5", 64),
        Op::deleteAddress("eth0", "2001:db8:2::7", 64)};
    std::vector<Step> manual = linkLocal;
    // The address gets no prefix route, so nothing yet says that the gateway is on this link. The
    // /128 host route says so and therefore comes before the default route through it.
    manual.insert(manual.end(), {Op::replaceAddress("eth0", "2001:db8::10", 64, sc::kIPv6NoPrefixRoute | sc::kIPv6NoDAD),
                                 Op::replaceRoute("eth0", "2001:db8::1", 128, "", 1026, false),
                                 Op::replaceRoute("eth0", "", 0, "2001:db8::1", 1026, true)});
    // Takes things back in the opposite order: default route, host route, address. Then the
    // sysctls return to their recorded values, accept_ra to the "2" set below, and last the
    // permanent address is added again.
    const std::vector<Step> undoManual = {
        Op::deleteRoute("eth0", "", 0, "2001:db8::1", 1026), Op::deleteRoute("eth0", "2001:db8::1", 128, "", 1026),
        Op::deleteAddress("eth0", "2001:db8::10", 64),
        sysctl("eth0 accept_ra 2"), sysctl("eth0 autoconf 1"), sysctl("eth0 disable_ipv6 0"),
        Op::addAddress("eth0", "2001:db8:2::7", 64, sc::kIPv6NoDAD)};
    const std::vector<Step> undoLinkLocal = {sysctl("eth0 accept_ra 2"), sysctl("eth0 autoconf 1"),
                                             sysctl("eth0 disable_ipv6 0"),
                                             Op::addAddress("eth0", "2001:db8:2::7", 64, sc::kIPv6NoDAD)};
    struct Row {
        const char* name;
        std::function<void(Store&)> set;
        // Compared as typed steps, in full and in order, so an additional change fails the row as
        // much as a missing one.
        std::vector<Step> calls, undo;
    } rows[] = {
        {"Manual", [](Store& s) { s.ipv6("SVC1", "Manual", "2001:0db8:0000:0000:0000:0000:0000:0010", "2001:0db8:0000:0000:0000:0000:0000:0001"); },
         manual, undoManual},
        {"LinkLocal", [](Store& s) { s.ipv6("SVC1", "LinkLocal"); }, linkLocal, undoLinkLocal},
        {"Manual without a router", [](Store& s) { s.ipv6("SVC1", "Manual", "2001:db8::10"); }, linkLocal, undoLinkLocal},
    };
    for (const Row& row : rows) {
        runner_ = std::make_shared<RecordingRunner>();
        applier_.reset();
        // Differs from the recorder's default of "1", so an undo that wrote a fixed value in place
        // of the recorded one would be caught.
        runner_->setSysctl("eth0", "accept_ra", "2");
        runner_->setAddresses("eth0", listing);
        Store store;
        row.set(store);
        ASSERT_TRUE(apply(store)) << row.name;
        EXPECT_EQ(runner_->steps(), row.calls) << row.name;
        // Idempotent: the same tree again changes the same things, and the record keeps the first state.
        runner_->clear();
        // The recorder does not carry out the deletions, so the test itself empties the list to
        // show the machine as the first apply left it.
        runner_->setAddresses("eth0", {});
        ASSERT_TRUE(apply(store)) << row.name;
        // The live value is "0" by now. If the second apply recorded again, the original "2" would
        // be lost and could not be restored.
        EXPECT_EQ(record()["ipv6"]["eth0"]["sysctls"]["accept_ra"], "2") << row.name;
        runner_->clear();
        store.ipv6("SVC1", "Automatic");
        ASSERT_TRUE(apply(store)) << row.name;
        EXPECT_EQ(runner_->steps(), row.undo) << row.name;
        // Nothing may be kept for the device once it is undone, or a later "Automatic" would undo
        // it a second time.
        EXPECT_FALSE(record().contains("ipv6") && record()["ipv6"].contains("eth0")) << row.name;
        // Without a record "Automatic" touches nothing.
        runner_->clear();
        ASSERT_TRUE(apply(store)) << row.name;
        EXPECT_TRUE(runner_->changes().empty()) << row.name;
    }
}

// What the kernel refuses fails that part of "Manual" with the kernel's reason, logged, and the other
// parts are still made; the onlink check's "device mismatch" for a route already in place, or one
// another device's host route hides, is no failure.
TEST_F(TWKCtlApplierTest, KernelRefusalsOfManual) {
    const Op address = Op::replaceAddress("eth0", "2001:db8::10", 64, sc::kIPv6NoPrefixRoute | sc::kIPv6NoDAD);
    const Op host = Op::replaceRoute("eth0", "2001:db8::1", 128, "", 1026, false);
    const Op route = Op::replaceRoute("eth0", "", 0, "2001:db8::1", 1026, true);
    // A host route of metric 1 is put in for a moment so that the gateway resolves to this device,
    // the default route is tried again, and bestGone removes the helper route. That removal also
    // follows when the second try fails, as the last row expects.
    const Op best = Op::replaceRoute("eth0", "2001:db8::1", 128, "", 1, false);
    const Op bestGone = Op::deleteRoute("eth0", "2001:db8::1", 128, "", 1);
    // Only an EINVAL with this reason leads to the second try. The row with "Invalid gateway
    // address" has the same errno and fails at once.
    const std::pair<int, std::string> mismatch{EINVAL, "Invalid argument (Nexthop has invalid gateway or device mismatch)"};
    struct Row {
        const char* name;
        // A queue with a single refusal repeats it, so "mismatch twice" refuses both tries, while
        // the row before it has a 0 as second answer and succeeds.
        std::vector<std::pair<Op, std::deque<std::pair<int, std::string>>>> refusals;
        // Default routes the device already has. With the gateway and metric of the wanted route
        // among them, the mismatch means that there is nothing left to do, so no second try
        // follows.
        std::vector<sc::IPv6DefaultRoute> present;
        std::vector<Step> tail;  // the steps after the sysctls, the flush and the address removals
        const char* failure;     // the logged reason, or none
    } rows[] = {
        {"address refused",
         {{address, {{EADDRNOTAVAIL, "Cannot assign requested address"}}}},
         {},
         {address, host, route},
         "Network settings not applied: IPv6: addr replace 2001:db8::10/64 dev eth0 nodad noprefixroute: Cannot "
         "assign requested address"},
        {"route refused",
         {{route, {{EINVAL, "Invalid argument (Invalid gateway address)"}}}},
         {},
         {address, host, route},
         "Network settings not applied: IPv6: route replace default via 2001:db8::1 dev eth0 onlink metric 1026: "
         "Invalid argument (Invalid gateway address)"},
        {"mismatch, route in place", {{route, {mismatch}}}, {{"2001:db8::1", 1026}}, {address, host, route}, nullptr},
        {"mismatch, hidden gateway", {{route, {mismatch, {0, ""}}}}, {}, {address, host, route, best, route, bestGone}, nullptr},
        {"mismatch twice", {{route, {mismatch}}}, {}, {address, host, route, best, route, bestGone},
         "Network settings not applied: IPv6: route replace default via 2001:db8::1 dev eth0 onlink metric 1026: "
         "Invalid argument (Nexthop has invalid gateway or device mismatch)"},
    };
    for (const Row& row : rows) {
        runner_ = std::make_shared<RecordingRunner>();
        applier_.reset();
        for (const auto& [op, answers] : row.refusals) runner_->refuse(op, answers);
        runner_->setDefaultRoutes("eth0", row.present);
        Store store;
        store.ipv6("SVC1", "Manual", "2001:db8::10", "2001:db8::1");
        twktest::LogWatcher watcher;
        platform::ErrorPtr error;
        EXPECT_EQ(applier()->apply(store.tree(), &error), row.failure == nullptr) << row.name;
        std::vector<Step> steps = runner_->steps();
        // Has to stop the test here, because the iterator arithmetic on the next line would
        // otherwise reach before the beginning.
        ASSERT_GE(steps.size(), row.tail.size()) << row.name;
        EXPECT_EQ(std::vector<Step>(steps.end() - static_cast<long>(row.tail.size()), steps.end()), row.tail) << row.name;
        if (row.failure != nullptr) {
            const std::string expected = row.failure;
            // Compares the whole line, so prefix, operation and kernel reason are all checked. The
            // function streamed at the end is run only on failure and prints everything that was
            // logged.
            EXPECT_TRUE(watcher.waitFor([&](const std::string& line) { return line == expected; })) << row.name << [&] {
                std::string all;
                for (const auto& [level, line] : watcher.lines()) all += "\n" + line;
                return all;
            }();
        }
    }
}

// Two devices in "Manual" get default routes of two metrics, and two matching deletes.
TEST_F(TWKCtlApplierTest, TwoManualDevicesGetTwoMetrics) {
    auto has = [](const std::vector<Step>& steps, const Op& op) {
        // The operation is wrapped in a Step because the list holds variants, and find compares
        // like with like.
        return std::find(steps.begin(), steps.end(), Step(op)) != steps.end();
    };
    Store store;
    store.ipv6("SVC1", "Manual", "2001:db8::10", "2001:db8::1").ipv6("SVC2", "Manual", "2001:db8:5::10", "2001:db8:5::1");
    ASSERT_TRUE(apply(store));
    auto steps = runner_->steps();
    EXPECT_TRUE(has(steps, Op::replaceRoute("eth0", "", 0, "2001:db8::1", 1026, true)));
    // The first device gets 1026 and the second 1027, so the two default routes can exist side by
    // side with a fixed preference for the first in service order.
    EXPECT_TRUE(has(steps, Op::replaceRoute("eth1", "", 0, "2001:db8:5::1", 1027, true)));
    runner_->clear();
    store.ipv6("SVC1", "Automatic").ipv6("SVC2", "Automatic");
    ASSERT_TRUE(apply(store));
    steps = runner_->steps();
    EXPECT_TRUE(has(steps, Op::deleteRoute("eth0", "", 0, "2001:db8::1", 1026)));
    // Each delete has to carry the metric its route was made with; the wrong one would miss the
    // route or hit that of the other device.
    EXPECT_TRUE(has(steps, Op::deleteRoute("eth1", "", 0, "2001:db8:5::1", 1027)));
}

// Values of the store are checked again: nothing invalid reaches a file or an argument vector, and the
// valid ones are still applied.
TEST_F(TWKCtlApplierTest, InvalidStoreValuesNeverReachTheMachine) {
    put(resolver(), "nameserver 192.0.2.1\n");
    Store store;
    // Each list mixes a value with an embedded line break, one that looks like an option, and one
    // good value. Written as it is, the first server would add a second nameserver line to the
    // file.
    store.dns("SVC1", {"8.8.8.8\nnameserver 1.2.3.4", "-h", "192.0.2.10"}, {"corp.example\noptions ndots:15", "-h", "good.example"});
    store.tree()["NetworkServices"]["SVC3"] = {{"Interface", {{"DeviceName", "../x"}}},
                                              {"DNS", {{"ServerAddresses", {"192.0.2.99"}}}},
                                              {"IPv6", {{"ConfigMethod", "LinkLocal"}}}};
    // The service has to be in the order of the current set, or it would be passed over without
    // its values being looked at.
    store.tree()["Sets"]["SET1"]["Network"]["Global"]["IPv4"]["ServiceOrder"].push_back("SVC3");
    // Neither the address nor the router is usable, so nothing is left to configure by hand, and
    // the service is treated as "LinkLocal".
    store.ipv6("SVC1", "Manual", "2001:db8::10\n", "-h");
    twktest::LogWatcher watcher;
    ASSERT_TRUE(apply(store));
    const std::string file = slurp(resolver());
    EXPECT_EQ(file, header() + "nameserver 192.0.2.10\nsearch good.example\n");
    for (const std::string& call : runner_->calls()) {
        // Pieces of the rejected values and the bare line break. None may appear in a recorded
        // call, not even inside a longer argument.
        for (const char* bad : {"1.2.3.4", "-h", "ndots", "../x", "192.0.2.99", "\n"}) {
            EXPECT_EQ(call.find(bad), std::string::npos) << call;
        }
    }
    EXPECT_NE(indexOf(runner_->changes(), "sysctl eth0 accept_ra 0"), std::string::npos) << "applied as LinkLocal";
    EXPECT_TRUE(watcher.waitFor([](const std::string& line) { return line.starts_with("Ignoring DNS server \"-h\""); }));
    EXPECT_TRUE(watcher.waitFor([](const std::string& line) {
        // The log shows the line break as a backslash and an n, so a stored value cannot begin a
        // log line of its own.
        return line.starts_with("Ignoring search domain \"corp.example\\noptions ndots:15\"");
    }));
    EXPECT_TRUE(watcher.waitFor([](const std::string& line) { return line.find("\"../x\"") != std::string::npos; }));
}

// The record is written before the machine changes: a failure in the middle of an override leaves a
// record from which the next apply restores the prior state.
TEST_F(TWKCtlApplierTest, RecordComesBeforeTheChange) {
    const std::string prior = "nameserver 192.0.2.1\noptions edns0\n";
    put(resolver(), prior);
    runner_->setSysctl("eth0", "accept_ra", "2");
    // Counts from 0: the write of disable_ipv6 passes and that of accept_ra fails. The resolver is
    // handled as a file here, so it adds nothing to the count.
    runner_->failChange(1);
    Store store;
    store.dns("SVC1", {"198.18.8.1"}).ipv6("SVC1", "LinkLocal");
    twktest::LogWatcher watcher;
    EXPECT_FALSE(apply(store));
    EXPECT_TRUE(watcher.waitFor([](const std::string& line) {
        return line.starts_with("Network settings not applied: IPv6: sysctl refused");
    }));
    // Although the apply stopped half way, the record already describes both the resolver file and
    // the sysctls as they were before.
    Value rec = record();
    EXPECT_EQ(rec["resolverFile"]["kind"], "file");
    EXPECT_EQ(slurp(copy()), prior);
    EXPECT_EQ(rec["ipv6"]["eth0"]["sysctls"]["accept_ra"], "2");

    // Turns the injected failure off, so the undo below runs against a machine that accepts
    // everything.
    runner_->failChange(-1);
    store.noDNS("SVC1").ipv6("SVC1", "Automatic");
    ASSERT_TRUE(apply(store));
    EXPECT_EQ(slurp(resolver()), prior);
    EXPECT_EQ(runner_->sysctl("eth0", "accept_ra"), "2");
    // The undone device is gone from the section, though the section itself may stay in the file.
    EXPECT_TRUE(record()["ipv6"].empty());
}

// An apply that changes nothing leaves the record file as it is; one that changes the record replaces it.
TEST_F(TWKCtlApplierTest, RecordIsWrittenOnlyWhenItChanges) {
    // The file's identity: its inode and the time it was made (a replaced file may reuse the inode).
    auto identity = [this] {
        struct stat st {};
        // An empty string stands for a missing file, and the assertion after the first apply makes
        // sure that the comparisons below are between real files.
        if (::stat(stateFile().c_str(), &st) != 0) return std::string();
        return std::to_string(st.st_ino) + ":" + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    };
    put(resolver(), "nameserver 192.0.2.1\n");
    Store store;
    store.dns("SVC1", {"198.18.8.1"}).ipv6("SVC1", "LinkLocal");
    ASSERT_TRUE(apply(store));
    const std::string first = identity();
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(apply(store));
    EXPECT_EQ(identity(), first) << "the same settings again";

    store.noDNS("SVC1").ipv6("SVC1", "Automatic");
    ASSERT_TRUE(apply(store));
    EXPECT_TRUE(record()["ipv6"].empty());
    EXPECT_FALSE(record().contains("resolverFile"));
    const std::string undone = identity();
    // With the overrides gone an apply has no record to change, so it must not write the file just
    // to store the same contents.
    ASSERT_TRUE(apply(store));
    EXPECT_EQ(identity(), undone) << "nothing left to undo";
}

// The boot program: only the kill-switch part, never on a guess.
TEST_F(TWKCtlApplierTest, BootLoadsOnlyAStoredKillSwitch) {
    const stdfs::path store = root_ / "var/lib/tarnwick/network-preferences.json";
    const std::string policy = root_.writePolicy(Value::object()).string();
    // Runs the boot program's main function within the test, with the recorder for nftables and a
    // start function that only records. The list is cleared first, so what is checked after a call
    // belongs to that call alone.
    auto boot = [&](std::vector<std::string> args) {
        std::vector<const char*> argv{"tarnwick-ctl-boot"};
        // The pointers stay valid because args is this lambda's own copy and lives until the call
        // has returned.
        for (const std::string& a : args) argv.push_back(a.c_str());
        runner_->clear();
        return TWKCtlBootMain(static_cast<int>(argv.size()), argv.data(), runner_,
                              [this](std::string_view unit, std::string*) {
                                  runner_->recordStart(unit);
                                  return true;
                              });
    };
    // A machine on which nothing was ever stored is an ordinary case, so it gives 0 and not an
    // error.
    EXPECT_EQ(boot({"--config", policy}), 0) << "no store";
    EXPECT_TRUE(runner_->calls().empty());
    // The text breaks off in the middle. The program must report this with 1 and touch no table,
    // as it cannot tell whether the switch should be on.
    put(store, "{\"CurrentSet\":");
    EXPECT_EQ(boot({"--config", policy}), 1) << "corrupt store";
    EXPECT_TRUE(runner_->calls().empty());
    Store on;
    // The DNS entry is there to show that it has no effect at boot: the changes checked below are
    // the load and the start, nothing else.
    on.current("KS").dns("SVC1", {"192.0.2.53"});
    ASSERT_TRUE(platform::fs::writeJSONAtomically(store, on.tree(), 0644));
    EXPECT_EQ(boot({"--config", policy}), 0);
    EXPECT_EQ(runner_->inputs(), std::vector<std::string>{sc::KillSwitchFirewall::onScript(kTable)});
    // With the switch loaded, the helper is started so that its watchdog runs from boot.
    EXPECT_EQ(runner_->changes(), (std::vector<std::string>{"nft run", "start tarnwick-ctl.service"}));
    Store off;
    ASSERT_TRUE(platform::fs::writeJSONAtomically(store, off.tree(), 0644));
    EXPECT_EQ(boot({"--config", policy}), 0);
    // A readable store with another set gives no call at all, not even a listing or the off
    // script; tables are removed only on the explicit request that follows.
    EXPECT_TRUE(runner_->calls().empty());
    EXPECT_EQ(boot({"--off"}), 0);
    EXPECT_EQ(runner_->inputs(), std::vector<std::string>{sc::KillSwitchFirewall::offScript(kTable)});
}

}  // namespace
