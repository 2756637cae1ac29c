#pragma once

// The throughput test of the current route: four parallel downloads, a pause, then four parallel
// uploads against one HTTP endpoint, each phase measured over a fixed window. The test only reports
// byte counts and status changes; its delegate turns them into rates.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/kvo.hpp"

// 0 idle, 1 download starting, 2 download measuring, 3 download done, 4 upload measuring, 5 finished.
using TWKSpeedTestStatus = int32_t;

class TWKSpeedTest;

class TWKSpeedTestDelegate {
public:
    virtual ~TWKSpeedTestDelegate() = default;
    // Bytes one transfer received (download) or sent (upload) since its previous report. Called on the
    // transfer thread, possibly while another call runs.
    virtual void speedTestGotBytes(TWKSpeedTest& test, uint64_t count) = 0;
    // The status has just changed (2, 3, 4 or 5): on the transfer thread when a transfer's first byte
    // ended the wait, on the main thread otherwise.
    virtual void speedTestChangedStatus(TWKSpeedTest& test) = 0;
};

// One transfer: a GET whose body is counted and dropped, or a POST whose body streams from the system's
// random source. Starts paused; the first unpause starts it, a later pause cancels it.
class TWKSnarfer {
public:
    TWKSnarfer(std::string url, int32_t direction, platform::http::TransportPtr session,
               std::function<void(uint64_t)> onBytes);
    // Cancels the transfer.
    ~TWKSnarfer();
    TWKSnarfer(const TWKSnarfer&) = delete;
    TWKSnarfer& operator=(const TWKSnarfer&) = delete;

    bool paused() const { return paused_; }
    void setPaused(bool paused);
    const std::string& URL() const { return url_; }
    // 1 upload, anything else download.
    int32_t direction() const { return direction_; }
    const platform::http::TransportPtr& session() const { return session_; }

    // The size of the receive and upload buffers.
    static constexpr size_t kBufferBytes = size_t{256} << 10;

private:
    bool paused_ = true;
    std::string url_;
    int32_t direction_;
    platform::http::TransportPtr session_;
    std::function<void(uint64_t)> onBytes_;
    platform::http::TransferPtr transfer_;
};

// Observable "status" (announced before and after each change, except the one reset makes). Start and
// reset on the main thread; the main queue must be served.
class TWKSpeedTest : public platform::Observable, public std::enable_shared_from_this<TWKSpeedTest> {
public:
    using Completion = std::function<void(platform::ErrorPtr)>;

    // Aimed at `url`.
    static std::shared_ptr<TWKSpeedTest> make(std::string url);
    ~TWKSpeedTest() override;

    // Starts a run. A test that runs (status 1 to 4) calls cb at once with error 20057 and is left alone;
    // otherwise cb is called once on the main thread with no error when the upload window ended.
    virtual void testWithCB(Completion cb);
    // Stops whatever runs: cancels the transfers and timers, drops the completion uncalled, status 0.
    virtual void reset();
    virtual TWKSpeedTestStatus status() const { return status_.load(); }
    virtual std::string URL() const;
    virtual void setURL(std::string url);
    virtual void setDelegate(std::weak_ptr<TWKSpeedTestDelegate> delegate);
    std::shared_ptr<TWKSpeedTestDelegate> delegate() const;

protected:
    explicit TWKSpeedTest(std::string url);
    // For doubles: stores the status with its announcement.
    void setStatusAnnounced(TWKSpeedTestStatus status);
    std::any valueForKey(std::string_view key) const override;

private:
    void startPhase(int32_t direction, uint64_t generation);
    void handleBytes(uint64_t generation, uint64_t count);
    void forceFirstByte(uint64_t generation);
    void handleFirstByte(uint64_t generation);
    void windowEnd(uint64_t generation);
    void beginUploadTest(uint64_t generation);
    bool isCurrent(uint64_t generation) const { return generation == generation_.load(); }
    void notifyDelegateOfStatus();
    // Cancels a timer and drops its handle on a later main-queue turn (it may be the one firing now).
    static void retire(platform::dispatch::TimerPtr timer);

    std::atomic<TWKSpeedTestStatus> status_{0};
    std::atomic<bool> handleBytesManualOverride_{false};
    std::atomic<uint64_t> generation_{0};

    mutable std::mutex urlMutex_;
    std::string url_;
    mutable std::mutex delegateMutex_;
    std::weak_ptr<TWKSpeedTestDelegate> delegate_;

    // The test's lock: the first-byte flag, the transfers, the session, the timers.
    mutable std::mutex mutex_;
    bool gotFirstByte_ = false;
    platform::http::TransportPtr session_;
    std::vector<std::unique_ptr<TWKSnarfer>> snarfers_;
    platform::dispatch::TimerPtr forceGetFirstByteTimer_;
    platform::dispatch::TimerPtr redFlagTimer_;
    platform::dispatch::TimerPtr uploadStartTimer_;

    // Main thread only.
    Completion cb_;
};
