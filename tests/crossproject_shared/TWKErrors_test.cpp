/*
 * Checks that each error code gives the right identifier text and that the error objects built
 * from it carry that text. One shared table of cases feeds two tests: the first compares texts,
 * domain, code and user info, the second sends each error through JSON and back and expects an
 * equal one. Two more tests work without the table. One sweeps a range of codes to pin down which
 * have an identifier, the other ties a few named constants to their literal numbers.
 */
#include "crossproject_shared/TWKErrors.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/value.hpp"

namespace {

using platform::Value;

struct Case {
    int64_t code;
    // No detail and an empty detail are different cases: code 20032 gives "json" without one and
    // "json: " with an empty one, because the separator follows the presence of the detail, not
    // its length.
    std::optional<std::string> detail;
    std::string codeText;     // stringForErrorCode
    std::string description;  // the error's description
};

const std::vector<Case>& cases() {
    // Built on the first call and kept for the whole run, so both tests can hold references into
    // it. The rows include a gap in the assigned range (20036) and the first number past its end
    // (20094).
    static const std::vector<Case> table = {
        {20000, std::nullopt, "unspecified", "unspecified"},
        {20014, "x", "proxies_file_not_present", "proxies_file_not_present: x"},
        {20032, std::nullopt, "json", "json"},
        {20032, "", "json", "json: "},
        {20022, std::nullopt, "pq_reqest_unexpectedly_nil", "pq_reqest_unexpectedly_nil"},
        {20036, std::nullopt, "Unknown error:  20036", "Unknown error:  20036"},
        {20036, "d", "Unknown error:  20036", "Unknown error:  20036: d"},
        {20094, std::nullopt, "Unknown error:  20094", "Unknown error:  20094"},
        {20093, std::nullopt, "unexpectedly_not_null", "unexpectedly_not_null"},
        {21000, std::nullopt, "mysterious_lands_beyond_comprehensible_dimensionality",
         "mysterious_lands_beyond_comprehensible_dimensionality"},
        {-1, std::nullopt, "Unknown error:  -1", "Unknown error:  -1"},
        // Beyond 32 bits: neither truncated to 20000 nor printed as a 32-bit number.
        {(int64_t{1} << 32) + 20000, std::nullopt, "Unknown error:  4294987296", "Unknown error:  4294987296"},
        {std::numeric_limits<int64_t>::min(), std::nullopt, "Unknown error:  -9223372036854775808",
         "Unknown error:  -9223372036854775808"},
    };
    return table;
}

TEST(TWKErrorsTest, TableOfCodesGivesTextsAndErrors) {
    for (const Case& c : cases()) {
        // The quotes keep an empty detail apart from an absent one in a failure message.
        SCOPED_TRACE(testing::Message() << c.code << " detail=" << (c.detail ? "\"" + *c.detail + "\"" : "none"));
        EXPECT_EQ(TWKErrors::stringForErrorCode(c.code), c.codeText);

        platform::ErrorPtr error = TWKErrors::errorWithCode(c.code, c.detail);
        // Must be fatal, since the checks below dereference the error.
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, "com.dovrekzo.Tarnwick");
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(error->userInfo, (Value{{"NSLocalizedDescription", c.description}}));
        EXPECT_EQ(error->localizedDescription(), c.description);

        // Leaving out the second argument has to give the same error as passing nullopt.
        if (!c.detail) {
            platform::ErrorPtr plain = TWKErrors::errorWithCode(c.code);
            EXPECT_EQ(plain->domain, error->domain);
            EXPECT_EQ(plain->code, error->code);
            EXPECT_EQ(plain->userInfo, error->userInfo);
        }
    }
}

// The helper sends its errors over the link as JSON; the application reads them back.
TEST(TWKErrorsTest, ErrorSurvivesTheWireForm) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.code);
        platform::ErrorPtr sent = TWKErrors::errorWithCode(c.code, c.detail);
        std::string wire = platform::json::dump(platform::errorToValue(*sent));

        platform::ErrorPtr parseError;
        std::optional<Value> parsed = platform::json::parse(wire, &parseError);
        ASSERT_TRUE(parsed.has_value()) << parseError;
        platform::ErrorPtr received = platform::errorFromValue(*parsed);
        ASSERT_NE(received, nullptr) << wire;
        EXPECT_EQ(*received, *sent);
        EXPECT_EQ(received->localizedDescription(), sent->localizedDescription());
        // Converting the received error again must give the same value, so a second trip would
        // lose nothing more.
        EXPECT_EQ(platform::errorToValue(*received), platform::errorToValue(*sent));
    }
}

// The table holds 89 codes: 20000-20093 without 20003-20006, 20036 and 20089, and 21000.
TEST(TWKErrorsTest, OnlyTheTableCodesHaveIdentifiers) {
    const std::set<int64_t> unassigned = {20003, 20004, 20005, 20006, 20036, 20089};
    int known = 0;
    // The sweep starts ten below the first code and ends ten above the last, so neighbours on both
    // sides are covered.
    for (int64_t code = 19990; code <= 21010; ++code) {
        const bool expectKnown = (code >= 20000 && code <= 20093 && !unassigned.contains(code)) || code == 21000;
        const std::string text = TWKErrors::stringForErrorCode(code);
        const bool isUnknown = text == "Unknown error:  " + std::to_string(code);
        // Exactly one of the two flags may be true. For 20036 the code is not expected and the
        // fallback text appears, which passes; a known code with the fallback text has both flags
        // equal to true and fails.
        EXPECT_NE(expectKnown, isUnknown) << code << " -> " << text;
        if (!isUnknown) ++known;
    }
    // 20000 to 20093 are 94 numbers; less the six unassigned ones and plus 21000 that makes 89.
    EXPECT_EQ(known, 89);
}

TEST(TWKErrorsTest, NamedCodesMatchTheirTexts) {
    struct Named {
        int64_t code;
        // Written out as a literal, so renumbering a constant fails here even if its text moves
        // along with it.
        int64_t number;
        const char* text;
    };
    const std::vector<Named> named = {
        {TWKErrorCode::unspecified, 20000, "unspecified"},
        {TWKErrorCode::pq_reqest_unexpectedly_nil, 20022, "pq_reqest_unexpectedly_nil"},
        {TWKErrorCode::json, 20032, "json"},
        {TWKErrorCode::couldnt_start_openvpn, 20065, "couldnt_start_openvpn"},
        {TWKErrorCode::rate_limited, 20088, "rate_limited"},
        {TWKErrorCode::unable_to_load_center_because_busy, 20090, "unable_to_load_center_because_busy"},
        {TWKErrorCode::mysterious_lands_beyond_comprehensible_dimensionality, 21000,
         "mysterious_lands_beyond_comprehensible_dimensionality"},
    };
    for (const Named& n : named) {
        SCOPED_TRACE(n.text);
        EXPECT_EQ(n.code, n.number);
        EXPECT_EQ(TWKErrors::stringForErrorCode(n.code), n.text);
    }
}

}  // namespace
