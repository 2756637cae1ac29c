// The keychain contract on the memory store, and TWKKeychain over a store without a Secret Service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/TWKKeychain.hpp"
#include "event_capture.hpp"
#include "keychain_contract.hpp"
#include "platform/keychain.hpp"
#include "quarvel/QVEvent.hpp"

namespace {

namespace kc = platform::keychain;

struct StoreKind {
    const char* name;
    kc::StorePtr (*make)();
};
void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

class KeychainContract : public ::testing::TestWithParam<StoreKind> {};

TEST_P(KeychainContract, HoldsForEveryCase) { twk::test::runKeychainContract(GetParam().make()); }

INSTANTIATE_TEST_SUITE_P(, KeychainContract, ::testing::Values(StoreKind{"Memory", &kc::makeMemoryStore}),
                         [](const ::testing::TestParamInfo<StoreKind>& info) { return std::string(info.param.name); });

// A store whose writes always fail: the Secret Service store with no session bus behind it. This
// program makes no other Secret Service call, so the first failure of the process happens here.
TEST(KeychainContractNoService, AnswersNoOrNoneAndWarnsOnce) {
    const std::string address = std::string("unix:path=") + std::getenv("TMPDIR") + "/no-such-bus";
    ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1), 0);
    kc::setDefaultStore(kc::makeSecretServiceStore());
    TWKKeychain& k = TWKKeychain::sharedKeychain();
    twk::test::EventCapture capture;

    EXPECT_FALSE(k.storePassword("pw", "svc", "acct"));
    EXPECT_EQ(k.passwordForService("svc", "acct"), std::nullopt);
    EXPECT_FALSE(k.storePassword(std::nullopt, "svc", "acct"));
    EXPECT_EQ(k.removeAllPasswordsForService("svc"), 0);
    EXPECT_FALSE(k.setInternetPassword("pw", "host", "user", 80, kTWKKeychainProtocolHTTPProxy));
    EXPECT_EQ(k.inernetPasswordForService("host", "user", 80, kTWKKeychainProtocolHTTPProxy), std::nullopt);
    EXPECT_FALSE(k.removeInternetPasswordForService("host", "user", 80, kTWKKeychainProtocolHTTPProxy));

    int warnings = 0, debugLines = 0;
    for (const QVEventPtr& event : capture.newEvents()) {
        ASSERT_EQ(event->string().rfind("Secret Service unavailable: ", 0), 0u) << event->string();
        EXPECT_GT(event->string().size(), std::string("Secret Service unavailable: ").size());
        if (event->level() == 4) ++warnings;
        if (event->level() == 1) ++debugLines;
    }
    // Only the first failure of the process is a Warning (a repeated run of this test sees none).
    static bool firstRun = true;
    EXPECT_EQ(warnings, firstRun ? 1 : 0);
    EXPECT_GE(debugLines, 6);
    firstRun = false;
    kc::setDefaultStore(nullptr);
}

}  // namespace
