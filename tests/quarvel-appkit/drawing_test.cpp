// The badge, the value noise, the box blur and the angular gradient image.
#include <gtest/gtest.h>

#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "QVDrawing.hpp"
#include "QVGraphics.hpp"
#include "Render.hpp"
#include "UiTest.hpp"
#include "ui/Text.hpp"

namespace {

using twk::test::UiTest;

// NaN compares unequal even to itself, so a NaN result has to be caught with std::isnan or a range
// test, not with EXPECT_EQ.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

// ---- Noise

class QVNoise : public UiTest {};

TEST_F(QVNoise, TableAndLattice) {
    const std::array<uint8_t, 256>& table = QVNoiseHashTable();
    // 140 stands at both index 11 and index 14, so the table is no permutation and cannot be
    // regenerated as one.
    const std::vector<int> head = {208, 34, 231, 213, 32, 248, 233, 56, 161, 78, 24, 140, 71, 48, 140, 254};
    const std::vector<int> tail = {209, 92, 222, 173, 21, 88, 102, 219};
    for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(table[i], head[i]) << i;
    for (std::size_t i = 0; i < tail.size(); ++i) EXPECT_EQ(table[248 + i], tail[i]) << 248 + i;

    // table[0] is 208, so y = 0 hashes to 208 and x = 0 then reads table[0 + 208].
    EXPECT_EQ(noise2(0, 0), table[208]);
    // Any int coordinates, reduced modulo 256 into 0..255.
    auto reduce = [](int64_t v) { return static_cast<std::size_t>(((v % 256) + 256) % 256); };
    // y is hashed first and x is added to the result, so the argument order matters: (255, 256)
    // reads table[0] = 208, then 255 + 208 = 463 reduces to index 207. The sum is 64-bit because
    // INT_MAX plus a table byte would overflow int. The C++ remainder keeps the sign, -300 % 256
    // is -44, hence the + 256 in reduce that makes it 212.
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{
             {-1, -300}, {INT_MIN, 5}, {INT_MAX, INT_MAX}, {INT_MIN, INT_MIN}, {255, 256}, {7, 3}}) {
        const int expected = table[reduce(int64_t{x} + table[reduce(y)])];
        EXPECT_EQ(noise2(x, y), expected) << x << ", " << y;
    }

    // At whole numbers the smooth noise is the lattice value.
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {3, 7}, {255, 1}, {256, 0}}) {
        // Exact equality can hold because the fractions are 0 and the neighbouring lattice points
        // get no weight.
        EXPECT_EQ(noise2d(static_cast<float>(x), static_cast<float>(y)), static_cast<float>(noise2(x, y)))
            << x << ", " << y;
    }
    // Between lattice points it stays within the four corners.
    const float corners[] = {static_cast<float>(noise2(5, 9)), static_cast<float>(noise2(6, 9)),
                             static_cast<float>(noise2(5, 10)), static_cast<float>(noise2(6, 10))};
    // The point lies in the cell from (5, 9) to (6, 10). Interpolation with weights between 0 and
    // 1 cannot leave the range of the corner values.
    const float v = noise2d(5.3f, 9.8f);
    EXPECT_GE(v, *std::min_element(std::begin(corners), std::end(corners)));
    EXPECT_LE(v, *std::max_element(std::begin(corners), std::end(corners)));
}

TEST_F(QVNoise, InterpolationAndOctaves) {
    EXPECT_EQ(lin_inter(2, 10, 0.25f), 4);
    EXPECT_EQ(smooth_inter(2, 10, 0), 2);
    EXPECT_EQ(smooth_inter(2, 10, 1), 10);
    EXPECT_EQ(smooth_inter(2, 10, 0.5f), 6);
    // The curve is s²(3 − 2s): 0.0625 × 2.5 = 0.15625, where a straight line would give 0.25. At
    // 0, 0.5 and 1 the two agree, so this is the check that tells them apart.
    EXPECT_FLOAT_EQ(smooth_inter(0, 1, 0.25f), 0.15625f);

    struct Row {
        float x, y, freq;
    };
    for (const Row& r : std::vector<Row>{{0.3f, 0.7f, 1.5f}, {10.25f, 3.5f, 0.5f}, {100.1f, 2.2f, 3}}) {
        // One octave is plain noise at the scaled point. Dividing by 256 rather than 255 keeps the
        // largest byte value below 1.
        EXPECT_EQ(perlin2d(r.x, r.y, r.freq, 1), noise2d(r.x * r.freq, r.y * r.freq) / 256) << r.x;
        const float deep = perlin2d(r.x, r.y, r.freq, 6);
        EXPECT_GE(deep, 0);
        EXPECT_LT(deep, 1);
    }
    // With no octave to add up the result is NaN, not 0, so a caller cannot detect it with ==.
    EXPECT_TRUE(std::isnan(perlin2d(1, 2, 1, 0)));
    EXPECT_TRUE(std::isnan(perlin2d(1, 2, 1, -3)));
}

// Coordinates the lattice cannot hold: no undefined conversion, a value in 0..255.
TEST_F(QVNoise, HugeAndNonFiniteCoordinates) {
    for (const auto& [x, y] : std::vector<std::pair<float, float>>{
             {kNaNf, kInff}, {-kInff, 2}, {1e30f, -1e30f}, {-3.5f, -700.25f}, {3e9f, 5}}) {
        const float v = noise2d(x, y);
        // A NaN result fails here too, since both comparisons are then false. 3e9 is above
        // INT_MAX, and converting such a float straight to int is undefined in C++.
        EXPECT_TRUE(v >= 0 && v <= 255) << x << ", " << y << " gave " << v;
    }
    EXPECT_EQ(noise2d(kNaNf, kInff), static_cast<float>(noise2(0, 0)));
    // 3·2³⁰ is whole and ≡ 0 modulo 256.
    EXPECT_EQ(noise2d(3221225472.0f, 0), static_cast<float>(noise2(0, 0)));
    // The limit includes 1 itself here, unlike the strict limit for six octaves above.
    const float deep = perlin2d(1e30f, kNaNf, 7, 40);
    EXPECT_TRUE(deep >= 0 && deep <= 1) << deep;
}

// ---- Box blur

// The window loop: every byte the integer mean over d × d clamped pixels.
std::vector<uint8_t> naiveBlur(const std::vector<uint8_t>& src, int w, int h, int d) {
    std::vector<uint8_t> out(src.size());
    // An even side has no middle pixel, and the extra one goes to the left and top: side 2 covers
    // x - 1 and x, side 3 covers x - 1 to x + 1.
    const int half = d / 2;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 4; ++c) {
                uint64_t sum = 0;
                for (int j = 0; j < d; ++j) {
                    // Clamping repeats the edge pixels, so the divisor stays d × d at the borders
                    // as well.
                    const int row = std::clamp(y - half + j, 0, h - 1);
                    for (int i = 0; i < d; ++i) {
                        const int col = std::clamp(x - half + i, 0, w - 1);
                        sum += src[(static_cast<std::size_t>(row) * w + col) * 4 + c];
                    }
                }
                out[(static_cast<std::size_t>(y) * w + x) * 4 + c] = static_cast<uint8_t>(sum / (uint64_t(d) * d));
            }
        }
    }
    return out;
}

std::vector<uint8_t> blurred(const std::vector<uint8_t>& src, int w, int h, int d) {
    // The filler makes a pixel that boxBlurBitmap leaves unwritten show up as a mismatch against
    // the expected bytes.
    std::vector<uint32_t> words(static_cast<std::size_t>(w) * h, 0xdeadbeef);
    boxBlurBitmap(src.data(), words.data(), w, h, d);
    std::vector<uint8_t> out(words.size() * 4);
    // Copying the memory rather than shifting the words keeps the bytes in the order of src on
    // either endianness.
    std::memcpy(out.data(), words.data(), out.size());
    return out;
}

std::vector<uint8_t> randomBitmap(int w, int h, unsigned seed) {
    std::mt19937 engine(seed);
    // The distribution is over int because the standard does not allow uint8_t there. Its mapping
    // may differ between standard libraries, so tests compare results with each other and not with
    // fixed bytes.
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> bytes(static_cast<std::size_t>(w) * h * 4);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(byte(engine));
    return bytes;
}

class QVBoxBlur : public UiTest {};

TEST_F(QVBoxBlur, SidesOfOneAndBelowCopy) {
    const std::vector<uint8_t> src = randomBitmap(7, 5, 1);
    // INT_MIN has no positive counterpart in int, so the check for small sides must come before
    // arithmetic such as negating or squaring the side.
    for (int side : {1, 0, -3, INT_MIN}) EXPECT_EQ(blurred(src, 7, 5, side), src) << side;
}

TEST_F(QVBoxBlur, EmptySizesWriteNothing) {
    const std::vector<uint8_t> src = randomBitmap(2, 2, 2);
    // Negative sizes matter because a cast to an unsigned type would turn them into huge counts.
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{0, 2}, {2, 0}, {-1, 2}, {2, -5}}) {
        uint32_t words[4] = {1, 2, 3, 4};
        boxBlurBitmap(src.data(), words, w, h, 3);
        EXPECT_EQ(words[0] + words[1] + words[2] + words[3], 10u) << w << "x" << h;
    }
}

TEST_F(QVBoxBlur, UniformStaysUniform) {
    std::vector<uint8_t> src;
    // Four different channel values reveal swapped channels as well as a wrong divisor. Side 9 is
    // larger than the 8 rows, so clamped windows are covered too.
    for (int i = 0; i < 11 * 8; ++i) src.insert(src.end(), {10, 200, 30, 255});
    for (int side = 1; side <= 9; ++side) EXPECT_EQ(blurred(src, 11, 8, side), src) << side;
}

TEST_F(QVBoxBlur, SinglePixelSpreads) {
    std::vector<uint8_t> src(9 * 9 * 4, 0);
    // The lit pixel is at (4, 4), byte offset (4 × 9 + 4) × 4 = 160.
    std::fill_n(src.begin() + (4 * 9 + 4) * 4, 4, 255);
    struct Case {
        int side;
        int from, to;  // the square that receives it, both ways
        int value;
    };
    // The mean is truncated, not rounded: 255 / 9 gives 28 and 255 / 4 = 63.75 gives 63. With side
    // 2 the window reaches back one pixel, so the pixel at 4 is seen from 4 and 5, not from 3.
    for (const Case& c : std::vector<Case>{{3, 3, 5, 28}, {2, 4, 5, 63}, {1, 4, 4, 255}}) {
        const std::vector<uint8_t> out = blurred(src, 9, 9, c.side);
        for (int y = 0; y < 9; ++y) {
            for (int x = 0; x < 9; ++x) {
                const bool inside = x >= c.from && x <= c.to && y >= c.from && y <= c.to;
                for (int k = 0; k < 4; ++k) {
                    ASSERT_EQ(out[(y * 9 + x) * 4 + k], inside ? c.value : 0)
                        << "side " << c.side << " at " << x << "," << y << " byte " << k;
                }
            }
        }
    }
}

TEST_F(QVBoxBlur, MatchesTheWindowLoop) {
    for (int side = 1; side <= 6; ++side) {
        // Unequal width and height expose a swap of the two, which a square image would hide.
        const std::vector<uint8_t> src = randomBitmap(17, 13, 100 + side);
        EXPECT_EQ(blurred(src, 17, 13, side), naiveBlur(src, 17, 13, side)) << side;
    }
    // Windows wider than the image, and one-pixel rows and columns.
    for (const auto& [w, h, side] : std::vector<std::tuple<int, int, int>>{{3, 2, 8}, {1, 6, 4}, {6, 1, 5}, {1, 1, 3}}) {
        const std::vector<uint8_t> src = randomBitmap(w, h, static_cast<unsigned>(w * 31 + h * 7 + side));
        EXPECT_EQ(blurred(src, w, h, side), naiveBlur(src, w, h, side)) << w << "x" << h << " side " << side;
    }
}

TEST_F(QVBoxBlur, HugeSidesDoNotOverflow) {
    const std::vector<uint8_t> white(4 * 4 * 4, 255);
    // The sizes pass successive integer limits: 3000² × 255 is above INT_MAX, 70000² is above 32
    // bits, and INT_MAX² × 255 no longer fits in 64 bits. White must still come back exactly.
    // naiveBlur is no reference here, as it would loop over d² pixels.
    for (int side : {3000, 70000, (1 << 28) + 1, INT_MAX}) EXPECT_EQ(blurred(white, 4, 4, side), white) << side;

    // Far wider than the image every window is about a quarter of each corner.
    std::vector<uint8_t> corners;
    for (uint8_t v : {0, 100, 200, 255}) corners.insert(corners.end(), {v, v, v, v});
    for (int side : {(1 << 28) + 1, INT_MAX}) {
        const std::vector<uint8_t> out = blurred(corners, 2, 2, side);
        // (0 + 100 + 200 + 255) / 4 = 138.75, truncated to 138. An odd side cannot split evenly
        // between two columns, hence the tolerance.
        for (uint8_t b : out) EXPECT_NEAR(b, 138, 1) << side;
    }
}

TEST_F(QVBoxBlur, CopyBoxBlurredImage) {
    QImage image(10, 6, QImage::Format_ARGB32);
    image.fill(QColor(40, 80, 120, 200));
    // With side 3 this pixel reaches columns and rows 0 and 1 only, so (8, 4) keeps the plain
    // colour.
    image.setPixelColor(0, 0, QColor(255, 255, 255, 255));
    const QImage result = QVGraphics::sharedGraphics()->copyBoxBlurredImageFromImage(image, 3);
    EXPECT_EQ(result.size(), image.size());
    EXPECT_EQ(result.format(), QImage::Format_RGBA8888_Premultiplied);
    // Far from the white pixel the colour is unchanged; next to it, lighter.
    twk::test::expectColorNear(result.pixelColor(8, 4), QColor(40, 80, 120, 200), 2, "far");
    // The blur averages premultiplied values: red 40 at alpha 200 is stored as about 31, (8 × 31 +
    // 255) / 9 is about 55, and dividing by the mean alpha of about 206 gives roughly 68.
    EXPECT_GT(result.pixelColor(1, 1).red(), 60);
    EXPECT_LT(result.pixelColor(1, 1).red(), 255);

    const QImage same = QVGraphics::sharedGraphics()->copyBoxBlurredImageFromImage(image, 1);
    EXPECT_EQ(same, image.convertToFormat(QImage::Format_RGBA8888_Premultiplied));
    EXPECT_TRUE(QVGraphics::sharedGraphics()->copyBoxBlurredImageFromImage(QImage(), 3).isNull());
}

// ---- Angular gradient

int alphaAt(const QImage& image, int row, int column) {
    // Alpha8 holds one byte per pixel, so the column indexes the line directly. Going through
    // constScanLine matters because QImage pads its lines to 4 bytes, which a width of 3 does not
    // fill.
    return image.constScanLine(row)[column];
}

class QVAngularGradient : public UiTest {};

TEST_F(QVAngularGradient, ThreeByThree) {
    struct Case {
        bool flag;
        int right, below, left, above;  // (1, 2), (2, 1), (1, 0), (0, 1) as (row, column)
    };
    // With the flag the value grows clockwise on screen by a quarter turn at a time: 255 / 4 =
    // 63.75 gives 63, then 127 and 191. Without it the value falls from 255, and each is truncated
    // on its own, so below is 191 and not 255 - 63 = 192.
    for (const Case& c : std::vector<Case>{{true, 0, 63, 127, 191}, {false, 255, 191, 127, 63}}) {
        SCOPED_TRACE(c.flag ? "flag" : "no flag");
        const QImage image = QVCreateAngularGradientImage(c.flag, 3, 3, 0);
        ASSERT_EQ(image.size(), QSize(3, 3));
        EXPECT_EQ(image.format(), QImage::Format_Alpha8);
        EXPECT_EQ(alphaAt(image, 1, 2), c.right);
        EXPECT_EQ(alphaAt(image, 2, 1), c.below);
        EXPECT_EQ(alphaAt(image, 1, 0), c.left);
        EXPECT_EQ(alphaAt(image, 0, 1), c.above);
        EXPECT_EQ(alphaAt(image, 1, 1), c.right);  // angle 0 at the centre
    }
}

TEST_F(QVAngularGradient, Sizes) {
    EXPECT_EQ(QVCreateAngularGradientImage(true, 3.9, 2.1, 0).size(), QSize(3, 2));
    // The limit applies after truncation: 16384.9 becomes 16384 and passes, while 16385 is refused
    // below.
    EXPECT_EQ(QVCreateAngularGradientImage(true, 16384.9, 1, 0).size(), QSize(16384, 1));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 0.99 truncates to 0 and counts as empty. NaN and the infinities have no integer value, so
    // they must be refused before the conversion.
    for (double bad : {0.0, 0.99, -5.0, nan, inf, -inf, 20000.0, 16385.0}) {
        EXPECT_TRUE(QVCreateAngularGradientImage(true, bad, 3, 0).isNull()) << bad;
        EXPECT_TRUE(QVCreateAngularGradientImage(false, 3, bad, 2).isNull()) << bad;
    }
}

TEST_F(QVAngularGradient, Ring) {
    const QImage plain = QVCreateAngularGradientImage(true, 21, 21, 0);
    // The composite: 0 under the inner ellipse, the inverse of the gradient outside the outer one.
    for (double ring : {2.0, 50.0, -1.0}) {
        SCOPED_TRACE(ring);
        const QImage ringed = QVCreateAngularGradientImage(true, 21, 21, ring);
        ASSERT_EQ(ringed.size(), QSize(21, 21));
        EXPECT_EQ(ringed.format(), QImage::Format_Alpha8);
        EXPECT_EQ(alphaAt(ringed, 10, 10), 0);
        EXPECT_EQ(alphaAt(ringed, 15, 10), 0);
        // Both samples lie outside a circle of radius 10.5 about the centre: (0, 0) is about 14.1
        // away and row 20, column 3 about 12.2.
        EXPECT_NEAR(alphaAt(ringed, 0, 0), 255 - alphaAt(plain, 0, 0), 1);
        EXPECT_NEAR(alphaAt(ringed, 20, 3), 255 - alphaAt(plain, 20, 3), 1);
    }
}

// ---- Badge

class QVDrawBadgeTest : public UiTest {};

TEST_F(QVDrawBadgeTest, Size) {
    struct Row {
        double textWidth, fontSize, w, h;
    };
    // The height is the font size plus 10. The width does not drop below the height, so text 7
    // wide still gets 22, while text 40 wide gets 52. The origin and height of the text rectangle
    // do not show in the result.
    for (const Row& r : std::vector<Row>{{7, 12, 22, 22}, {40, 12, 52, 22}, {0, 12, 22, 22}, {10, 20, 30, 30}}) {
        EXPECT_EQ(QVBadgeSize(QRectF(-3, 1, r.textWidth, 9), r.fontSize), QSizeF(r.w, r.h)) << r.textWidth;
    }
}

// The badge centred in a y-up image: its centre at (cx, cy) from the top-left.
QImage badge(const QString& text, double fontSize, double scale, QSize size, qreal ratio = 1) {
    return twk::test::renderPaint(
        [&](QPainter& p) {
            // QVDrawBadge centres the badge on the painter's origin, so the origin is moved to the
            // middle of the image.
            p.translate(size.width() / 2.0, size.height() / 2.0);
            QVDrawBadge(&p, QColor(0x2e, 0x86, 0xde), text, fontSize, scale);
        },
        size, ratio, true);
}

TEST_F(QVDrawBadgeTest, RendersPillShadowAndCentredText) {
    for (qreal ratio : {1.0, 2.0}) {
        SCOPED_TRACE(ratio);
        const QImage image = badge("8", 12, 1, QSize(64, 48), ratio);
        // The pill is 22 × 22 around (32, 24): y-down 13 to 35.
        twk::test::expectColorNear(twk::test::probe(image, {32.5, 13.5}), QColor(Qt::white), 8, "top edge");
        // This point is about 8.5 from the centre, inside the radius of 11 but clear of the rim
        // and the digit.
        const QColor inside = twk::test::probe(image, {26.5, 30.5});
        EXPECT_EQ(inside.alpha(), 255);
        EXPECT_GT(inside.blue(), inside.red() + 60);
        // The shadow falls down the screen.
        for (double y : {36.5, 38.5}) {
            const int below = twk::test::probe(image, {32.5, y}).alpha();
            // 48 - y mirrors the point about the centre line at 24: 36.5 is compared with 11.5,
            // and 38.5 with 9.5.
            const int above = twk::test::probe(image, {32.5, 48 - y}).alpha();
            EXPECT_GT(below, above + 20) << y;
        }
        EXPECT_EQ(twk::test::probe(image, {32.5, 9.5}).alpha(), 0);
        // The text's white pixels are centred on the badge.
        int minX = INT_MAX, maxX = INT_MIN, minY = INT_MAX, maxY = INT_MIN;
        // The scan stays inside the pill, because its white top edge would otherwise count as
        // text.
        for (int y = 16; y < 32; ++y) {
            for (int x = 24; x < 40; ++x) {
                if (twk::test::probe(image, {x + 0.5, y + 0.5}).red() < 200) continue;
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                minY = std::min(minY, y);
                maxY = std::max(maxY, y);
            }
        }
        // Stopping here matters: with no pixel found, maxY - minY below would be INT_MIN -
        // INT_MAX, which overflows.
        ASSERT_LE(minX, maxX) << "no text";
        EXPECT_GE(maxY - minY, 5);
        // The + 1 takes in the full width of the last pixel: columns 30 to 33 span 30 to 34, with
        // centre 32.
        EXPECT_NEAR((minX + maxX + 1) / 2.0, 32, 1);
        EXPECT_NEAR((minY + maxY + 1) / 2.0, 24, 1);
    }
}

TEST_F(QVDrawBadgeTest, WideTextWidensThePill) {
    const QImage narrow = badge("8", 12, 1, QSize(96, 48));
    const QImage wide = badge("8888", 12, 1, QSize(96, 48));
    const QRect n = twk::test::opaqueBounds(narrow, 250);
    const QRect w = twk::test::opaqueBounds(wide, 250);
    EXPECT_GT(w.width(), n.width() + 15);
    EXPECT_NEAR(w.center().x(), n.center().x(), 1);
    // Scale 2 doubles the pill.
    const QRect doubled = twk::test::opaqueBounds(badge("8", 12, 2, QSize(96, 64)), 250);
    // A doubled pill is 44 high, which is why that image is 64 high and not 48.
    EXPECT_NEAR(doubled.height(), 2 * n.height(), 3);
}

TEST_F(QVDrawBadgeTest, NullPainterLogsAndDrawsNothing) {
    QVDrawBadge(nullptr, Qt::red, "1", 12, 1);
    EXPECT_EQ(console().count("QVDrawBadge() failed"), 1u);
}

TEST_F(QVDrawBadgeTest, Golden) {
    // Empty text keeps glyph shapes, which vary between font engines, out of the reference image.
    twk::test::expectMatchesGolden(badge(QString(), 12, 2, QSize(64, 48)), "QVDrawBadge.empty");
}

}  // namespace
