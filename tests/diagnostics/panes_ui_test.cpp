// The public-IP pane and the kill-switch pane, offscreen: checks and their results, the sounds, the
// re-check after the connection changed, the verify page, the sizes, the reset and its answer, the pulse,
// the scenes, and a check through the real look-up against the echo double.
// TWK_DIAG_PANES_DUMP=<folder> writes the rendered panes as PNGs.
#include <gtest/gtest.h>

#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "FakePublicIPSource.hpp"
#include "DiagnosticsUiTest.hpp"
#include "console/TWKConsolePanes.hpp"
#include "console/TWKMultiStatusView.hpp"
#include "console/TWKSwitchControl.hpp"
#include "core/KEZReachability.hpp"
#include "diagnostics/DiagnosticsScenes.hpp"
#include "diagnostics/TWKInfoVC.hpp"
#include "diagnostics/TWKKillSwitchVC.hpp"
#include "diagnostics/engine/TWKDiagnosticsPrefs.hpp"
#include "echo_server.hpp"
#include "event_capture.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "quarvel/QVExternalIPChecker.hpp"
#include "support/ConsoleFixtures.hpp"
#include "support/FakeConsoleAppServices.hpp"
#include "support/FakeConsoleEngine.hpp"
#include "ui/Appearance.hpp"
#include "ui/Render.hpp"
#include "ui/UiTest.hpp"

namespace {

using twk::test::renderWidget;

// Levels handed to linesAt, which picks the captured log lines of one level. The tests compare
// whole line lists, so an extra line at that level fails them too.
constexpr int32_t kDebug = 1;
constexpr int32_t kNotice = 2;
constexpr int32_t kWarning = 4;
constexpr int32_t kError = 8;

// The parse result is dereferenced without a check, so the text has to be a valid address literal.
QVIPAddress ip(const char* text) { return *QVIPAddress::addressWithString(text); }

// Serves the main queue and then Qt's events, three times over, because work done in one can post
// to the other. A result handed over by a worker reaches the widgets here and not before, which is
// why the tests can look at the state both before and after the hand-over.
void settle() {
    for (int i = 0; i < 3; ++i) {
        platform::dispatch::drainMain();
        QApplication::processEvents();
    }
}

// Runs on a worker thread and waits for it.
void fromWorker(const std::function<void()>& fn) { std::thread(fn).join(); }

std::string text(QLabel* label) { return label->text().toStdString(); }

// Does nothing unless the variable is set. QImage::save creates no folders and its result is
// dropped, so a missing folder gives no picture and no failure.
void dump(const QImage& image, const std::string& name) {
    if (const char* folder = std::getenv("TWK_DIAG_PANES_DUMP")) {
        image.save(QString::fromStdString(fmt::format("{}/{}.png", folder, name)));
    }
}

// The console's doubles with the real colours, the diagnostics settings, and an environment with a fake
// look-up and sounds.
class PanesUiTest : public twk::test::DiagnosticsUiTest {
protected:
    PanesUiTest() : DiagnosticsUiTest(false) {}
    // The doubles go in after the base fixture has built the environment. Derived fixtures call
    // this before they make a pane, so the pane meets the fake look-up and not a real one.
    void SetUp() override {
        DiagnosticsUiTest::SetUp();
        env().env().publicIP = lookup;
        env().env().sounds = sounds;
    }

    // Shared with the environment: the test answers and counts checks on the same object the pane
    // asks.
    std::shared_ptr<twk::test::FakePublicIPSource> lookup = std::make_shared<twk::test::FakePublicIPSource>();
    std::shared_ptr<twk::test::RecordingSoundSink> sounds = std::make_shared<twk::test::RecordingSoundSink>();
};

// --- Public IP --------------------------------------------------------------------------------------

class TWKInfoVCTest : public PanesUiTest {
protected:
    // Loading the view starts the pane's half-second countdown to its first check on the fake
    // clock, so time zero of each test is here.
    void SetUp() override {
        PanesUiTest::SetUp();
        vc = std::make_unique<TWKInfoVC>(TWKInfoVC::Scene::Full);
        vc->view()->resize(404, 86);
    }
    // The pane goes before the base fixture is torn down, so it does not outlive the doubles it
    // works with.
    void TearDown() override {
        vc.reset();
        PanesUiTest::TearDown();
    }
    // Past the first check, answered with nothing, so a test starts from empty fields.
    void passFirstCheck() {
        time().advance(0.5);
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_EQ(lookup->checkCount(), 1u);
        lookup->answer(0, std::nullopt, std::nullopt);
        settle();
    }
    // IPv4 first, then IPv6; 1 is a turning spinner and 0 a stopped one.
    std::pair<int, int> spinners() { return {vc->statusIPv4()->state(), vc->statusIPv6()->state()}; }

    std::unique_ptr<TWKInfoVC> vc;
};

TEST_F(TWKInfoVCTest, FirstCheckHalfASecondAfterLoadingWithoutSpinnersOrSounds) {
    // Sounds are switched on so that the missing ping and progress handler below belong to the
    // first check itself and not to the setting.
    services.playSounds = true;
    EXPECT_EQ(vc->statusIPv4()->glyphStyle(), 1);
    EXPECT_EQ(vc->statusIPv6()->glyphStyle(), 1);
    // 0.49 s and then 0.01 s close in on the delay from both sides: no check at 0.49, one at 0.50.
    time().advance(0.49);
    EXPECT_EQ(lookup->checkCount(), 0u);
    time().advance(0.01);
    ASSERT_EQ(lookup->checkCount(), 1u);
    EXPECT_TRUE(lookup->check(0).retry);
    EXPECT_FALSE(lookup->check(0).progress) << "a check without sounds has no progress handler";
    EXPECT_EQ(spinners(), std::make_pair(0, 0));
    // A single space means no answer yet, while an answer without an address leaves an empty
    // string. Several tests tell the two apart, so the values are not interchangeable.
    EXPECT_EQ(text(vc->resultIPv4()), " ");
    EXPECT_EQ(sounds->pings, 0);
    // The first check happens once; another five seconds bring no repeat.
    time().advance(5);
    EXPECT_EQ(lookup->checkCount(), 1u);
}

TEST_F(TWKInfoVCTest, AnswerFromAWorkerReachesTheFieldsOnTheGuiThread) {
    time().advance(0.5);
    int finished = 0;
    QObject::connect(vc.get(), &TWKInfoVC::checkFinished, [&] { ++finished; });
    twk::test::EventCapture capture;
    // fromWorker has joined its thread when it returns, so the answer has certainly been given by
    // the next line. The field is still blank because the pane queues the result for the main
    // thread, which settle() then serves.
    fromWorker([this] { lookup->answer(0, ip("198.51.100.7"), ip("2001:db8::1")); });
    EXPECT_EQ(text(vc->resultIPv4()), " ") << "a field was written before the main queue was served";
    EXPECT_EQ(finished, 0);
    settle();
    EXPECT_EQ(text(vc->resultIPv4()), "198.51.100.7");
    EXPECT_EQ(text(vc->resultIPv6()), "2001:db8::1");
    // Plain text keeps QLabel from reading the shown string as markup.
    EXPECT_EQ(vc->resultIPv4()->textFormat(), Qt::PlainText);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(twk::test::linesAt(capture, kNotice),
              std::vector<std::string>{"IP check finished with IPv4: 198.51.100.7  IPv6: 2001:db8::1"});
    EXPECT_TRUE(twk::test::linesAt(capture, kWarning).empty());
}

TEST_F(TWKInfoVCTest, AddressTexts) {
    struct Row {
        std::optional<const char*> address;
        const char* shown;
    };
    // The two IPv6 rows differ by one character, 19 against 20 in the short form, and lie on
    // either side of the change: the first is shown as it is, the second as eight full groups of
    // four digits, 39 characters in all.
    for (const Row& r : {Row{"2001:db8::abc:1:2:3", "2001:db8::abc:1:2:3"},
                         Row{"2001:db8::abcd:1:2:3", "2001:0db8:0000:0000:abcd:0001:0002:0003"},
                         Row{"198.51.100.7", "198.51.100.7"}, Row{std::nullopt, ""}}) {
        const std::optional<QVIPAddress> address = r.address ? std::optional(ip(*r.address)) : std::nullopt;
        EXPECT_EQ(TWKInfoAddressText(address).toStdString(), r.shown) << r.address.value_or("none");
    }
    // The same rule again through the pane, with the other family missing: its field becomes
    // empty.
    time().advance(0.5);
    lookup->answer(0, std::nullopt, ip("2001:db8::abcd:1:2:3"));
    settle();
    EXPECT_EQ(text(vc->resultIPv6()), "2001:0db8:0000:0000:abcd:0001:0002:0003");
    EXPECT_EQ(text(vc->resultIPv4()), "");
}

TEST_F(TWKInfoVCTest, NeitherAddressEmptiesTheFieldsWarnsAndFailsWithSounds) {
    for (bool withSounds : {true, false}) {
        SCOPED_TRACE(withSounds);
        services.playSounds = withSounds;
        sounds->fails = 0;
        // The fake numbers checks from zero in the order they start, so the count before a check
        // is that check's index.
        const size_t index = lookup->checkCount();
        vc->testNetwork(nullptr);
        // testNetwork starts the look-up 0.1 s later. Both rounds together take 0.2 s, short of
        // the pane's own first check at 0.5 s, so each round adds exactly one check.
        time().advance(0.1);
        ASSERT_EQ(lookup->checkCount(), index + 1);
        twk::test::EventCapture capture;
        fromWorker([&] { lookup->answer(index, std::nullopt, std::nullopt); });
        settle();
        EXPECT_EQ(text(vc->resultIPv4()), "");
        EXPECT_EQ(text(vc->resultIPv6()), "");
        EXPECT_EQ(spinners(), std::make_pair(0, 0));
        EXPECT_EQ(twk::test::linesAt(capture, kWarning), std::vector<std::string>{"Unable to get IPv4 or IPv6 address"});
        EXPECT_EQ(twk::test::linesAt(capture, kNotice),
                  std::vector<std::string>{"IP check finished with IPv4: (null)  IPv6: (null)"});
        // The warning is logged in both rounds; the fail sound alone depends on the setting.
        EXPECT_EQ(sounds->fails, withSounds ? 1 : 0);
    }
}

TEST_F(TWKInfoVCTest, CheckAgainWithSoundsPingsSpinsPongsAndShowsEachAttempt) {
    passFirstCheck();
    services.playSounds = true;
    vc->btnTestNetwork()->click();
    // 0.09 s and then 0.01 s show the 0.1 s delay between the click and the check. The ping
    // belongs to the start of the check, so it has not sounded at 0.09 s either.
    time().advance(0.09);
    EXPECT_EQ(lookup->checkCount(), 1u);
    EXPECT_EQ(sounds->pings, 0);
    time().advance(0.01);
    ASSERT_EQ(lookup->checkCount(), 2u);
    EXPECT_EQ(sounds->pings, 1);
    EXPECT_EQ(spinners(), std::make_pair(1, 1));
    EXPECT_EQ(text(vc->resultIPv4()), " ");
    ASSERT_TRUE(lookup->check(1).progress);

    // The last finished attempt had IPv4 only: the pong at once, IPv4 shown and its spinner gone.
    lookup->setAddresses(ip("198.51.100.7"), std::nullopt);
    fromWorker([this] { lookup->report(1, "got-ip"); });
    EXPECT_EQ(sounds->pongs, 1) << "the pong waits for no main-queue turn";
    settle();
    EXPECT_EQ(text(vc->resultIPv4()), "198.51.100.7");
    // IPv6 is still unanswered, so its field keeps the blank and its spinner keeps turning.
    // Progress may fill a field but must not empty one before the final result.
    EXPECT_EQ(text(vc->resultIPv6()), " ");
    EXPECT_EQ(spinners(), std::make_pair(0, 1));
    // A failed attempt brings no pong: the count stays at 1 until the next "got-ip".
    fromWorker([this] { lookup->report(1, "fail-both:1"); });
    settle();
    EXPECT_EQ(sounds->pongs, 1);
    lookup->setAddresses(ip("198.51.100.8"), ip("2001:db8::1"));
    fromWorker([this] { lookup->report(1, "got-ip"); });
    settle();
    EXPECT_EQ(sounds->pongs, 2);
    EXPECT_EQ(text(vc->resultIPv4()), "198.51.100.8");
    EXPECT_EQ(text(vc->resultIPv6()), "2001:db8::1");
    EXPECT_EQ(spinners(), std::make_pair(0, 0));

    vc->statusIPv6()->setState(1);  // the result clears both spinners whatever the progress did
    fromWorker([this] { lookup->answer(1, ip("198.51.100.9"), ip("2001:db8::2")); });
    settle();
    EXPECT_EQ(spinners(), std::make_pair(0, 0));
    EXPECT_EQ(text(vc->resultIPv4()), "198.51.100.9");
    EXPECT_EQ(text(vc->resultIPv6()), "2001:db8::2");
    EXPECT_TRUE(vc->btnTestNetwork()->isEnabled());
    EXPECT_EQ(sounds->fails, 0);
    // One ping for the whole check, however many attempts it reported.
    EXPECT_EQ(sounds->pings, 1);
}

TEST_F(TWKInfoVCTest, CheckAgainWithoutSoundsHasNoProgress) {
    passFirstCheck();
    vc->testNetwork(nullptr);
    time().advance(0.1);
    ASSERT_EQ(lookup->checkCount(), 2u);
    EXPECT_FALSE(lookup->check(1).progress);
    // Unlike the first check, one asked for by testNetwork turns the spinners even without sounds.
    EXPECT_EQ(spinners(), std::make_pair(1, 1));
    EXPECT_EQ(sounds->pings, 0);
}

// The connection engine's state changes, announced on the GUI thread or on a worker.
class TWKInfoVCCentre : public TWKInfoVCTest, public ::testing::WithParamInterface<bool> {
protected:
    // With a true parameter the engine announces the change on a worker thread, so the pane has to
    // bring it over to the GUI thread; settle() serves that hand-over. Both cases must look the
    // same to the tests. State 1 is the busy one here and 3 is not busy.
    void setState(int32_t state) {
        if (GetParam()) {
            fromWorker([this, state] { engine.setState(state); });
        } else {
            engine.setState(state);
        }
        settle();
    }
};

TEST_P(TWKInfoVCCentre, BusyEmptiesTheFieldsAndABurstGivesOneCheck) {
    time().advance(0.5);
    // The fields are filled first; otherwise finding them empty after the busy state would prove
    // nothing.
    lookup->answer(0, ip("198.51.100.7"), ip("2001:db8::1"));
    settle();
    setState(1);
    EXPECT_EQ(text(vc->resultIPv4()), "");
    EXPECT_EQ(text(vc->resultIPv6()), "");
    EXPECT_FALSE(vc->isRecheckPending()) << "busy schedules nothing";

    const size_t before = lookup->checkCount();
    setState(3);
    EXPECT_TRUE(vc->isRecheckPending());
    time().advance(0.1);
    setState(1);
    time().advance(0.1);
    setState(3);
    // The re-check is due 1.0 s after the first change to 3, and the second change does not push
    // it back. Traced: 3 at 0.0, 1 at 0.1, 3 at 0.2, still no check at 0.99, one at 1.00. Had the
    // delay restarted, the check would have come at 1.20.
    time().advance(0.79);
    EXPECT_EQ(lookup->checkCount(), before);
    time().advance(0.01);
    ASSERT_EQ(lookup->checkCount(), before + 1) << "one check, 1.0 s after the first change not to busy";
    EXPECT_FALSE(vc->isRecheckPending());
    EXPECT_EQ(spinners(), std::make_pair(1, 1));
    EXPECT_FALSE(lookup->check(before).progress) << "no sounds after a state change";
    time().advance(3);
    EXPECT_EQ(lookup->checkCount(), before + 1);
}

TEST_P(TWKInfoVCCentre, PendingRecheckRunsWhenBusyAgain) {
    passFirstCheck();
    setState(3);
    time().advance(0.5);
    // Going busy empties the fields but leaves the pending re-check alone: it was scheduled at 0.0
    // and still runs at 1.0, making two checks with the first one.
    setState(1);
    EXPECT_EQ(text(vc->resultIPv4()), "");
    time().advance(0.5);
    EXPECT_EQ(lookup->checkCount(), 2u);
    // A later change schedules anew.
    setState(3);
    time().advance(1.0);
    EXPECT_EQ(lookup->checkCount(), 3u);
}

TEST_F(TWKInfoVCTest, PaneWithoutAViewIgnoresTheCentre) {
    // The fixture's pane is removed first, since its own first check at 0.5 s would raise the
    // count. It also shows that a check still waiting goes away with its pane.
    vc.reset();
    TWKInfoVC unloaded(TWKInfoVC::Scene::Mini);
    for (int32_t state : {1, 3}) {
        engine.setState(state);
        settle();
    }
    time().advance(2);
    // Asking for the view would load it, so the test looks only at isViewLoaded and at the
    // re-check flag.
    EXPECT_FALSE(unloaded.isViewLoaded());
    EXPECT_FALSE(unloaded.isRecheckPending());
    EXPECT_EQ(lookup->checkCount(), 0u);
}

// The names make the two runs readable in the test list: "gui" for false, "worker" for true.
INSTANTIATE_TEST_SUITE_P(Threads, TWKInfoVCCentre, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "worker" : "gui"; });

TEST_F(TWKInfoVCTest, VerifyOpensThePageOnTheSettingsHost) {
    // trunc(r × 999999) is 123456 for r a little above 123456 / 999999.
    env().env().random = [] { return 123456.5 / 999999.0; };
    // The pane is made again after the random source was replaced, so that it is created under the
    // changed environment.
    vc.reset();
    vc = std::make_unique<TWKInfoVC>(TWKInfoVC::Scene::Full);
    platform::Defaults& defaults = platform::Defaults::standard();
    struct Row {
        std::optional<std::string> setting;
        const char* host;
        bool warned;
    };
    // An absent setting gives the default host quietly, while a present but unusable one gives the
    // same host with a warning. The empty string counts as present and unusable.
    for (const Row& r : {Row{std::nullopt, "echo.invalid", false}, Row{"verify.example", "verify.example", false},
                         Row{"bad host", "echo.invalid", true}, Row{"bad host/x", "echo.invalid", true},
                         Row{"", "echo.invalid", true}}) {
        SCOPED_TRACE(r.setting.value_or("(none)"));
        if (r.setting) {
            defaults.setString(kTWKPrefsVerifyIPHost, *r.setting);
        } else {
            defaults.removeObjectForKey(kTWKPrefsVerifyIPHost);
        }
        // Cleared for each row, so that the single URL found below belongs to this click.
        env().openedURLs.clear();
        twk::test::EventCapture capture;
        vc->btnVerifyIP()->click();
        ASSERT_EQ(env().openedURLs.size(), 1u);
        EXPECT_EQ(env().openedURLs[0].toString().toStdString(),
                  fmt::format("https://{}/my_ip.php?prevent_cache=123456", r.host));
        const std::vector<std::string> warnings = twk::test::linesAt(capture, kWarning);
        if (r.warned) {
            EXPECT_EQ(warnings, std::vector<std::string>{"kTWKPrefsVerifyIPHost ignored: " + *r.setting});
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }
    // The standard defaults are shared by the process, so the setting is removed before another
    // test can see it.
    defaults.removeObjectForKey(kTWKPrefsVerifyIPHost);
    EXPECT_EQ(TWKVerifyIPURL("echo.invalid", 0).toString().toStdString(),
              "https://echo.invalid/my_ip.php?prevent_cache=0");
    // 0.99999999 × 999999 is about 999998.99 and truncates to 999998, so a random value below 1
    // does not reach 999999.
    EXPECT_EQ(TWKVerifyIPURL("echo.invalid", 0.99999999).toString().toStdString(),
              "https://echo.invalid/my_ip.php?prevent_cache=999998");
}

TEST_F(TWKInfoVCTest, ResultsHideByHeight) {
    TWKInfoVC mini(TWKInfoVC::Scene::Mini);
    struct Row {
        int height;
        bool v4Shown, v6Shown;
    };
    // The limits lie between neighbouring rows: IPv4 is hidden at 50 and shown at 51, IPv6 hidden
    // at 61 and shown at 62. The heights go up and down again, so a result hidden once has to come
    // back and one shown has to go.
    for (const Row& r : {Row{50, false, false}, Row{55, true, false}, Row{70, true, true}, Row{61, true, false},
                         Row{62, true, true}, Row{51, true, false}}) {
        mini.view()->resize(240, r.height);
        mini.updateContentBasedOnViewSize();
        // isHidden is asked rather than isVisible because the view is not on screen: a widget
        // inside an unshown parent is never visible, but counts as hidden only when it was hidden
        // itself.
        EXPECT_EQ(!mini.resultIPv4()->isHidden(), r.v4Shown) << r.height;
        EXPECT_EQ(!mini.resultIPv6()->isHidden(), r.v6Shown) << r.height;
        EXPECT_FALSE(ui::outlet<QLabel>(mini.view(), "labelIPv4")->isHidden());
    }
}

// Full and mini, in each state, at both ratios: the addresses and the spinners draw.
class TWKInfoVCDrawing : public TWKInfoVCTest, public ::testing::WithParamInterface<double> {};

TEST_P(TWKInfoVCDrawing, EachState) {
    // Made at the same fake time as the fixture's pane, so both first checks start at 0.5 s: the
    // fixture's has index 0 and this one index 1.
    TWKInfoVC mini(TWKInfoVC::Scene::Mini);
    mini.view()->resize(240, 70);
    mini.updateContentBasedOnViewSize();
    const double ratio = GetParam();
    auto shoot = [&](QWidget* view, const std::string& name) {
        const QImage image = renderWidget(*view, view->size(), ratio);
        dump(image, fmt::format("info-{}-x{}", name, ratio));
        return image;
    };
    // Counts the points in a label's area that are clearly painted. It takes one sample at the
    // centre of each logical pixel, so the same limits serve at both ratios. The label's geometry
    // is relative to its parent and is used as image coordinates, so the label has to sit directly
    // in the rendered view.
    auto inkIn = [](const QImage& image, QLabel* label) {
        const QRect area = label->geometry() & QRect(QPoint(), image.deviceIndependentSize().toSize());
        int count = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                if (twk::test::probe(image, QPointF(x + 0.5, y + 0.5)).alpha() > 100) ++count;
            }
        }
        return count;
    };
    // The console's status page gives the pane 404 × 86 points.
    EXPECT_LE(vc->view()->minimumSizeHint().height(), 86);
    EXPECT_LE(vc->view()->minimumSizeHint().width(), 404);
    // 50 is the lowest height that ResultsHideByHeight gives the mini pane. With a larger minimum
    // the pane could not be laid out properly at that size.
    EXPECT_LE(mini.view()->minimumSizeHint().height(), 50);
    time().advance(0.5);
    shoot(vc->view(), "full-checking");
    shoot(mini.view(), "mini-checking");
    lookup->answer(0, ip("198.51.100.7"), ip("2001:db8::abcd:1:2:3"));
    lookup->answer(1, ip("198.51.100.7"), ip("2001:db8::abcd:1:2:3"));
    settle();
    const QImage full = shoot(vc->view(), "full-answered");
    EXPECT_GT(inkIn(full, vc->resultIPv4()), 20);
    EXPECT_GT(inkIn(full, vc->resultIPv6()), 40);
    const QImage small = shoot(mini.view(), "mini-answered");
    EXPECT_GT(inkIn(small, mini.resultIPv4()), 20);
    // Asks on the full pane only, so the new check has index 2. The first advance starts it and
    // its spinners, the second lets them turn.
    vc->testNetwork(nullptr);
    time().advance(0.1);
    time().advance(0.3);  // the spinners turn
    const QImage spinning = shoot(vc->view(), "full-spinning");
    const QRect status = vc->statusIPv4()->geometry() & vc->view()->rect();
    // The status view is sampled like the labels but with a lower alpha limit, and a few points
    // are enough: the spinner is small, and only its presence is checked.
    int ink = 0;
    for (int y = status.top(); y <= status.bottom(); ++y) {
        for (int x = status.left(); x <= status.right(); ++x) {
            if (twk::test::probe(spinning, QPointF(x + 0.5, y + 0.5)).alpha() > 60) ++ink;
        }
    }
    EXPECT_GT(ink, 3) << "no spinner drawn";
    lookup->answer(2, std::nullopt, std::nullopt);
    settle();
    const QImage empty = shoot(vc->view(), "full-none");
    // No ink at all after an empty answer. This also shows that the counts above came from the
    // text and not from a background.
    EXPECT_EQ(inkIn(empty, vc->resultIPv4()), 0);
    mini.view()->resize(240, 55);
    mini.updateContentBasedOnViewSize();
    shoot(mini.view(), "mini-55");
}

INSTANTIATE_TEST_SUITE_P(Ratios, TWKInfoVCDrawing, ::testing::Values(1.0, 2.0),
                         [](const ::testing::TestParamInfo<double>& info) { return info.param == 1.0 ? "x1" : "x2"; });

// The real look-up against the echo double on loopback.
TEST_F(PanesUiTest, RealLookupShowsTheLoopbackAddress) {
    // A host without IPv6 on loopback gives no server here. Its place in the list is then taken by
    // the refused address, and the IPv6 expectation below is skipped; only the IPv4 server is
    // required.
    std::unique_ptr<twk::test::EchoServer> v6 = twk::test::EchoServer::start(twk::test::EchoServer::Family::IPv6);
    std::unique_ptr<twk::test::EchoServer> v4 = twk::test::EchoServer::start(twk::test::EchoServer::Family::IPv4);
    ASSERT_TRUE(v4);
    const std::string refused = fmt::format("http://127.0.0.1:{}", twk::test::refusedPort());
    platform::Value bases = platform::Value::array();
    // The position matters: the IPv6 server is first and the IPv4 server second. The remaining
    // three places get an address that refuses connections, so the look-up stays on this machine.
    for (const std::string& base : {v6 ? v6->baseURL() : refused, v4->baseURL(), refused, refused, refused}) {
        bases.push_back(base);
    }
    platform::Defaults::standard().setObject(kQVExternalIPCheckerEndpoints, bases);
    std::shared_ptr<KEZReachability> reachability = KEZReachability::make();
    ASSERT_TRUE(reachability);
    // Replaces the fake look-up before the pane is made. The endpoints are already in the defaults
    // by then.
    env().env().publicIP = TWKPublicIPSource::overReachability(reachability);
    {
        TWKInfoVC vc(TWKInfoVC::Scene::Full);
        vc.view();
        time().advance(0.5);
        // The fake clock only starts the check; the look-up then runs over real sockets, so the
        // test waits for the result instead of advancing time.
        EXPECT_TRUE(twk::test::waitUntil([&] { return text(vc.resultIPv4()) == "127.0.0.1"; }, 30));
        if (v6) {
            // Without sounds there is no progress handler, so both fields come from the one final
            // result and IPv6 can be read as soon as IPv4 is there.
            EXPECT_EQ(text(vc.resultIPv6()), "::1");
        }
    }
    platform::Defaults::standard().removeObjectForKey(kQVExternalIPCheckerEndpoints);
    settle();
}

// --- Kill switch ------------------------------------------------------------------------------------

class TWKKillSwitchVCTest : public PanesUiTest {
protected:
    void SetUp() override {
        PanesUiTest::SetUp();
        vc = std::make_unique<TWKKillSwitchVC>();
        // The pane gets a real size so that flip() has a proper middle of the switch to press.
        vc->view()->resize(404, 120);
    }
    void TearDown() override {
        vc.reset();
        PanesUiTest::TearDown();
    }
    // A press and release on the switch, as a user turns it.
    void flip() {
        TWKSwitchControl* internet = vc->internetSwitch();
        const QPointF middle(internet->width() / 2.0, internet->height() / 2.0);
        twk::test::press(internet, middle);
        twk::test::release(internet, middle);
    }
    // Keeps only the kill-switch calls, in order, so that other calls recorded by the engine do
    // not disturb the comparisons.
    std::vector<std::string> killSwitchCalls() const {
        std::vector<std::string> out;
        for (const std::string& call : engine.calls()) {
            if (call.starts_with("ctlKillSwitch")) out.push_back(call);
        }
        return out;
    }

    std::unique_ptr<TWKKillSwitchVC> vc;
};

TEST_F(TWKKillSwitchVCTest, TurningOnSendsOneResetAQuarterSecondLater) {
    flip();
    ASSERT_TRUE(vc->internetSwitch()->isOn());
    // The reset waits 0.25 s after the switch is turned on: nothing at 0.24, one call at 0.25, and
    // no second one in the two seconds after.
    time().advance(0.24);
    EXPECT_TRUE(killSwitchCalls().empty());
    time().advance(0.01);
    EXPECT_EQ(killSwitchCalls(), std::vector<std::string>{"ctlKillSwitch false"});
    time().advance(2);
    EXPECT_EQ(killSwitchCalls().size(), 1u);
}

TEST_F(TWKKillSwitchVCTest, TurningOffLogsAndSendsNothing) {
    // Sets the starting position from code; flip() then turns the switch off as a user would.
    vc->internetSwitch()->setOn(true);
    twk::test::EventCapture capture;
    flip();
    EXPECT_FALSE(vc->internetSwitch()->isOn());
    // Well past the quarter second after which a reset would have been sent.
    time().advance(1);
    EXPECT_TRUE(killSwitchCalls().empty());
    EXPECT_EQ(twk::test::linesAt(capture, kError),
              std::vector<std::string>{"Unexpectedly, kill switch reset was not on"});
}

TEST_F(TWKKillSwitchVCTest, TheAnswerDecidesTheSwitch) {
    struct Row {
        const char* name;
        platform::ErrorPtr error;
        bool on;
    };
    const platform::ErrorPtr refused = platform::makeError("TWKErrors", 37, std::string("Couldn't save network prefs"));
    // The refusal comes first and the success second, so the second row also shows that
    // lastResetError goes back to null.
    for (const Row& r : {Row{"refused", refused, false}, Row{"reset", nullptr, true}}) {
        SCOPED_TRACE(r.name);
        vc->internetSwitch()->setOn(false);
        engine.clearCalls();
        flip();
        time().advance(0.25);
        ASSERT_EQ(killSwitchCalls().size(), 1u);
        int answered = 0;
        auto connection = QObject::connect(vc.get(), &TWKKillSwitchVC::resetAnswered, [&] { ++answered; });
        twk::test::EventCapture capture;
        platform::Value reply = platform::Value::object();
        reply["killswitch"] = false;
        // A reply is given only without an error, matching the two log texts below. The ASSERT is
        // inside the lambda, so a failure leaves the lambda and not the test.
        fromWorker([&] { ASSERT_TRUE(engine.answerKillSwitch(r.error, r.error ? std::nullopt : std::optional(reply))); });
        EXPECT_TRUE(vc->internetSwitch()->isOn()) << "the switch moved off the GUI thread";
        settle();
        // The handler refers to this round's counter, while the pane lives on into the next round,
        // so the connection has to end here.
        QObject::disconnect(connection);
        EXPECT_EQ(answered, 1);
        // A refusal turns the switch back off, since the internet is still blocked; a successful
        // reset leaves it on.
        EXPECT_EQ(vc->internetSwitch()->isOn(), r.on);
        EXPECT_EQ(vc->lastResetError(), r.error);
        const std::vector<std::string> debug = twk::test::linesAt(capture, kDebug);
        ASSERT_EQ(debug.size(), 1u);
        EXPECT_TRUE(debug[0].starts_with("Following manual reactivation, kill switch was reset. err: ")) << debug[0];
        if (r.error) {
            EXPECT_EQ(twk::test::linesAt(capture, kError),
                      std::vector<std::string>{fmt::format("Kill switch reset failed: {}", r.error)});
            EXPECT_EQ(debug[0], fmt::format("Following manual reactivation, kill switch was reset. err: {}  dict: (null)",
                                            r.error));
        } else {
            EXPECT_TRUE(twk::test::linesAt(capture, kError).empty());
            EXPECT_EQ(debug[0],
                      "Following manual reactivation, kill switch was reset. err: (null)  dict: {\"killswitch\":false}");
        }
    }
    // After a refusal, turning the switch on again retries.
    vc->internetSwitch()->setOn(false);
    engine.clearCalls();
    flip();
    time().advance(0.25);
    EXPECT_EQ(killSwitchCalls().size(), 1u);
}

TEST_F(TWKKillSwitchVCTest, PulsingStartsOnceAndStopsAfterTenSeconds) {
    EXPECT_EQ(vc->pulse(), nullptr);
    vc->startPulsating();
    // The second call must find the running pulse and not lay another one over it.
    vc->startPulsating();
    EXPECT_EQ(vc->killSwitchBGView()->findChildren<TWKKillSwitchPulse*>().size(), 1u);
    TWKKillSwitchPulse* pulse = vc->pulse();
    ASSERT_NE(pulse, nullptr);
    EXPECT_TRUE(pulse->isTicking());
    // The pulse covers the whole background view. Without this attribute it would take the clicks
    // meant for the switch beneath it.
    EXPECT_TRUE(pulse->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(pulse->geometry(), vc->killSwitchBGView()->rect());
    // The pulse has to follow its parent's size, or part of the panel would stay without the
    // flash.
    vc->view()->resize(404, 200);
    EXPECT_EQ(pulse->geometry(), vc->killSwitchBGView()->rect());
    time().advance(9.9);
    EXPECT_TRUE(pulse->isTicking());
    time().advance(0.2);
    EXPECT_FALSE(pulse->isTicking());
    struct Row {
        double t, opacity;
    };
    // Each second begins at full red and fades evenly to nothing by its half, then rests: at 3.1
    // the fraction is 0.1, so 1 - 2 × 0.1 = 0.8. From 10 s on the value is 0, although 10 and 12.1
    // would otherwise give 1 and 0.8.
    for (const Row& r : {Row{0, 1}, Row{0.25, 0.5}, Row{0.5, 0}, Row{0.75, 0}, Row{3.1, 0.8}, Row{9.75, 0},
                         Row{10, 0}, Row{12.1, 0}}) {
        EXPECT_NEAR(TWKKillSwitchPulse::redOpacity(r.t), r.opacity, 1e-9) << r.t;
    }
}

// The panel over a grey background, dark and light, in and out of a flash.
class TWKKillSwitchDrawing : public TWKKillSwitchVCTest, public ::testing::WithParamInterface<double> {};

TEST_P(TWKKillSwitchDrawing, PanelAndFlash) {
    const double ratio = GetParam();
    QWidget backdrop;
    backdrop.setAutoFillBackground(true);
    QPalette palette = backdrop.palette();
    palette.setColor(QPalette::Window, QColor(128, 128, 128));
    backdrop.setPalette(palette);
    backdrop.resize(404, 120);
    // The view moves into a grey parent so that the see-through panel has a known colour behind
    // it.
    vc->view()->setParent(&backdrop);
    vc->view()->setGeometry(backdrop.rect());
    const QPointF panel(6, 60);  // clear of the title and the switch
    // Gives the colour expected at the panel point. Base is 0 for dark and 1 for light, and red is
    // the share of the flash. Light without a flash: 0.7 × 255 + 0.3 × 128 = 216.9, so 217 in each
    // channel. Dark with red 0.15: the red channel is 26.8 + 38.4, so 65, and the others are 38.
    auto over = [&backdrop](double base, double red) {
        // The red flash inside the panel, then the panel at 0.7 over the backdrop.
        const QColor under = backdrop.palette().color(QPalette::Window);
        auto mix = [](double c, int behind) { return static_cast<int>(std::lround(0.7 * c * 255 + 0.3 * behind)); };
        const double gb = base * (1 - red);
        return QColor(mix(gb + red, under.red()), mix(gb, under.green()), mix(gb, under.blue()));
    };
    struct Row {
        const char* name;
        bool dark;
        double at;
        double red;
    };
    vc->startPulsating();
    double now = 0;
    // The times must not decrease, since the clock moves on by the difference to the row before;
    // equal times advance by 0. Red is 0.15 where redOpacity is 0.5, and 1.25 s is the same point
    // of the second flash as 0.25 s is of the first. At 10.5 s the pulse has ended.
    for (const Row& r : {Row{"dark-flash", true, 0.25, 0.15}, Row{"dark", true, 0.75, 0}, Row{"light", false, 0.75, 0},
                         Row{"light-flash", false, 1.25, 0.15}, Row{"dark-after", true, 10.5, 0}}) {
        SCOPED_TRACE(r.name);
        ui::Appearance::instance().setOverride(r.dark ? ui::AppearanceKind::Dark : ui::AppearanceKind::Light);
        time().advance(r.at - now);
        now = r.at;
        const QImage image = renderWidget(backdrop, backdrop.size(), ratio);
        dump(image, fmt::format("killswitch-{}-x{}", r.name, ratio));
        twk::test::expectColorNear(twk::test::probe(image, panel), over(r.dark ? 0 : 1, r.red), 2);
    }
    // Dark through the console's forced-dark window as well.
    ui::Appearance::instance().setOverride(ui::AppearanceKind::Light);
    // The application is set to light while this window is forced dark, so a dark panel here shows
    // that the window's setting wins. The pulse is over by now, hence no red.
    ui::Appearance::applyForcedDark(&backdrop, true);
    const QImage forced = renderWidget(backdrop, backdrop.size(), ratio);
    twk::test::expectColorNear(twk::test::probe(forced, panel), over(0, 0), 2);
    dump(forced, fmt::format("killswitch-forced-dark-x{}", ratio));
    ui::Appearance::applyForcedDark(&backdrop, false);
    // Taken out before the backdrop goes out of scope: a QWidget deletes its children, and the
    // pane still holds this view until TearDown.
    vc->view()->setParent(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Ratios, TWKKillSwitchDrawing, ::testing::Values(1.0, 2.0),
                         [](const ::testing::TestParamInfo<double>& info) { return info.param == 1.0 ? "x1" : "x2"; });

// --- Scenes -----------------------------------------------------------------------------------------

TEST_F(PanesUiTest, ScenesHoldTheirOutlets) {
    twk::test::ScopedStoryboard storyboard;
    registerDiagnosticsScenes();
    struct Row {
        const char* storyboard;
        const char* identifier;
        bool buttons;
    };
    for (const Row& r : {Row{"Console", "info-vc", true}, Row{"ConsoleMini", "mini-info-vc", false}}) {
        SCOPED_TRACE(r.identifier);
        std::unique_ptr<QObject> object = ui::Storyboard::open(r.storyboard)->instantiateController<ui::ViewController>(r.identifier);
        // A cast from the controller to the pane interface, without ownership: the pane is valid
        // only as long as object lives.
        auto* pane = dynamic_cast<TWKInfoPane*>(object.get());
        ASSERT_NE(pane, nullptr);
        QWidget* view = pane->paneView();
        // The second call has to return the view that was already loaded, not build another.
        EXPECT_EQ(pane->paneView(), view);
        for (const char* name : {"labelIPv4", "labelIPv6", "resultIPv4", "resultIPv6"}) {
            EXPECT_NE(ui::outlet<QLabel>(view, name), nullptr) << name;
        }
        EXPECT_EQ(ui::outlet<QLabel>(view, "labelIPv4")->text().toStdString(), "IPv4");
        EXPECT_EQ(ui::outlet<QLabel>(view, "labelIPv6")->text().toStdString(), "IPv6");
        // Compared as a whole, so selecting with the mouse is the only interaction allowed on the
        // label.
        EXPECT_EQ(ui::outlet<QLabel>(view, "resultIPv4")->textInteractionFlags(), Qt::TextSelectableByMouse);
        for (const char* name : {"statusIPv4", "statusIPv6"}) {
            ASSERT_NE(ui::outlet<TWKMultiStatusView>(view, name), nullptr) << name;
            EXPECT_EQ(ui::outlet<TWKMultiStatusView>(view, name)->glyphStyle(), 1) << "viewDidLoad ran";
        }
        // The outlet look-up gives null for a name the scene does not have, which is how the mini
        // scene's missing buttons show.
        EXPECT_EQ(ui::outlet<QPushButton>(view, "btn_testNetwork") != nullptr, r.buttons);
        EXPECT_EQ(ui::outlet<QPushButton>(view, "btn_verifyIP") != nullptr, r.buttons);
        EXPECT_EQ(ui::outlet<QPushButton>(view, "btn_startPingTests"), nullptr);
        if (r.buttons) {
            EXPECT_EQ(ui::outlet<QPushButton>(view, "btn_testNetwork")->text().toStdString(), "Check Again");
            EXPECT_EQ(ui::outlet<QPushButton>(view, "btn_verifyIP")->text().toStdString(), "Verify in Browser");
        }
        twk::test::expectPlainTextLabels(view);
        // One first check: viewDidLoad ran once; the result reaches a scene without buttons as well.
        const size_t before = lookup->checkCount();
        (void)pane->paneView();
        time().advance(0.5);
        ASSERT_EQ(lookup->checkCount(), before + 1);
        lookup->answer(before, ip("198.51.100.7"), std::nullopt);
        settle();
        EXPECT_EQ(ui::outlet<QLabel>(view, "resultIPv4")->text().toStdString(), "198.51.100.7");
        pane->updateContentBasedOnViewSize();
    }

    std::unique_ptr<QObject> object =
        ui::Storyboard::open("Console")->instantiateController<ui::ViewController>("kill-switch-wc");
    auto* pane = dynamic_cast<TWKKillSwitchPane*>(object.get());
    ASSERT_NE(pane, nullptr);
    QWidget* view = pane->paneView();
    ASSERT_NE(ui::outlet<QWidget>(view, "killSwitchBGView"), nullptr);
    ASSERT_NE(pane->internetSwitch(), nullptr);
    // The pane interface and the look-up by name must lead to the same switch.
    EXPECT_EQ(pane->internetSwitch(), ui::outlet<TWKSwitchControl>(view, "internetSwitch"));
    EXPECT_EQ(ui::outlet<QLabel>(view, "killSwitchTitle")->text().toStdString(),
              "Internet blocked: the VPN connection dropped and the kill switch tripped.");
    EXPECT_EQ(ui::outlet<QLabel>(view, "internetCaption")->text().toStdString(), "Internet");
    twk::test::expectPlainTextLabels(view);
    pane->startPulsating();
    // The pulse is made only by startPulsating, so it can be looked up by name only after that
    // call.
    EXPECT_NE(ui::outlet<TWKKillSwitchPulse>(view, "killSwitchPulse"), nullptr);
}

}  // namespace
