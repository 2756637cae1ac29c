// The uninstall mode, `tarnwick-ctl --uninstall`: what an install put under a private root is taken
// back, and nothing else. In process with a scripted context (as root or not), and through the real
// program (root only).

#include "tarnwick-ctl/TWKCtlUninstall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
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

std::vector<std::string> uninstallUnderRoot(const StagedPrefix& staged) {
    return {"--uninstall", "--label", "com.dovrekzo.tarnwick-ctl", "--root", staged.target().string()};
}

// What the helper leaves while it runs: its state, log and run folders with files in them, and in the
// state folder a link to a file outside, which must survive.
struct HelperLeftovers {
    explicit HelperLeftovers(const StagedPrefix& staged) : outside(staged.root() / "outside.txt") {
        for (const char* dir : {"var/lib/tarnwick", "var/log/tarnwick", "run/tarnwick-ctl"}) {
            staged.root().makeDir(fs::path("target").append(dir).string());
        }
        twk::test::put(staged.target() / "var/lib/tarnwick/network-preferences.json", "{}");
        twk::test::put(staged.target() / "var/log/tarnwick/tarnwick-ctl.log", "line\n");
        twk::test::put(staged.target() / "run/tarnwick-ctl/state", "x");
        twk::test::put(outside, "keep me");
        fs::create_symlink(outside, staged.target() / "var/lib/tarnwick/link");
    }

    void expectGone(const StagedPrefix& staged) const {
        for (const char* dir : {"var/lib/tarnwick", "var/log/tarnwick", "run/tarnwick-ctl"}) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(staged.target() / dir))) << dir;
        }
        EXPECT_EQ(twk::test::slurp(outside), "keep me");
    }

    fs::path outside;
};

// Another user and another installation share the policy with the one being removed.
Value sharedPolicy(const StagedPrefix& staged) {
    return Value{{"apply", "none"},
                 {"openvpn", "/opt/openvpn"},
                 {"clients",
                  {{"uids", {7, 1234, "1234"}},
                   {"groups", {"wheel", "tarnwick"}},
                   {"executables", {"/opt/other/bin/tarnwick", (staged.prefix() / "bin/tarnwick").string()}},
                   {"note", true}}}};
}

TEST(TWKCtlUninstall, TakesBackWhatTheInstallWroteAndKeepsTheOtherClients) {
    StagedPrefix staged;
    Scripted run(staged);
    staged.root().writePolicy(sharedPolicy(staged), "target/etc/tarnwick/tarnwick-ctl.json");
    ASSERT_EQ(run.install(underRoot(staged)), 0) << testing::PrintToString(run.reports);
    const HelperLeftovers leftovers(staged);
    for (const char* unit : kUnits) ASSERT_TRUE(fs::exists(staged.unit(unit))) << unit;

    ASSERT_EQ(run.uninstall(uninstallUnderRoot(staged)), 0) << testing::PrintToString(run.reports);
    for (const char* unit : kUnits) EXPECT_FALSE(fs::exists(staged.unit(unit))) << unit;
    leftovers.expectGone(staged);
    // The file stays with every other entry; the string "1234" is not a uid and stays too.
    const Value expected = {{"apply", "none"},
                            {"openvpn", "/opt/openvpn"},
                            {"clients",
                             {{"uids", {7, "1234"}},
                              {"groups", {"wheel", "tarnwick"}},
                              {"executables", {"/opt/other/bin/tarnwick"}},
                              {"note", true}}}};
    EXPECT_EQ(Value::parse(twk::test::slurp(staged.policy())), expected);
    EXPECT_EQ(twk::test::modeOf(staged.policy()), 0644u);
    EXPECT_TRUE(run.runs.empty()) << "no systemctl under --root: " << testing::PrintToString(run.runs);

    // A second run finds nothing more to do.
    const std::map<std::string, std::string> before = filesUnder(staged.target());
    EXPECT_EQ(run.uninstall(uninstallUnderRoot(staged)), 0) << testing::PrintToString(run.reports);
    EXPECT_EQ(filesUnder(staged.target()), before);

    // A first install's policy (from the template) keeps the group and loses the user and program.
    StagedPrefix fresh;
    Scripted again(fresh);
    ASSERT_EQ(again.install(underRoot(fresh)), 0);
    ASSERT_EQ(again.uninstall(uninstallUnderRoot(fresh)), 0);
    Value template_ = fresh.expectedPolicy({});
    template_["clients"]["executables"] = Value::array();
    EXPECT_EQ(Value::parse(twk::test::slurp(fresh.policy())), template_);
}

// A tree under --root whose "var" is a link to a folder outside: the uninstall fails, names the link,
// and removes nothing through it.
TEST(TWKCtlUninstall, LinkInTheRootIsNeverFollowed) {
    StagedPrefix staged;
    Scripted run(staged);
    ASSERT_EQ(run.install(underRoot(staged)), 0) << testing::PrintToString(run.reports);
    const fs::path elsewhere = staged.root().makeDir("elsewhere");
    for (const char* dir : {"lib/tarnwick", "log/tarnwick"}) {
        staged.root().makeDir(fs::path("elsewhere").append(dir).string());
        twk::test::put(elsewhere / dir / "keep.txt", "keep");
    }
    fs::remove_all(staged.target() / "var");
    fs::create_symlink(elsewhere, staged.target() / "var");

    EXPECT_NE(run.uninstall(uninstallUnderRoot(staged)), 0);
    for (const char* dir : {"lib/tarnwick", "log/tarnwick"}) {
        EXPECT_EQ(twk::test::slurp(elsewhere / dir / "keep.txt"), "keep") << dir;
    }
    EXPECT_TRUE(fs::is_symlink(staged.target() / "var"));
    const std::string reports = testing::PrintToString(run.reports);
    EXPECT_NE(reports.find((staged.target() / "var").string()), std::string::npos) << reports;
}

TEST(TWKCtlUninstall, WithoutRootTheHelperStopsAndTheKillSwitchIsLiftedBeforeItsUnitGoes) {
    const std::string disable = "/usr/bin/systemctl disable --now tarnwick-ctl.socket tarnwick-ctl.service";
    const std::string arguments[] = {"--uninstall", "--label", "com.dovrekzo.tarnwick-ctl"};
    const std::vector<std::string> args(std::begin(arguments), std::end(arguments));
    {
        StagedPrefix staged;
        Scripted run(staged);
        ASSERT_EQ(run.install(underRoot(staged)), 0);
        const HelperLeftovers leftovers(staged);
        ASSERT_EQ(run.uninstall(args), 0) << testing::PrintToString(run.reports);
        const std::vector<std::string> expected = {
            disable,
            staged.bootHelper().string() + " --off",
            "/usr/bin/systemctl disable tarnwick-ctl-boot.service",
            "/usr/bin/systemctl daemon-reload",
        };
        EXPECT_EQ(run.runs, expected);
        for (const char* unit : kUnits) EXPECT_FALSE(fs::exists(staged.unit(unit))) << unit;
        leftovers.expectGone(staged);
    }
    {
        // Without the boot unit there is no kill switch at boot to lift.
        StagedPrefix staged;
        Scripted run(staged);
        ASSERT_EQ(run.install(underRoot(staged)), 0);
        fs::remove(staged.unit("tarnwick-ctl-boot.service"));
        ASSERT_EQ(run.uninstall(args), 0);
        EXPECT_EQ(run.runs, (std::vector<std::string>{disable, "/usr/bin/systemctl daemon-reload"}));
    }
    {
        // Nothing installed: nothing asked of systemd, and the folders still go.
        StagedPrefix staged;
        Scripted run(staged);
        const HelperLeftovers leftovers(staged);
        ASSERT_EQ(run.uninstall(args), 0);
        EXPECT_TRUE(run.runs.empty()) << testing::PrintToString(run.runs);
        leftovers.expectGone(staged);
    }

    // A failing step stops the run: the boot unit, the policy and the folders stay for a second try.
    struct Failure {
        const char* name;
        std::function<std::string(const StagedPrefix&)> command;
        size_t runsBeforeStop;
        bool unitsStay;
    };
    const Failure failures[] = {
        {"disable", [&](const StagedPrefix&) { return disable; }, 1, true},
        {"kill switch off", [](const StagedPrefix& p) { return p.bootHelper().string() + " --off"; }, 2, true},
        {"disable boot", [](const StagedPrefix&) { return std::string("/usr/bin/systemctl disable tarnwick-ctl-boot.service"); },
         3, true},
        {"daemon-reload", [](const StagedPrefix&) { return std::string("/usr/bin/systemctl daemon-reload"); }, 4, false},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        StagedPrefix staged;
        Scripted run(staged);
        ASSERT_EQ(run.install(underRoot(staged)), 0);
        const HelperLeftovers leftovers(staged);
        const std::string policyBefore = twk::test::slurp(staged.policy());
        run.runs.clear();
        run.statuses[f.command(staged)] = 1;
        EXPECT_EQ(run.uninstall(args), 4);
        ASSERT_EQ(run.runs.size(), f.runsBeforeStop);
        EXPECT_EQ(run.runs.back(), f.command(staged));
        EXPECT_EQ(fs::exists(staged.unit("tarnwick-ctl-boot.service")), f.unitsStay);
        EXPECT_EQ(twk::test::slurp(staged.policy()), policyBefore);
        EXPECT_TRUE(fs::exists(staged.target() / "var/lib/tarnwick/network-preferences.json"));
    }
    {
        // Without systemd running nothing is asked of it and nothing changes.
        StagedPrefix staged;
        Scripted run(staged);
        ASSERT_EQ(run.install(underRoot(staged)), 0);
        run.runs.clear();
        run.context.systemdRunDir = staged.root() / "no-such-folder";
        EXPECT_EQ(run.uninstall(args), 4);
        EXPECT_TRUE(run.runs.empty());
        for (const char* unit : kUnits) EXPECT_TRUE(fs::exists(staged.unit(unit))) << unit;
    }
}

TEST(TWKCtlUninstall, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        int expected;
        std::function<void(const StagedPrefix&, Scripted&, std::vector<std::string>&)> prepare;
    };
    const std::vector<Case> cases = {
        {"not root", 2, [](const StagedPrefix&, Scripted& s, auto&) { s.context.isRoot = false; }},
        {"wrong label", 64, [](const StagedPrefix&, Scripted&, auto& a) { a[2] = "com.dovrekzo.other"; }},
        {"no label", 64, [](const StagedPrefix&, Scripted&, auto& a) { a.erase(a.begin() + 1, a.begin() + 3); }},
        {"install mode's argument", 64, [](const StagedPrefix&, Scripted&, auto& a) { a[0] = "--install"; }},
        {"unknown argument", 64, [](const StagedPrefix&, Scripted&, auto& a) { a.insert(a.end(), {"--all", "1"}); }},
        {"no PKEXEC_UID", 64, [](const StagedPrefix&, Scripted& s, auto&) { s.context.pkexecUid.reset(); }},
        {"PKEXEC_UID not decimal", 64, [](const StagedPrefix&, Scripted& s, auto&) { s.context.pkexecUid = "7x"; }},
        {"test options in a release build", 64,
         [](const StagedPrefix&, Scripted& s, auto&) { s.context.acceptsTestOptions = false; }},
        {"helper writable by its group", 3,
         [](const StagedPrefix& p, Scripted&, auto&) { ::chmod(p.helper().c_str(), 0775); }},
        {"helper outside libexec/tarnwick", 3,
         [](const StagedPrefix& p, Scripted& s, auto&) {
             p.root().makeDir("prefix/bin");
             fs::copy_file(p.helper(), p.prefix() / "bin/tarnwick-ctl");
             s.context.executable = p.prefix() / "bin/tarnwick-ctl";
         }},
        {"boot program writable by others", 3,
         [](const StagedPrefix& p, Scripted&, auto& a) {
             ::chmod(p.bootHelper().c_str(), 0757);
             a.resize(3);  // outside --root, where the boot program runs
         }},
        {"policy writable by its group", 5, [](const StagedPrefix& p, Scripted&, auto&) { ::chmod(p.policy().c_str(), 0664); }},
        {"policy not JSON", 5, [](const StagedPrefix& p, Scripted&, auto&) { twk::test::put(p.policy(), "{\"clients\": "); }},
        {"clients not an object", 5,
         [](const StagedPrefix& p, Scripted&, auto&) { twk::test::put(p.policy(), "{\"clients\": [1234]}"); }},
        {"uids not a list", 5,
         [](const StagedPrefix& p, Scripted&, auto&) { twk::test::put(p.policy(), "{\"clients\": {\"uids\": 1234}}"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StagedPrefix staged;
        Scripted run(staged);
        ASSERT_EQ(run.install(underRoot(staged)), 0);
        const HelperLeftovers leftovers(staged);
        run.runs.clear();
        std::vector<std::string> arguments = uninstallUnderRoot(staged);
        c.prepare(staged, run, arguments);
        const std::map<std::string, std::string> before = filesUnder(staged.target());
        EXPECT_EQ(run.uninstall(arguments), c.expected);
        EXPECT_EQ(filesUnder(staged.target()), before);
        EXPECT_TRUE(fs::is_symlink(staged.target() / "var/lib/tarnwick/link"));
        EXPECT_TRUE(run.runs.empty()) << testing::PrintToString(run.runs);
        EXPECT_EQ(run.reports.size(), 1u) << testing::PrintToString(run.reports);
    }
}

TEST(TWKCtlUninstall, PolkitActionNamesTheUninstallMode) {
    const std::string action = filled(kSources / "polkit/com.dovrekzo.tarnwick.install-helper.policy.in", "/opt/tw");
    const size_t at = action.find("<action id=\"com.dovrekzo.tarnwick.uninstall-helper\">");
    ASSERT_NE(at, std::string::npos);
    const std::string uninstall = action.substr(at, action.find("</action>", at) - at);
    EXPECT_NE(uninstall.find("<annotate key=\"org.freedesktop.policykit.exec.path\">"
                             "/opt/tw/libexec/tarnwick/tarnwick-ctl</annotate>"),
              std::string::npos);
    EXPECT_NE(uninstall.find("<annotate key=\"org.freedesktop.policykit.exec.argv1\">--uninstall</annotate>"),
              std::string::npos);
    // A kept authorisation only for the active session.
    for (const auto& [kind, value] : std::vector<std::pair<std::string, std::string>>{
             {"allow_any", "auth_admin"}, {"allow_inactive", "auth_admin"}, {"allow_active", "auth_admin_keep"}}) {
        EXPECT_NE(uninstall.find("<" + kind + ">" + value + "</" + kind + ">"), std::string::npos) << kind;
    }
}

TEST(TWKCtlUninstall, RealProgramRefusesAnyoneButRoot) {
    if (::geteuid() == 0) GTEST_SKIP() << "runs as another user than root";
    StagedPrefix staged(StagedPrefix::Helper::BuiltProgram);
    const HelperLeftovers leftovers(staged);
    EXPECT_EQ(runProgram(staged.helper(), uninstallUnderRoot(staged), "1234"), 2);
    EXPECT_TRUE(fs::exists(staged.target() / "var/lib/tarnwick/network-preferences.json"));
}

TEST(TWKCtlUninstall, RealProgramUninstallsUnderARoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    StagedPrefix staged(StagedPrefix::Helper::BuiltProgram);
    staged.root().writePolicy(sharedPolicy(staged), "target/etc/tarnwick/tarnwick-ctl.json");
    ASSERT_EQ(runProgram(staged.helper(), underRoot(staged), "1234"), 0);
    const HelperLeftovers leftovers(staged);

    std::vector<std::string> wrongLabel = uninstallUnderRoot(staged);
    wrongLabel[2] = "com.dovrekzo.other";
    EXPECT_EQ(runProgram(staged.helper(), wrongLabel, "1234"), 64);
    EXPECT_EQ(runProgram(staged.helper(), uninstallUnderRoot(staged), std::nullopt), 64);
    for (const char* unit : kUnits) EXPECT_TRUE(fs::exists(staged.unit(unit))) << unit;

    ASSERT_EQ(runProgram(staged.helper(), uninstallUnderRoot(staged), "1234"), 0);
    for (const char* unit : kUnits) EXPECT_FALSE(fs::exists(staged.unit(unit))) << unit;
    leftovers.expectGone(staged);
    const Value policy = Value::parse(twk::test::slurp(staged.policy()));
    EXPECT_EQ(policy["clients"]["uids"], (Value{7, "1234"}));
    EXPECT_EQ(policy["clients"]["executables"], (Value{"/opt/other/bin/tarnwick"}));
    EXPECT_EQ(policy["apply"], "none");
}

}  // namespace
