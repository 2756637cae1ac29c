// The Qt location backend: status from the source's events, the significant-change settings, the
// position conversion, and the locator on top of it.
#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtPositioning/QGeoCoordinate>
#include <QtPositioning/QGeoPositionInfo>
#include <QtPositioning/QGeoPositionInfoSource>

#include <memory>
#include <vector>

#include "UiTest.hpp"
#include "app/TWKQtLocationManager.hpp"
#include "quarvel/QVLocator.hpp"

namespace {

using twk::test::UiTest;

// Puts a scripted Qt position source under the location manager and checks what comes out on the
// other side. The tests keep the raw source pointer after handing it over, fire its signals
// through fail and deliver, and then compare the manager's status, the delegate's recorded calls,
// and the starts, stops and timeouts the source counted. The manager is read straight after an
// event, while the locator on top of it is polled until its status catches up.
class FakeSource : public QGeoPositionInfoSource {
public:
    FakeSource() : QGeoPositionInfoSource(nullptr) {}

    // An invalid position, so a manager on this source can only learn a place from deliver.
    QGeoPositionInfo lastKnownPosition(bool) const override { return {}; }
    PositioningMethods supportedPositioningMethods() const override { return AllPositioningMethods; }
    int minimumUpdateInterval() const override { return 1000; }
    Error error() const override { return NoError; }
    void startUpdates() override { ++starts; }
    void stopUpdates() override { ++stops; }
    // Only records the timeout in milliseconds; no position or error follows unless the test sends
    // one.
    void requestUpdate(int timeout) override { requests.push_back(timeout); }

    // The tests read the manager right after this call without running an event loop, so the
    // manager has to react within the emit.
    void fail(Error e) { emit errorOccurred(e); }
    void deliver(const QGeoPositionInfo& info) { emit positionUpdated(info); }

    int starts = 0;
    int stops = 0;
    std::vector<int> requests;
};

struct RecordingDelegate : platform::LocationManagerDelegate {
    std::vector<int32_t> statuses;
    std::vector<platform::Location> locations;
    std::vector<platform::ErrorPtr> errors;
    // Appended on each call, so the size counts notifications, including any that repeat a status.
    void didChangeAuthorization(int32_t status) override { statuses.push_back(status); }
    // Flattens the batches: the size is the number of positions, not of calls.
    void didUpdateLocations(const std::vector<platform::Location>& l) override {
        locations.insert(locations.end(), l.begin(), l.end());
    }
    void didFailWithError(const platform::ErrorPtr& e) override { errors.push_back(e); }
};

// Built in UTC, so the machine's time zone cannot shift the timestamp.
QGeoPositionInfo position(QGeoCoordinate coordinate, qint64 msecs) {
    return QGeoPositionInfo(coordinate, QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC));
}

class LocationTest : public UiTest {};

TEST_F(LocationTest, StatusFollowsTheSource) {
    {
        // Without a source the manager answers Restricted, which differs from the NotDetermined of
        // a source that has not reported yet.
        TWKQtLocationManager none(nullptr);
        EXPECT_EQ(none.authorizationStatus(), platform::kLocationAuthorizationRestricted);
        EXPECT_FALSE(none.significantLocationChangeMonitoringAvailable());
        none.startMonitoringSignificantLocationChanges();  // nothing to start, nothing breaks
        EXPECT_FALSE(none.location().has_value());
    }
    // The two counts are totals since the delegate was set, not changes per step, because all
    // steps run on one manager.
    struct Step {
        const char* what;
        std::function<void(FakeSource&)> act;
        int32_t status;
        size_t statusCalls;
        size_t errorCalls;
    };
    // The order matters. The timeout adds an error and leaves the status alone (0, 1); the first
    // position authorises (1, 1); the second changes neither count; the access error is reported
    // as a second status and not as an error (2, 1).
    const std::vector<Step> steps = {
        {"other error: location unknown", [](FakeSource& s) { s.fail(QGeoPositionInfoSource::UpdateTimeoutError); },
         platform::kLocationAuthorizationNotDetermined, 0, 1},
        {"first position", [](FakeSource& s) { s.deliver(position(QGeoCoordinate(27.7, 85.3), 1000)); },
         platform::kLocationAuthorizationAuthorized, 1, 1},
        {"second position: no new status",
         [](FakeSource& s) { s.deliver(position(QGeoCoordinate(27.8, 85.4), 2000)); },
         platform::kLocationAuthorizationAuthorized, 1, 1},
        {"access error", [](FakeSource& s) { s.fail(QGeoPositionInfoSource::AccessError); },
         platform::kLocationAuthorizationDenied, 2, 1},
    };
    auto* source = new FakeSource;
    TWKQtLocationManager manager(source);
    RecordingDelegate delegate;
    manager.setDelegate(&delegate);
    EXPECT_EQ(manager.authorizationStatus(), platform::kLocationAuthorizationNotDetermined);
    EXPECT_TRUE(manager.significantLocationChangeMonitoringAvailable());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act(*source);
        EXPECT_EQ(manager.authorizationStatus(), step.status);
        EXPECT_EQ(delegate.statuses.size(), step.statusCalls);
        EXPECT_EQ(delegate.errors.size(), step.errorCalls);
    }
    ASSERT_EQ(delegate.errors.size(), 1u);
    EXPECT_EQ(delegate.errors[0]->domain, platform::kLocationErrorDomain);
    EXPECT_EQ(delegate.errors[0]->code, platform::kLocationErrorLocationUnknown);
    // Both positions reached the delegate, though only the first changed the status; the manager's
    // own location is the later one, 27.8 rather than 27.7.
    ASSERT_EQ(delegate.locations.size(), 2u);
    EXPECT_DOUBLE_EQ(manager.location()->latitude, 27.8);
    // The delegate is declared after the manager and so destroyed before it; detaching it keeps
    // the manager from holding a dead pointer.
    manager.setDelegate(nullptr);
}

TEST_F(LocationTest, SignificantChangeSettingsAndSingleUpdates) {
    auto* source = new FakeSource;
    TWKQtLocationManager manager(source);
    manager.startMonitoringSignificantLocationChanges();
    EXPECT_EQ(source->preferredPositioningMethods(), QGeoPositionInfoSource::NonSatellitePositioningMethods);
    // 300000 ms is one update every five minutes.
    EXPECT_EQ(source->updateInterval(), 300000);
    EXPECT_EQ(source->starts, 1);
    // The accuracy takes effect while monitoring runs: 10 brings in all methods, 3000 goes back to
    // the non-satellite ones.
    manager.setDesiredAccuracy(10);
    EXPECT_EQ(source->preferredPositioningMethods(), QGeoPositionInfoSource::AllPositioningMethods);
    manager.setDesiredAccuracy(3000);
    EXPECT_EQ(source->preferredPositioningMethods(), QGeoPositionInfoSource::NonSatellitePositioningMethods);
    manager.startUpdatingLocation();
    // A single update goes through requestUpdate with a timeout of 10000 ms.
    EXPECT_EQ(source->requests, std::vector<int>{10000});
    manager.stopMonitoringSignificantLocationChanges();
    EXPECT_EQ(source->stops, 1);
}

TEST_F(LocationTest, PositionConversion) {
    // The odd 123 ms at the end show that the timestamp keeps its milliseconds.
    QGeoPositionInfo full = position(QGeoCoordinate(-33.9, 18.4, 120.5), 1700000000123);
    full.setAttribute(QGeoPositionInfo::HorizontalAccuracy, 35);
    full.setAttribute(QGeoPositionInfo::VerticalAccuracy, 12);
    const platform::Location a = TWKQtLocationManager::locationFromPosition(full);
    EXPECT_DOUBLE_EQ(a.latitude, -33.9);
    EXPECT_DOUBLE_EQ(a.longitude, 18.4);
    EXPECT_DOUBLE_EQ(a.altitude, 120.5);
    EXPECT_DOUBLE_EQ(a.horizontalAccuracy, 35);
    EXPECT_DOUBLE_EQ(a.verticalAccuracy, 12);
    EXPECT_EQ(a.timestamp, platform::Date(std::chrono::milliseconds(1700000000123)));
    EXPECT_TRUE(a.isArchivable());

    // No altitude and no accuracy attributes here. The altitude becomes 0, and the negative
    // vertical accuracy tells that apart from a real reading at sea level; a missing horizontal
    // accuracy becomes 0.
    const platform::Location flat =
        TWKQtLocationManager::locationFromPosition(position(QGeoCoordinate(51.5, -0.1), 1700000000000));
    EXPECT_DOUBLE_EQ(flat.altitude, 0);
    EXPECT_DOUBLE_EQ(flat.horizontalAccuracy, 0);
    EXPECT_LT(flat.verticalAccuracy, 0);
}

TEST_F(LocationTest, LocatorStartsMonitoringOnceAuthorised) {
    auto* source = new FakeSource;
    auto manager = std::make_unique<TWKQtLocationManager>(source);
    // Taken before the move, since the unique_ptr is empty afterwards; usable as long as the
    // locator keeps the manager.
    TWKQtLocationManager* raw = manager.get();
    QVLocator locator(std::move(manager));
    source->deliver(position(QGeoCoordinate(27.7, 85.3), 1000));
    EXPECT_EQ(raw->authorizationStatus(), platform::kLocationAuthorizationAuthorized);
    // The manager already has the new status, but the locator may lag behind it, and starting
    // depends on the locator's view.
    ASSERT_TRUE(twk::test::waitUntil(
        [&] { return locator.authorizationStatus() == platform::kLocationAuthorizationAuthorized; }));
    platform::ErrorPtr error;
    EXPECT_TRUE(locator.startMonitoringRetErr(&error));
    EXPECT_EQ(error, nullptr);
    // At least one, as the number of starts the locator causes is not part of what is tested.
    EXPECT_GE(source->starts, 1);

    // Refused access: the locator's start fails.
    source->fail(QGeoPositionInfoSource::AccessError);
    ASSERT_TRUE(twk::test::waitUntil(
        [&] { return locator.authorizationStatus() == platform::kLocationAuthorizationDenied; }));
    EXPECT_FALSE(locator.startMonitoringRetErr(&error));
    EXPECT_EQ(error->code, kQVLocatorErrorDenied);
}

}  // namespace
