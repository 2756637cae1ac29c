#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// 16 bytes, written in upper case: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
class UUID {
public:
    UUID() = default;  // all zero
    explicit UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

    // Version 4, from getrandom.
    static UUID random();
    // Exactly 36 characters, hyphens at 8, 13, 18 and 23, hexadecimal digits of either case elsewhere.
    static std::optional<UUID> fromString(std::string_view text);

    std::string string() const;
    const std::array<uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const UUID&, const UUID&) = default;
    friend std::strong_ordering operator<=>(const UUID&, const UUID&) = default;

private:
    std::array<uint8_t, 16> bytes_{};
};

}  // namespace platform

template <>
struct std::hash<platform::UUID> {
    size_t operator()(const platform::UUID& uuid) const noexcept;
};
