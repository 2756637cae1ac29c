/*
 * Wraps bytes as PEM text: the label is checked first, then the data is turned into Base64, cut
 * into lines of 64 characters and set between the BEGIN and END lines. A bad label returns none
 * before anything is encoded.
 */
#include "crossproject_shared/KEZNSDataAdditions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

#include "platform/value.hpp"

namespace KEZNSDataAdditions {

namespace {

constexpr size_t kLineLength = 64;
constexpr size_t kMaxLabelLength = 64;

// [A-Z0-9 ]{1,64}: nothing that could end the armour line or add one.
bool isValidLabel(std::string_view label) {
    if (label.empty() || label.size() > kMaxLabelLength) return false;
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' '; });
}

}  // namespace

std::optional<std::string> pemOfType(std::span<const uint8_t> data, std::string_view label) {
    if (!isValidLabel(label)) return std::nullopt;
    const std::string base64 = platform::base64Encode(data);
    std::string body;
    body.reserve(base64.size() + base64.size() / kLineLength);
    for (size_t i = 0; i < base64.size(); i += kLineLength) {
        // The break goes before each line but the first, because the format string adds the last
        // one. 100 characters become 64, a break and 36.
        if (i != 0) body += '\n';
        body.append(base64, i, kLineLength);
    }
    return fmt::format("-----BEGIN {}-----\n{}\n-----END {}-----\n", label, body, label);
}

}  // namespace KEZNSDataAdditions
