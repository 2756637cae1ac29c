/*
 * Runs JSON requests whose state lives in connections_, keyed by UUID string, from the call until
 * success or final failure. startRESTPath stores a Specs and startTask launches an attempt;
 * finished judges the reply and either completes the request or passes it to failed, which
 * schedules startTask again or gives up. An entry is removed together with its completion block,
 * so the block runs at most once. mutex_ guards the map and the settings and is released before
 * completions and notifications run. Callbacks capture a plain this, so a server must outlive its
 * transfers and pending retries.
 */
#include "quarvel/QVServer.hpp"

#include <fmt/format.h>

#include <chrono>

#include "platform/date.hpp"
#include "platform/durations.hpp"
#include "platform/notifications.hpp"
#include "platform/uuid.hpp"
#include "quarvel/QVEventLog.hpp"
#include "quarvel/QVLog.hpp"

namespace {

double now() { return platform::timeIntervalSinceReferenceDate(std::chrono::system_clock::now()); }

platform::ErrorPtr serverError(int64_t code, std::string description) {
    return platform::makeError(std::string(kQVEventLogErrorDomain), code, std::move(description));
}

}  // namespace

QVServer::QVServer() = default;
QVServer::~QVServer() = default;

QVServer& QVServer::sharedServer() {
    // Allocated once and not deleted, so callbacks still pending at process exit do not meet a
    // destroyed server.
    static QVServer* server = new QVServer();
    return *server;
}

std::string QVServer::serverURL() const { return {}; }

bool QVServer::verbose() const {
    std::lock_guard g(mutex_);
    return verbose_;
}
void QVServer::setVerbose(bool value) {
    std::lock_guard g(mutex_);
    verbose_ = value;
}
bool QVServer::turnProxyOff() const {
    std::lock_guard g(mutex_);
    return turnProxyOff_;
}
void QVServer::setTurnProxyOff(bool value) {
    std::lock_guard g(mutex_);
    turnProxyOff_ = value;
}

void QVServer::setCAFile(std::string path) {
    std::lock_guard g(mutex_);
    caFile_ = std::move(path);
}

std::string QVServer::URLForPath(std::string_view serverURL, std::string_view path, bool binary) {
    std::string text = fmt::format("{}/{}", serverURL, path);
    const size_t sep = text.find("://");
    // Text with a second "://", such as a URL carried in the query, keeps all its slashes, since
    // collapsing them would damage the inner URL.
    if (sep != std::string::npos && text.find("://", sep + 3) == std::string::npos) {
        std::string rest = text.substr(sep + 3);
        // The search restarts from the beginning after each replacement, so a run of three or more
        // slashes also shrinks to one.
        for (size_t at; (at = rest.find("//")) != std::string::npos;) rest.replace(at, 2, "/");
        text = text.substr(0, sep + 3) + rest;
    }
    if (binary) text += text.find('?') != std::string::npos ? "&compressed=1" : "?compressed=1";
    return text;
}

std::optional<std::string> QVServer::startRESTPath(std::string_view path, const std::optional<platform::Value>& dict,
                                                   CompletionBlock completionBlock) {
    Specs specs;
    specs.uuid = platform::UUID::random().string();
    specs.command = std::string(path);
    specs.started = now();
    specs.request.url = URLForPath(serverURL(), path, true);
    specs.request.method = dict ? "POST" : "GET";
    if (dict) specs.request.body = platform::json::dump(*dict);
    specs.request.connectTimeout = platform::seconds(platform::dur::QVServerRequestTimeout);
    specs.request.idleTimeout = platform::seconds(platform::dur::QVServerRequestTimeout);
    specs.request.totalTimeout = platform::seconds(platform::dur::QVPQClientRequestTotal);
    specs.request.maxBodyBytes = platform::http::kRESTClientMaxReplyBytes;
    // Captured here because a retry calls startTask from the main queue, where the caller's queue
    // could no longer be found.
    specs.queue = platform::dispatch::currentQueue();
    if (!specs.queue) specs.queue = platform::dispatch::mainQueue();
    specs.completionBlock = std::move(completionBlock);
    const std::string uuid = specs.uuid;
    {
        // The entry must be in the map before startTask looks it up, and the lock must be released
        // first because startTask takes the same non-recursive mutex. uuid was copied out above
        // since specs is moved from here.
        std::lock_guard g(mutex_);
        connections_[uuid] = std::move(specs);
    }
    startTask(uuid);
    return uuid;
}

// Launches the first attempt and each retry alike. When the entry is gone by the time a retry
// fires, nothing happens. The lock is held until dataTask is stored, so a finished() on another
// thread cannot reset the handle before it has been set.
void QVServer::startTask(const std::string& uuid) {
    std::lock_guard g(mutex_);
    auto it = connections_.find(uuid);
    if (it == connections_.end()) return;
    Specs& specs = it->second;
    specs.buffer.clear();
    // A transport per connection; without proxies for the first attempt and every retry alike.
    auto transport = platform::http::Transport::make(
        turnProxyOff_ ? platform::http::ProxyMode::None : platform::http::ProxyMode::System, specs.queue);
    if (!caFile_.empty()) transport->setCAFile(caFile_);
    // A copy, because it gains a handler and is moved away, while the stored request must stay
    // usable for the next attempt.
    platform::http::Request request = specs.request;
    request.onData = [this, uuid](std::string_view chunk) {
        if (!verbose()) return;
        std::optional<Specs> s = specsForUUID(uuid);
        if (!s) {
            QVLog(8, "Error: {}", fmt::format("Internal error. Specs not found for connection {}", uuid));
            return;
        }
        QVLog(1, "{:02f} pct connection {} got data of length {}",
              static_cast<double>(s->buffer.size()) / static_cast<double>(s->contentLength), uuid, chunk.size());
    };
    specs.dataTask = platform::http::start(transport, std::move(request),
                                           [this, uuid](platform::http::Response r) { finished(uuid, std::move(r)); });
}

void QVServer::cancelConnectionWithUUID(const std::string& uuid) {
    // The handle is copied under the lock and cancelled outside it, so that cancelling does not
    // hold the mutex that finished() needs.
    platform::http::TransferPtr task;
    {
        std::lock_guard g(mutex_);
        auto it = connections_.find(uuid);
        if (it != connections_.end()) task = it->second.dataTask;
    }
    if (task) task->cancel();
}

std::optional<QVServer::Specs> QVServer::specsForUUID(const std::string& uuid) const {
    std::lock_guard g(mutex_);
    auto it = connections_.find(uuid);
    if (it == connections_.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, QVServer::Specs> QVServer::connections() const {
    std::lock_guard g(mutex_);
    return connections_;
}

void QVServer::finished(const std::string& uuid, platform::http::Response response) {
    if (verbose() && response.error)
        QVLog(1, "connection {} failed with error {}", uuid, response.error->localizedDescription());
    bool known = false;
    {
        std::lock_guard g(mutex_);
        auto it = connections_.find(uuid);
        if (it != connections_.end()) {
            known = true;
            it->second.buffer = response.body;
            it->second.dataTask.reset();
        }
    }
    if (!known) {
        QVLog(8, "server httpConnFinished: failed with error code: {} string: \"{}\"", 1,
              fmt::format("Unable to locate specifications for {}", uuid));
        return;
    }
    // The checks run in order: transport error and 3xx give code 2, an empty body code 5, a body
    // that yields no dictionary code 3. Other statuses are not looked at, so the JSON object of a
    // 404 reply is delivered as that of a 200 is.
    if (response.error) {
        failed(uuid, 2, response.error->localizedDescription());
        return;
    }
    // Redirects are not followed: a 3xx is a failed transfer.
    if (response.status >= 300 && response.status < 400) {
        failed(uuid, 2, fmt::format("HTTP request failed with status {}", response.status));
        return;
    }
    const std::string& body = response.body;
    if (body.empty()) {
        failed(uuid, 5, "Empty data");
        return;
    }
    platform::ErrorPtr parseError;
    std::optional<platform::Value> parsed = platform::json::parse(body, &parseError);
    // An empty array stands for an empty dictionary: "[]" completes with {}, while "[1]" goes on
    // to fail with code 3.
    if (parsed && parsed->is_array() && parsed->empty()) parsed = platform::Value::object();
    if (parsed && parsed->is_object()) {
        CompletionBlock completion;
        {
            std::lock_guard g(mutex_);
            auto it = connections_.find(uuid);
            if (it != connections_.end()) {
                // The block is moved out and the entry erased in one locked step, then called
                // unlocked, so a completion may start another request on this server.
                completion = std::move(it->second.completionBlock);
                connections_.erase(it);
            }
        }
        if (completion) completion(nullptr, std::move(parsed));
        return;
    }
    const std::string text = fmt::format("Couldn't make dict from: {}", body);
    if (parsed) QVLog(8, "{}", text);
    failed(uuid, 3, parseError ? parseError->localizedDescription() : text);
}

// Decides between retry and giving up from the retries already recorded for the whole server, not
// for this connection alone. The current failure is not yet counted: if all earlier retries fall
// in the recent window, the first failure sees m = 0 and the second m = 1, and both retry; the
// third sees m = 2 and gives up. With failures spread wider, n > 2 ends it at the fourth.
void QVServer::failed(const std::string& uuid, int64_t code, std::string message) {
    QVLog(8, "server httpConnFinished: failed with error code: {} string: \"{}\"", code, message);
    const double t = now();
    retries_.accessLock();
    retries_.clearMembersOlderThan(t - platform::seconds(platform::dur::QVServerFailureWindow));
    const uint64_t n = retries_.count();
    const uint64_t m = retries_.countMembersNewerThan(t - platform::seconds(platform::dur::QVServerRecentFailureWindow));
    retries_.accessUnlock();
    QVLog(2, "{} conn failures within minute, {} within 10 sec", n, m);
    if (n > 2 || m > 1) {
        platform::NotificationCenter::defaultCenter().post(kQVServerConnFailedNotification, this);
        CompletionBlock completion;
        {
            std::lock_guard g(mutex_);
            auto it = connections_.find(uuid);
            if (it != connections_.end()) {
                completion = std::move(it->second.completionBlock);
                connections_.erase(it);
            }
        }
        if (completion) completion(serverError(code, std::move(message)), std::nullopt);
        return;
    }
    QVLog(4, "QVServer connection failed- retrying");
    // Recorded only when a retry follows; a failure that gives up adds nothing to the record.
    retries_.push(std::any(uuid));
    platform::dispatch::mainQueue()->after(platform::seconds(platform::dur::QVServerRetryDelay),
                                           [this, uuid] { startTask(uuid); });
}
