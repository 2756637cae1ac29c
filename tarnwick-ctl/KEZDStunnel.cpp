/*
 * Runs stunnel as a child process: writes its configuration, launches it, reads its standard error
 * and tells a delegate when it is serving or has closed. A start checks the endpoints, writes the
 * file, prepares the folders, checks the program and then queues the launch, so the process
 * appears after the start call has returned. Output arrives on a serial read queue, is cut into
 * lines there, and a start timer ends a stunnel that does not come up in time. The state is shared
 * under lock_, which is let go before the delegate is called. Queued work carries the generation
 * number of its start, and a later start or stop raises that number so stale work drops out.
 */
#include "tarnwick-ctl/KEZDStunnel.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "crossproject_shared/TWKCtlContract.h"
#include "platform/date.hpp"
#include "platform/durations.hpp"
#include "platform/fs.hpp"
#include "platform/hostname.hpp"
#include "platform/unique_fd.hpp"
#include "platform/value.hpp"
#include "quarvel/QVLog.hpp"
#include "quarvel/QVNSTaskAdditions.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChildPath{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
// This marker and the next are searched for inside a line, not compared with the whole of it,
// because stunnel puts a log prefix before its messages.
constexpr std::string_view kConfigurationSuccessful{"Configuration successful"};
constexpr std::string_view kAcceptingNewConnections{"Accepting new connections"};

constexpr int32_t kStatusStopped = KEZDStatusStopped;
constexpr int32_t kStatusStarting = KEZDStatusStarting;
constexpr int32_t kStatusError = KEZDStatusError;
constexpr int32_t kStatusCancelling = KEZDStatusCancelling;

// Tells whether a new start is allowed; a stop needs the opposite. Cancelling falls to the default
// and counts as live, so a start during another thread's stop is refused with 21144.
bool statusHasEnded(int32_t status) {
    switch (status) {
        case KEZDStatusNull:
        case KEZDStatusStopped:
        case KEZDStatusError:
        case KEZDStatusClosed:
        case KEZDStatusTimedOut:
        case KEZDStatusNeedsPermission:
            return true;
        default: return false;
    }
}

platform::ErrorPtr kezError(int64_t code, std::string description) {
    return platform::makeError(std::string(kKEZDStunnelErrorDomain), code, std::move(description));
}

// Takes 64 bits so that an oversized number is refused and not wrapped: 65616 fails here, while
// cut to 16 bits it would pass as 80. Port 0 fails too.
bool isPort(int64_t port) { return port >= 1 && port <= 65535; }

std::optional<uid_t> userID(const char* name) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // An unknown name makes getpwnam_r return 0 with a null result, so both have to be checked. An
    // entry too big for the buffer also ends as none.
    if (::getpwnam_r(name, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return found->pw_uid;
}

std::optional<gid_t> groupID(const char* name) {
    struct group gr {};
    struct group* found = nullptr;
    std::vector<char> buf(16384);
    if (::getgrnam_r(name, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
}

}  // namespace

// Fills in the defaults before the object exists, so later code can use launchQueue and now
// without checking them. The object has to live in a shared_ptr, because start and launch hand
// weak_from_this() to their callbacks.
std::shared_ptr<KEZDStunnel> KEZDStunnel::make(Config config) {
    if (!config.launchQueue) config.launchQueue = platform::dispatch::mainQueue();
    if (!config.now) config.now = [] { return platform::timeIntervalSinceReferenceDate(std::chrono::system_clock::now()); };
    return std::make_shared<KEZDStunnel>(PassKey{}, std::move(config));
}

// The fields are set without lock_, since no other thread can know the new relay yet. Nothing is
// validated here; endpointsValid does that at the start.
std::shared_ptr<KEZDStunnel> KEZDStunnel::make(Config config, int32_t mode, std::optional<std::string> connectHost,
                                               int64_t connectPort, std::optional<std::string> acceptHost,
                                               int64_t acceptPort) {
    auto relay = make(std::move(config));
    relay->mode_ = mode;
    relay->connectHost_ = std::move(connectHost);
    relay->connectPort_ = connectPort;
    relay->acceptHost_ = std::move(acceptHost);
    relay->acceptPort_ = acceptPort;
    return relay;
}

KEZDStunnel::KEZDStunnel(PassKey, Config config)
    : config_(std::move(config)), readQueue_(platform::dispatch::serialQueue("KEZDStunnel")) {}

// The queued launch, the read handler and the timer hold weak references, so they do nothing once
// the object is gone. Just the timer is cancelled here; no signal is sent to a stunnel that still
// runs.
KEZDStunnel::~KEZDStunnel() {
    if (taskTimeout_) taskTimeout_->cancel();
}

int32_t KEZDStunnel::mode() const {
    std::lock_guard g(lock_);
    return mode_;
}
// This setter and those for the hosts and ports take effect when the configuration is next
// written. A stunnel already started keeps the values its file was written with.
void KEZDStunnel::setMode(int32_t mode) {
    std::lock_guard g(lock_);
    mode_ = mode;
}
std::optional<std::string> KEZDStunnel::connectHost() const {
    std::lock_guard g(lock_);
    return connectHost_;
}
void KEZDStunnel::setConnectHost(std::optional<std::string> host) {
    std::lock_guard g(lock_);
    connectHost_ = std::move(host);
}
int64_t KEZDStunnel::connectPort() const {
    std::lock_guard g(lock_);
    return connectPort_;
}
void KEZDStunnel::setConnectPort(int64_t port) {
    std::lock_guard g(lock_);
    connectPort_ = port;
}
std::optional<std::string> KEZDStunnel::acceptHost() const {
    std::lock_guard g(lock_);
    return acceptHost_;
}
void KEZDStunnel::setAcceptHost(std::optional<std::string> host) {
    std::lock_guard g(lock_);
    acceptHost_ = std::move(host);
}
int64_t KEZDStunnel::acceptPort() const {
    std::lock_guard g(lock_);
    return acceptPort_;
}
void KEZDStunnel::setAcceptPort(int64_t port) {
    std::lock_guard g(lock_);
    acceptPort_ = port;
}
std::optional<fs::path> KEZDStunnel::stunnelBinPath() const {
    std::lock_guard g(lock_);
    return stunnelBinPath_;
}
// Read by the next start, which keeps its checked result in launchProgram_; a change between the
// start and the queued launch does not alter what is launched.
void KEZDStunnel::setStunnelBinPath(std::optional<fs::path> path) {
    std::lock_guard g(lock_);
    stunnelBinPath_ = std::move(path);
}
// The delegate is held weakly, so its owner must keep it alive; this gives null once it is gone.
std::shared_ptr<KEZDStunnelDelegate> KEZDStunnel::delegate() const {
    std::lock_guard g(lock_);
    return delegate_.lock();
}
void KEZDStunnel::setDelegate(std::weak_ptr<KEZDStunnelDelegate> delegate) {
    std::lock_guard g(lock_);
    delegate_ = std::move(delegate);
}

// Needs no lock, since config_ is not changed after construction. The same path is written by
// writeConfString and passed to stunnel as its argument.
fs::path KEZDStunnel::confPath() const { return config_.rootDir / "etc/stunnel/stunnel.conf"; }

// None until the queued launch has run, and none again after a stop or the end of the output.
std::optional<pid_t> KEZDStunnel::processIdentifier() const {
    std::lock_guard g(lock_);
    if (!task_) return std::nullopt;
    return task_->processIdentifier();
}

// Unlike task_, this one outlives a stop and the end of the output, so a caller can still examine
// the process that ended. The next successful launch replaces it.
platform::TaskPtr KEZDStunnel::lastTask() const {
    std::lock_guard g(lock_);
    return lastTask_;
}

std::any KEZDStunnel::valueForKey(std::string_view key) const {
    if (key == "status") return std::any(status_.load());
    return platform::Observable::valueForKey(key);
}

// The caller holds lock_, and observers that run inside these two calls run with it held. The
// store has to stay between the calls, so that the old value can be read at the first and the new
// one at the second.
void KEZDStunnel::setStatusLocked(int32_t status) {
    willChange("status");
    status_.store(status);
    didChange("status");
}

std::string KEZDStunnel::confString() const {
    // startStunnelWithError already holds lock_ when it gets here through writeConfString, so
    // lock_ has to be recursive.
    std::lock_guard g(lock_);
    const std::string root = config_.rootDir.string();
    const std::string m = mode_ == 1 ? "cli" : "ser";
    const std::string date = platform::dateDescription(platform::dateWithTimeIntervalSinceReferenceDate(config_.now()));
    std::vector<std::string> lines;
    lines.push_back(fmt::format("; Generated by {} on {}", "Tarnwick", date));
    lines.emplace_back();
    lines.emplace_back("setuid = nobody");
    lines.emplace_back("setgid = nogroup");
    // In the foreground stunnel does not detach, so the launched task stays the real process, and
    // it also logs to standard error, where stunnelRead looks for its markers.
    lines.emplace_back("foreground = yes");
    lines.emplace_back("debug = info");
    // The pid and log files lie in the folders made by prepareVarFolders; a change of path here
    // needs the same change there. The suffix keeps the files of the two modes apart.
    lines.push_back(fmt::format("pid = {}/var/run/stunnel-{}.pid", root, m));
    lines.push_back(fmt::format("output = {}/var/log/stunnel-{}.log", root, m));
    lines.emplace_back();
    if (mode_ == 1) {
        lines.emplace_back("[tarnwick-openvpn-stunnel-cli]");
        lines.emplace_back("client = yes");
        lines.emplace_back("verifyChain = no");
    } else {
        lines.emplace_back("[kez-openvpn-stunnel-svr]");
        lines.push_back(fmt::format("cert = {}/etc/stunnel/stunnel.pem", root));
    }
    // The narrowing loses nothing after endpointsValid, which startStunnelWithError runs before
    // the file is written.
    const auto acceptPort = static_cast<int32_t>(acceptPort_);
    const auto connectPort = static_cast<int32_t>(connectPort_);
    lines.push_back(fmt::format("accept = {}:{}", acceptHost_ ? *acceptHost_ : std::string("127.0.0.1"), acceptPort));
    lines.push_back(connectHost_ ? fmt::format("connect = {}:{}", *connectHost_, connectPort)
                                 : fmt::format("connect = {}", connectPort));
    // The empty last entry makes the joined text end in a line feed, as the loop puts one between
    // entries but none after the last.
    lines.emplace_back();
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

bool KEZDStunnel::writeConfString(platform::ErrorPtr* error) {
    const fs::path etc = config_.rootDir / "etc";
    const fs::path etcStunnel = etc / "stunnel";
    // A missing folder falls through to the write, which reports the system's error.
    platform::ErrorPtr folderError;
    // The second folder is checked after the first has passed, so folderError belongs to the first
    // one that failed. A wrong owner or mode stops the write with 21143.
    const bool foldersOK = platform::fs::checkOwnedFolder(etc, ::geteuid(), 0755, &folderError) &&
                           platform::fs::checkOwnedFolder(etcStunnel, ::geteuid(), 0755, &folderError);
    const bool missing = platform::isError(folderError, platform::kPOSIXErrorDomain, ENOENT);
    if (!foldersOK && !missing) {
        platform::setError(error, kezError(21143, fmt::format("Unable to write to {}/etc/stunnel/stunnel.conf . "
                                                              "No error specified.",
                                                              config_.rootDir.string())));
        return false;
    }
    platform::ErrorPtr writeError;
    if (!platform::fs::writeFileAtomically(confPath(), confString(), 0600, &writeError)) {
        if (!writeError) {
            writeError = kezError(21143, fmt::format("Unable to write to {}/etc/stunnel/stunnel.conf . No error specified.",
                                                     config_.rootDir.string()));
        }
        platform::setError(error, writeError);
        return false;
    }
    return true;
}

// Reads the fields without locking, so the caller must hold lock_. The hosts go into the
// configuration text as they are, which is why this has to come before writeConfString. The first
// bad field is the one named: connect port 0 with accept port 70000 reports "connect port". A
// missing host passes, since confString has a form for it; an accept host must be an IP literal,
// while a connect host may also be a name.
bool KEZDStunnel::endpointsValid(platform::ErrorPtr* error) const {
    const char* which = nullptr;
    if (connectHost_ && !platform::isValidHostOrIPLiteral(*connectHost_)) {
        which = "connect host";
    } else if (!isPort(connectPort_)) {
        which = "connect port";
    } else if (acceptHost_ && !platform::isIPLiteral(*acceptHost_)) {
        which = "accept host";
    } else if (!isPort(acceptPort_)) {
        which = "accept port";
    }
    if (which == nullptr) return true;
    platform::setError(error, kezError(21146, fmt::format("Invalid stunnel endpoint: {}", which)));
    return false;
}

// Takes the path set on the relay, else the policy's program, else the default. Whatever the
// reason for a refusal, the caller gets 21145; the details go to the log.
std::optional<fs::path> KEZDStunnel::checkedProgram(platform::ErrorPtr* error) const {
    std::optional<fs::path> path = stunnelBinPath_;
    if (!path && config_.policy) path = config_.policy().program("stunnel");
    if (!path) path = fs::path("/usr/bin/stunnel");
    auto notPresent = [&] {
        platform::setError(error, kezError(21145, "stunnel executable not present"));
        return std::nullopt;
    };
    if (path->filename() != "stunnel") {
        QVLog(8, "Refusing program {}: {}", path->string(), "the program's name is not \"stunnel\"");
        return notPresent();
    }
    platform::ErrorPtr checkError;
    if (!platform::codesign::checkProgram(*path, &checkError)) {
        // A program that is simply not there is no refusal worth logging, so ENOENT goes unlogged.
        if (!(checkError && checkError->domain == platform::kPOSIXErrorDomain && checkError->code == ENOENT)) {
            QVLog(8, "Refusing program {}: {}", path->string(),
                  checkError ? checkError->localizedDescription() : std::string("refused"));
        }
        return notPresent();
    }
    return path;
}

// var/run and var/log: real folders 0755 owned by nobody:nogroup, made with mkdirat and given their
// owner through a handle that cannot be a link. A foreign object there is removed and made again.
void KEZDStunnel::prepareVarFolders(const fs::path& root) {
    const fs::path var = root / "var";
    platform::ErrorPtr err;
    if (!platform::fs::createDirectories(var, 0755, &err)) {
        QVLog(4, "Unable to create {}: {}", var.string(), err ? err->localizedDescription() : std::string());
    }
    // The calls below work relative to this handle, so the folder they act on stays the same even
    // if the path is renamed meanwhile.
    platform::UniqueFd varFd(::open(var.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!varFd) {
        QVLog(8, "Unable to open {}: {}", var.string(), std::strerror(errno));
        return;
    }
    const std::optional<uid_t> nobody = userID("nobody");
    const std::optional<gid_t> nogroup = groupID("nogroup");
    if (!nobody || !nogroup) {
        QVLog(8, "No user nobody or group nogroup");
        return;
    }
    for (const char* name : {"run", "log"}) {
        const fs::path path = var / name;
        struct stat st {};
        if (::fstatat(varFd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // A folder that already fits is kept with its contents. One that differs in owner,
            // group or mode, for example 0775, is removed with the logs or pid files in it and
            // made anew.
            if (S_ISDIR(st.st_mode) && st.st_uid == *nobody && st.st_gid == *nogroup && (st.st_mode & 07777) == 0755) {
                continue;
            }
            platform::fs::RemoveTreeOptions removal;
            removal.root = var;
            if (!platform::fs::removeTree(path, removal)) {
                QVLog(8, "Unable to remove {}: {}", path.string(), std::strerror(errno));
                continue;
            }
        }
        // Made with 0700 and widened once the owner is right, so others cannot enter it in
        // between. The later fchmod also sets the exact mode, which mkdirat could not promise, as
        // the umask takes bits away.
        if (::mkdirat(varFd.get(), name, 0700) != 0) {
            QVLog(8, "Unable to create {}: {}", path.string(), std::strerror(errno));
            continue;
        }
        platform::UniqueFd fd(::openat(varFd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || ::fchown(fd.get(), *nobody, *nogroup) != 0 || ::fchmod(fd.get(), 0755) != 0) {
            QVLog(8, "Unable to give {} to nobody:nogroup: {}", path.string(), std::strerror(errno));
        }
    }
}

// True means that the launch is queued, not that stunnel is serving; stunnelOpened reports that.
// Bad endpoints or a failed write return before the status is touched, so the start can be
// repeated after a correction.
bool KEZDStunnel::startStunnelWithError(platform::ErrorPtr* error) {
    std::unique_lock g(lock_);
    if (!statusHasEnded(status_.load())) {
        platform::setError(error, kezError(21144, "Internal failure B"));
        return false;
    }
    if (!endpointsValid(error)) return false;
    if (!writeConfString(error)) return false;
    setStatusLocked(kStatusStarting);
    prepareVarFolders(config_.rootDir);
    std::optional<fs::path> program = checkedProgram(error);
    if (!program) return false;

    // Work queued by an earlier start compares its number with this one. If this start gets 5 and
    // a stop follows before the launch runs, generation_ is 6 and launch(5) returns at once.
    const uint64_t generation = ++generation_;
    sawConfigurationSuccessful_ = false;
    awaitingOpen_ = true;
    // A fresh splitter keeps an unfinished line of the previous process from being joined to the
    // first line of this one.
    splitter_ = platform::LineSplitter();
    // Zero matches no start, as generation_ has just been raised, so late output of the previous
    // process is dropped until launch sets the new number.
    readGeneration_ = 0;
    if (taskTimeout_) {
        taskTimeout_->cancel();
        taskTimeout_.reset();
    }
    launchProgram_ = *program;
    std::weak_ptr<KEZDStunnel> weak = weak_from_this();
    config_.launchQueue->async([weak, generation] {
        if (auto self = weak.lock()) self->launch(generation);
    });
    return true;
}

// Runs on launchQueue and holds lock_ to its end. Output that arrives early waits in the handler
// for that lock, so task_ and the start timer are in place before it is handled.
void KEZDStunnel::launch(uint64_t generation) {
    std::unique_lock g(lock_);
    if (generation != generation_ || status_.load() != kStatusStarting) return;

    platform::TaskSpec spec;
    spec.executable = launchProgram_;
    spec.arguments = {confPath().string()};
    spec.environment = std::vector<std::string>{std::string(kChildPath)};
    spec.standardInput = platform::Stdio::Inherit;
    spec.standardOutput = platform::Stdio::Inherit;
    // The pipe carries both the log lines and the end of the process's output, which arrives as an
    // empty read.
    spec.standardError = platform::Stdio::Pipe;
    // Files that stunnel creates, such as its log, get no permissions for group or others.
    spec.umask = 077;

    QVLog(1, "Assigning readability handler");
    platform::ErrorPtr launchError;
    platform::TaskPtr task = platform::Task::launch(std::move(spec), &launchError);
    if (!task) {
        QVLog(8, "NSTask exception: {}", launchError ? launchError->localizedDescription() : std::string("unknown"));
        QVLog(8, "Task failed to launch.");
        return;
    }
    task_ = task;
    lastTask_ = task;
    readGeneration_ = generation;
    std::weak_ptr<KEZDStunnel> weak = weak_from_this();
    task->setOutputHandler(platform::Task::Stream::StandardError, readQueue_,
                           [weak, generation](std::span<const uint8_t> bytes) {
                               auto self = weak.lock();
                               if (!self) return;
                               {
                                   // Locked just for the comparison: stunnelRead locks for itself
                                   // and must call the delegate with the lock released.
                                   std::lock_guard lg(self->lock_);
                                   if (self->readGeneration_ != generation) return;
                               }
                               QVLog(1, "Reading stunnel on handler");
                               self->stunnelRead(bytes);
                           });
    QVLog(1, "Task launched. Waiting in background on {}. Run loop is {}", task->description(),
          config_.launchQueue->label());
    taskTimeout_ = platform::dispatch::Timer::once(
        config_.launchQueue, platform::seconds(platform::dur::KEZDStunnelStartTimeout), [weak, generation] {
            if (auto self = weak.lock()) self->startTimerFired(generation);
        });
}

void KEZDStunnel::startTimerFired(uint64_t generation) {
    std::unique_lock g(lock_);
    // Cancelling may come too late for a callback already waiting for lock_. An empty taskTimeout_
    // shows that stunnel opened or ended meanwhile, so the timeout no longer applies.
    if (generation != generation_ || !taskTimeout_) return;
    taskTimeout_.reset();
    // An accepting line that comes after the timeout must not be reported as an opening.
    awaitingOpen_ = false;
    // Copied under the lock, since task_ may be reset by another thread before terminate is called
    // below. The status is left alone here; the end of the output changes it in stunnelRead.
    platform::TaskPtr task = task_;
    auto delegate = delegate_.lock();
    g.unlock();

    QVLog(4, "Task timeout timer fired.");
    if (delegate) delegate->stunnelClosed(*this, kezError(32177, "stunnel timed out"));
    // A stunnel that never confirmed its start must not keep the accept port.
    if (task) task->terminate();
}

// Sets the state of a fresh start with no process, timer or files, so that stunnelRead can be fed
// bytes directly.
void KEZDStunnel::beginStartWithoutProcessForTesting() {
    std::lock_guard g(lock_);
    ++generation_;
    sawConfigurationSuccessful_ = false;
    awaitingOpen_ = true;
    splitter_ = platform::LineSplitter();
    setStatusLocked(kStatusStarting);
}

// An empty chunk is the end of the output and closes the relay; other chunks are cut into lines. A
// line may span reads: after "Configuration successful\nAccepting new" the first line is handled
// and the rest is kept, and " connections\n" in the next read completes the line that opens the
// relay.
void KEZDStunnel::stunnelRead(std::span<const uint8_t> bytes) {
    QVLog(1, "KEZDStunnel read data of {} bytes", bytes.size());
    if (bytes.empty()) {
        std::unique_lock g(lock_);
        readGeneration_ = 0;
        task_.reset();
        // The old status decides the outcome: an end while cancelling was asked for and gives
        // stopped without an error, another end gives error and 32178.
        const int32_t was = status_.load();
        platform::ErrorPtr error;
        if (was == kStatusCancelling) {
            setStatusLocked(kStatusStopped);
        } else {
            setStatusLocked(kStatusError);
            error = kezError(32178, "stunnel closed unexpectedly");
        }
        if (taskTimeout_) {
            taskTimeout_->cancel();
            taskTimeout_.reset();
        }
        awaitingOpen_ = false;
        auto delegate = delegate_.lock();
        g.unlock();
        QVLog(1, "KEZDStunnel had a null read when status was {}", KEZDStringForStatus(was));
        if (delegate) delegate->stunnelClosed(*this, error);
        return;
    }

    std::vector<std::string> lines;
    bool opened = false;
    std::shared_ptr<KEZDStunnelDelegate> delegate;
    {
        std::lock_guard g(lock_);
        splitter_.push(bytes, [&](std::string_view raw) {
            if (raw.empty()) return;
            lines.push_back(platform::utf8::decodeLossy(raw));
        });
        // stunnel prints "Configuration successful" also before a failed bind; only the accepting line
        // after it, from a live process, shows that the port is served.
        for (const std::string& line : lines) {
            if (line.find(kConfigurationSuccessful) != std::string::npos) sawConfigurationSuccessful_ = true;
            // Clearing awaitingOpen_ limits stunnelOpened to one call per start, even if the line
            // is repeated. A missing task is accepted for beginStartWithoutProcessForTesting; a
            // task that has exited is not.
            if (!opened && awaitingOpen_ && sawConfigurationSuccessful_ &&
                line.find(kAcceptingNewConnections) != std::string::npos && (!task_ || task_->isRunning())) {
                opened = true;
                awaitingOpen_ = false;
                if (taskTimeout_) {
                    taskTimeout_->cancel();
                    taskTimeout_.reset();
                }
            }
        }
        delegate = delegate_.lock();
    }
    // Comes after the state changes, so the opening is recorded and the timer cancelled even with
    // no delegate.
    if (!delegate) return;
    // The lines of the read are delivered before stunnelOpened, including those that follow the
    // accepting line in the same read.
    for (const std::string& line : lines) delegate->stunnelGotLine(*this, line);
    QVLog(1, "stunnel reading {} lines", lines.size());
    if (opened) delegate->stunnelOpened(*this);
}

// Blocks the caller until stunnel has exited or the stop wait is over, so it does not suit a
// thread that must stay responsive. A stop before the queued launch has run finds no task and just
// cancels the start.
bool KEZDStunnel::stopStunnelWithError(platform::ErrorPtr* error) {
    std::unique_lock g(lock_);
    if (statusHasEnded(status_.load())) {
        platform::setError(error, kezError(21144, "Internal failure C"));
        return false;
    }
    setStatusLocked(kStatusCancelling);
    ++generation_;  // a pending launch or timer of this start does nothing now
    // From here the read handler drops the old process's output, so its end is not reported by
    // stunnelRead as well; this method calls stunnelClosed itself.
    readGeneration_ = 0;
    awaitingOpen_ = false;
    if (taskTimeout_) {
        taskTimeout_->cancel();
        taskTimeout_.reset();
    }
    platform::TaskPtr task = std::move(task_);
    task_.reset();
    // The wait must run without the lock, or the read handler and the accessors would hang until
    // stunnel has exited.
    g.unlock();

    if (task) {
        QVLog(1, "stunnel stopping {}", task->description());
        task->terminate();
        if (!QVNSTaskAdditions::waitUntilExitWithTimeout(*task, platform::seconds(platform::dur::KEZDStunnelStopWait),
                                                         false, true)) {
            QVLog(8, "stunnel stuck");
        }
    } else {
        QVLog(1, "stunnel stopping {}", "(not launched)");
    }

    auto delegate = this->delegate();
    // A null error marks a requested close. The status still reads cancelling during this call and
    // becomes stopped after it, so a start made from inside the callback is refused.
    if (delegate) delegate->stunnelClosed(*this, nullptr);
    g.lock();
    setStatusLocked(kStatusStopped);
    return true;
}

