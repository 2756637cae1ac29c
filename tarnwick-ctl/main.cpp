#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/codesign/Policy.h"
#include "platform/defaults.hpp"
#include "platform/process.hpp"
#include "platform/scprefs/Applier.h"
#include "quarvel/QVLog.hpp"
#include "tarnwick-ctl/TWKCtlHelperMain.h"
#include "tarnwick-ctl/TWKCtlNetworkPrefs.h"

namespace {

// The network settings of the policy: its store, seeded from the machine's links, with an applier
// that only logs until the machine's own appliers exist. The helper's defaults live in its state folder.
void configureNetworkPrefs(int argc, char** argv) {
    const platform::codesign::Policy policy = platform::codesign::Policy::load(
        TWKCtlConfigArgument(argc, argv).value_or(platform::codesign::policyFilePath()));
    const std::filesystem::path defaultsFile =
        policy.stateDir() / (std::string(kTWKCtlDefaultsDomain) + ".json");
    platform::Defaults::setStandardFile(defaultsFile);

    TWKCtlNetworkPrefs::Config config = TWKCtlNetworkPrefs::defaultConfig();
    config.storePath = policy.networkPreferences();
    config.seeding = true;
    config.applier = std::make_shared<platform::scprefs::LoggingApplier>(
        [](int32_t level, std::string_view text) { QVLog(level, "{}", text); });
    config.defaultsFile = defaultsFile;
    TWKCtlNetworkPrefs::setSharedConfig(std::move(config));
}

}  // namespace

int main(int argc, char** argv) {
    TWKCtlIgnoreSysrootUnderSystemd();
    ::signal(SIGPIPE, SIG_IGN);
    ::umask(022);
    platform::initProcess("com.dovrekzo.tarnwick-ctl");
    configureNetworkPrefs(argc, argv);
    return TWKCtlHelperMain(argc, argv);
}
