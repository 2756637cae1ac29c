// The helper's command wrappers, its pushes, and the state in force rebuilt from its status.
#include <atomic>
#include <algorithm>
#include <utility>

#include "core/TWKCenter.hpp"
#include "core/TWKPrefs.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyService.hpp"
#include "crossproject_shared/TWKCtlContract.h"
#include "platform/defaults.hpp"
#include "platform/desktop_proxy.hpp"
#include "platform/format.hpp"
#include "quarvel/QVLog.hpp"

using platform::ErrorPtr;
using platform::Value;
namespace json = platform::json;

namespace {

// Handed to the desktop proxy functions as their log callback. The text goes in as an argument and
// not as the format, so braces in it are not read as placeholders.
void logDesktopProxy(int32_t level, std::string_view text) { QVLog(level, "{}", text); }

// No reply, an absent key and a JSON null all give nullopt, so the wrappers have a single "no
// value" case. On an error sendWrapped has already cleared the reply, so everything read through
// here is then empty.
std::optional<Value> member(const std::optional<Value>& reply, std::string_view key) {
    if (!reply) return std::nullopt;
    const Value* found = json::find(*reply, key);
    if (found == nullptr || found->is_null()) return std::nullopt;
    return *found;
}

// A value of another type counts as absent, while an empty array is still returned: callers can
// tell "no list" from "a list with nothing in it".
std::optional<Value> arrayMember(const std::optional<Value>& reply, std::string_view key) {
    std::optional<Value> value = member(reply, key);
    if (!value || !value->is_array()) return std::nullopt;
    return value;
}

std::optional<std::string> stringMember(const std::optional<Value>& reply, std::string_view key) {
    std::optional<Value> value = member(reply, key);
    return value ? json::asString(*value) : std::nullopt;
}

// Starts from an explicit object, so even an empty entry list gives an object and not null. If a
// key is given twice, the later entry wins.
Value object(std::initializer_list<std::pair<std::string_view, Value>> entries) {
    Value dict = Value::object();
    for (const auto& [key, value] : entries) dict[std::string(key)] = value;
    return dict;
}

}  // namespace

namespace {

// Counts one reply as in flight until its callback has run, or until the callback is dropped unrun.
class InflightToken {
public:
    // The count goes up when the token is made, which sendWrapped does before sending. A waiter
    // therefore cannot see zero between the sending of a command and its reply.
    InflightToken(std::mutex& m, std::condition_variable& cv, int& count) : m_(m), cv_(cv), count_(count) {
        std::lock_guard g(m_);
        ++count_;
    }
    ~InflightToken() { release(); }
    InflightToken(const InflightToken&) = delete;
    InflightToken& operator=(const InflightToken&) = delete;
    // May be called more than once: the exchange lets only the first call lower the count, so the
    // explicit release after a callback and the later destructor count as one. With two replies in
    // flight the first release leaves 1 and wakes nobody, the second reaches 0 and notifies.
    // Notifying under the mutex keeps the waiter from going on before notify_all is done.
    void release() {
        if (released_.exchange(true)) return;
        std::lock_guard g(m_);
        if (--count_ == 0) cv_.notify_all();
    }

private:
    // These refer to members of the centre, so the centre must outlive an unreleased token. Once
    // released, a token returns at the flag and no longer touches them.
    std::mutex& m_;
    std::condition_variable& cv_;
    int& count_;
    std::atomic<bool> released_{false};
};

}  // namespace

// Common path of all command wrappers. Without a wait it sends and returns true at once; with one
// it blocks, and returns true if the callback ran here on the calling thread, or false if the
// request was still open when the time ran out. The callback must hold a function, since it is
// called unchecked.
bool TWKCenter::sendWrapped(const TWKCtlCommandContract& command, std::optional<Value> data, ReplyCallback cb,
                            std::optional<double> wait) {
    auto token = std::make_shared<InflightToken>(inflightMutex_, inflightIdle_, inflight_);
    // Shared by the waiting thread and a late reply: only one of them runs it.
    auto deliver = std::make_shared<const TWKCtl::Callback>(
        [cb = std::move(cb), token](ErrorPtr error, std::optional<Value> reply) {
            // An error discards any data that came with it, so callbacks get one or the other. The
            // wrappers then fall back to their defaults, such as version 0 or state 0.
            if (error) reply.reset();
            cb(std::move(error), std::move(reply));
            // Released only after the callback has returned, because callbacks use the centre.
            // Releasing explicitly also means that leftover copies of the closure do not hold up
            // the count.
            token->release();
        });
    auto late = [deliver](ErrorPtr error, std::optional<Value> reply) { (*deliver)(std::move(error), std::move(reply)); };
    // Null stands for a command without arguments, which differs from an empty object. The pointer
    // leads into the local data and is valid only during this call.
    const Value* dict = data ? &*data : nullptr;
    if (!wait) {
        appSide_.sendCommand(command, dict, std::move(late));
        return true;
    }
    std::optional<TWKCtl::Result> result = appSide_.sendCommandSync(command, dict, *wait, std::move(late));
    // The time ran out, and the late callback now owns the delivery. Delivering here as well would
    // run the caller's callback twice.
    if (!result) return false;
    (*deliver)(std::move(result->first), std::move(result->second));
    return true;
}

// Must not be called from inside a wrapper's callback: that callback's own token is released only
// after it returns, so the count could never reach zero.
void TWKCenter::waitForInflightReplies() {
    std::unique_lock lock(inflightMutex_);
    inflightIdle_.wait(lock, [this] { return inflight_ == 0; });
}

void TWKCenter::ctlGetStatusWithCB(ReplyCallback cb) {
    sendWrapped(TWKCtlCommand(kTWKCtlCommandGetStatus), Value::object(), std::move(cb));
}

void TWKCenter::ctlSetAppBundlePath(const std::string& path, ErrorCallback cb) {
    sendWrapped(TWKCtlCommand(kTWKCtlCommandSetAppBundlePath), object({{kTWKCtlArgPath, path}}),
                [cb = std::move(cb)](ErrorPtr error, std::optional<Value>) { cb(std::move(error)); });
}

bool TWKCenter::ctlGetInstalledHelperVersionWithCB(std::function<void(ErrorPtr, int64_t)> cb, std::optional<double> wait) {
    return sendWrapped(
        TWKCtlCommand(kTWKCtlCommandGetVersion), std::nullopt,
        [cb = std::move(cb)](ErrorPtr error, std::optional<Value> reply) {
            std::optional<Value> version = member(reply, kTWKCtlReplyVersion);
            // Version 0 covers an error, a missing field and a value that is not an integer; the
            // error tells the first case from the others.
            cb(std::move(error), version ? json::asInt(*version).value_or(0) : 0);
        },
        wait);
}

void TWKCenter::ctlGetClientsWithCB(ReplyCallback cb) {
    sendWrapped(TWKCtlCommand(kTWKCtlCommandGetClients), std::nullopt, [cb = std::move(cb)](ErrorPtr error, std::optional<Value> reply) {
        // Passes on whatever non-null value the helper gave, without the array check that the set,
        // interface and UUID lists get.
        cb(std::move(error), member(reply, kTWKCtlReplyClients));
    });
}

void TWKCenter::ctlTestBroadcastWithCB(ErrorCallback cb) {
    sendWrapped(TWKCtlCommand(kTWKCtlCommandTestBroadcast), std::nullopt,
                [cb = std::move(cb)](ErrorPtr error, std::optional<Value>) { cb(std::move(error)); });
}

bool TWKCenter::ctlDisconnectAllWithCB(ErrorCallback cb, std::optional<double> wait) {
    // The helper drops its proxy records whatever it answers, so the desktop goes back as well.
    return sendWrapped(
        TWKCtlCommand(kTWKCtlCommandDisconnectAll), std::nullopt,
        [this, cb = std::move(cb)](ErrorPtr error, std::optional<Value>) {
            // The error is not looked at, so the desktop is restored even when the command failed.
            // This comes before the callback, so the caller's next step starts with the desktop
            // already handled.
            platform::desktop_proxy::didRestoreProxies(desktopProxy(), logDesktopProxy);
            cb(std::move(error));
        },
        wait);
}

void TWKCenter::ctlGetSetIDsWithCB(std::function<void(ErrorPtr, std::optional<Value>, std::optional<Value>)> cb) {
    sendWrapped(TWKCtlCommand(kTWKCtlCommandGetNWSetIDs), std::nullopt, [cb = std::move(cb)](ErrorPtr error, std::optional<Value> reply) {
        cb(std::move(error), arrayMember(reply, kTWKCtlReplySets), member(reply, kTWKCtlReplyCurrentSet));
    });
}

void TWKCenter::ctlGetInterfaceIDsForSetIDs(const std::optional<Value>& setIDs, ReplyCallback cb) {
    std::optional<Value> data;
    // Anything but an array is left out, and the command then goes without arguments.
    if (setIDs && setIDs->is_array()) data = object({{kTWKCtlArgSetIDs, *setIDs}});
    sendWrapped(TWKCtlCommand(kTWKCtlCommandGetNWInterfaceIDs), std::move(data),
                [cb = std::move(cb)](ErrorPtr error, std::optional<Value> reply) {
                    cb(std::move(error), arrayMember(reply, kTWKCtlReplyInterfaceIDs));
                });
}

bool TWKCenter::ctlSetProxyConfig(const Value& config, const std::optional<Value>& interfaces, ErrorCallback cb,
                                  std::optional<double> wait) {
    Value data = object({{kTWKCtlNetArgProxyConfig, config}});
    // An absent list leaves the key out, while an empty list is sent as such, so the two reach the
    // helper as different requests.
    if (interfaces) data[std::string(kTWKCtlNetArgInterfaceIDs)] = *interfaces;
    return sendWrapped(
        TWKCtlCommand(kTWKCtlCommandSetProxyConfig), std::move(data),
        [this, config, cb = std::move(cb)](ErrorPtr error, std::optional<Value>) {
            // Has to come before the callback, which moves the error away; afterwards a failed
            // change would look like a success here. The config is captured by value because the
            // reply may arrive after the caller's own copy is gone.
            platform::desktop_proxy::didSetProxyConfig(desktopProxy(), config, error, logDesktopProxy);
            cb(std::move(error));
        },
        wait);
}

void TWKCenter::ctlGetDNSForInterfaces(const std::optional<Value>& interfaces, ReplyCallback cb) {
    Value data = Value::object();
    if (interfaces) data[std::string(kTWKCtlNetArgInterfaceIDs)] = *interfaces;
    sendWrapped(TWKCtlCommand(kTWKCtlCommandGetDNS), std::move(data), std::move(cb));
}

bool TWKCenter::ctlSetDNS(const Value& settings, ErrorCallback cb, std::optional<double> wait) {
    return sendWrapped(
        TWKCtlCommand(kTWKCtlCommandSetDNS), object({{kTWKCtlNetArgDNSSettings, settings}}),
        [cb = std::move(cb)](ErrorPtr error, std::optional<Value>) { cb(std::move(error)); }, wait);
}

bool TWKCenter::ctlRestoreDNSWithCB(ErrorCallback cb, std::optional<double> wait) {
    return sendWrapped(
        TWKCtlCommand(kTWKCtlCommandRestoreDNS), Value::object(),
        [cb = std::move(cb)](ErrorPtr error, std::optional<Value>) { cb(std::move(error)); }, wait);
}

bool TWKCenter::ctlOpenVPNStopFlags(uint32_t flags, std::function<void(ErrorPtr, uint64_t)> cb,
                                    std::optional<double> wait) {
    return sendWrapped(
        TWKCtlCommand(kTWKCtlCommandOpenVPNStop), object({{kTWKCtlArgFlags, flags}}),
        [cb = std::move(cb)](ErrorPtr error, std::optional<Value> reply) {
            std::optional<Value> stopped = member(reply, kTWKCtlReplyStoppedFlags);
            // 0 flags can mean that nothing was stopped, that the reply lacked the field or that
            // the request failed, so callers need to check the error first.
            cb(std::move(error), stopped ? json::asUInt(*stopped).value_or(0) : 0);
        },
        wait);
}

// The timeout is sent to the helper, while the wait only limits how long this caller blocks. With
// a wait of 10 and no reply after ten seconds, this returns false and the callback still gets the
// result when it comes.
bool TWKCenter::ctlConnectOpenVPNWithConfString(const std::optional<std::string>& confString, double timeout,
                                                const std::optional<std::string>& stunnelHost, int64_t stunnelPort,
                                                bool killSwitchTrigger,
                                                std::function<void(ErrorPtr, int32_t, std::optional<std::string>)> cb,
                                                std::optional<double> wait) {
    Value data = Value::object();
    // The configuration and the stunnel host are left out when absent; the stunnel port, the
    // timeout and the kill switch flag are sent in every case.
    if (confString) data[std::string(kTWKCtlArgConfStr)] = *confString;
    data[std::string(kTWKCtlArgTimeout)] = timeout;
    if (stunnelHost) data[std::string(kTWKCtlArgStunnelHost)] = *stunnelHost;
    data[std::string(kTWKCtlArgStunnelPort)] = stunnelPort;
    data[std::string(kTWKCtlArgKillSwitchTrigger)] = killSwitchTrigger;
    return sendWrapped(
        TWKCtlCommand(kTWKCtlCommandConnectOpenVPN), std::move(data),
        [cb = std::move(cb)](ErrorPtr error, std::optional<Value> reply) {
            std::optional<Value> state = member(reply, kTWKCtlReplyState);
            cb(std::move(error), state ? json::asInt32(*state).value_or(0) : 0, stringMember(reply, kTWKCtlReplyUUID));
        },
        wait);
}

void TWKCenter::ctlDisconnectOpenVPNWithCB(ErrorCallback cb) {
    sendWrapped(TWKCtlCommand(kTWKCtlCommandDisconnectOpenVPN), std::nullopt,
                [cb = std::move(cb)](ErrorPtr error, std::optional<Value>) { cb(std::move(error)); });
}

void TWKCenter::ctlGetOpenVPNUUIDsWithCB(ReplyCallback cb) {
    sendWrapped(TWKCtlCommand(kTWKCtlCommandGetOpenVPNUUIDs), std::nullopt,
                [cb = std::move(cb)](ErrorPtr error, std::optional<Value> reply) {
                    cb(std::move(error), arrayMember(reply, kTWKCtlReplyUUIDs));
                });
}

void TWKCenter::ctlKillSwitch(std::optional<bool> onOff, ReplyCallback cb) {
    Value data = Value::object();
    // There are three requests here: on, off, and one without the key, which names no wanted
    // state. The whole reply goes to the callback.
    if (onOff) data[std::string(kTWKCtlArgOnOff)] = *onOff;
    sendWrapped(TWKCtlCommand(kTWKCtlCommandKillSwitch), std::move(data), std::move(cb));
}

bool TWKCenter::ctlSetIPv6Mode(int32_t mode, const std::optional<QVIPAddress>& address,
                               const std::optional<QVIPAddress>& gateway, ErrorCallback cb, std::optional<double> wait) {
    // The addresses of the known servers of this type go along whatever the mode is. Servers
    // without an IP are skipped, and the list is sent even when it ends up empty.
    Value ips = Value::array();
    for (const TWKProxyServerPtr& server : store().orderedProxiesOfTypeMask(TWKProxyTypeTarnwick)) {
        if (std::optional<std::string> ip = server->IP()) ips.push_back(*ip);
    }
    Value data = Value::object();
    data[std::string(kTWKCtlNetArgTarnwickIPs)] = std::move(ips);
    // The mode travels as an unsigned number, so -1 would go out as 4294967295.
    data[std::string(kTWKCtlNetArgIPv6Mode)] = static_cast<uint32_t>(mode);
    if (address) data[std::string(kTWKCtlNetArgIPv6Address)] = address->description();
    if (gateway) data[std::string(kTWKCtlNetArgIPv6Gateway)] = gateway->description();
    return sendWrapped(
        TWKCtlCommand(kTWKCtlCommandSetIPv6), std::move(data),
        [cb = std::move(cb)](ErrorPtr error, std::optional<Value>) { cb(std::move(error)); }, wait);
}

void TWKCenter::ctlMasterInstallWithCB(ErrorCallback cb) {
    sendWrapped(TWKCtlCommand(kTWKCtlCommandMasterInstall), std::nullopt,
                [cb = std::move(cb)](ErrorPtr error, std::optional<Value>) { cb(std::move(error)); });
}

void TWKCenter::ctlMasterRemoveWithCB(ErrorCallback cb) {
    sendWrapped(TWKCtlCommand(kTWKCtlCommandMasterRemove), std::nullopt,
                [cb = std::move(cb)](ErrorPtr error, std::optional<Value>) { cb(std::move(error)); });
}

// Pushes.

void TWKCenter::ctlGotCommandFromServerWithDict(TWKCtl* ctl, const std::string& command,
                                                const std::optional<Value>& dict) {
    // Pushes from any other link are ignored. An absent dictionary becomes an empty object, so the
    // handler can look up keys without checking for it.
    if (ctl != &appSide_) return;
    _handleCommandFromCtl(command, dict ? *dict : Value::object());
}

void TWKCenter::_handleCommandFromCtl(const std::string& command, const Value& dict) {
    if (command == kTWKCtlPushOpenVPNLine) {
        if (TWKCenterDelegate* d = delegate()) {
            d->centerVPNUUIDGotLine(this, json::asString(dict, kTWKCtlPushKeyUUID), json::asString(dict, kTWKCtlPushKeyLine));
        }
    } else if (command == kTWKCtlPushOpenVPNStatusUpdate) {
        // A push without a readable status is recorded as status 0.
        const int32_t status = json::asInt32(dict, kTWKCtlPushKeyStatus).value_or(0);
        recordStatusPush(json::asString(dict, kTWKCtlPushKeyUUID), status);
    } else if (command == kTWKCtlPushOpenVPNDrop) {
        QVLog(4, "Got unexpected disconnection for VPN UUID {}.",
              QVLogSafe(json::asString(dict, kTWKCtlPushKeyUUID).value_or("(null)")));
        // Starts a connection change with no server chosen, and without a callback, since no
        // caller waits for the outcome of a push.
        switchToProxy(nullptr, nullptr);
    } else if (command == kTWKCtlPushKillSwitchChanged) {
        // A missing flag counts as off. The serial mutex below stays locked while observers are
        // told, so an observer must not feed another kill switch push into this method on the same
        // thread.
        const bool on = json::asBool(dict, kTWKCtlArgOnOff).value_or(false);
        QVLog(on ? 4 : 2, "Notified of kill switch change to: {}", on ? "ON" : "OFF");
        // One push at a time from the comparison to the announcement, so equal pushes announce once.
        std::lock_guard serial(killSwitchMutex_);
        if (killSwitchTripped() != on) {
            willChange("killSwitchTripped");
            {
                // Covers the write alone. Observers are told with mutex_ free, so they can read
                // the centre's properties.
                std::lock_guard g(mutex_);
                killSwitchTripped_ = on;
            }
            didChange("killSwitchTripped");
        }
    } else if (command == kTWKCtlPushBroadcast) {
        if (TWKCenterDelegate* d = delegate()) d->centerBroadcast(this, json::asString(dict, kTWKCtlPushKeyLine));
    } else {
        QVLog(8, "ERR: Unexpected command {}", QVLogSafe(command));
    }
}

// Works in two passes: the proxy settings fill the http, https and socks slots, then the running
// instances are searched for a VPN service. The result is null when nothing enabled or running
// matches a server in the collection.
TWKProxyServicePtr TWKCenter::_proxyServiceForStatus(const Value& status) const {
    TWKProxyServicePtr http, https, socks, vpn;
    if (const Value* conf = json::find(status, kTWKCtlStatusProxyConf); conf != nullptr && conf->is_object()) {
        for (const auto& item : conf->items()) {
            uint32_t type = 0;
            TWKProxyServicePtr* slot = nullptr;
            if (item.key() == "http") {
                type = TWKServiceTypeHTTPProxy;
                slot = &http;
            } else if (item.key() == "https") {
                // Looks up the same service type as "http", but keeps its own slot so that it can
                // take precedence in the final choice.
                type = TWKServiceTypeHTTPProxy;
                slot = &https;
            } else if (item.key() == "socks") {
                type = TWKServiceTypeSOCKS;
                slot = &socks;
            } else {
                continue;
            }
            if (!json::asBool(item.value(), "enable").value_or(false)) continue;
            std::optional<std::string> host = json::asString(item.value(), "server");
            if (!host) continue;
            // A host the collection does not know leaves the slot empty, and the choice falls to
            // the next kind. With SOCKS enabled on an unknown host and HTTP on a known server, the
            // result is the HTTP service.
            if (TWKProxyServerPtr server = store().proxyWithHostnameOrIP(*host)) {
                if (TWKProxyServicePtr service = server->serviceForType(type)) *slot = service;
            }
        }
    }
    if (const Value* instances = json::find(status, kTWKCtlStatusInstances); instances != nullptr && instances->is_object()) {
        for (const auto& item : instances->items()) {
            const Value* remotes = json::find(item.value(), kTWKCtlStatusInstanceRemotes);
            if (remotes == nullptr || !remotes->is_array() || remotes->empty()) continue;
            std::vector<std::string> hosts;
            for (const Value& remote : *remotes) {
                if (auto text = json::asString(remote)) hosts.push_back(*text);
            }
            auto contains = [&](const std::optional<std::string>& text) {
                // A server without a hostname or IP gives no text here and so cannot match by it.
                return text && std::find(hosts.begin(), hosts.end(), *text) != hosts.end();
            };
            // The first server in collection order that matches and offers OpenVPN wins. One that
            // matches without offering it is passed over and the search goes on.
            for (const TWKProxyServerPtr& server : store().orderedProxies()) {
                if (!contains(server->hostname()) && !contains(server->IP())) continue;
                if (TWKProxyServicePtr service = server->serviceForType(TWKServiceTypeOpenVPN)) {
                    vpn = service;
                    break;
                }
            }
            // The first instance with a match decides; later instances are not examined.
            if (vpn) break;
        }
    }
    // Order of precedence when several are active: a status with a matched VPN and a matched SOCKS
    // proxy reports the VPN.
    if (vpn) return vpn;
    if (socks) return socks;
    if (https) return https;
    return http;
}

// Builds a complete description from the dictionary and swaps it in whole, so fields missing from
// the dictionary do not keep their values from the former state. Call it without holding mutex_,
// which is locked further down.
void TWKCenter::populateStateFromCtlDictionary(const Value& dict) {
    auto state = std::make_shared<TWKMutableNetworkStateDescription>();
    state->setIPv6Mode(json::asInt32(dict, "IPv6Mode").value_or(0));
    auto ipv6 = [&](std::string_view key) -> std::optional<QVIPAddressIPv6> {
        std::optional<QVIPAddress> address = QVIPAddress::addressWithString(json::asString(dict, key));
        // Unparsable text and IPv4 addresses both become "no address", so the native IPv6 form is
        // read only from an IPv6 address.
        if (!address || !address->isIPv6()) return std::nullopt;
        return QVIPAddressIPv6(address->nativeAddress6());
    };
    state->setIPv6Address(ipv6("IPv6Address"));
    state->setIPv6Gateway(ipv6("IPv6Gateway"));
    if (const Value* dns = json::find(dict, kTWKCtlStatusDNSSettings)) {
        // Without a server array the description keeps its initial DNS value; an empty array sets
        // an empty list.
        if (const Value* servers = json::find(*dns, kTWKDNSSettingsServers); servers != nullptr && servers->is_array()) {
            std::vector<std::string> list;
            for (const Value& server : *servers) {
                if (auto text = json::asString(server)) list.push_back(*text);
            }
            state->setDNSServers(std::move(list));
        }
    }
    state->setProxy(_proxyServiceForStatus(dict));

    // Reads the enable flags alone, so the stored connection mode follows the helper's settings
    // even if their host matches no known server.
    auto enabled = [&](std::string_view key) {
        const Value* conf = json::find(dict, kTWKCtlStatusProxyConf);
        const Value* entry = conf != nullptr ? json::find(*conf, key) : nullptr;
        return entry != nullptr && json::asBool(*entry, "enable").value_or(false);
    };
    // HTTP is tested first, so with both HTTP and SOCKS enabled the HTTP mode is stored. With
    // neither enabled, as with a VPN alone, the preference stays as it was.
    if (enabled("http") || enabled("https")) {
        defaults().setInteger(kTWKPrefsConnMode, TWKConnModeHTTPProxy);
    } else if (enabled("socks")) {
        defaults().setInteger(kTWKPrefsConnMode, TWKConnModeSOCKS);
    }

    TWKNetworkStateDescriptionPtr active = state->copy();
    // All three changes are opened before the write and closed after it in reverse order, so an
    // observer told of one of them finds the other two already updated.
    willChange("activeSpec");
    willChange("standbySpec");
    willChange("state");
    {
        // One lock for the three writes: a reader holding mutex_ cannot see the ready state
        // together with the former description. The standby description is dropped, and the error
        // code is left untouched.
        std::lock_guard g(mutex_);
        activeSpec_ = std::move(active);
        standbySpec_ = nullptr;
        state_ = TWKCenterStateReady;
    }
    didChange("state");
    didChange("standbySpec");
    didChange("activeSpec");
}
