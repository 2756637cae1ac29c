#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::paths {

// The folders every other path derives from.
struct Roots {
    std::filesystem::path home;
    std::filesystem::path userData;    // XDG_DATA_HOME, else $HOME/.local/share
    std::filesystem::path userState;   // XDG_STATE_HOME, else $HOME/.local/state
    std::filesystem::path userCache;   // XDG_CACHE_HOME, else $HOME/.cache
    std::filesystem::path userConfig;  // XDG_CONFIG_HOME, else $HOME/.config
    std::optional<std::filesystem::path> userRuntime;  // XDG_RUNTIME_DIR, else none
    std::filesystem::path systemRoot;  // TARNWICK_SYSROOT, else "/"
    std::filesystem::path resources;   // TARNWICK_RESOURCES, else <prefix>/share/tarnwick
};

// Environment variables by name; a missing name is unset.
using Environment = std::map<std::string, std::string, std::less<>>;

// Roots as the given environment defines them. XDG values that are not absolute are ignored; without
// HOME the home folder comes from the password database for the effective uid.
Roots resolveRoots(const Environment& environment);

// The process environment's variables that resolveRoots reads.
Environment processEnvironment();

// The roots in force: resolved from the process environment at first use, or those of the innermost
// live ScopedRoots.
Roots currentRoots();

// Replaces the roots for its lifetime (tests); restores the previous ones on destruction. Safe against
// concurrent readers. Scopes must end in reverse order of creation.
class ScopedRoots {
public:
    explicit ScopedRoots(Roots roots);
    explicit ScopedRoots(const Environment& environment);
    ~ScopedRoots();
    ScopedRoots(const ScopedRoots&) = delete;
    ScopedRoots& operator=(const ScopedRoots&) = delete;

private:
    std::shared_ptr<const Roots> previous_;
};

std::filesystem::path homeDir();
std::filesystem::path userDataDir();
std::filesystem::path userStateDir();
std::filesystem::path userCacheDir();
std::filesystem::path userConfigDir();
std::optional<std::filesystem::path> userRuntimeDir();

// The system root: "/" unless TARNWICK_SYSROOT is set. Prefixes every path under /etc, /var, /run.
std::filesystem::path systemRoot();
// An absolute system path ("/var/lib/tarnwick") under the system root.
std::filesystem::path systemPath(std::string_view absolutePath);

// The resources folder: TARNWICK_RESOURCES, else <prefix>/share/tarnwick with the prefix of the
// running program (bin/ or libexec/tarnwick/).
std::filesystem::path resourcesDir();

// Where the running program is installed: the folder above bin/<program> or libexec/tarnwick/<program>
// of /proc/self/exe ("/usr" when that cannot be read).
std::filesystem::path installPrefix();

// The search-path lookup, with the platform's numbers.
enum class SearchPathDirectory { Library = 5, Caches = 13, ApplicationSupport = 14 };
enum class SearchPathDomain { User = 1, Local = 2 };

// (ApplicationSupport, User) → user data; (Caches, User) → user cache; (Library, User) → user state;
// (ApplicationSupport, Local) → <sysroot>/var/lib. Every other pair: none.
std::optional<std::filesystem::path> searchPathDirectory(SearchPathDirectory kind, SearchPathDomain domain);

// <user config>/Dovrek/<domain>.json
std::filesystem::path userDefaultsFile(std::string_view domain);
// <sysroot>/var/lib/tarnwick/<domain>.json
std::filesystem::path localDefaultsFile(std::string_view domain);
// <sysroot>/var/log/tarnwick
std::filesystem::path helperLogDir();
// <sysroot>/run/tarnwick-ctl
std::filesystem::path helperRunDir();
// <sysroot>/run/tarnwick-ctl.sock
std::filesystem::path helperSocket();
// <sysroot>/etc/tarnwick/tarnwick-ctl.json
std::filesystem::path policyFile();
// <sysroot>/var/lib/tarnwick/network-preferences.json
std::filesystem::path networkPreferencesFile();
// <sysroot>/etc/machine-id
std::filesystem::path machineIdFile();
// <sysroot>/etc/resolv.conf
std::filesystem::path resolverFile();

}  // namespace platform::paths
