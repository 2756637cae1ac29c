#pragma once

// Base of the JSON REST clients: requests relative to a subclass's base URL, sent through the
// process's HTTP engine on one of two transports (system proxy, or no proxy at all), retried after
// transport failures, with the decoded dictionary or an error delivered on the client's queue.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/kvo.hpp"
#include "platform/uuid.hpp"
#include "platform/value.hpp"

class QVPQClient;

// One request; the caller may keep it to cancel it. Attempts are made by the client.
class QVPQClientReq : public std::enable_shared_from_this<QVPQClientReq> {
public:
    QVPQClientReq(std::string url, std::string method, std::optional<std::string> body, QVPQClient* client);

    void resume();
    // From any thread. A running attempt ends with the cancellation error; a request waiting for its
    // retry ends with it at once; the callback receives it once and no further attempt starts.
    void cancel();

    const platform::UUID& UUID() const { return uuid_; }
    const std::string& url() const { return url_; }
    const std::string& method() const { return method_; }
    QVPQClient* client() const { return client_; }
    uint64_t thisRetry() const;
    uint64_t maxRetries() const;
    void setMaxRetries(uint64_t value);

    // A new request for the same URL, method, body and client, with a new UUID and counters reset.
    std::shared_ptr<QVPQClientReq> copy() const;

    // "<QVPQClientReq: 0x…> <UUID> <method> <URL>"; never the body.
    std::string description() const;

private:
    friend class QVPQClient;
    void finishAttempt(platform::http::Response response);
    // Ends the request for good, once.
    void finishRequest(std::string body, long status, platform::ErrorPtr error);

    QVPQClient* const client_;
    const platform::UUID uuid_;
    const std::string url_;
    const std::string method_;
    const std::optional<std::string> body_;

    mutable std::mutex mutex_;
    platform::http::TransferPtr transfer_;  // the running attempt, if any
    uint64_t thisRetry_ = 0;
    uint64_t maxRetries_ = 3;
    bool cancelled_ = false;
    bool finished_ = false;
};
using QVPQClientReqPtr = std::shared_ptr<QVPQClientReq>;

class QVPQClient : public platform::Observable {
public:
    using Callback = std::function<void(platform::ErrorPtr error, std::optional<platform::Value> dictionary)>;

    QVPQClient();
    ~QVPQClient() override;

    // The API's base URL; none here, so every fetch fails with 20001 until a subclass gives one.
    virtual std::optional<std::string> baseURL() const;

    // With a dictionary, a POST of its compact JSON; without, a GET without body.
    QVPQClientReqPtr fetchRESTPath(std::string_view path, const std::optional<platform::Value>& jsonDict,
                                   Callback cb);
    // The general form; an empty method is "GET".
    QVPQClientReqPtr fetchRESTPath(std::string_view path, std::string_view method,
                                   std::optional<std::string> body, Callback cb);

    void setDisableProxies(bool value);
    bool disableProxies() const;
    // The transport of requests started now.
    platform::http::TransportPtr session() const;
    const platform::http::TransportPtr& sessionRegular() const { return sessionRegular_; }
    const platform::http::TransportPtr& sessionDisableProxies() const { return sessionDisableProxies_; }
    const platform::dispatch::QueuePtr& clientQueue_concurrent() const { return queue_; }
    // Trusts the authorities of a PEM file instead of the system store (both transports).
    void setCAFile(const std::string& path);

    std::vector<platform::UUID> reqUUIDs() const;
    QVPQClientReqPtr clientReqForUUID(const platform::UUID& uuid) const;

    // What a finished attempt's callback receives: the transport's error; else the base's error for a
    // status of 300 or more (redirects are not followed); else the body as JSON: its dictionary, none
    // when it is JSON but no object, or the parse error.
    struct Reply {
        platform::ErrorPtr error;
        std::optional<platform::Value> dictionary;
    };
    static Reply decodeReply(std::string_view data, long status, platform::ErrorPtr error);

    // Ends the request and calls its callback.
    void requestDidFinish(const QVPQClientReqPtr& request, std::string data, long status, platform::ErrorPtr error);

    // The base URL with the path appended as one path component.
    static std::string URLByAppendingPathComponent(std::string_view base, std::string_view path);

protected:
    std::any valueForKey(std::string_view key) const override;

private:
    struct Entry {
        QVPQClientReqPtr request;
        Callback cb;
    };
    const platform::dispatch::QueuePtr queue_;
    const platform::http::TransportPtr sessionDisableProxies_;
    const platform::http::TransportPtr sessionRegular_;
    mutable std::mutex mutex_;
    std::map<platform::UUID, Entry> activeFetches_;
    bool disableProxies_ = false;
};
