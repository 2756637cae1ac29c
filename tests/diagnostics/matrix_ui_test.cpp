// The test matrix, offscreen: the grid's layout and hit testing, its pointer handling and context menu,
// the tinted logos, the site letters, the durations, and the pane over a centre holding fake tests.
#include <gtest/gtest.h>

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FakeHTTPSTest.hpp"
#include "ScopedDiagnosticsEnvironment.hpp"
#include "TlsSites.h"
#include "console/TWKConsolePanes.hpp"
#include "console/TWKMultiStatusView.hpp"
#include "diagnostics/DiagnosticsScenes.hpp"
#include "diagnostics/TWKTestMatrixVC.hpp"
#include "diagnostics/TWKTestMatrixView.hpp"
#include "diagnostics/engine/TWKConnTestCenter.hpp"
#include "diagnostics/engine/TWKDiagnosticsPrefs.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "support/ConsoleFixtures.hpp"
#include "support/FakeConsoleAppServices.hpp"
#include "support/FakeConsoleEngine.hpp"
#include "test_files.hpp"
#include "ui/Bundle.hpp"
#include "ui/Render.hpp"
#include "ui/Text.hpp"
#include "ui/UiTest.hpp"
#include "ui/YUp.hpp"

namespace {

using twk::test::colorAt;
using twk::test::FakeHTTPSTest;
using twk::test::uniqueColor;

// Each round drains the main queue first and then Qt's events, because work in one can post to the
// other: a drained block may post an event, and a handler may queue a block. Three rounds cover
// short chains of such hand-offs. A check that depends on work from another thread needs waitUntil
// instead, since this never waits.
void settle() {
    for (int i = 0; i < 3; ++i) {
        platform::dispatch::drainMain();
        QApplication::processEvents();
    }
}

// The centre of a cell in y-down widget coordinates.
QPointF cellCentre(const TWKTestMatrixView& view, int64_t index) {
    // The layout keeps its frames y-up while Qt's mouse events are y-down, so the centre is
    // flipped with the view's height. The view must be built already: at() throws for an index
    // that has no frame.
    return ui::toYDown(view.layout().frames.at(static_cast<size_t>(index)).center(), view.height());
}

// sendEvent delivers synchronously and leaves ownership with the caller, so the event can live on
// the stack. What the view does at once is visible on return; what it posts for later needs
// settle().
void sendMouse(QWidget* widget, QEvent::Type type, QPointF point, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent event(type, point, widget->mapToGlobal(point), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

// A move with no button held is what makes this a hover; the same move with a button down would be
// a drag.
void hover(QWidget* widget, QPointF point) { sendMouse(widget, QEvent::MouseMove, point, Qt::NoButton, Qt::NoButton); }

// The view with fixture colours, the diagnostics settings, the console's doubles, and a centre of its
// own (one test at a time, so starts come in index order) as the environment's.
class MatrixUiTest : public twk::test::UiTest {
protected:
    // The order matters: resources, default settings and the shared doubles are in place before
    // the centre is created, and the environment exists before it is handed a pointer to that
    // centre. The environment gets a raw pointer; the fixture keeps ownership.
    void SetUp() override {
        UiTest::SetUp();
        resources_.emplace();
        platform::Defaults::standard().registerDefaults(TWKDiagnosticsDefaultDefaults());
        engineScope_.emplace(engine);
        servicesScope_.emplace(services);
        env_.emplace();
        TWKConnTestCenterOptions options;
        options.queueWidth = 1;
        center = std::make_unique<TWKConnTestCenter>(options);
        env_->env().testCenter = center.get();
    }
    // Work still queued may refer to the centre or the doubles, so it runs first, while they
    // exist. The rest is then taken down in the reverse of SetUp's order, and the base class goes
    // last because its SetUp ran first.
    void TearDown() override {
        settle();
        center.reset();
        env_.reset();
        servicesScope_.reset();
        engineScope_.reset();
        resources_.reset();
        UiTest::TearDown();
    }
    twk::test::ScopedDiagnosticsEnvironment& env() { return *env_; }

    // Fake tests for the URLs installed as the suite.
    std::vector<std::shared_ptr<FakeHTTPSTest>> install(const std::vector<std::string>& urls) {
        // The fakes share the fixture's starts record, so one list shows the order in which the
        // whole suite was started. The result is read back from the centre, and so holds the very
        // objects that the pane will see.
        std::vector<std::shared_ptr<TWKHTTPSTest>> tests = FakeHTTPSTest::suite(urls, starts);
        center->installSuiteForTesting(tests);
        return fakes();
    }
    // The current suite's tests.
    std::vector<std::shared_ptr<FakeHTTPSTest>> fakes() const {
        // This is a snapshot. Restarting a test puts a clone into the suite, so pointers taken
        // earlier may no longer be the current ones; call again after a restart. With no suite the
        // result is empty, and a test that is not a fake would appear as a null pointer.
        std::vector<std::shared_ptr<FakeHTTPSTest>> out;
        if (auto suite = center->HTTPSTestSuite()) {
            for (const auto& test : *suite) out.push_back(std::dynamic_pointer_cast<FakeHTTPSTest>(test));
        }
        return out;
    }
    template <class VC = TWKTestMatrixVC>
    std::unique_ptr<VC> showPane(QSize size = QSize(404, 300)) {
        // The type is a parameter so that a test can show a subclass that records calls. Settling
        // after show() lets the first layout and the first field update finish, so callers start
        // from a quiet pane.
        auto vc = std::make_unique<VC>();
        vc->view()->resize(size);
        vc->view()->show();
        settle();
        return vc;
    }

    // The doubles are declared before the scopes that install them, and members are destroyed in
    // reverse order, so the doubles outlive the scopes even if TearDown never emptied those.
    twk::test::FakeConsoleEngine engine;
    twk::test::FakeConsoleAppServices services;
    std::shared_ptr<FakeHTTPSTest::Starts> starts = std::make_shared<FakeHTTPSTest::Starts>();
    std::unique_ptr<TWKConnTestCenter> center;

private:
    std::optional<twk::test::ScopedConsoleResources> resources_;
    std::optional<TWKConsoleEngine::ScopedShared> engineScope_;
    std::optional<TWKConsoleAppServices::ScopedShared> servicesScope_;
    std::optional<twk::test::ScopedDiagnosticsEnvironment> env_;
};

// --- Layout and hit testing (pure) ------------------------------------------------------------

TEST(TWKTestMatrixViewLayout, ColumnsRowsAndFrames) {
    // A frameW of 0 means that the row checks only the column and row counts, not the frame size.
    struct Row {
        int W, H;
        int64_t cells, desired;
        uint64_t columns, rows;
        double frameW, frameH;
    };
    // A desired count of 0 lets the view's shape decide; 3 forces three columns for wide and tall
    // views alike, so ten cells need ceil(10 / 3) = 4 rows. In the last row round(sqrt(7 * 10)) =
    // 8 loses to trunc(1000 / 90) = 11, and seven cells then fit in one row.
    const Row rows[] = {
        {450, 120, 24, 0, 9, 3, 440.0 / 9 + 1, 116.0 / 3 + 1},  // ratio 3.75: round(sqrt(90)) = 9
        {200, 300, 24, 0, 5, 5, 39.8, 39.8},                    // taller than wide: ceil(24 / 6) = 4, at least 5
        {100, 100, 10, 3, 3, 4, 0, 0},
        {450, 120, 10, 3, 3, 4, 0, 0},
        {200, 900, 10, 3, 3, 4, 0, 0},
        {1000, 100, 7, 0, 11, 1, 0, 0},  // trunc(W / 90) wins
    };
    for (const Row& r : rows) {
        const TWKTestMatrixLayout layout = TWKTestMatrixView::layoutFor(r.W, r.H, r.cells, r.desired);
        SCOPED_TRACE(testing::Message() << r.W << "x" << r.H << " cells " << r.cells << " desired " << r.desired);
        // These two checks stop the test on failure, because the lines below index into frames.
        ASSERT_TRUE(layout.built);
        EXPECT_EQ(layout.numColumns, r.columns);
        EXPECT_EQ(layout.numRows, r.rows);
        ASSERT_EQ(layout.frames.size(), static_cast<size_t>(r.cells));
        if (r.frameW > 0) {
            EXPECT_NEAR(layout.frames[0].width(), r.frameW, 1e-9);
            EXPECT_NEAR(layout.frames[0].height(), r.frameH, 1e-9);
        }
        // Row 0 is at the top (y-up), cells touch, and every frame lies inside the view.
        EXPECT_DOUBLE_EQ(layout.frames[0].bottom(), r.H);
        // With a single cell there is no frames[1], and with a single column it would be below
        // frame 0 rather than beside it.
        if (r.cells > 1 && r.columns > 1) {
            EXPECT_DOUBLE_EQ(layout.frames[0].right(), layout.frames[1].left());
        }
        for (const QRectF& frame : layout.frames) {
            EXPECT_GE(frame.left(), 0);
            // Nine widths of 440 / 9 + 1 add up to 449 only within rounding, so the outer edges
            // are compared with a small tolerance.
            EXPECT_LE(frame.right(), r.W + 1e-9);
            EXPECT_GE(frame.top(), -1e-9);
        }
    }
    // 24 in 450 × 120: the last row holds 6; in 200 × 300 the grid leaves the lower part empty.
    const TWKTestMatrixLayout wide = TWKTestMatrixView::layoutFor(450, 120, 24, 0);
    int lastRow = 0;
    // Cells of one row share their lower edge, so counting the frames level with cell 23 gives the
    // length of the last row: 24 - 2 * 9 = 6.
    for (const QRectF& frame : wide.frames) lastRow += std::abs(frame.top() - wide.frames[23].top()) < 1e-9 ? 1 : 0;
    EXPECT_EQ(lastRow, 6);
    const TWKTestMatrixLayout tall = TWKTestMatrixView::layoutFor(200, 300, 24, 0);
    // Five rows of 39.8 take 199 of the 300 units from the top, so the lowest edge is at 101. The
    // cells stay square here instead of stretching to fill the height.
    EXPECT_NEAR(tall.frames[23].top(), 300 - 5 * 39.8, 1e-9);
    EXPECT_GT(tall.frames[23].top(), 100);

    // No cells is a valid layout that happens to be empty, while a view without width cannot be
    // laid out at all. The built flag is what tells the two apart, since neither has frames to
    // look at.
    const TWKTestMatrixLayout none = TWKTestMatrixView::layoutFor(450, 120, 0, 0);
    EXPECT_TRUE(none.built);
    EXPECT_TRUE(none.frames.empty());
    EXPECT_FALSE(TWKTestMatrixView::layoutFor(0, 120, 5, 0).built);
}

// The grown lookup widens each frame by a small margin and takes the lowest index that matches;
// the exact one uses the frame as it is and gives a shared edge to the cell on its right. Offsets
// of 0.5 and 1.5 lie on either side of the grown margin.
TEST(TWKTestMatrixViewLayout, HitTestingAtSharedEdgesAndMargins) {
    const TWKTestMatrixLayout layout = TWKTestMatrixView::layoutFor(450, 120, 24, 0);
    const double edge = layout.frames[0].right();  // shared by cells 0 and 1
    const double rowY = layout.frames[0].center().y();
    // With nine columns the third row starts at cell 2 * 9 = 18. Its lower edge is at 120 - 3 *
    // (116 / 3 + 1) = 1, so half a unit below it is still in the view and one and a half is
    // outside.
    const double bottom = layout.frames[18].top();  // the lowest row's lower edge (y-up)
    struct Row {
        QPointF point;
        int64_t grown, exact;
    };
    const Row rows[] = {
        {{edge, rowY}, 0, 1},                                // on the edge: hover picks the lower index
        {{edge - 0.5, rowY}, 0, 0},                          //
        {{edge + 0.5, rowY}, 0, 1},                          // inside cell 1 but within cell 0's grown frame
        {{edge + 1.5, rowY}, 1, 1},                          //
        {{0.5, rowY}, 0, -1},                                // the margin left of the first column
        {{layout.frames[18].center().x(), bottom - 0.5}, 18, -1},  // below the last row
        {{layout.frames[18].center().x(), bottom - 1.5}, -1, -1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(TWKTestMatrixView::cellIndexAt(layout, r.point, true), r.grown) << r.point.x() << "," << r.point.y();
        EXPECT_EQ(TWKTestMatrixView::cellIndexAt(layout, r.point, false), r.exact) << r.point.x() << "," << r.point.y();
    }
    // A layout that was never built has no frames, so a lookup in it finds nothing and answers -1
    // like any other miss.
    EXPECT_EQ(TWKTestMatrixView::cellIndexAt(TWKTestMatrixLayout{}, QPointF(10, 10), true), -1);
}

TEST(TWKDurationString, SecondsAndMilliseconds) {
    struct Row {
        double seconds;
        const char* text;
    };
    // The unit is chosen before rounding: 0.9996 is below one second, so it is shown as 999.6
    // rounded to 1000ms and not as 1.0s. Exactly 1.0 takes the seconds form, zero the milliseconds
    // form, and the negative value is printed in seconds.
    for (const Row& r : {Row{2.5, "2.5s"}, Row{12.0, "12.0s"}, Row{0.42, "420ms"}, Row{0.9996, "1000ms"},
                         Row{-2, "-2.0s"}, Row{0, "0ms"}, Row{1.0, "1.0s"}}) {
        EXPECT_EQ(TWKDurationString(r.seconds), r.text) << r.seconds;
    }
}

// --- Pointer ----------------------------------------------------------------------------------

struct RecordingDelegate : QObject, TWKTestMatrixViewDelegate {
    // Repeats are kept, and so is the -1 that stands for no cell, because the tests compare the
    // whole sequence of notices and not just the final state.
    void testMatrixViewDidHighlightCellAtIndex(TWKTestMatrixView&, int64_t index) override {
        highlights.push_back(index);
    }
    void testMatrixViewDidClickCellAtIndex(TWKTestMatrixView&, int64_t index) override { clicks.push_back(index); }
    std::vector<int64_t> highlights;
    std::vector<int64_t> clicks;
};

// A grid of 24 cells over W × H, laid out, telling the delegate.
void setUpGrid(TWKTestMatrixView& view, RecordingDelegate& delegate, int W, int H) {
    // Qt holds back the resize event of a hidden widget until it is shown, so build() is called by
    // hand, and last, when both the cell count and the size are known.
    view.setDelegate(&delegate);
    view.setNumberOfCells(24);
    view.resize(W, H);
    view.build();
}

TEST_F(MatrixUiTest, TWKTestMatrixViewPressDragReleaseSequences) {
    struct Row {
        const char* name;
        std::vector<int64_t> path;  // press on the first, drag over the rest, release on the last
        std::vector<int64_t> highlights;
        std::vector<int64_t> clicks;
    };
    // A press reports twice, each drag step once and the release once more. For the path {0, 1, 0}
    // that is 0, 0 from the press, 1 and 0 from the two moves, and a final 0. A click is reported
    // only when the release lands on the cell that was pressed, even if the pointer left it in
    // between.
    const Row rows[] = {
        {"press and release", {0, 0}, {0, 0, 0}, {0}},
        {"drag off", {0, 1}, {0, 0, 1, 1}, {}},
        {"drag off and back", {0, 1, 0}, {0, 0, 1, 0, 0}, {0}},
        {"drag out of the grid", {0, -1}, {0, 0, -1, -1}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TWKTestMatrixView view;
        RecordingDelegate delegate;
        setUpGrid(view, delegate, 450, 120);
        std::vector<int64_t> signalled;
        QObject::connect(&view, &TWKTestMatrixView::highlightedCellChanged,
                         [&](int64_t cell) { signalled.push_back(cell); });
        // -1: below the last row, outside every frame.
        auto at = [&](int64_t cell) {
            // In this grid 119.6 from the top is 0.4 in y-up terms. The lowest row ends at 1, so
            // the point is inside the view but below the cells.
            return cell >= 0 ? cellCentre(view, cell) : QPointF(cellCentre(view, 18).x(), 119.6);
        };
        twk::test::press(&view, at(r.path.front()));
        // The delegate is told on the event loop and reads the highlight as it is then. Settling
        // after each step keeps the steps apart; without it, several notices would report the same
        // late value.
        settle();
        EXPECT_TRUE(view.pressed());
        for (size_t i = 1; i < r.path.size(); ++i) {
            twk::test::drag(&view, at(r.path[i]));
            settle();
            // The pressed state follows the pointer: it goes off when the drag leaves the starting
            // cell and comes back on return, while the drag itself continues.
            EXPECT_EQ(view.pressed(), r.path[i] == r.path.front());
        }
        twk::test::release(&view, at(r.path.back()));
        settle();
        EXPECT_EQ(delegate.highlights, r.highlights);
        EXPECT_EQ(delegate.clicks, r.clicks);
        // The release ends the drag whether or not it made a click, so no row may leave a dragged
        // cell behind for the next press.
        EXPECT_EQ(view.draggingCell(), -1);
        EXPECT_FALSE(view.pressed());
        // The highlight is announced only while nothing is dragged (and when the drag ends).
        ASSERT_FALSE(signalled.empty());
        EXPECT_EQ(signalled.back(), view.highlightedCell());
    }
}

TEST_F(MatrixUiTest, TWKTestMatrixViewHoverEntersMovesAndExits) {
    TWKTestMatrixView view;
    RecordingDelegate delegate;
    setUpGrid(view, delegate, 200, 300);
    // The two moves come without a settle() between them on purpose, so that both notices are
    // still pending when the highlight has already reached cell 5.
    hover(&view, cellCentre(view, 4));
    hover(&view, cellCentre(view, 5));
    EXPECT_TRUE(delegate.highlights.empty());  // told later, on the event loop
    settle();
    EXPECT_EQ(delegate.highlights, (std::vector<int64_t>{5, 5}));  // each reads the value of its moment
    // Moving the pointer by synthetic events produces no leave event of its own, so one is sent by
    // hand.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&view, &leave);
    settle();
    EXPECT_EQ(view.overCell(), -1);
    EXPECT_EQ(delegate.highlights.back(), -1);
    // A press outside every cell is taken but starts nothing.
    twk::test::press(&view, QPointF(100, 280));
    twk::test::release(&view, QPointF(100, 280));
    settle();
    EXPECT_TRUE(delegate.clicks.empty());
}

// --- Context menu -----------------------------------------------------------------------------

TEST_F(MatrixUiTest, TWKTestMatrixViewContextMenuOpensOnlyWebURLs) {
    // The view is given no centre of its own here; the addresses in its menu come from the centre
    // that the environment holds, matched by cell index.
    install({"javascript:x", "https://b.example/", "https://a.example/"});
    TWKTestMatrixView view;
    view.setNumberOfCells(3);
    view.resize(450, 120);
    view.show();
    view.build();
    // The web address comes first and the other one second. The single entry checked after the
    // loop therefore shows both that the first was opened and that triggering the second opened
    // nothing, although its menu item exists and can be chosen.
    for (int64_t cell : {2, 0}) {
        const QPointF point = cellCentre(view, cell);
        sendMouse(&view, QEvent::MouseButtonPress, point, Qt::RightButton, Qt::RightButton);
        settle();
        // The menu is fetched again for each cell. It opens without blocking, so the test can go
        // on to inspect and trigger it while it is up.
        QMenu* menu = view.contextMenu();
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(menu->title().toStdString(), "Test site");
        ASSERT_EQ(menu->actions().size(), 1);
        const std::string url = cell == 2 ? "https://a.example/" : "javascript:x";
        EXPECT_EQ(menu->actions()[0]->text().toStdString(), "Open " + url + " in browser");
        menu->actions()[0]->trigger();
        menu->close();
        settle();
    }
    ASSERT_EQ(env().openedURLs.size(), 1u);
    EXPECT_EQ(env().openedURLs[0].toString().toStdString(), "https://a.example/");
}

// --- Drawing ----------------------------------------------------------------------------------

class MatrixDrawing : public MatrixUiTest, public ::testing::WithParamInterface<double> {};

// The view drawn over a blue background.
QImage renderOverBlue(QWidget& widget, double dpr) {
    // The image is allocated in device pixels and then told its ratio, so the widget paints in its
    // usual logical coordinates. A 240 × 60 view at ratio 2 fills 480 × 120 pixels.
    QImage image(widget.size() * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(QColor(0, 0, 255));
    // Passing DrawChildren alone leaves out DrawWindowBackground, which the default flags include.
    // With it the widget's own background would cover the blue, and untouched pixels could not be
    // told from painted ones.
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

struct SquareCount {
    // Each pixel of the square lands in exactly one of these three counts.
    int tint = 0;
    int background = 0;
    int other = 0;
};
// What the pixels of a cell's logo square show: the tint (within 2), the blue, or something else
// (the letter's antialiased edge).
SquareCount countSquare(const QImage& image, const TWKTestMatrixView& view, int64_t cell, const QColor& tint) {
    // The square is given y-up like the frame it comes from, so it is flipped first and scaled to
    // device pixels after. Scaling before the flip would mix pixel values with a height in logical
    // units.
    const QRect square = TWKTestMatrixView::logoSquare(view.layout().frames.at(static_cast<size_t>(cell)));
    const QRectF yDown = ui::toYDown(QRectF(square), view.height());
    const double dpr = image.devicePixelRatio();
    SquareCount count;
    const QRect pixels(QPoint(static_cast<int>(yDown.left() * dpr), static_cast<int>(yDown.top() * dpr)),
                       QSize(static_cast<int>(yDown.width() * dpr), static_cast<int>(yDown.height() * dpr)));
    // QRect's bottom() and right() are the last row and column inside the rectangle, hence the
    // inclusive comparisons.
    for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
        for (int x = pixels.left(); x <= pixels.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Blending rounds each channel, so a tinted pixel can differ slightly from the exact
            // colour; two steps per channel are allowed.
            auto near = [&](const QColor& e) {
                return std::abs(c.red() - e.red()) <= 2 && std::abs(c.green() - e.green()) <= 2 &&
                       std::abs(c.blue() - e.blue()) <= 2;
            };
            if (near(tint)) {
                ++count.tint;
            } else if (near(QColor(0, 0, 255))) {
                ++count.background;
            } else {
                ++count.other;
            }
        }
    }
    return count;
}

TEST_P(MatrixDrawing, CellsTintTheLogoOnlyAndBlendTheHighlight) {
    const double dpr = GetParam();
    auto tests = install({"https://good.example/", "https://bad.example/", "https://wait.example/",
                          "https://lit.example/"});
    // Test 2 is left untouched so that its cell shows the waiting colour. Test 3 succeeds like
    // test 0, which makes the highlight the one difference between their two cells.
    tests[0]->finishForTesting(3, 0.2);
    tests[1]->finishForTesting(4, 0.3);
    tests[3]->finishForTesting(3, 0.2);
    TWKTestMatrixView view;
    view.setNumberOfCells(4);
    view.resize(240, 60);
    view.build();
    hover(&view, cellCentre(view, 3));
    settle();
    // Without the highlight the colour expected for cell 3 would be wrong, so the test stops here
    // rather than fail later on pixel counts.
    ASSERT_EQ(view.highlightedCell(), 3);
    const QImage image = renderOverBlue(view, dpr);
    const QColor good = uniqueColor("test-matrix-fill-good");
    const QColor lit = uniqueColor("test-matrix-fill-lit");
    // The highlight is expected as an even mix: each channel is the mean of the good and the lit
    // colour. The halves cut off by integer division stay within the tolerance of countSquare.
    const QColor blend((good.red() + lit.red()) / 2, (good.green() + lit.green()) / 2, (good.blue() + lit.blue()) / 2);
    struct Row {
        int64_t cell;
        QColor tint;
    };
    for (const Row& r : {Row{0, good}, Row{1, uniqueColor("test-matrix-fill-bad")},
                         Row{2, uniqueColor("test-matrix-fill-waiting")}, Row{3, blend}}) {
        const SquareCount count = countSquare(image, view, r.cell, r.tint);
        SCOPED_TRACE(testing::Message() << "cell " << r.cell << " dpr " << dpr);
        // The letter takes the colour; the square's transparent pixels keep the background.
        EXPECT_GT(count.tint, 20);
        EXPECT_GT(count.background, count.tint);
        EXPECT_LT(count.other, count.tint * 2);
    }
    // Between the squares nothing is drawn.
    EXPECT_EQ(colorAt(twk::test::probe(image, QPointF(1.5, 1.5))), "#0000ffff");
}

// This applies to each TEST_P of the MatrixDrawing suite wherever it stands, so the pane's
// rendering test at the end also runs at both ratios.
INSTANTIATE_TEST_SUITE_P(Ratios, MatrixDrawing, ::testing::Values(1.0, 2.0));

// --- Logos ------------------------------------------------------------------------------------

TEST_F(MatrixUiTest, TWKTestMatrixImageCollectionLettersAndCache) {
    struct Row {
        const char* host;
        const char* letter;
    };
    // A leading www is skipped, but a.b.name.de yields A from its first label. The result is upper
    // case beyond ASCII too, as é shows, and a host starting with a dot yields the dot itself.
    for (const Row& r : {Row{"www.name.co.uk", "N"}, Row{"news.name.com", "N"}, Row{"name.de", "N"},
                         Row{"a.b.name.de", "A"}, Row{"www.example.org", "E"}, Row{"été.fr", "É"},
                         Row{".com", "."}}) {
        const std::optional<QString> letter = TWKTestMatrixImageCollection::letterForHost(r.host);
        ASSERT_TRUE(letter.has_value()) << r.host;
        EXPECT_EQ(letter->toStdString(), r.letter) << r.host;
    }
    // A bare www leaves nothing to take a letter from. The result is empty, and such a site gets
    // the nil image further down.
    EXPECT_FALSE(TWKTestMatrixImageCollection::letterForHost("www").has_value());
    // User, port and path are dropped and the host is lowered in case. An address without a host
    // gives no value rather than an empty string.
    EXPECT_EQ(TWKTestMatrixHostOfURL("https://user@www.Name.co.uk:8443/x"), "www.name.co.uk");
    EXPECT_EQ(TWKTestMatrixHostOfURL("javascript:x"), std::nullopt);
    EXPECT_EQ(TWKTestMatrixHostOfURL(""), std::nullopt);

    TWKTestMatrixImageCollection& images = TWKTestMatrixImageCollection::sharedCollection();
    const QImage nil = images.nilImage();
    // 64 pixels at ratio 2 make a logo of 32 × 32 logical units.
    EXPECT_EQ(nil.size(), QSize(64, 64));
    EXPECT_EQ(nil.devicePixelRatio(), 2.0);
    // Copies of a QImage that share their pixels have the same cacheKey, so equal keys show that
    // the stored image was handed out and not drawn a second time. Comparing pixels could not tell
    // the two apart.
    EXPECT_EQ(images.logoForSite("www").cacheKey(), nil.cacheKey());
    EXPECT_EQ(images.logoForSite(std::nullopt).cacheKey(), nil.cacheKey());
    // The X runs corner to corner; the middle of an edge stays clear.
    EXPECT_GT(nil.pixelColor(32, 32).alpha(), 200);
    EXPECT_EQ(nil.pixelColor(32, 2).alpha(), 0);

    const QImage first = images.logoForSite("news.name.com");
    EXPECT_EQ(images.logoForSite("news.name.com").cacheKey(), first.cacheKey());
    EXPECT_NE(first.cacheKey(), nil.cacheKey());
    EXPECT_EQ(first.size(), QSize(64, 64));
    // A letter is drawn, near the middle, and not corner to corner.
    const QRect bounds = twk::test::opaqueBounds(first);
    EXPECT_FALSE(bounds.isEmpty());
    EXPECT_GT(bounds.left(), 2);
    EXPECT_LT(bounds.right(), 30);
}

TEST_F(MatrixUiTest, TWKTestMatrixImageCollectionPrefersTheSitesImage) {
    // The folder is declared before the bundle root that points to it, so the root is put back
    // before the folder is removed.
    twk::test::TempDir dir("twk-websites");
    std::filesystem::create_directories(dir.path() / "websites");
    // The stream is a temporary and closes at the end of the statement, so the file is complete on
    // disk before the collection looks for it.
    std::ofstream(dir.path() / "websites" / "website-example.com.svg")
        << R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10" width="10" height="10">)"
           R"(<rect x="0" y="0" width="10" height="10" fill="#000000"/></svg>)";
    ui::Bundle::ScopedRoot root(dir.path());
    const QImage image = TWKTestMatrixImageCollection::sharedCollection().logoForSite("example.com");
    // The whole square, where a letter would leave the corners clear.
    EXPECT_EQ(image.pixelColor(1, 1).alpha(), 255);
    EXPECT_EQ(image.pixelColor(62, 62).alpha(), 255);
    // A host that names a path never leaves the folder: it gets its letter.
    const QImage other =
        TWKTestMatrixImageCollection::sharedCollection().logoForSite("../websites/website-example.com");
    // A clear corner rules out the file, whose rectangle covers the whole square.
    EXPECT_EQ(other.pixelColor(1, 1).alpha(), 0);
}

// --- The pane ---------------------------------------------------------------------------------

struct Fake {
    // The tests use 0 for not started, 1 for queued, 2 for executing, 3 for succeeded, 4 for
    // failed and 5 for cancelled. Values from 3 up are final.
    TWKTestStatus status;
    double elapsed;
};

std::vector<std::string> urlsFor(size_t count) {
    std::vector<std::string> urls;
    // The number in the host is the test's index, so the addresses are distinct and come in cell
    // order.
    for (size_t i = 0; i < count; ++i) urls.push_back(fmt::format("https://s{}.example/", i));
    return urls;
}

TEST_F(MatrixUiTest, TWKTestMatrixVCSummaryOfTheSuite) {
    struct Row {
        const char* name;
        std::vector<Fake> fakes;
        const char* text;
        int glyph;
        const char* times;
        const char* button;
        bool popupEnabled;
    };
    // The times cover failed tests as well: in the first row (0.5 + 1.5 + 1.0 + 2.0 + 0.5) / 5 =
    // 1.1. The glyph is 0 for no result, 1 while running, 2 when all passed, 3 when none did and 4
    // for a mixture. One executing test is enough to replace the summary with the running text and
    // good and bad counts.
    const Row rows[] = {
        {"mixed", {{3, 0.5}, {3, 1.5}, {3, 1.0}, {4, 2.0}, {4, 0.5}}, "3 passed\n2 failed", 4,
         "min 500ms\navg 1.1s\nmax 2.0s", "Test HTTPS Sites", true},
        {"cancelled count as failed", {{3, 0.5}, {5, 0.5}}, "1 passed\n1 failed", 4, "min 500ms\navg 500ms\nmax 500ms",
         "Test HTTPS Sites", true},
        {"all failed", {{4, 1}, {4, 1}, {4, 1}, {4, 1}}, "0 passed\n4 failed", 3, "min 1.0s\navg 1.0s\nmax 1.0s",
         "Test HTTPS Sites", true},
        {"all succeeded", {{3, 0.25}, {3, 0.75}}, "2 passed\n0 failed", 2, "min 250ms\navg 500ms\nmax 750ms",
         "Test HTTPS Sites", true},
        {"one executing", {{2, 0}, {3, 1}, {1, 0}}, "Running…", 1, "1 good, 0 bad", "Cancel", false},
        {"only queued", {{1, 0}, {1, 0}}, "", 0, "", "Test HTTPS Sites", true},
        {"none finished", {{0, 0}, {0, 0}}, "", 0, "", "Test HTTPS Sites", true},
        {"empty", {}, "", 0, "", "Test HTTPS Sites", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto tests = install(urlsFor(r.fakes.size()));
        for (size_t i = 0; i < r.fakes.size(); ++i) {
            // An executing test passes through queued first, as it would in a real run. Finished
            // ones go straight to their final status, and status 0 leaves the test as it was
            // installed.
            if (r.fakes[i].status == 1 || r.fakes[i].status == 2) tests[i]->finishForTesting(1);
            if (r.fakes[i].status >= 2) tests[i]->finishForTesting(r.fakes[i].status, r.fakes[i].elapsed);
        }
        auto vc = showPane();
        EXPECT_EQ(vc->testURLLabel()->text().toStdString(), r.text);
        EXPECT_EQ(vc->multiStatusView()->state(), r.glyph);
        EXPECT_EQ(vc->timesLabel()->text().toStdString(), r.times);
        EXPECT_EQ(vc->testAllBtn()->text().toStdString(), r.button);
        EXPECT_EQ(vc->activeMatrixPopup()->isEnabled(), r.popupEnabled);
        EXPECT_TRUE(vc->testURLImageView()->pixmap().isNull());
        EXPECT_EQ(vc->testMatrixView()->numberOfCells(), static_cast<int64_t>(r.fakes.size()));
        // Tests left open by this row are cancelled, so that none stays queued or executing when
        // the next row installs its suite in the same centre.
        for (auto& test : tests) {
            if (!test->finished()) test->finishForTesting(5);
        }
    }
}

TEST_F(MatrixUiTest, TWKTestMatrixVCHoveredCellShowsItsResult) {
    auto tests = install({"https://a.example/", "https://b.example/", "https://c.example/", "https://d.example/",
                          "https://e.example/"});
    tests[0]->finishForTesting(3, 0.42);
    // Test 1 is left executing for the whole test. The summary would therefore read Running…,
    // which makes it plain that the hovered cell's own text takes precedence.
    tests[1]->finishForTesting(1);
    tests[1]->finishForTesting(2, 0);
    tests[2]->finishForTesting(1);
    tests[3]->finishForTesting(5, 1.5);
    tests[4]->finishForTesting(4, 2.5);
    auto vc = showPane();
    TWKTestMatrixView* grid = vc->testMatrixView();
    struct Row {
        int64_t cell;
        const char* text;
    };
    // "Cancelled after " keeps its trailing space before the joining one.
    for (const Row& r : {Row{0, "https://a.example/\nSuccess in 420ms"}, Row{1, "https://b.example/\nRunning…"},
                         Row{2, "https://c.example/"}, Row{3, "https://d.example/\nCancelled after  1.5s"},
                         Row{4, "https://e.example/\nFailed in 2.5s"}}) {
        hover(grid, cellCentre(*grid, r.cell));
        settle();
        EXPECT_EQ(vc->testURLLabel()->text().toStdString(), r.text) << r.cell;
        EXPECT_EQ(vc->multiStatusView()->state(), 0) << r.cell;
        EXPECT_EQ(vc->timesLabel()->text().toStdString(), "") << r.cell;
        EXPECT_FALSE(vc->testURLImageView()->pixmap().isNull()) << r.cell;
    }
    // Leaving the grid shows the summary again.
    hover(grid, QPointF(grid->width() - 1, grid->height() - 1));
    settle();
    EXPECT_EQ(vc->testURLLabel()->text().toStdString(), "Running…");
    EXPECT_TRUE(vc->testURLImageView()->pixmap().isNull());
    tests[1]->finishForTesting(5);
    tests[2]->finishForTesting(5);
}

TEST_F(MatrixUiTest, TWKTestMatrixVCButtonStartsEveryTestThenCancelsAll) {
    install({"https://a.example/", "https://b.example/", "https://c.example/"});
    auto vc = showPane();
    vc->testAllBtn()->click();
    // The centre starts its tests away from this thread, so the record is polled. A queue width of
    // one is what makes the order predictable enough to compare.
    ASSERT_TRUE(twk::test::waitUntil([&] { return starts->taken().size() == 3; }));
    const std::vector<std::string> inOrder = {"https://a.example/", "https://b.example/", "https://c.example/"};
    EXPECT_EQ(starts->taken(), inOrder);
    // A fake does nothing after its start until finishForTesting is called, so the tests stay
    // queued for as long as the test needs.
    for (auto& test : fakes()) EXPECT_EQ(test->status(), 1);
    // Queued only: the button offers the tests again.
    settle();
    EXPECT_EQ(vc->testAllBtn()->text().toStdString(), "Test HTTPS Sites");

    // One executing test turns the button into Cancel and locks the preset pop-up; queued tests
    // alone do not.
    fakes()[1]->finishForTesting(2, 0);
    settle();
    EXPECT_EQ(vc->testAllBtn()->text().toStdString(), "Cancel");
    EXPECT_FALSE(vc->activeMatrixPopup()->isEnabled());
    // The same button now cancels. It reaches the two queued tests as well as the executing one,
    // and each must be told exactly once.
    vc->testAllBtn()->click();
    settle();
    for (auto& test : fakes()) {
        EXPECT_EQ(test->status(), 5);
        EXPECT_EQ(test->cancels.load(), 1);
    }
    EXPECT_EQ(vc->testAllBtn()->text().toStdString(), "Test HTTPS Sites");
    EXPECT_EQ(vc->testURLLabel()->text().toStdString(), "0 passed\n3 failed");

    // A click on a finished cell restarts that test alone: a clone in its place, queued.
    const auto before = fakes();
    TWKTestMatrixView* grid = vc->testMatrixView();
    twk::test::press(grid, cellCentre(*grid, 2));
    twk::test::release(grid, cellCentre(*grid, 2));
    settle();
    const auto after = fakes();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], before[1]);
    EXPECT_NE(after[2], before[2]);
    EXPECT_EQ(after[2]->URL(), "https://c.example/");
    EXPECT_EQ(after[2]->status(), 1);
    ASSERT_TRUE(twk::test::waitUntil([&] { return starts->taken().size() == 4; }));
    // A click the suite has no test for starts nothing.
    vc->testMatrixViewDidClickCellAtIndex(*grid, 99);
    settle();
    EXPECT_EQ(fakes(), after);
    EXPECT_EQ(starts->taken().size(), 4u);
    after[2]->finishForTesting(3, 0.1);
    settle();
    // The press left the pointer over cell 2, so the finished restart is shown as that cell's
    // result and not as the summary.
    EXPECT_EQ(grid->overCell(), 2);
    EXPECT_EQ(vc->testURLLabel()->text().toStdString(), "https://c.example/\nSuccess in 100ms");
}

TEST_F(MatrixUiTest, TWKTestMatrixVCPresetPopUp) {
    platform::Defaults& defaults = platform::Defaults::standard();
    // The preset is stored before the pane is created, because this part checks that the initial
    // choice is read from the settings.
    defaults.setString(kTWKPrefsTestMatrixPreset, "top");
    auto vc = showPane();
    QComboBox* popup = vc->activeMatrixPopup();
    EXPECT_EQ(popup->currentData().toInt(), 2);
    EXPECT_TRUE(vc->editSitesBtn()->isHidden());

    popup->addItem(QStringLiteral("Nine"), 9);
    // setCurrentIndex does not emit activated, which Qt reserves for a choice made by the user.
    // The signal is emitted by hand to stand for that choice.
    popup->setCurrentIndex(popup->findData(9));
    emit popup->activated(popup->currentIndex());
    settle();
    // The tag 9 matches no preset, so the choice is ignored: the stored value stays and no suite
    // is loaded.
    EXPECT_EQ(defaults.stringForKey(kTWKPrefsTestMatrixPreset).value_or(""), "top");
    EXPECT_EQ(services.loadDefaultTestSuiteCalls, 0);

    popup->setCurrentIndex(popup->findData(5));
    emit popup->activated(popup->currentIndex());
    settle();
    // Choosing tag 5 does three things: it stores the preset, reveals the edit button and loads
    // the suite once.
    EXPECT_EQ(defaults.stringForKey(kTWKPrefsTestMatrixPreset).value_or(""), "custom");
    EXPECT_FALSE(vc->editSitesBtn()->isHidden());
    EXPECT_EQ(services.loadDefaultTestSuiteCalls, 1);

    // While the custom preset is chosen the pane follows changes to the site list, so this write
    // alone causes a second load.
    defaults.setObject(kTWKPrefsCustomSites, platform::Value::array({"x.example"}));
    settle();
    EXPECT_EQ(services.loadDefaultTestSuiteCalls, 2);

    vc->editSitesBtn()->click();
    EXPECT_EQ(services.showPrefsCustomSitesCalls, 1);

    // Another preset hides the button; then the custom sites no longer reload anything.
    defaults.setString(kTWKPrefsTestMatrixPreset, "social");
    settle();
    EXPECT_TRUE(vc->editSitesBtn()->isHidden());
    defaults.setObject(kTWKPrefsCustomSites, platform::Value::array({"y.example"}));
    settle();
    EXPECT_EQ(services.loadDefaultTestSuiteCalls, 2);
}

// Records the thread of each fields update.
class RecordingPane : public TWKTestMatrixVC {
public:
    // The base method still runs, so the labels are updated as usual and the test can check them
    // together with the recorded calls. An index of -1 means that no cell is highlighted.
    void updateFieldsForCellAtIdx(int64_t index) override {
        calls.push_back({index, platform::dispatch::isMainThread()});
        TWKTestMatrixVC::updateFieldsForCellAtIdx(index);
    }
    std::vector<std::pair<int64_t, bool>> calls;
};

TEST_F(MatrixUiTest, TWKTestMatrixVCStatusFromAWorkerThreadReachesTheGUIThread) {
    auto tests = install({"https://a.example/", "https://b.example/"});
    auto vc = showPane<RecordingPane>();
    // Updates made while the pane was being shown are dropped, so the list holds only those caused
    // by the worker.
    vc->calls.clear();
    std::thread worker([&] {
        tests[0]->finishForTesting(1);
        tests[0]->finishForTesting(3, 0.2);
    });
    // Joining before settle() means that the status changes are over before this thread handles
    // their notices. The main queue runs only when settle() drains it, so updates must wait there.
    worker.join();
    settle();
    ASSERT_FALSE(vc->calls.empty());
    // A direct call from the worker would show up here with false. No cell is hovered, so the
    // updates are expected for the summary.
    for (const auto& call : vc->calls) {
        EXPECT_TRUE(call.second);
        EXPECT_EQ(call.first, -1);
    }
    // The second test never started and is counted on neither side.
    EXPECT_EQ(vc->testURLLabel()->text().toStdString(), "1 passed\n0 failed");
    TWKTestMatrixView* grid = vc->testMatrixView();
    const QImage image = renderOverBlue(*grid, 1);
    EXPECT_GT(countSquare(image, *grid, 0, uniqueColor("test-matrix-fill-good")).tint, 20);
}

TEST_F(MatrixUiTest, TWKTestMatrixVCShowsSiteNamesAsTyped) {
    install({"https://<b>x</b>.example/", "https://a&b.example/"});
    auto vc = showPane();
    // A QLabel guesses its text format by default, and markup in a site name would then be
    // rendered. text() returns the stored string in either case, so this check covers the format,
    // while the comparisons below catch names that were escaped or altered.
    twk::test::expectPlainTextLabels(vc->view());
    TWKTestMatrixView* grid = vc->testMatrixView();
    hover(grid, cellCentre(*grid, 0));
    settle();
    EXPECT_EQ(vc->testURLLabel()->text().toStdString(), "https://<b>x</b>.example/");
    hover(grid, cellCentre(*grid, 1));
    settle();
    EXPECT_EQ(vc->testURLLabel()->text().toStdString(), "https://a&b.example/");
}

TEST_F(MatrixUiTest, TWKTestMatrixVCSceneFromTheStoryboard) {
    twk::test::ScopedStoryboard storyboard;
    // The storyboard creates its controllers by registered class, so registration must come before
    // the scene is instantiated.
    registerDiagnosticsScenes();
    std::unique_ptr<ui::ViewController> controller =
        ui::Storyboard::open("Console")->instantiateController<ui::ViewController>("testMatrix-vc");
    ASSERT_NE(controller, nullptr);
    auto* pane = dynamic_cast<TWKTestMatrixPane*>(controller.get());
    ASSERT_NE(pane, nullptr);
    QWidget* view = pane->paneView();
    // Outlets are found by type and name together. A renamed or retyped widget in the scene gives
    // null here.
    EXPECT_NE(ui::outlet<TWKTestMatrixView>(view, "testMatrixView"), nullptr);
    EXPECT_NE(ui::outlet<QPushButton>(view, "testAllBtn"), nullptr);
    EXPECT_NE(ui::outlet<QPushButton>(view, "editSitesBtn"), nullptr);
    EXPECT_NE(ui::outlet<QLabel>(view, "testURLImageView"), nullptr);
    EXPECT_NE(ui::outlet<TWKMatrixInfoLabel>(view, "testURLLabel"), nullptr);
    EXPECT_NE(ui::outlet<QLabel>(view, "timesLabel"), nullptr);
    EXPECT_NE(ui::outlet<TWKMultiStatusView>(view, "multiStatusView"), nullptr);
    EXPECT_NE(ui::outlet<QComboBox>(view, "activeMatrixPopup"), nullptr);
    auto* vc = dynamic_cast<TWKTestMatrixVC*>(controller.get());
    ASSERT_NE(vc, nullptr);
    // Nobody passes a centre to this pane: it takes the environment's, and must give the same one
    // to its grid, or the cells and the summary would describe different suites.
    EXPECT_EQ(vc->testCenter(), center.get());
    EXPECT_EQ(vc->testMatrixView()->testCenter(), center.get());
}

// The pane over a real centre: three loopback sites on one port (the centre's), each on its own address.
TEST_F(MatrixUiTest, TWKTestMatrixVCRunsRealHandshakes) {
    twk::test::TempDir dir("twk-matrix-tls");
    const twk::test::TlsSites sites = twk::test::TlsSites::make(dir.path());
    using Server = twk::test::TlsSiteServer;
    // Port 0 lets the system pick a free port. The centre has one port for its whole suite, so the
    // other two servers must take the same number, which is possible because each binds a
    // different loopback address.
    Server good(Server::Options{Server::Mode::Certificate, sites.good, {"127.0.0.1"}, 0});
    std::string error;
    ASSERT_TRUE(good.start(&error)) << error;
    const uint16_t port = good.port();
    Server wrong(Server::Options{Server::Mode::Certificate, sites.wrongName, {"127.0.0.2"}, port});
    ASSERT_TRUE(wrong.start(&error)) << error;
    // The expired leaf names [::1]; without IPv6 on loopback a third address serves it (failing on both).
    const bool v6 = Server::canBindIPv6Loopback();
    Server expired(Server::Options{Server::Mode::Certificate, sites.expired, {v6 ? "::1" : "127.0.0.3"}, port});
    ASSERT_TRUE(expired.start(&error)) << error;

    TWKConnTestCenterOptions options;
    options.port = port;
    // The test certificates are checked against this file, so the good site can pass and the other
    // two fail for their certificates and not for an unknown issuer.
    options.caFile = sites.caFile;
    TWKConnTestCenter real(options);
    // The pane reads the centre from the environment when it is created, so the exchange has to
    // come before showPane().
    env().env().testCenter = &real;
    real.loadHTTPSTestSuiteWithURLs(
        {"https://127.0.0.1/", "https://127.0.0.2/", v6 ? "https://[::1]/" : "https://127.0.0.3/"});
    auto vc = showPane();
    vc->testAllBtn()->click();
    ASSERT_TRUE(twk::test::waitUntil(
        [&] {
            const auto suite = real.HTTPSTestSuite();
            return std::all_of(suite->begin(), suite->end(), [](const auto& test) { return test->finished(); });
        },
        30));
    // The last status reaches the pane through the main queue after the test reads finished.
    EXPECT_TRUE(twk::test::waitUntil([&] { return vc->multiStatusView()->state() == 4; }, 10));
    settle();
    const auto suite = real.HTTPSTestSuite();
    EXPECT_EQ((*suite)[0]->status(), 3);
    EXPECT_EQ((*suite)[1]->status(), 4);
    EXPECT_EQ((*suite)[2]->status(), 4);
    // The server counts its handshake on its own thread, maybe after the client is done.
    EXPECT_TRUE(twk::test::waitUntil([&] { return good.handshakes() == 1; }, 10));
    EXPECT_EQ(vc->testURLLabel()->text().toStdString(), "1 passed\n2 failed");
    EXPECT_EQ(vc->multiStatusView()->state(), 4);
    TWKTestMatrixView* grid = vc->testMatrixView();
    const QImage image = renderOverBlue(*grid, 1);
    EXPECT_GT(countSquare(image, *grid, 0, uniqueColor("test-matrix-fill-good")).tint, 20);
    EXPECT_GT(countSquare(image, *grid, 1, uniqueColor("test-matrix-fill-bad")).tint, 20);
    EXPECT_GT(countSquare(image, *grid, 2, uniqueColor("test-matrix-fill-bad")).tint, 20);
    // The pane goes first, since it still refers to the local centre, and the environment then
    // gets the fixture's centre back before the local one ends with this scope.
    vc.reset();
    env().env().testCenter = center.get();
}

// The pane drawn at both ratios (written to the artifacts folder for a look).
TEST_P(MatrixDrawing, PaneRendersTheGridAndTheSummary) {
    const double dpr = GetParam();
    auto tests = install({"https://www.bbc.co.uk/", "https://news.ycombinator.com/", "https://example.org/",
                          "https://www.wikipedia.org/", "https://github.com/", "https://a.b.name.de/",
                          "https://mastodon.social/", "https://www.gov.uk/", "https://lwn.net/"});
    // Six succeed, two fail and one is cancelled, which the summary counts as 6 passed and 3
    // failed.
    const TWKTestStatus statuses[] = {3, 3, 4, 3, 5, 3, 4, 3, 3};
    // The durations rise by a tenth per test, so each cell has its own: cell 1 takes 0.1 * 2 = 0.2
    // and reads 200ms when hovered below.
    for (size_t i = 0; i < tests.size(); ++i) tests[i]->finishForTesting(statuses[i], 0.1 * static_cast<double>(i + 1));
    auto vc = showPane();
    const QImage image = twk::test::renderWidget(*vc->view(), QSize(404, 300), dpr);
    // QImage::save does not create folders. The pictures are for looking at, and the checks use
    // the images in memory.
    std::filesystem::create_directories(TWK_TEST_ARTIFACTS_DIR);
    image.save(QString::fromStdString(fmt::format("{}/matrix-pane-{}x.png", TWK_TEST_ARTIFACTS_DIR, dpr)));
    EXPECT_EQ(vc->testURLLabel()->text().toStdString(), "6 passed\n3 failed");
    EXPECT_EQ(vc->multiStatusView()->state(), 4);
    TWKTestMatrixView* grid = vc->testMatrixView();
    const QPoint offset = grid->mapTo(vc->view(), QPoint(0, 0));
    // copy() works in device pixels, so the grid's logical offset and size are both multiplied by
    // the ratio. The ratio is then set on the cut so that countSquare scales its squares to match.
    const QImage gridImage = image.copy(QRect(offset * dpr, grid->size() * dpr));
    QImage scaled = gridImage;
    scaled.setDevicePixelRatio(dpr);
    // Only the tint is checked here, because the pane is drawn with its own background and the
    // blue that countSquare looks for need not be there.
    EXPECT_GT(countSquare(scaled, *grid, 0, uniqueColor("test-matrix-fill-good")).tint, 10);
    EXPECT_GT(countSquare(scaled, *grid, 2, uniqueColor("test-matrix-fill-bad")).tint, 10);

    // Hovering a cell shows its logo and its two lines.
    hover(grid, cellCentre(*grid, 1));
    settle();
    const QImage hovered = twk::test::renderWidget(*vc->view(), QSize(404, 300), dpr);
    hovered.save(QString::fromStdString(fmt::format("{}/matrix-pane-hover-{}x.png", TWK_TEST_ARTIFACTS_DIR, dpr)));
    EXPECT_EQ(vc->testURLLabel()->text().toStdString(), "https://news.ycombinator.com/\nSuccess in 200ms");
    const QPoint logoAt = vc->testURLImageView()->mapTo(vc->view(), QPoint(0, 0));
    const QImage logo = hovered.copy(QRect(logoAt * dpr, QSize(32, 32) * dpr));
    // In the pane the logo takes the ordinary label colour rather than a status colour, so the
    // pixels are matched against that name.
    EXPECT_GT(twk::test::countPixels(logo, [](QColor c) { return colorAt(c) == "label"; }), 20);
}

}  // namespace
