/*
 * Runs the globe: holds the camera, pins, lines, beams and colours and feeds them to a renderer
 * tied to the view's GL context. Setters store a value and forward it if a renderer exists, so
 * handOverToRenderer() can bring a new one up to date. Appearing starts the observations and lets
 * vwa() set the opening scene; disappearing ends the observations. Pin images are drawn on a
 * background queue, and the finished pins join the list on the main queue.
 */
#include "globe/TWKGlobeVC.hpp"

#include <QtGui/QOpenGLContext>
#include <QtGui/QOpenGLFunctions>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QWidget>

#include <fmt/format.h>

#include <algorithm>

#include "QVGraphics.hpp"
#include "console/TWKConsoleNotifications.hpp"
#include "console/TWKConsolePrefs.hpp"
#include "console/TWKConsoleSeams.hpp"
#include "core/TWKCenter.hpp"
#include "core/TWKProxyCollection.hpp"
#include "globe/TWKGlobeNotifications.hpp"
#include "globe/render/TWKGlobeGLResources.hpp"
#include "globe/scene/TWKGlobeHeightBoosts.hpp"
#include "globe/scene/TWKGlobePrefs.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "quarvel/QVEasingGeometry.hpp"
#include "quarvel/QVLocator.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Bridge.hpp"
#include "ui/Time.hpp"

namespace {

constexpr int32_t kLevelDebug = 1;
constexpr int32_t kLevelWarning = 4;
constexpr int32_t kLevelError = 8;

// Where the camera starts without a stored location.
constexpr std::array<float2, 10> kStartingSeeds = {float2{-116, 52}, float2{-83, 20}, float2{-50, -21},
                                                   float2{-6, -46},  float2{76, 40},  float2{128, 3},
                                                   float2{166, -36}, float2{4, 28},   float2{37, -14},
                                                   float2{44, 41}};

// An absent colour becomes fully transparent black; otherwise each component is between 0 and 1.
float4 rgbaOf(const std::optional<QColor>& color) {
    if (!color) return {0, 0, 0, 0};
    const QColor c = color->toRgb();
    return {static_cast<float>(c.redF()), static_cast<float>(c.greenF()), static_cast<float>(c.blueF()),
            static_cast<float>(c.alphaF())};
}

// The context must be current. glGetString gives null on an error, and a std::string must not be
// built from null.
std::string glString(QOpenGLContext* context, GLenum name) {
    const auto* s = reinterpret_cast<const char*>(context->functions()->glGetString(name));
    return s != nullptr ? std::string(s) : std::string("?");
}

}  // namespace

// The environment is copied and resolved once, so later changes to the shared one do not reach
// this controller. The camera is made here, before any renderer, and given to each renderer, so
// the viewpoint outlives a change of GL context.
TWKGlobeVC::TWKGlobeVC(QObject* parent)
    : ui::ViewController(parent),
      env_(TWKGlobeEnvironment::shared().resolved()),
      camera_(TWKGlobeMakeDefaultCamera()) {
    // A tick just asks for a repaint; the drawing happens in globeViewPaintGL().
    frameTicker_ = new ui::Ticker(this, platform::dur::UIFrameInterval, [this](double) {
        if (isViewLoaded()) view()->update();
    });
}

TWKGlobeVC::~TWKGlobeVC() {
    // Observations go first, so no change is delivered to a half-dismantled controller. The
    // renderer has to go here, while the base class still holds the view whose context it needs.
    tearDownObservations();
    hideConsolePopover();
    cancelPress();
    destroyRenderer();
}

// The cast holds because loadView() installs a TWKGlobeView.
TWKGlobeView* TWKGlobeVC::globeViewWidget() { return static_cast<TWKGlobeView*>(view()); }

void TWKGlobeVC::loadView() {
    auto* globe = new TWKGlobeView();
    globe->setGlobeViewDelegate(this, static_cast<QObject*>(this));
    setView(globe);
    // Mode 0 gives a shift of 1 and any other mode 0; the camera parameters derived from the shift
    // must be updated after it.
    viewModeShift_ = env_.defaults->integerForKey(kTWKPrefsKeyConsoleViewMode) == 0 ? 1.0 : 0.0;
    updateAdditionalCameraParamsBasedOnViewModeShift();
}

// ---- The renderer's life ------------------------------------------------------------------------------

void TWKGlobeVC::globeViewInitializeGL(TWKGlobeView* globe) {
    QOpenGLContext* context = globe->context();
    if (context == nullptr) return;
    QVLog(kLevelDebug, "Choosing Metal device: {}",
          fmt::format("{} (OpenGL {})", glString(context, GL_RENDERER), glString(context, GL_VERSION)));
    // A repeated call for the same context keeps the renderer and its GL resources.
    if (renderer_ && rendererContext_ == context) return;
    // A renderer of a context that went without telling us holds names of nothing: forget them.
    if (renderer_) (void)renderer_.release();
    if (!TWKGlobeRenderer::isSupported(context)) {
        QVLog(kLevelWarning, "Metal not supported on this device");
        return;
    }
    // A copy, so the environment's options stay as they were. The camera is replaced by the
    // controller's own, while a defaults object set in the options is kept.
    TWKGlobeRendererOptions options = env_.rendererOptions;
    options.camera = camera_;
    if (options.defaults == nullptr) options.defaults = env_.defaults;
    renderer_ = TWKGlobeRenderer::create(context, env_.shaderLibrary, options);
    if (!renderer_) {
        QVLog(kLevelError, "TWKGlobeVC failed to initialize its renderer");
        QVLog(kLevelError, "Unable to load metal");
        return;
    }
    rendererContext_ = context;
    handOverToRenderer();
    QPointer<QOpenGLWidget> guarded(globe);
    // The last moment at which the renderer can delete its GL names, which needs the context
    // current. The captured context is compared because a newer one may have taken over by then,
    // and the widget is guarded because it may already be gone.
    connect(context, &QOpenGLContext::aboutToBeDestroyed, this, [this, guarded, context] {
        if (rendererContext_ != context || !renderer_) return;
        if (guarded) guarded->makeCurrent();
        renderer_.reset();
        if (guarded) guarded->doneCurrent();
    });
}

// Needs a renderer. State that is kept here and forwarded by a setter must also be listed in this
// method, or it is lost when a new context brings a new renderer.
void TWKGlobeVC::handOverToRenderer() {
    renderer_->setDelegate(this);
    renderer_->setBeams(beams_);
    renderer_->setKezlines(kezlines_);
    renderer_->setPins(pins_);
    renderer_->setCloudsAlpha(cloudsAlpha_);
    renderer_->setGlobeLightingMode(lightingMode_);
    renderer_->setWarpInTime(warpInTime_);
    renderer_->setBgColorBottomRGBA(bgBottomRGBA_);
    renderer_->setBgColorTopRGBA(bgTopRGBA_);
}

void TWKGlobeVC::destroyRenderer() {
    if (!renderer_) return;
    TWKGlobeView* globe = isViewLoaded() ? globeViewWidget() : nullptr;
    // GL deletes names in whichever context is current, so the destructor may run just when the
    // view still has the renderer's own context.
    if (globe != nullptr && globe->context() == rendererContext_ && rendererContext_ != nullptr) {
        globe->makeCurrent();
        renderer_.reset();
        globe->doneCurrent();
    } else {
        // Its context is gone, and with it every GL name it held.
        (void)renderer_.release();
    }
}

void TWKGlobeVC::globeViewPaintGL(TWKGlobeView* globe) {
    const double ratio = globe->devicePixelRatioF();
    // The stored ratio is 0 before the first paint, which therefore does not count as a change.
    // Moving from a ratio of 1 to 2 does.
    if (lastDevicePixelRatio_ != 0 && ratio != lastDevicePixelRatio_) backingChanged();
    lastDevicePixelRatio_ = ratio;
    updateAdditionalCameraParamsBasedOnViewModeShift();
    // Without a renderer the frame is cleared to transparent, so the widget does not show
    // undefined buffer content.
    if (!renderer_) {
        QOpenGLFunctions* f = globe->context()->functions();
        f->glClearColor(0, 0, 0, 0);
        f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        return;
    }
    // QOpenGLWidget draws into a framebuffer of its own, so 0 would be the wrong target. The size
    // is given in pixels and in logical units: 500 × 300 at a ratio of 1.5 is 750 × 450 pixels.
    const TWKGlobeFrameTarget target{globe->defaultFramebufferObject(),
                                     QSize(qRound(globe->width() * ratio), qRound(globe->height() * ratio)),
                                     QSizeF(globe->width(), globe->height()), ratio};
    renderer_->drawFrame(&target);
}

void TWKGlobeVC::backingChanged() {
    updateGlobeViewBackground();
    setNeedsDisplay();
}

// ---- Appearance ---------------------------------------------------------------------------------------

void TWKGlobeVC::viewWillAppear() {
    ui::ViewController::viewWillAppear();
    buildUpObservations();
    vwa();
    // Read again at each appearance, because changes made while the globe was hidden were not
    // observed. The clouds take their value at once here, whereas observedChange() fades them.
    cloudsAlpha_ = env_.defaults->boolForKey(kTWKPrefsGlobeShowClouds) ? 1.0 : 0.0;
    lightingMode_ = static_cast<int32_t>(env_.defaults->integerForKey(kTWKPrefsGlobeLightingMode));
    if (renderer_) {
        renderer_->setCloudsAlpha(cloudsAlpha_);
        renderer_->setGlobeLightingMode(lightingMode_);
    }
    QWindow* window = view()->window()->windowHandle();
    // The signal is connected once per window; without this test each appearance would add another
    // connection. After a move to a new window the old one is disconnected.
    if (window != nullptr && window != watchedWindow_) {
        if (watchedWindow_) disconnect(watchedWindow_, &QWindow::screenChanged, this, nullptr);
        watchedWindow_ = window;
        connect(window, &QWindow::screenChanged, this, [this] { backingChanged(); });
    }
    setNeedsDisplay();
}

void TWKGlobeVC::viewWillDisappear() {
    ui::ViewController::viewWillDisappear();
    tearDownObservations();
}

void TWKGlobeVC::vwa() {
    // With a connected server that has a usable location, the scene is a line from the user to it,
    // a pin and a view tweened between the two by 0.8. Otherwise the view starts at
    // startingCoord().
    updateGlobeViewBackground();
    float wanted = 1;
    const TWKProxyServerPtr server = connectionServer(&wanted);
    if (server && TWKGlobeLocationIsUsable(server->specLoc())) {
        // Read before setShownCoord() below, since the shown coordinate stands in for a missing
        // user location.
        const float2 origin = storedLocation().value_or(shownCoord_);
        const TWKSpecLoc loc = server->specLoc();
        const float2 target{static_cast<float>(loc.x), static_cast<float>(loc.y)};
        auto kezline = std::make_shared<TWKGlobeKezline>(origin, target);
        // Replaces the whole list, so a line from an earlier appearance does not remain.
        setKezlinesList({kezline});
        // The old pin goes now, but the new one arrives later from the queue, so
        // connectedServerPin_ is empty in between.
        if (connectedServerPin_) {
            removePin(connectedServerPin_);
            connectedServerPin_.reset();
        }
        addConnectionPinForServer(server, false);
        setShownCoord(QVTweenGlobeCoords(origin, target, 0.8f));
        activeConnectionKezline_ = kezline;
        activeKezlineLifecycleTarget_ = -1;
    } else {
        setShownCoord(startingCoord());
    }
    ui::singleShot(this, platform::dur::TWKGlobeVCPinsDelay, [this] { scheduleOwnServerPins(); });
    updateSelfBeam();
    setNeedsDisplay();
}

void TWKGlobeVC::scheduleOwnServerPins() {
    TWKProxyArray servers = env_.store->orderedProxiesOfTypeMask(1);
    // Null servers must be gone before the sort, which dereferences each pointer.
    std::erase_if(servers, [](const TWKProxyServerPtr& s) { return !s || !TWKGlobeLocationIsUsable(s->specLoc()); });
    // Orders the servers from west to east by longitude; those with equal longitudes keep the
    // store's order.
    std::stable_sort(servers.begin(), servers.end(),
                     [](const TWKProxyServerPtr& a, const TWKProxyServerPtr& b) { return a->specLoc().x < b->specLoc().x; });
    std::vector<std::shared_ptr<TWKGlobePin>> kept;
    // Clears the earlier own-server pins but keeps the connection pin, which this method does not
    // add again.
    for (const auto& pin : pins_) {
        if (pin == connectedServerPin_) kept.push_back(pin);
    }
    setPinsList(std::move(kept));
    for (std::size_t i = 0; i < servers.size(); ++i) {
        // Server 0 comes after the first delay, server 3 after the first delay plus three
        // staggers.
        const double delay = platform::dur::TWKGlobeVCPinFirst.seconds + platform::dur::TWKGlobeVCPinStagger.seconds * static_cast<double>(i);
        // The captured shared pointer keeps the server alive until its timer fires, even if the
        // store drops it.
        ui::singleShot(this, platform::NamedDuration{platform::dur::TWKGlobeVCPinStagger.name, delay},
                       [this, server = servers[i]] { addPinForServer(server, true, {}); });
    }
}

float2 TWKGlobeVC::startingCoord() const {
    // Starts 9 degrees east of the user. A longitude of 175 becomes 184, past the 180 degree line,
    // hence the normalising.
    if (const std::optional<float2> loc = storedLocation()) return QVNormalizeGlobeCoord({loc->x + 9.0f, loc->y});
    // The 10 must match the number of seeds. A replaced random source may return a negative
    // number, and the remainder keeps its sign: -13 gives -3, used as index 3.
    const long index = env_.random() % 10;
    const float2 seed = kStartingSeeds[static_cast<std::size_t>(index < 0 ? -index : index)];
    const double r1 = env_.randomScalar();
    const double r2 = env_.randomScalar();
    // Spreads the seed by up to 10 degrees of longitude and 5 of latitude either way. Seed (44,
    // 41) with r1 = 0.25 and r2 = 0.5 gives (39, 41).
    return QVNormalizeGlobeCoord({static_cast<float>(static_cast<double>(seed.x) + 20.0 * r1 - 10.0),
                                  static_cast<float>(static_cast<double>(seed.y) + 10.0 * r2 - 5.0)});
}

std::optional<float2> TWKGlobeVC::storedLocation() const {
    if (env_.locator == nullptr) return std::nullopt;
    const std::optional<platform::Location> loc = env_.locator->locationRetDate(nullptr, nullptr);
    if (!loc) return std::nullopt;
    // Longitude comes first: x is longitude and y latitude in the globe's coordinates.
    return float2{static_cast<float>(loc->longitude), static_cast<float>(loc->latitude)};
}

// ---- Warp-in, colours ---------------------------------------------------------------------------------

void TWKGlobeVC::setWarpInTime(double amount) {
    warpInTime_ = amount;
    if (renderer_) renderer_->setWarpInTime(amount);
}

void TWKGlobeVC::setNeedsDisplay() {
    if (isViewLoaded()) view()->update();
}

void TWKGlobeVC::updateGlobeViewBackground() {
    QVGraphics* graphics = QVGraphics::sharedGraphics();
    setBgColorBottom(std::optional<QColor>(graphics->platformColorNamed("globe-bg-dark-bot")));
    setBgColorTop(std::optional<QColor>(graphics->platformColorNamed("globe-bg-dark-top")));
}

void TWKGlobeVC::setBgColorBottom(std::optional<QColor> color) {
    // An unchanged colour stops here, so repeated background updates do not reach the renderer.
    if (color == bgColorBottom_) return;
    bgColorBottom_ = color;
    bgBottomRGBA_ = rgbaOf(color);
    if (renderer_) renderer_->setBgColorBottomRGBA(bgBottomRGBA_);
}

void TWKGlobeVC::setBgColorTop(std::optional<QColor> color) {
    if (color == bgColorTop_) return;
    bgColorTop_ = color;
    bgTopRGBA_ = rgbaOf(color);
    if (renderer_) renderer_->setBgColorTopRGBA(bgTopRGBA_);
}

std::string TWKGlobeVC::description() const {
    std::string params;
    // Joins the parameters as "a: [1, 2], b: [3]"; the separator is left out while the text is
    // empty. The tripled braces in the format below print one literal pair around the list.
    for (const auto& [name, values] : additionalCameraParams_) {
        params += fmt::format("{}{}: [{}]", params.empty() ? "" : ", ", name, fmt::join(values, ", "));
    }
    return fmt::format("VC>> vms:{:f} warpin:{:f} \nCAMERA>> {} zoom:{:f} zmul:{:f} lens:{:f} fovy:{:f}\nACP>> {{{}}}",
                       viewModeShift_, warpInTime_, fmt::ptr(camera_.get()), camera_->zoom(),
                       camera_->zoomMultiplier(), camera_->lensLength(), camera_->fovy(), params);
}

// ---- Scene lists --------------------------------------------------------------------------------------

void TWKGlobeVC::setPinsList(std::vector<std::shared_ptr<TWKGlobePin>> pins) {
    // The list is replaced as a whole. Callers that add or remove a pin edit a copy of pins_ and
    // pass it here, which keeps the renderer's list in step.
    pins_ = std::move(pins);
    if (renderer_) renderer_->setPins(pins_);
}

void TWKGlobeVC::setBeamsList(std::vector<std::shared_ptr<TWKGlobeBeam>> beams) {
    beams_ = std::move(beams);
    if (renderer_) renderer_->setBeams(beams_);
}

void TWKGlobeVC::setKezlinesList(std::vector<std::shared_ptr<TWKGlobeKezline>> kezlines) {
    kezlines_ = std::move(kezlines);
    if (renderer_) renderer_->setKezlines(kezlines_);
}

// ---- Pins ---------------------------------------------------------------------------------------------

void TWKGlobeVC::addPinForServer(const TWKProxyServerPtr& server, bool animate, PinCallback cb) {
    // Without a usable location the callback runs at once, before this method returns. In the
    // other cases it runs later on the main queue.
    if (!server || !TWKGlobeLocationIsUsable(server->specLoc())) {
        const std::string name = server ? server->shortName().value_or("(null)") : std::string("(null)");
        if (cb) cb(nullptr, platform::makeError("TWKGlobe", 2, fmt::format("{} has no location on the globe", name)));
        return;
    }
    // One queue for all controllers, made at first need. It is concurrent, so pins can finish in a
    // different order from the one they were asked for in.
    static const platform::dispatch::QueuePtr queue = platform::dispatch::concurrentQueue("TWKGlobe_pin_q");
    QPointer<TWKGlobeVC> self(this);
    // The image maker is captured by value, so the worker does not read env_ of a controller that
    // may be destroyed meanwhile. An unset maker gives a null image, which is reported as a
    // drawing failure.
    queue->async([self, server, animate, cb = std::move(cb), make = env_.makePinImage]() mutable {
        QImage image = make ? make(server) : QImage();
        platform::dispatch::mainQueue()->async(
            [self, server, animate, cb = std::move(cb), image = std::move(image)]() mutable {
                // If the controller has gone, the pin is dropped and the callback is not called.
                if (!self) return;
                if (image.isNull()) {
                    const platform::ErrorPtr error = platform::makeError(
                        "TWKGlobe", 1,
                        fmt::format("pin image for {} could not be drawn", server->shortName().value_or("(null)")));
                    QVLog(kLevelError, "Texture load failed: {}", *error);
                    if (cb) cb(nullptr, error);
                    return;
                }
                auto pin = std::make_shared<TWKGlobePin>();
                const TWKSpecLoc loc = server->specLoc();
                pin->setServer(server);
                pin->setLonLat({static_cast<float>(loc.x), static_cast<float>(loc.y)});
                pin->setTexture(std::make_shared<TWKGlobeImageTexture>(std::move(image)));
                pin->setHeightBoost(self->heightBoostForServer(server));
                pin->setLifecycle(1.0f);
                // The pin's lifecycle is already 1, which an unanimated pin keeps; animatePinAdd()
                // runs it from 0 to 1.
                if (animate) {
                    self->animatePinAdd(pin);
                } else {
                    auto pins = self->pins_;
                    pins.push_back(pin);
                    self->setPinsList(std::move(pins));
                }
                // Called once the pin is in the list, so a callback can take it out again, as the
                // one in addConnectionPinForServer() does.
                if (cb) cb(pin, nullptr);
                self->setNeedsDisplay();
            });
    });
}

void TWKGlobeVC::addConnectionPinForServer(const TWKProxyServerPtr& server, bool animate) {
    // Numbers the requests so that the latest wins. If server A is request 1 and B is request 2,
    // A's pin is removed whenever it arrives, because 1 is no longer the current number.
    const uint64_t request = ++connectionPinRequest_;
    QPointer<TWKGlobeVC> self(this);
    addPinForServer(server, animate, [self, request](std::shared_ptr<TWKGlobePin> pin, platform::ErrorPtr) {
        if (!self) return;
        // A failed request brings a null pin. It is tested before the removal because removePin()
        // takes null to mean every pin.
        if (request != self->connectionPinRequest_) {
            // A later connection pin was asked for meanwhile: this one would stand beside it.
            if (pin) self->removePin(pin);
            return;
        }
        // If the latest request failed this stores null, so no connection pin is recorded.
        self->connectedServerPin_ = std::move(pin);
    });
}

void TWKGlobeVC::animatePinAdd(const std::shared_ptr<TWKGlobePin>& pin) {
    auto pins = pins_;
    pins.push_back(pin);
    // The pin joins the list first; the animation then reaches it as its owner and drives its
    // "lifecycle" key.
    setPinsList(std::move(pins));
    auto animation = std::make_shared<TWKGlobeAnimation>(TWKGlobeAnimationKeysAndValues{{"lifecycle", {0.0, 1.0}}},
                                                         -1, platform::dur::TWKGlobeVCPinPopIn.seconds);
    animation->setTweener(TWKGlobeAnimationTweener::tweenerWithType(2));
    animation->setOwner(std::static_pointer_cast<TWKGlobeStickOn>(pin));
    addAnimation(animation);
}

void TWKGlobeVC::removePin(const std::shared_ptr<TWKGlobePin>& pin) {
    // Null clears the whole list, so callers holding a pin that may be absent must test it first.
    // Neither path resets connectedServerPin_; that is left to the caller, as in vwa().
    if (!pin) {
        setPinsList({});
        return;
    }
    auto pins = pins_;
    std::erase(pins, pin);
    setPinsList(std::move(pins));
}

float TWKGlobeVC::heightBoostForServer(const TWKProxyServerPtr& server) {
    if (!server) return 0;
    // The boosts are computed for all the store's servers at the first question and then reused
    // while the flag stays set. A change of "proxies" leads to invalidateHeightBoostsForProxies().
    if (!heightBoostsComputed_) {
        heightBoosts_ = TWKGlobeHeightBoosts(*env_.store->proxies());
        heightBoostsComputed_ = true;
    }
    const auto it = heightBoosts_.find(server->UUID().string());
    // A server missing from the computed table gets no boost.
    return it == heightBoosts_.end() ? 0.0f : it->second;
}

// ---- Observations -------------------------------------------------------------------------------------

void TWKGlobeVC::buildUpObservations() {
    // Appearing twice without disappearing must not register everything a second time, or each
    // change would be handled twice.
    if (obsBuilt_) return;
    obsBuilt_ = true;
    observations_ = std::make_unique<ui::ObservationBridge>();
    connect(observations_.get(), &ui::ObservationBridge::changed, this,
            [this](const ui::Change& change) { observedChange(change); });
    // The environment can come without an engine; the globe then follows the store, settings and
    // notifications alone.
    if (env_.engine != nullptr) {
        for (const char* key : {"state", "activeSpec", "standbySpec"}) {
            // The context marks these as engine changes, which observedChange() recognises without
            // looking at the key.
            observations_->observe(env_.engine->observable(), key, 0, kTWKCenterObsCxt);
        }
    }
    observations_->observe(*env_.store, "proxies", 0, "");
    for (const char* key :
         {kTWKPrefsGlobeShowClouds, kTWKPrefsGlobeLightingMode, kTWKPrefsGlobeBGHue, kTWKPrefsGlobeBGSat}) {
        observations_->observe(*env_.defaults, key, 0, "");
    }
    notifications_ = std::make_unique<ui::NotificationBridge>();
    connect(notifications_.get(), &ui::NotificationBridge::posted, this,
            [this](const platform::Notification& n) { observedNotification(n); });
    // The view is given as the object because clicks are posted with the clicked view as theirs,
    // which tells this globe's clicks from another's.
    notifications_->observe(*env_.notifications, std::string(kTWKNotificationClickedGlobeView), view());
    notifications_->observe(*env_.notifications, std::string(kTWKNotificationStartedPingTest), nullptr);
    // The locator announces on the default centre.
    notifications_->observe(platform::NotificationCenter::defaultCenter(),
                            std::string(kQVLocatorLocationUpdatedNotification), env_.locator);
}

void TWKGlobeVC::tearDownObservations() {
    if (!obsBuilt_) return;
    // Destroying the bridges also drops their connections to this controller. Clearing the flag
    // lets the next appearance build new ones.
    observations_.reset();
    notifications_.reset();
    obsBuilt_ = false;
}

void TWKGlobeVC::observedChange(const ui::Change& change) {
    const std::string& key = change.key;
    // The context is tested before the keys, so the three engine keys share one path.
    if (change.context == kTWKCenterObsCxt) {
        centreUpdate();
    } else if (key.ends_with(kTWKPrefsGlobeShowClouds)) {
        const double wanted = env_.defaults->boolForKey(kTWKPrefsGlobeShowClouds) ? 1.0 : 0.0;
        // A write that leaves the setting as it was stops here, so no needless fade starts.
        if (wanted == cloudsAlpha_) return;
        fadeClouds(wanted > 0);
        setNeedsDisplay();
    } else if (key.ends_with(kTWKPrefsGlobeLightingMode)) {
        lightingMode_ = static_cast<int32_t>(env_.defaults->integerForKey(kTWKPrefsGlobeLightingMode));
        if (renderer_) renderer_->setGlobeLightingMode(lightingMode_);
        setNeedsDisplay();
    } else if (key.ends_with(kTWKPrefsGlobeBGHue) || key.ends_with(kTWKPrefsGlobeBGSat)) {
        setNeedsDisplay();
    } else if (key == "proxies") {
        invalidateHeightBoostsForProxies();
    }
}

void TWKGlobeVC::observedNotification(const platform::Notification& n) {
    // One bridge delivers all three notifications, so the name decides the handler. Just the click
    // passes on its user info.
    if (n.name == kTWKNotificationClickedGlobeView) {
        clickedGlobeCoord(n.userInfo);
    } else if (n.name == kTWKNotificationStartedPingTest) {
        startedPingTest();
    } else if (n.name == kQVLocatorLocationUpdatedNotification) {
        locationUpdated();
    }
}
