#include "ui/MainQueuePump.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QPointer>

#include <atomic>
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
};

namespace {

QEvent::Type pumpEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

QPointer<MainQueuePump>& currentPump() {
    static QPointer<MainQueuePump> pump;
    return pump;
}

void wake(const std::shared_ptr<MainQueuePump::Link>& link) {
    if (link->posted.exchange(true)) return;
    std::lock_guard guard(link->mutex);
    if (link->target != nullptr) QCoreApplication::postEvent(link->target, new QEvent(pumpEventType()));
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
    platform::dispatch::drainMain();
    return true;
}

}  // namespace ui
