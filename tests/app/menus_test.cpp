// The tray item's menu on a real QMenu, its actions into the real engine against the scripted helper,
// the kill-switch alert mode on the fake clock, and the tray images.
#include <QtCore/QUrl>
#include <QtGui/QActionEvent>
#include <QtGui/QDesktopServices>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>

#include "app/TWKAppMenuBuilder.hpp"
#include "app/TWKStatusItem.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "app_support.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKSettings.hpp"
#include "ui/Bundle.hpp"

namespace {

using namespace twk::test;
using platform::Value;

// Records the pages the delegate opens.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Kept in the order of opening and with repeats, so a test can compare the whole list at once.
    std::vector<QString> urls;
public slots:
    // QDesktopServices calls this through its name, so it has to remain a slot called "open"
    // taking a QUrl. The Q_OBJECT macro in a .cpp file is also why the .moc file is included at
    // the end.
    void open(const QUrl& url) { urls.push_back(url.toString()); }
};

// The delegate with the window operations it needs recorded, and a real tray item.
class MenuDelegate : public TWKMAppDelegate {
public:
    using TWKMAppDelegate::TWKMAppDelegate;
    // Operations in call order. The overrides below just record and do not call the base class, so
    // no window opens and the test process is not ended.
    std::vector<std::string> ops;
    // Takes an entry for each call, even when the value is unchanged: setting the alert mode twice
    // and resetting it gives true, true, false.
    std::vector<bool> locks;
    void showPreferredConsole() override { ops.push_back("showPreferredConsole"); }
    void showConsole() override { ops.push_back("showConsole"); }
    void showPrefs() override { ops.push_back("showPrefs"); }
    void lockConsoleForKillSwitch(bool locked) override { locks.push_back(locked); }
    void terminate(TWKTerminationSource source) override {
        ops.push_back(source == TWKTerminationSource::User ? "terminate:User" : "terminate:Other");
    }
};

// Prints the menu as Qt holds it. Unlike a plain item, a checkable one shows its state either way,
// as "VPN [ ]" or "SOCKS [x]". Texts are raw, so an ampersand in a name appears doubled.
std::string describe(QMenu* menu, const std::string& indent = "") {
    std::string out;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator()) {
            out += indent + "---\n";
            continue;
        }
        out += indent + a->text().toStdString();
        if (!a->isEnabled()) out += " [off]";
        if (a->isCheckable()) out += a->isChecked() ? " [x]" : " [ ]";
        out += "\n";
        if (a->menu() != nullptr) out += describe(a->menu(), indent + "  ");
    }
    return out;
}

// Searches depth first and returns the first action whose whole text is equal, looking at an item
// before its submenu. "SOCKS" therefore finds the mode item and not the status line "Connected via
// SOCKS proxy:". Gives nullptr when nothing matches.
QAction* findAction(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions()) {
        if (a->text() == text) return a;
        if (a->menu() != nullptr) {
            if (QAction* inner = findAction(a->menu(), text)) return inner;
        }
    }
    return nullptr;
}

// Tests start with a loaded center, a cleared request log and a delegate that has no tray item
// yet. A test that needs the tray menu calls installStatusItemIfNeeded() itself, after setting up
// the servers and mode it wants in the first build.
class MenusTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // Lets the tray item be made on a machine without a system tray. The switch is static and
        // outlives the fixture, so TearDown() turns it off again.
        TWKStatusItem::setAssumeTrayAvailable(true);
        // Sends https pages to the recorder instead of a browser. Pages with another scheme would
        // not reach it.
        QDesktopServices::setUrlHandler("https", &urls_, "open");
        platform::Defaults& d = platform::Defaults::standard();
        d.registerDefaults(TWKAppDefaultDefaults());
        // The defaults store is shared, so the values that matter here are written outright and
        // the web URL is removed; a value left by another test would change the results.
        d.setInteger(kTWKPrefsIPv6Management, 1);
        d.setInteger(kTWKPrefsStunnelMode, 0);
        d.setBool(kTWKPrefsKillSwitch, false);
        d.removeObjectForKey(kTWKSettingWebURL);
        ASSERT_TRUE(startHelper());
        makeCenter();
        std::atomic<bool> loaded{false};
        platform::ErrorPtr error;
        center_->loadWithCB([&](platform::ErrorPtr e) {
            // The error is stored before the flag is raised, so once the wait below sees the flag
            // the error is final.
            error = e;
            loaded = true;
        });
        ASSERT_TRUE(pumpUntil([&] { return loaded.load(); }));
        ASSERT_EQ(error, nullptr);
        // Loading also leads to this command, which may arrive after the callback. Clearing the
        // log before it is in would let it count as the first command of a test that waits for
        // one.
        ASSERT_TRUE(pumpUntil([&] { return commandCount(std::string(kTWKCtlCommandMasterInstall)) > 0; }));
        helper_->clearRequests();
        mine_ = std::make_unique<MenuDelegate>(environment());
    }

    void TearDown() override {
        // The pointer is null if SetUp() stopped at a failed assertion. Otherwise blocks still
        // queued for the main thread run first, while the delegate they may refer to is alive.
        if (mine_ != nullptr) {
            platform::dispatch::drainMain();
            mine_.reset();
        }
        // The handler points at a member of this fixture, so it has to be taken out before the
        // fixture is destroyed.
        QDesktopServices::unsetUrlHandler("https");
        TWKStatusItem::setAssumeTrayAvailable(false);
        platform::Defaults::standard().removeObjectForKey(kTWKSettingWebURL);
        AppTest::TearDown();
    }

    // Host names are made unique by the counter: the first server is "h1.tarnwick.test", the
    // second "h2.tarnwick.test". The address is not, so a test with several servers passes its
    // own. The default address is the one httpInForce() reports.
    TWKProxyServerPtr addServer(const std::string& shortName, int32_t kind = 1, const std::string& ip = "192.0.2.11") {
        TWKProxyServerPtr server = TWKProxyServer::initWithJSONDict(Value{{"proxyType", kind},
                                                                          {"shortName", shortName},
                                                                          {"hostname", "h" + std::to_string(++hosts_) + ".tarnwick.test"},
                                                                          {"IP", ip},
                                                                          {"serviceTypes", 7}});
        TWKProxyCollection::sharedProxyCollection().addProxy(server, false);
        return server;
    }

    // Needs the tray item to be installed; before that there is no status item to ask for its
    // menu.
    QMenu* root() { return mine_->statusItem()->menu(); }

    // Triggers the item and runs the queued handler.
    void click(QAction* action) {
        // A failed assertion leaves this helper but not the test that called it, so the later
        // checks still run and may fail as a consequence.
        ASSERT_NE(action, nullptr);
        action->trigger();
        // Qt events and the main dispatch queue are separate, and work in one may post to the
        // other. A few alternating rounds carry such a chain through.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            platform::dispatch::drainMain();
        }
    }

    // Runs what is already queued on this thread, including what that work queues in turn, up to
    // four rounds. It does not wait for the helper's answer; pumpUntil() is for that.
    void settle() {
        for (int i = 0; i < 4; ++i) {
            QCoreApplication::processEvents();
            platform::dispatch::drainMain();
        }
    }

    // An HTTP proxy of the server is in force.
    void httpInForce(const std::string& ip = "192.0.2.11") {
        // The status is fed straight into the center, as if the helper had reported it. The
        // address has to belong to a server already in the collection, or the spec has no proxy
        // and the last assertion fails.
        platform::Defaults::standard().setInteger(kTWKPrefsConnMode, TWKConnModeHTTPProxy);
        center_->populateStateFromCtlDictionary(FakeHelper::statusFixture(
            Value{{"http", {{"enable", 1}, {"server", ip}, {"port", 5002}}}}, {"10.0.0.53"}, Value::object()));
        ASSERT_NE(center_->activeSpec(), nullptr);
        ASSERT_NE(center_->activeSpec()->proxy(), nullptr);
    }

    UrlRecorder urls_;
    int hosts_ = 0;
    std::unique_ptr<MenuDelegate> mine_;
};

TEST_F(MenusTest, BuilderFillsTheTrayMenuAsTheModelSays) {
    addServer("de1");
    addServer("Trinidad & Tobago", 1, "192.0.2.12");
    addServer("cu1", 4, "192.0.2.13");
    // Set before the tray item is installed, so the first build already has SOCKS checked.
    platform::Defaults::standard().setInteger(kTWKPrefsConnMode, TWKConnModeSOCKS);
    mine_->installStatusItemIfNeeded();
    ASSERT_NE(mine_->statusItem(), nullptr);
    const std::string menu = describe(root());
    // Information lines and headers become disabled actions, hence "[off]". Fragments are compared
    // here, because the server rows lie between them.
    EXPECT_NE(menu.find("Direct connection [off]\nCheck IP…\n---\nConnect\n  TARNWICK SERVERS [off]\n"), std::string::npos) << menu;
    EXPECT_NE(menu.find("Preferred mode\n  VPN [ ]\n  SOCKS [x]\n  HTTP Proxy [ ]\n---\nOpen Tarnwick\nPreferences…\n---\nQuit Tarnwick\n"),
              std::string::npos)
        << menu;
    // The ampersand of a server name is shown, not taken as a mnemonic.
    QMenu* connectMenu = mine_->svrsMenu();
    ASSERT_NE(connectMenu, nullptr);
    // Qt draws a doubled ampersand as one and takes a single one as a shortcut mark. iconText()
    // falls back to the text with that marking removed, so it shows the name as the user reads it.
    QAction* tt = findAction(connectMenu, "Trinidad && Tobago");
    ASSERT_NE(tt, nullptr) << describe(connectMenu);
    EXPECT_EQ(tt->iconText(), "Trinidad & Tobago");
    EXPECT_NE(menu.find("CUSTOM SERVERS [off]"), std::string::npos) << menu;

    // The menu has not been shown, so it is given its full size before the picture is taken. The
    // pictures are for looking at; no check depends on them.
    root()->adjustSize();
    root()->grab().save(QString(TWK_TEST_ARTIFACTS_DIR) + "/tray-menu.png");
    connectMenu->adjustSize();
    connectMenu->grab().save(QString(TWK_TEST_ARTIFACTS_DIR) + "/tray-connect-menu.png");

    // Persistent submenus survive rebuilds.
    QMenu* modeMenu = TWKAppMenuBuilder::findSubmenu(root(), "mode");
    ASSERT_NE(modeMenu, nullptr);
    // The pointers are compared, not the contents: rebuilding has to refill the same submenu
    // objects, or the ones held by this test and by svrsMenu() would go stale.
    for (int i = 0; i < 3; ++i) mine_->buildApplicationMenuInto(root(), TWKAppMenuTypeStatusBar);
    EXPECT_EQ(mine_->svrsMenu(), connectMenu);
    EXPECT_EQ(TWKAppMenuBuilder::findSubmenu(root(), "mode"), modeMenu);
    EXPECT_EQ(TWKAppMenuBuilder::findSubmenu(root(), "connect"), connectMenu);

    // Opening the root rebuilds it; a gear menu of its own type is a new menu.
    emit root()->aboutToShow();
    // With no menu passed in, a new one comes back and the caller owns it, hence the unique_ptr.
    std::unique_ptr<QMenu> gear(mine_->buildApplicationMenuInto(nullptr, TWKAppMenuTypeMiniGear));
    EXPECT_EQ(gear->title(), "Tarnwick");
    EXPECT_NE(findAction(gear.get(), "Float window atop others"), nullptr);
    EXPECT_EQ(findAction(gear.get(), "Quit Tarnwick"), nullptr);
}

// Counts the rebuilds of a menu: each adds a fresh "Check IP…" item.
class RebuildCounter : public QObject {
public:
    int count = 0;
    // Qt reports each action added to the watched menu. Returning false lets the event go on to
    // the menu, so counting does not alter its behaviour.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::ActionAdded) {
            if (static_cast<QActionEvent*>(event)->action()->text() == "Check IP…") ++count;
        }
        return false;
    }
};

TEST_F(MenusTest, ChangesRebuildOncePerTurn) {
    mine_->installStatusItemIfNeeded();
    ASSERT_NE(mine_->statusItem(), nullptr);
    // Installing may leave a rebuild queued. It is run before the counter is attached, or it would
    // be counted with the changes below.
    settle();
    RebuildCounter counter;
    root()->installEventFilter(&counter);
    addServer("de1");
    addServer("nl1");
    // Two servers added, no rebuild yet: the change merely queues one. After the turn the count is
    // 1, and the two mode changes that follow bring it to 2, with the later value, SOCKS, checked.
    EXPECT_EQ(counter.count, 0);
    settle();
    EXPECT_EQ(counter.count, 1);
    EXPECT_NE(describe(mine_->svrsMenu()).find("nl1"), std::string::npos) << describe(mine_->svrsMenu());
    platform::Defaults::standard().setInteger(kTWKPrefsConnMode, TWKConnModeVPN);
    platform::Defaults::standard().setInteger(kTWKPrefsConnMode, TWKConnModeSOCKS);
    settle();
    EXPECT_EQ(counter.count, 2);
    EXPECT_NE(describe(root()).find("SOCKS [x]"), std::string::npos);
    root()->removeEventFilter(&counter);
}

TEST_F(MenusTest, ActionsReachTheEngine) {
    makeAccount();
    TWKProxyServerPtr de1 = addServer("de1");
    platform::Defaults::standard().setInteger(kTWKPrefsConnMode, TWKConnModeHTTPProxy);
    mine_->installStatusItemIfNeeded();
    ASSERT_NE(mine_->statusItem(), nullptr);
    EventCapture capture;

    // A server in HTTP-proxy mode.
    click(findAction(mine_->svrsMenu(), QString::fromStdString(de1->nameForMenus())));
    // The click just starts the change. The commands reach the helper later, so the test waits
    // until the proxy command is in the log.
    ASSERT_TRUE(helper_->waitUntil(
        [](const auto& requests) {
            return std::any_of(requests.begin(), requests.end(),
                               [](const auto& r) { return r.command == kTWKCtlCommandSetProxyConfig; });
        },
        kAppWait));
    {
        const auto cmds = helper_->commands();
        const auto disconnectAll = std::find(cmds.begin(), cmds.end(), std::string(kTWKCtlCommandDisconnectAll));
        const auto setProxy = std::find(cmds.begin(), cmds.end(), std::string(kTWKCtlCommandSetProxyConfig));
        // Both iterators point into the same copied list, so comparing them compares positions. If
        // the disconnect command were missing, its iterator would be the end of the list and the
        // check would fail as well.
        EXPECT_TRUE(disconnectAll < setProxy);
    }
    // While the center is busy the menu shows the busy line in place of the connection, so the
    // next step has to wait for Ready.
    ASSERT_TRUE(pumpUntil([&] { return center_->state() == TWKCenterStateReady; }));

    // The status line follows.
    httpInForce();
    // Rebuilt by hand so that the first two actions are current at once, without waiting for a
    // queued rebuild.
    mine_->buildApplicationMenuInto(root(), TWKAppMenuTypeStatusBar);
    EXPECT_EQ(root()->actions().at(0)->text(), "Connected via HTTP proxy:");
    EXPECT_EQ(root()->actions().at(1)->text().toStdString(), de1->nameForMenus());

    // "Disconnect" goes direct.
    helper_->clearRequests();
    click(findAction(root(), "Disconnect"));
    ASSERT_TRUE(helper_->waitForCommandCount(1, kAppWait));
    ASSERT_TRUE(pumpUntil([&] { return center_->state() == TWKCenterStateReady && center_->isDirect(); }));

    // "SOCKS" stores the mode.
    click(findAction(root(), "SOCKS"));
    EXPECT_EQ(platform::Defaults::standard().integerForKey(kTWKPrefsConnMode), TWKConnModeSOCKS);

    // "Check IP…" opens the page on the web host; an invalid setting keeps the built-in host.
    click(findAction(root(), "Check IP…"));
    // The setting is read at each click. The three clicks meet no setting, a valid https address
    // and a plain http one, and the expected list has the built-in host, the set host and the
    // built-in host again.
    platform::Defaults::standard().setString(kTWKSettingWebURL, "https://127.0.0.1:8443");
    click(findAction(root(), "Check IP…"));
    platform::Defaults::standard().setString(kTWKSettingWebURL, "http://x");
    click(findAction(root(), "Check IP…"));
    EXPECT_EQ(urls_.urls, (std::vector<QString>{"https://tarnwick.test/my_ip.php", "https://127.0.0.1:8443/my_ip.php",
                                                 "https://tarnwick.test/my_ip.php"}));
    EXPECT_TRUE(contains(messages(capture), "Ignoring invalid web URL setting: http://x"));

    // "Quit Tarnwick" and "Open Tarnwick".
    click(findAction(root(), "Open Tarnwick"));
    click(findAction(root(), "Quit Tarnwick"));
    EXPECT_EQ(mine_->ops, (std::vector<std::string>{"showPreferredConsole", "terminate:User"}));
}

TEST_F(MenusTest, FloatToggleAndGearItems) {
    std::unique_ptr<QMenu> gear(mine_->buildApplicationMenuInto(nullptr, TWKAppMenuTypeMiniGear));
    // The stored value is read first and its opposite expected, so the test holds whichever
    // default is registered.
    const bool before = platform::Defaults::standard().boolForKey(kTWKPrefsConsoleMiniFloat);
    click(findAction(gear.get(), "Float window atop others"));
    EXPECT_EQ(platform::Defaults::standard().boolForKey(kTWKPrefsConsoleMiniFloat), !before);
    click(findAction(gear.get(), "Full window"));
    EXPECT_EQ(mine_->ops, std::vector<std::string>{"showConsole"});
}

TEST_F(MenusTest, ServerGoneBeforeTheClickSendsNothing) {
    TWKProxyServerPtr de1 = addServer("de1");
    mine_->installStatusItemIfNeeded();
    ASSERT_NE(mine_->statusItem(), nullptr);
    QAction* item = findAction(mine_->svrsMenu(), QString::fromStdString(de1->nameForMenus()));
    ASSERT_NE(item, nullptr);
    EventCapture capture;
    // A synchronisation replaces the list between the build and the click.
    TWKProxyCollection::sharedProxyCollection().setProxiesFromArrayOfJSONDicts(platform::Value::array(), false);
    // Nothing is processed between the replacement and this trigger. A rebuild waits for the next
    // turn, so the outdated item still exists and can be clicked; settling first would lose the
    // situation under test.
    item->trigger();
    settle();
    EXPECT_TRUE(contains(messages(capture), "Server " + de1->UUID().string() + " is no longer in the list"));
    settle();
    // The whole log has to be empty, which also rules out a disconnect sent ahead of the failed
    // lookup.
    EXPECT_TRUE(helper_->commands().empty()) << helper_->commands().size();
}

TEST_F(MenusTest, ReEnableInternetSendsTheKillSwitchOff) {
    // The error reply is queued before the call, so it is in place when the command arrives. It
    // drives the failure message that the end of the test waits for.
    helper_->enqueueScript(std::string(kTWKCtlCommandKillSwitch), FakeHelperScript::twkError(20031));
    EventCapture capture;
    mine_->reEnableInternet();
    ASSERT_TRUE(helper_->waitForCommandCount(1, kAppWait));
    const auto requests = helper_->requests();
    ASSERT_EQ(requests.at(0).command, kTWKCtlCommandKillSwitch);
    ASSERT_TRUE(requests.at(0).data.has_value());
    EXPECT_EQ(*requests.at(0).data, (Value{{"onoff", false}}));
    ASSERT_TRUE(pumpUntil([&] {
        // Just the start of the line is compared, since the rest depends on the error's text.
        for (const auto& line : messages(capture)) {
            if (line.starts_with("Re-enable Internet failed: ")) return true;
        }
        return false;
    }));
}

TEST_F(MenusTest, KillSwitchBlinksAndTheResetWins) {
    mine_->installStatusItemIfNeeded();
    TWKStatusItem* item = mine_->statusItem();
    ASSERT_NE(item, nullptr);
    settle();
    EXPECT_EQ(item->imageName(), "statusbar-direct");

    mine_->setKillSwitchAlertMode(true);
    EXPECT_EQ(mine_->locks, std::vector<bool>{true});
    std::vector<std::string> seen;
    // The image changes every 0.3 s: on at 0.3, empty at 0.6, on at 0.9, and so on. The ninth
    // step, at 2.7 s, is an odd one, so the blinking ends with the image showing.
    for (int k = 1; k <= 9; ++k) {
        time().advance(0.3);
        seen.push_back(item->imageName());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"statusbar-killswitch", "", "statusbar-killswitch", "",
                                              "statusbar-killswitch", "", "statusbar-killswitch", "",
                                              "statusbar-killswitch"}));

    // A reset in the middle of a blink: the pending steps do not set the kill-switch image again.
    mine_->setKillSwitchAlertMode(true);
    // One second lies between the third step at 0.9 s and the fourth at 1.2 s, so steps are still
    // pending when the mode is reset. The 3 s that follow carry the clock past all of them.
    time().advance(1.0);
    mine_->setKillSwitchAlertMode(false);
    settle();
    time().advance(3.0);
    settle();
    EXPECT_EQ(item->imageName(), "statusbar-direct");
    EXPECT_EQ(mine_->locks, (std::vector<bool>{true, true, false}));
}

TEST_F(MenusTest, KillSwitchPushDrivesTheAlertMode) {
    // The push reaches the delegate through its observations, so they are set up before it is sent
    // and taken down again before the delegate is destroyed.
    mine_->buildUpObservations();
    mine_->installStatusItemIfNeeded();
    EventCapture capture;
    helper_->push(std::string(kTWKCtlPushKillSwitchChanged), Value{{"onoff", true}});
    ASSERT_TRUE(pumpUntil([&] { return !mine_->locks.empty(); }));
    EXPECT_EQ(mine_->locks, std::vector<bool>{true});
    EXPECT_TRUE(contains(messages(capture), "App was notified that the kill switch was tripped. Updating UI."));
    settle();
    // The tray menu holds the two kill-switch items and no preferences.
    const std::string menu = describe(root());
    // The whole text is compared, so an extra item would fail the test too. The settling above has
    // let the queued rebuild run.
    EXPECT_EQ(menu, "Tarnwick Kill Switch: ON [off]\nRe-enable Internet\nOpen Tarnwick\n---\nQuit Tarnwick\n");
    mine_->tearDownObservations();
}

TEST_F(MenusTest, TrayImages) {
    for (const char* name :
         {"statusbar-direct", "statusbar-vpn", "statusbar-socks", "statusbar-proxy", "statusbar-killswitch"}) {
        const QIcon icon = TWKStatusItem::iconNamed(name, false);
        ASSERT_FALSE(icon.isNull()) << name;
        const QImage image = icon.pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32);
        // A picture of 22 by 22 has 484 pixels. Asking for more than 20 fully opaque ones catches
        // an image that loads but draws nothing or next to nothing.
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) opaque += qAlpha(image.pixel(x, y)) == 255 ? 1 : 0;
        EXPECT_GT(opaque, 20) << name;
        image.save(QString::fromStdString(std::string(TWK_TEST_ARTIFACTS_DIR) + "/" + name + ".png"));
    }
    {
        // A sheet for looking at: each image at 48 px on a light and a dark panel, then faded.
        QImage sheet(5 * 56, 3 * 56, QImage::Format_ARGB32);
        sheet.fill(QColor(0xee, 0xee, 0xee));
        QPainter painter(&sheet);
        painter.fillRect(0, 56, sheet.width(), 56, QColor(0x30, 0x30, 0x30));
        int i = 0;
        for (const char* name :
             {"statusbar-direct", "statusbar-vpn", "statusbar-socks", "statusbar-proxy", "statusbar-killswitch"}) {
            // Cells are 56 px wide and high: a 48 px image with 4 px around it. The rows start at
            // 0, 56 and 112, which gives the offsets 4, 60 and 116. Only the middle row has the
            // dark ground.
            painter.drawPixmap(i * 56 + 4, 4, TWKStatusItem::iconNamed(name, false).pixmap(48, 48));
            painter.drawPixmap(i * 56 + 4, 60, TWKStatusItem::iconNamed(name, false).pixmap(48, 48));
            painter.drawPixmap(i * 56 + 4, 116, TWKStatusItem::iconNamed(name, true).pixmap(48, 48));
            ++i;
        }
        // Painting has to be finished before the image is saved.
        painter.end();
        sheet.save(QString(TWK_TEST_ARTIFACTS_DIR) + "/tray-icons-sheet.png");
    }
    const QImage direct = TWKStatusItem::iconNamed("statusbar-direct", false).pixmap(22, 22).toImage();
    const QImage vpn = TWKStatusItem::iconNamed("statusbar-vpn", false).pixmap(22, 22).toImage();
    EXPECT_NE(direct, vpn);

    // Busy: the same image, faded.
    const QImage normal = vpn.convertToFormat(QImage::Format_ARGB32);
    const QImage busy = TWKStatusItem::iconNamed("statusbar-vpn", true).pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32);
    // Finds the most opaque pixel of the faded image and compares it with the same pixel of the
    // normal one. Starting at -1 makes the first pixel count even if it is fully transparent.
    int bx = 0, by = 0, best = -1;
    for (int y = 0; y < busy.height(); ++y)
        for (int x = 0; x < busy.width(); ++x)
            if (qAlpha(busy.pixel(x, y)) > best) {
                best = qAlpha(busy.pixel(x, y));
                bx = x;
                by = y;
            }
    // The product is taken before the division, as 45 / 100 alone would be 0 in whole numbers. For
    // an opaque pixel the limit is 255 * 45 / 100 = 114.
    EXPECT_LE(best, qAlpha(normal.pixel(bx, by)) * 45 / 100);

    // A resource folder without the VPN image gives the direct one.
    TempDir res("res");
    std::filesystem::create_directories(res.path() / "icons");
    std::filesystem::copy_file(std::filesystem::path(TWK_SOURCE_DIR) / "resources/icons/statusbar-direct.svg",
                               res.path() / "icons/statusbar-direct.svg");
    // Images are looked up in the temporary folder from here on. Being declared after the folder,
    // this is undone before the folder goes. The picture compared below was made earlier, from the
    // usual resources.
    ui::Bundle::ScopedRoot scoped(res.path());
    std::string used;
    const QIcon fallback = TWKStatusItem::statusIcon("statusbar-vpn", false, &used);
    EXPECT_EQ(used, "statusbar-direct");
    EXPECT_EQ(fallback.pixmap(22, 22).toImage(), direct);
}

}  // namespace

#include "menus_test.moc"
