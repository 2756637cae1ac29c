// Application states, the awakening of the helper with its retry, alert and bound, what follows it,
// the restored connection, the preferred server and the engine's delegate callbacks.
#include <gtest/gtest.h>

#include <QtWidgets/QPushButton>

#include <condition_variable>
#include <thread>

#include "QVAlert.hpp"
#include "app_support.hpp"
#include "core/TWKVPNLog.hpp"
#include "platform/uuid.hpp"

namespace twk::test {
namespace {

// Drives the application delegate through launch and what follows, against a scripted helper, a
// double of the service and a fake clock. A launch test first lays down the account record, the
// stored settings, the scripts and the faults, then makes the delegate and launches, because the
// launch acts on what it finds. Background work is awaited by pumping the main queue, while delays
// are crossed by advancing the clock. Log messages, recorded window operations and the requests
// seen by the doubles then serve as evidence.
class StatesTest : public AppTest {};

// Each row is a complete launch from its own starting state. With onboarding at 0 the helper is
// not contacted in these rows, whatever the record; at 2 it is contacted as soon as there is a
// record, even one whose update failed.
TEST_F(StatesTest, StateTable) {
    // The record: none; updated from the service; never updated (the program quit while it ran), with
    // the service answering or failing at launch; its one update failed; updated, then a later update
    // failed.
    enum class Record { None, Updated, NotUpdated, NotUpdatedServiceFails, Failed, UpdatedThenFailed };
    // The first fields describe what the launch finds, the others what it must lead to.
    struct Row {
        const char* what;
        Record record;
        int onboarding;
        // Screen already showing when the launch begins. With 4 the registration screen is not put
        // up and the onboarding window stays closed; with 0 both appear for the same record and
        // onboarding state.
        int32_t shownScreen;
        int32_t state;
        std::vector<std::string> screens;  // after 1.5 s on the fake clock
        std::vector<std::string> windows;
        bool helperContacted;
        bool proxiesFetched;
    };
    const std::vector<Row> rows = {
        {"first launch", Record::None, 0, 0, TWKAppStateOnboarding, {"welcome"},
         {"showOnboarding"}, false, false},
        {"record updated from the service", Record::Updated, 0, 0, TWKAppStateOnboarding, {"allSet", "welcome"},
         {"showOnboarding"}, false, true},
        {"record never updated: launch updates it", Record::NotUpdated, 0, 0, TWKAppStateOnboarding,
         {"updating", "allSet", "welcome"}, {"showOnboarding"}, false, true},
        {"record never updated, the service fails", Record::NotUpdatedServiceFails, 0, 0, TWKAppStateOnboarding,
         {"updating", "couldntContact"}, {"showOnboarding"}, false, false},
        {"record update failed", Record::Failed, 0, 0, TWKAppStateOnboarding, {"couldntContact"},
         {"showOnboarding"}, false, false},
        {"record updated, a later update failed", Record::UpdatedThenFailed, 0, 0, TWKAppStateOnboarding,
         {"allSet", "welcome"}, {"showOnboarding"}, false, true},
        {"onboarded without a code", Record::None, 2, 0, TWKAppStateRunning, {"registration"},
         {"showPreferredConsole", "showOnboarding"}, false, false},
        {"onboarded without a code, chooser shown", Record::None, 2, 4, TWKAppStateRunning, {},
         {"showPreferredConsole"}, false, false},
        {"onboarded with a code", Record::Updated, 2, 0, TWKAppStateRunning, {},
         {"showPreferredConsole"}, true, true},
        {"onboarded, record update failed", Record::Failed, 2, 0, TWKAppStateRunning, {},
         {"showPreferredConsole"}, true, true},
    };
    TWKReg& reg = TWKReg::sharedReg();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // googletest already calls SetUp before and TearDown after the body, so the fixture has to
        // bear repeated calls: ten rows make eleven of each. If an assertion ends the body early,
        // the outer TearDown cleans up after that row.
        SetUp();
        ASSERT_TRUE(startHelper());
        // The registration object is shared by the rows, so a failure date left by one would
        // change the starting state of the next.
        reg.resetDateFailedToUpdateFromServer();
        if (row.record != Record::None) {
            makeAccount();
            // Clearing the update date turns a fresh account into one that was never updated. It
            // is written to disk too, so the record there agrees with the one in memory.
            if (row.record == Record::NotUpdated || row.record == Record::NotUpdatedServiceFails ||
                row.record == Record::Failed) {
                reg.resetDateUpdatedFromServer();
                ASSERT_TRUE(reg.writeToDiskRetErr());
            }
            if (row.record == Record::Failed || row.record == Record::UpdatedThenFailed) {
                // The service fails the next update; the record on disk keeps its code.
                service::Fault fault;
                fault.endpoint = "get-account";
                fault.status = 500;
                fault.count = 0;
                serviceDouble().addFault(fault);
                // The callback sets the error before the atomic flag, so once the pump has seen
                // the flag the error can be read, whichever thread the callback ran on.
                std::atomic<bool> done{false};
                platform::ErrorPtr error;
                reg.reloadFromServerWithCB([&](platform::ErrorPtr e) {
                    error = std::move(e);
                    done = true;
                });
                ASSERT_TRUE(pumpUntil([&] { return done.load(); }));
                // The failure is now recorded in the registration object. The launch itself has to
                // meet a working service, as the last row expects a fetch of the proxies.
                serviceDouble().clearFaults();
                ASSERT_NE(error, nullptr);
                ASSERT_TRUE(reg.dateFailedToUpdateFromServer().has_value());
                // Shows that the two failure records really differ: after a failed update the
                // earlier success date is kept if there was one, and is not made up if there was
                // none.
                ASSERT_EQ(reg.dateUpdatedFromServer().has_value(), row.record == Record::UpdatedThenFailed);
            }
        }
        // Preparing the record may have called the service; from here on the double counts only
        // what the launch asks for.
        serviceDouble().clearRequests();
        const bool neverUpdated = row.record == Record::NotUpdated || row.record == Record::NotUpdatedServiceFails;
        if (row.record == Record::NotUpdatedServiceFails) {
            service::Fault fault;
            fault.endpoint = "get-account";
            fault.status = 500;
            fault.count = 0;
            serviceDouble().addFault(fault);
        }
        platform::Defaults::standard().setInteger(kTWKStateOnboardingState, row.onboarding);
        EventCapture capture;
        RecordingDelegate& d = makeDelegate();
        // Set before the launch, which decides by the visible screen whether to show another.
        d.screens.shown = row.shownScreen;
        launch();
        if (neverUpdated) {
            // The launch's update of the record ends in a second screen.
            ASSERT_TRUE(pumpUntil([&] { return d.screens.calls().size() >= 2; }));
            serviceDouble().clearFaults();
        }
        if (row.helperContacted) {
            ASSERT_TRUE(pumpUntil([&] { return d.centerAwakened(); }));
        }
        if (row.proxiesFetched) {
            EXPECT_TRUE(pumpUntil([&] { return !serviceDouble().requestsTo("get-proxies").empty(); }));
        }
        // Draining first lets queued jobs start their timers before the clock moves. The second
        // drain runs whatever the timers have put on the queue.
        platform::dispatch::drainMain();
        time().advance(1.5);
        platform::dispatch::drainMain();
        EXPECT_EQ(d.appState(), row.state);
        EXPECT_EQ(d.screens.calls(), row.screens);
        std::vector<std::string> windows;
        // Only the opening and closing of windows is compared. Other recorded operations, such as
        // updates of the dock icon, are left out.
        for (const std::string& op : d.ops()) {
            if (op.starts_with("show") || op.starts_with("close")) windows.push_back(op);
        }
        EXPECT_EQ(windows, row.windows);
        EXPECT_EQ(helper_->acceptedCount() > 0, row.helperContacted);
        // That nothing was fetched can only be judged here, after the queue was drained and the
        // clock has moved.
        if (!row.proxiesFetched) {
            EXPECT_TRUE(serviceDouble().requestsTo("get-proxies").empty());
        }
        // Only a record never updated is updated by the launch.
        if (row.state == TWKAppStateOnboarding) {
            // Two booleans are compared: for a record never updated both sides are false, as a
            // request was made; for the other onboarding rows both are true.
            EXPECT_EQ(serviceDouble().requestsTo("get-account").empty(), !neverUpdated);
        }
        for (const auto& e : capture.newEvents()) EXPECT_NE(e->level(), 8) << e->string();
        TearDown();
    }
    // Leaves the shared registration object without a failure date for the tests that run after
    // this one.
    reg.resetDateFailedToUpdateFromServer();
}

// The installer's answer waits for the test when told to, so each failure is seen on its own.
class Latch {
public:
    // The flag changes under the mutex, so a waiter can't miss it between its check and its sleep.
    // Once open, the latch stays open and later waits return at once.
    void open() {
        std::lock_guard g(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // The predicate covers both an early open and a spurious wakeup. The wait gives up after 60
    // seconds and goes on without reporting it, so a broken test fails in its assertions and does
    // not hang.
    void wait() {
        std::unique_lock g(mutex_);
        cv_.wait_for(g, std::chrono::seconds(60), [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// No helper is started and the installer refuses, so every attempt fails. The first failure
// schedules a retry after 0.65 s, the second raises the alert, "Try Again" starts the third at
// once, and its failure raises the alert again.
TEST_F(StatesTest, AwakeningRetriesThenAsks) {
    makeAccount();
    platform::Defaults::standard().setInteger(kTWKStateOnboardingState, 2);
    installer_->answerNotAuthorized(126);
    auto latch = std::make_shared<Latch>();
    std::atomic<int> installs{0};
    // Holds the third attempt inside the installer. Without this its failure could raise the
    // second alert while the presenter still answers "Try Again", and the attempts would go round
    // once more.
    installer_->setOnInstall([&installs, latch] {
        if (++installs == 3) latch->wait();
    });
    QVAlertPresenter::ScopedOverride alerts(1);  // "Try Again"
    EventCapture capture;
    RecordingDelegate& d = makeDelegate();
    launch();

    // The proxies are fetched although the awakening failed: the end of the first attempt is
    // enough, not its success.
    ASSERT_TRUE(pumpUntil([&] { return contains(messages(capture), "Following launch, getting proxies from server"); }));
    const std::string warning = "Can't reach helper tool. Dispatching another attempt at awakening the helper after 0.65 sec";
    ASSERT_TRUE(pumpUntil([&] { return contains(messages(capture), warning); }));
    EXPECT_EQ(installs.load(), 1);
    // A change of the record during the attempts adds no load.
    platform::NotificationCenter::defaultCenter().post(kTWKRegUpdatedNotification, &TWKReg::sharedReg());
    platform::dispatch::drainMain();
    // 0.64 s is just short of the 0.65 s delay, so there must still be one install. The next 0.01
    // s completes the delay and lets the second attempt run.
    time().advance(0.64);
    platform::dispatch::drainMain();
    EXPECT_EQ(installs.load(), 1);
    time().advance(0.01);
    ASSERT_TRUE(pumpUntil([&] { return alerts.requests().size() == 1; }));
    EXPECT_EQ(alerts.requests()[0].title, QStringLiteral("Helper tool unavailable"));
    EXPECT_EQ(alerts.requests()[0].message, QStringLiteral("Tarnwick is not able to communicate with its helper tool."));
    EXPECT_EQ(alerts.requests()[0].defaultTitle, QStringLiteral("Try Again"));
    EXPECT_EQ(alerts.requests()[0].alternateTitle, QStringLiteral("Quit"));

    // "Try Again": a third attempt at once; its failure asks with the long message; "Quit" quits.
    ASSERT_TRUE(pumpUntil([&] { return installs.load() == 3; }));
    // Changed while the third attempt is still held, so the next alert is answered with "Quit".
    alerts.setResponse(0);
    latch->open();
    ASSERT_TRUE(pumpUntil([&] { return alerts.requests().size() == 2; }));
    EXPECT_TRUE(alerts.requests()[1].message.startsWith(
        QStringLiteral("Tarnwick is not able to communicate with its helper tool.\n\nPlease authorize Tarnwick")));
    EXPECT_EQ(d.count("terminate:User"), 1u);
    EXPECT_EQ(exits_, std::vector<int>{0});  // the centre is in error: quit at once

    const auto lines = messages(capture);
    // Three attempts and a changed record still give one fetch. The warning also comes once, since
    // only the first failure leads to a delayed retry.
    EXPECT_EQ(countOf(lines, "Following launch, getting proxies from server"), 1u);
    EXPECT_EQ(countOf(lines, warning), 1u);
    EXPECT_FALSE(d.centerAwakened());
}

// A load completion still running on the engine's thread keeps the delegate alive until it returns.
TEST_F(StatesTest, DestructionWaitsForARunningLoadCompletion) {
    installer_->answerNotAuthorized(126);
    // The latches and the flag are shared with the callback, so they live as long as either side
    // needs them.
    auto entered = std::make_shared<Latch>();
    auto release = std::make_shared<Latch>();
    auto left = std::make_shared<std::atomic<bool>>(false);
    RecordingDelegate& d = makeDelegate();
    d.awakenCenterWithCB([entered, release, left](platform::ErrorPtr) {
        // A call that comes after the first has finished returns at once and doesn't pass through
        // the latches again.
        if (left->load()) return;
        entered->open();
        release->wait();
        left->store(true);
    });
    // This blocks the main thread without pumping its queue, which works only because the
    // completion runs on another thread.
    entered->wait();
    // The completion is held; the delegate goes meanwhile and must not return before it has left.
    std::thread releaser([release] {
        // The delay gives the reset below time to begin while the completion is still held. It has
        // to run on a thread of its own, because the main thread is blocked in that reset.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        release->open();
    });
    // Ends the delegate, so d must not be used from here on. The flag being set right afterwards
    // proves that the destructor waited.
    delegate_.reset();
    EXPECT_TRUE(left->load());
    releaser.join();
}

// The helper accepts the connection but never answers one command, so the load can end only by its
// own time limit on the fake clock.
TEST_F(StatesTest, SilentHelperIsBoundedAndTheMainQueueStaysFree) {
    ASSERT_TRUE(startHelper());
    helper_->setScript(std::string(kTWKCtlCommandSetAppBundlePath), FakeHelperScript::never());
    makeAccount();
    platform::Defaults::standard().setInteger(kTWKStateOnboardingState, 2);
    QVAlertPresenter::ScopedOverride alerts(0);
    EventCapture capture;
    RecordingDelegate& d = makeDelegate();
    launch();
    // The command must have reached the helper before the clock is moved, or the jump could pass
    // before the load had begun to wait for an answer.
    ASSERT_TRUE(helper_->waitUntil(
        [](const auto& requests) {
            for (const auto& r : requests) {
                if (r.command == kTWKCtlCommandSetAppBundlePath) return true;
            }
            return false;
        },
        kAppWait));
    // The load waits for its answer; the main queue serves jobs meanwhile.
    bool served = false;
    platform::dispatch::mainQueue()->async([&] { served = true; });
    ASSERT_TRUE(pumpUntil([&] { return served; }));
    EXPECT_FALSE(contains(messages(capture), "Following launch, getting proxies from server"));

    // One jump of 60 s ends the wait. The load then reports an error containing 20058, and the
    // fetch of the proxies goes ahead despite it.
    time().advance(60);
    ASSERT_TRUE(pumpUntil([&] { return contains(messages(capture), "Following launch, getting proxies from server"); }));
    auto lines = messages(capture);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("Center awaken returned error") && l.find("20058") != std::string::npos;
    }));
    // The usual retry delay follows. The second attempt ends with a message containing 20001, not
    // 20058, and raises the alert, which is answered with "Quit".
    time().advance(0.65);
    ASSERT_TRUE(pumpUntil([&] { return alerts.requests().size() == 1; }));
    lines = messages(capture);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("Center has awakened with") && l.find("20001") != std::string::npos;
    }));
    EXPECT_FALSE(d.centerAwakened());
    helper_.reset();  // ends the waiting load
}

// Follows a launch from the awakened helper through the kill switch and the status to the restored
// connection, which starts only after a delay of 0.25 s.
TEST_F(StatesTest, AwakenedSequenceAndRestoreTable) {
    struct Row {
        const char* what;
        bool restore;
        std::optional<std::string> url;
        // Connection mode expected after the restore; empty means that the setting keeps its
        // default of 1. The VPN row also expects 1, so there only the connection itself shows that
        // something was restored.
        std::optional<int64_t> mode;
        bool connects;
    };
    // The scheme of the stored address decides the mode: tarnwick-vpn gives 1, tarnwick-proxy 2
    // and tarnwick-socks 3. The first row stores a SOCKS address with restoring off, so a mode of
    // 3 there would show that the switch was ignored.
    const std::vector<Row> rows = {
        {"restore off", false, "tarnwick-socks://de1/", std::nullopt, false},
        {"VPN", true, "tarnwick-vpn://de1/", 1, true},
        {"no URL", true, std::nullopt, std::nullopt, false},
        {"SOCKS", true, "tarnwick-socks://de1/", 3, true},
        {"HTTP proxy", true, "tarnwick-proxy://de1/", 2, true},
        {"vanished server", true, "tarnwick-proxy://gone1/", std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SetUp();
        ASSERT_TRUE(startHelper());
        makeAccount();
        // The servers of the last run, as the store finds them at launch.
        std::atomic<bool> loaded{false};
        // The address names a server that has to be found in the store, so the servers are loaded
        // before the launch.
        TWKProxyCollection::sharedProxyCollection().syncWithRegcode(TWKReg::sharedReg().regcode(),
                                                                     [&](platform::ErrorPtr) { loaded = true; });
        ASSERT_TRUE(pumpUntil([&] { return loaded.load(); }));
        ASSERT_NE(TWKProxyCollection::sharedProxyCollection().tarnwickProxyWithSvrid("de1"), nullptr);
        // The sync above fetched the proxies too. Clearing its requests makes the later wait
        // depend on the launch's own fetch.
        serviceDouble().clearRequests();
        platform::Defaults& prefs = platform::Defaults::standard();
        prefs.setInteger(kTWKStateOnboardingState, 2);
        prefs.setBool(kTWKPrefsRestoreConnection, row.restore);
        // The row without an address leaves the key unset, which is how a last run that ended
        // disconnected looks.
        if (row.url) prefs.setString(kTWKPrefsRestoreConnectionURL, *row.url);
        EventCapture capture;
        RecordingDelegate& d = makeDelegate();
        launch();
        ASSERT_TRUE(pumpUntil([&] { return d.centerAwakened(); }));
        ASSERT_TRUE(pumpUntil([&] { return !serviceDouble().requestsTo("get-proxies").empty(); }));
        ASSERT_TRUE(helper_->waitForCommandCount(1, kAppWait));
        // Waits for the status request in particular, so that both commands compared below are
        // already in the list.
        ASSERT_TRUE(helper_->waitUntil(
            [](const auto& requests) {
                for (const auto& r : requests) {
                    if (r.command == kTWKCtlCommandGetStatus) return true;
                }
                return false;
            },
            kAppWait));
        // The kill switch goes off before the status is read.
        std::vector<std::string> commands = helper_->commands();
        // Both searches find the first occurrence, so the positions compare the first kill switch
        // command with the first status request.
        const auto killSwitch = std::find(commands.begin(), commands.end(), std::string(kTWKCtlCommandKillSwitch));
        const auto status = std::find(commands.begin(), commands.end(), std::string(kTWKCtlCommandGetStatus));
        ASSERT_NE(killSwitch, commands.end());
        EXPECT_LT(killSwitch - commands.begin(), status - commands.begin());
        for (const auto& r : helper_->requests()) {
            if (r.command == kTWKCtlCommandKillSwitch) {
                EXPECT_EQ(r.data, (platform::Value{{"onoff", false}}));
            }
        }
        platform::dispatch::drainMain();
        // With restoring on, the decision ends in one of three messages; with it off there is
        // nothing to wait for. The decision must have been made before the clock moves, so that
        // the delay is measured from there.
        ASSERT_TRUE(pumpUntil([&] {
            const auto lines = messages(capture);
            return !row.restore || contains(lines, "Null conn mode") ||
                   contains(lines, "Set to restore connection mode, but we were disconnected when last quit. Nothing to do.") ||
                   std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("Will restore"); });
        }));
        // Awakening may have sent such commands already, so what counts is the increase over this
        // number.
        const size_t disconnectsBefore = commandCount(std::string(kTWKCtlCommandDisconnectAll));
        // At 0.24 s nothing may have been sent yet; the further 0.01 s reaches the 0.25 s at which
        // the connection starts.
        time().advance(0.24);
        platform::dispatch::drainMain();
        EXPECT_EQ(commandCount(std::string(kTWKCtlCommandDisconnectAll)), disconnectsBefore);
        time().advance(0.01);
        platform::dispatch::drainMain();
        EXPECT_EQ(prefs.integerForKey(kTWKPrefsConnMode), row.mode.value_or(1));
        if (row.connects) {
            EXPECT_TRUE(pumpUntil([&] { return commandCount(std::string(kTWKCtlCommandDisconnectAll)) > disconnectsBefore; }));
            // The change runs on against the scripted helper; end it before the engine goes.
            center_->cancel();
            ASSERT_TRUE(pumpUntil([&] { return center_->state() != TWKCenterStateBusy; }));
        } else {
            EXPECT_EQ(commandCount(std::string(kTWKCtlCommandDisconnectAll)), disconnectsBefore);
        }
        if (std::string(row.what) == "vanished server") {
            EXPECT_TRUE(contains(messages(capture), "Null conn mode"));
        }
        if (std::string(row.what) == "no URL") {
            EXPECT_TRUE(contains(messages(capture),
                                 "Set to restore connection mode, but we were disconnected when last quit. Nothing to do."));
        }
        TearDown();
    }
}

// Neither trouble may keep the helper from counting as awakened: the kill switch command is never
// answered, and the status request is answered with an error.
TEST_F(StatesTest, KillSwitchSilenceAndStatusError) {
    ASSERT_TRUE(startHelper());
    helper_->setScript(std::string(kTWKCtlCommandKillSwitch), FakeHelperScript::never());
    helper_->setScript(std::string(kTWKCtlCommandGetStatus), FakeHelperScript::twkError(20031));
    makeAccount();
    platform::Defaults::standard().setInteger(kTWKStateOnboardingState, 2);
    // Restoring is on but no address is stored. After a good status this would log the "Nothing to
    // do." message, as in the row without an address above, so its absence at the end shows that
    // the restore was not even considered.
    platform::Defaults::standard().setBool(kTWKPrefsRestoreConnection, true);
    EventCapture capture;
    RecordingDelegate& d = makeDelegate();
    launch();
    ASSERT_TRUE(pumpUntil([&] { return d.centerAwakened(); }));
    ASSERT_TRUE(pumpUntil([&] { return contains(messages(capture), "ctl kill switch disable timed out"); }));
    ASSERT_TRUE(helper_->waitUntil(
        [](const auto& requests) {
            return std::any_of(requests.begin(), requests.end(),
                               [](const auto& r) { return r.command == kTWKCtlCommandGetStatus; });
        },
        kAppWait));
    // A late job could still write the message, so the main queue and the Qt events each get five
    // rounds before its absence is judged.
    for (int i = 0; i < 5; ++i) {
        platform::dispatch::drainMain();
        QCoreApplication::processEvents();
    }
    // No status: nothing adopted, nothing restored.
    const auto lines = messages(capture);
    EXPECT_FALSE(contains(lines, "Set to restore connection mode, but we were disconnected when last quit. Nothing to do."));
}

// Goes through the choice in order of precedence: the nearest server if that is switched on, then
// the remembered one, then a random draw.
TEST_F(StatesTest, PreferredProxy) {
    TWKProxyCollection& store = TWKProxyCollection::sharedProxyCollection();
    // Builds a server as the store reads it from JSON. Type 1 stands for an own server, while the
    // other type used here, 4, is a user server with its own UUID, display name and services. The
    // position becomes one text, so fr1 gets "48.900000 2.300000".
    auto server = [](const char* name, int type, double lat, double lon) {
        platform::Value dict{{"proxyType", type},
                             {"shortName", name},
                             {"hostname", std::string(name) + ".example"},
                             {"IP", "198.18.0.2"},
                             {"specLoc", fmt::format("{:f} {:f}", lat, lon)}};
        if (type == 1) {
            dict["serviceTypes"] = 7;
        } else {
            dict["UUID"] = platform::UUID::random().string();
            dict["displayName"] = name;
            dict["services"] = platform::Value::array(
                {{{"serviceType", 1}, {"configDict", {{"HTTPEnable", true}, {"HTTPPort", 3128}}}}});
        }
        return dict;
    };
    // The order matters for the draws below, which pick by position: de1 is 0, fr1 is 1 and us1 is
    // 2. The user server comes last.
    store.setProxiesFromArrayOfJSONDicts(
        platform::Value::array({server("de1", 1, 52.5, 13.4), server("fr1", 1, 48.9, 2.3), server("us1", 1, 40.7, -74.0),
                                server("mine", 4, 35.7, 139.7)}),
        false);
    ASSERT_EQ(store.orderedProxies().size(), 4u);
    platform::Defaults& prefs = platform::Defaults::standard();
    QVLocator locator(std::make_unique<platform::NullLocationManager>());
    // The fixture keeps a bare pointer to this local object, so it has to be cleared before the
    // test returns.
    locator_ = &locator;
    RecordingDelegate& d = makeDelegate();
    // This test never launches, so the defaults have to be registered by hand.
    d.registerSUDDefaults();
    prefs.setInteger(kTWKPrefsConnMode, 2);

    // Nearest on: without a stored location there is none, even with servers.
    locator.setManualLocation(std::nullopt, nullptr);
    EXPECT_EQ(d.preferredProxy(), nullptr);
    // The point is 0.1 degrees from fr1 in both directions, while de1 is 11 degrees of longitude
    // away, so the nearest server is not in doubt.
    platform::Location paris;
    paris.latitude = 48.8;
    paris.longitude = 2.4;
    paris.timestamp = platform::Date(std::chrono::seconds(1700000000));
    ASSERT_TRUE(locator.setManualLocation(paris, nullptr));
    ASSERT_NE(d.preferredProxy(), nullptr);
    EXPECT_EQ(d.preferredProxy()->shortName(), "fr1");

    // Nearest off: the remembered own server; a remembered user server is stored but not found.
    prefs.setBool(kTWKPrefsUseNearestServerByDefault, false);
    // us1 lies far from the stored location, so it can be returned only because it was remembered.
    d.setLastConnectedTarnwickProxy(store.tarnwickProxyWithSvrid("us1"));
    EXPECT_EQ(d.preferredProxy()->shortName(), "us1");
    TWKProxyServerPtr mine;
    for (const auto& s : store.orderedProxies()) {
        if (s->shortName() == "mine") mine = s;
    }
    ASSERT_NE(mine, nullptr);
    d.setLastConnectedTarnwickProxy(mine);
    EXPECT_EQ(prefs.stringForKey(kTWKStateLastProxySvrid), "mine");
    EXPECT_EQ(d.lastConnectedTarnwickProxy(), nullptr);

    // None remembered: a draw among the own servers only, by the environment's random().
    prefs.removeObjectForKey(kTWKStateLastProxySvrid);
    // The draw is the random number modulo the number of own servers: 0 gives de1 and 2 gives us1.
    // Below, 3 wraps round to de1; if the user server were counted, 3 mod 4 would pick it.
    random_ = 0;
    EXPECT_EQ(d.preferredProxy()->shortName(), "de1");
    random_ = 2;
    EXPECT_EQ(d.preferredProxy()->shortName(), "us1");
    random_ = 3;  // 3 mod 3 own servers
    EXPECT_EQ(d.preferredProxy()->shortName(), "de1");
    // The locator is destroyed when the test returns, so the pointer to it is cleared and the
    // delegate ended first.
    locator_ = nullptr;
    delegate_.reset();
}

TEST_F(StatesTest, FinishOnboardingAwakensOnce) {
    ASSERT_TRUE(startHelper());
    makeAccount();
    RecordingDelegate& d = makeDelegate();
    launch();
    ASSERT_EQ(d.appState(), TWKAppStateOnboarding);
    // The launch has already shown the onboarding window; clearing the list leaves only what
    // finishing adds.
    d.clearOps();
    d.finishOnboardingAndStartTarnwick();
    // showConsole is the last window operation expected, so waiting for it means that the list
    // below is complete.
    ASSERT_TRUE(pumpUntil([&] { return d.count("showConsole") == 1; }));
    EXPECT_EQ(d.appState(), TWKAppStateRunning);
    EXPECT_TRUE(d.centerAwakened());
    std::vector<std::string> windows;
    for (const std::string& op : d.ops()) {
        if (op != "updateDockIcon") windows.push_back(op);
    }
    // The order is part of the expectation: the preferred console opens before the onboarding
    // window closes, and showConsole comes last, once the helper is awake.
    EXPECT_EQ(windows, (std::vector<std::string>{"finishOnboarding", "showPreferredConsole", "closeOnboarding", "showConsole"}));
    // Once awake, only the onboarding window closes.
    d.clearOps();
    d.finishOnboardingAndStartTarnwick();
    // This time the list is compared unfiltered, so the second call may not even touch the dock
    // icon.
    EXPECT_EQ(d.ops(), (std::vector<std::string>{"finishOnboarding", "closeOnboarding"}));
}

TEST_F(StatesTest, DelegateCallbacksAndResync) {
    RecordingDelegate& d = makeDelegate();
    EventCapture capture;
    // A text that is no UUID is only reported, cut to 64 characters: of the 80 letters 64 are
    // quoted, and the line break is gone with the rest.
    d.centerVPNUUIDGotLine(center_.get(), std::string(80, 'z') + "\n", std::string("a line"));
    const auto lines = messages(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "center:VPNUUID:gotLine: unparsable UUID \"" + std::string(64, 'z') + "\"");
    // A fresh UUID makes sure that the log entry found below was made by this call and not by
    // another test.
    const platform::UUID uuid = platform::UUID::random();
    d.centerVPNUUIDGotLine(center_.get(), uuid.string(), std::string("first line"));
    ASSERT_TRUE(TWKVPNLog::sharedVPNLog().printedLogForUUID(uuid).has_value());
    EXPECT_NE(TWKVPNLog::sharedVPNLog().printedLogForUUID(uuid)->find("first line"), std::string::npos);

    // The resynchronisation disables its sender until it completes, success or not.
    QPushButton button;
    // The button must be disabled by the time the call returns, so the check comes before any
    // pumping, which could already complete the work and enable it again.
    d.resyncEverything(&button);
    EXPECT_FALSE(button.isEnabled());
    ASSERT_TRUE(pumpUntil([&] { return button.isEnabled(); }));
    makeAccount();
    // Counts the calls, since a flag could not tell one completion from two.
    std::atomic<int> calls{0};
    platform::ErrorPtr error;
    d.resyncEverythingWithCB([&](platform::ErrorPtr e) {
        error = e;
        ++calls;
    });
    ASSERT_TRUE(pumpUntil([&] { return calls.load() > 0; }));
    // Gives a second, unwanted call a chance to arrive before the count is compared with 1.
    platform::dispatch::drainMain();
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace twk::test
