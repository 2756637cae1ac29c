/*
 * Parses, formats, compares and increments IPv4 and IPv6 addresses held as network-order bytes
 * with an optional prefix length. addressWithString is the way in from text: it splits off the
 * prefix, lets inet_pton decide the family and stores the prefix through setNetmask.
 * stringValueWithOptions is the way out; stringValue, the archive value and the hash rest on it,
 * so a change to the default text also changes what is archived.
 */
#include "quarvel/QVIPAddress.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "platform/console.hpp"

namespace {

constexpr std::string_view kBothNetmaskFlagsReason{
    "[QVIPAddress stringValueWithOptions:] contained flags for both QVIPAddressForceNetmask and "
    "QVIPAddressSuppressNetmask"};
constexpr std::string_view kLegacyNetmaskOnIPv6Line{"Disregarding flag QVIPAddressLegacyNetmask on IPv6 IP"};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Leading blanks, an optional sign, then digits up to the first non-digit; no digits read as 0.
// Saturates at the bounds of int32_t.
int32_t lenientInt32(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    // Stops at the first non-digit, so "24abc" reads as 24.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Holding the value one above INT32_MAX keeps long digit strings from overflowing and lets
        // a negative reach INT32_MIN: "-99999999999" gives -2147483648, while "99999999999" is cut
        // to 2147483647 below.
        if (value > int64_t{INT32_MAX} + 1) value = int64_t{INT32_MAX} + 1;
    }
    if (negative) return static_cast<int32_t>(-value);
    return static_cast<int32_t>(std::min<int64_t>(value, INT32_MAX));
}

bool isASCII(std::string_view text) {
    // A null character is refused too, because inet_pton would stop there and accept the text
    // before it.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\0'; });
}

}  // namespace

QVIPAddress::QVIPAddress(QVIPAddressFamily family, std::span<const uint8_t> bytes) : family_(family) {
    // Bytes beyond those copied stay zero, as the last 12 do for IPv4.
    std::copy_n(bytes.begin(), std::min(bytes.size(), length()), bytes_.begin());
}

QVIPAddressIPv4::QVIPAddressIPv4(std::span<const uint8_t, 4> bytes) : QVIPAddress(QVIPAddressFamily::IPv4, bytes) {}

QVIPAddressIPv4::QVIPAddressIPv4(const in_addr& nativeAddress)
    : QVIPAddress(QVIPAddressFamily::IPv4,
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&nativeAddress.s_addr), 4)) {}

QVIPAddressIPv6::QVIPAddressIPv6(std::span<const uint8_t, 16> bytes) : QVIPAddress(QVIPAddressFamily::IPv6, bytes) {}

QVIPAddressIPv6::QVIPAddressIPv6(const in6_addr& nativeAddress)
    : QVIPAddress(QVIPAddressFamily::IPv6, std::span<const uint8_t>(nativeAddress.s6_addr, 16)) {}

std::optional<QVIPAddress> QVIPAddress::addressWithString(std::optional<std::string_view> string) {
    if (!string.has_value()) return std::nullopt;
    std::string_view text = *string;

    // Exactly two parts around "/" give an address and a prefix; otherwise the whole text is the address.
    std::string_view addressText = text;
    std::optional<std::string_view> prefixText;
    size_t slash = text.find('/');
    if (slash != std::string_view::npos && text.find('/', slash + 1) == std::string_view::npos) {
        addressText = text.substr(0, slash);
        prefixText = text.substr(slash + 1);
    }

    if (!isASCII(addressText)) return std::nullopt;
    std::string cText(addressText);

    std::optional<QVIPAddress> address;
    in6_addr address6{};
    in_addr address4{};
    if (inet_pton(AF_INET6, cText.c_str(), &address6) == 1) {
        address = QVIPAddressIPv6(address6);
    } else if (inet_pton(AF_INET, cText.c_str(), &address4) == 1) {
        address = QVIPAddressIPv4(address4);
    } else {
        return std::nullopt;
    }

    int32_t prefix = lenientInt32(prefixText.value_or(std::string_view{}));
    // The lenient reading gives 0 for a missing prefix, for "abc" and for "0", so the text itself
    // must be "0" to count as a zero prefix. Other values outside 1 to 128 leave the address
    // without a prefix instead of rejecting it. The bound is the same for both families, so an
    // IPv4 address can store 33 to 128.
    if ((prefix >= 1 && prefix <= 128) || (prefix == 0 && prefixText == std::string_view{"0"})) {
        address->setNetmask(static_cast<uint8_t>(prefix));
    }
    return address;
}

void QVIPAddress::setNetmask(std::optional<uint8_t> netmask) {
    hasNetmask_ = netmask.has_value();
    netmask_ = netmask.value_or(0);
}

platform::Bytes QVIPAddress::data() const { return platform::Bytes(bytes_.begin(), bytes_.begin() + length()); }

in_addr QVIPAddress::nativeAddress4() const {
    in_addr native{};
    std::memcpy(&native.s_addr, bytes_.data(), 4);
    return native;
}

in6_addr QVIPAddress::nativeAddress6() const {
    in6_addr native{};
    std::memcpy(native.s6_addr, bytes_.data(), 16);
    return native;
}

std::optional<std::string> QVIPAddress::stringValueWithOptions(int32_t options) const {
    if ((options & QVIPAddressForceNetmask) != 0 && (options & QVIPAddressSuppressNetmask) != 0) {
        throw std::invalid_argument(std::string(kBothNetmaskFlagsReason));
    }
    // Force shows a prefix even when none is stored, suppress hides a stored one, and with neither
    // flag the stored state decides.
    bool showPrefix = (options & QVIPAddressForceNetmask) != 0 ||
                      ((options & QVIPAddressSuppressNetmask) == 0 && hasNetmask_);

    std::string text;
    if (isIPv6() && (options & QVIPAddressExpandIPv6) != 0) {
        fmt::memory_buffer buffer;
        for (size_t group = 0; group < 8; ++group) {
            if (group != 0) buffer.push_back(':');
            fmt::format_to(std::back_inserter(buffer), "{:02x}{:02x}", bytes_[2 * group], bytes_[2 * group + 1]);
        }
        text = fmt::to_string(buffer);
    } else {
        // 46 bytes hold the longest IPv6 text with its terminating null.
        char buffer[46];
        if (isIPv4()) {
            in_addr native = nativeAddress4();
            if (inet_ntop(AF_INET, &native, buffer, sizeof buffer) == nullptr) return std::nullopt;
        } else {
            in6_addr native = nativeAddress6();
            if (inet_ntop(AF_INET6, &native, buffer, sizeof buffer) == nullptr) return std::nullopt;
        }
        text = buffer;
    }

    if (!showPrefix) return text;
    unsigned prefix = hasNetmask_ ? netmask_ : (isIPv4() ? 32 : 128);

    if ((options & QVIPAddressLegacyNetmask) != 0) {
        if (isIPv4()) {
            // A stored prefix over 32 is a full mask.
            unsigned bits = std::min(prefix, 32u);
            // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart. Prefix 24
            // shifts by 8 and gives 0xffffff00, printed as 255.255.255.0.
            uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
            return fmt::format("{} {}.{}.{}.{}", text, (mask >> 24) & 0xff, (mask >> 16) & 0xff, (mask >> 8) & 0xff,
                               mask & 0xff);
        }
        // After the log line the IPv6 address still gets the "/n" form below.
        platform::console::log(kLegacyNetmaskOnIPv6Line);
    }
    return fmt::format("{}/{}", text, prefix);
}

std::string QVIPAddress::stringValue() const { return stringValueWithOptions(0).value_or(std::string{}); }

uint8_t QVIPAddress::maskLength() const {
    unsigned bits = isIPv4() ? 32 : 128;
    // Caps an IPv4 prefix stored above 32, so containsAddress then compares the whole address.
    return static_cast<uint8_t>(hasNetmask_ ? std::min<unsigned>(netmask_, bits) : bits);
}

bool QVIPAddress::containsAddress(const QVIPAddress& other) const {
    if (other.family_ != family_) return false;
    unsigned bits = maskLength();
    for (size_t i = 0; i < length(); ++i) {
        // Number of leading bits of byte i that the prefix covers. With prefix 20, bytes 0 and 1
        // have 8 each, byte 2 has 4 (mask 0xf0) and byte 3 has 0; the comparison first keeps the
        // unsigned subtraction from wrapping.
        unsigned covered = bits > 8 * i ? std::min<unsigned>(bits - 8 * i, 8) : 0;
        auto mask = static_cast<uint8_t>(covered == 0 ? 0 : 0xff << (8 - covered));
        if ((bytes_[i] & mask) != (other.bytes_[i] & mask)) return false;
    }
    return true;
}

std::optional<QVIPAddress> QVIPAddress::addressByAddingOne() const {
    QVIPAddress next(family_, std::span<const uint8_t>(bytes_.data(), length()));
    for (size_t i = length(); i-- > 0;) {
        if (++next.bytes_[i] != 0) return next;
    }
    return std::nullopt;  // every byte carried over: the all-ones address
}

int QVIPAddress::compare(const QVIPAddress& other) const {
    if (family_ != other.family_) return isIPv4() ? -1 : 1;
    int result = std::memcmp(bytes_.data(), other.bytes_.data(), length());
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

bool QVIPAddress::operator==(const QVIPAddress& other) const {
    if (family_ != other.family_ || hasNetmask_ != other.hasNetmask_) return false;
    if (hasNetmask_ && netmask_ != other.netmask_) return false;
    return std::memcmp(bytes_.data(), other.bytes_.data(), length()) == 0;
}

platform::Value QVIPAddress::archiveValue() const { return platform::Value{{"stringValue", stringValue()}}; }

std::optional<QVIPAddress> QVIPAddress::fromArchiveValue(const platform::Value& value) {
    std::optional<std::string> text = platform::json::asString(value, "stringValue");
    if (!text.has_value()) return std::nullopt;
    // The prefix survives the round trip because stringValue writes "/n" when one is set, zero
    // included.
    return addressWithString(*text);
}
