#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch.hpp"
#include "platform/scprefs/Applier.h"
#include "platform/scprefs/ApplierState.h"
#include "platform/scprefs/IPv6Configurator.h"
#include "platform/scprefs/KillSwitchFirewall.h"
#include "platform/scprefs/ResolverConfigurator.h"

namespace platform::scprefs {

// Makes the committed tree take effect on a Linux machine: the kill switch (nftables), the DNS of the
// current set's services (systemd-resolved over D-Bus, or the resolver file) and their IPv6 methods
// (sysctls and rtnetlink). Every apply is computed from the tree and the record alone, so a restarted process
// converges at its first apply.
class LinuxApplier : public Applier {
public:
    struct Config {
        std::string tableName;
        // Whether a set of the tree is the kill-switch location.
        std::function<bool(const Value& set)> isKillSwitchSet;
        // Whether a search domain may be used.
        std::function<bool(std::string_view domain)> isDNSName;
        std::filesystem::path resolverFile;
        std::filesystem::path stateFile;
        std::filesystem::path resolverCopy;
        // Devices, IPv6 sysctls and rtnetlink; none: the system's.
        std::shared_ptr<IPv6Kernel> kernel;
        // The kill switch's transport; without one the kill switch part of every apply fails.
        std::shared_ptr<NftablesSession> nftables;
        // systemd-resolved's D-Bus interface; without one the resolver file is used.
        std::shared_ptr<ResolvedBus> resolved;
        LogFunction log;
        // Whether systemd-resolved may be used from here; none: whether /proc/self/ns/net is /proc/1/ns/net.
        std::optional<bool> sharesInitNetworkNamespace;
        // rename(2) for the resolver file; tests inject failures.
        std::function<int(const char* from, const char* to)> rename;
    };

    explicit LinuxApplier(Config config);
    ~LinuxApplier() override;

    bool apply(const Value& committedTree, ErrorPtr* err) override;

    // One run of the kill-switch watchdog: with the switch on, checks the tables and loads them again
    // (logged at level 8) when they are missing or altered; with it off, does nothing. True when the
    // tables are (again) as they should be.
    bool checkKillSwitch();
    // Whether the watchdog timer runs.
    bool watchdogActive() const;

    const Config& config() const;

    // Whether this process shares the network namespace of pid 1.
    static bool processSharesInitNetworkNamespace();

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace platform::scprefs
