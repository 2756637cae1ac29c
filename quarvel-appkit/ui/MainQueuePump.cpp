#include "ui/MainQueuePump.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QPointer>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "platform/console.hpp"
#include "platform/dispatch.hpp"

namespace ui {

// Shared with the waker, which may still run on a worker after the pump is gone.
struct MainQueuePump::Link {
    std::mutex mutex;
    QObject* target = nullptr;
    std::atomic<bool> posted{false};
    std::atomic<uint64_t> pushes{0};  // waker calls, one per job queued
};

namespace {

QEvent::Type pumpEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// sentinel: posted while a drain runs, carrying the push count of that moment.
struct PumpEvent : QEvent {
    PumpEvent(bool sentinel, uint64_t pushes) : QEvent(pumpEventType()), sentinel(sentinel), pushes(pushes) {}
    bool sentinel;
    uint64_t pushes;
};

QPointer<MainQueuePump>& currentPump() {
    static QPointer<MainQueuePump> pump;
    return pump;
}

void post(MainQueuePump::Link& link, bool sentinel) {
    if (link.posted.exchange(true)) return;
    std::lock_guard guard(link.mutex);
    if (link.target != nullptr) QCoreApplication::postEvent(link.target, new PumpEvent(sentinel, link.pushes.load()));
}

void wake(const std::shared_ptr<MainQueuePump::Link>& link) {
    link->pushes.fetch_add(1);
    post(*link, false);
}

}  // namespace

MainQueuePump* MainQueuePump::install() {
    if (!platform::dispatch::isMainThread()) {
        platform::console::log("ui: the Qt event loop must run on the main thread");
        std::abort();
    }
    if (currentPump() != nullptr) return currentPump();
    auto* pump = new MainQueuePump();
    currentPump() = pump;
    std::shared_ptr<Link> link = pump->link_;
    platform::dispatch::setMainQueueWaker([link] { wake(link); });
    // Jobs queued before now.
    wake(link);
    return pump;
}

MainQueuePump::MainQueuePump() : QObject(QCoreApplication::instance()), link_(std::make_shared<Link>()) {
    link_->target = this;
}

MainQueuePump::~MainQueuePump() {
    platform::dispatch::setMainQueueWaker(nullptr);
    std::lock_guard guard(link_->mutex);
    link_->target = nullptr;
}

bool MainQueuePump::event(QEvent* event) {
    if (event->type() != pumpEventType()) return QObject::event(event);
    link_->posted.store(false);
    const auto* pumpEvent = static_cast<const PumpEvent*>(event);
    // A sentinel that outlived its drain, with no job queued since: nothing to do.
    if (pumpEvent->sentinel && depth_ == 0 && link_->pushes.load() == pumpEvent->pushes) return true;
    // Jobs run one at a time; while they do, one event stays posted, so an event loop nested in a job
    // (a modal alert) serves the jobs queued behind it, in order.
    post(*link_, true);
    ++depth_;
    platform::dispatch::drainMain();
    --depth_;
    return true;
}

}  // namespace ui
