// The application's graphics: image resources, fonts, the flag cache, the server images, the bubble path
// and the dark-look bracket.
#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QXmlStreamReader>
#include <QtGui/QFontInfo>
#include <QtGui/QPainter>
#include <QtWidgets/QWidget>
#include <QtSvg/QSvgRenderer>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>
#include <set>
#include <string>

#include "console_capture.hpp"
#include "console/TWKConsoleBackgrounds.hpp"
#include "console/TWKGraphics.hpp"
#include "console/TWKPreMojaveDarkMode.hpp"
#include "platform/dispatch.hpp"
#include "ui/Appearance.hpp"
#include "ui/YUp.hpp"
#include "support/ConsoleFixtures.hpp"
#include "ui/Render.hpp"
#include "ui/UiTest.hpp"

namespace {

namespace fs = std::filesystem;
using twk::test::colorAt;
using twk::test::kFlagBlue;
using twk::test::kFlagGreen;
using twk::test::kFlagRed;
using twk::test::kFlagYellow;
using twk::test::makeServer;
using twk::test::near;

// Returns the keys in sorted form, so a comparison does not depend on the cache's order. A set
// also folds duplicates, which is why tests that count entries take the size of the raw list
// instead.
std::set<std::string> keysOf(TWKGraphics& graphics) {
    const auto keys = graphics.flagCacheKeysForTests();
    return {keys.begin(), keys.end()};
}

// Takes y from the bottom, unlike QImage::pixelColor, which counts rows from the top. In a 30-high
// image y = 25 is near the top edge.
QColor at(const QImage& image, double x, double y) { return twk::test::probeYUp(image, QPointF(x, y)); }

// The icon painted into a transparent image of its size at a ratio, as Qt paints it.
QImage paintIcon(const QIcon& icon, QSize size, qreal dpr = 1) {
    // The paint rectangle stays in logical units and the ratio goes only to the render helper, so
    // one call with the same size serves both ratio 1 and ratio 2.
    return twk::test::renderPaint([&](QPainter& p) { icon.paint(&p, QRect(QPoint(0, 0), size)); }, size, dpr);
}

// The alpha limit drops half-transparent edge pixels, whose colour could still come close to the
// grey. Only nearly opaque pixels within 3 of (51, 51, 51) count.
bool isPill(const QColor& c) { return c.alpha() >= 250 && near(c, QColor(51, 51, 51), 3); }

// Bounds (device pixels) of the rows holding at least ten pill-grey pixels; empty without any.
QRect pillBounds(const QImage& image) {
    // Starts null, and uniting a null QRect with a row gives just that row, so no special case is
    // needed for the first hit. With no hit it stays empty, which callers test with isEmpty().
    QRect bounds;
    for (int y = 0; y < image.height(); ++y) {
        // The starting values lie outside the row on opposite sides, so the first matching pixel
        // sets both ends. They are never used unset, because a row needs ten matches to be added.
        int n = 0, minX = image.width(), maxX = -1;
        for (int x = 0; x < image.width(); ++x) {
            if (!isPill(image.pixelColor(x, y))) continue;
            ++n, minX = std::min(minX, x), maxX = std::max(maxX, x);
        }
        // Nine matches or fewer add nothing, so a few stray grey pixels cannot stretch the bounds.
        // Both ends are inclusive, hence the + 1: pixels 20 to 43 make a row 24 wide.
        if (n >= 10) bounds |= QRect(minX, y, maxX - minX + 1, 1);
    }
    return bounds;
}

class GraphicsTest : public twk::test::UiTest {
protected:
    // As a member it is built before each test body and destroyed after it, since gtest makes a
    // new fixture object per test. The tests that compare the complete key set count on starting
    // with an empty flag cache.
    twk::test::ScopedConsoleResources resources_;
};

TEST_F(GraphicsTest, PlatformImageNamed) {
    struct Row {
        const char* name;
        bool found;
        bool isTemplate;
    };
    for (const Row& row : {Row{"ui-icon-gear", true, true}, Row{"ui-icon-downarrow", true, true},
                           Row{"twk-bezel", true, false}, Row{"AppIcon", true, false}, Row{"no-such-icon", false, false}}) {
        SCOPED_TRACE(row.name);
        const auto image = TWKGraphics::sharedGraphics()->platformImageNamed(row.name);
        // An ASSERT leaves the whole test, not just this row, so a wrong result here also hides
        // the rows that follow.
        ASSERT_EQ(image.has_value(), row.found);
        if (image) {
            EXPECT_NE(image->pdf, nullptr);
            EXPECT_EQ(image->isTemplate, row.isTemplate);
        }
    }
    // Checked after all five rows, so it also proves that a well-formed name without a file is
    // missed silently. Only the malformed names below may write to the console.
    EXPECT_TRUE(console().lines().empty());
    // Names that could leave the resources folder: none, and one console line each.
    for (const char* name : {"../colors", "a/b", ".hidden"}) {
        SCOPED_TRACE(name);
        // Clearing first makes the count of one belong to this name alone; otherwise the second
        // name would see two lines.
        console().clear();
        EXPECT_FALSE(TWKGraphics::platformImageNamed(name).has_value());
        EXPECT_EQ(console().lines().size(), 1u);
    }
}

TEST_F(GraphicsTest, ShippedIconsAreValidPlainSvg) {
    // Compared with the element's local name, so a namespace prefix does not hide a banned
    // element. The match is case-sensitive, as XML names are.
    const std::set<std::string> banned = {"clipPath", "mask", "marker", "pattern", "filter",
                                          "foreignObject", "style", "image", "switch"};
    int count = 0;
    // Walks the real resources folder rather than a fixed list, so an icon added later is checked
    // without touching this test.
    for (const auto& entry : fs::directory_iterator(twk::test::realResources() / "icons")) {
        if (entry.path().extension() != ".svg") continue;
        SCOPED_TRACE(entry.path().filename().string());
        ++count;
        const QString file = QString::fromStdString(entry.path().string());
        EXPECT_TRUE(QSvgRenderer(file).isValid());
        QFile in(file);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        QXmlStreamReader xml(&in);
        while (!xml.atEnd()) {
            // Only start tags carry a name and attributes worth checking; text, comments and end
            // tags are passed over.
            if (xml.readNext() != QXmlStreamReader::StartElement) continue;
            EXPECT_EQ(banned.count(xml.name().toString().toStdString()), 0u) << xml.name().toString().toStdString();
            // These four can also appear as attributes on otherwise plain elements, where the
            // element check above would not notice them.
            EXPECT_FALSE(xml.attributes().hasAttribute("style"));
            EXPECT_FALSE(xml.attributes().hasAttribute("mask"));
            EXPECT_FALSE(xml.attributes().hasAttribute("clip-path"));
            EXPECT_FALSE(xml.attributes().hasAttribute("filter"));
        }
        // The reader also reports atEnd() after a parse error, so the loop ends the same way for a
        // broken file as for a complete one. This line tells the two apart.
        EXPECT_FALSE(xml.hasError());
    }
    // Without a minimum, an empty folder would pass, because the loop above would have checked
    // nothing.
    EXPECT_GE(count, 10);
    for (const char* name : {"ui-icon-gear", "ui-icon-gear1", "ui-icon-globe", "ui-icon-text", "ui-icon-speed",
                             "ui-icon-ping", "ui-icon-access", "ui-icon-uparrow", "ui-icon-downarrow"}) {
        const auto image = TWKGraphics::platformImageNamed(name);
        ASSERT_TRUE(image.has_value()) << name;
        EXPECT_EQ(image->pdf->cropBoxForPage(1), QRectF(0, 0, 20, 16)) << name;
    }
    EXPECT_EQ(TWKGraphics::platformImageNamed("twk-bezel")->pdf->cropBoxForPage(1), QRectF(0, 0, 128, 128));
}

TEST_F(GraphicsTest, Fonts) {
    // QFontInfo describes the font Qt really matched, not the one requested, so a font that failed
    // to load shows up here as another family or weight.
    const QFontInfo bold(TWKGraphics::boldAppFontOfSize(11));
    EXPECT_EQ(bold.family(), "Lato");
    EXPECT_EQ(bold.weight(), QFont::Bold);
    // Thin and light are compared only with each other: thin must resolve to a strictly lower
    // weight, whatever the exact values are. If both fell back to one face, this would fail.
    EXPECT_LT(QFontInfo(TWKGraphics::thinAppFontOfSize(11)).weight(),
              QFontInfo(TWKGraphics::lightAppFontOfSize(11)).weight());
    EXPECT_EQ(QFontInfo(TWKGraphics::mediumAppFontOfSize(11)).weight(), QFont::Medium);
    EXPECT_EQ(QFontInfo(TWKGraphics::appFontOfSize(11)).weight(), QFont::Normal);
    QImage image(10, 10, QImage::Format_ARGB32_Premultiplied);
    for (const QFont& font : {TWKGraphics::appFontOfSize(11), TWKGraphics::mediumAppFontOfSize(11),
                              TWKGraphics::boldAppFontOfSize(11), TWKGraphics::lightAppFontOfSize(11),
                              TWKGraphics::thinAppFontOfSize(11)}) {
        // Reads the size back from a painter on an image, so it is the size in effect on that
        // device. The 11 passed to each font function must mean 11 pixels there, not points.
        QPainter painter(&image);
        painter.setFont(font);
        EXPECT_EQ(QFontInfo(painter.font()).pixelSize(), 11);
    }
}

TEST_F(GraphicsTest, FlagCacheKeysBySizeOnTheDevice) {
    TWKGraphics& graphics = resources_.graphics();
    const auto ad = makeServer(TWKProxyTypeTarnwick, "ad", "AD-1");
    // Runs the optional step before the flag is drawn, so a transform set by it is already on the
    // painter when the cache key is worked out.
    auto draw = [&](qreal dpr, const std::function<void(QPainter&)>& before = {}) {
        return twk::test::renderPaint(
            [&](QPainter& p) {
                if (before) before(p);
                graphics.drawFlagImageInContext(p, ad, QSizeF(40, 30), true);
            },
            QSize(40, 30), dpr, true);
    };
    const QImage one = draw(1);
    const QImage two = draw(2);
    // The request is 40x30 logical both times, but the key holds the size on the device: at ratio
    // 2 it becomes 80x60. A cache keyed on the logical size would hold one entry and reuse the
    // small image at ratio 2.
    EXPECT_EQ(keysOf(graphics), (std::set<std::string>{"ad:{40.000000, 30.000000}", "ad:{80.000000, 60.000000}"}));
    draw(2);
    // The second draw at ratio 2 finds its 80x60 entry, so the count stays at two.
    EXPECT_EQ(graphics.flagCacheKeysForTests().size(), 2u);
    // A mirror changes no key.
    draw(1, [](QPainter& p) {
        // Together these map x to 40 - x, which keeps the flag inside the image while the
        // horizontal scale becomes -1. The key must use the size without its sign, or a -40 entry
        // would appear.
        p.translate(40, 0);
        p.scale(-1, 1);
    });
    EXPECT_EQ(graphics.flagCacheKeysForTests().size(), 2u);
    // Upright, fitted: red above blue, the green square at the top-left corner.
    for (const QImage* image : {&one, &two}) {
        EXPECT_TRUE(near(at(*image, 20, 25), kFlagRed));
        EXPECT_TRUE(near(at(*image, 20, 5), kFlagBlue));
        EXPECT_TRUE(near(at(*image, 2, 28), kFlagGreen));
        // The opposite top corner is red, so the green square at the left also proves that the
        // flag is not mirrored.
        EXPECT_TRUE(near(at(*image, 38, 28), kFlagRed));
    }
    // A country without a flag: an empty entry, nothing drawn.
    const QImage none = twk::test::renderPaint(
        [&](QPainter& p) { graphics.drawFlagImageInContext(p, makeServer(1, "fr", "FR-1"), QSizeF(40, 30), true); },
        QSize(40, 30), 1, true);
    // The miss is remembered under its own key. That makes three entries, two for "ad" and this
    // one, and the last check below relies on that number.
    EXPECT_EQ(keysOf(graphics).count("fr:{40.000000, 30.000000}"), 1u);
    EXPECT_EQ(twk::test::countPixels(none, [](QColor c) { return c.alpha() > 0; }), 0);
    // Uncached drawing adds no key.
    twk::test::renderPaint([&](QPainter& p) { graphics.drawFlagImageInContext(p, ad, QSizeF(20, 15), false); },
                           QSize(20, 15), 1, true);
    // 20x15 was not drawn before, so caching it would have raised the count to four.
    EXPECT_EQ(graphics.flagCacheKeysForTests().size(), 3u);
}

// One expected colour at one place. The test is a function, so a row can mix exact named colours
// with colours matched within a tolerance.
struct Probe {
    QPointF point;  // y-up, logical
    std::function<bool(const QColor&)> is;
    const char* what;
};

Probe named(QPointF point, const char* name) {
    // The predicate owns a copy of the name, but `what` keeps the raw pointer, so the argument
    // must outlive the table. The string literals passed here do.
    return {point, [n = std::string(name)](const QColor& c) { return colorAt(c) == n; }, name};
}
Probe plain(QPointF point, QColor color, const char* what) {
    // Uses near() instead of a colour name, for colours that come from flags and images rather
    // than from the colour table.
    return {point, [color](const QColor& c) { return near(c, color); }, what};
}

// Each row draws one server in one variety, either straight into an image or through an icon
// painted at two ratios, and then checks its probes on every image made. Kind and variety together
// decide what is drawn, so several rows differ in just one of them.
TEST_F(GraphicsTest, Varieties) {
    TWKGraphics& graphics = resources_.graphics();
    const QColor bezelRing(0xc9, 0xcc, 0xd3);
    const QColor orange(0xff, 0x80, 0x00);
    struct Row {
        const char* name;
        int kind;
        const char* icc;
        std::optional<std::string> shortName;
        int variety;
        bool create;  // through createImageForProxy, else the icon at ratios 1 and 2
        int side;
        std::vector<Probe> probes;
    };
    // The two pin rows show that the paths mirror each other: the icon has its white at x = 116.4,
    // the image made at once at 128 - 116.4 = 11.6. Both pins carry the flag upside down, blue
    // above red, while the bezel and round rows have red on top.
    const std::vector<Row> rows = {
        {"pin", 1, "ad", "AD-1", 8, false, 128,
         {named({2, 2}, "pinbody"), named({126, 126}, "pinbody"), named({116.4, 64}, "white"),
          plain({64, 84}, kFlagBlue, "blue above"), plain({64, 44}, kFlagRed, "red below")}},
        {"pin made at once", 1, "ad", "AD-1", 8, true, 128,
         {named({2, 2}, "pinbody"), named({11.6, 64}, "white"), plain({64, 84}, kFlagBlue, "blue above"),
          plain({64, 44}, kFlagRed, "red below")}},
        {"pin without flag", 1, "fr", "FR-1", 8, false, 128,
         {named({2, 2}, "pinbody"), named({116.4, 64}, "white"), named({64, 64}, "pinbody")}},
        {"bezel", 1, "ad", "AD-1", 5, false, 64,
         {named({32, 54}, "black"), plain({32, 38}, kFlagRed, "flag top"), plain({32, 26}, kFlagBlue, "flag bottom"),
          named({1, 1}, "transparent"), named({63, 63}, "transparent"), plain({32, 60}, bezelRing, "ring")}},
        {"bezel without flag", 1, "fr", "FR-1", 5, true, 64,
         {named({32, 32}, "black"), named({32, 54}, "black"), plain({32, 60}, bezelRing, "ring"),
          named({1, 1}, "transparent")}},
        {"round", 1, "ad", "AD-1", 4, false, 64,
         {named({1, 1}, "transparent"), named({63, 63}, "transparent"), plain({32, 44}, kFlagRed, "red above"),
          plain({32, 20}, kFlagBlue, "blue below")}},
        {"kind 2, flag with tag", 2, "ad", "K-2", 2, false, 64,
         {plain({32, 32}, orange, "round icon"), named({1, 1}, "transparent"), plain({32, 6}, orange, "no pill")}},
        {"server icon, kind 1", 1, "ad", "AD-1", 7, false, 64, {named({32, 54}, "black"), plain({32, 60}, bezelRing, "ring")}},
        {"server icon, kind 4", 4, "ad", "AD-1", 7, false, 64,
         {plain({32, 44}, kFlagRed, "round"), plain({32, 58}, kFlagRed, "no black disc"), named({1, 1}, "transparent")}},
        {"server icon, kind 2", 2, "ad", "K-2", 7, true, 64, {plain({32, 32}, orange, "round icon")}},
        {"kind 2, round made at once", 2, "ad", "K-2", 4, true, 64, {plain({32, 32}, orange, "round icon")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Only kind 2 gets an identifier, and it names the picture these rows expect in place of
        // the flag. The other kinds pass none.
        auto server = makeServer(row.kind, row.icc, row.shortName, row.kind == 2 ? std::optional<std::string>("kez-test")
                                                                                   : std::nullopt);
        const QSize size(row.side, row.side);
        std::vector<QImage> images;
        if (row.create) {
            images.push_back(graphics.createImageForProxy(server, row.variety, QSizeF(size)));
            // The direct path promises this pixel format to its callers. The icon path is not held
            // to it, because there the test's own image receives the paint.
            EXPECT_EQ(images.back().format(), QImage::Format_RGBA8888_Premultiplied);
        } else {
            // One icon is painted at both ratios, so it must produce a correct picture for each
            // and not just for the first one asked.
            const QIcon icon = graphics.imageForProxy(server, row.variety, QSizeF(size));
            images.push_back(paintIcon(icon, size, 1));
            images.push_back(paintIcon(icon, size, 2));
        }
        for (const QImage& image : images) {
            SCOPED_TRACE(image.devicePixelRatio());
            for (const Probe& probe : row.probes) {
                // Probe points are logical, so the same table works for the ratio 1 and the ratio
                // 2 image without scaling.
                const QColor c = at(image, probe.point.x(), probe.point.y());
                EXPECT_TRUE(probe.is(c)) << probe.what << " at (" << probe.point.x() << ", " << probe.point.y()
                                         << "): " << colorAt(c);
            }
        }
    }

    // Empty images: kind 2 with tagged flag made at once, an unknown kind, an unknown variety.
    const auto kez = makeServer(2, "ad", "K-2", std::string("kez-test"));
    // Variety 6 is in this list too: made at once it stays blank for kind 1, while ShortNameTag
    // draws it through an icon. Likewise variety 2 of kind 2 is blank here but shows the round
    // icon in the table above.
    for (const QImage& image : {graphics.createImageForProxy(kez, 2, QSizeF(64, 64)),
                                graphics.createImageForProxy(makeServer(1, "ad", "AD-1"), 6, QSizeF(64, 64)),
                                graphics.createImageForProxy(makeServer(9, "ad", "AD-1"), 7, QSizeF(64, 64)),
                                paintIcon(graphics.imageForProxy(makeServer(9, "ad", "AD-1"), 7, QSizeF(64, 64)), {64, 64}),
                                graphics.createImageForProxy(makeServer(1, "ad", "AD-1"), 42, QSizeF(64, 64))}) {
        // Blank still means an image of the full requested size with every pixel transparent, not
        // a null image.
        EXPECT_EQ(image.size(), QSize(64, 64));
        EXPECT_EQ(twk::test::countPixels(image, [](QColor c) { return c.alpha() > 0; }), 0);
    }
    // Sizes are cut down to whole pixels, not rounded: a width of 0.5 becomes 0 and gives a null
    // image, and 10.9 by 7.2 becomes 10 by 7 where rounding would give 11.
    EXPECT_TRUE(graphics.createImageForProxy(kez, 4, QSizeF(0.5, 10)).isNull());
    EXPECT_EQ(graphics.createImageForProxy(kez, 4, QSizeF(10.9, 7.2)).size(), QSize(10, 7));
    // A kez identifier that names no file, or one the bundle refuses, draws nothing.
    for (const char* identifier : {"kez-missing", "../../colors"}) {
        // Variety 4 does draw for kind 2 when the identifier is good, as the table shows, so a
        // blank result here comes from the identifier.
        const QImage image = graphics.createImageForProxy(makeServer(2, "ad", "K-3", std::string(identifier)), 4,
                                                          QSizeF(32, 32));
        EXPECT_EQ(twk::test::countPixels(image, [](QColor c) { return c.alpha() > 0; }), 0) << identifier;
    }
}

TEST_F(GraphicsTest, ShortNameTag) {
    TWKGraphics& graphics = resources_.graphics();
    for (qreal dpr : {1.0, 2.0}) {
        SCOPED_TRACE(dpr);
        const QImage tagged = paintIcon(graphics.imageForProxy(twk::test::makeDE1(), 6, QSizeF(64, 64)), {64, 64}, dpr);
        // The pill: its bounds, centred across within a pixel, at the foot of the badge.
        const QRect pill = pillBounds(tagged);
        ASSERT_FALSE(pill.isEmpty());
        // QRect::right() is the last pixel inside, so the + 1 gives the true right edge. At ratio
        // 2, pixels 20 to 107 give (20 + 107 + 1) / 2 / 2 = 32, the middle of the 64-wide badge.
        EXPECT_NEAR((pill.left() + pill.right() + 1) / 2.0 / dpr, 32, 1.0);
        // The bounds are in device pixels with y down, so they are divided by the ratio before
        // they are compared with a logical height.
        EXPECT_GT(pill.top() / dpr, 40);  // y-down: the lower part
        int white = 0;
        for (int y = pill.top(); y <= pill.bottom(); ++y) {
            for (int x = pill.left(); x <= pill.right(); ++x) {
                if (colorAt(tagged.pixelColor(x, y)) == "white") ++white;
            }
        }
        // Text covers an area, so the minimum grows with the square of the ratio: 10 pixels at
        // ratio 1, 40 at ratio 2.
        EXPECT_GT(white, 10 * dpr * dpr) << "white text inside the pill";
        // An empty short name: no pill.
        const QImage plainBezel =
            paintIcon(graphics.imageForProxy(makeServer(1, "de", ""), 6, QSizeF(64, 64)), {64, 64}, dpr);
        // This also guards the grey test itself: a bezel without a tag must not contain a row that
        // passes for a pill.
        EXPECT_TRUE(pillBounds(plainBezel).isEmpty());
        // Variety 2 tags the flag.
        const QImage flag = paintIcon(graphics.imageForProxy(twk::test::makeDE1(), 2, QSizeF(64, 48)), {64, 48}, dpr);
        EXPECT_FALSE(pillBounds(flag).isEmpty());
    }
}

TEST_F(GraphicsTest, TouchBarLabelStopsAtSeven) {
    TWKGraphics& graphics = resources_.graphics();
    const auto server = makeServer(1, "de", "ABCDEFGHIJKLMNOPQRST");
    const QImage image = graphics.createImageForProxy(server, 3, QSizeF(40, 30));
    // The graphics object remembers the size chosen by the latest label, so this must be read
    // before the next touch bar image is made. Twenty letters in a width of 40 shrink to 7 and no
    // further.
    EXPECT_DOUBLE_EQ(graphics.touchBarLabelFontSizeForTests(), 7);
    const QColor white = twk::test::uniqueColor("white");
    int label = 0;
    // pixelColor counts from the top, so rows 20 to 29 are the bottom ten of the 30.
    for (int y = 20; y < 30; ++y) {
        for (int x = 0; x < 40; ++x) {
            const QColor c = image.pixelColor(x, y);
            // Glyph edges are partly transparent, so anything above alpha 60 counts as long as red
            // and blue are within 3 of the expected white. The comparison yields 0 or 1 and is
            // added directly.
            label += c.alpha() > 60 && std::abs(c.red() - white.red()) <= 3 && std::abs(c.blue() - white.blue()) <= 3;
        }
    }
    EXPECT_GT(label, 5) << "the label below the flag";
    graphics.createImageForProxy(makeServer(1, "de", "DE"), 3, QSizeF(80, 30));
    // Two letters in a width of 80 need no shrinking and get 12, which shows that the 7 above came
    // from fitting and is not fixed.
    EXPECT_DOUBLE_EQ(graphics.touchBarLabelFontSizeForTests(), 12);
}

TEST_F(GraphicsTest, CountryTransforms) {
    struct Row {
        const char* icc;
        double shift, sx, sy;
    };
    // "zz" covers the fallback for a code with no entry of its own: no shift and 1.05 both ways.
    // Some countries differ only in the shift, others in one scale or both.
    for (const Row& row : {Row{"au", 2, 1.05, 1.05}, Row{"cz", 1, 1.05, 1.05}, Row{"ca", 0, 1.34, 1.34},
                           Row{"it", 0, 0.8, 1.05}, Row{"fr", 0, 0.8, 1.05}, Row{"sg", 7, 1.05, 1.05},
                           Row{"us", 3, 1.05, 1.05}, Row{"sa", 0, 0.7, 0.7}, Row{"pt", 5.8, 1, 1},
                           Row{"es", 5.8, 1, 1}, Row{"zz", 0, 1.05, 1.05}}) {
        SCOPED_TRACE(row.icc);
        const QTransform t = TWKGraphics::countrySpecificFlagRoundImageTransformForICC(row.icc);
        // Mapping the origin isolates the shift, which must not itself be scaled. For "cz" the
        // origin goes to 1 and (10, 10) then goes to 10 * 1.05 + 1 = 11.5 across and 10.5 up.
        EXPECT_EQ(t.map(QPointF(0, 0)), QPointF(row.shift, 0));
        const QPointF p = t.map(QPointF(10, 10));
        EXPECT_NEAR(p.x(), 10 * row.sx + row.shift, 1e-9);
        EXPECT_NEAR(p.y(), 10 * row.sy, 1e-9);
    }
    // Saudi Arabia's round flag gets the two green rectangles at its top and bottom.
    const QImage sa = twk::test::renderPaint(
        [&](QPainter& p) {
            resources_.graphics().drawFlagRoundImageInContext(p, TWKCountry::countryWithICC("sa"), QSizeF(64, 64));
        },
        QSize(64, 64), 1, true);
    const QColor green(0x00, 0x98, 0x49);
    EXPECT_TRUE(near(at(sa, 32, 58), green)) << colorAt(at(sa, 32, 58));
    EXPECT_TRUE(near(at(sa, 32, 6), green)) << colorAt(at(sa, 32, 6));
    // The centre must keep the flag's own picture, so a fill that covered the whole circle in
    // green would fail here.
    EXPECT_FALSE(near(at(sa, 32, 32), green));
}

TEST_F(GraphicsTest, BubblePath) {
    const QRectF rect(0, 0, 100, 60);
    // Counts straight segments only, leaving out the curve elements of the rounded corners.
    // Comparing counts between paths shows how many segments the arrows add.
    auto lines = [](const QPainterPath& path) {
        int n = 0;
        for (int i = 0; i < path.elementCount(); ++i) n += path.elementAt(i).type == QPainterPath::LineToElement;
        return n;
    };
    const QPainterPath plainPath = TWKCreateBubblePath(0, 8, 16, rect);
    EXPECT_TRUE(plainPath.contains(QPointF(50, 30)));
    // The corner is rounded with radius 8, so a point close to it is outside, while the point 8
    // along the same edge is already inside.
    EXPECT_FALSE(plainPath.contains(QPointF(0.5, 0.5)));
    EXPECT_TRUE(plainPath.contains(QPointF(8, 0.5)));
    EXPECT_EQ(plainPath.boundingRect(), rect);

    const QPainterPath down = TWKCreateBubblePath(8, 8, 16, rect);
    EXPECT_TRUE(down.contains(QPointF(50, 1)));
    // This point lies inside the plain bubble. With the arrow the body's edge has moved in past
    // it, and by y = 17 the body has begun again.
    EXPECT_FALSE(down.contains(QPointF(10, 8)));
    EXPECT_TRUE(down.contains(QPointF(10, 17)));
    // The arrow takes its room from the given rectangle instead of growing beyond it, so the
    // bounds still start at 0.
    EXPECT_NEAR(down.boundingRect().top(), 0, 1e-9);

    struct Row {
        int flag;
        QPointF tip;
        QPointF movedEdge;  // inside before, outside after the shrink
    };
    // Each flag puts its arrow on another side: 1 at large y, 2 at large x, 4 at small x. The
    // moved edge point is checked against the plain path first, so that its being outside
    // afterwards is due to the arrow.
    for (const Row& row : {Row{1, {50, 59}, {20, 50}}, Row{2, {99, 30}, {90, 10}}, Row{4, {1, 30}, {10, 10}}}) {
        SCOPED_TRACE(row.flag);
        const QPainterPath path = TWKCreateBubblePath(row.flag, 8, 16, rect);
        EXPECT_TRUE(path.contains(row.tip));
        EXPECT_TRUE(plainPath.contains(row.movedEdge));
        EXPECT_FALSE(path.contains(row.movedEdge));
        EXPECT_EQ(lines(path), lines(plainPath) + 3);
    }
    EXPECT_EQ(lines(down), lines(plainPath) + 3);
    // 15 is 1 + 2 + 4 + 8, all four arrows at once, and each adds three segments: 4 * 3 = 12.
    EXPECT_EQ(lines(TWKCreateBubblePath(15, 8, 16, rect)), lines(plainPath) + 12);
}

TEST_F(GraphicsTest, ThreadsShareTheFlagCache) {
    TWKGraphics& graphics = resources_.graphics();
    const auto ad = makeServer(1, "ad", "AD-1");
    const auto ae = makeServer(1, "ae", "AE-1");
    constexpr int kWorkers = 8;
    constexpr int kRounds = 25;
    // Sized before any worker starts, so the outer vector never reallocates. Each worker appends
    // only to its own inner vector, which is why no lock is needed.
    std::vector<std::vector<QImage>> made(kWorkers);
    std::atomic<int> done{0};
    const auto queue = platform::dispatch::concurrentQueue("twk.test.graphics", kWorkers);
    for (int w = 0; w < kWorkers; ++w) {
        // w is copied because the loop changes it while the tasks run. The rest is captured by
        // reference, so this function must not leave before every worker has finished.
        queue->async([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                const auto& server = (i + w) % 2 == 0 ? ad : ae;
                // The sum i + w picks the country and i alone picks variety 1 or 8, so
                // neighbouring workers ask for different countries in the same round.
                made[w].push_back(graphics.createImageForProxy(server, i % 2 == 0 ? 1 : 8, QSizeF(64, 48)));
            }
            // Must stay the last step of a worker. The atomic add, seen by the load below, is what
            // makes the finished images visible to the main thread without another lock.
            done.fetch_add(1);
        });
    }
    int mainDraws = 0;
    // Waits for the workers and draws meanwhile, so the main thread uses the cache at the same
    // time as they do. The minimum of ten keeps it drawing even when the workers finish early.
    while (done.load() < kWorkers || mainDraws < 10) {
        for (const auto& server : {ad, ae}) paintIcon(graphics.imageForProxy(server, 1, QSizeF(64, 48)), {64, 48});
        ++mainDraws;
    }
    // Two countries at one size leave two keys, although two varieties were made on many threads:
    // the variety is not part of a key.
    EXPECT_EQ(keysOf(graphics), (std::set<std::string>{"ad:{64.000000, 48.000000}", "ae:{64.000000, 48.000000}"}));
    // One image per server and variety, byte for byte.
    std::map<std::pair<bool, bool>, QImage> first;
    for (int w = 0; w < kWorkers; ++w) {
        for (int i = 0; i < kRounds; ++i) {
            const std::pair<bool, bool> key{(i + w) % 2 == 0, i % 2 == 0};
            // emplace stores only the first image for a key and otherwise returns the stored one,
            // so each later image is compared with the first.
            auto [it, inserted] = first.emplace(key, made[w][i]);
            if (!inserted) {
                EXPECT_TRUE(it->second == made[w][i]) << "worker " << w << " round " << i;
            }
        }
    }
    // Two countries times two varieties. Fewer would mean that some combination was never
    // compared.
    EXPECT_EQ(first.size(), 4u);
    EXPECT_TRUE(near(at(first[{true, true}], 32, 40), kFlagRed));
    EXPECT_TRUE(near(at(first[{false, true}], 32, 24), kFlagYellow));
}

// A name whose dark and light values are equal gives the same colour whatever the dark flag says,
// so a thread may look it up without regard to a bracket open on the main thread.
TEST(GraphicsColors, OffMainNamesHaveOneColour) {
    std::ifstream in(twk::test::realResources() / "colors.json");
    const nlohmann::json colors = nlohmann::json::parse(in);
    for (const char* name : {"pinbody", "white", "black", "twk-mask-0", "twk-mask-1"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(colors.contains(name));
        const auto& entry = colors[name];
        if (entry.contains("dark") || entry.contains("light")) {
            ASSERT_TRUE(entry.contains("dark") && entry.contains("light"));
            std::string dark = entry["dark"], light = entry["light"];
            // Lower-casing both lets hex digits differ in case without counting as different
            // colours.
            for (auto* s : {&dark, &light}) std::transform(s->begin(), s->end(), s->begin(), ::tolower);
            EXPECT_EQ(dark, light);
        } else {
            EXPECT_TRUE(entry.contains("universal"));
        }
    }
}

class RealColorsTest : public twk::test::UiTest {
protected:
    // With false the colours come from the shipped table, not from the unique named colours that
    // GraphicsTest uses to recognise what was painted.
    twk::test::ScopedConsoleResources resources_{false};
};

TEST_F(RealColorsTest, PinOnAWorkerIgnoresTheBracket) {
    // Every colour the pin names is in the shipped table, looked up from any thread.
    twk::test::ConsoleCapture console;
    TWKGraphics& graphics = resources_.graphics();
    const auto de = makeServer(1, "de", "DE-1");
    // The reference, drawn on the main thread with no bracket open. The worker's image is compared
    // with it below.
    const QImage closed = graphics.createImageForProxy(de, 8, QSizeF(64, 64));
    QWidget window;
    ui::Appearance::applyForcedDark(&window, true);
    QImage open;
    {
        TWKPreMojaveDarkMode::Bracket bracket(&window);
        ASSERT_TRUE(graphics.forceDark());
        // sync returns only after the worker has finished, so the bracket is open during the whole
        // drawing and `open` can be captured by reference.
        platform::dispatch::concurrentQueue("twk.test.pin")->sync(
            [&] { open = graphics.createImageForProxy(de, 8, QSizeF(64, 64)); });
    }
    EXPECT_FALSE(graphics.forceDark());
    EXPECT_TRUE(open == closed);
    // Two images that miss the same colour would still be equal, so the console is checked as well
    // for complaints that mention a colour.
    for (const std::string& line : console.lines()) EXPECT_EQ(line.find("Color"), std::string::npos) << line;
}

TEST_F(GraphicsTest, DarkBracket) {
    TWKGraphics& graphics = resources_.graphics();
    const std::string light = colorAt(twk::test::uniqueColor("console-bg"));
    const std::string dark = light + " (dark)";
    for (bool marked : {false, true}) {
        SCOPED_TRACE(marked);
        QWidget window;
        ui::Appearance::applyForcedDark(&window, marked);
        QWidget child(&window);
        {
            // The bracket is given the child while the mark sits on the window, so it has to find
            // the mark through the parent.
            TWKPreMojaveDarkMode::Bracket bracket(&child);
            EXPECT_EQ(colorAt(graphics.platformColorNamed("console-bg")), marked ? dark : light);
            {
                TWKPreMojaveDarkMode::Bracket inner(&child);
            }
            // The bracket does not nest: the inner pop cleared the flag.
            EXPECT_EQ(colorAt(graphics.platformColorNamed("console-bg")), light);
        }
        // The outer bracket pops a flag that the inner one already cleared, and the result must
        // still be light.
        EXPECT_EQ(colorAt(graphics.platformColorNamed("console-bg")), light);
    }
    // A paint event that returns early still pops.
    struct EarlyReturn : QWidget {
        using QWidget::QWidget;
        bool sawDark = false;
        void paintEvent(QPaintEvent*) override {
            TWKPreMojaveDarkMode::Bracket bracket(this);
            sawDark = TWKGraphics::sharedGraphics()->forceDark();
            // The view is rendered at 10x10, so this branch is taken and the fill is never
            // reached. Only the bracket's destructor can clear the flag on this way out.
            if (width() > 0) return;
            QPainter(this).fillRect(rect(), Qt::red);
        }
    };
    QWidget window;
    ui::Appearance::applyForcedDark(&window, true);
    EarlyReturn view(&window);
    twk::test::renderWidget(view, QSize(10, 10));
    EXPECT_TRUE(view.sawDark);
    EXPECT_FALSE(graphics.forceDark());
}

TEST_F(GraphicsTest, ConsoleBackground) {
    const std::string light = colorAt(twk::test::uniqueColor("console-bg"));
    for (bool marked : {false, true}) {
        SCOPED_TRACE(marked);
        QWidget window;
        ui::Appearance::applyForcedDark(&window, marked);
        TWKConsoleBGView view(&window);
        for (qreal dpr : {1.0, 2.0}) {
            const QImage image = twk::test::renderWidget(view, QSize(404, 104), dpr);
            // No bracket of its own: light in a forced-dark window too.
            for (QPointF p : {QPointF(1, 1), QPointF(202, 52), QPointF(403, 103)}) {
                EXPECT_EQ(colorAt(twk::test::probe(image, p)), light);
            }
        }
    }
}

TEST_F(GraphicsTest, ConsoleBackgroundDragsItsWindow) {
    QWidget window;
    window.resize(404, 104);
    window.move(100, 100);
    TWKConsoleBGView view(&window);
    view.resize(404, 104);
    window.show();
    // Read after show(), since the window system may place the window somewhere other than the
    // requested position. Only the distance moved is compared.
    const QPoint start = window.pos();
    twk::test::press(&view, QPointF(10, 10));
    twk::test::drag(&view, QPointF(40, 30));
    twk::test::release(&view, QPointF(40, 30));
    // The window follows the pointer's distance from the press: (40 - 10, 30 - 10) = (30, 20).
    EXPECT_EQ(window.pos() - start, QPoint(30, 20));
    // A later move without the button does nothing.
    twk::test::drag(&view, QPointF(80, 80));
    EXPECT_EQ(window.pos() - start, QPoint(30, 20));
}

class TitleBarTest : public twk::test::UiTest {
protected:
    twk::test::ScopedConsoleResources resources_{false};
};

TEST_F(TitleBarTest, GradientRunsUpFromGradZero) {
    TWKGraphics& graphics = resources_.graphics();
    const QColor bottom = graphics.platformColorNamed("console-bg-grad-0");
    const QColor top = graphics.platformColorNamed("console-bg-grad-1");
    // If both ends had one colour, the checks below could not tell which way the gradient runs, so
    // the test stops here.
    ASSERT_NE(bottom, top);
    TWKConsoleTitleBarViewBG view;
    for (qreal dpr : {1.0, 2.0}) {
        SCOPED_TRACE(dpr);
        const QImage image = twk::test::renderWidget(view, QSize(404, 22), dpr);
        // Taken from the image and not from the logical height: row 21 at ratio 1, row 43 at ratio
        // 2. pixelColor counts from the top, so this is the bottom row.
        const int last = image.height() - 1;
        for (int x : {0, 200, 400}) {
            twk::test::expectColorNear(image.pixelColor(int(x * dpr), last), bottom, 2, "bottom row");
            twk::test::expectColorNear(image.pixelColor(int(x * dpr), 0), top, 2, "top row");
        }
    }
    // Inside a forced-dark window it draws the dark variants.
    QWidget window;
    ui::Appearance::applyForcedDark(&window, true);
    TWKConsoleTitleBarViewBG dark(&window);
    const QImage image = twk::test::renderWidget(dark, QSize(404, 22), 1);
    // Set by hand only to read the expected dark colour, and after the view was rendered, so the
    // view had to turn dark by itself. It is reset at once because the flag lives on the graphics
    // object that other drawing uses.
    graphics.setForceDark(true);
    const QColor darkBottom = graphics.platformColorNamed("console-bg-grad-0");
    graphics.setForceDark(false);
    twk::test::expectColorNear(image.pixelColor(10, 21), darkBottom, 2, "dark bottom row");
}

struct ProbeRun {
    // A run that did not end normally keeps -1. That would satisfy a check for a nonzero code, so
    // runUiProbe also records a failure of its own.
    int exitCode = -1;
    std::string output;
};

ProbeRun runUiProbe(const QStringList& arguments) {
    QProcess process;
    // Keeps error output apart from standard output, because the rows compare the latter in full,
    // down to the line break.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(QStringLiteral(TWK_UI_PROBE), arguments);
    // False when the program could not start or was still running after 60 seconds. A crash does
    // finish, so the exit status is checked separately.
    if (!process.waitForFinished(60'000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        // Waits for the killed process to go, so that the QProcess is not destroyed while its
        // program still runs.
        process.waitForFinished(10'000);
        ADD_FAILURE() << "ui-probe did not end normally";
        return {};
    }
    return {process.exitCode(), process.readAllStandardOutput().toStdString()};
}

// ui-probe's console commands over the real resources.
TEST(ConsoleProbe, Commands) {
    twk::test::TempDir dir{"twk-console-probe"};
    auto file = [&](const char* name) { return QString::fromStdString((dir.path() / name).string()); };
    struct Row {
        QStringList arguments;
        std::string output;
    };
    // The sizes printed for proxy-image are in device pixels, so 40x30 at ratio 2 reads 80x60,
    // whereas popover prints its logical size. The files written here are opened by the checks
    // after the loop, so these runs must come first.
    const std::vector<Row> rows = {
        {{"proxy-image", "--variety", "8", "256x256", file("pin.png"), "de"}, "proxy-image: 256x256 cache 0\n"},
        {{"proxy-image", "--ratio", "2", "--variety", "1", "40x30", file("f.png"), "de"}, "proxy-image: 80x60 cache 1\n"},
        {{"proxy-image", "--variety", "6", "--short-name", "DE-1", "64x64", file("b.png"), "de"},
         "proxy-image: 64x64 cache 0\n"},
        {{"status-glyph", "--state", "2", "--at", "0.8", "32x32", file("c.png")}, "status-glyph: animating no\n"},
        {{"status-glyph", "--state", "1", "--at", "2", "32x32", file("s.png")}, "status-glyph: animating yes\n"},
        {{"vector-icon", "TWKCreateZigZagPath", "256", file("z.png")}, "vector-icon: 1 subpaths\n"},
        {{"popover", "--ratio", "2", file("p.png")}, "popover: 96x116 cells 4\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments.join(' ').toStdString());
        const ProbeRun run = runUiProbe(row.arguments);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, row.output);
    }
    // The pin: the body, the white ring, and the German flag upside down (black at the bottom).
    const QImage pin(file("pin.png"));
    ASSERT_EQ(pin.size(), QSize(256, 256));
    EXPECT_TRUE(near(pin.pixelColor(2, 2), QColor(0xfb, 0x7f, 0x15)));
    // Row 128 - 104 = 24 lies 104 above the centre. That is twice the 52.4 at which the 128-wide
    // pin in Varieties has its white ring.
    EXPECT_TRUE(near(pin.pixelColor(128, 128 - 104), Qt::white));
    EXPECT_TRUE(near(pin.pixelColor(128, 190), Qt::black));
    EXPECT_TRUE(near(pin.pixelColor(128, 66), QColor(0xff, 0xcc, 0x00)));
    // The check is green; the zig-zag is one black polygon on white.
    const QImage check(file("c.png"));
    EXPECT_GT(twk::test::countPixels(check, [](QColor c) { return near(c, QColor(0x5e, 0xa8, 0x00)); }), 40);
    const QImage zigzag(file("z.png"));
    // The path is y-up and the image y-down, so a height of 150 is found in row 256 - 150 = 106.
    EXPECT_TRUE(near(zigzag.pixelColor(56, 256 - 150), Qt::black));  // inside the left leg
    EXPECT_TRUE(near(zigzag.pixelColor(128, 10), Qt::white));
    // The popover at twice the size, its arrow's tip at the bottom centre.
    const QImage popover(file("p.png"));
    ASSERT_EQ(popover.size(), QSize(192, 232));
    // Column 96 is the middle of 192, and row 224 is eight rows above the bottom edge, inside the
    // arrow. The next point, to the side and slightly lower, must be almost clear, which shows
    // that the shape narrows to a tip.
    EXPECT_GT(popover.pixelColor(96, 224).alpha(), 128);
    EXPECT_LT(popover.pixelColor(60, 227).alpha(), 8);
    // A sound either plays or says why not, and never fails the run.
    const ProbeRun sound = runUiProbe({"sound", "pong"});
    EXPECT_EQ(sound.exitCode, 0);
    // Both texts are accepted because a machine that runs the tests may have no audio device. An
    // unknown sound name, however, must give a nonzero code.
    EXPECT_TRUE(sound.output == "sound: played\n" || sound.output == "sound: no audio output device\n") << sound.output;
    EXPECT_NE(runUiProbe({"sound", "boing"}).exitCode, 0);
    // Bad arguments: the usage and no file.
    EXPECT_NE(runUiProbe({"proxy-image", "64x64", file("x.png"), "de"}).exitCode, 0);
    EXPECT_NE(runUiProbe({"vector-icon", "TWKCreateNoSuchPath", "64", file("x.png")}).exitCode, 0);
    // Both bad commands name the same file, so one check covers them: the first lacks its variety,
    // the second asks for an unknown path.
    EXPECT_FALSE(fs::exists(dir.path() / "x.png"));
}

}  // namespace
