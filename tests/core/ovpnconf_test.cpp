// The OpenVPN configuration text of each connection plan.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/TWKPrefs.hpp"
#include "core/TWKProxyServiceOpenVPN.hpp"
#include "crossproject_shared/KEZNSDataAdditions.hpp"
#include "crossproject_shared/TWKErrors.hpp"
#include "crossproject_shared/TWKOpenVPNConfigCheck.h"
#include "platform/hostname.hpp"
#include "event_capture.hpp"
#include "pki_support.hpp"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using twk::test::programPki;
using twk::test::slurp;
using Fault = twk::test::SigningServiceLink::Fault;

// Registered while globals are initialised, before the tests run. GoogleTest takes ownership of
// the object, so nothing here deletes it; the pointer exists only to give the call a place to run.
[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new twk::test::PkiEnvironment);

constexpr int32_t kWarning = 4;
constexpr int32_t kError = 8;

using twk::test::anyLineStartsWith;
using twk::test::linesAt;

// Splits at each newline and keeps what follows the last one, so "a\n" gives "a" and an empty
// line, and an empty text gives one empty line. The result is therefore never empty, and index 1
// is the second line of the text.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

// Compares whole lines, so a remote with a further word behind the port does not count as a match.
bool hasLine(const std::string& text, std::string_view line) {
    auto lines = linesOf(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A trailing space in the prefix matters: "remote " leaves out remote-cert-tls, and "route "
// leaves out other directives that merely begin with route.
size_t countLinesStarting(const std::string& text, std::string_view prefix) {
    auto lines = linesOf(text);
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// The search goes on behind the inserted text, so a replacement that happens to contain the marker
// is not replaced again. The marker must not be empty, as an empty one would match at every
// position.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::shared_ptr<TWKProxyServiceOpenVPN> openVPNOf(const TWKProxyServerPtr& server) {
    return std::dynamic_pointer_cast<TWKProxyServiceOpenVPN>(server->serviceForType(TWKServiceTypeOpenVPN));
}

// The parse error is not collected; value() throws if the fixture is not valid JSON, which ends
// the test at once.
TWKProxyServerPtr ownServer() {
    std::optional<Value> json = platform::json::parse(slurp(fs::path(TWK_SOURCE_DIR) / "tests/fixtures/openvpn/own-server.json"), nullptr);
    return TWKProxyServer::initWithJSONDict(json.value());
}

// A user server with a fresh OpenVPN service (client, auto remotes, port 1194, dev tun, proto udp, ...).
TWKProxyServerPtr userServer(std::optional<std::string> hostname = "vpn.example.test",
                             std::optional<std::string> ip = "198.51.100.7") {
    auto server = std::make_shared<TWKProxyServer>();
    server->setProxyType(TWKProxyTypeUser);
    server->setHostname(std::move(hostname));
    server->setIP(std::move(ip));
    auto service = std::make_shared<TWKProxyServiceOpenVPN>();
    // The three PEM texts are settings of the service itself, so a test can swap one for other
    // text with setConfigValue and see what reaches the configuration.
    service->setConfigValue(programPki().caPem, "ca");
    service->setConfigValue(programPki().clientCertPem, "cert");
    service->setConfigValue(programPki().clientKeyPem, "key");
    server->addService(service);
    return server;
}

// Everything one call produces. Either text or error is set, never both, and generate checks this
// for each call.
struct Generated {
    std::optional<std::string> text;
    std::optional<std::string> host;
    int64_t port = 0;
    platform::ErrorPtr error;
};

// Host and port start with values the generator would not return, so a failing call that leaves
// its outputs untouched is caught: it has to reset them to none and -1.
Generated generate(const TWKProxyServiceOpenVPN& service, uint64_t plan) {
    Generated g;
    g.host = "preset";
    g.port = 7;
    g.text = service.generateNativeConfStringForPlan(plan, &g.host, &g.port, &g.error);
    if (g.text) {
        // Each text that is produced also has to pass the configuration check, so tests that look
        // at a single line still cover the text as a whole.
        EXPECT_EQ(TWKOpenVPNConfigCheck(*g.text), std::nullopt) << *g.text;
        EXPECT_EQ(g.error, nullptr);
    } else {
        EXPECT_NE(g.error, nullptr);
        EXPECT_EQ(g.host, std::nullopt);
        EXPECT_EQ(g.port, -1);
    }
    return g;
}

// A private folder holding the account's identity, a signing link, and the default preferences.
class OpenVPNConf : public ::testing::Test {
protected:
    // If writing the identity fails fatally, SetUp fails with it and GoogleTest does not run the
    // test body.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(twk::test::writeAccountIdentity(data_.pki())); }
    // Runs even when a test returned early from an ASSERT, so a changed preference does not reach
    // the next test.
    void TearDown() override {
        platform::Defaults::standard().removeObjectForKey(kTWKPrefsStunnelMode);
        platform::Defaults::standard().removeObjectForKey(kTWKPrefsOpenVPNRemoteCertTLS);
    }

    // Declared first, so the private folder exists before the link is made and outlasts it.
    twk::test::FreshUserData data_;
    twk::test::ScopedServiceLink link_;
};

TEST_F(OpenVPNConf, PlanCountByProtoAndStunnelMode) {
    // "fixed" stands for tcp or udp and "other" for auto; own and user servers have separate
    // counts because they take the mode from different places and treat an invalid one
    // differently.
    struct Column {
        int64_t mode;
        uint64_t fixedOwn, otherOwn, fixedUser, otherUser;
        bool warns;
    };
    // A fixed protocol needs one direct plan and auto needs two. Mode 1 adds a relay plan, so auto
    // gives 2 + 1 = 3, and mode 2 leaves the relay plan alone, so the count is 1 throughout. For 7
    // and -1 an own server counts as in mode 1 and a user's server as in mode 0.
    const std::vector<Column> columns = {
        {0, 1, 2, 1, 2, false}, {1, 2, 3, 2, 3, false}, {2, 1, 1, 1, 1, false},
        {7, 2, 3, 1, 2, true},  {-1, 2, 3, 1, 2, true},
    };
    twk::test::StoredServer own(ownServer());
    twk::test::StoredServer user(userServer());
    for (const Column& column : columns) {
        for (const std::string proto : {"tcp", "udp", "auto"}) {
            SCOPED_TRACE(fmt::format("mode {} proto {}", column.mode, proto));
            const bool fixed = proto != "auto";
            // An own server follows this preference while the user's server follows its own
            // setting, so the mode is written to both.
            platform::Defaults::standard().setInteger(kTWKPrefsStunnelMode, column.mode);
            openVPNOf(own.get())->setProto(proto);
            openVPNOf(user.get())->setProto(proto);
            openVPNOf(user.get())->setConfigValue(column.mode, kTWKOpenVPNStunnelMode);
            for (const auto& [service, expected] :
                 {std::pair{openVPNOf(own.get()), fixed ? column.fixedOwn : column.otherOwn},
                  std::pair{openVPNOf(user.get()), fixed ? column.fixedUser : column.otherUser}}) {
                // A new capture for each service, opened before the count is taken, so that a
                // warning about one server is not credited to the other.
                twk::test::EventCapture capture;
                const uint64_t count = service->numberOfConnectionPlans();
                EXPECT_EQ(count, expected);
                const bool warned = anyLineStartsWith(capture, kWarning, fmt::format("Invalid stunnel mode {}; using ", column.mode));
                // A negative setting of a user service does not read as a number at all.
                if (!(column.mode < 0 && service == openVPNOf(user.get()))) {
                    EXPECT_EQ(warned, column.warns);
                }
                // Plans are numbered from 0, so the count itself is the first index out of range.
                Generated past = generate(*service, count);
                EXPECT_TRUE(platform::isError(past.error, kTWKErrorDomain, TWKErrorCode::plan_index_too_high));
            }
        }
    }
}

TEST_F(OpenVPNConf, DefaultPlansOfAnOwnServerMatchTheGoldenTexts) {
    twk::test::StoredServer own(ownServer());
    auto service = openVPNOf(own.get());
    // A fixed port makes the relay plan repeatable; the default source gives varying ports, which
    // a golden text could not match.
    service->setStunnelPortSource([] { return 12345u; });
    ASSERT_EQ(service->numberOfConnectionPlans(), 3u);
    for (uint64_t plan = 0; plan < 3; ++plan) {
        SCOPED_TRACE(plan);
        std::string golden =
            slurp(fs::path(TWK_SOURCE_DIR) / fmt::format("tests/fixtures/openvpn/plan-own-{}.ovpn", plan));
        ASSERT_FALSE(golden.empty());
        // The golden files hold markers in place of PEM texts, so they do not depend on the key
        // material in use. An own server takes its identity from the account folder that SetUp
        // filled, and the result must match these texts.
        replaceAll(golden, "@CA@", programPki().caPem);
        replaceAll(golden, "@CERT@", programPki().clientCertPem);
        replaceAll(golden, "@KEY@", programPki().clientKeyPem);
        Generated g = generate(*service, plan);
        ASSERT_TRUE(g.text.has_value()) << g.error;
        EXPECT_EQ(*g.text, golden);
        // Plans 0 and 1 connect directly, so they name no relay: host none, port -1. Plan 2 goes
        // through the relay and returns the address and the port the relay needs.
        EXPECT_EQ(g.host, plan == 2 ? std::optional<std::string>("192.0.2.11") : std::nullopt);
        EXPECT_EQ(g.port, plan == 2 ? 12345 : -1);
    }
    // The identity was already in the folder, so building three plans must not have asked the
    // signing service for anything.
    EXPECT_TRUE(link_->requests().empty());

    // The default port source stays in range.
    service->setStunnelPortSource(nullptr);
    // Twenty draws, each of which must fall within 12000 to 12999, both ends included.
    for (int i = 0; i < 20; ++i) {
        Generated g = generate(*service, 2);
        EXPECT_GE(g.port, 12000);
        EXPECT_LE(g.port, 12999);
    }
}

TEST_F(OpenVPNConf, StunnelPlanRoutesTheRelaysOwnIPv4Address) {
    struct Row {
        std::optional<std::string> ip;
        bool works;
    };
    // The address ends up in an IPv4 host route, so an IPv4 literal is the one form that works. A
    // missing or empty address, an IPv6 address and a host name all fail alike.
    const std::vector<Row> rows = {
        {"198.51.100.7", true}, {std::nullopt, false}, {"", false}, {"2001:db8::7", false}, {"relay.example.test", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ip.value_or("(none)"));
        twk::test::StoredServer server(userServer("vpn.example.test", row.ip));
        auto service = openVPNOf(server.get());
        service->setStunnelMode(TWKStunnelModeLastFallback);
        // With the default protocol, udp, there is one direct plan at index 0 and the relay
        // follows at index 1.
        ASSERT_EQ(service->numberOfConnectionPlans(), 2u);
        twk::test::EventCapture capture;
        Generated relay = generate(*service, 1);
        if (row.works) {
            ASSERT_TRUE(relay.text.has_value());
            // net_gateway is OpenVPN's word for the default gateway in place before the tunnel.
            // The relay's own packets have to take that way: sent into the tunnel they carry, they
            // would loop.
            EXPECT_TRUE(hasLine(*relay.text, "route 198.51.100.7 255.255.255.255 net_gateway"));
            EXPECT_TRUE(hasLine(*relay.text, "remote 127.0.0.1 4178"));
            EXPECT_TRUE(hasLine(*relay.text, "remote localhost 4178"));
            // The service is set to udp, but a relay plan switches to tcp because stunnel carries
            // TCP streams only.
            EXPECT_TRUE(hasLine(*relay.text, "proto tcp"));
            // The text points at the local end of the relay; the server's real address is returned
            // here, for whoever starts the relay.
            EXPECT_EQ(relay.host, "198.51.100.7");
        } else {
            EXPECT_FALSE(relay.text.has_value());
            EXPECT_TRUE(platform::isError(relay.error, kTWKErrorDomain, TWKErrorCode::unable_to_make_proxy_from_spec));
            EXPECT_EQ(relay.error->localizedDescription(), "unable_to_make_proxy_from_spec: server IP");
            EXPECT_TRUE(anyLineStartsWith(capture, kError, "No IP available for server "));
        }
        // The direct plan does not depend on it.
        Generated direct = generate(*service, 0);
        // Must hold for every row, including those whose relay plan failed: a bad address costs
        // the relay plan and not the connection.
        ASSERT_TRUE(direct.text.has_value());
        EXPECT_TRUE(hasLine(*direct.text, "remote vpn.example.test 1194"));
        EXPECT_EQ(countLinesStarting(*direct.text, "route "), 0u);
    }
}

TEST_F(OpenVPNConf, SettingsShapeTheText) {
    struct Row {
        std::string name;
        // Applied before the plans are counted, since a setting may change their number; check
        // then receives all of them in order.
        std::function<void(TWKProxyServiceOpenVPN&)> change;
        std::function<void(const std::vector<Generated>&)> check;
    };
    const std::vector<Row> rows = {
        {"no remotes: no remote line, relay target still returned",
         [](TWKProxyServiceOpenVPN& s) {
             // With auto remotes off and no manual ones there is nothing to connect to by name.
             // The text is still generated, and the relay plan leaves out its loopback remotes
             // too.
             s.setConfigValue(false, kTWKOpenVPNAutoRemote);
             s.setStunnelMode(TWKStunnelModeLastFallback);
         },
         [](const std::vector<Generated>& plans) {
             ASSERT_EQ(plans.size(), 2u);
             for (const Generated& g : plans) {
                 ASSERT_TRUE(g.text.has_value());
                 EXPECT_EQ(countLinesStarting(*g.text, "remote "), 0u);
             }
             // The relay target does not depend on the remote lines, so it is returned even though
             // none were written.
             EXPECT_EQ(plans[1].host, "198.51.100.7");
             EXPECT_GE(plans[1].port, 12000);
             EXPECT_LE(plans[1].port, 12999);
         }},
        {"proto removed: no proto line, UDP then TCP",
         [](TWKProxyServiceOpenVPN& s) {
             // A null value takes the setting away. With the port gone as well, the remote's port
             // shows which protocol a plan is for.
             s.setConfigValue(Value(), kTWKOpenVPNProto);
             s.setConfigValue(Value(), kTWKOpenVPNPort);
             s.setRemotes(std::vector<Value>{Value{{"host", "a.example.test"}}});
             s.setConfigValue(false, kTWKOpenVPNAutoRemote);
         },
         [](const std::vector<Generated>& plans) {
             ASSERT_EQ(plans.size(), 2u);
             EXPECT_EQ(countLinesStarting(*plans[0].text, "proto"), 0u);
             // Without a protocol setting there are two plans, as with auto: the first uses the
             // UDP default 1194 and the second the TCP default 443.
             EXPECT_TRUE(hasLine(*plans[0].text, "remote a.example.test 1194"));
             EXPECT_TRUE(hasLine(*plans[1].text, "remote a.example.test 443"));
         }},
        {"cipher is never written",
         [](TWKProxyServiceOpenVPN& s) { s.setCipher("AES-256-GCM"); },
         [](const std::vector<Generated>& plans) { EXPECT_EQ(countLinesStarting(*plans[0].text, "cipher"), 0u); }},
        {"manual remotes with and without a port, UDP",
         [](TWKProxyServiceOpenVPN& s) {
             // Covers the three ways to give a port: as a number, not at all, and as text. The
             // IPv6 address is written without brackets, because the port is a separate word on
             // the line.
             s.setRemotes(std::vector<Value>{Value{{"host", "a.example.test"}, {"port", 1300}},
                                             Value{{"host", "198.51.100.9"}}, Value{{"host", "2001:db8::9"}, {"port", "1301"}}});
             s.setConfigValue(false, kTWKOpenVPNAutoRemote);
         },
         [](const std::vector<Generated>& plans) {
             // The remotes follow the first line directly and keep the order of the list. OpenVPN
             // tries them in that order, so it must not change.
             EXPECT_EQ(linesOf(*plans[0].text)[1], "remote a.example.test 1300");
             EXPECT_EQ(linesOf(*plans[0].text)[2], "remote 198.51.100.9 1194");
             EXPECT_EQ(linesOf(*plans[0].text)[3], "remote 2001:db8::9 1301");
         }},
        {"manual remotes without a port, TCP",
         [](TWKProxyServiceOpenVPN& s) {
             s.setProto("tcp");
             s.setRemotes(std::vector<Value>{Value{{"host", "198.51.100.9"}}});
             s.setConfigValue(false, kTWKOpenVPNAutoRemote);
         },
         [](const std::vector<Generated>& plans) {
             // The same remote without a port got 1194 under UDP above; under TCP the default
             // becomes 443.
             EXPECT_TRUE(hasLine(*plans[0].text, "remote 198.51.100.9 443"));
             EXPECT_TRUE(hasLine(*plans[0].text, "proto tcp"));
         }},
        {"auto remotes with the port setting",
         [](TWKProxyServiceOpenVPN&) {},
         [](const std::vector<Generated>& plans) {
             ASSERT_EQ(plans.size(), 1u);
             auto lines = linesOf(*plans[0].text);
             // Auto remotes are made from the server: the host name first, then the IP as a second
             // way in when the name cannot be resolved. Both get the port setting.
             EXPECT_EQ(lines[1], "remote vpn.example.test 1194");
             EXPECT_EQ(lines[2], "remote 198.51.100.7 1194");
             EXPECT_TRUE(hasLine(*plans[0].text, "port 1194"));
             EXPECT_EQ(plans[0].port, -1);
         }},
        {"stunnel only: one plan, through the relay over TCP",
         [](TWKProxyServiceOpenVPN& s) { s.setStunnelMode(TWKStunnelModeOnly); },
         [](const std::vector<Generated>& plans) {
             // The relay plan moves to index 0, as there are no direct plans before it.
             ASSERT_EQ(plans.size(), 1u);
             EXPECT_TRUE(hasLine(*plans[0].text, "remote 127.0.0.1 4178"));
             EXPECT_TRUE(hasLine(*plans[0].text, "proto tcp"));
             EXPECT_EQ(plans[0].host, "198.51.100.7");
         }},
        {"server identity check turned off",
         [](TWKProxyServiceOpenVPN&) { platform::Defaults::standard().setBool(kTWKPrefsOpenVPNRemoteCertTLS, false); },
         [](const std::vector<Generated>& plans) {
             EXPECT_EQ(countLinesStarting(*plans[0].text, "remote-cert-tls"), 0u);
         }},
        {"server identity checked after verb",
         [](TWKProxyServiceOpenVPN&) {},
         [](const std::vector<Generated>& plans) {
             auto lines = linesOf(*plans[0].text);
             // The position is checked and not just the presence; the two assertions make sure
             // that there is a line behind "verb 3" before it is read.
             auto verb = std::find(lines.begin(), lines.end(), "verb 3");
             ASSERT_NE(verb, lines.end());
             ASSERT_NE(verb + 1, lines.end());
             EXPECT_EQ(*(verb + 1), "remote-cert-tls server");
         }},
        {"a certificate text without PEM blocks gives an empty group",
         [](TWKProxyServiceOpenVPN& s) { s.setCa("not a certificate"); },
         [](const std::vector<Generated>& plans) {
             // The group is written with an empty body instead of being left out, and the text
             // still passes the configuration check in generate. Text outside PEM blocks is
             // dropped without an error.
             EXPECT_NE(plans[0].text->find("\n<ca>\n\n</ca>\n"), std::string::npos);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own server, so the changes of one row cannot affect the next.
        twk::test::StoredServer server(userServer());
        auto service = openVPNOf(server.get());
        row.change(*service);
        std::vector<Generated> plans;
        for (uint64_t plan = 0; plan < service->numberOfConnectionPlans(); ++plan) {
            plans.push_back(generate(*service, plan));
            // Stops at the first plan without a text, because the checks read the text of each
            // plan without asking again.
            ASSERT_TRUE(plans.back().text.has_value()) << plans.back().error;
        }
        row.check(plans);
        // Removed after each row because later rows expect the default; TearDown covers the case
        // where a row ends the test early.
        platform::Defaults::standard().removeObjectForKey(kTWKPrefsOpenVPNRemoteCertTLS);
    }
}

TEST_F(OpenVPNConf, HostileValuesNeverReachTheText) {
    const std::string pemBlock = programPki().caPem;
    // A block whose label runs over several lines, with directives between BEGIN and the closing
    // dashes. Its body is proper base64, so it can be told apart only by the label. A reader that
    // let a label contain newlines would copy the directives into the text.
    const std::string smuggled = "-----BEGIN CERTIFICATE\nscript-security 2\nup /bin/sh\n-----\n" +
                                 platform::base64Encode(platform::Bytes(30, 7)) +
                                 "\n-----END CERTIFICATE\nscript-security 2\nup /bin/sh\n-----\n";
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, the longest host name allowed, with labels
    // of at most 63. It has to be valid as a name so that the row below fails on the length of the
    // line and not on the name.
    const std::string longName = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                 std::string(61, 'd');
    ASSERT_EQ(longName.size(), 253u);
    ASSERT_TRUE(platform::isValidHostOrIPLiteral(longName));

    // Returns a change that holds its own copy of the remote. Auto remotes are switched off so
    // that the given remote is the only one, and an error must come from it.
    auto manual = [](Value remote) {
        return [remote](TWKProxyServer&, TWKProxyServiceOpenVPN& s) {
            s.setRemotes(std::vector<Value>{remote});
            s.setConfigValue(false, kTWKOpenVPNAutoRemote);
        };
    };
    auto setting = [](const char* key, Value value) {
        return [key, value](TWKProxyServer&, TWKProxyServiceOpenVPN& s) { s.setConfigValue(value, key); };
    };
    // The port setting, with remotes that carry their own port.
    auto portSetting = [](Value value) {
        return [value](TWKProxyServer&, TWKProxyServiceOpenVPN& s) {
            // The remote brings a valid port, so a failure can come only from the port setting;
            // the expected field is "port" and not "remote port".
            s.setRemotes(std::vector<Value>{Value{{"host", "a.example.test"}, {"port", 1194}}});
            s.setConfigValue(false, kTWKOpenVPNAutoRemote);
            s.setConfigValue(value, kTWKOpenVPNPort);
        };
    };
    struct Row {
        std::string name;
        std::function<void(TWKProxyServer&, TWKProxyServiceOpenVPN&)> change;
        std::string field;  // empty: a text is expected
        // Part of the bad value that must not show up in the error message. Left empty when there
        // is nothing particular to look for.
        std::string hostile;
    };
    // A newline in a value would start a new directive, so such rows expect an error, not a
    // shortened value. The ports 0 and 65536 lie just outside the range 1 to 65535. The last two
    // rows are accepted, because PEM settings are filtered block by block instead of rejected.
    const std::vector<Row> rows = {
        {"host name", [](TWKProxyServer& server, TWKProxyServiceOpenVPN&) {
             server.setHostname("vpn.example.test\nscript-security 2\nup /bin/sh");
         }, "remote host", "script-security"},
        {"IP", [](TWKProxyServer& server, TWKProxyServiceOpenVPN&) { server.setIP("198.51.100.7 1194\nup /bin/sh"); },
         "remote host", "up /bin/sh"},
        {"manual remote host", manual(Value{{"host", "a.example.test 1\nscript-security 2"}}), "remote host",
         "script-security"},
        {"manual remote not an object", manual(Value("a.example.test")), "remote host", ""},
        {"manual remote host not a text", manual(Value{{"host", 5}}), "remote host", ""},
        {"manual remote port 0", manual(Value{{"host", "a.example.test"}, {"port", 0}}), "remote port", ""},
        {"manual remote port 65536", manual(Value{{"host", "a.example.test"}, {"port", 65536}}), "remote port", ""},
        {"manual remote port x", manual(Value{{"host", "a.example.test"}, {"port", "x\nup /bin/sh"}}), "remote port",
         "up /bin/sh"},
        {"port x", portSetting("x"), "port", ""},
        {"port 0", portSetting(0), "port", ""},
        {"port 65536", portSetting(65536), "port", ""},
        {"dev", setting(kTWKOpenVPNDev, "tun\nup /bin/sh"), "dev", "up /bin/sh"},
        {"dev unit too long", setting(kTWKOpenVPNDev, "tun1234"), "dev", ""},
        {"resolv_retry", setting(kTWKOpenVPNResolvRetry, "infinite\nscript-security 2"), "resolv_retry",
         "script-security"},
        {"verb", setting(kTWKOpenVPNVerb, "3\nup /bin/sh"), "verb", "up /bin/sh"},
        {"verb 12", setting(kTWKOpenVPNVerb, "12"), "verb", ""},
        {"a 253-character host name", [&](TWKProxyServer& server, TWKProxyServiceOpenVPN&) {
             server.setHostname(longName);
         }, "configuration check: line 2: longer than 255 bytes", ""},
        {"a PEM label inside ca", setting("ca", pemBlock + smuggled + pemBlock), "", ""},
        {"a text dump pasted before the PEM block of cert",
         setting("cert", twk::testpki::issuedText(programPki().clientCertPem)), "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        twk::test::StoredServer server(userServer());
        auto service = openVPNOf(server.get());
        row.change(*server.get(), *service);
        Generated g = generate(*service, 0);
        if (!row.field.empty()) {
            EXPECT_FALSE(g.text.has_value());
            ASSERT_TRUE(platform::isError(g.error, kTWKErrorDomain, TWKErrorCode::unable_to_make_proxy_from_spec));
            // The message names the field and never the value, so text from a setting does not
            // travel on into whatever shows the error.
            EXPECT_EQ(g.error->localizedDescription(), "unable_to_make_proxy_from_spec: " + row.field);
            if (!row.hostile.empty()) {
                EXPECT_EQ(g.error->localizedDescription().find(row.hostile), std::string::npos);
            }
            continue;
        }
        ASSERT_TRUE(g.text.has_value()) << g.error;
        EXPECT_EQ(g.text->find("script-security"), std::string::npos);
        // The group is chosen by the row's name: "ca" without "cert" means the ca group, anything
        // else the cert group. New accepted rows have to be named to suit. The ca input has the
        // good block twice around the malformed one, and the group must hold it just once.
        const std::string group = row.name.find("ca") != std::string::npos && row.name.find("cert") == std::string::npos
                                      ? "<ca>\n" + pemBlock + "\n</ca>"
                                      : "<cert>\n" + programPki().clientCertPem + "\n</cert>";
        EXPECT_NE(g.text->find(group), std::string::npos) << *g.text;
    }
}

TEST_F(OpenVPNConf, WithoutTheAccountsIdentityEveryPlanFails) {
    // Takes away the certificate SetUp wrote, so each plan has to try to fetch one. An own server
    // has no certificate of its own to fall back on.
    fs::remove(data_.pki() / "twkclient.crt");
    twk::test::StoredServer own(ownServer());
    auto service = openVPNOf(own.get());
    // Eight faults cover the six requests expected below, so no request can reach a normal answer.
    for (int i = 0; i < 8; ++i) link_->addFault(Fault::NoCert);
    for (uint64_t plan = 0; plan < service->numberOfConnectionPlans(); ++plan) {
        SCOPED_TRACE(plan);
        twk::test::EventCapture capture;
        Generated g = generate(*service, plan);
        EXPECT_FALSE(g.text.has_value());
        EXPECT_TRUE(platform::isError(g.error, kTWKErrorDomain, TWKErrorCode::unspecified)) << g.error;
        EXPECT_TRUE(anyLineStartsWith(capture, kWarning, "Fetch certificate error: "));
        EXPECT_TRUE(anyLineStartsWith(capture, kWarning, "Bailing on generateNativeConfStringRetErr:"));
    }
    // Three plans at two requests each make 6: a failure is not remembered, and the next plan
    // tries again.
    EXPECT_EQ(link_->requests().size(), 6u) << "the renewal and the forced request, per plan";
    EXPECT_FALSE(fs::exists(data_.pki() / "twkclient.crt"));
}

TEST_F(OpenVPNConf, NativeTextIsTheUsersOwnInNativeModeOnly) {
    twk::test::StoredServer server(userServer());
    auto service = openVPNOf(server.get());
    {
        // In a block of its own, so that it sees the events of this one call.
        twk::test::EventCapture capture;
        service->setNativeConfString("client\nremote own.example.test 1194");
        EXPECT_TRUE(anyLineStartsWith(capture, kError, "Tried to set native ovpn conf string when we were in Basic mode."));
    }
    // The refused text has left no trace: in Basic mode the text is still generated from the
    // settings.
    std::optional<std::string> basic = service->nativeConfString();
    ASSERT_TRUE(basic.has_value());
    EXPECT_TRUE(hasLine(*basic, "remote vpn.example.test 1194"));

    // The mode has to change first, since the setter checks it when it is called.
    service->setConfigurationMode(TWKOpenVPNConfigurationModeNative);
    service->setNativeConfString("client\nremote own.example.test 1194");
    // Preset so that the call must overwrite both. The user's text is returned as it is and
    // involves no relay, hence none and -1.
    std::optional<std::string> host = "preset";
    int64_t port = 9;
    EXPECT_EQ(service->nativeConfStringForPlan(0, &host, &port), "client\nremote own.example.test 1194");
    EXPECT_EQ(host, std::nullopt);
    EXPECT_EQ(port, -1);

    // An own server always gets the generated text.
    twk::test::StoredServer own(ownServer());
    auto ownService = openVPNOf(own.get());
    ownService->setConfigurationMode(TWKOpenVPNConfigurationModeNative);
    ownService->setNativeConfString("client");
    // Mode and text were both accepted by the setters, but for an own server they are not used
    // when the text is read.
    std::optional<std::string> generated = ownService->nativeConfString();
    ASSERT_TRUE(generated.has_value());
    EXPECT_TRUE(hasLine(*generated, "remote de1.tarnwick.test 1194"));

    // A failure gives no text and a warning.
    own->setHostname("bad host");
    // Opened after the host name was made invalid with a space. This call returns no error object,
    // so the warning is the only place where the reason can be found.
    twk::test::EventCapture capture;
    EXPECT_EQ(ownService->nativeConfString(), std::nullopt);
    EXPECT_TRUE(anyLineStartsWith(capture, kWarning, "Unable to generate native OVPN conf string. Error: "));
}

}  // namespace
