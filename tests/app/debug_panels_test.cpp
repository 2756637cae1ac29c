// The developer's panels: the helper console's arguments as the helper receives them, the plan list,
// the keyring test, the log load generators, the centre monitor and the path test view.
#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QApplication>

#include <atomic>
#include <map>
#include <set>

#include "QVGraphics.hpp"
#include "QVPath.hpp"
#include "app/debug/QVPTPathView.hpp"
#include "app/debug/TWKAdminVC.hpp"
#include "app/debug/TWKCenterMonitorVC.hpp"
#include "app/debug/TWKDebugPanelsWC.hpp"
#include "app/support/TWKBeep.hpp"
#include "core/TWKKeychain.hpp"
#include "core/TWKNetworkStateDescription.hpp"
#include "crossproject_shared/TWKCtlContractNetwork.h"
#include "crossproject_shared/TWKOpenVPNConfigCheck.h"
#include "event_capture.hpp"
#include "openvpn_support.hpp"
#include "platform/keychain.hpp"
#include "platform/durations.hpp"
#include "platform/oslog.hpp"
#include "quarvel/QVEventLog.hpp"
#include "ui/TabViewController.hpp"
#include "ui/Text.hpp"

namespace {

using namespace twk::test;
using platform::Value;

// Each row pins one rule of the splitter: spaces, tabs and line breaks around an item are trimmed,
// and items left empty are dropped, so " a , ,b,\n" gives a and b while ",,," gives an empty list.
TEST(TWKAdminVCListField, Table) {
    struct Row {
        const char* text;
        std::vector<std::string> items;
    };
    for (const Row& row : {Row{"", {}}, Row{" a , ,b,\n", {"a", "b"}}, Row{",,,", {}}, Row{"\tone\r\n,two", {"one", "two"}}}) {
        EXPECT_EQ(TWKAdminListField(row.text), row.items) << row.text;
    }
}

// Fixture for the console tests. A test fills the panel's fields by outlet name, runs a command
// through sent(), and compares the data that reached the fake helper, so the whole way from widget
// to request is covered. The debug scenes are registered and the centre loaded before the
// controller is instantiated.
class TWKAdminVCTest : public OpenVPNPaneTest {
protected:
    void SetUp() override {
        OpenVPNPaneTest::SetUp();
        registerDebugScenes();
        loadCenterWithDelegate();
        // A failed ASSERT in a called function returns from that function alone, so the fatal
        // state is checked here before the set-up goes on with a half-built centre.
        if (HasFatalFailure()) return;
        admin_ = ui::Storyboard::open("Debug")->instantiateController<TWKAdminVC>("admin-vc");
        ASSERT_NE(admin_, nullptr);
        admin_->view()->resize(980, 700);
    }
    void TearDown() override {
        // The controller goes before the base fixture tears down what it was built on.
        admin_.reset();
        OpenVPNPaneTest::TearDown();
    }

    // The same helper serves both kinds of text field: the name is tried as a one-line edit first,
    // then as a multi-line one. An unknown name fails the test but does not stop it.
    void setText(const char* name, const char* text) {
        if (auto* line = ui::outlet<QLineEdit>(admin_->view(), name)) {
            line->setText(QString::fromUtf8(text));
        } else if (auto* plain = ui::outlet<QPlainTextEdit>(admin_->view(), name)) {
            plain->setPlainText(QString::fromUtf8(text));
        } else {
            ADD_FAILURE() << "no field " << name;
        }
    }
    void check(const char* name, bool on) { ui::outlet<QCheckBox>(admin_->view(), name)->setChecked(on); }
    // Selects by the item's data, not its position. The tag must exist in the popup: findData
    // answers -1 for an unknown one, and setting that index clears the selection.
    void selectTag(const char* name, int tag) {
        auto* popup = ui::outlet<QComboBox>(admin_->view(), name);
        popup->setCurrentIndex(popup->findData(tag));
    }
    // Sends the title and returns the data the helper received (none: no "data").
    std::optional<Value> sent(const std::string& title) {
        // Old requests are dropped first, so the front of the list below belongs to this command.
        // An empty result can mean that the request carried no data or that none came; in the
        // second case the wait has already failed the test.
        helper_->clearRequests();
        admin_->ctl(title);
        EXPECT_TRUE(pumpUntil([&] { return !helper_->requests().empty(); })) << title;
        const std::vector<FakeHelperRequest> requests = helper_->requests();
        if (requests.empty()) return std::nullopt;
        // One title differs from the command it sends: debug-test-broadcast reaches the helper as
        // test-broadcast.
        EXPECT_EQ(requests.front().command, title == "debug-test-broadcast" ? "test-broadcast" : title);
        return requests.front().data;
    }
    std::vector<std::string> consoleLines() { return console().lines(); }
    // Looks for a part of a line anywhere in the console. Lines from earlier steps still count, so
    // a text that an earlier step could have written proves nothing about the latest one.
    bool consoleHas(const std::string& text) {
        for (const std::string& line : consoleLines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    std::unique_ptr<TWKAdminVC> admin_;
};

TEST_F(TWKAdminVCTest, CtlTable) {
    // Lists: none when empty where the wrapper takes an optional list.
    setText("ctlSetIDs", "");
    // Falling back to an empty object lets the check hold both for a request without data and for
    // data without this key.
    EXPECT_FALSE(sent("get-nw-interfaceids").value_or(Value::object()).contains(kTWKCtlArgSetIDs));
    setText("ctlSetIDs", "S1, S2");
    EXPECT_EQ(sent("get-nw-interfaceids")->at(kTWKCtlArgSetIDs), Value({"S1", "S2"}));
    setText("ctlGetDNSIfaceID", " ");
    EXPECT_FALSE(sent("get-dns").value_or(Value::object()).contains(kTWKCtlNetArgInterfaceIDs));

    setText("ctlIfaceIDs", "");
    setText("ctlProxyConfigJSON", R"({"http": {"enable": 1, "server": "192.0.2.1", "port": 3128}})");
    std::optional<Value> proxy = sent("set-proxyconfig");
    ASSERT_TRUE(proxy.has_value());
    // Here an empty field is sent as an empty array, unlike the two commands above, which leave
    // the key out.
    EXPECT_EQ(proxy->at(kTWKCtlNetArgInterfaceIDs), Value::array());
    EXPECT_EQ(proxy->at(kTWKCtlNetArgProxyConfig)["http"]["port"], 3128);

    struct Stop {
        bool known, stragglers, unknown, stunnel, kez;
        int flags;
    };
    // The rows fix the bits: known alone gives 1, stragglers with unknown 6, stunnel with kez 24,
    // and the five together 1 + 6 + 24 = 31. Every box is set again in each row, so no row depends
    // on the one before.
    for (const Stop& row : {Stop{false, false, false, false, false, 0}, Stop{true, false, false, false, false, 1},
                            Stop{false, true, true, false, false, 6}, Stop{false, false, false, true, true, 24},
                            Stop{true, true, true, true, true, 31}}) {
        check("ctlOpenVPNStopKnown", row.known);
        check("ctlOpenVPNStopStragglers", row.stragglers);
        check("ctlOpenVPNStopUnknown", row.unknown);
        check("ctlOpenVPNStopStunnel", row.stunnel);
        check("ctlOpenVPNStopKez", row.kez);
        EXPECT_EQ(sent("openvpn-stop")->at("flags"), row.flags);
    }

    setText("ctlSetDNSServers", "");
    setText("ctlSetDNSSearchDomains", "");
    std::optional<Value> dns = sent("set-dns");
    ASSERT_TRUE(dns.has_value());
    // Cleared DNS fields still send both lists, as empty arrays, so the helper receives complete
    // settings with no servers and no search domains.
    EXPECT_EQ(dns->at(kTWKCtlNetArgDNSSettings), Value({{"servers", Value::array()}, {"searchdomains", Value::array()}}));
    setText("ctlSetDNSServers", "192.0.2.53,\n 198.51.100.53");
    EXPECT_EQ(sent("set-dns")->at(kTWKCtlNetArgDNSSettings)["servers"], Value({"192.0.2.53", "198.51.100.53"}));

    // The popup has three states: tag 1 sends true, tag 2 sends false, and tag 0 leaves "onoff"
    // out altogether. The first element spells out its pair type because the element type cannot
    // be deduced from the bare braces after it.
    for (const auto& [tag, onOff] : {std::pair<int, std::optional<bool>>{1, true}, {2, false}, {0, std::nullopt}}) {
        selectTag("ctlKillSwitchPopup", tag);
        std::optional<Value> data = sent("killswitch");
        const Value d = data.value_or(Value::object());
        EXPECT_EQ(d.contains("onoff"), onOff.has_value()) << tag;
        if (onOff) {
            EXPECT_EQ(d["onoff"], *onOff) << tag;
        }
    }

    setText("ctlConnectOpenVPNConf", "client\ndev tun\n");
    setText("ctlConnectOpenVPNTimeout", "12.5");
    setText("ctlConnectOpenVPNStunnelPort", "12001");
    check("ctlOpenVPNKillSwitchTrigger", true);
    std::optional<Value> connect = sent("connect-openvpn");
    ASSERT_TRUE(connect.has_value());
    EXPECT_EQ(connect->at("confstr"), "client\ndev tun\n");
    // The number's type is checked as well as its value: the timeout travels as a floating-point
    // number and the port as an integer.
    EXPECT_TRUE(connect->at("timeout").is_number_float());
    EXPECT_DOUBLE_EQ(connect->at("timeout").get<double>(), 12.5);
    EXPECT_TRUE(connect->at("stunnelport").is_number_integer());
    EXPECT_EQ(connect->at("stunnelport"), 12001);
    EXPECT_EQ(connect->at("killswitchtrigger"), true);
    EXPECT_FALSE(connect->contains("stunnelhost"));
    // Text that is no number reads 0.
    setText("ctlConnectOpenVPNTimeout", "soon");
    setText("ctlConnectOpenVPNStunnelPort", "x");
    connect = sent("connect-openvpn");
    // The keys are still present with unreadable text; the value falls to 0 and the command is
    // sent all the same.
    EXPECT_DOUBLE_EQ(connect->at("timeout").get<double>(), 0);
    EXPECT_EQ(connect->at("stunnelport"), 0);

    // Refused before anything is sent.
    struct Refusal {
        const char* title;
        const char* json;
        const char* line;
    };
    // "[1]" is valid JSON but not an object, so there is no parser error to print and the line
    // ends in (null). The second row has acceptable JSON, which leaves the unknown title as the
    // reason for refusal.
    for (const Refusal& row : {Refusal{"set-proxyconfig", "[1]", "Unable to parse json: (null)"},
                               Refusal{"frobnicate", "{}", "Unhandled command frobnicate"}}) {
        setText("ctlProxyConfigJSON", row.json);
        helper_->clearRequests();
        EventCapture capture;
        admin_->ctl(row.title);
        // Gives a request sent by mistake time to arrive; without it the empty list below would
        // prove little.
        settle();
        EXPECT_TRUE(contains(messages(capture), row.line)) << row.title;
        EXPECT_TRUE(helper_->requests().empty()) << row.title;
    }
    {
        setText("ctlProxyConfigJSON", "{not json");
        EventCapture capture;
        helper_->clearRequests();
        admin_->ctl("set-proxyconfig");
        bool parseLine = false;
        for (const std::string& line : messages(capture)) {
            // The parser's own wording is not pinned. A line with the prefix passes as long as it
            // ends in something other than (null), which tells malformed text from the wrong kind
            // of value.
            parseLine = parseLine || (line.rfind("Unable to parse json: ", 0) == 0 && line != "Unable to parse json: (null)");
        }
        EXPECT_TRUE(parseLine);
        EXPECT_TRUE(helper_->requests().empty());
    }

    // The status reply shows in the output view, pretty-printed, in Lato at 7 points.
    helper_->setScript("get-status", FakeHelperScript::replyWith(Value{{"numInstances", 0}, {"clients", Value::array()}}));
    sent("get-status");
    auto* output = ui::outlet<QPlainTextEdit>(admin_->view(), "outputView");
    // sent() returns once the helper has the request, which can be before the reply is back and
    // shown, so the text needs its own wait.
    ASSERT_TRUE(pumpUntil([&] { return !output->toPlainText().isEmpty(); }));
    EXPECT_TRUE(output->toPlainText().contains(QStringLiteral("\"numInstances\": 0")));
    EXPECT_TRUE(output->toPlainText().contains('\n'));
    // Compared with what specFont makes of 7 rather than with 7 itself, so the check follows any
    // conversion done there.
    EXPECT_EQ(output->font().pointSizeF(), ui::specFont(QStringLiteral("Lato"), 7).pointSizeF());
}

// The panel does not filter the configuration: the "up" line arrives intact. The check shared with
// the helper is then run here on the received text, and its refusal must mention the directive.
TEST_F(TWKAdminVCTest, ConnectOpenVPNSendsTheTextUnchangedForTheHelperToRefuse) {
    const std::string conf = "client\ndev tun\nremote 192.0.2.1 1194\nup /bin/sh\n";
    setText("ctlConnectOpenVPNConf", conf.c_str());
    std::optional<Value> data = sent("connect-openvpn");
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->at("confstr"), conf);
    const std::optional<std::string> refusal = TWKOpenVPNConfigCheck(data->at("confstr").get<std::string>());
    ASSERT_TRUE(refusal.has_value());
    EXPECT_NE(refusal->find("up"), std::string::npos) << *refusal;
}

TEST_F(TWKAdminVCTest, Plans) {
    auto* plans = ui::outlet<QComboBox>(admin_->view(), "adminProxies");
    ASSERT_NE(plans, nullptr);
    // The fixture's OpenVPN servers, by host name.
    QStringList titles;
    for (int i = 0; i < plans->count(); ++i) titles << plans->itemText(i);
    EXPECT_TRUE(titles.contains(QStringLiteral("vpn.example.com")));
    EXPECT_TRUE(titles.contains(QStringLiteral("de1.tarnwick.test")));

    auto svc = openVPNOf(custom_);
    // UDP with stunnel mode 0 leaves a single plan. Further down, no fixed protocol with stunnel
    // mode 1 gives three, and choosing the same entry again computes the plans anew.
    svc->setProto(std::string("udp"));
    svc->setStunnelMode(0);
    admin_->changeAdminProxy(plans->findText(QStringLiteral("vpn.example.com")));
    EXPECT_TRUE(consoleHas("has 1 connection plan"));
    // The singular text is also the start of the plural one, so the line above would pass for
    // "plans" too; this one rules that out.
    EXPECT_FALSE(consoleHas("has 1 connection plans"));
    svc->setProto(std::nullopt);
    svc->setStunnelMode(1);
    admin_->changeAdminProxy(plans->findText(QStringLiteral("vpn.example.com")));
    EXPECT_TRUE(consoleHas("has 3 connection plans"));
    int planLines = 0;
    for (const std::string& line : consoleLines()) planLines += line.rfind("Plan ", 0) == 0 ? 1 : 0;
    // The console keeps the line of the first selection: 1 from the single plan plus 3 from the
    // second choice.
    EXPECT_EQ(planLines, 1 + 3);
    // An index of -1 is the combo box's value for no selection; it is reported in the console.
    admin_->changeAdminProxy(-1);
    EXPECT_TRUE(consoleHas("px missing"));

    // Without OpenVPN servers the list is empty; a new one rebuilds it on the main queue.
    store().setProxiesFromArrayOfJSONDicts(Value::array(), false);
    settle();
    EXPECT_EQ(plans->count(), 0);
    EXPECT_TRUE(consoleHas("Ordered proxies updated"));
    addOpenVPNServer("late.example.com", "192.0.2.70");
    // The count is still 0 straight after the add, which shows that the rebuild is queued. It
    // happens once settle() lets the main queue run.
    EXPECT_EQ(plans->count(), 0);
    settle();
    ASSERT_EQ(plans->count(), 1);
    EXPECT_EQ(plans->itemText(0), QStringLiteral("late.example.com"));
}

TEST_F(TWKAdminVCTest, Keyring) {
    // An in-memory store stands in for the user's keyring, so the rows below start from an empty
    // store and touch no real passwords. It must be in place before the first action.
    platform::keychain::setDefaultStore(platform::keychain::makeMemoryStore());
    setText("kcService", "proxy.example.com");
    setText("kcAccount", "alice");
    setText("kcPort", "3128");
    selectTag("kcProto", 2);
    auto* pw = ui::outlet<QLineEdit>(admin_->view(), "kcPW");
    EXPECT_EQ(pw->echoMode(), QLineEdit::Password);
    struct Row {
        int tag;
        const char* typed;
        const char* shown;
    };
    // Tag 1 reads, 2 sets and 3 removes, and the password field serves as both input and output.
    // The rows share one store, so their order matters: "other" is refused because s3cret is
    // already stored, and the second removal fails because the first has emptied the entry.
    for (const Row& row : {Row{1, "", "<none>"}, Row{2, "s3cret", "s3cret"}, Row{1, "", "s3cret"}, Row{2, "other", "<didn't set>"},
                           Row{3, "", ""}, Row{3, "", "<didn't remove>"}, Row{1, "", "<none>"}}) {
        pw->setText(QString::fromUtf8(row.typed));
        admin_->keychainAction(row.tag);
        EXPECT_EQ(pw->text().toStdString(), row.shown) << row.tag << " " << row.typed;
    }
    // A port beyond 16 bits beeps and leaves the store alone.
    TWKBeep::ScopedCounter beeps;
    // One value above 65535, one negative and one with a trailing letter. The typed password must
    // stay in the field, since an action that went through would have replaced it with its result.
    for (const char* port : {"70000", "-1", "80x"}) {
        setText("kcPort", port);
        pw->setText(QStringLiteral("never"));
        admin_->keychainAction(2);
        EXPECT_EQ(pw->text(), QStringLiteral("never"));
    }
    EXPECT_EQ(beeps.count(), 3);
    // 4464 is 70000 - 65536, the port that would result if the number were cut to 16 bits. Nothing
    // may be stored under it.
    EXPECT_EQ(TWKKeychain::sharedKeychain().inernetPasswordForService("proxy.example.com", "alice", 4464,
                                                                      kTWKKeychainProtocolHTTPProxy),
              std::nullopt);
    platform::keychain::setDefaultStore(nullptr);
}

TEST_F(TWKAdminVCTest, LogGenerators) {
    {
        EventCapture capture;
        admin_->sprayLog();
        std::map<int32_t, int> levels;
        for (const QVEventPtr& e : capture.newEvents()) ++levels[e->level()];
        // The whole map is compared, so a second event at one of these levels or an event at
        // another level fails as well.
        EXPECT_EQ(levels, (std::map<int32_t, int>{{1, 1}, {2, 1}, {4, 1}, {8, 1}}));
    }
    {
        std::vector<std::pair<platform::OSLogType, std::string>> entries;
        platform::OSLog::setSinkForTesting([&](platform::OSLogType type, int, std::string_view, std::string_view,
                                               std::string_view message) { entries.emplace_back(type, std::string(message)); });
        EventCapture capture;
        admin_->admin_log();
        // The sink writes to the local vector by reference, so it is removed before that vector
        // goes out of scope.
        platform::OSLog::setSinkForTesting(nullptr);
        size_t faults = 0;
        for (const auto& [type, message] : entries) {
            if (type == platform::OSLogType::Fault && message.rfind("Hello world ", 0) == 0) ++faults;
        }
        // The two destinations are counted apart: one "Hello world" line reaches the system log as
        // a fault, and 99 reach the event log at level 2.
        EXPECT_EQ(faults, 1u);
        size_t notices = 0;
        for (const QVEventPtr& e : capture.newEvents()) {
            notices += e->level() == 2 && e->string().rfind("Hello world ", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(notices, 99u);
    }
    {
        // The wait is the panel's full 10 s, whatever scale the tests run at.
        platform::ScopedTimeScale fullTime(1.0);
        // Room for all 40,000 lines and the ones before them.
        QVEventLog& log = QVEventLog::sharedEventLog();
        const int64_t keep = log.maxEvents();
        // Must come before the flood: with the old limit, early lines could be pushed out and the
        // counts below would fall short.
        log.setMaxEvents(keep + 50000);
        EventCapture capture;
        admin_->DDoSLog();
        std::vector<std::string> lines = messages(capture);
        ASSERT_FALSE(lines.empty());
        // Nothing pumps events between the call and this check, so the closing line must already
        // be logged, after the other lines, when DDoSLog returns.
        EXPECT_EQ(lines.back(), "Group procced");
        std::set<uint64_t> abs;
        size_t debug = 0;
        for (const std::string& line : lines) {
            if (line.rfind("Here is a debug message. a=", 0) != 0) continue;
            const size_t mark = line.find(" ABS:");
            ASSERT_NE(mark, std::string::npos) << line;
            ++debug;
            // The number starts 5 characters after the mark, the length of " ABS:", and stoull
            // stops at the first character that is no digit.
            abs.insert(std::stoull(line.substr(mark + 5)));
        }
        EXPECT_EQ(debug, 10000u);
        // As many different numbers as lines means none repeats. With 0 as the smallest and 9999
        // as the largest, each number from 0 to 9999 occurs exactly once, so no message was lost
        // or doubled.
        ASSERT_EQ(abs.size(), 10000u);
        EXPECT_EQ(*abs.begin(), 0u);
        EXPECT_EQ(*abs.rbegin(), 9999u);
        log.setMaxEvents(keep);
    }
}

TEST_F(TWKAdminVCTest, MonitorAndPanelsWindow) {
    auto spec = std::make_shared<TWKMutableNetworkStateDescription>();
    spec->setProxy(openVPNOf(custom_));
    center_->populateStateFromCtlDictionary(Value::object());
    auto monitor = ui::Storyboard::open("Debug")->instantiateController<TWKCenterMonitorVC>("center-monitor-vc");
    ASSERT_NE(monitor, nullptr);
    monitor->reload();
    EXPECT_TRUE(consoleHas("Reloading"));
    TWKNetworkStateDescriptionPtr active = center_->activeSpec();
    // Both outcomes are allowed for: the view shows the active description, or "(none)" when the
    // centre has no active one.
    EXPECT_EQ(monitor->textViewActive()->toPlainText().toStdString(), active != nullptr ? active->description() : "(none)");
    EXPECT_EQ(monitor->textViewStandby()->toPlainText(), QStringLiteral("(none)"));
    center_->setStandbySpec(spec);
    monitor->reload();
    // The expected text is read back from the centre and not from spec, so the check holds whether
    // or not the centre keeps the same object.
    EXPECT_EQ(monitor->textViewStandby()->toPlainText().toStdString(), center_->standbySpec()->description());
    center_->setStandbySpec(nullptr);

    // The window: three tabs.
    sharedDelegate().showDebugPanels();
    settle();
    QWidget* window = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // Other top-level widgets may exist in the test process, so the window is picked by name
        // and must be visible.
        if (w->objectName() == QStringLiteral("debugPanelsWindow") && w->isVisible()) window = w;
    }
    ASSERT_NE(window, nullptr);
    auto* tabs = window->findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->count(), 3);
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("Administration"));
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("Centre Monitor"));
    EXPECT_EQ(tabs->tabText(2), QStringLiteral("Path Test"));
    window->close();
    settle();
}

// A view that counts its paints.
class CountingPathView : public QVPTPathView {
public:
    int paints = 0;

protected:
    // Counts first, then lets the real view paint, so the drawing stays as it is in the plain
    // class.
    void paintEvent(QPaintEvent* event) override {
        ++paints;
        QVPTPathView::paintEvent(event);
    }
};

using QVPTPathViewTest = UiTest;

// The path has two legs of 180 units each, along the bottom to (200, 20) and then up to (200,
// 200), 360 in total. The pixels tested lie at the middle of each leg.
TEST_F(QVPTPathViewTest, DrawsThePathUpToTheDistance) {
    QVBezierPath bezier;
    bezier.moveTo(20, 20);
    bezier.lineTo(200, 20);
    bezier.lineTo(200, 200);
    std::shared_ptr<QVPath> path = QVPath::pathWithCGPath(bezier);
    path->build();
    QVPTPathView view;
    view.resize(300, 300);
    view.setPath(path);
    view.setLineWidth(3);
    view.setStrokeColor(QColor(255, 0, 0));
    const QColor background = view.palette().color(QPalette::Window);
    // Draws the view into a fresh image without showing it. The view keeps its last distance, so
    // each call sets its own.
    auto render = [&](double distance) {
        view.setBuildDistance(distance);
        QImage image(300, 300, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        view.render(&image);
        return image;
    };
    // Points in y-up numbers of a 300-high view.
    auto at = [](const QImage& image, int x, int yUp) { return image.pixelColor(x, 300 - yUp); };
    // A tolerance and not an exact match, so slight blending at the stroke's edge does not matter.
    auto red = [](QColor c) { return c.red() > 200 && c.green() < 60 && c.blue() < 60; };
    struct Row {
        double distance;
        bool first, second;
    };
    // Distance 180 ends exactly at the corner: the first leg is red and the second is not yet
    // drawn. 1000 is beyond the 360 of the whole path and simply draws all of it.
    for (const Row& row : {Row{0, false, false}, Row{180, true, false}, Row{1000, true, true}}) {
        const QImage image = render(row.distance);
        EXPECT_EQ(red(at(image, 110, 20)), row.first) << row.distance;
        EXPECT_EQ(red(at(image, 200, 110)), row.second) << row.distance;
    }
    // The frame's top edge (y-up 256) at device row 44; row 40 is background.
    const QImage frame = render(0);
    EXPECT_NE(frame.pixelColor(128, 44).rgb(), background.rgb());
    EXPECT_EQ(frame.pixelColor(128, 40).rgb(), background.rgb());
    // Without distance only the frame: nothing inside but background.
    EXPECT_EQ(frame.pixelColor(110, 280).rgb(), background.rgb());
    // Fresh views are used here because the one above has had its colour and width changed.
    EXPECT_EQ(QVPTPathView().strokeColor(), QColor(0, 0, 0));
    EXPECT_DOUBLE_EQ(QVPTPathView().lineWidth(), 1.0);

    // Repaints: the same width once, NaN always.
    CountingPathView counting;
    counting.resize(300, 300);
    counting.show();
    // The first paint after show() has to be over before counting starts, or it would be added to
    // the first change.
    waitUntil([&] { return counting.paints > 0; });
    // Returns how many paints one change causes. Repaint requests are delivered through the event
    // loop, so events are processed before the counter is read, twice to catch what the first
    // round posts.
    auto paintsAfter = [&](const std::function<void()>& change) {
        const int before = counting.paints;
        change();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        return counting.paints - before;
    };
    EXPECT_EQ(paintsAfter([&] { counting.setLineWidth(2); }), 1);
    EXPECT_EQ(paintsAfter([&] { counting.setLineWidth(2); }), 0);
    // NaN is unequal to itself, so a comparison with the old width finds a change each time and
    // the second NaN below repaints again.
    EXPECT_EQ(paintsAfter([&] { counting.setLineWidth(std::nan("")); }), 1);
    EXPECT_EQ(paintsAfter([&] { counting.setLineWidth(std::nan("")); }), 1);
    EXPECT_EQ(paintsAfter([&] { counting.setBuildDistance(5); }), 1);
    EXPECT_EQ(paintsAfter([&] { counting.setBuildDistance(5); }), 0);
    EXPECT_EQ(paintsAfter([&] { counting.setStrokeColor(QColor(1, 2, 3)); }), 1);
}

}  // namespace
