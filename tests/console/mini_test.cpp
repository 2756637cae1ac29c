// The mini console: the pop-up cell's sizes, badge, name and ring, the views' orientation, the ring tween,
// the accessories' placement and slide, the sections, the float level, the ping states, the speed
// notification, the pop-up, the gear, close and expand, the resize drag and the segment width.
#include <gtest/gtest.h>

#include <QtGui/QEnterEvent>
#include <QtGui/QKeyEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QWidgetAction>

#include <cmath>
#include <memory>
#include <optional>
#include <thread>

#include "ConsoleFixtureServers.hpp"
#include "FakeConsoleAppServices.hpp"
#include "FakeConsoleEngine.hpp"
#include "console/TWKConsoleCommon.hpp"
#include "console/TWKConsoleMiniVC.hpp"
#include "console/TWKConsoleMiniViews.hpp"
#include "console/TWKConsoleMiniWC.hpp"
#include "console/TWKConsoleMiniWindow.hpp"
#include "console/TWKConsoleNotifications.hpp"
#include "console/TWKConsolePlaceholders.hpp"
#include "console/TWKConsoleScenes.hpp"
#include "console/TWKSmallControls.hpp"
#include "core/TWKProxyService.hpp"
#include "core/TWKTypes.hpp"
#include "event_capture.hpp"
#include "platform/notifications.hpp"
#include "mini_fixture.hpp"
#include "support/ConsoleFixtures.hpp"
#include "ui/Render.hpp"
#include "ui/UiTest.hpp"

namespace {

using twk::test::ConsoleFixtureServers;
using twk::test::FakeConsoleAppServices;
using twk::test::FakeConsoleEngine;
using Cell = TWKConsoleMiniProxyPopUpCell;

// Prefix of the event line that RingTween counts. It is matched with starts_with, so the state
// text that follows it can differ without affecting the count.
constexpr const char* kUpdateLine = "Updating console in response to a state change. New state: ";

// Tests call this after changing the engine, the defaults or a pane, often from a worker thread,
// and before checking the console: the change reaches the views only once the pending main-thread
// work has run.
void settle() { twk::test::settleMini(); }

// A connection through the server's service of that type.
TWKNetworkStateDescriptionPtr specWith(const TWKProxyServicePtr& service) {
    auto spec = std::make_shared<TWKMutableNetworkStateDescription>();
    spec->setProxy(service);
    return spec;
}

// Scans in menu order and returns the first item with exactly this title, or null when none has
// it. The titles are unique enough for the headers, "DIRECT" and the server names that the tests
// look up.
QAction* itemTitled(TWKPopUpButton& button, const QString& title) {
    for (QAction* item : button.itemArray()) {
        if (TWKPopUpButton::itemTitle(item) == title) return item;
    }
    return nullptr;
}

// Compares the server pointers, not their names. An item that carries no server yields a null
// pointer from its data, so a null server would match the first such item, header or not;
// renderButton therefore looks up "DIRECT" by title instead.
QAction* itemFor(TWKPopUpButton& button, const TWKProxyServerPtr& server) {
    for (QAction* item : button.itemArray()) {
        if (item->data().value<TWKProxyServerPtr>() == server) return item;
    }
    return nullptr;
}

// Each channel may differ by up to the tolerance. The alpha test applies to the first colour
// alone, so the pixel goes first and the wanted colour second; a mostly transparent pixel is near
// nothing, whatever its colour.
bool near(const QColor& a, const QColor& b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && a.alpha() > 200;
}

// The bounding box of the pixels near the colour inside area.
QRect boundsOf(const QImage& image, const QColor& colour, int tolerance, QRect area) {
    // Starts as a null rectangle. Uniting it with the first matching pixel gives that pixel, so no
    // match at all leaves it empty, which callers test with isEmpty().
    QRect found;
    // The clipping keeps pixelColor within the image when a caller's area sticks out of it.
    area = area.intersected(image.rect());
    // QRect's bottom() and right() are the last row and column inside the rectangle, hence <= in
    // both loops.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (near(image.pixelColor(x, y), colour, tolerance)) found |= QRect(x, y, 1, 1);
        }
    }
    return found;
}

using twk::test::MiniTestBase;

// Adds nothing to the shared fixture; it gives the tests of the whole console a suite name apart
// from MiniCellTest, which builds on the same base.
class MiniTest : public MiniTestBase {};

// Counts the events of one type that reach the objects it filters.
class EventCounter : public QObject {
public:
    explicit EventCounter(QEvent::Type type) : type_(type) {}
    // Returning false passes every event on, so counting doesn't change what the watched object
    // receives. Qt runs the filter installed last on an object first, so this one sees an event
    // before the filters installed earlier on the same object.
    bool eventFilter(QObject*, QEvent* event) override {
        count += event->type() == type_ ? 1 : 0;
        return false;
    }
    int count = 0;

private:
    QEvent::Type type_;
};

// MARK: - Cell

TEST(MiniCellPure, SizesAndBadgeLetters) {
    struct SizeCase {
        double width;
        double text;
        double badge;
    };
    // The name's size grows more slowly than the cell: from 40 to 80 the width doubles while the
    // text goes from 10 to 14. The badge is three quarters of the name's size, so 14 gives 10.5.
    for (const SizeCase& c : {SizeCase{16, 5, 3.75}, SizeCase{40, 10, 7.5}, SizeCase{80, 14, 10.5}}) {
        EXPECT_DOUBLE_EQ(Cell::textSizeForWidth(c.width), c.text) << c.width;
        EXPECT_DOUBLE_EQ(0.75 * Cell::textSizeForWidth(c.width), c.badge) << c.width;
    }
    struct LetterCase {
        std::optional<uint32_t> type;
        std::optional<QChar> letter;
    };
    // The type is read as a set of bits, not as one value. Any of the bits 4 to 128 gives V and
    // outranks S, as 4 | 2 shows. An unknown bit is ignored: 0x102 still gives S through its 2,
    // while 0x100 alone gives no letter, just like 0 or no type.
    const LetterCase cases[] = {
        {4, QChar('V')},  {8, QChar('V')},     {16, QChar('V')}, {32, QChar('V')},     {64, QChar('V')},
        {128, QChar('V')}, {2, QChar('S')},    {1, QChar('P')},  {4 | 2, QChar('V')}, {0x102, QChar('S')},
        {std::nullopt, std::nullopt},          {0, std::nullopt}, {0x100, std::nullopt},
    };
    for (const LetterCase& c : cases) {
        EXPECT_EQ(Cell::badgeLetterForServiceType(c.type), c.letter) << (c.type ? std::to_string(*c.type) : "none");
    }
}

// Tests of the pop-up's cell, mostly drawn on a button of its own outside the console window, so
// that size, server and engine state can be chosen freely.
class MiniCellTest : public MiniTestBase {
protected:
    // A round pop-up of that side showing the server, over the engine's state and active service.
    QImage renderButton(int side, const TWKProxyServerPtr& server, int32_t state, const TWKProxyServicePtr& active) {
        // The engine outlives each call, so both state and active service are set every time; a
        // null service clears the one left by the previous render.
        engine_.setState(state);
        engine_.setActiveSpec(active != nullptr ? specWith(active) : nullptr);
        TWKCircularPopUpButton button;
        button.resize(side, side);
        // The menu has to be built before selectItem, since the item to select is looked up among
        // the button's own items.
        TWKConsoleCommon::buildProxiesMenuIntoPopUpButton(button);
        button.selectItem(server != nullptr ? itemFor(button, server) : itemTitled(button, "DIRECT"));
        return twk::test::renderWidget(button, button.size());
    }
};

// Renders the same button three times, changing just the state or the active service, so any
// difference between the images inside the badge area comes from the badge.
TEST_F(MiniCellTest, BadgeColours) {
    const QColor highlight = twk::test::uniqueColor("highlight");
    const QRect badgeArea(28, 10, 24, 16);  // around (40, 0.3 × 80), the badge's baseline
    auto highlightPixels = [&](const QImage& image) { return boundsOf(image, highlight, 2, badgeArea); };
    const TWKProxyServicePtr vpn = servers_.de1->serviceForType(TWKServiceTypeOpenVPN);
    ASSERT_NE(vpn, nullptr);

    const QImage ready = renderButton(80, servers_.de1, 3, vpn);
    EXPECT_FALSE(highlightPixels(ready).isEmpty()) << "\"V\" in the highlight colour in state 3";
    const QImage busy = renderButton(80, servers_.de1, 1, vpn);
    EXPECT_TRUE(highlightPixels(busy).isEmpty()) << "not highlighted outside state 3";
    const QImage none = renderButton(80, servers_.de1, 3, nullptr);
    EXPECT_TRUE(highlightPixels(none).isEmpty());
    // The translucent white of the busy badge lightens the background; nothing does without a service.
    int lighter = 0;
    int lighterWithout = 0;
    for (int y = badgeArea.top(); y <= badgeArea.bottom(); ++y) {
        for (int x = badgeArea.left(); x <= badgeArea.right(); ++x) {
            // Compares each pixel with the same pixel of the image without a service, so the
            // gradient underneath cancels out. The margin of 30 keeps small rendering differences
            // from counting as part of the letter.
            lighter += busy.pixelColor(x, y).green() > none.pixelColor(x, y).green() + 30 ? 1 : 0;
            // Without a service the plain background must stay at or below a green of 120
            // throughout the area; a letter drawn there would push some pixels above that.
            lighterWithout += none.pixelColor(x, y).green() > 120 ? 1 : 0;
        }
    }
    EXPECT_GT(lighter, 3) << "the \"ffffff66\" letter";
    EXPECT_EQ(lighterWithout, 0) << "no badge without an active service";
}

// Recomputes the expected layout from the font's metrics and then finds the name and the flag in
// the rendered pixels, once in a cell wide enough for both and once in a narrow one.
TEST_F(MiniCellTest, NameAndFlagLayout) {
    const QColor name("#eeeeee");
    for (int side : {200, 40}) {
        SCOPED_TRACE(side);
        const QImage image = renderButton(side, servers_.de1, 3, nullptr);
        const QFont font = TWKGraphics::boldAppFontOfSize(Cell::textSizeForWidth(side));
        const QFontMetricsF metrics(font);
        const double textWidth = metrics.horizontalAdvance("DE-1");
        // The origin that centres the name alone, before the flag shifts it: ox splits the free
        // width evenly, and oy the height left by ascent plus descent.
        const double ox = (side - textWidth) / 2;
        const double oy = (side - (metrics.ascent() + metrics.descent())) / 2;
        // The flag needs more than 28 px beside the name. At side 40 that would take a name
        // narrower than 12 px, which "DE-1" at size 10 is not; at side 200 anything narrower than
        // 172 px leaves room.
        const bool withFlag = side - textWidth > 28;
        ASSERT_EQ(withFlag, side == 200);
        // In the step-2 (y-up) space the name's baseline starts at (ox + 9, oy + 5) with the flag (16 to the
        // right, then −25 + 18 and 3 + 2), at (ox, oy + 5) without.
        const double baselineX = ox + (withFlag ? 9 : 0);
        // Turns the y-up baseline into an image row counted from the top: a baseline at oy + 5
        // above the bottom edge lies side − (oy + 5) below the top edge.
        const double baselineY = side - (oy + 5);
        const QRect glyphs = boundsOf(image, name, 6, QRect(0, 0, side, side));
        ASSERT_FALSE(glyphs.isEmpty());
        // The tight rectangle is relative to the baseline's start, so its left is the small gap
        // before the D. That gap is added because the scan finds inked pixels, not the point where
        // drawing began.
        const QRectF tight = metrics.tightBoundingRect("DE-1");
        EXPECT_NEAR(glyphs.left(), baselineX + tight.left(), 1.5);
        // bottom() is the last inked row, so adding 1 gives the lower edge of the letters. None of
        // the characters in "DE-1" hangs below the baseline, so this edge is the baseline itself.
        EXPECT_NEAR(glyphs.bottom() + 1, baselineY, 1.5) << "the baseline, 5 px above the centred origin";
        // The German flag's red band, left of the name.
        const QRect flagArea = QRectF(ox + 16 - 25 - 1, baselineY - 3 + 2 - 14 - 2 - 2, 17, 20).toRect();
        int red = 0;
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                const QColor c = image.pixelColor(x, y);
                // Strong red with little green and blue picks out the flag's red band. The name's
                // near-white letters and the gold band both have too much green to pass.
                if (c.red() > 180 && c.green() < 60 && c.blue() < 60) {
                    ++red;
                    if (withFlag) {
                        EXPECT_TRUE(flagArea.contains(x, y)) << x << "," << y;
                    }
                }
            }
        }
        if (withFlag) {
            EXPECT_GT(red, 5) << "the round flag left of the name";
            EXPECT_LT(static_cast<double>(flagArea.right()), glyphs.left() + 1.0);
        } else {
            EXPECT_EQ(red, 0) << "no flag in a narrow cell";
        }
    }
}

// The rows run in order on one cell, so each starts from the value the last one left. A partial
// ring turns the ticking on and asks for no redraw of its own; reaching 1.0 stops the ticking and
// asks for one last redraw; going on to 0.0 asks for none.
TEST_F(MiniCellTest, SetFillednessTable) {
    TWKCircularPopUpButton button;
    Cell& cell = *button.cell();
    struct Step {
        double value;
        bool ticking;
        int redraws;  // new requests from the cell
    };
    for (const Step& s : {Step{0.35, true, 0}, Step{0.35, true, 0}, Step{1.0, false, 1}, Step{0.0, false, 0}}) {
        // The request counter keeps growing, so each step checks the difference.
        const int before = cell.redrawRequests();
        cell.setFilledness(s.value);
        EXPECT_EQ(cell.isRedrawTicking(), s.ticking) << s.value;
        EXPECT_EQ(cell.redrawRequests() - before, s.redraws) << s.value;
    }
    cell.setFilledness(0.5);
    const int before = cell.redrawRequests();
    // The cell requests its redraws as the test's clock moves: at least 5 in 0.1 s, which is about
    // 50 a second or more.
    time().advance(0.1);
    EXPECT_GE(cell.redrawRequests() - before, 5) << "a partial ring keeps turning";
}

// Guards against a vertical flip: widgets count y downwards, so a drawing meant for y-up
// coordinates would come out upside down if it weren't converted.
TEST_F(MiniCellTest, Orientation) {
    open();
    const QImage bg = twk::test::renderWidget(*vc().miniBGView(), QSize(200, 200));
    // Row 199.5 is the bottom of the 200 px image, so the gradient's stop 0 belongs at the bottom
    // and stop 1 at the top.
    EXPECT_EQ(twk::test::colorAt(twk::test::probe(bg, QPointF(100, 199.5))), "console-mini-bg-grad-0");
    EXPECT_EQ(twk::test::colorAt(twk::test::probe(bg, QPointF(100, 0.5))), "console-mini-bg-grad-1");

    const QImage popUp = renderButton(80, nullptr, 0, nullptr);
    // 70.5 and 9.5 lie equally far from the middle of the 80 px button, on its vertical axis, so a
    // flipped gradient would swap the two colours.
    EXPECT_EQ(twk::test::colorAt(twk::test::probe(popUp, QPointF(40, 70.5))), "console-mini-popup-bg-grad-0");
    EXPECT_EQ(twk::test::colorAt(twk::test::probe(popUp, QPointF(40, 9.5))), "console-mini-popup-bg-grad-1");

    TWKConsoleMiniResizeWidgetView resize;
    resize.resize(36, 36);
    const QImage grip = twk::test::renderWidget(resize, resize.size());
    int marks = 0;
    for (int y = 2; y < 34; ++y) {
        // The scan leaves out a 2 px border, and column 17 serves as the reference for each row.
        // That column must stay free of marks, which the check below ensures by allowing them only
        // from column 28 and row 28 on.
        for (int x = 2; x < 34; ++x) {
            // The gradient is vertical: a pixel unlike its row's is a grip mark.
            if (near(grip.pixelColor(x, y), grip.pixelColor(17, y), 12)) continue;
            ++marks;
            EXPECT_TRUE(x >= 28 && y >= 28) << "grip mark at " << x << "," << y;
        }
    }
    // Without this the test would pass on a handle that draws no marks at all, since the loop
    // would then find nothing to check.
    EXPECT_GT(marks, 3);

    // The dark look is switched on last, so the renders above show the light colours. The same
    // bottom point must now give the dark variant of stop 0.
    window().setForceDark(true);
    const QImage dark = twk::test::renderWidget(*vc().miniBGView(), QSize(200, 200));
    EXPECT_EQ(twk::test::colorAt(twk::test::probe(dark, QPointF(100, 199.5))), "console-mini-bg-grad-0 (dark)");
}

// MARK: - The ring

TEST_F(MiniTest, RingTween) {
    open();
    Cell& cell = *vc().proxiesMenu()->cell();
    int announced = 0;
    // The observer is also called before a change is made; those prior calls are left out, so each
    // change of the target counts once.
    auto token = vc().addObserver("targetFilledness", 0, {},
                                  [&](const platform::KeyValueChange& change) { announced += change.isPrior ? 0 : 1; });
    const TWKProxyServicePtr vpn = servers_.de1->serviceForType(TWKServiceTypeOpenVPN);

    twk::test::EventCapture capture;
    // The engine changes on a worker thread, as the console must cope with that. Joining at once
    // means both changes are complete before settle() runs, so the result doesn't depend on
    // timing.
    std::thread([&] {
        engine_.setStandbySpec(specWith(vpn));
        engine_.setState(1);
    }).join();
    settle();
    // Two engine changes lead to one announced target, because the console works out its state
    // after both have been made.
    EXPECT_EQ(announced, 1);
    EXPECT_DOUBLE_EQ(vc().targetFilledness(), 0.35);
    EXPECT_FALSE(vc().proxiesMenu()->isEnabled()) << "disabled while busy";
    time().advance(0.36);
    EXPECT_NEAR(cell.filledness(), 0.35, 1.0 / 60);
    EXPECT_FALSE(vc().isFillednessTweening());
    // The tween has ended but the cell still ticks: moving towards the target and turning a
    // partial ring are separate, and just a full or an empty ring stops the second.
    EXPECT_TRUE(cell.isRedrawTicking()) << "a partial ring spins";

    std::thread([&] {
        engine_.setActiveSpec(specWith(vpn));
        engine_.setState(3);
    }).join();
    settle();
    EXPECT_TRUE(vc().proxiesMenu()->isEnabled());
    time().advance(0.66);
    EXPECT_DOUBLE_EQ(cell.filledness(), 1.0);
    EXPECT_FALSE(cell.isRedrawTicking());
    EXPECT_FALSE(vc().isFillednessTweening());

    // From 0.35, a failure empties the ring.
    std::thread([&] { engine_.setState(1); }).join();
    settle();
    time().advance(0.7);
    EXPECT_NEAR(cell.filledness(), 0.35, 1.0 / 60);
    // State 3 without an active service counts as a failure: the target becomes 0, not 1, so the
    // state alone doesn't decide how full the ring is.
    std::thread([&] {
        engine_.setActiveSpec(nullptr);
        engine_.setState(3);
    }).join();
    settle();
    // After 0.3 s of emptying from 0.35 about 0.05 is left, so the ring must still show something;
    // the next 0.1 s is more than enough to reach exactly 0.
    time().advance(0.3);
    EXPECT_GT(cell.filledness(), 0.0);
    time().advance(0.1);
    EXPECT_DOUBLE_EQ(cell.filledness(), 0.0);
    EXPECT_FALSE(vc().isFillednessTweening());

    // A burst is one update.
    twk::test::EventCapture burst;
    // Five changes in a row, passing through states 1 and 2, must merge into a single console
    // update for the final state. Otherwise the ring and the menu would jump through every step in
    // between.
    std::thread([&] {
        engine_.setState(1);
        engine_.setStandbySpec(nullptr);
        engine_.setState(2);
        engine_.setActiveSpec(specWith(vpn));
        engine_.setState(3);
    }).join();
    settle();
    int updates = 0;
    for (const QVEventPtr& e : burst.newEvents()) updates += e->level() == 1 && e->string().starts_with(kUpdateLine);
    EXPECT_EQ(updates, 1);
}

// MARK: - Accessories

TEST(MiniPure, Placement) {
    const QRectF disc(16, 16, 200, 200);
    const double r = 100;
    // The cosine of 45° times the radius. The rim's upper-left diagonal point is then at 16 + 100
    // − 70.71 = 45.29 on both axes.
    const double d = r * 0.7071067811865475;
    for (double f : {0.0, 0.5, 1.0}) {
        const TWKMiniAccessoryRects rects = TWKConsoleMiniVC::placeAccessories(disc, QSizeF(20, 20), QSizeF(36, 36), f);
        // With f at 0 the close button starts at 51.29, and with f at 1 it has moved 16 px out to
        // 35.29.
        const QRectF close(16 + r - d + 6 - 16 * f, 16 + r - d + 6 - 16 * f, 20, 20);
        // The mirror image at the lower right, less the handle's own 36 px: 144.71 at rest. It
        // travels 14.4 px, so it ends at 159.11.
        const QRectF resize(16 + 200 - r + d - 6 - 36 + 14.4 * f, 16 + r + d - 6 - 36 + 14.4 * f, 36, 36);
        for (const auto& [got, want] : {std::pair{rects.close, close}, std::pair{rects.resize, resize}}) {
            EXPECT_NEAR(got.x(), want.x(), 1e-9) << f;
            EXPECT_NEAR(got.y(), want.y(), 1e-9) << f;
            EXPECT_EQ(got.size(), want.size());
            if (f == 0) {
                // At rest each accessory's outer corner is 6 px short of the rim point on both
                // axes, about 91.5 px from the centre of a disc with radius 100.
                EXPECT_TRUE(disc.contains(got)) << "hidden behind the disc at rest";
            }
        }
    }
}

// Follows the slide out, back and through two reversals, with the accessories' geometry and the
// window's mask checked at both ends.
TEST_F(MiniTest, SlideAndMask) {
    open();
    // The mask cuts off both drawing and mouse input outside it, so while the accessories are
    // hidden the window's corners don't catch clicks meant for what lies beneath.
    EXPECT_EQ(window().mask(), TWKConsoleMiniWindow::discShape(window().discRect())) << "only the disc";
    EXPECT_EQ(window().discRect(), QRect(16, 16, 200, 200));
    QEnterEvent enter(QPointF(100, 100), QPointF(100, 100), QPointF(400, 300));
    QApplication::sendEvent(&window(), &enter);
    EXPECT_TRUE(vc().isSlideTicking());
    // A full slide takes 0.125 s, so the fraction changes by 8 per second; the steps below follow
    // from that.
    time().advance(0.125);
    vc().updateFloaters();
    EXPECT_DOUBLE_EQ(vc().closeAndResizeFract(), 1.0);
    EXPECT_FALSE(vc().isSlideTicking());
    ASSERT_NE(vc().miniCloseWC(), nullptr);
    const TWKMiniAccessoryRects out = expectedRects(1);
    EXPECT_TRUE(vc().miniCloseWC()->view()->isVisible());
    EXPECT_TRUE(vc().miniResizeWC()->view()->isVisible());
    EXPECT_EQ(vc().miniCloseWC()->view()->geometry(), out.close.toRect());
    EXPECT_EQ(vc().miniResizeWC()->view()->geometry(), out.resize.toRect());
    EXPECT_EQ(window().mask(), discAndAccessories());
    // A child widget is clipped to its window, so the window has to be larger than the disc for
    // the accessories to show beyond the rim.
    EXPECT_TRUE(window().rect().contains(out.close.toRect()) && window().rect().contains(out.resize.toRect()))
        << "the margins hold the accessories";

    // Out and back: the reversal continues from where the slide was.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&window(), &leave);
    // Half the slide's time takes the fraction from 1 to 0.5. The next 0.03125 s adds 0.25 to give
    // 0.75, and the 0.0625 s after that takes off 0.5 to give 0.25.
    time().advance(0.0625);
    vc().updateFloaters();
    EXPECT_NEAR(vc().closeAndResizeFract(), 0.5, 1e-9);
    QApplication::sendEvent(&window(), &enter);
    time().advance(0.03125);
    vc().updateFloaters();
    EXPECT_NEAR(vc().closeAndResizeFract(), 0.75, 1e-9);
    QApplication::sendEvent(&window(), &leave);
    time().advance(0.0625);
    vc().updateFloaters();
    EXPECT_NEAR(vc().closeAndResizeFract(), 0.25, 1e-9) << "no jump";
    // The remaining 0.25 needs 0.03125 s, so 0.1 s overshoots: the fraction must stop at exactly
    // 0, and the ticking must end with it.
    time().advance(0.1);
    EXPECT_DOUBLE_EQ(vc().closeAndResizeFract(), 0.0);
    EXPECT_FALSE(vc().isSlideTicking());
    EXPECT_TRUE(vc().miniCloseWC()->view()->isHidden());
    EXPECT_TRUE(vc().miniResizeWC()->view()->isHidden());
    EXPECT_EQ(window().mask(), TWKConsoleMiniWindow::discShape(window().discRect()));
}

TEST_F(MiniTest, ClicksReachTheAccessoriesOutsideTheDisc) {
    open();
    // Puts the accessories fully out at once, without the slide, so their positions don't depend
    // on the clock.
    vc().setCloseAndResizeFract(1);
    QWidget* close = vc().miniCloseWC()->view();
    QWidget* resize = vc().miniResizeWC()->view();
    // The close button's part outside the disc: its upper-left, inside the button's inset.
    const QPoint closePoint = close->geometry().topLeft() + QPoint(6, 6);
    ASSERT_FALSE(TWKConsoleMiniWindow::discShape(window().discRect()).contains(closePoint));
    EXPECT_EQ(window().childAt(closePoint), vc().miniCloseWC()->closeBtnVC()->view());
    // The click goes to the native window, not straight to the button, so Qt's own search for the
    // widget under the pointer takes part. An accessory covered by another widget would miss it.
    QTest::mouseClick(window().windowHandle(), Qt::LeftButton, {}, closePoint);
    settle();
    EXPECT_EQ(services_.hideConsoleMiniCalls, 1);

    // The resize handle's outer corner.
    const QPoint resizePoint = resize->geometry().bottomRight() - QPoint(3, 3);
    ASSERT_FALSE(TWKConsoleMiniWindow::discShape(window().discRect()).contains(resizePoint));
    EXPECT_EQ(window().childAt(resizePoint), vc().miniResizeWC()->resizeView());
    EXPECT_EQ(vc().miniResizeWC()->resizeView()->cursor().shape(), Qt::SizeFDiagCursor);
    const QRect before = window().frame();
    QTest::mousePress(window().windowHandle(), Qt::LeftButton, {}, resizePoint);
    QTest::mouseMove(window().windowHandle(), resizePoint + QPoint(10, 6));
    QTest::mouseRelease(window().windowHandle(), Qt::LeftButton, {}, resizePoint + QPoint(10, 6));
    settle();
    // The handle keeps the top-left corner fixed and adds the pointer's movement to the size, here
    // 10 by 6.
    EXPECT_EQ(window().frame(), QRect(before.topLeft(), before.size() + QSize(10, 6)));
    // Inside the disc the disc takes the click.
    EXPECT_EQ(window().childAt(window().discRect().center())->window(), &window());
    EXPECT_NE(window().childAt(QPoint(116, 116)), close);
}

TEST_F(MiniTest, ResizeDrag) {
    open();
    vc().setCloseAndResizeFract(1);
    TWKConsoleMiniResizeWidgetView* handle = vc().miniResizeWC()->resizeView();
    const QPoint topLeft = window().frame().topLeft();
    QPointF global = handle->mapToGlobal(QPointF(30, 30));
    // Keeps the last global position, so each call can give its target relative to the one before.
    // The local position is worked out anew every time because the handle itself moves with the
    // window's corner during the drag.
    auto send = [&](QEvent::Type type, QPointF to) {
        global = to;
        QMouseEvent event(type, handle->mapFromGlobal(to), to, Qt::LeftButton,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(handle, &event);
    };
    auto expectPlaced = [&] {
        const TWKMiniAccessoryRects rects = expectedRects(1);
        EXPECT_EQ(vc().miniCloseWC()->view()->geometry(), rects.close.toRect());
        EXPECT_EQ(vc().miniResizeWC()->view()->geometry(), rects.resize.toRect());
    };
    send(QEvent::MouseButtonPress, global);
    send(QEvent::MouseMove, global + QPointF(-500, -500));
    // 500 px inwards would make the size negative; each side stops at 20 px instead, with the
    // top-left corner unmoved.
    EXPECT_EQ(window().frame(), QRect(topLeft, QSize(20, 20)));
    expectPlaced();
    // The 40 and 30 px are added to the clamped 20 × 20. If the drag measured from its starting
    // point instead, the window would stay at its minimum until the pointer had come all the way
    // back.
    send(QEvent::MouseMove, global + QPointF(40, 30));
    EXPECT_EQ(window().frame(), QRect(topLeft, QSize(60, 50))) << "the clamp applies per event";
    expectPlaced();
    // A key ends the drag and reaches nobody.
    EventCounter keys(QEvent::KeyPress);
    const int& keysSeen = keys.count;
    vc().view()->installEventFilter(&keys);
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QApplication::sendEvent(vc().view(), &key);
    // The counter is a filter on the view itself and yet sees nothing, so the drag must take the
    // key before it gets to the view's own filters.
    EXPECT_EQ(keysSeen, 0);
    EXPECT_FALSE(handle->isResizing());
    // The button is still down here, so this checks that the key ended the drag for good and that
    // further movement is ignored until the next press.
    send(QEvent::MouseMove, global + QPointF(50, 50));
    EXPECT_EQ(window().frame(), QRect(topLeft, QSize(60, 50))) << "the drag ended";
    send(QEvent::MouseButtonRelease, global);
    QApplication::sendEvent(vc().view(), &key);
    EXPECT_EQ(keysSeen, 1) << "keys flow again";
    vc().view()->removeEventFilter(&keys);
}

// MARK: - Sections, float, ping, speed

TEST_F(MiniTest, Sections) {
    // 215 is the largest side with the short labels; one pixel more, at 216, switches to the long
    // ones.
    open(215);
    EXPECT_EQ(vc().sectionSegCtl()->label(0), "I");
    EXPECT_EQ(vc().sectionSegCtl()->label(1), "P");
    window().setFrame(QRect(window().frame().topLeft(), QSize(216, 216)));
    settle();
    EXPECT_EQ(vc().sectionSegCtl()->label(0), "IP");
    EXPECT_EQ(vc().sectionSegCtl()->label(1), "PING");
    EXPECT_GE(pane(vc().pingVC())->callCount("updateContentBasedOnViewSize"), 2);
    EXPECT_EQ(vc().sectionSegCtl()->controlSize(), TWKControlSize::Small);
    EXPECT_EQ(vc().sectionSegCtl()->tag(0), 1);
    EXPECT_EQ(vc().sectionSegCtl()->tag(1), 2);
    EXPECT_EQ(pane(vc().pingVC())->lastSender("setConsoleType"), nullptr);
    for (auto* controller : {vc().pingVC(), vc().speedVC()}) {
        bool mini = false;
        // The pane records each call by name and with its arguments as text. The loop looks for
        // one setConsoleType call with "1" at any position, so other calls and their order don't
        // matter.
        for (const TWKPlaceholderCall& call : pane(controller)->calls()) mini |= call.name == "setConsoleType" && call.args == "1";
        EXPECT_TRUE(mini);
    }

    QWidget* ping = vc().pingVC()->view();
    QWidget* info = vc().infoVC()->view();
    struct Case {
        int segment;
        int tag;
        bool pingShown;
        bool infoShown;
    };
    // The selected segment's tag decides which view shows, not its index: 2 shows the ping view
    // and 1 the info view. The last row selects segment 1 again but with tag 0, and neither view
    // may show.
    for (const Case& c : {Case{1, 2, true, false}, Case{0, 1, false, true}, Case{1, 0, false, false}}) {
        vc().sectionSegCtl()->setTag(1, c.tag == 0 ? 0 : 2);
        vc().sectionSegCtl()->setSelectedSegment(c.segment);
        // The selection is set from code here, so the test applies it to the views itself.
        vc().applySectionSegCtlStateToViews();
        EXPECT_EQ(ping->isVisible(), c.pingShown) << c.tag;
        EXPECT_EQ(info->isVisible(), c.infoShown) << c.tag;
    }
    // Every element lies inside the disc's inscribed circle.
    const QRectF disc(vc().view()->rect());
    // Takes direct children only, because a nested widget's geometry is relative to its own parent
    // and couldn't be compared with the disc's centre. Hidden children are checked as well.
    for (QWidget* child : vc().miniBGView()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        const QRectF r(child->geometry());
        // If all four corners lie within the circle, so does the whole rectangle, since a circle
        // is convex. The extra 0.5 px allows for geometry rounded to whole pixels.
        for (QPointF p : {r.topLeft(), r.topRight(), r.bottomLeft(), r.bottomRight()}) {
            EXPECT_LE(std::hypot(p.x() - disc.center().x(), p.y() - disc.center().y()), disc.width() / 2 + 0.5)
                << child->objectName().toStdString();
        }
    }
}

// Qt hides a window when its flags change, so switching the float level has to show it again.
// Hence the checks that the window is visible, that it has kept its frame and that a show event
// arrived.
TEST_F(MiniTest, FloatLevel) {
    open();
    const QRect frame = window().frame();
    EventCounter showCounter(QEvent::Show);
    const int& shows = showCounter.count;
    window().installEventFilter(&showCounter);
    platform::Defaults& defaults = platform::Defaults::standard();
    defaults.setBool(kTWKPrefsConsoleMiniFloat, true);
    settle();
    EXPECT_EQ(wc_->level(), ui::WindowLevel::Floating);
    EXPECT_TRUE(window().windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().frame(), frame);
    const int afterFirst = shows;
    EXPECT_GE(afterFirst, 1);
    defaults.setBool(kTWKPrefsConsoleMiniFloat, true);
    settle();
    // A repeated value must not touch the flags, or the window would flicker for nothing.
    EXPECT_EQ(shows, afterFirst) << "the same value changes nothing";
    defaults.setBool(kTWKPrefsConsoleMiniFloat, false);
    settle();
    EXPECT_EQ(wc_->level(), ui::WindowLevel::Normal);
    EXPECT_FALSE(window().windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().frame(), frame);
    window().removeEventFilter(&showCounter);
}

// The rows are steps on one pane, each starting from the previous state. States 1 and 2 hide the
// section control, the gear and the expand button and clear the final string; 3 brings them back
// and updates it; 0 shows them and leaves the string alone.
TEST_F(MiniTest, PingStates) {
    open();
    TWKConsolePlaceholderPane* ping = pane(vc().pingVC());
    ASSERT_NE(ping, nullptr);
    struct Case {
        int32_t state;
        bool shown;
        const char* recorded;  // null: nothing
    };
    for (const Case& c : {Case{1, false, "setFinalStr (none)"}, Case{2, false, "setFinalStr (none)"},
                          Case{3, true, "updateFinalStr"}, Case{0, true, nullptr}}) {
        const size_t before = ping->calls().size();
        ping->setPingTestState(c.state);
        settle();
        std::vector<std::string> added;
        // Looks just at the calls added by this step and keeps the two about the final string.
        // Comparing the whole list also catches a call made twice.
        for (size_t i = before; i < ping->calls().size(); ++i) {
            const TWKPlaceholderCall& call = ping->calls()[i];
            if (call.name == "setFinalStr" || call.name == "updateFinalStr") {
                added.push_back(call.name + (call.args.empty() ? "" : " " + call.args));
            }
        }
        EXPECT_EQ(added, c.recorded != nullptr ? std::vector<std::string>{c.recorded} : std::vector<std::string>{})
            << c.state;
        EXPECT_EQ(vc().sectionSegCtl()->isVisible(), c.shown) << c.state;
        EXPECT_EQ(vc().gearBtn()->isVisible(), c.shown) << c.state;
        EXPECT_EQ(vc().expandBtn()->isVisible(), c.shown) << c.state;
        // The ping test counts as running in state 1 alone, although the controls stay hidden in
        // state 2 too.
        EXPECT_EQ(wc_->isRunningAPingTest(), c.state == 1);
    }
}

TEST_F(MiniTest, SpeedNotificationFromAWorker) {
    open();
    TWKConsolePlaceholderPane* speed = pane(vc().speedVC());
    ASSERT_NE(speed, nullptr);
    // The second round shows that the observer stays registered and that each post starts exactly
    // one test, as the call count must equal n.
    for (int n = 1; n <= 2; ++n) {
        std::thread([] {
            platform::NotificationCenter::defaultCenter().post(kTWKNotificationClickedStartSpeedTestInMini, nullptr);
        }).join();
        settle();
        EXPECT_EQ(speed->callCount("testSpeed"), n);
        EXPECT_EQ(speed->lastSender("testSpeed"), &vc());
    }
}

// MARK: - Pop-up, gear, close, expand

TEST_F(MiniTest, PopUp) {
    open();
    TWKCircularPopUpButton* button = vc().proxiesMenu();
    const double side = button->height();
    // 1 px outside the inscribed circle, on the diagonal.
    const double off = side / 2 + (side / 2 + 1) * -0.7071067811865475;
    const QPoint corner = button->mapTo(&window(), QPointF(off, off).toPoint());
    ASSERT_GT(std::hypot(off - side / 2, off - side / 2), side / 2);
    const QPoint before = window().pos();
    QTest::mousePress(window().windowHandle(), Qt::LeftButton, {}, corner);
    EXPECT_FALSE(button->menu()->isVisible()) << "the corner opens nothing";
    QTest::mouseMove(window().windowHandle(), corner + QPoint(30, 20));
    // The window moved with the pointer: the same global point is the press's local one again.
    QTest::mouseRelease(window().windowHandle(), Qt::LeftButton, {}, corner);
    settle();
    EXPECT_EQ(window().pos(), before + QPoint(30, 20)) << "the press reached the background, which moves the window";

    const QPoint centre = button->mapTo(&window(), button->rect().center());
    // A press without a release is enough to open the menu.
    QTest::mousePress(window().windowHandle(), Qt::LeftButton, {}, centre);
    settle();
    QMenu* menu = button->menu();
    ASSERT_TRUE(menu->isVisible()) << "the centre opens the menu";
    auto click = [&](const QString& title) {
        QAction* item = itemTitled(*button, title);
        if (item == nullptr) {
            ADD_FAILURE() << title.toStdString();
            return;
        }
        // Choosing a row may close the menu, so it is opened again when needed before the next row
        // is pressed.
        if (!menu->isVisible()) button->popUpMenu();
        // The rows are widgets of their own, so the mouse events go to the row's widget and not
        // through the menu. The cast relies on each clicked item being a QWidgetAction.
        QWidget* row = static_cast<QWidgetAction*>(item)->defaultWidget();
        twk::test::press(row, QPointF(row->width() / 2.0, row->height() / 2.0));
        twk::test::release(row, QPointF(row->width() / 2.0, row->height() / 2.0));
        settle();
    };
    click("EDIT PROXIES");
    click("TARNWICK SERVERS");
    EXPECT_TRUE(engine_.switched().empty()) << "headers call nothing";
    click("DE-1");
    click("DIRECT");
    // "DIRECT" switches to a null server. The list is compared as a whole, so the order counts and
    // an extra switch fails the test.
    EXPECT_EQ(engine_.switched(), (std::vector<TWKProxyServerPtr>{servers_.de1, nullptr}));
    menu->hide();
}

TEST_F(MiniTest, GearCloseAndExpand) {
    open();
    TWKConsoleGearMenuView* gear = vc().gearBtn();
    const QPoint where = gear->mapTo(&window(), gear->rect().center());
    const QPoint before = window().pos();
    QTest::mousePress(window().windowHandle(), Qt::LeftButton, {}, where);
    ASSERT_NE(gear->menu(), nullptr);
    EXPECT_EQ(services_.applicationMenuTypes, std::vector<int32_t>{2});
    EXPECT_EQ(gear->menu()->title(), "Tarnwick");
    EXPECT_TRUE(gear->menu()->isVisible());
    // Drags from the gear to 25 px past its centre on both axes, the kind of movement that carries
    // the window along when it starts on the background.
    twk::test::drag(gear, QPointF(gear->width() / 2.0 + 25, gear->height() / 2.0 + 25));
    twk::test::release(gear, QPointF(gear->width() / 2.0 + 25, gear->height() / 2.0 + 25));
    EXPECT_EQ(window().pos(), before) << "the gear never moves the window";
    // The open menu is put away before the test goes on to the close button.
    gear->menu()->hide();

    vc().setCloseAndResizeFract(1);
    QWidget* closeView = vc().miniCloseWC()->closeBtnVC()->view();
    twk::test::press(closeView, QPointF(7, 7));
    twk::test::release(closeView, QPointF(7, 7));
    EXPECT_EQ(services_.hideConsoleMiniCalls, 1);

    // A marker that is neither null nor a real object, so a failure tells a notification that
    // never came from one posted with a null object.
    const void* object = reinterpret_cast<const void*>(1);
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(kTWKNotificationToggledMini), nullptr, nullptr,
        [&](const platform::Notification& n) { object = n.object; });
    QTest::mouseClick(vc().expandBtn(), Qt::LeftButton);
    settle();
    EXPECT_EQ(object, vc().expandBtn());
}

// A segment is as wide as its label plus a margin set by the control size. Large has no margin of
// its own and gets 0.
TEST(MiniPure, SegmentWidth) {
    TWKSegmentedControl control;
    control.setSegmentCount(1);
    control.setLabel(0, QStringLiteral("PING"));
    // Measured once, before any size is set, so the widths below also expect that changing the
    // control size leaves the label's measured width as it was.
    const double advance = QFontMetricsF(control.font()).horizontalAdvance(QStringLiteral("PING"));
    struct Case {
        TWKControlSize size;
        double margin;
    };
    for (const Case& c : {Case{TWKControlSize::Regular, 28}, Case{TWKControlSize::Small, 22},
                          Case{TWKControlSize::Mini, 16}, Case{TWKControlSize::Large, 0}}) {
        control.setControlSize(c.size);
        EXPECT_DOUBLE_EQ(TWKSegmentedControlWidthComputation::computedWidthForSegment(control, 0), advance + c.margin);
    }
}

}  // namespace
