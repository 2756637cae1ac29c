#pragma once

// The client of the maker's REST API: one method per endpoint under "/pq/tarnwick". Every body
// sent through fetchRESTPathBaseJSONDict carries "date" (seconds since 2001).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/value.hpp"
#include "quarvel/QVPQClient.hpp"

class TWKClient : public QVPQClient {
public:
    using ResyncCallback = std::function<void(platform::ErrorPtr error)>;

    TWKClient();

    // Follows the system proxy settings.
    static TWKClient& sharedClient();
    // Bypasses every HTTP, HTTPS and SOCKS proxy.
    static TWKClient& sharedDisableProxiesClient();

    // The service URL + "/pq/tarnwick", made once; none without a valid service URL setting.
    static std::optional<std::string> apiBaseURL();
    std::optional<std::string> baseURL() const override;

    // With a body: a copy with "date" set to now, sent as a POST; without: a GET.
    QVPQClientReqPtr fetchRESTPathBaseJSONDict(std::string_view path, const std::optional<platform::Value>& jsonDict,
                                               Callback cb);

    QVPQClientReqPtr pingWithCB(Callback cb);
    QVPQClientReqPtr createAccountWithEmail(const std::string& email, const std::string& firstName,
                                            const std::string& lastName, const std::string& icc,
                                            const std::string& udid, bool resend, Callback cb);
    QVPQClientReqPtr lookupAccountWithEmail(const std::string& email, Callback cb);
    QVPQClientReqPtr syncWithCode(const std::string& regcode, const std::vector<std::string>& IPAddresses,
                                  Callback cb);
    // The account's credential and the machine's global IPv6 addresses.
    QVPQClientReqPtr resyncWithCB(ResyncCallback cb);
    QVPQClientReqPtr submitCSR(const std::string& csr, const std::string& forCode, const std::string& csrUUID,
                               const std::optional<std::string>& san, Callback cb);
    QVPQClientReqPtr linkKezAccountUsername(const std::string& username, const std::string& password,
                                            const std::string& forCode, Callback cb);
    QVPQClientReqPtr unlinkKezAccountForCode(const std::string& forCode, Callback cb);
    QVPQClientReqPtr submitKezCSR(const std::string& csr, const std::string& forCode, const std::string& iuid,
                                  Callback cb);

private:
    // An empty credential: nothing is sent, 20021 reaches the callback on the client queue.
    bool refuseEmptyCode(const std::string& regcode, Callback& cb);
};
