#pragma once

// One IPv4 or IPv6 address with an optional prefix length ("netmask").

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/format.hpp"  // fmt formats a QVIPAddress through description()
#include "platform/value.hpp"

// Names for the family; never handed to a socket call.
enum class QVIPAddressFamily : int32_t {
    IPv4 = 2,
    IPv6 = 30,
};

// Formatting options for stringValueWithOptions (bits).
inline constexpr int32_t QVIPAddressForceNetmask = 1;     // always show a prefix (32 or 128 when none is set)
inline constexpr int32_t QVIPAddressSuppressNetmask = 2;  // never show the prefix
inline constexpr int32_t QVIPAddressExpandIPv6 = 4;       // IPv6 as 8 groups of 4 hex digits, no compression
inline constexpr int32_t QVIPAddressLegacyNetmask = 8;    // IPv4 prefix as " a.b.c.d" instead of "/n"

// A value: family, 16 address bytes (IPv4 uses the first 4) and an optional prefix.
// QVIPAddressIPv4 and QVIPAddressIPv6 only construct; copying either into a QVIPAddress loses nothing.
class QVIPAddress {
public:
    // "addr" or "addr/prefix"; none for none and for text that is not an address.
    static std::optional<QVIPAddress> addressWithString(std::optional<std::string_view> string);

    QVIPAddressFamily family() const { return family_; }
    bool isIPv4() const { return family_ == QVIPAddressFamily::IPv4; }
    bool isIPv6() const { return family_ == QVIPAddressFamily::IPv6; }

    bool hasNetmask() const { return hasNetmask_; }
    // The prefix length; meaningful only with hasNetmask().
    uint8_t netmask() const { return netmask_; }
    // None removes the prefix.
    void setNetmask(std::optional<uint8_t> netmask);

    // The 4 or 16 address bytes, network order.
    platform::Bytes data() const;
    // The first 4 bytes; meaningful for IPv4 only.
    in_addr nativeAddress4() const;
    // The 16 bytes; meaningful for IPv6 only.
    in6_addr nativeAddress6() const;

    // Text with QVIPAddress… options; none when the bytes cannot be formatted.
    // Throws std::invalid_argument for QVIPAddressForceNetmask together with QVIPAddressSuppressNetmask.
    std::optional<std::string> stringValueWithOptions(int32_t options) const;
    // stringValueWithOptions(0), which always formats.
    std::string stringValue() const;
    std::string description() const { return stringValue(); }

    // Whether `other` lies in this address's prefix (all bits when none is set); other's prefix is ignored.
    bool containsAddress(const QVIPAddress& other) const;
    // The next address without prefix; none after the all-ones address.
    std::optional<QVIPAddress> addressByAddingOne() const;
    // -1, 0 or 1; every IPv4 address orders before every IPv6 address.
    int compare(const QVIPAddress& other) const;

    // Family, hasNetmask, netmask when set, and the address bytes.
    bool operator==(const QVIPAddress& other) const;

    // {"stringValue": stringValue()}
    platform::Value archiveValue() const;
    // None when "stringValue" is missing, not a string or not an address.
    static std::optional<QVIPAddress> fromArchiveValue(const platform::Value& value);

protected:
    QVIPAddress(QVIPAddressFamily family, std::span<const uint8_t> bytes);

private:
    size_t length() const { return isIPv4() ? 4 : 16; }
    uint8_t maskLength() const;

    QVIPAddressFamily family_;
    std::array<uint8_t, 16> bytes_{};
    bool hasNetmask_ = false;
    uint8_t netmask_ = 0;
};

class QVIPAddressIPv4 : public QVIPAddress {
public:
    // initWith4Bytes: 4 bytes in network order, no prefix.
    explicit QVIPAddressIPv4(std::span<const uint8_t, 4> bytes);
    explicit QVIPAddressIPv4(const in_addr& nativeAddress);
};

class QVIPAddressIPv6 : public QVIPAddress {
public:
    // initWith16Bytes: 16 bytes in network order, no prefix.
    explicit QVIPAddressIPv6(std::span<const uint8_t, 16> bytes);
    explicit QVIPAddressIPv6(const in6_addr& nativeAddress);
};

// The hash of stringValue(), so equal addresses hash equally.
template <>
struct std::hash<QVIPAddress> {
    size_t operator()(const QVIPAddress& address) const noexcept {
        return std::hash<std::string>{}(address.stringValue());
    }
};
