#pragma once

// A way of connecting through a server: HTTP/HTTPS proxy, SOCKS proxy, OpenVPN, or a VPN type that is
// only named. The settings live in one dictionary that is replaced whole on every change.
#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/TWKProxyServer.hpp"
#include "core/TWKTypes.hpp"
#include "platform/kvo.hpp"
#include "platform/uuid.hpp"
#include "platform/value.hpp"

// Makes a service of one class with that class's defaults.
using TWKProxyServiceFactory = TWKProxyServicePtr (*)();

// Settings keys of the proxy services.
inline constexpr char kTWKServiceExceptions[] = "exceptions";
inline constexpr char kTWKServiceHTTPEnable[] = "HTTPEnable";
inline constexpr char kTWKServiceHTTPSEnable[] = "HTTPSEnable";
inline constexpr char kTWKServiceHTTPRequiresLogin[] = "HTTPRequiresLogin";
inline constexpr char kTWKServiceHTTPSRequiresLogin[] = "HTTPSRequiresLogin";
inline constexpr char kTWKServiceHTTPPort[] = "HTTPPort";
inline constexpr char kTWKServiceHTTPSPort[] = "HTTPSPort";
inline constexpr char kTWKServiceHTTPUsername[] = "HTTPUsername";
inline constexpr char kTWKServiceHTTPSUsername[] = "HTTPSUsername";
inline constexpr char kTWKServiceHTTPPW[] = "HTTPPW";
inline constexpr char kTWKServiceHTTPSPW[] = "HTTPSPW";
inline constexpr char kTWKServiceSOCKSEnable[] = "SOCKSEnable";
inline constexpr char kTWKServiceSOCKSRequiresLogin[] = "SOCKSRequiresLogin";
inline constexpr char kTWKServiceSOCKSPort[] = "SOCKSPort";
inline constexpr char kTWKServiceSOCKSUsername[] = "SOCKSUsername";
inline constexpr char kTWKServiceSOCKSPW[] = "SOCKSPW";

class TWKProxyService : public platform::Observable, public std::enable_shared_from_this<TWKProxyService> {
public:
    ~TWKProxyService() override;

    // The factory of the type bit's class; null for a bit without class.
    static TWKProxyServiceFactory classForProxyServiceType(int64_t type);
    // A service of the class named by "serviceType"; null when there is none or the class refuses.
    static TWKProxyServicePtr proxyServiceWithJSONDict(const platform::Value& dict);
    // The same, moving the settings out of `dict` instead of copying them.
    static TWKProxyServicePtr proxyServiceWithJSONDict(platform::Value&& dict);

    // {"serviceType", "configDict"} and the keys of addJSONEntries.
    platform::Value JSONDict() const;
    // Appends the text of JSONDict(), with `conf` as its "configDict".
    void appendJSONText(TWKPrettyJSONText& text, const platform::Value& conf) const;

    virtual uint32_t serviceType() const = 0;
    virtual bool supportsIPv6() const { return false; }
    bool canConnectUsingIPv6() const { return false; }

    platform::UUID UUID() const;

    // The settings; a dictionary taken once never changes.
    std::shared_ptr<const platform::Value> confDict() const;
    // Replaces the settings without checks ("confDict" announced).
    void setConfDict(platform::Value dict);
    // Null when absent.
    platform::Value configValueForKey(std::string_view key) const;
    // A null value removes the key (false, and nothing announced, when it was absent).
    bool setConfigValue(platform::Value value, std::string_view key);

    std::optional<std::string> parentIdentifier() const;
    void setParentIdentifier(std::optional<std::string> identifier);
    // The shared store's server with parentIdentifier, looked up again whenever the store's array
    // changed; null when there is none.
    TWKProxyServerPtr parent() const;

    // "<scheme>://<server identifier>/", none when that is not a valid URL.
    std::optional<std::string> proxyURL() const;

    // Same class, type, parent identifier and settings.
    bool isEqual(const TWKProxyService& other) const;
    std::string description() const;

protected:
    TWKProxyService();

    // Reads the JSON form into a fresh service; nulls are already dropped. `owned` is `dict` itself
    // when its content may be moved from, else null. False refuses it.
    virtual bool readJSONDict(const platform::Value& dict, platform::Value* owned);
    // The class name that starts the description.
    virtual const char* className() const = 0;

    // The keys of the JSON form other than "configDict": "serviceType"; subclasses add theirs.
    virtual void addJSONEntries(platform::Value& dict) const;

    // Installs settings without announcing them; for a service nobody can observe yet.
    void setInitialConfDict(std::shared_ptr<const platform::Value> dict);

    // Typed settings: booleans read false and ports 0 when absent.
    bool boolSetting(std::string_view key) const;
    uint64_t portSetting(std::string_view key) const;
    std::optional<std::string> stringSetting(std::string_view key) const;
    void setBoolSetting(std::string_view key, bool value);
    void setPortSetting(std::string_view key, uint64_t value);
    void setStringSetting(std::string_view key, std::optional<std::string> value);

    std::any valueForKey(std::string_view key) const override;

private:
    friend class TWKProxyServer;  // gives the services it makes their parent without announcing it
    static TWKProxyServicePtr fromJSON(const platform::Value& input, platform::Value* owned);
    // For a service nobody can observe yet.
    void setInitialParentIdentifier(std::optional<std::string> identifier);

    mutable std::mutex mutex_;
    mutable std::optional<platform::UUID> uuid_;  // made on first read
    std::shared_ptr<const platform::Value> confDict_;
    std::optional<std::string> parentIdentifier_;
    mutable std::weak_ptr<TWKProxyServer> cachedParent_;
    mutable uint64_t cachedParentGeneration_ = 0;
};

// The base of the HTTP and SOCKS proxy services.
class TWKProxyServiceProxy : public TWKProxyService {
public:
    std::optional<std::vector<std::string>> exceptions() const;
    // None removes the key.
    void setExceptions(std::optional<std::vector<std::string>> exceptions);
    // The proxy settings dictionary the helper applies; computed on every call.
    virtual platform::Value confDictNative() const = 0;

protected:
    TWKProxyServiceProxy() = default;
    // The server's host name (an empty one counts), else its IP; none logs `errorLine`.
    std::optional<std::string> serverAddress(std::string_view errorLine) const;
};

class TWKProxyServiceProxyHTTP : public TWKProxyServiceProxy {
public:
    TWKProxyServiceProxyHTTP() = default;
    uint32_t serviceType() const override { return TWKServiceTypeHTTPProxy; }
    bool supportsIPv6() const override;
    platform::Value confDictNative() const override;

    bool HTTPEnable() const { return boolSetting(kTWKServiceHTTPEnable); }
    void setHTTPEnable(bool v) { setBoolSetting(kTWKServiceHTTPEnable, v); }
    bool HTTPSEnable() const { return boolSetting(kTWKServiceHTTPSEnable); }
    void setHTTPSEnable(bool v) { setBoolSetting(kTWKServiceHTTPSEnable, v); }
    bool HTTPRequiresLogin() const { return boolSetting(kTWKServiceHTTPRequiresLogin); }
    void setHTTPRequiresLogin(bool v) { setBoolSetting(kTWKServiceHTTPRequiresLogin, v); }
    bool HTTPSRequiresLogin() const { return boolSetting(kTWKServiceHTTPSRequiresLogin); }
    void setHTTPSRequiresLogin(bool v) { setBoolSetting(kTWKServiceHTTPSRequiresLogin, v); }
    uint64_t HTTPPort() const { return portSetting(kTWKServiceHTTPPort); }
    void setHTTPPort(uint64_t v) { setPortSetting(kTWKServiceHTTPPort, v); }
    uint64_t HTTPSPort() const { return portSetting(kTWKServiceHTTPSPort); }
    void setHTTPSPort(uint64_t v) { setPortSetting(kTWKServiceHTTPSPort, v); }
    std::optional<std::string> HTTPUsername() const { return stringSetting(kTWKServiceHTTPUsername); }
    void setHTTPUsername(std::optional<std::string> v) { setStringSetting(kTWKServiceHTTPUsername, std::move(v)); }
    std::optional<std::string> HTTPSUsername() const { return stringSetting(kTWKServiceHTTPSUsername); }
    void setHTTPSUsername(std::optional<std::string> v) { setStringSetting(kTWKServiceHTTPSUsername, std::move(v)); }
    std::optional<std::string> HTTPPW() const { return stringSetting(kTWKServiceHTTPPW); }
    void setHTTPPW(std::optional<std::string> v) { setStringSetting(kTWKServiceHTTPPW, std::move(v)); }
    std::optional<std::string> HTTPSPW() const { return stringSetting(kTWKServiceHTTPSPW); }
    void setHTTPSPW(std::optional<std::string> v) { setStringSetting(kTWKServiceHTTPSPW, std::move(v)); }

protected:
    const char* className() const override { return "TWKProxyServiceProxyHTTP"; }
};

class TWKProxyServiceProxySOCKS : public TWKProxyServiceProxy {
public:
    TWKProxyServiceProxySOCKS() = default;
    uint32_t serviceType() const override { return TWKServiceTypeSOCKS; }
    bool supportsIPv6() const override;
    platform::Value confDictNative() const override;

    bool SOCKSEnable() const { return boolSetting(kTWKServiceSOCKSEnable); }
    void setSOCKSEnable(bool v) { setBoolSetting(kTWKServiceSOCKSEnable, v); }
    bool SOCKSRequiresLogin() const { return boolSetting(kTWKServiceSOCKSRequiresLogin); }
    void setSOCKSRequiresLogin(bool v) { setBoolSetting(kTWKServiceSOCKSRequiresLogin, v); }
    uint64_t SOCKSPort() const { return portSetting(kTWKServiceSOCKSPort); }
    void setSOCKSPort(uint64_t v) { setPortSetting(kTWKServiceSOCKSPort, v); }
    std::optional<std::string> SOCKSUsername() const { return stringSetting(kTWKServiceSOCKSUsername); }
    void setSOCKSUsername(std::optional<std::string> v) { setStringSetting(kTWKServiceSOCKSUsername, std::move(v)); }
    std::optional<std::string> SOCKSPW() const { return stringSetting(kTWKServiceSOCKSPW); }
    void setSOCKSPW(std::optional<std::string> v) { setStringSetting(kTWKServiceSOCKSPW, std::move(v)); }

protected:
    const char* className() const override { return "TWKProxyServiceProxySOCKS"; }
};

// VPN types that are only named: stored, written and read back; nothing connects through them.
class TWKProxyServiceMJVPN : public TWKProxyService {
public:
    TWKProxyServiceMJVPN() = default;
    uint32_t serviceType() const override { return TWKServiceTypeLXVPN; }

protected:
    const char* className() const override { return "TWKProxyServiceMJVPN"; }
};

class TWKProxyServiceKez : public TWKProxyService {
public:
    TWKProxyServiceKez() = default;
    uint32_t serviceType() const override { return TWKServiceTypeKez; }

protected:
    const char* className() const override { return "TWKProxyServiceKez"; }
};

class TWKProxyServiceIPSec : public TWKProxyService {
public:
    TWKProxyServiceIPSec() = default;
    uint32_t serviceType() const override { return TWKServiceTypeIPSec; }

protected:
    const char* className() const override { return "TWKProxyServiceIPSec"; }
};

class TWKProxyServiceL2TP : public TWKProxyService {
public:
    TWKProxyServiceL2TP() = default;
    uint32_t serviceType() const override { return TWKServiceTypeL2TP; }

protected:
    const char* className() const override { return "TWKProxyServiceL2TP"; }
};

// TWKProxyServicePKI and its named-only TWKProxyServiceIKEv2.
#include "core/TWKProxyServicePKI.hpp"
