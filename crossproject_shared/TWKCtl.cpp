/*
 * Sends named commands with optional JSON data over an XPC connection and turns whatever comes
 * back into a pair of error and value. The asynchronous and the blocking sends share one path:
 * requestMessage builds and checks the message, logSent notes it, and replyResult interprets the
 * answer. Connection errors are reported to the delegate as well as to the caller. Reply handlers
 * hold the Shared block instead of the sender, so a reply may arrive after the sender has been
 * destroyed.
 */
#include "crossproject_shared/TWKCtl.h"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "crossproject_shared/TWKCtlContract.h"
#include "crossproject_shared/TWKErrors.hpp"
#include "platform/format.hpp"
#include "platform/uuid.hpp"
#include "quarvel/QVLog.hpp"

using platform::ErrorPtr;
using platform::Value;
namespace xpc = platform::xpc;

// The empty bodies let a delegate override only the events it cares about.
void TWKCtlDelegate::ctlConnectionInterrupted(TWKCtl*) {}
void TWKCtlDelegate::ctlConnectionInvalidated(TWKCtl*) {}
// Falls back to the form without a connection, so a delegate that overrides only that one still
// hears of an invalid connection.
void TWKCtlDelegate::ctlConnectionInvalidatedForConnection(TWKCtl* ctl, const xpc::ConnectionPtr&) {
    ctlConnectionInvalidated(ctl);
}
void TWKCtlDelegate::ctlConnectionTerminationImminent(TWKCtl*) {}
void TWKCtlDelegate::ctlConnectionUnknownError(TWKCtl*) {}
void TWKCtlDelegate::ctlGotCommandFromServerWithDict(TWKCtl*, const std::string&, const std::optional<Value>&) {}

// What a reply handler needs of its sender. It outlives the sender: the sender clears it on
// destruction, so a late reply tells no delegate about a sender that is gone.
struct TWKCtl::Shared {
    // Both pointers are atomic because reply handlers read them on the queue's threads while the
    // owner may be setting or clearing them.
    std::atomic<TWKCtl*> self{nullptr};
    std::atomic<TWKCtlDelegate*> delegate{nullptr};
};

namespace {

constexpr std::string_view kUnencodableJSON{"Unencodable JSON value"};
constexpr size_t kMaxErrorUserInfoBytes = 16 * 1024;

bool isLogged(std::string_view command) { return command != kTWKCtlPushOpenVPNLine; }

// Without recursion: values parsed from outside may be deep.
bool isEncodable(const Value& root) {
    // The values still to be checked wait on this heap-held list, so deep nesting costs memory and
    // not call stack. The order of the visits does not matter, since one bad value is enough to
    // refuse the whole.
    std::vector<const Value*> stack{&root};
    while (!stack.empty()) {
        const Value* v = stack.back();
        stack.pop_back();
        switch (v->type()) {
            case Value::value_t::number_float:
                // JSON has no form for NaN or the infinities.
                if (!std::isfinite(v->get<double>())) return false;
                break;
            case Value::value_t::binary:
            case Value::value_t::discarded:
                return false;
            case Value::value_t::string:
                if (!platform::utf8::isValid(v->get_ref<const std::string&>())) return false;
                break;
            case Value::value_t::object:
                for (const auto& item : v->items()) {
                    // Keys are written out as strings too, so they must pass the same UTF-8 test
                    // as values.
                    if (!platform::utf8::isValid(item.key())) return false;
                    stack.push_back(&item.value());
                }
                break;
            case Value::value_t::array:
                for (const Value& element : *v) stack.push_back(&element);
                break;
            // Null, booleans and integers can always be written.
            default:
                break;
        }
    }
    return true;
}

// Runs the callback with the error at once, on the calling thread.
void failNow(const TWKCtl::Callback& cb, ErrorPtr error) {
    if (cb) cb(std::move(error), std::nullopt);
}

void installLogForwarding() {
    // Every constructor comes through here, but the log routing is set up just once per process,
    // even when several threads arrive together.
    static std::once_flag once;
    std::call_once(once, [] { QVLogRoutePlatformModules(); });
}

}  // namespace

TWKCtl::TWKCtl() : shared_(std::make_shared<Shared>()) {
    shared_->self.store(this);
    installLogForwarding();
}

// Handlers still waiting for a reply keep the Shared block alive. They find null here, leave the
// delegate alone and still run their callback.
TWKCtl::~TWKCtl() {
    shared_->self.store(nullptr);
    shared_->delegate.store(nullptr);
}

// The queue pointer is never deleted, so callbacks that run while the process is exiting do not
// meet a destroyed static. The queue is concurrent: callbacks may overlap and finish in another
// order than the requests were sent.
platform::dispatch::QueuePtr TWKCtl::ctlQueue() {
    static auto* queue = new platform::dispatch::QueuePtr(platform::dispatch::concurrentQueue("TWKCtl_q"));
    return *queue;
}

TWKCtlDelegate* TWKCtl::delegate() const { return shared_->delegate.load(); }

void TWKCtl::setDelegate(TWKCtlDelegate* delegate) { shared_->delegate.store(delegate); }

// The whole value is checked before it is dumped, so the caller gets an error and not partial
// text.
std::optional<std::string> TWKCtl::encodeJSON(const Value& value, ErrorPtr* error) {
    if (!isEncodable(value)) {
        platform::setError(error, TWKErrors::errorWithCode(TWKErrorCode::send_xpc_unexpected_err,
                                                           std::string(kUnencodableJSON)));
        return std::nullopt;
    }
    return platform::json::dump(value);
}

std::optional<Value> TWKCtl::parseJSON(std::string_view bytes, ErrorPtr* error) {
    // The depth limit refuses deeply nested text from the other side while it is being parsed.
    return platform::json::parse(bytes, error, kMaxJSONDepth);
}

// Writes an error as JSON for the other side. Only strings, booleans, integers and finite numbers
// of the user info are kept; nested values are dropped, which also keeps out what could not be
// encoded.
std::string TWKCtl::archiveError(const platform::Error& error) {
    Value record = platform::errorToValue(error);
    // A reference into the record: the assignment near the end replaces the user info in place
    // before the record is dumped.
    Value& userInfo = record["userInfo"];
    Value kept = Value::object();
    for (const auto& item : userInfo.items()) {
        const Value& v = item.value();
        bool scalar = v.is_string() || v.is_boolean() || v.is_number_integer() ||
                      (v.is_number_float() && std::isfinite(v.get<double>()));
        if (scalar) kept[item.key()] = v;
    }
    // The size is measured on the dumped text, so quotes, keys and escapes count towards the limit
    // of 16384 bytes.
    if (platform::json::dump(kept).size() > kMaxErrorUserInfoBytes) {
        // Only the description, cut to fit on a character boundary.
        std::string description = error.localizedDescription();
        // A description of 20000 bytes is cut to 8192. The cut can fall inside a character, and
        // decodeLossy turns the rest into valid UTF-8. The other half of the limit is left for the
        // key and for escapes.
        if (description.size() > kMaxErrorUserInfoBytes / 2) {
            description = platform::utf8::decodeLossy(std::string_view(description).substr(0, kMaxErrorUserInfoBytes / 2));
        }
        kept = Value::object();
        kept[std::string(platform::kNSLocalizedDescriptionKey)] = description;
    }
    userInfo = std::move(kept);
    return platform::json::dump(record);
}

// Bytes that do not parse and JSON that is not an error record both become
// unarchive_operation_failed, so a damaged error is still reported as an error and not taken for
// success.
ErrorPtr TWKCtl::unarchiveError(std::string_view bytes) {
    auto value = parseJSON(bytes, nullptr);
    ErrorPtr error = value ? platform::errorFromValue(*value) : nullptr;
    if (error == nullptr) return TWKErrors::errorWithCode(TWKErrorCode::unarchive_operation_failed);
    return error;
}

void TWKCtl::sendCommand(std::string_view command, const Value* dict, std::shared_ptr<xpc::Connection> connection,
                         Callback cb) {
    // SIZE_MAX means no limit on the data, as a bare command name carries no contract.
    send(command, SIZE_MAX, dict, std::move(connection), std::move(cb));
}

void TWKCtl::sendCommand(const TWKCtlCommandContract& command, const Value* dict,
                         std::shared_ptr<xpc::Connection> connection, Callback cb) {
    // The contract supplies the limit on the encoded data along with the name.
    send(command.name, command.maxDataBytes, dict, std::move(connection), std::move(cb));
}

namespace {

// The request's message; none (and *error) when the data cannot be sent.
std::optional<xpc::Message> requestMessage(std::string_view command, size_t maxDataBytes, const Value* dict,
                                           ErrorPtr* error) {
    xpc::Message message;
    // Setting the string can fail, and then the command could not be sent as text.
    if (!message.setString(std::string(kTWKCtlKeyCommand), std::string(command))) {
        *error = TWKErrors::errorWithCode(TWKErrorCode::send_xpc_unexpected_err, std::string(kUnencodableJSON));
        return std::nullopt;
    }
    // No dictionary leaves the data key out altogether, which differs from sending an empty
    // object.
    if (dict != nullptr) {
        auto json = TWKCtl::encodeJSON(*dict, error);
        if (!json) return std::nullopt;
        // The limit applies to the encoded bytes, and data of exactly maxDataBytes still passes.
        if (json->size() > maxDataBytes) {
            *error = TWKErrors::errorWithCode(TWKErrorCode::illegal_command_parameters);
            return std::nullopt;
        }
        message.setData(std::string(kTWKCtlKeyData), std::move(*json));
    }
    return message;
}

}  // namespace

// What came back for a request, as the callback gets it; the delegate hears of connection errors.
TWKCtl::Result TWKCtl::replyResult(const Shared& shared, const std::weak_ptr<xpc::Connection>& sentOn,
                                   const xpc::Event& event) {
    // Takes the operation as a member pointer so that the kinds of error share one null check.
    // Nothing is called once the sender is gone or when no delegate is set.
    auto tellDelegate = [&](void (TWKCtlDelegate::*operation)(TWKCtl*)) {
        TWKCtl* self = shared.self.load();
        TWKCtlDelegate* delegate = shared.delegate.load();
        if (self != nullptr && delegate != nullptr) (delegate->*operation)(self);
    };

    if (event.isError()) {
        const char* detail = nullptr;
        switch (event.kind()) {
            case xpc::Event::Kind::Interrupted:
                tellDelegate(&TWKCtlDelegate::ctlConnectionInterrupted);
                detail = "XPC connection interupted.";
                break;
            case xpc::Event::Kind::Invalid: {
                // Handled apart from the others because this operation also takes the connection.
                // Only a weak reference was kept, so the delegate may be given null.
                TWKCtl* self = shared.self.load();
                TWKCtlDelegate* delegate = shared.delegate.load();
                if (self != nullptr && delegate != nullptr) {
                    delegate->ctlConnectionInvalidatedForConnection(self, sentOn.lock());
                }
                detail = "XPC connection invalid.";
                break;
            }
            case xpc::Event::Kind::TerminationImminent:
                tellDelegate(&TWKCtlDelegate::ctlConnectionTerminationImminent);
                detail = "XPC term imminent.";
                break;
            default:
                tellDelegate(&TWKCtlDelegate::ctlConnectionUnknownError);
                detail = "Unexpected XPC connection error.";
                break;
        }
        return {TWKErrors::errorWithCode(TWKErrorCode::send_xpc_unexpected_err, std::string(detail)), std::nullopt};
    }
    // An event that is neither an error nor a message counts as an unknown connection error.
    if (!event.isMessage()) {
        tellDelegate(&TWKCtlDelegate::ctlConnectionUnknownError);
        return {TWKErrors::errorWithCode(TWKErrorCode::send_xpc_unexpected_err,
                                         std::string("Unexpected XPC connection event.")),
                std::nullopt};
    }

    const xpc::Message& reply = event.message();
    // The error key is looked at first: a reply that carries both an error and a value counts as
    // failed, and its value is ignored.
    if (auto errorBytes = reply.getData(kTWKCtlKeyError)) return {unarchiveError(*errorBytes), std::nullopt};
    if (auto replyBytes = reply.getData(kTWKCtlKeyReply)) {
        ErrorPtr parseError;
        auto value = parseJSON(*replyBytes, &parseError);
        if (!value) {
            // The parser's description is passed on when there is one; otherwise the error carries
            // an empty text.
            return {TWKErrors::errorWithCode(TWKErrorCode::json,
                                             parseError ? parseError->localizedDescription() : std::string()),
                    std::nullopt};
        }
        // Callers can rely on getting an object. Any other JSON value is wrapped: 5 arrives as
        // {"ERR_UNEXPECTED_CLASS": 5}.
        if (value->is_object()) return {nullptr, std::move(*value)};
        Value wrapped = Value::object();
        wrapped["ERR_UNEXPECTED_CLASS"] = std::move(*value);
        return {nullptr, std::move(wrapped)};
    }
    // A reply with neither key is a plain acknowledgement: no error and no value.
    return {nullptr, std::nullopt};
}

namespace {

// The id that pairs a logged request's two lines; none for commands not logged.
std::optional<platform::UUID> logSent(std::string_view command) {
    if (!isLogged(command)) return std::nullopt;
    platform::UUID uuid = platform::UUID::random();
    QVLog(1, "XPC \"{}\"  > {}", command, uuid);
    return uuid;
}

void logAnswered(std::string_view command, const std::optional<platform::UUID>& logId) {
    if (logId) QVLog(1, "XPC \"{}\" <  {}", command, *logId);
}

}  // namespace

// Builds the handler for an answer that arrives on the queue. It captures the Shared block and not
// `this`, and the connection only weakly, so a waiting reply keeps neither of them alive. The
// callback must not be empty, as it is called without a test; both callers make sure of that.
xpc::ReplyHandler TWKCtl::replyHandler(std::weak_ptr<xpc::Connection> sentOn, std::string command,
                                       std::optional<platform::UUID> logId, Callback cb) const {
    return [shared = shared_, sentOn = std::move(sentOn), command = std::move(command), logId,
            cb = std::move(cb)](const xpc::Event& event) {
        // The answer is logged and the delegate told before the callback runs.
        logAnswered(command, logId);
        auto [error, reply] = replyResult(*shared, sentOn, event);
        cb(std::move(error), std::move(reply));
    };
}

// Failures found before sending, such as a null connection or data that is too large, run the
// callback at once on the calling thread. Anything that comes back later reaches it on ctlQueue,
// so a caller must be ready for both.
void TWKCtl::send(std::string_view command, size_t maxDataBytes, const Value* dict,
                  std::shared_ptr<xpc::Connection> connection, Callback cb) {
    if (connection == nullptr) {
        failNow(cb, TWKErrors::errorWithCode(TWKErrorCode::send_xpc_when_connection_was_null, "zero"));
        return;
    }
    ErrorPtr error;
    std::optional<xpc::Message> message = requestMessage(command, maxDataBytes, dict, &error);
    if (!message) {
        failNow(cb, std::move(error));
        return;
    }

    // Logged only after the message has been built, so a refused request leaves no line.
    const std::optional<platform::UUID> logId = logSent(command);
    // Without a callback no reply is asked for. A connection error then reaches neither the
    // delegate nor the caller from here, and the log shows just the sending line.
    if (!cb) {
        connection->sendMessage(std::move(*message));
        return;
    }
    connection->sendMessageWithReply(std::move(*message), ctlQueue(),
                                     replyHandler(connection, std::string(command), logId, std::move(cb)));
}

std::optional<TWKCtl::Result> TWKCtl::sendCommandSync(std::string_view command, const Value* dict,
                                                      std::shared_ptr<xpc::Connection> connection, double seconds,
                                                      Callback late) {
    return sendSync(command, SIZE_MAX, dict, std::move(connection), seconds, std::move(late));
}

std::optional<TWKCtl::Result> TWKCtl::sendCommandSync(const TWKCtlCommandContract& command, const Value* dict,
                                                      std::shared_ptr<xpc::Connection> connection, double seconds,
                                                      Callback late) {
    return sendSync(command.name, command.maxDataBytes, dict, std::move(connection), seconds, std::move(late));
}

// Blocks for the answer. A request that could not be sent returns a Result holding the error,
// while an empty optional means that no answer came back in the given time. Callers must keep the
// two apart.
std::optional<TWKCtl::Result> TWKCtl::sendSync(std::string_view command, size_t maxDataBytes, const Value* dict,
                                               std::shared_ptr<xpc::Connection> connection, double seconds,
                                               Callback late) {
    if (connection == nullptr) {
        return Result{TWKErrors::errorWithCode(TWKErrorCode::send_xpc_when_connection_was_null, "zero"), std::nullopt};
    }
    ErrorPtr error;
    std::optional<xpc::Message> message = requestMessage(command, maxDataBytes, dict, &error);
    if (!message) return Result{std::move(error), std::nullopt};

    const std::optional<platform::UUID> logId = logSent(command);
    // The delegate is given the connection through this weak reference, in the same way as for
    // asynchronous sends.
    std::weak_ptr<xpc::Connection> sentOn = connection;
    std::optional<xpc::Event> event;
    // With a late callback, the handler passed along logs and interprets an answer that misses the
    // wait, and delivers it on ctlQueue. Without one, only the time limit is given.
    if (late) {
        event = connection->sendMessageWithReplySync(std::move(*message), seconds, ctlQueue(),
                                                     replyHandler(sentOn, std::string(command), logId, std::move(late)));
    } else {
        event = connection->sendMessageWithReplySync(std::move(*message), seconds);
    }
    // Returns before the answer is logged, since none has come yet.
    if (!event) return std::nullopt;
    logAnswered(command, logId);
    // Here the answer is interpreted on the calling thread, so the delegate hears of a connection
    // error on that thread, before this method returns.
    return replyResult(*shared_, sentOn, *event);
}
