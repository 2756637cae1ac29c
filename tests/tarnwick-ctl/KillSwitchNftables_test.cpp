// The kill switch through the real nftables library, in a private network namespace of a thread of its
// own (root only; skipped otherwise).

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/scprefs/KillSwitchFirewall.h"
#include "platform/scprefs/LinuxApplier.h"
#include "platform/scprefs/Nftables.h"
#include "test_files.hpp"

namespace {

namespace sc = platform::scprefs;
using platform::Value;

constexpr const char* kTable = "twk_test_killswitch";

// The real library, with a hook after every script it ran and a way to change the script first. Only
// the thread that made it (the one in the private namespace) reaches the kernel: the applier's watchdog
// runs elsewhere, in the machine's own namespace, and is refused.
class HookedSession : public sc::NftablesSession {
public:
    std::function<std::string(std::string_view)> rewrite;
    std::function<void(sc::NftablesSession&)> afterRun;
    int runs = 0;

    bool run(std::string_view script, std::string* why) override {
        if (!onOwnThread(why)) return false;
        ++runs;
        const std::string text = rewrite ? rewrite(script) : std::string(script);
        const bool ok = real_.run(text, why);
        if (ok && afterRun) afterRun(real_);
        return ok;
    }
    std::optional<Value> listTable(std::string_view family, std::string_view name, std::string* why) override {
        if (!onOwnThread(why)) return std::nullopt;
        return real_.listTable(family, name, why);
    }

private:
    bool onOwnThread(std::string* why) const {
        if (std::this_thread::get_id() == owner_) return true;
        if (why != nullptr) *why = "outside the test's namespace";
        return false;
    }

    sc::LibNftablesSession real_;
    std::thread::id owner_ = std::this_thread::get_id();
};

// Runs body on a new thread in a new network namespace; false when none can be made.
bool inPrivateNetworkNamespace(const std::function<void()>& body) {
    bool made = false;
    std::thread thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        made = true;
        body();
    });
    thread.join();
    return made;
}

class KillSwitchNftablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    }

    std::unique_ptr<sc::LinuxApplier> applier(std::shared_ptr<sc::NftablesSession> session) {
        sc::LinuxApplier::Config config;
        config.tableName = kTable;
        config.isKillSwitchSet = [](const Value& set) { return set.value("UserDefinedName", "") == "KS"; };
        config.resolverFile = dir_.path() / "resolv.conf";
        config.stateFile = dir_.path() / "state.json";
        config.resolverCopy = dir_.path() / "resolv.conf.orig";
        config.nftables = std::move(session);
        config.sharesInitNetworkNamespace = false;
        return std::make_unique<sc::LinuxApplier>(std::move(config));
    }
    static Value tree(bool on) {
        return Value{{"CurrentSet", on ? "/Sets/KS" : "/Sets/S"},
                     {"Sets", {{"KS", {{"UserDefinedName", "KS"}}}, {"S", {{"UserDefinedName", "Automatic"}}}}}};
    }
    static size_t listed(const std::string& family) {
        sc::LibNftablesSession session;
        std::string why;
        auto items = session.listTable(family, kTable, &why);
        EXPECT_TRUE(items.has_value()) << why;
        return items ? items->size() : 0;
    }

    twk::test::TempDir dir_{"killswitch-nft"};
};

// On loads exactly the tables and off removes them; an absent table lists as nothing, and what is not
// an identifier never reaches the library.
TEST_F(KillSwitchNftablesTest, LoadsVerifiesAndRemoves) {
    ASSERT_TRUE(inPrivateNetworkNamespace([&] {
        EXPECT_EQ(listed("inet"), 0u);
        auto session = std::make_shared<HookedSession>();
        auto linux = applier(session);
        platform::ErrorPtr error;
        ASSERT_TRUE(linux->apply(tree(true), &error)) << (error ? error->localizedDescription() : "");
        EXPECT_GT(listed("inet"), 0u);
        EXPECT_GT(listed("arp"), 0u);
        sc::KillSwitchFirewall firewall(std::make_shared<sc::LibNftablesSession>(), kTable);
        std::string why;
        EXPECT_TRUE(firewall.verifyOn(&why)) << why;
        ASSERT_TRUE(linux->apply(tree(false), &error)) << (error ? error->localizedDescription() : "");
        EXPECT_EQ(listed("inet"), 0u);
        EXPECT_EQ(listed("arp"), 0u);
        EXPECT_EQ(session->runs, 2);

        sc::LibNftablesSession raw;
        for (auto [family, name] : {std::pair{"inet", "x; flush ruleset"}, std::pair{"inet x", "t"}, std::pair{"", "t"}}) {
            EXPECT_FALSE(raw.listTable(family, name, &why).has_value()) << family << " " << name;
        }
    })) << "no network namespace";
}

// A text the library refuses fails the apply with the library's own message, and loads nothing.
TEST_F(KillSwitchNftablesTest, RefusedTextFailsWithTheLibrarysMessage) {
    ASSERT_TRUE(inPrivateNetworkNamespace([&] {
        auto session = std::make_shared<HookedSession>();
        session->rewrite = [](std::string_view script) {
            return std::string(script) + "table inet " + kTable + " { chain bad { type filter hook nowhere priority 0; } }\n";
        };
        platform::ErrorPtr error;
        EXPECT_FALSE(applier(session)->apply(tree(true), &error));
        ASSERT_NE(error, nullptr);
        const std::string text = error->localizedDescription();
        EXPECT_NE(text.find("kill switch: nftables: "), std::string::npos) << text;
        EXPECT_NE(text.find("Error"), std::string::npos) << text;
        EXPECT_EQ(session->runs, 1);
        EXPECT_EQ(listed("inet"), 0u);
        EXPECT_EQ(listed("arp"), 0u);
    })) << "no network namespace";
}

// A table that differs after the load (a rule added by someone else) is loaded once more, then fails.
TEST_F(KillSwitchNftablesTest, MismatchAfterLoadReloadsOnceThenFails) {
    ASSERT_TRUE(inPrivateNetworkNamespace([&] {
        auto session = std::make_shared<HookedSession>();
        session->afterRun = [](sc::NftablesSession& real) {
            std::string why;
            EXPECT_TRUE(real.run(std::string("add rule inet ") + kTable + " output accept\n", &why)) << why;
        };
        platform::ErrorPtr error;
        EXPECT_FALSE(applier(session)->apply(tree(true), &error));
        ASSERT_NE(error, nullptr);
        EXPECT_NE(error->localizedDescription().find("kill switch: inet chain output: rules differ"), std::string::npos)
            << error->localizedDescription();
        EXPECT_EQ(session->runs, 2);
    })) << "no network namespace";
}

}  // namespace
