/*
 * Runs jobs on serial, concurrent and main-thread queues, and builds timers, semaphores and groups
 * on them. Serial and concurrent queues pass their work to one shared pool of detached workers,
 * while main-queue jobs run when the main thread calls runMain, pumpMainUntil or drainMain.
 * Delayed jobs and timers wait on a single timer thread, which posts them to their queue when due.
 * The pool, timer thread, main queue and main thread id are process-wide, created on first use and
 * never destroyed. recordMainThread has to run on the main thread before those three calls, which
 * otherwise abort.
 */
#include "platform/dispatch.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace platform::dispatch {

namespace {

using Clock = std::chrono::steady_clock;

// Pool tuning: the most workers at once, and how long a worker waits idle before it ends.
constexpr std::size_t kMaxWorkers = 256;
constexpr std::chrono::seconds kWorkerIdleTimeout{10};
// Shortest interval of a repeating timer; shorter or negative intervals are raised to it.
constexpr double kMinimumTimerInterval = 0.0001;
// Longest wait the layer converts; longer ones are clamped (about 30 years).
constexpr double kMaximumWaitSeconds = 1e9;

[[noreturn]] void fatal(const std::string& message) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

// Seconds as a steady-clock duration, rounded up so a wait never ends early. NaN and negative
// values give zero.
Clock::duration toDuration(double seconds) {
    // Written as a negated comparison because every comparison with NaN is false, so NaN takes
    // this exit too.
    if (!(seconds > 0)) return Clock::duration::zero();
    // Clamping comes before the conversion: with nanosecond ticks, 1e9 seconds is 1e18, which fits
    // a signed 64-bit count (about 9.2e18), while infinity would not.
    seconds = std::min(seconds, kMaximumWaitSeconds);
    return std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Linux accepts at most 15 characters plus the terminator; a longer name makes the call fail, and
// the result is ignored here.
void nameThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// The queues whose jobs the calling thread is running, innermost first (sync nests): a list
// through the stack frames of the running jobs, so nothing is allocated or destroyed per thread.
class CurrentQueueScope {
public:
    // Scopes must end in reverse order on the thread that made them, so create them only as local
    // variables.
    explicit CurrentQueueScope(const Queue* queue) : queue_(queue), outer_(innermost) { innermost = this; }
    ~CurrentQueueScope() { innermost = outer_; }
    CurrentQueueScope(const CurrentQueueScope&) = delete;
    CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

    // Searches the outer scopes too: if a job on A syncs onto serial queue B, the thread counts as
    // being on both A and B, while current() reports only B.
    static bool contains(const Queue* queue) {
        for (const CurrentQueueScope* s = innermost; s != nullptr; s = s->outer_)
            if (s->queue_ == queue) return true;
        return false;
    }
    static const Queue* current() { return innermost ? innermost->queue_ : nullptr; }

private:
    static thread_local constinit const CurrentQueueScope* innermost;
    const Queue* queue_;
    const CurrentQueueScope* outer_;
};

thread_local constinit const CurrentQueueScope* CurrentQueueScope::innermost = nullptr;

bool onQueue(const Queue* queue) { return CurrentQueueScope::contains(queue); }

// An empty job is accepted and does nothing. The scope object also removes the queue from the
// thread's list when the job throws.
void runJob(const Queue* queue, const std::function<void()>& job) {
    CurrentQueueScope scope(queue);
    if (job) job();
}

// Allocated once and never deleted, so detached threads can still read it during process exit.
// Until recordMainThread stores an id, it holds the default value, which matches no running
// thread.
std::atomic<std::thread::id>& mainThreadId() {
    static auto* id = new std::atomic<std::thread::id>();
    return *id;
}

// ---------------------------------------------------------------------------------------------
// Worker pool: one per process, grows when a task is ready and no worker is free.

class Pool {
public:
    // Decides on waking and growing under the lock, but notifies and starts threads after
    // releasing it. With 3 idle workers, 1 already waking and 2 tasks queued after the push, one
    // more worker is woken.
    void submit(std::function<void()> task) {
        std::unique_lock lock(mutex_);
        tasks_.push_back(std::move(task));
        // Wake an idle worker unless enough are already on their way.
        const bool wake = waking_ < idle_ && waking_ < tasks_.size();
        if (wake) ++waking_;
        const Growth growth = neededGrowth();
        lock.unlock();
        if (wake) cv_.notify_one();
        grow(growth);
    }

private:
    enum class Growth { None, Start, LimitReached };

    // Whether a new worker is needed: a task waits with no idle worker to take it and no worker
    // on its way. Workers start one at a time: each new one checks again once it has taken a
    // task, so a burst of short jobs does not start a thread per job, while jobs that block still
    // get a worker each. Reserves the new worker. Called with the lock held.
    Growth neededGrowth() {
        // Tasks are compared with idle workers: 3 tasks and 2 idle workers call for a new one, 2
        // and 2 do not. While one worker is starting, the answer is no, because that worker asks
        // again itself.
        if (tasks_.size() <= idle_ || starting_ > 0) return Growth::None;
        if (workers_ >= kMaxWorkers) {
            if (limitReported_) return Growth::None;
            limitReported_ = true;
            return Growth::LimitReached;
        }
        ++workers_;
        ++starting_;
        return Growth::Start;
    }

    // Called without the lock, since starting a thread and logging can be slow and the failure
    // path takes the lock itself.
    void grow(Growth growth) {
        if (growth == Growth::LimitReached)
            consoleLog(fmt::format("platform::dispatch: worker limit {} reached", kMaxWorkers));
        if (growth != Growth::Start) return;
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error& e) {
            std::unique_lock lock(mutex_);
            // Takes back the reservation made in neededGrowth. If starting_ stayed above zero, no
            // later submit could start a worker.
            --workers_;
            --starting_;
            const bool report = !spawnFailureReported_;
            spawnFailureReported_ = true;
            lock.unlock();
            if (report) consoleLog(fmt::format("platform::dispatch: cannot start a worker: {}", e.what()));
        }
    }

    void work() {
        nameThread("twk-worker");
        std::unique_lock lock(mutex_);
        --starting_;
        // True until this worker has taken its first task or found the queue empty, which limits
        // it to one growth check.
        bool arrived = true;
        for (;;) {
            if (!tasks_.empty()) {
                std::function<void()> task = std::move(tasks_.front());
                tasks_.pop_front();
                // A new worker looks once whether more wait than it can take.
                const Growth growth = std::exchange(arrived, false) ? neededGrowth() : Growth::None;
                lock.unlock();
                grow(growth);
                // The task runs without the lock, so it may submit more work. An exception that
                // leaves it ends the process, as with any thread function.
                task();
                // Destroys the captures before the lock is taken again; a destructor that submits
                // work would otherwise block on this same mutex.
                task = nullptr;
                lock.lock();
                continue;
            }
            arrived = false;
            ++idle_;
            const Clock::time_point deadline = Clock::now() + kWorkerIdleTimeout;
            bool timedOut = false;
            while (tasks_.empty() && !timedOut) {
                timedOut = cv_.wait_until(lock, deadline) == std::cv_status::timeout;
                // Any return counts as the wake-up asked for; a spurious one only makes the
                // next submit wake one more.
                if (waking_ > 0) --waking_;
            }
            --idle_;
            // The queue is checked rather than timedOut: a task may arrive between the timeout and
            // the lock being regained, and submit still counted this worker as idle then.
            if (tasks_.empty()) {
                --workers_;
                return;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::size_t workers_ = 0;
    std::size_t idle_ = 0;
    std::size_t waking_ = 0;  // idle workers notified and not yet awake
    std::size_t starting_ = 0;
    bool limitReported_ = false;
    bool spawnFailureReported_ = false;
};

Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

// ---------------------------------------------------------------------------------------------
// Timer thread: one min-heap on the steady clock for every timer and delayed job.

class TimerThread {
public:
    // The detached thread uses this object for as long as the process runs, so it must never be
    // destroyed; timerThread() ensures that by never deleting it.
    TimerThread() { std::thread([this] { run(); }).detach(); }

    void schedule(Clock::time_point due, std::function<void()> fire) {
        std::unique_lock lock(mutex_);
        // Only an entry that becomes the new front needs a notification. In the other cases the
        // thread already wakes early enough.
        const bool earliest = heap_.empty() || due < heap_.front().due;
        heap_.push_back(Entry{due, nextSeq_++, std::move(fire)});
        std::push_heap(heap_.begin(), heap_.end(), later);
        lock.unlock();
        if (earliest) cv_.notify_one();
    }

private:
    struct Entry {
        Clock::time_point due;
        uint64_t seq;
        std::function<void()> fire;
    };
    // The standard heap functions keep the greatest element in front, so ordering by "later" puts
    // the earliest there. Equal due times fall back to seq, which keeps them in scheduling order.
    static bool later(const Entry& a, const Entry& b) {
        return a.due > b.due || (a.due == b.due && a.seq > b.seq);
    }

    void run() {
        nameThread("twk-timers");
        std::unique_lock lock(mutex_);
        for (;;) {
            if (heap_.empty()) {
                cv_.wait(lock);
                continue;
            }
            // A copy, not a reference: the wait below releases the lock, and a schedule() call in
            // that time may reallocate heap_.
            const Clock::time_point due = heap_.front().due;
            if (Clock::now() < due) {
                cv_.wait_until(lock, due);
                // Goes round again instead of firing, because the wait may have ended for an
                // earlier entry or for no reason.
                continue;
            }
            std::pop_heap(heap_.begin(), heap_.end(), later);
            std::function<void()> fire = std::move(heap_.back().fire);
            heap_.pop_back();
            lock.unlock();
            // Runs on the one timer thread, so a slow callback delays every other timer; the
            // callbacks used here only post to a queue and reschedule. The lock must be free
            // because fireDue calls schedule() again.
            fire();
            fire = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Entry> heap_;
    uint64_t nextSeq_ = 0;
};

TimerThread& timerThread() {
    static TimerThread* t = new TimerThread;
    return *t;
}

// ---------------------------------------------------------------------------------------------
// Queues

// A job, or a place in the line for a sync caller (signalled when its turn comes).
struct Item {
    std::function<void()> job;
    // Serial and concurrent queues set only this for a sync caller, who then runs the job on its
    // own thread. The main queue sets job as well and signals after running it.
    Semaphore* turn = nullptr;
};

// Keeps jobs in order through a single owner, marked by owned_: either a draining worker or a sync
// caller. Whoever sets owned_ must run or schedule the work, and items wait in the line only while
// there is an owner. The owner clears the flag under the lock once the line is empty, or passes
// ownership on with the flag still set.
class SerialQueue final : public Queue {
public:
    explicit SerialQueue(std::string label) : Queue(std::move(label), true) {}

private:
    void enqueue(std::function<void()> job) override {
        std::unique_lock lock(mutex_);
        items_.push_back(Item{std::move(job), nullptr});
        if (owned_) return;
        owned_ = true;
        lock.unlock();
        scheduleDrain();
    }

    void runSync(const std::function<void()>& job) override {
        // Waiting here would never end, since the job being waited for sits behind the one now
        // running on this thread. Outer queues count too, so A to B and back to A by sync is
        // caught.
        if (onQueue(this)) fatal(fmt::format("dispatch: sync onto the current serial queue {}", label()));
        // Keeps the queue alive until release() has finished, even if the job drops the last
        // outside reference.
        auto self = std::static_pointer_cast<SerialQueue>(shared_from_this());
        Semaphore turn;
        std::unique_lock lock(mutex_);
        // A free queue has no waiting items, so running at once does not overtake anyone.
        if (!owned_) {
            owned_ = true;
            lock.unlock();
        } else {
            items_.push_back(Item{nullptr, &turn});
            lock.unlock();
            turn.wait();
        }
        // The calling thread owns the queue now.
        struct Release {
            SerialQueue* queue;
            // A destructor, so that ownership is given up even if the job throws into the sync
            // caller.
            ~Release() { queue->release(); }
        } release{this};
        runJob(this, job);
    }

    void scheduleDrain() {
        pool().submit([self = std::static_pointer_cast<SerialQueue>(shared_from_this())] { self->drain(); });
    }

    // Gives up ownership after a sync job, handing the rest to a worker.
    void release() {
        std::unique_lock lock(mutex_);
        if (items_.empty()) {
            owned_ = false;
            return;
        }
        lock.unlock();
        scheduleDrain();
    }

    void drain() {
        std::unique_lock lock(mutex_);
        while (!items_.empty()) {
            Item item = std::move(items_.front());
            items_.pop_front();
            if (item.turn != nullptr) {
                // Ownership passes to the waiting sync caller.
                lock.unlock();
                // owned_ stays true across the handover. The worker leaves, and the sync caller's
                // release() schedules a new drain for what remains.
                item.turn->signal();
                return;
            }
            lock.unlock();
            runJob(this, item.job);
            // Without this the captures would be destroyed at the end of the iteration, with the
            // lock held, and a destructor that posts to this queue would deadlock.
            item.job = nullptr;
            lock.lock();
        }
        owned_ = false;
    }

    std::mutex mutex_;
    std::deque<Item> items_;
    bool owned_ = false;  // a worker drains, or a sync caller runs
};

// Limits parallel jobs by counting slots in running_; a width of 0 means no limit. With width 2
// and three jobs, two go to the pool and the third waits until a finishing job passes on its slot,
// running_ staying at 2.
class ConcurrentQueue final : public Queue {
public:
    ConcurrentQueue(std::string label, unsigned width) : Queue(std::move(label), false), width_(width) {}

private:
    void enqueue(std::function<void()> job) override {
        std::lock_guard lock(mutex_);
        items_.push_back(Item{std::move(job), nullptr});
        startReady();
    }

    void runSync(const std::function<void()>& job) override {
        // Runs inside the slot this thread already holds. Waiting for another could block forever,
        // for example at width 1.
        if (onQueue(this)) {
            runJob(this, job);
            return;
        }
        auto self = std::static_pointer_cast<ConcurrentQueue>(shared_from_this());
        Semaphore turn;
        {
            std::lock_guard lock(mutex_);
            items_.push_back(Item{nullptr, &turn});
            startReady();
        }
        turn.wait();
        struct Finish {
            ConcurrentQueue* queue;
            ~Finish() { queue->finished(); }
        } finish{this};
        runJob(this, job);
    }

    // Starts queued items in order while the width allows; called with the lock held, so the
    // pool receives them in order.
    void startReady() {
        while (!items_.empty() && (width_ == 0 || running_ < width_)) {
            Item item = std::move(items_.front());
            items_.pop_front();
            ++running_;
            if (item.turn != nullptr) {
                item.turn->signal();
                continue;
            }
            // Takes the pool's lock while holding the queue's, so the pool must never call into a
            // queue with its own lock held.
            pool().submit([self = std::static_pointer_cast<ConcurrentQueue>(shared_from_this()),
                           job = std::move(item.job)]() mutable { self->run(std::move(job)); });
        }
    }

    // Runs a job on a worker; its slot then goes straight to the next waiting item, if any.
    void run(std::function<void()> job) {
        for (;;) {
            runJob(this, job);
            job = nullptr;
            std::lock_guard lock(mutex_);
            if (items_.empty()) {
                --running_;
                return;
            }
            Item item = std::move(items_.front());
            items_.pop_front();
            if (item.turn != nullptr) {
                // The slot moves to the sync caller without a change to running_; the caller's
                // finished() gives it back later.
                item.turn->signal();
                return;
            }
            job = std::move(item.job);
        }
    }

    void finished() {
        std::lock_guard lock(mutex_);
        --running_;
        startReady();
    }

    std::mutex mutex_;
    std::deque<Item> items_;
    unsigned running_ = 0;
    const unsigned width_;
};

class MainQueue final : public Queue {
public:
    MainQueue() : Queue("main", true) {}

    // The waker is shared so that push() can copy it under the lock and call it outside. A push
    // already under way may therefore still call the old waker after this returns.
    void setWaker(std::function<void()> waker) {
        auto shared = waker ? std::make_shared<const std::function<void()>>(std::move(waker)) : nullptr;
        std::lock_guard lock(mutex_);
        waker_ = std::move(shared);
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopRequested_ = true;
        }
        cv_.notify_all();
    }

    void runUntilStopped() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stopRequested_ || !items_.empty(); });
            // A stop takes precedence over waiting items, which stay queued. The request is
            // remembered, so a stop made before the loop starts ends the next run at once.
            if (stopRequested_) {
                stopRequested_ = false;
                return;
            }
            runFront(lock);
        }
    }

    // done is called without the lock, before each job or wait, and once more after a timeout. A
    // change it depends on does not end the wait by itself; a job has to be posted too. Jobs
    // already queued run even with a timeout of zero, and a stop request is left for
    // runUntilStopped.
    bool pumpUntil(const std::function<bool()>& done, double timeoutSeconds) {
        const Clock::time_point deadline = Clock::now() + toDuration(timeoutSeconds);
        for (;;) {
            if (done()) return true;
            std::unique_lock lock(mutex_);
            if (!cv_.wait_until(lock, deadline, [this] { return !items_.empty(); })) {
                lock.unlock();
                return done();
            }
            runFront(lock);
        }
    }

    void drain() {
        std::unique_lock lock(mutex_);
        // The count is fixed at the start: if 3 queued jobs each post another, 3 run and 3 remain.
        // The empty check is needed because a job may itself pump the queue and take items.
        for (std::size_t n = items_.size(); n > 0 && !items_.empty(); --n) runFront(lock);
    }

private:
    // Runs the first item with the lock released; returns with the lock held.
    void runFront(std::unique_lock<std::mutex>& lock) {
        Item item = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        if (item.turn != nullptr) {
            // A sync caller on another thread: its job runs here, then the caller goes on.
            struct Done {
                Semaphore* turn;
                ~Done() { turn->signal(); }
            } done{item.turn};
            runJob(this, item.job);
        } else {
            runJob(this, item.job);
            item.job = nullptr;
        }
        lock.lock();
    }

    void push(Item item) {
        std::shared_ptr<const std::function<void()>> waker;
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
            waker = waker_;
        }
        cv_.notify_all();
        // Called on the posting thread, which may be the timer thread, and without the lock, so
        // the waker may use the queue.
        if (waker) (*waker)();
    }

    void enqueue(std::function<void()> job) override { push(Item{std::move(job), nullptr}); }

    void runSync(const std::function<void()>& job) override {
        if (isMainThread()) {
            runJob(this, job);
            return;
        }
        Semaphore done;
        // Unlike on the other queues, the job runs on the main thread. It is captured by
        // reference, as the caller stays blocked until it has run.
        push(Item{[&job] { job(); }, &done});
        done.wait();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> items_;
    std::shared_ptr<const std::function<void()>> waker_;
    bool stopRequested_ = false;
};

MainQueue& mainQueueImpl() {
    static auto* q = new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>());
    return **q;
}

void requireMainThread(const char* what) {
    if (!isMainThread()) fatal(fmt::format("dispatch: {} called off the main thread", what));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void Queue::async(std::function<void()> job) { enqueue(std::move(job)); }

void Queue::sync(const std::function<void()>& job) { runSync(job); }

void Queue::after(double seconds, std::function<void()> job) {
    // Zero, negative and NaN delays skip the timer thread and post at once.
    if (!(seconds > 0)) {
        async(std::move(job));
        return;
    }
    const Clock::time_point due = Clock::now() + toDuration(seconds);
    // The entry holds the queue, which therefore lives at least until the job has been posted.
    timerThread().schedule(due, [queue = shared_from_this(), job = std::move(job)]() mutable {
        queue->async(std::move(job));
    });
}

bool Queue::isCurrent() const { return onQueue(this); }

QueuePtr serialQueue(std::string label) { return std::make_shared<SerialQueue>(std::move(label)); }

QueuePtr concurrentQueue(std::string label, unsigned width) {
    return std::make_shared<ConcurrentQueue>(std::move(label), width);
}

QueuePtr mainQueue() { return mainQueueImpl().shared_from_this(); }

std::string currentQueueLabel() {
    const Queue* queue = CurrentQueueScope::current();
    return queue ? queue->label() : std::string();
}

QueuePtr currentQueue() {
    const Queue* queue = CurrentQueueScope::current();
    return queue ? std::const_pointer_cast<Queue>(queue->weak_from_this().lock()) : nullptr;
}

bool isMainThread() { return mainThreadId().load(std::memory_order_acquire) == std::this_thread::get_id(); }

void runMain() {
    requireMainThread("runMain");
    mainQueueImpl().runUntilStopped();
}

void stopMain() { mainQueueImpl().stop(); }

bool pumpMainUntil(const std::function<bool()>& done, double timeoutSeconds) {
    requireMainThread("pumpMainUntil");
    return mainQueueImpl().pumpUntil(done, timeoutSeconds);
}

void drainMain() {
    requireMainThread("drainMain");
    mainQueueImpl().drain();
}

void setMainQueueWaker(std::function<void()> waker) { mainQueueImpl().setWaker(std::move(waker)); }

// ---------------------------------------------------------------------------------------------
// Timers

struct Timer::State {
    std::mutex mutex;
    QueuePtr queue;
    std::function<void()> handler;
    bool repeating = false;
    Clock::time_point firstDue;
    Clock::duration interval{};
    bool cancelled = false;
    bool fired = false;    // a one-shot's handler has started
    bool pending = false;  // a fire is queued or running
    bool running = false;
    Clock::time_point freeSince;  // when the last fire ended; fires due before it are skipped

    // Computed from firstDue each time, so lateness does not add up: first due at 10 s with
    // interval 0.5 s, fire 3 is due at 11.5 s.
    Clock::time_point due(uint64_t k) const { return firstDue + interval * static_cast<Clock::rep>(k); }
};

namespace {

// Runs on the timer's queue. In both exits the handler moves into dead, declared before the locks,
// so its captures are destroyed after the mutex is released.
void runFire(const std::shared_ptr<Timer::State>& st) {
    std::function<void()> dead;
    {
        std::lock_guard lock(st->mutex);
        if (st->cancelled) {
            st->pending = false;
            st->freeSince = Clock::now();
            dead = std::move(st->handler);
            return;
        }
        st->running = true;
        if (!st->repeating) st->fired = true;
    }
    // cancel() leaves the handler in place while it runs.
    if (st->handler) st->handler();
    std::lock_guard lock(st->mutex);
    st->running = false;
    st->pending = false;
    st->freeSince = Clock::now();
    if (st->cancelled || !st->repeating) dead = std::move(st->handler);
}

void scheduleFire(const std::shared_ptr<Timer::State>& st, uint64_t k);

void fireDue(const std::weak_ptr<Timer::State>& weak, uint64_t k) {
    // The heap holds only a weak reference, so an entry for a timer that is gone does nothing when
    // it comes due.
    std::shared_ptr<Timer::State> st = weak.lock();
    if (!st) return;
    QueuePtr queue;
    {
        std::lock_guard lock(st->mutex);
        if (st->cancelled) return;
        // Skipped when it came due while the previous fire was queued or running, also when
        // this thread sees it late.
        if (!st->pending && st->due(k) >= st->freeSince) {
            st->pending = true;
            queue = st->queue;
        }
    }
    if (queue) queue->async([st] { runFire(st); });
    if (!st->repeating) return;
    // The next fire still ahead; those already past are skipped, not made up.
    const Clock::time_point now = Clock::now();
    uint64_t next = k + 1;
    // Example: first due at 0 s, interval 1 s, now 3.5 s after fire 0 gives 3 + 1, so fire 4 is
    // next.
    if (st->due(next) <= now) next = static_cast<uint64_t>((now - st->firstDue) / st->interval) + 1;
    scheduleFire(st, next);
}

void scheduleFire(const std::shared_ptr<Timer::State>& st, uint64_t k) {
    timerThread().schedule(st->due(k), [weak = std::weak_ptr<Timer::State>(st), k] { fireDue(weak, k); });
}

std::shared_ptr<Timer> makeTimer(QueuePtr queue, double delay, bool repeating, double interval,
                                 std::function<void()> handler) {
    if (!queue) fatal("dispatch: timer without a queue");
    auto st = std::make_shared<Timer::State>();
    st->queue = std::move(queue);
    st->handler = std::move(handler);
    st->repeating = repeating;
    st->interval = toDuration(std::max(interval, kMinimumTimerInterval));
    st->firstDue = Clock::now() + toDuration(delay);
    auto timer = std::make_shared<Timer>(st);
    scheduleFire(st, 0);
    return timer;
}

}  // namespace

Timer::Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Dropping the last reference stops the timer, so the owner must keep the returned pointer for as
// long as it should fire.
Timer::~Timer() { cancel(); }

std::shared_ptr<Timer> Timer::once(QueuePtr queue, double delay, std::function<void()> handler) {
    return makeTimer(std::move(queue), delay, false, 0, std::move(handler));
}

std::shared_ptr<Timer> Timer::repeating(QueuePtr queue, double firstDelay, double interval,
                                        std::function<void()> handler) {
    return makeTimer(std::move(queue), firstDelay, true, interval, std::move(handler));
}

// Does not wait for a handler already running. That handler may itself call this, so it is left in
// place and runFire destroys it afterwards; a fire still queued sees the flag and skips the
// handler.
void Timer::cancel() {
    std::shared_ptr<State> st = state_;
    if (!st) return;
    std::function<void()> dead;
    std::lock_guard lock(st->mutex);
    if (st->cancelled) return;
    st->cancelled = true;
    if (!st->running) dead = std::move(st->handler);
    // `dead` is destroyed after the lock is released (declared first).
}

bool Timer::isValid() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->cancelled && !state_->fired;
}

// ---------------------------------------------------------------------------------------------
// Semaphore

Semaphore::Semaphore(long value) : value_(value) {}

void Semaphore::signal() {
    {
        std::lock_guard lock(mutex_);
        ++value_;
    }
    cv_.notify_one();
}

void Semaphore::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return value_ > 0; });
    --value_;
}

bool Semaphore::waitFor(double seconds) {
    const Clock::time_point deadline = Clock::now() + toDuration(seconds);
    std::unique_lock lock(mutex_);
    // A timeout leaves the value untouched. With zero seconds this is a plain try, as the value is
    // checked before waiting.
    if (!cv_.wait_until(lock, deadline, [this] { return value_ > 0; })) return false;
    --value_;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Group

struct Group::State {
    std::mutex mutex;
    std::condition_variable cv;
    long count = 0;
    std::vector<std::pair<QueuePtr, std::function<void()>>> notifications;
};

namespace {

void groupLeave(const std::shared_ptr<Group::State>& st) {
    std::vector<std::pair<QueuePtr, std::function<void()>>> due;
    {
        std::lock_guard lock(st->mutex);
        if (st->count <= 0) fatal("dispatch: group left more often than entered");
        if (--st->count > 0) return;
        due.swap(st->notifications);
    }
    st->cv.notify_all();
    // Posted after the lock is released, so the jobs and the queue may use the group again. The
    // list was swapped out, so each notification is posted once.
    for (auto& [queue, job] : due) queue->async(std::move(job));
}

}  // namespace

Group::Group() : state_(std::make_shared<State>()) {}

std::shared_ptr<Group> Group::make() { return std::make_shared<Group>(); }

void Group::enter() {
    std::lock_guard lock(state_->mutex);
    ++state_->count;
}

void Group::leave() { groupLeave(state_); }

void Group::async(const QueuePtr& queue, std::function<void()> job) {
    if (!queue) fatal("dispatch: group job without a queue");
    // Entered before posting, so a wait() that follows sees the job even if no worker has started
    // it.
    enter();
    queue->async([st = state_, job = std::move(job)]() mutable {
        if (job) job();
        // Destroys the captures before leaving, so they are gone by the time waiters and
        // notifications proceed.
        job = nullptr;
        groupLeave(st);
    });
}

void Group::notify(const QueuePtr& queue, std::function<void()> job) {
    if (!queue) fatal("dispatch: group notification without a queue");
    {
        std::lock_guard lock(state_->mutex);
        // With nothing outstanding the job is posted at once; otherwise the groupLeave that brings
        // the count to zero posts it.
        if (state_->count > 0) {
            state_->notifications.emplace_back(queue, std::move(job));
            return;
        }
    }
    queue->async(std::move(job));
}

void Group::wait() {
    std::unique_lock lock(state_->mutex);
    // Tests the count again on waking, so a group entered again before this thread gets the lock
    // keeps it waiting.
    state_->cv.wait(lock, [this] { return state_->count == 0; });
}

bool Group::waitFor(double seconds) {
    const Clock::time_point deadline = Clock::now() + toDuration(seconds);
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_until(lock, deadline, [this] { return state_->count == 0; });
}

// ---------------------------------------------------------------------------------------------

void sleepFor(double seconds) {
    const Clock::duration d = toDuration(seconds);
    if (d > Clock::duration::zero()) std::this_thread::sleep_for(d);
}

namespace detail {
void recordMainThread() { mainThreadId().store(std::this_thread::get_id(), std::memory_order_release); }
}  // namespace detail

}  // namespace platform::dispatch
