/*
 * Tells from a folder of power supply entries whether there is a system battery and what supplies
 * the power. Each question rescans root_ through supplies, which reads small attribute files into
 * records, so nothing is cached between calls.
 */
#include "platform/power_source.hpp"

#include <fstream>
#include <system_error>
#include <vector>

namespace platform {

namespace {

struct Supply {
    std::string type;
    std::optional<std::string> online;
    std::optional<std::string> scope;
    std::optional<std::string> status;
};

std::optional<std::string> attribute(const std::filesystem::path& dir, const char* name) {
    std::ifstream in(dir / name);
    // A file that cannot be opened gives none, while an empty one gives an empty string.
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

std::vector<Supply> supplies(const std::filesystem::path& root) {
    std::vector<Supply> out;
    std::error_code ec;
    // The error-code forms do not throw: a missing folder gives an empty list, and a failure
    // midway ends the loop with the entries read so far.
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path dir = it->path();
        std::optional<std::string> type = attribute(dir, "type");
        if (!type) continue;
        out.push_back({*type, attribute(dir, "online"), attribute(dir, "scope"), attribute(dir, "status")});
    }
    return out;
}

// A battery without a scope counts as the system's; one with another scope, such as "Device", does
// not.
bool isSystemBattery(const Supply& s) { return s.type == "Battery" && (!s.scope || *s.scope == "System"); }

}  // namespace

PowerSource::PowerSource(std::filesystem::path root) : root_(std::move(root)) {}

bool PowerSource::hasInformation() const { return !supplies(root_).empty(); }

bool PowerSource::hasInternalBattery() const {
    for (const Supply& s : supplies(root_)) {
        if (isSystemBattery(s)) return true;
    }
    return false;
}

std::optional<std::string> PowerSource::providingSource() const {
    const std::vector<Supply> all = supplies(root_);
    if (all.empty()) return std::nullopt;
    bool discharging = false;
    for (const Supply& s : all) {
        const bool external = s.type == "Mains" || s.type == "USB" || s.type.starts_with("USB_");
        if (external && s.online == std::optional<std::string>("1")) return "AC Power";
        if (isSystemBattery(s) && s.status) {
            if (*s.status == "Charging" || *s.status == "Full" || *s.status == "Not charging") return "AC Power";
            // Only remembered, because a later entry may still show external power: "Discharging"
            // followed by a "Mains" entry with online "1" gives "AC Power".
            if (*s.status == "Discharging") discharging = true;
        }
    }
    if (discharging) return "Battery Power";
    // Entries that settle nothing, such as a lone battery with status "Unknown", count as external
    // power.
    return "AC Power";
}

}  // namespace platform
