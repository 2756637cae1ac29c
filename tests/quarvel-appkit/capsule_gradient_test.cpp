// The capsule label (line width, text colour, drawing, size and its invalidation), the rounded-rect
// path, the tangent arc and the gradient view.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QObject>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "QVCapsuleView.hpp"
#include "QVGradientView.hpp"
#include "Render.hpp"
#include "UiTest.hpp"

namespace {

using twk::test::expectColorNear;
using twk::test::probe;
using twk::test::probeYUp;
using twk::test::renderWidget;
using twk::test::UiTest;

// Device pixels per point. The render tests repeat their checks at both ratios, with sizes and
// probe positions given in points.
const std::vector<qreal> kRatios = {1, 2};
const QColor kBlue(0, 0, 255);
const QColor kRed(255, 0, 0);
const QColor kGreen(0, 255, 0);
// The text colour expected on light fills, and also where there is no valid fill.
const QColor kNearBlack = QColor::fromRgbF(0.1f, 0.1f, 0.1f);

// Names the probe and the ratio in a failure message, since the same check runs once per ratio.
std::string at(const char* what, qreal dpr) { return std::string(what) + " at ratio " + std::to_string(dpr); }

// ---- Capsule

TEST(QVCapsuleViewTables, LineWidthAndTextColour) {
    // The width grows with the height but not in proportion: going from 10 to 20 adds only 0.1.
    for (const auto& [height, width] : std::vector<std::pair<double, double>>{{10, 0.5}, {20, 0.6}, {100, 2.0}}) {
        EXPECT_DOUBLE_EQ(QVCapsuleView::lineWidthForHeight(height), width) << height;
    }
    struct Row {
        const char* label;
        std::optional<QColor> fill;
        QColor text;
    };
    // The switch to dark text lies just above 0.8: grey 0.8 still gets white, 0.81 gets near
    // black. Yellow averages only 0.67 over its three channels yet counts as light, so a plain
    // mean of the channels would fail that row. An invalid colour and no colour are both treated
    // like a light fill.
    const std::vector<Row> rows = {
        {"white", QColor(Qt::white), kNearBlack},
        {"mid grey", QColor::fromRgbF(0.5f, 0.5f, 0.5f), QColor(Qt::white)},
        {"luma 0.8", QColor::fromRgbF(0.8f, 0.8f, 0.8f), QColor(Qt::white)},
        {"luma 0.81", QColor::fromRgbF(0.81f, 0.81f, 0.81f), kNearBlack},
        {"invalid", QColor(), kNearBlack},
        {"none", std::nullopt, kNearBlack},
        {"purple", QColor::fromRgbF(0.5f, 0.0f, 0.5f), QColor(Qt::white)},
        {"yellow", QColor(255, 255, 0), kNearBlack},
    };
    for (const Row& row : rows) EXPECT_EQ(QVCapsuleView::textColorForFill(row.fill), row.text) << row.label;
}

using QVCapsuleViewRender = UiTest;

// One view is taken through its states in sequence, so each step inherits the settings before it;
// the draw type starts at its default of 1.
TEST_F(QVCapsuleViewRender, OutlinedFilledAndUnsetTypes) {
    for (const qreal dpr : kRatios) {
        QVCapsuleView view;
        view.setColor(kBlue);
        // An empty string keeps glyphs away from the centre probe, which must see only the fill or
        // its absence.
        view.setString(QString());
        // Outlined: the colour on the border, nothing inside, transparent corners.
        QImage image = renderWidget(view, QSize(60, 20), dpr);
        QColor border = probe(image, {30, 0});
        // The outline may cover its pixels only partly, so alpha just has to exceed 100 and the
        // colour is compared with the alpha left out.
        EXPECT_GT(border.alpha(), 100) << at("type 1 border", dpr);
        expectColorNear(QColor(border.red(), border.green(), border.blue()), kBlue, 2, at("type 1 border", dpr));
        EXPECT_EQ(probe(image, {30, 10}).alpha(), 0) << at("type 1 centre", dpr);
        EXPECT_EQ(probe(image, {0, 0}).alpha(), 0) << at("type 1 corner", dpr);
        // Filled.
        view.setDrawType(2);
        image = renderWidget(view, QSize(60, 20), dpr);
        expectColorNear(probe(image, {30, 10}), kBlue, 2, at("type 2 centre", dpr));
        EXPECT_EQ(probe(image, {0, 0}).alpha(), 0) << at("type 2 corner", dpr);
        // Unset type: red everywhere.
        view.setDrawType(7);
        image = renderWidget(view, QSize(60, 20), dpr);
        // Counts the pixels that are not opaque red and expects none. Even the corners are
        // covered, and the blue set earlier plays no part.
        EXPECT_EQ(twk::test::countPixels(image, [](QColor c) { return c != QColor(255, 0, 0); }), 0) << at("type 7", dpr);
        // No colour: a purple pill.
        view.setColor(std::nullopt);
        view.setDrawType(2);
        image = renderWidget(view, QSize(60, 20), dpr);
        expectColorNear(probe(image, {30, 10}), QColor::fromRgbF(0.5f, 0, 0.5f), 2, at("no colour", dpr));
    }
}

// Finds the glyphs by colour, then checks their bounding box against the expected centre and
// baseline. Blue and white fills cover both text colours.
TEST_F(QVCapsuleViewRender, TextIsCentredOnItsBaseline) {
    for (const qreal dpr : kRatios) {
        for (const auto& [fill, expected] : {std::pair{kBlue, QColor(Qt::white)}, std::pair{QColor(Qt::white), kNearBlack}}) {
            QVCapsuleView view;
            view.setDrawType(2);
            view.setColor(fill);
            view.setString(QStringLiteral("MM"));
            const QImage image = renderWidget(view, QSize(60, 20), dpr).convertToFormat(QImage::Format_ARGB32);
            // The text's pixels: far from the fill colour; the farthest one has the text's colour.
            QRect text;
            QColor farthest;
            int farthestDistance = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    // The distance is summed over three channels: white on blue gives 255 + 255 +
                    // 0 = 510 and near black on white about 687. The limit of 300 thus keeps solid
                    // glyph pixels and drops the faint blends at their edges.
                    const int d = std::abs(c.red() - fill.red()) + std::abs(c.green() - fill.green()) +
                                  std::abs(c.blue() - fill.blue());
                    // Pixels that are not opaque belong to the pill's edge or lie outside it, so
                    // they are never counted as text.
                    if (c.alpha() != 255 || d <= 300) continue;
                    // Uniting with the initial null rectangle yields the other operand, so the
                    // first hit sets the box and later ones extend it.
                    text |= QRect(x, y, 1, 1);
                    // Blends with the fill lie closer to it than the pure text colour does, so the
                    // farthest pixel is the best sample of that colour.
                    if (d > farthestDistance) {
                        farthestDistance = d;
                        farthest = c;
                    }
                }
            }
            ASSERT_FALSE(text.isEmpty()) << at("text", dpr);
            // Scanning ran in device pixels; dividing by the ratio brings the box back to points,
            // so the same expectations serve both ratios.
            const QRectF logical(text.x() / dpr, text.y() / dpr, text.width() / dpr, text.height() / dpr);
            EXPECT_NEAR(logical.center().x(), 30, 1) << at("centre", dpr);
            const double ascent = QFontMetricsF(view.labelFont()).ascent();
            // "MM" has no descenders, so the bottom of its box is the baseline. That lies 0.3 of
            // the ascent below the middle of the 20-point height: an ascent of 9 would put it at
            // 12.7.
            EXPECT_NEAR(logical.bottom(), 10 + 0.3 * ascent, 1) << at("baseline", dpr);
            expectColorNear(farthest, expected, 8, at("text colour", dpr));
        }
    }
}

// Counts paint events and still lets the capsule draw itself.
class CountingCapsule : public QVCapsuleView {
public:
    using QVCapsuleView::QVCapsuleView;
    int paints = 0;

protected:
    void paintEvent(QPaintEvent* event) override {
        ++paints;
        QVCapsuleView::paintEvent(event);
    }
};

// A neighbour whose own repaint shows that the window has gone through a paint pass.
class CountingWidget : public QWidget {
public:
    using QWidget::QWidget;
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override { ++paints; }
};

// Counts the layout requests that reach the watched object. Returning false passes every event on,
// so watching does not change how the window behaves.
class LayoutRequests : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest) ++count;
        return false;
    }
};

using QVCapsuleViewSize = UiTest;

TEST_F(QVCapsuleViewSize, HeightFollowsTheAscentAndWidthTheText) {
    QVCapsuleView view;
    const double ascent = QFontMetricsF(view.labelFont()).ascent();
    view.setString(QStringLiteral("x"));
    const QSizeF x = view.intrinsicContentSize();
    // The pad is 1.4 ascents, and the height checked below is one ascent plus that pad, 2.4 in
    // all. It comes from the font and not from the glyphs, which is why "x" and "Wg" are equally
    // high.
    EXPECT_NEAR(view.pad(), 1.4 * ascent, 1e-9);
    view.setString(QStringLiteral("Wg"));
    const QSizeF wg = view.intrinsicContentSize();
    EXPECT_DOUBLE_EQ(x.height(), wg.height());
    EXPECT_NEAR(wg.height() / (2.4 * ascent), 1.0, 0.01);
    // The integer hint rounds up, so a layout that follows it does not cut off a fraction of a
    // point.
    EXPECT_EQ(view.sizeHint().height(), static_cast<int>(std::ceil(wg.height())));
    EXPECT_GT(wg.width(), x.width());
    view.setString(QStringLiteral("Wg Wg"));
    // Subtracting one lets the hint equal the old rounded width; strict growth is asked only of
    // the unrounded size on the next line.
    EXPECT_GT(view.sizeHint().width(), static_cast<int>(std::ceil(wg.width())) - 1);
    EXPECT_GT(view.intrinsicContentSize().width(), wg.width());

    // The kern follows every glyph, the last included, so width − kern spans the glyphs.
    QFont kerned = view.labelFont();
    const double plain = QFontMetricsF(kerned).horizontalAdvance(QStringLiteral("MM"));
    kerned.setLetterSpacing(QFont::AbsoluteSpacing, view.kern());
    // Two glyphs add two kerns, not one, which shows that spacing also follows the last glyph.
    EXPECT_NEAR(QFontMetricsF(kerned).horizontalAdvance(QStringLiteral("MM")) - plain, 2 * view.kern(), 0.01);

    // A subclass's defaults are in place at once.
    class Small : public QVCapsuleView {
    public:
        // The defaults are given in the order font size, colour, draw type, font name, and go
        // through the base constructor, so no setter has to run afterwards.
        Small() : QVCapsuleView(Defaults{7.0, QColor(Qt::red), 2, QStringLiteral("Avenir Next Regular")}) {}
    };
    const Small small;
    EXPECT_EQ(small.fontSize(), 7.0);
    EXPECT_EQ(small.drawType(), 2);
    EXPECT_EQ(small.color(), QColor(Qt::red));
    EXPECT_EQ(small.fontName(), QStringLiteral("Avenir Next Regular"));
    // Only the string of this view was ever set, so its other values are still the base defaults,
    // untouched by those of the subclass.
    EXPECT_EQ(view.fontSize(), 9.0);
    EXPECT_EQ(view.color(), QColor(Qt::white));
    EXPECT_EQ(view.drawType(), 1);
    EXPECT_EQ(view.fontName(), QStringLiteral("Helvetica Neue Regular"));
}

// Nothing signals that a repaint did not happen, so the test makes a neighbour repaint and then
// compares the capsule's counters with the values saved before.
TEST_F(QVCapsuleViewSize, EqualValuesNeitherRepaintNorRelayout) {
    QWidget window;
    window.resize(140, 40);
    LayoutRequests requests;
    window.installEventFilter(&requests);
    auto* capsule = new CountingCapsule(&window);
    capsule->setGeometry(0, 0, 60, 20);
    capsule->setString(QStringLiteral("ok"));
    // Placed at 70, clear of the capsule that ends at 60, so updating it does not by itself expose
    // the capsule. The window owns both widgets.
    auto* sentinel = new CountingWidget(&window);
    sentinel->setGeometry(70, 0, 60, 20);
    window.show();
    ASSERT_TRUE(twk::test::waitUntil([&] { return capsule->paints > 0 && sentinel->paints > 0; }));
    // Delivers what showing the window left in the queue, so late layout requests are not blamed
    // on the setters below.
    QCoreApplication::sendPostedEvents();
    const int paints = capsule->paints, layouts = requests.count;

    // These four calls repeat the current values: the text set above and the defaults of size 9,
    // white and draw type 1.
    capsule->setString(QStringLiteral("ok"));
    capsule->setFontSize(9.0);
    capsule->setColor(QColor(Qt::white));
    capsule->setDrawType(1);
    capsule->setFontName(QStringLiteral("Other"));  // stores only
    sentinel->update();
    ASSERT_TRUE(twk::test::waitUntil([&] { return sentinel->paints > 1; }));
    // Layout requests are posted, not sent, so the queue is emptied before the counters are
    // compared.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(capsule->paints, paints);
    EXPECT_EQ(requests.count, layouts);

    // New text affects both the picture and the size, so both counters have to rise.
    capsule->setString(QStringLiteral("changed"));
    EXPECT_TRUE(twk::test::waitUntil([&] { return capsule->paints > paints && requests.count > layouts; }));
    const int afterText = requests.count;
    capsule->setFontSize(12);
    EXPECT_TRUE(twk::test::waitUntil([&] { return requests.count > afterText; }));
    const int paintsBeforeColour = capsule->paints;
    // For a colour change only a repaint is expected.
    capsule->setColor(kBlue);
    EXPECT_TRUE(twk::test::waitUntil([&] { return capsule->paints > paintsBeforeColour; }));
}

// ---- Rounded-rect path and tangent arc

TEST(QVRoundedRectPath, CornersRadiiAndStart) {
    const QRectF rect(0, 0, 100, 20);
    // Half a point in from each corner. With radius 8 such a point is about 10.6 from the arc's
    // centre, so it falls outside a rounded corner and inside a square one.
    const std::vector<QPointF> corners = {{0.5, 0.5}, {99.5, 0.5}, {99.5, 19.5}, {0.5, 19.5}};
    struct Row {
        const char* label;
        int bits;
        double radius;
        QPointF start;
        std::optional<std::vector<bool>> cornerInside;  // corners in the order above; none: not checked
    };
    // The bits count in a y-up system: bit 1 cuts the corner at y 19.5 and bit 8 the one at y 0.5.
    // The path starts on the y = 0 edge, one radius along if bit 8 is set and the radius is
    // positive, otherwise at the corner itself. A negative radius behaves like 0.
    const std::vector<Row> rows = {
        {"all, 8", 15, 8, {8, 0}, std::vector<bool>{false, false, false, false}},
        {"none, 8", 0, 8, {0, 0}, std::vector<bool>{true, true, true, true}},
        {"all, 0", 15, 0, {0, 0}, std::vector<bool>{true, true, true, true}},
        {"all, -3", 15, -3, {0, 0}, std::vector<bool>{true, true, true, true}},
        {"all, 30", 15, 30, {30, 0}, std::nullopt},
        {"top-left, 8", 1, 8, {0, 0}, std::vector<bool>{true, true, true, false}},
        {"bottom-left, 8", 8, 8, {8, 0}, std::vector<bool>{false, true, true, true}},
    };
    for (const Row& row : rows) {
        const QPainterPath path = QVCreateRoundedRectPath(row.bits, row.radius, rect);
        ASSERT_GT(path.elementCount(), 0) << row.label;
        EXPECT_TRUE(path.elementAt(0).isMoveTo()) << row.label;
        EXPECT_EQ(QPointF(path.elementAt(0)), row.start) << row.label;
        // A row without corner expectations ends the loop at once; that is the radius-30 row,
        // whose arcs are larger than the rectangle is high.
        for (size_t i = 0; row.cornerInside && i < corners.size(); ++i) {
            EXPECT_EQ(path.contains(corners[i]), (*row.cornerInside)[i]) << row.label << " corner " << i;
        }
        EXPECT_TRUE(path.contains(QPointF(50, 10))) << row.label;
    }
    const QPainterPath eight = QVCreateRoundedRectPath(15, 8, rect);
    EXPECT_FALSE(eight.contains(QPointF(1, 1)));
    EXPECT_FALSE(eight.contains(QPointF(99, 19)));
    // Not cut to half the height: the radius-30 arcs reach 30 along the long side.
    EXPECT_EQ(QVCreateRoundedRectPath(15, 30, rect).elementAt(0).x, 30);
}

// Samples 20001 positions, both ends included. The paths measured here are about 56 long, so
// neighbouring samples lie some 0.003 apart, far below the tolerance of 0.05.
double closestDistance(const QPainterPath& path, QPointF to) {
    double best = std::numeric_limits<double>::max();
    for (int i = 0; i <= 20000; ++i) {
        const QPointF p = path.pointAtPercent(i / 20000.0);
        best = std::min(best, std::hypot(p.x() - to.x(), p.y() - to.y()));
    }
    return best;
}

TEST(QVPathAddArcToPoint, TangentArcAndDegenerateCases) {
    // For a right angle the arc's centre is r√2 from the corner, so the nearest point of the arc
    // is r√2 − r away, about 4.14 for radius 10.
    const double expected = 10 * (std::sqrt(2.0) - 1);
    // The four turns of a right-angle corner at the origin.
    struct Turn {
        QPointF from, to;
    };
    // The first and third turns go one way round and the second and fourth the other, so both arc
    // directions are covered in two opposite quadrants.
    for (const Turn& turn : {Turn{{50, 0}, {0, 50}}, Turn{{0, 50}, {50, 0}}, Turn{{-50, 0}, {0, -50}}, Turn{{0, -50}, {-50, 0}}}) {
        QPainterPath path;
        path.moveTo(turn.from);
        QVPathAddArcToPoint(path, {0, 0}, turn.to, 10);
        // A move, a line to the first tangent point and then the arc. This must hold before
        // element 1 is read.
        ASSERT_GE(path.elementCount(), 3);
        const QPointF firstTangent = path.elementAt(1);
        EXPECT_NEAR(std::hypot(firstTangent.x(), firstTangent.y()), 10, 0.05);
        EXPECT_NEAR(firstTangent.x() * turn.from.y() - firstTangent.y() * turn.from.x(), 0, 0.05);  // on the first leg
        const QPointF end = path.currentPosition();
        // The arc ends 10 from the corner on the second leg. The leg is 50 long, so that is a
        // fifth of the way to its end.
        EXPECT_NEAR(end.x(), turn.to.x() / 5, 0.05);
        EXPECT_NEAR(end.y(), turn.to.y() / 5, 0.05);
        EXPECT_NEAR(closestDistance(path, {0, 0}), expected, 0.05);
    }
    // An obtuse turn: tangent points at r / tan(θ/2) from the corner.
    QPainterPath obtuse;
    obtuse.moveTo(-50, 0);
    QVPathAddArcToPoint(obtuse, {0, 0}, {50, 50}, 10);
    // Half of 135° is 67.5°, whose tangent is about 2.414, so both tangent points lie 4.14 from
    // the corner. On the diagonal leg that is about 2.93 in x and in y.
    const double t = 10 / std::tan(3 * M_PI / 8);  // θ = 135°
    EXPECT_NEAR(obtuse.elementAt(1).x, -t, 0.05);
    EXPECT_NEAR(obtuse.currentPosition().x(), t / std::sqrt(2.0), 0.05);
    EXPECT_NEAR(obtuse.currentPosition().y(), t / std::sqrt(2.0), 0.05);

    struct Line {
        const char* label;
        QPointF p0, p1, p2;
        double radius;
    };
    // In these cases no arc is drawn and the path just goes straight to p1: the points share a
    // line, the radius is not positive, or the first leg has no length.
    for (const Line& line : {Line{"collinear", {0, 0}, {10, 0}, {20, 0}, 5}, Line{"reversed", {0, 0}, {10, 0}, {5, 0}, 5},
                             Line{"radius 0", {50, 0}, {0, 0}, {0, 50}, 0}, Line{"negative", {50, 0}, {0, 0}, {0, 50}, -2},
                             Line{"p1 at p0", {0, 0}, {0, 0}, {0, 50}, 5}}) {
        QPainterPath path;
        path.moveTo(line.p0);
        QVPathAddArcToPoint(path, line.p1, line.p2, line.radius);
        // A line to the current point need not add an element, so the count is left open when p0
        // equals p1.
        if (line.p0 != line.p1) {
            EXPECT_EQ(path.elementCount(), 2) << line.label;
        }
        EXPECT_EQ(path.currentPosition(), line.p1) << line.label;
    }
}

// ---- Gradient view

QGradientStops stops(const QColor& start, const QColor& end) { return {{0.0, start}, {1.0, end}}; }

// The plain sum of the channels, from 0 for black to 765 for white. Alpha is ignored, so tests on
// transparent areas check it separately.
int brightness(const QColor& c) { return c.red() + c.green() + c.blue(); }

using QVGradientViewRender = UiTest;

// Every block builds a new view, so no setting leaks from one case into the next.
TEST_F(QVGradientViewRender, FillsGradientsBezelAndBorder) {
    const QSize size(64, 32);
    for (const qreal dpr : kRatios) {
        const double px = 1 / dpr;  // one device pixel in points
        // A colour, no gradient: no bezel even when asked.
        {
            QVGradientView view;
            view.setColor(kGreen);
            view.setBezel(true);
            const QImage image = renderWidget(view, size, dpr);
            expectColorNear(probe(image, {30, 0}), kGreen, 2, at("colour top", dpr));
            // The last device row begins one device pixel above the bottom edge: at 31 for ratio 1
            // and at 31.5 for ratio 2.
            expectColorNear(probe(image, {30, 32 - px}), kGreen, 2, at("colour bottom", dpr));
            expectColorNear(probe(image, {0, 0}), kGreen, 2, at("colour corner", dpr));
        }
        // Linear, red at the start (0, 0) to blue at the end (0, 1): y-up.
        {
            QVGradientView view;
            view.setGradient(stops(kRed, kBlue));
            view.setStartPoint({0, 0});
            view.setEndPoint({0, 1});
            const QImage image = renderWidget(view, size, dpr);
            const QColor bottom = probe(image, {30, 32 - px}), top = probe(image, {30, 0});
            // The centre of the outermost row already lies slightly inside the ramp, about 1/64 of
            // the way at ratio 1, so the limits leave room instead of asking for pure red or blue.
            EXPECT_GT(bottom.red(), 240) << at("bottom red", dpr);
            EXPECT_LT(bottom.blue(), 15) << at("bottom red", dpr);
            EXPECT_GT(top.blue(), 240) << at("top blue", dpr);
            EXPECT_LT(top.red(), 15) << at("top blue", dpr);
        }
        // Bezel: the top device row darker, the bottom one lighter.
        {
            QVGradientView view;
            const QColor grey = QColor::fromRgbF(0.5f, 0.5f, 0.5f);
            // Equal stops give a flat grey, so any difference between neighbouring rows comes from
            // the bezel alone.
            view.setGradient(stops(grey, grey));
            view.setEndPoint({0, 1});
            view.setBezel(true);
            const QImage image = renderWidget(view, size, dpr);
            // The bezel lines are one point high.
            EXPECT_LT(brightness(probe(image, {30, 0})), brightness(probe(image, {30, 1})) - 20) << at("top", dpr);
            // Compares the bottom line with the row exactly one point above it, which the
            // one-point bezel no longer reaches.
            EXPECT_GT(brightness(probe(image, {30, 32 - px})), brightness(probe(image, {30, 31 - px})) + 20)
                << at("bottom", dpr);
        }
        // Type 2: no gradient, but the bezel rows and the border.
        {
            QVGradientView view;
            view.setGradient(stops(kRed, kBlue));
            view.setType(2);
            view.setBezel(true);
            view.setStroke(2);
            view.setStrokeColor(kGreen);
            const QImage image = renderWidget(view, size, dpr);
            EXPECT_EQ(probe(image, {30, 16}).alpha(), 0) << at("type 2 centre", dpr);
            expectColorNear(probe(image, {0.5, 16}), kGreen, 2, at("type 2 border", dpr));
            // The border is drawn over the bezel, so the top row shows pure green without any
            // darkening.
            const QColor top = probe(image, {30, 0});
            expectColorNear(top, kGreen, 2, at("type 2 top (border)", dpr));
        }
        {
            // The same view without a border leaves the bezel rows bare on a transparent
            // background, where their own values can be read: black at alpha 0x44 on top, white at
            // 0x22 below.
            QVGradientView view;
            view.setGradient(stops(kRed, kBlue));
            view.setType(2);
            view.setBezel(true);
            const QImage image = renderWidget(view, size, dpr);
            const QColor top = probe(image, {30, 0}), bottom = probe(image, {30, 32 - px});
            EXPECT_EQ(top.alpha(), 0x44) << at("type 2 dark bezel", dpr);
            EXPECT_EQ(brightness(top), 0) << at("type 2 dark bezel", dpr);
            EXPECT_EQ(bottom.alpha(), 0x22) << at("type 2 light bezel", dpr);
            EXPECT_EQ(brightness(bottom), 3 * 255) << at("type 2 light bezel", dpr);
            EXPECT_EQ(probe(image, {30, 16}).alpha(), 0) << at("type 2 centre", dpr);
        }
        // Radial: the start colour at the start centre, the end colour in the far corner.
        {
            QVGradientView view;
            view.setGradient(stops(kRed, kBlue));
            view.setType(1);
            // Centres are fractions of the size: (0.25, 0.5) of 64 by 32 is the point (16, 16)
            // probed below.
            view.setStartCenter({0.25, 0.5});
            view.setStartRadius(0.1);
            view.setEndCenter({0.5, 0.5});
            view.setEndRadius(0.8);
            const QImage image = renderWidget(view, size, dpr);
            expectColorNear(twk::test::probeYUp(image, {16, 16}), kRed, 2, at("radial start", dpr));
            // The far corner is about 35 points from the end centre. Pure blue there fits an end
            // radius taken from the height, 0.8 × 32 = 25.6, and not one taken from the width,
            // which would be 51.2 and reach past the corner.
            expectColorNear(probe(image, {64 - px, 32 - px}), kBlue, 2, at("radial far corner", dpr));
        }
        // Rounded corners clip.
        {
            QVGradientView view;
            view.setColor(kGreen);
            view.setRoundedCorners(15);
            view.setCornerRadius(8);
            const QImage image = renderWidget(view, size, dpr);
            EXPECT_EQ(probe(image, {0, 0}).alpha(), 0) << at("rounded corner", dpr);
            EXPECT_EQ(probe(image, {64 - px, 32 - px}).alpha(), 0) << at("rounded corner", dpr);
            // The corners are cut over 8 points only, so the middle of the top edge keeps its
            // fill.
            expectColorNear(probe(image, {30, 0}), kGreen, 2, at("rounded edge", dpr));
        }
        // Only the top-left corner (y-up bit 1) rounded.
        {
            QVGradientView view;
            view.setColor(kGreen);
            view.setRoundedCorners(1);
            view.setCornerRadius(8);
            const QImage image = renderWidget(view, size, dpr);
            // Probes count y downwards and corner bits upwards, so bit 1 clears the image's (0,
            // 0).
            EXPECT_EQ(probe(image, {0, 0}).alpha(), 0) << at("top-left", dpr);
            for (const QPointF corner : {QPointF(64 - px, 0), QPointF(64 - px, 32 - px), QPointF(0, 32 - px)}) {
                expectColorNear(probe(image, corner), kGreen, 2, at("square corner", dpr));
            }
        }
        // Border: `stroke` wide inside the bounds.
        {
            QVGradientView view;
            view.setColor(kGreen);
            view.setStroke(2);
            view.setStrokeColor(kBlue);
            const QImage image = renderWidget(view, size, dpr);
            expectColorNear(probe(image, {0, 16}), kBlue, 2, at("border outer", dpr));
            expectColorNear(probe(image, {1.5, 16}), kBlue, 2, at("border inner", dpr));
            // With a stroke of 2 the columns up to x = 2 belong to the border and the fill starts
            // right there, so the whole width lies inside the bounds.
            expectColorNear(probe(image, {2, 16}), kGreen, 2, at("fill", dpr));
            expectColorNear(probe(image, {30, 32 - px}), kBlue, 2, at("border bottom", dpr));
        }
    }
}

TEST_F(QVGradientViewRender, SettersRepaintOnlyWhereTheyShould) {
    QWidget window;
    window.resize(140, 40);
    auto* view = new QVGradientView(&window);
    view->setGeometry(0, 0, 60, 20);
    int paints = 0;
    // Counts paint events from outside, so the view under test needs no subclass. It holds a
    // reference to the counter and is declared after it, so it is destroyed first.
    class Counter : public QObject {
    public:
        explicit Counter(int& n) : n_(n) {}

    protected:
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) ++n_;
            return false;
        }

    private:
        int& n_;
    } counter(paints);
    view->installEventFilter(&counter);
    auto* sentinel = new CountingWidget(&window);
    sentinel->setGeometry(70, 0, 60, 20);
    view->setColor(kGreen);
    window.show();
    ASSERT_TRUE(twk::test::waitUntil([&] { return paints > 0 && sentinel->paints > 0; }));
    const int before = paints;
    view->setColor(kGreen);
    // Unlike the colour above, the bezel and the stroke do change here, yet these setters do not
    // schedule a repaint. New values show up only with a repaint from elsewhere, such as the
    // gradient change below.
    view->setBezel(true);
    view->setStroke(3);
    sentinel->update();
    ASSERT_TRUE(twk::test::waitUntil([&] { return sentinel->paints > 1; }));
    EXPECT_EQ(paints, before);
    view->setGradient(stops(kRed, kBlue));
    EXPECT_TRUE(twk::test::waitUntil([&] { return paints > before; }));
}

// Combines three stops, an off-centre radial gradient, clipping, bezel and border in one picture,
// so a change in how the layers stack shows up even if each still works alone. It is compared at
// ratio 1 only, and changing a value here changes the picture that the golden has to match.
TEST_F(QVGradientViewRender, Composite) {
    QVGradientView view;
    view.setGradient(QGradientStops{{0.0, QColor(255, 200, 40)}, {0.5, QColor(220, 60, 120)}, {1.0, QColor(40, 40, 160)}});
    view.setType(1);
    view.setStartCenter({0.3, 0.7});
    view.setStartRadius(0.05);
    view.setEndCenter({0.5, 0.5});
    view.setEndRadius(0.9);
    view.setRoundedCorners(15);
    view.setCornerRadius(10);
    view.setBezel(true);
    view.setStroke(1);
    view.setStrokeColor(QColor(20, 20, 20));
    twk::test::expectMatchesGolden(renderWidget(view, QSize(96, 48), 1), "QVGradientView.composite");
}

}  // namespace
