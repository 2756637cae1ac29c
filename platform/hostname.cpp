/*
 * Decides by syntax alone whether text is a host name or an IP address, without any lookup.
 */
#include "platform/hostname.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>

namespace platform {

namespace {

// Plain ASCII ranges do not depend on the locale and accept negative char values, which the
// <cctype> functions do not.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool isHostLabelText(std::string_view label) {
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), [](char c) { return isAlnum(c) || c == '-'; });
}

bool isValidHostName(std::string_view name) {
    if (name.empty() || name.size() > kMaxHostNameBytes) return false;
    size_t start = 0;
    while (true) {
        const size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Empty labels fail here, so "a..b" and "example." are both refused.
        if (label.size() > kMaxHostLabelBytes || !isHostLabelText(label)) return false;
        if (dot == std::string_view::npos) return !std::all_of(label.begin(), label.end(), isDigit);
        start = dot + 1;
    }
}

bool isIPLiteral(std::string_view text) {
    // The longest IPv6 text is 45 bytes; anything longer, or with a NUL, is no literal.
    constexpr size_t kMaxLiteralBytes = 45;
    if (text.empty() || text.size() > kMaxLiteralBytes || text.find('\0') != std::string_view::npos) return false;
    // inet_pton needs a closing NUL, which a view may lack; an embedded one would have hidden the
    // text after it.
    const std::string copy(text);
    std::array<unsigned char, 16> buffer{};
    return ::inet_pton(AF_INET, copy.c_str(), buffer.data()) == 1 ||
           ::inet_pton(AF_INET6, copy.c_str(), buffer.data()) == 1;
}

bool isValidHostOrIPLiteral(std::string_view text) { return isIPLiteral(text) || isValidHostName(text); }

}  // namespace platform
