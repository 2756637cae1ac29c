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
#include "crossproject_shared/TWKFileManager_TWKAdditions.hpp"
#include "fake_location_manager.hpp"
#include "platform/helper_installer.hpp"
#include "ui/WindowController.hpp"

namespace twk::test {
namespace {

class RecordingSibling : public TWKAppSibling {
public:
    void setEndpointType(int32_t type) override { add("endpoint:" + std::to_string(type)); }
    void heyKezTarnwickLaunched() override { add("launched"); }
    void heyKezTarnwickQuit() override { add("quit"); }
    void heyKezTarnwickIsDoneWithTheVPN() override { add("done"); }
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

TEST_F(LaunchTest, LaunchOrder) {
    platform::Defaults& prefs = platform::Defaults::standard();
    for (int onboarding : {0, 2}) {
        SCOPED_TRACE(onboarding);
        auto manager = std::make_unique<FakeLocationManager>(platform::kLocationAuthorizationAuthorized, true);
        FakeLocationManager* fake = manager.get();
        QVLocator locator(std::move(manager));
        locator_ = &locator;
        if (onboarding == 2) prefs.setInteger(kTWKStateOnboardingState, 2);
        RecordingSibling sibling;
        EventCapture capture;
        makeCenter();
        TWKAppEnvironment env = environment();
        env.sibling = &sibling;
        env.logFolder = [] { return TWKFileManager_TWKAdditions::tarnwickLogDirectoryUser(); };
        delegate_ = std::make_unique<RecordingDelegate>(env);
        RecordingDelegate& d = *delegate_;
        std::vector<int32_t> announced;
        platform::Token token = d.addObserver("appState", platform::kvo::New, "", [&](const auto& change) {
            announced.push_back(std::any_cast<int32_t>(change.newValue));
        });
        launch();
        platform::dispatch::drainMain();

        // The first launch's date is kept by later launches.
        const platform::Value started = prefs.objectForKey(kTWKStateStartedUsingDate);
        ASSERT_TRUE(started.is_number());
        const double now = platform::timeIntervalSinceReferenceDate(std::chrono::system_clock::now());
        EXPECT_NEAR(started.get<double>(), now, 60);
        EXPECT_EQ(fake->calls().startMonitoring > 0, onboarding == 2);
        EXPECT_EQ(announced.front(), TWKAppStateLaunching);
        EXPECT_EQ(std::count(announced.begin(), announced.end(), TWKAppStateLaunching), 1);
        EXPECT_EQ(sibling.calls(), (std::vector<std::string>{"endpoint:1", "launched", "launched"}));
        const std::vector<std::string> expected = {"loadDefaultTestSuite", "updateLaunchAtLogin", "updateDockIcon",
                                                   "statusItem"};
        const std::vector<std::string> ops = d.ops();
        ASSERT_GE(ops.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + 4), expected);
        ASSERT_TRUE(eventLog_.logFilePath().has_value());
        EXPECT_TRUE(eventLog_.logFilePath()->string().ends_with("Dovrek/Tarnwick/Logs/Tarnwick.log"));
        EXPECT_EQ(eventLog_.logDestination(), 5);
        // Registered defaults are read, never written.
        std::ifstream in(prefs.file());
        const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(stored.find(kTWKPrefsAnimate), std::string::npos) << stored;
        EXPECT_TRUE(prefs.boolForKey(kTWKPrefsAnimate));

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

TEST_F(LaunchTest, BetaVersionsAndTheGLProbe) {
    const std::pair<const char*, bool> versions[] = {{"8.0b3", true}, {"8.0RC1", true}, {"1.a", true},
                                                     {"8.0", false},  {"8.0rc1", false}, {"", false}};
    for (const auto& [version, beta] : versions) EXPECT_EQ(TWKAppDelegate::isBetaVersion(version), beta) << version;

    platform::Defaults::standard().setBool(kTWKPrefsKeyConsoleShowGlobe, true);
    EventCapture capture;
    gl_ = false;
    RecordingDelegate& d = makeDelegate();
    launch();
    EXPECT_FALSE(d.hasMetal());
    EXPECT_FALSE(platform::Defaults::standard().boolForKey(kTWKPrefsKeyConsoleShowGlobe));
    EXPECT_TRUE(contains(messages(capture), "OpenGL 3.3 not available. Turning off globe view."));
}

TEST_F(LaunchTest, LogRotation) {
    EventCapture capture;
    RecordingDelegate& d = makeDelegate();
    launch();
    const std::filesystem::path file = logFolder_ / "Tarnwick.log";
    {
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
    EXPECT_LE(size, 1048576u + 999u);
    EXPECT_GE(size, 1048576u - 999u);
    time().advance(1199.9);
    EXPECT_EQ(rotations(), 1u);
    time().advance(0.1);
    EXPECT_EQ(rotations(), 2u);
    (void)d;
}

TEST_F(LaunchTest, LogRotationWithoutAFolderGoesOn) {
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
    prefs.setInteger(kTWKPrefsLatencyDisplayStyle, 2);
    EXPECT_TRUE(contains(messages(capture), "Unexpected TWKLatencyDisplayStyle: 2"));
    EXPECT_EQ(prefs.integerForKey(kTWKPrefsLatencyDisplayStyle), 2);
    EXPECT_EQ(prefs.integerForKey(kTWKPrefsLatencyDisplayUnit), 1);
    prefs.setInteger(kTWKPrefsLatencyDisplayStyle, 1);
    prefs.setInteger(kTWKPrefsLatencyDisplayUnit, 3);
    prefs.setInteger(kTWKPrefsLatencyDisplayStyle, 1);
    EXPECT_EQ(prefs.integerForKey(kTWKPrefsLatencyDisplayUnit), 1);

    // While direct, a new connection mode sends nothing.
    const size_t before = helper_->commands().size();
    prefs.setInteger(kTWKPrefsConnMode, 3);
    platform::dispatch::drainMain();
    EXPECT_EQ(helper_->commands().size(), before);

    // A record change posted on a worker recomputes the state on the main thread.
    const size_t updates = countOf(messages(capture), "Updating application state in _updateAppState");
    std::thread([] {
        platform::NotificationCenter::defaultCenter().post(kTWKRegUpdatedNotification, &TWKReg::sharedReg());
    }).join();
    ASSERT_TRUE(pumpUntil(
        [&] { return countOf(messages(capture), "Updating application state in _updateAppState") == updates + 1; }));
    (void)d;
}

TEST_F(LaunchTest, OptionKey) {
    RecordingDelegate& d = makeDelegate();
    launch();
    std::vector<std::string> notices;
    platform::Token token = d.addObserver("optionDown", platform::kvo::Prior, "", [&](const auto& change) {
        notices.push_back(change.isPrior ? "will" : "did");
    });
    QWidget target;
    auto send = [&](QEvent::Type type, int key, Qt::KeyboardModifiers modifiers) {
        QKeyEvent event(type, key, modifiers);
        QApplication::sendEvent(&target, &event);
    };
    send(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
    EXPECT_TRUE(notices.empty());
    send(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
    EXPECT_TRUE(d.optionDown());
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
    EXPECT_EQ(d.contactingServerWC(), contacting);

    QWidget* window = contacting->window();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tarnwick: contacting the helper"));
    EXPECT_EQ(window->size(), QSize(360, 120));
    auto* label = window->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Contacting the Tarnwick helper…"));
    auto* progress = window->findChild<QProgressBar*>();
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->maximum(), 0);
    expectPlainTextLabels(window);
    const QImage image = renderWidget(*window, window->size());
    std::filesystem::create_directories(TWK_TEST_ARTIFACTS_DIR);
    image.save(QString::fromStdString(std::string(TWK_TEST_ARTIFACTS_DIR) + "/contacting-server.png"));
    EXPECT_GT(countPixels(image, [](QColor c) { return c.alpha() > 0 && c.lightness() < 128; }), 50);

    // Running with no console: activation shows the preferred one once; the window of launching goes.
    prefs.setInteger(kTWKStateOnboardingState, 2);
    platform::dispatch::drainMain();
    EXPECT_EQ(d.appState(), TWKAppStateRunning);
    EXPECT_EQ(d.contactingServerWC(), nullptr);
    d.clearOps();
    d.applicationWillBecomeActive();
    EXPECT_EQ(d.ops(), std::vector<std::string>{"showPreferredConsole"});
    d.consoleVisible = true;
    d.applicationWillBecomeActive();
    EXPECT_EQ(d.count("showPreferredConsole"), 1u);
    d.applicationShouldHandleReopen(false);
    EXPECT_EQ(d.contactingServerWC(), nullptr);

    d.clearOps();
    d.applicationWillResignActive();
    EXPECT_TRUE(d.ops().empty());
    prefs.setBool(kTWKPrefsHideConsoleInBackground, true);
    d.applicationWillResignActive();
    EXPECT_EQ(d.ops(), std::vector<std::string>{"closeFullConsole"});
}

TEST_F(LaunchTest, SignalsQuitThroughTheCleanUp) {
    ASSERT_TRUE(startHelper());
    makeAccount();
    platform::Defaults::standard().setInteger(kTWKStateOnboardingState, 2);
    helper_->setScript(std::string(kTWKCtlCommandDisconnectAll), FakeHelperScript::never());
    EventCapture capture;
    RecordingDelegate& d = makeDelegate();
    launch();
    ASSERT_TRUE(pumpUntil([&] { return d.centerAwakened(); }));
    auto pipe = TWKSignalPipe::create([this](int) { termination().terminate(TWKTerminationSource::Signal); });
    ASSERT_NE(pipe, nullptr);
    const unsigned char term = SIGTERM;
    ASSERT_EQ(::write(pipe->writeFd(), &term, 1), 1);
    ASSERT_TRUE(pumpUntil([&] { return termination().isPending(); }));
    EXPECT_TRUE(contains(messages(capture), "Received signal SIGTERM; quitting"));
    EXPECT_TRUE(contains(messages(capture), "Cleaning up…"));
    EXPECT_TRUE(exits_.empty());
    // The clean-up hangs on the helper; a second signal ends the program at once.
    ASSERT_EQ(::write(pipe->writeFd(), &term, 1), 1);
    ASSERT_TRUE(pumpUntil([&] { return !exits_.empty(); }));
    EXPECT_EQ(exits_, std::vector<int>{0});
    pipe.reset();
    helper_.reset();
}

// Sets or unsets an environment variable for one scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

class CenterEnvironmentTest : public AppTest {};

TEST_F(CenterEnvironmentTest, SocketAndInstallerFromTheProcessEnvironment) {
    const std::string longest = "/" + std::string(106, 's');
    const std::string tooLong = longest + "s";
    struct Row {
        const char* socket;  // null: unset
        const char* install;
        std::string socketPath;  // "": the helper's default
        bool never;
        std::string errorLine;
    };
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
        SCOPED_TRACE(std::string(row.socket ? row.socket : "(unset)") + " / " + (row.install ? row.install : "(unset)"));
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
            if (e->level() != 8) continue;
            ++errors;
            EXPECT_TRUE(!row.errorLine.empty() && e->string().find(row.errorLine) != std::string::npos) << e->string();
        }
        EXPECT_EQ(errors, row.errorLine.empty() ? 0 : 1);
    }
}

TEST_F(CenterEnvironmentTest, TheProgramsCentreLoadsFromTheGivenSocket) {
    ASSERT_TRUE(startHelper());
    ScopedVariable socket("TARNWICK_HELPER_SOCKET", helper_->socketPath().c_str());
    ScopedVariable install("TARNWICK_HELPER_INSTALL", "never");
    center_ = std::make_unique<TWKCenter>(TWKAppEnvironment::centerEnvironment());
    EXPECT_EQ(center_->socketPath(), helper_->socketPath());
    std::atomic<bool> called{false};
    platform::ErrorPtr error;
    center_->loadWithCB([&](platform::ErrorPtr e) {
        error = std::move(e);
        called = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return called.load(); }));
    EXPECT_EQ(error, nullptr) << (error ? error->localizedDescription() : "");
    EXPECT_GE(helper_->acceptedCount(), 1u);
    EXPECT_EQ(center_->state(), TWKCenterStateReady);
}

}  // namespace
}  // namespace twk::test
