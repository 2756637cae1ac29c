// The location drop-down: its model, its windows and presses, and outside text in its rows.
#include <gtest/gtest.h>

#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Render.hpp"
#include "UiTest.hpp"
#include "src/console/TWKLocationSuggestions.hpp"

namespace {

using platform::SearchCompletion;

// All entries share one subtitle, so lists built here differ only by title and order.
std::vector<SearchCompletion> places(std::initializer_list<const char*> titles) {
    std::vector<SearchCompletion> out;
    for (const char* t : titles) out.push_back({t, "somewhere"});
    return out;
}

const std::vector<SearchCompletion> kFive = places({"Paris", "Parma", "Paramaribo", "Paros", "Parnu"});

// --- the model ---

struct ModelCase {
    const char* name;
    std::vector<SearchCompletion> first;
    // Applied in order. N counts from zero, and a string that matches none of these forms does
    // nothing.
    std::vector<std::string> moves;  // "next", "previous", "none", "pick:N"
    // Empty means the list is set once only; secondChanges is then not read.
    std::optional<std::vector<SearchCompletion>> second;
    bool secondChanges;
    std::optional<size_t> selected;
};

// Failures name the case.
inline void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class TWKLocationSuggestionModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(TWKLocationSuggestionModelTest, Highlight) {
    const ModelCase& c = GetParam();
    TWKLocationSuggestionModel model;
    // Giving an empty list to a new model is not a change, so the expected result follows from
    // whether the first list has rows.
    EXPECT_EQ(model.setCompletions(c.first), !c.first.empty());
    for (const std::string& move : c.moves) {
        if (move == "next") model.selectNext();
        if (move == "previous") model.selectPrevious();
        if (move == "none") model.select(std::nullopt);
        // The prefix "pick:" is five characters long, so "pick:4" selects index 4, the last row of
        // kFive.
        if (move.starts_with("pick:")) model.select(std::stoul(move.substr(5)));
    }
    if (c.second) {
        EXPECT_EQ(model.setCompletions(*c.second), c.secondChanges);
    }
    EXPECT_EQ(model.selected(), c.selected);
}

// The highlight follows the title, not the index: "pick:1" marks Parma, and when the second list
// has Parma at index 4 the selection becomes 4. If the title is gone, nothing stays selected. New
// subtitles make setCompletions return true, yet Paros keeps index 3 because titles alone decide
// the match. Steps stop at both ends without wrapping, and index 5 in a list of five selects
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, TWKLocationSuggestionModelTest,
    ::testing::Values(
        ModelCase{"NewListKeepsTheTitle", kFive, {"pick:1"}, places({"Pau", "Pavia", "Pazin", "Pag", "Parma"}), true, 4},
        ModelCase{"NewListWithoutTheTitle", kFive, {"pick:1"}, places({"Pau", "Pavia"}), true, std::nullopt},
        ModelCase{"EqualListChangesNothing", kFive, {"pick:3"}, kFive, false, 3},
        ModelCase{"SubtitleCountsAsAChange", kFive, {"pick:3"},
                  std::vector<SearchCompletion>{{"Paris", "x"}, {"Parma", "x"}, {"Paramaribo", "x"}, {"Paros", "x"},
                                                {"Parnu", "x"}},
                  true, 3},
        ModelCase{"NextStopsAtTheLast", kFive, {"pick:4", "next"}, std::nullopt, false, 4},
        ModelCase{"PreviousStopsAtTheFirst", kFive, {"pick:0", "previous"}, std::nullopt, false, 0},
        ModelCase{"NextFromNothingTakesTheFirst", kFive, {"none", "next"}, std::nullopt, false, 0},
        ModelCase{"PreviousFromNothingTakesTheFirst", kFive, {"previous"}, std::nullopt, false, 0},
        ModelCase{"NextOnAnEmptyList", {}, {"next"}, std::nullopt, false, std::nullopt},
        ModelCase{"PreviousOnAnEmptyList", {}, {"previous"}, std::nullopt, false, std::nullopt},
        ModelCase{"PickOutsideTheList", kFive, {"pick:5"}, std::nullopt, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows are 26 high and y grows upwards, so row 0 has the largest y. A button is inset by 3 on each
// side: at width 200 it is 194 by 20.
TEST(TWKLocationSuggestionModelGeometryTest, RowsFromTheTopInYUpNumbers) {
    TWKLocationSuggestionModel model;
    EXPECT_EQ(model.height(), 0);
    EXPECT_EQ(model.highlightRect(200), std::nullopt);
    model.setCompletions(kFive);
    EXPECT_EQ(model.height(), 130);
    std::vector<int> ys;
    for (size_t k = 0; k < 5; ++k) {
        const QRect r = model.buttonRect(k, 200);
        EXPECT_EQ(r.x(), 3);
        EXPECT_EQ(r.width(), 194);
        EXPECT_EQ(r.height(), 20);
        ys.push_back(r.y());
    }
    // Row k starts at 130 - 26 * (k + 1) + 3: row 0 gives 107 and row 4 gives 3.
    EXPECT_EQ(ys, (std::vector<int>{107, 81, 55, 29, 3}));
    // Setting a list selects nothing by itself, so there is no highlight until select is called.
    EXPECT_EQ(model.highlightRect(200), std::nullopt);
    model.select(2);
    // The highlight has no inset: row 2 starts at 130 - 3 * 26 = 52 and takes the full width and
    // all 26 units.
    EXPECT_EQ(model.highlightRect(200), QRect(0, 52, 200, 26));
    model.setCompletions({});
    EXPECT_EQ(model.height(), 0);
    EXPECT_EQ(model.highlightRect(200), std::nullopt);
}

// --- the windows ---

struct Receiver : TWKLocationSuggestionsReceiver {
    // Keeps the pointers without owning them; they are good only while the controller's buttons
    // exist.
    void completeLocationSearch(TWKLocationCompletionButton* sender) override { senders.push_back(sender); }
    std::vector<TWKLocationCompletionButton*> senders;
};

class CountingSuggestionsWC : public TWKLocationSuggestionsWC {
public:
    // Counts, then passes on to the base class, so the drop-down really closes and tests can check
    // both the number of calls and the result.
    void cancelSuggestions() override {
        ++cancels;
        TWKLocationSuggestionsWC::cancelSuggestions();
    }
    int cancels = 0;
};

// Counts the presses a widget receives.
class PressCounter : public QObject {
public:
    explicit PressCounter(QWidget* w) { w->installEventFilter(this); }
    // Returning false lets the event go on to the widget, so counting does not alter what is
    // tested. A press swallowed before it reaches the widget is not counted.
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::MouseButtonPress) ++presses;
        return false;
    }
    int presses = 0;
};

class TWKLocationSuggestionsWindowTest : public twk::test::UiTest {
protected:
    // The field's window is activated last and the field focused before beginForTextField, so the
    // tests can tell whether opening the drop-down moves the focus. Receiver and completions are
    // set before it opens.
    void SetUp() override {
        UiTest::SetUp();
        fieldWindow_ = std::make_unique<QWidget>();
        fieldWindow_->setGeometry(0, 0, 320, 200);
        field_ = new QLineEdit(fieldWindow_.get());
        field_->setGeometry(20, 30, 200, 24);
        fieldButton_ = new QPushButton("Here", fieldWindow_.get());
        fieldButton_->setGeometry(20, 150, 80, 24);
        QObject::connect(fieldButton_, &QPushButton::clicked, [this] { ++fieldButtonClicks_; });
        otherWindow_ = std::make_unique<QWidget>();
        otherWindow_->setGeometry(500, 0, 200, 100);
        otherButton_ = new QPushButton("There", otherWindow_.get());
        otherButton_->setGeometry(10, 10, 80, 24);
        QObject::connect(otherButton_, &QPushButton::clicked, [this] { ++otherClicks_; });
        otherWindow_->show();
        fieldWindow_->show();
        activate(fieldWindow_.get());
        field_->setFocus();
        wc_ = std::make_unique<CountingSuggestionsWC>();
        wc_->setPrefsInterfaceVC(&prefs_);
        wc_->setCompletions(kFive);
        wc_->beginForTextField(field_);
        QApplication::processEvents();
    }
    // The controller was given the field and the receiver, so it goes before the windows that own
    // the widgets.
    void TearDown() override {
        wc_.reset();
        otherWindow_.reset();
        fieldWindow_.reset();
        UiTest::TearDown();
    }
    // ASSERT_TRUE leaves only this function on failure; the caller carries on.
    static void activate(QWidget* w) {
        w->activateWindow();
        QApplication::setActiveWindow(w);
        ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    }
    // The click goes to the native window, not straight to the widget, so it takes the usual route
    // through the application and can be filtered on the way. Addressing the window also matters
    // for the "Here" button: the drop-down spans y 56 to 186 in that window's coordinates and lies
    // over it at y 150.
    static void clickOn(QWidget* target) {
        QWidget* w = target->window();
        QTest::mouseClick(w->windowHandle(), Qt::LeftButton, {}, target->mapTo(w, target->rect().center()));
    }
    bool open() const { return wc_->isActive() && wc_->window()->isVisible(); }

    std::unique_ptr<QWidget> fieldWindow_;
    std::unique_ptr<QWidget> otherWindow_;
    QLineEdit* field_ = nullptr;
    QPushButton* fieldButton_ = nullptr;
    QPushButton* otherButton_ = nullptr;
    int fieldButtonClicks_ = 0;
    int otherClicks_ = 0;
    // Declared before wc_, which holds its address, so it is destroyed later.
    Receiver prefs_;
    std::unique_ptr<CountingSuggestionsWC> wc_;
};

TEST_F(TWKLocationSuggestionsWindowTest, HangsUnderTheFieldWithoutTakingTheKeyboard) {
    QWidget* drop = wc_->window();
    EXPECT_TRUE(drop->isVisible());
    // The top left corner sits 2 pixels below the field's lower edge.
    EXPECT_EQ(drop->pos(), field_->mapToGlobal(QPoint(0, field_->height())) + QPoint(0, 2));
    EXPECT_EQ(drop->width(), field_->width());
    EXPECT_EQ(drop->height(), 130);
    EXPECT_EQ(QGuiApplication::focusWindow(), fieldWindow_->windowHandle());
    EXPECT_TRUE(field_->hasFocus());
    // Rows from the top; the highlight box covers the row behind its button.
    const std::vector<TWKLocationCompletionButton*> rows = wc_->buttons();
    ASSERT_EQ(rows.size(), 5u);
    // Widgets count y downwards, so the model's 107 for row 0 becomes 130 - 107 - 20 = 3, and row
    // 4's 3 becomes 107.
    EXPECT_EQ(rows[0]->geometry(), QRect(3, 3, 194, 20));
    EXPECT_EQ(rows[4]->geometry(), QRect(3, 107, 194, 20));
    // From no selection, three steps go to rows 0, 1 and 2.
    wc_->selectNextCompletion();
    wc_->selectNextCompletion();
    wc_->selectNextCompletion();
    QWidget* box = wc_->contentView()->findChild<QWidget*>("highlight");
    ASSERT_NE(box, nullptr);
    // Row 2 is the middle of five, so its y is 52 counted from either end.
    EXPECT_EQ(box->geometry(), QRect(0, 52, 200, 26));
    // Child order is stacking order in Qt, so index 0 keeps the box beneath the buttons.
    EXPECT_EQ(wc_->contentView()->children().indexOf(box), 0);  // lowest
    // An equal list rebuilds nothing and keeps the highlight.
    wc_->setCompletions(kFive);
    // Compares pointers: the very same button objects must still be there.
    EXPECT_EQ(wc_->buttons(), rows);
    EXPECT_EQ(wc_->selectedIndex(), 2u);
    EXPECT_EQ(wc_->cancels, 0);
}

struct PressCase {
    const char* name;
    const char* target;  // "field-window-button", "field", "completion", "other-window-button", "activate-other"
    bool staysOpen;
    int fieldButtonClicks;
    int otherClicks;
    // Presses that reach the field itself, as seen by PressCounter, not clicks.
    int fieldPresses;
    bool received;
};

// Failures name the case.
inline void PrintTo(const PressCase& c, std::ostream* os) { *os << c.name; }

// The window fixture is already a gtest fixture, so only the parameter interface is added.
class TWKLocationSuggestionsPressTest : public TWKLocationSuggestionsWindowTest,
                                        public ::testing::WithParamInterface<PressCase> {};

TEST_P(TWKLocationSuggestionsPressTest, ClosesOnPressesElsewhere) {
    const PressCase& c = GetParam();
    PressCounter fieldPresses(field_);
    const std::string target = c.target;
    if (target == "field-window-button") clickOn(fieldButton_);
    if (target == "field") clickOn(field_);
    if (target == "completion") {
        QWidget* drop = wc_->window();
        // The button's geometry is relative to its parent and is used here as a window position,
        // which needs the content to start at the window's top left corner.
        QTest::mouseClick(drop->windowHandle(), Qt::LeftButton, {}, wc_->buttons()[2]->geometry().center());
    }
    if (target == "other-window-button") clickOn(otherButton_);
    if (target == "activate-other") {
        // Activates the other window without any press, so closing here must come from the
        // activation alone.
        otherWindow_->windowHandle()->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(otherWindow_.get()));
    }
    EXPECT_EQ(open(), c.staysOpen);
    // Closing must cancel exactly once, even where a press and a change of active window could
    // both cause it.
    EXPECT_EQ(wc_->cancels, c.staysOpen ? 0 : 1);
    EXPECT_EQ(fieldButtonClicks_, c.fieldButtonClicks);
    EXPECT_EQ(otherClicks_, c.otherClicks);
    EXPECT_EQ(fieldPresses.presses, c.fieldPresses);
    if (c.received) {
        ASSERT_EQ(prefs_.senders.size(), 1u);
        EXPECT_EQ(prefs_.senders[0], wc_->buttons()[2]);
        EXPECT_EQ(prefs_.senders[0]->completion(), kFive[2]);
    } else {
        EXPECT_TRUE(prefs_.senders.empty());
    }
}

// An outside press in the field's own window closes the drop-down and is swallowed, so the button
// counts 0 clicks. In another window it closes the drop-down and still arrives, giving 1 click.
// Choosing a completion leaves the drop-down open, since this receiver only records the sender.
INSTANTIATE_TEST_SUITE_P(
    Cases, TWKLocationSuggestionsPressTest,
    ::testing::Values(PressCase{"ButtonOfTheFieldsWindowIsNotPressed", "field-window-button", false, 0, 0, 0, false},
                      PressCase{"FieldGetsItsPress", "field", true, 0, 0, 1, false},
                      PressCase{"CompletionReachesTheReceiver", "completion", true, 0, 0, 0, true},
                      PressCase{"OtherWindowGetsItsPress", "other-window-button", false, 0, 1, 0, false},
                      PressCase{"OtherWindowActivated", "activate-other", false, 0, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With both receivers set, the press goes to the editor alone and prefs_ stays empty.
TEST_F(TWKLocationSuggestionsWindowTest, TheServerEditorWinsAndTheWatchIsSingle) {
    Receiver editor;
    wc_->setProxyManagerProxyVC(&editor);
    QTest::mouseClick(wc_->window()->windowHandle(), Qt::LeftButton, {}, wc_->buttons()[0]->geometry().center());
    ASSERT_EQ(editor.senders.size(), 1u);
    EXPECT_EQ(editor.senders[0]->completion(), kFive[0]);
    EXPECT_TRUE(prefs_.senders.empty());

    // Begun again: still one filter, so one outside press cancels once.
    wc_->beginForTextField(field_);
    clickOn(otherButton_);
    EXPECT_EQ(wc_->cancels, 1);
    EXPECT_EQ(otherClicks_, 1);
    EXPECT_FALSE(open());
}

// While the controller lives, a press on the first button is swallowed; once it is destroyed, both
// buttons must get their clicks.
TEST_F(TWKLocationSuggestionsWindowTest, GoneControllerLeavesPressesAlone) {
    wc_.reset();
    clickOn(fieldButton_);
    clickOn(otherButton_);
    EXPECT_EQ(fieldButtonClicks_, 1);
    EXPECT_EQ(otherClicks_, 1);
}

// --- outside text ---

TEST_F(TWKLocationSuggestionsWindowTest, TitlesArePlainText) {
    wc_->setCompletions({{"<b>Zürich</b> & Co", ""}, {"Zürich & Co", ""}});
    const std::vector<TWKLocationCompletionButton*> rows = wc_->buttons();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->property("title").toString(), QString::fromUtf8("<b>Zürich</b> & Co"));
    // Qt reads an ampersand in a button's text as a shortcut marker; an empty shortcut shows that
    // the title was not taken that way.
    EXPECT_TRUE(rows[0]->shortcut().isEmpty());
    // Both rows are drawn at equal size, so the extent of their text can be compared.
    const QImage tagged = twk::test::renderWidget(*rows[0], rows[0]->size());
    const QImage plain = twk::test::renderWidget(*rows[1], rows[1]->size());
    // The tags are drawn as characters: the text reaches further right.
    const QRect taggedInk = twk::test::opaqueBounds(tagged, 64);
    const QRect plainInk = twk::test::opaqueBounds(plain, 64);
    EXPECT_NE(tagged, plain);
    // Read as markup, the tags would vanish and leave nearly equal widths; the margin of 10
    // demands more than the small difference bold type might make.
    EXPECT_GT(taggedInk.width(), plainInk.width() + 10);
}

}  // namespace
