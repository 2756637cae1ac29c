#pragma once

// The session half of the system proxy: the helper stores the proxies, and the application points the
// user's desktop (GNOME GSettings, KDE kioslaverc) at the same proxy, keeping a record of the desktop's
// own values so that they can be put back exactly, also by the next run after a crash.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/oslog.hpp"
#include "platform/value.hpp"

namespace platform {

inline constexpr std::string_view kDesktopProxyErrorDomain{"com.dovrekzo.Tarnwick.DesktopProxy"};

enum class DesktopProxyErrorCode : int64_t {
    invalidSettings = 1,     // a value of the proxy settings dictionary that the desktop cannot hold
    backendUnavailable = 2,  // the desktop's settings store cannot be reached
    writeFailed = 3,         // the desktop refused a value, or a file could not be written
    badRecord = 4,           // the restore record cannot be read
};

// Points the desktop at a proxy and back.
class DesktopProxy {
public:
    virtual ~DesktopProxy() = default;

    // Applies a proxy settings dictionary ("http", "https", "socks" sections with "enable", "server",
    // "port", "username"; top-level "exceptions"). Before the first apply the desktop's values of every
    // key it touches are saved in the restore record; later applies keep that record. A dictionary
    // without an enabled section restores instead. "pw" is never written. Bad values change nothing.
    virtual bool apply(const Value& proxySettings, ErrorPtr* error = nullptr) = 0;

    // Writes the recorded values back and removes the record; without a record it does nothing.
    virtual bool restore(ErrorPtr* error = nullptr) = 0;

    // For logs: "GNOME (GSettings)", "KDE (<path of kioslaverc>)" or "none".
    virtual std::string describe() const = 0;
};

enum class DesktopProxyBackend { none, gnome, kde };

// The backend for a session: `forced` ("gnome", "kde", "none"; TARNWICK_DESKTOP_PROXY) wins; then
// XDG_CURRENT_DESKTOP containing "KDE" gives KDE, one containing "GNOME", "Unity", "Budgie",
// "Cinnamon", "MATE" or "XFCE" gives GNOME when its schema is installed; anything else none.
DesktopProxyBackend detectDesktopProxyBackend(std::string_view currentDesktop, std::string_view forced,
                                              bool gnomeSchemaInstalled);
// Whether org.gnome.system.proxy and its children are installed with every key the applier writes.
bool gnomeProxySchemaInstalled();
std::string_view desktopProxyBackendName(DesktopProxyBackend backend);

std::unique_ptr<DesktopProxy> makeDesktopProxy(DesktopProxyBackend backend);
// The backend of this session, from the process environment.
std::unique_ptr<DesktopProxy> makeDesktopProxy();

// <user state>/Dovrek/Tarnwick/desktop-proxy-restore.json
std::filesystem::path desktopProxyRestoreFile();
// <user config>/kioslaverc
std::filesystem::path kdeProxyConfigFile();

// The values a proxy settings dictionary asks of the desktop, checked.
struct DesktopProxyEndpoint {
    std::string host;
    uint16_t port = 0;
};
struct DesktopProxySettings {
    std::optional<DesktopProxyEndpoint> http;
    std::optional<DesktopProxyEndpoint> https;
    std::optional<DesktopProxyEndpoint> socks;
    std::string httpUsername;                             // "" without one
    std::optional<std::vector<std::string>> exceptions;  // none: left as it is

    bool anyEnabled() const { return http || https || socks; }
};
// A section counts when its "enable" is non-zero and it names a server; "pw" is ignored. Refuses
// (invalidSettings, naming the key) a value that the desktop would not hold as given: a host that is
// neither an IP address nor a DNS name, a port outside 0-65535, a user name or exception that is not
// plain UTF-8 text or holds a comma or a backslash.
std::optional<DesktopProxySettings> parseDesktopProxySettings(const Value& proxySettings, ErrorPtr* error = nullptr);

namespace desktop_proxy {

// The applier's log lines (level 1 Debug, 2 Notice, 4 Warning, 8 ERROR), as the module "Desktop proxy".
inline void log(int32_t level, std::string_view text) { logModuleLine("Desktop proxy", level, text); }
// A log function the engine hands to the calls below.
using LogFunction = std::function<void(int32_t level, std::string_view text)>;

// The process's applier, made for this session at first use. Tests may replace it (null: made again).
DesktopProxy& shared();
void setSharedForTesting(std::unique_ptr<DesktopProxy> applier);

// The calls of the connection engine, on the applier it was given. Header-only, so the core makes them
// without linking GIO; a null applier does nothing. Each logs a failure at ERROR through `log` and
// hands it out; none of them ever fails the connection change.
// After "set-proxyconfig" answered: applies the dictionary sent when the helper reported no error.
inline ErrorPtr didSetProxyConfig(DesktopProxy* applier, const Value& proxySettings, const ErrorPtr& helperError,
                                  const LogFunction& log) {
    if (applier == nullptr || helperError) return nullptr;
    ErrorPtr error;
    if (!applier->apply(proxySettings, &error) && log) {
        log(8, "Unable to apply the desktop proxy settings: " +
                   (error ? error->localizedDescription() : std::string("unknown")));
    }
    return error;
}
// After "restore-proxyconfig" or "disconnect-all" answered, with an error or without.
inline ErrorPtr didRestoreProxies(DesktopProxy* applier, const LogFunction& log) {
    if (applier == nullptr) return nullptr;
    ErrorPtr error;
    if (!applier->restore(&error) && log) {
        log(8, "Unable to restore the desktop proxy settings: " +
                   (error ? error->localizedDescription() : std::string("unknown")));
    }
    return error;
}

// The same on the shared applier, logging through the log function in force.
ErrorPtr helperDidSetProxyConfig(const Value& proxySettings, const ErrorPtr& helperError);
ErrorPtr helperDidRestoreProxies();
// At start-up, before the first connection change: restores a record left by an earlier run, logging
// "Restored the desktop proxy settings left by an earlier run" at Notice.
ErrorPtr restoreLeftoverAtStartUp();

}  // namespace desktop_proxy

}  // namespace platform
