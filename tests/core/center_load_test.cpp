// The helper link and the load: attaching, refusals, invalidation, installation and the load's
// outcomes against a scripted helper.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "center_support.hpp"
#include "event_capture.hpp"
#include "platform/format.hpp"

namespace {

using namespace twk::test;
using platform::ErrorPtr;
using platform::Value;
namespace xpc = platform::xpc;
namespace dispatch = platform::dispatch;

// Holds the outcome of one sendCommand reply. The callback captures this record by address and may
// run on another thread, so the record must stay alive until the reply has come, and the mutex
// guards what it writes.
struct ReplyRecord {
    std::mutex mutex;
    int calls = 0;
    ErrorPtr error;
    std::string queue;
    std::thread::id thread;

    TWKCtl::Callback callback() {
        return [this](ErrorPtr e, std::optional<Value>) {
            std::lock_guard g(mutex);
            ++calls;
            error = std::move(e);
            queue = dispatch::currentQueueLabel();
            thread = std::this_thread::get_id();
            // Without this the waiting test would not look at its condition again, because calls
            // changes on another thread and leaves no main-queue job behind.
            wakeMain();
        };
    }
    // Returns false when the time runs out without a reply. The condition takes the same mutex as
    // the callback, so once it sees calls above zero the other fields are filled in too.
    bool waitForCall() {
        return dispatch::pumpMainUntil(
            [this] {
                std::lock_guard g(mutex);
                return calls > 0;
            },
            kCenterWait);
    }
};

// Counts the invalidation notices. The counter is atomic because tests read it while a notice may
// still arrive on another thread.
class RecordingDelegate : public TWKCtlDelegate {
public:
    std::atomic<int> invalidated{0};
    void ctlConnectionInvalidated(TWKCtl*) override {
        ++invalidated;
        wakeMain();
    }
};

// A null error gives an empty text, so the result can be streamed into a failure message without a
// check first.
std::string description(const ErrorPtr& e) { return e ? e->localizedDescription() : std::string(); }

// Searches for a substring, so the caller need not know what else the event's text contains.
bool logged(const EventCapture& capture, std::string_view text) {
    for (const QVEventPtr& e : capture.newEvents()) {
        if (e->string().find(text) != std::string::npos) return true;
    }
    return false;
}

// TWKCtlAppSide on its own, against the fake helper.
class TWKCtlAppSideTest : public CenterTest {};

TEST_F(TWKCtlAppSideTest, AttachingConnectsNothingAndTheFirstSendConnects) {
    ASSERT_TRUE(startHelper());
    TWKCtlAppSide side;
    auto connection = xpc::Connection::createWithSocketPath(helper_->socketPath(), nullptr, xpc::Connection::kPrivileged);
    ASSERT_TRUE(side.attachXPCToConnection(connection));
    EXPECT_FALSE(side.attachXPCToConnection(connection)) << "a second attach is refused";
    // Give a connect that should not happen the chance to arrive.
    dispatch::sleepFor(0.2);
    EXPECT_EQ(helper_->acceptedCount(), 0u);

    // The first command opens the connection, which is why the accepted count goes from 0 before
    // it to 1 after it.
    ReplyRecord record;
    side.sendCommand(kTWKCtlCommandGetVersion, nullptr, record.callback());
    ASSERT_TRUE(record.waitForCall());
    EXPECT_EQ(record.error, nullptr);
    EXPECT_EQ(record.queue, "TWKCtl_q");
    EXPECT_EQ(helper_->acceptedCount(), 1u);
    // The first detach finds a link and reports true; the second has nothing left to detach and
    // reports false.
    EXPECT_TRUE(side.detachXPCConnection());
    EXPECT_FALSE(side.detachXPCConnection());
}

TEST_F(TWKCtlAppSideTest, ARefusedClientIsInterruptedOnceAndConnectsAgainForTheNextCommand) {
    ASSERT_TRUE(startHelper());
    // A refusing helper still accepts the socket before dropping it, so a refused attempt raises
    // acceptedCount as well. The client therefore sees an interruption here, not the invalid
    // connection that a missing socket gives.
    helper_->setRefuseClients(true);
    TWKCtlAppSide side;
    RecordingDelegate delegate;
    side.setDelegate(&delegate);
    auto connection = xpc::Connection::createWithSocketPath(helper_->socketPath(), nullptr, xpc::Connection::kPrivileged);
    ASSERT_TRUE(side.attachXPCToConnection(connection));

    ReplyRecord first;
    side.sendCommand(kTWKCtlCommandGetVersion, nullptr, first.callback());
    ASSERT_TRUE(first.waitForCall());
    ASSERT_NE(first.error, nullptr);
    EXPECT_EQ(first.error->code, TWKErrorCode::send_xpc_unexpected_err);
    EXPECT_NE(description(first.error).find("XPC connection interupted."), std::string::npos) << description(first.error);
    EXPECT_EQ(helper_->acceptedCount(), 1u) << "one command reaches the helper once";
    EXPECT_EQ(side.connection(), connection) << "the link stays attached";

    // Nothing is attached again. The second command goes through the same connection object, which
    // opens a new socket, so the helper has accepted two clients by the end: the refused one and
    // this one.
    helper_->setRefuseClients(false);
    ReplyRecord second;
    side.sendCommand(kTWKCtlCommandGetVersion, nullptr, second.callback());
    ASSERT_TRUE(second.waitForCall());
    EXPECT_EQ(second.error, nullptr) << description(second.error);
    EXPECT_EQ(helper_->acceptedCount(), 2u);
    // An interruption leaves the link usable, so the delegate, which hears only of invalidations,
    // must not have been called.
    EXPECT_EQ(delegate.invalidated.load(), 0);
    side.setDelegate(nullptr);
}

TEST_F(TWKCtlAppSideTest, AMissingSocketIsInvalidOnceAndForgetsTheLink) {
    // No helper is started in this test, so nothing listens at the path used below and the connect
    // fails for good instead of being interrupted.
    TWKCtlAppSide side;
    RecordingDelegate delegate;
    side.setDelegate(&delegate);
    auto connection =
        xpc::Connection::createWithSocketPath(dir_.path() / "missing.sock", nullptr, xpc::Connection::kPrivileged);
    ASSERT_TRUE(side.attachXPCToConnection(connection));
    ReplyRecord record;
    side.sendCommand(kTWKCtlCommandGetVersion, nullptr, record.callback());
    ASSERT_TRUE(record.waitForCall());
    EXPECT_NE(description(record.error).find("XPC connection invalid."), std::string::npos) << description(record.error);
    // The reply's invalidation and the event's both name this connection; the delegate hears of each.
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return delegate.invalidated.load() >= 2; }, kCenterWait));
    // Invalidation clears the link, unlike the interruption in the test before, where the attached
    // connection stays.
    EXPECT_EQ(side.connection(), nullptr);
    // The wait above ends at two notices; this pause gives a third, unwanted one time to show up
    // before the exact count is checked.
    dispatch::sleepFor(0.2);
    EXPECT_EQ(delegate.invalidated.load(), 2) << "one reply and one invalid event";

    ReplyRecord after;
    side.sendCommand(kTWKCtlCommandGetVersion, nullptr, after.callback());
    // There is no pump between the send and this check. With no link the callback runs inside
    // sendCommand, so calls is already 1 and the recorded thread is the caller's.
    EXPECT_EQ(after.calls, 1) << "answered at once";
    EXPECT_EQ(after.thread, std::this_thread::get_id());
    ASSERT_NE(after.error, nullptr);
    EXPECT_EQ(after.error->code, TWKErrorCode::send_xpc_when_connection_was_null);
    EXPECT_NE(description(after.error).find("one"), std::string::npos);
    side.setDelegate(nullptr);
}

// Both connections name the same path, so a comparison by path would wrongly let b clear the link
// to a. Null must not count as a match either. Nothing is sent, so no socket is needed.
TEST_F(TWKCtlAppSideTest, ForgettingComparesTheConnectionItself) {
    TWKCtlAppSide side;
    auto a = xpc::Connection::createWithSocketPath(dir_.path() / "a.sock", nullptr, xpc::Connection::kPrivileged);
    auto b = xpc::Connection::createWithSocketPath(dir_.path() / "a.sock", nullptr, xpc::Connection::kPrivileged);
    ASSERT_TRUE(side.attachXPCToConnection(a));
    EXPECT_FALSE(side.forgetConnection(b));
    EXPECT_FALSE(side.forgetConnection(nullptr));
    EXPECT_EQ(side.connection(), a);
    EXPECT_TRUE(side.forgetConnection(a));
    EXPECT_EQ(side.connection(), nullptr);
}

// The load.
class TWKCenterLoadTest : public CenterTest {};

TEST_F(TWKCenterLoadTest, ASocketPathTheSocketCannotHoldGives20028WithoutAnyConnect) {
    ASSERT_TRUE(startHelper());
    TWKCenterEnvironment env;
    // One slash and 107 letters make 108 characters. On Linux the address field has 108 bytes
    // including the closing null, which leaves room for 107, so this path is one too long.
    env.socketPath = "/" + std::string(107, 'x');  // 108 bytes
    env.installer = installer_;
    center_ = std::make_unique<TWKCenter>(std::move(env));
    CenterObserver observer(*center_);
    CallbackRecord record;
    center_->loadWithCB(record.callback());
    // The refusal happens inside loadWithCB, so the count can be checked without pumping the main
    // queue.
    EXPECT_EQ(record.calls, 1) << "on the calling thread";
    EXPECT_EQ(record.code(), TWKErrorCode::failed_to_create_xpc_connection);
    EXPECT_EQ(center_->state(), TWKCenterStateError);
    EXPECT_EQ(center_->errorCode(), TWKErrorCode::failed_to_create_xpc_connection);
    // Even a load that fails at once passes through busy (1) before it reaches error (2), so
    // observers see both changes.
    EXPECT_EQ(observer.states(), (std::vector<int32_t>{1, 2}));
    // The path is judged before anything else happens: the installer is not asked, and the running
    // helper sees no client.
    EXPECT_EQ(installer_->callCount(), 0);
    EXPECT_EQ(helper_->acceptedCount(), 0u);

    for (const char* path : {"", "relative/ctl.sock"}) {
        TWKCenterEnvironment e;
        e.socketPath = path;
        e.installer = installer_;
        // An empty path means the default; only the relative one is refused here.
        if (std::string(path).empty()) continue;
        TWKCenter other(std::move(e));
        CallbackRecord r;
        other.loadWithCB(r.callback());
        EXPECT_EQ(r.code(), TWKErrorCode::failed_to_create_xpc_connection) << path;
    }
}

// What the load finds when it starts: nobody listening, the current version, a version one lower,
// a helper that drops its clients, or one that leaves get-version unanswered.
enum class Installed { None, Equal, Older, Refused, Silent };
// What the scripted installer does if it is asked: bring up the current version, report success
// but leave the old helper running, report missing authorization, or fail with an error of its
// own.
enum class Install { StartsCurrent, LeavesOld, NotAuthorized, Fails };
// Matters only together with StartsCurrent, because it is read in the hook that runs during that
// installation.
enum class SecondVersion { Answer, Silence };
// Error makes the helper refuse set-app-bundle-path, the first command after the version question
// is settled.
enum class BundlePath { Ok, Error };

// One case of the load: the fields down to embedded set the scene, the rest say what must come out
// of it.
struct LoadRow {
    const char* name;
    Installed installed;
    Install install;
    SecondVersion second;
    BundlePath bundle;
    // The version the centre believes it ships. With 0 there is nothing to compare with, so a
    // helper that answers is kept whatever its version.
    int64_t embedded;
    // Expected.
    std::vector<std::string> commands;  // what reaches the helper, master-install included
    // Zero also proves that the installer was never asked, which is why some rows pair it with an
    // installer that would fail.
    int installerCalls;
    int32_t endState;
    int64_t errorCode;  // 0: none
    // True once the load has got as far as set-app-bundle-path, whose reply arrives on the control
    // queue; false for failures before that, which are reported on the calling thread.
    bool callbackOnCtlQueue;
};

constexpr int64_t kV = kTWKHelperVersion;

// GoogleTest finds this by argument lookup and prints the row's name in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const LoadRow& row, std::ostream* os) { *os << row.name; }

// In OlderIsReplaced the helper answers kV - 1, the installer runs once and raises it to kV, and
// get-version is asked again before the last two commands: four commands, state 3, code 0.
// NoneInstalls and RefusedClientInstalls list get-version once, because the first question never
// reached a helper that records it.
const LoadRow kLoadRows[] = {
    {"NoneInstalls", Installed::None, Install::StartsCurrent, SecondVersion::Answer, BundlePath::Ok, kV,
     {"get-version", "set-app-bundle-path", "master-install"}, 1, 3, 0, true},
    {"EqualSkipsInstallation", Installed::Equal, Install::Fails, SecondVersion::Answer, BundlePath::Ok, kV,
     {"get-version", "set-app-bundle-path", "master-install"}, 0, 3, 0, true},
    {"OlderIsReplaced", Installed::Older, Install::StartsCurrent, SecondVersion::Answer, BundlePath::Ok, kV,
     {"get-version", "get-version", "set-app-bundle-path", "master-install"}, 1, 3, 0, true},
    {"OlderLeftInPlaceGoesOn", Installed::Older, Install::LeavesOld, SecondVersion::Answer, BundlePath::Ok, kV,
     {"get-version", "get-version", "set-app-bundle-path", "master-install"}, 1, 3, 0, true},
    {"RefusedClientInstalls", Installed::Refused, Install::StartsCurrent, SecondVersion::Answer, BundlePath::Ok, kV,
     {"get-version", "set-app-bundle-path", "master-install"}, 1, 3, 0, true},
    {"SilentHelperNotAuthorized", Installed::Silent, Install::NotAuthorized, SecondVersion::Answer, BundlePath::Ok, kV,
     {"get-version"}, 1, 2, TWKErrorCode::failed_to_bless_helper, false},
    {"InstallerError", Installed::Older, Install::Fails, SecondVersion::Answer, BundlePath::Ok, kV,
     {"get-version"}, 1, 2, 5, false},
    {"SecondVersionSilent", Installed::Older, Install::StartsCurrent, SecondVersion::Silence, BundlePath::Ok, kV,
     {"get-version", "get-version"}, 1, 2, TWKErrorCode::timeout, false},
    {"BundlePathRefused", Installed::Equal, Install::StartsCurrent, SecondVersion::Answer, BundlePath::Error, kV,
     {"get-version", "set-app-bundle-path"}, 0, 2, TWKErrorCode::illegal_app_bundle_path, true},
    {"NoEmbeddedVersionKeepsAnOldHelper", Installed::Older, Install::Fails, SecondVersion::Answer, BundlePath::Ok, 0,
     {"get-version", "set-app-bundle-path", "master-install"}, 0, 3, 0, true},
};

// Each row runs as a test of its own with a fresh helper, installer and folder, so scripts and
// counts do not carry over between rows.
class TWKCenterLoadTable : public CenterTest, public ::testing::WithParamInterface<LoadRow> {};

TEST_P(TWKCenterLoadTable, Row) {
    const LoadRow& row = GetParam();
    EventCapture capture;
    // The helper's version, refusal or silence is set before it starts, so that its first client
    // already meets the behaviour the row asks for.
    switch (row.installed) {
        case Installed::None:
            break;
        case Installed::Equal:
            ASSERT_TRUE(startHelper());
            break;
        case Installed::Older:
            helper_->setVersion(kV - 1);
            ASSERT_TRUE(startHelper());
            break;
        case Installed::Refused:
            helper_->setRefuseClients(true);
            ASSERT_TRUE(startHelper());
            break;
        case Installed::Silent:
            helper_->enqueueScript("get-version", FakeHelperScript::never());
            ASSERT_TRUE(startHelper());
            break;
    }
    if (row.bundle == BundlePath::Error) {
        helper_->setScript("set-app-bundle-path",
                           FakeHelperScript::twkError(TWKErrorCode::illegal_app_bundle_path));
    }
    switch (row.install) {
        case Install::StartsCurrent:
            installer_->answerInstalled();
            // The hook plays the part of a real installation: it changes the helper while the load
            // waits for the installer. The row is captured by copy.
            installer_->setOnInstall([this, row] {
                if (row.second == SecondVersion::Silence) {
                    // Queued only now, after the first get-version has been answered, so it is the
                    // question after the installation that gets no reply and ends in a timeout.
                    helper_->enqueueScript("get-version", FakeHelperScript::never());
                }
                if (row.installed == Installed::None) {
                    // Nobody was listening until now; the helper comes up with its default
                    // version, which is the current one.
                    startHelper();
                } else {
                    // The old helper's second life: the current version, and it accepts clients now.
                    helper_->setRefuseClients(false);
                    helper_->setVersion(kV);
                }
            });
            break;
        case Install::LeavesOld:
            // There is no hook, so the helper still says kV - 1 after a reported success. The load
            // logs this and goes on instead of installing again.
            installer_->answerInstalled();
            break;
        case Install::NotAuthorized:
            // This number must turn up in the log line checked below, while the load itself
            // reports failed_to_bless_helper.
            installer_->answerNotAuthorized(126);
            break;
        case Install::Fails:
            // Here the installer's own code goes through unchanged: the InstallerError row expects
            // 5 from the load.
            installer_->answerError("platform.HelperInstaller", 5, "tarnwick-ctl --install exited with status 5");
            break;
    }

    makeCenter(row.embedded);
    // The observer must be in place before the load starts, or it would miss the change to busy
    // that each row expects first.
    CenterObserver observer(*center_);
    CallbackRecord record;
    const auto started = std::chrono::steady_clock::now();
    center_->loadWithCB(record.callback());
    ASSERT_TRUE(record.pumpUntilCalled());

    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.code(), row.errorCode) << (record.error ? description(record.error) : "");
    if (row.callbackOnCtlQueue) {
        EXPECT_EQ(record.queue, "TWKCtl_q");
    } else {
        EXPECT_EQ(record.thread, std::this_thread::get_id()) << "failures before the bundle path end on the caller";
    }
    EXPECT_EQ(center_->state(), row.endState);
    EXPECT_EQ(center_->errorCode(), row.errorCode);
    EXPECT_EQ(observer.states(), (std::vector<int32_t>{1, row.endState}));
    EXPECT_EQ(installer_->callCount(), row.installerCalls);

    // master-install is sent on a delay after the load's callback, so a successful row must wait
    // for it before the commands are compared. The other branch waits three times that delay to
    // catch one that should not come.
    if (row.endState == TWKCenterStateReady) {
        ASSERT_TRUE(dispatch::pumpMainUntil([this] { return hasCommand("master-install"); }, kCenterWait));
    } else {
        // master-install would have come by now.
        dispatch::pumpMainUntil([] { return false; }, 3 * platform::seconds(platform::dur::TWKCenterMasterInstallDelay));
    }
    // Compares content, order and number together: a repeated get-version fails as surely as a
    // missing command.
    EXPECT_EQ(helper_->commands(), row.commands);

    const auto requests = helper_->requests();
    for (const auto& r : requests) {
        if (r.command == "get-version" || r.command == "master-install") {
            EXPECT_FALSE(r.data.has_value()) << r.command << " carries no data";
        }
        if (r.command == "set-app-bundle-path") {
            ASSERT_TRUE(r.data.has_value());
            // This is the bundle path that makeCenter puts into the environment, handed to the
            // helper unchanged.
            EXPECT_EQ(*r.data, (Value{{"path", "/opt/tarnwick-test"}}));
        }
    }
    // Measures the gap between the bundle path and master-install by arrival at the helper. The
    // factor 0.9 leaves a tenth for jitter: a delay of 1 s would pass from 0.9 s on.
    if (requests.size() >= 2 && requests.back().command == "master-install") {
        const auto& bundle = requests[requests.size() - 2];
        EXPECT_GE(std::chrono::duration<double>(requests.back().arrival - bundle.arrival).count(),
                  platform::seconds(platform::dur::TWKCenterMasterInstallDelay) * 0.9);
    }
    if (row.install == Install::LeavesOld) {
        EXPECT_TRUE(logged(capture, "we still show a newer version of the helper"));
    }
    if (row.install == Install::NotAuthorized) {
        EXPECT_TRUE(logged(capture, "Failed to create AuthorizationRef. Error code: 126"));
    }
    // A silent helper has to cost the full version wait before the load turns to the installer, so
    // the elapsed time has a lower bound.
    if (row.installed == Installed::Silent) {
        EXPECT_TRUE(logged(capture, "ERROR: Timed out waiting for installed version"));
        EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                  platform::seconds(platform::dur::TWKCenterVersionWait));
    }
}

// The row's name becomes part of the test's name, so names must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(TWKCenterLoad, TWKCenterLoadTable, ::testing::ValuesIn(kLoadRows),
                         [](const ::testing::TestParamInfo<LoadRow>& info) { return std::string(info.param.name); });

TEST_F(TWKCenterLoadTest, LoadWhileBusyGives20001OnTheCentreQueueAndSendsNothing) {
    // The unanswered get-version keeps the first load busy for the length of the version wait,
    // which is the window the second load needs. The installer's refusal then ends the first one.
    helper_->enqueueScript("get-version", FakeHelperScript::never());
    ASSERT_TRUE(startHelper());
    installer_->answerNotAuthorized(126);
    makeCenter();
    CenterObserver observer(*center_);
    CallbackRecord first;
    // The load runs on its own thread because loadWithCB blocks its caller while it waits for the
    // helper, and the main thread is needed for the second call.
    std::thread loader([&] { center_->loadWithCB(first.callback()); });
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return !observer.states().empty(); }, kCenterWait));
    ASSERT_EQ(center_->state(), TWKCenterStateBusy);
    // Once get-version has arrived, the first load is known to be waiting for the reply when the
    // second begins.
    ASSERT_TRUE(helper_->waitForCommandCount(1, kCenterWait));

    CallbackRecord busy;
    center_->loadWithCB(busy.callback());
    ASSERT_TRUE(busy.pumpUntilCalled());
    EXPECT_EQ(busy.code(), TWKErrorCode::invalid_state);
    EXPECT_EQ(busy.queue, "TWKCenter_q");
    // The first load fails on its calling thread, so its callback has run by the time the thread
    // ends and the code can be read without a pump.
    loader.join();
    EXPECT_EQ(first.code(), TWKErrorCode::failed_to_bless_helper);
    // A single get-version shows that the rejected load sent nothing to the helper.
    EXPECT_EQ(helper_->commands(), names({"get-version"}));
}

TEST_F(TWKCenterLoadTest, ReloadWhenReadyDropsTheLinkAndShowsOneThreeOneThree) {
    ASSERT_TRUE(startHelper());
    makeCenter();
    CenterObserver observer(*center_);
    ASSERT_EQ(load(), nullptr);
    ASSERT_EQ(load(), nullptr);
    // The first load gives 1, 3. The reload of a ready centre gives 1, 3, 1, 3, which makes six
    // values in all.
    EXPECT_EQ(observer.states(), (std::vector<int32_t>{1, 3, 1, 3, 1, 3}));
    EXPECT_EQ(center_->state(), TWKCenterStateReady);
    EXPECT_EQ(installer_->callCount(), 0);
    EXPECT_EQ(helper_->acceptedCount(), 2u) << "the reload connects again";
}

TEST_F(TWKCenterLoadTest, AfterTheLinkBreaksCommandsFailAtOnceAndTheStateStays) {
    ASSERT_TRUE(startHelper());
    makeCenter();
    ASSERT_EQ(load(), nullptr);
    // Listening stops before the connections are closed; the other way round, a quick reconnect
    // could still be accepted.
    helper_->stopListening();
    helper_->closeConnections();

    // Created after the load, so the count at the end covers only what the broken link causes.
    CenterObserver observer(*center_);
    // The drop interrupts; the reconnect of the next command finds nobody and invalidates the link.
    bool settled = false;
    // How soon the drop and the failed reconnect are noticed depends on timing, so commands are
    // repeated until one finds no link. The failures before that must be send_xpc_unexpected_err.
    for (int attempt = 0; attempt < 10 && !settled; ++attempt) {
        CallbackRecord r;
        center_->ctlDisconnectAllWithCB(r.callback());
        ASSERT_TRUE(r.pumpUntilCalled());
        ASSERT_NE(r.error, nullptr);
        settled = r.error->code == TWKErrorCode::send_xpc_when_connection_was_null;
        if (!settled) {
            EXPECT_EQ(r.error->code, TWKErrorCode::send_xpc_unexpected_err);
        }
    }
    ASSERT_EQ(center_->ctlAppSide().connection(), nullptr);

    CallbackRecord now;
    // This callback takes a value as well, so the lambda drops it and passes the error on to the
    // record.
    center_->ctlGetStatusWithCB([&now](ErrorPtr e, std::optional<Value>) { now.callback()(std::move(e)); });
    EXPECT_EQ(now.calls, 1) << "at once";
    EXPECT_EQ(now.thread, std::this_thread::get_id());
    EXPECT_EQ(now.code(), TWKErrorCode::send_xpc_when_connection_was_null);
    EXPECT_NE(description(now.error).find("one"), std::string::npos);
    // Losing the link touches only the link: the centre stays ready, and observers hear of no
    // state change.
    EXPECT_EQ(center_->state(), TWKCenterStateReady);
    EXPECT_EQ(observer.count("state"), 0u);
}

// An old connection's invalidation that comes after the new link is attached must not drop it.
TEST_F(TWKCenterLoadTest, AStaleInvalidationNeverDropsTheNewLink) {
    ASSERT_TRUE(startHelper());
    makeCenter();
    ASSERT_EQ(load(), nullptr);
    TWKCenter* center = center_.get();
    std::atomic<int> held{0};
    // Runs as the old connection's invalidation is handled and delays it past the attach of its
    // successor, which is the order that would drop the new link if the two were not told apart.
    center->ctlAppSide().setInvalidEventHookForTesting([center, &held](const xpc::ConnectionPtr& old) {
        ++held;
        // Hold the old connection's event until a different connection is attached.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            xpc::ConnectionPtr now = center->ctlAppSide().connection();
            // Null means that the old link is gone and the new one not yet attached, so both
            // conditions are needed to know that the successor is in place.
            if (now != nullptr && now != old) return;
            std::this_thread::yield();
        }
    });
    // One pass could miss the race, so it is repeated. Each pass sends a status command, since a
    // dropped link would show as an error there even though the state still says ready.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(load(), nullptr) << "reload " << i;
        ASSERT_EQ(center->state(), TWKCenterStateReady) << "reload " << i;
        std::atomic<bool> done{false};
        ErrorPtr error;
        center->ctlGetStatusWithCB([&](ErrorPtr e, std::optional<Value>) {
            error = std::move(e);
            // Set after error is stored: the atomic flag makes that write visible to the test
            // thread, which reads error once it has seen done.
            done = true;
            wakeMain();
        });
        ASSERT_TRUE(dispatch::pumpMainUntil([&] { return done.load(); }, kCenterWait));
        ASSERT_EQ(error, nullptr) << "reload " << i << ": " << description(error);
    }
    // The centre lives on until TearDown, but held is a local of this test, so the hook that
    // refers to it must be gone before the test returns.
    center->ctlAppSide().setInvalidEventHookForTesting(nullptr);
}

// The shared centre takes the environment given before its first use, and only then.
TEST(TWKCenterSharedDeathTest, TheGivenEnvironmentIsUsedAndASecondOneComesTooLate) {
    // Gives the shared centre an environment whose path and version can be read back, to show
    // which of several calls took effect.
    const auto sharedWith = [](const char* socket) {
        TWKCenterEnvironment env;
        env.socketPath = socket;
        env.embeddedHelperVersion = 7;
        TWKCenter::setSharedEnvironment(std::move(env));
    };
    // The block runs in a child process, so the shared centre it creates does not exist in the
    // test process. The result travels as the exit code, 0 for the expected environment, and _Exit
    // leaves without running static destructors.
    EXPECT_EXIT(
        {
            sharedWith("/nowhere/first.sock");
            sharedWith("/nowhere/ctl.sock");  // the last one given before first use wins
            TWKCenter& center = TWKCenter::sharedCenter();
            const bool given = center.socketPath() == "/nowhere/ctl.sock" && center.embeddedHelperVersion() == 7 &&
                               &center == &TWKCenter::sharedCenter();
            std::_Exit(given ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The first environment is accepted, sharedCenter then uses it, and the next call must end the
    // process with the message matched below.
    EXPECT_DEATH(
        {
            sharedWith("/nowhere/ctl.sock");
            (void)TWKCenter::sharedCenter();
            sharedWith("/nowhere/late.sock");
        },
        "TWKCenter: shared environment set too late");
}

}  // namespace
