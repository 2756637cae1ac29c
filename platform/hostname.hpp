#pragma once

// The one host grammar: names as DNS carries them and the address literals that may stand for them.

#include <cstddef>
#include <string_view>

namespace platform {

inline constexpr size_t kMaxHostNameBytes = 253;
inline constexpr size_t kMaxHostLabelBytes = 63;

// One label's characters, whatever its length: ASCII letters, digits and "-", not starting or ending with "-".
bool isHostLabelText(std::string_view label);

// A DNS name: at most 253 bytes of labels of 1 to 63 characters (isHostLabelText) joined by single dots,
// no trailing dot, and a last label that is not all digits (that would be an address, never a name).
bool isValidHostName(std::string_view name);

// An IPv4 address in dotted-decimal or an IPv6 address, as the text alone: no prefix, no scope,
// no brackets, no blank, no NUL.
bool isIPLiteral(std::string_view text);

// A name (isValidHostName) or an address literal (isIPLiteral).
bool isValidHostOrIPLiteral(std::string_view text);

}  // namespace platform
