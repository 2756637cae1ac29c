// The server manager window: its outline, reordering by drag, deleting with undo, the compact flag,
// saving and synchronising.
#include <gtest/gtest.h>

#include <QtCore/QMimeData>
#include <QtGui/QAction>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QUndoStack>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionViewItem>
#include <QtWidgets/QTreeView>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "QVAlert.hpp"
#include "app/manager/TWKProxyManagerImportVC.hpp"
#include "app/manager/TWKProxyManagerProxyVC.hpp"
#include "app/manager/TWKProxyOutlineDelegate.hpp"
#include "core/TWKPrefs.hpp"
#include "platform/defaults.hpp"
#include "server_manager_support.hpp"

namespace {

using twk::test::EventCapture;
using twk::test::kAppWait;
using twk::test::serviceDouble;
using twk::test::ParamsRecorder;
using twk::test::kServerA;
using twk::test::kServerB;
using twk::test::kServerC;
using twk::test::kServerD;
namespace fs = std::filesystem;

// Adds access to the outline, to the place of a row's check box and to the saved file, so the
// tests can act through the view and compare what is shown with what is stored.
class TWKProxyManagerTest : public twk::test::ServerManagerTest {
protected:
    QTreeView& outline() { return *manager().proxiesOutline(); }

    // The point of a row's check box in the outline's viewport.
    QPoint checkBoxPoint(const QModelIndex& index) {
        // The style computes the box from an option built by hand, so its features and decoration
        // size have to describe the row as it is painted. visualRect() is in viewport coordinates,
        // and so is the centre returned, ready for a mouse click on the viewport.
        QStyleOptionViewItem option;
        option.initFrom(outline().viewport());
        option.rect = outline().visualRect(index);
        option.features |= QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDecoration |
                           QStyleOptionViewItem::HasDisplay;
        option.decorationSize = QSize(28, 28);
        return outline().style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, &outline()).center();
    }

    // The custom servers' UUIDs in the order proxies.json lists them.
    std::vector<std::string> customOrderOnDisk() {
        std::ifstream in(store().proxiesArchivePath());
        std::stringstream text;
        text << in.rdbuf();
        std::vector<std::string> out;
        const std::optional<platform::Value> list = platform::json::parse(text.str(), nullptr);
        // Text that does not parse, or is not an array, gives an empty list, so the caller's
        // comparison fails instead of crashing.
        if (!list || !list->is_array()) return out;
        for (const auto& entry : *list) {
            // Type 4 marks a custom server. An entry without a UUID stays in the list as an empty
            // string, so it shows up in the comparison.
            if (platform::json::asInt(entry, "proxyType") == 4) out.push_back(platform::json::asString(entry, "UUID").value_or(""));
        }
        return out;
    }
};

TEST_F(TWKProxyManagerTest, OutlineGroupsRowsAndCheckBoxes) {
    TWKProxyManagerWC& wc = openManager();
    EXPECT_EQ(wc.window()->size(), QSize(900, 640));
    EXPECT_EQ(wc.window()->minimumSize(), QSize(640, 420));
    TWKProxyOutlineModel& m = model();
    // Asserted because the rows of the three groups are read directly below.
    ASSERT_EQ(m.rowCount(), 3);
    const std::vector<std::string> headers = {m.index(0, 0).data().toString().toStdString(),
                                              m.index(1, 0).data().toString().toStdString(),
                                              m.index(2, 0).data().toString().toStdString()};
    // The number in brackets is the group's row count, and a group without servers keeps its
    // header.
    EXPECT_EQ(headers, (std::vector<std::string>{"TARNWICK SERVERS (2)", "KEZ SERVERS (0)", "CUSTOM SERVERS (4)"}));
    EXPECT_EQ(m.rowCount(m.groupIndex(1)), 0);
    EXPECT_EQ(outlineNames(2), (std::vector<std::string>{"Office Proxy", "Home VPN", "Travel SOCKS", "Backup"}));

    // Rows are 20 px for groups, 32 px for servers.
    EXPECT_EQ(outline().visualRect(m.groupIndex(0)).height(), TWKProxyOutlineDelegate::kGroupRowHeight);
    EXPECT_EQ(outline().visualRect(m.index(0, 0, m.groupIndex(0))).height(), TWKProxyOutlineDelegate::kServerRowHeight);
    EXPECT_EQ(TWKProxyOutlineDelegate::kGroupRowHeight, 20);
    EXPECT_EQ(TWKProxyOutlineDelegate::kServerRowHeight, 32);

    // A click on a group row selects nothing: the import view stays.
    QTest::mouseClick(outline().viewport(), Qt::LeftButton, {}, outline().visualRect(m.groupIndex(2)).center());
    settle();
    EXPECT_EQ(manager().selectedProxy(), nullptr);
    // With no selection the right side is view type 1, the import view.
    EXPECT_EQ(manager().rightViewType(), 1);
    EXPECT_NE(dynamic_cast<TWKProxyManagerImportVC*>(manager().rightVC()), nullptr);

    // Off when disabled, mixed when enabled and down, on otherwise.
    server(kServerA)->setEnabled(false);
    // Server C is left as the fixture made it and so provides the plain checked case beside the
    // disabled A and the B that is down.
    server(kServerB)->setProxyStatus(1);
    manager()._refresh();
    // Builds a fresh index on each call, so it reads the model's present state rather than one
    // held from before a refresh.
    auto stateOf = [&](int row) { return m.index(row, 0, m.groupIndex(2)).data(Qt::CheckStateRole).toInt(); };
    EXPECT_EQ(stateOf(0), Qt::Unchecked);
    EXPECT_EQ(stateOf(1), Qt::PartiallyChecked);
    EXPECT_EQ(stateOf(2), Qt::Checked);

    // A click on the mixed box stores enabled and the row shows mixed again.
    server(kServerB)->setEnabled(false);
    // Both changes happen before the recorder exists, so the one post counted below belongs to the
    // click.
    server(kServerB)->setEnabled(true);
    ParamsRecorder params;
    const QModelIndex b = m.index(1, 0, m.groupIndex(2));
    QTest::mouseClick(outline().viewport(), Qt::LeftButton, {}, checkBoxPoint(b));
    settle();
    EXPECT_TRUE(server(kServerB)->enabled());
    ASSERT_EQ(params.posts.size(), 1u);
    EXPECT_EQ(params.posts[0], std::make_pair(static_cast<const void*>(server(kServerB).get()), std::string("enabled")));
    // The server is enabled but its status is still 1, so the box returns to mixed and does not
    // stay on the value the click gave it.
    EXPECT_EQ(stateOf(1), Qt::PartiallyChecked);
    // And a click on an on box turns the server off.
    QTest::mouseClick(outline().viewport(), Qt::LeftButton, {}, checkBoxPoint(m.index(2, 0, m.groupIndex(2))));
    settle();
    EXPECT_FALSE(server(kServerC)->enabled());
    EXPECT_EQ(stateOf(2), Qt::Unchecked);
}

// Checks the order value for a gap in a sorted list, where index 0 lies before the first entry and
// index 4 after the last of four.
TEST(TWKProxyDropOrder, Table) {
    struct Row {
        std::vector<float> orders;
        int64_t index;
        std::optional<double> expected;
    };
    // Between neighbours the result is the midpoint: index 2 lies between 2001 and 2002 and gives
    // 2001.5. At the ends it is 0.1 outside, so 1999.9 or 2003.1. Equal neighbours give their own
    // value, and an empty list gives none. In the last row the midpoint 16777217 has no exact
    // float form, so the result has to be a double.
    const std::vector<Row> rows = {
        {{2000, 2001, 2002, 2003}, 0, 1999.9},
        {{2000, 2001, 2002, 2003}, 2, 2001.5},
        {{2000, 2001, 2002, 2003}, 4, 2003.1},
        {{}, 0, std::nullopt},
        {{2001, 2001}, 1, 2001},
        // The neighbours' difference is taken in single precision.
        {{16777216.0f, 16777218.0f}, 1, 16777217},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.index);
        const std::optional<double> got = TWKProxyDropOrder(row.orders, row.index);
        // Stops the test on a mismatch, so the expected value below is dereferenced only when it
        // exists.
        ASSERT_EQ(got.has_value(), row.expected.has_value());
        if (got) {
            // Values such as 1999.9 have no exact binary form, so the comparison allows a few
            // units in the last place.
            EXPECT_DOUBLE_EQ(*got, *row.expected);
        }
    }
}

// Asks the model directly, without a view. A drop is accepted when the text is the UUID of a known
// server, the parent is the group of that server's type, and the row names a gap.
TEST_F(TWKProxyManagerTest, DropValidation) {
    openManager();
    TWKProxyOutlineModel& m = model();
    auto mime = [](const std::string& text) {
        auto data = std::make_unique<QMimeData>();
        data->setText(QString::fromStdString(text));
        return data;
    };
    const std::string de1 = ownServer("de1")->UUID().string();
    // Used in an accepted row to show that the UUID is matched without regard to case.
    const std::string lowerC = QString::fromLatin1(kServerC).toLower().toStdString();
    struct Row {
        const char* what;
        std::string text;
        int row;
        QModelIndex parent;
        bool accepted;
    };
    // Row 4 is the gap after the last of four servers. Row -1 is what Qt passes for a drop on the
    // item itself instead of between its children, and it is refused even for the right group.
    const std::vector<Row> rows = {
        {"custom at 0", kServerC, 0, m.groupIndex(2), true},
        {"custom at 2", kServerC, 2, m.groupIndex(2), true},
        {"custom at the end", lowerC, 4, m.groupIndex(2), true},
        {"onto a row", kServerC, -1, m.groupIndex(2), false},
        {"custom into own", kServerC, 0, m.groupIndex(0), false},
        {"own into custom", de1, 0, m.groupIndex(2), false},
        {"own into own", de1, 1, m.groupIndex(0), true},
        {"into kez", kServerC, 0, m.groupIndex(1), false},
        {"into the root", kServerC, 0, QModelIndex(), false},
        {"onto a server row", kServerC, 0, m.index(0, 0, m.groupIndex(2)), false},
        {"no UUID", "not-a-uuid", 0, m.groupIndex(2), false},
        {"unknown UUID", "E0000000-0000-4000-8000-00000000000E", 0, m.groupIndex(2), false},
        {"group drag", "<UNEXPECTEDLY-NIL>", 0, m.groupIndex(2), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto data = mime(row.text);
        EXPECT_EQ(m.canDropMimeData(data.get(), Qt::MoveAction, row.row, 0, row.parent), row.accepted);
    }
    // A drag carries the upper-case UUID, or the placeholder for a group row.
    std::unique_ptr<QMimeData> dragged(m.mimeData({m.index(2, 0, m.groupIndex(2))}));
    EXPECT_EQ(dragged->text().toStdString(), kServerC);
    // The caller owns what mimeData() returns, hence the unique_ptr. The placeholder is the text
    // refused in the "group drag" row, so a dragged group has nowhere to land.
    std::unique_ptr<QMimeData> group(m.mimeData({m.groupIndex(2)}));
    EXPECT_EQ(group->text().toStdString(), "<UNEXPECTEDLY-NIL>");
    EXPECT_EQ(m.mimeTypes(), QStringList{"text/plain"});
}

// Sends the drag events to the viewport, so the view's choice of gap, the model's drop and the
// save are tested together.
TEST_F(TWKProxyManagerTest, DragBetweenTwoServersKeepsTheOrderThroughSave) {
    openManager();
    TWKProxyOutlineModel& m = model();
    QWidget* viewport = outline().viewport();
    const QRect c = outline().visualRect(m.index(2, 0, m.groupIndex(2)));
    // One pixel below the top edge of Travel SOCKS, near enough for the view to take it as the gap
    // above that row, which is index 2.
    const QPoint gap(c.center().x(), c.top() + 1);
    auto data = std::make_unique<QMimeData>();
    data->setText(kServerD);
    ParamsRecorder params;
    // Enter, move and drop are sent in the order of a real drag. The events hold a plain pointer
    // to the data, which the test owns and must keep until the drop is done.
    QDragEnterEvent enter(gap, Qt::MoveAction, data.get(), Qt::LeftButton, {});
    QCoreApplication::sendEvent(viewport, &enter);
    QDragMoveEvent move(gap, Qt::MoveAction, data.get(), Qt::LeftButton, {});
    QCoreApplication::sendEvent(viewport, &move);
    EXPECT_TRUE(move.isAccepted());
    QDropEvent drop(gap, Qt::MoveAction, data.get(), Qt::LeftButton, {});
    QCoreApplication::sendEvent(viewport, &drop);
    settle();
    EXPECT_EQ(outlineNames(2), (std::vector<std::string>{"Office Proxy", "Home VPN", "Backup", "Travel SOCKS"}));
    const TWKProxyArray custom = store().orderedProxiesOfTypeMask(4);
    EXPECT_EQ(namesOf(custom), (std::vector<std::string>{"Office Proxy", "Home VPN", "Backup", "Travel SOCKS"}));
    std::vector<double> orders;
    for (const auto& s : custom) orders.push_back(s->order().value_or(-1));
    // The servers end with whole, consecutive orders, so the moved one does not keep a midpoint
    // such as 2001.5.
    EXPECT_EQ(orders, (std::vector<double>{2000, 2001, 2002, 2003}));
    // The whole drop makes a single post, whatever number of servers were renumbered.
    EXPECT_EQ(params.keys(), std::vector<std::string>{"order"});

    ui::outlet<QPushButton>(manager().view(), "btn_save")->click();
    settle();
    // The file lists D before C, so the new order reaches the disk and not just the outline.
    EXPECT_EQ(customOrderOnDisk(), (std::vector<std::string>{kServerA, kServerB, kServerD, kServerC}));
}

// Deletes a server from the middle, undoes that, then saves and reloads to see that its new place
// is kept.
TEST_F(TWKProxyManagerTest, DeleteAndUndoPutsTheServerLastForGood) {
    TWKProxyManagerWC& wc = openManager();
    TWKProxyManagerVC& vc = manager();
    platform::ErrorPtr error;
    ASSERT_TRUE(vc.deleteProxy(server(kServerC), &error));
    settle();
    EXPECT_EQ(server(kServerC), nullptr);
    EXPECT_EQ(outlineNames(2), (std::vector<std::string>{"Office Proxy", "Home VPN", "Backup"}));
    EXPECT_EQ(wc.undoManager()->undoText().toStdString(), "Delete Travel SOCKS");

    ASSERT_NE(wc.undoAction(), nullptr);
    EXPECT_EQ(wc.undoAction()->shortcut(), QKeySequence(QKeySequence::Undo));
    // Goes through the window's action rather than the undo stack, so the menu command's
    // connection is tested too.
    wc.undoAction()->trigger();
    settle();
    // Travel SOCKS was third before the deletion; undo brings it back at the end, not in its old
    // place.
    EXPECT_EQ(outlineNames(2), (std::vector<std::string>{"Office Proxy", "Home VPN", "Backup", "Travel SOCKS"}));
    // The undo cannot itself be redone, and no older step is left.
    EXPECT_FALSE(wc.undoManager()->canRedo());
    EXPECT_FALSE(wc.undoManager()->canUndo());

    ui::outlet<QPushButton>(vc.view(), "btn_save")->click();
    settle();
    // Reloading replaces what is in memory with the saved file, so the checks after it see what
    // was written.
    ASSERT_TRUE(store().loadFromDiskRetErr());
    EXPECT_EQ(namesOf(store().orderedProxiesOfTypeMask(4)),
              (std::vector<std::string>{"Office Proxy", "Home VPN", "Backup", "Travel SOCKS"}));
    // Custom orders count from 2000, so the last of four has 2003.
    EXPECT_EQ(store().orderedProxiesOfTypeMask(4).back()->order(), 2003);

    // Own servers cannot be deleted; without a selection nothing is deleted.
    const size_t before = store().proxies()->size();
    // The refused call reports through the error and leaves the collection's size unchanged.
    ASSERT_FALSE(vc.deleteProxy(ownServer("de1"), &error));
    EXPECT_EQ(error->code, 20009);
    EXPECT_EQ(error->localizedDescription(), "proxy_cannot_be_deleted");
    EXPECT_EQ(store().proxies()->size(), before);
    // Null clears the selection, which gives a different code, 20008, from the 20009 of a server
    // that may not be deleted.
    vc.selectProxy(nullptr);
    ASSERT_FALSE(vc.deleteSelectedProxy(&error));
    EXPECT_EQ(error->code, 20008);

    // The delete command follows the selection.
    settle();
    vc.selectProxy(ownServer("de1"));
    EXPECT_FALSE(vc.deleteMenuAction()->isEnabled());
    EXPECT_FALSE(vc.btn_deleteProxy()->isEnabled());
    // The same menu action and button turn on again for a custom server, so both must be updated
    // on each change of selection.
    vc.selectProxy(store().proxyWithUUID(kServerA));
    EXPECT_TRUE(vc.deleteMenuAction()->isEnabled());
    EXPECT_TRUE(vc.btn_deleteProxy()->isEnabled());
}

TEST_F(TWKProxyManagerTest, CompactFlagFollowsTheHeight) {
    TWKProxyManagerWC& wc = openManager();
    // The window opens 640 high, under the limit, so it is enlarged first to start from the normal
    // layout.
    wc.window()->resize(900, 700);
    EXPECT_FALSE(wc.mini());
    // Created after the first resize, so that change is not counted.
    QSignalSpy spy(&wc, &TWKProxyManagerWC::miniChanged);
    wc.window()->resize(900, 680);
    EXPECT_FALSE(wc.mini());
    // The limit is 680: that height is still normal and 679 is compact.
    wc.window()->resize(900, 679);
    EXPECT_TRUE(wc.mini());
    wc.window()->resize(900, 678);
    wc.window()->resize(900, 700);
    EXPECT_FALSE(wc.mini());
    // Of the four resizes watched, 679 and the return to 700 change the flag. 680 and 678 leave it
    // as it was and emit nothing.
    ASSERT_EQ(spy.count(), 2);
    EXPECT_TRUE(spy.at(0).at(0).toBool());
    EXPECT_FALSE(spy.at(1).at(0).toBool());
}

TEST_F(TWKProxyManagerTest, SyncNowWithSyncOff) {
    TWKProxyManagerWC& wc = openManager();
    platform::Defaults::standard().setBool(kTWKPrefsSyncEnabled, false);
    // The presenter's 1 is the first button, "Open Preferences".
    QVAlertPresenter::ScopedOverride alerts(1);
    ui::outlet<QPushButton>(manager().view(), "btn_sync")->click();
    settle();
    ASSERT_EQ(alerts.requests().size(), 1u);
    EXPECT_EQ(alerts.requests()[0].title.toStdString(), "Sync not enabled");
    EXPECT_EQ(alerts.requests()[0].message.toStdString(),
              "To sync your proxy settings to the cloud, you must enable cloud syncing in Preferences.");
    // The answer opens the preferences at the tab "interface"; without a window the helper would
    // give nullopt and fail here.
    EXPECT_EQ(selectedPrefsTab(sharedDelegate().prefsWC()), "interface");
    // With sync off the button stops at the alert and sends nothing to the service.
    EXPECT_TRUE(serviceDouble().requests().empty());
    (void)wc;
}

TEST_F(TWKProxyManagerTest, SyncNowWithSyncOn) {
    makeAccount();
    // Drops earlier requests, so what is recorded from here on comes after the account was made.
    serviceDouble().clearRequests();
    platform::Defaults::standard().setBool(kTWKPrefsSyncEnabled, true);
    TWKProxyManagerWC& wc = openManager();
    {
        // The inner block ends this alert override before the second half of the test installs its
        // own.
        EventCapture capture;
        QVAlertPresenter::ScopedOverride alerts(0);
        wc.sync();
        // The sync finishes later, so the test pumps events until its success message is captured.
        ASSERT_TRUE(pumpUntil([&] { return contains(messages(capture), "Successfully synced proxies with server"); }));
        settle();
        EXPECT_TRUE(alerts.requests().empty());
    }
    // A failing upload shows its error and writes the alert's response.
    server(kServerA)->setDisplayName("Office Proxy 2");
    // The rename gives the second sync a local change to send. The fault names set-proxies alone,
    // so the download is left to work and the upload gets status 500.
    twk::service::Fault fault;
    fault.endpoint = "set-proxies";
    fault.status = 500;
    serviceDouble().addFault(fault);
    // Answer 1, the first button, is written to the console as RC: 1000, which the check below
    // looks for.
    QVAlertPresenter::ScopedOverride alerts(1);
    // Cleared before the sync, so an older line cannot satisfy the search.
    console().clear();
    wc.sync();
    auto wroteResponse = [&] {
        const auto lines = console().lines();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("RC: 1000") != std::string::npos; });
    };
    // The request and the console line are separate effects, so the test waits for both before it
    // reads the alert.
    ASSERT_TRUE(pumpUntil([&] { return !alerts.requests().empty() && wroteResponse(); }));
    EXPECT_EQ(alerts.requests()[0].title.toStdString(), "Sync failed");
    EXPECT_FALSE(alerts.requests()[0].message.isEmpty());
    EXPECT_EQ(alerts.requests().size(), 1u);
}

TEST_F(TWKProxyManagerTest, ClosingSynchronisesOnlyWithSyncOn) {
    // Off: nothing sent, nothing written.
    platform::Defaults::standard().setBool(kTWKPrefsSyncEnabled, false);
    // Closes without an explicit save; the missing archive file below shows that closing does not
    // write one.
    openManager().close();
    settle();
    EXPECT_TRUE(serviceDouble().requests().empty());
    EXPECT_FALSE(fs::exists(store().proxiesArchivePath()));
    // The delegate has let go of the closed window's controller, so the next openManager() starts
    // with a new one.
    EXPECT_EQ(sharedDelegate().proxyManagerWC(), nullptr);

    // On: one synchronisation.
    makeAccount();
    serviceDouble().clearRequests();
    platform::Defaults::standard().setBool(kTWKPrefsSyncEnabled, true);
    openManager().close();
    // Waits for the first download, then settles so that a second one, if queued, would show in
    // the count.
    ASSERT_TRUE(serviceDouble().waitForRequests(1, "get-proxies", kAppWait));
    settle();
    EXPECT_EQ(serviceDouble().requestsTo("get-proxies").size(), 1u);
    // An upload may follow the download but is not required, so zero and one both pass.
    EXPECT_LE(serviceDouble().requestsTo("set-proxies").size(), 1u);
}

// Closing must stay silent while a quit is deferred, even with sync on, where the preceding test
// expects a download.
TEST_F(TWKProxyManagerTest, ClosingDuringADeferredQuitSendsNothing) {
    // A quit whose clean-up failed and was answered with "Show Log": the quit stays deferred.
    ASSERT_TRUE(startHelper());
    makeAccount();
    platform::Defaults::standard().setInteger(kTWKStateOnboardingState, 2);
    twk::test::RecordingDelegate& d = sharedDelegate();
    launch();
    ASSERT_TRUE(pumpUntil([&] { return d.centerAwakened(); }));
    ASSERT_TRUE(pumpUntil([&] { return center_->state() == TWKCenterStateReady; }));
    // Scripted once the center is ready, so the error meets the disconnect made by the quit and
    // not the launch.
    helper_->setScript(std::string(kTWKCtlCommandDisconnectAll), twk::test::FakeHelperScript::twkError(20041));
    {
        QVAlertPresenter::ScopedOverride alerts(0);
        termination().terminate(TWKTerminationSource::User);
        // The termination is no longer pending after the alert's answer, yet the delegate's
        // deferred flag stays set; that is the state the rest of the test needs.
        ASSERT_TRUE(pumpUntil([&] { return !termination().isPending(); }));
    }
    ASSERT_TRUE(d.alreadyDeferredAppTermination());
    settle();

    // Turned on after the failed quit, so the preference by itself would allow the sync and the
    // deferred state has to prevent it.
    platform::Defaults::standard().setBool(kTWKPrefsSyncEnabled, true);
    TWKProxyManagerWC& wc = openManager();
    // Cleared after opening, so a request found below can be put down to closing.
    serviceDouble().clearRequests();
    wc.close();
    settle();
    // Showing that nothing is sent takes a time limit: the wait has to run out without a request.
    EXPECT_FALSE(serviceDouble().waitForRequests(1, "*", 0.5));
    EXPECT_TRUE(serviceDouble().requests().empty());
}

TEST_F(TWKProxyManagerTest, SaveFailureShowsOneAlert) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    openManager();
    const fs::path folder = store().proxiesArchivePath().parent_path();
    // Nothing has been saved yet, so the folder may not exist. It is made first and then loses its
    // write permission, which makes the save fail.
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0500);
    const size_t before = store().proxies()->size();
    QVAlertPresenter::ScopedOverride alerts(0);
    // There is no settle() here: the save has to be tried, and its alert recorded, before this
    // returns, because the permission is restored right after.
    manager().saveDocument();
    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(alerts.requests().size(), 1u);
    // A failed save leaves the servers in memory as they were.
    EXPECT_EQ(store().proxies()->size(), before);
}

TEST_F(TWKProxyManagerTest, NamesShowAsPlainText) {
    // A QLabel left to detect its format would take this name for rich text and draw it bold,
    // without the tags.
    server(kServerA)->setDisplayName("<b>bold</b> & co");
    openManager();
    manager().selectProxy(server(kServerA));
    settle();
    EXPECT_EQ(outlineNames(2).front(), "<b>bold</b> & co");
    auto* header = ui::outlet<QLabel>(manager().rightVC()->view(), "proxyNameHeaderField");
    ASSERT_NE(header, nullptr);
    // text() returns the raw string whatever the format, so this check alone would not notice bold
    // text; the label check below covers the window.
    EXPECT_EQ(header->text().toStdString(), "<b>bold</b> & co");
    twk::test::expectPlainTextLabels(sharedDelegate().proxyManagerWC()->window());
    // And in the delete sheet.
    manager().deleteAction();
    settle();
    // Asserted because the sheet's view is used on the next line.
    ASSERT_NE(manager().deleteProxyConfirmSheetVC(), nullptr);
    twk::test::expectPlainTextLabels(manager().deleteProxyConfirmSheetVC()->view());
    // Ends the sheet before TearDown() closes the window it belongs to.
    manager().endDeleteProxyConfirmSheet();
}

}  // namespace
