// The windows' icon (server image, busy overlay, the hide-Dock-icon policy) and the autostart entry.
#include <QtGui/QColor>
#include <QtGui/QImage>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "app/TWKConsoleWiring.hpp"
#include "app/TWKDockIcon.hpp"
#include "app/TWKLoginItem.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "app_support.hpp"

namespace {

using namespace twk::test;
using platform::Value;

// A file that cannot be opened gives an empty string, so a missing entry shows up as a failed
// search in the caller.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// desktop-file-validate's exit status and output.
std::pair<int, std::string> validate(const std::filesystem::path& file) {
    // The quotes keep a path with spaces in one piece for the shell, so the path itself must not
    // hold a single quote. The redirection puts error messages into the text that a failing test
    // prints.
    const std::string command = "desktop-file-validate '" + file.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    // This is the wait status from pclose: 0 means that the tool ran and accepted the file. A
    // shell that cannot find the tool gives a non-zero value, and a pipe that did not open gives
    // -1.
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    return {status, out};
}

// Undoes the Exec value as the Desktop Entry specification reads it: string escapes, then "%%",
// then the quoting of one argument.
std::string unquoteExec(const std::string& value) {
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
        // First layer. A backslash and its next character become one: \s is a space, \n a line
        // break, and an unlisted character stands for itself. Four backslashes in the file thus
        // become two here and one after the quoting layer.
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char n = value[++i];
            unescaped += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
        } else {
            unescaped += value[i];
        }
    }
    std::string noPercent;
    for (size_t i = 0; i < unescaped.size(); ++i) {
        noPercent += unescaped[i];
        // Skips the second sign of a pair, so "%%" gives one "%" while a lone "%" is kept.
        if (unescaped[i] == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') ++i;
    }
    if (noPercent.empty() || noPercent.front() != '"') return noPercent;
    std::string out;
    // Starts after the opening quote and stops before the closing one. A backslash is dropped in
    // favour of the character it protects, so \$ becomes $; the bound of i + 2 keeps it from
    // taking the closing quote as that character.
    for (size_t i = 1; i + 1 < noPercent.size(); ++i) {
        if (noPercent[i] == '\\' && i + 2 < noPercent.size()) ++i;
        out += noPercent[i];
    }
    return out;
}

TEST(TWKDockIcon, BusyOverlayPixels) {
    QImage image(256, 256, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    TWKDockIcon::drawBusyOverlay(image);
    image.save(QString(TWK_TEST_ARTIFACTS_DIR) + "/busy-overlay.png");
    EXPECT_EQ(QColor(image.pixel(3, 3)), QColor(Qt::white));
    // White (255) under half-transparent mid grey (128) gives (255 + 128) / 2, about 191. The
    // corner tested above lies outside the overlay and stays pure white.
    EXPECT_NEAR(qRed(image.pixel(128, 60)), 191, 3);
    // Three columns, 58 pixels apart and centred on 128, must be exactly white at row 127 and
    // exactly black at row 148.
    for (int x : {70, 128, 186}) {
        EXPECT_EQ(QColor(image.pixel(x, 127)), QColor(Qt::white)) << x;
        EXPECT_EQ(QColor(image.pixel(x, 148)), QColor(Qt::black)) << x;
    }
}

// Fixture with its own application delegate. Tests write preferences, call an update method on the
// delegate, and then read the icon or the autostart file. The centre is made and the default
// preferences are registered before the delegate exists.
class DockLoginTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        makeCenter();
        platform::Defaults::standard().registerDefaults(TWKAppDefaultDefaults());
        mine_ = std::make_unique<TWKMAppDelegate>(environment());
    }
    void TearDown() override {
        // A test's image function can refer to that test's locals, so it is taken out before the
        // queue is drained and queued work could call it. The drain comes while the delegate is
        // still alive.
        TWKDockIcon::setProxyImageFunction(nullptr);
        platform::dispatch::drainMain();
        mine_.reset();
        // These preferences live in the shared store, so they are removed here to keep one test's
        // settings out of the next.
        for (const char* key : {kTWKPrefsHideDockIcon, kTWKPrefsStatusItemMode, kTWKPrefsDockIconMode, kTWKPrefsLaunchAtLogin}) {
            platform::Defaults::standard().removeObjectForKey(key);
        }
        AppTest::TearDown();
    }
    std::unique_ptr<TWKMAppDelegate> mine_;
};

TEST_F(DockLoginTest, HideDockIconTurnsTheTrayItemOn) {
    struct Row {
        Value statusItemMode;
        bool expected;
    };
    // The stored mode may be a number or a boolean. Off in either form is switched on when the
    // Dock icon is hidden, so that the application keeps a visible place; on stays on.
    for (const Row& row : {Row{0, true}, Row{1, true}, Row{false, true}, Row{true, true}}) {
        platform::Defaults::standard().setObject(kTWKPrefsStatusItemMode, row.statusItemMode);
        platform::Defaults::standard().setBool(kTWKPrefsHideDockIcon, true);
        mine_->updateDockIcon();
        platform::dispatch::drainMain();
        EXPECT_EQ(platform::Defaults::standard().boolForKey(kTWKPrefsStatusItemMode), row.expected) << row.statusItemMode.dump();
        if (!row.statusItemMode.is_boolean() && row.statusItemMode == Value(1)) {
            // Already on: left as it was stored.
            EXPECT_EQ(platform::Defaults::standard().objectForKey(kTWKPrefsStatusItemMode), Value(1));
        }
    }
}

TEST_F(DockLoginTest, ServerImageByModeAndOverlayWhileBusy) {
    ASSERT_TRUE(startHelper());
    std::atomic<bool> loaded{false};
    // The flag is atomic because the callback may come from another thread while this one pumps.
    center_->loadWithCB([&](platform::ErrorPtr) { loaded = true; });
    ASSERT_TRUE(pumpUntil([&] { return loaded.load(); }));
    TWKProxyServerPtr de1 = TWKProxyServer::initWithJSONDict(
        Value{{"proxyType", 1}, {"shortName", "de1"}, {"hostname", "de1.tarnwick.test"}, {"IP", "192.0.2.11"}, {"serviceTypes", 7}});
    TWKProxyCollection::sharedProxyCollection().addProxy(de1, false);
    std::vector<int32_t> varieties;
    TWKDockIcon::setProxyImageFunction([&](const TWKProxyServerPtr& server, int32_t variety, QSize size) {
        EXPECT_EQ(server, de1);
        EXPECT_EQ(size, QSize(256, 256));
        varieties.push_back(variety);
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        return image;
    });
    platform::Defaults::standard().setInteger(kTWKPrefsConnMode, TWKConnModeHTTPProxy);
    center_->populateStateFromCtlDictionary(FakeHelper::statusFixture(
        Value{{"http", {{"enable", 1}, {"server", "192.0.2.11"}, {"port", 5002}}}}, {"10.0.0.53"}, Value::object()));
    ASSERT_EQ(center_->state(), TWKCenterStateReady);
    // Modes 0 and 5 give no server image and do not call the image function. Modes 1, 2, 3 and 4
    // ask for varieties 5, 6, 1 and 2, in that order, which the list after the loop confirms
    // together with one call per mode.
    for (int64_t mode : {0, 1, 2, 3, 4, 5}) {
        platform::Defaults::standard().setInteger(kTWKPrefsDockIconMode, mode);
        mine_->updateDockIcon();
        platform::dispatch::drainMain();
        const QImage icon = mine_->dockIconImage();
        EXPECT_EQ(icon.isNull(), mode == 0 || mode == 5) << mode;
        // Not busy: no overlay.
        if (!icon.isNull()) {
            EXPECT_EQ(QColor(icon.pixel(128, 60)), QColor(Qt::white)) << mode;
        }
    }
    EXPECT_EQ(varieties, (std::vector<int32_t>{5, 6, 1, 2}));

    // Busy: the overlay; mode 0 keeps the application's icon.
    helper_->setScript(std::string(kTWKCtlCommandDisconnectAll), FakeHelperScript::never());
    // Switching to no server disconnects first. The script set above leaves that command
    // unanswered, so the centre stays busy for as long as the checks need.
    center_->switchToProxy(nullptr, {});
    ASSERT_TRUE(pumpUntil([&] { return center_->state() == TWKCenterStateBusy; }));
    platform::Defaults::standard().setInteger(kTWKPrefsDockIconMode, 3);
    mine_->updateDockIcon();
    platform::dispatch::drainMain();
    ASSERT_FALSE(mine_->dockIconImage().isNull());
    EXPECT_NEAR(qRed(mine_->dockIconImage().pixel(128, 60)), 191, 3);
    platform::Defaults::standard().setInteger(kTWKPrefsDockIconMode, 0);
    mine_->updateDockIcon();
    platform::dispatch::drainMain();
    EXPECT_TRUE(mine_->dockIconImage().isNull());
    // Ends the switch that is still waiting for its answer before the fixture is torn down.
    center_->cancel();
}

TEST_F(DockLoginTest, ConsoleImagesDrawTheTaggedBezelUnderTheBusyOverlay) {
    ASSERT_TRUE(startHelper());
    std::atomic<bool> loaded{false};
    center_->loadWithCB([&](platform::ErrorPtr) { loaded = true; });
    ASSERT_TRUE(pumpUntil([&] { return loaded.load(); }));
    TWKProxyServerPtr de1 = TWKProxyServer::initWithJSONDict(Value{{"proxyType", 1},
                                                                   {"shortName", "DE-1"},
                                                                   {"ICC", "de"},
                                                                   {"hostname", "de1.tarnwick.test"},
                                                                   {"IP", "192.0.2.11"},
                                                                   {"serviceTypes", 7}});
    TWKProxyCollection::sharedProxyCollection().addProxy(de1, false);
    TWKInstallConsoleImages();
    platform::Defaults::standard().setInteger(kTWKPrefsConnMode, TWKConnModeHTTPProxy);
    center_->populateStateFromCtlDictionary(FakeHelper::statusFixture(
        Value{{"http", {{"enable", 1}, {"server", "192.0.2.11"}, {"port", 5002}}}}, {"10.0.0.53"}, Value::object()));
    ASSERT_EQ(center_->state(), TWKCenterStateReady);
    helper_->setScript(std::string(kTWKCtlCommandDisconnectAll), FakeHelperScript::never());
    center_->switchToProxy(nullptr, {});
    ASSERT_TRUE(pumpUntil([&] { return center_->state() == TWKCenterStateBusy; }));
    platform::Defaults::standard().setInteger(kTWKPrefsDockIconMode, 2);  // the bezel with its tag
    mine_->updateDockIcon();
    platform::dispatch::drainMain();
    const QImage icon = mine_->dockIconImage();
    ASSERT_EQ(icon.size(), QSize(256, 256));
    icon.save(QString(TWK_TEST_ARTIFACTS_DIR) + "/dock-bezel-busy.png");
    // The grey pill (0.2 grey under the overlay's half-transparent 0.5 grey) across the foot.
    int pill = 0;
    for (int y = 190; y < 250; ++y) {
        for (int x = 0; x < 256; ++x) {
            const QColor c = icon.pixelColor(x, y);
            // The pill's 0.2 grey is 51, and under the overlay (51 + 128) / 2 gives about 89. The
            // comparison adds 1 for each pixel within 3 of that in every channel; more than 2000
            // of the 15360 scanned must match.
            pill += std::abs(c.red() - 89) <= 3 && std::abs(c.green() - 89) <= 3 && std::abs(c.blue() - 89) <= 3;
        }
    }
    EXPECT_GT(pill, 2000);
    // The bezel ring at the top, under the overlay; the stand-in's plain flag would be black there.
    const QColor ring = icon.pixelColor(128, 16);
    // The overlay averages the ring's own colour with 128: red 201 becomes about 164 and, below,
    // blue 211 about 169. A black pixel would come out near 64, far outside the tolerance.
    EXPECT_NEAR(ring.red(), (0xc9 + 128) / 2, 4);
    EXPECT_NEAR(ring.blue(), (0xd3 + 128) / 2, 4);
    // Exactly the console's image with the overlay on it.
    QImage expected = TWKDockIcon::imageForProxy(de1, 6, QSize(256, 256));
    // Repeats the two steps by hand, the variety 6 that mode 2 selects and then the overlay, so
    // the comparison below can ask for identical images.
    TWKDockIcon::drawBusyOverlay(expected);
    EXPECT_TRUE(expected == icon);
    center_->cancel();
}

TEST_F(DockLoginTest, AutostartEntry) {
    const std::filesystem::path entry = TWKLoginItem::autostartPath();
    EventCapture capture;
    platform::Defaults::standard().setBool(kTWKPrefsLaunchAtLogin, true);
    mine_->updateLaunchAtLogin();
    ASSERT_TRUE(std::filesystem::exists(entry));
    // The exact mode is required: the owner may write, everyone may read, and nobody may execute.
    EXPECT_EQ(std::filesystem::status(entry).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
    const auto [status, out] = validate(entry);
    EXPECT_EQ(status, 0) << out;
    // A plain search is enough as long as the test program's path needs no quotes or escapes.
    // Harder paths are covered by AutostartProgramPaths.
    EXPECT_NE(readFile(entry).find("Exec=" + TWKLoginItem::currentProgram().string()), std::string::npos);
    auto lines = messages(capture);
    EXPECT_TRUE(contains(lines, "Updating auto-launch setting: ON"));
    EXPECT_TRUE(contains(lines, "changed: 1"));

    platform::Defaults::standard().setBool(kTWKPrefsLaunchAtLogin, false);
    // A second capture, because the first already holds a "changed: 1" line from switching on and
    // would satisfy the check for switching off.
    EventCapture off;
    mine_->updateLaunchAtLogin();
    EXPECT_FALSE(std::filesystem::exists(entry));
    lines = messages(off);
    EXPECT_TRUE(contains(lines, "Updating auto-launch setting: OFF"));
    EXPECT_TRUE(contains(lines, "changed: 1"));
}

TEST_F(DockLoginTest, AutostartProgramPaths) {
    TempDir dir("autostart");
    // A plain path, then one with a space, dollar, percent, double quote and backslash, then one
    // with characters that a shell treats specially. The rounds write to the same entry, so later
    // ones also replace an existing file.
    for (const std::string program : {"/opt/t/tarnwick", "/opt/a b/$x%\"y\\z/tarnwick", "/opt/q'(x)`|&;<>~*?#/tarnwick"}) {
        const std::filesystem::path entry = dir.path() / "autostart" / "com.dovrekzo.Tarnwick.desktop";
        ASSERT_TRUE(TWKLoginItem::setEnabled(true, program, entry)) << program;
        const auto [status, out] = validate(entry);
        EXPECT_EQ(status, 0) << program << "\n" << out;
        const std::string text = readFile(entry);
        // Searching with the line break in front finds the key at the start of a line and not
        // inside a longer key. Break and key are 6 characters together, so the value begins at + 6
        // and runs to the next break.
        const size_t at = text.find("\nExec=");
        ASSERT_NE(at, std::string::npos);
        const std::string value = text.substr(at + 6, text.find('\n', at + 6) - at - 6);
        // The round trip is the real test: a file can pass the validator and still start a
        // different program.
        EXPECT_EQ(unquoteExec(value), program) << value;
    }
    // A control character: nothing written.
    const std::filesystem::path refused = dir.path() / "refused" / "entry.desktop";
    EventCapture capture;
    // A line break inside the path would split the Exec line in two. The call must fail, leave no
    // file behind and log the refusal.
    EXPECT_FALSE(TWKLoginItem::setEnabled(true, "/opt/a\nb/tarnwick", refused));
    EXPECT_FALSE(std::filesystem::exists(refused));
    EXPECT_TRUE(contains(messages(capture), "Refusing autostart entry for /opt/a\nb/tarnwick"));
    // An unwritable folder: a file where the folder should be.
    std::ofstream(dir.path() / "autostart-file") << "x";
    // A regular file in the folder's place makes creation fail whatever rights the test runs with,
    // which permission bits would not do for root.
    EXPECT_FALSE(TWKLoginItem::setEnabled(true, "/opt/t/tarnwick", dir.path() / "autostart-file" / "entry.desktop"));
}

}  // namespace
