#pragma once

// What the application delegate works with. The program fills it with the shared instances; tests
// build their own engine, store and defaults.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/TWKCenter.hpp"

class QVEventLog;
class QVLocator;
class TWKClient;
class TWKProxyCollection;
class TWKReg;
class TWKTermination;
namespace platform {
class Defaults;
class NotificationCenter;
}  // namespace platform

// The notices the shell sends the sibling application.
class TWKAppSibling {
public:
    virtual ~TWKAppSibling() = default;
    virtual void setEndpointType(int32_t type) = 0;
    virtual void heyKezTarnwickLaunched() = 0;
    virtual void heyKezTarnwickQuit() = 0;
    virtual void heyKezTarnwickIsDoneWithTheVPN() = 0;
};

struct TWKAppEnvironment {
    TWKCenter* center = nullptr;
    TWKProxyCollection* store = nullptr;
    TWKReg* reg = nullptr;
    TWKClient* client = nullptr;
    // Null: no sibling to tell.
    TWKAppSibling* sibling = nullptr;
    // Null: QVLocator::sharedLocator(), made at first use.
    QVLocator* locator = nullptr;
    QVEventLog* eventLog = nullptr;
    platform::Defaults* defaults = nullptr;
    platform::NotificationCenter* notificationCenter = nullptr;
    // Null: nothing terminates (a delegate without an application).
    TWKTermination* termination = nullptr;
    // The C library's random() in the program.
    std::function<long()> random;
    // Whether OpenGL 4.5 core can be had (the globe's needs). The program asks a child process of its
    // own (TWKGLProbeInChild), so the driver is not loaded until a globe is shown.
    std::function<bool()> glProbe;
    // The short version string.
    std::string version;
    // The folder of Tarnwick.log; none when it cannot be had.
    std::function<std::optional<std::filesystem::path>()> logFolder;
    // The kernel's list of power supplies.
    std::filesystem::path powerSupplyRoot = "/sys/class/power_supply";
    // Where the program is installed (the uninstaller is under it); empty: platform::paths::installPrefix().
    std::filesystem::path installPrefix;

    // The shared instances and the running application's termination.
    static TWKAppEnvironment production();

    // The shared engine's environment, from the process environment (read once, before the engine is
    // made): TARNWICK_HELPER_SOCKET, an absolute path of at most 107 bytes, is the helper's socket
    // (anything else is ignored with an ERROR line); TARNWICK_HELPER_INSTALL unset installs through
    // pkexec, "never" installs nothing, anything else is ignored with an ERROR line. Alerts run on the
    // main queue.
    static TWKCenterEnvironment centerEnvironment();
    // Points the user's desktop at the helper's proxies through the shared engine, after putting back
    // what an earlier run may have left applied.
    static void attachDesktopProxy(TWKCenter& center);
};

