/*
 * Holds one account record and its device list in memory and moves them between two JSON files and
 * the account service. A load from disk or a good reply replaces both together under mutex_, with
 * observers told before and after, outside that lock. A good reply is then written back to disk.
 * Getters hand out copies, so callers work without the lock. A separate count of running requests
 * drives busySyncing, which is announced when the count leaves or returns to zero.
 */
#include "core/TWKReg.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/TWKClient.hpp"
#include "core/TWKSettings.hpp"
#include "crossproject_shared/TWKErrors.hpp"
#include "crossproject_shared/TWKFileManager_TWKAdditions.hpp"
#include "platform/date.hpp"
#include "platform/fs.hpp"
#include "platform/notifications.hpp"
#include "quarvel/NSDictionary_KDAdditions.hpp"
#include "quarvel/NSString_KDAdditions.hpp"
#include "quarvel/QVLog.hpp"

using platform::Value;
namespace fs = platform::fs;

namespace {

constexpr int32_t kLevelDebug = 1;
constexpr int32_t kLevelNotice = 2;
constexpr int32_t kLevelWarning = 4;
constexpr int32_t kLevelError = 8;

platform::ErrorPtr noSupportFolderError() { return platform::posixError(ENOENT, "no user support folder"); }

// Wall-clock time for all three dates, so they can be compared with each other, but they follow
// any change to the system clock.
double now() { return platform::timeIntervalSinceReferenceDate(std::chrono::system_clock::now()); }

// A failed move is logged and otherwise ignored; the caller carries on the same way in both cases.
void moveAsideLogged(const std::filesystem::path& path) {
    platform::ErrorPtr error;
    if (auto moved = fs::moveAside(path, &error)) {
        QVLog(kLevelError, "Moved corrupt file {} aside to {}", path.string(), moved->string());
    } else {
        QVLog(kLevelError, "Unable to move corrupt file {} aside: {}", path.string(), error);
    }
}

}  // namespace

TWKReg& TWKReg::sharedReg() {
    // Allocated and never deleted, so server replies that captured the pointer stay valid even
    // while the process exits. Without a support folder the store works in memory and its file
    // operations fail.
    static TWKReg* reg = new TWKReg(TWKFileManager_TWKAdditions::tarnwickSupportDirectoryUser().value_or(""));
    return *reg;
}

TWKReg::TWKReg(std::filesystem::path folder) : folder_(std::move(folder)) {}
TWKReg::~TWKReg() = default;

// An empty folder must give an empty path; joining would yield a relative "registration.json" in
// the current directory.
std::filesystem::path TWKReg::regFilePath() const { return folder_.empty() ? folder_ : folder_ / "registration.json"; }
std::filesystem::path TWKReg::devicesFilePath() const { return folder_.empty() ? folder_ : folder_ / "devices.json"; }

// mutex_ isn't recursive, so code that already holds it must read dict_ directly and not go
// through this method or the getters.
std::optional<std::string> TWKReg::stringValue(std::string_view key) const {
    std::lock_guard g(mutex_);
    if (!dict_) return std::nullopt;
    return platform::json::asString(*dict_, key);
}

std::optional<std::string> TWKReg::regcode() const { return stringValue("regcode"); }
std::optional<std::string> TWKReg::codeHash() const { return stringValue("hash"); }
std::optional<std::string> TWKReg::accountNumB36() const { return stringValue("account_num_b36"); }
std::optional<std::string> TWKReg::linkedKezAccountEmail() const { return stringValue("linked_kez_account_email"); }

// Accepts the ID in several JSON forms. A missing or null entry gives none, while a value of an
// unusable type gives 0. The string " -42abc" skips the blank, takes the sign, reads 42, stops at
// "a" and gives -42.
std::optional<int64_t> TWKReg::linkedKezAccountID() const {
    std::lock_guard g(mutex_);
    if (!dict_) return std::nullopt;
    const Value* v = platform::json::find(*dict_, "linked_kez_account_id");
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (std::optional<int64_t> n = platform::json::asInt(*v)) return n;
    if (v->is_string()) {
        // A string's integer value: leading digits after an optional sign; else 0.
        const std::string& text = v->get_ref<const std::string&>();
        size_t i = 0;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        bool negative = false;
        // The increment consumes either sign, so "+7" goes on to read 7 just as "-7" does.
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
        int64_t value = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            // Stops before the next step could overflow. The bound is 922337203685477579; times
            // ten plus nine that makes 9223372036854775799, still below INT64_MAX. Digits after
            // the stop are not read.
            if (value > (INT64_MAX - 9) / 10) break;
            value = value * 10 + (text[i] - '0');
        }
        return negative ? -value : value;
    }
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    return 0;
}

std::optional<std::string> TWKReg::vpnAccountName() const {
    std::optional<std::string> number = accountNumB36();
    if (!number) return std::nullopt;
    return *number + "@" + TWKSettings::accountDomain();
}

std::optional<Value> TWKReg::dict() const {
    std::lock_guard g(mutex_);
    return dict_;
}
std::optional<double> TWKReg::dateUpdatedFromDisk() const {
    std::lock_guard g(mutex_);
    return dateUpdatedFromDisk_;
}
std::optional<double> TWKReg::dateFailedToUpdateFromServer() const {
    std::lock_guard g(mutex_);
    return dateFailedToUpdateFromServer_;
}
std::optional<double> TWKReg::dateUpdatedFromServer() const {
    std::lock_guard g(mutex_);
    return dateUpdatedFromServer_;
}
std::optional<Value> TWKReg::devices() const {
    std::lock_guard g(mutex_);
    return devices_;
}

// Changes memory only; the list reaches devices.json with the next writeToDiskRetErr. Both
// announcements stay outside the lock because an observer may read the value back, and the getters
// lock mutex_ themselves.
void TWKReg::setDevices(std::optional<Value> devices) {
    willChange("devices");
    {
        std::lock_guard g(mutex_);
        devices_ = std::move(devices);
    }
    didChange("devices");
}

// The member pointer lets one routine serve several date fields. key must be the valueForKey name
// of that same field, or observers would be told about the wrong property.
void TWKReg::setDate(std::string_view key, std::optional<double> TWKReg::*field, std::optional<double> value) {
    willChange(key);
    {
        std::lock_guard g(mutex_);
        this->*field = value;
    }
    didChange(key);
}

void TWKReg::resetDateUpdatedFromServer() {
    // A date that is already absent is left alone, so observers see no empty change.
    if (dateUpdatedFromServer()) setDate("dateUpdatedFromServer", &TWKReg::dateUpdatedFromServer_, std::nullopt);
}

void TWKReg::resetDateFailedToUpdateFromServer() {
    if (dateFailedToUpdateFromServer())
        setDate("dateFailedToUpdateFromServer", &TWKReg::dateFailedToUpdateFromServer_, std::nullopt);
}

// Maps the announced names to their getters; a newly announced property needs a line here. The
// result wraps the getter's own type, so a reader has to cast to an optional for all but
// busySyncing, which is a plain bool. An unknown name gives an empty any.
std::any TWKReg::valueForKey(std::string_view key) const {
    if (key == "regcode") return regcode();
    if (key == "dict") return dict();
    if (key == "devices") return devices();
    if (key == "dateUpdatedFromDisk") return dateUpdatedFromDisk();
    if (key == "dateFailedToUpdateFromServer") return dateFailedToUpdateFromServer();
    if (key == "dateUpdatedFromServer") return dateUpdatedFromServer();
    if (key == "busySyncing") return busySyncing();
    return {};
}

// Reads both files completely before touching memory. A missing or unusable registration file
// leaves the old state in place. A failure in the devices file still installs the record, without
// devices, and returns false, so false doesn't mean that nothing was loaded.
bool TWKReg::loadFromDiskRetErr(platform::ErrorPtr* retErr) {
    if (folder_.empty()) {
        platform::setError(retErr, noSupportFolderError());
        return false;
    }
    const std::filesystem::path regPath = regFilePath();
    std::error_code ec;
    // symlink_status doesn't follow links, so a dangling link counts as present and ends as a read
    // error, not as a missing registration.
    if (!std::filesystem::exists(std::filesystem::symlink_status(regPath, ec))) {
        platform::setError(retErr, TWKErrors::errorWithCode(TWKErrorCode::registration_file_not_present));
        return false;
    }
    platform::ErrorPtr readError;
    std::optional<platform::Bytes> bytes = fs::readFile(regPath, &readError);
    // A file that can't be read stays where it is, since its content may be fine; moving aside is
    // for content that was read and rejected.
    if (!bytes) {
        platform::setError(retErr, TWKErrors::errorWithCode(TWKErrorCode::unable_to_load_account,
                                                            readError ? readError->localizedDescription() : ""));
        return false;
    }
    platform::ErrorPtr parseError;
    std::optional<Value> record = platform::json::parse(*bytes, &parseError);
    if (!record || !record->is_object()) {
        // Kept for the user: the next write would replace the credential it may hold.
        moveAsideLogged(regPath);
        // Valid JSON that isn't an object has no parse error to pass on, so a general one takes
        // its place.
        platform::setError(retErr, record ? TWKErrors::errorWithCode(TWKErrorCode::unable_to_load_account) : parseError);
        return false;
    }

    // Stays none when there is no devices file, which isn't an error.
    std::optional<Value> deviceList;
    platform::ErrorPtr devicesError;
    const std::filesystem::path devPath = devicesFilePath();
    if (std::filesystem::exists(std::filesystem::symlink_status(devPath, ec))) {
        platform::ErrorPtr devReadError;
        std::optional<platform::Bytes> devBytes = fs::readFile(devPath, &devReadError);
        std::optional<Value> parsed;
        if (devBytes) parsed = platform::json::parse(*devBytes, &devicesError);
        else devicesError = devReadError;
        if (parsed && parsed->is_array()) {
            deviceList = std::move(parsed);
        } else {
            moveAsideLogged(devPath);
        }
    }

    // Announced before locking, because valueForKey takes mutex_ for each of these names and would
    // deadlock inside the block below.
    willChange("regcode");
    willChange("dict");
    willChange("devices");
    willChange("dateUpdatedFromDisk");
    {
        // Record and devices change under one lock, so no single read falls between the two
        // assignments.
        std::lock_guard g(mutex_);
        dateUpdatedFromDisk_ = now();
        dict_ = std::move(record);
        devices_ = std::move(deviceList);
    }
    didChange("dateUpdatedFromDisk");
    didChange("regcode");
    didChange("dict");
    didChange("devices");

    // Checked last, so that observers have already received the record when the devices error is
    // returned.
    if (devicesError) {
        platform::setError(retErr, devicesError);
        return false;
    }
    return true;
}

// Works on copies, so no lock is held during file access. The registration is written first; if
// the devices file then fails, the new registration stays on disk. Without a record it fails
// before touching either file.
bool TWKReg::writeToDiskRetErr(platform::ErrorPtr* retErr) {
    if (folder_.empty()) {
        platform::setError(retErr, noSupportFolderError());
        return false;
    }
    std::optional<Value> record = dict();
    if (!record) {
        platform::setError(retErr, TWKErrors::errorWithCode(TWKErrorCode::unable_to_save_account));
        return false;
    }
    platform::ErrorPtr error;
    // The folder must exist before the first write, and the || skips the write when creating it
    // failed. The modes give access to the owner alone.
    if (!fs::createDirectories(folder_, 0700, &error) ||
        !fs::writeJSONAtomically(regFilePath(), *record, 0600, &error)) {
        platform::setError(retErr, error ? error : TWKErrors::errorWithCode(TWKErrorCode::unable_to_save_account));
        return false;
    }
    // Without devices an empty array is written, so a list from an earlier save can't come back at
    // the next load.
    Value list = Value::array();
    if (std::optional<Value> devs = devices(); devs && devs->is_array()) {
        for (const Value& element : *devs) {
            // Nulls are removed from a copy; the list in memory keeps them.
            Value copy = element;
            NSMutableDictionary_KDAdditions::removeNulls(copy);
            list.push_back(std::move(copy));
        }
    }
    if (!fs::writeJSONAtomically(devicesFilePath(), list, 0600, &error)) {
        platform::setError(retErr, error ? error : TWKErrors::errorWithCode(TWKErrorCode::unable_to_save_account));
        return false;
    }
    return true;
}

// The error_code overloads keep remove from throwing, and a file that is already gone isn't an
// error to them. The three dates keep their values.
bool TWKReg::clearWithError(platform::ErrorPtr* retErr) {
    platform::setError(retErr, nullptr);
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove(regFilePath(), ec);
        std::filesystem::remove(devicesFilePath(), ec);
    }
    std::lock_guard g(mutex_);
    dict_.reset();
    devices_.reset();
    return true;
}

bool TWKReg::busySyncing() const {
    std::lock_guard g(mutex_);
    return syncers_ > 0;
}

void TWKReg::bumpSyncers() {
    // Taken before mutex_, here and in popSyncers, and held through both announcements so that
    // those of two threads can't interleave. It is recursive so that an observer may start another
    // sync from the same thread.
    std::lock_guard change(syncersChange_);
    // Going from 0 to 1 is announced; going from 1 to 2 is not, as busySyncing was already true.
    const bool announce = !busySyncing();
    if (announce) willChange("busySyncing");
    {
        std::lock_guard g(mutex_);
        ++syncers_;
    }
    if (announce) didChange("busySyncing");
}

void TWKReg::popSyncers() {
    std::lock_guard change(syncersChange_);
    int64_t count;
    {
        std::lock_guard g(mutex_);
        count = syncers_;
    }
    // The count is read before the decrement because willChange has to come first. With two
    // requests running, 2 to 1 is silent and 1 to 0 is announced.
    const bool announce = count == 1;
    if (announce) willChange("busySyncing");
    {
        std::lock_guard g(mutex_);
        --syncers_;
    }
    if (announce) didChange("busySyncing");
}

void TWKReg::reloadFromServerWithCB(Callback cb) { loadFromServerWithRegcode(regcode(), std::move(cb)); }

void TWKReg::loadFromServerWithRegcode(const std::optional<std::string>& regcode, Callback cb) {
    TWKClient& client = TWKClient::sharedDisableProxiesClient();
    if (!regcode || regcode->empty()) {
        // Queued so that the callback doesn't run inside the caller's own call. No request starts
        // here, so neither the sync count nor the dates change and no notification is posted.
        client.clientQueue_concurrent()->async([cb = std::move(cb)] {
            if (cb) cb(TWKErrors::errorWithCode(TWKErrorCode::registration_code_is_null));
        });
        return;
    }
    // Raised before the request is sent, so that the matching popSyncers in the reply can't come
    // first.
    bumpSyncers();
    // The reply uses this without owning it, so the object must live until its requests have been
    // answered.
    client.fetchRESTPathBaseJSONDict(
        "get-account", Value{{"regcode", *regcode}},
        [this, cb = std::move(cb)](platform::ErrorPtr error, std::optional<Value> reply) {
            platform::ErrorPtr result = error;
            std::optional<Value> account;
            std::optional<Value> deviceList;
            if (!result) {
                TWKClient::AccountReply decoded = TWKClient::decodeAccountReply(reply);
                result = std::move(decoded.error);
                account = std::move(decoded.account);
                deviceList = std::move(decoded.devices);
            }
            // The account, not the error, decides which branch runs. If decoding gives both, the
            // record is taken and the error still goes to cb.
            if (account) {
                willChange("regcode");
                willChange("dict");
                willChange("devices");
                {
                    std::lock_guard g(mutex_);
                    dict_ = std::move(account);
                    devices_ = std::move(deviceList);
                }
                didChange("regcode");
                didChange("dict");
                didChange("devices");
                setDate("dateUpdatedFromServer", &TWKReg::dateUpdatedFromServer_, now());
                platform::ErrorPtr writeError;
                // A failed write is logged but not passed to cb; the record in memory is current
                // all the same.
                if (!writeToDiskRetErr(&writeError)) QVLog(kLevelError, "Unable to write registration: {}", writeError);
                QVLog(kLevelNotice, "Registration updated from server");
            } else {
                // The previous record and devices stay in use after a failure; just the failure
                // date moves.
                setDate("dateFailedToUpdateFromServer", &TWKReg::dateFailedToUpdateFromServer_, now());
                QVLog(kLevelWarning, "Registration update failed: {}", result);
            }
            // Observers of the notification still see this request counted in busySyncing, whereas
            // cb runs after it has been taken off the count.
            platform::NotificationCenter::defaultCenter().post(kTWKRegUpdatedNotification, this);
            popSyncers();
            if (cb) cb(result);
        });
}

// Leaves the record, the dates and the sync count untouched; the caller learns the outcome through
// cb alone.
void TWKReg::createAccountWithEmail(const std::string& email, const std::string& firstName,
                                    const std::string& lastName, const std::string& icc, bool resend, Callback cb) {
    const std::string udid = NSString_KDAdditions::udid();
    QVPQClientReqPtr request = TWKClient::sharedClient().createAccountWithEmail(
        email, firstName, lastName, icc, udid, resend,
        [cb = std::move(cb)](platform::ErrorPtr error, std::optional<Value> reply) {
            QVLog(kLevelDebug, "Create account CB: {} {}", error, reply ? *reply : Value());
            // An error from the request itself wins, and the reply is decoded only without one.
            platform::ErrorPtr result = error ? error : TWKClient::decodeCreateAccountReply(reply);
            if (cb) cb(result);
        });
    QVLog(kLevelDebug, "Creating account with request {}", request ? request->description() : std::string("(null)"));
}
