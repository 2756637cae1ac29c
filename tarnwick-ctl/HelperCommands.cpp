// The helper's command table and its small commands: status, version, clients, the broadcast test,
// the network sets and services, and the commands that only log.

#include <string>
#include <utility>
#include <vector>

#include "crossproject_shared/TWKCtlContract.h"
#include "crossproject_shared/TWKErrors.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/format.hpp"
#include "quarvel/QVEventLog.hpp"
#include "quarvel/QVLog.hpp"
#include "tarnwick-ctl/KEZDOpenVPN.h"
#include "tarnwick-ctl/TWKCtlArguments.h"
#include "tarnwick-ctl/TWKCtlHelperSide.h"

using platform::ErrorPtr;
using platform::UUID;
using platform::Value;

namespace {

// Without the commands object wired, its rows answer as unknown commands.
std::optional<Value> unknownCommand(ErrorPtr* retErr) {
    platform::setError(retErr, TWKErrors::errorWithCode(TWKErrorCode::unknown_command));
    return std::nullopt;
}

using NetworkCommand = std::optional<Value> (TWKCtlNetworkCommands::*)(TWKCtlNetworkPrefs&, const Value*, ErrorPtr*);
using OpenVPNCommand = std::optional<Value> (TWKCtlOpenVPNCommands::*)(const Value*, ErrorPtr*);

// The command is a template argument, so each instantiation is a plain function with the table's
// handler signature and needs no lambda in its row.
template <NetworkCommand command>
std::optional<Value> runNetworkCommand(TWKCtlHelperSide& server, const Value* args, ErrorPtr* retErr) {
    // The local shared_ptr keeps the commands object alive until the call below returns, even if
    // the server lets go of its own meanwhile.
    std::shared_ptr<TWKCtlNetworkCommands> commands = server.networkCommands();
    if (commands == nullptr) return unknownCommand(retErr);
    // networkPrefs() must be set whenever networkCommands() is, since it is dereferenced here.
    return ((*commands).*command)(*server.networkPrefs(), args, retErr);
}

template <OpenVPNCommand command>
std::optional<Value> runOpenVPNCommand(TWKCtlHelperSide& server, const Value* args, ErrorPtr* retErr) {
    std::shared_ptr<TWKCtlOpenVPNCommands> commands = server.openVPNCommands();
    if (commands == nullptr) return unknownCommand(retErr);
    return ((*commands).*command)(args, retErr);
}

// The proxy record without any "pw", at the top or in a section.
Value withoutPasswords(Value config) {
    // Anything but an object comes back unchanged. In an object the removal goes two levels deep:
    // {"pw": 1, "a": {"pw": 2, "b": 3}} becomes {"a": {"b": 3}}.
    if (!config.is_object()) return config;
    config.erase("pw");
    for (auto& [key, section] : config.items()) {
        if (section.is_object()) section.erase("pw");
    }
    return config;
}

}  // namespace

// Each row pairs a command's contract entry with the handler that runs it. Handlers with typed
// parameters get them through argString or argStringArray in the row; others that need arguments
// are handed args whole. A row without Never takes the default wait of TWKCtlHelperCommand.
const std::vector<TWKCtlHelperCommand>& TWKCtlHelperCommandTable() {
    using S = TWKCtlHelperSide;
    constexpr TWKCtlCommandWait Never = TWKCtlCommandWait::Never;
    // Built on the first call, which the language makes thread-safe for a local static, and not
    // deleted, so the returned reference stays valid even while other statics are destroyed at
    // exit.
    static const auto* table = new std::vector<TWKCtlHelperCommand>{
        {&TWKCtlCommand(kTWKCtlCommandGetStatus),
         [](S& server, const Value*, ErrorPtr* retErr) { return server.cmdGetStatusRetErr(retErr); }},
        {&TWKCtlCommand(kTWKCtlCommandSetAppBundlePath),
         [](S& server, const Value* args, ErrorPtr* retErr) {
             return server.cmdSetAppBundlePath(argString(args, kTWKCtlArgPath), retErr);
         }},
        {&TWKCtlCommand(kTWKCtlCommandGetVersion),
         [](S& server, const Value*, ErrorPtr* retErr) { return server.cmdGetVersion(retErr); }, Never},
        {&TWKCtlCommand(kTWKCtlCommandGetClients),
         [](S& server, const Value*, ErrorPtr* retErr) { return server.cmdGetClientsRetErr(retErr); }, Never},
        {&TWKCtlCommand(kTWKCtlCommandTestBroadcast),
         [](S& server, const Value*, ErrorPtr* retErr) { return server.cmdTestBroadcastRetErr(retErr); }, Never},
        {&TWKCtlCommand(kTWKCtlCommandDisconnectAll),
         [](S& server, const Value*, ErrorPtr* retErr) { return server.cmdDisconnectAll(retErr); }},
        {&TWKCtlCommand(kTWKCtlCommandGetNWSetIDs),
         [](S& server, const Value*, ErrorPtr* retErr) { return server.cmdGetNWSetIDsRetErr(retErr); }},
        {&TWKCtlCommand(kTWKCtlCommandGetNWInterfaceIDs),
         [](S& server, const Value* args, ErrorPtr* retErr) {
             return server.cmdGetNWInterfaceIDsForSetIDs(argStringArray(args, kTWKCtlArgSetIDs), retErr);
         }},
        {&TWKCtlCommand(kTWKCtlCommandSetProxyConfig), runNetworkCommand<&TWKCtlNetworkCommands::cmdSetProxyConfig>},
        {&TWKCtlCommand(kTWKCtlCommandRestoreProxyConfig), runNetworkCommand<&TWKCtlNetworkCommands::cmdRestoreProxyConfig>},
        {&TWKCtlCommand(kTWKCtlCommandOpenVPNStop), runOpenVPNCommand<&TWKCtlOpenVPNCommands::cmdOpenVPNStop>},
        {&TWKCtlCommand(kTWKCtlCommandGetDNS), runNetworkCommand<&TWKCtlNetworkCommands::cmdGetDNS>},
        {&TWKCtlCommand(kTWKCtlCommandSetDNS), runNetworkCommand<&TWKCtlNetworkCommands::cmdSetDNS>},
        {&TWKCtlCommand(kTWKCtlCommandRestoreDNS), runNetworkCommand<&TWKCtlNetworkCommands::cmdRestoreDNS>},
        {&TWKCtlCommand(kTWKCtlCommandConnectOpenVPN), runOpenVPNCommand<&TWKCtlOpenVPNCommands::cmdConnectOpenVPN>},
        {&TWKCtlCommand(kTWKCtlCommandDisconnectOpenVPN), runOpenVPNCommand<&TWKCtlOpenVPNCommands::cmdDisconnectOpenVPN>},
        {&TWKCtlCommand(kTWKCtlCommandGetOpenVPNUUIDs),
         [](S& server, const Value*, ErrorPtr* retErr) { return server.cmdGetOpenVPNUUIDsRetErr(retErr); }, Never},
        {&TWKCtlCommand(kTWKCtlCommandKillSwitch),
         [](S& server, const Value* args, ErrorPtr* retErr) { return server.cmdKillSwitch(args, retErr); }},
        {&TWKCtlCommand(kTWKCtlCommandSetIPv6), runNetworkCommand<&TWKCtlNetworkCommands::cmdSetIPv6>},
        {&TWKCtlCommand(kTWKCtlCommandDisableIPv6),
         [](S& server, const Value*, ErrorPtr* retErr) { return server.cmdDisableIPv6(retErr); }, Never},
        {&TWKCtlCommand(kTWKCtlCommandMasterInstall), runOpenVPNCommand<&TWKCtlOpenVPNCommands::cmdMasterInstall>},
        {&TWKCtlCommand(kTWKCtlCommandMasterRemove),
         [](S& server, const Value*, ErrorPtr* retErr) { return server.cmdMasterRemove(retErr); }, Never},
    };
    return *table;
}

// Puts the status together from the server's own state, the stored records, the OpenVPN instances
// and the kill switch. An absent path or record leaves its key out; the clients, instances,
// instance count, kill switch and IPv6 keys are always set. No step here returns an error to the
// caller.
std::optional<Value> TWKCtlHelperSide::cmdGetStatusRetErr(ErrorPtr* retErr) {
    Value status = Value::object();
    if (std::optional<std::string> path = appBundlePath()) status[std::string(kTWKCtlStatusAppBundlePath)] = *path;

    Value clients = Value::array();
    for (const UUID& uuid : clientUUIDs()) clients.push_back(uuid.string());
    status[std::string(kTWKCtlStatusClients)] = std::move(clients);

    // The records, read without the store's lock.
    platform::Defaults& defaults = helperDefaults();
    std::optional<std::vector<std::string>> proxiedIDs;
    std::optional<Value> proxyConfig;
    TWKCtlNetworkCommands::getProxiedInterfaceIDs(defaults, &proxiedIDs, &proxyConfig);
    if (proxiedIDs) {
        Value ids = Value::array();
        for (std::string& id : *proxiedIDs) ids.push_back(std::move(id));
        status[std::string(kTWKCtlStatusProxiedInterfaceIDs)] = std::move(ids);
    }
    // Passwords are removed before the record enters the reply, so the caller does not receive
    // those of the top level or its sections.
    if (proxyConfig) status[std::string(kTWKCtlStatusProxyConf)] = withoutPasswords(std::move(*proxyConfig));
    if (std::optional<Value> restore = defaults.dictionaryForKey(kTWKStateRestoreDNSSettings)) {
        status[std::string(kTWKCtlStatusRestoreDNSSettings)] = std::move(*restore);
    }
    if (std::optional<Value> dns = defaults.dictionaryForKey(kTWKStateDNSSettings)) {
        status[std::string(kTWKCtlStatusDNSSettings)] = std::move(*dns);
    }

    Value instances = openVPN()->instancesForUseWithJSON();
    // A non-object answer is replaced by an empty object so that the count is a number of entries:
    // two instances give 2, an unusable answer gives 0. The count must be read before instances is
    // moved into the reply.
    if (!instances.is_object()) instances = Value::object();
    status[std::string(kTWKCtlStatusNumInstances)] = static_cast<int64_t>(instances.size());
    status[std::string(kTWKCtlStatusInstances)] = std::move(instances);

    // The query gets an error of its own so that its failure leaves retErr alone; the status then
    // shows false, which therefore means off or unknown.
    ErrorPtr killSwitchError;
    std::optional<Value> killSwitch = cmdKillSwitchGetStatusRetErr(&killSwitchError);
    bool on = false;
    if (killSwitch && killSwitchError == nullptr) {
        if (const Value* v = platform::json::find(*killSwitch, kTWKCtlReplyKillSwitch);
            v != nullptr && v->is_boolean()) {
            on = v->get<bool>();
        }
    }
    status[std::string(kTWKCtlStatusKillSwitch)] = on;
    status[std::string(kTWKCtlStatusIPv6Unimplemented)] = std::string(kTWKCtlStatusIPv6UnimplementedValue);

    QVEventLog::sharedEventLog().flush();
    platform::setError(retErr, nullptr);
    return status;
}

std::optional<Value> TWKCtlHelperSide::cmdGetClientsRetErr(ErrorPtr* retErr) {
    std::vector<std::pair<UUID, platform::xpc::ConnectionPtr>> clients;
    {
        // The entries are copied under the lock and formatted after it is released, so other users
        // of clientsLock_ wait only for the copy.
        std::lock_guard guard(clientsLock_);
        clients.assign(clients_.begin(), clients_.end());
    }
    std::string text;
    for (const auto& [uuid, connection] : clients) {
        const platform::xpc::PeerCredentials& peer = connection->peerCredentials();
        // One line for each client, ended by a newline; an unknown executable leaves nothing after
        // "exe=", and no clients at all give an empty string.
        text += fmt::format("{} pid={} uid={} exe={}\n", uuid.string(), peer.pid, peer.uid,
                            peer.executable ? peer.executable->string() : std::string());
    }
    platform::setError(retErr, nullptr);
    Value reply = Value::object();
    reply[std::string(kTWKCtlReplyClients)] = std::move(text);
    return reply;
}

// Returns an empty object without waiting for the three broadcasts queued on ctlQueue(), so the
// reply does not tell whether they went out.
std::optional<Value> TWKCtlHelperSide::cmdTestBroadcastRetErr(ErrorPtr* retErr) {
    QVLog(1, "()()()() WILL TEST BROADCAST ()()()()");
    static constexpr std::string_view kHellos[] = {"123", "456", "789"};
    const double step = platform::seconds(platform::dur::TWKCtlHelperSideBroadcastStep);
    for (int i = 1; i <= 3; ++i) {
        // Delays count from now, not from the previous broadcast: step, 2 × step and 3 × step
        // carry "123", "456" and "789". The weak pointer keeps a waiting block from holding the
        // server alive, and i is copied because the block can outlive the loop.
        ctlQueue()->after(step * i, [weak = weak_from_this(), i] {
            auto self = weak.lock();
            if (self == nullptr) return;
            QVLog(1, "Broadcast {}", i);
            Value dict = Value::object();
            dict[std::string(kTWKCtlBroadcastKeyHello)] = std::string(kHellos[i - 1]);
            self->broadcast(dict);
        });
    }
    platform::setError(retErr, nullptr);
    return Value::object();
}

// Reads both values in one runWithPrefsLocked call, so that the set list and the current set come
// from the same locked stretch.
std::optional<Value> TWKCtlHelperSide::cmdGetNWSetIDsRetErr(ErrorPtr* retErr) {
    return runWithPrefsLocked(
        [](TWKCtlNetworkPrefs& prefs, ErrorPtr* error) -> std::optional<Value> {
            Value sets = prefs.listSetsWithError(error);
            // Failure is read from *error, not from the returned value, so it is tested after each
            // call; a failure in the second drops the list already read.
            if (*error != nullptr) return std::nullopt;
            std::optional<std::string> current = prefs.currentSetWithError(error);
            if (*error != nullptr) return std::nullopt;
            Value reply = Value::object();
            reply[std::string(kTWKCtlReplySets)] = std::move(sets);
            // Without a current set the key is left out rather than sent empty.
            if (current) reply[std::string(kTWKCtlReplyCurrentSet)] = *current;
            return reply;
        },
        retErr);
}

std::optional<Value> TWKCtlHelperSide::cmdGetNWInterfaceIDsForSetIDs(
    const std::optional<std::vector<std::string>>& setIDs, ErrorPtr* retErr) {
    // setIDs can be captured by reference because the lambda's result is this call's result, so it
    // runs before the function returns. An absent list is passed on as absent, distinct from an
    // empty one.
    return runWithPrefsLocked(
        [&setIDs](TWKCtlNetworkPrefs& prefs, ErrorPtr* error) -> std::optional<Value> {
            std::vector<std::string> ids = prefs.listInterfacesForSets(setIDs, error);
            if (*error != nullptr) return std::nullopt;
            Value list = Value::array();
            for (std::string& id : ids) list.push_back(std::move(id));
            Value reply = Value::object();
            reply[std::string(kTWKCtlReplyInterfaceIDs)] = std::move(list);
            return reply;
        },
        retErr);
}

std::optional<Value> TWKCtlHelperSide::cmdGetOpenVPNUUIDsRetErr(ErrorPtr* retErr) {
    platform::setError(retErr, nullptr);
    Value reply = Value::object();
    reply[std::string(kTWKCtlReplyUUIDs)] = Value::array();
    return reply;
}

// Changes no IPv6 setting: it logs the deprecation and answers an empty object with the error
// cleared, so a client still sending the command sees success.
std::optional<Value> TWKCtlHelperSide::cmdDisableIPv6(ErrorPtr* retErr) {
    QVLog(4, "*** DEPRECATED API: disable-ipv6");
    platform::setError(retErr, nullptr);
    return Value::object();
}

// Removes nothing; it logs and answers an empty object with the error cleared.
std::optional<Value> TWKCtlHelperSide::cmdMasterRemove(ErrorPtr* retErr) {
    QVLog(1, "Inside ctl, doing master remove");
    platform::setError(retErr, nullptr);
    return Value::object();
}
