// The committed earth textures are what twk-earth-textures makes from the committed land outlines.
#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "UiTest.hpp"

namespace {

// The source directory is fixed at compile time, so the tests read the committed files whatever
// directory they are run from.
const std::filesystem::path kSource(TWK_SOURCE_DIR);

// An unreadable file yields a null image rather than an error, so the callers have to notice it by
// isNull or by the size.
QImage load(const std::filesystem::path& path) { return QImage(QString::fromStdString(path.string())); }

// The pixel of (longitude, latitude) on an equirectangular image whose top row is latitude 90.
QColor at(const QImage& image, double lon, double lat) {
    // On the 2048 pixel wide map, longitude 2.35 gives 182.35 / 360 × 2048, column 1037. Longitude
    // 180 or latitude -90 would land one past the last pixel.
    const int x = static_cast<int>((lon + 180) / 360 * image.width());
    const int y = static_cast<int>((90 - lat) / 180 * image.height());
    return image.pixelColor(x, y);
}

class GlobeTexturesTest : public twk::test::UiTest {};

TEST_F(GlobeTexturesTest, GeneratorReproducesTheCommittedImages) {
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    QProcess generator;
    generator.start(TWK_EARTH_TEXTURES,
                    {QString::fromStdString((kSource / "scripts/data/world-atlas/land-50m.json").string()), out.path()});
    // This is also false when the generator could not be started at all.
    ASSERT_TRUE(generator.waitForFinished(120000));
    ASSERT_EQ(generator.exitCode(), 0) << generator.readAllStandardError().toStdString();

    for (const char* name : {"earth-day.png", "earth-night.png", "earth-clouds.png"}) {
        SCOPED_TRACE(name);
        const QImage made = load(std::filesystem::path(out.path().toStdString()) / name);
        const QImage committed = load(kSource / "resources/textures" / name);
        ASSERT_FALSE(committed.isNull());
        // If the generator left a file out, its image is null with size 0 × 0, and the test stops
        // here before any pixels are read.
        ASSERT_EQ(made.size(), committed.size());
        // Converting both to one format makes the pixels comparable however the PNGs are stored.
        const QImage a = made.convertToFormat(QImage::Format_RGB32), b = committed.convertToFormat(QImage::Format_RGB32);
        long differing = 0;
        for (int y = 0; y < a.height(); ++y) {
            for (int x = 0; x < a.width(); ++x) {
                const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
                // Two levels per channel are tolerated, so small rounding differences in drawing
                // or scaling do not count.
                if (std::abs(qRed(p) - qRed(q)) > 2 || std::abs(qGreen(p) - qGreen(q)) > 2 ||
                    std::abs(qBlue(p) - qBlue(q)) > 2) {
                    ++differing;
                }
            }
        }
        // At most one pixel in a thousand may differ, which is 2097 for an image of 2048 × 1024.
        EXPECT_LE(differing, static_cast<long>(a.width()) * a.height() / 1000);
    }
}

TEST_F(GlobeTexturesTest, CommittedImagesShowLandOceanAndASeamlessSky) {
    const QImage day = load(kSource / "resources/textures/earth-day.png");
    const QImage night = load(kSource / "resources/textures/earth-night.png");
    const QImage clouds = load(kSource / "resources/textures/earth-clouds.png");
    EXPECT_EQ(day.size(), QSize(2048, 1024));
    EXPECT_EQ(night.size(), QSize(2048, 1024));
    EXPECT_EQ(clouds.size(), QSize(1024, 512));
    EXPECT_TRUE(clouds.isGrayscale());

    // Both points are far from a coast, so a small shift of the outlines does not change what they
    // show.
    const QColor paris = at(day, 2.35, 48.86), atlantic = at(day, -30, 0);
    EXPECT_EQ(atlantic, QColor(0x0c, 0x2a, 0x5c));
    // Between #3d6b34 and #c2b280: green or sand, never ocean blue.
    EXPECT_GT(paris.green(), paris.blue());
    EXPECT_GE(paris.red(), 0x3d - 1);
    EXPECT_EQ(at(night, -30, 0), QColor(0x02, 0x04, 0x0a));
    EXPECT_EQ(at(day, -40, 75), QColor(0xe8, 0xee, 0xf2));  // Greenland, poleward of 66°

    // The first and last columns meet at the date line once the image is wrapped round the globe,
    // so a jump between them would show as a seam.
    for (int y = 0; y < clouds.height(); ++y) {
        EXPECT_NEAR(qGray(clouds.pixel(0, y)), qGray(clouds.pixel(clouds.width() - 1, y)), 2) << "row " << y;
    }
}

}  // namespace
