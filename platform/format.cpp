/*
 * Builds the description texts that the formatters in the header print.
 */
#include "platform/format.hpp"

#include <cstdint>

namespace platform {

std::string baseDescription(std::string_view className, const void* self) {
    return fmt::format("<{}: {}>", className, fmt::ptr(self));
}

std::string errorDescription(const Error& error) {
    return fmt::format("Error Domain={} Code={} \"{}\"", error.domain, error.code, error.localizedDescription());
}

std::string bytesDescription(std::span<const uint8_t> bytes) {
    constexpr size_t kShown = 32;
    bool cut = bytes.size() > kShown;
    // first() must not be asked for more bytes than there are. 33 bytes give "length = 33", 64 hex
    // digits and " ...".
    return fmt::format("{{length = {}, bytes = 0x{}{}}}", bytes.size(), hexString(bytes.first(cut ? kShown : bytes.size())),
                       cut ? " ..." : "");
}

}  // namespace platform
