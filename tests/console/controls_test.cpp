// The console's small controls (IPv6 badge, level capsule, status dot, text field, segmented control,
// server pop-up) and the console-styled buttons and pop-ups.
#include <gtest/gtest.h>

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QTextBlock>
#include <QtGui/QTextDocument>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPushButton>

#include <cmath>
#include <functional>

#include "QVGraphics.hpp"
#include "console/TWKConsoleCells.hpp"
#include "console/TWKConsoleWindow.hpp"
#include "console/TWKProxyPopUpButton.hpp"
#include "console/TWKSmallControls.hpp"
#include "event_capture.hpp"
#include "support/ConsoleFixtures.hpp"
#include "ui/Render.hpp"
#include "ui/Text.hpp"
#include "ui/UiTest.hpp"

namespace {

using twk::test::colorAt;
using twk::test::countPixels;
using twk::test::probe;
using twk::test::probeYUp;
using twk::test::renderPaint;
using twk::test::renderWidget;

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    // Counts from here on, so a test shows and settles the widget first to leave the initial
    // paints out.
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++count;
        // Returning false lets the event go on, so the widget still paints.
        return false;
    }
};

void settle() {
    // Handling one event can post another, such as the paint that follows an update, so a single
    // round might leave some behind.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// Logical x of the leftmost pixel in rows [y0, y1) whose colour passes.
int leftmost(const QImage& image, int y0, int y1, const std::function<bool(QColor)>& pass, int fromX = 0) {
    // The bounds come in logical pixels and are scaled to device pixels for the scan, which goes
    // column by column from the left. At ratio 2 a hit in device column 57 is reported as 28. If
    // nothing passes, the result is -1.
    const double r = image.devicePixelRatio();
    for (int x = static_cast<int>(fromX * r); x < image.width(); ++x) {
        for (int y = static_cast<int>(y0 * r); y < static_cast<int>(y1 * r) && y < image.height(); ++y) {
            if (pass(image.pixelColor(x, y))) return static_cast<int>(std::floor(x / r));
        }
    }
    return -1;
}

// Transparent pixels in the top-left square of side n (device pixels).
int cornerHoles(const QImage& image, int n) {
    int holes = 0;
    for (int y = 0; y < n; ++y) {
        // A partly covered edge pixel counts as a hole when its alpha is under 128, so the count
        // follows the curve of the corner.
        for (int x = 0; x < n; ++x) holes += image.pixelColor(x, y).alpha() < 128 ? 1 : 0;
    }
    return holes;
}

// Holds the console's resources for the length of one test. With the default ones colorAt can turn
// a pixel back into a colour name, which is what is() compares; ProxyPopUpTest exchanges them for
// the real colours. The base class is set up before the resources and torn down after them.
class ControlsTest : public twk::test::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        resources_.emplace();
    }
    void TearDown() override {
        resources_.reset();
        UiTest::TearDown();
    }
    QColor named(const char* name) { return resources_->graphics().platformColorNamed(name); }
    bool is(const QColor& c, const char* name) { return colorAt(c) == name; }

    std::optional<twk::test::ScopedConsoleResources> resources_;
};

TEST_F(ControlsTest, IPv6Badge) {
    struct Case {
        double w, h, radius;
    };
    // These radii are half of the shorter side less one: for 6x14 it is (6 - 1) / 2 = 2.5, for
    // 20x5 it is (5 - 1) / 2 = 2.
    for (const Case& c : {Case{6, 14, 2.5}, Case{7, 14, 3}, Case{20, 5, 2}}) {
        EXPECT_DOUBLE_EQ(TWKIPv6View::badgeRadius(c.w, c.h), c.radius) << c.w << "x" << c.h;
    }
    const QColor color = named("label");
    for (const double ratio : {1.0, 2.0}) {
        const QImage image = renderPaint(
            [&](QPainter& p) { TWKIPv6View::drawBadgeInRect(p, QRectF(0, 0, 34, 18), color, 0); }, QSize(34, 18), ratio,
            true);
        // probeYUp measures y from the bottom, so 0.5 is the lowest row.
        EXPECT_TRUE(is(probeYUp(image, QPointF(17, 0.5)), "label")) << "bottom edge, ratio " << ratio;
        EXPECT_TRUE(is(probeYUp(image, QPointF(0.5, 9)), "label")) << "left edge, ratio " << ratio;
        // The crop takes 2 logical pixels off every side to remove the outline, leaving the text's
        // own pixels to be measured. copy works in device pixels, hence the ratio.
        const QRect text = twk::test::opaqueBounds(image.copy(QRect(QPoint(2, 2) * ratio, QSize(30, 14) * ratio)));
        EXPECT_GT(text.width(), 10) << "the text lies inside the outline";
    }
}

TEST_F(ControlsTest, StatusIndicator) {
    QVGraphics* graphics = QVGraphics::sharedGraphics();
    struct Case {
        int style;
        const char* outer;  // null: nothing drawn
        bool filled;
    };
    // Style 2 is a green ring, and 66, which is 64 + 2, adds the filled centre. The 8 in 8 | 2
    // changes nothing in the picture, and 0 draws nothing at all.
    const std::vector<Case> cases = {{3, "status-gray", false},
                                     {66, "status-green", true},
                                     {2, "status-green", false},
                                     {0, nullptr, false},
                                     {8 | 2, "status-green", false}};
    for (const Case& c : cases) {
        TWKStatusIndicatorView view;
        view.setIndicatorStyle(c.style);
        for (const double ratio : {1.0, 2.0}) {
            const QImage image = renderWidget(view, QSize(20, 20), ratio);
            if (c.outer == nullptr) {
                EXPECT_EQ(countPixels(image, [](QColor p) { return p.alpha() > 0; }), 0) << c.style;
                continue;
            }
            const QColor want = graphics->platformColorNamed(c.outer);
            twk::test::expectColorNear(probe(image, QPointF(2.5, 10)), want, 3, "ring of " + std::to_string(c.style));
            const QColor centre = probe(image, QPointF(10, 10));
            if (c.filled) {
                twk::test::expectColorNear(centre, want, 3, "centre of " + std::to_string(c.style));
            } else {
                EXPECT_EQ(centre.alpha(), 0) << c.style;
            }
        }
    }
}

TEST_F(ControlsTest, LevelCapsule) {
    TWKCapsuleView capsule;
    capsule.resize(60, 16);
    // A new capsule already has type 2, the notice, which is why setType(2) below repaints
    // nothing.
    EXPECT_EQ(capsule.string(), std::optional<QString>("NOTICE"));
    EXPECT_EQ(capsule.color(), std::optional<QColor>(named("log-capsule-notice")));
    EXPECT_EQ(capsule.drawType(), 1);
    const QImage notice = renderWidget(capsule, QSize(60, 16), 2);
    EXPECT_TRUE(is(probe(notice, QPointF(30, 0.3)), "log-capsule-notice")) << "the outline";

    // Paint events reach only a widget that is shown and exposed. The first paints are let through
    // before the counter starts.
    capsule.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&capsule));
    settle();
    PaintCounter paints(&capsule);
    capsule.setType(2);
    settle();
    EXPECT_EQ(paints.count, 0) << "the same type repaints nothing";
    capsule.setType(4);
    settle();
    EXPECT_GT(paints.count, 0);
    EXPECT_EQ(capsule.drawType(), 2);

    twk::test::EventCapture capture;
    // An unknown type is logged once at level 8 but still kept: type() gives 7 while the capsule
    // shows the error text and colour.
    capsule.setType(7);
    int lines = 0;
    for (const QVEventPtr& e : capture.newEvents()) {
        lines += e->level() == 8 && e->string().starts_with("Unexpected value in setType:") ? 1 : 0;
    }
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(capsule.type(), 7);
    EXPECT_EQ(capsule.string(), std::optional<QString>("ERROR"));
    EXPECT_EQ(capsule.color(), std::optional<QColor>(named("log-capsule-error")));

    // Type 0 has no text at all, not an empty one, and a clear colour.
    capsule.setType(0);
    EXPECT_EQ(capsule.string(), std::nullopt);
    EXPECT_EQ(capsule.color(), std::optional<QColor>(named("clear")));
}

// The field treats the two fonts differently. With Avenir Next Medium it builds rich text with a
// line height of 73 percent and escapes the given string; with Lato it passes the string on as
// plain text. In both, markup in the value must appear as typed.
TEST_F(ControlsTest, TextField) {
    QFont avenir = TWKGraphics::appFontOfSize(13);
    avenir.setFamilies({QStringLiteral("Avenir Next Medium"), QStringLiteral("Lato")});
    // family() names the first family asked for, installed or not. The rich-text half of the test
    // rests on that name, so it is checked first.
    ASSERT_EQ(avenir.family(), "Avenir Next Medium");
    const QString literal = QStringLiteral("<b>x</b> & <img src=y>");

    TWKTextField field;
    field.setFont(avenir);
    field.setStringValue("");
    // An empty value is kept as one space here, whereas the Lato field below keeps it empty.
    EXPECT_EQ(field.stringValue(), " ");
    QTextDocument shown;
    // Parsing the label's HTML gives the text and line height as a reader would see them, however
    // the markup is written.
    shown.setHtml(field.text());
    EXPECT_EQ(shown.toPlainText(), " ");
    EXPECT_EQ(shown.begin().blockFormat().lineHeightType(), QTextBlockFormat::ProportionalHeight);
    EXPECT_EQ(shown.begin().blockFormat().lineHeight(), 73);
    field.setStringValue(literal);
    shown.setHtml(field.text());
    EXPECT_EQ(shown.toPlainText(), literal);
    twk::test::expectPlainTextLabels(&field);

    TWKTextField lato;
    lato.setFont(TWKGraphics::appFontOfSize(13));
    lato.setStringValue("");
    EXPECT_EQ(lato.text(), "");
    EXPECT_EQ(lato.stringValue(), "");
    lato.setStringValue(literal);
    EXPECT_EQ(lato.text(), literal);
    EXPECT_EQ(lato.textFormat(), Qt::PlainText);
    twk::test::expectPlainTextLabels(&lato);
}

TEST_F(ControlsTest, SegmentedControl) {
    for (int i = 0; i < 3; ++i) {
        // Three segments share 90 pixels, 30 each, so segment 2 runs from 60 to 90.
        EXPECT_EQ(TWKSegmentedControl::rectForSegment(i, QSizeF(90, 22), 3), QRectF(30 * i, 0, 30, 22));
    }
    // With no segments there is nothing to divide by, so the result is an empty rectangle.
    EXPECT_EQ(TWKSegmentedControl::rectForSegment(0, QSizeF(90, 22), 0), QRectF());
    TWKSegmentedControl control;
    control.resize(90, 22);
    control.setSegmentCount(3);
    for (int i = 0; i < 3; ++i) {
        control.setLabel(i, QStringLiteral("W"));
        control.setTag(i, 10 + i);
    }
    QSignalSpy spy(&control, &TWKSegmentedControl::activated);
    // x 65 lies in segment 2, whose tag is 10 + 2 = 12. Press and release together count as one
    // activation.
    twk::test::press(&control, QPointF(65, 11));
    twk::test::release(&control, QPointF(65, 11));
    EXPECT_EQ(control.selectedSegment(), 2);
    EXPECT_EQ(control.selectedTag(), 12);
    EXPECT_EQ(spy.count(), 1);
    for (const double ratio : {1.0, 2.0}) {
        const QImage image = renderWidget(control, QSize(90, 22), ratio);
        // Counts exact matches of one named colour inside one segment. The selected title is drawn
        // in "highlight" and the unselected ones in "label", so a segment must show one of the two
        // and lack the other.
        auto countIn = [&](int segment, const char* name) {
            return countPixels(image.copy(QRect(QPoint(segment * 30, 0) * ratio, QSize(30, 22) * ratio)),
                               [&](QColor c) { return colorAt(c) == name; });
        };
        EXPECT_GT(countIn(2, "highlight"), 0) << ratio;
        EXPECT_EQ(countIn(2, "label"), 0) << ratio;
        EXPECT_GT(countIn(0, "label"), 0) << ratio;
        EXPECT_EQ(countIn(0, "highlight"), 0) << ratio;
        EXPECT_GT(countPixels(image, [](QColor c) { return c == QColor(Qt::black); }), 0) << "the shadow";
    }
}

// A pop-up with "DIRECT" and one server of the synthetic flag "ad", in the real colours: dark text and a cyan
// highlight over a light gradient.
class ProxyPopUpTest : public ControlsTest {
protected:
    void SetUp() override {
        ControlsTest::SetUp();
        resources_.reset();
        // False selects the real colours in place of the named ones the base class has just
        // installed.
        resources_.emplace(false);
    }
    void fill(TWKPopUpButton& button) {
        // Both actions are children of the button and are deleted with it.
        auto* direct = new QAction(&button);
        TWKPopUpButton::setItemTitle(direct, "DIRECT");
        button.addItem(direct);
        auto* server = new QAction(&button);
        TWKPopUpButton::setItemTitle(server, "HOME");
        // The server travels as the action's data; the "DIRECT" item has none and so shows no
        // flag.
        server->setData(QVariant::fromValue(twk::test::makeServer(1, "ad", "AD-1")));
        button.addItem(server);
    }
};

TEST_F(ProxyPopUpTest, TitleFlagGradientAndBlue) {
    TWKProxyPopUpButton button;
    button.resize(200, 28);
    fill(button);
    const QList<QAction*> items = button.itemArray();
    auto isLabel = [&](QColor c) { return c.alpha() > 200 && c.red() < 128 && c.green() < 128; };
    auto isRed = [](QColor c) { return twk::test::near(c, twk::test::kFlagRed, 30); };
    for (const double ratio : {1.0, 2.0}) {
        button.selectItem(items[0]);
        QImage image = renderWidget(button, QSize(200, 28), ratio);
        // Ink need not start exactly where the text is placed. The left edge of the glyphs' bounds
        // is therefore added to the text position, 14 without a flag and 28 + 8 = 36 with one.
        const int bearing = QFontMetrics(button.font()).boundingRect("DIRECT").left();
        EXPECT_NEAR(leftmost(image, 6, 22, isLabel), 14 + bearing, 1) << ratio;
        EXPECT_EQ(countPixels(image, isRed), 0) << "no flag";

        button.selectItem(items[1]);
        image = renderWidget(button, QSize(200, 28), ratio);
        // The scan starts at x 28 to pass over the flag, whose pixels could otherwise be taken for
        // the title.
        EXPECT_NEAR(leftmost(image, 6, 22, isLabel, 28), 28 + 8 + QFontMetrics(button.font()).boundingRect("HOME").left(),
                    1)
            << ratio;
        EXPECT_GT(countPixels(image.copy(QRect(QPoint(0, 0), QSize(28, 14) * ratio)), isRed), 20) << "the round flag";
    }
    // Stroke and chevrons follow blue.
    auto highlightIn = [&](const QImage& image, QRect logical) {
        // The image is rendered at ratio 2, so logical positions are doubled.
        return countPixels(image.copy(QRect(logical.topLeft() * 2, logical.size() * 2)),
                           [](QColor c) { return c.red() < 100 && c.green() > 150 && c.blue() > 200; });
    };
    QImage plain = renderWidget(button, QSize(200, 28), 2);
    EXPECT_EQ(highlightIn(plain, QRect(0, 0, 200, 28)), 0);
    button.setBlue(true);
    QImage blue = renderWidget(button, QSize(200, 28), 2);
    EXPECT_GT(highlightIn(blue, QRect(60, 0, 60, 3)), 20) << "the top stroke";
    EXPECT_GT(highlightIn(blue, QRect(176, 16, 14, 8)), 0) << "the lower chevron";
    EXPECT_GT(highlightIn(blue, QRect(176, 4, 14, 8)), 0) << "the upper chevron";

    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
    settle();
    PaintCounter paints(&button);
    // Setting the value it already has must not repaint; only the change back to false does.
    button.setBlue(true);
    settle();
    EXPECT_EQ(paints.count, 0);
    button.setBlue(false);
    settle();
    EXPECT_GT(paints.count, 0);
}

TEST_F(ProxyPopUpTest, GradientRunsTopToBottom) {
    TWKProxyPopUpButton button;
    button.resize(200, 28);
    const QColor top = named("controls-bg-grad-0");
    const QColor bottom = named("controls-bg-grad-1");
    // The two colours must differ by more than 10 in red, or the tolerance of 4 below could not
    // tell top from bottom.
    ASSERT_GT(top.red() - bottom.red(), 10);
    for (const double ratio : {1.0, 2.0}) {
        const QImage image = renderWidget(button, QSize(200, 28), ratio);
        // Probing 3 pixels in from the edge keeps clear of the stroke; the button has no item, so
        // no title gets in the way.
        const QColor belowTop = probe(image, QPointF(100, 3));
        const QColor aboveBottom = probe(image, QPointF(100, 25));
        EXPECT_NEAR(belowTop.red(), top.red(), 4) << ratio;
        EXPECT_NEAR(aboveBottom.red(), bottom.red(), 4) << ratio;
    }
}

// ---- Console-styled buttons and pop-ups

TEST_F(ControlsTest, ConsoleButtonLooks) {
    // Style 2 corners: the transparent corner matches a reference rounded rectangle of the expected radius.
    struct RadiusCase {
        int w, h;
        double radius;
    };
    // The radius is half the shorter side of the outline, which is one pixel smaller than the
    // widget: 40x12 gives an outline of 39x11 and a radius of 5.5.
    for (const RadiusCase& c : {RadiusCase{40, 12, 5.5}, RadiusCase{41, 11, 5}, RadiusCase{11, 31, 5}}) {
        EXPECT_DOUBLE_EQ(TWKConsoleButton::onboardingRadius(c.w - 1, c.h - 1), c.radius);
        for (const double ratio : {1.0, 2.0}) {
            TWKConsoleButton button;
            button.resize(c.w, c.h);
            button.setConsoleCellStyle(2);
            const QImage image = renderWidget(button, QSize(c.w, c.h), ratio);
            const QImage reference = renderPaint(
                [&](QPainter& p) {
                    QPainterPath path;
                    // Inset by 0.5 so that a 1-pixel line falls wholly inside the image.
                    path.addRoundedRect(QRectF(0.5, 0.5, c.w - 1, c.h - 1), c.radius, c.radius);
                    p.fillPath(path, Qt::white);
                    p.strokePath(path, QPen(Qt::black, 1));
                },
                QSize(c.w, c.h), ratio);
            const int n = static_cast<int>(5 * ratio);
            // Comparing counts of transparent corner pixels checks the radius without depending on
            // the button's colours; one pixel of difference is allowed for edge smoothing. The
            // next check rules out two square corners agreeing at zero.
            EXPECT_NEAR(cornerHoles(image, n), cornerHoles(reference, n), 1) << c.w << "x" << c.h << " @" << ratio;
            EXPECT_GT(cornerHoles(image, n), 0);
        }
    }

    // Style 1: an outline until pressed, then filled and outlined in "controls-lit".
    TWKConsoleButton capsule;
    capsule.resize(60, 24);
    capsule.setConsoleCellStyle(1);
    for (const double ratio : {1.0, 2.0}) {
        QImage image = renderWidget(capsule, QSize(60, 24), ratio);
        EXPECT_TRUE(is(probe(image, QPointF(30, 0.5)), "switch-bezel-stroke")) << ratio;
        // The button has no title, so its centre shows the fill alone: nothing at rest, the
        // pressed fill when down.
        EXPECT_EQ(probe(image, QPointF(30, 12)).alpha(), 0) << ratio;
        capsule.setDown(true);
        image = renderWidget(capsule, QSize(60, 24), ratio);
        EXPECT_TRUE(is(probe(image, QPointF(30, 0.5)), "controls-lit")) << ratio;
        EXPECT_TRUE(is(probe(image, QPointF(30, 12)), "switch-bezel-down-fill")) << ratio;
        // Back to rest for the next ratio.
        capsule.setDown(false);
    }

    // Style 7: the title and the image, no bezel.
    TWKConsoleButton bare(QStringLiteral("Go"));
    bare.resize(60, 24);
    bare.setConsoleCellStyle(7);
    QImage icon(16, 16, QImage::Format_ARGB32_Premultiplied);
    icon.fill(QColor(0, 255, 0));
    bare.setIcon(QIcon(QPixmap::fromImage(icon)));
    bare.setIconSize(QSize(12, 12));
    const QImage bareImage = renderWidget(bare, QSize(60, 24), 2);
    EXPECT_GT(countPixels(bareImage, [](QColor c) { return colorAt(c) == "controls"; }), 0);
    EXPECT_GT(countPixels(bareImage, [](QColor c) { return c == QColor(0, 255, 0); }), 50);
    EXPECT_EQ(probe(bareImage, QPointF(1, 12)).alpha(), 0);
    EXPECT_EQ(probe(bareImage, QPointF(30, 1)).alpha(), 0);
}

TEST_F(ControlsTest, ConsoleButtonTitleAndImage) {
    QFont avenir = TWKGraphics::appFontOfSize(13);
    avenir.setFamilies({QStringLiteral("Avenir Next Medium"), QStringLiteral("Lato")});
    TWKConsoleButton a(QStringLiteral("Hello"));
    TWKConsoleButton b(QStringLiteral("Hello"));
    for (TWKConsoleButton* button : {&a, &b}) {
        button->resize(80, 30);
        button->setConsoleCellStyle(7);
    }
    a.setFont(avenir);
    b.setFont(TWKGraphics::appFontOfSize(13));
    for (const double ratio : {1.0, 2.0}) {
        // Both buttons carry the same title and differ only in font. The one whose font names
        // Avenir Next Medium first has its title 2 higher, at either ratio, with the left edge
        // unchanged.
        const QRect shifted = twk::test::opaqueBounds(renderWidget(a, QSize(80, 30), ratio), 60);
        const QRect plain = twk::test::opaqueBounds(renderWidget(b, QSize(80, 30), ratio), 60);
        EXPECT_EQ(shifted.top(), plain.top() - 2) << ratio;
        EXPECT_EQ(shifted.left(), plain.left()) << ratio;
    }

    // A template icon takes the tint of the state; another keeps its colours.
    QImage mask(16, 16, QImage::Format_ARGB32_Premultiplied);
    mask.fill(QColor(255, 0, 0));
    TWKConsoleButton icon;
    icon.resize(40, 24);
    icon.setConsoleCellStyle(7);
    icon.setIcon(QIcon(QPixmap::fromImage(mask)));
    icon.setIconSize(QSize(16, 16));
    const QPointF centre(20, 12);
    // Without the property the icon keeps its red; once it is set, just the shape counts and the
    // button's state picks the colour.
    EXPECT_EQ(probe(renderWidget(icon, QSize(40, 24)), centre), QColor(255, 0, 0));
    icon.setProperty("templateImage", true);
    struct Case {
        bool down, enabled;
        const char* tint;
    };
    for (const Case& c : {Case{true, true, "label"}, Case{false, true, "secondaryLabel"},
                          Case{false, false, "quaternaryLabel"}}) {
        icon.setDown(c.down);
        icon.setEnabled(c.enabled);
        for (const double ratio : {1.0, 2.0}) {
            EXPECT_EQ(colorAt(probe(renderWidget(icon, QSize(40, 24), ratio), centre)), c.tint) << ratio;
        }
    }
}

// Over the globe the console is forced dark: a style-1 button's title takes the dark look, as its bezel does;
// in a light window and in other styles it keeps the light one.
TEST_F(ControlsTest, ConsoleButtonTitleInTheDarkLook) {
    auto inkNamed = [](const QImage& image, const std::string& name) {
        return countPixels(image, [&](QColor c) { return colorAt(c) == name; });
    };
    TWKConsoleWindow window;
    // The button is a child of the window, and it is the window's forced look that decides which
    // colours a style-1 title takes.
    auto* button = new TWKConsoleButton(QStringLiteral("Mini"), &window);
    button->setGeometry(0, 0, 60, 24);
    button->setFont(TWKGraphics::appFontOfSize(13));
    struct Case {
        bool dark;
        int style;
        bool down;
        const char* title;
        const char* notTitle;
    };
    // Each row checks that the expected title colour is there and that its counterpart in the
    // other look is absent. Pressing changes the colour name; style 7 ignores the forced look.
    for (const Case& c : {Case{true, 1, false, "controls (dark)", "controls"},
                          Case{true, 1, true, "controls-lit (dark)", "controls-lit"},
                          Case{false, 1, false, "controls", "controls (dark)"},
                          Case{false, 1, true, "controls-lit", "controls-lit (dark)"},
                          Case{true, 7, false, "controls", "controls (dark)"}}) {
        window.setForceDark(c.dark);
        button->setConsoleCellStyle(c.style);
        button->setDown(c.down);
        const QImage image = renderWidget(*button, QSize(60, 24), 2);
        EXPECT_GT(inkNamed(image, c.title), 0) << c.title << " style " << c.style;
        EXPECT_EQ(inkNamed(image, c.notTitle), 0) << c.title << " style " << c.style;
    }

    // With the real colours the dark look's title is light.
    resources_.reset();
    resources_.emplace(false);
    window.setForceDark(true);
    button->setConsoleCellStyle(1);
    button->setDown(false);
    const QImage image = renderWidget(*button, QSize(60, 24), 2);
    int lightest = 0;
    // At ratio 2 this is logical x 15 to 45 and y 6 to 18, inside the capsule and clear of its
    // outline.
    for (int y = 12; y < 36; ++y) {
        for (int x = 30; x < 90; ++x) {
            const QColor c = image.pixelColor(x, y);
            // Faint edge pixels are skipped, as their colour is unreliable at low alpha.
            if (c.alpha() >= 100) lightest = std::max(lightest, c.lightness());
        }
    }
    EXPECT_GT(lightest, 170) << "the title's ink inside the capsule";
}

TEST_F(ControlsTest, ConsolePopUpLooks) {
    auto make = [](TWKConsolePopUpButton& button) {
        button.resize(140, 22);
        auto* item = new QAction(&button);
        TWKPopUpButton::setItemTitle(item, QStringLiteral("Medium"));
        button.addItem(item);
        button.selectItem(item);
    };
    // Styles 7 and 2 draw the platform's pop-up, as style 0 does.
    TWKConsolePopUpButton platformLook;
    make(platformLook);
    const QImage platformImage = renderWidget(platformLook, QSize(140, 22));
    // Makes sure the comparison below is not between two blank images.
    EXPECT_GT(countPixels(platformImage, [](QColor c) { return c.alpha() > 0; }), 200);
    for (int style : {7, 2}) {
        TWKConsolePopUpButton button;
        make(button);
        button.setConsoleCellStyle(style);
        EXPECT_EQ(renderWidget(button, QSize(140, 22)), platformImage) << style;
    }

    // Style 1 by control size.
    auto stroke = [](QColor c) { return colorAt(c) == "switch-bezel-stroke"; };
    TWKConsolePopUpButton regular;
    make(regular);
    regular.setConsoleCellStyle(1);
    TWKConsolePopUpButton mini;
    make(mini);
    mini.setConsoleCellStyle(1);
    mini.setControlSize(TWKControlSize::Mini);
    for (const double ratio : {1.0, 2.0}) {
        const QImage r = renderWidget(regular, QSize(140, 22), ratio);
        const QImage m = renderWidget(mini, QSize(140, 22), ratio);
        EXPECT_TRUE(stroke(probe(m, QPointF(70, 0.5)))) << "a 1-px stroke inset by 0.5";
        // At y 1.5 the mini stroke, from 0 to 1, has ended, while the regular one, from 0 to 2,
        // still covers it.
        EXPECT_EQ(probe(m, QPointF(70, 1.5)).alpha(), 0);
        EXPECT_TRUE(stroke(probe(r, QPointF(70, 1.5)))) << "a 2-px stroke inset by 1";
        // Chevrons: the stroked area right of the title, up to the capsule's end.
        const QRect mc = twk::test::opaqueBounds(m.copy(QRect(QPoint(120, 5) * ratio, QSize(16, 12) * ratio)));
        EXPECT_NEAR(mc.width(), 7, 1) << "6 wide plus the line";
        EXPECT_NEAR(mc.height(), 10, 1) << "two chevrons 3 high, 1.5 from the middle, plus the line";
        const QRect rc = twk::test::opaqueBounds(r.copy(QRect(QPoint(115, 4) * ratio, QSize(20, 14) * ratio)));
        EXPECT_NEAR(rc.width(), 9, 1) << "8 wide plus the line";
        // The title: shifted by 4 for regular, not for mini.
        auto ink = [](QColor c) { return c.alpha() >= 100; };
        // Starting at x 4 skips the left end of the capsule, whose stroke would otherwise be the
        // first ink found.
        const int titleRegular = leftmost(r, 8, 14, ink, 4);
        const int titleMini = leftmost(m, 8, 14, ink, 4);
        EXPECT_EQ(titleRegular - titleMini, 4) << ratio;
        EXPECT_NEAR(titleMini, mini.titleFrame().left() + QFontMetrics(mini.font()).boundingRect("Medium").left(), 1);
    }
    // Disabled: every own pixel at 0.4.
    mini.setEnabled(false);
    const QImage disabled = renderWidget(mini, QSize(140, 22), 2);
    int strongest = 0;
    for (int y = 0; y < disabled.height(); ++y) {
        for (int x = 0; x < disabled.width(); ++x) strongest = std::max(strongest, disabled.pixelColor(x, y).alpha());
    }
    // 0.4 * 255 is 102. The strongest pixel is checked, so strokes blended over each other at 0.4
    // each would show: they reach 0.64, about 163.
    EXPECT_NEAR(strongest, 0.4 * 255, 2);

    // Intrinsic widths.
    QPushButton plainButton(QStringLiteral("Connect"));
    TWKConsoleButton consoleButton(QStringLiteral("Connect"));
    // The console style adds 16 to the width QPushButton asks for with the same title and leaves
    // the height alone.
    EXPECT_EQ(consoleButton.sizeHint().width(), plainButton.sizeHint().width() + 16);
    EXPECT_EQ(consoleButton.sizeHint().height(), plainButton.sizeHint().height());
    TWKPopUpButton base;
    auto* item = new QAction(&base);
    TWKPopUpButton::setItemTitle(item, QStringLiteral("Medium"));
    base.addItem(item);
    base.selectItem(item);
    struct SizeCase {
        TWKControlSize size;
        int extra;
    };
    // Extra width over a plain pop-up with the same item selected; Large adds nothing.
    for (const SizeCase& c : {SizeCase{TWKControlSize::Regular, 16}, SizeCase{TWKControlSize::Small, 6},
                              SizeCase{TWKControlSize::Mini, 4}, SizeCase{TWKControlSize::Large, 0}}) {
        TWKConsolePopUpButton button;
        make(button);
        button.setControlSize(c.size);
        EXPECT_EQ(button.sizeHint(), base.sizeHint() + QSize(c.extra, 0)) << c.extra;
    }
}

}  // namespace
