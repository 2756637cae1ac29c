#pragma once

// The machine's power supplies as the kernel lists them under /sys/class/power_supply: whether a
// system battery exists and which kind of source provides power now.
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

class PowerSource {
public:
    explicit PowerSource(std::filesystem::path root = "/sys/class/power_supply");

    // Whether the folder lists any power supply at all.
    bool hasInformation() const;
    // A "Battery" whose scope is absent or "System" (peripheral batteries have "Device").
    bool hasInternalBattery() const;
    // "AC Power" when a mains or USB supply is online or a system battery charges, is full or does not
    // charge; "Battery Power" when a system battery discharges; none without information.
    std::optional<std::string> providingSource() const;

private:
    std::filesystem::path root_;
};

}  // namespace platform
