// The launch steps, the log file and its rotation, the observations' routing, the Option key,
// activation and reopen, and signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>

#include <fstream>
#include <thread>

#include "Render.hpp"
#include "app_support.hpp"
#include "core/TWKNetworkStateDescription.hpp"
#include "core/TWKProxyServer.hpp"
#include "core/TWKProxyService.hpp"
#include "crossproject_shared/TWKFileManager_TWKAdditions.hpp"
#include "fake_location_manager.hpp"
#include "platform/helper_installer.hpp"
#include "ui/WindowController.hpp"

namespace twk::test {
namespace {

// Stands in for the sibling and turns each call into a short string such as "endpoint:1", so a
// test can compare the whole sequence, order and repeats included, with one vector.
class RecordingSibling : public TWKAppSibling {
public:
    void setEndpointType(int32_t type) override { add("endpoint:" + std::to_string(type)); }
    void heyKezTarnwickLaunched() override { add("launched"); }
    void heyKezTarnwickQuit() override { add("quit"); }
    void heyKezTarnwickIsDoneWithTheVPN() override { add("done"); }
    // Returns a copy made under the lock, so the caller can compare it while further calls are
    // still being added.
    std::vector<std::string> calls() const {
        std::lock_guard g(mutex_);
        return calls_;
    }

private:
    void add(std::string c) {
        std::lock_guard g(mutex_);
        calls_.push_back(std::move(c));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

class LaunchTest : public AppTest {};

// One full launch is checked per pass, first with no onboarding state written and then with 2.
// Both passes share the standard defaults, so what the first pass stores is still there in the
// second.
TEST_F(LaunchTest, LaunchOrder) {
    platform::Defaults& prefs = platform::Defaults::standard();
    for (int onboarding : {0, 2}) {
        SCOPED_TRACE(onboarding);
        auto manager = std::make_unique<FakeLocationManager>(platform::kLocationAuthorizationAuthorized, true);
        // The raw pointer is taken before the manager moves into the locator, which owns it from
        // then on. It may be used only while this pass's locator lives.
        FakeLocationManager* fake = manager.get();
        QVLocator locator(std::move(manager));
        locator_ = &locator;
        if (onboarding == 2) prefs.setInteger(kTWKStateOnboardingState, 2);
        RecordingSibling sibling;
        EventCapture capture;
        makeCenter();
        TWKAppEnvironment env = environment();
        env.sibling = &sibling;
        // The real user log folder function replaces the fixture's folder here, which is what lets
        // the path's ending be checked below.
        env.logFolder = [] { return TWKFileManager_TWKAdditions::tarnwickLogDirectoryUser(); };
        delegate_ = std::make_unique<RecordingDelegate>(env);
        RecordingDelegate& d = *delegate_;
        std::vector<int32_t> announced;
        // Registered before launch(), so the very first state change is recorded too. With New,
        // each notice carries the value after the change.
        platform::Token token = d.addObserver("appState", platform::kvo::New, "", [&](const auto& change) {
            announced.push_back(std::any_cast<int32_t>(change.newValue));
        });
        launch();
        // Runs what the launch queued for the main thread, so the checks below see the settled
        // result.
        platform::dispatch::drainMain();

        // The first launch's date is kept by later launches.
        const platform::Value started = prefs.objectForKey(kTWKStateStartedUsingDate);
        ASSERT_TRUE(started.is_number());
        const double now = platform::timeIntervalSinceReferenceDate(std::chrono::system_clock::now());
        EXPECT_NEAR(started.get<double>(), now, 60);
        // Compares two booleans: location monitoring must have started with onboarding 2, and must
        // not have started with 0.
        EXPECT_EQ(fake->calls().startMonitoring > 0, onboarding == 2);
        EXPECT_EQ(announced.front(), TWKAppStateLaunching);
        EXPECT_EQ(std::count(announced.begin(), announced.end(), TWKAppStateLaunching), 1);
        // The endpoint type has to reach the sibling before the launch notice, and the notice is
        // expected twice.
        EXPECT_EQ(sibling.calls(), (std::vector<std::string>{"endpoint:1", "launched", "launched"}));
        const std::vector<std::string> expected = {"loadDefaultTestSuite", "updateLaunchAtLogin", "updateDockIcon",
                                                   "statusItem"};
        const std::vector<std::string> ops = d.ops();
        // Guards the next check, which takes begin() + 4 and would run past the end of a shorter
        // list. Later operations are allowed; only the first four are fixed.
        ASSERT_GE(ops.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + 4), expected);
        ASSERT_TRUE(eventLog_.logFilePath().has_value());
        EXPECT_TRUE(eventLog_.logFilePath()->string().ends_with("Dovrek/Tarnwick/Logs/Tarnwick.log"));
        EXPECT_EQ(eventLog_.logDestination(), 5);
        // Registered defaults are read, never written.
        std::ifstream in(prefs.file());
        // The file is searched directly because boolForKey also answers from registered defaults.
        // The key must be absent from the file and yet read as true.
        const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(stored.find(kTWKPrefsAnimate), std::string::npos) << stored;
        EXPECT_TRUE(prefs.boolForKey(kTWKPrefsAnimate));

        // The order matters: the token observes the delegate, so it goes first, and the delegate
        // goes before locator_ is cleared. locator_ points to a local of this pass and must not
        // outlive it.
        token.reset();
        delegate_.reset();
        locator_ = nullptr;
        if (onboarding == 0) {
            // A second launch keeps the date.
            makeDelegate();
            launch();
            EXPECT_EQ(prefs.objectForKey(kTWKStateStartedUsingDate), started);
            delegate_.reset();
        }
    }
}

// Steps 5 and 6 read the start date and the onboarding state before the table is registered: a value
// registered for the onboarding state beforehand is what step 6 sees, and the table's value (0) is what
// is read after the registration.
TEST_F(LaunchTest, RegistrationFollowsTheFirstReads) {
    // A store of its own, in its own file, so the test decides what is registered before the
    // launch.
    platform::Defaults prefs(dir_.path() / "order" / "defaults.json");
    prefs.registerDefaults(platform::Value{{kTWKStateOnboardingState, 2}});
    std::vector<std::string> order;
    // Step 5's write, and whether the table was registered when it happened.
    platform::Token dateToken = prefs.addObserver(kTWKStateStartedUsingDate, 0, "", [&](const auto&) {
        // The table holds a value for kTWKPrefsAnimate, so a null here means the table has not
        // been registered yet. A write after the registration would be recorded under the other
        // name and fail the comparison below.
        order.push_back(prefs.objectForKey(kTWKPrefsAnimate).is_null() ? "date" : "date after registration");
    });
    auto manager = std::make_unique<FakeLocationManager>(platform::kLocationAuthorizationAuthorized, true);
    FakeLocationManager* fake = manager.get();
    QVLocator locator(std::move(manager));
    locator_ = &locator;
    makeCenter();
    TWKAppEnvironment env = environment();
    env.defaults = &prefs;
    delegate_ = std::make_unique<RecordingDelegate>(env);
    launch();
    platform::dispatch::drainMain();

    // Step 6 read the registered 2 (monitoring started); the table replaced it afterwards.
    EXPECT_GT(fake->calls().startMonitoring, 0);
    // Nothing was stored for this key, so the read falls through to the registered values, where
    // the table's 0 has replaced the 2.
    EXPECT_EQ(prefs.integerForKey(kTWKStateOnboardingState), 0);
    EXPECT_TRUE(prefs.boolForKey(kTWKPrefsAnimate));
    // A single entry also shows that the start date was written just once.
    EXPECT_EQ(order, std::vector<std::string>{"date"});
    // The state that follows is computed with the table's value: onboarding.
    EXPECT_EQ(delegate_->appState(), TWKAppStateOnboarding);

    dateToken.reset();
    delegate_.reset();
    locator_ = nullptr;
}

TEST_F(LaunchTest, BetaVersionsAndTheGLProbe) {
    // The match is case-sensitive: "8.0RC1" counts as beta while "8.0rc1" does not. A lone "a" or
    // "b" is enough, and an empty version is not beta.
    const std::pair<const char*, bool> versions[] = {{"8.0b3", true}, {"8.0RC1", true}, {"1.a", true},
                                                     {"8.0", false},  {"8.0rc1", false}, {"", false}};
    for (const auto& [version, beta] : versions) EXPECT_EQ(TWKAppDelegate::isBetaVersion(version), beta) << version;

    // The globe is switched on first, so that reading false after the launch proves the launch
    // turned it off, rather than that it was off all along.
    platform::Defaults::standard().setBool(kTWKPrefsKeyConsoleShowGlobe, true);
    EventCapture capture;
    gl_ = false;
    RecordingDelegate& d = makeDelegate();
    launch();
    EXPECT_FALSE(d.hasMetal());
    EXPECT_FALSE(platform::Defaults::standard().boolForKey(kTWKPrefsKeyConsoleShowGlobe));
    EXPECT_TRUE(contains(messages(capture), "OpenGL 4.5 not available. Turning off globe view."));
}

// Time is advanced by hand: the first rotation is due 18 seconds after launch and the next one
// 1200 seconds later. Each is approached from just below, so an early timer fails as well as a
// late one.
TEST_F(LaunchTest, LogRotation) {
    EventCapture capture;
    RecordingDelegate& d = makeDelegate();
    launch();
    const std::filesystem::path file = logFolder_ / "Tarnwick.log";
    {
        // Replaces the log with 3072 lines of 1024 bytes, 1023 letters and a newline each, which
        // is exactly 3 MiB. The inner block closes the stream, so everything is on disk before the
        // size is read.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        const std::string line(1023, 'x');
        for (int i = 0; i < 3 * 1024; ++i) out << line << '\n';
    }
    ASSERT_EQ(std::filesystem::file_size(file), 3u * 1024 * 1024);
    auto rotations = [&] { return countOf(messages(capture), "Shortening Tarnwick log"); };
    time().advance(17.9);
    EXPECT_EQ(rotations(), 0u);
    time().advance(0.1);
    EXPECT_EQ(rotations(), 1u);
    EXPECT_TRUE(contains(messages(capture), "Shorten Tarnwick log finished"));
    const auto size = std::filesystem::file_size(file);
    // The file shrinks to about 1 MiB, 1048576 bytes, with up to 999 bytes of slack either way:
    // 1047577 to 1049575 passes.
    EXPECT_LE(size, 1048576u + 999u);
    EXPECT_GE(size, 1048576u - 999u);
    time().advance(1199.9);
    EXPECT_EQ(rotations(), 1u);
    time().advance(0.1);
    EXPECT_EQ(rotations(), 2u);
    (void)d;
}

// A failed rotation must not stop the schedule. With no folder, both the one at 18 seconds and the
// one 1200 seconds later are attempted, and each logs its own error.
TEST_F(LaunchTest, LogRotationWithoutAFolderGoesOn) {
    // Has to be set before makeDelegate(), so the delegate starts out without a log folder.
    withLogFolder_ = false;
    EventCapture capture;
    makeDelegate();
    launch();
    time().advance(18);
    time().advance(1200);
    const auto lines = messages(capture);
    EXPECT_EQ(countOf(lines, "Shortening Tarnwick log"), 2u);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("Shorten logs err: "); }),
              2);
}

TEST_F(LaunchTest, LatencySettingsAndRecordChanges) {
    platform::Defaults& prefs = platform::Defaults::standard();
    EventCapture capture;
    RecordingDelegate& d = makeDelegate();
    launch();
    // An unknown style is logged but left in place, and the unit keeps its value of 1.
    prefs.setInteger(kTWKPrefsLatencyDisplayStyle, 2);
    EXPECT_TRUE(contains(messages(capture), "Unexpected TWKLatencyDisplayStyle: 2"));
    EXPECT_EQ(prefs.integerForKey(kTWKPrefsLatencyDisplayStyle), 2);
    EXPECT_EQ(prefs.integerForKey(kTWKPrefsLatencyDisplayUnit), 1);
    prefs.setInteger(kTWKPrefsLatencyDisplayStyle, 1);
    // The unit is moved to 3 and style 1 is then written again, though it is already 1. Only the
    // end result is checked, so the test does not tell which of the two writes brings the unit
    // back to 1.
    prefs.setInteger(kTWKPrefsLatencyDisplayUnit, 3);
    prefs.setInteger(kTWKPrefsLatencyDisplayStyle, 1);
    EXPECT_EQ(prefs.integerForKey(kTWKPrefsLatencyDisplayUnit), 1);

    // While direct, a new connection mode sends nothing.
    const size_t before = helper_->commands().size();
    prefs.setInteger(kTWKPrefsConnMode, 3);
    // Lets any deferred reaction run first; otherwise the count could match merely because a
    // command had not been sent yet.
    platform::dispatch::drainMain();
    EXPECT_EQ(helper_->commands().size(), before);

    // A record change posted on a worker recomputes the state on the main thread.
    const size_t updates = countOf(messages(capture), "Updating application state in _updateAppState");
    // join() blocks the main thread until post() returns. An observer that waited for the main
    // thread would therefore hang here; the update has to be queued and run later, inside
    // pumpUntil.
    std::thread([] {
        platform::NotificationCenter::defaultCenter().post(kTWKRegUpdatedNotification, &TWKReg::sharedReg());
    }).join();
    ASSERT_TRUE(pumpUntil(
        [&] { return countOf(messages(capture), "Updating application state in _updateAppState") == updates + 1; }));
    (void)d;
}

// Connected over an HTTP proxy, a new connection mode reconnects once: the mode is delivered to both
// registrations, and only the one without the centre's context asks for the change.
TEST_F(LaunchTest, ConnectionModeWhileConnectedChangesOnce) {
    ASSERT_TRUE(startHelper());
    makeAccount();
    TWKProxyCollection& store = TWKProxyCollection::sharedProxyCollection();
    // Atomic because the callback may run on another thread than the one polling it.
    std::atomic<bool> loaded{false};
    store.syncWithRegcode(TWKReg::sharedReg().regcode(), [&](platform::ErrorPtr) { loaded = true; });
    ASSERT_TRUE(pumpUntil([&] { return loaded.load(); }));
    // The server must be known before the launch, since the connection the helper reports is
    // matched to it by connectedTo below.
    ASSERT_NE(store.tarnwickProxyWithSvrid("de1"), nullptr);
    platform::Defaults& prefs = platform::Defaults::standard();
    prefs.setInteger(kTWKStateOnboardingState, 2);
    prefs.setInteger(kTWKPrefsConnMode, TWKConnModeHTTPProxy);
    // The helper reports de1's HTTP proxy in force.
    helper_->setScript(std::string(kTWKCtlCommandGetStatus),
                       FakeHelperScript::replyWith(FakeHelper::statusFixture(
                           platform::Value{{"http", {{"enable", 1}, {"server", "192.0.2.11"}, {"port", 5002}}}},
                           {"10.0.0.53"}, platform::Value::object())));
    EventCapture capture;
    RecordingDelegate& d = makeDelegate();
    launch();
    // Walks from the active description through its service to the server. It gives nothing if a
    // link is missing or the centre is not ready, so a match with "de1" also means the centre has
    // settled.
    auto connectedTo = [&]() -> std::optional<std::string> {
        const TWKNetworkStateDescriptionPtr active = center_->activeSpec();
        const TWKProxyServicePtr service = active != nullptr ? active->proxy() : nullptr;
        const TWKProxyServerPtr server = service != nullptr ? service->parent() : nullptr;
        if (server == nullptr || center_->state() != TWKCenterStateReady) return std::nullopt;
        return server->shortName();
    };
    ASSERT_TRUE(pumpUntil([&] { return connectedTo() == std::optional<std::string>("de1"); }));
    // The launch also loads proxies. Waiting for that, and draining the main queue, keeps its
    // traffic out of the requests counted after clearRequests().
    ASSERT_TRUE(pumpUntil([&] { return contains(messages(capture), "Loaded proxies from server successfully"); }));
    platform::dispatch::drainMain();
    helper_->clearRequests();
    const std::string notice = "Changed connection mode when we were already connected. Establishing new connection.";
    ASSERT_EQ(countOf(messages(capture), notice), 0u);

    prefs.setInteger(kTWKPrefsConnMode, TWKConnModeSOCKS);
    ASSERT_TRUE(helper_->waitUntil(
        [](const auto& requests) {
            return std::any_of(requests.begin(), requests.end(),
                               [](const auto& r) { return r.command == kTWKCtlCommandSetProxyConfig; });
        },
        kAppWait));
    // The helper having received the request is not the end of the change; this log line shows
    // that the program has finished with it.
    ASSERT_TRUE(pumpUntil([&] {
        const auto lines = messages(capture);
        return std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("Proxy changed to"); });
    }));
    // Gives a wrongly queued second change several turns to show itself, so that the counts of one
    // below mean something.
    for (int i = 0; i < 4; ++i) {
        platform::dispatch::drainMain();
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(center_->state(), TWKCenterStateReady);
    const auto lines = messages(capture);
    EXPECT_EQ(countOf(lines, notice), 1u);
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("Change proxy error"); }));
    // One reconnection is one disconnect and one new configuration. If both registrations asked
    // for the change, these counts would be higher.
    EXPECT_EQ(commandCount(std::string(kTWKCtlCommandDisconnectAll)), 1u);
    EXPECT_EQ(commandCount(std::string(kTWKCtlCommandSetProxyConfig)), 1u);
    for (const auto& r : helper_->requests()) {
        if (r.command != kTWKCtlCommandSetProxyConfig) continue;
        // The same server, in the new mode.
        ASSERT_TRUE(r.data.has_value());
        const platform::Value* config = platform::json::find(*r.data, "config");
        ASSERT_NE(config, nullptr) << r.data->dump();
        const platform::Value* socks = platform::json::find(*config, "socks");
        ASSERT_NE(socks, nullptr) << r.data->dump();
        // The old mode must be missing from the configuration altogether, not merely disabled.
        EXPECT_EQ(platform::json::find(*config, "http"), nullptr) << r.data->dump();
        EXPECT_EQ(platform::json::asBool(*socks, "enable"), true) << r.data->dump();
        // The request names the server by host name, although the helper's status had given its
        // address, 192.0.2.11.
        EXPECT_EQ(platform::json::asString(*socks, "server"), "de1.tarnwick.test") << r.data->dump();
    }
    (void)d;
}

TEST_F(LaunchTest, OptionKey) {
    RecordingDelegate& d = makeDelegate();
    launch();
    std::vector<std::string> notices;
    // With Prior the observer is called twice per change, before and after it, which gives the
    // "will" and "did" pair.
    platform::Token token = d.addObserver("optionDown", platform::kvo::Prior, "", [&](const auto& change) {
        notices.push_back(change.isPrior ? "will" : "did");
    });
    // A plain widget that knows nothing of the delegate. The key events can reach the delegate
    // only through something that watches the whole application.
    QWidget target;
    auto send = [&](QEvent::Type type, int key, Qt::KeyboardModifiers modifiers) {
        QKeyEvent event(type, key, modifiers);
        QApplication::sendEvent(&target, &event);
    };
    send(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
    EXPECT_TRUE(notices.empty());
    send(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
    EXPECT_TRUE(d.optionDown());
    // Another key pressed while Alt is held changes nothing, so it adds no notice: the four
    // expected entries come from the press and the release of Alt alone.
    send(QEvent::KeyPress, Qt::Key_B, Qt::AltModifier);
    send(QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier);
    EXPECT_FALSE(d.optionDown());
    EXPECT_EQ(notices, (std::vector<std::string>{"will", "did", "will", "did"}));
}

TEST_F(LaunchTest, ActivationAndReopen) {
    platform::Defaults& prefs = platform::Defaults::standard();
    RecordingDelegate& d = makeDelegate();
    // Without a record the state is computed on the next turn: until then the program is launching.
    launch();
    ASSERT_EQ(d.appState(), TWKAppStateLaunching);
    // Reopen while launching shows the same contacting window each time.
    d.applicationShouldHandleReopen(false);
    ui::WindowController* contacting = d.contactingServerWC();
    ASSERT_NE(contacting, nullptr);
    EXPECT_TRUE(contacting->isWindowVisible());
    d.applicationShouldHandleReopen(true);
    // Comparing pointers shows that the second reopen reuses the controller, whatever flag is
    // passed.
    EXPECT_EQ(d.contactingServerWC(), contacting);

    QWidget* window = contacting->window();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tarnwick: contacting the helper"));
    EXPECT_EQ(window->size(), QSize(360, 120));
    auto* label = window->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Contacting the Tarnwick helper…"));
    auto* progress = window->findChild<QProgressBar*>();
    ASSERT_NE(progress, nullptr);
    // With a minimum of 0 as well, Qt draws a busy indicator instead of a percentage.
    EXPECT_EQ(progress->maximum(), 0);
    expectPlainTextLabels(window);
    const QImage image = renderWidget(*window, window->size());
    // QImage::save does not create missing directories.
    std::filesystem::create_directories(TWK_TEST_ARTIFACTS_DIR);
    image.save(QString::fromStdString(std::string(TWK_TEST_ARTIFACTS_DIR) + "/contacting-server.png"));
    // More than 50 dark, visible pixels are taken as proof that something was really drawn, and
    // not just an empty background.
    EXPECT_GT(countPixels(image, [](QColor c) { return c.alpha() > 0 && c.lightness() < 128; }), 50);

    // Running with no console: activation shows the preferred one once; the window of launching goes.
    prefs.setInteger(kTWKStateOnboardingState, 2);
    // The new state is computed on the main queue, so it has to be drained before the state is
    // read. The contacting and window pointers should not be used past this point.
    platform::dispatch::drainMain();
    EXPECT_EQ(d.appState(), TWKAppStateRunning);
    EXPECT_EQ(d.contactingServerWC(), nullptr);
    // Drops what the launch and the state change recorded, so the exact comparison below sees only
    // the activation.
    d.clearOps();
    d.applicationWillBecomeActive();
    EXPECT_EQ(d.ops(), std::vector<std::string>{"showPreferredConsole"});
    // With a console showing, the next activation must do nothing. The operations are not cleared
    // in between, so the count stays at 1.
    d.consoleVisible = true;
    d.applicationWillBecomeActive();
    EXPECT_EQ(d.count("showPreferredConsole"), 1u);
    d.applicationShouldHandleReopen(false);
    EXPECT_EQ(d.contactingServerWC(), nullptr);

    d.clearOps();
    d.applicationWillResignActive();
    EXPECT_TRUE(d.ops().empty());
    // Resigning closes the console only with this setting on; the call just before, without it,
    // recorded nothing.
    prefs.setBool(kTWKPrefsHideConsoleInBackground, true);
    d.applicationWillResignActive();
    EXPECT_EQ(d.ops(), std::vector<std::string>{"closeFullConsole"});
}

TEST_F(LaunchTest, SignalsQuitThroughTheCleanUp) {
    ASSERT_TRUE(startHelper());
    makeAccount();
    platform::Defaults::standard().setInteger(kTWKStateOnboardingState, 2);
    // The helper never answers the disconnect, which keeps the clean-up pending long enough for a
    // second signal to arrive.
    helper_->setScript(std::string(kTWKCtlCommandDisconnectAll), FakeHelperScript::never());
    EventCapture capture;
    RecordingDelegate& d = makeDelegate();
    launch();
    ASSERT_TRUE(pumpUntil([&] { return d.centerAwakened(); }));
    auto pipe = TWKSignalPipe::create([this](int) { termination().terminate(TWKTerminationSource::Signal); });
    ASSERT_NE(pipe, nullptr);
    const unsigned char term = SIGTERM;
    // No real signal is raised: the number is written to the pipe as a single byte, and the pipe's
    // reader passes it on to the callback.
    ASSERT_EQ(::write(pipe->writeFd(), &term, 1), 1);
    ASSERT_TRUE(pumpUntil([&] { return termination().isPending(); }));
    EXPECT_TRUE(contains(messages(capture), "Received signal SIGTERM; quitting"));
    EXPECT_TRUE(contains(messages(capture), "Cleaning up…"));
    // The first signal only starts the termination; the program must not have exited while the
    // clean-up is pending.
    EXPECT_TRUE(exits_.empty());
    // The clean-up hangs on the helper; a second signal ends the program at once.
    ASSERT_EQ(::write(pipe->writeFd(), &term, 1), 1);
    ASSERT_TRUE(pumpUntil([&] { return !exits_.empty(); }));
    // Exactly one exit, with code 0, even though the clean-up never finished.
    EXPECT_EQ(exits_, std::vector<int>{0});
    // The callback captures the fixture, so the pipe is taken down while the fixture is still
    // whole.
    pipe.reset();
    helper_.reset();
}

// Sets or unsets an environment variable for one scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string, because the pointer from getenv may no longer be
        // valid once the variable is changed. An unset variable leaves old_ empty, which differs
        // from one set to "".
        if (const char* old = std::getenv(name)) old_ = old;
        value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    // A copy would restore the variable a second time, possibly after other code had changed it.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    // Only the pointer is kept, so the name must outlive this object; a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

class CenterEnvironmentTest : public AppTest {};

TEST_F(CenterEnvironmentTest, SocketAndInstallerFromTheProcessEnvironment) {
    // A Linux socket path has room for 108 bytes, the closing zero included. This one is 1 + 106 =
    // 107 characters and just fits; one more makes 108 and is refused.
    const std::string longest = "/" + std::string(106, 's');
    const std::string tooLong = longest + "s";
    struct Row {
        const char* socket;  // null: unset
        const char* install;
        std::string socketPath;  // "": the helper's default
        bool never;
        // Text to be found in the single expected error; empty means that no error may be logged.
        std::string errorLine;
    };
    // The rows point into longest and tooLong, so those strings must outlive the table. Each
    // variable is judged on its own: a bad socket setting falls back to the default path without
    // disturbing "never", and any install setting other than "never" selects the pkexec installer.
    const std::vector<Row> rows = {
        {nullptr, nullptr, "", false, ""},
        {"/run/t/ctl.sock", "never", "/run/t/ctl.sock", true, ""},
        {longest.c_str(), nullptr, longest, false, ""},
        {tooLong.c_str(), "never", "", true, "Ignoring invalid helper socket setting: "},
        {"relative/ctl.sock", nullptr, "", false, "Ignoring invalid helper socket setting: relative/ctl.sock"},
        {"", nullptr, "", false, "Ignoring invalid helper socket setting: "},
        {nullptr, "always", "", false, "Ignoring invalid helper install setting: always"},
        {nullptr, "", "", false, "Ignoring invalid helper install setting: "},
    };
    for (const Row& row : rows) {
        // The null checks are needed because building a std::string from a null pointer is
        // undefined.
        SCOPED_TRACE(std::string(row.socket ? row.socket : "(unset)") + " / " + (row.install ? row.install : "(unset)"));
        // Both variables must be set before centerEnvironment() reads them, and they are restored
        // at the end of each row, so no row sees the settings of another.
        ScopedVariable socket("TARNWICK_HELPER_SOCKET", row.socket);
        ScopedVariable install("TARNWICK_HELPER_INSTALL", row.install);
        EventCapture capture;
        const TWKCenterEnvironment env = TWKAppEnvironment::centerEnvironment();
        EXPECT_EQ(env.socketPath.string(), row.socketPath);
        ASSERT_NE(env.installer, nullptr);
        if (row.never) {
            EXPECT_NE(dynamic_cast<platform::NeverHelperInstaller*>(env.installer.get()), nullptr);
        } else {
            EXPECT_NE(dynamic_cast<platform::PkexecHelperInstaller*>(env.installer.get()), nullptr);
        }
        EXPECT_TRUE(static_cast<bool>(env.alertPresenter));
        EXPECT_NE(env.sibling, nullptr);
        int errors = 0;
        for (const QVEventPtr& e : capture.newEvents()) {
            // Only events of level 8 are counted here; events of other levels do not affect the
            // result.
            if (e->level() != 8) continue;
            ++errors;
            // The emptiness check comes first because find("") matches every string, which would
            // let an unexpected error pass here.
            EXPECT_TRUE(!row.errorLine.empty() && e->string().find(row.errorLine) != std::string::npos) << e->string();
        }
        EXPECT_EQ(errors, row.errorLine.empty() ? 0 : 1);
    }
}

TEST_F(CenterEnvironmentTest, TheProgramsCentreLoadsFromTheGivenSocket) {
    ASSERT_TRUE(startHelper());
    // The helper has to be running already, since its socket path is what goes into the variable.
    ScopedVariable socket("TARNWICK_HELPER_SOCKET", helper_->socketPath().c_str());
    ScopedVariable install("TARNWICK_HELPER_INSTALL", "never");
    // The centre is built from the process environment alone, without the fixture's own settings,
    // so the variable is the only way it can learn the path.
    center_ = std::make_unique<TWKCenter>(TWKAppEnvironment::centerEnvironment());
    EXPECT_EQ(center_->socketPath(), helper_->socketPath());
    std::atomic<bool> called{false};
    platform::ErrorPtr error;
    center_->loadWithCB([&](platform::ErrorPtr e) {
        // The error is stored before the atomic flag is set, so once the wait sees the flag, the
        // error can be read safely even if the callback ran on another thread.
        error = std::move(e);
        called = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return called.load(); }));
    EXPECT_EQ(error, nullptr) << (error ? error->localizedDescription() : "");
    // Shows that the load really connected to this helper, instead of finishing without one.
    EXPECT_GE(helper_->acceptedCount(), 1u);
    EXPECT_EQ(center_->state(), TWKCenterStateReady);
}

}  // namespace
}  // namespace twk::test
