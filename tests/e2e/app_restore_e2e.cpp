// The built program restores its connection on the next launch: a first launch loads the servers from
// the service double and saves them at quit; a second launch, set to restore "the HTTP proxy of the
// first server", has the real helper store that proxy, and its quit stores the same URL again and
// leaves no proxy enabled. The outer part makes the namespace pair and runs this program again inside
// the client namespace, a PID namespace of its own and a private session bus.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/TWKAppPrefs.hpp"
#include "harness/AppRun.h"
#include "harness/Netns.h"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using twk::e2e::AppWorld;

constexpr double kWait = 60;  // liveness bound for every step

Value readJSON(const fs::path& file) {
    auto bytes = platform::fs::readFile(file);
    if (!bytes) return Value();
    auto value = platform::json::parse(*bytes, nullptr);
    return value ? *value : Value();
}

class AppRestoreE2E : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(world_.start(&why, false)) << why;
    }
    void TearDown() override {
        if (HasFailure()) std::printf("%s\n", world_.describe().c_str());
        world_.stop();
    }

    AppWorld world_{twk::e2e::pumpWait};
};

TEST_F(AppRestoreE2E, RelaunchRestoresTheHTTPProxyAndQuitRestoresTheStore) {
    const std::string serverIP(twk::e2e::kServerAddress);
    const std::string url = fmt::format("tarnwick-proxy://{}/", twk::e2e::kAppFirstServer);
    std::string why;

    // 1. Onboarded with an account: the servers come from the double and are saved at quit.
    ASSERT_TRUE(world_.writeDefaults(Value{{kTWKStateOnboardingState, 2}}));
    {
        auto app = world_.launch("offscreen", &why);
        ASSERT_NE(app, nullptr) << why;
        ASSERT_TRUE(world_.logHas("Loaded proxies from server successfully", kWait)) << app->standardError();
        ASSERT_TRUE(app->terminate());
        const auto status = app->waitForExit(kWait);
        ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << app->standardError();
        EXPECT_EQ(*status, 0) << app->standardError();
        const std::vector<std::string> names = twk::e2e::shortNamesIn(readJSON(world_.proxiesFile()));
        EXPECT_NE(std::find(names.begin(), names.end(), twk::e2e::kAppFirstServer), names.end())
            << fmt::format("{}", fmt::join(names, " "));
        EXPECT_NE(std::find(names.begin(), names.end(), twk::e2e::kAppSecondServer), names.end())
            << fmt::format("{}", fmt::join(names, " "));
    }

    // 2. Set to restore the first server's HTTP proxy: the helper stores it without a click.
    ASSERT_TRUE(world_.updateDefaults(Value{{kTWKPrefsRestoreConnection, true}, {kTWKPrefsRestoreConnectionURL, url}}));
    auto app = world_.launch("offscreen", &why);
    ASSERT_NE(app, nullptr) << why;
    const bool restored = world_.wait()(
        [&] {
            const Value stored = world_.defaults();
            return twk::e2e::storeHasHTTPEnabled(world_.helper().store(), serverIP, twk::e2e::kAppHTTPProxyPort) &&
                   stored.is_object() && stored.value(kTWKPrefsConnMode, Value()) == Value(2);
        },
        kWait);
    ASSERT_TRUE(restored) << "store: " << platform::json::dump(world_.helper().store())
                          << "\ndefaults: " << platform::json::dump(world_.defaults()) << "\n"
                          << app->standardError();
    // The switch has finished (the restored server is the active one) before the quit.
    ASSERT_TRUE(world_.logHas("Proxy changed to", kWait)) << app->standardError();

    // 3. Quit: exit 0, the URL stored again, no HTTP proxy left enabled in the store.
    ASSERT_TRUE(app->terminate());
    const auto status = app->waitForExit(kWait);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << app->standardError();
    EXPECT_EQ(*status, 0) << app->standardError();
    const Value stored = world_.defaults();
    ASSERT_TRUE(stored.is_object()) << platform::json::dump(stored);
    EXPECT_EQ(stored.value(kTWKPrefsRestoreConnectionURL, Value()), Value(url)) << platform::json::dump(stored);
    EXPECT_TRUE(world_.wait()([&] { return !twk::e2e::storeHasHTTPEnabled(world_.helper().store()); }, kWait))
        << platform::json::dump(world_.helper().store());
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string_view mode = argc >= 2 ? argv[1] : "";
    if (mode == "--inner") return twk::e2e::appInnerMain(argc, argv, {"/usr/bin/dbus-run-session", "--"});
    if (mode == "--tests") {
        argv[1] = argv[0];
        int count = argc - 1;
        platform::initProcess("com.dovrekzo.app_restore_e2e");
        ::testing::InitGoogleTest(&count, argv + 1);
        return RUN_ALL_TESTS();
    }
    return twk::e2e::appOuterMain(argc, argv, {"app_restore_e2e", false, {"/usr/bin/dbus-run-session", "--"}});
}
