#pragma once

#include <string>

namespace platform::scprefs {

// The machine's network devices as the applier sees them. Tests replace it with a recording one.
class NetworkDevices {
public:
    virtual ~NetworkDevices() = default;
    // The device's index, 0 when it does not exist.
    virtual unsigned interfaceIndex(const std::string& device) = 0;
};

}  // namespace platform::scprefs
