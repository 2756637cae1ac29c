/*
 * Turns numeric error codes into error objects: the shared code list becomes a switch that yields
 * an identifier's text, and that text, with a description appended when given, is stored as the
 * localized description in the user info.
 */
#include "crossproject_shared/TWKErrors.hpp"

#include <fmt/format.h>

#include <utility>

namespace {

// No string table on Linux: the key is its own translation.
constexpr std::string_view kUnknownErrorKey{"Unknown error: "};

}  // namespace

std::string TWKErrors::stringForErrorCode(int64_t code) {
    switch (code) {
// The list expands to case labels here, so two entries with the same code do not compile.
#define TWK_ERROR(c, identifier) \
    case c:                      \
        return #identifier;
#include "crossproject_shared/TWKErrorCodes.def"
#undef TWK_ERROR
        default:
            break;
    }
    return fmt::format("{} {}", kUnknownErrorKey, code);
}

platform::ErrorPtr TWKErrors::errorWithCode(int64_t code, std::optional<std::string> description) {
    std::string text = stringForErrorCode(code);
    if (description.has_value()) text = fmt::format("{}: {}", text, *description);
    platform::Value userInfo = platform::Value::object();
    userInfo[std::string(platform::kNSLocalizedDescriptionKey)] = std::move(text);
    return platform::makeError(std::string(kTWKErrorDomain), code, std::move(userInfo));
}

platform::ErrorPtr TWKErrors::errorWithCode(int64_t code) { return errorWithCode(code, std::nullopt); }
