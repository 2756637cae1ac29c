// Per-connection VPN logs: display order, notifications, printed forms, the cap and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/TWKVPNLog.hpp"
#include "platform/dispatch.hpp"
#include "platform/notifications.hpp"
#include "platform/uuid.hpp"

namespace {

using platform::UUID;
using Seconds = std::chrono::seconds;

constexpr double kWait = 10;
const platform::Date kStart = platform::Date(Seconds(1589706221));  // 2020-05-17 09:03:41 UTC

// A clock the test sets; or, stepping, one second later at every reading.
class TestClock {
public:
    // Returns the value from before the step: when stepping from kStart, the first reading is
    // 09:03:41 and the second 09:03:42.
    platform::Date now() {
        std::lock_guard guard(mutex_);
        platform::Date value = now_;
        if (stepping_) now_ += Seconds(1);
        return value;
    }
    void set(platform::Date value) {
        std::lock_guard guard(mutex_);
        now_ = value;
    }
    void setStepping(bool stepping) {
        std::lock_guard guard(mutex_);
        stepping_ = stepping;
    }
    // The function refers to this clock, so the clock must outlive the log that uses it. The tests
    // declare it before the log, which destroys it after.
    TWKVPNLog::Clock function() {
        return [this] { return now(); };
    }

private:
    std::mutex mutex_;
    platform::Date now_ = kStart;
    bool stepping_ = false;
};

// Gives a stable UUID for a small number, so failures are easy to read: 1 becomes
// E621E1F8-C36C-495A-93FC-0000000000A1.
UUID uuidNumber(int n) {
    return *UUID::fromString(fmt::format("E621E1F8-C36C-495A-93FC-{:012X}", 0xA0 + n));
}

// A line feed at the very end adds no empty entry, and empty text gives an empty list.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Collects the log-list notifications of one log.
class ListNotes {
public:
    explicit ListNotes(const TWKVPNLog& log)
        : token_(platform::NotificationCenter::defaultCenter().addObserver(
              std::string(kTWKLogListUpdatedNotification), &log, nullptr, [this](const platform::Notification& n) {
                  std::lock_guard guard(mutex_);
                  Note note;
                  // A log-list notification need not carry a UUID: the one from clear() has none,
                  // and the field then stays unset.
                  if (const UUID* uuid = n.userInfo.get<UUID>("uuid")) note.uuid = *uuid;
                  note.emptyUserInfo = n.userInfo.empty();
                  note.onMain = platform::dispatch::isMainThread();
                  // Recorded inside the observer, so it names the thread that delivered the
                  // notification; the clear() check compares it with the clearing thread.
                  note.thread = std::this_thread::get_id();
                  notes_.push_back(note);
              })) {}

    struct Note {
        std::optional<UUID> uuid;
        bool emptyUserInfo = false;
        bool onMain = false;
        std::thread::id thread;
    };
    // Returns a copy taken under the lock, so a test can walk through it while more notifications
    // arrive.
    std::vector<Note> notes() const {
        std::lock_guard guard(mutex_);
        return notes_;
    }
    size_t count() const { return notes().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<Note> notes_;
    // Declared last because members are initialised in this order: the mutex and the list must
    // exist before the observer is registered, as it may be called from then on.
    platform::Token token_;
};

// Steps of an order scenario: a line for connection n at a time (seconds after the start), a clear, or
// the expected UUIDs() answer as connection numbers.
struct LogAt {
    int connection;
    int second;
};
struct Clear {};
// An empty list is a real expectation, namely that UUIDs() returns nothing, as after a clear.
struct Expect {
    std::vector<int> connections;
};
using Step = std::variant<LogAt, Clear, Expect>;

struct OrderCase {
    const char* name;
    std::vector<Step> steps;
};

// The place of a connection is settled when UUIDs() first returns it. Connections new to that call
// are sorted by their last line, oldest first: lines at 3, 1 and 2 seconds for connections 1, 2
// and 3 give 2, 3, 1. A connection that appears after an earlier call goes in front of those
// already listed, and these keep their places however much they log later.
TEST(TWKVPNLog, DisplayOrder) {
    const std::vector<OrderCase> cases = {
        {"three first seen by one call: oldest last line first",
         {LogAt{1, 1}, LogAt{2, 2}, LogAt{3, 3}, Expect{{1, 2, 3}}}},
        {"sorted by last line, not by creation", {LogAt{1, 3}, LogAt{2, 1}, LogAt{3, 2}, Expect{{2, 3, 1}}}},
        {"a later connection goes in front",
         {LogAt{1, 1}, LogAt{2, 2}, LogAt{3, 3}, Expect{{1, 2, 3}}, LogAt{4, 4}, Expect{{4, 1, 2, 3}}}},
        {"an older connection logging again keeps its place",
         {LogAt{1, 1}, LogAt{2, 2}, Expect{{1, 2}}, LogAt{1, 9}, Expect{{1, 2}}, LogAt{3, 10}, Expect{{3, 1, 2}}}},
        {"cleared list", {LogAt{1, 1}, LogAt{2, 2}, Expect{{1, 2}}, Clear{}, Expect{{}}, LogAt{3, 3}, Expect{{3}}}},
        {"equal last-line times: the later-made connection counts as more recent",
         {LogAt{1, 5}, LogAt{2, 5}, LogAt{3, 5}, Expect{{1, 2, 3}}}},
        {"equal times across calls", {LogAt{1, 5}, Expect{{1}}, LogAt{2, 5}, Expect{{2, 1}}}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own clock and log, since listed places would otherwise carry over.
        TestClock clock;
        TWKVPNLog log(clock.function());
        for (const Step& step : c.steps) {
            if (const auto* line = std::get_if<LogAt>(&step)) {
                // The log has to read the clock while the line is being logged: by the time
                // UUIDs() is called, the clock shows only the second of the latest step.
                clock.set(kStart + Seconds(line->second));
                log.logLine(fmt::format("line at {}", line->second), uuidNumber(line->connection));
            } else if (std::holds_alternative<Clear>(step)) {
                log.clear();
            } else {
                std::vector<UUID> expected;
                for (int n : std::get<Expect>(step).connections) expected.push_back(uuidNumber(n));
                // This call is a step of the scenario and not just a look at it. Two connections
                // with equal times come out as 1, 2 when first listed together, but as 2, 1 when a
                // call in between has already listed 1. Adding or removing an Expect can change
                // the later answers.
                EXPECT_EQ(log.UUIDs(), expected);
            }
        }
    }
    // Runs what the logs queued on the main queue, so that it is not left over for the next test.
    platform::dispatch::drainMain();
}

// The window asks for the list right after the first line, before the log's batch has run.
TEST(TWKVPNLog, FreshLogIsListedAtOnce) {
    TWKVPNLog log;
    const UUID uuid = UUID::random();
    log.logLine("first", uuid);
    EXPECT_EQ(log.UUIDs(), std::vector<UUID>{uuid});
    log.logLine("first of another", uuidNumber(1));
    // The first call has already listed the random UUID, so the new connection goes in front of
    // it.
    EXPECT_EQ(log.UUIDs(), (std::vector<UUID>{uuidNumber(1), uuid}));
    ASSERT_NE(log.eventLogForUUID(uuid), nullptr);
    // Asking for an unknown connection returns null, while one that has logged is found even
    // before its batch has run.
    EXPECT_EQ(log.eventLogForUUID(uuidNumber(2)), nullptr);
    platform::dispatch::drainMain();
}

TEST(TWKVPNLog, Notifications) {
    TWKVPNLog log;
    ListNotes notes(log);
    const UUID a = uuidNumber(1);
    const UUID b = uuidNumber(2);

    log.clear();
    EXPECT_EQ(notes.count(), 0u) << "clear without logs posts nothing";

    log.logLine("one", a);
    EXPECT_EQ(notes.count(), 0u) << "posted later, on the main queue";
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return notes.count() == 1; }, kWait));
    // Only the first line of a connection changes the list, so these three lines add one
    // notification, for the second connection.
    log.logLine("two", a);
    log.logLine("three", a);
    log.logLine("one", b);
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return notes.count() == 2; }, kWait));
    // Waiting stops as soon as the count is 2. Draining afterwards gives a surplus notification
    // the chance to arrive before the count is checked again.
    platform::dispatch::drainMain();
    std::vector<ListNotes::Note> seen = notes.notes();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].uuid, a);
    EXPECT_EQ(seen[1].uuid, b);
    for (const auto& note : seen) EXPECT_TRUE(note.onMain);

    std::thread::id clearingThread;
    size_t countWhenClearReturned = 0;
    std::thread clearer([&] {
        clearingThread = std::this_thread::get_id();
        log.clear();
        // Read on the clearing thread, before the main queue can be pumped, so a notification put
        // off to the main queue would be missed here. The join below makes both plain variables
        // readable without a lock.
        countWhenClearReturned = notes.count();
    });
    clearer.join();
    seen = notes.notes();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(countWhenClearReturned, 3u) << "clear posts synchronously";
    EXPECT_TRUE(seen[2].emptyUserInfo);
    EXPECT_EQ(seen[2].thread, clearingThread);
    EXPECT_TRUE(log.UUIDs().empty());

    // The log is already empty, so this second clear must post nothing, and the count stays at 3.
    log.clear();
    platform::dispatch::drainMain();
    EXPECT_EQ(notes.count(), 3u);
}

TEST(TWKVPNLog, PrintedForms) {
    TestClock clock;
    // Every reading moves the clock on by one second, so the timestamps also show how often it was
    // read. The four lines get :41, :42, :43 and :44; the prints in between must not read it, or
    // the later stamps would shift.
    clock.setStepping(true);
    TWKVPNLog log(clock.function());
    // Given in lower case on purpose: the printed header shows the UUID in capitals.
    const UUID a = *UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    const UUID b = *UUID::fromString("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");

    EXPECT_EQ(log.printedLog(), "");
    // An unknown connection gives no value, while printing the whole log without connections gives
    // an empty string.
    EXPECT_EQ(log.printedLogForUUID(a), std::nullopt);

    log.logLine("line one", a);
    log.logLine("line two", a);
    // Read at once, before the batch delay: the print flushes the log.
    EXPECT_EQ(log.printedLogForUUID(a), "2020-05-17 09:03:41 +0000\tline one\n2020-05-17 09:03:42 +0000\tline two");
    EXPECT_EQ(log.printedLogForUUID(b), std::nullopt);

    // The tab inside the text is kept. Whoever reads a printed line back has to split at the first
    // tab, the one after the timestamp.
    log.logLine("other\tline", b);
    log.logLine("line three", a);
    // The connection that logged first is printed first, although its last line (:44) is later
    // than the other's (:43). By the DisplayOrder cases UUIDs() would put the other one first, so
    // the two orders must not be confused.
    EXPECT_EQ(log.printedLog(),
              "\n------- BEGIN LOG FOR E621E1F8-C36C-495A-93FC-0C247A3E6E5F -------\n"
              "2020-05-17 09:03:41 +0000\tline one\n"
              "2020-05-17 09:03:42 +0000\tline two\n"
              "2020-05-17 09:03:44 +0000\tline three\n"
              "-------\n"
              "\n------- BEGIN LOG FOR 0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D -------\n"
              "2020-05-17 09:03:43 +0000\tother\tline\n"
              "-------\n");
    platform::dispatch::drainMain();
}

// The lines the helper pushes for a real OpenVPN 2.6 run come back verbatim and in order.
TEST(TWKVPNLog, OpenVPNOutputVerbatim) {
    // Opened in binary mode so that no line ending is translated before the comparison.
    std::ifstream in(std::string(TWK_SOURCE_DIR) + "/tests/fixtures/openvpn/client-2.6-verb3.log", std::ios::binary);
    ASSERT_TRUE(in.good());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Guards against a fixture that was cut short, with which the comparison below would still
    // pass.
    ASSERT_EQ(lines.size(), 71u);

    TWKVPNLog log;
    const UUID uuid = UUID::random();
    for (const std::string& line : lines) log.logLine(line, uuid);
    std::optional<std::string> printed = log.printedLogForUUID(uuid);
    ASSERT_TRUE(printed);
    std::vector<std::string> back;
    for (const std::string& line : split(*printed)) {
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        back.push_back(line.substr(tab + 1));
    }
    EXPECT_EQ(back, lines);
    platform::dispatch::drainMain();
}

TEST(TWKVPNLog, KeepsTheLast10000Lines) {
    TWKVPNLog log;
    const UUID uuid = UUID::random();
    for (int i = 0; i < 10005; ++i) log.logLine(fmt::format("line {}", i), uuid);
    std::optional<std::string> printed = log.printedLogForUUID(uuid);
    ASSERT_TRUE(printed);
    std::vector<std::string> lines = split(*printed);
    ASSERT_EQ(lines.size(), 10000u);
    for (size_t i = 0; i < lines.size(); ++i) {
        // The leading tab ties the match to the start of the logged text, right after the
        // timestamp.
        const std::string expected = fmt::format("\tline {}", i + 5);
        ASSERT_TRUE(lines[i].ends_with(expected)) << i << ": " << lines[i];
    }
    platform::dispatch::drainMain();
}

// Eight threads write to four shared connections while this thread lists and prints. Each
// connection receives 8 * 250 = 2000 lines, well below the cap of 10000, so a missing line cannot
// be put down to trimming.
TEST(TWKVPNLog, ConcurrentLoggingAndReading) {
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 1000;
    constexpr int kConnections = 4;
    TWKVPNLog log;
    std::vector<UUID> uuids;
    for (int i = 0; i < kConnections; ++i) uuids.push_back(uuidNumber(i));

    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The line number picks the connection: number 6 goes to 6 % 4 = 2. Thread and number
            // are written into the text so that the check can sort the lines out again.
            for (int i = 0; i < kLinesPerThread; ++i) log.logLine(fmt::format("t{} n{}", t, i), uuids[i % kConnections]);
            running.fetch_sub(1);
        });
    }
    size_t reads = 0;
    // The second condition ensures at least one read even if all the writers finish before the
    // loop starts.
    while (running.load() > 0 || reads == 0) {
        std::vector<UUID> listed = log.UUIDs();
        // Only an upper bound holds here, since some connections may not have logged yet; the
        // exact number is checked after the join.
        EXPECT_LE(listed.size(), static_cast<size_t>(kConnections));
        (void)log.printedLog();
        ++reads;
    }
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(log.UUIDs().size(), static_cast<size_t>(kConnections));
    for (int c = 0; c < kConnections; ++c) {
        SCOPED_TRACE(c);
        std::optional<std::string> printed = log.printedLogForUUID(uuids[c]);
        ASSERT_TRUE(printed);
        // Lines of different threads may mix in any order, so they are grouped by thread and only
        // the order within each group is compared.
        std::map<int, std::vector<int>> perThread;
        for (const std::string& line : split(*printed)) {
            int t = -1;
            int n = -1;
            ASSERT_EQ(std::sscanf(line.substr(line.find('\t') + 1).c_str(), "t%d n%d", &t, &n), 2) << line;
            perThread[t].push_back(n);
        }
        ASSERT_EQ(perThread.size(), static_cast<size_t>(kThreads));
        for (const auto& [t, numbers] : perThread) {
            std::vector<int> expected;
            // Connection 1, for example, must hold 1, 5, 9 and so on up to 997 from every thread;
            // a lost, doubled or swapped line breaks the equality.
            for (int i = c; i < kLinesPerThread; i += kConnections) expected.push_back(i);
            EXPECT_EQ(numbers, expected) << "thread " << t;
        }
    }
    platform::dispatch::drainMain();
}

}  // namespace
