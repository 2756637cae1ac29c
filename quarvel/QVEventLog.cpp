/*
 * Collects log events in a pool and handles them a batch at a time, so logging a message does not
 * wait for the log file. logEvent adds to the pool under eventPoolLock_ and arms a timer; the
 * timer, or flush() on the caller's thread, runs processEventPool, which takes the batch, writes
 * it to the file, adds it to the in-memory list, echoes it to the console and posts notifications.
 * The shorten methods trim the same file and share logFileLock_ with the pass, so appending and
 * trimming never overlap within one log object. Timer blocks reach the log only through its
 * Lifeline, which outlives it.
 */
#include "quarvel/QVEventLog.hpp"

#include <algorithm>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/console.hpp"
#include "platform/unique_fd.hpp"
#include "platform/durations.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/notifications.hpp"
#include "platform/oslog.hpp"
#include "quarvel/QVLog.hpp"

namespace console = platform::console;
using platform::ErrorPtr;
using std::filesystem::path;

// Owned jointly by the log and the timer blocks it has queued, so a block that fires after the log
// is destroyed still has a mutex to lock and finds log null.
struct QVEventLog::Lifeline {
    explicit Lifeline(QVEventLog* l) : log(l) {}
    // Held for the whole of a timed pass, which makes the destructor wait for a pass that is
    // already running.
    std::mutex mutex;
    QVEventLog* log;  // null once the log is gone
    std::mutex passLock;  // one pass at a time; taken before logFileLock_
};

namespace {

constexpr uint64_t kShortenSlackBytes = 999;
constexpr size_t kCopyChunkBytes = 4096;
constexpr size_t kLineScanBlockBytes = 16384;
constexpr int kTemporaryNameAttempts = 100;

ErrorPtr eventLogError(int64_t code, std::string description) {
    return platform::makeError(std::string(kQVEventLogErrorDomain), code, std::move(description));
}

// The longest that a pass or a shortening waits for logFileLock_ before it gives up with an error.
std::chrono::duration<double> fileLockWait() {
    return std::chrono::duration<double>(platform::seconds(platform::dur::QVEventLogFileLockWait));
}

// Loops because pwrite may take fewer bytes than asked. False means that errno is set and that
// some of the bytes may already be in place.
bool pwriteAll(int fd, const char* data, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A zero return does not set errno, and the callers build their message from it.
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// Up to size bytes at offset; fewer only at the end of the file. -1 with errno on failure.
ssize_t preadFull(int fd, char* data, size_t size, off_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Asks the open descriptor and not the path, so the answer is about the very file that will be
// read or written. On success st is filled in for the caller's use.
bool isRegularFile(int fd, struct stat* st) { return ::fstat(fd, st) == 0 && S_ISREG(st->st_mode); }

// A new file "<log>-TMP.XXXXXX" beside the log, made with O_EXCL so nothing planted there is used.
int createTemporaryCopy(const path& logPath, mode_t mode, path* made) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    *made = logPath.native() + "-TMP.XXXXXX";
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        std::array<unsigned char, 6> random{};
        // A short result counts as a failure too. On the first attempt *made then still holds the
        // XXXXXX pattern, which is what the caller's message shows.
        if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) return -1;
        std::string name = logPath.native() + "-TMP.";
        // Maps each byte to one of 62 characters: 200 % 62 is 14, which gives 'O'. The slight bias
        // towards the first characters does no harm, because O_EXCL and not the name guarantees a
        // new file.
        for (unsigned char c : random) name.push_back(kAlphabet[c % kAlphabet.size()]);
        *made = name;
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        // open() reduces the mode by the process umask, so fchmod sets the exact bits again.
        if (fd >= 0) {
            ::fchmod(fd, mode);
            return fd;
        }
        // Only a name already in use is worth another try; any other error would just come back.
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

// Matches the exact level and not its bits: 0, or a combination such as 12 (4 and 8), gives
// nullopt, and such an event is not copied to the unified log.
std::optional<platform::OSLogType> osLogTypeForLevel(int32_t level) {
    switch (level) {
        case 1:
        case 2: return platform::OSLogType::Default;
        case 4: return platform::OSLogType::Error;
        case 8:
        case 16: return platform::OSLogType::Fault;
        default: return std::nullopt;
    }
}

}  // namespace

QVEventLog::QVEventLog()
    : poolDelay_(platform::seconds(platform::dur::QVEventLogPoolDelay)),
      eventPoolQueue_(platform::dispatch::serialQueue("QVEventLog_pool_q")),
      lifeline_(std::make_shared<Lifeline>(this)) {}

// The flush comes first, to handle what is still pooled. Taking the mutex then waits out a running
// timed pass, and clearing the pointer turns later timers into no-ops. No other thread may still
// be using the log at this point.
QVEventLog::~QVEventLog() {
    flush();
    std::lock_guard guard(lifeline_->mutex);
    lifeline_->log = nullptr;
}

QVEventLog& QVEventLog::sharedEventLog() {
    // Deliberately not deleted, so code running late in process exit can still log. Its destructor
    // never runs either, so the last batch needs an explicit flush() before the process ends.
    static QVEventLog* log = new QVEventLog;
    return *log;
}

void QVEventLog::logEvent(std::shared_ptr<const QVEvent> event) {
    if (event == nullptr) return;
    if (escapesControlCharacters()) {
        std::string safe = QVLogSafe(event->string());
        if (safe != event->string()) event = std::make_shared<const QVEvent>(event->level(), std::move(safe));
    }
    // The unified log is served here, on the caller's thread, and not in the pass. The description
    // is built only if that type is enabled.
    if ((logDestination() & kQVLogDestinationOSLog) != 0) {
        if (auto type = osLogTypeForLevel(event->level())) {
            const platform::OSLog& osLog = QVEventLogOSGeneral();
            if (osLog.isEnabled(*type)) osLog.write(*type, event->description());
        }
    }
    std::lock_guard guard(eventPoolLock_);
    if (!eventPool_) {
        // A new batch, passed poolDelay seconds from now. A timer already in flight that is due no
        // later serves it too (when it fires it waits on for the batch's own time), so a flush that
        // takes every batch early leaves one timer behind, not one per batch.
        eventPool_.emplace();
        // A negative or NaN delay fails the comparison and becomes 0. The upper limit keeps the
        // conversion to clock ticks from overflowing: 1e9 seconds are 1e18 nanoseconds, which fit
        // in 64 bits. ceil rounds up, so a batch is not due earlier than asked.
        const double delay = poolDelay();
        batchDue_ = std::chrono::steady_clock::now() +
                    std::chrono::ceil<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(delay > 0 ? std::min(delay, 1e9) : 0.0));
        armPassTimerLocked(batchDue_);
    }
    eventPool_->push_back(std::move(event));
}

// The caller holds eventPoolLock_. With a timer armed for second 10, a batch due at 12 needs no
// new one, since passTimerFired re-arms for 12 when it wakes at 10. With a timer armed for 60 and
// a batch due at 5, after poolDelay was lowered, a second timer is added.
void QVEventLog::armPassTimerLocked(std::chrono::steady_clock::time_point due) {
    for (const auto& armed : armedDues_) {
        if (armed <= due) return;
    }
    armedDues_.push_back(due);
    const double seconds = std::chrono::duration<double>(due - std::chrono::steady_clock::now()).count();
    // Captures the lifeline and not this, because the block may run after the log is gone.
    eventPoolQueue_->after(seconds, [lifeline = lifeline_, due] {
        std::lock_guard guard(lifeline->mutex);
        if (lifeline->log != nullptr) lifeline->log->passTimerFired(due);
    });
}

// Runs on the pool queue with the lifeline's mutex held. The inner scope releases eventPoolLock_
// before processEventPool, which takes passLock first and then eventPoolLock_ itself.
void QVEventLog::passTimerFired(std::chrono::steady_clock::time_point due) {
    {
        std::lock_guard guard(eventPoolLock_);
        // The fired timer's entry must go before any re-arming: armPassTimerLocked would take it
        // for a timer still in flight and return, and the batch would get no timed pass. Equal due
        // times are never armed twice, so one erase is enough.
        auto it = std::find(armedDues_.begin(), armedDues_.end(), due);
        if (it != armedDues_.end()) armedDues_.erase(it);
        if (!eventPool_) return;  // a flush took it; the next batch has its time
        // The timer was armed for an earlier batch that a flush took, and the present batch still
        // has time to gather.
        if (batchDue_ > std::chrono::steady_clock::now()) {
            armPassTimerLocked(batchDue_);
            return;
        }
    }
    // A flush may take the batch just before this call. The pass then finds no pool and only posts
    // the changed notification.
    processEventPool();
}

// Waits on passLock even when the pool is empty, so events that a running pass has already taken
// are also handled on return, though that pass may still be notifying its observers.
void QVEventLog::flush() { processEventPool(); }

// Called for each pass, so a log replaced by a rename in shortenBytesLocked is picked up by the
// next one. Returns -1 if no regular file could be opened.
int QVEventLog::openLogFile(const path& logPath) {
    // O_APPEND puts each write at the current end, also after the file was shortened in place.
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps open()
    // from hanging on a FIFO without a reader.
    constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(logPath.c_str(), kAppendFlags);
    if (fd < 0) {
        const path parent = logPath.parent_path();
        ErrorPtr error;
        if (!parent.empty() && !platform::fs::createDirectories(parent, 0700, &error)) {
            console::log(fmt::format("Unable to prep log dir: {}", error));
        }
        // Only creates the file, readable and writable by its owner alone. It is then reopened
        // with the append flags, so new and existing files go through the same open and the same
        // check. If the directory could not be made, this open fails and reports as well.
        int created = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (created < 0) {
            console::log("QVLog unable to create log file");
        } else {
            ::close(created);
        }
        fd = ::open(logPath.c_str(), kAppendFlags);
    }
    struct stat st {};
    if (fd >= 0 && !isRegularFile(fd, &st)) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

namespace {

// Writes every byte it can; the number written (short only on an error, errno set).
size_t writeAsMuchAsPossible(int fd, std::string_view data) {
    // A count and not a bool, since the pass needs it to tell which lines arrived.
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

}  // namespace

void QVEventLog::processEventPool() {
    // Passes run one at a time, so the file and the memory keep the order in which events were logged,
    // also when flush() races a timed pass. Lock order: passLock, logFileLock_, eventPoolLock_,
    // eventsLock_. The batch leaves the pool at once: a logEvent during the pass starts a new batch
    // with its own timed pass and never waits for the file.
    std::unique_lock passGuard(lifeline_->passLock);
    // Read once, so a setLogDestination during the pass cannot split the batch between two sets of
    // destinations.
    const int32_t destination = logDestination();
    std::vector<std::shared_ptr<const QVEvent>> batch;
    bool batchPending = false;
    {
        std::lock_guard guard(eventPoolLock_);
        if (eventPool_) {
            batch = std::move(*eventPool_);
            // Moving from the vector leaves the optional engaged. Without the reset logEvent would
            // see an existing pool and add to it without arming a timer.
            eventPool_.reset();
            batchPending = true;
        }
    }

    std::vector<std::shared_ptr<const QVEvent>> logged;
    if (batchPending) {
        // Of the batch, the events whose line reached the file; the one whose write failed, if any.
        size_t linesWritten = 0;
        std::optional<std::string> writeProblem;
        if ((destination & kQVLogDestinationFile) != 0) {
            // Declared before file, so the descriptor is closed before the lock is released. The
            // lock is tried with a time limit: if a shortening holds it too long, the batch misses
            // the file but still goes to memory and the console.
            std::unique_lock fileGuard(logFileLock_, std::defer_lock);
            platform::UniqueFd file;
            if (auto logPath = logFilePath(); !logPath) {
                console::log("QVLog log file unspecified");
            } else if (!fileGuard.try_lock_for(fileLockWait())) {
                console::log(fmt::format("{}", eventLogError(kQVEventLogErrorPassLockFailed, "Unable to lock log file")));
            } else {
                file.reset(openLogFile(*logPath));
            }
            if (file) {
                // One write for the whole batch, its lines joined in order.
                std::string text;
                // ends[i] is the offset just after event i's line feed. Lines of 40, 30 and 50
                // bytes give 40, 70 and 120; if only 100 bytes are written, linesWritten becomes
                // 2, because the third line is incomplete.
                std::vector<size_t> ends;
                ends.reserve(batch.size());
                for (const auto& event : batch) {
                    text += event->logLineString();
                    text.push_back('\n');
                    ends.push_back(text.size());
                }
                const size_t written = writeAsMuchAsPossible(file.get(), text);
                if (written < text.size()) {
                    writeProblem = fmt::format("QVLog unable to write log file: {}", platform::posixError(errno, "write"));
                }
                while (linesWritten < ends.size() && ends[linesWritten] <= written) ++linesWritten;
            }
        }

        {
            std::lock_guard eventsGuard(eventsLock_);
            const int64_t cap = maxEvents();
            for (const auto& event : batch) {
                // Makes room before each push, by as many events as needed, so a lowered cap takes
                // effect here: with 5 events held and a cap of 3, three are dropped and the new
                // one makes 3.
                if (cap > 0) {
                    while (!events_.empty() && static_cast<int64_t>(events_.size()) >= cap) events_.pop_front();
                }
                events_.push_back(event);
            }
        }

        const int32_t minLevel = minLogLevelForStdout();
        for (size_t i = 0; i < batch.size(); ++i) {
            const auto& event = batch[i];
            // In the example of 100 bytes written out of 120, event 2 reports the write error and
            // events after it get the general message. If the file was never opened, linesWritten
            // is 0 and writeProblem is empty, so each event gets the general message.
            if ((destination & kQVLogDestinationFile) != 0 && i >= linesWritten) {
                if (i == linesWritten && writeProblem) {
                    console::log(*writeProblem);
                } else {
                    console::log("QVLog unable to open log file");
                }
            }
            // As unsigned, a negative level ranks above all positive ones: -1 becomes 4294967295
            // and passes whatever the minimum is.
            if ((destination & kQVLogDestinationConsole) != 0 &&
                static_cast<uint32_t>(event->level()) >= static_cast<uint32_t>(minLevel)) {
                console::log(fmt::format("QVLog: {}", event->description()));
            }
        }

        if (const int32_t mask = postNotificationsMask(); mask != 0) {
            for (const auto& event : batch) {
                if ((event->level() & mask) != 0) logged.push_back(event);
            }
        }
    }
    // From here another pass may run beside this one, so the notifications of two batches can
    // reach observers out of order.
    passGuard.unlock();

    // Posted without our locks held, so an observer may log or flush.
    if (!logged.empty()) {
        platform::UserInfo userInfo;
        userInfo.set(std::string(kQVEventsLoggedEventsKey), std::move(logged));
        platform::NotificationCenter::defaultCenter().post(kQVEventsLoggedNotification, this, std::move(userInfo));
    }
    postChanged();
}

// Only the address is captured, as an identity to compare with. The log may be gone by the time
// the main queue runs the block, so the block does not dereference it.
void QVEventLog::postChanged() {
    const void* object = this;
    platform::dispatch::mainQueue()->async(
        [object] { platform::NotificationCenter::defaultCenter().post(kQVEventsChangedNotification, object); });
}

// Leaves the pool alone: events not yet handled by a pass still appear in the list afterwards.
void QVEventLog::clear() {
    {
        std::lock_guard guard(eventsLock_);
        events_.clear();
    }
    postChanged();
}

// Returns a copy of the list that shares the immutable events. A logged event shows up only after
// its pass.
std::vector<std::shared_ptr<const QVEvent>> QVEventLog::events() const {
    std::lock_guard guard(eventsLock_);
    return {events_.begin(), events_.end()};
}

// With level 4 the result holds Warning, ERROR and StdErr events, and also those with a negative
// level.
std::vector<std::shared_ptr<const QVEvent>> QVEventLog::eventsGreaterThanOrEqualToLevel(int32_t level) const {
    std::lock_guard guard(eventsLock_);
    std::vector<std::shared_ptr<const QVEvent>> result;
    for (const auto& event : events_) {
        if (static_cast<uint32_t>(event->level()) >= static_cast<uint32_t>(level)) result.push_back(event);
    }
    return result;
}

std::string QVEventLog::stringRepresentation() const {
    std::lock_guard guard(eventsLock_);
    std::string text;
    for (const auto& event : events_) {
        text += event->logLineString();
        text.push_back('\n');
    }
    return text;
}

bool QVEventLog::shortenLogFileToNumberOfBytes(uint64_t numberOfBytes, ErrorPtr* retErr) {
    return withLockedLogFile(retErr, [&](const path& logPath) { shortenBytesLocked(logPath, numberOfBytes); });
}

bool QVEventLog::shortenLogFileToNumberOfLines(uint64_t numberOfLines, ErrorPtr* retErr) {
    return withLockedLogFile(retErr, [&](const path& logPath) { shortenLinesLocked(logPath, numberOfLines); });
}

// The result tells only whether body was run: what goes wrong inside it is written to the console
// and still counts as success. Logging goes on meanwhile, as logEvent never takes logFileLock_.
bool QVEventLog::withLockedLogFile(ErrorPtr* retErr, const std::function<void(const path&)>& body) {
    ErrorPtr error;
    const auto logPath = logFilePath();
    if ((logDestination() & kQVLogDestinationFile) == 0 || !logPath) {
        error = eventLogError(kQVEventLogErrorNoLogFile, "Unable to shorten nonexistent log file");
    } else {
        std::unique_lock guard(logFileLock_, std::defer_lock);
        if (!guard.try_lock_for(fileLockWait())) {
            error = eventLogError(kQVEventLogErrorShortenLockFailed, "Unable to lock log file");
        } else {
            body(*logPath);
        }
    }
    platform::setError(retErr, error);
    return error == nullptr;
}

namespace {

// Opens the log for shortening; on failure writes the console line and returns an empty descriptor.
platform::UniqueFd openForShortening(const path& logPath, int flags, struct stat* st) {
    platform::UniqueFd fd(::open(logPath.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        // A missing file is a normal case, as the log is created only when a pass first writes to
        // it.
        if (errno == ENOENT) {
            console::log("Log file doesn't yet exist. Nothing to shorten.");
        } else {
            console::log(fmt::format("Unable to open log file for shortening: {}",
                                     platform::posixError(errno, logPath.native())));
        }
        return fd;
    }
    if (!isRegularFile(fd.get(), st)) {
        console::log(fmt::format("Unable to open log file for shortening: {}",
                                 platform::posixError(EINVAL, logPath.native() + " is not a regular file")));
        fd.reset();
    }
    return fd;
}

}  // namespace

// Copies the part to keep into a temporary file beside the log and renames it over the log, so a
// reader opening the path finds either the old or the new file whole. The cut is made by bytes and
// may fall inside a line.
void QVEventLog::shortenBytesLocked(const path& logPath, uint64_t numberOfBytes) {
    struct stat st {};
    platform::UniqueFd in = openForShortening(logPath, O_RDONLY, &st);
    if (!in) return;

    const uint64_t length = static_cast<uint64_t>(st.st_size);
    // The first test keeps the unsigned subtraction from wrapping. To keep 10000 bytes, a file of
    // 10999 is left alone (excess 999), while one of 11000 loses its first 1000.
    if (length <= numberOfBytes || length - numberOfBytes <= kShortenSlackBytes) {
        QVLog(1, "Tried to shorten log file, but it's not yet long enough to warrant shortening.");
        return;
    }
    const uint64_t excess = length - numberOfBytes;
    console::log(fmt::format("Shortening log file by removing first {} bytes.", excess));

    path temporary;
    // The mask strips the file type and passes on the log's permission bits, so the replacement
    // has the same mode.
    platform::UniqueFd out(createTemporaryCopy(logPath, st.st_mode & 07777, &temporary));
    if (!out) {
        console::log(fmt::format("Unable to open temporary log file for shortening: {}", temporary));
        return;
    }

    // The copy replaces the log in one rename; until then the log stays as it is.
    auto abandon = [&](int err, std::string_view step) {
        console::log(fmt::format("Unable to write temporary log file for shortening: {}",
                                 platform::posixError(err, fmt::format("{} {}", step, temporary))));
        out.reset();
        ::unlink(temporary.c_str());
    };
    std::array<char, kCopyChunkBytes> buffer{};
    off_t offset = static_cast<off_t>(excess);
    // Reads to the end of the file and not to the length found earlier, so bytes that another
    // process appended before the copy reaches the end are kept too.
    for (;;) {
        ssize_t n = ::pread(in.get(), buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return abandon(errno, "read");
        if (n == 0) break;
        if (!platform::fs::writeAll(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n)))) {
            return abandon(errno, "write");
        }
        offset += n;
    }
    // The data must be on disk before the rename, or a crash could leave the log's name on a file
    // with missing contents.
    if (::fsync(out.get()) != 0) return abandon(errno, "fsync");
    // Some file systems report a failed write only at close, so this is checked while the old log
    // is still in place.
    if (out.close() != 0) return abandon(errno, "close");
    in.reset();
    if (::rename(temporary.c_str(), logPath.c_str()) != 0) {
        console::log(fmt::format("Move temp file error: {}", platform::posixError(errno, "rename")));
        ::unlink(temporary.c_str());
    }
}

// Works in three steps on the same file: scan backwards for the cut, move the kept bytes to the
// front, then truncate.
void QVEventLog::shortenLinesLocked(const path& logPath, uint64_t numberOfLines) {
    const auto started = std::chrono::steady_clock::now();
    struct stat st {};
    // O_APPEND must not be added here: on Linux pwrite on such a descriptor writes at the end
    // whatever the offset.
    platform::UniqueFd logFH = openForShortening(logPath, O_RDWR, &st);
    if (!logFH) return;

    const uint64_t length = static_cast<uint64_t>(st.st_size);
    // The cut (K bytes go) lies after the numberOfLines-th line feed from the end; a line feed that is
    // the file's last byte ends the last line and is not counted.
    std::optional<uint64_t> cut;
    uint64_t counted = 0;
    // Zero needs its own case, because the counter is at least 1 when it is compared below. An
    // empty file gets no cut.
    if (numberOfLines == 0 && length > 0) cut = length;
    std::vector<char> block(kLineScanBlockBytes);
    uint64_t blockEnd = length;
    while (!cut && blockEnd > 0) {
        // Blocks are taken from the end. A length of 40000 gives 23616 to 40000, then 7232 to
        // 23616, then 0 to 7232.
        const uint64_t blockStart = blockEnd > kLineScanBlockBytes ? blockEnd - kLineScanBlockBytes : 0;
        const size_t blockSize = static_cast<size_t>(blockEnd - blockStart);
        ssize_t n = preadFull(logFH.get(), block.data(), blockSize, static_cast<off_t>(blockStart));
        if (n != static_cast<ssize_t>(blockSize)) {
            console::log(fmt::format("Unable to shorten log file: {}",
                                     platform::posixError(n < 0 ? errno : EIO, fmt::format("read {}", logPath))));
            return;
        }
        // The comparison uses i before the decrement, so the body sees blockEnd - 1 down to
        // blockStart, and the unsigned index does not wrap when blockStart is 0.
        for (uint64_t i = blockEnd; i-- > blockStart;) {
            // To keep 2 lines of "a\nb\nc\n" (length 6), the feed at 5 is skipped, the one at 3
            // counts 1 and the one at 1 counts 2. The cut is then 2 and "b\nc\n" remains.
            if (block[static_cast<size_t>(i - blockStart)] != '\n' || i == length - 1) continue;
            if (++counted == numberOfLines) {
                cut = i + 1;
                break;
            }
        }
        blockEnd = blockStart;
    }
    // No cut means that the file has no more lines than asked for: keeping 3 lines of "a\nb\nc\n"
    // counts only 2 feeds.
    if (!cut) {
        QVLog(1, "In shorten, we made it to the beginning of the file, with {} returns counted. No need to shorten.",
              counted);
        return;
    }

    const uint64_t trim = *cut;
    console::log(fmt::format("Will trim off first {} bytes", trim));
    std::array<char, kCopyChunkBytes> buffer{};
    uint64_t written = 0;
    // Front to back, with the source always trim bytes ahead of the target, so a write covers only
    // bytes already read. With a trim of 100, bytes 100 to 4195 go to 0 to 4095, and the next read
    // starts at 4196.
    for (;;) {
        ssize_t n = preadFull(logFH.get(), buffer.data(), buffer.size(), static_cast<off_t>(written + trim));
        if (n < 0 || (n > 0 && !pwriteAll(logFH.get(), buffer.data(), static_cast<size_t>(n),
                                          static_cast<off_t>(written)))) {
            console::log(fmt::format("Unable to shorten log file: {}",
                                     platform::posixError(errno, fmt::format("move {}", logPath))));
            return;
        }
        if (n == 0) break;
        written += static_cast<uint64_t>(n);
    }
    // Must come last, since the end of the file is the source of the move until the loop is done.
    if (::ftruncate(logFH.get(), static_cast<off_t>(length - trim)) != 0) {
        console::log(fmt::format("Unable to shorten log file: {}",
                                 platform::posixError(errno, fmt::format("truncate {}", logPath))));
        return;
    }
    logFH.reset();
    const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - started;
    console::log(fmt::format("Shortened in {:f}", taken.count()));
}
