/*
 * Checks the matrices, orientation and position that an orbital camera derives from its
 * parameters, and when it derives them again. A request passes a viewport and output pointers to
 * matricesForRect, which compares a bitwise image of its inputs with the last one and either
 * computes or answers from its cache. A computation announces "loc" and "quat" once each, so the
 * fixture counts those notices to tell the two apart. The later tests take the image comparison,
 * the node's notifications, concurrent reads and the field of view on their own.
 */
#include "quarvel/QV3DCamera.hpp"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::KeyValueChange;
namespace kvo = platform::kvo;

// The sine and cosine of 45 degrees. A quaternion with this value in one axis lane and in w turns
// by 90 degrees about that axis.
constexpr float kHalfRoot2 = 0.70710678f;
constexpr float kTolerance = 1e-5f;
// The 4:3 viewport used by default, so projection[0][0] is three quarters of projection[1][1].
constexpr platform::Rect kRect800x600{{0, 0}, {800, 600}};

std::string str(float4 v) {
    std::ostringstream out;
    // Nine significant digits are enough to tell any two different floats apart, so a failure
    // message does not print two unequal values alike.
    out.precision(9);
    out << "(" << v.x << ", " << v.y << ", " << v.z << ", " << v.w << ")";
    return out.str();
}

std::string str(const float4x4& m) { return str(m[0]) + " " + str(m[1]) + " " + str(m[2]) + " " + str(m[3]); }

::testing::AssertionResult near(float4 got, float4 want, float tolerance = kTolerance) {
    for (int i = 0; i < 4; ++i) {
        // Written as a negated <= so that a NaN fails: any comparison with NaN is false, and a
        // plain > would let it pass.
        if (!(std::fabs(got[i] - want[i]) <= tolerance)) {
            return ::testing::AssertionFailure() << str(got) << " is not within " << tolerance << " of " << str(want);
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult near(const float4x4& got, const float4x4& want, float tolerance = kTolerance) {
    // Indexing a matrix yields a column, so i names the column in the message as well.
    for (int i = 0; i < 4; ++i) {
        if (!near(got[i], want[i], tolerance)) {
            return ::testing::AssertionFailure() << "column " << i << ": " << str(got) << " is not within "
                                                 << tolerance << " of " << str(want);
        }
    }
    return ::testing::AssertionSuccess();
}

bool finite(float4 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::isfinite(v.w); }
bool finite(const float4x4& m) { return finite(m[0]) && finite(m[1]) && finite(m[2]) && finite(m[3]); }

// Every output of a matrix request.
struct Outputs {
    // vp is projection times view, and view is matrixToCamera times matrixToSurface. The two
    // quaternions hold the rotation parts of those two factors.
    float4x4 view, projection, vp;
    float4 quatToCamera;
    float4x4 matrixToCamera;
    float4 quatToSurface;
    float4x4 matrixToSurface;

    // Comparing bits rather than values makes 0 and -0 differ and lets a NaN equal itself, which
    // is what a cache answer has to satisfy.
    bool operator==(const Outputs& o) const {
        // Bit for bit: the types have no padding.
        return std::memcmp(&view, &o.view, sizeof view) == 0 &&
               std::memcmp(&projection, &o.projection, sizeof projection) == 0 &&
               std::memcmp(&vp, &o.vp, sizeof vp) == 0 &&
               std::memcmp(&quatToCamera, &o.quatToCamera, sizeof quatToCamera) == 0 &&
               std::memcmp(&matrixToCamera, &o.matrixToCamera, sizeof matrixToCamera) == 0 &&
               std::memcmp(&quatToSurface, &o.quatToSurface, sizeof quatToSurface) == 0 &&
               std::memcmp(&matrixToSurface, &o.matrixToSurface, sizeof matrixToSurface) == 0;
    }
    bool allFinite() const {
        return finite(view) && finite(projection) && finite(vp) && finite(quatToCamera) && finite(matrixToCamera) &&
               finite(quatToSurface) && finite(matrixToSurface);
    }
    // Garbage, so a test sees which outputs a request wrote.
    static Outputs poisoned() {
        Outputs o;
        // Each float becomes 0x7F7F7F7F, about 3.4e38, a value none of the expected results
        // contains. An output left unwritten therefore fails its comparison.
        std::memset(static_cast<void*>(&o), 0x7F, sizeof o);
        return o;
    }
};

// What a request answers from a cache that no computation has filled yet.
const Outputs kZeroOutputs{};

// Counts the "loc" and "quat" notices: one of each per computation.
class QV3DCameraOrbitalTest : public ::testing::Test {
protected:
    // Registers both observers on the given camera. The counters belong to the fixture and are not
    // reset here, so a test that observes another camera goes on counting in the same variables.
    // The callbacks read the new value as float4, and std::any_cast throws if another type is
    // delivered.
    template <class Camera>
    void observe(Camera& camera) {
        locToken_ = camera.addObserver("loc", kvo::New, "test", [this](const KeyValueChange& change) {
            ++locNotices_;
            lastLoc_ = std::any_cast<float4>(change.newValue);
        });
        quatToken_ = camera.addObserver("quat", kvo::New, "test", [this](const KeyValueChange& change) {
            ++quatNotices_;
            lastQuat_ = std::any_cast<float4>(change.newValue);
        });
    }

    // Runs before each test, so the fixture's own camera is observed from its first request on.
    void SetUp() override { observe(camera_); }

    Outputs request(QV3DCameraOrbital& camera, platform::Rect rect = kRect800x600) {
        // Poisoning before the call makes a request that skips an output visible, including one
        // answered from the cache.
        Outputs o = Outputs::poisoned();
        EXPECT_TRUE(camera.matricesForRect(rect, &o.view, &o.projection, &o.vp, &o.quatToCamera, &o.matrixToCamera,
                                           &o.quatToSurface, &o.matrixToSurface));
        return o;
    }
    Outputs request(platform::Rect rect = kRect800x600) { return request(camera_, rect); }

    // The number of computations since the last call, checked to be the same for "loc" and "quat".
    int computations() {
        // Unequal counts would mean that a computation announced one of the two values but not the
        // other. Reading also resets both counters, so each check covers just the requests since
        // the previous one.
        EXPECT_EQ(locNotices_, quatNotices_);
        const int n = locNotices_;
        locNotices_ = quatNotices_ = 0;
        return n;
    }

    // The numbers for a default camera at 800 × 600. The focal length is 50, so projection[1][1] =
    // 50 / 12 = 4.1667 and projection[0][0] = 4.1667 × 600 / 800 = 3.125. Distance 1 and sphere
    // radius 1 each move by -1 in z, which puts the view at -2 and the eye at z = 2. The last
    // column of vp is the projection of (0, 0, -2, 1): z = 4 - 10 = -6 and w = 2.
    void expectWorkedExample(const Outputs& o, QV3DCamera& camera) {
        EXPECT_NEAR(camera.fovy(), 0.471090f, 1e-6f);
        EXPECT_TRUE(near(o.projection, matrix_make(3.125f, 0, 0, 0, 0, 4.166667f, 0, 0, 0, 0, -2, -1, 0, 0, -10, 0)));
        EXPECT_TRUE(near(o.matrixToCamera, matrix4x4_translation(0, 0, -1)));
        EXPECT_TRUE(near(o.matrixToSurface, matrix4x4_translation(0, 0, -1)));
        EXPECT_TRUE(near(o.view, matrix4x4_translation(0, 0, -2)));
        EXPECT_TRUE(near(o.vp, o.projection * o.view));
        EXPECT_TRUE(near(o.vp[3], {0, 0, -6, 2}));
        EXPECT_TRUE(near(o.quatToCamera, quaternion_identity()));
        EXPECT_TRUE(near(o.quatToSurface, quaternion_identity()));
        EXPECT_TRUE(near(camera.loc(), {0, 0, 2, 1}));
        EXPECT_TRUE(near(camera.quat(), quaternion_identity()));
    }

    QV3DCameraOrbital camera_;
    int locNotices_ = 0;
    int quatNotices_ = 0;
    float4 lastLoc_, lastQuat_;
    platform::Token locToken_, quatToken_;
};

// loc and quat are results of a request, not settings: they stay zero after construction and are
// filled by the first computation.
TEST_F(QV3DCameraOrbitalTest, FreshCameraGivesTheWorkedExample) {
    EXPECT_EQ(camera_.lensLength(), 50.0f);
    EXPECT_EQ(camera_.zoom(), 1.0f);
    EXPECT_EQ(camera_.loc(), float4{});
    EXPECT_EQ(camera_.quat(), float4{});
    const Outputs o = request();
    EXPECT_EQ(computations(), 1);
    expectWorkedExample(o, camera_);
    // The notices carry the values written.
    EXPECT_EQ(lastLoc_, camera_.loc());
    // Exact comparison, because the observer must receive the very value that the getter returns
    // afterwards.
    EXPECT_EQ(lastQuat_, camera_.quat());
}

TEST_F(QV3DCameraOrbitalTest, InnerOrientationAndDistance) {
    camera_.setInnerOrientation({0, kHalfRoot2, 0, kHalfRoot2});
    camera_.setDistanceFromSurface(2);
    const Outputs o = request();
    EXPECT_EQ(computations(), 1);
    // R_y(90 degrees) takes x to -z and z to x.
    const float4x4 rotateY = matrix_make(0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1);
    // The view pulls back by distance 2 plus radius 1. The rotation belongs to the surface part,
    // so it stands to the right of both translations and matrixToCamera stays a pure translation.
    EXPECT_TRUE(near(o.view, matrix4x4_translation(0, 0, -3) * rotateY));
    EXPECT_TRUE(near(o.matrixToCamera, matrix4x4_translation(0, 0, -2)));
    EXPECT_TRUE(near(o.matrixToSurface, matrix4x4_translation(0, 0, -1) * rotateY));
    EXPECT_TRUE(near(o.quatToSurface, {0, kHalfRoot2, 0, kHalfRoot2}));
    // The eye is where the view gives the origin, so it is the inverse rotation applied to (0, 0,
    // 3). Since the rotation takes x to -z, its inverse takes z to -x, which gives (-3, 0, 0).
    EXPECT_TRUE(near(camera_.loc(), {-3, 0, 0, 1}));
    EXPECT_TRUE(near(camera_.quat(), {0, kHalfRoot2, 0, kHalfRoot2}));
}

// Shifts, radius and the orientations of both chains, each entering where it should. The rotations do
// not commute, so the order of the factors shows.
TEST_F(QV3DCameraOrbitalTest, CompositionOfAllParameters) {
    const float4 qz90{0, 0, kHalfRoot2, kHalfRoot2};
    const float4 qx90{kHalfRoot2, 0, 0, kHalfRoot2};
    const float4 qy90{0, kHalfRoot2, 0, kHalfRoot2};
    // 0.5235988 radians are 30 degrees. An angle other than 90 degrees keeps the products from
    // being mere permutations of the axes, in which a wrong order might still match.
    const float4 qy30 = quaternion_from_axis_angle({0, 1, 0}, 0.5235988f);
    const auto m = [](float4 q) { return matrix4x4_from_quaternion(q); };
    camera_.setInitialShift({1, 0, 0});
    camera_.setInitialShift1({0, 2, 0.5f});
    camera_.setInnerOrientation(qz90);
    camera_.setInnerOrientation1(qx90);
    camera_.setInnerOrientation2(qy30);
    camera_.setSphereRadius(3);
    camera_.setCameraOrientation(qx90);
    camera_.setCameraOrientation1(qy90);
    camera_.setCameraOrientation2(qy30);
    camera_.setCameraOrientation3(qz90);
    camera_.setDistanceFromSurface(4);
    camera_.setPostShift0({0.25f, 0, 0});
    camera_.setPostShift1({0, 0.5f, 0});
    camera_.setPostShift2({0, 0, 1});
    const Outputs o = request();

    // The three post shifts add up to (0.25, 0.5, 1), and the distance of 4 is taken from z. The
    // four camera orientations follow in the order of their numbers, with the unnumbered one
    // leftmost.
    const float4x4 toCamera = matrix4x4_translation(0.25f, 0.5f, 1 - 4) * m(qx90) * m(qy90) * m(qy30) * m(qz90);
    // Built the same way: the initial shifts add up to (1, 2, 0.5), the radius of 3 is taken from
    // z, and the inner orientations follow in order.
    const float4x4 toSurface = matrix4x4_translation(1, 2, 0.5f - 3) * m(qz90) * m(qx90) * m(qy30);
    EXPECT_TRUE(near(o.matrixToCamera, toCamera));
    EXPECT_TRUE(near(o.matrixToSurface, toSurface));
    // Quaternions are compared through their matrices because q and -q describe the same rotation,
    // so a lane-by-lane comparison could reject a correct result.
    EXPECT_TRUE(near(m(o.quatToCamera), m(qx90) * m(qy90) * m(qy30) * m(qz90)));
    EXPECT_TRUE(near(m(o.quatToSurface), m(qz90) * m(qx90) * m(qy30)));
    EXPECT_TRUE(near(o.view, toCamera * toSurface));
    EXPECT_TRUE(near(m(camera_.quat()), m(o.quatToCamera) * m(o.quatToSurface)));
    // loc is where the view puts the eye: V * loc is the origin.
    EXPECT_TRUE(near(o.view * camera_.loc(), {0, 0, 0, 1}));
}

// Callers may pass quaternions that are not unit: V is then not rigid, and loc still satisfies V * loc = 0.
TEST_F(QV3DCameraOrbitalTest, LocInvertsAViewThatIsNotRigid) {
    // Its squared length is 0.25 + 1 = 1.25. For such a view the shortcut of transposing the
    // rotation part does not give the inverse, so loc has to come from a true inversion.
    camera_.setInnerOrientation({0, 0, 0.5f, 1});
    camera_.setCameraOrientation2({0.25f, 0, 0, 1.5f});
    camera_.setInitialShift({1, 0, 0});
    camera_.setPostShift2({0, -0.5f, 0.25f});
    const Outputs o = request();
    EXPECT_EQ(computations(), 1);
    EXPECT_TRUE(near(o.view * camera_.loc(), {0, 0, 0, 1}));
    // The inverse applied to (0, 0, 0, 1) is simply its last column, which gives the eye position
    // by a second route.
    EXPECT_TRUE(near(camera_.loc(), inverse(o.view)[3]));
}

// One settable parameter lane: every parameter is reached through its getter and setter.
struct ParameterRow {
    // The name goes into the trace. The two functions hide whether the parameter is a plain float
    // or one lane of a vector, so a single loop can drive both kinds.
    std::string name;
    std::function<float(const QV3DCameraOrbital&)> get;
    std::function<void(QV3DCameraOrbital&, float)> set;
};

// V is deduced from the getter and setter, so the same helper serves three-lane shifts and
// four-lane orientations. The lane must exist in V.
template <class V>
ParameterRow laneRow(const char* name, V (QV3DCameraOrbital::*getter)() const,
                     void (QV3DCameraOrbital::*setter)(V), int lane) {
    // The lambdas capture the member pointers and the lane by value, since they are called long
    // after this function has returned.
    return {std::string(name) + " lane " + std::to_string(lane),
            [=](const QV3DCameraOrbital& c) { return (c.*getter)()[lane]; },
            [=](QV3DCameraOrbital& c, float value) {
                // Reads the whole vector, replaces one lane and writes it back, so the other lanes
                // keep their values and a recomputation can only come from this lane.
                V v = (c.*getter)();
                v[lane] = value;
                (c.*setter)(v);
            }};
}

// The scalar counterpart of laneRow, for parameters that have no lanes.
ParameterRow floatRow(const char* name, float (QV3DCameraOrbital::*getter)() const,
                      void (QV3DCameraOrbital::*setter)(float)) {
    return {name, [=](const QV3DCameraOrbital& c) { return (c.*getter)(); },
            [=](QV3DCameraOrbital& c, float value) { (c.*setter)(value); }};
}

std::vector<ParameterRow> parameterRows() {
    using C = QV3DCameraOrbital;
    // The chosen lanes differ from row to row, so x, y, z and w are all exercised somewhere
    // without testing each lane of each parameter. Zoom and lens length are not listed because
    // they act through fovy and have their own test. A new parameter needs a row here to be
    // covered.
    return {
        laneRow("initialShift", &C::initialShift, &C::setInitialShift, 0),
        laneRow("initialShift1", &C::initialShift1, &C::setInitialShift1, 2),
        laneRow("innerOrientation", &C::innerOrientation, &C::setInnerOrientation, 3),
        laneRow("innerOrientation1", &C::innerOrientation1, &C::setInnerOrientation1, 1),
        laneRow("innerOrientation2", &C::innerOrientation2, &C::setInnerOrientation2, 2),
        floatRow("sphereRadius", &C::sphereRadius, &C::setSphereRadius),
        laneRow("cameraOrientation", &C::cameraOrientation, &C::setCameraOrientation, 0),
        laneRow("cameraOrientation1", &C::cameraOrientation1, &C::setCameraOrientation1, 3),
        laneRow("cameraOrientation2", &C::cameraOrientation2, &C::setCameraOrientation2, 1),
        laneRow("cameraOrientation3", &C::cameraOrientation3, &C::setCameraOrientation3, 2),
        floatRow("distanceFromSurface", &C::distanceFromSurface, &C::setDistanceFromSurface),
        laneRow("postShift0", &C::postShift0, &C::setPostShift0, 1),
        laneRow("postShift1", &C::postShift1, &C::setPostShift1, 2),
        laneRow("postShift2", &C::postShift2, &C::setPostShift2, 0),
        laneRow("projectionShift", &C::projectionShift, &C::setProjectionShift, 1),
    };
}

TEST_F(QV3DCameraOrbitalTest, EveryParameterChangeAndOnlyAChangeRecomputes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const ParameterRow& row : parameterRows()) {
        SCOPED_TRACE(row.name);
        // A new camera for each row starts from the defaults, so a change left over from one
        // parameter cannot cause or hide a recomputation in the next.
        QV3DCameraOrbital camera;
        observe(camera);
        const Outputs first = request(camera);
        ASSERT_EQ(computations(), 1);

        // The current value: no change of the state image.
        row.set(camera, row.get(camera));
        EXPECT_EQ(computations(), 0) << "a setter notifies nothing";
        EXPECT_TRUE(request(camera) == first);
        EXPECT_EQ(computations(), 0);

        // A new value.
        row.set(camera, 0.375f);
        // 0.375 is exact in binary, so the getter can be compared with plain equality.
        EXPECT_EQ(row.get(camera), 0.375f);
        EXPECT_EQ(computations(), 0) << "a setter computes nothing";
        const Outputs changed = request(camera);
        EXPECT_EQ(computations(), 1);
        // The recomputation must also have an effect: a parameter that enters the state image but
        // not the matrices would fail here.
        EXPECT_FALSE(changed == first);

        // 0 and -0 differ.
        row.set(camera, 0.0f);
        request(camera);
        EXPECT_EQ(computations(), 1);
        // 0 == -0 is true for floats, so this step recomputes only if the camera compares bits
        // instead of values.
        row.set(camera, -0.0f);
        request(camera);
        EXPECT_EQ(computations(), 1);
        row.set(camera, -0.0f);
        request(camera);
        EXPECT_EQ(computations(), 0);

        // A NaN equals itself when its bits are equal.
        row.set(camera, nan);
        request(camera);
        EXPECT_EQ(computations(), 1);
        row.set(camera, nan);
        request(camera);
        EXPECT_EQ(computations(), 0);
        // Negating flips the sign bit. The value is still a NaN but its bits are new, so one more
        // computation is due.
        row.set(camera, -nan);
        request(camera);
        EXPECT_EQ(computations(), 1);
    }
}

TEST_F(QV3DCameraOrbitalTest, ZoomAndLensLengthRecomputeThroughFovy) {
    int zoomNotices = 0, lensNotices = 0, fovyNotices = 0;
    // The token is kept in a local variable for the length of the test. With Prior and New
    // requested, a setter calls the observer twice, before and after the change.
    platform::Token zoomToken =
        camera_.addObserver("zoom", kvo::Prior | kvo::New, "test", [&](const KeyValueChange&) { ++zoomNotices; });
    platform::Token lensToken = camera_.addObserver("lensLength", kvo::New, "test",
                                                    [&](const KeyValueChange& c) {
                                                        ++lensNotices;
                                                        EXPECT_EQ(std::any_cast<float>(c.newValue), 100.0f);
                                                    });
    platform::Token fovyToken =
        camera_.addObserver("fovy", kvo::New, "test", [&](const KeyValueChange&) { ++fovyNotices; });
    const Outputs first = request();
    ASSERT_EQ(computations(), 1);

    camera_.setZoom(2);
    EXPECT_EQ(zoomNotices, 2);  // will and did change
    const Outputs zoomed = request();
    EXPECT_EQ(computations(), 1);
    EXPECT_NEAR(zoomed.projection[1][1], 2 * first.projection[1][1], 1e-5f);
    // Zoom 2 times lens 50 is a focal length of 100, so fovy is 2 atan(12 / 100). projection[1][1]
    // is the focal length over 12, so it doubles.
    EXPECT_NEAR(camera_.fovy(), 2 * std::atan(0.12f), 1e-6f);

    camera_.setLensLength(100);
    EXPECT_EQ(lensNotices, 1);
    const Outputs longer = request();
    EXPECT_EQ(computations(), 1);
    // The focal length is now 2 × 100 = 200, four times the initial 50.
    EXPECT_NEAR(longer.projection[1][1], 4 * first.projection[1][1], 1e-5f);

    // Back to the focal length of 100 mm: the state image equals the one of the zoomed request again.
    camera_.setZoom(1);
    EXPECT_EQ(zoomNotices, 4);
    const Outputs back = request();
    // The camera compares with the image of its last computation alone. The zoomed request lies
    // one computation further back, so the same input is computed again, and the bits have to
    // match.
    EXPECT_EQ(computations(), 1);
    EXPECT_EQ(std::memcmp(&back.projection, &zoomed.projection, sizeof back.projection), 0);

    // Setting the same zoom announces it but changes no state.
    camera_.setZoom(1);
    EXPECT_EQ(zoomNotices, 6);
    EXPECT_TRUE(request() == back);
    EXPECT_EQ(computations(), 0);
    // fovy is not announced with its inputs.
    EXPECT_EQ(fovyNotices, 0);
}

// A subclass whose fovy multiplies the zoom, as the globe's does.
class MultipliedZoomCamera : public QV3DCameraOrbital {
public:
    // With the multiplier at 1 this gives the same angle as the base camera, 2 atan(12 / 50) by
    // default. The division is done in double and narrowed at the end.
    float fovy() const override {
        const float focal = zoom() * multiplier_ * lensLength();
        return static_cast<float>(2.0 * std::atan(24.0 / (2.0 * static_cast<double>(focal))));
    }
    void setMultiplier(float m) {
        // The calls bracket the assignment so that an observer asking for the prior notice still
        // sees the old fovy and the later one sees the new. The camera needs no further hint,
        // because the next request compares the current fovy with the one in its state image.
        willChange("fovy");
        multiplier_ = m;
        didChange("fovy");
    }

private:
    float multiplier_ = 1;
};

TEST_F(QV3DCameraOrbitalTest, SubclassFovyRecomputesWhenItsInputChanges) {
    MultipliedZoomCamera camera;
    observe(camera);
    int fovyNotices = 0;
    platform::Token fovyToken =
        camera.addObserver("fovy", kvo::New, "test", [&](const KeyValueChange&) { ++fovyNotices; });
    const Outputs first = request(camera);
    EXPECT_EQ(computations(), 1);
    // Overriding fovy must not disturb the default case: with the multiplier at 1 the subclass
    // gives the same numbers as the base camera.
    expectWorkedExample(first, camera);

    camera.setMultiplier(3);
    EXPECT_EQ(fovyNotices, 1);
    const Outputs multiplied = request(camera);
    EXPECT_EQ(computations(), 1);
    // The multiplier scales the focal length and with it both the horizontal and the vertical
    // projection factor.
    EXPECT_NEAR(multiplied.projection[1][1], 3 * first.projection[1][1], 1e-5f);
    EXPECT_NEAR(multiplied.projection[0][0], 3 * first.projection[0][0], 1e-5f);
    EXPECT_TRUE(request(camera) == multiplied);
    EXPECT_EQ(computations(), 0);

    // The multiplier reaches a request from the first one on.
    MultipliedZoomCamera preset;
    // Set before any request, so the first computation must already call the overridden fovy. The
    // result has to equal, bit for bit, that of the camera that was changed later.
    preset.setMultiplier(3);
    EXPECT_TRUE(request(preset) == multiplied);
}

TEST_F(QV3DCameraOrbitalTest, RequestsWithoutChangeAnswerFromTheCache) {
    const Outputs first = request();
    ASSERT_EQ(computations(), 1);
    const Outputs second = request();
    EXPECT_EQ(computations(), 0);
    EXPECT_TRUE(second == first);

    // Only the size enters the matrices, but the origin is part of the state image.
    const Outputs moved = request({{10, 20}, {800, 600}});
    EXPECT_EQ(computations(), 1);
    EXPECT_TRUE(moved == first);

    // The short request and a request of no outputs.
    float4x4 view, projection, vp;
    // The rectangle is back at the origin, so the input differs from the moved request and is
    // computed once more. The four pointers left out are optional.
    EXPECT_TRUE(camera_.matricesForRect(kRect800x600, &view, &projection, &vp));
    EXPECT_EQ(computations(), 1);
    EXPECT_EQ(std::memcmp(&vp, &first.vp, sizeof vp), 0);
    camera_.setDistanceFromSurface(2);
    // A request without outputs still brings the camera up to date. It moves loc to 2 + 1 = 3 and
    // fills the cache, which is why the full request below computes nothing.
    EXPECT_TRUE(camera_.matricesForRect(kRect800x600));
    EXPECT_EQ(computations(), 1);
    EXPECT_TRUE(near(camera_.loc(), {0, 0, 3, 1}));
    const Outputs after = request();
    EXPECT_EQ(computations(), 0);
    EXPECT_TRUE(near(after.view, matrix4x4_translation(0, 0, -3)));

    // The aspect ratio is taken from the size.
    const Outputs square = request({{0, 0}, {600, 600}});
    EXPECT_EQ(computations(), 1);
    EXPECT_NEAR(square.projection[0][0], square.projection[1][1], 1e-6f);
}

TEST_F(QV3DCameraOrbitalTest, ProjectionShiftMovesOnlyTheThirdColumn) {
    const Outputs plain = request();
    camera_.setProjectionShift({0.1f, 0, 0});
    const Outputs shifted = request();
    EXPECT_EQ(computations(), 2);
    // The shift adds -0.2 z to the clip x. Since w is -z, that becomes a constant 0.2 after the
    // division, whatever the depth: a tenth of the range from -1 to 1.
    EXPECT_TRUE(near(shifted.projection[2], {-0.2f, 0, -2, -1}));
    for (int column : {0, 1, 3}) {
        SCOPED_TRACE(column);
        EXPECT_EQ(shifted.projection[column], plain.projection[column]);
    }
    EXPECT_TRUE(shifted.view == plain.view);
    EXPECT_TRUE(near(shifted.vp, shifted.projection * shifted.view));
}

TEST_F(QV3DCameraOrbitalTest, ViewportWithoutAreaAnswersFromTheCache) {
    // Each of these has zero area. The third multiplies a negative width by -0.0, so a check for
    // negative sizes or for the sign of the height alone would not be a substitute for looking at
    // the area.
    const std::vector<platform::Rect> unusable = {
        {{0, 0}, {0, 0}}, {{0, 0}, {800, 0}}, {{5, 5}, {-800, -0.0}}, {{0, 0}, {0, 600}}};
    // This camera has no observer, so its computation does not show in the counters. It supplies
    // the outputs that the observed cameras must match bit for bit.
    QV3DCameraOrbital reference;
    const Outputs example = request(reference);
    locNotices_ = quatNotices_ = 0;

    for (const platform::Rect& rect : unusable) {
        SCOPED_TRACE(std::to_string(rect.size.width) + " x " + std::to_string(rect.size.height));
        // Before any computation: the zero cache.
        QV3DCameraOrbital fresh;
        observe(fresh);
        // The request succeeds and writes every output, even though nothing has been computed: the
        // poison is gone and zeros stand in its place.
        EXPECT_TRUE(request(fresh, rect) == kZeroOutputs);
        EXPECT_EQ(computations(), 0);
        EXPECT_EQ(fresh.loc(), float4{});
        const Outputs next = request(fresh);
        EXPECT_EQ(computations(), 1);
        EXPECT_TRUE(next == example);
        expectWorkedExample(next, fresh);

        // After a computation: the cache of the last usable request, even with a parameter changed.
        fresh.setSphereRadius(7);
        const Outputs kept = request(fresh, rect);
        EXPECT_EQ(computations(), 0);
        EXPECT_TRUE(kept == example);
        EXPECT_TRUE(kept.allFinite());
        EXPECT_TRUE(finite(fresh.loc()) && finite(fresh.quat()));
        // Puts the default radius back. That no computation follows shows that the request without
        // area did not replace the stored state image.
        fresh.setSphereRadius(1);
        const Outputs again = request(fresh);
        EXPECT_EQ(computations(), 0);  // the state image equals that of the last computation
        EXPECT_TRUE(again == example);
        expectWorkedExample(again, fresh);
    }
}

// ---- The state image --------------------------------------------------------------------------------

TEST(QV3DCameraOrbitalStateImageTest, ComparesBitsOfEveryField) {
    using Image = QV3DCameraOrbitalStateImage;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Setting the lowest bit changes the payload but leaves the value a NaN, which tells a
    // comparison of bits from one that treats all NaNs alike.
    const float otherNaN = std::bit_cast<float>(std::bit_cast<uint32_t>(nan) | 1u);
    // All fields start at zero, so writing -0.0 into one of them changes its bits but not its
    // value.
    const Image base{};
    EXPECT_TRUE(base.isBitwiseEqual(base));

    struct Row {
        const char* name;
        std::function<void(Image&)> change;
        bool equal;
    };
    // Each row changes a single field, so a field left out of the comparison fails under its own
    // name. The width of 1e-300 would become 0 if narrowed to float, so the rectangle has to be
    // compared in full double precision. The last row is the exception: the spare fourth lane of a
    // float3 carries no meaning and must be ignored, which rules out one memcmp over the whole
    // image.
    const std::vector<Row> rows = {
        {"rect origin x", [](Image& i) { i.rect.origin.x = 1; }, false},
        {"rect origin y", [](Image& i) { i.rect.origin.y = -0.0; }, false},
        {"rect width", [](Image& i) { i.rect.size.width = 1e-300; }, false},
        {"rect height", [](Image& i) { i.rect.size.height = 2; }, false},
        {"initialShift z", [](Image& i) { i.initialShift.z = -0.0f; }, false},
        {"initialShift1 y", [](Image& i) { i.initialShift1.y = 1; }, false},
        {"innerOrientation w", [](Image& i) { i.innerOrientation.w = 1; }, false},
        {"innerOrientation1 x", [](Image& i) { i.innerOrientation1.x = 1; }, false},
        {"innerOrientation2 z", [](Image& i) { i.innerOrientation2.z = 1; }, false},
        {"sphereRadius", [](Image& i) { i.sphereRadius = -0.0f; }, false},
        {"cameraOrientation y", [](Image& i) { i.cameraOrientation.y = 1; }, false},
        {"cameraOrientation1 w", [](Image& i) { i.cameraOrientation1.w = 1; }, false},
        {"cameraOrientation2 x", [](Image& i) { i.cameraOrientation2.x = 1; }, false},
        {"cameraOrientation3 z", [](Image& i) { i.cameraOrientation3.z = 1; }, false},
        {"distanceFromSurface", [](Image& i) { i.distanceFromSurface = 1; }, false},
        {"postShift0 x", [](Image& i) { i.postShift0.x = 1; }, false},
        {"postShift1 y", [](Image& i) { i.postShift1.y = 1; }, false},
        {"postShift2 z", [](Image& i) { i.postShift2.z = 1; }, false},
        {"projectionShift x", [](Image& i) { i.projectionShift.x = 1; }, false},
        {"fovy", [](Image& i) { i.fovy = 1; }, false},
        {"a NaN of other bits", [=](Image& i) { i.fovy = otherNaN; }, false},
        {"the unused lane of a float3", [](Image& i) { i.postShift1.unused_ = 5; }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Image changed = base;
        row.change(changed);
        EXPECT_EQ(changed.isBitwiseEqual(base), row.equal);
        // Asked in both directions, because the answer may not depend on which image is the stored
        // one.
        EXPECT_EQ(base.isBitwiseEqual(changed), row.equal);
    }
    Image a = base, b = base;
    a.fovy = b.fovy = nan;
    EXPECT_TRUE(a.isBitwiseEqual(b));
}

// ---- Node and camera ----------------------------------------------------------------------------------

TEST(QV3DCameraTest, SettersAnnounceWillAndDidChange) {
    QV3DNode node;
    EXPECT_EQ(node.loc(), float4{});
    EXPECT_EQ(node.quat(), float4{});
    std::vector<std::string> events;
    // The observer runs twice for one set: first with isPrior, while only the old value is read,
    // then with both values. The order of the recorded strings proves the order of the calls.
    platform::Token token = node.addObserver(
        "loc", kvo::Prior | kvo::Old | kvo::New, "test", [&](const KeyValueChange& c) {
            const float4 old = std::any_cast<float4>(c.oldValue);
            if (c.isPrior) {
                events.push_back("will " + str(old));
            } else {
                events.push_back("did " + str(old) + " -> " + str(std::any_cast<float4>(c.newValue)));
            }
        });
    node.setLoc({1, 2, 3, 4});
    EXPECT_EQ(node.loc(), (float4{1, 2, 3, 4}));
    EXPECT_EQ(node.quat(), float4{});
    // Fatal on a wrong count, because the next lines index the vector.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "will " + str(float4{}));
    EXPECT_EQ(events[1], "did " + str(float4{}) + " -> " + str(float4{1, 2, 3, 4}));

    int quatNotices = 0;
    platform::Token quatToken = node.addObserver("quat", kvo::New, "test", [&](const KeyValueChange& c) {
        ++quatNotices;
        EXPECT_EQ(std::any_cast<float4>(c.newValue), (float4{0, 0, 0, 1}));
    });
    node.setQuat({0, 0, 0, 1});
    EXPECT_EQ(quatNotices, 1);
    // Still two events: setting quat must not notify the observer of loc.
    EXPECT_EQ(events.size(), 2u);
}

// One thread writes values whose four lanes are equal while another reads them. A read that mixes
// two writes shows up as unequal lanes. loc and quat are checked separately, so a loc from one
// step beside a quat from another is allowed.
TEST(QV3DCameraTest, LocAndQuatAreNeverTorn) {
    QV3DNode node;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            // The value cycles through 0 to 6, so consecutive writes differ and a mixture of two
            // of them can be seen.
            const float v = static_cast<float>(i % 7);
            node.setLoc({v, v, v, v});
            node.setQuat({-v, -v, -v, -v});
        }
        stop = true;
    });
    int torn = 0;
    int reads = 0;
    // Reads go on until the writer has finished, and at least 1000 times, so a writer that ends
    // early does not leave the check without samples.
    while (!stop || reads < 1000) {
        const float4 l = node.loc();
        const float4 q = node.quat();
        if (l.x != l.y || l.y != l.z || l.z != l.w) ++torn;
        if (q.x != q.y || q.y != q.z || q.z != q.w) ++torn;
        ++reads;
    }
    // The thread uses node and stop by reference, so it must be joined before they go out of
    // scope.
    writer.join();
    EXPECT_EQ(torn, 0);
}

TEST(QV3DCameraTest, FovyFollowsZoomAndLens) {
    QV3DCamera camera;
    EXPECT_EQ(camera.lensLength(), 50.0f);
    EXPECT_EQ(camera.zoom(), 1.0f);
    struct Row {
        float zoom, lens, fovy;
    };
    // 2 atan(12 / (zoom lens)).
    const std::vector<Row> rows = {
        {1, 50, 0.4710899f}, {2, 50, 0.2388579f}, {1, 12, 1.5707964f}, {0.5f, 24, 1.5707964f}, {1, 0, 3.1415927f}};
    // Zoom 1 with lens 12 and zoom 0.5 with lens 24 share a focal length of 12, so both give 2
    // atan(1), a right angle. A lens length of 0 makes the quotient infinite, and its arctangent
    // gives the limit of 180 degrees instead of a NaN.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.zoom) + " x " + std::to_string(row.lens));
        camera.setZoom(row.zoom);
        camera.setLensLength(row.lens);
        EXPECT_NEAR(camera.fovy(), row.fovy, 1e-6f);
    }
}

}  // namespace
