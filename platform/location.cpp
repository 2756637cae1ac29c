/*
 * Converts a location fix to a keyed value and back, checking strictly on the way in. toValue()
 * writes without checks, so a fix that may hold NaN or out-of-range degrees needs isArchivable()
 * first, which applies the same limits as fromValue(). Both directions share one set of key names,
 * and a rejected value ends in one kind of error whose text carries the reason.
 */
#include "platform/location.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace platform {

namespace {

constexpr std::string_view kLatitudeKey{"lat"};
constexpr std::string_view kLongitudeKey{"lon"};
constexpr std::string_view kAltitudeKey{"alt"};
constexpr std::string_view kHorizontalAccuracyKey{"hacc"};
constexpr std::string_view kVerticalAccuracyKey{"vacc"};
constexpr std::string_view kTimestampKey{"ts"};
// The order matters: fromValue() reads its numbers by index, so numbers[0] is lat and numbers[5]
// is ts.
constexpr std::array<std::string_view, 6> kKeys{kLatitudeKey,          kLongitudeKey,        kAltitudeKey,
                                                 kHorizontalAccuracyKey, kVerticalAccuracyKey, kTimestampKey};

ErrorPtr refusal(std::string_view reason) {
    return makeError(std::string(kCocoaErrorDomain), kCocoaErrorCoderReadCorrupt,
                     fmt::format("The data couldn\u2019t be read because it isn\u2019t in the correct format. ({})",
                                 reason));
}

bool inRange(double value, double limit) { return value >= -limit && value <= limit; }  // false for NaN

}  // namespace

Value Location::toValue() const {
    Value v = Value::object();
    v[std::string(kLatitudeKey)] = latitude;
    v[std::string(kLongitudeKey)] = longitude;
    v[std::string(kAltitudeKey)] = altitude;
    v[std::string(kHorizontalAccuracyKey)] = horizontalAccuracy;
    v[std::string(kVerticalAccuracyKey)] = verticalAccuracy;
    v[std::string(kTimestampKey)] = timeIntervalSinceReferenceDate(timestamp);
    return v;
}

std::optional<Location> Location::fromValue(const Value& value, ErrorPtr* error) {
    auto fail = [&](std::string reason) -> std::optional<Location> {
        setError(error, refusal(reason));
        return std::nullopt;
    };
    if (!value.is_object()) return fail("not an object");
    // Six members here plus a successful find for each of the six keys below leaves no room for an
    // extra key.
    if (value.size() != kKeys.size()) return fail("unexpected keys");
    std::array<double, kKeys.size()> numbers{};
    for (size_t i = 0; i < kKeys.size(); ++i) {
        const Value* v = json::find(value, kKeys[i]);
        if (v == nullptr || !v->is_number()) return fail(fmt::format("{} is not a number", kKeys[i]));
        numbers[i] = v->get<double>();
        // Infinite altitude or accuracy would otherwise pass, since only latitude and longitude
        // get a range test.
        if (!std::isfinite(numbers[i])) return fail(fmt::format("{} is not finite", kKeys[i]));
    }
    Location location;
    location.latitude = numbers[0];
    location.longitude = numbers[1];
    location.altitude = numbers[2];
    location.horizontalAccuracy = numbers[3];
    location.verticalAccuracy = numbers[4];
    location.timestamp = dateWithTimeIntervalSinceReferenceDate(numbers[5]);
    if (!inRange(location.latitude, 90)) return fail("lat is outside [-90, 90]");
    if (!inRange(location.longitude, 180)) return fail("lon is outside [-180, 180]");
    return location;
}

// Must stay in step with fromValue(): a limit changed in one place only would let a fix be written
// that cannot be read back.
bool Location::isArchivable() const {
    return inRange(latitude, 90) && inRange(longitude, 180) && std::isfinite(altitude) &&
           std::isfinite(horizontalAccuracy) && std::isfinite(verticalAccuracy) &&
           std::isfinite(timeIntervalSinceReferenceDate(timestamp));
}

}  // namespace platform
