#pragma once

// The launch's OpenGL check, made in a short-lived child process of the program itself, so that the
// OpenGL driver's libraries are only mapped into the program once a globe is shown.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How a child run ended.
struct TWKChildOutcome {
    enum class Kind { Exited, Signalled, TimedOut, NotStarted };
    Kind kind = Kind::NotStarted;
    // The exit code (Exited), the signal (Signalled) or the errno (NotStarted).
    int value = 0;
};

// Starts program with the arguments (argv[0] is the program) in this process's environment, with
// standard input from /dev/null, no descriptor beyond the standard three, default signal dispositions and
// an empty signal mask, and waits for it at most limitSeconds. A child still running at the limit is
// killed and reaped. Any thread; the child is never left behind.
TWKChildOutcome TWKSpawnAndWait(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                double limitSeconds);

// The private first argument that makes the program answer the OpenGL question and nothing else.
inline constexpr std::string_view kTWKGLProbeArgument{"--opengl-probe-child"};

// Called first thing in the program's main. With the probe argument as argv[1]: makes a
// QGuiApplication from the remaining arguments, tries an OpenGL 4.5 core context and returns the exit
// code (0 supported, 1 not). Otherwise none, and nothing happened.
std::optional<int> TWKGLProbeChildMain(int argc, char** argv);

struct TWKGLProbeOptions {
    std::filesystem::path program = "/proc/self/exe";
    // After argv[0]; the probe argument first.
    std::vector<std::string> arguments;
    double limitSeconds = 10;
    // The check made in this process when no child can be started.
    std::function<bool()> inProcess;

    // This program as the child, on the running application's platform, limited by
    // dur::TWKAppGLProbeLimit; the renderer's own check as the fallback.
    static TWKGLProbeOptions forThisProgram();
};

// Runs the child and turns its end into the answer: exit 0 is supported, anything else is not (with a
// Warning unless it was the plain exit 1); a child that cannot be started leaves the answer to
// inProcess. Logs what it decided.
bool TWKGLProbeInChild(const TWKGLProbeOptions& options);
