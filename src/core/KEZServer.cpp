/*
 * Builds the base URL of the service's API and turns named operations into JSON requests below it.
 * The public operations hand a fixed endpoint path and the body to fetch, which checks the body,
 * then the base URL, and passes the request to the inherited startRESTPath. The base is worked out
 * afresh from the environment and user defaults when asked for, so a changed setting needs no new
 * object. Refusals and replies reach the caller through the same callback.
 */
#include "core/KEZServer.hpp"

#include <cstdlib>

#include "core/TWKSettings.hpp"
#include "crossproject_shared/TWKErrors.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/hostname.hpp"
#include "quarvel/QVEventLog.hpp"
#include "quarvel/QVLog.hpp"

using platform::Value;

namespace {

constexpr int32_t kLevelNotice = 2;
constexpr int32_t kLevelWarning = 4;
constexpr std::string_view kScheme = "https://";
constexpr std::string_view kAPIPath = "/pq/kez/";

std::string baseForHost(const std::string& host) {
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(kScheme) + (v6 ? "[" + host + "]" : host) + std::string(kAPIPath);
}

// An absolute path of plain segments: no query, fragment, escape or space.
bool plainPath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    for (char c : path) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '/' && c != '-' && c != '.' && c != '_' && c != '~') return false;
    }
    return true;
}

}  // namespace

// The CA file setting is read once, at construction, so the shared object keeps the file it found
// on first use.
KEZServer::KEZServer() {
    if (std::optional<std::string> ca = TWKSettings::serviceCAFile()) setCAFile(*ca);
}

KEZServer& KEZServer::sharedServer() {
    // Allocated and not deleted, so no destructor runs at process exit while a request may still
    // be using the object.
    static KEZServer* server = new KEZServer();
    return *server;
}

std::string KEZServer::baseURLFor(const std::optional<std::string>& environmentURL, const Value& hostSetting) {
    // An environment value that is present decides alone: if it is invalid the result is empty,
    // with no fall back to the host setting.
    if (environmentURL) {
        const std::string& text = *environmentURL;
        if (text.starts_with(kScheme)) {
            const size_t slash = text.find('/', kScheme.size());
            std::string path = slash == std::string::npos ? std::string("/") : text.substr(slash);
            std::optional<std::string> origin = TWKSettings::parseServiceURL(std::string_view(text).substr(0, slash));
            if (origin && plainPath(path)) {
                if (path.back() != '/') path += '/';
                return *origin + path;
            }
        }
        QVLog(kLevelWarning, "Ignoring invalid {}: {}", kKEZServiceURLEnvironment, QVLogSafe(text));
        return {};
    }
    // An unset setting and an empty string both take the default host; a value of another type, or
    // an invalid host, is refused instead.
    if (hostSetting.is_null()) return baseForHost(kKEZServerDefaultAPIHost);
    if (hostSetting.is_string()) {
        const std::string host = hostSetting.get<std::string>();
        if (host.empty()) return baseForHost(kKEZServerDefaultAPIHost);
        if (platform::isValidHostOrIPLiteral(host)) return baseForHost(host);
    }
    QVLog(kLevelWarning, "Refusing {} {}: not a host name or address", kKEZServerAPIHost,
          QVLogSafe(platform::json::dump(hostSetting)));
    return {};
}

std::string KEZServer::serverURL() const {
    std::optional<std::string> environmentURL;
    // A variable set to nothing counts as unset, so the host setting applies.
    if (const char* v = std::getenv(kKEZServiceURLEnvironment); v != nullptr && *v != '\0') environmentURL = v;
    return baseURLFor(environmentURL, platform::Defaults::standard().objectForKey(kKEZServerAPIHost));
}

KEZServer::Handle KEZServer::fetch(std::string_view path, const std::optional<Value>& body, Callback cb) {
    const std::string name(path);
    // Consumes cb, so each use must return at once; the request below moves the same callback.
    auto refuse = [&](platform::ErrorPtr error) -> Handle {
        QVLog(kLevelNotice, "KEZServer {} refused: {}", name, error->localizedDescription());
        // Where the base delivers its completions, and never before returning.
        platform::dispatch::QueuePtr queue = platform::dispatch::currentQueue();
        if (!queue) queue = platform::dispatch::mainQueue();
        if (cb) queue->async([cb = std::move(cb), error] { cb(error, std::nullopt); });
        return std::nullopt;
    };
    if (body && !body->is_object())
        return refuse(TWKErrors::errorWithCode(TWKErrorCode::unexpected_object_class, "request body must be a JSON object"));
    if (serverURL().empty()) return refuse(platform::makeError(std::string(kQVEventLogErrorDomain), 2, std::string("unsupported URL")));

    QVLog(kLevelNotice, "KEZServer {} {}", body ? "POST" : "GET", name);
    // The completion owns copies of what it needs, because it can run after fetch has returned and
    // the path view is gone.
    return startRESTPath(path, body, [name, cb = std::move(cb)](platform::ErrorPtr error, std::optional<Value> dict) {
        if (error) QVLog(kLevelNotice, "KEZServer {} failed: {} {}", name, error->domain, error->code);
        else QVLog(kLevelNotice, "KEZServer {} answered", name);
        if (cb) cb(std::move(error), std::move(dict));
    });
}

// Without a body the request counts as a GET and skips the object check.
KEZServer::Handle KEZServer::ping(Callback cb) { return fetch("ping", std::nullopt, std::move(cb)); }
KEZServer::Handle KEZServer::checkUsername(const Value& body, Callback cb) {
    return fetch("check-username", body, std::move(cb));
}
KEZServer::Handle KEZServer::createAccount(const Value& body, Callback cb) {
    return fetch("create-account", body, std::move(cb));
}
KEZServer::Handle KEZServer::forgotPassword(const Value& body, Callback cb) {
    return fetch("forgotpw", body, std::move(cb));
}
KEZServer::Handle KEZServer::resendEmail(const Value& body, Callback cb) {
    return fetch("resend-email", body, std::move(cb));
}
KEZServer::Handle KEZServer::registerInstance(const Value& body, Callback cb) {
    return fetch("register", body, std::move(cb));
}
KEZServer::Handle KEZServer::submitCSR(const Value& body, Callback cb) { return fetch("csr", body, std::move(cb)); }
KEZServer::Handle KEZServer::kezCode(const Value& body, Callback cb) { return fetch("kezcode", body, std::move(cb)); }
KEZServer::Handle KEZServer::shareKezCode(const Value& body, Callback cb) {
    return fetch("share-kezcode", body, std::move(cb));
}
KEZServer::Handle KEZServer::deleteInstances(const Value& body, Callback cb) {
    return fetch("delete-instances", body, std::move(cb));
}
KEZServer::Handle KEZServer::remoteOpenVPNTest(const Value& body, Callback cb) {
    return fetch("remote-openvpn-test", body, std::move(cb));
}
KEZServer::Handle KEZServer::sendLogs(const Value& body, Callback cb) { return fetch("send-logs", body, std::move(cb)); }
