/*
 * Paints a rectangle with selectable rounded corners in a fixed order: clip, fill, edge lines,
 * border. paintEvent gets its outline from QVCreateRoundedRectPath, which rounds corners through
 * QVPathAddArcToPoint, and uses that one path as both clip and border. setColor and setGradient
 * ask for a repaint; the setters in the header only store, so their values show at the next paint.
 */
#include "QVGradientView.hpp"

#include <QtGui/QPaintEvent>
#include <QtGui/QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "QVGraphics.hpp"
#include "ui/YUp.hpp"

QPainterPath QVCreateRoundedRectPath(int corners, double radius, QRectF rect) {
    const double r = std::min(radius, std::max(rect.width() / 2, rect.height() / 2));
    const bool round = r > 0;
    const auto has = [&](int bit) { return round && (corners & bit) != 0; };
    const double minX = rect.left(), minY = rect.top(), maxX = rect.right(), maxY = rect.bottom();
    QPainterPath path;
    if (has(kQVCornerBottomLeft)) {
        // Starting on the bottom edge, past the corner, lets the arc run up into the left side;
        // closeSubpath later draws the bottom edge back to this point.
        path.moveTo(minX + r, minY);
        QVPathAddArcToPoint(path, {minX, minY}, {minX, minY + r}, r);
    } else {
        path.moveTo(minX, minY);
    }
    if (has(kQVCornerTopLeft)) {
        path.lineTo(minX, maxY - r);
        QVPathAddArcToPoint(path, {minX, maxY}, {minX + r, maxY}, r);
    } else {
        path.lineTo(minX, maxY);
    }
    if (has(kQVCornerTopRight)) {
        path.lineTo(maxX - r, maxY);
        QVPathAddArcToPoint(path, {maxX, maxY}, {maxX, maxY - r}, r);
    } else {
        path.lineTo(maxX, maxY);
    }
    if (has(kQVCornerBottomRight)) {
        path.lineTo(maxX, minY + r);
        QVPathAddArcToPoint(path, {maxX, minY}, {maxX - r, minY}, r);
    } else {
        path.lineTo(maxX, minY);
    }
    path.closeSubpath();
    return path;
}

void QVPathAddArcToPoint(QPainterPath& path, QPointF p1, QPointF p2, double radius) {
    // The first leg starts at the path's current position, so the caller must have moved or drawn
    // there beforehand. p2 only gives the second leg's direction: the arc ends at its tangent
    // point, not at p2.
    const QPointF p0 = path.currentPosition();
    const QPointF v1 = p0 - p1, v2 = p2 - p1;
    const double l1 = std::hypot(v1.x(), v1.y()), l2 = std::hypot(v2.x(), v2.y());
    const double cross = v1.x() * v2.y() - v1.y() * v2.x();
    // With no corner to round (no radius, an empty leg or legs in line) the path goes straight to
    // p1. Scaling the limit by both lengths makes the test depend on the angle alone.
    if (!(radius > 0) || l1 == 0 || l2 == 0 || std::abs(cross) <= 1e-12 * l1 * l2) {
        path.lineTo(p1);
        return;
    }
    const QPointF u1 = v1 / l1, u2 = v2 / l2;
    // The angle at p1 between the two legs.
    const double angle = std::acos(std::clamp(QPointF::dotProduct(u1, u2), -1.0, 1.0));
    // For p1 at (0, 0), legs towards (5, 0) and (0, 5) and radius 5, the tangent length is 5 / tan
    // 45° = 5, and the centre lies 5 / sin 45° ≈ 7.07 along the bisector, at (5, 5).
    const double tangent = radius / std::tan(angle / 2);
    const QPointF t1 = p1 + u1 * tangent, t2 = p1 + u2 * tangent;
    QPointF bisector = u1 + u2;
    bisector /= std::hypot(bisector.x(), bisector.y());
    const QPointF centre = p1 + bisector * (radius / std::sin(angle / 2));
    // QPainterPath's angles turn counter-clockwise on a y-down screen: the y term is negated.
    const auto degrees = [&](QPointF p) {
        return std::atan2(-(p.y() - centre.y()), p.x() - centre.x()) * 180 / std::numbers::pi;
    };
    const double start = degrees(t1);
    // The raw difference can be a full turn off, while the arc is always under half a turn, so it
    // is brought within ±180: from 90 to -180 gives -270, which becomes 90.
    double sweep = degrees(t2) - start;
    while (sweep > 180) sweep -= 360;
    while (sweep < -180) sweep += 360;
    path.lineTo(t1);
    path.arcTo(QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius), start, sweep);
}

QVGradientView::QVGradientView(QWidget* parent) : QWidget(parent) {}

void QVGradientView::setColor(const std::optional<QColor>& color) {
    if (color == color_) return;
    color_ = color;
    update();
}

void QVGradientView::setGradient(const std::optional<QGradientStops>& gradient) {
    gradient_ = gradient;
    update();
}

void QVGradientView::paintEvent(QPaintEvent* event) {
    const double w = width(), h = height();
    const QRectF bounds(0, 0, w, h);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    ui::YUp up(painter, h);

    const bool rounded = cornerRadius_ > 0 && roundedCorners_ != 0;
    const QPainterPath outline = rounded ? QVCreateRoundedRectPath(roundedCorners_, cornerRadius_, bounds) : QPainterPath();
    if (rounded) painter.setClipPath(outline);

    // A gradient suppresses the plain colour even when type_ is neither 0 nor 1; then nothing is
    // filled, but the bezel can still be drawn.
    if (gradient_) {
        if (type_ == 0) {
            QLinearGradient linear(QPointF(startPoint_.x() * w, startPoint_.y() * h),
                                   QPointF(endPoint_.x() * w, endPoint_.y() * h));
            linear.setStops(*gradient_);
            linear.setSpread(QGradient::PadSpread);
            painter.fillRect(bounds, linear);
        } else if (type_ == 1) {
            const double m = std::min(w, h);
            // Qt's focal circle is stop 0 (the start circle), its centre circle stop 1 (the end one).
            QRadialGradient radial(QPointF(endCenter_.x() * w, endCenter_.y() * h), endRadius_ * m,
                                   QPointF(startCenter_.x() * w, startCenter_.y() * h), startRadius_ * m);
            radial.setStops(*gradient_);
            radial.setSpread(QGradient::PadSpread);
            painter.fillRect(bounds, radial);
        }
        if (bezel_) {
            QVGraphics* graphics = QVGraphics::sharedGraphics();
            painter.fillRect(QRectF(0, h - 1, w, 1), graphics->CGColorFromHex("00000044"));
            painter.fillRect(QRectF(0, 0, w, 1), graphics->CGColorFromHex("ffffff22"));
        }
    } else if (color_) {
        // The event's rectangle counts y from the top, so it is mirrored for the flipped painter.
        // Only the area due for repainting is filled.
        painter.fillRect(ui::toYDown(QRectF(event->rect()), h), *color_);
    }

    // Drawn last so that the border lies over the fill and the bezel, and drawn even when there is
    // neither gradient nor colour. A stroke_ of 3 uses a pen of 6, of which 3 stay visible.
    if (stroke_ > 0 && strokeColor_) {
        painter.save();
        // The outer half of the doubled width falls outside the clip, leaving a border `stroke` wide.
        if (!rounded) painter.setClipRect(bounds, Qt::IntersectClip);
        painter.setPen(QPen(*strokeColor_, 2 * stroke_));
        painter.setBrush(Qt::NoBrush);
        if (rounded) {
            painter.drawPath(outline);
        } else {
            painter.drawRect(bounds);
        }
        painter.restore();
    }
}
