#pragma once

// The server editors' world map: an equirectangular earth image (or a plain graticule when the bundle
// lacks it) showing a region, with pins. One instance serves every editor of the process.
#include <QtCore/QPointF>
#include <QtCore/QPointer>
#include <QtGui/QPixmap>
#include <QtWidgets/QWidget>

#include <optional>
#include <vector>

#include "core/TWKProxyServer.hpp"

namespace ui {
class Tween;
}

// A centre and a span, in degrees.
struct TWKMapRegion {
    double latitude = 0;
    double longitude = 0;
    double latitudeSpan = 180;
    double longitudeSpan = 360;
    friend bool operator==(const TWKMapRegion&, const TWKMapRegion&) = default;
};

// Where the editor's map goes for a server location (x longitude, y latitude): (0, 0) is no location
// and shows the wide default region without a pin; otherwise a pin with each coordinate out of range
// replaced by 0, and a 16-degree span around it.
struct TWKEditorMapPlacement {
    TWKMapRegion region;
    std::optional<QPointF> pin;  // x longitude, y latitude
};
TWKEditorMapPlacement TWKEditorMapRegion(TWKSpecLoc location);

class TWKWorldMapView : public QWidget {
    Q_OBJECT
public:
    explicit TWKWorldMapView(QWidget* parent = nullptr);
    ~TWKWorldMapView() override;

    const TWKMapRegion& region() const { return region_; }
    // The region shown once any animation ends.
    const TWKMapRegion& targetRegion() const { return target_; }
    // Animated: eased from the current region over dur::TWKMapRegionAnimation.
    void setRegion(const TWKMapRegion& region, bool animated);
    bool isAnimating() const;

    void removeAllAnnotations();
    void addPin(double latitude, double longitude);
    // x longitude, y latitude.
    const std::vector<QPointF>& pins() const { return pins_; }

    // The widget point of a coordinate in the current region.
    QPointF project(double latitude, double longitude) const;

    QSize sizeHint() const override { return {500, 500}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double degreesPerPixel() const;

    TWKMapRegion region_{20, -40, 80, 80};
    TWKMapRegion target_{20, -40, 80, 80};
    std::vector<QPointF> pins_;
    QPointer<ui::Tween> tween_;
};
