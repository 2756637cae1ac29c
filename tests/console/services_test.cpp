// The console services the preferences and server windows use: the location drop-down and the sounds.
#include <gtest/gtest.h>

#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "FakeAudioPlayerFactory.hpp"
#include "UiTest.hpp"
#include "event_capture.hpp"
#include "platform/defaults.hpp"
#include "src/console/TWKAudio.hpp"
#include "src/console/TWKConsolePrefs.hpp"
#include "src/console/TWKConsoleScenes.hpp"
#include "src/console/TWKLocationSuggestions.hpp"
#include "test_files.hpp"
#include "ui/Bundle.hpp"

namespace {

namespace fs = std::filesystem;
using platform::SearchCompletion;

// --- the drop-down ---

struct CountingReceiver : TWKLocationSuggestionsReceiver {
    // Stores the title at the moment of the call, so a test can tell which receiver was called,
    // how often and for which row.
    void completeLocationSearch(TWKLocationCompletionButton* sender) override {
        titles.push_back(sender->completion().title);
    }
    std::vector<std::string> titles;
};

// Gives the drop-down a real window with a field to attach to and a second button, whose click
// count shows whether a press got through.
class TWKLocationSuggestionsTest : public twk::test::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        window_ = std::make_unique<QWidget>();
        window_->resize(320, 200);
        field_ = new QLineEdit(window_.get());
        field_->setGeometry(20, 30, 200, 24);
        button_ = new QPushButton("Other", window_.get());
        button_->setGeometry(20, 120, 80, 24);
        QObject::connect(button_, &QPushButton::clicked, [this] { ++buttonClicks_; });
        window_->show();
        // The window is made active first: a field in an inactive window would not really receive
        // the keyboard focus.
        activate(window_.get());
        field_->setFocus();
    }
    void TearDown() override {
        window_.reset();
        UiTest::TearDown();
    }
    // Waits until the window system confirms the change, since activation is only a request. A
    // failed ASSERT here leaves this helper and not the calling test, but is still reported.
    static void activate(QWidget* w) {
        w->activateWindow();
        QApplication::setActiveWindow(w);
        ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    }
    // Sends the click to the window and not to the target, so Qt finds the widget under the point
    // and an event filter can take the press on its way.
    static void clickAt(QWidget* w, QWidget* target) {
        const QPoint p = target->mapTo(w, target->rect().center());
        QTest::mouseClick(w->windowHandle(), Qt::LeftButton, {}, p);
    }

    std::unique_ptr<QWidget> window_;
    QLineEdit* field_ = nullptr;
    QPushButton* button_ = nullptr;
    int buttonClicks_ = 0;
    const std::vector<SearchCompletion> completions_ = {{"Paris, France", ""}, {"Paramaribo, Suriname", ""}};
};

TEST_F(TWKLocationSuggestionsTest, PlacedUnderTheFieldWithoutTakingTheFocus) {
    twk::test::ScopedStoryboard storyboard;
    // The scenes must be registered before the storyboard can create a controller by its
    // identifier.
    registerConsoleScenes();
    std::unique_ptr<TWKLocationSuggestionsWC> wc =
        ui::Storyboard::open("ProxyManager")->instantiateController<TWKLocationSuggestionsWC>("suggestions-wc");
    ASSERT_NE(wc, nullptr);
    wc->setCompletions(completions_);
    wc->beginForTextField(field_);
    QApplication::processEvents();
    QWidget* drop = wc->window();
    EXPECT_TRUE(drop->isVisible());
    // The field starts at y 30 and is 24 high, so the drop-down begins at 30 + 24 + 2 = 56 in the
    // window, level with the field's left edge.
    EXPECT_EQ(drop->pos(), field_->mapToGlobal(QPoint(0, field_->height())) + QPoint(0, 2));
    EXPECT_EQ(drop->width(), field_->width());
    EXPECT_EQ(drop->height(), 2 * TWKLocationSuggestionsWC::kRowHeight);
    // Both the window and the field keep the focus, so typing goes on while the suggestions are
    // showing.
    EXPECT_EQ(QGuiApplication::focusWindow(), window_->windowHandle());
    EXPECT_TRUE(field_->hasFocus());

    std::vector<TWKLocationCompletionButton*> rows = wc->buttons();
    ASSERT_EQ(rows.size(), 2u);
    // Each button is set in by 3 on both sides: under a field 200 wide it is 194 wide.
    EXPECT_EQ(rows[1]->geometry(), QRect(3, 29, field_->width() - 6, 20));

    // The highlight moves and stops at the ends; an equal list keeps the buttons.
    EXPECT_EQ(wc->selectedCompletion(), std::nullopt);
    // With nothing highlighted, going back picks the first row. Of the two steps forward the first
    // reaches row 1 and the second stays there, as it is the last.
    wc->selectPreviousCompletion();
    EXPECT_EQ(wc->selectedIndex(), 0u);
    wc->selectNextCompletion();
    wc->selectNextCompletion();
    EXPECT_EQ(wc->selectedCompletion(), completions_[1]);
    wc->setCompletions(completions_);
    // Compares the button pointers, so recreating the same rows would fail.
    EXPECT_EQ(wc->buttons(), rows);
    // A new list keeps the highlight on an equal title.
    wc->setCompletions({{"Paramaribo, Suriname", ""}});
    // Paramaribo was highlighted at index 1 and is now at index 0: the highlight follows the
    // title, not the position.
    EXPECT_EQ(wc->selectedIndex(), 0u);
    twk::test::expectPlainTextLabels(drop);
}

TEST_F(TWKLocationSuggestionsTest, PressesOutsideCloseIt) {
    TWKLocationSuggestionsWC wc;
    int cancels = 0;
    QObject::connect(&wc, &TWKLocationSuggestionsWC::suggestionsCancelled, [&] { ++cancels; });
    wc.setCompletions(completions_);

    // Twice begun, once closed: one filter, one connection.
    wc.beginForTextField(field_);
    wc.beginForTextField(field_);
    ASSERT_TRUE(wc.isActive());
    // A press in the field leaves it open.
    clickAt(window_.get(), field_);
    EXPECT_TRUE(wc.isActive());
    // A press on a button of the field's window while the field is edited: closed, and the press is taken.
    clickAt(window_.get(), button_);
    EXPECT_FALSE(wc.isActive());
    EXPECT_FALSE(wc.window()->isVisible());
    EXPECT_EQ(buttonClicks_, 0);
    // Exactly one cancel is expected. A second filter or connection left by the repeated begin
    // could have reported the closing twice.
    EXPECT_EQ(cancels, 1);

    // A press in another window closes it and reaches that window.
    QWidget other;
    other.resize(200, 100);
    other.move(400, 0);
    auto* otherButton = new QPushButton("There", &other);
    otherButton->setGeometry(10, 10, 80, 24);
    int otherClicks = 0;
    QObject::connect(otherButton, &QPushButton::clicked, [&] { ++otherClicks; });
    other.show();
    // Showing the other window may have made it the active one, so the field's window and its
    // focus are restored before the list is opened again.
    activate(window_.get());
    field_->setFocus();
    wc.beginForTextField(field_);
    ASSERT_TRUE(wc.isActive());
    clickAt(&other, otherButton);
    EXPECT_FALSE(wc.isActive());
    // Unlike the press in the field's own window, this one is passed on: the list closes and the
    // button still gets its click.
    EXPECT_EQ(otherClicks, 1);
    EXPECT_EQ(cancels, 2);

    // Another window taking the focus closes it.
    activate(window_.get());
    wc.beginForTextField(field_);
    // No mouse is involved this time; losing the active window alone closes the list and counts as
    // the third cancel.
    activate(&other);
    EXPECT_FALSE(wc.isActive());
    EXPECT_EQ(cancels, 3);
}

TEST_F(TWKLocationSuggestionsTest, ACompletionReachesTheReceiver) {
    TWKLocationSuggestionsWC wc;
    CountingReceiver prefs;
    CountingReceiver editor;
    wc.setCompletions(completions_);
    wc.beginForTextField(field_);
    wc.setPrefsInterfaceVC(&prefs);
    // Only the preferences receiver is set, so it gets the completion.
    wc.buttons()[0]->click();
    EXPECT_EQ(prefs.titles, std::vector<std::string>{"Paris, France"});
    // With both set the server editor receives.
    wc.setProxyManagerProxyVC(&editor);
    // A real mouse click in the drop-down's own window must count as a choice and not as a press
    // outside. The preferences list stays at one title, so only the editor was told.
    QTest::mouseClick(wc.window()->windowHandle(), Qt::LeftButton, {},
                      wc.buttons()[1]->geometry().center());
    EXPECT_EQ(editor.titles, std::vector<std::string>{"Paramaribo, Suriname"});
    EXPECT_EQ(prefs.titles.size(), 1u);
}

// --- sounds ---

class TWKAudioTest : public twk::test::UiTest {
protected:
    // Writes small files whose content repeats their name, such as "0pong" in 0pong.wav, so the
    // bytes given to a player tell which set and sound were loaded. They are not audio, which the
    // fake factory does not mind. No sound set is stored, and the tests expect set 0 then.
    void SetUp() override {
        UiTest::SetUp();
        fs::create_directories(dir_.path() / "sounds");
        for (int set : {0, 1})
            for (const char* name : {"ping", "pong", "fail"})
                twk::test::put(dir_.path() / "sounds" / (std::to_string(set) + name + ".wav"),
                               std::to_string(set) + name);
        root_.emplace(dir_.path());
        defaults_.emplace(dir_.path() / "defaults.json");
        defaults_->setDouble(kTWKPrefsSoundVolume, 0.5);
    }
    void TearDown() override {
        root_.reset();
        UiTest::TearDown();
    }
    static std::string text(const platform::Bytes& b) { return std::string(b.begin(), b.end()); }

    twk::test::TempDir dir_{"sounds"};
    std::optional<ui::Bundle::ScopedRoot> root_;
    std::optional<platform::Defaults> defaults_;
    // Shared with the TWKAudio under test, so the test can still read the recorded calls and steer
    // the players.
    std::shared_ptr<twk::test::FakeAudioPlayerFactory> factory_ = std::make_shared<twk::test::FakeAudioPlayerFactory>();
};

// Four workers make 50 requests each, 200 in all. Every call to the factory and its players must
// still come from the GUI thread.
TEST_F(TWKAudioTest, RequestsFromWorkersPlayOnTheGuiThread) {
    TWKAudio audio(factory_, *defaults_);
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) audio.playPongWithCB();
        });
    // Waits before joining, so the GUI thread keeps handling events while the workers are still
    // making requests.
    ASSERT_TRUE(twk::test::waitUntil([&] { return factory_->plays().size() == 200; }, 20));
    for (std::thread& t : workers) t.join();
    QThread* gui = qApp->thread();
    for (const auto& call : factory_->calls()) EXPECT_EQ(call.thread, gui) << call.what;
    // Each player ended at once, so one was enough, at the stored volume.
    EXPECT_EQ(factory_->playerCount(), 1u);
    EXPECT_EQ(text(factory_->player(0).bytes), "0pong");
    for (const auto& call : factory_->calls())
        if (call.what == "setVolume") {
            EXPECT_EQ(call.value, 0.5);
        }
}

TEST_F(TWKAudioTest, EightPlayersPerSoundAndTheSetReadAtEachRequest) {
    // The players stay busy after starting, so each further request needs a new one until the
    // limit is reached.
    factory_->keepPlaying = true;
    TWKAudio audio(factory_, *defaults_);
    twk::test::EventCapture events;
    // Eight of the nine requests get a player; the ninth is declined with a logged line and plays
    // nothing.
    for (int i = 0; i < 9; ++i) audio.playPongWithCB();
    EXPECT_EQ(factory_->playerCount(), TWKAudio::kMaxPlayersPerSound);
    EXPECT_EQ(factory_->plays().size(), 8u);
    EXPECT_TRUE(twk::test::anyLineStartsWith(events, 4, "Declining to make new sound: max channels reached"));
    // A freed player is used again.
    factory_->stopPlaying(3);
    audio.playPongWithCB();
    EXPECT_EQ(factory_->playerCount(), 8u);
    // Player 3 has played twice, once at first and once after being freed, while the number of
    // players stays at eight.
    EXPECT_EQ(factory_->player(3).plays, 2);

    // A new set is loaded at the next request.
    defaults_->setInteger(kTWKPrefsSoundSet, 1);
    audio.playFailWithCB();
    // The eight busy pong players do not block another sound: the limit is counted per sound, so a
    // ninth player is made, at index 8.
    ASSERT_EQ(factory_->playerCount(), 9u);
    EXPECT_EQ(text(factory_->player(8).bytes), "1fail");

    // A set without files: one line, no player asked for.
    defaults_->setInteger(kTWKPrefsSoundSet, 7);
    // The number of calls is noted first, because an unchanged count shows that the factory was
    // not even asked.
    const size_t callsBefore = factory_->calls().size();
    audio.playPingWithCB();
    EXPECT_EQ(twk::test::linesAt(events, 8), std::vector<std::string>{"Unable to load sound set 7"});
    EXPECT_EQ(factory_->calls().size(), callsBefore);

    // A factory failure is logged and leaves the pool empty.
    defaults_->setInteger(kTWKPrefsSoundSet, 0);
    // Set 0 has its files again, so the request gets as far as the factory and the failure can
    // only come from there.
    factory_->failWith = "no audio output device";
    audio.playPingWithCB();
    EXPECT_TRUE(twk::test::anyLineStartsWith(events, 8, "Failed to initialize audio player: no audio output device"));
}

}  // namespace
