// The globe controller's camera, animation loop and input.
#include <QtGui/QMouseEvent>
#include <QtGui/QNativeGestureEvent>
#include <QtWidgets/QApplication>

#include <algorithm>
#include <cmath>

#include "console/TWKConsolePrefs.hpp"
#include "globe/TWKGlobeVC.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "quarvel/QVEasingGeometry.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Time.hpp"

namespace {

constexpr int32_t kLevelDebug = 1;
constexpr int32_t kLevelError = 8;

// Places where the camera zooms in, so that small countries close together stay apart.
struct HotSpot {
    // Longitude and latitude in degrees, as in shownCoord_.
    float2 centre;
    // At this angle from the centre or farther the spot has no effect; it must exceed inner, as
    // setShownCoord divides by their difference.
    double outer;
    // At this angle or nearer the zoom gets its full boost.
    double inner;
    // The zoom factor at full effect; 1 would change nothing.
    double multiplier;
};
constexpr HotSpot kHotSpots[] = {{{6, 44}, 0.6, 0.2, 1.5}};

template <class T>
const T* valueAs(const TWKGlobeAnimationValues& values, const std::string& key) {
    const auto it = values.find(key);
    return it == values.end() ? nullptr : std::get_if<T>(&it->second);
}

}  // namespace

// ---- Camera -------------------------------------------------------------------------------------------

void TWKGlobeVC::setShownCoord(float2 coord) {
    // The camera's orientation is not touched here: updateCamera reads the coordinate at the next
    // frame. Only the zoom multiplier is passed on at once.
    shownCoord_ = coord;
    for (const HotSpot& spot : kHotSpots) {
        const double a = TWKGreatCircleAngle(coord, spot.centre);
        // Written as a negation so that a NaN angle skips the spot too.
        if (!(a < spot.outer)) continue;
        // Runs from 0 at the outer angle to 1 at the inner one. For the spot above, an angle of
        // 0.4 gives 1 - 0.2 / 0.4 = 0.5, and 0.1 gives 1.25, which is clamped to 1.
        const double x = std::clamp(1.0 - (a - spot.inner) / (spot.outer - spot.inner), 0.0, 1.0);
        camera_->setZoomMultiplier(static_cast<float>(1.0 + (spot.multiplier - 1.0) * QVSmooth(0, 1, x)));
    }
}

void TWKGlobeVC::setViewModeShift(double shift) {
    // An unchanged shift does not rebuild the camera parameters; whoever needs that calls
    // updateAdditionalCameraParamsBasedOnViewModeShift directly.
    if (shift == viewModeShift_) return;
    viewModeShift_ = shift;
    updateAdditionalCameraParamsBasedOnViewModeShift();
}

void TWKGlobeVC::updateAdditionalCameraParamsBasedOnViewModeShift() {
    // With the globe switched off in the settings the shift is still stored, but the camera
    // parameters stay as they were.
    if (!env_.defaults->boolForKey(kTWKPrefsKeyConsoleShowGlobe)) return;
    // The tilt about the x axis goes from -0.4 at shift 0 to none at shift 1; a shift of 0.5 gives
    // -0.2.
    const float4 q = quaternion_slerp(quaternion_from_axis_angle(float3{1, 0, 0}, -0.4f),
                                      quaternion_from_axis_angle(float3{1, 0, 0}, 0.0f),
                                      static_cast<float>(viewModeShift_));
    // Replaces the whole map, so entries set earlier through setAdditionalCameraParams are
    // dropped.
    additionalCameraParams_ = {
        {"cameraOrientation1", {q.x, q.y, q.z, q.w}},
        {"postShift1", {0, 0, 0}},
        {"projectionShift", {0, -0.19, 0}},
    };
}

// Applies the shown coordinate and then the additional parameters by name. As runForTime calls
// this after the animations, an entry in the map overrides what a camera animation has just set
// for the same property, such as postShift1.
void TWKGlobeVC::updateCamera() {
    camera_->setInnerOrientation(TWKGlobeInnerOrientationForCoord(shownCoord_));
    for (const auto& [name, v] : additionalCameraParams_) {
        const auto f = [&](std::size_t i) { return static_cast<float>(v[i]); };
        // f reads without a bounds check, so each branch tests the size first. A known name with
        // too few values falls through to the log; surplus values are ignored.
        const bool three = v.size() >= 3, four = v.size() >= 4;
        if (name == "postShift0" && three) {
            camera_->setPostShift0({f(0), f(1), f(2)});
        } else if (name == "postShift1" && three) {
            camera_->setPostShift1({f(0), f(1), f(2)});
        } else if (name == "postShift2" && three) {
            camera_->setPostShift2({f(0), f(1), f(2)});
        } else if (name == "projectionShift" && three) {
            camera_->setProjectionShift({f(0), f(1), f(2)});
        } else if (name == "cameraOrientation" && four) {
            camera_->setCameraOrientation({f(0), f(1), f(2), f(3)});
        } else if (name == "cameraOrientation1" && four) {
            camera_->setCameraOrientation1({f(0), f(1), f(2), f(3)});
        } else {
            QVLog(kLevelError, "Unhandled key in {}: {}", description(), name);
        }
    }
}

// ---- Animations ---------------------------------------------------------------------------------------

TWKGlobeAnimationOwner TWKGlobeVC::controllerOwner() const {
    // The same token that setControllerOwner gets for the controller's own animations, so owners
    // compare equal. It expires with the controller.
    return {TWKGlobeAnimationOwner::Kind::Controller, std::shared_ptr<const void>(liveness_)};
}

// The order matters: frameTime_ is what runAnimations samples at, and updateCamera must come after
// it so that the frame shows the coordinate and shift just animated.
void TWKGlobeVC::runForTime(double time) {
    if (lastTime_ == 0) lastTime_ = time;
    frameTime_ = time;
    runAnimations();
    updateCamera();
    lastTime_ = time;
}

// Samples each animation at frameTime_, hands the values to its owner by key, then takes the
// finished and cancelled ones off the list and runs their completions. Keys that an owner does not
// know, or values of the wrong type, are logged and otherwise ignored.
void TWKGlobeVC::runAnimations() {
    std::vector<std::shared_ptr<TWKGlobeAnimation>> finished;
    // The loop walks a copy, because applying values calls out to other objects and setters; a
    // change to animations_ meanwhile cannot invalidate the iteration.
    const auto list = animations_;
    for (const auto& animation : list) {
        bool done = false;
        // A cancelled animation is not sampled again, so it cannot overwrite values of the one
        // that replaced it.
        if (animation->cancelled()) {
            finished.push_back(animation);
            continue;
        }
        const std::optional<TWKGlobeAnimationValues> values = animation->keysAndValuesForTime(frameTime_, &done);
        const TWKGlobeAnimationOwner& owner = animation->owner();
        const std::shared_ptr<const void> ref = owner.ref.lock();
        // When the owner is gone nothing is applied, yet done still counts, so the animation
        // leaves the list at its end and its completion runs.
        if (ref && values) {
            switch (owner.kind) {
                case TWKGlobeAnimationOwner::Kind::StickOn: {
                    // The reference is untyped, so the owner's kind must tell the truth: the
                    // address has to come from a TWKGlobeStickOn pointer, since a cast from void
                    // adjusts nothing.
                    auto* stickOn = static_cast<TWKGlobeStickOn*>(const_cast<void*>(ref.get()));
                    for (const auto& [key, value] : *values) {
                        const double* number = std::get_if<double>(&value);
                        if ((key != "lifecycle" && key != "height") || number == nullptr ||
                            !stickOn->setAnimatedFloat(key, static_cast<float>(*number))) {
                            QVLog(kLevelError, "Unhandled animation key {}", key);
                        }
                    }
                    break;
                }
                case TWKGlobeAnimationOwner::Kind::Controller:
                    for (const auto& [key, value] : *values) {
                        if (const float2* c = key == "shownCoord" ? std::get_if<float2>(&value) : nullptr) {
                            setShownCoord(*c);
                        } else if (const double* d = std::get_if<double>(&value); d && key == "cloudsAlpha") {
                            cloudsAlpha_ = *d;
                            if (renderer_) renderer_->setCloudsAlpha(*d);
                        } else if (d && key == "viewModeShift") {
                            // This rebuilds additionalCameraParams_, which updateCamera applies
                            // later in the same frame.
                            setViewModeShift(*d);
                        } else if (d && key == "warpInTime") {
                            setWarpInTime(*d);
                        } else {
                            QVLog(kLevelError, "Unhandled animation key {}", key);
                        }
                    }
                    break;
                case TWKGlobeAnimationOwner::Kind::Camera:
                    for (const auto& [key, value] : *values) {
                        if (const double* d = key == "zoom" ? std::get_if<double>(&value) : nullptr) {
                            camera_->setZoom(static_cast<float>(*d));
                        } else if (const float3* v = std::get_if<float3>(&value); v && key == "postShift0") {
                            camera_->setPostShift0(*v);
                        } else if (v && key == "postShift1") {
                            camera_->setPostShift1(*v);
                        } else {
                            QVLog(kLevelError, "Unhandled animation key {}", key);
                        }
                    }
                    break;
                case TWKGlobeAnimationOwner::Kind::Other:
                case TWKGlobeAnimationOwner::Kind::None:
                    QVLog(kLevelError, "Unhandled animation owner {}", fmt::ptr(ref.get()));
                    // Ends the animation at once; otherwise it would log the same error at each
                    // frame until its time was up.
                    done = true;
                    break;
            }
        }
        if (done) finished.push_back(animation);
    }
    if (finished.empty()) return;
    // Starts from the current list and not from the copy, so that animations added or removed
    // during the loop are respected.
    auto remaining = animations_;
    std::erase_if(remaining, [&](const std::shared_ptr<TWKGlobeAnimation>& a) {
        return std::find(finished.begin(), finished.end(), a) != finished.end();
    });
    // The list is replaced before the completions run. A completion may add a follow-up animation,
    // which a later replacement would throw away.
    setAnimations(std::move(remaining));
    for (const auto& animation : finished) {
        // Cancelled animations get the same null argument as those that ran to their end, so a
        // completion cannot tell the two apart by it.
        if (TWKGlobeAnimationCompletion cb = animation->completion()) cb(nullptr);
    }
}

// The list changes at once, the ticker only in a later turn of the main queue. Each queued update
// looks at the list as it is by then, so when the last animation ends and its completion adds
// another, the ticker is not stopped in between.
void TWKGlobeVC::setAnimations(std::vector<std::shared_ptr<TWKGlobeAnimation>> animations) {
    animations_ = std::move(animations);
    // The queued call may outlive the controller; the token is tested before this is used.
    std::weak_ptr<int> alive = liveness_;
    platform::dispatch::mainQueue()->async([this, alive] {
        if (alive.lock()) updateStateOfAnimation();
    });
}

void TWKGlobeVC::updateStateOfAnimation() {
    if (!animations_.empty()) {
        if (!frameTicker_->isActive()) frameTicker_->start();
    } else {
        frameTicker_->stop();
    }
}

// Panning and zooming ask this to decide whether they must request a repaint themselves.
bool TWKGlobeVC::drawsContinuously() const { return frameTicker_->isActive(); }

// Unlike appendCancellingSameIdent, this leaves running animations of the same ident alone. If two
// drive the same key, the later one in the list wins each frame.
void TWKGlobeVC::addAnimation(const std::shared_ptr<TWKGlobeAnimation>& animation) {
    auto list = animations_;
    list.push_back(animation);
    setAnimations(std::move(list));
}

void TWKGlobeVC::addAnimation(const TWKGlobeAnimationRequest& request) {
    auto animation = std::make_shared<TWKGlobeAnimation>(
        TWKGlobeAnimationKeysAndValues{{request.key, {request.from, request.to}}}, request.startTime, request.duration);
    animation->setTweener(TWKGlobeAnimationTweener::tweenerWithType(request.easingCurve));
    animation->setIdent(request.identifier);
    // The controller is the owner, so the request's key must be one that runAnimations handles for
    // that kind.
    animation->setControllerOwner(liveness_);
    addAnimation(animation);
}

std::vector<std::shared_ptr<TWKGlobeAnimation>> TWKGlobeVC::removeAnimationsWithOwner(
    const TWKGlobeAnimationOwner* owner, std::optional<std::string> ident) {
    std::vector<std::shared_ptr<TWKGlobeAnimation>> removed, kept;
    for (const auto& animation : animations_) {
        const bool ownerMatches = owner == nullptr || animation->owner() == *owner;
        const bool identMatches = !ident || animation->ident() == ident;
        (ownerMatches && identMatches ? removed : kept).push_back(animation);
    }
    // Without a match the list and the ticker are left alone.
    if (!removed.empty()) setAnimations(std::move(kept));
    return removed;
}

void TWKGlobeVC::removeAnimations(std::string_view identifier) {
    // Restricts the removal to the controller's own animations; one with the same ident on a pin
    // or the camera keeps running.
    const TWKGlobeAnimationOwner owner = controllerOwner();
    removeAnimationsWithOwner(&owner, std::string(identifier));
}

void TWKGlobeVC::appendCancellingSameIdent(const std::shared_ptr<TWKGlobeAnimation>& animation) {
    auto list = animations_;
    for (const auto& running : list) {
        // Only marks them. The next runAnimations drops them and runs their completions, so the
        // new animation must have its ident set before it comes here.
        if (running->ident() == animation->ident()) running->cancel();
    }
    list.push_back(animation);
    setAnimations(std::move(list));
}

void TWKGlobeVC::animateToCoord(float2 target, double duration, TWKGlobeAnimationCompletion cb) {
    const float2 from = QVNormalizeGlobeCoord(shownCoord_);
    float2 to = QVNormalizeGlobeCoord(target);
    // Picks the shorter way round in longitude. From 170 to -170 the direct way is 340, but -170 +
    // 360 = 190 is only 20 away, so the globe turns to 190. The shown longitude may thus leave the
    // normalised range during the turn; the next call normalises its start again.
    const float direct = std::fabs(to.x - from.x);
    if (std::fabs(to.x + 360.0f - from.x) < direct) {
        to.x += 360.0f;
    } else if (std::fabs(to.x - 360.0f - from.x) < direct) {
        to.x -= 360.0f;
    }
    QVLog(kLevelDebug, "Animating globe: {:f} {:f} to {:f} {:f}", from.x, from.y, to.x, to.y);
    std::map<std::string, std::any> properties;
    if (cb) properties[std::string(kTWKGlobeAnimationCBKey)] = std::move(cb);
    auto animation = std::make_shared<TWKGlobeAnimation>(TWKGlobeAnimationKeysAndValues{{"shownCoord", {from, to}}}, -1,
                                                         duration, std::move(properties));
    animation->setControllerOwner(liveness_);
    // The shared ident makes a new turn cancel the one in progress.
    animation->setIdent("globeRot");
    animation->setTweener(TWKGlobeAnimationTweener::tweenerWithType(4));
    appendCancellingSameIdent(animation);
}

void TWKGlobeVC::animateToCoordWithSpeed(float2 target, double speed, TWKGlobeAnimationCompletion cb) {
    // A larger speed makes the turn slower, as it multiplies the duration: speed 2 over an angle
    // of 0.7 takes 2 × (0.7 + 0.3) = 2. The 0.3 keeps very short turns from being abrupt.
    animateToCoord(target, speed * (TWKGreatCircleAngle(shownCoord_, target) + 0.3), std::move(cb));
}

void TWKGlobeVC::fadeClouds(bool fadeIn) {
    auto animation = std::make_shared<TWKGlobeAnimation>(
        TWKGlobeAnimationKeysAndValues{{"cloudsAlpha", {cloudsAlpha_, fadeIn ? 1.0 : 0.0}}}, ui::now(),
        platform::dur::TWKGlobeVCCloudsFade.seconds);
    animation->setControllerOwner(liveness_);
    animation->setIdent("cloudsAlpha");
    animation->setTweener(TWKGlobeAnimationTweener::tweenerWithType(4));
    appendCancellingSameIdent(animation);
}

// ---- Input --------------------------------------------------------------------------------------------

void TWKGlobeVC::panGlobeIn(TWKGlobeView* globe, float2 by) {
    float2 c{shownCoord_.x - by.x, shownCoord_.y + by.y};
    // Keeps a drag away from the poles: latitude 85 moved by 10 stops at 88. The limit applies to
    // panning only; animations may go beyond it.
    c.y = std::clamp(c.y, -30.0f, 88.0f);
    setShownCoord(QVNormalizeGlobeCoord(c));
    // While the ticker runs, frames come anyway. The view is null when handleGlobePan is called
    // before it is loaded.
    if (globe != nullptr && !drawsContinuously()) globe->update();
}

void TWKGlobeVC::zoomGlobeIn(TWKGlobeView* globe, double deltaY) {
    const double z = camera_->zoom();
    // Equals 1 / (1 / z + deltaY × 0.005), so equal deltas are equal steps in the reciprocal of
    // the zoom. A delta of 20 takes zoom 1 to about 0.91 and zoom 2 to about 1.67; negative deltas
    // zoom in.
    double zoom = z / (deltaY * z * 0.005 + 1.0);
    // Below the least (a NaN or a flipped sign included) is the least; otherwise at most the greatest.
    zoom = zoom >= 0.45 ? std::min(zoom, 2.2) : 0.45;
    camera_->setZoom(static_cast<float>(zoom));
    if (globe != nullptr && !drawsContinuously()) globe->update();
}

void TWKGlobeVC::handleGlobePan(QPointF velocity) {
    hideConsolePopover();
    const double z = camera_->zoom();
    // Dividing by the zoom makes a close-up globe turn more slowly: 100 points per second to the
    // right lowers the longitude by 1 at zoom 1 and by 0.5 at zoom 2. The y sign is flipped, so an
    // upward drag lowers the latitude.
    panGlobeIn(isViewLoaded() ? globeViewWidget() : nullptr,
               {static_cast<float>(velocity.x() * 0.01 / z), static_cast<float>(velocity.y() * -0.01 / z)});
}

void TWKGlobeVC::cancelPress() {
    press_.reset();
    // Deleting the token drops the pending long press. The QPointer clears itself, so a repeated
    // call deletes null, which does nothing.
    delete longPressToken_.data();
}

bool TWKGlobeVC::eventFilter(QObject* watched, QEvent* event) {
    // The base class alone decides whether the event is filtered out; handleMouse sees it either
    // way and its result is not passed on.
    const bool handled = ui::ViewController::eventFilter(watched, event);
    if (isViewLoaded() && watched == view()) handleMouse(event);
    return handled;
}

bool TWKGlobeVC::handleMouse(QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease &&
        type != QEvent::NativeGesture) {
        return false;
    }
    TWKGlobeView* globe = globeViewWidget();
    switch (type) {
        case QEvent::MouseButtonPress: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (e->button() != Qt::LeftButton) return false;
            // Clears what an unfinished press left behind, so its long press cannot fire for this
            // one.
            cancelPress();
            const QPointF liv = globe->locInView(e->position());
            // The view takes the press only where the globe shows something.
            if (pickForLocInView(liv) == 0) return false;
            // The start stays in Qt's coordinates for the drag distance; the other point is in the
            // view's y-up coordinates for picking and panning.
            press_ = Press{e->position(), liv, ui::now()};
            auto* token = new QObject(this);
            longPressToken_ = token;
            ui::singleShot(token, platform::dur::TWKGlobeVCLongPress, [this] {
                if (!press_ || press_->panning || press_->longPressed) return;
                // Set before the handler, so that the release that follows does not count as a tap
                // as well.
                press_->longPressed = true;
                handleGlobeLongPress(press_->lastLIV);
            });
            return true;
        }
        case QEvent::MouseMove: {
            auto* e = static_cast<QMouseEvent*>(event);
            // A move event carries no single button, so the set of held buttons is asked.
            if (!press_ || !(e->buttons() & Qt::LeftButton)) return false;
            const QPointF liv = globe->locInView(e->position());
            const double now = ui::now();
            if (!press_->panning) {
                // Returning here leaves lastLIV at the press point, which is where a long press is
                // then reported.
                if ((e->position() - press_->startQt).manhattanLength() < QApplication::startDragDistance()) return true;
                // The move that crosses the threshold only starts the pan. The globe turns from
                // the next one on, so it does not jump by the distance already covered.
                press_->panning = true;
                delete longPressToken_.data();
            } else {
                // Events can arrive almost together; the floor avoids a division by zero and wild
                // velocities. Two points within no time count as 2 × 240 = 480 points per second.
                const double dt = std::max(now - press_->lastTime, 1.0 / 240.0);
                handleGlobePan((liv - press_->lastLIV) / dt);
            }
            press_->lastLIV = liv;
            press_->lastTime = now;
            return true;
        }
        case QEvent::MouseButtonRelease: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (e->button() != Qt::LeftButton || !press_) return false;
            // Copied because cancelPress resets press_, and cleared before the tap handler so that
            // it starts with no press pending.
            const Press ended = *press_;
            cancelPress();
            if (!ended.panning && !ended.longPressed) handleGlobeTap(globe->locInView(e->position()));
            return true;
        }
        case QEvent::NativeGesture: {
            auto* e = static_cast<QNativeGestureEvent*>(event);
            if (e->gestureType() == Qt::BeginNativeGesture) {
                pinchSum_ = 0;
            } else if (e->gestureType() == Qt::ZoomNativeGesture) {
                // Qt delivers deltas; the recogniser's magnification is their sum since the start.
                pinchSum_ += e->value();
                // Each event applies the whole sum so far, not just its delta: two deltas of 0.1
                // pass -0.4 and then -0.8. Spreading the fingers gives a negative value, which
                // zooms in.
                zoomGlobeIn(globe, -4.0 * pinchSum_);
            }
            return true;
        }
        default:
            return false;
    }
}
