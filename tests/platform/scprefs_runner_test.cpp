/*
 * Starts a small child program through SystemProgramRunner and checks what the child receives, how
 * its exit status is reported, and how a time-out or a refusal shows in the result. These tests
 * share a fixture that skips them when the child program itself does not pass the program check,
 * since they all need it to be runnable. A separate test without the fixture puts tables of text
 * through the address, device name and word validators.
 */
#include "platform/scprefs/ProgramRunner.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/codesign/Policy.h"
#include "platform/durations.hpp"

namespace {

namespace sc = platform::scprefs;

// Only text ended by a newline becomes an element: "a\nb" gives just "a". A last line cut short
// therefore shows up as a missing element in the comparison.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        out.push_back(text.substr(start, end - start));
    }
    return out;
}

class scprefsRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ErrorPtr error;
        if (!platform::codesign::checkProgram(TWK_TASK_CHILD, &error)) {
            GTEST_SKIP() << "the build tree does not pass the program check: " << error->localizedDescription();
        }
    }
    sc::SystemProgramRunner runner_;
};

// The child gets exactly the two variables and descriptors 0-2, and its standard input.
TEST_F(scprefsRunnerTest, ChildSeesTwoVariablesThreeDescriptorsAndItsInput) {
    sc::ProgramResult env = runner_.run({TWK_TASK_CHILD, "--print-env", "PATH", "--print-env", "LC_ALL",
                                         "--print-env", "HOME", "--list-fds"},
                                        std::nullopt);
    EXPECT_TRUE(env.ran);
    EXPECT_EQ(env.status, 1) << "HOME is not passed";
    // The absent HOME prints no line, so the descriptor numbers follow directly after the two
    // values.
    EXPECT_EQ(lines(env.output), (std::vector<std::string>{"/usr/sbin:/usr/bin", "C", "0", "1", "2"}));

    const std::string script = "table inet t\nline two\n";
    sc::ProgramResult cat = runner_.run({TWK_TASK_CHILD, "--cat-stdin"}, script);
    EXPECT_TRUE(cat.ok());
    EXPECT_EQ(cat.output, script);

    sc::ProgramResult failed = runner_.run({TWK_TASK_CHILD, "--exit", "3"}, std::nullopt);
    EXPECT_TRUE(failed.ran);
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.status, 3);
}

// A child that outlives the (scaled) time-out is killed and counts as failed.
TEST_F(scprefsRunnerTest, HungChildIsKilledAndFails) {
    platform::ScopedTimeScale scale(0.02);  // 0.2 s
    // The child would sleep far longer than the scaled wait, so it cannot end by itself first.
    sc::ProgramResult result = runner_.run({TWK_TASK_CHILD, "--sleep", "60"}, std::nullopt);
    EXPECT_FALSE(result.ran);
    EXPECT_FALSE(result.ok());
    EXPECT_NE(result.errorLine.find("timed out"), std::string::npos) << result.errorLine;
}

// Programs that fail the check never run; relative paths and missing files are refused.
TEST_F(scprefsRunnerTest, RefusedProgramsAreFailedRuns) {
    // One name is relative and the other is absolute but missing; run and available have to agree
    // on both.
    for (const std::string program : {"task_child", "/nonexistent/nft"}) {
        sc::ProgramResult result = runner_.run({program}, std::nullopt);
        EXPECT_FALSE(result.ran) << program;
        EXPECT_FALSE(result.errorLine.empty()) << program;
        EXPECT_FALSE(runner_.available(program)) << program;
    }
    EXPECT_TRUE(runner_.available(TWK_TASK_CHILD));
}

TEST(scprefsRunnerValues, CanonicalFormsAndRefusals) {
    // Family 0 takes either kind of address, while AF_INET or AF_INET6 refuses a valid address of
    // the other kind. nullopt stands for a refusal.
    struct Row {
        std::string text;
        int family;
        std::optional<std::string> canonical;
    } rows[] = {
        {"192.0.2.1", 0, "192.0.2.1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", 0, "2001:db8::1"},
        {"2001:db8::1", AF_INET, std::nullopt},
        {"192.0.2.1", AF_INET6, std::nullopt},
        {"8.8.8.8\nnameserver 1.2.3.4", 0, std::nullopt},
        {"-h", 0, std::nullopt},
        {"fe80::1%3", 0, std::nullopt},
        {"2001:db8::/64", 0, std::nullopt},
        {" 192.0.2.1", 0, std::nullopt},
        {"", 0, std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(sc::canonicalIPAddress(row.text, row.family), row.canonical) << row.text;
    for (const char* name : {"eth0", "wlp2s0", "br-1.2_x", "abcdefghijklmno"}) EXPECT_TRUE(sc::isValidDeviceName(name)) << name;
    // The longest accepted name above has 15 characters; the same letters with one more make 16
    // and are refused.
    for (const char* name : {"", ".", "..", "../x", "a/b", "abcdefghijklmnop", "eth0 ", "a\nb"}) {
        EXPECT_FALSE(sc::isValidDeviceName(name)) << name;
    }
    // A word may carry a scope such as %3, which canonicalIPAddress refuses.
    for (const char* word : {"192.0.2.53", "fe80::1%3", "~.", "yes"}) EXPECT_TRUE(sc::isSafeWord(word)) << word;
    for (const char* word : {"", "-h", "a b", "a\nb", "x\x7f"}) EXPECT_FALSE(sc::isSafeWord(word)) << word;
}

}  // namespace
