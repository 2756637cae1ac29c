/*
 * Computes the eased values of a keyed animation at a given time. keysAndValuesForTime turns the
 * time into progress from 0 to 1, bends it through the tweener if one is set, and mixes each from
 * and to value by the rule of its key's family. Shared tweeners come from one process-wide table,
 * which is why the Bezier kind guards its scaler with a mutex. The first evaluation may write the
 * start time, so for an animation created with a negative start, startTime and endTime mean
 * something only after it.
 */
#include "globe/scene/TWKGlobeAnimation.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <mutex>

#include "globe/scene/TWKGlobeCamera.hpp"
#include "globe/scene/TWKGlobeScene.hpp"
#include "quarvel/QVBezierPath.hpp"
#include "quarvel/QVEasingGeometry.hpp"
#include "quarvel/QVLog.hpp"

// ---- Tweeners -----------------------------------------------------------------------------------------

double TWKGlobeAnimationTweener::valueForT(double t) const {
    QVLog(8, "Invalid superclass invocation of [TWKGlobeAnimationTweener valueForT:]");
    return t;
}

std::shared_ptr<QVBezierScaler> TWKGlobeAnimationTweenerBezier::scaler() const {
    std::lock_guard lock(mutex_);
    return scaler_;
}

void TWKGlobeAnimationTweenerBezier::setScaler(std::shared_ptr<QVBezierScaler> scaler) {
    std::lock_guard lock(mutex_);
    scaler_ = std::move(scaler);
}

double TWKGlobeAnimationTweenerBezier::valueForT(double t) const {
    // Held across the evaluation: the scaler builds its table on first use and is not thread-safe.
    std::lock_guard lock(mutex_);
    if (!scaler_) return t;
    return scaler_->scaledYForX(t);
}

double TWKGlobeAnimationTweenerSuperSmooth::valueForT(double t) const { return QVSuperSmooth(0, 1, t); }

namespace {

// The closed region under the curve from (0, 0) to (1, 1) with control points c1 and c2, down to y = -1.
std::shared_ptr<const TWKGlobeAnimationTweener> bezierTweener(double c1x, double c1y, double c2x, double c2y) {
    auto path = std::make_shared<QVBezierPath>();
    path->moveTo(0, -1);
    path->lineTo(0, 0);
    path->curveTo(c1x, c1y, c2x, c2y, 1, 1);
    path->lineTo(1, -1);
    path->closePath();
    return std::make_shared<TWKGlobeAnimationTweenerBezier>(
        std::make_shared<QVBezierScaler>(std::shared_ptr<const QVBezierPath>(std::move(path))));
}

}  // namespace

std::shared_ptr<const TWKGlobeAnimationTweener> TWKGlobeAnimationTweener::tweenerWithType(int type) {
    static std::once_flag once;
    static std::array<std::shared_ptr<const TWKGlobeAnimationTweener>, 6> table;
    // Callers that arrive during the build wait for it; afterwards the table is only read, so
    // lookups need no lock.
    std::call_once(once, [] {
        // Control points at thirds along the diagonal make the curve the straight line y = x.
        table[0] = bezierTweener(1.0 / 3.0, 1.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0);
        table[1] = bezierTweener(0.5, 0, 1, 1);
        table[2] = bezierTweener(0, 0.5, 1, 1);
        table[3] = bezierTweener(0.4, 0, 0.6, 1);
        table[4] = std::make_shared<TWKGlobeAnimationTweenerSuperSmooth>();
        table[5] = bezierTweener(0.2, 0, 0.45, 1);
    });
    // The range is checked on the signed value, since a negative type cast to size_t would become
    // a huge index.
    if (type < 0 || type >= static_cast<int>(table.size())) return nullptr;
    return table[static_cast<std::size_t>(type)];
}

// ---- TWKGlobeAnimation --------------------------------------------------------------------------------

namespace {

// A key's family fixes both the type its two values must hold and how they are mixed.
enum class Family { Unknown, Vector3, Quaternion, Coordinate, Translate, Scalar };

Family familyOfKey(std::string_view key) {
    if (key == "upVector" || key == "postShift0" || key == "postShift1" || key == "postShift2") {
        return Family::Vector3;
    }
    // The two orientation names match anywhere inside the key, so longer keys that contain them
    // count as quaternions too. The other keys must match exactly.
    if (key == "quat" || key.find("cameraOrientation") != std::string_view::npos ||
        key.find("innerOrientation") != std::string_view::npos) {
        return Family::Quaternion;
    }
    if (key == "lookAtLatLon" || key == "shownCoord") return Family::Coordinate;
    if (key == "translate") return Family::Translate;
    for (std::string_view scalar : {"distanceFromSurface", "lifecycle", "height", "fract", "warpInTime", "zoom",
                                    "strafe", "cloudsAlpha", "viewModeShift"}) {
        if (key == scalar) return Family::Scalar;
    }
    return Family::Unknown;
}

// Brings a longitude into [-180, 180] by whole turns. Far-out values take one exact remainder first, so
// the steps stay few (and end where a step of 360 no longer changes the value).
float wrapLongitude(float lon) {
    // NaN and infinities come back unchanged; the fmod below would turn an infinity into NaN.
    if (!std::isfinite(lon)) return lon;
    // For example, 7390 leaves a remainder of 190, which one step of the loop brings to -170.
    if (std::fabs(lon) > 3600.0f) lon = static_cast<float>(std::fmod(static_cast<double>(lon), 360.0));
    while (lon > 180.0f) lon -= 360.0f;
    while (lon < -180.0f) lon += 360.0f;
    return lon;
}

template <class T>
T lerpLanes(T from, T to, float f) {
    // f is not clamped here, so a tweener that returns more than 1 carries the value past its end.
    return from + (to - from) * f;
}

}  // namespace

TWKGlobeAnimation::TWKGlobeAnimation(TWKGlobeAnimationKeysAndValues kv, double startTime, double duration,
                                     std::map<std::string, std::any> properties)
    : kv_(std::move(kv)), startTime_(startTime), duration_(duration), properties_(std::move(properties)) {}

const std::any* TWKGlobeAnimation::propertyValueForKey(std::string_view key) const {
    const auto it = properties_.find(std::string(key));
    return it == properties_.end() ? nullptr : &it->second;
}

TWKGlobeAnimationCompletion TWKGlobeAnimation::completion() const {
    const std::any* value = propertyValueForKey(kTWKGlobeAnimationCBKey);
    if (value == nullptr) return {};
    // The pointer form of any_cast gives null on a type mismatch instead of throwing. A callable
    // stored as its own type, not wrapped in TWKGlobeAnimationCompletion, therefore counts as no
    // completion.
    if (const auto* cb = std::any_cast<TWKGlobeAnimationCompletion>(value)) return *cb;
    return {};
}

float TWKGlobeAnimation::progressForTime(double t) const {
    // No span to divide by: the animation is at its end.
    if (!(duration_ > 0) || !std::isfinite(duration_)) return 1.0f;
    // The subtraction and division stay in double, so large clock values keep their small
    // differences. With start 10 and duration 4, t = 11 gives 0.25.
    const float f = static_cast<float>((t - startTime_) / duration_);
    if (!(f > 0.0f)) return 0.0f;  // a NaN included
    return f > 1.0f ? 1.0f : f;
}

std::optional<TWKGlobeAnimationValues> TWKGlobeAnimation::keysAndValuesForTime(double t, bool* finished) {
    // This runs before any key is looked at, so even an evaluation that then fails has started the
    // animation.
    if (startTime_ < 0) startTime_ = t;
    TWKGlobeAnimationValues values;
    for (const auto& [key, fromTo] : kv_) {
        float f = progressForTime(t);
        if (tweener_) f = static_cast<float>(tweener_->valueForT(f));
        const Family family = familyOfKey(key);
        // One bad key drops the values already computed for the others as well, so the caller gets
        // all keys or none.
        if (family == Family::Unknown) {
            QVLog(8, "ERR: Unknown animation key {}", key);
            return std::nullopt;
        }
        const auto& [from, to] = fromTo;
        // Fetches both ends as T, and fails unless both hold exactly that type; there is no
        // conversion between float and double. T appears in no parameter, so callers must name it
        // through operator().
        const auto both = [&]<class T>() -> std::optional<std::pair<T, T>> {
            if (!std::holds_alternative<T>(from) || !std::holds_alternative<T>(to)) {
                QVLog(8, "ERR: Wrong value type for animation key {}", key);
                return std::nullopt;
            }
            return std::pair{std::get<T>(from), std::get<T>(to)};
        };
        switch (family) {
            case Family::Vector3: {
                const auto ends = both.operator()<float3>();
                if (!ends) return std::nullopt;
                float3 v = lerpLanes(ends->first, ends->second, f);
                // A straight mix of unit vectors gets shorter: halfway from (1, 0, 0) to (0, 1, 0)
                // is (0.5, 0.5, 0), of length about 0.71. Only the up vector is a pure direction;
                // the postShift keys keep their mixed length.
                if (key == "upVector") v = normalize(v);
                values[key] = v;
                break;
            }
            case Family::Quaternion: {
                auto ends = both.operator()<float4>();
                if (!ends) return std::nullopt;
                // q and -q are the same rotation. Flipping the end when the dot product is
                // negative makes the slerp take the shorter arc; the value at f = 1 may then be
                // the negated end, which is the same orientation.
                if (dot(ends->first, ends->second) < 0.0f) ends->second = -ends->second;
                values[key] = quaternion_slerp(ends->first, ends->second, f);
                break;
            }
            case Family::Coordinate: {
                const auto ends = both.operator()<float2>();
                if (!ends) return std::nullopt;
                float2 c = lerpLanes(ends->first, ends->second, f);
                // Wrapping comes after the mix, so the given numbers choose the direction: 170 to
                // 190 crosses the date line and ends at -170, while 170 to -170 goes the long way
                // through 0.
                c.x = wrapLongitude(c.x);
                values[key] = c;
                break;
            }
            case Family::Translate: {
                const auto ends = both.operator()<float2>();
                if (!ends) return std::nullopt;
                const float2 v = lerpLanes(ends->first, ends->second, f);
                // The lanes are swapped on the way out: a mixed (3, 5) is returned as (5, 3), and
                // whoever applies the value must expect that order.
                values[key] = float2{v.y, v.x};
                break;
            }
            case Family::Scalar: {
                const auto ends = both.operator()<double>();
                if (!ends) return std::nullopt;
                values[key] = ends->first + (ends->second - ends->first) * static_cast<double>(f);
                break;
            }
            case Family::Unknown:
                break;
        }
    }
    // The comparison is strict. At t equal to the end time the values are already the final ones,
    // but finished is still false and turns true only at a later t.
    if (finished) *finished = endTime() < t;
    return values;
}

void TWKGlobeAnimation::cancel() {
    if (cancelled_) return;
    willChange("cancelled");
    cancelled_ = true;
    didChange("cancelled");
}

void TWKGlobeAnimation::setOwner(const std::shared_ptr<TWKGlobeStickOn>& stickOn) {
    // A null argument clears the owner: the kind becomes None and the reference is empty. Any two
    // empty references compare equal. The other setters follow the same rule.
    owner_ = {stickOn ? TWKGlobeAnimationOwner::Kind::StickOn : TWKGlobeAnimationOwner::Kind::None, stickOn};
}

void TWKGlobeAnimation::setOwner(const std::shared_ptr<TWKGlobeCamera>& camera) {
    owner_ = {camera ? TWKGlobeAnimationOwner::Kind::Camera : TWKGlobeAnimationOwner::Kind::None, camera};
}

void TWKGlobeAnimation::setControllerOwner(const std::shared_ptr<const void>& liveness) {
    owner_ = {liveness ? TWKGlobeAnimationOwner::Kind::Controller : TWKGlobeAnimationOwner::Kind::None, liveness};
}

void TWKGlobeAnimation::setOtherOwner(const std::shared_ptr<const void>& other) {
    owner_ = {other ? TWKGlobeAnimationOwner::Kind::Other : TWKGlobeAnimationOwner::Kind::None, other};
}

std::string TWKGlobeAnimation::description() const {
    std::string vals = "{";
    bool first = true;
    for (const auto& [key, fromTo] : kv_) {
        if (!first) vals += ", ";
        first = false;
        vals += fmt::format("{}: [{}, {}]", key, TWKGlobeValueDescription(fromTo.first),
                            TWKGlobeValueDescription(fromTo.second));
    }
    vals += "}";
    return fmt::format("<TWKGlobeAnimation {}> vals:{}", fmt::ptr(this), vals);
}

std::any TWKGlobeAnimation::valueForKey(std::string_view key) const {
    if (key == "cancelled") return cancelled_;
    return Observable::valueForKey(key);
}
