// The globe controller's picking, clicks and popovers.
#include <QtCore/QVariant>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <cmath>

#include "QVPDF.hpp"
#include "console/TWKConsolePopoverView.hpp"
#include "console/TWKConsoleSeams.hpp"
#include "core/TWKCountry.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyService.hpp"
#include "core/TWKTypes.hpp"
#include "globe/TWKGlobeNotifications.hpp"
#include "globe/TWKGlobeVC.hpp"
#include "platform/format.hpp"
#include "platform/geometry.hpp"
#include "quarvel/QVLocator.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Text.hpp"

namespace {

constexpr int32_t kLevelDebug = 1;
constexpr int32_t kLevelError = 8;
// 180 / pi, for turning the results of atan2 and asin into degrees.
constexpr double kDegreesPerRadian = 57.29577951308232;

std::string text(const QString& s) { return s.toStdString(); }

}  // namespace

// Reads the pick value under a point; 0 stands for nothing there and is also the answer whenever
// no reading is possible. The override is consulted before the renderer, so it works without a GL
// context.
uint8_t TWKGlobeVC::pickForLocInView(QPointF locInView) {
    if (!isViewLoaded()) return 0;
    TWKGlobeView* globe = globeViewWidget();
    // A view of no size has no position to read at.
    if (globe->width() <= 0 || globe->height() <= 0) return 0;
    if (pickOverride_) return *pickOverride_;
    // GL objects belong to the context they were created in, so the buffer is read only if the
    // widget still has the context the renderer was set up with.
    if (!renderer_ || !globe->isValid() || globe->context() != rendererContext_) return 0;
    globe->makeCurrent();
    const uint8_t value =
        renderer_->samplePickBufferAtZeroOneLoc(locInView.x() / globe->width(), locInView.y() / globe->height());
    globe->doneCurrent();
    return value;
}

// Casts a ray through the point and intersects it with the unit sphere at the origin. Returns
// false when the ray misses or the view has no size, leaving retCoord untouched; a null retCoord
// just asks whether the globe is hit.
bool TWKGlobeVC::coordAtPoint(QPointF locInView, float2* retCoord) {
    if (!isViewLoaded()) return false;
    const double w = view()->width(), h = view()->height();
    if (w <= 0 || h <= 0) return false;
    // Maps the view to -1..1 on both axes: in a view 800 wide, x = 600 gives 2 * 600 / 800 - 1 =
    // 0.5. The y of locInView grows upward, so y = 0 becomes -1, the bottom edge.
    const float nx = static_cast<float>(2 * locInView.x() / w - 1), ny = static_cast<float>(2 * locInView.y() / h - 1);
    float4x4 viewMatrix, projection;
    camera_->matricesForRect(platform::Rect{{0, 0}, {w, h}}, &viewMatrix, &projection);
    // Equals the inverse of projection * view: the projection is undone first, then the camera.
    // The results are homogeneous, so both points need the division by w before they can be
    // subtracted.
    const float4x4 unproject = inverse(viewMatrix) * inverse(projection);
    float4 nearPoint = unproject * float4{nx, ny, -1, 1};
    float4 farPoint = unproject * float4{nx, ny, 1, 1};
    nearPoint = nearPoint * (1.0f / nearPoint.w);
    farPoint = farPoint * (1.0f / farPoint.w);
    const float3 origin = nearPoint.xyz();
    const float3 direction = normalize(farPoint.xyz() - origin);
    float3 hit;
    if (!TWKRaySphereHit(float3{0, 0, 0}, 1, origin, direction, &hit)) return false;
    // Longitude is measured from +z towards +x and latitude from the equator towards +y: a hit at
    // (0, 0, 1) gives {0, 0}, one at (1, 0, 0) gives {90, 0}. The clamp stops a y rounded to just
    // above 1 from turning asin into NaN.
    if (retCoord != nullptr) {
        *retCoord = {static_cast<float>(std::atan2(hit.x, hit.z) * kDegreesPerRadian),
                     static_cast<float>(std::asin(std::clamp(hit.y, -1.0f, 1.0f)) * kDegreesPerRadian)};
    }
    return true;
}

// Packs a click into the keys that clickedGlobeCoord and the long press read back. What was hit
// comes from the pick buffer and lonlat from the ray, independently, so a click on a pin can carry
// a coordinate as well.
platform::UserInfo TWKGlobeVC::clickDescriptionForLIV(QPointF locInView) {
    const uint8_t pick = pickForLocInView(locInView);
    platform::UserInfo info;
    info.set("locationInView", platform::Point{locInView.x(), locInView.y()});
    float2 coord;
    if (coordAtPoint(locInView, &coord)) {
        info.set("lonlat", platform::Value::array({static_cast<double>(coord.x), static_cast<double>(coord.y)}));
    }
    // 10 is the globe, 0 nothing, and 128 upwards are pins, matched by their pickIdx. Other values
    // set no hitWhat, and a pin value that matches no current pin sets hitWhat without hitPin.
    if (pick == 10) {
        info.set("hitWhat", platform::Value("globe"));
    } else if (pick == 0) {
        info.set("hitWhat", platform::Value("nothing"));
    } else if (pick >= 128) {
        info.set("hitWhat", platform::Value("pin"));
        const auto it = std::find_if(pins_.begin(), pins_.end(), [&](const auto& pin) { return pin->pickIdx() == pick; });
        if (it != pins_.end()) info.set("hitPin", *it);
    }
    return info;
}

void TWKGlobeVC::handleGlobeTap(QPointF locInView) {
    platform::UserInfo info = clickDescriptionForLIV(locInView);
    hideConsolePopover();
    env_.notifications->post(kTWKNotificationClickedGlobeView, view(), std::move(info));
}

// In mode 1 a click on the globe sets the manual location and other clicks are dropped; in other
// modes a click on a pin opens its server's popover.
void TWKGlobeVC::clickedGlobeCoord(const platform::UserInfo& info) {
    const platform::Point* point = info.get<platform::Point>("locationInView");
    const platform::Value hitWhat = info.value("hitWhat");
    // A missing or non-string hitWhat becomes an empty string, which matches none of the cases
    // below.
    const std::string what = hitWhat.is_string() ? hitWhat.get<std::string>() : std::string();
    const QPointF liv = point != nullptr ? QPointF(point->x, point->y) : QPointF();
    if (mode_ == 1) {
        if (what != "globe") return;
        const platform::Value lonlat = info.value("lonlat");
        if (!lonlat.is_array() || lonlat.size() != 2) return;
        platform::ErrorPtr error;
        if (!setManualLocation({lonlat[0].get<float>(), lonlat[1].get<float>()}, &error)) {
            env_.alert(text(ui::localized("Unable to set location")),
                       text(ui::localized("This is an unexpected error. Please reinstall the application.")));
        }
        return;
    }
    if (what == "pin") {
        // Two checks, because get yields a null pointer when the key is absent and the stored
        // shared_ptr may itself be empty.
        if (const auto* pin = info.get<std::shared_ptr<TWKGlobePin>>("hitPin"); pin != nullptr && *pin) {
            showConsolePopoverForServer((*pin)->server(), liv);
        }
    } else if (what == "globe") {
        showConsolePopoverForServer(nullptr, liv);
    }
}

// Builds a header, a disconnect row if this server is in use, and a row for each service type the
// server offers. Clicks on a bare globe arrive here with a null server and show nothing.
void TWKGlobeVC::showConsolePopoverForServer(const TWKProxyServerPtr& server, QPointF locInView) {
    if (!server) return;
    using Row = TWKConsolePopoverViewRow;
    std::vector<std::shared_ptr<Row>> rows;
    const TWKCountryPtr country = server->country();
    std::shared_ptr<QVPDF> flag =
        country ? QVPDF::pdfNamed(country->flagResourceName(), kTWKFlagResourceSubdirectory, true) : nullptr;
    const QString header = ui::escapeMnemonic(QString::fromStdString(server->shortName().value_or("")).toUpper());
    rows.push_back(Row::rowWithStyle(TWKConsolePopoverRowStyleHeader, header, flag, QVariant()));

    // The rows' actions are stored in the popover, so they hold a QPointer and do nothing if the
    // controller has been destroyed by the time one is clicked.
    QPointer<TWKGlobeVC> self(this);
    const Row::Action action = [self](TWKConsolePopoverViewCell& cell) {
        if (self) self->clickProxyPinView(cell);
    };
    if (env_.engine != nullptr) {
        const TWKNetworkStateDescriptionPtr spec = env_.engine->activeSpec();
        const TWKProxyServerPtr inUse = serverOfService(serviceOfSpec(spec));
        if (inUse && inUse->UUID() == server->UUID()) {
            // The invalid QVariant is what marks this row as disconnect: clickProxyPinView then
            // passes a null service to the engine.
            rows.push_back(Row::rowWithStyle(0, ui::localized("disconnect"), nullptr, QVariant(), action));
        }
    }
    const QString uuid = QString::fromStdString(server->UUID().string());
    for (const auto& [type, title] : {std::pair{TWKServiceTypeOpenVPN, "VPN"}, std::pair{TWKServiceTypeHTTPProxy, "Proxy"},
                                      std::pair{TWKServiceTypeSOCKS, "SOCKS"}}) {
        if (!server->serviceForType(type)) continue;
        // Carries the server's UUID and the service type instead of the service itself, so the
        // click looks it up afresh and notices if it has gone.
        const QVariantList represented{uuid, static_cast<uint>(type)};
        rows.push_back(Row::rowWithStyle(0, ui::localized(title), nullptr, represented, action));
    }
    showConsolePopover(TWKConsolePopoverView::consolePopoverViewWithColumns(
                           {TWKConsolePopoverViewColumn::columnWithRows(std::move(rows))}),
                       locInView);
}

// Takes ownership of the popover. The previous one is hidden even when the new one is null or the
// view is not loaded, in which case the new one is destroyed on return.
void TWKGlobeVC::showConsolePopover(std::unique_ptr<TWKConsolePopoverView> popover, QPointF locInView) {
    hideConsolePopover();
    if (!popover || !isViewLoaded()) return;
    QWidget* globe = view();
    QWidget* window = globe->window();
    // The point in the window, y down; the popover stands above it, centred, kept inside the window.
    const QPoint inWindow = globe->mapTo(window, QPointF(locInView.x(), globe->height() - locInView.y()).toPoint());
    popover->setParent(window);
    const QSize size = popover->size();
    // For a window 800 wide, a popover 200 wide and a click at x = 750, 650 is clamped to 600. The
    // inner max keeps the upper bound from going below 0 when the popover is larger than the
    // window, as std::clamp requires.
    const int x = std::clamp(inWindow.x() - size.width() / 2, 0, std::max(0, window->width() - size.width()));
    const int y = std::clamp(inWindow.y() - size.height(), 0, std::max(0, window->height() - size.height()));
    popover->move(x, y);
    popover->show();
    popover->raise();
    popover->setFocus(Qt::PopupFocusReason);
    // From here the window owns the popover as its Qt parent; the member only remembers which one
    // is open.
    proxyPinMenuWindow_ = popover.release();
}

void TWKGlobeVC::hideConsolePopover() {
    if (!proxyPinMenuWindow_) return;
    QWidget* popover = proxyPinMenuWindow_;
    // Cleared before hide(), so a nested call made while hiding finds nothing open and returns.
    proxyPinMenuWindow_ = nullptr;
    popover->hide();
    // Later: the popover's own action may be running.
    popover->deleteLater();
}

// Resolves the clicked row to a service and asks the engine to switch to it. A row without a
// represented object leaves the service null; a row whose server or service no longer exists is
// logged and the popover stays open.
void TWKGlobeVC::clickProxyPinView(const TWKConsolePopoverViewCell& cell) {
    TWKProxyServicePtr service;
    const QVariant& represented = cell.row()->representedObject();
    if (represented.isValid()) {
        const QVariantList parts = represented.toList();
        const TWKProxyServerPtr server =
            parts.size() == 2 ? env_.store->proxyWithUUID(parts[0].toString().toStdString()) : nullptr;
        service = server ? server->serviceForType(parts[1].toUInt()) : nullptr;
        if (!service) {
            QVLog(kLevelError, "Popover row's service is gone");
            return;
        }
    }
    hideConsolePopover();
    if (env_.engine == nullptr) return;
    env_.engine->switchToProxyService(service, [](platform::ErrorPtr error) {
        QVLog(kLevelDebug, "Following popover menu selection, connection finished with {}",
              error ? platform::errorDescription(*error) : std::string("(null)"));
    });
}

void TWKGlobeVC::handleGlobeLongPress(QPointF locInView) { rightMouseOrLongPressAtLIV(locInView); }

// Offers to set the location at the point. It relies on the ray, not on the pick value, so it also
// works on top of a pin; a point off the globe has no lonlat and opens nothing.
void TWKGlobeVC::rightMouseOrLongPressAtLIV(QPointF locInView) {
    const platform::UserInfo info = clickDescriptionForLIV(locInView);
    const platform::Value lonlat = info.value("lonlat");
    if (!lonlat.is_array() || lonlat.size() != 2) return;
    // Kept in a member because the row's action reads it only when clicked. Another long press
    // overwrites it and also replaces the popover.
    consideringSettingLocationToLonLat_ = {lonlat[0].get<float>(), lonlat[1].get<float>()};
    QPointer<TWKGlobeVC> self(this);
    std::vector<std::shared_ptr<TWKConsolePopoverViewRow>> rows{TWKConsolePopoverViewRow::rowWithStyle(
        0, ui::localized("Set location"), nullptr, QVariant(), [self](TWKConsolePopoverViewCell&) {
            if (self) self->setLocationViaPopover();
        })};
    showConsolePopover(TWKConsolePopoverView::consolePopoverViewWithColumns(
                           {TWKConsolePopoverViewColumn::columnWithRows(std::move(rows))}),
                       locInView);
}

// Saves the coordinate remembered by rightMouseOrLongPressAtLIV. The popover closes whether or not
// saving succeeds; a failure shows an alert first.
void TWKGlobeVC::setLocationViaPopover() {
    QVLog(kLevelDebug, "Setting location via {}", "the location popover");
    platform::ErrorPtr error;
    if (!setManualLocation(consideringSettingLocationToLonLat_, &error)) {
        env_.alert(text(ui::localized("Failed to save location")),
                   text(ui::localized("This is an unexpected error. You may need to reinstall the app if it persists.")));
    }
    hideConsolePopover();
}

// Takes {longitude, latitude}, hence y for latitude and x for longitude. Without a locator it
// returns false and leaves error unset, so callers must go by the return value.
bool TWKGlobeVC::setManualLocation(float2 lonLat, platform::ErrorPtr* error) {
    if (env_.locator == nullptr) return false;
    platform::Location location;
    location.latitude = static_cast<double>(lonLat.y);
    location.longitude = static_cast<double>(lonLat.x);
    location.timestamp = std::chrono::system_clock::now();
    return env_.locator->setManualLocation(location, error);
}
