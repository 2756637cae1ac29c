// The interface foundation on the Qt side: the main-queue pump, the bridges from core observation,
// steppable time, storyboards, y-up drawing, appearance, fonts and text, and the harness itself.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QtCore/QEventLoop>
#include <QtCore/QFileInfo>
#include <QtGui/QFontInfo>
#include <QtGui/QPainter>
#include <QtTest/QSignalSpy>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Render.hpp"
#include "UiTest.hpp"
#include "platform/console.hpp"
#include "platform/dispatch.hpp"
#include "platform/kvo.hpp"
#include "platform/notifications.hpp"
#include "quarvel/QVEasingGeometry.hpp"
#include "test_files.hpp"
#include "ui/Appearance.hpp"
#include "ui/Bridge.hpp"
#include "ui/MainQueuePump.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"
#include "ui/Time.hpp"
#include "ui/YUp.hpp"

namespace {

namespace dispatch = platform::dispatch;
using twk::test::UiTest;
using twk::test::waitUntil;

// ---------------------------------------------------------------------------------------------------
// Pump

class PumpTest : public UiTest {};

// Four workers post 250 jobs each, 1000 in total, while the GUI thread is already serving them.
// Order is checked only within a thread; how the four streams interleave is left open.
TEST_F(PumpTest, JobsFromFourThreadsRunOnTheGuiThreadInEachThreadsOrder) {
    constexpr int kThreads = 4, kJobs = 250;
    std::vector<std::pair<int, int>> ran;  // GUI thread only
    // Plain ints and a plain vector are enough here, because the jobs that write them and the wait
    // that reads them share one thread.
    int offThread = 0, wrongLabel = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int n = 0; n < kJobs; ++n) {
                // t and n are copied, since n has moved on and the worker may have finished by the
                // time the job runs. The counters and the vector outlive the jobs and are taken by
                // reference.
                dispatch::mainQueue()->async([&, t, n] {
                    if (!dispatch::isMainThread()) ++offThread;
                    if (dispatch::currentQueueLabel() != "main") ++wrongLabel;
                    ran.emplace_back(t, n);
                });
            }
        });
    }
    // The wait comes before the joins so that the event loop runs while the workers are still
    // posting, which tests wake-ups under contention and not just a full queue.
    EXPECT_TRUE(waitUntil([&] { return ran.size() == kThreads * kJobs; }, 30));
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(offThread, 0);
    EXPECT_EQ(wrongLabel, 0);
    std::map<int, int> next;
    for (const auto& [t, n] : ran) {
        // next[t] starts at 0, so a thread's first job must be n = 0 and every later one exactly
        // one higher. A lost, repeated or swapped job breaks the chain: after n = 4 only 5 passes.
        EXPECT_EQ(n, next[t]) << "thread " << t;
        next[t] = n + 1;
    }
    EXPECT_EQ(dispatch::currentQueueLabel(), "");  // outside any job
}

// A job that opens its own event loop, as a modal dialog would, must not stall the queue. A stays
// on the stack while B and C run inside its loop; C ends that loop, A finishes, and D follows.
TEST_F(PumpTest, NestedEventLoopServesLaterJobsInOrder) {
    std::vector<std::string> order;
    QEventLoop* nested = nullptr;
    std::atomic<bool> dQueued{false};
    auto worker = dispatch::serialQueue("pump-test-worker");
    // A, B and C are all queued before the pump runs any of them.
    dispatch::mainQueue()->async([&] {
        order.push_back("A-start");
        QEventLoop loop;
        // The pointer refers to a loop on A's stack, so it is valid only while exec() runs, and it
        // is cleared before the loop goes out of scope.
        nested = &loop;
        loop.exec();
        nested = nullptr;
        order.push_back("A-end");
    });
    dispatch::mainQueue()->async([&] { order.push_back("B"); });
    dispatch::mainQueue()->async([&] {
        order.push_back("C");
        // A non-null pointer proves that C runs inside A's loop. A failed assertion returns from
        // this lambda only, which leaves the loop running and lets the wait below time out.
        ASSERT_NE(nested, nullptr);
        // quit() only tells the loop to end; exec() returns to A after C has unwound. D is posted
        // from the worker after this call, and the expected order puts it behind A-end even if it
        // is queued before A resumes.
        nested->quit();
        worker->async([&] {
            dispatch::mainQueue()->async([&] { order.push_back("D"); });
            dQueued = true;
        });
    });
    ASSERT_TRUE(waitUntil([&] { return order.size() == 5; }, 10));
    // The worker stores dQueued after queuing D, so D can run before the store: wait for it before leaving.
    ASSERT_TRUE(waitUntil([&] { return dQueued.load(); }, 10));
    EXPECT_THAT(order, ::testing::ElementsAre("A-start", "B", "C", "A-end", "D"));
}

TEST_F(PumpTest, JobQueuedByAWorkerDuringAJobIsNotLost) {
    bool second = false;
    auto worker = dispatch::serialQueue("pump-test-wakeup");
    dispatch::mainQueue()->async([&] {
        // The first job holds the main thread until the worker has queued the second, so the
        // second is certain to arrive while a job is in progress. A pump that went idle afterwards
        // without looking at the queue again would leave it waiting.
        dispatch::Semaphore queued;
        worker->async([&] {
            dispatch::mainQueue()->async([&] { second = true; });
            queued.signal();
        });
        ASSERT_TRUE(queued.waitFor(5));
    });
    EXPECT_TRUE(waitUntil([&] { return second; }, 10));
}

TEST_F(PumpTest, DelayedJobsAndTimersFireThroughThePump) {
    bool after = false, timer = false;
    // The delayed job and the timer are both due after 0.05 s. They write plain bools, which works
    // because the wait that reads them runs on the main thread too.
    dispatch::mainQueue()->after(0.05, [&] { after = true; });
    const dispatch::TimerPtr kept = dispatch::Timer::once(dispatch::mainQueue(), 0.05, [&] {
        EXPECT_TRUE(dispatch::isMainThread());
        timer = true;
    });
    EXPECT_TRUE(waitUntil([&] { return after && timer; }, 10));
}

TEST_F(PumpTest, PumpDestroyedWhileAWorkerQueuesThenReinstalled) {
    std::atomic<bool> stop{false};
    // queued is atomic because the worker counts while the test reads. ran needs no lock, since
    // the jobs that raise it run only while this thread processes events.
    std::atomic<int> queued{0};
    int ran = 0;
    std::thread worker([&] {
        while (!stop) {
            dispatch::mainQueue()->async([&] { ++ran; });
            ++queued;
            // Every 64th job the worker gives up its time slice, so that the GUI thread gets a
            // chance to run beside this tight loop.
            if (queued % 64 == 0) std::this_thread::yield();
        }
    });
    ASSERT_TRUE(waitUntil([&] { return ran > 100; }, 10));
    // install() returns the pump that is already running, and deleting it cuts off service while
    // the worker keeps queuing. ran is frozen from here on, so its value can be saved as a
    // reference.
    delete ui::MainQueuePump::install();  // the live pump
    const int atRemoval = ran;
    // This wait keeps processing events as the backlog grows, so a wake-up left over from the
    // deleted pump would run jobs and push ran past atRemoval.
    ASSERT_TRUE(waitUntil([&] { return queued > atRemoval + 1000; }, 10));
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, atRemoval) << "no pump, no jobs run";
    stop = true;
    // The worker has to be finished before the final comparison, because only then is queued a
    // fixed number. The new pump must then work off everything queued in the gap, so ran catching
    // up with queued means nothing was dropped.
    worker.join();
    ui::MainQueuePump::install();
    EXPECT_TRUE(waitUntil([&] { return ran == queued; }, 10));
}

// ---------------------------------------------------------------------------------------------------
// Bridges

// An observable whose value, as each changing thread reads it back, is the one that thread set.
class Counter : public platform::Observable {
public:
    // The slot handed over belongs to the calling thread, so concurrent calls do not write to the
    // same int.
    void set(int value) { setAndNotify("value", lastSet(), value); }

protected:
    // Any key other than "value" gives an empty std::any.
    std::any valueForKey(std::string_view key) const override {
        if (key == "value") return lastSet();
        return {};
    }

private:
    // The slot is per thread, not per object: all Counters used on one thread share it, and it
    // starts at 0 on a new thread. A read from another thread sees that thread's own number, so an
    // observer that needs the new value must take it on the changing thread.
    static int& lastSet() {
        thread_local int value = 0;
        return value;
    }
};

// Changes of one key from several threads; each thread's values are thread * 10000 + n.
class BridgeTest : public UiTest {};

TEST_F(BridgeTest, ChangesFromThreeThreadsArriveOnTheGuiThreadInEachThreadsOrder) {
    constexpr int kThreads = 3;
    // The three counts add up to the 1000 changes awaited below.
    constexpr int kPerThread[kThreads] = {334, 333, 333};
    Counter counter;
    std::mutex coreMutex;
    std::map<std::thread::id, int> coreCalls;
    const platform::Token coreObserver = counter.addObserver("value", platform::kvo::New, "core", [&](const auto&) {
        // Core observers run on whichever worker made the change, so three threads can be in here
        // at once and the map needs the lock.
        std::lock_guard guard(coreMutex);
        ++coreCalls[std::this_thread::get_id()];
    });
    ui::ObservationBridge bridge;
    bridge.observe(counter, "value", platform::kvo::New | platform::kvo::Old, "bridge-context");
    std::vector<ui::Change> received;
    int offThread = 0;
    QObject::connect(&bridge, &ui::ObservationBridge::changed, [&](const ui::Change& change) {
        if (!dispatch::isMainThread()) ++offThread;
        received.push_back(change);
    });
    std::vector<std::thread> workers;
    // The vector has its full size before the workers start, and each writes only its own element.
    // No lock is needed, as the ids are read after the joins.
    std::vector<std::thread::id> ids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            ids[t] = std::this_thread::get_id();
            for (int n = 0; n < kPerThread[t]; ++n) counter.set(t * 10000 + n);
        });
    }
    for (std::thread& w : workers) w.join();
    // No event has been processed yet, so full counts at this point show that the core observer
    // ran inside set(), once per change. The map can be read without the lock because the workers
    // are gone.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(coreCalls[ids[t]], kPerThread[t]) << "core observer on worker " << t;
    // Thread 0 begins with set(0) on a slot that already holds 0. That change is part of the 1000,
    // so setting an equal value must still notify.
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1000; }, 30));
    EXPECT_EQ(offThread, 0);
    std::map<int, int> next;
    for (const ui::Change& change : received) {
        EXPECT_EQ(change.key, "value");
        EXPECT_EQ(change.context, "bridge-context");
        EXPECT_FALSE(change.isPrior);
        ASSERT_TRUE(change.newValue.has_value());
        ASSERT_TRUE(change.oldValue.has_value());
        const int value = std::any_cast<int>(change.newValue);
        // Every n is below 10000, so the value splits cleanly: 20005 is thread 2, change 5. If the
        // bridge read the value on the GUI thread instead, it would find that thread's own slot
        // and the sequence would break.
        const int t = value / 10000;
        EXPECT_EQ(value % 10000, next[t]) << "thread " << t;
        next[t] = value % 10000 + 1;
    }
}

TEST_F(BridgeTest, CoreObserverRunsOnTheChangingThreadWhileTheMainThreadWaits) {
    Counter counter;
    std::atomic<bool> observedOnWorker{false};
    std::atomic<bool> observedBeforeSignal{false};
    auto semaphore = std::make_shared<dispatch::Semaphore>();
    std::atomic<bool> signalled{false};
    const platform::Token core = counter.addObserver("value", platform::kvo::New, "", [&](const auto&) {
        observedOnWorker = !dispatch::isMainThread();
        // signalled is set only after set() has returned, so finding it false here shows that the
        // observer ran within the call.
        observedBeforeSignal = !signalled.load();
    });
    ui::ObservationBridge bridge;
    bridge.observe(counter, "value", platform::kvo::New, "");
    QSignalSpy spy(&bridge, &ui::ObservationBridge::changed);
    std::thread worker([&, semaphore] {
        counter.set(7);
        signalled = true;
        semaphore->signal();
    });
    // Nothing can be delivered through the event loop during this wait. If set() depended on the
    // main thread to reach its core observers, the wait would run out after 5 seconds and fail.
    EXPECT_TRUE(semaphore->waitFor(5));  // the main thread blocked, as the awakening sequence does
    worker.join();
    EXPECT_TRUE(observedOnWorker);
    EXPECT_TRUE(observedBeforeSignal);
    // This must be checked before anything processes events. The change is already made, but its
    // signal may only be pending.
    EXPECT_EQ(spy.count(), 0) << "the signal waits for the event loop";
    ASSERT_TRUE(waitUntil([&] { return spy.count() == 1; }, 10));
    // The 7 was stored in the worker's slot, which the main thread cannot see, so the number must
    // have travelled inside the Change.
    EXPECT_EQ(std::any_cast<int>(spy.at(0).at(0).value<ui::Change>().newValue), 7);
}

// A job and a change that leave one thread in this order must reach the GUI thread in the same
// order, so the signal may not overtake the main queue. Both are pending before the loop runs,
// because the worker is joined first.
TEST_F(BridgeTest, JobQueuedBeforeAChangeRunsBeforeItsSignal) {
    Counter counter;
    ui::ObservationBridge bridge;
    bridge.observe(counter, "value", platform::kvo::New, "");
    std::vector<std::string> order;
    QObject::connect(&bridge, &ui::ObservationBridge::changed, [&](const ui::Change&) { order.push_back("signal"); });
    std::thread worker([&] {
        dispatch::mainQueue()->async([&] { order.push_back("job"); });
        counter.set(1);
    });
    worker.join();
    ASSERT_TRUE(waitUntil([&] { return order.size() == 2; }, 10));
    EXPECT_THAT(order, ::testing::ElementsAre("job", "signal"));
}

// The bridge is destroyed while another thread is in the middle of notifying it. Neither the
// removal of its observer nor signals already on their way may reach the receiver afterwards. The
// counter and the tallies are declared outside the inner block, so they outlive the bridge.
TEST_F(BridgeTest, BridgeDestroyedWhileAWorkerChangesTheKey) {
    Counter counter;
    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
    std::thread worker([&] {
        for (int n = 0; !stop; ++n) {
            counter.set(n);
            ++changes;
        }
    });
    int afterDestruction = 0;
    bool destroyed = false;
    {
        auto bridge = std::make_unique<ui::ObservationBridge>();
        QObject::connect(bridge.get(), &ui::ObservationBridge::changed, [&](const ui::Change&) {
            if (destroyed) ++afterDestruction;
        });
        bridge->observe(counter, "value", platform::kvo::New, "");
        const int start = changes;
        // Waiting for 200 more changes makes sure the worker is busy with the observed key when
        // the bridge goes.
        ASSERT_TRUE(waitUntil([&] { return changes > start + 200; }, 10));
        bridge.reset();
        destroyed = true;
    }
    const int at = changes;
    // Another 200 changes go through the counter after the bridge is gone, to show that notifying
    // still works without it.
    ASSERT_TRUE(waitUntil([&] { return changes > at + 200; }, 10));
    stop = true;
    worker.join();
    // Anything still under way is flushed here, first the main queue and then Qt's own events.
    // Without this a late signal could go unnoticed and the zero below would prove nothing.
    dispatch::drainMain();
    QCoreApplication::processEvents();
    EXPECT_EQ(afterDestruction, 0);
}

TEST_F(BridgeTest, NotificationPostedOnAWorkerArrivesOnTheGuiThread) {
    platform::NotificationCenter center;
    // Only the address matters: it identifies the sender when observing, when posting and in the
    // notification received.
    const int sender = 0;
    auto bridge = std::make_unique<ui::NotificationBridge>();
    bridge->observe(center, "kTestNotification", &sender);
    std::vector<platform::Notification> received;
    bool onMain = false;
    QObject::connect(bridge.get(), &ui::NotificationBridge::posted, [&](const platform::Notification& note) {
        onMain = dispatch::isMainThread();
        received.push_back(note);
    });
    std::thread([&] {
        center.post("kTestNotification", &sender, platform::UserInfo{{"server", std::string("Frankfurt")}, {"n", 3}});
    }).join();
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }, 10));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(received[0].name, "kTestNotification");
    EXPECT_EQ(received[0].object, &sender);
    ASSERT_NE(received[0].userInfo.get<std::string>("server"), nullptr);
    EXPECT_EQ(*received[0].userInfo.get<std::string>("server"), "Frankfurt");
    ASSERT_NE(received[0].userInfo.get<int>("n"), nullptr);
    EXPECT_EQ(*received[0].userInfo.get<int>("n"), 3);

    // One posted just before the bridge goes never arrives.
    int late = 0;
    QObject::connect(bridge.get(), &ui::NotificationBridge::posted, [&](const platform::Notification&) { ++late; });
    std::thread([&] { center.post("kTestNotification", &sender); }).join();
    // The post is complete, since its thread was joined, but no event has been processed since.
    // The delivery is therefore still pending when the bridge is destroyed and has to be dropped
    // with it. The first receiver is still connected as well, which is why received must stay at
    // one.
    bridge.reset();
    dispatch::drainMain();
    QCoreApplication::processEvents();
    EXPECT_EQ(late, 0);
    EXPECT_EQ(received.size(), 1u);
}

TEST_F(BridgeTest, CoalescerRunsOncePerTurnAndOnceMoreWhenScheduledDuringTheCall) {
    QObject owner;
    int calls = 0;
    // The pointer is declared before it is filled so that the callback can refer to the coalescer
    // that owns it.
    std::unique_ptr<ui::Coalescer> coalescer;
    coalescer = std::make_unique<ui::Coalescer>(&owner, [&] {
        ++calls;
        if (calls == 2) coalescer->schedule();  // during the second call: exactly one more
    });
    for (int i = 0; i < 5; ++i) coalescer->schedule();
    EXPECT_EQ(calls, 0) << "not before the next turn";
    // Five requests made before this turn collapse into one call.
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 1);
    coalescer->schedule();
    coalescer->schedule();
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 2);
    // The second call scheduled again from inside itself. That request must neither be lost nor
    // run in the same turn: calls was still 2 after the previous turn and becomes 3 in this one.
    // The third call schedules nothing, so the count then rests.
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 3);
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(coalescer->isPending());
}

// ---------------------------------------------------------------------------------------------------
// Time

constexpr platform::NamedDuration kTestDelay01{"TestDelay01", 0.1};
constexpr platform::NamedDuration kTestDelay02{"TestDelay02", 0.2};
constexpr platform::NamedDuration kTestDelay03{"TestDelay03", 0.3};
constexpr platform::NamedDuration kTestDelay10ms{"TestDelay10ms", 0.01};

class TimeTest : public UiTest {};

TEST_F(TimeTest, TickerTicksAtItsDueTimes) {
    QObject owner;
    std::vector<double> ticks;
    const double start = ui::now();
    // The first tick comes one interval after start(), not at once. While a tick runs, the clock
    // reads that tick's due time, not the end of the whole advance, hence the equality with
    // ui::now().
    auto* ticker = new ui::Ticker(&owner, platform::dur::UIFrameInterval, [&](double now) {
        EXPECT_EQ(now, ui::now());
        ticks.push_back(now);
    });
    ticker->start();
    time().advance(0.1);
    ASSERT_EQ(ticks.size(), 6u);
    for (size_t k = 0; k < ticks.size(); ++k) {
        // The comparison is exact, so due times must be the start plus a multiple of the interval;
        // for k = 3 that is start plus four intervals. Adding the interval up tick by tick could
        // drift by rounding and fail.
        EXPECT_EQ(ticks[k], start + static_cast<double>(k + 1) * platform::dur::UIFrameInterval.seconds) << k;
    }
    EXPECT_TRUE(ticker->isActive());
}

TEST_F(TimeTest, TickerStoppedOrDestroyedInItsCallbackTicksNoMore) {
    QObject owner;
    int stopped = 0, destroyed = 0;
    ui::Ticker* stopper = nullptr;
    stopper = new ui::Ticker(&owner, platform::dur::UIFrameInterval, [&](double) {
        ++stopped;
        stopper->stop();
    });
    ui::Ticker* doomed = nullptr;
    doomed = new ui::Ticker(&owner, platform::dur::UIFrameInterval, [&](double) {
        ++destroyed;
        // The delete is the last statement, because the running closure may go with the ticker
        // that holds it. The ticker in turn must not touch itself once this callback returns.
        delete doomed;
    });
    stopper->start();
    doomed->start();
    // Half a second spans many intervals, so a ticker that was still armed would tick again and
    // raise its count.
    time().advance(0.5);
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(stopper->isActive());
}

TEST_F(TimeTest, SingleShotsFireInDueOrderAndNotAfterTheirContextIsGone) {
    QObject context;
    std::vector<std::string> order;
    const double start = ui::now();
    // The shots are registered as 0.3, 0.1, 0.2, so the expected order can only come from their
    // due times.
    ui::singleShot(&context, kTestDelay03, [&] {
        EXPECT_EQ(ui::now(), start + 0.3);
        order.push_back("0.3");
    });
    ui::singleShot(&context, kTestDelay01, [&] { order.push_back("0.1"); });
    ui::singleShot(&context, kTestDelay02, [&] { order.push_back("0.2"); });
    bool orphanFired = false;
    {
        // This context dies at the closing brace, before any time has passed. Its shot would have
        // been due at 0.1, well within the first advance.
        QObject gone;
        ui::singleShot(&gone, kTestDelay01, [&] { orphanFired = true; });
    }
    time().advance(0.25);
    EXPECT_THAT(order, ::testing::ElementsAre("0.1", "0.2"));
    time().advance(0.05);
    EXPECT_THAT(order, ::testing::ElementsAre("0.1", "0.2", "0.3"));
    EXPECT_FALSE(orphanFired);
}

TEST_F(TimeTest, SkippedTimeGivesOneLateTick) {
    QObject owner;
    std::vector<double> ticks;
    auto* ticker = new ui::Ticker(&owner, platform::dur::UIFrameInterval, [&](double now) { ticks.push_back(now); });
    ticker->start();
    const double start = ui::now();
    // skip() moves the clock without running anything that fell due; advance(0) then runs what is
    // overdue. The single tick reports the time it really runs, start + 0.5, and not the due time
    // it missed.
    time().skip(0.5);
    EXPECT_TRUE(ticks.empty());
    time().advance(0);
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0], start + 0.5);
    // The next tick is the next due time after the late one, not a burst of missed ones.
    time().advance(platform::dur::UIFrameInterval.seconds);
    EXPECT_EQ(ticks.size(), 2u);
}

TEST_F(TimeTest, TweenEasesFromStartToEndAndIsDoneOnce) {
    QObject owner;
    std::vector<double> values;
    int done = 0;
    // The tween runs from 0 to 1 in 0.2 s, with an easing function, a callback for each value and
    // one for the end.
    ui::Tween tween(&owner, {0, 1, kTestDelay02, [](double x) { return QVSmooth(0, 1, x); },
                             [&](double v) { values.push_back(v); }, [&] { ++done; }});
    tween.start();
    // start() has to deliver the first value itself, since no time has passed yet.
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.front(), 0);
    time().advance(0.1);
    // Half the time gives half the eased way because the curve is symmetrical about its middle;
    // the tolerance allows for rounding. The end value is compared exactly, so the tween must land
    // on 1 and not merely close to it.
    EXPECT_NEAR(values.back(), 0.5, 1e-9);
    EXPECT_EQ(done, 0);
    time().advance(0.1);
    EXPECT_EQ(values.back(), 1);
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(tween.isRunning());
    time().advance(0.5);
    EXPECT_EQ(done, 1);
    for (size_t i = 1; i < values.size(); ++i) EXPECT_GE(values[i], values[i - 1]);
}

TEST_F(TimeTest, RealSourceSingleShotFires) {
    // The fixture steps time by hand, and this switches to the real clock, so the 10 ms shot must
    // be fired by the event loop while the test waits.
    useRealTime();
    QObject context;
    bool fired = false;
    ui::singleShot(&context, kTestDelay10ms, [&] { fired = true; });
    EXPECT_TRUE(waitUntil([&] { return fired; }, 10));
}

// ---------------------------------------------------------------------------------------------------
// Storyboards

class Scene : public QWidget {
    Q_OBJECT
public:
    Scene() {
        // The button sits one level down, so an outlet lookup has to search all descendants and
        // not just direct children.
        auto* inner = new QWidget(this);
        auto* button = new QPushButton("New user", inner);
        button->setObjectName("btn_newUser");
    }
};

// Unrelated to Scene, so asking for it as a Scene must fail. Q_OBJECT gives both classes a
// meta-object of their own, and because they are defined in a .cpp the generated moc file is
// included at the end.
class OtherScene : public QObject {
    Q_OBJECT
};

class StoryboardTest : public UiTest {};

TEST_F(StoryboardTest, LookupsByNameAndIdentifier) {
    // The scope must open before the registrations, as it takes them back when it ends. The
    // registry is shared by the process, and registering the same name twice aborts.
    twk::test::ScopedStoryboard scoped;
    ui::Storyboard::registerInitialController("Test", [] { return std::make_unique<Scene>(); });
    ui::Storyboard::registerController("Test", "scene", [] { return std::make_unique<Scene>(); });
    ui::Storyboard::registerController("Test", "other", [] { return std::make_unique<OtherScene>(); });

    struct Case {
        const char* storyboard;
        const char* identifier;  // null: the initial controller
        bool typedAsScene;
        bool expectObject;
        const char* consoleLine;
    };
    // An unknown storyboard or identifier quietly gives null. Only a controller of the wrong type
    // is reported on the console, because there the name was found but the object could not be
    // handed out.
    const Case cases[] = {
        {"Missing", "scene", false, false, nullptr},
        {"Test", "missing", false, false, nullptr},
        {"Test", "other", true, false, "storyboard: Test/other is not a Scene"},
        {"Test", "scene", true, true, nullptr},
        {"Test", nullptr, false, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.storyboard) + "/" + (c.identifier ? c.identifier : "<initial>"));
        // Cleared for each case, so that the lines checked below belong to this case alone.
        console().clear();
        ui::Storyboard* board = ui::Storyboard::open(c.storyboard);
        std::unique_ptr<QObject> made;
        if (board != nullptr) {
            if (c.identifier == nullptr) {
                made = board->instantiateInitialController();
            } else if (c.typedAsScene) {
                made = board->instantiateController<Scene>(c.identifier);
            } else {
                made = board->instantiateController(c.identifier);
            }
        }
        EXPECT_EQ(made != nullptr, c.expectObject);
        if (c.consoleLine != nullptr) {
            EXPECT_THAT(console().lines(), ::testing::ElementsAre(c.consoleLine));
        } else {
            EXPECT_TRUE(console().lines().empty());
        }
    }
    auto scene = ui::Storyboard::open("Test")->instantiateController<Scene>("scene");
    ASSERT_NE(scene, nullptr);
    auto* button = ui::outlet<QPushButton>(scene.get(), "btn_newUser");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "New user");
    EXPECT_EQ(ui::outlet<QPushButton>(scene.get(), "btn_missing"), nullptr);
    // The name matches but the widget is a push button, so asking for a label gives null instead
    // of a wrongly typed pointer.
    EXPECT_EQ(ui::outlet<QLabel>(scene.get(), "btn_newUser"), nullptr);
}

TEST_F(StoryboardTest, RegistryIsRestoredAfterTheScope) {
    {
        twk::test::ScopedStoryboard scoped;
        ui::Storyboard::registerController("Scoped", "x", [] { return std::make_unique<QObject>(); });
        EXPECT_NE(ui::Storyboard::open("Scoped"), nullptr);
    }
    EXPECT_EQ(ui::Storyboard::open("Scoped"), nullptr);
}

using StoryboardDeathTest = StoryboardTest;

// The statement runs in a child process, so its two registrations never reach this process and
// need no scope. GoogleTest runs suites whose names end in DeathTest ahead of the others.
TEST_F(StoryboardDeathTest, DuplicateRegistrationAborts) {
    EXPECT_DEATH(
        {
            platform::console::setSinkForTesting(nullptr);  // the line goes to standard error
            ui::Storyboard::registerController("Dup", "scene", [] { return std::make_unique<QObject>(); });
            ui::Storyboard::registerController("Dup", "scene", [] { return std::make_unique<QObject>(); });
        },
        "storyboard: duplicate Dup/scene");
}

// ---------------------------------------------------------------------------------------------------
// Y-up drawing and backing scale

class DrawingTest : public UiTest {};

TEST_F(DrawingTest, YUpRectangleLandsAtTheBottom) {
    const QImage image = twk::test::renderPaint(
        [](QPainter& p) {
            ui::YUp up(p, 20);
            p.fillRect(QRectF(0, 0, 10, 5), QColor(255, 0, 0));
        },
        QSize(40, 20));
    // With a height of 20, the y-up span 0 to 5 becomes rows 15 to 19, as 20 - (0 + 5) = 15. The
    // probe at row 17 therefore hits red, row 2 from the top stays transparent, and the point (3,
    // 4) maps to 20 - 4 = 16.
    EXPECT_EQ(twk::test::opaqueBounds(image), QRect(0, 15, 10, 5));
    twk::test::expectColorNear(twk::test::probe(image, {5, 17}), QColor(255, 0, 0));
    twk::test::expectColorNear(twk::test::probeYUp(image, {5, 2}), QColor(255, 0, 0));
    twk::test::expectColorNear(twk::test::probe(image, {5, 2}), QColor(0, 0, 0, 0));
    EXPECT_EQ(ui::toYDown(QRectF(0, 0, 10, 5), 20), QRectF(0, 15, 10, 5));
    EXPECT_EQ(ui::toYDown(QPointF(3, 4), 20), QPointF(3, 16));
}

TEST_F(DrawingTest, TextLineInAYUpPainterMatchesPlainText) {
    const QFont font = ui::specFont("Lato", 11);
    // The baseline at y-up 6 in a height of 20 is row 14, where the plain version draws. The
    // glyphs must come out upright at that place and not mirrored by the flipped painter.
    const QImage upright = twk::test::renderPaint(
        [&](QPainter& p) { ui::drawTextLine(p, QPointF(5, 6), "Lg", font, Qt::black); }, QSize(40, 20), 1, true);
    const QImage plain = twk::test::renderPaint(
        [&](QPainter& p) {
            p.setFont(font);
            p.setPen(Qt::black);
            p.drawText(QPointF(5, 14), "Lg");
        },
        QSize(40, 20));
    // Makes sure the plain image has real ink on it; two blank images would match and the test
    // would pass for nothing.
    ASSERT_GT(twk::test::countPixels(plain, [](QColor c) { return c.alpha() > 128; }), 10);
    int off = 0;
    for (int y = 0; y < plain.height(); ++y) {
        for (int x = 0; x < plain.width(); ++x) {
            const QRgb a = upright.pixel(x, y), b = plain.pixel(x, y);
            // Red stands for colour because the text is black. A difference of up to 2 is put down
            // to rounding.
            if (std::abs(qAlpha(a) - qAlpha(b)) > 2 || std::abs(qRed(a) - qRed(b)) > 2) ++off;
        }
    }
    EXPECT_EQ(off, 0) << "the y-up text differs from plain text";
}

TEST_F(DrawingTest, CurrentPainterNestsAndUnwinds) {
    QImage a(4, 4, QImage::Format_ARGB32_Premultiplied), b(4, 4, QImage::Format_ARGB32_Premultiplied);
    QPainter pa(&a), pb(&b);
    EXPECT_EQ(ui::CurrentPainter::get(), nullptr);
    {
        ui::CurrentPainter outer(pa);
        EXPECT_EQ(ui::CurrentPainter::get(), &pa);
        {
            ui::CurrentPainter inner(pb);
            EXPECT_EQ(ui::CurrentPainter::get(), &pb);
        }
        // Leaving the inner scope must bring back the outer painter and not null.
        EXPECT_EQ(ui::CurrentPainter::get(), &pa);
        // The current painter is kept per thread: another thread sees none even though one is
        // active here.
        std::thread([] { EXPECT_EQ(ui::CurrentPainter::get(), nullptr); }).join();
    }
    EXPECT_EQ(ui::CurrentPainter::get(), nullptr);
}

class ScaleProbe : public QWidget {
public:
    std::vector<double> scales;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        scales.push_back(ui::backingScale(p));
        p.fillRect(QRectF(10, 10, 1, 1), QColor(0, 0, 255));
    }
};

TEST_F(DrawingTest, BackingScaleFollowsThePaintDevice) {
    ScaleProbe widget;
    twk::test::renderWidget(widget, QSize(20, 20), 1);
    const QImage twice = twk::test::renderWidget(widget, QSize(20, 20), 2);
    // One entry per render also shows that each call paints the widget exactly once.
    EXPECT_THAT(widget.scales, ::testing::ElementsAre(1.0, 2.0));
    EXPECT_EQ(twice.size(), QSize(40, 40));
    twk::test::expectColorNear(twk::test::probe(twice, {10, 10}), QColor(0, 0, 255));
    // At scale 2 the logical pixel (10, 10) covers device pixels 20 and 21 in both directions, so
    // (20, 20) is blue and (19, 19) untouched. probe() takes logical coordinates, while pixel()
    // takes device ones.
    twk::test::expectColorNear(QColor::fromRgba(twice.pixel(20, 20)), QColor(0, 0, 255));
    twk::test::expectColorNear(QColor::fromRgba(twice.pixel(19, 19)), QColor(0, 0, 0, 0));
}

// ---------------------------------------------------------------------------------------------------
// Appearance

class AppearanceTest : public UiTest {
protected:
    void TearDown() override {
        // The application palette is global to the process, so a dark one left behind would change
        // the starting appearance of later tests.
        QApplication::setPalette(QPalette());
        UiTest::TearDown();
    }
};

TEST_F(AppearanceTest, EnvironmentValueAndOverride) {
    struct Case {
        std::optional<std::string> environment;
        ui::AppearanceKind expected;
        const char* consoleLine;
    };
    const Case cases[] = {
        {"dark", ui::AppearanceKind::Dark, nullptr},
        {"light", ui::AppearanceKind::Light, nullptr},
        {"purple", ui::AppearanceKind::Light, "ui: TARNWICK_APPEARANCE \"purple\" ignored: not light or dark"},
        {std::nullopt, ui::AppearanceKind::Light, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment.value_or("<unset>"));
        console().clear();
        ui::Appearance provider(c.environment);
        EXPECT_EQ(provider.current(), c.expected);
        if (c.consoleLine) {
            EXPECT_THAT(console().lines(), ::testing::ElementsAre(c.consoleLine));
        } else {
            EXPECT_TRUE(console().lines().empty());
        }
        QSignalSpy spy(&provider, &ui::Appearance::changed);
        const auto flipped = c.expected == ui::AppearanceKind::Dark ? ui::AppearanceKind::Light : ui::AppearanceKind::Dark;
        provider.setOverride(flipped);
        EXPECT_EQ(provider.current(), flipped);
        provider.setOverride(flipped);
        provider.setOverride(std::nullopt);
        EXPECT_EQ(provider.current(), c.expected);
        // Two signals from three calls: the first override changes the kind, repeating it changes
        // nothing, and clearing it changes the kind back.
        EXPECT_EQ(spy.count(), 2);
    }
}

TEST_F(AppearanceTest, ApplicationPaletteDecidesWithoutOverride) {
    ui::Appearance provider(std::nullopt);
    ASSERT_EQ(provider.current(), ui::AppearanceKind::Light);
    QSignalSpy spy(&provider, &ui::Appearance::changed);
    QPalette dark = QApplication::palette();
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    QApplication::setPalette(dark);
    EXPECT_EQ(provider.current(), ui::AppearanceKind::Dark);
    // No events are processed in between, so the provider has to react within setPalette() itself.
    // Setting the same palette again keeps the kind dark and must not signal a second time.
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).value<ui::AppearanceKind>(), ui::AppearanceKind::Dark);
    QApplication::setPalette(dark);
    EXPECT_EQ(spy.count(), 1);
    // An override wins over the palette.
    provider.setOverride(ui::AppearanceKind::Light);
    EXPECT_EQ(provider.current(), ui::AppearanceKind::Light);
}

TEST_F(AppearanceTest, ForcedDarkIsPerWindow) {
    QWidget window, other;
    auto* child = new QLabel("x", &window);
    // Read before forcing, so that the end of the test can check that the exact colour returns.
    const QColor lightWindow = window.palette().color(QPalette::Window);
    ui::Appearance::applyForcedDark(&window, true);
    EXPECT_LT(window.palette().color(QPalette::Window).lightness(), 128);
    EXPECT_LT(child->palette().color(QPalette::Window).lightness(), 128);
    EXPECT_TRUE(ui::Appearance::isForcedDark(&window));
    // The answer holds for the whole window, so a child reports it too, while the other window and
    // the shared Appearance stay light.
    EXPECT_TRUE(ui::Appearance::isForcedDark(child));
    EXPECT_FALSE(ui::Appearance::isForcedDark(&other));
    EXPECT_EQ(other.palette().color(QPalette::Window), lightWindow);
    EXPECT_EQ(ui::Appearance::instance().current(), ui::AppearanceKind::Light);
    ui::Appearance::applyForcedDark(&window, false);
    EXPECT_EQ(window.palette().color(QPalette::Window), lightWindow);
    EXPECT_FALSE(ui::Appearance::isForcedDark(child));
}

// ---------------------------------------------------------------------------------------------------
// Fonts and text

class TextTest : public UiTest {};

TEST_F(TextTest, FontsAndPlainText) {
    // QFontInfo describes the font actually matched, not the one asked for, so a missing Lato
    // fails here instead of being silently replaced.
    EXPECT_EQ(QFontInfo(QApplication::font()).family(), "Lato");
    {
        QImage image(10, 10, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&image);
        p.setFont(ui::specFont("Lato", 11, QFont::Bold));
        EXPECT_EQ(QFontInfo(p.font()).pixelSize(), 11);
        EXPECT_EQ(QFontInfo(p.font()).family(), "Lato");
        EXPECT_EQ(QFontInfo(p.font()).weight(), QFont::Bold);
        p.setFont(ui::fixedFont(11));
        EXPECT_EQ(QFontInfo(p.font()).family(), "DejaVu Sans Mono");
        EXPECT_TRUE(QFontInfo(p.font()).fixedPitch());
        // This name carries its weight: the family resolves to Lato and the "-Light" part must
        // survive as the font's weight.
        p.setFont(ui::specFont("HelveticaNeue-Light", 13));
        EXPECT_EQ(QFontInfo(p.font()).family(), "Lato");
        EXPECT_EQ(QFontInfo(p.font()).weight(), QFont::Light);
    }
    EXPECT_EQ(ui::localized("OK"), "OK");

    QLabel label;
    const QString outside = "<b>x</b> & <a href=\"y\">z</a>";
    // A label normally guesses whether its text is markup. Fixing the format to plain text makes
    // tags and links from outside show up as typed.
    ui::setPlainText(&label, outside);
    EXPECT_EQ(label.text(), outside);
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
    EXPECT_FALSE(label.openExternalLinks());
    EXPECT_EQ(ui::escapeMnemonic("Trinidad & Tobago"), "Trinidad && Tobago");
    // Qt takes a single ampersand as a shortcut marker and shows a doubled one as "&". Each is
    // doubled without looking at its neighbours, so two become four.
    EXPECT_EQ(ui::escapeMnemonic("a && b"), "a &&&& b");
    EXPECT_EQ(ui::qs("Zürich"), QString::fromUtf8("Zürich"));
    EXPECT_EQ(ui::ss(QString::fromUtf8("Zürich")), "Zürich");
}

TEST_F(TextTest, PlainTextLabelCheck) {
    QWidget root;
    auto* plain = new QLabel(&root);
    ui::setPlainText(plain, "ok");
    auto* allowed = new QLabel("<b>ours</b>", &root);
    // This property exempts a label that is meant to show markup, so the first check passes with
    // both labels present.
    allowed->setProperty("twkRichTextOk", true);
    twk::test::expectPlainTextLabels(&root);
    auto* rich = new QLabel("<b>outside</b>", &root);
    rich->setObjectName("rich");
    // The macro demands exactly one failure, so it also confirms that the plain and the exempted
    // label are not reported.
    EXPECT_NONFATAL_FAILURE(twk::test::expectPlainTextLabels(&root), "label rich");
}

// ---------------------------------------------------------------------------------------------------
// Harness

class HarnessTest : public UiTest {};

// 50 by 50 gives 2500 pixels, the base for the percentages in the comparison tests.
QImage filled(QColor color) {
    QImage image(50, 50, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

TEST_F(HarnessTest, GoldenComparisonToleranceArtifactsAndRefresh) {
    twk::test::TempDir source("golden-src"), artifacts("golden-art");
    const QImage golden = filled(QColor(100, 100, 100));
    std::filesystem::create_directories(source.path() / "tests/area/goldens");
    ASSERT_TRUE(golden.save(QString::fromStdString((source.path() / "tests/area/goldens/g.png").string())));
    // In order: no refresh, the source root, the area, and where artifacts go. The area selects
    // the tests/area/goldens folder created above.
    const twk::test::GoldenOptions options{false, source.path(), "area", artifacts.path()};

    // Every pixel is off by 3 in one channel, which is within the tolerance per pixel.
    twk::test::expectMatchesGolden(filled(QColor(103, 100, 100)), "g", options);
    // 0.4 % of 2500 pixels = 10 off by 50.
    QImage some = golden;
    for (int i = 0; i < 10; ++i) some.setPixel(i, 0, qRgb(150, 100, 100));
    twk::test::expectMatchesGolden(some, "g", options);
    // Checked before the failing cases: a comparison that passes must leave no files behind.
    EXPECT_TRUE(std::filesystem::is_empty(artifacts.path()));

    QImage many = golden;
    // 25 of 2500 pixels is 1 %, which is too many. The failure must name the diff image and write
    // all three files.
    for (int i = 0; i < 25; ++i) many.setPixel(i, 1, qRgb(150, 100, 100));
    EXPECT_NONFATAL_FAILURE(twk::test::expectMatchesGolden(many, "g", options), "g.diff.png");
    for (const char* kind : {"actual", "expected", "diff"}) {
        EXPECT_TRUE(std::filesystem::exists(artifacts.path() / (std::string("g.") + kind + ".png"))) << kind;
    }
    EXPECT_NONFATAL_FAILURE(twk::test::expectMatchesGolden(filled(Qt::red), "absent", options),
                            "TWK_UPDATE_GOLDENS=1");
    // The pixels of this image are never set, so the sizes have to be compared before any pixel is
    // read.
    EXPECT_NONFATAL_FAILURE(
        twk::test::expectMatchesGolden(QImage(10, 10, QImage::Format_ARGB32), "g", options), "is 50x50");
}

TEST_F(HarnessTest, GoldenRefreshWritesAndSkips) {
    twk::test::TempDir source("golden-src");
    const twk::test::GoldenOptions options{true, source.path(), "area", source.path() / "art"};
    // With refresh on, the image is written instead of compared, and the golden folder, which is
    // not created here, must be made on the way. The running test is then marked as skipped, so
    // this one reports as skipped when it works. The skip does not end the test body, so the
    // checks below still run.
    twk::test::expectMatchesGolden(filled(QColor(1, 2, 3)), "fresh", options);
    EXPECT_TRUE(std::filesystem::exists(source.path() / "tests/area/goldens/fresh.png"));
    EXPECT_TRUE(::testing::Test::IsSkipped());
}

TEST_F(HarnessTest, QtWarningsFailTheTestUnlessAllowListed) {
    qWarning("QPainter::begin: Paint device returned engine == 0, type: 3, painter: 1");
    // The check must also forget what it has reported. Otherwise the second call, made after an
    // allow-listed warning only, would fail on this one again.
    EXPECT_NONFATAL_FAILURE(expectNoQtWarnings(), "Paint device returned engine == 0");
    qWarning("This plugin does not support propagateSizeHints()");
    expectNoQtWarnings();
}

}  // namespace

#include "ui_foundation_test.moc"
