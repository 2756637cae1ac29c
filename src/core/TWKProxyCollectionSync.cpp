// The store's exchange with the maker's service: download and merge, upload, and the send queue.
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/TWKClient.hpp"
#include "core/TWKPrefs.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyPasswords.hpp"
#include "core/TWKReg.hpp"
#include "core/TWKValueText.hpp"
#include "crossproject_shared/TWKErrors.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/fs.hpp"
#include "quarvel/QVLog.hpp"

using platform::Value;
namespace fs = platform::fs;

namespace {

constexpr int32_t kLevelDebug = 1;
constexpr int32_t kLevelError = 8;

// The service-reported failure: 20082 with the one text, or the text of the whole array.
platform::ErrorPtr serviceErrors(const Value& reply) {
    // A missing, non-array or empty "errors" gives null, and the reply handlers then keep the
    // transport error they were called with.
    const Value* errors = platform::json::find(reply, "errors");
    if (errors == nullptr || !errors->is_array() || errors->empty()) return nullptr;
    return TWKErrors::errorWithCode(TWKErrorCode::pq_error,
                                    errors->size() == 1 ? TWKValueText((*errors)[0]) : TWKValueText(*errors));
}

// Lets a reply handler wait until its fetch call has returned, so it knows whether the client gave
// a request (without one, the caller has already answered 20022 and the handler only pops the count).
struct StartGate {
    std::mutex mutex;
    std::condition_variable cv;
    // Both flags are guarded by mutex, and nullRequest means nothing until returned is true.
    bool returned = false;
    bool nullRequest = false;

    void open(bool isNull) {
        {
            // The lock is dropped before notify_all, so a woken waiter does not run straight into
            // a mutex that is still held.
            std::lock_guard g(mutex);
            returned = true;
            nullRequest = isNull;
        }
        cv.notify_all();
    }
    // True when the request was made.
    bool waitMade() {
        std::unique_lock l(mutex);
        // The predicate also covers open() having run before the wait began: returned is then
        // already true and the wait ends at once.
        cv.wait(l, [this] { return returned; });
        return !nullRequest;
    }
};

// The outcome is only logged; callers carry on whether or not the file could be moved.
void moveAsideLogged(const std::filesystem::path& path) {
    platform::ErrorPtr error;
    if (auto moved = fs::moveAside(path, &error)) {
        QVLog(kLevelError, "Moved corrupt JSON file at {} aside to {}", path.string(), moved->string());
    } else {
        QVLog(kLevelError, "Apparently we have a corrupt, stuck JSON file at {} . Error: {}", path.string(), error);
    }
}

bool existsAtAll(const std::filesystem::path& path) {
    // The link itself is examined, so a dangling symbolic link counts as present. The error code
    // overload keeps a failed lookup from throwing.
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

platform::ErrorPtr TWKProxyCollection::syncFolderError() const {
    if (!folder_.empty()) return nullptr;
    return platform::posixError(ENOENT, "no user support folder");
}

bool TWKProxyCollection::busySyncing() const { return syncers_.load() > 0; }

void TWKProxyCollection::bumpSyncers() {
    // Test, announcement and increment run as one block on the serial main queue, so two exchanges
    // cannot both see zero. Overlapping exchanges count 0, 1, 2, 1, 0 and announce only the first
    // and last step. The count rises only when the block runs, so busySyncing() may still be false
    // just after this returns. The block holds a bare this, so the store must outlive it.
    platform::dispatch::mainQueue()->async([this] {
        const bool announce = syncers_.load() == 0;
        if (announce) willChange("busySyncing");
        ++syncers_;
        if (announce) didChange("busySyncing");
    });
}

void TWKProxyCollection::popSyncers() {
    platform::dispatch::mainQueue()->async([this] {
        // The mirror of bumpSyncers: only the step from 1 to 0 is announced. Each pop must follow
        // its own bump in the main queue, or the test for 1 would not match the real end of the
        // exchanges.
        const bool announce = syncers_.load() == 1;
        if (announce) willChange("busySyncing");
        --syncers_;
        if (announce) didChange("busySyncing");
    });
}

// The callback has no fixed thread: a missing folder or a null request is answered on the caller's
// thread before this returns, a missing code through the main queue, and the rest from the reply
// handler.
void TWKProxyCollection::loadFromServerWithRegcode(const std::optional<std::string>& /*regcode*/, Callback cb) {
    if (platform::ErrorPtr error = syncFolderError()) {
        if (cb) cb(error);
        return;
    }
    const std::optional<std::string> code = TWKReg::sharedReg().regcode();
    if (!code || code->empty()) {
        if (cb) {
            platform::dispatch::mainQueue()->async(
                [cb] { cb(TWKErrors::errorWithCode(TWKErrorCode::registration_code_is_null)); });
        }
        return;
    }
    // The same flag limits the request and steers the merge, so a reply holding only own servers
    // does not replace the user's servers.
    const bool ownOnly = !platform::Defaults::standard().boolForKey(kTWKPrefsSyncEnabled);
    Value body = {{"regcode", *code}, {"tarnwick_only", ownOnly}};
    // Raised before the request is made, so that the handler's pop is queued behind it however
    // quickly the reply comes.
    bumpSyncers();
    auto gate = std::make_shared<StartGate>();
    QVPQClientReqPtr request = TWKClient::sharedDisableProxiesClient().fetchRESTPath(
        "get-proxies", body, [this, cb, gate, ownOnly](platform::ErrorPtr error, std::optional<Value> reply) {
            // This blocks until gate->open below has run, so the handler must not be run by the
            // thread that is still inside fetchRESTPath.
            if (!gate->waitMade()) {
                popSyncers();
                return;
            }
            platform::ErrorPtr result = error;
            if (reply) {
                // Errors and list are handled independently: a reply with both is merged and still
                // reports its error, which takes the place of the transport error. A list with
                // fewer than two entries leaves the store as it is.
                if (platform::ErrorPtr reported = serviceErrors(*reply)) result = reported;
                if (Value* list = reply->contains("proxies") ? &(*reply)["proxies"] : nullptr;
                    list && list->is_array() && list->size() > 1) {
                    // Moving out is allowed because the reply is the handler's own by-value
                    // parameter and its list is not read again.
                    setProxiesFromArrayOfJSONDicts(std::move(*list), ownOnly);
                }
            }
            // The decrement is only queued here, so busySyncing() may still be true while cb runs.
            popSyncers();
            if (cb) cb(result);
        });
    // Must be reached after the fetch call on both outcomes, since a handler may already be
    // waiting. With a null request cb is answered here and the handler stays silent, so cb is not
    // called twice.
    gate->open(request == nullptr);
    if (!request && cb) cb(TWKErrors::errorWithCode(TWKErrorCode::pq_reqest_unexpectedly_nil));
}

void TWKProxyCollection::writeProxiesToServer(Value proxies, const std::optional<std::string>& /*regcode*/,
                                              Callback cb) {
    if (platform::ErrorPtr error = syncFolderError()) {
        if (cb) cb(error);
        return;
    }
    const std::string text = platform::json::dump(proxies);
    const std::optional<std::string> code = TWKReg::sharedReg().regcode();
    if (!code || code->empty()) {
        // Answered directly on the caller's thread, unlike the download, which goes through the
        // main queue.
        if (cb) cb(TWKErrors::errorWithCode(TWKErrorCode::registration_code_is_null));
        return;
    }
    // The list travels as a string inside the body, not as a nested array.
    Value body = {{"regcode", *code}, {"proxies_json", text}};
    bumpSyncers();
    auto gate = std::make_shared<StartGate>();
    QVPQClientReqPtr request = TWKClient::sharedDisableProxiesClient().fetchRESTPath(
        "set-proxies", body, [this, cb, gate](platform::ErrorPtr error, std::optional<Value> reply) {
            if (!gate->waitMade()) {
                popSyncers();
                return;
            }
            QVLog(kLevelDebug, "Set proxies returned dict: {}", reply ? *reply : Value());
            platform::ErrorPtr result = error;
            if (reply) {
                if (platform::ErrorPtr reported = serviceErrors(*reply)) result = reported;
            }
            popSyncers();
            if (cb) cb(result);
        });
    gate->open(request == nullptr);
    if (!request && cb) cb(TWKErrors::errorWithCode(TWKErrorCode::pq_reqest_unexpectedly_nil));
}

void TWKProxyCollection::writeToServerWithRegcode(const std::optional<std::string>& regcode, Callback cb) {
    if (platform::ErrorPtr error = syncFolderError()) {
        if (cb) cb(error);
        return;
    }
    // Renumbering comes first because the list is built from the store on the next line.
    renumberProxyOrder();
    writeProxiesToServer(proxiesAsJSONDictsWithOptions(kTWKProxyServerJSONUploadForm), regcode, std::move(cb));
}

bool TWKProxyCollection::queueSyncUpdate(const Value& proxies, bool overwrite, platform::ErrorPtr* retErr) {
    if (platform::ErrorPtr error = syncFolderError()) {
        platform::setError(retErr, error);
        return false;
    }
    const std::filesystem::path path = proxiesToBeSentArchivePath();
    if (existsAtAll(path)) {
        if (!overwrite) {
            platform::setError(retErr, TWKErrors::errorWithCode(TWKErrorCode::declined_to_overwrite));
            return false;
        }
        std::error_code ec;
        // Removes a link itself and not its target. A failure is ignored here; the write below
        // reports its own.
        std::filesystem::remove(path, ec);
    }
    platform::ErrorPtr error;
    // Passwords must not reach the queue file. An entry the keychain refuses is still taken out of
    // the list, and the error is kept while the rest is written.
    Value clean = TWKProxyPasswords::arrayByMovingPasswordsToKeychain(proxies, &error);
    platform::ErrorPtr writeError;
    fs::createDirectories(folder_, 0700);
    // A write error replaces a keychain error. False can therefore also mean that the queue file
    // was written but a password was not stored.
    if (!fs::writeJSONAtomically(path, clean, 0600, &writeError)) error = writeError;
    platform::setError(retErr, error);
    return error == nullptr;
}

bool TWKProxyCollection::queueSyncUpdateIfNeededRetWasNeeded(bool* retWasNeeded, platform::ErrorPtr* retErr) {
    // Cleared first, so every early return reports that nothing was queued; a true result with
    // this still false means the list was already sent.
    if (retWasNeeded) *retWasNeeded = false;
    if (platform::ErrorPtr error = syncFolderError()) {
        platform::setError(retErr, error);
        return false;
    }
    const Value list = proxiesAsJSONDictsWithOptions(kTWKProxyServerJSONUploadForm);
    const std::filesystem::path lastSent = proxiesLastSentArchivePath();
    std::optional<platform::Bytes> bytes = fs::readFile(lastSent);
    if (bytes) {
        platform::ErrorPtr parseError;
        std::optional<Value> parsed = platform::json::parse(*bytes, &parseError);
        if (parsed) {
            // The last-sent copy is a renamed queue file, which was written without passwords.
            // They are put back before comparing, or a list that carries passwords would differ
            // every time.
            TWKProxyPasswords::fillPasswordsFromKeychain(*parsed);
            if (TWKArraysEqualAsSets(*parsed, list)) {
                platform::setError(retErr, nullptr);
                return true;
            }
        } else {
            // A copy that cannot be compared must not stop every later upload: kept aside, and the
            // list is queued as when there is no copy.
            QVLog(kLevelError, "Unable to read the last-sent server list: {}", parseError);
            moveAsideLogged(lastSent);
        }
    }
    // Set before queuing, so it stays true even when queueSyncUpdate then fails.
    if (retWasNeeded) *retWasNeeded = true;
    // Overwriting lets the newest list replace one that is still waiting to be sent.
    return queueSyncUpdate(list, true, retErr);
}

void TWKProxyCollection::syncWithRegcode(const std::optional<std::string>& regcode, Callback cb) {
    syncWithRegcode(regcode, 0, std::move(cb));
}

void TWKProxyCollection::syncWithRegcode(const std::optional<std::string>& regcode, int32_t flags, Callback cb) {
    if (platform::ErrorPtr error = syncFolderError()) {
        if (cb) cb(error);
        return;
    }
    // Only bit 0 is looked at: flags 1 uploads only, while 0 or 2 also downloads.
    const bool uploadOnly = (flags & 1) != 0;
    const std::filesystem::path queuePath = proxiesToBeSentArchivePath();
    platform::ErrorPtr readError;
    std::optional<platform::Bytes> bytes = fs::readFile(queuePath, &readError);
    if (bytes) {
        platform::ErrorPtr parseError;
        std::optional<Value> parsed = platform::json::parse(*bytes, &parseError);
        // Valid JSON that is not an array is turned into a parse failure, so it takes the
        // move-aside path below instead of being uploaded.
        if (parsed && !parsed->is_array()) {
            parsed.reset();
            parseError = TWKErrors::errorWithCode(TWKErrorCode::json);
        }
        if (parsed) {
            TWKProxyPasswords::fillPasswordsFromKeychain(*parsed);
            writeProxiesToServer(
                std::move(*parsed), regcode,
                [this, regcode, uploadOnly, cb, queuePath](platform::ErrorPtr uploadError) {
                    // On failure the queue file stays where it is, and the next sync sends it
                    // again. On success it becomes the copy that
                    // queueSyncUpdateIfNeededRetWasNeeded compares with.
                    if (uploadError) {
                        QVLog(kLevelError, "Write proxies failed. Keeping queued proxy update.");
                    } else {
                        // One rename replaces the old copy atomically.
                        std::error_code ec;
                        std::filesystem::rename(queuePath, proxiesLastSentArchivePath(), ec);
                        // A failed rename is only logged: the queue file remains and is uploaded
                        // again by the next sync, and cb still hears of a successful upload.
                        if (ec) {
                            QVLog(kLevelError, "Failed to move file: {}",
                                  platform::posixError(ec.value(), queuePath.string()));
                        }
                    }
                    if (uploadOnly) {
                        if (cb) cb(uploadError);
                        return;
                    }
                    loadFromServerWithRegcode(regcode, [cb, uploadError](platform::ErrorPtr downloadError) {
                        // The download error wins; a failed upload followed by a good download
                        // still reports the upload error.
                        if (cb) cb(downloadError ? downloadError : uploadError);
                    });
                });
            return;
        }
        QVLog(kLevelError, "Error in syncWithRegcode:: {}", parseError);
        moveAsideLogged(queuePath);
        loadFromServerWithRegcode(regcode, std::move(cb));
        return;
    }
    // Reached when the queue could not be read. Something present but unreadable is moved aside so
    // that it does not block later queues; a plain absence needs nothing.
    if (existsAtAll(queuePath)) moveAsideLogged(queuePath);
    // With no queue to send, an upload-only sync has nothing left to do and counts as success.
    if (uploadOnly) {
        if (cb) cb(nullptr);
        return;
    }
    loadFromServerWithRegcode(regcode, std::move(cb));
}
