// The onboarding window: its screens, how onboarding ends, the window itself, the console-styled
// button, and the sign-up, look-up and try-again exchanges with the service double.
#include <gtest/gtest.h>

#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QToolButton>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "QVAlert.hpp"
#include "Render.hpp"
#include "app/onboarding/TWKMediaTiming.hpp"
#include "app/support/TWKBeep.hpp"
#include "app/tour/TWKTour.hpp"
#include "console/TWKConsoleCells.hpp"
#include "console/TWKMultiStatusView.hpp"
#include "onboarding_support.hpp"
#include "ui/Text.hpp"

namespace {

using TWKOnboardingTest = twk::test::OnboardingTest;
using twk::test::RecordingDelegate;
using twk::test::serviceDouble;
namespace service = twk::service;

// QDesktopServices calls a URL handler by the name of its slot, so the recorder has to be a
// QObject with a real slot; the moc include at the end of the file supplies the meta-object for
// it.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

// A missing label gives an empty string, so the test reports a mismatch instead of crashing.
QString text(const QLabel* label) { return label != nullptr ? label->text() : QString(); }
// Asks for the widget's own hidden flag, not isVisible(), which would be false for every widget
// while the window itself has not been shown. A widget on a page that is not current can therefore
// still count as shown if nothing hid it directly.
bool shown(const QWidget* widget) { return widget != nullptr && !widget->isHidden(); }

// Screens

TEST_F(TWKOnboardingTest, ScreenTable) {
    sharedDelegate();
    TWKOnboardingVC& c = vc();
    int pairs = 0;
    int priors = 0;
    // With Prior each change is announced twice, once before and once after, and the two are
    // counted apart. A screen change must raise both counters by one, and setting the screen it
    // already has must raise neither.
    platform::Token token =
        static_cast<platform::Observable&>(c).addObserver("shownScreen", platform::kvo::Prior | platform::kvo::New, "",
                                                          [&](const platform::KeyValueChange& change) {
                                                              EXPECT_TRUE(platform::dispatch::isMainThread());
                                                              if (change.isPrior) {
                                                                  ++priors;
                                                              } else {
                                                                  ++pairs;
                                                              }
                                                          });
    struct Row {
        const char* name;
        std::function<void()> op;
        int32_t screen;
        const char* page;
        QString loading;
        bool icon;
        bool statusButtons;
        int spinner;
        int pairs;
    };
    auto* letter = part("img_sentemail_letter");
    // Read before any screen is shown, so that it is the letter's place in the layout and not a
    // point on its animated way.
    const int restingX = letter->x();
    // The rows run in order on one controller, so each expectation includes what earlier screens
    // left behind. The chooser sets neither text nor buttons, so "Couldn’t contact server" stays
    // in the label until "checking again" replaces it. "chooser again" finds screen 4 already
    // shown and expects 0 notifications. Moving a row changes what the rows after it should
    // expect.
    const std::vector<Row> rows = {
        {"checking", [&] { c.gotoUpdatingAccount(); }, 1, "loading", "Checking account…", true, false, 1, 1},
        {"all set", [&] { c.gotoAllSet(); }, 2, "loading", "All set!", true, false, 2, 1},
        {"couldn't contact", [&] { c.gotoCouldntContactServer(); }, 3, "loading", "Couldn’t contact server", true, true, 3, 1},
        {"chooser keeps text and buttons", [&] { c.gotoRegistration(); }, 4, "registration", "Couldn’t contact server", true, true, 0, 1},
        {"chooser again", [&] { c.gotoRegistration(); }, 4, "registration", "Couldn’t contact server", true, true, 0, 0},
        {"welcome", [&] { c.gotoWelcome(); }, 6, "welcome", "Couldn’t contact server", false, true, 0, 1},
        {"new account", [&] { c.createAccount(); }, 7, "newaccount", "Couldn’t contact server", false, true, 0, 1},
        {"back", [&] { c.cancelCreateAccount(); }, 4, "registration", "Couldn’t contact server", true, true, 0, 1},
        {"look up", [&] { c.gotoLookupAccount(); }, 8, "lookupaccount", "Couldn’t contact server", false, true, 0, 1},
        {"sent, still", [&] { c.gotoSentEmailAnimate(false); }, 9, "sentemail", "Couldn’t contact server", false, true, 0, 1},
        {"checking again", [&] { c.gotoUpdatingAccount(); }, 1, "loading", "Checking account…", true, false, 1, 1},
        {"sent keeps the glyph", [&] { c.gotoSentEmailAnimate(true); }, 9, "sentemail", "Checking account…", false, false, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The counters restart here so that they hold only what this row's operation announces.
        pairs = 0;
        priors = 0;
        row.op();
        EXPECT_EQ(c.shownScreen(), row.screen);
        // The screen is read through its accessor and by key, and the page by identifier and from
        // the stacked widget, so a screen number that changes without its page, or the reverse, is
        // caught.
        EXPECT_EQ(std::any_cast<int32_t>(c.valueForKey("shownScreen")), row.screen);
        EXPECT_EQ(c.selectedPageIdentifier().toStdString(), row.page);
        EXPECT_EQ(part<QStackedWidget>("tabView")->currentWidget()->objectName().toStdString(), row.page);
        EXPECT_EQ(text(part<QLabel>("label_loading")), row.loading);
        EXPECT_EQ(shown(part("iconView")), row.icon);
        EXPECT_EQ(shown(part("btn_tryAgain")), row.statusButtons);
        EXPECT_EQ(shown(part("btn_quitTarnwick")), row.statusButtons);
        EXPECT_EQ(part<TWKMultiStatusView>("spinner_loading")->state(), row.spinner);
        EXPECT_EQ(pairs, row.pairs);
        EXPECT_EQ(priors, row.pairs);
        // Two rows reach screen 9, and the spinner column tells them apart. The still one follows
        // the look-up form with spinner 0 and expects restingX - 0; the animated one follows
        // "checking again" with spinner 1 and expects restingX - 400. No time passes in between,
        // so the animation is seen at its start.
        if (row.screen == 9) {
            // Without animation the letter rests; with it, it starts 400 to the left.
            EXPECT_EQ(letter->x(), restingX - (row.spinner == 1 ? 400 : 0));
        }
    }
}

// How onboarding ends

TEST_F(TWKOnboardingTest, CloseButtonAndQuit) {
    // Each row is a full launch followed by one click. The stored state and the account decide
    // which application state the launch reaches, and page and quitButton decide what is clicked.
    // The last three fields count the delegate calls that the click should cause.
    struct Row {
        const char* name;
        const char* page;
        int64_t onboardingState;  // stored before the launch
        bool account;
        int32_t appState;
        bool quitButton;
        size_t finishes;
        size_t closes;
        size_t terminations;
    };
    const Row rows[] = {
        {"welcome ends onboarding", "welcome", 0, false, TWKAppStateOnboarding, false, 1, 0, 0},
        {"chooser while running closes", "registration", 2, true, TWKAppStateRunning, false, 0, 1, 0},
        {"chooser while onboarding quits", "registration", 0, false, TWKAppStateOnboarding, false, 0, 0, 1},
        {"quit button", "loading", 0, false, TWKAppStateOnboarding, true, 0, 0, 1},
    };
    // The framework has already run SetUp for the first row. Later rows need a fresh fixture of
    // their own, because each row ends with TearDown.
    bool first = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!first) SetUp();
        first = false;
        ASSERT_TRUE(startHelper());
        if (row.account) makeAccount();
        platform::Defaults::standard().setInteger(kTWKStateOnboardingState, row.onboardingState);
        RecordingDelegate& d = sharedDelegate();
        launch();
        // Blocks that the launch put on the main queue have to run before the application state is
        // read.
        platform::dispatch::drainMain();
        ASSERT_EQ(d.appState(), row.appState);
        // A running application reaches the helper first.
        if (row.account) {
            ASSERT_TRUE(pumpUntil([&] { return d.centerAwakened() && !d.isAwakening(); }));
        }
        // The launch itself makes delegate calls; they are dropped so that the counts below belong
        // to the click alone.
        d.clearOps();
        TWKOnboardingVC& c = vc();
        if (std::string(row.page) == "welcome") c.gotoWelcome();
        if (std::string(row.page) == "registration") c.gotoRegistration();
        if (std::string(row.page) == "loading") c.gotoCouldntContactServer();
        // Puts the stored state back to 0 after the launch and the page change, so that a 2 found
        // after the click was written by the click. The row that began with 2 keeps it.
        if (row.onboardingState != 2) platform::Defaults::standard().setInteger(kTWKStateOnboardingState, 0);
        if (row.quitButton) {
            part<QPushButton>("btn_quitTarnwick")->click();
        } else {
            part<QToolButton>("closeButton")->click();
        }
        EXPECT_EQ(d.count("finishOnboarding"), row.finishes);
        // Finishing and terminating are counted exactly, closing only as happened or not. In the
        // welcome row it must not have happened yet: there the window closes later, and the wait
        // further down looks for exactly one close.
        EXPECT_EQ(d.count("closeOnboarding") > 0, row.closes > 0);
        EXPECT_EQ(d.count("terminate:User"), row.terminations);
        // A state of 2 has two sources: the click finished onboarding, as in the welcome row (0
        // becomes 2), or it was stored before the launch, as in the running row. In the two
        // quitting rows it has to stay 0.
        EXPECT_EQ(platform::Defaults::standard().integerForKey(kTWKStateOnboardingState) == 2,
                  row.finishes > 0 || row.onboardingState == 2);
        if (row.finishes > 0) {
            // Onboarding ends: the state moves on and the window closes once the helper is reached.
            EXPECT_TRUE(pumpUntil([&] { return d.count("closeOnboarding") == 1; }));
        }
        // The delegate must be done awakening before TearDown removes what it works with,
        // otherwise work from this row could run on into the next.
        EXPECT_TRUE(pumpUntil([&] { return !d.isAwakening(); }));
        settle();
        TearDown();
    }
    // The loop has torn the last row down, and the framework will call TearDown once more after
    // the body, so it is given a fixture to take down.
    SetUp();
}

// The delegate's way to the screens, with and without the storyboard.
class TWKOnboardingRegistrationTest : public twk::test::AppTest {};

// Uses the plain application fixture, which registers no onboarding scenes, so that the case
// without the storyboard can be seen first. The qualified calls run TWKMAppDelegate's own function
// even where RecordingDelegate overrides it.
TEST_F(TWKOnboardingRegistrationTest, DelegateFindsTheScreensOnceRegistered) {
    RecordingDelegate& before = makeDelegate();
    EXPECT_EQ(before.TWKMAppDelegate::onboardingScreens(), nullptr);
    registerOnboardingScenes();
    // A second delegate is made after the registration, so the answer does not depend on anything
    // the first one kept from its failed search.
    RecordingDelegate& d = makeDelegate();
    TWKOnboardingScreens* screens = d.TWKMAppDelegate::onboardingScreens();
    ASSERT_NE(screens, nullptr);
    auto* controller = dynamic_cast<TWKOnboardingVC*>(screens);
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(d.onboardingWC()->contentViewController(), controller);
    EXPECT_EQ(d.onboardingWC()->windowFrameAutosaveName(), "tarnwick-onboarding");
    // Asking again must give the same object: the delegate keeps its controller and does not build
    // a second window.
    EXPECT_EQ(d.TWKMAppDelegate::onboardingScreens(), screens);
    // The state code reaches this controller.
    screens->gotoAllSet();
    EXPECT_EQ(controller->shownScreen(), 2);
}

TEST_F(TWKOnboardingTest, TakeTour) {
    ASSERT_TRUE(startHelper());
    RecordingDelegate& d = sharedDelegate();
    TWKTour& tour = TWKTour::sharedTour();
    // Tags 1 and 2 pass through as the kind of tour; 7 stands for a tag that is not known and must
    // end as kind 0.
    const struct {
        int tag;
        int32_t kind;
    } rows[] = {{1, 1}, {2, 2}, {7, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tag);
        // Starts from values that no row expects, so the kind and the step 0 checked below must
        // have been set by takeTour. The show count is compared with its value before the call,
        // since the shared tour lives on from row to row.
        tour.setTourKind(-1);
        tour.setStep(5);
        const int shows = tour.showCount();
        d.clearOps();
        vc().takeTour(row.tag);
        EXPECT_EQ(tour.tourKind(), row.kind);
        EXPECT_EQ(tour.step(), 0);
        EXPECT_EQ(tour.showCount(), shows + 1);
        EXPECT_EQ(d.count("finishOnboarding"), 1u);
        // Straight after the call no onboarding state is stored at all; this is checked before the
        // main loop runs again.
        EXPECT_TRUE(platform::Defaults::standard().objectForKey(kTWKStateOnboardingState).is_null());
        // Lets this row's finish run through to the closing of the window, so that its late calls
        // do not fall into the next row's counts.
        pumpUntil([&] { return d.count("closeOnboarding") > 0 && !d.isAwakening(); });
    }
    // The welcome screen's buttons carry the tags.
    tour.setTourKind(-1);
    part<QPushButton>("btn_whatsNew")->click();
    EXPECT_EQ(tour.tourKind(), 2);
    part<QPushButton>("btn_tour")->click();
    EXPECT_EQ(tour.tourKind(), 1);
    settle();
}

// The window

TEST_F(TWKOnboardingTest, WindowIsFramelessTranslucentAndDraggable) {
    RecordingDelegate& d = sharedDelegate();
    {
        // Asks for a title bar and its buttons on purpose: the constructor has to remove them and
        // become frameless whatever flags the storyboard or a caller passes.
        auto titled = std::make_unique<TWKOnboardingWindow>(
            nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
        EXPECT_TRUE(titled->windowFlags().testFlag(Qt::FramelessWindowHint));
        EXPECT_FALSE(titled->windowFlags().testFlag(Qt::WindowTitleHint));
        EXPECT_TRUE(titled->testAttribute(Qt::WA_TranslucentBackground));
        EXPECT_TRUE(titled->testAttribute(Qt::WA_NoSystemBackground));
        EXPECT_FALSE(titled->hasShadow());
        EXPECT_EQ(titled->size(), QSize(620, 440));
        EXPECT_NE(titled->focusPolicy(), Qt::NoFocus);
        // The window has not been shown, yet onboarding counts as under way. The delegate's answer
        // follows the life of the window object, not its visibility, and turns false when this
        // block destroys it.
        EXPECT_TRUE(d.isOnboarding());
    }
    EXPECT_FALSE(d.isOnboarding());

    TWKOnboardingWindow& w = window();
    vc().gotoWelcome();
    w.move(100, 100);
    w.show();
    settle();
    // Taken after the show has settled, so the drag is measured from where the window really came
    // to rest.
    const QPoint start = w.pos();
    QWidget* bg = part("bgView");
    twk::test::press(bg, QPointF(300, 240));
    twk::test::drag(bg, QPointF(330, 260));
    twk::test::release(bg, QPointF(330, 260));
    // The window moves by the distance the pointer went: from (300, 240) to (330, 260) is (30,
    // 20).
    EXPECT_EQ(w.pos(), start + QPoint(30, 20));

    // A drag that starts on a button moves nothing.
    const QPoint moved = w.pos();
    auto* startButton = part<QPushButton>("btn_startTarnwick");
    twk::test::press(startButton, QPointF(10, 10));
    twk::test::drag(startButton, QPointF(40, 30));
    // Released far outside the button, because a release over it would be a click and start what
    // the button does.
    twk::test::release(startButton, QPointF(-200, -200));
    EXPECT_EQ(w.pos(), moved);

    // Every button of every page takes the clicks at its centre (nothing shown above it catches them).
    vc().gotoCouldntContactServer();
    for (const char* name : {"btn_startTarnwick", "btn_tour", "btn_whatsNew", "btn_newUser", "btn_usedBefore",
                             "btn_tryAgain", "btn_quitTarnwick", "btn_createAccount_create", "btn_lookupAccount_lookUp"}) {
        auto* button = part<QPushButton>(name);
        auto* tabs = part<QStackedWidget>("tabView");
        QWidget* page = button->parentWidget();
        // Turns the page directly and not through the controller, so that each button can be
        // tested without running the actions of its screen. childAt() looks only at the page's own
        // descendants, and needs the button to be a direct child for the geometry to be in the
        // page's coordinates.
        tabs->setCurrentWidget(page);
        EXPECT_EQ(page->childAt(button->geometry().center()), button) << name;
    }
    // Brings page and controller back together after the loop turned pages behind the controller's
    // back.
    vc().gotoWelcome();

    auto* close = part<QToolButton>("closeButton");
    EXPECT_EQ(close->parentWidget(), bg);
    EXPECT_EQ(close->geometry().topLeft(), QPoint(18, 18));
    EXPECT_EQ(close->size(), QSize(14, 14));
    twk::test::expectPlainTextLabels(&w);

    // Closing hides the window, which stays for the next showing.
    w.close();
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(d.isOnboarding());
}

TEST_F(TWKOnboardingTest, ConsoleButtonOnboardingLook) {
    TWKConsoleButton button(QStringLiteral("Start"));
    button.resize(160, 32);
    button.setConsoleCellStyle(2);
    EXPECT_EQ(button.consoleCellStyle(), 2);
    // The style set on the button must also be read through the interface, which is how code that
    // knows only TWKConsoleCellStyleable sees it.
    TWKConsoleCellStyleable& styleable = button;
    EXPECT_EQ(styleable.consoleCellStyle(), 2);

    const QImage up = twk::test::renderWidget(button, QSize(160, 32));
    // The point lies at the left edge, halfway up: clear of the rounded corners and of the title,
    // so only the fill colour is there. The alpha 0xcc is 204 of 255.
    twk::test::expectColorNear(twk::test::probe(up, QPointF(8, 16)), QColor(0xff, 0xff, 0xff, 0xcc), 3, "fill");
    // Radius 8: the corner pixels are outside, a pixel 4 in is inside.
    EXPECT_LT(twk::test::probe(up, QPointF(1, 1)).alpha(), 40);
    EXPECT_LT(twk::test::probe(up, QPointF(158, 30)).alpha(), 40);
    EXPECT_GT(twk::test::probe(up, QPointF(4, 4)).alpha(), 150);
    // The title in "label" near the middle.
    EXPECT_GT(twk::test::countPixels(up.copy(50, 4, 60, 24),
                                     [](QColor c) { return c.alpha() > 200 && c.red() < 100; }),
              0);

    // Sets the pressed look without a mouse press, so no click follows. The white fill gives way
    // to black at an alpha of 26.
    button.setDown(true);
    const QImage down = twk::test::renderWidget(button, QSize(160, 32));
    twk::test::expectColorNear(twk::test::probe(down, QPointF(8, 16)), QColor(0, 0, 0, 0x1a), 3, "pressed fill");
}

// Sign-up form

TEST_F(TWKOnboardingTest, CountryPopUp) {
    auto* popup = part<QComboBox>("popup_createAccount_country");
    // No country is chosen at first, and the form must not pass one off as the user's choice: the
    // index is -1 and there is no code.
    EXPECT_EQ(popup->currentIndex(), -1);
    EXPECT_TRUE(popup->currentData().isNull());
    const std::vector<QString> firstGroup = {"Canada", "France", "Germany", "Italy", "Japan", "Russian Federation",
                                             "United Kingdom", "United States"};
    ASSERT_GT(popup->count(), 100);
    for (size_t i = 0; i < firstGroup.size(); ++i) EXPECT_EQ(popup->itemText(static_cast<int>(i)), firstGroup[i]);
    // Qt marks a combo box separator with this description. It takes up index 8, right after the
    // eight countries of the first group, and has no code, so the loop below skips it.
    EXPECT_EQ(popup->itemData(8, Qt::AccessibleDescriptionRole).toString(), QStringLiteral("separator"));
    std::set<std::string> codes;
    std::string previous;
    for (int i = 0; i < popup->count(); ++i) {
        if (i == 8) continue;
        const std::string code = popup->itemData(i).toString().toStdString();
        const std::string name = popup->itemText(i).toStdString();
        EXPECT_EQ(code.size(), 2u) << name;
        // The length is tested again before the characters are read, since the expectation above
        // does not stop the test on a short code.
        EXPECT_TRUE(code.size() == 2 && std::islower(static_cast<unsigned char>(code[0])) &&
                    std::islower(static_cast<unsigned char>(code[1])))
            << code;
        codes.insert(code);
        // The long list starts at index 9, which only fills previous; the comparisons begin at 10.
        // The first group has an order of its own and is left out. The comparison is strict, so a
        // name that occurs twice in the long list fails as well.
        if (i > 9) {
            EXPECT_LT(previous, name);  // byte order
        }
        if (i >= 9) previous = name;
    }
    for (const char* leftOut : {"ir", "kp", "sy", "sd", "cu"}) EXPECT_EQ(codes.count(leftOut), 0u) << leftOut;
    EXPECT_EQ(codes.count("gb"), 1u);
}

// Finds the sign-up page's controls by name at each call and holds no widget pointers. The casts
// are not checked at run time, so each name has to belong to a widget of the type its accessor
// returns.
class SignUpForm {
public:
    explicit SignUpForm(twk::test::OnboardingTest* test, TWKOnboardingVC& c, std::function<QWidget*(const char*)> part)
        : c_(c), part_(std::move(part)) {
        (void)test;
    }
    QLineEdit* email() { return static_cast<QLineEdit*>(part_("field_createAccount_email")); }
    QLineEdit* first() { return static_cast<QLineEdit*>(part_("field_createAccount_first")); }
    QLineEdit* last() { return static_cast<QLineEdit*>(part_("field_createAccount_last")); }
    QComboBox* country() { return static_cast<QComboBox*>(part_("popup_createAccount_country")); }
    QCheckBox* accept() { return static_cast<QCheckBox*>(part_("btn_createAccount_accept")); }
    QPushButton* create() { return static_cast<QPushButton*>(part_("btn_createAccount_create")); }
    QPushButton* lookUp() { return static_cast<QPushButton*>(part_("btn_createAccount_lookUp")); }
    QLabel* error() { return static_cast<QLabel*>(part_("field_createAccount_error")); }
    TWKMultiStatusView* glyph() { return static_cast<TWKMultiStatusView*>(part_("spinner_createAccount")); }

    // Types into a field as the user would (the edit signal runs).
    static void type(QLineEdit* field, const QString& text) {
        // QLineEdit sends textEdited only for changes made by the user, not for setText(). Without
        // the signal sent by hand the form would not validate.
        field->setText(text);
        emit field->textEdited(text);
    }
    void fill(const QString& address, const QString& firstName, const QString& lastName, bool accepted,
              const char* code) {
        type(email(), address);
        type(first(), firstName);
        type(last(), lastName);
        accept()->setChecked(accepted);
        // The code is looked up in the item data, not in the visible name. A null code clears the
        // choice, just as a code that is not in the list would, because findData() then gives -1.
        country()->setCurrentIndex(code != nullptr ? country()->findData(QString::fromLatin1(code)) : -1);
    }
    bool inputsEnabled() {
        return email()->isEnabled() && first()->isEnabled() && last()->isEnabled() && country()->isEnabled() &&
               accept()->isEnabled();
    }
    // Not the opposite of inputsEnabled(): when some controls are on and others off, both are
    // false. Each check therefore proves something about all five controls.
    bool inputsDisabled() {
        return !email()->isEnabled() && !first()->isEnabled() && !last()->isEnabled() && !country()->isEnabled() &&
               !accept()->isEnabled();
    }

private:
    TWKOnboardingVC& c_;
    std::function<QWidget*(const char*)> part_;
};

TEST_F(TWKOnboardingTest, SignUpValidation) {
    TWKOnboardingVC& c = vc();
    c.gotoCreateAccount();
    SignUpForm form(this, c, [this](const char* name) { return part(name); });
    struct Row {
        const char* email;
        const char* first;
        const char* last;
        bool accepted;
        const char* country;
        bool enabled;
    };
    const Row rows[] = {
        {"  A.B@Example.COM \n", "Ann", "Bee", true, "fr", true},
        {"a@b.c", "Ann", "Bee", true, "fr", false},
        {"a@b.co", "Ann", "Bee", true, "fr", true},
        {"@b.co", "Ann", "Bee", true, "fr", false},
        {"a@b..co", "Ann", "Bee", true, "fr", false},
        {"a@b.co", "   ", "Bee", true, "fr", false},
        {"a@b.co", "Ann", " \t", true, "fr", false},
        {"a@b.co", "Ann", "Bee", false, "fr", false},
        {"a@b.co", "Ann", "Bee", true, nullptr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.email) + "/" + row.first + "/" + row.last);
        form.fill(row.email, row.first, row.last, row.accepted, row.country);
        // The error text and the look-up button go at every edit.
        form.error()->show();
        form.lookUp()->show();
        // The error and the look-up button were made visible just above; typing the same text
        // again must hide them, which shows that the edit itself does it and not a change of
        // content.
        SignUpForm::type(form.email(), form.email()->text());
        EXPECT_EQ(form.create()->isEnabled(), row.enabled);
        EXPECT_FALSE(shown(form.error()));
        EXPECT_FALSE(shown(form.lookUp()));
    }
    // The check box and the pop-up validate too.
    form.fill("a@b.co", "Ann", "Bee", true, "fr");
    EXPECT_TRUE(form.create()->isEnabled());
    // No text is edited in the steps that follow, so the button can change only if the check box
    // and the pop-up start the validation themselves.
    form.accept()->setChecked(false);
    EXPECT_FALSE(form.create()->isEnabled());
    form.accept()->setChecked(true);
    EXPECT_TRUE(form.create()->isEnabled());
    form.error()->show();
    form.country()->setCurrentIndex(-1);
    EXPECT_FALSE(form.create()->isEnabled());
    EXPECT_FALSE(shown(form.error()));
}

TEST_F(TWKOnboardingTest, UserAgreementOpensTheMakersPage) {
    UrlRecorder urls;
    // Takes over https links for this test, so the click is recorded and no browser opens.
    QDesktopServices::setUrlHandler("https", &urls, "open");
    auto* agreement = part<QPushButton>("btn_createAccount_agreement");
    agreement->click();
    // Removed before the first assertion: a failing ASSERT leaves the test at once, and the
    // handler would then still point to the local recorder.
    QDesktopServices::unsetUrlHandler("https");
    ASSERT_EQ(urls.urls.size(), 1u);
    EXPECT_TRUE(urls.urls[0].toString().endsWith("/tarnwick/user-agreement")) << urls.urls[0].toString().toStdString();
}

TEST_F(TWKOnboardingTest, SignUpAgainstTheService) {
    // Gives the service double a real account, so the "known address" row gets its answer from the
    // double's own logic and not from a prepared fault.
    serviceDouble().createAccount("known@example.org");
    struct Row {
        const char* name;
        const char* email;
        std::optional<service::Fault> fault;
        int glyph;
        std::string message;  // empty: none; "Error: " alone: any general error
        bool lookUpOffered;
        bool success;
    };
    service::Fault exists;
    exists.endpoint = "create-account";
    exists.jsonBody = service::Json{{"disposition", 2}};
    // Copied from the first fault to keep its endpoint; only the body of the answer differs.
    service::Fault limited = exists;
    limited.jsonBody = service::Json{{"disposition", 4}};
    service::Fault errors = exists;
    errors.jsonBody = service::Json{{"errors", {"bad"}}};
    service::Fault dropped;
    dropped.endpoint = "create-account";
    dropped.drop = true;
    dropped.count = 0;
    // An existing account shows up in two ways. For the known address the confirmation is sent
    // again and no look-up is offered; with disposition 2 the form offers the look-up. Rate
    // limiting shares glyph 4 with these two, while service errors and a dropped connection give
    // glyph 3.
    const std::vector<Row> rows = {
        {"new address", "  New.User@Example.COM \n", std::nullopt, 2, "", false, true},
        {"known address", "known@example.org", std::nullopt, 4,
         "An account with this email already exists. We sent its confirmation email again.", false, false},
        {"exists", "other@example.org", exists, 4, "An account with this email already exists.", true, false},
        {"rate limited", "other@example.org", limited, 4, "Rate limited. Please wait a minute and try again.", false, false},
        {"service errors", "other@example.org", errors, 3, "Error: com.dovrekzo.Tarnwick 20082 pq_error: [\"bad\"]", false, false},
        {"dropped", "other@example.org", dropped, 3, "Error: ", false, false},
    };
    TWKOnboardingVC& c = vc();
    std::vector<bool> glyphThreads;
    // The observer only collects here; the threads are checked after all rows, where one look
    // covers every change of this glyph.
    c.setGlyphObserver([&](const TWKMultiStatusView* view, int, bool onMain) {
        if (view != nullptr && view->objectName() == "spinner_createAccount") glyphThreads.push_back(onMain);
    });
    SignUpForm form(this, c, [this](const char* name) { return part(name); });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Brings the form back for each row, also after the successful one, which has gone on to
        // screen 9.
        c.gotoCreateAccount();
        serviceDouble().clearRequests();
        // Old faults are cleared before the new one is added, so a row without a fault reaches the
        // double's normal behaviour.
        serviceDouble().clearFaults();
        if (row.fault) serviceDouble().addFault(*row.fault);
        form.fill(row.email, "Ann", "Bee", true, "fr");
        ASSERT_TRUE(form.create()->isEnabled());
        form.create()->click();
        // Checked before the main loop runs: the spinner and the locked inputs must come with the
        // click itself, so that a second click cannot send the form twice.
        EXPECT_EQ(form.glyph()->state(), TWKMultiStatusStateSpinner);
        EXPECT_TRUE(form.inputsDisabled());
        EXPECT_FALSE(shown(form.create()));
        ASSERT_TRUE(pumpUntil([&] { return form.glyph()->state() != TWKMultiStatusStateSpinner; }));
        EXPECT_EQ(form.glyph()->state(), row.glyph);
        EXPECT_FALSE(shown(form.error()));
        // The test moves the clock itself. After the answer, 0.99 shows no message yet and 1.01
        // shows it; by 2.01 the glyph is gone but the inputs are still locked; by 2.51 the inputs
        // are back and a success has moved on to screen 9.
        time().advance(0.99);
        EXPECT_FALSE(shown(form.error()));
        time().advance(0.02);
        EXPECT_EQ(shown(form.error()), !row.message.empty());
        // The text for a dropped connection depends on the network error, so only its beginning is
        // compared. The "service errors" message begins the same way but is longer, so it goes to
        // the exact comparison.
        if (row.message == "Error: ") {
            EXPECT_TRUE(form.error()->text().startsWith("Error: ")) << form.error()->text().toStdString();
        } else if (!row.message.empty()) {
            EXPECT_EQ(form.error()->text().toStdString(), row.message);
        }
        EXPECT_EQ(shown(form.lookUp()), row.lookUpOffered);
        EXPECT_EQ(form.glyph()->state(), row.glyph);
        EXPECT_TRUE(form.inputsDisabled());
        time().advance(1.0);
        EXPECT_EQ(form.glyph()->state(), TWKMultiStatusStateNone);
        EXPECT_TRUE(form.inputsDisabled());
        EXPECT_FALSE(shown(form.create()));
        EXPECT_EQ(c.shownScreen(), 7);
        time().advance(0.5);
        EXPECT_TRUE(form.inputsEnabled());
        EXPECT_TRUE(shown(form.create()));
        EXPECT_EQ(c.shownScreen(), row.success ? 9 : 7);
        if (row.success) {
            EXPECT_EQ(text(part<QLabel>("label_sentemail_msg")).toStdString(),
                      "We sent an email to new.user@example.com. Open it and follow the link inside to finish "
                      "setting up Tarnwick.");
            const auto requests = serviceDouble().requestsTo("create-account");
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].json.value("email", ""), "new.user@example.com");
            EXPECT_EQ(requests[0].json.value("resend", false), true);
            EXPECT_EQ(requests[0].json.value("icc", ""), "fr");
            // The first name may come under "first" or "firstName": the inner lookup serves as the
            // default of the outer one, and the check fails if neither holds "Ann".
            EXPECT_EQ(requests[0].json.value("first", requests[0].json.value("firstName", "")), "Ann");
            bool mailed = false;
            // The outbox may also hold mail from earlier in the test, so it is searched by kind
            // and address and not by position.
            for (const auto& entry : serviceDouble().outbox()) {
                mailed = mailed || (entry.value("kind", "") == "create-account" && entry.value("to", "") == "new.user@example.com");
            }
            EXPECT_TRUE(mailed);
        }
        if (row.lookUpOffered) {
            // The look-up button carries the address over to the look-up form.
            form.lookUp()->click();
            EXPECT_EQ(c.shownScreen(), 8);
            EXPECT_EQ(part<QLineEdit>("field_lookupAccount_email")->text().toStdString(), row.email);
        }
        // Any edit hides the error.
        SignUpForm::type(form.first(), QStringLiteral("Ann"));
        EXPECT_FALSE(shown(form.error()));
        time().advance(1.0);
    }
    serviceDouble().clearFaults();
    // Without this the loop below would pass on an empty list and prove nothing about the thread.
    ASSERT_FALSE(glyphThreads.empty());
    for (bool onMain : glyphThreads) EXPECT_TRUE(onMain);
}

TEST_F(TWKOnboardingTest, SignUpWithoutTheAgreementSendsNothing) {
    TWKOnboardingVC& c = vc();
    c.gotoCreateAccount();
    SignUpForm form(this, c, [this](const char* name) { return part(name); });
    form.fill("a@b.co", "Ann", "Bee", false, "fr");
    serviceDouble().clearRequests();
    // Capture and counter are set up before the call so that they take in only what the call
    // causes.
    twk::test::EventCapture capture;
    TWKBeep::ScopedCounter beeps;
    // Called directly, because the create button is disabled while the box is not ticked and a
    // click would never get here. The method has to check the agreement for itself.
    c.createAccountGo();
    EXPECT_EQ(beeps.count(), 1);
    bool logged = false;
    for (const auto& e : capture.newEvents()) logged = logged || (e->string() == "Unexpectedly, accept was false" && e->level() == 8);
    EXPECT_TRUE(logged);
    EXPECT_EQ(form.glyph()->state(), TWKMultiStatusStateNone);
    EXPECT_TRUE(form.inputsEnabled());
    // Gives a request sent by mistake the chance to arrive before the list is found empty.
    settle();
    EXPECT_TRUE(serviceDouble().requests().empty());
}

// Look-up form

TEST_F(TWKOnboardingTest, LookUpAgainstTheService) {
    // Each row replaces the service's answer and lists what follows from it: the glyph at once,
    // the message later and, for some, a line in the log.
    struct Row {
        const char* name;
        service::Json reply;
        int glyph;  // at once
        QString message;
        std::string logged;  // an ERROR line, or empty
        bool found;
    };
    using Json = service::Json;
    // A disposition of the wrong type, here an array, is treated like a missing one. Values
    // without a meaning of their own end in numbered internal errors: 0 gives error 1 and 5 gives
    // error 2, while 3 and 7 share error 3 and differ only in the logged line.
    const std::vector<Row> rows = {
        {"no disposition", Json::object(), 1, "Couldn’t communicate with server", "", false},
        {"not a number", Json{{"disposition", Json::array({1})}}, 1, "Couldn’t communicate with server", "", false},
        {"0", Json{{"disposition", 0}}, 1, "Internal error 1", "Unknown disposition 0", false},
        {"found", Json{{"disposition", 1}}, 2, "", "", true},
        {"not found", Json{{"disposition", 2}}, 3, "Email not found", "", false},
        {"rate limited", Json{{"disposition", 4}}, 1, "Rate limited", "", false},
        {"5", Json{{"disposition", 5}}, 1, "Internal error 2", "", false},
        {"3", Json{{"disposition", 3}}, 1, "Internal error 3", "Unhandled disposition 3", false},
        {"7", Json{{"disposition", 7}}, 1, "Internal error 3", "Unhandled disposition 7", false},
    };
    TWKOnboardingVC& c = vc();
    auto* field = part<QLineEdit>("field_lookupAccount_email");
    auto* button = part<QPushButton>("btn_lookupAccount_lookUp");
    auto* error = part<QLabel>("field_lookupAccount_error");
    auto* glyph = part<TWKMultiStatusView>("spinner_lookupAccount_checking");
    // Every answer sets the glyph once, to its own state when unchanged.
    std::atomic<int> glyphSets{0};
    c.setGlyphObserver([&](const TWKMultiStatusView* view, int, bool onMain) {
        EXPECT_TRUE(onMain);
        if (view == glyph) ++glyphSets;
    });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        c.gotoLookupAccount();
        serviceDouble().clearFaults();
        serviceDouble().clearRequests();
        service::Fault fault;
        fault.endpoint = "lookup-email";
        fault.jsonBody = row.reply;
        serviceDouble().addFault(fault);
        SignUpForm::type(field, QStringLiteral(" Someone@Example.org "));
        ASSERT_TRUE(button->isEnabled());
        twk::test::EventCapture capture;
        // Zeroed right before the click, so the counts mean: 1 after the spinner is set, 2 after
        // the answer.
        glyphSets = 0;
        button->click();
        EXPECT_EQ(glyphSets.load(), 1);
        EXPECT_FALSE(button->isEnabled());
        // Unlike the sign-up form, this one leaves its field open during the request and locks
        // only the button.
        EXPECT_TRUE(field->isEnabled());
        EXPECT_EQ(glyph->state(), TWKMultiStatusStateSpinner);
        ASSERT_TRUE(pumpUntil([&] { return !serviceDouble().requestsTo("lookup-email").empty(); }));
        EXPECT_EQ(serviceDouble().requestsTo("lookup-email")[0].json.value("email", ""), "someone@example.org");
        // Waits for the second set and not for a different state, because an answer may leave the
        // glyph in the state it already had, and a wait for a change would then never end.
        ASSERT_TRUE(pumpUntil([&] { return glyphSets.load() == 2; }));
        EXPECT_EQ(glyph->state(), row.glyph);
        // Starts as true when the row expects no line, so the loop can only matter for rows that
        // do. Text and level must match on the same event.
        bool logged = row.logged.empty();
        for (const auto& e : capture.newEvents()) logged = logged || (e->string() == row.logged && e->level() == 8);
        EXPECT_TRUE(logged) << row.logged;
        // At 0.99 after the answer nothing has moved; at 1.01 a found address goes to screen 9; by
        // 1.51 the button is back, the glyph is cleared and the message is there. Here the message
        // comes after the screen step, not with it.
        time().advance(0.99);
        EXPECT_EQ(c.shownScreen(), 8);
        EXPECT_FALSE(shown(error));
        EXPECT_FALSE(button->isEnabled());
        time().advance(0.02);
        EXPECT_EQ(c.shownScreen(), row.found ? 9 : 8);
        if (row.found) {
            EXPECT_EQ(text(part<QLabel>("label_sentemail_msg")).toStdString(),
                      "We sent an email to someone@example.org. Open it and follow the link inside to finish "
                      "setting up Tarnwick.");
        }
        EXPECT_EQ(glyph->state(), row.glyph);
        time().advance(0.5);
        EXPECT_TRUE(button->isEnabled());
        EXPECT_EQ(glyph->state(), TWKMultiStatusStateNone);
        EXPECT_EQ(shown(error), !row.message.isEmpty());
        // For the found address this expects an empty text, so a message left by an earlier row
        // must have been cleared and not just hidden.
        EXPECT_EQ(error->text(), row.message);
        // The next edit hides the message.
        SignUpForm::type(field, field->text());
        EXPECT_FALSE(shown(error));
    }
    serviceDouble().clearFaults();

    // An address that fails the rule: a beep, a log line, nothing sent.
    serviceDouble().clearRequests();
    // Set without the edit signal and followed by a direct call, so the method meets an address
    // that the form's own validation has not dealt with.
    field->setText(QStringLiteral("not-an-address"));
    twk::test::EventCapture capture;
    TWKBeep::ScopedCounter beeps;
    c.lookupAccountGo();
    EXPECT_EQ(beeps.count(), 1);
    bool logged = false;
    for (const auto& e : capture.newEvents()) {
        logged = logged || (e->string() == "Unexpectedly, code and email were nil in lookup" && e->level() == 8);
    }
    EXPECT_TRUE(logged);
    settle();
    EXPECT_TRUE(serviceDouble().requests().empty());
}

// Try again

TEST_F(TWKOnboardingTest, TryAgain) {
    // Try again asks the service for the account, so there has to be one.
    makeAccount();
    TWKOnboardingVC& c = vc();
    // The answering round comes first, and each round clears its faults at the end. Both start
    // from the couldn't-contact screen, which is where the button is shown.
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "failing" : "answering");
        c.gotoCouldntContactServer();
        serviceDouble().clearRequests();
        if (failing) {
            service::Fault fault;
            fault.endpoint = "get-account";
            fault.status = 500;
            fault.count = 0;
            serviceDouble().addFault(fault);
        }
        part<QPushButton>("btn_tryAgain")->click();
        EXPECT_EQ(c.shownScreen(), 1);
        // The click must forget both the last failure and the last success before an answer comes
        // in, so that an old date is not taken for the result of this attempt.
        EXPECT_FALSE(TWKReg::sharedReg().dateFailedToUpdateFromServer().has_value());
        EXPECT_FALSE(TWKReg::sharedReg().dateUpdatedFromServer().has_value());
        // Screen 1 is the checking screen; leaving it means the attempt is decided. An answer
        // leads to 2, all set, and status 500 leads back to 3, couldn't contact.
        ASSERT_TRUE(pumpUntil([&] { return c.shownScreen() != 1; }));
        EXPECT_EQ(c.shownScreen(), failing ? 3 : 2);
        EXPECT_FALSE(serviceDouble().requestsTo("get-account").empty());
        serviceDouble().clearFaults();
    }
}

}  // namespace

#include "onboarding_test.moc"
