/*
 * Carries out the proxy, DNS and IPv6 commands on the network preferences and keeps the records
 * needed to undo them. The cmd entries unpack the arguments and call the working methods, which
 * take the lock, choose the services, change each one, save once and build the answer after the
 * lock is released. The undo records live in a defaults file shared by the set, restore and
 * disconnect paths. Setting writes its record before the save, and restoring clears it afterwards,
 * so an interruption leaves an undo to repeat rather than a change nobody remembers.
 */
#include "tarnwick-ctl/TWKCtlNetworkCommands.h"

#include <algorithm>
#include <set>
#include <utility>

#include "crossproject_shared/TWKCtlContract.h"
#include "crossproject_shared/TWKErrors.hpp"
#include "platform/format.hpp"
#include "platform/hostname.hpp"
#include "quarvel/QVLog.hpp"
#include "tarnwick-ctl/TWKCtlArguments.h"

using platform::ErrorPtr;
using platform::Value;
namespace json = platform::json;

using IDList = std::vector<std::string>;
using OptionalIDs = std::optional<IDList>;

namespace {

// Inclusive limit: a list of 32 domains passes, one of 33 is refused.
constexpr size_t kMaxSearchDomains = 32;

ErrorPtr errorWithCode(int64_t code, std::optional<std::string> detail = std::nullopt) {
    return TWKErrors::errorWithCode(code, std::move(detail));
}

// The frame every command runs in: the patient lock (20044 when it cannot be had), and on leaving
// the scope the unlock (20074, replacing an earlier error).
class LockFrame {
public:
    // The error must be declared before the frame and outlive it, because the destructor writes
    // through this reference.
    LockFrame(TWKCtlNetworkPrefs& prefs, ErrorPtr& error) : prefs_(prefs), error_(error) {
        locked_ = prefs_.tryLockObnoxiously();
        if (!locked_) error_ = errorWithCode(TWKErrorCode::couldnt_obtain_lock);
    }
    ~LockFrame() {
        // This runs only when the scope closes, so the commands build their final answer after the
        // block; an answer built inside would miss a failed unlock. The early return after a
        // failed lock is unaffected, since locked_ is false and nothing is unlocked.
        if (locked_ && !prefs_.unlock()) error_ = errorWithCode(TWKErrorCode::couldnt_unlock);
    }
    LockFrame(const LockFrame&) = delete;
    LockFrame& operator=(const LockFrame&) = delete;

    bool locked() const { return locked_; }

private:
    TWKCtlNetworkPrefs& prefs_;
    ErrorPtr& error_;
    bool locked_ = false;
};

// {} without an error, else none and the error.
std::optional<Value> answer(const ErrorPtr& error, ErrorPtr* retErr, Value reply = Value::object()) {
    // The error is handed over even when it is null, so a caller's variable does not keep an error
    // from before.
    platform::setError(retErr, error);
    if (error != nullptr) return std::nullopt;
    return reply;
}

void save(TWKCtlNetworkPrefs& prefs, ErrorPtr& error) {
    // Success leaves the error as it was, so an earlier failure on a service is still reported. A
    // failed save replaces it.
    if (!prefs.save()) error = errorWithCode(TWKErrorCode::couldnt_save_network_prefs);
}

// The services of the current location; none and *error when the set or its services cannot be read.
OptionalIDs currentLocationServices(TWKCtlNetworkPrefs& prefs, ErrorPtr* error) {
    ErrorPtr e;
    std::optional<std::string> set = prefs.currentSetWithError(&e);
    // A missing set that comes without an error gets the unspecified code, so the caller has
    // something to report. A set without services is no failure: it gives an empty list, which
    // callers must tell apart from none.
    if (!set) {
        platform::setError(error, e ? e : errorWithCode(TWKErrorCode::unspecified));
        return std::nullopt;
    }
    IDList services = prefs.listInterfacesForSets(IDList{*set}, &e);
    if (e != nullptr) {
        platform::setError(error, e);
        return std::nullopt;
    }
    platform::setError(error, nullptr);
    return services;
}

// The given services when there are any, else the current location's.
OptionalIDs targetServices(TWKCtlNetworkPrefs& prefs, const OptionalIDs& ids, ErrorPtr* error) {
    // An empty list counts as not given and falls through to the current location.
    // getDNSForInterfaceIDs differs here: it takes an empty list at its word.
    if (ids && !ids->empty()) {
        platform::setError(error, nullptr);
        return ids;
    }
    return currentLocationServices(prefs, error);
}

Value idsValue(const IDList& ids) {
    Value list = Value::array();
    for (const auto& id : ids) list.push_back(id);
    return list;
}

// The value without any "pw" member, at any depth.
Value withoutPasswords(Value value) {
    // The value is taken by copy, so the caller's configuration keeps its passwords and can still
    // be applied; only the recorded copy loses them. For example {"a": {"pw": "x", "user": "u"}}
    // becomes {"a": {"user": "u"}}. Values that are neither objects nor arrays come back
    // unchanged.
    if (value.is_object()) {
        value.erase("pw");
        for (auto& [key, member] : value.items()) member = withoutPasswords(std::move(member));
    } else if (value.is_array()) {
        for (auto& member : value) member = withoutPasswords(std::move(member));
    }
    return value;
}

bool isStringArray(const Value& v, size_t maxCount, bool (*element)(std::string_view)) {
    // The size is tested first, so an overlong list is refused without looking at its members. An
    // empty array passes, since all_of holds for no members.
    if (!v.is_array() || v.size() > maxCount) return false;
    return std::all_of(v.begin(), v.end(), [element](const Value& member) {
        return member.is_string() && element(member.get_ref<const std::string&>());
    });
}

std::string addressText(const std::optional<QVIPAddress>& address) {
    return address ? address->stringValue() : std::string("(null)");
}

// A text argument read as an IPv6 address: none when absent, 20035 naming the key when present and not one.
bool ipv6Argument(const Value* args, std::string_view key, std::optional<QVIPAddress>* address, ErrorPtr* error) {
    // Reset first, so no earlier value survives a refusal. An absent key and a JSON null both
    // return true with the address empty; the return value tells "not given" from "wrong". A text
    // that parses but is not IPv6 is refused like one that does not parse.
    address->reset();
    const Value* raw = args != nullptr && args->is_object() ? json::find(*args, key) : nullptr;
    if (raw == nullptr || raw->is_null()) return true;
    std::optional<std::string> text = argString(args, key);
    std::optional<QVIPAddress> parsed = QVIPAddress::addressWithString(text);
    if (!parsed || !parsed->isIPv6()) {
        platform::setError(error, errorWithCode(TWKErrorCode::illegal_command_parameters, std::string(key)));
        return false;
    }
    *address = std::move(parsed);
    return true;
}

// Switches the recorded services' proxies off in the store (failures logged); the first failure,
// when asked for. The caller clears the records.
void unsetRecordedProxies(TWKCtlNetworkPrefs& prefs, const IDList& ids, ErrorPtr* firstError) {
    // An empty object is what switches a service's proxies off. A failure does not stop the loop,
    // so the remaining services are still handled. An error already held in *firstError is kept,
    // which lets disconnectAllNetwork pass in the error it has gathered so far.
    const Value off = Value::object();
    for (const std::string& id : ids) {
        ErrorPtr e;
        if (!prefs.setProxyConfig(off, id, &e)) {
            QVLog(4, "Failed to unset proxy. Continuing anyway. Err {}", e);
            if (firstError != nullptr && *firstError == nullptr) *firstError = e;
        }
    }
}

}  // namespace

TWKCtlNetworkCommands::TWKCtlNetworkCommands() : TWKCtlNetworkCommands(Config{}) {}

TWKCtlNetworkCommands::TWKCtlNetworkCommands(Config config) : config_(std::move(config)) {
    // Functions the caller left empty are filled in here, so setIPv6 and configIPv6 can call them
    // without a test. A caller that supplies its own keeps it.
    if (!config_.interfaceLister) {
        config_.interfaceLister = [] { return QVNetworkInterfaceLister::networkInterfaces(); };
    }
    if (!config_.pushedIPv6) config_.pushedIPv6 = [] { return PushedIPv6{}; };
}

// MARK: - Records

platform::Defaults& TWKCtlNetworkCommands::defaultsFor(const TWKCtlNetworkPrefs& prefs) {
    // The records file is named by the configuration of the preferences, so each command must go
    // through the same preferences configuration as the one whose change it undoes.
    return platform::Defaults::forFile(prefs.config().defaultsFile);
}

void TWKCtlNetworkCommands::setProxiedInterfaceIDs(platform::Defaults& defaults, const OptionalIDs& ids,
                                                   const Value* config) {
    // Both keys go into one setObjects call, so the service list and the configuration change
    // together. A null value clears a key: passing no ids and no configuration is how callers drop
    // the whole record.
    std::vector<std::pair<std::string, Value>> records;
    records.emplace_back(kTWKStateProxiedInterfaceIDs, ids ? idsValue(*ids) : Value());
    records.emplace_back(kTWKStateProxyConfig, config != nullptr ? withoutPasswords(*config) : Value());
    defaults.setObjects(std::move(records));
}

void TWKCtlNetworkCommands::getProxiedInterfaceIDs(const platform::Defaults& defaults, OptionalIDs* ids,
                                                   std::optional<Value>* config) {
    if (ids != nullptr) {
        // None means that no list is recorded, while a recorded empty list gives an empty one;
        // restoreProxyConfig depends on the difference. Members that are not strings are dropped.
        // Either output pointer may be null when the caller does not want that part.
        ids->reset();
        if (std::optional<Value> list = defaults.arrayForKey(kTWKStateProxiedInterfaceIDs)) {
            IDList strings;
            for (const Value& member : *list) {
                if (member.is_string()) strings.push_back(member.get<std::string>());
            }
            *ids = std::move(strings);
        }
    }
    if (config != nullptr) *config = defaults.dictionaryForKey(kTWKStateProxyConfig);
}

ErrorPtr TWKCtlNetworkCommands::checkDNSSettings(const Value* settings) {
    // Missing settings are refused, but both lists inside are optional: an empty object passes and
    // a key that is absent is not checked. The error names the settings argument or the list that
    // failed.
    if (settings == nullptr || !settings->is_object()) {
        return errorWithCode(TWKErrorCode::illegal_command_parameters, std::string(kTWKCtlNetArgDNSSettings));
    }
    if (const Value* servers = json::find(*settings, kTWKDNSSettingsServers)) {
        if (!isStringArray(*servers, kTWKDNSSettingsMaxServers, platform::isIPLiteral)) {
            return errorWithCode(TWKErrorCode::illegal_command_parameters, std::string(kTWKDNSSettingsServers));
        }
    }
    if (const Value* domains = json::find(*settings, kTWKDNSSettingsSearchDomains)) {
        if (!isStringArray(*domains, kMaxSearchDomains, platform::isValidHostName)) {
            return errorWithCode(TWKErrorCode::illegal_command_parameters,
                                 std::string(kTWKDNSSettingsSearchDomains));
        }
    }
    return nullptr;
}

// MARK: - Dispatcher entries

std::optional<Value> TWKCtlNetworkCommands::cmdSetProxyConfig(TWKCtlNetworkPrefs& prefs, const Value* args,
                                                              ErrorPtr* retErr) {
    // With no configuration among the arguments the call below receives null, which switches the
    // recorded proxies off instead of setting new ones.
    return setProxyConfigForInterfaceIDs(prefs, argStringArray(args, kTWKCtlNetArgInterfaceIDs),
                                         argDict(args, kTWKCtlNetArgProxyConfig), retErr);
}

std::optional<Value> TWKCtlNetworkCommands::cmdRestoreProxyConfig(TWKCtlNetworkPrefs& prefs, const Value*,
                                                                  ErrorPtr* retErr) {
    return restoreProxyConfig(prefs, retErr);
}

std::optional<Value> TWKCtlNetworkCommands::cmdGetDNS(TWKCtlNetworkPrefs& prefs, const Value* args,
                                                      ErrorPtr* retErr) {
    return getDNSForInterfaceIDs(prefs, argStringArray(args, kTWKCtlNetArgInterfaceIDs), retErr);
}

std::optional<Value> TWKCtlNetworkCommands::cmdSetDNS(TWKCtlNetworkPrefs& prefs, const Value* args,
                                                      ErrorPtr* retErr) {
    return setDNS(prefs, argDict(args, kTWKCtlNetArgDNSSettings), argStringArray(args, kTWKCtlNetArgInterfaceIDs),
                  retErr);
}

std::optional<Value> TWKCtlNetworkCommands::cmdRestoreDNS(TWKCtlNetworkPrefs& prefs, const Value*,
                                                          ErrorPtr* retErr) {
    return restoreDNS(prefs, retErr);
}

std::optional<Value> TWKCtlNetworkCommands::cmdSetIPv6(TWKCtlNetworkPrefs& prefs, const Value* args,
                                                       ErrorPtr* retErr) {
    // The mode has no default: without it the command is refused before the lock is taken. Its
    // range is not checked here.
    std::optional<int32_t> mode = argInt32(args, kTWKCtlNetArgIPv6Mode);
    if (!mode) {
        return answer(errorWithCode(TWKErrorCode::illegal_command_parameters, std::string(kTWKCtlNetArgIPv6Mode)),
                      retErr);
    }
    std::optional<QVIPAddress> address;
    std::optional<QVIPAddress> gateway;
    ErrorPtr error;
    // The test stops at the first bad argument, so when both are wrong the error names the
    // address.
    if (!ipv6Argument(args, kTWKCtlNetArgIPv6Address, &address, &error) ||
        !ipv6Argument(args, kTWKCtlNetArgIPv6Gateway, &gateway, &error)) {
        return answer(error, retErr);
    }
    // Read and passed on by the protocol, not used.
    (void)argStringArray(args, kTWKCtlNetArgTarnwickIPs);
    return setIPv6(prefs, *mode, address, gateway, retErr);
}

// MARK: - Proxies

std::optional<Value> TWKCtlNetworkCommands::setProxyConfigForInterfaceIDs(TWKCtlNetworkPrefs& prefs,
                                                                          const OptionalIDs& ids, const Value* config,
                                                                          ErrorPtr* retErr) {
    platform::Defaults& defaults = defaultsFor(prefs);
    ErrorPtr error;
    {
        LockFrame frame(prefs, error);
        if (!frame.locked()) return answer(error, retErr);

        // Targets are chosen before anything is changed, so a failure here leaves the proxies and
        // their record as they were.
        OptionalIDs targets = targetServices(prefs, ids, &error);
        if (!targets) {
            QVLog(1, "Early bail. Err: {}", error);
        } else {
            QVLog(1, "Trucking");
            OptionalIDs proxied;
            // Proxies from an earlier call are switched off first, on the services recorded then,
            // which need not be the ones targeted now. With A recorded and B as the target, A is
            // switched off before B is set; otherwise A would keep a proxy that the new record no
            // longer lists.
            getProxiedInterfaceIDs(defaults, &proxied, nullptr);
            QVLog(1, "Proxied IDs: {}", proxied ? idsValue(*proxied) : Value());
            const bool hadProxies = proxied && !proxied->empty();
            if (hadProxies) unsetRecordedProxies(prefs, *proxied, nullptr);

            if (config != nullptr) {
                QVLog(1, "Time to set.");
                bool setSome = false;
                ErrorPtr lastError;
                // Each target is tried even after a failure. One success is enough to go on to the
                // record and the save.
                for (const std::string& id : *targets) {
                    ErrorPtr e;
                    bool ok = prefs.setProxyConfig(*config, id, &e);
                    setSome = setSome || ok;
                    lastError = ok ? nullptr : (e ? e : errorWithCode(TWKErrorCode::unspecified));
                }
                QVLog(1, "setSome: {}", setSome ? 1 : 0);
                if (setSome) {
                    // On disk before the change it undoes is committed; it replaces the old record in
                    // one write.
                    setProxiedInterfaceIDs(defaults, targets, config);
                    error = lastError;
                    // Follows the record. An error from setting a service does not prevent the
                    // save, because the services that did succeed need it to take effect.
                    save(prefs, error);
                } else {
                    if (hadProxies) setProxiedInterfaceIDs(defaults, std::nullopt, nullptr);
                    error = lastError ? lastError : errorWithCode(TWKErrorCode::unspecified, "no service to set");
                    QVLog(8, "Failed to set proxy config: {}", error);
                }
            } else {
                save(prefs, error);
                // Cleared after the commit: a crash before it leaves a record whose undo is done twice.
                if (hadProxies) setProxiedInterfaceIDs(defaults, std::nullopt, nullptr);
            }
        }
    }
    return answer(error, retErr);
}

std::optional<Value> TWKCtlNetworkCommands::restoreProxyConfig(TWKCtlNetworkPrefs& prefs, ErrorPtr* retErr) {
    OptionalIDs proxied;
    // Only tells whether there is a record at all; setProxyConfigForInterfaceIDs reads the list
    // again under its lock.
    getProxiedInterfaceIDs(defaultsFor(prefs), &proxied, nullptr);
    if (!proxied) {
        return answer(errorWithCode(TWKErrorCode::tried_to_restore_proxies_when_no_saved_state_existed), retErr);
    }
    // The null configuration selects the removal branch. Passing the recorded services as targets
    // means that a non-empty list needs no lookup of the current location, so the removal does not
    // depend on which location is current.
    return setProxyConfigForInterfaceIDs(prefs, proxied, nullptr, retErr);
}

// MARK: - DNS

std::optional<Value> TWKCtlNetworkCommands::getDNSForInterfaceIDs(TWKCtlNetworkPrefs& prefs, const OptionalIDs& ids,
                                                                  ErrorPtr* retErr) {
    ErrorPtr error;
    Value reply = Value::object();
    {
        LockFrame frame(prefs, error);
        if (!frame.locked()) return answer(error, retErr);

        IDList services;
        // Services the caller names are used as given, so an empty list answers an empty object.
        // Only an absent list asks the preferences, and finding no services that way is an error.
        if (ids) {
            services = *ids;
        } else {
            services = prefs.listInterfacesForSets(std::nullopt, &error);
            if (error == nullptr && services.empty()) error = errorWithCode(TWKErrorCode::unspecified);
        }
        if (error == nullptr) {
            for (const std::string& id : services) {
                ErrorPtr e;
                std::optional<Value> settings = prefs.DNSSettingsForInterfaceID(id, &e);
                // A service whose settings cannot be read is left out of the reply without an
                // error, so callers must expect fewer keys than the services they asked for.
                if (settings && e == nullptr) reply[id] = std::move(*settings);
            }
        }
    }
    return answer(error, retErr, std::move(reply));
}

std::optional<Value> TWKCtlNetworkCommands::setDNS(TWKCtlNetworkPrefs& prefs, const Value* settings,
                                                   const OptionalIDs& ids, ErrorPtr* retErr) {
    // Values that would become resolver lines are refused before anything is read or recorded.
    if (ErrorPtr bad = checkDNSSettings(settings)) return answer(bad, retErr);

    platform::Defaults& defaults = defaultsFor(prefs);
    ErrorPtr error;
    bool settingsRecorded = false;
    {
        LockFrame frame(prefs, error);
        if (!frame.locked()) return answer(error, retErr);

        OptionalIDs targets = targetServices(prefs, ids, &error);
        Value current = Value::object();
        // The present settings are read before any service is changed, as they are what a later
        // restore puts back. When the choice of targets failed the loop has nothing to run over,
        // and a service that cannot be read gets no entry.
        for (const std::string& id : targets ? *targets : IDList{}) {
            ErrorPtr e;
            std::optional<Value> read = prefs.DNSSettingsForInterfaceID(id, &e);
            if (read && e == nullptr) current[id] = std::move(*read);
        }

        // The first value a service had is the one restored: entries already recorded are kept,
        // services not yet recorded are added, and nothing is recorded from a failed choice of targets.
        std::vector<std::pair<std::string, Value>> records;  // written before the commit
        std::optional<Value> recorded = defaults.dictionaryForKey(kTWKStateRestoreDNSSettings);
        if (recorded) {
            bool added = false;
            if (error == nullptr) {
                for (auto& [id, entry] : current.items()) {
                    // With A recorded as x and a second call for A and B, A may now read y from
                    // the first call. Its entry stays x, B is added with its present value, and a
                    // restore brings back x for A.
                    if (json::find(*recorded, id) != nullptr) continue;
                    (*recorded)[id] = entry;
                    added = true;
                }
            }
            if (added) {
                QVLog(2, "Adding services to the DNS restoration settings.");
                records.emplace_back(kTWKStateRestoreDNSSettings, std::move(*recorded));
            } else {
                QVLog(2,
                      "Called set-dns when we already had restoration settings. Declining to update restoration "
                      "settings.");
            }
        } else if (error == nullptr && !current.empty()) {
            records.emplace_back(kTWKStateRestoreDNSSettings, std::move(current));
        }

        if (error == nullptr && targets && !targets->empty()) {
            // A failure does not end the loop: the first error is kept for the answer and the
            // other services are still set. The save below then commits those that succeeded.
            for (const std::string& id : *targets) {
                ErrorPtr e;
                if (!prefs.setDNSSettings(*settings, id, &e) && error == nullptr) {
                    error = e ? e : errorWithCode(TWKErrorCode::unspecified);
                }
            }
            // The settings asked for go into the same write as the undo; a failed commit puts the
            // earlier value back.
            Value previous;
            if (error == nullptr) {
                // Taken before the new value is written, so that it can be put back if the save
                // fails. The settings asked for are recorded only when every service accepted
                // them.
                previous = defaults.objectForKey(kTWKStateDNSSettings);
                records.emplace_back(kTWKStateDNSSettings, *settings);
                settingsRecorded = true;
            }
            // The undo must be stored before the save; the other way round, an interruption
            // between the two would lose the original settings. The exchange leaves the vector
            // empty, so the check after this block does not write the same records again.
            if (!records.empty()) defaults.setObjects(std::exchange(records, {}));
            save(prefs, error);
            // settingsRecorded means there was no error up to the save, so an error here comes
            // from the save itself. Only the settings asked for are rolled back; the undo entries
            // stay.
            if (settingsRecorded && error != nullptr) {
                defaults.setObject(kTWKStateDNSSettings, std::move(previous));
                settingsRecorded = false;
            }
        }
        if (!records.empty()) defaults.setObjects(std::move(records));
    }
    // Reached without a record when the location has no services: nothing was set, yet the
    // settings asked for are still remembered. Being after the scope, it is skipped when the
    // unlock failed, as that sets the error.
    if (error == nullptr && !settingsRecorded) defaults.setObject(kTWKStateDNSSettings, *settings);
    return answer(error, retErr);
}

std::optional<Value> TWKCtlNetworkCommands::restoreDNS(TWKCtlNetworkPrefs& prefs, ErrorPtr* retErr) {
    platform::Defaults& defaults = defaultsFor(prefs);
    // Refuses early, without taking the lock, when there is nothing to restore. The record is read
    // again below, and if it has gone or is empty by then the command succeeds without a change.
    if (!defaults.dictionaryForKey(kTWKStateRestoreDNSSettings)) {
        return answer(errorWithCode(TWKErrorCode::tried_to_restore_dns_when_no_saved_state_existed), retErr);
    }
    ErrorPtr error;
    {
        LockFrame frame(prefs, error);
        if (!frame.locked()) return answer(error, retErr);

        // Read under the lock, so that a set-dns just before cannot be missed.
        std::optional<Value> recorded = defaults.dictionaryForKey(kTWKStateRestoreDNSSettings);
        if (recorded && !recorded->empty()) {
            ErrorPtr firstError;
            // The services come from the record and not from the current location, so those
            // changed under another location are restored too. One failure does not keep the rest
            // from being restored.
            for (const auto& [id, settings] : recorded->items()) {
                ErrorPtr e;
                if (!prefs.setDNSSettings(settings, id, &e) && firstError == nullptr) {
                    firstError = e ? e : errorWithCode(TWKErrorCode::unspecified);
                }
            }
            // Both DNS records are cleared only once the save has succeeded; after a failed save
            // they stay, so the restore can be tried again. A service's failure is still reported,
            // but a failed save takes its place.
            if (prefs.save()) {
                defaults.setObjects({{std::string(kTWKStateRestoreDNSSettings), Value()},
                                     {std::string(kTWKStateDNSSettings), Value()}});
                error = firstError;
            } else {
                error = errorWithCode(TWKErrorCode::couldnt_save_network_prefs);
            }
        }
    }
    return answer(error, retErr);
}

// MARK: - IPv6

std::optional<Value> TWKCtlNetworkCommands::setIPv6(TWKCtlNetworkPrefs& prefs, int32_t mode,
                                                    const std::optional<QVIPAddress>& address,
                                                    const std::optional<QVIPAddress>& gateway, ErrorPtr* retErr) {
    ErrorPtr error;
    {
        LockFrame frame(prefs, error);
        if (!frame.locked()) return answer(error, retErr);

        // Mode 1 takes every service of the current location, the others only those on an active device.
        OptionalIDs targets = currentLocationServices(prefs, &error);
        // Two lists are joined on the device name: the interface lister tells which devices are
        // active, and the preferences tell which device a service uses. A service without a device
        // is logged and dropped. The order of the targets is kept, which matters because
        // configIPv6 hands out addresses in that order.
        if (targets && mode != kTWKIPv6ModeAutomatic) {
            std::set<std::string> active;
            for (const QVNetworkInterface& interface : config_.interfaceLister()) {
                if (interface.active()) active.insert(interface.deviceName());
            }
            IDList onActive;
            for (const std::string& id : *targets) {
                ErrorPtr e;
                std::optional<std::string> device = prefs.BSDDeviceForInterfaceID(id, &e);
                if (!device) {
                    QVLog(4, "Unable to get BSD device for interface {}", id);
                    continue;
                }
                if (active.contains(*device)) onActive.push_back(id);
            }
            targets = std::move(onActive);
        }
        // Having no active service is not an error by itself: nothing is set or saved and the
        // command answers with success. If the services could not be read, the error from that
        // lookup is still in place and is answered instead.
        if (mode != kTWKIPv6ModeAutomatic && (!targets || targets->empty())) {
            QVLog(4, "There don't seem to be any active network interfaces. Declining to set IPv6.");
        } else if (targets) {
            configIPv6(prefs, mode, address, gateway, *targets, error);
        }
    }
    return answer(error, retErr);
}

// The work under the held lock: each target in order, the address stepped by one for the next.
void TWKCtlNetworkCommands::configIPv6(TWKCtlNetworkPrefs& prefs, int32_t mode,
                                       const std::optional<QVIPAddress>& address,
                                       const std::optional<QVIPAddress>& gateway, const IDList& targets,
                                       ErrorPtr& error) {
    QVLog(2, "Setting IPv6 on interfaces: {}", idsValue(targets));
    QVLog(1, "Inside ctl, doing _cmdConfigIPv6WithTarnwickIPs");

    std::optional<QVIPAddress> next = address;
    std::optional<QVIPAddress> router = gateway;
    // The pushed address and gateway replace the caller's, even when they are empty, and the mode
    // becomes the plain manual one. IPv6SetMode therefore never receives the pushed mode.
    if (mode == kTWKIPv6ModeManualPushed) {
        PushedIPv6 pushed = config_.pushedIPv6();
        next = std::move(pushed.address);
        router = std::move(pushed.gateway);
        mode = kTWKIPv6ModeManual;
    }
    for (const std::string& id : targets) {
        QVLog(1, "Setting interface {} IPv6 to {}", id, addressText(next));
        ErrorPtr e;
        if (!prefs.IPv6SetMode(mode, next, router, id, &e)) QVLog(8, "v6err: {}", e);
        // Steps so that no two services share an address: starting from ...::10, the second
        // service gets ...::11 and the third ...::12. The step is taken even when setting the
        // service failed. The netmask is carried over by hand, and if there is no next address the
        // remaining services are set without one.
        if (next) {
            std::optional<QVIPAddress> stepped = next->addressByAddingOne();
            if (stepped && next->hasNetmask()) stepped->setNetmask(next->netmask());
            next = std::move(stepped);
        }
    }
    // One save covers all the services. Failures on single services are only logged above, so the
    // error here comes from the save alone.
    save(prefs, error);
}

// MARK: - disconnect-all

std::optional<Value> TWKCtlNetworkCommands::disconnectAllNetwork(TWKCtlNetworkPrefs& prefs, ErrorPtr* retErr) {
    platform::Defaults& defaults = defaultsFor(prefs);
    ErrorPtr error;
    {
        LockFrame frame(prefs, error);
        if (!frame.locked()) return answer(error, retErr);

        // IPv6 goes back to automatic only when the flag says that it was set by hand. Failures on
        // single services are logged and not answered. If the services cannot be listed the error
        // is kept, and the DNS and proxy steps below still run.
        if (defaults.boolForKey(kTWKStateIPv6AddressSetToManual)) {
            if (OptionalIDs services = currentLocationServices(prefs, &error)) {
                for (const std::string& id : *services) {
                    ErrorPtr e;
                    if (!prefs.IPv6SetMode(kTWKIPv6ModeAutomatic, std::nullopt, std::nullopt, id, &e)) {
                        QVLog(1, "IPv6: {}", e);
                    }
                }
            }
        }

        if (std::optional<Value> recorded = defaults.dictionaryForKey(kTWKStateRestoreDNSSettings)) {
            // Puts back each service's recorded settings, keeping an error from the IPv6 step
            // ahead of any failure here.
            for (const auto& [id, settings] : recorded->items()) {
                ErrorPtr e;
                if (!prefs.setDNSSettings(settings, id, &e) && error == nullptr) {
                    error = e ? e : errorWithCode(TWKErrorCode::unspecified);
                }
            }
        }

        OptionalIDs proxied;
        getProxiedInterfaceIDs(defaults, &proxied, nullptr);
        const bool hadProxies = proxied && !proxied->empty();
        // Takes the error gathered so far, so a proxy failure is reported only if nothing failed
        // before it.
        if (hadProxies) unsetRecordedProxies(prefs, *proxied, &error);

        // The records go in one write after the commit: a crash before it leaves records whose undo is
        // done twice.
        std::vector<std::pair<std::string, Value>> cleared;
        if (hadProxies) {
            cleared.emplace_back(kTWKStateProxiedInterfaceIDs, Value());
            cleared.emplace_back(kTWKStateProxyConfig, Value());
        }
        // A single save commits the IPv6, DNS and proxy changes together. The DNS records are
        // added to the ones to clear only when it succeeds, so after a failure restoreDNS still
        // finds what to put back. A failed save replaces an earlier error.
        if (prefs.save()) {
            cleared.emplace_back(kTWKStateRestoreDNSSettings, Value());
            cleared.emplace_back(kTWKStateDNSSettings, Value());
        } else {
            error = errorWithCode(TWKErrorCode::couldnt_save_network_prefs);
        }
        if (!cleared.empty()) defaults.setObjects(std::move(cleared));
    }
    return answer(error, retErr);
}
