/*
 * Drives the application's start and its link to the helper through the engine. Launch records the
 * first start, starts the locator, registers defaults and adds observers, whose changes
 * observeChange turns into a remembered server, a new connection or a corrected setting. Awakening
 * is a chain steered from the main thread: startAttempt races the engine's load against a time
 * bound, attemptCompleted takes the first result, and awakenFailed retries or asks the user. The
 * load and its completion use the delegate under the lifeline's hold, while jobs sent through
 * onMain first check that alive_ still exists.
 */
#include "app/TWKAppDelegate.hpp"

#include <QtCore/QPointer>
#include <QtCore/QVariant>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include "app/TWKAppPrefs.hpp"
#include "core/TWKClient.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyService.hpp"
#include "core/TWKReg.hpp"
#include "core/TWKVPNLog.hpp"
#include "crossproject_shared/TWKErrors.hpp"
#include "platform/defaults.hpp"
#include "platform/format.hpp"
#include "platform/uuid.hpp"
#include "quarvel/QVLocator.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Text.hpp"
#include "ui/Time.hpp"
#include "QVAlert.hpp"

namespace {

constexpr size_t kQuotedUUIDCharacters = 64;

bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// At most n bytes of text, not cutting a UTF-8 sequence.
std::string_view headOf(std::string_view text, size_t n) {
    // Also keeps text[n] below within bounds. The loop then steps back while the first byte left
    // out is a continuation byte: for the two bytes C3 A9 and n = 1 it reaches 0 and returns
    // nothing instead of half a character.
    if (text.size() <= n) return text;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

}  // namespace

// --- TWKAwakenWaiter ---

std::shared_ptr<TWKAwakenWaiter> TWKAwakenWaiter::make(Continuation continuation) {
    // The constructor is private, so make_shared could not call it; shared ownership is required
    // because callback() uses shared_from_this().
    return std::shared_ptr<TWKAwakenWaiter>(new TWKAwakenWaiter(std::move(continuation)));
}

std::function<void(platform::ErrorPtr)> TWKAwakenWaiter::callback() {
    // The captured self keeps the waiter alive for as long as a copy of the callback exists, even
    // if the maker drops its own pointer.
    return [self = shared_from_this()](platform::ErrorPtr error) {
        // The atomic exchange lets one caller through when completions arrive on several threads
        // at once.
        if (self->fired_.exchange(true)) return;
        platform::dispatch::mainQueue()->async(
            [self, error = std::move(error)] { self->continuation_(error); });
    };
}

// --- TWKAppDelegate ---

struct TWKAppDelegate::Attempt {
    // Shared by the load's completion and the time bound of one attempt; whichever sets it first
    // decides the attempt's result.
    std::atomic<bool> done{false};
};

TWKAppDelegate::TWKAppDelegate(TWKAppEnvironment environment, QObject* parent)
    : QObject(parent),
      env_(std::move(environment)),
      awakenQueue_(platform::dispatch::concurrentQueue("TWKAppAwaken_q")) {
    // The termination object gets a plain pointer to this delegate, which the destructor takes
    // back.
    if (env_.termination != nullptr) env_.termination->setDelegate(this);
}

TWKAppDelegate::~TWKAppDelegate() {
    // Closed first: this waits for a load call or completion that holds the lifeline, so the
    // members it uses are still intact, and turns later ones away.
    lifeline_->close();
    if (env_.termination != nullptr) env_.termination->setDelegate(nullptr);
    tokens_.clear();
}

void TWKAppDelegate::onMain(std::function<void()> job) {
    // Captures a weak pointer to alive_ and no owner, so a job still queued when the delegate is
    // destroyed finds it expired and is dropped.
    platform::dispatch::mainQueue()->async([alive = std::weak_ptr<char>(alive_), job = std::move(job)] {
        if (alive.lock()) job();
    });
}

std::any TWKAppDelegate::valueForKey(std::string_view key) const {
    if (key == "centerAwakened") return centerAwakened();
    return {};
}

// Settings

platform::Value TWKAppDelegate::defaultDefaults() { return TWKAppDefaultDefaults(); }

void TWKAppDelegate::registerSUDDefaults() { TWKAppRegisterDefaults(defaults()); }

std::optional<platform::Value> TWKAppDelegate::defaultDefaultForKey(std::string_view key) {
    return TWKAppDefaultDefaultForKey(key);
}

bool TWKAppDelegate::isBetaVersion(std::string_view version) {
    // A plain substring test: "1.4b2" and "2.0RC1" count as beta, "1.4" does not.
    return version.find('a') != std::string_view::npos || version.find('b') != std::string_view::npos ||
           version.find("RC") != std::string_view::npos;
}

// Only the stored value 2 means that onboarding is finished.
bool TWKAppDelegate::needsToOnboard() const { return defaults().integerForKey(kTWKStateOnboardingState) != 2; }

bool TWKAppDelegate::isOnboarding() const {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->property("twkOnboardingWindow").isValid()) return true;
    }
    return false;
}

// Launch: steps 5 to 8.

void TWKAppDelegate::applicationDidFinishLaunching() {
    // Written only while absent, so later launches keep the date of the first one.
    if (defaults().objectForKey(kTWKStateStartedUsingDate).is_null()) {
        const double now = platform::timeIntervalSinceReferenceDate(std::chrono::system_clock::now());
        defaults().setDouble(kTWKStateStartedUsingDate, now);
    }
    if (!needsToOnboard()) {
        QVLocator& locator = env_.locator != nullptr ? *env_.locator : QVLocator::sharedLocator();
        platform::ErrorPtr error;
        // A failure to monitor is only logged; the single location update below is requested all
        // the same.
        if (!locator.startMonitoringRetErr(&error)) QVLog(2, "QVLocator wasn't able to monitor device location.");
        locator.updateLocationWithTimeout(platform::dur::TWKAppLocatorUpdateTimeout.seconds,
                                          [](std::optional<platform::Location>, platform::ErrorPtr) {});
    }
    // Defaults are registered before the observers are added, so the observers made here do not
    // exist yet while registration runs.
    registerSUDDefaults();
    buildUpObservations();
}

TWKTerminateReply TWKAppDelegate::applicationShouldTerminate(TWKTerminationSource) { return TWKTerminateReply::Now; }

void TWKAppDelegate::terminate(TWKTerminationSource source) {
    if (env_.termination != nullptr) env_.termination->terminate(source);
}

// Observations

void TWKAppDelegate::buildUpObservations() {
    tokens_.push_back(notificationCenter().addObserver(std::string(kTWKShouldConsiderAskingForReviewNotification),
                                                       nullptr, nullptr, [](const platform::Notification&) {}));
    for (const char* key : {kTWKPrefsLatencyDisplayStyle, kTWKPrefsLatencyDisplayUnit, kTWKPrefsConnMode}) {
        // The tokens are kept because clearing tokens_ is how tearDownObservations and the
        // destructor drop the observers, whose lambdas capture this.
        tokens_.push_back(defaults().addObserver(key, 0, "", [this, key](const platform::KeyValueChange&) {
            observeChange({key, ""});
        }));
    }
    for (const char* key : {"state", "activeSpec", "standbySpec"}) {
        tokens_.push_back(center().addObserver(key, 0, kTWKCenterObsCxt, [this, key](const platform::KeyValueChange&) {
            observeChange({key, std::string(kTWKCenterObsCxt)});
        }));
    }
}

void TWKAppDelegate::tearDownObservations() { tokens_.clear(); }

void TWKAppDelegate::observeChange(const ObservedChange& change) {
    // Center changes are told apart by context, not key: a change of any of the three observed
    // keys reads the current state and spec afresh.
    if (change.context == kTWKCenterObsCxt) {
        // Until the engine is ready, the active spec is not taken as a server worth remembering.
        if (center().state() != TWKCenterStateReady) return;
        const TWKNetworkStateDescriptionPtr active = center().activeSpec();
        const TWKProxyServicePtr service = active != nullptr ? active->proxy() : nullptr;
        if (TWKProxyServerPtr server = service != nullptr ? service->parent() : nullptr) {
            setLastConnectedTarnwickProxy(server);
        }
        return;
    }
    if (endsWith(change.key, kTWKPrefsConnMode)) {
        const TWKNetworkStateDescriptionPtr active = center().activeSpec();
        const TWKProxyServicePtr service = active != nullptr ? active->proxy() : nullptr;
        // Without an active proxy that has a parent server there is nothing to reconnect, and the
        // new mode is just left stored.
        if (TWKProxyServerPtr server = service != nullptr ? service->parent() : nullptr) {
            QVLog(2, "Changed connection mode when we were already connected. Establishing new connection.");
            center().switchToProxy(server, nullptr);
        }
        return;
    }
    if (endsWith(change.key, kTWKPrefsLatencyDisplayStyle)) {
        const int64_t style = defaults().integerForKey(kTWKPrefsLatencyDisplayStyle);
        const int64_t unit = defaults().integerForKey(kTWKPrefsLatencyDisplayUnit);
        // Style 1 with a stored unit of 0 or 3 resets the unit to 1; with another style the unit
        // is left untouched.
        if (style != 1) {
            QVLog(8, "Unexpected TWKLatencyDisplayStyle: {}", style);
        } else if (unit != 1 && unit != 2) {
            defaults().setInteger(kTWKPrefsLatencyDisplayUnit, 1);
        }
        return;
    }
}

// The remembered server

TWKProxyServerPtr TWKAppDelegate::lastConnectedTarnwickProxy() const {
    const platform::Value stored = defaults().objectForKey(kTWKStateLastProxySvrid);
    if (!stored.is_string()) return nullptr;
    return env_.store->tarnwickProxyWithSvrid(stored.get<std::string>());
}

void TWKAppDelegate::setLastConnectedTarnwickProxy(const TWKProxyServerPtr& server) {
    if (server == nullptr) return;
    const std::optional<std::string> name = server->shortName();
    // A server without a usable name leaves the previously remembered one in place.
    if (!name || name->empty()) return;
    defaults().setString(kTWKStateLastProxySvrid, *name);
}

// The engine's delegate

void TWKAppDelegate::centerVPNUUIDGotLine(TWKCenter*, const std::optional<std::string>& uuid,
                                          const std::optional<std::string>& line) {
    const std::string text = uuid.value_or("");
    const std::optional<platform::UUID> parsed = platform::UUID::fromString(text);
    if (!parsed) {
        // The text comes from outside the delegate, so at most 64 bytes of it are quoted, after
        // passing through QVLogSafe.
        QVLog(1, "center:VPNUUID:gotLine: unparsable UUID {}",
              fmt::format("\"{}\"", QVLogSafe(headOf(text, kQuotedUUIDCharacters))));
        return;
    }
    TWKVPNLog::sharedVPNLog().logLine(line.value_or(""), *parsed);
}

void TWKAppDelegate::centerBroadcast(TWKCenter* center, const std::optional<std::string>& line) {
    QVLog(1, "center:{} broadcast: {}", platform::baseDescription("TWKCenter", center),
          line ? QVLogSafe(*line) : std::string(platform::kNullDescription));
}

// Resynchronisation

void TWKAppDelegate::resyncEverythingWithCB(std::function<void(platform::ErrorPtr)> cb) {
    // The client is copied out so that the completions do not capture this; they can run after the
    // delegate is gone, but the client must still exist then.
    TWKClient* client = env_.client;
    // Two stages in sequence: the client resynchronises only after the store has synced, and an
    // error in the first stage goes to cb at once and skips the second.
    env_.store->syncWithRegcode(env_.reg->regcode(), [client, cb](platform::ErrorPtr error) {
        if (error != nullptr) {
            QVLog(8, "in resyncEverything: {}", error);
            if (cb) cb(error);
            return;
        }
        client->resyncWithCB([cb](platform::ErrorPtr resyncError) {
            if (resyncError != nullptr) {
                QVLog(8, "in resyncEverything: {}", resyncError);
            } else {
                QVLog(2, "Docking operation complete!");
            }
            if (cb) cb(resyncError);
        });
    });
}

void TWKAppDelegate::resyncEverything(QWidget* sender) {
    // QPointer turns null when the widget is destroyed, so a panel closed during the
    // resynchronisation is not touched afterwards. A null sender is accepted too.
    QPointer<QWidget> guarded = sender;
    if (guarded != nullptr) guarded->setEnabled(false);
    resyncEverythingWithCB([guarded](platform::ErrorPtr) {
        // Widgets may be used only on the main thread, so the completion hops there; the sender is
        // enabled again on success and on failure.
        platform::dispatch::mainQueue()->async([guarded] {
            if (guarded != nullptr) guarded->setEnabled(true);
        });
    });
}

// Awakening

void TWKAppDelegate::setCenterAwakened(bool awakened) {
    // Setting the same value again sends no change notification; otherwise the store must sit
    // between willChange and didChange so that observers see the old value before and the new one
    // after.
    if (centerAwakened_.load() == awakened) return;
    willChange("centerAwakened");
    centerAwakened_.store(awakened);
    didChange("centerAwakened");
}

std::vector<TWKAppDelegate::AwakenCB> TWKAppDelegate::chainCallbacks() const {
    // Returns a copy, so attemptCompleted runs the callbacks without holding the mutex and one of
    // them may call awakenCenterWithCB without deadlock.
    std::lock_guard lock(chainMutex_);
    return chainCallbacks_;
}

// Call on the main thread: awakenChainActive_ is a plain bool with no lock. The callback stays in
// the list for the attempts that follow, and an empty one merely starts or joins the chain.
void TWKAppDelegate::awakenCenterWithCB(AwakenCB cb) {
    if (centerAwakened()) return;
    {
        std::lock_guard lock(chainMutex_);
        if (cb) chainCallbacks_.push_back(std::move(cb));
    }
    // Attempts under way (a load, its retry or the alert): this caller hears of the next one.
    if (awakenChainActive_) return;
    awakenChainActive_ = true;
    startAttempt();
}

void TWKAppDelegate::startAttempt() {
    // A late success may have arrived during the retry delay or the alert; the chain then ends
    // without another load and without calling the callbacks.
    if (centerAwakened()) {
        awakenChainActive_ = false;
        return;
    }
    auto attempt = std::make_shared<Attempt>();
    center().setDelegate(this);
    // A helper that takes the connection but never answers must not stall the launch for ever.
    ui::singleShot(this, platform::dur::TWKAppAwakenBound, [this, attempt] {
        // If the load has already finished, done is set and this call has no effect.
        attemptCompleted(attempt, TWKErrors::errorWithCode(20058), true);
    });
    TWKCenter* engine = env_.center;
    // Held weakly by the queued work, so that work waiting on the queue does not prolong the
    // lifeline's life and can tell that the delegate has gone.
    std::weak_ptr<Lifeline> life = lifeline_;
    awakenQueue_->async([this, engine, attempt, life] {
        // The engine may go right after the delegate (a test's does): a delegate being destroyed waits for a
        // load under way, and a load not yet begun is not begun.
        const std::shared_ptr<Lifeline> running = life.lock();
        if (running == nullptr) return;
        const std::shared_lock runningHold = running->hold();
        if (!runningHold.owns_lock()) return;
        engine->loadWithCB([this, attempt, life](platform::ErrorPtr error) {
            // The completion runs on the engine's thread while the delegate may be going.
            const std::shared_ptr<Lifeline> line = life.lock();
            if (line == nullptr) return;
            const std::shared_lock hold = line->hold();
            if (!hold.owns_lock()) return;
            attemptCompleted(attempt, std::move(error), false);
        });
    });
}

void TWKAppDelegate::attemptCompleted(const std::shared_ptr<Attempt>& attempt, platform::ErrorPtr error,
                                      bool fromBound) {
    if (!fromBound) {
        QVLog(1, "Center has awakened with {}", error);
        // A load that ends after its bound still counts: the helper is reached.
        if (error == nullptr) setCenterAwakened(true);
    }
    // The loser of the race stops here. When the bound fires first and the load succeeds later,
    // the awakened flag above is still set, but the callbacks do not run a second time for this
    // attempt.
    if (attempt->done.exchange(true)) return;
    if (error != nullptr) {
        // Failure handling may show an alert and changes the chain's flag, both of which belong to
        // the main thread.
        onMain([this, error] { awakenFailed(error); });
    } else {
        onMain([this] { awakenChainActive_ = false; });
    }
    // Runs on the thread that completed the attempt, without waiting for the main-queue job above.
    for (const AwakenCB& cb : chainCallbacks()) cb(error);
}

void TWKAppDelegate::awakenFailed(platform::ErrorPtr) {
    // A late success of an earlier attempt ends the attempts.
    if (centerAwakened()) {
        awakenChainActive_ = false;
        return;
    }
    // fetch_add returns the count before this failure: 0 retries silently after a delay, 1 shows
    // the alert, and 2 or more adds the authorization text to it.
    const int failures = awakenFailures_.fetch_add(1);
    if (failures == 0) {
        QVLog(4, "Can't reach helper tool. Dispatching another attempt at awakening the helper after 0.65 sec");
        ui::singleShot(this, platform::dur::TWKAppAwakenRetryDelay, [this] { startAttempt(); });
        return;
    }
    std::string message = ui::ss(ui::localized("Tarnwick is not able to communicate with its helper tool."));
    if (failures >= 2) {
        message += "\n\n";
        message += ui::ss(ui::localized(
            "Please authorize Tarnwick to install its helper tool. This is a one-time authorization which allows "
            "Tarnwick to connect you to VPN and proxy servers."));
    }
    // The message is passed as an argument to "{}", so braces in a translation are not read as
    // format fields. The chain stays active while the alert is open, so a call to
    // awakenCenterWithCB meanwhile only adds its callback.
    const int response = QVRunAlertPanel(ui::ss(ui::localized("Helper tool unavailable")), "{}",
                                         ui::ss(ui::localized("Try Again")), ui::ss(ui::localized("Quit")),
                                         std::nullopt, message);
    // The program is ending under the alert: its answer no longer counts.
    if (env_.termination != nullptr && env_.termination->isDecided()) return;
    // Response 1 is "Try Again", which starts a new attempt in the same chain; any other answer
    // quits.
    if (response == 1) {
        startAttempt();
    } else {
        terminate(TWKTerminationSource::User);
    }
}
