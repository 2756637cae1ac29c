// The install mode, `tarnwick-ctl --install`: a staged prefix with the filled units and policy template,
// installed under a private root. In process with a scripted context (as root or not), and through the
// real program (root only).

#include "tarnwick-ctl/TWKCtlInstall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <utility>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HelperTestSupport.h"
#include "TWKCtlInstallTestSupport.h"
#include "platform/fs.hpp"
#include "platform/task.hpp"
#include "platform/value.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using namespace twktest::install;

// Follows one policy through three installs in the same staged tree: the first creates units and
// policy, the second repeats it, the third comes from another user. Each run builds on what the
// last left on disk, so the blocks cannot be reordered.
TEST(TWKCtlInstall, WritesTheUnitsAndMergesTheUserOnce) {
    StagedPrefix staged;
    Scripted run(staged);
    ASSERT_EQ(run.install(underRoot(staged)), 0) << testing::PrintToString(run.reports);
    for (const char* unit : kUnits) {
        EXPECT_EQ(twk::test::slurp(staged.unit(unit)), twk::test::slurp(staged.sources() / unit)) << unit;
        EXPECT_EQ(twk::test::modeOf(staged.unit(unit)), 0644u) << unit;
    }
    // Compared as parsed values, not as text, so the layout of the written JSON is free; the units
    // above must match their sources byte for byte.
    EXPECT_EQ(Value::parse(twk::test::slurp(staged.policy())), staged.expectedPolicy({1234}));
    EXPECT_EQ(twk::test::modeOf(staged.policy()), 0644u);
    // A folder that others can write to would make the next install refuse with 5, as
    // AnUnusableExistingPolicyIsLeftAsItIs shows, so install has to create it tight enough for its
    // own later check.
    EXPECT_EQ(twk::test::modeOf(staged.policy().parent_path()), 0755u);
    EXPECT_TRUE(run.runs.empty()) << "no groupadd or systemctl under --root: " << testing::PrintToString(run.runs);

    // A second run changes nothing, not even the files' inodes.
    const std::map<std::string, std::string> before = filesUnder(staged.target());
    // Equal text alone would not show a needless write: a file replaced by an identical copy
    // through a rename keeps its text but gets a new inode. The inodes are therefore noted before
    // the second run.
    std::map<std::string, ino_t> inodes;
    for (const auto& [name, text] : before) inodes[name] = inodeOf(staged.target() / name);
    ASSERT_EQ(run.install(underRoot(staged)), 0);
    EXPECT_EQ(filesUnder(staged.target()), before);
    for (const auto& [name, inode] : inodes) EXPECT_EQ(inodeOf(staged.target() / name), inode) << name;

    // Another user is added after the first.
    run.context.pkexecUid = "99";
    // Merges into the policy that holds [1234] and must give [1234, 99]: the new uid goes to the
    // end and the first user stays listed.
    ASSERT_EQ(run.install(underRoot(staged)), 0);
    EXPECT_EQ(Value::parse(twk::test::slurp(staged.policy())), staged.expectedPolicy({1234, 99}));
}

// Install has to merge into a policy it did not write. The expected value is the old one plus two
// list entries, so a key that install drops or resets, or a list it reorders, fails the
// comparison.
TEST(TWKCtlInstall, AnExistingPolicyKeepsEveryOtherKey) {
    StagedPrefix staged;
    const Value existing = {{"apply", "none"},
                            {"openvpn", "/opt/openvpn"},
                            {"clients",
                             {{"uids", {7, "1234"}},
                              {"groups", {"wheel"}},
                              {"executables", {"/opt/other/bin/tarnwick"}},
                              {"note", true}}}};
    staged.root().writePolicy(existing, "target/etc/tarnwick/tarnwick-ctl.json");
    Scripted run(staged);
    ASSERT_EQ(run.install(underRoot(staged)), 0) << testing::PrintToString(run.reports);
    Value expected = existing;
    expected["clients"]["uids"].push_back(1234);  // a string is not a uid: the integer is added
    expected["clients"]["executables"].push_back((staged.prefix() / "bin/tarnwick").string());
    EXPECT_EQ(Value::parse(twk::test::slurp(staged.policy())), expected);

    // Also given with --config, outside the root.
    const fs::path config = staged.root().writePolicy(existing, "elsewhere/policy.json");
    std::vector<std::string> arguments = underRoot(staged);
    arguments.insert(arguments.end(), {"--config", config.string()});
    ASSERT_EQ(run.install(arguments), 0) << testing::PrintToString(run.reports);
    // This file started from the same policy, so it must end the same as the one under the root,
    // with the uids [7, "1234", 1234].
    EXPECT_EQ(Value::parse(twk::test::slurp(config)), expected);
}

// Checks the commands install starts when no --root is given. Scripted records each command line
// in runs and can be told its exit status through statuses; the files still land where
// staged.unit() and staged.policy() point.
TEST(TWKCtlInstall, WithoutRootTheGroupAndSystemdStepsRunInOrder) {
    const std::vector<std::string> systemctl = {
        "/usr/bin/systemctl daemon-reload",
        "/usr/bin/systemctl enable --now tarnwick-ctl.socket",
        "/usr/bin/systemctl enable tarnwick-ctl-boot.service",
        "/usr/bin/systemctl try-restart tarnwick-ctl.service",
    };
    const std::vector<std::string> arguments = {"--install", "--label", "com.dovrekzo.tarnwick-ctl"};
    {
        StagedPrefix staged;
        Scripted run(staged);
        run.groupExists = false;
        ASSERT_EQ(run.install(arguments), 0) << testing::PrintToString(run.reports);
        // With the group missing, groupadd must come ahead of the four systemctl commands, five
        // runs in this exact order.
        std::vector<std::string> expected = {"/usr/sbin/groupadd --system tarnwick"};
        expected.insert(expected.end(), systemctl.begin(), systemctl.end());
        EXPECT_EQ(run.runs, expected);
        EXPECT_TRUE(fs::exists(staged.unit("tarnwick-ctl-boot.service")));
        EXPECT_TRUE(fs::exists(staged.policy()));
    }
    {
        StagedPrefix staged;
        Scripted run(staged);
        ASSERT_EQ(run.install(arguments), 0);
        EXPECT_EQ(run.runs, systemctl);  // the group is there
    }
    // runsBeforeStop counts the failing command too. With the group present, enabling the socket
    // is the second systemctl command, so 2 runs are recorded; try-restart is the fourth, so 4; a
    // failing groupadd stops everything at 1.
    struct Failure {
        const char* name;
        std::string failingCommand;
        bool groupExists;
        size_t runsBeforeStop;
    };
    const Failure failures[] = {
        {"groupadd", "/usr/sbin/groupadd --system tarnwick", false, 1},
        {"enable", "/usr/bin/systemctl enable --now tarnwick-ctl.socket", true, 2},
        {"try-restart", "/usr/bin/systemctl try-restart tarnwick-ctl.service", true, 4},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        StagedPrefix staged;
        Scripted run(staged);
        run.groupExists = f.groupExists;
        run.statuses[f.failingCommand] = 1;
        EXPECT_EQ(run.install(arguments), 4);
        EXPECT_EQ(run.runs.size(), f.runsBeforeStop);
        // The last command recorded must be the one that failed: install stops there and does not
        // go on to the remaining steps.
        EXPECT_EQ(run.runs.back(), f.failingCommand);
    }
    {
        // Without systemd running nothing is asked of it.
        StagedPrefix staged;
        Scripted run(staged);
        run.context.systemdRunDir = staged.root() / "no-such-folder";
        EXPECT_EQ(run.install(arguments), 4);
        EXPECT_TRUE(run.runs.empty());
    }
}

// Each case starts from a staged prefix and arguments that install would accept and lets prepare
// break one thing. The status tells the kind of refusal: 2 for a caller that is not root, 64 for
// bad arguments or PKEXEC_UID, 3 for the place, mode or kind of the helper and its source files, 5
// for a template whose content is no policy.
TEST(TWKCtlInstall, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        int expected;
        std::function<void(const StagedPrefix&, Scripted&, std::vector<std::string>&)> prepare;
    };
    const std::string label = "com.dovrekzo.tarnwick-ctl";
    // underRoot gives --install, --label, the label, --root and the root path, at indexes 0 to 4.
    // So a[2] is the label, a[4] the root, erasing from 1 up to 3 drops --label with its value,
    // and resize(2) leaves --label without one. The uid 4294967295 is the largest 32-bit value and
    // already counts as too large.
    const std::vector<Case> cases = {
        {"not root", 2, [](const StagedPrefix&, Scripted& s, auto&) { s.context.isRoot = false; }},
        {"wrong label", 64, [](const StagedPrefix&, Scripted&, auto& a) { a[2] = "com.dovrekzo.other"; }},
        {"no label", 64, [](const StagedPrefix&, Scripted&, auto& a) { a.erase(a.begin() + 1, a.begin() + 3); }},
        {"label without value", 64, [](const StagedPrefix&, Scripted&, auto& a) { a.resize(2); }},
        {"unknown argument", 64, [](const StagedPrefix&, Scripted&, auto& a) { a.insert(a.end(), {"--force", "1"}); }},
        {"second label", 64, [&](const StagedPrefix&, Scripted&, auto& a) { a.insert(a.end(), {"--label", label}); }},
        {"no PKEXEC_UID", 64, [](const StagedPrefix&, Scripted& s, auto&) { s.context.pkexecUid.reset(); }},
        {"PKEXEC_UID not decimal", 64, [](const StagedPrefix&, Scripted& s, auto&) { s.context.pkexecUid = "12a"; }},
        {"PKEXEC_UID negative", 64, [](const StagedPrefix&, Scripted& s, auto&) { s.context.pkexecUid = "-1"; }},
        {"PKEXEC_UID too large", 64, [](const StagedPrefix&, Scripted& s, auto&) { s.context.pkexecUid = "4294967295"; }},
        {"relative root", 64, [](const StagedPrefix&, Scripted&, auto& a) { a[4] = "target"; }},
        {"test options in a release build", 64,
         [](const StagedPrefix&, Scripted& s, auto&) { s.context.acceptsTestOptions = false; }},
        {"config without root", 64,
         [](const StagedPrefix& p, Scripted&, auto& a) {
             // Keeps the first three arguments, so --root and its path are gone. The policy path
             // lies in the target folder, where the check for stray files would notice a write.
             a.resize(3);
             a.insert(a.end(), {"--config", (p.target() / "policy.json").string()});
         }},
        {"helper writable by its group", 3,
         [](const StagedPrefix& p, Scripted&, auto&) { ::chmod(p.helper().c_str(), 0775); }},
        {"helper folder writable by others", 3,
         [](const StagedPrefix& p, Scripted&, auto&) { ::chmod(p.helper().parent_path().c_str(), 0777); }},
        {"helper outside libexec/tarnwick", 3,
         [](const StagedPrefix& p, Scripted& s, auto&) {
             // The copy has the same content; only its place differs, so the refusal must come
             // from where the running helper lies.
             p.root().makeDir("prefix/bin");
             fs::copy_file(p.helper(), p.prefix() / "bin/tarnwick-ctl");
             s.context.executable = p.prefix() / "bin/tarnwick-ctl";
         }},
        {"unit writable by its group", 3,
         [](const StagedPrefix& p, Scripted&, auto&) { ::chmod((p.sources() / "tarnwick-ctl.service").c_str(), 0664); }},
        {"unit a symbolic link", 3,
         [](const StagedPrefix& p, Scripted&, auto&) {
             // The link leads to the genuine unit, so its content reads correctly; the refusal
             // must come from the link itself.
             fs::rename(p.sources() / "tarnwick-ctl.socket", p.sources() / "real.socket");
             fs::create_symlink(p.sources() / "real.socket", p.sources() / "tarnwick-ctl.socket");
         }},
        {"boot unit missing", 3,
         [](const StagedPrefix& p, Scripted&, auto&) { fs::remove(p.sources() / "tarnwick-ctl-boot.service"); }},
        {"policy template writable by others", 3,
         [](const StagedPrefix& p, Scripted&, auto&) { ::chmod((p.sources() / "tarnwick-ctl.json").c_str(), 0646); }},
        {"policy template not an object", 5,
         [](const StagedPrefix& p, Scripted&, auto&) { twk::test::put(p.sources() / "tarnwick-ctl.json", "[1]"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StagedPrefix staged;
        Scripted run(staged);
        // Counts for a case without --root, such as "config without root": with the group missing,
        // a refusal that came too late could show up as a groupadd in runs.
        run.groupExists = false;
        std::vector<std::string> arguments = underRoot(staged);
        c.prepare(staged, run, arguments);
        EXPECT_EQ(run.install(arguments), c.expected);
        EXPECT_TRUE(filesUnder(staged.target()).empty()) << testing::PrintToString(filesUnder(staged.target()));
        EXPECT_TRUE(run.runs.empty());
        EXPECT_EQ(run.reports.size(), 1u);
    }
}

// An existing policy that fails its checks must stop the install before anything is written, units
// included. spoil changes either the modes or the text of a policy that is otherwise good.
TEST(TWKCtlInstall, AnUnusableExistingPolicyIsLeftAsItIs) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
    };
    const Case cases[] = {
        {"writable by its group", [](const fs::path& p) { ::chmod(p.c_str(), 0664); }},
        {"its folder writable by others", [](const fs::path& p) { ::chmod(p.parent_path().c_str(), 0777); }},
        {"not JSON", [](const fs::path& p) { twk::test::put(p, "{\"clients\": "); }},
        {"clients not an object", [](const fs::path& p) { twk::test::put(p, "{\"clients\": [1]}"); }},
        {"uids not a list", [](const fs::path& p) { twk::test::put(p, "{\"clients\": {\"uids\": 5}}"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StagedPrefix staged;
        const fs::path policy = staged.root().writePolicy(Value{{"clients", {{"uids", {7}}}}},
                                                          "target/etc/tarnwick/tarnwick-ctl.json");
        c.spoil(policy);
        // Read after spoil, so that the comparison is with the spoiled text and not the one
        // written first.
        const std::string before = twk::test::slurp(policy);
        Scripted run(staged);
        EXPECT_EQ(run.install(underRoot(staged)), 5);
        EXPECT_EQ(twk::test::slurp(policy), before);
        // The units' folder must not even have been made, which holds install to checking the
        // policy before it writes units.
        EXPECT_FALSE(fs::exists(staged.target() / "etc/systemd"));
    }
}

TEST(TWKCtlInstall, PolkitActionRunsTheInstalledHelper) {
    // Fills the template with the prefix /opt/tw, so the helper's path in the action can be
    // compared as a fixed text.
    const std::string action =
        filled(kSources / "polkit/com.dovrekzo.tarnwick.install-helper.policy.in", "/opt/tw");
    EXPECT_NE(action.find("<action id=\"com.dovrekzo.tarnwick.install-helper\">"), std::string::npos);
    EXPECT_NE(action.find("<annotate key=\"org.freedesktop.policykit.exec.path\">"
                          "/opt/tw/libexec/tarnwick/tarnwick-ctl</annotate>"),
              std::string::npos);
    // Only the --install mode, and a kept authorisation only for the active session.
    const size_t at = action.find("<action id=\"com.dovrekzo.tarnwick.install-helper\">");
    // Cuts out this one action, from its opening tag up to its closing tag, so the searches below
    // cannot be satisfied by another action in the same text.
    const std::string install = action.substr(at, action.find("</action>", at) - at);
    EXPECT_NE(install.find("<annotate key=\"org.freedesktop.policykit.exec.argv1\">--install</annotate>"),
              std::string::npos);
    for (const auto& [kind, value] : std::vector<std::pair<std::string, std::string>>{
             {"allow_any", "auth_admin"}, {"allow_inactive", "auth_admin"}, {"allow_active", "auth_admin_keep"}}) {
        EXPECT_NE(install.find("<" + kind + ">" + value + "</" + kind + ">"), std::string::npos) << kind;
    }
    // The XML check is extra: without xmllint the test ends here and rests on the text checks
    // above.
    if (!fs::exists("/usr/bin/xmllint")) return;
    twk::test::TempDir dir("polkit");
    twk::test::put(dir.path() / "action.policy", action);
    platform::TaskSpec spec;
    spec.executable = "/usr/bin/xmllint";
    spec.arguments = {"--noout", "--nonet", (dir.path() / "action.policy").string()};
    auto task = platform::Task::launch(spec, nullptr);
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->waitUntilExit(twktest::kWait));
    EXPECT_EQ(task->exitStatus(), 0);
}

// Started through pkexec, neither mode takes a path from its caller: one line, exit 64, nothing read
// or written.
TEST(TWKCtlInstall, PathOptionsAreRefusedThroughPkexec) {
    // One staged prefix serves all six rounds, two modes by three option sets. That works because
    // each round must leave it untouched, which is checked at the end of the round.
    StagedPrefix staged;
    const std::string label = "com.dovrekzo.tarnwick-ctl";
    const std::string root = staged.target().string();
    const std::string config = (staged.root() / "chosen.json").string();
    for (const char* mode : {"--install", "--uninstall"}) {
        for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
                 {"--root", root}, {"--root", root, "--config", config}, {"--config", config}}) {
            std::vector<std::string> arguments = {mode, "--label", label};
            arguments.insert(arguments.end(), options.begin(), options.end());
            SCOPED_TRACE(testing::PrintToString(arguments));
            Scripted run(staged);
            run.context.throughPkexec = true;
            const int status = std::string(mode) == "--install" ? run.install(arguments) : run.uninstall(arguments);
            EXPECT_EQ(status, 64);
            EXPECT_EQ(run.reports, (std::vector<std::string>{"--root and --config are refused when started through pkexec"}));
            EXPECT_TRUE(run.runs.empty());
            EXPECT_TRUE(filesUnder(staged.target()).empty());
            EXPECT_FALSE(fs::exists(config));
        }
    }
}

// The installed program, as pkexec starts it (PKEXEC_UID set).
TEST(TWKCtlInstall, RealProgramRefusesPathOptionsThroughPkexec) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    StagedPrefix staged(StagedPrefix::Helper::BuiltProgram);
    for (const char* mode : {"--install", "--uninstall"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> arguments = underRoot(staged);
        // underRoot builds install arguments; replacing the first one turns the same list into an
        // uninstall.
        arguments[0] = mode;
        std::string errors;
        // The uid 1234 is passed here and in the direct run at the end alike; only the runs with
        // true are refused. The uid by itself does not make the program refuse path options.
        EXPECT_EQ(runProgram(staged.helper(), arguments, "1234", true, &errors), 64);
        EXPECT_EQ(errors, std::string("tarnwick-ctl ") + mode + ": --root and --config are refused when started through pkexec\n");
        EXPECT_TRUE(filesUnder(staged.target()).empty());
    }
    // Run directly as root, the test options still work.
    EXPECT_EQ(runProgram(staged.helper(), underRoot(staged), "1234"), 0);
}

// The real program. Its checks need a root-owned copy, so the whole run is for root only; as another
// user the program refuses at once.
TEST(TWKCtlInstall, RealProgramRefusesAnyoneButRoot) {
    if (::geteuid() == 0) GTEST_SKIP() << "runs as another user than root";
    StagedPrefix staged(StagedPrefix::Helper::BuiltProgram);
    // Arguments and uid are the ones the root-only test installs with, so 2 can only come from the
    // user running the program.
    EXPECT_EQ(runProgram(staged.helper(), underRoot(staged), "1234"), 2);
    EXPECT_TRUE(filesUnder(staged.target()).empty());
}

TEST(TWKCtlInstall, RealProgramInstallsUnderARoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    StagedPrefix staged(StagedPrefix::Helper::BuiltProgram);
    ASSERT_EQ(runProgram(staged.helper(), underRoot(staged), "1234"), 0);
    for (const char* unit : kUnits) {
        EXPECT_EQ(twk::test::slurp(staged.unit(unit)), twk::test::slurp(staged.sources() / unit)) << unit;
    }
    EXPECT_EQ(Value::parse(twk::test::slurp(staged.policy())), staged.expectedPolicy({1234}));
    const std::map<std::string, std::string> before = filesUnder(staged.target());
    ASSERT_EQ(runProgram(staged.helper(), underRoot(staged), "1234"), 0);
    EXPECT_EQ(filesUnder(staged.target()), before);

    // Refusals of the real program.
    std::vector<std::string> wrongLabel = underRoot(staged);
    wrongLabel[2] = "com.dovrekzo.other";
    EXPECT_EQ(runProgram(staged.helper(), wrongLabel, "1234"), 64);
    EXPECT_EQ(runProgram(staged.helper(), underRoot(staged), std::nullopt), 64);
    // Each broken state gets a prefix of its own, so the helper and tree used above stay good and
    // the new target starts empty.
    StagedPrefix unsafe(StagedPrefix::Helper::BuiltProgram);
    ::chmod(unsafe.helper().c_str(), 0775);
    EXPECT_EQ(runProgram(unsafe.helper(), underRoot(unsafe), "1234"), 3);
    EXPECT_TRUE(filesUnder(unsafe.target()).empty());
    StagedPrefix spoiled(StagedPrefix::Helper::BuiltProgram);
    const fs::path policy = spoiled.root().writePolicy(Value{{"clients", {{"uids", {7}}}}},
                                                       "target/etc/tarnwick/tarnwick-ctl.json");
    ::chmod(policy.c_str(), 0664);
    EXPECT_EQ(runProgram(spoiled.helper(), underRoot(spoiled), "1234"), 5);
    // The one file is the policy put there before the run: no unit was added next to it.
    EXPECT_EQ(filesUnder(spoiled.target()).size(), 1u);
}

}  // namespace
