// The OpenVPN pane's connection test end to end: the pane's Test Connection drives the centre of the
// application core against the real helper in the client namespace of a pair and a real UDP OpenVPN
// server in the server namespace; the sheet shows the outcome and the machine is direct again half a
// second later. In debug builds also the administration panel's "connect-openvpn" with a configuration
// the helper must refuse. The outer part makes the pair, the PKI and the server, and runs this program
// again as `--inner` inside the client namespace.

#include <gtest/gtest.h>

#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "UiTest.hpp"
#include "event_capture.hpp"
#include "app/TWKAppScenes.hpp"
#include "app/TWKApplication.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "app/manager/services/TWKProxyManagerOpenVPNTestVC.hpp"
#include "app/manager/services/TWKProxyManagerServiceOpenVPNVC.hpp"
#include "console/TWKMultiStatusView.hpp"
#include "core/TWKClient.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyServiceOpenVPN.hpp"
#include "core/TWKReg.hpp"
#include "crossproject_shared/TWKCtlContract.h"
#include "harness/Checks.h"
#include "harness/CoreSetup.h"
#include "harness/Inner.h"
#include "harness/Netns.h"
#include "harness/OffscreenApp.h"
#include "harness/Runner.h"
#include "harness/UdpOuter.h"
#include "platform/defaults.hpp"
#include "platform/notifications.hpp"
#include "platform/process.hpp"
#include "quarvel/QVEventLog.hpp"
#ifdef TWK_DEBUG_MENU
#include "app/debug/TWKAdminVC.hpp"
#include "app/debug/TWKDebugPanelsWC.hpp"
#include "crossproject_shared/TWKOpenVPNConfigCheck.h"
#endif

namespace {

namespace fs = std::filesystem;
using platform::Value;
using twk::e2e::openvpnProcesses;

constexpr double kTestBound = 90;  // the whole attempt
// Ceiling in seconds for the other waits. A wait ends as soon as its condition holds, so a large
// value costs time only in a failing run.
constexpr double kWait = 60;

// An unset variable reads as an empty string, because building a std::string from the null that
// getenv returns is undefined. startCore() relies on this when it checks for an empty root.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// A file that can't be opened gives an empty string and no error, since the iterator of a failed
// stream is at its end from the start.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text in an event logged since the capture began.
bool logged(const twk::test::EventCapture& capture, const std::string& text) {
    // Asks for the events anew on each call, which lets waitUntil poll this function while other
    // code is still logging.
    for (const QVEventPtr& e : capture.newEvents()) {
        if (e->string().find(text) != std::string::npos) return true;
    }
    return false;
}

// The application object and the core are static and shared by the suite; the app delegate, pane,
// window and event capture are made afresh for each test. The tests therefore share one centre,
// and TearDown must not leave it busy for the next one.
class AppOpenVPNTestE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        twk::e2e::CoreSetup::registerDefaults();
        app_ = twk::e2e::makeOffscreenApplication("app_openvpn_test_e2e");
        registerAppScenes();
#ifdef TWK_DEBUG_MENU
        registerDebugScenes();
#endif
    }

    // One helper, account and centre for the suite.
    static void startCore() {
        const fs::path root = env(twk::e2e::kRootVariable);
        ASSERT_FALSE(root.empty());
        // Assigned before start() runs, so that TearDownTestSuite can still stop the core when a
        // later step here fails.
        setup_ = std::make_unique<twk::e2e::CoreSetup>();
        std::string why;
        ASSERT_TRUE(setup_->start(TWK_CTL_PROGRAM, root / "inner", {twk::e2e::selfExecutable()}, &why)) << why;
        ASSERT_TRUE(setup_->installAccount(root / "pki", &why)) << why;
        // Loading reports through a callback; the wait turns it into a blocking step, and the
        // error is read only once the callback has run.
        twk::e2e::Outcome loaded;
        setup_->center().loadWithCB([&loaded](platform::ErrorPtr e) { loaded.finish(std::move(e)); });
        ASSERT_TRUE(loaded.wait());
        ASSERT_EQ(loaded.error, nullptr) << loaded.error->localizedDescription();
    }

    static void TearDownTestSuite() {
        // The pointer is null when startCore() returned early for lack of a root. The core is
        // stopped and destroyed while the application object still exists.
        if (setup_ != nullptr) setup_->stop(HasFailure());
        setup_.reset();
        // Fonts and caches go with the application object.
        delete app_;
        app_ = nullptr;
    }

    void SetUp() override {
        // The capture opens first, so that whatever the rest of the test logs counts as new.
        capture_.emplace();
        if (setup_ == nullptr) startCore();
        // A failed ASSERT inside startCore() returns from that function only, so the pointer is
        // checked again here before it is dereferenced.
        ASSERT_NE(setup_, nullptr);
        center_ = &setup_->center();
        // The handler ignores its argument and does nothing, so calling it can't end the test
        // process.
        termination_ = std::make_unique<TWKTermination>([](int) {});
        // The environment holds plain pointers. Apart from the termination object, which the
        // fixture owns, they refer to the suite's centre and to process-wide singletons that
        // outlive the delegate.
        TWKAppEnvironment environment;
        environment.center = center_;
        environment.store = &TWKProxyCollection::sharedProxyCollection();
        environment.reg = &TWKReg::sharedReg();
        environment.client = &TWKClient::sharedClient();
        environment.eventLog = &QVEventLog::sharedEventLog();
        environment.defaults = &platform::Defaults::standard();
        environment.notificationCenter = &platform::NotificationCenter::defaultCenter();
        environment.termination = termination_.get();
        environment.version = "8.0";
        delegate_ = std::make_unique<TWKMAppDelegate>(environment);
        TWKMAppDelegate::setSharedAppDelegate(delegate_.get());
    }

    void TearDown() override {
        // Adding the pane's view to the layout made it a child of this window, and Qt deletes
        // children with their parent; the window goes first and the pane after it.
        window_.reset();
        pane_.reset();
        // An attempt may still be winding down, so the delegate stays in place until the centre is
        // no longer busy. The centre is null if SetUp stopped early. The result is ignored: after
        // the bound, teardown goes on regardless.
        twk::test::waitUntil([&] { return center_ == nullptr || center_->state() != TWKCenterStateBusy; }, kWait);
        // The shared pointer is cleared before the object it refers to is destroyed, so it never
        // dangles.
        TWKMAppDelegate::setSharedAppDelegate(nullptr);
        delegate_.reset();
    }

    // A user-defined server on the test server's address with the PKI's items.
    std::shared_ptr<TWKProxyServiceOpenVPN> customService(int port) {
        const fs::path pki = fs::path(env(twk::e2e::kRootVariable)) / "pki";
        auto server = std::make_shared<TWKProxyServer>();
        server->setProxyType(TWKProxyTypeUser);
        server->setDisplayName(std::string("Test server"));
        server->setHostname(std::string(twk::e2e::kServerAddress));
        server->setIP(std::string(twk::e2e::kServerAddress));
        // The look-up by type returns something callable, and the second pair of parentheses makes
        // the service.
        EXPECT_TRUE(server->addService(TWKProxyService::classForProxyServiceType(TWKServiceTypeOpenVPN)()));
        TWKProxyCollection::sharedProxyCollection().addProxy(server, true);
        // The service is fetched back from the server, so the settings below land on the object
        // that the server holds.
        auto service = std::dynamic_pointer_cast<TWKProxyServiceOpenVPN>(server->serviceForType(TWKServiceTypeOpenVPN));
        service->setProto(std::string("udp"));
        service->setPort(static_cast<uint64_t>(port));
        service->setStunnelMode(0);
        // The service takes the text of the certificates and key, not their paths.
        service->setCa(readText(pki / "ca.crt"));
        service->setCert(readText(pki / "client.crt"));
        service->setKey(readText(pki / "client.key"));
        return service;
    }

    // Presses Test Connection on the pane over the service; the sheet.
    TWKProxyManagerOpenVPNTestVC* startTest(const TWKProxyServicePtr& service) {
        pane_ = std::make_unique<TWKProxyManagerServiceOpenVPNVC>();
        pane_->setProxyService(service);
        window_ = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window_.get());
        layout->addWidget(pane_->view());
        window_->show();
        // click() runs directly connected slots before it returns, which is why the sheet is
        // looked for at once, without waiting.
        ui::outlet<QPushButton>(pane_->view(), "btn_test")->click();
        for (ui::ViewController* c : pane_->presentedViewControllers()) {
            if (auto* sheet = dynamic_cast<TWKProxyManagerOpenVPNTestVC*>(c)) return sheet;
        }
        // Null means that no test sheet was presented; callers assert on it. A sheet that is
        // returned is not owned by the caller.
        return nullptr;
    }

    // The flip to direct half a second after the attempt.
    void expectDirectAgain() {
        // The log line marks the end of the disconnection. The processes get a wait of their own
        // below, as they may take longer to exit.
        ASSERT_TRUE(twk::test::waitUntil([&] { return logged(*capture_, "Disconnection finished"); }, kWait));
        EXPECT_TRUE(center_->isDirect());
        EXPECT_TRUE(twk::test::waitUntil([] { return openvpnProcesses().empty(); }, kWait))
            << fmt::format("{}", fmt::join(openvpnProcesses(), " "));
    }

    size_t instanceCount() {
        twk::e2e::Outcome outcome;
        center_->ctlGetStatusWithCB(
            [&outcome](platform::ErrorPtr e, std::optional<Value> reply) { outcome.finish(std::move(e), std::move(reply)); });
        EXPECT_TRUE(outcome.wait());
        // A missing reply or a reply without the instance list counts as 0 instances.
        const Value* instances = outcome.reply ? platform::json::find(*outcome.reply, kTWKCtlStatusInstances) : nullptr;
        return instances != nullptr ? instances->size() : 0;
    }

    static inline QApplication* app_ = nullptr;
    static inline std::unique_ptr<twk::e2e::CoreSetup> setup_;
    TWKCenter* center_ = nullptr;
    // Members are destroyed in reverse order, so the delegate goes before the termination object
    // it points to, even if TearDown did not reset it.
    std::unique_ptr<TWKTermination> termination_;
    std::unique_ptr<TWKMAppDelegate> delegate_;
    std::unique_ptr<TWKProxyManagerServiceOpenVPNVC> pane_;
    std::unique_ptr<QWidget> window_;
    std::optional<twk::test::EventCapture> capture_;
};

TEST_F(AppOpenVPNTestE2E, ConnectsThenGoesDirect) {
    TWKProxyManagerOpenVPNTestVC* sheet = startTest(customService(twk::e2e::kOpenVPNPort));
    ASSERT_NE(sheet, nullptr);
    // The sheet's state 2 goes with the success message checked below; WrongPortFails waits for
    // state 3. If the wait runs out, the sheet's current message is printed.
    ASSERT_TRUE(twk::test::waitUntil([&] { return sheet->multiStatusView()->state() == 2; }, kTestBound))
        << sheet->messageField()->text().toStdString();
    EXPECT_EQ(sheet->messageField()->text(), QStringLiteral("Connected successfully."));
    EXPECT_EQ(sheet->hostnameField()->text().toStdString(), std::string(twk::e2e::kServerAddress));
    // Connected: the helper runs one instance until the flip to direct.
    EXPECT_EQ(instanceCount(), 1u);
    expectDirectAgain();
    EXPECT_EQ(instanceCount(), 0u);
}

TEST_F(AppOpenVPNTestE2E, WrongPortFails) {
    // The address, certificates and key are those of the passing test; only the port differs, by
    // one.
    TWKProxyManagerOpenVPNTestVC* sheet = startTest(customService(twk::e2e::kOpenVPNPort + 1));
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(twk::test::waitUntil([&] { return sheet->multiStatusView()->state() == 3; }, kTestBound))
        << sheet->messageField()->text().toStdString();
    EXPECT_EQ(sheet->messageField()->text(), QStringLiteral("Connected failed."));
    EXPECT_FALSE(sheet->btn_viewLogs()->isHidden());
    // A failed attempt must also end in a direct connection with no OpenVPN process left.
    expectDirectAgain();
}

#ifdef TWK_DEBUG_MENU
TEST_F(AppOpenVPNTestE2E, AdminPanelConfigurationIsCheckedByTheHelper) {
    auto admin = ui::Storyboard::open("Debug")->instantiateController<TWKAdminVC>("admin-vc");
    ASSERT_NE(admin, nullptr);
    // The "up" line, which would have OpenVPN run a program, is the one to be refused; the
    // expectations below look for its name in the error.
    const std::string conf = fmt::format("client\ndev tun\nproto udp\nremote {} {}\nup /bin/sh\n", twk::e2e::kServerAddress,
                                         twk::e2e::kOpenVPNPort);
    ui::outlet<QPlainTextEdit>(admin->view(), "ctlConnectOpenVPNConf")->setPlainText(QString::fromStdString(conf));
    admin->ctl("connect-openvpn");
    // The same text goes through the shared check in this process, which shows that it is
    // refusable and gives a reason to print beside the helper's answer.
    const std::optional<std::string> reason = TWKOpenVPNConfigCheck(conf);
    ASSERT_TRUE(reason.has_value());
    ASSERT_TRUE(twk::test::waitUntil([&] { return logged(*capture_, "connect-openvpn returned uuid"); }, kWait));
    std::string line;
    for (const QVEventPtr& e : capture_->newEvents()) {
        // rfind with position 0 matches only at the start of the text. There is no break, so the
        // last matching event wins; with none, the line stays empty and the next expectation
        // fails.
        if (e->string().rfind("connect-openvpn returned uuid", 0) == 0) line = e->string();
    }
    EXPECT_EQ(line.find("connect-openvpn returned uuid (null) err "), 0u) << line;
    EXPECT_NE(line.find("directive"), std::string::npos) << line << " / " << *reason;
    EXPECT_NE(line.find("up"), std::string::npos) << line;
    // Checked without a wait: a refused configuration must not have started a process at all.
    EXPECT_TRUE(openvpnProcesses().empty()) << fmt::format("{}", fmt::join(openvpnProcesses(), " "));
}
#endif

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc >= 2 && std::string_view(argv[1]) == "--inner") {
        // Drops "--inner" by moving the program name up one place: {prog, --inner,
        // --gtest_filter=X} with argc 3 becomes {prog, --gtest_filter=X} with argc 2.
        argv[1] = argv[0];
        return twk::e2e::innerMain(argc - 1, argv + 1, "com.dovrekzo.Tarnwick");
    }
    return twk::e2e::outerMainWithUDPServer("app_openvpn_test_e2e", argc, argv);
}
