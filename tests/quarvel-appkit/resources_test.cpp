// The committed UI resources, read through the default root: the vendored flags (checked against
// their listing, against what QtSvg 6.4 cannot draw, and against librsvg's rendering), the colour
// table, and bundle name checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QXmlStreamReader>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "UiTest.hpp"
#include "platform/paths.hpp"
#include "test_files.hpp"
#include "ui/Bundle.hpp"

namespace {

namespace fs = std::filesystem;
using twk::test::UiTest;

// Asked afresh on each call, so a root change made during a test would show up in the next path
// built from it.
fs::path resources() { return platform::paths::resourcesDir(); }

// Malformed JSON gives a discarded value instead of an exception. is_object() is false for such a
// value, so callers assert that first and a broken file ends the test with a plain failure.
nlohmann::json readJson(const fs::path& path) {
    return nlohmann::json::parse(twk::test::slurp(path), nullptr, /*allow_exceptions=*/false);
}

// What QtSvg 6.4 draws wrongly or not at all (the vendoring script's list).
std::set<std::string> unsupportedFeatures(const QByteArray& svg) {
    // Matched against element names without their prefix. "mask" and "filter" are also in the
    // attribute list, so defining one and referring to one are both caught, under the same name in
    // the result.
    static const std::set<QString> elements = {"clipPath", "mask",  "marker", "pattern", "filter",
                                               "foreignObject", "style", "image", "switch"};
    static const std::set<QString> attributes = {"clip-path", "mask", "filter", "marker-start", "marker-mid", "marker-end"};
    std::set<std::string> found;
    QXmlStreamReader reader(svg);
    // The names of the elements still open, outermost first. A start tag is pushed only after its
    // own checks, so while they run open.back() is its parent. Each end tag pops the matching
    // start.
    std::vector<QString> open;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isEndElement()) {
            open.pop_back();
            continue;
        }
        if (!reader.isStartElement()) continue;
        const QString tag = reader.name().toString();
        if (elements.contains(tag)) found.insert(tag.toStdString());
        // A gradient may sit directly under the root element (size 1) or directly inside defs.
        // With open = [svg, g] the size is 2 and the parent is g, so a radialGradient there is
        // reported as "nested-radialGradient".
        if ((tag == "linearGradient" || tag == "radialGradient") && open.size() > 1 && open.back() != "defs") {
            found.insert("nested-" + tag.toStdString());
        }
        // A missing r and a blank one both read as empty here, so either is reported.
        if (tag == "radialGradient" && reader.attributes().value("r").trimmed().isEmpty()) {
            found.insert("radialGradient-without-r");
        }
        for (const QXmlStreamAttribute& attribute : reader.attributes()) {
            const QString name = attribute.name().toString();
            if (attributes.contains(name)) found.insert(name.toStdString());
            // Presentation properties can also be written inside a style attribute. "fill:red;
            // marker-mid: url(#m)" splits into two declarations whose trimmed names are "fill" and
            // "marker-mid", and the second is reported just as the plain attribute would be.
            if (name == "style") {
                for (const QString& declaration : attribute.value().toString().split(';')) {
                    const QString property = declaration.section(':', 0, 0).trimmed();
                    if (attributes.contains(property)) found.insert(property.toStdString());
                }
            }
            // name() leaves out the prefix, so xlink:href is covered as well as href. Only a
            // fragment such as "#ok" stays within the document; "other.svg#x" and an empty value
            // both count as external.
            if (name == "href" && !attribute.value().toString().trimmed().startsWith('#')) found.insert("external-href");
        }
        open.push_back(tag);
    }
    // A syntax error also makes atEnd() true, so the loop stops early and the scan covers just
    // part of the file. Reporting the error keeps a broken file from looking like one with no
    // findings.
    if (reader.hasError()) found.insert("parse-error: " + reader.errorString().toStdString());
    return found;
}

// Puts a transparent rendering on the same white ground as the image it is compared with;
// otherwise transparent pixels would differ in colour where both look the same. A null input gives
// a null result, which the caller's size check catches.
QImage onWhite(const QImage& image) {
    QImage out(image.size(), QImage::Format_ARGB32);
    out.fill(Qt::white);
    QPainter p(&out);
    p.drawImage(0, 0, image);
    return out;
}

class FlagsTest : public UiTest {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on the
    // three sets having been read from a real object. "svg" and "missing" are arrays of codes,
    // while "png" is an object whose keys are the codes and whose values list the features found.
    void SetUp() override {
        UiTest::SetUp();
        vendored_ = readJson(resources() / "flags/VENDORED.json");
        ASSERT_TRUE(vendored_.is_object());
        for (const auto& code : vendored_["svg"]) svg_.insert(code.get<std::string>());
        for (const auto& [code, features] : vendored_["png"].items()) png_.insert(code);
        for (const auto& code : vendored_["missing"]) missing_.insert(code.get<std::string>());
    }
    nlohmann::json vendored_;
    std::set<std::string> svg_, png_, missing_;
};

TEST_F(FlagsTest, ListingMatchesTheFilesAndCoversEveryCountry) {
    EXPECT_EQ(vendored_["package"], "flag-icons");
    EXPECT_EQ(vendored_["version"], "7.6.0");
    EXPECT_EQ(vendored_["source"], "flags/4x3");
    EXPECT_TRUE(vendored_["png"].contains("us"));
    EXPECT_THAT(vendored_["png"]["us"], ::testing::Contains("marker"));
    std::set<std::string> listed;
    for (const auto& code : svg_) listed.insert(code + ".svg");
    for (const auto& code : png_) listed.insert(code + "@2x.png");
    std::set<std::string> present;
    for (const auto& entry : fs::directory_iterator(resources() / "flags")) {
        const std::string name = entry.path().filename().string();
        if (name != "VENDORED.json") present.insert(name);
    }
    // Comparing whole sets works in both directions: a listed flag without a file fails, and so
    // does a stray file nobody listed. The listing itself was left out above because it does not
    // list itself.
    EXPECT_EQ(present, listed);
    const nlohmann::json countries = readJson(resources() / "countries.json");
    ASSERT_TRUE(countries.is_object());
    EXPECT_EQ(countries.size(), 249u);
    for (const auto& [code, country] : countries.items()) {
        // A country without a flag passes only if the listing admits it under "missing". The code
        // is printed, so one run names all the countries left out.
        EXPECT_TRUE(svg_.contains(code) || png_.contains(code) || missing_.contains(code)) << code;
    }
    const std::string licence = twk::test::slurp(resources() / "licenses/flag-icons.md");
    EXPECT_THAT(licence, ::testing::HasSubstr("The MIT License (MIT)"));
    EXPECT_THAT(licence, ::testing::HasSubstr("Permission is hereby granted, free of charge"));
    EXPECT_THAT(licence, ::testing::HasSubstr("7.6.0"));
}

TEST_F(FlagsTest, SvgFlagsParseAndUseOnlyWhatQtSvgDraws) {
    for (const std::string& code : svg_) {
        QFile file(QString::fromStdString((resources() / "flags" / (code + ".svg")).string()));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << code;
        const QByteArray data = file.readAll();
        EXPECT_TRUE(QSvgRenderer(data).isValid()) << code;
        // A valid parse is not enough, since the renderer can accept a document and still skip
        // parts of it. The matcher prints the features found, which tells the maintainer why a
        // flag cannot stay an SVG.
        EXPECT_THAT(unsupportedFeatures(data), ::testing::IsEmpty()) << code;
    }
}

TEST_F(FlagsTest, ScanFindsWhatTheVendoringFound) {
    // The C++ check sees each kind of feature the vendoring script scans for.
    const QByteArray marker = R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><defs><marker id="m"/>
        <linearGradient id="ok"/><radialGradient id="r" r="5"/></defs><g><radialGradient id="bad" r="1"/><radialGradient id="norad"/><path style="fill:red; marker-mid: url(#m)"/>
        <use href="other.svg#x"/><use href="#ok"/></g></svg>)svg";
    // ElementsAre checks order too, and the set yields its strings sorted. The gradient "norad"
    // breaks two rules, but its nesting adds nothing new because "bad" has already put that string
    // in the set.
    EXPECT_THAT(unsupportedFeatures(marker),
                ::testing::ElementsAre("external-href", "marker", "marker-mid", "nested-radialGradient",
                                       "radialGradient-without-r"));
}

TEST_F(FlagsTest, QtSvgMatchesLibrsvg) {
    for (const std::string& code : svg_) {
        const QString path = QString::fromStdString((resources() / "flags" / (code + ".svg")).string());
        QImage ours(128, 96, QImage::Format_ARGB32);
        ours.fill(Qt::white);
        {
            // The painter lives in its own block so that it has finished with the image before the
            // pixels are read or saved.
            QPainter p(&ours);
            p.setRenderHint(QPainter::Antialiasing);
            // The target rectangle fills the whole image, as -w and -h do for rsvg-convert below,
            // so both renderings cover the same 128 by 96 pixels.
            QSvgRenderer(path).render(&p, QRectF(0, 0, 128, 96));
        }
        QProcess rsvg;
        rsvg.start("rsvg-convert", {"-w", "128", "-h", "96", "-f", "png", path});
        // A missing tool fails the test rather than skipping it, so the comparison cannot silently
        // drop out of a run.
        ASSERT_TRUE(rsvg.waitForStarted(10000)) << "rsvg-convert is missing: scripts/setup-debian.sh installs it";
        ASSERT_TRUE(rsvg.waitForFinished(30000)) << code;
        ASSERT_EQ(rsvg.exitCode(), 0) << code;
        const QImage reference = onWhite(QImage::fromData(rsvg.readAllStandardOutput(), "PNG"));
        // Output that does not decode as PNG gives an image of size 0 by 0 and stops here, before
        // pixel() is asked for coordinates outside it.
        ASSERT_EQ(reference.size(), ours.size()) << code;
        int off = 0;
        for (int y = 0; y < 96; ++y) {
            for (int x = 0; x < 128; ++x) {
                const QRgb a = ours.pixel(x, y), b = reference.pixel(x, y);
                // The largest difference in one channel decides, so a shift in a single colour is
                // not averaged away. A red of 200 against 232 differs by 32 and still passes;
                // against 233 the pixel counts as off. Alpha is ignored because both images are on
                // white.
                const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                        std::abs(qBlue(a) - qBlue(b))});
                off += d > 32 ? 1 : 0;
            }
        }
        // Allows half a percent of the pixels to differ, in whole numbers: 128 * 96 * 5 is 61440,
        // so 61 pixels (61000) pass and 62 (62000) fail. This leaves room for the two renderers
        // smoothing edges differently.
        if (off * 1000 > 128 * 96 * 5) {
            const fs::path artifacts = fs::path(TWK_TEST_ARTIFACTS_DIR) / "flags";
            fs::create_directories(artifacts);
            ours.save(QString::fromStdString((artifacts / (code + ".qtsvg.png")).string()));
            reference.save(QString::fromStdString((artifacts / (code + ".rsvg.png")).string()));
            // Not a fatal failure, so the remaining flags are still compared and one run collects
            // the image pairs of all that differ.
            ADD_FAILURE() << code << ": " << off << " pixels differ from librsvg; images in " << artifacts.string();
        }
    }
}

TEST_F(FlagsTest, RasterFlagsAreTwiceTheirPageSizeWithAlpha) {
    for (const std::string& code : png_) {
        const QImage image(QString::fromStdString((resources() / "flags" / (code + "@2x.png")).string()));
        ASSERT_FALSE(image.isNull()) << code;
        // 1280 by 960 is a 640 by 480 page at the factor 2 named in the "@2x" suffix.
        EXPECT_EQ(image.size(), QSize(1280, 960)) << code;
        // Checks that the pixel format carries alpha, not that some pixel is in fact transparent.
        EXPECT_TRUE(image.hasAlphaChannel()) << code;
    }
}

class ColorsTest : public UiTest {};

TEST_F(ColorsTest, TableHasEveryNamedColourInAValidForm) {
    const nlohmann::json colors = readJson(resources() / "colors.json");
    ASSERT_TRUE(colors.is_object());
    const std::vector<std::string> required = {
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
        "white"};
    // Guards the list above: an entry dropped or added by accident fails here. Extra names in the
    // colour table itself are allowed.
    ASSERT_EQ(required.size(), 77u);
    // Two, six or eight hex digits in either case, without a leading "#". "02021D" and "000000d9"
    // match; "fff" does not.
    const QRegularExpression hex("^([0-9A-Fa-f]{2}|[0-9A-Fa-f]{6}|[0-9A-Fa-f]{8})$");
    // Names that must have a "dark" value of their own; "universal" alone does not satisfy the
    // check below. "speed.*" takes in both speed-view-bg and the speedtest bars, while names such
    // as "label" and "white" fall outside the pattern.
    const QRegularExpression consoleDrawn(
        "^(console-.*|controls.*|knob-.*|switch-.*|alertbar-.*|test-matrix-.*|speed.*|globe-.*|status-.*|highlight.*|"
        "twk-mask-.*|pinbody)$");
    for (const std::string& name : required) {
        // Has to be fatal: colors is const, and operator[] on a const object must not be given a
        // key that is absent.
        ASSERT_TRUE(colors.contains(name)) << name;
        const nlohmann::json& entry = colors[name];
        ASSERT_TRUE(entry.is_object() && !entry.empty()) << name;
        for (const auto& [variant, value] : entry.items()) {
            EXPECT_TRUE(variant == "dark" || variant == "light" || variant == "universal") << name << "." << variant;
            ASSERT_TRUE(value.is_string()) << name << "." << variant;
            EXPECT_TRUE(hex.match(QString::fromStdString(value.get<std::string>())).hasMatch()) << name << "." << variant << " = " << value;
        }
        if (consoleDrawn.match(QString::fromStdString(name)).hasMatch()) {
            EXPECT_TRUE(entry.contains("dark")) << name;
        }
    }
    EXPECT_EQ(colors["label"]["light"], "000000d9");
    EXPECT_EQ(colors["label"]["dark"], "ffffffd9");
    EXPECT_EQ(colors["console-bg"]["dark"], "02021D");
    EXPECT_EQ(colors["clear"]["universal"], "00000000");
    // Sorted keys, two-space indentation, final line feed.
    EXPECT_EQ(twk::test::slurp(resources() / "colors.json"), colors.dump(2) + "\n");
}

class BundleTest : public UiTest {};

TEST_F(BundleTest, NamesAreCheckedBeforeAnyLookup) {
    // The two flags give three outcomes: found, refused with one console line, or an acceptable
    // name that simply has no file, which is a quiet miss.
    struct Case {
        std::string name;
        std::string type;
        // No value means the root itself. An empty string is not the same thing and is refused, as
        // the last case shows.
        std::optional<std::string> subdirectory;
        bool found;
        bool refused;
    };
    // Each of the three parts is tested with a bad value while the other two are good.
    // "website-example.com" shows that a dot inside a name is accepted although a leading one is
    // not, and "\xc3\xa9" is a single non-ASCII letter in UTF-8.
    const std::vector<Case> cases = {
        {"de", "svg", "flags", true, false},
        {"us@2x", "png", "flags", false, true},  // derived names are never requested names
        {"website-example.com", "png", std::nullopt, false, false},
        {"colors", "json", std::nullopt, true, false},
        {"../colors", "json", std::nullopt, false, true},
        {"a/b", "json", std::nullopt, false, true},
        {".hidden", "json", std::nullopt, false, true},
        {"", "json", std::nullopt, false, true},
        {std::string(129, 'a'), "json", std::nullopt, false, true},
        {"x y", "json", std::nullopt, false, true},
        {"\xc3\xa9", "json", std::nullopt, false, true},
        {"de", "svg", "flags/../..", false, true},
        {"colors", "js/on", std::nullopt, false, true},
        {"colors", "json", "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + "." + c.type + " in " + c.subdirectory.value_or("<root>"));
        // Empties the log so that the line count below belongs to this case alone.
        console().clear();
        const auto path = ui::Bundle::pathForResource(
            c.name, c.type, c.subdirectory ? std::optional<std::string_view>(*c.subdirectory) : std::nullopt);
        EXPECT_EQ(path.has_value(), c.found);
        EXPECT_EQ(console().lines().size(), c.refused ? 1u : 0u);
        // The count above is not a fatal check, so the log may still be empty here and lines()[0]
        // must not be read without asking.
        if (c.refused && !console().lines().empty()) {
            EXPECT_THAT(console().lines()[0], ::testing::StartsWith("bundle: refused resource name \""));
        }
    }
    console().clear();
    ui::Bundle::pathForResource("../colors", "json");
    // Pins the whole message: it quotes the name as requested, without the type, and appears once.
    EXPECT_THAT(console().lines(), ::testing::ElementsAre("bundle: refused resource name \"../colors\""));
    const auto bytes = ui::Bundle::bytes("colors", "json");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), twk::test::slurp(resources() / "colors.json"));
}

TEST_F(BundleTest, ScopedRootFindsFixturesWrittenAtRunTime) {
    const fs::path before = platform::paths::resourcesDir();
    EXPECT_EQ(before, fs::path(TWK_SOURCE_DIR) / "resources");
    {
        twk::test::TempDir dir("bundle");
        fs::create_directories(dir.path() / "icons");
        twk::test::put(dir.path() / "icons/fixture.svg", "<svg/>");
        // Declared after dir, so it is destroyed first and the override ends before the temporary
        // directory object goes away.
        ui::Bundle::ScopedRoot root(dir.path());
        const auto path = ui::Bundle::pathForResource("fixture", "svg", "icons");
        ASSERT_TRUE(path.has_value());
        EXPECT_EQ(*path, dir.path() / "icons/fixture.svg");
        // The previous test finds this name under the default root. Its absence here shows that
        // the scoped root replaces the default and does not fall back to it.
        EXPECT_FALSE(ui::Bundle::pathForResource("colors", "json").has_value());
        // Only resource lookup is redirected; the home directory still follows HOME, which must be
        // set for this line.
        EXPECT_EQ(platform::paths::homeDir(), fs::path(std::getenv("HOME")));
    }
    EXPECT_EQ(platform::paths::resourcesDir(), before);
}

}  // namespace
