// The preferences window and its panes.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QTableView>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FakeAudioPlayerFactory.hpp"
#include "QV2DColorPicker.hpp"
#include "QVAlert.hpp"
#include "app/TWKAppDelegate.hpp"
#include "app/TWKAppNotifications.hpp"
#include "app/prefs/TWKLocationFieldController.hpp"
#include "app/prefs/TWKPrefsAccountVC.hpp"
#include "app/prefs/TWKPrefsInterfaceVC.hpp"
#include "app/prefs/TWKPrefsTestSitesVC.hpp"
#include "app/prefs/TWKPrefsVPNVC.hpp"
#include "app/prefs/TWKPrefsWC.hpp"
#include "app/support/TWKBeep.hpp"
#include "app_support.hpp"
#include "console/TWKAudio.hpp"
#include "console/TWKConsoleScenes.hpp"
#include "core/TWKPKI.hpp"
#include "crossproject_shared/NSUserDefaults_TWKAddition.hpp"
#include "platform/notifications.hpp"
#include "platform/paths.hpp"
#include "ui/Bundle.hpp"

namespace {

namespace fs = std::filesystem;
using twk::test::EventCapture;

// Exercises the preferences window and its panes through their widgets and checks what ends up in
// the standard defaults, the file system or the URLs opened. The base fixture registers the
// scenes, diverts https and file URLs into a recorder and keeps the hosted windows until teardown;
// the sound and location fixtures build on it. A test gets its pane from host(), which shows it in
// a window of its own, or opens the whole window through the delegate. Queued work needs settle()
// to run, while delays need the test clock to be advanced.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public slots:
    // Found by its name through Qt's meta-object, so it must stay a slot taking a QUrl, and the
    // moc file included at the end is needed.
    void open(const QUrl& url) { urls.push_back(url); }
};

platform::Defaults& defaults() { return platform::Defaults::standard(); }

// Handling an event may queue a block, and a block may post events, so the two are run in turn,
// four times. A longer chain needs another call. The test clock does not move here.
void settle() {
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::processEvents();
        platform::dispatch::drainMain();
    }
}

class PrefsTest : public twk::test::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        registerConsoleScenes();
        registerPrefsScenes();
        // The handlers are registered for the whole process and keep the address of urls_, so
        // TearDown has to unset both before the fixture is destroyed.
        QDesktopServices::setUrlHandler("https", &urls_, "open");
        QDesktopServices::setUrlHandler("file", &urls_, "open");
    }
    void TearDown() override {
        QDesktopServices::unsetUrlHandler("https");
        QDesktopServices::unsetUrlHandler("file");
        // The windows go first, while the shared delegate their panes may ask for is still set.
        // The settle() below then runs what their end left queued, before the base fixture is
        // taken down.
        hosted_.clear();
        TWKMAppDelegate::setSharedAppDelegate(nullptr);
        settle();
        AppTest::TearDown();
    }
    twk::test::RecordingDelegate& sharedDelegate() {
        twk::test::RecordingDelegate& d = makeDelegate();
        // Hands over the address of a delegate that this fixture does not own; TearDown sets it
        // back to null.
        TWKMAppDelegate::setSharedAppDelegate(&d);
        return d;
    }
    // A pane shown in a window of its own.
    template <class Pane>
    Pane& host(std::unique_ptr<Pane> pane) {
        // Taken before the move: the window controller then owns the pane, and the reference stays
        // good for as long as that controller is in hosted_.
        Pane& ref = *pane;
        auto wc = std::make_unique<ui::WindowController>();
        wc->setContentViewController(std::move(pane));
        wc->window()->resize(560, 460);
        wc->showWindow();
        settle();
        hosted_.push_back(std::move(wc));
        return ref;
    }
    // Needs at least one hosted window, so call it after host() or interfacePane().
    ui::WindowController& lastWindow() { return *hosted_.back(); }
    TWKPrefsInterfaceVC& interfacePane() { return host(std::make_unique<TWKPrefsInterfaceVC>(audio_)); }
    // Empty when the window's content is not a tab controller; the comparison with a tab's name
    // then fails instead of crashing.
    static std::optional<std::string> selectedTab(ui::WindowController* wc) {
        auto* tabs = dynamic_cast<ui::TabViewController*>(wc->contentViewController());
        return tabs != nullptr ? tabs->selectedTabViewItemIdentifier() : std::nullopt;
    }

    UrlRecorder urls_;
    std::shared_ptr<twk::test::FakeAudioPlayerFactory> factory_ = std::make_shared<twk::test::FakeAudioPlayerFactory>();
    // Built from factory_, which therefore has to be declared above it. hosted_ comes last, so
    // panes that were given audio_ are destroyed before it.
    TWKAudio audio_{factory_, platform::Defaults::standard()};
    std::vector<std::unique_ptr<ui::WindowController>> hosted_;
};

// --- the window and its tabs ---

TEST_F(PrefsTest, TWKPrefsVCTabsAndTheirShortcuts) {
    twk::test::RecordingDelegate& delegate = sharedDelegate();
    delegate.showPrefs();
    ui::WindowController* wc = delegate.prefsWC();
    ASSERT_NE(wc, nullptr);
    auto* tabs = dynamic_cast<TWKPrefsVC*>(wc->contentViewController());
    ASSERT_NE(tabs, nullptr);
    std::vector<std::string> ids;
    for (int i = 0; i < tabs->tabView()->count(); ++i) ids.push_back(tabs->tabView()->widget(i)->objectName().toStdString());
    // The order counts as well as the names: a notification's tag is an index into this list, so
    // tag 2 below means "vpn".
    EXPECT_EQ(ids, (std::vector<std::string>{"interface", "startup", "vpn", "proxysocks", "testsites", "account", "kez"}));
    EXPECT_EQ(selectedTab(wc), "interface");

    delegate.showPrefsKez();
    // The second call reuses the open window and just changes its tab.
    EXPECT_EQ(delegate.prefsWC(), wc);
    EXPECT_EQ(selectedTab(wc), "kez");

    auto post = [](platform::UserInfo info) {
        platform::NotificationCenter::defaultCenter().post(kTWKNotificationClickedPrefsTab, nullptr, std::move(info));
        settle();
    };
    post({{"tag", platform::Value(2)}});
    EXPECT_EQ(selectedTab(wc), "vpn");
    // None of the next four may change the tab: 99 and -1 lie outside the seven tabs, one
    // notification has no tag, and the string "3" is not taken for the number, which would have
    // selected "proxysocks".
    post({{"tag", platform::Value(99)}});
    EXPECT_EQ(selectedTab(wc), "vpn");
    post({{"tag", platform::Value(-1)}});
    post({});
    post({{"tag", platform::Value("3")}});
    EXPECT_EQ(selectedTab(wc), "vpn");
    for (int i = 0; i < tabs->tabView()->count(); ++i) {
        tabs->tabView()->setCurrentIndex(i);
        settle();
        twk::test::expectPlainTextLabels(wc->window());
    }

    // Closed, it no longer follows the notification.
    wc->close();
    settle();
    EXPECT_EQ(delegate.prefsWC(), nullptr);
}

// --- the Interface pane ---

TEST_F(PrefsTest, TWKPrefsInterfaceVCGlobeWithoutOpenGL) {
    // Switched off before the delegate is made and launched, so that hasMetal() comes out false.
    gl_ = false;
    twk::test::RecordingDelegate& delegate = sharedDelegate();
    delegate.applicationWillFinishLaunching();
    ASSERT_FALSE(delegate.hasMetal());
    defaults().setBool(kTWKPrefsKeyConsoleShowGlobe, true);
    TWKPrefsInterfaceVC& pane = interfacePane();
    auto* box = ui::outlet<QCheckBox>(pane.view(), "btn_showGlobe");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isChecked());

    QVAlertPresenter::ScopedOverride alerts(1);
    // The box starts checked because the setting is true; the click clears both and raises the
    // alert.
    box->click();
    settle();
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(defaults().boolForKey(kTWKPrefsKeyConsoleShowGlobe));
    ASSERT_EQ(alerts.requests().size(), 1u);
    EXPECT_EQ(alerts.requests()[0].title, "OpenGL unavailable");

    // A change made elsewhere moves the check box.
    defaults().setBool(kTWKPrefsKeyConsoleShowGlobe, true);
    settle();
    EXPECT_TRUE(box->isChecked());
}

TEST_F(PrefsTest, TWKPrefsInterfaceVCLowPowerNote) {
    defaults().setBool(kTWKPrefsGlobeLowPower, false);
    TWKPrefsInterfaceVC& first = interfacePane();
    // This box is looked up under the preference key itself, not under an outlet name of its own.
    auto* lowPower = ui::outlet<QCheckBox>(first.view(), kTWKPrefsGlobeLowPower);
    auto* note = ui::outlet<QLabel>(first.view(), "field_changesTakeEffect");
    ASSERT_TRUE(lowPower && note);
    EXPECT_TRUE(note->isHidden());
    lowPower->click();
    EXPECT_TRUE(defaults().boolForKey(kTWKPrefsGlobeLowPower));
    // The note tells whether the setting differs from the recorded value: false to true shows it,
    // back to false hides it.
    EXPECT_FALSE(note->isHidden());
    lowPower->click();
    EXPECT_TRUE(note->isHidden());

    // Another pane of the same run compares with the value recorded at the first toggle (false).
    TWKPrefsInterfaceVC& second = interfacePane();
    auto* lowPower2 = ui::outlet<QCheckBox>(second.view(), kTWKPrefsGlobeLowPower);
    auto* note2 = ui::outlet<QLabel>(second.view(), "field_changesTakeEffect");
    lowPower2->click();
    EXPECT_FALSE(note2->isHidden());
    lowPower2->click();
    EXPECT_FALSE(defaults().boolForKey(kTWKPrefsGlobeLowPower));
    EXPECT_TRUE(note2->isHidden());
}

TEST_F(PrefsTest, TWKPrefsInterfaceVCTint) {
    TWKPrefsInterfaceVC& pane = interfacePane();
    auto* picker = ui::outlet<QV2DColorPicker>(pane.view(), "bgColorPicker");
    ASSERT_NE(picker, nullptr);
    EXPECT_DOUBLE_EQ(picker->thirdComponent(), 0.2);
    int calls = 0;
    // The pane's own callback is wrapped and still called; without it the drag would be counted
    // but the settings would not be written.
    auto original = picker->componentsChangedCB();
    ASSERT_TRUE(original);
    picker->setComponentsChangedCB([&](double x, double y) {
        ++calls;
        original(x, y);
    });

    twk::test::press(picker, QPointF(37.3, 11.7));
    twk::test::drag(picker, QPointF(101.9, 29.3));
    twk::test::release(picker, QPointF(101.9, 29.3));
    ASSERT_GT(calls, 0);
    const double hue = defaults().doubleForKey(kTWKPrefsGlobeBGHue);
    const double sat = defaults().doubleForKey(kTWKPrefsGlobeBGSat);
    // The value must survive a trip through float unchanged, which shows it was rounded to float
    // before it was stored. A double such as 0.64 would not pass, as float cannot hold it exactly.
    EXPECT_EQ(hue, static_cast<double>(static_cast<float>(hue)));
    EXPECT_EQ(sat, static_cast<double>(static_cast<float>(sat)));
    EXPECT_NE(hue, 0.64);
    EXPECT_EQ(picker->comps().compX, hue);
    EXPECT_EQ(picker->comps().compY, sat);

    const int before = calls;
    auto* reset = ui::outlet<QPushButton>(pane.view(), "btn_resetTint");
    ASSERT_NE(reset, nullptr);
    reset->click();
    // The reset stores floats widened to double. 0.64f is slightly below 0.64, so an exact
    // comparison with the double literal would fail.
    EXPECT_EQ(defaults().doubleForKey(kTWKPrefsGlobeBGHue), static_cast<double>(0.64f));
    EXPECT_EQ(defaults().doubleForKey(kTWKPrefsGlobeBGSat), static_cast<double>(0.46f));
    EXPECT_EQ(picker->comps().compX, static_cast<double>(0.64f));
    EXPECT_EQ(picker->comps().compY, static_cast<double>(0.46f));
    // Moving the picker from code must not fire its callback, so the count stays where the drag
    // left it.
    EXPECT_EQ(calls, before);
}

class PrefsSoundTest : public PrefsTest {
protected:
    void SetUp() override {
        PrefsTest::SetUp();
        fs::create_directories(sounds_.path() / "sounds");
        // Nine files, each holding its own name: "2ping.wav" contains "bytes of 2ping". The bytes
        // a player was given thus tell which file was loaded.
        for (int set : {0, 1, 2})
            for (const char* name : {"ping", "pong", "fail"})
                twk::test::put(sounds_.path() / "sounds" / (std::to_string(set) + name + ".wav"),
                               "bytes of " + std::to_string(set) + name);
        root_.emplace(sounds_.path());
    }
    void TearDown() override {
        // The bundle gets its former root back before the base fixture is taken down.
        root_.reset();
        PrefsTest::TearDown();
    }
    std::string bytesOf(size_t player) const {
        const platform::Bytes b = factory_->player(player).bytes;
        return std::string(b.begin(), b.end());
    }
    twk::test::TempDir sounds_{"sounds"};
    // Declared after sounds_, so the override ends before the directory object it points into is
    // destroyed.
    std::optional<ui::Bundle::ScopedRoot> root_;
};

TEST_F(PrefsSoundTest, TWKPrefsInterfaceVCSoundPreview) {
    TWKPrefsInterfaceVC& pane = interfacePane();
    auto* combo = ui::outlet<QComboBox>(pane.view(), kTWKPrefsSoundSet);
    ASSERT_NE(combo, nullptr);
    ASSERT_EQ(combo->count(), 3);
    // Labels count from 1 and the stored value from 0: index 2 reads "Sound set 3" and is saved as
    // 2.
    EXPECT_EQ(combo->itemText(2), "Sound set 3");

    const double start = ui::now();
    combo->setCurrentIndex(2);
    // Qt sends activated for a choice made by the user, not for setCurrentIndex, so the test emits
    // it itself.
    emit combo->activated(2);
    EXPECT_EQ(defaults().integerForKey(kTWKPrefsSoundSet), 2);
    // Nothing plays at once; even the first sound waits for the clock.
    EXPECT_TRUE(factory_->plays().empty());
    time().advance(1.5);
    const auto plays = factory_->plays();
    ASSERT_EQ(plays.size(), 3u);
    const char* expected[] = {"bytes of 2ping", "bytes of 2pong", "bytes of 2fail"};
    // Seconds after the choice: the first sound at 0.1, the others half a second apart. The
    // advance of 1.5 reaches past the last one at 1.1.
    const double at[] = {0.1, 0.6, 1.1};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(bytesOf(plays[i].player), expected[i]);
        EXPECT_NEAR(plays[i].time - start, at[i], 1e-9);
    }

    // Closing the window mid-preview stops it.
    emit combo->activated(2);
    // At 0.3 s the sound due at 0.1 has played. Closing the window drops those due at 0.6 and 1.1,
    // so the total is 3 + 1 = 4 however far the clock goes on.
    time().advance(0.3);
    lastWindow().close();
    settle();
    time().advance(2);
    EXPECT_EQ(factory_->plays().size(), 4u);
}

// --- the location field ---

class PrefsLocationTest : public PrefsTest {
protected:
    void SetUp() override {
        PrefsTest::SetUp();
        pane_ = &interfacePane();
        field_ = ui::outlet<QLineEdit>(pane_->view(), "locationSearchField");
        ASSERT_NE(field_, nullptr);
        // Qt gives the keyboard focus to widgets of the active window, so the window is activated
        // before the field asks for it.
        lastWindow().window()->activateWindow();
        field_->setFocus();
    }
    void type(const QString& text) { QTest::keyClicks(field_, text); }
    // Types the text, waits out the delay and the completer's answer.
    void typeAndComplete(const QString& text) {
        type(text);
        // The same pause that the test of the single query measures; a shorter advance would start
        // no query.
        time().advance(0.5);
        // The answer comes asynchronously, so it is waited for. The window must also be active,
        // because the keys the tests send next are meant for it. A failure here leaves this
        // helper, not the calling test.
        ASSERT_TRUE(twk::test::waitUntil([&] {
            TWKLocationSuggestionsWC* wc = pane_->locationController()->suggestionsWC();
            return wc != nullptr && !wc->completions().empty() && wc->isActive();
        }));
    }
    // A place other than the one typed, so a test can tell an untouched setting from a replaced
    // one.
    static void storeBerlin() {
        platform::Placemark berlin{"Berlin", std::string("Berlin"), "DE", 52.5, 13.37};
        NSUserDefaults_TWKAddition::setPlacemark(defaults(), &berlin, kTWKPrefsDefaultLocation);
    }
    // Read afresh from the defaults at each call; empty when no location is stored.
    static std::optional<platform::Placemark> stored() {
        return NSUserDefaults_TWKAddition::placemarkForKey(defaults(), kTWKPrefsDefaultLocation);
    }
    TWKPrefsInterfaceVC* pane_ = nullptr;
    QLineEdit* field_ = nullptr;
};

TEST_F(PrefsLocationTest, TWKPrefsInterfaceVCTypingQueriesOnceAfterThePause) {
    QSignalSpy queries(pane_->locationController(), &TWKLocationFieldController::queryStarted);
    type("Pa");
    time().advance(0.2);
    type("r");
    time().advance(0.2);
    type("i");
    // Each key starts the pause anew. When "i" is typed, 0.4 s have passed since "Pa", and 0.49 s
    // later, 0.89 s in all, there is still no query. The last 0.01 s completes the half second
    // after "i".
    time().advance(0.49);
    EXPECT_EQ(queries.count(), 0);
    time().advance(0.01);
    ASSERT_EQ(queries.count(), 1);
    // The first argument of the one signal: the whole text, not the part typed before a pause.
    EXPECT_EQ(queries.at(0).at(0).toString(), "Pari");
    ASSERT_TRUE(twk::test::waitUntil([&] { return pane_->locationController()->suggestionsWC() != nullptr; }));
    TWKLocationSuggestionsWC* wc = pane_->locationController()->suggestionsWC();
    ASSERT_FALSE(wc->completions().empty());
    EXPECT_EQ(wc->completions()[0].title, "Paris, France");
    EXPECT_TRUE(wc->window()->isVisible());
    twk::test::expectPlainTextLabels(wc->window());
}

TEST_F(PrefsLocationTest, TWKPrefsInterfaceVCClearingByKeysRemovesTheLocation) {
    storeBerlin();
    type("Pa");
    // The first Backspace leaves "P" and the location stays; the second empties the field, and
    // that removes it.
    QTest::keyClick(field_, Qt::Key_Backspace);
    ASSERT_TRUE(stored().has_value());
    QTest::keyClick(field_, Qt::Key_Backspace);
    EXPECT_EQ(field_->text(), "");
    EXPECT_FALSE(stored().has_value());
}

TEST_F(PrefsLocationTest, TWKPrefsInterfaceVCEscapeKeepsTheLocation) {
    storeBerlin();
    typeAndComplete("Pari");
    // Escape empties the field too, but unlike Backspace it must leave the stored location alone.
    QTest::keyClick(field_, Qt::Key_Escape);
    EXPECT_EQ(field_->text(), "");
    EXPECT_FALSE(pane_->locationController()->suggestionsWC()->isActive());
    ASSERT_TRUE(stored().has_value());
    EXPECT_EQ(stored()->name, "Berlin");
}

TEST_F(PrefsLocationTest, TWKPrefsInterfaceVCReturnWithoutHighlightGoesToTheField) {
    QSignalSpy returns(field_, &QLineEdit::returnPressed);
    typeAndComplete("Pari");
    // With no row highlighted the suggestions leave the key to the field: returnPressed comes
    // once, the text stays as typed and no lookup disables the field.
    QTest::keyClick(field_, Qt::Key_Return);
    EXPECT_EQ(returns.count(), 1);
    EXPECT_EQ(field_->text(), "Pari");
    EXPECT_TRUE(field_->isEnabled());
}

TEST_F(PrefsLocationTest, TWKPrefsInterfaceVCDownAndReturnStoresThePlace) {
    QSignalSpy returns(field_, &QLineEdit::returnPressed);
    typeAndComplete("Pari");
    // Down highlights the first suggestion, so Return is now taken by the list and the field never
    // reports it. The field gets the suggestion's title and is disabled while the place is looked
    // up.
    QTest::keyClick(field_, Qt::Key_Down);
    QTest::keyClick(field_, Qt::Key_Return);
    EXPECT_EQ(returns.count(), 0);
    EXPECT_EQ(field_->text(), "Paris, France");
    EXPECT_FALSE(field_->isEnabled());
    EXPECT_FALSE(pane_->locationController()->suggestionsWC()->isActive());
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([] { return stored().has_value(); }, 10));
    // The pumping stops as soon as the location is stored, and the field is still disabled then.
    // It is enabled by work that drainMain runs, so the location is already there when the user
    // can type again.
    EXPECT_FALSE(field_->isEnabled());
    platform::dispatch::drainMain();
    EXPECT_TRUE(field_->isEnabled());
    EXPECT_EQ(stored()->name, "Paris");
    EXPECT_EQ(stored()->isoCountryCode, "FR");

    // Shown again, the field holds the stored name.
    lastWindow().close();
    settle();
    TWKPrefsInterfaceVC& again = interfacePane();
    // The place's stored name, "Paris", and not the suggestion's title, "Paris, France", which the
    // first field showed.
    EXPECT_EQ(ui::outlet<QLineEdit>(again.view(), "locationSearchField")->text(), "Paris");
}

TEST_F(PrefsLocationTest, TWKPrefsInterfaceVCUnknownPlaceGivesAnAlert) {
    storeBerlin();
    typeAndComplete("Pari");
    TWKLocationSuggestionsWC* wc = pane_->locationController()->suggestionsWC();
    // Puts in a place that the search cannot find, so the click below chooses it and the lookup
    // fails.
    wc->setCompletions({{"Atlantis, Nowhere", ""}});
    EventCapture events;
    QVAlertPresenter::ScopedOverride alerts(1);
    wc->buttons().at(0)->click();
    EXPECT_EQ(field_->text(), "Atlantis, Nowhere");
    // Waits for both signs that the failure has been handled: the alert shown and the field
    // enabled again.
    ASSERT_TRUE(twk::test::waitUntil([&] { return !alerts.requests().empty() && field_->isEnabled(); }));
    EXPECT_EQ(alerts.requests()[0].title, "Location error");
    EXPECT_EQ(alerts.requests()[0].message, "The location search was unsuccessful. Please try again.");
    EXPECT_TRUE(twk::test::anyLineStartsWith(events, 8, "Map search failed: No places found"));
    // A failed lookup replaces nothing: Berlin stays stored, and the field keeps the text that was
    // chosen.
    EXPECT_EQ(stored()->name, "Berlin");
    EXPECT_EQ(field_->text(), "Atlantis, Nowhere");
}

// --- the test sites ---

TEST_F(PrefsTest, TWKPrefsTestSitesVCKeepsTheSettingInStep) {
    platform::Value hosts = platform::Value::array();
    for (int i = 0; i < 1000; ++i) hosts.push_back("host" + std::to_string(i) + ".example.org");
    hosts.push_back(7);  // not a host: dropped
    defaults().setObject(kTWKPrefsCustomSites, hosts);
    int writes = 0;
    // Counts writes to the setting. The running total shows that an action writes once: 1 after
    // the add, 2 after the edit, 3 after the removal, with none for opening the pane or for the
    // refused add.
    platform::Token token = defaults().addObserver(kTWKPrefsCustomSites, 0, "test", [&](const auto&) { ++writes; });

    TWKPrefsTestSitesVC& pane = host(std::make_unique<TWKPrefsTestSitesVC>());
    EXPECT_EQ(pane.model()->rowCount(), 1000);
    EXPECT_EQ(writes, 0);
    // Loading filters the model and not the setting: 1000 rows in the table, while the stored list
    // still has its 1001 entries.
    EXPECT_EQ(defaults().arrayForKey(kTWKPrefsCustomSites), hosts);
    EXPECT_TRUE(pane.table()->selectionModel()->selectedRows().isEmpty());

    TWKBeep::ScopedCounter beeps;
    auto* add = ui::outlet<QPushButton>(pane.view(), "btn_addHost");
    add->click();
    EXPECT_EQ(writes, 1);
    std::optional<platform::Value> list = defaults().arrayForKey(kTWKPrefsCustomSites);
    // The first write puts the model's rows in place of the old list. The number 7 is gone and the
    // new host has come, so the size is 1001 again.
    ASSERT_EQ(list->size(), 1001u);
    EXPECT_EQ((*list)[1000], "www.example.com");
    EXPECT_EQ(pane.table()->currentIndex().row(), 1000);
    // With the new row still as it was added, a second press beeps and neither adds nor writes.
    add->click();
    EXPECT_EQ(beeps.count(), 1);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(defaults().arrayForKey(kTWKPrefsCustomSites)->size(), 1001u);
    pane.table()->closePersistentEditor(pane.table()->currentIndex());

    pane.model()->setData(pane.model()->index(7), "news.example.net", Qt::EditRole);
    EXPECT_EQ(writes, 2);
    EXPECT_EQ((*defaults().arrayForKey(kTWKPrefsCustomSites))[7], "news.example.net");

    QItemSelectionModel* selection = pane.table()->selectionModel();
    selection->clearSelection();
    // Two rows that are not neighbours. Once row 1 is gone, host3 moves up to row 2, and deleting
    // row 3 by its old number would hit host4. The survivors host0, host2 and host4 show that the
    // right two went.
    selection->select(pane.model()->index(1), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    selection->select(pane.model()->index(3), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QKeyEvent backspace(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    // Sent straight to the table, so the test does not depend on which widget has the focus.
    QCoreApplication::sendEvent(pane.table(), &backspace);
    list = defaults().arrayForKey(kTWKPrefsCustomSites);
    ASSERT_EQ(list->size(), 999u);
    // Both rows go in a single write.
    EXPECT_EQ(writes, 3);
    EXPECT_EQ((*list)[0], "host0.example.org");
    EXPECT_EQ((*list)[1], "host2.example.org");
    EXPECT_EQ((*list)[2], "host4.example.org");
}

// --- the certificate folder ---

TEST_F(PrefsTest, TWKPrefsVPNVCCertificateFolder) {
    // Empty when the folder can be neither found nor made, as in the test of the unavailable
    // folder.
    std::optional<fs::path> folder = TWKPKI::pkiDirectory();
    ASSERT_TRUE(folder);
    twk::test::put(*folder / "twkclient.crt", "certificate");
    TWKPrefsVPNVC& pane = host(std::make_unique<TWKPrefsVPNVC>());

    // The argument picks the action: 1 opens the folder, 2 deletes it after a question, and 3 does
    // nothing.
    pane.PKIBtn(1);
    ASSERT_EQ(urls_.urls.size(), 1u);
    EXPECT_EQ(urls_.urls[0], QUrl::fromLocalFile(QString::fromStdString(folder->string())));

    {
        // 1 answers with the default button, which is Cancel here, so the folder stays. The 0 in
        // the next block answers with Delete.
        QVAlertPresenter::ScopedOverride cancel(1);
        ui::outlet<QPushButton>(pane.view(), "btn_pkiDelete")->click();
        ASSERT_EQ(cancel.requests().size(), 1u);
        EXPECT_EQ(cancel.requests()[0].title, "Delete PKI folder?");
        EXPECT_EQ(cancel.requests()[0].message, QString::fromStdString("This will delete the folder: " + folder->string()));
        EXPECT_EQ(cancel.requests()[0].defaultTitle, "Cancel");
        EXPECT_EQ(cancel.requests()[0].alternateTitle, "Delete");
        EXPECT_TRUE(fs::exists(*folder / "twkclient.crt"));
    }
    {
        QVAlertPresenter::ScopedOverride remove(0);
        pane.PKIBtn(2);
        EXPECT_FALSE(fs::exists(*folder));
    }
    pane.PKIBtn(3);  // no such button: nothing
    // Still the one URL from the first call: neither the deletion nor the unknown button opened
    // anything.
    EXPECT_EQ(urls_.urls.size(), 1u);
}

TEST_F(PrefsTest, TWKPrefsVPNVCUnremovableFolder) {
    if (::geteuid() == 0) GTEST_SKIP() << "root removes a folder whatever its parent's mode";
    std::optional<fs::path> folder = TWKPKI::pkiDirectory();
    ASSERT_TRUE(folder);
    twk::test::put(*folder / "twkclient.crt", "certificate");
    // Removing an entry needs write permission on the directory that holds it, so with its parent
    // at 0500 the folder cannot be removed. The mode is put back straight after the attempt,
    // before the checks.
    ASSERT_EQ(::chmod(folder->parent_path().c_str(), 0500), 0);
    TWKPrefsVPNVC& pane = host(std::make_unique<TWKPrefsVPNVC>());
    EventCapture events;
    QVAlertPresenter::ScopedOverride alerts(0);
    pane.PKIBtn(2);
    ::chmod(folder->parent_path().c_str(), 0700);
    // The folder itself is still writable, so its files could be deleted one by one. The failed
    // removal must not have emptied it.
    EXPECT_TRUE(fs::exists(*folder / "twkclient.crt"));
    EXPECT_TRUE(twk::test::anyLineStartsWith(events, 8, "Unable to remove item: "));
    EXPECT_EQ(alerts.requests().size(), 2u);  // the question, then the error
}

TEST_F(PrefsTest, TWKPrefsVPNVCFolderUnavailable) {
    // The data home is a regular file: the folder can be neither found nor made.
    const fs::path file = dir_.path() / "not-a-folder";
    twk::test::put(file, "x");
    platform::paths::Roots roots = platform::paths::currentRoots();
    roots.userData = file;
    // Lasts to the end of the test, so both button presses below look for the folder under the
    // regular file.
    platform::paths::ScopedRoots scope(roots);
    ASSERT_FALSE(TWKPKI::pkiDirectory());

    TWKPrefsVPNVC& pane = host(std::make_unique<TWKPrefsVPNVC>());
    EventCapture events;
    TWKBeep::ScopedCounter beeps;
    QVAlertPresenter::ScopedOverride alerts(0);
    ui::outlet<QPushButton>(pane.view(), "btn_pkiOpen")->click();
    ui::outlet<QPushButton>(pane.view(), "btn_pkiDelete")->click();
    // One beep for each button.
    EXPECT_EQ(beeps.count(), 2);
    EXPECT_TRUE(urls_.urls.empty());
    // The folder is looked up before the question is asked, so there is no alert even for the
    // delete button.
    EXPECT_TRUE(alerts.requests().empty());
    EXPECT_EQ(twk::test::linesAt(events, 8).size(), 2u + 2u);  // the folder's own line and ours, twice
    EXPECT_TRUE(twk::test::anyLineStartsWith(events, 8, "PKI folder unavailable"));
    // The file that stands in the folder's place must not be removed or replaced.
    EXPECT_TRUE(fs::is_regular_file(file));
}

// --- the account page ---

TEST_F(PrefsTest, TWKPrefsAccountVCOpensTheAccountPage) {
    twk::test::RecordingDelegate& delegate = sharedDelegate();
    makeAccount();
    TWKPrefsAccountVC& pane = host(std::make_unique<TWKPrefsAccountVC>());
    ui::outlet<QPushButton>(pane.view(), "btn_accountInfo")->click();
    ASSERT_EQ(urls_.urls.size(), 1u);
    // Fully encoded, because toString() decodes some escapes by default and could then differ from
    // the string the delegate built.
    EXPECT_EQ(urls_.urls[0].toString(QUrl::FullyEncoded).toStdString(), delegate.accountURL());
    // Checks the address itself; the comparison above would also hold for two equally wrong ones.
    EXPECT_NE(delegate.accountURL().find("/account?hash="), std::string::npos);
}

}  // namespace

#include "prefs_test.moc"
