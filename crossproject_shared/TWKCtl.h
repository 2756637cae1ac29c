#pragma once

// The message layer both ends of the helper link share: the format of a request, its reply and a
// push, and the turning of whatever comes back into one callback.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "crossproject_shared/TWKCtlContract.h"
#include "platform/dispatch.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"
#include "platform/value.hpp"
#include "platform/xpc/Connection.h"

class TWKCtl;

// Optional operations; each does nothing unless overridden.
class TWKCtlDelegate {
public:
    virtual ~TWKCtlDelegate() = default;
    virtual void ctlConnectionInterrupted(TWKCtl* ctl);
    virtual void ctlConnectionInvalidated(TWKCtl* ctl);
    // The invalidation of one connection (null when that connection is gone); calls
    // ctlConnectionInvalidated by default.
    virtual void ctlConnectionInvalidatedForConnection(TWKCtl* ctl, const platform::xpc::ConnectionPtr& connection);
    virtual void ctlConnectionTerminationImminent(TWKCtl* ctl);
    virtual void ctlConnectionUnknownError(TWKCtl* ctl);
    // A push from the helper (the application's side sends these).
    virtual void ctlGotCommandFromServerWithDict(TWKCtl* ctl, const std::string& command,
                                                 const std::optional<platform::Value>& dict);
};

class TWKCtl {
public:
    // (error, reply dictionary): (none, dictionary) on success, (error, none) on failure, (none, none)
    // when the reply carried neither "reply" nor "error".
    using Callback = std::function<void(platform::ErrorPtr, std::optional<platform::Value>)>;

    // JSON received over the link is parsed no deeper than this.
    static constexpr size_t kMaxJSONDepth = 64;

    TWKCtl();
    virtual ~TWKCtl();
    TWKCtl(const TWKCtl&) = delete;
    TWKCtl& operator=(const TWKCtl&) = delete;

    // The process-wide concurrent queue "TWKCtl_q", made once.
    static platform::dispatch::QueuePtr ctlQueue();

    // Sends one request; the callback runs exactly once, on "TWKCtl_q", or on the calling thread
    // before this returns for failures found before sending (no connection: 20031; an argument that
    // JSON cannot carry: 20030). Without a callback the message goes out as a push and no reply
    // handler is kept. Any thread.
    void sendCommand(std::string_view command, const platform::Value* dict,
                     std::shared_ptr<platform::xpc::Connection> connection, Callback cb);
    // A request to the helper: as above, and data over the command's limit is refused (20035) before
    // sending, as the helper would refuse it.
    void sendCommand(const TWKCtlCommandContract& command, const platform::Value* dict,
                     std::shared_ptr<platform::xpc::Connection> connection, Callback cb);

    // What a request came back with, as a callback gets it.
    using Result = std::pair<platform::ErrorPtr, std::optional<platform::Value>>;
    // As sendCommand, waiting on the calling thread: the connection's reader wakes it with the reply
    // directly (no queue in between). What the callback would get, with the same log lines and delegate
    // calls made on this thread, at once for failures found before sending; none when `seconds` passed
    // first. Without `late` a later reply is then dropped; with it the request stays pending and `late`
    // runs once on "TWKCtl_q" with what it ends with, exactly as sendCommand's callback would.
    std::optional<Result> sendCommandSync(std::string_view command, const platform::Value* dict,
                                          std::shared_ptr<platform::xpc::Connection> connection, double seconds,
                                          Callback late = nullptr);
    std::optional<Result> sendCommandSync(const TWKCtlCommandContract& command, const platform::Value* dict,
                                          std::shared_ptr<platform::xpc::Connection> connection, double seconds,
                                          Callback late = nullptr);

    // Not owned; its owner clears it before it goes away.
    TWKCtlDelegate* delegate() const;
    void setDelegate(TWKCtlDelegate* delegate);

    // The compact JSON of a value, refusing what JSON cannot carry faithfully: non-finite numbers,
    // binary values, texts (or keys) that are not valid UTF-8. Refusals are 20030 "Unencodable JSON
    // value".
    static std::optional<std::string> encodeJSON(const platform::Value& value, platform::ErrorPtr* error);
    // Parses received JSON with the depth cap; errors are the parser's.
    static std::optional<platform::Value> parseJSON(std::string_view bytes, platform::ErrorPtr* error);
    // The "error" record: the compact JSON of platform::errorToValue, its user info reduced to what
    // the strict decoder takes.
    static std::string archiveError(const platform::Error& error);
    // Decodes an "error" record; anything but a valid record is 20052 without detail.
    static platform::ErrorPtr unarchiveError(std::string_view bytes);

private:
    struct Shared;
    static Result replyResult(const Shared& shared, const std::weak_ptr<platform::xpc::Connection>& sentOn,
                              const platform::xpc::Event& event);
    std::optional<Result> sendSync(std::string_view command, size_t maxDataBytes, const platform::Value* dict,
                                   std::shared_ptr<platform::xpc::Connection> connection, double seconds,
                                   Callback late);
    // What a reply handler does with a request's end: the answer's log line, the delegate calls, the callback.
    platform::xpc::ReplyHandler replyHandler(std::weak_ptr<platform::xpc::Connection> sentOn, std::string command,
                                             std::optional<platform::UUID> logId, Callback cb) const;
    void send(std::string_view command, size_t maxDataBytes, const platform::Value* dict,
              std::shared_ptr<platform::xpc::Connection> connection, Callback cb);
    std::shared_ptr<Shared> shared_;
};
