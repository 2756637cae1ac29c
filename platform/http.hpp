#pragma once

// HTTP(S) transfers on one process-wide libcurl multi engine with its own I/O thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/error.hpp"

namespace platform::http {

// The system proxy of a URL ("http://host:port", "socks5h://…"), or none for a direct connection.
using ProxySource = std::function<std::optional<std::string>(std::string_view url)>;

// Replaces the process-wide system-proxy source (null restores the environment source of the
// engine's first use). Thread-safe; transfers started afterwards use it.
void setSystemProxySource(ProxySource source);
// The proxy the current source gives for `url`.
std::optional<std::string> systemProxyFor(std::string_view url);

// What a Linux process honours as its system proxy, from a map of environment variables:
// https_proxy for https URLs, http_proxy for http, then all_proxy; lower case before upper case;
// no_proxy (and NO_PROXY) exclude host suffixes, "*" excludes everything. Pure.
std::optional<std::string> environmentProxyFor(const std::map<std::string, std::string>& variables,
                                               std::string_view url);
ProxySource environmentProxySource(std::map<std::string, std::string> variables);

// The lower-case host of a URL without brackets and port; empty when there is none.
std::string hostOfURL(std::string_view url);

enum class ProxyMode {
    System,  // the system proxy source decides
    None,    // no HTTP, HTTPS or SOCKS proxy at all
};

// A transfer configuration shared by its transfers: proxy mode, trusted authorities, an in-memory
// cookie jar, the user agent, and the queue completions run on.
class Transport {
public:
    // A null queue: a concurrent queue of the transport's own.
    static std::shared_ptr<Transport> make(ProxyMode mode, dispatch::QueuePtr queue = nullptr);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    ProxyMode proxyMode() const { return mode_; }
    const dispatch::QueuePtr& queue() const { return queue_; }

    // A PEM file of authorities that replaces the system store; empty: the system store.
    void setCAFile(std::string path);
    std::string caFile() const;

    struct Impl;
    Impl& impl() const { return *impl_; }

private:
    Transport(ProxyMode mode, dispatch::QueuePtr queue);
    const ProxyMode mode_;
    const dispatch::QueuePtr queue_;
    std::unique_ptr<Impl> impl_;
};
using TransportPtr = std::shared_ptr<Transport>;

// The reply cap of the REST clients: a server list of ten thousand entries fits several times over.
inline constexpr size_t kRESTClientMaxReplyBytes = size_t{32} << 20;

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;   // sent as given
    double connectTimeout = 30;        // seconds
    double idleTimeout = 30;           // no byte sent or received for this long
    std::optional<double> totalTimeout;
    std::optional<size_t> maxBodyBytes;  // counted on the decoded bytes
    // Off: a 3xx reply is the reply. On: up to 10 redirects, never from https to http.
    bool followRedirects = false;
    // Each chunk of the reply body as it arrives, on the transport's queue.
    std::function<void(std::string_view chunk)> onData;
    // A request body of unknown length, pulled on the I/O thread and sent chunked; it must not
    // block. Returns the bytes written into the buffer, 0 to end the body. Excludes `body`.
    std::function<size_t(char* buffer, size_t capacity)> bodySource;
    // Body bytes received (each chunk's size) or sent (each increase of the sent count), called
    // on the I/O thread, never queued.
    std::function<void(uint64_t)> onBytes;
    // Off: the reply body is not kept in `Response::body`.
    bool keepBody = true;
    // Off: no Accept-Encoding is sent, so the body arrives as it is on the wire.
    bool acceptEncoding = true;
    // libcurl's receive and upload buffer sizes.
    std::optional<size_t> bufferSize;
};

struct Response {
    long status = 0;  // 0 when no reply arrived
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    ErrorPtr error;  // NSURLErrorDomain; null when a complete reply arrived (whatever its status)
};

using Completion = std::function<void(Response)>;

// One transfer. Its completion runs exactly once, on the transport's queue.
class Transfer {
public:
    // From any thread: a running transfer ends with the cancellation error; after the completion
    // it does nothing.
    void cancel();
    bool isCancelled() const;

    struct State;
    explicit Transfer(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};
using TransferPtr = std::shared_ptr<Transfer>;

// The process's one engine, made at first use and never destroyed.
class Engine {
public:
    static Engine& shared();
    TransferPtr start(const TransportPtr& transport, Request request, Completion completion);

    struct Impl;

private:
    Engine();
    Impl* impl_;
};

// Convenience: Engine::shared().start(transport, ...).
TransferPtr start(const TransportPtr& transport, Request request, Completion completion);

// The "Tarnwick/<version>" user agent.
const std::string& userAgent();

}  // namespace platform::http
