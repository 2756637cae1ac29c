// The OpenVPN connection test against the scripted helper: the sheet follows every plan, the machine
// goes back to direct half a second after the attempt whatever happened to the sheet, cancel, the
// question when already connected, and the log button.
#include <gtest/gtest.h>

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "QVAlert.hpp"
#include "app/manager/services/TWKProxyManagerOpenVPNTestVC.hpp"
#include "console/TWKMultiStatusView.hpp"
#include "core/TWKPrefs.hpp"
#include "crossproject_shared/TWKErrors.hpp"
#include "event_capture.hpp"
#include "openvpn_support.hpp"

namespace {

using namespace twk::test;
using platform::Value;
using Script = FakeHelperScript;

// Drives the pane's Test Connection button against a scripted helper and checks the sheet, the
// requests sent and the logged course of the attempt. Most tests script the reply to
// connect-openvpn before they show the pane and press the button, then pump until the sheet or the
// log reports an outcome. The flip back to direct hangs on the test clock, so it comes when a test
// advances the time. The EventCapture has to exist before startTest, because the closing check
// looks for lines logged during the attempt; the sheet itself may be gone by then.
class TWKProxyManagerOpenVPNTestVCTest : public OpenVPNPaneTest {
protected:
    void SetUp() override {
        OpenVPNPaneTest::SetUp();
        // Fixed before loadCenterWithDelegate makes and loads the centre, so it starts with these
        // two values.
        platform::Defaults& d = platform::Defaults::standard();
        d.setInteger(kTWKPrefsIPv6Management, 0);
        d.setBool(kTWKPrefsKillSwitch, false);
        loadCenterWithDelegate();
        // A fatal assertion inside a called function returns from that function alone, so SetUp
        // has to look for the failure itself.
        if (HasFatalFailure()) return;
        svc_ = openVPNOf(custom_);
    }
    void TearDown() override {
        // Nothing of a test's flips may outlive the centre.
        pumpUntil([&] { return center_ == nullptr || center_->state() != TWKCenterStateBusy; });
        // The wait's result is not checked: if pumpUntil gives up on a busy centre, the teardown
        // goes ahead all the same.
        OpenVPNPaneTest::TearDown();
    }

    // State 2 is what these tests script for a plan that succeeds; the cancel test scripts state
    // 3, which leaves the centre waiting.
    static Value connected(const std::string& uuid) { return Value{{"state", 2}, {"uuid", uuid}}; }

    // Presses Test Connection; the sheet when one opened, its message texts recorded.
    TWKProxyManagerOpenVPNTestVC* startTest() {
        // click() runs the handler before it returns, so a sheet it opened is already among the
        // presented controllers.
        outlet<QPushButton>("btn_test")->click();
        TWKProxyManagerOpenVPNTestVC* sheet = nullptr;
        for (ui::ViewController* c : pane_->presentedViewControllers()) {
            if (auto* s = dynamic_cast<TWKProxyManagerOpenVPNTestVC*>(c)) sheet = s;
        }
        if (sheet != nullptr) {
            // Connected before settle(), so that texts sent from queued work are caught; what the
            // sheet emitted during the click itself is not recorded.
            QObject::connect(sheet, &TWKProxyManagerOpenVPNTestVC::messageShown,
                             [this](const QString& text) { texts_.push_back(text.toStdString()); });
        }
        settle();
        // Null when no sheet opened, as when the "Already connected" question is answered with
        // Cancel.
        return sheet;
    }
    // Reads pane_, so a pane must be there: not for use once pane_ has been reset.
    bool sheetOpen() const {
        for (ui::ViewController* c : pane_->presentedViewControllers()) {
            if (dynamic_cast<TWKProxyManagerOpenVPNTestVC*>(c) != nullptr) return true;
        }
        return false;
    }
    // Matches anywhere in a line, so the fixed beginning is enough for a message that ends with an
    // error's text.
    bool logged(const EventCapture& capture, const std::string& text) {
        for (const std::string& line : messages(capture)) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // The first flip has called back; 0.5 s later the flip to direct runs and ends.
    // With nothing to take down (the attempt already left the machine direct) the flip sends nothing.
    // After a cancel the centre may hold the cancel's error and refuse the flip, which still runs.
    void expectDirectFlipAfterHalfASecond(const EventCapture& capture, bool sendsCommands = true, bool endsDirect = true) {
        // The half second counts from the callback that logs this line, so the clock must not be
        // moved between here and the advances below.
        ASSERT_TRUE(pumpUntil([&] { return logged(capture, "Following test connection button"); }));
        settle();
        // The two advances straddle the deadline: at 0.49 s the line must still be missing, at
        // 0.49 + 0.01 = 0.50 s the flip runs.
        time().advance(0.49);
        settle();
        EXPECT_FALSE(logged(capture, "A half second has passed. Disconnect."));
        // Cleared just before the deadline, so the commands read below belong to the second flip
        // and front() is its first.
        helper_->clearRequests();
        time().advance(0.01);
        ASSERT_TRUE(pumpUntil([&] { return logged(capture, "Disconnection finished"); }));
        EXPECT_TRUE(logged(capture, "A half second has passed. Disconnect."));
        const std::vector<std::string> commands = helper_->commands();
        // False skips the check; it does not assert that nothing was sent.
        if (sendsCommands) {
            ASSERT_FALSE(commands.empty());
            EXPECT_EQ(commands.front(), "disconnect-all");
        }
        if (endsDirect) {
            EXPECT_TRUE(center_->isDirect());
            EXPECT_EQ(center_->standbySpec(), nullptr);
        }
    }

    std::shared_ptr<TWKProxyServiceOpenVPN> svc_;
    // Grows over the whole test and is not cleared between calls of startTest.
    std::vector<std::string> texts_;
};

TEST_F(TWKProxyManagerOpenVPNTestVCTest, ThreePlansTheThirdSucceeds) {
    // No fixed protocol together with stunnel mode 1 gives three plans; the assertion guards this,
    // since one reply is queued for each.
    svc_->setProto(std::nullopt);
    svc_->setStunnelMode(1);
    ASSERT_EQ(svc_->numberOfConnectionPlans(), 3u);
    // Queued replies are used up in order: two drops, then a success, so the plan that connects is
    // 3 of 3.
    helper_->enqueueScript("connect-openvpn", Script::twkError(TWKErrorCode::ctl_openvpn_dropped));
    helper_->enqueueScript("connect-openvpn", Script::twkError(TWKErrorCode::ctl_openvpn_dropped));
    helper_->enqueueScript("connect-openvpn", Script::replyWith(connected("U3")));
    showPane(svc_);
    EventCapture capture;
    TWKProxyManagerOpenVPNTestVC* sheet = startTest();
    ASSERT_NE(sheet, nullptr);
    ASSERT_NE(sheet->sheetWindow(), nullptr);
    EXPECT_EQ(sheet->sheetWindow()->windowModality(), Qt::WindowModal);
    ASSERT_TRUE(pumpUntil([&] { return sheet->multiStatusView()->state() == 2; }));
    // The flip's first step is announced too.
    const std::vector<std::string> expected = {"Disconnecting…",
                                               "Attempting connection using profile 1 of 3…",
                                               "Connection unsuccessful.",
                                               "Attempting connection using profile 2 of 3…",
                                               "Connection unsuccessful.",
                                               "Attempting connection using profile 3 of 3…",
                                               "Connected successfully.",
                                               "Connected successfully."};
    // One text for the first disconnect, two for each plan and the success once more at the end: 1
    // + 3 × 2 + 1 = 8.
    EXPECT_EQ(texts_, expected);
    EXPECT_EQ(sheet->messageField()->text(), QStringLiteral("Connected successfully."));
    EXPECT_EQ(sheet->hostnameField()->text(), QStringLiteral("vpn.example.com"));
    EXPECT_EQ(sheet->btn_cancel()->text(), QStringLiteral("Close"));
    EXPECT_TRUE(sheet->btn_viewLogs()->isHidden());
    // No longer observing, the sheet must not react to the flip to direct that follows; its texts
    // and state are compared again after it.
    EXPECT_FALSE(sheet->isObserving());
    // The third plan went through the relay.
    std::vector<FakeHelperRequest> connects;
    for (const auto& r : helper_->requests()) {
        if (r.command == "connect-openvpn") connects.push_back(r);
    }
    ASSERT_EQ(connects.size(), 3u);
    EXPECT_TRUE(connects[2].data->contains("stunnelhost"));

    expectDirectFlipAfterHalfASecond(capture);
    EXPECT_EQ(texts_, expected);
    EXPECT_EQ(sheet->messageField()->text(), QStringLiteral("Connected successfully."));
    EXPECT_EQ(sheet->multiStatusView()->state(), 2);
    sheet->btn_cancel()->click();
    settle();
    EXPECT_FALSE(sheetOpen());
}

TEST_F(TWKProxyManagerOpenVPNTestVCTest, AllPlansFailAndViewLogs) {
    RecordingDelegate& d = sharedDelegate();
    launch();
    settle();
    // A standing script answers however many plans the service has, so their number need not be
    // known here.
    helper_->setScript("connect-openvpn", Script::twkError(TWKErrorCode::ctl_openvpn_dropped));
    showPane(svc_);
    EventCapture capture;
    TWKProxyManagerOpenVPNTestVC* sheet = startTest();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return sheet->multiStatusView()->state() == 3; }));
    EXPECT_EQ(sheet->messageField()->text(), QStringLiteral("Connected failed."));
    EXPECT_FALSE(sheet->btn_viewLogs()->isHidden());
    ASSERT_TRUE(pumpUntil([&] { return logged(capture, "Following test connection button, connection failed with error:"); }));
    // Launching may have recorded operations of its own; cleared, the count of 1 belongs to the
    // click.
    d.clearOps();
    sheet->btn_viewLogs()->click();
    settle();
    EXPECT_EQ(d.count("showLog"), 1u);
    EXPECT_FALSE(sheetOpen());
    expectDirectFlipAfterHalfASecond(capture, false);
}

TEST_F(TWKProxyManagerOpenVPNTestVCTest, AlreadyConnectedAsksFirst) {
    TWKProxyServerPtr other = addOpenVPNServer("other.example.com", "192.0.2.60");
    helper_->setScript("connect-openvpn", Script::replyWith(connected("U1")));
    std::atomic<bool> done{false};
    center_->switchToProxyService(openVPNOf(other), [&](platform::ErrorPtr) { done = true; });
    // Both are needed: the callback has come and the centre is ready for the next switch.
    ASSERT_TRUE(pumpUntil([&] { return done.load() && center_->state() == TWKCenterStateReady; }));
    ASSERT_FALSE(center_->isDirect());
    settle();
    helper_->clearRequests();
    showPane(svc_);
    {
        // 0 answers with the alternate button, here Cancel; 1, further down, answers with the
        // default one.
        QVAlertPresenter::ScopedOverride alerts(0);
        EXPECT_EQ(startTest(), nullptr);
        ASSERT_EQ(alerts.requests().size(), 1u);
        EXPECT_EQ(alerts.requests()[0].title, QStringLiteral("Already connected"));
        EXPECT_EQ(alerts.requests()[0].message,
                  QStringLiteral("To test this server, Tarnwick must first disconnect from the current server."));
        EXPECT_EQ(alerts.requests()[0].defaultTitle, QStringLiteral("Disconnect then test"));
        EXPECT_EQ(alerts.requests()[0].alternateTitle, QStringLiteral("Cancel"));
        settle();
        EXPECT_TRUE(helper_->commands().empty());
        EXPECT_FALSE(sheetOpen());
    }
    EventCapture capture;
    QVAlertPresenter::ScopedOverride alerts(1);
    TWKProxyManagerOpenVPNTestVC* sheet = startTest();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return sheet->multiStatusView()->state() == 2; }));
    const std::vector<FakeHelperRequest> requests = helper_->requests();
    ASSERT_GE(requests.size(), 2u);
    // The current server is taken down before anything is sent for the tested one.
    EXPECT_EQ(requests[0].command, "disconnect-all");
    bool toTested = false;
    for (const auto& r : requests) {
        if (r.command != "connect-openvpn" || !r.data) continue;
        // Overwritten by each connect request with data, so the last one decides.
        toTested = r.data->value("confstr", std::string()).find("vpn.example.com") != std::string::npos;
    }
    EXPECT_TRUE(toTested);
    expectDirectFlipAfterHalfASecond(capture);
}

TEST_F(TWKProxyManagerOpenVPNTestVCTest, ServerWithoutAddress) {
    // Empty strings make addOpenVPNServer skip setHostname and setIP, so the server has neither.
    TWKProxyServerPtr bare = addOpenVPNServer("", "");
    showPane(openVPNOf(bare));
    EventCapture capture;
    TWKProxyManagerOpenVPNTestVC* sheet = startTest();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return sheet->hostnameField()->text() == QStringLiteral("<address unspecified>"); }));
    expectDirectFlipAfterHalfASecond(capture, false);
}

TEST_F(TWKProxyManagerOpenVPNTestVCTest, CancelWhileAPlanRuns) {
    // The plan reports starting and no status follows: the centre waits.
    helper_->setScript("connect-openvpn", Script::replyWith(Value{{"state", 3}, {"uuid", "U1"}}));
    showPane(svc_);
    EventCapture capture;
    TWKProxyManagerOpenVPNTestVC* sheet = startTest();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return commandCount("connect-openvpn") > 0; }));
    settle();
    // Makes sure that the cancel below arrives in the middle of a plan and not after it.
    ASSERT_EQ(center_->state(), TWKCenterStateBusy);
    sheet->btn_cancel()->click();
    settle();
    EXPECT_FALSE(sheetOpen());
    EXPECT_TRUE(logged(capture, "Cancelling test"));
    // Checked before expectDirectFlipAfterHalfASecond, which clears the recorded requests.
    ASSERT_TRUE(pumpUntil([&] { return commandCount("disconnect-openvpn") > 0; }));
    expectDirectFlipAfterHalfASecond(capture, false, false);
}

TEST_F(TWKProxyManagerOpenVPNTestVCTest, DisconnectRunsAfterTheWindowsClose) {
    helper_->setScript("connect-openvpn", Script::replyWith(connected("U1")));
    showPane(svc_);
    EventCapture capture;
    ASSERT_NE(startTest(), nullptr);
    // The window goes before the pane, as in the base TearDown.
    hostWindow_.reset();
    pane_.reset();
    settle();
    // With the pane destroyed the flip must still send disconnect-all and end direct, so it cannot
    // depend on a living sheet.
    expectDirectFlipAfterHalfASecond(capture);
}

}  // namespace
