/*
 * Works out both frames in y-up coordinates, where QRectF's top() is the smaller y and so the
 * lower edge on the screen. The bubble is first laid against its target, then one translation is
 * applied to both frames, so their positions relative to each other survive the fit.
 */
#include "app/tour/TWKTourPlacement.hpp"

#include <algorithm>

#include "app/tour/TWKTour.hpp"

TWKTourPlacement TWKTourPlacement::place(QRectF C, QSizeF B, int32_t arrows, QPointF P, bool isChild, QRectF S) {
    const double w = B.width();
    const double h = B.height();
    // Start from the centre, used when no side is set; with several sides set, top wins, then
    // right, bottom and left.
    QPointF anchor(w / 2, h / 2);
    if (arrows & TWKTourArrowTop) {
        anchor = QPointF(w / 2, h);
    } else if (arrows & TWKTourArrowRight) {
        anchor = QPointF(w, h / 2);
    } else if (arrows & TWKTourArrowBottom) {
        anchor = QPointF(w / 2, 0);
    } else if (arrows & TWKTourArrowLeft) {
        anchor = QPointF(0, h / 2);
    }
    // The child point counts down from the console's top, so y is flipped: a console at y 100, 400
    // high, with P.y 50 gives 100 + 400 - 50 = 450.
    const QPointF target = isChild ? QPointF(C.x() + P.x(), C.y() + C.height() - P.y()) : P;
    QRectF N(target - anchor, QSizeF(w, h));

    // QRectF::united ignores empty rectangles; the union here is of the two frames as they are.
    const double uMinX = std::min(C.left(), N.left());
    const double uMinY = std::min(C.top(), N.top());
    const double uMaxX = std::max(C.right(), N.right());
    const double uMaxY = std::max(C.bottom(), N.bottom());

    // Right and lower edges first, then left and upper ones. Both shifts are measured on the
    // unmoved union; when it fits the screen's size, at most one of them is nonzero on each axis.
    const QPointF first(uMaxX > S.right() ? S.right() - uMaxX : 0, S.top() > uMinY ? S.top() - uMinY : 0);
    C.translate(first);
    N.translate(first);
    const QPointF second(S.left() > uMinX ? S.left() - uMinX : 0, uMaxY > S.bottom() ? S.bottom() - uMaxY : 0);
    C.translate(second);
    N.translate(second);
    return {C, N};
}
