/*
 * Runs HTTP and HTTPS transfers on one detached thread that drives a libcurl multi handle. A start
 * puts the transfer's shared state in a queue and wakes the thread; begin then sets up the easy
 * handle, the libcurl callbacks fill the response, and finish releases the handle and posts the
 * completion to the transport's queue. A cancel sets a flag and goes through a second queue, so
 * libcurl handles are built and torn down on that one thread. The proxy for a URL comes from an
 * installed source or from the environment variables captured when the engine is made.
 */
#include "platform/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <pthread.h>

namespace platform::http {

namespace {

using Clock = std::chrono::steady_clock;

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char gives for bytes above 0x7f.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Gives a view into the caller's text, empty when there is no "://". The case is kept, so callers
// lower it before they compare.
std::string_view schemeOf(std::string_view url) {
    const size_t colon = url.find("://");
    return colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
}

// Tries the lower-case name first, then the upper-case one. A variable that is set but empty
// counts as unset, so an empty https_proxy still lets HTTPS_PROXY decide.
std::optional<std::string> variable(const std::map<std::string, std::string>& variables, const std::string& name) {
    for (const std::string& key : {lower(name), [&] {
             std::string upper(name);
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return upper;
         }()}) {
        auto it = variables.find(key);
        if (it != variables.end() && !it->second.empty()) return it->second;
    }
    return std::nullopt;
}

// Compares the host with the comma-separated entries, by equality or as a suffix that starts at a
// dot. The host must already be lower case and without brackets, as hostOfURL gives it, because
// only the entries are normalised here.
bool excludedByNoProxy(const std::string& noProxy, const std::string& host) {
    size_t start = 0;
    // After the last entry start becomes size + 1, which ends the loop. For "a,b" the entries
    // begin at 0 and 2, then start is 4, past the size of 3.
    while (start <= noProxy.size()) {
        size_t end = noProxy.find(',', start);
        if (end == std::string::npos) end = noProxy.size();
        std::string entry = lower(noProxy.substr(start, end - start));
        entry.erase(std::remove_if(entry.begin(), entry.end(), [](unsigned char c) { return std::isspace(c); }),
                    entry.end());
        start = end + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        // ".corp" and "corp" mean the same from here on: the domain itself and the hosts below it.
        if (entry.front() == '.') entry.erase(0, 1);
        // hostOfURL drops the brackets of an IPv6 host, so they have to go here too for the two to
        // compare equal.
        if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
        if (host == entry) return true;
        // The character before the suffix must be a dot. Host "api.corp" (8) with entry "corp" (4)
        // looks at index 8 - 4 - 1 = 3, a dot, and matches; "mycorp" has a "y" there and does not.
        // The size test first keeps the index from wrapping below zero.
        if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

// Both sources are read and replaced under the mutex, since callers on other threads may install a
// source while the I/O thread asks for a proxy.
struct ProxySourceCell {
    std::mutex mutex;
    ProxySource source;        // the installed one, or null
    ProxySource environment;   // made at the engine's first use
};

// The cell is allocated once and not freed, so the detached I/O thread can still use it while the
// process exits.
ProxySourceCell& proxyCell() {
    static auto* cell = new ProxySourceCell();
    return *cell;
}

// Copies the values, so later changes to the environment do not alter the proxy choice. Unset
// names are left out of the map.
std::map<std::string, std::string> proxyEnvironment() {
    std::map<std::string, std::string> vars;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
        if (const char* value = std::getenv(name)) vars[name] = value;
    }
    return vars;
}

}  // namespace

// Narrows the view step by step: behind the scheme, up to the path, behind the user info, then up
// to the port. The order matters, as each cut relies on the one before.
std::string hostOfURL(std::string_view url) {
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) return {};
    std::string_view rest = url.substr(sep + 3);
    // The path, query and fragment go first, so that an "@" or ":" inside them is not taken for
    // user info or a port.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // The last "@" counts, so one inside the user info does not cut the host short.
    const size_t at = rest.rfind('@');
    if (at != std::string_view::npos) rest = rest.substr(at + 1);
    // A bracketed host contains colons itself, so it is handled before the search for the port's
    // colon. Without a closing bracket the result is empty.
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) return {};
        return lower(rest.substr(1, close - 1));
    }
    return lower(rest.substr(0, rest.find(':')));
}

// The scheme's own variable wins over all_proxy, and the exclusion list is consulted only once a
// proxy was found. A scheme other than http or https goes straight to all_proxy.
std::optional<std::string> environmentProxyFor(const std::map<std::string, std::string>& variables,
                                               std::string_view url) {
    const std::string scheme = lower(schemeOf(url));
    std::optional<std::string> proxy;
    if (scheme == "https") proxy = variable(variables, "https_proxy");
    else if (scheme == "http") proxy = variable(variables, "http_proxy");
    if (!proxy) proxy = variable(variables, "all_proxy");
    if (!proxy) return std::nullopt;
    if (auto noProxy = variable(variables, "no_proxy"); noProxy && excludedByNoProxy(*noProxy, hostOfURL(url)))
        return std::nullopt;
    return proxy;
}

// The map moves into the returned function, which therefore does not depend on the caller's copy
// and keeps answering from the same values.
ProxySource environmentProxySource(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](std::string_view url) { return environmentProxyFor(variables, url); };
}

void setSystemProxySource(ProxySource source) {
    Engine::shared();  // the environment is read before anything is replaced
    // Locked only after Engine::shared() has returned: the engine's constructor takes this same
    // mutex, so the other order would deadlock on first use.
    std::lock_guard guard(proxyCell().mutex);
    proxyCell().source = std::move(source);
}

std::optional<std::string> systemProxyFor(std::string_view url) {
    Engine::shared();
    ProxySource source;
    {
        std::lock_guard guard(proxyCell().mutex);
        // The source is copied under the lock and called outside it. A slow source then blocks no
        // other caller, and a source may itself call setSystemProxySource.
        source = proxyCell().source ? proxyCell().source : proxyCell().environment;
    }
    return source ? source(url) : std::nullopt;
}

const std::string& userAgent() {
    static const std::string agent = std::string("Tarnwick/") + TWK_VERSION;
    return agent;
}

// ---------------------------------------------------------------------------------------------
// Transport

struct Transport::Impl {
    // Guards caFile, which callers set from their threads while begin reads it on the I/O thread.
    mutable std::mutex mutex;
    std::string caFile;
    CURLSH* share = nullptr;  // cookies; used only on the I/O thread
};

// Engine::shared() comes first because it runs libcurl's global initialisation, which has to
// precede the share handle. A share that cannot be made is tolerated: begin then leaves the cookie
// options out.
Transport::Transport(ProxyMode mode, dispatch::QueuePtr queue)
    : mode_(mode), queue_(std::move(queue)), impl_(std::make_unique<Impl>()) {
    Engine::shared();
    impl_->share = curl_share_init();
    // No lock functions are set on the share, so the easy handles that use it must stay on one
    // thread.
    if (impl_->share != nullptr) curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

// libcurl refuses to free a share that easy handles still use. Each transfer state holds its
// transport, and finish cleans up the easy handle before that hold ends, so the share is free by
// now.
Transport::~Transport() {
    if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

// Uses new because the constructor is private and make_shared could not reach it.
std::shared_ptr<Transport> Transport::make(ProxyMode mode, dispatch::QueuePtr queue) {
    if (!queue) queue = dispatch::concurrentQueue("platform.http.transport");
    return std::shared_ptr<Transport>(new Transport(mode, std::move(queue)));
}

// Takes effect for transfers that begin afterwards, since begin reads the path once while it sets
// up the handle.
void Transport::setCAFile(std::string path) {
    std::lock_guard guard(impl_->mutex);
    impl_->caFile = std::move(path);
}

std::string Transport::caFile() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->caFile;
}

// ---------------------------------------------------------------------------------------------
// Transfer state (touched on the I/O thread, except the flags)

struct Transfer::State {
    // Keeps the transport, and with it the share and the queue, alive for as long as the transfer
    // needs them.
    TransportPtr transport;
    Request request;
    Completion completion;
    // Set by the first cancel from any thread. begin reads it to refuse a transfer that was
    // cancelled before it started.
    std::atomic<bool> cancelled{false};
    // Set by the first finish; this flag is what makes the completion run once.
    std::atomic<bool> completed{false};

    // I/O thread only.
    CURL* easy = nullptr;
    // libcurl keeps a pointer to this list and does not copy it, so it must outlive the easy
    // handle.
    curl_slist* headerList = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Response response;
    // Tells a body over the cap from other write failures, as libcurl reports both as
    // CURLE_WRITE_ERROR.
    bool overCap = false;
    Clock::time_point idleDeadline;
    // The totals of the last progress call, kept so that onProgress can see whether anything
    // moved.
    curl_off_t lastUp = 0, lastDown = 0;
};

namespace {

// The negated test also sends NaN to zero. The cap of one year (31,536,000 s) keeps a huge or
// infinite value from overflowing the clock's tick count, and rounding up keeps a tiny positive
// time from becoming zero.
Clock::duration toDuration(double seconds) {
    if (!(seconds > 0)) return Clock::duration::zero();
    seconds = std::min(seconds, 86400.0 * 365);
    return std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Never gives 0, which libcurl would read as its default or as no limit. 0.0004 s is 0.4 ms and
// rounds up to 1; the upper cap of 1e9 ms still fits a 32-bit long.
long toMillis(double seconds) {
    if (!(seconds > 0)) return 1;
    return static_cast<long>(std::min(std::ceil(seconds * 1000.0), 1e9));
}

// The libcurl code is added to the info only when libcurl itself reported the failure; a cancel or
// an idle time-out has none.
ErrorPtr urlError(int64_t code, std::string description, std::optional<int> curlCode = std::nullopt) {
    Value info = Value::object();
    info[std::string(kNSLocalizedDescriptionKey)] = std::move(description);
    if (curlCode) info["curl_code"] = *curlCode;
    return makeError(std::string(kURLErrorDomain), code, std::move(info));
}

// Groups libcurl's results into the URL error codes. A certificate that fails verification has its
// own code, apart from the other TLS failures. The write error of a body over the cap is caught in
// run before this is asked.
int64_t mapCurlCode(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return kURLErrorTimedOut;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT: return kURLErrorUnsupportedURL;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return kURLErrorCannotFindHost;
        case CURLE_COULDNT_CONNECT: return kURLErrorCannotConnectToHost;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE: return kURLErrorNetworkConnectionLost;
        case CURLE_TOO_MANY_REDIRECTS: return kURLErrorHTTPTooManyRedirects;
        case CURLE_PEER_FAILED_VERIFICATION: return kURLErrorServerCertificateUntrusted;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT: return kURLErrorSecureConnectionFailed;
        default: return kURLErrorUnknown;
    }
}

// libcurl calls this on the I/O thread with decoded bytes. Returning anything but the full size
// makes it abort the transfer with CURLE_WRITE_ERROR.
size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<Transfer::State*>(user);
    const size_t n = size * count;
    // Checked before the append, so the kept body does not grow past the cap. With 100 bytes kept
    // and a cap of 120, a chunk of 20 is accepted and one of 21 is refused.
    if (s->request.maxBodyBytes && s->response.body.size() + n > *s->request.maxBodyBytes) {
        s->overCap = true;
        return 0;
    }
    if (s->request.keepBody) s->response.body.append(data, n);
    if (s->request.onBytes && n > 0) s->request.onBytes(n);
    s->idleDeadline = Clock::now() + toDuration(s->request.idleTimeout);
    if (s->request.onData && n > 0) {
        // libcurl's buffer is valid only during this call, so the queued job gets its own copy.
        std::string chunk(data, n);
        s->transport->queue()->async(
            [fn = s->request.onData, chunk = std::move(chunk)] { fn(chunk); });
    }
    return n;
}

// libcurl passes one complete header line per call, line end included. The blank line that closes
// the headers has no colon and is dropped.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<Transfer::State*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    s->idleDeadline = Clock::now() + toDuration(s->request.idleTimeout);
    if (line.starts_with("HTTP/")) {
        s->response.headers.clear();  // a new reply (after a redirect or a 100)
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        // Names keep their case and repeated headers stay separate entries, in the order received.
        s->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return n;
}

// Lets the request's source fill libcurl's buffer; 0 ends the body. The idle deadline is not moved
// here but in onProgress, once the sent count grows.
size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    auto* s = static_cast<Transfer::State*>(user);
    return s->request.bodySource(buffer, size * count);
}

// libcurl also calls this when nothing has moved, so the idle deadline is pushed back only if a
// count changed. Returning 0 lets the transfer go on.
int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* s = static_cast<Transfer::State*>(user);
    if (dlnow != s->lastDown || ulnow != s->lastUp) {
        // Going from 1000 to 1500 sent bytes reports 500. A count that falls back reports nothing,
        // as the unsigned difference would wrap to a huge number. Received bytes are left to
        // onWrite, so they are not counted twice.
        if (s->request.onBytes && ulnow > s->lastUp) s->request.onBytes(static_cast<uint64_t>(ulnow - s->lastUp));
        s->lastDown = dlnow;
        s->lastUp = ulnow;
        s->idleDeadline = Clock::now() + toDuration(s->request.idleTimeout);
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Engine

struct Engine::Impl {
    // Used on the I/O thread, except for curl_multi_wakeup, which libcurl allows from any thread.
    CURLM* multi = nullptr;
    // Guards the two queues below and nothing else.
    std::mutex mutex;
    std::deque<std::shared_ptr<Transfer::State>> submissions;
    std::deque<std::shared_ptr<Transfer::State>> cancellations;
    // I/O thread only.
    std::unordered_map<CURL*, std::shared_ptr<Transfer::State>> running;

    void run();
    void begin(const std::shared_ptr<Transfer::State>& s);
    void finish(const std::shared_ptr<Transfer::State>& s, ErrorPtr error);
    // A wake-up sent while the thread is not polling makes its next poll return at once, so work
    // queued just before the thread goes to sleep is not missed.
    void wake() { curl_multi_wakeup(multi); }
};

namespace {
// Gives Transfer::cancel a way to the engine's queues. The constructor sets it, so it is there
// before start can return a Transfer.
Engine::Impl* gImpl = nullptr;
}

// The order counts: libcurl's global initialisation, then the environment, then the multi handle,
// and the thread last, because it uses the multi handle from its first pass.
Engine::Engine() : impl_(new Impl()) {
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_ALL); });
    {
        std::lock_guard guard(proxyCell().mutex);
        proxyCell().environment = environmentProxySource(proxyEnvironment());
    }
    impl_->multi = curl_multi_init();
    gImpl = impl_;
    std::thread([impl = impl_] {
        ::pthread_setname_np(::pthread_self(), "platform.http");
        impl->run();
    }).detach();
}

// Allocated once and not destroyed, so the detached thread's state stays valid until the process
// ends.
Engine& Engine::shared() {
    static Engine* engine = new Engine();
    return *engine;
}

// The queue and the returned Transfer share the state, so dropping the Transfer does not stop the
// transfer. The transport must not be null: begin and finish use it unchecked.
TransferPtr Engine::start(const TransportPtr& transport, Request request, Completion completion) {
    auto state = std::make_shared<Transfer::State>();
    state->transport = transport;
    state->request = std::move(request);
    state->completion = std::move(completion);
    {
        std::lock_guard guard(impl_->mutex);
        impl_->submissions.push_back(state);
    }
    impl_->wake();
    return std::make_shared<Transfer>(std::move(state));
}

TransferPtr start(const TransportPtr& transport, Request request, Completion completion) {
    return Engine::shared().start(transport, std::move(request), std::move(completion));
}

// The exchange lets only the first call queue a cancellation. Both the flag and the queue are
// needed: the flag stops a transfer that has not begun, the queue ends one that is running.
void Transfer::cancel() {
    if (state_->completed.load() || state_->cancelled.exchange(true)) return;
    Engine::Impl* impl = gImpl;
    {
        std::lock_guard guard(impl->mutex);
        impl->cancellations.push_back(state_);
    }
    impl->wake();
}

// Says that a cancel was asked for, not how the transfer ended; one that completed first may still
// deliver its reply.
bool Transfer::isCancelled() const { return state_->cancelled.load(); }

// The single way out for a transfer, on the I/O thread. The first caller wins, so a cancel that
// arrives after a reply or a time-out does nothing.
void Engine::Impl::finish(const std::shared_ptr<Transfer::State>& s, ErrorPtr error) {
    if (s->completed.exchange(true)) return;
    if (s->easy != nullptr) {
        // The handle leaves the multi handle before it is cleaned up, as libcurl requires, and the
        // header list is freed only after that, since the handle still points to it.
        curl_multi_remove_handle(multi, s->easy);
        running.erase(s->easy);
        curl_easy_cleanup(s->easy);
        s->easy = nullptr;
    }
    if (s->headerList != nullptr) {
        curl_slist_free_all(s->headerList);
        s->headerList = nullptr;
    }
    Response response = std::move(s->response);
    response.error = std::move(error);
    // A failed transfer shows nothing of a partial reply: status, headers and body are reset
    // beside the error.
    if (response.error) {
        response.status = 0;
        response.headers.clear();
        response.body.clear();
    }
    Completion completion = std::move(s->completion);
    // Even a refused or cancelled transfer reports through the queue, so the completion is not
    // called from inside start or cancel. The job holds the transport until the completion has
    // run.
    s->transport->queue()->async(
        [completion = std::move(completion), response = std::move(response), keep = s->transport]() mutable {
            if (completion) completion(std::move(response));
        });
}

void Engine::Impl::begin(const std::shared_ptr<Transfer::State>& s) {
    if (s->cancelled.load()) {
        finish(s, urlError(kURLErrorCancelled, "cancelled"));
        return;
    }
    CURL* e = curl_easy_init();
    if (e == nullptr) {
        finish(s, urlError(kURLErrorUnknown, "Unable to make a transfer"));
        return;
    }
    // Stored before anything else can fail, so that finish finds the handle and releases it.
    s->easy = e;
    const Request& r = s->request;
    const bool https = lower(schemeOf(r.url)) == "https";
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, s.get());
    // libcurl must not use signals for its time-outs in a process with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errorBuffer);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.followRedirects ? 1L : 0L);
    if (r.followRedirects) {
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        // A transfer that began on https may not be redirected to plain http.
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    }
    if (r.acceptEncoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    if (r.bufferSize) {
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(*r.bufferSize));
        curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(*r.bufferSize));
    }
    curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent().c_str());
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string caFile = s->transport->caFile();
    if (!caFile.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
        // Without this, libcurl's default certificate directory would add its authorities to those
        // of the file.
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    if (s->transport->proxyMode() == ProxyMode::None) {
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    } else {
        // Asked once per transfer, for the first URL, so redirects keep that proxy. The source
        // runs on the I/O thread and holds up the other transfers while it works.
        const std::optional<std::string> proxy = systemProxyFor(r.url);
        curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
        if (proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    }
    if (s->transport->impl().share != nullptr) {
        curl_easy_setopt(e, CURLOPT_SHARE, s->transport->impl().share);
        curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
    }
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, toMillis(r.connectTimeout));
    if (r.totalTimeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, toMillis(*r.totalTimeout));
    // A header name without a value removes the header libcurl would add by itself. Larger bodies
    // are then sent without first waiting for a 100 reply.
    s->headerList = curl_slist_append(s->headerList, "Expect:");
    if (r.bodySource) s->headerList = curl_slist_append(s->headerList, "Transfer-Encoding: chunked");
    for (const std::string& h : r.headers) s->headerList = curl_slist_append(s->headerList, h.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->headerList);
    if (r.bodySource) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(e, CURLOPT_READDATA, s.get());
    } else if (r.body) {
        // The size has to be set before the copy: libcurl copies that many bytes at once, while
        // without a size it would stop at the first zero byte.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, r.body->c_str());
    }
    if (r.method == "GET") {
        if (!r.body) curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
        // Tells libcurl to expect no reply body; changing the method name alone would leave it
        // waiting for one.
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.method != "POST" || (!r.body && !r.bodySource)) {
        // Replaces only the method word, as for PUT or DELETE; the body options above still decide
        // what is sent. A POST without any body also lands here, because nothing above has made it
        // a POST.
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, s.get());
    // libcurl does not call onProgress unless this is switched off.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    // The idle time runs from here, so connecting counts too: an idle time-out shorter than the
    // connect time-out ends a slow connection first.
    s->idleDeadline = Clock::now() + toDuration(std::max(r.idleTimeout, 0.0));
    // Entered before the handle is added: the map owns the state while libcurl holds bare pointers
    // to it, and finish expects to find the entry on failure.
    running.emplace(e, s);
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
        finish(s, urlError(kURLErrorUnknown, "Unable to start a transfer"));
    }
}

// One pass takes the queued work, lets libcurl move data, finishes what is done or idle, then
// sleeps until there is something to do.
void Engine::Impl::run() {
    for (;;) {
        std::deque<std::shared_ptr<Transfer::State>> submitted, cancelled;
        {
            std::lock_guard guard(mutex);
            // Swapping keeps the lock short, and begin and finish run without it, so a callback
            // may start or cancel transfers.
            submitted.swap(submissions);
            cancelled.swap(cancellations);
        }
        // Starts go first. A transfer started and cancelled within one pass is refused by begin,
        // and the finish from the second loop then does nothing.
        for (auto& s : submitted) begin(s);
        for (auto& s : cancelled) finish(s, urlError(kURLErrorCancelled, "cancelled"));

        int stillRunning = 0;
        curl_multi_perform(multi, &stillRunning);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            auto it = running.find(msg->easy_handle);
            if (it == running.end()) continue;
            // A copy, because finish erases the map entry that holds this pointer.
            std::shared_ptr<Transfer::State> s = it->second;
            // Read before finish, since removing the handle makes the message invalid.
            const CURLcode code = msg->data.result;
            if (code == CURLE_OK) {
                long status = 0;
                curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
                s->response.status = status;
                finish(s, nullptr);
            } else if (code == CURLE_WRITE_ERROR && s->overCap) {
                finish(s, urlError(kURLErrorDataLengthExceedsMaximum, "response too large",
                                   static_cast<int>(code)));
            } else {
                // libcurl does not fill the buffer for every failure; the general text of the code
                // then stands in.
                std::string description = s->errorBuffer[0] != '\0' ? std::string(s->errorBuffer)
                                                                     : std::string(curl_easy_strerror(code));
                finish(s, urlError(mapCurlCode(code), std::move(description), static_cast<int>(code)));
            }
        }

        // Idle deadlines.
        const Clock::time_point now = Clock::now();
        Clock::time_point next = now + std::chrono::seconds(1);
        // Collected first, because finish erases from the map that is being walked.
        std::vector<std::shared_ptr<Transfer::State>> idle;
        for (auto& [easy, s] : running) {
            if (s->idleDeadline <= now) idle.push_back(s);
            else next = std::min(next, s->idleDeadline);
        }
        for (auto& s : idle) finish(s, urlError(kURLErrorTimedOut, "The request timed out."));
        if (!idle.empty()) continue;

        // With nothing running only a start or a cancel (through wake()) has work for this thread: it
        // sleeps until then instead of turning once a second.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
        const int timeout = running.empty() ? std::numeric_limits<int>::max()
                                            : static_cast<int>(std::clamp<long long>(wait, 1, 1000));
        // Returns early on socket activity, on libcurl's own timers and on a wake-up.
        curl_multi_poll(multi, nullptr, 0, timeout, nullptr);
    }
}

}  // namespace platform::http
