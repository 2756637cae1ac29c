// The delegate's services (globe controller, test suites, power and sound policy, account pages) and
// the main menu's actions.
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/TWKAdminLog.hpp"
#include "console/TWKAppConsoleController.hpp"
#include "app/TWKAppNotifications.hpp"
#include "app/TWKAppPrefs.hpp"
#include "app/TWKMainScenes.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "app/TWKTestSuites.hpp"
#include "app/TWKUninstall.hpp"
#include "core/TWKPKI.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKReg.hpp"
#include "core/TWKSettings.hpp"
#include "crossproject_shared/TWKErrors.hpp"
#include "QVAlert.hpp"
#include "platform/paths.hpp"
#include "platform/power_source.hpp"
#include "platform/task.hpp"
#include "quarvel/NSString_KDAdditions.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Bundle.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"

namespace {

// Gathers side jobs that keep little state: what must outlive a call sits in one ServicesState,
// made on first use by services(). Test suites flow from the bundled JSON or the user's custom
// sites through loadDefaultTestSuite to a sink when one is set, and otherwise into a remembered
// list. Menu actions mostly write a preference or start an asynchronous call whose outcome is only
// logged. The callbacks passed to the store and the helper capture nothing, so a late reply
// touches no delegate.
constexpr int32_t kDebug = 1;
constexpr int32_t kNotice = 2;
constexpr int32_t kWarning = 4;
constexpr int32_t kError = 8;
constexpr int64_t kUnimplemented = 20047;
constexpr int64_t kDeclinedToOverwrite = 20083;
constexpr int64_t kGlobeTag = 99;
constexpr int64_t kUninstallerNotPresent = 20079;
constexpr int64_t kUninstallerFailedToLaunch = 20081;
// What the alert returns for its second button, which in uninstallTarnwick is Uninstall.
constexpr int kAlternateReturn = 0;

}  // namespace

// The two QPointer members turn null by themselves when their object is destroyed, so a window or
// globe deleted elsewhere reads as "not loaded" rather than dangling.
struct TWKMAppDelegate::ServicesState {
    QPointer<QObject> globeVC;
    // Unset means not read yet. An empty set of suites means it was read and failed, and it is not
    // tried again.
    std::optional<TWKTestSuites::Suites> testSuites;
    std::function<void(std::vector<std::string>)> sink;
    // Filled only when a suite was loaded with no sink set.
    std::optional<std::vector<std::string>> lastSuite;
    QPointer<ui::WindowController> glConsole;
};

TWKMAppDelegate::ServicesState& TWKMAppDelegate::services() const {
    // Made lazily even from const getters, so no method has to care whether another one ran first.
    if (services_ == nullptr) services_ = std::make_shared<ServicesState>();
    return *services_;
}

// Globe controller

bool TWKMAppDelegate::loadGlobeVC() {
    ServicesState& s = services();
    // True means that this very call made the globe. False covers both an already loaded globe and
    // a failed load, so callers that need the object must ask globeVC().
    if (s.globeVC != nullptr) return false;
    ui::Storyboard* console = ui::Storyboard::open("Console");
    if (console == nullptr) return false;
    std::unique_ptr<QObject> globe = console->instantiateController("globe-vc");
    if (globe == nullptr) return false;
    globe->setProperty("warpInTime", 1.0);
    // The parent is set while the unique_ptr still owns the globe. After release() the delegate
    // owns it as a QObject child and deletes it at the latest with itself.
    globe->setParent(this);
    s.globeVC = globe.release();
    return true;
}

bool TWKMAppDelegate::unloadGlobeVC() {
    ServicesState& s = services();
    if (s.globeVC == nullptr) return false;
    // Deletion waits for the event loop, so code further up the stack may still finish with the
    // globe. The pointer is cleared at once because it would otherwise stay set until then, and
    // loadGlobeVC would refuse to make a new one.
    s.globeVC->deleteLater();
    s.globeVC = nullptr;
    return true;
}

QObject* TWKMAppDelegate::globeVC() const { return services().globeVC.data(); }

// Test suites

const TWKTestSuites::Suites& TWKMAppDelegate::testSuites() {
    ServicesState& s = services();
    if (!s.testSuites) {
        // This text stands when the resource is missing, since parse then never runs to supply its
        // own.
        std::string error = "the test sites resource cannot be read";
        std::optional<TWKTestSuites::Suites> suites;
        if (std::optional<platform::Bytes> bytes = ui::Bundle::bytes("testsites", "json")) {
            suites = TWKTestSuites::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), &error);
        }
        if (!suites) {
            QVLog(kError, "JSON error: {}", error);
            // A failed read is stored as an empty set, so the error is logged once and the
            // returned reference stays valid for later callers.
            suites.emplace();
        }
        s.testSuites = std::move(suites);
    }
    return *s.testSuites;
}

// Setting a sink does not replay a suite loaded earlier; a receiver that comes late fetches it
// through lastHTTPSTestSuite.
void TWKMAppDelegate::setHTTPSTestSuiteSink(std::function<void(std::vector<std::string>)> sink) {
    services().sink = std::move(sink);
}

std::optional<std::vector<std::string>> TWKMAppDelegate::lastHTTPSTestSuite() const { return services().lastSuite; }

void TWKMAppDelegate::loadDefaultTestSuite() {
    std::optional<std::string> preset = defaults().stringForKey(kTWKPrefsTestMatrixPreset);
    // Without a stored preset nothing is sent and the remembered suite stays as it was.
    if (!preset) return;
    std::optional<std::vector<std::string>> urls;
    if (*preset == "custom") {
        // The custom list comes from the preferences, so this path never reads the bundled file.
        urls = TWKTestSuites::customURLs(defaults().objectForKey(kTWKPrefsCustomSites));
    } else {
        const TWKTestSuites::Suites& suites = testSuites();
        // A name that is not in the file leaves urls unset and ends below without a change. The
        // list is copied, so moving it on later does not empty the cached suite.
        if (auto it = suites.find(*preset); it != suites.end()) urls = it->second;
    }
    if (!urls) return;
    ServicesState& s = services();
    if (s.sink) {
        // A suite given to the sink is not also remembered: lastSuite keeps its former value.
        s.sink(std::move(*urls));
        return;
    }
    QVLog(kDebug, "HTTPS test suite of {} sites kept for the test centre", urls->size());
    s.lastSuite = std::move(urls);
}

// Power and sound

bool TWKMAppDelegate::hasABattery() const {
    return platform::PowerSource(environment().powerSupplyRoot).hasInternalBattery();
}

bool TWKMAppDelegate::isOnBattery() const {
    const std::optional<std::string> source = platform::PowerSource(environment().powerSupplyRoot).providingSource();
    // Only a known source other than "AC Power" counts as battery. When the source cannot be told
    // the answer is false, so sound condition 2 still plays.
    return source && *source != "AC Power";
}

bool TWKMAppDelegate::shouldPlaySounds() const {
    // Condition 1 plays regardless of power and 2 only when not on battery; another value, such as
    // 0 or 3, is silent. With 2 stored and "AC Power" as the source, isOnBattery is false and
    // sounds play.
    switch (defaults().integerForKey(kTWKPrefsSoundEnableCondition)) {
        case 1:
            return true;
        case 2:
            return !isOnBattery();
        default:
            return false;
    }
}

// Either console's test blocks a start in both; a console that was not made runs none.
bool TWKMAppDelegate::isRunningAPingTest() {
    // Both getters only look, so asking whether a test runs does not build a console.
    TWKAppConsoleController* mini = consoleMiniWCIfMade();
    TWKAppConsoleController* full = consoleWC();  // null until made
    return (mini != nullptr && mini->isRunningAPingTest()) || (full != nullptr && full->isRunningAPingTest());
}

// Either console's test blocks a start in both; a console that was not made runs none.
bool TWKMAppDelegate::isRunningASpeedTest() {
    TWKAppConsoleController* mini = consoleMiniWCIfMade();
    TWKAppConsoleController* full = consoleWC();  // null until made
    return (mini != nullptr && mini->isRunningASpeedTest()) || (full != nullptr && full->isRunningASpeedTest());
}

// The maker's pages

std::string TWKMAppDelegate::accountURL() const {
    // A missing registration object and a missing hash both end at the general account page. The
    // hash is encoded so that a character such as & cannot cut the query value short.
    if (std::optional<std::string> hash = environment().reg != nullptr ? environment().reg->codeHash() : std::nullopt) {
        return TWKSettings::webURL() + "/account?hash=" + NSString_KDAdditions::urlEncode(*hash);
    }
    return TWKSettings::webURL() + "/tarnwick/account";
}

std::string TWKMAppDelegate::betaFeedbackURL() const {
    // Unlike accountURL, the path stays the same with or without a hash; only the ch value
    // differs.
    std::optional<std::string> hash = environment().reg != nullptr ? environment().reg->codeHash() : std::nullopt;
    return TWKSettings::webURL() + "/tarnwick/feedback?ch=" + NSString_KDAdditions::urlEncode(hash.value_or("")) +
           "&submitfeedback";
}

void TWKMAppDelegate::submitBetaFeedback() {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(betaFeedbackURL())));
}

// Views

void TWKMAppDelegate::toggleGlobe() {
    // Only the preference is flipped here. Without support it is forced to false, so a value of
    // true stored earlier does not linger, and the user is told why.
    if (hasMetal()) {
        defaults().setBool(kTWKPrefsKeyConsoleShowGlobe, !defaults().boolForKey(kTWKPrefsKeyConsoleShowGlobe));
        return;
    }
    defaults().setBool(kTWKPrefsKeyConsoleShowGlobe, false);
    QVRunAlertPanel(ui::localized("OpenGL unavailable").toStdString(), "{}", ui::localized("OK").toStdString(),
                    std::nullopt, std::nullopt,
                    ui::localized("Tarnwick’s globe view is unavailable because this computer doesn’t support OpenGL 4.5.")
                        .toStdString());
}

void TWKMAppDelegate::viewModeMenu(int64_t tag) {
    // Shown first because consoleWC() only looks: before this call it may be null. If it is still
    // null afterwards, the view mode is left alone.
    showConsole();
    TWKAppConsoleController* console = consoleWC();
    if (console == nullptr) return;
    // Tested before the range check below, which would turn 99 into view mode 0.
    if (tag == kGlobeTag) {
        toggleGlobe();
        return;
    }
    // Tags 1 to 4 are stored as they are and others become 0: 3 gives 3, 7 gives 0. The mode is
    // stored before the console is told to move the globe.
    defaults().setInteger(kTWKPrefsKeyConsoleViewMode, tag >= 1 && tag <= 4 ? tag : 0);
    console->repositionGlobeForViewModeChangeAnimated(true);
}

// Maintenance

void TWKMAppDelegate::uninstallTarnwick() {
    const int answer = QVRunAlertPanel(
        ui::ss(ui::localized("Uninstall Tarnwick?")), "{}", ui::ss(ui::localized("Cancel")),
        ui::ss(ui::localized("Uninstall")), std::nullopt,
        ui::ss(ui::localized("This will remove all settings and tools installed by Tarnwick, but not the app itself.")));
    // Cancel is the first button, so an answer other than the second one leaves everything in
    // place.
    if (answer != kAlternateReturn) return;

    // A prefix set in the environment wins over the platform's own.
    const std::filesystem::path prefix =
        environment().installPrefix.empty() ? platform::paths::installPrefix() : environment().installPrefix;
    const std::filesystem::path uninstaller = TWKUninstallerPath(prefix);
    platform::ErrorPtr error;
    struct stat st {};
    // lstat does not follow links, so a link with a lost target counts as present and fails at the
    // launch instead, with the other error code.
    if (::lstat(uninstaller.c_str(), &st) != 0) {
        error = TWKErrors::errorWithCode(kUninstallerNotPresent);
    } else {
        // In a session of its own, so the end of this process (or of its terminal) does not end it.
        platform::TaskSpec spec;
        spec.executable = uninstaller;
        spec.arguments = {"--wait-pid", std::to_string(::getpid())};
        spec.newSession = true;
        platform::ErrorPtr launchError;
        if (!platform::Task::launch(std::move(spec), &launchError)) {
            // The precise cause goes to the log, while the alert below shows the general error.
            QVLog(kError, "Cannot start {}: {}", uninstaller.string(), launchError);
            error = TWKErrors::errorWithCode(kUninstallerFailedToLaunch);
        }
    }
    if (error != nullptr) {
        QVRunAlertPanel(error->localizedDescription(), "{}", ui::ss(ui::localized("OK")), std::nullopt, std::nullopt, "");
        return;
    }
    // Reached only once the uninstaller has started; after a failure the program keeps running.
    terminate(TWKTerminationSource::Uninstall);
}

void TWKMAppDelegate::syncWithServer() {
    QVLog(kNotice, "Manually syncing with server");
    TWKProxyCollection* store = environment().store;
    if (store == nullptr) return;
    platform::ErrorPtr error;
    // False alone is no failure: it is reported only when an error came with it.
    if (!store->queueSyncUpdateIfNeededRetWasNeeded(nullptr, &error) && error != nullptr) {
        if (platform::isError(error, kTWKErrorDomain, kDeclinedToOverwrite)) {
            QVLog(kWarning, "Sync already queued. Not overwriting.");
        } else {
            QVLog(kError, "syncWithServer: err {}", error);
        }
    }
    // The sync is started whatever the queueing returned, and an absent code is passed on as
    // absent.
    std::optional<std::string> regcode = environment().reg != nullptr ? environment().reg->regcode() : std::nullopt;
    store->syncWithRegcode(regcode, [](platform::ErrorPtr e) {
        if (e != nullptr) {
            QVLog(kNotice, "syncWithServer failed with {}", e);
        } else {
            QVLog(kNotice, "syncWithServer successful");
        }
    });
}

void TWKMAppDelegate::testKillSwitch() {
    QVLog(kNotice, "Testing kill switch");
    // True trips the switch; centerDidAwaken sends false to turn it off.
    center().ctlKillSwitch(true, [](platform::ErrorPtr error, std::optional<platform::Value>) {
        if (error != nullptr) {
            QVLog(kNotice, "Kill switch trip failed with {}", error);
        } else {
            QVLog(kNotice, "Kill switch successfully tripped");
        }
    });
}

void TWKMAppDelegate::dumpDefaults() {
    // The stored values only; the client key bundle and its fingerprint never reach the log.
    platform::Value values = platform::Value::object();
    std::ifstream in(defaults().file());
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        try {
            values = platform::Value::parse(text.str());
        } catch (const std::exception&) {
            // Malformed text ends as an empty object, so a dump is written even then.
            values = platform::Value::object();
        }
    }
    for (const char* key : {kTWKStateP12, kTWKStateHashballWhenP12WasCreated}) {
        // The contains test keeps a key that was not stored from being added by the assignment. A
        // top level that is not an object has no keys to replace.
        if (values.is_object() && values.contains(key)) values[key] = "<redacted>";
    }
    TWKAdminLog().write(platform::OSLogType::Default, values.dump());
}

void TWKMAppDelegate::clearPKI() {
    platform::ErrorPtr error;
    if (TWKPKI::sharedPKI().clearPKIWithError(&error)) {
        QVLog(kNotice, "PKI cleared");
    } else {
        QVLog(kError, "Clear PKI error: {}", error);
    }
}

void TWKMAppDelegate::debugRefreshUI() {
    notificationCenter().post(kTWKRefreshNeededNotification);
}

void TWKMAppDelegate::DEBUGShowMetalConsole() {
    ServicesState& s = services();
    // An open console is brought up again instead of a second one being made.
    if (s.glConsole == nullptr) {
        ui::Storyboard* main = ui::Storyboard::open("Main");
        std::unique_ptr<TWKDebugGLConsoleWC> console =
            main != nullptr ? main->instantiateController<TWKDebugGLConsoleWC>("debug-metal-console") : nullptr;
        if (console == nullptr) {
            QVLog(kError, "couldn't instantiate debug-metal-console");
            return;
        }
        // Without a usable context the view is left out rather than failing inside Qt.
        console->setOpenGLAvailable(hasMetal());
        console->setParent(this);
        ui::WindowController* wc = console.release();
        // This runs inside the controller's own signal, so deletion is deferred; deleting the
        // sender now would pull it away in mid-call. The held pointer is cleared only if it still
        // names this controller, so closing an old one cannot drop a newer one.
        connect(wc, &ui::WindowController::windowWillClose, this, [this, wc](QWidget*) {
            if (services().glConsole == wc) services().glConsole = nullptr;
            wc->deleteLater();
        });
        s.glConsole = wc;
    }
    s.glConsole->showWindow();
}

ui::WindowController* TWKMAppDelegate::debugMetalConsoleWC() const { return services().glConsole.data(); }

void TWKMAppDelegate::makeProxyConfigsFromOpenPanel(
    std::function<void(std::optional<platform::Value>, platform::ErrorPtr)> cb) {
    if (cb) cb(std::nullopt, TWKErrors::errorWithCode(kUnimplemented));
}
