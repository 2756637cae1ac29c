// The account's client identity, the instance identities, and the PKI service's texts by server kind.
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/LXSecurity.hpp"
#include "core/TWKPKI.hpp"
#include "core/TWKProxyServiceOpenVPN.hpp"
#include "core/TWKProxyServicePKI.hpp"
#include "crossproject_shared/TWKErrors.hpp"
#include "event_capture.hpp"
#include "pki_support.hpp"
#include "platform/uuid.hpp"

namespace {

namespace fs = std::filesystem;
using twk::test::modeOf;
using twk::test::programPki;
using twk::test::slurp;
using Fault = twk::test::SigningServiceLink::Fault;

[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new twk::test::PkiEnvironment);

constexpr int32_t kDebug = 1;
constexpr int32_t kWarning = 4;
constexpr int32_t kError = 8;

using twk::test::anyLineStartsWith;
using twk::test::linesAt;

TWKPKI::Date utc(int y, unsigned m, unsigned d, int h, int min, int s) {
    using namespace std::chrono;
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s};
}

// Files below `root`, as paths relative to it.
std::vector<std::string> filesBelow(const fs::path& root) {
    std::vector<std::string> found;
    std::error_code ec;
    if (!fs::exists(root, ec)) return found;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_directory()) found.push_back(fs::relative(it->path(), root).string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

struct ParsedRequest {
    std::vector<std::pair<std::string, std::string>> subject;
    bool signatureVerifies = false;
    twk::testpki::detail::Key publicKey;
};

ParsedRequest parseRequest(const std::string& pem) {
    using namespace twk::testpki::detail;
    ParsedRequest parsed;
    Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr),
                                                            X509_REQ_free);
    if (!req) return parsed;
    EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
    parsed.signatureVerifies = key != nullptr && X509_REQ_verify(req.get(), key) == 1;
    if (key != nullptr) {
        EVP_PKEY_up_ref(key);
        parsed.publicKey.reset(key);
    }
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const char* field = OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
        unsigned char* utf8 = nullptr;
        int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        parsed.subject.emplace_back(field, std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(length)));
        OPENSSL_free(utf8);
    }
    return parsed;
}

twk::testpki::detail::Key readKey(const std::string& pem) {
    using namespace twk::testpki::detail;
    Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
}

twk::testpki::detail::Cert firstCertificate(const std::string& text) {
    TWKPEMItems items = LXSecurity::extractItemsFromPEMs(text);
    for (const auto& [label, bodies] : items) {
        if (label != "CERTIFICATE" || bodies.empty()) continue;
        const unsigned char* cursor = bodies.front().data();
        return twk::testpki::detail::Cert(d2i_X509(nullptr, &cursor, static_cast<long>(bodies.front().size())));
    }
    return nullptr;
}

bool pairMatches(const fs::path& pki) {
    auto key = readKey(slurp(pki / "twkclient.key"));
    auto cert = firstCertificate(slurp(pki / "twkclient.crt"));
    return key && cert && X509_check_private_key(cert.get(), key.get()) == 1;
}

// --- Parsing -----------------------------------------------------------------------------------------

TEST(TWKPKI, ExpiryDatesFromTheCertificateDump) {
    struct Row {
        std::string name, text;
        std::optional<TWKPKI::Date> expected;
        std::string warning, error;  // a line starting so is expected at that level
    };
    const std::vector<Row> rows = {
        {"two blanks between month and day", "        Not After : Jan  4 12:00:00 2031 GMT\n",
         utc(2031, 1, 4, 12, 0, 0), "", ""},
        {"four pieces, then a valid date",
         "        Not After : Jan  4 12:00:00 GMT\n        Not After : Mar 15 08:30:05 2029 GMT\n",
         utc(2029, 3, 15, 8, 30, 5), "Unable to extract a PKI date from Jan  4 12:00:00 GMT", ""},
        {"the last line without a line feed", "Not After:Dec 31 23:59:59 2099 GMT", utc(2099, 12, 31, 23, 59, 59), "",
         ""},
        {"29 February of a leap year", "Not After : Feb 29 00:00:00 2032 GMT\n", utc(2032, 2, 29, 0, 0, 0), "", ""},
        {"31 February", "Not After : Feb 31 12:00:00 2031 GMT\n", std::nullopt, "",
         "Failed to parse date string 2031-02-31T12:00:00Z. Got error "},
        {"29 February of a common year", "Not After : Feb 29 12:00:00 2031 GMT\n", std::nullopt, "",
         "Failed to parse date string 2031-02-29T12:00:00Z. Got error "},
        {"hour 24", "Not After : Jan  4 24:00:00 2031 GMT\n", std::nullopt, "",
         "Failed to parse date string 2031-01-04T24:00:00Z. Got error "},
        {"year 999", "Not After : Jan  4 12:00:00 999 GMT\n", std::nullopt, "Unable to extract a PKI date from", ""},
        {"lower-case month", "Not After : jan  4 12:00:00 2031 GMT\n", std::nullopt,
         "Unable to extract a PKI date from", ""},
        {"no Not After", "Validity\n    Not Before: Jan  4 12:00:00 2030 GMT\n", std::nullopt, "",
         "Unable to extract a date from our client certificate."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        twk::test::EventCapture capture;
        EXPECT_EQ(TWKPKI::expirationDateForCert(row.text), row.expected);
        if (!row.warning.empty()) {
            EXPECT_TRUE(anyLineStartsWith(capture, kWarning, row.warning));
        }
        if (!row.error.empty()) {
            EXPECT_TRUE(anyLineStartsWith(capture, kError, row.error));
        }
    }

    twk::test::EventCapture capture;
    EXPECT_EQ(TWKPKI::expirationDateForCert(std::string("Not After : \xff\xfe")), std::nullopt);
    EXPECT_TRUE(anyLineStartsWith(capture, kDebug, "No existing PKI to check."));

    // The dump of a real certificate gives its notAfter.
    auto cert = firstCertificate(programPki().clientCertPem);
    ASSERT_TRUE(cert);
    std::optional<TWKPKI::Date> date = TWKPKI::expirationDateForCert(twk::testpki::issuedText(programPki().clientCertPem));
    ASSERT_TRUE(date.has_value());
    int days = 0, seconds = 0;
    ASN1_TIME* asn1 = ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(*date));
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, asn1, X509_get0_notAfter(cert.get())), 1);
    ASN1_TIME_free(asn1);
    EXPECT_EQ(days, 0);
    EXPECT_EQ(seconds, 0);
}

TEST(TWKPKI, CommonNameOfTheIndentedSubjectLine) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {"Certificate:\n\tSubject: C=NA, O=Tarnwick, CN=lfls@tarnwick.test\n", "lfls@tarnwick.test"},
        {"        Subject: CN=abc, OU=x\n", "abc"},
        {"        Subject: CN=abc def\n", "abc"},
        {"        Subject: CN=abc\r\n", "abc"},
        {"        Subject: C=NA, O=Tarnwick\n        Issuer: CN=ca\n", std::nullopt},
        {"        Subject: CN=abc", std::nullopt},
        {"Subject: CN=top\n    Subject: CN=inner\n", "inner"},
        {"Subject: CN=top\n", std::nullopt},
    };
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(TWKPKI::commonNameForCert(text), expected);
    }
    EXPECT_EQ(TWKPKI::commonNameForCert(twk::testpki::issuedText(programPki().clientCertPem)), "client");
}

// --- Key, request and folder -------------------------------------------------------------------------

TEST(TWKPKI, RequestIsSignedAndHoldsExactlyTheSixEntries) {
    twk::test::FreshUserData data;
    twk::test::ScopedServiceLink link;
    for (const std::string account : {"lfls@tarnwick.test", "a/b, CN=x"}) {
        SCOPED_TRACE(account);
        link->account = account;
        std::optional<std::string> csr = TWKPKI::sharedPKI().generateCSR();
        ASSERT_TRUE(csr.has_value());
        ParsedRequest parsed = parseRequest(*csr);
        EXPECT_TRUE(parsed.signatureVerifies);
        ASSERT_EQ(parsed.subject.size(), 6u);
        EXPECT_EQ(parsed.subject[0], (std::pair<std::string, std::string>{"C", "NA"}));
        EXPECT_EQ(parsed.subject[1], (std::pair<std::string, std::string>{"ST", "NA"}));
        EXPECT_EQ(parsed.subject[2], (std::pair<std::string, std::string>{"L", "NA"}));
        EXPECT_EQ(parsed.subject[3], (std::pair<std::string, std::string>{"O", "Tarnwick"}));
        EXPECT_EQ(parsed.subject[4].first, "OU");
        ASSERT_TRUE(parsed.subject[4].second.starts_with(account + "-"));
        EXPECT_TRUE(platform::UUID::fromString(parsed.subject[4].second.substr(account.size() + 1)).has_value());
        EXPECT_EQ(parsed.subject[5], (std::pair<std::string, std::string>{"CN", account}));

        // The new key waits beside the old pair, and the request carries its public key.
        const std::string newKey = slurp(data.pki() / "twkclient.key.new");
        EXPECT_TRUE(newKey.starts_with("-----BEGIN PRIVATE KEY-----\n"));
        auto key = readKey(newKey);
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_eq(key.get(), parsed.publicKey.get()), 1);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
        EXPECT_EQ(modeOf(data.pki() / "twkclient.key.new"), 0600u);
        EXPECT_FALSE(fs::exists(data.pki() / "twkclient.key"));
    }
}

TEST(TWKPKI, NoAccountNameCredentialOrUsableNameGivesNoRequest) {
    struct Row {
        std::string name;
        std::optional<std::string> account, credential;
    };
    const std::vector<Row> rows = {
        {"no account name", std::nullopt, "REGCODE"},
        {"empty account name", "", "REGCODE"},
        {"no credential", "lfls@tarnwick.test", std::nullopt},
        {"a name too long for a common name", std::string(65, 'n'), "REGCODE"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        twk::test::FreshUserData data;
        twk::test::ScopedServiceLink link;
        link->account = row.account;
        link->credential = row.credential;
        platform::ErrorPtr error;
        EXPECT_FALSE(TWKPKI::sharedPKI().submitCSRSynchronousForce(true, &error));
        EXPECT_TRUE(platform::isError(error, kTWKErrorDomain, TWKErrorCode::unable_to_generate_csr)) << error;
        EXPECT_TRUE(link->requests().empty());
        EXPECT_EQ(filesBelow(data.path()), std::vector<std::string>{});
    }
}

TEST(TWKPKI, UnsafeFolderIsRefusedAndNothingIsWrittenThroughIt) {
    for (const std::string kind : {"link to another folder", "group-writable folder"}) {
        SCOPED_TRACE(kind);
        twk::test::FreshUserData data;
        twk::test::TempDir elsewhere("elsewhere");
        fs::create_directories(data.pki().parent_path());
        if (kind == "link to another folder") {
            ::chmod(elsewhere.path().c_str(), 0700);
            fs::create_directory_symlink(elsewhere.path(), data.pki());
        } else {
            fs::create_directory(data.pki());
            ::chmod(data.pki().c_str(), 0770);
        }
        twk::test::ScopedServiceLink link;
        twk::test::EventCapture capture;
        EXPECT_EQ(TWKPKI::pkiDirectory(), std::nullopt);
        EXPECT_TRUE(anyLineStartsWith(capture, kError, "Unable to find or create application support directory:\n"));

        platform::ErrorPtr error;
        EXPECT_FALSE(TWKPKI::sharedPKI().submitCSRSynchronousForce(true, &error));
        EXPECT_TRUE(platform::isError(error, kTWKErrorDomain, TWKErrorCode::unable_to_generate_csr)) << error;
        TWKPKI::sharedPKI().receiveIssuedCert("text");
        TWKPKI::sharedPKI().kezReceiveIssuedCACert("ca", "client", "inst1");
        EXPECT_FALSE(TWKPKI::sharedPKI().kezCreateCSRForIUID("inst1", nullptr).has_value());
        EXPECT_TRUE(link->requests().empty());
        EXPECT_EQ(filesBelow(elsewhere.path()), std::vector<std::string>{});
        EXPECT_EQ(filesBelow(data.pki()), std::vector<std::string>{});

        // Clearing removes the link, never its target.
        EXPECT_TRUE(TWKPKI::sharedPKI().clearPKIWithError(nullptr));
        EXPECT_FALSE(fs::exists(fs::symlink_status(data.pki())));
        EXPECT_TRUE(fs::is_directory(elsewhere.path()));
    }
}

TEST(TWKPKI, InstanceKeyIsTraditionalAndItsSubjectExact) {
    twk::test::FreshUserData data;
    std::optional<std::string> csr;
    std::optional<platform::Bytes> bytes = TWKPKI::sharedPKI().kezCreateCSRForIUID("Inst-7.a_b", &csr);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_TRUE(csr.has_value());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *csr);
    EXPECT_EQ(slurp(data.pki() / "inst-Inst-7.a_b.csr.pem"), *csr);
    const std::string key = slurp(data.pki() / "inst-Inst-7.a_b.key.pem");
    EXPECT_TRUE(key.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));

    ParsedRequest parsed = parseRequest(*csr);
    EXPECT_TRUE(parsed.signatureVerifies);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"C", "US"}, {"ST", "Norvesta"}, {"L", "na"}, {"O", "Dovrek Software LLC"}, {"CN", "Kez IUID Inst-7.a_b"}};
    EXPECT_EQ(parsed.subject, expected);
    auto privateKey = readKey(key);
    ASSERT_TRUE(privateKey);
    EXPECT_EQ(EVP_PKEY_eq(privateKey.get(), parsed.publicKey.get()), 1);

    // Only the key present: found, with both certificates absent.
    std::optional<std::string> ca = "x", client = "x", keyText;
    EXPECT_TRUE(TWKPKI::sharedPKI().kezGetCACert(&ca, &client, &keyText, "Inst-7.a_b"));
    EXPECT_EQ(ca, std::nullopt);
    EXPECT_EQ(client, std::nullopt);
    EXPECT_EQ(keyText, key);
    EXPECT_FALSE(TWKPKI::sharedPKI().kezGetCACert(&ca, &client, &keyText, "other"));

    EXPECT_EQ(modeOf(data.pki()), 0700u);
    for (const std::string& file : filesBelow(data.pki())) EXPECT_EQ(modeOf(data.pki() / file), 0600u) << file;
}

TEST(TWKPKI, InstanceIdentifiersThatCannotNameAFileAreRefused) {
    const std::vector<std::string> identifiers = {"../x", "a/b", "", ".", "..", std::string(65, 'i'), "x\ny"};
    for (const std::string& iuid : identifiers) {
        SCOPED_TRACE(iuid);
        twk::test::FreshUserData data;
        fs::create_directories(data.pki().parent_path());
        auto check = [&](const std::function<void()>& call) {
            twk::test::EventCapture capture;
            call();
            std::vector<std::string> warnings = linesAt(capture, kWarning);
            ASSERT_EQ(warnings.size(), 1u);
            if (!iuid.empty() && iuid != "." && iuid != "..") {
                EXPECT_EQ(warnings.front().find(iuid), std::string::npos);
            }
        };
        std::optional<std::string> csr = "untouched";
        check([&] { EXPECT_FALSE(TWKPKI::sharedPKI().kezCreateCSRForIUID(iuid, &csr).has_value()); });
        EXPECT_EQ(csr, std::nullopt);
        check([&] {
            std::optional<std::string> a, b, c;
            EXPECT_FALSE(TWKPKI::sharedPKI().kezGetCACert(&a, &b, &c, iuid));
        });
        check([&] { TWKPKI::sharedPKI().kezReceiveIssuedCACert("ca text", "client text", iuid); });
        EXPECT_EQ(filesBelow(data.path()), std::vector<std::string>{});
        EXPECT_EQ(filesBelow(data.path().parent_path() / "x"), std::vector<std::string>{});
    }
}

TEST(TWKPKI, IssuedTextIsStoredVerbatimAndClearingRemovesTheFolder) {
    twk::test::FreshUserData data;
    const std::string issued = twk::testpki::issuedText(programPki().clientCertPem);
    TWKPKI::sharedPKI().receiveIssuedCert(issued);
    EXPECT_EQ(slurp(data.pki() / "twkclient.crt"), issued);
    EXPECT_EQ(modeOf(data.pki() / "twkclient.crt"), 0600u);
    EXPECT_EQ(TWKPKI::sharedPKI().cert(), issued);
    EXPECT_FALSE(TWKPKI::sharedPKI().pkiLoaded()) << "no key yet";
    EXPECT_EQ(TWKPKI::sharedPKI().commonName(), "client");

    for (const std::optional<std::string>& empty : {std::optional<std::string>(""), std::optional<std::string>()}) {
        TWKPKI::sharedPKI().receiveIssuedCert(issued);
        TWKPKI::sharedPKI().receiveIssuedCert(empty);
        EXPECT_FALSE(fs::exists(data.pki() / "twkclient.crt"));
    }

    // An oversized file reads as unreadable.
    twk::test::put(data.pki() / "twkclient.crt", std::string((1 << 20) + 1, 'x'));
    EXPECT_EQ(TWKPKI::sharedPKI().cert(), std::nullopt);

    platform::ErrorPtr error;
    EXPECT_TRUE(TWKPKI::sharedPKI().clearPKIWithError(&error)) << error;
    EXPECT_FALSE(fs::exists(data.pki()));
    EXPECT_EQ(TWKPKI::pkiDirectory(), data.pki()) << "made again on the next use";
    EXPECT_EQ(modeOf(data.pki()), 0700u);
}

// --- Requests through the service --------------------------------------------------------------------

TWKPKI& pki() { return TWKPKI::sharedPKI(); }

// A private folder and a signing link for one flow.
struct Flow {
    // A first pair, issued for `days`.
    void installFirstPair(double days) {
        link_->validityDays = days;
        ASSERT_TRUE(pki().submitCSRSynchronousForce(true, nullptr));
        link_->validityDays = 365;
        oldKey_ = slurp(data_.pki() / "twkclient.key");
        oldCert_ = slurp(data_.pki() / "twkclient.crt");
    }
    void expectOldPair() {
        EXPECT_EQ(slurp(data_.pki() / "twkclient.key"), oldKey_);
        EXPECT_EQ(slurp(data_.pki() / "twkclient.crt"), oldCert_);
        expectNoLeftovers();
    }
    void expectNoLeftovers() {
        for (const std::string& file : filesBelow(data_.pki())) {
            EXPECT_TRUE(file == "twkclient.key" || file == "twkclient.crt") << file;
        }
    }

    twk::test::FreshUserData data_;
    twk::test::ScopedServiceLink link_;
    std::string oldKey_, oldCert_;
};

#define TWK_FLOW                 \
    Flow flow;                   \
    auto& data_ = flow.data_;    \
    auto& link_ = flow.link_;    \
    (void)data_;                 \
    (void)link_

TEST(TWKPKI, FirstRequestInstallsAMatchingPrivatePair) {
    TWK_FLOW;
    twk::test::EventCapture capture;
    EXPECT_FALSE(pki().pkiLoaded());
    EXPECT_EQ(pki().verify(), TWKPKIStatusFilesNotPresent);
    platform::ErrorPtr error;
    ASSERT_TRUE(pki().submitCSRSynchronousForce(false, &error)) << error;
    EXPECT_EQ(error, nullptr);

    auto requests = link_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "csr");
    EXPECT_EQ(requests[0].regcode, "REGCODE0123456789ABCDEFG");
    EXPECT_EQ(requests[0].san, "email:lfls@tarnwick.test");
    EXPECT_TRUE(platform::UUID::fromString(requests[0].uuidOrIUID).has_value());
    ParsedRequest parsed = parseRequest(requests[0].csr);
    ASSERT_EQ(parsed.subject.size(), 6u);
    EXPECT_EQ(parsed.subject[4].second.find(requests[0].uuidOrIUID), std::string::npos)
        << "the request's identifier is not the subject's";

    EXPECT_TRUE(pki().pkiLoaded());
    EXPECT_TRUE(slurp(data_.pki() / "twkclient.key").starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(pairMatches(data_.pki()));
    EXPECT_EQ(pki().commonName(), "lfls@tarnwick.test");
    EXPECT_EQ(pki().verify(), TWKPKIStatusOK);
    EXPECT_EQ(pki().key(), slurp(data_.pki() / "twkclient.key"));
    EXPECT_EQ(pki().cert(), slurp(data_.pki() / "twkclient.crt"));
    flow.expectNoLeftovers();
    EXPECT_EQ(modeOf(data_.pki()), 0700u);
    EXPECT_EQ(modeOf(data_.pki() / "twkclient.key"), 0600u);
    EXPECT_EQ(modeOf(data_.pki() / "twkclient.crt"), 0600u);

    // Without force and with a pair present nothing is sent.
    EXPECT_TRUE(pki().submitCSRSynchronousForce(false, nullptr));
    EXPECT_EQ(link_->requests().size(), 1u);

    // Another account's certificate.
    link_->account = "other@tarnwick.test";
    EXPECT_EQ(pki().verify(), TWKPKIStatusAccountMismatch);
}

TEST(TWKPKI, RenewalByTimeLeft) {
    struct Row {
        double days;
        size_t requests;
    };
    for (const Row& row : {Row{1, 2}, Row{3, 1}}) {
        SCOPED_TRACE(row.days);
        twk::test::FreshUserData data;
        twk::test::ScopedServiceLink link;
        link->validityDays = row.days;
        ASSERT_TRUE(pki().submitCSRSynchronousForce(true, nullptr));
        const std::string firstCert = slurp(data.pki() / "twkclient.crt");
        link->validityDays = 365;
        pki().updateCertsAsNeeded();
        EXPECT_EQ(link->requests().size(), row.requests);
        EXPECT_EQ(slurp(data.pki() / "twkclient.crt") != firstCert, row.requests == 2);
        EXPECT_TRUE(pairMatches(data.pki()));
    }
}

TEST(TWKPKI, AnExpiredCertificateIsDeletedBeforeTheRenewal) {
    TWK_FLOW;
    flow.installFirstPair(-1);
    EXPECT_EQ(pki().verify(), TWKPKIStatusExpired);
    link_->addFault(Fault::NoCert);
    twk::test::EventCapture capture;
    pki().updateCertsAsNeeded();
    EXPECT_EQ(link_->requests().size(), 2u);
    EXPECT_FALSE(fs::exists(data_.pki() / "twkclient.crt"));
    EXPECT_EQ(slurp(data_.pki() / "twkclient.key"), flow.oldKey_);
    EXPECT_TRUE(anyLineStartsWith(capture, kError, "submitCSRSynchronousRetErr:"));
    flow.expectNoLeftovers();

    pki().updateCertsAsNeeded();
    EXPECT_EQ(link_->requests().size(), 3u);
    EXPECT_TRUE(pairMatches(data_.pki()));
    EXPECT_EQ(pki().verify(), TWKPKIStatusOK);
}

TEST(TWKPKI, FailedRequestsKeepTheOldPair) {
    TWK_FLOW;
    struct Row {
        std::string name;
        Fault fault;
        int64_t code;
        std::string domain = std::string(kTWKErrorDomain);
    };
    const std::vector<Row> rows = {
        {"errors beside a certificate", Fault::Errors, TWKErrorCode::unspecified},
        {"no certificate", Fault::NoCert, TWKErrorCode::no_cert},
        {"a certificate for another key", Fault::OtherKey, TWKErrorCode::no_cert},
        {"a transport error", Fault::TransportError, platform::kURLErrorTimedOut, std::string(platform::kURLErrorDomain)},
    };
    flow.installFirstPair(365);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        link_->addFault(row.fault);
        twk::test::EventCapture capture;
        platform::ErrorPtr error;
        EXPECT_FALSE(pki().submitCSRSynchronousForce(true, &error));
        EXPECT_TRUE(platform::isError(error, row.domain, row.code)) << error;
        flow.expectOldPair();
        if (row.fault == Fault::Errors) {
            EXPECT_EQ(error->localizedDescription(), "unspecified: [\"account suspended\"]");
            EXPECT_TRUE(anyLineStartsWith(capture, kError, "submitCSRError: "));
        }
    }
    EXPECT_EQ(pki().verify(), TWKPKIStatusOK);
}

TEST(TWKPKI, NoAnswerInTimeFailsAndALateAnswerChangesNothing) {
    TWK_FLOW;
    flow.installFirstPair(365);
    link_->addFault(Fault::Hold);
    twk::test::EventCapture capture;
    platform::ErrorPtr error;
    EXPECT_FALSE(pki().submitCSRSynchronousForce(true, &error));
    EXPECT_TRUE(platform::isError(error, kTWKErrorDomain, TWKErrorCode::timeout)) << error;
    EXPECT_TRUE(anyLineStartsWith(capture, kError, "Timed out on CSR request"));
    link_->release();
    ASSERT_TRUE(link_->waitDelivered(30));
    flow.expectOldPair();
}

TEST(TWKPKI, TwoThreadsWithoutAPairSendOneRequest) {
    TWK_FLOW;
    bool first = false, second = false;
    std::thread a([&] { first = pki().submitCSRSynchronousForce(false, nullptr); });
    std::thread b([&] { second = pki().submitCSRSynchronousForce(false, nullptr); });
    a.join();
    b.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(link_->requests().size(), 1u);
    EXPECT_TRUE(pairMatches(data_.pki()));
}

// --- The PKI service ---------------------------------------------------------------------------------

std::shared_ptr<TWKProxyServiceOpenVPN> openVPNOf(const TWKProxyServerPtr& server) {
    return std::dynamic_pointer_cast<TWKProxyServiceOpenVPN>(server->serviceForType(TWKServiceTypeOpenVPN));
}

TWKProxyServerPtr serverOfKind(int32_t kind, std::optional<std::string> iuid = std::nullopt) {
    if (kind == TWKProxyTypeTarnwick) {
        return TWKProxyServer::initWithJSONDict(platform::Value{{"proxyType", 1},
                                                                {"shortName", "pk1"},
                                                                {"hostname", "pk1.tarnwick.test"},
                                                                {"IP", "192.0.2.21"},
                                                                {"serviceTypes", 4}});
    }
    auto server = std::make_shared<TWKProxyServer>();
    server->setProxyType(kind);
    server->setKezIUID(std::move(iuid));
    server->addService(std::make_shared<TWKProxyServiceOpenVPN>());
    return server;
}

TEST(TWKProxyServicePKI, TextsComeFromTheRoadOfTheServerKind) {
    twk::test::FreshUserData data;
    twk::test::ScopedServiceLink link;
    ASSERT_NO_FATAL_FAILURE(twk::test::writeAccountIdentity(data.pki()));

    twk::test::StoredServer own(serverOfKind(TWKProxyTypeTarnwick));
    auto ownService = openVPNOf(own.get());
    ASSERT_TRUE(ownService);
    ownService->setConfigValue("pasted text", "ca");
    ownService->setConfigValue("pasted text", "cert");
    EXPECT_EQ(ownService->ca(), programPki().caPem);
    EXPECT_EQ(ownService->cert(), twk::testpki::issuedText(programPki().clientCertPem));
    EXPECT_EQ(ownService->key(), programPki().clientKeyPem);

    twk::test::StoredServer user(serverOfKind(TWKProxyTypeUser));
    auto userService = openVPNOf(user.get());
    userService->setCa("CA TEXT");
    userService->setCert("CERT TEXT");
    userService->setKey("KEY TEXT");
    EXPECT_EQ(userService->ca(), "CA TEXT");
    EXPECT_EQ(userService->cert(), "CERT TEXT");
    EXPECT_EQ(userService->key(), "KEY TEXT");
    EXPECT_TRUE(link->requests().empty());
}

TEST(TWKProxyServicePKI, SettersTrimAndRemove) {
    struct Row {
        std::optional<std::string> input, stored;
    };
    const std::vector<Row> rows = {
        {" \n-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n\r\n\t",
         "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----"},
        {"text", "text"},
        {" \n\t\r ", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    twk::test::FreshUserData data;
    for (int32_t kind : {TWKProxyTypeUser, TWKProxyTypeTarnwick}) {
        twk::test::StoredServer server(serverOfKind(kind));
        auto service = openVPNOf(server.get());
        for (const Row& row : rows) {
            SCOPED_TRACE(row.input.value_or("(none)"));
            service->setConfigValue("old", "ca");
            service->setConfigValue("old", "cert");
            service->setConfigValue("old", "key");
            twk::test::EventCapture capture;
            service->setCa(row.input);
            service->setCert(row.input);
            service->setKey(row.input);
            for (const char* key : {"ca", "cert", "key"}) {
                platform::Value stored = service->configValueForKey(key);
                EXPECT_EQ(stored.is_null() ? std::nullopt : std::optional<std::string>(stored.get<std::string>()),
                          row.stored)
                    << key;
            }
            std::vector<std::string> warnings = linesAt(capture, kWarning);
            if (kind == TWKProxyTypeTarnwick) {
                ASSERT_EQ(warnings.size(), 3u);
                EXPECT_TRUE(warnings[0].starts_with("Unexpectedly setting CA cert on a Tarnwick or Kez proxy: "));
                EXPECT_TRUE(warnings[1].starts_with("Unexpectedly setting cert on a Tarnwick or Kez proxy: "));
                EXPECT_TRUE(warnings[2].starts_with("Unexpectedly setting key on a Tarnwick or Kez proxy: "));
            } else {
                EXPECT_TRUE(warnings.empty());
            }
        }
    }
}

TEST(TWKProxyServicePKI, SiblingServerFetchesItsInstanceIdentityOnce) {
    twk::test::FreshUserData data;
    twk::test::ScopedServiceLink link;
    twk::test::StoredServer server(serverOfKind(TWKProxyTypeKez, "iuid-42"));
    auto service = openVPNOf(server.get());
    EXPECT_EQ(service->ca(), programPki().caPem);

    std::optional<std::string> certA, certB;
    std::thread a([&] { certA = service->cert(); });
    std::thread b([&] { certB = service->cert(); });
    a.join();
    b.join();
    auto requests = link->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "csr-kez");
    EXPECT_EQ(requests[0].uuidOrIUID, "iuid-42");
    EXPECT_EQ(requests[0].regcode, "REGCODE0123456789ABCDEFG");

    const std::string client = slurp(data.pki() / "inst-iuid-42.cert.pem");
    const std::string ca = slurp(data.pki() / "inst-iuid-42.cacert.pem");
    EXPECT_EQ(ca, programPki().caPem);
    EXPECT_EQ(certA, client + "\n" + ca);
    EXPECT_EQ(certB, certA);
    EXPECT_EQ(service->key(), slurp(data.pki() / "inst-iuid-42.key.pem"));
    EXPECT_EQ(requests.size(), link->requests().size());
    EXPECT_EQ(filesBelow(data.pki()), (std::vector<std::string>{"inst-iuid-42.cacert.pem", "inst-iuid-42.cert.pem",
                                                                 "inst-iuid-42.csr.pem", "inst-iuid-42.key.pem"}));
    for (const std::string& file : filesBelow(data.pki())) EXPECT_EQ(modeOf(data.pki() / file), 0600u) << file;

    // The issued certificate belongs to the instance key.
    auto key = readKey(slurp(data.pki() / "inst-iuid-42.key.pem"));
    auto cert = firstCertificate(client);
    ASSERT_TRUE(key && cert);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

TEST(TWKProxyServicePKI, SiblingRequestFailuresAreLoggedAndLeaveTheFilesMissing) {
    twk::test::FreshUserData data;
    twk::test::ScopedServiceLink link;
    twk::test::StoredServer server(serverOfKind(TWKProxyTypeKez, "iuid-43"));
    auto service = openVPNOf(server.get());

    link->addFault(Fault::Errors);
    link->addFault(Fault::Errors);
    twk::test::EventCapture capture;
    EXPECT_EQ(service->cert(), std::nullopt);
    EXPECT_TRUE(anyLineStartsWith(capture, kError, "json: [\"no such instance\"]"));
    EXPECT_TRUE(service->key().has_value()) << "the instance key stays";

    twk::test::StoredServer refused(serverOfKind(TWKProxyTypeKez, "../escape"));
    twk::test::EventCapture refusedCapture;
    EXPECT_EQ(openVPNOf(refused.get())->cert(), std::nullopt);
    EXPECT_TRUE(anyLineStartsWith(refusedCapture, kError, "Unable to make Kez CSR for IUID:(refused)"));
    EXPECT_EQ(link->requests().size(), 2u);
}

TEST(TWKProxyServicePKI, BundleIsMadeLocallyFromKeyAndCertificate) {
    twk::test::FreshUserData data;
    twk::test::ScopedServiceLink link;
    ASSERT_NO_FATAL_FAILURE(twk::test::writeAccountIdentity(data.pki()));
    twk::test::StoredServer own(serverOfKind(TWKProxyTypeTarnwick));
    auto service = openVPNOf(own.get());

    std::optional<platform::Bytes> bundle;
    platform::ErrorPtr error;
    bool called = false;
    service->p12WithCB([&](platform::ErrorPtr e, std::optional<platform::Bytes> p12) {
        EXPECT_TRUE(platform::dispatch::mainQueue()->isCurrent());
        error = e;
        bundle = std::move(p12);
        called = true;
    });
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return called; }, 30));
    EXPECT_EQ(error, nullptr);
    ASSERT_TRUE(bundle.has_value());

    const unsigned char* cursor = bundle->data();
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(bundle->size())),
                                                        PKCS12_free);
    ASSERT_TRUE(p12);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ASSERT_EQ(PKCS12_parse(p12.get(), "", &key, &cert, nullptr), 1);
    twk::testpki::detail::Key keyHolder(key);
    twk::testpki::detail::Cert certHolder(cert);
    EXPECT_EQ(EVP_PKEY_eq(key, readKey(slurp(data.pki() / "twkclient.key")).get()), 1);
    EXPECT_EQ(X509_cmp(cert, firstCertificate(slurp(data.pki() / "twkclient.crt")).get()), 0);
    EXPECT_TRUE(link->requests().empty());

    // Without a key.
    twk::test::StoredServer user(serverOfKind(TWKProxyTypeUser));
    auto userService = openVPNOf(user.get());
    userService->setCert(programPki().clientCertPem);
    called = false;
    userService->p12WithCB([&](platform::ErrorPtr e, std::optional<platform::Bytes> p12) {
        error = e;
        bundle = std::move(p12);
        called = true;
    });
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return called; }, 30));
    EXPECT_TRUE(platform::isError(error, "com.dovrekzo.tarnwick", 64414));
    EXPECT_EQ(error->localizedDescription(), "Cannot get p12 with a nil key and/or cert");
    EXPECT_FALSE(bundle.has_value());
    EXPECT_TRUE(link->requests().empty());
}

}  // namespace
