// The server store's download when no service URL is set.
#include <gtest/gtest.h>

#include <atomic>

#include "core/TWKProxyCollection.hpp"
#include "core/TWKReg.hpp"
#include "crossproject_shared/TWKFileManager_TWKAdditions.hpp"
#include "platform/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/keychain.hpp"
#include "test_files.hpp"

TEST(ServerSyncNoBase, DownloadCallsBackOnceWith20022) {
    platform::keychain::setDefaultStore(platform::keychain::makeMemoryStore());
    const auto support = TWKFileManager_TWKAdditions::tarnwickSupportDirectoryUser();
    ASSERT_TRUE(support.has_value());
    ASSERT_TRUE(platform::fs::createDirectories(*support, 0700));
    twk::test::put(*support / "registration.json", R"({"regcode": "ABCDEF"})");
    ASSERT_TRUE(TWKReg::sharedReg().loadFromDiskRetErr());

    twk::test::TempDir dir("sync");
    TWKProxyCollection store(dir.path());
    std::atomic<int> calls{0};
    platform::ErrorPtr error;
    bool onCallingThread = false;
    const auto caller = std::this_thread::get_id();
    store.loadFromServerWithRegcode(std::nullopt, [&](platform::ErrorPtr e) {
        error = e;
        onCallingThread = std::this_thread::get_id() == caller;
        ++calls;
    });
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(onCallingThread);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 20022);
    // The client's own report of the missing base URL only pops the count.
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return !store.busySyncing(); }, 60));
    // One more turn of the client queue and the main queue: still one call.
    auto done = std::make_shared<std::atomic<bool>>(false);
    platform::dispatch::concurrentQueue("QVPQClient_c_q")->async([done] {
        platform::dispatch::mainQueue()->async([done] { *done = true; });
    });
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return done->load(); }, 60));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(store.busySyncing());
}
