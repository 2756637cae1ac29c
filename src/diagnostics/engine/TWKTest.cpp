/*
 * Moves a test through its statuses and tells observers about each move. A change takes
 * transitionMutex_, checks the current status, sends the before notices, stores status and dates
 * in exchangeStatus() under mutex_, then sends the after notices. Observers run with mutex_ free,
 * so they can read the test, and the recursive transitionMutex_ lets them change it from the same
 * thread. Where both locks are needed, transitionMutex_ comes first.
 */
#include "diagnostics/engine/TWKTest.hpp"

#include <fmt/format.h>

#include <any>
#include <string_view>

namespace {

// Ended statuses reach the default, so no move leaves them. New to succeeded (0 to 3) is refused
// because a test must execute first. Queued to queued passes here, but setStatusQueued() insists
// on new.
bool allowed(TWKTestStatus from, TWKTestStatus to) {
    switch (from) {
    case kTWKTestStatusNew:
    case kTWKTestStatusQueued:
        return to == kTWKTestStatusQueued || to == kTWKTestStatusExecuting || to == kTWKTestStatusCancelled;
    case kTWKTestStatusExecuting:
        return to == kTWKTestStatusSucceeded || to == kTWKTestStatusFailed || to == kTWKTestStatusCancelled;
    default:
        return false;
    }
}

}  // namespace

TWKTest::TWKTest() : uuid_(platform::UUID::random()) {}

TWKTest::~TWKTest() = default;

TWKTestStatus TWKTest::status() const {
    std::lock_guard g(mutex_);
    return status_;
}

std::optional<TWKTest::TimePoint> TWKTest::startDate() const {
    std::lock_guard g(mutex_);
    return startDate_;
}

std::optional<TWKTest::TimePoint> TWKTest::endDate() const {
    std::lock_guard g(mutex_);
    return endDate_;
}

platform::UUID TWKTest::UUID() const { return uuid_; }

double TWKTest::elapsed() const {
    // One lock for both dates, so the pair belongs to the same moment.
    std::lock_guard g(mutex_);
    if (!startDate_ || !endDate_) return 0.0;
    return std::chrono::duration<double>(*endDate_ - *startDate_).count();
}

std::string TWKTest::description() const { return fmt::format("<TWKTest {}>", uuid_.string()); }

// Checks the move again, since an observer may have changed the status during the before notices.
// A null date pointer leaves that date alone. Status and date change in one hold of the mutex, so
// a reader does not see an executing test without its start date.
bool TWKTest::exchangeStatus(TWKTestStatus to, std::optional<TimePoint>* startDate,
                             std::optional<TimePoint>* endDate) {
    std::lock_guard g(mutex_);
    if (!allowed(status_, to)) return false;
    status_ = to;
    if (startDate) startDate_ = *startDate;
    if (endDate) endDate_ = *endDate;
    return true;
}

// Each change holds the transition mutex from its check to its last announcement, so the before and
// after notices of one change never interleave with another's; the check itself runs first, so nothing
// is announced for a move that is not allowed.
bool TWKTest::setStatusQueued() {
    std::lock_guard t(transitionMutex_);
    if (status() != kTWKTestStatusNew) return false;
    willChange(kTWKTestKeyStatus);
    if (!exchangeStatus(kTWKTestStatusQueued, nullptr, nullptr)) return false;
    didChange(kTWKTestKeyStatus);
    return true;
}

bool TWKTest::beginExecuting(std::optional<TimePoint> at) {
    std::lock_guard t(transitionMutex_);
    const TWKTestStatus from = status();
    if (!allowed(from, kTWKTestStatusExecuting)) return false;
    willChange(kTWKTestKeyStartDate);
    willChange(kTWKTestKeyStatus);
    willChange(kTWKTestKeyExecuting);
    // The default start is taken after the before notices, so time spent in those observers is not
    // counted.
    std::optional<TimePoint> date = at ? at : std::optional<TimePoint>(Clock::now());
    const bool changed = exchangeStatus(kTWKTestStatusExecuting, &date, nullptr);
    didChange(kTWKTestKeyExecuting);
    didChange(kTWKTestKeyStatus);
    didChange(kTWKTestKeyStartDate);
    return changed;
}

bool TWKTest::endExecuting(TWKTestStatus to, std::optional<TimePoint> at) {
    // Cancellation is refused here because endCancelled() announces it with a different set of
    // keys.
    if (to != kTWKTestStatusSucceeded && to != kTWKTestStatusFailed) return false;
    std::lock_guard t(transitionMutex_);
    if (status() != kTWKTestStatusExecuting) return false;
    willChange(kTWKTestKeyEndDate);
    willChange(kTWKTestKeyStatus);
    willChange(kTWKTestKeyExecuting);
    willChange(kTWKTestKeyFinished);
    std::optional<TimePoint> date = at ? at : std::optional<TimePoint>(Clock::now());
    const bool changed = exchangeStatus(to, nullptr, &date);
    didChange(kTWKTestKeyFinished);
    didChange(kTWKTestKeyExecuting);
    didChange(kTWKTestKeyStatus);
    didChange(kTWKTestKeyEndDate);
    return changed;
}

bool TWKTest::endCancelled(std::optional<TimePoint> at) {
    std::lock_guard t(transitionMutex_);
    // False once the test has ended, so a second cancel or one after success announces nothing.
    if (!allowed(status(), kTWKTestStatusCancelled)) return false;
    willChange(kTWKTestKeyCancelled);
    willChange(kTWKTestKeyEndDate);
    std::optional<TimePoint> date = at ? at : std::optional<TimePoint>(Clock::now());
    const bool changed = exchangeStatus(kTWKTestStatusCancelled, nullptr, &date);
    didChange(kTWKTestKeyEndDate);
    didChange(kTWKTestKeyCancelled);
    willChange(kTWKTestKeyFinished);
    didChange(kTWKTestKeyFinished);
    return changed;
}

// Unlike endCancelled(), records no end date, so elapsed() stays 0 for a test ended this way.
void TWKTest::cancel() {
    std::lock_guard t(transitionMutex_);
    if (!allowed(status(), kTWKTestStatusCancelled)) return;
    willChange(kTWKTestKeyCancelled);
    exchangeStatus(kTWKTestStatusCancelled, nullptr, nullptr);
    didChange(kTWKTestKeyCancelled);
    willChange(kTWKTestKeyFinished);
    didChange(kTWKTestKeyFinished);
}

std::any TWKTest::valueForKey(std::string_view key) const {
    // The flags are worked out from status_ with the static helpers: executing() or finished()
    // would lock this non-recursive mutex again and deadlock. An absent date is still returned as
    // an empty optional inside the any; an unknown key gives an empty any.
    std::lock_guard g(mutex_);
    if (key == kTWKTestKeyStatus) return status_;
    if (key == kTWKTestKeyStartDate) return startDate_;
    if (key == kTWKTestKeyEndDate) return endDate_;
    if (key == kTWKTestKeyExecuting) return statusIsExecuting(status_);
    if (key == kTWKTestKeyFinished) return statusIsFinished(status_);
    if (key == kTWKTestKeyCancelled) return status_ == kTWKTestStatusCancelled;
    return {};
}
