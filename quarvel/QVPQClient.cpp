/*
 * Runs JSON requests over HTTP with retries and reports each result through a callback.
 * fetchRESTPath builds the request, enters it with its callback in activeFetches_ and queues
 * resume(), which starts one transfer. finishAttempt then either schedules another resume() or
 * goes to finishRequest, which hands the outcome back to the client; requestDidFinish removes the
 * entry, decodes the reply and calls back. Request and client each guard their state with their
 * own mutex. Because resume() asks for the session under the request's mutex, code holding the
 * client's mutex must not take a request's.
 */
#include "quarvel/QVPQClient.hpp"

#include <fmt/format.h>

#include <cctype>

#include "platform/console.hpp"
#include "platform/durations.hpp"
#include "platform/format.hpp"
#include "quarvel/QVEventLog.hpp"

namespace {

platform::ErrorPtr clientError(int64_t code, std::string description) {
    return platform::makeError(std::string(kQVEventLogErrorDomain), code, std::move(description));
}

platform::ErrorPtr cancelledError() {
    return platform::makeError(std::string(platform::kURLErrorDomain), platform::kURLErrorCancelled,
                               std::string("cancelled"));
}

// The characters a URL path segment may hold unescaped. '%' is not among them, so it gets escaped
// too.
bool isPchar(unsigned char c) {
    if (std::isalnum(c)) return true;
    switch (c) {
        case '-': case '.': case '_': case '~':                                  // unreserved
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*':   // sub-delims
        case '+': case ',': case ';': case '=':
        case ':': case '@': return true;
        default: return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// QVPQClientReq

QVPQClientReq::QVPQClientReq(std::string url, std::string method, std::optional<std::string> body, QVPQClient* client)
    : client_(client), uuid_(platform::UUID::random()), url_(std::move(url)), method_(std::move(method)),
      body_(std::move(body)) {}

uint64_t QVPQClientReq::thisRetry() const {
    std::lock_guard g(mutex_);
    return thisRetry_;
}

uint64_t QVPQClientReq::maxRetries() const {
    std::lock_guard g(mutex_);
    return maxRetries_;
}

void QVPQClientReq::setMaxRetries(uint64_t value) {
    std::lock_guard g(mutex_);
    maxRetries_ = value;
}

// The copy has its own UUID and attempt count and isn't in activeFetches_, so resuming it directly
// ends without a callback.
std::shared_ptr<QVPQClientReq> QVPQClientReq::copy() const {
    auto r = std::make_shared<QVPQClientReq>(url_, method_, body_, client_);
    r->setMaxRetries(maxRetries());
    return r;
}

std::string QVPQClientReq::description() const {
    return fmt::format("{} {} {} {}", platform::baseDescription("QVPQClientReq", this), uuid_.string(), method_, url_);
}

// Starts one attempt; called first from fetchRESTPath, then again after each retry delay.
void QVPQClientReq::resume() {
    auto self = shared_from_this();
    {
        std::lock_guard g(mutex_);
        if (finished_) return;
        if (!cancelled_) {
            ++thisRetry_;
            platform::http::Request request;
            request.method = method_;
            request.url = url_;
            request.body = body_;
            request.connectTimeout = platform::seconds(platform::dur::QVPQClientRequestTimeout);
            request.idleTimeout = platform::seconds(platform::dur::QVPQClientRequestTimeout);
            request.totalTimeout = platform::seconds(platform::dur::QVPQClientRequestTotal);
            request.maxBodyBytes = platform::http::kRESTClientMaxReplyBytes;
            // Started under the lock, so a completion on another thread waits in finishAttempt
            // until transfer_ is set. The handler's self keeps the request alive meanwhile.
            transfer_ = platform::http::start(client_->session(), std::move(request),
                                              [self](platform::http::Response response) {
                                                  self->finishAttempt(std::move(response));
                                              });
            return;
        }
    }
    // Reached when the request was cancelled before this attempt began. Called after the lock is
    // released, since finishRequest takes it again.
    finishRequest({}, 0,
                  cancelledError());
}

void QVPQClientReq::cancel() {
    platform::http::TransferPtr running;
    {
        std::lock_guard g(mutex_);
        if (finished_ || cancelled_) return;
        cancelled_ = true;
        // Copied out so that the transfer is cancelled without the lock, which its completion
        // needs in finishAttempt.
        running = transfer_;
    }
    if (running) {
        running->cancel();
        return;
    }
    // Not started yet, or waiting for its retry: nothing runs to carry the cancellation.
    auto self = shared_from_this();
    // Queued so that the callback doesn't run inside the caller's cancel(). A resume() still
    // waiting may finish the request first; finished_ lets only one of them report.
    client_->clientQueue_concurrent()->async([self] {
        self->finishRequest({}, 0, cancelledError());
    });
}

void QVPQClientReq::finishAttempt(platform::http::Response response) {
    bool cancelled;
    uint64_t attempt, max;
    {
        std::lock_guard g(mutex_);
        transfer_.reset();
        if (finished_) return;
        cancelled = cancelled_;
        attempt = thisRetry_;
        max = maxRetries_;
    }
    // A transfer can complete just as cancel() is called. Its reply or other error is then
    // replaced, so a cancelled request reports cancellation and isn't retried.
    if (cancelled && !(response.error && platform::isError(response.error, platform::kURLErrorDomain,
                                                           platform::kURLErrorCancelled))) {
        response.error = cancelledError();
    }
    // An HTTP error status is no transport error: a 500 goes out here without a retry and becomes
    // an error in decodeReply.
    if (!response.error) {
        finishRequest(std::move(response.body), response.status, nullptr);
        return;
    }
    // A reply over the cap would be as large the next time.
    if (platform::isError(response.error, platform::kURLErrorDomain, platform::kURLErrorCancelled) ||
        platform::isError(response.error, platform::kURLErrorDomain, platform::kURLErrorDataLengthExceedsMaximum) ||
        attempt > max) {
        finishRequest({}, 0, response.error);
        return;
    }
    platform::console::log(fmt::format("Retrying: {} of {}", attempt, max));
    auto self = shared_from_this();
    // With max 2, attempts 1 and 2 lead here and attempt 3 ends the request. During the delay
    // transfer_ is empty, so cancel() takes its queued path and the later resume() finds finished_
    // set.
    client_->clientQueue_concurrent()->after(platform::seconds(platform::dur::QVPQClientRetryDelay),
                                             [self] { self->resume(); });
}

// The one way out for a request: the first caller sets finished_ under the lock and later ones
// return, so the client hears of it once.
void QVPQClientReq::finishRequest(std::string body, long status, platform::ErrorPtr error) {
    {
        std::lock_guard g(mutex_);
        if (finished_) return;
        finished_ = true;
        transfer_.reset();
    }
    client_->requestDidFinish(shared_from_this(), std::move(body), status, std::move(error));
}

// ---------------------------------------------------------------------------------------------
// QVPQClient

QVPQClient::QVPQClient()
    : queue_(platform::dispatch::concurrentQueue("QVPQClient_c_q")),
      sessionDisableProxies_(platform::http::Transport::make(platform::http::ProxyMode::None, queue_)),
      sessionRegular_(platform::http::Transport::make(platform::http::ProxyMode::System, queue_)) {}

QVPQClient::~QVPQClient() = default;

// A subclass must override this; with no base URL, fetches fail.
std::optional<std::string> QVPQClient::baseURL() const { return std::nullopt; }

// Escapes the path byte by byte: a space (0x20) becomes "%20", '?' becomes "%3F" and so can't
// begin a query, and an already escaped "%20" becomes "%2520". The base is taken as it is.
std::string QVPQClient::URLByAppendingPathComponent(std::string_view base, std::string_view path) {
    std::string url(base);
    if (url.empty() || url.back() != '/') url += '/';
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : path) {
        if (c == '/' || isPchar(c)) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url;
}

QVPQClientReqPtr QVPQClient::fetchRESTPath(std::string_view path, const std::optional<platform::Value>& jsonDict,
                                           Callback cb) {
    if (jsonDict) return fetchRESTPath(path, "POST", platform::json::dump(*jsonDict), std::move(cb));
    return fetchRESTPath(path, "GET", std::nullopt, std::move(cb));
}

QVPQClientReqPtr QVPQClient::fetchRESTPath(std::string_view path, std::string_view method,
                                           std::optional<std::string> body, Callback cb) {
    const std::optional<std::string> base = baseURL();
    // The error still arrives on the queue, as other results do, and the null return means there
    // is no request to cancel.
    if (!base) {
        if (cb) {
            queue_->async([cb = std::move(cb)] {
                cb(clientError(20001, "Need to implement +baseURL in a subclass of QVPQClient"), std::nullopt);
            });
        }
        return nullptr;
    }
    // The request gets a plain pointer to this client and no share in its ownership, so the client
    // must outlive it.
    auto request = std::make_shared<QVPQClientReq>(URLByAppendingPathComponent(*base, path),
                                                   method.empty() ? std::string("GET") : std::string(method),
                                                   std::move(body), this);
    // Announced outside the lock, because an observer that reads the key takes the same mutex in
    // reqUUIDs().
    willChange("activeFetches");
    {
        std::lock_guard g(mutex_);
        // Entered before resume() is queued; otherwise a quick finish would find no entry and the
        // callback would be lost.
        activeFetches_[request->UUID()] = Entry{request, std::move(cb)};
    }
    didChange("activeFetches");
    queue_->async([request] { request->resume(); });
    return request;
}

void QVPQClient::requestDidFinish(const QVPQClientReqPtr& request, std::string data, long status,
                                  platform::ErrorPtr error) {
    Callback cb;
    willChange("activeFetches");
    {
        std::lock_guard g(mutex_);
        auto it = activeFetches_.find(request->UUID());
        if (it != activeFetches_.end()) {
            // Moved out and called after the lock is released, so the callback may start another
            // fetch or query this client.
            cb = std::move(it->second.cb);
            activeFetches_.erase(it);
        }
    }
    didChange("activeFetches");
    if (!cb) return;
    Reply reply = decodeReply(data, status, std::move(error));
    cb(std::move(reply.error), std::move(reply.dictionary));
}

// An earlier error wins and the body is then ignored; a status of 300 or more also skips parsing.
QVPQClient::Reply QVPQClient::decodeReply(std::string_view data, long status, platform::ErrorPtr error) {
    Reply reply{std::move(error), std::nullopt};
    // Redirects are not followed: a 3xx fails like an error status.
    if (!reply.error && status >= 300) {
        reply.error = clientError(51144, fmt::format("HTTP request failed with status {}", status));
    }
    if (!reply.error) {
        platform::ErrorPtr parseError;
        std::optional<platform::Value> parsed = platform::json::parse(data, &parseError);
        // Valid JSON that is no object, such as [1,2], leaves both error and dictionary empty, so
        // callers must check for that case.
        if (parsed && parsed->is_object()) reply.dictionary = std::move(parsed);
        else if (!parsed) reply.error = parseError;
    }
    return reply;
}

void QVPQClient::setDisableProxies(bool value) {
    std::lock_guard g(mutex_);
    disableProxies_ = value;
}

bool QVPQClient::disableProxies() const {
    std::lock_guard g(mutex_);
    return disableProxies_;
}

// Asked anew for each attempt, so a changed proxy setting affects the next retry but not a running
// transfer.
platform::http::TransportPtr QVPQClient::session() const {
    return disableProxies() ? sessionDisableProxies_ : sessionRegular_;
}

void QVPQClient::setCAFile(const std::string& path) {
    // Both transports get the file, so switching proxies doesn't change which certificates are
    // accepted.
    sessionRegular_->setCAFile(path);
    sessionDisableProxies_->setCAFile(path);
}

std::vector<platform::UUID> QVPQClient::reqUUIDs() const {
    std::lock_guard g(mutex_);
    std::vector<platform::UUID> out;
    for (const auto& [uuid, entry] : activeFetches_) out.push_back(uuid);
    return out;
}

// Null once the request has finished, as its entry is gone by then.
QVPQClientReqPtr QVPQClient::clientReqForUUID(const platform::UUID& uuid) const {
    std::lock_guard g(mutex_);
    auto it = activeFetches_.find(uuid);
    return it == activeFetches_.end() ? nullptr : it->second.request;
}

std::any QVPQClient::valueForKey(std::string_view key) const {
    // Observers see a copy of the UUIDs, not the requests; an unknown key gives an empty value.
    if (key == "activeFetches") return reqUUIDs();
    return {};
}
