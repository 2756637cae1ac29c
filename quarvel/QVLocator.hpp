#pragma once

// Knows roughly where the computer is: asks a location service in significant-change mode, keeps the
// last position in "location.json" in the caches folder, and takes a position the user chose instead.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date.hpp"
#include "platform/dispatch.hpp"
#include "platform/error.hpp"
#include "platform/kvo.hpp"
#include "platform/location.hpp"

// Posted with the locator as object after each write of the store file and after it was cleared.
inline constexpr std::string_view kQVLocatorLocationUpdatedNotification{"kQVLocatorLocationUpdatedNotification"};

inline constexpr std::string_view kQVLocatorErrorDomain{"com.dovrekzo.Quarvel.QVLocator"};
inline constexpr int64_t kQVLocatorErrorDenied = 14271;             // access denied or restricted
inline constexpr int64_t kQVLocatorErrorUnexpected = 14272;         // unexpected status; store not an object
inline constexpr int64_t kQVLocatorErrorUnavailable = 14273;        // no significant-change monitoring
inline constexpr int64_t kQVLocatorErrorCorruptFile = 14274;        // the store file was corrupt
inline constexpr int64_t kQVLocatorErrorPending = 14275;            // an update is already pending
inline constexpr int64_t kQVLocatorErrorTimedOut = 14276;           // the update timed out
inline constexpr int64_t kQVLocatorErrorNoFile = 14277;             // no readable store file

inline constexpr std::string_view kQVLocatorTypeSystem{"system"};
inline constexpr std::string_view kQVLocatorTypeUser{"user"};

// Observable keys: "authorizationStatus", "monitoring" (announced on the main thread).
class QVLocator : public platform::Observable, private platform::LocationManagerDelegate {
public:
    using LocationCB = std::function<void(std::optional<platform::Location> location, platform::ErrorPtr error)>;
    using ManagerFactory = std::function<std::unique_ptr<platform::LocationManager>()>;

    // The manager sharedLocator() is made with; install before its first call. The default gives a
    // platform::NullLocationManager.
    static void setLocationManagerFactory(ManagerFactory factory);
    // The one locator of the process, made at first call.
    static QVLocator& sharedLocator();

    // Takes the manager and becomes its delegate.
    explicit QVLocator(std::unique_ptr<platform::LocationManager> manager);
    ~QVLocator() override;
    QVLocator(const QVLocator&) = delete;
    QVLocator& operator=(const QVLocator&) = delete;

    int32_t authorizationStatus() const { return authorizationStatus_.load(); }
    bool monitoring() const { return monitoring_.load(); }

    // Starts significant-change monitoring. Main thread only.
    bool startMonitoringRetErr(platform::ErrorPtr* retErr = nullptr);
    // Stops it; from another thread the work moves to the main queue.
    void stopMonitoring();
    // Delivers one location: at once on "locator_q" when one is stored or at hand, else on the main
    // queue when a fix, a refusal or the time-out (seconds; <= 0 waits without limit) arrives. From
    // another thread the request moves to the main queue.
    void updateLocationWithTimeout(double timeout, LocationCB cb);

    // The stored position of either type and when it was stored. Reads the file on the calling thread.
    std::optional<platform::Location> locationRetDate(platform::Date* retDate, platform::ErrorPtr* error) const;
    // The stored position, its date and its type ("system" or "user"). A corrupt file is moved aside.
    std::optional<platform::Location> storedLocationRetDate(platform::Date* retDate, std::string* type,
                                                            platform::ErrorPtr* error) const;
    // Stores a position as "user", or with none removes the store file.
    bool setManualLocation(std::optional<platform::Location> location, platform::ErrorPtr* error);

    // The store file; none when the caches folder cannot be had.
    static std::optional<std::filesystem::path> locationFilePath();

    // Whether an update waits for its answer. Main thread only.
    bool hasPendingUpdate() const;

protected:
    std::any valueForKey(std::string_view key) const override;

private:
    void didChangeAuthorization(int32_t status) override;
    void didUpdateLocations(const std::vector<platform::Location>& locations) override;
    void didFailWithError(const platform::ErrorPtr& error) override;

    void updateOnMain(double timeout, LocationCB cb);
    void stopMonitoringOnMain();
    void setMonitoring(bool monitoring);
    // Ends the pending update, if any, with the given answer (main thread).
    void finishPending(std::optional<platform::Location> location, platform::ErrorPtr error);
    void timedOut();
    bool storeLocation(const platform::Location& location, std::string_view type, platform::ErrorPtr* error);
    // Runs the job on the main queue while this locator lives.
    void onMain(std::function<void()> job);

    std::unique_ptr<platform::LocationManager> lm_;
    platform::dispatch::QueuePtr locatorQueue_;
    std::atomic<int32_t> authorizationStatus_{0};
    std::atomic<bool> monitoring_{false};
    // Main thread only.
    bool whenAuthorizedStartMonitoring_ = false;
    LocationCB getLocationWithTimeoutCB_;
    platform::dispatch::TimerPtr getLocationWithTimeoutTimer_;
    // Jobs sent to the main queue hold it weakly and do nothing once it is gone.
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};
