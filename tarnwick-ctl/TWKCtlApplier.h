#pragma once

// The one place that chooses what applies the helper's network settings to the machine.

#include <memory>

#include "platform/codesign/Policy.h"
#include "platform/scprefs/Applier.h"
#include "platform/scprefs/Nftables.h"
#include "platform/scprefs/IPv6Kernel.h"
#include "platform/scprefs/ResolvedBus.h"

// The kill-switch tables' name in both families.
inline constexpr const char* kTWKCtlKillSwitchTable = "tarnwick_killswitch";

// "apply" "none", or a policy that is not usable: a LoggingApplier (a helper that trusts no client
// changes nothing on the machine). "system": the Linux applier, with its record and the kept resolver
// file in the policy's state folder, through the given transports (each missing one: the system's).
struct TWKCtlApplierTransports {
    std::shared_ptr<platform::scprefs::IPv6Kernel> kernel;
    std::shared_ptr<platform::scprefs::NftablesSession> nftables;
    std::shared_ptr<platform::scprefs::ResolvedBus> resolved;
};
std::shared_ptr<platform::scprefs::Applier> TWKCtlApplierForPolicy(const platform::codesign::Policy& policy,
                                                                   TWKCtlApplierTransports transports = {});
