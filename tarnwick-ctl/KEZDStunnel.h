#pragma once

// A local stunnel relay in front of OpenVPN: writes the stunnel configuration, runs the policy's stunnel
// program, reads its standard error line by line and reports opened and closed to its delegate.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/codesign/Policy.h"
#include "platform/dispatch.hpp"
#include "platform/error.hpp"
#include "platform/kvo.hpp"
#include "platform/line_splitter.hpp"
#include "platform/task.hpp"

class KEZDStunnel;

// The error domain of the relay's own failures.
inline constexpr std::string_view kKEZDStunnelErrorDomain{"com.dovrekzo.kez"};

// The receiver of a relay's reports. Called without any lock of the relay held, from the relay's
// reading queue (lines, opened, end of output), the launch queue (start timer) or the stopping thread.
class KEZDStunnelDelegate {
public:
    virtual ~KEZDStunnelDelegate() = default;
    // Every non-empty line stunnel writes to its standard error.
    virtual void stunnelGotLine(KEZDStunnel& relay, const std::string& line) = 0;
    // stunnel accepted its configuration and listens.
    virtual void stunnelOpened(KEZDStunnel& relay) = 0;
    // The process ended, the start timer fired, or the relay was stopped (error none). May come twice
    // for one start (timer, then end of output).
    virtual void stunnelClosed(KEZDStunnel& relay, const platform::ErrorPtr& error) = 0;
};

class KEZDStunnel : public platform::Observable, public std::enable_shared_from_this<KEZDStunnel> {
    struct PassKey {};

public:
    // What production reads from the system; tests give their own.
    struct Config {
        std::filesystem::path rootDir;                         // <state_dir>/stunnel of the helper's policy
        std::function<const platform::codesign::Policy&()> policy;  // the helper's policy ("stunnel")
        std::function<double()> now;                           // absolute time, seconds since 2001-01-01
        platform::dispatch::QueuePtr launchQueue;              // launch and start timer; the main queue
    };
    // Status 0, mode 0, no hosts, ports 0.
    static std::shared_ptr<KEZDStunnel> make(Config config);
    static std::shared_ptr<KEZDStunnel> make(Config config, int32_t mode, std::optional<std::string> connectHost,
                                             int64_t connectPort, std::optional<std::string> acceptHost,
                                             int64_t acceptPort);

    KEZDStunnel(PassKey, Config config);
    ~KEZDStunnel() override;
    KEZDStunnel(const KEZDStunnel&) = delete;
    KEZDStunnel& operator=(const KEZDStunnel&) = delete;

    // Properties.
    int32_t status() const { return status_.load(); }  // a KEZDStatus (int32_t); observable as "status"
    int32_t mode() const;
    void setMode(int32_t mode);
    std::optional<std::string> connectHost() const;
    void setConnectHost(std::optional<std::string> host);
    int64_t connectPort() const;
    void setConnectPort(int64_t port);
    std::optional<std::string> acceptHost() const;
    void setAcceptHost(std::optional<std::string> host);
    int64_t acceptPort() const;
    void setAcceptPort(int64_t port);
    std::optional<std::filesystem::path> stunnelBinPath() const;
    void setStunnelBinPath(std::optional<std::filesystem::path> path);
    std::shared_ptr<KEZDStunnelDelegate> delegate() const;
    void setDelegate(std::weak_ptr<KEZDStunnelDelegate> delegate);  // not retained

    const std::filesystem::path& rootDir() const { return config_.rootDir; }
    std::filesystem::path confPath() const;  // <root>/etc/stunnel/stunnel.conf

    // True when the process is on its way (launched on the launch queue).
    bool startStunnelWithError(platform::ErrorPtr* error);
    // True when stopped: SIGTERM, a wait with SIGKILL after it, then closed without error.
    bool stopStunnelWithError(platform::ErrorPtr* error);

    // The configuration text for the current properties and clock.
    std::string confString() const;
    // Writes confString() to confPath() after checking the etc/ folders.
    bool writeConfString(platform::ErrorPtr* error);

    // The standard-error handling on its own: the bytes of one read; an empty span is the end of output.
    void stunnelRead(std::span<const uint8_t> bytes);
    // For feeding stunnelRead without a process: sets status 3 and a start waiting to open.
    void beginStartWithoutProcessForTesting();

    // The pid of the running stunnel, if any.
    std::optional<pid_t> processIdentifier() const;
    // The process of the latest launch, kept after it ended (for its exit status).
    platform::TaskPtr lastTask() const;

    // var/run and var/log under root: real folders 0755 owned by nobody:nogroup, made with mkdirat and given
    // their owner through a handle that cannot be a link. A foreign object there is removed and made again.
    static void prepareVarFolders(const std::filesystem::path& root);

protected:
    std::any valueForKey(std::string_view key) const override;

private:
    void setStatusLocked(int32_t status);
    void launch(uint64_t generation);
    void startTimerFired(uint64_t generation);
    std::optional<std::filesystem::path> checkedProgram(platform::ErrorPtr* error) const;
    bool endpointsValid(platform::ErrorPtr* error) const;

    const Config config_;
    const platform::dispatch::QueuePtr readQueue_;

    mutable std::recursive_mutex lock_;
    std::atomic<int32_t> status_{0};
    int32_t mode_ = 0;
    std::optional<std::string> connectHost_, acceptHost_;
    int64_t connectPort_ = 0, acceptPort_ = 0;
    std::optional<std::filesystem::path> stunnelBinPath_;
    std::weak_ptr<KEZDStunnelDelegate> delegate_;

    platform::TaskPtr task_;
    platform::TaskPtr lastTask_;
    std::filesystem::path launchProgram_;
    platform::dispatch::TimerPtr taskTimeout_;
    uint64_t generation_ = 0;      // one per start
    uint64_t readGeneration_ = 0;  // the start whose output is read; 0 when no output is watched
    platform::LineSplitter splitter_;
    bool sawConfigurationSuccessful_ = false;
    bool awaitingOpen_ = false;    // started, neither opened nor declared closed
};
