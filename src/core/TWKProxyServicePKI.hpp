#pragma once

// The base of the services that carry certificates: where the authority certificate, the client
// certificate and the client key come from, by the server's kind.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/TWKProxyService.hpp"
#include "platform/error.hpp"
#include "platform/value.hpp"

// The domain of the bundle errors, spelt as the system spells it.
inline constexpr char kTWKProxyServicePKIErrorDomain[] = "com.dovrekzo.tarnwick";

class TWKProxyServicePKI : public TWKProxyService {
public:
    using P12Callback = std::function<void(platform::ErrorPtr error, std::optional<platform::Bytes> p12)>;

    // Built-in authority texts: "tarnwick-ca-cert.pem" and "kez-ca-cert.pem" of the resources folder, read
    // once per process; none when missing.
    static std::optional<std::string> TWKOwnCACertPEM();
    static std::optional<std::string> TWKKezCACertPEM();

    // Kind 1: the own authority; kind 2: the sibling authority; otherwise the "ca" setting.
    std::optional<std::string> ca() const;
    // Kind 1: the account's certificate (requested without force when missing); kind 2: the instance's
    // client certificate, "\n", its authority (requested when a file is missing); otherwise the setting.
    std::optional<std::string> cert() const;
    // The same roads for the key.
    std::optional<std::string> key() const;
    // Trimmed of white space and line ends; nothing left removes the setting. Kinds 1 and 2 log a warning.
    void setCa(std::optional<std::string> text);
    void setCert(std::optional<std::string> text);
    void setKey(std::optional<std::string> text);

    // Requests the instance certificate of a sibling-service server and waits for it. The caller holds
    // kezPKILock_ when it reads the files around it.
    void doKezCSR() const;

    // A PKCS#12 bundle of key and cert, made here with the empty password and kept in memory while key,
    // cert and the account stay the same. The callback runs on the main queue.
    void p12WithCB(P12Callback cb) const;

protected:
    TWKProxyServicePKI() = default;

private:
    // Reads the instance files under kezPKILock_, requesting them once when one is missing.
    bool kezFiles(std::optional<std::string>* caCert, std::optional<std::string>* clientCert,
                  std::optional<std::string>* key) const;
    void setPEMSetting(const char* key, std::optional<std::string> text);

    mutable std::mutex kezPKILock_;
    mutable std::mutex p12Mutex_;
    mutable std::optional<platform::Bytes> p12_;
    mutable std::string p12Fingerprint_;
};

// Only named: stored, written and read back; nothing connects through it.
class TWKProxyServiceIKEv2 : public TWKProxyServicePKI {
public:
    TWKProxyServiceIKEv2() = default;
    uint32_t serviceType() const override { return TWKServiceTypeIKEv2; }

protected:
    const char* className() const override { return "TWKProxyServiceIKEv2"; }
};
