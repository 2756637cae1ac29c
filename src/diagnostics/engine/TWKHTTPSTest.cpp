/*
 * Runs one HTTPS test: takes the host from the URL, performs a TLS handshake on the calling thread
 * and turns the result into a final status. The handshake's return, a timer on the main queue and
 * a cancel() from another thread compete to end the test, and endExecuting or endCancelled tells
 * each whether it won. The timer and cancel() wake a blocked handshake through the descriptor in
 * Wake. start() acts only on a test already marked queued.
 */
#include "diagnostics/engine/TWKHTTPSTest.hpp"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <set>

#include "diagnostics/engine/TWKDiagnosticsPrefs.hpp"
#include "diagnostics/engine/TWKTLSHandshake.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/hostname.hpp"
#include "platform/unique_fd.hpp"
#include "quarvel/QVLog.hpp"

namespace {

constexpr int32_t kDebug = 1;
constexpr int32_t kNotice = 2;
constexpr int32_t kWarning = 4;
constexpr int32_t kError = 8;

constexpr double kDefaultTimeout = 20.0;
constexpr double kMaxTimeout = 300.0;

// Folds ASCII letters only, so the result does not depend on the locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::shared_ptr<TWKTLSHandshaker> defaultHandshaker() {
    static const std::shared_ptr<TWKTLSHandshaker> shared = std::make_shared<TWKTLSHandshaker>();
    return shared;
}

}  // namespace

// Accepts http and https in any letter case and returns the bare host: an authority of
// "a.test:8443" gives "a.test". User information is refused, and brackets around an IPv6 literal
// are removed.
std::optional<std::string> TWKHTTPSTestHostFromURL(std::string_view url) {
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = url.substr(0, colon);
    if (!equalsIgnoringCase(scheme, "https") && !equalsIgnoringCase(scheme, "http")) return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host;
    std::string_view after;
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        after = authority.substr(close + 1);
        // The colon is required so that brackets are accepted around IPv6 literals only, not
        // around a name or an IPv4 literal.
        if (host.find(':') == std::string_view::npos || !platform::isIPLiteral(host)) return std::nullopt;
    } else {
        const size_t portColon = authority.find(':');
        host = authority.substr(0, portColon);
        after = portColon == std::string_view::npos ? std::string_view() : authority.substr(portColon);
        if (host.find(':') != std::string_view::npos || !platform::isValidHostOrIPLiteral(host)) return std::nullopt;
    }
    // What follows the host can only be a port, which is ignored.
    if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        // The digits are not range-checked because the port is never used; an empty port, as in
        // "a.test:", passes.
        for (char c : after.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
        }
    }
    return std::string(host);
}

// Accepts numbers above 0 and up to 300: 12.5 is returned as it is, while 0, -1 and 301 fall back
// to 20 and are reported. A missing value falls back silently.
double TWKHTTPSTestTimeoutFromDefaults(const platform::Defaults& defaults) {
    const platform::Value value = defaults.objectForKey(kTWKPrefsKeyMatrixTimeout);
    if (value.is_null()) return kDefaultTimeout;
    if (value.is_number()) {
        const double seconds = value.get<double>();
        if (std::isfinite(seconds) && seconds > 0 && seconds <= kMaxTimeout) return seconds;
    }
    std::string text;
    // JSON has no notation for infinity or NaN, so these are formatted directly.
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
        text = fmt::format("{}", value.get<double>());
    } else {
        text = platform::json::dump(value);
    }
    // Each distinct rejected text is logged once per process, not at every start. The mutex is
    // needed because tests start on several threads.
    static std::mutex mutex;
    static std::set<std::string> reported;
    bool report = false;
    {
        std::lock_guard g(mutex);
        report = reported.insert(text).second;
    }
    if (report) QVLog(kWarning, "{} ignored: {}", kTWKPrefsKeyMatrixTimeout, QVLogSafe(text));
    return kDefaultTimeout;
}

// What a running test holds besides its status: the descriptor that wakes its handshake and the
// time-out timer on the main queue.
struct TWKHTTPSTest::Wake {
    std::mutex mutex;
    platform::UniqueFd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    platform::dispatch::TimerPtr timer;

    // An eventfd keeps its count until it is read, so a signal sent before the handshake starts
    // waiting is not lost.
    void signal() {
        if (!fd) return;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd.get(), &one, sizeof one);
    }
    // Moves the timer out under the mutex but cancels it after release, so the lock is not held
    // during the call.
    void dropTimer() {
        platform::dispatch::TimerPtr old;
        {
            std::lock_guard g(mutex);
            old = std::move(timer);
        }
        if (old) old->cancel();
    }
};

TWKHTTPSTest::TWKHTTPSTest(std::string url, std::shared_ptr<TWKTLSHandshaker> handshaker)
    : url_(std::move(url)),
      handshaker_(handshaker ? std::move(handshaker) : defaultHandshaker()),
      wake_(std::make_shared<Wake>()) {}

TWKHTTPSTest::~TWKHTTPSTest() { wake_->dropTimer(); }

std::string TWKHTTPSTest::description() const {
    return fmt::format("<TWKHTTPSTest {} {}>", UUID().string(), QVLogSafe(url_));
}

// The copy shares the handshaker but gets its own Wake; reusing a descriptor already signalled
// would interrupt the new handshake.
std::shared_ptr<TWKHTTPSTest> TWKHTTPSTest::clone() const {
    return std::make_shared<TWKHTTPSTest>(url_, handshaker_);
}

// Blocks until the handshake is over, so it belongs on a worker queue.
void TWKHTTPSTest::start() {
    // A test cancelled while it waited is dropped: it keeps its status and contacts nobody.
    if (status() != kTWKTestStatusQueued) return;
    const double timeout = TWKHTTPSTestTimeoutFromDefaults(handshaker_->defaults());
    // The start date is taken before the deadline's origin, so a time-out never looks shorter than set.
    const TimePoint startedAt = Clock::now();
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
    // Refused when the status has changed since the check above, for instance through a cancel on
    // another thread.
    if (!beginExecuting(startedAt)) return;

    const std::optional<std::string> host = TWKHTTPSTestHostFromURL(url_);
    if (!host || !wake_->fd) {
        QVLog(kError, "in [TWKHTTPSTest start]: {}", fmt::format("Couldn't make sockets to {}", QVLogSafe(url_)));
        endExecuting(kTWKTestStatusFailed);
        return;
    }

    // The time-out runs on the main queue; a test that ended before this block runs gets no timer.
    std::weak_ptr<TWKHTTPSTest> weak = std::static_pointer_cast<TWKHTTPSTest>(shared_from_this());
    platform::dispatch::mainQueue()->async([weak, deadline] {
        std::shared_ptr<TWKHTTPSTest> test = weak.lock();
        if (!test) return;
        // Checking the status under this mutex pairs with dropTimer(). A test that ended earlier
        // is seen here and gets no timer; one that ends later has its dropTimer() wait for the
        // lock and then find the timer.
        std::lock_guard g(test->wake_->mutex);
        if (test->status() != kTWKTestStatusExecuting) return;
        // Time spent waiting for the main queue is deducted: with a 20-second time-out and a block
        // that runs 0.5 seconds late, the timer gets 19.5. A deadline already past gives 0.
        const double remaining = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        test->wake_->timer = platform::dispatch::Timer::once(platform::dispatch::mainQueue(), std::max(remaining, 0.0),
                                                             [weak] {
                                                                 if (std::shared_ptr<TWKHTTPSTest> t = weak.lock())
                                                                     t->timeOut();
                                                             });
    });

    std::string detail;
    // The handshake gets the same deadline as the timer, so the time-out does not depend on the
    // main queue being responsive.
    const TWKTLSHandshakeResult result = handshaker_->handshake(*host, wake_->fd.get(), deadline, &detail);
    switch (result) {
    case TWKTLSHandshakeResult::Success:
        endExecuting(kTWKTestStatusSucceeded);
        break;
    case TWKTLSHandshakeResult::Failed:
        // Logged only if this call ended the test; a failure arriving after a time-out or cancel
        // stays quiet.
        if (endExecuting(kTWKTestStatusFailed)) QVLog(kDebug, "{} failed: {}", description(), QVLogSafe(detail));
        break;
    case TWKTLSHandshakeResult::SetupFailed:
        QVLog(kError, "in [TWKHTTPSTest start]: {}", "Couldn't set SSL properties");
        endExecuting(kTWKTestStatusFailed);
        break;
    case TWKTLSHandshakeResult::TimedOut:
        timeOut();
        break;
    case TWKTLSHandshakeResult::Cancelled:
        // Cancelled or timed out by another thread, which already set the status.
        break;
    }
    wake_->dropTimer();
}

// Reached from the timer and from start(); only the call that ends the test logs and returns true.
// The status is set before the signal, so the woken handshake cannot decide the outcome.
bool TWKHTTPSTest::timeOut() {
    if (!endExecuting(kTWKTestStatusFailed)) return false;
    QVLog(kNotice, "timed out: {}", description());
    wake_->signal();
    return true;
}

// A test still waiting is stopped by its status alone, since start() returns at its first check;
// the signal serves one already in its handshake.
void TWKHTTPSTest::cancel() {
    if (!endCancelled()) return;
    wake_->dropTimer();
    wake_->signal();
}
