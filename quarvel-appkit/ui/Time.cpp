/*
 * Provides a clock in seconds, repeating ticks, delayed calls and value animations, run either by
 * real time or by a ManualTime moved by hand. While a ManualTime exists, now() reads it, and
 * Ticker and singleShot queue entries on it instead of using a QTimer. advance() then runs those
 * entries on the caller's stack. A Tween turns the ticks of its own Ticker into values. The active
 * clock is an unlocked static, so all of this belongs on one thread.
 */
#include "ui/Time.hpp"

#include <QtCore/QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "platform/console.hpp"

namespace ui {

struct ManualTime::Entry {
    double due;
    uint64_t sequence;
    std::function<void()> fire;  // empty once cancelled
};

namespace {

ManualTime*& activeManual() {
    static ManualTime* manual = nullptr;
    return manual;
}

double realNow() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Whole milliseconds, rounded up, for a QTimer.
std::chrono::milliseconds timerDelay(double seconds) {
    // Rounding up keeps the timer from being asked to wake early: 16.67 ms becomes 17.
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(std::max(0.0, seconds) * 1000.0)));
}

}  // namespace

double now() {
    ManualTime* manual = activeManual();
    return manual != nullptr ? manual->now_ : realNow();
}

ManualTime::ManualTime() {
    if (activeManual() != nullptr) {
        platform::console::log("ui: only one ManualTime at a time");
        std::abort();
    }
    activeManual() = this;
}

ManualTime::~ManualTime() {
    // A Ticker may still hold its entry, so the callback is emptied as well as the list being
    // dropped.
    for (auto& entry : entries_) entry->fire = nullptr;
    activeManual() = nullptr;
}

ManualTime* ManualTime::active() { return activeManual(); }

std::shared_ptr<ManualTime::Entry> ManualTime::schedule(double due, std::function<void()> fire) {
    auto entry = std::make_shared<Entry>(Entry{due, sequence_++, std::move(fire)});
    entries_.push_back(entry);
    // The caller cancels by emptying fire on the returned entry.
    return entry;
}

// From 0, advance(1.0) with a 0.4 second ticker runs ticks at 0.4 and 0.8, then leaves the clock
// at 1.0.
void ManualTime::advance(double seconds) {
    const double target = now_ + std::max(0.0, seconds);
    for (;;) {
        // Repeated each round, because a callback may cancel other entries.
        std::erase_if(entries_, [](const std::shared_ptr<Entry>& e) { return !e->fire; });
        // Entries due at the same time run in the order they were scheduled.
        auto next = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a->due != b->due ? a->due < b->due : a->sequence < b->sequence;
        });
        if (next == entries_.end() || (*next)->due > target) break;
        const std::shared_ptr<Entry> entry = *next;
        // Removed and emptied before the call, since the callback may schedule more and so
        // reallocate entries_.
        entries_.erase(next);
        // After skip() an entry can be overdue; the clock must not step back to it.
        now_ = std::max(now_, entry->due);
        std::function<void()> fire = std::move(entry->fire);
        entry->fire = nullptr;
        fire();
    }
    now_ = target;
}

// Runs nothing; entries passed over fire on the next advance(), even advance(0).
void ManualTime::skip(double seconds) { now_ += std::max(0.0, seconds); }

Ticker::Ticker(QObject* owner, platform::NamedDuration interval, std::function<void(double)> onTick)
    : QObject(owner), interval_(interval.seconds), onTick_(std::move(onTick)) {}

Ticker::~Ticker() { stop(); }

void Ticker::start() {
    stop();
    active_ = true;
    start_ = ui::now();
    nextIndex_ = 0;
    scheduleNext();
}

void Ticker::stop() {
    active_ = false;
    if (pending_) pending_->fire = nullptr;
    pending_.reset();
    if (timer_ != nullptr) timer_->stop();
}

void Ticker::scheduleNext() {
    // Counted from start_ rather than from the last tick, so lateness does not add up.
    const double due = start_ + static_cast<double>(nextIndex_ + 1) * interval_;
    if (ManualTime* manual = ManualTime::active()) {
        pending_ = manual->schedule(due, [this] { fire(); });
        return;
    }
    if (timer_ == nullptr) {
        timer_ = new QTimer(this);
        timer_->setSingleShot(true);
        timer_->setTimerType(Qt::PreciseTimer);
        connect(timer_, &QTimer::timeout, this, [this] { fire(); });
    }
    timer_->start(timerDelay(due - ui::now()));
}

// The interval must be above zero, or the catch-up loop never ends. With interval 1 from start 0,
// a first tick served at 3.2 moves nextIndex_ to 3, so the next is due at 4.
void Ticker::fire() {
    pending_.reset();
    if (!active_) return;
    const double t = ui::now();
    // Ticks that came due while this one waited are skipped.
    ++nextIndex_;
    while (start_ + static_cast<double>(nextIndex_ + 1) * interval_ <= t) ++nextIndex_;
    // Scheduled before onTick_, so that a stop() inside the callback cancels the new tick too.
    scheduleNext();
    onTick_(t);  // may stop or destroy this ticker
}

void singleShot(QObject* context, platform::NamedDuration delay, std::function<void()> fn) {
    if (ManualTime* manual = ManualTime::active()) {
        // Drops the call if context is destroyed first, as QTimer does with its context object.
        QPointer<QObject> guard(context);
        (void)manual->schedule(ui::now() + delay.seconds, [guard, fn = std::move(fn)] {
            if (guard != nullptr) fn();
        });
        return;
    }
    QTimer::singleShot(timerDelay(delay.seconds), Qt::PreciseTimer, context, std::move(fn));
}

Tween::Tween(QObject* owner, Spec spec)
    : QObject(owner),
      spec_(std::move(spec)),
      ticker_(new Ticker(this, platform::dur::UIFrameInterval, [this](double t) { step(t); })) {}

void Tween::start() {
    done_ = false;
    start_ = ui::now();
    ticker_->start();
    if (spec_.onValue) spec_.onValue(spec_.from);
}

void Tween::stop() { ticker_->stop(); }

bool Tween::isRunning() const { return ticker_->isActive(); }

// From 10 to 20 over 2 seconds without easing, a tick at 0.5 gives progress 0.25 and value 12.5. A
// zero duration finishes on the first tick, not in start().
void Tween::step(double t) {
    const double duration = spec_.duration.seconds;
    // Frame times are sums of 1/60; a frame within a nanosecond of the end is the end.
    double progress = duration <= 0 ? 1.0 : (t - start_) / duration;
    if (progress >= 1.0 - 1e-9) progress = 1.0;
    progress = std::clamp(progress, 0.0, 1.0);
    const double eased = spec_.easing ? spec_.easing(progress) : progress;
    // The end value is exactly spec_.to, whatever the easing returns for 1.
    const double value = progress >= 1.0 ? spec_.to : spec_.from + (spec_.to - spec_.from) * eased;
    // Stopped before the callbacks, so isRunning() is already false in them and onDone may start
    // the tween again.
    if (progress >= 1.0) ticker_->stop();
    if (spec_.onValue) spec_.onValue(value);
    if (progress >= 1.0 && !done_) {
        done_ = true;
        if (spec_.onDone) spec_.onDone();
    }
}

}  // namespace ui
