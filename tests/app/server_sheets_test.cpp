// The server manager's sheets and its import drop area.
#include <gtest/gtest.h>

#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QDropEvent>
#include <QtGui/QUndoStack>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableView>

#include <filesystem>
#include <fstream>

#include "Render.hpp"
#include "app/manager/TWKProxyManagerImportVC.hpp"
#include "app/manager/TWKProxyManagerProxyVC.hpp"
#include "app/manager/TWKProxyManagerSheets.hpp"
#include "app/support/TWKBeep.hpp"
#include "server_manager_support.hpp"

namespace {

using twk::test::EventCapture;
using twk::test::kServerB;
using twk::test::kServerC;
namespace fs = std::filesystem;

// The helpers wait with settle() after a request, because the sheet and the right pane are checked
// once the manager has gone idle. Each test opens the manager first, then drives sheets through
// manager().
class TWKProxyManagerSheetsTest : public twk::test::ServerManagerTest {
protected:
    // Goes through newDocument(), the manager's own request for a new server, so the sheet is
    // presented the normal way. The caller must not have such a sheet up already: a second request
    // just beeps and leaves the first in place.
    TWKNewProxySheetVC& openNewSheet() {
        manager().newDocument();
        settle();
        EXPECT_NE(manager().newProxySheetVC(), nullptr);
        return *manager().newProxySheetVC();
    }
    // Create is disabled until a row is selected, so the check here covers that switch for each
    // test that picks a prototype.
    static void selectRow(TWKNewProxySheetVC& sheet, int row) {
        sheet.nnewProxiesTable()->selectRow(row);
        EXPECT_TRUE(sheet.btnCreate()->isEnabled());
    }
    // The selected server's name, with the editor open on it.
    std::string selectedWithEditor() {
        // An empty result means no selection, a right pane that is not the server editor, or an
        // editor open on a different server. Comparing the result with a name therefore checks
        // selection, pane and name together. A server without a display name gives an empty string
        // too.
        TWKProxyServerPtr selected = manager().selectedProxy();
        auto* editor = dynamic_cast<TWKProxyManagerProxyVC*>(manager().rightVC());
        if (selected == nullptr || editor == nullptr || editor->proxyServer() != selected) return {};
        return selected->displayName().value_or("");
    }
    // Compares addresses with the manager's list of presented controllers and does not touch the
    // sheet itself.
    bool sheetShown(ui::ViewController* sheet) {
        const auto list = manager().presentedViewControllers();
        return std::find(list.begin(), list.end(), sheet) != list.end();
    }
};

TEST_F(TWKProxyManagerSheetsTest, NewServersFromThePrototypes) {
    openManager();
    TWKNewProxySheetVC& sheet = openNewSheet();
    QTableView* table = sheet.nnewProxiesTable();
    // An assertion, because the loop below reads rows 0 to 3 and needs them to exist.
    ASSERT_EQ(table->model()->rowCount(), 4);
    std::vector<std::string> names;
    for (int row = 0; row < 4; ++row) {
        names.push_back(table->model()->index(row, 0).data().toString().toStdString());
        EXPECT_FALSE(table->model()->index(row, 0).data(Qt::DecorationRole).value<QIcon>().isNull()) << row;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"HTTP(s) proxy", "OpenVPN server", "SOCKS server", "KEZ server"}));
    EXPECT_FALSE(sheet.btnCreate()->isEnabled());

    // A second request while the sheet is up only beeps.
    {
        TWKBeep::ScopedCounter beeps;
        manager().newDocument();
        EXPECT_EQ(beeps.count(), 1);
        // The same address shows that the first sheet was neither replaced nor stacked upon.
        EXPECT_EQ(manager().newProxySheetVC(), &sheet);
    }
    // Double-click without a selection does nothing.
    const size_t before = store().proxies()->size();
    sheet.doubleClickTable();
    settle();
    EXPECT_TRUE(sheetShown(&sheet));
    EXPECT_EQ(store().proxies()->size(), before);

    // Row 0 is the HTTP prototype. Creating from it must close the sheet, add the server and
    // select it with its editor open.
    selectRow(sheet, 0);
    sheet.create();
    settle();
    EXPECT_EQ(manager().newProxySheetVC(), nullptr);
    EXPECT_EQ(selectedWithEditor(), "New HTTP Proxy");
    TWKProxyServerPtr first = manager().selectedProxy();
    EXPECT_EQ(first->proxyType(), TWKProxyTypeUser);
    EXPECT_EQ(first->serviceTypes(), 1u);
    // The new server goes to the end of its outline list.
    EXPECT_EQ(outlineNames(2).back(), "New HTTP Proxy");

    TWKNewProxySheetVC& again = openNewSheet();
    selectRow(again, 0);
    // With a row selected, a double-click does the work of Create. The plain name is taken by the
    // first server, so this one gets the suffix 1.
    again.doubleClickTable();
    settle();
    EXPECT_EQ(selectedWithEditor(), "New HTTP Proxy 1");

    // Create without a selection beeps and ends the sheet.
    TWKNewProxySheetVC& third = openNewSheet();
    // Counting starts after the sheet is open, so the one beep can come from create() alone.
    TWKBeep::ScopedCounter beeps;
    third.create();
    settle();
    EXPECT_EQ(beeps.count(), 1);
    EXPECT_EQ(manager().newProxySheetVC(), nullptr);
    // The first create() and the double-click with a selection added one server each. The
    // double-click and the create() without a selection added none.
    EXPECT_EQ(store().proxies()->size(), before + 2);
}

TEST_F(TWKProxyManagerSheetsTest, NamesAreNumberedRegardlessOfCase) {
    // The existing name differs from the prototype's in case alone. It must still count as taken,
    // otherwise the new server would get the plain name instead of the one ending in 1.
    server(kServerC)->setDisplayName("new http proxy");
    openManager();
    TWKNewProxySheetVC& sheet = openNewSheet();
    selectRow(sheet, 0);
    sheet.create();
    settle();
    EXPECT_EQ(selectedWithEditor(), "New HTTP Proxy 1");
}

TEST_F(TWKProxyManagerSheetsTest, TheKezPrototypeOpensThePreferences) {
    openManager();
    const size_t before = store().proxies()->size();
    TWKNewProxySheetVC& sheet = openNewSheet();
    // Row 3 is the KEZ prototype, the last of the four. It adds no server to the store and opens
    // the preferences on their kez tab instead.
    selectRow(sheet, 3);
    sheet.create();
    settle();
    EXPECT_EQ(store().proxies()->size(), before);
    EXPECT_EQ(selectedPrefsTab(sharedDelegate().prefsWC()), "kez");
}

TEST_F(TWKProxyManagerSheetsTest, DeleteConfirmationAndUndo) {
    TWKProxyManagerWC& wc = openManager();
    // Holding on to this pointer lets the last checks show that undo brings back the same object
    // and not a copy of it.
    TWKProxyServerPtr b = server(kServerB);
    manager().selectProxy(b);
    settle();
    manager().deleteAction();
    settle();
    TWKDeleteProxyConfirmSheetVC* sheet = manager().deleteProxyConfirmSheetVC();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->msgView()->text().toStdString(),
              "Delete “Home VPN”?\n\n“Home VPN” and its services will be removed. Ctrl+Z brings it back while the server "
              "manager stays open.");
    {
        TWKBeep::ScopedCounter beeps;
        manager().deleteAction();
        EXPECT_EQ(beeps.count(), 1);
    }
    // Another server refills the message from the template.
    sheet->setProxy(server(kServerC));
    // The template names the server in the question and again in the explanation. Two matches show
    // that both places were filled anew, although the text had already been filled with another
    // name.
    EXPECT_EQ(sheet->msgView()->text().count(QStringLiteral("Travel SOCKS")), 2);
    // Delete acts on the sheet's current server, so Home VPN has to be put back before the click.
    sheet->setProxy(b);

    ui::outlet<QPushButton>(sheet->view(), "delete")->click();
    settle();
    EXPECT_EQ(manager().deleteProxyConfirmSheetVC(), nullptr);
    // After the delete a lookup by this id finds nothing. After undo it finds the server again, at
    // the end of the outline.
    EXPECT_EQ(server(kServerB), nullptr);
    wc.undoAction()->trigger();
    settle();
    EXPECT_EQ(server(kServerB), b);
    EXPECT_EQ(outlineNames(2).back(), "Home VPN");
}

TEST_F(TWKProxyManagerSheetsTest, BackToBasicRunsItsBlocksAfterDismissal) {
    openManager();
    struct Row {
        const char* button;
        bool blocks;
    };
    // Both buttons are tried with and without blocks, since a sheet whose blocks were not set must
    // still close without calling anything.
    for (const Row& row : {Row{"cancel", false}, Row{"proceed", false}, Row{"cancel", true}, Row{"proceed", true}}) {
        SCOPED_TRACE(std::string(row.button) + (row.blocks ? " with blocks" : ""));
        auto made = ui::Storyboard::open("ProxyManager")->instantiateController<TWKBackToBasicConfirmSheetVC>("backToBasicConfirmVC");
        ASSERT_NE(made, nullptr);
        // Presenting moves the owning pointer away, so the plain pointer is taken first. It serves
        // to find the button and to compare addresses in sheetShown().
        TWKBackToBasicConfirmSheetVC* sheet = made.get();
        int cancels = 0;
        int proceeds = 0;
        // Starts as true, so the later check for false fails if the block did not run at all.
        bool shownDuringBlock = true;
        if (row.blocks) {
            sheet->setCancelCB([&] {
                ++cancels;
                // Sampled while the block runs. False means the sheet had already left the
                // presented list, so a block can present something else straight away.
                shownDuringBlock = sheetShown(sheet);
            });
            sheet->setProceedCB([&] {
                ++proceeds;
                shownDuringBlock = sheetShown(sheet);
            });
        }
        manager().presentAsSheet(std::move(made));
        settle();
        ui::outlet<QPushButton>(sheet->view(), row.button)->click();
        settle();
        EXPECT_TRUE(manager().presentedViewControllers().empty());
        const bool cancel = std::string(row.button) == "cancel";
        // The conditional applies to the whole of blocks && cancel. For cancel with blocks this
        // expects 1 cancel and 0 proceeds; for either button without blocks both counts stay 0.
        EXPECT_EQ(cancels, row.blocks && cancel ? 1 : 0);
        EXPECT_EQ(proceeds, row.blocks && !cancel ? 1 : 0);
        if (row.blocks) {
            EXPECT_FALSE(shownDuringBlock);
        }
    }
}

class TWKImportDropViewTest : public twk::test::ServerManagerTest {
protected:
    // Creates missing parent folders first, so a nested path such as l1/l2/c.ovpn can be written
    // in one call. The content is the same for each file, since the tests tell files apart by
    // name.
    static void write(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "client\n";
    }
    // Directory listings come in no fixed order, so names are sorted before they are compared.
    // Folders are cut off, which requires distinct file names within a test.
    static std::vector<std::string> names(const std::vector<std::string>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths) out.push_back(fs::path(p).filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static QList<QUrl> urls(std::initializer_list<fs::path> paths) {
        QList<QUrl> out;
        for (const auto& p : paths) out << QUrl::fromLocalFile(QString::fromStdString(p.string()));
        return out;
    }
};

TEST_F(TWKImportDropViewTest, CollectsThreeFolderLevelsWithoutHiddenEntries) {
    // The dropped folder counts as the first level, l1 as the second and l2 as the third. That
    // yields a, b and c, while d and e lie too deep. The dotted file and the file inside the
    // dotted folder are left out although they are near the top.
    const fs::path t = dir_.path() / "t";
    for (const char* file : {"a.ovpn", ".hidden.ovpn", ".cfg/x.ovpn", "l1/b.ovpn", "l1/l2/c.ovpn", "l1/l2/l3/d.ovpn",
                             "l1/l2/l3/l4/e.ovpn"}) {
        write(t / file);
    }
    TWKImportDropView view;
    view.resize(200, 100);
    view.show();
    {
        EventCapture capture;
        // Qt's drag events hold a bare pointer to the mime data, so it has to outlive both the
        // enter and the drop event.
        auto data = std::make_unique<QMimeData>();
        data->setUrls(urls({t}));
        QDragEnterEvent enter(QPoint(100, 50), Qt::CopyAction, data.get(), Qt::LeftButton, {});
        QCoreApplication::sendEvent(&view, &enter);
        EXPECT_TRUE(enter.isAccepted());
        EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
        // The shade marks a drag hovering over the view. An accepted enter turns it on and the
        // drop turns it off.
        EXPECT_TRUE(view.shaded());
        QDropEvent drop(QPointF(100, 50), Qt::CopyAction, data.get(), Qt::LeftButton, {});
        QCoreApplication::sendEvent(&view, &drop);
        EXPECT_TRUE(drop.isAccepted());
        EXPECT_FALSE(view.shaded());
        EXPECT_EQ(names(view.potentialFiles()), (std::vector<std::string>{"a.ovpn", "b.ovpn", "c.ovpn"}));
        const auto lines = messages(capture);
        EXPECT_EQ(countOf(lines, "Folder recursion depth exceeded for " + (t / "l1" / "l2").string()), 1u);
        // Checks the total as well as the exact text: the walk stops at l2, so the deeper l4 must
        // not cause a second message.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.starts_with("Folder recursion depth exceeded"); }),
                  1);
    }
    // Nothing usable: refused.
    for (const fs::path& path : {t / ".hidden.ovpn", t / "missing.ovpn"}) {
        SCOPED_TRACE(path.string());
        EXPECT_FALSE(view.prepareForDragOperation(urls({path})));
        // The view still held three files from the drop above. An empty list shows that a refused
        // drag also clears what an earlier one collected.
        EXPECT_TRUE(view.potentialFiles().empty());
        auto data = std::make_unique<QMimeData>();
        data->setUrls(urls({path}));
        QDropEvent drop(QPointF(100, 50), Qt::CopyAction, data.get(), Qt::LeftButton, {});
        QCoreApplication::sendEvent(&view, &drop);
        EXPECT_FALSE(drop.isAccepted());
    }
    // A folder linking back to its parent ends.
    const fs::path loop = dir_.path() / "loop";
    write(loop / "sub" / "f.ovpn");
    fs::create_directory_symlink(loop, loop / "sub" / "up");
    EXPECT_TRUE(view.prepareForDragOperation(urls({loop})));
    // The link leads from loop/sub back to loop, so the same file can be reached by more than one
    // path. The range leaves open how often it is listed and checks that the walk ends with the
    // file found.
    EXPECT_GE(view.potentialFiles().size(), 1u);
    EXPECT_LE(view.potentialFiles().size(), 3u);
}

TEST(TWKImportDropView, CornerRadius) {
    struct Row {
        double w, h, r;
    };
    // In each row the radius is half the shorter side: 198 by 28 gives 14 from the height, 30 by
    // 200 gives 15 from the width.
    for (const Row& row : {Row{198, 28, 14}, Row{198, 38, 19}, Row{198, 40, 20}, Row{30, 200, 15}, Row{10, 10, 5}}) {
        EXPECT_DOUBLE_EQ(TWKDropViewCornerRadius(row.w, row.h), row.r) << row.w << " × " << row.h;
    }
}

TEST_F(TWKImportDropViewTest, DrawsADashedOutlineAndTheShade) {
    TWKImportDropView view;
    const QImage plain = twk::test::renderWidget(view, QSize(200, 30));
    // Along the straight top edge the stroke alternates every 4 px.
    int strongest = 0;
    // At 200 by 30 the corners have a radius of 15, so x from 20 to 179 stays on the straight
    // edge. The highest alpha found there sets the scale for telling dash from gap.
    for (int x = 20; x < 180; ++x) strongest = std::max(strongest, twk::test::probe(plain, QPointF(x + 0.5, 1)).alpha());
    ASSERT_GT(strongest, 20);
    const int threshold = strongest / 2;
    std::vector<int> runs;
    // Run lengths are gathered by comparing each pixel with the previous state. A change stores
    // the finished run and starts the next at 1, because the current pixel already belongs to it.
    bool inked = twk::test::probe(plain, QPointF(20.5, 1)).alpha() > threshold;
    int length = 0;
    for (int x = 20; x < 180; ++x) {
        const bool now = twk::test::probe(plain, QPointF(x + 0.5, 1)).alpha() > threshold;
        if (now == inked) {
            ++length;
        } else {
            runs.push_back(length);
            inked = now;
            length = 1;
        }
    }
    ASSERT_GE(runs.size(), 10u);
    // The first run is skipped because x = 20 may fall in the middle of a dash. The last one is
    // not stored, since the loop ends without a change. The tolerance of 1 px allows for
    // antialiased ends.
    for (size_t i = 1; i < runs.size(); ++i) EXPECT_NEAR(runs[i], 4, 1) << i;
    // The middle is nearly transparent while unshaded, so the highlight colour found there later
    // must come from setShaded().
    EXPECT_LT(twk::test::probe(plain, QPointF(100, 15)).alpha(), 10);

    view.setShaded(true);
    const QImage shaded = twk::test::renderWidget(view, QSize(200, 30));
    twk::test::expectColorNear(twk::test::probe(shaded, QPointF(100, 15)),
                               view.palette().color(QPalette::Inactive, QPalette::Highlight), 2, "inside");
}

}  // namespace
