#pragma once

// The ON/OFF switch: a rounded track with a sliding knob, the words OFF and ON cut out of the knob, a click
// to toggle, a drag to slide and a short eased animation.
#include <QtCore/QPointF>
#include <QtCore/QRectF>
#include <QtCore/QSizeF>
#include <QtWidgets/QWidget>

#include "platform/durations.hpp"

namespace ui {
class Ticker;
}

// How fast the animation parameter moves, per second: a full travel takes 0.2 s.
inline constexpr double kQVSwitchControlSpeed = 5.0;

// Geometry in y-up points of the bounds.
struct QVSwitchLayout {
    QRectF track;
    double trackRadius = 0;
    QRectF knob;
    double knobRadius = 0;
    double travel = 0;
    double fontSize = 11;
    double offCentre = 0;  // x of the "OFF" label's centre
    double onCentre = 0;   // x of the "ON" label's centre
};

class QVSwitchControl : public QWidget {
    Q_OBJECT
public:
    explicit QVSwitchControl(QWidget* parent = nullptr);
    ~QVSwitchControl() override;

    bool isOn() const { return on_; }
    // Animated: the knob eases to its end over about 0.2 s; otherwise it jumps there.
    void setOn(bool on, bool animated = true);
    // On and enabled.
    bool isBlue() const { return on_ && isEnabled(); }
    double switchPosition() const { return switchPosition_; }
    void setSwitchPosition(double position);
    double horizontalTravel() const { return 0.4 * width(); }

    double viewHeightFontSizeCoefficient() const { return coefficient_; }
    void setViewHeightFontSizeCoefficient(double value) { coefficient_ = value; }
    double viewHeightFontSizeMinimum() const { return minimum_; }
    void setViewHeightFontSizeMinimum(double value) { minimum_ = value; }
    // Stored only: the control always eases.
    bool smoothStepSwitchPosition() const { return smoothStep_; }
    void setSmoothStepSwitchPosition(bool on) { smoothStep_ = on; }

    // The linear animation parameter and whether the animation runs.
    double animationParameter() const { return animParameter_; }
    bool isAnimating() const;

    static QVSwitchLayout layoutFor(QSizeF bounds, double switchPosition, double coefficient, double minimum);

signals:
    // The control's action: emitted on every mouse release, also when the state did not change.
    void action();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void tick(double now);

    bool on_ = false;
    double switchPosition_ = 0;
    double coefficient_ = 0;
    double minimum_ = 0;
    bool smoothStep_ = false;
    double animParameter_ = 0;
    double lastFire_ = -1;
    bool countsAsDrag_ = false;
    QPointF clicked_;
    double positionWhenClicked_ = 0;
    ui::Ticker* ticker_ = nullptr;
};
