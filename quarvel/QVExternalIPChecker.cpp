/*
 * Finds the machine's public IPv4 and IPv6 addresses by asking HTTP endpoints that answer with the
 * caller's address. checkWithCB starts requests to the first two endpoints, and complete() handles
 * each reply; if both have answered without yielding both families, it starts the backups. The
 * check ends when both families are known or no request is outstanding, and the callback is then
 * called once. Each check has its own CheckState, shared by its completions and guarded by
 * checkLock_, while the status and addresses belong to the checker. Notifications and the callback
 * run after the lock is released.
 */
#include "quarvel/QVExternalIPChecker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "platform/defaults.hpp"
#include "platform/durations.hpp"
#include "platform/format.hpp"
#include "platform/hostname.hpp"
#include "platform/http.hpp"
#include "platform/notifications.hpp"
#include "quarvel/QVEventLog.hpp"
#include "quarvel/QVLog.hpp"

#ifndef QUARVEL_IP_ECHO_ENDPOINTS
#error "QUARVEL_IP_ECHO_ENDPOINTS: five base URLs separated by blanks"
#endif

namespace {

constexpr int32_t kLevelDebug = 1;
constexpr int32_t kLevelNotice = 2;
constexpr int32_t kLevelWarning = 4;

constexpr std::string_view kScheme = "http://";
// Position decides the role: endpoints 0 and 1 are asked first, the rest are backups.
constexpr size_t kPrimaryCount = 2;

// A check moves only forward through these, and kStageDone is final. The stage decides whether an
// empty outstanding set starts the backups or ends the check.
enum Stage { kStageNotAnswered = 0, kStagePrimaries = 1, kStageBackups = 2, kStageDone = 3 };

// Returns false whatever it is given, so a caller can store the reason and reject in one
// statement. A null reason is allowed.
bool fail(std::string* reason, std::string text) {
    if (reason != nullptr) *reason = std::move(text);
    return false;
}

// Accepts ASCII digits only and rejects empty text, which keeps signs and blanks away from
// std::stoi.
bool isDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

platform::ErrorPtr noAddressError() {
    return platform::makeError(std::string(kQVEventLogErrorDomain), kQVExternalIPCheckerErrorNoAddress,
                               std::string("Unable to determine IP address"));
}

}  // namespace

namespace QVExternalIPCheckerDetail {

bool isValidBase(std::string_view base, std::string* reason) {
    if (!base.starts_with(kScheme)) return fail(reason, "not an http:// URL");
    std::string_view authority = base.substr(kScheme.size());
    for (char c : {'/', '?', '#', '@'}) {
        if (authority.find(c) != std::string_view::npos) return fail(reason, "has a path, query, fragment or user");
    }

    std::string_view host;
    std::optional<std::string_view> port;
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail(reason, "unclosed IPv6 literal");
        // The host keeps its brackets here and loses them for the address parser: "[::1]:80" gives
        // the host "[::1]", the parsed text "::1" and the port "80".
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return fail(reason, "text after the IPv6 literal");
            port = rest.substr(1);
        }
        std::optional<QVIPAddress> address = QVIPAddress::addressWithString(host.substr(1, host.size() - 2));
        if (!address || !address->isIPv6() || host.find('/') != std::string_view::npos) {
            return fail(reason, "not an IPv6 literal");
        }
    } else {
        const size_t colon = authority.find(':');
        // Without a colon the count is npos, which makes the whole authority the host.
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port->find(':') != std::string_view::npos) return fail(reason, "unbracketed IPv6 literal");
        }
        if (host.empty()) return fail(reason, "empty host");
        // No colon is left here, so the only literal this can be is an IPv4 address.
        if (!platform::isValidHostOrIPLiteral(host)) return fail(reason, "not a host name or address");
    }

    if (port) {
        // A colon with nothing after it gives an empty port, which is rejected here. Five digits
        // at most keep std::stoi within range, 99999 being the largest value that reaches the test
        // below.
        if (!isDigits(*port) || port->size() > 5) return fail(reason, "bad port");
        const int value = std::stoi(std::string(*port));
        if (value < 1 || value > 65535) return fail(reason, "port out of range");
    }
    return true;
}

// All or nothing: a wrong count or a single bad entry rejects the whole list, so configured and
// built-in endpoints are never mixed. Entry numbers in the reasons start at 0.
std::optional<QVExternalIPCheckerEndpoints> endpointsFromValue(const platform::Value& value, std::string* reason) {
    const platform::Value* array = platform::json::asArray(value);
    if (array == nullptr) {
        fail(reason, "not an array");
        return std::nullopt;
    }
    if (array->size() != kQVExternalIPCheckerEndpointCount) {
        fail(reason, fmt::format("{} entries instead of {}", array->size(), kQVExternalIPCheckerEndpointCount));
        return std::nullopt;
    }
    QVExternalIPCheckerEndpoints bases;
    for (size_t i = 0; i < bases.size(); ++i) {
        std::optional<std::string> text = platform::json::asString((*array)[i]);
        if (!text) {
            fail(reason, fmt::format("entry {} is not a string", i));
            return std::nullopt;
        }
        std::string why;
        if (!isValidBase(*text, &why)) {
            // The entry is quoted as JSON, so no control character reaches the log.
            fail(reason, fmt::format("entry {} {}: {}", i, platform::json::dump(platform::Value(*text)), why));
            return std::nullopt;
        }
        bases[i] = std::move(*text);
    }
    return bases;
}

// Splits the build-time list at blanks, skipping runs of them. With too few entries the remaining
// bases are empty strings; extra entries are ignored.
QVExternalIPCheckerEndpoints buildDefaultEndpoints() {
    QVExternalIPCheckerEndpoints bases;
    std::string_view list = QUARVEL_IP_ECHO_ENDPOINTS;
    for (std::string& base : bases) {
        while (list.starts_with(' ')) list.remove_prefix(1);
        const size_t blank = list.find(' ');
        base = std::string(list.substr(0, blank));
        list = blank == std::string_view::npos ? std::string_view{} : list.substr(blank);
    }
    return bases;
}

// Base i always gets target i, so the order of the configured bases matters.
QVExternalIPCheckerEndpoints endpointURLs(const QVExternalIPCheckerEndpoints& bases) {
    QVExternalIPCheckerEndpoints urls;
    for (size_t i = 0; i < urls.size(); ++i) urls[i] = bases[i] + std::string(kTargets[i]);
    return urls;
}

// The body must be a bare address, apart from blanks and line ends around it. A body that is
// empty, blank or not valid UTF-8 gives nullopt.
std::optional<QVIPAddress> addressFromBody(std::string_view body) {
    if (!platform::utf8::isValid(body)) return std::nullopt;
    constexpr std::string_view kBlanks = " \t\r\n";
    const size_t first = body.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return std::nullopt;
    const size_t last = body.find_last_not_of(kBlanks);
    return QVIPAddress::addressWithString(body.substr(first, last - first + 1));
}

}  // namespace QVExternalIPCheckerDetail

using namespace QVExternalIPCheckerDetail;

// One check's record, shared by its completions. Guarded by the checker's check lock.
struct QVExternalIPChecker::CheckState {
    int stage = kStageNotAnswered;
    std::optional<QVIPAddress> foundV4;
    std::optional<QVIPAddress> foundV6;
    std::set<size_t> outstanding;  // endpoint indices, so equal URLs stay apart
    QVExternalIPCheckerEndpoints urls;
    // One handle for each request started, primaries and backups alike, so that ending the check
    // can cancel what is still running.
    std::vector<Fetcher::Cancel> transfers;
    std::function<void(platform::ErrorPtr)> callback;
    std::shared_ptr<QVExternalIPChecker> keepAlive;  // until the callback has been called
};

QVExternalIPChecker::QVExternalIPChecker(FetcherFactory fetcherFactory)
    : uuid_(platform::UUID::random()), fetcherFactory_(std::move(fetcherFactory)) {}

// checkWithCB calls shared_from_this(), which needs an object already owned by a shared_ptr;
// creating it here ensures that.
std::shared_ptr<QVExternalIPChecker> QVExternalIPChecker::make(FetcherFactory fetcherFactory) {
    return std::shared_ptr<QVExternalIPChecker>(new QVExternalIPChecker(std::move(fetcherFactory)));
}

std::shared_ptr<QVExternalIPChecker> QVExternalIPChecker::make() { return make(engineFetcherFactory()); }

std::string QVExternalIPChecker::description() const { return fmt::format("QVExternalIPChecker {}", uuid_); }

// Read anew for each check, so a changed setting applies from the next one. An unset value falls
// back silently, an invalid one with a warning.
QVExternalIPCheckerEndpoints QVExternalIPChecker::endpointBases() {
    const platform::Value value = platform::Defaults::standard().objectForKey(kQVExternalIPCheckerEndpoints);
    if (value.is_null()) return buildDefaultEndpoints();
    std::string reason;
    if (std::optional<QVExternalIPCheckerEndpoints> bases = endpointsFromValue(value, &reason)) return *bases;
    QVLog(kLevelWarning, "kQVExternalIPCheckerEndpoints ignored: {}", reason);
    return buildDefaultEndpoints();
}

// Each call gets its own record, but overlapping checks share the status and the addresses, which
// a new call resets. The record's reference keeps the checker alive even if the caller drops it
// right away.
void QVExternalIPChecker::checkWithCB(std::function<void(platform::ErrorPtr)> cb) {
    auto state = std::make_shared<CheckState>();
    state->urls = endpointURLs(endpointBases());
    state->callback = std::move(cb);
    state->keepAlive = shared_from_this();

    // 1 means running, 2 that both families were found, 3 that the check ended without both.
    status_.store(1);
    addrV4_.store(std::nullopt);
    addrV6_.store(std::nullopt);

    std::lock_guard guard(checkLock_);
    // Made on the first check and reused by later ones, so their completions share one queue.
    if (!fetcher_) {
        queue_ = platform::dispatch::serialQueue("QVExternalIPChecker_q");
        fetcher_ = fetcherFactory_(queue_);
    }
    // Both indices go in before either request starts, so that the first reply cannot find the set
    // empty and move on to the backups early.
    for (size_t index = 0; index < kPrimaryCount; ++index) state->outstanding.insert(index);
    for (size_t index = 0; index < kPrimaryCount; ++index) start(state, index);
}

// Under the check lock.
void QVExternalIPChecker::start(const std::shared_ptr<CheckState>& state, size_t index) {
    std::weak_ptr<QVExternalIPChecker> weakSelf = weak_from_this();
    // The cancel handle is stored while checkLock_ is held, so the complete() that ends the check
    // finds the handle of each request started.
    state->transfers.push_back(fetcher_->get(state->urls[index], [weakSelf, state, index](Reply reply) {
        // A check keeps its checker until the callback; later completions find the record done.
        if (std::shared_ptr<QVExternalIPChecker> self = weakSelf.lock()) self->complete(state, index, std::move(reply));
    }));
}

void QVExternalIPChecker::complete(const std::shared_ptr<CheckState>& state, size_t index, Reply reply) {
    std::vector<std::string_view> families;  // notifications to post, in order
    std::function<void(platform::ErrorPtr)> callback;
    platform::ErrorPtr callbackError;
    // Takes over the record's reference, which is then dropped on return, after the lock is
    // released and the callback has run.
    std::shared_ptr<QVExternalIPChecker> keepAlive;
    {
        std::lock_guard guard(checkLock_);
        // Requests cancelled or still in flight when the check ended may complete later and must
        // not change the results or call back again.
        if (state->stage == kStageDone) return;
        if (state->stage == kStageNotAnswered) state->stage = kStagePrimaries;

        // The body decides, and the HTTP status is only logged. A failed request adds no address
        // but still counts as answered below.
        if (!reply.error) {
            std::optional<QVIPAddress> address = addressFromBody(reply.body);
            if (address && address->isIPv4()) {
                state->foundV4 = address;
            } else if (address && address->isIPv6()) {
                state->foundV6 = address;
            } else {
                QVLog(kLevelNotice, "URL check conn returned no error, but no IP address either. {} {}",
                      state->urls[index], reply.httpStatus);
            }
        }
        state->outstanding.erase(index);

        // exchange returns the previous value, so the notification is posted only when the family
        // had no address yet. If one reply gives A and a later one B, B replaces A without a
        // second post.
        if (state->foundV4 && addrV4_.load() != state->foundV4) {
            if (!addrV4_.exchange(state->foundV4)) families.push_back("ipv4");
        }
        if (state->foundV6 && addrV6_.load() != state->foundV6) {
            if (!addrV6_.exchange(state->foundV6)) families.push_back("ipv6");
        }

        const bool bothFound = state->foundV4 && state->foundV6;
        // callbackError stays null on this path, which tells the callback that both families were
        // found.
        if (bothFound) {
            state->stage = kStageDone;
            for (const Fetcher::Cancel& cancel : state->transfers) cancel();
            state->outstanding.clear();
            status_.store(2);
        } else if (!state->outstanding.empty()) {
            // Waiting for the next completion.
        } else if (state->stage == kStagePrimaries) {
            QVLog(kLevelWarning, "haven't gotten both IPv4 and IPv6 adddresses yet, trying backup URLs");
            // Set before the backups start, so the next time the set runs empty the check ends.
            // Addresses from the primaries are kept: an IPv4 found there needs only an IPv6 from a
            // backup.
            state->stage = kStageBackups;
            for (size_t backup = kPrimaryCount; backup < kQVExternalIPCheckerEndpointCount; ++backup) {
                state->outstanding.insert(backup);
            }
            for (size_t backup = kPrimaryCount; backup < kQVExternalIPCheckerEndpointCount; ++backup) {
                QVLog(kLevelDebug, "Starting data session for URL: {}", state->urls[backup]);
                start(state, backup);
            }
        } else {
            // Reached when the backups have answered too. Status 3 and the error are also given
            // when one family was found; that address stays readable, and only the warning is
            // limited to finding neither.
            state->stage = kStageDone;
            for (const Fetcher::Cancel& cancel : state->transfers) cancel();
            if (!state->foundV4 && !state->foundV6) QVLog(kLevelWarning, "{} found no IP addresses", description());
            status_.store(3);
            callbackError = noAddressError();
        }
        if (state->stage == kStageDone) {
            // Lets go of the transfers now; otherwise the record would hold them for as long as a
            // late completion holds the record.
            state->transfers.clear();
            callback = std::move(state->callback);
            // A moved-from std::function has an unspecified state, so it is emptied explicitly.
            state->callback = nullptr;
            keepAlive = std::move(state->keepAlive);
        }
    }

    // Outside the lock: observers and the callback read the addresses and take locks of their own.
    for (std::string_view family : families) {
        platform::NotificationCenter::defaultCenter().post(kQVExternalIPCheckerDidGetIPNotification, this,
                                                           platform::UserInfo{{"family", std::string(family)}});
    }
    // Comes after the notifications, so observers have been told of a new address before the
    // callback runs. An empty callback is allowed.
    if (callback) callback(std::move(callbackError));
}

// ---- transfers on the libcurl engine ----

namespace {

// An address needs only a few dozen bytes, so a far larger reply is not worth receiving.
constexpr size_t kMaxBodyBytes = 4096;

// GETs in the system-proxy mode, with the check's time-outs and body cap, completing on the checker's queue.
class EngineFetcher : public Fetcher {
public:
    explicit EngineFetcher(platform::dispatch::QueuePtr queue)
        : transport_(platform::http::Transport::make(platform::http::ProxyMode::System, std::move(queue))) {}

    // Connecting and idling share one limit, while the total time has its own, so a server that
    // keeps sending slowly still cannot hold up the check.
    Cancel get(const std::string& url, std::function<void(Reply)> completion) override {
        platform::http::Request request;
        request.url = url;
        request.connectTimeout = platform::seconds(platform::dur::QVExternalIPCheckerRequestTimeout);
        request.idleTimeout = platform::seconds(platform::dur::QVExternalIPCheckerRequestTimeout);
        request.totalTimeout = platform::seconds(platform::dur::QVExternalIPCheckerResourceTimeout);
        request.maxBodyBytes = kMaxBodyBytes;
        platform::http::TransferPtr transfer = platform::http::start(
            transport_, std::move(request), [completion = std::move(completion)](platform::http::Response response) {
                completion(Reply{std::move(response.error), response.status, std::move(response.body)});
            });
        // The returned function holds the transfer, so it can be cancelled for as long as the
        // record keeps the handle.
        return [transfer] { transfer->cancel(); };
    }

private:
    platform::http::TransportPtr transport_;
};

}  // namespace

// The factory receives the queue from checkWithCB, which makes it the queue on which the transport
// completes.
FetcherFactory QVExternalIPCheckerDetail::engineFetcherFactory() {
    return [](platform::dispatch::QueuePtr queue) { return std::make_shared<EngineFetcher>(std::move(queue)); };
}
