// The REST client's reply decoding: a finished attempt's status and body as the base decodes them,
// then the dictionary through every reply form of the service client. The first byte chooses the
// status; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value.hpp"
#include "quarvel/QVPQClient.hpp"
#include "src/core/TWKClient.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using platform::Value;

namespace {

constexpr long kStatuses[] = {200, 200, 200, 200, 201, 204, 299, 300, 301, 302, 307, 308, 400, 404, 500, 503};

// A device object keeps no member that is null.
bool hasNullMember(const Value& device) {
    if (!device.is_object()) return false;
    for (const auto& [key, element] : device.items()) {
        if (element.is_null()) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const long status = size == 0 ? 200 : kStatuses[data[0] % std::size(kStatuses)];
    const std::string_view body = size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);

    QVPQClient::Reply reply = QVPQClient::decodeReply(body, status, nullptr);
    // No redirect is followed and no reply past one is read as a success.
    if (status >= 300 && (!reply.error || reply.dictionary)) std::abort();
    if (reply.error && reply.dictionary) std::abort();
    if (reply.dictionary) {
        if (!reply.dictionary->is_object()) std::abort();
        // What was decoded encodes and decodes back equal.
        platform::ErrorPtr again;
        auto parsed = platform::json::parse(platform::json::dump(*reply.dictionary), &again);
        if (!parsed || *parsed != *reply.dictionary) std::abort();
    }
    if (reply.error) {
        twk_fuzz::endOfInput();
        return 0;
    }

    // Every form takes whatever dictionary came (or none) and gives either its result or an error.
    TWKClient::AccountReply account = TWKClient::decodeAccountReply(reply.dictionary);
    if (!account.error == !account.account) std::abort();
    if (account.account && (!account.account->is_object() ||
                            platform::json::asString(*account.account, "regcode").value_or("").empty())) {
        std::abort();
    }
    if (account.devices) {
        if (!account.devices->is_array()) std::abort();
        for (const Value& device : *account.devices) {
            if (hasNullMember(device)) std::abort();
        }
    }
    const int64_t disposition =
        reply.dictionary ? platform::json::asInt(*reply.dictionary, "disposition").value_or(0) : 0;
    if (disposition >= 0 && disposition <= 5 && disposition != 1 && !TWKClient::decodeCreateAccountReply(reply.dictionary)) {
        std::abort();
    }
    (void)TWKClient::decodeSyncReply(reply.dictionary);

    const Value dictionary = reply.dictionary ? *reply.dictionary : Value::object();
    TWKClient::CertificateReply certificate = TWKClient::decodeCertificateReply(dictionary);
    // A certificate may come with errors (the request fails then); without errors there is one.
    if ((!certificate.error && !certificate.cert) || (certificate.cert && certificate.cert->empty())) std::abort();
    TWKClient::KezCertificatesReply kez = TWKClient::decodeKezCertificatesReply(dictionary);
    if (!kez.error != (kez.caCert && kez.clientCert)) std::abort();
    // Error texts quote outside text; building them must hold too.
    for (const platform::ErrorPtr& error : {account.error, certificate.error, kez.error}) {
        if (error) (void)error->localizedDescription();
    }
    twk_fuzz::endOfInput();
    return 0;
}
