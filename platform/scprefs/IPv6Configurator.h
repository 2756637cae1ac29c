#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/scprefs/ApplierState.h"
#include "platform/scprefs/IPv6Kernel.h"

namespace platform::scprefs {

// The IPv6 method of one service, its values already checked and canonical.
struct IPv6Settings {
    enum class Method { Automatic, LinkLocal, Manual };
    std::string device;
    Method method = Method::Automatic;
    std::string address;  // Manual only
    int prefixLength = 0;
    std::string router;
};

// Turns "Automatic", "LinkLocal" and "Manual" into sysctl writes and rtnetlink changes. Every change is
// recorded first; "Automatic" puts back exactly what was changed, and leaves a device it never changed
// alone.
class IPv6Configurator {
public:
    explicit IPv6Configurator(std::shared_ptr<IPv6Kernel> kernel);

    // Devices recorded earlier that no setting names are restored as for "Automatic". `persist` writes
    // the record; nothing is changed until it succeeded. False with the reasons.
    bool apply(const std::vector<IPv6Settings>& settings, ApplierState& state, const std::function<bool()>& persist,
               std::string* why);

    // The metric of the default route "Manual" adds on a device (and of the gateway's host route there).
    static unsigned routeMetric(unsigned interfaceIndex) { return 1024 + interfaceIndex; }

private:
    struct Context;
    bool configure(const IPv6Settings& settings, Context& context);
    bool restore(const std::string& device, Context& context);
    bool ensureRecord(const std::string& device, Context& context);
    bool removeGlobalAddresses(const std::string& device, const std::string& keep, Context& context);
    bool removeAddedRoutes(const std::string& device, const std::string& keepGateway, unsigned keepMetric,
                           Context& context);

    // Makes the change; a failure other than `tolerated` is added to the failures. False when it failed.
    bool change(const IPv6Operation& operation, Context& context, int tolerated = 0);

    std::shared_ptr<IPv6Kernel> kernel_;
};

}  // namespace platform::scprefs
