/*
 * Sends each console text either to an installed sink or, stamped, to standard error and syslog.
 * log first copies the shared sink pointer and, if there is one, calls it and stops. Otherwise it
 * formats one line, writes it under a process-wide lock and asks standardErrorIsJournal whether a
 * syslog copy would be a duplicate.
 */
#include "platform/console.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "platform/process.hpp"

namespace platform::console {

namespace {

using Sink = std::function<void(std::string_view)>;

struct SinkCell {
    std::mutex mutex;
    std::shared_ptr<const Sink> sink;
};

// Allocated once and never freed, so code that logs during static destruction still finds a live
// mutex.
SinkCell& sinkCell() {
    static SinkCell* cell = new SinkCell;
    return *cell;
}

// The copied pointer keeps the sink alive through the caller's call, even if setSinkForTesting
// replaces it meanwhile, and lets it run without the lock.
std::shared_ptr<const Sink> currentSink() {
    SinkCell& cell = sinkCell();
    std::lock_guard guard(cell.mutex);
    return cell.sink;
}

// "2026-01-02 08:49:05.123", local time.
std::string localTimestamp() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    if (::localtime_r(&ts.tv_sec, &tm) == nullptr) return "0000-00-00 00:00:00.000";
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
}

template <class T>
bool parseNumber(std::string_view text, T& out) {
    if (text.empty()) return false;
    // The whole text must be the number: for "12x" from_chars stops at the x, so end is short of
    // the text's end and the result is false.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // Any other failure drops the rest of the line, as there is no better place to report it.
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

// The variable has the form "device:inode". Comparing it with descriptor 2 matters because a child
// inherits the variable even when its standard error was redirected elsewhere.
bool standardErrorIsJournal() {
    const char* value = std::getenv("JOURNAL_STREAM");
    if (value == nullptr) return false;
    std::string_view text(value);
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned long long dev = 0, ino = 0;
    if (!parseNumber(text.substr(0, colon), dev) || !parseNumber(text.substr(colon + 1), ino)) return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

void log(std::string_view text) {
    if (auto sink = currentSink()) {
        (*sink)(text);
        return;
    }
    std::string line = fmt::format("{} {}[{}:{}] {}\n", localTimestamp(), programName(), ::getpid(), ::gettid(), text);
    {
        static std::mutex* lock = new std::mutex;
        std::lock_guard guard(*lock);
        writeAll(STDERR_FILENO, line);
    }
    if (!standardErrorIsJournal()) {
        // The copy supplies the terminating null that a string_view may lack; the fixed "%s"
        // format keeps percent signs in the text literal.
        std::string message(text);
        ::syslog(LOG_NOTICE, "%s", message.c_str());
    }
}

void setSinkForTesting(std::function<void(std::string_view)> sink) {
    SinkCell& cell = sinkCell();
    std::lock_guard guard(cell.mutex);
    cell.sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

}  // namespace platform::console
