// The release program idle with the full console shown: its resident size, threads and wake-ups over
// 30 s, and then, in a second run with the globe shown at rest, its resident size and processor use.
// `tarnwick` runs under a private Xvfb (tests/support/ui/with-xvfb.sh) and a private session bus
// (dbus-run-session), against the scripted helper and the service double in this process, with an
// account made through account-probe, the onboarding done, the console in view mode 1 and a direct
// connection. Where a goal is missed, standard error shows where the memory (resident size by mapping,
// and the largest unnamed mappings: the heap, anonymous blocks) and the wake-ups (switches by thread)
// go; the run without a globe also says when the OpenGL driver is mapped all the same. One argument,
// "plain" or "globe", runs that run alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "FakeHelper.hpp"
#include "ServiceDouble.hpp"
#include "bench/bench_support.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFigures[] = {"app_idle_rss", "app_idle_wakeups", "app_idle_threads",
                                         "app_idle_rss_globe", "app_idle_globe_cpu"};
constexpr double kRssGoalMiB = 80;
constexpr double kGlobeRssGoalMiB = 120;
constexpr long kWakeupGoal = 30;
constexpr int kWindowSeconds = 30;
constexpr int kSettleSeconds = 10;  // after the console is in view: the first layout, the helper's replies, the first public-IP check
constexpr int kGlobeSettleSeconds = 20;

void skipAll(std::string_view reason) {
    for (std::string_view name : kFigures) twk::bench::recordSkipped(name, reason);
}

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool waitFor(const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// The status file's "<key>:" value (its leading number), or none.
std::optional<long> statusValue(const fs::path& statusFile, std::string_view key) {
    std::istringstream in(readText(statusFile));
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
        }
    }
    return std::nullopt;
}

// Voluntary plus involuntary switches of each thread, by thread id, with its name.
struct ThreadSwitches {
    std::string name;
    long switches = 0;
};
std::map<std::string, ThreadSwitches> switchesByThread(pid_t pid) {
    std::map<std::string, ThreadSwitches> threads;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        const fs::path status = entry.path() / "status";
        ThreadSwitches t;
        t.name = readText(entry.path() / "comm");
        if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
        t.switches = statusValue(status, "voluntary_ctxt_switches").value_or(0) +
                     statusValue(status, "nonvoluntary_ctxt_switches").value_or(0);
        threads[entry.path().filename().string()] = t;
    }
    return threads;
}

// Resident KiB by mapped file ("[anon]" for anonymous memory, the heap and stacks by their names).
void printResidentByMapping(pid_t pid) {
    std::istringstream in(readText(fmt::format("/proc/{}/smaps", pid)));
    std::map<std::string, long> byName;
    std::vector<std::pair<long, std::string>> single;  // each unnamed mapping alone: what the heap and anon hold
    std::string line, current = "[anon]", header;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
            line.find(':') > line.find(' ')) {
            // "start-end perms offset dev inode   path"
            std::istringstream fields(line);
            std::string range, perms, offset, dev, inode, path;
            fields >> range >> perms >> offset >> dev >> inode;
            std::getline(fields, path);
            path.erase(0, path.find_first_not_of(' '));
            current = path.empty() ? "[anon]" : path;
            header = range + " " + perms + " " + current;
        } else if (line.starts_with("Rss:")) {
            const long kib = std::strtol(line.c_str() + 4, nullptr, 10);
            byName[current] += kib;
            if (current.front() == '[') single.emplace_back(kib, header);
        }
    }
    std::vector<std::pair<long, std::string>> rows;
    long total = 0;
    for (const auto& [name, kib] : byName) {
        rows.emplace_back(kib, name);
        total += kib;
    }
    std::sort(rows.rbegin(), rows.rend());
    std::fprintf(stderr, "app_idle_scenario: resident size by mapping (KiB, %ld in all):\n", total);
    for (size_t i = 0; i < rows.size() && i < 25; ++i) {
        std::fprintf(stderr, "  %8ld  %s\n", rows[i].first, rows[i].second.c_str());
    }
    std::sort(single.rbegin(), single.rend());
    std::fprintf(stderr, "app_idle_scenario: the largest unnamed mappings (KiB resident):\n");
    for (size_t i = 0; i < single.size() && i < 12; ++i) {
        std::fprintf(stderr, "  %8ld  %s\n", single[i].first, single[i].second.c_str());
    }
}

// The window's switches by thread. The threads are read every 100 ms, so a thread that starts and ends
// inside the window counts too (from 0: it was born in the window), unless it lived less than that.
struct WindowSwitches {
    std::map<std::string, ThreadSwitches> first, last;
    size_t threadsAtEnd = 0;

    void sample(const std::map<std::string, ThreadSwitches>& now, bool atStart) {
        for (const auto& [id, t] : now) {
            if (!first.contains(id)) first[id] = atStart ? t : ThreadSwitches{t.name, 0};
            last[id] = t;
        }
        threadsAtEnd = now.size();
    }
    long delta(const std::string& id) const { return last.at(id).switches - first.at(id).switches; }
    long total() const {
        long sum = 0;
        for (const auto& [id, t] : last) sum += delta(id);
        return sum;
    }
    void print(const std::map<std::string, ThreadSwitches>& end) const {
        std::fprintf(stderr, "app_idle_scenario: switches by thread over the window:\n");
        for (const auto& [id, t] : last) {
            std::fprintf(stderr, "  %6ld  %s (%s)%s\n", delta(id), t.name.c_str(), id.c_str(),
                         end.contains(id) ? "" : " ended");
        }
    }
};

// In a forked child: becomes the program with exactly this environment.
[[noreturn]] void execWith(std::vector<std::string> argv, std::vector<std::string> env) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
}

// Runs a program with the given environment and waits for it; its exit status, -1 when it did not run.
int runAndWait(std::vector<std::string> argv, std::vector<std::string> env) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        execWith(std::move(argv), std::move(env));
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts a program in a session of its own, its output into the file.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& output) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
        }
        execWith(std::move(argv), std::move(env));
    }
    return pid;
}

bool endChild(pid_t child, pid_t program) {
    if (program > 0) ::kill(program, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300; ++i) {
        if (::waitpid(child, &status, WNOHANG) == child) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(-child, SIGKILL);
    ::waitpid(child, &status, 0);
    return false;
}

// Processor time (user and system) the process has used so far, in seconds.
std::optional<double> processorSeconds(pid_t pid) {
    const std::string stat = readText(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    if (!fields) return std::nullopt;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int measure(const fs::path& root, bool globe) {
    const fs::path source = TWK_SOURCE_DIR;
    const fs::path home = root / "home";
    for (const char* name : {"config", "data", "state", "cache", "runtime"}) {
        fs::create_directories(home / name);
        ::chmod((home / name).c_str(), 0700);
    }

    twk::test::FakeHelper helper(root / "ctl.sock");
    std::string why;
    if (!helper.start(&why)) {
        std::fprintf(stderr, "app_idle_scenario: the scripted helper did not start: %s\n", why.c_str());
        return 1;
    }
    twk::service::ServiceDouble service;
    if (!service.start(twk::service::Options{}, &why)) {
        std::fprintf(stderr, "app_idle_scenario: the service double did not start: %s\n", why.c_str());
        return 1;
    }

    std::vector<std::string> env{
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + home.string(),
        "LANG=C.UTF-8",
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_STATE_HOME=" + (home / "state").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
        "TARNWICK_RESOURCES=" + (source / "resources").string(),
        "TARNWICK_SERVICE_URL=" + service.url(),
        "TARNWICK_SERVICE_CA_FILE=" + service.caFile(),
    };

    // The account: made on the double, then fetched and stored by account-probe.
    const std::string code = service.createAccount("idle@tarnwick.test")["regcode"];
    if (int rc = runAndWait({ACCOUNT_PROBE_PROGRAM, "update", code}, env); rc != 0) {
        std::fprintf(stderr, "app_idle_scenario: account-probe update ended with %d\n", rc);
        return 1;
    }
    // Onboarding done, the full console in view mode 1, the globe as the run asks.
    const fs::path defaults = home / "config/Dovrek/com.dovrekzo.Tarnwick.json";
    fs::create_directories(defaults.parent_path());
    {
        std::ofstream out(defaults);
        out << R"({"kTWKStateOnboardingState": 2, "kTWKPrefsConsoleMode": "regular", )"
               R"("kTWKPrefsKeyConsoleViewMode": 1, "kTWKPrefsKeyConsoleShowGlobe": )"
            << (globe ? "true" : "false") << "}\n";
    }
    ::chmod(defaults.c_str(), 0600);

    env.push_back("QT_QPA_PLATFORM=xcb");
    env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
    env.push_back("TARNWICK_HELPER_INSTALL=never");
    env.push_back("TARNWICK_HELPER_SOCKET=" + helper.socketPath().string());
    // with-xvfb.sh → dbus-run-session → sh, which records the display and its own pid, then becomes the program.
    const fs::path marks = root / "program";
    const pid_t child = spawn(
        {(source / "tests/support/ui/with-xvfb.sh").string(), "/usr/bin/dbus-run-session", "--", "/bin/sh", "-c",
         R"(printf '%s\n' "$DISPLAY" >"$0.display.new" && mv "$0.display.new" "$0.display" && echo $$ >"$0.pid.new" && mv "$0.pid.new" "$0.pid" && exec "$1")",
         marks.string(), TWK_TARNWICK_PROGRAM},
        env, root / "output.txt");
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    const fs::path pidFile = marks.string() + ".pid", displayFile = marks.string() + ".display";
    const fs::path log = home / "state/Dovrek/Tarnwick/Logs/Tarnwick.log";
    pid_t program = -1;
    auto describe = [&] {
        return fmt::format("--- output ---\n{}--- log ---\n{}", readText(root / "output.txt"), readText(log));
    };
    if (!waitFor([&] { return fs::exists(pidFile) && fs::exists(displayFile); }, 60)) {
        std::fprintf(stderr, "app_idle_scenario: the program did not start\n%s", describe().c_str());
        endChild(child, -1);
        return 1;
    }
    program = static_cast<pid_t>(std::strtol(readText(pidFile).c_str(), nullptr, 10));
    std::string display = readText(displayFile);
    while (!display.empty() && display.back() == '\n') display.pop_back();

    // Started when the helper's first answers arrived and the console's window is in view.
    auto output = [](const std::string& command) {
        std::string text;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
            ::pclose(pipe);
        }
        return text;
    };
    auto consoleInView = [&] {
        // The program's top-level windows named "Tarnwick" (its class "tarnwick"); one of them viewable.
        std::istringstream tree(output(fmt::format("xwininfo -display '{}' -root -children 2>/dev/null", display)));
        std::string line;
        while (std::getline(tree, line)) {
            if (line.find("\"Tarnwick\": (\"tarnwick\"") == std::string::npos) continue;
            std::istringstream fields(line);
            std::string id;
            fields >> id;
            if (output(fmt::format("xwininfo -display '{}' -id {} 2>/dev/null", display, id)).find("IsViewable") !=
                std::string::npos) {
                return true;
            }
        }
        return false;
    };
    if (!waitFor([&] { return readText(log).find("Kill switch disable completed") != std::string::npos; }, 60) ||
        !waitFor(consoleInView, 30)) {
        std::fprintf(stderr, "app_idle_scenario: the console did not come into view\n%s", describe().c_str());
        std::system(fmt::format("xwininfo -display '{}' -root -tree >&2", display).c_str());
        endChild(child, program);
        return 1;
    }
    // The globe's opening animations (pins popping in, the camera's flight) end before the window.
    std::this_thread::sleep_for(std::chrono::seconds(globe ? kGlobeSettleSeconds : kSettleSeconds));

    WindowSwitches window;
    const std::optional<double> cpuBefore = processorSeconds(program);
    const auto windowStart = std::chrono::steady_clock::now();
    window.sample(switchesByThread(program), true);
    const auto windowEnd = std::chrono::steady_clock::now() + std::chrono::seconds(kWindowSeconds);
    while (std::chrono::steady_clock::now() < windowEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        window.sample(switchesByThread(program), false);
    }
    const auto after = switchesByThread(program);
    window.sample(after, false);
    const std::optional<double> cpuAfter = processorSeconds(program);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - windowStart).count();
    const auto rssKiB = statusValue(fmt::format("/proc/{}/status", program), "VmRSS");
    int status = 0;
    if (!rssKiB || after.empty() || ::kill(program, 0) != 0) {
        std::fprintf(stderr, "app_idle_scenario: the program ended during the window\n%s", describe().c_str());
        status = 1;
    } else if (globe) {
        const double rssMiB = static_cast<double>(*rssKiB) / 1024.0;
        twk::bench::recordFigure("app_idle_rss_globe", rssMiB, "MiB");
        if (cpuBefore && cpuAfter) {
            twk::bench::recordFigure("app_idle_globe_cpu", (*cpuAfter - *cpuBefore) / wall * 100.0, "%");
        } else {
            twk::bench::recordSkipped("app_idle_globe_cpu", "cannot read the program's processor time");
        }
        if (rssMiB > kGlobeRssGoalMiB) printResidentByMapping(program);
    } else {
        const double rssMiB = static_cast<double>(*rssKiB) / 1024.0;
        const long wakeups = window.total();
        twk::bench::recordFigure("app_idle_rss", rssMiB, "MiB");
        twk::bench::recordFigure("app_idle_wakeups", static_cast<double>(wakeups), "count");
        twk::bench::recordFigure("app_idle_threads", static_cast<double>(after.size()), "count");
        if (rssMiB > kRssGoalMiB) printResidentByMapping(program);
        if (wakeups > kWakeupGoal) window.print(after);
        // Without a globe the program has no reason to hold the OpenGL driver.
        const std::string maps = readText(fmt::format("/proc/{}/maps", program));
        for (const char* driver : {"libLLVM", "swrast_dri", "libGLX_mesa"}) {
            if (maps.find(driver) != std::string::npos) {
                std::fprintf(stderr, "app_idle_scenario: %s is mapped though no globe is shown\n", driver);
            }
        }
    }
    if (!endChild(child, program)) std::fprintf(stderr, "app_idle_scenario: the program did not end on SIGTERM\n");
    helper.stopListening();
    service.stop();
    return status;
}

}  // namespace

// No argument runs both; "plain" or "globe" runs that one alone (its figures only).
int main(int argc, char** argv) {
    const std::string_view only = argc > 1 ? argv[1] : "";
    if (argc > 2 || (!only.empty() && only != "plain" && only != "globe")) {
        std::fprintf(stderr, "usage: app_idle_scenario [plain|globe]\n");
        return 64;
    }
    ::signal(SIGPIPE, SIG_IGN);
    twk::bench::printLinesAtOnce();
    for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/dbus-run-session", "/usr/bin/xwininfo"}) {
        if (::access(program, X_OK) != 0) {
            skipAll(fmt::format("needs {}", program));
            return 0;
        }
    }
    char templ[] = "/tmp/twk-bench-app-idle-XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = templ;
    int status = 0;
    for (const bool globe : {false, true}) {
        if (!only.empty() && (only == "globe") != globe) continue;
        const fs::path run = root / (globe ? "globe" : "plain");
        fs::create_directories(run);
        status = std::max(status, measure(run, globe));
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
