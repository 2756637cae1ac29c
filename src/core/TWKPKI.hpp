#pragma once

// The account's client identity (an RSA key and the certificate the maker's service issues for it) and
// the per-instance identities of sibling-service servers, kept as files in the user's "pki" folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/value.hpp"

enum TWKPKIStatus : int32_t {
    TWKPKIStatusOK = 0,
    TWKPKIStatusFilesNotPresent = 1,
    TWKPKIStatusCorrupted = 2,
    TWKPKIStatusExpired = 3,
    TWKPKIStatusAccountMismatch = 4,
};

// "OK", "PKI files not present", "PKI file(s) corrupted", "Certificate expired",
// "Certificate does not match account ID", else "UNKNOWN".
const char* TWKPKIStatusString(int32_t status);

// What the certificates need of the maker's service and of the account record. Callbacks may run on
// any thread, late or never.
class TWKPKIServiceLink {
public:
    using Callback = std::function<void(platform::ErrorPtr error, platform::Value reply)>;
    virtual ~TWKPKIServiceLink() = default;

    virtual std::optional<std::string> regcode() const = 0;
    virtual std::optional<std::string> vpnAccountName() const = 0;
    // The account record's code hash; part of the fingerprint of a kept PKCS#12 bundle.
    virtual std::optional<std::string> codeHash() const { return std::nullopt; }
    // "csr": reply "cert", "errors".
    virtual void submitCSR(const std::string& csr, const std::string& regcode, const std::string& csrUUID,
                           const std::optional<std::string>& san, Callback cb) = 0;
    // "csr-kez": reply "cert-ca", "cert-client", "errors".
    virtual void submitKezCSR(const std::string& csr, const std::string& regcode, const std::string& iuid,
                              Callback cb) = 0;
};

class TWKPKI {
public:
    using Date = std::chrono::system_clock::time_point;

    TWKPKI() = default;
    TWKPKI(const TWKPKI&) = delete;
    TWKPKI& operator=(const TWKPKI&) = delete;

    static TWKPKI& sharedPKI();

    // The link in use: by default TWKClient (the proxy-bypassing client for "csr", the shared one for
    // "csr-kez") and TWKReg's account. Tests put their own in place; with none every request fails.
    static std::shared_ptr<TWKPKIServiceLink> serviceLink();
    static void setServiceLink(std::shared_ptr<TWKPKIServiceLink> link);
    // The default link.
    static std::shared_ptr<TWKPKIServiceLink> makeDefaultServiceLink();

    // <user data>/Dovrek/Tarnwick/pki, made on each use and checked to be a private folder of ours;
    // none (and an ERROR line) otherwise.
    static std::optional<std::filesystem::path> pkiDirectory();

    // The first readable "Not After" date of a certificate's text dump.
    static std::optional<Date> expirationDateForCert(std::string_view certText);
    // The CN of the first indented "Subject:" line.
    static std::optional<std::string> commonNameForCert(std::string_view certText);

    bool pkiLoaded() const;
    std::optional<std::string> key() const;
    std::optional<std::string> cert() const;
    // Both texts read together, never between the two halves of an install.
    std::pair<std::optional<std::string>, std::optional<std::string>> keyAndCert() const;
    std::optional<std::string> commonName() const;
    std::optional<Date> expiration() const;
    int32_t verify() const;

    // Requests a new certificate when there is none, or it is expired, unreadable or within two days
    // of expiry. Blocks.
    void updateCertsAsNeeded();
    // One complete request, blocking. Without force a present pair answers true at once. The new key
    // and the certificate are installed together, and only when they match; on failure the old pair stays.
    bool submitCSRSynchronousForce(bool force, platform::ErrorPtr* retErr = nullptr);
    // A new key in "twkclient.key.new" and the request text for it; none without an account name.
    std::optional<std::string> generateCSR();
    // A non-empty text is written as "twkclient.crt"; none or an empty text deletes that file.
    void receiveIssuedCert(const std::optional<std::string>& text);
    // Removes the folder with everything in it (links, never their targets).
    bool clearPKIWithError(platform::ErrorPtr* error);

    // Instance identity of a sibling-service server. An IUID must be [A-Za-z0-9._-]{1,64}, not "." or "..".
    // Makes "inst-<IUID>.key.pem" and "inst-<IUID>.csr.pem"; answers the request's bytes.
    std::optional<platform::Bytes> kezCreateCSRForIUID(std::string_view iuid, std::optional<std::string>* retCSR);
    // True when at least one of the three files was read; then all three are set.
    bool kezGetCACert(std::optional<std::string>* caCert, std::optional<std::string>* clientCert,
                      std::optional<std::string>* key, std::string_view iuid);
    void kezReceiveIssuedCACert(const std::optional<std::string>& caCert,
                                const std::optional<std::string>& clientCert, std::string_view iuid);

private:
    std::optional<std::string> generateCSRForAccount(const std::filesystem::path& folder,
                                                     const std::string& accountName);
    bool installPair(const std::filesystem::path& folder, const std::string& certText, platform::ErrorPtr* retErr);

    std::mutex nativeConfStringGeneratorLock_;  // held for a whole request
    mutable std::mutex pairMutex_;              // the install of key and certificate against their reads
};
