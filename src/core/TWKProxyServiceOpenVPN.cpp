#include "core/TWKProxyServiceOpenVPN.hpp"

#include <utility>

#include "core/TWKPrefs.hpp"
#include "core/TWKProxyServer.hpp"
#include "platform/defaults.hpp"
#include "quarvel/QVLog.hpp"

using platform::Value;
namespace json = platform::json;

namespace {

constexpr int32_t kLevelDebug = 1;

std::vector<Value> copiesOf(const Value& array) {
    std::vector<Value> copies;
    for (const Value& element : array) copies.push_back(element);
    return copies;
}

}  // namespace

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

bool TWKProxyServiceOpenVPN::supportsIPv6() const {
    TWKProxyServerPtr server = parent();
    return server != nullptr && (server->IPv6Support() & TWKIPv6SupportOpenVPN) != 0;
}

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
    if (remotes_.has_value()) dict["remotes"] = Value(*remotes_);
    dict["configuration_mode"] = static_cast<uint64_t>(static_cast<uint32_t>(configurationMode_));
}

int32_t TWKProxyServiceOpenVPN::configurationMode() const {
    std::lock_guard lock(openVPNMutex_);
    return configurationMode_;
}

void TWKProxyServiceOpenVPN::setConfigurationMode(int32_t mode) {
    willChange("configurationMode");
    {
        std::lock_guard lock(openVPNMutex_);
        configurationMode_ = mode;
    }
    didChange("configurationMode");
}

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
        std::optional<std::vector<Value>> automatic = remotes();
        setBoolSetting(kTWKOpenVPNAutoRemote, false);
        setRemotes(std::move(automatic));
        return;
    }
    setBoolSetting(kTWKOpenVPNAutoRemote, true);
}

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
        if (first == std::string::npos) {
            cipher.reset();
        } else {
            *cipher = cipher->substr(first, cipher->find_last_not_of(blanks) - first + 1);
        }
    }
    setStringSetting(kTWKOpenVPNCipher, std::move(cipher));
}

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
