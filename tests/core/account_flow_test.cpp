// A new user's whole path against the service double, with real files.
#include <gtest/gtest.h>

#include <atomic>

#include "ServiceDoubleEnvironment.hpp"
#include "core/TWKPrefs.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyPasswords.hpp"
#include "core/TWKProxyServer.hpp"
#include "core/TWKReg.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/keychain.hpp"
#include "test_files.hpp"

namespace {

using platform::Value;
using twk::test::serviceDouble;

// Collects the result of one request. The callback keeps a pointer to this object, so the Outcome
// must outlive the request, and since calls is never reset, each request needs a new one.
struct Outcome {
    std::atomic<int> calls{0};
    platform::ErrorPtr error;
    TWKSyncing::Callback callback() {
        return [this](platform::ErrorPtr e) {
            // Stored before the count goes up, so a waiter that sees the count also sees the
            // error, even if the callback ran on another thread.
            error = std::move(e);
            ++calls;
            platform::dispatch::mainQueue()->async([] {});  // wakes a pumping main thread
        };
    }
    bool wait() { return platform::dispatch::pumpMainUntil([&] { return calls.load() > 0; }, 60); }
};

constexpr char kUserUUID[] = "0B5E7A52-3C7D-4D0A-8E1F-2A3B4C5D6E7F";

}  // namespace

// Each step needs the result of the one before, so the waits and errors are asserted and the test
// stops at the first failure.
TEST(AccountFlow, SignUpUpdateSynchroniseAndRestoreElsewhere) {
    // Clears what earlier tests left in the double, which all tests in the process share.
    serviceDouble().reset();
    TWKReg& reg = TWKReg::sharedReg();

    Outcome signup;
    reg.createAccountWithEmail("new@example.org", "New", "User", "fr", false, signup.callback());
    ASSERT_TRUE(signup.wait());
    ASSERT_EQ(signup.error, nullptr);
    // The code is taken from the double's outbox, as a user would take it from the message, and is
    // then handed back to load the account.
    const std::optional<std::string> code = serviceDouble().regcodeFromOutbox("new@example.org");
    ASSERT_TRUE(code.has_value());

    Outcome update;
    reg.loadFromServerWithRegcode(*code, update.callback());
    ASSERT_TRUE(update.wait());
    ASSERT_EQ(update.error, nullptr);
    EXPECT_EQ(reg.regcode(), *code);

    twk::test::TempDir first("flow");
    TWKProxyCollection store(first.path());
    Outcome download;
    store.syncWithRegcode(reg.regcode(), download.callback());
    ASSERT_TRUE(download.wait());
    ASSERT_EQ(download.error, nullptr);
    // The three proxies come from the service. With the user's own added, later counts must be 4.
    ASSERT_EQ(store.proxies()->size(), 3u);

    // A user HTTP proxy with a password; cloud sync on; queue and synchronise.
    Value user = {{"proxyType", 4},
                  {"UUID", kUserUUID},
                  {"displayName", "office"},
                  {"hostname", "proxy.office.example"},
                  {"services",
                   Value::array({{{"serviceType", 1},
                                  {"configDict", {{"HTTPEnable", true}, {"HTTPPort", 8080}, {"HTTPPW", "pa55"}}}}})}};
    store.addProxy(TWKProxyServer::initWithJSONDict(user), false);
    store.renumberProxyOrder();
    ASSERT_TRUE(store.writeToDiskRetErr());
    platform::Defaults::standard().setBool(kTWKPrefsSyncEnabled, true);
    bool needed = false;
    ASSERT_TRUE(store.queueSyncUpdateIfNeededRetWasNeeded(&needed));
    ASSERT_TRUE(needed);
    // Drops the requests of sign-up and first download, so the list below holds this
    // synchronisation alone.
    serviceDouble().clearRequests();
    Outcome sync;
    store.syncWithRegcode(reg.regcode(), sync.callback());
    ASSERT_TRUE(sync.wait());
    ASSERT_EQ(sync.error, nullptr);
    std::vector<std::string> sent;
    for (const auto& r : serviceDouble().requests()) sent.push_back(r.endpoint());
    // The order matters: the upload goes first, so the list fetched afterwards already includes
    // the new proxy and the store keeps all four.
    EXPECT_EQ(sent, (std::vector<std::string>{"set-proxies", "get-proxies"}));
    EXPECT_EQ(serviceDouble().requestsTo("get-proxies")[0].json["tarnwick_only"], false);
    EXPECT_EQ(store.proxies()->size(), 4u);
    // A successful upload uses up the queued file and leaves a record of what was sent.
    EXPECT_FALSE(std::filesystem::exists(store.proxiesToBeSentArchivePath()));
    EXPECT_TRUE(std::filesystem::exists(store.proxiesLastSentArchivePath()));

    // Another machine: a fresh folder and a fresh keychain, the same credential.
    auto freshKeychain = platform::keychain::makeMemoryStore();
    // Replaced before the second store synchronises, so the password saved on the first machine is
    // out of reach and can only come from the service.
    platform::keychain::setDefaultStore(freshKeychain);
    twk::test::TempDir second("flow");
    TWKProxyCollection elsewhere(second.path());
    // Shows that nothing was carried over on disk, so whatever is found after the restore was
    // downloaded.
    ASSERT_TRUE(elsewhere.proxies()->empty());
    Outcome restore;
    elsewhere.syncWithRegcode(reg.regcode(), restore.callback());
    ASSERT_TRUE(restore.wait());
    ASSERT_EQ(restore.error, nullptr);
    auto restored = elsewhere.proxyWithUUID(kUserUUID);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->displayName(), "office");
    const Value dict = restored->JSONDict();
    EXPECT_EQ(dict["services"][0]["configDict"]["HTTPPW"], "pa55");
    EXPECT_EQ(elsewhere.proxies()->size(), 4u);
    ASSERT_TRUE(elsewhere.writeToDiskRetErr());
    const std::string file = twk::test::slurp(elsewhere.proxiesArchivePath());
    // Secrets must stay out of the archive. The search for the display name on the next line shows
    // that the file was really written, since an empty one would pass this check too.
    EXPECT_EQ(file.find("pa55"), std::string::npos);
    EXPECT_NE(file.find("office"), std::string::npos);
    // The keychain entry is addressed by the proxy's UUID, the service type 1 and the
    // configuration key, the same three values as in the user's proxy above.
    const std::string account = TWKProxyPasswords::accountForEntry(kUserUUID, 1, "HTTPPW");
    auto item = freshKeychain->findGeneric({std::string(kTWKProxyPasswordsKeychainService), account});
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->secret, "pa55");
}
