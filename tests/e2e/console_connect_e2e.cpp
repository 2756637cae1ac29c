// The full console end to end: a click on its on/off switch connects through the real connection
// engine and the real helper (in the client namespace of a pair and a PID namespace of its own) to a
// user-defined HTTP proxy, and choosing "DIRECT" from its server pop-up goes direct again. The console
// runs offscreen; the service double answers on loopback. The outer part makes the pair and runs this
// program again as `--inner` inside the client namespace.

#include <gtest/gtest.h>

#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "console/TWKConsolePrefs.hpp"
#include "console/TWKConsoleScenes.hpp"
#include "console/TWKConsoleSeams.hpp"
#include "console/TWKConsoleWC.hpp"
#include "console/TWKMConsoleVC.hpp"
#include "console/TWKProxyPopUpButton.hpp"
#include "console/TWKSwitchControl.hpp"
#include "core/TWKCenter.hpp"
#include "core/TWKPrefs.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyServer.hpp"
#include "core/TWKProxyService.hpp"
#include "crossproject_shared/TWKCtlContract.h"
#include "harness/Checks.h"
#include "harness/CoreSetup.h"
#include "harness/Helper.h"
#include "harness/Inner.h"
#include "harness/Netns.h"
#include "harness/OffscreenApp.h"
#include "harness/Outer.h"
#include "harness/Runner.h"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/process.hpp"
#include "platform/value.hpp"
#include "quarvel/QVEvent.hpp"
#include "quarvel/QVEventLog.hpp"
#include "FakeConsoleAppServices.hpp"
#include "ui/Storyboard.hpp"

// Fontconfig keeps caches Qt's font database loaded for the process's lifetime.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

namespace fs = std::filesystem;
namespace dispatch = platform::dispatch;
using platform::Value;
using twk::e2e::Outcome;

constexpr double kSwitchWait = 30;  // the connection's own bound
constexpr int kProxyPort = 5002;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

class ConsoleConnectE2E : public ::testing::Test {
protected:
    // Runs once for the suite, because a process can have only one QApplication. The scenes have
    // to be registered before a test opens the "Console" storyboard.
    static void SetUpTestSuite() {
        twk::e2e::CoreSetup::registerDefaults();
        platform::Defaults::standard().registerDefaults(TWKConsoleDefaultDefaults());
        app_ = twk::e2e::makeOffscreenApplication("console_connect_e2e");
        registerConsoleScenes();
        registerConsolePlaceholderPanes();
        registerConsolePlaceholderGlobe();
    }

    void SetUp() override {
        const fs::path root = env(twk::e2e::kRootVariable);
        ASSERT_FALSE(root.empty());
        std::string why;
        ASSERT_TRUE(setup_.start(TWK_CTL_PROGRAM, root / "inner", {twk::e2e::selfExecutable()}, &why)) << why;
        // The center exists only once the setup has started. The engine is built on it, and the
        // scopes come last because they take the engine and the services.
        center_ = &setup_.center();
        engine_ = std::make_unique<TWKCenterConsoleEngine>(*center_);
        engineScope_.emplace(*engine_);
        servicesScope_.emplace(services_);
    }

    void TearDown() override {
        if (HasFailure()) {
            // Flushed before reading, so that the list printed below is up to date.
            QVEventLog::sharedEventLog().flush();
            std::printf("--- application log ---\n");
            for (const QVEventPtr& event : QVEventLog::sharedEventLog().events()) {
                std::printf("%d %s\n", event->level(), event->string().c_str());
            }
        }
        // Taken down in the reverse order: the console goes first, and the events it leaves behind
        // are handled while the engine and the services are still in place. Only then do the
        // scopes end and the helper's setup stop.
        console_.reset();
        QCoreApplication::processEvents();
        servicesScope_.reset();
        engineScope_.reset();
        setup_.stop(HasFailure());
    }

    // Two queues have to move on the main thread: the platform's dispatch queue, which the outer
    // call pumps, and Qt's events, which are handled each time the condition is tried. With only
    // one of them, either clicks and painting or the engine's callbacks would stall.
    bool pumpUntil(const std::function<bool()>& done, double seconds) {
        return dispatch::pumpMainUntil(
            [&] {
                QCoreApplication::processEvents();
                return done();
            },
            seconds);
    }

    // Turns the callback into a plain value by waiting for it. Without a reply the test fails and
    // a null value comes back, in which later look-ups find nothing.
    Value status() {
        Outcome outcome;
        center_->ctlGetStatusWithCB(
            [&outcome](platform::ErrorPtr e, std::optional<Value> reply) { outcome.finish(std::move(e), std::move(reply)); });
        EXPECT_TRUE(outcome.wait()) << "no reply to get-status";
        return outcome.reply.value_or(Value(nullptr));
    }

    // Off is the answer whenever something is absent: no proxy section, no "http" entry or no
    // readable "enable".
    bool httpEnabled() {
        const Value st = status();
        const Value* conf = platform::json::find(st, kTWKCtlStatusProxyConf);
        if (conf == nullptr) return false;
        const Value* http = platform::json::find(*conf, "http");
        return http != nullptr && platform::json::asBool(*http, "enable").value_or(false);
    }

    static QApplication* app_;
    twk::e2e::CoreSetup setup_;
    TWKCenter* center_ = nullptr;
    std::unique_ptr<TWKCenterConsoleEngine> engine_;
    twk::test::FakeConsoleAppServices services_;
    std::optional<TWKConsoleEngine::ScopedShared> engineScope_;
    std::optional<TWKConsoleAppServices::ScopedShared> servicesScope_;
    std::unique_ptr<TWKConsoleWC> console_;
};

QApplication* ConsoleConnectE2E::app_ = nullptr;

TEST_F(ConsoleConnectE2E, SwitchConnectsAndDirectDisconnects) {
    std::string why;
    ASSERT_TRUE(setup_.installAccount(fs::path(env(twk::e2e::kRootVariable)) / "pki", &why)) << why;
    {
        Outcome loaded;
        center_->loadWithCB([&loaded](platform::ErrorPtr e) { loaded.finish(std::move(e)); });
        ASSERT_TRUE(loaded.wait());
        // The message is built only when the check fails, so the error is not dereferenced when it
        // is null.
        ASSERT_EQ(loaded.error, nullptr) << loaded.error->localizedDescription();
    }

    // A user-defined HTTP proxy on the server's address, the console's preferred server.
    const std::string serverIP(twk::e2e::kServerAddress);
    // Hostname and IP carry the same address, which the check of the helper's store looks for
    // later.
    TWKProxyServerPtr server = TWKProxyServer::initWithJSONDict(Value{{"proxyType", 4},
                                                                      {"shortName", "E2E-HTTP"},
                                                                      {"displayName", "E2E-HTTP"},
                                                                      {"hostname", serverIP},
                                                                      {"IP", serverIP}});
    ASSERT_NE(server, nullptr);
    auto http = std::make_shared<TWKProxyServiceProxyHTTP>();
    http->setHTTPEnable(true);
    http->setHTTPPort(kProxyPort);
    server->addService(http);
    // Makes sure that the service can be found by its type, so a failure further down is not
    // caused by a server without an HTTP service.
    ASSERT_NE(server->serviceForType(TWKServiceTypeHTTPProxy), nullptr);
    TWKProxyCollection::sharedProxyCollection().addProxy(server, false);
    // Preferred server, connection mode and globe setting are all in place before the console is
    // created, so it sees them from its first moment.
    services_.preferred = server;
    platform::Defaults::standard().setInteger(kTWKPrefsConnMode, TWKConnModeHTTPProxy);
    platform::Defaults::standard().setBool(kTWKPrefsKeyConsoleShowGlobe, false);

    std::unique_ptr<QObject> made = ui::Storyboard::open("Console")->instantiateInitialController();
    // Ownership moves to console_, which TearDown resets first. If the scene makes another type,
    // the cast gives null and the next check ends the test.
    console_.reset(dynamic_cast<TWKConsoleWC*>(made.release()));
    ASSERT_NE(console_, nullptr);
    console_->showWindow();
    // The click below goes to the native window, so the window has to be on screen with its layout
    // done before a position is worked out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(console_->window()));
    TWKMConsoleVC* vc = console_->consoleVC();
    TWKSwitchControl* onOff = vc->onOffSwitch();
    ASSERT_FALSE(onOff->isOn());

    // A left click on the switch, delivered to the window as the window system delivers it.
    const QPoint at = onOff->mapTo(console_->window(), onOff->rect().center());
    // A disabled widget ignores clicks, so the click waits until the console has enabled the
    // switch.
    ASSERT_TRUE(pumpUntil([&] { return onOff->isEnabled(); }, kSwitchWait));
    QTest::mouseClick(console_->window()->windowHandle(), Qt::LeftButton, {}, at);
    // The switch turns on with the click itself, which says nothing yet about the connection; the
    // next step therefore waits until it is blue too.
    EXPECT_TRUE(onOff->isOn()) << "the click reached the switch at " << at.x() << "," << at.y() << " in "
                               << console_->window()->width() << "x" << console_->window()->height();
    ASSERT_TRUE(pumpUntil([&] { return onOff->isOn() && onOff->isBlue(); }, kSwitchWait))
        << "state " << center_->state();
    QAction* selected = vc->proxiesMenu()->selectedItem();
    ASSERT_NE(selected, nullptr);
    // Compares the server object behind the menu item, not just its title, so another entry of the
    // same name would not pass.
    EXPECT_EQ(selected->data().value<TWKProxyServerPtr>(), server);
    EXPECT_EQ(vc->proxiesMenu()->titleOfSelectedItem(), "E2E-HTTP");
    // The window alone is no proof: the helper is asked for its live status, and then its store is
    // read for the exact address and port.
    EXPECT_TRUE(pumpUntil([&] { return httpEnabled(); }, kSwitchWait)) << platform::json::dump(status());
    EXPECT_TRUE(twk::e2e::storeHasHTTPEnabled(setup_.helper().store(), serverIP, kProxyPort))
        << platform::json::dump(setup_.helper().store());

    // "DIRECT" chosen from the pop-up's menu.
    QAction* direct = nullptr;
    for (QAction* item : vc->proxiesMenu()->itemArray()) {
        if (TWKPopUpButton::itemTitle(item) == "DIRECT") direct = item;
    }
    // Stops here if no item has that title, before the pointer is used.
    ASSERT_NE(direct, nullptr);
    // Fires the action as a choice from the menu would, without having to open the pop-up.
    direct->trigger();
    // Switch, center and state have to agree at the same moment; any one of them may change
    // earlier than the others.
    ASSERT_TRUE(pumpUntil([&] { return !onOff->isOn() && center_->isDirect() && center_->state() == 3; }, kSwitchWait));
    EXPECT_EQ(vc->proxiesMenu()->titleOfSelectedItem(), "DIRECT");
    // Polled, because the helper's status may follow the console's own state with a delay.
    EXPECT_TRUE(pumpUntil([&] { return !httpEnabled(); }, kSwitchWait)) << platform::json::dump(status());
}

int outerMain(int argc, char** argv) {
    twk::e2e::OuterOptions options;
    options.name = "console_connect_e2e";
    options.pki = true;
    return twk::e2e::outerMain(options, [&](const twk::e2e::OuterRun& outer) {
        // The returned variables are handed to runInner at the end, so the inner part works with
        // the same folders as this one.
        const std::vector<std::string> variables = twk::e2e::useApplicationFolders(outer.root);
        // The run's resources folder (the account's authorities are written there) with the console's
        // colours and icons.
        const fs::path source = fs::path(TWK_SOURCE_DIR) / "resources";
        const fs::path resources = env("TARNWICK_RESOURCES");
        std::error_code ec;
        fs::copy_file(source / "colors.json", resources / "colors.json", fs::copy_options::overwrite_existing, ec);
        fs::copy(source / "icons", resources / "icons", fs::copy_options::recursive, ec);
        return twk::e2e::runInner(outer.pair, argc, argv, variables);
    });
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // Same shift as for any wrapped test program: "--inner" is dropped, so the inner part gets the
    // program's name followed by the remaining arguments.
    if (argc >= 2 && std::string_view(argv[1]) == "--inner") {
        argv[1] = argv[0];
        return twk::e2e::innerMain(argc - 1, argv + 1, "com.dovrekzo.Tarnwick");
    }
    return outerMain(argc, argv);
}
