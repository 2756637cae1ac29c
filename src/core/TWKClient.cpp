/*
 * Builds JSON bodies for the service's endpoints, sends them through the inherited fetchRESTPath,
 * and turns reply dictionaries into results or errors. Every request method here ends in
 * fetchRESTPathBaseJSONDict; those that carry a registration code pass refuseEmptyCode first. The
 * decode functions are static and keep no state: a caller runs one on the dictionary its callback
 * received, and resyncWithCB does this itself. Two process-wide clients share one base URL and
 * differ in their use of proxies.
 */
#include "core/TWKClient.hpp"

#include <chrono>
#include <mutex>

#include "core/TWKReg.hpp"
#include "core/TWKSettings.hpp"
#include "core/TWKValueText.hpp"
#include "crossproject_shared/TWKErrors.hpp"
#include "platform/date.hpp"
#include "platform/format.hpp"
#include "quarvel/NSDictionary_KDAdditions.hpp"
#include "quarvel/QVLog.hpp"
#include "quarvel/QVNetworkInterfaceLister.hpp"

using platform::Value;

namespace {
constexpr int32_t kLevelNotice = 2;

// A non-empty "errors" list (array) of a reply.
const Value* errorList(const std::optional<Value>& reply) {
    // The result points into `reply` and is valid only as long as that is. An "errors" value of
    // another kind, such as a string, gives null here just like an empty list.
    const Value* errors = reply ? platform::json::find(*reply, "errors") : nullptr;
    return errors && errors->is_array() && !errors->empty() ? errors : nullptr;
}

// "errors" of any kind with something in it.
bool hasEntries(const Value* errors) {
    // A missing key, an explicit null, a number and a boolean all count as no error; a string,
    // array or object counts once it is not empty.
    if (errors == nullptr) return false;
    if (errors->is_array() || errors->is_object()) return !errors->empty();
    if (errors->is_string()) return !errors->get_ref<const std::string&>().empty();
    return false;
}
}  // namespace

TWKClient::TWKClient() {
    if (std::optional<std::string> ca = TWKSettings::serviceCAFile()) setCAFile(*ca);
}

TWKClient& TWKClient::sharedClient() {
    // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
    // Concurrent first calls construct it once.
    static TWKClient* client = new TWKClient();
    return *client;
}

TWKClient& TWKClient::sharedDisableProxiesClient() {
    // Proxies are turned off before the static is initialized, so no thread can get this client
    // while it still follows the system settings.
    static TWKClient* client = [] {
        auto* c = new TWKClient();
        c->setDisableProxies(true);
        return c;
    }();
    return *client;
}

std::optional<std::string> TWKClient::apiBaseURL() {
    // The setting is read on the first call only. A missing URL is kept as well, so a setting made
    // afterwards has no effect until the process restarts.
    static const std::optional<std::string> url = []() -> std::optional<std::string> {
        std::optional<std::string> service = TWKSettings::serviceURL();
        if (!service) return std::nullopt;
        return *service + "/pq/tarnwick";
    }();
    return url;
}

std::optional<std::string> TWKClient::baseURL() const { return apiBaseURL(); }

QVPQClientReqPtr TWKClient::fetchRESTPathBaseJSONDict(std::string_view path, const std::optional<Value>& jsonDict,
                                                      Callback cb) {
    std::optional<Value> body;
    if (jsonDict) {
        // Setting a key needs an object, so a body of another kind is replaced: [1, 2] goes out as
        // just {"date": …}. The work is done on a copy; the caller's value stays unchanged, and a
        // "date" it already holds is overwritten.
        body = jsonDict->is_object() ? *jsonDict : Value::object();
        (*body)["date"] = platform::timeIntervalSinceReferenceDate(std::chrono::system_clock::now());
    }
    // The wrapper makes an empty `cb` legal, since calling an empty std::function would throw.
    return fetchRESTPath(path, body, [cb = std::move(cb)](platform::ErrorPtr error, std::optional<Value> dict) {
        if (cb) cb(std::move(error), std::move(dict));
    });
}

// True means refused: `cb` has then been moved away and the caller must return at once. On false
// `cb` is untouched and still belongs to the caller, which passes it on with the request.
bool TWKClient::refuseEmptyCode(const std::string& regcode, Callback& cb) {
    if (!regcode.empty()) return false;
    if (cb) {
        // Queued rather than called directly, so the callback does not run inside the caller's own
        // stack frame, where the caller might hold a lock.
        clientQueue_concurrent()->async([cb = std::move(cb)] {
            cb(TWKErrors::errorWithCode(TWKErrorCode::registration_code_is_null), std::nullopt);
        });
    }
    return true;
}

QVPQClientReqPtr TWKClient::pingWithCB(Callback cb) { return fetchRESTPathBaseJSONDict("ping", std::nullopt, std::move(cb)); }

QVPQClientReqPtr TWKClient::createAccountWithEmail(const std::string& email, const std::string& firstName,
                                                   const std::string& lastName, const std::string& icc,
                                                   const std::string& udid, bool resend, Callback cb) {
    Value body = {{"email", email}, {"first", firstName}, {"last", lastName}, {"icc", icc},
                  {"udid", udid},   {"resend", resend},   {"platform", "mac"}};
    return fetchRESTPathBaseJSONDict("create-account", body, std::move(cb));
}

QVPQClientReqPtr TWKClient::lookupAccountWithEmail(const std::string& email, Callback cb) {
    return fetchRESTPathBaseJSONDict("lookup-email", Value{{"email", email}}, std::move(cb));
}

QVPQClientReqPtr TWKClient::syncWithCode(const std::string& regcode, const std::vector<std::string>& IPAddresses,
                                         Callback cb) {
    // The null return says there is no request to hold or cancel; a callback that was given still
    // gets the error.
    if (refuseEmptyCode(regcode, cb)) return nullptr;
    // Started as an explicit array so that an empty address list is sent as [] and not as null.
    Value ips = Value::array();
    for (const std::string& ip : IPAddresses) ips.push_back(ip);
    return fetchRESTPathBaseJSONDict("sync", Value{{"regcode", regcode}, {"ips", std::move(ips)}}, std::move(cb));
}

QVPQClientReqPtr TWKClient::resyncWithCB(ResyncCallback cb) {
    // A missing code becomes the empty string, which syncWithCode refuses; the caller then gets
    // registration_code_is_null through the callback below.
    const std::string regcode = TWKReg::sharedReg().regcode().value_or("");
    const std::vector<std::string> addresses = QVGlobalIPv6Addresses();
    Value list = Value::array();
    for (const std::string& a : addresses) list.push_back(a);
    QVLog(kLevelNotice, "Syncing IP addresses with server for proxy access: {}", list);
    return syncWithCode(regcode, addresses, [cb = std::move(cb)](platform::ErrorPtr error, std::optional<Value> dict) {
        // An earlier error, from the transport or the refusal, wins. Only without one is the reply
        // searched for "errors", so the callback has a single error to test.
        if (!error) error = decodeSyncReply(dict);
        if (cb) cb(std::move(error));
    });
}

QVPQClientReqPtr TWKClient::submitCSR(const std::string& csr, const std::string& forCode, const std::string& csrUUID,
                                      const std::optional<std::string>& san, Callback cb) {
    if (refuseEmptyCode(forCode, cb)) return nullptr;
    Value body = {{"regcode", forCode}, {"csr", csr}, {"csr_uuid", csrUUID}, {"short", 1}};
    // Without a value the key is left out of the body altogether, not sent as null.
    if (san) body["san"] = *san;
    return fetchRESTPathBaseJSONDict("csr", body, std::move(cb));
}

QVPQClientReqPtr TWKClient::linkKezAccountUsername(const std::string& username, const std::string& password,
                                                   const std::string& forCode, Callback cb) {
    if (refuseEmptyCode(forCode, cb)) return nullptr;
    return fetchRESTPathBaseJSONDict(
        "link-kez-account", Value{{"regcode", forCode}, {"kez_username", username}, {"kez_pw", password}}, std::move(cb));
}

QVPQClientReqPtr TWKClient::unlinkKezAccountForCode(const std::string& forCode, Callback cb) {
    if (refuseEmptyCode(forCode, cb)) return nullptr;
    // The same path as linkKezAccountUsername. Only the absence of "kez_username" and "kez_pw"
    // tells the two requests apart, so linking with empty strings is not the same request as this
    // one.
    return fetchRESTPathBaseJSONDict("link-kez-account", Value{{"regcode", forCode}}, std::move(cb));
}

QVPQClientReqPtr TWKClient::submitKezCSR(const std::string& csr, const std::string& forCode, const std::string& iuid,
                                         Callback cb) {
    if (refuseEmptyCode(forCode, cb)) return nullptr;
    return fetchRESTPathBaseJSONDict("csr-kez", Value{{"regcode", forCode}, {"iuid", iuid}, {"csr", csr}}, std::move(cb));
}

TWKClient::AccountReply TWKClient::decodeAccountReply(const std::optional<Value>& reply) {
    AccountReply decoded;
    // Checked first: a reply with both "errors" and an "account" yields only the error, and
    // `account` and `devices` stay unset.
    if (const Value* errors = errorList(reply)) {
        // 20082 with the one text, or the text of the whole array.
        decoded.error = TWKErrors::errorWithCode(TWKErrorCode::pq_error,
                                                 errors->size() == 1 ? TWKValueText((*errors)[0]) : TWKValueText(*errors));
        return decoded;
    }
    const Value* a = reply ? platform::json::find(*reply, "account") : nullptr;
    // No reply, no account object, and a "regcode" that is missing or empty all end in the same
    // error, so an account that is handed out has a usable code.
    if (!a || !a->is_object() || platform::json::asString(*a, "regcode").value_or("").empty()) {
        decoded.error = TWKErrors::errorWithCode(TWKErrorCode::registration_dictionary_not_sane);
        return decoded;
    }
    decoded.account = *a;
    // Devices are optional: without an array `devices` stays unset and there is no error, while []
    // gives an empty list.
    if (const Value* d = platform::json::find(*reply, "devices"); d && d->is_array()) {
        Value list = Value::array();
        for (const Value& element : *d) {
            // The reply is const and removeNulls edits in place, so each element is copied first.
            Value copy = element;
            NSMutableDictionary_KDAdditions::removeNulls(copy);
            list.push_back(std::move(copy));
        }
        decoded.devices = std::move(list);
    }
    return decoded;
}

platform::ErrorPtr TWKClient::decodeCreateAccountReply(const std::optional<Value>& reply) {
    // The list outranks the disposition, even a disposition of 1. Unlike in decodeAccountReply,
    // the text is that of the whole array even when it has one entry.
    if (const Value* errors = errorList(reply)) return TWKErrors::errorWithCode(TWKErrorCode::pq_error, TWKValueText(*errors));
    // A missing reply or a disposition that cannot be read becomes 0 and shares the error of an
    // explicit 0.
    const int64_t disposition = reply ? platform::json::asInt(*reply, "disposition").value_or(0) : 0;
    switch (disposition) {
        case 0: return TWKErrors::errorWithCode(TWKErrorCode::create_account_disposition_unexpectedly_nil);
        case 2: return TWKErrors::errorWithCode(TWKErrorCode::create_account_already_exists);
        case 3: return TWKErrors::errorWithCode(TWKErrorCode::create_account_already_exists_resent);
        case 4: return TWKErrors::errorWithCode(TWKErrorCode::rate_limited);
        case 5: return TWKErrors::errorWithCode(TWKErrorCode::create_account_unspecified_err);
        // A new failure code of the service needs its own case above, because until then it reads
        // as success.
        default: return nullptr;
    }
}

platform::ErrorPtr TWKClient::decodeSyncReply(const std::optional<Value>& reply) {
    // A missing reply has no list and therefore counts as success.
    const Value* errors = errorList(reply);
    return errors ? TWKErrors::errorWithCode(TWKErrorCode::pq_error, TWKValueText(*errors)) : nullptr;
}

TWKClient::CertificateReply TWKClient::decodeCertificateReply(const Value& reply) {
    CertificateReply decoded;
    decoded.cert = platform::json::asString(reply, "cert");
    // An empty text is made the same as a missing one, so a caller needs to test only whether
    // `cert` is set.
    if (decoded.cert && decoded.cert->empty()) decoded.cert.reset();
    const Value* errors = platform::json::find(reply, "errors");
    // Looked at even when a certificate came, so `error` and `cert` can both be set. With
    // hasEntries a plain string counts too: {"errors": "bad"} is an error here but not for
    // decodeSyncReply.
    if (hasEntries(errors)) {
        decoded.error = TWKErrors::errorWithCode(TWKErrorCode::unspecified, fmt::format("{}", *errors));
    } else if (!decoded.cert) {
        decoded.error = TWKErrors::errorWithCode(TWKErrorCode::no_cert);
    }
    return decoded;
}

TWKClient::KezCertificatesReply TWKClient::decodeKezCertificatesReply(const Value& reply) {
    KezCertificatesReply decoded;
    decoded.caCert = platform::json::asString(reply, "cert-ca");
    decoded.clientCert = platform::json::asString(reply, "cert-client");
    // "errors" matters only when a certificate is missing; with both present the reply is a
    // success whatever the list holds. One certificate may be set next to the error, so test
    // `error` before using either.
    if (!decoded.caCert || !decoded.clientCert) {
        const Value* errors = platform::json::find(reply, "errors");
        decoded.error = errors && errors->is_array() && !errors->empty()
                            ? TWKErrors::errorWithCode(TWKErrorCode::json, fmt::format("{}", *errors))
                            : TWKErrors::errorWithCode(TWKErrorCode::json);
    }
    return decoded;
}
