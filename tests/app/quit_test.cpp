// The quit sequence: the deferred request, the clean-up's outcomes and order, its alert, its bound,
// and the connection remembered for the next launch.
#include <gtest/gtest.h>

#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include "QVAlert.hpp"
#include "app_support.hpp"
#include "crossproject_shared/TWKErrors.hpp"

namespace twk::test {
namespace {

// Brings a delegate up inside the test process, asks termination() to quit and waits for a code in
// exits_, which collects exit codes instead of ending the process. The helper and service doubles
// record what the quit sent, and time() lets a test move the clock by hand.
class QuitTest : public AppTest {
protected:
    // An awakened delegate on an account, with the store loaded from the service.
    RecordingDelegate& awake() {
        EXPECT_TRUE(startHelper());
        makeAccount();
        // Account and onboarding state are in place before the delegate is made and launched, so
        // that the launch goes on to the helper and the service.
        platform::Defaults::standard().setInteger(kTWKStateOnboardingState, 2);
        RecordingDelegate& d = makeDelegate();
        launch();
        // Reaching the helper, asking for the list, filling the store and the centre becoming
        // ready are separate conditions, so each is awaited. Quitting earlier would test a
        // half-finished launch.
        EXPECT_TRUE(pumpUntil([&] { return d.centerAwakened(); }));
        EXPECT_TRUE(pumpUntil([&] { return !serviceDouble().requestsTo("get-proxies").empty(); }));
        EXPECT_TRUE(pumpUntil([&] { return !TWKProxyCollection::sharedProxyCollection().orderedProxies().empty(); }));
        EXPECT_TRUE(pumpUntil([&] { return center_->state() == TWKCenterStateReady; }));
        platform::dispatch::drainMain();
        // Cleared after the main queue is drained, so that what is recorded from here on belongs
        // to the test and not to the launch.
        helper_->clearRequests();
        serviceDouble().clearRequests();
        return d;
    }
    
};

// The rows call SetUp and TearDown themselves, so each starts with a fresh delegate, helper and
// store. These calls come on top of the ones the test framework makes, so both methods have to
// bear being repeated.
TEST_F(QuitTest, CleanUpOutcomes) {
    struct Row {
        const char* what;
        bool sync;
        // Adds a server after the list was sent, so that the quit finds something to upload.
        bool changeList;
        // The helper's scripted answer to this command; without a value the helper keeps its
        // default answer.
        std::optional<FakeHelperScript> killSwitch;
        std::optional<FakeHelperScript> disconnect;
        bool unwritable;
        std::optional<int64_t> alertCode;  // none: quits without an alert; 0: any error
        // How many set-proxies requests the quit itself must make.
        size_t uploads;
    };
    const std::vector<Row> rows = {
        {"all succeed, sync off", false, false, std::nullopt, std::nullopt, false, std::nullopt, 0},
        {"kill switch fails", false, false, FakeHelperScript::twkError(20040), std::nullopt, false, 20040, 0},
        {"disconnect fails", false, false, std::nullopt, FakeHelperScript::twkError(20041), false, 20041, 0},
        {"sync on, unchanged list", true, false, std::nullopt, std::nullopt, false, std::nullopt, 0},
        {"sync on, changed list", true, true, std::nullopt, std::nullopt, false, std::nullopt, 1},
        {"sync off, list not writable", false, false, std::nullopt, std::nullopt, true, 0, 0},
        {"sync on, list not writable", true, false, std::nullopt, std::nullopt, true, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SetUp();
        platform::Defaults::standard().setBool(kTWKPrefsSyncEnabled, row.sync);
        RecordingDelegate& d = awake();
        TWKProxyCollection& store = TWKProxyCollection::sharedProxyCollection();
        if (row.sync) {
            bool needed = false;
            store.renumberProxyOrder();
            // Queues and sends the present list before the quit, so that an unchanged list has
            // nothing left to upload. This is what separates the row expecting 0 uploads from the
            // one expecting 1.
            ASSERT_TRUE(store.queueSyncUpdateIfNeededRetWasNeeded(&needed, nullptr));
            // What was queued counts as sent.
            std::atomic<bool> sent{false};
            store.syncWithRegcode(TWKReg::sharedReg().regcode(), 1, [&](platform::ErrorPtr) { sent = true; });
            ASSERT_TRUE(pumpUntil([&] { return sent.load(); }));
            // The upload made just above must not count towards row.uploads.
            serviceDouble().clearRequests();
        }
        if (row.changeList) {
            store.addProxy(TWKProxyServer::initWithJSONDict(platform::Value{
                               {"proxyType", 4},
                               {"UUID", "0D7B3E55-7A43-4E0C-9F5B-2C1E6A0B9A11"},
                               {"displayName", "home"},
                               {"hostname", "home.user.example"},
                               {"services", platform::Value::array({{{"serviceType", 1},
                                                                     {"configDict", {{"HTTPEnable", true},
                                                                                     {"HTTPPort", 3128}}}}})}}),
                           true);
        }
        if (row.killSwitch) helper_->setScript(std::string(kTWKCtlCommandKillSwitch), *row.killSwitch);
        if (row.disconnect) helper_->setScript(std::string(kTWKCtlCommandDisconnectAll), *row.disconnect);
        const std::filesystem::path archive = store.proxiesArchivePath();
        // With any earlier archive gone, a regular file at this path afterwards proves that the
        // quit wrote it.
        std::filesystem::remove_all(archive);
        // A directory with something in it stands where the file should go. Unlike permission
        // bits, this stops the write even when the tests run as root.
        if (row.unwritable) std::filesystem::create_directories(archive / "in-the-way");
        QVAlertPresenter::ScopedOverride alerts(1);  // "Quit"
        EventCapture capture;
        termination().terminate(TWKTerminationSource::User);
        // The request returns with the clean-up still running; the exit code comes later, through
        // the main loop.
        EXPECT_TRUE(termination().isPending());
        ASSERT_TRUE(pumpUntil([&] { return !exits_.empty(); }));
        // The code is 0 for the failing rows as well, because there the alert was answered with
        // "Quit".
        EXPECT_EQ(exits_, std::vector<int>{0});
        const auto lines = messages(capture);
        EXPECT_TRUE(contains(lines, "Cleaning up…"));
        // Tests whether a code is present, not its value: a row with 0 enters this branch and
        // expects an alert, but skips the comparison with a known error text.
        if (row.alertCode) {
            ASSERT_EQ(alerts.requests().size(), 1u);
            EXPECT_EQ(alerts.requests()[0].title, QStringLiteral("Error on Quit"));
            EXPECT_TRUE(alerts.requests()[0].message.startsWith(QStringLiteral("Application cleanup failed with error: ")));
            if (*row.alertCode != 0) {
                EXPECT_TRUE(alerts.requests()[0].message.contains(
                    QString::fromStdString(TWKErrors::stringForErrorCode(*row.alertCode))))
                    << alerts.requests()[0].message.toStdString();
            }
            EXPECT_TRUE(contains(lines, "Application terminating as a result of Quit button."));
        } else {
            EXPECT_TRUE(alerts.requests().empty());
            EXPECT_TRUE(contains(lines, "Application terminating."));
        }
        // The list is written whatever the helper said.
        if (!row.unwritable) {
            EXPECT_TRUE(std::filesystem::is_regular_file(archive));
        }
        const auto commands = helper_->commands();
        const auto ks = std::find(commands.begin(), commands.end(), std::string(kTWKCtlCommandKillSwitch));
        const auto dc = std::find(commands.begin(), commands.end(), std::string(kTWKCtlCommandDisconnectAll));
        ASSERT_NE(ks, commands.end());
        ASSERT_NE(dc, commands.end());
        // Holds for the failing rows too: after error 20040 from the kill switch, the disconnect
        // is still sent.
        EXPECT_LT(ks - commands.begin(), dc - commands.begin());
        EXPECT_EQ(serviceDouble().requestsTo("set-proxies").size(), row.uploads);
        EXPECT_TRUE(serviceDouble().requestsTo("get-proxies").empty());
        EXPECT_EQ(d.count("removeStatusItem"), 1u);
        // Also removes the directory put in the way, which would otherwise spoil the archive path
        // for the next row.
        std::filesystem::remove_all(archive);
        TearDown();
    }
}

TEST_F(QuitTest, SilentHelperIsBounded) {
    RecordingDelegate& d = awake();
    helper_->setScript(std::string(kTWKCtlCommandKillSwitch), FakeHelperScript::never());
    QVAlertPresenter::ScopedOverride alerts(1);
    termination().terminate(TWKTerminationSource::User);
    // The clock is moved only once the helper has the command, so the clean-up is known to be
    // waiting for an answer.
    ASSERT_TRUE(pumpUntil([&] { return !helper_->commands().empty(); }));
    // At 29.9 s there must be no exit yet; the further 0.1 s makes 30 s and ends the wait with
    // error 20058. Draining the main queue in between gives an early exit the chance to show.
    time().advance(29.9);
    platform::dispatch::drainMain();
    EXPECT_TRUE(exits_.empty());
    time().advance(0.1);
    ASSERT_TRUE(pumpUntil([&] { return !exits_.empty(); }));
    ASSERT_EQ(alerts.requests().size(), 1u);
    EXPECT_EQ(alerts.requests()[0].message.toStdString(),
              "Application cleanup failed with error: " + TWKErrors::errorWithCode(20058)->localizedDescription());
    (void)d;
    // The helper still has an unanswered command, so it is destroyed here and not left for
    // TearDown.
    helper_.reset();
}

TEST_F(QuitTest, RequestsThatEndAtOnceAndShowLog) {
    // Never reached: nothing to clean up.
    {
        EventCapture capture;
        makeDelegate();
        termination().terminate(TWKTerminationSource::User);
        // Checked without pumping the main loop: with nothing to clean up, the exit must happen
        // inside terminate itself.
        EXPECT_EQ(exits_, std::vector<int>{0});
        EXPECT_FALSE(contains(messages(capture), "Cleaning up…"));
        delegate_.reset();
    }
    exits_.clear();
    // The first termination has already run to its exit, so the second half gets a new one that
    // reports into the same, emptied list.
    terminationHolder_ = std::make_unique<TWKTermination>([this](int code) { exits_.push_back(code); });
    RecordingDelegate& d = awake();
    // "Show Log" after a failed clean-up: windows closed, halted, log shown, the program goes on.
    helper_->setScript(std::string(kTWKCtlCommandDisconnectAll), FakeHelperScript::twkError(20041));
    QWidget stray;
    stray.show();
    QVAlertPresenter::ScopedOverride alerts(0);  // "Show Log"
    termination().terminate(TWKTerminationSource::User);
    ASSERT_TRUE(pumpUntil([&] { return !termination().isPending(); }));
    // The request is over, yet no exit code was given: that is how a cancelled quit differs from a
    // finished one.
    EXPECT_TRUE(exits_.empty());
    EXPECT_FALSE(stray.isVisible());
    EXPECT_EQ(d.appState(), TWKAppStateHalted);
    EXPECT_EQ(d.count("showLog"), 1u);
    // The flag stays set after the cancelled quit. It lets the next request skip the clean-up,
    // which would fail again with the same script.
    EXPECT_TRUE(d.alreadyDeferredAppTermination());
    // The next request ends it at once.
    termination().terminate(TWKTerminationSource::User);
    EXPECT_EQ(exits_, std::vector<int>{0});
}

// The failure is the same as in the "disconnect fails" row, but a signal has nobody to ask: no
// alert is shown, the error goes to the log, and the exit code is 1 where the user's quit gave 0.
TEST_F(QuitTest, SignalQuitWithAFailingCleanUpExitsOne) {
    awake();
    helper_->setScript(std::string(kTWKCtlCommandDisconnectAll), FakeHelperScript::twkError(20041));
    // Stays in place although no alert is expected, so that an unexpected one would be recorded
    // instead of waiting for an answer.
    QVAlertPresenter::ScopedOverride alerts(1);
    EventCapture capture;
    termination().terminate(TWKTerminationSource::Signal);
    ASSERT_TRUE(pumpUntil([&] { return !exits_.empty(); }));
    EXPECT_EQ(exits_, std::vector<int>{1});
    EXPECT_TRUE(alerts.requests().empty());
    const auto lines = messages(capture);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("Unable to save: "); }));
}

TEST_F(QuitTest, SignalWhileTheHelperAlertIsOpen) {
    makeAccount();
    platform::Defaults::standard().setInteger(kTWKStateOnboardingState, 2);
    // The refused installation keeps the helper out of reach, which leads first to a retry and
    // then to the alert.
    installer_->answerNotAuthorized(126);
    EventCapture capture;
    RecordingDelegate& d = makeDelegate();
    launch();
    // The delay in this text is the amount the clock is advanced by below; if the program's delay
    // changes, both must change.
    const std::string warning = "Can't reach helper tool. Dispatching another attempt at awakening the helper after 0.65 sec";
    ASSERT_TRUE(pumpUntil([&] { return contains(messages(capture), warning); }));
    // The real dialog: the signal comes while it runs its own event loop.
    bool sawAlert = false;
    // Set up before the clock moves, because the dialog runs an event loop of its own and would
    // otherwise hold the test up.
    answerModal([&](QWidget* modal) {
        sawAlert = modal->windowTitle() == QStringLiteral("Helper tool unavailable") || modal->isVisible();
        termination().terminate(TWKTerminationSource::Signal);
    });
    time().advance(0.65);
    ASSERT_TRUE(pumpUntil([&] { return !exits_.empty(); }));
    platform::dispatch::drainMain();
    EXPECT_TRUE(sawAlert);
    EXPECT_EQ(exits_, std::vector<int>{0});
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(d.count("willTerminate"), 1u);
    // The closed alert's answer is not taken as "Quit" or "Try Again".
    EXPECT_EQ(d.count("terminate:User"), 0u);
    // The first attempt and the retry after 0.65 s make two calls; a third would mean the closed
    // alert had been taken as "Try Again".
    EXPECT_EQ(installer_->callCount(), 2);
}

// The will-terminate step is called directly, with no connection made. With restoring switched off
// the stored URL is left alone; with it switched on the URL is replaced by the present state, and
// a direct connection clears it.
TEST_F(QuitTest, RestoreURL) {
    platform::Defaults& prefs = platform::Defaults::standard();
    RecordingDelegate& d = makeDelegate();
    prefs.setString(kTWKPrefsRestoreConnectionURL, "tarnwick-proxy://de1/");
    prefs.setBool(kTWKPrefsRestoreConnection, false);
    d.applicationWillTerminate();
    EXPECT_EQ(prefs.stringForKey(kTWKPrefsRestoreConnectionURL), "tarnwick-proxy://de1/");
    prefs.setBool(kTWKPrefsRestoreConnection, true);
    d.applicationWillTerminate();  // direct
    EXPECT_TRUE(prefs.objectForKey(kTWKPrefsRestoreConnectionURL).is_null());
}

}  // namespace
}  // namespace twk::test
