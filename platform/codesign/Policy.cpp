/*
 * Decides whether a peer may be served and whether a program file is fit to run, both judged
 * largely by who owns the files involved. Policy text goes from readPolicyText through
 * parsePolicyText and ends either in a Policy, which holds paths and client lists, or in a bare
 * ClientRequirement. A peer must pass two tests, first its uid or groups, then its executable, and
 * an unusable policy file refuses it outright. satisfiesRequirement reads the file on each call,
 * while ClientRuleCache shares one parsed rule behind a mutex and reads again when the file's
 * lstat data changes.
 */
#include "platform/codesign/Policy.h"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace platform::codesign {

namespace fs = std::filesystem;

namespace {

// 1 MiB. A file of exactly this size is accepted; one byte more is refused.
constexpr size_t kMaxPolicyBytes = size_t{1} << 20;
constexpr size_t kMaxPolicyDepth = 16;

// The Linux kernel appends this to the target of a /proc exe link once the running file has been
// unlinked.
constexpr std::string_view kDeletedSuffix{" (deleted)"};

// Owned by root, or by us when we are not root (tests), and writable by nobody else.
std::optional<std::string> ownershipFault(const struct stat& st) {
    // 0755 is the widest mode accepted, so a group-writable 0775 folder or 0664 file is a fault.
    return platform::fs::ownershipFault(st, ::geteuid(), 0755);
}

// Copies the text at once, because a later strerror call may overwrite the library's buffer.
std::string errnoText(int err) { return std::strerror(err); }

// The policy file's JSON object, or why it cannot be used.
struct PolicyRead {
    // When this is empty, reason says why; when it is set, reason stays empty.
    std::optional<Value> root;
    std::string reason;
};

// The text of the policy file once the file and its folder passed every check; none with the reason.
std::optional<std::string> readPolicyText(const fs::path& file, std::string* reason) {
    // Writes the reason and yields the empty result in one step. The pointer must not be null, and
    // it is left untouched on success.
    auto refuse = [&](std::string why) -> std::optional<std::string> {
        *reason = std::move(why);
        return std::nullopt;
    };
    if (file.empty()) return refuse("no path");
    fs::path folder = file.parent_path();
    // A bare name such as "policy.json" has no parent part, so the current folder is opened and
    // checked instead.
    if (folder.empty()) folder = ".";
    const fs::path name = file.filename();
    // A path ending in a slash has an empty file name, and "." or ".." would name a folder.
    if (name.empty() || name == "." || name == "..") return refuse("not a file name");

    // The folder is held open and the file is opened relative to it. The folder that was checked
    // is then the one used, even if its path is renamed in between.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return refuse(fmt::format("folder: {}", errnoText(errno)));
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return refuse(fmt::format("folder: {}", errnoText(errno)));
    if (auto fault = ownershipFault(st)) return refuse("folder is " + *fault);

    // O_NONBLOCK so that a FIFO put in its place cannot stall the open.
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        // Saved before any string is built, since an allocation may change errno. ELOOP is what
        // O_NOFOLLOW gives when the last component is a link.
        const int err = errno;
        return refuse(err == ELOOP ? std::string("is a symbolic link") : errnoText(err));
    }
    // From here st describes the file. Asking the open descriptor, not the path, ties the checks
    // to the very file that is read below.
    if (::fstat(fd.get(), &st) != 0) return refuse(errnoText(errno));
    // A folder, FIFO or device can also be opened for reading, so the type has to be tested after
    // the open.
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
    if (auto fault = ownershipFault(st)) return refuse(std::move(*fault));
    // An early refusal by the reported size; the loop below counts again because the file may grow
    // while it is read.
    if (static_cast<uint64_t>(st.st_size) > kMaxPolicyBytes) {
        return refuse(fmt::format("larger than {} bytes", kMaxPolicyBytes));
    }

    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal arrived before any data did; nothing was lost, so the read is repeated.
            if (errno == EINTR) continue;
            return refuse(errnoText(errno));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > kMaxPolicyBytes) return refuse(fmt::format("larger than {} bytes", kMaxPolicyBytes));
    }
    // An empty file gives an empty string here, not a refusal; judging it is left to the JSON
    // parser.
    return text;
}

// The policy file's text as its JSON object, or why it cannot be used.
PolicyRead parsePolicyText(std::string_view text) {
    PolicyRead out;
    ErrorPtr error;
    auto value = json::parse(text, &error, kMaxPolicyDepth);
    if (!value) {
        // The parser may fail without filling in an error, hence the "?" fallback.
        out.reason = fmt::format("malformed JSON: {}", error ? error->localizedDescription() : std::string("?"));
        return out;
    }
    // Keys are looked up in the root, so valid JSON such as an array or a number is refused too.
    if (!value->is_object()) {
        out.reason = "not a JSON object";
        return out;
    }
    out.root = std::move(value);
    return out;
}

PolicyRead readPolicyValue(const fs::path& file) {
    PolicyRead out;
    // A refusal writes straight into out.reason, so out can be returned as it stands.
    std::optional<std::string> text = readPolicyText(file, &out.reason);
    if (!text) return out;
    return parsePolicyText(*text);
}

// A uid written as a JSON integer; other types (booleans, fractions, digit strings) read as absent.
std::optional<uid_t> uidValue(const Value& v) {
    std::optional<int64_t> n;
    // The type is tested before the conversion, so that true, 1.0 or "1" never reaches asInt.
    if (v.is_number_integer() || v.is_number_unsigned()) n = json::asInt(v);
    // The largest uid_t is (uid_t)-1, which means "no uid", so it must not be listed. With a
    // 32-bit uid_t, 4294967294 is accepted and 4294967295 is not.
    if (!n || *n < 0 || *n >= static_cast<int64_t>(std::numeric_limits<uid_t>::max())) return std::nullopt;
    return static_cast<uid_t>(*n);
}

// A missing or wrongly typed "clients" or list leaves the matching vector empty, and an empty
// vector matches nobody. Bad entries are dropped one by one without spoiling the rest. warnings
// may be null.
ClientRequirement parseClients(const Value& root, std::vector<std::string>* warnings) {
    ClientRequirement out;
    const Value* clients = json::find(root, "clients");
    if (clients == nullptr || json::asObject(*clients) == nullptr) return out;
    if (const Value* v = json::find(*clients, "uids"); v != nullptr && json::asArray(*v) != nullptr) {
        for (const Value& e : *v) {
            if (auto uid = uidValue(e)) out.uids.push_back(*uid);
        }
    }
    if (const Value* v = json::find(*clients, "groups"); v != nullptr && json::asArray(*v) != nullptr) {
        for (const Value& e : *v) {
            if (auto name = json::asString(e); name && !name->empty()) out.groups.push_back(*name);
        }
    }
    if (const Value* v = json::find(*clients, "executables"); v != nullptr && json::asArray(*v) != nullptr) {
        for (const Value& e : *v) {
            auto path = json::asString(e);
            if (!path) continue;
            // A relative entry would later be resolved against the working directory of this
            // process, so it is dropped.
            if (fs::path(*path).is_absolute()) {
                out.executables.emplace_back(*path);
            } else if (warnings != nullptr) {
                warnings->push_back(
                    fmt::format("\"clients\"/\"executables\" entry is not an absolute path: \"{}\"", *path));
            }
        }
    }
    return out;
}

// The target keeps its present value unless the key holds an absolute path. For example,
// "openssl": "bin/openssl" leaves /usr/bin/openssl in place and adds a warning, while a missing or
// non-string key changes nothing silently.
void readPathKey(const Value& root, std::string_view key, fs::path& target, std::vector<std::string>& warnings) {
    auto text = json::asString(root, key);
    if (!text) return;
    if (fs::path(*text).is_absolute()) {
        target = *text;
    } else {
        warnings.push_back(
            fmt::format("\"{}\" is not an absolute path: \"{}\"; using {}", key, *text, target.native()));
    }
}

std::optional<gid_t> groupGid(const std::string& name) {
    long suggested = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, so the search starts at 1024 bytes.
    size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 1024;
    std::vector<char> buffer(size);
    for (;;) {
        struct group entry {};
        struct group* result = nullptr;
        int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
        // ERANGE means the entry did not fit. The buffer doubles until it reaches 1 MiB, ten times
        // when starting from 1024; after that the group counts as unknown.
        if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A group that does not exist gives rc 0 with a null result. A failed lookup and an
        // unknown name are the same to callers.
        if (rc != 0 || result == nullptr) return std::nullopt;
        return result->gr_gid;
    }
}

// Whether the gid is that of a group of this name, looked up now.
bool groupHasGid(const std::string& name, const std::vector<gid_t>& gids) {
    const std::optional<gid_t> gid = groupGid(name);
    // An unknown group matches nobody.
    return gid && std::find(gids.begin(), gids.end(), *gid) != gids.end();
}

std::optional<fs::path> realPath(const fs::path& path) {
    // With a null second argument realpath allocates the result, which must be freed here. On
    // failure errno is left as realpath set it, and checkProgram reads it.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

// policyProblem marks a refusal caused by the policy file itself, as opposed to one caused by the
// peer.
Decision refuse(std::string reason, bool policyProblem = false) {
    Decision d;
    d.accepted = false;
    d.reason = std::move(reason);
    d.policyProblem = policyProblem;
    return d;
}

ErrorPtr programError(int code, std::string description) {
    return makeError(std::string(kPOSIXErrorDomain), code, std::move(description));
}

// Every folder from "/" down to `folder`: root-owned, and not writable by others unless sticky.
bool checkFolders(const fs::path& program, const fs::path& folder, ErrorPtr* error) {
    // Grows one component at a time: for /usr/sbin it tests "/", "/usr" and "/usr/sbin". Each
    // level matters, because whoever can write to a folder can replace what lies beneath it.
    fs::path prefix;
    for (const fs::path& part : folder) {
        prefix /= part;
        struct stat st {};
        // stat follows links, so a linked folder is judged by its target's owner and mode.
        if (::stat(prefix.c_str(), &st) != 0) {
            const int err = errno;
            setError(error, programError(err, fmt::format("{}: folder {}: {}", program.native(), prefix.native(),
                                                          errnoText(err))));
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            setError(error,
                     programError(ENOTDIR, fmt::format("{}: {} is not a folder", program.native(), prefix.native())));
            return false;
        }
        // A sticky folder may be shared (/tmp): nobody removes another's entries there.
        const mode_t maxMode = (st.st_mode & S_ISVTX) != 0 ? 0777 : 0755;
        if (auto fault = platform::fs::ownershipFault(st, ::geteuid(), maxMode)) {
            setError(error, programError(EPERM, fmt::format("{}: folder {} is {}", program.native(), prefix.native(),
                                                            *fault)));
            return false;
        }
    }
    return true;
}

}  // namespace

fs::path policyFilePath() { return paths::policyFile(); }

// These paths stay in force for keys that the policy file leaves out or gives wrongly, and also
// when the file cannot be used at all.
Policy::Policy()
    : reason_("not loaded"),
      socket_(paths::helperSocket()),
      stateDir_(paths::systemPath("/var/lib/tarnwick")),
      logDir_(paths::helperLogDir()),
      runDir_(paths::helperRunDir()),
      networkPreferences_(paths::networkPreferencesFile()),
      openvpn_("/usr/sbin/openvpn"),
      stunnel_("/usr/bin/stunnel"),
      openssl_("/usr/bin/openssl") {}

// A failed read still returns a Policy, with default paths and the reason, so callers must check
// usability before relying on it.
Policy Policy::load(const fs::path& file) {
    std::string reason;
    std::optional<std::string> text = readPolicyText(file, &reason);
    if (!text) {
        Policy policy;
        policy.file_ = file;
        policy.reason_ = std::move(reason);
        return policy;
    }
    return parse(file, *text);
}

// Works on text alone: file is only recorded, and its ownership is not examined here as it is in
// load.
Policy Policy::parse(const fs::path& file, std::string_view text) {
    Policy policy;
    policy.file_ = file;
    PolicyRead read = parsePolicyText(text);
    if (!read.root) {
        policy.reason_ = std::move(read.reason);
        return policy;
    }
    const Value& root = *read.root;
    // A JSON object is enough to make the policy usable; a bad single path below becomes a
    // warning, not a failure.
    policy.usable_ = true;
    policy.reason_.clear();
    readPathKey(root, "socket", policy.socket_, policy.warnings_);
    readPathKey(root, "openvpn", policy.openvpn_, policy.warnings_);
    readPathKey(root, "stunnel", policy.stunnel_, policy.warnings_);
    readPathKey(root, "openssl", policy.openssl_, policy.warnings_);
    readPathKey(root, "state_dir", policy.stateDir_, policy.warnings_);
    readPathKey(root, "log_dir", policy.logDir_, policy.warnings_);
    readPathKey(root, "run_dir", policy.runDir_, policy.warnings_);
    readPathKey(root, "network_preferences", policy.networkPreferences_, policy.warnings_);
    // Any other value is ignored without a warning and the default stays.
    if (auto apply = json::asString(root, "apply"); apply && (*apply == "system" || *apply == "none")) {
        policy.apply_ = *apply;
    }
    policy.clients_ = parseClients(root, &policy.warnings_);
    return policy;
}

// Only these three exact names are known; the result is the configured path, which has not been
// through checkProgram here.
std::optional<fs::path> Policy::program(std::string_view name) const {
    if (name == "openvpn") return openvpn_;
    if (name == "stunnel") return stunnel_;
    if (name == "openssl") return openssl_;
    return std::nullopt;
}

namespace {

// The uid and group part of the rule. `gidOf` gives a group's gid by name (none: unknown).
template <class GidOf>
Decision identityRule(const ClientRequirement& clients, const xpc::PeerCredentials& peer, GidOf gidOf) {
    // A failure that still left a known uid passes on to the uid and group test; executableRule
    // refuses it later.
    if (!peer.failure.empty() && peer.uid == static_cast<uid_t>(-1)) {
        return refuse(fmt::format("identity not established: {}", peer.failure));
    }
    bool identity = std::find(clients.uids.begin(), clients.uids.end(), peer.uid) != clients.uids.end();
    // Group lookups are spared when the uid alone matches.
    if (!identity && !clients.groups.empty()) {
        std::vector<gid_t> gids = peer.groups;
        // The primary gid is added because it need not be among the supplementary groups.
        gids.push_back(peer.gid);
        identity = std::any_of(clients.groups.begin(), clients.groups.end(), [&](const std::string& name) {
            auto gid = gidOf(name);
            return gid && std::find(gids.begin(), gids.end(), *gid) != gids.end();
        });
    }
    if (!identity) return refuse(fmt::format("uid {} and its groups are not listed", peer.uid));
    Decision accepted;
    accepted.accepted = true;
    return accepted;
}

Decision executableRule(const ClientRequirement& clients, const xpc::PeerCredentials& peer) {
    // Stricter than identityRule: any failure refuses, even when the uid is known.
    if (!peer.failure.empty()) return refuse(fmt::format("identity not established: {}", peer.failure));
    if (peer.pid <= 0) return refuse("pid 0 (the client is in another PID namespace)");
    if (!peer.executable || peer.executable->empty()) return refuse("executable unknown");
    const std::string& exe = peer.executable->native();
    // The process runs a file that is no longer at its path, so the path says nothing about the
    // code being run.
    if (exe.size() >= kDeletedSuffix.size() && exe.ends_with(kDeletedSuffix)) {
        return refuse("executable was deleted");
    }
    const bool listed = std::any_of(clients.executables.begin(), clients.executables.end(), [&](const fs::path& entry) {
        // Entries are resolved first, so a listed link matches the real file it leads to. An entry
        // that does not exist matches nothing.
        auto resolved = realPath(entry);
        return resolved && resolved->native() == exe;
    });
    if (!listed) return refuse("executable is not listed");

    if (!peer.executableOwner || !peer.executableMode) return refuse("executable file not examined");
    if (!S_ISREG(*peer.executableMode)) return refuse("executable is not a regular file");
    // Only the owner and mode recorded for the peer are known, so they are put into an otherwise
    // zeroed stat to reuse the common ownership test.
    struct stat executable {};
    executable.st_uid = *peer.executableOwner;
    executable.st_mode = *peer.executableMode;
    if (auto fault = ownershipFault(executable)) return refuse("executable is " + *fault);
    Decision accepted;
    accepted.accepted = true;
    return accepted;
}

// What lstat tells of the file; equal keys mean the file need not be read again.
struct FileKey {
    // When lstat fails only this is set. A file that stays missing therefore keeps an equal key,
    // and its refusal is cached as well.
    int err = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
    mode_t mode = 0;
    off_t size = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeNsec = 0;
    // The change time also moves on chmod, chown or a reset of the modification time, which mtime
    // alone would not show.
    int64_t ctimeSec = 0;
    int64_t ctimeNsec = 0;
    bool operator==(const FileKey&) const = default;
};

FileKey fileKey(const fs::path& file) {
    FileKey key;
    struct stat st {};
    // lstat describes a link itself, in step with readPolicyText, which refuses a link as the last
    // component.
    if (::lstat(file.c_str(), &st) != 0) {
        key.err = errno;
        return key;
    }
    key.dev = st.st_dev;
    key.ino = st.st_ino;
    key.uid = st.st_uid;
    key.mode = st.st_mode;
    key.size = st.st_size;
    key.mtimeSec = st.st_mtim.tv_sec;
    key.mtimeNsec = st.st_mtim.tv_nsec;
    key.ctimeSec = st.st_ctim.tv_sec;
    key.ctimeNsec = st.st_ctim.tv_nsec;
    return key;
}

}  // namespace

// Filled in by current() before it is shared and const for everyone afterwards, so it can be read
// without the mutex.
struct ClientRuleCache::Rule {
    FileKey key;
    bool usable = false;
    std::string reason;
    ClientRequirement clients;
    // Names not found at that time are absent here and are looked up again on each identity check.
    std::map<std::string, gid_t> gids;  // groups found when the file was read
};

ClientRuleCache::ClientRuleCache(fs::path policyFile) : file_(std::move(policyFile)) {}
ClientRuleCache::~ClientRuleCache() = default;

std::shared_ptr<const ClientRuleCache::Rule> ClientRuleCache::current() {
    // Taken before the file is read. If the file changes in between, the stored key is already out
    // of date and the next call reads again; the other order could keep old content under a new
    // key.
    const FileKey key = fileKey(file_);
    std::lock_guard g(mutex_);
    // The shared pointer keeps the rule alive for this caller even if another thread replaces it
    // meanwhile.
    if (rule_ && rule_->key == key) return rule_;
    auto rule = std::make_shared<Rule>();
    rule->key = key;
    // Done under the mutex, so other callers wait for the finished rule.
    PolicyRead read = readPolicyValue(file_);
    ++reads_;
    if (!read.root) {
        rule->reason = std::move(read.reason);
    } else {
        rule->usable = true;
        // No warnings are collected here; only Policy::parse keeps them.
        rule->clients = parseClients(*read.root, nullptr);
        for (const auto& name : rule->clients.groups) {
            if (auto gid = groupGid(name)) rule->gids.emplace(name, *gid);
        }
    }
    rule_ = std::move(rule);
    // A newly read rule may be reported once more, even if the previous one already was.
    problemReported_ = false;
    return rule_;
}

// Tests the uid and groups only; an accepted result says nothing yet about the executable.
Decision ClientRuleCache::identity(const xpc::PeerCredentials& peer) {
    auto rule = current();
    if (!rule->usable) return refuse(rule->reason, true);
    return identityRule(rule->clients, peer, [&](const std::string& name) -> std::optional<gid_t> {
        auto it = rule->gids.find(name);
        if (it != rule->gids.end()) return it->second;
        // Lets a group created after the policy was read take effect without a change to the file.
        return groupGid(name);
    });
}

Decision ClientRuleCache::decide(const xpc::PeerCredentials& peer) {
    Decision d = identity(peer);
    // Refusing here spares resolving each listed executable path.
    if (!d.accepted) return d;
    auto rule = current();
    if (!rule->usable) return refuse(rule->reason, true);
    return executableRule(rule->clients, peer);
}

// True for the first caller after each read of the file and false from then on. Test and set share
// one lock, so two threads cannot both get true.
bool ClientRuleCache::takePolicyProblemReport() {
    std::lock_guard g(mutex_);
    if (problemReported_) return false;
    problemReported_ = true;
    return true;
}

uint64_t ClientRuleCache::readCount() const {
    std::lock_guard g(mutex_);
    // Counts failed reads too; a call answered from the cached rule adds nothing.
    return reads_;
}

// Uses no cache, so file changes and group gids count at once, at the cost of a read and lookups
// per call.
Decision satisfiesRequirement(const xpc::PeerCredentials& peer, const fs::path& policyFile) {
    PolicyRead read = readPolicyValue(policyFile);
    if (!read.root) return refuse(std::move(read.reason), true);
    const ClientRequirement clients = parseClients(*read.root, nullptr);

    // Unlike identityRule, any failure refuses before the uid is considered, and the executable
    // must be known before groups are looked up.
    if (!peer.failure.empty()) return refuse(fmt::format("identity not established: {}", peer.failure));
    if (peer.pid <= 0) return refuse("pid 0 (the client is in another PID namespace)");
    if (!peer.executable || peer.executable->empty()) return refuse("executable unknown");
    const std::string& exe = peer.executable->native();
    if (exe.size() >= kDeletedSuffix.size() && exe.ends_with(kDeletedSuffix)) {
        return refuse("executable was deleted");
    }

    bool identity = std::find(clients.uids.begin(), clients.uids.end(), peer.uid) != clients.uids.end();
    if (!identity && !clients.groups.empty()) {
        std::vector<gid_t> gids = peer.groups;
        gids.push_back(peer.gid);
        identity = std::any_of(clients.groups.begin(), clients.groups.end(),
                               [&](const std::string& name) { return groupHasGid(name, gids); });
    }
    if (!identity) return refuse(fmt::format("uid {} and its groups are not listed", peer.uid));
    return executableRule(clients, peer);
}

Decision satisfiesRequirement(const xpc::PeerCredentials& peer) { return satisfiesRequirement(peer, policyFilePath()); }

// Checks the folders of the path as given, then where it leads, then the file itself. error is
// filled in on each false return.
bool checkProgram(const fs::path& path, ErrorPtr* error) {
    if (!path.is_absolute()) {
        setError(error, programError(EINVAL, fmt::format("{} is not an absolute path", path.native())));
        return false;
    }
    // Done before resolving, because a link is only as reliable as the folders that hold it.
    if (!checkFolders(path, path.parent_path(), error)) return false;
    auto resolved = realPath(path);
    if (!resolved) {
        // Still the value realpath left; it must be copied before the message is formatted.
        const int err = errno;
        setError(error, programError(err, fmt::format("{}: {}", path.native(), errnoText(err))));
        return false;
    }
    // The target of a symbolic link must sit in safe folders too.
    if (*resolved != path && !checkFolders(path, resolved->parent_path(), error)) return false;
    struct stat st {};
    // Looks at the resolved path, so type, mode and owner are those of the file behind a link.
    if (::stat(resolved->c_str(), &st) != 0) {
        const int err = errno;
        setError(error, programError(err, fmt::format("{}: {}", path.native(), errnoText(err))));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        setError(error, programError(EACCES, fmt::format("{}: not a regular file", path.native())));
        return false;
    }
    // One execute bit of any class is enough: 0744 passes, 0644 does not.
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
        setError(error, programError(EACCES, fmt::format("{}: not executable", path.native())));
        return false;
    }
    if (auto fault = ownershipFault(st)) {
        setError(error, programError(EPERM, fmt::format("{}: {}", path.native(), *fault)));
        return false;
    }
    return true;
}

}  // namespace platform::codesign
