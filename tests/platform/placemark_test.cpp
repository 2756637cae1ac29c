/*
 * Checks the conversion between a place record and a JSON-like value in both directions. Valid
 * records go to a value, through dumped and reparsed text, and back, and must come out equal.
 * Invalid inputs are made by altering one good object in a single respect, or by passing something
 * that is not such an object. Each of them must be refused with the same error domain and code, so
 * the two tests together mark the exact limits of what is accepted.
 */
#include "platform/placemark.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/value.hpp"

namespace {

using platform::Placemark;
using platform::Value;

// The base for the refusal rows. It holds the same data as the first round-trip record, which is
// accepted, so a refusal comes from the one change a row makes.
Value validObject() {
    return Value{{"name", "Kathmandu Durbar Square"},
                 {"locality", "Kathmandu"},
                 {"ISOcountryCode", "NP"},
                 {"latitude", 27.7042},
                 {"longitude", 85.3067}};
}

TEST(PlacemarkTest, ValueRoundTrip) {
    // The rows sit on the accepted edges: latitude 90 and -90, longitude 180 and -180, texts of
    // 1024 bytes, an empty name and country code, and a lower-case code. An absent locality and an
    // empty one are separate states and both must survive.
    const std::vector<Placemark> places = {
        {"Kathmandu Durbar Square", "Kathmandu", "NP", 27.7042, 85.3067},
        {"Open sea", std::nullopt, "", -45.5, -179.25},
        {"Z\xC3\xBCrich HB", "Z\xC3\xBCrich", "ch", 90, 180},
        {"", "", "", -90, -180},
        {std::string(1024, 'n'), std::string(1024, 'l'), "DE", 0, 0},
    };
    for (const Placemark& p : places) {
        SCOPED_TRACE(p.name.substr(0, 30));
        Value v = p.toValue();
        EXPECT_EQ(v.contains("locality"), p.locality.has_value());
        // A missing locality is left out and not written as null, giving 4 keys in place of 5. The
        // refusal test rejects a null there.
        EXPECT_EQ(v.size(), p.locality ? 5u : 4u);
        EXPECT_EQ(v["ISOcountryCode"], p.isoCountryCode);

        // Through the stored text, as the defaults keep it.
        std::optional<Value> reread = platform::json::parse(platform::json::dump(v), nullptr);
        ASSERT_TRUE(reread.has_value());
        // Starts out holding an old error, because a successful call must clear it and not merely
        // leave it alone.
        platform::ErrorPtr error = platform::makeError("stale", 1, std::string("stale"));
        std::optional<Placemark> back = Placemark::fromValue(*reread, &error);
        ASSERT_TRUE(back.has_value()) << error;
        EXPECT_EQ(*back, p);
        EXPECT_EQ(error, nullptr);
    }
}

TEST(PlacemarkTest, FromValueRefusesAnythingElse) {
    struct Case {
        const char* what;
        Value value;
    };
    // Overwrites a key or adds one: "altitude" becomes a sixth key, which alone must cause
    // refusal.
    auto with = [](const char* key, Value v) {
        Value o = validObject();
        o[key] = std::move(v);
        return o;
    };
    auto without = [](const char* key) {
        Value o = validObject();
        o.erase(key);
        return o;
    };
    // NaN compares false with everything, so a check written as "below -90 or above 90" would let
    // it pass. It needs a row of its own.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The limits are tested one step outside: 1025 bytes where 1024 is accepted, and -90.0001
    // where -90 is. The non-ASCII country code is one character but two bytes, so a test of length
    // alone would take it for two letters. A boolean latitude must not be taken as a number.
    const std::vector<Case> cases = {
        {"null", Value()},
        {"string", Value("Kathmandu")},
        {"array", Value::array({27.7, 85.3})},
        {"number", Value(1)},
        {"binary", Value::binary({1, 2, 3})},
        {"empty object", Value::object()},
        {"extra key", with("altitude", 1400)},
        {"missing name", without("name")},
        {"missing country", without("ISOcountryCode")},
        {"missing latitude", without("latitude")},
        {"missing longitude", without("longitude")},
        {"name 2000 bytes", with("name", std::string(2000, 'n'))},
        {"name 1025 bytes", with("name", std::string(1025, 'n'))},
        {"locality 1025 bytes", with("locality", std::string(1025, 'l'))},
        {"name a number", with("name", 5)},
        {"locality null", with("locality", nullptr)},
        {"country three letters", with("ISOcountryCode", "NPL")},
        {"country one letter", with("ISOcountryCode", "N")},
        {"country digit", with("ISOcountryCode", "N1")},
        {"country non-ASCII", with("ISOcountryCode", "\xC3\x9C")},
        {"latitude 200", with("latitude", 200)},
        {"latitude -90.0001", with("latitude", -90.0001)},
        {"longitude 180.5", with("longitude", 180.5)},
        {"longitude -181", with("longitude", -181)},
        {"latitude a string", with("latitude", "27.7")},
        {"latitude a boolean", with("latitude", true)},
        {"latitude NaN", with("latitude", nan)},
        {"longitude infinite", with("longitude", inf)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::ErrorPtr error;
        EXPECT_FALSE(Placemark::fromValue(c.value, &error).has_value());
        EXPECT_TRUE(platform::isError(error, platform::kCocoaErrorDomain, 4864)) << error;
        EXPECT_FALSE(Placemark::fromValue(c.value).has_value());  // without an out-parameter
    }
}

}  // namespace
