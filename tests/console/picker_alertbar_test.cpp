// The console's section picker (geometry, pointer handling, colours) and alert bar (drawing, button row,
// actions).
#include <gtest/gtest.h>

#include <QtCore/QTranslator>
#include <QtGui/QDesktopServices>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "console/TWKAlertBar.hpp"
#include "console/TWKConsoleCells.hpp"
#include "console/TWKConsoleSectionPicker.hpp"
#include "console/TWKGraphics.hpp"
#include "event_capture.hpp"
#include "support/ConsoleFixtures.hpp"
#include "support/FakeConsoleAppServices.hpp"
#include "support/FakeConsoleEngine.hpp"
#include "ui/Appearance.hpp"
#include "ui/Render.hpp"
#include "ui/UiTest.hpp"

namespace {

using twk::test::colorAt;
using twk::test::probe;
using twk::test::renderWidget;

// Three passes, so that work queued by a handler in one pass still runs in a later one.
void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// A pointer move with no button held, as the window system sends while the pointer passes over.
void hover(QWidget* widget, QPointF point) {
    // The event goes straight to the widget and is handled before sendEvent returns, so a test can
    // read the hover state on the next line.
    QMouseEvent event(QEvent::MouseMove, point, widget->mapToGlobal(point), Qt::NoButton, Qt::NoButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// Records what the picker reports; like the console, a page click rewrites the collapse button's state.
class PickerDelegate : public QObject, public TWKConsoleSectionPickerDelegate {
public:
    void sectionPickerClickedGlobe(TWKConsoleSectionPicker*) override { calls.push_back("globe"); }
    void sectionPickerClickedGear(TWKConsoleSectionPicker* picker, QMouseEvent*) override {
        calls.push_back("gear");
        // Puts the pressed target back to none while the press is still being handled. The pointer
        // test then expects the release that follows to add no second report.
        picker->setMouseWentDownOnPage(TWKPickerTargetNone);
    }
    void sectionPickerClickedPage(TWKConsoleSectionPicker* picker, int page) override {
        calls.push_back("page " + std::to_string(page));
        // Runs inside the click, so the hover state is wiped before control returns to the test.
        // PickerPointer relies on this to see 0 first and the hover again after the queued call.
        picker->setCollapseBtnState(0);
    }
    std::vector<std::string> calls;
};

// Records the addresses handed to the desktop.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<std::string> urls;
public slots:
    // QDesktopServices finds this slot by its name, given as "open" in the Actions test, so the
    // name, the QUrl parameter and Q_OBJECT belong together. The full address is kept, query
    // included.
    void open(const QUrl& url) { urls.push_back(url.toString().toStdString()); }
};

// Renames the page key "status".
class RenamingTranslator : public QTranslator {
public:
    // A null string means "not found", which lets Qt go on to other translators and finally the
    // source text. The picker shows the new word in capitals, as "STATE".
    QString translate(const char* context, const char* source, const char*, int) const override {
        if (QByteArray(context) == "Localizable" && QByteArray(source) == "status") return QStringLiteral("state");
        return {};
    }
    // No catalogue is loaded, so the base class would answer true, and installTranslator sends no
    // LanguageChange event for an empty translator.
    bool isEmpty() const override { return false; }
};

// The picker is built together with the fixture object, before SetUp, while the colour and icon
// resources arrive in SetUp, ahead of the first paint. Rectangles here are y-up and pointer
// positions y-down, so tests go through centre() to turn one into the other.
class PickerAlertBarTest : public twk::test::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        resources_.emplace();
        picker_.resize(400, 28);
        picker_.setDelegate(&delegate_);
    }
    void TearDown() override {
        // From here on picker_ refers to a deleted object, so nothing later in the teardown may
        // use it.
        pickerOwner_.reset();
        resources_.reset();
        UiTest::TearDown();
    }

    // Centre of a y-up rectangle of the picker, in widget (y-down) coordinates.
    QPointF centre(const QRectF& yUp) const { return {yUp.center().x(), picker_.height() - yUp.center().y()}; }
    // Reads the rectangles the picker holds now, so the point stays right after a resize or a
    // changed title.
    QPointF pageCentre(int page) { return centre(picker_.currentPageRects().at(page)); }
    void click(QPointF point) {
        twk::test::press(&picker_, point);
        twk::test::release(&picker_, point);
    }

    // Pixels of a y-up rectangle of an image (ratio 1) whose probe names the colour.
    static int pixelsNamed(const QImage& image, const QRectF& yUp, const std::string& name) {
        int n = 0;
        // Both loops leave out the far edge, so a height of 28 covers y 0 to 27. Image rows count
        // downwards: in an image 28 high, y 0 is row 27 and y 27 is row 0. Fractional edges are
        // cut to whole pixels.
        for (int y = static_cast<int>(yUp.top()); y < static_cast<int>(yUp.bottom()); ++y) {
            for (int x = static_cast<int>(yUp.left()); x < static_cast<int>(yUp.right()); ++x) {
                if (colorAt(image.pixelColor(x, image.height() - 1 - y)) == name) ++n;
            }
        }
        return n;
    }

    std::optional<twk::test::ScopedConsoleResources> resources_;
    PickerDelegate delegate_;
    // Deleted before the fixture's sweep of leftover windows.
    std::unique_ptr<TWKConsoleSectionPicker> pickerOwner_ = std::make_unique<TWKConsoleSectionPicker>();
    TWKConsoleSectionPicker& picker_ = *pickerOwner_;
};

TEST_F(PickerAlertBarTest, PickerGeometry) {
    EXPECT_EQ(picker_.gearRect(), QRectF(0, 0, 28, 28));
    EXPECT_EQ(picker_.globeRect(), QRectF(28, 0, 28, 28));
    // At a width of 400 the button ends at 395, five points short of the right edge: 400 - 5 - 28
    // = 367.
    EXPECT_EQ(picker_.collapseRect(), QRectF(367, 0, 28, 28));

    const QStringList titles = TWKConsoleSectionPicker::pageTitles();
    ASSERT_EQ(titles, (QStringList{"STATUS", "SPEED", "PING", "SITES"}));
    const QFont font = TWKConsoleSectionPicker::titleFont();
    const std::vector<QRectF> rects = TWKConsoleSectionPicker::pageRects(QSizeF(400, 28), titles, font);
    ASSERT_EQ(rects.size(), 4u);
    // The pages start at 70 and follow each other without gaps, each as wide as its title plus 40,
    // rounded up. A title 51.3 wide gives 91.3, so 92, and the next page starts at 162. Rounding
    // each width keeps all the edges on whole points.
    double x = 70;
    for (int i = 0; i < 4; ++i) {
        const double width = std::ceil(QFontMetricsF(font).horizontalAdvance(titles[i]) + 40);
        EXPECT_EQ(rects[i], QRectF(x, 0, width, 28)) << "page " << i;
        x += width;
    }

    // The separator: two hairlines of one device pixel each, and the strip's bezel rows.
    struct Case {
        double ratio;
        double innerX;  // the second line, in points
    };
    // A device pixel is one point at ratio 1 and half a point at ratio 2, so the second line sits
    // at 61 or at 60.5. At ratio 2 the two lines are device columns 120 and 121.
    for (const Case& c : {Case{1, 61}, Case{2, 60.5}}) {
        const QImage image = renderWidget(picker_, picker_.size(), c.ratio);
        EXPECT_EQ(colorAt(probe(image, QPointF(60, 14))), "console-picker-stroke-1") << "ratio " << c.ratio;
        EXPECT_EQ(colorAt(probe(image, QPointF(c.innerX, 14))), "console-picker-stroke-0") << "ratio " << c.ratio;
        // The next device column, 62 at ratio 1 and 61 at ratio 2, must have another colour; this
        // catches a line drawn one point wide instead of one pixel.
        EXPECT_NE(colorAt(probe(image, QPointF(c.innerX + 1 / c.ratio, 14))), "console-picker-stroke-0")
            << "ratio " << c.ratio;
        // pixelColor takes device pixels, not points, so x is scaled by the ratio and the last row
        // is 27 or 55.
        const int bottom = image.height() - 1;
        EXPECT_EQ(colorAt(image.pixelColor(200 * c.ratio, bottom)), "console-picker-stroke-1");
        EXPECT_EQ(colorAt(image.pixelColor(200 * c.ratio, bottom - 1)), "console-picker-stroke-0");
        EXPECT_EQ(colorAt(image.pixelColor(200 * c.ratio, 0)), "console-picker-stroke-1");
    }
}

// The strip is painted once first because the picker works out its rectangles when it paints. The
// blocks below share one picker and one list of calls, so they clear the list where they need a
// fresh start, and their order matters.
TEST_F(PickerAlertBarTest, PickerPointer) {
    (void)renderWidget(picker_, picker_.size());
    // The collapse button: hovered, clicked, reported once; its hover comes back on the queued call.
    hover(&picker_, centre(picker_.collapseRect()));
    EXPECT_EQ(picker_.collapseBtnState(), TWKPickerStateHovered);
    // Press, release and the delegate's callback all run inside this call, with no event loop in
    // between. The picker's queued call is therefore still waiting when the state is read as 0,
    // and settle() delivers it. The collapse button reports itself as page -1.
    click(centre(picker_.collapseRect()));
    EXPECT_EQ(delegate_.calls, std::vector<std::string>{"page -1"});
    EXPECT_EQ(picker_.collapseBtnState(), 0) << "cleared by the delegate's refresh";
    settle();
    EXPECT_EQ(picker_.collapseBtnState(), TWKPickerStateHovered);
    // x 65 lies between the separator, which ends by 62, and the first page at 70, so it belongs
    // to no button or page.
    hover(&picker_, QPointF(65, 14));
    EXPECT_EQ(picker_.collapseBtnState(), 0) << "leaving clears the hover";

    // An empty part of the strip reports nothing.
    delegate_.calls.clear();
    const double lastPageEnd = picker_.currentPageRects().back().right();
    // Guards the click below: with the last page ending before 366, more than one point is free
    // before the collapse button at 367. An end at 341, for example, puts the click at 354. A
    // wider font would fail here rather than give a misleading result later.
    ASSERT_LT(lastPageEnd, 366);
    click(QPointF(65, 14));
    click(QPointF((lastPageEnd + 367) / 2, 14));
    EXPECT_TRUE(delegate_.calls.empty());

    // A press on page 1 released over page 2 reports nothing; dragging shows the hover of the pressed page.
    twk::test::press(&picker_, pageCentre(1));
    twk::test::drag(&picker_, pageCentre(2));
    // The mask picks out the hover bit, so other state bits of the page do not affect the check.
    EXPECT_EQ(picker_.stateForPage(1) & TWKPickerStateHovered, 0);
    EXPECT_EQ(picker_.stateForPage(2) & TWKPickerStateHovered, 0) << "only the pressed page shows hover";
    twk::test::drag(&picker_, pageCentre(1));
    EXPECT_EQ(picker_.stateForPage(1) & TWKPickerStateHovered, TWKPickerStateHovered);
    // Leaves page 1 again, so that the release comes with page 1 pressed and the pointer over page
    // 2.
    twk::test::drag(&picker_, pageCentre(2));
    twk::test::release(&picker_, pageCentre(2));
    EXPECT_TRUE(delegate_.calls.empty());
    // The pressed target is cleared even when the release reports nothing; a leftover target would
    // carry over into the next press.
    EXPECT_EQ(picker_.mouseWentDownOnPage(), TWKPickerTargetNone);

    // The gear reports at the press, before any release.
    twk::test::press(&picker_, centre(picker_.gearRect()));
    EXPECT_EQ(delegate_.calls, std::vector<std::string>{"gear"});
    twk::test::release(&picker_, centre(picker_.gearRect()));
    EXPECT_EQ(delegate_.calls, std::vector<std::string>{"gear"});

    // The globe and pages report at the release; a disabled page still reports.
    delegate_.calls.clear();
    // The state comes first and the page second. Being disabled changes how the page is drawn, but
    // the click on it is still expected as "page 3" below.
    picker_.setStateForPage(TWKPickerStateDisabled, 3);
    twk::test::press(&picker_, centre(picker_.globeRect()));
    EXPECT_TRUE(delegate_.calls.empty());
    twk::test::release(&picker_, centre(picker_.globeRect()));
    click(pageCentre(3));
    click(pageCentre(0));
    EXPECT_EQ(delegate_.calls, (std::vector<std::string>{"globe", "page 3", "page 0"}));

    // A delegate that has gone is not called.
    {
        // The delegate dies at the end of this block without being unset. The picker must notice
        // that by itself, so it has to hold the delegate through something that turns null with
        // the object, not a bare pointer. The click afterwards would otherwise call into a dead
        // object.
        PickerDelegate shortLived;
        picker_.setDelegate(&shortLived);
    }
    EXPECT_EQ(picker_.delegate(), nullptr);
    click(pageCentre(0));
}

TEST_F(PickerAlertBarTest, PickerColours) {
    const QRectF pageIcon = [&] {
        // Narrows the count to the first 20 points of the page, where its icon is.
        const QRectF r = picker_.currentPageRects().at(0);
        return QRectF(r.x(), r.y(), 20, r.height());
    }();
    const std::vector<std::string> names = {"console-picker-fg-disabled", "console-picker-fg-over",
                                            "console-picker-fg-lit", "console-picker-fg-reg"};
    // The colour of an icon: the picker foreground most of its pixels show (antialiased edges blend the
    // unique colours into their neighbours).
    auto iconColour = [&](const QImage& image, const QRectF& rect) {
        std::string found;
        // A colour needs more than 10 pixels to count, which keeps stray edge pixels from naming
        // it. With 35 lit and 12 regular pixels the answer is lit. If no colour gets that far the
        // result is an empty string, which fails the comparison.
        int most = 10;
        for (const std::string& name : names) {
            const int n = pixelsNamed(image, rect, name);
            if (n > most) {
                most = n;
                found = name;
            }
        }
        return found;
    };
    // All three bits are set at once, so the page shows which one wins: disabled beats both
    // hovered and lit. It stays so through the globe cases below.
    picker_.setStateForPage(TWKPickerStateDisabled | TWKPickerStateLit | TWKPickerStateHovered, 0);
    struct Case {
        int32_t globe;
        const char* expected;
    };
    // The globe's states build on each other, and the last case shows that hovered beats lit when
    // both are set.
    for (const Case& c : {Case{0, "console-picker-fg-reg"}, Case{TWKPickerStateLit, "console-picker-fg-lit"},
                          Case{TWKPickerStateLit | TWKPickerStateHovered, "console-picker-fg-over"}}) {
        picker_.setGlobeBtnState(c.globe);
        const QImage image = renderWidget(picker_, picker_.size());
        EXPECT_EQ(iconColour(image, picker_.globeRect()), c.expected) << "globe state " << c.globe;
        EXPECT_EQ(iconColour(image, pageIcon), "console-picker-fg-disabled");
    }

    // The collapse arrow: its head is the wide half (y-up), so the arrow points there.
    auto arrowPointsUp = [&] {
        // The strip is 28 high, so 14 splits it into two equal halves. The minimum pixel count
        // matters because two blank halves would compare as 0 > 0 and pass for a down arrow.
        const QImage image = renderWidget(picker_, picker_.size());
        const QRectF r = picker_.collapseRect();
        const int upper = pixelsNamed(image, QRectF(r.x(), 14, r.width(), 14), "console-picker-fg-reg");
        const int lower = pixelsNamed(image, QRectF(r.x(), 0, r.width(), 14), "console-picker-fg-reg");
        EXPECT_GT(upper + lower, 40) << "an arrow is drawn";
        return upper > lower;
    };
    // Page 0 still carries the lit bit from the colour cases, and a lit page turns the arrow up,
    // so the states are cleared first.
    for (unsigned page = 0; page < 4; ++page) picker_.setStateForPage(0, page);
    EXPECT_FALSE(arrowPointsUp()) << "collapsed: the down arrow";
    picker_.setStateForPage(TWKPickerStateLit, 2);
    EXPECT_TRUE(arrowPointsUp()) << "a page lit: the up arrow";

    // The rectangles are recomputed at the next paint after a resize or a new title, and only then.
    (void)renderWidget(picker_, picker_.size());
    // Earlier paints have already raised the counter, so the checks below work from this value. It
    // is read right after a paint, when no rebuild is pending.
    const int built = picker_.rebuildCount();
    (void)renderWidget(picker_, picker_.size());
    EXPECT_EQ(picker_.rebuildCount(), built) << "same bounds and titles";
    picker_.resize(380, 28);
    (void)renderWidget(picker_, picker_.size());
    EXPECT_EQ(picker_.rebuildCount(), built + 1);
    EXPECT_EQ(picker_.trackingAreasBuiltForBounds(), QSizeF(380, 28));
    RenamingTranslator translator;
    // The new title is in force for a single paint. The translator is removed before the checks,
    // which still find "STATE" because the picker keeps the titles and rectangles of its last
    // rebuild until it paints again.
    QCoreApplication::installTranslator(&translator);
    (void)renderWidget(picker_, picker_.size());
    QCoreApplication::removeTranslator(&translator);
    EXPECT_EQ(picker_.rebuildCount(), built + 2);
    EXPECT_EQ(picker_.trackingAreasBuiltForTitles().value(0), "STATE");
    const QFontMetricsF metrics(TWKConsoleSectionPicker::titleFont());
    EXPECT_EQ(picker_.currentPageRects().at(0).width(), std::ceil(metrics.horizontalAdvance("STATE") + 40));
    // The first page's new width moves the second page too, so all rectangles were laid out again,
    // not just the renamed one.
    EXPECT_EQ(picker_.currentPageRects().at(1).x(), 70 + std::ceil(metrics.horizontalAdvance("STATE") + 40));
}

// The bar is a member and so is constructed before SetUp installs the fake engine and services;
// its view is first asked for once they are in place. The two scopes are taken away in TearDown,
// while the fakes they refer to are still alive.
class AlertBarTest : public twk::test::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // The virtual call picks the derived fixture's answer because it is made in SetUp; from a
        // constructor it would give this class's own.
        resources_.emplace(uniqueColours());
        engineScope_.emplace(engine_);
        servicesScope_.emplace(services_);
        bar_.view()->resize(404, 28);
        bar_.view()->show();
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp.
        servicesScope_.reset();
        engineScope_.reset();
        resources_.reset();
        UiTest::TearDown();
    }
    virtual bool uniqueColours() const { return true; }

    // The visible widgets of the button row, in layout order.
    std::vector<std::string> buttonRow() {
        auto* row = bar_.view()->findChild<QWidget*>("buttonsStackView");
        std::vector<std::string> names;
        for (int i = 0; i < row->layout()->count(); ++i) {
            // A layout item without a widget, such as a spacer, gives null and is skipped.
            // isHidden reports explicit hiding, so the result does not depend on whether the
            // parents are on screen.
            QWidget* widget = row->layout()->itemAt(i)->widget();
            if (widget != nullptr && !widget->isHidden()) names.push_back(widget->objectName().toStdString());
        }
        return names;
    }

    std::optional<twk::test::ScopedConsoleResources> resources_;
    twk::test::FakeConsoleEngine engine_;
    twk::test::FakeConsoleAppServices services_;
    std::optional<TWKConsoleEngine::ScopedShared> engineScope_;
    std::optional<TWKConsoleAppServices::ScopedShared> servicesScope_;
    TWKAlertBarVC bar_;
};

class AlertBarRealColoursTest : public AlertBarTest {
protected:
    // With unique colours a pixel can be traced to a name. The gradient test compares actual
    // colour values instead and needs the real ones.
    bool uniqueColours() const override { return false; }
};

TEST_F(AlertBarTest, Drawing) {
    bar_.setBg(TWKAlertBarBgError);
    for (const double ratio : {1.0, 2.0}) {
        const QImage image = renderWidget(*bar_.view(), QSize(404, 28), ratio);
        const int bottom = image.height() - 1;
        EXPECT_EQ(colorAt(image.pixelColor(100, bottom)), "console-picker-stroke-1") << "ratio " << ratio;
        EXPECT_EQ(colorAt(image.pixelColor(100, bottom - 1)), "console-picker-stroke-0") << "ratio " << ratio;
        // The third device row from the bottom must show neither line. At ratio 2 lines one point
        // thick would fill four rows instead of two and be caught by these checks.
        const std::string above = colorAt(image.pixelColor(100, bottom - 2));
        EXPECT_NE(above, "console-picker-stroke-0") << "one device row per line, ratio " << ratio;
        EXPECT_NE(above, "console-picker-stroke-1") << "ratio " << ratio;
    }

    // No background: nothing drawn, and a forced-dark window's bracket is left as it was found.
    QWidget window;
    window.resize(404, 28);
    // The local window becomes the view's parent and would delete it when the test ends. The view
    // is therefore detached again on the last line, before the window goes, because bar_ still
    // uses it.
    bar_.view()->setParent(&window);
    ui::Appearance::applyForcedDark(&window, true);
    TWKGraphics* graphics = TWKGraphics::sharedGraphics();
    // The value 3 has to behave like no background and paint nothing. The error background comes
    // last and shows that painting still works after the two empty rounds.
    for (const int bg : {TWKAlertBarBgNone, 3, TWKAlertBarBgError}) {
        bar_.setBg(bg);
        const QImage image = renderWidget(*bar_.view(), QSize(404, 28));
        if (bg == TWKAlertBarBgError) {
            EXPECT_EQ(colorAt(probe(image, QPointF(100, 27.5))), "console-picker-stroke-1 (dark)");
        } else {
            EXPECT_EQ(twk::test::countPixels(image, [](QColor c) { return c.alpha() != 0; }), 0) << "bg " << bg;
        }
        // The graphics object is shared, so a dark setting left on here would colour whatever is
        // painted next. The check also covers the rounds in which nothing is drawn.
        EXPECT_FALSE(graphics->forceDark()) << "bg " << bg;
    }
    bar_.view()->setParent(nullptr);
}

TEST_F(AlertBarRealColoursTest, Gradient) {
    bar_.setBg(TWKAlertBarBgError);
    TWKGraphics* graphics = TWKGraphics::sharedGraphics();
    const QImage image = renderWidget(*bar_.view(), QSize(404, 28));
    using twk::test::near;
    // y runs downwards here: 25.5 is the middle of row 25, just above the two line rows 26 and 27,
    // and 0.5 is the top row. The gradient thus goes from "-0" at the bottom to "-1" at the top.
    EXPECT_TRUE(near(probe(image, QPointF(50, 25.5)), graphics->platformColorNamed("alertbar-err-grad-0")))
        << twk::test::colorName(probe(image, QPointF(50, 25.5)));
    EXPECT_TRUE(near(probe(image, QPointF(50, 0.5)), graphics->platformColorNamed("alertbar-err-grad-1")))
        << twk::test::colorName(probe(image, QPointF(50, 0.5)));
}

TEST_F(AlertBarTest, ButtonsAndMessage) {
    struct Case {
        int kind;
        std::vector<std::string> row;
    };
    // The kinds are bits that can be combined, while the order in the row stays fixed and the
    // spinner is there even for 0. The cases run on one bar, so buttons must disappear as well as
    // appear.
    const std::vector<Case> cases = {
        {TWKAlertBarButtonClose | TWKAlertBarButtonLogs, {"spinner", "btn_close", "btn_logs"}},
        {0, {"spinner"}},
        {TWKAlertBarButtonClose | TWKAlertBarButtonAccount | TWKAlertBarButtonLogs,
         {"spinner", "btn_close", "btn_account", "btn_logs"}},
        {TWKAlertBarButtonAccount, {"spinner", "btn_account"}},
    };
    for (const Case& c : cases) {
        bar_.setButtonKind(c.kind);
        EXPECT_EQ(buttonRow(), c.row) << "kind " << c.kind;
    }

    // The same kind again leaves the row alone.
    bar_.setButtonKind(9);
    // Layout requests left over from the cases above are delivered before counting starts;
    // otherwise they would be blamed on the repeated call.
    settle();
    auto* row = bar_.view()->findChild<QWidget*>("buttonsStackView");
    struct LayoutRequests : QObject {
        int count = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::LayoutRequest) ++count;
            // Returning false passes the event on, so the row is still laid out while being
            // counted.
            return false;
        }
    } requests;
    row->installEventFilter(&requests);
    bar_.setButtonKind(9);
    settle();
    EXPECT_EQ(requests.count, 0);
    bar_.setButtonKind(8);
    settle();
    EXPECT_GT(requests.count, 0) << "a new kind re-lays the row";
    // The counter is a local object, so it is taken off the row as soon as it has done its work.
    row->removeEventFilter(&requests);

    auto* message = bar_.view()->findChild<QLabel*>("messageView");
    ASSERT_NE(message, nullptr);
    bar_.setMessage(QStringLiteral("<b>Connection</b> failed & <img src=x>"));
    EXPECT_TRUE(message->text().startsWith("<b>Connection</b>")) << message->text().toStdString();
    twk::test::expectPlainTextLabels(bar_.view());
    // Without a message the label shows a single space, while message() still answers that there
    // is none. The placeholder must not leak out as text.
    bar_.setMessage(std::nullopt);
    EXPECT_EQ(message->text(), " ");
    EXPECT_EQ(bar_.message(), std::nullopt);
}

TEST_F(AlertBarTest, Actions) {
    bar_.setButtonKind(TWKAlertBarButtonClose | TWKAlertBarButtonAccount | TWKAlertBarButtonLogs);
    auto* close = bar_.view()->findChild<TWKConsoleButton*>("btn_close");
    auto* account = bar_.view()->findChild<TWKConsoleButton*>("btn_account");
    auto* logs = bar_.view()->findChild<TWKConsoleButton*>("btn_logs");
    // All three are used through their pointers below, so the test stops here if one is missing.
    ASSERT_TRUE(close && account && logs);

    close->click();
    // Comparing the whole list also proves that the click made no other engine call and made this
    // one once.
    EXPECT_EQ(engine_.calls(), std::vector<std::string>{"resetError"});
    logs->click();
    EXPECT_EQ(services_.showLogSenders, std::vector<QObject*>{logs});

    // The account page opens over https only; the refused address is not logged.
    UrlRecorder opened;
    // Both schemes lead to the recorder, so an http address opened by mistake would show up in the
    // list instead of starting a browser.
    QDesktopServices::setUrlHandler("http", &opened, "open");
    QDesktopServices::setUrlHandler("https", &opened, "open");
    twk::test::EventCapture capture;
    // Three clicks with three outcomes: the http address is refused with one log line, no address
    // at all does nothing and logs nothing at that level, and the https address is opened.
    services_.account = QUrl("http://example.invalid/account?h=c0de");
    account->click();
    services_.account = std::nullopt;
    account->click();
    services_.account = QUrl("https://example.invalid/account?h=c0de");
    account->click();
    // Handlers are registered for the whole process, so they are removed while the recorder still
    // exists.
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("https");
    EXPECT_EQ(opened.urls, std::vector<std::string>{"https://example.invalid/account?h=c0de"});
    const std::vector<std::string> lines = twk::test::linesAt(capture, 8);
    EXPECT_EQ(lines, std::vector<std::string>{"Account page URL refused: not https"});
    for (const QVEventPtr& event : capture.newEvents()) {
        // Looks for the query's value alone, so a log line with just part of the address would be
        // caught as well.
        EXPECT_EQ(event->string().find("c0de"), std::string::npos) << event->string();
    }
}

}  // namespace

#include "picker_alertbar_test.moc"
