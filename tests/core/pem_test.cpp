// PEM texts parsed into items and written back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/LXSecurity.hpp"
#include "crossproject_shared/KEZNSDataAdditions.hpp"
#include "crossproject_shared/TWKOpenVPNConfigCheck.h"
#include "pki_support.hpp"

namespace {

// GoogleTest takes ownership and runs SetUp before the first test, so test bodies may read
// programPki(). Another static initialiser may not, because the PKI is still empty then.
[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new twk::test::PkiEnvironment);

// The pattern is the same on each run. The cast keeps the low byte: bytes(100, 1) starts 1, 8, 15
// and wraps at index 37, where 1 + 259 = 260 becomes 4.
platform::Bytes bytes(size_t length, uint8_t seed) {
    platform::Bytes out(length);
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// value() needs a result, so this serves labels the encoder accepts; the rows spell out their
// malformed blocks by hand.
std::string block(std::string_view label, const platform::Bytes& body) {
    return KEZNSDataAdditions::pemOfType(body, label).value();
}

// The size counts labels, not bodies. EXPECT_EQ carries on after a failure, hence the empty result
// instead of front() on an empty list.
platform::Bytes derOf(const std::string& pem) {
    TWKPEMItems items = LXSecurity::extractItemsFromPEMs(pem);
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? platform::Bytes{} : items.front().second.front();
}

struct Row {
    std::string name;
    std::string text;
    TWKPEMItems expected;
};

TEST(LXSecurityPEM, ParsesTheBlocksBeforeTheFirstDamagedOneAndWritesThemBack) {
    const twk::testpki::Pki& pki = twk::test::programPki();
    // The lengths cover the three base64 endings: 100 bytes leave one over and end in "==", 48
    // divide by three and fill exactly 64 characters, 200 leave two over and end in one "=".
    const platform::Bytes a = bytes(100, 1), b = bytes(48, 9), k = bytes(200, 3);
    const std::string a64 = platform::base64Encode(a);
    const std::string label65(65, 'A');
    const std::string label64(64, 'A');

    // Where a damaged block follows a good one, the good one is still expected, which tells
    // stopping at the damage from rejecting the whole text. QUJDRA has 6 characters, so its last
    // group of four is incomplete; QQ==QUJD has 8 and fails on where its padding stands.
    const std::vector<Row> rows = {
        {"two certificates and a key, labels by first appearance, items in source order",
         pki.clientCertPem + pki.clientKeyPem + pki.caPem,
         {{"CERTIFICATE", {derOf(pki.clientCertPem), derOf(pki.caPem)}}, {"PRIVATE KEY", {derOf(pki.clientKeyPem)}}}},
        {"no BEGIN marker", "just some text\nwithout armour\n", {}},
        {"empty text", "", {}},
        {"missing END marker takes the body to the end", "-----BEGIN CERTIFICATE-----\n" + a64 + "\n",
         {{"CERTIFICATE", {a}}}},
        {"empty label", block("CERTIFICATE", a) + "-----BEGIN -----\n" + a64 + "\n-----END -----\n",
         {{"CERTIFICATE", {a}}}},
        {"label holding a line feed and a directive",
         block("CERTIFICATE", a) + "-----BEGIN CERTIFICATE\nscript-security 2\nup /bin/sh\n-----\n" + a64 +
             "\n-----END CERTIFICATE\nscript-security 2\nup /bin/sh\n-----\n",
         {{"CERTIFICATE", {a}}}},
        {"lower-case label", block("CERTIFICATE", a) + "-----BEGIN certificate-----\n" + a64 +
                                 "\n-----END certificate-----\n",
         {{"CERTIFICATE", {a}}}},
        {"label with a leading blank", block("CERTIFICATE", a) + "-----BEGIN  CERTIFICATE-----\n" + a64 +
                                           "\n-----END  CERTIFICATE-----\n",
         {{"CERTIFICATE", {a}}}},
        {"label of 65 characters", block(label64, b) + "-----BEGIN " + label65 + "-----\n" + a64 + "\n-----END " +
                                       label65 + "-----\n",
         {{label64, {b}}}},
        {"body length not a multiple of 4",
         block("CERTIFICATE", a) + "-----BEGIN CERTIFICATE-----\nQUJDRA\n-----END CERTIFICATE-----\n",
         {{"CERTIFICATE", {a}}}},
        {"padding in the middle",
         block("CERTIFICATE", a) + "-----BEGIN CERTIFICATE-----\nQQ==QUJD\n-----END CERTIFICATE-----\n",
         {{"CERTIFICATE", {a}}}},
        {"text between blocks is ignored",
         "Bag Attributes\n    localKeyID: 01\n" + block("CERTIFICATE", a) + "subject=CN = x\n\n" +
             block("RSA PRIVATE KEY", k) + "trailing words\n" + block("CERTIFICATE", b),
         {{"CERTIFICATE", {a, b}}, {"RSA PRIVATE KEY", {k}}}},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TWKPEMItems items = LXSecurity::extractItemsFromPEMs(row.text);
        EXPECT_EQ(items, row.expected);

        // Built from the grouped items, not the source order: certificate a, key k, certificate b
        // come back as a, b, k. A line feed goes between blocks, none before the first or after
        // the last.
        std::string written;
        for (const auto& [label, bodies] : row.expected) {
            for (const platform::Bytes& body : bodies) {
                if (!written.empty()) written += '\n';
                written += block(label, body);
            }
        }
        EXPECT_EQ(LXSecurity::PEMFromItems(items), written);
        // Whatever was parsed can stand inside a configuration block.
        const std::string group = "<ca>\n" + LXSecurity::PEMFromItems(items) + "\n</ca>";
        EXPECT_EQ(TWKOpenVPNConfigCheck(group), std::nullopt);
    }

    // The library's own PEM texts come back byte for byte.
    EXPECT_EQ(LXSecurity::PEMFromItems(LXSecurity::extractItemsFromPEMs(pki.caPem)), pki.caPem);
    EXPECT_EQ(LXSecurity::PEMFromItems(LXSecurity::extractItemsFromPEMs(pki.clientKeyPem)), pki.clientKeyPem);
}

// A line feed in a label would put the rest of it on a line of its own. Equality with the lone
// block also shows that the skipped item leaves no separator behind.
TEST(LXSecurityPEM, WriterSkipsLabelsItCannotArmour) {
    const TWKPEMItems items = {{"CERTIFICATE\nup /bin/sh", {bytes(10, 1)}}, {"CERTIFICATE", {bytes(10, 2)}}};
    EXPECT_EQ(LXSecurity::PEMFromItems(items), block("CERTIFICATE", bytes(10, 2)));
}

TEST(LXSecurityPEM, RandomDataHasTheAskedLength) {
    std::optional<platform::Bytes> random = LXSecurity::randomDataOfLength(33);
    ASSERT_TRUE(random.has_value());
    EXPECT_EQ(random->size(), 33u);
}

}  // namespace
