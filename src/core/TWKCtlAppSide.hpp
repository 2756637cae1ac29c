#pragma once

// The application's end of the helper link: the one connection to the helper, its events turned into
// delegate calls, and the request sender that refuses at once while no link is attached.
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "crossproject_shared/TWKCtl.h"
#include "platform/value.hpp"
#include "platform/xpc/Connection.h"

class TWKCtlAppSide : public TWKCtl {
public:
    TWKCtlAppSide();
    ~TWKCtlAppSide() override;

    // With a connection attached, sends through TWKCtl::sendCommand (callback on "TWKCtl_q"). Without
    // one, the callback gets 20031 "one" at once on the calling thread; without a callback that error
    // is logged.
    void sendCommand(std::string_view command, const platform::Value* dict, Callback cb);
    // A request to the helper, with the command's data limit (TWKCtl::sendCommand).
    void sendCommand(const TWKCtlCommandContract& command, const platform::Value* dict, Callback cb);
    // The same request waited for on the calling thread (TWKCtl::sendCommandSync): what the callback
    // would get, or none when `seconds` passed first and `late` is left to run on "TWKCtl_q" once the
    // request ends. Without a connection: 20031 "one" at once.
    std::optional<Result> sendCommandSync(const TWKCtlCommandContract& command, const platform::Value* dict,
                                          double seconds, Callback late);

    // Keeps the connection, targets "TWKCtl_q" and installs the event handler. It does not resume:
    // the first send connects. False (logged) when one is attached already.
    bool attachXPCToConnection(platform::xpc::ConnectionPtr connection);
    // Cancels and forgets the attached connection; false (logged) when there is none.
    bool detachXPCConnection();
    // Forgets the attached connection, without cancelling it, only while it is this very connection.
    bool forgetConnection(const platform::xpc::ConnectionPtr& connection);

    platform::xpc::ConnectionPtr connection() const;

    // Detaches and waits for running event handlers; no event reaches this object afterwards.
    void shutdown();

    // Tests: runs on "TWKCtl_q" before an Invalid event of `connection` is handled.
    using InvalidEventHook = std::function<void(const platform::xpc::ConnectionPtr& connection)>;
    void setInvalidEventHookForTesting(InvalidEventHook hook);

private:
    // The attached connection; without one, the callback gets 20031 "one" (or it is logged).
    platform::xpc::ConnectionPtr connectionOrFail(const Callback& cb);
    void _xpcEvent(const platform::xpc::ConnectionPtr& connection, const platform::xpc::Event& event);

    // What the event handlers reach this object through; cleared (after running handlers end) when it goes.
    struct Life {
        std::shared_mutex mutex;
        TWKCtlAppSide* self = nullptr;
    };
    std::shared_ptr<Life> life_ = std::make_shared<Life>();
    mutable std::mutex mutex_;
    platform::xpc::ConnectionPtr xpc_;
    InvalidEventHook invalidHook_;
};
