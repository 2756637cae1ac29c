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

    // The reply forms, each decoded from the dictionary a request without a transport error delivered
    // (none: the body was JSON but no object). The errors are the service's own or the form's.

    // "get-account": the account (an object with a non-empty "regcode") and its devices (an array,
    // nulls removed from each), or the error: the "errors" list (20082) or a reply without an account.
    struct AccountReply {
        platform::ErrorPtr error;
        std::optional<platform::Value> account;
        std::optional<platform::Value> devices;
    };
    static AccountReply decodeAccountReply(const std::optional<platform::Value>& reply);
    // "create-account": null for disposition 1 (or one not known), else the "errors" list (20082) or
    // the disposition's error.
    static platform::ErrorPtr decodeCreateAccountReply(const std::optional<platform::Value>& reply);
    // "sync": the "errors" list (20082), else null.
    static platform::ErrorPtr decodeSyncReply(const std::optional<platform::Value>& reply);
    // "csr": the issued certificate ("cert", not empty), or the error: "errors" or no certificate.
    struct CertificateReply {
        platform::ErrorPtr error;
        std::optional<std::string> cert;
    };
    static CertificateReply decodeCertificateReply(const platform::Value& reply);
    // "csr-kez": both certificates ("cert-ca", "cert-client"), or the error (with the "errors" text).
    struct KezCertificatesReply {
        platform::ErrorPtr error;
        std::optional<std::string> caCert;
        std::optional<std::string> clientCert;
    };
    static KezCertificatesReply decodeKezCertificatesReply(const platform::Value& reply);

private:
    // An empty credential: nothing is sent, 20021 reaches the callback on the client queue.
    bool refuseEmptyCode(const std::string& regcode, Callback& cb);
};
