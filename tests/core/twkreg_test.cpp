// The account record: its files, the sign-up, and the update from the service double.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "ServiceDoubleEnvironment.hpp"
#include "core/TWKReg.hpp"
#include "platform/notifications.hpp"
#include "test_files.hpp"

namespace {

using platform::Value;
using twk::test::serviceDouble;
namespace sfs = std::filesystem;

// Holds the result of one asynchronous request. The callback may run on another thread, so the
// count and the error are written under the mutex. The count never goes back to 0, so each request
// needs a fresh Outcome; a reused one would let wait() return at once with the old result.
struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    platform::ErrorPtr error;
    // The returned function captures this, so the Outcome must stay alive and in place until the
    // request has answered.
    TWKReg::Callback callback() {
        return [this](platform::ErrorPtr e) {
            std::lock_guard g(mutex);
            ++calls;
            error = std::move(e);
            cv.notify_all();
        };
    }
    // The condition is the count, not the wake-up itself, so a callback that ran before wait() was
    // entered still counts. Returns false if no answer has come after 60 seconds, which turns a
    // lost callback into a failed assertion instead of a hang.
    bool wait() {
        std::unique_lock l(mutex);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return calls > 0; });
    }
};

// Finds files set aside under the given name plus ".corrupt-" and some suffix; the suffix itself
// is not checked. The directory order is unspecified, so callers compare the number of entries or
// look at a single one.
std::vector<sfs::path> movedAside(const sfs::path& folder, const std::string& name) {
    std::vector<sfs::path> out;
    for (const auto& e : sfs::directory_iterator(folder))
        if (e.path().filename().string().starts_with(name + ".corrupt-")) out.push_back(e.path());
    return out;
}

// The linked account id is a string here, while the accessor test expects the number 42 from it.
// The other tests that load this record recognise it by its regcode "ABC".
const char* kRecord = R"({"regcode": "ABC", "hash": "h", "account_num_b36": "lfls", "linked_kez_account_id": "42"})";

}  // namespace

TEST(TWKReg, LoadingFromDisk) {
    serviceDouble().reset();
    {
        twk::test::TempDir dir("reg");
        TWKReg reg(dir.path());
        platform::ErrorPtr error;
        // The folder exists but holds no registration.json, which has its own code, 20019, apart
        // from the codes for unusable content below.
        EXPECT_FALSE(reg.loadFromDiskRetErr(&error));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, 20019);
    }
    {
        // Not an object: the record in memory stays, the file is kept aside.
        twk::test::TempDir dir("reg");
        TWKReg reg(dir.path());
        twk::test::put(dir.path() / "registration.json", kRecord);
        // A good load comes first so that there is a record in memory for the bad file to leave
        // untouched.
        ASSERT_TRUE(reg.loadFromDiskRetErr());
        twk::test::put(dir.path() / "registration.json", "[1, 2]");
        platform::ErrorPtr error;
        EXPECT_FALSE(reg.loadFromDiskRetErr(&error));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, 20016);
        EXPECT_EQ(reg.regcode(), "ABC");
        // The bad file is moved, not copied: it is gone under its own name, and its exact text is
        // found under the new one.
        EXPECT_FALSE(sfs::exists(dir.path() / "registration.json"));
        auto aside = movedAside(dir.path(), "registration.json");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(twk::test::slurp(aside[0]), "[1, 2]");
        // Not JSON: the parse error, the file kept aside likewise.
        twk::test::put(dir.path() / "registration.json", "{oops");
        EXPECT_FALSE(reg.loadFromDiskRetErr(&error));
        EXPECT_EQ(error->code, 3840);
        // Two files now, so setting the second one aside must not overwrite the first, even though
        // both happen within moments of each other.
        EXPECT_EQ(movedAside(dir.path(), "registration.json").size(), 2u);
    }
    // Each case pairs a good registration.json with one state of devices.json. ok is the result of
    // the load, aside tells whether devices.json is moved away, and list is what devices() then
    // returns. The two bad forms differ: valid JSON of the wrong type is set aside but the load
    // still succeeds, while text that is not JSON also makes it fail with 3840.
    struct Case {
        const char* name;
        const char* devices;
        bool ok;
        bool aside;
        std::optional<Value> list;
    } cases[] = {
        {"devices an array", R"([{"udid": "U", "gone": null}])", true, false, Value::array({{{"udid", "U"}, {"gone", nullptr}}})},
        {"devices an object", R"({"udid": "U"})", true, true, std::nullopt},
        {"devices not JSON", "nope", false, true, std::nullopt},
        {"no devices", nullptr, true, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        twk::test::TempDir dir("reg");
        TWKReg reg(dir.path());
        twk::test::put(dir.path() / "registration.json", kRecord);
        // A null pointer leaves devices.json out altogether, which is no error: the load succeeds
        // without a device list.
        if (c.devices) twk::test::put(dir.path() / "devices.json", c.devices);
        platform::ErrorPtr error;
        EXPECT_EQ(reg.loadFromDiskRetErr(&error), c.ok);
        if (!c.ok) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->code, 3840);
        }
        // Checked for the failing case too: the registration is taken over and dated even when the
        // device list makes the load return false.
        EXPECT_EQ(reg.regcode(), "ABC");
        EXPECT_TRUE(reg.dateUpdatedFromDisk().has_value());
        EXPECT_EQ(reg.devices(), c.list);
        EXPECT_EQ(movedAside(dir.path(), "devices.json").size(), c.aside ? 1u : 0u);
    }
}

TEST(TWKReg, AccessorsAndWriting) {
    twk::test::TempDir dir("reg");
    TWKReg reg(dir.path());
    EXPECT_FALSE(reg.vpnAccountName().has_value());
    platform::ErrorPtr error;
    // With no record loaded, writing fails with 20017 and must not leave an empty or partial file
    // behind.
    EXPECT_FALSE(reg.writeToDiskRetErr(&error));
    EXPECT_EQ(error->code, 20017);
    EXPECT_TRUE(sfs::is_empty(dir.path()));

    twk::test::put(dir.path() / "registration.json", kRecord);
    twk::test::put(dir.path() / "devices.json", R"([{"udid": "U", "gone": null}])");
    ASSERT_TRUE(reg.loadFromDiskRetErr());
    // The file has "42" as a string; the accessor converts it to a number.
    EXPECT_EQ(reg.linkedKezAccountID(), 42);
    EXPECT_EQ(reg.codeHash(), "h");
    // The name is built from account_num_b36, "lfls", and a fixed host part. Without that number
    // there is no name, as the second record below shows.
    EXPECT_EQ(reg.vpnAccountName(), "lfls@tarnwick.test");
    EXPECT_FALSE(reg.linkedKezAccountEmail().has_value());
    // The streamed message is evaluated only when the assertion fails, so the error is not
    // dereferenced after a successful write.
    ASSERT_TRUE(reg.writeToDiskRetErr(&error)) << error->localizedDescription();
    EXPECT_EQ(twk::test::modeOf(dir.path() / "registration.json"), 0600u);
    EXPECT_EQ(twk::test::modeOf(dir.path() / "devices.json"), 0600u);
    // The null member is dropped on writing: {"udid": "U", "gone": null} in memory becomes
    // {"udid": "U"} on disk. A file that does not parse becomes an empty Value and fails the
    // comparison.
    EXPECT_EQ(platform::json::parse(twk::test::slurp(dir.path() / "devices.json"), nullptr).value_or(Value()),
              Value::array({{{"udid", "U"}}}));

    twk::test::TempDir other("reg");
    TWKReg noNumber(other.path());
    twk::test::put(other.path() / "registration.json", R"({"regcode": "X"})");
    ASSERT_TRUE(noNumber.loadFromDiskRetErr());
    EXPECT_FALSE(noNumber.vpnAccountName().has_value());
    EXPECT_FALSE(noNumber.linkedKezAccountID().has_value());

    // No support folder: ENOENT, and nothing in the working directory.
    const auto cwdBefore = std::distance(sfs::directory_iterator(sfs::current_path()), {});
    // The braces matter: with parentheses, this line would declare a function instead of an
    // object.
    TWKReg none{sfs::path()};
    EXPECT_FALSE(none.loadFromDiskRetErr(&error));
    EXPECT_EQ(error->domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(error->code, ENOENT);
    EXPECT_FALSE(none.writeToDiskRetErr(&error));
    EXPECT_EQ(error->code, ENOENT);
    EXPECT_EQ(std::distance(sfs::directory_iterator(sfs::current_path()), {}), cwdBefore);
    EXPECT_FALSE(sfs::exists("registration.json"));
}

TEST(TWKReg, SignUpDispositions) {
    twk::test::TempDir dir("reg");
    TWKReg reg(dir.path());
    // Dispositions 1 and 7 both count as success, and a missing disposition is treated like 0. The
    // codes do not follow the dispositions in order: 4 gives 20088 and 5 gives 20087. A non-empty
    // errors list wins over a disposition of 1 and puts the list into the description.
    struct Case {
        const char* name;
        std::optional<Value> reply;  // none: a dropped connection
        int64_t code;                // 0: success
        std::string description;
    } cases[] = {
        {"disposition 0", Value{{"errors", Value::array()}, {"disposition", 0}}, 20084, ""},
        {"no disposition", Value{{"errors", Value::array()}}, 20084, ""},
        {"disposition 1", Value{{"errors", Value::array()}, {"disposition", 1}}, 0, ""},
        {"disposition 2", Value{{"errors", Value::array()}, {"disposition", 2}}, 20085, ""},
        {"disposition 3", Value{{"errors", Value::array()}, {"disposition", 3}}, 20086, ""},
        {"disposition 4", Value{{"errors", Value::array()}, {"disposition", 4}}, 20088, ""},
        {"disposition 5", Value{{"errors", Value::array()}, {"disposition", 5}}, 20087, ""},
        {"disposition 7", Value{{"errors", Value::array()}, {"disposition", 7}}, 0, ""},
        {"errors", Value{{"errors", {"x"}}, {"disposition", 1}}, 20082, R"(pq_error: ["x"])"},
        {"dropped", std::nullopt, platform::kURLErrorNetworkConnectionLost, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left in the double, so that recorded[0] below belongs to
        // this case.
        serviceDouble().reset();
        twk::service::Fault f;
        f.endpoint = "create-account";
        if (c.reply) {
            f.jsonBody = *c.reply;
        } else {
            f.drop = true;
            f.count = 0;
        }
        serviceDouble().addFault(f);
        Outcome outcome;
        reg.createAccountWithEmail("s@example.org", "S", "T", "fr", true, outcome.callback());
        ASSERT_TRUE(outcome.wait());
        if (c.code == 0) {
            EXPECT_EQ(outcome.error, nullptr);
        } else {
            ASSERT_NE(outcome.error, nullptr);
            EXPECT_EQ(outcome.error->code, c.code);
            if (!c.description.empty()) {
                EXPECT_EQ(outcome.error->localizedDescription(), c.description);
            }
        }
        auto recorded = serviceDouble().requestsTo("create-account");
        ASSERT_FALSE(recorded.empty());
        const Value& body = recorded[0].json;
        std::set<std::string> keys;
        for (auto it = body.begin(); it != body.end(); ++it) keys.insert(it.key());
        // Comparing the whole set makes an extra key fail as well as a missing one.
        EXPECT_EQ(keys, (std::set<std::string>{"email", "first", "last", "icc", "udid", "resend", "platform", "date"}));
        EXPECT_EQ(body["platform"], "mac");
        EXPECT_EQ(body["email"], "s@example.org");
        EXPECT_EQ(body["resend"], true);
        EXPECT_FALSE(body["udid"].get<std::string>().empty());
        // Even a successful sign-up leaves the record empty, which is also why one TWKReg can
        // serve all the cases.
        EXPECT_FALSE(reg.dict().has_value());
    }
}

// One TWKReg goes through all the phases, and each relies on the state left by the one before: the
// failing updates need the good record to compare with, and the reloads need its regcode. Phases
// cannot be reordered on their own.
TEST(TWKReg, UpdateFromTheService) {
    serviceDouble().reset();
    twk::test::TempDir dir("reg");
    TWKReg reg(dir.path());
    Outcome signup;
    reg.createAccountWithEmail("u@example.org", "U", "V", "de", false, signup.callback());
    ASSERT_TRUE(signup.wait());
    ASSERT_EQ(signup.error, nullptr);
    // The sign-up callback hands over only an error, so the code has to be read from the message
    // the double would have sent.
    const std::optional<std::string> code = serviceDouble().regcodeFromOutbox("u@example.org");
    ASSERT_TRUE(code.has_value());

    std::mutex m;
    std::vector<std::string> changes;
    std::vector<platform::Token> tokens;
    for (const char* key : {"regcode", "dict", "devices", "dateUpdatedFromServer", "dateFailedToUpdateFromServer"}) {
        // key is captured by value because the loop variable is gone by the time the observer
        // runs; the mutex and the list outlive the loop and are captured by reference.
        tokens.push_back(reg.addObserver(key, 0, "", [&, key](const platform::KeyValueChange&) {
            std::lock_guard g(m);
            changes.push_back(key);
        }));
    }
    std::atomic<int> posted{0};
    auto note = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(kTWKRegUpdatedNotification), &reg, nullptr, [&](const platform::Notification&) { ++posted; });

    Outcome update;
    reg.loadFromServerWithRegcode(*code, update.callback());
    ASSERT_TRUE(update.wait());
    // As a failed assertion is the only case that evaluates the message, the null error of a good
    // update is not dereferenced.
    ASSERT_EQ(update.error, nullptr) << update.error->localizedDescription();
    EXPECT_EQ(reg.regcode(), *code);
    EXPECT_EQ(reg.accountNumB36(), serviceDouble().account(*code)->at("account_num_b36"));
    EXPECT_TRUE(reg.dateUpdatedFromServer().has_value());
    EXPECT_FALSE(reg.dateFailedToUpdateFromServer().has_value());
    ASSERT_TRUE(reg.devices().has_value());
    EXPECT_EQ(reg.devices()->size(), 1u);
    // Read right after the callback has answered, so the notification must have been posted by
    // then.
    EXPECT_EQ(posted.load(), 1);
    {
        std::lock_guard g(m);
        // The exact list fixes both the order and the number of changes: one each, with the date
        // last, so an observer of the date finds the new record in place. The failure date did not
        // change and is not announced.
        EXPECT_EQ(changes, (std::vector<std::string>{"regcode", "dict", "devices", "dateUpdatedFromServer"}));
        changes.clear();
    }
    EXPECT_EQ(twk::test::modeOf(dir.path() / "registration.json"), 0600u);
    const std::string fileBefore = twk::test::slurp(dir.path() / "registration.json");
    EXPECT_NE(fileBefore.find(*code), std::string::npos);
    auto recorded = serviceDouble().requestsTo("get-account");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].json["regcode"], *code);
    EXPECT_TRUE(recorded[0].json.contains("date"));

    // An unknown credential: 20082, the record and its file unchanged.
    const std::optional<Value> dictBefore = reg.dict();
    Outcome wrong;
    reg.loadFromServerWithRegcode(std::string("WRONG"), wrong.callback());
    ASSERT_TRUE(wrong.wait());
    ASSERT_NE(wrong.error, nullptr);
    EXPECT_EQ(wrong.error->code, 20082);
    EXPECT_EQ(wrong.error->localizedDescription(), "pq_error: unknown account");
    EXPECT_TRUE(reg.dateFailedToUpdateFromServer().has_value());
    EXPECT_EQ(reg.dict(), dictBefore);
    EXPECT_EQ(twk::test::slurp(dir.path() / "registration.json"), fileBefore);
    // A failed update posts the notification too, so the count goes from 1 to 2, although the only
    // property that changes is the failure date.
    EXPECT_EQ(posted.load(), 2);
    {
        std::lock_guard g(m);
        EXPECT_EQ(changes, (std::vector<std::string>{"dateFailedToUpdateFromServer"}));
    }

    // A reply without an account.
    twk::service::Fault noAccount;
    noAccount.endpoint = "get-account";
    noAccount.jsonBody = Value{{"errors", Value::array()}};
    serviceDouble().addFault(noAccount);
    Outcome insane;
    // Takes no code, so it relies on the one kept from the good update. The reply has an empty
    // errors list, so the missing account is what fails, with 20018 rather than 20082.
    reg.reloadFromServerWithCB(insane.callback());
    ASSERT_TRUE(insane.wait());
    ASSERT_NE(insane.error, nullptr);
    EXPECT_EQ(insane.error->code, 20018);
    EXPECT_EQ(reg.dict(), dictBefore);

    // No credential: 20021, nothing sent.
    serviceDouble().clearRequests();
    Outcome none;
    reg.loadFromServerWithRegcode(std::nullopt, none.callback());
    ASSERT_TRUE(none.wait());
    EXPECT_EQ(none.error->code, 20021);
    EXPECT_TRUE(serviceDouble().requests().empty());

    // Busy while a delayed update is in flight.
    twk::service::Fault slow;
    slow.endpoint = "get-account";
    slow.delaySeconds = 0.3;
    serviceDouble().addFault(slow);
    EXPECT_FALSE(reg.busySyncing());
    Outcome delayed;
    reg.reloadFromServerWithCB(delayed.callback());
    // Checked straight after the call, so the flag must be set before reloadFromServerWithCB
    // returns; the delayed reply keeps the update open long enough to see it. It must be down
    // again once the callback has answered.
    EXPECT_TRUE(reg.busySyncing());
    ASSERT_TRUE(delayed.wait());
    EXPECT_EQ(delayed.error, nullptr);
    EXPECT_FALSE(reg.busySyncing());
}
