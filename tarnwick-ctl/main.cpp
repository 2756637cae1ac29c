#include <signal.h>
#include <sys/stat.h>

#include "platform/process.hpp"
#include "tarnwick-ctl/TWKCtlHelperMain.h"

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    ::umask(022);
    platform::initProcess("com.dovrekzo.tarnwick-ctl");
    return TWKCtlHelperMain(argc, argv);
}
