#pragma once

// The guided tour and the what's-new pages: a bubble window beside the full console that points at the
// part each step explains. One per process, made on first use on the main thread. Kind 1 is the tour
// (steps 0 to 10), 2 what's new (0 to 9), any other value no tour. Keys "shown", "tourKind", "step" and
// "maxStep" (which follows "tourKind") are observable. Main thread.
#include <QtCore/QObject>
#include <QtCore/QPointF>
#include <QtCore/QPointer>

#include <cstdint>
#include <memory>

#include "platform/kvo.hpp"

class QWidget;
class TWKAppConsoleController;
class TWKTourVC;
class TWKTourVC_tourStep;
class TWKTourWC;

namespace platform {
struct Notification;
}
namespace ui {
class NotificationBridge;
class Tween;
}  // namespace ui

// Arrow sides of the bubble.
inline constexpr int32_t TWKTourArrowTop = 1;
inline constexpr int32_t TWKTourArrowRight = 2;
inline constexpr int32_t TWKTourArrowLeft = 4;
inline constexpr int32_t TWKTourArrowBottom = 8;

class TWKTour : public QObject, public platform::Observable {
    Q_OBJECT
public:
    static TWKTour& sharedTour();
    // Tests: drops the shared tour (hiding and tearing down its bubble); the next sharedTour() makes a new one.
    static void resetSharedTour();
    ~TWKTour() override;

    int32_t tourKind() const { return tourKind_; }
    void setTourKind(int32_t kind);
    int64_t step() const { return step_; }
    // Rebuilds the bubble for the step and applies its console demonstration; the current step does nothing.
    void setStep(int64_t step);
    // 10 for the tour, 9 for what's new, else 0.
    int64_t maxStep() const;
    void next();
    void prev();

    // Shows the bubble with the console floating under it; nothing while shown.
    void show();
    // Hides the bubble and lets the console stack normally again; the step content stays built.
    void hide();
    bool shown() const;
    // How many times show() ran.
    int showCount() const { return showCount_; }

    // The bubble's controller, made from the storyboard "Tour" on first use; null without one.
    TWKTourWC* tourWC();
    TWKTourVC* tourVC();
    TWKTourVC_tourStep* activeContentVC() const { return activeContentVC_.get(); }
    bool tourWindowIsChild() const { return tourWindowIsChild_; }

    // The step table: arrow sides, and the point the arrow's tip (without arrows the bubble's centre) is
    // placed on, from the console's top-left (x right, y down) for a child bubble, else on the screen.
    static int32_t arrowsForStep(int64_t step, int32_t kind);
    static QPointF pointFromTopLeftForStep(int64_t step, int32_t kind);

private:
    TWKTour();

    struct Aim {
        int32_t arrows = 0;
        QPointF point;  // y-up screen coordinates unless the bubble is a child
    };
    // The table's arrows and point, the tray's rectangle read for the tour's tray step: without one the
    // step has no arrow and is centred on the console screen's available area.
    Aim aimForStep(int64_t step, int32_t kind) const;

    void pagerClicked(const platform::Notification& notification);
    void tearDownContent();
    void buildUpContent();
    void animateStepIn() {}
    void doSpecialHandlingForStep();
    void place(QPointer<TWKAppConsoleController> console, int32_t arrows, bool isChild);

    // The bubble follows the console window while attached.
    void attachToConsole(QWidget* console);
    void detachFromConsole();
    void applyTransientParent();
    bool eventFilter(QObject* watched, QEvent* event) override;

    std::any valueForKey(std::string_view key) const override;

    int32_t tourKind_ = 0;
    int64_t step_ = -1;
    bool tourWindowIsChild_ = false;
    int showCount_ = 0;
    uint64_t placements_ = 0;  // placements scheduled
    std::unique_ptr<TWKTourWC> tourWC_;
    std::unique_ptr<TWKTourVC_tourStep> activeContentVC_;
    ui::NotificationBridge* pagerBridge_ = nullptr;
    ui::Tween* fade_ = nullptr;
    QPointer<QWidget> attachedConsole_;
    QPoint offsetFromConsole_;
};
