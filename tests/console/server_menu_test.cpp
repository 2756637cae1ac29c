// The server pop-up's menu: its model, its rows and headers, its use with the mouse and the keyboard, the
// actions both consoles share, and one choice through the real connection engine.
#include <gtest/gtest.h>

#include <QtGui/QCursor>

#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidgetAction>

#include <cmath>
#include <functional>

#include "ConsoleFixtureServers.hpp"
#include "center_support.hpp"
#include "FakeConsoleAppServices.hpp"
#include "FakeConsoleEngine.hpp"
#include "QVAlert.hpp"
#include "console/TWKConsoleCommon.hpp"
#include "console/TWKProxyMenuItemView.hpp"
#include "console/TWKProxyPopUpButton.hpp"
#include "console/TWKSwitchControl.hpp"
#include "core/TWKProxyCollection.hpp"
#include "event_capture.hpp"
#include "support/ConsoleFixtures.hpp"
#include "ui/Bridge.hpp"
#include "ui/Render.hpp"
#include "ui/UiTest.hpp"

namespace {

using Kind = TWKServerMenuEntry::Kind;
using twk::test::colorAt;
using twk::test::ConsoleFixtureServers;
using twk::test::FakeConsoleAppServices;
using twk::test::FakeConsoleEngine;
using twk::test::makeServer;
using twk::test::probeYUp;
using twk::test::renderWidget;

// Keeps the model's order, so comparing the result with a list checks the order of the rows as
// well as their names.
std::vector<std::string> titles(const std::vector<TWKServerMenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.title);
    return out;
}

// Counts only events of exactly this level whose text begins with the prefix, so a line logged at
// another level does not satisfy a test, and a varying tail such as a UUID need not be spelled
// out.
int linesStartingWith(const twk::test::EventCapture& capture, int level, std::string_view text) {
    int n = 0;
    for (const QVEventPtr& e : capture.newEvents()) n += e->level() == level && e->string().starts_with(text) ? 1 : 0;
    return n;
}

// Handling one event may queue another, so the loop is turned a few times. It waits for no
// condition; what needs time goes through waitUntil instead.
void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// Each case gives a server list and the full list of titles expected from it. Building needs no
// store, engine or widget, so this is a plain TEST.
TEST(ServerMenuModel, Entries) {
    auto a = makeServer(1, "de", "A");
    auto downOne = makeServer(1, "fr", "DOWN");
    // Status 1 marks the server as down: the model leaves out its row, though the header of its
    // kind stays.
    downOne->setProxyStatus(1);
    auto custom = makeServer(4, "ad", "MINE");
    auto odd = makeServer(9, "ae", "ODD");
    auto nameless = makeServer(4, "ad", "X");
    // Without a display name the row is titled "<>", as the last case expects.
    nameless->setDisplayName(std::nullopt);
    struct Case {
        const char* name;
        TWKProxyArray servers;
        std::vector<std::string> titles;
    };
    // In the first case kind 1 brings its header and A, DOWN is dropped, kind 4 brings its own
    // header and MINE, and the two fixed rows close the list. Kind 9 has no header, so ODD follows
    // A directly under the header of kind 1.
    const std::vector<Case> cases = {
        {"kinds 1, 1 down, 4",
         {a, downOne, custom},
         {"DIRECT", "TARNWICK SERVERS", "A", "CUSTOM SERVERS", "MINE", "EDIT PROXIES", "PROXY MANAGER…"}},
        {"a kind whose only server is down", {downOne}, {"DIRECT", "TARNWICK SERVERS", "EDIT PROXIES", "PROXY MANAGER…"}},
        {"kind 9 after kind 1",
         {a, odd},
         {"DIRECT", "TARNWICK SERVERS", "A", "ODD", "EDIT PROXIES", "PROXY MANAGER…"}},
        {"no display name", {nameless}, {"DIRECT", "CUSTOM SERVERS", "<>", "EDIT PROXIES", "PROXY MANAGER…"}},
    };
    for (const Case& c : cases) {
        const auto entries = TWKServerMenuModel::build(c.servers);
        EXPECT_EQ(titles(entries), c.titles) << c.name;
        for (const auto& e : entries) {
            // Two kinds of entry are headers and both must be disabled, but only the header of a
            // server kind is the low one, 18 high. "EDIT PROXIES" keeps the 28 of an ordinary row.
            const bool header = e.kind == Kind::KindHeader || e.kind == Kind::EditHeader;
            EXPECT_EQ(e.enabled, !header) << c.name << ": " << e.title;
            EXPECT_EQ(e.viewHeight, e.kind == Kind::KindHeader ? 18 : 28) << e.title;
        }
        EXPECT_EQ(entries.back().kind, Kind::ProxyManager);
        // The manager row closes the list in every case and is known by this tag, since it carries
        // no server.
        EXPECT_EQ(entries.back().tag, 999999);
    }
}

TEST(ServerMenuModel, IndexToSelect) {
    auto a = makeServer(1, "de", "A");
    auto b = makeServer(1, "fr", "B");
    auto twin = a->copy();
    // The copy must be a different object that compares equal; otherwise the index expected below
    // would prove nothing about twins.
    ASSERT_TRUE(twin->isEqual(*a));
    // The rows are DIRECT 0, the header 1, A 2, B 3 and the twin 4. Both 2 and 4 equal the wanted
    // server, and the last match wins.
    EXPECT_EQ(TWKServerMenuModel::indexToSelect(TWKServerMenuModel::build({a, b, twin}), a), 4u) << "the later twin";
    // No wanted server means no index at all. It does not fall back to DIRECT at 0.
    EXPECT_EQ(TWKServerMenuModel::indexToSelect(TWKServerMenuModel::build({a, b}), nullptr), std::nullopt);
    // A disabled server gets no row, so nothing in the new list can equal it.
    b->setEnabled(false);
    EXPECT_EQ(TWKServerMenuModel::indexToSelect(TWKServerMenuModel::build({a, b}), b), std::nullopt)
        << "a remembered server that is now disabled";
}

// Everything that needs the shared store, the fakes and unique colours.
class ServerMenuTest : public twk::test::UiTest {
protected:
    // The store is filled before the fakes become the shared engine and services, so whatever a
    // test builds afterwards finds all three in place.
    void SetUp() override {
        UiTest::SetUp();
        resources_.emplace();
        servers_.fillStore();
        engineScope_.emplace(engine_);
        servicesScope_.emplace(services_);
    }
    // Undoes SetUp in the opposite order: the shared fakes are withdrawn first, then the store is
    // emptied, and the colours go last.
    void TearDown() override {
        servicesScope_.reset();
        engineScope_.reset();
        servers_.emptyStore();
        resources_.reset();
        UiTest::TearDown();
    }
    // Compares the title and not the action's text, because the text doubles an ampersand. Gives
    // the first match, or null when no item has the title, which a test uses to show that a row is
    // gone.
    QAction* itemTitled(TWKPopUpButton& button, const QString& title) {
        for (QAction* item : button.itemArray()) {
            if (TWKPopUpButton::itemTitle(item) == title) return item;
        }
        return nullptr;
    }
    std::vector<std::string> itemTitles(TWKPopUpButton& button) {
        std::vector<std::string> out;
        for (QAction* item : button.itemArray()) out.push_back(TWKPopUpButton::itemTitle(item).toStdString());
        return out;
    }
    // The cast is unchecked: the item must be a QWidgetAction, as the rows of the server menu are.
    // The action keeps ownership of the view.
    static QWidget* viewOf(QAction* item) { return static_cast<QWidgetAction*>(item)->defaultWidget(); }

    std::optional<twk::test::ScopedConsoleResources> resources_;
    ConsoleFixtureServers servers_;
    FakeConsoleEngine engine_;
    FakeConsoleAppServices services_;
    // The scopes are declared after the fakes they install, so they are destroyed before them even
    // when TearDown has not reset them.
    std::optional<TWKConsoleEngine::ScopedShared> engineScope_;
    std::optional<TWKConsoleAppServices::ScopedShared> servicesScope_;
};

// First asks the model alone which row fits an engine state, then checks that a real button
// follows the same rule.
TEST_F(ServerMenuTest, SelectionFollowsTheEngine) {
    const auto entries = TWKServerMenuModel::build(TWKProxyCollection::sharedProxyCollection().orderedProxies());
    // Looks for the same server object, not an equal one, so a twin could not pass for the
    // expected row.
    auto indexOf = [&](const TWKProxyServerPtr& s) {
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].server == s) return std::optional<size_t>(i);
        }
        return std::optional<size_t>();
    };
    const auto A = FakeConsoleEngine::specFor(servers_.de1);
    const auto B = FakeConsoleEngine::specFor(servers_.ampersand);
    // In state 1 the standby server decides although A is active; in state 3 the same two specs
    // give the active one.
    EXPECT_EQ(TWKServerMenuModel::indexForEngine(entries, 1, A, B), indexOf(servers_.ampersand)) << "busy: standby";
    EXPECT_EQ(TWKServerMenuModel::indexForEngine(entries, 3, A, B), indexOf(servers_.de1)) << "ready: active";
    // A spec without a server and no spec at all both mean a direct connection, which is row 0.
    EXPECT_EQ(TWKServerMenuModel::indexForEngine(entries, 3, FakeConsoleEngine::specFor(nullptr), nullptr), 0u);
    EXPECT_EQ(TWKServerMenuModel::indexForEngine(entries, 3, nullptr, nullptr), 0u);
    // The server that is down has no row. The answer is no index and not 0, so an unlisted server
    // is never shown as DIRECT.
    EXPECT_EQ(TWKServerMenuModel::indexForEngine(entries, 3, FakeConsoleEngine::specFor(servers_.down), nullptr),
              std::nullopt)
        << "a server that is not listed";

    TWKProxyPopUpButton button;
    TWKConsoleCommon::buildProxiesMenuIntoPopUpButton(button);
    engine_.setActiveSpec(B);
    TWKConsoleCommon::updateProxyMenuSelectionForPopUpButton(button);
    EXPECT_EQ(button.titleOfSelectedItem(), "Trinidad & Tobago");
    // Qt takes a single ampersand in an action's text as a shortcut mark, so the text holds two
    // while the title stays as the server has it.
    EXPECT_EQ(button.selectedItem()->text(), "Trinidad && Tobago");
    EXPECT_TRUE(button.selectedItem()->isChecked());
    // Makes the engine report a server that has no row, so the update finds nothing to select. It
    // logs one line and leaves the earlier selection alone.
    engine_.setActiveSpec(FakeConsoleEngine::specFor(servers_.down));
    twk::test::EventCapture capture;
    TWKConsoleCommon::updateProxyMenuSelectionForPopUpButton(button);
    EXPECT_EQ(linesStartingWith(capture, 8, "Unexpectedly, selItem was nil"), 1);
    EXPECT_EQ(button.titleOfSelectedItem(), "Trinidad & Tobago") << "the selection stays";

    // A rebuild keeps the chosen server; one that became disabled leaves no selection.
    TWKConsoleCommon::buildProxiesMenuIntoPopUpButton(button);
    EXPECT_EQ(button.titleOfSelectedItem(), "Trinidad & Tobago");
    servers_.ampersand->setEnabled(false);
    TWKConsoleCommon::buildProxiesMenuIntoPopUpButton(button);
    EXPECT_EQ(button.selectedItem(), nullptr);
    servers_.ampersand->setEnabled(true);
}

// Draws rows off screen at normal and double pixel density and reads single pixels. Positions are
// in the row's own units of 280 × 28, so the same numbers hold at both densities; probeYUp counts
// y from the bottom edge.
TEST_F(ServerMenuTest, Rows) {
    TWKPopUpButton button;
    TWKConsoleCommon::buildProxiesMenuIntoPopUpButton(button);
    // Two rows are added by hand to get a kind-2 server and a server whose IPv6 bits are 4 alone.
    // Each action belongs to the button and owns the view given to it, so nothing is deleted here.
    auto* kez = new QWidgetAction(&button);
    auto kezServer = makeServer(2, std::nullopt, "KEZ-1", "kez-test");
    kez->setData(QVariant::fromValue(kezServer));
    kez->setDefaultWidget(new TWKProxyMenuItemView(kez));
    button.addItem(kez);
    auto noBadge = makeServer(1, "de", "NB");
    noBadge->setIPv6Support(4);
    auto* plain = new QWidgetAction(&button);
    plain->setData(QVariant::fromValue(noBadge));
    plain->setDefaultWidget(new TWKProxyMenuItemView(plain));
    button.addItem(plain);
    // Makes DE-1 the checked row, the one that must show the bar and the dot; the other rows are
    // drawn without them.
    button.selectItem(itemTitled(button, "DE-1"));

    // Faint pixels at the smoothed edge of a letter do not count, or the measured start of a title
    // would lie too far left.
    auto ink = [](QColor c) { return c.alpha() >= 160; };
    // Goes through the columns from fromX to the right, looking only at the rows from 8 to 20,
    // where the title is. At ratio 2 a start of 52 is column 104, and ink in column 118 is
    // returned as 59. Without ink the result is -1, which fails the comparisons below.
    auto leftmostInk = [&](const QImage& image, double fromX) {
        const double r = image.devicePixelRatio();
        for (int x = static_cast<int>(fromX * r); x < image.width(); ++x) {
            for (int y = static_cast<int>(8 * r); y < static_cast<int>(20 * r); ++y) {
                if (ink(image.pixelColor(x, y))) return x / r;
            }
        }
        return -1.0;
    };
    const QFontMetricsF bold(TWKGraphics::boldAppFontOfSize(11));
    for (const double ratio : {1.0, 2.0}) {
        const QImage de1 = renderWidget(*viewOf(itemTitled(button, "DE-1")), QSize(280, 28), ratio);
        // The flag box (25, 6, 25.6, 16).
        // The flag fits the box: its full height, centred across (the flag files are 4:3).
        const QRect flag = twk::test::opaqueBounds(de1.copy(QRect(QPoint(10, 0) * ratio, QSize(46, 28) * ratio)))
                               .translated(10, 0);
        EXPECT_NEAR(flag.top(), 28 - 6 - 16, 1) << ratio;
        EXPECT_NEAR(flag.height(), 16, 1) << ratio;
        // QRect::right() is the last column inside, hence the 1 added to get the true edge. The
        // box centre is 25 + 25.6 / 2 = 37.8; a 4:3 flag 16 high is about 21.3 wide and so runs
        // from about 27.1 to 48.5.
        EXPECT_NEAR((flag.left() + flag.right() + 1) / 2.0, 25 + 12.8, 1) << ratio;
        EXPECT_GE(flag.left(), 25) << ratio;
        EXPECT_LE(flag.right(), 51) << ratio;
        EXPECT_GT(probeYUp(de1, QPointF(37, 7)).alpha(), 250) << ratio;
        EXPECT_GT(probeYUp(de1, QPointF(37, 21)).alpha(), 250) << ratio;
        // The title is set at x 59, but the first letter's ink starts a little beside that point.
        // The font's own bounding box supplies this offset.
        EXPECT_NEAR(leftmostInk(de1, 52), 59 + bold.boundingRect("DE-1").left(), 1) << ratio;
        // Checked: the bar and the dot.
        EXPECT_EQ(colorAt(probeYUp(de1, QPointF(1.5, 14))), "highlight") << ratio;
        EXPECT_EQ(colorAt(probeYUp(de1, QPointF(267.5, 14))), "highlight") << ratio;
        // The row is 280 wide, so the dot begins at 280 - 16 = 264 and a probe at 263.5 is just
        // outside it.
        EXPECT_EQ(probeYUp(de1, QPointF(263.5, 14)).alpha(), 0) << "the dot's left edge is 16 from the right";
        // Filled badge (bits 1): "secondaryLabel" with the letters cut out.
        EXPECT_EQ(colorAt(probeYUp(de1, QPointF(228.5, 14))), "secondaryLabel") << ratio;
        const QImage inside = de1.copy(QRect(QPoint(232, 8) * ratio, QSize(18, 10) * ratio));
        // More than four see-through pixels inside the badge show that the letters are holes and
        // not drawn in a second colour.
        EXPECT_GT(twk::test::countPixels(inside, [](QColor c) { return c.alpha() < 128; }), 4) << ratio;

        const QImage direct = renderWidget(*viewOf(itemTitled(button, "DIRECT")), QSize(280, 28), ratio);
        // A row without a flag starts its title at 29 instead of 59. The last 80 units must be
        // empty: no badge, and no dot, as this row is not checked.
        EXPECT_NEAR(leftmostInk(direct, 0), 29 + bold.boundingRect("DIRECT").left(), 1) << ratio;
        EXPECT_EQ(twk::test::countPixels(direct.copy(QRect(QPoint(200, 0) * ratio, QSize(80, 28) * ratio)), ink), 0);

        // Outlined badge (bits 16) at (227.5, 7.5, 25 × 12), its interior transparent.
        const QImage outlined = renderWidget(*viewOf(itemTitled(button, "US-IPv6")), QSize(280, 28), ratio);
        // The probes sit on the middle of each side of the outline: y 7.5 and 7.5 + 12 = 19.5,
        // then x 227.5 and 227.5 + 25 = 252.5.
        EXPECT_EQ(colorAt(probeYUp(outlined, QPointF(240, 7.5))), "secondaryLabel") << ratio;
        EXPECT_EQ(colorAt(probeYUp(outlined, QPointF(240, 19.5))), "secondaryLabel") << ratio;
        EXPECT_EQ(colorAt(probeYUp(outlined, QPointF(227.5, 13))), "secondaryLabel") << ratio;
        EXPECT_EQ(colorAt(probeYUp(outlined, QPointF(252.5, 13))), "secondaryLabel") << ratio;
        // One probe just inside a corner and one just beyond the right side show that the line is
        // thin and the badge neither filled nor wider.
        EXPECT_EQ(probeYUp(outlined, QPointF(229.5, 9.5)).alpha(), 0) << ratio;
        EXPECT_EQ(probeYUp(outlined, QPointF(254.5, 13)).alpha(), 0) << ratio;

        // Bits 4 alone: no badge.
        const QImage none = renderWidget(*viewOf(plain), QSize(280, 28), ratio);
        // Counts even the faintest pixel, which is stricter than ink. The cut from x 220 to the
        // right edge covers the places of both the badge and the dot.
        EXPECT_EQ(twk::test::countPixels(none.copy(QRect(QPoint(220, 0) * ratio, QSize(60, 28) * ratio)),
                                         [](QColor c) { return c.alpha() > 0; }),
                  0);

        // A kind-2 row: the fixture icon as a 16 × 16 square centred in the 25.6 × 16 box.
        const QImage kezImage = renderWidget(*viewOf(kez), QSize(280, 28), ratio);
        // This row is not checked and has no bar, so the cut may start at x 0; it ends at 56,
        // before the title.
        const QRect orange = twk::test::opaqueBounds(kezImage.copy(QRect(QPoint(0, 0), QSize(56, 28) * ratio)));
        EXPECT_NEAR(orange.width(), 16, 1) << ratio;
        EXPECT_NEAR(orange.height(), 16, 1) << ratio;
        // QRect::center() rounds down to a whole pixel: a square from 30 to 45 gives 37, and the
        // half added makes it 37.5, within 1 of the box centre 37.8.
        EXPECT_NEAR(orange.center().x() + 0.5, 25 + 12.8, 1) << ratio;
        EXPECT_NEAR(orange.top(), 6, 1) << ratio;
        EXPECT_NEAR(leftmostInk(kezImage, 52), 59 + bold.boundingRect("KEZ-1").left(), 1) << ratio;
    }
}

// The menu stays closed: setting its active action is enough to highlight a row. The second half
// measures the rules and the title of a section header.
TEST_F(ServerMenuTest, RowColoursAndHeader) {
    TWKPopUpButton button;
    TWKConsoleCommon::buildProxiesMenuIntoPopUpButton(button);
    QMenu* menu = button.menu();
    QAction* de1 = itemTitled(button, "DE-1");
    auto* view = static_cast<TWKProxyMenuItemView*>(viewOf(de1));
    // The row must belong to this menu, since the steps below change its look through the menu's
    // active action.
    ASSERT_EQ(view->menu(), menu);
    menu->setActiveAction(de1);
    ASSERT_TRUE(view->isHighlighted());
    const QPalette palette = view->palette();
    QImage image = renderWidget(*view, QSize(280, 28));
    // The point (150, 3) is right of the short title and below the text, so it shows the
    // background alone.
    twk::test::expectColorNear(probeYUp(image, QPointF(150, 3)), palette.color(QPalette::Active, QPalette::Highlight));
    de1->setEnabled(false);
    image = renderWidget(*view, QSize(280, 28));
    // The row is still the active one after being disabled, so the change from highlight to window
    // colour comes from the disabled state alone.
    ASSERT_EQ(menu->activeAction(), de1);
    twk::test::expectColorNear(probeYUp(image, QPointF(150, 3)), palette.color(QPalette::Active, QPalette::Window));
    menu->setActiveAction(nullptr);
    de1->setEnabled(true);
    // pixelColor counts from the top, so y 25 is the same height as the 3 from the bottom used
    // above.
    EXPECT_EQ(renderWidget(*view, QSize(280, 28)).pixelColor(150, 25).alpha(), 0) << "enabled: no background";

    auto* header = static_cast<TWKProxyMenuItemSeparatorView*>(viewOf(itemTitled(button, "CUSTOM SERVERS")));
    ASSERT_EQ(header->size(), QSize(280, 18));
    const double ruleX = header->rightRuleX();
    // The right rule starts 30 after the width of the title, rounded: a title 90.4 wide would give
    // 120. A whole number lets the probes half a unit to each side fall clearly inside and
    // outside.
    EXPECT_EQ(ruleX, std::round(QFontMetricsF(TWKGraphics::boldAppFontOfSize(9)).horizontalAdvance("CUSTOM SERVERS") + 30));
    for (const double ratio : {1.0, 2.0}) {
        const QImage h = renderWidget(*header, QSize(280, 18), ratio);
        // The left rule covers x 0 to 20 and y 8 to 10, so 8.5 and 9.5 are coloured while 7.5,
        // 10.5 and x 20.5 are clear. The right rule runs from ruleX to the edge at 280.
        EXPECT_EQ(colorAt(probeYUp(h, QPointF(0.5, 8.5))), "secondaryLabel");
        EXPECT_EQ(colorAt(probeYUp(h, QPointF(19.5, 9.5))), "secondaryLabel");
        EXPECT_EQ(probeYUp(h, QPointF(10, 7.5)).alpha(), 0);
        EXPECT_EQ(probeYUp(h, QPointF(10, 10.5)).alpha(), 0);
        EXPECT_EQ(probeYUp(h, QPointF(20.5, 9)).alpha(), 0);
        EXPECT_EQ(colorAt(probeYUp(h, QPointF(ruleX + 0.5, 9))), "secondaryLabel");
        EXPECT_EQ(probeYUp(h, QPointF(ruleX - 0.5, 9)).alpha(), 0);
        EXPECT_EQ(colorAt(probeYUp(h, QPointF(279.5, 9))), "secondaryLabel");
        // The title: capitals without descenders stand on the baseline at y 2.
        const QRect title = twk::test::opaqueBounds(h.copy(QRect(QPoint(24, 0) * ratio, QSize(ruleX - 26, 18) * ratio)));
        EXPECT_NEAR((title.bottom() + 1) / 1.0, 18 - 2, 1) << ratio;
    }
}

// Puts the button in a window that is really shown, so that presses, drags and keys take their
// usual way through Qt into the open menu.
class ServerMenuUseTest : public ServerMenuTest {
protected:
    void SetUp() override {
        ServerMenuTest::SetUp();
        window_ = std::make_unique<QWidget>();
        window_->resize(400, 300);
        window_->move(100, 100);
        button_ = new TWKProxyPopUpButton(window_.get());
        button_->setGeometry(40, 120, 220, 28);
        // With the button as context the connection ends together with it, so no call can reach a
        // deleted button.
        QObject::connect(button_, &TWKPopUpButton::activated, button_, [this] { TWKConsoleCommon::changeProxy(*button_); });
        // The rows must exist before one can be selected, hence the build comes first. Every test
        // of this fixture starts with DE-1 selected.
        TWKConsoleCommon::buildProxiesMenuIntoPopUpButton(*button_);
        engine_.setActiveSpec(FakeConsoleEngine::specFor(servers_.de1));
        TWKConsoleCommon::updateProxyMenuSelectionForPopUpButton(*button_);
        window_->show();
        // The tests turn widget positions into screen positions and the menu opens relative to the
        // button, so the window must be on the screen before they start.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }
    // A test that stopped halfway may leave the menu open, so it is hidden before the window
    // deletes the button that owns it.
    void TearDown() override {
        button_->menu()->hide();
        window_.reset();
        ServerMenuTest::TearDown();
    }
    // Opens the menu by a whole click, press and release, and waits until it shows. A failure is
    // reported with EXPECT because ASSERT cannot be used in a function that returns a value.
    QMenu* open() {
        twk::test::press(button_, QPointF(20, 14));
        twk::test::release(button_, QPointF(20, 14));
        EXPECT_TRUE(twk::test::waitUntil([&] { return button_->menu()->isVisible(); }, 5));
        return button_->menu();
    }
    // The key goes to the menu's own window, which exists only once the menu has been shown, so
    // call open() first.
    void key(QMenu* menu, Qt::Key k) {
        QTest::keyClick(menu->windowHandle(), k);
        settle();
    }

    std::unique_ptr<QWidget> window_;
    // Owned by window_ as its child; the pointer must not be used after window_ is reset.
    TWKProxyPopUpButton* button_ = nullptr;
};

TEST_F(ServerMenuUseTest, KeyboardChoosesARow) {
    QMenu* menu = open();
    ASSERT_NE(menu->windowHandle(), nullptr);
    const QRect selectedRow = menu->actionGeometry(button_->selectedItem());
    EXPECT_NEAR(menu->mapToGlobal(selectedRow.topLeft()).y(), button_->mapToGlobal(QPoint(0, 0)).y(), 8)
        << "the selected row lies over the button";
    // The menu opens with no row active even though DE-1 is selected, so the first Down goes to
    // the top row and not to the one after DE-1.
    EXPECT_EQ(menu->activeAction(), nullptr);
    key(menu, Qt::Key_Down);
    EXPECT_EQ(menu->activeAction(), itemTitled(*button_, "DIRECT"));
    key(menu, Qt::Key_Down);
    EXPECT_EQ(menu->activeAction(), itemTitled(*button_, "DE-1")) << "the header is skipped";
    key(menu, Qt::Key_A);
    EXPECT_TRUE(menu->isVisible()) << "typing does nothing";
    EXPECT_TRUE(engine_.calls().empty());
    // Space chooses the active row. DE-1 was already the selected server, yet the engine is still
    // asked to switch to it.
    key(menu, Qt::Key_Space);
    EXPECT_FALSE(menu->isVisible());
    ASSERT_EQ(engine_.switched().size(), 1u);
    EXPECT_EQ(engine_.switched()[0], servers_.de1);

    // The record is emptied so that the count of one below belongs to the second choice alone.
    engine_.clearCalls();
    menu = open();
    key(menu, Qt::Key_Down);
    key(menu, Qt::Key_Return);
    EXPECT_FALSE(menu->isVisible());
    ASSERT_EQ(engine_.switched().size(), 1u);
    // A null server is how a switch to a direct connection reaches the engine.
    EXPECT_EQ(engine_.switched()[0], nullptr) << "DIRECT";
    EXPECT_EQ(button_->titleOfSelectedItem(), "DIRECT");
}

TEST_F(ServerMenuUseTest, OnlyAPressOrADragMakesAReleaseChoose) {
    // The pointer rests on the button; the menu opens with the selected row over it.
    QCursor::setPos(button_->mapToGlobal(QPoint(20, 14)));
    QMenu* menu = open();
    QWidget* de1 = viewOf(itemTitled(*button_, "DE-1"));
    QWidget* direct = viewOf(itemTitled(*button_, "DIRECT"));
    // Gives the pointer's place in the row's coordinates, so the move sent next leaves the pointer
    // where it already was.
    const QPointF underPointer = de1->mapFromGlobal(QCursor::pos());
    // The opening click's release, even after a move that did not leave the spot, chooses nothing.
    twk::test::drag(de1, underPointer);
    twk::test::release(de1, underPointer);
    settle();
    EXPECT_TRUE(menu->isVisible());
    EXPECT_TRUE(engine_.calls().empty());
    // Held and dragged onto DIRECT: its release chooses it.
    twk::test::drag(direct, QPointF(100, 14));
    // No row has been pressed so far. Moving to another spot is enough to make this release count,
    // as with a button held down from the opening click.
    twk::test::release(direct, QPointF(100, 14));
    settle();
    EXPECT_FALSE(menu->isVisible());
    ASSERT_EQ(engine_.switched().size(), 1u);
    EXPECT_EQ(engine_.switched()[0], nullptr) << "DIRECT";

    // A click on a row of an open menu chooses it.
    engine_.clearCalls();
    menu = open();
    // The row is looked up again after reopening, so the test does not depend on views living
    // through a choice.
    de1 = viewOf(itemTitled(*button_, "DE-1"));
    twk::test::press(de1, QPointF(100, 14));
    twk::test::release(de1, QPointF(100, 14));
    settle();
    EXPECT_FALSE(menu->isVisible());
    ASSERT_EQ(engine_.switched().size(), 1u);
    EXPECT_EQ(engine_.switched()[0], servers_.de1);
}

// Covers the two kinds of row that carry no server: one that cannot be chosen, and one that opens
// a window instead of changing the connection.
TEST_F(ServerMenuUseTest, ClicksOnHeadersAndTheServerManager) {
    QMenu* menu = open();
    QWidget* header = viewOf(itemTitled(*button_, "TARNWICK SERVERS"));
    twk::test::press(header, QPointF(100, 9));
    twk::test::release(header, QPointF(100, 9));
    settle();
    EXPECT_TRUE(engine_.calls().empty()) << "a header calls nothing";

    // Whether a click on a header closes the menu is left open here; the next click needs it
    // visible either way.
    if (!menu->isVisible()) menu = open();
    QWidget* manager = viewOf(itemTitled(*button_, "PROXY MANAGER…"));
    twk::test::press(manager, QPointF(100, 14));
    twk::test::release(manager, QPointF(100, 14));
    settle();
    EXPECT_FALSE(menu->isVisible());
    ASSERT_EQ(services_.proxyManagerSenders.size(), 1u);
    // The service is given the button as the sender. The manager row must not stay selected, so
    // the title is back at DE-1 although no switch took place.
    EXPECT_EQ(services_.proxyManagerSenders[0], button_);
    EXPECT_EQ(button_->titleOfSelectedItem(), "DE-1") << "back to the engine's server";
    EXPECT_TRUE(engine_.calls().empty());
}

// Calls the shared actions directly, without a window: choosing a server, the on/off switch, the
// connection type and cancelling. Each part clears or starts its own record, so earlier calls do
// not count.
TEST_F(ServerMenuTest, SharedActions) {
    engine_.setActiveSpec(FakeConsoleEngine::specFor(servers_.de1));
    TWKPopUpButton button;
    QObject::connect(&button, &TWKPopUpButton::activated, &button, [&] { TWKConsoleCommon::changeProxy(button); });
    TWKConsoleCommon::buildProxiesMenuIntoPopUpButton(button);
    itemTitled(button, "DIRECT")->trigger();
    itemTitled(button, "US-IPv6")->trigger();
    EXPECT_EQ(engine_.switched(), (std::vector<TWKProxyServerPtr>{nullptr, servers_.ipv6}));

    // A server deleted after the menu was built: no connection change, the line, a rebuilt menu.
    engine_.clearCalls();
    // Fetched before the server is removed, because removing it from the collection does not touch
    // the built menu; this is the row a user could still choose.
    QAction* stale = itemTitled(button, "Home");
    TWKProxyCollection::sharedProxyCollection().removeProxy(servers_.home);
    twk::test::EventCapture capture;
    stale->trigger();
    EXPECT_TRUE(engine_.calls().empty());
    EXPECT_EQ(linesStartingWith(capture, 8, "Chosen server is no longer listed: " + servers_.home->UUID().string()), 1);
    EXPECT_EQ(itemTitled(button, "Home"), nullptr);
    // US-IPv6 was chosen last, but the fake engine still reports de1 as active, and the rebuilt
    // menu goes by the engine.
    EXPECT_EQ(button.titleOfSelectedItem(), "DE-1") << "reselected from the engine";
    settle();

    // On and off.
    engine_.clearCalls();
    TWKSwitchControl control;
    // Switching on takes the preferred server and switching off passes null, which gives the two
    // entries expected below.
    services_.preferred = servers_.de1;
    control.setOn(true);
    TWKConsoleCommon::onOff(control);
    control.setOn(false);
    TWKConsoleCommon::onOff(control);
    EXPECT_EQ(engine_.switched(), (std::vector<TWKProxyServerPtr>{servers_.de1, nullptr}));
    // With no preferred server, switching on cannot succeed: it beeps, logs a line and asks
    // nothing of the engine. The control itself goes back only when the event loop runs again,
    // hence the checks before and after settle().
    services_.preferred = nullptr;
    engine_.clearCalls();
    control.setOn(true);
    twk::test::EventCapture offCapture;
    TWKConsoleCommon::onOff(control);
    EXPECT_EQ(services_.beeps, 1);
    EXPECT_EQ(linesStartingWith(offCapture, 8, "No proxies available. Switching off."), 1);
    EXPECT_TRUE(control.isOn()) << "until the next turn";
    EXPECT_TRUE(engine_.calls().empty());
    settle();
    EXPECT_FALSE(control.isOn());

    // Connection type.
    twk::test::EventCapture typeCapture;
    // The mode is not simply the tag plus one: tag 0 gives 1 (vpn), tag 1 gives 3 (socks) and tag
    // 2 gives 2 (proxy).
    for (int tag : {0, 1, 2}) TWKConsoleCommon::changeServiceType(tag);
    EXPECT_EQ(services_.modes, (std::vector<uint32_t>{1, 3, 2}));
    EXPECT_EQ(linesStartingWith(typeCapture, 2, "Setting active service type to 1 (vpn)"), 1);
    EXPECT_EQ(linesStartingWith(typeCapture, 2, "Setting active service type to 3 (socks)"), 1);
    EXPECT_EQ(linesStartingWith(typeCapture, 2, "Setting active service type to 2 (proxy)"), 1);
    {
        // Answers each alert with response 1 instead of showing it, so the test cannot hang on a
        // dialog. The same 1 returns in both logged lines, and the block ends the override.
        QVAlertPresenter::ScopedOverride alerts(1);
        twk::test::EventCapture faultCapture;
        // Tag 5 belongs to no mode. Two alerts follow one another, and no mode is set, which the
        // count of three after the block confirms.
        TWKConsoleCommon::changeServiceType(5);
        const auto requests = alerts.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_TRUE(requests[0].title.endsWith("Unspecified err :: in changeServiceType:"));
        EXPECT_TRUE(requests[1].title.endsWith("Unspecified err << in changeServiceType:"));
        EXPECT_EQ(requests[0].defaultTitle, std::optional<QString>("OK"));
        EXPECT_EQ(requests[0].alternateTitle, std::nullopt);
        EXPECT_EQ(linesStartingWith(faultCapture, 8, "Err << mr:1 : "), 1);
        EXPECT_EQ(linesStartingWith(faultCapture, 1, "Modal response << : 1"), 1);
    }
    EXPECT_EQ(services_.modes.size(), 3u);

    // Cancel.
    engine_.clearCalls();
    QPushButton cancel;
    // The button has to be visible first, or finding it hidden afterwards would prove nothing.
    cancel.show();
    TWKConsoleCommon::cancelNetworkConn(cancel);
    EXPECT_FALSE(cancel.isVisible());
    EXPECT_EQ(engine_.calls(), std::vector<std::string>{"cancel"});
}

// The real engine: the centre over the scripted helper, in an HTTP proxy state. Choosing "DIRECT" in the
// menu sends the helper the direct sequence, and the selection follows the centre's changes.
TEST_F(ServerMenuTest, DirectThroughTheRealEngine) {
    using platform::Value;
    twk::test::TempDir dir("console-center");
    platform::Defaults& defaults = platform::Defaults::standard();
    defaults.registerDefaults(TWKCoreDefaultDefaults());
    // This value comes back at the end of the test as the "mode" of the set-ipv6 request.
    defaults.setInteger(kTWKPrefsIPv6Management, 1);
    defaults.setInteger(kTWKPrefsStunnelMode, 0);
    defaults.setBool(kTWKPrefsKillSwitch, false);
    // Has the address that the status below reports as proxy server, which lets the centre match
    // the two. It has no display name, so its row reads "<>".
    const TWKProxyServerPtr own = TWKProxyServer::initWithJSONDict(Value{
        {"proxyType", 1}, {"shortName", "de1"}, {"hostname", "de1.tarnwick.test"}, {"IP", "192.0.2.11"}, {"serviceTypes", 7}});
    TWKProxyCollection::sharedProxyCollection().addProxy(own, false);

    twk::test::FakeHelper helper(dir.path() / "ctl.sock");
    std::string why;
    // The helper must be listening before the centre loads, since the centre connects to its
    // socket.
    ASSERT_TRUE(helper.start(&why)) << why;
    TWKCenterEnvironment env;
    env.socketPath = helper.socketPath();
    env.installer = std::make_shared<twk::test::FakeHelperInstaller>();
    env.embeddedHelperVersion = kTWKHelperVersion;
    env.bundlePath = "/opt/tarnwick-test";
    // Every alert is answered at once with 0, so none can hold up the test.
    env.alertPresenter = [](const std::string&, const std::string&, const std::vector<std::string>&,
                            std::function<void(int64_t)> cb) { cb(0); };
    auto center = std::make_unique<TWKCenter>(std::move(env));
    {
        twk::test::CallbackRecord loaded;
        center->loadWithCB(loaded.callback());
        ASSERT_TRUE(twk::test::waitUntil([&] { return loaded.done(); }, twk::test::kCenterWait));
        ASSERT_EQ(loaded.error, nullptr);
        // The load callback is not the end of the start-up traffic. Waiting for this command keeps
        // it from arriving after clearRequests() and being counted with the direct sequence.
        ASSERT_TRUE(twk::test::waitUntil(
            [&] {
                for (const auto& c : helper.commands()) {
                    if (c == kTWKCtlCommandMasterInstall) return true;
                }
                return false;
            },
            twk::test::kCenterWait));
    }
    defaults.setInteger(kTWKPrefsConnMode, TWKConnModeHTTPProxy);
    // Describes a system whose HTTP proxy is on and points at the address of `own`, so the centre
    // comes up with that server active without a connection having been made.
    center->populateStateFromCtlDictionary(twk::test::FakeHelper::statusFixture(
        Value{{"http", {{"enable", 1}, {"server", "192.0.2.11"}, {"port", 5002}}}}, {"10.0.0.53"}, Value::object()));
    ASSERT_NE(center->activeSpec(), nullptr);
    ASSERT_NE(center->activeSpec()->proxy(), nullptr);
    helper.clearRequests();

    {
        // Replaces the fixture's fake engine for this block. The engine refers to the centre, so
        // the block must end before the centre is destroyed.
        TWKCenterConsoleEngine engine(*center);
        TWKConsoleEngine::ScopedShared scoped(engine);
        TWKProxyPopUpButton button;
        QObject::connect(&button, &TWKPopUpButton::activated, &button, [&] { TWKConsoleCommon::changeProxy(button); });
        TWKConsoleCommon::buildProxiesMenuIntoPopUpButton(button);
        TWKConsoleCommon::updateProxyMenuSelectionForPopUpButton(button);
        ASSERT_NE(button.selectedItem(), nullptr);
        EXPECT_EQ(button.selectedItem()->data().value<TWKProxyServerPtr>(), own) << "listed as \"<>\", no display name";
        ui::ObservationBridge bridge;
        // These are the values the selection depends on: the state decides whether the active or
        // the standby server counts. Any change runs the selection again.
        for (const char* key : {"state", "activeSpec", "standbySpec"}) {
            bridge.observe(engine.observable(), key, platform::kvo::New, kTWKCenterObsCxt);
        }
        QObject::connect(&bridge, &ui::ObservationBridge::changed, &button,
                         [&] { TWKConsoleCommon::updateProxyMenuSelectionForPopUpButton(button); });

        itemTitled(button, "DIRECT")->trigger();
        // Waits for the state as well as the commands, because the fourth command may arrive
        // before the centre is ready again. A surplus command passes here but fails the exact
        // comparison below.
        ASSERT_TRUE(twk::test::waitUntil([&] { return helper.commands().size() >= 4 && center->state() == 3; },
                                         twk::test::kCenterWait));
        EXPECT_EQ(helper.commands(), (std::vector<std::string>{"disconnect-all", "disconnect-all", "restore-dns", "set-ipv6"}));
        const auto requests = helper.requests();
        ASSERT_EQ(requests.size(), 4u);
        ASSERT_TRUE(requests[3].data.has_value());
        EXPECT_EQ(platform::json::asInt(*requests[3].data, "mode"), 1);
        // The selection is moved by a change notice and may come later than the state, so it is
        // waited for.
        EXPECT_TRUE(twk::test::waitUntil([&]() -> bool { return button.titleOfSelectedItem() == "DIRECT"; }, twk::test::kCenterWait));
        EXPECT_TRUE(center->isDirect());
    }
    // The centre goes before its server is taken out of the shared collection, so it does not see
    // the removal.
    center.reset();
    TWKProxyCollection::sharedProxyCollection().removeProxy(own);
}

}  // namespace
