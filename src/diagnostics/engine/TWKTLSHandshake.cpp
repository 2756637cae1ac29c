/*
 * Resolves a host, opens a TCP connection and runs a certificate-checked TLS handshake under one
 * deadline and one cancel descriptor. handshake() takes the context from context(), resolves the
 * name, gets a connected non-blocking socket from connectAny() and then drives SSL_connect in a
 * loop. Both the connect and the handshake sleep in waitFor(), whose outcome resultOf() turns into
 * the public result. Calls share the context and its failure flag under mutex_; the address list,
 * socket and SSL object belong to a single call.
 */
#include "diagnostics/engine/TWKTLSHandshake.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "platform/defaults.hpp"
#include "platform/hostname.hpp"
#include "platform/unique_fd.hpp"

namespace {

using SteadyClock = std::chrono::steady_clock;

enum class Wait { Ready, Cancelled, TimedOut, Error };

// Waits for `events` on fd, a readable cancelFd or the deadline, whichever comes first.
Wait waitFor(int fd, short events, int cancelFd, SteadyClock::time_point deadline) {
    // The time left is worked out again on each pass, so a signal that interrupts poll does not
    // lengthen the wait.
    for (;;) {
        const SteadyClock::time_point now = SteadyClock::now();
        if (now >= deadline) return Wait::TimedOut;
        // Rounded up: with 0.4 ms left, truncation would give poll a time-out of 0 and spin until
        // the deadline, while this gives 1. The cap at INT_MAX fits poll's int; a longer wait
        // takes several passes.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        const int timeoutMs = static_cast<int>(std::min<long long>(left, INT_MAX));
        pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        const nfds_t count = cancelFd >= 0 ? 2 : 1;
        const int n = ::poll(fds, count, timeoutMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Wait::Error;
        }
        // Tested before fd, so a cancel wins when both are ready. A closed write end of a cancel
        // pipe counts too, because any revents bit is accepted.
        if (count == 2 && fds[1].revents != 0) return Wait::Cancelled;
        // Error and hang-up bits also count as Ready; the caller learns the cause from SO_ERROR or
        // the next SSL_connect.
        if (n > 0 && fds[0].revents != 0) return Wait::Ready;
    }
}

// Ready would fall through to Failed, so callers rule it out first.
TWKTLSHandshakeResult resultOf(Wait wait) {
    return wait == Wait::Cancelled ? TWKTLSHandshakeResult::Cancelled
         : wait == Wait::TimedOut  ? TWKTLSHandshakeResult::TimedOut
                                   : TWKTLSHandshakeResult::Failed;
}

// The OpenSSL error queue of this thread as text; the queue is left empty.
std::string takeErrors() {
    std::string text;
    // ERR_get_error removes the oldest entry, so the loop ends with an empty queue and the text
    // reads "first; second".
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text;
}

void setDetail(std::string* detail, std::string text) {
    if (detail) *detail = std::move(text);
}

struct SSLFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct AddrInfoFree {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// Connects a non-blocking socket to the first address that accepts.
TWKTLSHandshakeResult connectAny(const addrinfo* list, int cancelFd, SteadyClock::time_point deadline,
                                 platform::UniqueFd& out, std::string* detail) {
    // Gives the message a reason even when the list is empty.
    int lastError = ECONNREFUSED;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        // Non-blocking, so connect returns at once and the wait for it can be cancelled. The
        // descriptor closes at the end of each pass unless it is moved to out.
        platform::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd) {
            lastError = errno;
            continue;
        }
        if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                lastError = errno;
                continue;
            }
            const Wait wait = waitFor(fd.get(), POLLOUT, cancelFd, deadline);
            // These end the whole attempt: the deadline covers the list, not one address. Other
            // failures go on to the next address.
            if (wait == Wait::Cancelled || wait == Wait::TimedOut) return resultOf(wait);
            // Writable means just that the connect has finished; SO_ERROR tells whether it
            // succeeded.
            int error = 0;
            socklen_t length = sizeof error;
            if (wait == Wait::Error || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            if (error != 0) {
                lastError = error;
                continue;
            }
        }
        out = std::move(fd);
        return TWKTLSHandshakeResult::Success;
    }
    setDetail(detail, fmt::format("connect: {}", std::strerror(lastError)));
    return TWKTLSHandshakeResult::Failed;
}

}  // namespace

TWKTLSHandshaker::TWKTLSHandshaker(TWKTLSHandshakeOptions options) : options_(std::move(options)) {}

TWKTLSHandshaker::~TWKTLSHandshaker() {
    if (ctx_) SSL_CTX_free(ctx_);
}

platform::Defaults& TWKTLSHandshaker::defaults() const {
    return options_.defaults ? *options_.defaults : platform::Defaults::standard();
}

// Builds the context under the lock, so simultaneous first handshakes share one. A failure is
// remembered and not retried: later calls get null and "no TLS context". The handshaker keeps
// ownership of the returned pointer.
ssl_ctx_st* TWKTLSHandshaker::context(std::string* detail) {
    std::lock_guard g(mutex_);
    if (ctx_ || failed_) {
        if (!ctx_) setDetail(detail, "no TLS context");
        return ctx_;
    }
    // No protocol limits of our own: the library offers the highest version both sides support.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // A caFile takes the place of the system's store rather than adding to it.
    const bool loaded = ctx && (options_.caFile ? SSL_CTX_load_verify_locations(ctx, options_.caFile->c_str(), nullptr) == 1
                                                : SSL_CTX_set_default_verify_paths(ctx) == 1);
    if (!loaded) {
        setDetail(detail, takeErrors());
        if (ctx) SSL_CTX_free(ctx);
        failed_ = true;
        return nullptr;
    }
    // Without this a client completes the handshake even when the chain does not validate.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ctx_ = ctx;
    return ctx_;
}

TWKTLSHandshakeResult TWKTLSHandshaker::handshake(const std::string& host, int cancelFd,
                                                  SteadyClock::time_point deadline, std::string* detail) {
    // SSL_get_error looks at this thread's error queue, so entries left by earlier work would be
    // taken for this handshake's.
    ERR_clear_error();
    SSL_CTX* ctx = context(detail);
    if (!ctx) return TWKTLSHandshakeResult::SetupFailed;

    // Resolution cannot be interrupted; a cancel or time-out during it is seen as soon as it returns.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options_.port);
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);
    // Checked before rc, so a lookup that fails after a cancel still reports Cancelled.
    if (cancelFd >= 0) {
        pollfd probe{cancelFd, POLLIN, 0};
        if (::poll(&probe, 1, 0) > 0) return TWKTLSHandshakeResult::Cancelled;
    }
    if (SteadyClock::now() >= deadline) return TWKTLSHandshakeResult::TimedOut;
    if (rc != 0) {
        setDetail(detail, fmt::format("getaddrinfo: {}", ::gai_strerror(rc)));
        return TWKTLSHandshakeResult::Failed;
    }

    platform::UniqueFd socket;
    if (const TWKTLSHandshakeResult connected = connectAny(addresses.get(), cancelFd, deadline, socket, detail);
        connected != TWKTLSHandshakeResult::Success)
        return connected;

    // Declared after socket and so freed before it, while the descriptor is still open.
    std::unique_ptr<SSL, SSLFree> ssl(SSL_new(ctx));
    // The chain must validate for the host that was connected to: without a name or address to check,
    // any valid certificate of another site would pass.
    bool ready = ssl && SSL_set_fd(ssl.get(), socket.get()) == 1;
    if (ready && platform::isIPLiteral(host)) {
        ready = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1;
    } else if (ready) {
        // A name is both checked against the certificate and sent as SNI; SNI does not carry
        // address literals, so the branch above leaves it out.
        ready = SSL_set1_host(ssl.get(), host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1;
    }
    if (!ready) {
        setDetail(detail, takeErrors());
        return TWKTLSHandshakeResult::SetupFailed;
    }

    for (;;) {
        const int r = SSL_connect(ssl.get());
        if (r == 1) {
            ERR_clear_error();
            return TWKTLSHandshakeResult::Success;
        }
        const int error = SSL_get_error(ssl.get(), r);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            // A handshake can need either direction at any step; waiting for the wrong one could
            // sleep until the deadline. SSL_connect then resumes where it stopped.
            const Wait wait = waitFor(socket.get(), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, cancelFd, deadline);
            if (wait == Wait::Ready) continue;
            ERR_clear_error();
            return resultOf(wait);
        }
        const long verify = SSL_get_verify_result(ssl.get());
        std::string text = takeErrors();
        // The queue reports a general verification failure; the verify result gives the exact
        // reason, such as an expired certificate, and so goes first.
        if (verify != X509_V_OK) text = fmt::format("verify: {}; {}", X509_verify_cert_error_string(verify), text);
        if (error == SSL_ERROR_SYSCALL && text.empty()) text = r == 0 ? "closed by peer" : std::strerror(errno);
        setDetail(detail, std::move(text));
        return TWKTLSHandshakeResult::Failed;
    }
}
