#pragma once

// PEM texts parsed into items and written back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/value.hpp"

// Label → decoded bodies in source order; labels in the order of their first appearance.
using TWKPEMItems = std::vector<std::pair<std::string, std::vector<platform::Bytes>>>;

class LXSecurity {
public:
    LXSecurity() = delete;

    // Every block up to the first damaged one: a missing or invalid label (anything but [A-Z0-9 ]{1,64}
    // without a leading or trailing blank), an empty body, or a body that does not decode. A missing END
    // marker takes the body to the end of the text. Text between blocks is ignored.
    static TWKPEMItems extractItemsFromPEMs(std::string_view text);
    // "-----BEGIN <label>-----\n<Base64, 64 a line>\n-----END <label>-----\n" per item, joined by "\n".
    static std::string PEMFromItems(const TWKPEMItems& items);
    // Bytes from the system's secure random source; none when it fails.
    static std::optional<platform::Bytes> randomDataOfLength(uint64_t length);
};
