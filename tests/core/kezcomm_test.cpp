// The hand-over with the sibling application, against a scripted sibling on a second bus connection of
// this process, on a private session bus.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeKez.hpp"
#include "core/TWKCenter.hpp"
#include "core/TWKKezComm.hpp"
#include "core/TWKPrefs.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyServer.hpp"
#include "event_capture.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "private_session_bus.hpp"
#include "test_files.hpp"

namespace {

// Built during static initialisation, before any fixture opens a connection, and kept until the
// process exits. If it were built inside a fixture, objects that connect earlier would miss the
// private bus.
const twk::test::PrivateSessionBus privateSessionBus;

using namespace twk::test;
using platform::ErrorPtr;
using platform::Value;
namespace dispatch = platform::dispatch;
namespace dur = platform::dur;

// Upper bound in seconds for things that must happen. The waits end as soon as their condition
// holds, so a large value costs time only in a failing run.
constexpr double kWait = 30;

// The condition watched by pumpMainUntil is changed on other queues. Posting an empty block gives
// the pumping main thread something to run, so that it looks at the condition again without delay.
void wakeMain() { dispatch::mainQueue()->async([] {}); }

bool logged(const EventCapture& capture, std::string_view text) {
    for (const QVEventPtr& e : capture.newEvents()) {
        if (e->string().find(text) != std::string::npos) return true;
    }
    return false;
}

// Records one request's answer, which may arrive on another thread. The fields are written in a
// single locked section, so once wait() has seen calls above zero under the same mutex, the test
// can read the rest without locking.
struct Answer {
    std::mutex mutex;
    int calls = 0;
    ErrorPtr error;
    std::optional<Value> reply;
    std::string queue;
    std::thread::id thread;
    std::chrono::steady_clock::time_point when;

    // The closure holds a bare this, so the Answer must stay in place and outlive the request.
    // Each test therefore waits for its answer before the object leaves scope.
    TWKCenterSibling::Callback callback() {
        return [this](ErrorPtr e, std::optional<Value> r) {
            std::lock_guard g(mutex);
            // A count rather than a flag, so that a callback invoked twice is visible to the tests
            // that expect exactly one call.
            ++calls;
            error = std::move(e);
            reply = std::move(r);
            // The queue label and the thread are only observable from inside the callback, so they
            // are captured here for the test to compare later.
            queue = dispatch::currentQueueLabel();
            thread = std::this_thread::get_id();
            when = std::chrono::steady_clock::now();
            wakeMain();
        };
    }
    bool wait() {
        return dispatch::pumpMainUntil(
            [this] {
                std::lock_guard g(mutex);
                return calls > 0;
            },
            kWait);
    }
    // Gives 0 both for success and for an answer that has not arrived yet, so it means something
    // only after wait() or a synchronous call.
    int64_t code() {
        std::lock_guard g(mutex);
        return error ? error->code : 0;
    }
};

class TWKKezCommTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Defaults::standard().registerDefaults(TWKCoreDefaultDefaults());
        ASSERT_TRUE(kez_.isConnected());
        center_ = std::make_unique<TWKCenter>();
        TWKKezComm::Options options;
        options.center = center_.get();
        comm_ = std::make_unique<TWKKezComm>(std::move(options));
        comm_->setEndpointType(TWKKezCommEndpointTypeTarnwick);
    }
    // The options gave comm_ a plain pointer to the center, so comm_ has to go first. Both go
    // while kez_ is still connected.
    void TearDown() override {
        comm_.reset();
        center_.reset();
    }

    // Pumps the main queue for a while (for what must not happen).
    static void pumpFor(double seconds) {
        dispatch::pumpMainUntil([] { return false; }, seconds);
    }

    // Counts instead of searching, so that tests can prove both "exactly once" and "not at all".
    size_t received(std::string_view name) const {
        size_t n = 0;
        for (const auto& r : kez_.received()) n += r.note.name == name ? 1 : 0;
        return n;
    }

    // Adopts a state in force through the helper's status: OpenVPN through de1, or direct.
    void adopt(bool openVPN) {
        // The server is created and added to the shared collection once per test, however often
        // adopt is called. Its hostname must match the remote in the status below for the state to
        // resolve to de1.
        if (!server_) {
            server_ = TWKProxyServer::initWithJSONDict(Value{{"proxyType", 1},
                                                             {"shortName", "de1"},
                                                             {"hostname", "de1.tarnwick.test"},
                                                             {"IP", "192.0.2.11"},
                                                             {"serviceTypes", 7}});
            TWKProxyCollection::sharedProxyCollection().addProxy(server_, false);
        }
        Value status{{"proxyConf", Value::object()}, {"DNSSettings", {{"servers", Value::array()}}}};
        // One running instance whose remote is de1's hostname means OpenVPN. An empty object means
        // no instance runs, which is read as direct.
        status["instances"] =
            openVPN ? Value{{"U1", {{"remotes", {"de1.tarnwick.test"}}}}} : Value::object();
        center_->populateStateFromCtlDictionary(status);
    }

    // Declared first, so it takes effect before the other members are built and is lifted after
    // they are destroyed. A nominal 10 seconds lasts 2.5 real ones.
    platform::ScopedTimeScale scale_{0.25};
    FakeKez kez_;
    std::unique_ptr<TWKCenter> center_;
    std::unique_ptr<TWKKezComm> comm_;
    TWKProxyServerPtr server_;
};

struct ReplyRow {
    const char* name;
    std::vector<FakeKez::Reply> replies;
    int64_t code;
    std::string description;  // part of the error's description
    bool hasReply;
    bool lmk;
    double atLeast;  // nominal seconds before the answer
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures.
// Without it the parameter would be shown as raw bytes.
void PrintTo(const ReplyRow& row, std::ostream* os) { *os << row.name; }

// Code 11 is silence from the start, 12 silence after a hold, 14 a reply without a dictionary, 15
// a reported error and 16 an unknown directive. HoldThenGoAhead answers at nominal second 10, well
// past the 2 seconds after which Silence gives up, so it passes only if the hold extends the wait.
// A second hold is not honoured and counts as unknown.
const ReplyRow kReplyRows[] = {
    {"GoAhead", {{"go ahead", 0, true}}, 0, "", true, false, 0},
    {"NobodyHome", {{"nobody home", 0, true}}, 0, "", true, false, 0},
    {"GoAheadTellMe", {{"go ahead, lmk when done", 0, true}}, 0, "", true, true, 0},
    {"Error", {{"error", 0, true}}, 15, "gen err", true, false, 0},
    {"OtherDirective", {{"maybe later", 0, true}}, 16, "Unrecognized directive: maybe later", true, false, 0},
    {"NoDirective", {{std::nullopt, 0, true}}, 16, "Unrecognized directive: (null)", true, false, 0},
    {"HoldThenGoAhead", {{"please hold", 0, true}, {"go ahead", 10, true}}, 0, "", true, false, 10},
    {"HoldTwice", {{"please hold", 0, true}, {"please hold", 0, true}}, 16, "Unrecognized directive: please hold", true,
     false, 0},
    {"HoldThenSilence", {{"please hold", 0, true}}, 12, "Timed out after \"please hold\"", false, false, 11},
    {"Silence", {}, 11, "Timed out in heyKezTarnwickNeedsTheVPN:", false, false, 2},
    {"NoUserInfo", {{std::nullopt, 0, false}}, 14, "Unexpectedly null dict", false, false, 0},
};

class TWKKezCommReplies : public TWKKezCommTest, public ::testing::WithParamInterface<ReplyRow> {};

TEST_P(TWKKezCommReplies, Row) {
    const ReplyRow& row = GetParam();
    // The script must be in place before the request goes out, because the sibling answers as soon
    // as it hears it.
    kez_.answerEachRequestWith(row.replies);
    Answer answer;
    // Taken before the request, so the measured time can only be longer than the real wait and the
    // lower bound below stays valid.
    const auto start = std::chrono::steady_clock::now();
    comm_->heyKezTarnwickNeedsTheVPN(answer.callback());
    ASSERT_TRUE(answer.wait());
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.queue, "TWKKezComm_q");
    EXPECT_EQ(answer.code(), row.code);
    if (answer.error) {
        EXPECT_EQ(answer.error->domain, "com.dovrekzo.TWKKezComm");
        EXPECT_NE(answer.error->localizedDescription().find(row.description), std::string::npos)
            << answer.error->localizedDescription();
    }
    EXPECT_EQ(answer.reply.has_value(), row.hasReply);
    EXPECT_EQ(comm_->shouldLetKezKnowWhenWeDisconnect(), row.lmk);
    EXPECT_GE(std::chrono::duration<double>(answer.when - start).count(), row.atLeast * platform::timeScale());
    // A hold prolongs the wait for the same request. It does not cause the request to be sent
    // again.
    EXPECT_EQ(received("heyKezTarnwickNeedsTheVPN"), 1u);
}

// The row names become part of the test names, so they must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(TWKKezComm, TWKKezCommReplies, ::testing::ValuesIn(kReplyRows),
                         [](const ::testing::TestParamInfo<ReplyRow>& info) { return std::string(info.param.name); });

TEST_F(TWKKezCommTest, ALateReplyIsLoggedAndDropped) {
    EventCapture capture;
    // Three nominal seconds is beyond the 2-second time-out, so the request fails with 11 first
    // and the reply then finds nobody waiting.
    kez_.answerEachRequestWith({{"go ahead", 3, true}});
    Answer answer;
    comm_->heyKezTarnwickNeedsTheVPN(answer.callback());
    ASSERT_TRUE(answer.wait());
    EXPECT_EQ(answer.code(), 11);
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return !kez_.sentReplies().empty(); }, kWait));
    // Sent does not mean received. This leaves the client time to take the message off the bus and
    // log it.
    pumpFor(0.5);
    EXPECT_TRUE(logged(capture, "TWKKezComm received a message from counterpart when we weren't expecting one"));
}

TEST_F(TWKKezCommTest, ASecondRequestWhileOneWaitsIsRefusedAtOnce) {
    kez_.answerEachRequestWith({{"go ahead", 0.5, true}});
    Answer first, second;
    comm_->heyKezTarnwickNeedsTheVPN(first.callback());
    comm_->heyKezTarnwickNeedsTheVPN(second.callback());
    // Checked without pumping: the refusal calls back on the caller's thread before the method
    // returns, unlike normal answers, which come on the client's own queue.
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(second.thread, std::this_thread::get_id());
    EXPECT_EQ(second.code(), 10);
    // The refusal must leave the waiting request untouched, so the first one still gets its "go
    // ahead".
    ASSERT_TRUE(first.wait());
    EXPECT_EQ(first.error, nullptr);
    EXPECT_EQ(received("heyKezTarnwickNeedsTheVPN"), 1u);
}

TEST_F(TWKKezCommTest, OnlyWellFormedRepliesOfThisUserAreHeard) {
    struct Row {
        const char* name;
        std::string object;
        std::string userInfo;
    };
    const Row rows[] = {
        {"a 5 KiB message", "com.dovrekzo.kez-to-twk",
         R"({"directive":"go ahead","pad":")" + std::string(5 * 1024, 'x') + "\"}"},
        {"a user info that is not an object", "com.dovrekzo.kez-to-twk", R"(["go ahead"])"},
        {"a foreign object string", "com.example.other", R"({"directive":"go ahead"})"},
    };
    for (const Row& row : rows) {
        // An empty script keeps the sibling silent, so the raw message below is the only possible
        // reply. Code 11 then shows it was ignored entirely, not taken as a bad reply, which would
        // give another code.
        kez_.answerEachRequestWith({});
        Answer answer;
        comm_->heyKezTarnwickNeedsTheVPN(answer.callback());
        kez_.postRaw("heyTarnwickMessage", row.object, row.userInfo);
        ASSERT_TRUE(answer.wait()) << row.name;
        EXPECT_EQ(answer.code(), 11) << row.name;
    }

    // Another user's reply: the sender's uid (looked up per unique name) is not ours.
    platform::DistributedNotificationCenter::Options options = TWKKezComm::notificationOptions();
    // Atomic because the lookup may run on a thread other than the test's.
    std::atomic<int> lookups{0};
    options.uidLookup = [&lookups](std::string_view) -> std::optional<uid_t> {
        ++lookups;
        return ::getuid() + 1;
    };
    TWKKezComm::Options commOptions;
    commOptions.center = center_.get();
    commOptions.notifications = std::make_shared<platform::DistributedNotificationCenter>(std::move(options));
    TWKKezComm other(std::move(commOptions));
    other.setEndpointType(TWKKezCommEndpointTypeTarnwick);
    kez_.answerEachRequestWith({{"go ahead", 0, true}});
    Answer answer;
    other.heyKezTarnwickNeedsTheVPN(answer.callback());
    ASSERT_TRUE(answer.wait());
    EXPECT_EQ(answer.code(), 11);
    // Shows that the sender was really looked up. Without this, a reply that simply got lost would
    // pass the test too.
    EXPECT_GE(lookups.load(), 1);
}

TEST_F(TWKKezCommTest, AnnouncementsSetTheCounterpartStatus) {
    comm_->setEndpointType(TWKKezCommEndpointTypeTarnwick);  // the second call changes nothing
    kez_.announceLaunch();
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return comm_->counterpartStatus() == 1; }, 5));
    kez_.announceQuit();
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return comm_->counterpartStatus() == 2; }, 5));
    comm_->heyKezTarnwickLaunched();
    comm_->heyKezTarnwickQuit();
    // Waiting for the later of the two messages is enough: one sender's messages arrive in order,
    // so the launch notice is already recorded.
    ASSERT_TRUE(kez_.waitForReceived("heyKezTarnwickQuit", 1, kWait));
    EXPECT_EQ(received("heyKezTarnwickLaunched"), 1u);
}

TEST_F(TWKKezCommTest, TheCounterpartStatusComesFromTheProcessList) {
    TempDir dir("kezcomm");
    // A copy of cat under the sibling's program name gives a process that is found by that name
    // and lives exactly as long as its input stays open.
    const std::filesystem::path kezd = dir.path() / "kezd";
    std::filesystem::copy_file("/usr/bin/cat", kezd);
    std::filesystem::permissions(kezd, std::filesystem::perms::owner_all);

    {
        TWKKezComm::Options options;
        options.center = center_.get();
        TWKKezComm none(std::move(options));
        none.setEndpointType(TWKKezCommEndpointTypeTarnwick);
        EXPECT_EQ(none.counterpartStatus(), 2);
    }

    int in[2], out[2];
    // Close-on-exec leaves the child only the two ends duplicated below. If it inherited the write
    // end of its own input, it would never see end of file and waitpid would hang.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string program = kezd.string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    // No environment either: the process list shows a command line with its environment appended.
    char* noEnvironment[] = {nullptr};
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, noEnvironment), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Once it echoes, it runs as kezd.
    ASSERT_EQ(::write(in[1], "x", 1), 1);
    char echoed = 0;
    ASSERT_EQ(::read(out[0], &echoed, 1), 1);
    ::close(out[0]);
    const int fds[2] = {in[0], in[1]};

    TWKKezComm::Options options;
    options.center = center_.get();
    TWKKezComm running(std::move(options));
    running.setEndpointType(TWKKezCommEndpointTypeTarnwick);
    EXPECT_EQ(running.counterpartStatus(), 1);

    ::close(fds[1]);  // cat ends at the end of its input
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST_F(TWKKezCommTest, TheDoneNoticeFollowsAChangeAwayFromOpenVPNOnce) {
    const double delay = platform::seconds(dur::TWKKezCommDoneNoticeDelay);
    adopt(true);
    comm_->setShouldLetKezKnowWhenWeDisconnect(true);
    const auto away = std::chrono::steady_clock::now();
    adopt(false);
    adopt(false);  // a second change within the delay: still one notice
    ASSERT_TRUE(kez_.waitForReceived("heyKezTarnwickIsDoneWithTheVPN", 1, kWait));
    // The notice has just been waited for and nothing else is sent here, so the last message
    // received is that notice.
    const auto at = kez_.received().back().at;
    EXPECT_GE(std::chrono::duration<double>(at - away).count(), delay);
    // Both changes to direct happened at nearly the same time, so a second notice would be due
    // well within two delays.
    pumpFor(2 * delay);
    EXPECT_EQ(received("heyKezTarnwickIsDoneWithTheVPN"), 1u);
    EXPECT_FALSE(comm_->shouldLetKezKnowWhenWeDisconnect());

    // Later changes are not watched any more.
    adopt(true);
    adopt(false);
    pumpFor(2 * delay);
    EXPECT_EQ(received("heyKezTarnwickIsDoneWithTheVPN"), 1u);
}

TEST_F(TWKKezCommTest, OpenVPNAgainWithinTheDelayGivesNoNotice) {
    const double delay = platform::seconds(dur::TWKKezCommDoneNoticeDelay);
    adopt(true);
    comm_->setShouldLetKezKnowWhenWeDisconnect(true);
    adopt(false);
    adopt(true);
    // The flag is dropped even when no notice is sent, which makes it the sign that the delay has
    // run out and the decision is made.
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return !comm_->shouldLetKezKnowWhenWeDisconnect(); }, kWait));
    pumpFor(delay);
    EXPECT_EQ(received("heyKezTarnwickIsDoneWithTheVPN"), 0u);
}

}  // namespace
