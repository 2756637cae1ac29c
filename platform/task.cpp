/*
 * Starts child processes, hands their output to handlers on dispatch queues and reports how they
 * end. Task::launch prepares everything before fork, then uses a socket pair to release the child
 * and to learn whether execve worked. One detached thread waits on an epoll set of pidfds and
 * output pipes: a pidfd event leads to reap, which records the status and wakes waiters, and a
 * pipe event leads to readable, which queues one chunk and re-arms the pipe only after its handler
 * returns. A task's mutex guards its state, while the watch table has a mutex of its own.
 */
#include "platform/task.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/process.hpp"

extern char** environ;

namespace platform {

namespace {

// idtype_t value for waitid on a pidfd (Linux 5.4); spelled out for C libraries that lack it.
constexpr idtype_t kIdPidfd = static_cast<idtype_t>(3);

// The most one read takes from a pipe, and so the largest span an output handler gets in one call.
constexpr size_t kChunkBytes = 64 * 1024;

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Resetting to -1 makes a second call harmless; otherwise it could close an unrelated descriptor
// that had since been given the same number.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Moves a descriptor above 0-2 so that the child's dup2 onto 0-2 cannot overwrite it.
bool moveAboveStdio(UniqueFd& fd) {
    if (fd.get() > 2) return true;
    // The kernel picks the lowest free number from 3 up. If the parent runs with stdout closed, a
    // new pipe may land on 1 and would be moved to, say, 5.
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    fd.reset(moved);
    return true;
}

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

dispatch::QueuePtr defaultQueue() {
    // Allocated once and deliberately never destroyed, so threads still running during process
    // exit can go on using it.
    static dispatch::QueuePtr* q = new dispatch::QueuePtr(dispatch::concurrentQueue("platform.task"));
    return *q;
}

// ---- the child side, between fork and execve: async-signal-safe calls only ----

enum ChildStage : int { kStageExec = 0, kStageDirectory = 1, kStageSetup = 2 };

// Holds plain values and borrowed pointers so the child need not allocate memory after fork. The
// pointers refer to strings and arrays owned by launch, which must stay unchanged until fork has
// copied them.
struct ChildPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* directory = nullptr;
    int stdio[3] = {-1, -1, -1};  // source descriptor for 0-2, or -1 to inherit
    int control = -1;             // socket to the parent, above 2
    bool setUmask = false;
    bool newSession = false;
    mode_t umask = 0;
    int fdLimit = 0;  // for the fallback when close_range is missing
};

// Sends stage and errno as one eight-byte message, which launch reads back. _exit skips the exit
// handlers and stdio buffers copied from the parent, which must not run or be flushed twice.
[[noreturn]] void childReport(int control, int stage, int err) {
    int message[2] = {stage, err};
    ssize_t ignored = ::write(control, message, sizeof message);
    (void)ignored;
    ::_exit(127);
}

// Closes an inclusive range, and does nothing when first exceeds last. If the system call fails,
// the loop closes descriptors one by one, stopping at fdLimit so that an upper bound of ~0U does
// not mean billions of calls.
void closeRange(unsigned first, unsigned last, const ChildPlan& plan) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    unsigned limit = static_cast<unsigned>(plan.fdLimit);
    for (unsigned fd = first; fd <= last && fd < limit; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void runChild(const ChildPlan& plan) {
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // Ignored signals stay ignored across execve, so each disposition is put back to its default.
    // This also has to come before the mask is cleared below, or a pending signal could run a
    // handler inherited from the parent.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }

    // Wait until the parent holds the pidfd; end quietly when it gives up.
    char go = 0;
    ssize_t n;
    do {
        n = ::read(plan.control, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(127);

    // dup2 leaves the new descriptor without close-on-exec, so 0-2 survive execve while their
    // sources are closed below. A source of -1 leaves the inherited stream as it is.
    for (int target = 0; target < 3; ++target) {
        if (plan.stdio[target] >= 0 && ::dup2(plan.stdio[target], target) < 0) {
            childReport(plan.control, kStageSetup, errno);
        }
    }
    // Closes everything above 2 except the control socket, still needed for reporting errors. With
    // control at 7 the ranges are 3-6 and 8 upward; with control at 3 the first range is empty.
    unsigned control = static_cast<unsigned>(plan.control);
    closeRange(3, control - 1, plan);
    closeRange(control + 1, ~0U, plan);

    if (plan.newSession && ::setsid() < 0) childReport(plan.control, kStageSetup, errno);
    if (plan.setUmask) ::umask(plan.umask);
    if (plan.directory != nullptr && ::chdir(plan.directory) != 0) {
        childReport(plan.control, kStageDirectory, errno);
    }

    // launch forks with all signals blocked, and the mask survives execve, so without this the new
    // program would start with them blocked.
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
    // Reached only when execve failed, since a successful call does not return.
    childReport(plan.control, kStageExec, errno);
}

// Reaps a child that never became a Task.
void reapNow(pid_t pid, int pidfd) {
    siginfo_t info;
    int rc;
    do {
        std::memset(&info, 0, sizeof info);
        rc = pidfd >= 0 ? ::waitid(kIdPidfd, static_cast<id_t>(pidfd), &info, WEXITED)
                        : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    } while (rc < 0 && errno == EINTR);
}

}  // namespace

// ---- the I/O thread: watches every pidfd and armed output pipe ----

namespace detail {

class TaskIoThread {
public:
    static TaskIoThread& shared() {
        // Never destroyed, because the detached thread uses it for as long as the process lives.
        static TaskIoThread* thread = new TaskIoThread;
        return *thread;
    }

    // Level-triggered watch of a pidfd until the child has been reaped.
    void watchExit(std::shared_ptr<Task> task) {
        int fd = task->pidfd_;
        add(std::move(task), 0, fd, EPOLLIN, false);
    }

    // One-shot watch of an output pipe; the entry keeps the task alive until the pipe fires.
    void armPipe(std::shared_ptr<Task> task, int slot, int fd, bool registered) {
        add(std::move(task), slot, fd, EPOLLIN | EPOLLONESHOT, registered);
    }

    void forget(int fd) { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

private:
    TaskIoThread() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) {
            consoleLog(fmt::format("platform::task: epoll_create1 failed: {}", std::strerror(errno)));
            std::abort();
        }
        std::thread([this] { run(); }).detach();
    }

    void add(std::shared_ptr<Task> task, int slot, int fd, uint32_t events, bool registered) {
        // The key maps an event back to its task and slot: 0 is the exit watch, 1 standard output,
        // 2 standard error. handle recovers the slot as key % 4, so keyFor must keep to that.
        uint64_t key = task->keyFor(slot);
        std::lock_guard guard(mutex_);
        // The entry is stored before epoll can report the descriptor, and the lock is held
        // throughout, so an immediate event still finds its task.
        watches_[key] = std::move(task);
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = key;
        if (::epoll_ctl(epoll_, registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
            consoleLog(fmt::format("platform::task: epoll_ctl failed for descriptor {}: {}", fd,
                                   std::strerror(errno)));
            watches_.erase(key);
        }
    }

    void run() {
        epoll_event events[64];
        for (;;) {
            int n = ::epoll_wait(epoll_, events, 64, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                consoleLog(fmt::format("platform::task: epoll_wait failed: {}", std::strerror(errno)));
                std::abort();
            }
            for (int i = 0; i < n; ++i) handle(events[i].data.u64);
        }
    }

    void handle(uint64_t key) {
        int slot = static_cast<int>(key % 4);
        std::shared_ptr<Task> task;
        {
            std::lock_guard guard(mutex_);
            auto it = watches_.find(key);
            if (it == watches_.end()) return;  // a descriptor already forgotten
            // The copied reference keeps the task alive after the lock is released. The lock must
            // be released first, since readable may arm the pipe again and so come back into add,
            // which takes the same mutex.
            task = it->second;
            // A one-shot pipe entry is spent once it fired.
            if (slot != 0) watches_.erase(it);
        }
        if (slot == 0) {
            if (task->reap()) {
                // A pidfd stays readable once its child has ended, so leaving it registered would
                // wake the thread over and over. Erasing the entry then drops the table's
                // reference to the task.
                forget(task->pidfd_);
                std::lock_guard guard(mutex_);
                watches_.erase(key);
            }
        } else {
            task->readable(slot);
        }
        // The last reference may go here; ~Task takes no lock of this thread's.
    }

    int epoll_ = -1;
    // Guards watches_ only. epoll_ is set before the thread starts and does not change afterwards.
    std::mutex mutex_;
    std::unordered_map<uint64_t, std::shared_ptr<Task>> watches_;
};

}  // namespace detail

namespace {
std::atomic<uint64_t> nextTaskId{1};
}

// ---- launch ----

std::shared_ptr<Task> Task::launch(TaskSpec spec, ErrorPtr* error) {
    const std::string path = spec.executable.string();
    // The child changes directory before execve, so a relative path would be looked up in the new
    // directory rather than the caller's.
    if (path.empty() || !spec.executable.is_absolute()) {
        setError(error, makeError(std::string(kPOSIXErrorDomain), EINVAL,
                                  fmt::format("launch {}: the executable must be an absolute path", path)));
        return nullptr;
    }

    // Everything the child needs is built before fork.
    std::vector<std::string> argStrings;
    argStrings.reserve(spec.arguments.size() + 1);
    argStrings.push_back(spec.argv0 ? *spec.argv0 : path);
    for (auto& a : spec.arguments) argStrings.push_back(std::move(a));
    // The child receives C strings, which end at the first NUL: "a\0b" would silently arrive as
    // "a". Such input is refused instead.
    bool nul = hasNul(path);
    for (const auto& a : argStrings) nul = nul || hasNul(a);
    if (spec.environment) {
        for (const auto& e : *spec.environment) nul = nul || hasNul(e);
    }
    std::string directory = spec.currentDirectory ? spec.currentDirectory->string() : std::string();
    nul = nul || hasNul(directory);
    if (nul) {
        setError(error, makeError(std::string(kPOSIXErrorDomain), EINVAL,
                                  fmt::format("launch {}: an argument holds a NUL byte", path)));
        return nullptr;
    }
    // Pointers are taken only once argStrings is complete, because growing the vector could move
    // the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (spec.environment) {
        for (auto& e : *spec.environment) envp.push_back(e.data());
        // The terminator is added even for an empty list, which gives the child an empty
        // environment. Leaving spec.environment unset passes on the parent's environ instead.
        envp.push_back(nullptr);
    }

    auto fail = [&](int err, std::string_view context) {
        setError(error, posixError(err, fmt::format("launch {}: {}", path, context)));
        return nullptr;
    };

    // Descriptors: the child's ends (closed here after fork) and ours.
    UniqueFd childEnds[3];
    UniqueFd ourEnds[3];
    UniqueFd devNull;
    const Stdio modes[3] = {spec.standardInput, spec.standardOutput, spec.standardError};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Null && devNull.get() < 0) {
            devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
            if (devNull.get() < 0 || !moveAboveStdio(devNull)) return fail(errno, "open /dev/null");
        }
        if (modes[i] == Stdio::Pipe) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno, "pipe");
            // Both ends get an owner at once, so each early return below closes them.
            UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
            if (!moveAboveStdio(readEnd) || !moveAboveStdio(writeEnd)) return fail(errno, "pipe");
            if (i == 0) {
                childEnds[i].reset(readEnd.release());
                ourEnds[i].reset(writeEnd.release());
            } else {
                // Keeps the shared I/O thread from stalling in read. Only our read end is
                // affected; the child's write end still blocks as programs expect, and so does our
                // end of the input pipe.
                if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) return fail(errno, "pipe");
                childEnds[i].reset(writeEnd.release());
                ourEnds[i].reset(readEnd.release());
            }
        }
    }
    int control[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) return fail(errno, "socketpair");
    UniqueFd ourControl(control[0]), childControl(control[1]);
    // The child's end must sit above 2, both to survive the dup2 calls and because runChild closes
    // the descriptors around it starting from 3.
    if (!moveAboveStdio(childControl)) return fail(errno, "socketpair");

    ChildPlan plan;
    plan.path = path.c_str();
    plan.argv = argv.data();
    plan.envp = spec.environment ? envp.data() : environ;
    plan.directory = spec.currentDirectory ? directory.c_str() : nullptr;
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Null) plan.stdio[i] = devNull.get();
        if (modes[i] == Stdio::Pipe) plan.stdio[i] = childEnds[i].get();
    }
    plan.control = childControl.get();
    plan.setUmask = spec.umask.has_value();
    plan.umask = spec.umask.value_or(0);
    plan.newSession = spec.newSession;
    rlimit limit{};
    // The cap of 1048576 also covers an unlimited setting, whose value would not fit an int.
    plan.fdLimit = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (1u << 20)
                       ? static_cast<int>(limit.rlim_cur)
                       : (1 << 20);

    // All signals blocked across fork, so no handler of ours runs in the child.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = ::fork();
    if (pid == 0) runChild(plan);
    int forkErrno = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return fail(forkErrno, "fork");

    // The parent must drop its copies of the child's ends. Holding the control socket would keep
    // the read below from seeing end of file, and holding an output pipe's write end would hide
    // the end of the output.
    childControl.reset();
    devNull.reset();
    for (auto& fd : childEnds) fd.reset();

    UniqueFd pidfd(pidfdOpen(pid));
    if (pidfd.get() < 0) {
        int err = errno;
        ourControl.reset();  // the child reads end of file and exits
        reapNow(pid, -1);
        return fail(err, "pidfd_open");
    }
    const char go = 1;
    ssize_t sent;
    do {
        // MSG_NOSIGNAL turns a write to a child that is already gone into an error instead of a
        // SIGPIPE in this process.
        sent = ::send(ourControl.get(), &go, 1, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);

    // End of file: execve succeeded (the socket is close-on-exec). Otherwise the child reports.
    int report[2] = {0, 0};
    size_t got = 0;
    // The report may arrive in pieces, so reading goes on until all eight bytes are in. Only a
    // complete report counts as a failed launch.
    while (got < sizeof report) {
        ssize_t n = ::read(ourControl.get(), reinterpret_cast<char*>(report) + got, sizeof report - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ourControl.reset();
    if (got == sizeof report) {
        reapNow(pid, pidfd.get());
        switch (report[0]) {
        case kStageDirectory:
            setError(error, posixError(report[1], fmt::format("launch {}: change directory to {}", path, directory)));
            break;
        case kStageSetup:
            setError(error, posixError(report[1], fmt::format("launch {}: set up standard streams", path)));
            break;
        default:
            setError(error, posixError(report[1], fmt::format("launch {}", path)));
            break;
        }
        return nullptr;
    }

    // The raw descriptors pass to the task, which closes them. Watching starts in a separate step
    // because shared_from_this works only once the shared_ptr exists, not inside the constructor.
    auto task = std::make_shared<Task>(PassKey{}, pid, pidfd.release(), spec.executable, ourEnds[0].release(),
                                       ourEnds[1].release(), ourEnds[2].release());
    task->startWatching();
    return task;
}

Task::Task(PassKey, pid_t pid, int pidfd, std::filesystem::path path, int inputFd, int outputFd, int errorFd)
    : id_(nextTaskId.fetch_add(1)), pid_(pid), pidfd_(pidfd), path_(std::move(path)), inputFd_(inputFd) {
    outputs_[0].fd = outputFd;
    outputs_[1].fd = errorFd;
}

// The exit watch holds a reference, so a registered task is not destroyed while its child is
// unreaped, even if the caller lets go. Pipes leave the epoll set before closing, while their
// numbers still refer to them.
Task::~Task() {
    for (auto& out : outputs_) {
        if (out.fd >= 0 && out.registered) detail::TaskIoThread::shared().forget(out.fd);
        closeFd(out.fd);
    }
    closeFd(inputFd_);
    if (pidfd_ >= 0) ::close(pidfd_);
}

void Task::startWatching() { detail::TaskIoThread::shared().watchExit(shared_from_this()); }

// ---- state ----

bool Task::isRunning() const {
    std::lock_guard guard(mutex_);
    // Reports what reap has recorded rather than asking the kernel, so it can stay true for a
    // moment after the child ends.
    return !reaped_;
}

// Empty while the child runs, after death by a signal, and when the status was lost because
// something else reaped the child.
std::optional<int> Task::exitStatus() const {
    std::lock_guard guard(mutex_);
    return exitStatus_;
}

std::optional<int> Task::terminationSignal() const {
    std::lock_guard guard(mutex_);
    return terminationSignal_;
}

std::string Task::description() const { return fmt::format("<Task {} {}>", pid_, path_.string()); }

// ---- signals and waiting ----

bool Task::sendSignal(int signal) {
    // The pidfd stays open as long as this task exists and names this child only; once the child has
    // been reaped the kernel answers ESRCH, never another process that got the same number.
    {
        std::lock_guard guard(mutex_);
        if (reaped_) return false;
    }
    return pidfdSendSignal(pidfd_, signal) == 0;
}

bool Task::terminate() { return sendSignal(SIGTERM); }

bool Task::waitUntilExit(std::optional<double> seconds) {
    std::unique_lock lock(mutex_);
    if (!seconds) {
        exited_.wait(lock, [this] { return reaped_; });
        return true;
    }
    // The limits keep the conversion to clock ticks from overflowing: NaN and -5 become 0, which
    // just checks the state, and infinity becomes 1e8 seconds, about three years.
    double s = std::isnan(*seconds) ? 0.0 : std::clamp(*seconds, 0.0, 1e8);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
    return exited_.wait_until(lock, deadline, [this] { return reaped_; });
}

bool Task::reap() {
    siginfo_t info;
    // With WNOHANG, waitid also returns 0 when nothing has ended. Zeroing info first lets si_pid
    // tell the cases apart.
    std::memset(&info, 0, sizeof info);
    int rc;
    do {
        rc = ::waitid(kIdPidfd, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == 0) return false;  // not ended yet
    if (rc < 0) {
        // ECHILD: reaped outside the layer. The child is gone and its status lost; stop watching.
        consoleLog(fmt::format("platform::task: waitid for pid {} failed: {}", pid_, std::strerror(errno)));
    }

    dispatch::QueuePtr queue;
    std::function<void(Task&)> handler;
    {
        std::lock_guard guard(mutex_);
        reaped_ = true;
        // si_status holds an exit code or a signal number depending on si_code: exit(3) sets
        // exitStatus_ to 3, while death by SIGTERM sets terminationSignal_ to 15.
        if (rc == 0 && info.si_code == CLD_EXITED) {
            exitStatus_ = info.si_status;
        } else if (rc == 0) {
            terminationSignal_ = info.si_status;
        }
        // Taking the handler out under the same lock that sets reaped_ means a handler is either
        // stored in time to be found here, or setTerminationHandler sees reaped_ and queues it
        // itself. It also frees whatever the handler captured once it has run.
        queue = std::move(terminationQueue_);
        handler = std::move(terminationHandler_);
        terminationHandler_ = nullptr;
    }
    exited_.notify_all();
    if (handler) {
        if (!queue) queue = defaultQueue();
        queue->async([self = shared_from_this(), handler = std::move(handler)] { handler(*self); });
    }
    return true;
}

// Before the exit a later call replaces the earlier handler, and an empty one removes it. After
// the exit the handler is queued straight away.
void Task::setTerminationHandler(dispatch::QueuePtr queue, std::function<void(Task&)> handler) {
    if (!queue) queue = defaultQueue();
    {
        std::lock_guard guard(mutex_);
        if (!reaped_) {
            terminationQueue_ = std::move(queue);
            terminationHandler_ = std::move(handler);
            return;
        }
    }
    if (handler) queue->async([self = shared_from_this(), handler = std::move(handler)] { handler(*self); });
}

// ---- output ----

void Task::armLocked(int slot, std::unique_lock<std::mutex>& lock) {
    // Expects the task's mutex to be held and returns with it released, so callers must not touch
    // guarded state afterwards. The first arming adds the pipe to epoll; later ones modify the
    // existing entry, which a one-shot event leaves disabled but registered.
    OutputPipe& out = outputs_[slot - 1];
    out.state = PipeState::Armed;
    bool registered = std::exchange(out.registered, true);
    int fd = out.fd;
    lock.unlock();
    // Only the I/O thread moves an armed pipe on, and only after this call has made it fire-able.
    detail::TaskIoThread::shared().armPipe(shared_from_this(), slot, fd, registered);
}

void Task::setOutputHandler(Stream stream, dispatch::QueuePtr queue,
                            std::function<void(std::span<const uint8_t>)> handler) {
    int slot = stream == Stream::StandardOutput ? 1 : 2;
    std::unique_lock lock(mutex_);
    OutputPipe& out = outputs_[slot - 1];
    if (out.fd < 0 && out.state != PipeState::Closed) return;  // not launched as Pipe
    out.queue = queue ? std::move(queue) : defaultQueue();
    out.handler = std::move(handler);
    // Only an idle pipe needs arming here. One that is armed or has a chunk in flight picks up the
    // new handler by itself, and an empty handler pauses reading at the next event or delivery.
    if (out.state == PipeState::Idle && out.handler) armLocked(slot, lock);
}

void Task::readable(int slot) {
    std::unique_lock lock(mutex_);
    OutputPipe& out = outputs_[slot - 1];
    if (out.state != PipeState::Armed) return;
    if (!out.handler) {
        out.state = PipeState::Idle;  // paused: the data stays in the pipe
        return;
    }
    // Reused for each read on this thread; only the bytes received are copied into the chunk that
    // goes to the queue.
    static thread_local std::vector<uint8_t> buffer(kChunkBytes);
    ssize_t n = ::read(out.fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        armLocked(slot, lock);
        return;
    }
    std::vector<uint8_t> chunk;
    // End of file and a read error both close the pipe, and the handler is told by one last call
    // with an empty span.
    bool end = n <= 0;
    if (end) {
        out.state = PipeState::Closed;
        detail::TaskIoThread::shared().forget(out.fd);
        closeFd(out.fd);
    } else {
        // The pipe stays unarmed until the handler returns, so chunks of a stream keep their order
        // even on a concurrent queue. A slow handler leaves data in the pipe, and a full pipe
        // makes the child wait.
        out.state = PipeState::InFlight;
        chunk.assign(buffer.begin(), buffer.begin() + n);
    }
    dispatch::QueuePtr queue = out.queue;
    auto handler = out.handler;
    lock.unlock();
    queue->async([self = shared_from_this(), slot, end, chunk = std::move(chunk), handler = std::move(handler)] {
        handler(std::span<const uint8_t>(chunk.data(), chunk.size()));
        if (!end) self->chunkDelivered(slot);
    });
}

// Runs on the handler's queue after each chunk except the final empty one. The handler may have
// been removed meanwhile, in which case the pipe goes idle until setOutputHandler arms it again.
void Task::chunkDelivered(int slot) {
    std::unique_lock lock(mutex_);
    OutputPipe& out = outputs_[slot - 1];
    if (out.state != PipeState::InFlight) return;
    if (out.handler) {
        armLocked(slot, lock);
    } else {
        out.state = PipeState::Idle;
    }
}

// ---- input ----

bool Task::writeInput(std::span<const uint8_t> bytes) {
    // Held for the whole loop, so concurrent writes do not mix and closeInput waits for a write in
    // progress. The separate mutex keeps a write blocked on a full pipe from holding up state
    // queries. A false result may follow a partial write.
    std::lock_guard guard(inputMutex_);
    if (inputFd_ < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(inputFd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void Task::closeInput() {
    std::lock_guard guard(inputMutex_);
    // Gives the child end of file on its input once no other copy of the write end is open. Later
    // writes return false, and closing again does nothing.
    closeFd(inputFd_);
}

}  // namespace platform
