/*
 * Turns platform observer callbacks into Qt signals delivered through the main queue, and merges
 * repeated requests into one call. The bridges keep a token for each registration and reset them
 * on destruction. Work already queued can outlive its object, so it holds a guarded pointer or a
 * weak cell and does nothing once the object is gone.
 */
#include "ui/Bridge.hpp"

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>

#include <memory>
#include <utility>

#include "platform/dispatch.hpp"

namespace ui {

namespace {
// The static initialiser runs once per process, however many bridges are created. Registration
// lets these types travel through queued connections.
void registerTypes() {
    static const bool done = [] {
        qRegisterMetaType<ui::Change>();
        qRegisterMetaType<platform::Notification>();
        return true;
    }();
    (void)done;
}
}  // namespace

ObservationBridge::ObservationBridge(QObject* parent) : QObject(parent) { registerTypes(); }

ObservationBridge::~ObservationBridge() {
    for (platform::Token& token : tokens_) token.reset();
}

void ObservationBridge::observe(platform::Observable& object, std::string key, unsigned options,
                                std::string_view context) {
    const QPointer<ObservationBridge> self(this);
    // The change is copied into owned strings, since the queued block runs after this callback has
    // returned and views into its argument may no longer hold.
    tokens_.push_back(object.addObserver(std::move(key), options, context, [self](const platform::KeyValueChange& c) {
        auto copy = std::make_shared<Change>(
            Change{std::string(c.key), c.isPrior, c.oldValue, c.newValue, std::string(c.context)});
        // The guard is tested inside the block, at the time of delivery, not when the change
        // happens.
        platform::dispatch::mainQueue()->async([self, copy] {
            if (self != nullptr) emit self->changed(*copy);
        });
    }));
}

NotificationBridge::NotificationBridge(QObject* parent) : QObject(parent) { registerTypes(); }

NotificationBridge::~NotificationBridge() {
    for (platform::Token& token : tokens_) token.reset();
}

void NotificationBridge::observe(platform::NotificationCenter& center, std::string name, const void* object) {
    const QPointer<NotificationBridge> self(this);
    // The main queue is handed to the center itself, so this callback emits directly without a
    // second hop.
    tokens_.push_back(center.addObserver(std::move(name), object, platform::dispatch::mainQueue(),
                                         [self](const platform::Notification& note) {
                                             if (self != nullptr) emit self->posted(note);
                                         }));
}

Coalescer::Coalescer(QObject* owner, std::function<void()> fn)
    : owner_(owner), fn_(std::move(fn)), self_(std::make_shared<Coalescer*>(this)) {}

// Empties the shared cell, so a call still in the event queue finds null.
Coalescer::~Coalescer() { *self_ = nullptr; }

// Three calls before the event loop runs give one call of fn_.
void Coalescer::schedule() {
    if (pending_) return;
    pending_ = true;
    // The owner is the context object: Qt runs the call in its thread and discards it if the owner
    // is deleted first.
    QMetaObject::invokeMethod(
        owner_,
        [weak = std::weak_ptr<Coalescer*>(self_)] {
            const auto cell = weak.lock();
            if (cell == nullptr || *cell == nullptr) return;
            Coalescer* c = *cell;
            // Cleared before the call, so fn_ can schedule another round.
            c->pending_ = false;
            c->fn_();
        },
        Qt::QueuedConnection);
}

}  // namespace ui
