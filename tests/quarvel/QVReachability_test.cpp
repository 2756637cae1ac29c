/*
 * Drives a reachability watcher through a fake system target, so flags can be set and callbacks
 * fired without a network. The watcher reads the target's flags once when made, then follows the
 * values passed to its callback. Each callback logs the flags as text and posts a notification,
 * preceded by a second one if the reachable state changed. The tests cover the text, the rule from
 * flags to state, the ways creation fails, and what happens once the watcher is destroyed.
 */
#include "quarvel/QVReachability.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/notifications.hpp"
#include "platform/token.hpp"
#include "tests/support/console_capture.hpp"
#include "tests/support/event_capture.hpp"

namespace {

namespace reach = platform::reachability;

// A target whose flags the test sets and whose callback the test fires.
class FakeTarget : public reach::Target {
public:
    void setCallback(std::function<void(uint32_t)> cb) override {
        std::lock_guard g(mutex);
        callback = std::move(cb);
    }
    // Only attaching can be refused: passing a null queue to detach succeeds even when
    // attachResult is false.
    bool setQueue(platform::dispatch::QueuePtr q) override {
        std::lock_guard g(mutex);
        queue = std::move(q);
        return attachResult || !queue;
    }
    std::optional<uint32_t> flags() override { return current; }
    // The callback is copied under the lock and run after its release, because a callback that
    // came back into setCallback or setQueue would deadlock on this non-recursive mutex.
    void fire(uint32_t value) {
        std::function<void(uint32_t)> cb;
        {
            std::lock_guard g(mutex);
            cb = callback;
        }
        if (cb) cb(value);
    }

    std::mutex mutex;
    std::function<void(uint32_t)> callback;
    platform::dispatch::QueuePtr queue;
    // An empty value means the flags cannot be read, which makes creation fail. Zero is a valid
    // reading with no flag set.
    std::optional<uint32_t> current = 0;
    bool attachResult = true;
};

// The lambda shares ownership of the fake, so the test can go on steering the same target that the
// watcher uses.
std::shared_ptr<QVReachability> makeWith(const std::shared_ptr<FakeTarget>& fake) {
    return QVReachability::make(platform::dispatch::mainQueue(), [fake] { return fake; });
}

TEST(QVReachability, FlagsTextThroughCallback) {
    struct Case {
        uint32_t flags;
        std::string line;
    };
    const std::vector<Case> cases = {
        {reach::kTransientConnection, "Reachability flags: transient"},
        {reach::kReachable, "Reachability flags: reachable"},
        {reach::kConnectionRequired, "Reachability flags: connReq"},
        {reach::kConnectionOnTraffic, "Reachability flags: connOnTraf"},
        {reach::kInterventionRequired, "Reachability flags: intReq"},
        {reach::kConnectionOnDemand, "Reachability flags: connOnDem"},
        {reach::kIsLocalAddress, "Reachability flags: isLocal"},
        {reach::kIsDirect, "Reachability flags: isDirect"},
        {0x3003fu,
         "Reachability flags: transient reachable connReq connOnTraf intReq connOnDem isLocal isDirect"},
        {0, "Reachability flags:"},
    };
    auto fake = std::make_shared<FakeTarget>();
    auto watcher = makeWith(fake);
    ASSERT_TRUE(watcher);
    for (const Case& c : cases) {
        twk::test::EventCapture events;
        // Calls the callback function directly with the watcher as its context pointer, bypassing
        // the one stored in the fake. One call must log exactly one level 1 event.
        QVReachabilityCB(c.flags, watcher.get());
        auto fresh = events.newEvents();
        ASSERT_EQ(fresh.size(), 1u) << c.line;
        EXPECT_EQ(fresh[0]->string(), c.line);
        EXPECT_EQ(fresh[0]->level(), 1);
    }
}

TEST(QVReachability, RuleTable) {
    struct Case {
        uint32_t flags;
        bool reachable;
    };
    const std::vector<Case> cases = {
        {reach::kReachable, true},
        {reach::kReachable | reach::kConnectionRequired, false},
        {0, false},
        {reach::kReachable | reach::kIsDirect, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // At make, from the target's flags.
        auto fake = std::make_shared<FakeTarget>();
        // Must be set before the watcher is made, since the initial state comes from this reading.
        fake->current = c.flags;
        auto watcher = makeWith(fake);
        ASSERT_TRUE(watcher);
        EXPECT_EQ(watcher->isReachable(), c.reachable);
        // And through the callback, from the opposite state.
        fake->fire(c.reachable ? 0u : uint32_t{reach::kReachable});
        // The preceding fire put the watcher in the opposite state, so a callback that did nothing
        // would fail. For reachable plus connection required, the state goes to true first, and
        // these flags must bring it back to false.
        fake->fire(c.flags);
        EXPECT_EQ(watcher->isReachable(), c.reachable);
    }
}

TEST(QVReachability, MakeFailures) {
    twk::test::ConsoleCapture console;
    // The three failures are a missing target, unreadable flags and a refused queue. Each returns
    // null and logs one line, hence the count of 3 at the end.
    EXPECT_FALSE(QVReachability::make(platform::dispatch::mainQueue(), [] { return nullptr; }));
    auto unreadable = std::make_shared<FakeTarget>();
    unreadable->current.reset();
    EXPECT_FALSE(makeWith(unreadable));
    auto refused = std::make_shared<FakeTarget>();
    refused->attachResult = false;
    EXPECT_FALSE(makeWith(refused));
    EXPECT_EQ(console.count("ERR: [QVReachability init] failed"), 3u);
}

TEST(QVReachability, Notifications) {
    auto fake = std::make_shared<FakeTarget>();
    auto watcher = makeWith(fake);
    ASSERT_TRUE(watcher);
    EXPECT_EQ(fake->queue, platform::dispatch::mainQueue());
    std::vector<std::string> seen;
    auto& center = platform::NotificationCenter::defaultCenter();
    // Both observers append to one vector, so it records the order of the notifications as well as
    // their number.
    platform::Token t1 = center.addObserver(std::string(QVReachabilityUpdatedNotification), watcher.get(), nullptr,
                                            [&](const platform::Notification& n) { seen.push_back(n.name); });
    platform::Token t2 = center.addObserver(std::string(QVReachabilityCBNotification), watcher.get(), nullptr,
                                            [&](const platform::Notification& n) { seen.push_back(n.name); });
    const std::string U(QVReachabilityUpdatedNotification), C(QVReachabilityCBNotification);

    fake->fire(0);  // unchanged
    EXPECT_EQ(seen, (std::vector<std::string>{C}));
    seen.clear();
    fake->fire(reach::kReachable);  // changed
    // The update is posted before the general callback notification, and observers may rely on
    // that order.
    EXPECT_EQ(seen, (std::vector<std::string>{U, C}));
    seen.clear();
    fake->fire(reach::kReachable | reach::kIsDirect);  // flags differ, reachability does not
    EXPECT_EQ(seen, (std::vector<std::string>{C}));
    seen.clear();
    // The reachable bit stays set, yet the added connection requirement turns the state to false,
    // so this counts as a change.
    fake->fire(reach::kReachable | reach::kConnectionRequired);
    EXPECT_EQ(seen, (std::vector<std::string>{U, C}));
    EXPECT_FALSE(watcher->isReachable());
    seen.clear();

    // Once the watcher is gone, a late callback the target still holds posts nothing and does not crash.
    std::function<void(uint32_t)> late;
    {
        // The copy is taken while the watcher still exists, to stand for a call already under way
        // when it is destroyed.
        std::lock_guard g(fake->mutex);
        late = fake->callback;
    }
    ASSERT_TRUE(late);
    watcher.reset();
    // Destroying the watcher detaches the target by setting a null queue.
    EXPECT_EQ(fake->queue, nullptr);
    late(reach::kReachable);
    late(0);
    EXPECT_TRUE(seen.empty());
}

}  // namespace
