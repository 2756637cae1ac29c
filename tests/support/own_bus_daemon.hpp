#pragma once

// A session bus daemon of the test's own at a fixed socket path, which a test can kill and start
// again at the same address.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <system_error>

namespace twk::test {

class OwnBusDaemon {
public:
    explicit OwnBusDaemon(std::filesystem::path socket) : socket_(std::move(socket)) {}
    ~OwnBusDaemon() { kill(); }
    std::string address() const { return "unix:path=" + socket_.string(); }
    bool start() {
        std::error_code ec;
        std::filesystem::remove(socket_, ec);
        // Made before the fork: the child of a threaded program only calls exec.
        const std::string addressArg = "--address=" + address();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", addressArg.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid_ < 0) return false;
        for (int i = 0; i < 2000; ++i) {
            if (std::filesystem::exists(socket_, ec)) return true;
            ::usleep(5000);
        }
        return false;
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    std::filesystem::path socket_;
    pid_t pid_ = -1;
};

}  // namespace twk::test
