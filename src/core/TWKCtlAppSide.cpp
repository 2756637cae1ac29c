/*
 * Holds at most one XPC connection, sends commands over it and turns its events into delegate
 * calls. A connection must be attached before a send can succeed; after a detach or an
 * invalidation another may be attached. `mutex_` guards the connection pointer and the test hook
 * and is released before outside code is called. The event handler reaches this object only
 * through the shared `life_` block, which shutdown empties, so late events are dropped.
 */
#include "core/TWKCtlAppSide.hpp"

#include <string>
#include <utility>

#include "crossproject_shared/TWKCtlContract.h"
#include "crossproject_shared/TWKErrors.hpp"
#include "platform/format.hpp"
#include "quarvel/QVLog.hpp"

namespace xpc = platform::xpc;
using platform::ErrorPtr;
using platform::Value;

namespace {

// Compares ownership, not addresses: two pointers match when they share one control block. Two
// null pointers would match as well, so forgetConnection rules out null first.
bool sameConnection(const xpc::ConnectionPtr& a, const xpc::ConnectionPtr& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

TWKCtlAppSide::TWKCtlAppSide() { life_->self = this; }

TWKCtlAppSide::~TWKCtlAppSide() { shutdown(); }

void TWKCtlAppSide::shutdown() {
    {
        // The exclusive lock waits for event handlers in progress, which hold it shared; once
        // `self` is null no later one touches this object. So shutdown, and with it destruction,
        // must not be started from inside a delegate call made for an event, whose thread already
        // holds the lock.
        std::unique_lock g(life_->mutex);
        life_->self = nullptr;
    }
    xpc::ConnectionPtr old;
    {
        std::lock_guard g(mutex_);
        // Taken out under the lock and cancelled outside it. The move leaves null, so the
        // destructor finds nothing to cancel after an explicit shutdown.
        old = std::move(xpc_);
    }
    if (old) old->cancel();
}

xpc::ConnectionPtr TWKCtlAppSide::connectionOrFail(const Callback& cb) {
    // This is an owning copy: a detach on another thread cannot destroy the connection while it is
    // being used to send.
    xpc::ConnectionPtr connection = this->connection();
    if (connection != nullptr) return connection;
    ErrorPtr error = TWKErrors::errorWithCode(TWKErrorCode::send_xpc_when_connection_was_null, "one");
    if (cb) {
        // Runs on the calling thread, before sendCommand returns, so a caller must not hold a lock
        // its callback also takes.
        cb(std::move(error), std::nullopt);
    } else {
        QVLog(8, "{}", *error);
    }
    return nullptr;
}

void TWKCtlAppSide::sendCommand(std::string_view command, const Value* dict, Callback cb) {
    // On null the failure has already been reported, so there is nothing left to do.
    if (xpc::ConnectionPtr connection = connectionOrFail(cb)) {
        TWKCtl::sendCommand(command, dict, std::move(connection), std::move(cb));
    }
}

void TWKCtlAppSide::sendCommand(const TWKCtlCommandContract& command, const Value* dict, Callback cb) {
    if (xpc::ConnectionPtr connection = connectionOrFail(cb)) {
        TWKCtl::sendCommand(command, dict, std::move(connection), std::move(cb));
    }
}

std::optional<TWKCtl::Result> TWKCtlAppSide::sendCommandSync(const TWKCtlCommandContract& command, const Value* dict,
                                                             double seconds, Callback late) {
    xpc::ConnectionPtr connection = this->connection();
    if (connection == nullptr) {
        // Without a connection the answer is a Result that holds the error, returned at once;
        // `late` is not called.
        return Result{TWKErrors::errorWithCode(TWKErrorCode::send_xpc_when_connection_was_null, "one"), std::nullopt};
    }
    return TWKCtl::sendCommandSync(command, dict, std::move(connection), seconds, std::move(late));
}

bool TWKCtlAppSide::attachXPCToConnection(xpc::ConnectionPtr connection) {
    if (connection == nullptr) return false;
    {
        std::lock_guard g(mutex_);
        // Test and assignment share one lock, so of two threads attaching at once just one
        // succeeds. A refused connection is neither cancelled nor given a handler here; it stays
        // the caller's concern.
        if (xpc_ != nullptr) {
            QVLog(8, "ERR: Tried to attach XPC connection when it was non-NULL");
            return false;
        }
        xpc_ = connection;
    }
    connection->setTargetQueue(ctlQueue());
    // The connection stores its handler, so an owning capture would form a cycle and keep the
    // connection alive for good.
    std::weak_ptr<xpc::Connection> weak = connection;
    connection->setEventHandler([life = life_, weak](const xpc::Event& event) {
        // Held for the whole delegate call, so a shutdown on another thread waits until the
        // delegate has returned. `weak.lock()` may give null when the connection is already gone.
        std::shared_lock g(life->mutex);
        if (life->self != nullptr) life->self->_xpcEvent(weak.lock(), event);
    });
    return true;
}

bool TWKCtlAppSide::detachXPCConnection() {
    xpc::ConnectionPtr old;
    {
        std::lock_guard g(mutex_);
        old = std::move(xpc_);
        xpc_ = nullptr;
    }
    if (old == nullptr) {
        QVLog(1, "Tried to detach XPC connection when it was NULL (not an issue)");
        return false;
    }
    // Cancelled after the lock is released, on the pointer taken out above, so a new connection
    // can already be attached by then.
    old->cancel();
    return true;
}

bool TWKCtlAppSide::forgetConnection(const xpc::ConnectionPtr& connection) {
    if (connection == nullptr) return false;
    std::lock_guard g(mutex_);
    // A late event must not drop a successor: when A was detached and B attached, the invalidation
    // of A leaves B in place and returns false.
    if (xpc_ == nullptr || !sameConnection(xpc_, connection)) return false;
    xpc_ = nullptr;
    return true;
}

xpc::ConnectionPtr TWKCtlAppSide::connection() const {
    std::lock_guard g(mutex_);
    return xpc_;
}

void TWKCtlAppSide::setInvalidEventHookForTesting(InvalidEventHook hook) {
    std::lock_guard g(mutex_);
    invalidHook_ = std::move(hook);
}

void TWKCtlAppSide::_xpcEvent(const xpc::ConnectionPtr& connection, const xpc::Event& event) {
    TWKCtlDelegate* delegate = this->delegate();
    switch (event.kind()) {
        case xpc::Event::Kind::Interrupted:
            QVLog(4, "XPC connection interupted.");
            // An interruption does not end the connection: `xpc_` stays set and later sends still
            // use it.
            if (delegate != nullptr) delegate->ctlConnectionInterrupted(this);
            return;
        case xpc::Event::Kind::Invalid: {
            InvalidEventHook hook;
            {
                std::lock_guard g(mutex_);
                // Copied so that the hook runs without `mutex_` and may itself call methods that
                // lock it.
                hook = invalidHook_;
            }
            // Runs before the release, so connection() can still return the invalid connection
            // inside the hook.
            if (hook) hook(connection);
            QVLog(4, "XPC connection invalid, releasing.");
            // Must come before the delegate call: a delegate that attaches a replacement right
            // there would be refused while `xpc_` is still set.
            forgetConnection(connection);
            if (delegate != nullptr) delegate->ctlConnectionInvalidatedForConnection(this, connection);
            return;
        }
        case xpc::Event::Kind::TerminationImminent:
            QVLog(4, "XPC term imminent.");
            if (delegate != nullptr) delegate->ctlConnectionTerminationImminent(this);
            return;
        case xpc::Event::Kind::Error:
            QVLog(8, "Unexpected XPC connection error.");
            if (delegate != nullptr) delegate->ctlConnectionUnknownError(this);
            return;
        case xpc::Event::Kind::NewConnection:
            QVLog(8, "Unexpected XPC connection event.");
            if (delegate != nullptr) delegate->ctlConnectionUnknownError(this);
            return;
        case xpc::Event::Kind::Message:
            break;
    }

    const xpc::Message& message = event.message();
    std::optional<std::string> command = message.getString(kTWKCtlKeyCommand);
    std::optional<std::string> data = message.getData(kTWKCtlKeyData);
    // Both keys are required. A message lacking either is reported and dropped, but the connection
    // stays attached.
    if (!command || !data) {
        QVLog(8, "Confusing XPC dictionary received.");
        if (delegate != nullptr) delegate->ctlConnectionUnknownError(this);
        return;
    }
    std::optional<Value> dict = parseJSON(*data, nullptr);
    // Valid JSON of another kind, such as [1] or 5, is refused too, so the delegate can rely on
    // getting an object, possibly an empty one.
    if (!dict || !dict->is_object()) {
        QVLog(8, "Unparseable XPC dictionary received.");
        if (delegate != nullptr) delegate->ctlConnectionUnknownError(this);
        return;
    }
    // The command name is passed on unchecked; telling known commands from unknown ones is left to
    // the delegate.
    if (delegate != nullptr) delegate->ctlGotCommandFromServerWithDict(this, *command, dict);
}
