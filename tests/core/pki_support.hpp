/*
 * Gives certificate tests a complete issuing side inside the test process. PkiEnvironment has to
 * run first: it fills the PKI that the other helpers read and points the resource root at its
 * authority, so certificates signed here chain to what the program loads. The scoped helpers each
 * put a replacement in place on construction and take it back on destruction, so their order of
 * declaration decides what is in force. A request enters through either submit method, is recorded
 * and paired with at most one scripted fault, and is then signed and answered on a queue thread,
 * so tests must wait for the callback.
 */
#pragma once

// Shared by the certificate and configuration tests: a throwaway PKI whose authority is the built-in one,
// a private user folder per test, and a stand-in for the maker's service that signs requests with that
// authority on its own queue, with scripted faults.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/TWKPKI.hpp"
#include "core/TWKPrefs.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyServer.hpp"
#include "pki/Pki.h"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "test_files.hpp"

namespace twk::test {

// The PKI of the whole program; its authority is written as both built-in authority texts.
inline testpki::Pki& programPki() {
    // A static in an inline function is one object for all translation units. It stays
    // default-constructed until PkiEnvironment assigns it.
    static testpki::Pki pki;
    return pki;
}

class PkiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        root_ = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / "pki-environment";
        programPki() = testpki::make(root_ / "pki");
        const std::filesystem::path resources = root_ / "resources";
        std::filesystem::create_directories(resources);
        platform::fs::writeFileAtomically(resources / "tarnwick-ca-cert.pem", programPki().caPem, 0644);
        platform::fs::writeFileAtomically(resources / "kez-ca-cert.pem", programPki().caPem, 0644);
        // Starting from the current roots keeps the other folders as they are. The switch comes
        // after both authority files are written, so the new root is complete when it takes
        // effect.
        platform::paths::Roots roots = platform::paths::currentRoots();
        roots.resources = resources;
        roots_ = std::make_unique<platform::paths::ScopedRoots>(roots);
        platform::Defaults::standard().registerDefaults(TWKCoreDefaultDefaults());
    }
    // Ends the override at teardown instead of leaving it to the destruction of the environment
    // object, which GoogleTest owns.
    void TearDown() override { roots_.reset(); }

private:
    std::filesystem::path root_;
    std::unique_ptr<platform::paths::ScopedRoots> roots_;
};

// A fresh user data folder for one test.
class FreshUserData {
public:
    FreshUserData() : dir_("userdata") {
        // The copy carries over the resource root set by PkiEnvironment; just the user data folder
        // differs.
        platform::paths::Roots roots = platform::paths::currentRoots();
        roots.userData = dir_.path();
        roots_ = std::make_unique<platform::paths::ScopedRoots>(roots);
    }
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path pki() const { return dir_.path() / "Dovrek/Tarnwick/pki"; }

private:
    // Declared before roots_, so it is destroyed after it: the override ends before the folder
    // object goes.
    TempDir dir_;
    std::unique_ptr<platform::paths::ScopedRoots> roots_;
};

// Writes the program PKI's client key and the issued form of its certificate as the account's identity.
inline void writeAccountIdentity(const std::filesystem::path& pkiFolder) {
    // The folder passed in must be the one the program is using now, so a FreshUserData has to be
    // in force. A failed ASSERT leaves this helper but not the calling test, which carries on.
    ASSERT_EQ(TWKPKI::pkiDirectory(), pkiFolder);
    ASSERT_TRUE(platform::fs::writeFileAtomically(pkiFolder / "twkclient.key", programPki().clientKeyPem, 0600));
    ASSERT_TRUE(platform::fs::writeFileAtomically(pkiFolder / "twkclient.crt",
                                                  testpki::issuedText(programPki().clientCertPem), 0600));
}

// A server in the shared store for the life of the object.
class StoredServer {
public:
    // The parameter has been moved from by the time the body runs, so the body must use server_.
    explicit StoredServer(TWKProxyServerPtr server) : server_(std::move(server)) {
        TWKProxyCollection::sharedProxyCollection().addProxy(server_, false);
    }
    ~StoredServer() { TWKProxyCollection::sharedProxyCollection().removeProxy(server_, nullptr); }
    // A copy would remove the server from the store on destruction while the first holder still
    // relies on it.
    StoredServer(const StoredServer&) = delete;
    StoredServer& operator=(const StoredServer&) = delete;
    const TWKProxyServerPtr& operator->() const { return server_; }
    const TWKProxyServerPtr& get() const { return server_; }

private:
    TWKProxyServerPtr server_;
};

// Signs with the program PKI's authority; the answer comes on the queue "QVPQClient_c_q".
class SigningServiceLink : public TWKPKIServiceLink,
                           public std::enable_shared_from_this<SigningServiceLink> {
public:
    // Errors fills the error list, and on the "csr" path the certificate is still sent beside it.
    // NoCert leaves out the certificate with an empty error list. OtherKey matters on the "csr"
    // path alone; on "csr-kez" the answer is the normal one. Hold delays the reply until
    // release(), Drop never calls back, and TransportError passes an error with an empty reply.
    enum class Fault { Errors, NoCert, OtherKey, Hold, Drop, TransportError };
    struct Request {
        std::string path, csr, regcode, uuidOrIUID;
        std::optional<std::string> san;
    };

    // Setting either of these to nullopt plays an installation without an account name or
    // registration code.
    std::optional<std::string> account = "lfls@tarnwick.test";
    std::optional<std::string> credential = "REGCODE0123456789ABCDEFG";
    // Read on the queue when the certificate is made, without the lock. Change it before
    // submitting, or while an answer is held, in which case the new value applies to that answer.
    double validityDays = 365;

    std::optional<std::string> regcode() const override { return credential; }
    std::optional<std::string> vpnAccountName() const override { return account; }
    std::optional<std::string> codeHash() const override { return "codehash"; }

    // Faults are used up in order, one per request whatever its path. After Drop and NoCert are
    // added, the first request gets no callback, the second no certificate, and the third a normal
    // answer.
    void addFault(Fault fault) {
        std::lock_guard lock(mutex_);
        faults_.push_back(fault);
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Lets a held answer go.
    void release() { held_.signal(); }
    // Waits until a held answer has been delivered.
    bool waitDelivered(double seconds) { return delivered_.waitFor(seconds); }

    void submitCSR(const std::string& csr, const std::string& regcode, const std::string& csrUUID,
                   const std::optional<std::string>& san, Callback cb) override {
        answer(Request{"csr", csr, regcode, csrUUID, san}, std::move(cb));
    }
    void submitKezCSR(const std::string& csr, const std::string& regcode, const std::string& iuid,
                      Callback cb) override {
        answer(Request{"csr-kez", csr, regcode, iuid, std::nullopt}, std::move(cb));
    }

    // The issued text of a certificate for `csrPem`'s key (or for a fresh key when csrPem is empty).
    std::string issue(const std::string& csrPem, double days) const {
        using namespace testpki::detail;
        Key ownKey;
        std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(nullptr, X509_REQ_free);
        if (!csrPem.empty()) {
            Bio in(BIO_new_mem_buf(csrPem.data(), static_cast<int>(csrPem.size())));
            req.reset(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
            // An unreadable request gives an empty text, which goes into the reply as the
            // certificate.
            if (!req) return "";
        } else {
            ownKey = newKey();
        }
        Bio caIn(BIO_new_mem_buf(programPki().caPem.data(), static_cast<int>(programPki().caPem.size())));
        Cert ca(PEM_read_bio_X509(caIn.get(), nullptr, nullptr, nullptr));
        Bio caKeyIn(BIO_new_mem_buf(programPki().caKeyPem.data(), static_cast<int>(programPki().caKeyPem.size())));
        Key caKey(PEM_read_bio_PrivateKey(caKeyIn.get(), nullptr, nullptr, nullptr));
        Cert cert(X509_new());
        // The version field counts from zero, so 2 means X.509 v3, which the extension below
        // requires.
        X509_set_version(cert.get(), 2);
        unsigned char serial[8];
        RAND_bytes(serial, sizeof serial);
        // With the top bit clear, the serial needs no leading zero byte in DER and fits in eight
        // bytes: a first byte of 0xff becomes 0x7f.
        serial[0] &= 0x7f;
        BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
        BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
        BN_free(bn);
        // Starting a minute in the past keeps the certificate from being not yet valid when it is
        // checked at once.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
        // Fractions and negative values work: 0.5 days is 43200 seconds from now, and -1 gives a
        // certificate that expired a day ago.
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, static_cast<long>(days * 86400), nullptr);
        if (req) {
            X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(req.get()));
            // Borrowed from the request, so it must not be freed here.
            EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
            X509_set_pubkey(cert.get(), pub);
        } else {
            X509_NAME* name = X509_get_subject_name(cert.get());
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("other"), -1,
                                       -1, 0);
            X509_set_pubkey(cert.get(), ownKey.get());
        }
        X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
        addExt(cert.get(), ca.get(), NID_ext_key_usage, "clientAuth");
        // Signing comes last because the signature covers the fields and extensions set above; a
        // later change would invalidate it.
        X509_sign(cert.get(), caKey.get(), EVP_sha256());
        return testpki::issuedText(certPem(cert.get()));
    }

private:
    void answer(Request request, Callback cb) {
        std::optional<Fault> fault;
        {
            // Recording the request and taking its fault under one lock keeps both in the same
            // order when requests arrive from several threads. A dropped request is recorded too.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            if (!faults_.empty()) {
                fault = faults_.front();
                faults_.pop_front();
            }
        }
        if (fault == Fault::Drop) return;
        // Keeps the link alive until the queued answer has run, even if the test has let go of it.
        // The object must be owned by a shared_ptr, as in ScopedServiceLink.
        auto self = shared_from_this();
        queue_->async([self, request = std::move(request), cb = std::move(cb), fault] {
            if (fault == Fault::Hold) self->held_.wait();
            platform::Value reply = platform::Value::object();
            platform::ErrorPtr error;
            const std::string issued = self->issue(request.csr, self->validityDays);
            if (fault == Fault::TransportError) {
                error = platform::makeError(std::string(platform::kURLErrorDomain), platform::kURLErrorTimedOut,
                                            std::string("The request timed out."));
            } else if (request.path == "csr") {
                // The OtherKey certificate comes from the right authority, but its public key does
                // not match the requester's private key.
                if (fault != Fault::NoCert) reply["cert"] = fault == Fault::OtherKey ? self->issue("", 365) : issued;
                reply["errors"] = fault == Fault::Errors ? platform::Value::array({"account suspended"})
                                                         : platform::Value::array();
            } else {
                if (fault != Fault::NoCert && fault != Fault::Errors) {
                    reply["cert-ca"] = programPki().caPem;
                    reply["cert-client"] = issued;
                }
                reply["errors"] = fault == Fault::Errors ? platform::Value::array({"no such instance"})
                                                         : platform::Value::array();
            }
            // Called without the mutex held, so the callback may submit again or read requests().
            cb(error, reply);
            // Signalled after the callback returns, so a successful waitDelivered() means its
            // effects are complete. Answers that were not held do not signal.
            if (fault == Fault::Hold) self->delivered_.signal();
        });
    }

    mutable std::mutex mutex_;
    std::deque<Fault> faults_;
    std::vector<Request> requests_;
    platform::dispatch::Semaphore held_;
    platform::dispatch::Semaphore delivered_;
    // Being concurrent, the queue can serve other requests while a held answer blocks one of its
    // threads.
    platform::dispatch::QueuePtr queue_ = platform::dispatch::concurrentQueue("QVPQClient_c_q");
};

// Installs a link for one test and removes it afterwards.
class ScopedServiceLink {
public:
    // The previous link is read before the body replaces it, so nested scopes unwind to the link
    // each of them found.
    ScopedServiceLink() : link_(std::make_shared<SigningServiceLink>()), previous_(TWKPKI::serviceLink()) {
        TWKPKI::setServiceLink(link_);
    }
    ~ScopedServiceLink() { TWKPKI::setServiceLink(previous_); }
    SigningServiceLink* operator->() const { return link_.get(); }
    const std::shared_ptr<SigningServiceLink>& get() const { return link_; }

private:
    std::shared_ptr<SigningServiceLink> link_;
    std::shared_ptr<TWKPKIServiceLink> previous_;
};

}  // namespace twk::test
