/*
 * Finds the device's location and keeps the last known one in a small JSON file in the caches
 * folder. A request for an update is answered from that file if it can be read, then from the
 * location manager's current fix, and otherwise waits for a delegate call or a timeout. One
 * request can wait at a time. The waiting callback, its timer and the flag for a start deferred
 * until authorization are handled on the main thread, and entry points called elsewhere re-post
 * themselves there. The delegate methods feed new fixes into the file and finish the waiting
 * request.
 */
#include "quarvel/QVLocator.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

#include "platform/fs.hpp"
#include "platform/notifications.hpp"
#include "platform/value.hpp"
#include "quarvel/NSFileManager_KDAdditions.hpp"
#include "quarvel/QVLog.hpp"

using platform::ErrorPtr;
using platform::Location;
using platform::Value;
namespace dispatch = platform::dispatch;
namespace json = platform::json;

namespace {

constexpr int32_t kLevelError = 8;
constexpr double kMonitoringAccuracyMetres = 1000;
// 64 * 1024 = 65536 bytes, passed as the limit on both reads of the store file.
constexpr uint64_t kStoreFileLimit = uint64_t{64} << 10;
constexpr char kFileName[] = "location.json";
// These keys are the on-disk format. With a different "loc" key, existing files would yield no
// location and be moved aside as corrupt.
constexpr char kLocKey[] = "loc";
constexpr char kDateKey[] = "date";
constexpr char kTypeKey[] = "type";
// NSCoderInvalidValueError: a value the archive cannot hold.
constexpr int64_t kCocoaErrorCoderInvalidValue = 4866;

ErrorPtr locatorError(int64_t code) {
    return platform::makeError(std::string(kQVLocatorErrorDomain), code, Value::object());
}

// Function-local statics are built on first use, so a factory can be installed during static
// initialization of another source file without depending on initialization order.
std::mutex& factoryMutex() {
    static std::mutex mutex;
    return mutex;
}

QVLocator::ManagerFactory& installedFactory() {
    static QVLocator::ManagerFactory factory;
    return factory;
}

}  // namespace

// Has an effect on sharedLocator() only before its first call, which reads the factory once.
void QVLocator::setLocationManagerFactory(ManagerFactory factory) {
    std::lock_guard lock(factoryMutex());
    installedFactory() = std::move(factory);
}

// The static initializer runs once even with concurrent first callers. The object is never
// deleted, so its destructor does not run at exit.
QVLocator& QVLocator::sharedLocator() {
    static QVLocator* shared = [] {
        ManagerFactory factory;
        {
            // The factory is copied under the lock and called after it is released, so a factory
            // that itself calls setLocationManagerFactory does not deadlock.
            std::lock_guard lock(factoryMutex());
            factory = installedFactory();
        }
        std::unique_ptr<platform::LocationManager> manager = factory ? factory() : nullptr;
        if (manager == nullptr) manager = std::make_unique<platform::NullLocationManager>();
        return new QVLocator(std::move(manager));
    }();
    return *shared;
}

QVLocator::QVLocator(std::unique_ptr<platform::LocationManager> manager)
    : lm_(manager != nullptr ? std::move(manager) : std::make_unique<platform::NullLocationManager>()),
      locatorQueue_(dispatch::concurrentQueue("locator_q")) {
    // A null manager has been replaced by a NullLocationManager, so lm_ is used without null
    // checks everywhere else.
    authorizationStatus_.store(lm_->authorizationStatus());
    lm_->setDelegate(this);
}

QVLocator::~QVLocator() {
    // The manager was handed a plain pointer to this object, so it must be detached before the
    // members go away.
    lm_->setDelegate(nullptr);
    if (getLocationWithTimeoutTimer_) getLocationWithTimeoutTimer_->cancel();
}

// The keys match the names passed to willChange and didChange. Any other key gives an empty
// std::any.
std::any QVLocator::valueForKey(std::string_view key) const {
    if (key == "authorizationStatus") return authorizationStatus();
    if (key == "monitoring") return monitoring();
    return {};
}

void QVLocator::onMain(std::function<void()> job) {
    // The queued job holds only a weak reference, so queuing it does not prolong the object's
    // life, and a job that runs after alive_ is gone does nothing.
    std::weak_ptr<char> alive = alive_;
    dispatch::mainQueue()->async([alive, job = std::move(job)] {
        if (alive.lock()) job();
    });
}

bool QVLocator::hasPendingUpdate() const {
    assert(dispatch::isMainThread());
    return static_cast<bool>(getLocationWithTimeoutCB_);
}

// MARK: - Monitoring

bool QVLocator::startMonitoringRetErr(ErrorPtr* retErr) {
    assert(dispatch::isMainThread());
    // Checked before the authorization status, so an unavailable service reports Unavailable even
    // when access is also denied.
    if (!lm_->significantLocationChangeMonitoringAvailable()) {
        platform::setError(retErr, locatorError(kQVLocatorErrorUnavailable));
        return false;
    }
    const int32_t status = authorizationStatus_.load();
    switch (status) {
        case platform::kLocationAuthorizationRestricted:
        case platform::kLocationAuthorizationDenied:
            platform::setError(retErr, locatorError(kQVLocatorErrorDenied));
            return false;
        case platform::kLocationAuthorizationNotDetermined:
            // The answer is still open, so this counts as a successful start. The flag lets
            // didChangeAuthorization carry on once access is granted.
            whenAuthorizedStartMonitoring_ = true;
            lm_->startMonitoringSignificantLocationChanges();
            platform::setError(retErr, nullptr);
            return true;
        case platform::kLocationAuthorizationAuthorized:
            lm_->startMonitoringSignificantLocationChanges();
            platform::setError(retErr, nullptr);
            return true;
        default:
            // A status outside the four known values is refused instead of being treated as
            // permission.
            QVLog(kLevelError, "Unexpected _authorizationStatus:{}", status);
            platform::setError(retErr, locatorError(kQVLocatorErrorUnexpected));
            return false;
    }
}

void QVLocator::stopMonitoring() {
    if (!dispatch::isMainThread()) {
        onMain([this] { stopMonitoringOnMain(); });
        return;
    }
    stopMonitoringOnMain();
}

void QVLocator::stopMonitoringOnMain() {
    lm_->stopMonitoringSignificantLocationChanges();
    // Without this, a later grant of access would start location updates although monitoring had
    // been stopped.
    whenAuthorizedStartMonitoring_ = false;
    setMonitoring(false);
}

// The store must stay between the two calls so that observers can see the old value before and the
// new one after. They are notified even if the value is the same.
void QVLocator::setMonitoring(bool monitoring) {
    willChange("monitoring");
    monitoring_.store(monitoring);
    didChange("monitoring");
}

// MARK: - Updates

void QVLocator::updateLocationWithTimeout(double timeout, LocationCB cb) {
    if (!dispatch::isMainThread()) {
        onMain([this, timeout, cb = std::move(cb)]() mutable { updateOnMain(timeout, std::move(cb)); });
        return;
    }
    updateOnMain(timeout, std::move(cb));
}

// Runs on the main thread. Callbacks answered at once run on locator_q, while one that has to wait
// is later called on the main thread, so callers must cope with both.
void QVLocator::updateOnMain(double timeout, LocationCB cb) {
    if (getLocationWithTimeoutCB_) {
        locatorQueue_->async([cb = std::move(cb)] { cb(std::nullopt, locatorError(kQVLocatorErrorPending)); });
        return;
    }
    // The stored location is returned whatever its age, since the date is not asked for. A file
    // that cannot be decoded is moved aside by this call, and the request goes on.
    if (std::optional<Location> stored = locationRetDate(nullptr, nullptr)) {
        locatorQueue_->async([cb = std::move(cb), stored] { cb(stored, nullptr); });
        return;
    }
    // A failed start does not end the request; the manager may still have a current location
    // below.
    if (!monitoring_.load() && startMonitoringRetErr(nullptr)) setMonitoring(true);
    if (std::optional<Location> current = lm_->location()) {
        ErrorPtr storeErr;
        // A failed write is only logged, because the caller can still be given the fix itself.
        if (!storeLocation(*current, kQVLocatorTypeSystem, &storeErr)) QVLog(kLevelError, "storeErr: {}", storeErr);
        locatorQueue_->async([cb = std::move(cb), current] { cb(current, nullptr); });
        return;
    }
    getLocationWithTimeoutCB_ = std::move(cb);
    // Zero or a negative timeout sets no timer, so the request then waits until a delegate method
    // finishes it.
    if (timeout > 0) {
        std::weak_ptr<char> alive = alive_;
        getLocationWithTimeoutTimer_ = dispatch::Timer::once(dispatch::mainQueue(), timeout, [this, alive] {
            if (alive.lock()) timedOut();
        });
    }
}

void QVLocator::timedOut() {
    getLocationWithTimeoutTimer_.reset();
    // The member is emptied before the call, so the callback can ask for another update without
    // being told that one is pending.
    LocationCB cb = std::exchange(getLocationWithTimeoutCB_, nullptr);
    if (cb) cb(std::nullopt, locatorError(kQVLocatorErrorTimedOut));
}

void QVLocator::finishPending(std::optional<Location> location, ErrorPtr error) {
    // The timer goes first so it cannot hit a later request. If a 10-second request is answered
    // after 3 seconds and its callback starts another, the old timer could otherwise end the new
    // one 7 seconds later.
    if (getLocationWithTimeoutTimer_) {
        getLocationWithTimeoutTimer_->cancel();
        getLocationWithTimeoutTimer_.reset();
    }
    LocationCB cb = std::exchange(getLocationWithTimeoutCB_, nullptr);
    if (cb) cb(std::move(location), std::move(error));
}

// MARK: - Delegate

void QVLocator::didChangeAuthorization(int32_t status) {
    if (!dispatch::isMainThread()) {
        onMain([this, status] { didChangeAuthorization(status); });
        return;
    }
    willChange("authorizationStatus");
    authorizationStatus_.store(status);
    didChange("authorizationStatus");
    if (status == platform::kLocationAuthorizationAuthorized && whenAuthorizedStartMonitoring_) {
        lm_->setDesiredAccuracy(kMonitoringAccuracyMetres);
        lm_->startUpdatingLocation();
        if (std::optional<Location> current = lm_->location()) {
            ErrorPtr storeErr;
            if (!storeLocation(*current, kQVLocatorTypeSystem, &storeErr)) {
                QVLog(kLevelError, "storeErr: {}", storeErr);
            }
        }
        // The deferred start is used up, so a repeated authorized status does not run this branch
        // again.
        whenAuthorizedStartMonitoring_ = false;
    } else if ((status == platform::kLocationAuthorizationRestricted ||
                status == platform::kLocationAuthorizationDenied) &&
               getLocationWithTimeoutCB_) {
        // Ends the wait at once rather than leaving the callback to its timeout. Restricted and
        // denied both arrive as the Denied error.
        finishPending(std::nullopt, locatorError(kQVLocatorErrorDenied));
    }
}

void QVLocator::didUpdateLocations(const std::vector<Location>& locations) {
    if (!dispatch::isMainThread()) {
        // The lambda captures its own copy of the vector, since the caller's may be gone when the
        // job runs.
        onMain([this, locations] { didUpdateLocations(locations); });
        return;
    }
    if (locations.empty()) return;
    ErrorPtr storeErr;
    const bool stored = storeLocation(locations.back(), kQVLocatorTypeSystem, &storeErr);
    if (!stored) QVLog(kLevelError, "Unable to store location");
    if (!getLocationWithTimeoutCB_) return;
    if (stored) {
        ErrorPtr readErr;
        // The callback gets the location as read back from the file, the same value later requests
        // will get, and an error if that read fails.
        std::optional<Location> location = storedLocationRetDate(nullptr, nullptr, &readErr);
        finishPending(std::move(location), std::move(readErr));
    } else {
        finishPending(std::nullopt, std::move(storeErr));
    }
}

void QVLocator::didFailWithError(const ErrorPtr& error) {
    // An unknown location is passed over silently. Other failures are logged, and a waiting
    // request stays pending.
    if (error == nullptr || error->code == platform::kLocationErrorLocationUnknown) return;
    QVLog(kLevelError, "Location manager failed with {}", error);
}

// MARK: - The store file

std::optional<std::filesystem::path> QVLocator::locationFilePath() {
    std::optional<std::filesystem::path> caches = NSFileManager_KDAdditions::cachesDirectory();
    if (!caches.has_value()) return std::nullopt;
    return *caches / kFileName;
}

// The location is dumped to JSON, base64-encoded and placed as a string in an outer record with
// the date and type. storedLocationRetDate undoes these steps in reverse, so the two must change
// together.
bool QVLocator::storeLocation(const Location& location, std::string_view type, ErrorPtr* error) {
    // Refused before anything is written, so the previous file stays in place.
    if (!location.isArchivable()) {
        platform::setError(error, platform::makeError(std::string(platform::kCocoaErrorDomain),
                                                      kCocoaErrorCoderInvalidValue,
                                                      std::string("The location could not be archived: a value is out of range.")));
        return false;
    }
    const std::string archive = json::dump(location.toValue());
    Value record = Value::object();
    record[kLocKey] = platform::base64Encode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(archive.data()), archive.size()));
    record[kDateKey] = platform::timeIntervalSinceReferenceDate(std::chrono::system_clock::now());
    record[kTypeKey] = std::string(type);

    ErrorPtr writeErr;
    bool written = false;
    if (std::optional<std::filesystem::path> path = locationFilePath()) {
        // Mode 0600 limits the file to its owner, as it reveals where the user is.
        written = platform::fs::writeJSONAtomically(*path, record, 0600, &writeErr);
    } else {
        writeErr = platform::posixError(ENOENT, "caches folder");
    }
    platform::NotificationCenter::defaultCenter().post(kQVLocatorLocationUpdatedNotification, this);
    platform::setError(error, written ? nullptr : writeErr);
    return written;
}

std::optional<Location> QVLocator::locationRetDate(platform::Date* retDate, ErrorPtr* error) const {
    return storedLocationRetDate(retDate, nullptr, error);
}

std::optional<Location> QVLocator::storedLocationRetDate(platform::Date* retDate, std::string* type,
                                                         ErrorPtr* error) const {
    std::optional<std::filesystem::path> path = locationFilePath();
    std::optional<platform::Bytes> bytes;
    if (path.has_value()) bytes = platform::fs::readFile(*path, kStoreFileLimit, nullptr);
    // Any failed read ends here, not just a missing file, and nothing is moved aside.
    if (!bytes.has_value()) {
        platform::setError(error, locatorError(kQVLocatorErrorNoFile));
        return std::nullopt;
    }

    // Stays null when the outer JSON is an object but its "loc" is missing or cannot be decoded;
    // the end of the method then reports CorruptFile.
    ErrorPtr errorAtHand;
    std::optional<Location> location;
    std::optional<double> date;
    std::optional<std::string> storedType;
    std::optional<Value> parsed = json::parse(*bytes, &errorAtHand);
    if (parsed.has_value() && !parsed->is_object()) {
        errorAtHand = locatorError(kQVLocatorErrorUnexpected);
    } else if (parsed.has_value()) {
        date = json::asDouble(*parsed, kDateKey);
        storedType = json::asString(*parsed, kTypeKey);
        if (std::optional<std::string> loc = json::asString(*parsed, kLocKey)) {
            if (std::optional<platform::Bytes> archive = platform::base64Decode(*loc)) {
                if (std::optional<Value> object = json::parse(*archive, nullptr, 4)) {
                    location = Location::fromValue(*object);
                }
            }
        }
    }

    if (location.has_value()) {
        // Only the location decides success. A missing date is read as 0, the reference date
        // itself, and a missing type as an empty string.
        if (retDate != nullptr) *retDate = platform::dateWithTimeIntervalSinceReferenceDate(date.value_or(0));
        if (type != nullptr) *type = storedType.value_or(std::string());
        platform::setError(error, nullptr);
        return location;
    }

    QVLog(kLevelError, "Corrputed location file. Deleting.");
    // Only the bytes just read are moved aside, not a good file written since.
    std::optional<platform::Bytes> again = platform::fs::readFile(*path, kStoreFileLimit, nullptr);
    if (again.has_value() && *again == *bytes) {
        ErrorPtr moveErr;
        if (!platform::fs::moveAside(*path, &moveErr)) QVLog(kLevelError, "Unable to move {} aside: {}", kFileName, moveErr);
    }
    // For example, a file holding [1] parses but is not an object, giving Unexpected, while {} has
    // no "loc" and gives CorruptFile. Broken JSON passes on the parser's error.
    platform::setError(error, errorAtHand != nullptr ? errorAtHand : locatorError(kQVLocatorErrorCorruptFile));
    return std::nullopt;
}

// There is a single record, so a manual location replaces a system one, and the next stored system
// fix replaces it in turn. No location means the file is removed.
bool QVLocator::setManualLocation(std::optional<Location> location, ErrorPtr* error) {
    if (location.has_value()) return storeLocation(*location, kQVLocatorTypeUser, error);
    std::optional<std::filesystem::path> path = locationFilePath();
    if (!path.has_value()) {
        platform::setError(error, platform::posixError(ENOENT, "caches folder"));
        return false;
    }
    // Clearing when no file exists also fails, with ENOENT, and then no notification is posted.
    if (::unlink(path->c_str()) != 0) {
        platform::setError(error, platform::posixError(errno, fmt::format("remove {}", path->string())));
        return false;
    }
    platform::NotificationCenter::defaultCenter().post(kQVLocatorLocationUpdatedNotification, this);
    platform::setError(error, nullptr);
    return true;
}
