/*
 * Eases three quantities, the knob position, the blueness and the racer's lifecycle, towards their
 * targets and paints the switch from their present values. setOn(), setBlue() and setBusy() set a
 * target and call updateAnimation(), which starts or stops the ticker, takes one timed step
 * through runGameLoop() and asks for a repaint; the ticker calls the same method for later frames.
 * A drag moves the knob directly, and the release hands it back to the animation through setOn().
 * Painting and dragging both take their geometry from metricsForBounds(), so they agree on the
 * knob's travel.
 */
#include "console/TWKSwitchControl.hpp"

#include <QtGui/QLinearGradient>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>

#include <algorithm>
#include <cmath>

#include "console/TWKGraphics.hpp"
#include "console/TWKPreMojaveDarkMode.hpp"
#include "platform/durations.hpp"
#include "ui/Time.hpp"
#include "ui/YUp.hpp"

namespace {

// Lands exactly on target instead of stepping past it: 0.95 towards 1 with step 0.2 gives 1.
// shouldBeAnimating() compares with != and would keep the ticker running without that exact
// landing.
double approach(double value, double target, double step) {
    if (value < target) return std::min(target, value + step);
    if (value > target) return std::max(target, value - step);
    return value;
}

// Mixes each channel linearly, alpha included: f = 0 gives from and f = 1 gives to.
QColor blend(const QColor& from, const QColor& to, double f) {
    auto mix = [f](double a, double b) { return a + (b - a) * f; };
    return QColor::fromRgbF(static_cast<float>(mix(from.redF(), to.redF())),
                            static_cast<float>(mix(from.greenF(), to.greenF())),
                            static_cast<float>(mix(from.blueF(), to.blueF())),
                            static_cast<float>(mix(from.alphaF(), to.alphaF())));
}

// Scales the alpha the colour already has: 0.5 scaled by 0.5 ends at 0.25.
QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(color.alphaF() * alpha));
    return color;
}

QPainterPath capsulePath(const QRectF& rect) {
    QPainterPath path;
    const double r = std::min(rect.width(), rect.height()) / 2;
    path.addRoundedRect(rect, r, r);
    return path;
}

QColor named(const char* name) { return TWKGraphics::sharedGraphics()->platformColorNamed(name); }

}  // namespace

TWKSwitchControl::TWKSwitchControl(QWidget* parent) : QWidget(parent) {
    // The callback ignores its argument. runGameLoop() measures the time itself, so a late frame
    // makes a longer step, not a slower animation.
    ticker_ = new ui::Ticker(this, platform::dur::UIFrameInterval, [this](double) { updateAnimation(); });
}

TWKSwitchControl::~TWKSwitchControl() = default;

// Only the target moves, so a call in mid-slide or after a drag goes on from where the knob
// stands.
void TWKSwitchControl::setOn(bool on) {
    on_ = on;
    targetKnobPosition_ = on ? 1.0 : 0.0;
    updateAnimation();
}

void TWKSwitchControl::setBlue(bool blue) {
    blue_ = blue;
    targetBlueness_ = blue ? 1.0 : 0.0;
    updateAnimation();
}

// The lifecycle runs from 0 (no racer) through 1 (racing) to 2 (finished). Ending while blue goes
// on to 2, where the trail grows to a full lap as it thins out; otherwise it shrinks back to 0.
// blue_ is read here and setBlue() does not choose this target again, so the order of the two
// calls matters.
void TWKSwitchControl::setBusy(bool busy) {
    busy_ = busy;
    targetRacerLifecycle_ = busy ? 1.0 : (blue_ ? 2.0 : 0.0);
    updateAnimation();
}

// Moving the target too leaves no distance to animate; otherwise the next step would pull the knob
// back. This neither changes on_ nor repaints, so mouseMoveEvent() calls update() itself.
void TWKSwitchControl::setKnobPosition(double position) {
    knobPosition_ = position;
    targetKnobPosition_ = position;
}

bool TWKSwitchControl::shouldBeAnimating() const {
    // The last test keeps frames coming while the lifecycle rests at 1: it equals its target then,
    // but the trail still has to travel.
    return knobPosition_ != targetKnobPosition_ || blueness_ != targetBlueness_ ||
           racerLifecycle_ != targetRacerLifecycle_ || (racerLifecycle_ > 0 && racerLifecycle_ < 2);
}

bool TWKSwitchControl::isTicking() const { return ticker_->isActive(); }

// With the default inset and ratio, 52 × 28 gives a track of 48 × 24 at (2, 2), a knob 26.4 wide,
// centres at x = 15.2 and 36.8, and a travel of 21.6.
TWKSwitchControlMetrics TWKSwitchControl::metricsForBounds(QRectF bounds) const {
    TWKSwitchControlMetrics m;
    m.bounds = bounds;
    m.track = bounds.adjusted(inset_, inset_, -inset_, -inset_);
    m.knobSize = QSizeF(knobAR_ * m.track.height(), m.track.height());
    m.knobMinCenter = QPointF(m.track.left() + m.knobSize.width() / 2, m.track.center().y());
    m.knobMaxCenter = QPointF(m.track.right() - m.knobSize.width() / 2, m.track.center().y());
    m.knobTravel = m.knobMaxCenter.x() - m.knobMinCenter.x();
    m.knobRect = QRectF(m.track.left() + knobPosition_ * m.knobTravel, m.track.top(), m.knobSize.width(),
                        m.track.height());
    return m;
}

QPainterPath TWKSwitchControl::racerPathForMetrics(const TWKSwitchControlMetrics& m) const {
    QPainterPath path;
    // The trail's length as a fraction of a lap: a quarter at lifecycle 1, the whole lap at 2.
    const double f = std::min(1.0, std::pow(racerLifecycle_ * 0.5, 2));
    if (!(f > 0)) return path;
    // At least two points, since the spacing below divides by n - 1. A quarter lap at 50 dots
    // gives 12.
    const unsigned n = std::max(2u, static_cast<unsigned>(racerDotsPerCapsule_ * f));
    const QVGraphics* graphics = TWKGraphics::sharedGraphics();
    for (unsigned i = 0; i < n; ++i) {
        // Points run backwards from the head at racerT_. Adding 100 keeps the argument of fmod
        // positive, as fmod keeps the sign: 0.1 - 0.25 wraps to 0.85.
        const double t = std::fmod(racerT_ - (static_cast<double>(i) / (n - 1)) * f + 100, 1.0);
        const QPointF p = graphics->pointAlongCapsuleWithBounds(m.track, t);
        if (i == 0) {
            path.moveTo(p);
        } else {
            path.lineTo(p);
        }
    }
    return path;
}

void TWKSwitchControl::updateAnimation() {
    const bool animate = shouldBeAnimating();
    if (animate && !ticker_->isActive()) {
        // Without this the first step would cover the whole idle time, and the change would jump
        // to its end at once.
        lastFire_ = ui::now();
        ticker_->start();
    } else if (!animate && ticker_->isActive()) {
        ticker_->stop();
    }
    runGameLoop();
    // Stop as soon as every quantity has settled, not one frame later.
    if (ticker_->isActive() && !shouldBeAnimating()) ticker_->stop();
    update();
}

void TWKSwitchControl::runGameLoop() {
    const double now = ui::now();
    if (!lastFire_) lastFire_ = now;
    const double dt = now - *lastFire_;
    racerT_ = std::fmod(racerT_ + racerSpeed_ * dt, 1.0);
    // At speed 1 the knob crosses in 0.1 s, while blueness and each lifecycle stage take 0.5 s.
    knobPosition_ = approach(knobPosition_, targetKnobPosition_, 10 * speed_ * dt);
    blueness_ = approach(blueness_, targetBlueness_, 2 * speed_ * dt);
    racerLifecycle_ = approach(racerLifecycle_, targetRacerLifecycle_, 2 * speed_ * dt);
    lastFire_ = now;
}

bool TWKSwitchControl::event(QEvent* event) {
    // A disabled widget gets no mouse events from QWidget::event; the debug look toggles all the same.
    if (event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) {
        debugMode_ = !debugMode_;
        update();
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void TWKSwitchControl::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !isEnabled()) return;
    mouseDown_ = true;
    gotDrag_ = false;
    lastMouseX_ = event->position().x();
}

void TWKSwitchControl::mouseMoveEvent(QMouseEvent* event) {
    if (!mouseDown_ || !(event->buttons() & Qt::LeftButton)) return;
    const double x = event->position().x();
    const double dx = x - lastMouseX_;
    lastMouseX_ = x;
    const TWKSwitchControlMetrics m = metricsForBounds(QRectF(rect()));
    // A switch no wider than its knob has no travel: a drag there changes nothing.
    if (!(m.knobTravel > 0)) return;
    gotDrag_ = true;
    // Half the travel moves the position by 0.5. Clamping at each move forgets any overshoot, so
    // the knob follows as soon as the pointer turns back.
    const double position = std::clamp(knobPosition_ + dx / m.knobTravel, 0.0, 1.0);
    if (position != knobPosition_) {
        setKnobPosition(position);
        update();
    }
}

void TWKSwitchControl::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !mouseDown_) return;
    // A drag settles on the nearer end, with exactly 0.5 counting as off; a plain click flips the
    // value.
    const bool value = gotDrag_ ? knobPosition_ > 0.5 : !on_;
    const bool old = on_;
    setOn(value);
    updateAnimation();
    mouseDown_ = false;
    // Sent last, so a slot that asks isOn() gets the new value. A drag that returns to its old
    // side sends nothing, though setOn() has still sent the knob to its end.
    if (value != old) emit action();
}

void TWKSwitchControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    TWKPreMojaveDarkMode::Bracket bracket(this);
    // Declared after the painter, so it is destroyed before the painter is.
    ui::YUp up(painter, height());
    const TWKSwitchControlMetrics m = metricsForBounds(QRectF(0, 0, width(), height()));
    if (debugMode_) {
        drawDebug(painter, m);
    } else {
        drawNormal(painter, m);
    }
}

void TWKSwitchControl::drawNormal(QPainter& painter, const TWKSwitchControlMetrics& m) {
    // The off mark is a circle and the on mark a vertical line, both d high: a knob 24 high gives
    // 7.68, rounded to 8.
    const double d = std::round(0.32 * m.knobSize.height());
    QPainterPath marks;
    marks.addEllipse(m.knobMinCenter, d / 2, d / 2);
    marks.moveTo(m.knobMaxCenter.x(), m.knobMaxCenter.y() - d / 2);
    marks.lineTo(m.knobMaxCenter.x(), m.knobMaxCenter.y() + d / 2);

    const QPainterPath racer = racerPathForMetrics(m);
    // Moved in by half the pen width, so the 1-wide stroke stays within the track rectangle.
    const QPainterPath track = capsulePath(m.track.adjusted(0.5, 0.5, -0.5, -0.5));
    const QPainterPath knob = capsulePath(m.knobRect);
    const double g = glow();
    const QColor stroke = named("switch-bezel-stroke");
    const QColor highlight = named("highlight");

    painter.save();
    if (!isEnabled()) painter.setOpacity(0.6);
    // The glow lies under the background gradient, which fades towards transparent as g rises.
    // When blue, g is 0.2 with the knob off and 1 with it on.
    if (g > 0) painter.fillPath(track, withAlpha(highlight, 0.8 * g));
    const QColor trackStroke = blueness_ == 0 ? stroke : blend(stroke, highlight, g);
    painter.save();
    painter.setClipPath(track, Qt::IntersectClip);
    QLinearGradient gradient(QPointF(m.bounds.left(), m.bounds.top()), QPointF(m.bounds.left(), m.bounds.bottom()));
    gradient.setSpread(QGradient::PadSpread);
    const QColor clear(Qt::transparent);
    gradient.setColorAt(0, blend(named("switch-bg-grad-0"), clear, g));
    gradient.setColorAt(1, blend(named("switch-bg-grad-1"), clear, g));
    painter.fillRect(m.bounds, gradient);
    painter.restore();
    // Drawn after the clip is gone, which would have cut away the outer half of the line.
    painter.strokePath(track, QPen(trackStroke, 1));
    painter.restore();

    if (!racer.isEmpty()) {
        // The width peaks at lifecycle 1 and falls to 0 at both ends: with inset 2 it is 4 at 1,
        // and 2 at 0.5 or 1.5.
        const double width = 2 * inset_ * (1 - std::abs(1 - racerLifecycle_));
        // A finished racer (width 0) draws nothing, not a hairline.
        if (width > 0) {
            QPen pen(highlight, width);
            pen.setCapStyle(Qt::FlatCap);
            pen.setJoinStyle(Qt::RoundJoin);
            painter.strokePath(racer, pen);
        }
    }

    // The knob comes after the racer and so covers the trail where they meet.
    painter.save();
    painter.setClipPath(knob, Qt::IntersectClip);
    if (!isEnabled()) painter.setOpacity(0.6);
    QLinearGradient knobGradient(QPointF(0, m.track.top()), QPointF(0, m.track.bottom()));
    knobGradient.setSpread(QGradient::PadSpread);
    knobGradient.setColorAt(0, named("knob-bg-grad-0"));
    knobGradient.setColorAt(1, named("knob-bg-grad-1"));
    painter.fillRect(m.knobRect, knobGradient);
    painter.setClipping(false);
    painter.strokePath(knob, QPen(stroke, 1));
    painter.restore();

    if (drawOffOn_) {
        painter.save();
        const QPen markPen(stroke, 2);
        painter.setClipPath(knob);
        painter.strokePath(marks, markPen);
        // The marks are drawn twice: at full strength on the knob, then faintly elsewhere. Under
        // the odd-even rule the rectangle plus the knob leaves just the area outside the knob.
        QPainterPath outside;
        outside.setFillRule(Qt::OddEvenFill);
        outside.addRect(m.bounds);
        outside.addPath(knob);
        painter.setClipPath(outside);
        painter.setOpacity(painter.opacity() * 0.4);
        painter.strokePath(marks, markPen);
        painter.restore();
    }
}

void TWKSwitchControl::drawDebug(QPainter& painter, const TWKSwitchControlMetrics& m) {
    TWKGraphics* graphics = TWKGraphics::sharedGraphics();
    painter.save();
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(graphics->CGColorFromHex("FF7BEA"), 1));
    painter.drawRect(m.bounds.adjusted(0.5, 0.5, -0.5, -0.5));
    painter.setPen(QPen(graphics->CGColorFromHex("863C9C"), 1));
    painter.drawRect(m.track.adjusted(0.5, 0.5, -0.5, -0.5));
    painter.setPen(QPen(graphics->CGColorFromHex("009900"), 1));
    painter.drawRect(m.knobRect.adjusted(0.5, 0.5, -0.5, -0.5));

    QPen dashed(named("label"), 1);
    dashed.setDashPattern({4, 4});
    const QPainterPath track = capsulePath(m.track.adjusted(0.5, 0.5, -0.5, -0.5));
    painter.fillPath(track, withAlpha(QColor(0, 122, 255), blueness_));
    painter.strokePath(track, dashed);
    painter.strokePath(capsulePath(m.knobRect), dashed);

    const QPainterPath racer = racerPathForMetrics(m);
    if (!racer.isEmpty()) {
        QPen orange(QColor(255, 149, 0), 2);
        orange.setDashPattern({2, 2});  // 4 on, 4 off at width 2
        painter.strokePath(racer, orange);
        QPen cyan(QColor(0, 255, 255), 2);
        cyan.setDashPattern({2, 2});
        // Dash lengths and offsets count in pen widths, so 2 shifts by 4 units and puts cyan in
        // the orange gaps.
        cyan.setDashOffset(2);
        painter.strokePath(racer, cyan);
        // The same formula as in racerPathForMetrics(); the two must stay equal for the tail
        // circle to sit on the trail's last point.
        const double f = std::min(1.0, std::pow(racerLifecycle_ * 0.5, 2));
        const QPointF head = graphics->pointAlongCapsuleWithBounds(m.track, racerT_);
        const QPointF tail = graphics->pointAlongCapsuleWithBounds(m.track, std::fmod(racerT_ - f + 100, 1.0));
        painter.setBrush(named("tertiaryLabel"));
        painter.setPen(QPen(QColor(255, 149, 0), 1));
        painter.drawEllipse(head, 3, 3);
        painter.setPen(QPen(QColor(0, 255, 255), 1));
        painter.drawEllipse(tail, 3, 3);
    }
    painter.restore();
}
