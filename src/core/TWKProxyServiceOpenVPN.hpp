#pragma once

// The OpenVPN service of a server: its settings, manual remotes, JSON form, and the configuration text of
// each connection plan.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/TWKProxyServicePKI.hpp"
#include "core/TWKTypes.hpp"
#include "platform/error.hpp"
#include "platform/value.hpp"

inline constexpr char kTWKOpenVPNClient[] = "client";
inline constexpr char kTWKOpenVPNAutoRemote[] = "auto_remote";
inline constexpr char kTWKOpenVPNPort[] = "port";
inline constexpr char kTWKOpenVPNDev[] = "dev";
inline constexpr char kTWKOpenVPNProto[] = "proto";
inline constexpr char kTWKOpenVPNResolvRetry[] = "resolv_retry";
inline constexpr char kTWKOpenVPNNobind[] = "nobind";
inline constexpr char kTWKOpenVPNPersistKey[] = "persist_key";
inline constexpr char kTWKOpenVPNPersistTun[] = "persist_tun";
inline constexpr char kTWKOpenVPNCompLzo[] = "comp_lzo";
inline constexpr char kTWKOpenVPNVerb[] = "verb";
inline constexpr char kTWKOpenVPNCipher[] = "cipher";
inline constexpr char kTWKOpenVPNStunnelMode[] = "stunnelMode";
inline constexpr char kTWKOpenVPNStunnelPort[] = "stunnelPort";

class TWKProxyServiceOpenVPN : public TWKProxyServicePKI {
public:
    // client, auto_remote, port 1194, dev "tun", proto "udp", cipher "auto", resolv_retry "infinite",
    // nobind, persist_key, persist_tun, comp_lzo, verb "3".
    TWKProxyServiceOpenVPN();

    uint32_t serviceType() const override { return TWKServiceTypeOpenVPN; }
    // The server's IPv6Support has bit 1.
    bool supportsIPv6() const override;

    int32_t configurationMode() const;
    void setConfigurationMode(int32_t mode);

    // With auto_remote: {"host"} of the server's host name, then of its IP (each non-empty), each with
    // "port" when the port is set. Without: the manual list (none when never set).
    std::optional<std::vector<platform::Value>> remotes() const;
    // Stores a copy of each element as the manual list.
    void setRemotes(std::optional<std::vector<platform::Value>> remotes);
    // The manual list alone.
    std::optional<std::vector<platform::Value>> manualRemotes() const;

    bool client() const { return boolSetting(kTWKOpenVPNClient); }
    void setClient(bool v) { setBoolSetting(kTWKOpenVPNClient, v); }
    bool auto_remote() const { return boolSetting(kTWKOpenVPNAutoRemote); }
    // Switching to manual keeps the automatic list of the moment as the manual list.
    void setAuto_remote(bool v);
    std::optional<uint64_t> port() const;
    void setPort(std::optional<uint64_t> port);
    std::optional<std::string> dev() const { return stringSetting(kTWKOpenVPNDev); }
    void setDev(std::optional<std::string> v) { setStringSetting(kTWKOpenVPNDev, std::move(v)); }
    std::optional<std::string> proto() const { return stringSetting(kTWKOpenVPNProto); }
    void setProto(std::optional<std::string> v) { setStringSetting(kTWKOpenVPNProto, std::move(v)); }
    std::optional<std::string> resolv_retry() const { return stringSetting(kTWKOpenVPNResolvRetry); }
    void setResolv_retry(std::optional<std::string> v) { setStringSetting(kTWKOpenVPNResolvRetry, std::move(v)); }
    bool nobind() const { return boolSetting(kTWKOpenVPNNobind); }
    void setNobind(bool v) { setBoolSetting(kTWKOpenVPNNobind, v); }
    bool persist_key() const { return boolSetting(kTWKOpenVPNPersistKey); }
    void setPersist_key(bool v) { setBoolSetting(kTWKOpenVPNPersistKey, v); }
    bool persist_tun() const { return boolSetting(kTWKOpenVPNPersistTun); }
    void setPersist_tun(bool v) { setBoolSetting(kTWKOpenVPNPersistTun, v); }
    bool comp_lzo() const { return boolSetting(kTWKOpenVPNCompLzo); }
    void setComp_lzo(bool v) { setBoolSetting(kTWKOpenVPNCompLzo, v); }
    std::optional<std::string> verb() const { return stringSetting(kTWKOpenVPNVerb); }
    void setVerb(std::optional<std::string> v) { setStringSetting(kTWKOpenVPNVerb, std::move(v)); }
    std::optional<std::string> cipher() const { return stringSetting(kTWKOpenVPNCipher); }
    // Trims white space and line ends; nothing left removes the key.
    void setCipher(std::optional<std::string> cipher);
    // Kind 1: the user default kTWKPrefsStunnelMode; otherwise the setting (absent: 0).
    uint64_t stunnelMode() const;
    void setStunnelMode(uint64_t mode) { setPortSetting(kTWKOpenVPNStunnelMode, mode); }
    std::optional<uint64_t> stunnelPort() const;
    void setStunnelPort(std::optional<uint64_t> port);

    // stunnelMode() when it is 0, 1 or 2; otherwise (with a warning) 1 for a kind-1 server, else 0.
    uint64_t effectiveStunnelMode() const;
    // From the proto row ("tcp", "udp", anything else) and the stunnel-mode column.
    uint64_t numberOfConnectionPlans() const;
    // The configuration text of a plan, built from validated settings and server fields only, and
    // accepted by TWKOpenVPNConfigCheck. The stunnel plan (the last one when the stunnel mode is not 0)
    // gives the relay's target: the server's IPv4 address and a port of the port source; every other plan
    // gives no host and port -1. Errors: 20064 past the last plan, 20000 without the account's identity,
    // 20023 with the failing field's name.
    std::optional<std::string> generateNativeConfStringForPlan(uint64_t plan,
                                                               std::optional<std::string>* retStunnelHost,
                                                               int64_t* retStunnelPort,
                                                               platform::ErrorPtr* retErr) const;
    // The user's own text in native mode (not for kind 1), else the generated one (none, with a warning,
    // when that fails).
    std::optional<std::string> nativeConfStringForPlan(uint64_t plan, std::optional<std::string>* retStunnelHost,
                                                       int64_t* retStunnelPort) const;
    std::optional<std::string> nativeConfString() const { return nativeConfStringForPlan(0, nullptr, nullptr); }
    // Kept in memory only; refused in basic mode.
    void setNativeConfString(std::optional<std::string> text);
    // The stunnel port of a stunnel plan; by default random() % 1000 + 12000.
    using StunnelPortSource = std::function<uint32_t()>;
    void setStunnelPortSource(StunnelPortSource source);

protected:
    bool readJSONDict(const platform::Value& dict, platform::Value* owned) override;
    // The base keys plus "remotes" (the manual list, when set) and "configuration_mode".
    void addJSONEntries(platform::Value& dict) const override;
    const char* className() const override { return "TWKProxyServiceOpenVPN"; }

private:
    mutable std::mutex openVPNMutex_;
    int32_t configurationMode_ = TWKOpenVPNConfigurationModeBasic;
    std::optional<std::vector<platform::Value>> remotes_;
    std::optional<std::string> nativeConfString_;
    StunnelPortSource stunnelPortSource_;
};
