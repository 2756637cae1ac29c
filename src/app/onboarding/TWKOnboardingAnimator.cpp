/*
 * Turns a table of rows into timed animations and computes from them the value each layer shows at
 * the current moment. Adding a group stamps its rows with the current time; from then on
 * presented() evaluates on demand and onFrame_ tells the owner to read again. Whatever changes
 * layers_ must call updateTicker afterwards, which starts or stops the frame ticker. An ended
 * animation stays in layers_ and keeps presenting its to-value, unless it is marked
 * removedOnCompletion.
 */
#include "app/onboarding/TWKOnboardingAnimator.hpp"

#include <algorithm>
#include <array>

#include "platform/durations.hpp"
#include "ui/Time.hpp"

namespace {

using Curve = TWKMediaTimingCurve;

enum class Group { Opening, OpeningShort, SentEmail };

// A from-value taken from the background's half width.
constexpr double kHalfWidth = -1;

// begin counts in seconds from the moment the group is added; addGroup makes it absolute.
struct Row {
    Group group;
    std::string_view layer;
    std::string_view key;
    std::string_view property;
    double from;
    double to;
    double begin;
    double duration;
    Curve curve;
    bool removedOnCompletion;
};

// The icon's "transform" scales it about (128, 128); the mask's scales it about its centre.
constexpr std::array kRows{
    Row{Group::Opening, "icon", "fadein", "opacity", 0, 1, 0, 0.29, Curve::EaseInEaseOut, false},
    Row{Group::Opening, "icon", "warpin", "transform", 1, 0.6, 0.58, 0.6525, Curve::EaseInEaseOut, false},
    Row{Group::Opening, "mask", "warpin", "transform", 0.0001, 1, 0.58, 0.435, Curve::EaseIn, false},
    Row{Group::Opening, "mask", "warpin2", "cornerRadius", kHalfWidth, 20, 1.015, 0.435, Curve::EaseOut, false},
    Row{Group::OpeningShort, "icon", "warpin", "transform", 1, 0.6, 0.08, 0.09, Curve::EaseInEaseOut, false},
    Row{Group::OpeningShort, "icon", "fadein", "opacity", 0, 1, 0, 0.04, Curve::EaseInEaseOut, false},
    Row{Group::OpeningShort, "mask", "warpin", "transform", 0.0001, 1, 0.08, 0.06, Curve::EaseIn, false},
    Row{Group::OpeningShort, "mask", "warpin2", "cornerRadius", kHalfWidth, 20, 0.14, 0.06, Curve::EaseOut, true},
    Row{Group::SentEmail, "letter", "warpin", "transform", -400, 0, 0, 0.7, Curve::EaseOut, false},
    Row{Group::SentEmail, "faders", "warpin", "opacity", 0, 1, 0.7, 0.3, Curve::EaseInEaseOut, false},
};

// One reading of the clock serves the whole group, so the rows stay in step: the opening mask's
// scale ends at 0.58 + 0.435 = 1.015, just where its corner radius starts to move. add() reports a
// frame after every row, so onFrame_ must cope with a partly added group.
void addGroup(TWKOnboardingAnimator& animator, Group group, double halfWidth) {
    const double now = ui::now();
    for (const Row& row : kRows) {
        if (row.group != group) continue;
        TWKBasicAnimation animation;
        animation.property = std::string(row.property);
        // The exact comparison holds because the marker is copied unchanged from the table. Other
        // negative from-values, such as the letter's -400, pass through.
        animation.from = row.from == kHalfWidth ? halfWidth : row.from;
        animation.to = row.to;
        animation.begin = now + row.begin;
        animation.duration = row.duration;
        animation.curve = row.curve;
        animation.removedOnCompletion = row.removedOnCompletion;
        animator.add(row.layer, row.key, std::move(animation));
    }
}

// Sums of begin times and durations are not exact; a nanosecond early counts as ended.
constexpr double kEpsilon = 1e-9;

bool ended(const TWKBasicAnimation& animation, double now) { return now >= animation.end() - kEpsilon; }

}  // namespace

// Example: the opening icon's scale goes from 1 to 0.6 over 0.6525 s. Halfway the symmetric curve
// gives 0.5, so the value is 1 + (0.6 - 1) × 0.5 = 0.8.
double TWKBasicAnimation::valueAt(double now) const {
    if (now <= begin) return from;
    // Past this line duration is positive, so the division below is defined.
    if (duration <= 0 || now >= end()) return to;
    return from + (to - from) * TWKMediaTiming::value(curve, (now - begin) / duration);
}

TWKOnboardingAnimator::TWKOnboardingAnimator(std::function<void()> onFrame, QObject* parent)
    : QObject(parent), onFrame_(std::move(onFrame)) {
    ticker_ = new ui::Ticker(this, platform::dur::UIFrameInterval, [this](double) { tick(); });
}

// A tick uses onFrame_ and layers_, which are destroyed before the QObject base, so the ticker has
// to stop here.
TWKOnboardingAnimator::~TWKOnboardingAnimator() { ticker_->stop(); }

void TWKOnboardingAnimator::addOpening(double halfWidth) { addGroup(*this, Group::Opening, halfWidth); }
void TWKOnboardingAnimator::addOpeningShort(double halfWidth) { addGroup(*this, Group::OpeningShort, halfWidth); }
// No row of this group starts at kHalfWidth, so the 0 is never used.
void TWKOnboardingAnimator::addSentEmail() { addGroup(*this, Group::SentEmail, 0); }

void TWKOnboardingAnimator::add(std::string_view layer, std::string_view key, TWKBasicAnimation animation) {
    Animations& animations = layers_[std::string(layer)];
    animations.insert_or_assign(std::string(key), std::move(animation));
    updateTicker();
    if (onFrame_) onFrame_();
}

// The layer falls back to its model values at once. An unknown layer changes nothing and reports
// no frame.
void TWKOnboardingAnimator::removeAll(std::string_view layer) {
    const auto it = layers_.find(layer);
    if (it == layers_.end()) return;
    layers_.erase(it);
    updateTicker();
    if (onFrame_) onFrame_();
}

const TWKOnboardingAnimator::Animations& TWKOnboardingAnimator::animations(std::string_view layer) const {
    // The shared empty map lets the method return a reference for an unknown layer without adding
    // that layer.
    static const Animations kNone;
    const auto it = layers_.find(layer);
    return it == layers_.end() ? kNone : it->second;
}

double TWKOnboardingAnimator::modelValue(std::string_view layer, std::string_view property) {
    if (property == "opacity") return 1;
    // The letter's transform is an x offset and rests at 0; the others are scales and rest at 1.
    if (property == "transform") return layer == "letter" ? 0 : 1;
    return 0;  // the mask's corner radius
}

// The map is walked in key order, so if several animations drive one property, the last key wins,
// not the one added last.
double TWKOnboardingAnimator::presented(std::string_view layer, std::string_view property) const {
    const double now = ui::now();
    const TWKBasicAnimation* latest = nullptr;
    for (const auto& [key, animation] : animations(layer)) {
        if (animation.property != property) continue;
        // Skipped as soon as it has ended, even if no tick has dropped it yet.
        if (animation.removedOnCompletion && ended(animation, now)) continue;
        latest = &animation;
    }
    return latest != nullptr ? latest->valueAt(now) : modelValue(layer, property);
}

bool TWKOnboardingAnimator::isTicking() const { return ticker_->isActive(); }

// The frame is reported last, even when the ticker has just stopped, so the end values still get
// painted.
void TWKOnboardingAnimator::tick() {
    dropFinished(ui::now());
    updateTicker();
    if (onFrame_) onFrame_();
}

void TWKOnboardingAnimator::dropFinished(double now) {
    for (auto& [layer, animations] : layers_) {
        std::erase_if(animations, [now](const auto& entry) {
            return entry.second.removedOnCompletion && ended(entry.second, now);
        });
    }
}

void TWKOnboardingAnimator::updateTicker() {
    const double now = ui::now();
    bool running = false;
    for (const auto& [layer, animations] : layers_) {
        // An animation that has not begun counts as running, so the ticker also covers delays.
        for (const auto& [key, animation] : animations) running = running || !ended(animation, now);
    }
    if (running && !ticker_->isActive()) ticker_->start();
    if (!running && ticker_->isActive()) ticker_->stop();
}
