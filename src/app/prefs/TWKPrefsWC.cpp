/*
 * Assembles the preferences window from a window controller, a tab controller and its panes, and
 * lets a notification choose the tab. registerPrefsScenes registers the factory that puts these
 * together. While the tabs are showing, a bridge forwards the notification to changeTab, which
 * checks the index it carries before switching; the bridge lives only from appearance to
 * disappearance.
 */
#include "TWKPrefsWC.hpp"

#include <QtWidgets/QTabWidget>

#include <memory>

#include "TWKPrefsAccountVC.hpp"
#include "TWKPrefsInterfaceVC.hpp"
#include "TWKPrefsKezVC.hpp"

#include "TWKPrefsProxySocksVC.hpp"
#include "TWKPrefsStartupVC.hpp"
#include "TWKPrefsTestSitesVC.hpp"
#include "TWKPrefsVPNVC.hpp"
#include "app/TWKAppNotifications.hpp"
#include "console/TWKAudio.hpp"
#include "platform/notifications.hpp"
#include "ui/Bridge.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"

TWKPrefsWC::TWKPrefsWC(QObject* parent) : ui::WindowController(parent) {}

void TWKPrefsWC::windowDidLoad() {
    window()->setObjectName("prefsWindow");
    window()->setWindowTitle(ui::localized("Tarnwick Preferences"));
}

TWKPrefsVC::TWKPrefsVC(QObject* parent) : ui::TabViewController(parent) {}

TWKPrefsVC::~TWKPrefsVC() = default;

// The order of these calls fixes the indexes that changeTab accepts: "interface" is 0, "vpn" is 2
// and "kez" is 6. Moving a pane changes the meaning of the tags that senders post.
void TWKPrefsVC::addStandardPanes() {
    addTabViewItem("interface", ui::localized("Interface"), std::make_unique<TWKPrefsInterfaceVC>(TWKAudio::sharedAudio()));
    addTabViewItem("startup", ui::localized("Startup"), std::make_unique<TWKPrefsStartupVC>());
    addTabViewItem("vpn", ui::localized("VPN"), std::make_unique<TWKPrefsVPNVC>());
    // A bare ampersand in a tab title would be taken as a shortcut marker and not shown.
    addTabViewItem("proxysocks", ui::escapeMnemonic(ui::localized("Proxy & SOCKS")), std::make_unique<TWKPrefsProxySocksVC>());
    addTabViewItem("testsites", ui::localized("Test Sites"), std::make_unique<TWKPrefsTestSitesVC>());
    addTabViewItem("account", ui::localized("Account"), std::make_unique<TWKPrefsAccountVC>());
    addTabViewItem("kez", ui::localized("Kez"), std::make_unique<TWKPrefsKezVC>());
}

void TWKPrefsVC::viewWillAppear() {
    // A second appearance without a disappearance in between keeps the existing bridge, so one
    // notification is not handled twice.
    if (tabBridge_ != nullptr) return;
    tabBridge_ = new ui::NotificationBridge(this);
    tabBridge_->observe(platform::NotificationCenter::defaultCenter(), std::string(kTWKNotificationClickedPrefsTab),
                        nullptr);
    connect(tabBridge_, &ui::NotificationBridge::posted, this,
            [this](const platform::Notification& n) { changeTab(n); });
}

void TWKPrefsVC::viewWillDisappear() {
    // Deleting the bridge also drops its connection; the null lets the next appearance make a new
    // one.
    delete tabBridge_;
    tabBridge_ = nullptr;
}

void TWKPrefsVC::changeTab(const platform::Notification& notification) {
    // A number under "tag"; anything else is ignored.
    const platform::Value value = notification.userInfo.value("tag");
    if (!value.is_number_integer()) return;
    const std::optional<int64_t> tag = platform::json::asInt(value);
    if (!tag) return;
    QTabWidget* tabs = tabView();
    // With seven panes, 0 to 6 pass, while -1 and 7 are ignored. Checking the 64-bit value first
    // also means the cast below cannot change it.
    if (*tag < 0 || *tag >= tabs->count()) return;
    tabs->setCurrentIndex(static_cast<int>(*tag));
}

void registerPrefsScenes() {
    ui::Storyboard::registerInitialController("Prefs", [] {
        auto controller = std::make_unique<TWKPrefsWC>();
        auto tabs = std::make_unique<TWKPrefsVC>();
        // The panes are added while this function still owns the tab controller; the next line
        // gives it away.
        tabs->addStandardPanes();
        controller->setContentViewController(std::move(tabs));
        return controller;
    });
}
