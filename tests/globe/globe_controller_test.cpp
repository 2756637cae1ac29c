// The globe controller under Xvfb: loading through the storyboard, the renderer's life, appearance and
// pins, the camera and its animations, input, the connection's drawing, ping tests, picking and popovers.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FakeConsoleEngine.hpp"
#include "console/TWKConsoleNotifications.hpp"
#include "console/TWKConsolePopoverView.hpp"
#include "console/TWKConsolePrefs.hpp"
#include "core/TWKNetworkStateDescription.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyService.hpp"
#include "core/TWKTypes.hpp"
#include "event_capture.hpp"
#include "fake_location_manager.hpp"
#include "globe/GlobeScenes.hpp"
#include "globe/TWKGlobeNotifications.hpp"
#include "globe/TWKGlobeVC.hpp"
#include "globe/scene/TWKGlobePrefs.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/paths.hpp"
#include "quarvel/QVEasingGeometry.hpp"
#include "quarvel/QVLocator.hpp"
#include "support/ScopedGlobeEnvironment.hpp"
#include "test_files.hpp"
#include "ui/UiTest.hpp"

namespace {

using twk::test::EventCapture;
using twk::test::FakeConsoleEngine;
using twk::test::UiTest;

// Drives a TWKGlobeVC in an environment whose engine, location manager, random sources, pin
// images, alerts and wall clock are under the test's control, with store and defaults in a
// temporary folder. SetUp publishes that environment before make() constructs a controller; show()
// then gives it a GL context and a first frame, which the renderer and picking checks need.
// Engine, store and defaults changes reach the controller through the event loop, so tests pump
// events or wait before checking. Time moves by hand, through time().advance, run() or direct
// runForTime calls.
constexpr int32_t kLevelError = 8;
constexpr int32_t kLevelWarning = 4;

// Short and display name are the same string, and services are added in the order of the list. The
// country code falls back to "de", so us1 carries it too; no check here depends on that.
TWKProxyServerPtr makeServer(const char* name, double lon, double lat, std::vector<uint32_t> types,
                             int32_t kind = TWKProxyTypeTarnwick, const char* icc = "de") {
    auto server = std::make_shared<TWKProxyServer>();
    server->setUUID(platform::UUID::random());
    server->setProxyType(kind);
    server->setShortName(std::string(name));
    server->setDisplayName(std::string(name));
    server->setHostname(std::string("fixture.invalid"));
    server->setICC(std::string(icc));
    server->setSpecLoc({lon, lat});
    // classForProxyServiceType returns something callable, and the second pair of parentheses
    // calls it to get the service that is added.
    for (uint32_t type : types) server->addService(TWKProxyService::classForProxyServiceType(type)());
    return server;
}

const std::vector<uint32_t> kAllServices{TWKServiceTypeHTTPProxy, TWKServiceTypeSOCKS, TWKServiceTypeOpenVPN};

// A state naming the server's service by its URL, as the engine's states do; direct without a server.
TWKNetworkStateDescriptionPtr specWith(const TWKProxyServerPtr& server, uint32_t type) {
    platform::Value dict = platform::Value::object();
    if (server) {
        // A type that is neither OpenVPN nor SOCKS gets the proxy scheme, so an unexpected type
        // yields an HTTP proxy state and no failure.
        const char* scheme = type == TWKServiceTypeOpenVPN ? "tarnwick-vpn"
                             : type == TWKServiceTypeSOCKS ? "tarnwick-socks"
                                                           : "tarnwick-proxy";
        dict["proxyURL"] = std::string(scheme) + "://" + server->uniqueIdentifier().value_or("") + "/";
    }
    return TWKNetworkStateDescription::initWithJSONDict(dict);
}

// Owns what a controller works with and keeps it alive longer than the controller. The environment
// holds raw pointers to engine_, store_, locator_ and defaults_, and its lambdas capture this, so
// these members must outlive both scopedEnv_ and vc_.
class GlobeVCTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // Emplaced first so that paths resolved from here on lie in the temporary folder and not
        // in the user's home. The resources folder is the exception: it comes from the real
        // environment, where TARNWICK_RESOURCES must be set.
        roots_.emplace(platform::paths::Environment{{"HOME", (dir_.path() / "home").string()},
                                                    {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
                                                    {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                                                    {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                                                    {"XDG_STATE_HOME", (dir_.path() / "state").string()},
                                                    {"TARNWICK_RESOURCES", std::getenv("TARNWICK_RESOURCES")}});
        defaults_ = std::make_unique<platform::Defaults>(dir_.path() / "defaults.json");
        defaults_->registerDefaults(TWKGlobeDefaultDefaults());
        defaults_->registerDefaults(TWKConsoleDefaultDefaults());
        defaults_->setBool(kTWKPrefsKeyConsoleShowGlobe, true);
        // The collapsed console: the camera looks at the globe without the expanded console's tilt.
        defaults_->setInteger(kTWKPrefsKeyConsoleViewMode, 0);
        store_ = std::make_unique<TWKProxyCollection>(dir_.path() / "store");
        // West to east: us1, ch1, zrh2 (0.03 rad north of ch1), de1, jp1; dl1 and dl2 across the date line.
        us1 = add(makeServer("us1", -74, 40.7, kAllServices));
        de1 = add(makeServer("de1", 8.7, 50.1, kAllServices));
        ch1 = add(makeServer("ch1", 8.5, 45.0, {TWKServiceTypeOpenVPN}, TWKProxyTypeTarnwick, "ch"));
        // Stacks on ch1: 1.72 degrees is 0.03 rad, inside the 0.04 rad radius. de1 lies another
        // 3.4 degrees north, about 0.059 rad, and so stays out of the group. The height boost test
        // depends on these distances.
        zrh2 = add(makeServer("zrh2", 8.5, 46.72, {TWKServiceTypeOpenVPN}, TWKProxyTypeTarnwick, "ch"));
        jp1 = add(makeServer("jp1", 139.7, 35.7, kAllServices, TWKProxyTypeTarnwick, "jp"));
        // Has all services, so its location alone keeps it from getting a pin or an arc.
        unset = add(makeServer("unset", -1000, -1000, kAllServices));
        auto manager = std::make_unique<twk::test::FakeLocationManager>(3, true);
        locator_ = std::make_unique<QVLocator>(std::move(manager));

        TWKGlobeEnvironment env;
        env.engine = &engine_;
        env.store = store_.get();
        env.locator = locator_.get();
        env.defaults = defaults_.get();
        env.notifications = &platform::NotificationCenter::defaultCenter();
        // The flag is read on each call, so a test can set it after SetUp. A null QImage plays the
        // failed image.
        env.makePinImage = [this](const TWKProxyServerPtr&) {
            if (nullPinImages_) return QImage();
            QImage image(256, 256, QImage::Format_RGBA8888);
            image.fill(QColor(255, 0, 255));
            return image;
        };
        // Scripted values are used up first; then the fallback is 1 here and 0.5 for the scalar.
        // Fed to TWKRandomCoordNear, these defaults mean 6 degrees east and 1.5 north.
        env.random = [this] { return randoms_.empty() ? 1L : takeFront(randoms_); };
        env.randomScalar = [this] { return scalars_.empty() ? 0.5 : takeFront(scalars_); };
        env.alert = [this](std::string title, std::string message) { alerts_.emplace_back(title, message); };
        env.shaderLibrary = TWKGlobeDefaultShaderLibrary();
        env.rendererOptions.fixedSunCoord = float2{0, 0};
        // A fixed instant, 480000 hours or 20000 days after the epoch, which together with the
        // fixed sun keeps frames from depending on when the test runs.
        env.rendererOptions.wallClock = [] { return std::chrono::system_clock::time_point(std::chrono::hours(480000)); };
        // Must come after env is complete, since it is moved away here, and before the first
        // make().
        scopedEnv_.emplace(std::move(env));
    }

    void TearDown() override {
        // The controller goes first, while everything it points to still exists. Events it left
        // queued are then drained before the environment and the locator are taken away.
        vc_.reset();
        QCoreApplication::processEvents();
        scopedEnv_.reset();
        locator_.reset();
        UiTest::TearDown();
    }

    template <class T>
    static T takeFront(std::vector<T>& values) {
        // front() needs a non-empty vector; both callers test for that first.
        T v = values.front();
        values.erase(values.begin());
        return v;
    }

    TWKProxyServerPtr add(TWKProxyServerPtr server) {
        store_->addProxy(server, false);
        return server;
    }

    void storeLocation(double lon, double lat) {
        platform::Location l;
        l.latitude = lat;
        l.longitude = lon;
        l.timestamp = std::chrono::system_clock::now();
        // A failed ASSERT returns from this helper alone and the calling test goes on; the same
        // holds for show().
        ASSERT_TRUE(locator_->setManualLocation(l, nullptr));
    }

    // Warped in, as the shell sets it.
    TWKGlobeVC& make() {
        // A second call replaces the controller, so references returned earlier dangle. The new
        // one is constructed before the assignment destroys the old, so for a moment both exist.
        vc_ = std::make_unique<TWKGlobeVC>();
        vc_->setWarpInTime(1.0);
        return *vc_;
    }

    // Shows the controller's view at 400 × 300 and waits for its context.
    void show() {
        QWidget* view = vc_->view();
        // globePoint() and pinPoint() have 400 and 300 written into their arithmetic; a different
        // size here would make them miss.
        view->resize(400, 300);
        view->show();
        ASSERT_TRUE(twk::test::waitUntil([&] { return vc_->globeViewWidget()->isValid(); }));
        paint();
    }

    // One frame at the manual clock's time.
    void paint() { (void)vc_->globeViewWidget()->grabFramebuffer(); }

    // Advances manual time in frame steps, running the animation loop at each.
    void run(double seconds) {
        const double step = 1.0 / 60.0;
        // The small margin stops rounding in the summed steps from adding a frame: run(0.3) makes
        // 18 steps of 1/60 s. Events are handled before runForTime in each step, so an animation
        // they add already runs in that frame.
        for (double t = 0; t < seconds - 1e-9; t += step) {
            time().advance(step);
            QCoreApplication::processEvents();
            vc_->runForTime(ui::now());
        }
        QCoreApplication::processEvents();
    }

    bool waitForPins(std::size_t n) {
        // n is a lower bound. Tests that want an exact number pump events afterwards and compare
        // the size themselves.
        return twk::test::waitUntil([&] { return vc_->pins().size() >= n; }, 5);
    }

    // Where the shown coordinate appears in the view (y-up): a point on the globe.
    QPointF globePoint() {
        // Brings the camera up to date with the shown coordinate before its matrices are read;
        // without it a setShownCoord just made might not count yet.
        vc_->runForTime(ui::now());
        float4x4 view, projection;
        vc_->camera()->matricesForRect(platform::Rect{{0, 0}, {400, 300}}, &view, &projection);
        const float3 m = TWKGlobeModelPoint(vc_->shownCoord());
        const float4 p = projection * view * float4{m.x, m.y, m.z, 1};
        // Dividing by w gives -1 to 1, which is mapped to pixels: 0 becomes 200 across and 150 up.
        // There is no flip, because view points here are y-up.
        return {(static_cast<double>(p.x / p.w) + 1) / 2 * 400, (static_cast<double>(p.y / p.w) + 1) / 2 * 300};
    }

    QPointF pinPoint(const std::shared_ptr<TWKGlobePin>& pin) {
        // These matrices are the renderer's current ones, so a renderer must exist and a frame
        // should have been painted since the camera last moved.
        const TWKGlobeUniforms& u = vc_->renderer()->currentUniforms();
        // Aims at 0.95 up the pin's own axis, not at its foot, so that a click lands on the head.
        const float4 head = u.projection * u.view * pin->transform() * float4{0, 0.95f, 0, 1};
        const double x = (static_cast<double>(head.x / head.w) + 1) / 2 * 400;
        const double y = (static_cast<double>(head.y / head.w) + 1) / 2 * 300;
        return {x, y};  // y-up
    }

    std::vector<std::string> popoverRows() {
        std::vector<std::string> rows;
        auto* popover = qobject_cast<TWKConsolePopoverView*>(vc_->proxyPinMenuWindow());
        // No window, or one of another kind, gives an empty list, so an empty result also means
        // that no popover is open.
        if (popover == nullptr) return rows;
        for (const auto& column : popover->columns()) {
            for (const auto& row : column.rows) rows.push_back(row->title().toStdString());
        }
        return rows;
    }

    void sendMouse(QEvent::Type type, QPointF livPoint, Qt::MouseButton button) {
        QWidget* view = vc_->view();
        // Turns a y-up view point into Qt's y-down one: 100 from the bottom of a 300 high view
        // becomes 200 from the top.
        const QPointF qt(livPoint.x(), view->height() - livPoint.y());
        // Qt reports the buttons still held after the event, so a release carries none.
        const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent event(type, qt, view->mapToGlobal(qt), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &event);
    }
    void click(QPointF liv, Qt::MouseButton button = Qt::LeftButton) {
        sendMouse(QEvent::MouseButtonPress, liv, button);
        sendMouse(QEvent::MouseButtonRelease, liv, button);
        QCoreApplication::processEvents();
        // The second pass delivers what handlers queued during the first.
        QCoreApplication::processEvents();
    }

    // Declared first and so destroyed last, after the objects that keep their files in it.
    twk::test::TempDir dir_{"globe-vc"};
    std::optional<platform::paths::ScopedRoots> roots_;
    std::unique_ptr<platform::Defaults> defaults_;
    std::unique_ptr<TWKProxyCollection> store_;
    std::unique_ptr<QVLocator> locator_;
    FakeConsoleEngine engine_;
    std::optional<twk::test::ScopedGlobeEnvironment> scopedEnv_;
    std::unique_ptr<TWKGlobeVC> vc_;
    std::vector<long> randoms_;
    std::vector<double> scalars_;
    std::vector<std::pair<std::string, std::string>> alerts_;
    bool nullPinImages_ = false;
    TWKProxyServerPtr us1, de1, ch1, zrh2, jp1, unset;
};

// ---- Loading and pins ---------------------------------------------------------------------------------

TEST_F(GlobeVCTest, TWKGlobeVCLoad_TheShellsPathThroughTheStoryboard) {
    twk::test::ScopedStoryboard storyboard;
    registerGlobeScenes();
    std::unique_ptr<QObject> object = ui::Storyboard::open("Console")->instantiateController("globe-vc");
    ASSERT_NE(object, nullptr);
    // setProperty returns true for a declared property only; a misspelt or undeclared name would
    // become a dynamic property and return false.
    EXPECT_TRUE(object->setProperty("warpInTime", 1.0));
    // The storyboard hands out a plain QObject, so the casts also prove that one object is both
    // the controller and the console's globe interface.
    auto* vc = dynamic_cast<TWKGlobeVC*>(object.get());
    ASSERT_NE(vc, nullptr);
    EXPECT_DOUBLE_EQ(vc->warpInTime(), 1.0);
    EXPECT_DOUBLE_EQ(object->property("warpInTime").toDouble(), 1.0);
    auto* globe = dynamic_cast<TWKConsoleGlobe*>(object.get());
    ASSERT_NE(globe, nullptr);
    QWidget* view = globe->globeView();
    EXPECT_EQ(view, vc->view());
    // Asking again must return the same widget and not build a second view.
    EXPECT_EQ(globe->globeView(), view);
    view->resize(400, 300);
    view->show();
    ASSERT_TRUE(twk::test::waitUntil([&] { return vc->globeViewWidget()->isValid(); }));
    (void)vc->globeViewWidget()->grabFramebuffer();
    ASSERT_NE(vc->renderer(), nullptr);
    EXPECT_DOUBLE_EQ(vc->renderer()->warpInTime(), 1.0);
    // Released the way the shell does while its view is shown: no GL object or leak stays behind.
    QPointer<QObject> guard(object.get());
    // Ownership passes to the event loop here; if the unique_ptr kept it as well, the object would
    // be deleted twice.
    object.release()->deleteLater();
    // A plain processEvents outside a running event loop may leave deferred deletions pending, so
    // this kind is asked for by name. The guard then shows that the object is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
}

TEST_F(GlobeVCTest, TWKGlobeVCLoad_ViewModeGivesTheShift) {
    // The preference is set before make(), and a new controller is made for each mode, so the
    // shift comes from loading and not from a later change.
    for (const auto& [mode, shift] : {std::pair{0, 1.0}, std::pair{2, 0.0}}) {
        defaults_->setInteger(kTWKPrefsKeyConsoleViewMode, mode);
        TWKGlobeVC& vc = make();
        (void)vc.view();
        EXPECT_DOUBLE_EQ(vc.viewModeShift(), shift) << mode;
    }
}

TEST_F(GlobeVCTest, TWKGlobeVCLoad_RendererTakesTheListsAndIsMadeAgainWithANewContext) {
    TWKGlobeVC& vc = make();
    // Arc and zoom are set while there is no renderer yet. The controller has to keep them itself
    // and hand them to whichever renderer is made later.
    std::shared_ptr<TWKGlobeKezline> arc = vc.animateKezlineAddFromCoord({0, 0}, {10, 10});
    vc.camera()->setZoom(1.7f);
    show();
    TWKGlobeRenderer* first = vc.renderer();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->kezlines().size(), 1u);
    EXPECT_EQ(first->kezlines()[0], arc);
    EXPECT_EQ(first->camera(), vc.camera());

    // Reparenting the view into another window destroys its context and makes a new one.
    QWidget window;
    window.resize(400, 300);
    vc.view()->setParent(&window);
    vc.view()->setGeometry(0, 0, 400, 300);
    window.show();
    ASSERT_TRUE(twk::test::waitUntil([&] { return vc.globeViewWidget()->isValid(); }));
    paint();
    // The first renderer pointer is not used again: it belonged to the context that reparenting
    // ended.
    ASSERT_NE(vc.renderer(), nullptr);
    ASSERT_EQ(vc.renderer()->kezlines().size(), 1u);
    EXPECT_EQ(vc.renderer()->kezlines()[0], arc);
    EXPECT_FLOAT_EQ(vc.renderer()->camera()->zoom(), 1.7f);
    // The window lives on the stack and deletes its children when it goes, so the view is taken
    // back before that; the controller still uses it.
    vc.view()->setParent(nullptr);
}

TEST_F(GlobeVCTest, TWKGlobeVCLoad_AShaderLibraryWithoutTheEarthStillGivesARenderer) {
    // Starts from a copy of the fixture's environment, so everything but the shader library stays
    // as set up.
    TWKGlobeEnvironment env = TWKGlobeEnvironment::shared();
    const TWKGlobeShaderLibrary library = TWKGlobeDefaultShaderLibrary();
    env.shaderLibrary = [library](std::string_view name) -> std::optional<std::string> {
        if (name == "fragment_earth") return std::nullopt;
        return library(name);
    };
    twk::test::ScopedGlobeEnvironment scoped(std::move(env));
    // Captures from before make(), because the line looked for is logged while the view loads or
    // first paints.
    EventCapture events;
    make();
    show();
    EXPECT_NE(vc_->renderer(), nullptr);
    EXPECT_TRUE(twk::test::anyLineStartsWith(events, kLevelError, "Failed to create"));
}

TEST_F(GlobeVCTest, TWKGlobeVCLoad_StartingCoord) {
    struct Case {
        std::vector<long> randoms;
        std::vector<double> scalars;
        float2 seed;
    };
    // The first number selects the seed and the scalars give the offsets. 0 and 0.999999 are the
    // two ends of the range, so the distance from the seed must be almost exactly 10 in longitude
    // and 5 in latitude.
    for (const Case& c : {Case{{10}, {0.0, 0.0}, {-116, 52}}, Case{{4}, {0.999999, 0.999999}, {76, 40}},
                          Case{{19}, {0.0, 0.999999}, {44, 41}}}) {
        randoms_ = c.randoms;
        scalars_ = c.scalars;
        const float2 start = make().startingCoord();
        EXPECT_LE(std::fabs(start.x - c.seed.x), 10.0f + 1e-3f) << c.seed.x;
        EXPECT_LE(std::fabs(start.y - c.seed.y), 5.0f + 1e-3f) << c.seed.y;
        EXPECT_GE(std::fabs(start.x - c.seed.x), 9.99f) << "the offsets' extremes";
        EXPECT_GE(std::fabs(start.y - c.seed.y), 4.99f);
    }
    storeLocation(175, 10);
    // A stored location replaces the seeds: 9 is added to the longitude, 175 + 9 = 184, which
    // wraps to -176, and the latitude stays.
    const float2 start = make().startingCoord();
    EXPECT_FLOAT_EQ(start.x, -176.0f);
    EXPECT_FLOAT_EQ(start.y, 10.0f);
}

TEST_F(GlobeVCTest, TWKGlobeVCPins_AppearanceInStateOneDrawsTheStandbyServer) {
    storeLocation(8.5, 47.4);
    // State and standby spec are in place before the controller exists, so appearing must pick
    // them up itself, with no announcement to react to.
    engine_.setState(1);
    engine_.setStandbySpec(specWith(jp1, TWKServiceTypeOpenVPN));
    TWKGlobeVC& vc = make();
    show();
    ASSERT_NE(vc.activeConnectionKezline(), nullptr);
    EXPECT_FLOAT_EQ(vc.activeConnectionKezline()->lonLat1().x, 139.7f);
    // The arc is there as soon as the view shows, but the pin arrives later, so it is waited for.
    ASSERT_TRUE(twk::test::waitUntil([&] { return vc.connectedServerPin() != nullptr; }));
    EXPECT_EQ(vc.connectedServerPin()->server(), jp1);
    // The camera looks 80 % of the way from the stored location to the server.
    const float2 expected = QVTweenGlobeCoords({8.5f, 47.4f}, {139.7f, 35.7f}, 0.8f);
    EXPECT_NEAR(vc.shownCoord().x, expected.x, 1e-3);
    EXPECT_NEAR(vc.shownCoord().y, expected.y, 1e-3);
    ASSERT_EQ(vc.beams().size(), 1u);
    EXPECT_FLOAT_EQ(vc.beams()[0]->lonLat().x, 8.5f);
}

TEST_F(GlobeVCTest, TWKGlobeVCPins_ShownCoordTakesTheShortWayAcrossTheDateLine) {
    storeLocation(170, 0);
    const TWKProxyServerPtr east = add(makeServer("dl1", -170, 0, kAllServices));
    engine_.setState(1);
    engine_.setStandbySpec(specWith(east, TWKServiceTypeOpenVPN));
    TWKGlobeVC& vc = make();
    show();
    // 80 % of 20° eastwards: 186, that is -174.
    EXPECT_NEAR(QVNormalizeGlobeCoord(vc.shownCoord()).x, -174.0f, 1e-3);
}

TEST_F(GlobeVCTest, TWKGlobeVCPins_OwnServerPinsPopInFromWestToEastOncePerAppearance) {
    TWKGlobeVC& vc = make();
    show();
    EXPECT_TRUE(vc.pins().empty());
    // Located own servers, west to east; the unset one gets none.
    const std::vector<TWKProxyServerPtr> order{us1, ch1, zrh2, de1, jp1};
    time().advance(1.0);
    for (std::size_t k = 0; k < order.size(); ++k) {
        // The first pin is due just after the 1 s mark and the others 0.072 s apart, so one
        // advance must bring the next pin.
        time().advance(k == 0 ? 0.01 : 0.072);
        ASSERT_TRUE(waitForPins(k + 1)) << k;
        EXPECT_EQ(vc.pins()[k]->server(), order[k]) << k;
    }
    // Pumping once more before the exact comparison would expose a pin too many, which waiting for
    // a minimum cannot.
    QCoreApplication::processEvents();
    EXPECT_EQ(vc.pins().size(), order.size());

    // A second appearance, connected to de1: one pin per own server plus the connection's.
    engine_.setActiveSpec(specWith(de1, TWKServiceTypeOpenVPN));
    QCoreApplication::processEvents();
    vc.view()->hide();
    vc.view()->show();
    QCoreApplication::processEvents();
    // Long enough for all: the last own pin is due at about 1.01 + 4 × 0.072 = 1.30 s.
    time().advance(1.5);
    ASSERT_TRUE(waitForPins(order.size() + 1));
    QCoreApplication::processEvents();
    // de1 counts twice, once as an own server and once for the connection. Pins of the first
    // appearance must not pile up under the new ones.
    EXPECT_EQ(vc.pins().size(), order.size() + 1);
    for (const auto& pin : vc.pins()) EXPECT_NE(pin->server(), unset);
}

TEST_F(GlobeVCTest, TWKGlobeVCPins_HeightBoostsForCloseServersAndTheirInvalidation) {
    TWKGlobeVC& vc = make();
    EXPECT_FLOAT_EQ(vc.heightBoostForServer(ch1), 0.0f);
    EXPECT_FLOAT_EQ(vc.heightBoostForServer(zrh2), 0.2f);
    EXPECT_FLOAT_EQ(vc.heightBoostForServer(jp1), 0.0f);
    // Asking for a single boost filled the table; it works before the view is shown. jp1 has no
    // neighbour and reads as 0.
    EXPECT_FALSE(vc.heightBoosts().empty());
    show();
    time().advance(1.5);
    ASSERT_TRUE(waitForPins(5));
    std::shared_ptr<TWKGlobePin> zrhPin;
    for (const auto& pin : vc.pins()) {
        if (pin->server() == zrh2) zrhPin = pin;
    }
    ASSERT_NE(zrhPin, nullptr);
    EXPECT_FLOAT_EQ(zrhPin->heightBoost(), 0.2f);
    // A change of the list empties the table; pins placed keep their boost.
    add(makeServer("near", 8.5, 46.0, {TWKServiceTypeOpenVPN}));
    ASSERT_TRUE(twk::test::waitUntil([&] { return vc.heightBoosts().empty(); }));
    EXPECT_FLOAT_EQ(zrhPin->heightBoost(), 0.2f);
    // Asking again rebuilds the table. The new server lies at 46.0, between ch1 at 45.0 and zrh2
    // at 46.72, so it takes 0.2 and zrh2 moves up to 0.4.
    EXPECT_FLOAT_EQ(vc.heightBoostForServer(zrh2), 0.4f);
}

TEST_F(GlobeVCTest, TWKGlobeVCPins_CloudsFadeOnlyToAnotherValue) {
    TWKGlobeVC& vc = make();
    show();
    ASSERT_DOUBLE_EQ(vc.cloudsAlpha(), 1.0);
    const auto fades = [&] {
        int n = 0;
        for (const auto& a : vc.animations()) n += a->kv().contains("cloudsAlpha") ? 1 : 0;
        return n;
    };
    // The clouds are already fully visible, so writing the same value must not start a fade.
    defaults_->setBool(kTWKPrefsGlobeShowClouds, true);
    QCoreApplication::processEvents();
    EXPECT_EQ(fades(), 0);
    defaults_->setBool(kTWKPrefsGlobeShowClouds, false);
    ASSERT_TRUE(twk::test::waitUntil([&] { return fades() == 1; }));
    for (const auto& a : vc.animations()) {
        if (a->kv().contains("cloudsAlpha")) {
            EXPECT_DOUBLE_EQ(a->duration(), 0.25);
        }
    }
    // Runs past the 0.25 s fade, so the end value is checked exactly and not somewhere on the way.
    run(0.3);
    EXPECT_DOUBLE_EQ(vc.cloudsAlpha(), 0.0);
}

TEST_F(GlobeVCTest, TWKGlobeVCPins_ANullPinImageIsAnError) {
    nullPinImages_ = true;
    TWKGlobeVC& vc = make();
    EventCapture events;
    bool called = false;
    // Starts as a real pin, so a null afterwards proves that the callback delivered null and was
    // not merely skipped.
    std::shared_ptr<TWKGlobePin> got = std::make_shared<TWKGlobePin>();
    platform::ErrorPtr error;
    vc.addPinForServer(de1, true, [&](std::shared_ptr<TWKGlobePin> pin, platform::ErrorPtr e) {
        called = true;
        got = std::move(pin);
        error = std::move(e);
    });
    ASSERT_TRUE(twk::test::waitUntil([&] { return called; }));
    EXPECT_EQ(got, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, "TWKGlobe");
    EXPECT_EQ(error->code, 1);
    EXPECT_TRUE(twk::test::anyLineStartsWith(events, kLevelError, "Texture load failed: "));
    EXPECT_TRUE(vc.pins().empty());
}

// ---- Camera and animations ----------------------------------------------------------------------------

TEST_F(GlobeVCTest, TWKGlobeVCCamera_HotSpots) {
    TWKGlobeVC& vc = make();
    vc.setShownCoord({6, 44});
    EXPECT_FLOAT_EQ(vc.camera()->zoomMultiplier(), 1.5f);
    // 0.4 rad south of the centre.
    vc.setShownCoord({6, static_cast<float>(44 - 0.4 * 57.29577951308232)});
    EXPECT_NEAR(vc.camera()->zoomMultiplier(), 1.25f, 1e-4);
    vc.setShownCoord({6, static_cast<float>(44 - 0.5 * 57.29577951308232)});
    // 0.5 rad is 28.65 degrees, which puts the shown latitude at 15.35.
    const float at05 = vc.camera()->zoomMultiplier();
    EXPECT_NEAR(at05, 1.073f, 1e-3);
    vc.setShownCoord({6, static_cast<float>(44 - 0.7 * 57.29577951308232)});
    // Further out the multiplier reads the same as at 0.5 rad, about 1.073; it does not return to
    // 1.
    EXPECT_FLOAT_EQ(vc.camera()->zoomMultiplier(), at05);
}

TEST_F(GlobeVCTest, TWKGlobeVCCamera_ZoomStaysWithinItsLimits) {
    TWKGlobeVC& vc = make();
    // Huge steps, steps on both sides of -200, tiny ones, NaN and mixtures. Comparisons with NaN
    // are false, so a zoom that turned into NaN would fail both checks below.
    const std::vector<std::vector<double>> sequences{
        {1e9}, {-1e9}, {-199.9, -199.9}, {-200}, {-201}, {1e-9, -1e-9}, {std::nan("")}, {-4 * 1e6, 4 * 1e6, -7}};
    for (const auto& steps : sequences) {
        vc.camera()->setZoom(1);
        for (double step : steps) {
            vc.zoomGlobeIn(nullptr, step);
            // Checked after each step, so a value that strays and comes back later is caught as
            // well.
            EXPECT_GE(vc.camera()->zoom(), 0.45f);
            EXPECT_LE(vc.camera()->zoom(), 2.2f);
        }
    }
}

TEST_F(GlobeVCTest, TWKGlobeVCCamera_PanDirectionsLimitsAndThePopover) {
    TWKGlobeVC& vc = make();
    show();
    vc.setShownCoord({20, 10});
    // A pick of 10 stands for the globe, which makes the call below open the location popover that
    // the pan has to close.
    vc.setPickOverride(10);
    vc.rightMouseOrLongPressAtLIV(globePoint());
    ASSERT_NE(vc.proxyPinMenuWindow(), nullptr);
    // 100 px to the right in 10 moves.
    sendMouse(QEvent::MouseButtonPress, {150, 150}, Qt::LeftButton);
    for (int i = 1; i <= 10; ++i) {
        time().advance(0.01);
        sendMouse(QEvent::MouseMove, {150.0 + 10 * i, 150}, Qt::LeftButton);
    }
    sendMouse(QEvent::MouseButtonRelease, {250, 150}, Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(vc.proxyPinMenuWindow(), nullptr) << "the first move of a pan closes the popover";
    // Dragging to the right shows what lies further west, as if the globe were held by the
    // pointer, so the longitude drops.
    EXPECT_LT(vc.shownCoord().x, 20.0f);
    EXPECT_NEAR(vc.shownCoord().y, 10.0f, 1e-4);
    // Upward lowers the latitude; a long drag never passes the limits.
    const float before = vc.shownCoord().y;
    vc.handleGlobePan({0, 100});
    EXPECT_LT(vc.shownCoord().y, before);
    // Far more than needed to reach the limit. The latitude has to rest exactly on -30, and on 88
    // the other way, without creeping past.
    for (int i = 0; i < 200; ++i) vc.handleGlobePan({0, 5000});
    EXPECT_FLOAT_EQ(vc.shownCoord().y, -30.0f);
    for (int i = 0; i < 200; ++i) vc.handleGlobePan({0, -5000});
    EXPECT_FLOAT_EQ(vc.shownCoord().y, 88.0f);
}

TEST_F(GlobeVCTest, TWKGlobeVCCamera_Gestures) {
    TWKGlobeVC& vc = make();
    show();
    int posted = 0;
    platform::Token token = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(kTWKNotificationClickedGlobeView), nullptr, nullptr, [&](const platform::Notification&) { ++posted; });
    vc.setPickOverride(10);
    vc.setShownCoord({0, 0});
    const QPointF onGlobe = globePoint();

    // A press held 0.5 s without moving: the long press shows the location popover.
    sendMouse(QEvent::MouseButtonPress, onGlobe, Qt::LeftButton);
    // Half a second on the manual clock is exactly enough for the long press.
    time().advance(0.5);
    EXPECT_EQ(popoverRows(), std::vector<std::string>{"Set location"});
    sendMouse(QEvent::MouseButtonRelease, onGlobe, Qt::LeftButton);
    // The release that ends a long press is not also counted as a tap.
    EXPECT_EQ(posted, 0);
    vc.hideConsolePopover();

    // Past the drag distance first: a pan, and no long press.
    sendMouse(QEvent::MouseButtonPress, {200, 150}, Qt::LeftButton);
    // Twice the platform's drag distance, so the move counts as a drag whatever that setting is.
    // The 0.6 s that follow would otherwise be enough for a long press.
    sendMouse(QEvent::MouseMove, {200.0 + 2 * QApplication::startDragDistance(), 150}, Qt::LeftButton);
    time().advance(0.6);
    EXPECT_EQ(vc.proxyPinMenuWindow(), nullptr);
    sendMouse(QEvent::MouseButtonRelease, {230, 150}, Qt::LeftButton);
    EXPECT_EQ(posted, 0);

    // A quick press and release: one tap.
    click({200, 150});
    EXPECT_EQ(posted, 1);

    // Where the pick is 0 nothing reaches the controller.
    vc.setPickOverride(0);
    // Tries both a tap and a held press; the count stays at the single tap from before.
    click({200, 150});
    sendMouse(QEvent::MouseButtonPress, {200, 150}, Qt::LeftButton);
    time().advance(0.6);
    sendMouse(QEvent::MouseButtonRelease, {200, 150}, Qt::LeftButton);
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(vc.proxyPinMenuWindow(), nullptr);
}

TEST_F(GlobeVCTest, TWKGlobeVCAnimations_AnimateToCoordAcrossTheDateLineAndItsDuration) {
    struct Case {
        float from, to, halfway;
    };
    for (const Case& c : {Case{170, -170, 180}, Case{-170, 170, -180}}) {
        TWKGlobeVC& vc = make();
        vc.setShownCoord({c.from, 0});
        vc.animateToCoord({c.to, 0}, 2.0);
        // The first call fixes the start time, whatever its value; the second is one second into a
        // flight of two, hence halfway.
        vc.runForTime(100.0);
        vc.runForTime(101.0);
        EXPECT_NEAR(std::fabs(vc.shownCoord().x), 180.0f, 1e-3) << c.from;
        // The sign tells the direction: from 170 the longitude rises to 180, from -170 it falls to
        // -180. Both take the short 20 degrees and neither passes 0.
        EXPECT_NEAR(vc.shownCoord().x, c.halfway, 1e-3) << c.from;
    }
    TWKGlobeVC& vc = make();
    vc.setShownCoord({0, 0});
    vc.animateToCoordWithSpeed({static_cast<float>(57.29577951308232), 0}, 2.0);
    // One radian at 2.0 gives 1 × 2.0 + 0.6 = 2.6 s.
    EXPECT_NEAR(vc.animations().back()->duration(), 2.6, 1e-5);
    // No frame has run, so the shown coordinate is still the origin and the distance is 0, leaving
    // the constant 0.6 s.
    vc.animateToCoordWithSpeed({0, 0}, 2.0);
    EXPECT_NEAR(vc.animations().back()->duration(), 0.6, 1e-9);
}

TEST_F(GlobeVCTest, TWKGlobeVCAnimations_ASecondFlightCancelsTheFirst) {
    TWKGlobeVC& vc = make();
    vc.setShownCoord({0, 0});
    int firstDone = 0;
    // Starts non-null, so the null seen later must have come from the completion: being replaced
    // is not reported as an error.
    platform::ErrorPtr firstError = platform::makeError("x", 1, std::string("not called"));
    vc.animateToCoord({40, 0}, 4.0, [&](platform::ErrorPtr e) {
        ++firstDone;
        firstError = std::move(e);
    });
    vc.runForTime(10.0);
    vc.runForTime(12.0);
    const float reached = vc.shownCoord().x;
    EXPECT_GT(reached, 5.0f);
    vc.animateToCoord({-40, 0}, 4.0);
    // Starting the second flight does not call the first one's completion; that happens in the
    // next frame, so code relying on it must let a frame run.
    EXPECT_EQ(firstDone, 0);
    vc.runForTime(12.001);
    EXPECT_EQ(firstDone, 1);
    EXPECT_EQ(firstError, nullptr);
    EXPECT_NEAR(vc.shownCoord().x, reached, 0.01);
    ASSERT_EQ(vc.animations().size(), 1u);
    const auto& kv = vc.animations()[0]->kv().at("shownCoord");
    // The new flight starts where the old one had got to, not at its origin or target, so the
    // camera does not jump.
    EXPECT_NEAR(std::get<float2>(kv.first).x, reached, 1e-4);
}

TEST_F(GlobeVCTest, TWKGlobeVCAnimations_RunAnimationsByOwner) {
    TWKGlobeVC& vc = make();
    EventCapture events;
    // An owner released mid-animation: nothing applied, still ends with its completion on time.
    int releasedDone = 0;
    {
        // The pin is owned by this block alone. The animation does not keep its owner alive, so
        // the pin dies at the closing brace, halfway through.
        auto pin = std::make_shared<TWKGlobePin>();
        std::map<std::string, std::any> props{
            {std::string(kTWKGlobeAnimationCBKey), TWKGlobeAnimationCompletion([&](platform::ErrorPtr) { ++releasedDone; })}};
        auto a = std::make_shared<TWKGlobeAnimation>(TWKGlobeAnimationKeysAndValues{{"lifecycle", {0.0, 1.0}}}, 0, 1.0,
                                                     props);
        a->setOwner(std::static_pointer_cast<TWKGlobeStickOn>(pin));
        vc.addAnimation(a);
        vc.runForTime(0.5);
        EXPECT_NEAR(pin->lifecycle(), 0.5f, 1e-3);
    }
    // Another owner kind; "height" on a pin; both in one frame.
    auto other = std::make_shared<int>(1);
    auto foreign = std::make_shared<TWKGlobeAnimation>(TWKGlobeAnimationKeysAndValues{{"zoom", {1.0, 2.0}}}, 0, 10.0);
    // An int is an owner the controller has no handling for. Such an animation is logged and
    // dropped, which is why it is missing from the list below although 10 s were asked for.
    foreign->setOtherOwner(other);
    vc.addAnimation(foreign);
    auto pin = std::make_shared<TWKGlobePin>();
    auto height = std::make_shared<TWKGlobeAnimation>(
        TWKGlobeAnimationKeysAndValues{{"height", {0.0, 1.0}}, {"lifecycle", {0.0, 1.0}}}, 0, 10.0);
    height->setOwner(std::static_pointer_cast<TWKGlobeStickOn>(pin));
    vc.addAnimation(height);
    vc.runForTime(0.9);
    EXPECT_EQ(releasedDone, 0);
    vc.runForTime(1.01);
    EXPECT_EQ(releasedDone, 1);
    EXPECT_TRUE(twk::test::anyLineStartsWith(events, kLevelError, "Unhandled animation owner "));
    EXPECT_TRUE(twk::test::anyLineStartsWith(events, kLevelError, "Unhandled animation key height"));
    // 1.01 s into 10 s gives 0.101, so the unknown "height" beside it did not stop the lifecycle.
    EXPECT_NEAR(pin->lifecycle(), 0.101f, 1e-3) << "the other keys of the animation go on";
    // The finished and the foreign animation are gone; the one with a bad key stays until its time
    // is up.
    ASSERT_EQ(vc.animations().size(), 1u);
    EXPECT_EQ(vc.animations()[0], height);

    // A bad name among the camera parameters is logged; the others apply.
    vc.setAdditionalCameraParams({{"bogus", {1, 2, 3}}, {"postShift0", {0.1, 0.2, 0.3}}});
    vc.updateCamera();
    EXPECT_TRUE(twk::test::anyLineStartsWith(events, kLevelError, "Unhandled key in VC>> "));
    EXPECT_FLOAT_EQ(vc.camera()->postShift0().y, 0.2f);
}

TEST_F(GlobeVCTest, TWKGlobeVCAnimations_FramePacing) {
    defaults_->setBool(kTWKPrefsKeyConsoleShowGlobe, false);
    TWKGlobeVC& vc = make();
    (void)vc.view();
    const auto before = vc.additionalCameraParams();
    // Picks whichever of 0 and 1 is not current, so the shift really changes. With the globe
    // switched off the camera parameters must still stay as they were.
    vc.setViewModeShift(vc.viewModeShift() == 0 ? 1.0 : 0.0);
    EXPECT_EQ(vc.additionalCameraParams(), before);

    show();
    EXPECT_FALSE(vc.drawsContinuously());
    // Drawing becomes continuous while an animation exists and stops when the list is empty again.
    // The last field is the identifier that the removal uses.
    vc.addAnimation(TWKGlobeAnimationRequest{"viewModeShift", 0, 1, ui::now(), 0.5, 0, "viewModeShift"});
    QCoreApplication::processEvents();
    EXPECT_TRUE(vc.drawsContinuously());
    vc.removeAnimations("viewModeShift");
    QCoreApplication::processEvents();
    EXPECT_FALSE(vc.drawsContinuously());
}

// ---- Connection drawing -------------------------------------------------------------------------------

// Announcements come from the main thread or from a worker, as the engine's queue makes them.
class GlobeVCConnectionTest : public GlobeVCTest, public ::testing::WithParamInterface<bool> {
protected:
    void announce(const std::function<void()>& change) {
        if (GetParam()) {
            std::thread worker(change);
            // Joined before anything else runs, so the engine is never changed from two threads at
            // once. The controller hears of it when the main thread pumps events below.
            worker.join();
        } else {
            change();
        }
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    void goBusy(const TWKProxyServerPtr& server) {
        announce([&] {
            // The spec is set before the state, so whoever reacts to the state finds the server
            // already in place. goReady() keeps the same order.
            engine_.setStandbySpec(specWith(server, TWKServiceTypeOpenVPN));
            engine_.setState(1);
        });
    }
    void goReady(const TWKProxyServerPtr& server) {
        announce([&] {
            // Without a server the active spec is a direct state, not a null pointer.
            engine_.setActiveSpec(server ? specWith(server, TWKServiceTypeOpenVPN) : specWith(nullptr, 0));
            engine_.setStandbySpec(nullptr);
            engine_.setState(3);
        });
    }
    std::shared_ptr<TWKGlobeAnimation> lifecycleOf(const std::shared_ptr<TWKGlobeKezline>& line) {
        std::shared_ptr<TWKGlobeAnimation> last;
        for (const auto& a : vc_->animations()) {
            // The owner is held as a weak untyped pointer made from a TWKGlobeStickOn, so the line
            // is cast by the same route to compare equal. The loop runs on to take the latest
            // animation when an older one is still listed.
            if (a->owner().ref.lock() == std::static_pointer_cast<const void>(std::static_pointer_cast<TWKGlobeStickOn>(line))) last = a;
        }
        return last;
    }
};

TEST_P(GlobeVCConnectionTest, TWKGlobeVCConnection_Transitions) {
    storeLocation(8.5, 47.4);
    engine_.setActiveSpec(specWith(nullptr, 0));
    TWKGlobeVC& vc = make();
    show();
    ASSERT_EQ(vc.activeConnectionKezline(), nullptr);

    // Direct → busy with S → ready with S.
    goBusy(jp1);
    const auto arc = vc.activeConnectionKezline();
    ASSERT_NE(arc, nullptr);
    EXPECT_EQ(vc.activeKezlineServer(), jp1);
    auto draw = lifecycleOf(arc);
    ASSERT_NE(draw, nullptr);
    EXPECT_NEAR(draw->duration(), arc->dist() * 3 + 0.3, 1e-5);
    // The lifecycle's end tells the phase: -1 while busy, 0 once ready, when the arc bulges, and 1
    // when it retracts.
    EXPECT_EQ(std::get<double>(draw->kv().at("lifecycle").second), -1.0);
    ASSERT_TRUE(twk::test::waitUntil([&] { return vc.connectedServerPin() && vc.connectedServerPin()->server() == jp1; }));
    bool flight = false;
    for (const auto& a : vc.animations()) flight |= a->ident() == std::optional<std::string>("globeRot");
    EXPECT_TRUE(flight);
    goReady(jp1);
    auto bulge = lifecycleOf(arc);
    EXPECT_DOUBLE_EQ(bulge->duration(), 0.75);
    EXPECT_EQ(std::get<double>(bulge->kv().at("lifecycle").second), 0.0);

    // Ready → error with S still active: the arc stays and bulges.
    announce([&] { engine_.setState(2); });
    EXPECT_EQ(vc.activeConnectionKezline(), arc);

    // S → T: S's arc retracts, T's is drawn, the flight towards T replaces the flight home.
    goBusy(de1);
    const auto arcT = vc.activeConnectionKezline();
    ASSERT_NE(arcT, nullptr);
    EXPECT_NE(arcT, arc);
    EXPECT_EQ(std::get<double>(lifecycleOf(arc)->kv().at("lifecycle").second), 1.0);
    int flights = 0;
    for (const auto& a : vc.animations()) {
        // A replaced flight may stay listed as cancelled until the next frame, so it is left out
        // of the count.
        if (a->ident() == std::optional<std::string>("globeRot") && !a->cancelled()) ++flights;
    }
    EXPECT_EQ(flights, 1);
    goReady(de1);

    // The store replaces its server objects: the next update takes de1 for a new server.
    const TWKProxyServerPtr copy = de1->copy();
    store_->removeProxy(de1);
    store_->addProxy(copy, false);
    announce([&] { engine_.setActiveSpec(specWith(copy, TWKServiceTypeOpenVPN)); });
    EXPECT_EQ(vc.activeKezlineServer(), copy);
    EXPECT_NE(vc.activeConnectionKezline(), arcT);

    // S → direct: the arc retracts over dist × 1.5 + 0.3 and leaves both lists; the camera comes home.
    ASSERT_TRUE(twk::test::waitUntil([&] { return vc.connectedServerPin() && vc.connectedServerPin()->server() == copy; }));
    const auto last = vc.activeConnectionKezline();
    const std::shared_ptr<TWKGlobePin> pin = vc.connectedServerPin();
    goReady(nullptr);
    EXPECT_EQ(vc.activeConnectionKezline(), nullptr);
    EXPECT_NEAR(lifecycleOf(last)->duration(), last->dist() * 1.5 + 0.3, 1e-5);
    run(6.0);
    EXPECT_TRUE(std::find(vc.kezlines().begin(), vc.kezlines().end(), last) == vc.kezlines().end());
    EXPECT_TRUE(vc.renderer() == nullptr ||
                std::find(vc.renderer()->kezlines().begin(), vc.renderer()->kezlines().end(), last) ==
                    vc.renderer()->kezlines().end());
    // Home is near the stored location and not on it: 2 to 10 degrees off in longitude and 1 to 2
    // in latitude, the spans TWKRandomCoordNear produces.
    const float dLon = std::fabs(vc.shownCoord().x - 8.5f), dLat = std::fabs(vc.shownCoord().y - 47.4f);
    EXPECT_GE(dLon, 2.0f - 1e-3f);
    EXPECT_LE(dLon, 10.0f + 1e-3f);
    EXPECT_GE(dLat, 1.0f - 1e-3f);
    EXPECT_LE(dLat, 2.0f + 1e-3f);
    EXPECT_EQ(vc.connectedServerPin(), pin) << "the connection's pin stays";
}

TEST_P(GlobeVCConnectionTest, TWKGlobeVCConnection_AServerWithoutALocationGetsNoArcPinOrFlight) {
    storeLocation(8.5, 47.4);
    TWKGlobeVC& vc = make();
    show();
    const float2 shown = vc.shownCoord();
    goBusy(unset);
    goReady(unset);
    // The server is still remembered as the connection's, even though nothing can be drawn for it.
    EXPECT_EQ(vc.activeKezlineServer(), unset);
    EXPECT_EQ(vc.activeConnectionKezline(), nullptr);
    EXPECT_TRUE(vc.kezlines().empty());
    for (const auto& a : vc.animations()) EXPECT_NE(a->ident(), std::optional<std::string>("globeRot"));
    // Pins arrive late, so time passes before the absence of one is taken as proof.
    run(1.0);
    EXPECT_EQ(vc.connectedServerPin(), nullptr);
    EXPECT_FLOAT_EQ(vc.shownCoord().x, shown.x);
}

INSTANTIATE_TEST_SUITE_P(Announcers, GlobeVCConnectionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FromAWorker" : "FromTheMainThread"; });

TEST_F(GlobeVCTest, TWKGlobeVCConnection_LocationChangesWhileConnected) {
    storeLocation(8.5, 47.4);
    engine_.setActiveSpec(specWith(jp1, TWKServiceTypeOpenVPN));
    TWKGlobeVC& vc = make();
    show();
    const auto arc = vc.activeConnectionKezline();
    ASSERT_NE(arc, nullptr);
    // A new stored location re-anchors the arc there, drawn in again.
    storeLocation(2.35, 48.85);
    // Re-anchoring makes a new arc object and leaves the old one's ends alone, so a changed
    // pointer is the sign to wait for.
    ASSERT_TRUE(twk::test::waitUntil([&] { return vc.activeConnectionKezline() != arc; }));
    const auto moved = vc.activeConnectionKezline();
    EXPECT_FLOAT_EQ(moved->lonLat0().x, 2.35f);
    EXPECT_FLOAT_EQ(moved->lonLat1().x, 139.7f);
    ASSERT_EQ(vc.beams().size(), 1u);
    EXPECT_FLOAT_EQ(vc.beams()[0]->lonLat().x, 2.35f);
    // Deleting it keeps the arc where it is and removes the beam.
    ASSERT_TRUE(locator_->setManualLocation(std::nullopt, nullptr));
    ASSERT_TRUE(twk::test::waitUntil([&] { return vc.beams().empty(); }));
    EXPECT_EQ(vc.activeConnectionKezline(), moved);
    EXPECT_FLOAT_EQ(moved->lonLat0().x, 2.35f);
}

TEST_F(GlobeVCTest, TWKGlobeVCConnection_PingTestArcs) {
    storeLocation(8.5, 47.4);
    engine_.setActiveSpec(specWith(jp1, TWKServiceTypeOpenVPN));
    TWKGlobeVC& vc = make();
    show();
    // Lets the animations of the appearance settle, so the count taken next changes through the
    // ping test alone.
    run(6.0);
    const std::size_t before = vc.kezlines().size();
    platform::NotificationCenter::defaultCenter().post(kTWKNotificationStartedPingTest, this);
    ASSERT_TRUE(twk::test::waitUntil([&] { return vc.kezlines().size() == before + 5; }));
    // New arcs are appended, so the five from this test are the tail of the list.
    std::vector<std::shared_ptr<TWKGlobeKezline>> arcs(vc.kezlines().begin() + static_cast<long>(before), vc.kezlines().end());
    for (const auto& arc : arcs) {
        EXPECT_FLOAT_EQ(arc->lonLat0().x, 139.7f) << "from the VPN server";
        EXPECT_DOUBLE_EQ(arc->pointSizeMultiplier(), 0.8);
        EXPECT_DOUBLE_EQ(arc->pointAlphaMultiplier(), 0.2);
    }
    // jp1 is itself a target, so one arc starts and ends at the same place; a zero distance has to
    // work like any other.
    EXPECT_TRUE(std::any_of(arcs.begin(), arcs.end(), [](const auto& a) { return a->dist() == 0; }));
    // Bulged 0.75 s after the 4 s mark; retracting from the 5 s mark, each gone after 0.3 + 1.5 × dist.
    run(4.0 + 0.8);
    for (const auto& arc : arcs) EXPECT_NEAR(arc->lifecycle(), 0.0f, 0.01);
    // Now at 5.1 s, 0.1 s into the retraction, so the lifecycle has left 0. Even the zero-length
    // arc needs 0.3 s and is not finished yet.
    run(0.3);
    for (const auto& arc : arcs) EXPECT_GT(arc->lifecycle(), 0.0f);
    // Enough for a dist of up to 3: 3.0 × 1.5 + 0.3 = 4.8 s.
    run(3.0 * 1.5 + 0.3);
    for (const auto& arc : arcs) {
        EXPECT_TRUE(std::find(vc.kezlines().begin(), vc.kezlines().end(), arc) == vc.kezlines().end());
    }

    // Through an HTTP service the arcs start at the stored location; without one nothing is drawn.
    engine_.setActiveSpec(specWith(jp1, TWKServiceTypeHTTPProxy));
    QCoreApplication::processEvents();
    run(6.0);
    const std::size_t base = vc.kezlines().size();
    platform::NotificationCenter::defaultCenter().post(kTWKNotificationStartedPingTest, nullptr);
    ASSERT_TRUE(twk::test::waitUntil([&] { return vc.kezlines().size() == base + 5; }));
    EXPECT_FLOAT_EQ(vc.kezlines().back()->lonLat0().x, 8.5f);
    run(10.0);
    ASSERT_TRUE(locator_->setManualLocation(std::nullopt, nullptr));
    QCoreApplication::processEvents();
    const std::size_t none = vc.kezlines().size();
    platform::NotificationCenter::defaultCenter().post(kTWKNotificationStartedPingTest, nullptr);
    // There is no event to wait for when nothing should happen, so the loop is pumped twice to
    // give unwanted arcs a chance to appear.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(vc.kezlines().size(), none);
}

// ---- Picking and popovers -----------------------------------------------------------------------------

TEST_F(GlobeVCTest, TWKGlobeVCPicking_PinsOpenTheirPopoversAndRowsSwitch) {
    storeLocation(8.5, 47.4);
    engine_.setActiveSpec(specWith(de1, TWKServiceTypeOpenVPN));
    TWKGlobeVC& vc = make();
    show();
    time().advance(1.5);
    // Five own servers with a location plus the connection's own pin.
    ASSERT_TRUE(waitForPins(6));
    // Lets pins and camera come to rest. The frame painted next makes the matrices and the pick
    // result match what pinPoint() computes.
    run(3.0);
    paint();

    const auto pinOf = [&](const TWKProxyServerPtr& s) {
        // Returns the first match; de1 has two pins, its own and the connection's.
        for (const auto& pin : vc.pins()) {
            if (pin->server() == s) return pin;
        }
        return std::shared_ptr<TWKGlobePin>();
    };
    // de1 in use, with all three services.
    const auto dePin = pinOf(de1);
    ASSERT_NE(dePin, nullptr);
    const QPointF dePoint = pinPoint(dePin);
    EXPECT_EQ(vc.pickForLocInView(dePoint), dePin->pickIdx());
    click(dePoint);
    // "disconnect" is listed because de1 is in use. The services follow the popover's order, VPN
    // first, although they were added as HTTP proxy, SOCKS, OpenVPN.
    EXPECT_EQ(popoverRows(), (std::vector<std::string>{"DE1", "disconnect", "VPN", "Proxy", "SOCKS"}));
    twk::test::expectPlainTextLabels(vc.proxyPinMenuWindow());

    // Choosing "VPN" switches to de1's OpenVPN service; "disconnect" to none.
    auto* popover = qobject_cast<TWKConsolePopoverView*>(vc.proxyPinMenuWindow());
    ASSERT_NE(popover, nullptr);
    TWKConsolePopoverViewCell* vpn = popover->cells()[2];
    // The row's action is called directly with its cell, in place of a click on it. Index 2
    // follows the title and "disconnect".
    vpn->row()->action()(*vpn);
    QCoreApplication::processEvents();
    ASSERT_EQ(engine_.switchedServices().size(), 1u);
    EXPECT_EQ(engine_.switchedServices()[0], de1->serviceForType(TWKServiceTypeOpenVPN));
    EXPECT_EQ(vc.proxyPinMenuWindow(), nullptr);
    click(dePoint);
    // Choosing a row closed the earlier popover, so the pointer has to be fetched again.
    popover = qobject_cast<TWKConsolePopoverView*>(vc.proxyPinMenuWindow());
    ASSERT_NE(popover, nullptr);
    TWKConsolePopoverViewCell* disconnect = popover->cells()[1];
    disconnect->row()->action()(*disconnect);
    QCoreApplication::processEvents();
    ASSERT_EQ(engine_.switchedServices().size(), 2u);
    EXPECT_EQ(engine_.switchedServices()[1], nullptr);

    // A server with only OpenVPN, not in use.
    const auto jpPin = pinOf(jp1);
    (void)jpPin;
    const auto chPin = pinOf(ch1);
    ASSERT_NE(chPin, nullptr);
    vc.hideConsolePopover();
    const QPointF chPoint = pinPoint(chPin);
    // zrh2 stands close behind ch1, and depending on the camera its pin can cover this point, so
    // the pick decides which way the popover is opened.
    if (vc.pickForLocInView(chPoint) == chPin->pickIdx()) {
        click(chPoint);
        EXPECT_EQ(popoverRows(), (std::vector<std::string>{"CH1", "VPN"}));
    } else {
        // The neighbouring pin stands over it; open it the way a click on it would.
        vc.showConsolePopoverForServer(ch1, chPoint);
        EXPECT_EQ(popoverRows(), (std::vector<std::string>{"CH1", "VPN"}));
    }

    // A click on the globe closes the popover and opens nothing.
    vc.setPickOverride(10);
    click({200, 150});
    EXPECT_EQ(vc.proxyPinMenuWindow(), nullptr);
}

TEST_F(GlobeVCTest, TWKGlobeVCPicking_ClickDescriptions) {
    TWKGlobeVC& vc = make();
    show();
    vc.setShownCoord({0, 0});
    paint();
    const QPointF onGlobe = globePoint();
    const struct {
        uint8_t pick;
        // 5 and 100 fall in none of the three classes, so for them the description leaves the key
        // out instead of naming a default.
        const char* hitWhat;
    } cases[] = {{0, "nothing"}, {10, "globe"}, {5, nullptr}, {100, nullptr}, {200, "pin"}};
    for (const auto& c : cases) {
        vc.setPickOverride(c.pick);
        const platform::UserInfo info = vc.clickDescriptionForLIV(onGlobe);
        EXPECT_TRUE(info.contains("locationInView"));
        EXPECT_TRUE(info.contains("lonlat"));
        if (c.hitWhat == nullptr) {
            EXPECT_FALSE(info.contains("hitWhat")) << int(c.pick);
        } else {
            EXPECT_EQ(info.value("hitWhat"), platform::Value(c.hitWhat)) << int(c.pick);
        }
        EXPECT_FALSE(info.contains("hitPin"));
    }
    // A pin index no pin has: "pin" without "hitPin", and no popover.
    vc.setPickOverride(200);
    click(onGlobe);
    EXPECT_EQ(vc.proxyPinMenuWindow(), nullptr);
    // Off the globe there is no coordinate, and so no location popover.
    vc.setPickOverride(10);
    // The line of sight through the corner misses the globe, so even a pick that claims the globe
    // yields no coordinate.
    EXPECT_FALSE(vc.clickDescriptionForLIV({2, 2}).contains("lonlat"));
    vc.rightMouseOrLongPressAtLIV({2, 2});
    EXPECT_EQ(vc.proxyPinMenuWindow(), nullptr);
    // The centre of the view looks at the shown coordinate.
    float2 coord;
    ASSERT_TRUE(vc.coordAtPoint(onGlobe, &coord));
    // Half a degree of slack covers the way from coordinate to pixel and back.
    EXPECT_NEAR(coord.x, 0.0f, 0.5f);
    EXPECT_NEAR(coord.y, 0.0f, 0.5f);
}

TEST_F(GlobeVCTest, TWKGlobeVCPicking_EmptyBackgroundPassesThroughAndAZeroSizeViewPicksNothing) {
    QWidget parent;
    parent.resize(400, 300);
    TWKGlobeVC& vc = make();
    vc.view()->setParent(&parent);
    vc.view()->setGeometry(0, 0, 400, 300);
    parent.show();
    ASSERT_TRUE(twk::test::waitUntil([&] { return vc.globeViewWidget()->isValid(); }));
    paint();
    // No override is set yet, so this and the next pick read what was really rendered.
    EXPECT_EQ(vc.pickForLocInView({2, 2}), 0) << "the corner shows nothing";
    EXPECT_EQ(vc.pickForLocInView(globePoint()), 10) << "the shown point is on the globe";
    vc.view()->resize(0, 0);
    vc.setPickOverride(10);
    // The empty size wins over the override of 10, so nothing is looked up in a view without
    // pixels.
    EXPECT_EQ(vc.pickForLocInView({0, 0}), 0);
    // As with any stack parent, the view is taken out before the parent deletes its children.
    vc.view()->setParent(nullptr);
}

TEST_F(GlobeVCTest, TWKGlobeVCPicking_SettingTheLocation) {
    TWKGlobeVC& vc = make();
    show();
    vc.setShownCoord({10, 20});
    paint();
    const QPointF onGlobe = globePoint();
    vc.setPickOverride(10);
    // Right click on the globe: "Set location", and choosing it stores the point.
    click(onGlobe, Qt::RightButton);
    ASSERT_EQ(popoverRows(), std::vector<std::string>{"Set location"});
    twk::test::expectPlainTextLabels(vc.proxyPinMenuWindow());
    auto* popover = qobject_cast<TWKConsolePopoverView*>(vc.proxyPinMenuWindow());
    TWKConsolePopoverViewCell* cell = popover->cells()[0];
    cell->row()->action()(*cell);
    QCoreApplication::processEvents();
    const std::optional<platform::Location> stored = locator_->locationRetDate(nullptr, nullptr);
    ASSERT_TRUE(stored.has_value());
    float2 expected;
    // Worked out from the same view point after the click; this holds because setting the location
    // did not move the camera.
    ASSERT_TRUE(vc.coordAtPoint(onGlobe, &expected));
    EXPECT_NEAR(stored->longitude, expected.x, 1e-3);
    EXPECT_NEAR(stored->latitude, expected.y, 1e-3);
    EXPECT_EQ(vc.proxyPinMenuWindow(), nullptr);

    // Mode 1: a click on the globe stores the location; a click on a pin does nothing.
    vc.setMode(1);
    // Cleared first, so a location found after the click can only come from that click.
    ASSERT_TRUE(locator_->setManualLocation(std::nullopt, nullptr));
    click(onGlobe);
    EXPECT_TRUE(locator_->locationRetDate(nullptr, nullptr).has_value());
    ASSERT_TRUE(locator_->setManualLocation(std::nullopt, nullptr));
    // 130 counts as a pin, and in this mode a pin neither stores a location nor opens its popover.
    vc.setPickOverride(130);
    click(onGlobe);
    EXPECT_FALSE(locator_->locationRetDate(nullptr, nullptr).has_value());
    EXPECT_EQ(vc.proxyPinMenuWindow(), nullptr);

    // With the locator's folder read-only the alert is recorded.
    if (::geteuid() != 0) {
        const std::filesystem::path folder = QVLocator::locationFilePath()->parent_path();
        std::filesystem::create_directories(folder);
        // 0500 allows listing but no new files. Write access is given back right after the click
        // and before the checks, so a failing ASSERT cannot leave a folder that the cleanup is
        // unable to empty.
        ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
        vc.setPickOverride(10);
        click(onGlobe);
        ::chmod(folder.c_str(), 0700);
        ASSERT_EQ(alerts_.size(), 1u);
        EXPECT_EQ(alerts_[0].first, "Unable to set location");
    }
}

}  // namespace
