/*
 * Draws the log's coloured dots and the plain blue background of the details. A kind is turned
 * into a named colour by colorForType, and paintDot draws it for this widget as well as for
 * callers that bring their own painter.
 */
#include "app/log/TWKStatusBallView.hpp"

#include <QtGui/QPainter>

#include "console/TWKGraphics.hpp"
#include "quarvel/QVEasingGeometry.hpp"
#include "ui/Geometry.hpp"

TWKStatusBallView::TWKStatusBallView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void TWKStatusBallView::setType(int type) {
    if (type == type_) return;
    type_ = type;
    update();
}

std::optional<QColor> TWKStatusBallView::colorForType(int type) {
    const char* name = nullptr;
    switch (type) {
        case 1: name = "log-capsule-debug"; break;
        case 2: name = "log-capsule-notice"; break;
        case 3: name = "log-capsule-warning"; break;
        case 4: name = "log-capsule-error"; break;
        default: return std::nullopt;
    }
    const QColor color = TWKGraphics::sharedGraphics()->platformColorNamed(name);
    // A name the graphics object has no valid colour for is treated like an unknown kind, so
    // paintDot leaves the place empty.
    if (!color.isValid()) return std::nullopt;
    return color;
}

void TWKStatusBallView::paintDot(QPainter& painter, const QRectF& bounds, int type) {
    const std::optional<QColor> color = colorForType(type);
    if (!color) return;
    const platform::Rect dot = QVFitRectCenteredInRect(false, platform::Rect{{0, 0}, {8, 8}}, ui::fromQt(bounds));
    // The painter can belong to a caller that goes on drawing, so its pen, brush and render hints
    // are put back afterwards.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(*color);
    painter.drawEllipse(ui::toQt(dot));
    painter.restore();
}

void TWKStatusBallView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintDot(painter, QRectF(rect()), type_);
}

void TWKLogDetailsBGView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0x0a, 0x84, 0xff));
}
