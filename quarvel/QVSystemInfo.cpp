/*
 * Reads running processes from /proc, turns each into a QVRunningProcess, searches their command
 * lines and signals a listed one. Both lister calls open /proc, collect the numeric entries and
 * read each process's stat, status, cmdline and, where permitted, environ; processes that vanish
 * meanwhile are dropped. The start time taken from stat travels with the listed object, and
 * sendSignal compares it again so that a reused pid is not signalled. No state is kept between
 * calls: every listing or search reads /proc afresh.
 */
#include "quarvel/QVSystemInfo.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "platform/format.hpp"
#include "platform/unique_fd.hpp"
#include "platform/console.hpp"

namespace {

// Upper bound in bytes for one /proc read, taken from the system's limit on arguments plus
// environment. sysconf gives -1 when it has no definite value, and then 2 MiB is used.
size_t readLimit() {
    long max = ::sysconf(_SC_ARG_MAX);
    return max > 0 ? static_cast<size_t>(max) : size_t{2} * 1024 * 1024;
}

// The file's bytes, at most limit of them; none when it cannot be opened or read.
std::optional<std::string> readFile(int dirfd, const char* name, size_t limit) {
    // O_NOCTTY keeps an opened terminal from becoming the controlling one; O_CLOEXEC keeps the
    // descriptor out of executed children.
    platform::UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return std::nullopt;
    std::string data;
    size_t chunk = 4096;
    // Reads until end of file instead of asking for the size first, because /proc files commonly
    // report a size of zero. Requests grow 4096, 8192, 16384 and so on up to 1 MiB, each cut to
    // what is left of limit. A longer file is truncated without any sign to the caller.
    while (data.size() < limit) {
        size_t want = std::min(chunk, limit - data.size());
        size_t old = data.size();
        data.resize(old + want);
        ssize_t n = ::read(fd.get(), data.data() + old, want);
        if (n < 0) {
            if (errno == EINTR) {
                // Drops the zero-filled space added for this attempt; otherwise the retry would
                // append after it and leave false NULs in the data.
                data.resize(old);
                continue;
            }
            return std::nullopt;
        }
        // A read may return less than requested, so the string shrinks to the bytes that really
        // arrived. At end of file this restores the old size.
        data.resize(old + static_cast<size_t>(n));
        if (n == 0) break;
        chunk = std::min<size_t>(chunk * 2, 1024 * 1024);
    }
    return data;
}

// Succeeds only when the whole text is one number that fits T. "12" passes; "12a", " 12", an empty
// text and an out-of-range value fail.
template <class T>
bool parseNumber(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

struct StatRecord {
    std::string name;
    // Together with the pid this identifies a process: a later process given the same pid has a
    // different start time.
    uint64_t startTime = 0;
};

// "pid (name) state ppid …": the name is everything between the first "(" and the last ")", so it
// may hold blanks and parentheses. The start time is field 22.
std::optional<StatRecord> parseStat(std::string_view text) {
    size_t open = text.find('(');
    // Searching from the end is what lets a name contain ")". For "7 (a) b) S 1" the name is "a)
    // b" and the remaining text is " S 1".
    size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    StatRecord record;
    record.name = std::string(text.substr(open + 1, close - open - 1));
    std::string_view rest = text.substr(close + 1);
    // Field 3 (the state) is the first one after the name.
    int field = 2;
    // Each pass skips blanks, cuts one token and counts it, so the state becomes field 3 and the
    // loop returns at 22. Text that ends earlier falls through to the empty result.
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(" \n");
        std::string_view token = rest.substr(0, end);
        ++field;
        if (field == 22) {
            if (!parseNumber(token, record.startTime)) return std::nullopt;
            return record;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

struct Ids {
    uint32_t realUid = 0;
    uint32_t effectiveUid = 0;
};

// "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>"
std::optional<Ids> parseStatus(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // On a last line without a newline this is one past the size, which ends the loop.
        pos = end + 1;
        if (!line.starts_with("Uid:")) continue;
        line.remove_prefix(4);
        // Only the first two of the four ids are needed. "Uid:\t1000\t0\t0\t0" gives real 1000 and
        // effective 0.
        uint32_t values[2];
        for (uint32_t& value : values) {
            size_t start = line.find_first_not_of(" \t");
            if (start == std::string_view::npos) return std::nullopt;
            line.remove_prefix(start);
            size_t stop = line.find_first_of(" \t");
            if (!parseNumber(line.substr(0, stop), value)) return std::nullopt;
            // When the number was the last thing on the line, the line is emptied, so a missing
            // second id is caught by the next search for a non-blank.
            line.remove_prefix(stop == std::string_view::npos ? line.size() : stop);
        }
        return Ids{values[0], values[1]};
    }
    return std::nullopt;
}

// NUL-terminated strings joined by blanks: each terminator between two strings becomes a blank.
std::string joinArguments(std::string_view bytes) {
    // Just one terminator is removed, so "ls\0-l\0" becomes "ls -l" with no blank at the end.
    // Empty arguments still show up as extra blanks.
    if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    std::string text(bytes);
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

// The same for the environment, which ends at two zero bytes in a row.
std::string joinEnvironment(std::string_view bytes) {
    // The explicit length 2 is needed: built from the literal alone, the view would stop at the
    // first NUL and be empty.
    size_t end = bytes.find(std::string_view("\0\0", 2));
    // Keeps the first zero of the pair as the last string's terminator, which joinArguments then
    // removes. "A=1\0\0xyz" is cut to "A=1\0" and comes out as "A=1".
    if (end != std::string_view::npos) bytes = bytes.substr(0, end + 1);
    if (!bytes.empty() && bytes.front() == '\0') return {};
    return joinArguments(bytes);
}

// The arguments, followed by the environment when the caller is root or the process's real user;
// "(<name>)" when there are no arguments to read.
std::string commandLine(int dirfd, const std::string& name, uint32_t realUid, size_t limit) {
    std::optional<std::string> arguments = readFile(dirfd, "cmdline", limit);
    std::string text = arguments ? joinArguments(*arguments) : std::string();
    // Kernel threads have an empty cmdline, so they end up here and appear by name in parentheses.
    // The environment is not tried for them.
    if (text.empty()) return fmt::format("({})", name);
    uid_t me = ::getuid();
    if (me == 0 || me == realUid) {
        // A failed read is not an error; the result is then the arguments alone.
        if (std::optional<std::string> environment = readFile(dirfd, "environ", limit)) {
            std::string joined = joinEnvironment(*environment);
            if (!joined.empty()) {
                text.push_back(' ');
                text += joined;
            }
        }
    }
    return text;
}

std::optional<std::string> userNameFor(uid_t uid) {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 1024;
    // The suggested size is only a hint, so ERANGE doubles the buffer and tries again. Growth
    // stops once the size has reached 1 MiB, and a further ERANGE then counts as no name.
    for (;;) {
        std::string buffer(size, '\0');
        passwd record{};
        passwd* result = nullptr;
        int rc = ::getpwuid_r(uid, &record, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && size < 1024 * 1024) {
            size *= 2;
            continue;
        }
        // A uid without an entry gives rc 0 and a null result, so both must be checked.
        if (rc != 0 || result == nullptr || result->pw_name == nullptr) return std::nullopt;
        // pw_name points into buffer, which dies with this pass, so the name is copied out.
        return std::string(result->pw_name);
    }
}

// The numeric entries of /proc, ascending.
std::vector<pid_t> listPids(int procfd) {
    std::vector<pid_t> pids;
    // Opens the folder anew because fdopendir takes over its descriptor and closedir closes it.
    // The caller's procfd stays open for the reads that follow, with its own directory position.
    int fd = ::openat(procfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return pids;
    DIR* dir = ::fdopendir(fd);
    // On failure the descriptor still belongs to this function and has to be closed by hand.
    if (dir == nullptr) {
        ::close(fd);
        return pids;
    }
    while (dirent* entry = ::readdir(dir)) {
        pid_t pid = 0;
        std::string_view name(entry->d_name);
        // Full-match parsing drops entries such as "self", "." and "meminfo".
        if (!name.empty() && parseNumber(name, pid) && pid > 0) pids.push_back(pid);
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Filled completely or not returned at all, so users need not check for a missing stat or status.
struct ProcessRecord {
    pid_t pid = 0;
    StatRecord stat;
    Ids ids;
    std::string commandLine;
};

// Reads one process through its /proc folder, so every file comes from the same process. None when
// it has ended.
std::optional<ProcessRecord> readProcess(int procfd, pid_t pid, size_t limit) {
    platform::UniqueFd dirfd(
        ::openat(procfd, std::to_string(pid).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirfd.valid()) return std::nullopt;
    std::optional<std::string> statText = readFile(dirfd.get(), "stat", limit);
    if (!statText) return std::nullopt;
    std::optional<StatRecord> stat = parseStat(*statText);
    if (!stat) return std::nullopt;
    std::optional<std::string> statusText = readFile(dirfd.get(), "status", limit);
    if (!statusText) return std::nullopt;
    std::optional<Ids> ids = parseStatus(*statusText);
    if (!ids) return std::nullopt;
    ProcessRecord record;
    record.pid = pid;
    record.stat = std::move(*stat);
    record.ids = *ids;
    // Uses the name and uid from record, since stat has been moved from by now. This step cannot
    // fail the whole read: commandLine falls back to the name.
    record.commandLine = commandLine(dirfd.get(), record.stat.name, record.ids.realUid, limit);
    return record;
}

platform::UniqueFd openProc() { return platform::UniqueFd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

void logContainment() { platform::console::log("Containment."); }

}  // namespace

// ---- QVRunningProcess ----

QVRunningProcess::QVRunningProcess(int64_t pid, std::string processName, int64_t uid,
                                   std::optional<std::string> userName, std::optional<std::string> commandWithArgs,
                                   std::optional<uint64_t> startTime)
    : pid_(pid),
      processName_(std::move(processName)),
      uid_(uid),
      userName_(std::move(userName)),
      commandWithArgs_(std::move(commandWithArgs)),
      startTime_(startTime) {}

// Missing keys become pid 0, uid 0 and the name "<null>", while the user name and command stay
// absent. sendSignal refuses pid 0.
QVRunningProcess QVRunningProcess::initWithDictionaryRepresentation(const platform::Value& dictionary) {
    namespace json = platform::json;
    return QVRunningProcess(json::asInt(dictionary, "pid").value_or(0),
                            json::asString(dictionary, "processName").value_or("<null>"),
                            json::asInt(dictionary, "uid").value_or(0), json::asString(dictionary, "userName"),
                            json::asString(dictionary, "commandWithArgs"));
}

// Absent optionals leave their key out instead of storing a null. The start time is not written,
// so it does not survive a round trip through the dictionary.
platform::Value QVRunningProcess::dictionaryRepresentation() const {
    platform::Value dictionary = platform::Value::object();
    dictionary["pid"] = pid_;
    dictionary["processName"] = processName_;
    dictionary["uid"] = uid_;
    if (userName_) dictionary["userName"] = *userName_;
    if (commandWithArgs_) dictionary["commandWithArgs"] = *commandWithArgs_;
    return dictionary;
}

bool QVRunningProcess::sendSignal(int signal) const {
    // The range test comes before the narrowing to pid_t, so a large 64-bit value cannot wrap into
    // some other process's pid.
    if (!startTime_ || pid_ <= 0 || pid_ > INT_MAX) return false;
    const auto pid = static_cast<pid_t>(pid_);
    // Must come before the start time check. Once the pidfd is held, a process that ends after the
    // check makes the send fail, whereas a plain pid could by then name a newcomer.
    platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.valid()) return false;
    // The pidfd holds whichever process has the pid now; it is the listed one only when the start
    // time still matches.
    platform::UniqueFd procfd = openProc();
    if (!procfd.valid()) return false;
    platform::UniqueFd dirfd(
        ::openat(procfd.get(), std::to_string(pid).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirfd.valid()) return false;
    std::optional<std::string> statText = readFile(dirfd.get(), "stat", readLimit());
    if (!statText) return false;
    std::optional<StatRecord> stat = parseStat(*statText);
    // If pid 500 was listed with start time 9000 and now shows 12000, the pid has been reused and
    // nothing is sent.
    if (!stat || stat->startTime != *startTime_) return false;
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0;
}

std::string QVRunningProcess::description() const {
    return fmt::format("{} {} {} {} {} {}", platform::baseDescription("QVRunningProcess", this), pid_, processName_,
                       uid_, userName_, commandWithArgs_);
}

// ---- QVProcessLister ----

std::vector<QVRunningProcess> QVProcessLister::runningProcesses() {
    std::vector<QVRunningProcess> processes;
    platform::UniqueFd procfd = openProc();
    if (!procfd.valid()) return processes;
    const size_t limit = readLimit();
    // Caches lookups by effective uid for this call, failed ones included, so many processes of
    // one user cost a single passwd query.
    std::unordered_map<uint32_t, std::optional<std::string>> users;
    for (pid_t pid : listPids(procfd.get())) {
        std::optional<ProcessRecord> record = readProcess(procfd.get(), pid, limit);
        if (!record) continue;
        auto found = users.find(record->ids.effectiveUid);
        if (found == users.end()) {
            found = users.emplace(record->ids.effectiveUid, userNameFor(record->ids.effectiveUid)).first;
        }
        const std::optional<std::string>& userName = found->second;
        // A uid with no known name is reported as -1, not as its number.
        int64_t uid = userName ? static_cast<int64_t>(record->ids.effectiveUid) : -1;
        std::optional<std::string> command;
        // A command line that is not valid UTF-8 is left absent; the process is still listed.
        if (platform::utf8::isValid(record->commandLine)) command = std::move(record->commandLine);
        processes.emplace_back(pid, std::move(record->stat.name), uid, userName, std::move(command),
                               record->stat.startTime);
    }
    return processes;
}

// Stops at the lowest matching pid. The calling process is in /proc too, so its own command line
// can match.
bool QVProcessLister::runningProcessContainsProcessMatchingStringInCommandWithArgs(std::string_view string,
                                                                                   int32_t options) {
    platform::UniqueFd procfd = openProc();
    if (!procfd.valid()) return false;
    const size_t limit = readLimit();
    for (pid_t pid : listPids(procfd.get())) {
        std::optional<ProcessRecord> record = readProcess(procfd.get(), pid, limit);
        // Unlike in the listing, a process with an invalid command line is passed over entirely
        // and cannot match.
        if (!record || !platform::utf8::isValid(record->commandLine)) continue;
        std::string_view command = record->commandLine;
        if (command.find(string) != std::string_view::npos) logContainment();
        bool passed;
        // The lowest set bit wins: 1 tests the end, 2 the start, 4 equality, and none of them a
        // substring, so options 3 tests the end. The text compared may include the environment
        // after the arguments, which matters for the end and equality tests.
        if (options & 1) {
            passed = command.ends_with(string);
        } else if (options & 2) {
            passed = command.starts_with(string);
        } else if (options & 4) {
            passed = command == string;
        } else {
            passed = command.find(string) != std::string_view::npos;
        }
        if (passed) return true;
    }
    return false;
}
