/*
 * Ties a console controller to the server store and the engine through two observation bridges,
 * whose changes meet in observeChange(). The observations start when the view loads, and the
 * server menu is rebuilt at each appearance as well as on store changes. Separately, the globe's
 * camera shift is derived from the stored view mode and either set directly or animated.
 */
#include "console/TWKConsoleVC.hpp"

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtCore/QThread>
#include <QtWidgets/QApplication>

#include "console/TWKConsoleGlobe.hpp"
#include "console/TWKConsolePrefs.hpp"
#include "console/TWKConsoleSeams.hpp"
#include "core/TWKCenter.hpp"
#include "core/TWKProxyCollection.hpp"
#include "platform/defaults.hpp"
#include "platform/durations.hpp"

TWKConsoleVC::TWKConsoleVC(QObject* parent) : ui::ViewController(parent) {}

TWKConsoleVC::~TWKConsoleVC() = default;

void TWKConsoleVC::viewDidLoad() { buildUpObservations(); }

void TWKConsoleVC::viewWillAppear() { buildProxiesMenu(); }

void TWKConsoleVC::buildUpObservations() {
    if (obsBuilt_) return;
    obsBuilt_ = true;
    storeBridge_ = std::make_unique<ui::ObservationBridge>();
    storeBridge_->observe(TWKProxyCollection::sharedProxyCollection(), "proxies", 0, {});
    connect(storeBridge_.get(), &ui::ObservationBridge::changed, this,
            [this](const ui::Change& change) { observeChange(change); });
    engineBridge_ = std::make_unique<ui::ObservationBridge>();
    // shared() aborts without an engine, so one must be installed before the view loads.
    platform::Observable& engine = TWKConsoleEngine::shared().observable();
    for (const char* key : {"state", "activeSpec", "standbySpec"}) {
        engineBridge_->observe(engine, key, platform::kvo::New | platform::kvo::Old, kTWKCenterObsCxt);
    }
    connect(engineBridge_.get(), &ui::ObservationBridge::changed, this,
            [this](const ui::Change& change) { observeChange(change); });
}

void TWKConsoleVC::tearDownObservations() {
    if (!obsBuilt_) return;
    obsBuilt_ = false;
    // Destroying a bridge also drops its connection to observeChange(), so a later build starts
    // afresh without double delivery.
    storeBridge_.reset();
    engineBridge_.reset();
}

// "state" and "standbySpec" arrive here too but need nothing at this level; an override that still
// wants the menu and popover handling must call this one.
void TWKConsoleVC::observeChange(const ui::Change& change) {
    if (change.key == "proxies") {
        buildProxiesMenu();
    } else if (change.key == "activeSpec") {
        if (TWKConsoleGlobe* globe = TWKConsoleAppServices::shared().globeVC()) globe->hideConsolePopover();
    }
}

void TWKConsoleVC::repositionGlobeForViewModeChangeAnimated(bool animated) {
    Q_ASSERT(QThread::currentThread() == qApp->thread());
    platform::Defaults& defaults = platform::Defaults::standard();
    if (!defaults.boolForKey(kTWKPrefsKeyConsoleShowGlobe)) return;
    // View mode 0 gives a shift of 1, and every other mode gives 0.
    const double target = defaults.integerForKey(kTWKPrefsKeyConsoleViewMode) == 0 ? 1.0 : 0.0;
    TWKConsoleGlobe* globe = TWKConsoleAppServices::shared().globeVC();
    if (globe == nullptr) return;
    const double current = globe->viewModeShift();
    // When the globe is already at the target there is nothing to animate, and the plain set below
    // is enough.
    if (animated && current != target) {
        // An earlier shift still running is removed first, so that two animations do not drive the
        // same value.
        globe->removeAnimations("viewModeShift");
        globe->addAnimation(TWKGlobeAnimationRequest{"viewModeShift", current, target, -1,
                                                     platform::dur::TWKConsoleGlobeShiftAnimation.seconds, 4,
                                                     "viewModeShift"});
        // The globe controller outlives the console; it is asked again at the next turn.
        QMetaObject::invokeMethod(
            this,
            [target] {
                if (TWKConsoleGlobe* held = TWKConsoleAppServices::shared().globeVC()) held->setViewModeShift(target);
            },
            Qt::QueuedConnection);
        return;
    }
    globe->setViewModeShift(target);
}
