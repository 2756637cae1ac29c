// The tour's bubble beside the full console: the step table, the placement, the child-window behaviour, the
// console's demonstrations, the step views and their actions, the page dots and the bubble's drawing.
#include <QtGui/QDesktopServices>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLayout>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTabWidget>

#include <cmath>

#include "Render.hpp"
#include "app/TWKAppNotifications.hpp"
#include "app/TWKConsoleWiring.hpp"
#include "app/onboarding/TWKOnboardingVC.hpp"
#include "app/onboarding/TWKOnboardingWC.hpp"
#include "app/support/TWKWebPages.hpp"
#include "app/tour/TWKTour.hpp"
#include "app/tour/TWKTourBGView.hpp"
#include "app/tour/TWKTourPager.hpp"
#include "app/tour/TWKTourPlacement.hpp"
#include "app/tour/TWKTourSteps.hpp"
#include "app/tour/TWKTourVC.hpp"
#include "app/tour/TWKTourVC_tourStep.hpp"
#include "app/tour/TWKTourWC.hpp"
#include "app_support.hpp"
#include "console/TWKAppConsoleController.hpp"
#include "console/TWKConsolePlaceholders.hpp"
#include "console/TWKConsolePrefs.hpp"
#include "console/TWKConsoleScenes.hpp"
#include "console/TWKGraphics.hpp"
#include "console/TWKMConsoleVC.hpp"
#include "ui/Storyboard.hpp"

namespace {

using namespace twk::test;

// Stands in for the browser: QDesktopServices::setUrlHandler calls a receiver's slot by its name,
// so the class needs Q_OBJECT and a slot named exactly "open". The moc include at the end of the
// file belongs to it.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

// Paint events of a widget.
class PaintCounter : public QObject {
public:
    int paints = 0;
    // Returning false passes the event on, so the watched widget still paints as usual while it is
    // being counted.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// Keeps the text of the captured events whose level is exactly 8, in capture order, so a test can
// compare the whole list and notice an extra error as well as a missing one.
std::vector<std::string> errorsOf(const EventCapture& capture) {
    std::vector<std::string> out;
    for (const auto& e : capture.newEvents()) {
        if (e->level() == 8) out.push_back(e->string());
    }
    return out;
}

// Gives each test a loaded center, a recording delegate installed as the shared one and a fresh
// shared tour. The tour, the delegate pointer and the defaults are process-wide, so SetUp and
// TearDown both reset state that would otherwise pass from one test to the next.
class TWKTourTest : public AppTest {
protected:
    // The order matters: scenes are registered before anything can open them, the defaults are
    // written before the center loads, and the delegate is shared before the console seams are
    // installed on it. The tour is reset last, so it starts with all of that in place.
    void SetUp() override {
        AppTest::SetUp();
        registerScenes(true);
        platform::Defaults& d = platform::Defaults::standard();
        d.registerDefaults(TWKAppDefaultDefaults());
        d.setBool(kTWKPrefsKillSwitch, false);
        d.setBool(kTWKPrefsKeyConsoleShowGlobe, false);
        d.setInteger(kTWKPrefsKeyConsoleViewMode, 0);
        // These two keys are removed rather than set, so a test starts with no stored onboarding
        // state and no stored console frame from an earlier one.
        d.removeObjectForKey(kTWKStateOnboardingState);
        d.removeObjectForKey("windowFrame.tarnwick-console");
        ASSERT_TRUE(startHelper());
        makeCenter();
        // Loading reports through a callback, so the test pumps until the flag turns true. It is
        // atomic so that the callback may come from another thread.
        std::atomic<bool> loaded{false};
        center_->loadWithCB([&](platform::ErrorPtr) { loaded = true; });
        ASSERT_TRUE(pumpUntil([&] { return loaded.load(); }));
        RecordingDelegate& d2 = makeDelegate();
        TWKMAppDelegate::setSharedAppDelegate(&d2);
        TWKInstallConsoleSeams(d2);
        TWKTour::resetSharedTour();
    }
    // The tour goes first, while the delegate is still reachable; settle() then runs work that is
    // still queued before the base class takes its own parts down.
    void TearDown() override {
        TWKTour::resetSharedTour();
        TWKMAppDelegate::setSharedAppDelegate(nullptr);
        settle();
        AppTest::TearDown();
    }

    // The scenes the tour needs: the full console with placeholder panes and globe, the onboarding window
    // and the storyboard "Tour" (without "tour-3" when asked).
    void registerScenes(bool withTour3) {
        // Dropping the old registrations first lets a test call this again after SetUp, as
        // BuildFailures does to lose "tour-3", without the earlier factories remaining.
        scenes_.reset();
        scenes_.emplace();
        registerMainScenes();
        registerConsoleScenes();
        registerConsolePlaceholderPanes();
        registerConsolePlaceholderGlobe();
        registerOnboardingScenes();
        if (withTour3) {
            registerTourScenes();
            return;
        }
        ui::Storyboard::registerInitialController("Tour", [] { return std::make_unique<TWKTourWC>(); });
        for (const TWKTourStepRow& row : TWKTourStepRows()) {
            // Leaving the identifier unregistered makes building that one step fail while its
            // neighbours still work.
            if (row.identifier == "tour-3") continue;
            // The factory captures the row by reference and runs later, so the table behind
            // TWKTourStepRows() has to outlive the registration.
            ui::Storyboard::registerController("Tour", row.identifier,
                                               [&row] { return std::make_unique<TWKTourVC_tourStep>(row); });
        }
    }

    // Handling a Qt event can queue work on the main queue and the reverse, so the two are drained
    // in turn for four rounds. The test clock does not move here: fades and delays need
    // time().advance().
    static void settle() {
        for (int i = 0; i < 4; ++i) {
            QCoreApplication::processEvents();
            platform::dispatch::drainMain();
        }
    }

    RecordingDelegate& delegate() { return *delegate_; }
    TWKTour& tour() { return TWKTour::sharedTour(); }
    QWidget* bubble() { return tour().tourWC()->window(); }
    TWKTourBGView* bgView() { return tour().tourVC()->bgView(); }
    // Asking for the console creates it if there is none yet, so a test that checks for its
    // absence must use consoleWC() instead, as OnboardingHandOff does.
    TWKAppConsoleController* console() { return delegate().consoleWCLazy(); }
    QWidget* consoleWindow() { return console()->window(); }
    static QRect screen() { return QGuiApplication::primaryScreen()->geometry(); }

    // The console shown with its frame's top-left at the point.
    void showConsoleAt(QPoint topLeft) {
        // The window is shown before it is moved, and settle() lets the move take effect before a
        // caller reads the frame.
        console()->showWindow();
        consoleWindow()->move(topLeft);
        settle();
    }

    // Kind and step set, the bubble shown and placed.
    void go(int32_t kind, int64_t step) {
        // The kind comes first because the step is looked up within it. The console is not shown
        // here; tests that depend on its position call showConsoleAt() beforehand.
        tour().setTourKind(kind);
        tour().setStep(step);
        tour().show();
        settle();
    }

    // Finds a named part in the current step's view. A missing part is recorded as a failure but
    // null is still returned, since gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    template <class T = QWidget>
    T* stepPart(const char* name) {
        TWKTourVC_tourStep* step = tour().activeContentVC();
        T* found = step != nullptr ? ui::outlet<T>(step->view(), name) : nullptr;
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // Gives an empty string when no step content is built, so a comparison fails cleanly instead
    // of following a null pointer. It asks for the shared tour directly because tour() is not
    // const.
    std::string stepIdentifier() const {
        TWKTourVC_tourStep* step = TWKTour::sharedTour().activeContentVC();
        return step != nullptr ? std::string(step->row().identifier) : std::string();
    }
};

// Step table

TEST_F(TWKTourTest, StepTable) {
    // One expected answer of the step table. The arrows are bits: 1 top, 2 right, 4 left, 8
    // bottom, and 0 for none; the point is measured from the console's top-left with y down, so a
    // negative y lies above the console.
    struct Row {
        int32_t kind;
        int64_t step;
        int32_t arrows;
        QPointF point;
    };
    std::vector<Row> rows = {
        {1, 0, 8, {200, -20}}, {1, 1, 4, {350, 30}}, {1, 2, 1, {0, 0}},   {1, 3, 1, {250, 70}}, {1, 4, 2, {66, 90}},
        {1, 5, 8, {108, 78}},  {1, 6, 8, {186, 78}}, {1, 7, 8, {256, 78}}, {1, 8, 8, {320, 78}}, {1, 9, 2, {6, 90}},
        {1, 10, 0, {200, -80}}, {2, 0, 8, {200, 0}}, {2, 1, 2, {66, 90}},  {2, 2, 2, {160, 30}}, {2, 3, 1, {230, 70}},
        {2, 4, 2, {6, 90}},
    };
    // The last five what's-new steps share one row: no arrow, at (400, -20).
    for (int64_t step = 5; step <= 9; ++step) rows.push_back({2, step, 0, {400, -20}});
    // One step before the start and one past the end of each kind must give no arrow and the zero
    // point.
    for (const auto& [kind, step] : std::vector<std::pair<int32_t, int64_t>>{{1, -1}, {1, 11}, {2, -1}, {2, 10}}) {
        rows.push_back({kind, step, 0, {0, 0}});
    }
    // Kind 0 has no steps of its own, so each number from -1 to 11 must give the same empty
    // answer.
    for (int64_t step = -1; step <= 11; ++step) rows.push_back({0, step, 0, {0, 0}});

    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "kind " << row.kind << " step " << row.step);
        EXPECT_EQ(TWKTour::arrowsForStep(row.step, row.kind), row.arrows);
        EXPECT_EQ(TWKTour::pointFromTopLeftForStep(row.step, row.kind), row.point);
        // Negative steps and kind 0 are checked through the static lookups alone. The rows past
        // the end, (1, 11) and (2, 10), do go on and are expected to count as child steps.
        if (row.step < 0 || row.kind == 0) continue;
        tour().setTourKind(row.kind);
        tour().setStep(row.step);
        // Step 2 of kind 1 is the one that points at the tray rather than at the console, so it is
        // the exception.
        EXPECT_EQ(tour().tourWindowIsChild(), !(row.kind == 1 && row.step == 2));
        // Setting the step it already has does nothing, so going back to -1 makes the next row's
        // setStep() a real change.
        tour().setStep(-1);
    }

    // The last step of each kind: 11 steps give 10 and 10 steps give 9. Kind 0 and the unknown
    // kind 7 both give 0.
    const struct {
        int32_t kind;
        int64_t maxStep;
    } maxima[] = {{1, 10}, {2, 9}, {0, 0}, {7, 0}};
    for (const auto& m : maxima) {
        SCOPED_TRACE(m.kind);
        int changes = 0;
        // Setting the kind must announce maxStep exactly once, even when the value stays the same,
        // as from kind 0 to kind 7 where it is 0 both times.
        platform::Token token = tour().addObserver("maxStep", platform::kvo::New, "", [&](const auto&) { ++changes; });
        tour().setTourKind(m.kind);
        EXPECT_EQ(tour().maxStep(), m.maxStep);
        EXPECT_EQ(changes, 1);
    }

    // Next at the end and back at the start change nothing.
    tour().setTourKind(2);
    // From the last step next() must stay at 9, neither wrapping round nor going past maxStep;
    // prev() at 0 is the mirror case.
    tour().setStep(9);
    tour().next();
    EXPECT_EQ(tour().step(), 9);
    tour().setStep(0);
    tour().prev();
    EXPECT_EQ(tour().step(), 0);
    tour().next();
    EXPECT_EQ(tour().step(), 1);
    settle();
}

TEST_F(TWKTourTest, SameStepBuildsNothing) {
    // A storyboard whose step factories count.
    scenes_.reset();
    scenes_.emplace();
    registerMainScenes();
    registerConsoleScenes();
    registerConsolePlaceholderPanes();
    registerConsolePlaceholderGlobe();
    // The factories hold this counter by reference, so no step may be built once the test body has
    // returned.
    int made = 0;
    ui::Storyboard::registerInitialController("Tour", [] { return std::make_unique<TWKTourWC>(); });
    for (const TWKTourStepRow& row : TWKTourStepRows()) {
        ui::Storyboard::registerController("Tour", row.identifier, [&made, &row] {
            ++made;
            return std::make_unique<TWKTourVC_tourStep>(row);
        });
    }
    tour().setTourKind(1);
    tour().setStep(3);
    // A count of one also shows that setting the kind built nothing and that steps are not built
    // ahead of use.
    EXPECT_EQ(made, 1);
    TWKTourVC_tourStep* built = tour().activeContentVC();
    tour().setStep(3);
    EXPECT_EQ(made, 1);
    // The same pointer proves that the existing content was kept, not replaced by an equal one.
    EXPECT_EQ(tour().activeContentVC(), built);
    tour().next();
    EXPECT_EQ(made, 2);
    EXPECT_EQ(stepIdentifier(), "tour-4");
    settle();
}

// Placement

TEST_F(TWKTourTest, PlacementTable) {
    // These rectangles are y-up: a rectangle's y is its bottom edge and y plus height its top,
    // unlike the widget geometry in the other tests.
    const QRectF S(0, 0, 1000, 800);
    const QSizeF B(200, 100);
    const QRectF C(300, 300, 400, 300);  // y-up: bottom 300, top 600
    struct Row {
        const char* what;
        QRectF console;
        int32_t arrows;
        QPointF point;
        bool child;
        QRectF wantConsole;
        QRectF wantBubble;
    };
    // For "child, bottom arrow" the console's top-left is (300, 600), so (200, -20) becomes (500,
    // 620); the tip is the bubble's bottom centre, which puts its corner at (400, 620). For "past
    // the bottom" the tip is (500, 30) and the bubble would start at y -70, so both windows rise
    // by 70: the console to 90, the bubble to 0.
    const Row rows[] = {
        // Anchors: the first arrow bit in the order top, right, bottom, left; none is the centre.
        {"top arrow on a screen point", C, 1, {500, 500}, false, C, {400, 400, 200, 100}},
        {"right arrow", C, 2, {500, 500}, false, C, {300, 450, 200, 100}},
        {"bottom arrow", C, 8, {500, 500}, false, C, {400, 500, 200, 100}},
        {"left arrow", C, 4, {500, 500}, false, C, {500, 450, 200, 100}},
        {"no arrow", C, 0, {500, 500}, false, C, {400, 450, 200, 100}},
        {"top before right", C, 3, {500, 500}, false, C, {400, 400, 200, 100}},
        // A child's point is from the console's top-left, y down.
        {"child, bottom arrow", C, 8, {200, -20}, true, C, {400, 620, 200, 100}},
        {"child, left arrow", C, 4, {350, 30}, true, C, {650, 520, 200, 100}},
        // Overshoots move both windows by the overshoot.
        {"past the bottom", {300, 20, 400, 300}, 1, {200, 290}, true, {300, 90, 400, 300}, {400, 0, 200, 100}},
        {"past the right", {700, 300, 400, 300}, 0, {500, 150}, true, {400, 300, 400, 300}, {800, 400, 200, 100}},
        {"past the top", {300, 450, 400, 300}, 8, {200, -20}, true, {300, 380, 400, 300}, {400, 700, 200, 100}},
        {"past the left", {-50, 300, 400, 300}, 4, {-60, 150}, true, {60, 300, 400, 300}, {0, 400, 200, 100}},
        // Taller than the screen: both shifts, each from the same union.
        {"past the bottom and the top", {300, -50, 400, 850}, 8, {200, -20}, true, {300, -120, 400, 850}, {400, 750, 200, 100}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // In the last row console and bubble together span -50 to 920 on a screen of 0 to 800. The
        // shifts are +50 and -120, both taken from that first span, so the net move is -70: the
        // console goes from -50 to -120 and the bubble from 820 to 750.
        const TWKTourPlacement placed = TWKTourPlacement::place(row.console, B, row.arrows, row.point, row.child, S);
        EXPECT_EQ(placed.console, row.wantConsole);
        EXPECT_EQ(placed.bubble, row.wantBubble);
    }
}

TEST_F(TWKTourTest, PlacedBesideTheConsoleAndFadedIn) {
    // With 320 pixels above the console there is room for the bubble, so this first half sees the
    // placement without a shift.
    const QPoint topLeft(150, 320);
    showConsoleAt(topLeft);
    tour().setTourKind(1);
    tour().setStep(0);
    tour().show();
    settle();
    const QRect frame = bubble()->frameGeometry();
    const QPoint consoleAt = consoleWindow()->frameGeometry().topLeft();
    EXPECT_EQ(consoleAt, topLeft) << "the bubble fits above the console: nothing moves";
    EXPECT_NEAR(frame.x() + frame.width() / 2.0, topLeft.x() + 200, 1);
    // Step 0 points at (200, -20) with a bottom arrow, so the bubble's lower edge is at 320 - 20 =
    // 300. The edge is y plus height because QRect::bottom() is one less.
    EXPECT_EQ(frame.y() + frame.height(), topLeft.y() - 20);
    EXPECT_EQ(bgView()->bgArrows(), 8);
    // The fade follows the test clock, which settle() leaves alone, so the bubble is still fully
    // transparent here. After 0.1 it is part way, and after 0.2 in total it is opaque.
    EXPECT_EQ(bubble()->windowOpacity(), 0);
    time().advance(0.1);
    EXPECT_GT(bubble()->windowOpacity(), 0.2);
    EXPECT_LT(bubble()->windowOpacity(), 0.8);
    time().advance(0.1);
    EXPECT_EQ(bubble()->windowOpacity(), 1);

    // The console at the screen's top: both move down so the bubble fits.
    tour().hide();
    consoleWindow()->move(150, 10);
    settle();
    // The tour is already at step 0 and setting it again would do nothing, so it goes through step
    // 1 to take the step anew with the console in its new place.
    tour().setStep(1);
    tour().setStep(0);
    tour().show();
    settle();
    EXPECT_EQ(bubble()->frameGeometry().top(), screen().top());
    // The gap of 20 survives the shift because both windows move by the same amount; the extra 1
    // makes up for QRect::bottom().
    EXPECT_EQ(consoleWindow()->frameGeometry().top(), bubble()->frameGeometry().bottom() + 1 + 20);
}

TEST_F(TWKTourTest, ChildWindowFollowsTheConsole) {
    showConsoleAt(QPoint(200, 220));
    go(1, 1);
    struct Row {
        int64_t step;
        bool child;
    };
    // Going child, free and child again checks that the link to the console is both released and
    // made again.
    for (const Row row : {Row{1, true}, Row{2, false}, Row{3, true}}) {
        SCOPED_TRACE(row.step);
        tour().setStep(row.step);
        settle();
        EXPECT_EQ(tour().tourWindowIsChild(), row.child);
        QWindow* handle = bubble()->windowHandle();
        ASSERT_NE(handle, nullptr);
        // A child bubble is tied to the console through the native transient parent; for the tray
        // step there must be none.
        EXPECT_EQ(handle->transientParent(), row.child ? consoleWindow()->windowHandle() : nullptr);
        const QPoint before = bubble()->pos();
        const QPoint consoleBefore = consoleWindow()->pos();
        consoleWindow()->move(consoleBefore + QPoint(40, 25));
        settle();
        // The console moves by (40, 25). A child bubble moves by exactly that much, and a free one
        // stays where it was.
        EXPECT_EQ(bubble()->pos(), row.child ? before + QPoint(40, 25) : before);
        // Moving the console back gives the next row the same starting place.
        consoleWindow()->move(consoleBefore);
        settle();
    }
}

TEST_F(TWKTourTest, TrayStep) {
    showConsoleAt(QPoint(200, 220));
    // Without the tray's geometry: no arrow, centred on the available area.
    go(1, 2);
    EXPECT_EQ(bgView()->bgArrows(), 0);
    // The available area leaves out space the desktop reserves for itself, so its centre can
    // differ from the centre of the whole screen.
    const QRect available = consoleWindow()->screen()->availableGeometry();
    EXPECT_NEAR(bubble()->frameGeometry().center().x(), available.center().x(), 1);
    EXPECT_NEAR(bubble()->frameGeometry().center().y(), available.center().y(), 1);
    // The margin is room for an arrow; without one, the content fills the bubble. The arrowed case
    // below has 40 on top.
    EXPECT_EQ(bgView()->layout()->contentsMargins(), QMargins(0, 0, 0, 0));

    // With it, the top arrow's tip at the icon's bottom centre (far enough from the screen's left edge for
    // the bubble, 340 wide, to fit without a shift).
    delegate().trayRect = QRect(300, 0, 24, 24);
    // Leaving the step and coming back makes the tour place the bubble again, now with the tray's
    // rectangle known.
    tour().setStep(1);
    tour().setStep(2);
    settle();
    EXPECT_EQ(bgView()->bgArrows(), 1);
    EXPECT_EQ(bgView()->layout()->contentsMargins(), QMargins(0, 40, 0, 0));
    const QRect frame = bubble()->frameGeometry();
    // The icon spans x 300 to 324, so its centre is 312, and its bottom is at y 24. A bubble 340
    // wide then starts at 142, inside the screen.
    EXPECT_NEAR(frame.x() + frame.width() / 2.0, 312, 1);
    EXPECT_EQ(frame.top(), 24);
    // The drawn tip, just below the view's top edge at its centre.
    const QImage image = renderWidget(*bgView(), bgView()->size());
    EXPECT_GT(probe(image, QPointF(bgView()->width() / 2.0, 2.5)).alpha(), 0);
    // Clear 12 pixels to the side at the same height: what was hit at the centre is a narrow tip,
    // not a full-width edge.
    EXPECT_EQ(probe(image, QPointF(bgView()->width() / 2.0 - 12, 2.5)).alpha(), 0);
}

// Showing

TEST_F(TWKTourTest, ShowAndHide) {
    showConsoleAt(QPoint(200, 220));
    tour().setTourKind(1);
    tour().setStep(3);
    int priors = 0;
    int changes = 0;
    // With Prior and New one change calls the observer twice, before and after, and isPrior tells
    // the two apart. Equal counts therefore mean that each change was announced on both sides.
    platform::Token token = tour().addObserver("shown", platform::kvo::Prior | platform::kvo::New, "", [&](const auto& c) {
        c.isPrior ? ++priors : ++changes;
    });
    tour().show();
    settle();
    EXPECT_TRUE(tour().shown());
    EXPECT_EQ(priors, 1);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(consoleWindow()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(console()->level(), ui::WindowLevel::Floating);
    EXPECT_TRUE(bubble()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Qt hides a widget when its window flags change, so raising the console has to be followed by
    // showing it again.
    EXPECT_TRUE(consoleWindow()->isVisible()) << "shown again after its level changed";
    EXPECT_EQ(bubble()->windowHandle()->transientParent(), consoleWindow()->windowHandle());
    tour().show();
    EXPECT_EQ(priors, 1) << "a second show announces nothing";

    tour().hide();
    settle();
    EXPECT_FALSE(tour().shown());
    EXPECT_FALSE(bubble()->isVisible());
    EXPECT_EQ(priors, 2);
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(consoleWindow()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Step 3 is a child step, but hiding breaks the link, so a hidden bubble no longer counts as
    // the console's child.
    EXPECT_FALSE(tour().tourWindowIsChild());
    EXPECT_EQ(stepIdentifier(), "tour-3") << "the step content stays built";
    // A second hide must announce nothing, just like the second show.
    tour().hide();
    EXPECT_EQ(priors, 2);

    // The kill-switch lock taken while the bubble shows outlasts it.
    tour().show();
    settle();
    delegate().lockConsoleForKillSwitch(true);
    settle();
    tour().hide();
    settle();
    // Hiding lowers the console only from the level the tour gave it. The lock raised it to
    // ModalPanel in the meantime, and dropping it to normal here would undo the lock.
    EXPECT_EQ(console()->level(), ui::WindowLevel::ModalPanel);
    EXPECT_TRUE(consoleWindow()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    delegate().lockConsoleForKillSwitch(false);
    settle();
}

// Demonstrations

TEST_F(TWKTourTest, Demonstrations) {
    showConsoleAt(QPoint(200, 220));
    // Each write to the view mode is recorded in order, so a write too many is caught as well as a
    // wrong value.
    std::vector<int64_t> modes;
    platform::Token token = platform::Defaults::standard().addObserver(
        kTWKPrefsKeyConsoleViewMode, 0, "", [&](const auto&) {
            modes.push_back(platform::Defaults::standard().integerForKey(kTWKPrefsKeyConsoleViewMode));
        });
    auto* vc = dynamic_cast<TWKMConsoleVC*>(console()->contentViewController());
    ASSERT_NE(vc, nullptr);

    // Steps without a demonstration write nothing.
    tour().setTourKind(2);
    for (int64_t step = 0; step <= 9; ++step) tour().setStep(step);
    tour().setTourKind(1);
    for (int64_t step : {0, 1, 2, 3, 4, 10}) tour().setStep(step);
    // A demonstration could start its work with a delay, so the clock is moved well past the half
    // second used below before the list is taken as empty.
    time().advance(1);
    settle();
    EXPECT_TRUE(modes.empty());

    struct Row {
        int64_t step;
        int64_t mode;
        const char* started;
    };
    // What each demonstrating step does: the view mode it writes and the method it starts on that
    // mode's pane, or null where nothing is started. Step 9 goes back to mode 1.
    const Row rows[] = {{5, 1, nullptr}, {6, 2, "testSpeed"}, {7, 3, "startPingingAll"}, {8, 4, "startAll"}, {9, 1, nullptr}};
    size_t seen = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.step);
        tour().setStep(row.step);
        // The mode must be written at once and exactly once, before the clock moves; the pane's
        // start is looked at after the half second.
        ASSERT_EQ(modes.size(), ++seen);
        EXPECT_EQ(modes.back(), row.mode);
        time().advance(0.5);
        settle();
        if (row.started == nullptr) continue;
        // Mode 2 is the speed pane, 3 the ping pane and 4 the test matrix. These are placeholders
        // that count calls by method name, so one start can be told from two.
        ui::ViewController* pane = row.mode == 2 ? vc->speedVC() : row.mode == 3 ? vc->pingVC() : vc->testMatrixVC();
        auto* placeholder = dynamic_cast<TWKConsolePlaceholderPane*>(pane);
        ASSERT_NE(placeholder, nullptr);
        EXPECT_EQ(placeholder->callCount(row.started), 1);
    }
    EXPECT_EQ(modes, (std::vector<int64_t>{1, 2, 3, 4, 1}));
    settle();
}

// Content

TEST_F(TWKTourTest, EveryStepView) {
    showConsoleAt(QPoint(200, 220));
    tour().show();
    // Eleven steps of the tour and ten what's-new pages.
    ASSERT_EQ(TWKTourStepRows().size(), 21u);
    for (const auto& [kind, prefix] : std::vector<std::pair<int32_t, std::string>>{{1, "tour-"}, {2, "whatsnew-"}}) {
        tour().setTourKind(kind);
        for (int64_t step = 0; step <= tour().maxStep(); ++step) {
            const std::string identifier = prefix + std::to_string(step);
            SCOPED_TRACE(identifier);
            tour().setStep(step);
            ASSERT_EQ(stepIdentifier(), identifier);
            QWidget* view = tour().activeContentVC()->view();
            EXPECT_EQ(view->parentWidget(), bgView());
            expectPlainTextLabels(view);
            // The first and last pages have no page dots; the ones between do.
            const bool ends = step == 0 || step == tour().maxStep();
            TWKTourPager* pager = tour().activeContentVC()->pager();
            EXPECT_EQ(pager != nullptr, !ends);
            if (pager != nullptr) {
                // Steps count from 0, so there is one page more than maxStep: 11 for the tour and
                // 10 for what's new.
                EXPECT_EQ(pager->numPages(), tour().maxStep() + 1);
                EXPECT_EQ(pager->currentPage(), step);
            }
            // Back everywhere but the first step, Continue everywhere but the last, Finish on the last.
            EXPECT_EQ(ui::outlet<QPushButton>(view, "btnBack") != nullptr, step != 0);
            EXPECT_EQ(ui::outlet<QPushButton>(view, "btnContinue") != nullptr, step != tour().maxStep());
            EXPECT_EQ(ui::outlet<QPushButton>(view, "btnFinish") != nullptr, step == tour().maxStep());
            // The bubble is the step view plus 40 on each arrowed side.
            const int32_t arrows = bgView()->bgArrows();
            // The new content has to be laid out before the sizes are compared.
            settle();
            // Left and right arrows widen the bubble, top and bottom ones make it taller. Arrows
            // 8, for example, add 0 to the width and 40 to the height.
            const QSize extra((arrows & 4 ? 40 : 0) + (arrows & 2 ? 40 : 0), (arrows & 1 ? 40 : 0) + (arrows & 8 ? 40 : 0));
            EXPECT_EQ(bubble()->size(), view->size() + extra);
        }
    }
    tour().setTourKind(2);
    tour().setStep(0);
    EXPECT_NE(tour().activeContentVC()->btnStartTour0(), nullptr);
    tour().setStep(9);
    EXPECT_NE(tour().activeContentVC()->btnStartTour(), nullptr);
    tour().setStep(7);
    EXPECT_NE(ui::outlet<QPushButton>(tour().activeContentVC()->view(), "btnLearnAboutKez"), nullptr);
    settle();
}

TEST_F(TWKTourTest, BuildFailures) {
    registerScenes(false);
    showConsoleAt(QPoint(200, 220));
    {
        // Each block has its own capture, so its list holds just the errors of that block.
        EventCapture capture;
        tour().setTourKind(1);
        // A working step is built first, so the null content after the failure shows that the old
        // step was removed and not simply never there.
        tour().setStep(2);
        ASSERT_EQ(stepIdentifier(), "tour-2");
        tour().setStep(3);
        EXPECT_EQ(tour().activeContentVC(), nullptr);
        EXPECT_EQ(errorsOf(capture), (std::vector<std::string>{"Couldn't instantiate a tour view for tour-3"}));
        EXPECT_EQ(bgView()->layout()->count(), 0) << "the bubble is left without step content";
        tour().setStep(4);
        EXPECT_EQ(stepIdentifier(), "tour-4") << "the next step builds again";
    }
    {
        EventCapture capture;
        // Kind 0 fails before any identifier can be formed, which is why its message names no
        // step.
        tour().setTourKind(0);
        tour().setStep(1);
        EXPECT_EQ(tour().activeContentVC(), nullptr);
        EXPECT_EQ(errorsOf(capture), (std::vector<std::string>{"Unrecognized tour kind"}));
    }
    settle();
}

// Actions

TEST_F(TWKTourTest, FinishAndSwitch) {
    showConsoleAt(QPoint(200, 220));
    go(1, 10);
    // Clears what was recorded while getting here, so the count below belongs to the click alone.
    delegate().clearOps();
    stepPart<QPushButton>("btnFinish")->click();
    settle();
    EXPECT_FALSE(tour().shown());
    EXPECT_EQ(platform::Defaults::standard().integerForKey(kTWKStateOnboardingState), 2);
    EXPECT_EQ(delegate().count("finishOnboarding"), 1u);
    EXPECT_FALSE(consoleWindow()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    // "Take the full tour" from the first and the last what's-new page.
    for (int64_t from : {0, 9}) {
        SCOPED_TRACE(from);
        go(2, from);
        ASSERT_TRUE(tour().shown());
        const char* name = from == 0 ? "btnStartTour0" : "btnStartTour";
        // From page 0 the step number is 0 both before and after, and only the kind changes. The
        // content must still be rebuilt, so an equal number alone may not count as the same step.
        stepPart<QPushButton>(name)->click();
        settle();
        EXPECT_EQ(tour().tourKind(), 1);
        EXPECT_EQ(tour().step(), 0);
        EXPECT_TRUE(tour().shown());
        EXPECT_EQ(stepIdentifier(), "tour-0") << "the tour's first step, not the page it came from";
        EXPECT_TRUE(tour().tourWindowIsChild());
        // The next round's go() must show the bubble from hidden again.
        tour().hide();
    }
    settle();
}

TEST_F(TWKTourTest, ContinueBackAndLearnMore) {
    showConsoleAt(QPoint(200, 220));
    go(1, 3);
    stepPart<QPushButton>("btnContinue")->click();
    settle();
    EXPECT_EQ(tour().step(), 4);
    EXPECT_EQ(stepIdentifier(), "tour-4");

    TWKTourVC_tourStep* step = tour().activeContentVC();
    ASSERT_NE(step->tabViewLearnMoreAboutConnectionTypes(), nullptr);
    // isHidden() is the widget's own state, whereas isVisible() would also depend on its parents.
    EXPECT_TRUE(step->tabViewLearnMoreAboutConnectionTypes()->isHidden());
    EXPECT_EQ(step->tabViewLearnMoreAboutConnectionTypes()->count(), 3);
    const QRect before = bubble()->frameGeometry();
    QPushButton* learnMore = stepPart<QPushButton>("btnLearnMoreAboutConnectionTypes");
    ASSERT_NE(learnMore, nullptr);
    learnMore->click();
    settle();
    EXPECT_FALSE(step->tabViewLearnMoreAboutConnectionTypes()->isHidden());
    EXPECT_TRUE(learnMore->isHidden());
    EXPECT_TRUE(step->fieldLearnMoreTitle()->isHidden());
    EXPECT_TRUE(step->fieldLearnMoreLabel()->isHidden());
    const QRect after = bubble()->frameGeometry();
    EXPECT_GT(after.height(), before.height());
    // The revealed tabs make the bubble grow downwards and its top-left corner stays put, so it
    // does not jump under the user's pointer.
    EXPECT_EQ(after.topLeft(), before.topLeft());

    stepPart<QPushButton>("btnBack")->click();
    settle();
    EXPECT_EQ(tour().step(), 3);

    // "Learn about Kez".
    go(2, 7);
    UrlRecorder urls;
    // Takes over https links for this one click, so no browser opens. The handler is removed
    // before the recorder goes out of scope.
    QDesktopServices::setUrlHandler("https", &urls, "open");
    stepPart<QPushButton>("btnLearnAboutKez")->click();
    QDesktopServices::unsetUrlHandler("https");
    ASSERT_EQ(urls.urls.size(), 1u);
    EXPECT_EQ(urls.urls[0], TWKMakerWebURL("/kez"));
    settle();
}

// Page dots

TEST_F(TWKTourTest, PagerDots) {
    TWKTourPager pager;
    pager.resize(120, 12);
    // Eleven pages give nine dots, since the first and last page have none. Dot k therefore stands
    // for page k + 1.
    pager.setNumPages(11);
    const QColor fill = TWKGraphics::sharedGraphics()->platformColorNamed("secondaryLabel");
    // W = 9 × 6 + 8 × 4 = 86, L = 17; dot k's centre at (20 + 10k, 4) y-down.
    auto centre = [](int k) { return QPointF(20 + 10 * k, 4); };
    for (int64_t current : {3, 0, 10}) {
        SCOPED_TRACE(current);
        // Page 3 fills dot 2, centred at x 40. Pages 0 and 10 have no dot, so none may be filled.
        pager.setCurrentPage(current);
        const QImage image = renderWidget(pager, pager.size());
        int filled = 0;
        for (int k = 0; k < 9; ++k) {
            const QColor c = probe(image, centre(k));
            if (c.alpha() > 0) {
                ++filled;
                EXPECT_EQ(k + 1, current);
                expectColorNear(c, fill, 3);
            }
            // Every dot has its ring.
            EXPECT_GT(probe(image, centre(k) + QPointF(2.7, 0)).alpha(), 0) << k;
        }
        EXPECT_EQ(filled, current == 3 ? 1 : 0);
        // x 10 and x 110 are where dots for the first and last page would be, one step of 10
        // outside the row on either side.
        EXPECT_EQ(probe(image, QPointF(10, 4)).alpha(), 0) << "nothing left of the row";
        EXPECT_EQ(probe(image, QPointF(110, 4)).alpha(), 0) << "nothing right of the row";
    }

    // The row reaches from x 17 to 103 and from y 1 to 7, with the edges counted in: 17 hits page
    // 1 and 103 page 9, while 16 and 104 miss. At x 60 the hit is dot 4, which is page 5.
    const struct {
        QPointF at;
        std::optional<int64_t> page;
    } hits[] = {{{17, 4}, 1}, {{19, 4}, 1}, {{60, 4}, 5}, {{103, 4}, 9}, {{102, 4}, 9},  {{16, 4}, std::nullopt},
                {{104, 4}, std::nullopt}, {{60, 1}, 5}, {{60, 7}, 5}, {{60, 0}, std::nullopt}, {{60, 8}, std::nullopt}};
    for (const auto& hit : hits) {
        SCOPED_TRACE(testing::Message() << hit.at.x() << "," << hit.at.y());
        EXPECT_EQ(pager.pageAt(hit.at), hit.page);
    }

    // Setters redraw even with the current value.
    pager.show();
    settle();
    // Counting starts once the first paint is over, so the paints counted come from the setter.
    PaintCounter counter;
    pager.installEventFilter(&counter);
    pager.setCurrentPage(pager.currentPage());
    settle();
    EXPECT_GT(counter.paints, 0);
    pager.removeEventFilter(&counter);
}

TEST_F(TWKTourTest, PagerClickSetsTheStep) {
    showConsoleAt(QPoint(200, 220));
    go(1, 3);
    TWKTourPager* pager = tour().activeContentVC()->pager();
    ASSERT_NE(pager, nullptr);
    // The row is centred in the pager, so its middle is the fifth of nine dots, page 5.
    const QPointF middle(pager->width() / 2.0, 4);
    EXPECT_EQ(pager->pageAt(middle), 5);
    std::vector<int64_t> pages;
    // Held in an optional so that it can be dropped before the second post, whose null object
    // would fail the check in this callback.
    std::optional<platform::Token> observer = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(kTWKTourPagerClickedNotification), nullptr, nullptr, [&](const platform::Notification& n) {
            EXPECT_EQ(n.object, static_cast<const void*>(pager));
            pages.push_back(n.userInfo.value("page").get<int64_t>());
        });
    press(pager, middle);
    release(pager, middle);
    // The page arrives during the click itself, so it is checked before settle(); the step is read
    // afterwards.
    EXPECT_EQ(pages, std::vector<int64_t>{5});
    settle();
    EXPECT_EQ(tour().step(), 5);
    EXPECT_EQ(stepIdentifier(), "tour-5");
    // The pager is fetched anew because the step change replaced the view that held the clicked
    // one.
    EXPECT_EQ(tour().activeContentVC()->pager()->currentPage(), 5);

    // A notification without a page is ignored.
    observer.reset();
    platform::NotificationCenter::defaultCenter().post(kTWKTourPagerClickedNotification, nullptr);
    settle();
    EXPECT_EQ(tour().step(), 5);
}

// Drawing

TEST_F(TWKTourTest, BackgroundDrawing) {
    TWKTourBGView view;
    view.resize(200, 120);
    // The top arrow takes space above the body, so the body's upper corners are probed near y 11.5
    // and not at the view's edge.
    view.setBgArrows(1);
    TWKGraphics* graphics = TWKGraphics::sharedGraphics();
    const QImage image = renderWidget(view, view.size());
    // The apex of the top arrow at the top centre.
    EXPECT_GT(probe(image, QPointF(100, 2.5)).alpha(), 0);
    // The gradient: the first colour at the bottom, the second at the top of the body.
    expectColorNear(probe(image, QPointF(100, 116)), graphics->platformColorNamed("onboarding-bg-grad-0"), 3, "bottom");
    expectColorNear(probe(image, QPointF(100, 14)), graphics->platformColorNamed("onboarding-bg-grad-1"), 3, "top");
    // Outside the rounded body and beside the arrow: clear.
    for (const QPointF p : {QPointF(0.5, 11.5), QPointF(199.5, 11.5), QPointF(0.5, 119.5), QPointF(199.5, 119.5),
                            QPointF(80, 4)}) {
        EXPECT_EQ(probe(image, p).alpha(), 0) << p.x() << "," << p.y();
    }

    view.show();
    settle();
    // Installed after the first paint has settled, so the zero below speaks for the setter alone.
    PaintCounter counter;
    view.installEventFilter(&counter);
    view.setBgArrows(1);
    settle();
    EXPECT_EQ(counter.paints, 0) << "the same arrows draw nothing";
    view.setBgArrows(8);
    settle();
    EXPECT_GT(counter.paints, 0);
    view.removeEventFilter(&counter);
}

// From the welcome screen

TEST_F(TWKTourTest, OnboardingHandOff) {
    // This pointer owns the onboarding window's controller and keeps it alive to the end of the
    // test; the two casts below only borrow from it.
    std::unique_ptr<QObject> object = ui::Storyboard::open("Onboarding")->instantiateInitialController();
    auto* wc = dynamic_cast<ui::WindowController*>(object.get());
    ASSERT_NE(wc, nullptr);
    auto* onboarding = dynamic_cast<TWKOnboardingVC*>(wc->contentViewController());
    ASSERT_NE(onboarding, nullptr);
    // consoleWC() does not create a console, so this shows that the hand-off is what makes one.
    EXPECT_EQ(delegate().consoleWC(), nullptr);
    delegate().clearOps();
    onboarding->takeTour(1);
    EXPECT_EQ(stepIdentifier(), "tour-0");
    EXPECT_EQ(delegate().count("finishOnboarding"), 1u);
    EXPECT_TRUE(tour().shown());
    // Closing the onboarding window comes later than starting the tour, so the test pumps until it
    // was asked for and the delegate has finished awakening.
    EXPECT_TRUE(pumpUntil([&] { return delegate().count("closeOnboarding") > 0 && !delegate().isAwakening(); }));
    EXPECT_EQ(delegate().count("closeOnboarding"), 1u);
    TWKAppConsoleController* made = delegate().consoleWC();
    ASSERT_NE(made, nullptr);
    // The lazy getter must return the console already made; a second one would leave the bubble
    // tied to the wrong window.
    EXPECT_EQ(delegate().consoleWCLazy(), made) << "one console";
    EXPECT_EQ(bubble()->windowHandle()->transientParent(), made->window()->windowHandle());
    settle();
    tour().hide();
    settle();
}

}  // namespace

#include "tour_test.moc"
