/*
 * Gives tests a fixture that builds the application delegate on fakes and takes it down again in
 * dependency order. SetUp clears the process-wide objects, which outlive a single test; the test
 * then starts the helper, makes the centre and makes the delegate as it needs them. The delegate
 * receives raw pointers to the centre, the termination and the shared objects through
 * environment(), so these have to live longer than it does. The recording classes note calls under
 * a mutex and hand out copies for comparison.
 */
#pragma once

// The application delegate's tests: a real engine per test against a scripted helper and installer,
// the shared store and record on the in-process service double, the standard defaults cleaned of the
// shell's keys, a private event log for the log file, a termination that records exits, and a delegate
// that records the window operations.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeHelperInstaller.hpp"
#include "ServiceDoubleEnvironment.hpp"
#include "UiTest.hpp"
#include "app/TWKAppPrefs.hpp"
#include "app/TWKApplication.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "app/TWKMainScenes.hpp"
#include "core/TWKClient.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKReg.hpp"
#include "crossproject_shared/TWKCtlContract.h"
#include "event_capture.hpp"
#include "fake_helper/FakeHelper.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "quarvel/QVEventLog.hpp"
#include "quarvel/QVLocator.hpp"
#include "test_files.hpp"

namespace twk::test {

// The default limit for pumpUntil() and the limit for the account load in makeAccount().
inline constexpr double kAppWait = 30;

// Notes which screen was asked for and shows nothing. The calls do not change "shown": after
// gotoWelcome(), shownScreen() still answers the value the test set, or 0.
class RecordingScreens : public TWKOnboardingScreens {
public:
    void gotoWelcome() override { add("welcome"); }
    void gotoAllSet() override { add("allSet"); }
    void gotoCouldntContactServer() override { add("couldntContact"); }
    void gotoUpdatingAccount() override { add("updating"); }
    void gotoRegistration() override { add("registration"); }
    int32_t shownScreen() const override { return shown; }
    // Returns a copy made under the lock, so the caller can walk it while another thread adds a
    // call.
    std::vector<std::string> calls() const {
        std::lock_guard g(mutex_);
        return calls_;
    }
    int32_t shown = 0;

private:
    void add(std::string call) {
        std::lock_guard g(mutex_);
        calls_.push_back(std::move(call));
    }
    // Mutable because the const getter has to lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The window operations, recorded in order.
class RecordingDelegate : public TWKMAppDelegate {
public:
    using TWKMAppDelegate::TWKMAppDelegate;

    std::vector<std::string> ops() const {
        std::lock_guard g(mutex_);
        return ops_;
    }
    size_t count(const std::string& op) const {
        size_t n = 0;
        // ops() is called once and yields a copy, so the list cannot change during the count.
        // Names match whole: "terminate" does not count "terminate:User".
        for (const auto& o : ops()) n += o == op ? 1 : 0;
        return n;
    }
    // Clears the operations alone; the visibility flags and the calls recorded by the screens
    // stay.
    void clearOps() {
        std::lock_guard g(mutex_);
        ops_.clear();
    }

    RecordingScreens screens;
    // When false, onboardingScreens() returns null, which lets a test run the delegate without
    // screens.
    bool withScreens = true;
    // Set by the test: showConsole() and closeFullConsole() are recorded but leave it as it is.
    bool consoleVisible = false;
    bool onboardingVisible = false;
    // What statusItemRectOnScreen() answers (Qt global coordinates); empty as on trays without geometry.
    QRect trayRect;

    TWKOnboardingScreens* onboardingScreens() override { return withScreens ? &screens : nullptr; }
    // The onboarding window counts as shown from its show to its close, as the real one does.
    void showOnboardingAnimate(bool) override {
        add("showOnboarding");
        onboardingVisible = true;
    }
    bool isOnboardingVisible() const override { return onboardingVisible; }
    void closeOnboarding() override {
        add("closeOnboarding");
        onboardingVisible = false;
    }
    // Recorded before the real method runs, so operations that the real method triggers come after
    // it in the list.
    void finishOnboardingAndStartTarnwick() override {
        add("finishOnboarding");
        TWKMAppDelegate::finishOnboardingAndStartTarnwick();
    }
    // From here on, the overrides that just record do not call the base class, so no console or
    // log window is made.
    void showPreferredConsole() override { add("showPreferredConsole"); }
    void showConsole() override { add("showConsole"); }
    bool isAnyConsoleVisible() const override { return consoleVisible; }
    void closeFullConsole() override { add("closeFullConsole"); }
    void showLog() override { add("showLog"); }
    void updateLaunchAtLogin() override { add("updateLaunchAtLogin"); }
    void updateDockIcon() override { add("updateDockIcon"); }
    void updateForStatusItemInstallOrRemove() override { add("statusItem"); }
    void removeStatusItemIfNeeded() override { add("removeStatusItem"); }
    void loadDefaultTestSuite() override { add("loadDefaultTestSuite"); }
    QRect statusItemRectOnScreen() const override { return trayRect; }
    void applicationWillTerminate() override {
        add("willTerminate");
        TWKMAppDelegate::applicationWillTerminate();
    }
    // A source other than User is recorded as "terminate:Other". The real termination follows,
    // after the record is made.
    void terminate(TWKTerminationSource source) override {
        add(source == TWKTerminationSource::User ? "terminate:User" : "terminate:Other");
        TWKMAppDelegate::terminate(source);
    }

private:
    void add(std::string op) {
        std::lock_guard g(mutex_);
        ops_.push_back(std::move(op));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> ops_;
};

// Owns the fakes of one test. Nothing is started by SetUp: the test calls startHelper() where it
// needs a helper, makeDelegate() makes a centre if there is none yet, and the launch callbacks run
// when launch() is called.
class AppTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        scenes_.emplace();
        registerMainScenes();
        // Defaults, record and proxy collection are shared by the whole process, so what an
        // earlier test left in them has to go before this one begins.
        clearDefaults();
        TWKReg::sharedReg().clearWithError();
        TWKProxyCollection::sharedProxyCollection().setProxiesFromArrayOfJSONDicts(platform::Value::array(), false);
        std::error_code ec;
        for (const auto& path : {TWKProxyCollection::sharedProxyCollection().proxiesArchivePath(),
                                 TWKProxyCollection::sharedProxyCollection().proxiesToBeSentArchivePath(),
                                 TWKProxyCollection::sharedProxyCollection().proxiesLastSentArchivePath()}) {
            // The error code is ignored: an archive that does not exist is the normal case here.
            std::filesystem::remove_all(path, ec);
        }
        serviceDouble().reset();
        // The socket lies in this test's own temporary folder, so tests do not meet on one path.
        // The helper does not start until startHelper().
        helper_ = std::make_unique<FakeHelper>(dir_.path() / "ctl.sock");
        installer_ = std::make_shared<FakeHelperInstaller>();
        logFolder_ = dir_.path() / "Logs";
        exits_.clear();
        // Puts exit codes into exits_ for the test to read. The callback captures the fixture,
        // which owns the holder and so outlives it.
        terminationHolder_ = std::make_unique<TWKTermination>([this](int code) { exits_.push_back(code); });
    }

    void TearDown() override {
        if (delegate_ != nullptr) {
            // Let what the delegate started settle before it goes.
            platform::dispatch::drainMain();
            // The delegate was given the centre's address, so it goes before the centre does.
            delegate_.reset();
        }
        center_.reset();
        helper_.reset();
        // Runs what taking down the centre and the helper may have queued, while the scenes still
        // exist.
        platform::dispatch::drainMain();
        scenes_.reset();
        UiTest::TearDown();
    }

    static void clearDefaults() {
        platform::Defaults& d = platform::Defaults::standard();
        // Kept in a local so that the value lives through the loop over its items; a temporary
        // could end before the first pass.
        const platform::Value table = TWKAppDefaultDefaults();
        for (const auto& [key, value] : table.items()) d.removeObjectForKey(key);
        for (const char* key : {kTWKStateStartedUsingDate, kTWKStateLastProxySvrid, kTWKPrefsRestoreConnectionURL,
                                kTWKPrefsDefaultLocation}) {
            d.removeObjectForKey(key);
        }
    }

    bool startHelper() {
        std::string why;
        const bool ok = helper_->start(&why);
        // A failure is recorded with its reason but does not stop the test; the returned value
        // lets the caller stop with ASSERT_TRUE.
        EXPECT_TRUE(ok) << why;
        return ok;
    }

    // Replaces an earlier centre and destroys it, so call this before makeDelegate(): a delegate
    // made earlier was given the old one's address.
    TWKCenter& makeCenter() {
        TWKCenterEnvironment env;
        env.socketPath = helper_->socketPath();
        env.installer = installer_;
        env.bundlePath = "/opt/tarnwick-test";
        // Answers an alert at once with 0, so no dialog waits for a click.
        env.alertPresenter = [](const std::string&, const std::string&, const std::vector<std::string>&,
                                std::function<void(int64_t)> cb) { cb(0); };
        center_ = std::make_unique<TWKCenter>(std::move(env));
        return *center_;
    }

    TWKAppEnvironment environment() {
        TWKAppEnvironment env;
        // Null until makeCenter() has run.
        env.center = center_.get();
        env.store = &TWKProxyCollection::sharedProxyCollection();
        env.reg = &TWKReg::sharedReg();
        env.client = &TWKClient::sharedClient();
        env.locator = locator_;
        env.eventLog = &eventLog_;
        env.defaults = &platform::Defaults::standard();
        env.notificationCenter = &platform::NotificationCenter::defaultCenter();
        env.termination = terminationHolder_.get();
        // Counts up from random_, giving 0, 1, 2 unless the test sets another start. Like gl_ and
        // withLogFolder_, it is read at the time of the call, so a change made after the delegate
        // exists still takes effect.
        env.random = [this] { return random_++; };
        env.glProbe = [this] { return gl_; };
        env.version = "8.0";
        // Creates the folder on request, or answers with no folder when the test turns
        // withLogFolder_ off.
        env.logFolder = [this]() -> std::optional<std::filesystem::path> {
            if (!withLogFolder_) return std::nullopt;
            std::filesystem::create_directories(logFolder_);
            return logFolder_;
        };
        return env;
    }

    RecordingDelegate& makeDelegate() {
        if (center_ == nullptr) makeCenter();
        // On a second call the new delegate is built before the old one is destroyed.
        delegate_ = std::make_unique<RecordingDelegate>(environment());
        return *delegate_;
    }

    // Both launch callbacks, as the program runs them.
    void launch() {
        delegate_->applicationWillFinishLaunching();
        delegate_->applicationDidFinishLaunching();
    }

    // A record with an account of the double, as "account-probe" makes it.
    std::string makeAccount(const std::string& email = "app@example.org") {
        const std::string code = serviceDouble().createAccount(email)["regcode"];
        std::atomic<bool> done{false};
        platform::ErrorPtr error;
        TWKReg::sharedReg().loadFromServerWithRegcode(code, [&](platform::ErrorPtr e) {
            // Written before "done" is set: the atomic store makes the error visible to the
            // waiting code even if the callback runs on another thread.
            error = e;
            done = true;
        });
        EXPECT_TRUE(waitUntil([&] { return done.load(); }, kAppWait));
        EXPECT_EQ(error, nullptr);
        return code;
    }

    bool pumpUntil(const std::function<bool()>& done, double timeout = kAppWait) { return waitUntil(done, timeout); }

    std::vector<std::string> messages(const EventCapture& capture) const {
        std::vector<std::string> out;
        for (const auto& e : capture.newEvents()) out.push_back(e->string());
        return out;
    }
    static bool contains(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    static size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    size_t commandCount(const std::string& command) const {
        size_t n = 0;
        for (const auto& c : helper_->commands()) n += c == command ? 1 : 0;
        return n;
    }

    // Declared first, so it is destroyed after the members below, whose socket and logs lie in it.
    TempDir dir_{"app"};
    // Optional so that a derived fixture can end this storyboard and open another with different
    // scenes.
    std::optional<ScopedStoryboard> scenes_;
    std::unique_ptr<FakeHelper> helper_;
    std::shared_ptr<FakeHelperInstaller> installer_;
    std::unique_ptr<TWKCenter> center_;
    std::unique_ptr<RecordingDelegate> delegate_;
    QVEventLog eventLog_;
    std::vector<int> exits_;
    // Made anew for each test (and each row of a table).
    std::unique_ptr<TWKTermination> terminationHolder_;
    TWKTermination& termination() { return *terminationHolder_; }
    QVLocator* locator_ = nullptr;
    long random_ = 0;
    bool gl_ = false;
    bool withLogFolder_ = true;
    std::filesystem::path logFolder_;
};

}  // namespace twk::test
