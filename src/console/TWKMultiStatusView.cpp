/*
 * Draws the status glyph from the clock. setState() records the old and new states and a start
 * time, then queues the start of a ticker whose only work is to ask for repaints. Each
 * paintEvent() works out how far the change has come and gives every glyph a lifecycle: -1 is not
 * yet drawn, 0 is complete, 1 is gone. The start time is cleared by the paint that finds the
 * change over, and that paint also stops the ticker unless the spinner is showing.
 */
#include "console/TWKMultiStatusView.hpp"

#include <QtCore/QThread>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QApplication>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "console/TWKGraphics.hpp"
#include "console/TWKPreMojaveDarkMode.hpp"
#include "platform/durations.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Time.hpp"
#include "ui/YUp.hpp"

namespace {

constexpr double kPi = std::numbers::pi;

// Maps 0 to 1 onto 0 to 1 with a slow start and end; the divisor is sin(1), which makes the ends
// exact. ease(0) is 0, ease(0.5) is 0.5 and ease(1) is 1. Input outside the range is held at the
// ends, so callers can pass a shifted progress such as 2 * p - 1 to delay a stage.
double ease(double u) {
    if (u < 0) return 0;
    u = std::min(u, 1.0);
    return 0.5 - 0.5 * std::sin(std::cos(kPi * u)) / 0.8414709848;
}

double degrees(double radians) { return radians * 180.0 / kPi; }

// Looked up again on each paint, inside the dark bracket of paintEvent(), so a colour follows the
// look in force at that moment.
QColor named(std::string_view name) { return TWKGraphics::sharedGraphics()->platformColorNamed(name); }

}  // namespace

TWKMultiStatusView::TWKMultiStatusView(QWidget* parent, bool fromLayout) : QWidget(parent) {
    if (fromLayout) {
        animDuration_ = platform::dur::TWKMultiStatusLayoutAnimation.seconds;
        animateStateChanges_ = true;
    }
}

TWKMultiStatusView::~TWKMultiStatusView() = default;

void TWKMultiStatusView::setState(int state) {
    Q_ASSERT(QThread::currentThread() == qApp->thread());
    if (state == state_) return;
    if (animateStateChanges_) {
        // A change made during another starts from the newer target: that glyph then leaves from
        // its complete form, even if it was only partly drawn.
        fromState_ = state_;
        state_ = state;
        animStartTime_ = ui::now();
        // Queued on this object, so Qt drops the call if the view is destroyed first. The null
        // check lets a change that arrives during another keep the running ticker.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (timer_ == nullptr) startAnimTimer();
                update();
            },
            Qt::QueuedConnection);
    } else {
        if (timer_ != nullptr) stopAnimTimer();
        fromState_ = TWKMultiStatusStateNone;
        state_ = state;
        // With no start time paintEvent() uses a progress of 1 and draws the new glyph complete.
        animStartTime_.reset();
        QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection);
    }
}

void TWKMultiStatusView::setGlyphStyle(int style) {
    if (style == style_) return;
    style_ = style;
    update();
}

// If the state is already none, setState() returns early and only the ticker and the redraw
// matter. With animated changes on, the call that setState() queues runs after this returns and
// can start the ticker again for the fade.
void TWKMultiStatusView::endAnimation() {
    setState(TWKMultiStatusStateNone);
    if (timer_ != nullptr) stopAnimTimer();
    update();
}

void TWKMultiStatusView::startAnimTimer() {
    if (timer_ != nullptr) {
        QVLog(8, "In TWKMultiStatusView, timer unexpectedly non-NULL");
        return;
    }
    timer_ = new ui::Ticker(this, platform::dur::UIFrameInterval, [this](double) { update(); });
    timer_->start();
}

void TWKMultiStatusView::stopAnimTimer() {
    if (timer_ == nullptr) {
        QVLog(8, "In TWKMultiStatusView, timer unexpectedly NULL");
        return;
    }
    // The pointer is cleared at once, so isAnimating() is false immediately, while the ticker
    // object itself is deleted later from the event loop.
    timer_->stop();
    timer_->deleteLater();
    timer_ = nullptr;
}

void TWKMultiStatusView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    TWKPreMojaveDarkMode::Bracket bracket(this);
    ui::YUp yUp(painter, height());
    // Progress 1 means no change is running.
    double g = 1;
    if (animStartTime_) {
        // A duration of 0 or less is a change already over.
        g = animDuration_ > 0 ? (ui::now() - *animStartTime_) / animDuration_ : 1;
        if (g >= 1) {
            animStartTime_.reset();
            // The spinner's angle comes from the clock, so it needs repaints after its entrance
            // has ended; the other glyphs stand still.
            if (state_ != TWKMultiStatusStateSpinner && timer_ != nullptr) stopAnimTimer();
            g = 1;
        }
    }
    // The old glyph runs from 0 to 1 in the first half while the new one runs from -1 to 0 over
    // the whole change. With a duration of 0.4 s, 0.1 s in gives a progress of 0.25: the old glyph
    // is at 0.5, half faded, and the new one at -0.75.
    if (2 * g < 1) drawGlyph(painter, fromState_, 2 * g);
    if (g > 0) drawGlyph(painter, state_, g - 1);
}

void TWKMultiStatusView::drawGlyph(QPainter& painter, int state, double lifecycle) {
    // Each glyph moves, scales and fades the painter, and the warning also changes the composition
    // mode; restoring keeps that from the next glyph.
    painter.save();
    switch (state) {
        case TWKMultiStatusStateSpinner: drawSpinner(painter, lifecycle); break;
        case TWKMultiStatusStateCheck: drawGreenCheck(painter, lifecycle); break;
        case TWKMultiStatusStateCross: drawRedX(painter, lifecycle); break;
        case TWKMultiStatusStateWarning: drawWarning(painter, lifecycle); break;
        default: break;
    }
    painter.restore();
}

void TWKMultiStatusView::drawSpinner(QPainter& painter, double lifecycle) {
    const double w = width();
    const double h = height();
    const double m = std::min(w, h);
    const double lw = style_ == 1 ? 1.0 : m / 8;
    painter.setPen(QPen(named("highlight"), lw));
    painter.setBrush(Qt::NoBrush);
    painter.translate(w / 2, h / 2);
    // Turns 8 radians a second, about 1.27 turns, clockwise in y-up space.
    painter.rotate(degrees(-8 * ui::now()));
    const double radius = 0.9 * 0.375 * m;
    const double start = 5 * kPi / 2;
    double end = kPi;
    if (lifecycle <= 0) {
        // The arc grows as it enters: at -1 its sweep is 0, at -0.5 it is 135 degrees, and at 0 it
        // is 270 degrees. When leaving it keeps 270 degrees, fades, and shrinks towards 0.8 of its
        // size.
        end = start - (lifecycle + 1) * 3 * kPi / 2;
    } else {
        painter.setOpacity(painter.opacity() * (1 - lifecycle));
        painter.scale(1 - 0.2 * lifecycle, 1 - 0.2 * lifecycle);
    }
    if (start - end <= 0) return;
    // QPainterPath angles run the other way round in this y-up space.
    const QRectF circle(-radius, -radius, 2 * radius, 2 * radius);
    QPainterPath arc;
    arc.arcMoveTo(circle, degrees(-start));
    arc.arcTo(circle, degrees(-start), degrees(start - end));
    painter.drawPath(arc);
}

void TWKMultiStatusView::drawGreenCheck(QPainter& painter, double lifecycle) {
    if (lifecycle > 0) {
        painter.setOpacity(painter.opacity() * (1 - lifecycle));
        // Leaving plays the drawing backwards while it fades: at 0.25 the opacity is 0.75 and the
        // check is drawn as at -0.25.
        lifecycle = -lifecycle;
    }
    const double w = width();
    const double h = height();
    const double p = std::clamp(lifecycle + 1, 0.0, 1.0);
    // The size swells from about 0.62 to 1.19 near p = 0.85, then settles at about 1.17.
    const double s = 1.2 * (0.74 - 0.3 * std::sin(std::cos(3 * (0.2 + p))));
    // The stroke is complete at p = 0.56; after that only the size moves.
    const double q = std::clamp(1.8 * p, 0.0, 1.0);
    painter.translate(w / 2, h / 2);
    painter.scale(s, s);
    painter.scale(w / 2, h / 2);
    painter.rotate(degrees(-0.21 * kPi));
    painter.translate(0, -0.2);
    // One unit is half the view's width here, so 2 / w is one pixel before the factor s.
    const double t = style_ == 0 ? 0.25 : 2 / w;
    QPolygonF shape;
    // The check is an L lying on its side, tilted by the rotation above, and grows in four stages.
    // First the short arm extends from x = -0.4 to 0: q = 0.125 puts its end at -0.2. Then the
    // outer corner is filled along the bottom, then upwards, and last the long arm rises to 0.9.
    // Each stage begins with the shape the one before ended on, so there is no jump.
    if (q < 0.25) {
        const double a = -0.4 * (1 - 4 * q);
        // At q = 0 the arm has no length, so nothing is drawn.
        if (a <= -0.4) return;
        shape << QPointF(a, 0) << QPointF(-0.4, 0) << QPointF(-0.4, -t) << QPointF(a, -t);
    } else if (q < 0.375) {
        shape << QPointF(0, 0) << QPointF(-0.4, 0) << QPointF(-0.4, -t) << QPointF(8 * (q - 0.25) * t, -t);
    } else if (q < 0.5) {
        shape << QPointF(0, 0) << QPointF(-0.4, 0) << QPointF(-0.4, -t) << QPointF(t, -t)
              << QPointF(t, (8 * (q - 0.375) - 1) * t);
    } else {
        const double v = q < 1 ? 1.8 * (q - 0.5) : 0.9;
        shape << QPointF(0, 0) << QPointF(-0.4, 0) << QPointF(-0.4, -t) << QPointF(t, -t) << QPointF(t, v)
              << QPointF(0, v);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(named("highlight-green"));
    painter.drawPolygon(shape);
}

void TWKMultiStatusView::drawRedX(QPainter& painter, double lifecycle) {
    if (lifecycle > 0) {
        painter.setOpacity(painter.opacity() * (1 - lifecycle));
        lifecycle = -lifecycle;
    }
    const double w = width();
    const double h = height();
    const double m = std::min(w, h);
    const double p = lifecycle + 1;
    painter.translate(w / 2, h / 2);
    painter.scale(m / 2, m / 2);
    const QColor red = named("highlight-red");
    painter.scale(0.7 + 0.3 * p, 0.7 + 0.3 * p);
    const double t = style_ == 0 ? 0.3 : 2 / w;
    // The bars are drawn one after the other, the first while p goes from 0 to 0.5 and the second
    // from 0.5 to 1. At p = 0.75 the first has its full length of 1.6 and the second half of that.
    const double e1 = ease(2 * p);
    const double e2 = ease(2 * p - 1);
    painter.rotate(degrees(-kPi / 4));
    if (e1 > 0) painter.fillRect(QRectF(-0.8, -t / 2, 1.6 * e1, t), red);
    // A quarter turn from the first bar's -45 degrees puts the second at +45.
    painter.rotate(degrees(kPi / 2));
    if (e2 > 0) painter.fillRect(QRectF(-0.8, -t / 2, 1.6 * e2, t), red);
}

void TWKMultiStatusView::drawWarning(QPainter& painter, double lifecycle) {
    if (lifecycle > 0) {
        painter.setOpacity(painter.opacity() * (1 - lifecycle));
        lifecycle = -lifecycle;
    }
    const double w = width();
    const double h = height();
    const double m = std::min(w, h);
    const double p = lifecycle + 1;
    const double lw = style_ == 1 ? 1.0 : m / 8;
    const double d = m / 8;
    const QColor orange = named("highlight-orange");
    QPen pen(orange, lw);
    pen.setJoinStyle(Qt::RoundJoin);
    // Half the pen width is added so the outline's outer half stays inside the view. At a width of
    // 32 with scaled strokes the inset is 2.56 + 2 + 1 = 5.56.
    const double inset = 0.08 * w + lw / 2 + 1;
    const QRectF r = QRectF(0, 0, w, h).adjusted(inset, inset, -inset, -inset);
    const QPointF top(r.center().x(), r.bottom());  // y-up: bottom() is the max-y edge
    const QPointF left(r.left(), r.top());
    const QPointF right(r.right(), r.top());
    const double height = r.height();
    const double minY = r.top();
    // Four equal stages: one for each side of the triangle, then the fill. At p = 0.625, o is 2.5,
    // so two sides are complete, the third is half drawn and there is no fill.
    const double o = 4 * p;
    const double e0 = ease(o), e1 = ease(o - 1), e2 = ease(o - 2), e3 = ease(o - 3);
    QPainterPath path;
    path.moveTo(top);
    path.lineTo(top + (left - top) * e0);
    if (e1 > 0) path.lineTo(left + (right - left) * e1);
    if (e3 > 0) {
        // Closing the path, instead of drawing a line back to the top, gives that corner a round
        // join like the other two.
        path.closeSubpath();
    } else if (e2 > 0) {
        path.lineTo(right + (top - right) * e2);
    }
    if (e3 > 0) {
        QColor fill = orange;
        fill.setAlphaF(fill.alphaF() * static_cast<float>(e3));
        painter.setPen(pen);
        painter.setBrush(fill);
        painter.drawPath(path);
        const double midX = r.center().x();
        QRectF bar;
        QRectF dot;
        if (style_ == 0) {
            bar = QRectF(midX - d / 2, minY + height / 2 - 0.7 * lw, d, 0.35 * height);
            dot = QRectF(midX - d / 2, minY + 0.05 * height, d, d);
        } else {
            bar = QRectF(midX - d / 2, minY - 2 + height / 2 - 0.7 * d, d, 0.35 * height);
            dot = QRectF(midX - d / 2, minY + 4 + 0.05 * height, d, d);
        }
        // The bar and dot are cut out of the triangle and not painted over it. This mode uses only
        // the alpha of the brush, so its black never shows.
        painter.setCompositionMode(QPainter::CompositionMode_DestinationOut);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        painter.drawRect(bar);
        painter.drawEllipse(dot);
    } else {
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    }
}
