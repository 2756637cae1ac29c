/*
 * Sets up the process, then passes the arguments without the program name to TWKUninstaller::main,
 * whose result is the exit code. The umask of 077 keeps new files to their owner, and with SIGPIPE
 * ignored a write to a closed pipe fails with an error instead of ending the process.
 */
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/TWKUninstall.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    ::umask(077);
    platform::initProcess("com.dovrekzo.Tarnwick.uninstall");
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return TWKUninstaller::main(arguments);
}
