/*
 * Supplies the authority certificate, client certificate and client key of a proxy service,
 * picking the source on every call by the parent server's kind: bundled resources and the shared
 * TWKPKI store for the two known kinds, the service's own settings otherwise. cert() and key() can
 * block, because a missing item sets off a certificate request before a second read. p12WithCB()
 * gets both texts through those same getters, packs them into a PKCS#12 bundle and caches it under
 * a fingerprint of its inputs. One mutex covers the Kez files with their request, another the
 * cached bundle.
 */
#include "core/TWKProxyServicePKI.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "core/LXSecurity.hpp"
#include "core/TWKClient.hpp"
#include "core/TWKPKI.hpp"
#include "core/TWKProxyServer.hpp"
#include "crossproject_shared/TWKErrors.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "quarvel/QVHash.hpp"
#include "quarvel/QVLog.hpp"

using platform::ErrorPtr;
using platform::Value;

namespace {

constexpr int32_t kLevelWarning = 4;
constexpr int32_t kLevelError = 8;
constexpr uint64_t kMaxResourceBytes = uint64_t{1} << 20;
// These two codes reach callers through the p12WithCB callback: 64414 when a text is missing,
// 64415 when the bundle can't be built.
constexpr int64_t kP12NilKeyOrCert = 64414;
constexpr int64_t kP12Unspecified = 64415;
constexpr size_t kMaxIUIDLength = 64;

std::optional<std::string> readResource(const char* name) {
    std::optional<platform::Bytes> bytes = platform::fs::readFile(platform::paths::resourcesDir() / name, kMaxResourceBytes);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// Text that is all blanks becomes none, not an empty string. For " \nabc\n" the first kept index
// is 2 and the last is 4, so 4 - 2 + 1 = 3 characters remain.
std::optional<std::string> trimmedText(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    const char* blanks = " \t\n\r\v\f";
    size_t first = text->find_first_not_of(blanks);
    if (first == std::string::npos) return std::nullopt;
    return text->substr(first, text->find_last_not_of(blanks) - first + 1);
}

// The newline is added just when both parts exist; a lone part is returned unchanged, and two
// missing parts give none.
std::optional<std::string> joined(const std::optional<std::string>& first, const std::optional<std::string>& second) {
    if (first && second) return *first + "\n" + *second;
    return first ? first : second;
}

// Only an identifier that can name a file is repeated in a log line.
std::string printableIUID(const std::optional<std::string>& iuid) {
    // "." and ".." would pass the character test below, so they have to be refused by name.
    if (!iuid || iuid->empty() || iuid->size() > kMaxIUIDLength || *iuid == "." || *iuid == "..") return "(refused)";
    const bool plain = std::all_of(iuid->begin(), iuid->end(), [](char c) {
        // Plain ASCII ranges keep the result independent of the locale and work for negative char
        // values too.
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
    return plain ? *iuid : "(refused)";
}

// Shared between the waiting thread and the reply callback, so that a reply arriving after the
// timeout still finds a living semaphore to signal.
struct PendingKezRequest {
    platform::dispatch::Semaphore done;
};

// These deleters let unique_ptr release the OpenSSL objects on every early return of bundleOf.
struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct P12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};

// Builds the DER form of a bundle from one key and one certificate. The first CERTIFICATE entry is
// used and further ones are left out, so the order of the blocks in certText matters. Any step
// that fails gives none, without saying which.
std::optional<platform::Bytes> bundleOf(const std::string& keyText, const std::string& certText,
                                       const std::optional<std::string>& friendlyName) {
    const TWKPEMItems items = LXSecurity::extractItemsFromPEMs(certText);
    auto certs = std::find_if(items.begin(), items.end(), [](const auto& e) { return e.first == "CERTIFICATE"; });
    if (certs == items.end() || certs->second.empty()) return std::nullopt;
    // d2i_X509 moves the pointer it is given past what it has parsed, hence a separate cursor.
    const unsigned char* cursor = certs->second.front().data();
    std::unique_ptr<X509, CertFree> cert(d2i_X509(nullptr, &cursor, static_cast<long>(certs->second.front().size())));
    // The memory BIO reads keyText in place without copying it, so the string must outlive keyBio.
    std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
    std::unique_ptr<EVP_PKEY, KeyFree> key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr)
                                                  : nullptr);
    if (!cert || !key) {
        // OpenSSL keeps its error queue per thread; entries left here could be mistaken for the
        // failure of a later call on the same thread.
        ERR_clear_error();
        return std::nullopt;
    }
    // The null stands for no extra certificates, and the zeros leave algorithms and iteration
    // counts to the library's defaults. Creation also fails when the key doesn't belong to the
    // certificate.
    std::unique_ptr<PKCS12, P12Free> p12(PKCS12_create("", friendlyName ? friendlyName->c_str() : nullptr, key.get(),
                                                       cert.get(), nullptr, 0, 0, 0, 0, 0));
    if (!p12) {
        ERR_clear_error();
        return std::nullopt;
    }
    // The first call, without a buffer, just measures. The second writes and advances its pointer,
    // so it gets a copy and der still starts at the first byte.
    int length = i2d_PKCS12(p12.get(), nullptr);
    if (length <= 0) return std::nullopt;
    platform::Bytes der(static_cast<size_t>(length));
    unsigned char* out = der.data();
    if (i2d_PKCS12(p12.get(), &out) != length) return std::nullopt;
    return der;
}

}  // namespace

std::optional<std::string> TWKProxyServicePKI::TWKOwnCACertPEM() {
    // A failed read is remembered as well: a resource missing at the first call stays missing
    // until the process restarts.
    static const std::optional<std::string> text = readResource("tarnwick-ca-cert.pem");
    return text;
}

std::optional<std::string> TWKProxyServicePKI::TWKKezCACertPEM() {
    static const std::optional<std::string> text = readResource("kez-ca-cert.pem");
    return text;
}

std::optional<std::string> TWKProxyServicePKI::ca() const {
    TWKProxyServerPtr server = parent();
    // A service without a parent counts as kind None and so falls through to its own settings,
    // here and in the other accessors.
    const int32_t kind = server ? server->proxyType() : TWKProxyTypeNone;
    if (kind == TWKProxyTypeTarnwick) return TWKOwnCACertPEM();
    if (kind == TWKProxyTypeKez) return TWKKezCACertPEM();
    return stringSetting("ca");
}

// The lock is held across both reads and the request between them. A second caller therefore
// waits, then finds the files that the first one obtained instead of sending its own request.
bool TWKProxyServicePKI::kezFiles(std::optional<std::string>* caCert, std::optional<std::string>* clientCert,
                                  std::optional<std::string>* key) const {
    TWKProxyServerPtr server = parent();
    const std::string iuid = server ? server->kezIUID().value_or("") : "";
    std::lock_guard lock(kezPKILock_);
    TWKPKI& pki = TWKPKI::sharedPKI();
    bool found = pki.kezGetCACert(caCert, clientCert, key, iuid);
    // One missing text is enough to request again. doKezCSR reports failure just in the log, so
    // the second read decides what the caller gets.
    if (!found || !*caCert || !*clientCert || !*key) {
        doKezCSR();
        found = pki.kezGetCACert(caCert, clientCert, key, iuid);
    }
    return found;
}

std::optional<std::string> TWKProxyServicePKI::cert() const {
    TWKProxyServerPtr server = parent();
    const int32_t kind = server ? server->proxyType() : TWKProxyTypeNone;
    if (kind == TWKProxyTypeTarnwick) {
        TWKPKI& pki = TWKPKI::sharedPKI();
        std::optional<std::string> text = pki.cert();
        if (text) return text;
        ErrorPtr error;
        if (!pki.submitCSRSynchronousForce(false, &error)) QVLog(kLevelWarning, "Failed to submit CSR: {}", error);
        // Read again even after a failed request; the store's content is the answer, and the
        // failure itself is only logged.
        return pki.cert();
    }
    if (kind == TWKProxyTypeKez) {
        std::optional<std::string> caCert, clientCert, key;
        if (!kezFiles(&caCert, &clientCert, &key)) return std::nullopt;
        // The client certificate goes first because bundleOf takes the first certificate it finds,
        // and certificate chains are conventionally written leaf first.
        return joined(clientCert, caCert);
    }
    return stringSetting("cert");
}

// Uses the same store and the same request as cert(), so whichever of the two runs first may do
// the waiting for both.
std::optional<std::string> TWKProxyServicePKI::key() const {
    TWKProxyServerPtr server = parent();
    const int32_t kind = server ? server->proxyType() : TWKProxyTypeNone;
    if (kind == TWKProxyTypeTarnwick) {
        TWKPKI& pki = TWKPKI::sharedPKI();
        std::optional<std::string> text = pki.key();
        if (text) return text;
        ErrorPtr error;
        if (!pki.submitCSRSynchronousForce(false, &error)) QVLog(kLevelWarning, "Failed to submit CSR: {}", error);
        return pki.key();
    }
    if (kind == TWKProxyTypeKez) {
        std::optional<std::string> caCert, clientCert, key;
        if (!kezFiles(&caCert, &clientCert, &key)) return std::nullopt;
        return key;
    }
    return stringSetting("key");
}

void TWKProxyServicePKI::setPEMSetting(const char* key, std::optional<std::string> text) {
    setStringSetting(key, trimmedText(std::move(text)));
}

void TWKProxyServicePKI::setCa(std::optional<std::string> text) {
    TWKProxyServerPtr server = parent();
    const int32_t kind = server ? server->proxyType() : TWKProxyTypeNone;
    if (kind == TWKProxyTypeTarnwick || kind == TWKProxyTypeKez) {
        // The warning doesn't stop the write. The stored text has no effect while ca() answers
        // from the resources, but would be used if the server's kind changed.
        QVLog(kLevelWarning, "Unexpectedly setting CA cert on a Tarnwick or Kez proxy: {}", description());
    }
    setPEMSetting("ca", std::move(text));
}

void TWKProxyServicePKI::setCert(std::optional<std::string> text) {
    TWKProxyServerPtr server = parent();
    const int32_t kind = server ? server->proxyType() : TWKProxyTypeNone;
    if (kind == TWKProxyTypeTarnwick || kind == TWKProxyTypeKez) {
        // server can be dereferenced here because these two kinds are never chosen without a
        // parent.
        QVLog(kLevelWarning, "Unexpectedly setting cert on a Tarnwick or Kez proxy: {}", server->description());
    }
    setPEMSetting("cert", std::move(text));
}

void TWKProxyServicePKI::setKey(std::optional<std::string> text) {
    TWKProxyServerPtr server = parent();
    const int32_t kind = server ? server->proxyType() : TWKProxyTypeNone;
    if (kind == TWKProxyTypeTarnwick || kind == TWKProxyTypeKez) {
        QVLog(kLevelWarning, "Unexpectedly setting key on a Tarnwick or Kez proxy: {}", server->description());
    }
    setPEMSetting("key", std::move(text));
}

// Blocks until the reply has been handled or the wait runs out. It returns nothing: success shows
// up as files in the TWKPKI store, which kezFiles reads afterwards.
void TWKProxyServicePKI::doKezCSR() const {
    TWKProxyServerPtr server = parent();
    const std::optional<std::string> iuid = server ? server->kezIUID() : std::nullopt;
    std::optional<std::string> csr;
    TWKPKI::sharedPKI().kezCreateCSRForIUID(iuid.value_or(""), &csr);
    if (!csr) {
        QVLog(kLevelError, "Unable to make Kez CSR for IUID:{}", printableIUID(iuid));
        return;
    }
    std::shared_ptr<TWKPKIServiceLink> link = TWKPKI::serviceLink();
    std::optional<std::string> regcode = link ? link->regcode() : std::nullopt;
    if (!link || !regcode || regcode->empty()) {
        QVLog(kLevelError, "{}", TWKErrors::errorWithCode(TWKErrorCode::registration_code_is_null)->localizedDescription());
        return;
    }
    auto pending = std::make_shared<PendingKezRequest>();
    const std::string instance = *iuid;
    // Everything is captured by value because the callback may run after this method has timed out
    // and returned. It must not take kezPKILock_, which kezFiles holds during the wait.
    link->submitKezCSR(*csr, *regcode, instance, [pending, instance](ErrorPtr error, Value reply) {
        TWKClient::KezCertificatesReply decoded = TWKClient::decodeKezCertificatesReply(reply);
        // Both certificates must be present to be stored. An error passed in with them is still
        // logged, and it takes precedence over one found while decoding.
        if (decoded.caCert && decoded.clientCert) {
            TWKPKI::sharedPKI().kezReceiveIssuedCACert(decoded.caCert, decoded.clientCert, instance);
        } else if (!error) {
            error = std::move(decoded.error);
        }
        if (error) QVLog(kLevelError, "{}", error->localizedDescription());
        // Signalled after the certificates are handed to the store, so that the waiter's next read
        // can find them.
        pending->done.signal();
    });
    // A timeout ends the wait but doesn't cancel the request; a late reply still stores its
    // certificates for a later call.
    if (!pending->done.waitFor(platform::seconds(platform::dur::TWKProxyServicePKIKezCsrWait))) {
        QVLog(kLevelError, "CSR timed out");
    }
}

void TWKProxyServicePKI::p12WithCB(P12Callback cb) const {
    // Moves the callback into the queued block, so deliver can be used just once per call; each
    // path below does so and then ends.
    auto deliver = [cb = std::move(cb)](ErrorPtr error, std::optional<platform::Bytes> p12) mutable {
        platform::dispatch::mainQueue()->async(
            [cb = std::move(cb), error = std::move(error), p12 = std::move(p12)]() mutable { cb(error, std::move(p12)); });
    };
    // Fetched before p12Mutex_ is taken, since either getter may wait for a certificate request.
    const std::optional<std::string> keyText = key();
    const std::optional<std::string> certText = cert();
    if (!keyText || !certText) {
        deliver(platform::makeError(kTWKProxyServicePKIErrorDomain, kP12NilKeyOrCert,
                                    std::string("Cannot get p12 with a nil key and/or cert")),
                std::nullopt);
        return;
    }
    std::shared_ptr<TWKPKIServiceLink> link = TWKPKI::serviceLink();
    // Hashes stand in for the texts, so the key isn't kept a second time. Base64 contains no
    // colon, so the three parts can't run into each other. The last part forces a rebuild when the
    // account changes, whose name goes into the bundle.
    const std::string fingerprint =
        fmt::format("{}:{}:{}", platform::base64Encode(QVHash::hashForString(*keyText)),
                    platform::base64Encode(QVHash::hashForString(*certText)),
                    link ? link->codeHash().value_or("(null)") : "(null)");
    std::lock_guard lock(p12Mutex_);
    // The old bundle is dropped before building, and the new fingerprint is stored only after
    // success, so a failed build is tried again on the next call.
    if (p12Fingerprint_ != fingerprint) {
        p12_.reset();
        p12Fingerprint_.clear();
    }
    if (!p12_) {
        p12_ = bundleOf(*keyText, *certText, link ? link->vpnAccountName() : std::nullopt);
        if (!p12_) {
            deliver(platform::makeError(kTWKProxyServicePKIErrorDomain, kP12Unspecified, std::string("Unspecified error")),
                    std::nullopt);
            return;
        }
        p12Fingerprint_ = fingerprint;
    }
    deliver(nullptr, p12_);
}
