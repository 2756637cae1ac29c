// The line rules: which rule a line matches, what each rule does to its instance, the IPv6 push, the
// client list, and replays of real OpenVPN 2.6 output.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HelperTestSupport.h"
#include "platform/durations.hpp"
#include "tarnwick-ctl/KEZDOpenVPN.h"
#include "test_files.hpp"

namespace fs = std::filesystem;
using platform::ErrorPtr;
using platform::Value;

namespace {

// Twenty-four characters of date and a space make 25, the length the exact rules drop from a line
// without examining it. The 2.6 form is 20 characters, and there each place is checked.
constexpr std::string_view kOldPrefix = "Thu Jun 18 08:00:00 2015 ";  // 25 characters
constexpr std::string_view kNewPrefix = "2026-12-17 00:57:21 ";       // 20 characters

// The delegate's calls but lines, in order; the status call carries the state read back.
class Recorder : public KEZDOpenVPNDelegate {
public:
    // Set by the harness before the recorder becomes the delegate, because the status callback
    // goes through it without a null check.
    KEZDOpenVPN* runner = nullptr;
    std::vector<std::string> events;
    std::vector<std::string> lines;

    // The line goes into both vectors: lines keeps the text to compare, while events keeps a bare
    // "line" that holds its place among the other calls.
    void openVPNUUIDGotLine(const std::string&, const std::string& line) override {
        std::lock_guard guard(mutex_);
        lines.push_back(line);
        events.push_back("line");
    }
    // Reads the state back from inside the callback, so the runner must have stored the new state
    // before it announces it and must accept a call at this point. A spec without a state gives
    // "status -1". The mutex is taken only afterwards, in add(), so it is not held during the call
    // into the runner.
    void openVPNStatusChangedForUUID(const std::string& uuid) override {
        int state = runner->serverSpecsForUUID(uuid).value("state", -1);
        add("status " + std::to_string(state));
    }
    void openVPNConnectedClientsChangedForUUID(const std::string&) override { add("clients"); }
    void openVPNTaskEndedForUUID(const std::string&) override { add("ended"); }
    void openVPNDroppedUnexpectedlyForUUIDTripKillSwitch(const std::string&, bool trip) override {
        add(trip ? "drop trip" : "drop");
    }
    // Events but the line reports.
    std::vector<std::string> outcomes() {
        // Filters a copy under the lock, so a test can compare the result while events keeps its
        // "line" entries.
        std::lock_guard guard(mutex_);
        std::vector<std::string> result;
        for (const auto& e : events) {
            if (e != "line") result.push_back(e);
        }
        return result;
    }
    void clear() {
        std::lock_guard guard(mutex_);
        events.clear();
        lines.clear();
    }

private:
    void add(std::string event) {
        std::lock_guard guard(mutex_);
        events.push_back(std::move(event));
    }
    std::mutex mutex_;
};

// A runner with a fake clock and one record without a process, driven line by line.
class LineHarness {
public:
    // Builds a runner whose time, policy and folder come from this object's own members, then adds
    // a record with no process behind it. The clock still reads kStart at that point, so the
    // arming time of the kill switch counts from there.
    explicit LineHarness(bool killSwitchTrigger = true) {
        KEZDOpenVPN::Config config;
        config.policy = [this]() -> const platform::codesign::Policy& { return policy_; };
        config.appBundlePath = [] { return std::optional<std::string>(); };
        config.tempDir = dir_.path() / "run";
        config.now = [this] { return now_.load(); };
        runner = std::make_unique<KEZDOpenVPN>(std::move(config));
        // The recorder needs its way back to the runner before setDelegate, since a status call
        // arriving in between would go through a null pointer.
        recorder.runner = runner.get();
        runner->setDelegate(&recorder);
        uuid = runner->addInstance(nullptr, killSwitchTrigger, {});
    }

    // Read from the runner's own duration, so the tests speak in periods and not in seconds. In
    // the kill switch cases 2.0 periods stands for 20 s and 0.5 for 5 s.
    double arming() const { return platform::seconds(platform::dur::KEZDOpenVPNKillSwitchArming); }
    // Moves the clock to `periods` arming periods after the record was made.
    void at(double periods) { now_.store(kStart + periods * arming()); }

    // The delegate calls are made before this returns, which is why the tests compare outcomes
    // directly after feeding, with no wait.
    void feed(const std::string& line) { runner->readLineForUUID(line, uuid); }
    // Brings the record to state 2, then clears the recorder, so the "status 2" and the completion
    // line of this setup do not show up in what a test compares.
    void connect() {
        feed(std::string(kNewPrefix) + "Initialization Sequence Completed");
        recorder.clear();
    }
    // Asks the runner again on each call, so a check made after a fed line sees what that line
    // changed.
    Value values() { return runner->instancesForUseWithJSON()[uuid]; }
    int state() { return values()["state"].get<int>(); }

    // Declared before runner and therefore destroyed after it, because the runner was given a
    // pointer to it as delegate.
    Recorder recorder;
    std::unique_ptr<KEZDOpenVPN> runner;
    std::string uuid;

private:
    // Where the fake clock starts. It moves only through at(), so elapsed time in these tests does
    // not depend on how fast they run.
    static constexpr double kStart = 700000000.0;
    twk::test::TempDir dir_;
    platform::codesign::Policy policy_;
    std::atomic<double> now_{kStart};
};

// Turns a missing address into "none", so that the case tables can hold "no address" as plain text
// beside real ones.
std::string addressText(const std::shared_ptr<const QVIPAddressIPv6>& address) {
    return address ? address->stringValue() : "none";
}

// MARK: - Which rule

TEST(KEZDOpenVPNLinesTest, FirstMatchingRule) {
    // Strings and not views, because the cases join them to literals with +.
    const std::string old(kOldPrefix), now(kNewPrefix);
    struct Case {
        std::string line;
        std::optional<std::string_view> rule;
    };
    // A missing rule means that nothing may match. For the exact rules the whole rest must be
    // equal: the 2.6 prefix plus " END" leaves " END", which fails, and "x" before that prefix
    // plus "END" is 24 characters, too short for 25 and "END". The two-byte letter with 24 a's is
    // 25 characters but 26 bytes. Its literal is split because a following "a" would be read as
    // part of the hex escape, and the string holding a zero byte needs its length, 4, to be kept
    // whole.
    const std::vector<Case> cases{
        {now + "Initialization Sequence Completed", "Initialization Sequence Completed"},
        {now + "TCP: connect to [AF_INET]127.0.0.1:1 failed: Connection refused", "Connection refused"},
        {now + "Cannot allocate TUN/TAP dev dynamically", "Cannot allocate TUN/TAP"},
        {now + "Exiting due to fatal error", "Exiting due to fatal error"},
        {now + "Data Channel: cipher 'AES-256-GCM', peer-id: 0", "Data Channel:"},
        {now + "[test-server] Inactivity timeout (--ping-restart), restarting", "Inactivity timeout"},
        {now + "route delete -net 10.8.0.0", "route delete -net"},
        {now + "net_route_v4_del: 0.0.0.0/1 via 10.8.0.1 dev [NULL] table 0 metric -1", "net_route_v4_del"},
        {now + "Closing TUN/TAP interface", "Closing TUN/TAP interface"},
        {now + "write UDPv4: Can't assign requested address (code=49)", "code=49"},
        {now + "write UDPv4 []: Cannot assign requested address (fd=3,code=99)", "code=99"},
        {now + "write UDPv4 []: Network is unreachable (fd=3,code=101)", "code=101"},
        // What OpenVPN 2.6 on Linux also prints, and what wins.
        {now + "read UDPv4 [ECONNREFUSED]: Connection refused (fd=3,code=111)", "Connection refused"},
        {now + "event_wait : Interrupted system call (fd=-1,code=4)", std::nullopt},
        {now + "net_route_v6_del: ::/3 via :: dev tun0 table 0 metric -1", std::nullopt},
        {now + "Closing TUN/TAP interface after Connection refused", "Connection refused"},
        {"initialization sequence completed", std::nullopt},
        // Exact rules: a 25-character prefix, a 2.6 prefix with or without microseconds, nothing else.
        {old + "OpenVPN CLIENT LIST", "OpenVPN CLIENT LIST"},
        {now + "OpenVPN CLIENT LIST", "OpenVPN CLIENT LIST"},
        {"2026-12-17 00:57:21 us=123456 OpenVPN CLIENT LIST", "OpenVPN CLIENT LIST"},
        {old + "END", "END"},
        {now + "END", "END"},
        {"2026-12-17 00:57:21 us=123456 END", "END"},
        {"2026-12-17 00:57:21 us= END", std::nullopt},
        {old + "END ", std::nullopt},
        {now + "END ", std::nullopt},
        {"END", std::nullopt},
        {now + " END", std::nullopt},
        {"2026-12-17T00:57:21 END", std::nullopt},
        {"2026-12-17 00:57:21  END", std::nullopt},
        {"x" + now + "END", std::nullopt},
        {"xxxxxxxxxxxxxxxxxxxxxxxxxBACKEND", std::nullopt},
        {"aaaaaaaaaaaaaaaaaaaaaaaaa" "END", "END"},  // the 25 characters are not examined
        {"\xC3\xA9" "aaaaaaaaaaaaaaaaaaaaaaaa" "END", "END"},  // characters, not bytes
        // Each place of the 2.6 prefix is checked: bytes just past '9' are no digits.
        {"2026-12-17 00:57:2: END", std::nullopt},
        {"2026-12-17 00:57:2; END", std::nullopt},
        {"2026-1:-17 00:57:21 END", std::nullopt},
        {"2026-12-17 00:57:29 END", "END"},
        // The first rule in rule order wins, wherever its text is in the line.
        {now + "code=101 after Inactivity timeout", "Inactivity timeout"},
        {now + "code=99 code=49", "code=49"},
        // Text inside a peer's bracketed name is not read; quoted server text anywhere stops the rules.
        {now + "[Connection refused] Data Channel: on", "Data Channel:"},
        {now + "[code=49] quiet", std::nullopt},
        {now + "[peer] route delete -net 10.8.0.0 in a control message", std::nullopt},
        {now + "route delete -net 10.8.0.0 [PUSH-OPTIONS]", std::nullopt},
        // Bytes of any value before the text.
        {now + std::string("a\0b\xFF", 4) + "code=99", "code=99"},
        {now + "=_q/-fvgD=_q/-fvgD", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const KEZDOpenVPN::LineRule* rule = KEZDOpenVPN::matchingRule(c.line);
        if (c.rule) {
            // An assertion and not an expectation, since the next line reads through the pointer.
            ASSERT_NE(rule, nullptr);
            EXPECT_EQ(rule->line, *c.rule);
        } else {
            // The text after << is evaluated only when the check fails, that is when rule is not
            // null, so a passing case does not read through a null pointer.
            EXPECT_EQ(rule, nullptr) << rule->line;
        }
    }
    // A rule's text at every offset, up to and at the end of the line.
    for (size_t filler = 0; filler < 40; ++filler) {
        // With a 20-character prefix and 0 to 39 filler characters, the text starts at each offset
        // from 20 to 59, which covers a search that might treat some positions or the tail of the
        // line differently.
        for (std::string_view text : {"net_route_v4_del", "code=101", "Data Channel:"}) {
            const std::string line = now + std::string(filler, 'x') + std::string(text);
            SCOPED_TRACE(line);
            const KEZDOpenVPN::LineRule* rule = KEZDOpenVPN::matchingRule(line);
            ASSERT_NE(rule, nullptr);
            EXPECT_EQ(rule->line, text);
            // Without its last character the text is no longer complete, as in "Data Channel"
            // without the colon, so a partial match at the end of the line must not count.
            EXPECT_EQ(KEZDOpenVPN::matchingRule(line.substr(0, line.size() - 1)), nullptr);
        }
    }
    // The Linux rows sit right after the rows they stand beside.
    std::vector<std::string_view> order;
    for (const auto& rule : KEZDOpenVPN::lineRules()) order.push_back(rule.line);
    // The order is part of the behaviour, because the first rule in it wins: a line with "code=99
    // code=49" gives code=49, which stands earlier. A rule that is added or moved must be entered
    // here at its place.
    EXPECT_EQ(order, (std::vector<std::string_view>{
                         "Initialization Sequence Completed", "Connection refused", "Cannot allocate TUN/TAP",
                         "Exiting due to fatal error", "Data Channel:", "Inactivity timeout", "OpenVPN CLIENT LIST",
                         "END", "route delete -net", "net_route_v4_del", "Closing TUN/TAP interface", "code=49",
                         "code=99", "code=101"}));
}

TEST(KEZDOpenVPNLinesTest, StatusNames) {
    // These numbers are the states that the other tests expect, such as 2, 3, 6 and 10. The cases
    // 12 and -1 show that a value outside the names keeps its number in the text.
    const std::vector<std::pair<int32_t, std::string>> cases{
        {0, "null"},      {1, "stopped"},    {2, "running"},          {3, "starting"},
        {4, "not started"}, {5, "running with issues"}, {6, "error"}, {7, "closed"},
        {8, "timed out"}, {9, "needs permission"}, {10, "stopping"},  {11, "cancelling"},
        {12, "Unknown (12)"}, {-1, "Unknown (-1)"},
    };
    for (const auto& [status, name] : cases) EXPECT_EQ(KEZDStringForStatus(status), name) << status;
}

// MARK: - What a rule does

TEST(KEZDOpenVPNLinesTest, StandardRulesSetAndAnnounceStates) {
    struct Case {
        std::string line;
        bool connectedFirst;
        std::vector<std::string> outcomes;
        int state;
    };
    const std::string now(kNewPrefix);
    // A new record is in state 3. The failure lines pass through 10 and announce it before they
    // settle on 6, whether or not the instance was connected. A second completion line finds state
    // 2 already set and announces nothing, while the "clients" lines leave the state as it was.
    const std::vector<Case> cases{
        {now + "Initialization Sequence Completed", false, {"status 2"}, 2},
        {now + "Initialization Sequence Completed", true, {}, 2},
        {now + "Connection refused", false, {"status 10", "status 6"}, 6},
        {now + "Cannot allocate TUN/TAP dev dynamically", true, {"status 10", "status 6"}, 6},
        {now + "Exiting due to fatal error", false, {"status 10", "status 6"}, 6},
        {now + "Data Channel: cipher 'AES-256-GCM'", true, {"clients"}, 2},
        {now + "Inactivity timeout (--ping-restart)", false, {"clients"}, 3},
        {now + "something else", false, {}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        LineHarness h;
        if (c.connectedFirst) h.connect();
        h.feed(c.line);
        // The line is handed on whole and once, also when no rule matches it, as with "something
        // else".
        EXPECT_EQ(h.recorder.lines, std::vector<std::string>{c.line});
        EXPECT_EQ(h.recorder.outcomes(), c.outcomes);
        EXPECT_EQ(h.state(), c.state);
    }
}

TEST(KEZDOpenVPNLinesTest, KillSwitchEvaluation) {
    const std::string now(kNewPrefix);
    struct Case {
        const char* name;
        bool trigger;
        bool connected;
        double at;  // arming periods after the start
        std::vector<std::string> lines;
        std::vector<std::string> outcomes;
        int state;
        std::optional<std::string> logged;
    };
    // A trip needs a running instance, the trigger on and more than one arming period: at exactly
    // 1.0 the drop is still reported without a trip. A drop sets state 6, so the next line of that
    // kind counts as expected and reports nothing. In the last case the instance runs again after
    // its drop, and the second removal is only logged as a repeat, leaving state 2. The logged
    // text names the rule, "route delete -net", and not the whole line with its address.
    const std::vector<Case> cases{
        {"20 s, trip", true, true, 2.0, {now + "route delete -net 10.8.0.0"}, {"drop trip"}, 6,
         "Advising ctl to trip kill switch in response to line: route delete -net"},
        {"20 s, then a repeat", true, true, 2.0, {now + "route delete -net 10.8.0.0", now + "(code=49)"},
         {"drop trip"}, 6, "Expecting disconnection, so we won't trigger kill switch"},
        {"5 s", true, true, 0.5, {now + "net_route_v4_del: 0.0.0.0/1"}, {"drop"}, 6,
         "Not triggering kill switch, because we're within the first 10 seconds"},
        {"5 s, only one drop", true, true, 0.5, {now + "net_route_v4_del: a", now + "net_route_v4_del: b"},
         {"drop"}, 6, std::nullopt},
        {"trigger off", false, true, 2.0, {now + "Closing TUN/TAP interface"}, {"drop"}, 6,
         "Instance's killswitchtrigger key is off, so we won't trigger kill switch"},
        {"starting", true, false, 2.0, {now + "Network is unreachable (code=101)"}, {}, 3,
         "Expecting disconnection, so we won't trigger kill switch"},
        {"starting, early", true, false, 0.5, {now + "(code=99)"}, {}, 3, std::nullopt},
        {"exactly at the arming", true, true, 1.0, {now + "Closing TUN/TAP interface"}, {"drop"}, 6, std::nullopt},
        {"running again after a drop", true, true, 2.0,
         {now + "net_route_v4_del: a", now + "Initialization Sequence Completed", now + "net_route_v4_del: b"},
         {"drop trip", "status 2"}, 2, "Repeat: Not triggering kill switch in response to line: net_route_v4_del"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the harness, so that it is already watching when the record is added and the
        // first line is read.
        twktest::LogWatcher log;
        LineHarness h(c.trigger);
        if (c.connected) h.connect();
        h.at(c.at);
        for (const auto& line : c.lines) h.feed(line);
        EXPECT_EQ(h.recorder.outcomes(), c.outcomes);
        EXPECT_EQ(h.state(), c.state);
        // A case without a text makes no claim about the log; it does not mean that nothing was
        // logged.
        if (c.logged) {
            EXPECT_TRUE(log.waitForLine(*c.logged));
        }
    }
}

TEST(KEZDOpenVPNLinesTest, PushedIPv6AddressAndGateway) {
    // Ends with the opening quote of the control message. Each case supplies the closing one, or
    // leaves it out on purpose.
    const std::string push = std::string(kNewPrefix) + "PUSH: Received control message: '";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string ip, gw;
    };
    // Address and gateway are taken together or not at all: without a gateway both stay "none",
    // and an address that cannot be parsed also clears the pair from an earlier push. A message
    // without its closing quote is ignored, and inside an open client list the push line is not
    // read for addresses.
    const std::vector<Case> cases{
        {"example",
         {push + "PUSH_REPLY,route-gateway 10.8.0.1,ifconfig-ipv6 fd00::1000/64 fd00::1,ifconfig 10.8.0.2 "
                 "255.255.255.0'"},
         "fd00::1000/64", "fd00::1"},
        {"no gateway", {push + "PUSH_REPLY,ifconfig-ipv6 fd00::1000/64'"}, "none", "none"},
        {"a later push replaces", {push + "ifconfig-ipv6 fd00::1/64 fd00::2'", push + "ifconfig-ipv6 fd01::5/80 fd01::6'"},
         "fd01::5/80", "fd01::6"},
        {"unparsable clears", {push + "ifconfig-ipv6 fd00::1/64 fd00::2'", push + "ifconfig-ipv6 nope fd00::2'"},
         "none", "none"},
        {"not closed", {push + "ifconfig-ipv6 fd00::1/64 fd00::2"}, "none", "none"},
        {"inside a client list", {std::string(kNewPrefix) + "OpenVPN CLIENT LIST", push + "ifconfig-ipv6 fd00::1/64 fd00::2'"},
         "none", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineHarness h;
        for (const auto& line : c.lines) h.feed(line);
        // The address is printed with its prefix length and the gateway without one, as in
        // "fd00::1000/64" and "fd00::1".
        EXPECT_EQ(addressText(h.runner->ipv6_ip()), c.ip);
        EXPECT_EQ(addressText(h.runner->ipv6_gw()), c.gw);
    }
}

// MARK: - Client lists

std::vector<std::string> clientListBlock(const std::string& prefix, const std::string& date) {
    // The client table has five columns and the routing table four. They share Common Name and
    // Real Address, so joining them for client1 gives 5 + 4 - 2 = 7 keys. The dates contain no
    // comma and so stay one field.
    std::vector<std::string> rows{"OpenVPN CLIENT LIST",
                                  "Updated," + date,
                                  "Common Name,Real Address,Bytes Received,Bytes Sent,Connected Since",
                                  "client1,198.51.100.7:50000,1000,2000," + date,
                                  "ROUTING TABLE",
                                  "Virtual Address,Common Name,Real Address,Last Ref",
                                  "10.8.0.6,client1,198.51.100.7:50000,Thu Jun 18 08:12:00 2015",
                                  "GLOBAL STATS",
                                  "Max bcast/mcast queue length,0",
                                  "END"};
    // Each row gets the prefix, not just the first, so the reader has to strip it from the data
    // rows as well as from the rows that open and close the block.
    for (auto& row : rows) row = prefix + row;
    return rows;
}

TEST(KEZDOpenVPNLinesTest, ClientListBlockGivesOneEntryWithSevenKeys) {
    struct Case {
        const char* name;
        std::string prefix;
        std::string date;
    };
    const std::vector<Case> cases{
        {"25-character prefixes", std::string(kOldPrefix), "Thu Jun 18 08:00:00 2015"},
        {"2.6 prefixes", std::string(kNewPrefix), "2026-12-17 00:57:21"},
        {"2.6 prefixes with microseconds", "2026-12-17 00:57:21 us=42 ", "2026-12-17 00:57:21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ScopedTimeScale unscaled(1.0);  // the query's time-out must not end it first
        LineHarness h;
        std::optional<std::pair<ErrorPtr, Value>> reply;
        // Asked before the first line is fed, so that the query is waiting when the block ends.
        // The END line answers it within feed(), which is why the reply can be checked right after
        // the loop.
        h.runner->connectedClientsWithReply([&](ErrorPtr error, Value clients) { reply.emplace(error, clients); });
        for (const auto& line : clientListBlock(c.prefix, c.date)) {
            h.feed(line);
            // Checked just after the opening row, while the block is still open; the flag must be
            // false again once END was read.
            if (line.ends_with("OpenVPN CLIENT LIST")) {
                EXPECT_EQ(h.values()["reading_client_list"], true);
            }
        }
        // Stops here when no reply came, because the lines below read the optional.
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->first);
        // Values stay text: the byte counts are "1000" and "2000", not numbers.
        Value expected = Value::array({Value{{"Common Name", "client1"},
                                             {"Real Address", "198.51.100.7:50000"},
                                             {"Bytes Received", "1000"},
                                             {"Bytes Sent", "2000"},
                                             {"Connected Since", c.date},
                                             {"Virtual Address", "10.8.0.6"},
                                             {"Last Ref", "Thu Jun 18 08:12:00 2015"}}});
        EXPECT_EQ(reply->second, expected);
        EXPECT_EQ(h.values()["reading_client_list"], false);
        EXPECT_EQ(h.values()["line_buffer_client_list"], Value::array());
        // Reading a block makes no delegate call other than the one for each line; the clients go
        // to the query's reply.
        EXPECT_TRUE(h.recorder.outcomes().empty());
    }
}

TEST(KEZDOpenVPNLinesTest, EndWithoutBlockAndUnknownUUID) {
    twktest::LogWatcher log;
    LineHarness h;
    // No block is open, so END must leave the flag off and just log its message.
    h.feed(std::string(kNewPrefix) + "END");
    EXPECT_EQ(h.values()["reading_client_list"], false);
    EXPECT_TRUE(log.waitForLine("Unexpectedly, it looks like we're seeing the end of a client listing."));

    // A block without a query: the list is dropped, the collection emptied.
    for (const auto& line : clientListBlock(std::string(kNewPrefix), "2026-12-17 00:57:21")) h.feed(line);
    EXPECT_EQ(h.values()["line_buffer_client_list"], Value::array());

    // Drops the lines fed so far, so that the comparison below sees the unknown record's line
    // alone.
    h.recorder.clear();
    // A line for an unknown record is still handed to the delegate, but the completion text in it
    // changes no state and announces nothing.
    h.runner->readLineForUUID(std::string(kNewPrefix) + "Initialization Sequence Completed", "NOT-A-RECORD");
    EXPECT_EQ(h.recorder.lines, std::vector<std::string>{std::string(kNewPrefix) + "Initialization Sequence Completed"});
    EXPECT_TRUE(h.recorder.outcomes().empty());
    EXPECT_TRUE(log.waitForLine("KEZDOpenVPN read a line for unknown uuid NOT-A-RECORD"));
}

// MARK: - Real output replayed

std::vector<std::string> captureLines(const fs::path& file) {
    // A file that cannot be opened gives an empty list and no error here, so the callers check
    // that lines came back.
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("## ") || line.empty()) continue;  // the capture's own notes
        lines.push_back(line);
    }
    return lines;
}

const fs::path kCaptures = fs::path(TWK_SOURCE_DIR) / "tests/fixtures/openvpn-2.6-linux";

// Repeats the whole sequence and not each item: {"a", "b"} twice gives a, b, a, b.
std::vector<std::string> repeated(std::vector<std::string> items, int times) {
    std::vector<std::string> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), items.begin(), items.end());
    return out;
}

TEST(KEZDOpenVPNLinesTest, SharedCapturesReplay) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // replayed one after the other
        bool connected;                  // state 2 before the replay
        bool armed;                      // killswitchtrigger
        double at;                       // arming periods after the start
        bool stopFirst;                  // stopInstanceWithUUID before the replay
        std::vector<std::string> outcomes;
        int state;
        std::string ip, gw;
    };
    // Four pairs, one "clients" and seven more pairs make 8 + 1 + 14 = 23 events. A failure line
    // announces 10 and then 6 again although the instance is already in state 6, so repeated
    // failures are not merged.
    std::vector<std::string> sigkill = repeated({"status 10", "status 6"}, 4);
    sigkill.push_back("clients");
    for (const auto& e : repeated({"status 10", "status 6"}, 7)) sigkill.push_back(e);
    // In the client SIGTERM rows the one "status 10" comes from the stop call; the lines of the
    // exit add no drop, because a disconnection is expected by then. The relay row connects and
    // drops with the clock at 2.0 periods throughout and still trips, which shows that arming
    // counts from the making of the record and not from the connection.
    const std::vector<Case> cases{
        {"udp connect", {"sample-udp-connect.txt"}, false, true, 2.0, false, {"status 2", "clients"}, 2,
         "fd42::1000/64", "fd42::1"},
        {"tcp connect", {"sample-tcp-connect.txt"}, false, true, 2.0, false, {"status 2", "clients"}, 2,
         "fd42:0:0:1::1000/64", "fd42:0:0:1::1"},
        {"server SIGTERM, armed", {"sample-udp-server-sigterm.txt"}, true, true, 2.0, false,
         {"drop trip", "status 10", "status 6"}, 6, "none", "none"},
        {"server SIGTERM, not armed", {"sample-udp-server-sigterm.txt"}, true, false, 2.0, false,
         {"drop", "status 10", "status 6"}, 6, "none", "none"},
        {"server SIGTERM, early", {"sample-udp-server-sigterm.txt"}, true, true, 0.5, false,
         {"drop", "status 10", "status 6"}, 6, "none", "none"},
        {"server SIGKILL", {"sample-udp-server-sigkill.txt"}, true, true, 2.0, false, sigkill, 6, "none", "none"},
        {"udp client SIGTERM", {"sample-udp-client-sigterm.txt"}, true, true, 2.0, true, {"status 10"}, 10, "none",
         "none"},
        {"udp client SIGTERM, no server", {"sample-udp-client-sigterm-noserver.txt"}, true, true, 2.0, true,
         {"status 10"}, 10, "none", "none"},
        {"tcp client SIGTERM", {"sample-tcp-client-sigterm.txt"}, true, true, 2.0, true, {"status 10"}, 10, "none",
         "none"},
        {"relay lost, then back",
         {"sample-tcp-connect.txt", "sample-tcp-relay-loss.txt", "sample-tcp-connect.txt"},
         false,
         true,
         2.0,
         false,
         {"status 2", "clients", "drop trip", "status 2", "clients"},
         2,
         "fd42:0:0:1::1000/64",
         "fd42:0:0:1::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineHarness h(c.armed);
        if (c.connected) h.connect();
        h.at(c.at);
        // After connect(), which would clear the event, and before the lines, so that the rules
        // already see a stop under way.
        if (c.stopFirst) {
            EXPECT_FALSE(h.runner->stopInstanceWithUUID(h.uuid));
        }
        size_t fed = 0;
        for (const auto& file : c.files) {
            auto lines = captureLines(kCaptures / file);
            // Keeps a missing or empty capture from passing as a replay in which nothing happened.
            ASSERT_FALSE(lines.empty()) << file;
            for (const auto& line : lines) {
                h.feed(line);
                ++fed;
            }
        }
        // connect() cleared its own line, so the count covers exactly the replayed ones: none is
        // swallowed, whatever rule it matches.
        EXPECT_EQ(h.recorder.lines.size(), fed);
        EXPECT_EQ(h.recorder.outcomes(), c.outcomes);
        EXPECT_EQ(h.state(), c.state);
        EXPECT_EQ(addressText(h.runner->ipv6_ip()), c.ip);
        EXPECT_EQ(addressText(h.runner->ipv6_gw()), c.gw);
    }
}

// Text the server chose (pushed options, echo, AUTH and control messages, its certificate's name) never
// drives the state: an armed, starting instance stays starting and nothing is tripped; each line is
// still handed on.
TEST(KEZDOpenVPNLinesTest, ServerChosenTextDrivesNothing) {
    const auto lines = captureLines(fs::path(TWK_SOURCE_DIR) / "tests/fixtures/openvpn/hostile-server-push.txt");
    // Fixes the size of the fixture, since a missing or shortened file would let the loops below
    // pass with little or nothing checked.
    ASSERT_EQ(lines.size(), 9u);
    for (const auto& line : lines) EXPECT_EQ(KEZDOpenVPN::matchingRule(line), nullptr) << line;
    for (bool running : {false, true}) {
        SCOPED_TRACE(running);
        LineHarness h(true);
        // Sixty periods is far past arming, so a line wrongly taken for a drop would show as a
        // trip and not be hidden by the early phase.
        h.at(60.0);
        if (running) h.feed(std::string(kNewPrefix) + "Initialization Sequence Completed");
        // The completion line is fed directly and not through connect(), so its "status 2" is
        // still recorded: the count is 1 when running and 0 when starting. The + 1 in the last
        // check is that same line.
        const size_t before = h.recorder.outcomes().size();
        for (const auto& line : lines) h.feed(line);
        EXPECT_EQ(h.recorder.outcomes().size(), before);
        EXPECT_EQ(h.state(), running ? 2 : 3);
        EXPECT_EQ(h.recorder.lines.size(), lines.size() + (running ? 1 : 0));
    }
}

// A client-list block is bounded: lines past the bound are dropped, not collected.
TEST(KEZDOpenVPNLinesTest, ClientListCollectionIsBounded) {
    LineHarness h(false);
    h.feed(std::string(kNewPrefix) + "OpenVPN CLIENT LIST");
    // A thousand lines with 200 characters of text each come to at least 200,000 bytes, and no END
    // closes the block.
    for (int i = 0; i < 1000; ++i) h.feed(std::string(kNewPrefix) + std::string(200, 'c'));
    // Held in a variable because collected below is a reference into it.
    const Value all = h.values();
    const Value& collected = all["line_buffer_client_list"];
    EXPECT_LE(collected.size(), KEZDOpenVPN::kMaxClientListLines);
    size_t bytes = 0;
    for (const auto& line : collected) bytes += line.get<std::string>().size();
    EXPECT_LE(bytes, KEZDOpenVPN::kMaxClientListBytes);
    // Without this, a runner that collected nothing at all would meet both bounds.
    EXPECT_GT(collected.size(), 0u);
}

TEST(KEZDOpenVPNLinesTest, CommittedClientLogReplay) {
    fs::path file = fs::path(TWK_SOURCE_DIR) / "tests/fixtures/openvpn/client-2.6-verb3.log";
    if (!fs::exists(file)) GTEST_SKIP() << "no committed log at " << file;
    LineHarness h(true);
    h.at(2.0);
    // Through the byte splitter, in uneven chunks.
    std::string text = twk::test::slurp(file);
    // The search includes the line feed, so that the first part fed below ends with a complete
    // line and the state can be checked before the rest goes in.
    size_t connectedAt = text.find("Initialization Sequence Completed\n");
    ASSERT_NE(connectedAt, std::string::npos);
    connectedAt += std::string_view("Initialization Sequence Completed\n").size();
    auto feed = [&](size_t from, size_t to) {
        // Cuts the text every 777 bytes without regard to line ends, so the runner must join a
        // line from two chunks. The last chunk is shorter: 1000 bytes would go in as 777 and 223.
        for (size_t at = from; at < to; at += 777) {
            std::string_view chunk = std::string_view(text).substr(at, std::min<size_t>(777, to - at));
            h.runner->parseDataForUUID({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()}, h.uuid);
        }
    };
    feed(0, connectedAt);
    EXPECT_EQ(h.state(), 2);
    EXPECT_EQ(h.recorder.outcomes(), std::vector<std::string>{"status 2"});
    // An assertion, because the checks below read through the address.
    ASSERT_TRUE(h.runner->ipv6_ip());
    auto net = QVIPAddress::addressWithString("fd00:8::/64");
    ASSERT_TRUE(net);
    EXPECT_TRUE(net->containsAddress(*h.runner->ipv6_ip())) << h.runner->ipv6_ip()->stringValue();
    EXPECT_EQ(h.runner->ipv6_ip()->netmask(), 64);

    // What follows the connection: when the log goes on to the client's end, its routes' removal is
    // the one drop, tripping the armed kill switch; otherwise the instance is still running.
    feed(connectedAt, text.size());
    std::vector<std::string> outcomes = h.recorder.outcomes();
    std::erase(outcomes, "clients");  // "Data Channel:" lines
    // Searches from the connection onwards, so that a route removal logged before it does not
    // select this branch.
    if (text.find("net_route_v4_del", connectedAt) != std::string::npos) {
        // "status 2" is still in the list because nothing was cleared. The drop moves the instance
        // to state 6 without a status call of its own, so "drop trip" stands alone after it.
        EXPECT_EQ(outcomes, (std::vector<std::string>{"status 2", "drop trip"}));
        EXPECT_EQ(h.state(), 6);
    } else {
        EXPECT_EQ(outcomes, std::vector<std::string>{"status 2"});
        EXPECT_EQ(h.state(), 2);
    }
}

}  // namespace
