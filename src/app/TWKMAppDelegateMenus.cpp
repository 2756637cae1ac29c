// The tray item, the application menu, its actions and the kill-switch alert mode.
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtGui/QIcon>
#include <QtGui/QPixmap>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>

#include "app/TWKAppMenuBuilder.hpp"
#include "app/TWKAppPrefs.hpp"
#include "app/TWKDockIcon.hpp"
#include "app/TWKLoginItem.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "app/TWKStatusItem.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyService.hpp"
#include "core/TWKSettings.hpp"
#include "platform/durations.hpp"
#include "QVAppKitAdditions.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Bridge.hpp"
#include "ui/Text.hpp"
#include "ui/Time.hpp"

namespace {

constexpr int32_t kDebug = 1;
constexpr int32_t kNotice = 2;
constexpr int32_t kError = 8;
// Must stay odd: odd steps show the image and even ones blank it, so an even count would leave the
// tray icon empty at the end.
constexpr int kBlinkSteps = 9;

}  // namespace

// The state of the tray and menus, created on first use. The guarded pointers refer to objects
// owned elsewhere or deleted by hand, and turn null when those go.
struct TWKMAppDelegate::MenusState {
    std::unique_ptr<TWKStatusItem> statusItem;
    QPointer<QMenu> svrsMenu;
    std::unique_ptr<ui::Coalescer> rebuild;
    QPointer<ui::ObservationBridge> bridge;
    // Owns the pending blink steps; destroyed to cancel them.
    QPointer<QObject> blink;
    QImage dockIcon;
};

// Creates the state if there is none. Code that only reads, such as statusItem(), tests menus_
// directly, so that a query creates nothing.
TWKMAppDelegate::MenusState& TWKMAppDelegate::menus() {
    if (menus_ == nullptr) {
        menus_ = std::make_shared<MenusState>();
        menus_->rebuild = std::make_unique<ui::Coalescer>(this, [this] {
            // The tray item can be removed between a schedule() and this callback, so both
            // pointers are tested again here.
            if (menus_ == nullptr || menus_->statusItem == nullptr) return;
            buildApplicationMenuInto(menus_->statusItem->menu(), TWKAppMenuTypeStatusBar);
        });
    }
    return *menus_;
}

TWKStatusItem* TWKMAppDelegate::statusItem() const {
    return menus_ != nullptr ? menus_->statusItem.get() : nullptr;
}

QMenu* TWKMAppDelegate::svrsMenu() const { return menus_ != nullptr ? menus_->svrsMenu.data() : nullptr; }

// Without a tray item the result is an empty rectangle, which callers can test for.
QRect TWKMAppDelegate::statusItemRectOnScreen() const {
    TWKStatusItem* item = statusItem();
    if (item == nullptr) return {};
    return QVAppKitAdditions::rectOnScreen(*item->trayIcon());
}

void TWKMAppDelegate::updateForStatusItemInstallOrRemove() {
    if (defaults().boolForKey(kTWKPrefsStatusItemMode)) {
        installStatusItemIfNeeded();
    } else {
        removeStatusItemIfNeeded();
    }
}

// Calling this again while an item exists does nothing. After a failed creation the pointer is
// still null, so the next call tries again.
void TWKMAppDelegate::installStatusItemIfNeeded() {
    MenusState& m = menus();
    if (m.statusItem != nullptr) return;
    m.statusItem = TWKStatusItem::create();
    if (m.statusItem == nullptr) {
        QVLog(kError, "Failed to create status item");
        return;
    }
    QMenu* root = m.statusItem->menu();
    connect(m.statusItem.get(), &TWKStatusItem::activated, this, [this] { bringToForeground(); });
    connect(root, &QMenu::aboutToShow, this, [this, root] {
        // Rebuilds only while this menu still belongs to the current tray item.
        if (statusItem() != nullptr && statusItem()->menu() == root) buildApplicationMenuInto(root, TWKAppMenuTypeStatusBar);
    });
    QMenu* connectMenu = TWKAppMenuBuilder::submenu(root, "connect");
    // The server rows are also refreshed when the submenu itself opens, apart from the rebuild of
    // the whole menu.
    connect(connectMenu, &QMenu::aboutToShow, this, [this, connectMenu] { addProxiesToMenu(connectMenu); });
    // Some hosts never announce that a menu opens: the menu follows every change instead.
    auto* bridge = new ui::ObservationBridge(m.statusItem.get());
    if (environment().store != nullptr) bridge->observe(*environment().store, "proxies", 0, "menus");
    bridge->observe(defaults(), kTWKPrefsConnMode, 0, "menus");
    bridge->observe(defaults(), kTWKPrefsConsoleMiniFloat, 0, "menus");
    connect(bridge, &ui::ObservationBridge::changed, this, [this] { menus().rebuild->schedule(); });
    m.bridge = bridge;
    // Has to come after the item is stored, because the update returns early when statusItem() is
    // null.
    updateStatusItemImageIfNeeded();
    buildApplicationMenuInto(root, TWKAppMenuTypeStatusBar);
}

void TWKMAppDelegate::removeStatusItemIfNeeded() {
    if (menus_ == nullptr || menus_->statusItem == nullptr) return;
    // Pending blink steps are cancelled before the item goes. The rest of the state stays, so the
    // dock icon image survives and a later install reuses the rebuild callback.
    delete menus_->blink.data();
    menus_->statusItem.reset();
}

void TWKMAppDelegate::updateStatusItemImageIfNeeded() {
    if (statusItem() == nullptr) return;
    onMain([this] {
        // Tested again inside the task, because the item may have been removed between the request
        // and its run on the main thread.
        TWKStatusItem* item = statusItem();
        if (item == nullptr) return;
        // Stays empty when there is no active spec or it has no proxy, and the image name is then
        // chosen without a service type.
        std::optional<uint32_t> type;
        if (auto spec = center().activeSpec()) {
            if (auto service = spec->proxy()) type = service->serviceType();
        }
        item->setImage(statusItemImageName(type), center().state() == TWKCenterStateBusy);
        menus().rebuild->schedule();
    });
}

// Gathers the current state into one input value, lets the model turn it into entries, and fills
// the menu from those. Clicks come back through runMenuEntry(). Given null, it creates a menu
// without a parent and returns it, so nothing in Qt's parent tree deletes that one.
QMenu* TWKMAppDelegate::buildApplicationMenuInto(QMenu* menu, TWKAppMenuType type) {
    if (menu == nullptr) {
        menu = new QMenu();
        menu->setTitle(ui::localized("Tarnwick"));
    }
    TWKAppMenuInputs in;
    in.killSwitchTripped = center().killSwitchTripped();
    in.centerState = center().state();
    std::optional<std::string> activeUUID;
    if (auto spec = center().activeSpec()) {
        if (auto service = spec->proxy()) {
            in.activeServiceType = service->serviceType();
            if (auto server = service->parent()) {
                in.activeServerMenuName = server->nameForMenus();
                activeUUID = server->UUID().string();
            }
        }
    }
    in.connMode = defaults().integerForKey(kTWKPrefsConnMode);
    in.miniFloat = defaults().boolForKey(kTWKPrefsConsoleMiniFloat);
    in.menuType = type;
    std::vector<TWKAppMenuEntry> entries = TWKAppMenuModel::build(in);
    TWKAppMenuBuilder::fill(menu, entries, [this](const TWKAppMenuEntry& entry) { runMenuEntry(entry); });
    // Server rows are not part of the entries built above; addProxiesToMenu() fills them into the
    // submenu. Its pointer is kept for svrsMenu().
    if (QMenu* connectMenu = TWKAppMenuBuilder::findSubmenu(menu, "connect")) {
        connectMenu->setTitle(ui::localized("Connect"));
        menus().svrsMenu = connectMenu;
        addProxiesToMenu(connectMenu);
    }
    return menu;
}

void TWKMAppDelegate::addProxiesToMenu(QMenu* menu) {
    if (menu == nullptr) return;
    // The rows are plain values and hold no server pointer. A server removed while the menu is
    // open is therefore noticed only on the click, in changeToProxy(). Without a store the list is
    // empty and the menu is still filled.
    std::vector<TWKAppMenuServerRow> rows;
    if (environment().store != nullptr) {
        for (const auto& server : environment().store->orderedProxies()) {
            rows.push_back({server->UUID().string(), server->nameForMenus(), server->proxyType(), server->isDown(),
                            server->enabled()});
        }
    }
    std::optional<std::string> activeUUID;
    if (auto spec = center().activeSpec()) {
        if (auto service = spec->proxy()) {
            if (auto server = service->parent()) activeUUID = server->UUID().string();
        }
    }
    TWKAppMenuBuilder::fill(menu, TWKAppMenuModel::connectEntries(rows, center().state(), activeUUID),
                            [this](const TWKAppMenuEntry& entry) { runMenuEntry(entry); });
}

// Two actions carry a value: ChangeMode takes the mode from the tag, and ChangeToProxy takes the
// server's UUID from the data.
void TWKMAppDelegate::runMenuEntry(const TWKAppMenuEntry& entry) {
    switch (entry.action) {
        case TWKAppMenuAction::ReEnableInternet:
            reEnableInternet();
            break;
        case TWKAppMenuAction::VerifyIP:
            verifyIP();
            break;
        case TWKAppMenuAction::Disconnect:
            disconnectAction();
            break;
        case TWKAppMenuAction::ChangeMode:
            changeMode(entry.tag);
            break;
        case TWKAppMenuAction::ShowConsole:
            showConsole();
            break;
        case TWKAppMenuAction::ToggleFloatWindow:
            toggleFloatWindow();
            break;
        case TWKAppMenuAction::BringToForeground:
            bringToForeground();
            break;
        case TWKAppMenuAction::ShowPrefs:
            showPrefs();
            break;
        case TWKAppMenuAction::Terminate:
            terminate(TWKTerminationSource::User);
            break;
        case TWKAppMenuAction::ChangeToProxy:
            changeToProxy(entry.data);
            break;
        case TWKAppMenuAction::None:
            break;
    }
}

// Actions

void TWKMAppDelegate::changeToProxy(const std::string& uuid) {
    // Looked up again at the click, since the entry may be older than the list. An unknown UUID is
    // logged and the present connection is left alone.
    TWKProxyServerPtr server = environment().store != nullptr ? environment().store->proxyWithUUID(uuid) : nullptr;
    if (server == nullptr) {
        QVLog(kDebug, "Server {} is no longer in the list", uuid);
        return;
    }
    center().switchToProxy(server, {});
}

// Only the preference is written. Its observers do the rest: the bridge schedules a menu rebuild,
// and observeChange() updates the icons.
void TWKMAppDelegate::changeMode(int64_t mode) { defaults().setInteger(kTWKPrefsConnMode, mode); }

// A null server is the request to disconnect.
void TWKMAppDelegate::disconnectAction() { center().switchToProxy(nullptr, {}); }

void TWKMAppDelegate::reEnableInternet() {
    // The reply only logs a failure. The menus and the console change when the center reports a
    // new killSwitchTripped value, not when this call returns.
    center().ctlKillSwitch(false, [](platform::ErrorPtr error, std::optional<platform::Value>) {
        if (error != nullptr) QVLog(kError, "Re-enable Internet failed: {}", error);
    });
}

void TWKMAppDelegate::verifyIP() {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(TWKSettings::webURL() + "/my_ip.php")));
}

// The menu needs no update here, because the bridge observes this key while a tray item exists.
void TWKMAppDelegate::toggleFloatWindow() {
    defaults().setBool(kTWKPrefsConsoleMiniFloat, !defaults().boolForKey(kTWKPrefsConsoleMiniFloat));
}

void TWKMAppDelegate::bringToForeground() { showPreferredConsole(); }

// Kill-switch alert mode

void TWKMAppDelegate::setKillSwitchAlertMode(bool tripped) {
    if (tripped) {
        QVLog(kNotice, "App was notified that the kill switch was tripped. Updating UI.");
        showKillSwitch();
    } else {
        QVLog(kNotice, "App was notified that the kill switch was reset. Updating UI.");
        hideKillSwitch();
    }
    // The tripped flag is one of the menu's inputs, so its entries must be rebuilt in both cases.
    if (statusItem() != nullptr) menus().rebuild->schedule();
}

void TWKMAppDelegate::showKillSwitch() {
    // The console is locked even when there is no tray item to blink.
    lockConsoleForKillSwitch(true);
    MenusState& m = menus();
    if (m.statusItem == nullptr) return;
    // Ends a blink that is still running, so that two sets of steps do not change the icon in
    // turn.
    delete m.blink.data();
    auto* blink = new QObject(this);
    m.blink = blink;
    // All steps are queued at once, step k at k times the step length. With nine steps the image
    // is shown at 1, 3, 5, 7 and 9 and blanked at 2, 4, 6 and 8, so it stays visible at the end.
    for (int k = 1; k <= kBlinkSteps; ++k) {
        const platform::NamedDuration at{platform::dur::TWKAppKillSwitchBlinkStep.name,
                                         platform::dur::TWKAppKillSwitchBlinkStep.seconds * k};
        ui::singleShot(blink, at, [this, k, blink] {
            TWKStatusItem* item = statusItem();
            if (item != nullptr) {
                if (k % 2 == 1) {
                    item->setImage("statusbar-killswitch", false);
                } else {
                    item->setEmptyImage();
                }
            }
            // The last step runs in a callback tied to this object, so the deletion is left to the
            // event loop.
            if (k == kBlinkSteps) blink->deleteLater();
        });
    }
}

void TWKMAppDelegate::hideKillSwitch() {
    // Pending steps would set the kill-switch image again after the reset.
    if (menus_ != nullptr) delete menus_->blink.data();
    lockConsoleForKillSwitch(false);
    if (statusItem() != nullptr) {
        // Brings back the image that fits the center's present state and service, in place of the
        // kill-switch one.
        updateStatusItemImageIfNeeded();
    }
}

// The windows' icon

QImage TWKMAppDelegate::dockIconImage() const { return menus_ != nullptr ? menus_->dockIcon : QImage(); }

void TWKMAppDelegate::updateDockIcon() {
    if (defaults().boolForKey(kTWKPrefsHideDockIcon)) {
        // No Dock to leave: what remains is that the tray item must be there.
        if (!defaults().boolForKey(kTWKPrefsStatusItemMode)) defaults().setBool(kTWKPrefsStatusItemMode, true);
        return;
    }
    const int32_t state = center().state();
    TWKProxyServicePtr service;
    if (auto spec = center().activeSpec()) service = spec->proxy();
    QImage image;
    // A busy center gets an image even before a service is known, and the server is then passed as
    // null. A ready center needs a service. In other states the image stays null and the
    // application's icon is used.
    if (state == TWKCenterStateBusy || (state == TWKCenterStateReady && service != nullptr)) {
        if (std::optional<int32_t> variety = TWKDockIcon::varietyForMode(defaults().integerForKey(kTWKPrefsDockIconMode))) {
            image = TWKDockIcon::imageForProxy(service != nullptr ? service->parent() : nullptr, *variety, QSize(256, 256));
        }
    }
    const bool busy = state == TWKCenterStateBusy;
    // The lambda is mutable because the busy overlay is drawn into its own copy of the image.
    onMain([this, image, busy]() mutable {
        if (busy && !image.isNull()) TWKDockIcon::drawBusyOverlay(image);
        menus().dockIcon = image;
        const QImage shown = image.isNull() ? TWKDockIcon::applicationIcon() : image;
        if (!shown.isNull()) QApplication::setWindowIcon(QIcon(QPixmap::fromImage(shown)));
    });
}

// Launch at login

void TWKMAppDelegate::updateLaunchAtLogin() {
    const bool on = defaults().boolForKey(kTWKPrefsLaunchAtLogin);
    QVLog(kNotice, "Updating auto-launch setting: {}", on ? "ON" : "OFF");
    const bool changed = TWKLoginItem::setEnabled(on, TWKLoginItem::currentProgram());
    QVLog(kDebug, "changed: {}", changed ? 1 : 0);
}
