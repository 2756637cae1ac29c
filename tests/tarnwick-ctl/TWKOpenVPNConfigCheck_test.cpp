#include "crossproject_shared/TWKOpenVPNConfigCheck.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pki/Pki.h"
#include "test_files.hpp"

namespace {

using namespace std::string_literals;

std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) text += '\n';
        text += lines[i];
    }
    return text;
}

// One certificate group as the connection core writes it: the PEM text ends in a line feed, so an empty
// line stands before the closing tag.
std::string group(std::string_view tag, std::string_view pem) {
    return fmt::format("<{}>\n{}\n</{}>", tag, pem, tag);
}

// Two lines before and one after, so the line in question is line 3.
std::string third(std::string_view line) { return fmt::format("client\ndev tun\n{}\nverb 3\n", line); }

std::string repeated(const std::string& piece, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += piece;
    return text;
}

std::string reasonOf(std::string_view text) {
    auto reason = TWKOpenVPNConfigCheck(text);
    return reason.value_or("<accepted>");
}

class TWKOpenVPNConfigCheckPlanTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new twk::test::TempDir("pki");
        pki_ = new twk::testpki::Pki(twk::testpki::make(dir_->path()));
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete dir_;
        pki_ = nullptr;
        dir_ = nullptr;
    }

    static std::vector<std::string> groups() {
        return {group("ca", pki_->caPem), group("cert", pki_->clientCertPem), group("key", pki_->clientKeyPem)};
    }

    // The connection core's text of one plan: transport "udp" or "tcp", or the relay plan.
    static std::string plan(int index) {
        std::vector<std::string> lines{"client"};
        if (index == 2) {
            lines.insert(lines.end(), {"remote 127.0.0.1 4178", "remote localhost 4178",
                                       "route 203.0.113.7 255.255.255.255 net_gateway"});
        } else {
            std::string port = index == 0 ? "1194" : "443";
            lines.insert(lines.end(), {"remote vpn-1.example.com " + port, "remote 203.0.113.7 " + port});
        }
        lines.insert(lines.end(), {"dev tun", index == 0 ? "proto udp" : "proto tcp", "resolv-retry infinite",
                                   "nobind", "persist-key", "persist-tun", "comp-lzo", "verb 3",
                                   "remote-cert-tls server"});
        for (const std::string& g : groups()) lines.push_back(g);
        return joinLines(lines);
    }

    static twk::test::TempDir* dir_;
    static twk::testpki::Pki* pki_;
};

twk::test::TempDir* TWKOpenVPNConfigCheckPlanTest::dir_ = nullptr;
twk::testpki::Pki* TWKOpenVPNConfigCheckPlanTest::pki_ = nullptr;

TEST_F(TWKOpenVPNConfigCheckPlanTest, AcceptsTheGeneratedPlanTexts) {
    for (int index : {0, 1, 2}) {
        SCOPED_TRACE(index);
        std::string text = plan(index);
        EXPECT_EQ(reasonOf(text), "<accepted>") << text;
        EXPECT_EQ(reasonOf(text + "\n"), "<accepted>");
    }
    // A chain in one group, and a group without any PEM block.
    std::string chain = "client\n" + group("ca", pki_->caPem + pki_->serverCertPem) + "\n<extra-certs>\n\n</extra-certs>";
    EXPECT_EQ(reasonOf(chain), "<accepted>");
}

TEST_F(TWKOpenVPNConfigCheckPlanTest, NoReasonContainsBlockContent) {
    const std::string key = pki_->clientKeyPem;
    const std::string plan0 = plan(0);
    const size_t keyAt = plan0.find("<key>");
    ASSERT_NE(keyAt, std::string::npos);
    const std::string secret = "S3cretKeyMaterial";

    struct Row {
        std::string name;
        std::string text;
    };
    const std::vector<Row> rows{
        {"key block never closed", plan0.substr(0, plan0.rfind("</key>"))},
        {"stray line at the key's end", plan0.substr(0, plan0.rfind("</key>")) + secret + " x\n</key>"},
        {"key line with a quote", "<key>\n" + secret + "\"\n</key>"},
        {"key line longer than a base64 line", "<key>\n" + std::string(5, 'A') + secret + std::string(60, 'B') + "\n</key>"},
        {"key line longer than 255 bytes", "<key>\n#" + secret + std::string(300, 'C') + "\n</key>"},
        {"NUL in a key line", "<key>\n" + secret + "\0\n</key>"s},
        {"invalid UTF-8 in a key comment", "<key>\n#" + secret + "\xff\n</key>"},
        {"tag-like key line", "<key>\n<" + secret + ">\n</key>"},
        {"wrong closing tag", "<key>\n" + secret + "\n</cert>\n"},
        {"key pasted without its tags", "client\n" + key},
        {"key body pasted without armour", "client\n" + secret + "\n"},
        {"key after a refused line", "up " + secret + "\n" + group("key", key)},
    };
    std::vector<std::string> keyLines;
    for (size_t start = 0, end; (end = key.find('\n', start)) != std::string::npos; start = end + 1) {
        if (!key.substr(start, end - start).starts_with("-----")) keyLines.push_back(key.substr(start, end - start));
    }
    ASSERT_FALSE(keyLines.empty());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto reason = TWKOpenVPNConfigCheck(row.text);
        ASSERT_TRUE(reason.has_value());
        EXPECT_EQ(reason->find(secret), std::string::npos) << *reason;
        for (const std::string& line : keyLines) EXPECT_EQ(reason->find(line), std::string::npos) << *reason;
    }
}

TEST(TWKOpenVPNConfigCheckTest, AcceptsTextsOfTheAllowList) {
    const std::string staticKey =
        "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\n"
        "0123456789abcdef0123456789abcdef\nfedcba9876543210fedcba9876543210\n-----END OpenVPN Static key V1-----\n";
    struct Row {
        std::string name;
        std::string text;
    };
    const std::vector<Row> rows{
        {"comment lines with UTF-8", "# Zürich – 東京 ✓\nclient\n\t; comentário ünïcødé\n   \n\t\nverb 3"},
        {"a --client line", "--client\n--remote vpn.example.com 1194 udp"},
        {"blanks and tabs around words", "  remote \t vpn.example.com\t\t1194   \nverb\t3\t"},
        {"empty text", ""},
        {"static key with comments", "key-direction 1\n<tls-auth>\n" + staticKey + "</tls-auth>\n<tls-crypt>\n" + staticKey +
                                         "</tls-crypt>"},
        {"label with hyphens", "<tls-crypt-v2>\n-----BEGIN OpenVPN tls-crypt-v2 client key-----\n"
                               "QUJD\n-----END OpenVPN tls-crypt-v2 client key-----\n</tls-crypt-v2>"},
        {"base64 line of 76", "<cert>\n" + std::string(76, 'x') + "\n</cert>"},
        {"comment line of 255 bytes", "#" + std::string(254, 'x')},
        {"directive line of 255 bytes", "remote-random" + std::string(242, ' ')},
        {"text of exactly 256 KiB", repeated("#" + std::string(254, 'x') + "\n", 1024)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(reasonOf(row.text), "<accepted>");
    }
}

TEST(TWKOpenVPNConfigCheckTest, DirectiveWordGrammars) {
    const std::vector<std::string> accepted{
        "client", "pull", "tls-client", "nobind", "persist-key", "persist-tun", "float", "auth-nocache",
        "mute-replay-warnings", "remote-random",
        "comp-lzo", "comp-lzo yes", "comp-lzo no", "comp-lzo adaptive",
        "dev tun", "dev tap", "dev tun0", "dev tap999",
        "proto udp", "proto tcp", "proto udp4", "proto udp6", "proto tcp4", "proto tcp6", "proto tcp-client",
        "proto tcp4-client", "proto tcp6-client",
        "remote vpn.example.com", "remote 203.0.113.7 1194", "remote 2001:db8::7 443 tcp-client",
        "remote localhost 65535 udp6", "remote a 1 tcp", "remote ::1",
        "port 1", "port 65535", "port 0443",
        "resolv-retry infinite", "resolv-retry 30",
        "verb 0", "verb 11", "mute 20",
        "route 203.0.113.7", "route 203.0.113.7 255.255.255.255 net_gateway",
        "route vpn.example.com 255.255.255.0 vpn_gateway 5", "route 10.0.0.0 255.0.0.0 10.8.0.1 100",
        "route 10.0.0.0 255.0.0.0 remote_host", "route 10.0.0.0 255.0.0.0 default",
        "remote-cert-tls server",
        "verify-x509-name server.example.com name", "verify-x509-name CN=server_1", "verify-x509-name srv name-prefix",
        "cipher AES-256-GCM", "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305", "data-ciphers-fallback BF-CBC",
        "auth SHA256", "auth " + std::string(200, 'a'),
        "tls-version-min 1.0", "tls-version-min 1.3 or-highest",
        "key-direction 0", "key-direction 1",
        "connect-retry 5", "connect-retry 5 300",
        "connect-retry-max 3", "connect-timeout 10", "server-poll-timeout 4", "ping 10", "ping-restart 60",
        "reneg-sec 0", "tun-mtu 1500", "fragment 1300", "sndbuf 393216", "rcvbuf 9999999",
        "keepalive 10 60",
        "mssfix", "mssfix 1450", "explicit-exit-notify", "explicit-exit-notify 2",
        "allow-compression yes", "allow-compression no", "allow-compression asym",
        "compress", "compress lzo", "compress lz4", "compress lz4-v2", "compress stub", "compress stub-v2",
        "redirect-gateway", "redirect-gateway def1",
        "redirect-gateway def1 local autolocal bypass-dhcp bypass-dns block-local ipv6 !ipv4",
        "script-security 0", "script-security 1",
    };
    for (const std::string& line : accepted) {
        SCOPED_TRACE(line);
        EXPECT_EQ(reasonOf(line), "<accepted>");
    }

    // Each refused with `invalid arguments for directive "<first word>"`.
    const std::vector<std::string> refused{
        "client yes", "nobind 1", "comp-lzo maybe", "comp-lzo yes no",
        "dev", "dev tun1234", "dev tunx", "dev eth0", "dev ../x", "dev tun 0",
        "proto", "proto sctp", "proto UDP", "proto udp tcp",
        "remote", "remote -x 1194", "remote host 1194 tcp extra", "remote host 0", "remote host 65536",
        "remote host 1194 icmp", "remote host tcp", "remote 1 1 tcp", "remote 10.0.0.0/8", "remote host.", "remote a..b",
        "remote a_b.example.com", "remote fe80::1%eth0", "remote [::1]", "remote " + std::string(64, 'a') + ".com",
        "port", "port 0", "port 65536", "port 12345678", "port +5", "port 1194 1195",
        "resolv-retry", "resolv-retry forever", "resolv-retry -1",
        "verb 12", "verb -1", "verb", "mute",
        "route", "route 10.0.0.0/8", "route 2001:db8::", "route 10.0.0.0 /8", "route 10.0.0.0 255.0.0.0 elsewhere",
        "route 10.0.0.0 255.0.0.0 net_gateway x", "route 10.0.0.0 255.0.0.0 net_gateway 1 2",
        "route 10.0.0.0 default",
        "remote-cert-tls client", "remote-cert-tls",
        "verify-x509-name", "verify-x509-name a,b", "verify-x509-name srv subject", "verify-x509-name a name b",
        "verify-x509-name " + std::string(129, 'a'),
        "cipher", "cipher a b", "cipher a/b", "auth " + std::string(201, 'a'),
        "tls-version-min 1.4", "tls-version-min 1.2 or-lowest", "tls-version-min",
        "key-direction 2", "key-direction",
        "connect-retry", "connect-retry 1 2 3", "connect-retry x", "connect-retry 5 -1",
        "ping", "ping 12345678", "ping 1 2", "keepalive 10", "keepalive 10 60 1",
        "mssfix 1 2", "mssfix 1400 mtu", "explicit-exit-notify x",
        "allow-compression", "allow-compression maybe",
        "compress lz5", "compress lzo lz4",
        "redirect-gateway def2", "redirect-gateway ipv4",
        "script-security 2", "script-security 3", "script-security 01", "script-security",
    };
    for (const std::string& line : refused) {
        SCOPED_TRACE(line);
        std::string directive = line.substr(0, line.find(' '));
        EXPECT_EQ(reasonOf(line), fmt::format("line 1: invalid arguments for directive \"{}\"", directive));
    }
}

TEST(TWKOpenVPNConfigCheckTest, RefusalsNameTheLineAndTheDirective) {
    struct Row {
        std::string text;
        std::string reason;
    };
    const std::vector<Row> rows{
        {third("up /bin/sh"), "line 3: directive \"up\" not allowed"},
        {third("--up x"), "line 3: directive \"up\" not allowed"},
        {third("script-security 2"), "line 3: invalid arguments for directive \"script-security\""},
        {third("plugin x.so"), "line 3: directive \"plugin\" not allowed"},
        {third("management 127.0.0.1 7505"), "line 3: directive \"management\" not allowed"},
        {third("log /etc/x"), "line 3: directive \"log\" not allowed"},
        {third("config /tmp/x"), "line 3: directive \"config\" not allowed"},
        {third("ca /etc/ssl/x.pem"), "line 3: directive \"ca\" not allowed"},
        {third("<connection>"), "line 3: block \"<connection>\" not allowed"},
        {"client\n<key>\n-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n",
         "line 2: block \"<key>\" not closed"},
        {third("<dh>"), "line 3: block \"<dh>\" not allowed"},
        {third("remote \"vpn.example.com\" 1194"), "line 3: quote character not allowed"},
        {third("verify-x509-name 'srv' name"), "line 3: quote character not allowed"},
        {third("remote vpn\\.example.com"), "line 3: backslash not allowed"},
        {"client\r\ndev tun\n", "line 1: carriage return not allowed"},
        {third("client\0up /bin/sh"s), "line 3: NUL character not allowed"},
        {third("cipher " + std::string(293, 'A')), "line 3: longer than 255 bytes"},
        {third(std::string(300, ' ') + "client"), "line 3: longer than 255 bytes"},
        {third("#" + std::string(255, 'x')), "line 3: longer than 255 bytes"},
        {third("remote host 1194 tcp extra"), "line 3: invalid arguments for directive \"remote\""},
        {third("remote -x 1194"), "line 3: invalid arguments for directive \"remote\""},
        {third("dev ../x"), "line 3: invalid arguments for directive \"dev\""},
        {third("setenv X y"), "line 3: directive \"setenv\" not allowed"},
        {third("suppress-timestamps"), "line 3: directive \"suppress-timestamps\" not allowed"},
        // The rest of the whole-text rules.
        {repeated("#" + std::string(254, 'x') + "\n", 1024) + "#", "text longer than 262144 bytes"},
        {third("# \xff\xfe"), "line 3: invalid UTF-8"},
        {third("# \xc3"), "line 3: invalid UTF-8"},
        {third("# escape \x1b[1m"), "line 3: control character not allowed"},
        {third("verb\x0b" "3"), "line 3: control character not allowed"},
        {third("# delete \x7f"), "line 3: control character not allowed"},
        {third("# next line \xc2\x85"), "line 3: control character not allowed"},
        {third("remote vpn.exämple.com"), "line 3: non-ASCII character outside a comment"},
        {third("remote\xc2\xa0vpn.example.com"), "line 3: non-ASCII character outside a comment"},
        // Comments only at the start of a line; OpenVPN would drop what follows.
        {third("verb 3 # loud"), "line 3: comment after directive \"verb\" not allowed"},
        {third("remote vpn.example.com ;1194"), "line 3: comment after directive \"remote\" not allowed"},
        {third("up;x"), "line 3: directive not allowed"},
        {third("----up x"), "line 3: directive not allowed"},
        {third("--"), "line 3: directive not allowed"},
        {third("UP /bin/sh"), "line 3: directive not allowed"},
        // Tags and blocks.
        {third(" <ca>"), "line 3: tag \"<ca>\" must stand alone on its line"},
        {third("<ca> x"), "line 3: tag \"<ca>\" must stand alone on its line"},
        {third("<ca>\t"), "line 3: tag \"<ca>\" must stand alone on its line"},
        {third("<CA>"), "line 3: tag not allowed"},
        {third("<ca"), "line 3: tag not allowed"},
        {third("</ca>"), "line 3: closing tag \"</ca>\" without an open block"},
        {"<key>\nQUJD\n<cert>\nQUJD\n</cert>\n</key>", "line 3: tag \"<cert>\" inside block \"<key>\" not allowed"},
        {"<key>\nQUJD\n</cert>\n", "line 3: tag \"</cert>\" inside block \"<key>\" not allowed"},
        {"<key>\nQUJD\n</key >\n", "line 3: tag inside block \"<key>\" not allowed"},
        {"<ca>\nQUJD\nup /bin/sh\n</ca>", "line 3: invalid line inside block \"<ca>\""},
        {"<ca>\nQUJD\n \n</ca>", "line 3: invalid line inside block \"<ca>\""},
        {"<ca>\nQUJD\n; note\n</ca>", "line 3: invalid line inside block \"<ca>\""},
        {"<ca>\n" + std::string(77, 'A') + "\n</ca>", "line 2: invalid line inside block \"<ca>\""},
        {"<ca>\n-----BEGIN CERTIFICATE----\n</ca>", "line 2: invalid line inside block \"<ca>\""},
        {"<ca>\n-----BEGIN -----\n</ca>", "line 2: invalid line inside block \"<ca>\""},
        {"<ca>\n-----BEGIN " + std::string(65, 'A') + "-----\n</ca>", "line 2: invalid line inside block \"<ca>\""},
        {"<ca>\n-----BEGIN CERT_IFICATE-----\n</ca>", "line 2: invalid line inside block \"<ca>\""},
        {"<ca>\n</ca>\n</ca>", "line 3: closing tag \"</ca>\" without an open block"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason);
        EXPECT_EQ(reasonOf(row.text), row.reason);
    }
}

TEST(TWKOpenVPNConfigCheckTest, RefusesEveryDirectiveOffTheList) {
    // Programs and plugins, control channels, files and process state, the environment and identity,
    // output changes, and files where only inline blocks are allowed.
    const std::vector<std::string> names{
        "up", "down", "route-up", "route-pre-down", "ipchange", "client-connect", "client-disconnect",
        "learn-address", "tls-verify", "auth-user-pass-verify", "plugin", "iproute",
        "management", "management-client", "management-hold", "management-query-passwords",
        "config", "daemon", "log", "log-append", "status", "writepid", "cd", "chroot", "tmp-dir", "dev-node",
        "auth-user-pass", "askpass", "pkcs12", "crl-verify",
        "setenv", "setenv-safe", "user", "group",
        "echo", "syslog", "suppress-timestamps", "machine-readable-output",
        "ca", "cert", "key", "tls-auth", "tls-crypt", "tls-crypt-v2", "extra-certs", "dh", "connection",
        "ifconfig", "route-ipv6", "dhcp-option", "pull-filter", "ignore-unknown-option",
    };
    for (const std::string& name : names) {
        for (const std::string& line : {name, name + " x", "--" + name + " 1"}) {
            SCOPED_TRACE(line);
            EXPECT_EQ(reasonOf("client\n" + line), fmt::format("line 2: directive \"{}\" not allowed", name));
        }
    }
}

}  // namespace
