#pragma once

// The client of the sibling service's own REST API: one operation per endpoint under "/pq/kez/",
// sent through the older REST server base. Each operation takes the request's JSON object as its body
// (ping: none, a GET) and returns the connection's UUID, or none when nothing was sent.
#include <optional>
#include <string>
#include <string_view>

#include "platform/value.hpp"
#include "quarvel/QVServer.hpp"

// The host of the sibling service's API; a host name or an IP address, no port.
inline constexpr char kKEZServerAPIHost[] = "kKEZServerAPIHost";
// Replaces the whole base URL ("https://host[:port]/path/"), for development and tests.
inline constexpr char kKEZServiceURLEnvironment[] = "TARNWICK_KEZ_SERVICE_URL";
// A placeholder that resolves nowhere: an unconfigured build contacts nobody.
inline constexpr char kKEZServerDefaultAPIHost[] = "api.kez.invalid";

class KEZServer : public QVServer {
public:
    using Callback = QVServer::CompletionBlock;
    using Handle = std::optional<std::string>;

    KEZServer();

    // Made on first call, from any thread.
    static KEZServer& sharedServer();

    // "https://" + the host setting + "/pq/kez/", or the environment's base, made on every call.
    // Empty when the one in force is refused (logged at Warning); nothing is then sent.
    std::string serverURL() const override;
    // The same from its two sources: the environment's text (none when unset) and the setting's value.
    static std::string baseURLFor(const std::optional<std::string>& environmentURL, const platform::Value& hostSetting);

    Handle ping(Callback cb);
    Handle checkUsername(const platform::Value& body, Callback cb);
    Handle createAccount(const platform::Value& body, Callback cb);
    Handle forgotPassword(const platform::Value& body, Callback cb);
    Handle resendEmail(const platform::Value& body, Callback cb);
    Handle registerInstance(const platform::Value& body, Callback cb);
    Handle submitCSR(const platform::Value& body, Callback cb);
    Handle kezCode(const platform::Value& body, Callback cb);
    Handle shareKezCode(const platform::Value& body, Callback cb);
    Handle deleteInstances(const platform::Value& body, Callback cb);
    Handle remoteOpenVPNTest(const platform::Value& body, Callback cb);
    Handle sendLogs(const platform::Value& body, Callback cb);

private:
    // Refuses a body that is not an object and a refused base URL, at once and on the queue the base
    // would use; logs the path, never the body, and the outcome, never the reply.
    Handle fetch(std::string_view path, const std::optional<platform::Value>& body, Callback cb);
};
