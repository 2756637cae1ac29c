#pragma once

// From core observation to Qt signals on the GUI thread. Core observers stay synchronous on the thread
// that makes a change; a bridge copies the change and posts it through the platform main queue, so
// signals and main-queue jobs share one FIFO and posting never blocks.
#include <QtCore/QMetaType>
#include <QtCore/QObject>

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kvo.hpp"
#include "platform/notifications.hpp"
#include "platform/token.hpp"

namespace ui {

// A key-value change that outlives the observer call.
struct Change {
    std::string key;
    bool isPrior = false;
    std::any oldValue;
    std::any newValue;
    std::string context;
};

class ObservationBridge : public QObject {
    Q_OBJECT
public:
    // Made on the GUI thread.
    explicit ObservationBridge(QObject* parent = nullptr);
    // Waits for a callback in flight on another thread; jobs already queued then do nothing.
    ~ObservationBridge() override;

    void observe(platform::Observable& object, std::string key, unsigned options, std::string_view context);

signals:
    void changed(const ui::Change& change);

private:
    std::vector<platform::Token> tokens_;
};

class NotificationBridge : public QObject {
    Q_OBJECT
public:
    explicit NotificationBridge(QObject* parent = nullptr);
    ~NotificationBridge() override;

    void observe(platform::NotificationCenter& center, std::string name, const void* object);

signals:
    void posted(const platform::Notification& notification);

private:
    std::vector<platform::Token> tokens_;
};

// At most one pending call of fn, run on the next turn of the event loop; a schedule() during the call
// queues one more.
class Coalescer {
public:
    Coalescer(QObject* owner, std::function<void()> fn);
    ~Coalescer();
    Coalescer(const Coalescer&) = delete;
    Coalescer& operator=(const Coalescer&) = delete;
    void schedule();
    bool isPending() const { return pending_; }

private:
    QObject* owner_;
    std::function<void()> fn_;
    bool pending_ = false;
    std::shared_ptr<Coalescer*> self_;  // a queued call finds it cleared once this is gone
};

}  // namespace ui

Q_DECLARE_METATYPE(ui::Change)
Q_DECLARE_METATYPE(platform::Notification)
