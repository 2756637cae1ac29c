// The built program driven from its tray item, as a panel drives it: the item's exported menu is read
// and clicked over D-Bus (a fake StatusNotifierWatcher on a private bus, a private display), and the
// program connects through the real helper to a real UDP OpenVPN server in the server namespace,
// disconnects, connects again, quits on SIGTERM remembering the connection, reconnects by itself on the
// next launch and quits from its menu. The outer part makes the namespace pair, the PKI and the server
// and runs this program again inside the client namespace and a PID namespace of its own.

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "SniHost.hpp"
#include "UiTest.hpp"
#include "app/TWKAppPrefs.hpp"
#include "harness/AppRun.h"
#include "harness/Netns.h"
#include "platform/process.hpp"
#include "ui/MainQueuePump.hpp"

#ifndef TWK_FAKE_SNI_WATCHER
#error "TWK_FAKE_SNI_WATCHER must be defined"
#endif

// libdbus keeps a buffer of the session-bus connection Qt opens and never closes.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

using platform::Value;
using twk::e2e::AppProcess;
using twk::e2e::AppWorld;
using twk::test::MenuEntry;
using twk::test::SniHost;

constexpr double kWait = 60;         // liveness bound for a step of the program
constexpr double kConnectWait = 60;  // a connection: the helper, OpenVPN and its server

bool qtWait(const std::function<bool()>& done, double seconds) { return twk::test::waitUntil(done, seconds); }

const MenuEntry* findEntry(const std::vector<MenuEntry>& entries, const QString& label) {
    for (const auto& entry : entries) {
        if (entry.label == label) return &entry;
        if (const auto* inner = findEntry(entry.children, label)) return inner;
    }
    return nullptr;
}

std::string labels(const std::vector<MenuEntry>& entries) {
    QStringList out;
    for (const auto& e : entries) {
        QString text = e.type == "separator" ? QString("-") : e.label;
        if (!e.children.empty()) {
            QStringList inner;
            for (const auto& c : e.children) inner << c.label;
            text += " [" + inner.join(", ") + "]";
        }
        out << text;
    }
    return out.join(" | ").toStdString();
}

bool tunAddress() {
    const std::string network(twk::e2e::kTunnelNetwork);
    const std::string prefix = network.substr(0, network.size() - 1);
    const auto addresses = twk::e2e::ipv4Addresses();
    return std::any_of(addresses.begin(), addresses.end(), [&](const std::string& a) { return a.rfind(prefix, 0) == 0; });
}

class AppTrayE2E : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(world_.start(&why, true)) << why;
    }
    void TearDown() override {
        if (HasFailure()) {
            std::printf("menu: %s\nopenvpn: %s\naddresses: %s\n%s\n", labels(entries_).c_str(),
                        fmt::format("{}", fmt::join(twk::e2e::openvpnProcesses(), " ")).c_str(),
                        fmt::format("{}", fmt::join(twk::e2e::ipv4Addresses(), " ")).c_str(),
                        world_.describe().c_str());
        }
        world_.stop();
    }

    // The item of the running program: the first one the watcher lists that is not `old`.
    bool findItem(const QString& old = {}) {
        return qtWait(
            [&] {
                const QStringList items = host_.items().value_or(QStringList());
                for (const QString& candidate : items) {
                    if (candidate != old) {
                        item_ = candidate;
                        return true;
                    }
                }
                return false;
            },
            kWait);
    }

    // Reads the menu until the predicate holds for it.
    bool menuUntil(const std::function<bool(const std::vector<MenuEntry>&)>& done, double seconds = kWait) {
        return qtWait(
            [&] {
                entries_ = host_.menu(item_).value_or(std::vector<MenuEntry>());
                return done(entries_);
            },
            seconds);
    }

    // The first server of "Connect" (after its section header).
    const MenuEntry* firstServer() const {
        const MenuEntry* connect = findEntry(entries_, "Connect");
        if (connect == nullptr) return nullptr;
        for (const auto& child : connect->children) {
            if (child.type != "separator" && child.enabled && !child.label.isEmpty()) return &child;
        }
        return nullptr;
    }

    bool click(const QString& label) {
        const MenuEntry* entry = findEntry(entries_, label);
        return entry != nullptr && host_.click(item_, entry->id);
    }

    static bool connectedLine(const std::vector<MenuEntry>& entries) {
        return !entries.empty() && entries.front().label == "Connected via VPN:";
    }

    static bool oneOpenVPN() { return twk::e2e::openvpnProcesses().size() == 1; }
    static bool noOpenVPN() { return twk::e2e::openvpnProcesses().empty(); }

    void connectFirst() {
        ASSERT_TRUE(menuUntil([&](const auto&) { return firstServer() != nullptr; }));
        const MenuEntry* first = firstServer();
        ASSERT_EQ(first->label, QString(twk::e2e::kAppFirstServer));
        ASSERT_TRUE(host_.click(item_, first->id));
        ASSERT_TRUE(menuUntil(connectedLine, kConnectWait));
        ASSERT_TRUE(qtWait(oneOpenVPN, kWait));
    }

    AppWorld world_{qtWait};
    SniHost host_;
    QString item_;
    std::vector<MenuEntry> entries_;
};

TEST_F(AppTrayE2E, ConnectDisconnectQuitRestoreFromTheTray) {
    const QString first(twk::e2e::kAppFirstServer);
    const QString second(twk::e2e::kAppSecondServer);
    const std::string tunnelPeer = std::string(twk::e2e::kTunnelNetwork).substr(0, std::string(twk::e2e::kTunnelNetwork).size() - 1) + "1";
    std::string why;
    ASSERT_TRUE(world_.writeDefaults(Value{{kTWKStateOnboardingState, 2},
                                           {kTWKPrefsRestoreConnection, true},
                                           {kTWKPrefsStunnelMode, 0},
                                           {kTWKPrefsIPv6Management, 0}}));

    // 1. The item registers; after the first synchronisation "Connect" lists both servers.
    auto app = world_.launch("xcb", &why);
    ASSERT_NE(app, nullptr) << why;
    ASSERT_TRUE(findItem()) << app->standardError();
    ASSERT_TRUE(world_.logHas("Loaded proxies from server successfully", kWait)) << app->standardError();
    // The launch's OpenGL check, made by a child of the program on this display, finds the globe's needs:
    // the globe is not turned off (that line is logged once the log file is set, before the proxies load).
    EXPECT_FALSE(world_.logHas("OpenGL 4.5 not available. Turning off globe view.", 0)) << app->standardError();
    EXPECT_NE(world_.defaults().value("kTWKPrefsKeyConsoleShowGlobe", Value()), Value(false));
    ASSERT_TRUE(menuUntil([&](const auto& entries) {
        const MenuEntry* connect = findEntry(entries, "Connect");
        return connect != nullptr && findEntry(connect->children, first) != nullptr &&
               findEntry(connect->children, second) != nullptr;
    }));
    EXPECT_EQ(entries_.front().label, QString("Direct connection"));

    // 2. The first server: a VPN through the real helper, one openvpn, a tunnel address and a reply
    // through the tunnel.
    ASSERT_NO_FATAL_FAILURE(connectFirst());
    EXPECT_TRUE(findEntry(entries_, first) != nullptr) << labels(entries_);
    EXPECT_TRUE(qtWait(tunAddress, kWait)) << fmt::format("{}", fmt::join(twk::e2e::ipv4Addresses(), " "));
    EXPECT_TRUE(twk::e2e::echoAnswered(tunnelPeer)) << "no echo reply from " << tunnelPeer;

    // 3. "Disconnect": direct again and OpenVPN gone.
    ASSERT_TRUE(click("Disconnect")) << labels(entries_);
    EXPECT_TRUE(menuUntil([](const auto& entries) { return !entries.empty() && entries.front().label == "Direct connection"; }));
    EXPECT_TRUE(qtWait(noOpenVPN, kWait)) << fmt::format("{}", fmt::join(twk::e2e::openvpnProcesses(), " "));

    // 4. Connected again, SIGTERM: exit 0, no openvpn, the connection remembered.
    ASSERT_NO_FATAL_FAILURE(connectFirst());
    ASSERT_TRUE(app->terminate());
    auto status = app->waitForExit(kWait);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << app->standardError();
    EXPECT_EQ(*status, 0) << app->standardError();
    EXPECT_TRUE(qtWait(noOpenVPN, kWait)) << fmt::format("{}", fmt::join(twk::e2e::openvpnProcesses(), " "));
    const Value stored = world_.defaults();
    EXPECT_EQ(stored.value(kTWKPrefsRestoreConnectionURL, Value()),
              Value(fmt::format("tarnwick-vpn://{}/", twk::e2e::kAppFirstServer)))
        << platform::json::dump(stored);

    // 5. The next launch reconnects with no click; "Quit Tarnwick" ends it and OpenVPN with it.
    const QString old = item_;
    app = world_.launch("xcb", &why);
    ASSERT_NE(app, nullptr) << why;
    ASSERT_TRUE(findItem(old)) << app->standardError();
    ASSERT_TRUE(menuUntil(connectedLine, kConnectWait)) << app->standardError();
    EXPECT_TRUE(qtWait(oneOpenVPN, kWait)) << fmt::format("{}", fmt::join(twk::e2e::openvpnProcesses(), " "));
    ASSERT_TRUE(click("Quit Tarnwick")) << labels(entries_);
    status = app->waitForExit(kWait);
    ASSERT_TRUE(status.has_value()) << "still running after \"Quit Tarnwick\"\n" << app->standardError();
    EXPECT_EQ(*status, 0) << app->standardError();
    EXPECT_TRUE(qtWait(noOpenVPN, kWait)) << fmt::format("{}", fmt::join(twk::e2e::openvpnProcesses(), " "));
}

// The tests run inside run-tray.sh: a private display, a private bus and the fake watcher.
const std::vector<std::string> kWrapper{TWK_SOURCE_DIR "/tests/support/ui/run-tray.sh", TWK_FAKE_SNI_WATCHER};

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string_view mode = argc >= 2 ? argv[1] : "";
    if (mode == "--inner") return twk::e2e::appInnerMain(argc, argv, kWrapper);
    if (mode == "--tests") {
        argv[1] = argv[0];
        int count = argc - 1;
        platform::initProcess("com.dovrekzo.app_tray_e2e");
        QCoreApplication app(count, argv + 1);
        ui::MainQueuePump::install();
        ::testing::InitGoogleTest(&count, argv + 1);
        return RUN_ALL_TESTS();
    }
    return twk::e2e::appOuterMain(argc, argv, {"app_tray_e2e", true, kWrapper});
}
