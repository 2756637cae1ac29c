/*
 * Keeps the client's RSA key and certificate as files in a private folder, obtains new pairs from
 * the service and reads name and expiry out of the certificate's text. A renewal makes a key and a
 * request, saves the key under a temporary name, sends the request through the service link and
 * blocks until a reply or a timeout. The new files are renamed into place once key and certificate
 * are known to match. One lock covers a whole renewal and a second one the file pair, while the
 * link sits in a global slot behind its own mutex. Kez instances have their files in the same
 * folder, under names built from the instance identifier.
 */
#include "core/TWKPKI.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

#include "core/LXSecurity.hpp"
#include "core/TWKClient.hpp"
#include "core/TWKReg.hpp"
#include "crossproject_shared/TWKErrors.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/uuid.hpp"
#include "quarvel/NSFileManager_KDAdditions.hpp"
#include "quarvel/QVLog.hpp"

namespace fs = std::filesystem;
using platform::ErrorPtr;
using platform::Value;

namespace {

constexpr int32_t kLevelDebug = 1;
constexpr int32_t kLevelWarning = 4;
constexpr int32_t kLevelError = 8;

constexpr char kPKIFolder[] = "Dovrek/Tarnwick/pki";
constexpr char kKeyFile[] = "twkclient.key";
constexpr char kCertFile[] = "twkclient.crt";
// The pending pair lies beside the live files, so installPair can swap it in by renames within one
// folder and the live pair stays in place until then.
constexpr char kNewKeyFile[] = "twkclient.key.new";
constexpr char kNewCertFile[] = "twkclient.crt.new";
constexpr uint64_t kMaxFileBytes = uint64_t{1} << 20;
// Read and write for the owner alone. The keys are written as unencrypted PEM, so this mode and
// the private folder are what keep other accounts out.
constexpr mode_t kFileMode = 0600;
constexpr int kRSABits = 2048;
// Two days, 2 * 86,400 seconds. A certificate with less than this left is renewed while it is
// still valid.
constexpr double kRenewBeforeSeconds = 172800;
constexpr size_t kMaxIUIDLength = 64;

// --- OpenSSL ---------------------------------------------------------------------------------------

struct KeyFree {
    // These deleters tie OpenSSL objects to unique_ptr, so the early returns further down release
    // whatever was made so far.
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct ReqFree {
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
struct CertFree {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Req = std::unique_ptr<X509_REQ, ReqFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Copies the bytes out, because the pointer from BIO_get_mem_data belongs to the BIO and dies with
// it.
std::string drain(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// One subject field by its OpenSSL short name, such as "CN", with its UTF-8 value.
struct NameEntry {
    const char* field;
    std::string value;
};

struct KeyAndRequest {
    std::string keyPem;
    std::string csrPem;
};

// A fresh RSA key and a SHA-256 request for it whose subject holds exactly `entries`, added one by one.
std::optional<KeyAndRequest> makeKeyAndRequest(const std::vector<NameEntry>& entries, bool traditionalKey) {
    Req req(X509_REQ_new());
    // Version 0 is how PKCS#10 encodes v1, the one version it defines.
    if (!req || X509_REQ_set_version(req.get(), 0) != 1) return std::nullopt;
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    for (const NameEntry& entry : entries) {
        // Location -1 with set 0 appends each entry as a separate name component, so the subject
        // keeps the order of `entries`. OpenSSL refuses a value that breaks the limits of its
        // field ("C" takes exactly two characters), and one refusal gives up the whole request.
        if (X509_NAME_add_entry_by_txt(name, entry.field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(entry.value.data()),
                                       static_cast<int>(entry.value.size()), -1, 0) != 1) {
            // Empties this thread's OpenSSL error queue, so a later, unrelated call does not find
            // a stale entry.
            ERR_clear_error();
            return std::nullopt;
        }
    }
    Key key(EVP_RSA_gen(kRSABits));
    // Signing comes last because the signature covers the subject and the public key.
    // X509_REQ_sign returns the signature's length, so success is any positive number and not just
    // 1.
    if (!key || X509_REQ_set_pubkey(req.get(), key.get()) != 1 || X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    Bio keyBio(BIO_new(BIO_s_mem()));
    Bio csrBio(BIO_new(BIO_s_mem()));
    if (!keyBio || !csrBio) return std::nullopt;
    // The traditional form writes an RSA key as "BEGIN RSA PRIVATE KEY" (PKCS#1), the other as
    // "BEGIN PRIVATE KEY" (PKCS#8). The null cipher leaves both unencrypted.
    const int keyWritten =
        traditionalKey ? PEM_write_bio_PrivateKey_traditional(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)
                       : PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    if (keyWritten != 1 || PEM_write_bio_X509_REQ(csrBio.get(), req.get()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return KeyAndRequest{drain(keyBio.get()), drain(csrBio.get())};
}

// Whether the first CERTIFICATE block of `certText` holds the public key of `keyPem`.
bool certificateMatchesKey(std::string_view certText, const std::string& keyPem) {
    const TWKPEMItems items = LXSecurity::extractItemsFromPEMs(certText);
    auto it = std::find_if(items.begin(), items.end(), [](const auto& entry) { return entry.first == "CERTIFICATE"; });
    if (it == items.end() || it->second.empty()) return false;
    const platform::Bytes& der = it->second.front();
    // d2i_X509 advances the pointer it is given, hence a separate variable for it.
    const unsigned char* cursor = der.data();
    Cert cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    // This BIO reads keyPem in place without copying, so the string has to outlive it.
    Bio keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    Key key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    // A certificate or key that does not parse counts as no match, so callers need no separate
    // check for damaged input.
    const bool matches = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
    ERR_clear_error();
    return matches;
}

// --- Files -----------------------------------------------------------------------------------------

std::optional<std::string> readText(const fs::path& path) {
    std::optional<platform::Bytes> bytes = platform::fs::readFile(path, kMaxFileBytes);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::optional<std::string> readInFolder(const char* name) {
    std::optional<fs::path> folder = TWKPKI::pkiDirectory();
    if (!folder) return std::nullopt;
    return readText(*folder / name);
}

// The one way this code writes files, so keys, requests and certificates alike get kFileMode.
bool writeText(const fs::path& path, std::string_view text, ErrorPtr* error) {
    return platform::fs::writeFileAtomically(path, text, kFileMode, error);
}

void removeQuietly(const fs::path& path) {
    // The error_code overload keeps a failed removal from throwing, and a missing file is no
    // error, so cleanup can call this without looking first.
    std::error_code ec;
    fs::remove(path, ec);
}

bool isIUIDChar(char c) {
    // Compares ASCII ranges directly, so the result does not change with the locale as isalnum's
    // may.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Safe as a piece of a file name and a subject value; the value itself is never logged.
bool checkIUID(std::string_view iuid) {
    // Between 1 and 64 characters. No slash can occur and "." and ".." are refused, so the
    // identifier cannot lead out of the folder.
    const bool valid = !iuid.empty() && iuid.size() <= kMaxIUIDLength && iuid != "." && iuid != ".." &&
                       std::all_of(iuid.begin(), iuid.end(), isIUIDChar);
    if (!valid) QVLog(kLevelWarning, "Refused an instance identifier that cannot name a file");
    return valid;
}

// Identifier "ab-1" with suffix "key.pem" gives inst-ab-1.key.pem. The identifier must have passed
// checkIUID before.
fs::path instancePath(const fs::path& folder, std::string_view iuid, std::string_view suffix) {
    return folder / fmt::format("inst-{}.{}", iuid, suffix);
}

// --- Dates and names -------------------------------------------------------------------------------

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Returns a view into `text`, which must outlive the result; text of nothing but blanks gives an
// empty view.
std::string_view trimmed(std::string_view text) {
    const char* blanks = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A run of blanks separates once, which matters because OpenSSL pads one-digit days: "Jun  5" with
// two spaces still gives two pieces. The pieces are views into the caller's text.
std::vector<std::string_view> blankSeparated(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isBlank(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !isBlank(text[i])) ++i;
        if (i > start) pieces.push_back(trimmed(text.substr(start, i - start)));
    }
    // A piece of nothing but \r, \v or \f is not a blank to isBlank but trims to nothing; left in,
    // it would upset the count that dateFields checks.
    std::erase_if(pieces, [](std::string_view piece) { return piece.empty(); });
    return pieces;
}

// Leading digits; none reads as 0. Saturates far beyond every accepted range.
int64_t leadingInteger(std::string_view text) {
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        // The cap applies at each digit, so value * 10 stays around 10^10 and int64_t cannot
        // overflow however long the run of digits is.
        value = std::min<int64_t>(value * 10 + (c - '0'), 1'000'000'000);
    }
    return value;
}

// Unlike blankSeparated this keeps empty pieces: "a:b" gives two, "a::b" three, and an empty text
// one.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

struct DateFields {
    // As read from the text: month counts from 1, and hours can still be 24 until calendarDate
    // refuses it.
    int64_t year, month, day, hours, minutes, seconds;
};

std::optional<DateFields> dateFields(std::string_view value) {
    static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Expects month, day, time, year and zone in that order. "Jun  5 08:30:00 2031 GMT" gives five
    // pieces and the fields 2031, 6, 5, 8, 30, 0. The zone has to be there but its text is not
    // looked at; calendarDate takes the time as UTC.
    std::vector<std::string_view> pieces = blankSeparated(value);
    if (pieces.size() != 5) return std::nullopt;
    std::vector<std::string_view> time = split(pieces[2], ':');
    if (time.size() != 3) return std::nullopt;
    auto month = std::find(kMonths.begin(), kMonths.end(), pieces[0]);
    if (month == kMonths.end()) return std::nullopt;
    // The month is its index in the table plus one, so "Jun" at index 5 becomes 6.
    DateFields f{leadingInteger(pieces[3]), month - kMonths.begin() + 1, leadingInteger(pieces[1]),
                 leadingInteger(time[0]),   leadingInteger(time[1]),      leadingInteger(time[2])};
    // A day or year without leading digits was read as 0 and is refused here by its lower bound.
    if (f.day < 1 || f.day > 31 || f.year < 1000 || f.year > 4000 || f.hours < 0 || f.hours > 24 || f.minutes < 0 ||
        f.minutes > 59 || f.seconds < 0 || f.seconds > 59) {
        return std::nullopt;
    }
    return f;
}

// The month must be 1 to 12, since it indexes the table unchecked; dateFields ensures that by its
// name lookup. Century years are leap only if divisible by 400, so February has 29 days in 2000
// and 28 in 2100.
int64_t daysInMonth(int64_t year, int64_t month) {
    static constexpr std::array<int64_t, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[static_cast<size_t>(month - 1)];
}

std::optional<TWKPKI::Date> calendarDate(const DateFields& f, std::string* reason) {
    // timegm carries excess values over and does not fail, turning 31 April into 1 May, so hour
    // and day are checked first. `reason` is written on failure and must not be null.
    if (f.hours > 23) {
        *reason = "hour out of range";
        return std::nullopt;
    }
    if (f.day > daysInMonth(f.year, f.month)) {
        *reason = "day out of range for its month";
        return std::nullopt;
    }
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0, so June 2031 is stored as 131 and 5.
    tm.tm_year = static_cast<int>(f.year - 1900);
    tm.tm_mon = static_cast<int>(f.month - 1);
    tm.tm_mday = static_cast<int>(f.day);
    tm.tm_hour = static_cast<int>(f.hours);
    tm.tm_min = static_cast<int>(f.minutes);
    tm.tm_sec = static_cast<int>(f.seconds);
    // timegm reads the fields as UTC, where mktime would apply the computer's own time zone and
    // shift the expiry.
    const time_t seconds = ::timegm(&tm);
    return std::chrono::system_clock::from_time_t(seconds);
}

// --- The service link ------------------------------------------------------------------------------

std::mutex& linkMutex() {
    static std::mutex mutex;
    return mutex;
}

// The maker's service through the application's REST clients and the account record.
class TWKClientServiceLink : public TWKPKIServiceLink {
public:
    // The account values are asked of TWKReg at each call and not kept here, so a request uses
    // what the record holds at that time.
    std::optional<std::string> regcode() const override { return TWKReg::sharedReg().regcode(); }
    std::optional<std::string> vpnAccountName() const override { return TWKReg::sharedReg().vpnAccountName(); }
    std::optional<std::string> codeHash() const override { return TWKReg::sharedReg().codeHash(); }

    void submitCSR(const std::string& csr, const std::string& regcode, const std::string& csrUUID,
                   const std::optional<std::string>& san, Callback cb) override {
        TWKClient::sharedDisableProxiesClient().submitCSR(csr, regcode, csrUUID, san, adapted(std::move(cb)));
    }
    void submitKezCSR(const std::string& csr, const std::string& regcode, const std::string& iuid,
                      Callback cb) override {
        TWKClient::sharedClient().submitKezCSR(csr, regcode, iuid, adapted(std::move(cb)));
    }

private:
    // Fits our callback to the REST client's: a reply without a dictionary becomes an empty
    // object, so the receiver gets a Value in either case and tells failure by the error.
    static QVPQClient::Callback adapted(Callback cb) {
        return [cb = std::move(cb)](ErrorPtr error, std::optional<Value> dictionary) {
            cb(std::move(error), dictionary ? std::move(*dictionary) : Value::object());
        };
    }
};

// Filled with the default link on first use. serviceLink and setServiceLink hold linkMutex()
// around it, and new code touching the slot must do the same.
std::shared_ptr<TWKPKIServiceLink>& linkSlot() {
    static std::shared_ptr<TWKPKIServiceLink> link = std::make_shared<TWKClientServiceLink>();
    return link;
}

// Result slots shared with a callback that may outlive the waiter.
struct PendingRequest {
    // Signalled after both slots are filled, so a waiter that wakes finds the complete result.
    platform::dispatch::Semaphore done;
    std::mutex mutex;
    std::optional<std::string> cert;
    ErrorPtr error;
};

}  // namespace

// Returns static text that the caller must not free.
const char* TWKPKIStatusString(int32_t status) {
    switch (status) {
        case TWKPKIStatusOK: return "OK";
        case TWKPKIStatusFilesNotPresent: return "PKI files not present";
        case TWKPKIStatusCorrupted: return "PKI file(s) corrupted";
        case TWKPKIStatusExpired: return "Certificate expired";
        case TWKPKIStatusAccountMismatch: return "Certificate does not match account ID";
        default: return "UNKNOWN";
    }
}

TWKPKI& TWKPKI::sharedPKI() {
    static TWKPKI pki;
    return pki;
}

std::shared_ptr<TWKPKIServiceLink> TWKPKI::serviceLink() {
    // The caller gets its own reference, so a link that is replaced meanwhile lives on until its
    // last user lets go.
    std::lock_guard lock(linkMutex());
    return linkSlot();
}

std::shared_ptr<TWKPKIServiceLink> TWKPKI::makeDefaultServiceLink() { return std::make_shared<TWKClientServiceLink>(); }

// A null link is accepted; verify and generateCSR then find no account name, and a submission
// fails with unable_to_generate_csr.
void TWKPKI::setServiceLink(std::shared_ptr<TWKPKIServiceLink> link) {
    std::lock_guard lock(linkMutex());
    linkSlot() = std::move(link);
}

std::optional<fs::path> TWKPKI::pkiDirectory() {
    ErrorPtr error;
    // Creates the folder when it is missing, so even a query such as pkiLoaded has that side
    // effect. The privacy step runs at each call, and a folder that fails it is not used.
    std::optional<fs::path> folder = NSFileManager_KDAdditions::findOrCreateDirectory(
        platform::paths::SearchPathDirectory::ApplicationSupport, platform::paths::SearchPathDomain::User,
        std::string(kPKIFolder), &error);
    if (folder && platform::fs::ensurePrivateDirectory(*folder, &error)) return folder;
    QVLog(kLevelError, "Unable to find or create application support directory:\n{}", error);
    return std::nullopt;
}

// Reads the printed dump in the certificate text, not the encoded certificate. After each "Not
// After" it skips blanks and one colon and hands the rest of the line to dateFields; the first
// value that forms a real date is returned.
std::optional<TWKPKI::Date> TWKPKI::expirationDateForCert(std::string_view text) {
    static constexpr std::string_view kNotAfter = "Not After";
    if (!platform::utf8::isValid(text)) {
        QVLog(kLevelDebug, "No existing PKI to check.");
        return std::nullopt;
    }
    size_t occurrence = text.empty() ? std::string_view::npos : text.find(kNotAfter);
    while (occurrence != std::string_view::npos) {
        size_t p = occurrence + kNotAfter.size();
        while (p < text.size() && isBlank(text[p])) ++p;
        if (p < text.size() && text[p] == ':') ++p;
        while (p < text.size() && isBlank(text[p])) ++p;
        size_t lineEnd = text.find('\n', p);
        std::string_view value = trimmed(text.substr(p, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                                          : lineEnd - p));
        if (std::optional<DateFields> fields = dateFields(value)) {
            std::string reason;
            if (std::optional<Date> date = calendarDate(*fields, &reason)) return date;
            QVLog(kLevelError, "Failed to parse date string {}. Got error {}",
                  fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", fields->year, fields->month, fields->day,
                              fields->hours, fields->minutes, fields->seconds),
                  reason);
        } else {
            QVLog(kLevelWarning, "Unable to extract a PKI date from {}", value);
        }
        // A value that did not parse is not final: the search goes on behind this label, and none
        // is returned once no label is left.
        occurrence = text.find(kNotAfter, occurrence + kNotAfter.size());
    }
    QVLog(kLevelError, "Unable to extract a date from our client certificate.");
    return std::nullopt;
}

std::optional<std::string> TWKPKI::commonNameForCert(std::string_view text) {
    static constexpr std::string_view kSubject = "Subject:";
    if (!platform::utf8::isValid(text)) return std::nullopt;
    size_t match = text.find(kSubject);
    // Accepts a "Subject:" only with a blank before it, as in the indented dump; one at the very
    // start or right after a newline is passed over. An indented "Subject: O=Tarnwick, CN=abc123"
    // line gives abc123.
    while (match != std::string_view::npos && (match == 0 || !isBlank(text[match - 1]))) {
        match = text.find(kSubject, match + 1);
    }
    if (match == std::string_view::npos) return std::nullopt;
    const size_t start = match + kSubject.size();
    const size_t lineEnd = text.find('\n', start);
    // The subject line must end in a newline; a text that stops within it may hold a shortened
    // name and gives none.
    if (lineEnd == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(start, lineEnd - start);
    const size_t cn = line.find("CN=");
    if (cn == std::string_view::npos) return std::nullopt;
    const std::string_view rest = line.substr(cn + 3);
    // Without a delimiter find_first_of returns npos, and substr then takes the whole rest of the
    // line.
    return std::string(rest.substr(0, rest.find_first_of(", \t\r\n")));
}

bool TWKPKI::pkiLoaded() const {
    std::optional<fs::path> folder = pkiDirectory();
    if (!folder) return false;
    std::error_code ec;
    // Tests presence alone; the content is looked at by verify.
    return fs::exists(*folder / kKeyFile, ec) && fs::exists(*folder / kCertFile, ec);
}

std::optional<std::string> TWKPKI::key() const { return readInFolder(kKeyFile); }

std::optional<std::string> TWKPKI::cert() const { return readInFolder(kCertFile); }

std::pair<std::optional<std::string>, std::optional<std::string>> TWKPKI::keyAndCert() const {
    std::optional<fs::path> folder = pkiDirectory();
    if (!folder) return {};
    // The lock that installPair holds over its renames, so a reader here does not catch the moment
    // between them. Code that needs key and certificate together should call this and not key()
    // and cert() in turn.
    std::lock_guard lock(pairMutex_);
    return {readText(*folder / kKeyFile), readText(*folder / kCertFile)};
}

std::optional<std::string> TWKPKI::commonName() const {
    std::optional<std::string> text = cert();
    return text ? commonNameForCert(*text) : std::nullopt;
}

std::optional<TWKPKI::Date> TWKPKI::expiration() const {
    std::optional<std::string> text = cert();
    return text ? expirationDateForCert(*text) : std::nullopt;
}

int32_t TWKPKI::verify() const {
    // The first check that fails decides, so a certificate for another account reports the
    // mismatch even if it has also expired. An unknown account name counts as a mismatch too.
    if (!pkiLoaded()) return TWKPKIStatusFilesNotPresent;
    std::optional<std::string> name = commonName();
    std::optional<Date> expiry = expiration();
    if (!name || !expiry) return TWKPKIStatusCorrupted;
    std::shared_ptr<TWKPKIServiceLink> link = serviceLink();
    std::optional<std::string> account = link ? link->vpnAccountName() : std::nullopt;
    if (!account || *name != *account) return TWKPKIStatusAccountMismatch;
    if (*expiry < std::chrono::system_clock::now()) return TWKPKIStatusExpired;
    return TWKPKIStatusOK;
}

void TWKPKI::updateCertsAsNeeded() {
    std::optional<fs::path> folder = pkiDirectory();
    std::optional<std::string> text = folder ? readText(*folder / kCertFile) : std::nullopt;
    if (text) {
        std::optional<Date> expiry = expirationDateForCert(*text);
        // Seconds since expiry, negative while valid. With three days left it is -259,200, below
        // -172,800, and nothing happens; with one day left it is -86,400, and a renewal runs while
        // the old certificate stays. An unreadable date becomes 1e300 and is treated as long
        // expired.
        const double elapsed =
            expiry ? std::chrono::duration<double>(std::chrono::system_clock::now() - *expiry).count() : 1e300;
        if (elapsed > 0) {
            std::lock_guard lock(pairMutex_);
            // Goes before the request, so a renewal that fails does not leave an expired
            // certificate for pkiLoaded to find.
            removeQuietly(*folder / kCertFile);
        } else if (elapsed <= -kRenewBeforeSeconds) {
            return;
        }
    }
    ErrorPtr error;
    // Forced, because a pair that is present but close to expiry would otherwise make the call
    // return at once. It blocks this thread until the reply or the timeout.
    if (!submitCSRSynchronousForce(true, &error)) QVLog(kLevelError, "submitCSRSynchronousRetErr:{}", error);
}

std::optional<std::string> TWKPKI::generateCSR() {
    std::shared_ptr<TWKPKIServiceLink> link = serviceLink();
    std::optional<std::string> account = link ? link->vpnAccountName() : std::nullopt;
    if (!account || account->empty()) return std::nullopt;
    std::optional<fs::path> folder = pkiDirectory();
    if (!folder) return std::nullopt;
    return generateCSRForAccount(*folder, *account);
}

std::optional<std::string> TWKPKI::generateCSRForAccount(const fs::path& folder, const std::string& accountName) {
    // The random UUID in OU makes each request's subject distinct, even for one account. CN
    // carries the plain account name, which verify later compares.
    std::optional<KeyAndRequest> made = makeKeyAndRequest({{"C", "NA"},
                                                           {"ST", "NA"},
                                                           {"L", "NA"},
                                                           {"O", "Tarnwick"},
                                                           {"OU", accountName + "-" + platform::UUID::random().string()},
                                                           {"CN", accountName}},
                                                          false);
    if (!made) return std::nullopt;
    // The key must be on disk before the request goes out, because installPair reads it back from
    // there to check the certificate. The live key is not touched.
    if (!writeText(folder / kNewKeyFile, made->keyPem, nullptr)) return std::nullopt;
    return std::move(made->csrPem);
}

// Expects the new key saved under its temporary name. `retErr` is written without a null test, so
// it must point to something.
bool TWKPKI::installPair(const fs::path& folder, const std::string& certText, ErrorPtr* retErr) {
    const fs::path newKey = folder / kNewKeyFile;
    const fs::path newCert = folder / kNewCertFile;
    std::optional<std::string> keyPem = readText(newKey);
    // Comes before any change to the live files; a certificate issued for some other key would be
    // useless with the one saved here.
    if (!keyPem || !certificateMatchesKey(certText, *keyPem)) {
        QVLog(kLevelError, "The issued certificate does not hold the new key's public key.");
        *retErr = TWKErrors::errorWithCode(TWKErrorCode::no_cert);
        return false;
    }
    ErrorPtr error;
    if (!writeText(newCert, certText, &error)) {
        QVLog(kLevelError, "Failed to write cert with error {}", error);
        *retErr = error;
        return false;
    }
    // Taken after the check and the write, so readers in keyAndCert wait for no more than the two
    // renames.
    std::lock_guard lock(pairMutex_);
    std::error_code ec;
    // rename replaces an existing target in one step, so there is no moment at which the live name
    // is missing.
    fs::rename(newKey, folder / kKeyFile, ec);
    if (!ec) fs::rename(newCert, folder / kCertFile, ec);
    if (ec) {
        *retErr = platform::posixError(ec.value(), "rename");
        QVLog(kLevelError, "Failed to write cert with error {}", *retErr);
        return false;
    }
    return true;
}

bool TWKPKI::submitCSRSynchronousForce(bool force, ErrorPtr* retErr) {
    // Held through the wait for the reply, so two submissions cannot overwrite each other's
    // pending key. A second caller without `force` then finds the pair the first one installed and
    // returns true.
    std::lock_guard generatorLock(nativeConfStringGeneratorLock_);
    if (!force) {
        auto [presentKey, presentCert] = keyAndCert();
        if (presentKey && presentCert) return true;
    }
    auto fail = [&](ErrorPtr error) {
        platform::setError(retErr, std::move(error));
        return false;
    };

    std::shared_ptr<TWKPKIServiceLink> link = serviceLink();
    std::optional<std::string> account = link ? link->vpnAccountName() : std::nullopt;
    std::optional<std::string> regcode = link ? link->regcode() : std::nullopt;
    // Also catches a null link, for which both values stayed empty, so the call through `link`
    // below has an object.
    if (!account || account->empty() || !regcode || regcode->empty()) {
        return fail(TWKErrors::errorWithCode(TWKErrorCode::unable_to_generate_csr));
    }
    std::optional<fs::path> folder = pkiDirectory();
    if (!folder) return fail(TWKErrors::errorWithCode(TWKErrorCode::unable_to_generate_csr));
    std::optional<std::string> csr = generateCSRForAccount(*folder, *account);
    if (!csr) return fail(TWKErrors::errorWithCode(TWKErrorCode::unable_to_generate_csr));

    const fs::path newKey = *folder / kNewKeyFile;
    const fs::path newCert = *folder / kNewCertFile;
    // Shared with the callback, which may run after a timeout; a late reply then writes into
    // memory that still exists, though nobody reads it.
    auto pending = std::make_shared<PendingRequest>();
    link->submitCSR(*csr, *regcode, platform::UUID::random().string(), "email:" + *account,
                    [pending](ErrorPtr error, Value reply) {
                        TWKClient::CertificateReply decoded = TWKClient::decodeCertificateReply(reply);
                        // The request's own error takes precedence; the decoder's is used when the
                        // request reported none.
                        if (!error) error = std::move(decoded.error);
                        {
                            std::lock_guard lock(pending->mutex);
                            pending->cert = std::move(decoded.cert);
                            pending->error = std::move(error);
                        }
                        pending->done.signal();
                    });

    if (!pending->done.waitFor(platform::seconds(platform::dur::TWKPKICsrWait))) {
        QVLog(kLevelError, "Timed out on CSR request");
        // A late certificate for this key would no longer be picked up, so the key goes; the next
        // attempt makes a new one.
        removeQuietly(newKey);
        return fail(TWKErrors::errorWithCode(TWKErrorCode::timeout));
    }
    std::optional<std::string> cert;
    ErrorPtr error;
    {
        std::lock_guard lock(pending->mutex);
        cert = pending->cert;
        error = pending->error;
    }
    if (error) {
        QVLog(kLevelError, "submitCSRError: {}", error);
        removeQuietly(newKey);
        return fail(error);
    }
    if (!installPair(*folder, *cert, &error)) {
        removeQuietly(newKey);
        removeQuietly(newCert);
        return fail(error);
    }
    // Reads the pair back as its users do, so success is reported only when both files are
    // readable.
    auto [installedKey, installedCert] = keyAndCert();
    if (!installedKey || !installedCert) {
        QVLog(kLevelError, "Following CSR request, we were still missing cert and/or key.");
        return fail(TWKErrors::errorWithCode(TWKErrorCode::no_cert));
    }
    return true;
}

void TWKPKI::receiveIssuedCert(const std::optional<std::string>& text) {
    std::optional<fs::path> folder = pkiDirectory();
    if (!folder) return;
    // None or an empty text removes the certificate and leaves the key, after which pkiLoaded is
    // false.
    if (!text || text->empty()) {
        std::lock_guard lock(pairMutex_);
        removeQuietly(*folder / kCertFile);
        return;
    }
    ErrorPtr error;
    std::lock_guard lock(pairMutex_);
    if (!writeText(*folder / kCertFile, *text, &error)) QVLog(kLevelError, "Failed to write cert with error {}", error);
}

bool TWKPKI::clearPKIWithError(ErrorPtr* error) {
    // Builds the path without pkiDirectory, which would create the very folder that is to go. The
    // removal takes the files of Kez instances along.
    std::optional<fs::path> support = platform::paths::searchPathDirectory(
        platform::paths::SearchPathDirectory::ApplicationSupport, platform::paths::SearchPathDomain::User);
    if (!support) {
        platform::setError(error, platform::posixError(ENOENT, "no user support folder"));
        return false;
    }
    platform::fs::RemoveTreeOptions removal;
    removal.root = *support;
    return platform::fs::removeTree(*support / kPKIFolder, removal, error);
}

std::optional<platform::Bytes> TWKPKI::kezCreateCSRForIUID(std::string_view iuid, std::optional<std::string>* retCSR) {
    // Reset before the first check, so a failure cannot leave an earlier request in the caller's
    // variable.
    if (retCSR != nullptr) retCSR->reset();
    if (!checkIUID(iuid)) return std::nullopt;
    std::optional<fs::path> folder = pkiDirectory();
    if (!folder) return std::nullopt;
    std::optional<KeyAndRequest> made = makeKeyAndRequest({{"C", "US"},
                                                           {"ST", "Norvesta"},
                                                           {"L", "na"},
                                                           {"O", "Dovrek Software LLC"},
                                                           {"CN", fmt::format("Kez IUID {}", iuid)}},
                                                          true);
    if (!made) return std::nullopt;
    // The request is handed out only once key and request are both saved. A repeated call for the
    // same identifier replaces its key, so a certificate issued for the earlier request no longer
    // fits.
    if (!writeText(instancePath(*folder, iuid, "key.pem"), made->keyPem, nullptr) ||
        !writeText(instancePath(*folder, iuid, "csr.pem"), made->csrPem, nullptr)) {
        return std::nullopt;
    }
    if (retCSR != nullptr) *retCSR = made->csrPem;
    return platform::Bytes(made->csrPem.begin(), made->csrPem.end());
}

bool TWKPKI::kezGetCACert(std::optional<std::string>* caCert, std::optional<std::string>* clientCert,
                          std::optional<std::string>* key, std::string_view iuid) {
    if (!checkIUID(iuid)) return false;
    std::optional<fs::path> folder = pkiDirectory();
    if (!folder) return false;
    std::optional<std::string> keyText = readText(instancePath(*folder, iuid, "key.pem"));
    std::optional<std::string> clientText = readText(instancePath(*folder, iuid, "cert.pem"));
    std::optional<std::string> caText = readText(instancePath(*folder, iuid, "cacert.pem"));
    // One of the three files is enough for true, so callers must test each result for none. On
    // false the outputs keep what they held.
    if (!keyText && !clientText && !caText) return false;
    if (caCert != nullptr) *caCert = std::move(caText);
    if (clientCert != nullptr) *clientCert = std::move(clientText);
    if (key != nullptr) *key = std::move(keyText);
    return true;
}

void TWKPKI::kezReceiveIssuedCACert(const std::optional<std::string>& caCert,
                                    const std::optional<std::string>& clientCert, std::string_view iuid) {
    if (!checkIUID(iuid)) return;
    std::optional<fs::path> folder = pkiDirectory();
    if (!folder) return;
    ErrorPtr error;
    // The two certificates are handled separately: an absent one leaves its stored file as it is,
    // and a failed write of the first is logged without stopping the second.
    if (caCert && !writeText(instancePath(*folder, iuid, "cacert.pem"), *caCert, &error)) {
        QVLog(kLevelError, "Kez intermediate CA cert write error: {}", error);
    }
    if (clientCert && !writeText(instancePath(*folder, iuid, "cert.pem"), *clientCert, &error)) {
        QVLog(kLevelError, "Kez client cert write error: {}", error);
    }
}
