// The globe controller's drawing of the connection, the user's location and ping tests.
#include "console/TWKConsoleSeams.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyService.hpp"
#include "core/TWKTypes.hpp"
#include "globe/TWKGlobeVC.hpp"
#include "globe/scene/TWKGlobeHeightBoosts.hpp"
#include "globe/scene/TWKRandomCoordNear.hpp"
#include "platform/durations.hpp"
#include "quarvel/QVEasingGeometry.hpp"
#include "ui/Time.hpp"

namespace {

// Turns a server's stored location into the {longitude, latitude} pair the drawing code works in.
// Both a null server and a location that fails the usability test give nullopt, so callers need
// one check before placing anything.
std::optional<float2> usableCoordOf(const TWKProxyServerPtr& server) {
    if (!server) return std::nullopt;
    const TWKSpecLoc loc = server->specLoc();
    if (!TWKGlobeLocationIsUsable(loc)) return std::nullopt;
    return float2{static_cast<float>(loc.x), static_cast<float>(loc.y)};
}

TWKGlobeAnimationOwner ownerOf(const std::shared_ptr<TWKGlobeStickOn>& stickOn) {
    return {TWKGlobeAnimationOwner::Kind::StickOn, stickOn};
}

// Shared by the add and bulge animations. Each clears earlier animations with this ident from its
// arc before queueing its own, so the two do not drive one lifecycle at the same time.
constexpr const char* kKezlineLifecycleIdent = "kezlinelifecycle";

}  // namespace

// A missing spec and a spec without a URL both end as null, which serverOfService accepts, so the
// two calls can be chained unchecked.
TWKProxyServicePtr TWKGlobeVC::serviceOfSpec(const TWKNetworkStateDescriptionPtr& spec) const {
    if (!spec || !spec->proxyURL()) return nullptr;
    return env_.store->proxyServiceWithURL(*spec->proxyURL());
}

// The parent identifier is looked up in the store first; the service's own parent() is the
// fallback when there is no identifier or the store has no server under it.
TWKProxyServerPtr TWKGlobeVC::serverOfService(const TWKProxyServicePtr& service) const {
    if (!service) return nullptr;
    if (const std::optional<std::string> parent = service->parentIdentifier()) {
        if (TWKProxyServerPtr server = env_.store->proxyWithUniqueIdentifier(*parent)) return server;
    }
    return service->parent();
}

// Besides the server, reports the lifecycle its arc should rest at: 1 with no server, -1 in state
// 1, 0 in states 0, 2 and 3. State 1 reads the standby spec and those others the active one; a
// different state leaves the spec null and so ends with no server.
TWKProxyServerPtr TWKGlobeVC::connectionServer(float* wantedLifecycle) const {
    *wantedLifecycle = 1;
    if (env_.engine == nullptr) return nullptr;
    const int32_t state = env_.engine->state();
    TWKNetworkStateDescriptionPtr spec;
    if (state == 1) {
        spec = env_.engine->standbySpec();
    } else if (state == 0 || state == 2 || state == 3) {
        spec = env_.engine->activeSpec();
    }
    TWKProxyServerPtr server = serverOfService(serviceOfSpec(spec));
    if (server) *wantedLifecycle = state == 1 ? -1.0f : 0.0f;
    return server;
}

// Brings arc, pin and camera into line with the engine. A changed server first retires the old
// arc, then a placeable server without an arc gets a new one, and last the arc is bulged if the
// connection calls for it. The order matters: the middle step runs only once
// activeConnectionKezline_ has been reset.
void TWKGlobeVC::centreUpdate() {
    hideConsolePopover();
    float wanted = 1;
    const TWKProxyServerPtr server = connectionServer(&wanted);
    if (server != activeKezlineServer_) {
        if (activeConnectionKezline_) {
            // Without a stored location the camera stays put, but the old arc is still removed
            // below.
            if (const std::optional<float2> home = storedLocation()) {
                animateToCoordWithSpeed(TWKRandomCoordNear(*home, env_.random, env_.randomScalar),
                                        platform::dur::TWKGlobeVCFlightSpeed.seconds);
            }
            animateKezlineRemove(activeConnectionKezline_);
            activeConnectionKezline_.reset();
        }
        activeKezlineServer_ = server;
    }
    // A server that cannot be placed gets no arc, pin or flight; it still counts as the arc's server.
    const std::optional<float2> target = usableCoordOf(server);
    // Tests for a missing arc, not for a changed server, so a server that could not be placed
    // earlier gets its arc on a later call once its location is usable.
    if (target && !activeConnectionKezline_) {
        const float2 origin = storedLocation().value_or(shownCoord_);
        std::shared_ptr<TWKGlobeKezline> kezline = animateKezlineAddFromCoord(origin, *target);
        if (connectedServerPin_) {
            removePin(connectedServerPin_);
            connectedServerPin_.reset();
        }
        addConnectionPinForServer(server, true);
        animateToCoordWithSpeed(QVTweenGlobeCoords(origin, *target, 0.8f), platform::dur::TWKGlobeVCFlightSpeed.seconds);
        activeConnectionKezline_ = kezline;
        // Matches the value at which animateKezlineAdd leaves the arc, -1.
        activeKezlineLifecycleTarget_ = -1;
    }
    // In state 1 wanted is -1 and the arc rests flat at the end of its add animation; in state 2
    // wanted is 0 and it bulges. If the arc was added in this same call, the bulge replaces the
    // add animation just queued.
    if (activeConnectionKezline_ && wanted == 0 && wanted != activeKezlineLifecycleTarget_) {
        animateKezlineBulge(activeConnectionKezline_);
    }
    setNeedsDisplay();
}

// An arc's ends are given at construction, so a moved home means a new arc: it runs from the new
// location to the old arc's far end while the old one animates away.
void TWKGlobeVC::locationUpdated() {
    updateSelfBeam();
    if (!activeConnectionKezline_) return;
    // Without a stored location there is nothing to anchor at: the arc stays as it is.
    const std::optional<float2> home = storedLocation();
    if (!home) return;
    auto kezline = std::make_shared<TWKGlobeKezline>(*home, activeConnectionKezline_->lonLat1());
    animateKezlineRemove(activeConnectionKezline_);
    animateKezlineAdd(kezline);
    activeConnectionKezline_ = kezline;
    setNeedsDisplay();
}

void TWKGlobeVC::updateSelfBeam() {
    // Iterates over a copy because animateBeamRemove replaces beams_ on each pass, which would
    // invalidate iterators into the member.
    for (const auto& beam : std::vector(beams_)) animateBeamRemove(beam);
    if (const std::optional<float2> home = storedLocation()) animateBeamAddAtCoord(*home);
}

void TWKGlobeVC::animateBeamAddAtCoord(float2 coord) {
    auto beam = std::make_shared<TWKGlobeBeam>();
    beam->setLonLat(coord);
    beam->setBaseRadius(0.01f);
    beam->setTopRadius(0.01f);
    beam->setHeight(0.16f);
    animateBeamAdd(beam);
}

// The list is copied, changed and handed to setBeamsList as a whole instead of editing beams_ in
// place; the other list changes here follow the same pattern.
void TWKGlobeVC::animateBeamAdd(const std::shared_ptr<TWKGlobeBeam>& beam) {
    auto beams = beams_;
    beams.push_back(beam);
    setBeamsList(std::move(beams));
    auto animation = std::make_shared<TWKGlobeAnimation>(
        TWKGlobeAnimationKeysAndValues{{"lifecycle", {0.0, 1.0}}, {"height", {0.0, 0.22}}}, -1,
        platform::dur::TWKGlobeVCBeamAdd.seconds);
    animation->setTweener(TWKGlobeAnimationTweener::tweenerWithType(2));
    animation->setOwner(std::static_pointer_cast<TWKGlobeStickOn>(beam));
    addAnimation(animation);
}

// The beam leaves the list at once, with no animation queued. Null means every beam.
void TWKGlobeVC::animateBeamRemove(const std::shared_ptr<TWKGlobeBeam>& beam) {
    if (!beam) {
        setBeamsList({});
        return;
    }
    auto beams = beams_;
    std::erase(beams, beam);
    setBeamsList(std::move(beams));
}

// Grows an arc from lifecycle -2 to -1. The time rises with its length: a dist() of 1 takes 1 * 3
// + 0.3 = 3.3 seconds, and the 0.3 keeps very short arcs from finishing instantly.
void TWKGlobeVC::animateKezlineAdd(const std::shared_ptr<TWKGlobeKezline>& kezline) {
    auto animation = std::make_shared<TWKGlobeAnimation>(TWKGlobeAnimationKeysAndValues{{"lifecycle", {-2.0, -1.0}}},
                                                         -1, static_cast<double>(kezline->dist()) * 3 + 0.3);
    animation->setTweener(TWKGlobeAnimationTweener::tweenerWithType(2));
    animation->setOwner(std::static_pointer_cast<TWKGlobeStickOn>(kezline));
    animation->setIdent(kKezlineLifecycleIdent);
    auto kezlines = kezlines_;
    kezlines.push_back(kezline);
    setKezlinesList(std::move(kezlines));
    const TWKGlobeAnimationOwner owner = ownerOf(kezline);
    // Must come before addAnimation: the new animation has the same owner and ident and would be
    // cleared along with the old ones.
    removeAnimationsWithOwner(&owner, kKezlineLifecycleIdent);
    addAnimation(animation);
}

std::shared_ptr<TWKGlobeKezline> TWKGlobeVC::animateKezlineAddFromCoord(float2 from, float2 to) {
    auto kezline = std::make_shared<TWKGlobeKezline>(from, to);
    animateKezlineAdd(kezline);
    return kezline;
}

// Starts from the arc's current lifecycle, not a fixed -1, so an arc interrupted while still
// growing moves on to 0 without a jump.
void TWKGlobeVC::animateKezlineBulge(const std::shared_ptr<TWKGlobeKezline>& kezline) {
    auto animation = std::make_shared<TWKGlobeAnimation>(
        TWKGlobeAnimationKeysAndValues{{"lifecycle", {static_cast<double>(kezline->lifecycle()), 0.0}}}, -1,
        platform::dur::TWKGlobeVCKezlineBulge.seconds);
    animation->setTweener(TWKGlobeAnimationTweener::tweenerWithType(0));
    animation->setOwner(std::static_pointer_cast<TWKGlobeStickOn>(kezline));
    animation->setIdent(kKezlineLifecycleIdent);
    const TWKGlobeAnimationOwner owner = ownerOf(kezline);
    removeAnimationsWithOwner(&owner, kKezlineLifecycleIdent);
    addAnimation(animation);
}

// Runs the arc on to lifecycle 1 and drops it from the list only when the animation completes, so
// it stays in kezlines_ meanwhile. Twice as quick per unit of length as adding: a dist() of 1
// takes 1.8 seconds. Null empties the list at once.
void TWKGlobeVC::animateKezlineRemove(const std::shared_ptr<TWKGlobeKezline>& kezline) {
    if (!kezline) {
        setKezlinesList({});
        return;
    }
    // The completion may run after the controller is gone, so it holds a weak token and tests it
    // before touching members through this. The arc is held weakly too, so the callback does not
    // keep it alive.
    std::weak_ptr<int> alive = liveness_;
    std::weak_ptr<TWKGlobeKezline> weakLine = kezline;
    TWKGlobeAnimationCompletion done = [this, alive, weakLine](platform::ErrorPtr) {
        const std::shared_ptr<TWKGlobeKezline> line = weakLine.lock();
        if (!alive.lock() || !line) return;
        auto kezlines = kezlines_;
        std::erase(kezlines, line);
        setKezlinesList(std::move(kezlines));
    };
    std::map<std::string, std::any> properties{{std::string(kTWKGlobeAnimationCBKey), std::move(done)}};
    auto animation = std::make_shared<TWKGlobeAnimation>(
        TWKGlobeAnimationKeysAndValues{{"lifecycle", {static_cast<double>(kezline->lifecycle()), 1.0}}}, -1,
        static_cast<double>(kezline->dist()) * 1.5 + 0.3, std::move(properties));
    animation->setTweener(TWKGlobeAnimationTweener::tweenerWithType(2));
    animation->setOwner(std::static_pointer_cast<TWKGlobeStickOn>(kezline));
    addAnimation(animation);
}

// Draws a faint arc to each placeable server, then bulges and removes them on two timers. The arcs
// start at the server in use when its service is OpenVPN, otherwise at the stored location; with
// neither, nothing is drawn.
void TWKGlobeVC::startedPingTest() {
    std::optional<float2> origin;
    if (env_.engine != nullptr) {
        const TWKNetworkStateDescriptionPtr spec = env_.engine->activeSpec();
        const TWKProxyServicePtr proxy = serviceOfSpec(spec);
        if (proxy && proxy->serviceType() == TWKServiceTypeOpenVPN) origin = usableCoordOf(serverOfService(proxy));
    }
    if (!origin) origin = storedLocation();
    if (!origin) return;
    std::vector<std::shared_ptr<TWKGlobeKezline>> arcs;
    for (const TWKProxyServerPtr& server : env_.store->orderedProxiesOfTypeMask(1)) {
        const std::optional<float2> target = usableCoordOf(server);
        if (!target) continue;
        std::shared_ptr<TWKGlobeKezline> arc = animateKezlineAddFromCoord(*origin, *target);
        arc->setPointSizeMultiplier(0.8);
        arc->setPointAlphaMultiplier(0.2);
        arcs.push_back(std::move(arc));
    }
    // Both timers capture the list by value, so they act on exactly these arcs and keep them alive
    // until the removal has started. The connection's own arc is not touched.
    ui::singleShot(this, platform::dur::TWKGlobeVCPingBulgeDelay, [this, arcs] {
        for (const auto& arc : arcs) animateKezlineBulge(arc);
    });
    ui::singleShot(this, platform::dur::TWKGlobeVCPingRemoveDelay, [this, arcs] {
        for (const auto& arc : arcs) animateKezlineRemove(arc);
    });
    setNeedsDisplay();
}
