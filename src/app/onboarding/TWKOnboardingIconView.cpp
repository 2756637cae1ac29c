/*
 * Paints page 1 of the icon's PDF into a fixed square, with the opacity and scale last given to
 * setPresentation.
 */
#include "app/onboarding/TWKOnboardingIconView.hpp"

#include <QtGui/QPainter>

#include "QVPDF.hpp"
#include "console/TWKGraphics.hpp"
#include "ui/YUp.hpp"

TWKOnboardingIconView::TWKOnboardingIconView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("iconView"));
    setFixedSize(kSide, kSide);
}

void TWKOnboardingIconView::setPresentation(double opacity, double scale) {
    // Frames that bring the same values, as after the animation's end, cost no repaint.
    if (opacity == opacity_ && scale == scale_) return;
    opacity_ = opacity;
    scale_ = scale;
    update();
}

void TWKOnboardingIconView::paintEvent(QPaintEvent*) {
    if (opacity_ <= 0 || scale_ <= 0) return;
    const std::optional<TWKImage> image = TWKGraphics::platformImageNamed("AppIcon");
    if (!image || image->pdf == nullptr) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setOpacity(opacity_);
    // Moving the centre to the origin, scaling and moving back keeps (128, 128) in place. At scale
    // 0.6 the corner (0, 0) lands at 128 - 76.8 = 51.2 on both axes.
    const double centre = kSide / 2.0;
    painter.translate(centre, centre);
    painter.scale(scale_, scale_);
    painter.translate(-centre, -centre);
    ui::YUp yUp(painter, kSide);
    image->pdf->drawPageNumber(1, QRectF(0, 0, kSide, kSide), std::nullopt, std::nullopt, &painter, kQVPDFFillModeFit);
}
