// The log window: levels and their dots, following new events, the snapshot table, the outline of logs,
// export, clear and delete all, the dots' drawing and the dates.
#include <QtCore/QDateTime>
#include <QtCore/QTimeZone>
#include <QtGui/QFontInfo>
#include <QtTest/QTest>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QTableView>
#include <QtWidgets/QTreeView>

#include <chrono>

#include "QVAlert.hpp"
#include "console/TWKGraphics.hpp"
#include "Render.hpp"
#include "app/TWKMainMenu.hpp"
#include "app/log/TWKLogEventTableModel.hpp"
#include "app/log/TWKLogOutlineModel.hpp"
#include "app/log/TWKLogVC.hpp"
#include "app/log/TWKLogWC.hpp"
#include "app/log/TWKStatusBallView.hpp"
#include "app/support/TWKBeep.hpp"
#include "app/support/TWKFilePanels.hpp"
#include "app_support.hpp"
#include "console/TWKSmallControls.hpp"
#include "core/TWKVPNLog.hpp"
#include "platform/fs.hpp"
#include "quarvel/QVLog.hpp"

namespace {

using namespace twk::test;

// Opens the real log window on the application's log and the connection logs, and checks its
// models, selection, widgets and painted pixels. The shared fixture sets up an app delegate and
// empties both logs, which outlive a single test; open() then shows the window and looks up its
// widgets. Data passes from logEvents into the log and, through a change notice, into the table
// model's snapshot, so a test has to call settle() before it looks for new rows. Some tests skip
// the window and work on the table model, the dots or the capsule directly.
platform::Date dateOf(const QDateTime& when) {
    return platform::Date(std::chrono::milliseconds(when.toMSecsSinceEpoch()));
}

// Looked up by name, so the tests follow the colour set instead of repeating its values.
QColor named(const char* name) { return TWKGraphics::sharedGraphics()->platformColorNamed(name); }

// Any value other than 1, 2 or 3 gives the error colour, also 0, so callers have to sort out rows
// without a dot first.
const char* dotColorName(int type) {
    switch (type) {
        case 1: return "log-capsule-debug";
        case 2: return "log-capsule-notice";
        case 3: return "log-capsule-warning";
        default: return "log-capsule-error";
    }
}

// The widget pointers are only borrowed from the window: they are set by open() and must not be
// used once the window has closed.
class LogWindowTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        makeCenter();
        mine_ = std::make_unique<TWKMAppDelegate>(environment());
        // Registered before the defaults and the window, so code that asks for the shared delegate
        // finds this one.
        TWKMAppDelegate::setSharedAppDelegate(mine_.get());
        mine_->registerSUDDefaults();
        registerLogScenes();
        TWKVPNLog::sharedVPNLog().clear();
        // Flushed before the clear; an event still waiting to be written could otherwise turn up
        // in the emptied log.
        appLog().flush();
        appLog().clear();
        settle();
    }
    void TearDown() override {
        // The window goes first, while its delegate and both logs still exist. A test that closes
        // it itself has to set wc_ to null.
        if (wc_ != nullptr && wc_->isWindowVisible()) wc_->close();
        settle();
        TWKMAppDelegate::setSharedAppDelegate(nullptr);
        // Blocks still queued run here, before the delegate they may refer to is destroyed.
        platform::dispatch::drainMain();
        mine_.reset();
        QCoreApplication::processEvents();
        TWKVPNLog::sharedVPNLog().clear();
        // The stored level would otherwise carry over and change which rows the next test sees.
        platform::Defaults::standard().removeObjectForKey(kTWKPrefsMinLogLevel);
        AppTest::TearDown();
    }

    static QVEventLog& appLog() { return QVEventLog::sharedEventLog(); }

    // Events can queue main-queue blocks and blocks can post events, so the two are run in turn.
    // Five rounds bound the wait; it does not loop until everything is idle.
    void settle() {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            platform::dispatch::drainMain();
        }
    }

    // Logged and flushed; the change notice arrives on the next settle.
    static void logEvents(const std::vector<int>& levels, const std::string& prefix) {
        // Numbers the whole batch from 0 whatever the level: {1, 2, 1, 8} gives texts 0 to 3, with
        // the level 1 events at 0 and 2.
        int n = 0;
        for (int level : levels) appLog().logEvent(std::make_shared<const QVEvent>(level, prefix + std::to_string(n++)));
        appLog().flush();
    }

    // Goes through the delegate as the application does. The widgets are found by object name and
    // each is asserted, since the tests use them without further checks.
    void open() {
        mine_->showLog();
        wc_ = dynamic_cast<TWKLogWC*>(mine_->logWC());
        ASSERT_NE(wc_, nullptr);
        vc_ = dynamic_cast<TWKLogVC*>(wc_->contentViewController());
        ASSERT_NE(vc_, nullptr);
        window_ = wc_->window();
        table_ = ui::outlet<QTableView>(window_, "logTable");
        outline_ = ui::outlet<QTreeView>(window_, "logOutline");
        combo_ = ui::outlet<QComboBox>(window_, "displayMenu");
        capsule_ = dynamic_cast<TWKCapsuleView*>(ui::outlet<QWidget>(window_, "logEventTypeView"));
        ASSERT_NE(table_, nullptr);
        ASSERT_NE(outline_, nullptr);
        ASSERT_NE(combo_, nullptr);
        ASSERT_NE(capsule_, nullptr);
        settle();
    }

    // Reads the model's snapshot and not the log, so it shows what the table shows, including rows
    // the log has already dropped.
    std::vector<std::string> shownTexts() const {
        std::vector<std::string> out;
        for (int row = 0; row < vc_->tableModel()->rowCount(); ++row) out.push_back(vc_->tableModel()->eventAt(row)->string());
        return out;
    }

    void click(const char* button) {
        auto* b = ui::outlet<QPushButton>(window_, button);
        ASSERT_NE(b, nullptr) << button;
        b->click();
        settle();
    }

    // A real mouse click on the viewport, so the view applies its own rules about which rows can
    // be selected; setting the selection model directly would bypass them. The row must be laid
    // out, hence the check of its rectangle.
    void clickOutlineRow(const QModelIndex& index) {
        const QRect rect = outline_->visualRect(index);
        ASSERT_TRUE(rect.isValid());
        QTest::mouseClick(outline_->viewport(), Qt::LeftButton, {}, rect.center());
        settle();
    }

    std::unique_ptr<TWKMAppDelegate> mine_;
    TWKLogWC* wc_ = nullptr;
    TWKLogVC* vc_ = nullptr;
    QWidget* window_ = nullptr;
    QTableView* table_ = nullptr;
    QTreeView* outline_ = nullptr;
    QComboBox* combo_ = nullptr;
    TWKCapsuleView* capsule_ = nullptr;
};

// Suites named after what they test, on one fixture.
class TWKLogVCTest : public LogWindowTest {};
class TWKLogWCTest : public LogWindowTest {};
class TWKLogEventTableModelTest : public LogWindowTest {};
class TWKLogLevelDotsImageTest : public LogWindowTest {};
class TWKRelativeDateTextTest : public LogWindowTest {};
class TWKCapsuleViewTest : public LogWindowTest {};

// Rows, dots and capsules per stored minimum level; a stored value no item carries keeps the pop-up.
TEST_F(TWKLogVCTest, Levels) {
    const std::vector<int> levels = {1, 2, 4, 8, 16};
    // Logged before the window exists, to cover the first load; the second batch covers the
    // updates.
    logEvents(levels, "first ");
    open();
    // A second batch after the window follows the log.
    logEvents(levels, "second ");
    settle();

    struct Case {
        int stored;
        std::vector<int> shown;  // levels, per batch
        int comboIndex;
    };
    // With 4 stored, each batch keeps its events 2, 3 and 4, so the table has six rows, "first 2"
    // to "second 4".
    const std::vector<Case> cases = {
        {1, {1, 2, 4, 8, 16}, 0},
        {2, {2, 4, 8, 16}, 1},
        {4, {4, 8, 16}, 2},
        {8, {8, 16}, 2},  // no item has 8: the pop-up stays on the last choice
    };
    // Level 16 has no dot of its own and gives 0.
    const auto dotOf = [](int level) { return level == 1 ? 1 : level == 2 ? 2 : level == 4 ? 3 : level == 8 ? 4 : 0; };
    // The capsule differs from the dot for level 16 only: it shows kind 4, the same as level 8.
    const auto capsuleOf = [&](int level) { return dotOf(level) == 0 ? 4 : dotOf(level); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // Written to the defaults and not through the pop-up, so the window has to notice a change
        // made elsewhere.
        platform::Defaults::standard().setInteger(kTWKPrefsMinLogLevel, c.stored);
        settle();
        std::vector<std::string> expected;
        std::vector<int> expectedLevels;
        for (const char* batch : {"first ", "second "}) {
            for (size_t i = 0; i < levels.size(); ++i) {
                if (std::find(c.shown.begin(), c.shown.end(), levels[i]) == c.shown.end()) continue;
                // The number is the event's place in its batch, not among the shown rows, so
                // hidden levels leave gaps.
                expected.push_back(batch + std::to_string(i));
                expectedLevels.push_back(levels[i]);
            }
        }
        // Fatal on a mismatch, because the loop below reads rows by the expected count.
        ASSERT_EQ(shownTexts(), expected);
        EXPECT_EQ(combo_->currentIndex(), c.comboIndex);
        for (int row = 0; row < static_cast<int>(expectedLevels.size()); ++row) {
            const QModelIndex status = vc_->tableModel()->index(row, TWKLogEventTableModel::StatusColumn);
            EXPECT_EQ(status.data(TWKLogEventTableModel::DotTypeRole).toInt(), dotOf(expectedLevels[row])) << row;
            table_->selectRow(row);
            EXPECT_EQ(capsule_->type(), capsuleOf(expectedLevels[row])) << row;
        }
    }
    // Choosing an item stores its tag.
    combo_->setCurrentIndex(0);
    // Setting the index from code does not emit activated, which Qt sends for a user's choice, so
    // it is emitted by hand.
    emit combo_->activated(0);
    EXPECT_EQ(platform::Defaults::standard().integerForKey(kTWKPrefsMinLogLevel), 1);
    // Without a selected row the capsule goes back to kind 0.
    table_->clearSelection();
    EXPECT_EQ(capsule_->type(), 0);
    expectPlainTextLabels(window_);
}

TEST_F(TWKLogVCTest, FollowsNewEventsWhileAtTheEnd) {
    std::vector<int> levels;
    // Every third event is Debug: 100 of level 1 and 200 of level 2. The default minimum hides the
    // first kind, which leaves the 200 rows expected below.
    for (int i = 0; i < 300; ++i) levels.push_back(i % 3 == 0 ? 1 : 2);
    logEvents(levels, "line ");
    open();
    // Low enough that the rows cannot all fit, so there is something to scroll.
    table_->setFixedHeight(120);
    settle();
    QScrollBar* bar = table_->verticalScrollBar();
    // Measured in the viewport's coordinates: the whole last row has to lie between its top and
    // its bottom edge.
    const auto lastRowVisible = [&] {
        const int last = vc_->tableModel()->rowCount() - 1;
        const QRect rect = table_->visualRect(vc_->tableModel()->index(last, TWKLogEventTableModel::LogLineColumn));
        return rect.top() >= 0 && rect.bottom() <= table_->viewport()->height();
    };
    ASSERT_EQ(vc_->tableModel()->rowCount(), 200);
    EXPECT_TRUE(lastRowVisible());
    EXPECT_TRUE(vc_->pinned());
    EXPECT_EQ(bar->value(), bar->maximum());

    // The user scrolls up: new events no longer move the table.
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    EXPECT_FALSE(vc_->pinned());
    // Selecting a row must not start the following again.
    table_->selectRow(5);
    EXPECT_FALSE(vc_->pinned());
    // Read after the selection, which may itself scroll the table.
    const int held = bar->value();
    logEvents({2, 2, 2}, "more ");
    settle();
    EXPECT_EQ(vc_->tableModel()->rowCount(), 203);
    // The three rows were added below the visible part, so an unchanged value also means unchanged
    // content on screen.
    EXPECT_EQ(bar->value(), held);
    // New rows are inserted: the selected row and the details stay.
    ASSERT_EQ(table_->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(table_->selectionModel()->selectedRows().front().row(), 5);
    EXPECT_EQ(ui::outlet<QPlainTextEdit>(window_, "logEventText")->toPlainText(),
              QString::fromStdString(vc_->tableModel()->eventAt(5)->string()));
    EXPECT_FALSE(lastRowVisible());

    // Back to within 5 px of the end follows again; 5 px does not.
    bar->setValue(bar->maximum() - 5);
    EXPECT_FALSE(vc_->pinned());
    bar->setValue(bar->maximum() - 4);
    EXPECT_TRUE(vc_->pinned());
    // One more row after following has resumed: 203 becomes 204 and the bar moves to its new
    // maximum.
    logEvents({2}, "after ");
    settle();
    EXPECT_EQ(vc_->tableModel()->rowCount(), 204);
    EXPECT_TRUE(lastRowVisible());
    EXPECT_EQ(bar->value(), bar->maximum());

    // A level change half-way keeps the scroll bar where it is.
    bar->setValue(bar->maximum() / 2);
    const int halfWay = bar->value();
    platform::Defaults::standard().setInteger(kTWKPrefsMinLogLevel, 1);
    settle();
    // All 300 first events plus the 3 and the 1 logged later; the 100 Debug rows now appear among
    // the others.
    EXPECT_EQ(vc_->tableModel()->rowCount(), 304);
    // It is the scroll offset that is kept, not the row that was under it.
    EXPECT_EQ(bar->value(), halfWay);
}

// Reads a row of the model by number, as a view holding an old row count would.
class PeekModel : public TWKLogEventTableModel {
public:
    // createIndex does no range check, while index() would turn a row out of range into an invalid
    // index before data() saw it. It is also protected, hence the subclass.
    QVariant at(int row, int column, int role = Qt::DisplayRole) const { return data(createIndex(row, column), role); }
};

// The log is cleared between the table's row count and its row reads: rows come from the snapshot only,
// and a row past it is empty.
TEST_F(TWKLogEventTableModelTest, ClearRace) {
    // A log of its own instead of the shared one, so the test decides when the model hears of a
    // change.
    auto log = std::make_shared<QVEventLog>();
    for (int i = 0; i < 3; ++i) log->logEvent(std::make_shared<const QVEvent>(2, "kept " + std::to_string(i)));
    log->flush();
    PeekModel model;
    // Takes the first snapshot at once: the three rows are there without any settling.
    model.setLog(log, 1);
    ASSERT_EQ(model.rowCount(), 3);
    // Three more arrive; their notice is still on its way, so a recomputed list would count six.
    for (int i = 0; i < 3; ++i) log->logEvent(std::make_shared<const QVEvent>(8, "late " + std::to_string(i)));
    log->flush();
    const int count = static_cast<int>(log->eventsGreaterThanOrEqualToLevel(1).size());
    // The log holds six events while the model still has three, so row 5 exists for one and not
    // for the other.
    ASSERT_EQ(count, 6);
    log->clear();
    // Row 5 is past the three rows of the snapshot; the text, the dot and the event all have to
    // come back empty, as does row -1.
    EXPECT_FALSE(model.at(count - 1, TWKLogEventTableModel::LogLineColumn).isValid());
    EXPECT_FALSE(model.at(count - 1, TWKLogEventTableModel::StatusColumn, TWKLogEventTableModel::DotTypeRole).isValid());
    EXPECT_FALSE(model.at(-1, TWKLogEventTableModel::DateColumn).isValid());
    EXPECT_EQ(model.eventAt(count - 1), nullptr);
    // Still readable after the log was cleared, because the snapshot keeps its events itself.
    EXPECT_EQ(model.at(2, TWKLogEventTableModel::LogLineColumn).toString(), "kept 2");
    // The notice: the snapshot is replaced.
    model.refresh();
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_FALSE(model.at(2, TWKLogEventTableModel::LogLineColumn).isValid());

    // The same through the window: clearing the application's log empties the table once its notice arrives.
    logEvents({2, 4, 8}, "window ");
    open();
    ASSERT_EQ(vc_->tableModel()->rowCount(), 3);
    table_->selectRow(2);
    appLog().clear();
    // No event loop has run since the clear, so the table goes on showing its old three rows until
    // the notice comes.
    EXPECT_EQ(vc_->tableModel()->rowCount(), 3);
    settle();
    EXPECT_EQ(vc_->tableModel()->rowCount(), 0);
    // The selected row vanished with the rest, so the details have to empty too.
    EXPECT_EQ(capsule_->type(), 0);
    table_->grab();  // paints with the empty model
}

TEST_F(TWKLogVCTest, Outline) {
    const auto first = platform::UUID::fromString("5AD0C3E2-2F4B-4F7E-9C55-0B6FD7A4E101");
    const auto second = platform::UUID::fromString("9B1D7E44-61A8-4C2B-8F0E-5D3C2A1B9F02");
    ASSERT_TRUE(first && second);
    TWKVPNLog::sharedVPNLog().logLine("first line", *first);
    TWKVPNLog::sharedVPNLog().logLine("second line", *second);
    TWKVPNLog::sharedVPNLog().logLine("second again", *second);
    // Each connection has its own log, so each is flushed separately.
    for (const auto& uuid : {*first, *second}) TWKVPNLog::sharedVPNLog().eventLogForUUID(uuid)->flush();
    logEvents({2}, "app ");
    open();

    TWKLogOutlineModel* model = vc_->outlineModel();
    const QModelIndex app = model->groupIndex(TWKLogOutlineModel::kAppGroup);
    const QModelIndex vpn = model->groupIndex(TWKLogOutlineModel::kVPNGroup);
    EXPECT_EQ(model->rowCount(), 2);
    EXPECT_EQ(app.data().toString(), "TARNWICK LOGS");
    EXPECT_EQ(model->index(0, 0, app).data().toString(), "App log");
    EXPECT_EQ(vpn.data().toString(), "VPN LOGS");
    // The order is taken from the log and not from the order of logging, which the outline does
    // not promise.
    const std::vector<platform::UUID> order = TWKVPNLog::sharedVPNLog().UUIDs();
    ASSERT_EQ(order.size(), 2u);
    ASSERT_EQ(model->rowCount(vpn), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(model->index(i, 0, vpn).data().toString().toStdString(), "OpenVPN " + order[i].string());
    }
    // A default reference means the application's log, which is selected when the window opens.
    EXPECT_EQ(vc_->selectedLog(), std::optional<TWKLogReference>(TWKLogReference()));
    // Equality: the identifier and the helper flag.
    TWKLogReference helper;
    // Differs from the default reference in this flag alone, so a comparison of identifiers would
    // call the two equal.
    helper.helperLog = true;
    EXPECT_NE(helper, TWKLogReference());
    EXPECT_NE(TWKLogReference(*first), TWKLogReference());
    // A bare identifier and an optional holding the same one give equal references.
    EXPECT_EQ(TWKLogReference(*first), TWKLogReference(first));

    // Group rows take no selection.
    clickOutlineRow(vpn);
    // The click is refused and the earlier selection stays; it is not cleared.
    EXPECT_EQ(vc_->selectedLog(), std::optional<TWKLogReference>(TWKLogReference()));
    clickOutlineRow(app);
    EXPECT_EQ(vc_->selectedLog(), std::optional<TWKLogReference>(TWKLogReference()));

    // A connection log, then a third connection appearing keeps it selected.
    const QModelIndex secondRow = model->indexOf(TWKLogReference(*second));
    ASSERT_TRUE(secondRow.isValid());
    clickOutlineRow(secondRow);
    EXPECT_EQ(vc_->selectedLog(), std::optional<TWKLogReference>(TWKLogReference(*second)));
    EXPECT_EQ(shownTexts(), (std::vector<std::string>{"second line", "second again"}));
    // Selects an event before the outline changes: a reset of the table would lose it.
    table_->selectRow(1);
    TWKVPNLog::sharedVPNLog().logLine("third", platform::UUID::random());
    settle();
    EXPECT_EQ(model->rowCount(vpn), 3);
    // The table and its selected event are left alone.
    ASSERT_EQ(table_->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(table_->selectionModel()->selectedRows().front().row(), 1);
    EXPECT_EQ(ui::outlet<QPlainTextEdit>(window_, "logEventText")->toPlainText(), "second again");
    ASSERT_EQ(outline_->selectionModel()->selectedRows().size(), 1);
    // Compared by reference and not by row, which may have moved when the third connection came
    // in.
    EXPECT_EQ(model->reference(outline_->selectionModel()->selectedRows().front()), TWKLogReference(*second));

    click("deleteAll");
    EXPECT_EQ(model->rowCount(model->groupIndex(TWKLogOutlineModel::kVPNGroup)), 0);
    // The selected log no longer exists, so the selection falls back to the application's log.
    EXPECT_EQ(vc_->selectedLog(), std::optional<TWKLogReference>(TWKLogReference()));
    ASSERT_EQ(outline_->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(outline_->selectionModel()->selectedRows().front().data().toString(), "App log");
    // The "app 0" event from the start is gone as well: the button removes the connection logs and
    // also empties the application's log.
    EXPECT_EQ(vc_->tableModel()->rowCount(), 0);
    EXPECT_TRUE(table_->selectionModel()->selectedRows().isEmpty());
    expectPlainTextLabels(window_);
}

TEST_F(TWKLogVCTest, ExportAndClear) {
    TempDir dir{"log-export"};
    const auto uuid = platform::UUID::fromString("5AD0C3E2-2F4B-4F7E-9C55-0B6FD7A4E101");
    TWKVPNLog::sharedVPNLog().logLine("vpn line", *uuid);
    TWKVPNLog::sharedVPNLog().eventLogForUUID(*uuid)->flush();
    logEvents({1, 2, 1, 8}, "export ");
    open();
    // Events 0 and 2 are Debug and hidden by the default minimum; the export further down has to
    // contain them all the same.
    EXPECT_EQ(shownTexts(), (std::vector<std::string>{"export 1", "export 3"}));

    {
        // The proposed names, and Cancel writes nothing.
        TWKFilePanels::ScopedScript panels;
        click("export");
        clickOutlineRow(vc_->outlineModel()->indexOf(TWKLogReference(*uuid)));
        click("export");
        // One request per click; the second click came after the selection moved to the connection
        // log, which changes the proposed name.
        ASSERT_EQ(panels.saveRequests().size(), 2u);
        EXPECT_EQ(panels.saveRequests()[0].proposedName, "Tarnwick log.txt");
        EXPECT_EQ(panels.saveRequests()[1].proposedName, "Tarnwick VPN log.txt");
        for (const auto& request : panels.saveRequests()) {
            EXPECT_EQ(request.suffix, "txt");
            EXPECT_TRUE(request.canCreateFolders);
        }
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }

    // The connection log is still selected from the block above.
    clickOutlineRow(vc_->outlineModel()->indexOf(TWKLogReference()));
    {
        // The whole log, hidden Debug events included; the suffix is added.
        TWKFilePanels::ScopedScript panels({dir.path() / "saved"});
        // Catches an alert instead of showing it, so a failed save would appear in the list
        // checked below.
        QVAlertPresenter::ScopedOverride alerts(1);
        click("export");
        EXPECT_TRUE(alerts.requests().empty());
        const auto written = platform::fs::readFile(dir.path() / "saved.txt", 1 << 20);
        ASSERT_TRUE(written.has_value());
        const std::string text(written->begin(), written->end());
        EXPECT_EQ(text, appLog().stringRepresentation());
        // The tab separates the text from what precedes it on its line.
        EXPECT_NE(text.find("\texport 0"), std::string::npos);
        EXPECT_NE(text.find("\texport 2"), std::string::npos);
    }
    {
        // A folder that does not exist: one alert with the error's description.
        const std::filesystem::path target = dir.path() / "missing" / "log.txt";
        platform::ErrorPtr expected;
        // Makes the same write fail directly to learn the system's message, so the test need not
        // spell out a text that varies by platform.
        ASSERT_FALSE(platform::fs::writeFileAtomically(target, std::string_view("x"), 0644, &expected));
        ASSERT_NE(expected, nullptr);
        TWKFilePanels::ScopedScript panels({target});
        QVAlertPresenter::ScopedOverride alerts(1);
        click("export");
        ASSERT_EQ(alerts.requests().size(), 1u);
        EXPECT_EQ(alerts.requests()[0].title.toStdString(), expected->localizedDescription());
        EXPECT_FALSE(alerts.requests()[0].title.isEmpty());
        // The export must not create the missing folder on its own.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
    }

    // Clear empties the selected log only.
    click("clear");
    EXPECT_EQ(vc_->tableModel()->rowCount(), 0);
    EXPECT_TRUE(appLog().events().empty());
    // The connection log keeps its single event.
    EXPECT_EQ(TWKVPNLog::sharedVPNLog().eventLogForUUID(*uuid)->events().size(), 1u);

    // Nothing selected: both actions beep and no panel opens.
    outline_->selectionModel()->clearSelection();
    settle();
    // No value at all, which is not the same as a default reference: that one would mean the
    // application's log.
    EXPECT_EQ(vc_->selectedLog(), std::nullopt);
    EXPECT_EQ(vc_->selectedEventLog(), nullptr);
    // Set up only now, so neither the beeps nor the panels count anything from the earlier clicks.
    TWKBeep::ScopedCounter beeps;
    TWKFilePanels::ScopedScript panels;
    click("clear");
    EXPECT_EQ(beeps.count(), 1);
    click("export");
    // A running total: one beep for clear and one for export.
    EXPECT_EQ(beeps.count(), 2);
    EXPECT_EQ(panels.count(), 0u);
}

TEST_F(TWKLogLevelDotsImageTest, DotsAndStatusBall) {
    struct Case {
        int tag;
        int width;
        std::vector<int> dots;
    };
    // Dots are 8 wide with gaps of 2: four take 4 × 8 + 3 × 2 = 38, three take 28 and two take 18.
    // A higher tag drops dots from the left.
    const std::vector<Case> cases = {{1, 38, {1, 2, 3, 4}}, {2, 28, {2, 3, 4}}, {4, 18, {3, 4}}};
    for (qreal ratio : {1.0, 2.0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "tag " << c.tag << " ratio " << ratio);
            const QImage image = TWKLogLevelDotsImage(c.tag, ratio);
            ASSERT_FALSE(image.isNull());
            // Real pixels: at ratio 2 the widest image is 76 × 16, while its size in
            // device-independent units stays 38 × 8.
            EXPECT_EQ(image.size(), QSize(qRound(c.width * ratio), qRound(8 * ratio)));
            EXPECT_EQ(image.deviceIndependentSize(), QSizeF(c.width, 8));
            for (size_t n = 0; n < c.dots.size(); ++n) {
                // Dot n is centred at 4 + 10n, so the third one is probed at x = 24.
                expectColorNear(probe(image, QPointF(4 + 10.0 * n, 4)), named(dotColorName(c.dots[n])), 2,
                                "dot " + std::to_string(n));
            }
            // x = 9 is the middle of the first gap, from 8 to 10, which has to stay transparent.
            EXPECT_EQ(probe(image, QPointF(9, 4)).alpha(), 0);
        }
    }
    // There is no image for level 8, just as the pop-up has no item for it.
    EXPECT_TRUE(TWKLogLevelDotsImage(8, 1).isNull());

    // The dot: 8 × 8 in the middle, shrunk to a smaller view, nothing for type 0.
    TWKStatusBallView ball;
    ball.setType(4);
    QImage image = renderWidget(ball, QSize(20, 20));
    expectColorNear(probe(image, QPointF(10, 10)), named("log-capsule-error"));
    // Painted pixels in the whole image minus those in the middle square from 6 to 14: zero means
    // nothing lies outside it.
    EXPECT_EQ(countPixels(image, [](QColor c) { return c.alpha() > 0; }) -
                  countPixels(image.copy(6, 6, 8, 8), [](QColor c) { return c.alpha() > 0; }),
              0);
    // A circle of diameter 8 covers about 50 pixels; asking for more than 30 nearly opaque ones
    // leaves room for the smoothed edge.
    EXPECT_GT(countPixels(image.copy(6, 6, 8, 8), [](QColor c) { return c.alpha() > 200; }), 30);
    image = renderWidget(ball, QSize(6, 6));
    expectColorNear(probe(image, QPointF(3, 3)), named("log-capsule-error"));
    // A circle of 6 leaves the corner empty; an unshrunk 8-px dot would cover it.
    EXPECT_LT(probe(image, QPointF(0, 0)).alpha(), 100);
    ball.setType(0);
    image = renderWidget(ball, QSize(20, 20));
    EXPECT_EQ(countPixels(image, [](QColor c) { return c.alpha() > 0; }), 0);

    // The same type twice repaints once.
    class Counting : public TWKStatusBallView {
    public:
        int paints = 0;

    protected:
        void paintEvent(QPaintEvent* event) override {
            ++paints;
            TWKStatusBallView::paintEvent(event);
        }
    };
    Counting counting;
    counting.resize(20, 20);
    counting.show();
    settle();
    // Drops the paints caused by showing the widget.
    counting.paints = 0;
    counting.setType(2);
    settle();
    EXPECT_EQ(counting.paints, 1);
    counting.setType(2);
    settle();
    EXPECT_EQ(counting.paints, 1);
}

TEST_F(TWKRelativeDateTextTest, Dates) {
    // The zone is passed in, so the result does not depend on where the test runs.
    const QTimeZone zone("Asia/Kathmandu");
    ASSERT_TRUE(zone.isValid());
    const QLocale locale(QLocale::English, QLocale::UnitedKingdom);
    // Ten past midnight. 23:50 is only 20 minutes earlier and still has to read "Yesterday", so
    // calendar days count and not hours. In UTC both times fall on 1 May (18:25 and 18:05), so the
    // days have to be taken in the given zone.
    const QDateTime now(QDate(2020, 5, 2), QTime(0, 10), zone);
    const auto text = [&](const QDateTime& when) { return TWKRelativeDateText(dateOf(when), dateOf(now), locale, zone); };
    // Formatted by the same locale, as the short format depends on Qt's locale data.
    const QString lateTime = locale.toString(QTime(23, 50), QLocale::ShortFormat);
    EXPECT_EQ(text(QDateTime(QDate(2020, 5, 1), QTime(23, 50), zone)), "Yesterday, " + lateTime);
    EXPECT_EQ(text(QDateTime(QDate(2020, 5, 2), QTime(0, 5), zone)),
              "Today, " + locale.toString(QTime(0, 5), QLocale::ShortFormat));
    // Three calendar days back, so the date itself takes the place of a word.
    EXPECT_EQ(text(QDateTime(QDate(2020, 4, 29), QTime(23, 50), zone)),
              locale.toString(QDate(2020, 4, 29), QLocale::ShortFormat) + ", " + lateTime);

    // The details pane's UTC field.
    const QDateTime instant(QDate(2020, 5, 1), QTime(14, 3, 9), QTimeZone::utc());
    appLog().logEvent(std::make_shared<const QVEvent>(8, "dated", dateOf(instant)));
    appLog().flush();
    open();
    ASSERT_EQ(vc_->tableModel()->rowCount(), 1);
    table_->selectRow(0);
    auto* gmt = ui::outlet<QLabel>(window_, "logEventDateFieldGMT");
    auto* local = ui::outlet<QLabel>(window_, "logEventDateFieldLocal");
    ASSERT_NE(gmt, nullptr);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(gmt->text(), "2020-05-01 14:03:09 +0000");
    // The local text depends on the machine's time zone, so only its presence is checked.
    EXPECT_FALSE(local->text().isEmpty());
    expectPlainTextLabels(window_);
}

TEST_F(TWKLogWCTest, Rendered) {
    std::vector<int> levels;
    // Eight rounds of five levels. None is Debug, so the default minimum shows all 40 rows; each
    // fifth one, level 16, has no dot.
    for (int i = 0; i < 40; ++i) levels.push_back(std::vector<int>{2, 4, 8, 2, 16}[i % 5]);
    logEvents(levels, "mixed ");
    open();
    window_->resize(760, 520);
    settle();
    // The window opens at the end of the log; the checks below count on row 0 being visible.
    table_->scrollToTop();
    table_->selectRow(2);
    settle();
    const QImage image = renderWidget(*window_, QSize(760, 520));
    // Kept for looking at by eye; the checks use the image in memory.
    image.save(QString(TWK_TEST_ARTIFACTS_DIR) + "/log-window.png");
    int checked = 0;
    std::vector<int> seen;
    for (int row = 0; row < vc_->tableModel()->rowCount(); ++row) {
        const QModelIndex status = vc_->tableModel()->index(row, TWKLogEventTableModel::StatusColumn);
        const QRect rect = table_->visualRect(status);
        // Rows not fully inside the viewport are skipped, since their dots may be cut off or
        // missing from the picture.
        if (rect.top() < 0 || rect.bottom() > table_->viewport()->height()) continue;
        // The rectangle is in viewport coordinates and the picture is of the whole window, so the
        // point is converted; the added 0.5 aims at the middle of the pixel.
        const QPoint centre = table_->viewport()->mapTo(window_, rect.center());
        const QColor color = probe(image, QPointF(centre) + QPointF(0.5, 0.5));
        const int type = status.data(TWKLogEventTableModel::DotTypeRole).toInt();
        SCOPED_TRACE(row);
        if (type == 0) {
            // A row without a dot must at least not show the error colour, although its capsule
            // would be of the error kind.
            EXPECT_FALSE(color == named("log-capsule-error")) << colorName(color);
            continue;
        }
        expectColorNear(color, named(dotColorName(type)), 2, "row " + std::to_string(row));
        seen.push_back(type);
        ++checked;
    }
    // Guards against a pass in which the loop skipped nearly every row.
    EXPECT_GE(checked, 8);
    // Levels 2, 4, 8 and 2 of the first four rows, as dot types.
    EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 4), (std::vector<int>{2, 3, 4, 2}));
    auto* text = ui::outlet<QPlainTextEdit>(window_, "logEventText");
    ASSERT_NE(text, nullptr);
    // QFontInfo tells which font is really used after matching, not the one that was asked for.
    EXPECT_EQ(QFontInfo(text->font()).family(), "DejaVu Sans Mono");
    EXPECT_EQ(text->toPlainText(), "mixed 2");
    // Row 2 is selected and has level 8, which is kind 4.
    EXPECT_EQ(capsule_->type(), 4);
    expectPlainTextLabels(window_);
}

// Window ▸ Log of the main menu opens the window on "App log", following new lines; a second choice
// brings the same window back, which goes when closed.
TEST_F(TWKLogWCTest, FromTheWindowMenu) {
    logEvents({2, 2}, "before ");
    QMenuBar bar;
    TWKMainMenu::build(&bar, *mine_);
    QAction* item = nullptr;
    for (QAction* menu : bar.actions()) {
        // Entries without a submenu have no menu() to search.
        if (menu->text() != "Window" || menu->menu() == nullptr) continue;
        for (QAction* action : menu->menu()->actions()) {
            if (action->text() == "Log") item = action;
        }
    }
    ASSERT_NE(item, nullptr);
    item->trigger();
    settle();
    auto* wc = dynamic_cast<TWKLogWC*>(mine_->logWC());
    ASSERT_NE(wc, nullptr);
    // Stored at once so that TearDown closes the window even if a later assertion ends the test
    // early.
    wc_ = wc;
    EXPECT_TRUE(wc->isWindowVisible());
    auto* vc = dynamic_cast<TWKLogVC*>(wc->contentViewController());
    ASSERT_NE(vc, nullptr);
    EXPECT_EQ(vc->selectedLog(), std::optional<TWKLogReference>(TWKLogReference()));
    auto* outline = ui::outlet<QTreeView>(wc->window(), "logOutline");
    ASSERT_NE(outline, nullptr);
    ASSERT_EQ(outline->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(outline->selectionModel()->selectedRows().front().data().toString(), "App log");
    QVLog(2, "a new line {}", 7);
    appLog().flush();
    settle();
    const int rows = vc->tableModel()->rowCount();
    // Only a lower bound; the new line is looked for in the last row instead of at a fixed one.
    ASSERT_GT(rows, 2);
    EXPECT_EQ(vc->tableModel()->eventAt(rows - 1)->string(), "a new line 7");
    EXPECT_TRUE(vc->pinned());
    item->trigger();
    // The same controller as before: the second choice builds no new window.
    EXPECT_EQ(mine_->logWC(), wc);
    // A QPointer turns null when its object is destroyed, so it can be checked safely after the
    // close, unlike the plain pointer.
    QPointer<TWKLogWC> closing(wc);
    wc->close();
    wc_ = nullptr;
    // The controller may be deleted only once control is back in the event loop, so the check
    // waits for that.
    settle();
    EXPECT_EQ(closing, nullptr);
}

// The level capsule: each kind's text and colour; another value is logged and changes nothing.
TEST_F(TWKCapsuleViewTest, Types) {
    TWKCapsuleView capsule;
    // The kind before any call of setType.
    EXPECT_EQ(capsule.type(), 2);
    EXPECT_EQ(capsule.string(), std::optional<QString>("NOTICE"));
    EXPECT_EQ(capsule.fontSize(), 9.0);
    struct Case {
        int type;
        const char* text;
        const char* color;
    };
    // The connection kind shares the Debug colour, so the text alone tells them apart. It comes
    // last, which fixes the look the unknown value below has to keep.
    const std::vector<Case> cases = {{1, "DEBUG", "log-capsule-debug"},     {2, "NOTICE", "log-capsule-notice"},
                                     {3, "WARNING", "log-capsule-warning"}, {4, "ERROR", "log-capsule-error"},
                                     {5, "OpenVPN", "log-capsule-debug"}};
    for (const Case& c : cases) {
        capsule.setType(c.type);
        EXPECT_EQ(capsule.string(), std::optional<QString>(c.text)) << c.type;
        EXPECT_EQ(capsule.color(), std::optional<QColor>(named(c.color))) << c.type;
    }
    // Starts capturing only now, so the message found below comes from the unknown value.
    EventCapture capture;
    capsule.setType(9);
    EXPECT_EQ(capsule.type(), 9) << "stored, the look kept";
    EXPECT_EQ(capsule.string(), std::optional<QString>("OpenVPN"));
    EXPECT_TRUE(anyLineStartsWith(capture, 8, "Unexpected value in setType:"));
    // Zero is a valid kind and not an unexpected value: it removes the text, and the capsule
    // paints nothing at all.
    capsule.setType(0);
    EXPECT_EQ(capsule.string(), std::nullopt);
    const QImage image = renderWidget(capsule, QSize(64, 16));
    EXPECT_EQ(countPixels(image, [](QColor c) { return c.alpha() > 0; }), 0);
}

}  // namespace
