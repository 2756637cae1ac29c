/*
 * Finds out whether OpenGL 4.5 core works by running the program again as a child and reading how
 * it ended. forThisProgram builds the child's arguments, TWKGLProbeInChild starts it through
 * TWKSpawnAndWait, and the child answers from TWKGLProbeChildMain with its exit code. A driver
 * that crashes or hangs thus takes down only the child. The check moves into this process only
 * when no child could be started.
 */
#include "app/TWKGLProbe.hpp"

#include <QtGui/QGuiApplication>
#include <QtGui/QSurfaceFormat>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "globe/render/TWKGlobeRenderer.hpp"
#include "platform/durations.hpp"
#include "platform/task.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/GLFormat.hpp"

TWKChildOutcome TWKSpawnAndWait(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                double limitSeconds) {
    platform::TaskSpec spec;
    spec.executable = program;
    spec.arguments = arguments;
    platform::ErrorPtr error;
    const std::shared_ptr<platform::Task> task = platform::Task::launch(std::move(spec), &error);
    if (!task) return {TWKChildOutcome::Kind::NotStarted, error ? static_cast<int>(error->code) : 0};
    // An infinite, NaN or negative limit is passed on as 0; 2.5 goes through unchanged.
    if (!task->waitUntilExit(std::isfinite(limitSeconds) ? std::max(limitSeconds, 0.0) : 0.0)) {
        // SIGKILL cannot be caught or ignored, so a hung child cannot refuse it; the second wait
        // then collects it.
        task->sendSignal(SIGKILL);
        task->waitUntilExit();
        return {TWKChildOutcome::Kind::TimedOut, 0};
    }
    // Asked before the exit status, because a process ended by a signal has no exit code. The -1
    // below matches neither 0 nor 1, so it counts as not available.
    if (std::optional<int> signal = task->terminationSignal()) return {TWKChildOutcome::Kind::Signalled, *signal};
    return {TWKChildOutcome::Kind::Exited, task->exitStatus().value_or(-1)};
}

std::optional<int> TWKGLProbeChildMain(int argc, char** argv) {
    if (argc < 2 || argv[1] != kTWKGLProbeArgument) return std::nullopt;
    // Set before the application object exists, so that whatever is created afterwards starts from
    // this format.
    QSurfaceFormat::setDefaultFormat(ui::defaultSurfaceFormat());
    // Qt keeps a reference to the count and lowers it when it removes options it knows, such as
    // -platform, so it gets a local that outlives app.
    int count = argc;
    const QGuiApplication app(count, argv);
    return TWKGlobeRenderer::probeSystem() ? 0 : 1;
}

TWKGLProbeOptions TWKGLProbeOptions::forThisProgram() {
    TWKGLProbeOptions options;
    options.arguments = {std::string(kTWKGLProbeArgument)};
    if (qGuiApp != nullptr) {
        // Keeps the child on the platform plugin this process uses; left to choose for itself, it
        // could test a different one.
        options.arguments.push_back("-platform");
        options.arguments.push_back(QGuiApplication::platformName().toStdString());
    }
    // A guard against a driver that hangs, not a pace of the program: not scaled with test time.
    options.limitSeconds = platform::dur::TWKAppGLProbeLimit.seconds;
    options.inProcess = [] { return TWKGlobeRenderer::probeSystem(); };
    return options;
}

bool TWKGLProbeInChild(const TWKGLProbeOptions& options) {
    const TWKChildOutcome outcome = TWKSpawnAndWait(options.program, options.arguments, options.limitSeconds);
    switch (outcome.kind) {
        case TWKChildOutcome::Kind::Exited:
            if (outcome.value == 0) {
                QVLog(2, "OpenGL check: OpenGL 4.5 core is available");
                return true;
            }
            if (outcome.value == 1) {
                QVLog(2, "OpenGL check: OpenGL 4.5 core is not available");
            } else {
                QVLog(4, "OpenGL check ended with exit code {}; taking OpenGL as not available", outcome.value);
            }
            return false;
        case TWKChildOutcome::Kind::Signalled:
            QVLog(4, "OpenGL check ended by signal {} ({}); taking OpenGL as not available", outcome.value,
                  ::strsignal(outcome.value));
            return false;
        case TWKChildOutcome::Kind::TimedOut:
            QVLog(4, "OpenGL check gave no answer within {} s and was stopped; taking OpenGL as not available",
                  options.limitSeconds);
            return false;
        case TWKChildOutcome::Kind::NotStarted:
            // The one outcome that says nothing about OpenGL, so it leaves the switch for the
            // check below.
            break;
    }
    QVLog(4, "OpenGL check could not start {}: {}; checking in this process", options.program.string(),
          std::strerror(outcome.value));
    // Calling an empty std::function would throw, so a missing fallback counts as not supported.
    const bool supported = options.inProcess ? options.inProcess() : false;
    QVLog(2, "OpenGL check in this process: OpenGL 4.5 core is {}", supported ? "available" : "not available");
    return supported;
}
