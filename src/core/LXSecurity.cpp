/*
 * Converts between PEM text and binary items grouped by label, and supplies random bytes. Parsing
 * walks the text block by block, decodes each body and files it under its label; writing goes
 * through the groups in order. Text that mixes labels therefore comes back with equal labels
 * together, not in its first order.
 */
#include "core/LXSecurity.hpp"

#include <algorithm>

#include "crossproject_shared/KEZNSDataAdditions.hpp"
#include "quarvel/QVCrypto.hpp"

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";
constexpr size_t kMaxLabelLength = 64;

// The armour writer's grammar, so every parsed label can be written back unchanged.
bool isValidLabel(std::string_view label) {
    if (label.empty() || label.size() > kMaxLabelLength) return false;
    // Inner spaces are fine, as in "RSA PRIVATE KEY", but not at either end.
    if (label.front() == ' ' || label.back() == ' ') return false;
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' '; });
}

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// Labels keep the order of first appearance: certificate, key, certificate gives two entries, the
// first holding two bodies.
void append(TWKPEMItems& items, std::string_view label, platform::Bytes item) {
    auto it = std::find_if(items.begin(), items.end(), [&](const auto& entry) { return entry.first == label; });
    if (it == items.end()) {
        items.emplace_back(std::string(label), std::vector<platform::Bytes>{});
        it = std::prev(items.end());
    }
    it->second.push_back(std::move(item));
}

}  // namespace

// Stops at the first malformed block and returns the items gathered before it, so a short result
// is not reported as an error.
TWKPEMItems LXSecurity::extractItemsFromPEMs(std::string_view text) {
    TWKPEMItems items;
    size_t position = text.find(kBegin);
    while (position != std::string_view::npos) {
        position += kBegin.size();
        const size_t labelEnd = text.find(kDashes, position);
        if (labelEnd == std::string_view::npos) break;
        const std::string_view label = text.substr(position, labelEnd - position);
        if (!isValidLabel(label)) break;
        // For text starting "-----BEGIN CERTIFICATE-----" the label spans offsets 11 to 22 and the
        // body starts at 27.
        position = labelEnd + kDashes.size();

        const std::string endMarker = "-----END " + std::string(label) + "-----";
        const size_t bodyEnd = text.find(endMarker, position);
        std::string_view body;
        if (bodyEnd == std::string_view::npos) {
            // With no matching end marker the rest of the text is the body, and moving to the end
            // makes this the last block.
            body = text.substr(position);
            position = text.size();
        } else {
            body = text.substr(position, bodyEnd - position);
            position = bodyEnd + endMarker.size();
        }
        std::string filtered;
        // Drops line breaks and other characters outside the alphabet before decoding; padding
        // stays.
        std::copy_if(body.begin(), body.end(), std::back_inserter(filtered), isBase64Char);
        if (filtered.empty()) break;
        std::optional<platform::Bytes> decoded = platform::base64Decode(filtered);
        if (!decoded || decoded->empty()) break;
        append(items, label, std::move(*decoded));

        position = text.find(kBegin, position);
    }
    return items;
}

std::string LXSecurity::PEMFromItems(const TWKPEMItems& items) {
    std::string text;
    bool first = true;
    for (const auto& [label, bodies] : items) {
        for (const platform::Bytes& body : bodies) {
            std::optional<std::string> block = KEZNSDataAdditions::pemOfType(body, label);
            if (!block) continue;
            // The separator depends on a block having been written, so skipped bodies leave no
            // blank line.
            if (!first) text += '\n';
            text += *block;
            first = false;
        }
    }
    return text;
}

std::optional<platform::Bytes> LXSecurity::randomDataOfLength(uint64_t length) {
    return QVCrypto::randomDataOfLength(length);
}
