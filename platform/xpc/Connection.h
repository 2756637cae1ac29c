#pragma once

// The Mach-service connection on Linux: a Unix-domain stream socket carrying length-prefixed CBOR
// envelopes (see Wire.h), with the XPC event model on top.
//
// Service names: "com.dovrekzo.tarnwick-ctl" maps to platform::paths::helperSocket() (that is
// <TARNWICK_SYSROOT>/run/tarnwick-ctl.sock) unless setServiceSocketPath() gave it another path
// (ctl-probe --socket, the application's socket setting, the helper's policy "socket"). Any other
// name without a mapping maps to nothing: such a client is Invalid at its first use, and such a
// listener cannot be created. createWithSocketPath() skips the name altogether (tests).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch.hpp"
#include "platform/error.hpp"
#include "platform/xpc/PeerCredentials.h"

namespace platform::xpc {

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

inline constexpr std::string_view kHelperServiceName{"com.dovrekzo.tarnwick-ctl"};

// The layer logs through platform::logModuleLine as "XPC"; level 1: "reply names no pending request"
// (a reply whose "re" matches nothing).

// One value of a message dictionary: text (XPC string) or bytes (XPC data).
enum class ValueType { String, Data };
struct MessageValue {
    ValueType type = ValueType::String;
    std::string bytes;  // UTF-8 for String, raw for Data
    bool operator==(const MessageValue&) const = default;
};
// Keys in byte order, which is also the encoding order.
using Dictionary = std::map<std::string, MessageValue, std::less<>>;

// A message dictionary (text keys → text or bytes). Messages received from a connection also know
// where they came from and, for requests, which id a reply must name.
class Message {
public:
    Message() = default;
    explicit Message(Dictionary dictionary) : dictionary_(std::move(dictionary)) {}

    // False (and nothing stored) when the key or the text is not valid UTF-8.
    bool setString(std::string key, std::string value);
    bool setData(std::string key, std::string bytes);
    void remove(std::string_view key);

    // The value when present with that type; none otherwise.
    std::optional<std::string> getString(std::string_view key) const;
    std::optional<std::string> getData(std::string_view key) const;
    bool contains(std::string_view key) const;
    const MessageValue* find(std::string_view key) const;

    const Dictionary& dictionary() const { return dictionary_; }
    size_t size() const { return dictionary_.size(); }
    bool empty() const { return dictionary_.empty(); }

    // The connection the message arrived on; null for a message made locally or whose connection is gone.
    ConnectionPtr remoteConnection() const;
    // An empty dictionary bound to this request's id (send it with sendMessage on remoteConnection());
    // none when the message expects no reply (a push, a reply, or a locally made message).
    std::optional<Message> createReply() const;
    bool expectsReply() const { return expectsReply_; }

    // Dictionaries equal (where the message came from is ignored).
    bool operator==(const Message& other) const { return dictionary_ == other.dictionary_; }

private:
    friend class Connection;
    friend struct ConnectionAccess;
    Dictionary dictionary_;
    std::weak_ptr<Connection> remote_;
    bool expectsReply_ = false;  // a received request
    uint64_t requestId_ = 0;
    bool isReply_ = false;  // made by createReply(): goes out as the reply to replyTo_
    uint64_t replyTo_ = 0;
};

// What a connection delivers: a message, a new peer (listeners only), or an error.
class Event {
public:
    enum class Kind {
        Message,              // message()
        NewConnection,        // connection(): a peer accepted by a listener, not yet resumed
        Interrupted,          // XPC_ERROR_CONNECTION_INTERRUPTED
        Invalid,              // XPC_ERROR_CONNECTION_INVALID
        TerminationImminent,  // XPC_ERROR_TERMINATION_IMMINENT (never produced on Linux)
        Error,                // another error (accept() failures of a listener); see description()
    };

    static Event makeMessage(Message message);
    static Event makeConnection(ConnectionPtr connection);
    static Event interrupted();
    static Event invalid();
    static Event terminationImminent();
    static Event error(std::string description);

    Kind kind() const { return kind_; }
    bool isMessage() const { return kind_ == Kind::Message; }
    bool isConnection() const { return kind_ == Kind::NewConnection; }
    // Interrupted, Invalid, TerminationImminent or Error.
    bool isError() const { return kind_ != Kind::Message && kind_ != Kind::NewConnection; }

    // The message; an empty one unless isMessage().
    const Message& message() const { return message_; }
    // The new peer; null unless isConnection().
    const ConnectionPtr& connection() const { return connection_; }
    // Text for logs: the XPC error names ("Connection interrupted", "Connection invalid",
    // "Termination imminent") or the error's description; "" for messages and connections.
    const std::string& description() const { return description_; }

private:
    Event() = default;
    Kind kind_ = Kind::Message;
    Message message_;
    ConnectionPtr connection_;
    std::string description_;
};

using EventHandler = std::function<void(const Event&)>;

// Limits a listener's peers live by; the defaults are the helper's.
inline constexpr size_t kMaxPendingPeers = 64;        // accepted, not yet resumed or cancelled by the owner
inline constexpr size_t kMaxPeersPerUid = 16;         // open peers of one uid
inline constexpr size_t kMaxUnansweredRequests = 16;  // a peer is not read further until one is answered

// What a listener does with the peers it accepts; set before resume().
struct ListenerPolicy {
    // Runs on the I/O thread right after accept, with the uid, gids and pid of the peer only (no
    // executable yet). False: the socket is closed at once and nothing else is made for it. Null:
    // every peer passes.
    std::function<bool(const PeerCredentials&)> admit;
    // Told on the I/O thread of a peer that passed admit but was closed at once for a limit.
    std::function<void(const PeerCredentials&, std::string_view reason)> overLimit;
    size_t maxPending = kMaxPendingPeers;
    size_t maxPerUid = kMaxPeersPerUid;
    size_t maxUnansweredRequests = kMaxUnansweredRequests;
    // Seconds an accepted peer may hold an incomplete frame before it is closed; 0: no limit.
    double partialFrameTimeout = 0;
};
using ReplyHandler = std::function<void(const Event&)>;

// A connection: a client (connects lazily), a listener (accepts peers) or an accepted peer.
// Every member may be called from any thread. Events of one connection run one at a time in arrival
// order on the connection's own serial queue, which targets the given target queue.
//
// Client: connects at resume() or at the first send. A failed connect gives Invalid (to pending
// replies and one event) and the connection is dead. An end of stream or a reset gives Interrupted
// and the next send connects again. Accepted peer: an end of stream, a reset, a protocol error, an
// output overflow or cancel() give one Invalid event. An Invalid event is the last one; the event
// handler is released after it.
//
// The owner's references keep a connection open: when the last one goes, the socket closes and
// pending replies get Invalid, but the event handler is not called any more.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    static constexpr uint64_t kListener = 1;    // XPC_CONNECTION_MACH_SERVICE_LISTENER
    static constexpr uint64_t kPrivileged = 2;  // XPC_CONNECTION_MACH_SERVICE_PRIVILEGED (no effect)

    // A client, or with kListener a listener. A listener takes the systemd socket (LISTEN_PID/LISTEN_FDS,
    // fd 3) or binds its socket path at once; it gives null (and *error) when it cannot. A client
    // never fails here. The target queue may be null (main queue for clients and listeners).
    static ConnectionPtr createMachService(std::string name, dispatch::QueuePtr targetQueue, uint64_t flags,
                                           ErrorPtr* error = nullptr);
    // As createMachService, with the socket path given directly.
    static ConnectionPtr createWithSocketPath(std::filesystem::path socketPath, dispatch::QueuePtr targetQueue,
                                              uint64_t flags, ErrorPtr* error = nullptr);

    // Maps a service name to a socket path for this process (an empty path removes the mapping).
    static void setServiceSocketPath(std::string name, std::filesystem::path socketPath);
    // The path a name maps to now; none when it maps to nothing.
    static std::optional<std::filesystem::path> serviceSocketPath(std::string_view name);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Set before resume(); changes later apply to events delivered after the call.
    void setEventHandler(EventHandler handler);
    // Listeners only, before resume().
    void setListenerPolicy(ListenerPolicy policy);
    // Null: the main queue (client, listener) or a serial queue of its own (accepted peer).
    void setTargetQueue(dispatch::QueuePtr queue);
    // Starts the connection: a client connects, a listener accepts, a peer is read. Idempotent.
    void resume();
    // Ends the connection: one Invalid event, pending and later replies get Invalid. Idempotent.
    void cancel();

    // Never blocks. Without a reply handler the message goes out as a push (or as the reply that
    // createReply() bound it to).
    void sendMessage(Message message);
    // The handler runs exactly once on replyQueue (null: the target queue) with the reply message,
    // or with Interrupted / Invalid.
    void sendMessageWithReply(Message message, dispatch::QueuePtr replyQueue, ReplyHandler handler);
    // Blocks the calling thread until the reply, Interrupted or Invalid comes, and returns it. The
    // reader hands it to the waiting thread directly: no queue runs in between, so the connection's own
    // target queue may wait here too. Never from the I/O thread (a listener policy's callbacks).
    Event sendMessageWithReplySync(Message message);
    // As above, giving up after `seconds`: none then, and a reply that comes later is dropped unseen.
    std::optional<Event> sendMessageWithReplySync(Message message, double seconds);
    // As above, but an end that comes after `seconds` is not lost: the request stays pending and its
    // reply, Interrupted or Invalid later goes to `lateHandler` on `lateQueue` (null: the target queue),
    // exactly once, as sendMessageWithReply would deliver it. The event when it came in time (the
    // handler is then never called); none when it was left to the handler.
    std::optional<Event> sendMessageWithReplySync(Message message, double seconds, dispatch::QueuePtr lateQueue,
                                                  ReplyHandler lateHandler);

    // Who is at the other end of an accepted peer, taken at accept time. Default-constructed for
    // clients and listeners.
    const PeerCredentials& peerCredentials() const;

    bool isListener() const;
    bool isPeer() const;  // accepted by a listener
    // The socket path (empty when the service name mapped to nothing, and for accepted peers).
    const std::filesystem::path& socketPath() const;

    // Introspection for tests and benchmarks.
    size_t pendingReplyCount() const;    // reply handlers waiting
    size_t queuedOutgoingBytes() const;  // bytes not yet written to the socket
    bool isCancelled() const;            // cancelled or Invalid
    // Listeners: peers open now, and those not yet resumed or cancelled by the owner.
    size_t openPeerCount() const;
    size_t pendingPeerCount() const;

    struct State;
    explicit Connection(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

// The cap on bytes queued for one connection; beyond it the peer counts as dead and is cancelled.
inline constexpr size_t kMaxQueuedOutgoingBytes = size_t{8} * 1024 * 1024;

}  // namespace platform::xpc
