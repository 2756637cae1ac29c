#pragma once

// The older JSON REST client base: a transport per request, the reply collected and decoded at the
// end, and failures counted in a record of recent retries that either retries shortly on the main
// queue or gives up and posts kQVServerConnFailedNotification.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/value.hpp"
#include "quarvel/QVTimedStack.hpp"

inline constexpr std::string_view kQVServerConnFailedNotification{"kQVServerConnFailedNotification"};

class QVServer {
public:
    using CompletionBlock = std::function<void(platform::ErrorPtr error, std::optional<platform::Value> dictionary)>;

    // A connection's specification.
    struct Specs {
        std::string uuid;
        std::string command;
        bool binary = true;
        double started = 0;  // seconds since 2001
        int64_t contentLength = -1;
        std::string buffer;
        platform::http::Request request;
        platform::dispatch::QueuePtr queue;
        platform::http::TransferPtr dataTask;
        CompletionBlock completionBlock;
    };

    QVServer();
    virtual ~QVServer();
    QVServer(const QVServer&) = delete;
    QVServer& operator=(const QVServer&) = delete;

    static QVServer& sharedServer();
    // The base URL, an https URL whose path is "/pq/"; empty here.
    virtual std::string serverURL() const;

    // Returns the connection's UUID. Completions run on the queue current at the call, else the main queue.
    std::optional<std::string> startRESTPath(std::string_view path, const std::optional<platform::Value>& dict,
                                             CompletionBlock completionBlock);
    void cancelConnectionWithUUID(const std::string& uuid);

    std::optional<Specs> specsForUUID(const std::string& uuid) const;
    std::map<std::string, Specs> connections() const;
    QVTimedStack& retries() { return retries_; }

    bool verbose() const;
    void setVerbose(bool value);
    bool turnProxyOff() const;
    void setTurnProxyOff(bool value);
    // Trusts the authorities of a PEM file instead of the system store, for connections made later.
    void setCAFile(std::string path);

    // The URL text of a connection to `path` on `serverURL`.
    static std::string URLForPath(std::string_view serverURL, std::string_view path, bool binary);

private:
    void startTask(const std::string& uuid);
    void finished(const std::string& uuid, platform::http::Response response);
    void failed(const std::string& uuid, int64_t code, std::string message);

    QVTimedStack retries_{100};
    mutable std::mutex mutex_;
    std::map<std::string, Specs> connections_;
    bool verbose_ = false;
    bool turnProxyOff_ = false;
    std::string caFile_;
};
