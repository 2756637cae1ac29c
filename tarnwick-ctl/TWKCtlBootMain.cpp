/*
 * Restores the kill switch from the stored network preferences, then asks systemd to start the
 * helper. The main function handles removal first, then goes through the policy, the store and the
 * current set, and loads the firewall tables only if that set is a kill-switch location. Having
 * nothing to load counts as success with exit code 0; failures print one line to standard error
 * and give 1.
 */
#include "tarnwick-ctl/TWKCtlBootMain.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/codesign/Policy.h"
#include "platform/durations.hpp"
#include "platform/fs.hpp"
#include "platform/scprefs/KillSwitchFirewall.h"
#include "platform/task.hpp"
#include "platform/value.hpp"
#include "tarnwick-ctl/TWKCtlApplier.h"
#include "tarnwick-ctl/TWKCtlHelperMain.h"
#include "tarnwick-ctl/TWKCtlNetworkPrefs.h"

namespace sc = platform::scprefs;

namespace {

constexpr std::string_view kSystemctlProgram{"/usr/bin/systemctl"};

int failWith(const std::string& line) {
    std::fprintf(stderr, "tarnwick-ctl-boot: %s\n", line.c_str());
    return 1;
}

}  // namespace

// True means systemctl exited with 0. With --no-block it returns once the start job is queued, so
// the unit may not be running yet and may still fail later. On false, the reason goes to why
// unless that is null.
bool TWKCtlStartUnit(std::string_view unit, std::string* why) {
    auto fail = [&](std::string text) {
        if (why != nullptr) *why = std::move(text);
        return false;
    };
    platform::ErrorPtr error;
    const std::string program(kSystemctlProgram);
    // The program is checked before each launch, and a refusal means nothing is run.
    if (!platform::codesign::checkProgram(program, &error)) {
        return fail("refused " + program + ": " + (error ? error->localizedDescription() : ""));
    }
    platform::TaskSpec spec;
    spec.executable = program;
    spec.arguments = {"start", "--no-block", std::string(unit)};
    spec.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin", "LC_ALL=C"};
    spec.standardOutput = platform::Stdio::Null;
    spec.umask = 022;
    platform::TaskPtr task = platform::Task::launch(std::move(spec), &error);
    if (!task) return fail("cannot run " + program + ": " + (error ? error->localizedDescription() : ""));
    if (!task->waitUntilExit(platform::seconds(platform::dur::LinuxApplierProgramTimeout))) {
        task->sendSignal(SIGKILL);
        // The second wait has no time limit: it collects the killed process before the function
        // returns.
        task->waitUntilExit();
        return fail(program + " timed out and was killed");
    }
    if (task->exitStatus() != 0) return fail(program + " failed");
    return true;
}

int TWKCtlBootMain(int argc, const char* const* argv, std::shared_ptr<sc::NftablesSession> nftables,
                   TWKCtlUnitStarter startUnit) {
    // A run under a private system root (tests of the real program) has no service of ours to start.
    const bool mayStartHelper = startUnit != nullptr || std::getenv("TARNWICK_SYSROOT") == nullptr;
    // The default is filled in only after mayStartHelper is computed, because that test needs to
    // see whether the caller passed a starter.
    if (!startUnit) startUnit = TWKCtlStartUnit;
    if (!nftables) nftables = std::make_shared<sc::LibNftablesSession>();
    sc::KillSwitchFirewall firewall(nftables, kTWKCtlKillSwitchTable);
    bool off = false;
    for (int i = 1; i < argc; ++i) off = off || std::string_view(argv[i]) == "--off";
    std::string why;
    // Removal comes before the policy and store are read, so it works even when either is missing
    // or unreadable.
    if (off) return firewall.setOn(false, &why) ? 0 : failWith("kill switch not removed: " + why);

    const std::filesystem::path policyFile =
        TWKCtlConfigArgument(argc, argv).value_or(platform::codesign::policyFilePath());
    const platform::codesign::Policy policy = platform::codesign::Policy::load(policyFile);
    if (!policy.usable()) return failWith("policy file " + policyFile.string() + ": " + policy.reason());
    // Under other apply values the tables are left alone, matching the choice made in
    // TWKCtlApplierForPolicy.
    if (policy.apply() != "system") return 0;

    // The store is committed by rename: reading it whole without the lock sees one version.
    const std::filesystem::path store = policy.networkPreferences();
    platform::ErrorPtr error;
    std::optional<platform::Bytes> bytes = platform::fs::readFile(store, &error);
    if (!bytes) {
        // No store means no kill switch was saved. Other read errors are failures, since the saved
        // state is then unknown.
        if (error && platform::isError(error, platform::kPOSIXErrorDomain, ENOENT)) return 0;
        return failWith("cannot read " + store.string() + ": " + (error ? error->localizedDescription() : ""));
    }
    std::optional<platform::Value> tree = platform::json::parse(std::span<const uint8_t>(*bytes), nullptr);
    if (!tree || !tree->is_object()) return failWith(store.string() + " is not a network preferences store");

    std::string setID = platform::json::asString(*tree, "CurrentSet").value_or("");
    // Sets are keyed by bare identifier: "/Sets/42" loses its six-character prefix and is looked
    // up as "42". A value without the prefix is used unchanged.
    if (setID.starts_with("/Sets/")) setID.erase(0, 6);
    const platform::Value* sets = platform::json::find(*tree, "Sets");
    const platform::Value* set = sets != nullptr ? platform::json::find(*sets, setID) : nullptr;
    if (set == nullptr || !set->is_object() || !TWKCtlNetworkPrefs::isKillSwitchLocation(*set)) return 0;
    if (!firewall.setOn(true, &why)) return failWith("kill switch not loaded: " + why);
    // The helper's watchdog keeps the tables loaded from now on; it never exits when idle.
    if (mayStartHelper) {
        // A failed start is only reported. The exit code stays 0 because the tables are already
        // loaded.
        if (!startUnit("tarnwick-ctl.service", &why)) {
            std::fprintf(stderr, "tarnwick-ctl-boot: kill switch loaded, but the helper service not started: %s\n",
                         why.c_str());
        }
    }
    return 0;
}
