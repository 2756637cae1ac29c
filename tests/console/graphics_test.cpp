// The application's graphics: image resources, fonts, the flag cache, the server images, the bubble path
// and the dark-look bracket.
#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QXmlStreamReader>
#include <QtGui/QFontInfo>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>

#include <filesystem>
#include <set>
#include <string>

#include "console/TWKGraphics.hpp"
#include "support/ConsoleFixtures.hpp"
#include "ui/Render.hpp"
#include "ui/UiTest.hpp"

namespace {

namespace fs = std::filesystem;
using twk::test::colorAt;

class GraphicsTest : public twk::test::UiTest {
protected:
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
        ASSERT_EQ(image.has_value(), row.found);
        if (image) {
            EXPECT_NE(image->pdf, nullptr);
            EXPECT_EQ(image->isTemplate, row.isTemplate);
        }
    }
    EXPECT_TRUE(console().lines().empty());
    // Names that could leave the resources folder: none, and one console line each.
    for (const char* name : {"../colors", "a/b", ".hidden"}) {
        SCOPED_TRACE(name);
        console().clear();
        EXPECT_FALSE(TWKGraphics::platformImageNamed(name).has_value());
        EXPECT_EQ(console().lines().size(), 1u);
    }
}

TEST_F(GraphicsTest, ShippedIconsAreValidPlainSvg) {
    const std::set<std::string> banned = {"clipPath", "mask", "marker", "pattern", "filter",
                                          "foreignObject", "style", "image", "switch"};
    int count = 0;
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
            if (xml.readNext() != QXmlStreamReader::StartElement) continue;
            EXPECT_EQ(banned.count(xml.name().toString().toStdString()), 0u) << xml.name().toString().toStdString();
            EXPECT_FALSE(xml.attributes().hasAttribute("style"));
            EXPECT_FALSE(xml.attributes().hasAttribute("mask"));
            EXPECT_FALSE(xml.attributes().hasAttribute("clip-path"));
            EXPECT_FALSE(xml.attributes().hasAttribute("filter"));
        }
        EXPECT_FALSE(xml.hasError());
    }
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
    const QFontInfo bold(TWKGraphics::boldAppFontOfSize(11));
    EXPECT_EQ(bold.family(), "Lato");
    EXPECT_EQ(bold.weight(), QFont::Bold);
    EXPECT_LT(QFontInfo(TWKGraphics::thinAppFontOfSize(11)).weight(),
              QFontInfo(TWKGraphics::lightAppFontOfSize(11)).weight());
    EXPECT_EQ(QFontInfo(TWKGraphics::mediumAppFontOfSize(11)).weight(), QFont::Medium);
    EXPECT_EQ(QFontInfo(TWKGraphics::appFontOfSize(11)).weight(), QFont::Normal);
    QImage image(10, 10, QImage::Format_ARGB32_Premultiplied);
    for (const QFont& font : {TWKGraphics::appFontOfSize(11), TWKGraphics::mediumAppFontOfSize(11),
                              TWKGraphics::boldAppFontOfSize(11), TWKGraphics::lightAppFontOfSize(11),
                              TWKGraphics::thinAppFontOfSize(11)}) {
        QPainter painter(&image);
        painter.setFont(font);
        EXPECT_EQ(QFontInfo(painter.font()).pixelSize(), 11);
    }
}

}  // namespace
