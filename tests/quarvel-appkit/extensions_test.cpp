// The small AppKit extensions: prefix test, aligned text, components, window resize, tinting,
// colours in the user defaults, line height, tray rectangle and pinning.
#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtGui/QPainter>
#include <QtGui/QTextDocument>
#include <QtWidgets/QLabel>
#include <QtWidgets/QSystemTrayIcon>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include <optional>
#include <string>
#include <vector>

#include "QVAppKitAdditions.hpp"
#include "UiTest.hpp"
#include "platform/defaults.hpp"
#include "test_files.hpp"
#include "ui/Text.hpp"

namespace {

using twk::test::UiTest;
namespace X = QVAppKitAdditions;

// GoogleTest builds a new fixture for each test, so widgets, images and temporary directories stay
// local to the test that makes them. The inherited time() lets a test step an animation by hand
// instead of waiting for it. Tests of stored colours go through a real file, once inside this
// process and once through the ui-probe program.
class ExtensionsTest : public UiTest {};

TEST_F(ExtensionsTest, BeginsWith) {
    struct Row {
        QString receiver;
        std::optional<QString> prefix;
        bool expected;
    };
    const QString composed = QStringLiteral("\u00e9t\u00e9");
    const QString decomposed = QStringLiteral("e\u0301t\u00e9");
    const std::vector<Row> rows = {
        {QStringLiteral("abc"), QStringLiteral("ab"), true},   {QStringLiteral("abc"), QStringLiteral("abc"), true},
        {QStringLiteral("abc"), QStringLiteral("abcd"), false}, {QStringLiteral("abc"), QString(), false},
        {QStringLiteral("abc"), std::nullopt, false},           {QString(), QStringLiteral("a"), false},
        {QStringLiteral("abc"), QStringLiteral("AB"), false},   {composed, decomposed.left(2), false},
        {decomposed, composed.left(1), false},                  {composed, composed.left(1), true},
    };
    for (const Row& row : rows) {
        std::optional<QStringView> prefix;
        // The view does not own its characters. It stays valid because row.prefix lives in rows
        // for the whole loop.
        if (row.prefix) prefix = QStringView(*row.prefix);
        EXPECT_EQ(X::beginsWith(row.receiver, prefix), row.expected)
            << row.receiver.toStdString() << " / " << (row.prefix ? row.prefix->toStdString() : "none");
    }
}

QRect opaqueBounds(const QImage& image) {
    QRect bounds;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Uniting with a null QRect yields the other rectangle, so the first visible pixel
            // starts the bounds and a blank image returns an empty one. Faint antialiased pixels
            // count too.
            if (qAlpha(image.pixel(x, y)) > 0) bounds |= QRect(x, y, 1, 1);
        }
    }
    return bounds;
}

TEST_F(ExtensionsTest, VerticalAlignment) {
    struct Row {
        double measured, rect;
        int align;
        double expected;
    };
    // Centring gives (100 - 40) / 2 = 30 and bottom alignment 100 - 40 = 60. Text taller than the
    // rectangle is not clamped: (100 - 120) / 2 = -10 lets it stick out equally above and below.
    const Row rows[] = {{40, 100, 1, 30}, {40, 100, 2, 60}, {40, 100, 0, 0}, {120, 100, 1, -10}};
    for (const Row& row : rows) EXPECT_DOUBLE_EQ(X::verticalAlignOffsetYDown(row.measured, row.rect, row.align), row.expected);

    const QFont font = ui::specFont(QStringLiteral("Lato"), 20);
    // The measuring width of 300 differs from the 200 drawn into, but a single short word takes
    // one line in both, so the height is the same.
    const double measured =
        QFontMetricsF(font).boundingRect(QRectF(0, 0, 300, 1e6), Qt::TextWordWrap, QStringLiteral("Align")).height();
    auto render = [&](int align) {
        QImage image(200, 100, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        X::drawWithRect(painter, QRectF(0, 0, 200, 100), QStringLiteral("Align"), font, Qt::black, 0, align);
        // The painter must be finished before the image is handed out, as an image should not be
        // copied while it is being painted on.
        painter.end();
        return image;
    };
    const QImage top = render(0);
    const QImage centred = render(1);
    const QRect a = opaqueBounds(top);
    const QRect b = opaqueBounds(centred);
    ASSERT_FALSE(a.isEmpty());
    // Comparing two renderings cancels the unknown gap between the top of the line and the top of
    // the glyphs, leaving just the alignment offset.
    EXPECT_NEAR(b.top() - a.top(), (100 - measured) / 2, 1.0);
}

TEST_F(ExtensionsTest, Pinning) {
    QWidget lone;
    // A widget without a parent has nothing to be pinned to, so the call reports false and must
    // leave no helper object behind.
    EXPECT_FALSE(X::addConstraintsPin4SidesWithPriority(&lone, 1000));
    EXPECT_TRUE(lone.children().isEmpty());

    QWidget parent;
    auto* layout = new QVBoxLayout(&parent);
    auto* view = new QWidget;
    // addWidget makes parent the owner of view, so it needs no delete here, even after it leaves
    // the layout.
    layout->addWidget(view);
    auto* other = new QWidget(&parent);
    EXPECT_TRUE(X::addConstraintsPin4SidesWithPriority(view, 750));
    // Pinning takes the view out of its layout. If it stayed there, the layout would set its
    // geometry again on each resize and compete with the pinning.
    EXPECT_EQ(layout->indexOf(view), -1);
    EXPECT_TRUE(X::addConstraintsPin4SidesWithPriority(other, 1000));
    parent.resize(300, 200);
    parent.show();
    EXPECT_EQ(view->geometry(), QRect(0, 0, 300, 200));
    EXPECT_EQ(other->geometry(), QRect(0, 0, 300, 200));
    parent.resize(120, 80);
    // Pinning has to follow later resizes, not just set the geometry once.
    EXPECT_EQ(view->geometry(), QRect(0, 0, 120, 80));
}

TEST_F(ExtensionsTest, SetSizeKeepsTheTop) {
    QWidget window;
    window.setGeometry(100, 100, 200, 200);
    window.show();
    // With the last argument false the new geometry is in place on return.
    X::setSize(&window, QSize(200, 250), true, false);
    EXPECT_EQ(window.geometry().top(), 100);
    EXPECT_EQ(window.geometry().size(), QSize(200, 250));

    // Going back to 200 high gives the animated call a distance to cover.
    window.setGeometry(100, 100, 200, 200);
    X::setSize(&window, QSize(200, 250), true, true);
    time().advance(0.1);
    // Halfway the height must lie strictly between 200 and 250 while the top stays at 100. The
    // second step, 0.2 in total, has to reach the end exactly.
    EXPECT_GT(window.geometry().height(), 200);
    EXPECT_LT(window.geometry().height(), 250);
    EXPECT_EQ(window.geometry().top(), 100);
    time().advance(0.1);
    EXPECT_EQ(window.geometry().height(), 250);
    EXPECT_EQ(window.geometry().top(), 100);
}

TEST_F(ExtensionsTest, Tinting) {
    // At ratio 2 the 20 × 20 pixels are painted as 10 × 10 logical units. Tinting that mixes up
    // the two would miss part of the image, so the loops check physical pixels.
    for (double ratio : {1.0, 2.0}) {
        QImage image(20, 20, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        for (int y = 0; y < 20; ++y) {
            for (int x = 0; x < 10; ++x) image.setPixelColor(x, y, QColor(0, 0, 255));
        }
        // A half-transparent pixel shows that the alpha is kept while the colour is replaced.
        image.setPixelColor(15, 5, QColor(0, 0, 255, 128));
        image.setDevicePixelRatio(ratio);
        const QImage tinted = QVAppKitAdditions_NSImage::imageByTinting(image, QColor(255, 0, 0));
        EXPECT_EQ(tinted.format(), QImage::Format_ARGB32_Premultiplied);
        EXPECT_DOUBLE_EQ(tinted.devicePixelRatio(), ratio);
        for (int y = 0; y < 20; ++y) {
            for (int x = 0; x < 20; ++x) {
                const QColor c = tinted.pixelColor(x, y);
                if (x < 10) {
                    EXPECT_EQ(c, QColor(255, 0, 0)) << x << "," << y;
                } else if (x == 15 && y == 5) {
                    EXPECT_NEAR(c.alpha(), 128, 2);
                    // Reading the colour back divides the premultiplied red by the alpha, so
                    // rounding can move it slightly off 255.
                    EXPECT_NEAR(c.red(), 255, 3);
                    EXPECT_EQ(c.blue(), 0);
                } else {
                    EXPECT_EQ(c.alpha(), 0) << x << "," << y;
                }
            }
        }
    }
}

TEST_F(ExtensionsTest, Components) {
    EXPECT_TRUE(X::SRGBGetRed(QColor(10, 20, 30), nullptr, nullptr, nullptr, nullptr));
    // 7 lies outside the 0 to 1 range of a component, so a write by a failing call would be
    // noticed.
    double r = 7, g = 7, b = 7, a = 7;
    EXPECT_FALSE(X::SRGBGetRed(QColor(), &r, &g, &b, &a));
    EXPECT_FALSE(X::SRGBGetHue(QColor(), &r, &g, &b, &a));
    EXPECT_EQ(std::vector<double>({r, g, b, a}), std::vector<double>({7, 7, 7, 7}));
    // Hue 0.5 is 180 degrees, which is cyan: the call must convert from HSV before it reads red 0,
    // green 1 and blue 1.
    EXPECT_TRUE(X::SRGBGetRed(QColor::fromHsvF(0.5f, 1, 1, 0.5f), &r, &g, &b, &a));
    EXPECT_NEAR(r, 0, 1e-3);
    EXPECT_NEAR(g, 1, 1e-3);
    EXPECT_NEAR(b, 1, 1e-3);
    EXPECT_NEAR(a, 0.5, 1e-3);
    double h = 7, s = 7, v = 7;
    EXPECT_TRUE(X::SRGBGetHue(QColor::fromRgbF(0.5f, 0.5f, 0.5f), &h, &s, &v, nullptr));
    // QColor reports hue -1 for a grey, which has no hue. The function has to turn that into 0.
    EXPECT_EQ(h, 0);
    EXPECT_EQ(s, 0);
    EXPECT_NEAR(v, 0.5, 1e-3);
}

TEST_F(ExtensionsTest, ColoursInTheDefaults) {
    twk::test::TempDir dir{"twk-defaults-color"};
    const auto file = dir.path() / "prefs.json";
    {
        // The inner block destroys this object before the file is read below.
        platform::Defaults defaults(file);
        X::setColor(defaults, QColor(0xff, 0x80, 0x00, 0xcc), "accent");
        EXPECT_EQ(X::colorForKey(defaults, "accent"), QColor(0xff, 0x80, 0x00, 0xcc));
        // Stored as lower-case RRGGBBAA with the alpha last, whereas Qt's own eight-digit names
        // put the alpha first.
        EXPECT_EQ(defaults.objectForKey("accent"), platform::Value("ff8000cc"));
    }
    EXPECT_NE(twk::test::slurp(file).find("\"ff8000cc\""), std::string::npos);

    platform::Defaults defaults(file);
    struct Row {
        platform::Value stored;
        std::optional<QColor> expected;
    };
    // Upper-case digits are accepted on reading. 12345678 would pass as eight hex digits if
    // numbers were turned into text, so the type has to be checked, and nine digits are refused
    // rather than cut to eight.
    const std::vector<Row> rows = {
        {"FF8000CC", QColor(0xff, 0x80, 0x00, 0xcc)},
        {"ff8000", std::nullopt},
        {42, std::nullopt},
        {12345678, std::nullopt},
        {true, std::nullopt},
        {"zzzzzzzz", std::nullopt},
        {"ff8000cc0", std::nullopt},
        {platform::Value::array({"ff8000cc"}), std::nullopt},
        {platform::Value::object({{"r", 1}}), std::nullopt},
    };
    for (const Row& row : rows) {
        defaults.setObject("k", row.stored);
        EXPECT_EQ(X::colorForKey(defaults, "k"), row.expected) << row.stored.dump();
        // Reading a value that is no colour must not remove or rewrite it.
        EXPECT_EQ(defaults.objectForKey("k"), row.stored);
    }
    EXPECT_EQ(X::colorForKey(defaults, "never-set"), std::nullopt);
}

struct ProbeRun {
    // -1 is what a failed run returns, so a caller's check for 0 or 64 fails as well.
    int exitCode = -1;
    std::string output;
};

ProbeRun runUiProbe(const QStringList& arguments) {
    QProcess process;
    // Separate channels keep messages on standard error out of the exact output comparisons.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(QStringLiteral(TWK_UI_PROBE), arguments);
    // waitForFinished also returns false when the program could not be started, so that case ends
    // here too.
    if (!process.waitForFinished(60'000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        // Waiting after the kill lets the child end before the QProcess is destroyed.
        process.waitForFinished(10'000);
        ADD_FAILURE() << "ui-probe did not end normally";
        return {};
    }
    return {process.exitCode(), process.readAllStandardOutput().toStdString()};
}

// ui-probe's defaults-color commands: set, then read back next to values that are no colour.
TEST_F(ExtensionsTest, ProbeDefaultsColor) {
    twk::test::TempDir dir{"twk-probe-defaults-color"};
    const auto file = dir.path() / "prefs.json";
    const QString path = QString::fromStdString(file.string());

    ProbeRun set = runUiProbe({QStringLiteral("set-defaults-color"), path, QStringLiteral("accent"),
                               QStringLiteral("FF8000CC")});
    EXPECT_EQ(set.exitCode, 0);
    EXPECT_EQ(set.output, "");
    EXPECT_NE(twk::test::slurp(file).find("\"ff8000cc\""), std::string::npos);
    {
        platform::Defaults defaults(file);
        // These are stored by this process once the first probe has ended. The block closes the
        // defaults before the next probe reads the file.
        defaults.setObject("number", 12345678);
        defaults.setObject("short", "ff8000");
    }
    ProbeRun read = runUiProbe({QStringLiteral("defaults-color"), path, QStringLiteral("accent"),
                                QStringLiteral("number"), QStringLiteral("short"), QStringLiteral("never")});
    EXPECT_EQ(read.exitCode, 0);
    // One line per key in the order asked for, and a key without a colour prints none and does not
    // make the run fail.
    EXPECT_EQ(read.output, "accent #ff8000cc\nnumber none\nshort none\nnever none\n");

    // A colour that is not eight hex digits is refused as bad usage and stores nothing.
    for (const QString& bad : {QStringLiteral("ff8000"), QStringLiteral("gg8000cc"), QStringLiteral("ff8000cc0"),
                               QStringLiteral("#ff8000c")}) {
        // "#ff8000c" has the right length of eight, but # is no hex digit, so a length check alone
        // would let it through.
        ProbeRun refused = runUiProbe({QStringLiteral("set-defaults-color"), path, QStringLiteral("other"), bad});
        EXPECT_EQ(refused.exitCode, 64) << bad.toStdString();
    }
    // A new object reads the file afresh. The default Value means that the key is absent.
    EXPECT_EQ(platform::Defaults(file).objectForKey("other"), platform::Value());
    EXPECT_EQ(runUiProbe({QStringLiteral("defaults-color"), path}).exitCode, 64);
}

TEST_F(ExtensionsTest, LineHeight) {
    QLabel label;
    // The tags, the ampersand and the line break would be lost or changed if the text were placed
    // in HTML unescaped.
    const QString text = QStringLiteral("<b>x</b> & y\nsecond line");
    ui::setPlainText(&label, text);
    const int before = label.sizeHint().height();
    X::setLineHeight(&label, 30);
    QTextDocument document;
    document.setHtml(label.text());
    // The label now holds HTML, and parsing it back must give the original characters.
    EXPECT_EQ(document.toPlainText(), text);
    // Two lines at 30 each make 60.
    EXPECT_NEAR(label.sizeHint().height(), 60, 1) << "before " << before;
    EXPECT_FALSE(label.openExternalLinks());
    twk::test::expectPlainTextLabels(&label);

    QLabel empty;
    ui::setPlainText(&empty, QString());
    const Qt::TextFormat format = empty.textFormat();
    X::setLineHeight(&empty, 30);
    // Empty text is left alone: the format stays as it was, and the property is not set, which is
    // what an invalid QVariant shows.
    EXPECT_EQ(empty.textFormat(), format);
    EXPECT_TRUE(empty.text().isEmpty());
    EXPECT_FALSE(empty.property("twkRichTextOk").isValid());
}

TEST_F(ExtensionsTest, TrayRectangleWithoutTray) {
    QSystemTrayIcon icon;
    // An icon that was never shown has no place on the screen, and the answer is a null rectangle,
    // not a guessed position.
    EXPECT_EQ(X::rectOnScreen(icon), QRect());
}

}  // namespace
