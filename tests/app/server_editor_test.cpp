// The server editor: editability, the service tabs and panes, the host and address fields, the look-up,
// the map and the place search, and the compact layout.
#include <gtest/gtest.h>

#include <QtGui/QAction>
#include <QtGui/QKeyEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTabBar>

#include <map>

#include "app/manager/TWKHostResolver.hpp"
#include "app/manager/TWKProxyManagerProxyVC.hpp"
#include "app/manager/TWKWorldMapView.hpp"
#include "app/prefs/TWKLocationFieldController.hpp"
#include "app/support/TWKBeep.hpp"
#include "console/TWKGraphics.hpp"
#include "core/TWKProxyServiceOpenVPN.hpp"
#include "pki/AccountIdentity.h"
#include "platform/paths.hpp"
#include "server_manager_support.hpp"
#include "ui/Text.hpp"

namespace {

using twk::test::EventCapture;
using twk::test::ParamsRecorder;
using twk::test::kServerA;
using twk::test::kServerB;
using twk::test::kServerC;
using twk::test::kServerD;

// Answers when the test says so.
class FakeResolver : public TWKHostResolver {
public:
    // The name is recorded even when the look-up is refused. A refusal drops the answer without
    // calling it, so the caller learns of it from the return value alone; otherwise the answer
    // waits for answerAll.
    bool resolve(const std::string& name, Answer answer) override {
        names.push_back(name);
        if (refuse) return false;
        pending.push_back(std::move(answer));
        return true;
    }
    // Calls the waiting answers on the test's own thread, with the same addresses for each. An
    // answer must not start another look-up from inside, since that would add to the list being
    // walked.
    void answerAll(const std::vector<std::string>& addresses) {
        for (auto& answer : pending) answer(addresses);
        pending.clear();
    }
    bool refuse = false;
    std::vector<std::string> names;
    // Answers are kept here independently of the editor that asked, so a test can deliver one
    // after that editor is gone.
    std::vector<Answer> pending;
};

// Hosts editors in windows of their own, without the server manager around them. The windows in
// hosted_ own the editors, so a reference from editorFor holds until closeEditors or TearDown.
class TWKProxyManagerEditorTest : public twk::test::ServerManagerTest {
protected:
    void TearDown() override {
        // The editors go first, while the store and the other things set up by the base class
        // still exist.
        hosted_.clear();
        ServerManagerTest::TearDown();
    }

    // An editor from the storyboard, shown in a window of its own, on that server.
    TWKProxyManagerProxyVC& editorFor(const TWKProxyServerPtr& server) {
        std::unique_ptr<TWKProxyManagerProxyVC> editor =
            ui::Storyboard::open("ProxyManager")->instantiateController<TWKProxyManagerProxyVC>("proxy-vc");
        // Taken before the pointer is moved into the window controller. The move passes on
        // ownership and leaves the object where it is, so the reference stays good.
        TWKProxyManagerProxyVC& ref = *editor;
        auto wc = std::make_unique<ui::WindowController>();
        wc->setContentViewController(std::move(editor));
        wc->window()->resize(620, 720);
        wc->showWindow();
        ref.setProxyServer(server);
        settle();
        hosted_.push_back(std::move(wc));
        return ref;
    }
    // Ends every reference handed out by editorFor. Tests that loop over rows call it so that one
    // row's editor doesn't react to the next row's changes.
    void closeEditors() {
        hosted_.clear();
        settle();
    }
    // Finds a widget by its name in the editor's view; T has to fit the widget that carries the
    // name.
    template <class T>
    static T* field(TWKProxyManagerProxyVC& editor, const char* name) {
        return ui::outlet<T>(editor.view(), name);
    }
    static QTabBar* tabs(TWKProxyManagerProxyVC& editor) { return field<QTabBar>(editor, "serviceSegCtl"); }
    // Pairs each tab's text with the service type kept in its data, or with -1 for the "No
    // services" placeholder.
    static std::vector<std::pair<std::string, int>> tabList(TWKProxyManagerProxyVC& editor) {
        std::vector<std::pair<std::string, int>> out;
        for (int i = 0; i < tabs(editor)->count(); ++i) {
            out.emplace_back(tabs(editor)->tabText(i).toStdString(), tabs(editor)->tabData(i).toInt());
        }
        return out;
    }
    // The pane shown in the service area, if any.
    static TWKProxyManagerServiceVC* shownPane(TWKProxyManagerProxyVC& editor) {
        QWidget* holder = field<QWidget>(editor, "serviceHolder");
        // Service types are single bits, so the candidates are the powers of two from 1 to 128.
        for (uint32_t type : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u}) {
            TWKProxyManagerServiceVC* pane = editor.cachedPane(type);
            // Several panes can be cached at once, and the one on show is the one whose view sits
            // in the holder. isViewLoaded is asked first, so view() isn't called on a pane that
            // has no view yet.
            if (pane != nullptr && pane->isViewLoaded() && pane->view()->parentWidget() == holder) return pane;
        }
        return nullptr;
    }
    // A server of that kind in the store, with these services.
    TWKProxyServerPtr addServer(int32_t kind, std::vector<uint32_t> types, const char* icc = "it") {
        auto server = std::make_shared<TWKProxyServer>();
        server->setProxyType(kind);
        server->setDisplayName(std::string("Kind ") + std::to_string(kind));
        server->setICC(std::string(icc));
        if (kind == 1) server->setShortName(std::string("it1"));
        // The look-up by type returns something callable, and the second pair of brackets makes
        // the service. A service the server refuses is recorded as a failure.
        for (uint32_t type : types) EXPECT_TRUE(server->addService(TWKProxyService::classForProxyServiceType(type)()));
        store().addProxy(server, true);
        return server;
    }

    std::vector<std::unique_ptr<ui::WindowController>> hosted_;
};

TEST_F(TWKProxyManagerEditorTest, EditabilityAndIconByKind) {
    struct Row {
        int32_t kind;
        bool editable;
        // Passed to createImageForProxy as the image variant: kind 1 is drawn with 5, the other
        // two kinds with 4.
        int variety;
    };
    for (const Row& row : {Row{1, false, 5}, Row{2, false, 4}, Row{4, true, 4}}) {
        SCOPED_TRACE(row.kind);
        TWKProxyServerPtr server = addServer(row.kind, {TWKServiceTypeHTTPProxy});
        TWKProxyManagerProxyVC& editor = editorFor(server);
        for (const char* name : {"proxyNameField", "proxyShortNameField", "proxyHostnameField", "proxyCachedIPField",
                                 "locationSearchField"}) {
            EXPECT_EQ(field<QLineEdit>(editor, name)->isReadOnly(), !row.editable) << name;
        }
        EXPECT_EQ(field<QPushButton>(editor, "proxyLookupButton")->isEnabled(), row.editable);
        EXPECT_EQ(field<QLineEdit>(editor, "locationSearchField")->isEnabled(), row.editable);
        auto* icon = field<QLabel>(editor, "proxyIconView");
        // QImage counts images of different formats as unequal, so the label's pixmap is converted
        // before it is compared pixel by pixel.
        const QImage shown = icon->pixmap().toImage().convertToFormat(QImage::Format_RGBA8888_Premultiplied);
        const QImage expected = TWKGraphics::sharedGraphics()->createImageForProxy(server, row.variety, QSizeF(icon->size()));
        EXPECT_EQ(shown.size(), expected.size());
        EXPECT_TRUE(shown == expected);
        closeEditors();
    }
}

TEST_F(TWKProxyManagerEditorTest, ServiceTabsAndTheirPanes) {
    TWKProxyManagerProxyVC& editor = editorFor(server(kServerD));
    // The tabs follow the names, not the type numbers: the types read 1, 4, 2. Index 2 therefore
    // selects SOCKS, whose type happens to be 2 as well.
    const std::vector<std::pair<std::string, int>> expected = {{"HTTP Proxy", 1}, {"OpenVPN", 4}, {"SOCKS", 2}};
    EXPECT_EQ(tabList(editor), expected);
    EXPECT_EQ(tabs(editor)->currentIndex(), 0);
    ASSERT_NE(shownPane(editor), nullptr);
    EXPECT_EQ(shownPane(editor)->serviceType(), 1u);
    tabs(editor)->setCurrentIndex(2);
    EXPECT_EQ(shownPane(editor)->serviceType(), 2u);
    // The pane must hold the server's own service object and not a copy, or edits in it would not
    // reach the server.
    EXPECT_EQ(shownPane(editor)->proxyService(), server(kServerD)->serviceForType(2));
    // An update selects the first tab again.
    editor.setProxyServer(server(kServerD));
    EXPECT_EQ(tabs(editor)->currentIndex(), 0);

    EventCapture capture;
    TWKProxyManagerProxyVC& empty = editorFor(addServer(4, {}));
    EXPECT_EQ(tabList(empty), (std::vector<std::pair<std::string, int>>{{"No services", -1}}));
    EXPECT_EQ(shownPane(empty), nullptr);
    EXPECT_TRUE(field<QWidget>(empty, "serviceHolder")->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).isEmpty());
    // The placeholder's -1 must not be treated as a service type whose pane is missing, which
    // would log this message.
    for (const std::string& line : messages(capture)) EXPECT_EQ(line.find("Unable to load"), std::string::npos) << line;
}

// Switches off the fixture's own registration of the panes, so that a test can register some of
// them and leave another out.
class TWKProxyManagerEditorPanesTest : public TWKProxyManagerEditorTest {
protected:
    bool registersServicePanes() const override { return false; }
};

TEST_F(TWKProxyManagerEditorPanesTest, PanesAreMadeOncePerTypeAndMissingOnesLogged) {
    int made = 0;
    // The controller's name is "editview-" followed by the service's display name. The factory
    // counts into a local variable, so it may run only while this test does.
    ui::Storyboard::registerController("ProxyManagerServices", "editview-OpenVPN", [&made] {
        ++made;
        return std::make_unique<TWKProxyManagerServiceOpenVPNVC>();
    });
    // HTTP Proxy is the first tab and gets selected when the editor opens, so its pane is needed
    // too.
    ui::Storyboard::registerController("ProxyManagerServices", "editview-HTTP Proxy",
                                       [] { return std::make_unique<TWKProxyManagerServiceHTTPProxyVC>(); });
    TWKProxyManagerProxyVC& editor = editorFor(server(kServerD));
    EventCapture capture;
    // Goes to OpenVPN, away and back. The pane is shown twice but made once, so the second visit
    // must have used the cached one.
    tabs(editor)->setCurrentIndex(1);
    tabs(editor)->setCurrentIndex(0);
    tabs(editor)->setCurrentIndex(1);
    EXPECT_EQ(made, 1);
    ASSERT_NE(shownPane(editor), nullptr);
    EXPECT_EQ(shownPane(editor)->serviceType(), 4u);
    // No "editview-SOCKS": logged, the area stays empty.
    tabs(editor)->setCurrentIndex(2);
    EXPECT_EQ(shownPane(editor), nullptr);
    EXPECT_TRUE(contains(messages(capture), "Unable to load service edit view for SOCKS"));
}

TEST_F(TWKProxyManagerEditorTest, AddingAServiceShowsItsPane) {
    TWKProxyServerPtr server = addServer(4, {TWKServiceTypeHTTPProxy});
    TWKProxyManagerProxyVC& editor = editorFor(server);
    QMenu* menu = editor.buildServiceAddMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->objectName().toStdString(), "service-add");
    std::map<std::string, bool> enabled;
    QAction* socks = nullptr;
    for (QAction* action : menu->actions()) {
        enabled[action->text().toStdString()] = action->isEnabled();
        // An action carries its service type in its data, so SOCKS is found by its number, 2, and
        // not by its label.
        if (action->data().toInt() == 2) socks = action;
    }
    // A server holds one service of a type, so the type it already has is listed but can't be
    // chosen.
    EXPECT_EQ(enabled, (std::map<std::string, bool>{{"HTTP Proxy", false}, {"OpenVPN", true}, {"SOCKS", true}}));
    ASSERT_NE(socks, nullptr);
    socks->trigger();
    // The types are combined as bits: HTTP Proxy 1 and SOCKS 2 give 3.
    EXPECT_EQ(server->serviceTypes(), 3u);
    EXPECT_EQ(tabs(editor)->tabText(tabs(editor)->currentIndex()).toStdString(), "SOCKS");
    ASSERT_NE(shownPane(editor), nullptr);
    EXPECT_EQ(shownPane(editor)->serviceType(), 2u);
    // The server's own announcement updates once more: the new pane stays.
    settle();
    EXPECT_EQ(tabs(editor)->tabText(tabs(editor)->currentIndex()).toStdString(), "SOCKS");
    EXPECT_EQ(shownPane(editor)->serviceType(), 2u);
}

TEST_F(TWKProxyManagerEditorTest, HostAndAddressFieldsAcceptOnlyHostsAndAddresses) {
    TWKProxyServerPtr b = server(kServerB);
    TWKProxyManagerProxyVC& editor = editorFor(b);
    auto* host = field<QLineEdit>(editor, "proxyHostnameField");
    auto* ip = field<QLineEdit>(editor, "proxyCachedIPField");
    struct Row {
        const char* what;
        // Also tells the rows apart further down: comparing it with host decides whether the
        // hostname or the IP is checked.
        QLineEdit* field;
        std::string typed;
        bool stored;
        std::optional<std::string> value;  // the server's value after the row
    };
    // One more than the 253 characters a DNS name may have in text form.
    const std::string longName = std::string(250, 'a') + ".com";  // 254 characters
    // The rows build on one another, because a refused text leaves the value of the row before:
    // "bad host" still expects 10.0.0.1. The last host row restores vpn.example.com for the
    // configuration check below, so the order matters.
    const std::vector<Row> rows = {
        {"a name", host, "vpn.example.com", true, "vpn.example.com"},
        {"trimmed", host, "  vpn.example.com  ", true, "vpn.example.com"},
        {"an address as host", host, "10.0.0.1", true, "10.0.0.1"},
        {"a blank inside", host, "bad host", false, "10.0.0.1"},
        {"a line feed", host, "host\nup /bin/sh", false, "10.0.0.1"},
        {"too long", host, longName, false, "10.0.0.1"},
        {"empty", host, "", true, std::nullopt},
        {"back to the name", host, "vpn.example.com", true, "vpn.example.com"},
        {"an IPv6 address", ip, "2001:db8::1", true, "2001:db8::1"},
        {"a name as address", ip, "example.com", false, "2001:db8::1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ParamsRecorder params;
        TWKBeep::ScopedCounter beeps;
        row.field->clear();
        row.field->insert(QString::fromStdString(row.typed));
        // Sent by hand, because putting text in from code involves neither the Return key nor a
        // loss of focus.
        emit row.field->editingFinished();
        const std::optional<std::string> value = row.field == host ? b->hostname() : b->IP();
        EXPECT_EQ(value, row.value);
        EXPECT_EQ(params.posts.size(), row.stored ? 1u : 0u);
        // The count above is checked without stopping the test, so this guard keeps an empty list
        // from being indexed.
        if (row.stored && !params.posts.empty()) {
            EXPECT_EQ(params.posts[0].second, row.field == host ? "hostname" : "IP");
        }
        EXPECT_EQ(beeps.count(), row.stored ? 0 : 1);
        // A refused text gives way to the stored value.
        EXPECT_EQ(row.field->text().toStdString(), value.value_or(""));
    }

    // The configuration built from the server holds the accepted name only.
    twk::test::TempDir resources{"editor-pki"};
    // Starts from the current roots and changes the resources alone, so the account identity is
    // installed in a temporary directory.
    platform::paths::Roots roots = platform::paths::currentRoots();
    roots.resources = resources.path() / "resources";
    platform::paths::ScopedRoots scope(roots);
    std::string why;
    ASSERT_TRUE(twk::testpki::installAccountIdentity(twk::testpki::make(resources.path() / "pki"), &why)) << why;
    auto* openvpn = dynamic_cast<TWKProxyServiceOpenVPN*>(b->serviceForType(TWKServiceTypeOpenVPN).get());
    ASSERT_NE(openvpn, nullptr);
    platform::ErrorPtr error;
    // The error object explains a missing configuration in the assertion below.
    const std::optional<std::string> conf = openvpn->generateNativeConfStringForPlan(0, nullptr, nullptr, &error);
    ASSERT_TRUE(conf.has_value()) << (error ? error->localizedDescription() : "");
    EXPECT_NE(conf->find("remote vpn.example.com"), std::string::npos);
    EXPECT_EQ(conf->find("bad host"), std::string::npos);
    // The configuration is read line by line, so a line feed let through in a host would start a
    // directive of its own: "host\nup /bin/sh" would add the line "up /bin/sh".
    EXPECT_EQ(conf->find("/bin/sh"), std::string::npos);
}

TEST_F(TWKProxyManagerEditorTest, LookUpStoresTheFirstIPv4ElseTheFirstIPv6) {
    FakeResolver resolver;
    TWKHostResolver::ScopedOverride use(resolver);
    struct Row {
        const char* what;
        std::vector<std::string> answer;
        bool refuse;
        // The address the server must hold afterwards; no value means the look-up left it without
        // one.
        std::optional<std::string> ip;
        int beeps;
    };
    const std::vector<Row> rows = {
        {"IPv6 only", {"2001:db8::5", "2001:db8::6"}, false, "2001:db8::5", 0},
        {"mixed", {"2001:db8::5", "192.0.2.7", "192.0.2.8"}, false, "192.0.2.7", 0},
        {"nothing", {}, false, std::nullopt, 1},
        {"refused", {}, true, std::nullopt, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new server for each row, so that an address stored by the row before can't make this
        // one pass.
        TWKProxyServerPtr server = addServer(4, {TWKServiceTypeHTTPProxy});
        TWKProxyManagerProxyVC& editor = editorFor(server);
        // setText doesn't send editingFinished, so the server has no hostname yet. The look-up has
        // to take the name from the field, trim the blanks, and store it together with the
        // address.
        field<QLineEdit>(editor, "proxyHostnameField")->setText(QStringLiteral(" relay.example.org "));
        resolver.refuse = row.refuse;
        TWKBeep::ScopedCounter beeps;
        EventCapture capture;
        ParamsRecorder params;
        testing::internal::CaptureStdout();
        field<QPushButton>(editor, "proxyLookupButton")->click();
        // In the "refused" row nothing is waiting, so this does nothing. In the "nothing" row the
        // answer is called with an empty list.
        resolver.answerAll(row.answer);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(resolver.names.back(), "relay.example.org");
        EXPECT_EQ(server->IP(), row.ip);
        // A failed look-up stores no hostname either, so name and address are set together or not
        // at all.
        EXPECT_EQ(server->hostname(), row.ip ? std::optional<std::string>("relay.example.org") : std::nullopt);
        // Though two values change, a single announcement is made, under "IP".
        EXPECT_EQ(params.keys(), row.ip ? std::vector<std::string>{"IP"} : std::vector<std::string>{});
        EXPECT_EQ(beeps.count(), row.beeps);
        // The whole answer is printed, including addresses not chosen: the "mixed" row prints
        // three and stores 192.0.2.7.
        for (const std::string& address : row.answer) EXPECT_NE(out.find("IP address: " + address + "\n"), std::string::npos);
        // The log line belongs to a look-up that couldn't be started; an empty answer beeps
        // without it.
        EXPECT_EQ(contains(messages(capture), "Failed to resolve IP: relay.example.org"), row.refuse);
        closeEditors();
    }

    // An editor gone before the answer: nothing is stored.
    resolver.refuse = false;
    TWKProxyServerPtr server = addServer(4, {TWKServiceTypeHTTPProxy});
    TWKProxyManagerProxyVC& editor = editorFor(server);
    field<QLineEdit>(editor, "proxyHostnameField")->setText(QStringLiteral("relay.example.org"));
    field<QPushButton>(editor, "proxyLookupButton")->click();
    closeEditors();
    // The answer runs after its editor was destroyed, so it must notice that and touch neither the
    // editor nor the server.
    resolver.answerAll({"192.0.2.9"});
    EXPECT_EQ(server->IP(), std::nullopt);
}

TEST_F(TWKProxyManagerEditorTest, LookUpWithTheSystemResolver) {
    TWKProxyServerPtr server = addServer(4, {TWKServiceTypeHTTPProxy});
    TWKProxyManagerProxyVC& editor = editorFor(server);
    field<QLineEdit>(editor, "proxyHostnameField")->setText(QStringLiteral("localhost"));
    testing::internal::CaptureStdout();
    field<QPushButton>(editor, "proxyLookupButton")->click();
    // No override is in place, so the answer comes from the system's resolver and has to be waited
    // for. The result is kept in a variable so that the capture of standard output ends before an
    // assertion can leave the test.
    const bool answered = pumpUntil([&] { return server->IP().has_value(); });
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(answered);
    // Holds even where localhost also resolves to ::1, because an IPv4 address is preferred.
    EXPECT_EQ(server->IP(), "127.0.0.1");
    EXPECT_EQ(server->hostname(), "localhost");
    EXPECT_NE(out.find("IP address: 127.0.0.1\n"), std::string::npos);
}

TEST(TWKEditorMapRegion, Table) {
    struct Row {
        // The location gives the longitude first, the region the latitude: {2.35, 48.86} becomes a
        // region around {48.86, 2.35}.
        TWKSpecLoc location;
        TWKMapRegion region;
        std::optional<QPointF> pin;
    };
    // A location of 0, 0 counts as unset and gives the wide region without a pin. Values out of
    // range, such as 200, 95, fall back to 0, 0 but keep the close region and a pin, while the
    // limits -180 and 90 are still accepted.
    const std::vector<Row> rows = {
        {{0, 0}, {20, -40, 80, 80}, std::nullopt},
        {{-1000, -1000}, {0, 0, 16, 16}, QPointF(0, 0)},
        {{2.35, 48.86}, {48.86, 2.35, 16, 16}, QPointF(2.35, 48.86)},
        {{200, 95}, {0, 0, 16, 16}, QPointF(0, 0)},
        {{-180, 90}, {90, -180, 16, 16}, QPointF(-180, 90)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.location.x);
        const TWKEditorMapPlacement placement = TWKEditorMapRegion(row.location);
        EXPECT_EQ(placement.region, row.region);
        EXPECT_EQ(placement.pin, row.pin);
    }
}

TEST_F(TWKProxyManagerEditorTest, OneMapMovesBetweenEditors) {
    openManager();
    TWKProxyManagerVC& vc = manager();
    vc.selectProxy(server(kServerA));
    settle();
    // A QPointer turns null when its widget is destroyed, so the later null checks show that the
    // same map survived each change of editor.
    QPointer<TWKWorldMapView> map = TWKProxyManagerVC::sharedMapViewIfMade();
    ASSERT_NE(map, nullptr);
    vc.selectProxy(server(kServerB));
    settle();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(TWKProxyManagerVC::sharedMapView(), map.data());
    auto* editor = dynamic_cast<TWKProxyManagerProxyVC*>(vc.rightVC());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(map->parentWidget(), ui::outlet<QWidget>(editor->view(), "proxyMapViewHolder"));
    EXPECT_TRUE(map->isVisible());
    ASSERT_EQ(map->pins().size(), 1u);
    // The pin has the longitude first, while the region checked below has the latitude first; both
    // mean 52.52 north, 13.40 east.
    EXPECT_EQ(map->pins()[0], QPointF(13.40, 52.52));
    // The move to Berlin ends at its region after the animation's time.
    EXPECT_TRUE(map->isAnimating());
    time().advance(0.25);
    EXPECT_FALSE(map->isAnimating());
    EXPECT_EQ(map->region(), (TWKMapRegion{52.52, 13.40, 16, 16}));
    vc.selectProxy(nullptr);
    settle();
    ASSERT_NE(map, nullptr);
    // Qt destroys child widgets with their parent, so the shared map must be taken out of the
    // holder before the editor's view goes.
    EXPECT_EQ(map->parentWidget(), nullptr);
}

TEST_F(TWKProxyManagerEditorTest, ChoosingAPlaceStoresIt) {
    useRealTime();
    TWKProxyServerPtr c = server(kServerC);
    TWKProxyManagerProxyVC& editor = editorFor(c);
    std::optional<platform::MapItem> paris;
    // The test runs the same search itself to learn the coordinates, so that the expected place is
    // not tied to fixed numbers.
    platform::LocalSearch::start("Paris, France", [&](std::vector<platform::MapItem> items, platform::ErrorPtr) {
        if (!items.empty()) paris = items.front();
    });
    ASSERT_TRUE(pumpUntil([&] { return paris.has_value(); }));
    ParamsRecorder params;
    editor.locationController()->completeLocationSearch(platform::SearchCompletion{"Paris, France", ""});
    ASSERT_TRUE(pumpUntil([&] { return c->specLocName() == std::optional<std::string>("Paris"); }));
    EXPECT_EQ(c->ICC(), "fr");
    EXPECT_EQ(c->specLoc(), (TWKSpecLoc{paris->placemark.longitude, paris->placemark.latitude}));
    // Name, country code and coordinates change together but are announced once.
    EXPECT_EQ(params.keys(), std::vector<std::string>{"specLoc"});

    // Escape empties the field and closes the suggestions; the server keeps its place.
    auto* location = field<QLineEdit>(editor, "locationSearchField");
    // A disabled field takes neither focus nor typing, so the keys below have to wait until it is
    // enabled.
    ASSERT_TRUE(pumpUntil([&] { return location->isEnabled(); }));
    location->setFocus();
    location->clear();
    QTest::keyClicks(location, "Frank");
    ASSERT_TRUE(pumpUntil([&] {
        TWKLocationSuggestionsWC* wc = editor.locationController()->suggestionsWC();
        // The suggestions window may not exist yet when the first letters are typed, so null means
        // keep waiting.
        return wc != nullptr && wc->isActive();
    }));
    QTest::keyClick(location, Qt::Key_Escape);
    EXPECT_TRUE(location->text().isEmpty());
    EXPECT_FALSE(editor.locationController()->suggestionsWC()->isActive());
    EXPECT_EQ(c->specLocName(), "Paris");
    EXPECT_EQ(c->ICC(), "fr");
}

TEST_F(TWKProxyManagerEditorTest, CompactLayoutFollowsTheWindow) {
    TWKProxyManagerWC& wc = openManager();
    manager().selectProxy(server(kServerA));
    settle();
    auto* editor = dynamic_cast<TWKProxyManagerProxyVC*>(manager().rightVC());
    ASSERT_NE(editor, nullptr);
    const QString family = QApplication::font().family();
    struct Row {
        int height;
        int pad;
        int between;
        double points;
    };
    // The sizes go from compact to roomy and back to compact, so the change is checked both ways.
    // The switch lies above 679 and no higher than 700.
    for (const Row& row : {Row{679, 4, 2, 9}, Row{700, 18, 10, 13}, Row{600, 4, 2, 9}}) {
        SCOPED_TRACE(row.height);
        wc.window()->resize(900, row.height);
        // Read straight after the resize, without settling first: the layout has to follow within
        // the resize itself.
        EXPECT_EQ(editor->padTop(), row.pad);
        EXPECT_EQ(editor->padBot(), row.pad);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(editor->padBetween(i), row.between);
        for (QWidget* control : editor->responsiveControls()) {
            EXPECT_EQ(control->font(), ui::specFont(family, row.points)) << control->objectName().toStdString();
        }
    }
}

TEST_F(TWKProxyManagerEditorTest, PanesDeleteAndRefuseControlCharacters) {
    // The HTTP pane's Delete is for custom servers only.
    TWKProxyManagerServiceHTTPProxyVC http;
    struct Row {
        TWKProxyServerPtr server;
        bool enabled;
    };
    for (const Row& row : {Row{addServer(1, {1}), false}, Row{addServer(2, {1}), false}, Row{server(kServerA), true},
                           Row{nullptr, false}}) {
        // The last row has no server and passes a null service, which the pane must accept with
        // its Delete switched off.
        http.setProxyService(row.server ? row.server->serviceForType(1) : nullptr);
        EXPECT_EQ(http.btn_delete()->isEnabled(), row.enabled);
    }

    // Delete in the OpenVPN pane removes that service only.
    TWKProxyServerPtr d = server(kServerD);
    TWKProxyManagerServiceOpenVPNVC openvpn;
    openvpn.setProxyService(d->serviceForType(4));
    openvpn.btn_delete()->click();
    // The server starts with 1, 2 and 4, together 7; taking OpenVPN's 4 away leaves 3.
    EXPECT_EQ(d->serviceTypes(), 3u);

    // Every assignment runs the update.
    struct Counting : TWKProxyManagerServiceSOCKSVC {
        // Counts without calling the base version, so this pane's fields are not filled from the
        // service.
        void update() override { ++updates; }
        int updates = 0;
    } counting;
    const TWKProxyServicePtr socks = d->serviceForType(2);
    counting.setProxyService(socks);
    // The same service again: the pane must not skip its update because nothing seems to have
    // changed.
    counting.setProxyService(socks);
    EXPECT_EQ(counting.updates, 2);

    {
        EventCapture capture;
        TWKProxyManagerServiceVC base;
        // The base class has no type of its own and answers 0, which is none of the service bits;
        // concrete panes must override it.
        EXPECT_EQ(base.serviceType(), 0u);
        EXPECT_TRUE(contains(messages(capture), "Illegal superclass invocation of [TWKProxyManagerServiceVC serviceType]"));
    }

    // A user name with a line feed is refused.
    auto* user = ui::outlet<QLineEdit>(counting.view(), "socksUsername");
    ASSERT_NE(user, nullptr);
    TWKBeep::ScopedCounter beeps;
    // insert puts the line feed into the field as part of the text, so it is the pane's own check
    // that has to refuse it.
    user->insert(QStringLiteral("alice\nbob"));
    emit user->editingFinished();
    EXPECT_EQ(beeps.count(), 1);
    auto* socksService = dynamic_cast<TWKProxyServiceProxySOCKS*>(socks.get());
    // The refusal leaves the service as it was, without a user name, and the field goes back to
    // that empty value.
    EXPECT_EQ(socksService->SOCKSUsername(), std::nullopt);
    EXPECT_TRUE(user->text().isEmpty());
    user->setText(QStringLiteral("alice"));
    emit user->editingFinished();
    EXPECT_EQ(socksService->SOCKSUsername(), "alice");
    // Still 1 from the refused name: an accepted one makes no sound.
    EXPECT_EQ(beeps.count(), 1);
}

}  // namespace
