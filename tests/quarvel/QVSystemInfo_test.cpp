/*
 * Checks the process lister and its record type against real child processes. The fixture launches
 * a helper program with a marker unique to the test, finds it by pid in a fresh listing, and kills
 * what still runs at the end. On these children the tests check names, users and command lines,
 * matching by option bits, and signals that go out only if the start time still agrees. The last
 * two tests build records by hand to check conversion to and from dictionaries and the printed
 * form.
 */
#include "quarvel/QVSystemInfo.hpp"

#include "console_capture.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/dispatch.hpp"
#include "platform/format.hpp"
#include "platform/line_splitter.hpp"
#include "platform/task.hpp"
#include "platform/uuid.hpp"

namespace {

// Upper bound for each wait on a child, so a hung helper fails the test instead of blocking the
// run.
constexpr double kWait = 30;

// Unique to this run and this test, so test processes running side by side never match each other's
// children.
std::string uniqueMarker() {
    static std::atomic<int> counter{0};
    // The pid separates test processes running together, the counter separates calls within one,
    // and the random UUID covers a pid that is used again later.
    return fmt::format("twkmark{}x{}x{}", ::getpid(), counter++, platform::UUID::random().string());
}

std::optional<std::string> userNameOf(uid_t uid) {
    char buffer[16384];
    passwd record{};
    passwd* result = nullptr;
    // getpwuid_r returns 0 with a null result when the uid has no entry, so both must be checked.
    // The name is copied out because it points into the local buffer.
    if (::getpwuid_r(uid, &record, buffer, sizeof buffer, &result) != 0 || result == nullptr) return std::nullopt;
    return std::string(result->pw_name);
}

// Takes a new listing on each call, so the result shows the process as it is now.
std::optional<QVRunningProcess> findProcess(int64_t pid) {
    for (QVRunningProcess& process : QVProcessLister::runningProcesses()) {
        if (process.pid() == pid) return process;
    }
    return std::nullopt;
}

using twk::test::ConsoleCapture;

class QVProcessListerTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT ended the test early. Children still sleeping are killed, and all
    // are waited for, so none is left to appear in a later test's listing.
    void TearDown() override {
        for (const platform::TaskPtr& task : tasks_) {
            if (task->isRunning()) task->sendSignal(SIGKILL);
            task->waitUntilExit(kWait);
        }
    }

    // Registers the task for TearDown. A failed launch is recorded without stopping the test and
    // returns null, so callers must assert on the result before using it.
    platform::TaskPtr launch(std::vector<std::string> arguments, std::vector<std::string> environment,
                             platform::Stdio output = platform::Stdio::Null) {
        platform::TaskSpec spec;
        spec.executable = TWK_TASK_CHILD;
        spec.arguments = std::move(arguments);
        spec.environment = std::move(environment);
        spec.standardOutput = output;
        platform::ErrorPtr error;
        platform::TaskPtr task = platform::Task::launch(std::move(spec), &error);
        EXPECT_NE(task, nullptr) << (error ? platform::errorDescription(*error) : std::string());
        if (task) tasks_.push_back(task);
        return task;
    }

    // A sleeping child: "--sleep 30 <marker> a b c" (with "a b" one argument), environment TWK_MARK=<marker>.
    platform::TaskPtr launchSleeper() {
        // "a b" is passed as a single argument to show that the listed line joins arguments with
        // spaces and adds no quotes.
        return launch({"--sleep", "30", marker_, "a b", "c"}, {"TWK_MARK=" + marker_});
    }

    std::string expectedLine() const {
        // The listed line is the executable, its arguments and then its environment, separated by
        // single spaces.
        return fmt::format("{} --sleep 30 {} a b c TWK_MARK={}", TWK_TASK_CHILD, marker_, marker_);
    }

    // GoogleTest builds a new fixture for each test, so each has its own marker.
    const std::string marker_ = uniqueMarker();
    std::vector<platform::TaskPtr> tasks_;
};

TEST_F(QVProcessListerTest, ListsChildWithItsArgumentsThenItsEnvironment) {
    platform::TaskPtr child = launchSleeper();
    ASSERT_NE(child, nullptr);

    std::vector<QVRunningProcess> processes = QVProcessLister::runningProcesses();
    ASSERT_FALSE(processes.empty());
    EXPECT_TRUE(std::is_sorted(processes.begin(), processes.end(),
                               [](const auto& a, const auto& b) { return a.pid() < b.pid(); }));
    // The list has just been checked for order by pid, so duplicates would be neighbours and
    // comparing adjacent entries is enough.
    EXPECT_EQ(std::adjacent_find(processes.begin(), processes.end(),
                                 [](const auto& a, const auto& b) { return a.pid() == b.pid(); }),
              processes.end());

    auto found = std::find_if(processes.begin(), processes.end(),
                              [&](const QVRunningProcess& p) { return p.pid() == child->processIdentifier(); });
    ASSERT_NE(found, processes.end());
    EXPECT_EQ(found->processName(), "task_child");
    // The child runs under this process's effective uid. That uid may have no account, as can
    // happen in containers, and the lister then reports -1 and no name, so the expectation follows
    // the lookup.
    std::optional<std::string> user = userNameOf(::geteuid());
    if (user) {
        EXPECT_EQ(found->uid(), static_cast<int64_t>(::geteuid()));
        EXPECT_EQ(found->userName(), user);
    } else {
        EXPECT_EQ(found->uid(), -1);
        EXPECT_EQ(found->userName(), std::nullopt);
    }
    EXPECT_EQ(found->commandWithArgs(), expectedLine());
    EXPECT_TRUE(found->startTime().has_value());

    // The listing process itself is there too, under its own short name.
    auto self = std::find_if(processes.begin(), processes.end(),
                             [](const QVRunningProcess& p) { return p.pid() == ::getpid(); });
    ASSERT_NE(self, processes.end());
    EXPECT_TRUE(self->commandWithArgs().has_value());
}

TEST_F(QVProcessListerTest, ZombieIsListedWithItsNameInParentheses) {
    // These objects are shared and captured by value because the output handler runs on another
    // queue and may outlive this function's locals.
    auto pidLine = std::make_shared<platform::dispatch::Atomic<std::string>>();
    auto done = std::make_shared<platform::dispatch::Semaphore>();
    platform::TaskPtr child = launch({"--make-zombie"}, {}, platform::Stdio::Pipe);
    ASSERT_NE(child, nullptr);
    auto splitter = std::make_shared<platform::LineSplitter>();
    auto got = std::make_shared<std::atomic<bool>>(false);
    child->setOutputHandler(platform::Task::Stream::StandardOutput, platform::dispatch::serialQueue("zombie-out"),
                            [=](std::span<const uint8_t> bytes) {
                                // Output can arrive in chunks that cut a line, so the splitter
                                // collects whole lines. The exchange lets only the first one
                                // through, which holds the zombie's pid.
                                splitter->push(bytes, [&](std::string_view line) {
                                    if (!got->exchange(true)) {
                                        pidLine->store(std::string(line));
                                        done->signal();
                                    }
                                });
                            });
    // The semaphore is signalled after the pid is stored, so the load below finds it.
    ASSERT_TRUE(done->waitFor(kWait));
    int64_t zombie = std::stoll(pidLine->load());

    std::optional<QVRunningProcess> found = findProcess(zombie);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->processName(), "task_child");
    // A zombie has no argument list left to read, so its name in parentheses takes the place of
    // the command line.
    EXPECT_EQ(found->commandWithArgs(), "(task_child)");
}

TEST_F(QVProcessListerTest, CommandLineThatIsNotUTF8IsNoneAndNeverMatches) {
    // Byte 0xE9 opens a three-byte sequence in UTF-8, but the argument ends right after it, so the
    // line is not valid text.
    platform::TaskPtr child = launch({"--sleep", "30", marker_, "caf\xe9"}, {});
    ASSERT_NE(child, nullptr);

    std::optional<QVRunningProcess> found = findProcess(child->processIdentifier());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->processName(), "task_child");
    EXPECT_EQ(found->commandWithArgs(), std::nullopt);
    // The marker itself is plain ASCII and among the arguments, yet it cannot match, because the
    // whole line is dropped and not just the bad argument.
    EXPECT_FALSE(QVProcessLister::runningProcessContainsProcessMatchingStringInCommandWithArgs(marker_, 0));
}

TEST_F(QVProcessListerTest, MatchesByOptions) {
    platform::TaskPtr child = launchSleeper();
    ASSERT_NE(child, nullptr);
    const std::string line = expectedLine();
    const std::string start = fmt::format("{} --sleep 30 {}", TWK_TASK_CHILD, marker_);
    const std::string unused = uniqueMarker();

    struct Case {
        std::string string;
        int32_t options;
        bool matches;
    };
    // Bit 1 asks for a suffix, bit 2 for a prefix and bit 4 for equality, tested in that order;
    // with none of them set, containment is enough. So the start of the line fails with 3, where
    // the suffix test wins, but matches with 6, where the prefix test comes before equality.
    const std::vector<Case> cases = {
        {"TWK_MARK=" + marker_, 1, true},
        {marker_ + " a b c", 1, false},  // the environment follows the arguments
        {start, 2, true},
        {"a b c TWK_MARK=" + marker_, 2, false},
        {"TWK_MARK=" + marker_, 3, true},  // bit 1 wins over bit 2
        {start, 3, false},
        {line, 4, true},
        {start, 4, false},
        {start, 6, true},  // bit 2 wins over bit 4
        {marker_ + " a b", 0, true},
        {marker_ + " a b", 8, true},  // no known bit: containment
        {unused, 0, false},
        {unused, 1, false},
        {unused, 2, false},
        {unused, 4, false},
    };

    ConsoleCapture console;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("\"{}\" options {}", c.string, c.options));
        console.clear();
        // The message depends on containment alone, not on the match: the start of the line with
        // option 4 gives false, yet "Containment." is still logged.
        bool contained = line.find(c.string) != std::string::npos;
        EXPECT_EQ(QVProcessLister::runningProcessContainsProcessMatchingStringInCommandWithArgs(c.string, c.options),
                  c.matches);
        if (contained) {
            EXPECT_GE(console.count("Containment."), 1u);
        } else {
            EXPECT_EQ(console.count("Containment."), 0u);
        }
    }
}

TEST_F(QVProcessListerTest, SignalReachesOnlyTheListedProcess) {
    platform::TaskPtr child = launchSleeper();
    ASSERT_NE(child, nullptr);
    std::optional<QVRunningProcess> listed = findProcess(child->processIdentifier());
    ASSERT_TRUE(listed.has_value());
    ASSERT_TRUE(listed->startTime().has_value());

    // Same pid, other start time: the pid's process is not the one listed, so nothing is sent.
    QVRunningProcess reused(listed->pid(), listed->processName(), listed->uid(), listed->userName(),
                            listed->commandWithArgs(), *listed->startTime() + 1);
    // Everything but the start time agrees, so the pid alone is shown not to be enough.
    EXPECT_FALSE(reused.sendSignal(SIGKILL));
    // Built without a start time, this record cannot prove that the pid still belongs to the same
    // process, so the signal is refused.
    QVRunningProcess unknown(listed->pid(), listed->processName(), listed->uid(), listed->userName(),
                             listed->commandWithArgs());
    EXPECT_FALSE(unknown.sendSignal(SIGKILL));

    EXPECT_TRUE(listed->sendSignal(SIGTERM));
    ASSERT_TRUE(child->waitUntilExit(kWait));
    // Had either refused SIGKILL been sent, the child would have died of it.
    EXPECT_EQ(child->terminationSignal(), SIGTERM);

    // The child has exited and been waited for, so the listed process no longer exists and the
    // call reports false.
    EXPECT_FALSE(listed->sendSignal(SIGTERM));
}

TEST(QVRunningProcessTest, DictionaryRepresentationRoundTrips) {
    struct Case {
        QVRunningProcess process;
        platform::Value dictionary;
    };
    // Absent strings are left out of the dictionary instead of being stored as null, while a uid
    // of -1 is kept.
    const std::vector<Case> cases = {
        {QVRunningProcess(42, "openvpn", 0, "root", "/usr/sbin/openvpn --config x"),
         {{"pid", 42},
          {"processName", "openvpn"},
          {"uid", 0},
          {"userName", "root"},
          {"commandWithArgs", "/usr/sbin/openvpn --config x"}}},
        {QVRunningProcess(7, "kworker/0:1", -1, std::nullopt, std::nullopt),
         {{"pid", 7}, {"processName", "kworker/0:1"}, {"uid", -1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.process.processName());
        EXPECT_EQ(c.process.dictionaryRepresentation(), c.dictionary);
        QVRunningProcess back = QVRunningProcess::initWithDictionaryRepresentation(c.dictionary);
        EXPECT_EQ(back.pid(), c.process.pid());
        EXPECT_EQ(back.processName(), c.process.processName());
        EXPECT_EQ(back.uid(), c.process.uid());
        EXPECT_EQ(back.userName(), c.process.userName());
        EXPECT_EQ(back.commandWithArgs(), c.process.commandWithArgs());
        // Converting back once more shows that keys absent from the input do not appear after a
        // round trip.
        EXPECT_EQ(back.dictionaryRepresentation(), c.dictionary);
    }

    // A fractional pid is cut to its whole part, 9.7 to 9. A uid that is not a number becomes 0,
    // not the -1 used for an unknown user, and a missing name becomes "<null>".
    QVRunningProcess sparse = QVRunningProcess::initWithDictionaryRepresentation({{"pid", 9.7}, {"uid", "x"}});
    EXPECT_EQ(sparse.pid(), 9);
    EXPECT_EQ(sparse.processName(), "<null>");
    EXPECT_EQ(sparse.uid(), 0);
    EXPECT_EQ(sparse.userName(), std::nullopt);
    EXPECT_EQ(sparse.commandWithArgs(), std::nullopt);
    // A value that is not a dictionary is read as one with no keys.
    EXPECT_EQ(QVRunningProcess::initWithDictionaryRepresentation(platform::Value::array()).processName(), "<null>");
}

TEST(QVRunningProcessTest, DescriptionShowsEveryFieldAndNullForAbsentStrings) {
    QVRunningProcess full(42, "stunnel", 65534, "nobody", "/usr/bin/stunnel conf");
    QVRunningProcess sparse(7, "kthreadd", -1, std::nullopt, std::nullopt);
    // The description contains the object's address, which varies between runs, so the expected
    // prefix is built from it.
    std::string prefix = fmt::format("<QVRunningProcess: {}>", static_cast<const void*>(&full));
    EXPECT_EQ(full.description(), prefix + " 42 stunnel 65534 nobody /usr/bin/stunnel conf");
    EXPECT_TRUE(sparse.description().starts_with("<QVRunningProcess: 0x"));
    // Absent optional strings print as "(null)", unlike the "<null>" stored as the name when a
    // dictionary has none.
    EXPECT_TRUE(sparse.description().ends_with("> 7 kthreadd -1 (null) (null)"));
}

}  // namespace
