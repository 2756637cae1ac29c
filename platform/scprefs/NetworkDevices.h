#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::scprefs {

// The machine's network devices as the applier sees them. Tests replace it with a recording one.
class NetworkDevices {
public:
    virtual ~NetworkDevices() = default;
    // The device's index, 0 when it does not exist.
    virtual unsigned interfaceIndex(const std::string& device) = 0;
};

// Values handed to the kernel or the resolver are checked and written in canonical form, never copied.
// An IP literal (the whole text, no zone, no prefix) of the family (AF_INET, AF_INET6, or AF_UNSPEC
// for either) in inet_ntop's form; none when it is not one.
std::optional<std::string> canonicalIPAddress(std::string_view text, int family = 0);
// ^[A-Za-z0-9_.-]{1,15}$, not "." or "..".
bool isValidDeviceName(std::string_view name);

}  // namespace platform::scprefs
