// Keyed animations over time and their easing curves.
#include <gtest/gtest.h>

#include <any>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "event_capture.hpp"
#include "globe/scene/TWKGlobeAnimation.hpp"
#include "globe/scene/TWKGlobeCamera.hpp"
#include "globe/scene/TWKGlobeScene.hpp"

namespace {

using twk::test::EventCapture;
using twk::test::linesAt;

// Appends the index of the variant's active alternative, so a failure message also shows which
// type a value holds, not just its printed lanes.
std::string describe(const TWKGlobeValue& v) { return TWKGlobeValueDescription(v) + " [" + std::to_string(v.index()) + "]"; }

// Same alternative, each lane within tolerance (NaN matches NaN).
::testing::AssertionResult sameValue(const TWKGlobeValue& actual, const TWKGlobeValue& expected, double tolerance) {
    // The type check has to come first: equal alternatives give lane lists of equal length, which
    // lets the loop below index both lists by the size of one.
    if (actual.index() != expected.index()) {
        return ::testing::AssertionFailure() << describe(actual) << " is not of the type of " << describe(expected);
    }
    // Widens each alternative to a list of doubles, so one tolerance loop serves scalars and
    // vectors alike. The last branch takes whatever is not a double, float2 or float3 and reads
    // four lanes from it.
    const auto lanes = [](const TWKGlobeValue& v) {
        return std::visit(
            [](auto x) -> std::vector<double> {
                using T = decltype(x);
                if constexpr (std::is_same_v<T, double>) return {x};
                else if constexpr (std::is_same_v<T, float2>) return {x.x, x.y};
                else if constexpr (std::is_same_v<T, float3>) return {x.x, x.y, x.z};
                else return {x.x, x.y, x.z, x.w};
            },
            v);
    };
    const std::vector<double> a = lanes(actual), e = lanes(expected);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // NaN needs its own test because NaN minus NaN is NaN, and comparing that with the
        // tolerance is false. For the same reason a NaN on one side only is a mismatch.
        const bool ok = (std::isnan(a[i]) && std::isnan(e[i])) || std::fabs(a[i] - e[i]) <= tolerance;
        if (!ok) return ::testing::AssertionFailure() << describe(actual) << " is not within " << tolerance << " of " << describe(expected);
    }
    return ::testing::AssertionSuccess();
}

// ---- TWKGlobeAnimation --------------------------------------------------------------------------------

TEST(TWKGlobeAnimation, ValuesOverTime) {
    // One evaluation: the time passed in, the value expected, and the expected finished flag. An
    // empty flag means that it is not checked.
    struct Step {
        double t;
        TWKGlobeValue value;
        std::optional<bool> finished;
    };
    // One animation of a single key and the evaluations made on it in turn. The steps share the
    // animation object, so a start time fixed by the first step carries over to the later ones.
    struct Case {
        const char* name;
        std::string key;
        TWKGlobeValue from, to;
        double start, duration;
        int tweener;  // -1: none
        std::vector<Step> steps;
    };
    // The sine and cosine of 45°, which makes it both the lane of a normalised diagonal and the
    // half-angle term of a 90° quaternion turn.
    const float h = static_cast<float>(std::sqrt(0.5));
    const float nan = std::nanf("");
    // Times map to a fraction of the duration, and the key decides how the pair is blended. For
    // shownCoord, 170 to 190 over 4 s gives 185 at t = 3, which wraps to -175. For upVector the
    // halfway blend (0.5, 0.5, 0) is scaled to length 1, giving (h, h, 0). For translate the
    // halfway blend (2, 3) comes out as (3, 2). The finished flag turns true only past the end:
    // with start 100 and duration 2 it is still false at 102 and true at 102.01. A duration of -3
    // from start 5 is already over at t = 4.
    const std::vector<Case> cases = {
        {"starts at its first evaluation", "lifecycle", 0.0, 1.0, -1, 2, -1,
         {{100, 0.0, false}, {101, 0.5, false}, {102, 1.0, false}, {102.01, 1.0, true}}},
        {"before the start: the from value", "zoom", 2.0, 4.0, 10, 2, -1, {{5, 2.0, false}, {11, 3.0, false}}},
        {"coordinate longitude wraps", "shownCoord", float2{170, 0}, float2{190, 0}, 0, 4, -1,
         {{3, float2{-175, 0}, false}, {1, float2{175, 0}, false}}},
        {"coordinate from the far side", "lookAtLatLon", float2{-170, 10}, float2{-190, 30}, 0, 1, -1,
         {{0.75, float2{175, 25}, false}}},
        {"up vector normalised", "upVector", float3{0, 1, 0}, float3{1, 0, 0}, 0, 1, -1,
         {{0.5, float3{h, h, 0}, false}}},
        {"post shift per lane", "postShift1", float3{0, 0, 0}, float3{2, 4, 6}, 0, 1, -1,
         {{0.25, float3{0.5f, 1, 1.5f}, false}}},
        // The end is the negated 90° turn about y: halfway is the 45° turn, not a long way round.
        {"quaternions take the short way", "cameraOrientation1", float4{0, 0, 0, 1}, float4{0, -h, 0, -h}, 0, 1, -1,
         {{0.5, float4{0, 0.38268343f, 0, 0.92387953f}, false}}},
        {"quat key", "quat", float4{0, 0, 0, 1}, float4{h, 0, 0, h}, 0, 1, -1,
         {{0.5, float4{0.38268343f, 0, 0, 0.92387953f}, false}, {1, float4{h, 0, 0, h}, false}}},
        {"translate exchanges its lanes", "translate", float2{1, 2}, float2{3, 4}, 0, 1, -1,
         {{0.5, float2{3, 2}, false}}},
        {"a scalar is a double", "cloudsAlpha", 0.25, 0.75, 0, 1, -1, {{0.5, 0.5, false}}},
        {"duration 0: at its end at once", "lifecycle", 0.0, 1.0, 5, 0, -1, {{5, 1.0, false}, {5.5, 1.0, true}}},
        {"negative duration: at its end", "fract", 0.0, 1.0, 5, -3, -1, {{4, 1.0, true}}},
        {"super smooth tweener", "fract", 0.0, 1.0, 0, 1, 4, {{0.25, 0.11399, false}, {0.5, 0.5, false}}},
        {"NaN longitude left as it is", "shownCoord", float2{nan, 0}, float2{10, 0}, 0, 1, -1,
         {{0.5, float2{nan, 0}, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TWKGlobeAnimation animation({{c.key, {c.from, c.to}}}, c.start, c.duration);
        if (c.tweener >= 0) animation.setTweener(TWKGlobeAnimationTweener::tweenerWithType(c.tweener));
        for (const Step& step : c.steps) {
            SCOPED_TRACE(testing::Message() << "t = " << step.t);
            // Seeded with the opposite of the expected flag, so the check below fails if the call
            // leaves the variable unwritten.
            bool finished = !step.finished.value_or(false);
            const std::optional<TWKGlobeAnimationValues> values = animation.keysAndValuesForTime(step.t, &finished);
            ASSERT_TRUE(values.has_value());
            ASSERT_EQ(values->size(), 1u);
            ASSERT_TRUE(values->contains(c.key));
            // The tolerance absorbs float rounding in the lanes and the rounded decimals in the
            // table, such as 0.11399.
            EXPECT_TRUE(sameValue(values->at(c.key), step.value, 1e-5));
            if (step.finished) {
                EXPECT_EQ(finished, *step.finished);
            }
        }
    }
}

// A start of -1 stands for "not started yet". Until the first evaluation the end time is plain
// arithmetic, -1 + 2 = 1; evaluating at 100 then moves the start to 100 and the end to 102. The
// evaluation at 101 must not move the start again, or the animation would never progress.
TEST(TWKGlobeAnimation, FirstEvaluationSetsTheStart) {
    TWKGlobeAnimation animation({{"lifecycle", {0.0, 1.0}}}, -1, 2);
    EXPECT_EQ(animation.endTime(), 1);
    animation.keysAndValuesForTime(100);
    EXPECT_EQ(animation.startTime(), 100);
    EXPECT_EQ(animation.endTime(), 102);
    animation.keysAndValuesForTime(101);
    EXPECT_EQ(animation.startTime(), 100);
}

TEST(TWKGlobeAnimation, FarOutLongitudesEndInRange) {
    // The first two are so large that neighbouring floats lie more than 360 apart, so no exact
    // angle can be expected of them, only one within range.
    for (float lon : {1e30f, -3e12f, 7230.5f, -545.0f}) {
        SCOPED_TRACE(lon);
        TWKGlobeAnimation animation({{"shownCoord", {float2{0, 0}, float2{lon, 5}}}}, 0, 1);
        // Time 1 is the end of the animation, so the value is the target itself after wrapping,
        // while the latitude passes through unchanged.
        const auto values = animation.keysAndValuesForTime(1);
        ASSERT_TRUE(values.has_value());
        const float2 c = std::get<float2>(values->at("shownCoord"));
        EXPECT_GE(c.x, -180.0f);
        EXPECT_LE(c.x, 180.0f);
        EXPECT_FLOAT_EQ(c.y, 5);
    }
    // A longitude small enough to check exactly: 7230.5 less twenty full turns (7200) is 30.5.
    TWKGlobeAnimation exact({{"shownCoord", {float2{0, 0}, float2{7230.5f, 0}}}}, 0, 1);
    EXPECT_FLOAT_EQ(std::get<float2>(exact.keysAndValuesForTime(1)->at("shownCoord")).x, 30.5f);
}

// One bad key or value makes the whole evaluation return nothing, even when another key in the
// same animation is good. Both ends of a pair count, as the quaternion case with a float3 target
// shows.
TEST(TWKGlobeAnimation, BadKeysAndValuesGiveNone) {
    struct Case {
        const char* name;
        TWKGlobeAnimationKeysAndValues kv;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"unknown key", {{"bogus", {0.0, 1.0}}}, "ERR: Unknown animation key bogus"},
        {"unknown among known", {{"lifecycle", {0.0, 1.0}}, {"spin", {0.0, 1.0}}}, "ERR: Unknown animation key spin"},
        {"scalar key with vectors", {{"lifecycle", {float3{0, 0, 0}, float3{1, 1, 1}}}},
         "ERR: Wrong value type for animation key lifecycle"},
        {"quaternion key with a mixed pair", {{"innerOrientation2", {float4{0, 0, 0, 1}, float3{1, 0, 0}}}},
         "ERR: Wrong value type for animation key innerOrientation2"},
        {"coordinate key with a number", {{"shownCoord", {1.0, float2{1, 0}}}},
         "ERR: Wrong value type for animation key shownCoord"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TWKGlobeAnimation animation(c.kv, 0, 1);
        // Capturing starts after construction, so the expected line has to come from the
        // evaluation and not from the constructor.
        EventCapture capture;
        bool finished = true;  // would become false at t = 0.5
        EXPECT_FALSE(animation.keysAndValuesForTime(0.5, &finished).has_value());
        // Still true, so a failed evaluation leaves the caller's flag untouched; callers must look
        // at the returned optional before trusting the flag.
        EXPECT_TRUE(finished);
        // Comparing the whole list also proves that a failure logs exactly one line at this level.
        EXPECT_EQ(linesAt(capture, 8), std::vector<std::string>{c.line});
    }
}

TEST(TWKGlobeAnimation, CancelAnnouncesOnce) {
    TWKGlobeAnimation animation({{"zoom", {1.0, 2.0}}}, 0, 1);
    int prior = 0, after = 0;
    // Prior together with New makes one change call the observer twice, first with isPrior set and
    // then with the new value, hence the two counters.
    platform::Token token = animation.addObserver("cancelled", platform::kvo::Prior | platform::kvo::New, "test",
                                                  [&](const platform::KeyValueChange& change) {
                                                      if (change.isPrior) {
                                                          ++prior;
                                                      } else {
                                                          ++after;
                                                          EXPECT_TRUE(std::any_cast<bool>(change.newValue));
                                                      }
                                                  });
    EXPECT_FALSE(animation.cancelled());
    animation.cancel();
    // The second call must be silent in both phases; otherwise the counters below would read 2.
    animation.cancel();
    EXPECT_TRUE(animation.cancelled());
    EXPECT_EQ(prior, 1);
    EXPECT_EQ(after, 1);
}

// Covers what an animation carries besides its values: its owner, the completion and extra entries
// of its property map, its identifier and its description.
TEST(TWKGlobeAnimation, OwnersPropertiesAndDescription) {
    auto pin = std::make_shared<TWKGlobePin>();
    auto camera = std::make_shared<TWKGlobeCamera>();
    int called = 0;
    TWKGlobeAnimation animation({{"lifecycle", {0.0, 1.0}}, {"shownCoord", {float2{1, 2}, float2{3, 4.5f}}}}, -1, 1,
                                {{std::string(kTWKGlobeAnimationCBKey),
                                  TWKGlobeAnimationCompletion([&](platform::ErrorPtr error) {
                                      EXPECT_EQ(error, nullptr);
                                      ++called;
                                  })},
                                 {"extra", 7}});
    EXPECT_EQ(animation.owner().kind, TWKGlobeAnimationOwner::Kind::None);
    animation.setOwner(pin);
    EXPECT_EQ(animation.owner().kind, TWKGlobeAnimationOwner::Kind::StickOn);
    TWKGlobeAnimation other({}, 0, 1);
    // Set through the base class pointer here and through the pin's own type above. The two owners
    // must still compare equal, as both refer to the same object.
    other.setOwner(std::static_pointer_cast<TWKGlobeStickOn>(pin));
    EXPECT_TRUE(animation.owner() == other.owner());
    other.setOwner(camera);
    EXPECT_EQ(other.owner().kind, TWKGlobeAnimationOwner::Kind::Camera);
    EXPECT_FALSE(animation.owner() == other.owner());
    // The pin's last strong reference goes away here, so the expired check proves that an
    // animation does not keep its owner alive.
    pin.reset();
    EXPECT_TRUE(animation.owner().ref.expired());
    // The same int token is passed to both setters below, so the resulting kind depends on the
    // setter called and not on the type of the pointer.
    auto token = std::make_shared<int>(0);
    other.setControllerOwner(token);
    EXPECT_EQ(other.owner().kind, TWKGlobeAnimationOwner::Kind::Controller);
    other.setOtherOwner(token);
    EXPECT_EQ(other.owner().kind, TWKGlobeAnimationOwner::Kind::Other);

    // Checked with ASSERT so that the test stops here instead of calling an empty completion on
    // the next line.
    ASSERT_TRUE(animation.completion());
    animation.completion()(nullptr);
    EXPECT_EQ(called, 1);
    // This animation was built without a property map, so its completion is empty; code that runs
    // completions has to test for that.
    EXPECT_FALSE(other.completion());
    ASSERT_NE(animation.propertyValueForKey("extra"), nullptr);
    // The cast must name the exact stored type: the literal 7 was stored as int, and any other
    // type would throw.
    EXPECT_EQ(std::any_cast<int>(*animation.propertyValueForKey("extra")), 7);
    EXPECT_EQ(animation.propertyValueForKey("missing"), nullptr);

    animation.setIdent("globeRot");
    EXPECT_EQ(animation.ident(), "globeRot");
    const std::string description = animation.description();
    // The object's address differs from run to run, so only the text before and after it is
    // compared.
    EXPECT_TRUE(description.starts_with("<TWKGlobeAnimation 0x")) << description;
    EXPECT_TRUE(description.ends_with("> vals:{lifecycle: [0, 1], shownCoord: [(1, 2), (3, 4.5)]}")) << description;
}

// ---- TWKGlobeAnimationTweener -------------------------------------------------------------------------

constexpr double kTableStep = 2.0 / 1024;

TEST(TWKGlobeAnimationTweener, SharedTable) {
    const auto four = TWKGlobeAnimationTweener::tweenerWithType(4);
    ASSERT_NE(four, nullptr);
    // Asking twice gives the same object, so a tweener's state is shared by every animation that
    // uses its type.
    EXPECT_EQ(TWKGlobeAnimationTweener::tweenerWithType(4), four);
    for (int type = 0; type <= 5; ++type) EXPECT_NE(TWKGlobeAnimationTweener::tweenerWithType(type), nullptr) << type;
    // Types outside 0 to 5 give null on both sides of the range, so a type from elsewhere needs a
    // check before use.
    EXPECT_EQ(TWKGlobeAnimationTweener::tweenerWithType(6), nullptr);
    EXPECT_EQ(TWKGlobeAnimationTweener::tweenerWithType(-1), nullptr);
}

TEST(TWKGlobeAnimationTweener, CurveShapes) {
    const auto value = [](int type, double t) { return TWKGlobeAnimationTweener::tweenerWithType(type)->valueForT(t); };
    EXPECT_NEAR(value(0, 0.25), 0.25, kTableStep);
    EXPECT_NEAR(value(0, 0.8), 0.8, kTableStep);
    // Type 4 is left out here because it is held to much tighter tolerances at the end of the
    // test.
    for (int type : {0, 1, 2, 3, 5}) {
        SCOPED_TRACE(type);
        // One table column wide: a curve that starts steeply (ease out) reaches 0.02 within it.
        EXPECT_NEAR(value(type, 0), 0, 0.02);
        EXPECT_NEAR(value(type, 1), 1, kTableStep);
    }
    // Type 1 lags and type 2 leads at half time, each by more than 0.05, so swapping the two
    // curves would fail here.
    EXPECT_LT(value(1, 0.5), 0.5 - 0.05);
    EXPECT_GT(value(2, 0.5), 0.5 + 0.05);
    // Type 5 eases in, then runs ahead: its curve passes y = 0.5 at x = 0.36875 (parameter 0.5).
    EXPECT_LT(value(5, 0.1), 0.1);
    EXPECT_NEAR(value(5, 0.36875), 0.5, kTableStep);
    EXPECT_GT(value(5, 0.5), 0.5);
    for (double t : {0.1, 0.25, 0.4}) {
        SCOPED_TRACE(t);
        // Point symmetry about the middle: the values at 0.25 and 0.75, for instance, must add up
        // to 1. The next check adds that the first half runs behind linear time.
        EXPECT_NEAR(value(3, t) + value(3, 1 - t), 1, kTableStep);
        EXPECT_LT(value(3, t), t);
    }
    // Both tolerances are far below kTableStep (about 0.002), so a result only as fine as the
    // table would not pass.
    EXPECT_NEAR(value(4, 0.25), 0.11399, 1e-5);
    EXPECT_NEAR(value(4, 0.5), 0.5, 1e-12);
}

TEST(TWKGlobeAnimationTweener, BezierWithoutScalerAndBaseClassReturnT) {
    EventCapture capture;
    EXPECT_EQ(TWKGlobeAnimationTweenerBezier().valueForT(0.3), 0.3);
    // Has to be checked before the base class call, since the capture goes on collecting. A Bezier
    // without a scaler returns its input silently, while the base class returns it and logs a
    // line.
    EXPECT_TRUE(linesAt(capture, 8).empty());
    EXPECT_EQ(TWKGlobeAnimationTweener().valueForT(0.3), 0.3);
    EXPECT_EQ(linesAt(capture, 8),
              std::vector<std::string>{"Invalid superclass invocation of [TWKGlobeAnimationTweener valueForT:]"});
}

TEST(TWKGlobeAnimationTweener, ConcurrentEvaluationsAgree) {
    // Eight threads reach the curve's first evaluation, which builds its table, at once.
    constexpr int kThreads = 8;
    constexpr int kSamples = 200;
    const auto tweener = TWKGlobeAnimationTweener::tweenerWithType(3);
    // Rows are allocated at full size beforehand and each thread writes only its own, so the
    // result store needs no lock.
    std::vector<std::vector<double>> results(kThreads, std::vector<double>(kSamples));
    {
        // The jthreads join when this scope closes, so every row is complete before the comparison
        // below reads it.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // The index is captured by value because the loop changes it while the threads run.
            threads.emplace_back([&, i] {
                // Dividing by 199.0 spreads the 200 samples over 0 to 1 with both ends included.
                for (int s = 0; s < kSamples; ++s) results[i][s] = tweener->valueForT(s / (kSamples - 1.0));
            });
        }
    }
    for (int s = 0; s < kSamples; ++s) {
        const double single = tweener->valueForT(s / (kSamples - 1.0));
        // Exact equality is intended: threads reading the same finished table at the same time
        // value must get identical doubles, so a tolerance would hide a half-built table.
        for (int i = 0; i < kThreads; ++i) ASSERT_EQ(results[i][s], single) << "thread " << i << " sample " << s;
    }
}

}  // namespace
