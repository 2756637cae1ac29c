#pragma once

// The interface's clock: real (steady clock, precise QTimers) or manual (tests step it). Reads a
// duration's raw seconds, never the platform's scaled ones.
#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/durations.hpp"

class QTimer;

namespace ui {

// Monotonic seconds from the current source.
double now();

// Virtual time for one test: made and used on the main thread only; restores the real source when
// destroyed. One at a time.
class ManualTime {
public:
    ManualTime();
    ~ManualTime();
    ManualTime(const ManualTime&) = delete;
    ManualTime& operator=(const ManualTime&) = delete;

    // Moves time forward, firing in due order every tick and single shot that comes due, each seeing
    // now() equal to its due time (or the present, when it was already overdue).
    void advance(double seconds);
    // Moves time without firing; overdue tickers then fire once, late, on the next advance.
    void skip(double seconds);

    struct Entry;
    // Internal: schedules fire at due; the returned entry is cancelled by clearing its function.
    std::shared_ptr<Entry> schedule(double due, std::function<void()> fire);
    static ManualTime* active();

private:
    double now_ = 0;
    uint64_t sequence_ = 0;
    std::vector<std::shared_ptr<Entry>> entries_;
    friend double now();
};

// Calls onTick(now) at start + (k + 1)·interval for k = 0, 1, ...; a tick that comes due while the
// previous one still runs is skipped, not queued. A child of its owner.
class Ticker : public QObject {
    Q_OBJECT
public:
    Ticker(QObject* owner, platform::NamedDuration interval, std::function<void(double now)> onTick);
    ~Ticker() override;

    void start();
    void stop();
    bool isActive() const { return active_; }

private:
    void scheduleNext();
    void fire();

    double interval_;
    std::function<void(double)> onTick_;
    bool active_ = false;
    double start_ = 0;
    uint64_t nextIndex_ = 0;
    QTimer* timer_ = nullptr;
    std::shared_ptr<ManualTime::Entry> pending_;
};

// Calls fn once after delay unless context is destroyed first.
void singleShot(QObject* context, platform::NamedDuration delay, std::function<void()> fn);

// A value eased from `from` to `to` over `duration`, one value a frame (dur::UIFrameInterval).
// start() reports `from` at once; the last value is `to`, then onDone runs once.
class Tween : public QObject {
    Q_OBJECT
public:
    struct Spec {
        double from = 0;
        double to = 1;
        platform::NamedDuration duration;
        std::function<double(double)> easing;  // [0, 1] -> [0, 1]; linear when empty
        std::function<void(double value)> onValue;
        std::function<void()> onDone;
    };
    Tween(QObject* owner, Spec spec);

    void start();
    void stop();
    bool isRunning() const;

private:
    void step(double now);

    Spec spec_;
    Ticker* ticker_;
    double start_ = 0;
    bool done_ = false;
};

}  // namespace ui
