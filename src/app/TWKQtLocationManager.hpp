#pragma once

// The location service of the program: Qt Positioning's default source (GeoClue2 on Linux) behind
// the platform's location-manager interface. Qt delivers on the GUI thread, which serves the main
// queue, so the delegate is called there.
#include <QtCore/QObject>
#include <QtPositioning/QGeoPositionInfo>
#include <QtPositioning/QGeoPositionInfoSource>

#include <memory>
#include <optional>

#include "platform/location.hpp"

class TWKQtLocationManager : public QObject, public platform::LocationManager {
    Q_OBJECT
public:
    // Takes the source; null stands for "no positioning source" (restricted, no monitoring).
    explicit TWKQtLocationManager(QGeoPositionInfoSource* source, QObject* parent = nullptr);
    ~TWKQtLocationManager() override;

    // Over QGeoPositionInfoSource::createDefaultSource with the program's desktop id.
    static std::unique_ptr<TWKQtLocationManager> createDefault();

    // The fix of a Qt position: altitude and vertical accuracy only for a 3-D coordinate (else the
    // vertical accuracy is -1), horizontal accuracy 0 when the source gives none.
    static platform::Location locationFromPosition(const QGeoPositionInfo& position);

    // 1 without a source, 2 after an access error, 3 once a position arrived, else 0.
    int32_t authorizationStatus() const override { return status_; }
    bool significantLocationChangeMonitoringAvailable() const override { return source_ != nullptr; }
    void startMonitoringSignificantLocationChanges() override;
    void stopMonitoringSignificantLocationChanges() override;
    // 1000 m or more: network-based methods only.
    void setDesiredAccuracy(double metres) override;
    void startUpdatingLocation() override;
    std::optional<platform::Location> location() const override { return last_; }

private:
    void positionUpdated(const QGeoPositionInfo& position);
    void errorOccurred(QGeoPositionInfoSource::Error error);
    void setStatus(int32_t status);

    QGeoPositionInfoSource* source_;
    int32_t status_;
    std::optional<platform::Location> last_;
};
