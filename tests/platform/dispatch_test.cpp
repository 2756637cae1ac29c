/*
 * Tests the dispatch library through its public calls: queues, timers, the main queue, semaphores
 * and groups. Most tests put their counters and semaphores in a struct held by shared_ptr and copy
 * that pointer into the jobs, so a job that outlives a failed wait still has its state. The jobs
 * record what they saw, the test thread waits on a semaphore with a bound, and the checks follow.
 * On a serial queue, barrier() flushes what is still queued before a final count is read. The
 * main-queue tests need to run on the main thread, because they serve that queue themselves by
 * pumping, draining or runMain().
 */
#include "platform/dispatch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace platform::dispatch;
using Clock = std::chrono::steady_clock;

// Generous bound for any wait that should end quickly; a fault fails instead of hanging.
constexpr double kWait = 30;

// Uses the steady clock, so a change of the system time cannot make an elapsed time look shorter
// than a timer's delay.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Raises `max` to `value` when larger.
void noteMax(std::atomic<int>& max, int value) {
    // A failed exchange reloads `seen`, so the loop ends once the value is stored or another
    // thread has stored one at least as large. With max 3 and value 5, a rival that stores 6 first
    // makes the exchange fail, and 5 > 6 then stops the loop.
    int seen = max.load();
    while (value > seen && !max.compare_exchange_weak(seen, value)) {
    }
}

// Waits for `count` signals of `sem`, each within the bound.
bool waitCount(Semaphore& sem, int count) {
    // The bound starts afresh for each signal, so the total wait can reach count * 30 seconds.
    // Signals sent before the call count too, because the semaphore keeps them.
    for (int i = 0; i < count; ++i)
        if (!sem.waitFor(kWait)) return false;
    return true;
}

// Lets every job queued on `queue` so far finish (serial queues), within the bound.
bool barrier(const QueuePtr& queue) {
    // Shared with the job, which may still run and signal after the wait below has timed out and
    // this function has returned.
    auto done = std::make_shared<Semaphore>();
    // On a serial queue this marker runs after everything queued before it. On a concurrent queue
    // it could run beside earlier jobs and would prove nothing.
    queue->async([done] { done->signal(); });
    return done->waitFor(kWait);
}

// Runs fn(i) on n threads. When they do not all finish within the bound they are left behind
// (detached) and false is returned; fn must then only touch state it shares by value.
bool runOnThreads(int n, const std::function<void(int)>& fn) {
    // Shared by value with the threads: a detached one signals after this function's locals are
    // gone.
    auto done = std::make_shared<Semaphore>();
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([fn, done, i] {
            fn(i);
            done->signal();
        });
    const bool finished = waitCount(*done, n);
    // Signalling is the last thing a thread does, so once all have signalled the joins are short.
    // Otherwise the threads must be detached, since destroying a joinable std::thread ends the
    // program.
    for (auto& t : threads) finished ? t.join() : t.detach();
    return finished;
}

// ---------------------------------------------------------------------------------------------
// Serial and concurrent queues

TEST(DispatchTest, SerialQueueRunsEachThreadsJobsInOrderWithoutOverlap) {
    constexpr int kThreads = 8;
    constexpr int kJobs = 1000;
    struct Shared {
        QueuePtr queue = serialQueue("DispatchTest.serial");
        std::atomic<int> inside{0};
        std::atomic<int> maxInside{0};
        std::atomic<int> notCurrent{0};
        std::vector<std::vector<int>> seen = std::vector<std::vector<int>>(kThreads);  // touched on the queue only
    };
    auto s = std::make_shared<Shared>();

    ASSERT_TRUE(runOnThreads(kThreads, [s](int t) {
        for (int i = 0; i < kJobs; ++i) {
            auto job = [s, t, i] {
                // The counter goes up on entry and down on exit, so two overlapping jobs would
                // record a maximum of 2.
                noteMax(s->maxInside, ++s->inside);
                if (!s->queue->isCurrent() || platform::dispatch::currentQueueLabel() != "DispatchTest.serial")
                    ++s->notCurrent;
                s->seen[t].push_back(i);
                // Gives other threads a chance to run while this job is still counted as inside,
                // which makes an overlap more likely to show.
                std::this_thread::yield();
                --s->inside;
            };
            // Mixes both ways of submitting: thread 0 uses sync for i = 0, 3, 6 and thread 1 for i
            // = 2, 5, 8. A sync job must not overtake the async jobs its thread queued before it.
            if ((i + t) % 3 == 0)
                s->queue->sync(job);
            else
                s->queue->async(job);
        }
    }));
    // The threads have finished submitting, but their async jobs may still be queued. The plain
    // vectors in `seen` may be read here only after those have run.
    ASSERT_TRUE(barrier(s->queue));

    EXPECT_EQ(s->maxInside.load(), 1);
    EXPECT_EQ(s->notCurrent.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        ASSERT_EQ(s->seen[t].size(), static_cast<size_t>(kJobs));
        // Order is required within one submitting thread; how the jobs of different threads
        // interleave is left open.
        for (int i = 0; i < kJobs; ++i) ASSERT_EQ(s->seen[t][i], i);
    }
}

TEST(DispatchTest, WidthLimitsConcurrentJobsAndAllFinish) {
    constexpr int kWidth = 8;
    constexpr int kJobs = 40;
    struct Shared {
        std::atomic<int> inside{0};
        std::atomic<int> maxInside{0};
        std::atomic<int> started{0};
        std::atomic<int> firstWaveTimedOut{0};
        std::mutex mutex;
        std::condition_variable cv;
        Semaphore done;
    };
    auto s = std::make_shared<Shared>();
    QueuePtr queue = concurrentQueue("DispatchTest.width", kWidth);

    for (int i = 0; i < kJobs; ++i)
        queue->async([s] {
            // Keeps the result of this job's own increment. Reading `inside` again later could
            // miss the peak if another job had left meanwhile.
            const int now = ++s->inside;
            noteMax(s->maxInside, now);
            // The post-increment hands out 0 to 39, so exactly the jobs that draw 0 to 7 form the
            // first wave.
            if (s->started++ < kWidth) {
                // The first eight stay until all eight run at once, so the width is really used.
                std::unique_lock lock(s->mutex);
                s->cv.notify_all();
                // Each job raises maxInside before it takes the mutex and notifies. A waiter
                // therefore either sees the value 8 in its predicate or is woken to look again.
                if (!s->cv.wait_for(lock, std::chrono::seconds(30), [&] { return s->maxInside.load() >= kWidth; }))
                    ++s->firstWaveTimedOut;
            }
            std::this_thread::yield();
            --s->inside;
            s->done.signal();
        });

    ASSERT_TRUE(waitCount(s->done, kJobs));
    // Equality checks both sides: more than eight would break the limit, fewer would mean the
    // width was not used.
    EXPECT_EQ(s->maxInside.load(), kWidth);
    EXPECT_EQ(s->firstWaveTimedOut.load(), 0);
}

TEST(DispatchTest, PoolGrowsPastJobsBlockedOnAnotherQueue) {
    // Each blocked job holds a worker until a job on a second queue wakes it: a fixed pool
    // smaller than the number of blocked jobs would never run the waker.
    constexpr int kBlocked = 70;
    struct Shared {
        Semaphore release;
        Semaphore allStarted;
        std::atomic<int> started{0};
        std::atomic<int> acquired{0};
    };
    auto s = std::make_shared<Shared>();
    QueuePtr blocked = concurrentQueue("DispatchTest.blocked");
    QueuePtr waker = serialQueue("DispatchTest.waker");
    auto group = Group::make();

    for (int i = 0; i < kBlocked; ++i)
        group->async(blocked, [s] {
            // The increment yields 70 for a single job, so allStarted is signalled once, when the
            // last blocked job has got a worker.
            if (++s->started == kBlocked) s->allStarted.signal();
            if (s->release.waitFor(kWait)) ++s->acquired;
        });
    group->async(waker, [s] {
        // If the jobs never all start, nothing is released. Their own waits then time out and the
        // counts below show the failure.
        if (!s->allStarted.waitFor(kWait)) return;
        for (int i = 0; i < kBlocked; ++i) s->release.signal();
    });

    // The waker may wait 30 seconds for the starts and a blocked job 30 seconds for its release.
    // The bound of 65 seconds lies beyond both, so a failure is reported by the counts.
    ASSERT_TRUE(group->waitFor(2 * kWait + 5));
    EXPECT_EQ(s->started.load(), kBlocked);
    EXPECT_EQ(s->acquired.load(), kBlocked);
}

TEST(DispatchTest, PendingJobsKeepTheQueueAlive) {
    struct Case {
        const char* name;
        QueuePtr queue;
    };
    std::vector<Case> cases{{"serial", serialQueue("DispatchTest.dropped-serial")},
                            {"concurrent", concurrentQueue("DispatchTest.dropped-concurrent", 2)}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<Semaphore>();
        auto ran = std::make_shared<Semaphore>();
        // The jobs capture a weak pointer because a strong one would itself keep the queue alive
        // and hide what is being tested.
        std::weak_ptr<Queue> weak = c.queue;
        // Holds the serial queue until the handle below is gone. On the concurrent queue of width
        // 2 it takes one place, so the jobs behind it may already run in the other.
        c.queue->async([gate] { gate->waitFor(kWait); });
        for (int i = 0; i < 10; ++i)
            c.queue->async([ran, weak] {
                // A job that finds its queue destroyed, or is not on it, does not signal, and the
                // count of ten is then missed.
                if (auto q = weak.lock(); q && q->isCurrent()) ran->signal();
            });
        // Drops the test's last strong handle while work is pending, so from here on the queue
        // lives only through what the library holds.
        c.queue.reset();
        gate->signal();
        EXPECT_TRUE(waitCount(*ran, 10));
    }
}

TEST(DispatchTest, SyncNestsAndTracksTheCurrentQueue) {
    QueuePtr outer = serialQueue("DispatchTest.outer");
    QueuePtr inner = serialQueue("DispatchTest.inner");
    QueuePtr narrow = concurrentQueue("DispatchTest.narrow", 1);
    EXPECT_EQ(currentQueueLabel(), "");
    EXPECT_FALSE(outer->isCurrent());

    struct Seen {
        std::string innerLabel, afterInnerLabel, narrowLabel;
        // innerCurrentAfter starts as true, the opposite of what is expected, so a job that never
        // wrote it would fail the check.
        bool outerCurrentInInner = false, innerCurrentInInner = false, innerCurrentAfter = true;
        bool narrowInline = false;
    };
    auto seen = std::make_shared<Seen>();
    auto done = std::make_shared<Semaphore>();
    outer->async([=] {
        inner->sync([=] {
            seen->innerLabel = currentQueueLabel();
            // The outer job is waiting inside sync here, and its queue is expected to count as
            // current along with the inner one.
            seen->outerCurrentInInner = outer->isCurrent();
            seen->innerCurrentInInner = inner->isCurrent();
        });
        // Once the nested sync has returned, the label has to go back to the outer queue instead
        // of staying at the inner one or being cleared.
        seen->afterInnerLabel = currentQueueLabel();
        seen->innerCurrentAfter = inner->isCurrent();
        done->signal();
    });
    // A width-1 queue syncing onto itself from its own job would deadlock unless it runs inline.
    narrow->async([=] {
        narrow->sync([=] {
            seen->narrowInline = true;
            seen->narrowLabel = currentQueueLabel();
        });
        done->signal();
    });
    // One signal comes from the outer job and one from the narrow job. Both are needed before the
    // plain fields of `seen` are read.
    ASSERT_TRUE(waitCount(*done, 2));
    EXPECT_EQ(seen->innerLabel, "DispatchTest.inner");
    EXPECT_TRUE(seen->outerCurrentInInner);
    EXPECT_TRUE(seen->innerCurrentInInner);
    EXPECT_EQ(seen->afterInnerLabel, "DispatchTest.outer");
    EXPECT_FALSE(seen->innerCurrentAfter);
    EXPECT_TRUE(seen->narrowInline);
    EXPECT_EQ(seen->narrowLabel, "DispatchTest.narrow");
    EXPECT_EQ(currentQueueLabel(), "");
}

TEST(DispatchDeathTest, SyncOntoTheCurrentSerialQueueAborts) {
    // EXPECT_DEATH matches its message as a regular expression, so the dot in the label is
    // escaped.
    const char* message = "dispatch: sync onto the current serial queue DispatchTest\\.death";
    // The statement runs in a child process, so the abort does not end the test program itself.
    EXPECT_DEATH(
        {
            QueuePtr q = serialQueue("DispatchTest.death");
            q->sync([q] { q->sync([] {}); });
        },
        message);
    // Here the nested sync happens in an async job while the child's own thread waits. Without the
    // wait the statement could end before the job has run, and the death would be missed.
    EXPECT_DEATH(
        {
            QueuePtr q = serialQueue("DispatchTest.death");
            auto never = std::make_shared<Semaphore>();
            q->async([q] { q->sync([] {}); });
            never->waitFor(kWait);
        },
        message);
    // One enter allows one leave; the second leave would take the count from 0 to -1.
    EXPECT_DEATH(
        {
            Group g;
            g.enter();
            g.leave();
            g.leave();
        },
        "dispatch: group left more often than entered");
}

// Fills the worker pool twice with more blocked jobs than it may have workers; exits 0 when, both
// times, exactly the limit ran at once and the rest waited and then ran.
[[noreturn]] void fillPoolTwice() {
    constexpr int kLimit = 256;
    // 256 + 44 = 300 jobs, so 44 have to wait for a worker in each round.
    constexpr int kJobs = kLimit + 44;
    // The second round reaches the limit again in the same process, which shows that the report is
    // not repeated and that the workers can be filled once more.
    for (int round = 0; round < 2; ++round) {
        struct Shared {
            Semaphore release, allBusy, finished;
            std::atomic<int> started{0};
        };
        auto s = std::make_shared<Shared>();
        QueuePtr queue = concurrentQueue("DispatchTest.limit");
        for (int i = 0; i < kJobs; ++i)
            queue->async([s] {
                // Equality makes a single job signal, the 256th to start. The jobs that follow
                // after the release move the count past it.
                if (++s->started == kLimit) s->allBusy.signal();
                s->release.waitFor(kWait);
                s->finished.signal();
            });
        // Each failing step has its own exit code: 2 when the limit was not reached, 3 when the
        // number started was not exactly 256, 4 when jobs did not finish.
        if (!s->allBusy.waitFor(kWait)) std::exit(2);
        sleepFor(0.1);  // room for a job beyond the limit to start, were it allowed to
        if (s->started != kLimit) std::exit(3);
        // One release per job, including the 44 that have not started yet. The semaphore keeps
        // those signals until they do.
        for (int i = 0; i < kJobs; ++i) s->release.signal();
        if (!waitCount(s->finished, kJobs)) std::exit(4);
    }
    std::exit(0);  // with every worker still alive
}

TEST(DispatchDeathTest, WorkerLimitIsReportedOnceAndJobsWait) {
    const auto reportedOnce = [](const std::string& err) {
        const std::string line = "platform::dispatch: worker limit 256 reached\n";
        size_t count = 0;
        // Resumes one character after each match, so a second report is counted. Both a missing
        // report and a repeated one make the predicate false.
        for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
        return count == 1;
    };
    EXPECT_EXIT(fillPoolTwice(), ::testing::ExitedWithCode(0), ::testing::Truly(reportedOnce));
}

// ---------------------------------------------------------------------------------------------
// Delays and timers

TEST(DispatchTest, DelayedJobsAndTimersNeverFireEarly) {
    constexpr double kDelay = 0.05;
    struct Case {
        const char* name;
        QueuePtr queue;
    };
    std::vector<Case> cases{{"serial", serialQueue("DispatchTest.early")},
                            {"concurrent", concurrentQueue("DispatchTest.early-c")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct Shared {
            // On the concurrent queue the three handlers can run side by side, so the fields they
            // write need a lock.
            std::mutex mutex;
            // -1 is below any allowed time, so a handler that never ran fails the lower-bound
            // checks.
            double afterElapsed = -1, onceElapsed = -1;
            std::vector<double> repeats;
            Semaphore done;
        };
        auto s = std::make_shared<Shared>();
        // Taken before anything is scheduled, so a measured time can only be longer than the real
        // delay, and scheduling cost cannot look like an early fire.
        const Clock::time_point t0 = Clock::now();
        c.queue->after(kDelay, [s, t0] {
            std::lock_guard g(s->mutex);
            s->afterElapsed = since(t0);
            s->done.signal();
        });
        TimerPtr once = Timer::once(c.queue, kDelay, [s, t0] {
            std::lock_guard g(s->mutex);
            s->onceElapsed = since(t0);
            s->done.signal();
        });
        TimerPtr repeating = Timer::repeating(c.queue, kDelay, kDelay / 2, [s, t0] {
            std::lock_guard g(s->mutex);
            // Later fires neither record nor signal, which fixes the expected number of signals at
            // 1 + 1 + 4 = 6 however long the timer goes on.
            if (s->repeats.size() < 4) {
                s->repeats.push_back(since(t0));
                s->done.signal();
            }
        });
        ASSERT_TRUE(waitCount(s->done, 6));
        repeating->cancel();
        // A run of the repeating timer may still be in progress after cancel(), so the results are
        // read under the lock.
        std::lock_guard g(s->mutex);
        EXPECT_GE(s->afterElapsed, kDelay);
        EXPECT_GE(s->onceElapsed, kDelay);
        // Run j is fire j or a later one, so never before first + j * interval.
        for (size_t j = 0; j < s->repeats.size(); ++j) EXPECT_GE(s->repeats[j], kDelay + j * kDelay / 2) << j;
        // A one-shot timer is expected to become invalid by firing, without a call to cancel().
        EXPECT_FALSE(once->isValid());
    }
}

TEST(DispatchTest, RepeatingTimerSkipsFiresInsteadOfOverlappingOrBursting) {
    // The first run takes ten intervals, on a queue that would run fires side by side.
    constexpr double kInterval = 0.02;
    // 10 * 0.02 = 0.2 seconds, long enough for several fires to come due while the first run is
    // busy.
    constexpr double kSlowRun = 10 * kInterval;
    constexpr int kRuns = 6;
    struct Shared {
        std::mutex mutex;
        std::vector<std::pair<double, double>> runs;  // start, end
        std::atomic<int> inside{0};
        std::atomic<int> maxInside{0};
        Semaphore ran;
    };
    auto s = std::make_shared<Shared>();
    QueuePtr queue = concurrentQueue("DispatchTest.slow-timer");
    const Clock::time_point t0 = Clock::now();
    TimerPtr timer = Timer::repeating(queue, kInterval, kInterval, [s, t0] {
        noteMax(s->maxInside, ++s->inside);
        const double start = since(t0);
        bool first;
        {
            // The lock is released before the sleep. Held longer, it would make an overlapping run
            // wait at the mutex instead of going on beside this one.
            std::lock_guard g(s->mutex);
            first = s->runs.empty();
            s->runs.emplace_back(start, -1);
        }
        if (first) sleepFor(kSlowRun);
        --s->inside;
        std::lock_guard g(s->mutex);
        // back() is this run's own entry only as long as runs do not overlap, which the maxInside
        // check confirms.
        s->runs.back().second = since(t0);
        s->ran.signal();
    });
    ASSERT_TRUE(waitCount(s->ran, kRuns));
    timer->cancel();

    EXPECT_EQ(s->maxInside.load(), 1);
    std::lock_guard g(s->mutex);
    ASSERT_GE(s->runs.size(), static_cast<size_t>(kRuns));
    // Each later run needs a fire of its own that came due after the slow run ended, and fires
    // are an interval apart: at most three start within three intervals of that end. Making up
    // the nine fires missed meanwhile would start them back to back.
    const double slowEnd = s->runs[0].second;
    int soon = 0;
    for (size_t j = 1; j < s->runs.size(); ++j) {
        EXPECT_GE(s->runs[j].first, slowEnd) << j;
        // Counts the starts within 0.06 seconds of the slow run's end. If that run ends at 0.221,
        // fires due at 0.24, 0.26 and 0.28 fall inside the window and the one at 0.3 does not.
        if (s->runs[j].first < slowEnd + 3 * kInterval) ++soon;
    }
    EXPECT_LE(soon, 3);
}

TEST(DispatchTest, CancelFromAnotherThreadStopsFurtherFires) {
    constexpr double kInterval = 0.01;
    auto count = std::make_shared<std::atomic<int>>(0);
    auto ticks = std::make_shared<Semaphore>();
    QueuePtr queue = serialQueue("DispatchTest.cancel");
    TimerPtr timer = Timer::repeating(queue, kInterval, kInterval, [count, ticks] {
        ++*count;
        ticks->signal();
    });
    ASSERT_TRUE(waitCount(*ticks, 3));
    EXPECT_TRUE(timer->isValid());

    std::thread canceller([timer] { timer->cancel(); });
    // The join makes sure cancel() has returned before validity is checked.
    canceller.join();
    EXPECT_FALSE(timer->isValid());
    // A fire that had already started may finish; after that the count stays.
    ASSERT_TRUE(barrier(queue));
    // Taken after the barrier, so a run that was under way when the timer was cancelled is already
    // included.
    const int afterCancel = count->load();
    // Ten intervals, 0.1 seconds, give a timer that is still running ample time to raise the
    // count.
    sleepFor(10 * kInterval);
    ASSERT_TRUE(barrier(queue));
    EXPECT_EQ(count->load(), afterCancel);
    timer->cancel();  // idempotent
}

TEST(DispatchTest, CancelDropsAFireAlreadyQueued) {
    QueuePtr queue = serialQueue("DispatchTest.cancel-queued");
    auto gate = std::make_shared<Semaphore>();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // Occupies the serial queue, so the timer's fire can be queued behind it but cannot run before
    // the gate opens.
    queue->async([gate] { gate->waitFor(kWait); });
    TimerPtr timer = Timer::once(queue, 0.01, [ran] { *ran = true; });
    sleepFor(0.05);  // the fire comes due while the queue is held
    timer->cancel();
    gate->signal();
    // The barrier job is queued after the time the fire came due, so a fire that was not dropped
    // would have run before it.
    ASSERT_TRUE(barrier(queue));
    EXPECT_FALSE(*ran);
    EXPECT_FALSE(timer->isValid());
}

TEST(DispatchTest, HandlerCancelsItsOwnTimer) {
    constexpr int kStopAt = 3;
    struct Shared {
        // Written by the test thread and read by the handler on a worker, hence the atomic holder.
        Atomic<TimerPtr> timer;
        Semaphore ready;
        std::atomic<int> count{0};
        std::atomic<bool> validInside{false};
        Semaphore stopped;
    };
    auto s = std::make_shared<Shared>();
    QueuePtr queue = serialQueue("DispatchTest.self-cancel");
    // The handler holds its own timer: cancelling has to release it.
    s->timer.store(Timer::repeating(queue, 0.01, 0.01, [s] {
        const int n = ++s->count;
        // The first fire may come before the timer has been stored. Waiting here keeps the later
        // load() from finding an empty pointer, and the serial queue holds back the following
        // runs.
        if (n == 1) s->ready.waitFor(kWait);
        if (n == kStopAt) {
            TimerPtr self = s->timer.load();
            // Read before cancel(): a timer has to count as valid inside its own handler until it
            // is cancelled.
            s->validInside = self->isValid();
            self->cancel();
            s->stopped.signal();
        }
    }));
    s->ready.signal();
    ASSERT_TRUE(s->stopped.waitFor(kWait));
    EXPECT_TRUE(s->validInside);
    // Ten intervals in which a timer that was not really stopped would go past three runs.
    sleepFor(0.1);
    ASSERT_TRUE(barrier(queue));
    EXPECT_EQ(s->count.load(), kStopAt);
    EXPECT_FALSE(s->timer.load()->isValid());
    // Takes the timer out of the shared state that its handler captured, so the two do not go on
    // referring to each other through it.
    s->timer.store(nullptr);
}

TEST(DispatchTest, DroppingTheLastTimerHandleCancels) {
    QueuePtr queue = serialQueue("DispatchTest.dropped-timer");
    auto ran = std::make_shared<std::atomic<bool>>(false);
    { TimerPtr timer = Timer::once(queue, 0.01, [ran] { *ran = true; }); }
    // Five times the delay, so a timer that survived the loss of its handle would have fired by
    // now.
    sleepFor(0.05);
    ASSERT_TRUE(barrier(queue));
    EXPECT_FALSE(*ran);
}

// ---------------------------------------------------------------------------------------------
// Main queue

struct MainRun {
    // Set last by recordMain() and polled by the pump's predicate, so whoever sees it true can
    // also read the plain fields.
    std::atomic<bool> done{false};
    std::atomic<bool> mainThread{false};
    std::string label;
    bool current = false;
};

void recordMain(MainRun& r) {
    r.mainThread = isMainThread();
    r.label = currentQueueLabel();
    r.current = mainQueue()->isCurrent();
    // Has to stay the last write: moved up, a waiting thread could read the label while it is
    // still being written.
    r.done = true;
}

TEST(DispatchMainTest, PumpRunsJobsAndTimersOnTheMainThread) {
    ASSERT_TRUE(isMainThread());
    auto job = std::make_shared<MainRun>();
    auto delayed = std::make_shared<MainRun>();
    auto timed = std::make_shared<MainRun>();
    auto fromWorker = std::make_shared<MainRun>();
    QueuePtr worker = serialQueue("DispatchTest.to-main");

    mainQueue()->async([job] { recordMain(*job); });
    mainQueue()->after(0.02, [delayed] { recordMain(*delayed); });
    TimerPtr timer = Timer::once(mainQueue(), 0.02, [timed] { recordMain(*timed); });
    // A sync onto the main queue from a worker runs on the main thread, served by the pump.
    worker->async([fromWorker] { mainQueue()->sync([fromWorker] { recordMain(*fromWorker); }); });

    // The main thread must pump here instead of waiting on a semaphore, because the four jobs can
    // run nowhere else.
    ASSERT_TRUE(pumpMainUntil([&] { return job->done && delayed->done && timed->done && fromWorker->done; }, kWait));
    for (const auto& [name, r] : std::vector<std::pair<const char*, std::shared_ptr<MainRun>>>{
             {"job", job}, {"after", delayed}, {"timer", timed}, {"sync from worker", fromWorker}}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(r->mainThread);
        EXPECT_EQ(r->label, "main");
        EXPECT_TRUE(r->current);
    }
    // `done` is set inside the nested job, before the worker's sync has returned. The barrier
    // waits until the worker has left it.
    ASSERT_TRUE(barrier(worker));
}

TEST(DispatchMainTest, PumpChecksDoneFirstAndReturnsFalseAtTheTimeOut) {
    auto ran = std::make_shared<std::atomic<int>>(0);
    mainQueue()->async([ran] { ++*ran; });
    // The condition already holds, so the pump has to return without running the queued job.
    EXPECT_TRUE(pumpMainUntil([] { return true; }, kWait));
    EXPECT_EQ(ran->load(), 0);

    constexpr double kTimeout = 0.1;
    const Clock::time_point t0 = Clock::now();
    EXPECT_FALSE(pumpMainUntil([] { return false; }, kTimeout));
    EXPECT_GE(since(t0), kTimeout);
    // The job left over from the first call has run during the second one, which also leaves the
    // main queue empty for the next test.
    EXPECT_EQ(ran->load(), 1);
}

TEST(DispatchMainTest, SyncFromTheMainThreadRunsInline) {
    auto held = std::make_shared<std::atomic<bool>>(false);
    mainQueue()->async([held] { *held = true; });  // queued, not run by the inline sync
    // A local taken by reference is enough here, since sync returns only after the job has run.
    MainRun r;
    mainQueue()->sync([&r] { recordMain(r); });
    EXPECT_TRUE(r.done);
    EXPECT_TRUE(r.mainThread);
    EXPECT_EQ(r.label, "main");
    EXPECT_FALSE(*held);
    // Runs the job held back above, showing that the inline sync had neither run it nor lost it.
    drainMain();
    EXPECT_TRUE(*held);
}

TEST(DispatchMainTest, WakerLetsAnEventLoopDrainInSubmissionOrder) {
    constexpr int kJobs = 200;
    struct Shared {
        Semaphore wakes;
        std::atomic<int> wakesOnMain{0};
        std::vector<int> order;  // main thread only
        std::atomic<bool> offMain{false};
    };
    auto s = std::make_shared<Shared>();
    setMainQueueWaker([s] {
        // The waker is expected to be called on the submitting thread. The jobs come from the
        // producer queue, so a call on the main thread would be unexpected.
        if (isMainThread()) ++s->wakesOnMain;
        s->wakes.signal();
    });
    // Submitted from a worker thread; one serial queue fixes the order.
    QueuePtr producer = serialQueue("DispatchTest.producer");
    for (int i = 0; i < kJobs; ++i)
        producer->async([s, i] {
            mainQueue()->async([s, i] {
                if (!isMainThread()) s->offMain = true;
                s->order.push_back(i);
            });
        });

    // Standing in for the GUI event loop: each wake-up posts an event whose handler drains.
    while (s->order.size() < static_cast<size_t>(kJobs)) {
        // The loop counts jobs, not wake-ups: one drain may take several jobs, and a later wake-up
        // may then find none.
        ASSERT_TRUE(s->wakes.waitFor(kWait)) << s->order.size();
        drainMain();
    }
    // Takes the waker out again so that jobs of later tests do not signal this test's semaphore.
    setMainQueueWaker(nullptr);

    EXPECT_FALSE(s->offMain);
    EXPECT_EQ(s->wakesOnMain.load(), 0);
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(s->order[i], i);
}

TEST(DispatchMainTest, DrainRunsOnlyTheJobsQueuedAtTheCall) {
    // Empties the main queue first, so jobs left by an earlier test cannot mix with the ones
    // checked here.
    drainMain();
    auto order = std::make_shared<std::vector<std::string>>();
    mainQueue()->async([order] {
        order->push_back("queued");
        mainQueue()->async([order] { order->push_back("added while draining"); });
    });
    drainMain();
    // A drain that went on until the queue was empty would already have run the second job. Work
    // that queues itself again would then never let the event loop continue.
    EXPECT_EQ(*order, (std::vector<std::string>{"queued"}));
    drainMain();
    EXPECT_EQ(*order, (std::vector<std::string>{"queued", "added while draining"}));
}

TEST(DispatchMainTest, RunMainServesUntilStopMain) {
    auto order = std::make_shared<std::vector<std::string>>();
    auto watchdog = std::make_shared<std::atomic<bool>>(false);
    QueuePtr worker = serialQueue("DispatchTest.stopper");
    // Stops a broken runMain so the test fails instead of hanging.
    TimerPtr guard = Timer::once(worker, kWait, [watchdog] {
        *watchdog = true;
        stopMain();
    });
    // Neither job can run before runMain() serves the main queue, so stopMain() cannot come too
    // early.
    worker->async([order] {
        mainQueue()->async([order] { order->push_back("first"); });
        mainQueue()->async([order] {
            order->push_back(isMainThread() ? "second on main" : "second elsewhere");
            stopMain();
        });
    });
    runMain();
    // The guard would otherwise stay armed and could stop the main loop of another test.
    guard->cancel();
    EXPECT_FALSE(*watchdog);
    EXPECT_EQ(*order, (std::vector<std::string>{"first", "second on main"}));
    ASSERT_TRUE(barrier(worker));
}

// ---------------------------------------------------------------------------------------------
// Semaphores and groups

TEST(DispatchTest, SemaphoreTimesOutThenCountsALateSignal) {
    constexpr double kTimeout = 0.05;
    auto sem = std::make_shared<Semaphore>();
    const Clock::time_point t0 = Clock::now();
    EXPECT_FALSE(sem->waitFor(kTimeout));
    EXPECT_GE(since(t0), kTimeout);

    std::thread late([sem] { sem->signal(); });
    late.join();
    // A timeout of 0 only polls: it takes a signal that is already there and does not wait for
    // one.
    EXPECT_TRUE(sem->waitFor(0));
    // The earlier timed-out wait must not have used up the signal, and the signal must satisfy one
    // wait, not two.
    EXPECT_FALSE(sem->waitFor(0));

    // An initial count of 2 lets two waits pass without any signal; the third fails.
    Semaphore two(2);
    EXPECT_TRUE(two.waitFor(0));
    EXPECT_TRUE(two.waitFor(0));
    EXPECT_FALSE(two.waitFor(0));
}

TEST(DispatchTest, GroupNotifiesOnceAfterTheLastLeave) {
    constexpr int kJobs = 20;
    constexpr int kManual = 3;
    struct Shared {
        std::atomic<int> finished{0};
        std::atomic<int> notified{0};
        std::atomic<int> finishedAtNotify{-1};
        Semaphore notice;
    };
    auto s = std::make_shared<Shared>();
    auto group = Group::make();
    QueuePtr work = concurrentQueue("DispatchTest.group-work");
    QueuePtr notifyQueue = serialQueue("DispatchTest.group-notify");

    // These three enters hold the group open, so the notification cannot run before the manual
    // leaves even when the twenty jobs are long finished.
    for (int i = 0; i < kManual; ++i) group->enter();
    for (int i = 0; i < kJobs; ++i)
        group->async(work, [s] {
            std::this_thread::yield();
            ++s->finished;
        });
    group->notify(notifyQueue, [s] {
        // Copies the number of finished jobs at the moment of notification; anything below 20
        // would mean it came too early.
        s->finishedAtNotify = s->finished.load();
        ++s->notified;
        s->notice.signal();
    });
    // Has to time out, as three enters are still open whatever the jobs have done.
    EXPECT_FALSE(group->waitFor(0.02));
    EXPECT_EQ(s->notified.load(), 0);

    // Each thread gives one of the three leaves, so the group may become empty on any of them.
    ASSERT_TRUE(runOnThreads(kManual, [group](int) { group->leave(); }));
    ASSERT_TRUE(s->notice.waitFor(kWait));
    EXPECT_TRUE(group->waitFor(kWait));
    EXPECT_EQ(s->finishedAtNotify.load(), kJobs);

    // Later enter/leave pairs do not run it again.
    group->enter();
    group->leave();
    group->async(work, [] {});
    ASSERT_TRUE(group->waitFor(kWait));
    // Lets a wrongly repeated notification run before the count is read.
    ASSERT_TRUE(barrier(notifyQueue));
    EXPECT_EQ(s->notified.load(), 1);

    // Notify on an empty group runs at once.
    group->notify(notifyQueue, [s] { s->notice.signal(); });
    EXPECT_TRUE(s->notice.waitFor(kWait));
}

}  // namespace
