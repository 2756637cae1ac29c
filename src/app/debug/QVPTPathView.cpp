/*
 * Paints the first part of a QVPath in a y-up coordinate system and builds a small page to try it.
 * The setters store a value and request a repaint, and paintEvent() then cuts the path at the
 * current build distance. On the test page a slider drives that distance over the path's whole
 * length.
 */
#include "app/debug/QVPTPathView.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPaintEvent>
#include <QtWidgets/QSlider>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

#include "QVGraphics.hpp"
#include "QVPath.hpp"
#include "console/TWKGraphics.hpp"
#include "ui/YUp.hpp"

QVPTPathView::QVPTPathView(QWidget* parent)
    : QWidget(parent), strokeColor_(QVGraphics::sharedGraphics()->CGColorFromHex("000000")) {}

void QVPTPathView::setPath(std::shared_ptr<QVPath> path) {
    path_ = std::move(path);
    update();
}

void QVPTPathView::setBuildDistance(double distance) {
    if (buildDistance_ == distance) return;
    buildDistance_ = distance;
    update();
}

void QVPTPathView::setLineWidth(double width) {
    if (lineWidth_ == width) return;
    lineWidth_ = width;
    update();
}

void QVPTPathView::setStrokeColor(const QColor& color) {
    strokeColor_ = color;
    update();
}

void QVPTPathView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(event->rect(), palette().color(QPalette::Window));
    // Both helpers act for the rest of this function. The background is filled before the flip,
    // because the event's rectangle is in Qt's y-down coordinates.
    ui::YUp yUp(painter, height());
    ui::CurrentPainter current(painter);
    QPainterPath frame;
    frame.addRoundedRect(QRectF(0, 0, 256, 256), 10, 10);
    painter.setPen(QPen(TWKGraphics::sharedGraphics()->platformColorNamed("label"), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(frame);
    // A missing or unbuilt path leaves just the frame.
    if (path_ == nullptr || !path_->built()) return;
    QPen pen(strokeColor_, lineWidth_);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.drawPath(QVPainterPathFromBezierPath(path_->createPathToDistance(buildDistance_)));
}

// The page has no parent, so the caller takes ownership; the view and the slider go with it.
QWidget* QVPTMakePathTestPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("pathTest"));
    auto* layout = new QVBoxLayout(page);
    auto* view = new QVPTPathView(page);
    view->setObjectName(QStringLiteral("pathView"));
    view->setMinimumSize(280, 280);
    view->setLineWidth(2);
    view->setStrokeColor(QVGraphics::sharedGraphics()->CGColorFromHex("d0302b"));
    // A five-pointed star of cubic segments around (128, 128).
    QVBezierPath star;
    const double pi = std::acos(-1.0);
    // Steps of 4π/5 (144°) skip one corner each time, which draws the star. Point 0 is (128, 238),
    // the top in y-up coordinates, and point 5 is two full turns on, so the outline closes.
    auto point = [pi](int i, double r) {
        const double a = pi / 2 + i * 4 * pi / 5;
        return std::pair<double, double>(128 + r * std::cos(a), 128 + r * std::sin(a));
    };
    const auto [x0, y0] = point(0, 110);
    star.moveTo(x0, y0);
    for (int i = 1; i <= 5; ++i) {
        const auto [px, py] = point(i - 1, 110);
        const auto [x, y] = point(i, 110);
        // The control points lie at one third and two thirds of the edge, shifted by 12 in
        // opposite directions, so the edges bend in an S.
        star.curveTo(px + (x - px) / 3 + 12, py + (y - py) / 3 - 12, px + 2 * (x - px) / 3 - 12, py + 2 * (y - py) / 3 + 12,
                     x, y);
    }
    std::shared_ptr<QVPath> path = QVPath::pathWithCGPath(star);
    // Must come before the view and the slider use the path: an unbuilt path is not painted, and
    // the slider takes its range from the distance.
    path->build();
    view->setPath(path);
    auto* slider = new QSlider(Qt::Horizontal, page);
    slider->setObjectName(QStringLiteral("buildDistanceSlider"));
    // Rounding up keeps the end of the path within reach of whole slider steps.
    slider->setRange(0, static_cast<int>(std::ceil(path->distance())));
    QObject::connect(slider, &QSlider::valueChanged, view, [view](int value) { view->setBuildDistance(value); });
    // Set after the connection so that the view receives the starting value too: a maximum of 900
    // starts at 600.
    slider->setValue(slider->maximum() * 2 / 3);
    layout->addWidget(view, 1);
    layout->addWidget(slider);
    return page;
}
