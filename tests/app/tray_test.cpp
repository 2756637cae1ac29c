// The tray item as a panel sees it: the StatusNotifierItem's properties and its exported menu, read
// and clicked over D-Bus through the fake watcher, driving the real engine against the scripted helper.
#include <QtWidgets/QSystemTrayIcon>

#include "SniHost.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "app/TWKStatusItem.hpp"
#include "app_support.hpp"

namespace {

using namespace twk::test;
using platform::Value;

// Searches depth first, an entry before its children, and returns the first match or null. The
// pointer refers into the caller's vector, so it is valid only until that vector is assigned
// again.
const MenuEntry* findEntry(const std::vector<MenuEntry>& entries, const QString& label) {
    for (const auto& entry : entries) {
        if (entry.label == label) return &entry;
        if (const auto* inner = findEntry(entry.children, label)) return inner;
    }
    return nullptr;
}

// Lists one level only, leaving out the children. Separators become "-", so one list comparison
// checks the order and the grouping together.
QStringList labels(const std::vector<MenuEntry>& entries) {
    QStringList out;
    for (const auto& e : entries) out << (e.type == "separator" ? QString("-") : e.label);
    return out;
}

class TrayAppTest : public AppTest {
protected:
    // The main queue is drained while the delegate still exists, so blocks that refer to it run
    // before it goes. The delegate goes before the base fixture is torn down, because it was built
    // from that fixture's environment.
    void TearDown() override {
        platform::dispatch::drainMain();
        mine_.reset();
        AppTest::TearDown();
    }
    std::unique_ptr<TWKMAppDelegate> mine_;
};

TEST_F(TrayAppTest, PanelReadsTheMenuAndConnects) {
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    platform::Defaults& d = platform::Defaults::standard();
    // The values the test depends on are set explicitly over the registered defaults. The HTTP
    // proxy mode is what later puts the check mark on "HTTP Proxy".
    d.registerDefaults(TWKAppDefaultDefaults());
    d.setInteger(kTWKPrefsIPv6Management, 1);
    d.setInteger(kTWKPrefsStunnelMode, 0);
    d.setBool(kTWKPrefsKillSwitch, false);
    d.setInteger(kTWKPrefsConnMode, TWKConnModeHTTPProxy);
    ASSERT_TRUE(startHelper());
    makeCenter();
    std::atomic<bool> loaded{false};
    // The callback ignores its error, so the wait below proves only that loading has finished, not
    // that it succeeded.
    center_->loadWithCB([&](platform::ErrorPtr) { loaded = true; });
    ASSERT_TRUE(pumpUntil([&] { return loaded.load(); }));
    makeAccount();
    // The short name is the label sought in the menu, and the IP address returns in the status fed
    // to the centre near the end.
    TWKProxyServerPtr de1 = TWKProxyServer::initWithJSONDict(
        Value{{"proxyType", 1}, {"shortName", "de1"}, {"hostname", "de1.tarnwick.test"}, {"IP", "192.0.2.11"}, {"serviceTypes", 7}});
    TWKProxyCollection::sharedProxyCollection().addProxy(de1, false);

    mine_ = std::make_unique<TWKMAppDelegate>(environment());
    mine_->updateForStatusItemInstallOrRemove();
    ASSERT_NE(mine_->statusItem(), nullptr);

    SniHost host;
    QStringList items;
    // The item appears on the bus some time after it is installed, so the host is polled. A failed
    // read counts as an empty list and is simply tried again.
    ASSERT_TRUE(pumpUntil([&] {
        items = host.items().value_or(QStringList());
        return !items.isEmpty();
    }));
    const QString item = items.first();
    const auto toolTip = host.itemProperty(item, "ToolTip");
    ASSERT_TRUE(toolTip);
    const auto pixmaps = host.itemProperty(item, "IconPixmap");
    ASSERT_TRUE(pixmaps);

    std::vector<MenuEntry> entries;
    // The result is kept outside the lambda, so the checks below use the very menu that satisfied
    // the wait, and a timeout can print the last one read.
    ASSERT_TRUE(pumpUntil([&] {
        entries = host.menu(item).value_or(std::vector<MenuEntry>());
        return findEntry(entries, "de1") != nullptr;
    })) << labels(entries).join("|").toStdString();
    EXPECT_EQ(labels(entries), QStringList({"Direct connection", "Check IP…", "-", "Connect", "Preferred mode", "-",
                                            "Open Tarnwick", "Preferences…", "-", "Quit Tarnwick"}));
    // This pointer and the one for "HTTP Proxy" stay usable because entries is not assigned again
    // until the wait for the connected menu.
    const MenuEntry* connect = findEntry(entries, "Connect");
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(labels(connect->children), QStringList({"TARNWICK SERVERS", "de1"}));
    const MenuEntry* http = findEntry(entries, "HTTP Proxy");
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->toggleType, "checkmark");
    EXPECT_EQ(http->toggleState, 1);

    // Choosing the server from the panel connects through the engine.
    EventCapture capture;
    // The id is copied out because the menu may be rebuilt after the click, and the failure report
    // compares the old id with the new one.
    const int clickedId = findEntry(entries, "de1")->id;
    ASSERT_TRUE(host.click(item, clickedId));
    // The main loop keeps running meanwhile, as in the program: the flip schedules steps on it.
    const bool sent = pumpUntil([&] {
        const auto requests = helper_->requests();
        return std::any_of(requests.begin(), requests.end(),
                           [](const auto& r) { return r.command == kTWKCtlCommandSetProxyConfig; });
    });
    // The result is tested by hand instead of asserted, so the menu and the helper's requests are
    // read again only when the wait has failed.
    if (!sent) {
        // Say whether the menu was rebuilt under the click and what the helper did see.
        const auto now = host.menu(item).value_or(std::vector<MenuEntry>());
        const MenuEntry* again = findEntry(now, "de1");
        std::string seen;
        for (const auto& r : helper_->requests()) seen += r.command + " ";
        FAIL() << "no set-proxyconfig after clicking id " << clickedId << " (de1 is now id "
               << (again != nullptr ? again->id : -1) << ", centre state " << static_cast<int>(center_->state())
               << "); the helper saw: " << seen << "\nlog:\n" << [&] {
                      std::string lines;
                      for (const auto& line : messages(capture)) lines += line + "\n";
                      return lines;
                  }();
    }
    ASSERT_TRUE(pumpUntil([&] { return center_->state() == TWKCenterStateReady; }));
    center_->populateStateFromCtlDictionary(FakeHelper::statusFixture(
        Value{{"http", {{"enable", 1}, {"server", "192.0.2.11"}, {"port", 5002}}}}, {"10.0.0.53"}, Value::object()));
    ASSERT_TRUE(pumpUntil([&] {
        entries = host.menu(item).value_or(std::vector<MenuEntry>());
        return findEntry(entries, "Connected via HTTP proxy:") != nullptr && findEntry(entries, "Disconnect") != nullptr;
    })) << labels(entries).join("|").toStdString();
    // Removed while the host and the delegate are both still alive, before the locals and the
    // fixture go.
    mine_->removeStatusItemIfNeeded();
}

}  // namespace
