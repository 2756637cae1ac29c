// The delegate's services: test suites, the power and sound policy, the maker's pages, view modes,
// the globe switch and controller, and the maintenance actions.
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtOpenGLWidgets/QOpenGLWidget>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "QVAlert.hpp"
#include "console/TWKAppConsoleController.hpp"
#include "app/TWKAppNotifications.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "app/TWKMainMenu.hpp"
#include "app/TWKTestSuites.hpp"
#include "app_support.hpp"
#include "platform/oslog.hpp"
#include "quarvel/NSString_KDAdditions.hpp"
#include "ui/Bundle.hpp"
#include "ui/Storyboard.hpp"

namespace {

using namespace twk::test;
using platform::Value;

// The delegate creates its consoles through the storyboard, so the tests hold no instance to
// configure. Static members let them set answers and read counts from outside. The values outlive
// a test, so a test has to set those it depends on.
class CountingConsole : public TWKAppConsoleController {
public:
    static inline int repositions = 0;
    static inline bool pinging = false;
    // Counts the request instead of moving anything. The delegate is expected to ask for the
    // animated form.
    void repositionGlobeForViewModeChangeAnimated(bool animated) override {
        EXPECT_TRUE(animated);
        ++repositions;
    }
    bool isRunningAPingTest() const override { return pinging; }
    static inline bool speedTesting = false;
    bool isRunningASpeedTest() const override { return speedTesting; }
};

// The mini console's stand-in: answers its own speed-test and ping-test flags.
class MiniConsoleStub : public TWKAppConsoleController {
public:
    // Separate from the flags of CountingConsole, so a test can tell which of the two consoles an
    // answer came from.
    static inline bool pinging = false;
    bool isRunningAPingTest() const override { return pinging; }
    static inline bool speedTesting = false;
    bool isRunningASpeedTest() const override { return speedTesting; }
};

// The property can be set by name without knowing this class. Q_OBJECT in a source file needs the
// generated moc file included at the end.
class GlobeStub : public QObject {
    Q_OBJECT
    Q_PROPERTY(double warpInTime MEMBER warpInTime_)
public:
    double warpInTime_ = 0;
};

class ServicesTest : public AppTest {
protected:
    // The base class prepares the environment first, and TearDown() undoes it last, after the
    // delegate is gone.
    void SetUp() override {
        AppTest::SetUp();
        makeCenter();
        platform::Defaults::standard().registerDefaults(TWKAppDefaultDefaults());
    }
    void TearDown() override {
        // Work still queued for the main thread may refer to the delegate, so it runs before the
        // delegate is destroyed.
        platform::dispatch::drainMain();
        mine_.reset();
        // Defaults are shared by the whole process. Without this, a preset or view mode set in one
        // test would reach the next.
        for (const char* key : {kTWKPrefsTestMatrixPreset, kTWKPrefsCustomSites, kTWKPrefsSoundEnableCondition,
                                kTWKPrefsKeyConsoleViewMode, kTWKPrefsKeyConsoleShowGlobe, kTWKStateP12,
                                kTWKStateHashballWhenP12WasCreated}) {
            platform::Defaults::standard().removeObjectForKey(key);
        }
        AppTest::TearDown();
    }
    // Builds the delegate under test and keeps it in mine_. A further call destroys the previous
    // one, which ends the references handed out before. The default power path does not exist, so
    // the battery of the machine running the tests has no influence.
    TWKMAppDelegate& make(const std::filesystem::path& power = "/nonexistent") {
        TWKAppEnvironment env = environment();
        env.powerSupplyRoot = power;
        mine_ = std::make_unique<TWKMAppDelegate>(std::move(env));
        return *mine_;
    }
    std::unique_ptr<TWKMAppDelegate> mine_;
};

TEST_F(ServicesTest, TestSuites) {
    TempDir res("res");
    // Covers the filter on preset entries: a blank inside the name, an empty string and a slash
    // each rule an entry out. Blanks around a name are trimmed, so the padded entry stays and two
    // of the five remain.
    std::ofstream(res.path() / "testsites.json")
        << R"({"assorted": ["h.example", "with blank.example", "", "a/b", " padded.example "], "top": ["t.example"]})";
    // Makes the bundle look up its resources in the temporary folder for as long as this object
    // lives.
    ui::Bundle::ScopedRoot scoped(res.path());
    TWKMAppDelegate& d = make();
    EventCapture capture;
    platform::Defaults::standard().setString(kTWKPrefsTestMatrixPreset, "assorted");
    d.loadDefaultTestSuite();
    // No sink is set yet, so the suite is kept and can be read back. Preset hosts become addresses
    // with a closing slash.
    EXPECT_EQ(d.lastHTTPSTestSuite(), (std::vector<std::string>{"https://h.example/", "https://padded.example/"}));
    EXPECT_TRUE(contains(messages(capture), "HTTPS test suite of 2 sites kept for the test centre"));

    std::vector<std::vector<std::string>> handed;
    // Once a sink is set, suites go to it. Each call adds an entry, so the final comparison shows
    // how often it ran as well as what it got.
    d.setHTTPSTestSuiteSink([&](std::vector<std::string> urls) { handed.push_back(std::move(urls)); });
    platform::Defaults::standard().setString(kTWKPrefsTestMatrixPreset, "custom");
    // Of the custom entries, the one with a port, the one with a path and the number 5 are
    // dropped. The remaining host gets no closing slash, unlike the preset ones.
    platform::Defaults::standard().setObject(kTWKPrefsCustomSites, Value{"c.example", "x.example:8443", "ok.example/path", 5});
    d.loadDefaultTestSuite();
    // This preset is not in the test's JSON. The sink must not be called with an empty suite, so
    // the list still holds just the custom one.
    platform::Defaults::standard().setString(kTWKPrefsTestMatrixPreset, "journalism");
    d.loadDefaultTestSuite();
    EXPECT_EQ(handed, (std::vector<std::vector<std::string>>{{"https://c.example"}}));
}

TEST_F(ServicesTest, BrokenTestSitesHandsNothingOver) {
    TempDir res("res");
    std::ofstream(res.path() / "testsites.json") << "{ not json";
    ui::Bundle::ScopedRoot scoped(res.path());
    TWKMAppDelegate& d = make();
    EventCapture capture;
    platform::Defaults::standard().setString(kTWKPrefsTestMatrixPreset, "assorted");
    d.loadDefaultTestSuite();
    // Nothing is stored at all after a parse error, which differs from storing an empty suite.
    EXPECT_EQ(d.lastHTTPSTestSuite(), std::nullopt);
    bool logged = false;
    // Just the start of the line is compared, because the rest carries the parser's own wording.
    for (const auto& line : messages(capture)) logged = logged || line.starts_with("JSON error: ");
    EXPECT_TRUE(logged);
}

TEST_F(ServicesTest, CommittedTestSites) {
    // Reads the file from the source tree, so a bad edit to the real resource fails here.
    std::ifstream in(std::filesystem::path(TWK_SOURCE_DIR) / "resources/testsites.json");
    std::stringstream text;
    text << in.rdbuf();
    // The raw JSON is parsed alongside the suites. Ten entries on both sides mean that the filter
    // dropped none; ten in the raw list alone would hide an entry that is unusable as a host.
    const Value raw = Value::parse(text.str());
    std::string error;
    const auto suites = TWKTestSuites::parse(text.str(), &error);
    ASSERT_TRUE(suites) << error;
    for (const char* preset : {"assorted", "top", "journalism", "social"}) {
        // Stops with the preset's name before at() is asked for a key that is missing.
        ASSERT_TRUE(suites->count(preset)) << preset;
        EXPECT_EQ(suites->at(preset).size(), 10u) << preset;
        EXPECT_EQ(raw.at(preset).size(), 10u) << preset;
    }
}

TEST_F(ServicesTest, PowerAndSounds) {
    // Describes a folder tree shaped like Linux's power supply class: one folder per supply and
    // one small file per attribute, followed by the expected answers.
    struct Tree {
        const char* name;
        std::map<std::string, std::map<std::string, std::string>> supplies;
        bool battery;
        bool onBattery;
    };
    // Mains that are online win over a battery that reports discharging. A battery with the scope
    // Device belongs to a peripheral, so the mouse alone counts neither as a battery nor as
    // running on one.
    const std::vector<Tree> trees = {
        {"none", {}, false, false},
        {"mains on", {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}}, true, false},
        {"on battery", {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}}, true, true},
        {"mouse only", {{"m", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}}}}, false, false},
    };
    for (const Tree& tree : trees) {
        TempDir dir("power");
        for (const auto& [name, attributes] : tree.supplies) {
            std::filesystem::create_directories(dir.path() / name);
            // The values end in a newline, as the kernel's files do, so the reader has to cope
            // with it.
            for (const auto& [key, value] : attributes) std::ofstream(dir.path() / name / key) << value << "\n";
        }
        TWKMAppDelegate& d = make(dir.path());
        EXPECT_EQ(d.hasABattery(), tree.battery) << tree.name;
        EXPECT_EQ(d.isOnBattery(), tree.onBattery) << tree.name;
        // 1 plays sounds regardless of power, 2 plays them while not on battery, and 0 as well as
        // the unknown 7 stay silent. With condition 2 the tree on battery gives false and the tree
        // without supplies gives true.
        for (int64_t condition : {0, 1, 2, 7}) {
            platform::Defaults::standard().setInteger(kTWKPrefsSoundEnableCondition, condition);
            const bool expected = condition == 1 || (condition == 2 && !tree.onBattery);
            EXPECT_EQ(d.shouldPlaySounds(), expected) << tree.name << " condition " << condition;
        }
        // Ends the delegate while its power folder still exists. It also keeps the next round from
        // having two delegates alive at once, since make() builds the new one before dropping the
        // old.
        mine_.reset();
    }
}

TEST_F(ServicesTest, AccountAndFeedbackPages) {
    TWKMAppDelegate& d = make();
    // Without an account there is no code hash, so the account page comes without a hash and the
    // feedback page has an empty ch value.
    EXPECT_EQ(d.accountURL(), "https://tarnwick.test/tarnwick/account");
    EXPECT_EQ(d.betaFeedbackURL(), "https://tarnwick.test/tarnwick/feedback?ch=&submitfeedback");
    makeAccount();
    const std::optional<std::string> hash = TWKReg::sharedReg().codeHash();
    ASSERT_TRUE(hash);
    // The hash goes into a query, where a bare plus sign would be read as a space. It therefore
    // has to be percent-encoded.
    EXPECT_EQ(d.accountURL(), "https://tarnwick.test/account?hash=" + NSString_KDAdditions::urlEncode(*hash));
    EXPECT_EQ(NSString_KDAdditions::urlEncode("a+b/c="), "a%2Bb%2Fc%3D");
}

TEST_F(ServicesTest, ViewModesAndGlobe) {
    ui::Storyboard::registerInitialController("Console", [] { return std::make_unique<CountingConsole>(); });
    ui::Storyboard::registerController("Console", "globe-vc", [] { return std::make_unique<GlobeStub>(); });
    TWKMAppDelegate& d = make();
    // Answers each alert with 1 and records its request, so no dialog waits for a user.
    QVAlertPresenter::ScopedOverride alerts(1);
    struct Row {
        int64_t tag;
        int64_t stored;
    };
    for (const Row& row : {Row{1, 1}, Row{2, 2}, Row{3, 3}, Row{4, 4}, Row{7, 0}, Row{0, 0}}) {
        // 9 is none of the expected results, so each row shows that the call really wrote the
        // value. Tags 1 to 4 are stored as they are, while 7 and 0 both end up as 0.
        platform::Defaults::standard().setInteger(kTWKPrefsKeyConsoleViewMode, 9);
        CountingConsole::repositions = 0;
        d.viewModeMenu(row.tag);
        EXPECT_EQ(platform::Defaults::standard().integerForKey(kTWKPrefsKeyConsoleViewMode), row.stored) << row.tag;
        // The globe is repositioned once even for a tag that falls back to 0.
        EXPECT_EQ(CountingConsole::repositions, 1) << row.tag;
    }
    // 99: the globe switch; without GL an alert with one button, and the mode stays.
    platform::Defaults::standard().setInteger(kTWKPrefsKeyConsoleViewMode, 2);
    // Starts with the globe switched on, so the check for false below shows that the failed switch
    // turned it off. View mode 2 must survive and no repositioning may happen.
    platform::Defaults::standard().setBool(kTWKPrefsKeyConsoleShowGlobe, true);
    CountingConsole::repositions = 0;
    d.viewModeMenu(99);
    EXPECT_EQ(CountingConsole::repositions, 0);
    EXPECT_EQ(platform::Defaults::standard().integerForKey(kTWKPrefsKeyConsoleViewMode), 2);
    EXPECT_FALSE(platform::Defaults::standard().boolForKey(kTWKPrefsKeyConsoleShowGlobe));
    ASSERT_EQ(alerts.requests().size(), 1u);
    EXPECT_EQ(alerts.requests()[0].title, "OpenGL unavailable");
    EXPECT_EQ(alerts.requests()[0].message,
              "Tarnwick’s globe view is unavailable because this computer doesn’t support OpenGL 4.5.");
    EXPECT_EQ(alerts.requests()[0].defaultTitle, std::optional<QString>("OK"));
    EXPECT_EQ(alerts.requests()[0].alternateTitle, std::nullopt);

    // The globe controller: made once, made anew after unloading.
    EXPECT_TRUE(d.loadGlobeVC());
    // A QPointer becomes null when its object is deleted, so this does not keep the controller
    // alive.
    QPointer<QObject> first = d.globeVC();
    ASSERT_NE(first, nullptr);
    // The stub starts at 0, so the 1.0 was set by the delegate while loading.
    EXPECT_EQ(first->property("warpInTime").toDouble(), 1.0);
    // Both calls report whether they changed anything: loading a loaded globe and unloading an
    // absent one return false. Loading works again after an unload.
    EXPECT_FALSE(d.loadGlobeVC());
    EXPECT_TRUE(d.unloadGlobeVC());
    EXPECT_FALSE(d.unloadGlobeVC());
    EXPECT_TRUE(d.loadGlobeVC());
    EXPECT_NE(d.globeVC(), nullptr);
    EXPECT_TRUE(d.globeVCLoaded());
}

// One ping test at a time across both consoles: either console's test counts, an unmade console none.
TEST_F(ServicesTest, PingAndSpeedTestsThroughTheConsoles) {
    ui::Storyboard::registerInitialController("Console", [] { return std::make_unique<CountingConsole>(); });
    ui::Storyboard::registerInitialController("ConsoleMini", [] { return std::make_unique<MiniConsoleStub>(); });
    MiniConsoleStub::pinging = false;
    TWKMAppDelegate& d = make();
    // Set before any console exists. The delegate must not create a console just to ask it, so the
    // answer stays false.
    CountingConsole::pinging = true;
    EXPECT_FALSE(d.isRunningAPingTest()) << "no console";
    // This accessor creates the mini console on first use. The full console still does not exist,
    // so its flag, which is true, must not count yet.
    ASSERT_NE(d.consoleMiniWC(), nullptr);
    EXPECT_FALSE(d.isRunningAPingTest()) << "the mini console made and idle, no full console";
    MiniConsoleStub::pinging = true;
    EXPECT_TRUE(d.isRunningAPingTest()) << "the mini console pinging, no full console";
    MiniConsoleStub::pinging = false;
    // Creates the full console, whose flag has been true all along. The answer turns true although
    // the mini console is idle.
    d.showConsole();
    EXPECT_TRUE(d.isRunningAPingTest()) << "the full console pinging, the mini console made and idle";
    // A running ping test must not be reported as a speed test.
    EXPECT_FALSE(d.isRunningASpeedTest());
    CountingConsole::pinging = false;
    EXPECT_FALSE(d.isRunningAPingTest());
}

// One speed test at a time across both consoles: either console's test counts, an unmade console none.
TEST_F(ServicesTest, SpeedTestsOfEitherConsole) {
    ui::Storyboard::registerInitialController("Console", [] { return std::make_unique<CountingConsole>(); });
    ui::Storyboard::registerInitialController("ConsoleMini", [] { return std::make_unique<MiniConsoleStub>(); });
    // The flags are static and may hold values from elsewhere, so both are cleared before the
    // delegate is asked.
    CountingConsole::speedTesting = false;
    MiniConsoleStub::speedTesting = false;
    TWKMAppDelegate& d = make();
    EXPECT_FALSE(d.isRunningASpeedTest()) << "no console";
    ASSERT_NE(d.consoleMiniWC(), nullptr);
    // Each console is switched on by itself in turn. An answer taken from just one of them would
    // fail one half of this test.
    MiniConsoleStub::speedTesting = true;
    EXPECT_TRUE(d.isRunningASpeedTest()) << "the mini console running, no full console";
    MiniConsoleStub::speedTesting = false;
    EXPECT_FALSE(d.isRunningASpeedTest());
    d.showConsole();
    ASSERT_NE(d.consoleWC(), nullptr);
    CountingConsole::speedTesting = true;
    EXPECT_TRUE(d.isRunningASpeedTest()) << "the full console running, the mini console made and idle";
    CountingConsole::speedTesting = false;
    EXPECT_FALSE(d.isRunningASpeedTest());
}

TEST_F(ServicesTest, DumpDefaultsRedactsTheClientKey) {
    TWKMAppDelegate& d = make();
    // Two sensitive values and one harmless one are stored. The dump must hide the first two
    // without losing the ordinary settings.
    platform::Defaults::standard().setString(kTWKStateP12, "MIIsecretbundle");
    platform::Defaults::standard().setString(kTWKStateHashballWhenP12WasCreated, "fingerprint-123");
    platform::Defaults::standard().setInteger(kTWKPrefsKeyConsoleViewMode, 3);
    std::vector<std::string> written;
    platform::OSLog::setSinkForTesting([&](platform::OSLogType, int, std::string_view, std::string_view,
                                           std::string_view message) { written.emplace_back(message); });
    d.dumpDefaults();
    // The sink writes to a local vector. It is removed before the assertions, because a failed one
    // returns from the test and would leave the sink with a dangling reference.
    platform::OSLog::setSinkForTesting(nullptr);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].find("MIIsecretbundle"), std::string::npos);
    EXPECT_EQ(written[0].find("fingerprint-123"), std::string::npos);
    // The key stays in the dump and its value is replaced, so a reader can still see that a client
    // key is stored.
    EXPECT_NE(written[0].find("\"kTWKStateP12\":\"<redacted>\""), std::string::npos) << written[0];
    EXPECT_NE(written[0].find("\"kTWKPrefsKeyConsoleViewMode\":3"), std::string::npos) << written[0];
}

// The uninstall action: the confirmation, then the uninstaller under the install prefix.
class UninstallingDelegate : public TWKMAppDelegate {
public:
    using TWKMAppDelegate::TWKMAppDelegate;
    // Records the source instead of quitting, which would end the test process.
    void terminate(TWKTerminationSource source) override { terminations.push_back(source); }
    std::vector<TWKTerminationSource> terminations;
};

TEST_F(ServicesTest, UninstallStartsTheUninstallerAndQuits) {
    struct Row {
        const char* name;
        int answer;  // 1 "Cancel", 0 "Uninstall"
        const char* uninstaller;  // the file's content; none: no file
        mode_t mode;
        // Holds the title of the second alert, or nothing when the confirmation is expected to be
        // the only one.
        std::optional<const char*> errorAlert;
        bool terminates;
    };
    TempDir dir("uninstall");
    const std::filesystem::path record = dir.path() / "record";
    // The script writes its arguments, its own process id and its session id, the sixth field of
    // its stat entry, one per line. It writes to a temporary name and then renames it, so once the
    // record exists it is complete.
    const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" \"$$\" \"$(cut -d' ' -f6 /proc/$$/stat)\" > '" +
                               record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n";
    // The four ways this can go: the user cancels, the program is absent, it lacks the execute
    // bit, or it starts. The last one alone quits the app.
    const Row rows[] = {
        {"cancel", 1, script.c_str(), 0755, std::nullopt, false},
        {"missing", 0, nullptr, 0, "uninstaller_not_present", false},
        {"not executable", 0, script.c_str(), 0644, "uninstaller_failed_to_launch", false},
        {"started", 0, script.c_str(), 0755, std::nullopt, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row has its own prefix, so the missing row cannot find the program written for an
        // earlier one.
        const std::filesystem::path prefix = dir.path() / row.name;
        const std::filesystem::path program = prefix / "libexec/tarnwick/tarnwick-uninstall";
        std::filesystem::create_directories(program.parent_path());
        if (row.uninstaller != nullptr) {
            // The unnamed stream closes at the end of this statement. Linux refuses to execute a
            // file that is still open for writing, so it must be closed before the launch.
            std::ofstream(program) << row.uninstaller;
            ::chmod(program.c_str(), row.mode);
        }
        // Clears a record from an earlier row, which would otherwise pass for a fresh start.
        std::filesystem::remove(record);
        TWKAppEnvironment env = environment();
        env.installPrefix = prefix;
        UninstallingDelegate d(std::move(env));
        QVAlertPresenter::ScopedOverride alerts(row.answer);
        d.uninstallTarnwick();

        const std::vector<QVAlertRequest> requests = alerts.requests();
        ASSERT_GE(requests.size(), 1u);
        EXPECT_EQ(requests[0].title, "Uninstall Tarnwick?");
        EXPECT_EQ(requests[0].message,
                  "This will remove all settings and tools installed by Tarnwick, but not the app itself.");
        EXPECT_EQ(requests[0].defaultTitle, std::optional<QString>("Cancel"));
        EXPECT_EQ(requests[0].alternateTitle, std::optional<QString>("Uninstall"));
        // A launch problem adds a second alert after the confirmation. Cancelling and a successful
        // start leave it at one.
        if (row.errorAlert) {
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(requests[1].title, *row.errorAlert);
        } else {
            EXPECT_EQ(requests.size(), 1u);
        }
        // The app must keep running when the uninstaller did not start, since nothing would be
        // removed.
        EXPECT_EQ(d.terminations, row.terminates ? std::vector<TWKTerminationSource>{TWKTerminationSource::Uninstall}
                                                 : std::vector<TWKTerminationSource>{});
        if (!row.terminates) {
            EXPECT_FALSE(std::filesystem::exists(record));
            continue;
        }
        // Started with our pid to wait for, leading a session of its own.
        ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(record); }));
        // The first two lines are the arguments, the next two come from the script itself: option,
        // our process id, the script's process id and its session id.
        std::stringstream lines(slurp(record));
        std::string flag, pid, self, session;
        std::getline(lines, flag);
        std::getline(lines, pid);
        std::getline(lines, self);
        std::getline(lines, session);
        EXPECT_EQ(flag, "--wait-pid");
        EXPECT_EQ(pid, std::to_string(::getpid()));
        // A session id equal to its own process id marks the process as session leader. It is thus
        // detached from the session of the app that it waits for.
        EXPECT_EQ(session, self);
    }
}

TEST_F(ServicesTest, MainMenuOffersUninstallUnderTarnwick) {
    UninstallingDelegate d(environment());
    // The caller owns the returned menu, so it is held in a unique_ptr while the actions inside it
    // are used.
    std::unique_ptr<QMenu> menu(TWKMainMenu::gearMenu(d));
    QMenu* app = nullptr;
    for (QAction* action : menu->actions()) {
        if (action->text() == "Tarnwick") app = action->menu();
    }
    ASSERT_NE(app, nullptr);
    QAction* uninstall = nullptr;
    for (QAction* action : app->actions()) {
        if (action->text() == "Uninstall Tarnwick…") uninstall = action;
    }
    ASSERT_NE(uninstall, nullptr);
    // 1 is Cancel in this alert. The test thereby checks that the menu item leads to the
    // confirmation without starting or quitting anything.
    QVAlertPresenter::ScopedOverride alerts(1);
    uninstall->trigger();
    ASSERT_EQ(alerts.requests().size(), 1u);
    EXPECT_EQ(alerts.requests()[0].title, "Uninstall Tarnwick?");
    EXPECT_TRUE(d.terminations.empty());
}

TEST_F(ServicesTest, MaintenanceActions) {
    ASSERT_TRUE(startHelper());
    std::atomic<bool> loaded{false};
    center_->loadWithCB([&](platform::ErrorPtr) { loaded = true; });
    // The test centre must have finished loading from the helper before the delegate sends it
    // commands.
    ASSERT_TRUE(pumpUntil([&] { return loaded.load(); }));
    TWKMAppDelegate& d = make();
    EventCapture capture;
    d.testKillSwitch();
    ASSERT_TRUE(pumpUntil([&] { return contains(messages(capture), "Kill switch successfully tripped"); }));
    bool sawOn = false;
    for (const auto& r : helper_->requests()) {
        // The helper may have received other requests as well, so the list is searched for the one
        // that switches the kill switch on.
        if (r.command == kTWKCtlCommandKillSwitch && r.data == Value{{"onoff", true}}) sawOn = true;
    }
    EXPECT_TRUE(sawOn);

    int refreshes = 0;
    platform::Token token = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(kTWKRefreshNeededNotification), nullptr, nullptr, [&](const auto&) { ++refreshes; });
    d.debugRefreshUI();
    // Checked without pumping events, so the notification has to reach its observers before
    // debugRefreshUI() returns.
    EXPECT_EQ(refreshes, 1);

    std::optional<int64_t> code;
    d.makeProxyConfigsFromOpenPanel([&](std::optional<Value> result, platform::ErrorPtr error) {
        EXPECT_FALSE(result);
        code = error != nullptr ? std::optional<int64_t>(error->code) : std::nullopt;
    });
    // Also checked at once: the callback has to run within the call and bring an error without a
    // result. If it did not run, code would stay empty and the comparison would fail.
    EXPECT_EQ(code, 20047);

    makeAccount();
    // A fresh capture, so the sync lines are looked for apart from the kill switch messages.
    EventCapture sync;
    d.syncWithServer();
    ASSERT_TRUE(pumpUntil([&] {
        const auto lines = messages(sync);
        // Waits for either outcome. A failed sync then ends the wait at once and is reported by
        // the last check, instead of using up the whole timeout.
        return contains(lines, "syncWithServer successful") || std::any_of(lines.begin(), lines.end(), [](const auto& l) {
                   return l.starts_with("syncWithServer failed with");
               });
    }));
    EXPECT_TRUE(contains(messages(sync), "Manually syncing with server"));
    EXPECT_TRUE(contains(messages(sync), "syncWithServer successful"));
}

// Without OpenGL the debug menu's console says so and holds no GL view. One window at a time; closed,
// it is dropped and made anew on the next call.
TEST_F(ServicesTest, OpenGLConsoleWithoutOpenGL) {
    TWKMAppDelegate& d = make();
    // Run before hasMetal() is read and the console is opened, as in a normal launch.
    d.applicationWillFinishLaunching();
    // Everything below describes the case without OpenGL, so the test stops here if it is
    // available.
    ASSERT_FALSE(d.hasMetal());
#ifdef TWK_DEBUG_MENU
    // With the debug menu built in, the console is opened through its menu item, which tests the
    // wiring too. Other builds call the delegate directly. Both ways lead to the same checks.
    QMenuBar bar;
    TWKMainMenu::build(&bar, d);
    QAction* item = nullptr;
    for (QAction* menu : bar.actions()) {
        if (menu->text() != "Debug" || menu->menu() == nullptr) continue;
        for (QAction* action : menu->menu()->actions()) {
            if (action->text() == "OpenGL Console") item = action;
        }
    }
    ASSERT_NE(item, nullptr);
    item->trigger();
#else
    d.DEBUGShowMetalConsole();
#endif
    // A QPointer, so that the end of the test can see the controller being deleted.
    QPointer<ui::WindowController> first = d.debugMetalConsoleWC();
    ASSERT_NE(first, nullptr);
    QWidget* window = first->window();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "OpenGL Console");
    // Without OpenGL, no GL widget may be created at all. A label takes its place.
    EXPECT_EQ(window->findChild<QOpenGLWidget*>(), nullptr);
    auto* info = ui::outlet<QLabel>(window, "debugGLConsoleInfo");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->text(), "OpenGL 4.5 is not available");
    EXPECT_EQ(info->textFormat(), Qt::PlainText);
    // The label must be at least as wide as its text in its own font, otherwise the message would
    // be cut off.
    EXPECT_GE(info->width(), info->fontMetrics().horizontalAdvance(info->text()));
    // Saving a picture does not create missing folders, so the folder is made first.
    std::filesystem::create_directories(TWK_TEST_ARTIFACTS_DIR);
    window->grab().save(QString(TWK_TEST_ARTIFACTS_DIR) + "/gl-console-without-gl.png");

    d.DEBUGShowMetalConsole();
    // A second request brings back the same controller while its window is open.
    EXPECT_EQ(d.debugMetalConsoleWC(), first);
    first->close();
    // The delegate lets go of the controller as soon as it closes, but the object itself still
    // waits for its deferred deletion.
    EXPECT_EQ(d.debugMetalConsoleWC(), nullptr);
    // Delivers the pending deletions explicitly, as no event loop is running here to do it. After
    // that the QPointer must be null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(first, nullptr);
    // With the old one gone, the same call has to build a new controller and show its window.
    d.DEBUGShowMetalConsole();
    ASSERT_NE(d.debugMetalConsoleWC(), nullptr);
    EXPECT_TRUE(d.debugMetalConsoleWC()->isWindowVisible());
}

}  // namespace

#include "services_test.moc"
