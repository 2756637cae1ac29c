#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform::dispatch {

class Queue;
using QueuePtr = std::shared_ptr<Queue>;

// A labelled queue. Serial queues run one job at a time in submission order; concurrent queues
// start jobs in submission order, at most `width` at once when a width is set. Every queue but the
// main one is served by one process-wide worker pool that grows on demand.
class Queue : public std::enable_shared_from_this<Queue> {
public:
    virtual ~Queue() = default;

    const std::string& label() const { return label_; }
    bool isSerial() const { return serial_; }

    void async(std::function<void()> job);
    // Runs the job to completion before returning, in the queue's order. Inline for the main queue
    // from the main thread and for a concurrent queue from one of its own jobs; aborts when called
    // onto a serial queue from that queue.
    void sync(const std::function<void()>& job);
    // Enqueues the job once `seconds` have passed on the steady clock; <= 0 is async.
    void after(double seconds, std::function<void()> job);
    // True while the calling thread runs a job of this queue.
    bool isCurrent() const;

protected:
    Queue(std::string label, bool serial) : label_(std::move(label)), serial_(serial) {}

private:
    friend struct QueueAccess;
    virtual void enqueue(std::function<void()> job) = 0;
    virtual void runSync(const std::function<void()>& job) = 0;
    std::string label_;
    bool serial_;
};

QueuePtr serialQueue(std::string label);
QueuePtr concurrentQueue(std::string label, unsigned width = 0);
QueuePtr mainQueue();  // label "main"

// "" outside any queue.
std::string currentQueueLabel();
// The queue whose job the calling thread runs; null outside any queue.
QueuePtr currentQueue();
bool isMainThread();

// Main queue service, on the main thread only.
void runMain();   // serves until stopMain()
void stopMain();
// Runs main-queue jobs until done() is true (checked first and after each job) or the time-out
// passes in real, unscaled time; returns done().
bool pumpMainUntil(const std::function<bool()>& done, double timeoutSeconds);
// Runs the jobs queued at the time of the call.
void drainMain();
// Called from any thread whenever a job enters the main queue.
void setMainQueueWaker(std::function<void()> waker);

// One-shot and repeating timers. Fire k of a repeating timer is due at start + firstDelay + k*interval;
// a fire that comes due while the previous one is still queued or running is skipped. Dropping the
// last handle cancels the timer.
class Timer : public std::enable_shared_from_this<Timer> {
public:
    [[nodiscard]] static std::shared_ptr<Timer> once(QueuePtr queue, double delay, std::function<void()> handler);
    [[nodiscard]] static std::shared_ptr<Timer> repeating(QueuePtr queue, double firstDelay, double interval,
                                                          std::function<void()> handler);
    ~Timer();

    // From any thread, idempotent; once it returns no new fire starts (one already running may
    // finish). A handler may cancel its own timer.
    void cancel();
    bool isValid() const;

    struct State;
    explicit Timer(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};
using TimerPtr = std::shared_ptr<Timer>;

// A counting semaphore. Hold it through std::make_shared when a late signaller may outlive the waiter.
class Semaphore {
public:
    explicit Semaphore(long value = 0);
    void signal();
    void wait();
    bool waitFor(double seconds);  // true when acquired

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long value_;
};

class Group : public std::enable_shared_from_this<Group> {
public:
    static std::shared_ptr<Group> make();
    void enter();
    void leave();  // more leaves than enters aborts
    void async(const QueuePtr& queue, std::function<void()> job);
    void notify(const QueuePtr& queue, std::function<void()> job);
    void wait();
    bool waitFor(double seconds);

    struct State;
    Group();

private:
    std::shared_ptr<State> state_;
};
using GroupPtr = std::shared_ptr<Group>;

// Only for the single pauses the system names; never to poll.
void sleepFor(double seconds);

// An "atomic" property: every access under a mutex.
template <class T>
class Atomic {
public:
    Atomic() = default;
    explicit Atomic(T value) : value_(std::move(value)) {}
    T load() const {
        std::lock_guard g(mutex_);
        return value_;
    }
    void store(T value) {
        std::lock_guard g(mutex_);
        value_ = std::move(value);
    }
    T exchange(T value) {
        std::lock_guard g(mutex_);
        std::swap(value_, value);
        return value;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

namespace detail {
void recordMainThread();
}

}  // namespace platform::dispatch
