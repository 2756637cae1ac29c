// Modal alerts: titles and callback indexes through a scripted presenter, and the real dialog answered
// by its buttons and keys.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QCloseEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QVAlert.hpp"
#include "UiTest.hpp"
#include "platform/dispatch.hpp"

namespace {

using twk::test::UiTest;
using Titles = std::vector<std::optional<QString>>;

// The slots keep the order default, alternate, other, and an empty optional marks a button that
// was not asked for. One comparison therefore checks both how many buttons there are and what they
// say.
Titles titlesOf(const QVAlertRequest& r) { return {r.defaultTitle, r.alternateTitle, r.otherTitle}; }

class AlertsTest : public UiTest {};

// Each block opens its own ScopedOverride, which answers with the given response and records the
// requests, so the counts start from zero every time and no dialog has to be answered by hand.
TEST_F(AlertsTest, ScriptedTitlesAndCallbackIndexes) {
    const std::optional<QString> none;
    struct Row {
        std::vector<std::string> titles;
        Titles expected;
    };
    // An empty list still yields one button, "OK", and a fourth title is dropped: A, B, C, D gives
    // the same request as A, B, C.
    const std::vector<Row> rows = {
        {{}, {QStringLiteral("OK"), none, none}},
        {{"A"}, {QStringLiteral("A"), none, none}},
        {{"A", "B"}, {QStringLiteral("A"), QStringLiteral("B"), none}},
        {{"A", "B", "C"}, {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}},
        {{"A", "B", "C", "D"}, {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}},
    };
    for (const Row& row : rows) {
        QVAlertPresenter::ScopedOverride scripted(1);
        // The callback may be null; the request is still presented.
        QVAlertBlock("T", "M", row.titles, nullptr);
        ASSERT_EQ(scripted.requests().size(), 1u);
        EXPECT_EQ(titlesOf(scripted.requests()[0]), row.expected) << row.titles.size();
        EXPECT_EQ(scripted.requests()[0].accessoryView, nullptr);
    }
    // Responses run 1, 0, -1 while callback indexes follow the title order 0, 1, 2. A response
    // outside those three, here 1000, is reported as index 0.
    const std::pair<int, int64_t> answers[] = {{1, 0}, {0, 1}, {-1, 2}, {1000, 0}};
    for (auto [response, index] : answers) {
        QVAlertPresenter::ScopedOverride scripted(response);
        int calls = 0;
        // -7 is not an expected index, so a callback that never ran cannot pass for a real answer.
        int64_t got = -7;
        QVAlertBlock("T", "M", {"A", "B", "C"}, [&](int64_t i) {
            ++calls;
            got = i;
        });
        EXPECT_EQ(calls, 1) << response;
        EXPECT_EQ(got, index) << response;
    }
    {
        QVAlertPresenter::ScopedOverride scripted(0);
        QVAlert("T", "M");
        ASSERT_EQ(scripted.requests().size(), 1u);
        EXPECT_EQ(titlesOf(scripted.requests()[0]), (Titles{QStringLiteral("OK"), none, none}));
        EXPECT_EQ(console().lines(), std::vector<std::string>{});
    }
    {
        QVAlertPresenter::ScopedOverride scripted(1);
        QVAlertConf conf;
        QVAlertBlockWithConf("T", "M", {"A"}, nullptr, &conf);
        // Passing no conf at all is accepted just like a default one; both calls must present a
        // request.
        QVAlertBlockWithConf("T", "M", {"A"}, nullptr, nullptr);
        ASSERT_EQ(scripted.requests().size(), 2u);
        EXPECT_EQ(scripted.requests()[0].accessoryView, nullptr);
    }
    {
        QVAlertPresenter::ScopedOverride scripted(0);
        // The console line does not replace the alert: one request is still presented.
        QVAlertDelegate("T", "M", {"A", "B"});
        EXPECT_EQ(scripted.requests().size(), 1u);
        EXPECT_EQ(console().lines(), std::vector<std::string>{"QVAlertDelegate() not fully supported on Mac."});
    }
    {
        QVAlertPresenter::ScopedOverride scripted(-1);
        // This entry point returns the raw response, not an index. The format arguments follow the
        // three titles, so 3 fills the braces and the message becomes "n 3".
        EXPECT_EQ(QVRunAlertPanel("T", "n {}", "Quit", std::nullopt, std::nullopt, 3), -1);
        ASSERT_EQ(scripted.requests().size(), 1u);
        EXPECT_EQ(scripted.requests()[0].message, QStringLiteral("n 3"));
        EXPECT_EQ(titlesOf(scripted.requests()[0]), (Titles{QStringLiteral("Quit"), none, none}));
    }
}

// Matches the whole button text. A missing title records a failure without stopping the test, and
// the null result lets the caller skip the click.
QPushButton* buttonTitled(QWidget* dialog, const QString& title) {
    for (auto* button : dialog->findChildren<QPushButton*>()) {
        if (button->text() == title) return button;
    }
    ADD_FAILURE() << "no button " << title.toStdString();
    return nullptr;
}

void click(QWidget* dialog, const char* title) {
    if (auto* button = buttonTitled(dialog, QString::fromUtf8(title))) button->click();
}

TEST_F(AlertsTest, OutsideTextShowsVerbatim) {
    useRealTime();
    // Percent signs, markup, a link and braces all have to arrive unchanged. The braces matter
    // because this text is itself a format argument and must not be expanded a second time.
    const std::string text = R"(100% <b>bold</b> <a href="file:///etc/passwd">x</a> %@ {})";
    const QString expected = QString::fromStdString("Application cleanup failed with error: " + text);
    bool checked = false;
    // The handler is set up before the alert is opened, because the call that opens it returns
    // only once a button has ended the dialog.
    twk::test::answerModal([&](QWidget* modal) {
        bool title = false;
        bool message = false;
        // Each label has to be plain text, but the title and the message may sit in any of them,
        // so the two flags collect matches over the whole loop.
        for (auto* label : modal->findChildren<QLabel*>()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
            EXPECT_FALSE(label->openExternalLinks());
            title = title || label->text() == QStringLiteral("Error on Quit");
            message = message || label->text() == expected;
        }
        EXPECT_TRUE(title);
        EXPECT_TRUE(message);
        twk::test::expectPlainTextLabels(modal);
        // Shows that the handler really ran; otherwise its expectations could be skipped
        // unnoticed.
        checked = true;
        click(modal, "Show Log");
    });
    const int response = QVRunAlertPanel("Error on Quit", "Application cleanup failed with error: {}", "Quit",
                                         "Show Log", std::nullopt, text);
    EXPECT_TRUE(checked);
    EXPECT_EQ(response, 0);
}

TEST_F(AlertsTest, ButtonsAndKeysOfTheRealDialog) {
    useRealTime();
    struct Row {
        std::function<void(QWidget*)> act;
        int response;
        int64_t index;
    };
    // Return acts as the default button and Escape as the alternate one, so Escape gives response
    // 0 and index 1, the same as clicking "Alt".
    const std::vector<Row> rows = {
        {[](QWidget* d) { click(d, "Alt"); }, 0, 1},
        {[](QWidget* d) { click(d, "Other"); }, -1, 2},
        {[](QWidget* d) { click(d, "Def"); }, 1, 0},
        {[](QWidget* d) { QTest::keyClick(d, Qt::Key_Return); }, 1, 0},
        {[](QWidget* d) { QTest::keyClick(d, Qt::Key_Escape); }, 0, 1},
    };
    // Each action is played twice, against the callback form for the index and against the panel
    // form for the response. The handler is set up again before the second dialog.
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        twk::test::answerModal(rows[i].act);
        int64_t index = -7;
        QVAlertBlock("T", "M", {"Def", "Alt", "Other"}, [&](int64_t got) { index = got; });
        EXPECT_EQ(index, rows[i].index);
        twk::test::answerModal(rows[i].act);
        EXPECT_EQ(QVRunAlertPanel("T", "M", "Def", "Alt", "Other"), rows[i].response);
    }
}

TEST_F(AlertsTest, OneButtonEndsOnlyThroughIt) {
    useRealTime();
    bool stillOpen = false;
    // With a single button, Escape, a close event and close() must all leave the dialog running.
    // Events are processed before the check so that a delayed close would show too.
    twk::test::answerModal([&](QWidget* modal) {
        QTest::keyClick(modal, Qt::Key_Escape);
        QCloseEvent close;
        QCoreApplication::sendEvent(modal, &close);
        modal->close();
        QCoreApplication::processEvents();
        stillOpen = modal->isVisible() && QApplication::activeModalWidget() == modal;
        click(modal, "OK");
    });
    int64_t index = -7;
    // The empty title list supplies the "OK" button that the handler clicks.
    QVAlertBlock("T", "M", {}, [&](int64_t got) { index = got; });
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(index, 0);
}

TEST_F(AlertsTest, AccessoryIsInsideWhileRunningAndReturnedAfter) {
    useRealTime();
    QWidget holder;
    // The accessory starts as a child of a widget that is never shown, so it can be visible only
    // while the dialog hosts it. Afterwards it must be back under its old parent, which then
    // deletes it.
    auto* accessory = new QWidget(&holder);
    bool inside = false;
    twk::test::answerModal([&](QWidget* modal) {
        inside = modal->isAncestorOf(accessory) && accessory->isVisible();
        click(modal, "OK");
    });
    QVAlertConf conf{accessory};
    QVAlertBlockWithConf("T", "M", {"OK"}, nullptr, &conf);
    EXPECT_TRUE(inside);
    EXPECT_EQ(accessory->parentWidget(), &holder);
}

TEST_F(AlertsTest, EmptyTextsStillShowTheButtons) {
    useRealTime();
    int buttons = 0;
    twk::test::answerModal([&](QWidget* modal) {
        buttons = static_cast<int>(modal->findChildren<QPushButton*>().size());
        click(modal, "B");
    });
    // Empty texts do not reduce the buttons: two titles give two buttons, and "B", the alternate,
    // answers 0.
    EXPECT_EQ(QVRunAlertPanelText("", "", "A", "B", std::nullopt), 0);
    EXPECT_EQ(buttons, 2);
}

TEST_F(AlertsTest, MainQueueKeepsRunningWhileAnAlertIsOpen) {
    useRealTime();
    std::atomic<bool> workerJobRan{false};
    bool ranWhileOpen = false;
    std::optional<int> response;
    // The alert is opened from within a main-queue job, which cannot finish until the alert
    // closes. A queue that waited for that job to end would never run the worker's job, and
    // ranWhileOpen would stay false.
    platform::dispatch::mainQueue()->async([&] {
        twk::test::answerModal([&](QWidget* modal) {
            // Joining the thread guarantees that the job is queued before the wait for it begins.
            std::thread([&] { platform::dispatch::mainQueue()->async([&] { workerJobRan = true; }); }).join();
            ranWhileOpen = twk::test::waitUntil([&] { return workerJobRan.load(); });
            click(modal, "OK");
        });
        response = QVRunAlertPanelText("T", "M", "OK", std::nullopt, std::nullopt);
    });
    // The response stays empty until the alert has returned, so having a value doubles as the sign
    // of completion.
    ASSERT_TRUE(twk::test::waitUntil([&] { return response.has_value(); }));
    EXPECT_TRUE(ranWhileOpen);
    EXPECT_EQ(response, 1);
}

TEST(AlertsDeathTest, WorkerThreadDies) {
    // The threadsafe style runs the test binary afresh for the dying child instead of continuing
    // from a bare fork, which suits a statement that starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(std::thread([] { QVAlert("T", "M"); }).join(), "QVAlert: modal alerts run on the main thread");
}

}  // namespace
