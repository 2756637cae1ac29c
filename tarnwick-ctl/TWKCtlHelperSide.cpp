/*
 * Serves the helper's clients: admits peers, turns their messages into command calls, and sends
 * answers and pushes. A connection passes the listener's admission check, then the client rule,
 * and is kept in clients_ under a random UUID. A message's name picks a table row, whose handler
 * runs at once or on the control queue; the result goes back as JSON or as an archived error. Kill
 * switch changes run under the network settings' locks and are pushed to clients afterwards.
 * Stored callbacks hold the server weakly, so it has to be owned by a shared_ptr.
 */
#include "tarnwick-ctl/TWKCtlHelperSide.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

#include <utility>

#include "crossproject_shared/TWKCtlContract.h"
#include "crossproject_shared/TWKErrors.hpp"
#include "platform/format.hpp"
#include "platform/date.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/fs.hpp"
#include "quarvel/QVEventLog.hpp"
#include "tarnwick-ctl/KEZDOpenVPN.h"
#include "quarvel/QVLog.hpp"
#include "tarnwick-ctl/TWKCtlArguments.h"

using platform::ErrorPtr;
using platform::UUID;
using platform::Value;
namespace xpc = platform::xpc;

namespace {

// The longest application bundle path the helper records.
constexpr size_t kMaxAppBundlePathBytes = 4095;

// Holds the network settings' two locks from a successful tryLockObnoxiously to the end of the
// command frame; every return path unlocks.
class NetworkPrefsLockGuard {
public:
    explicit NetworkPrefsLockGuard(TWKCtlNetworkPrefs& prefs) : prefs_(&prefs) {}
    ~NetworkPrefsLockGuard() {
        if (prefs_ != nullptr) prefs_->unlock();
    }
    NetworkPrefsLockGuard(const NetworkPrefsLockGuard&) = delete;
    NetworkPrefsLockGuard& operator=(const NetworkPrefsLockGuard&) = delete;
    // Hands back the result of the unlock, which the destructor can only drop. The pointer is
    // cleared before the call, so the destructor does not unlock again; for the same reason this
    // may be called only once.
    bool unlock() { return std::exchange(prefs_, nullptr)->unlock(); }

private:
    TWKCtlNetworkPrefs* prefs_;
};

// stat() follows symbolic links, so a link to a folder counts as a folder. A path that is missing
// or cannot be examined gives false.
bool isDirectory(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Absolute, bounded, valid UTF-8 without control characters (C0, DEL, C1).
bool isAcceptableAppBundlePathText(const std::string& path) {
    // The limit is inclusive: a path of 4095 bytes passes, one of 4096 does not.
    if (path.empty() || path.front() != '/' || path.size() > kMaxAppBundlePathBytes) return false;
    if (!platform::utf8::isValid(path)) return false;
    for (size_t i = 0; i < path.size(); ++i) {
        auto c = static_cast<unsigned char>(path[i]);
        // This also refuses an embedded NUL, at which a later stat() would stop reading and so
        // examine a shorter path than the one recorded.
        if (c < 0x20 || c == 0x7f) return false;
        // U+0080..U+009F are encoded as C2 80..C2 9F.
        if (c == 0xc2 && i + 1 < path.size()) {
            // The bytes C2 85 (U+0085) are refused here, while C2 A9 (U+00A9) passes because A9 is
            // above 9F. The lead byte matters: in C3 85 the same second byte belongs to an
            // ordinary letter.
            auto next = static_cast<unsigned char>(path[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return false;
        }
    }
    return true;
}

std::mutex& sharedLock() {
    // Allocated once and never freed, so it can still be locked while static objects are being
    // destroyed at exit.
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::optional<platform::codesign::Policy>& sharedPolicy() {
    // Stays empty until setSharedPolicy() or the first sharedCtlHelperSide() fills it. Both touch
    // it only with sharedLock() held.
    static auto* policy = new std::optional<platform::codesign::Policy>;
    return *policy;
}

}  // namespace

const TWKCtlHelperCommand* TWKCtlHelperCommandNamed(const std::optional<std::string>& name) {
    const TWKCtlCommandContract* contract = name ? TWKCtlCommandNamed(*name) : nullptr;
    if (contract == nullptr) return nullptr;
    for (const TWKCtlHelperCommand& row : TWKCtlHelperCommandTable()) {
        // Compares addresses, not names: a table row has to point at the very contract object that
        // TWKCtlCommandNamed() returns, as a copy would not match. A contract without a row ends
        // in nullptr, just like an unknown name.
        if (row.contract == contract) return &row;
    }
    return nullptr;
}

// Lives in its own shared_ptr, so that the summary timer can hold it weakly and notice when the
// log is gone. The mutex guards all the other fields.
struct TWKCtlRefusalLog::State {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> windowStart;
    size_t written = 0;
    size_t suppressed = 0;
    bool summaryArmed = false;

    // Ends the window: the summary of what was left out, and a fresh count.
    static void summarise(const std::shared_ptr<State>& self) {
        // The count is taken out under the lock but logged after it is released, so writing the
        // line does not hold up other refusals.
        size_t count = 0;
        {
            std::lock_guard guard(self->mutex);
            count = std::exchange(self->suppressed, 0);
            self->summaryArmed = false;
            // With no start time, the next refusal opens a new window whenever it comes.
            self->windowStart.reset();
            self->written = 0;
        }
        if (count > 0) QVLog(1, "Refused {} more clients in the last minute", count);
    }
};

TWKCtlRefusalLog::TWKCtlRefusalLog() : state_(std::make_shared<State>()) {}
TWKCtlRefusalLog::~TWKCtlRefusalLog() = default;

// Writes a limited number of lines per window and counts the rest. If the limit were 3, refusals
// one to three would be logged, the fourth would be counted and arm a timer for the rest of the
// window, the fifth would only be counted, and the timer would then report 2 more.
void TWKCtlRefusalLog::refused(pid_t pid, uid_t uid, const std::function<std::string()>& executable,
                               std::string_view reason) {
    const auto now = std::chrono::steady_clock::now();
    const auto window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(platform::seconds(platform::dur::TWKCtlRefusalLogWindow)));
    {
        std::lock_guard guard(state_->mutex);
        // A new window may not start while a summary is pending. If the timer runs late, refusals
        // go on being counted in the old window, and the summary then covers them all before the
        // counters are cleared.
        if (!state_->summaryArmed && (!state_->windowStart || now - *state_->windowStart >= window)) {
            state_->windowStart = now;
            state_->written = 0;
        }
        if (state_->written >= kTWKCtlRefusalLinesPerWindow) {
            ++state_->suppressed;
            if (!state_->summaryArmed) {
                state_->summaryArmed = true;
                const double left =
                    std::chrono::duration<double>(*state_->windowStart + window - now).count();
                // The delay is what remains of the window, not a full one: a window of 60 seconds
                // that overflows after 20 is summed up 40 seconds later. The weak pointer lets the
                // log go away before the timer fires.
                TWKCtl::ctlQueue()->after(std::max(left, 0.0), [weak = std::weak_ptr<State>(state_)] {
                    if (auto self = weak.lock()) State::summarise(self);
                });
            }
            return;
        }
        ++state_->written;
    }
    // The executable is looked up only for a line that is really written, and outside the lock, so
    // counted refusals cost no lookup. A null function gives an empty name.
    QVLog(1, "Refused client pid {} uid {} executable {}: {}", pid, uid, executable ? executable() : std::string(),
          reason);
}

TWKCtlHelperSide::TWKCtlHelperSide(platform::codesign::Policy policy)
    : policy_(std::move(policy)), clientRule_(policy_.file()) {}

TWKCtlHelperSide::~TWKCtlHelperSide() {
    // Connections are moved out under their lock and cancelled after it is released, so that
    // cancelling never runs with serviceLock_ or clientsLock_ held. The weak pointers in the event
    // handlers have already expired here, so an event caused by the cancelling no longer reaches
    // this object.
    xpc::ConnectionPtr service;
    {
        std::lock_guard guard(serviceLock_);
        service = std::move(service_);
    }
    if (service) service->cancel();
    std::map<UUID, xpc::ConnectionPtr> clients;
    {
        std::lock_guard guard(clientsLock_);
        clients.swap(clients_);
    }
    for (auto& [uuid, connection] : clients) connection->cancel();
    // The runner may outlive this server: it must not call into commands that go with it.
    if (openVPN_ != nullptr && openVPNCommands_ != nullptr &&
        openVPN_->delegate() == static_cast<KEZDOpenVPNDelegate*>(openVPNCommands_.get())) {
        openVPN_->setDelegate(nullptr);
    }
}

std::shared_ptr<TWKCtlHelperSide> TWKCtlHelperSide::sharedCtlHelperSide() {
    // The holder is never freed, so the shared server is not destroyed at exit. It gets its own
    // copy of the policy when it is made, and a later setSharedPolicy() does not change it.
    static auto* instance = new std::shared_ptr<TWKCtlHelperSide>;
    std::lock_guard guard(sharedLock());
    if (*instance == nullptr) {
        auto& policy = sharedPolicy();
        if (!policy) policy = platform::codesign::Policy::load(platform::codesign::policyFilePath());
        *instance = std::make_shared<TWKCtlHelperSide>(*policy);
        (*instance)->systemWiring_ = true;
    }
    return *instance;
}

void TWKCtlHelperSide::setSharedPolicy(platform::codesign::Policy policy) {
    std::lock_guard guard(sharedLock());
    sharedPolicy() = std::move(policy);
}

bool TWKCtlHelperSide::attachService(xpc::ConnectionPtr listener) {
    if (listener == nullptr) return false;
    {
        std::lock_guard guard(serviceLock_);
        // One server takes one listener for its whole life: service_ is emptied only in the
        // destructor, so a second call fails even after the listener has reported an error.
        if (service_ != nullptr) {
            QVLog(8, "Tried to attach XPC listener service when one already existed");
            return false;
        }
        service_ = listener;
    }
    QVLog(2, "Configuring connection event handler for tarnwick-ctl");
    platform::xpc::ListenerPolicy limits;
    // Runs for a peer before it becomes a client. If the server is gone the answer is no.
    limits.admit = [weak = weak_from_this()](const xpc::PeerCredentials& peer) {
        auto self = weak.lock();
        return self != nullptr && self->admitPeer(peer);
    };
    limits.overLimit = [weak = weak_from_this()](const xpc::PeerCredentials& peer, std::string_view reason) {
        // No lookup of the executable is passed for these, so the log line shows an empty name.
        if (auto self = weak.lock()) self->refusals_.refused(peer.pid, peer.uid, nullptr, reason);
    };
    limits.partialFrameTimeout = platform::seconds(platform::dur::TWKCtlPartialFrameTimeout);
    listener->setListenerPolicy(std::move(limits));
    listener->setEventHandler([weak = weak_from_this()](const xpc::Event& event) {
        if (auto self = weak.lock()) {
            self->handleListenerEvent(event);
        } else if (event.isConnection()) {
            // With the server gone nobody would ever handle this connection, so it is closed
            // instead of being left open without an owner.
            event.connection()->cancel();
        }
    });
    // Comes last, once the limits and the event handler are in place, so that no connection is
    // delivered without them.
    listener->resume();
    QVLog(1, "XPC initialized. Dispatching main.");
    return true;
}

void TWKCtlHelperSide::handleListenerEvent(const xpc::Event& event) {
    if (event.isConnection()) {
        attachClientConnection(event.connection());
    } else if (event.isError()) {
        QVLog(8, "XPC ERR: {}", event.description());
    } else {
        QVLog(8, "Unexpected XPC object {}", "message");
    }
}

// Returns the new client's UUID, or a default UUID() for a null or refused connection. The full
// decide() is applied here, although a peer from the listener has already passed the identity()
// check in admitPeer().
UUID TWKCtlHelperSide::attachClientConnection(xpc::ConnectionPtr connection) {
    if (connection == nullptr) return UUID();
    const xpc::PeerCredentials& peer = connection->peerCredentials();
    platform::codesign::Decision decision = clientRule_.decide(peer);
    if (!decision.accepted) {
        connection->cancel();
        if (decision.policyProblem) logPolicyProblem(decision.reason);
        // The peer is a reference into the connection, which this function still holds, so it can
        // be read after cancel().
        refusals_.refused(peer.pid, peer.uid, [&] { return fmt::format("{}", peer.executable); }, decision.reason);
        return UUID();
    }

    QVLog(2, "Configuring message event handler for helper.");
    const UUID uuid = UUID::random();
    {
        std::lock_guard guard(clientsLock_);
        // Entered before resume(), so that even a connection which fails at once has an entry for
        // handleEvent() to detach.
        clients_[uuid] = connection;
    }
    // The handler carries the UUID and not the connection. A strong pointer here would make the
    // connection own itself through its own handler.
    connection->setEventHandler([weak = weak_from_this(), uuid](const xpc::Event& event) {
        if (auto self = weak.lock()) self->handleEvent(event, uuid);
    });
    QVLog(1, "xpc_connection_resume");
    connection->resume();
    return uuid;
}

// Applies only the identity part of the client rule; attachClientConnection() takes the full
// decision later. A refusal is logged here, since such a peer never gets that far.
bool TWKCtlHelperSide::admitPeer(const xpc::PeerCredentials& peer) {
    platform::codesign::Decision decision = clientRule_.identity(peer);
    if (decision.accepted) return true;
    if (decision.policyProblem) logPolicyProblem(decision.reason);
    refusals_.refused(
        peer.pid, peer.uid,
        [pid = peer.pid]() -> std::string {
            if (pid <= 0) return "(null)";
            std::array<char, 4097> buffer{};
            const std::string link = fmt::format("/proc/{}/exe", pid);
            // readlink() adds no terminating NUL, so the text is built from the returned length.
            // It fails when the process has already ended or may not be examined, and the log then
            // shows (null).
            const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
            return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string("(null)");
        },
        decision.reason);
    return false;
}

void TWKCtlHelperSide::logPolicyProblem(const std::string& reason) {
    // The rule decides whether this problem is due to be reported. The refusal itself is logged
    // separately by both callers, so nothing is lost when this stays silent.
    if (clientRule_.takePolicyProblemReport()) {
        QVLog(8, "Refusing client: policy file {}: {}", policy_.file(), reason);
    }
}

void TWKCtlHelperSide::handleEvent(const xpc::Event& event, const UUID& uuid) {
    switch (event.kind()) {
        case xpc::Event::Kind::Invalid: {
            // The entry goes first, so that pushes sent during the disconnect below no longer pick
            // this client.
            if (!detachClientForUUID(uuid)) QVLog(8, "Failed to detach client for {}", uuid);
            QVLog(4, "Received XPC_ERROR_CONNECTION_INVALID in helper.");
            ErrorPtr ignored;
            // The end of a client's connection runs the same stop as the disconnect-all command,
            // whichever client it was. Nobody is left to receive an error, so it is dropped.
            cmdDisconnectAll(&ignored);
            return;
        }
        case xpc::Event::Kind::TerminationImminent:
            QVLog(4, "Received XPC_ERROR_TERMINATION_IMMINENT in helper.");
            return;
        case xpc::Event::Kind::Message:
            break;
        default:
            return;
    }

    const xpc::Message& message = event.message();
    std::optional<std::string> command = message.getString(kTWKCtlKeyCommand);
    std::optional<std::string> data = message.getData(kTWKCtlKeyData);
    // Only the size of the data is logged, not its contents.
    QVLog(2, "Received command \"{}\" in helper with {} bytes.", command, data ? data->size() : 0);

    xpc::ConnectionPtr remote = message.remoteConnection();
    // Empty for a message that expects no answer. The command still runs in that case, and its
    // result goes only to the log.
    std::optional<xpc::Message> reply = message.createReply();
    if (reply && command) reply->setString(std::string(kTWKCtlKeyCommandOG), *command);

    // The name decides before anything is parsed: an unknown command or data over the command's limit
    // is answered at once, and its data is dropped unread.
    const TWKCtlHelperCommand* row = TWKCtlHelperCommandNamed(command);
    if (auto refusal = precheck(row, data)) {
        data.reset();
        if (!reply) return;
        reply->setData(std::string(kTWKCtlKeyError), archiveError(*refusal));
        QVLog(2, "Helper replying to command \"{}\".", command);
        if (remote) remote->sendMessage(std::move(*reply));
        return;
    }

    // From here on row is not null, because precheck() turns a null row into a refusal. A command
    // that never waits runs right here in the event handler, so it can be answered before an
    // earlier one that is still on the control queue.
    if (row->wait == TWKCtlCommandWait::Never) {
        runAndReply(*row, command, data, std::move(reply), remote);
        return;
    }
    // The strong pointer keeps the server alive until the command has run, even if its owner lets
    // go meanwhile. The row is captured as a plain pointer, so the command table has to outlive
    // the queued work.
    ctlQueue()->async([self = shared_from_this(), row, command = std::move(command), data = std::move(data),
                       reply = std::move(reply), remote = std::move(remote)]() mutable {
        self->runAndReply(*row, command, data, std::move(reply), remote);
    });
}

void TWKCtlHelperSide::runAndReply(const TWKCtlHelperCommand& row, const std::optional<std::string>& command,
                                   const std::optional<std::string>& data, std::optional<xpc::Message> reply,
                                   const xpc::ConnectionPtr& remote) {
    ErrorPtr error;
    std::optional<Value> result = run(&row, data, &error);
    // The arguments are never logged: they may carry keys.
    QVLog(1, "Ran command {} with result {} err {}", command, result, error);

    std::optional<std::string> replyJSON;
    if (error == nullptr) {
        Value copy = result.value_or(Value::object());
        // Flushed before the answer is sent, so the log lines of a successful command are handed
        // on before the client hears of it.
        QVEventLog::sharedEventLog().flush();
        // If encoding fails and sets the error, the client gets that error below, although the
        // command itself has already taken effect.
        replyJSON = encodeJSON(copy, &error);
    }
    if (!reply) return;  // a push: the command ran, nobody waits for an answer
    if (replyJSON) {
        reply->setData(std::string(kTWKCtlKeyReply), std::move(*replyJSON));
    } else if (error != nullptr) {
        reply->setData(std::string(kTWKCtlKeyError), archiveError(*error));
    }
    QVLog(2, "Helper replying to command \"{}\".", command);
    if (remote) remote->sendMessage(std::move(*reply));
}

platform::ErrorPtr TWKCtlHelperSide::precheckCommand(const std::optional<std::string>& command,
                                                    const std::optional<std::string>& data) {
    return precheck(TWKCtlHelperCommandNamed(command), data);
}

// Checks the name and the size only. Data of exactly maxDataBytes passes, and so does missing
// data, which means a handler has to cope with absent arguments.
platform::ErrorPtr TWKCtlHelperSide::precheck(const TWKCtlHelperCommand* row, const std::optional<std::string>& data) {
    if (row == nullptr) return TWKErrors::errorWithCode(TWKErrorCode::unknown_command);
    if (data && data->size() > row->contract->maxDataBytes) {
        return TWKErrors::errorWithCode(TWKErrorCode::illegal_command_parameters);
    }
    return nullptr;
}

std::optional<Value> TWKCtlHelperSide::runCommand(const std::optional<std::string>& command,
                                                  const std::optional<std::string>& data, ErrorPtr* retErr) {
    return run(TWKCtlHelperCommandNamed(command), data, retErr);
}

std::optional<Value> TWKCtlHelperSide::run(const TWKCtlHelperCommand* row, const std::optional<std::string>& data,
                                           ErrorPtr* retErr) {
    // Checked again although handleEvent() has done so, because runCommand() comes here directly
    // with a row that may be null.
    if (ErrorPtr refusal = precheck(row, data)) {
        platform::setError(retErr, std::move(refusal));
        return std::nullopt;
    }
    std::optional<Value> arguments;
    // Missing data skips the parsing, but data that is present and empty does not: it goes to the
    // parser like any other text.
    if (data) {
        arguments = parseJSON(*data, nullptr);
        if (!arguments) {
            platform::setError(retErr, TWKErrors::errorWithCode(TWKErrorCode::json));
            return std::nullopt;
        }
        // Valid JSON of another kind, such as [1] or 5, gets its own error code, so a caller can
        // tell it from text that does not parse.
        if (!arguments->is_object()) {
            platform::setError(retErr, TWKErrors::errorWithCode(TWKErrorCode::unexpected_object_class));
            return std::nullopt;
        }
    }
    // Points into the local above, so a handler may use it only during its call and must copy
    // whatever it wants to keep.
    const Value* args = arguments ? &*arguments : nullptr;

    ErrorPtr error;
    std::optional<Value> result = row->handler(*this, args, &error);
    // The error alone decides: a result that comes along with an error is discarded, and a handler
    // that returns nothing without an error has succeeded.
    if (error != nullptr) {
        platform::setError(retErr, std::move(error));
        return std::nullopt;
    }
    // Success therefore always yields an object: no result, or one that is not an object, becomes
    // {}.
    Value merged = Value::object();
    if (result && result->is_object()) merged.update(*result);
    platform::setError(retErr, nullptr);
    return merged;
}

// Only forgets the client and does not cancel its connection. A second call for the same UUID
// returns false.
bool TWKCtlHelperSide::detachClientForUUID(const UUID& uuid) {
    std::lock_guard guard(clientsLock_);
    auto it = clients_.find(uuid);
    if (it == clients_.end()) return false;
    QVLog(1, "Detaching client {}", uuid);
    clients_.erase(it);
    return true;
}

void TWKCtlHelperSide::sendCommandWithDict(const std::optional<std::string>& command, const Value* dict,
                                           const UUID& uuid, Callback cb) {
    xpc::ConnectionPtr connection = xpcConnectionForUUID(uuid);
    if (command && dict != nullptr && connection != nullptr) {
        sendCommand(*command, dict, std::move(connection), std::move(cb));
        return;
    }
    // A missing command or dictionary is reported first, even when the UUID is unknown as well. On
    // this path the callback runs before the function returns, on the caller's thread; without a
    // callback the error is only logged.
    ErrorPtr error = TWKErrors::errorWithCode(command && dict != nullptr ? TWKErrorCode::client_uuid_not_found
                                                                         : TWKErrorCode::illegal_command_parameters);
    if (cb) {
        cb(std::move(error), std::nullopt);
    } else {
        QVLog(4, "{}", error);
    }
}

void TWKCtlHelperSide::broadcast(const Value& dict) { pushToEveryClient(kTWKCtlPushBroadcast, dict); }

bool TWKCtlHelperSide::detachClientConnectionWithUUID(const UUID&) { return false; }

// A snapshot: clients may come and go as soon as the lock is released.
std::vector<UUID> TWKCtlHelperSide::clientUUIDs() const {
    std::lock_guard guard(clientsLock_);
    std::vector<UUID> uuids;
    uuids.reserve(clients_.size());
    for (const auto& [uuid, connection] : clients_) uuids.push_back(uuid);
    return uuids;
}

xpc::ConnectionPtr TWKCtlHelperSide::xpcConnectionForUUID(const UUID& uuid) const {
    std::lock_guard guard(clientsLock_);
    auto it = clients_.find(uuid);
    // The returned pointer shares ownership, so the connection stays valid for the caller even if
    // the client is detached meanwhile.
    return it == clients_.end() ? nullptr : it->second;
}

std::optional<Value> TWKCtlHelperSide::cmdGetVersion(ErrorPtr* retErr) {
    platform::setError(retErr, nullptr);
    Value reply = Value::object();
    reply["version"] = kTWKHelperVersion;
    return reply;
}

// Stops OpenVPN first and restores the network second, and a failure of the first does not skip
// the second. Only the first error is reported: if the stop fails with A and the restore with B,
// the caller gets A and no partial reply.
std::optional<Value> TWKCtlHelperSide::cmdDisconnectAll(ErrorPtr* retErr) {
    Value reply = Value::object();
    ErrorPtr firstError;
    // Null when no commands were set and the server is not wired to the system; that half is then
    // passed over without an error.
    if (std::shared_ptr<TWKCtlOpenVPNCommands> vpn = openVPNCommands()) {
        ErrorPtr error;
        std::optional<Value> stopped = vpn->disconnectAllStopPart(&error);
        if (stopped && stopped->is_object()) reply.update(*stopped);
        if (error != nullptr) firstError = std::move(error);
    }
    if (std::shared_ptr<TWKCtlNetworkCommands> net = networkCommands()) {
        ErrorPtr error;
        std::optional<Value> restored = net->disconnectAllNetwork(*networkPrefs(), &error);
        if (restored && restored->is_object()) reply.update(*restored);
        if (error != nullptr && firstError == nullptr) firstError = std::move(error);
    }
    if (firstError != nullptr) {
        platform::setError(retErr, std::move(firstError));
        return std::nullopt;
    }
    platform::setError(retErr, nullptr);
    return reply;
}

// The path is only recorded: nothing the helper runs is ever taken from it.
std::optional<Value> TWKCtlHelperSide::cmdSetAppBundlePath(const std::optional<std::string>& path, ErrorPtr* retErr) {
    auto fail = [&](int64_t code) -> std::optional<Value> {
        platform::setError(retErr, TWKErrors::errorWithCode(code));
        return std::nullopt;
    };
    if (!path) return fail(TWKErrorCode::illegal_command_parameters);
    // The text is checked before the disk is touched, so stat() is only asked about a path that
    // has passed the length and character rules.
    if (!isAcceptableAppBundlePathText(*path) || !isDirectory(*path)) {
        return fail(TWKErrorCode::illegal_app_bundle_path);
    }
    const std::filesystem::path& folder = policy_.stateDir();
    // The result is not looked at, because the check below answers the question that matters:
    // whether the folder is there now, new or old.
    platform::fs::createDirectories(folder, 0755);
    if (!isDirectory(folder)) return fail(TWKErrorCode::application_support_directory_not_present);
    // Written atomically, so that appBundlePath() finds either the old path or the new one and not
    // a half-written mixture.
    if (!platform::fs::writeFileAtomically(folder / kTWKAppBundlePathFileName, *path, 0644)) {
        return fail(TWKErrorCode::unable_to_write_app_bundle_path);
    }
    // Nothing to return: the dispatcher answers {}.
    platform::setError(retErr, nullptr);
    return std::nullopt;
}

std::optional<std::string> TWKCtlHelperSide::appBundlePath() const {
    const std::filesystem::path& folder = policy_.stateDir();
    if (!isDirectory(folder)) return std::nullopt;
    ErrorPtr error;
    // The limit is one byte above the longest path that cmdSetAppBundlePath() accepts. A file that
    // was never written ends here too, and the caller sees no path.
    auto bytes = platform::fs::readFile(folder / kTWKAppBundlePathFileName, kMaxAppBundlePathBytes + 1, &error);
    if (!bytes) {
        QVLog(4, "read err: {}", error);
        return std::nullopt;
    }
    // Returned as it stands, without trimming; the writer adds no newline.
    std::string text(bytes->begin(), bytes->end());
    if (!platform::utf8::isValid(text)) {
        QVLog(4, "read err: {}", platform::posixError(EILSEQ, "not UTF-8 text"));
        return std::nullopt;
    }
    return text;
}

void TWKCtlHelperSide::setNetworkPrefs(std::shared_ptr<TWKCtlNetworkPrefs> prefs) {
    std::lock_guard guard(networkPrefsLock_);
    networkPrefs_ = std::move(prefs);
}

std::shared_ptr<TWKCtlNetworkPrefs> TWKCtlHelperSide::networkPrefs() {
    std::lock_guard guard(networkPrefsLock_);
    // Made on first use, so a test or caller that wants its own settings has to set them before.
    // Setting null brings the shared ones back at the next call.
    if (networkPrefs_ == nullptr) networkPrefs_ = TWKCtlNetworkPrefs::sharedNetworkPrefs();
    return networkPrefs_;
}

platform::Defaults& TWKCtlHelperSide::helperDefaults() {
    // The file follows the settings object in use, so setNetworkPrefs() changes which defaults are
    // opened here.
    return platform::Defaults::forFile(networkPrefs()->config().defaultsFile);
}

void TWKCtlHelperSide::setOpenVPN(std::shared_ptr<KEZDOpenVPN> runner) {
    std::lock_guard guard(networkPrefsLock_);
    openVPN_ = std::move(runner);
}

std::shared_ptr<KEZDOpenVPN> TWKCtlHelperSide::openVPN() {
    std::lock_guard guard(networkPrefsLock_);
    if (openVPN_ == nullptr) {
        // The runner gets a copy of the policy and a weak pointer to the server, so it can outlive
        // the server without reading freed memory. Once the server is gone it is told that there
        // is no application path.
        auto policy = std::make_shared<const platform::codesign::Policy>(policy_);
        openVPN_ = std::make_shared<KEZDOpenVPN>(KEZDOpenVPN::systemConfig(
            [policy]() -> const platform::codesign::Policy& { return *policy; },
            [weak = weak_from_this()]() -> std::optional<std::string> {
                if (auto self = weak.lock()) return self->appBundlePath();
                return std::nullopt;
            }));
    }
    return openVPN_;
}

void TWKCtlHelperSide::setNetworkCommands(std::shared_ptr<TWKCtlNetworkCommands> commands) {
    std::lock_guard guard(networkPrefsLock_);
    networkCommands_ = std::move(commands);
}

std::shared_ptr<TWKCtlNetworkCommands> TWKCtlHelperSide::networkCommands() {
    {
        std::lock_guard guard(networkPrefsLock_);
        // Only the shared server makes its own commands. One built directly returns null here
        // until setNetworkCommands() is called.
        if (networkCommands_ != nullptr || !systemWiring_) return networkCommands_;
    }
    // Built with the lock released, because networkCommandsConfig() calls openVPN(), which takes
    // networkPrefsLock_ itself; holding it here would make the thread wait for its own lock.
    auto made = std::make_shared<TWKCtlNetworkCommands>(networkCommandsConfig());
    std::lock_guard guard(networkPrefsLock_);
    // Two threads may both have built one. The first to get here wins, the other object is
    // dropped, and both callers get the same commands.
    if (networkCommands_ == nullptr) networkCommands_ = std::move(made);
    return networkCommands_;
}

void TWKCtlHelperSide::setOpenVPNCommands(std::shared_ptr<TWKCtlOpenVPNCommands> commands) {
    std::lock_guard guard(networkPrefsLock_);
    openVPNCommands_ = std::move(commands);
}

std::shared_ptr<TWKCtlOpenVPNCommands> TWKCtlHelperSide::openVPNCommands() {
    {
        std::lock_guard guard(networkPrefsLock_);
        if (openVPNCommands_ != nullptr || !systemWiring_) return openVPNCommands_;
    }
    // Also built outside the lock, since its config calls openVPN(). If another thread stored its
    // commands first, these are discarded.
    std::shared_ptr<TWKCtlOpenVPNCommands> made = TWKCtlOpenVPNCommands::make(openVPNCommandsConfig());
    std::lock_guard guard(networkPrefsLock_);
    if (openVPNCommands_ == nullptr) openVPNCommands_ = std::move(made);
    return openVPNCommands_;
}

TWKCtlNetworkCommands::Config TWKCtlHelperSide::networkCommandsConfig() {
    TWKCtlNetworkCommands::Config config;
    // Shares ownership of the runner, so the addresses can be asked for as long as the commands
    // exist. They are read at each call, not when the config is made.
    config.pushedIPv6 = [runner = openVPN()] {
        TWKCtlNetworkCommands::PushedIPv6 pushed;
        // The address and the gateway are taken separately: one that the runner does not have
        // keeps its default value while the other is still filled in.
        if (auto address = runner->ipv6_ip()) pushed.address = QVIPAddress(*address);
        if (auto gateway = runner->ipv6_gw()) pushed.gateway = QVIPAddress(*gateway);
        return pushed;
    };
    return config;
}

TWKCtlOpenVPNCommands::Config TWKCtlHelperSide::openVPNCommandsConfig() {
    TWKCtlOpenVPNCommands::Config config;
    // Weak because the server owns the commands: a strong pointer would form a cycle, and neither
    // would ever be freed.
    config.push = [weak = weak_from_this()](std::string_view command, const Value& dict) {
        if (auto self = weak.lock()) self->pushToEveryClient(command, dict);
    };
    config.trip = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->tripKillSwitch();
    };
    // A plain pointer that owns nothing; the runner is kept alive by openVPN_. Set a runner of
    // your own before the commands are made, and do not replace it while they are in use.
    config.openVPN = openVPN().get();
    auto policy = std::make_shared<const platform::codesign::Policy>(policy_);
    config.policy = [policy]() -> const platform::codesign::Policy& { return *policy; };
    config.appBundlePath = [weak = weak_from_this()]() -> std::optional<std::string> {
        if (auto self = weak.lock()) return self->appBundlePath();
        return std::nullopt;
    };
    config.stunnel.rootDir = policy_.stateDir() / "stunnel";
    // Copies the function set above, so this line has to stay below that assignment; earlier it
    // would copy an empty one.
    config.stunnel.policy = config.policy;
    config.stunnel.now = [] { return platform::timeIntervalSinceReferenceDate(std::chrono::system_clock::now()); };
    config.stunnel.launchQueue = platform::dispatch::mainQueue();
    return config;
}

void TWKCtlHelperSide::pushToEveryClient(std::string_view command, const Value& dict) {
    const std::optional<std::string> name{std::string(command)};
    // Works from a snapshot and holds no client lock while sending. A client that leaves in
    // between is reported as not found in the log, and the others still get the push.
    for (const UUID& uuid : clientUUIDs()) sendCommandWithDict(name, &dict, uuid, nullptr);
}

// Runs the body with both settings locks held and reports one outcome. A failed lock returns
// before the body runs. When an error is set, the body's reply is dropped.
std::optional<Value> TWKCtlHelperSide::runWithPrefsLocked(
    const std::function<std::optional<Value>(TWKCtlNetworkPrefs&, ErrorPtr*)>& body, ErrorPtr* retErr) {
    std::shared_ptr<TWKCtlNetworkPrefs> prefs = networkPrefs();
    if (!prefs->tryLockObnoxiously()) {
        platform::setError(retErr, TWKErrors::errorWithCode(TWKErrorCode::couldnt_obtain_lock));
        return std::nullopt;
    }
    NetworkPrefsLockGuard locked(*prefs);
    ErrorPtr error;
    std::optional<Value> reply = body(*prefs, &error);
    // Unlocked by hand so that a failure can be reported; it replaces an error from the body. If
    // the body throws, the guard's destructor unlocks instead.
    if (!locked.unlock()) error = TWKErrors::errorWithCode(TWKErrorCode::couldnt_unlock);
    if (error != nullptr) {
        platform::setError(retErr, std::move(error));
        return std::nullopt;
    }
    platform::setError(retErr, nullptr);
    return reply;
}

std::optional<Value> TWKCtlHelperSide::cmdKillSwitchSetTo(bool on, ErrorPtr* retErr) {
    return runWithPrefsLocked(
        [on](TWKCtlNetworkPrefs& prefs, ErrorPtr* error) -> std::optional<Value> {
            std::optional<std::string> rollback;
            // A false result without a reason is given a general error, so that it cannot pass for
            // success. The error pointer is never null here, as runWithPrefsLocked() passes its
            // own.
            if (!prefs.setKillSwitchEnabled(on, &rollback, error) && *error == nullptr) {
                *error = TWKErrors::errorWithCode(TWKErrorCode::unspecified);
            }
            if (!prefs.save()) *error = TWKErrors::errorWithCode(TWKErrorCode::couldnt_save_network_prefs);
            Value reply = Value::object();
            reply[std::string(kTWKCtlReplyKillSwitch)] = on;
            return reply;
        },
        retErr);
}

std::optional<Value> TWKCtlHelperSide::cmdKillSwitchGetStatusRetErr(ErrorPtr* retErr) {
    return runWithPrefsLocked(
        [](TWKCtlNetworkPrefs& prefs, ErrorPtr* error) -> std::optional<Value> {
            std::optional<std::string> rollback;
            const bool enabled = prefs.killSwitchEnabledRetRollbackSetID(&rollback, error);
            Value reply = Value::object();
            if (*error == nullptr) {
                reply[std::string(kTWKCtlReplyKillSwitch)] = enabled;
                // The rollback key is left out when there is none, so a client has to treat it as
                // optional.
                if (rollback) reply[std::string(kTWKCtlReplyRollback)] = *rollback;
            }
            return reply;
        },
        retErr);
}

std::optional<Value> TWKCtlHelperSide::cmdKillSwitch(const Value* args, ErrorPtr* retErr) {
    std::optional<bool> onoff = argBool(args, kTWKCtlArgOnOff);
    // Without an on/off value the command is a question: it returns the state, changes nothing and
    // pushes nothing.
    if (!onoff) return cmdKillSwitchGetStatusRetErr(retErr);
    ErrorPtr error;
    std::optional<Value> reply = cmdKillSwitchSetTo(*onoff, &error);
    // Only a state really in force is announced; the requester learns a failure from the reply.
    if (error == nullptr) pushKillSwitchChanged(*onoff);
    platform::setError(retErr, std::move(error));
    return reply;
}

// Turns the switch on from inside the helper, through the same locked path as a client's command.
// Nobody waits for an answer, so a failure, such as a lock that could not be had, shows only in
// the log.
void TWKCtlHelperSide::tripKillSwitch() {
    ErrorPtr error;
    std::optional<Value> reply = cmdKillSwitchSetTo(true, &error);
    if (reply && error == nullptr) {
        QVLog(2, "***** Tripped kill switch *****");
        pushKillSwitchChanged(true);
    } else {
        QVLog(8, "Unexpected kill switch error: {}", error);
    }
}

// The push carries the state under the same key that a client uses to ask for the change.
void TWKCtlHelperSide::pushKillSwitchChanged(bool on) {
    Value dict = Value::object();
    dict[std::string(kTWKCtlArgOnOff)] = on;
    pushToEveryClient(kTWKCtlPushKillSwitchChanged, dict);
}
