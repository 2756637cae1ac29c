/*
 * These tests drive the set-app-bundle-path command against real files below a temporary root and
 * check the reply, the stored record and what appBundlePath() returns. A ScopedSystemRoot is in
 * place before each server is built, and the record is then read both from disk and through the
 * server, so the two views must agree. Refused commands must leave an earlier record as it was.
 * The last test stands apart: it calls the argument readers directly on one dictionary of mixed
 * types.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "HelperTestSupport.h"
#include "crossproject_shared/TWKErrors.hpp"
#include "platform/codesign/Policy.h"
#include "platform/fs.hpp"
#include "tarnwick-ctl/TWKCtlArguments.h"
#include "tarnwick-ctl/TWKCtlHelperSide.h"

namespace {

using platform::ErrorPtr;
using platform::Value;

// An unreadable file gives nullopt, which equals no text at all, not even an empty one. The bytes
// are returned untrimmed, so a stray line end would fail a comparison.
std::optional<std::string> readRecord(const std::filesystem::path& file) {
    auto bytes = platform::fs::readFile(file);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// The policy path is looked up at each call, so callers create their ScopedSystemRoot first.
std::shared_ptr<TWKCtlHelperSide> makeServer() {
    return std::make_shared<TWKCtlHelperSide>(platform::codesign::Policy::load(platform::codesign::policyFilePath()));
}

TEST(TWKCtlHelperSideAppBundlePathTest, RecordsOnlyAbsoluteExistingFoldersAndKeepsTheEarlierRecord) {
    // `data` takes the root because absolute paths below it exist only once the row runs. An empty
    // `prepare` means the row needs no files.
    struct Row {
        std::string name;
        std::function<void(const twktest::TempRoot&)> prepare;
        std::function<std::optional<std::string>(const twktest::TempRoot&)> data;  // none: no arguments at all
        int64_t code;
    };
    // Dumping a Value escapes the path, so the row with a line break still yields valid JSON and
    // reaches the path check.
    auto pathArgument = [](std::string path) { return platform::json::dump(Value{{"path", path}}); };
    // A string that is no usable folder path expects illegal_app_bundle_path, while a path that is
    // absent or not a string expects illegal_command_parameters. The long row has a slash plus
    // 4095 letters, 4096 bytes, one over the limit. The last two rows pass a good path and spoil
    // the place where it is stored.
    const std::vector<Row> rows = {
        {"a file, not a folder", [](const twktest::TempRoot& r) { platform::fs::writeFileAtomically(r / "app", "x", 0644); },
         [&](const twktest::TempRoot& r) { return pathArgument((r / "app").string()); },
         TWKErrorCode::illegal_app_bundle_path},
        {"a relative path", [](const twktest::TempRoot& r) { r.makeDir("app"); },
         [&](const twktest::TempRoot&) { return pathArgument("app"); }, TWKErrorCode::illegal_app_bundle_path},
        {"a missing folder", nullptr, [&](const twktest::TempRoot& r) { return pathArgument((r / "gone").string()); },
         TWKErrorCode::illegal_app_bundle_path},
        {"a control character", [](const twktest::TempRoot& r) { r.makeDir("a\nb"); },
         [&](const twktest::TempRoot& r) { return pathArgument((r / "a\nb").string()); },
         TWKErrorCode::illegal_app_bundle_path},
        {"longer than 4095 bytes", nullptr, [&](const twktest::TempRoot&) { return pathArgument("/" + std::string(4095, 'a')); },
         TWKErrorCode::illegal_app_bundle_path},
        {"no path", nullptr, [](const twktest::TempRoot&) { return std::string("{}"); },
         TWKErrorCode::illegal_command_parameters},
        {"no arguments", nullptr, [](const twktest::TempRoot&) { return std::nullopt; },
         TWKErrorCode::illegal_command_parameters},
        {"a number as path", nullptr, [](const twktest::TempRoot&) { return std::string(R"({"path":5})"); },
         TWKErrorCode::illegal_command_parameters},
        {"an array as path", nullptr, [](const twktest::TempRoot&) { return std::string(R"({"path":["/usr"]})"); },
         TWKErrorCode::illegal_command_parameters},
        {"state folder is a regular file",
         [](const twktest::TempRoot& r) {
             r.makeDir("var/lib");
             platform::fs::writeFileAtomically(r / "var/lib/tarnwick", "x", 0644);
         },
         [&](const twktest::TempRoot&) { return pathArgument("/usr"); },
         TWKErrorCode::application_support_directory_not_present},
        {"record is a folder", [](const twktest::TempRoot& r) { r.makeDir("var/lib/tarnwick/tarnwick-app-bundle-path"); },
         [&](const twktest::TempRoot&) { return pathArgument("/usr"); }, TWKErrorCode::unable_to_write_app_bundle_path},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own root, so no record carries over. The scope is declared after the
        // root and therefore ends before it.
        twktest::TempRoot root;
        twktest::ScopedSystemRoot scope(root.path());
        auto server = makeServer();
        const std::filesystem::path record = root / "var/lib/tarnwick/tarnwick-app-bundle-path";
        // Two rows put an obstacle where the state folder or the record belongs. Storing a record
        // first would occupy that place, so they skip it.
        const bool recordPossible = row.code != TWKErrorCode::application_support_directory_not_present &&
                                    row.code != TWKErrorCode::unable_to_write_app_bundle_path;
        if (recordPossible) {
            ErrorPtr error;
            ASSERT_TRUE(server->runCommand("set-app-bundle-path", R"({"path":"/"})", &error).has_value()) << error;
        }
        // Runs after the first record is stored. Calling an empty std::function would throw, hence
        // the test.
        if (row.prepare) row.prepare(root);

        ErrorPtr error;
        EXPECT_FALSE(server->runCommand("set-app-bundle-path", row.data(root), &error).has_value());
        // Must stop here on null, since the next lines dereference the error.
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, kTWKErrorDomain);
        EXPECT_EQ(error->code, row.code);

        if (recordPossible) {
            EXPECT_EQ(readRecord(record), "/");
            EXPECT_EQ(server->appBundlePath(), "/");
        } else if (row.code == TWKErrorCode::unable_to_write_app_bundle_path) {
            // The failed write must neither replace the folder standing at the record's path nor
            // put anything into it.
            EXPECT_TRUE(std::filesystem::is_directory(record));
            EXPECT_TRUE(std::filesystem::is_empty(record));
            // No temporary file is left beside it.
            size_t entries = 0;
            for (const auto& entry : std::filesystem::directory_iterator(record.parent_path())) {
                (void)entry;
                ++entries;
            }
            // The one entry is the folder that `prepare` made.
            EXPECT_EQ(entries, 1u);
        }
    }
}

TEST(TWKCtlHelperSideAppBundlePathTest, RecordIsExactTextThatOutlivesTheServer) {
    twktest::TempRoot root;
    twktest::ScopedSystemRoot scope(root.path());
    // The space and the non-ASCII letter must survive the trip through JSON to the file byte for
    // byte.
    const std::filesystem::path app = root.makeDir("opt/Tarnwick é");
    twktest::LogWatcher watcher;
    {
        auto server = makeServer();
        // Before the first set there is no record, and without its folder nothing is logged.
        EXPECT_EQ(server->appBundlePath(), std::nullopt);
        for (const auto& line : watcher.lines()) EXPECT_FALSE(line.second.starts_with("read err")) << line.second;

        ErrorPtr error;
        auto reply = server->runCommand("set-app-bundle-path", platform::json::dump(Value{{"path", app.string()}}),
                                        &error);
        ASSERT_EQ(error, nullptr) << error;
        // Success is an empty object, distinct from the nullopt of a failure.
        EXPECT_EQ(reply, Value::object());
    }
    const std::filesystem::path record = root / "var/lib/tarnwick/tarnwick-app-bundle-path";
    EXPECT_EQ(readRecord(record), app.string());  // no line end
    struct stat st {};
    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    // The mask drops the file type bits but keeps set-id and sticky bits, so those would fail the
    // comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The first server's block has ended, so this value has to come from the file.
    auto restarted = makeServer();
    EXPECT_EQ(restarted->appBundlePath(), app.string());

    // Read afresh each time: a record removed underneath is gone at once, with a warning.
    std::filesystem::remove(record);
    EXPECT_EQ(restarted->appBundlePath(), std::nullopt);
    EXPECT_TRUE(watcher.waitForLineStartingWith("read err: "));
    bool warned = false;
    for (const auto& [level, text] : watcher.lines()) {
        if (text.starts_with("read err: ")) {
            warned = true;
            EXPECT_EQ(level, 4);
        }
    }
    EXPECT_TRUE(warned);
}

TEST(TWKCtlHelperSideAppBundlePathTest, StateFolderComesFromThePolicy) {
    twktest::TempRoot root;
    twktest::ScopedSystemRoot scope(root.path());
    // Only the path is formed here; the test does not create the folder before the command runs.
    const std::filesystem::path state = root / "elsewhere/state";
    const auto policyFile = root.writePolicy(Value{{"state_dir", state.string()}});
    auto server = std::make_shared<TWKCtlHelperSide>(platform::codesign::Policy::load(policyFile));
    ErrorPtr error;
    ASSERT_TRUE(server->runCommand("set-app-bundle-path", R"({"path":"/usr"})", &error).has_value()) << error;
    EXPECT_EQ(readRecord(state / "tarnwick-app-bundle-path"), "/usr");
    // A record at the place the other tests use would mean the policy's folder was not the only
    // one written.
    EXPECT_FALSE(std::filesystem::exists(root / "var/lib/tarnwick"));
    EXPECT_EQ(server->appBundlePath(), "/usr");
}

TEST(TWKCtlArgumentsTest, WrongTypesReadAsAbsentAndNumbersConvertLeniently) {
    const Value args = {{"text", "abc"},   {"digits", "42"}, {"big", 5000000000LL}, {"flag", true},
                        {"yes", "yes"},    {"real", 2.5},    {"list", Value::array({"a", 1, "b", nullptr})},
                        {"dict", {{"k", 1}}}, {"null", nullptr}};
    EXPECT_EQ(argString(&args, "text"), "abc");
    EXPECT_EQ(argString(&args, "big"), std::nullopt);
    EXPECT_EQ(argString(&args, "list"), std::nullopt);
    EXPECT_EQ(argInt32(&args, "digits"), 42);
    // 5000000000 exceeds the 32-bit maximum of 2147483647. It must read as absent, not wrap to
    // 705032704.
    EXPECT_EQ(argInt32(&args, "big"), std::nullopt);
    EXPECT_EQ(argInt64(&args, "big"), 5000000000LL);
    EXPECT_EQ(argInt64(&args, "text"), std::nullopt);
    EXPECT_EQ(argDouble(&args, "real"), 2.5);
    EXPECT_EQ(argDouble(&args, "digits"), 42.0);
    EXPECT_EQ(argBool(&args, "flag"), true);
    EXPECT_EQ(argBool(&args, "yes"), true);
    EXPECT_EQ(argBool(&args, "dict"), std::nullopt);
    // Elements that are not strings are skipped and the order is kept: "a", 1, "b", null gives
    // "a", "b". Only a value that is no array makes the whole result absent.
    EXPECT_EQ(argStringArray(&args, "list"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(argStringArray(&args, "text"), std::nullopt);
    ASSERT_NE(argDict(&args, "dict"), nullptr);
    EXPECT_EQ(*argDict(&args, "dict"), (Value{{"k", 1}}));
    EXPECT_EQ(argDict(&args, "list"), nullptr);
    // An explicit null reads the same as a missing key.
    EXPECT_EQ(argString(&args, "null"), std::nullopt);
    EXPECT_EQ(argString(&args, "missing"), std::nullopt);
    // No argument dictionary: every argument is absent.
    EXPECT_EQ(argString(nullptr, "text"), std::nullopt);
    EXPECT_EQ(argStringArray(nullptr, "list"), std::nullopt);
    EXPECT_EQ(argDict(nullptr, "dict"), nullptr);
}

}  // namespace
