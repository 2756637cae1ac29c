/*
 * Keeps the settings of one OpenVPN service and turns them into OpenVPN configuration text, one
 * text for each connection plan. Scalar settings live in the inherited settings dictionary, while
 * the mode, manual remotes, native text and port source are members guarded by openVPNMutex_. The
 * stunnel mode and the proto setting together fix how many plans exist, and a plan index then
 * picks the transport and whether the connection goes through a local relay. Generation checks the
 * host, port and option values it inserts, joins the lines and passes the whole text through
 * TWKOpenVPNConfigCheck before returning it. In native mode the stored text is returned instead,
 * except for Tarnwick servers.
 */
#include "core/TWKProxyServiceOpenVPN.hpp"

#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <utility>

#include "core/LXSecurity.hpp"
#include "core/TWKPKI.hpp"
#include "core/TWKPrefs.hpp"
#include "core/TWKProxyServer.hpp"
#include "crossproject_shared/TWKCtlContract.h"
#include "crossproject_shared/TWKErrors.hpp"
#include "crossproject_shared/TWKOpenVPNConfigCheck.h"
#include "platform/defaults.hpp"
#include "platform/format.hpp"
#include "platform/hostname.hpp"
#include "quarvel/QVIPAddress.hpp"
#include "quarvel/QVLog.hpp"

using platform::Value;
namespace json = platform::json;

namespace {

constexpr int32_t kLevelDebug = 1;
constexpr int32_t kLevelWarning = 4;
constexpr int32_t kLevelError = 8;
constexpr uint64_t kMaxPort = 65535;
constexpr uint64_t kDefaultUDPPort = 1194;
constexpr uint64_t kDefaultTCPPort = 443;
constexpr int64_t kMaxVerb = 11;
constexpr size_t kMaxResolvRetryDigits = 7;
constexpr size_t kMaxDevUnitDigits = 3;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Both bounds are inclusive, and a minimum of 0 lets the empty string pass, which isValidDev
// relies on for a bare "tun".
bool allDigits(std::string_view text, size_t minLength, size_t maxLength) {
    return text.size() >= minLength && text.size() <= maxLength &&
           std::all_of(text.begin(), text.end(), isDigit);
}

// The allow-list's rules for the tokens of each directive.
bool isValidDev(std::string_view dev) {
    // The prefix test must come first: it guarantees three characters, so substr(3) cannot throw.
    // "tun", "tap0" and "tun999" pass, while "tun1000" has four digits and fails.
    if (!dev.starts_with("tun") && !dev.starts_with("tap")) return false;
    return allDigits(dev.substr(3), 0, kMaxDevUnitDigits);
}

bool isValidResolvRetry(std::string_view value) {
    return value == "infinite" || allDigits(value, 1, kMaxResolvRetryDigits);
}

// The two-digit limit keeps the sum at 99 or less, so it cannot overflow. "11" passes, "12" fails,
// and "09" passes as 9.
bool isValidVerb(std::string_view verb) {
    if (!allDigits(verb, 1, 2)) return false;
    int64_t value = 0;
    for (char c : verb) value = value * 10 + (c - '0');
    return value <= kMaxVerb;
}

// Gives none for a value that is not an unsigned number as well as for 0 and 65536, so callers
// have one failure to handle.
std::optional<uint64_t> validPort(const Value& value) {
    std::optional<uint64_t> port = json::asUInt(value);
    if (!port || *port < 1 || *port > kMaxPort) return std::nullopt;
    return port;
}

bool isIPv4Address(std::string_view text) {
    if (!platform::isIPLiteral(text)) return false;
    std::optional<QVIPAddress> address = QVIPAddress::addressWithString(text);
    return address && address->isIPv4();
}

// "<tag>\n<the PEM blocks written again>\n</tag>".
std::string pemGroup(std::string_view tag, const std::string& text) {
    return fmt::format("<{}>\n{}\n</{}>", tag, LXSecurity::PEMFromItems(LXSecurity::extractItemsFromPEMs(text)), tag);
}

// Names the failing field in the error, so the caller can tell which setting stopped the
// generation.
platform::ErrorPtr invalid(std::string_view field) {
    return TWKErrors::errorWithCode(TWKErrorCode::unable_to_make_proxy_from_spec, std::string(field));
}

std::vector<Value> copiesOf(const Value& array) {
    std::vector<Value> copies;
    for (const Value& element : array) copies.push_back(element);
    return copies;
}

}  // namespace

// The stunnel mode and stunnel port get no default here, so stunnelPort() gives none on a new
// service until one is set.
TWKProxyServiceOpenVPN::TWKProxyServiceOpenVPN() {
    // Settings are never changed in place, so every new service can share one default dictionary.
    static const std::shared_ptr<const Value> defaults = [] {
        Value conf = Value::object();
        conf[kTWKOpenVPNClient] = true;
        conf[kTWKOpenVPNAutoRemote] = true;
        conf[kTWKOpenVPNPort] = uint64_t{1194};
        conf[kTWKOpenVPNDev] = "tun";
        conf[kTWKOpenVPNProto] = "udp";
        conf[kTWKOpenVPNCipher] = "auto";
        conf[kTWKOpenVPNResolvRetry] = "infinite";
        conf[kTWKOpenVPNNobind] = true;
        conf[kTWKOpenVPNPersistKey] = true;
        conf[kTWKOpenVPNPersistTun] = true;
        conf[kTWKOpenVPNCompLzo] = true;
        conf[kTWKOpenVPNVerb] = "3";
        return std::make_shared<const Value>(std::move(conf));
    }();
    setInitialConfDict(defaults);
}

// A service without a server reports no IPv6 support.
bool TWKProxyServiceOpenVPN::supportsIPv6() const {
    TWKProxyServerPtr server = parent();
    return server != nullptr && (server->IPv6Support() & TWKIPv6SupportOpenVPN) != 0;
}

// The base class reads first, and if it refuses, the mode and remotes stay as they were. A missing
// or non-array "remotes" becomes an empty list rather than none, so a service that has been read
// writes "remotes" back even when the input had none.
bool TWKProxyServiceOpenVPN::readJSONDict(const Value& dict, Value* owned) {
    if (!TWKProxyServicePKI::readJSONDict(dict, owned)) return false;
    std::lock_guard lock(openVPNMutex_);
    configurationMode_ = static_cast<int32_t>(json::asInt(dict, "configuration_mode").value_or(0));
    const Value* remotes = json::find(dict, "remotes");
    remotes_ = remotes != nullptr && remotes->is_array() ? copiesOf(*remotes) : std::vector<Value>{};
    return true;
}

void TWKProxyServiceOpenVPN::addJSONEntries(Value& dict) const {
    TWKProxyServicePKI::addJSONEntries(dict);
    std::lock_guard lock(openVPNMutex_);
    // None and an empty list differ here: none leaves the key out, an empty list is written as an
    // empty array.
    if (remotes_.has_value()) dict["remotes"] = Value(*remotes_);
    // Going through uint32_t keeps a negative mode within 32 bits: -1 is written as 4294967295,
    // not as a 64-bit value, and readJSONDict narrows it back to -1.
    dict["configuration_mode"] = static_cast<uint64_t>(static_cast<uint32_t>(configurationMode_));
}

int32_t TWKProxyServiceOpenVPN::configurationMode() const {
    std::lock_guard lock(openVPNMutex_);
    return configurationMode_;
}

void TWKProxyServiceOpenVPN::setConfigurationMode(int32_t mode) {
    // Both notifications stay outside the lock. The mutex is not recursive, so a handler that read
    // configurationMode() on this thread while it was held would lock it twice.
    willChange("configurationMode");
    {
        std::lock_guard lock(openVPNMutex_);
        configurationMode_ = mode;
    }
    didChange("configurationMode");
}

// In automatic mode the result is a list even without a server, though then an empty one; none can
// only come from the manual list. The host name goes before the IP, and that order carries over to
// the remote lines, which OpenVPN tries in turn. The port is copied unchecked, as its range is
// tested during generation.
std::optional<std::vector<Value>> TWKProxyServiceOpenVPN::remotes() const {
    if (!auto_remote()) return manualRemotes();
    std::vector<Value> automatic;
    TWKProxyServerPtr server = parent();
    const std::optional<uint64_t> remotePort = port();
    auto add = [&](const std::optional<std::string>& host) {
        if (!host.has_value() || host->empty()) return;
        Value remote = Value::object();
        remote["host"] = *host;
        if (remotePort.has_value()) remote["port"] = *remotePort;
        automatic.push_back(std::move(remote));
    };
    if (server != nullptr) {
        add(server->hostname());
        add(server->IP());
    }
    return automatic;
}

void TWKProxyServiceOpenVPN::setRemotes(std::optional<std::vector<Value>> remotes) {
    willChange("remotes");
    {
        std::lock_guard lock(openVPNMutex_);
        remotes_ = std::move(remotes);
    }
    didChange("remotes");
}

std::optional<std::vector<Value>> TWKProxyServiceOpenVPN::manualRemotes() const {
    std::lock_guard lock(openVPNMutex_);
    return remotes_;
}

void TWKProxyServiceOpenVPN::setAuto_remote(bool value) {
    if (value == auto_remote()) return;
    if (!value) {
        QVLog(kLevelDebug, "Setting proxy to manual remotes. Applying last auto-remote servers to manual.");
        // The automatic list has to be read before the flag is cleared, because afterwards
        // remotes() would return the old manual list. Switching back to automatic leaves the
        // manual list stored, but the next switch to manual overwrites it.
        std::optional<std::vector<Value>> automatic = remotes();
        setBoolSetting(kTWKOpenVPNAutoRemote, false);
        setRemotes(std::move(automatic));
        return;
    }
    setBoolSetting(kTWKOpenVPNAutoRemote, true);
}

// No range check is made here: a stored 70000 is returned as it is and is only refused when the
// text is generated.
std::optional<uint64_t> TWKProxyServiceOpenVPN::port() const {
    Value value = configValueForKey(kTWKOpenVPNPort);
    if (value.is_null()) return std::nullopt;
    return json::asUInt(value);
}

void TWKProxyServiceOpenVPN::setPort(std::optional<uint64_t> port) {
    setConfigValue(port.has_value() ? Value(*port) : Value(), kTWKOpenVPNPort);
}

void TWKProxyServiceOpenVPN::setCipher(std::optional<std::string> cipher) {
    if (cipher.has_value()) {
        const char* blanks = " \t\n\r\v\f";
        size_t first = cipher->find_first_not_of(blanks);
        // An all-blank string must be caught here, since substr with npos as its start would
        // throw. For " AES-256-CBC\n", first is 1 and the last non-blank index is 11, which keeps
        // 11 characters.
        if (first == std::string::npos) {
            cipher.reset();
        } else {
            *cipher = cipher->substr(first, cipher->find_last_not_of(blanks) - first + 1);
        }
    }
    setStringSetting(kTWKOpenVPNCipher, std::move(cipher));
}

// For a Tarnwick server the mode comes from the user defaults, so a value stored with
// setStunnelMode() has no effect on it. A negative default turns into a huge unsigned number,
// which effectiveStunnelMode() then replaces with its fallback.
uint64_t TWKProxyServiceOpenVPN::stunnelMode() const {
    TWKProxyServerPtr server = parent();
    if (server != nullptr && server->proxyType() == TWKProxyTypeTarnwick) {
        return static_cast<uint64_t>(platform::Defaults::standard().integerForKey(kTWKPrefsStunnelMode));
    }
    return portSetting(kTWKOpenVPNStunnelMode);
}

std::optional<uint64_t> TWKProxyServiceOpenVPN::stunnelPort() const {
    Value value = configValueForKey(kTWKOpenVPNStunnelPort);
    if (value.is_null()) return std::nullopt;
    return json::asUInt(value);
}

void TWKProxyServiceOpenVPN::setStunnelPort(std::optional<uint64_t> port) {
    setConfigValue(port.has_value() ? Value(*port) : Value(), kTWKOpenVPNStunnelPort);
}

uint64_t TWKProxyServiceOpenVPN::effectiveStunnelMode() const {
    const uint64_t mode = stunnelMode();
    if (mode <= TWKStunnelModeOnly) return mode;
    TWKProxyServerPtr server = parent();
    const uint64_t fallback = server != nullptr && server->proxyType() == TWKProxyTypeTarnwick
                                  ? TWKStunnelModeLastFallback
                                  : TWKStunnelModeNever;
    // The cast back to signed makes a negative default show in the log as it was entered, such as
    // -1.
    QVLog(kLevelWarning, "Invalid stunnel mode {}; using {}", static_cast<int64_t>(mode), fallback);
    return fallback;
}

// A fixed transport needs one direct plan; any other proto value, or none, needs two, UDP and then
// TCP. LastFallback adds a stunnel plan at the end, and Only leaves just that one. With proto
// unset and LastFallback, the plans are 0 UDP, 1 TCP and 2 stunnel.
uint64_t TWKProxyServiceOpenVPN::numberOfConnectionPlans() const {
    const uint64_t mode = effectiveStunnelMode();
    const std::optional<std::string> transport = proto();
    const bool fixed = transport == "tcp" || transport == "udp";
    switch (mode) {
        case TWKStunnelModeNever: return fixed ? 1 : 2;
        case TWKStunnelModeLastFallback: return fixed ? 2 : 3;
        default: return 1;
    }
}

void TWKProxyServiceOpenVPN::setStunnelPortSource(StunnelPortSource source) {
    std::lock_guard lock(openVPNMutex_);
    stunnelPortSource_ = std::move(source);
}

// Works in stages: check the plan index, make sure of the account's key and certificate, settle
// transport and relay target, collect the lines, then check the joined text. The output pointers
// may be null. They are cleared at the start and on each failure and filled only at the end, so a
// failed call never leaves a relay target behind.
std::optional<std::string> TWKProxyServiceOpenVPN::generateNativeConfStringForPlan(
    uint64_t plan, std::optional<std::string>* retStunnelHost, int64_t* retStunnelPort,
    platform::ErrorPtr* retErr) const {
    if (retStunnelHost != nullptr) retStunnelHost->reset();
    if (retStunnelPort != nullptr) *retStunnelPort = -1;
    auto fail = [&](platform::ErrorPtr error) -> std::optional<std::string> {
        if (retStunnelHost != nullptr) retStunnelHost->reset();
        if (retStunnelPort != nullptr) *retStunnelPort = -1;
        platform::setError(retErr, std::move(error));
        return std::nullopt;
    };

    const uint64_t planCount = numberOfConnectionPlans();
    if (plan >= planCount) return fail(TWKErrors::errorWithCode(TWKErrorCode::plan_index_too_high));

    // The account's identity, whatever the server's kind.
    TWKPKI& pki = TWKPKI::sharedPKI();
    pki.updateCertsAsNeeded();
    auto [accountKey, accountCert] = pki.keyAndCert();
    QVLog(kLevelDebug, "PKI verification: {}", TWKPKIStatusString(pki.verify()));
    if (!accountKey || !accountCert) {
        // One synchronous certificate request is made when the key or certificate is missing, so
        // the call can block here. Its failure is only logged; what decides is whether both are
        // present when read again. Without them generation fails even for a server that uses its
        // own cert() and key().
        platform::ErrorPtr error;
        if (!pki.submitCSRSynchronousForce(true, &error)) QVLog(kLevelWarning, "Fetch certificate error: {}", error);
        std::tie(accountKey, accountCert) = pki.keyAndCert();
        if (!accountKey || !accountCert) {
            QVLog(kLevelWarning, "Bailing on generateNativeConfStringRetErr:");
            return fail(TWKErrors::errorWithCode(TWKErrorCode::unspecified));
        }
    }

    TWKProxyServerPtr server = parent();
    const uint64_t mode = effectiveStunnelMode();
    const std::optional<std::string> protoSetting = proto();
    std::string transport;
    if (mode == TWKStunnelModeOnly || protoSetting == "tcp") {
        transport = "tcp";
    } else if (protoSetting == "udp") {
        transport = "udp";
    } else {
        // Without a fixed transport, plan 0 tries UDP and later plans use TCP.
        transport = plan == 0 ? "udp" : "tcp";
    }
    // The stunnel plan is the last index, which in Only mode is plan 0. The count is at least 1,
    // so the subtraction cannot wrap.
    const bool stunnelPlan = mode != TWKStunnelModeNever && plan == planCount - 1;
    std::optional<std::string> stunnelHost;
    int64_t stunnelPortValue = -1;
    if (stunnelPlan) {
        // Overrides the proto setting, since stunnel carries TCP only: with proto "udp" and
        // LastFallback, plan 0 is UDP and plan 1 is TCP.
        transport = "tcp";
        // The relay connects to the very address the route line keeps outside the tunnel.
        std::optional<std::string> ip = server != nullptr ? server->IP() : std::nullopt;
        // An IPv6 address or a host name will not do, because the route line below pairs the
        // address with an IPv4 netmask.
        if (!ip || !isIPv4Address(*ip)) {
            QVLog(kLevelError,
                  "No IP available for server {}. Leaving out route config in ovpn. The connection will likely not "
                  "work.",
                  server);
            return fail(invalid("server IP"));
        }
        stunnelHost = ip;
        StunnelPortSource source;
        {
            // The source is copied under the lock and called after its release, so a callback that
            // uses this service cannot deadlock on the mutex.
            std::lock_guard lock(openVPNMutex_);
            source = stunnelPortSource_;
        }
        // The default gives a port from 12000 to 12999.
        stunnelPortValue = source ? source() : static_cast<int64_t>(::random() % 1000 + 12000);
    }

    std::vector<std::string> entries;
    if (client()) entries.emplace_back("client");
    const std::optional<std::vector<Value>> remoteList = remotes();
    if (stunnelPlan) {
        // OpenVPN talks to the relay on this machine, so the listed hosts are not used here; the
        // list only decides whether remote lines are written.
        if (remoteList) {
            entries.push_back(fmt::format("remote 127.0.0.1 {}", TWKStunnelLocalPort));
            entries.push_back(fmt::format("remote localhost {}", TWKStunnelLocalPort));
        }
        // The mask covers this single address, and net_gateway is OpenVPN's name for the gateway
        // that existed before the tunnel. Without the route, the relay's own traffic to the server
        // could be sent into the tunnel it carries.
        entries.push_back(fmt::format("route {} 255.255.255.255 net_gateway", *stunnelHost));
    } else if (remoteList) {
        for (const Value& remote : *remoteList) {
            std::optional<std::string> host = remote.is_object() ? json::asString(remote, "host") : std::nullopt;
            // The host goes into the text unquoted, so one bad entry fails the whole plan instead
            // of being skipped.
            if (!host || !platform::isValidHostOrIPLiteral(*host)) return fail(invalid("remote host"));
            // The default applies only to a remote whose port is absent or null. Automatic remotes
            // carry the port setting when there is one, so with port 1194 a TCP plan also uses
            // 1194, not 443.
            uint64_t remotePort = transport == "udp" ? kDefaultUDPPort : kDefaultTCPPort;
            if (const Value* given = json::find(remote, "port"); given != nullptr && !given->is_null()) {
                std::optional<uint64_t> checked = validPort(*given);
                if (!checked) return fail(invalid("remote port"));
                remotePort = *checked;
            }
            entries.push_back(fmt::format("remote {} {}", *host, remotePort));
        }
    }
    if (std::optional<std::string> value = dev()) {
        if (!isValidDev(*value)) return fail(invalid("dev"));
        entries.push_back("dev " + *value);
    }
    // The setting decides whether the line appears, but the plan decides its value: with proto
    // "auto", plan 0 writes "proto udp".
    if (!configValueForKey(kTWKOpenVPNProto).is_null()) entries.push_back("proto " + transport);
    if (Value value = configValueForKey(kTWKOpenVPNPort); !value.is_null()) {
        std::optional<uint64_t> checked = validPort(value);
        if (!checked) return fail(invalid("port"));
        entries.push_back(fmt::format("port {}", *checked));
    }
    if (std::optional<std::string> value = resolv_retry()) {
        if (!isValidResolvRetry(*value)) return fail(invalid("resolv_retry"));
        entries.push_back("resolv-retry " + *value);
    }
    if (nobind()) entries.emplace_back("nobind");
    if (persist_key()) entries.emplace_back("persist-key");
    if (persist_tun()) entries.emplace_back("persist-tun");
    if (comp_lzo()) entries.emplace_back("comp-lzo");
    if (std::optional<std::string> value = verb()) {
        if (!isValidVerb(*value)) return fail(invalid("verb"));
        entries.push_back("verb " + *value);
    }
    if (platform::Defaults::standard().boolForKey(kTWKPrefsOpenVPNRemoteCertTLS)) {
        entries.emplace_back("remote-cert-tls server");
    }

    const bool ownServer = server != nullptr && server->proxyType() == TWKProxyTypeTarnwick;
    const std::optional<std::string> caText = ca();
    // A Tarnwick server is given the account's certificate and key, other servers those set on the
    // service. Both must switch on the same condition, since a certificate only works with its own
    // private key. The CA comes from the service in both cases.
    const std::optional<std::string> certText = ownServer ? accountCert : cert();
    const std::optional<std::string> keyText = ownServer ? accountKey : key();
    if (caText) entries.push_back(pemGroup("ca", *caText));
    if (certText) entries.push_back(pemGroup("cert", *certText));
    if (keyText) entries.push_back(pemGroup("key", *keyText));

    std::string text;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) text += '\n';
        text += entries[i];
    }
    // The check sees the finished text, including the PEM groups, and its reason is passed on in
    // the error. It must stay ahead of the output assignments below.
    if (std::optional<std::string> reason = TWKOpenVPNConfigCheck(text)) {
        return fail(invalid("configuration check: " + *reason));
    }
    // On a direct plan these still hold no host and -1.
    if (retStunnelHost != nullptr) *retStunnelHost = stunnelHost;
    if (retStunnelPort != nullptr) *retStunnelPort = stunnelPortValue;
    return text;
}

std::optional<std::string> TWKProxyServiceOpenVPN::nativeConfStringForPlan(uint64_t plan,
                                                                           std::optional<std::string>* retStunnelHost,
                                                                           int64_t* retStunnelPort) const {
    TWKProxyServerPtr server = parent();
    const bool ownServer = server != nullptr && server->proxyType() == TWKProxyTypeTarnwick;
    // Native mode ignores the plan index and gives the same text for each plan, or none if no text
    // was set. configurationMode() has released the mutex before the lock below takes it; calling
    // it with the lock held would deadlock.
    if (configurationMode() == TWKOpenVPNConfigurationModeNative && !ownServer) {
        if (retStunnelHost != nullptr) retStunnelHost->reset();
        if (retStunnelPort != nullptr) *retStunnelPort = -1;
        std::lock_guard lock(openVPNMutex_);
        return nativeConfString_;
    }
    platform::ErrorPtr error;
    std::optional<std::string> text = generateNativeConfStringForPlan(plan, retStunnelHost, retStunnelPort, &error);
    // The error goes only to the log; a caller that needs the reason must call
    // generateNativeConfStringForPlan() itself.
    if (!text) QVLog(kLevelWarning, "Unable to generate native OVPN conf string. Error: {}", error);
    return text;
}

void TWKProxyServiceOpenVPN::setNativeConfString(std::optional<std::string> text) {
    // The mode has to be changed before the text is set, or the text is dropped and no
    // notification is sent. Text stored earlier survives a change to Basic mode and is returned
    // again once native mode is back.
    if (configurationMode() == TWKOpenVPNConfigurationModeBasic) {
        QVLog(kLevelError, "Tried to set native ovpn conf string when we were in Basic mode.");
        return;
    }
    willChange("nativeConfString");
    {
        std::lock_guard lock(openVPNMutex_);
        nativeConfString_ = std::move(text);
    }
    didChange("nativeConfString");
}
