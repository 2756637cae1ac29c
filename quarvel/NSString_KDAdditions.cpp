/*
 * Text helpers that validate, convert, encode and classify strings, plus one that derives an
 * identifier for the machine. Text is taken as UTF-8, and the functions that look beyond ASCII
 * step through it with decodeAt, each deciding for itself what an invalid byte means. Where
 * lengths or characters are counted, the unit is the UTF-16 code unit, not the byte. The only
 * state kept between calls is a cached locale; without it, case folding and URL encoding fall back
 * to ASCII rules.
 */
#include "quarvel/NSString_KDAdditions.hpp"

#include <locale.h>
#include <wctype.h>

#include <openssl/evp.h>

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/hostname.hpp"
#include "platform/paths.hpp"
#include "platform/uuid.hpp"
#include "platform/value.hpp"


namespace NSString_KDAdditions {

namespace {

// C.UTF-8 for the wide-character classes; null when the system lacks it.
locale_t utf8Locale() {
    // Created once, on first use, and kept for the life of the process. Callers must test for null
    // before passing it to a _l function.
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return locale;
}

// Lies above 0x10FFFF, so it cannot clash with a real code point.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// The code point starting at text[i] and its length in bytes; kInvalid and 1 for a byte that does not
// start a valid UTF-8 sequence.
std::pair<char32_t, size_t> decodeAt(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    // The caller must keep i below text.size(). Since the returned length is at least 1, a loop
    // that adds it always moves forward.
    const uint8_t b0 = byte(i);
    if (b0 < 0x80) return {b0, 1};
    size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII, and F5 and
    // above because they would pass 0x10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, cp = b0 & 0x1F, minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, cp = b0 & 0x0F, minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, cp = b0 & 0x07, minimum = 0x10000;
    } else {
        return {kInvalid, 1};
    }
    if (text.size() - i < length) return {kInvalid, 1};
    for (size_t k = 1; k < length; ++k) {
        const uint8_t b = byte(i + k);
        if ((b & 0xC0) != 0x80) return {kInvalid, 1};
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects what the lead byte alone cannot rule out: overlong forms (E0 80 80 gives 0, below
    // 0x800), surrogates (ED A0 80 gives 0xD800) and values past the end (F4 90 80 80 gives
    // 0x110000).
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
    return {cp, length};
}

// The reverse of decodeAt: 0xE9 becomes C3 A9. The code point is not checked, so callers must
// filter out kInvalid first.
void appendUTF8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The text as UTF-16 code units; invalid bytes read as U+FFFD.
std::u16string utf16Units(std::string_view text) {
    std::u16string units;
    // Enough for any input, as no sequence yields more units than it has bytes; a four-byte one
    // gives two.
    units.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto [cp, length] = decodeAt(text, i);
        i += length;
        if (cp == kInvalid) cp = 0xFFFD;
        if (cp >= 0x10000) {
            // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600, giving D83D and
            // DE00.
            const char32_t v = cp - 0x10000;
            units += static_cast<char16_t>(0xD800 + (v >> 10));
            units += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            units += static_cast<char16_t>(cp);
        }
    }
    return units;
}

size_t utf16Length(std::string_view text) {
    size_t length = 0;
    for (size_t i = 0; i < text.size();) {
        const auto [cp, bytes] = decodeAt(text, i);
        i += bytes;
        // Agrees with the size of utf16Units without building the string. kInvalid is tested first
        // because it is numerically above 0x10000 and would otherwise count as two.
        length += (cp != kInvalid && cp >= 0x10000) ? 2 : 1;
    }
    return length;
}

bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIAlnum(char c) { return isASCIIDigit(c) || isASCIILetter(c); }

// ICU's line terminators, at which its "." stops.
bool isLineTerminator(char32_t cp) {
    return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

// Horizontal white space: tab and the space separators.
bool isWhitespace(char32_t cp) {
    return cp == 0x09 || cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// 0-255 in decimal, one to three digits, no leading zero.
bool isOctetField(std::string_view field) {
    // The limit of three digits also keeps the sum below from growing past 999.
    if (field.empty() || field.size() > 3) return false;
    for (const char c : field) {
        if (!isASCIIDigit(c)) return false;
    }
    if (field.size() > 1 && field.front() == '0') return false;
    int value = 0;
    for (const char c : field) value = value * 10 + (c - '0');
    return value <= 255;
}

// The integer value of the leading digits among the first `count` characters.
int64_t leadingIntValue(std::string_view text, size_t count) {
    int64_t value = 0;
    // Stops at the first non-digit, so "41x2" gives 41 for a count of 4. There is no overflow
    // check; the callers here ask for at most 8 digits.
    for (size_t i = 0; i < text.size() && i < count && isASCIIDigit(text[i]); ++i) value = value * 10 + (text[i] - '0');
    return value;
}

std::optional<std::array<uint8_t, 16>> machineIdBytes() {
    const auto contents = platform::fs::readFile(platform::paths::machineIdFile(), 4096, nullptr);
    if (!contents) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(contents->data()), contents->size());
    // One trailing newline is allowed; after that there must be exactly 32 hex digits, or there is
    // no key.
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.size() != 32) return std::nullopt;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // Two digits make one byte: 'a' and '3' give 0xA3.
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return bytes;
}

// The fixed message authenticated in udid. Changing it changes the identifier of every machine.
constexpr std::string_view kUDIDMessage{"com.dovrekzo.Tarnwick"};

}  // namespace

namespace detail {

std::string lowercaseString(std::string_view text) {
    const locale_t locale = utf8Locale();
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto [cp, length] = decodeAt(text, i);
        if (cp == kInvalid) {
            // An invalid byte is copied unchanged, so names that differ only in such bytes stay
            // different.
            result += text[i];
        } else if (locale != locale_t{}) {
            // Maps one code point to one code point, though the result may take a different number
            // of bytes.
            appendUTF8(result, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), locale)));
        } else {
            appendUTF8(result, (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp);
        }
        i += length;
    }
    return result;
}

}  // namespace detail

bool endsWithString(std::string_view self, std::string_view string) { return self.ends_with(string); }

bool beginsWithString(std::string_view self, std::string_view string) { return self.starts_with(string); }

bool isValidEmail(std::string_view self) {
    // The last '@' is the separator, so the part before it may itself contain '@'. That part must
    // not be empty or contain a line terminator.
    const size_t at = self.rfind('@');
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view prefix = self.substr(0, at);
    for (size_t i = 0; i < prefix.size();) {
        const auto [cp, length] = decodeAt(prefix, i);
        if (isLineTerminator(cp)) return false;
        i += length;
    }
    // One or more "<[A-Za-z0-9-]+>." labels, then two or more letters.
    const std::string_view domain = self.substr(at + 1);
    const size_t lastDot = domain.rfind('.');
    if (lastDot == std::string_view::npos) return false;
    const std::string_view top = domain.substr(lastDot + 1);
    if (top.size() < 2) return false;
    for (const char c : top) {
        if (!isASCIILetter(c)) return false;
    }
    std::string_view labels = domain.substr(0, lastDot);
    // For the domain "x.co.uk" the top part is "uk" and this loop checks "x" and then "co". An
    // empty label, as in ".com" or "x..com", fails.
    while (true) {
        const size_t dot = labels.find('.');
        const std::string_view label = labels.substr(0, dot);
        if (label.empty()) return false;
        for (const char c : label) {
            if (!isASCIIAlnum(c) && c != '-') return false;
        }
        if (dot == std::string_view::npos) return true;
        labels.remove_prefix(dot + 1);
    }
}

bool isValidHostname(std::string_view self) {
    // The text grammar accepts more than platform::isValidHostName: labels of any length, any total length,
    // an all-digit last label.
    while (true) {
        const size_t dot = self.find('.');
        if (!platform::isHostLabelText(self.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        self.remove_prefix(dot + 1);
    }
}

bool isValidIPAddress(std::string_view self) {
    for (int field = 0; field < 4; ++field) {
        const size_t dot = self.find('.');
        // A dot must follow each of the first three fields and none may follow the fourth, so
        // "1.2.3" fails at its third field and "1.2.3.4.5" at its fourth.
        if ((field < 3) != (dot != std::string_view::npos)) return false;
        if (!isOctetField(self.substr(0, dot))) return false;
        if (dot != std::string_view::npos) self.remove_prefix(dot + 1);
    }
    return true;
}

std::string urlEncode(std::string_view self) {
    const locale_t locale = utf8Locale();
    std::string result;
    result.reserve(self.size());
    const auto percentEncode = [&result](std::string_view bytes) {
        for (const char c : bytes) result += fmt::format("%{:02X}", static_cast<uint8_t>(c));
    };
    for (size_t i = 0; i < self.size();) {
        const auto [cp, length] = decodeAt(self, i);
        const std::string_view bytes = self.substr(i, length);
        bool keep = false;
        if (cp != kInvalid) {
            // With the locale, letters and digits beyond ASCII stay as they are: "é" is kept,
            // while the fallback writes %C3%A9. The range test must come before the cast to char,
            // or U+0141 would be cut down to 'A'. Other characters, '-', '.' and '_' included, are
            // encoded.
            keep = locale != locale_t{} ? ::iswalnum_l(static_cast<wint_t>(cp), locale) != 0
                                        : (cp < 0x80 && isASCIIAlnum(static_cast<char>(cp)));
        }
        if (keep) {
            result += bytes;
        } else {
            percentEncode(bytes);
        }
        i += length;
    }
    return result;
}

std::string udid() {
    // The machine id is the HMAC key, so the result is the same on each call while that id is
    // unchanged, and the id itself does not appear in the output.
    if (const auto key = machineIdBytes()) {
        std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
        size_t macLength = 0;
        if (::EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key->data(), key->size(),
                        reinterpret_cast<const unsigned char*>(kUDIDMessage.data()), kUDIDMessage.size(), mac.data(),
                        mac.size(), &macLength) != nullptr &&
            macLength >= 16) {
            std::array<uint8_t, 16> bytes{};
            std::copy_n(mac.begin(), bytes.size(), bytes.begin());
            // Puts the UUID version (4) and variant bits into the first 16 bytes of the digest:
            // 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
            bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
            bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
            return platform::UUID(bytes).string();
        }
    }
    platform::console::log("Mac serial number unavailable. Falling back to uuid for udid.");
    // A new random value on each call; nothing here stores it, so a caller that needs a steady
    // identifier must keep it.
    return platform::UUID::random().string();
}

std::string stringWithBytes(uint64_t bytes) {
    double value = 0;
    std::string_view unit;
    if (bytes < 1024) {
        value = static_cast<double>(bytes);
        unit = "bytes";
    } else if (bytes >= 1048576) {
        value = static_cast<double>(bytes) / 1048576.0;
        unit = "MB";
    } else {
        value = static_cast<double>(bytes) / 1024.0;
        unit = "KB";
    }
    // Only exact whole values lose the decimal: 2048 gives "2 KB", 1536 gives "1.5 KB" and 1025
    // gives "1.0 KB". Just below the MB limit, 1048575 gives "1024.0 KB".
    const std::string number = value == std::floor(value) ? fmt::format("{:.0f}", value) : fmt::format("{:.1f}", value);
    return fmt::format("{} {}", number, unit);
}

bool boolValuePG(std::string_view self) {
    if (self == "t") return true;
    if (self == "f") return false;
    size_t i = 0;
    // Skips leading white space, then one sign, then zeros; the first character left decides. "
    // +007" is true through its 7, while "-0", "0.5" and "no" are false.
    while (i < self.size()) {
        const auto [cp, length] = decodeAt(self, i);
        if (!isWhitespace(cp)) break;
        i += length;
    }
    if (i < self.size() && (self[i] == '+' || self[i] == '-')) ++i;
    while (i < self.size() && self[i] == '0') ++i;
    // Nothing left means the text was empty, blank, a lone sign or all zeros.
    if (i == self.size()) return false;
    const char c = self[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::string chopIPV6String(std::string_view self) {
    if (utf16Length(self) <= 21) return std::string(self);
    const size_t parts = static_cast<size_t>(std::count(self.begin(), self.end(), ':')) + 1;
    // With more than five parts there are always at least parts / 2 colons, so the search below
    // cannot run out.
    if (parts <= 5) return std::string(self);
    // The colon that ends the first half of the parts.
    size_t colon = std::string_view::npos;
    // The first search starts at npos + 1, which wraps round to 0. For
    // "aaaa:bbbb:cccc:dddd:eeee:ffff" there are 6 parts, so the third colon is taken and the break
    // falls after "cccc:".
    for (size_t seen = 0; seen < parts / 2; ++seen) colon = self.find(':', colon + 1);
    return fmt::format("{}:\n{}", self.substr(0, colon), self.substr(colon + 1));
}

uint64_t passwordStrength(std::string_view self) {
    const std::u16string units = utf16Units(self);
    // Returns early because an empty text would leave the pool at 0, whose logarithm is not
    // finite.
    if (units.empty()) return 0;
    bool lower = false, upper = false, control = false, digit = false, space = false, punctuation = false,
         other = false;
    std::unordered_map<char16_t, uint64_t> characterCounts;
    std::unordered_map<int32_t, uint64_t> differenceCounts;
    double weightedLength = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t c = units[i];
        if (c >= 97 && c <= 122) {
            lower = true;
        } else if (c >= 65 && c <= 90) {
            upper = true;
        } else if (c < 32) {
            control = true;
        } else if (c >= 48 && c <= 57) {
            digit = true;
        } else if (c >= 32 && c <= 47) {
            // The order of the tests matters: letters, digits, control codes and 32 to 47 are
            // taken above, so the punctuation branch is left with the 17 codes 58-64, 91-96 and
            // 123-126, the number the pool adds for it.
            space = true;
        } else if (c <= 126) {
            punctuation = true;
        } else {
            other = true;
        }
        // Repeats count for less: the nth use of a unit weighs 1/n, and that is divided again by
        // how often the same step from the previous unit has occurred. "abc" weighs 1 + 1 + 1/2,
        // because its step of +1 comes twice.
        double weight = 1.0 / static_cast<double>(++characterCounts[c]);
        if (i > 0) {
            const int32_t difference = static_cast<int32_t>(c) - static_cast<int32_t>(units[i - 1]);
            weight *= 1.0 / static_cast<double>(++differenceCounts[difference]);
        }
        weightedLength += weight;
    }
    const int pool = (lower ? 26 : 0) + (upper ? 26 : 0) + (control ? 60 : 0) + (digit ? 10 : 0) + (space ? 16 : 0) +
                     (punctuation ? 17 : 0) + (other ? 112 : 0);
    // The weighted length times the bits per character, rounded up: "abc" has a pool of 26, so 2.5
    // * 4.70 = 11.75 gives 12.
    return static_cast<uint64_t>(std::ceil(weightedLength * std::log2(static_cast<double>(pool))));
}

int32_t cardTypeForAccountNumber(std::string_view self) {
    while (!self.empty() && !isASCIIDigit(self.front())) self.remove_prefix(1);
    while (!self.empty() && !isASCIIDigit(self.back())) self.remove_suffix(1);
    // Only the ends were trimmed, so separators inside count towards the length: 16 digits in four
    // groups split by spaces measure 19 and give 0.
    const size_t length = utf16Length(self);
    const int64_t f4 = leadingIntValue(self, 4);
    const int64_t f8 = leadingIntValue(self, 8);
    const auto between = [](int64_t v, int64_t low, int64_t high) { return v >= low && v <= high; };

    // The tests from here on exclude one another by length or leading digits, so their order does
    // not affect the result. The eight-digit ranges are inclusive at both ends.
    if (length == 16 && (between(f8, 62212600, 62292599) || between(f8, 60110000, 60119999) ||
                         between(f8, 65000000, 65999999))) {
        return 3;
    }
    if (length == 15 && (f4 == 2014 || f4 == 2149)) return 4;
    if (length == 16 && (f4 == 3088 || f4 == 3096 || f4 == 3112 || f4 == 3158 || f4 == 3337 ||
                         between(f8, 35280000, 35899999))) {
        return 5;
    }
    if (length == 15 && (self.starts_with("34") || self.starts_with("37"))) return 1;
    if (length == 14 && (self.starts_with("30") || self.starts_with("36") || self.starts_with("38"))) return 2;
    if (length == 16 && self.size() >= 2 && self[0] == '5' && self[1] >= '1' && self[1] <= '5') return 6;
    if ((length == 16 || length == 13) && self.starts_with('4')) return 7;
    return 0;
}

std::optional<std::string> stringByAppendingSequenceNumberRelativeToFilenames(
    std::string_view self, const std::vector<std::string>& filenames) {
    std::unordered_set<std::string> taken;
    taken.reserve(filenames.size());
    // Names are compared in lower case on both sides, while the returned name keeps the caller's
    // case.
    for (const std::string& name : filenames) taken.insert(detail::lowercaseString(name));

    if (!taken.contains(detail::lowercaseString(self))) return std::string(self);
    for (int i = 1; i <= 9999; ++i) {
        // For "Report" with "report" and "REPORT 1" taken, the first free candidate is "Report 2".
        std::string candidate = fmt::format("{} {}", self, i);
        if (!taken.contains(detail::lowercaseString(candidate))) return candidate;
    }
    // All 9999 numbers are taken, so the caller must handle getting no name.
    return std::nullopt;
}

}  // namespace NSString_KDAdditions
