// A small program for the task tests. Options run in order:
//   --echo-args <arg>…          prints every following argument on a line of its own, byte for byte
//   --write <hex>[:<ms>]…       writes each block of bytes to standard output, pausing <ms> after it
//   --exit <n>                  exits with status n
//   --ignore-term               ignores SIGTERM from here on
//   --sleep <s>                 sleeps s seconds
//   --list-fds                  prints the open descriptors, one a line
//   --print-umask               prints the umask in octal ("077")
//   --print-env <NAME>          prints the variable's value; when unset prints nothing and ends with 1
//   --cat-stdin                 copies standard input to standard output until its end
//   --make-zombie               forks a child that exits unreaped, prints its pid, sleeps until killed
// Without --exit the program ends with 0 (1 after an unset --print-env).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

void writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            std::exit(3);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

[[noreturn]] void usage(const char* what) {
    std::fprintf(stderr, "task_child: %s\n", what);
    std::exit(2);
}

void sleepSeconds(double seconds) {
    if (!(seconds > 0)) return;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "<hex>[:<ms>]"
void writeBlock(std::string_view arg) {
    std::string_view hex = arg;
    double pauseMs = 0;
    if (size_t colon = arg.find(':'); colon != std::string_view::npos) {
        hex = arg.substr(0, colon);
        std::string ms(arg.substr(colon + 1));
        char* end = nullptr;
        pauseMs = std::strtod(ms.c_str(), &end);
        if (ms.empty() || *end != '\0') usage("bad pause in --write");
    }
    if (hex.size() % 2 != 0) usage("odd hex length in --write");
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) usage("bad hex in --write");
        bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    writeAll(bytes);
    sleepSeconds(pauseMs / 1000.0);
}

void listFds() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) usage("cannot open /proc/self/fd");
    std::vector<int> fds;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    std::string out;
    for (int fd : fds) out += std::to_string(fd) + "\n";
    writeAll(out);
}

void makeZombie() {
    pid_t pid = ::fork();
    if (pid < 0) usage("fork failed");
    if (pid == 0) ::_exit(0);
    // Wait until it has exited, without reaping it.
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    writeAll(std::to_string(pid) + "\n");
    for (;;) ::pause();
}

bool isOption(const char* arg) { return std::strncmp(arg, "--", 2) == 0; }

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view opt = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage("missing value");
            return argv[++i];
        };
        if (opt == "--echo-args") {
            std::string out;
            for (++i; i < argc; ++i) out.append(argv[i]).push_back('\n');
            writeAll(out);
        } else if (opt == "--write") {
            while (i + 1 < argc && !isOption(argv[i + 1])) writeBlock(argv[++i]);
        } else if (opt == "--exit") {
            return std::atoi(value());
        } else if (opt == "--ignore-term") {
            ::signal(SIGTERM, SIG_IGN);
        } else if (opt == "--sleep") {
            sleepSeconds(std::strtod(value(), nullptr));
        } else if (opt == "--list-fds") {
            listFds();
        } else if (opt == "--print-umask") {
            mode_t mask = ::umask(0);
            ::umask(mask);
            char text[16];
            std::snprintf(text, sizeof text, "%03o\n", static_cast<unsigned>(mask));
            writeAll(text);
        } else if (opt == "--print-env") {
            const char* v = std::getenv(value());
            if (v == nullptr) {
                status = 1;
            } else {
                writeAll(std::string(v) + "\n");
            }
        } else if (opt == "--cat-stdin") {
            char buffer[4096];
            for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) != 0;) {
                if (n < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                writeAll(std::string(buffer, static_cast<size_t>(n)));
            }
        } else if (opt == "--make-zombie") {
            makeZombie();
        } else {
            usage("unknown option");
        }
    }
    return status;
}
