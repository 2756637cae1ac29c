// The server store's exchange with the service double: download, upload, send queue.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "ServiceDoubleEnvironment.hpp"
#include "core/TWKPrefs.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyServer.hpp"
#include "core/TWKReg.hpp"
#include "core/TWKValueText.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "test_files.hpp"

namespace {

using platform::Value;
using twk::test::serviceDouble;
namespace sfs = std::filesystem;

// Runs a TWKProxyCollection against the service double and checks three things: the requests it
// sent, the files it left in its folder and the error it handed back. A typical test opens a store
// on a temporary folder, plants a queue file, a last-sent file or a fault, starts a call with an
// Outcome's callback and pumps the main queue until that has run. The account sits in the shared
// TWKReg record, which outlives a single test, so the check for a missing account has to run
// before ensureAccount fills it. The double and its request log are shared as well, so tests that
// expect an exact set of requests clear the log first.
constexpr char kUserUUID[] = "6F1C0B9E-5D1A-4C4E-9A43-1B2C3D4E5F60";

// Collects what a store callback delivers. The callback captures this, so an Outcome has to stay
// in scope until its call has arrived; the tests keep it on the stack and wait on it.
struct Outcome {
    std::atomic<int> calls{0};
    platform::ErrorPtr error;
    std::atomic<bool> onMain{false};
    TWKSyncing::Callback callback() {
        return [this](platform::ErrorPtr e) {
            // error is a plain pointer without a lock. It is stored before the atomic count goes
            // up, so whoever sees calls > 0 also sees the finished error and onMain. Counting
            // first would let wait() return too early.
            error = std::move(e);
            onMain = platform::dispatch::isMainThread();
            ++calls;
            platform::dispatch::mainQueue()->async([] {});  // wakes a pumping main thread
        };
    }
    // Pumps the main queue instead of blocking, because the callback runs on the main thread and
    // could not arrive while that thread slept. False means the limit passed without a call.
    bool wait() {
        return platform::dispatch::pumpMainUntil([&] { return calls.load() > 0; }, 60);
    }
};

// The shared record holds an account of the double.
std::string ensureAccount() {
    // An account loaded by an earlier test is reused, so the double is asked for a new one only
    // when the record is empty.
    if (auto code = TWKReg::sharedReg().regcode()) return *code;
    const std::string code = serviceDouble().createAccount("sync@example.org")["regcode"];
    Outcome loaded;
    // createAccount only makes the account in the double. This load is what puts the code into the
    // shared record, where calls given std::nullopt find their credential.
    TWKReg::sharedReg().loadFromServerWithRegcode(code, loaded.callback());
    EXPECT_TRUE(loaded.wait());
    EXPECT_EQ(loaded.error, nullptr);
    return code;
}

// Endpoint names in the order the double recorded them, so a comparison checks the sequence as
// well as the set: upload before download.
std::vector<std::string> endpoints() {
    std::vector<std::string> out;
    for (const auto& r : serviceDouble().requests()) out.push_back(r.endpoint());
    return out;
}

// Finds the siblings named after the file plus ".corrupt-" and some suffix. For
// proxies-sendqueue.json that is proxies-sendqueue.json.corrupt-*. Directory order is unspecified,
// so callers use the count, or the single entry when there is one.
std::vector<sfs::path> movedAside(const sfs::path& file) {
    std::vector<sfs::path> out;
    for (const auto& e : sfs::directory_iterator(file.parent_path()))
        if (e.path().filename().string().starts_with(file.filename().string() + ".corrupt-")) out.push_back(e.path());
    return out;
}

// A user-defined server with a password inside its service's configDict, for checking where that
// password may and may not appear.
Value userServerWithPassword() {
    return {{"proxyType", 4},
            {"UUID", kUserUUID},
            {"displayName", "home"},
            {"hostname", "home.user.example"},
            {"services",
             Value::array({{{"serviceType", 1},
                            {"configDict", {{"HTTPEnable", true}, {"HTTPPort", 3128}, {"HTTPPW", "s3cret"}}}}})}};
}

}  // namespace

// First in the file: the shared record has no account yet.
TEST(ServerSync, NoCredential) {
    serviceDouble().reset();
    // With an account already in the record the expected 20021 cannot occur, so the test skips
    // rather than fails when it runs late.
    if (TWKReg::sharedReg().regcode()) GTEST_SKIP() << "the record already holds an account";
    twk::test::TempDir dir("sync");
    TWKProxyCollection store(dir.path());
    Outcome download;
    store.loadFromServerWithRegcode(std::nullopt, download.callback());
    ASSERT_TRUE(download.wait());
    EXPECT_EQ(download.error->code, 20021);
    EXPECT_TRUE(download.onMain.load());
    Outcome upload;
    store.writeToServerWithRegcode(std::nullopt, upload.callback());
    ASSERT_TRUE(upload.wait());
    EXPECT_EQ(upload.error->code, 20021);
    // Both calls must fail before anything goes out, so the log stays empty after the download and
    // the upload.
    EXPECT_TRUE(serviceDouble().requests().empty());
}

// Crosses four states of the queue file with flags 0 and 1. With flags 0 a download always
// follows. With flags 1 a missing queue sends nothing and a valid one is only uploaded, while a
// corrupt one still leads to a download and an unreadable one does not. A bad queue is moved aside
// under either flag and its content is never sent.
TEST(ServerSync, SendQueueStatesAndFlags) {
    const std::string code = ensureAccount();
    const Value queued = Value::array({{{"proxyType", 1}, {"svrid", "nl1"}, {"enabled", false}, {"order", 0}}});
    enum class Start { None, Valid, Corrupt, Unreadable };
    struct Case {
        const char* name;
        Start start;
        int32_t flags;
        std::vector<std::string> requests;
        bool queueLeft;
        bool lastSentReplaced;
        bool aside;
    } cases[] = {
        {"no queue, flags 0", Start::None, 0, {"get-proxies"}, false, false, false},
        {"no queue, flags 1", Start::None, 1, {}, false, false, false},
        {"valid queue, flags 0", Start::Valid, 0, {"set-proxies", "get-proxies"}, false, true, false},
        {"valid queue, flags 1", Start::Valid, 1, {"set-proxies"}, false, true, false},
        {"corrupt queue, flags 0", Start::Corrupt, 0, {"get-proxies"}, false, false, true},
        {"corrupt queue, flags 1", Start::Corrupt, 1, {"get-proxies"}, false, false, true},
        {"unreadable queue, flags 0", Start::Unreadable, 0, {"get-proxies"}, false, false, true},
        {"unreadable queue, flags 1", Start::Unreadable, 1, {}, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serviceDouble().reset();
        serviceDouble().clearRequests();
        // reset() forgets accounts: put ours back.
        twk::test::TempDir dir("sync");
        TWKProxyCollection store(dir.path());
        const sfs::path queue = store.proxiesToBeSentArchivePath();
        const sfs::path lastSent = store.proxiesLastSentArchivePath();
        // The trailing newline is a marker: an untouched file still reads exactly "[]\n", which
        // shows that the last-sent copy was not rewritten.
        twk::test::put(lastSent, "[]\n");
        switch (c.start) {
            case Start::None: break;
            case Start::Valid: twk::test::put(queue, platform::json::dump(queued)); break;
            case Start::Corrupt: twk::test::put(queue, "{not json"); break;
            // A directory at the queue's path exists but cannot be read as a file. This gives the
            // read failure without relying on permissions, which would not stop a root user.
            case Start::Unreadable: sfs::create_directory(queue); break;
        }
        // The code from before reset() is unknown to the double by now, so the shared record is
        // loaded with a new account before the sync asks for its regcode.
        const std::string newCode = serviceDouble().createAccount("sync@example.org")["regcode"];
        Outcome reload;
        TWKReg::sharedReg().loadFromServerWithRegcode(newCode, reload.callback());
        ASSERT_TRUE(reload.wait());
        // Loading the record talks to the double too. Clearing here leaves only the requests of
        // the sync itself for the comparison.
        serviceDouble().clearRequests();

        Outcome outcome;
        store.syncWithRegcode(TWKReg::sharedReg().regcode(), c.flags, outcome.callback());
        ASSERT_TRUE(outcome.wait());
        // The streamed text is evaluated only when the comparison fails, so the null error of a
        // passing case is not dereferenced.
        EXPECT_EQ(outcome.error, nullptr) << outcome.error->localizedDescription();
        EXPECT_EQ(endpoints(), c.requests);
        EXPECT_EQ(sfs::exists(queue), c.queueLeft);
        if (c.lastSentReplaced) {
            // After an upload the last-sent copy has to match the queued list as a set, while the
            // double must have received exactly that list.
            EXPECT_TRUE(TWKArraysEqualAsSets(
                platform::json::parse(twk::test::slurp(lastSent), nullptr).value_or(Value()), queued));
            EXPECT_EQ(serviceDouble().uploadedProxies(newCode), queued);
        } else {
            EXPECT_EQ(twk::test::slurp(lastSent), "[]\n");
        }
        EXPECT_EQ(movedAside(queue).size(), c.aside ? 1u : 0u);
        const bool downloaded = std::find(c.requests.begin(), c.requests.end(), "get-proxies") != c.requests.end();
        // The double's default reply holds three servers, so the store has 3 after a download and
        // 0 without one. Uploading a queue does not add its entries to the store.
        EXPECT_EQ(store.proxies()->size(), downloaded ? 3u : 0u);
        // busySyncing may drop later than the callback, so the loop waits for it before the store
        // and its folder go away.
        EXPECT_TRUE(platform::dispatch::pumpMainUntil([&] { return !store.busySyncing(); }, 60));
    }
    (void)code;
}

// A refused upload must not lose the pending change: the queue file stays for a later attempt and
// no last-sent copy appears, since that would claim the service has the list.
TEST(ServerSync, FailedUploadKeepsTheQueue) {
    ensureAccount();
    serviceDouble().clearRequests();
    twk::test::TempDir dir("sync");
    TWKProxyCollection store(dir.path());
    twk::test::put(store.proxiesToBeSentArchivePath(), R"([{"proxyType": 1, "svrid": "de1"}])");
    twk::service::Fault refused;
    refused.endpoint = "set-proxies";
    refused.jsonBody = Value{{"errors", {"nope"}}};
    serviceDouble().addFault(refused);
    Outcome outcome;
    store.syncWithRegcode(std::nullopt, 1, outcome.callback());
    ASSERT_TRUE(outcome.wait());
    ASSERT_NE(outcome.error, nullptr);
    EXPECT_EQ(outcome.error->code, 20082);
    // A single error string is shown bare. Two would be shown as a JSON list, as the download test
    // checks.
    EXPECT_EQ(outcome.error->localizedDescription(), "pq_error: nope");
    EXPECT_TRUE(sfs::exists(store.proxiesToBeSentArchivePath()));
    EXPECT_FALSE(sfs::exists(store.proxiesLastSentArchivePath()));
}

// A reply with one server changes nothing and is still no error, while two or more are taken in.
// Errors do not block the list: "x" beside three servers gives 3 servers and code 20082 together.
// A reply with neither key counts as success.
TEST(ServerSync, DownloadMergesListsOfTwoOrMore) {
    ensureAccount();
    const Value own = twk::service::defaultOwnServers();
    struct Case {
        const char* name;
        Value reply;
        size_t servers;
        int64_t code;
        std::string description;
    } cases[] = {
        {"one server", Value{{"errors", Value::array()}, {"proxies", Value::array({own[0]})}}, 0, 0, ""},
        {"two servers", Value{{"errors", Value::array()}, {"proxies", Value::array({own[0], own[1]})}}, 2, 0, ""},
        {"one error beside three", Value{{"errors", {"x"}}, {"proxies", own}}, 3, 20082, "pq_error: x"},
        {"two errors", Value{{"errors", {"x", "y"}}}, 0, 20082, R"(pq_error: ["x","y"])"},
        {"neither", Value::object(), 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        twk::test::TempDir dir("sync");
        TWKProxyCollection store(dir.path());
        twk::service::Fault f;
        f.endpoint = "get-proxies";
        f.jsonBody = c.reply;
        serviceDouble().addFault(f);
        Outcome outcome;
        store.loadFromServerWithRegcode(std::nullopt, outcome.callback());
        ASSERT_TRUE(outcome.wait());
        if (c.code == 0) {
            EXPECT_EQ(outcome.error, nullptr);
        } else {
            ASSERT_NE(outcome.error, nullptr);
            EXPECT_EQ(outcome.error->code, c.code);
            EXPECT_EQ(outcome.error->localizedDescription(), c.description);
        }
        EXPECT_EQ(store.proxies()->size(), c.servers);
    }
    // The body: credential and own-only from the sync switch, no date.
    auto recorded = serviceDouble().requestsTo("get-proxies");
    ASSERT_FALSE(recorded.empty());
    // The whole object is compared, so an extra key such as a date would fail here.
    EXPECT_EQ(recorded.back().json, Value({{"regcode", *TWKReg::sharedReg().regcode()}, {"tarnwick_only", true}}));
}

// Equality ignores order and repeats, so [a, b, a] equals [a, b]. Numbers compare by value, with 1
// equal to 1.0 and true equal to 1. A changed field still counts: order 2 against 3 makes the
// lists differ.
TEST(ServerSync, SetComparison) {
    const Value a = {{"svrid", "de1"}, {"order", 1}, {"enabled", true}};
    const Value b = {{"svrid", "nl1"}, {"order", 2}, {"enabled", false}};
    struct Case {
        const char* name;
        Value left, right;
        bool equal;
    } cases[] = {
        {"same order", Value::array({a, b}), Value::array({a, b}), true},
        {"another order", Value::array({b, a}), Value::array({a, b}), true},
        {"one twice", Value::array({a, b, a}), Value::array({a, b}), true},
        {"1 and 1.0", Value::array({{{"order", 1}}}), Value::array({{{"order", 1.0}}}), true},
        {"true and 1", Value::array({{{"enabled", true}}}), Value::array({{{"enabled", 1}}}), true},
        {"order changed", Value::array({a, b}), Value::array({a, Value{{"svrid", "nl1"}, {"order", 3}, {"enabled", false}}}), false},
        {"one missing", Value::array({a}), Value::array({a, b}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(TWKArraysEqualAsSets(c.left, c.right), c.equal) << c.name;
}

// Walks one store through the states of the last-sent copy: absent, equal and corrupt. Only an
// equal copy lets it skip writing the queue.
TEST(ServerSync, QueueOnlyWhenChangedAndKeepCorruptCopies) {
    twk::test::TempDir dir("sync");
    TWKProxyCollection store(dir.path());
    store.setProxiesFromArrayOfJSONDicts(twk::service::defaultOwnServers(), false);
    store.renumberProxyOrder();
    bool needed = false;
    platform::ErrorPtr error;
    // No last-sent copy: queued.
    ASSERT_TRUE(store.queueSyncUpdateIfNeededRetWasNeeded(&needed, &error));
    EXPECT_TRUE(needed);
    const Value list = store.proxiesAsJSONDictsWithOptions(kTWKProxyServerJSONUploadForm);
    EXPECT_EQ(platform::json::parse(twk::test::slurp(store.proxiesToBeSentArchivePath()), nullptr).value_or(Value()),
              list);
    EXPECT_EQ(twk::test::modeOf(store.proxiesToBeSentArchivePath()), 0600u);
    // The same list in another order, one twice: not needed.
    Value shuffled = Value::array({list[2], list[0], list[1], list[0]});
    twk::test::put(store.proxiesLastSentArchivePath(), platform::json::dump(shuffled));
    // The queue file from the first step has to go, or its absence below could not show that
    // nothing was written.
    sfs::remove(store.proxiesToBeSentArchivePath());
    ASSERT_TRUE(store.queueSyncUpdateIfNeededRetWasNeeded(&needed, &error));
    EXPECT_FALSE(needed);
    EXPECT_FALSE(sfs::exists(store.proxiesToBeSentArchivePath()));
    // A corrupt copy: moved aside and the list queued.
    twk::test::put(store.proxiesLastSentArchivePath(), "{broken");
    // A copy that cannot be parsed gives nothing to compare with, so the list counts as changed
    // and is queued again.
    ASSERT_TRUE(store.queueSyncUpdateIfNeededRetWasNeeded(&needed, &error));
    EXPECT_TRUE(needed);
    EXPECT_TRUE(sfs::exists(store.proxiesToBeSentArchivePath()));
    EXPECT_FALSE(sfs::exists(store.proxiesLastSentArchivePath()));
    ASSERT_EQ(movedAside(store.proxiesLastSentArchivePath()).size(), 1u);
    // The broken content is kept byte for byte under the new name rather than deleted.
    EXPECT_EQ(twk::test::slurp(movedAside(store.proxiesLastSentArchivePath())[0]), "{broken");
    // An existing queue without overwrite: 20083, the file left.
    EXPECT_FALSE(store.queueSyncUpdate(list, false, &error));
    EXPECT_EQ(error->code, 20083);
}

// The queue file carries neither the password nor its key, yet the upload does. The password
// therefore has to be put back on the way out, from the server the store still holds, so that
// server must be in the store when the queue is sent.
TEST(ServerSync, PasswordsStayOutOfTheQueueFile) {
    ensureAccount();
    serviceDouble().clearRequests();
    twk::test::TempDir dir("sync");
    TWKProxyCollection store(dir.path());
    store.addProxy(TWKProxyServer::initWithJSONDict(userServerWithPassword()), false);
    bool needed = false;
    ASSERT_TRUE(store.queueSyncUpdateIfNeededRetWasNeeded(&needed));
    ASSERT_TRUE(needed);
    const std::string file = twk::test::slurp(store.proxiesToBeSentArchivePath());
    EXPECT_EQ(file.find("HTTPPW"), std::string::npos);
    EXPECT_EQ(file.find("s3cret"), std::string::npos);
    Outcome outcome;
    store.syncWithRegcode(std::nullopt, 1, outcome.callback());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.error, nullptr);
    auto sent = serviceDouble().requestsTo("set-proxies");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].json.contains("date"));
    // proxies_json is a string holding JSON text inside the JSON body, so it takes a second parse
    // to reach the list.
    Value list = platform::json::parse(sent[0].json["proxies_json"].get<std::string>(), nullptr).value_or(Value());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["services"][0]["configDict"]["HTTPPW"], "s3cret");
}

TEST(ServerSync, OverlappingDownloadsAnnounceBusyOnceEachWay) {
    ensureAccount();
    twk::test::TempDir dir("sync");
    TWKProxyCollection store(dir.path());
    twk::service::Fault slow;
    slow.endpoint = "get-proxies";
    // The delay keeps the first download open while the second starts, and count 2 makes it cover
    // both. Without an overlap busySyncing could go true, false, true, false.
    slow.delaySeconds = 0.2;
    slow.count = 2;
    serviceDouble().addFault(slow);
    std::vector<bool> seen;
    std::atomic<bool> offMain{false};
    auto token = store.addObserver("busySyncing", 0, "", [&](const platform::KeyValueChange&) {
        // seen has no lock. That works because changes are announced on the main thread, which is
        // also the one pumping, and offMain catches a change from elsewhere.
        if (!platform::dispatch::isMainThread()) offMain = true;
        seen.push_back(store.busySyncing());
    });
    Outcome first, second;
    store.loadFromServerWithRegcode(std::nullopt, first.callback());
    store.loadFromServerWithRegcode(std::nullopt, second.callback());
    ASSERT_TRUE(platform::dispatch::pumpMainUntil(
        [&] { return first.calls > 0 && second.calls > 0 && !store.busySyncing(); }, 60));
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    EXPECT_FALSE(offMain.load());
    // Both downloads bring the same three servers, and the second must not add them again: 3, not
    // 6.
    EXPECT_EQ(store.proxies()->size(), 3u);
}

// A store made with an empty path has nowhere to keep its files. An account is present, so the
// error comes from the missing folder and not from the credential.
TEST(ServerSync, NoFolderAnswersENOENT) {
    ensureAccount();
    serviceDouble().clearRequests();
    TWKProxyCollection store{sfs::path()};
    auto expectENOENT = [](const platform::ErrorPtr& e) {
        // ASSERT_NE returns from this lambda only, so the test goes on to its next check after a
        // null error.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->domain, "NSPOSIXErrorDomain");
        EXPECT_EQ(e->code, ENOENT);
    };
    for (int i = 0; i < 4; ++i) {
        Outcome outcome;
        switch (i) {
            case 0: store.loadFromServerWithRegcode(std::nullopt, outcome.callback()); break;
            case 1: store.writeToServerWithRegcode(std::nullopt, outcome.callback()); break;
            case 2: store.syncWithRegcode(std::nullopt, 0, outcome.callback()); break;
            case 3: store.writeProxiesToServer(Value::array(), std::nullopt, outcome.callback()); break;
        }
        ASSERT_TRUE(outcome.wait());
        expectENOENT(outcome.error);
    }
    platform::ErrorPtr error;
    bool needed = true;
    EXPECT_FALSE(store.queueSyncUpdateIfNeededRetWasNeeded(&needed, &error));
    expectENOENT(error);
    EXPECT_FALSE(store.queueSyncUpdate(Value::array(), true, &error));
    expectENOENT(error);
    EXPECT_TRUE(serviceDouble().requests().empty());
    // An empty folder joined with a file name gives a bare relative name, which would land in the
    // working directory. These checks show that no such file was written.
    EXPECT_FALSE(sfs::exists("proxies-sendqueue.json"));
    EXPECT_FALSE(sfs::exists("proxies-lastsent.json"));
}
