#pragma once

// Keyed from-to animations over time, shaped by easing curves. An animation never touches what it
// animates: the globe's animation loop asks it for its values once per frame and applies them to the
// owner. Used on the GUI thread.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "globe/scene/TWKGlobeValue.hpp"
#include "platform/error.hpp"
#include "platform/kvo.hpp"
#include "quarvel/QVBezierScaler.hpp"

class TWKGlobeCamera;
class TWKGlobeStickOn;

// The key in an animation's properties of its completion, a TWKGlobeAnimationCompletion.
inline constexpr std::string_view kTWKGlobeAnimationCBKey = "kTWKGlobeAnimationCBKey";
using TWKGlobeAnimationCompletion = std::function<void(platform::ErrorPtr)>;

// An easing curve: eased progress for progress t (0 to 1).
class TWKGlobeAnimationTweener {
public:
    virtual ~TWKGlobeAnimationTweener() = default;

    // The base logs an error and returns t.
    virtual double valueForT(double t) const;

    // The shared tweener of a type: 0 linear, 1 ease in, 2 ease out, 3 ease in and out, 4 super smooth,
    // 5 quicker ease in and out; null for any other type. The table is built once per process.
    static std::shared_ptr<const TWKGlobeAnimationTweener> tweenerWithType(int type);
};

// A curve read from a Bezier scaler. One scaler serves one thread at a time, so evaluations are locked.
class TWKGlobeAnimationTweenerBezier : public TWKGlobeAnimationTweener {
public:
    TWKGlobeAnimationTweenerBezier() = default;
    explicit TWKGlobeAnimationTweenerBezier(std::shared_ptr<QVBezierScaler> scaler) : scaler_(std::move(scaler)) {}

    std::shared_ptr<QVBezierScaler> scaler() const;
    void setScaler(std::shared_ptr<QVBezierScaler> scaler);

    // The curve's y for x = t; t itself without a scaler.
    double valueForT(double t) const override;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<QVBezierScaler> scaler_;
};

// QVSuperSmooth(0, 1, t).
class TWKGlobeAnimationTweenerSuperSmooth : public TWKGlobeAnimationTweener {
public:
    double valueForT(double t) const override;
};

// What an animation's values are applied to: weak, so an owner that went away reads as gone. Two owners
// are the same when their references share an owner (std::owner_less).
struct TWKGlobeAnimationOwner {
    enum class Kind { None, StickOn, Controller, Camera, Other };

    Kind kind = Kind::None;
    std::weak_ptr<const void> ref;

    friend bool operator==(const TWKGlobeAnimationOwner& a, const TWKGlobeAnimationOwner& b) {
        return !a.ref.owner_before(b.ref) && !b.ref.owner_before(a.ref);
    }
};

// From and to value per key.
using TWKGlobeAnimationKeysAndValues = std::map<std::string, std::pair<TWKGlobeValue, TWKGlobeValue>>;
using TWKGlobeAnimationValues = std::map<std::string, TWKGlobeValue>;

// Observable: "cancelled".
class TWKGlobeAnimation : public platform::Observable {
public:
    // A negative start time starts the animation at its first evaluation.
    TWKGlobeAnimation(TWKGlobeAnimationKeysAndValues kv, double startTime, double duration,
                      std::map<std::string, std::any> properties = {});

    const TWKGlobeAnimationKeysAndValues& kv() const { return kv_; }
    double startTime() const { return startTime_; }
    double duration() const { return duration_; }
    double endTime() const { return startTime_ + duration_; }
    const std::map<std::string, std::any>& properties() const { return properties_; }

    // properties[key], or null.
    const std::any* propertyValueForKey(std::string_view key) const;
    // The completion under kTWKGlobeAnimationCBKey; empty when there is none.
    TWKGlobeAnimationCompletion completion() const;

    // The values at time t, by the key's family, with the tweener applied to the progress; finished, when
    // given, says whether t lies after the end. None (and finished untouched) for a key of no family or a
    // value of the wrong type, each with a log line. A duration of 0 or less, or not finite, is already
    // at its end.
    std::optional<TWKGlobeAnimationValues> keysAndValuesForTime(double t, bool* finished = nullptr);

    // Final: announces "cancelled" once.
    void cancel();
    bool cancelled() const { return cancelled_; }

    const TWKGlobeAnimationOwner& owner() const { return owner_; }
    void setOwner(const std::shared_ptr<TWKGlobeStickOn>& stickOn);
    void setOwner(const std::shared_ptr<TWKGlobeCamera>& camera);
    // The globe controller hands a token it holds for its lifetime.
    void setControllerOwner(const std::shared_ptr<const void>& liveness);
    void setOtherOwner(const std::shared_ptr<const void>& other);

    const std::optional<std::string>& ident() const { return ident_; }
    void setIdent(std::optional<std::string> ident) { ident_ = std::move(ident); }

    // None runs linearly.
    const std::shared_ptr<const TWKGlobeAnimationTweener>& tweener() const { return tweener_; }
    void setTweener(std::shared_ptr<const TWKGlobeAnimationTweener> tweener) { tweener_ = std::move(tweener); }

    // "<TWKGlobeAnimation 0x…> vals:{key: [from, to], …}".
    std::string description() const;

protected:
    std::any valueForKey(std::string_view key) const override;

private:
    float progressForTime(double t) const;

    TWKGlobeAnimationKeysAndValues kv_;
    double startTime_;
    double duration_;
    std::map<std::string, std::any> properties_;
    std::shared_ptr<const TWKGlobeAnimationTweener> tweener_;
    bool cancelled_ = false;
    TWKGlobeAnimationOwner owner_;
    std::optional<std::string> ident_;
};
