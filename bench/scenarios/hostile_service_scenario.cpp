// account-probe against a hostile service double: an endless body and a deflate bomb. Figures: the
// probe's peak resident size and wall time for each, and for a plain ping to compare with.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ServiceDouble.hpp"
#include "bench/bench_support.hpp"

namespace {

// Starts one service double and runs account-probe against it as a child process once per case: a
// plain ping first, then two runs with a fault set on the ping endpoint. probe() does one whole
// run: it builds the child's environment and arguments, forks, waits, and turns the kernel's usage
// record into an Outcome. main clears the old faults and adds the case's own before it calls
// probe, and that order decides what the run meets.
extern "C" char** environ;

struct Outcome {
    bool ran = false;
    int status = -1;
    double peakRssMiB = 0;
    double seconds = 0;
};

// Runs `account-probe ping` against the double; its output goes to /dev/null.
Outcome probe(const twk::service::ServiceDouble& service) {
    // Inherited service settings are dropped before the double's are added, so a
    // TARNWICK_SERVICE_URL from the caller's shell cannot stand beside the new one.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("TARNWICK_SERVICE_") || entry.starts_with("TARNWICK_KEZ_SERVICE_URL=")) continue;
        env.emplace_back(entry);
    }
    env.push_back("TARNWICK_SERVICE_URL=" + service.url());
    env.push_back("TARNWICK_SERVICE_CA_FILE=" + service.caFile());
    // These pointers lead into the strings held by env, so env must not change from here until
    // execve.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = ACCOUNT_PROBE_PROGRAM;
    std::string command = "ping";
    char* argv[] = {program.data(), command.data(), nullptr};

    Outcome outcome;
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return outcome;
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    struct rusage usage {};
    int status = 0;
    if (::wait4(pid, &status, 0, &usage) != pid) return outcome;
    outcome.ran = true;
    // A normal exit gives its own code and a signal gives 128 plus its number, so SIGKILL (9)
    // reads as 137. A failed execve shows up as 127 with ran still true.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.peakRssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return outcome;
}

}  // namespace

int main() {
    twk::bench::printLinesAtOnce();
    twk::service::ServiceDouble service;
    twk::service::Options options;
    std::string error;
    if (!service.start(options, &error)) {
        for (std::string_view name : {"probe_ping_rss", "probe_endless_body_rss", "probe_deflate_bomb_rss"}) {
            twk::bench::recordSkipped(name, "the service double did not start: " + error);
        }
        return 0;
    }

    struct Case {
        std::string_view name;
        void (*fault)(twk::service::Fault&);
    };
    // Each name gets "_rss" and "_time" added below, and the skip list above must keep the same
    // "_rss" names. The size_t in the last case matters: 6 << 30 is 6442450944, too large for a
    // 32-bit int.
    const Case cases[] = {
        {"probe_ping", nullptr},
        {"probe_endless_body", [](twk::service::Fault& f) { f.endless = true; }},
        // 6 GiB of zeros, a few MiB on the wire.
        {"probe_deflate_bomb", [](twk::service::Fault& f) { f.deflateBombBytes = size_t{6} << 30; }},
    };
    for (const Case& c : cases) {
        service.clearFaults();
        if (c.fault != nullptr) {
            twk::service::Fault fault;
            fault.endpoint = "ping";
            fault.count = 0;
            c.fault(fault);
            service.addFault(fault);
        }
        const Outcome outcome = probe(service);
        if (!outcome.ran) {
            twk::bench::recordSkipped(std::string(c.name) + "_rss", "account-probe did not run");
            continue;
        }
        std::printf("%s: account-probe exit %d\n", std::string(c.name).c_str(), outcome.status);
        twk::bench::recordFigure(std::string(c.name) + "_rss", outcome.peakRssMiB, "MiB");
        twk::bench::recordFigure(std::string(c.name) + "_time", outcome.seconds, "s");
    }
    service.clearFaults();
    service.stop();
    return 0;
}
