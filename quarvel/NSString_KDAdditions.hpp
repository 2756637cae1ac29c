#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Additions to strings. Strings are UTF-8; lengths the platform counts in UTF-16 units are counted so.
namespace NSString_KDAdditions {

// Whether self ends / begins with `string`, compared byte for byte. An empty argument gives true.
bool endsWithString(std::string_view self, std::string_view string);
bool beginsWithString(std::string_view self, std::string_view string);

// "^.+@([A-Za-z0-9-]+\.)+[A-Za-z]{2}[A-Za-z]*$", matched whole; "." does not match line terminators.
bool isValidEmail(std::string_view self);
// Dot-separated labels of ASCII letters, digits and inner hyphens; none empty, no trailing dot.
bool isValidHostname(std::string_view self);
// Four decimal fields 0-255, without leading zeros.
bool isValidIPAddress(std::string_view self);

// Letters and digits of every script stay; every other byte becomes "%XX" (upper-case hex).
std::string urlEncode(std::string_view self);

// The device identifier: a UUID text derived from the machine id, or a new random one when the
// machine id cannot be read.
std::string udid();

// "512 bytes", "1.5 KB", "1 MB".
std::string stringWithBytes(uint64_t bytes);

// "t" true, "f" false, otherwise leading whitespace, an optional sign and zeros skipped, then true
// when the next character is one of "YyTt" or a digit 1-9.
bool boolValuePG(std::string_view self);

// An IPv6 address text longer than 21 characters with more than 5 parts, broken after the middle
// colon: "<first half>:\n<second half>". Anything else as it is.
std::string chopIPV6String(std::string_view self);

// An estimate of the password's strength in bits; 0 for the empty string.
uint64_t passwordStrength(std::string_view self);

// The card type of an account number: 1 American Express, 2 Diners Club, 3 Discover, 4 enRoute,
// 5 JCB, 6 MasterCard, 7 Visa, 0 unknown.
int32_t cardTypeForAccountNumber(std::string_view self);

// self, else "self 1" ... "self 9999": the first not among `filenames` (compared case-insensitively);
// none when all are taken.
std::optional<std::string> stringByAppendingSequenceNumberRelativeToFilenames(std::string_view self,
                                                                              const std::vector<std::string>& filenames);

namespace detail {
// Each code point lowered (towlower_l under C.UTF-8; ASCII only without that locale). Bytes that are
// not valid UTF-8 stay as they are.
std::string lowercaseString(std::string_view text);
}  // namespace detail

}  // namespace NSString_KDAdditions
