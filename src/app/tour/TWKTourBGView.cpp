/*
 * Holds one step's view in a layout and paints the bubble behind it. The arrow sides are used
 * twice: setStepView() turns them into margins and setBgArrows() into the painted outline, so a
 * caller has to give both the same bits or the view would cover an arrow or leave an empty strip.
 */
#include "app/tour/TWKTourBGView.hpp"

#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QVBoxLayout>

#include "app/tour/TWKTour.hpp"
#include "console/TWKGraphics.hpp"
#include "ui/YUp.hpp"

namespace {
constexpr int kArrowMargin = 40;
constexpr double kInset = 1.25;
constexpr double kRadius = 6;
constexpr double kArrowSize = 10;
constexpr double kStrokeWidth = 1.5;
}  // namespace

TWKTourBGView::TWKTourBGView(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("bgView"));
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
}

void TWKTourBGView::setBgArrows(int32_t arrows) {
    if (arrows == bgArrows_) return;
    bgArrows_ = arrows;
    update();
}

// Deleting a layout item does not delete the widget it holds, so the old view stays with its
// owner. Null leaves the margins as they were.
void TWKTourBGView::setStepView(QWidget* view, int32_t arrows) {
    while (QLayoutItem* item = layout_->takeAt(0)) delete item;
    if (view == nullptr) return;
    // For arrows 8 only the bottom margin is 40; for 3, the top and right ones are.
    auto margin = [arrows](int32_t bit) { return (arrows & bit) != 0 ? kArrowMargin : 0; };
    layout_->setContentsMargins(margin(TWKTourArrowLeft), margin(TWKTourArrowTop), margin(TWKTourArrowRight),
                                margin(TWKTourArrowBottom));
    layout_->addWidget(view);
    view->show();
}

void TWKTourBGView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    ui::YUp yUp(painter, height());
    TWKGraphics* graphics = TWKGraphics::sharedGraphics();
    // Half of the 1.5 wide stroke, 0.75, falls outside the path; the inset of 1.25 keeps it from
    // being cut off at the widget's edge.
    const QRectF bounds = QRectF(rect()).adjusted(kInset, kInset, -kInset, -kInset);
    const QPainterPath path = TWKCreateBubblePath(bgArrows_, kRadius, kArrowSize, bounds);
    QLinearGradient gradient(QPointF(0, 0), QPointF(0, height()));
    gradient.setSpread(QGradient::PadSpread);
    gradient.setColorAt(0, graphics->platformColorNamed("onboarding-bg-grad-0"));
    gradient.setColorAt(1, graphics->platformColorNamed("onboarding-bg-grad-1"));
    painter.fillPath(path, gradient);
    painter.strokePath(path, QPen(graphics->platformColorNamed("onboarding-bg-stroke"), kStrokeWidth));
}
