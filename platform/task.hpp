#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/error.hpp"

namespace platform {

enum class Stdio { Inherit, Null, Pipe };

// What to run. The executable is an absolute path (no PATH search); the arguments go to execve as
// they are, never through a shell.
struct TaskSpec {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    std::optional<std::string> argv0;                      // argv[0]; the executable path when absent
    std::optional<std::vector<std::string>> environment;   // "NAME=value" entries; replaces the parent's
    std::optional<std::filesystem::path> currentDirectory;
    Stdio standardInput = Stdio::Null, standardOutput = Stdio::Inherit, standardError = Stdio::Inherit;
    std::optional<mode_t> umask;
    bool newSession = false;  // the child leads a new session (setsid), away from our terminal and group
};

namespace detail {
class TaskIoThread;
}

// A child process. The child starts with default signal dispositions, an empty signal mask, only
// descriptors 0-2 open and the requested umask. The layer's I/O thread reaps it through its pidfd as
// soon as it ends.
//
// A running task keeps itself alive: the layer holds it until the child has been reaped, and an
// output stream with a handler holds it until its end of file has been delivered, so handlers run
// even when the caller has dropped its pointer.
class Task : public std::enable_shared_from_this<Task> {
    struct PassKey {};

public:
    enum class Stream { StandardOutput, StandardError };

    // Null on failure (relative executable, missing file, not executable, bad folder) with a
    // NSPOSIXErrorDomain error carrying the errno the set-up or execve met.
    static std::shared_ptr<Task> launch(TaskSpec spec, ErrorPtr* error);

    Task(PassKey, pid_t pid, int pidfd, std::filesystem::path path, int inputFd, int outputFd, int errorFd);
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    pid_t processIdentifier() const { return pid_; }
    bool isRunning() const;                     // false once reaped
    std::optional<int> exitStatus() const;      // set when the child exited
    std::optional<int> terminationSignal() const;  // set when a signal ended the child
    const std::filesystem::path& launchPath() const { return path_; }
    std::string description() const;            // "<Task <pid> <path>>"

    // Through the pidfd; false once the child has been reaped (or on ESRCH).
    bool sendSignal(int signal);
    bool terminate();  // SIGTERM

    // True when the child ended (and was reaped) within the time; no time waits for ever.
    bool waitUntilExit(std::optional<double> seconds = std::nullopt);

    // Called once, on the queue, after the child has been reaped; set after that, called at once (async).
    void setTerminationHandler(dispatch::QueuePtr queue, std::function<void(Task&)> handler);

    // For a stream launched as Pipe: chunks in order, one at a time, end of file as one empty chunk.
    // Data waits in the pipe until a handler is set. An empty handler pauses reading.
    void setOutputHandler(Stream stream, dispatch::QueuePtr queue,
                          std::function<void(std::span<const uint8_t>)> handler);

    // For an input launched as Pipe. writeInput blocks until the pipe took every byte; false when the
    // input is closed, not a pipe, or the child no longer reads it.
    bool writeInput(std::span<const uint8_t> bytes);
    void closeInput();

private:
    friend class detail::TaskIoThread;

    enum class PipeState { Idle, Armed, InFlight, Closed };
    struct OutputPipe {
        int fd = -1;
        bool registered = false;  // known to the I/O thread's epoll set
        PipeState state = PipeState::Idle;
        dispatch::QueuePtr queue;
        std::function<void(std::span<const uint8_t>)> handler;
    };

    uint64_t keyFor(int slot) const { return id_ * 4 + static_cast<uint64_t>(slot); }
    void startWatching();
    bool reap();                     // I/O thread: true once reaped
    void readable(int slot);         // I/O thread: the pipe of slot fired
    void chunkDelivered(int slot);   // after a handler returned
    void armLocked(int slot, std::unique_lock<std::mutex>& lock);

    const uint64_t id_;
    const pid_t pid_;
    const int pidfd_;
    const std::filesystem::path path_;

    mutable std::mutex mutex_;
    std::condition_variable exited_;
    bool reaped_ = false;
    std::optional<int> exitStatus_;
    std::optional<int> terminationSignal_;
    dispatch::QueuePtr terminationQueue_;
    std::function<void(Task&)> terminationHandler_;
    OutputPipe outputs_[2];

    std::mutex inputMutex_;
    int inputFd_;
};

using TaskPtr = std::shared_ptr<Task>;

}  // namespace platform
