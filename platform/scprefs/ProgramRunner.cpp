/*
 * Runs external programs with captured output, and reads and writes per-device sysctl files below
 * a given root. A run first puts the program through the codesign check, then launches it with a
 * fixed environment; handlers on a serial queue gather both output streams into a shared record
 * while the calling thread waits for the exit and then for both ends of file. The text checks for
 * names, words and addresses also live here, and the sysctl calls depend on the name check to stay
 * inside their root.
 */
#include "platform/scprefs/ProgramRunner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/codesign/Policy.h"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/fs.hpp"
#include "platform/task.hpp"
#include "platform/unique_fd.hpp"

namespace platform::scprefs {

namespace {

// Output larger than this is cut; nothing the applier reads comes near it.
constexpr size_t kMaxOutputBytes = 4 * 1024 * 1024;
// After the child ended, how long its pipes may take to deliver their end of file.
constexpr double kDrainWait = 5.0;

// Shared between the waiting thread and the output handlers, with the mutex guarding text and
// ended. Index 0 is standard output, 1 standard error. The handlers hold it by shared_ptr, so one
// that fires after run has returned still writes to live memory.
struct Collected {
    std::mutex mutex;
    std::condition_variable changed;
    std::string text[2];
    bool ended[2] = {false, false};
};

std::string firstLine(const std::string& text) {
    size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// The device rule serves for keys as well, which limits them to 15 characters: disable_ipv6 has 12
// and passes. It admits no slash and neither dot name, so a name stays a single path component.
bool validSysctlName(const std::string& name) { return isValidDeviceName(name); }

}  // namespace

std::optional<std::string> canonicalIPAddress(std::string_view text, int family) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    unsigned char bytes[16];
    char out[INET6_ADDRSTRLEN];
    if ((family == 0 || family == AF_INET) && ::inet_pton(AF_INET, copy.c_str(), bytes) == 1) {
        if (::inet_ntop(AF_INET, bytes, out, sizeof out) != nullptr) return std::string(out);
    }
    if ((family == 0 || family == AF_INET6) && ::inet_pton(AF_INET6, copy.c_str(), bytes) == 1) {
        if (::inet_ntop(AF_INET6, bytes, out, sizeof out) != nullptr) return std::string(out);
    }
    return std::nullopt;
}

bool isValidDeviceName(std::string_view name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Refuses a leading dash, so the word cannot be taken for an option, and blanks and control
// characters. The loop uses unsigned char because UTF-8 bytes from 0x80 up would be negative in a
// signed char and fail the 0x20 test; this way they pass.
bool isSafeWord(std::string_view word) {
    if (word.empty() || word.front() == '-') return false;
    for (unsigned char c : word) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

SystemProgramRunner::SystemProgramRunner(std::filesystem::path sysctlRoot) : sysctlRoot_(std::move(sysctlRoot)) {}

ProgramResult SystemProgramRunner::run(const std::vector<std::string>& argv, const std::optional<std::string>& input) {
    ProgramResult result;
    if (argv.empty()) {
        result.errorLine = "no program";
        return result;
    }
    ErrorPtr error;
    if (!codesign::checkProgram(argv.front(), &error)) {
        result.errorLine = "refused " + argv.front() + ": " + (error ? error->localizedDescription() : "");
        return result;
    }
    TaskSpec spec;
    spec.executable = argv.front();
    spec.arguments.assign(argv.begin() + 1, argv.end());
    // LC_ALL=C keeps the programs' messages and number formats independent of the machine's
    // locale.
    spec.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin", "LC_ALL=C"};
    // Input that is given but empty still gets a pipe, which is then closed without data.
    spec.standardInput = input ? Stdio::Pipe : Stdio::Null;
    spec.standardOutput = Stdio::Pipe;
    spec.standardError = Stdio::Pipe;
    spec.umask = 022;
    TaskPtr task = Task::launch(std::move(spec), &error);
    if (!task) {
        result.errorLine = "cannot run " + argv.front() + ": " + (error ? error->localizedDescription() : "");
        return result;
    }
    auto collected = std::make_shared<Collected>();
    dispatch::QueuePtr queue = dispatch::serialQueue("platform.scprefs.runner");
    for (int slot = 0; slot < 2; ++slot) {
        task->setOutputHandler(slot == 0 ? Task::Stream::StandardOutput : Task::Stream::StandardError, queue,
                               [collected, slot](std::span<const uint8_t> bytes) {
                                   std::lock_guard lock(collected->mutex);
                                   if (bytes.empty()) {
                                       collected->ended[slot] = true;
                                       collected->changed.notify_all();
                                   } else if (collected->text[slot].size() < kMaxOutputBytes) {
                                       // The size is tested before the append, so the text can
                                       // pass the limit by up to one chunk. Later chunks are
                                       // dropped but still taken in, so the child does not block
                                       // on a full pipe.
                                       collected->text[slot].append(reinterpret_cast<const char*>(bytes.data()),
                                                                    bytes.size());
                                   }
                               });
    }
    if (input) {
        task->writeInput(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input->data()), input->size()));
        // The child sees its end of file only now; a program that reads standard input to the end
        // would otherwise wait until the timeout.
        task->closeInput();
    }
    const bool ended = task->waitUntilExit(seconds(dur::LinuxApplierProgramTimeout));
    if (!ended) {
        task->sendSignal(SIGKILL);
        // This wait has no limit of its own; it relies on SIGKILL, which a program can neither
        // catch nor ignore.
        task->waitUntilExit();
    }
    std::unique_lock lock(collected->mutex);
    // Exit and end of file arrive separately, so output can still be on its way here. The limit
    // covers a grandchild that inherited the pipes and keeps them open; what has arrived by then
    // is used.
    collected->changed.wait_for(lock, std::chrono::duration<double>(kDrainWait),
                                [&] { return collected->ended[0] && collected->ended[1]; });
    result.output = collected->text[0];
    result.errorLine = firstLine(collected->text[1]);
    lock.unlock();
    if (!ended) {
        // Replaces the child's own first error line, and returns before an exit status is
        // recorded.
        result.errorLine = argv.front() + " timed out and was killed";
        return result;
    }
    // An exit with code 3 gives ran true and status 3; no exit status gives ran false and status
    // -1. So ran alone does not mean that the program succeeded.
    result.ran = task->exitStatus().has_value();
    result.status = task->exitStatus().value_or(-1);
    if (!result.ran && result.errorLine.empty()) result.errorLine = argv.front() + " ended by a signal";
    return result;
}

bool SystemProgramRunner::writeSysctl(const std::string& device, const std::string& key, const std::string& value,
                                      std::string* why) {
    auto fail = [&](std::string text) {
        if (why != nullptr) *why = std::move(text);
        return false;
    };
    if (!validSysctlName(device) || !validSysctlName(key)) return fail("invalid sysctl name");
    if (value != "0" && value != "1" && value != "2") return fail("invalid sysctl value");
    // The name checks have to come before this join: operator/ drops the root when its right side
    // is an absolute path.
    const std::filesystem::path path = sysctlRoot_ / device / key;
    // Without O_CREAT a missing device or key fails the open instead of leaving a new file behind.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(path.string() + ": " + std::strerror(errno));
    if (!fs::writeAll(fd.get(), value)) return fail(path.string() + ": " + std::strerror(errno));
    return true;
}

std::optional<std::string> SystemProgramRunner::readSysctl(const std::string& device, const std::string& key) {
    if (!validSysctlName(device) || !validSysctlName(key)) return std::nullopt;
    const std::filesystem::path path = sysctlRoot_ / device / key;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buffer[64];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
    // An empty file counts as unreadable, just like a failed read.
    if (n <= 0) return std::nullopt;
    std::string text(buffer, static_cast<size_t>(n));
    // Cuts the newline that the kernel puts after the value, so "1\n" is returned as "1" and
    // compares equal to what writeSysctl takes.
    return firstLine(text);
}

unsigned SystemProgramRunner::interfaceIndex(const std::string& device) {
    // IF_NAMESIZE counts the terminating null, so a name of 16 characters cannot exist. 0 is also
    // if_nametoindex's answer for an unknown device.
    if (device.empty() || device.size() >= IF_NAMESIZE) return 0;
    return ::if_nametoindex(device.c_str());
}

// The same check that run makes, so a program that run would refuse counts as unavailable.
bool SystemProgramRunner::available(const std::filesystem::path& program) {
    return codesign::checkProgram(program, nullptr);
}

}  // namespace platform::scprefs
