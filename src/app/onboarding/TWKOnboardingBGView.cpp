/*
 * Paints the gradient and clips the view to a shape that is set from outside, frame by frame.
 * maskRegion computes the shape without touching the view, setMaskShape applies it or hides the
 * view, and removeMask ends the masking through maskRemoved_.
 */
#include "app/onboarding/TWKOnboardingBGView.hpp"

#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QRegion>

#include <algorithm>

#include "console/TWKGraphics.hpp"
#include "ui/YUp.hpp"

TWKOnboardingBGView::TWKOnboardingBGView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("bgView"));
}

// A 600 × 400 view at scale 0.5 gives a 300 × 200 rectangle at (150, 100), its radius held to at
// most 100.
QRegion TWKOnboardingBGView::maskRegion(QSize size, double scale, double radius) {
    const double w = size.width() * scale;
    const double h = size.height() * scale;
    const QRectF rect((size.width() - w) / 2, (size.height() - h) / 2, w, h);
    // At scale 0.0001 a 600 wide view would leave 0.06 pixels, which counts as empty.
    if (rect.width() < 1 || rect.height() < 1) return {};
    QPainterPath path;
    const double r = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2);
    path.addRoundedRect(rect, r, r);
    return QRegion(path.toFillPolygon().toPolygon());
}

void TWKOnboardingBGView::setMaskShape(double scale, double radius) {
    // Without this a later animation frame would bring the mask back.
    if (maskRemoved_) return;
    const QRegion region = maskRegion(size(), scale, radius);
    // Qt takes an empty mask for no mask at all.
    if (region.isEmpty()) {
        setVisible(false);
        return;
    }
    setMask(region);
    setVisible(true);
}

void TWKOnboardingBGView::removeMask() {
    maskRemoved_ = true;
    clearMask();
    setVisible(true);
}

void TWKOnboardingBGView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    ui::YUp yUp(painter, height());
    TWKGraphics* graphics = TWKGraphics::sharedGraphics();
    QLinearGradient gradient(QPointF(0, 0), QPointF(0, height()));
    gradient.setColorAt(0, graphics->platformColorNamed("onboarding-bg-grad-0"));
    gradient.setColorAt(1, graphics->platformColorNamed("onboarding-bg-grad-1"));
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.fillPath(path, gradient);
}
