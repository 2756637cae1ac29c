/*
 * Runs a download phase and then an upload phase as a chain of timers and transfer callbacks.
 * testWithCB starts four transfers through startPhase; the first reported bytes, or a timer when
 * none come, open the measuring window; windowEnd stops the transfers and then either schedules
 * the upload or calls the completion. Callbacks carry the generation they were made for, and
 * raising the counter in testWithCB or reset turns older ones into no-ops. Transfer threads and
 * the main thread share the first-byte flag, transfers, session and timers under mutex_, which is
 * released before the delegate or observers are called.
 */
#include "diagnostics/engine/TWKSpeedTest.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>

#include "crossproject_shared/TWKErrors.hpp"
#include "platform/durations.hpp"
#include "quarvel/QVLog.hpp"

namespace {

constexpr int32_t kDebug = 1;
constexpr int32_t kNotice = 2;
constexpr int32_t kWarning = 4;
constexpr int32_t kError = 8;

// Process-wide, so each of the two errors is logged once per process and not once per test.
std::atomic<bool> gLoggedUnexpected1{false};
std::atomic<bool> gLoggedUnexpected2{false};

constexpr int kTransfersPerPhase = 4;

// Fills the buffer from the system's random source; 0 only when the source fails.
size_t readRandom(char* buffer, size_t capacity) {
    for (;;) {
        const ssize_t n = ::getrandom(buffer, capacity, 0);
        if (n > 0) return static_cast<size_t>(n);
        // A signal can interrupt the call before any byte is read, so that case is retried; a
        // short read is returned as it is.
        if (n < 0 && errno == EINTR) continue;
        return 0;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TWKSnarfer

TWKSnarfer::TWKSnarfer(std::string url, int32_t direction, platform::http::TransportPtr session,
                       std::function<void(uint64_t)> onBytes)
    : url_(std::move(url)), direction_(direction), session_(std::move(session)), onBytes_(std::move(onBytes)) {}

TWKSnarfer::~TWKSnarfer() { setPaused(true); }

void TWKSnarfer::setPaused(bool paused) {
    // An object starts paused, so pausing one that never ran, or pausing twice, does nothing.
    if (paused == paused_) return;
    paused_ = paused;
    if (paused) {
        if (transfer_) transfer_->cancel();
        return;
    }
    if (transfer_) return;  // a cancelled transfer is not resumed
    platform::http::Request request;
    request.url = url_;
    request.connectTimeout = platform::seconds(platform::dur::TWKSpeedTestTransferIdle);
    request.idleTimeout = platform::seconds(platform::dur::TWKSpeedTestTransferIdle);
    request.followRedirects = false;
    request.acceptEncoding = false;
    request.keepBody = false;
    request.bufferSize = kBufferBytes;
    request.onBytes = onBytes_;
    if (direction_ == 1) {
        request.method = "POST";
        request.bodySource = readRandom;
    } else {
        request.method = "GET";
    }
    // The response is ignored: a failed transfer just stops reporting bytes, and the test's timers
    // still carry the run to its end, which then completes without an error.
    transfer_ = platform::http::start(session_, std::move(request), [](platform::http::Response) {});
}

// ---------------------------------------------------------------------------------------------
// TWKSpeedTest

std::shared_ptr<TWKSpeedTest> TWKSpeedTest::make(std::string url) {
    return std::shared_ptr<TWKSpeedTest>(new TWKSpeedTest(std::move(url)));
}

TWKSpeedTest::TWKSpeedTest(std::string url) : url_(std::move(url)) {}

TWKSpeedTest::~TWKSpeedTest() {
    std::vector<std::unique_ptr<TWKSnarfer>> snarfers;
    platform::dispatch::TimerPtr timers[3];
    {
        // Timer and transfer callbacks hold weak references, so they can no longer enter the test.
        // The members are emptied under the lock, and the cancelling happens after it is released.
        std::lock_guard guard(mutex_);
        snarfers.swap(snarfers_);
        timers[0] = std::move(forceGetFirstByteTimer_);
        timers[1] = std::move(redFlagTimer_);
        timers[2] = std::move(uploadStartTimer_);
    }
    for (auto& t : timers) {
        if (t) t->cancel();
    }
}

std::string TWKSpeedTest::URL() const {
    std::lock_guard guard(urlMutex_);
    return url_;
}

void TWKSpeedTest::setURL(std::string url) {
    std::lock_guard guard(urlMutex_);
    url_ = std::move(url);
}

void TWKSpeedTest::setDelegate(std::weak_ptr<TWKSpeedTestDelegate> delegate) {
    std::lock_guard guard(delegateMutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<TWKSpeedTestDelegate> TWKSpeedTest::delegate() const {
    std::lock_guard guard(delegateMutex_);
    // The strong reference keeps the delegate alive for the length of the caller's use; it is null
    // when the delegate is gone.
    return delegate_.lock();
}

std::any TWKSpeedTest::valueForKey(std::string_view key) const {
    if (key == "status") return status_.load();
    return Observable::valueForKey(key);
}

void TWKSpeedTest::setStatusAnnounced(TWKSpeedTestStatus status) {
    // The store stands between the two announcements, so an observer that reads the status sees
    // the old value at the first and the new one at the second.
    willChange("status");
    status_.store(status);
    didChange("status");
}

void TWKSpeedTest::retire(platform::dispatch::TimerPtr timer) {
    // An empty handle is accepted, so callers can retire a timer that was never set.
    if (!timer) return;
    timer->cancel();
    platform::dispatch::mainQueue()->async([timer = std::move(timer)] {});
}

void TWKSpeedTest::notifyDelegateOfStatus() {
    if (std::shared_ptr<TWKSpeedTestDelegate> d = delegate()) d->speedTestChangedStatus(*this);
}

void TWKSpeedTest::testWithCB(Completion cb) {
    const TWKSpeedTestStatus current = status_.load();
    if (current != 0 && current != 5) {
        if (cb) cb(TWKErrors::errorWithCode(20057, fmt::format("status: {}", current)));
        return;
    }
    // fetch_add returns the previous count, hence the + 1: the first run of a new test has
    // generation 1.
    const uint64_t generation = generation_.fetch_add(1) + 1;
    QVLog(kNotice, "Starting speed test");
    // windowEnd leaves this flag set when a run finishes; without clearing it, a second run would
    // drop its download bytes.
    handleBytesManualOverride_.store(false);
    cb_ = std::move(cb);
    {
        std::lock_guard guard(mutex_);
        gotFirstByte_ = false;
    }
    // Must come before the transfers start: handleBytes refuses bytes at status 0 or 5, and
    // handleFirstByte steps on from 1.
    setStatusAnnounced(1);
    startPhase(0, generation);
}

// Schedules the phase's first-byte wait, then makes its session and starts its four transfers.
void TWKSpeedTest::startPhase(int32_t direction, uint64_t generation) {
    std::weak_ptr<TWKSpeedTest> weak = weak_from_this();
    auto timer = platform::dispatch::Timer::once(
        platform::dispatch::mainQueue(), platform::seconds(platform::dur::TWKSpeedTestFirstByteWait),
        [weak, generation] {
            if (auto self = weak.lock()) self->forceFirstByte(generation);
        });
    {
        std::lock_guard guard(mutex_);
        retire(std::exchange(forceGetFirstByteTimer_, std::move(timer)));
    }
    auto session = platform::http::Transport::make(platform::http::ProxyMode::System);
    // Read anew in each phase, so a setURL during the download applies to the upload.
    const std::string url = URL();
    std::vector<std::unique_ptr<TWKSnarfer>> list;
    for (int i = 0; i < kTransfersPerPhase; ++i) {
        list.push_back(std::make_unique<TWKSnarfer>(url, direction, session, [weak, generation](uint64_t n) {
            if (auto self = weak.lock()) self->handleBytes(generation, n);
        }));
    }
    std::lock_guard guard(mutex_);
    // The transfers are started and stored under one lock, so windowEnd and reset cannot find a
    // started one missing from snarfers_. With a stale generation the list is dropped unstarted.
    if (!isCurrent(generation)) return;
    for (auto& s : list) s->setPaused(false);
    session_ = std::move(session);
    snarfers_ = std::move(list);
}

void TWKSpeedTest::handleBytes(uint64_t generation, uint64_t count) {
    if (!isCurrent(generation)) return;
    // Set from the end of a window until the upload begins, because bytes that arrive in between
    // belong to no window.
    if (handleBytesManualOverride_.load()) {
        QVLog(kDebug, "handleBytesManualOverride");
        return;
    }
    const TWKSpeedTestStatus current = status_.load();
    if (current < 1 || current > 4) {
        QVLog(kWarning, "Speed test got bytes when in unexpected state {}", current);
        return;
    }
    // Called without mutex_, so the delegate can call back into the test. The count that ends the
    // wait is delivered while the status is still 1 or 3.
    if (std::shared_ptr<TWKSpeedTestDelegate> d = delegate()) d->speedTestGotBytes(*this, count);
    {
        std::lock_guard guard(mutex_);
        // Four transfers and the timer can arrive together; testing and setting the flag under one
        // lock lets a single one go on. The generation is checked again because a reset may have
        // happened during the delegate's call.
        if (gotFirstByte_ || !isCurrent(generation)) return;
        QVLog(kDebug, "Speed test got first byte");
        gotFirstByte_ = true;
    }
    handleFirstByte(generation);
}

void TWKSpeedTest::forceFirstByte(uint64_t generation) {
    if (!isCurrent(generation)) return;
    // Used for the log text only: status 3 is also the wait for the upload's first byte.
    const bool upload = status_.load() >= 3;
    QVLog(kWarning, "Speed test waited 2 seconds for first {} byte. Not waiting anymore- forcing a start.",
          upload ? "UL" : "DL");
    {
        std::lock_guard guard(mutex_);
        retire(std::move(forceGetFirstByteTimer_));
        forceGetFirstByteTimer_ = nullptr;
        // A transfer got here first and has taken on opening the window.
        if (gotFirstByte_) return;
        gotFirstByte_ = true;
    }
    handleFirstByte(generation);
}

void TWKSpeedTest::handleFirstByte(uint64_t generation) {
    {
        std::lock_guard guard(mutex_);
        if (!isCurrent(generation)) return;
        retire(std::move(forceGetFirstByteTimer_));
        forceGetFirstByteTimer_ = nullptr;
    }
    const TWKSpeedTestStatus current = status_.load();
    // 1 becomes 2 for the download, and 3 becomes 4 for the upload.
    if (current == 1 || current == 3) {
        setStatusAnnounced(current + 1);
    } else if (!gLoggedUnexpected1.exchange(true)) {
        QVLog(kError, "Unexpected test status 1: {}", current);
    }
    notifyDelegateOfStatus();
    // This can run on a transfer thread, so the window timer is made on the main queue. The block
    // holds a strong reference until it has run, while the timer holds a weak one and does not
    // keep the test alive. A reset can run before the block, hence the new check.
    platform::dispatch::mainQueue()->async([self = shared_from_this(), generation] {
        if (!self->isCurrent(generation)) return;
        std::weak_ptr<TWKSpeedTest> weak = self;
        auto timer = platform::dispatch::Timer::once(
            platform::dispatch::mainQueue(), platform::seconds(platform::dur::TWKSpeedTestWindow),
            [weak, generation] {
                if (auto test = weak.lock()) test->windowEnd(generation);
            });
        std::lock_guard guard(self->mutex_);
        retire(std::exchange(self->redFlagTimer_, std::move(timer)));
    });
}

void TWKSpeedTest::windowEnd(uint64_t generation) {
    if (!isCurrent(generation)) return;
    // Set before the transfers are cancelled, so that bytes arriving during the teardown are not
    // reported.
    handleBytesManualOverride_.store(true);
    std::vector<std::unique_ptr<TWKSnarfer>> stopped;
    TWKSpeedTestStatus next = -1;
    const TWKSpeedTestStatus current = status_.load();
    if (current == 4) next = 5;
    if (current == 2) next = 3;
    // The two announcements surround the locked block instead of sitting in it, so observers are
    // called without mutex_. The store comes last in that block: a reader that sees the new status
    // finds the transfers already paused.
    if (next >= 0) willChange("status");
    {
        std::lock_guard guard(mutex_);
        for (auto& s : snarfers_) s->setPaused(true);
        stopped.swap(snarfers_);
        session_.reset();
        retire(std::move(redFlagTimer_));
        redFlagTimer_ = nullptr;
        if (next >= 0) status_.store(next);
    }
    if (next >= 0) {
        didChange("status");
    } else if (!gLoggedUnexpected2.exchange(true)) {
        QVLog(kError, "Unexpected test status 2: {}", current);
    }
    stopped.clear();
    notifyDelegateOfStatus();
    if (!isCurrent(generation)) return;  // the delegate reset or restarted the test
    {
        std::lock_guard guard(mutex_);
        // Without this, the upload's first bytes and its first-byte timer would both return at the
        // set flag, and the status would stay at 3.
        gotFirstByte_ = false;
    }
    if (status_.load() == 5) {
        // cb_ is emptied before the call, so the callback can start a new run without its
        // completion being cleared afterwards.
        if (Completion cb = std::exchange(cb_, nullptr)) cb(nullptr);
    } else if (status_.load() == 3) {
        QVLog(kDebug, "Will begin upload test after 1.5 seconds");
        std::weak_ptr<TWKSpeedTest> weak = weak_from_this();
        auto timer = platform::dispatch::Timer::once(
            platform::dispatch::mainQueue(), platform::seconds(platform::dur::TWKSpeedTestUploadPause),
            [weak, generation] {
                auto self = weak.lock();
                if (!self || !self->isCurrent(generation)) return;
                QVLog(kDebug, "Beginning upload test");
                self->handleBytesManualOverride_.store(false);
                self->beginUploadTest(generation);
            });
        std::lock_guard guard(mutex_);
        retire(std::exchange(uploadStartTimer_, std::move(timer)));
    }
}

void TWKSpeedTest::beginUploadTest(uint64_t generation) {
    QVLog(kNotice, "Starting upload speed test");
    {
        std::lock_guard guard(mutex_);
        retire(std::move(uploadStartTimer_));
        uploadStartTimer_ = nullptr;
    }
    // Both phases share one generation, so a single reset stops the run in either.
    startPhase(1, generation);
}

void TWKSpeedTest::reset() {
    // Raised first, so callbacks that are queued or waiting for the lock find themselves stale
    // when they check.
    generation_.fetch_add(1);
    std::vector<std::unique_ptr<TWKSnarfer>> stopped;
    {
        std::lock_guard guard(mutex_);
        for (auto& s : snarfers_) s->setPaused(true);
        // Moved out so that the transfer objects are destroyed after the lock is released.
        stopped.swap(snarfers_);
        session_.reset();
        gotFirstByte_ = false;
        retire(std::move(forceGetFirstByteTimer_));
        retire(std::move(redFlagTimer_));
        retire(std::move(uploadStartTimer_));
        forceGetFirstByteTimer_ = redFlagTimer_ = uploadStartTimer_ = nullptr;
    }
    status_.store(0);
    handleBytesManualOverride_.store(false);
    cb_ = nullptr;
}
