/*
 * Posts notifications through a NotificationCenter and checks which observers run, in what order
 * and on which thread. addObserver() takes a name, an object, a queue and a callback; an empty
 * name or a null object matches anything, and a null queue means the callback runs inside post().
 * The returned Token owns the registration, and much of the file is about ending it: before a
 * queued delivery, during a post, from another thread, by move, and after the center is gone. The
 * rest covers the payload in UserInfo and the shared default center.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/notifications.hpp"

namespace {

using platform::Notification;
using platform::NotificationCenter;
using platform::Token;
using platform::UserInfo;
using platform::Value;
namespace dispatch = platform::dispatch;

inline constexpr std::string_view kTWKTestChangedNotification{"kTWKTestChangedNotification"};
inline constexpr std::string_view kTWKTestOtherNotification{"kTWKTestOtherNotification"};

constexpr double kWait = 10.0;  // generous bound for waits that should end at once

TEST(NotificationsTest, SynchronousObserversRunInRegistrationOrderOnPostingThread) {
    NotificationCenter center;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::vector<Token> tokens;
    for (int i = 0; i < 5; ++i) {
        // i is captured by copy, as the loop variable is gone by the time the observers run.
        tokens.push_back(center.addObserver(std::string(kTWKTestChangedNotification), nullptr, nullptr,
                                            [&, i](const Notification& n) {
                                                EXPECT_EQ(n.name, kTWKTestChangedNotification);
                                                order.push_back(i);
                                                threads.push_back(std::this_thread::get_id());
                                            }));
    }

    std::thread::id poster;
    // Posting from a second thread tells "the posting thread" apart from "the thread that
    // registered". The vectors need no lock: the poster alone touches them until join(), and the
    // test reads them after it.
    std::thread t([&] {
        poster = std::this_thread::get_id();
        center.post(kTWKTestChangedNotification);
        // Synchronous: every observer has run before post returns.
        EXPECT_EQ(order.size(), 5u);
    });
    t.join();

    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (auto id : threads) EXPECT_EQ(id, poster);
}

TEST(NotificationsTest, NameAndObjectFilters) {
    NotificationCenter center;
    // Only the addresses of these two matter; their values are not read.
    int objA = 0, objB = 0;
    struct Registration {
        std::string label;
        std::string name;
        const void* object;
    };
    const std::vector<Registration> registrations = {
        {"any", "", nullptr},
        {"changed", std::string(kTWKTestChangedNotification), nullptr},
        {"changed-of-A", std::string(kTWKTestChangedNotification), &objA},
        {"any-of-B", "", &objB},
        {"other-of-A", std::string(kTWKTestOtherNotification), &objA},
    };
    std::set<std::string> called;
    std::vector<Token> tokens;
    for (const auto& r : registrations)
        tokens.push_back(center.addObserver(r.name, r.object, nullptr, [&, label = r.label](const Notification&) {
            called.insert(label);
        }));

    struct Case {
        std::string_view name;
        const void* object;
        std::set<std::string> expected;
    };
    // Both filters have to match. Posting the other name with objA reaches "any" and "other-of-A",
    // while "changed-of-A" fails on the name. A post with a null object doesn't reach observers
    // that asked for a certain object: null is a wildcard in the registration, not in the post.
    const std::vector<Case> cases = {
        {kTWKTestChangedNotification, nullptr, {"any", "changed"}},
        {kTWKTestChangedNotification, &objA, {"any", "changed", "changed-of-A"}},
        {kTWKTestChangedNotification, &objB, {"any", "changed", "any-of-B"}},
        {kTWKTestOtherNotification, &objA, {"any", "other-of-A"}},
        {kTWKTestOtherNotification, nullptr, {"any"}},
        {"kTWKTestUnknownNotification", &objB, {"any", "any-of-B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.object == &objA ? " A" : c.object == &objB ? " B" : " null"));
        // The set gathers labels across posts, so it has to be emptied before each one.
        called.clear();
        center.post(c.name, c.object);
        EXPECT_EQ(called, c.expected);
    }
}

TEST(NotificationsTest, QueueObserverRunsOnItsQueue) {
    NotificationCenter center;
    auto queue = dispatch::serialQueue("TWKNotifyTest_q");
    auto done = std::make_shared<dispatch::Semaphore>();
    std::mutex mutex;
    std::string label;
    std::thread::id queuedThread;
    std::thread::id syncThread;

    // This callback runs on the queue's thread, so what it writes is guarded by the mutex. The
    // direct observer below writes syncThread without a lock, because it runs on this thread
    // before post() returns.
    Token queued = center.addObserver("", nullptr, queue, [&](const Notification& n) {
        std::lock_guard lock(mutex);
        label = dispatch::currentQueueLabel();
        queuedThread = std::this_thread::get_id();
        EXPECT_EQ(n.name, kTWKTestChangedNotification);
        EXPECT_EQ(n.userInfo.value("n"), Value(7));
        done->signal();
    });
    Token direct = center.addObserver("", nullptr, nullptr, [&](const Notification&) {
        syncThread = std::this_thread::get_id();
    });

    center.post(kTWKTestChangedNotification, nullptr, UserInfo{{"n", 7}});
    ASSERT_TRUE(done->waitFor(kWait));
    // The observer signals while it still holds the lock, so this line also waits for it to let
    // go.
    std::lock_guard lock(mutex);
    EXPECT_EQ(label, "TWKNotifyTest_q");
    EXPECT_NE(queuedThread, std::this_thread::get_id());
    EXPECT_EQ(syncThread, std::this_thread::get_id());
}

TEST(NotificationsTest, QueueObserverRemovedBeforeItsJobRunsIsNotCalled) {
    NotificationCenter center;
    auto queue = dispatch::serialQueue("TWKNotifyTest_q");
    auto gate = std::make_shared<dispatch::Semaphore>();
    auto entered = std::make_shared<dispatch::Semaphore>();
    std::atomic<int> calls{0};

    // Hold the queue so the delivery job waits behind this one.
    queue->async([gate, entered] {
        entered->signal();
        gate->waitFor(kWait);
    });
    // Once the job is known to be running, anything posted to this serial queue has to wait behind
    // it until the gate opens.
    ASSERT_TRUE(entered->waitFor(kWait));

    Token token = center.addObserver("", nullptr, queue, [&](const Notification&) { ++calls; });
    center.post(kTWKTestChangedNotification);
    // The delivery job is already queued but can't have started. The reset must come before the
    // gate opens; the other way round the job could run first and count a call. It also has to
    // return while the queue is blocked, so it can't wait for jobs that haven't begun.
    token.reset();
    gate->signal();
    queue->sync([] {});  // the delivery job, queued earlier, has run by now
    EXPECT_EQ(calls.load(), 0);
}

TEST(NotificationsTest, ObserverRemovesItselfAndAnotherDuringPost) {
    NotificationCenter center;
    std::vector<std::string> calls;
    // Declared ahead of the callbacks, which capture them by reference and reset or fill them
    // while a post is under way.
    Token a, b, c, d, added;
    a = center.addObserver("", nullptr, nullptr, [&](const Notification&) {
        calls.push_back("a");
        // Registers once only; without the check the second post would add another observer and
        // replace this token.
        if (!added)
            added = center.addObserver("", nullptr, nullptr, [&](const Notification&) { calls.push_back("added"); });
    });
    b = center.addObserver("", nullptr, nullptr, [&](const Notification&) {
        calls.push_back("b");
        b.reset();  // itself, from inside its own call
        c.reset();  // a later observer of the same post
    });
    c = center.addObserver("", nullptr, nullptr, [&](const Notification&) { calls.push_back("c"); });
    d = center.addObserver("", nullptr, nullptr, [&](const Notification&) { calls.push_back("d"); });

    center.post(kTWKTestChangedNotification);
    // "added" is missing because an observer registered during a post isn't part of that post. "c"
    // is missing because b removed it before its turn, and "d" shows that the removals didn't
    // upset the rest of the round. b's reset of its own token must not wait for the running call,
    // which is its own and would never end.
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_FALSE(b);
    EXPECT_FALSE(c);

    calls.clear();
    center.post(kTWKTestChangedNotification);
    // The newcomer runs last, in registration order, and b and c stay gone.
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "d", "added"}));
}

// The observer's state lives on the heap and is freed right after reset() returns: a call running
// past reset, or any later call, is a use after free that ASan reports.
TEST(NotificationsTest, TokenResetFromAnotherThreadWaitsForRunningCall) {
    struct ObserverState {
        std::atomic<int> calls{0};
        std::atomic<bool> inside{false};
        std::atomic<bool> finishedFirst{false};
    };
    NotificationCenter center;
    auto state = std::make_unique<ObserverState>();
    auto entered = std::make_shared<dispatch::Semaphore>();
    // The callback gets a bare pointer, so the unique_ptr here alone decides when the state is
    // freed.
    ObserverState* raw = state.get();

    Token token = center.addObserver("", nullptr, nullptr, [raw, entered](const Notification&) {
        raw->inside = true;
        // The old value of the counter is 0 for the first call only, so just that one is slow and
        // the later ones let the poster loop quickly.
        if (raw->calls++ == 0) {
            entered->signal();
            dispatch::sleepFor(0.2);  // a slow observer
            raw->finishedFirst = true;
        }
        raw->inside = false;
    });

    std::atomic<bool> stop{false};
    std::thread poster([&] {
        while (!stop) center.post(kTWKTestChangedNotification);
    });

    ASSERT_TRUE(entered->waitFor(kWait));
    // The first call has signalled and is most likely still asleep, so reset() has to block until
    // it is over. Returning early would leave finishedFirst false or inside true in the checks
    // that follow.
    token.reset();
    EXPECT_TRUE(raw->finishedFirst.load());
    EXPECT_FALSE(raw->inside.load());
    // Copied out now because the state is freed on the next line.
    const int callsAtReset = raw->calls.load();
    state.reset();  // the poster keeps posting: no call may reach the freed state

    auto more = std::make_shared<dispatch::Semaphore>();
    // A call to this observer proves that posts went on after the state was freed. Without it the
    // test could end before the poster came round again, and a late call to the removed observer
    // would go unnoticed.
    Token witness = center.addObserver("", nullptr, nullptr, [more](const Notification&) { more->signal(); });
    ASSERT_TRUE(more->waitFor(kWait));  // the poster has posted again since
    // Has to come before join(), since the poster loops until it sees the flag.
    stop = true;
    poster.join();
    EXPECT_GE(callsAtReset, 1);
}

TEST(NotificationsTest, TokenMoveKeepsOneRegistration) {
    NotificationCenter center;
    int first = 0, second = 0;
    Token t1 = center.addObserver("", nullptr, nullptr, [&](const Notification&) { ++first; });
    // The registration moves along with the token: t1 tests as empty afterwards, and the single
    // post counts 1, neither lost nor doubled.
    Token moved = std::move(t1);
    EXPECT_FALSE(t1);
    center.post(kTWKTestChangedNotification);
    EXPECT_EQ(first, 1);

    // Assigning over a live token removes the registration it held.
    moved = center.addObserver("", nullptr, nullptr, [&](const Notification&) { ++second; });
    center.post(kTWKTestChangedNotification);
    // Still 1 after the second post, so the first observer is gone and only its replacement was
    // called.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);

    moved.reset();
    center.post(kTWKTestChangedNotification);
    EXPECT_EQ(second, 1);
}

TEST(NotificationsTest, TokenOutlivingItsCentreResetsSafely) {
    int calls = 0;
    // Declared outside the block, so it is still holding its registration when the center is
    // destroyed. The later reset() has to cope with that.
    Token token;
    {
        NotificationCenter center;
        token = center.addObserver("", nullptr, nullptr, [&](const Notification&) { ++calls; });
        center.post(kTWKTestChangedNotification);
    }
    token.reset();
    EXPECT_EQ(calls, 1);
}

TEST(NotificationsTest, UserInfoCarriesObjectsAndValuesSideBySide) {
    struct Event {
        std::string text;
        int level;
    };
    NotificationCenter center;
    UserInfo received;
    // The payload is copied out of the notification, so it can be examined after post() has
    // returned.
    Token token = center.addObserver(std::string(kTWKTestChangedNotification), nullptr, nullptr,
                                     [&](const Notification& n) { received = n.userInfo; });

    UserInfo info;
    // A vector of a type local to this test stands for an arbitrary C++ object with no JSON form.
    // The entries after it are values or convert to one.
    info.set("events", std::vector<Event>{{"started", 1}, {"stopped", 2}});
    info.set("reply", Value{{"ok", true}, {"port", 8080}});
    info.set("name", std::string("Kathmandu"));
    info.set("count", 3);
    info.set("ratio", 0.5);
    info.set("flag", true);
    center.post(kTWKTestChangedNotification, nullptr, std::move(info));

    const auto* events = received.get<std::vector<Event>>("events");
    ASSERT_NE(events, nullptr);
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ((*events)[1].text, "stopped");
    EXPECT_EQ((*events)[1].level, 2);
    // get() returns a pointer, and null means either that the key is missing or that the entry has
    // another type. Asking for the wrong type is therefore a normal question with an answer, not
    // an error.
    EXPECT_EQ(received.get<Value>("events"), nullptr);
    EXPECT_EQ(received.get<std::vector<Event>>("reply"), nullptr);
    EXPECT_EQ(received.get<int>("missing"), nullptr);

    struct Case {
        std::string key;
        Value expected;
    };
    // value() reads the same entries as JSON values: the string, int, double and bool set above
    // come back converted. An object without a JSON form and a missing key both read as null, so
    // value() alone can't tell them apart; get() can.
    const std::vector<Case> cases = {
        {"reply", Value{{"ok", true}, {"port", 8080}}},
        {"name", "Kathmandu"},
        {"count", 3},
        {"ratio", 0.5},
        {"flag", true},
        {"events", nullptr},  // an object, not a value
        {"missing", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(received.value(c.key), c.expected);
    }
}

TEST(NotificationsTest, DefaultCenterIsOneInstance) {
    auto& center = NotificationCenter::defaultCenter();
    EXPECT_EQ(&center, &NotificationCenter::defaultCenter());
    int calls = 0;
    // The default center is shared by the whole process, so the observer is tied to the address of
    // this local and hears just the posts made about it.
    int object = 0;
    Token token = center.addObserver(std::string(kTWKTestChangedNotification), &object, nullptr,
                                     [&](const Notification& n) {
                                         EXPECT_EQ(n.object, &object);
                                         ++calls;
                                     });
    center.post(kTWKTestChangedNotification, &object);
    EXPECT_EQ(calls, 1);
}

}  // namespace
