#pragma once

// The application's on/off switch: a capsule track with a sliding knob, a blue glow while connected and a
// trail racing round the track while busy. Every change is animated by a frame ticker that runs only while
// something moves. Main thread only: state and painting never leave the GUI thread.
#include <QtCore/QPointF>
#include <QtCore/QRectF>
#include <QtCore/QSizeF>
#include <QtGui/QPainterPath>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <optional>

namespace ui {
class Ticker;
}

// The switch's geometry for a rectangle, y-up.
struct TWKSwitchControlMetrics {
    QRectF bounds;
    QRectF track;
    QSizeF knobSize;
    QPointF knobMinCenter;
    QPointF knobMaxCenter;
    QRectF knobRect;
    double knobTravel = 0;
};

class TWKSwitchControl : public QWidget {
    Q_OBJECT
public:
    explicit TWKSwitchControl(QWidget* parent = nullptr);
    ~TWKSwitchControl() override;

    bool isOn() const { return on_; }
    // Animates the knob; never emits action().
    void setOn(bool on);
    bool isBlue() const { return blue_; }
    void setBlue(bool blue);
    bool isBusy() const { return busy_; }
    void setBusy(bool busy);
    double knobPosition() const { return knobPosition_; }
    // Moves the knob at once, without animation.
    void setKnobPosition(double position);

    double inset() const { return inset_; }
    void setInset(double inset) { inset_ = inset; }
    double knobAR() const { return knobAR_; }
    void setKnobAR(double ratio) { knobAR_ = ratio; }
    double speed() const { return speed_; }
    void setSpeed(double speed) { speed_ = speed; }
    double racerSpeed() const { return racerSpeed_; }
    void setRacerSpeed(double speed) { racerSpeed_ = speed; }
    unsigned racerDotsPerCapsule() const { return racerDotsPerCapsule_; }
    void setRacerDotsPerCapsule(unsigned dots) { racerDotsPerCapsule_ = dots; }
    bool debugMode() const { return debugMode_; }
    void setDebugMode(bool on) { debugMode_ = on; }
    bool drawOffOn() const { return drawOffOn_; }
    void setDrawOffOn(bool on) { drawOffOn_ = on; }
    double blueness() const { return blueness_; }
    void setBlueness(double value) { blueness_ = value; }
    double racerLifecycle() const { return racerLifecycle_; }
    void setRacerLifecycle(double value) { racerLifecycle_ = value; }
    double racerT() const { return racerT_; }
    double targetKnobPosition() const { return targetKnobPosition_; }
    double targetBlueness() const { return targetBlueness_; }
    double targetRacerLifecycle() const { return targetRacerLifecycle_; }

    bool shouldBeAnimating() const;
    // Whether the frame ticker runs.
    bool isTicking() const;

    TWKSwitchControlMetrics metricsForBounds(QRectF bounds) const;
    // The racer's open polyline along the track (y-up), empty while there is no racer.
    QPainterPath racerPathForMetrics(const TWKSwitchControlMetrics& m) const;
    // The blue glow of the track: blueness × (0.2 + 0.8 × knob position).
    double glow() const { return blueness_ * (0.2 + 0.8 * knobPosition_); }

    // Starts or stops the ticker, steps the animation once and asks for a repaint.
    void updateAnimation();
    // One animation step up to ui::now().
    void runGameLoop();

    QSize sizeHint() const override { return {52, 28}; }

signals:
    // After a press changed the value.
    void action();

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void drawNormal(QPainter& painter, const TWKSwitchControlMetrics& m);
    void drawDebug(QPainter& painter, const TWKSwitchControlMetrics& m);

    std::optional<double> lastFire_;
    double racerT_ = 0;
    double inset_ = 2.0;
    double knobAR_ = 1.1;
    double knobPosition_ = 0;
    bool on_ = false;
    bool blue_ = false;
    bool busy_ = false;
    bool mouseDown_ = false;
    bool gotDrag_ = false;
    double lastMouseX_ = 0;
    ui::Ticker* ticker_ = nullptr;
    bool debugMode_ = false;
    bool drawOffOn_ = false;
    double speed_ = 1.0;
    double racerSpeed_ = 0.77;
    unsigned racerDotsPerCapsule_ = 50;
    double blueness_ = 0;
    double racerLifecycle_ = 0;
    double targetKnobPosition_ = 0;
    double targetBlueness_ = 0;
    double targetRacerLifecycle_ = 0;
};
