#pragma once

// The TLS client behind the HTTPS test: connect to a host and complete a verified handshake, nothing more.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace platform {
class Defaults;
}
struct ssl_ctx_st;

enum class TWKTLSHandshakeResult {
    // The handshake completed with a chain that validates for the host.
    Success,
    // Not resolved, refused, closed, a handshake or verification error.
    Failed,
    // The cancel descriptor became readable.
    Cancelled,
    // The deadline passed.
    TimedOut,
    // The TLS context or connection could not be set up ("Couldn't set SSL properties").
    SetupFailed,
};

struct TWKTLSHandshakeOptions {
    uint16_t port = 443;
    // The trusted roots; none: the system's store.
    std::optional<std::filesystem::path> caFile;
    // Where the HTTPS tests read their time-out; null: platform::Defaults::standard().
    platform::Defaults* defaults = nullptr;
};

// One TLS context, made at first use and shared by every handshake; thread-safe.
class TWKTLSHandshaker {
public:
    explicit TWKTLSHandshaker(TWKTLSHandshakeOptions options = {});
    ~TWKTLSHandshaker();
    TWKTLSHandshaker(const TWKTLSHandshaker&) = delete;
    TWKTLSHandshaker& operator=(const TWKTLSHandshaker&) = delete;

    const TWKTLSHandshakeOptions& options() const { return options_; }
    platform::Defaults& defaults() const;

    // Blocks until the handshake with host (a name or an address literal without brackets) on the
    // options' port ends, cancelFd becomes readable or the steady-clock deadline passes. Writes and reads
    // nothing beyond the handshake and closes the socket without a TLS shutdown. `detail` receives a
    // short reason for the debug log.
    TWKTLSHandshakeResult handshake(const std::string& host, int cancelFd,
                                    std::chrono::steady_clock::time_point deadline,
                                    std::string* detail = nullptr);

private:
    ssl_ctx_st* context(std::string* detail);

    const TWKTLSHandshakeOptions options_;
    std::mutex mutex_;
    ssl_ctx_st* ctx_ = nullptr;
    bool failed_ = false;
};
