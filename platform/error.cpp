/*
 * Builds, compares and describes errors, and turns them into a JSON object and back. Both
 * makeError overloads fill an Error while it is still mutable and return it as a pointer to const;
 * posixError and errorFromValue end in them. The reader is stricter than the writer: errorToValue
 * writes nested user info as it stands, but errorFromValue answers null for it.
 */
#include "platform/error.hpp"

#include <cstring>
#include <fmt/format.h>

namespace platform {

std::string Error::localizedDescription() const {
    if (userInfo.is_object()) {
        auto it = userInfo.find(kNSLocalizedDescriptionKey);
        if (it != userInfo.end() && it->is_string()) return it->get<std::string>();
    }
    // Also reached when the description is present but not a string. Code 2 in NSPOSIXErrorDomain
    // ends in "(NSPOSIXErrorDomain error 2.)".
    return fmt::format("The operation couldn\u2019t be completed. ({} error {}.)", domain, code);
}

ErrorPtr makeError(std::string domain, int64_t code, std::string description) {
    auto error = std::make_shared<Error>();
    error->domain = std::move(domain);
    error->code = code;
    error->userInfo[std::string(kNSLocalizedDescriptionKey)] = std::move(description);
    return error;
}

ErrorPtr makeError(std::string domain, int64_t code, Value userInfo) {
    auto error = std::make_shared<Error>();
    error->domain = std::move(domain);
    error->code = code;
    // A value that is not an object is dropped, which leaves the default empty object in place.
    if (userInfo.is_object()) error->userInfo = std::move(userInfo);
    return error;
}

bool isError(const ErrorPtr& error, std::string_view domain, int64_t code) {
    return error != nullptr && error->domain == domain && error->code == code;
}

namespace {

std::string errnoText(int err) {
    // Gives null for a number it doesn't know, and its text is not translated, so descriptions
    // don't vary with the locale.
    if (const char* text = strerrordesc_np(err)) return text;
    return fmt::format("Unknown error {}", err);
}

}  // namespace

ErrorPtr posixError(int err, std::string_view context) {
    std::string description = context.empty() ? errnoText(err) : fmt::format("{}: {}", context, errnoText(err));
    return makeError(std::string(kPOSIXErrorDomain), err, std::move(description));
}

Value errorToValue(const Error& error) {
    Value v = Value::object();
    v["domain"] = error.domain;
    v["code"] = error.code;
    v["userInfo"] = error.userInfo.is_object() ? error.userInfo : Value::object();
    return v;
}

namespace {

constexpr size_t kMaxDomainBytes = 255;
constexpr size_t kMaxUserInfoBytes = 16 * 1024;

}  // namespace

ErrorPtr errorFromValue(const Value& value) {
    // With the size fixed at three, finding the three names below proves that there is no other
    // key.
    if (!value.is_object() || value.size() != 3) return nullptr;
    const Value* domain = json::find(value, "domain");
    const Value* code = json::find(value, "code");
    const Value* userInfo = json::find(value, "userInfo");
    if (domain == nullptr || code == nullptr || userInfo == nullptr) return nullptr;

    if (!domain->is_string()) return nullptr;
    const auto& domainText = domain->get_ref<const std::string&>();
    if (domainText.empty() || domainText.size() > kMaxDomainBytes) return nullptr;

    int64_t codeValue = 0;
    // is_number_integer() also holds for unsigned values, so they are kept out here and
    // range-checked below: 9223372036854775808 is refused instead of turning negative.
    if (code->is_number_integer() && !code->is_number_unsigned()) {
        codeValue = code->get<int64_t>();
    } else if (code->is_number_unsigned()) {
        auto u = code->get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return nullptr;
        codeValue = static_cast<int64_t>(u);
    } else {
        return nullptr;
    }

    if (!userInfo->is_object()) return nullptr;
    for (const auto& item : userInfo->items()) {
        const Value& v = item.value();
        if (!v.is_string() && !v.is_number() && !v.is_boolean()) return nullptr;
    }
    // Measures the dumped text, so keys, quotes and escapes count too.
    if (json::dump(*userInfo).size() > kMaxUserInfoBytes) return nullptr;

    return makeError(domainText, codeValue, *userInfo);
}

}  // namespace platform
