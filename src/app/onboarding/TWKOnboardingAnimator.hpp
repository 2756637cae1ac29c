#pragma once

// The onboarding window's animated layers as painted properties: per layer ("icon", "mask", "letter",
// "faders") the animations added under their keys, each presenting its from-value before it begins,
// the eased value while it runs and its to-value after it ended (fill mode "both"), and the model
// value where none applies. A frame ticker runs while any animation has not ended. Main thread.
#include <QtCore/QObject>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app/onboarding/TWKMediaTiming.hpp"

namespace ui {
class Ticker;
}

struct TWKBasicAnimation {
    std::string property;  // "opacity", "transform" (a scale, or the letter's x translation), "cornerRadius"
    double from = 0;
    double to = 0;
    double begin = 0;  // absolute ui::now()
    double duration = 0;
    TWKMediaTimingCurve curve = TWKMediaTimingCurve::Linear;
    bool removedOnCompletion = false;

    double end() const { return begin + duration; }
    // The presented value at now, fill mode "both".
    double valueAt(double now) const;
};

class TWKOnboardingAnimator : public QObject {
    Q_OBJECT
public:
    using Animations = std::map<std::string, TWKBasicAnimation, std::less<>>;

    // onFrame runs after every change of the animations and on every tick.
    explicit TWKOnboardingAnimator(std::function<void()> onFrame, QObject* parent = nullptr);
    ~TWKOnboardingAnimator() override;

    // The groups of the onboarding window, added at ui::now(). halfWidth: the cornerRadius animation's
    // from-value.
    void addOpening(double halfWidth);
    void addOpeningShort(double halfWidth);
    void addSentEmail();

    // Replaces an animation under the same key.
    void add(std::string_view layer, std::string_view key, TWKBasicAnimation animation);
    void removeAll(std::string_view layer);
    // The layer's animations (an empty map for an unknown layer).
    const Animations& animations(std::string_view layer) const;

    // The presented value of the property, or its model value.
    double presented(std::string_view layer, std::string_view property) const;
    static double modelValue(std::string_view layer, std::string_view property);

    bool isTicking() const;

private:
    void tick();
    void dropFinished(double now);
    void updateTicker();

    std::function<void()> onFrame_;
    std::map<std::string, Animations, std::less<>> layers_;
    ui::Ticker* ticker_ = nullptr;
};
