#pragma once

// A square status glyph: nothing, a turning spinner, a check, a cross or a warning triangle, with each
// change animated (the old glyph leaves in the first half while the new one draws itself). Main thread.
#include <QtWidgets/QWidget>

#include <optional>

class QPainter;

namespace ui {
class Ticker;
}

// States.
inline constexpr int TWKMultiStatusStateNone = 0;
inline constexpr int TWKMultiStatusStateSpinner = 1;
inline constexpr int TWKMultiStatusStateCheck = 2;
inline constexpr int TWKMultiStatusStateCross = 3;
inline constexpr int TWKMultiStatusStateWarning = 4;

class TWKMultiStatusView : public QWidget {
    Q_OBJECT
public:
    // fromLayout: a view of an interface layout (duration dur::TWKMultiStatusLayoutAnimation, changes
    // animated); otherwise a view made in code (duration 0, changes not animated).
    explicit TWKMultiStatusView(QWidget* parent = nullptr, bool fromLayout = true);
    ~TWKMultiStatusView() override;

    int state() const { return state_; }
    // The same value does nothing.
    void setState(int state);
    // 0 strokes that scale with the view, 1 one-pixel strokes; repaints on a change.
    int glyphStyle() const { return style_; }
    void setGlyphStyle(int style);
    bool animateStateChanges() const { return animateStateChanges_; }
    void setAnimateStateChanges(bool on) { animateStateChanges_ = on; }
    double animDuration() const { return animDuration_; }
    void setAnimDuration(double seconds) { animDuration_ = seconds; }

    // State 0, then the redraw ticker stopped if one runs, then a redraw.
    void endAnimation();
    // Whether the redraw ticker runs.
    bool isAnimating() const { return timer_ != nullptr; }

    // Internal (public for tests): the redraw ticker and the running change's start.
    void startAnimTimer();
    void stopAnimTimer();
    std::optional<double> animStartTime() const { return animStartTime_; }
    int fromState() const { return fromState_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void drawGlyph(QPainter& painter, int state, double lifecycle);
    void drawSpinner(QPainter& painter, double lifecycle);
    void drawGreenCheck(QPainter& painter, double lifecycle);
    void drawRedX(QPainter& painter, double lifecycle);
    void drawWarning(QPainter& painter, double lifecycle);

    double animDuration_ = 0;
    bool animateStateChanges_ = false;
    int style_ = 0;
    std::optional<double> animStartTime_;
    int state_ = TWKMultiStatusStateNone;
    int fromState_ = TWKMultiStatusStateNone;
    ui::Ticker* timer_ = nullptr;
};
