// The helper installer: pkexec's exit statuses mapped onto installed / not authorised / failed, the
// exact argument vector (never through a shell), and the installer that is turned off.
#include "platform/helper_installer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;
using platform::ErrorPtr;

// A stand-in for pkexec: writes its argument vector, NUL-separated, to a file and exits as told.
class FakePkexec {
public:
    explicit FakePkexec(const fs::path& dir) : script_(dir / "pkexec"), record_(dir / "argv") {}

    // exitAction is the script's last line, after the arguments are written, so they are on record
    // even when the script kills itself. The quoted "$@" keeps an argument with blanks in one
    // piece. The record path sits in single quotes and must not contain one.
    void install(const std::string& exitAction) {
        twk::test::put(script_, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                                    record_.string() + "'\n" + exitAction + "\n");
        ::chmod(script_.c_str(), 0755);
    }

    const fs::path& path() const { return script_; }

    // nullopt says the script never ran; an empty vector says it ran without arguments, as the
    // redirection creates the file either way.
    std::optional<std::vector<std::string>> arguments() const {
        if (!fs::exists(record_)) return std::nullopt;
        const std::string text = twk::test::slurp(record_);
        std::vector<std::string> out;
        // The script ends each argument with a NUL, which also keeps empty ones apart. For
        // "--label\0x\0" the first pass finds the NUL at 7 and goes on at 8, the second finds it
        // at 9, and start = 10 equals the size and ends the loop.
        for (size_t start = 0; start < text.size();) {
            const size_t end = text.find('\0', start);
            out.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }

private:
    fs::path script_;
    fs::path record_;
};

struct Outcome {
    bool installed = false;
    int authStatus = 0;
    ErrorPtr error;
};

Outcome bless(platform::HelperInstaller& installer, std::string_view label = "com.dovrekzo.tarnwick-ctl") {
    Outcome out;
    // A value no test expects, so a status the installer never wrote would show up, also where 0
    // is expected.
    out.authStatus = 12345;
    out.installed = installer.blessHelperWithLabel(label, &out.authStatus, &out.error);
    return out;
}

TEST(HelperInstaller, ExitStatusesMapOntoTheOutcomes) {
    struct Case {
        const char* exitAction;
        bool installed;
        int authStatus;
        std::optional<int64_t> errorCode;
        const char* description;
    };
    // The statuses 126 and 127 come back in authStatus without an error. The other failures give
    // authStatus 0 and an error whose code is the exit status, or 128 plus the signal number, so
    // SIGKILL gives 137. "kill -KILL $$" makes the script's shell end itself, which the parent
    // sees as a signal and not as an exit status.
    const Case cases[] = {
        {"exit 0", true, 0, std::nullopt, nullptr},
        {"exit 126", false, 126, std::nullopt, nullptr},
        {"exit 127", false, 127, std::nullopt, nullptr},
        {"exit 5", false, 0, 5, "tarnwick-ctl --install exited with status 5"},
        {"exit 2", false, 0, 2, "tarnwick-ctl --install exited with status 2"},
        {"kill -KILL $$", false, 0, 128 + 9, "tarnwick-ctl --install was ended by signal 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exitAction);
        // A new folder per row, so that an argument record found below stems from this row's run.
        twk::test::TempDir dir("installer");
        FakePkexec pkexec(dir.path());
        pkexec.install(c.exitAction);
        platform::PkexecHelperInstaller installer({dir.path() / "prefix", pkexec.path(), {}});
        const Outcome out = bless(installer);
        EXPECT_EQ(out.installed, c.installed);
        EXPECT_EQ(out.authStatus, c.authStatus);
        if (c.errorCode) {
            ASSERT_TRUE(out.error);
            EXPECT_EQ(out.error->domain, platform::kHelperInstallerErrorDomain);
            EXPECT_EQ(out.error->code, *c.errorCode);
            EXPECT_EQ(out.error->localizedDescription(), c.description);
        } else {
            EXPECT_FALSE(out.error) << out.error->localizedDescription();
        }
        EXPECT_TRUE(pkexec.arguments().has_value()) << "pkexec did not run";
    }
}

TEST(HelperInstaller, ArgumentVectorIsExactAndNeverPassesThroughAShell) {
    twk::test::TempDir dir("installer");
    FakePkexec pkexec(dir.path());
    pkexec.install("exit 0");
    // A prefix with a space and a label with shell syntax reach pkexec as single, untouched arguments.
    const fs::path prefix = dir.path() / "my prefix";
    // Appears only if a shell gets to interpret the label and runs its touch command.
    const fs::path marker = dir.path() / "ran";
    const std::string label = "x; touch '" + marker.string() + "' $(id)";
    platform::PkexecHelperInstaller installer({prefix, pkexec.path(), {}});
    EXPECT_EQ(installer.helperProgram(), prefix / "libexec/tarnwick/tarnwick-ctl");
    EXPECT_TRUE(bless(installer, label).installed);
    const std::vector<std::string> expected = {(prefix / "libexec/tarnwick/tarnwick-ctl").string(), "--install",
                                               "--label", label};
    EXPECT_EQ(pkexec.arguments(), expected);
    EXPECT_FALSE(fs::exists(marker));

    // The next run opens the record with >, which empties it, so the earlier arguments do not mix
    // with the new ones.
    pkexec.install("exit 0");
    EXPECT_TRUE(bless(installer).installed);
    const std::vector<std::string> usual = {(prefix / "libexec/tarnwick/tarnwick-ctl").string(), "--install",
                                            "--label", "com.dovrekzo.tarnwick-ctl"};
    EXPECT_EQ(pkexec.arguments(), usual);
}

TEST(HelperInstaller, PkexecThatCannotStartIsNotAuthorisedWithStatusMinusOne) {
    twk::test::TempDir dir("installer");
    // Declared before the installer because the log callback holds a reference to it. The callback
    // copies the text, as a string_view does not own its characters.
    std::vector<std::pair<int32_t, std::string>> lines;
    platform::PkexecHelperInstaller::Options options{
        dir.path(), dir.path() / "missing-pkexec",
        [&](int32_t level, std::string_view text) { lines.emplace_back(level, std::string(text)); }};
    platform::PkexecHelperInstaller installer(options);
    const Outcome out = bless(installer);
    EXPECT_FALSE(out.installed);
    // Sets a start that failed apart from a pkexec that ran and gave 126 or 127.
    EXPECT_EQ(out.authStatus, -1);
    EXPECT_FALSE(out.error);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 4);

    // Present but not executable: the same.
    twk::test::put(dir.path() / "plain", "#!/bin/sh\nexit 0\n");
    ::chmod((dir.path() / "plain").c_str(), 0644);
    // No log callback this time: the same kind of failure that logged a line above must also work
    // without one.
    platform::PkexecHelperInstaller plain({dir.path(), dir.path() / "plain", {}});
    const Outcome plainOut = bless(plain);
    EXPECT_FALSE(plainOut.installed);
    EXPECT_EQ(plainOut.authStatus, -1);
    EXPECT_FALSE(plainOut.error);
}

TEST(HelperInstaller, TurnedOffRunsNothingAndIsNotAuthorised) {
    std::vector<std::pair<int32_t, std::string>> lines;
    platform::NeverHelperInstaller installer(
        [&](int32_t level, std::string_view text) { lines.emplace_back(level, std::string(text)); });
    const Outcome out = bless(installer);
    EXPECT_FALSE(out.installed);
    // The same status as a pkexec that ends with 126, so a caller can treat both alike.
    EXPECT_EQ(out.authStatus, 126);
    EXPECT_FALSE(out.error);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 2);
    EXPECT_EQ(lines[0].second, "Helper installation is turned off (TARNWICK_HELPER_INSTALL=never)");
}

TEST(HelperInstaller, EnvironmentChoosesTheInstaller) {
    const char* before = std::getenv("TARNWICK_HELPER_INSTALL");
    // Copied at once, because setenv may invalidate the pointer getenv returned.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("TARNWICK_HELPER_INSTALL", "never", 1);
    EXPECT_NE(dynamic_cast<platform::NeverHelperInstaller*>(platform::makeDefaultHelperInstaller().get()), nullptr);
    ::setenv("TARNWICK_HELPER_INSTALL", "always", 1);
    EXPECT_NE(dynamic_cast<platform::PkexecHelperInstaller*>(platform::makeDefaultHelperInstaller().get()), nullptr);
    ::unsetenv("TARNWICK_HELPER_INSTALL");
    auto installer = platform::makeDefaultHelperInstaller();
    auto* pkexec = dynamic_cast<platform::PkexecHelperInstaller*>(installer.get());
    ASSERT_NE(pkexec, nullptr);
    EXPECT_EQ(pkexec->helperProgram(), platform::paths::installPrefix() / "libexec/tarnwick/tarnwick-ctl");
    // If it was unset before, the unsetenv above has already restored that.
    if (saved) ::setenv("TARNWICK_HELPER_INSTALL", saved->c_str(), 1);
}

}  // namespace
