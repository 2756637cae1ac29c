#include <fmt/format.h>

#include <cstdio>

#include "platform/dispatch.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

int main() {
    platform::initProcess("com.dovrekzo.tarnwick-ctl");
    fmt::print(stderr, "tarnwick-ctl: running with system root {}\n", platform::paths::systemRoot().string());
    std::fflush(stderr);
    platform::dispatch::runMain();
    return 0;
}
