#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace KEZNSDataAdditions {

// "-----BEGIN <label>-----\n<Base64 in lines of 64>\n-----END <label>-----\n". The label must be 1 to 64
// characters of A-Z, 0-9 and blank; any other label gives none.
std::optional<std::string> pemOfType(std::span<const uint8_t> data, std::string_view label);

}  // namespace KEZNSDataAdditions
