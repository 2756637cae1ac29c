#pragma once

#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/value.hpp"

namespace platform {

// A named place, as kept in the user defaults.
struct Placemark {
    std::string name;
    std::optional<std::string> locality;
    std::string isoCountryCode;  // two ASCII letters, or empty
    double latitude = 0;
    double longitude = 0;

    // {"name", "locality" (when present), "ISOcountryCode", "latitude", "longitude"}
    Value toValue() const;

    // Strict: an object of exactly those keys, strings of at most 1,024 bytes, the country code two
    // ASCII letters or empty, latitude in [-90, 90] and longitude in [-180, 180]. Anything else gives
    // none and an error NSCocoaErrorDomain 4864.
    static std::optional<Placemark> fromValue(const Value& value, ErrorPtr* error = nullptr);

    bool operator==(const Placemark& other) const = default;
};

}  // namespace platform
