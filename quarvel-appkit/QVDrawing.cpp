/*
 * Draws a shaded label pill, makes repeatable noise, blurs bitmaps and builds an image of angles;
 * the four groups share no mutable state. The badge sizes its pill from the measured text, then
 * paints from back to front under one saved painter state. Noise runs from a constant table
 * through noise2 and noise2d to the octaves of perlin2d. QVGraphics passes an image in a fixed
 * four-byte format to boxBlurBitmap, which picks a sum type and leaves the work to boxBlurRunning.
 */
#include "QVDrawing.hpp"

#include <QtGui/QColorSpace>
#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "QVGraphics.hpp"
#include "QVRoundedRectPath.hpp"
#include "QVShadow.hpp"
#include "platform/console.hpp"
#include "ui/Text.hpp"
#include "ui/YUp.hpp"

// ---- Badge

QSizeF QVBadgeSize(QRectF textImageBounds, double fontSize) {
    const double height = fontSize + 10;
    // The floor keeps a short label from making a pill narrower than it is tall: at font size 12
    // the height is 22, so text 5 wide gets 22, not 17, and text 40 wide gets 52.
    return {std::max(textImageBounds.width() + 12, height), height};
}

void QVDrawBadge(QPainter* context, const QColor& fill, const QString& text, double fontSize, double scale) {
    if (context == nullptr) {
        platform::console::log("QVDrawBadge() failed");
        return;
    }
    context->save();
    context->scale(scale, scale);

    const QFont font = ui::specFont(QGuiApplication::font().family(), fontSize, QFont::Bold);
    // Image bounds relative to the baseline origin, y-up.
    const QRectF tight = QFontMetricsF(font).tightBoundingRect(text);
    // QFontMetricsF counts y downwards, so its bottom edge, negated, becomes the low edge: a top
    // of -9 and a bottom of 2 give a rectangle from -2 to 9.
    const QRectF bounds(tight.left(), -tight.bottom(), tight.width(), tight.height());

    const QSizeF size = QVBadgeSize(bounds, fontSize);
    const double w = size.width();
    const double h = size.height();
    const QPainterPath outline = QVCreateRoundedRectPath(kQVCornerTopLeft | kQVCornerTopRight | kQVCornerBottomRight |
                                                             kQVCornerBottomLeft,
                                                         12, QRectF(-w / 2, -h / 2, w, h));

    // A shadow set without a colour: black at a third.
    QVDrawWithShadow(*context, QPointF(0, -5 * scale), 4 * scale, QColor::fromRgbF(0, 0, 0, 1.0f / 3),
                     [&](QPainter& painter) { painter.fillPath(outline, fill); });

    // The shading is not extended: each gradient covers only the band its line spans.
    context->save();
    // The clip must end with the shading, hence the inner save: the outline stroked afterwards
    // needs its outer half, which the clip would cut off.
    context->setClipPath(outline, Qt::IntersectClip);
    const QRectF box = outline.boundingRect();
    QLinearGradient darken(QPointF(0, 0), QPointF(0, -h / 2));
    darken.setColorAt(0, QColor::fromRgbF(0, 0, 0, 0));
    darken.setColorAt(1, QColor::fromRgbF(0, 0, 0, 0.2f));
    context->fillRect(QRectF(box.left(), -h / 2, box.width(), h / 2), darken);
    QLinearGradient lighten(QPointF(0, 0), QPointF(0, h / 2));
    lighten.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.1f));
    lighten.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0.4f));
    context->fillRect(QRectF(box.left(), 0, box.width(), h / 2), lighten);
    context->restore();

    context->strokePath(outline, QPen(Qt::white, 2));

    // Puts the centre of the text's bounds on the pill's centre, to within half a unit because of
    // the rounding. Bounds from -2 to 9 have their centre at 3.5, so the baseline moves down by 4.
    context->translate(-std::round(bounds.center().x()), -std::round(bounds.center().y()));
    ui::drawTextLine(*context, QPointF(0, 0), text, font, Qt::white);
    context->restore();
}

// ---- Noise

namespace {

// Entries 0–15 and 248–255 are fixed; entries 16–247 are the generator
//   x₀ = 1, xₖ₊₁ = (1103515245·xₖ + 12345) mod 2³¹, entry 15 + k = (xₖ >> 16) & 255 for k = 1…232.
constexpr std::array<uint8_t, 256> kHash = {
    208, 34,  231, 213, 32,  248, 233, 56,  161, 78,  24,  140, 71,  48,  140, 254,  //
    198, 126, 129, 107, 75,  251, 226, 251, 84,  246, 189, 223, 124, 28,  225, 135,  //
    1,   191, 49,  222, 86,  114, 15,  71,  103, 102, 135, 89,  170, 136, 60,  89,   //
    234, 86,  19,  123, 210, 133, 161, 216, 60,  84,  85,  47,  55,  174, 101, 91,   //
    218, 2,   121, 152, 204, 227, 26,  118, 142, 95,  217, 153, 143, 31,  63,  54,   //
    238, 67,  120, 77,  13,  250, 190, 166, 218, 228, 134, 142, 220, 41,  109, 78,   //
    255, 86,  225, 112, 32,  251, 143, 177, 88,  5,   144, 197, 9,   220, 83,  205,  //
    170, 59,  72,  153, 82,  211, 82,  157, 6,   159, 234, 181, 194, 6,   19,  152,  //
    73,  178, 1,   30,  172, 50,  136, 49,  156, 82,  70,  149, 113, 54,  143, 87,   //
    246, 57,  29,  22,  250, 136, 116, 245, 152, 124, 23,  92,  65,  187, 109, 113,  //
    142, 15,  112, 89,  199, 1,   27,  47,  51,  61,  145, 192, 29,  165, 13,  13,   //
    171, 51,  141, 126, 94,  143, 62,  230, 104, 116, 166, 58,  177, 195, 147, 17,   //
    168, 100, 199, 219, 202, 224, 96,  225, 243, 191, 9,   0,   103, 162, 227, 37,   //
    160, 33,  49,  135, 213, 98,  197, 168, 79,  126, 46,  9,   107, 148, 159, 176,  //
    109, 169, 158, 90,  11,  70,  112, 128, 182, 207, 71,  12,  166, 165, 42,  216,  //
    172, 251, 160, 235, 183, 121, 36,  114, 209, 92,  222, 173, 21,  88,  102, 219,  //
};

// The lattice index of a coordinate, reduced modulo 256 before it becomes an int, and its fraction; a
// non-finite coordinate gives 0 and 0.
void splitCoordinate(float v, int& index, float& fraction) {
    if (!std::isfinite(v)) {
        index = 0;
        fraction = 0;
        return;
    }
    // The reduction is done in double because a large float would not fit an int. 300.25 gives
    // index 44 and fraction 0.25. Truncation goes towards zero, so -1.25 gives index -1 and
    // fraction -0.25, outside the 0..1 between lattice points.
    const double whole = std::trunc(static_cast<double>(v));
    index = static_cast<int>(std::fmod(whole, 256.0));
    fraction = v - static_cast<float>(whole);
}

}  // namespace

const std::array<uint8_t, 256>& QVNoiseHashTable() {
    return kHash;
}

int noise2(int x, int y) {
    // Unsigned arithmetic makes the mask work for negative coordinates, with -1 becoming 255, and
    // lets the addition below wrap instead of overflowing.
    const unsigned inner = kHash[static_cast<unsigned>(y) & 255u];
    return kHash[(static_cast<unsigned>(x) + inner) & 255u];
}

float lin_inter(float a, float b, float s) {
    return a + s * (b - a);
}

float smooth_inter(float a, float b, float s) {
    // The weight has zero slope at s = 0 and s = 1, so neighbouring cells meet without a crease.
    // At s = 0.25 it is 0.0625 × 2.5 = 0.15625.
    return a + s * s * (3 - 2 * s) * (b - a);
}

float noise2d(float x, float y) {
    int xi = 0;
    int yi = 0;
    float fx = 0;
    float fy = 0;
    splitCoordinate(x, xi, fx);
    splitCoordinate(y, yi, fy);
    const auto s = static_cast<float>(noise2(xi, yi));
    // The index lies within ±255, so adding 1 cannot overflow, and noise2 wraps 256 to 0, which
    // joins the last cell to the first.
    const auto t = static_cast<float>(noise2(xi + 1, yi));
    const auto u = static_cast<float>(noise2(xi, yi + 1));
    const auto v = static_cast<float>(noise2(xi + 1, yi + 1));
    const float low = smooth_inter(s, t, fx);
    const float high = smooth_inter(u, v, fx);
    return smooth_inter(low, high, fy);
}

float perlin2d(float x, float y, float freq, int depth) {
    if (depth <= 0) return std::numeric_limits<float>::quiet_NaN();  // 0 / 0
    float xa = x * freq;
    float ya = y * freq;
    float amplitude = 1;
    float fin = 0;
    float div = 0;
    for (int i = 0; i < depth; ++i) {
        // The divisor collects the same amplitudes as the sum. With depth 3 it is 256 × 1.75 =
        // 448, while the sum reaches at most 255 × 1.75 = 446.25 for non-negative coordinates,
        // just below 1 after the division.
        div += 256 * amplitude;
        fin += noise2d(xa, ya) * amplitude;
        amplitude /= 2;
        xa *= 2;
        ya *= 2;
    }
    return fin / div;
}

// ---- Box blur

namespace {

// How often each index of 0..n-1 occurs in the window first … first + d - 1 clamped into it: the first
// entry `below` times, the last `above` times, and each of from … to once (none when from > to).
struct ClampedWindow {
    uint64_t below = 0;
    uint64_t above = 0;
    int64_t from = 0;
    int64_t to = -1;
};

ClampedWindow clampedWindow(int64_t first, int64_t d, int64_t n) {
    const int64_t last = first + d - 1;
    // The counts add up to d. With first = -3, d = 7 and n = 2 the window ends at 3: below is 3,
    // above is 2, and indices 0 and 1 occur once more each.
    ClampedWindow window;
    if (first < 0) window.below = static_cast<uint64_t>(std::min(last, int64_t{-1}) - first + 1);
    if (last >= n) window.above = static_cast<uint64_t>(last - std::max(first, n) + 1);
    window.from = std::max(first, int64_t{0});
    window.to = std::min(last, n - 1);
    return window;
}

int64_t clampIndex(int64_t i, int64_t n) {
    return std::clamp<int64_t>(i, 0, n - 1);
}

// Running sums: vertical sums of bytes per column (below 255·d, 64 bits), then horizontal sums of those
// per row (below 255·d², in Sum).
template <class Sum>
void boxBlurRunning(const uint8_t* source, uint32_t* destination, int64_t width, int64_t height, int64_t d) {
    // The window at position p runs from p - half to p - half + d - 1: a side of 3 covers p - 1 to
    // p + 1, a side of 4 covers p - 2 to p + 1.
    const int64_t half = d / 2;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    // One sum for each byte of a row, over the rows of the current vertical window. Carrying it
    // from row to row keeps the work per pixel independent of d.
    std::vector<uint64_t> columns(rowBytes, 0);
    auto addRow = [&](int64_t row, uint64_t times) {
        const uint8_t* in = source + static_cast<std::size_t>(row) * rowBytes;
        for (std::size_t i = 0; i < rowBytes; ++i) columns[i] += times * in[i];
    };
    auto dropRow = [&](int64_t row) {
        const uint8_t* in = source + static_cast<std::size_t>(row) * rowBytes;
        for (std::size_t i = 0; i < rowBytes; ++i) columns[i] -= in[i];
    };
    const ClampedWindow rows = clampedWindow(-half, d, height);
    // Repeated edge rows are weighted in one pass, so the first window takes at most height + 2
    // passes even when d is far larger than the image.
    if (rows.below > 0) addRow(0, rows.below);
    if (rows.above > 0) addRow(height - 1, rows.above);
    for (int64_t r = rows.from; r <= rows.to; ++r) addRow(r, 1);

    const ClampedWindow cols = clampedWindow(-half, d, width);
    const Sum area = static_cast<Sum>(d) * static_cast<Sum>(d);
    for (int64_t y = 0; y < height; ++y) {
        Sum sums[4];
        for (std::size_t c = 0; c < 4; ++c) {
            sums[c] = static_cast<Sum>(cols.below) * columns[c] +
                      static_cast<Sum>(cols.above) * columns[static_cast<std::size_t>(width - 1) * 4 + c];
            for (int64_t x = cols.from; x <= cols.to; ++x) sums[c] += columns[static_cast<std::size_t>(x) * 4 + c];
        }
        uint32_t* out = destination + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (int64_t x = 0; x < width; ++x) {
            uint8_t pixel[4];
            for (std::size_t c = 0; c < 4; ++c) pixel[c] = static_cast<uint8_t>(sums[c] / area);
            std::memcpy(out + x, pixel, 4);
            // The sum moves one step right: the column just past the window enters and its first
            // one leaves. Clamping both keeps the edge weights right: with d = 3 at x = 0, column
            // 2 enters and column 0 leaves in place of -1.
            const std::size_t add = static_cast<std::size_t>(clampIndex(x - half + d, width)) * 4;
            const std::size_t drop = static_cast<std::size_t>(clampIndex(x - half, width)) * 4;
            for (std::size_t c = 0; c < 4; ++c) {
                sums[c] += columns[add + c];
                sums[c] -= columns[drop + c];
            }
        }
        // The vertical window slides the same way, but only once the whole row has used the old
        // column sums.
        if (y + 1 < height) {
            addRow(clampIndex(y - half + d, height), 1);
            dropRow(clampIndex(y - half, height));
        }
    }
}

}  // namespace

void boxBlurBitmap(const uint8_t* source, uint32_t* destination, int width, int height, int boxSide) {
    if (width <= 0 || height <= 0 || source == nullptr || destination == nullptr) return;
    const int64_t d = std::max(boxSide, 1);
    // 255·d² fits 64 bits up to d = 2²⁸.
    if (d <= (int64_t{1} << 28)) {
        // The bound is tight, as 255 × 2⁵⁶ is 2⁶⁴ - 2⁵⁶. A side near the int maximum of 2³¹ - 1
        // needs about 70 bits, hence the wider type in the other branch.
        boxBlurRunning<uint64_t>(source, destination, width, height, d);
    } else {
        boxBlurRunning<unsigned __int128>(source, destination, width, height, d);
    }
}

QImage QVGraphics::copyBoxBlurredImageFromImage(const QImage& image, int boxDim) const {
    if (image.isNull()) return {};
    // Averaging premultiplied values weights each colour by its alpha, so transparent pixels add
    // no colour. Four bytes a pixel also leave no padding between rows, as boxBlurBitmap requires.
    const QImage source = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    QImage blurred(source.size(), QImage::Format_RGBA8888_Premultiplied);
    if (source.isNull() || blurred.isNull()) return {};
    blurred.setDevicePixelRatio(source.devicePixelRatio());
    blurred.setColorSpace(source.colorSpace());
    boxBlurBitmap(source.constBits(), reinterpret_cast<uint32_t*>(blurred.bits()), source.width(), source.height(),
                  boxDim);
    return blurred;
}

// ---- Angular gradient

QImage QVCreateAngularGradientImage(bool flag, double width, double height, double ringWidth) {
    constexpr double kMaxSide = 16384;
    // A NaN makes each size comparison below false, so without this test it would reach the
    // conversion to int.
    if (!std::isfinite(width) || !std::isfinite(height)) return {};
    const double wFloor = std::floor(width);
    const double hFloor = std::floor(height);
    if (wFloor < 1 || hFloor < 1 || wFloor > kMaxSide || hFloor > kMaxSide) return {};
    const int w = static_cast<int>(wFloor);
    const int h = static_cast<int>(hFloor);
    const int cx = w / 2;
    const int cy = h / 2;

    QImage gradient(w, h, QImage::Format_Alpha8);
    if (gradient.isNull()) return {};
    constexpr double kTurn = 2 * std::numbers::pi;
    for (int r = 0; r < h; ++r) {
        uchar* row = gradient.scanLine(r);
        for (int c = 0; c < w; ++c) {
            // Rows grow downwards, so the angle starts to the right of the centre and turns
            // clockwise on screen. In a 4 × 4 image, row 3, column 2 is a quarter turn: 63 with
            // the flag (63.75 truncated), 191 without.
            double angle = std::atan2(static_cast<double>(r - cy), static_cast<double>(c - cx));
            if (angle < 0) angle += kTurn;
            const double t = std::clamp(angle / kTurn, 0.0, 1.0);
            row[c] = static_cast<uchar>((flag ? t : 1 - t) * 255);
        }
    }
    if (ringWidth == 0) return gradient;

    // The mask: opaque, then the two ellipses composited in; QPainter changes only what the shape covers.
    QImage mask(w, h, QImage::Format_ARGB32_Premultiplied);
    QImage composite = gradient.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (mask.isNull() || composite.isNull()) return {};
    mask.fill(QColor(0, 0, 0, 255));
    {
        QPainter painter(&mask);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 255));
        const QRectF bounds(0, 0, w, h);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOut);
        painter.drawEllipse(bounds.adjusted(1, 1, -1, -1));
        if (ringWidth < std::min(cx, cy)) {
            const double inset = ringWidth + 1;
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.drawEllipse(bounds.adjusted(inset, inset, -inset, -inset));
        }
    }
    {
        QPainter painter(&composite);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOut);
        painter.drawImage(QPointF(0, 0), mask);
    }
    for (int r = 0; r < h; ++r) {
        const auto* in = reinterpret_cast<const QRgb*>(composite.constScanLine(r));
        uchar* out = gradient.scanLine(r);
        // Only alpha is copied back, so both return paths give the same one-byte format.
        for (int c = 0; c < w; ++c) out[c] = static_cast<uchar>(qAlpha(in[c]));
    }
    return gradient;
}
