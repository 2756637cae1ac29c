/*
 * Turns the policy into one applier. The logging branch returns before a transport is touched or
 * built; the system branch fills a LinuxApplier configuration from the policy's state folder, the
 * kill-switch table name and two predicates, then moves everything into the applier.
 */
#include "tarnwick-ctl/TWKCtlApplier.h"

#include <string_view>

#include "platform/hostname.hpp"
#include "platform/paths.hpp"
#include "platform/scprefs/LinuxApplier.h"
#include "quarvel/QVLog.hpp"
#include "tarnwick-ctl/TWKCtlNetworkPrefs.h"

namespace sc = platform::scprefs;

std::shared_ptr<sc::Applier> TWKCtlApplierForPolicy(const platform::codesign::Policy& policy,
                                                    TWKCtlApplierTransports transports) {
    sc::LogFunction log = [](int32_t level, std::string_view text) { QVLog(level, "{}", text); };
    // The log function is copied here, since the system branch still needs it and moves it only at
    // its end.
    if (!policy.usable() || policy.apply() != "system") return std::make_shared<sc::LoggingApplier>(log);
    sc::LinuxApplier::Config config;
    config.tableName = kTWKCtlKillSwitchTable;
    config.isKillSwitchSet = [](const platform::Value& set) { return TWKCtlNetworkPrefs::isKillSwitchLocation(set); };
    config.isDNSName = [](std::string_view name) { return platform::isValidHostName(name); };
    config.resolverFile = platform::paths::resolverFile();
    config.stateFile = policy.stateDir() / "applier-state.json";
    config.resolverCopy = policy.stateDir() / "resolv.conf.orig";
    // A default transport is constructed only when the caller's pointer is null, so passing all
    // three opens none of the system's.
    config.kernel = transports.kernel ? std::move(transports.kernel) : std::make_shared<sc::SystemIPv6Kernel>();
    config.nftables = transports.nftables ? std::move(transports.nftables) : std::make_shared<sc::LibNftablesSession>();
    config.resolved = transports.resolved ? std::move(transports.resolved) : std::make_shared<sc::SdBusResolved>();
    config.log = std::move(log);
    return std::make_shared<sc::LinuxApplier>(std::move(config));
}
