/*
 * Runs OpenVPN as child processes and keeps one record for each in a table keyed by UUID. A start
 * writes a private configuration file, launches the program, inserts the record and only then
 * watches the child's output. Bytes gather in the record until a line is whole and then go to
 * readLineForUUID; an empty read means the output ended, which tells the delegate and removes the
 * record. lock_ guards the table, the records' values and the client list query, and delegates and
 * replies are called with it released. Unfinished line bytes have a lock per record, which is
 * taken before lock_ where both are needed.
 */
#include "tarnwick-ctl/KEZDOpenVPN.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <utility>

#include "crossproject_shared/TWKCtlContract.h"
#include "crossproject_shared/TWKOpenVPNConfigCheck.h"
#include "platform/date.hpp"
#include "platform/durations.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/line_splitter.hpp"
#include "platform/uuid.hpp"
#include "quarvel/QVEventLog.hpp"
#include "quarvel/QVLog.hpp"
#include "quarvel/QVNSTaskAdditions.hpp"

using platform::ErrorPtr;
using platform::Value;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKezdDomain{"com.dovrekzo.kezd"};
constexpr std::string_view kKezDomain{"com.dovrekzo.kez"};

platform::ErrorPtr makeErr(std::string_view domain, int64_t code, std::string description) {
    return platform::makeError(std::string(domain), code, std::move(description));
}

// utf8::decodeLossy appended to *out.
void appendDecoded(std::string_view bytes, std::string* out) {
    if (bytes.empty()) return;
    // The count is how many input bytes were handled, so decoding resumes there: with 10 bytes and
    // a count of 6, the last 4 go through decodeLossy and its temporary string.
    const size_t decoded = platform::utf8::decodeLossyPrefix(bytes, out);
    if (decoded < bytes.size()) *out += platform::utf8::decodeLossy(bytes.substr(decoded));
}

// What every child of the runner gets instead of the helper's environment.
const std::vector<std::string>& childEnvironment() {
    // Never deleted, so the reference stays valid even for threads that still run while the
    // process exits.
    static const auto* environment = new std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    return *environment;
}

// Shared by start, restart and the version query. Only standard output is a pipe, so only that
// stream reaches the line parser; standard error goes where the helper's own goes.
platform::TaskSpec childSpec(const fs::path& executable, std::vector<std::string> arguments) {
    platform::TaskSpec spec;
    spec.executable = executable;
    spec.arguments = std::move(arguments);
    spec.environment = childEnvironment();
    spec.standardInput = platform::Stdio::Inherit;
    spec.standardOutput = platform::Stdio::Pipe;
    spec.standardError = platform::Stdio::Inherit;
    // Files the child creates get no permissions for group or others.
    spec.umask = 077;
    return spec;
}

// Supplies just the listing and the signalling; executableOf and argumentsOf are the base class's,
// which read /proc. stopProcesses takes a false from signalProcess to mean that the process has
// already gone.
class SystemProcessTable : public KEZDOpenVPN::ProcessTable {
public:
    std::vector<QVRunningProcess> runningProcesses() override { return QVProcessLister::runningProcesses(); }

    bool signalProcess(const QVRunningProcess& process, int signal) override { return process.sendSignal(signal); }
};

// Resolves symbolic links, because /proc/<pid>/exe names the resolved file and sortProcesses
// compares the two paths for plain equality. A path that does not resolve gives nullopt.
std::optional<fs::path> realPathOf(const fs::path& path) {
    // With a null buffer realpath allocates the result with malloc, hence the free below.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

// "--setenv-safe twkuuid <UUID>" and "--config <runDir>/conf-<UUID>.ovpn" among the arguments.
bool carriesMarker(const std::vector<std::string>& args, const fs::path& runDir) {
    // Both signs are needed, since a match lets stopProcesses send SIGTERM to a process this
    // runner did not start. The marker alone, or a file of the right name in another folder, is
    // not enough.
    bool marked = false, configured = false;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        // A third word, the UUID, must follow the marker; its value is not compared with anything.
        if (args[i] == "--setenv-safe" && args[i + 1] == kKEZDOpenVPNMarker && i + 2 < args.size()) marked = true;
        if (args[i] == "--config") {
            const fs::path conf(args[i + 1]);
            const std::string name = conf.filename().string();
            // The file must lie directly in runDir: for /run/x, /run/x/conf-A.ovpn matches and
            // /run/x/sub/conf-A.ovpn does not. With several --config arguments the last one
            // decides.
            configured = conf.parent_path() == runDir && name.starts_with("conf-") && name.ends_with(".ovpn");
        }
    }
    return marked && configured;
}

// Walks the table, so the caller must hold lock_. Two entries give "(A, B)", an empty table "()".
std::string uuidList(const std::map<std::string, KEZDOpenVPNInstancePtr>& instances) {
    std::vector<std::string> uuids;
    for (const auto& [uuid, record] : instances) uuids.push_back(uuid);
    return fmt::format("({})", fmt::join(uuids, ", "));
}

// The first capture of "OpenVPN ([0-9\.]+)".
std::optional<std::string> versionInText(std::string_view text) {
    static constexpr std::string_view kName = "OpenVPN ";
    // A name without a number after it does not end the search: "OpenVPN version, OpenVPN 2.6.8
    // x86" fails at the first place and yields "2.6.8" at the second.
    for (size_t at = text.find(kName); at != std::string_view::npos; at = text.find(kName, at + 1)) {
        size_t start = at + kName.size();
        size_t end = start;
        while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
        if (end > start) return std::string(text.substr(start, end - start));
    }
    return std::nullopt;
}

}  // namespace

// Handlers of pipes and timers hold this, shared; the runner's destructor takes it exclusively, so no
// handler runs once the runner is gone.
struct KEZDOpenVPN::LifeGuard {
    // Shared holders may run side by side; the exclusive lock waits until all of them have left.
    std::shared_mutex mutex;
    // Needed for a handler that had already turned its weak pointer into a shared one and was
    // waiting for the mutex when the destructor ran. Written under the exclusive lock, read under
    // a shared one.
    bool alive = true;
};

// Reads the link of the running process, not a name from its arguments, which a process can choose
// freely. nullopt when the link can't be read, as for a process that has ended.
std::optional<fs::path> KEZDOpenVPN::ProcessTable::executableOf(const QVRunningProcess& process) {
    std::array<char, PATH_MAX + 1> buffer{};
    const std::string link = fmt::format("/proc/{}/exe", process.pid());
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    // readlink cuts a long target without an error, so a result that fills the space it was given
    // counts as cut off and is dropped rather than compared as a wrong path.
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size() - 1) return std::nullopt;
    return fs::path(std::string(buffer.data(), static_cast<size_t>(n)));
}

// The kernel ends each argument with a zero byte, so empty arguments survive: "a", zero, zero,
// "b", zero gives "a", "", "b". At most 1 MiB is asked for, and a failed read gives an empty list,
// which carries no marker.
std::vector<std::string> KEZDOpenVPN::ProcessTable::argumentsOf(const QVRunningProcess& process) {
    std::vector<std::string> args;
    ErrorPtr error;
    auto bytes = platform::fs::readFile(fmt::format("/proc/{}/cmdline", process.pid()), 1 << 20, &error);
    if (!bytes) return args;
    std::string current;
    for (uint8_t b : *bytes) {
        if (b == 0) {
            args.push_back(std::move(current));
            // A moved-from string has an unspecified value; clear makes it empty for the next
            // argument.
            current.clear();
        } else {
            current.push_back(static_cast<char>(b));
        }
    }
    if (!current.empty()) args.push_back(std::move(current));
    return args;
}

// Children are recognised by pid before anything in /proc is read. Other processes are told apart
// by their resolved executable first and by their arguments second; those running neither program
// are in no list. If a program is unset or does not resolve, nothing is sorted under it.
KEZDOpenVPN::ProcessKinds KEZDOpenVPN::sortProcesses(ProcessTable& table, const std::vector<pid_t>& ownPids,
                                                     const std::optional<fs::path>& openvpnProgram,
                                                     const fs::path& runDir,
                                                     const std::optional<fs::path>& stunnelProgram,
                                                     const fs::path& stunnelConf) {
    ProcessKinds kinds;
    const std::optional<fs::path> openvpn = openvpnProgram ? realPathOf(*openvpnProgram) : std::nullopt;
    const std::optional<fs::path> stunnel = stunnelProgram ? realPathOf(*stunnelProgram) : std::nullopt;
    // carriesMarker compares folders as text, so "/run/./x" has to become "/run/x" first.
    const fs::path dir = runDir.lexically_normal();
    for (auto& process : table.runningProcesses()) {
        if (std::find(ownPids.begin(), ownPids.end(), process.pid()) != ownPids.end()) {
            kinds.own.push_back(std::move(process));
            continue;
        }
        const std::optional<fs::path> exe = table.executableOf(process);
        if (!exe) continue;
        if (openvpn && *exe == *openvpn) {
            if (carriesMarker(table.argumentsOf(process), dir)) {
                kinds.stragglers.push_back(std::move(process));
            } else {
                kinds.otherOpenVPN.push_back(std::move(process));
            }
        } else if (stunnel && *exe == *stunnel) {
            const std::vector<std::string> args = table.argumentsOf(process);
            // The search skips the first argument, which is the program's own name; the test for
            // an empty list keeps begin() + 1 from passing the end. An empty stunnelConf matches
            // nothing, so every stunnel then counts as another program's.
            if (!stunnelConf.empty() && std::find(args.begin() + (args.empty() ? 0 : 1), args.end(),
                                                  stunnelConf.string()) != args.end()) {
                kinds.ownStunnel.push_back(std::move(process));
            } else {
                kinds.otherStunnel.push_back(std::move(process));
            }
        }
    }
    return kinds;
}

std::shared_ptr<KEZDOpenVPN::ProcessTable> KEZDOpenVPN::systemProcessTable() {
    return std::make_shared<SystemProcessTable>();
}

KEZDOpenVPN::Config KEZDOpenVPN::systemConfig(std::function<const platform::codesign::Policy&()> policy,
                                              std::function<std::optional<std::string>()> appBundlePath) {
    Config config;
    config.policy = std::move(policy);
    config.appBundlePath = std::move(appBundlePath);
    // insertRecord stores killswitchafter on this scale and later drops are compared with it, so a
    // replacement clock must serve both with the same unit and origin.
    config.now = [] { return platform::timeIntervalSinceReferenceDate(std::chrono::system_clock::now()); };
    config.processTable = systemProcessTable();
    return config;
}

KEZDOpenVPN::KEZDOpenVPN(Config config)
    : config_(std::move(config)),
      guard_(std::make_shared<LifeGuard>()),
      queue_(platform::dispatch::serialQueue("KEZDOpenVPN_q")) {}

// The exclusive lock first waits for a handler that is still running, and after it none gets past
// the alive check, so the members can be taken apart. A handler that holds the guard must
// therefore not destroy the runner: it would wait for itself.
KEZDOpenVPN::~KEZDOpenVPN() {
    {
        std::unique_lock guard(guard_->mutex);
        guard_->alive = false;
    }
    std::map<std::string, KEZDOpenVPNInstancePtr> remaining;
    {
        std::lock_guard lock(lock_);
        // Taken out of the table so that the waits for the children below run without lock_.
        remaining.swap(instances_);
        lastFound_.reset();
        if (waitingOnClientListFromUUIDsTimeout_) waitingOnClientListFromUUIDsTimeout_->cancel();
    }
    // Children outlive nothing: a runner that goes away (tests) ends its processes and files.
    for (auto& [uuid, record] : remaining) {
        if (record->task) QVNSTaskAdditions::waitUntilExitWithTimeout(*record->task, 0, true, true);
        if (!record->confFile.empty()) ::unlink(record->confFile.c_str());
    }
}

std::string KEZDOpenVPN::description() const {
    return fmt::format("<KEZDOpenVPN: {}>", static_cast<const void*>(this));
}

// MARK: - Executable and files

std::optional<fs::path> KEZDOpenVPN::openVPNBinPath() {
    // nullopt means that no program may run: there is no app bundle, the policy names no program,
    // or checkProgram refused it. A returned path can still name a missing file or a folder, which
    // is why the callers stat it again.
    if (!config_.appBundlePath || !config_.appBundlePath()) return std::nullopt;
    std::optional<fs::path> program = config_.policy().program("openvpn");
    if (!program) return std::nullopt;
    struct stat st {};
    // Nothing there, or a folder: the caller reports the missing program.
    if (::stat(program->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return program;
    ErrorPtr error;
    if (!platform::codesign::checkProgram(*program, &error)) {
        QVLog(8, "Refusing program {}: {}", program->string(), error);
        return std::nullopt;
    }
    return program;
}

// The error is only reset to null; the returned value is the whole answer, for a refused program
// as for a missing one.
bool KEZDOpenVPN::openVPNIsInstalledWithError(ErrorPtr* error) {
    platform::setError(error, nullptr);
    auto bin = openVPNBinPath();
    if (!bin) return false;
    struct stat st {};
    return ::stat(bin->c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// sortProcesses looks for this path among a stunnel's arguments to tell the program's own stunnel
// from others.
fs::path KEZDOpenVPN::stunnelConfPath() {
    if (!config_.stunnelConfFile.empty()) return config_.stunnelConfFile;
    return config_.policy().stateDir() / "stunnel/etc/stunnel/stunnel.conf";
}

fs::path KEZDOpenVPN::tempDirPath() {
    fs::path dir = config_.tempDir.empty() ? config_.policy().runDir() : config_.tempDir;
    // With a trailing slash the path would never equal the parent_path of a file inside it, and
    // carriesMarker would find no stragglers. The text "/run/x//" becomes "/run/x"; a lone "/"
    // stays.
    std::string text = dir.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::optional<std::string> KEZDOpenVPN::pathToTempDir() {
    // Makes sure the folder exists and returns it with a trailing slash, so that a file name can
    // be appended. Code that needs only the name calls tempDirPath, which touches nothing on disk.
    fs::path dir = tempDirPath();
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) {
        // lstat shows a symbolic link as itself, so a link to a good folder is not accepted. The
        // owner must be root or the effective user, and nobody else may write: mode 0755 passes,
        // while 0775 has the group's write bit. What fails is removed and made anew below.
        bool safe = S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
                    (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
        if (safe) return dir.string() + "/";
        platform::fs::RemoveTreeOptions removal;
        removal.root = fs::absolute(dir).parent_path();
        if (!platform::fs::removeTree(fs::absolute(dir), removal)) {
            QVLog(1, "Failed to remove file at {}", dir.string());
            return std::nullopt;
        }
    }
    if (!dir.parent_path().empty()) platform::fs::createDirectories(dir.parent_path(), 0755);
    // mkdir fails if the name has come to exist again, so a folder returned from here was made by
    // this call. The chmod gives exactly 0700 even if the umask took bits away.
    if (::mkdir(dir.c_str(), 0700) != 0 || ::chmod(dir.c_str(), 0700) != 0) {
        QVLog(1, "Failed to create temporary kez directory {}", dir.string());
        return std::nullopt;
    }
    return dir.string() + "/";
}

std::optional<fs::path> KEZDOpenVPN::pathToTempConfFileForUUID(const std::string& uuid) {
    // Creates the folder as a side effect. The name must keep the "conf-" and ".ovpn" that
    // carriesMarker looks for, and the form stopInstanceWithUUID and
    // restartStoppedInstanceWithUUID rebuild.
    auto dir = pathToTempDir();
    if (!dir) return std::nullopt;
    return fs::path(*dir + fmt::format("conf-{}.ovpn", uuid));
}

void KEZDOpenVPN::deleteConfFile(const fs::path& file) {
    // The result is ignored on purpose of use: a file that is already gone needs no more work.
    if (!file.empty()) ::unlink(file.c_str());
}

// Takes the second word of lines that have two or three words and start with "remote": "remote
// host 1194" gives "host". Every white space character ends a word, so an indented line has an
// empty first word and is not taken.
std::vector<std::string> KEZDOpenVPN::extractRemotesFromOpenVPNConf(std::string_view conf) {
    // White space but line ends: blank, tab, vertical tab, form feed and the Unicode spaces.
    auto spaceLength = [](std::string_view s, size_t i) -> size_t {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || c == '\t' || c == '\v' || c == '\f') return 1;
        // substr stops at the end of the line, so a multi-byte space cut off there compares
        // unequal instead of being read past the end.
        auto at = [&](std::string_view p) { return s.substr(i, p.size()) == p; };
        if (at("\xC2\xA0")) return 2;  // U+00A0
        if (at("\xE1\x9A\x80")) return 3;  // U+1680
        if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
            auto d = static_cast<unsigned char>(s[i + 2]);
            if ((d >= 0x80 && d <= 0x8A) || d == 0xAF) return 3;  // U+2000-U+200A, U+202F
        }
        if (at("\xE2\x81\x9F")) return 3;  // U+205F
        if (at("\xE3\x80\x80")) return 3;  // U+3000
        return 0;
    };
    std::vector<std::string> remotes;
    size_t start = 0;
    // With <= an empty text or the piece after a final line feed is still looked at once. For
    // "a\nb", of size 3, start goes 0, 2, then 4, which ends the loop.
    while (start <= conf.size()) {
        size_t end = conf.find('\n', start);
        if (end == std::string_view::npos) end = conf.size();
        std::string_view line = conf.substr(start, end - start);
        std::vector<std::string_view> words;
        size_t wordStart = 0;
        for (size_t i = 0; i < line.size();) {
            if (size_t n = spaceLength(line, i)) {
                words.push_back(line.substr(wordStart, i - wordStart));
                // Skips all bytes of the space, so that no continuation byte lands in the next
                // word.
                i += n;
                wordStart = i;
            } else {
                ++i;
            }
        }
        // Pushed even when empty, so words.front() below has an element on every line.
        words.push_back(line.substr(wordStart));
        if (words.front() == "remote" && (words.size() == 2 || words.size() == 3)) remotes.emplace_back(words[1]);
        start = end + 1;
    }
    return remotes;
}

// MARK: - Start

std::optional<std::string> KEZDOpenVPN::startInstanceWithConfString(std::string_view confString,
                                                                     bool killSwitchTrigger, int64_t,
                                                                     ErrorPtr* error) {
    // Failures to create or write the configuration file return nullopt with the error still null,
    // so the result, not the error, tells the caller whether the instance started.
    platform::setError(error, nullptr);
    auto bin = openVPNBinPath();
    if (!bin) {
        QVLog(1, "Tried to connect VPN when binPath was nil");
        platform::setError(error, makeErr(kKezdDomain, 5013,
                                                      "Tried to connect VPN when binPath was nil\n"));
        return std::nullopt;
    }
    struct stat st {};
    if (::stat(bin->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        QVLog(1, "Tried to connect VPN when openvpn binary not present");
        platform::setError(error, makeErr(kKezdDomain, 5012,
                                                      "Tried to connect VPN when openvpn binary not present\n"));
        return std::nullopt;
    }
    // Checked before a slot is taken or a file written, so a refused text leaves nothing to undo.
    if (auto reason = TWKOpenVPNConfigCheck(confString)) {
        QVLog(8, "OpenVPN configuration refused: {}", *reason);
        platform::setError(error, makeErr(kKezdDomain, 5014,
                                                      fmt::format("OpenVPN configuration refused: {}\n", *reason)));
        return std::nullopt;
    }
    {
        std::lock_guard lock(lock_);
        // The record enters the table only after the launch, so starts under way are counted too.
        // With one place left, two simultaneous starts would otherwise both see room; here the
        // second sees the first in starting_.
        if (instances_.size() + starting_ >= kKEZDOpenVPNMaxInstances) {
            QVLog(4, "Refusing to start OpenVPN: {} instances run", instances_.size() + starting_);
            platform::setError(error, makeErr(kKezdDomain, 5016, "too many instances"));
            return std::nullopt;
        }
        ++starting_;
    }
    // Gives the slot back on every way out. After a successful start the record is already in the
    // table by then, so for a moment the instance counts twice but at no time is it missing from
    // the count.
    struct StartSlot {
        KEZDOpenVPN& runner;
        ~StartSlot() {
            std::lock_guard lock(runner.lock_);
            --runner.starting_;
        }
    } slot{*this};
    // The two addresses belong to the runner, not to an instance, so those an earlier connection
    // was pushed must not pass for this one's. unmatchedLineForUUID sets them again.
    setIpv6_ip(nullptr);
    setIpv6_gw(nullptr);

    std::string uuid = platform::UUID::random().string();
    auto confFile = pathToTempConfFileForUUID(uuid);
    if (!confFile) {
        platform::setError(error, makeErr(kKezDomain, 9012, "Unable to get temp path"));
        return std::nullopt;
    }
    // O_EXCL below needs the name to be free; ENOENT is the usual answer for a fresh UUID.
    if (::unlink(confFile->c_str()) != 0 && errno != ENOENT) return std::nullopt;
    // O_EXCL makes the open fail if anything, even a link, has taken the name. Mode 0400 does not
    // hinder the writing, since it governs later opens and not this descriptor.
    int fd = ::open(confFile->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
    if (fd < 0) return std::nullopt;
    bool written = ::fchmod(fd, 0400) == 0 && platform::fs::writeAll(fd, confString);
    // close comes first in the expression so that it runs after a failed write too; an error it
    // reports also counts as a failed write.
    written = ::close(fd) == 0 && written;
    if (!written) {
        ::unlink(confFile->c_str());
        return std::nullopt;
    }

    // The marker, the UUID and the file's place are what carriesMarker looks for if this process
    // outlives its runner; the marker must stay directly after --setenv-safe. At script security 1
    // OpenVPN calls built-in system tools such as ip but no user-defined scripts.
    std::vector<std::string> arguments{"--setenv-safe", std::string(kKEZDOpenVPNMarker), uuid, "--config",
                                       confFile->string(),
                                       "--script-security", "1"};
    ErrorPtr launchError;
    auto task = platform::Task::launch(childSpec(*bin, std::move(arguments)), &launchError);
    if (!task) {
        // The launch error's code is read as an errno; EIO stands in when no error object came
        // back.
        int err = launchError ? static_cast<int>(launchError->code) : EIO;
        QVLog(8, "Unable to launch openvpn: {}", std::strerror(err));
        ::unlink(confFile->c_str());
        platform::setError(error, makeErr(kKezdDomain, 5015,
                                                      fmt::format("Unable to launch openvpn: {}\n", std::strerror(err))));
        return std::nullopt;
    }
    // The record must exist before the output is watched: lines for an unknown UUID are dropped,
    // and an end of output without a record would remove nothing.
    insertRecord(uuid, task, killSwitchTrigger, extractRemotesFromOpenVPNConf(confString), *confFile);
    watchOutput(task, uuid);
    return uuid;
}

// A start passes a value for killSwitchTrigger; a restart passes nullopt, and then the record gets
// no kill switch entries and no remotes. dropTripsKillSwitch reads the absent trigger as false.
void KEZDOpenVPN::insertRecord(const std::string& uuid, const platform::TaskPtr& task,
                               std::optional<bool> killSwitchTrigger, std::vector<std::string> remotes,
                               const fs::path& confFile) {
    auto record = std::make_shared<KEZDOpenVPNInstance>();
    record->task = task;
    record->dateLaunched = std::chrono::system_clock::now();
    record->confFile = confFile;
    // The entries in key order, each placed after the last: one key comparison apiece.
    Value::object_t& entries = record->values.get_ref<Value::object_t&>();
    const auto put = [&](std::string_view key, Value value) {
        entries.emplace_hint(entries.end(), key, std::move(value));
    };
    if (killSwitchTrigger) {
        // Until this moment a drop is reported but does not trip the kill switch. If now were 1000
        // and the arming time 10 seconds, a drop at 1009 would not trip it and one at 1011 could.
        put("killswitchafter", config_.now() + platform::seconds(platform::dur::KEZDOpenVPNKillSwitchArming));
        put("killswitchtrigger", *killSwitchTrigger);
    }
    put("line_buffer", Value::array());
    put("line_buffer_client_list", Value::array());
    if (!killSwitchTrigger) {
        put("reading_client_list", false);
        record->readingClientList = false;
    }
    if (killSwitchTrigger) put(kTWKCtlStatusInstanceRemotes, std::move(remotes));
    put("state", static_cast<int32_t>(KEZDStatusStarting));
    put("type", 0);
    put("uuid", uuid);
    // Observers are told outside lock_, since one that asks valueForKey for the instances needs
    // that lock.
    willChange("instances");
    {
        std::lock_guard lock(lock_);
        instances_[uuid] = std::move(record);
        // A restart puts a new record under an old UUID; without the reset findRecord would go on
        // returning the replaced one.
        lastFound_.reset();
    }
    didChange("instances");
}

// With a record given, the entry goes only if it is still that record, so the end of an old
// process cannot remove the one a restart put in its place. A null record removes whatever is
// there. Observers are told even if nothing matched.
void KEZDOpenVPN::eraseRecord(const std::string& uuid, const KEZDOpenVPNInstancePtr& record) {
    willChange("instances");
    {
        std::lock_guard lock(lock_);
        auto it = instances_.find(uuid);
        if (it != instances_.end() && (!record || it->second == record)) {
            instances_.erase(it);
            lastFound_.reset();
        }
    }
    didChange("instances");
}

// Takes over a task launched by the caller. A null task is allowed: its record gets no output, and
// stopProcesses passes it over.
std::string KEZDOpenVPN::addInstance(platform::TaskPtr task, bool killSwitchTrigger, std::vector<std::string> remotes,
                                     fs::path confFile) {
    std::string uuid = platform::UUID::random().string();
    insertRecord(uuid, task, killSwitchTrigger, std::move(remotes), confFile);
    if (task) watchOutput(task, uuid);
    return uuid;
}

void KEZDOpenVPN::watchOutput(const platform::TaskPtr& task, const std::string& uuid) {
    std::weak_ptr<LifeGuard> weakGuard = guard_;
    // Only compared with the record's task and never followed, so it may outlast the task.
    const platform::Task* source = task.get();
    // The serial queue hands over reads one at a time and in order. parseDataForUUID needs that,
    // because it passes its lines on after releasing the line lock.
    task->setOutputHandler(platform::Task::Stream::StandardOutput,
                           platform::dispatch::serialQueue("KEZDOpenVPN_read_q"),
                           [this, weakGuard, source, uuid](std::span<const uint8_t> data) {
                               auto guard = weakGuard.lock();
                               if (!guard) return;
                               // Held until the read is fully handled, delegate calls included;
                               // the destructor waits that long.
                               std::shared_lock hold(guard->mutex);
                               if (!guard->alive) return;
                               taskData(data, uuid, source);
                           });
}

// MARK: - Output

void KEZDOpenVPN::taskDataForUUID(std::span<const uint8_t> data, const std::string& uuid) {
    // A null source skips the comparison with the record's process, so the data is accepted
    // whichever process it came from.
    taskData(data, uuid, nullptr);
}

void KEZDOpenVPN::taskData(std::span<const uint8_t> data, const std::string& uuid, const platform::Task* source) {
    if (source != nullptr) {
        // A restarted instance has a new process under the same UUID; the old one's output is not its.
        auto record = recordForUUID(uuid);
        // A missing record is not an error here; the two functions below each handle it.
        if (record) {
            std::lock_guard lock(lock_);
            if (record->task.get() != source) return;
        }
    }
    if (data.empty()) {
        endOfOutputForUUID(uuid);
    } else {
        parseDataForUUID(data, uuid);
    }
}

namespace {

// The lines cut from one read. Their strings come from a pool of the thread, taken at the first line,
// so that from read to read they keep their capacity; a read made while another one's lines are being
// handed on (from a delegate) on the same thread gets strings of its own.
class LineBatch {
public:
    LineBatch() = default;
    // Returns the strings to the pool unless a batch nested in this one has filled it already.
    // After 100 lines, 64 strings are kept, and those with room for more than 4096 bytes are first
    // swapped for empty ones, so one huge line does not hold memory for the thread's lifetime.
    ~LineBatch() {
        if (lines_.empty() || !pool().empty()) return;
        // Kept: a few lines of ordinary length.
        for (size_t i = 0; i < count_; ++i) {
            if (lines_[i].capacity() > kPooledCapacity) std::string().swap(lines_[i]);
        }
        if (lines_.size() > kPooledLines) lines_.resize(kPooledLines);
        pool() = std::move(lines_);
    }
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;

    // A new, empty line.
    std::string& add() {
        // Emptying the pool is what gives a nested batch strings of its own. The reference
        // returned by add holds until the next add, which may move the vector.
        if (count_ == 0) lines_ = std::exchange(pool(), {});
        if (count_ == lines_.size()) lines_.emplace_back();
        std::string& line = lines_[count_++];
        line.clear();
        return line;
    }
    // Bounded by count_, because pooled strings beyond it still hold text of earlier reads.
    std::span<const std::string> lines() const { return {lines_.data(), count_}; }

private:
    static constexpr size_t kPooledLines = 64;
    static constexpr size_t kPooledCapacity = 4096;
    static std::vector<std::string>& pool() {
        thread_local std::vector<std::string> lines;
        return lines;
    }

    std::vector<std::string> lines_;
    size_t count_ = 0;
};

}  // namespace

// Joins the bytes to the remainder of the last read and cuts at line feeds: a remainder "ab" and
// the data "c\nde" give the line "abc" and leave "de".
void KEZDOpenVPN::parseDataForUUID(std::span<const uint8_t> data, const std::string& uuid) {
    auto record = recordForUUID(uuid);
    if (!record) {
        QVLog(1, "Internal error: null instance for {}", uuid);
        return;
    }
    // Output stays bytes until its line is whole (or too long), then it is decoded, once.
    LineBatch batch;
    {
        std::lock_guard lineLock(record->lineBufferLock);
        std::string& rest = record->lineBytes;
        const size_t scanFrom = rest.size();  // the bytes kept hold no line feed
        rest.append(reinterpret_cast<const char*>(data.data()), data.size());
        // Lets updateValues tell an empty remainder after some output from no output at all.
        record->lineRead = true;
        record->lineBytesChanged = true;
        size_t start = 0;
        // Only the first search starts at scanFrom. The line itself is cut from start, which is 0
        // then, so the kept bytes are part of it.
        for (size_t nl = rest.find('\n', scanFrom); nl != std::string::npos; nl = rest.find('\n', start)) {
            appendDecoded(std::string_view(rest.data() + start, nl - start), &batch.add());
            start = nl + 1;
        }
        if (start > 0) rest.erase(0, start);
        // A child cannot grow the remainder without bound.
        while (rest.size() > kMaxLineBytes) {
            // Cuts full pieces until the remainder fits: 2 * kMaxLineBytes + 5 bytes without a
            // line feed become two lines, and 5 bytes stay.
            appendDecoded(std::string_view(rest.data(), kMaxLineBytes), &batch.add());
            rest.erase(0, kMaxLineBytes);
        }
    }
    // After the line lock is released, because a delegate may ask for the instance, and
    // updateValues takes that same lock.
    for (const auto& line : batch.lines()) readLineForUUID(line, uuid);
}

void KEZDOpenVPN::endOfOutputForUUID(const std::string& uuid) {
    QVLog(1, "Zero-length read from VPN in KEZDOpenVPN");
    KEZDOpenVPNInstancePtr record;
    bool drop = false;
    bool trip = false;
    {
        std::lock_guard lock(lock_);
        auto it = instances_.find(uuid);
        if (it == instances_.end()) return;
        // This reference keeps the record usable for the steps below even if another thread erases
        // it from the table.
        record = it->second;
        Value& values = record->values;
        // Only an end in the Running state is a drop. stopInstanceWithUUID sets Stopping before it
        // signals, so a requested stop takes the other branch and becomes Closed, as does a child
        // that ended while starting.
        if (values.value("state", 0) == KEZDStatusRunning) {
            drop = true;
            trip = dropTripsKillSwitch(values, config_.now());
        } else {
            valueEntry(values, "state") = static_cast<int32_t>(KEZDStatusClosed);
        }
    }
    if (drop) {
        // The delegate still sees the state Running during this call. The two marks set afterwards
        // keep a drop from being reported twice.
        if (auto* d = delegate()) d->openVPNDroppedUnexpectedlyForUUIDTripKillSwitch(uuid, trip);
        std::lock_guard lock(lock_);
        valueEntry(record->values, "state") = static_cast<int32_t>(KEZDStatusError);
        valueEntry(record->values, "notified_drop") = true;
    }
    // The delegate is called before the record is erased, so it can still look the instance up by
    // its UUID.
    vpnStateChangedForUUID(uuid);
    if (auto* d = delegate()) d->openVPNTaskEndedForUUID(uuid);
    deleteConfFile(record->confFile);
    eraseRecord(uuid, record);
}

// Only notifies: callers store the new state first and release lock_, so that the delegate reads
// the current value.
void KEZDOpenVPN::vpnStateChangedForUUID(const std::string& uuid) {
    QVLog(1, "_VPNStateChangedForUUID: {}", uuid);
    if (auto* d = delegate()) d->openVPNStatusChangedForUUID(uuid);
}

// MARK: - Stops

ErrorPtr KEZDOpenVPN::stopInstanceWithUUID(const std::string& uuid) {
    // Asks the process to end and does not wait. The record stays in the table until the end of
    // its output removes it; callers that need the process gone wait on the task, as stopProcesses
    // does.
    KEZDOpenVPNInstancePtr record;
    {
        std::lock_guard lock(lock_);
        auto it = instances_.find(uuid);
        if (it != instances_.end()) record = it->second;
        // An unknown UUID still has its file deleted, under the name a start would have given it,
        // before the error is returned.
        fs::path file = record && !record->confFile.empty()
                            ? record->confFile
                            : tempDirPath() / fmt::format("conf-{}.ovpn", uuid);
        deleteConfFile(file);
        if (!record) {
            return makeErr(kKezDomain, 9000,
                                       fmt::format("Instance not found for UUID {}.\nInstances: {}", uuid,
                                                   uuidList(instances_)));
        }
        // Set before the signal: a closing OpenVPN prints lines that match kill switch rules, and
        // evaluateKillSwitchTrigger ignores them once the state is no longer a running one.
        valueEntry(record->values, "state") = static_cast<int32_t>(KEZDStatusStopping);
    }
    QVLog(1, "P2");
    vpnStateChangedForUUID(uuid);
    platform::TaskPtr task;
    {
        std::lock_guard lock(lock_);
        task = record->task;
    }
    if (task) task->terminate();
    return nullptr;
}

// Works on a copy of the UUIDs, since records may vanish meanwhile; one that did gives an error
// and does not count. True means at least one instance was asked to stop, not that it ended.
bool KEZDOpenVPN::stopAll() {
    bool any = false;
    for (const auto& uuid : instanceUUIDs()) {
        QVLog(1, "openvpn stopping UUID {}", uuid);
        ErrorPtr error = stopInstanceWithUUID(uuid);
        if (error) {
            QVLog(1, "UUID {} stopped with err {}", uuid, error);
        } else {
            QVLog(1, "UUID {} stopped with err (null)", uuid);
            any = true;
        }
    }
    return any;
}

namespace {

// The tasks not reaped when the time is up.
std::vector<platform::TaskPtr> stillRunningAfter(std::vector<platform::TaskPtr> tasks, double seconds) {
    // One deadline for all tasks together: with 2 seconds and a first task that takes 1.5, the
    // second gets 0.5 and later ones what is left, down to a bare check at 0. The whole call stays
    // near 2 seconds whatever the number of tasks.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<platform::TaskPtr> running;
    for (auto& task : tasks) {
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (!task->waitUntilExit(std::max(left, 0.0))) running.push_back(std::move(task));
    }
    return running;
}

}  // namespace

// Expects that each task has already had one SIGTERM. It waits, sends a second, waits as long
// again, then sends SIGKILL, so the worst case is twice the term wait plus the kill wait. An empty
// list returns true at once.
bool KEZDOpenVPN::endStoppedTasks(std::vector<platform::TaskPtr> tasks) {
    const double termWait = platform::seconds(platform::dur::QVNSTaskAdditionsTermWait);
    tasks = stillRunningAfter(std::move(tasks), termWait);
    for (const auto& task : tasks) {
        QVLog(4, "openvpn {} still runs after SIGTERM; sending it again", task->processIdentifier());
        task->terminate();
    }
    tasks = stillRunningAfter(std::move(tasks), termWait);
    for (const auto& task : tasks) {
        QVLog(8, "openvpn {} still runs after a second SIGTERM; sending SIGKILL", task->processIdentifier());
        task->sendSignal(SIGKILL);
    }
    tasks = stillRunningAfter(std::move(tasks), platform::seconds(platform::dur::QVNSTaskAdditionsKillWait));
    for (const auto& task : tasks) QVLog(8, "openvpn {} did not end", task->processIdentifier());
    return tasks.empty();
}

// The four answers describe what was found before anything is signalled, and they are filled in
// whatever the flags, so flags of 0 make this a plain query. The result covers only this runner's
// own children; stragglers and stunnel are signalled but not waited for.
bool KEZDOpenVPN::stopProcesses(int32_t flags, bool* thereWereKnownKezProcesses,
                                bool* thereWereStragglerKezProcesses, bool* thereWereNonKezProcesses,
                                bool* thereWereStunnelProcesses) {
    ProcessTable& table = *config_.processTable;
    std::vector<pid_t> ownPids;
    std::vector<platform::TaskPtr> ownTasks;
    {
        std::lock_guard lock(lock_);
        for (const auto& [uuid, record] : instances_) {
            if (!record->task) continue;
            ownPids.push_back(record->task->processIdentifier());
            // Holding the tasks lets them be waited for after the end of their output has erased
            // their records.
            ownTasks.push_back(record->task);
        }
    }
    const platform::codesign::Policy& policy = config_.policy();
    ProcessKinds kinds = sortProcesses(table, ownPids, policy.program("openvpn"), tempDirPath(),
                                       policy.program("stunnel"), stunnelConfPath());
    // True only if a child is in the process listing; one that has already ended leaves nothing to
    // stop.
    const bool own = std::any_of(kinds.own.begin(), kinds.own.end(), [&](const QVRunningProcess& p) {
        return std::find(ownPids.begin(), ownPids.end(), p.pid()) != ownPids.end();
    });
    if (thereWereKnownKezProcesses) *thereWereKnownKezProcesses = own;
    if (thereWereStragglerKezProcesses) *thereWereStragglerKezProcesses = !kinds.stragglers.empty();
    if (thereWereNonKezProcesses) *thereWereNonKezProcesses = !kinds.otherOpenVPN.empty();
    if (thereWereStunnelProcesses) {
        *thereWereStunnelProcesses = !kinds.ownStunnel.empty() || !kinds.otherStunnel.empty();
    }

    std::vector<platform::TaskPtr> stopped;
    if ((flags & KEZDStopFlagsKnown) && own) {
        // Sends the first SIGTERM, the one endStoppedTasks counts on.
        stopAll();
        stopped = std::move(ownTasks);
    }
    if (flags & KEZDStopFlagsStragglers) {
        for (const auto& process : kinds.stragglers) {
            if (!table.signalProcess(process, SIGTERM)) QVLog(1, "openvpn {} already gone", process.pid());
        }
    }
    // Asking for unknown processes only logs them: no flag makes this function signal an OpenVPN
    // that lacks the marker.
    if ((flags & KEZDStopFlagsUnknown) && !kinds.otherOpenVPN.empty()) {
        QVLog(4, "Not stopping {} OpenVPN processes of other programs", kinds.otherOpenVPN.size());
    }
    if (flags & KEZDStopFlagsStunnel) {
        for (const auto& process : kinds.ownStunnel) {
            if (!table.signalProcess(process, SIGTERM)) QVLog(1, "stunnel {} already gone", process.pid());
        }
        if (!kinds.otherStunnel.empty()) {
            QVLog(4, "Not stopping {} stunnel processes of other programs", kinds.otherStunnel.size());
        }
    }
    const bool ended = endStoppedTasks(std::move(stopped));
    // Only a full stop updates this, as a partial one says nothing about the kinds it left out.
    // Stragglers and the own stunnel were merely signalled, so finding any keeps it true until a
    // later full stop finds none.
    if ((flags & KEZDStopFlagsAll) == KEZDStopFlagsAll) {
        std::lock_guard lock(lock_);
        leftoversPossible_ = !ended || !kinds.stragglers.empty() || !kinds.ownStunnel.empty();
    }
    return ended;
}

bool KEZDOpenVPN::mayHaveProcessesToStop() const {
    std::lock_guard lock(lock_);
    // A start under way counts, because its process may already run before its record is in the
    // table.
    if (leftoversPossible_ || starting_ > 0) return true;
    return std::any_of(instances_.begin(), instances_.end(), [](const auto& entry) { return entry.second->task != nullptr; });
}

// MARK: - Table

Value KEZDOpenVPN::instancesForUseWithJSON() {
    // The pointers are copied first because updateValues takes a record's line lock and then
    // lock_; calling it with lock_ held would reverse that order and could deadlock.
    std::vector<std::pair<std::string, KEZDOpenVPNInstancePtr>> records;
    {
        std::lock_guard lock(lock_);
        records.assign(instances_.begin(), instances_.end());
    }
    Value result = Value::object();
    for (const auto& [uuid, record] : records) {
        updateValues(*record);
        {
            std::lock_guard lock(lock_);
            result[uuid] = record->values;
        }
        QVEventLog::sharedEventLog().flush();
    }
    return result;
}

Value KEZDOpenVPN::serverSpecsForUUID(const std::string& uuid, ErrorPtr* error) {
    platform::setError(error, nullptr);
    std::lock_guard lock(lock_);
    auto it = instances_.find(uuid);
    if (it == instances_.end()) {
        platform::setError(error, makeErr(kKezDomain, 12210,
                                                      fmt::format("Instance with UUID {} not found", uuid)));
        return Value::object();
    }
    const Value& values = it->second->values;
    // No updateValues is needed: state and uuid are written straight into the values, and only the
    // line buffers lag behind.
    return Value{{"uuid", values.value("uuid", uuid)}, {"state", values.value("state", 0)}};
}

KEZDOpenVPNInstancePtr KEZDOpenVPN::instanceForUUID(const std::string& uuid) {
    KEZDOpenVPNInstancePtr record = recordForUUID(uuid);
    if (record) updateValues(*record);
    return record;
}

// The caller must hold lock_. The result points at the cached member and not into the table, so it
// is good only until the next lookup or reset. Code that changes instances_ must reset lastFound_,
// or a removed record would still be found. Runs of lines from one instance skip the map search.
const KEZDOpenVPNInstancePtr* KEZDOpenVPN::findRecord(const std::string& uuid) {
    if (lastFound_ && lastFoundUUID_ == uuid) return &lastFound_;
    auto it = instances_.find(uuid);
    if (it == instances_.end()) return nullptr;
    lastFoundUUID_ = uuid;
    lastFound_ = it->second;
    return &lastFound_;
}

KEZDOpenVPNInstancePtr KEZDOpenVPN::recordForUUID(const std::string& uuid) {
    std::lock_guard lock(lock_);
    const KEZDOpenVPNInstancePtr* record = findRecord(uuid);
    return record ? *record : nullptr;
}

bool KEZDOpenVPN::hasRecord(const std::string& uuid) {
    std::lock_guard lock(lock_);
    return findRecord(uuid) != nullptr;
}

void KEZDOpenVPN::updateValues(KEZDOpenVPNInstance& record) {
    // The only place that holds both locks: the line lock first, then lock_. Parsing just sets the
    // changed flags, and the JSON entries are rebuilt here when somebody asks.
    std::lock_guard lineLock(record.lineBufferLock);
    std::lock_guard lock(lock_);
    Value& values = record.values;
    if (record.lineBytesChanged) {
        std::string text;
        appendDecoded(record.lineBytes, &text);
        // Before any output the entry is an empty array; afterwards it holds one string, the
        // unfinished line, which may be empty.
        valueEntry(values, "line_buffer") = record.lineRead ? Value::array({std::move(text)}) : Value::array();
        record.lineBytesChanged = false;
    }
    if (record.clientListChanged) {
        valueEntry(values, "line_buffer_client_list") = record.clientListLines;
        // Tests whether the optional is set, not its value, so a stored false is written as well.
        if (record.readingClientList) valueEntry(values, "reading_client_list") = *record.readingClientList;
        record.clientListChanged = false;
    }
}

Value& KEZDOpenVPN::valueEntry(Value& values, std::string_view key) {
    // Looks up by view first, so a string is built only for a key that is not there yet.
    if (auto it = values.find(key); it != values.end()) return *it;
    return values[std::string(key)];
}

// Forgets the record, whichever one it is; neither the process nor its configuration file is
// touched.
void KEZDOpenVPN::removeInstanceForUUID(const std::string& uuid) { eraseRecord(uuid, nullptr); }

std::vector<std::string> KEZDOpenVPN::instanceUUIDs() {
    std::lock_guard lock(lock_);
    std::vector<std::string> uuids;
    for (const auto& [uuid, record] : instances_) uuids.push_back(uuid);
    return uuids;
}

std::any KEZDOpenVPN::valueForKey(std::string_view key) const {
    if (key == "instances") {
        std::lock_guard lock(lock_);
        std::vector<std::string> uuids;
        for (const auto& [uuid, record] : instances_) uuids.push_back(uuid);
        return uuids;
    }
    return Observable::valueForKey(key);
}

void KEZDOpenVPN::serverSpecsWithReply(const std::function<void(ErrorPtr, Value)>& reply) {
    Value specs = Value::object();
    // An instance that goes away after the UUIDs were copied gets an empty object here.
    for (const auto& uuid : instanceUUIDs()) specs[uuid] = serverSpecsForUUID(uuid);
    reply(nullptr, std::move(specs));
}

KEZDOpenVPNInstancePtr KEZDOpenVPN::instanceForPID(pid_t pid) {
    std::lock_guard lock(lock_);
    for (const auto& [uuid, record] : instances_) {
        if (record->task && record->task->processIdentifier() == pid) return record;
    }
    return nullptr;
}

// The pipe's two ends are one inode: the read end here, the write end the child's standard output.
KEZDOpenVPNInstancePtr KEZDOpenVPN::instanceForReadFileHandle(int fd) {
    struct stat mine {};
    if (::fstat(fd, &mine) != 0 || !S_ISFIFO(mine.st_mode)) return nullptr;
    std::lock_guard lock(lock_);
    for (const auto& [uuid, record] : instances_) {
        if (!record->task) continue;
        struct stat theirs {};
        std::string path = fmt::format("/proc/{}/fd/1", record->task->processIdentifier());
        // The stat follows the /proc link to the pipe itself, and device and inode together
        // identify it. It fails for a child that has ended, and the search goes on.
        if (::stat(path.c_str(), &theirs) == 0 && theirs.st_dev == mine.st_dev && theirs.st_ino == mine.st_ino) {
            return record;
        }
    }
    return nullptr;
}

// MARK: - Methods no command calls

void KEZDOpenVPN::timeout(const std::string& uuid) {
    QVLog(1, "{} TIMED OUT.\n", description());
    KEZDOpenVPNInstancePtr record = recordForUUID(uuid);
    if (!record) return;
    platform::TaskPtr task;
    {
        std::lock_guard lock(lock_);
        if (record->timeoutTimer) record->timeoutTimer->cancel();
        record->timeoutTimer.reset();
        // The task is copied out so that the wait below runs without lock_, which the handler for
        // the end of output needs.
        task = record->task;
    }
    if (task) {
        if (QVNSTaskAdditions::waitUntilExitWithTimeout(
                *task, platform::seconds(platform::dur::KEZDOpenVPNInstanceTimeoutWait), true, true)) {
            QVLog(1, "{} exited after timeout", description());
        } else {
            QVLog(8, "{} failed to exit", description());
        }
    }
    deleteConfFile(record->confFile);
    // The end of output may have erased the record during the wait; naming the record makes this
    // second removal harmless, also if the UUID has a new one.
    eraseRecord(uuid, record);
}

void KEZDOpenVPN::removeDefunctInstances() {
    std::vector<KEZDOpenVPNInstancePtr> defunct;
    {
        std::lock_guard lock(lock_);
        for (const auto& [uuid, record] : instances_) {
            int32_t state = record->values.value("state", 0);
            // Whatever is not in one of the two running states goes, Starting and Stopping
            // included. Their processes are not signalled here.
            if (state != KEZDStatusRunning && state != KEZDStatusRunningWithIssues) defunct.push_back(record);
        }
    }
    QVLog(1, "Will remove {} defunct instances", defunct.size());
    willChange("instances");
    {
        std::lock_guard lock(lock_);
        for (const auto& record : defunct) instances_.erase(record->values.value("uuid", std::string()));
        lastFound_.reset();
    }
    didChange("instances");
    for (const auto& record : defunct) deleteConfFile(record->confFile);
}

ErrorPtr KEZDOpenVPN::restartStoppedInstanceWithUUID(const std::string& uuid) {
    // Launches a new process under the same UUID. Only an unknown UUID returns an error; a missing
    // program or a failed launch is logged and returns null too, so null does not prove a restart.
    KEZDOpenVPNInstancePtr old = recordForUUID(uuid);
    if (!old) {
        std::lock_guard lock(lock_);
        return makeErr(
            std::string(kKezDomain), 9001,
            fmt::format("in restartStoppedInstanceWithUUID:, instance not found for UUID {}.\nInstances: {}", uuid,
                        uuidList(instances_)));
    }
    auto bin = openVPNBinPath();
    if (!bin) {
        QVLog(1, "Tried to connect VPN when binPath was nil");
        return nullptr;
    }
    struct stat st {};
    if (::stat(bin->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        QVLog(1, "Tried to connect VPN when openvpn binary not present");
        return nullptr;
    }
    // The existing file is used again; nothing is written here, so it must still be in place.
    fs::path confFile = old->confFile.empty() ? tempDirPath() / fmt::format("conf-{}.ovpn", uuid) : old->confFile;
    std::vector<std::string> arguments{"--setenv-safe", std::string(kKEZDOpenVPNMarker), uuid, "--setenv-safe", "kezretry", "yes",
                                       "--config", confFile.string(), "--script-security", "1"};
    ErrorPtr launchError;
    auto task = platform::Task::launch(childSpec(*bin, std::move(arguments)), &launchError);
    if (!task) {
        QVLog(8, "Unable to launch openvpn: {}", launchError);
        return nullptr;
    }
    // Replaces the old record. From then on taskData drops what the old process still prints,
    // because its task is no longer the record's.
    insertRecord(uuid, task, std::nullopt, {}, confFile);
    watchOutput(task, uuid);
    return nullptr;
}

ErrorPtr KEZDOpenVPN::signalSIGUSR2ToInstanceWithUUID(const std::string& uuid) {
    platform::TaskPtr task;
    {
        std::lock_guard lock(lock_);
        auto it = instances_.find(uuid);
        if (it != instances_.end()) task = it->second->task;
    }
    if (!task) {
        return makeErr("com.dovrekzo.Kez", 3988, fmt::format("Unable to find pid for {}", uuid));
    }
    // OpenVPN answers SIGUSR2 by printing its current status, which the line rules pick up as a
    // client list.
    if (!task->sendSignal(SIGUSR2)) {
        return makeErr("com.dovrekzo.Kez", 3988,
                                   fmt::format("Unable to send SIGUSR2 to {}", task->processIdentifier()));
    }
    return nullptr;
}

// Starts one query over all instances. processClientListForUUID strikes off each UUID as its list
// ends and replies after the last one; the timer replies if that takes too long. Whichever takes
// the callback first under lock_ answers, so the reply comes once.
void KEZDOpenVPN::connectedClientsWithReply(std::function<void(ErrorPtr, Value)> reply) {
    ErrorPtr refusal;
    std::vector<std::string> uuids;
    {
        std::lock_guard lock(lock_);
        // A stored callback is the sign of a running query; a second caller is refused, as it
        // would overwrite the first one's.
        if (connectedClientsCB_) {
            refusal = makeErr(
                std::string(kKezDomain), 29771,
                "Tried to get a list of connected clients, when we were already in the middle of doing so.");
        } else if (instances_.empty()) {
            refusal = makeErr(
                std::string(kKezDomain), 29772,
                "Tried to get a list of connected clients, when we were not running any server instances.");
        } else {
            for (const auto& [uuid, record] : instances_) uuids.push_back(uuid);
            waitingOnClientListFromUUIDs_ = uuids;
            connectedClientsForAllInstancesBuild_ = Value::array();
            connectedClientsCB_ = std::move(reply);
            std::weak_ptr<LifeGuard> weakGuard = guard_;
            waitingOnClientListFromUUIDsTimeout_ = platform::dispatch::Timer::once(
                queue_, platform::seconds(platform::dur::KEZDOpenVPNClientListWait), [this, weakGuard] {
                    auto guard = weakGuard.lock();
                    if (!guard) return;
                    std::shared_lock hold(guard->mutex);
                    if (!guard->alive) return;
                    clientListTimedOut();
                });
        }
    }
    if (refusal) {
        reply(refusal, Value::array());
        return;
    }
    // Signalled only after the waiting list and timer are set, since a quick answer that found no
    // entry would be ignored. A failed signal is just logged: that UUID stays on the list, and the
    // timer ends the query.
    for (const auto& uuid : uuids) {
        if (ErrorPtr error = signalSIGUSR2ToInstanceWithUUID(uuid)) QVLog(8, "{}", error);
    }
}

void KEZDOpenVPN::clientListTimedOut() {
    std::function<void(ErrorPtr, Value)> reply;
    {
        std::lock_guard lock(lock_);
        if (waitingOnClientListFromUUIDsTimeout_) waitingOnClientListFromUUIDsTimeout_->cancel();
        waitingOnClientListFromUUIDsTimeout_.reset();
        waitingOnClientListFromUUIDs_.clear();
        // Lists that did arrive are thrown away; the caller gets an error and an empty array, not
        // a partial answer.
        connectedClientsForAllInstancesBuild_ = Value::array();
        reply = std::move(connectedClientsCB_);
        // A moved-from function has an unspecified value, and this member must be null for the
        // next query to be accepted.
        connectedClientsCB_ = nullptr;
    }
    if (reply) {
        reply(makeErr(kKezDomain, 29773,
                                  "Timed out while trying to get a list of connected clients."),
              Value::array());
    }
}

void KEZDOpenVPN::versionWithReply(std::function<void(ErrorPtr, std::optional<std::string>)> reply) {
    auto bin = openVPNBinPath();
    struct stat st {};
    if (!bin || ::stat(bin->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        reply(makeErr("com.dovrekzo.Kez", 8788, "openvpn binary not present"), std::nullopt);
        return;
    }
    ErrorPtr error;
    auto task = platform::Task::launch(childSpec(*bin, {"--version"}), &error);
    if (!task) {
        reply(error, std::nullopt);
        return;
    }
    QVLog(1, "Spawned");
    // Shared because the handler is called once per read and the text must outlive this function.
    // The handler does not use the runner, so it needs no LifeGuard.
    auto buffer = std::make_shared<std::string>();
    task->setOutputHandler(platform::Task::Stream::StandardOutput, queue_,
                           [buffer, reply = std::move(reply)](std::span<const uint8_t> data) {
                               if (!data.empty()) {
                                   buffer->append(reinterpret_cast<const char*>(data.data()), data.size());
                                   return;
                               }
                               // Searched only at the empty read that ends the output, as a
                               // version could be split between two reads. This is also where the
                               // one reply is made.
                               if (auto version = versionInText(*buffer)) {
                                   reply(nullptr, *version);
                               } else {
                                   reply(makeErr("com.dovrekzo.Vantreel", 8787,
                                                             "Couldn't find OpenVPN version"),
                                         std::nullopt);
                               }
                           });
}
