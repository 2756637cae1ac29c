/*
 * Converts a place to and from a JSON object, with the checks on the way in. toValue writes the
 * fields under fixed keys without testing them; fromValue refuses keys outside that set, then
 * checks the members one after another and stops at the first that fails. The bounded helpers
 * signal failure by an empty result and a text in reason, which fromValue wraps in an error.
 */
#include "platform/placemark.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <string_view>

namespace platform {

namespace {

// Counts bytes, not characters: 512 two-byte UTF-8 letters just fit.
constexpr size_t kMaxStringBytes = 1024;

constexpr std::string_view kNameKey{"name"};
constexpr std::string_view kLocalityKey{"locality"};
constexpr std::string_view kCountryKey{"ISOcountryCode"};
constexpr std::string_view kLatitudeKey{"latitude"};
constexpr std::string_view kLongitudeKey{"longitude"};

ErrorPtr refusal(std::string_view reason) {
    return makeError(std::string(kCocoaErrorDomain), kCocoaErrorCoderReadCorrupt,
                     fmt::format("The data couldn\u2019t be read because it isn\u2019t in the correct format. ({})",
                                 reason));
}

// Plain range tests do not depend on the locale and accept negative char values, unlike isalpha.
bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A string member of at most kMaxStringBytes; sets the reason when it is not.
const std::string* boundedString(const Value& object, std::string_view key, std::string* reason) {
    const Value* v = json::find(object, key);
    if (v == nullptr || !v->is_string()) {
        *reason = fmt::format("{} is not a string", key);
        return nullptr;
    }
    // Refers into the caller's Value without copying, so the returned pointer lasts only as long
    // as that string does.
    const auto& text = v->get_ref<const std::string&>();
    if (text.size() > kMaxStringBytes) {
        *reason = fmt::format("{} is longer than {} bytes", key, kMaxStringBytes);
        return nullptr;
    }
    return &text;
}

// A number within [-limit, limit]; NaN and infinities fail the comparison.
std::optional<double> boundedNumber(const Value& object, std::string_view key, double limit, std::string* reason) {
    const Value* v = json::find(object, key);
    if (v == nullptr || !v->is_number()) {
        *reason = fmt::format("{} is not a number", key);
        return std::nullopt;
    }
    double d = v->get<double>();
    // The range test is negated on purpose: asking whether d is below or above the limits would
    // let NaN through. Both ends are included, so 90 passes as a latitude.
    if (!(d >= -limit && d <= limit)) {
        *reason = fmt::format("{} is outside [-{}, {}]", key, limit, limit);
        return std::nullopt;
    }
    return d;
}

}  // namespace

Value Placemark::toValue() const {
    Value v = Value::object();
    v[std::string(kNameKey)] = name;
    if (locality.has_value()) v[std::string(kLocalityKey)] = *locality;
    v[std::string(kCountryKey)] = isoCountryCode;
    v[std::string(kLatitudeKey)] = latitude;
    v[std::string(kLongitudeKey)] = longitude;
    return v;
}

std::optional<Placemark> Placemark::fromValue(const Value& value, ErrorPtr* error) {
    // Refusals leave through here, so an error and an empty result go together and a half-filled p
    // is never returned.
    auto fail = [&](std::string_view reason) -> std::optional<Placemark> {
        setError(error, refusal(reason));
        return std::nullopt;
    };
    if (!value.is_object()) return fail("not an object");
    for (const auto& item : value.items()) {
        const std::string& key = item.key();
        if (key != kNameKey && key != kLocalityKey && key != kCountryKey && key != kLatitudeKey &&
            key != kLongitudeKey) {
            return fail("unexpected key");
        }
    }

    std::string reason;
    Placemark p;
    const std::string* name = boundedString(value, kNameKey, &reason);
    if (name == nullptr) return fail(reason);
    p.name = *name;

    // Presence is tested first because boundedString treats a missing member as a failure, while
    // the locality may be left out.
    if (json::find(value, kLocalityKey) != nullptr) {
        const std::string* locality = boundedString(value, kLocalityKey, &reason);
        if (locality == nullptr) return fail(reason);
        p.locality = *locality;
    }

    const std::string* country = boundedString(value, kCountryKey, &reason);
    if (country == nullptr) return fail(reason);
    // The size is tested before the letters are indexed. "FR" and "fr" pass with their case kept,
    // as does an empty string; "FRA" and "F1" fail.
    if (!country->empty() && !(country->size() == 2 && isAsciiLetter((*country)[0]) && isAsciiLetter((*country)[1]))) {
        return fail("ISOcountryCode is not two letters");
    }
    p.isoCountryCode = *country;

    auto latitude = boundedNumber(value, kLatitudeKey, 90, &reason);
    if (!latitude) return fail(reason);
    auto longitude = boundedNumber(value, kLongitudeKey, 180, &reason);
    if (!longitude) return fail(reason);
    p.latitude = *latitude;
    p.longitude = *longitude;

    setError(error, nullptr);
    return p;
}

}  // namespace platform
