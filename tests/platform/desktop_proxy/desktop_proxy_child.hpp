/*
 * Gives tests a fresh process for each step. runChild spawns the program, drains its output
 * through a pipe until end of file and then collects its exit status; standard error is not
 * captured. A child inherits no variables by itself, so callers usually extend the map from
 * baseChildEnvironment.
 */
#pragma once

// Runs a program with exactly the given environment and collects its standard output.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace twk::test {

struct ChildResult {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string output;
};

inline ChildResult runChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
    // Holds pointers into envStrings, so that vector must be complete before this loop and outlive
    // the spawn.
    std::vector<char*> envp;
    for (std::string& entry : envStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& arg : args) argp.push_back(arg.data());
    argp.push_back(nullptr);

    ChildResult result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate loses the close-on-exec flag, so the child keeps descriptor 1 and nothing else
    // of the pipe.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = -1;
    // Does no PATH search: the first argument must be a path to the program.
    const int rc = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        result.output = "spawn failed";
        return result;
    }
    char buffer[4096];
    // Reading comes before waitpid, since a child blocked on a full pipe would never exit.
    while (true) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The sanitizer settings and PATH of this process, for a child's environment.
inline std::map<std::string, std::string> baseChildEnvironment() {
    std::map<std::string, std::string> env;
    for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ", "HOME"}) {
        if (const char* value = std::getenv(name)) env[name] = value;
    }
    return env;
}

}  // namespace twk::test
