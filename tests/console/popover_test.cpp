// The console's popover: geometry, drawing and click tracking.
#include <gtest/gtest.h>

#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QWidget>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "QVPDF.hpp"
#include "Render.hpp"
#include "UiTest.hpp"
#include "src/console/TWKConsolePopoverView.hpp"
#include "src/console/TWKGraphics.hpp"
#include "test_files.hpp"
#include "ui/Bundle.hpp"

namespace {

namespace fs = std::filesystem;
using Row = TWKConsolePopoverViewRow;
using RowPtr = std::shared_ptr<TWKConsolePopoverViewRow>;

// The title is also stored as the represented object, which is how the click tests learn which row
// acted. Left at their defaults, the last two arguments give a row without an icon and without an
// action.
RowPtr row(int style, const char* title, std::shared_ptr<QVPDF> pdf = nullptr, Row::Action action = {}) {
    return Row::rowWithStyle(style, title, std::move(pdf), QString(title), std::move(action));
}

// One column per number, with that many plain rows; 0 gives an empty column and an empty list
// gives none at all.
std::vector<TWKConsolePopoverViewColumn> columnsOf(const std::vector<size_t>& counts) {
    std::vector<TWKConsolePopoverViewColumn> columns;
    for (size_t n : counts) {
        std::vector<RowPtr> rows;
        for (size_t j = 0; j < n; ++j) rows.push_back(row(0, "Row"));
        columns.push_back(TWKConsolePopoverViewColumn::columnWithRows(rows));
    }
    return columns;
}

// --- geometry ---

struct GeometryCase {
    const char* name;
    std::vector<size_t> rowsPerColumn;
    QSize size;
    std::vector<QPoint> cellOrigins;  // y-up
};

// Failures name the case.
inline void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

class TWKConsolePopoverGeometryTest : public twk::test::UiTest, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(TWKConsolePopoverGeometryTest, SizeAndCells) {
    const GeometryCase& c = GetParam();
    // The view sizes itself from its columns, with no layout or show needed, so its size can be
    // read straight away.
    auto view = TWKConsolePopoverView::consolePopoverViewWithColumns(columnsOf(c.rowsPerColumn));
    EXPECT_EQ(view->size(), c.size);
    std::vector<QPoint> origins;
    for (TWKConsolePopoverViewCell* cell : view->cells()) {
        EXPECT_EQ(cell->size(), QSize(90, 20));
        // Turns Qt's y-down position into the y-up one of the table: a cell 20 high at y 10 in a
        // view 96 high gives 96 - 10 - 20 = 66. The order of cells() counts too: column by column,
        // from the top down.
        origins.emplace_back(cell->x(), view->height() - cell->y() - cell->height());
    }
    EXPECT_EQ(origins, c.cellOrigins);
}

// The sizes fit a width of 6 plus 90 per column and a height of 36 plus 20 per row of the longest
// column. Columns of 3 and 1 rows give 6 + 180 = 186 and 36 + 60 = 96. An empty column still takes
// its width. The first row starts 10 below the top, and the second column begins at 3 + 90 = 93.
INSTANTIATE_TEST_SUITE_P(
    Cases, TWKConsolePopoverGeometryTest,
    ::testing::Values(GeometryCase{"TwoColumns", {3, 1}, {186, 96}, {{3, 66}, {3, 46}, {3, 26}, {93, 66}}},
                      GeometryCase{"NoColumns", {}, {6, 36}, {}},
                      GeometryCase{"TwoEmptyColumns", {0, 0}, {186, 36}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- drawing ---

// Far-apart colours for the popover's names, so gradients and text can be told apart by channel.
class PopoverColors {
public:
    // Starts from the project's own colour file, so names not replaced here still resolve. The
    // files are written first, then the icon cache is emptied, so that an earlier entry cannot
    // stand in for the new icon. The bundle root is switched next, and the graphics object is made
    // last, with that root already in place.
    PopoverColors() {
        std::ifstream in(fs::path(TWK_SOURCE_DIR) / "resources" / "colors.json");
        nlohmann::json colors = nlohmann::json::parse(in);
        const std::pair<const char*, const char*> mine[] = {
            {"console-popover-bg-0", "0000c8"},   {"console-popover-bg-1", "c80000"},
            {"console-popover-over-0", "00c800"}, {"console-popover-over-1", "006400"},
            {"console-popover-text", "ffff00"},   {"black", "102030"},
        };
        // Light and dark get the same value, so the results do not depend on the desktop's
        // appearance.
        for (const auto& [name, hex] : mine) colors[name] = {{"light", hex}, {"dark", hex}};
        twk::test::put(dir_.path() / "colors.json", colors.dump());
        fs::create_directories(dir_.path() / "icons");
        twk::test::put(dir_.path() / "icons" / "blue-square.svg",
                       R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 12" width="16" height="12">)"
                       R"(<rect x="0" y="0" width="16" height="12" fill="#0000ff"/></svg>)");
        QVPDF::emptyCache();
        root_.emplace(dir_.path());
        graphics_.emplace();
    }
    // Takes things down in reverse and empties the cache again, so that no icon from the temporary
    // folder reaches a later test. The folder is declared first and is therefore deleted last.
    ~PopoverColors() {
        graphics_.reset();
        root_.reset();
        QVPDF::emptyCache();
    }

private:
    twk::test::TempDir dir_{"twk-popover"};
    std::optional<ui::Bundle::ScopedRoot> root_;
    std::optional<TWKGraphics::ScopedSharedOverride> graphics_;
};

// Blends each channel in a straight line: 0 gives a, 1 gives b, and 0.5 between (0, 0, 200) and
// (200, 0, 0) gives (100, 0, 100).
QColor mix(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t);
}

// Horizontal extent of the yellow text pixels inside a cell.
struct TextExtent {
    int left = -1;
    int right = -1;
    // Both ends are included, so pixels 10 to 12 are 3 wide; -1 on the left means no text was
    // found and gives 0.
    int width() const { return left < 0 ? 0 : right - left + 1; }
};

TextExtent textExtent(const QImage& image, const QRect& cell) {
    TextExtent extent;
    // Starts six pixels in, past the cell's edge, and walks column by column. One yellow pixel
    // settles a column, so the first hit is the left end and the latest one the right end.
    for (int x = cell.left() + 6; x < cell.right(); ++x) {
        for (int y = cell.top(); y <= cell.bottom(); ++y) {
            const QColor c = twk::test::probe(image, QPointF(x, y));
            // Yellow needs both red and green. The green highlight has no red and the gradient has
            // no green, so neither is mistaken for text.
            if (c.red() > 150 && c.green() > 150 && c.blue() < 100) {
                if (extent.left < 0) extent.left = x;
                extent.right = x;
                break;
            }
        }
    }
    return extent;
}

class TWKConsolePopoverDrawingTest : public twk::test::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        colors_.emplace();
    }
    void TearDown() override {
        colors_.reset();
        UiTest::TearDown();
    }
    std::optional<PopoverColors> colors_;
};

TEST_F(TWKConsolePopoverDrawingTest, BubbleGradientArrowAndRows) {
    const QColor bg0(0, 0, 200), bg1(200, 0, 0), over0(0, 200, 0);
    std::shared_ptr<QVPDF> icon = QVPDF::pdfNamed("blue-square", true);
    ASSERT_NE(icon, nullptr);
    // The cells come out as 0 hovered header, 1 hovered action row, 2 row with icon and, in the
    // second column, 3 disabled row. The shared title makes the text widths and positions
    // comparable.
    auto view = TWKConsolePopoverView::consolePopoverViewWithColumns(
        {TWKConsolePopoverViewColumn::columnWithRows({row(TWKConsolePopoverRowStyleHeader | TWKConsolePopoverRowStyleHovered,
                                                          "Germany"),
                                                      row(TWKConsolePopoverRowStyleHovered, "Germany"),
                                                      row(0, "Germany", icon)}),
         TWKConsolePopoverViewColumn::columnWithRows({row(TWKConsolePopoverRowStyleDisabled, "Germany")})});
    const QImage image = twk::test::renderWidget(*view, view->size());
    const int w = view->width(), h = view->height();
    const auto cellRect = [&](size_t i) { return view->cells()[i]->geometry(); };

    // The outline is "black" on the outside; the body runs from "-bg-0" at the bottom to "-bg-1" at the top.
    twk::test::expectColorNear(twk::test::probeYUp(image, QPointF(2.5, h / 2.0)), QColor(0x10, 0x20, 0x30), 2,
                               "outline");
    // One point near each end of the body. With three rows the view is 96 high, so 20.5 is about
    // 0.21 of the way up, roughly (43, 0, 157), and 90.5 is about 0.94, roughly (189, 0, 11).
    // Swapped gradient ends would miss both by far.
    for (double y : {20.5, h - 5.5}) {
        twk::test::expectColorNear(twk::test::probeYUp(image, QPointF(w / 2.0, y)), mix(bg0, bg1, y / h), 5,
                                   "body at y " + std::to_string(y));
    }

    // The arrow's tip: the lowest painted row is at y-up 2.5 ± 1, centred on the middle.
    const QRect bounds = twk::test::opaqueBounds(image, 64);
    // Gives the middle of the lowest painted row in y-up terms: row 93 in a height of 96 is 96 -
    // 93 - 0.5 = 2.5.
    const double tipY = h - bounds.bottom() - 0.5;
    EXPECT_NEAR(tipY, 2.5, 1);
    int left = -1, right = -1;
    for (int x = 0; x < w; ++x) {
        if (twk::test::probe(image, QPointF(x, bounds.bottom())).alpha() >= 64) {
            if (left < 0) left = x;
            right = x;
        }
    }
    // A pixel covers x to x + 1, hence the extra 1: pixels 92 and 93 have their middle at 93, half
    // of a width of 186. The limit after it, at most five pixels across, tells a tip from a flat
    // edge.
    EXPECT_NEAR((left + right + 1) / 2.0, w / 2.0, 1);
    EXPECT_LE(right - left, 4);

    // A hovered action row shows "-over-0" near its bottom; a hovered header does not.
    const QRect action = cellRect(1);
    // Four pixels in is left of where the text search begins, so the title does not disturb the
    // colour.
    twk::test::expectColorNear(twk::test::probe(image, QPointF(action.left() + 4, action.bottom())), over0, 12,
                               "hovered action");
    const QRect header = cellRect(0);
    // Neither end of the body gradient has green in it, so a highlight wrongly drawn on the header
    // would stand out.
    EXPECT_LT(twk::test::probe(image, QPointF(header.left() + 4, header.bottom())).green(), 40);

    // The header's title is bold: wider than the same title in regular weight.
    const TextExtent bold = textExtent(image, header);
    const TextExtent regular = textExtent(image, action);
    // Without this, a title that was not drawn would measure 0 and the bold one would be wider for
    // no good reason.
    ASSERT_GT(regular.width(), 10);
    EXPECT_GT(bold.width(), regular.width());

    // An icon moves the title 24 px right; the icon is drawn where the text was.
    const TextExtent withIcon = textExtent(image, cellRect(2));
    EXPECT_NEAR(withIcon.left - regular.left, 24, 1);
    // The body's blue goes no higher than 200, so a value above it must come from the icon.
    EXPECT_GT(twk::test::probe(image, QPointF(cellRect(2).left() + 18, cellRect(2).top() + 9)).blue(), 200);

    // A disabled row is drawn at 40 %: its text never reaches full yellow.
    int brightest = 0;
    const QRect disabled = cellRect(3);
    for (int x = disabled.left() + 6; x < disabled.right(); ++x)
        for (int y = disabled.top(); y <= disabled.bottom(); ++y)
            brightest = std::max(brightest, twk::test::probe(image, QPointF(x, y)).green());
    // Full yellow has a green of 255, and 40 % of it over a background without green is about 102.
    // The lower limit shows that the text is there at all, the upper one that it is dimmed.
    EXPECT_GT(brightest, 60);
    EXPECT_LT(brightest, 140);
}

// --- clicks and hover ---

struct ClickCase {
    const char* name;
    size_t cell;  // 0 acts, 1 has no action, 2 is disabled and would act
    // "press", "release", "out", "in" (moves), "key:a", "key:shift"
    std::vector<std::string> steps;
    int calls;
};

// Failures name the case.
inline void PrintTo(const ClickCase& c, std::ostream* os) { *os << c.name; }

// A real, active window holds the popover and a text field with the focus, so keys that the
// popover does not swallow end up as text in the field. Mouse and key events enter through the
// native window and take Qt's normal route to the widgets.
class TWKConsolePopoverClickTest : public twk::test::UiTest, public ::testing::WithParamInterface<ClickCase> {
protected:
    void SetUp() override {
        UiTest::SetUp();
        host_ = std::make_unique<QWidget>();
        host_->resize(300, 200);
        field_ = new QLineEdit(host_.get());
        field_->setGeometry(150, 10, 120, 24);
        // Notes who acted by the row's represented object; the length of the list is the number of
        // calls.
        const Row::Action record = [this](TWKConsolePopoverViewCell& sender) {
            senders_.push_back(sender.row()->representedObject().toString().toStdString());
        };
        // The factory returns an owning pointer. It is released here because the host becomes the
        // parent and deletes the view; view_ and field_ merely point at the host's children.
        view_ = TWKConsolePopoverView::consolePopoverViewWithColumns({TWKConsolePopoverViewColumn::columnWithRows(
                    {row(0, "A", nullptr, record), row(0, "B"), row(TWKConsolePopoverRowStyleDisabled, "C", nullptr, record)})})
                    .release();
        view_->setParent(host_.get());
        view_->move(10, 40);
        host_->show();
        host_->activateWindow();
        QApplication::setActiveWindow(host_.get());
        // Keys go to the focus widget of the active window, so without activation the field's text
        // would prove nothing.
        ASSERT_TRUE(QTest::qWaitForWindowActive(host_.get()));
        field_->setFocus();
    }
    void TearDown() override {
        host_.reset();
        UiTest::TearDown();
    }
    QPoint centreOf(size_t cell) const {
        TWKConsolePopoverViewCell* c = view_->cells()[cell];
        // The events are sent to the host's window, so the cell's centre is converted to the
        // host's coordinates.
        return c->mapTo(host_.get(), c->rect().center());
    }
    QWindow* handle() const { return host_->windowHandle(); }

    std::unique_ptr<QWidget> host_;
    QLineEdit* field_ = nullptr;
    TWKConsolePopoverView* view_ = nullptr;
    std::vector<std::string> senders_;
};

TEST_P(TWKConsolePopoverClickTest, ActsOnlyOnAReleaseInside) {
    const ClickCase& c = GetParam();
    const QPoint inside = centreOf(c.cell);
    // Outside both children: the popover, 96 by 96 at (10, 40), ends at 106 by 136, and the field
    // lies higher up.
    const QPoint outside(200, 150);
    // Steps run in the listed order, and a string that matches none of the branches does nothing.
    // "release" happens at the cell and "release-out" at the outside point, whatever the last move
    // was.
    for (const std::string& step : c.steps) {
        if (step == "press") QTest::mousePress(handle(), Qt::LeftButton, {}, inside);
        if (step == "out") QTest::mouseMove(handle(), outside);
        if (step == "in") QTest::mouseMove(handle(), inside);
        if (step == "release") QTest::mouseRelease(handle(), Qt::LeftButton, {}, inside);
        if (step == "release-out") QTest::mouseRelease(handle(), Qt::LeftButton, {}, outside);
        if (step == "key:a") QTest::keyClick(handle(), Qt::Key_A);
        if (step == "key:shift") QTest::keyClick(handle(), Qt::Key_Shift);
    }
    // Stops the test when the count is wrong, so that the first entry is not read from an empty
    // list.
    ASSERT_EQ(static_cast<int>(senders_.size()), c.calls);
    if (c.calls == 1) {
        EXPECT_EQ(senders_[0], "A");
    }
    // The key that ended the tracking reached no widget; the next one does.
    EXPECT_EQ(field_->text(), "");
    EXPECT_FALSE(view_->cells()[c.cell]->isTracking());
    // Shows that the field had the focus throughout, so its empty text above means that the key
    // was swallowed, not lost.
    QTest::keyClick(handle(), Qt::Key_B);
    EXPECT_EQ(field_->text(), "b");
}

// Leaving the cell only suspends the click, since coming back and releasing still acts. A key ends
// it for good, even Shift alone: the later release inside the cell does nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, TWKConsolePopoverClickTest,
    ::testing::Values(ClickCase{"PressAndReleaseInside", 0, {"press", "release"}, 1},
                      ClickCase{"ReleasedOutside", 0, {"press", "out", "release-out"}, 0},
                      ClickCase{"DraggedOutAndBack", 0, {"press", "out", "in", "release"}, 1},
                      ClickCase{"KeyWhileHeld", 0, {"press", "key:a", "release"}, 0},
                      ClickCase{"ShiftWhileHeld", 0, {"press", "key:shift", "release"}, 0},
                      ClickCase{"RowWithoutAction", 1, {"press", "release"}, 0},
                      ClickCase{"DisabledRow", 2, {"press", "release"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses the same fixture without parameters, so GetParam must not be called here or in the
// fixture's SetUp.
TEST_F(TWKConsolePopoverClickTest, HoverFollowsThePointerAndLeavesWithIt) {
    const auto hovered = [&] {
        std::vector<bool> out;
        for (TWKConsolePopoverViewCell* cell : view_->cells())
            out.push_back(cell->row()->style() & TWKConsolePopoverRowStyleHovered);
        return out;
    };
    // The hover is a bit in the row's style, not something kept by this test. The disabled row
    // takes it as well, and moving on clears the previous cell.
    QTest::mouseMove(handle(), centreOf(0));
    EXPECT_EQ(hovered(), (std::vector<bool>{true, false, false}));
    QTest::mouseMove(handle(), centreOf(2));
    EXPECT_EQ(hovered(), (std::vector<bool>{false, false, true}));
    // A drag from one cell to another moves the hover too.
    QTest::mousePress(handle(), Qt::LeftButton, {}, centreOf(2));
    // The button is held from cell 2, yet the hover goes to the cell under the pointer.
    QTest::mouseMove(handle(), centreOf(1));
    EXPECT_EQ(hovered(), (std::vector<bool>{false, true, false}));
    QTest::mouseRelease(handle(), Qt::LeftButton, {}, centreOf(1));
    // Leaving the popover with no button held must clear the last hover, with no other cell there
    // to take it over.
    QTest::mouseMove(handle(), QPoint(200, 150));
    EXPECT_EQ(hovered(), (std::vector<bool>{false, false, false}));
}

}  // namespace
