/*
 * Paints a flat world map and moves it from one region to another. setRegion records the goal,
 * then either jumps there or starts a tween that rewrites the current region step by step. project
 * and paintEvent read only the current region and share one scale, degreesPerPixel, so the image,
 * grid and pins stay aligned during a movement.
 */
#include "app/manager/TWKWorldMapView.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <algorithm>
#include <cmath>

#include "platform/durations.hpp"
#include "ui/Bundle.hpp"
#include "ui/Time.hpp"

namespace dur = platform::dur;

// Each coordinate is checked by itself: x = 200, y = 50 gives longitude 0 and latitude 50. Mind
// the order, as the region takes latitude first while the pin point takes longitude first.
TWKEditorMapPlacement TWKEditorMapRegion(TWKSpecLoc location) {
    TWKEditorMapPlacement placement;
    if (location.x == 0 && location.y == 0) {
        placement.region = TWKMapRegion{20, -40, 80, 80};
        return placement;
    }
    double latitude = location.y;
    if (latitude < -90 || latitude > 90) latitude = 0;
    double longitude = location.x;
    if (longitude < -180 || longitude > 180) longitude = 0;
    placement.region = TWKMapRegion{latitude, longitude, 16, 16};
    placement.pin = QPointF(longitude, latitude);
    return placement;
}

namespace {

// The earth image, read once; null when the bundle lacks it.
const QPixmap& earthImage() {
    // A failed lookup is kept as well: the null pixmap stays for the life of the process, and
    // paintEvent draws the grid instead.
    static const QPixmap image = [] {
        const auto path = ui::Bundle::pathForResource("earth-day", "png", "textures");
        return path ? QPixmap(QString::fromStdString(path->string())) : QPixmap();
    }();
    return image;
}

// Starts and ends with zero speed: 0.25 gives 0.15625, 0.5 gives 0.5, and 0 and 1 map to
// themselves.
double ease(double t) { return t * t * (3 - 2 * t); }

}  // namespace

TWKWorldMapView::TWKWorldMapView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("worldMap"));
    setMinimumSize(120, 80);
}

TWKWorldMapView::~TWKWorldMapView() = default;

bool TWKWorldMapView::isAnimating() const { return tween_ != nullptr && tween_->isRunning(); }

void TWKWorldMapView::setRegion(const TWKMapRegion& region, bool animated) {
    // A running tween must stop first, or it would go on writing region_ against the new goal.
    if (tween_ != nullptr) {
        tween_->stop();
        tween_->deleteLater();
        tween_ = nullptr;
    }
    target_ = region;
    if (!animated) {
        region_ = region;
        update();
        return;
    }
    // A fixed copy of the start, which may lie midway through an interrupted movement.
    // Interpolating from region_ itself would compound, since each step overwrites it.
    const TWKMapRegion from = region_;
    ui::Tween::Spec steps;
    steps.from = 0;
    steps.to = 1;
    steps.duration = dur::TWKMapRegionAnimation;
    steps.easing = ease;
    steps.onValue = [this, from, region](double t) {
        region_ = TWKMapRegion{from.latitude + (region.latitude - from.latitude) * t,
                               from.longitude + (region.longitude - from.longitude) * t,
                               from.latitudeSpan + (region.latitudeSpan - from.latitudeSpan) * t,
                               from.longitudeSpan + (region.longitudeSpan - from.longitudeSpan) * t};
        update();
    };
    // Ends on the exact region, free of rounding left over from the interpolation.
    steps.onDone = [this, region] {
        region_ = region;
        update();
    };
    tween_ = new ui::Tween(this, std::move(steps));
    tween_->start();
}

void TWKWorldMapView::removeAllAnnotations() {
    pins_.clear();
    update();
}

void TWKWorldMapView::addPin(double latitude, double longitude) {
    pins_.emplace_back(longitude, latitude);
    update();
}

// The larger ratio wins, so the whole region fits: 80 × 80 degrees in 400 × 200 pixels gives
// max(0.2, 0.4) = 0.4, which shows 160 degrees across. The lower bounds keep an empty widget or a
// zero span from causing a division by zero.
double TWKWorldMapView::degreesPerPixel() const {
    const double w = std::max(1, width());
    const double h = std::max(1, height());
    return std::max({region_.longitudeSpan / w, region_.latitudeSpan / h, 1e-6});
}

// Latitude is subtracted because widget y grows downwards: at 0.4 degrees per pixel, a point 10
// degrees north of the centre lies 25 pixels above the middle.
QPointF TWKWorldMapView::project(double latitude, double longitude) const {
    const double dpp = degreesPerPixel();
    return {width() / 2.0 + (longitude - region_.longitude) / dpp, height() / 2.0 - (latitude - region_.latitude) / dpp};
}

void TWKWorldMapView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.fillRect(rect(), palette().color(QPalette::Base));
    const double dpp = degreesPerPixel();
    const QPointF topLeft = project(90, -180);
    const double worldWidth = 360 / dpp;
    const double worldHeight = 180 / dpp;
    const QPixmap& image = earthImage();
    // The world repeats east and west.
    for (int copy = -1; copy <= 1; ++copy) {
        // The neighbouring copies fill the space beyond ±180 degrees when the region lies near
        // that edge.
        const QRectF world(topLeft.x() + copy * worldWidth, topLeft.y(), worldWidth, worldHeight);
        if (!world.intersects(QRectF(rect()))) continue;
        if (!image.isNull()) {
            // The whole image is stretched over the world rectangle, so it has to span exactly 360
            // by 180 degrees for the pins to match it.
            painter.drawPixmap(world, image, QRectF(image.rect()));
        } else {
            painter.setPen(QPen(palette().color(QPalette::Mid), 1));
            for (int lon = -180; lon <= 180; lon += 30) {
                const double x = world.left() + (lon + 180) / dpp;
                painter.drawLine(QPointF(x, world.top()), QPointF(x, world.bottom()));
            }
            for (int lat = -90; lat <= 90; lat += 30) {
                const double y = world.top() + (90 - lat) / dpp;
                painter.drawLine(QPointF(world.left(), y), QPointF(world.right(), y));
            }
        }
    }
    for (const QPointF& pin : pins_) {
        // Drawn after the map so that pins lie on top, with a radius of 5 pixels at any zoom.
        const QPointF at = project(pin.y(), pin.x());
        painter.setPen(QPen(Qt::white, 1.5));
        painter.setBrush(QColor(220, 30, 30));
        painter.drawEllipse(at, 5, 5);
    }
}
