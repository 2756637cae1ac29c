#include "platform/process.hpp"

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/dispatch.hpp"
#include "platform/durations.hpp"

namespace platform {

namespace {
std::string& bundleIdentifierCell() {
    static std::string* id = new std::string;
    return *id;
}
}  // namespace

void initProcess(std::string bundleIdentifier) {
    bundleIdentifierCell() = std::move(bundleIdentifier);
    dispatch::detail::recordMainThread();
    std::signal(SIGPIPE, SIG_IGN);
    loadTimeScaleFromEnvironment();
}

const std::string& mainBundleIdentifier() { return bundleIdentifierCell(); }

void consoleLog(std::string_view line) {
    static std::mutex* lock = new std::mutex;
    std::lock_guard guard(*lock);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace platform
