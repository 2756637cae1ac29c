/*
 * Checks an event log that collects events in a pool and, in a later pass, appends them to a file,
 * echoes them to the console and keeps the newest in memory. Tests built on the shared fixture get
 * a temporary folder plus process-wide sinks that record console and unified-log output under one
 * mutex. A test sets path and destination, logs events, brings on a pass with flush() or by
 * waiting for the pool delay, and then compares file, memory and captured lines. Reading the file
 * or events() before such a pass would miss what is still in the pool. Later tests shorten the
 * file by bytes or lines, including while other threads log, and follow the notifications.
 */
#include "quarvel/QVEventLog.hpp"

#include "test_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/notifications.hpp"
#include "platform/oslog.hpp"
#include "platform/value.hpp"
#include "quarvel/QVLog.hpp"

// Reaches the log's private parts for tests.
class QVEventLogTestPeer {
public:
    // Hands out the log's own mutex by reference, so a test that locks it makes the log's passes
    // and shortening calls wait for real.
    static std::timed_mutex& logFileLock(QVEventLog& log) { return log.logFileLock_; }
    // Returns the queue pointer by value. A test can keep its copy and go on using the queue after
    // the log is destroyed.
    static platform::dispatch::QueuePtr eventPoolQueue(QVEventLog& log) { return log.eventPoolQueue_; }
};

namespace {

namespace console = platform::console;
namespace dispatch = platform::dispatch;
using platform::ErrorPtr;
using platform::NotificationCenter;
using platform::OSLog;
using platform::OSLogType;
using std::filesystem::path;

constexpr double kWait = 10.0;  // generous bound for waits that should end at once
constexpr int32_t kFile = kQVLogDestinationFile;


using twk::test::modeOf;
using twk::test::put;
using twk::test::slurp;

// A final line feed adds no empty last entry: "a\nb\n" and "a\nb" both give {"a", "b"}, so tests
// that care about the last line end check the text with ends_with. Line feeds in a row do give
// empty entries: "\n\n" gives two.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // With no line feed left, the rest of the text is the last line. start then becomes size()
        // + 1, which also ends the loop.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Builds the expected timestamp apart from the log's own code, so comparing the two catches a
// wrong zone or layout.
std::string utcDescription(platform::Date date) {
    // Dates are cut down to the whole second first, because to_time_t itself may either round or
    // truncate. Rounding up would give a second that the log line doesn't show.
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // A four-digit year gives 25 characters plus the terminator, which fits in 32.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return text;
}

// "<yyyy-MM-dd HH:mm:ss +0000>\t<level name>\t<message>"; the message is returned.
std::optional<std::string> parseLogLine(std::string_view line) {
    // A 'd' in the shape stands for one digit, and other characters must match exactly. The digits
    // are not checked as a real date, so month 99 would pass.
    static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd +0000\t";
    if (line.size() < kShape.size()) return std::nullopt;
    for (size_t i = 0; i < kShape.size(); ++i) {
        const char c = line[i];
        if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return std::nullopt;
    }
    line.remove_prefix(kShape.size());
    // The first tab after the timestamp ends the level name. Later tabs belong to the message and
    // are returned with it.
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, tab);
    // Named levels must match in full, while a name starting with "LVL" is accepted whatever
    // follows, which covers levels without a name such as LVL32.
    if (name != "Debug" && name != "Notice" && name != "Warning" && name != "ERROR" && name != "StdErr" &&
        !name.starts_with("LVL")) {
        return std::nullopt;
    }
    // Returns an owned string, as the view points into the caller's line, which may be a
    // temporary.
    return std::string(line.substr(tab + 1));
}

// Events are shared and const. Comparing vectors of these pointers compares identity, so such
// checks prove that the log gave back the very objects it was handed, not equal copies.
std::shared_ptr<const QVEvent> event(int32_t level, std::string text) {
    return std::make_shared<const QVEvent>(level, std::move(text));
}

// Looks for an exact level and text anywhere in the list, whatever the order or number of matches.
bool containsEvent(const std::vector<std::shared_ptr<const QVEvent>>& events, int32_t level, std::string_view text) {
    for (const auto& e : events) {
        if (e->level() == level && e->string() == text) return true;
    }
    return false;
}

// The shared log's memory after a pass (shortening reports through QVLog).
std::vector<std::shared_ptr<const QVEvent>> sharedEvents() {
    QVEventLog::sharedEventLog().flush();
    return QVEventLog::sharedEventLog().events();
}

// Holds owned strings because the sink receives views that need not outlive its call.
struct OSLogEntry {
    OSLogType type;
    std::string subsystem;
    std::string category;
    std::string message;
};

// Captures console and unified-log output for one test. Passes may run on other threads, so the
// captured vectors are touched only under mutex_, and the accessors return copies or counts
// instead of references.
class QVEventLogTest : public testing::Test {
protected:
    void SetUp() override {
        logPath_ = dir_ / "test.log";
        // The sink is process-wide and captures this. It also receives lines that the shared log
        // or another log prints while the test runs.
        console::setSinkForTesting([this](std::string_view text) {
            std::lock_guard guard(mutex_);
            console_.emplace_back(text);
        });
        OSLog::setSinkForTesting([this](OSLogType type, int, std::string_view subsystem, std::string_view category,
                                        std::string_view message) {
            std::lock_guard guard(mutex_);
            osLog_.push_back({type, std::string(subsystem), std::string(category), std::string(message)});
        });
    }
    // Both sinks must be gone before the fixture's members are destroyed. A line printed later
    // would otherwise lock a dead mutex.
    void TearDown() override {
        console::setSinkForTesting(nullptr);
        OSLog::setSinkForTesting(nullptr);
    }

    std::vector<std::string> consoleLines() {
        std::lock_guard guard(mutex_);
        return console_;
    }
    // Counts lines equal to the whole text. Use the prefix form below when a line ends in
    // something variable, such as a system error.
    size_t consoleCount(std::string_view text) {
        std::lock_guard guard(mutex_);
        return static_cast<size_t>(std::count(console_.begin(), console_.end(), text));
    }
    size_t consoleCountStartingWith(std::string_view prefix) {
        std::lock_guard guard(mutex_);
        return static_cast<size_t>(std::count_if(console_.begin(), console_.end(),
                                                 [&](const std::string& l) { return l.starts_with(prefix); }));
    }
    std::vector<OSLogEntry> eventLogOSEntries() {
        std::lock_guard guard(mutex_);
        std::vector<OSLogEntry> out;
        for (const auto& e : osLog_) {
            // Other code may write to the unified log during a test, so entries are kept only if
            // both subsystem and category match.
            if (e.subsystem == "com.dovrekzo.Quarvel" && e.category == "QVLog") out.push_back(e);
        }
        return out;
    }
    // Lets a test that loops over cases count the output of one case alone.
    void clearCaptures() {
        std::lock_guard guard(mutex_);
        console_.clear();
        osLog_.clear();
    }

    void useFile(QVEventLog& log, const path& p) {
        log.setLogFilePath(p);
        log.setLogDestination(kFile);
    }
    // Passes then run only through flush(), so each console line is counted once.
    static void flushOnly(QVEventLog& log) { log.setPoolDelay(kWait * 10); }

    // Must stay declared before dir_, which is initialised from it, since members are built in
    // declaration order.
    twk::test::TempDir tmp_{"eventlog"};
    path dir_ = tmp_.path();
    path logPath_;
    std::mutex mutex_;
    std::vector<std::string> console_;
    std::vector<OSLogEntry> osLog_;
};

// --- Event log, file and batching ---

TEST_F(QVEventLogTest, OneBatchOpensTheFileOnceAndPostsOneChange) {
    // The file has to exist before a watch can be set on it, and creating it first keeps this open
    // out of the count.
    put(logPath_, "");
    // Non-blocking, so that the read loop below ends once the queued records are used up instead
    // of waiting for more.
    const int inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotifyFd, 0);
    ASSERT_GE(::inotify_add_watch(inotifyFd, logPath_.c_str(), IN_OPEN), 0);

    QVEventLog log;
    useFile(log, logPath_);
    // Half a second is ample for the three logEvent calls below to land in one batch.
    log.setPoolDelay(0.5);
    std::atomic<int> changed{0};
    platform::Token token = NotificationCenter::defaultCenter().addObserver(
        std::string(kQVEventsChangedNotification), &log, nullptr, [&](const platform::Notification& n) {
            EXPECT_TRUE(dispatch::isMainThread());
            EXPECT_EQ(n.object, &log);
            ++changed;
        });

    for (const char* text : {"one", "two", "three"}) log.logEvent(event(2, text));
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return changed.load() >= 1; }, kWait));
    // The predicate is never true, so this pumps for the full 0.3 seconds and gives an unwanted
    // second notification time to arrive.
    dispatch::pumpMainUntil([] { return false; }, 0.3);
    EXPECT_EQ(changed.load(), 1);

    int opens = 0;
    // The records are read in place through a cast pointer, so the buffer needs the alignment of
    // the struct.
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (char* p = buffer; p < buffer + n;) {
            auto* e = reinterpret_cast<struct inotify_event*>(p);
            if ((e->mask & IN_OPEN) != 0) ++opens;
            // Records vary in length: a fixed header is followed by len bytes of name. Stepping by
            // the header size alone would misread the next record whenever len isn't zero.
            p += sizeof(struct inotify_event) + e->len;
        }
    }
    ::close(inotifyFd);
    // Reading the file below opens it as well, so the count has to be finished before that.
    EXPECT_EQ(opens, 1);

    std::vector<std::string> messages;
    // A line that doesn't parse is kept with a "?" in front, so it fails the comparison and shows
    // up in the output.
    for (const auto& line : splitLines(slurp(logPath_))) messages.push_back(parseLogLine(line).value_or("?" + line));
    EXPECT_EQ(messages, (std::vector<std::string>{"one", "two", "three"}));
}

// A flush takes a batch before its timer fires; the timer then serves the next batch, which is
// still passed by itself (no flush) once its own time has come.
TEST_F(QVEventLogTest, BatchesAfterFlushesStillGetTheirTimedPass) {
    QVEventLog log;
    log.setPoolDelay(0.1);
    std::vector<std::string> expected;
    for (int round = 0; round < 3; ++round) {
        for (const std::string& text :
             std::vector<std::string>{fmt::format("flushed {}", round), fmt::format("timed {}", round)}) {
            log.logEvent(event(2, text));
            expected.push_back(text);
            // Only the first text of a round is flushed. The second has to wait for the pool
            // delay, while the timer started for the first may still be due.
            if (text.starts_with("flushed")) log.flush();
        }
        // After round 0 two events are expected, then four, then six. As nothing flushes the
        // second event of a round, the size is reached only through a timed pass.
        ASSERT_TRUE(dispatch::pumpMainUntil([&] { return log.events().size() == expected.size(); }, kWait)) << round;
    }
    std::vector<std::string> seen;
    for (const auto& e : log.events()) seen.push_back(e->string());
    EXPECT_EQ(seen, expected);
}

TEST_F(QVEventLogTest, LevelsReachFileConsoleAndUnifiedLogByDestination) {
    QVEventLog log;
    log.setLogFilePath(logPath_);
    log.setLogDestination(kQVLogDestinationFile | kQVLogDestinationConsole | kQVLogDestinationOSLog);
    // The threshold includes its own level: 4 is echoed to the console and 2 is not. It doesn't
    // limit the file, where the cases below expect a line for each level.
    log.setMinLogLevelForStdout(4);
    log.setMaxEvents(3);

    struct Case {
        int32_t level;
        std::string message;
        std::string name;
        std::string stored;  // message as kept
        std::optional<OSLogType> osType;
        bool echoed;
    };
    // Level 32 has no name and expects no unified-log entry, but still reaches the file and the
    // console as LVL32. In the last case the byte FF is not valid UTF-8 and is stored as EF BF BD,
    // the encoding of U+FFFD.
    const std::vector<Case> cases = {
        {1, "debug text", "Debug", "debug text", OSLogType::Default, false},
        {2, "notice text", "Notice", "notice text", OSLogType::Default, false},
        {4, "warning text", "Warning", "warning text", OSLogType::Error, true},
        {8, "error text", "ERROR", "error text", OSLogType::Fault, true},
        {16, "stderr text", "StdErr", "stderr text", OSLogType::Fault, true},
        {32, "odd level", "LVL32", "odd level", std::nullopt, true},
        {2, "first line\nsecond line", "Notice", "first line\nsecond line", OSLogType::Default, false},
        {2, "bad \xFF byte", "Notice", "bad \xEF\xBF\xBD byte", OSLogType::Default, false},
    };

    std::vector<std::shared_ptr<const QVEvent>> logged;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.message);
        clearCaptures();
        const std::string before = slurp(logPath_);
        auto e = event(c.level, c.message);
        // Checked before the event is logged, so the replacement of invalid bytes must happen when
        // the event is built.
        EXPECT_EQ(e->string(), c.stored);
        logged.push_back(e);
        log.logEvent(e);
        // The unified-log copy is written at once, on the calling thread.
        const auto entries = eventLogOSEntries();
        if (c.osType) {
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].type, *c.osType);
            EXPECT_EQ(entries[0].message, c.name + ": " + c.stored);
        } else {
            EXPECT_TRUE(entries.empty());
        }
        log.flush();

        const std::string file = slurp(logPath_);
        ASSERT_EQ(file.substr(0, before.size()), before);
        // Only what this pass added is compared, after making sure that the earlier content still
        // stands unchanged in front of it.
        const std::string appended = file.substr(before.size());
        EXPECT_EQ(appended, utcDescription(e->timestamp()) + "\t" + c.name + "\t" + c.stored + "\n");
        // Without escaping, a message keeps its own line feeds. "first line\nsecond line"
        // therefore adds two: one from the message and one that ends the record.
        EXPECT_EQ(static_cast<size_t>(std::count(appended.begin(), appended.end(), '\n')),
                  1 + static_cast<size_t>(std::count(c.stored.begin(), c.stored.end(), '\n')));
        EXPECT_TRUE(platform::utf8::isValid(file));

        // Counting by prefix also catches an echo under a wrong name or text, which the exact
        // count below would miss.
        EXPECT_EQ(consoleCountStartingWith("QVLog: "), c.echoed ? 1u : 0u);
        if (c.echoed) {
            EXPECT_EQ(consoleCount("QVLog: " + c.name + ": " + c.stored), 1u);
        }

        // The cap of 3 gives sizes 1, 2, 3 and then 3 for the remaining cases.
        EXPECT_EQ(log.events().size(), std::min<size_t>(logged.size(), 3));
    }
    // The cap keeps the newest.
    EXPECT_EQ(log.events(), (std::vector<std::shared_ptr<const QVEvent>>(logged.end() - 3, logged.end())));
    EXPECT_THAT(consoleLines(), testing::Not(testing::Contains(testing::HasSubstr("unable"))));
}

TEST_F(QVEventLogTest, LogLineShowsUTCAndTheLevelName) {
    // The test depends on the runner setting this zone. In a zone equal to UTC, the check against
    // local time at the end would prove nothing.
    ASSERT_STREQ(std::getenv("TZ"), "Asia/Kathmandu");
    auto e = event(2, "Shortened in 1.500000");
    EXPECT_THAT(e->logLineString(),
                testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000\tNotice\t"
                                      "Shortened in 1\\.500000"));
    EXPECT_EQ(e->logLineString(), utcDescription(e->timestamp()) + "\tNotice\tShortened in 1.500000");
    EXPECT_EQ(e->description(), "Notice: Shortened in 1.500000");

    // Local time here is 5:45 ahead, so a local rendering would show another clock time.
    std::time_t t = std::chrono::system_clock::to_time_t(e->timestamp());
    std::tm local{};
    ::localtime_r(&t, &local);
    char localText[32];
    std::strftime(localText, sizeof localText, "%Y-%m-%d %H:%M:%S", &local);
    // localText has no zone suffix, so it is compared as a prefix of the log line.
    EXPECT_FALSE(e->logLineString().starts_with(localText));

    // Only single known values have names. 3 is not split into 1 and 2 but printed as LVL3, and
    // negative levels keep their sign.
    for (const auto& [level, name] : std::vector<std::pair<int32_t, std::string>>{
             {1, "Debug"}, {2, "Notice"}, {4, "Warning"}, {8, "ERROR"}, {16, "StdErr"}, {0, "LVL0"}, {3, "LVL3"},
             {-1, "LVL-1"}}) {
        EXPECT_EQ(QVStringForLogLevel(level), name);
    }
}

TEST_F(QVEventLogTest, LogSafeEscapesControlCharacters) {
    // Line feed, tab and return get short escapes, and other control bytes become \x with two hex
    // digits. U+009B, encoded as C2 9B, is escaped byte by byte, while U+00E9, U+2028 and a lone
    // backslash pass unchanged. The fourth input gives its length of 13 because it holds a NUL,
    // and its literal is split so that "de" isn't read as part of the \x07 escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain text", "plain text"},
        {"a\nb", "a\\nb"},
        {"tab\tand\rreturn", "tab\\tand\\rreturn"},
        {std::string("nul\0bell\x07" "del\x7f", 13), "nul\\x00bell\\x07del\\x7f"},
        {"csi \xc2\x9b[2J", "csi \\xc2\\x9b[2J"},
        {"caf\xc3\xa9 \xe2\x80\xa8", "caf\xc3\xa9 \xe2\x80\xa8"},
        {"back\\slash", "back\\slash"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(QVLogSafe(in), out) << in;
}

// With escaping on, outside text that holds line ends stays on its event's one line.
TEST_F(QVEventLogTest, EscapingLogKeepsEachEventOnOneLine) {
    QVEventLog log;
    flushOnly(log);
    useFile(log, logPath_);
    log.setEscapesControlCharacters(true);
    // Unescaped, the part after the line feed would parse as an ERROR record of its own, and the
    // file would hold three lines instead of two.
    log.logEvent(event(1, "Refused client executable /tmp/x\n2026-01-01 00:00:00 +0000\tERROR\tforged"));
    log.logEvent(event(2, "second"));
    log.flush();
    const auto lines = splitLines(slurp(logPath_));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("\tDebug\tRefused client executable /tmp/x\\n2026-01-01 00:00:00 +0000\\tERROR\\tforged"))
        << lines[0];
}

TEST_F(QVEventLogTest, QVLogFormatsIntoTheSharedLog) {
    // The f format prints six decimals, hence 1.500000 below.
    QVLog(2, "Shortened in {:f}", 1.5);
    QVLog(8, "{} of {}", std::string("part"), 3);
    const auto events = sharedEvents();
    EXPECT_TRUE(containsEvent(events, 2, "Shortened in 1.500000"));
    EXPECT_TRUE(containsEvent(events, 8, "part of 3"));
}

TEST_F(QVEventLogTest, MemoryQueriesCompareLevelsUnsigned) {
    QVEventLog log;
    // Seen as unsigned, -1 is 4294967295 and ranks above every other level here. A signed
    // comparison would drop "c" from the query for 8 and return all four events for the query for
    // -1.
    std::vector<std::shared_ptr<const QVEvent>> all = {event(1, "a"), event(8, "b"), event(-1, "c"), event(16, "d")};
    for (const auto& e : all) log.logEvent(e);
    log.flush();
    EXPECT_EQ(log.events(), all);
    EXPECT_EQ(log.eventsGreaterThanOrEqualToLevel(8), (std::vector<std::shared_ptr<const QVEvent>>{all[1], all[2],
                                                                                                  all[3]}));
    EXPECT_EQ(log.eventsGreaterThanOrEqualToLevel(-1), (std::vector<std::shared_ptr<const QVEvent>>{all[2]}));
    std::string expected;
    for (const auto& e : all) expected += e->logLineString() + "\n";
    EXPECT_EQ(log.stringRepresentation(), expected);

    std::atomic<int> changed{0};
    platform::Token token = NotificationCenter::defaultCenter().addObserver(
        std::string(kQVEventsChangedNotification), &log, nullptr, [&](const platform::Notification&) { ++changed; });
    // The memory must be empty as soon as clear() returns. The notification is waited for
    // separately, by pumping the main thread.
    log.clear();
    EXPECT_TRUE(log.events().empty());
    EXPECT_TRUE(dispatch::pumpMainUntil([&] { return changed.load() == 1; }, kWait));
}

TEST_F(QVEventLogTest, MissingFoldersAreCreatedPrivately) {
    const path logPath = dir_ / "first" / "second" / "test.log";
    QVEventLog log;
    flushOnly(log);
    useFile(log, logPath);
    log.logEvent(event(2, "made"));
    log.flush();
    // Exact modes are compared, so a group or other bit left on either new folder or on the file
    // fails the test.
    EXPECT_EQ(modeOf(dir_ / "first"), 0700u);
    EXPECT_EQ(modeOf(dir_ / "first" / "second"), 0700u);
    EXPECT_EQ(modeOf(logPath), 0600u);
    EXPECT_EQ(parseLogLine(splitLines(slurp(logPath)).at(0)), "made");
    EXPECT_TRUE(consoleLines().empty());
}

TEST_F(QVEventLogTest, FolderThatCannotBeMadeCostsOnlyTheFileCopy) {
    // A regular file stands where a folder is needed, so creating "sub" below it must fail.
    put(dir_ / "plain", "a file");
    QVEventLog log;
    flushOnly(log);
    useFile(log, dir_ / "plain" / "sub" / "test.log");
    log.logEvent(event(2, "kept in memory"));
    log.flush();
    EXPECT_EQ(consoleCountStartingWith("Unable to prep log dir: "), 1u);
    EXPECT_EQ(consoleCount("QVLog unable to create log file"), 1u);
    EXPECT_EQ(consoleCount("QVLog unable to open log file"), 1u);
    // Losing the file copy must not lose the event itself.
    EXPECT_TRUE(containsEvent(log.events(), 2, "kept in memory"));
    EXPECT_EQ(slurp(dir_ / "plain"), "a file");
}

TEST_F(QVEventLogTest, LinkAtTheLogPathIsNeverFollowed) {
    const path target = dir_ / "target";
    put(target, "precious\n");
    // The link points at an existing file, so following it would append the log line to that file.
    // The log must refuse both to create and to open the path, and keep the event in memory only.
    ASSERT_EQ(::symlink(target.c_str(), logPath_.c_str()), 0);
    QVEventLog log;
    flushOnly(log);
    useFile(log, logPath_);
    log.logEvent(event(8, "attack"));
    log.flush();
    EXPECT_EQ(slurp(target), "precious\n");
    EXPECT_EQ(consoleCount("QVLog unable to create log file"), 1u);
    EXPECT_EQ(consoleCount("QVLog unable to open log file"), 1u);
    EXPECT_TRUE(containsEvent(log.events(), 8, "attack"));
}

TEST_F(QVEventLogTest, PathUnsetLeavesAConsoleLine) {
    QVEventLog log;
    flushOnly(log);
    // The file is chosen as destination but no path is set. The pass reports that once and still
    // moves the event into memory.
    log.setLogDestination(kFile);
    log.logEvent(event(2, "nowhere"));
    log.flush();
    EXPECT_EQ(consoleCount("QVLog log file unspecified"), 1u);
    EXPECT_EQ(consoleCount("QVLog unable to open log file"), 1u);
    EXPECT_TRUE(containsEvent(log.events(), 2, "nowhere"));
}

// Writers on 8 threads; each thread's lines must keep their order and no line may be torn.
class QVEventLogConcurrencyTest : public QVEventLogTest {
protected:
    static constexpr int kThreads = 8;
    static constexpr int kPerThread = 2000;

    void logFromThreads(QVEventLog& log) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop goes on changing it while the threads run.
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kPerThread; ++i) log.logEvent(event(2, fmt::format("t{} {}", t, i)));
            });
        }
        for (auto& th : threads) th.join();
        // Flushing after the joins makes sure that nothing is left in the pool when the file is
        // read.
        log.flush();
    }

    // Checks every line from `first` on; returns the (thread, sequence) pairs in file order.
    std::vector<std::pair<int, int>> checkLines(const std::vector<std::string>& lines, size_t first) {
        std::vector<std::pair<int, int>> seen;
        for (size_t i = first; i < lines.size(); ++i) {
            auto message = parseLogLine(lines[i]);
            // The extra %c detects trailing text. "t3 17" converts two fields and passes, while
            // "t3 17x" converts three and is reported as malformed.
            int t = -1, n = -1;
            char extra = 0;
            if (!message || std::sscanf(message->c_str(), "t%d %d%c", &t, &n, &extra) != 2 || t < 0 ||
                t >= kThreads || n < 0 || n >= kPerThread) {
                // Records the failure and goes on, so one bad line doesn't hide others.
                ADD_FAILURE() << "line " << i << " malformed: " << lines[i];
                continue;
            }
            seen.emplace_back(t, n);
        }
        return seen;
    }
};

TEST_F(QVEventLogConcurrencyTest, EachThreadsOrderIsKept) {
    QVEventLog log;
    useFile(log, logPath_);
    logFromThreads(log);
    const std::string text = slurp(logPath_);
    ASSERT_TRUE(text.ends_with('\n'));
    const auto lines = splitLines(text);
    // 8 threads with 2000 lines each make 16000. A lost or doubled line changes the count, even
    // where the order looks right.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
    std::vector<int> next(kThreads, 0);
    for (auto [t, n] : checkLines(lines, 0)) {
        EXPECT_EQ(n, next[t]) << "thread " << t;
        // Taking up again from the number just seen means that one lost line is reported once, not
        // again for each later line of that thread.
        next[t] = n + 1;
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));
}

TEST_F(QVEventLogConcurrencyTest, ShorteningMeanwhileTearsNoLine) {
    QVEventLog log;
    useFile(log, logPath_);
    std::atomic<bool> done{false};
    std::atomic<int> otherFailures{0};
    std::thread shortener([&] {
        // The body runs at least once, even if the writers finish before this thread gets going.
        do {
            ErrorPtr error;
            // A pass may hold the file longer than the (scaled) wait on a loaded machine: 40001.
            if (!log.shortenLogFileToNumberOfBytes(64 * 1024, &error) && !(error && error->code == 40001)) {
                ++otherFailures;
            }
        } while (!done.load());
    });
    logFromThreads(log);
    done = true;
    shortener.join();
    EXPECT_EQ(otherFailures.load(), 0);

    const std::string text = slurp(logPath_);
    ASSERT_TRUE(text.ends_with('\n'));
    const auto lines = splitLines(text);
    ASSERT_GT(lines.size(), 1u);
    // The first line may start inside a cut line; every later one is whole.
    std::vector<int> last(kThreads, -1);
    for (auto [t, n] : checkLines(lines, 1)) {
        // Shortening drops old lines, so a thread's numbers may start late or have gaps. Only
        // their rise is checked, starting from -1 so that a first number of 0 passes.
        EXPECT_GT(n, last[t]) << "thread " << t;
        last[t] = n;
    }
}

// A pass whose output stalls (here the console echo, held by the sink) must not hold up logEvent on
// other threads: the batch leaves the pool before the pass writes anything. The log file itself cannot
// be made to stall: the log opens only regular files, non-blocking.
TEST_F(QVEventLogTest, StalledPassNeverHoldsUpLogging) {
    QVEventLog log;
    flushOnly(log);
    log.setLogFilePath(logPath_);
    log.setLogDestination(kFile | kQVLogDestinationConsole);
    dispatch::Semaphore stalled, release;
    std::atomic<bool> stallOnce{true};
    // Replaces the fixture's sink and captures locals by reference, so it has to be removed before
    // the test returns.
    console::setSinkForTesting([&](std::string_view text) {
        // The prefix is tested first, so only a matching line uses up the flag. exchange() then
        // lets a single call stall, and later lines pass straight through.
        if (text.starts_with("QVLog: Notice: first") && stallOnce.exchange(false)) {
            stalled.signal();
            release.wait();
        }
    });
    constexpr int kLines = 1000;
    for (int i = 0; i < kLines; ++i) log.logEvent(event(2, fmt::format("first {}", i)));
    // The flush needs a thread of its own because it blocks inside the sink until release is
    // signalled.
    std::thread pass([&] { log.flush(); });
    const bool passStalled = stalled.waitFor(kWait);
    EXPECT_TRUE(passStalled);

    dispatch::Semaphore logged;
    std::thread logger([&] {
        for (int i = 0; i < kLines; ++i) log.logEvent(event(2, fmt::format("second {}", i)));
        logged.signal();
    });
    // If the pass never stalled, finishing the second batch says nothing about blocking, so the
    // check is left out.
    if (passStalled) {
        EXPECT_TRUE(logged.waitFor(5.0)) << "logEvent waited for the stalled pass";
    }
    // The flag is cleared before the release. If the pass hadn't stalled yet, it would otherwise
    // block later, with the one signal its only way out.
    stallOnce = false;
    release.signal();
    logger.join();
    pass.join();
    log.flush();
    console::setSinkForTesting(nullptr);

    // The first batch left the pool as a whole before the second was logged, so its 1000 lines
    // come first in the file.
    std::vector<std::string> expected;
    for (const char* batch : {"first", "second"}) {
        for (int i = 0; i < kLines; ++i) expected.push_back(fmt::format("{} {}", batch, i));
    }
    std::vector<std::string> messages;
    for (const auto& line : splitLines(slurp(logPath_))) messages.push_back(parseLogLine(line).value_or(line));
    EXPECT_EQ(messages, expected);
}

// Timed passes race flush() on another thread: every thread's lines reach the file once and in order,
// and the memory holds the file's last maxEvents lines in the file's order.
TEST_F(QVEventLogTest, RacingPassesKeepTheOrderOfFileAndMemory) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 10000;
    QVEventLog log;
    useFile(log, logPath_);
    // A delay of one millisecond makes timed passes frequent enough to collide with the flusher's
    // constant calls.
    log.setPoolDelay(0.001);
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        while (!done.load()) log.flush();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kPerThread; ++i) log.logEvent(event(2, fmt::format("t{} {}", t, i)));
        });
    }
    for (auto& thread : threads) thread.join();
    done = true;
    flusher.join();
    log.flush();

    std::vector<std::string> messages;
    std::vector<int> next(kThreads, 0);
    for (const auto& line : splitLines(slurp(logPath_))) {
        auto message = parseLogLine(line);
        int t = -1, n = -1;
        ASSERT_TRUE(message && std::sscanf(message->c_str(), "t%d %d", &t, &n) == 2 && t >= 0 && t < kThreads)
            << line;
        // A batch written twice, lost, or overtaken by a later one breaks the unbroken count of
        // its thread.
        EXPECT_EQ(n, next[t]) << "thread " << t;
        next[t] = n + 1;
        messages.push_back(*message);
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));

    const auto events = log.events();
    ASSERT_EQ(events.size(), static_cast<size_t>(log.maxEvents()));
    ASSERT_GE(messages.size(), events.size());
    const size_t offset = messages.size() - events.size();
    for (size_t i = 0; i < events.size(); ++i) {
        ASSERT_EQ(events[i]->string(), messages[offset + i]) << "event " << i;
    }
}

// --- Shortening ---

TEST_F(QVEventLogTest, ShortenToBytesKeepsTheTailBeyondTheSlack) {
    constexpr uint64_t kMiB = 1048576;
    struct Case {
        uint64_t size;
        uint64_t keep;
        bool shortened;
    };
    // The cut is made once the file is at least 1000 bytes over the size to keep: 999 over stays
    // whole, 1000 over is cut, and 5000 kept to 10 loses 4990. In the third case the file is
    // smaller than the limit, where an unsigned size - keep would wrap to a huge number.
    const std::vector<Case> cases = {
        {kMiB + 999, kMiB, false},
        {kMiB + 1000, kMiB, true},
        {kMiB - 5, kMiB, false},
        {5000, 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string content(c.size, '\0');
        // The term i / 251 breaks the 26-byte cycle that i * 7 has alone, so a tail cut 26 bytes
        // off doesn't look right by chance. Byte 0 is 'a', byte 1 is 'h' and byte 251 is 'q'.
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        put(logPath_, content);
        // 0640 differs from the 0600 that the log gives to files it creates, so the check below
        // shows that shortening keeps the existing mode.
        ASSERT_EQ(::chmod(logPath_.c_str(), 0640), 0);
        clearCaptures();

        QVEventLog log;
        useFile(log, logPath_);
        // Starts with an error already set, to prove that a successful call clears it.
        ErrorPtr error = platform::makeError("x", 1, std::string("not cleared"));
        EXPECT_TRUE(log.shortenLogFileToNumberOfBytes(c.keep, &error));
        EXPECT_EQ(error, nullptr);
        const std::string after = slurp(logPath_);
        if (c.shortened) {
            EXPECT_EQ(after.size(), c.keep);
            // Compared inside EXPECT_TRUE so that a failure doesn't print a megabyte of text.
            EXPECT_TRUE(after == content.substr(c.size - c.keep));
            EXPECT_EQ(consoleCount(fmt::format("Shortening log file by removing first {} bytes.", c.size - c.keep)),
                      1u);
            EXPECT_EQ(modeOf(logPath_), 0640u);
        } else {
            EXPECT_TRUE(after == content);
            EXPECT_TRUE(consoleLines().empty());
            // The note goes to the shared log at level 1, not to the log under test.
            EXPECT_TRUE(containsEvent(sharedEvents(), 1,
                                      "Tried to shorten log file, but it's not yet long enough to warrant "
                                      "shortening."));
        }
    }
}

TEST_F(QVEventLogTest, ShortenWithoutAFileOrDestination) {
    {
        SCOPED_TRACE("missing file");
        QVEventLog log;
        useFile(log, logPath_);
        ErrorPtr error;
        // A missing file counts as success for both forms. Each prints the same console line,
        // hence the count of 2, and neither creates the file.
        EXPECT_TRUE(log.shortenLogFileToNumberOfBytes(10, &error));
        EXPECT_EQ(error, nullptr);
        EXPECT_TRUE(log.shortenLogFileToNumberOfLines(10, &error));
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(consoleCount("Log file doesn't yet exist. Nothing to shorten."), 2u);
        EXPECT_FALSE(std::filesystem::exists(logPath_));
    }
    struct Case {
        const char* label;
        int32_t destination;
        bool withPath;
    };
    // Either half of the setup missing is enough to fail: a path without the file destination, or
    // the destination without a path.
    for (const auto& c : std::vector<Case>{{"destination 0", 0, true}, {"no path", kFile, false}}) {
        SCOPED_TRACE(c.label);
        QVEventLog log;
        log.setLogDestination(c.destination);
        if (c.withPath) log.setLogFilePath(logPath_);
        for (int lines = 0; lines < 2; ++lines) {
            ErrorPtr error;
            EXPECT_FALSE(lines ? log.shortenLogFileToNumberOfLines(1, &error)
                               : log.shortenLogFileToNumberOfBytes(1, &error));
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->domain, "com.dovrekzo.Quarvel");
            EXPECT_EQ(error->code, 40000);
            EXPECT_EQ(error->localizedDescription(), "Unable to shorten nonexistent log file");
        }
        // The error argument may be left out.
        EXPECT_FALSE(log.shortenLogFileToNumberOfBytes(1));
    }
}

TEST_F(QVEventLogTest, HeldFileLockTimesOut) {
    put(logPath_, "old line\n");
    QVEventLog log;
    useFile(log, logPath_);
    flushOnly(log);

    dispatch::Semaphore held, release;
    // The lock is taken on another thread because trying a timed_mutex that the calling thread
    // already owns is undefined behaviour.
    std::thread holder([&] {
        std::lock_guard guard(QVEventLogTestPeer::logFileLock(log));
        held.signal();
        release.wait();
    });
    // Waits until the lock is really held; otherwise the first call below could get it.
    held.wait();

    const double wait = platform::seconds(platform::dur::QVEventLogFileLockWait);
    for (int lines = 0; lines < 2; ++lines) {
        SCOPED_TRACE(lines ? "lines" : "bytes");
        ErrorPtr error;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(lines ? log.shortenLogFileToNumberOfLines(0, &error)
                           : log.shortenLogFileToNumberOfBytes(0, &error));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        // Only a lower bound is checked, so a slow machine can't fail the test. It proves that the
        // call waited its full time instead of giving up at once.
        EXPECT_GE(took.count(), wait);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, 40001);
        EXPECT_EQ(error->localizedDescription(), "Unable to lock log file");
    }

    // A pass that cannot lock the file still keeps the event in memory.
    log.logEvent(event(2, "while locked"));
    log.flush();
    EXPECT_EQ(consoleCount("Error Domain=com.dovrekzo.Quarvel Code=40002 \"Unable to lock log file\""), 1u);
    EXPECT_EQ(consoleCount("QVLog unable to open log file"), 1u);
    EXPECT_TRUE(containsEvent(log.events(), 2, "while locked"));

    release.signal();
    holder.join();
    // Neither the shortening calls nor the pass touched the file while it was locked.
    EXPECT_EQ(slurp(logPath_), "old line\n");
}

TEST_F(QVEventLogTest, PlantedTemporaryNamesAreLeftAlone) {
    // The file is 3004 bytes long and 4 are kept, so 3000 are removed, well past the slack that
    // would leave it alone.
    const std::string content = std::string(3000, 'x') + "tail";
    const path planted = logPath_.native() + "-TMP";
    const path target = dir_ / "target";
    struct Case {
        const char* label;
        bool link;
    };
    for (const auto& c : std::vector<Case>{{"file", false}, {"link", true}}) {
        SCOPED_TRACE(c.label);
        // Clears the previous case's entry. For a link this removes the link itself and not its
        // target.
        std::filesystem::remove(planted);
        put(target, "target content");
        if (c.link) {
            ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
        } else {
            put(planted, "planted content");
        }
        put(logPath_, content);

        QVEventLog log;
        useFile(log, logPath_);
        ErrorPtr error;
        EXPECT_TRUE(log.shortenLogFileToNumberOfBytes(4, &error));
        EXPECT_EQ(error, nullptr);
        // Shortening must succeed although the plain "-TMP" name is taken, without writing to,
        // following or removing what stands there.
        EXPECT_EQ(slurp(logPath_), "tail");
        EXPECT_EQ(slurp(target), "target content");
        if (c.link) {
            EXPECT_TRUE(std::filesystem::is_symlink(planted));
        } else {
            EXPECT_EQ(slurp(planted), "planted content");
        }
    }
}

TEST_F(QVEventLogTest, FailedCopyLeavesTheLogWhole) {
    std::string content;
    // Each line is 14 bytes, so the file holds 4200. Keeping 1200 removes 3000, enough for the
    // shortening to be tried.
    for (int i = 0; i < 300; ++i) content += fmt::format("old line {:04}\n", i);
    put(logPath_, content);
    QVEventLog log;
    flushOnly(log);
    useFile(log, logPath_);
    {
        // The copy of the last 1,200 bytes fails after 1,000.
        twk::test::FileSizeLimit limit(1000);
        EXPECT_TRUE(limit.ok());
        ErrorPtr error;
        // The call still returns true with no error. The console line counted below is what
        // reports the failed copy.
        EXPECT_TRUE(log.shortenLogFileToNumberOfBytes(1200, &error));
        EXPECT_EQ(error, nullptr);

        // Appending past the limit fails too: the events stay in memory.
        log.logEvent(event(2, "past the limit"));
        log.logEvent(event(2, "also past the limit"));
        // The file is already 4200 bytes long, past the limit of 1000, so the append can't
        // succeed.
        log.flush();
    }
    EXPECT_EQ(consoleCountStartingWith("Unable to write temporary log file for shortening: "), 1u);
    EXPECT_TRUE(slurp(logPath_) == content);
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        EXPECT_FALSE(entry.path().filename().native().starts_with("test.log-TMP")) << entry.path();
    }
    // Two events in one batch give a single write message, not one each.
    EXPECT_EQ(consoleCountStartingWith("QVLog unable to write log file: "), 1u);
    EXPECT_EQ(consoleCount("QVLog unable to open log file"), 1u);
    EXPECT_TRUE(containsEvent(log.events(), 2, "past the limit"));
    EXPECT_TRUE(containsEvent(log.events(), 2, "also past the limit"));
}

TEST_F(QVEventLogTest, LogNeverDisappearsWhileShortened) {
    QVEventLog log;
    flushOnly(log);
    useFile(log, logPath_);
    log.logEvent(event(2, "start"));
    log.flush();
    // The file must exist before the reader starts, or its first tries would count as missing.
    ASSERT_TRUE(std::filesystem::exists(logPath_));
    std::atomic<bool> done{false};
    std::atomic<int> missing{0}, opened{0};
    std::thread reader([&] {
        while (!done.load()) {
            int fd = ::open(logPath_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ++opened;
                ::close(fd);
            } else if (errno == ENOENT) {
                ++missing;
            }
        }
    });

    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        // A line takes at least 48 bytes, so 80 lines add at least 3840. Keeping 2048 then always
        // cuts more than the slack, which is why the number of shortening messages equals the
        // number of rounds.
        for (int i = 0; i < 80; ++i) log.logEvent(event(2, fmt::format("round {} line {}", round, i)));
        log.flush();
        ErrorPtr error;
        if (!log.shortenLogFileToNumberOfBytes(2048, &error)) {
            ADD_FAILURE() << "round " << round << ": " << fmt::format("{}", error);
            break;
        }
    }
    done = true;
    reader.join();

    EXPECT_EQ(missing.load(), 0);
    // Guards against a reader that never ran, for which zero missing files would mean nothing.
    EXPECT_GT(opened.load(), 0);
    EXPECT_EQ(consoleCountStartingWith("Shortening log file by removing first "), static_cast<size_t>(kRounds));
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        EXPECT_FALSE(entry.path().filename().native().starts_with("test.log-TMP")) << entry.path();
    }
    EXPECT_EQ(std::filesystem::file_size(logPath_), 2048u);
}

TEST_F(QVEventLogTest, ShortenToLinesKeepsTheLastLines) {
    std::string big;
    for (int i = 0; i < 40000; ++i) big += fmt::format("line {}\n", i);
    std::string bigTail;
    for (int i = 39990; i < 40000; ++i) bigTail += fmt::format("line {}\n", i);
    // The text is 428890 bytes long, far more than twice 16384, so the count back from the end has
    // to go on across several blocks if the file is read in pieces of that size.
    ASSERT_GT(big.size(), 2u * 16384u);

    struct Case {
        std::string label;
        std::string content;
        uint64_t lines;
        std::string expected;
        std::optional<uint64_t> trimmed;  // K of "Will trim off first K bytes"
    };
    // No slack applies here: even 2 bytes are cut. A final line feed closes the last line and
    // isn't counted: in "a\nb\nc\n" with 2 lines to keep, the feeds at 3 and 1 are counted and the
    // cut falls at 2. Asking for zero lines empties the file.
    const std::vector<Case> cases = {
        {"final line feed", "a\nb\nc\n", 2, "b\nc\n", 2},
        {"exactly N lines", "a\nb\nc\n", 3, "a\nb\nc\n", std::nullopt},
        {"more than the file", "a\nb\nc\n", 7, "a\nb\nc\n", std::nullopt},
        {"no final line feed", "a\nb\nc", 2, "b\nc", 2},
        {"one line", "a\nb\nc\n", 1, "c\n", 4},
        {"empty lines", "\n\n\n\n", 2, "\n\n", 2},
        {"zero lines", "a\nb\n", 0, "", 4},
        {"empty file", "", 5, "", std::nullopt},
        {"across blocks", big, 10, bigTail, big.size() - bigTail.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        put(logPath_, c.content);
        clearCaptures();
        QVEventLog log;
        useFile(log, logPath_);
        ErrorPtr error;
        EXPECT_TRUE(log.shortenLogFileToNumberOfLines(c.lines, &error));
        EXPECT_EQ(error, nullptr);
        EXPECT_TRUE(slurp(logPath_) == c.expected);
        if (c.trimmed) {
            EXPECT_EQ(consoleCount(fmt::format("Will trim off first {} bytes", *c.trimmed)), 1u);
            EXPECT_EQ(consoleCountStartingWith("Shortened in "), 1u);
        } else {
            EXPECT_TRUE(consoleLines().empty());
            // The number reported leaves out a final line feed: "a\nb\nc\n" has three feeds and
            // reports 2, and an empty file reports 0.
            const uint64_t returns = static_cast<uint64_t>(std::count(c.content.begin(), c.content.end(), '\n')) -
                                     (c.content.ends_with('\n') ? 1 : 0);
            EXPECT_TRUE(containsEvent(sharedEvents(), 1,
                                      fmt::format("In shorten, we made it to the beginning of the file, with {} "
                                                  "returns counted. No need to shorten.",
                                                  returns)));
        }
    }
}

// --- Notifications ---

TEST_F(QVEventLogTest, LoggedObserverMayLogWithoutDeadlock) {
    // Leaked if the pass hangs, so a failure does not hang the test too.
    auto* log = new QVEventLog;
    // The value works as a mask and not as a threshold: level 16 isn't posted below. Nor is the
    // observer's own level 2 event, so logging from the observer doesn't start a chain of
    // notifications.
    log->setPostNotificationsMask(8);
    flushOnly(*log);

    std::mutex seenMutex;
    std::vector<std::vector<std::shared_ptr<const QVEvent>>> seen;
    platform::Token token = NotificationCenter::defaultCenter().addObserver(
        std::string(kQVEventsLoggedNotification), log, nullptr, [&](const platform::Notification& n) {
            EXPECT_EQ(n.object, log);
            const auto* events = n.userInfo.get<std::vector<std::shared_ptr<const QVEvent>>>("events");
            ASSERT_NE(events, nullptr);
            {
                // The lock covers only the copy and is released before the observer logs again.
                std::lock_guard guard(seenMutex);
                seen.push_back(*events);
            }
            // Calls back into the log while its pass is still posting. A pass that held a lock
            // needed by logEvent at this point would hang.
            log->logEvent(event(2, "from the observer"));
            QVLog(2, "observer logged {}", events->size());
        });

    std::vector<std::shared_ptr<const QVEvent>> batch = {event(1, "a"), event(8, "b"), event(4, "c"),
                                                         event(8, "d"), event(16, "e")};
    for (const auto& e : batch) log->logEvent(e);

    // Shared and captured by value, so a detached thread still has a live semaphore after the test
    // has failed and returned.
    auto passed = std::make_shared<dispatch::Semaphore>();
    std::thread pass([log, passed] {
        log->flush();
        passed->signal();
    });
    if (!passed->waitFor(kWait)) {
        pass.detach();
        token = platform::Token();
        FAIL() << "the pass did not complete";
    }
    pass.join();
    token.reset();

    {
        std::lock_guard guard(seenMutex);
        // The whole pass posts one notification, carrying both level 8 events in the order they
        // were logged.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], (std::vector<std::shared_ptr<const QVEvent>>{batch[1], batch[3]}));
    }
    // The observer's event went into the pool while the first pass was running, so another pass is
    // needed to bring it into memory.
    log->flush();
    EXPECT_TRUE(containsEvent(log->events(), 2, "from the observer"));
    EXPECT_TRUE(containsEvent(sharedEvents(), 2, "observer logged 2"));
    delete log;
}

TEST_F(QVEventLogTest, DestroyedLogWritesWhatIsPendingAndIgnoresItsTimedPass) {
    auto log = std::make_unique<QVEventLog>();
    useFile(*log, logPath_);
    log->setPoolDelay(0.2);
    // Fetched while the log still exists, because the queue is used after reset().
    dispatch::QueuePtr queue = QVEventLogTestPeer::eventPoolQueue(*log);
    log->logEvent(event(2, "pending"));
    // Destroys the log well before its 0.2 second delay is over, so the line can only have been
    // written by the destructor.
    log.reset();
    EXPECT_EQ(parseLogLine(splitLines(slurp(logPath_)).at(0)), "pending");

    // Queued after the timed pass's due time, so it runs once that pass has run.
    auto after = std::make_shared<dispatch::Semaphore>();
    queue->after(0.3, [after] { after->signal(); });
    EXPECT_TRUE(after->waitFor(kWait));
    // Still one line: the timed pass that came due after destruction wrote nothing more.
    EXPECT_EQ(splitLines(slurp(logPath_)).size(), 1u);
}

}  // namespace
