#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/value.hpp"

namespace platform {

// A failure: domain, code and user info (the description under "NSLocalizedDescription").
// Two errors are equal when domain and code are equal.
struct Error {
    std::string domain;
    int64_t code = 0;
    Value userInfo = Value::object();

    std::string localizedDescription() const;
    bool operator==(const Error& other) const { return domain == other.domain && code == other.code; }
};

// Null on success.
using ErrorPtr = std::shared_ptr<const Error>;

inline constexpr std::string_view kNSLocalizedDescriptionKey{"NSLocalizedDescription"};

inline constexpr std::string_view kPOSIXErrorDomain{"NSPOSIXErrorDomain"};
inline constexpr std::string_view kCocoaErrorDomain{"NSCocoaErrorDomain"};
inline constexpr std::string_view kURLErrorDomain{"NSURLErrorDomain"};

inline constexpr int64_t kCocoaErrorPropertyListReadCorrupt = 3840;  // JSON that does not parse
inline constexpr int64_t kCocoaErrorCoderReadCorrupt = 4864;         // archived data of the wrong form

inline constexpr int64_t kURLErrorUnknown = -1;
inline constexpr int64_t kURLErrorCancelled = -999;
inline constexpr int64_t kURLErrorTimedOut = -1001;
inline constexpr int64_t kURLErrorUnsupportedURL = -1002;
inline constexpr int64_t kURLErrorCannotFindHost = -1003;
inline constexpr int64_t kURLErrorCannotConnectToHost = -1004;
inline constexpr int64_t kURLErrorNetworkConnectionLost = -1005;
inline constexpr int64_t kURLErrorHTTPTooManyRedirects = -1007;
inline constexpr int64_t kURLErrorNotConnectedToInternet = -1009;
inline constexpr int64_t kURLErrorDataLengthExceedsMaximum = -1103;
inline constexpr int64_t kURLErrorSecureConnectionFailed = -1200;
inline constexpr int64_t kURLErrorServerCertificateUntrusted = -1202;

ErrorPtr makeError(std::string domain, int64_t code, std::string description);
ErrorPtr makeError(std::string domain, int64_t code, Value userInfo);
bool isError(const ErrorPtr& error, std::string_view domain, int64_t code);

// NSPOSIXErrorDomain, code = err, described as "<context>: <strerror text>".
ErrorPtr posixError(int err, std::string_view context);

// Sets *out when out is not null; for the ErrorPtr* out-parameters.
inline void setError(ErrorPtr* out, ErrorPtr error) {
    if (out != nullptr) *out = std::move(error);
}

// Wire and file form {"domain", "code", "userInfo"}.
Value errorToValue(const Error& error);
// Strict: exactly those three keys, a 1–255 byte domain, an integer code, a user info object of
// strings, numbers or booleans, at most 16 KiB dumped. Anything else gives null.
ErrorPtr errorFromValue(const Value& value);

}  // namespace platform
