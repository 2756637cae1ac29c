#pragma once

// The controller of the console's globe: it makes the view and the renderer, keeps the scene (pins, the
// user's beam, kezlines), follows the engine, the server store, the locator and the globe's settings,
// runs the keyed animations and the camera, takes the user's gestures and shows the pin and location
// popovers. Everything runs on the GUI thread.
#include <QtCore/QPointF>
#include <QtCore/QPointer>
#include <QtGui/QColor>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "console/TWKConsoleGlobe.hpp"
#include "core/TWKNetworkStateDescription.hpp"
#include "globe/TWKGlobeEnvironment.hpp"
#include "globe/TWKGlobeView.hpp"
#include "globe/render/TWKGlobeRenderer.hpp"
#include "globe/scene/TWKGlobeAnimation.hpp"
#include "globe/scene/TWKGlobeCamera.hpp"
#include "globe/scene/TWKGlobeScene.hpp"
#include "platform/error.hpp"
#include "platform/notifications.hpp"
#include "ui/ViewController.hpp"

class QOpenGLContext;
class QWindow;
class TWKConsolePopoverView;
class TWKConsolePopoverViewCell;
namespace ui {
class NotificationBridge;
class ObservationBridge;
class Ticker;
struct Change;
}  // namespace ui

class TWKGlobeVC : public ui::ViewController,
                   public TWKConsoleGlobe,
                   public TWKGlobeViewDelegate,
                   public TWKGlobeRendererDelegate {
    Q_OBJECT
    Q_PROPERTY(double warpInTime READ warpInTime WRITE setWarpInTime)

public:
    using PinCallback = std::function<void(std::shared_ptr<TWKGlobePin> pin, platform::ErrorPtr error)>;
    using CameraParams = std::map<std::string, std::vector<double>>;

    // Copies TWKGlobeEnvironment::shared() (resolved).
    explicit TWKGlobeVC(QObject* parent = nullptr);
    ~TWKGlobeVC() override;

    // ---- The console's seam
    QWidget* globeView() override { return view(); }
    TWKGlobeView* globeViewWidget();
    double viewModeShift() const override { return viewModeShift_; }
    void setViewModeShift(double shift) override;
    void removeAnimations(std::string_view identifier) override;
    void addAnimation(const TWKGlobeAnimationRequest& request) override;
    void hideConsolePopover() override;
    void updateGlobeViewBackground() override;
    void setBgColorTop(const QColor& color) override { setBgColorTop(std::optional<QColor>(color)); }
    void setBgColorBottom(const QColor& color) override { setBgColorBottom(std::optional<QColor>(color)); }
    // None: transparent.
    void setBgColorTop(std::optional<QColor> color);
    void setBgColorBottom(std::optional<QColor> color);
    void setNeedsDisplay() override;

    // ---- Loading and state
    double warpInTime() const { return warpInTime_; }
    void setWarpInTime(double amount);
    const std::shared_ptr<TWKGlobeCamera>& camera() const { return camera_; }
    TWKGlobeRenderer* renderer() const { return renderer_.get(); }
    const TWKGlobeEnvironment& environment() const { return env_; }
    int mode() const { return mode_; }
    void setMode(int mode) { mode_ = mode; }
    double cloudsAlpha() const { return cloudsAlpha_; }
    int32_t globeLightingMode() const { return lightingMode_; }
    float4 bgColorBottomRGBA() const { return bgBottomRGBA_; }
    float4 bgColorTopRGBA() const { return bgTopRGBA_; }
    std::string description() const;

    const std::vector<std::shared_ptr<TWKGlobeBeam>>& beams() const { return beams_; }
    const std::vector<std::shared_ptr<TWKGlobeKezline>>& kezlines() const { return kezlines_; }
    const std::vector<std::shared_ptr<TWKGlobePin>>& pins() const { return pins_; }
    const std::shared_ptr<TWKGlobePin>& connectedServerPin() const { return connectedServerPin_; }
    const TWKProxyServerPtr& activeKezlineServer() const { return activeKezlineServer_; }
    const std::shared_ptr<TWKGlobeKezline>& activeConnectionKezline() const { return activeConnectionKezline_; }
    float activeKezlineLifecycleTarget() const { return activeKezlineLifecycleTarget_; }
    const std::unordered_map<std::string, float>& heightBoosts() const { return heightBoosts_; }

    // With a stored location (its longitude + 9, its latitude), else near one of ten seeds; normalised.
    float2 startingCoord() const;

    // ---- Pins
    // Draws the server's pin image off the GUI thread, then makes the pin there; cb gets (pin, none) or
    // (none, error).
    void addPinForServer(const TWKProxyServerPtr& server, bool animate, PinCallback cb);
    // The connection's pin for the server; a pin that arrives after a newer request is taken away again.
    void addConnectionPinForServer(const TWKProxyServerPtr& server, bool animate);
    void animatePinAdd(const std::shared_ptr<TWKGlobePin>& pin);
    // Null empties the pin lists.
    void removePin(const std::shared_ptr<TWKGlobePin>& pin);
    float heightBoostForServer(const TWKProxyServerPtr& server);
    void invalidateHeightBoostsForProxies() {
        heightBoosts_.clear();
        heightBoostsComputed_ = false;
    }

    // ---- Camera and animations
    float2 shownCoord() const { return shownCoord_; }
    void setShownCoord(float2 coord);
    const CameraParams& additionalCameraParams() const { return additionalCameraParams_; }
    void setAdditionalCameraParams(CameraParams params) { additionalCameraParams_ = std::move(params); }
    void updateAdditionalCameraParamsBasedOnViewModeShift();
    void updateCamera();

    const std::vector<std::shared_ptr<TWKGlobeAnimation>>& animations() const { return animations_; }
    void setAnimations(std::vector<std::shared_ptr<TWKGlobeAnimation>> animations);
    void addAnimation(const std::shared_ptr<TWKGlobeAnimation>& animation);
    // Removes (without completion) and returns those of the owner (any when null) and ident (any when none).
    std::vector<std::shared_ptr<TWKGlobeAnimation>> removeAnimationsWithOwner(const TWKGlobeAnimationOwner* owner,
                                                                              std::optional<std::string> ident);
    // The owner value naming this controller.
    TWKGlobeAnimationOwner controllerOwner() const;
    void animateToCoord(float2 target, double duration, TWKGlobeAnimationCompletion cb = {});
    // duration = speed × (angle to the target + 0.3).
    void animateToCoordWithSpeed(float2 target, double speed, TWKGlobeAnimationCompletion cb = {});
    void fadeClouds(bool fadeIn);
    // Whether the 60 Hz frame ticker runs.
    bool drawsContinuously() const;

    // The renderer's frame callback.
    void runForTime(double time) override;

    // ---- Connection drawing
    void centreUpdate();
    void updateSelfBeam();
    void animateBeamAddAtCoord(float2 coord);
    void animateBeamAdd(const std::shared_ptr<TWKGlobeBeam>& beam);
    // Null empties the beam lists.
    void animateBeamRemove(const std::shared_ptr<TWKGlobeBeam>& beam);
    void animateKezlineAdd(const std::shared_ptr<TWKGlobeKezline>& kezline);
    std::shared_ptr<TWKGlobeKezline> animateKezlineAddFromCoord(float2 from, float2 to);
    void animateKezlineBulge(const std::shared_ptr<TWKGlobeKezline>& kezline);
    // Null empties the kezline lists.
    void animateKezlineRemove(const std::shared_ptr<TWKGlobeKezline>& kezline);
    void startedPingTest();
    void locationUpdated();

    // ---- Picking and popovers
    // 0 nothing, 10 the globe, 128 + i pin i; 0 for a view of no size or without a renderer.
    uint8_t pickForLocInView(QPointF locInView) override;
    // The globe coordinate under a y-up point, when the point lies on the globe.
    bool coordAtPoint(QPointF locInView, float2* retCoord);
    platform::UserInfo clickDescriptionForLIV(QPointF locInView);
    void handleGlobeTap(QPointF locInView);
    void handleGlobeLongPress(QPointF locInView);
    void rightMouseOrLongPressAtLIV(QPointF locInView) override;
    void showConsolePopoverForServer(const TWKProxyServerPtr& server, QPointF locInView);
    void showConsolePopover(std::unique_ptr<TWKConsolePopoverView> popover, QPointF locInView);
    QWidget* proxyPinMenuWindow() const { return proxyPinMenuWindow_; }
    // Tests only: every pick answers this value.
    void setPickOverride(std::optional<uint8_t> value) { pickOverride_ = value; }

    // ---- Input
    void panGlobeIn(TWKGlobeView* view, float2 by) override;
    void zoomGlobeIn(TWKGlobeView* view, double deltaY) override;
    // A pan recogniser's change with the velocity in y-up points per second.
    void handleGlobePan(QPointF velocity);

    // ---- The view's frame callbacks
    void globeViewInitializeGL(TWKGlobeView* view) override;
    void globeViewPaintGL(TWKGlobeView* view) override;

protected:
    void loadView() override;
    void viewWillAppear() override;
    void viewWillDisappear() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void vwa();
    void scheduleOwnServerPins();
    void buildUpObservations();
    void tearDownObservations();
    void observedChange(const ui::Change& change);
    void observedNotification(const platform::Notification& notification);
    void backingChanged();
    void clickedGlobeCoord(const platform::UserInfo& info);
    void clickProxyPinView(const TWKConsolePopoverViewCell& cell);
    void setLocationViaPopover();
    bool setManualLocation(float2 lonLat, platform::ErrorPtr* error);
    void runAnimations();
    // Cancels the running animations of the same ident (they end, with their completion, at the next
    // frame) and appends this one.
    void appendCancellingSameIdent(const std::shared_ptr<TWKGlobeAnimation>& animation);
    void updateStateOfAnimation();
    void destroyRenderer();
    void handOverToRenderer();
    void setPinsList(std::vector<std::shared_ptr<TWKGlobePin>> pins);
    void setBeamsList(std::vector<std::shared_ptr<TWKGlobeBeam>> beams);
    void setKezlinesList(std::vector<std::shared_ptr<TWKGlobeKezline>> kezlines);
    std::optional<float2> storedLocation() const;
    // The server of the connection by the engine's state, with the lifecycle the arc should reach.
    TWKProxyServerPtr connectionServer(float* wantedLifecycle) const;
    // Through the environment's store, so the lookups follow the store the controller shows.
    TWKProxyServicePtr serviceOfSpec(const TWKNetworkStateDescriptionPtr& spec) const;
    TWKProxyServerPtr serverOfService(const TWKProxyServicePtr& service) const;
    bool handleMouse(QEvent* event);
    void cancelPress();

    TWKGlobeEnvironment env_;
    std::shared_ptr<int> liveness_ = std::make_shared<int>(0);
    std::shared_ptr<TWKGlobeCamera> camera_;
    std::unique_ptr<TWKGlobeRenderer> renderer_;
    QPointer<QOpenGLContext> rendererContext_;
    QPointer<QWindow> watchedWindow_;
    double lastDevicePixelRatio_ = 0;

    bool obsBuilt_ = false;
    std::unique_ptr<ui::ObservationBridge> observations_;
    std::unique_ptr<ui::NotificationBridge> notifications_;
    ui::Ticker* frameTicker_ = nullptr;

    float2 shownCoord_{0, 0};
    float2 consideringSettingLocationToLonLat_{0, 0};
    double warpInTime_ = 0;
    double lastTime_ = 0;
    double frameTime_ = 0;
    double cloudsAlpha_ = 0;
    int32_t lightingMode_ = 0;
    std::vector<std::shared_ptr<TWKGlobeBeam>> beams_;
    std::vector<std::shared_ptr<TWKGlobeKezline>> kezlines_;
    std::vector<std::shared_ptr<TWKGlobePin>> pins_;
    std::vector<std::shared_ptr<TWKGlobeAnimation>> animations_;
    std::optional<QColor> bgColorBottom_, bgColorTop_;
    float4 bgBottomRGBA_{0, 0, 0, 0}, bgTopRGBA_{0, 0, 0, 0};
    double viewModeShift_ = 0;
    std::shared_ptr<TWKGlobePin> connectedServerPin_;
    uint64_t connectionPinRequest_ = 0;
    std::unordered_map<std::string, float> heightBoosts_;
    bool heightBoostsComputed_ = false;  // for the current server list
    QPointer<QWidget> proxyPinMenuWindow_;
    int mode_ = 0;
    float activeKezlineLifecycleTarget_ = 0;
    TWKProxyServerPtr activeKezlineServer_;
    std::shared_ptr<TWKGlobeKezline> activeConnectionKezline_;
    CameraParams additionalCameraParams_;
    std::optional<uint8_t> pickOverride_;

    // The left press in progress: where, whether it became a pan or fired its long press.
    struct Press {
        QPointF startQt;
        QPointF lastLIV;
        double lastTime = 0;
        bool panning = false;
        bool longPressed = false;
    };
    std::optional<Press> press_;
    QPointer<QObject> longPressToken_;
    double pinchSum_ = 0;
};
