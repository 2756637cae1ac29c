#pragma once

// Offscreen rendering, pixel probes and golden images.
#include <gtest/gtest.h>

#include <QtCore/QPointF>
#include <QtCore/QRect>
#include <QtCore/QSize>
#include <QtGui/QColor>
#include <QtGui/QImage>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

class QPainter;
class QWidget;

namespace twk::test {

// Transparent ARGB32 premultiplied image of logical size × dpr, with its pixel ratio set.
QImage renderWidget(QWidget& widget, QSize logical, qreal dpr = 1);
// Antialiased; with yUp the painter is flipped by ui::YUp first.
QImage renderPaint(const std::function<void(QPainter&)>& paint, QSize logical, qreal dpr = 1, bool yUp = false);

// The colour at a logical point (device pixels = logical × ratio, rounded down), unpremultiplied.
QColor probe(const QImage& image, QPointF logical);
// The same for a y-up point.
QColor probeYUp(const QImage& image, QPointF logical);
// Each of the four channels within tolerance.
void expectColorNear(const QColor& actual, const QColor& expected, int tolerance = 2, const std::string& where = {});
// Bounds of the pixels with alpha >= threshold, in logical pixels.
QRect opaqueBounds(const QImage& image, int alphaThreshold = 128);
int countPixels(const QImage& image, const std::function<bool(QColor)>& predicate);
QImage mirroredHorizontally(const QImage& image);
std::string colorName(const QColor& color);  // #rrggbbaa

struct GoldenOptions {
    bool refresh = false;                 // write the golden instead of comparing, and skip
    std::filesystem::path sourceRoot;     // the source tree
    std::string area;                     // tests/<area>/goldens
    std::filesystem::path artifactsDir;   // where a failure writes its images
};

// Passes when at most 0.5 % of the pixels differ by more than 3 in a channel; sizes must match.
void expectMatchesGolden(const QImage& image, const std::string& name, const GoldenOptions& options);

// TWK_UPDATE_GOLDENS=1, read once, refreshes.
bool updateGoldensRequested();

}  // namespace twk::test

#if defined(TWK_SOURCE_DIR) && defined(TWK_TEST_ARTIFACTS_DIR) && defined(TWK_TEST_AREA)
namespace twk::test {
inline void expectMatchesGolden(const QImage& image, const std::string& name) {
    expectMatchesGolden(image, name,
                        GoldenOptions{updateGoldensRequested(), TWK_SOURCE_DIR, TWK_TEST_AREA, TWK_TEST_ARTIFACTS_DIR});
}
}  // namespace twk::test
#endif
