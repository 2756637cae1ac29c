/*
 * Runs the program in one of three modes: install, uninstall or, when neither matches, the helper
 * itself. The first two return before the network settings are configured, so the defaults file
 * and the shared network configuration are set up for the helper alone, ahead of its start.
 */
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/codesign/Policy.h"
#include "platform/defaults.hpp"
#include "platform/process.hpp"
#include "tarnwick-ctl/TWKCtlApplier.h"
#include "tarnwick-ctl/TWKCtlHelperMain.h"
#include "tarnwick-ctl/TWKCtlInstall.h"
#include "tarnwick-ctl/TWKCtlNetworkPrefs.h"
#include "tarnwick-ctl/TWKCtlUninstall.h"

namespace {

// The network settings of the policy: its store, seeded from the machine's links, with the applier the
// policy chooses. The helper's defaults live in its state folder.
void configureNetworkPrefs(int argc, char** argv) {
    // A policy file named in the arguments wins over the standard path.
    const platform::codesign::Policy policy = platform::codesign::Policy::load(
        TWKCtlConfigArgument(argc, argv).value_or(platform::codesign::policyFilePath()));
    const std::filesystem::path defaultsFile =
        policy.stateDir() / (std::string(kTWKCtlDefaultsDomain) + ".json");
    // The standard defaults and the network configuration must name the same file, so one path
    // serves both.
    platform::Defaults::setStandardFile(defaultsFile);

    TWKCtlNetworkPrefs::Config config = TWKCtlNetworkPrefs::defaultConfig();
    config.storePath = policy.networkPreferences();
    config.seeding = true;
    config.applier = TWKCtlApplierForPolicy(policy);
    config.defaultsFile = defaultsFile;
    TWKCtlNetworkPrefs::setSharedConfig(std::move(config));
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before the mode is chosen, so it applies to all three.
    TWKCtlIgnoreSysrootUnderSystemd();
    ::signal(SIGPIPE, SIG_IGN);
    ::umask(022);
    platform::initProcess("com.dovrekzo.tarnwick-ctl");
    if (TWKCtlIsInstallMode(argc, argv)) return TWKCtlInstallMain(argc, argv);
    if (TWKCtlIsUninstallMode(argc, argv)) return TWKCtlUninstallMain(argc, argv);
    configureNetworkPrefs(argc, argv);
    return TWKCtlHelperMain(argc, argv);
}
