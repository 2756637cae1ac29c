#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

// The error domain of failures the application and the helper detect themselves.
inline constexpr std::string_view kTWKErrorDomain{"com.dovrekzo.Tarnwick"};

// The codes by name: TWKErrorCode::json == 20032.
namespace TWKErrorCode {
#define TWK_ERROR(code, identifier) inline constexpr int64_t identifier = code;
#include "crossproject_shared/TWKErrorCodes.def"
#undef TWK_ERROR
}  // namespace TWKErrorCode

// Makes the errors of kTWKErrorDomain. No state; callable from any thread.
class TWKErrors {
public:
    TWKErrors() = delete;

    // The code's identifier, or "Unknown error:  <code>" for a code without one.
    static std::string stringForErrorCode(int64_t code);

    // User info {"NSLocalizedDescription": <text>}: the code's text alone, or "<text>: <description>"
    // when a description is given (also an empty one).
    static platform::ErrorPtr errorWithCode(int64_t code, std::optional<std::string> description);
    static platform::ErrorPtr errorWithCode(int64_t code);
};
