/*
 * Paints widgets or paint callbacks into transparent images and checks the result by single
 * pixels, bounds, pixel counts or a stored PNG. Images carry their device pixel ratio: callers
 * give logical sizes and points, and the helpers turn these into device pixels and back. The
 * golden comparison works on device pixels alone and either rewrites the stored file or compares
 * with it, leaving three images behind on a mismatch.
 */
#include "Render.hpp"

#include <QtGui/QPainter>
#include <QtWidgets/QWidget>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ui/YUp.hpp"

namespace twk::test {

namespace {

// Each side is rounded on its own: 33 logical pixels at ratio 1.5 are 49.5, so 50 device pixels.
// The fill is needed because a new QImage holds uninitialised pixels.
QImage blank(QSize logical, qreal dpr) {
    QImage image(QSize(static_cast<int>(std::lround(logical.width() * dpr)),
                       static_cast<int>(std::lround(logical.height() * dpr))),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    return image;
}

// The largest gap in one channel, not a sum: (10, 20, 30) against (12, 25, 30) with equal alpha
// gives 5.
int channelDistance(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b)),
                     std::abs(qAlpha(a) - qAlpha(b))});
}

}  // namespace

QImage renderWidget(QWidget& widget, QSize logical, qreal dpr) {
    QImage image = blank(logical, dpr);
    widget.resize(logical);
    // DrawChildren without DrawWindowBackground leaves the window background out, so what the
    // widget does not paint itself stays transparent and opaqueBounds can find its shape.
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

QImage renderPaint(const std::function<void(QPainter&)>& paint, QSize logical, qreal dpr, bool yUp) {
    QImage image = blank(logical, dpr);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (yUp) {
        // The flip must outlive the paint call, and its scope closes while the painter is still
        // active.
        ui::YUp flip(painter, logical.height());
        paint(painter);
    } else {
        paint(painter);
    }
    // The painter has to let go of the image before the image is returned.
    painter.end();
    return image;
}

QColor probe(const QImage& image, QPointF logical) {
    const qreal dpr = image.devicePixelRatio();
    // Rounds down rather than toward zero: 10.5 at ratio 2 reads column 21, and -0.2 at ratio 1
    // becomes -1, which the check below rejects instead of reading column 0.
    const int x = static_cast<int>(std::floor(logical.x() * dpr));
    const int y = static_cast<int>(std::floor(logical.y() * dpr));
    if (!image.valid(x, y)) {
        ADD_FAILURE() << "probe outside the image at (" << logical.x() << ", " << logical.y() << ")";
        return {};
    }
    // Premultiplied storage rounds faint colours, so they come back slightly changed: red 200 at
    // alpha 10 is stored as 8 and read as 204. Compare such colours with a tolerance to match.
    return QColor::fromRgba(qUnpremultiply(image.convertToFormat(QImage::Format_ARGB32_Premultiplied).pixel(x, y)));
}

// In an image 20 logical pixels high at ratio 1, y = 0 becomes 19.999999 and reads row 19, the
// bottom one; without the small subtraction it would be row 20, outside the image. A y equal to
// the height falls just above the top and fails the test.
QColor probeYUp(const QImage& image, QPointF logical) {
    const qreal height = image.height() / image.devicePixelRatio();
    // The pixel whose y-up square holds the point.
    return probe(image, QPointF(logical.x(), height - logical.y() - 1e-6));
}

std::string colorName(const QColor& color) {
    return fmt::format("#{:02x}{:02x}{:02x}{:02x}", color.red(), color.green(), color.blue(), color.alpha());
}

void expectColorNear(const QColor& actual, const QColor& expected, int tolerance, const std::string& where) {
    const int d = std::max({std::abs(actual.red() - expected.red()), std::abs(actual.green() - expected.green()),
                            std::abs(actual.blue() - expected.blue()), std::abs(actual.alpha() - expected.alpha())});
    EXPECT_LE(d, tolerance) << (where.empty() ? std::string() : "at " + where + ": ") << "got " << colorName(actual)
                            << ", expected " << colorName(expected);
}

QRect opaqueBounds(const QImage& source, int alphaThreshold) {
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    // The bounds start inside out, so the first pixel that counts sets all four. If none does,
    // right stays -1 and the result is an empty rectangle.
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(row[x]) < alphaThreshold) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (right < 0) return {};
    const qreal dpr = source.devicePixelRatio();
    const int l = static_cast<int>(std::floor(left / dpr)), t = static_cast<int>(std::floor(top / dpr));
    // The far edges lie one past the last pixel and round outward. At ratio 2, columns 3 to 6 give
    // left floor(1.5) = 1 and right ceil(3.5) = 4, a width of 3.
    const int r = static_cast<int>(std::ceil((right + 1) / dpr)), b = static_cast<int>(std::ceil((bottom + 1) / dpr));
    return QRect(l, t, r - l, b - t);
}

// Counts device pixels, so the same drawing at ratio 2 gives about four times as many. The
// predicate sees colours that are not premultiplied.
int countPixels(const QImage& source, const std::function<bool(QColor)>& predicate) {
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) count += predicate(QColor::fromRgba(row[x])) ? 1 : 0;
    }
    return count;
}

QImage mirroredHorizontally(const QImage& image) {
    QImage mirrored = image.mirrored(true, false);
    // Probes of the copy scale by its ratio, so it has to equal the source's.
    mirrored.setDevicePixelRatio(image.devicePixelRatio());
    return mirrored;
}

bool updateGoldensRequested() {
    static const bool requested = [] {
        const char* value = std::getenv("TWK_UPDATE_GOLDENS");
        return value != nullptr && std::string(value) == "1";
    }();
    return requested;
}

void expectMatchesGolden(const QImage& source, const std::string& name, const GoldenOptions& options) {
    const std::filesystem::path golden = options.sourceRoot / "tests" / options.area / "goldens" / (name + ".png");
    const QImage actual = source.convertToFormat(QImage::Format_ARGB32);
    if (options.refresh) {
        std::error_code ec;
        std::filesystem::create_directories(golden.parent_path(), ec);
        if (!actual.save(QString::fromStdString(golden.string()), "PNG")) {
            ADD_FAILURE() << "cannot write " << golden;
            return;
        }
        // GTEST_SKIP returns from this function only. The calling test goes on, so one run can
        // write several goldens.
        GTEST_SKIP() << "golden written: " << golden.string();
    }
    QImage expected;
    if (!expected.load(QString::fromStdString(golden.string()))) {
        ADD_FAILURE() << "golden " << golden << " is missing; make it with TWK_UPDATE_GOLDENS=1 ctest --preset ci -R '"
                      << ::testing::UnitTest::GetInstance()->current_test_info()->name() << "'";
        return;
    }
    expected = expected.convertToFormat(QImage::Format_ARGB32);
    // The loop below walks both images with the coordinates of the actual one, so the sizes must
    // agree first.
    if (expected.size() != actual.size()) {
        ADD_FAILURE() << "golden " << name << " is " << expected.width() << "x" << expected.height() << ", image is "
                      << actual.width() << "x" << actual.height();
        return;
    }
    QImage diff(actual.size(), QImage::Format_ARGB32);
    diff.fill(Qt::white);
    long off = 0;
    for (int y = 0; y < actual.height(); ++y) {
        for (int x = 0; x < actual.width(); ++x) {
            if (channelDistance(actual.pixel(x, y), expected.pixel(x, y)) > 3) {
                ++off;
                diff.setPixel(x, y, qRgb(255, 0, 0));
            }
        }
    }
    const long total = static_cast<long>(actual.width()) * actual.height();
    // The 0.5 % limit in whole numbers: of 20000 pixels, 100 may be off (100000 <= 100000), while
    // 101 fail.
    if (off * 1000 <= total * 5) return;
    std::error_code ec;
    std::filesystem::create_directories(options.artifactsDir, ec);
    const auto artifact = [&](const char* kind) { return options.artifactsDir / (name + "." + kind + ".png"); };
    actual.save(QString::fromStdString(artifact("actual").string()), "PNG");
    expected.save(QString::fromStdString(artifact("expected").string()), "PNG");
    diff.save(QString::fromStdString(artifact("diff").string()), "PNG");
    ADD_FAILURE() << "image differs from golden " << golden.string() << " in " << off << " of " << total
                  << " pixels; see " << artifact("actual").string() << ", " << artifact("expected").string() << ", "
                  << artifact("diff").string();
}

}  // namespace twk::test
