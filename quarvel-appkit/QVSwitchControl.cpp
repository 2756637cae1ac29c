/*
 * Draws the switch and turns mouse input or setOn() calls into a knob position from 0 (off) to 1
 * (on). The state changes at once and the knob follows: setOn() starts the ticker, tick() moves a
 * linear parameter towards the end that matches the state, and its eased value becomes the
 * position that paintEvent() lays out. A drag writes the position directly, and the release hands
 * over to setOn(), which animates from wherever the knob was left.
 */
#include "QVSwitchControl.hpp"

#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <algorithm>
#include <cmath>

#include "QVGraphics.hpp"
#include "ui/Text.hpp"
#include "ui/Time.hpp"
#include "ui/YUp.hpp"

namespace {

// Horizontal pointer movement, in points, that a press must exceed to count as a drag; exactly 4
// is still a click.
constexpr double kDragThreshold = 4;

QFont labelFont(double size) {
    QFont font = QGuiApplication::font();
    font.setWeight(QFont::Bold);
    // One point of the layout is one device-independent pixel.
    font.setPointSizeF(size * 72.0 / 96.0);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setStyleStrategy(QFont::NoSubpixelAntialias);
    return font;
}

}  // namespace

QVSwitchControl::QVSwitchControl(QWidget* parent)
    : QWidget(parent),
      ticker_(new ui::Ticker(this, platform::dur::QVSwitchControlTick, [this](double now) { tick(now); })) {}

// The ticker's callback captures this, so it is stopped before the members go away.
QVSwitchControl::~QVSwitchControl() { ticker_->stop(); }

bool QVSwitchControl::isAnimating() const { return ticker_->isActive(); }

void QVSwitchControl::setOn(bool on, bool animated) {
    on_ = on;
    if (animated) {
        // Start from where the knob is, which after a drag can be anywhere between the ends.
        animParameter_ = switchPosition_;
        // A ticker that is already running keeps its last fire time; tick() reads on_ afresh, so a
        // reversal in mid-flight only changes the direction.
        if (!ticker_->isActive()) {
            lastFire_ = -1;
            ticker_->start();
        }
    } else {
        // A running animation would otherwise pull the knob back on its next tick.
        ticker_->stop();
        animParameter_ = on ? 1 : 0;
        setSwitchPosition(on ? 1 : 0);
    }
    // Needed even when the position did not move, because the knob's colour depends on on_.
    update();
}

// Moves the knob only: on_ and the animation parameter stay as they are, and the value is not
// clamped here.
void QVSwitchControl::setSwitchPosition(double position) {
    if (position == switchPosition_) return;
    switchPosition_ = position;
    update();
}

void QVSwitchControl::tick(double now) {
    const double interval = platform::dur::QVSwitchControlTick.seconds;
    // A negative lastFire_ marks the first tick after a start, which has no earlier time to
    // measure from and so advances by 0. Later gaps are capped at ten intervals, so a stalled
    // event loop does not make the knob leap.
    const double dt = lastFire_ < 0 ? 0.0 : std::min(now - lastFire_, 10 * interval);
    // At speed 5 a gap of 0.05 s moves the parameter by 0.25, so four such ticks cover the full
    // travel.
    animParameter_ += (on_ ? 1 : -1) * dt * kQVSwitchControlSpeed;
    if (on_ && animParameter_ >= 1) {
        animParameter_ = 1;
        ticker_->stop();
    } else if (!on_ && animParameter_ <= 0) {
        animParameter_ = 0;
        ticker_->stop();
    }
    setSwitchPosition(QVGraphics::smoothstep(animParameter_));
    lastFire_ = now;
}

// For bounds of 60 × 20 the track is 56 × 16 with radius 8, the travel 24 and the knob round(35.1)
// = 35 wide, so at position 1 it spans x 24 to 59. The label centres are then at 12 and 48. A
// coefficient of 0 or less selects the fixed font size 11 and ignores the minimum.
QVSwitchLayout QVSwitchControl::layoutFor(QSizeF bounds, double switchPosition, double coefficient, double minimum) {
    QVSwitchLayout layout;
    const double w = bounds.width();
    const double h = bounds.height();
    layout.track = QRectF(2, 2, w - 4, h - 4);
    layout.trackRadius = std::min(layout.track.width(), layout.track.height()) / 2;
    layout.travel = 0.4 * w;
    const double knobWidth = std::round(0.585 * w);
    layout.knob = QRectF(switchPosition * layout.travel, 0, knobWidth, h);
    layout.knobRadius = std::min(knobWidth, h) / 2;
    layout.fontSize = coefficient <= 0 ? 11 : std::max(coefficient * h, minimum);
    layout.offCentre = 0.6 * h;
    layout.onCentre = w - 0.6 * h;
    return layout;
}

void QVSwitchControl::paintEvent(QPaintEvent*) {
    const QSizeF bounds = size();
    QPainter painter(this);
    const double backing = ui::backingScale(painter);
    const QSize pixels(static_cast<int>(std::lround(bounds.width() * backing)),
                       static_cast<int>(std::lround(bounds.height() * backing)));
    if (pixels.isEmpty()) return;
    // The switch is composed off screen because the labels are cut out with the Clear mode, which
    // on the widget's own painter would also erase the background behind the switch.
    QImage bitmap(pixels, QImage::Format_ARGB32_Premultiplied);
    if (bitmap.isNull()) return;
    bitmap.fill(Qt::transparent);

    const QVSwitchLayout layout = layoutFor(bounds, switchPosition_, coefficient_, minimum_);
    QVGraphics* graphics = QVGraphics::sharedGraphics();
    {
        QPainter p(&bitmap);
        p.setRenderHint(QPainter::Antialiasing);
        // The scale comes from the rounded pixel size, not from the backing factor, so the drawing
        // fills the bitmap exactly: 33 points at 1.5 give 50 pixels and a scale of 50 / 33.
        p.scale(pixels.width() / bounds.width(), pixels.height() / bounds.height());
        ui::YUp up(p, bounds.height());

        QPainterPath track;
        track.addRoundedRect(layout.track, layout.trackRadius, layout.trackRadius);
        p.strokePath(track, QPen(graphics->CGColorFromHex("444444"), 2));

        QPainterPath knob;
        knob.addRoundedRect(layout.knob, layout.knobRadius, layout.knobRadius);
        p.fillPath(knob, graphics->CGColorFromHex(isBlue() ? "00aaaa" : "aaaaaa"));

        const QFont font = labelFont(layout.fontSize);
        const QFontMetricsF metrics(font);
        // From here on text removes pixels, so both labels must come after the track and the knob.
        // A label shows only where it overlaps something already painted.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        // The y axis points up, so subtracting puts the baseline below the middle.
        const double baseline = 0.5 * bounds.height() - 0.36 * layout.fontSize;
        const QString off = ui::localized("OFF");
        const QString on = ui::localized("ON");
        ui::drawTextLine(p, QPointF(layout.offCentre - metrics.horizontalAdvance(off) / 2, baseline), off, font,
                         Qt::black);
        ui::drawTextLine(p, QPointF(layout.onCentre - metrics.horizontalAdvance(on) / 2, baseline), on, font,
                         Qt::black);
    }
    // Upright in memory (its painter was y-up), so drawn as it is.
    painter.setOpacity(isEnabled() ? 1.0 : 0.35);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(rect()), bitmap);
}

void QVSwitchControl::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    countsAsDrag_ = false;
    clicked_ = event->position();
    positionWhenClicked_ = switchPosition_;
}

void QVSwitchControl::mouseMoveEvent(QMouseEvent* event) {
    if ((event->buttons() & Qt::LeftButton) == 0) return;
    // The same 0.4 × width that layoutFor() uses, so the knob keeps pace with the pointer: at
    // width 60, 12 points are half the travel.
    const double travel = horizontalTravel();
    // Without travel there is nothing to slide.
    if (!(travel > 0)) return;
    const double dx = event->position().x() - clicked_.x();
    // Never reset during the press, so returning to the start still ends as a drag.
    if (std::abs(dx) > kDragThreshold) countsAsDrag_ = true;
    setSwitchPosition(std::clamp(positionWhenClicked_ + dx / travel, 0.0, 1.0));
}

void QVSwitchControl::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // A drag settles at the nearer end, with exactly 0.5 going to on; a click toggles, even if it
    // nudged the knob by a few points.
    const bool on = countsAsDrag_ ? switchPosition_ >= 0.5 : !on_;
    countsAsDrag_ = false;
    // The state is set before the signal, so handlers of action() already read the new isOn().
    setOn(on, true);
    emit action();
}
