// The kill switch: the Linux applier's apply of a tree whose current set is the kill-switch location,
// and of one whose current set is ordinary, against `nft -f` of the same table text and of its
// switch-off lines. The outer part builds a namespace pair, then runs this program again as `--inner`
// in the client namespace and a PID namespace of its own, with a private system root so the applier's
// record and resolver file stay in the scenario's folder.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "harness/Netns.h"
#include "harness/Runner.h"
#include "platform/codesign/Policy.h"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/scprefs/KillSwitchFirewall.h"
#include "platform/value.hpp"
#include "tarnwick-ctl/TWKCtlApplier.h"
#include "tarnwick-ctl/TWKCtlNetworkPrefs.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using twk::bench::quick;

// Times four steps per round: the applier putting the kill switch on and off, and nft loading the
// matching scripts. outerMain sets up the folder, the environment and the namespaces, then starts
// the program again; measure does the timing there and records the two ratios. The steps alternate
// between on and off, so each one changes the tables the step before it left. A failed step stops
// the later ones and no ratio is recorded. The outer part finally compares the host's state with
// what it was at the start.
constexpr const char* kRootVariable = "TWK_BENCH_SCENARIO_ROOT";
constexpr std::string_view kNft{"/usr/sbin/nft"};
// Used for skipped results only. The names must match the pairs given to recordRatio at the end of
// measure, joined by a slash.
constexpr std::string_view kRatios[] = {"killswitch_on/nft_on", "killswitch_off/nft_off"};
constexpr const char* kOrdinarySetID = "6F1C2B7E-3A52-4C1D-9B0E-5D8A4F1E2C01";
constexpr const char* kKillSwitchSetID = "0B9E4D21-7C3F-4A8E-8E12-3F6D5A9C7B02";

void skipAll(std::string_view reason) {
    for (std::string_view name : kRatios) twk::bench::recordSkipped(name, reason);
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return twk::bench::microsecondsSince(start) / 1000.0;
}

// A network preferences tree whose current set is `current`: the ordinary set "Automatic" and the
// kill-switch location, both with an empty service order, so nothing but the kill switch has a part
// to play.
Value treeWithCurrentSet(const char* current) {
    // Both trees hold the same two sets and differ only in CurrentSet. The kill-switch set is
    // marked by its name, which is the prefix, a colon and the ordinary set's ID.
    auto set = [](std::string name) {
        return Value{{"UserDefinedName", std::move(name)},
                     {"Network", {{"Global", {{"IPv4", {{"ServiceOrder", Value::array()}}}}}}}};
    };
    Value sets = Value::object();
    sets[kOrdinarySetID] = set("Automatic");
    sets[kKillSwitchSetID] = set(fmt::format("{}:{}", kTWKKillSwitchNamePrefix, kOrdinarySetID));
    return Value{{"CurrentSet", fmt::format("/Sets/{}", current)},
                 {"Sets", std::move(sets)},
                 {"NetworkServices", Value::object()}};
}

// Whether `nft list tables` shows both kill-switch tables (on) or neither (off).
bool tablesAre(bool on, std::string* listed) {
    const twk::e2e::RunResult result = twk::e2e::run({std::string(kNft), "list", "tables"});
    *listed = result.output;
    if (result.status != 0) return false;
    const bool inet = result.output.find(fmt::format("table inet {}\n", kTWKCtlKillSwitchTable)) != std::string::npos;
    const bool arp = result.output.find(fmt::format("table arp {}\n", kTWKCtlKillSwitchTable)) != std::string::npos;
    return on ? inet && arp : !inet && !arp;
}

// ---- The inner part: PID 1's child ----

int measure() {
    platform::initProcess("com.dovrekzo.killswitch_scenario");
    const char* rootText = std::getenv(kRootVariable);
    // outerMain sets both variables and passes them on. The check comes before the policy path is
    // asked for, so a run started by hand without them writes no policy file.
    if (rootText == nullptr || std::getenv("TARNWICK_SYSROOT") == nullptr) {
        std::fprintf(stderr, "killswitch_scenario: run through the outer part\n");
        return 1;
    }
    const fs::path root = rootText;

    // The helper's policy in the private system root: "apply" "system".
    const fs::path policyFile = platform::codesign::policyFilePath();
    platform::ErrorPtr error;
    if (!platform::fs::createDirectories(policyFile.parent_path(), 0755, &error) ||
        !platform::fs::writeFileAtomically(policyFile, R"({"apply": "system"})", 0644, &error)) {
        std::fprintf(stderr, "killswitch_scenario: cannot write the policy %s\n", policyFile.c_str());
        return 1;
    }
    // The file just written is loaded back, so a policy that was refused or read differently stops
    // the run here and not in the middle of the timing.
    const platform::codesign::Policy policy = platform::codesign::Policy::load(policyFile);
    if (!policy.usable() || policy.apply() != "system") {
        std::fprintf(stderr, "killswitch_scenario: policy not usable: %s\n", policy.reason().c_str());
        return 1;
    }
    if (!platform::fs::createDirectories(policy.stateDir(), 0755, &error)) {
        std::fprintf(stderr, "killswitch_scenario: cannot make %s\n", policy.stateDir().c_str());
        return 1;
    }
    const std::shared_ptr<platform::scprefs::Applier> applier = TWKCtlApplierForPolicy(policy);

    // The reference's two texts: the applier's own.
    const std::string table = kTWKCtlKillSwitchTable;
    const fs::path onFile = root / "nft-on.nft", offFile = root / "nft-off.nft";
    if (!platform::fs::writeFileAtomically(onFile, platform::scprefs::KillSwitchFirewall::onScript(table), 0600) ||
        !platform::fs::writeFileAtomically(offFile, platform::scprefs::KillSwitchFirewall::offScript(table), 0600)) {
        std::fprintf(stderr, "killswitch_scenario: cannot write the nft files\n");
        return 1;
    }

    const Value treeA = treeWithCurrentSet(kKillSwitchSetID);
    const Value treeB = treeWithCurrentSet(kOrdinarySetID);
    std::vector<double> oursOn, oursOff, bareOn, bareOff;
    std::string failure;

    // One side of a round: timed, then checked (untimed) with `nft list tables`.
    auto step = [&](const char* what, bool on, std::vector<double>* times, auto&& action) {
        if (!failure.empty()) return;
        const auto start = std::chrono::steady_clock::now();
        std::string why = action();
        const double ms = millisecondsSince(start);
        std::string listed;
        if (why.empty() && !tablesAre(on, &listed)) {
            why = fmt::format("the tables should be {} after it; nft list tables:\n{}", on ? "present" : "absent", listed);
        }
        if (!why.empty()) {
            failure = fmt::format("{}: {}", what, why);
            return;
        }
        if (times != nullptr) times->push_back(ms);
    };
    // The returned action holds references to the applier and the tree, so pass a named tree that
    // outlives the step, such as treeA, and not a temporary. nftFile below copies its path
    // instead.
    auto applyTree = [&](const Value& tree) {
        return [&applier, &tree]() -> std::string {
            platform::ErrorPtr applyError;
            if (applier->apply(tree, &applyError)) return "";
            return applyError ? applyError->localizedDescription() : "apply failed";
        };
    };
    auto nftFile = [](const fs::path& file) {
        return [file]() -> std::string {
            const twk::e2e::RunResult result = twk::e2e::run({std::string(kNft), "-f", file.string()});
            return result.status == 0 ? "" : fmt::format("nft -f exited {}: {}", result.status, result.output);
        };
    };
    // The order is part of the measurement: each "on" step follows an "off" step, so neither side
    // gets to load tables that are already there.
    auto round = [&](bool timed) {
        step("apply of the kill-switch tree", true, timed ? &oursOn : nullptr, applyTree(treeA));
        step("apply of the ordinary tree", false, timed ? &oursOff : nullptr, applyTree(treeB));
        step("nft -f of the on text", true, timed ? &bareOn : nullptr, nftFile(onFile));
        step("nft -f of the off text", false, timed ? &bareOff : nullptr, nftFile(offFile));
    };

    round(false);  // warm-up
    const int rounds = quick() ? 5 : 20;
    for (int i = 0; i < rounds && failure.empty(); ++i) round(true);

    // Whatever happened, the tables go.
    twk::e2e::run({std::string(kNft), "-f", offFile.string()});
    // This comes after the clean-up so that a failed run removes its tables too, and before the
    // medians because the four lists may be empty or of unequal length by then.
    if (!failure.empty()) {
        std::fprintf(stderr, "killswitch_scenario: %s\n", failure.c_str());
        return 1;
    }
    twk::bench::recordRatio("killswitch_on", twk::bench::median(oursOn), "nft_on", twk::bench::median(bareOn), "ms");
    twk::bench::recordRatio("killswitch_off", twk::bench::median(oursOff), "nft_off", twk::bench::median(bareOff), "ms");
    return 0;
}

// ---- The outer part ----

int outerMain() {
    if (std::string why = twk::e2e::skipReason(); !why.empty()) {
        skipAll(why);
        return 0;
    }
    if (std::string missing = twk::e2e::missingProgram({std::string(kNft), "/usr/bin/unshare"}); !missing.empty()) {
        skipAll(fmt::format("needs {}", missing));
        return 0;
    }
    platform::initProcess("com.dovrekzo.killswitch_scenario");
    for (const auto& name : twk::e2e::removeStaleNamespaces()) {
        std::fprintf(stderr, "removed stale namespace %s\n", name.c_str());
    }
    // Taken before the namespaces are built and compared after they are gone, so it covers the
    // whole run. A difference makes the exit status 1 even if the measurement went well.
    const twk::e2e::HostStateGuard hostState;

    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/twk-bench-killswitch-XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = templ;
    ::setenv(kRootVariable, root.c_str(), 1);
    ::setenv("TARNWICK_SYSROOT", (root / "sysroot").c_str(), 1);

    int status = 1;
    {
        // The inner block ends the pair's life before the folder is removed and the host's state
        // is compared.
        twk::e2e::NamespacePair pair;
        std::string why;
        if (!pair.setUp(&why)) {
            std::fprintf(stderr, "killswitch_scenario: set-up failed: %s\n", why.c_str());
        } else {
            // Text still in the buffer goes out now, ahead of what the inner part prints.
            std::fflush(stdout);
            status = twk::e2e::runInner(pair.client(), {},
                                        twk::e2e::passedEnvironment({kRootVariable, "TARNWICK_SYSROOT", "TWK_BENCH_QUICK"}),
                                        &why);
            if (!why.empty()) std::fprintf(stderr, "killswitch_scenario: cannot run the inner part: %s\n", why.c_str());
        }
        pair.tearDown();
    }
    // With an error code, a failed removal does not throw, so the host check below still runs.
    std::error_code ec;
    fs::remove_all(root, ec);
    if (!hostState.unchanged()) {
        std::fprintf(stderr, "killswitch_scenario: the host's /etc/resolv.conf or nftables ruleset changed\n");
        status = 1;
    }
    return status;
}

}  // namespace

// SIGPIPE is ignored in both parts, so a write to a closed pipe returns an error instead of ending
// the process before its clean-up.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    twk::bench::printLinesAtOnce();
    if (argc >= 2 && std::string_view(argv[1]) == "--inner") return twk::e2e::innerMain(measure);
    return outerMain();
}
