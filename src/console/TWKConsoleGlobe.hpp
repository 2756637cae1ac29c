#pragma once

// What the consoles use of the globe controller. The globe library implements it; the console never links
// the globe, so a fake or the placeholder stands in wherever no globe is built.
#include <string>
#include <string_view>

class QColor;
class QWidget;

// An animation the console asks the globe to run on one of its keyed values ("viewModeShift").
struct TWKGlobeAnimationRequest {
    std::string key;
    double from = 0;
    double to = 0;
    double startTime = 0;
    double duration = 0;
    int easingCurve = 0;
    // Animations are removed by this identifier.
    std::string identifier;
};

class TWKConsoleGlobe {
public:
    virtual ~TWKConsoleGlobe() = default;

    // The globe's view; the console places it at the bottom of its background.
    virtual QWidget* globeView() = 0;
    virtual double viewModeShift() const = 0;
    virtual void setViewModeShift(double shift) = 0;
    // Removes the animations this controller owns under the identifier.
    virtual void removeAnimations(std::string_view identifier) = 0;
    virtual void addAnimation(const TWKGlobeAnimationRequest& request) = 0;
    virtual void hideConsolePopover() = 0;
    virtual void updateGlobeViewBackground() = 0;
    virtual void setBgColorTop(const QColor& color) = 0;
    virtual void setBgColorBottom(const QColor& color) = 0;
    virtual void setNeedsDisplay() = 0;
};
