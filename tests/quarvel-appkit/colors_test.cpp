// Named colours against a fixture colour table and the real one, hex colours, the capsule path and
// the colour registry used from several threads.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <array>
#include <atomic>
#include <cmath>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QVAppKitAdditions.hpp"
#include "QVGraphics.hpp"
#include "UiTest.hpp"
#include "platform/dispatch.hpp"
#include "test_files.hpp"
#include "ui/Appearance.hpp"
#include "ui/Bundle.hpp"

namespace {

using twk::test::UiTest;

// Formats a colour as eight lowercase hex digits in the order red, green, blue, alpha, so a failed
// comparison prints readable text. An opaque 0x22 grey becomes "222222ff", and transparent black
// becomes "00000000".
std::string rgba(const QColor& c) {
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", c.red(), c.green(), c.blue(), c.alpha());
}

// Each key stands for one combination a lookup has to handle: both variants, one variant, a
// variant beside "universal", "universal" alone and no variant at all. "n" holds a number where a
// hex string belongs, and "arr" is an array instead of an object.
constexpr std::string_view kFixture = R"({
  "dl": {"dark": "111111", "light": "222222"},
  "d": {"dark": "111111"},
  "l": {"light": "222222"},
  "lu": {"light": "222222", "universal": "333333"},
  "u": {"universal": "333333"},
  "e": {},
  "n": {"dark": 7, "universal": "333333"},
  "arr": ["111111"]
})";

class ColorsTest : public UiTest {
protected:
    // Writes the table first and then makes its directory the bundle root. Call it before
    // constructing a QVGraphics, since an instance keeps to the table of the root that was current
    // when it was made. Calling emplace again ends the previous ScopedRoot before the new one
    // starts.
    void useTable(std::string_view text) {
        twk::test::put(dir_.path() / "colors.json", text);
        root_.emplace(dir_.path());
    }
    // Declared before root_, so it is destroyed after it: the directory still exists while the
    // root is being taken down.
    twk::test::TempDir dir_{"twk-colors"};
    std::optional<ui::Bundle::ScopedRoot> root_;
};

TEST_F(ColorsTest, HexStrings) {
    useTable("{}");
    QVGraphics g;
    struct Row {
        std::string_view hex;
        std::string_view expected;
        // Size of the instance's colour map after this row. The count is cumulative over one
        // instance, so the rows depend on their order, and a new row shifts the numbers below it.
        size_t mapCountAfter;
    };
    // Two, six and eight digits are parsed, and two digits repeat as grey ("80" gives 808080). Any
    // other length gives transparent black but still takes a map entry, while spellings that
    // differ only in case share one. Within a pair, parsing stops at the first non-hex character:
    // "fz" is 0x0f and "zf" is 0. A leading space or plus is not skipped. The last string has six
    // characters but seven bytes, and it is rejected because bytes are counted; its literal is
    // split so that the escape does not swallow the zeros.
    const Row rows[] = {
        {"FFFFFF", "ffffffff", 1},   {"ffffff", "ffffffff", 1},  {"FfFfFf", "ffffffff", 1},
        {"ff000080", "ff000080", 2}, {"80", "808080ff", 3},      {"fff", "00000000", 4},
        {"#ffffff", "00000000", 5},  {"", "00000000", 6},        {"ffffffff00", "00000000", 7},
        {"fz0000", "0f0000ff", 8},   {"zf0000", "000000ff", 9},  {" f0000", "000000ff", 10},
        {"+f0000", "000000ff", 11},  {"ff\xc3\xa9" "000", "00000000", 12},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.hex));
        EXPECT_EQ(rgba(g.CGColorFromHex(row.hex)), row.expected);
        EXPECT_EQ(g.colorMapCount(), row.mapCountAfter);
    }
    // Both accessors give equal colours for the two spellings, and the count checked below shows
    // that these calls added no entry.
    EXPECT_EQ(g.NSColorFromHex("FFFFFF"), g.platformColorFromHex("ffffff"));
    EXPECT_EQ(g.CGColorFromHex("ff\xc3\xa9" "000"), QColor::fromRgbF(0, 0, 0, 0));
    EXPECT_EQ(g.colorMapCount(), 12u);

    // Starts from values no parse would give, so an untouched array can be told from one that was
    // filled with zeros. Five digits is an unsupported length and must leave all four numbers
    // alone.
    std::array<double, 4> filled{0.1, 0.2, 0.3, 0.4};
    QVGraphics::hexColor("fffff", filled);
    EXPECT_EQ(filled, (std::array<double, 4>{0.1, 0.2, 0.3, 0.4}));
    // The minus sign makes the pair "-1" read as 0, not as 1 or a negative number. "ff" gives 1
    // and "00" gives 0, and a six-digit string also sets alpha to 1, replacing the 0.4.
    QVGraphics::hexColor("-1ff00", filled);
    EXPECT_EQ(filled, (std::array<double, 4>{0, 1, 0, 1}));
}

TEST_F(ColorsTest, ResolutionByAppearanceAndForceDark) {
    useTable(kFixture);
    QVGraphics g;
    const std::string magenta = "ff00ffff";
    // Which of two differently worded messages a lookup logs: Variant when the name exists but the
    // wanted variant had to be replaced, Missing when no colour was found.
    enum Logs { None, Variant, Missing, Both };
    struct Row {
        std::string_view name;
        // Cast to ui::AppearanceKind below; 1 is light and 2 is dark.
        int appearance;
        bool forceDark;
        std::string expected;
        Logs logs;
    };
    const std::string dark = "111111ff", light = "222222ff", universal = "333333ff";
    // The wanted variant comes first, then "universal" without a log line, then the opposite
    // variant with one. So "lu" in dark gives 333333 silently, while "l" in dark gives 222222 and
    // logs. Forcing dark under the light appearance acts like the dark appearance. "e" exists but
    // has nothing to offer, so it logs both messages and ends in magenta. The number in "n" is
    // passed over for "universal", and "arr" counts as a missing name.
    const std::vector<Row> rows = {
        {"dl", 1, false, light, None},    {"dl", 2, false, dark, None},      {"dl", 1, true, dark, None},
        {"dl", 2, true, dark, None},      {"d", 1, false, dark, Variant},    {"d", 2, false, dark, None},
        {"d", 1, true, dark, None},       {"l", 1, false, light, None},      {"l", 2, false, light, Variant},
        {"l", 1, true, light, Variant},   {"lu", 1, false, light, None},     {"lu", 2, false, universal, None},
        {"lu", 1, true, universal, None}, {"u", 1, false, universal, None},  {"u", 2, true, universal, None},
        {"e", 1, false, magenta, Both},   {"e", 2, true, magenta, Both},     {"nope", 1, false, magenta, Missing},
        {"nope", 2, true, magenta, Missing}, {"n", 2, false, universal, None}, {"arr", 1, false, magenta, Missing},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("{} appearance {} forceDark {}", row.name, row.appearance, row.forceDark));
        ui::Appearance::instance().setOverride(static_cast<ui::AppearanceKind>(row.appearance));
        g.setForceDark(row.forceDark);
        // The console is emptied for every row, so the counts below belong to this name alone.
        console().clear();
        EXPECT_EQ(rgba(g.platformColorNamed(row.name)), row.expected);
        EXPECT_EQ(rgba(g.CGColorNamed(row.name)), row.expected);
        // The two messages differ only in word order, so a careless edit to one can make it match
        // the other.
        const std::string variant = fmt::format("Color not found: {}", row.name);
        const std::string missing = fmt::format("Color {} not found", row.name);
        const bool wantVariant = row.logs == Variant || row.logs == Both;
        const bool wantMissing = row.logs == Missing || row.logs == Both;
        // Two lines are expected because both lookups above log. A colour already in the map does
        // not silence the message the second time.
        EXPECT_EQ(console().count(variant), wantVariant ? 2u : 0u);
        EXPECT_EQ(console().count(missing), wantMissing ? 2u : 0u);
        // The total is checked as well, so a line with some other wording fails the row too.
        EXPECT_EQ(console().lines().size(), (wantVariant ? 2u : 0u) + (wantMissing ? 2u : 0u));
    }
    // The hex lookup reports a missing name as nullopt, where the colour lookups cover it with
    // magenta.
    EXPECT_EQ(g.hexForColorNamed("nope"), std::nullopt);
    EXPECT_EQ(g.hexForColorNamed("u"), "333333");
}

TEST_F(ColorsTest, MissingOrBrokenTableGivesMagenta) {
    // The case without a file has to come first: both rounds share one directory, and the second
    // round writes colors.json into it.
    for (std::optional<std::string_view> table : {std::optional<std::string_view>{}, std::optional<std::string_view>{"{ not json"}}) {
        SCOPED_TRACE(table ? "broken" : "missing");
        if (table) useTable(*table); else root_.emplace(dir_.path());
        QVGraphics g;
        // Cleared after construction, so only lines logged by the lookups are counted.
        console().clear();
        for (std::string_view name : {"label", "black"}) {
            // Even a name as basic as "black" has no built-in value to fall back on when the table
            // is unusable.
            EXPECT_EQ(rgba(g.platformColorNamed(name)), "ff00ffff");
            EXPECT_EQ(console().count(fmt::format("Color {} not found", name)), 1u);
        }
        EXPECT_EQ(console().lines().size(), 2u);
    }
}

TEST_F(ColorsTest, ForceDarkIsPerInstance) {
    useTable(kFixture);
    QVGraphics first;
    twk::test::TempDir other{"twk-colors2"};
    twk::test::put(other.path() / "colors.json", R"({"dl": {"dark": "010101", "light": "020202"}})");
    std::optional<QVGraphics> second;
    {
        // This root covers the outer one only while the second instance is made. The lookups below
        // run after it has ended, and each instance must still answer from its own table.
        ui::Bundle::ScopedRoot root(other.path());
        second.emplace();
    }
    first.setForceDark(true);
    EXPECT_EQ(rgba(first.platformColorNamed("dl")), "111111ff");
    // 020202 is the light value of the second table, so this one check fails if either the table
    // or the force-dark flag leaks from the first instance.
    EXPECT_EQ(rgba(second->platformColorNamed("dl")), "020202ff");
    EXPECT_FALSE(second->forceDark());
}

TEST_F(ColorsTest, FollowsAppearanceChanges) {
    useTable(kFixture);
    QVGraphics g;
    // The same instance is asked three times and the first answer is the light one, so a result
    // remembered by name alone would fail after the switch to dark.
    EXPECT_EQ(rgba(g.platformColorNamed("dl")), "222222ff");
    ui::Appearance::instance().setOverride(ui::AppearanceKind::Dark);
    EXPECT_EQ(rgba(g.platformColorNamed("dl")), "111111ff");
    ui::Appearance::instance().setOverride(ui::AppearanceKind::Light);
    EXPECT_EQ(rgba(g.platformColorNamed("dl")), "222222ff");
}

TEST_F(ColorsTest, InstanceMadeOnWorkerThread) {
    useTable(kFixture);
    std::optional<QVGraphics> g;
    std::string first;
    // The lambda writes g and first through references. Both are read only after join, which is
    // what makes the unsynchronised access valid.
    std::thread worker([&] {
        g.emplace();
        first = rgba(g->platformColorNamed("dl"));
    });
    worker.join();
    EXPECT_EQ(first, "222222ff");
    std::atomic<bool> ran{false};
    // A marker block: waiting for it gives the main queue a chance to run before the appearance is
    // changed from this thread.
    platform::dispatch::mainQueue()->async([&] { ran = true; });
    ASSERT_TRUE(twk::test::waitUntil([&] { return ran.load(); }));
    ui::Appearance::instance().setOverride(ui::AppearanceKind::Dark);
    // The cached value has to follow the change although the instance was made off the main
    // thread; 2 is dark.
    EXPECT_EQ(gQVCachedAppearance.load(), 2);
    EXPECT_EQ(rgba(g->platformColorNamed("dl")), "111111ff");
}

// Y-up capsule points.
TEST(CapsuleTest, KnownPoints) {
    struct Row {
        QRectF rect;
        double t;
        QPointF expected;
    };
    // For the 100 by 20 rectangle the radius is 10, so t = 0 is the right end of the bottom edge
    // at (90, 0), and half way round is the opposite point (10, 20). A tall rectangle starts at
    // the lower end of its left side instead, and an offset rectangle shifts the result: 7 + 10
    // gives y = 17.
    const Row rows[] = {
        {{0, 0, 100, 20}, 0, {90, 0}},
        {{0, 0, 100, 20}, 0.5, {10, 20}},
        {{0, 0, 20, 100}, 0, {0, 10}},
        {{5, 7, 20, 100}, 0, {5, 17}},
    };
    for (const Row& row : rows) {
        const QPointF p = QVGraphics::sharedGraphics()->pointAlongCapsuleWithBounds(row.rect, row.t);
        EXPECT_NEAR(p.x(), row.expected.x(), 1e-9) << row.t;
        EXPECT_NEAR(p.y(), row.expected.y(), 1e-9) << row.t;
    }
}

// Distance from p to the segment that joins the centres of the two round ends. A point is on the
// capsule's outline exactly when this equals the radius. For a 100 by 20 rectangle at the origin
// the segment runs from (10, 10) to (90, 10), so (50, 0) is at distance 10.
double distanceToCore(QRectF rect, QPointF p) {
    const double r = std::min(rect.width(), rect.height()) / 2;
    QPointF a, b;
    if (rect.width() >= rect.height()) {
        a = {rect.left() + r, rect.top() + r};
        b = {rect.right() - r, rect.top() + r};
    } else {
        a = {rect.left() + r, rect.top() + r};
        b = {rect.left() + r, rect.bottom() - r};
    }
    const QPointF ab = b - a;
    const double len2 = QPointF::dotProduct(ab, ab);
    // The clamp makes points beyond a straight part measure to the nearer end centre. A square has
    // a segment of zero length, and the check keeps it from dividing by zero.
    const double u = len2 > 0 ? std::clamp(QPointF::dotProduct(p - a, ab) / len2, 0.0, 1.0) : 0;
    const QPointF q = a + ab * u;
    return std::hypot(p.x() - q.x(), p.y() - q.y());
}

TEST(CapsuleTest, PointsLieOnTheOutlineAndRunClockwise) {
    auto* g = QVGraphics::sharedGraphics();
    // One wide, one tall and one square rectangle, with offsets in the first two so that an
    // ignored origin shows up.
    for (QRectF rect : {QRectF(3, 4, 120, 30), QRectF(-10, 2, 24, 90), QRectF(0, 0, 50, 50)}) {
        const double r = std::min(rect.width(), rect.height()) / 2;
        const QPointF centre = rect.center();
        double prevAngle = 0;
        // Stops at 63/64, because t = 1 would close the loop.
        for (int i = 0; i < 64; ++i) {
            const double t = i / 64.0;
            const QPointF p = g->pointAlongCapsuleWithBounds(rect, t);
            EXPECT_NEAR(distanceToCore(rect, p), r, 1e-9) << t;
            // Clockwise in y-up: the angle around the centre decreases (unwrapped).
            double angle = std::atan2(p.y() - centre.y(), p.x() - centre.x());
            // atan2 jumps by a full turn at the negative x axis, so the angle is first moved to
            // within half a turn of the previous one. After -3.1 a raw 3.1 becomes about -3.18,
            // which is still a decrease. The first sample has nothing to compare with.
            if (i > 0) {
                while (angle > prevAngle + std::numbers::pi) angle -= 2 * std::numbers::pi;
                while (angle < prevAngle - std::numbers::pi) angle += 2 * std::numbers::pi;
                EXPECT_LT(angle, prevAngle) << t;
            }
            prevAngle = angle;
            // With equal sides the capsule is a circle, so the distance from the centre must be
            // the radius as well.
            if (rect.width() == rect.height()) {
                EXPECT_NEAR(std::hypot(p.x() - centre.x(), p.y() - centre.y()), r, 1e-9);
            }
        }
    }
}

TEST(CapsuleTest, OutOfRangeIsNotWrappedAndSmoothstepIsNotClamped) {
    auto* g = QVGraphics::sharedGraphics();
    const QRectF rect(0, 0, 100, 20);
    // If t wrapped round, -0.1 would land on the same point as 0.9, and 1.1 on the same point as
    // 0.1.
    EXPECT_NE(g->pointAlongCapsuleWithBounds(rect, -0.1), g->pointAlongCapsuleWithBounds(rect, 0.9));
    EXPECT_NE(g->pointAlongCapsuleWithBounds(rect, 1.1), g->pointAlongCapsuleWithBounds(rect, 0.1));
    EXPECT_DOUBLE_EQ(QVGraphics::smoothstep(0), 0);
    EXPECT_DOUBLE_EQ(QVGraphics::smoothstep(0.5), 0.5);
    EXPECT_DOUBLE_EQ(QVGraphics::smoothstep(1), 1);
    // The cubic t * t * (3 - 2t) gives 4 * -1 = -4 here; a clamped version would give 1.
    EXPECT_DOUBLE_EQ(QVGraphics::smoothstep(2), -4);
}

TEST_F(ColorsTest, RaceFromManyThreads) {
    useTable(kFixture);
    QVGraphics g;
    std::vector<std::string> hexes;
    // The values are distinct, have six digits and start at 0x400000, above the fixture's 333333
    // and below magenta, so each of the 200 strings needs its own map entry.
    for (int i = 0; i < 200; ++i) hexes.push_back(fmt::format("{:06X}", 0x400000 + i * 977));
    const std::vector<std::string_view> names = {"dl", "d", "l", "lu", "u", "e", "nope"};
    // Starts at the number of workers, not at zero, so the main thread keeps flipping force-dark
    // until the last worker has finished its lookups.
    std::atomic<int> running{8};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (size_t i = 0; i < hexes.size(); ++i) {
                (void)g.CGColorFromHex(hexes[i]);
                (void)g.platformColorNamed(names[i % names.size()]);
            }
            for (auto name : names) (void)g.platformColorNamed(name);
            --running;
        });
    }
    while (running.load() > 0) g.setForceDark(!g.forceDark());
    for (auto& thread : threads) thread.join();
    // The race may never have looked a name up under one of the two settings. Asking for every
    // name in both, after the joins, makes the final count independent of timing.
    for (bool dark : {false, true}) {
        g.setForceDark(dark);
        for (auto name : names) (void)g.platformColorNamed(name);
    }
    // 200 strings plus 111111, 222222, 333333 and the magenta of the missing names.
    EXPECT_EQ(g.colorMapCount(), 204u);
}

// The real table: every name the system asks for resolves in both appearances without a log line.
TEST_F(ColorsTest, RealTableCoversTheSystemsNames) {
    const std::vector<std::string_view> names = {
        "alertbar-err-grad-0", "alertbar-err-grad-1", "alertbar-warn-grad-0", "alertbar-warn-grad-1", "black", "clear",
        "console-accessory-bg", "console-bg", "console-bg-grad-0", "console-bg-grad-1", "console-mini-bg-grad-0",
        "console-mini-bg-grad-1", "console-mini-popup-bg-grad-0", "console-mini-popup-bg-grad-1",
        "console-picker-fg-disabled", "console-picker-fg-lit", "console-picker-fg-over", "console-picker-fg-reg",
        "console-picker-stroke-0", "console-picker-stroke-1", "console-popover-bg-0", "console-popover-bg-1",
        "console-popover-over-0", "console-popover-over-1", "console-popover-text", "controls", "controls-bg-grad-0",
        "controls-bg-grad-1", "controls-disabled", "controls-lit", "globe-bg-dark-bot", "globe-bg-dark-top",
        "highlight", "highlight-green", "highlight-orange", "highlight-red", "highlight-touchbar", "knob-bg-grad-0",
        "knob-bg-grad-1", "label", "log-capsule-debug", "log-capsule-error", "log-capsule-notice",
        "log-capsule-warning", "onboarding-bezel-down-fill", "onboarding-bezel-fill", "onboarding-bezel-stroke",
        "onboarding-bg-grad-0", "onboarding-bg-grad-1", "onboarding-bg-stroke", "pinbody", "quaternaryLabel",
        "secondaryLabel", "speed-view-bg", "speedtest-bars-download", "speedtest-bars-upload", "status-gray",
        "status-green", "status-green-faded", "status-red", "status-red-faded", "status-yellow",
        "switch-bezel-down-fill", "switch-bezel-stroke", "switch-bg-grad-0", "switch-bg-grad-1", "tertiaryLabel",
        "test-matrix-fill-bad", "test-matrix-fill-busy", "test-matrix-fill-good", "test-matrix-fill-lit",
        "test-matrix-fill-pressed", "test-matrix-fill-waiting", "test-matrix-stroke", "twk-mask-0", "twk-mask-1",
        "white",
    };
    // Guards the list itself: a name dropped by accident would otherwise just go unchecked.
    ASSERT_EQ(names.size(), 77u);
    // No useTable call here, so the instance reads the table of the default bundle root and not
    // the fixture.
    QVGraphics g;
    for (auto kind : {ui::AppearanceKind::Light, ui::AppearanceKind::Dark}) {
        ui::Appearance::instance().setOverride(kind);
        for (auto name : names) {
            // The hex lookup is what detects a missing name, as the colour lookup would return
            // magenta. The colour lookup is still made for its log line, which also exposes a
            // colour that lacks a variant for the current appearance.
            EXPECT_TRUE(g.hexForColorNamed(name).has_value()) << name;
            (void)g.platformColorNamed(name);
        }
    }
    EXPECT_EQ(console().lines(), std::vector<std::string>{});
}

TEST_F(ColorsTest, EveryNameInTheSourcesIsInTheTable) {
    QVGraphics g;
    // Matches only calls whose argument begins with a string literal; names passed through
    // variables are not seen. The second group holds the name without its quotes.
    const QRegularExpression call(QStringLiteral(R"re((platformColorNamed|CGColorNamed|hexForColorNamed)\(\s*"([^"]+)")re"));
    int files = 0;
    for (const char* area : {"quarvel-appkit", "src"}) {
        QDirIterator it(QString::fromUtf8(TWK_SOURCE_DIR) + QLatin1Char('/') + QLatin1String(area),
                        {QStringLiteral("*.cpp"), QStringLiteral("*.hpp"), QStringLiteral("*.h")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
            ++files;
            const QString text = QString::fromUtf8(file.readAll());
            for (auto match = call.globalMatch(text); match.hasNext();) {
                const std::string name = match.next().captured(2).toStdString();
                EXPECT_TRUE(g.hexForColorNamed(name).has_value()) << name << " in " << path.toStdString();
            }
        }
    }
    // Without this, a wrong source directory would leave both loops empty and the test would pass
    // having checked nothing.
    EXPECT_GT(files, 0);
    EXPECT_EQ(console().lines(), std::vector<std::string>{});
}

}  // namespace
