// The account's certificate requested through the application's REST client from the service double.
#include <gtest/gtest.h>

#include <memory>

#include "ServiceDoubleEnvironment.hpp"
#include "core/LXSecurity.hpp"
#include "core/TWKPKI.hpp"
#include "core/TWKReg.hpp"
#include "pki_support.hpp"

namespace {

using twk::test::slurp;

TEST(TWKPKI, DefaultLinkGetsAndRenewsTheCertificateThroughTheMakersService) {
    // Declared first and so destroyed last: the fresh user folder stays in force for the whole
    // test.
    twk::test::FreshUserData data;
    twk::service::ServiceDouble& service = twk::test::serviceDouble();
    const nlohmann::json account = service.createAccount("pki-flow@example.org");
    const std::string regcode = account.at("regcode").get<std::string>();

    // Shared ownership, copied into the callback, keeps both objects valid if the wait times out
    // and the callback runs after the test has returned. The error is stored before the signal, so
    // it can be read once waitFor succeeds.
    auto loaded = std::make_shared<platform::dispatch::Semaphore>();
    auto loadError = std::make_shared<platform::ErrorPtr>();
    TWKReg::sharedReg().loadFromServerWithRegcode(regcode, [loaded, loadError](platform::ErrorPtr error) {
        *loadError = error;
        loaded->signal();
    });
    ASSERT_TRUE(loaded->waitFor(60));
    ASSERT_EQ(*loadError, nullptr) << *loadError;
    const std::string accountName =
        account.at("account_num_b36").get<std::string>() + "@" + service.accountDomain();
    ASSERT_EQ(TWKReg::sharedReg().vpnAccountName(), accountName);

    TWKPKI::setServiceLink(TWKPKI::makeDefaultServiceLink());
    service.clearRequests();
    platform::ErrorPtr error;
    // Even without force a request goes out, as the fresh folder holds no pair yet. It is the
    // first of the four counted below.
    ASSERT_TRUE(TWKPKI::sharedPKI().submitCSRSynchronousForce(false, &error)) << error;
    auto requests = service.requestsTo("csr");
    ASSERT_EQ(requests.size(), 1u);
    const nlohmann::json& body = requests[0].json;
    EXPECT_EQ(body.value("regcode", ""), regcode);
    EXPECT_EQ(body.value("san", ""), "email:" + accountName);
    EXPECT_EQ(body.value("short", 0), 1);
    EXPECT_TRUE(body.value("csr", "").starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));

    EXPECT_EQ(TWKPKI::sharedPKI().commonName(), accountName);
    EXPECT_EQ(TWKPKI::sharedPKI().verify(), TWKPKIStatusOK);
    EXPECT_EQ(twk::test::modeOf(data.pki()), 0700u);
    EXPECT_EQ(twk::test::modeOf(data.pki() / "twkclient.key"), 0600u);
    EXPECT_EQ(twk::test::modeOf(data.pki() / "twkclient.crt"), 0600u);

    // One day left: the next renewal replaces the pair; three days: it does not.
    service.setCertValidityDays(1);
    // Request two is forced because the current pair is still good. The update then makes request
    // three, and 365 days are set before it so that the replacement is not short-lived as well.
    ASSERT_TRUE(TWKPKI::sharedPKI().submitCSRSynchronousForce(true, nullptr));
    const std::string shortLived = slurp(data.pki() / "twkclient.crt");
    service.setCertValidityDays(365);
    TWKPKI::sharedPKI().updateCertsAsNeeded();
    EXPECT_EQ(service.requestsTo("csr").size(), 3u);
    EXPECT_NE(slurp(data.pki() / "twkclient.crt"), shortLived);
    EXPECT_EQ(TWKPKI::sharedPKI().verify(), TWKPKIStatusOK);

    service.setCertValidityDays(3);
    ASSERT_TRUE(TWKPKI::sharedPKI().submitCSRSynchronousForce(true, nullptr));
    // The forced three-day pair was request four, so a count still at four shows that the update
    // sent nothing.
    TWKPKI::sharedPKI().updateCertsAsNeeded();
    EXPECT_EQ(service.requestsTo("csr").size(), 4u);
    service.setCertValidityDays(365);
}

}  // namespace
