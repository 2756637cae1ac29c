// Vector icons: page geometry, placement, orientation, tinting, page numbers, rasterising, the cache,
// concurrent use, the view and button clients, and every vendored flag.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QWidget>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "QVPDF.hpp"
#include "Render.hpp"
#include "UiTest.hpp"
#include "core/TWKCountry.hpp"
#include "platform/dispatch.hpp"
#include "platform/paths.hpp"
#include "test_files.hpp"
#include "ui/Bundle.hpp"
#include "ui/YUp.hpp"

namespace {

namespace fs = std::filesystem;
using twk::test::expectColorNear;
using twk::test::opaqueBounds;
using twk::test::probe;
using twk::test::renderPaint;
using twk::test::UiTest;

const QColor kRed(255, 0, 0);
const QColor kBlue(0, 0, 255);
const QColor kGreen(0, 255, 0);
// Device pixel ratios. The drawing tests run at both, with expected positions given in points, so
// the same numbers hold for each.
const std::vector<qreal> kRatios = {1, 2};

// 20 × 10, blue with a 5 × 5 red marker at the visual top-left; `origin` shifts the view box and the
// drawing together.
std::string boxSvg(int origin = 0, const char* fill = "#0000ff") {
    // The marker comes second because SVG paints in document order; the full-size rectangle would
    // otherwise cover it.
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"10\" viewBox=\"" +
           std::to_string(origin) + " " + std::to_string(origin) + " 20 10\"><rect x=\"" + std::to_string(origin) +
           "\" y=\"" + std::to_string(origin) + "\" width=\"20\" height=\"10\" fill=\"" + fill + "\"/><rect x=\"" +
           std::to_string(origin) + "\" y=\"" + std::to_string(origin) +
           "\" width=\"5\" height=\"5\" fill=\"#ff0000\"/></svg>";
}

// The raster twin of boxSvg(): 40 × 20 pixels at two pixels per point, so the 10 × 10 pixel marker
// is also 5 × 5 points.
void writeBoxPng(const fs::path& file) {
    QImage image(40, 20, QImage::Format_ARGB32);
    image.fill(kBlue);
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 10; ++x) image.setPixelColor(x, y, kRed);
    }
    ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
}

// The bundle root of the fixtures, in force for the fixture's lifetime.
class PdfTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // The cache belongs to the process and is keyed by name, not by directory. Without this,
        // "box" could return a document from an earlier test's folder.
        QVPDF::emptyCache();
        const fs::path root = dir_.path();
        fs::create_directories(root / "png");
        fs::create_directories(root / "flags");
        twk::test::put(root / "box.svg", boxSvg());
        twk::test::put(root / "box-offset.svg", boxSvg(5));
        writeBoxPng(root / "png" / "box@2x.png");
        // Has no width or height, so its 2:1 size has to come from the view box.
        twk::test::put(root / "wide.svg",
                       "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 50\">"
                       "<rect width=\"100\" height=\"50\" fill=\"#00ff00\"/></svg>");
        twk::test::put(root / "broken.svg", "this is not XML <<<");
        // The same name in two places with different fills, green here and yellow under flags, so
        // a mix-up shows in the colour.
        twk::test::put(root / "de.svg", boxSvg(0, "#00ff00"));
        twk::test::put(root / "flags" / "de.svg", boxSvg(0, "#ffff00"));
        // Comes last, so that the fixtures are complete before lookups are directed to this
        // folder.
        scope_.emplace(root);
    }
    void TearDown() override {
        // The bundle root is put back first, then the documents loaded from the temporary folder
        // are dropped, so neither reaches the next test.
        scope_.reset();
        QVPDF::emptyCache();
        UiTest::TearDown();
    }

    // The last argument asks for the document to be stored, so repeated calls within a test return
    // one object.
    std::shared_ptr<QVPDF> box() { return QVPDF::pdfNamed("box", std::nullopt, true); }
    std::shared_ptr<QVPDF> boxPng() { return QVPDF::pdfNamed("box", "png", true); }
    const fs::path& root() const { return dir_.path(); }

private:
    // Declared before scope_, so the folder outlives the root override that points into it.
    twk::test::TempDir dir_{"qvpdf"};
    std::optional<ui::Bundle::ScopedRoot> scope_;
};

std::string where(const char* what, qreal dpr) { return std::string(what) + " at ratio " + std::to_string(dpr); }

// Each pixel's alpha.
std::vector<int> alphas(const QImage& image) {
    std::vector<int> out;
    // A fixed format gives one meaning to each pixel read. The values are listed row by row, so
    // (x, y) is found at y * width + x.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) out.push_back(qAlpha(argb.pixel(x, y)));
    }
    return out;
}

// For a reviewer's eye: build/<preset>/test-artifacts/<name>.
void saveArtifact(const QImage& image, const std::string& name) {
    fs::create_directories(TWK_TEST_ARTIFACTS_DIR);
    EXPECT_TRUE(image.save(QString::fromStdString((fs::path(TWK_TEST_ARTIFACTS_DIR) / name).string())));
}

// Counts pixels with any opacity at all; 0 therefore means that nothing was drawn on the
// transparent background.
int paintedPixels(const QImage& image) {
    return twk::test::countPixels(image, [](QColor c) { return c.alpha() > 0; });
}

// ---- Geometry

TEST(QVPDFGeometry, FitFillNaturalAndIntegralBox) {
    struct Row {
        QRectF crop;
        int32_t mode;
        QRectF box;
        double s, dx, dy;
    };
    // The target is 40 × 40. Mode 0 takes the smaller ratio, 40 / 20 = 2, and centres the 20-unit
    // height with dy = 10. Mode 1 takes the larger, 4, so the 80-unit width overhangs by 20 on
    // each side. Mode 7 keeps scale 1 and centres both ways: 10 and 15. The last two rows show
    // fractional crops growing outwards to whole units: 5.25 to 24.75 becomes 5 to 25.
    const std::vector<Row> rows = {
        {{0, 0, 20, 10}, 0, {0, 0, 20, 10}, 2, 0, 10},
        {{0, 0, 20, 10}, 1, {0, 0, 20, 10}, 4, -20, 0},
        {{0, 0, 20, 10}, 7, {0, 0, 20, 10}, 1, 10, 15},
        {{0.5, 0, 19, 10}, 0, {0, 0, 20, 10}, 2, 0, 10},
        {{5.25, 5, 19.5, 9.5}, 0, {5, 5, 20, 10}, 2, 0, 10},
    };
    for (const Row& row : rows) {
        const QVPageGeometry g = QVPDF::pageGeometry(row.crop, QSizeF(40, 40), row.mode);
        EXPECT_EQ(g.box, row.box) << "mode " << row.mode;
        EXPECT_DOUBLE_EQ(g.s, row.s) << "mode " << row.mode;
        EXPECT_DOUBLE_EQ(g.dx, row.dx) << "mode " << row.mode;
        EXPECT_DOUBLE_EQ(g.dy, row.dy) << "mode " << row.mode;
    }
    // An empty box scales to nothing instead of dividing by zero.
    EXPECT_EQ(QVPDF::pageGeometry(QRectF(0, 0, 0, 10), QSizeF(40, 40), 0).s, 0);
}

// ---- Placement

using QVPDFPlacement = PdfTest;

TEST_F(QVPDFPlacement, ColourSpaceOperationFitsFillsAndCentresUpright) {
    struct Row {
        int32_t mode;
        QRect bounds;  // y-down
    };
    // The bounds follow from the geometry above. In mode 1 the page is 80 wide and the image cuts
    // it to 40.
    const std::vector<Row> rows = {{0, {0, 10, 40, 20}}, {1, {0, 0, 40, 40}}, {7, {10, 15, 20, 10}}};
    // The vector and raster forms must land in the same place, so both go through the same rows.
    for (const auto& [label, pdf] : {std::pair{"svg", box()}, std::pair{"png", boxPng()}}) {
        ASSERT_TRUE(pdf) << label;
        for (const qreal dpr : kRatios) {
            for (const Row& row : rows) {
                const QImage image = renderPaint(
                    [&](QPainter& p) { pdf->drawPageNumber(1, QRectF(0, 0, 40, 40), std::nullopt, std::nullopt, &p, row.mode); },
                    QSize(40, 40), dpr, true);
                EXPECT_EQ(opaqueBounds(image), row.bounds) << where(label, dpr) << " mode " << row.mode;
                // At scale 2 the marker covers (0, 10) to (10, 20). Red near the top-left and blue
                // in the opposite corner rule out a page that is upside down or mirrored.
                if (row.mode == 0) {
                    expectColorNear(probe(image, {2, 12}), kRed, 2, where(label, dpr) + " marker");
                    expectColorNear(probe(image, {38, 28}), kBlue, 2, where(label, dpr) + " far corner");
                }
            }
        }
    }
}

TEST_F(QVPDFPlacement, CropBoxOriginIsMappedToTheRectangle) {
    const auto plain = box();
    const auto offset = QVPDF::pdfNamed("box-offset", std::nullopt, true);
    ASSERT_TRUE(plain && offset);
    // The box keeps its own origin, and the drawing has to subtract it; otherwise the page would
    // be shifted by 5 units times the scale.
    EXPECT_EQ(offset->cropBoxForPage(1), QRectF(5, 5, 20, 10));
    for (const qreal dpr : kRatios) {
        const auto draw = [&](const std::shared_ptr<QVPDF>& pdf) {
            return renderPaint(
                [&](QPainter& p) { pdf->drawPageNumber(1, QRectF(0, 0, 40, 40), std::nullopt, std::nullopt, &p, 0); },
                QSize(40, 40), dpr, true);
        };
        const QImage a = draw(plain).convertToFormat(QImage::Format_ARGB32);
        const QImage b = draw(offset).convertToFormat(QImage::Format_ARGB32);
        // Counts the pixels where some channel differs by more than 2, which leaves room for
        // rounding in the antialiased edges.
        int off = 0;
        for (int y = 0; y < a.height(); ++y) {
            for (int x = 0; x < a.width(); ++x) {
                const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
                off += std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                 std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))}) > 2;
            }
        }
        EXPECT_EQ(off, 0) << "ratio " << dpr;
    }
}

// ---- Orientation

using QVPDFOrientation = PdfTest;

// The page is centred, so its bounds are the same whichever way up it is drawn, and the marker
// alone shows the orientation. Over a y-up painter the page is upright as it is; over a plain one
// the flipped argument has to turn it, and without that it comes out upside down.
TEST_F(QVPDFOrientation, ScaleFactorOperationFlipsForPlainPainters) {
    struct Row {
        const char* label;
        bool yUp;
        bool flipped;
        QPointF marker;  // y-down
    };
    const std::vector<Row> rows = {
        {"y-up unflipped", true, false, {2, 12}},
        {"plain flipped", false, true, {2, 12}},
        {"plain unflipped", false, false, {2, 28}},
    };
    const auto pdf = box();
    ASSERT_TRUE(pdf);
    for (const qreal dpr : kRatios) {
        for (const Row& row : rows) {
            const QImage image = renderPaint(
                [&](QPainter& p) { pdf->drawPageNumber(1, QRectF(0, 0, 40, 40), std::nullopt, &p, 1.0, 0, row.flipped); },
                QSize(40, 40), dpr, row.yUp);
            EXPECT_EQ(opaqueBounds(image), QRect(0, 10, 40, 20)) << where(row.label, dpr);
            expectColorNear(probe(image, row.marker), kRed, 2, where(row.label, dpr));
            // The mirror position, 40 - 12 = 28 or the reverse, must be blue, so a marker colour
            // spread over the whole page would fail.
            const QPointF other(row.marker.x(), row.marker.y() == 12 ? 28 : 12);
            expectColorNear(probe(image, other), kBlue, 2, where(row.label, dpr));
        }
    }
}

// ---- Tint

using QVPDFTint = PdfTest;

// Every painted pixel is pure green and its alpha is that of the untinted fitted drawing.
void expectTintMatches(const QImage& tinted, const QImage& plain, const std::string& label) {
    // In premultiplied form pure green at alpha a is stored as (0, a, 0, a), so green has to equal
    // alpha, give or take one for rounding.
    const QImage t = tinted.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    int wrongColour = 0, wrongAlpha = 0, painted = 0;
    // Both images must have the same size, since this list is indexed with the tinted image's
    // width.
    const std::vector<int> a = alphas(plain);
    for (int y = 0; y < t.height(); ++y) {
        for (int x = 0; x < t.width(); ++x) {
            const QRgb px = t.pixel(x, y);
            if (qAlpha(px) > 0) {
                ++painted;
                wrongColour += (qRed(px) != 0 || qBlue(px) != 0 || std::abs(qGreen(px) - qAlpha(px)) > 1) ? 1 : 0;
            }
            wrongAlpha += std::abs(qAlpha(px) - a[static_cast<size_t>(y * t.width() + x)]) > 3 ? 1 : 0;
        }
    }
    // Without this, an empty tinted image would pass the colour check, having no pixels to be
    // wrong.
    EXPECT_GT(painted, 0) << label;
    EXPECT_EQ(wrongColour, 0) << label;
    EXPECT_EQ(wrongAlpha, 0) << label;
}

TEST_F(QVPDFTint, ColourSpaceOperationIsFittedAndFollowsAnyTransform) {
    struct Row {
        const char* label;
        bool yUp;
        std::function<void(QPainter&)> transform;
    };
    // The mirrored and rotated transforms map the 40 × 40 square onto itself, so the drawing stays
    // inside the image. Rotation swaps the page's width and height on screen, which a mask placed
    // without regard to the transform would get wrong.
    const std::vector<Row> rows = {
        {"y-up", true, [](QPainter&) {}},
        {"plain", false, [](QPainter&) {}},
        {"mirrored", false,
         [](QPainter& p) {
             p.translate(40, 0);
             p.scale(-1, 1);
         }},
        {"rotated", false,
         [](QPainter& p) {
             p.translate(40, 0);
             p.rotate(90);
         }},
    };
    const auto pdf = box();
    ASSERT_TRUE(pdf);
    for (const qreal dpr : kRatios) {
        for (const Row& row : rows) {
            const auto draw = [&](std::optional<QColor> tint, int32_t mode) {
                return renderPaint(
                    [&](QPainter& p) {
                        row.transform(p);
                        pdf->drawPageNumber(1, QRectF(0, 0, 40, 40), tint, std::nullopt, &p, mode);
                    },
                    QSize(40, 40), dpr, row.yUp);
            };
            // The two modes differ on purpose. A tinted page is fitted even when mode 1 is asked
            // for, so its counterpart is the untinted page in mode 0.
            const QImage tinted = draw(kGreen, 1);
            const QImage plain = draw(std::nullopt, 0);
            // The bounds are fixed for the untransformed rows; the others are checked through the
            // pixel comparison alone.
            if (std::string(row.label) == "y-up" || std::string(row.label) == "plain") {
                EXPECT_EQ(opaqueBounds(tinted), QRect(0, 10, 40, 20)) << where(row.label, dpr);
            }
            expectTintMatches(tinted, plain, where(row.label, dpr));
        }
    }
}

TEST_F(QVPDFTint, ScaleFactorOperationScalesInsideItsMask) {
    const auto pdf = box();
    ASSERT_TRUE(pdf);
    // Off the image's origin and smaller than the image, so a mask placed at (0, 0) or spilling
    // over the rectangle would be noticed.
    const QRectF rect(10, 10, 20, 20);
    for (const qreal dpr : kRatios) {
        const auto draw = [&](std::optional<QColor> tint, double factor) {
            return renderPaint([&](QPainter& p) { pdf->drawPageNumber(1, rect, tint, &p, factor, 0, false); },
                               QSize(40, 40), dpr, true);
        };
        // Factor 2: the 40 × 40 mask covers the rectangle, the fitted page inside it.
        const QImage twice = draw(kGreen, 2);
        // The 20 × 10 page fits the 20 × 20 rectangle at scale 1 and is centred with 5 units above
        // and below: y runs from 15 to 25.
        EXPECT_EQ(opaqueBounds(twice), QRect(10, 15, 20, 10)) << "ratio " << dpr;
        expectTintMatches(twice, draw(std::nullopt, 2), where("factor 2", dpr));
        // Factor 0.5: a quarter of the rectangle, at its (y-up) origin.
        const QImage half = draw(kGreen, 0.5);
        // In y-up terms the quarter is the lower left one, which becomes y = 40 - 20 = 20 when
        // counted from the top.
        const QRect quarter = ui::toYDown(QRectF(10, 10, 10, 10), 40).toRect();
        EXPECT_GT(paintedPixels(half), 0) << "ratio " << dpr;
        // (the 20-pixel mask is scaled up at ratio 2, so its edge pixels bleed a little)
        EXPECT_TRUE(quarter.contains(opaqueBounds(half))) << "ratio " << dpr;
        // Factor 0: nothing.
        EXPECT_EQ(paintedPixels(draw(kGreen, 0)), 0) << "ratio " << dpr;
    }
    // None of these factors is an error, not even 0, so nothing may be logged.
    EXPECT_TRUE(console().lines().empty());
}

TEST_F(QVPDFTint, EmptyAndAbsurdMasksDrawNothing) {
    const auto pdf = box();
    ASSERT_TRUE(pdf);
    // A 1 × 1 rectangle at scale 0.4 makes a mask of 0 × 0 pixels.
    const QImage tiny = renderPaint(
        [&](QPainter& p) {
            p.scale(0.4, 0.4);
            pdf->drawPageNumber(1, QRectF(0, 0, 1, 1), kGreen, std::nullopt, &p, 0);
            // The other operation takes its scale from the factor: 0.9 × 0.4 = 0.36 is again less
            // than half a pixel.
            pdf->drawPageNumber(1, QRectF(0, 0, 0.9, 0.9), kGreen, &p, 0.4, 0, true);
        },
        QSize(10, 10));
    EXPECT_EQ(paintedPixels(tiny), 0);
    EXPECT_TRUE(console().lines().empty());

    const QRectF huge(0, 0, 40000, 40000);
    const QImage none = renderPaint(
        [&](QPainter& p) {
            pdf->drawPageNumber(1, huge, kGreen, std::nullopt, &p, 0);
            // 10,000 × 4 gives the same 40,000 pixels a side as the call above, so both are
            // refused before drawing and log the same line.
            pdf->drawPageNumber(1, QRectF(0, 0, 10000, 10000), kGreen, &p, 4.0, 0, true);
        },
        QSize(10, 10));
    EXPECT_EQ(paintedPixels(none), 0);
    EXPECT_EQ(console().lines(),
              (std::vector<std::string>{"QVPDF mask too large: 40000×40000", "QVPDF mask too large: 40000×40000"}));
}

// ---- Page numbers and contexts

using QVPDFPages = PdfTest;

TEST_F(QVPDFPages, PageNumbersAndMissingContexts) {
    const auto pdf = box();
    ASSERT_TRUE(pdf);
    EXPECT_EQ(pdf->numberOfPages(), 1);
    EXPECT_TRUE(pdf->page(1));
    EXPECT_FALSE(pdf->page(0));
    EXPECT_FALSE(pdf->page(2));
    const QRectF rect(0, 0, 40, 40);
    const auto colourSpace = [&](int64_t page) {
        return renderPaint([&](QPainter& p) { pdf->drawPageNumber(page, rect, std::nullopt, std::nullopt, &p, 0); },
                           QSize(40, 40), 1, true);
    };
    const auto scaleFactor = [&](int64_t page) {
        return renderPaint([&](QPainter& p) { pdf->drawPageNumber(page, rect, std::nullopt, &p, 1.0, 0, false); },
                           QSize(40, 40), 1, true);
    };
    // This operation draws page 0 as page 1 without complaint, but reports page 2, which does not
    // exist.
    EXPECT_EQ(opaqueBounds(colourSpace(0)), QRect(0, 10, 40, 20));
    EXPECT_TRUE(console().lines().empty());
    EXPECT_EQ(paintedPixels(colourSpace(2)), 0);
    EXPECT_EQ(console().lines(), std::vector<std::string>{"PDF error for " + pdf->description()});
    EXPECT_TRUE(pdf->description().starts_with("<QVPDF: 0x"));
    EXPECT_TRUE(pdf->description().ends_with("> " + (root() / "box.svg").string()));
    console().clear();
    // The scale-factor operation differs in both respects: page 0 has no fallback, and an absent
    // page is passed over silently.
    EXPECT_EQ(paintedPixels(scaleFactor(0)), 0);
    EXPECT_EQ(paintedPixels(scaleFactor(2)), 0);
    EXPECT_TRUE(console().lines().empty());

    // With no painter given and none current, each operation gives up and logs its own message.
    pdf->drawPageNumber(1, rect, std::nullopt, std::nullopt, nullptr, 0);
    pdf->drawPageNumber(1, rect, std::nullopt, nullptr, 1.0, 0, true);
    EXPECT_EQ(console().lines(), (std::vector<std::string>{"Tried to draw QVPDF page with no context",
                                                           "ERR: null cxt in " + pdf->description()}));
    console().clear();

    for (const bool tinted : {false, true}) {
        const std::optional<QColor> tint = tinted ? std::optional<QColor>(kGreen) : std::nullopt;
        const QImage current = renderPaint(
            [&](QPainter& p) {
                // A null painter argument falls back to the one made current in this scope, so the
                // page appears as if the painter had been passed.
                ui::CurrentPainter scope(p);
                pdf->drawPageNumber(1, rect, tint, std::nullopt, nullptr, 0);
            },
            QSize(40, 40), 1, true);
        EXPECT_EQ(opaqueBounds(current), QRect(0, 10, 40, 20)) << "tinted " << tinted;
        const QImage currentScaled = renderPaint(
            [&](QPainter& p) {
                ui::CurrentPainter scope(p);
                // The rectangle is 40 × 40 at factor 1, so this operation places the page exactly
                // where the other one does, tinted or not.
                pdf->drawPageNumber(1, rect, tint, nullptr, 1.0, 0, false);
            },
            QSize(40, 40), 1, true);
        EXPECT_EQ(opaqueBounds(currentScaled), QRect(0, 10, 40, 20)) << "tinted " << tinted;
    }
    EXPECT_TRUE(console().lines().empty());
}

// ---- Rasterising

using QVPDFRasterise = PdfTest;

TEST_F(QVPDFRasterise, SizesCoverTheTargetWithThePagesAspect) {
    const auto wide = QVPDF::pdfNamed("wide", std::nullopt, true);
    ASSERT_TRUE(wide);
    struct Row {
        QSizeF target;
        QSize image;
    };
    // The page is 2:1, and the image must cover the target without distortion. For 30 × 30 the
    // height decides and gives 60 × 30; for 90 × 30 the width decides and gives 90 × 45.
    for (const Row& row : {Row{{30, 30}, {60, 30}}, Row{{90, 30}, {90, 45}}}) {
        QSizeF actual;
        const QImage image = wide->createCGImageForPage(1, row.target, &actual);
        EXPECT_EQ(image.size(), row.image);
        EXPECT_EQ(actual, QSizeF(row.image));
        EXPECT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);
        // The page fills the image to its edges, with no transparent border from rounding.
        EXPECT_EQ(opaqueBounds(image), QRect(QPoint(0, 0), row.image));
        EXPECT_EQ(wide->rasterizedNSImageForPage(1, row.target).size(), row.image);
    }
    EXPECT_TRUE(console().lines().empty());
    // A target without width yields a null image and one log line, while a page that does not
    // exist yields a null image silently.
    EXPECT_TRUE(wide->createCGImageForPage(1, QSizeF(0, 30)).isNull());
    EXPECT_EQ(console().lines(), std::vector<std::string>{"Bailing on CG image creation to avert divide-by-zero"});
    console().clear();
    EXPECT_TRUE(wide->createCGImageForPage(2, QSizeF(30, 30)).isNull());
    EXPECT_TRUE(console().lines().empty());

    for (const auto& pdf : {box(), boxPng()}) {
        const QImage image = pdf->createCGImageForPage(1, QSizeF(40, 20));
        ASSERT_EQ(image.size(), QSize(40, 20));
        expectColorNear(probe(image, {2, 2}), kRed);
        expectColorNear(probe(image, {38, 18}), kBlue);
        // The bottom-left probe is what exposes a vertical flip: an upside-down page would be red
        // here.
        expectColorNear(probe(image, {2, 18}), kBlue);
    }
}

// ---- Cache

using QVPDFCache = PdfTest;

TEST_F(QVPDFCache, LookUpStoreAndEvict) {
    // Not found: nothing cached, so the file is found once it exists.
    EXPECT_FALSE(QVPDF::pdfNamed("later", std::nullopt, true));
    twk::test::put(root() / "later.svg", boxSvg());
    const auto later = QVPDF::pdfNamed("later", std::nullopt, true);
    ASSERT_TRUE(later);

    // Cached keys win whatever the flag says; uncached requests make new objects.
    EXPECT_EQ(QVPDF::pdfNamed("later", std::nullopt, false), later);
    const auto uncached = QVPDF::pdfNamed("wide", std::nullopt, false);
    ASSERT_TRUE(uncached);
    // The first uncached object is still held, so the second cannot reuse its address and the
    // comparison is a real one.
    EXPECT_NE(QVPDF::pdfNamed("wide", std::nullopt, false), uncached);
    EXPECT_FALSE(QVPDF::removeFromCache(uncached));

    // "de" and "flags/de" are two keys and two documents.
    const auto root = QVPDF::pdfNamed("de", std::nullopt, true);
    const auto flag = QVPDF::pdfNamed("de", "flags", true);
    ASSERT_TRUE(root && flag);
    EXPECT_NE(root, flag);
    const auto centre = [](const std::shared_ptr<QVPDF>& pdf) {
        return probe(renderPaint([&](QPainter& p) { pdf->drawPageNumber(1, QRectF(0, 0, 40, 40), std::nullopt, std::nullopt, &p, 0); },
                                 QSize(40, 40), 1, true),
                     {30, 20});
    };
    expectColorNear(centre(root), kGreen);
    expectColorNear(centre(flag), QColor(255, 255, 0));

    // One object under two keys: removing it takes out one entry.
    QVPDF::insertIntoCacheForTesting("alias", later);
    EXPECT_TRUE(QVPDF::removeFromCache(later));
    const bool underAlias = QVPDF::pdfNamed("alias", std::nullopt, false) == later;
    const bool underName = QVPDF::pdfNamed("later", std::nullopt, false) == later;
    EXPECT_NE(underAlias, underName);
    EXPECT_FALSE(QVPDF::removeFromCache(nullptr));

    // Emptied: the next request opens the file again.
    EXPECT_TRUE(QVPDF::emptyCache());
    const auto again = QVPDF::pdfNamed("de", "flags", true);
    ASSERT_TRUE(again);
    // flag still holds the old document, so a different pointer proves that the file was opened
    // again and not just found.
    EXPECT_NE(again, flag);
    EXPECT_EQ(QVPDF::pdfNamed("de", "flags", true), again);
    EXPECT_TRUE(console().lines().empty());
}

TEST_F(QVPDFCache, BrokenFilesAreNotCached) {
    // A failed load must leave no entry behind; a remembered failure would make the mended file
    // below unreachable until the cache is emptied.
    EXPECT_FALSE(QVPDF::pdfNamed("broken", std::nullopt, true));
    EXPECT_FALSE(QVPDF::withURL(root() / "broken.svg"));
    EXPECT_FALSE(QVPDF::withURL(root() / "absent.svg"));
    twk::test::put(root() / "png" / "bad@2x.png", "not a PNG");
    EXPECT_FALSE(QVPDF::pdfNamed("bad", "png", true));
    twk::test::takeQtMessages();  // QtSvg's parse warnings for the broken file
    twk::test::put(root() / "broken.svg", boxSvg());
    const auto mended = QVPDF::pdfNamed("broken", std::nullopt, true);
    ASSERT_TRUE(mended);
    EXPECT_EQ(mended->cropBoxForPage(1), QRectF(0, 0, 20, 10));
}

TEST_F(QVPDFCache, DataIsReadAnew) {
    const auto pdf = box();
    ASSERT_TRUE(pdf);
    const std::string first = boxSvg();
    EXPECT_EQ(pdf->pdfData(), platform::Bytes(first.begin(), first.end()));
    const std::string second = boxSvg(0, "#123456");
    // The document is already loaded and cached, yet pdfData() must return what is on disk now.
    // Once the file is removed it returns no bytes.
    twk::test::put(root() / "box.svg", second);
    EXPECT_EQ(pdf->pdfData(), platform::Bytes(second.begin(), second.end()));
    fs::remove(root() / "box.svg");
    EXPECT_TRUE(pdf->pdfData().empty());
}

TEST_F(QVPDFCache, RefusedRequestsLogOneLineEach) {
    struct Row {
        std::string name;
        std::optional<std::string> subdirectory;
    };
    // The raster's name belongs to the loader, never to a request.
    const std::vector<Row> rows = {{"../x", std::nullopt}, {"a/b", std::nullopt}, {"box@2x", std::nullopt},
                                   {"box@2x", "png"},      {"de", "flags/../.."}, {"png/box", std::nullopt}};
    for (const Row& row : rows) {
        console().clear();
        EXPECT_FALSE(QVPDF::pdfNamed(row.name, row.subdirectory, true)) << row.name;
        EXPECT_EQ(console().lines().size(), 1u) << row.name;
        console().clear();
        // The overload without a subdirectory makes its own check, so it must refuse the same
        // names and also log once per request.
        if (!row.subdirectory) {
            EXPECT_FALSE(QVPDF::pdfNamed(row.name, true)) << row.name;
            EXPECT_EQ(console().lines().size(), 1u) << row.name;
        }
    }
    console().clear();
    const auto raster = QVPDF::pdfNamed("box", "png", true);
    ASSERT_TRUE(raster);
    EXPECT_EQ(raster->url(), root() / "png" / "box@2x.png");
    // 40 × 20 pixels at two per point give a 20 × 10 page, the same as the vector file's.
    EXPECT_EQ(raster->cropBoxForPage(1), QRectF(0, 0, 20, 10));
    EXPECT_TRUE(console().lines().empty());
}

TEST_F(QVPDFCache, RootThenIcons) {
    fs::create_directories(root() / "icons");
    twk::test::put(root() / "icons" / "gear.svg", boxSvg());
    // Without a subdirectory argument the root is tried first and icons second; the miss in the
    // root is not logged.
    const auto gear = QVPDF::pdfNamed("gear");
    ASSERT_TRUE(gear);
    EXPECT_EQ(gear->url(), root() / "icons" / "gear.svg");
    // The object was stored under its icons key, so naming that subdirectory finds it even though
    // this request does not ask for caching.
    EXPECT_EQ(QVPDF::pdfNamed("gear", "icons", false), gear);
    EXPECT_EQ(QVPDF::pdfNamed("box")->url(), root() / "box.svg");
    EXPECT_FALSE(QVPDF::pdfNamed("nowhere"));
    EXPECT_TRUE(console().lines().empty());
}

// The bundle's checks the loader relies on: a pure predicate and a fixed suffix from code.
TEST_F(QVPDFCache, BundleAcceptsRequestsAndDerivedSuffixes) {
    struct Row {
        std::string name;
        std::optional<std::string> subdirectory;
        bool accepted;
    };
    const std::vector<Row> rows = {{"box", std::nullopt, true},   {"box", "png", true},        {"de", "flags/x", true},
                                   {"box@2x", std::nullopt, false}, {"../x", std::nullopt, false}, {"a/b", std::nullopt, false},
                                   {".hidden", std::nullopt, false}, {"", std::nullopt, false},  {"de", "flags/../..", false},
                                   {"de", "", false},             {"de", "/abs", false}};
    for (const Row& row : rows) {
        // Refusals here must stay silent, which the console check after the loop confirms; the log
        // line belongs to the callers.
        EXPECT_EQ(ui::Bundle::acceptsRequest(row.name, row.subdirectory), row.accepted) << row.name;
    }
    EXPECT_TRUE(console().lines().empty());
    // The suffix arrives as a separate argument from code, so "box@2x" can be reached this way
    // although a request for that name is refused.
    EXPECT_EQ(ui::Bundle::pathForResource("box", "png", "png", "@2x"), root() / "png" / "box@2x.png");
    // There is no plain box.png, and an absent file is an empty result without a log line.
    EXPECT_FALSE(ui::Bundle::pathForResource("box", "png", "png"));
    EXPECT_TRUE(console().lines().empty());
    // This would resolve to an existing file, but a suffix holding separators is refused all the
    // same.
    EXPECT_FALSE(ui::Bundle::pathForResource("box", "png", "png", "/../png/box@2x"));
    EXPECT_EQ(console().lines().size(), 1u);
}

// ---- Concurrency

using QVPDFConcurrency = PdfTest;

TEST_F(QVPDFConcurrency, OneObjectPerKeyAndSafeDrawingFromManyThreads) {
    constexpr int kWorkers = 8, kRounds = 50, kNames = 20;
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i) {
        names.push_back("f" + std::to_string(i));
        // Indices 3, 7, 11, 15 and 19 become rasters, so both loaders run side by side.
        if (i % 4 == 3) {
            writeBoxPng(root() / "flags" / (names.back() + "@2x.png"));
        } else {
            twk::test::put(root() / "flags" / (names.back() + ".svg"), boxSvg());
        }
    }
    // All threads start on an empty cache and race to load the same names, which is when duplicate
    // objects would appear.
    QVPDF::emptyCache();
    std::mutex mutex;
    std::map<std::string, std::set<QVPDF*>> seen;
    std::atomic<int> badImages{0}, missing{0};
    const auto work = [&](int seed) {
        for (int round = 0; round < kRounds; ++round) {
            for (int i = 0; i < kNames; ++i) {
                // Each thread starts at another name, so at any moment different files are being
                // loaded and drawn. Over the run the threads share all twenty.
                const std::string& name = names[static_cast<size_t>((i + seed) % kNames)];
                const auto pdf = QVPDF::pdfNamed(name, "flags", true);
                if (!pdf) {
                    ++missing;
                    continue;
                }
                {
                    std::lock_guard guard(mutex);
                    // Objects are told apart by address. Since they stay in the cache for the
                    // whole run, an address cannot be freed and used again.
                    seen[name].insert(pdf.get());
                }
                QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
                image.fill(Qt::transparent);
                {
                    // The inner scope ends the painting before the image is examined. The y-up
                    // helper is declared after the painter and so is undone before it.
                    QPainter painter(&image);
                    ui::YUp up(painter, 40);
                    pdf->drawPageNumber(1, QRectF(0, 0, 40, 40), std::nullopt, std::nullopt, &painter, 0);
                }
                if (opaqueBounds(image) != QRect(0, 10, 40, 20)) ++badImages;
            }
        }
    };
    auto queue = platform::dispatch::concurrentQueue("qvpdf.test.concurrency");
    auto group = platform::dispatch::Group::make();
    // The worker number is copied because the loop changes it; everything else is shared by
    // reference and stays in place until the wait below is over.
    for (int w = 0; w < kWorkers; ++w) group->async(queue, [&, w] { work(w); });
    // The test's own thread joins in with seed 8, so nine threads make 9 × 50 × 20 = 9,000
    // lookups.
    work(kWorkers);
    ASSERT_TRUE(group->waitFor(120));
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(badImages.load(), 0);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kNames));
    // More than one address for a name would mean that two threads had each loaded the file and
    // received their own copy.
    for (const auto& [name, objects] : seen) EXPECT_EQ(objects.size(), 1u) << name;
}

// ---- Clients

// Counts its paints.
class CountingPDFView : public QVPDFView {
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent* event) override {
        // Counted before the normal painting, which still takes place.
        ++paints;
        QVPDFView::paintEvent(event);
    }
};

// Serves as a sentinel: it paints nothing and just records that the window has been through a
// paint.
class CountingWidget : public QWidget {
public:
    using QWidget::QWidget;
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override { ++paints; }
};

using QVPDFClients = PdfTest;

TEST_F(QVPDFClients, ViewDrawsItsPageUprightAndRepaintsOnChange) {
    for (const qreal dpr : kRatios) {
        QVPDFView view;
        EXPECT_EQ(view.pdfPageNum(), 0);
        EXPECT_EQ(view.trans(), QTransform());
        EXPECT_EQ(paintedPixels(twk::test::renderWidget(view, QSize(40, 40), dpr)), 0);
        // Setting a document moves the page number from 0 to 1, so a view shows its first page
        // without further calls.
        view.setPdf(box());
        EXPECT_EQ(view.pdfPageNum(), 1);
        QImage image = twk::test::renderWidget(view, QSize(40, 40), dpr);
        EXPECT_EQ(opaqueBounds(image), QRect(0, 10, 40, 20)) << "ratio " << dpr;
        if (dpr == 2) saveArtifact(image, "QVPDFView.png");
        expectColorNear(probe(image, {2, 12}), kRed, 2, where("view marker", dpr));
        expectColorNear(probe(image, {2, 28}), kBlue, 2, where("view bottom-left", dpr));

        view.setPdfColor(kRed);
        // The platform colour takes precedence while it is set; clearing it brings back the
        // ordinary one. The probed spot is blue in the file, so either colour is clearly a tint.
        view.setPdfColorPlatform(kGreen);
        image = twk::test::renderWidget(view, QSize(40, 40), dpr);
        expectColorNear(probe(image, {20, 20}), kGreen, 2, where("platform colour", dpr));
        view.setPdfColorPlatform(std::nullopt);
        image = twk::test::renderWidget(view, QSize(40, 40), dpr);
        expectColorNear(probe(image, {20, 20}), kRed, 2, where("colour", dpr));

        if (dpr == 2) saveArtifact(image, "QVPDFView.tinted.png");

        // A negative page number paints nothing and, as the console check at the end shows, logs
        // nothing.
        view.setPdfPageNum(-1);
        EXPECT_EQ(paintedPixels(twk::test::renderWidget(view, QSize(40, 40), dpr)), 0);
    }

    // The transform applies before the page is drawn.
    QVPDFView moved;
    moved.setPdf(box());
    // Widget coordinates run downwards, so adding 10 moves the page from y = 10 to y = 20, still
    // inside the view.
    moved.setTrans(QTransform::fromTranslate(0, 10));
    EXPECT_EQ(opaqueBounds(twk::test::renderWidget(moved, QSize(40, 40))), QRect(0, 20, 40, 20));
    EXPECT_TRUE(console().lines().empty());
}

TEST_F(QVPDFClients, SamePageNumberDoesNotRepaint) {
    QWidget window;
    window.resize(100, 50);
    auto* view = new CountingPDFView;
    // The window becomes the owner and deletes the view, which is why it is created with new and
    // not freed here.
    view->setParent(&window);
    view->setGeometry(0, 0, 40, 40);
    auto* sentinel = new CountingWidget(&window);
    sentinel->setGeometry(50, 0, 40, 40);
    view->setPdf(box());
    window.show();
    ASSERT_TRUE(twk::test::waitUntil([&] { return view->paints > 0 && sentinel->paints > 0; }));
    const int before = view->paints;
    view->setPdfPageNum(1);
    // That a repaint does not happen cannot be waited for directly. The sentinel's update is
    // queued after the page change, so once it has painted, a repaint requested by the view would
    // have arrived too.
    sentinel->update();
    ASSERT_TRUE(twk::test::waitUntil([&] { return sentinel->paints > 1; }));
    EXPECT_EQ(view->paints, before);
    // The document has no page 2, but the number differs from the current one, and that is what
    // triggers the repaint.
    view->setPdfPageNum(2);
    EXPECT_TRUE(twk::test::waitUntil([&] { return view->paints > before; }));
}

TEST_F(QVPDFClients, ButtonCellTintsByStateAndLogsWhatItCannotDraw) {
    for (const qreal dpr : kRatios) {
        QVPDFButtonCell button;
        // A button starts on page 1 even before it has a document, unlike the view, which starts
        // on 0.
        EXPECT_EQ(button.pdfPageNum(), 1);
        button.setCheckable(true);
        button.setPdf(box());
        button.setPdfColor(kBlue);
        button.setPdfHighlightColor(kRed);
        QImage image = twk::test::renderWidget(button, QSize(40, 40), dpr);
        expectColorNear(probe(image, {20, 20}), kBlue, 2, where("unchecked", dpr));
        EXPECT_EQ(opaqueBounds(image), QRect(0, 10, 40, 20));
        button.setChecked(true);
        image = twk::test::renderWidget(button, QSize(40, 40), dpr);
        if (dpr == 2) saveArtifact(image, "QVPDFButtonCell.checked.png");
        expectColorNear(probe(image, {20, 20}), kRed, 2, where("checked", dpr));
        // Without a highlight colour the checked state falls back to the ordinary one.
        button.setPdfHighlightColor(std::nullopt);
        image = twk::test::renderWidget(button, QSize(40, 40), dpr);
        expectColorNear(probe(image, {20, 20}), kBlue, 2, where("checked without highlight", dpr));
        button.setPdfInset(4);
        // An inset of 4 leaves a 32 × 32 square. The page fits it as 32 × 16, centred 8 lower, so
        // its top is at 4 + 8 = 12.
        EXPECT_EQ(opaqueBounds(twk::test::renderWidget(button, QSize(40, 40), dpr)), QRect(4, 12, 32, 16));
    }
    EXPECT_TRUE(console().lines().empty());

    QVPDFButtonCell empty;
    // Painting without a document is not fatal; it logs one line that names the cell.
    twk::test::renderWidget(empty, QSize(40, 40));
    EXPECT_EQ(console().lines(), std::vector<std::string>{empty.description() + " missing PDF resource"});
    EXPECT_TRUE(empty.description().starts_with("<QVPDFButtonCell: 0x"));
    console().clear();

    QVPDFButtonCell collapsed;
    collapsed.setPdf(box());
    // 20 off each side of a 40-unit square leaves no area, so the page is not drawn and one line
    // is logged.
    collapsed.setPdfInset(20);
    EXPECT_EQ(paintedPixels(twk::test::renderWidget(collapsed, QSize(40, 40))), 0);
    EXPECT_EQ(console().lines(), std::vector<std::string>{"WTF"});
}

// ---- The vendored flags

using QVPDFFlags = UiTest;

TEST_F(QVPDFFlags, EveryCountrysFlagLoadsAndDraws) {
    QVPDF::emptyCache();
    const fs::path resources = platform::paths::resourcesDir();
    const TWKCountryCollection countries(resources / "countries.json");
    const auto vendored = nlohmann::json::parse(twk::test::slurp(resources / "flags" / "VENDORED.json"));
    // Codes listed here have no flag file and are skipped below; if the key is absent, the empty
    // default means that every code must load.
    std::set<std::string> missing;
    for (const auto& code : vendored.value("missing", nlohmann::json::array())) missing.insert(code.get<std::string>());
    std::vector<std::string> codes;
    for (const std::string& code : countries.countryCodesSortedICC()) {
        if (!missing.contains(code)) codes.push_back(code);
    }
    // Guards against passing on a short or empty list, in which case the loop would check little
    // or nothing.
    ASSERT_GT(codes.size(), 200u);

    constexpr int kColumns = 16, kW = 64, kH = 48, kGap = 4;
    // Rounds up so that a last, partly filled row gets its space: 201 flags need (201 + 15) / 16 =
    // 13 rows.
    const int rows = static_cast<int>((codes.size() + kColumns - 1) / kColumns);
    QImage grid(kColumns * (kW + kGap), rows * (kH + kGap), QImage::Format_ARGB32_Premultiplied);
    grid.fill(Qt::white);
    QPainter gridPainter(&grid);
    int index = 0, pngBacked = 0;
    for (const std::string& code : codes) {
        const TWKCountryPtr country = countries.countryWithICC(code);
        ASSERT_TRUE(country) << code;
        const auto flag = QVPDF::pdfNamed(country->flagResourceName(), kTWKFlagResourceSubdirectory, true);
        ASSERT_TRUE(flag) << code;
        pngBacked += flag->url().extension() == ".png" ? 1 : 0;
        const QImage image = renderPaint(
            [&](QPainter& p) { flag->drawPageNumber(1, QRectF(0, 0, kW, kH), std::nullopt, std::nullopt, &p, 0); },
            QSize(kW, kH), 1, true);
        const QRect bounds = opaqueBounds(image);
        EXPECT_FALSE(bounds.isEmpty()) << code;
        // A fitted flag touches either both sides or both top and bottom. Falling short of both
        // means that the artwork does not fill its own page box.
        EXPECT_TRUE(bounds.width() == kW || bounds.height() == kH) << code << " " << bounds.width() << "x"
                                                                    << bounds.height();
        // Fills the grid row by row: index 17 is column 1 of row 1, at (68, 52).
        gridPainter.drawImage(QPoint((index % kColumns) * (kW + kGap), (index / kColumns) * (kH + kGap)), image);
        ++index;
    }
    // The painter has to finish before the image it draws on is saved.
    gridPainter.end();
    // Makes sure that the raster route was used for some flags and not just the vector one.
    EXPECT_GT(pngBacked, 0);
    saveArtifact(grid, "flags-grid.png");
    EXPECT_TRUE(console().lines().empty());
    // The documents come from the real resources and are dropped so that later tests with their
    // own root start clean.
    QVPDF::emptyCache();
}

}  // namespace
