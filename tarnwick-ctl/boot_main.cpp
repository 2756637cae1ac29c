/*
 * Sets up the process, then lets TWKCtlBootMain handle the arguments and give the exit status.
 */
#include <signal.h>
#include <sys/stat.h>

#include "platform/process.hpp"
#include "tarnwick-ctl/TWKCtlBootMain.h"

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    ::umask(022);
    platform::initProcess("com.dovrekzo.tarnwick-ctl-boot");
    return TWKCtlBootMain(argc, argv);
}
