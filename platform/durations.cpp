/*
 * Keeps one process-wide time scale and multiplies named durations by it when they are read, so a
 * change affects later reads only.
 */
#include "platform/durations.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/process.hpp"

namespace platform {

namespace {
// A function-local static is initialised on first use, even from another file's static
// initialiser.
std::atomic<double>& scaleCell() {
    static std::atomic<double> scale{1.0};
    return scale;
}
}  // namespace

double timeScale() { return scaleCell().load(); }

double seconds(const NamedDuration& d) { return d.seconds * timeScale(); }

bool loadTimeScaleFromEnvironment() {
    const char* text = std::getenv("TARNWICK_TIME_SCALE");
    if (text == nullptr) return true;
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text, &end);
    // Refuses empty text, trailing characters such as "0.5x", and range errors; NaN fails too.
    bool ok = end != text && *end == '\0' && errno == 0 && std::isfinite(value) && value > 0.0 && value <= 1.0;
    if (!ok) {
        consoleLog(fmt::format("platform: TARNWICK_TIME_SCALE \"{}\" ignored: not a number in (0, 1]", text));
        return false;
    }
    scaleCell().store(value);
    return true;
}

// Nested scopes must end in reverse order to restore correctly.
ScopedTimeScale::ScopedTimeScale(double scale) : previous_(scaleCell().exchange(scale)) {}

ScopedTimeScale::~ScopedTimeScale() { scaleCell().store(previous_); }

}  // namespace platform
