// The ping page offscreen: the controller over fake pingers (entries, a test run, failures, one test at a
// time, the summary text), the view's pure tables, its drawing, the scenes, and a run with real pingers.
#include <gtest/gtest.h>

#include <QtCore/QRegularExpression>
#include <QtGui/QFontMetricsF>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLayout>
#include <QtWidgets/QPushButton>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FakePinger.hpp"
#include "ScopedDiagnosticsEnvironment.hpp"
#include "console/TWKConsoleNotifications.hpp"
#include "console/TWKConsolePanes.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyService.hpp"
#include "core/TWKTypes.hpp"
#include "diagnostics/DiagnosticsScenes.hpp"
#include "diagnostics/TWKPingVC.hpp"
#include "diagnostics/TWKPingView.hpp"
#include "diagnostics/engine/TWKDiagnosticsPrefs.hpp"
#include "event_capture.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/icmp_echo.hpp"
#include "support/ConsoleFixtures.hpp"
#include "support/FakeConsoleAppServices.hpp"
#include "support/FakeConsoleEngine.hpp"
#include "ui/Render.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"
#include "ui/UiTest.hpp"

namespace {

using twk::test::colorAt;
using twk::test::FakePinger;
using twk::test::probeYUp;
using twk::test::renderWidget;

// The level handed to linesAt, so a test compares just the error lines it captured and ignores
// other logging.
constexpr int32_t kError = 8;

// Runs what is queued on the main dispatch queue and in Qt's event loop. A block from one queue
// can post work to the other, so the pair is run three times; a single pass could return with
// follow-up work still waiting. Tests call it after each fake event, before they read state or
// move the clock.
void settle() {
    for (int i = 0; i < 3; ++i) {
        platform::dispatch::drainMain();
        QApplication::processEvents();
    }
}

// Builds an event by hand for the pure table tests, which need no controller. Type 0 is a request
// going out and type 1 its answer; the two are paired by sequence, so an answer must carry the
// number of its request.
std::shared_ptr<TWKPingEvent> event(int type, uint16_t sequence, double at, int status = 0, bool timedOut = false) {
    auto e = std::make_shared<TWKPingEvent>();
    e->eventType = type;
    e->summary = {sequence, status, 0};
    e->timestamp = at;
    e->timedOut = timedOut;
    return e;
}

// With TWK_PING_RENDER_DIR set, the renders are also written there to be looked at.
void dump(const QImage& image, const std::string& name) {
    if (const char* dir = std::getenv("TWK_PING_RENDER_DIR")) {
        // The result of save is dropped, so a directory that does not exist costs the picture but
        // does not fail the test.
        image.save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
    }
}

// The console's doubles, unique colours, the diagnostics settings, fake pingers and an injected random
// sequence; the servers a test adds to the shared store are removed afterwards.
class PingUiTest : public twk::test::UiTest {
protected:
    // The doubles and defaults have to be in place before a test makes a controller, which is why
    // tests build theirs through makeVC in the body and not in the fixture. TearDown takes the
    // scopes down in the reverse order.
    void SetUp() override {
        UiTest::SetUp();
        resources_.emplace();
        platform::Defaults::standard().registerDefaults(TWKDiagnosticsDefaultDefaults());
        engineScope_.emplace(engine);
        servicesScope_.emplace(services);
        env_.emplace();
        TWKDiagnosticsEnvironment& env = env_->env();
        // The flag is read at each call, so a test can switch to real pingers after SetUp as long
        // as it does so before the entries are built. The vector holds the fakes in the order of
        // their making and keeps each alive after its entry is gone, which lets tests use plain
        // pointers to them.
        env.makePinger = [this]() -> std::shared_ptr<platform::icmp::Pinger> {
            if (realPingers) return platform::icmp::makeSystemPinger();
            auto pinger = std::make_shared<FakePinger>();
            fakes.push_back(pinger);
            return pinger;
        };
        // Hands out the listed draws in order, then 0.5 for every further one. An empty list
        // therefore gives a start delay of 0.5 × 0.4 = 0.2 s to each pinger.
        env.random = [this] { return next < randoms.size() ? randoms[next++] : 0.5; };
    }
    void TearDown() override {
        // The servers go first and the queues are drained next, while the doubles are still
        // installed, so that work set off by the removals does not run against services that were
        // already taken down.
        for (const TWKProxyServerPtr& server : added_) TWKProxyCollection::sharedProxyCollection().removeProxy(server);
        settle();
        env_.reset();
        servicesScope_.reset();
        engineScope_.reset();
        resources_.reset();
        UiTest::TearDown();
    }

    // An own server (kind 1 unless told) in the shared store.
    TWKProxyServerPtr addServer(const std::string& shortName, std::optional<std::string> parent, double order,
                                int32_t kind = TWKProxyTypeTarnwick, std::string ip = "192.0.2.1") {
        // The host name ends in a reserved domain that does not resolve and the default address is
        // from a documentation range, so a server made here does not point at a real machine.
        auto server = std::make_shared<TWKProxyServer>();
        server->setProxyType(kind);
        server->setShortName(shortName);
        server->setHostname(shortName + ".invalid");
        server->setIP(std::move(ip));
        server->setParentHost(std::move(parent));
        server->setICC(std::string("de"));
        server->setOrder(order);
        TWKProxyCollection::sharedProxyCollection().addProxy(server, false);
        // Remembered for TearDown. The store is shared by the whole process, and a server left in
        // it would show up as an extra entry in the next test.
        added_.push_back(server);
        return server;
    }
    void removeServer(const TWKProxyServerPtr& server) {
        TWKProxyCollection::sharedProxyCollection().removeProxy(server);
        // Forgotten here as well, so that TearDown does not remove it a second time. The list has
        // no lock: a test that calls this from another thread must join that thread before it goes
        // on.
        std::erase(added_, server);
    }

    // A loaded controller whose entries were built.
    std::unique_ptr<TWKPingVC> makeVC(TWKPingVC::Scene scene = TWKPingVC::Scene::Full, QSize size = {400, 100}) {
        auto vc = std::make_unique<TWKPingVC>(scene);
        vc->view()->resize(size);
        // Building the entries can use up random draws, so a list meant for the choice of group
        // members must be set before this call, and one meant for the start delays after it.
        vc->rebuild();
        settle();
        return vc;
    }
    // Gives null when the key has no entry, when the entry has no pinger, and when the pinger is a
    // real one. Most callers use the result at once, so they must pass a key whose entry has a
    // fake. The pointer does not own the pinger.
    static FakePinger* fakeOf(const TWKPingVC& vc, const std::string& key) {
        auto it = vc.pingers().find(key);
        if (it == vc.pingers().end()) return nullptr;
        return dynamic_cast<FakePinger*>(it->second.pinger.get());
    }

    // A controller over one own server per name whose test started half a second ago, its ping view sized.
    std::unique_ptr<TWKPingVC> startedTest(const std::vector<std::string>& names, TWKPingVC::Scene scene, QSize size) {
        // The order values 1, 2, 3 follow the names, so the first name becomes the top row, which
        // the drawing tests count on when they compute a row's height.
        for (size_t i = 0; i < names.size(); ++i) addServer(names[i], std::nullopt, static_cast<double>(i + 1));
        auto vc = makeVC(scene, size);
        if (scene == TWKPingVC::Scene::Mini) vc->setConsoleType(1);
        vc->pingView()->resize(size);
        vc->startPingingAll(nullptr);
        settle();
        // Start delays are a draw times 0.4 s, so half a second is enough for each pinger to have
        // started. Callers go on from here with 4.5 s of the test left.
        time().advance(0.5);
        settle();
        return vc;
    }

    // Three own servers s1, s2, s3 and one finished test on them: s1 five replies of 20 ms, s2 three of
    // 40 ms, s3 two time-outs (8 good, 2 bad).
    void runStandardTest(TWKPingVC& vc) {
        // Needs a controller whose entries are s1, s2 and s3. The replies are fed while the test
        // is in state 1, and the settle after them delivers them before the clock passes the end.
        vc.startPingingAll(nullptr);
        settle();
        time().advance(0.5);
        for (uint16_t s = 0; s < 5; ++s) {
            fakeOf(vc, "s1")->sent(s);
            fakeOf(vc, "s1")->replied(s, 0.020);
        }
        for (uint16_t s = 0; s < 3; ++s) {
            fakeOf(vc, "s2")->sent(s);
            fakeOf(vc, "s2")->replied(s, 0.040);
        }
        for (uint16_t s = 0; s < 2; ++s) {
            fakeOf(vc, "s3")->sent(s);
            fakeOf(vc, "s3")->timedOut(s);
        }
        settle();
        // Brings the clock to 6.2 s after the start: the test ends at 5 s and its finish step
        // follows 1.2 s later, so the controller is left in state 3.
        time().advance(6.2 - 0.5);
        settle();
    }

    // The two doubles are declared before the scopes that install them, so they are destroyed
    // after those scopes.
    twk::test::FakeConsoleEngine engine;
    twk::test::FakeConsoleAppServices services;
    std::vector<std::shared_ptr<FakePinger>> fakes;
    // The draws and the index of the next one. A test that replaces the list after draws were made
    // must also set the index back to 0, or the new list is read from the middle.
    std::vector<double> randoms;
    size_t next = 0;
    bool realPingers = false;

private:
    std::optional<twk::test::ScopedConsoleResources> resources_;
    std::optional<TWKConsoleEngine::ScopedShared> engineScope_;
    std::optional<TWKConsoleAppServices::ScopedShared> servicesScope_;
    std::optional<twk::test::ScopedDiagnosticsEnvironment> env_;
    std::vector<TWKProxyServerPtr> added_;
};

// --- Entries ---------------------------------------------------------------------------------------

TEST_F(PingUiTest, EntriesFromTheStore) {
    addServer("A1", "box", 1);
    addServer("A2", "box", 2);
    addServer("Solo", std::nullopt, 3);
    // Two servers without a parent and with an empty short name fall on the same key "". They give
    // one entry, and the first of them supplies its address.
    addServer("", std::nullopt, 4);
    addServer("", std::nullopt, 5, TWKProxyTypeTarnwick, "192.0.2.9");
    addServer("M1", "p:q", 6);  // its key's short-name part is "q": no server
    // Shares the parent "box" but has the user kind, and must not become a member of that group.
    addServer("User", "box", 1, TWKProxyTypeUser);
    // The group "box" has two members. The 0.1 of the first build falls in the lower half and
    // names A1; the 0.9 of the second falls in the upper half and names A2.
    randoms = {0.1, 0.2, 0.9, 0.2};
    auto vc = makeVC();
    // A grouped server's key is its parent, a colon and its short name in lower case, while one
    // without a parent keeps its short name as written. The order follows the servers' order
    // values.
    EXPECT_EQ(vc->pingerSvrIDs(), (std::vector<std::string>{"box:a1", "Solo", "", "p:q:m1"}));
    const TWKPingEntry& group = vc->pingers().at("box:a1");
    ASSERT_NE(group.server, nullptr);
    EXPECT_EQ(group.server->shortName(), "A1");
    ASSERT_NE(fakeOf(*vc, "box:a1"), nullptr);
    EXPECT_EQ(fakeOf(*vc, "box:a1")->host, "192.0.2.1");
    // A request every 0.5 s that may wait 2.5 s for its answer means about five in flight at once,
    // well below the ten lanes the view can draw.
    EXPECT_DOUBLE_EQ(fakeOf(*vc, "box:a1")->period, 0.5);
    EXPECT_DOUBLE_EQ(fakeOf(*vc, "box:a1")->timeout, 2.5);
    EXPECT_EQ(fakeOf(*vc, "")->host, "192.0.2.1") << "the first server without a short name";
    const TWKPingEntry& orphan = vc->pingers().at("p:q:m1");
    EXPECT_EQ(orphan.server, nullptr);
    EXPECT_EQ(orphan.pinger, nullptr);
    // Four entries but three pingers, since the entry without a server gets none.
    EXPECT_EQ(fakes.size(), 3u);

    // Another draw names the other member, with a new pinger; the others keep theirs.
    FakePinger* solo = fakeOf(*vc, "Solo");
    // The rebuild goes by key: an entry whose key is still there keeps its pinger, and a new key
    // gets a new one. Comparing the pointer for "Solo" proves it was kept and not replaced by an
    // equal one.
    vc->rebuild();
    EXPECT_EQ(vc->pingerSvrIDs(), (std::vector<std::string>{"box:a2", "Solo", "", "p:q:m1"}));
    EXPECT_EQ(vc->pingers().at("box:a2").server->shortName(), "A2");
    EXPECT_EQ(fakes.size(), 4u);
    EXPECT_EQ(fakeOf(*vc, "box:a2"), fakes.back().get());
    EXPECT_EQ(fakeOf(*vc, "Solo"), solo);
    EXPECT_EQ(vc->pingers().count("box:a1"), 0u);
}

// A change of the store announced on another thread rebuilds on the GUI thread; a pinger of a removed entry
// is stopped at its next event.
TEST_F(PingUiTest, StoreChangesAndRemovedEntries) {
    TWKProxyServerPtr one = addServer("One", std::nullopt, 1);
    addServer("Two", std::nullopt, 2);
    auto vc = makeVC();
    // This reference keeps the pinger alive after its entry is dropped, so the test can make it
    // report once more.
    std::shared_ptr<platform::icmp::Pinger> gone = vc->pingers().at("One").pinger;
    auto* fake = dynamic_cast<FakePinger*>(gone.get());
    ASSERT_NE(fake, nullptr);
    // The join makes the removal complete before the test continues, and settle then runs the
    // rebuild that the change queued for the GUI thread.
    std::thread([&] { removeServer(one); }).join();
    settle();
    EXPECT_EQ(vc->pingerSvrIDs(), std::vector<std::string>{"Two"});
    EXPECT_EQ(fake->stops, 0) << "not stopped by the rebuild";

    twk::test::EventCapture capture;
    fake->sent(0);
    settle();
    EXPECT_EQ(twk::test::linesAt(capture, kError),
              std::vector<std::string>{"Unexpected pinger: <IcmpPinger host=192.0.2.1 id=1> . STOPPING."});
    EXPECT_EQ(fake->stops, 1);
    // The stray event is matched by its pinger and not handed to whichever entry is left.
    EXPECT_TRUE(vc->pingers().at("Two").events.empty());
}

// --- A test ----------------------------------------------------------------------------------------

TEST_F(PingUiTest, ATestRunsFiveSecondsThenFinishes) {
    addServer("s1", std::nullopt, 1);
    addServer("s2", std::nullopt, 2);
    addServer("s3", std::nullopt, 3);
    auto vc = makeVC();
    // Set after the entries exist so that these three draws go to the start delays, one for each
    // server in order.
    randoms = {0.25, 0.5, 0.75};
    next = 0;
    std::vector<std::pair<bool, int>> notices;
    // With the prior option each change calls the observer twice, before and after it. The
    // callback reads the controller instead of the change, so it shows what an observer would see
    // at that moment: the old value first, then the new one.
    platform::Token token = vc->pingObservable().addObserver(
        "state", platform::kvo::Prior, "test", [&](const platform::KeyValueChange& change) {
            notices.emplace_back(change.isPrior, vc->pingTestState());
        });
    std::vector<const void*> posts;
    platform::Token posted = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(kTWKNotificationStartedPingTest), nullptr, nullptr,
        [&](const platform::Notification& n) { posts.push_back(n.object); });

    vc->startPingingAll(nullptr);
    settle();
    EXPECT_EQ(vc->state(), 1);
    EXPECT_EQ(posts, std::vector<const void*>{vc.get()});
    EXPECT_EQ(notices, (std::vector<std::pair<bool, int>>{{true, 0}, {false, 1}}));
    EXPECT_EQ(services.pingTestQueries, 1);
    EXPECT_FALSE(vc->btnStartPingTests()->isEnabled());
    EXPECT_TRUE(vc->isAnimating());
    for (const char* key : {"s1", "s2", "s3"}) {
        // Set-up runs at once for every pinger and only the start is delayed, so the sockets are
        // ready when the staggered starts come.
        EXPECT_EQ(fakeOf(*vc, key)->setUps, 1) << key;
        EXPECT_EQ(fakeOf(*vc, key)->starts, 0) << key;
    }
    // Starts after u × 0.4 s: 0.1, 0.2 and 0.3.
    const std::vector<std::pair<double, std::vector<int>>> starts = {
        {0.09, {0, 0, 0}}, {0.02, {1, 0, 0}}, {0.1, {1, 1, 0}}, {0.1, {1, 1, 1}}};
    // The steps put the clock at 0.09, 0.11, 0.21 and 0.31 s, which checks each pinger both before
    // and after its own moment and shows that no start brings another with it.
    for (const auto& [step, expected] : starts) {
        time().advance(step);
        EXPECT_EQ(fakeOf(*vc, "s1")->starts, expected[0]);
        EXPECT_EQ(fakeOf(*vc, "s2")->starts, expected[1]);
        EXPECT_EQ(fakeOf(*vc, "s3")->starts, expected[2]);
    }

    const double sentAt = ui::now();
    fakeOf(*vc, "s1")->sent(0);
    // The event has to be delivered before the clock moves, or its time stamp could not be told
    // apart from that of the reply a quarter of a second later.
    settle();
    time().advance(0.25);
    fakeOf(*vc, "s1")->replied(0, 0.020);
    settle();
    const auto& events = vc->pingers().at("s1").events;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->eventType, 0);
    EXPECT_DOUBLE_EQ(events[0]->timestamp, sentAt);
    EXPECT_EQ(events[1]->eventType, 1);
    EXPECT_DOUBLE_EQ(events[1]->timestamp, sentAt + 0.25);
    // Four more pairs bring s1 to five good replies, as the first pair was sent above.
    for (uint16_t s = 1; s < 5; ++s) {
        fakeOf(*vc, "s1")->sent(s);
        fakeOf(*vc, "s1")->replied(s, 0.020);
    }
    for (uint16_t s = 0; s < 3; ++s) {
        fakeOf(*vc, "s2")->sent(s);
        fakeOf(*vc, "s2")->replied(s, 0.040);
    }
    for (uint16_t s = 0; s < 2; ++s) {
        fakeOf(*vc, "s3")->sent(s);
        fakeOf(*vc, "s3")->timedOut(s);
    }
    fakeOf(*vc, "s3")->sent(2);  // still in flight at the stop: counts neither way
    settle();

    // Computed from the present clock, so the checks sit 1 ms before and 1 ms after the five
    // seconds whatever time the steps above have used.
    time().advance(5.0 - ui::now() - 0.001);
    EXPECT_EQ(vc->state(), 1);
    time().advance(0.002);
    EXPECT_EQ(vc->state(), 2);
    EXPECT_EQ(vc->pingView()->animState(), 2);
    const std::vector<std::tuple<const char*, double, uint64_t, uint64_t>> results = {
        {"s1", 0.020, 5, 0}, {"s2", 0.040, 3, 0}, {"s3", 0, 0, 2}};
    // An entry without replies has an average of 0, not an undefined one. Each pinger is stopped
    // exactly once at the end of the test.
    for (const auto& [key, avg, good, bad] : results) {
        const TWKPingEntry& entry = vc->pingers().at(key);
        EXPECT_NEAR(entry.avgrtt, avg, 1e-12) << key;
        EXPECT_EQ(entry.numgood, good) << key;
        EXPECT_EQ(entry.numbad, bad) << key;
        EXPECT_EQ(fakeOf(*vc, key)->stops, 1) << key;
    }
    const TWKPingSummary totals = vc->summary();
    EXPECT_EQ(totals.numservers, 3u);
    // The mean of the servers' averages, (0.020 + 0.040 + 0) / 3 = 0.020, where the silent s3
    // counts as 0. Weighted by replies it would be (5 × 0.020 + 3 × 0.040) / 8 = 0.0275, so the
    // two cannot be confused here.
    EXPECT_NEAR(totals.avgrtt, 0.020, 1e-6);
    EXPECT_EQ(totals.numgood, 8u);
    EXPECT_EQ(totals.numbad, 2u);
    // State 2 is the time in which the view slides to its results. The animation goes on and the
    // button stays off until the finish step.
    EXPECT_TRUE(vc->isAnimating());
    EXPECT_FALSE(vc->btnStartPingTests()->isEnabled());

    time().advance(1.2 - 0.001);
    EXPECT_EQ(vc->state(), 2);
    time().advance(0.002);
    EXPECT_EQ(vc->state(), 3);
    EXPECT_FALSE(vc->isAnimating());
    EXPECT_TRUE(vc->btnStartPingTests()->isEnabled());
    // Three changes of state with two calls each, and none repeated. Only the start posts a
    // notification, so that count is still one.
    EXPECT_EQ(notices, (std::vector<std::pair<bool, int>>{{true, 0}, {false, 1}, {true, 1}, {false, 2}, {true, 2},
                                                          {false, 3}}));
    EXPECT_EQ(posts.size(), 1u);
}

TEST_F(PingUiTest, AFailedSetUpIsLoggedAndNeverStarts) {
    addServer("ok", std::nullopt, 1);
    addServer("bad", std::nullopt, 2);
    auto vc = makeVC();
    // The fake now waits for the test to complete its set-up by hand, so the failure can arrive
    // after the controller has asked for it.
    fakeOf(*vc, "bad")->autoSetUp = false;
    twk::test::EventCapture capture;
    vc->startPingingAll(nullptr);
    fakeOf(*vc, "bad")->completeSetUp(false, platform::posixError(EACCES, "socket"));
    settle();
    const std::vector<std::string> errors = twk::test::linesAt(capture, kError);
    ASSERT_EQ(errors.size(), 1u);
    // Only the beginning is compared, because the rest comes from the error's text.
    EXPECT_TRUE(errors[0].starts_with("Failed to set up pinger: ")) << errors[0];
    time().advance(6.3);
    EXPECT_EQ(fakeOf(*vc, "ok")->starts, 1);
    EXPECT_EQ(fakeOf(*vc, "bad")->starts, 0);
    // One pinger that fails does not hold up the test: the other runs and the finish comes on
    // time. The failed entry keeps zero in both counts, so it does not pass for a server that lost
    // its pings.
    EXPECT_EQ(vc->state(), 3);
    EXPECT_EQ(vc->pingers().at("bad").numgood, 0u);
    EXPECT_EQ(vc->pingers().at("bad").numbad, 0u);
    EXPECT_EQ(vc->pingers().at("bad").avgrtt, 0);
}

// One test at a time across the consoles: the shell answers from both panes, as the program does.
TEST_F(PingUiTest, ASecondStartWhileOneRunsOnlyBeeps) {
    addServer("s1", std::nullopt, 1);
    auto full = makeVC(TWKPingVC::Scene::Full);
    auto mini = makeVC(TWKPingVC::Scene::Mini);
    // Each controller asks the services whether a test is running and does not look at its own
    // state alone. The answer must cover both panes for the refusal to work across them.
    services.onIsRunningAPingTest = [&] { return full->pingTestState() == 1 || mini->pingTestState() == 1; };
    int posts = 0;
    platform::Token posted = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(kTWKNotificationStartedPingTest), nullptr, nullptr,
        [&](const platform::Notification&) { ++posts; });
    full->startPingingAll(nullptr);
    settle();
    ASSERT_EQ(full->state(), 1);
    const auto before = mini->pingStart();
    // Moves the clock on so that a new start time can be told from the old one in the last check.
    time().advance(0.5);
    mini->startPingingAll(nullptr);
    settle();
    EXPECT_EQ(services.beeps, 1);
    EXPECT_EQ(mini->state(), 0);
    EXPECT_EQ(posts, 1);
    // The refusal comes before any work on the pingers: none is set up, and neither the state nor
    // the animation changes.
    EXPECT_EQ(fakeOf(*mini, "s1")->setUps, 0);
    EXPECT_FALSE(mini->isAnimating());
    EXPECT_TRUE(mini->btnStartPingTestsMini()->isVisibleTo(mini->view()));
    // The start time is renewed even though the start was refused, so a later pingStart does not
    // prove that a test ran.
    EXPECT_GT(mini->pingStart(), before);
}

// A start in state 2 (the tour can send one): the old test's finish step does nothing.
TEST_F(PingUiTest, AStartBeforeTheFinishStepVoidsIt) {
    addServer("s1", std::nullopt, 1);
    auto vc = makeVC();
    vc->startPingingAll(nullptr);
    time().advance(5.0);
    ASSERT_EQ(vc->state(), 2);
    // The second start falls at 5.5 s, between the end of the first test at 5 s and its finish
    // step. The new test therefore has to end at 10.5 s.
    time().advance(0.5);
    vc->startPingingAll(nullptr);
    settle();
    EXPECT_EQ(vc->state(), 1);
    time().advance(1.0);  // past the old finish step (6.2 s)
    EXPECT_EQ(vc->state(), 1);
    EXPECT_TRUE(vc->isAnimating());
    EXPECT_FALSE(vc->btnStartPingTests()->isEnabled());
    // The clock goes from 6.5 s to 10.499 s and then to 10.501 s, which shows that the five
    // seconds are counted from the second start.
    time().advance(4.0 - 0.001);
    EXPECT_EQ(vc->state(), 1);
    time().advance(0.002);
    EXPECT_EQ(vc->state(), 2);
    time().advance(1.2);
    EXPECT_EQ(vc->state(), 3);
    // The same pinger is set up again for the second test and is not replaced.
    EXPECT_EQ(fakeOf(*vc, "s1")->setUps, 2);
}

// --- The summary text ------------------------------------------------------------------------------

TEST(TWKPingVCSummary, LinesFontAndPercentage) {
    const std::vector<std::pair<double, int>> lines = {{9, 0}, {9.5, 1}, {28.4, 1}, {28.5, 2}, {47.5, 3}, {66.5, 4},
                                                       {500, 4}};
    // A line takes 19 points and a further one is added at each half: 9.5 / 19 = 0.5 gives one
    // line, 28.5 / 19 = 1.5 gives two and 66.5 / 19 = 3.5 gives four. Four is the limit, however
    // tall the pane is.
    for (const auto& [height, count] : lines) EXPECT_EQ(TWKPingVC::summaryLinesForHeight(height), count) << height;
    EXPECT_EQ(TWKPingVC::fontSizeForWindowHeight(89.9), 9);
    EXPECT_EQ(TWKPingVC::fontSizeForWindowHeight(120), 12);
    EXPECT_EQ(TWKPingPercentage(8, 2), 80);
    // Two of three is 66.67 and the fraction is cut off, not rounded up to 67.
    EXPECT_EQ(TWKPingPercentage(2, 1), 66);
    EXPECT_EQ(TWKPingPercentage(0, 0), 0) << "not nan";
    EXPECT_EQ(TWKPingPercentage(0, 3), 0);
}

TEST_F(PingUiTest, SummaryTextOfTheMiniConsole) {
    addServer("s1", std::nullopt, 1);
    addServer("s2", std::nullopt, 2);
    addServer("s3", std::nullopt, 3);
    auto vc = makeVC(TWKPingVC::Scene::Mini, {200, 60});
    QLabel* status = vc->pingStatusMini();
    QPushButton* again = vc->btnRestartPingTestsMini();
    EXPECT_FALSE(status->isVisibleTo(vc->view()));
    vc->updateFinalStr();
    // The text depends on a finished test, so asking for it earlier leaves it unset and the label
    // hidden.
    EXPECT_FALSE(vc->finalStr().has_value()) << "no text before the finish";
    runStandardTest(*vc);
    ASSERT_EQ(vc->state(), 3);

    const std::vector<std::pair<int, std::optional<std::string>>> table = {
        {9, std::nullopt}, {10, "80%"}, {29, "80%\navg 20ms"}, {48, "80%\n8 / 2\navg 20ms"}};
    // The heights lie just past the limits of 0, 1, 2 and 3 lines. The percentage comes first, the
    // average is added below it and the counts then go in between. 80% is 8 of 8 + 2, and 20 ms is
    // the mean over the three servers.
    for (const auto& [height, text] : table) {
        vc->view()->resize(200, height);
        vc->updateFinalStr();
        EXPECT_EQ(vc->finalStr() ? std::optional<std::string>(vc->finalStr()->toStdString()) : std::nullopt, text)
            << height;
        // The label and the restart button appear and vanish with the text, so a pane too low for
        // one line shows neither.
        EXPECT_EQ(status->isVisibleTo(vc->view()), text.has_value()) << height;
        EXPECT_EQ(again->isVisibleTo(vc->view()), text.has_value()) << height;
    }
    vc->view()->resize(200, 120);
    vc->updateFinalStr();
    ASSERT_TRUE(vc->finalStr().has_value());
    const QString four = *vc->finalStr();
    // At four lines a clock time comes on top. Its digits depend on when the test runs, so only
    // their form is checked.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d\n80%\n8 / 2\navg 20ms$")).match(four).hasMatch())
        << four.toStdString();
    EXPECT_DOUBLE_EQ(status->font().pointSizeF(), ui::specFont(QStringLiteral("Lato"), 12).pointSizeF());
    const QString rich = status->text();
    const QString green = twk::test::uniqueColor("status-green-faded").name();
    const QString red = twk::test::uniqueColor("status-red-faded").name();
    // The stored text is plain, and the colours are added only in what the label shows. The test
    // colours are unique by name, so a colour found here proves which named colour was used.
    EXPECT_TRUE(rich.contains(QStringLiteral("<span style=\"color:%1\">8</span>").arg(green))) << rich.toStdString();
    EXPECT_TRUE(rich.contains(QStringLiteral("<span style=\"color:%1\">2</span>").arg(red))) << rich.toStdString();
    EXPECT_TRUE(rich.contains(twk::test::uniqueColor("label").name())) << rich.toStdString();
    twk::test::expectPlainTextLabels(vc->view());
    dump(renderWidget(*vc->view(), QSize(200, 120), 2), "mini-pane-summary");

    // An equal text leaves the visibility alone.
    status->hide();
    // The label was hidden by hand just before. If an equal text were applied again the label
    // would come back, so its staying hidden shows that the call returned early.
    vc->setFinalStr(four);
    EXPECT_FALSE(status->isVisibleTo(vc->view()));
    EXPECT_EQ(status->text(), rich);
}

TEST_F(PingUiTest, SummaryWithNothingAnsweredReadsZeroPercent) {
    addServer("s1", std::nullopt, 1);
    // Ten points leave room for one line, so the text is the percentage alone. The fakes report
    // nothing, and a share of zero out of zero has to read as 0%.
    auto vc = makeVC(TWKPingVC::Scene::Mini, {200, 10});
    vc->startPingingAll(nullptr);
    time().advance(6.3);
    ASSERT_EQ(vc->state(), 3);
    vc->updateFinalStr();
    ASSERT_TRUE(vc->finalStr().has_value());
    EXPECT_EQ(vc->finalStr()->toStdString(), "0%");
}

// --- The view's tables -----------------------------------------------------------------------------

TEST(TWKPingViewTables, PairingAndLanes) {
    // Ten requests in flight take lanes 0 to 9; the eleventh gets -1.
    std::vector<std::shared_ptr<TWKPingEvent>> events;
    for (uint16_t s = 0; s < 11; ++s) events.push_back(event(0, s, s));
    std::vector<TWKPingLine> lines = TWKPingLinesForEvents(events);
    ASSERT_EQ(lines.size(), 11u);
    // Nothing is answered, so each request finds the lanes before it taken. When all ten are in
    // use, -1 marks a line without a lane.
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(lines[i].yOffset, static_cast<long long>(i));
    EXPECT_EQ(lines[10].yOffset, -1);

    // Answers free their lanes; the next request takes the lowest free one.
    events = {event(0, 0, 0), event(0, 1, 1), event(0, 2, 2), event(1, 1, 3, 1), event(1, 0, 4, 1), event(0, 3, 5)};
    lines = TWKPingLinesForEvents(events);
    ASSERT_EQ(lines.size(), 4u);
    // Pairing goes by sequence number and not by arrival: request 0 gets the later of the two
    // answers. Request 2 is still open and keeps its lane, while request 3 takes lane 0, which was
    // freed before it was sent.
    EXPECT_EQ(lines[0].eventIn, events[4]);
    EXPECT_EQ(lines[1].eventIn, events[3]);
    EXPECT_EQ(lines[2].eventIn, nullptr);
    EXPECT_EQ(lines[3].eventOut, events[5]);
    EXPECT_EQ(lines[3].yOffset, 0);

    // An answer before its request forms a line of its own (sorted first, as without a request) and the
    // request then joins it.
    twk::test::EventCapture capture;
    events = {event(0, 7, 1), event(1, 9, 2, 1), event(0, 9, 3)};
    lines = TWKPingLinesForEvents(events);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(twk::test::linesAt(capture, kError),
              std::vector<std::string>{"******** UNEXPECTED: got a ping in event before an out event"});
    EXPECT_EQ(lines[0].eventOut, events[0]);
    EXPECT_EQ(lines[1].eventIn, events[1]);
    EXPECT_EQ(lines[1].eventOut, events[2]);
    // The line that began with its answer has lane 0 although request 7 is still open at that
    // time.
    EXPECT_EQ(lines[1].yOffset, 0);
}

TEST(TWKPingViewTables, Geometry) {
    for (const auto& [rows, r] : std::vector<std::pair<size_t, double>>{{3, 25}, {5, 20}, {8, 12}}) {
        // Three rows could have 33.3 points each but stop at 25; five fit exactly at 20; eight get
        // a whole 12 and not 12.5.
        EXPECT_EQ(TWKPingRowHeight(100, rows, 0), r) << rows;
    }
    // With 1 as the last argument neither the limit of 25 nor the rounding applies.
    EXPECT_DOUBLE_EQ(TWKPingRowHeight(100, 3, 1), 100.0 / 3);
    const TWKPingRowMetrics m = TWKPingRowMetricsFor(20);
    EXPECT_EQ(m.d, 4);
    EXPECT_EQ(m.yMid, 10.5);
    // The flag is 20 - 4 = 16 points high and twice as wide, and the label starts 4 points after
    // its right edge, at 2 + 32 + 4 = 38.
    EXPECT_EQ(m.flag, QRectF(2, 2, 32, 16));
    EXPECT_EQ(m.label, QPointF(38, 7));
    // Lanes spread from the middle in steps of 2 points, odd ones up and even ones down. The table
    // is indexed by lane + 1, since it begins with lane -1, which is drawn on the middle like lane
    // 0.
    const double offsets[] = {0, 0, 2, -2, 4, -4, 6, -6, 8, -8, 10};
    for (long long lane = -1; lane <= 9; ++lane) {
        EXPECT_EQ(TWKPingLaneOffset(lane), offsets[lane + 1]) << lane;
    }
    // At 0.5 the shift is less than a fifth of what it is at 1.0, so the slide starts slowly and
    // gathers speed.
    EXPECT_DOUBLE_EQ(TWKPingSlideShift(0.5, 100), 22.5);
    EXPECT_DOUBLE_EQ(TWKPingSlideShift(1.0, 100), 120);
}

TEST(TWKPingViewTables, RowStatus) {
    TWKPingEntry entry;
    entry.numgood = 0;
    entry.numbad = 3;
    // In state 3 the counts decide: 2 without a reply, 0 with replies and losses, 1 with replies
    // alone. The drawing tests below see these as an orange, a hollow and a filled dot.
    EXPECT_EQ(TWKPingRowStatus(entry, 3), 2);
    entry.numgood = 4;
    EXPECT_EQ(TWKPingRowStatus(entry, 3), 0);
    entry.numbad = 0;
    EXPECT_EQ(TWKPingRowStatus(entry, 3), 1);
    // The same counts that gave 1 in state 3 give 0 in state 2, so results show only after the
    // finish.
    EXPECT_EQ(TWKPingRowStatus(entry, 2), 0);
    entry.events = {event(0, 0, 0), event(1, 0, 1, 1)};
    // In state 1 the events decide instead of the counts: 0 once the last request is answered, 1
    // again when another goes out.
    EXPECT_EQ(TWKPingRowStatus(entry, 1), 0);
    entry.events.push_back(event(0, 1, 2));
    EXPECT_EQ(TWKPingRowStatus(entry, 1), 1);
}

// --- Drawing ---------------------------------------------------------------------------------------

class TWKPingViewDrawing : public PingUiTest, public ::testing::WithParamInterface<double> {
protected:
    // Where the moving part starts, from the widest label of the rows.
    static double labelColumn(double r, const std::vector<QString>& labels) {
        const QFontMetricsF metrics(TWKGraphics::appFontOfSize(9));
        double widest = 0;
        for (const QString& text : labels) widest = std::max(widest, metrics.horizontalAdvance(text));
        // Repeats the view's own arithmetic: the flag, 8 points of gaps, and the widest label. For
        // a row of 25 that is 42 + 8 = 50 plus the text. A change to the view's label column has
        // to be made here too, or the probes below miss their targets.
        return 2 * (r - 4) + 8 + widest;
    }
    static bool isNamed(const QColor& c, const std::string& name, int minAlpha = 100) {
        // The two steps allowed per channel absorb rounding from blending. The alpha limit lets a
        // caller demand solid paint, or accept faint edges when it wants to prove that nothing was
        // drawn.
        const QColor want = twk::test::uniqueColor(name);
        return c.alpha() >= minAlpha && std::abs(c.red() - want.red()) <= 2 &&
               std::abs(c.green() - want.green()) <= 2 &&
               std::abs(c.blue() - want.blue()) <= 2;
    }
};

TEST_P(TWKPingViewDrawing, ResultsAfterTheSlide) {
    auto vc = startedTest({"AA", "BB", "CC"}, TWKPingVC::Scene::Full, {400, 100});
    TWKPingView* view = vc->pingView();
    // The three rows cover the three outcomes: AA has replies only, CC time-outs only, and BB gets
    // one of each below.
    for (uint16_t s = 0; s < 2; ++s) {
        fakeOf(*vc, "AA")->sent(s);
        fakeOf(*vc, "AA")->replied(s, 0.5);
        fakeOf(*vc, "BB")->sent(s);
        fakeOf(*vc, "CC")->sent(s);
        fakeOf(*vc, "CC")->timedOut(s);
    }
    fakeOf(*vc, "BB")->replied(0, 2.5);
    fakeOf(*vc, "BB")->timedOut(1);
    settle();
    // Together with the half second already gone this reaches 5.0 s, the start of the slide.
    time().advance(4.5);
    ASSERT_EQ(vc->state(), 2);
    dump(renderWidget(*view, QSize(400, 100), GetParam()), "full-sliding-" + std::to_string(int(GetParam())));
    time().advance(1.2);
    (void)renderWidget(*view, QSize(400, 100), GetParam());
    // The render just before this check lets the view take its animation to the last step while it
    // paints; the image that is examined is drawn after that.
    ASSERT_EQ(view->animState(), 3);
    const QImage image = renderWidget(*view, QSize(400, 100), GetParam());
    dump(image, "full-results-" + std::to_string(int(GetParam())));

    const double r = 25, W = 400, H = 100;
    const double L = labelColumn(r, {"AA", "BB", "CC"});
    const TWKPingRowMetrics m = TWKPingRowMetricsFor(r);
    // T is the width of the moving part. The longest bar leaves 110 points of it free on the right
    // for the figures.
    const double T = std::floor(W - L) - 2, x0 = L + m.d + 3, B = std::round(T - 110);
    // Probes count y from the bottom, while row 0 is at the top. With rows of 25 in a height of
    // 100, row 0 starts at 75 and row 2 at 25.
    auto y = [&](int row) { return H - (row + 1) * r + m.yMid; };
    // Bars end at round(0.25 B) and B (f capped at 1) from x0.
    for (const auto& [row, end] : std::vector<std::pair<int, double>>{{0, std::round(0.25 * B)}, {1, B}}) {
        // AA's 0.5 s gives a quarter of the full bar. On the same scale BB's 2.5 s would give
        // 1.25, which is why its bar shows the limit.
        EXPECT_TRUE(isNamed(probeYUp(image, QPointF(x0 + 2, y(row))), "highlight")) << row;
        EXPECT_TRUE(isNamed(probeYUp(image, QPointF(x0 + end - 1, y(row))), "highlight")) << row;
        // The lower alpha limit makes this check stricter, as even a faint trace of the bar counts
        // as a hit.
        EXPECT_FALSE(isNamed(probeYUp(image, QPointF(x0 + end + 3, y(row))), "highlight", 30)) << row;
    }
    // Dots: filled (no loss), hollow (losses), orange (no reply).
    const double dotX = L + 1 + m.d;
    EXPECT_TRUE(isNamed(probeYUp(image, QPointF(dotX, y(0))), "highlight"));
    EXPECT_EQ(colorAt(probeYUp(image, QPointF(dotX, y(1)))), "transparent");
    EXPECT_TRUE(isNamed(probeYUp(image, QPointF(dotX, y(2))), "highlight-orange"));
    // The losing row shows its orange dropped count, the silent row no bar.
    auto orangeIn = [&](int row, double fromX) {
        int count = 0;
        const double dpr = image.devicePixelRatio();
        for (int py = 0; py < image.height(); ++py) {
            // Takes the centre of a device pixel back to points from the bottom: at a ratio of 2
            // the first pixel row lies at 99.75. The test after it includes a row's lower edge and
            // leaves out its upper one, so no pixel belongs to two rows.
            const double yUp = H - (py + 0.5) / dpr;
            if (yUp < H - (row + 1) * r || yUp >= H - row * r) continue;
            for (int px = int(fromX * dpr); px < image.width(); ++px) {
                if (isNamed(image.pixelColor(px, py), "highlight-orange", 200)) ++count;
            }
        }
        return count;
    };
    // Where the strokes of a figure fall depends on the font, so solid orange pixels are counted
    // instead of one point being probed.
    EXPECT_GT(orangeIn(1, x0 + B), 0);
    EXPECT_EQ(orangeIn(0, x0), 0);
    EXPECT_FALSE(isNamed(probeYUp(image, QPointF(x0 + 2, y(2))), "highlight", 30));
}

TEST_P(TWKPingViewDrawing, LinesInFlightAreHalfOpaque) {
    auto vc = startedTest({"AA"}, TWKPingVC::Scene::Full, {400, 100});
    TWKPingView* view = vc->pingView();
    fakeOf(*vc, "AA")->sent(0);
    // The second request takes lane 1, which lies off the row's middle, so the probe meets that
    // line and not the one in lane 0.
    fakeOf(*vc, "AA")->sent(1);
    settle();
    time().advance(2.5);
    const QImage image = renderWidget(*view, QSize(400, 100), GetParam());
    dump(image, "full-pinging-" + std::to_string(int(GetParam())));
    const double r = 25, W = 400, H = 100;
    const double L = labelColumn(r, {"AA"});
    const TWKPingRowMetrics m = TWKPingRowMetricsFor(r);
    const double T = std::floor(W - L) - 2;
    // Lane 1 (2 points up), from the row start to half the track (2.5 s of 5).
    const QPointF middle(L + 1 + m.d + 0.3 * T, H - r + m.yMid + 2);
    const QColor c = probeYUp(image, middle);
    EXPECT_TRUE(isNamed(c, "highlight", 0)) << colorAt(c);
    // Half of 255 is 127.5. The colour check before this accepts any alpha, so that a wrong
    // opacity is reported here with its value.
    EXPECT_NEAR(c.alpha(), 0.5 * 255, 4);
    // At 0.6 of the track the probe is beyond the half that the line has covered, so nothing may
    // be drawn there yet.
    EXPECT_EQ(colorAt(probeYUp(image, QPointF(L + 1 + m.d + 0.6 * T, H - r + m.yMid + 2))), "transparent");
}

TEST_P(TWKPingViewDrawing, MiniLayoutDrawsTheLinesAlone) {
    auto vc = startedTest({"AA", "BB"}, TWKPingVC::Scene::Mini, {300, 80});
    TWKPingView* view = vc->pingView();
    // Four rounds half a second apart take the clock from 0.5 s to 2.5 s. The settle before each
    // step gives every round its own time. BB is never answered, so its lines stay in flight.
    for (uint16_t s = 0; s < 4; ++s) {
        fakeOf(*vc, "AA")->sent(s);
        fakeOf(*vc, "AA")->replied(s, 0.02);
        fakeOf(*vc, "BB")->sent(s);
        settle();
        time().advance(0.5);
    }
    const QImage image = renderWidget(*view, view->size(), GetParam());
    dump(image, "mini-pinging-" + std::to_string(int(GetParam())));
    // The limit of 60 lets the half opaque lines in flight count as well, whose alpha is near 127.
    const int lines = twk::test::countPixels(image, [](QColor c) { return isNamed(c, "highlight", 60); });
    EXPECT_GT(lines, 0);
    const int labels = twk::test::countPixels(image, [](QColor c) { return isNamed(c, "label", 200); });
    EXPECT_EQ(labels, 0) << "no label column";
    time().advance(4.0);
    dump(renderWidget(*view, view->size(), GetParam()), "mini-results-" + std::to_string(int(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Ratios, TWKPingViewDrawing, ::testing::Values(1.0, 2.0));

// --- Scenes ----------------------------------------------------------------------------------------

TEST_F(PingUiTest, Scenes) {
    // The scope comes before the registration, so the scenes are registered while it is in force.
    twk::test::ScopedStoryboard storyboard;
    registerDiagnosticsScenes();
    struct Row {
        const char* storyboard;
        const char* identifier;
        std::vector<const char*> outlets;
        std::vector<const char*> absent;
    };
    // Each scene is opened by its names as the program would open it. Outlets listed as absent
    // must give null, which is what the shared code relies on to tell the two layouts apart.
    const std::vector<Row> rows = {
        {"Console", "ping-vc", {"pingView", "btn_startPingTests"},
         {"btn_startPingTestsMini", "btn_restartPingTestsMini", "pingStatusMini"}},
        {"ConsoleMini",
         "mini-ping-vc",
         {"pingView", "btn_startPingTestsMini", "btn_restartPingTestsMini", "pingStatusMini"},
         {"btn_startPingTests"}},
    };
    for (const Row& row : rows) {
        std::unique_ptr<ui::ViewController> controller =
            ui::Storyboard::open(row.storyboard)->instantiateController<ui::ViewController>(row.identifier);
        ASSERT_NE(controller, nullptr) << row.identifier;
        auto* pane = dynamic_cast<TWKPingPane*>(controller.get());
        ASSERT_NE(pane, nullptr) << row.identifier;
        QWidget* view = pane->paneView();
        ASSERT_EQ(view, controller->view());
        for (const char* name : row.outlets) EXPECT_NE(ui::outlet<QWidget>(view, name), nullptr) << name;
        for (const char* name : row.absent) EXPECT_EQ(ui::outlet<QWidget>(view, name), nullptr) << name;
        // The view must point back to the controller it was loaded with, as it is made by the
        // scene and not by the test.
        EXPECT_EQ(ui::outlet<TWKPingView>(view, "pingView")->vc(), controller.get());
        twk::test::expectPlainTextLabels(view);
        // Calls that reach the other scene's outlets do nothing.
        pane->setupConstraintsForGlobeShown(true, false);
        // Showing the globe keeps 40 points free at the bottom, and hiding it gives them back.
        // Both scenes behave alike.
        EXPECT_EQ(view->layout()->contentsMargins().bottom(), 40);
        pane->setupConstraintsForGlobeShown(false, false);
        EXPECT_EQ(view->layout()->contentsMargins().bottom(), 0);
        pane->setConsoleType(1);
        EXPECT_EQ(ui::outlet<TWKPingView>(view, "pingView")->consoleType(), 1);
        pane->setFinalStr(QStringLiteral("x"));
        pane->updateContentBasedOnViewSize();
        // None of the calls above may start a test as a side effect.
        EXPECT_EQ(pane->pingTestState(), 0);
    }
}

// --- Real pingers ----------------------------------------------------------------------------------

TEST_F(PingUiTest, RealPingersToLoopback) {
    {
        // Skipped where neither a ping socket nor a raw socket opens.
        auto probe = platform::icmp::makeSystemPinger();
        probe->setHost("127.0.0.1");
        std::optional<bool> ok;
        std::string why;
        probe->setUp([&](bool done, platform::ErrorPtr error) {
            ok = done;
            if (error) why = error->localizedDescription();
        });
        // The callback writes to locals of this block, so the block waits for it before it ends.
        // An answer that never comes fails the test; only a refused socket skips it.
        ASSERT_TRUE(twk::test::waitUntil([&] { return ok.has_value(); }));
        probe->stop();
        if (!*ok) GTEST_SKIP() << "no ICMP socket: " << why;
    }
    useRealTime();
    // Must be set before the controller is made, because the pingers are created when the entries
    // are built.
    realPingers = true;
    addServer("lo", std::nullopt, 1, TWKProxyTypeTarnwick, "127.0.0.1");
    auto vc = makeVC(TWKPingVC::Scene::Full, {400, 100});
    vc->view()->show();
    vc->startPingingAll(nullptr);
    // The run takes about 6.2 s of real time, and the limit of 15 s leaves room for a slow
    // machine.
    ASSERT_TRUE(twk::test::waitUntil([&] { return vc->state() == 3; }, 15));
    const TWKPingEntry& entry = vc->pingers().at("lo");
    // The list of draws is empty, so the start comes after 0.2 s, and one request every 0.5 s
    // until 5 s makes about ten. Asking for eight leaves room for late timers.
    EXPECT_GE(entry.numgood, 8u);
    EXPECT_EQ(entry.numbad, 0u);
    EXPECT_GT(entry.avgrtt, 0);
    ASSERT_TRUE(twk::test::waitUntil([&] {
        // The view advances to its last step while painting, so the wait repaints it each time
        // instead of relying on the window being redrawn.
        vc->pingView()->repaint();
        return vc->pingView()->animState() == 3;
    }));
    const QImage image = renderWidget(*vc->pingView(), QSize(400, 100), 1);
    const int bar = twk::test::countPixels(image, [](QColor c) { return colorAt(c) == "highlight"; });
    EXPECT_GT(bar, 0);
}

}  // namespace
