#pragma once

// A device position and the interface of a location service. The application brings a real backend;
// without one, NullLocationManager reports that no positioning source exists.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/date.hpp"
#include "platform/error.hpp"
#include "platform/value.hpp"

namespace platform {

// One fix: degrees, metres, and when it was taken.
struct Location {
    double latitude = 0;
    double longitude = 0;
    double altitude = 0;
    double horizontalAccuracy = 0;  // metres; negative: the position is invalid
    double verticalAccuracy = 0;    // metres; negative: the altitude is invalid
    Date timestamp{};

    // The archived form {"lat", "lon", "alt", "hacc", "vacc", "ts"}, ts in seconds since 2001-01-01 UTC.
    Value toValue() const;
    // Strict: an object of exactly those six keys, each a finite number, latitude in [-90, 90] and
    // longitude in [-180, 180]. Anything else gives none and an error NSCocoaErrorDomain 4864.
    static std::optional<Location> fromValue(const Value& value, ErrorPtr* error = nullptr);
    // Whether toValue() of this fix reads back through fromValue().
    bool isArchivable() const;

    bool operator==(const Location& other) const = default;
};

// Authorization states of the location service.
inline constexpr int32_t kLocationAuthorizationNotDetermined = 0;
inline constexpr int32_t kLocationAuthorizationRestricted = 1;
inline constexpr int32_t kLocationAuthorizationDenied = 2;
inline constexpr int32_t kLocationAuthorizationAuthorized = 3;
inline constexpr int32_t kLocationAuthorizationAuthorizedWhenInUse = 4;

// The domain of the service's failures; code 0 means the location is currently unknown.
inline constexpr std::string_view kLocationErrorDomain{"kCLErrorDomain"};
inline constexpr int64_t kLocationErrorLocationUnknown = 0;
inline constexpr int64_t kLocationErrorDenied = 1;

// Receives the service's events, always on the main queue.
class LocationManagerDelegate {
public:
    virtual ~LocationManagerDelegate() = default;
    virtual void didChangeAuthorization(int32_t /*status*/) {}
    // Oldest first; never empty.
    virtual void didUpdateLocations(const std::vector<Location>& /*locations*/) {}
    virtual void didFailWithError(const ErrorPtr& /*error*/) {}
};

// A location service. Driven from the main thread.
class LocationManager {
public:
    virtual ~LocationManager() = default;

    // Not owned; null detaches. The delegate must outlive the manager or detach itself first.
    void setDelegate(LocationManagerDelegate* delegate) { delegate_ = delegate; }
    LocationManagerDelegate* delegate() const { return delegate_; }

    virtual int32_t authorizationStatus() const = 0;
    virtual bool significantLocationChangeMonitoringAvailable() const = 0;
    virtual void startMonitoringSignificantLocationChanges() = 0;
    virtual void stopMonitoringSignificantLocationChanges() = 0;
    virtual void setDesiredAccuracy(double metres) = 0;
    virtual void startUpdatingLocation() = 0;
    // The latest fix, if any.
    virtual std::optional<Location> location() const = 0;

private:
    LocationManagerDelegate* delegate_ = nullptr;
};

// No positioning source: restricted, no significant-change monitoring, never a fix, never a call to
// the delegate.
class NullLocationManager : public LocationManager {
public:
    int32_t authorizationStatus() const override { return kLocationAuthorizationRestricted; }
    bool significantLocationChangeMonitoringAvailable() const override { return false; }
    void startMonitoringSignificantLocationChanges() override {}
    void stopMonitoringSignificantLocationChanges() override {}
    void setDesiredAccuracy(double /*metres*/) override {}
    void startUpdatingLocation() override {}
    std::optional<Location> location() const override { return std::nullopt; }
};

}  // namespace platform
