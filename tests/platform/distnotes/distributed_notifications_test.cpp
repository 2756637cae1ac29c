// Distributed notifications on a private session bus: matching by name and object, user info kept
// exact, the size limit, the filters (object strings, user info form, sender uid), main-queue order,
// observers that leave, and a centre without a bus.
#include "platform/distributed_notifications.hpp"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch.hpp"
#include "own_bus_daemon.hpp"
#include "private_session_bus.hpp"
#include "test_files.hpp"

namespace {

// Built during static initialisation, before the tests run, because the centres and raw clients
// below look for the session bus as soon as they are constructed.
const twk::test::PrivateSessionBus privateSessionBus;

using platform::DistributedNotification;
using platform::DistributedNotificationCenter;
using platform::Value;
namespace dispatch = platform::dispatch;

constexpr double kWait = 20.0;

// What observers received, in order, as "tag name object userInfo|-".
class Recorder {
public:
    // The handler keeps a pointer to this recorder and its own copy of the tag. The entries need
    // no lock because handlers run on the main queue, which the test thread itself serves.
    DistributedNotificationCenter::Handler handler(std::string tag) {
        return [this, tag](const DistributedNotification& note) {
            EXPECT_EQ(dispatch::currentQueueLabel(), "main");
            // Missing user info is written as "-" and an empty object as "{}", so the tests can
            // tell the two apart.
            entries.push_back(tag + " " + note.name + " " + note.object + " " +
                              (note.userInfo ? note.userInfo->dump() : std::string("-")));
        };
    }
    bool waitFor(size_t count) {
        // Waits by pumping, since the handlers run on the main queue; blocking the main thread
        // here would keep them from running.
        return dispatch::pumpMainUntil([&] { return entries.size() >= count; }, kWait);
    }
    std::vector<std::string> entries;
};

// Log lines of a centre, from any thread.
class LogLines {
public:
    DistributedNotificationCenter::LogFunction function() {
        return [this](int32_t level, std::string_view text) {
            std::lock_guard lock(mutex_);
            // Copies the text, since a string_view does not own its characters and the lines are
            // read long after the call.
            lines_.emplace_back(level, std::string(text));
            changed_.notify_all();
        };
    }
    // Waits until `count` lines contain the text.
    bool waitForLines(std::string_view text, size_t count) {
        // The predicate counts again after each new line, and lines logged before the call count
        // too. This wait does not serve the main queue, so it suits only messages logged from
        // other threads.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(kWait), [&] { return countLocked(text) >= count; });
    }
    std::vector<std::pair<int32_t, std::string>> lines() {
        // Hands out a copy made under the lock, so callers can loop over it while further lines
        // are being logged.
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    // The caller must hold mutex_. Taking it here as well would deadlock, since std::mutex is not
    // recursive.
    size_t countLocked(std::string_view text) const {
        return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& line) {
            return line.second.find(text) != std::string::npos;
        }));
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<int32_t, std::string>> lines_;
};

// A bare bus client that sends Post signals of any form, as another program could.
class RawPoster {
public:
    RawPoster()
        : connection_(sdbus::createSessionBusConnection()),
          object_(sdbus::createObject(*connection_, std::string(DistributedNotificationCenter::kObjectPath))) {
        // The name the bus gave this connection. It is how a receiver sees the sender, so the uid
        // lookup below can tell the posters apart by it.
        uniqueName_ = connection_->getUniqueName();
    }
    // The argument types form the signal's signature: three strings give "sss", two strings give
    // "ss", and two strings with an int32_t give "ssi". This lets a test send forms that post()
    // does not offer.
    template <class... Args>
    void send(const Args&... args) {
        auto signal = object_->createSignal(std::string(DistributedNotificationCenter::kInterface),
                                            std::string(DistributedNotificationCenter::kSignal));
        (signal << ... << args);
        object_->emitSignal(signal);
    }
    const std::string& uniqueName() const { return uniqueName_; }

private:
    // Declared before object_, which is built on this connection; members are destroyed in reverse
    // order, so the object goes first.
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::string uniqueName_;
};

TEST(DistributedNotificationCenter, PostsReachObserversOfTheSameNameAndObjectOnAnotherConnection) {
    DistributedNotificationCenter poster;
    DistributedNotificationCenter observer;
    ASSERT_TRUE(poster.isConnected());
    ASSERT_TRUE(observer.isConnected());
    Recorder got;
    // A token of 0 means the observer was refused.
    ASSERT_NE(observer.addObserver("ping", "com.example.a", got.handler("A")), 0u);
    ASSERT_NE(observer.addObserver("pong", "com.example.a", got.handler("B")), 0u);

    EXPECT_TRUE(poster.post("ping", "com.example.b"));   // other object
    EXPECT_TRUE(poster.post("pang", "com.example.a"));   // other name
    EXPECT_TRUE(poster.post("ping", "com.example.a"));   // no user info
    EXPECT_TRUE(poster.post("ping", "com.example.a", Value::object()));
    EXPECT_TRUE(poster.post("pong", "com.example.a", Value{{"directive", "go ahead"}, {"n", 1}}));
    // Three of the five posts match an observer. The two that do not were sent first, so if
    // wrongly delivered they would show up in the entries as well.
    ASSERT_TRUE(got.waitFor(3));
    // Runs whatever else has been queued by now, so a surplus delivery is noticed by the exact
    // comparison.
    dispatch::drainMain();
    const std::vector<std::string> expected = {
        "A ping com.example.a -",
        "A ping com.example.a {}",
        "B pong com.example.a {\"directive\":\"go ahead\",\"n\":1}",
    };
    EXPECT_EQ(got.entries, expected);
}

TEST(DistributedNotificationCenter, ArrivalOrderIsKeptOnTheMainQueue) {
    DistributedNotificationCenter poster;
    DistributedNotificationCenter observer;
    Recorder got;
    ASSERT_NE(observer.addObserver("seq", "com.example.a", got.handler("S")), 0u);
    constexpr int kCount = 200;
    // Posted from a worker queue while the main thread pumps.
    dispatch::concurrentQueue("distnotes-test")->async([&poster] {
        // The number in the user info identifies each message, so a swap, a loss or a duplicate
        // shows at its index.
        for (int i = 0; i < kCount; ++i) poster.post("seq", "com.example.a", Value{{"i", i}});
    });
    // Has to be an ASSERT: the loop below indexes 200 entries and would read past the end if fewer
    // had arrived.
    ASSERT_TRUE(got.waitFor(kCount));
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(got.entries[static_cast<size_t>(i)], "S seq com.example.a {\"i\":" + std::to_string(i) + "}");
    }
}

TEST(DistributedNotificationCenter, MessagesOverFourKilobytesAreNeitherPostedNorAccepted) {
    DistributedNotificationCenter poster;
    DistributedNotificationCenter observer;
    Recorder got;
    ASSERT_NE(observer.addObserver("big", "com.example.a", got.handler("A")), 0u);
    // name (3) + object (13) + {"p":"…"} (8 + n) = 4096 exactly.
    const std::string fits(4096 - 3 - 13 - 8, 'x');
    // `fits` has 4096 - 24 = 4072 characters. One more makes the message 4097 bytes, the smallest
    // size over the limit.
    const std::string over(fits.size() + 1, 'x');
    EXPECT_FALSE(poster.post("big", "com.example.a", Value{{"p", over}}));
    EXPECT_TRUE(poster.post("big", "com.example.a", Value{{"p", fits}}));
    ASSERT_TRUE(got.waitFor(1));

    // Another program sends 5 KiB; it is dropped, and the next message still arrives.
    RawPoster raw;
    // Goes round post() and its size check, so it is the receiving side that has to drop this one.
    raw.send(std::string("big"), std::string("com.example.a"), "{\"p\":\"" + std::string(5 * 1024, 'y') + "\"}");
    // Sent on the same connection after the large message, so once this one has arrived the large
    // one has already been handled.
    raw.send(std::string("big"), std::string("com.example.a"), std::string("{\"fence\":1}"));
    ASSERT_TRUE(got.waitFor(2));
    dispatch::drainMain();
    ASSERT_EQ(got.entries.size(), 2u);
    // The prefix has 20 characters and the user info 4096 - 16 = 4080, so an entry of 4100 shows
    // that nothing was cut off.
    EXPECT_EQ(got.entries[0].size(), std::string("A big com.example.a ").size() + 4096 - 3 - 13);
    EXPECT_EQ(got.entries[1], "A big com.example.a {\"fence\":1}");
}

TEST(DistributedNotificationCenter, MalformedUserInfoAndForeignObjectsAreDropped) {
    LogLines log;
    DistributedNotificationCenter::Options options;
    options.acceptedObjects = {"com.example.a", "com.example.b"};
    options.log = log.function();
    DistributedNotificationCenter observer(options);
    Recorder got;
    ASSERT_NE(observer.addObserver("msg", "com.example.a", got.handler("A")), 0u);
    // An object string the caller did not accept, or one a match rule cannot hold, is not observed.
    EXPECT_EQ(observer.addObserver("msg", "com.example.c", got.handler("C")), 0u);
    // D-Bus match rules put their values between apostrophes, so an object string containing one
    // cannot be written plainly into a rule.
    EXPECT_EQ(observer.addObserver("msg", "it's", got.handler("C")), 0u);
    EXPECT_EQ(observer.addObserver("", "com.example.a", got.handler("C")), 0u);

    RawPoster raw;
    // The first two are valid JSON but not objects, the third is not JSON. Together they account
    // for the three "not an object" lines expected below.
    raw.send(std::string("msg"), std::string("com.example.a"), std::string("[1,2]"));
    raw.send(std::string("msg"), std::string("com.example.a"), std::string("\"text\""));
    raw.send(std::string("msg"), std::string("com.example.a"), std::string("{not json"));
    raw.send(std::string("msg"), std::string("com.example.a"));  // no user info argument at all
    // With the one before it, this has the wrong signature, which makes the two signature lines
    // expected below.
    raw.send(std::string("msg"), std::string("com.example.a"), int32_t{7});
    // The last message of the same sender and the only valid one: when it arrives, the five before
    // it have been dealt with.
    raw.send(std::string("msg"), std::string("com.example.a"), std::string("{\"fence\":true}"));
    ASSERT_TRUE(got.waitFor(1));
    dispatch::drainMain();
    const std::vector<std::string> expected = {"A msg com.example.a {\"fence\":true}"};
    EXPECT_EQ(got.entries, expected);
    EXPECT_TRUE(log.waitForLines("user info is not an object", 3));
    EXPECT_TRUE(log.waitForLines("is not (s name, s object, s userInfo)", 2));
    for (const auto& [level, text] : log.lines()) {
        // The level is checked only for lines that report a dropped message, as the centre may log
        // other things at other levels.
        if (text.starts_with("Dropped")) {
            EXPECT_EQ(level, 1) << text;
        }
    }

    // A poster refuses user info that is not an object.
    DistributedNotificationCenter poster;
    EXPECT_FALSE(poster.post("msg", "com.example.a", Value::array({1})));
}

TEST(DistributedNotificationCenter, OnlyMessagesOfTheSameUserAreHandedOn) {
    // The posters, the map and its mutex are declared before the centre because the lookup refers
    // to them. They are destroyed after it, so a late lookup still finds them.
    RawPoster stranger;
    RawPoster unknown;
    RawPoster friendly;
    LogLines log;
    std::mutex lookupsMutex;
    std::map<std::string, int> lookups;
    DistributedNotificationCenter::Options options;
    options.log = log.function();
    options.uidLookup = [&](std::string_view name) -> std::optional<uid_t> {
        {
            // The lookup may be called on a thread other than the test's, so the map is locked,
            // and only for the increment.
            std::lock_guard lock(lookupsMutex);
            ++lookups[std::string(name)];
        }
        // Any uid other than our own will do; adding one gives a value that is certain to differ.
        if (name == stranger.uniqueName()) return ::getuid() + 1;
        // No answer has to be treated like a foreign user: a sender whose uid cannot be found is
        // not handed on.
        if (name == unknown.uniqueName()) return std::nullopt;
        return ::getuid();
    };
    DistributedNotificationCenter observer(options);
    Recorder got;
    ASSERT_NE(observer.addObserver("msg", "com.example.a", got.handler("A")), 0u);

    stranger.send(std::string("msg"), std::string("com.example.a"), std::string("{\"from\":\"stranger\"}"));
    stranger.send(std::string("msg"), std::string("com.example.a"), std::string("{\"from\":\"stranger\"}"));
    unknown.send(std::string("msg"), std::string("com.example.a"), std::string(""));
    // Two messages from the stranger and one from the unknown sender: each drop is logged,
    // although the uid is looked up once per sender. Waiting here also settles the order, since
    // the friendly message comes from another connection.
    ASSERT_TRUE(log.waitForLines("which is not of this user", 3));
    friendly.send(std::string("msg"), std::string("com.example.a"), std::string("{\"from\":\"friend\"}"));
    ASSERT_TRUE(got.waitFor(1));
    dispatch::drainMain();
    const std::vector<std::string> expected = {"A msg com.example.a {\"from\":\"friend\"}"};
    EXPECT_EQ(got.entries, expected);
    std::lock_guard lock(lookupsMutex);
    EXPECT_EQ(lookups[stranger.uniqueName()], 1);  // cached per unique name
    EXPECT_EQ(lookups[unknown.uniqueName()], 1);
    EXPECT_EQ(lookups[friendly.uniqueName()], 1);
}

TEST(DistributedNotificationCenter, RemovedObserversAreNotCalledAgain) {
    DistributedNotificationCenter poster;
    DistributedNotificationCenter observer;
    Recorder got;
    DistributedNotificationCenter::Token victim = observer.addObserver("victim", "com.example.a", got.handler("V"));
    ASSERT_NE(victim, 0u);
    // The remover's message comes first; the victim's may already be on its way when it is removed.
    ASSERT_NE(observer.addObserver("remover", "com.example.a",
                                   [&](const DistributedNotification&) {
                                       // Removes another observer from inside a handler on the
                                       // main queue, where the victim's second message may already
                                       // be waiting.
                                       observer.removeObserver(victim);
                                       got.entries.push_back("removed");
                                   }),
              0u);
    // Posted last by the same poster, the fence shows that the victim's second message has had its
    // turn.
    ASSERT_NE(observer.addObserver("fence", "com.example.a", got.handler("F")), 0u);

    EXPECT_TRUE(poster.post("victim", "com.example.a", Value{{"n", 1}}));
    // Shows that the victim does receive messages before it is removed; otherwise its later
    // silence would prove nothing.
    ASSERT_TRUE(got.waitFor(1));
    EXPECT_TRUE(poster.post("remover", "com.example.a"));
    EXPECT_TRUE(poster.post("victim", "com.example.a", Value{{"n", 2}}));
    EXPECT_TRUE(poster.post("fence", "com.example.a"));
    ASSERT_TRUE(got.waitFor(3));
    dispatch::drainMain();
    const std::vector<std::string> expected = {"V victim com.example.a {\"n\":1}", "removed", "F fence com.example.a -"};
    EXPECT_EQ(got.entries, expected);
    observer.removeObserver(victim);  // twice: no effect
    // 0 is what addObserver returns for a refusal, so a caller may pass it on without checking.
    observer.removeObserver(0);
}

TEST(DistributedNotificationCenter, WithoutASessionBusTheCentreIsInert) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Copied into strings because the pointers from getenv may become invalid once the environment
    // is changed below.
    const std::optional<std::string> savedAddress = address ? std::optional<std::string>(address) : std::nullopt;
    const std::optional<std::string> savedRuntime = runtime ? std::optional<std::string>(runtime) : std::nullopt;
    // With no address set, the bus library falls back to a socket in the runtime folder. An empty
    // folder makes sure that it finds none there.
    twk::test::TempDir emptyRuntime("distnotes-runtime");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", emptyRuntime.path().c_str(), 1);
    {
        LogLines log;
        DistributedNotificationCenter::Options options;
        options.log = log.function();
        DistributedNotificationCenter inert(options);
        EXPECT_FALSE(inert.isConnected());
        EXPECT_FALSE(inert.post("ping", "com.example.a"));
        Recorder got;
        const auto token = inert.addObserver("ping", "com.example.a", got.handler("A"));
        // Unlike a refused observer, one added without a bus gets a real token, so callers need no
        // special case.
        EXPECT_NE(token, 0u);
        inert.removeObserver(token);
        const auto lines = log.lines();
        // One line in total: the failed post and the new observer must not log the missing bus
        // again.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, 2);
        EXPECT_EQ(lines[0].second, "No session bus: distributed notifications are off");
    }
    // The environment belongs to the whole process, and later tests need the address to find their
    // bus again.
    if (savedAddress) ::setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress->c_str(), 1);
    if (savedRuntime) ::setenv("XDG_RUNTIME_DIR", savedRuntime->c_str(), 1);
}

// The bus going away ends no thread: a Warning once, posts refused without waiting, and the
// observers registered again when a bus is back at the same address.
TEST(DistributedNotificationCenter, ALostBusIsLoggedOnceAndReconnectedWithObserversAgain) {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    twk::test::TempDir folder("distnotes-bus");
    // The daemon listens at a fixed path in the test's own folder, so it can come back at the same
    // address after being killed.
    twk::test::OwnBusDaemon daemon(folder.path() / "bus");
    ASSERT_TRUE(daemon.start());
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved = address ? address : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", daemon.address().c_str(), 1);
    {
        LogLines log;
        DistributedNotificationCenter::Options options;
        options.log = log.function();
        DistributedNotificationCenter observer(options);
        ASSERT_TRUE(observer.isConnected());
        Recorder got;
        ASSERT_NE(observer.addObserver("ping", "com.example.a", got.handler("A")), 0u);
        {
            DistributedNotificationCenter poster;
            EXPECT_TRUE(poster.post("ping", "com.example.a", Value{{"n", 1}}));
            ASSERT_TRUE(got.waitFor(1));
            daemon.kill();
            // The loss is noticed on another thread, so the test waits for the log line before
            // asking for the state; asking straight after the kill would be a race.
            ASSERT_TRUE(log.waitForLines("Session bus connection lost", 1));
            EXPECT_FALSE(observer.isConnected());
            EXPECT_FALSE(observer.post("ping", "com.example.a"));
            // Observing without a bus still gives a token, registered when the bus is back.
            EXPECT_NE(observer.addObserver("pong", "com.example.a", got.handler("B")), 0u);
            // The poster lost its bus too, and is destroyed without one.
        }
        ASSERT_TRUE(daemon.start());
        // The centre reconnects by itself; posting before this line appears could miss observers
        // that are not registered again yet.
        ASSERT_TRUE(log.waitForLines("Session bus connection back", 1));
        EXPECT_TRUE(observer.isConnected());
        // A new poster is needed, as the first was destroyed while the bus was away.
        DistributedNotificationCenter poster;
        EXPECT_TRUE(poster.post("ping", "com.example.a", Value{{"n", 2}}));
        EXPECT_TRUE(poster.post("pong", "com.example.a"));
        // Three in total: the entry from before the loss and two after it. "ping" shows an old
        // observer registered again, "pong" one that was added while there was no bus.
        ASSERT_TRUE(got.waitFor(3));
        dispatch::drainMain();
        const std::vector<std::string> expected = {"A ping com.example.a {\"n\":1}", "A ping com.example.a {\"n\":2}",
                                                   "B pong com.example.a -"};
        EXPECT_EQ(got.entries, expected);
        size_t warnings = 0;
        for (const auto& [level, text] : log.lines()) {
            if (text.find("Session bus connection lost") != std::string::npos) {
                ++warnings;
                EXPECT_EQ(level, 4);
                EXPECT_EQ(text, "Session bus connection lost; sibling notifications off until it returns");
            }
        }
        // Counted after the refused post and the reconnection, so neither of them may have logged
        // the loss a second time.
        EXPECT_EQ(warnings, 1u);
    }
    // The observer's block has ended by now, so this second kill meets no connected centre of this
    // test.
    daemon.kill();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
}

}  // namespace
