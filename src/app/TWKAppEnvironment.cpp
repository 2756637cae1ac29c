/*
 * Assembles the objects that the shell and the engine work with. centerEnvironment turns two
 * environment variables into the engine's socket path and helper installer and adds its alert and
 * sibling hooks, production fills the delegate's set with the shared instances, and
 * attachDesktopProxy joins a finished engine to the desktop's proxy settings. The pointers set by
 * production are borrowed: the environment owns none of the objects behind them, so they have to
 * outlive it.
 */
#include "app/TWKAppEnvironment.hpp"

#include <cstdlib>
#include <string_view>

#include "app/TWKApplication.hpp"
#include "app/TWKGLProbe.hpp"
#include "core/TWKClient.hpp"
#include "core/TWKKezComm.hpp"
#include "crossproject_shared/TWKCtlContract.h"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKReg.hpp"
#include "crossproject_shared/TWKFileManager_TWKAdditions.hpp"
#include "platform/defaults.hpp"
#include "platform/desktop_proxy.hpp"
#include "platform/dispatch.hpp"
#include "platform/helper_installer.hpp"
#include "platform/notifications.hpp"
#include "platform/paths.hpp"
#include "QVAlert.hpp"
#include "quarvel/QVEventLog.hpp"
#include "quarvel/QVLog.hpp"

namespace {

// sockaddr_un's path holds 108 bytes with the terminating zero.
constexpr size_t kMaxSocketPathBytes = 107;

}  // namespace

TWKCenterEnvironment TWKAppEnvironment::centerEnvironment() {
    TWKCenterEnvironment env;
    if (const char* socket = std::getenv("TARNWICK_HELPER_SOCKET"); socket != nullptr) {
        const std::string_view text(socket);
        // The length leaves out the terminating zero, so a path of 107 bytes passes and one of 108
        // does not. A set but empty variable also fails here: it is logged, and socketPath keeps
        // its default.
        if (!text.empty() && text.front() == '/' && text.size() <= kMaxSocketPathBytes) {
            env.socketPath = std::filesystem::path(text);
        } else {
            QVLog(8, "Ignoring invalid helper socket setting: {}", QVLogSafe(text));
        }
    }

    // The text goes in as an argument, not as the format, so braces inside a message are not read
    // as placeholders.
    const auto log = [](int32_t level, std::string_view text) { QVLog(level, "{}", text); };
    const char* install = std::getenv(platform::kHelperInstallEnvironmentVariable.data());
    if (install != nullptr && std::string_view(install) == "never") {
        env.installer = std::make_shared<platform::NeverHelperInstaller>(log);
    } else {
        // Only a value that is set and differs from "never" is logged, an empty one included; it
        // then gets the pkexec installer just as an unset variable does.
        if (install != nullptr) QVLog(8, "Ignoring invalid helper install setting: {}", QVLogSafe(install));
        platform::PkexecHelperInstaller::Options options;
        options.log = log;
        env.installer = std::make_shared<platform::PkexecHelperInstaller>(std::move(options));
    }

    // The engine waits for the answer on its own queue; the alert itself belongs to the main queue.
    env.alertPresenter = [](const std::string& title, const std::string& message,
                            const std::vector<std::string>& buttons, std::function<void(int64_t)> cb) {
        // The strings and buttons are captured by copy because the caller's references may be gone
        // by the time the main queue runs the block.
        platform::dispatch::mainQueue()->async(
            [title, message, buttons, cb = std::move(cb)] { QVAlertBlock(title, message, buttons, cb); });
    };
    // Lives for the whole process.
    env.sibling = std::shared_ptr<TWKCenterSibling>(&TWKKezComm::sharedComm(), [](TWKCenterSibling*) {});
    return env;
}

void TWKAppEnvironment::attachDesktopProxy(TWKCenter& center) {
    QVLogRoutePlatformModules();
    // Has to come before the engine gets the proxy object: restoring later could undo settings the
    // engine had just applied.
    platform::desktop_proxy::restoreLeftoverAtStartUp();
    center.setDesktopProxy(&platform::desktop_proxy::shared());
}

namespace {

// The sibling application's side the shell talks to.
class KezCommSibling : public TWKAppSibling {
public:
    explicit KezCommSibling(TWKKezComm& comm) : comm_(comm) {}
    void setEndpointType(int32_t type) override { comm_.setEndpointType(type); }
    void heyKezTarnwickLaunched() override { comm_.heyKezTarnwickLaunched(); }
    void heyKezTarnwickQuit() override { comm_.heyKezTarnwickQuit(); }
    void heyKezTarnwickIsDoneWithTheVPN() override { comm_.heyKezTarnwickIsDoneWithTheVPN(); }

private:
    TWKKezComm& comm_;
};

}  // namespace

TWKAppEnvironment TWKAppEnvironment::production() {
    // The locator, powerSupplyRoot and installPrefix are not assigned below and keep the defaults
    // of their declarations.
    TWKAppEnvironment env;
    env.center = &TWKCenter::sharedCenter();
    env.store = &TWKProxyCollection::sharedProxyCollection();
    env.reg = &TWKReg::sharedReg();
    env.client = &TWKClient::sharedClient();
    // Static, so the adapter outlives this call and the pointer stored below stays valid; later
    // calls hand out the same one.
    static KezCommSibling sibling(TWKKezComm::sharedComm());
    env.sibling = &sibling;
    env.eventLog = &QVEventLog::sharedEventLog();
    env.defaults = &platform::Defaults::standard();
    env.notificationCenter = &platform::NotificationCenter::defaultCenter();
    // Without a constructed TWKApplication this stays null, so the application object has to exist
    // before this function is called. The pointer refers to a member of that object and is valid
    // only as long as it is.
    if (TWKApplication* app = TWKApplication::shared()) env.termination = &app->termination();
    env.random = [] { return ::random(); };
    env.glProbe = [] { return TWKGLProbeInChild(TWKGLProbeOptions::forThisProgram()); };
    env.version = TWK_VERSION;
    env.logFolder = [] { return TWKFileManager_TWKAdditions::tarnwickLogDirectoryUser(); };
    return env;
}
