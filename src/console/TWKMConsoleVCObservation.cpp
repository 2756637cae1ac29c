// The full console's observations of the engine, the server store, the settings, the notifications and
// the appearance, and the IPv6 setting applied at once.
#include <QtCore/QMetaObject>

#include "console/TWKConsoleNotifications.hpp"
#include "console/TWKConsolePrefs.hpp"
#include "console/TWKConsoleSeams.hpp"
#include "console/TWKMConsoleVC.hpp"
#include "core/TWKCenter.hpp"
#include "core/TWKNetworkStateDescription.hpp"
#include "core/TWKPrefs.hpp"
#include "core/TWKProxyService.hpp"
#include "platform/defaults.hpp"
#include "platform/error.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Appearance.hpp"

// The guard makes a repeated call do nothing. Without it a second connection to the appearance
// object would be made and the handle of the first lost, so updateAppearance() would run twice for
// one change and one of the two could not be disconnected.
void TWKMConsoleVC::buildUpObservations() {
    if (obsBuilt_) return;
    TWKConsoleVC::buildUpObservations();
    // tearDownObservations() leaves the coalescer in place, so building up again reuses it.
    // observeChange() calls it with no null check.
    if (!updateCoalescer_) {
        updateCoalescer_ = std::make_unique<ui::Coalescer>(this, [this] {
            updateUIInResponseToAnUpdateFromTWKCenter();
            updateAlertBar();
            updateConnectionMode();
        });
    }
    defaultsBridge_ = std::make_unique<ui::ObservationBridge>();
    // The animation preference is not observed: defaultsChanged() reads it when one of these keys
    // changes.
    for (const char* key : {kTWKPrefsConnMode, kTWKPrefsKeyConsoleViewMode, kTWKPrefsKeyConsoleShowGlobe,
                            kTWKPrefsIPv6Management}) {
        defaultsBridge_->observe(platform::Defaults::standard(), key, 0, {});
    }
    connect(defaultsBridge_.get(), &ui::ObservationBridge::changed, this,
            [this](const ui::Change& change) { defaultsChanged(change.key); });
    notificationBridge_ = std::make_unique<ui::NotificationBridge>();
    for (std::string_view name : {kTWKProxyParametersChangedNotification, kTWKRefreshNeededNotification}) {
        notificationBridge_->observe(platform::NotificationCenter::defaultCenter(), std::string(name), nullptr);
    }
    connect(notificationBridge_.get(), &ui::NotificationBridge::posted, this, [this] { buildProxiesMenu(); });
    // The bridges' signals end when the bridges are destroyed, but the appearance object is shared
    // and stays, so this connection is kept for tearDownObservations() to cut.
    appearanceConnection_ =
        connect(&ui::Appearance::instance(), &ui::Appearance::changed, this, [this] { updateAppearance(); });
}

// Does nothing unless observations are built. Destroying each bridge also drops the Qt connection
// from it to this object.
void TWKMConsoleVC::tearDownObservations() {
    if (!obsBuilt_) return;
    TWKConsoleVC::tearDownObservations();
    defaultsBridge_.reset();
    notificationBridge_.reset();
    disconnect(appearanceConnection_);
}

// The base class handles a change first and at once; the console's own refresh follows through the
// coalescer, and only for changes with the engine's context.
void TWKMConsoleVC::observeChange(const ui::Change& change) {
    if (change.context == kTWKCenterObsCxt) {
        TWKConsoleVC::observeChange(change);
        // A burst of the engine's changes costs one update.
        updateCoalescer_->schedule();
        return;
    }
    TWKConsoleVC::observeChange(change);
}

// Maps a changed key to the parts of the console that depend on it. The IPv6 key returns early
// because it concerns the engine and not the views.
void TWKMConsoleVC::defaultsChanged(const std::string& key) {
    if (key == kTWKPrefsIPv6Management) {
        applyIPv6Setting();
        return;
    }
    const bool animate = platform::Defaults::standard().boolForKey(kTWKPrefsAnimate);
    if (key == kTWKPrefsConnMode) {
        updateConnectionMode();
    } else if (key == kTWKPrefsKeyConsoleViewMode) {
        updateViewModeAnimate(animate);
    } else if (key == kTWKPrefsKeyConsoleShowGlobe) {
        // Showing or hiding the globe refreshes the view mode, then the appearance, then the
        // connection mode; a view mode change alone needs just the first.
        updateViewModeAnimate(animate);
        updateAppearance();
        updateConnectionMode();
    }
}

// The IPv6 mode is computed now from the new setting and the active service (never the mode stored when
// the connection was made, which is 0 for a connection adopted at start-up); a failure is logged as one.
void TWKMConsoleVC::applyIPv6Setting() {
    // A setting of 0 sends nothing, so the engine keeps the mode it already has.
    if (platform::Defaults::standard().integerForKey(kTWKPrefsIPv6Management) == 0) return;
    TWKConsoleEngine& engine = TWKConsoleEngine::shared();
    const TWKNetworkStateDescriptionPtr active = engine.activeSpec();
    // No active connection and an active one without a proxy both end as a null service, which
    // asks for mode 1 with no address or gateway.
    const TWKProxyServicePtr service = active != nullptr ? active->proxy() : nullptr;
    if (service == nullptr) {
        engine.ctlSetIPv6Mode(1, std::nullopt, std::nullopt, [](const platform::ErrorPtr& error) {
            if (error != nullptr) {
                QVLog(8, "ctlSetIPv6Mode err {}", error->localizedDescription());
                return;
            }
            QVLog(1, "IPv6 mode set to automatic");
        });
        return;
    }
    // Only the mode comes from this fresh description; the address and gateway passed below are
    // those of the active connection.
    const TWKMutableNetworkStateDescriptionPtr wanted =
        TWKNetworkStateDescription::networkStateDescriptionForConnectionToProxyService(service);
    const int32_t mode = wanted->IPv6Mode();
    if (mode == 0) return;
    // Turned into text before the call and captured by value, so the completion does not depend on
    // the description still existing.
    const std::string described = wanted->JSONDict().dump();
    engine.ctlSetIPv6Mode(mode, active->IPv6Address(), active->IPv6Gateway(),
                          [described](const platform::ErrorPtr& error) {
                              if (error != nullptr) {
                                  QVLog(8, "ctlSetIPv6Mode err {}", error->localizedDescription());
                                  return;
                              }
                              QVLog(1, "IPv6 mode set to {}", described);
                          });
}
