// The application states, the bring-up, what follows the awakening, the restored connection and the
// preferred server.
#include <QtWidgets/QWidget>

#include "QVAlert.hpp"
#include "app/TWKAppPrefs.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "core/TWKGreatCircleAngle.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyService.hpp"
#include "core/TWKReg.hpp"
#include "crossproject_shared/TWKErrors.hpp"
#include "platform/defaults.hpp"
#include "quarvel/QVLocator.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"
#include "ui/Time.hpp"
#include "ui/WindowController.hpp"

namespace {

// Decides between onboarding and normal running and carries the choice through. bringUp loads the
// registration, then updateAppState sets the state and either picks an onboarding screen or makes
// sure the helper is awake before servers are fetched. After the awakening, centerDidAwaken turns
// the kill switch off, asks for the status and, back on the main queue, may restore the last
// connection. Callbacks that use the delegate and may come late hold a weak reference to alive_
// and stop once it has expired.
constexpr int64_t kRegistrationFileNotPresent = 20019;

}  // namespace

// Makes the onboarding window on first use through onboardingWC. Null means there is no window or
// its content is of another type, so callers test the result each time.
TWKOnboardingScreens* TWKMAppDelegate::onboardingScreens() {
    ui::WindowController* controller = onboardingWC();
    if (controller == nullptr) return nullptr;
    return dynamic_cast<TWKOnboardingScreens*>(controller->contentViewController());
}

void TWKMAppDelegate::bringUp() {
    updateForStatusItemInstallOrRemove();
    platform::ErrorPtr error;
    if (environment().reg->loadFromDiskRetErr(&error)) {
        // This order matters: checkAccountNeverUpdated reads the state that updateAppState has
        // just set.
        updateAppState();
        checkAccountNeverUpdated();
        return;
    }
    // A registration file that is not there is an ordinary case and stays out of the log; other
    // load errors are written.
    if (!platform::isError(error, kTWKErrorDomain, kRegistrationFileNotPresent)) QVLog(8, "{}", error);
    // The state is computed after a failed load too, so the user still gets a window.
    onMain([this] { updateAppState(); });
}

void TWKMAppDelegate::syncProxiesLogged(const char*) {
    // Needs both a store and a registration in the environment. The callback holds nothing of the
    // delegate, so it may arrive after the delegate is gone.
    environment().store->syncWithRegcode(environment().reg->regcode(), [](platform::ErrorPtr error) {
        if (error != nullptr) {
            QVLog(4, "Error loading proxies from server: {}", error);
        } else {
            QVLog(2, "Loaded proxies from server successfully");
        }
    });
}

// An account whose update from the service never ended (the program quit while it ran) would leave
// onboarding on "Checking account…" for good: check it once at launch. The record's update notice
// computes the state again, which shows "All set!" or the couldn't-contact screen.
void TWKMAppDelegate::checkAccountNeverUpdated() {
    TWKReg& reg = *environment().reg;
    if (appState() != TWKAppStateOnboarding || !reg.regcode()) return;
    // Either date shows that an update once ended, well or badly, and updateAppState then has a
    // final screen to show. Only with neither is a new update started.
    if (reg.dateUpdatedFromServer() || reg.dateFailedToUpdateFromServer()) return;
    QVLog(2, "Account never updated from the server; updating it");
    reg.reloadFromServerWithCB([](platform::ErrorPtr error) {
        if (error != nullptr) {
            QVLog(4, "Registration load returned error: {}", error);
        } else {
            QVLog(2, "Loaded registration from server");
        }
    });
}

void TWKMAppDelegate::updateAppState() {
    QVLog(1, "Updating application state in _updateAppState");
    const int32_t state = needsToOnboard() ? TWKAppStateOnboarding : TWKAppStateRunning;
    // Set before any window is chosen, so code that follows the state already sees the new value.
    setAppState(state);
    TWKReg& reg = *environment().reg;
    const std::optional<std::string> regcode = reg.regcode();

    if (state == TWKAppStateOnboarding) {
        // A repeated call changes the screen inside the open window and does not show the window
        // again.
        if (!isOnboardingVisible()) showOnboardingAnimate(true);
        TWKOnboardingScreens* screens = onboardingScreens();
        if (!regcode) {
            if (screens != nullptr) screens->gotoWelcome();
        } else if (reg.dateUpdatedFromServer()) {
            if (screens != nullptr) screens->gotoAllSet();
            syncProxiesLogged("onboarding");
            // The screens are looked up again when the delay ends, as the pointer taken above
            // could be stale by then.
            ui::singleShot(this, platform::dur::TWKAppOnboardingWelcomeDelay, [this] {
                if (TWKOnboardingScreens* later = onboardingScreens()) later->gotoWelcome();
            });
        } else if (reg.dateFailedToUpdateFromServer()) {
            if (screens != nullptr) screens->gotoCouldntContactServer();
        } else {
            if (screens != nullptr) screens->gotoUpdatingAccount();
        }
        return;
    }

    if (regcode) {
        // The server list is fetched only after an awakening attempt has ended; if the helper is
        // already awake, that is now.
        if (centerAwakened()) {
            QVLog(2, "Following launch, getting proxies from server");
            syncProxiesLogged("launch");
            return;
        }
        // Attempts under way already carry their continuation.
        if (isAwakening()) return;
        // The weak reference is tested before this is used, since the attempt may outlast the
        // delegate. An error is logged but does not stop the sync.
        auto waiter = TWKAwakenWaiter::make([this, alive = std::weak_ptr<char>(alive_)](platform::ErrorPtr error) {
            if (alive.expired()) return;
            if (error != nullptr) QVLog(8, "Center awaken returned error {}", error);
            QVLog(2, "Following launch, getting proxies from server");
            syncProxiesLogged("launch");
        });
        awakenCenterWithCB(waiter->callback());
        return;
    }

    // Reached when onboarding is not needed though there is no registration code. A user already
    // on the account chooser is left there instead of being moved to the registration screen.
    TWKOnboardingScreens* screens = onboardingScreens();
    if (screens != nullptr && screens->shownScreen() == kTWKOnboardingScreenAccountChooser) return;
    showOnboardingAnimate(true);
    if (screens != nullptr) screens->gotoRegistration();
}

void TWKMAppDelegate::appStateDidChange() {
    // Only the change to running opens a console; onboarding windows are handled by
    // updateAppState.
    if (appState() != TWKAppStateRunning) return;
    QVLog(1, "Showing console as a result of appState observation");
    closeContactingServerWindow();
    if (ui::Storyboard::open("Main") == nullptr) {
        QVLog(8, "nil sb");
        return;
    }
    showPreferredConsole();
}

void TWKMAppDelegate::finishOnboardingAndStartTarnwick() {
    // With the helper already awake there is nothing to wait for, so only the window is closed.
    if (centerAwakened()) {
        closeOnboarding();
        return;
    }
    auto waiter = TWKAwakenWaiter::make([this, alive = std::weak_ptr<char>(alive_)](platform::ErrorPtr error) {
        if (alive.expired()) return;
        if (error != nullptr) QVLog(8, "Center awaken returned error {}", error);
        // Runs after a failed awakening too, so the user is not held in onboarding by it.
        setAppState(TWKAppStateRunning);
        closeOnboarding();
        showConsole();
    });
    awakenCenterWithCB(waiter->callback());
}

// The awakened sequence, on the thread that reached the helper.
void TWKMAppDelegate::centerDidAwaken() {
    QVLog(1, "Instructing ctl to disable kill switch");
    // Shared, so a reply after the wait gave up writes into a live object and changes nothing.
    struct Wait {
        platform::dispatch::Semaphore done;
    };
    auto wait = std::make_shared<Wait>();
    center().ctlKillSwitch(false, [wait](platform::ErrorPtr error, std::optional<platform::Value>) {
        if (error != nullptr) {
            QVLog(8, "Kill switch disable completed with an error of {}", error);
        } else {
            QVLog(1, "Kill switch disable completed");
        }
        wait->done.signal();
    });
    // Blocks the calling thread, so the reply must arrive on another one. When the wait runs out,
    // the sequence goes on. Asking for the status only afterwards lets it reflect the switch-off
    // whenever the reply came in time.
    if (!wait->done.waitFor(platform::seconds(platform::dur::TWKAppKillSwitchOffWait))) {
        QVLog(8, "ctl kill switch disable timed out");
    }
    // The reply comes on the helper link's queue: nothing of this delegate is touched there.
    std::weak_ptr<char> alive = alive_;
    center().ctlGetStatusWithCB([this, alive](platform::ErrorPtr error, std::optional<platform::Value> reply) {
        // Without a usable status the connection is not restored either.
        if (error != nullptr || !reply || !reply->is_object()) return;
        platform::dispatch::mainQueue()->async([this, alive, status = std::move(*reply)] {
            // Tested here on the main queue, immediately before the delegate is used, and not when
            // the reply arrives.
            if (alive.expired()) return;
            // The state is filled in first, so the restore starts from what the helper reported.
            center().populateStateFromCtlDictionary(status);
            restoreConnectionModeIfNeeded();
        });
    });
}

void TWKMAppDelegate::tryChangingActiveServiceTypeTo(uint32_t mode) {
    // Only stores the wanted mode; switching the connection is a separate call.
    defaults().setInteger(kTWKPrefsConnMode, static_cast<int64_t>(mode));
}

void TWKMAppDelegate::restoreConnectionModeIfNeeded() {
    if (!defaults().boolForKey(kTWKPrefsRestoreConnection)) return;
    const std::optional<std::string> url = defaults().stringForKey(kTWKPrefsRestoreConnectionURL);
    if (!url || url->empty()) {
        QVLog(2, "Set to restore connection mode, but we were disconnected when last quit. Nothing to do.");
        return;
    }
    const TWKProxyServicePtr service = environment().store->proxyServiceWithURL(*url);
    // An unknown address and a service type without a mode both give 0, so one test covers them.
    // Past that test, service is not null.
    const int32_t mode = service != nullptr ? TWKConnModeForServiceType(service->serviceType()) : 0;
    if (mode == 0) {
        QVLog(8, "Null conn mode");
        return;
    }
    QVLog(2, "Will restore connection to {}", service->description());
    // Service and mode are captured by value, so the choice made now holds even if the stored
    // address changes during the delay.
    ui::singleShot(this, platform::dur::TWKAppRestoreDelay, [this, service, mode] {
        // The mode is stored before the switch because switchToProxy is given the server, not the
        // service, and so is not told which type was meant.
        tryChangingActiveServiceTypeTo(static_cast<uint32_t>(mode));
        center().switchToProxy(service->parent(), [](platform::ErrorPtr) {});
    });
}

TWKProxyServerPtr TWKMAppDelegate::preferredProxy() const {
    const uint32_t type = TWKServiceTypeForConnMode(defaults().integerForKey(kTWKPrefsConnMode));
    TWKProxyCollection& store = *environment().store;
    // This preference outranks the last used server and has no fallback: without a stored location
    // or a matching service the result is null.
    if (defaults().boolForKey(kTWKPrefsUseNearestServerByDefault)) {
        QVLocator& locator = environment().locator != nullptr ? *environment().locator : QVLocator::sharedLocator();
        platform::Date date;
        std::string kind;
        platform::ErrorPtr error;
        const std::optional<platform::Location> where = locator.storedLocationRetDate(&date, &kind, &error);
        if (!where) return nullptr;
        // Longitude comes first in this point; swapping the two would measure from another place.
        const TWKGeoPoint point{static_cast<float>(where->longitude), static_cast<float>(where->latitude)};
        const TWKProxyServicePtr nearest = store.nearestServiceOfType(static_cast<int32_t>(type), point);
        return nearest != nullptr ? nearest->parent() : nullptr;
    }
    if (TWKProxyServerPtr last = lastConnectedTarnwickProxy()) return last;
    std::vector<TWKProxyServerPtr> own;
    for (const TWKProxyServerPtr& server : store.orderedProxiesWithServicesMatchingTypeMask(static_cast<int32_t>(type))) {
        // The type mask alone lets other kinds of server through, so they are filtered out here.
        if (server->proxyType() == TWKProxyTypeTarnwick) own.push_back(server);
    }
    if (own.empty()) return nullptr;
    const long draw = environment().random ? environment().random() : 0;
    // The sign is dropped before the remainder is taken, so a negative draw still gives a usable
    // index: with 3 servers, -7 becomes 7 and picks index 1. Without a random source the draw is 0
    // and the first server is chosen.
    const TWKProxyServerPtr chosen = own[static_cast<size_t>(draw < 0 ? -draw : draw) % own.size()];
    const TWKProxyServicePtr service = chosen->serviceForType(type);
    // Going through the service confirms that the chosen server offers the wanted type; otherwise
    // the result is null.
    return service != nullptr ? service->parent() : nullptr;
}
