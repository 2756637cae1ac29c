/*
 * Turns Qt position updates and errors into the platform's location callbacks. Qt's two signals
 * enter through positionUpdated() and errorOccurred(), which update the authorization status and
 * pass a fix or an error to the delegate. Continuous monitoring and single requests drive the same
 * source, so they share its preferred positioning methods and their results arrive by the same
 * path. Without a source, the requests do nothing and the status stays restricted.
 */
#include "app/TWKQtLocationManager.hpp"

#include <QtCore/QVariantMap>
#include <QtPositioning/QGeoCoordinate>

#include <chrono>
#include <cmath>

#include "platform/error.hpp"

namespace {

constexpr int kSignificantChangeIntervalMs = 300000;
constexpr int kSingleUpdateTimeoutMs = 10000;
constexpr double kCoarseAccuracyMetres = 1000;

}  // namespace

TWKQtLocationManager::TWKQtLocationManager(QGeoPositionInfoSource* source, QObject* parent)
    : QObject(parent),
      source_(source),
      status_(source != nullptr ? platform::kLocationAuthorizationNotDetermined
                                : platform::kLocationAuthorizationRestricted) {
    if (source_ == nullptr) return;
    // The manager takes ownership: as its QObject child, the source is deleted with it.
    source_->setParent(this);
    connect(source_, &QGeoPositionInfoSource::positionUpdated, this,
            [this](const QGeoPositionInfo& position) { positionUpdated(position); });
    connect(source_, &QGeoPositionInfoSource::errorOccurred, this,
            [this](QGeoPositionInfoSource::Error error) { errorOccurred(error); });
}

TWKQtLocationManager::~TWKQtLocationManager() = default;

std::unique_ptr<TWKQtLocationManager> TWKQtLocationManager::createDefault() {
    const QVariantMap parameters{{QStringLiteral("desktopId"), QStringLiteral("com.dovrekzo.Tarnwick")}};
    // Qt returns null when it finds no usable source, which the constructor accepts. The source
    // gets no parent here because the constructor sets one.
    return std::make_unique<TWKQtLocationManager>(QGeoPositionInfoSource::createDefaultSource(parameters, nullptr));
}

platform::Location TWKQtLocationManager::locationFromPosition(const QGeoPositionInfo& position) {
    platform::Location location;
    const QGeoCoordinate coordinate = position.coordinate();
    location.latitude = coordinate.latitude();
    location.longitude = coordinate.longitude();
    location.horizontalAccuracy = position.hasAttribute(QGeoPositionInfo::HorizontalAccuracy)
                                      ? position.attribute(QGeoPositionInfo::HorizontalAccuracy)
                                      : 0;
    if (coordinate.type() == QGeoCoordinate::Coordinate3D && std::isfinite(coordinate.altitude())) {
        location.altitude = coordinate.altitude();
        location.verticalAccuracy = position.hasAttribute(QGeoPositionInfo::VerticalAccuracy)
                                        ? position.attribute(QGeoPositionInfo::VerticalAccuracy)
                                        : 0;
    } else {
        location.verticalAccuracy = -1;
    }
    // Comes last so that it overrides a reported accuracy: a latitude of 95 is outside ±90, so
    // even with an accuracy of 20 m the result is -1, marking the coordinates as unusable.
    if (!coordinate.isValid()) location.horizontalAccuracy = -1;
    const QDateTime when = position.timestamp();
    // A position without a valid time is stamped with the current time. positionUpdated() drops
    // such positions beforehand, so this serves direct callers.
    location.timestamp = when.isValid() ? platform::Date(std::chrono::milliseconds(when.toMSecsSinceEpoch()))
                                        : std::chrono::time_point_cast<platform::Date::duration>(
                                              std::chrono::system_clock::now());
    return location;
}

void TWKQtLocationManager::startMonitoringSignificantLocationChanges() {
    if (source_ == nullptr) return;
    // Overwrites the methods chosen by setDesiredAccuracy(), and the reverse holds too: the later
    // call wins. The interval of 300000 ms asks for an update about every five minutes.
    source_->setPreferredPositioningMethods(QGeoPositionInfoSource::NonSatellitePositioningMethods);
    source_->setUpdateInterval(kSignificantChangeIntervalMs);
    source_->startUpdates();
}

void TWKQtLocationManager::stopMonitoringSignificantLocationChanges() {
    if (source_ != nullptr) source_->stopUpdates();
}

void TWKQtLocationManager::setDesiredAccuracy(double metres) {
    if (source_ == nullptr) return;
    // The limit itself counts as coarse: 1000 excludes satellite methods, 999 allows all.
    source_->setPreferredPositioningMethods(metres >= kCoarseAccuracyMetres
                                                ? QGeoPositionInfoSource::NonSatellitePositioningMethods
                                                : QGeoPositionInfoSource::AllPositioningMethods);
}

void TWKQtLocationManager::startUpdatingLocation() {
    // Asks for one fix. If none comes within 10 seconds, Qt reports a timeout, which reaches the
    // delegate through errorOccurred() as an unknown location.
    if (source_ != nullptr) source_->requestUpdate(kSingleUpdateTimeoutMs);
}

void TWKQtLocationManager::setStatus(int32_t status) {
    // Repeated fixes or access errors notify the delegate of the status just once. The field is
    // set before the call, so authorizationStatus() already gives the new value inside the
    // callback.
    if (status == status_) return;
    status_ = status;
    if (platform::LocationManagerDelegate* d = delegate()) d->didChangeAuthorization(status);
}

void TWKQtLocationManager::positionUpdated(const QGeoPositionInfo& position) {
    if (!position.isValid()) return;
    const platform::Location location = locationFromPosition(position);
    // Stored before either callback, so a delegate that asks for location() on the status change
    // gets this fix.
    last_ = location;
    setStatus(platform::kLocationAuthorizationAuthorized);
    if (platform::LocationManagerDelegate* d = delegate()) d->didUpdateLocations({location});
}

void TWKQtLocationManager::errorOccurred(QGeoPositionInfoSource::Error error) {
    // A refusal is told as a status change alone, without didFailWithError(). It isn't final: the
    // next valid position sets the status to authorized again.
    if (error == QGeoPositionInfoSource::AccessError) {
        setStatus(platform::kLocationAuthorizationDenied);
        return;
    }
    if (error == QGeoPositionInfoSource::NoError) return;
    // The remaining errors leave the status and the last fix as they were.
    if (platform::LocationManagerDelegate* d = delegate()) {
        d->didFailWithError(platform::makeError(std::string(platform::kLocationErrorDomain),
                                                platform::kLocationErrorLocationUnknown,
                                                std::string("The location is currently unknown.")));
    }
}
