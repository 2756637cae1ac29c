/*
 * Works out the folders the program uses and derives its file paths from them. resolveRoots turns
 * a map of variables into Roots; currentRootsShared does this for the process environment when no
 * roots are in force and keeps the result in a mutex-guarded shared pointer. The accessors read
 * that pointer afresh on each call, so a ScopedRoots, which swaps it and later puts the old one
 * back, changes the paths asked for during its life. System files go through underSystemRoot,
 * which places them below the configured system root.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace platform::paths {

namespace fs = std::filesystem;

namespace {

// processEnvironment copies just these names. A variable that resolveRoots starts to read must be
// added here too, or it will look unset.
constexpr const char* kVariables[] = {
    "HOME",           "XDG_DATA_HOME",   "XDG_STATE_HOME",   "XDG_CACHE_HOME",
    "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "TARNWICK_SYSROOT", "TARNWICK_RESOURCES",
};

// An empty value counts as unset, so the result is never an empty string and xdgValue may call
// front() on it.
std::optional<std::string> lookup(const Environment& env, std::string_view name) {
    auto it = env.find(name);
    if (it == env.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// XDG rule: a value that is not an absolute path is ignored.
std::optional<fs::path> xdgValue(const Environment& env, std::string_view name) {
    auto value = lookup(env, name);
    if (!value || value->front() != '/') return std::nullopt;
    return fs::path(*value).lexically_normal();
}

fs::path homeFromPasswordDatabase() {
    long bufferSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no fixed limit; the size is only a starting point for the loop
    // below.
    if (bufferSize <= 0) bufferSize = 16384;
    std::vector<char> buffer(static_cast<size_t>(bufferSize));
    for (;;) {
        struct passwd entry {};
        struct passwd* result = nullptr;
        int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result);
        // ERANGE means the buffer was too small. Starting at 16384 bytes, six doublings reach
        // 1048576; if that still fails, the loop ends with "/".
        if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == 0 && result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] == '/') {
            // pw_dir points into buffer, so it is copied into a path before the buffer goes away.
            return fs::path(result->pw_dir);
        }
        return fs::path("/");
    }
}

// An explicit folder given by a variable; relative values are taken against the current folder.
fs::path absoluteFolder(const std::string& value) {
    // Finding the current folder can fail; the value is then kept as given instead of throwing.
    // From "/work", "build/../root" becomes "/work/root".
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(value), ec);
    if (ec) p = fs::path(value);
    return p.lexically_normal();
}

fs::path installedResources() { return installPrefix() / "share" / "tarnwick"; }

struct State {
    std::mutex mutex;
    std::shared_ptr<const Roots> current;
};

State& state() {
    static State* s = new State;
    return *s;
}

std::shared_ptr<const Roots> currentRootsShared();

// systemRoot() / relative, put together as one string: the path is split into its parts once, not
// once per operand and again for the result.
fs::path underSystemRoot(std::string_view absolutePath) {
    // Leading slashes go, so that the join below controls the separator: under "/tmp/sys",
    // "/etc/machine-id" gives "/tmp/sys/etc/machine-id", and under "/" it stays "/etc/machine-id".
    std::string_view relative = absolutePath;
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    // This local keeps the Roots alive while root refers into them, even if a ScopedRoots replaces
    // the current ones meanwhile.
    const std::shared_ptr<const Roots> roots = currentRootsShared();
    const std::string& root = roots->systemRoot.native();
    std::string joined;
    joined.reserve(root.size() + 1 + relative.size());
    joined = root;
    // As operator/: a separator after a root that ends in a name, none after "/" or an empty root.
    if (!root.empty() && root.back() != '/') joined += '/';
    joined += relative;
    return fs::path(std::move(joined));
}

}  // namespace

Roots resolveRoots(const Environment& env) {
    Roots roots;
    // Home has to be settled first, because the four user folders below fall back to subfolders of
    // it.
    if (auto home = lookup(env, "HOME")) {
        roots.home = fs::path(*home).lexically_normal();
    } else {
        roots.home = homeFromPasswordDatabase();
    }
    roots.userData = xdgValue(env, "XDG_DATA_HOME").value_or(roots.home / ".local" / "share");
    roots.userState = xdgValue(env, "XDG_STATE_HOME").value_or(roots.home / ".local" / "state");
    roots.userCache = xdgValue(env, "XDG_CACHE_HOME").value_or(roots.home / ".cache");
    roots.userConfig = xdgValue(env, "XDG_CONFIG_HOME").value_or(roots.home / ".config");
    roots.userRuntime = xdgValue(env, "XDG_RUNTIME_DIR");
    if (auto sysroot = lookup(env, "TARNWICK_SYSROOT")) {
        roots.systemRoot = absoluteFolder(*sysroot);
    } else {
        roots.systemRoot = fs::path("/");
    }
    if (auto resources = lookup(env, "TARNWICK_RESOURCES")) {
        roots.resources = absoluteFolder(*resources);
    } else {
        roots.resources = installedResources();
    }
    return roots;
}

Environment processEnvironment() {
    Environment env;
    for (const char* name : kVariables) {
        if (const char* value = std::getenv(name)) env.emplace(name, value);
    }
    return env;
}

namespace {

// The roots in force, shared: a folder accessor copies its one member, not every root.
std::shared_ptr<const Roots> currentRootsShared() {
    State& s = state();
    std::lock_guard guard(s.mutex);
    // Resolving under the lock gives concurrent first callers the same roots. resolveRoots and
    // what it calls must therefore never ask for the current roots, as the mutex is not recursive.
    // Later changes to the environment are not noticed while these roots are in force.
    if (!s.current) s.current = std::make_shared<const Roots>(resolveRoots(processEnvironment()));
    return s.current;
}

}  // namespace

Roots currentRoots() { return *currentRootsShared(); }

ScopedRoots::ScopedRoots(Roots roots) {
    auto replacement = std::make_shared<const Roots>(std::move(roots));
    State& s = state();
    std::lock_guard guard(s.mutex);
    // This may be null when nothing has been resolved yet. The destructor then puts null back, and
    // the next reader resolves the process environment.
    previous_ = std::move(s.current);
    s.current = std::move(replacement);
}

ScopedRoots::ScopedRoots(const Environment& environment) : ScopedRoots(resolveRoots(environment)) {}

ScopedRoots::~ScopedRoots() {
    State& s = state();
    std::lock_guard guard(s.mutex);
    s.current = std::move(previous_);
}

// Each accessor returns a copy, so a path kept by the caller does not follow a later change of
// roots.
fs::path homeDir() { return currentRootsShared()->home; }
fs::path userDataDir() { return currentRootsShared()->userData; }
fs::path userStateDir() { return currentRootsShared()->userState; }
fs::path userCacheDir() { return currentRootsShared()->userCache; }
fs::path userConfigDir() { return currentRootsShared()->userConfig; }
std::optional<fs::path> userRuntimeDir() { return currentRootsShared()->userRuntime; }
fs::path systemRoot() { return currentRootsShared()->systemRoot; }
fs::path systemPath(std::string_view absolutePath) { return underSystemRoot(absolutePath); }
fs::path resourcesDir() { return currentRootsShared()->resources; }

fs::path installPrefix() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return fs::path("/usr");
    fs::path dir = exe.parent_path();
    fs::path prefix = dir.parent_path();
    // "/opt/x/bin/app" gives "/opt/x" by going up two levels. "/usr/libexec/tarnwick/app" would
    // stop at "/usr/libexec", so it goes up once more to "/usr".
    if (dir.filename() == "tarnwick" && prefix.filename() == "libexec") prefix = prefix.parent_path();
    return prefix;
}

std::optional<fs::path> searchPathDirectory(SearchPathDirectory kind, SearchPathDomain domain) {
    if (domain == SearchPathDomain::User) {
        switch (kind) {
            case SearchPathDirectory::ApplicationSupport: return userDataDir();
            case SearchPathDirectory::Caches: return userCacheDir();
            case SearchPathDirectory::Library: return userStateDir();
        }
        return std::nullopt;
    }
    if (domain == SearchPathDomain::Local && kind == SearchPathDirectory::ApplicationSupport) {
        return systemPath("/var/lib");
    }
    return std::nullopt;
}

fs::path userDefaultsFile(std::string_view domain) {
    // The suffix is joined as text, so a domain with dots stays whole: "a.b" gives "a.b.json".
    return userConfigDir() / "Dovrek" / (std::string(domain) + ".json");
}

fs::path localDefaultsFile(std::string_view domain) {
    return systemPath("/var/lib/tarnwick") / (std::string(domain) + ".json");
}

fs::path helperLogDir() { return systemPath("/var/log/tarnwick"); }
fs::path helperRunDir() { return systemPath("/run/tarnwick-ctl"); }
fs::path helperSocket() { return systemPath("/run/tarnwick-ctl.sock"); }
fs::path policyFile() { return systemPath("/etc/tarnwick/tarnwick-ctl.json"); }
fs::path networkPreferencesFile() { return systemPath("/var/lib/tarnwick/network-preferences.json"); }
fs::path machineIdFile() { return systemPath("/etc/machine-id"); }

fs::path resolverFile() { return systemPath("/etc/resolv.conf"); }

}  // namespace platform::paths
