/*
 * Tests AES-256-CBC encryption and decryption, password hashing, file digests and random passwords
 * in QVCrypto. Encrypted data is laid out as a 16-byte vector followed by PKCS#7-padded
 * ciphertext, and this is checked against published vectors and a separate decryption written
 * directly on OpenSSL. An EventCapture opened before a call shows which failures log an event and
 * which only return nothing. Password generation takes its bytes from a replaceable source, so
 * fixed bytes can show exactly how values are rejected and mapped to characters.
 */
#include "quarvel/QVCrypto.hpp"

#include "event_capture.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "platform/value.hpp"
#include "quarvel/NSData_KDAdditions.hpp"
#include "quarvel/QVEvent.hpp"
#include "quarvel/QVEventLog.hpp"

namespace {

namespace stdfs = std::filesystem;

// Both texts are spelled out here, so a reworded message in the code under test makes the event
// comparison fail.
constexpr std::string_view kKeyLengthText = "Tried to encrypt data with an invalid key length.";
constexpr std::string_view kInvalidParametersText = "Invalid parameters for [QVCrypto decryptData::]";

// Reads two digits at a time and drops an odd last one: "abc" gives the single byte 0xab.
platform::Bytes fromHex(std::string_view hex) {
    platform::Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

platform::Bytes concat(std::initializer_list<platform::Bytes> parts) {
    platform::Bytes all;
    for (const platform::Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The fixed seed makes the same data come back within a build, so failures can be repeated. The
// distribution works on int because the standard does not define it for 8-bit types.
platform::Bytes randomBytes(size_t length, uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    platform::Bytes bytes(length);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(byte(generator));
    return bytes;
}

// Keeps a missing result apart from a present but empty one, which prints as an empty string.
std::string hex(const std::optional<platform::Bytes>& bytes) {
    return bytes.has_value() ? platform::hexString(*bytes) : std::string("(none)");
}

using twk::test::EventCapture;

// The events logged since the capture began, as (level, text).
std::vector<std::pair<int32_t, std::string>> levelsAndTexts(const EventCapture& capture) {
    std::vector<std::pair<int32_t, std::string>> out;
    for (const QVEventPtr& e : capture.newEvents()) out.emplace_back(e->level(), e->string());
    return out;
}

// Independent AES-256-CBC decryption with the vector taken from bytes 0-15.
std::optional<platform::Bytes> referenceDecrypt(const platform::Bytes& data, const platform::Bytes& key) {
    // Data shorter than the vector must stop here: data.size() - 16 below is unsigned and would
    // wrap to a huge length.
    if (data.size() < 16 || key.size() != 32) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Decryption may write up to one block more than its input. The 16 vector bytes counted in
    // data.size() but never decrypted provide that room.
    platform::Bytes out(data.size());
    int n = 0;
    int f = 0;
    // The final step writes behind the n bytes already produced and checks the padding, so a wrong
    // key or damaged data usually ends here. Both counts together give the true length, and the
    // unique_ptr frees the context on either return.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), data.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &n, data.data() + 16, static_cast<int>(data.size() - 16)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &f) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(n + f));
    return out;
}

// NIST SP 800-38A F.2.5 (AES-256 CBC).
const platform::Bytes kNistKey = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const platform::Bytes kNistVector = fromHex("000102030405060708090a0b0c0d0e0f");

TEST(QVCryptoTest, DecryptDataWithKeyPublishedVectors) {
    struct Case {
        const char* name;
        platform::Bytes data;
        platform::Bytes key;
        std::optional<std::string> plaintext;
    };
    // 48 bytes in all: the vector, one block of ciphertext and the encrypted padding block. A
    // plaintext that fills its blocks exactly still gets a whole block of padding.
    const platform::Bytes firstBlock =
        concat({kNistVector, fromHex("f58c4c04d6e5f1ba779eabfb5f7bfbd6485a5c81519cf378fa36d42b8547edc0")});
    const std::vector<Case> cases = {
        {"first block and its padding block", firstBlock, kNistKey, "6bc1bee22e409f96e93d7e117393172a"},
        {"padding block only", concat({kNistVector, fromHex("7e9248e5d829ca7593f0c549db2f5b8c")}), kNistKey, ""},
        {"wrong key: bad padding", firstBlock, platform::Bytes(32, 0), std::nullopt},
        {"ciphertext cut inside a block", platform::Bytes(firstBlock.begin(), firstBlock.end() - 5), kNistKey,
         std::nullopt},
        {"vector without ciphertext", kNistVector, kNistKey, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventCapture capture;
        const std::optional<platform::Bytes> plaintext = QVCrypto::decryptDataWithKey(c.data, c.key);
        // Presence is compared first, and the contents only when both sides have a value, so a
        // wrong outcome is reported without reading an empty optional.
        EXPECT_EQ(plaintext.has_value(), c.plaintext.has_value()) << hex(plaintext);
        if (plaintext.has_value() && c.plaintext.has_value()) {
            EXPECT_EQ(platform::hexString(*plaintext), *c.plaintext);
        }
        // Bad padding or a partial block returns nothing without logging; with a key of the right
        // length, a failed decryption is silent.
        EXPECT_TRUE(capture.newEvents().empty());
    }
}

TEST(QVCryptoTest, EncryptionRoundTrips) {
    const platform::Bytes key = randomBytes(32, 7);
    // The lengths sit on and beside a block boundary, where the padding changes from filling up a
    // block to adding a new one.
    for (size_t length : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        SCOPED_TRACE(length);
        const platform::Bytes plaintext = randomBytes(length, static_cast<uint32_t>(length) + 1);
        const std::optional<platform::Bytes> first = QVCrypto::encryptData(plaintext, key);
        const std::optional<platform::Bytes> second = QVCrypto::encryptData(plaintext, key);
        ASSERT_TRUE(first.has_value());
        ASSERT_TRUE(second.has_value());
        // Vector plus padded text: 15 bytes give 16 + 16 = 32, 16 bytes give 16 + 32 = 48, and
        // 1000 bytes give 16 + 16 × 63 = 1024.
        EXPECT_EQ(first->size(), 16 + 16 * (length / 16 + 1));
        // Key and plaintext are the same both times, so the difference can come only from a fresh
        // vector for each encryption.
        EXPECT_NE(*first, *second);
        // Different vectors, so the first ciphertext blocks differ too.
        EXPECT_FALSE(std::equal(first->begin(), first->begin() + 32, second->begin()));
        EXPECT_EQ(QVCrypto::decryptDataWithKey(*first, key), plaintext);
        EXPECT_EQ(QVCrypto::decryptDataWithKey(*second, key), plaintext);
        // The vector really is bytes 0-15, and the rest plain AES-256-CBC with PKCS#7.
        EXPECT_EQ(referenceDecrypt(*first, key), plaintext);
    }
}

// Which calls log, and what.
TEST(QVCryptoTest, FailuresAndTheirEvents) {
    const platform::Bytes key(32, 1);
    // 64 bytes: the vector and 40 bytes padded to 48. It is valid input, so in the rows that use
    // it the failure comes from the other argument.
    const platform::Bytes data = *QVCrypto::encryptData(randomBytes(40, 3), key);
    using Events = std::vector<std::pair<int32_t, std::string>>;
    const Events keyLength = {{8, std::string(kKeyLengthText)}};
    const Events invalid = {{8, std::string(kInvalidParametersText)}};
    struct Case {
        const char* name;
        // Stored as a function so that the call runs inside the loop, after that row's
        // EventCapture has started, and not while the table is built.
        std::function<std::optional<platform::Bytes>()> call;
        Events events;
    };
    // Three outcomes are told apart. A key that is present but not 32 bytes long logs the key
    // length text. Missing data or a missing key logs the parameter text, though only in
    // decryptDataWithKey. Data too short to hold a vector logs nothing, nor do the password forms
    // when an argument is missing or not ASCII.
    const std::vector<Case> cases = {
        {"encrypt, 16-byte key", [&] { return QVCrypto::encryptData(data, platform::Bytes(16, 1)); }, keyLength},
        {"encrypt, 33-byte key", [&] { return QVCrypto::encryptData(data, platform::Bytes(33, 1)); }, keyLength},
        {"encrypt, no key", [&] { return QVCrypto::encryptData(data, platform::Bytes{}); }, keyLength},
        {"decrypt, 16-byte key", [&] { return QVCrypto::decryptDataWithKey(data, platform::Bytes(16, 1)); },
         keyLength},
        {"decrypt, empty key", [&] { return QVCrypto::decryptDataWithKey(data, platform::Bytes{}); }, keyLength},
        {"decrypt, missing data", [&] { return QVCrypto::decryptDataWithKey(std::nullopt, key); }, invalid},
        {"decrypt, missing key", [&] { return QVCrypto::decryptDataWithKey(data, std::nullopt); }, invalid},
        {"decrypt, 15 bytes", [&] { return QVCrypto::decryptDataWithKey(platform::Bytes(15, 0), key); }, {}},
        {"decrypt, empty data", [&] { return QVCrypto::decryptDataWithKey(platform::Bytes{}, key); }, {}},
        {"password, missing data", [&] { return QVCrypto::decryptDataWithCPassword(std::nullopt, "pw"); }, {}},
        {"password, missing password", [&] { return QVCrypto::decryptDataWithCPassword(data, nullptr); }, {}},
        {"password, 15 bytes", [&] { return QVCrypto::decryptDataWithCPassword(platform::Bytes(15, 0), "pw"); },
         {}},
        {"text password, missing", [&] { return QVCrypto::decryptDataWithPassword(data, std::nullopt); }, {}},
        {"text password, not ASCII", [&] { return QVCrypto::decryptDataWithPassword(data, "ñ"); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventCapture capture;
        EXPECT_EQ(hex(c.call()), "(none)");
        EXPECT_EQ(levelsAndTexts(capture), c.events);
    }
}

// Builds the expected key independently of the decrypting code, so encrypting with it and
// decrypting by password agree only if both derive the same 32 bytes.
platform::Bytes passwordKey(std::string_view password) {
    platform::Bytes key(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(password.data(), password.size(), key.data(), &size, EVP_sha1(), nullptr), 1);
    // The first resize cuts the buffer down to the 20 bytes SHA-1 produced, and the second appends
    // 12 zero bytes to reach the AES-256 key length.
    key.resize(size);
    key.resize(32, 0);
    return key;
}

TEST(QVCryptoTest, PasswordDecryptionUsesSHA1AndTwelveZeroBytes) {
    const platform::Bytes plaintext = randomBytes(100, 11);
    for (std::string_view password : {"correct horse battery staple", "", "x"}) {
        SCOPED_TRACE(password);
        const std::optional<platform::Bytes> data = QVCrypto::encryptData(plaintext, passwordKey(password));
        ASSERT_TRUE(data.has_value());
        // A string_view does not promise a terminator, so the C form is given the c_str() of a
        // copy.
        const std::string text(password);
        EventCapture capture;
        EXPECT_EQ(QVCrypto::decryptDataWithCPassword(data, text.c_str()), plaintext);
        EXPECT_EQ(QVCrypto::decryptDataWithPassword(data, text), plaintext);
        EXPECT_TRUE(capture.newEvents().empty());
    }
    // The C form hashes the password's bytes up to the terminator, whatever they are.
    const std::string latin = "pa\xf1ss";
    const std::optional<platform::Bytes> data = QVCrypto::encryptData(plaintext, passwordKey(latin));
    EXPECT_EQ(QVCrypto::decryptDataWithCPassword(data, latin.c_str()), plaintext);
    // The same data and password fail here because the text form accepts ASCII only, and the byte
    // 0xF1 is outside it.
    EXPECT_FALSE(QVCrypto::decryptDataWithPassword(data, latin).has_value());
}

TEST(QVCryptoTest, SHA256HashForPasswordKnownAnswers) {
    struct Case {
        std::string_view password;
        std::string_view salt;
        std::string_view digest;
    };
    const std::vector<Case> cases = {
        {"password", "salt", "bb7c591cf8fe96b815d6200cc8d75a56e81e0d3337e1139ab56553991f9d3c05"},
        {"password", "", "e0fecfa8d3836c629d461a163b20fdffff2b7c336eeef17b3ec0c16bd99ec3ac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.salt);
        // The salt is raw bytes, not text. The span only points at the characters, which is fine
        // here because string literals live as long as the program.
        const std::span<const uint8_t> salt(reinterpret_cast<const uint8_t*>(c.salt.data()), c.salt.size());
        EXPECT_EQ(platform::hexString(QVCrypto::SHA256HashForPassword(c.password, salt)), c.digest);
    }
}

TEST(QVCryptoTest, RandomDataOfLength) {
    // Length zero is a success with an empty result, not a failure: comparing a missing optional
    // with Bytes{} would be false.
    EXPECT_EQ(QVCrypto::randomDataOfLength(0), platform::Bytes{});
    const std::optional<platform::Bytes> first = QVCrypto::randomDataOfLength(32);
    const std::optional<platform::Bytes> second = QVCrypto::randomDataOfLength(32);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->size(), 32u);
    EXPECT_NE(*first, *second);
}

class QVCryptoFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = ::getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/qvcrypto-XXXXXX";
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        std::error_code ec;
        stdfs::remove_all(dir_, ec);
    }
    // Uses EXPECT because a fatal ASSERT cannot appear in a function that returns a value. A path
    // comes back even if the write failed.
    stdfs::path write(const char* name, std::span<const uint8_t> bytes) {
        const stdfs::path path = dir_ / name;
        EXPECT_TRUE(platform::fs::writeFileAtomically(path, bytes, 0600));
        return path;
    }

    stdfs::path dir_;
};

TEST_F(QVCryptoFileTest, Sha256ForFile) {
    const std::string_view abc = "abc";
    const stdfs::path abcPath =
        write("abc", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()));
    EXPECT_EQ(hex(QVCrypto::sha256ForFile(abcPath)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // An empty file has a well-defined SHA-256, yet it gives no result here, just like a missing
    // file or a folder. The exists check makes sure the empty case is not merely another missing
    // one.
    const stdfs::path emptyPath = write("empty", {});
    ASSERT_TRUE(stdfs::exists(emptyPath));
    EXPECT_EQ(hex(QVCrypto::sha256ForFile(emptyPath)), "(none)");
    EXPECT_EQ(hex(QVCrypto::sha256ForFile(dir_ / "missing")), "(none)");
    EXPECT_EQ(hex(QVCrypto::sha256ForFile(dir_)), "(none)");

    // Lengths around and across the 16,384-byte reads.
    for (size_t length : {1u, 16383u, 16384u, 16385u, 40000u}) {
        SCOPED_TRACE(length);
        // 16383 stays within one read, 16384 fills it exactly, 16385 puts one byte into a second,
        // and 40000 takes two full reads plus 7232 bytes. Hashing the same bytes in memory gives
        // the expected digest.
        const platform::Bytes bytes = randomBytes(length, static_cast<uint32_t>(length));
        const stdfs::path path = write("random", bytes);
        const std::optional<platform::Bytes> expected = NSData_KDAdditions::sha256(bytes);
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(hex(QVCrypto::sha256ForFile(path)), hex(expected));
    }
}

// Fixed bytes for the password's byte source; asking past the end fails.
class FixedBytes {
public:
    explicit FixedBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    // The returned function holds a pointer to this object and advances its position, so the
    // object must outlive it and used() reflects what was drawn through it.
    QVCrypto::ByteSource source() {
        return [this](std::span<uint8_t> buffer) {
            // next_ never exceeds the size, so the subtraction cannot wrap. A refused request
            // consumes nothing.
            if (buffer.size() > bytes_.size() - next_) return false;
            std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(next_), buffer.size(), buffer.begin());
            next_ += buffer.size();
            return true;
        };
    }
    size_t used() const { return next_; }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
    size_t next_ = 0;
};

TEST(QVCryptoTest, PasswordBytesAreDrawnAgainInsteadOfBiased) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint64_t length;
        std::optional<std::string> password;
    };
    // A byte is accepted only below the largest multiple of the set's size that fits: 234 = 9 × 26
    // for the letters, 250 = 25 × 10 for the digits, 248 = 4 × 62 for the full set. The accepted
    // byte modulo the size picks the character, the full set running a-z, A-Z, 0-9. So 233 gives
    // index 25, "z", and 247 gives index 61, "9". Plain modulo would turn 255 into index 21, "v".
    // When bytes run out there is no result, not a shorter password.
    const std::vector<Case> cases = {
        // Plain modulo would give "vA5a".
        {"255 rejected in every set", {255, 0, 255, 0, 255, 0, 255, 0}, 4, "aA0a"},
        {"the first rejected byte of each set", {234, 0, 234, 0, 250, 0, 248, 0}, 4, "aA0a"},
        {"the last accepted byte of each set", {233, 233, 249, 247}, 4, "zZ99"},
        {"each set in order", {25, 26 + 1, 9, 26, 52, 61}, 6, "zB9A09"},
        {"source runs dry", {0, 0}, 3, std::nullopt},
        {"source runs dry while drawing again", {0, 0, 255}, 3, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixedBytes fixed(c.bytes);
        EXPECT_EQ(QVCrypto::randomPasswordOfLength(c.length, fixed.source()), c.password);
        if (c.password.has_value()) {
            // Every supplied byte must have been used, which shows that the rejected ones were
            // drawn and replaced. Failed rows are left out, since they have no complete password
            // to account for.
            EXPECT_EQ(fixed.used(), fixed.size());
        }
    }
}

TEST(QVCryptoTest, PasswordCharactersAreUniformOverAcceptedBytes) {
    // Three bytes for the first positions, then every byte value once, largest first.
    std::vector<uint8_t> bytes = {0, 0, 0};
    // Descending order matters: 255 to 248 arrive first and are rejected while characters are
    // still needed. In ascending order the password would be complete at 247, and the rejected
    // range would never be tried.
    for (int b = 255; b >= 0; --b) bytes.push_back(static_cast<uint8_t>(b));
    FixedBytes fixed(bytes);
    const std::optional<std::string> password = QVCrypto::randomPasswordOfLength(3 + 248, fixed.source());
    ASSERT_TRUE(password.has_value());
    // The 248 accepted values spread over 62 characters at exactly 4 each, and the 8 rejected ones
    // bring the total to 3 + 256 = 259 bytes.
    EXPECT_EQ(fixed.used(), bytes.size());
    std::map<char, int> counts;
    for (char c : password->substr(3)) ++counts[c];
    EXPECT_EQ(counts.size(), 62u);
    for (const auto& [character, count] : counts) EXPECT_EQ(count, 4) << character;
}

TEST(QVCryptoTest, RandomPasswordOfLength) {
    // A password holds at least one lower-case letter, one upper-case letter and one digit, so
    // fewer than 3 characters are refused. The second call proves that this is decided before any
    // byte is requested.
    for (uint64_t length : {0u, 1u, 2u}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(QVCrypto::randomPasswordOfLength(length), std::nullopt);
        EXPECT_EQ(QVCrypto::randomPasswordOfLength(length, [](std::span<uint8_t>) {
            ADD_FAILURE() << "no bytes are needed";
            return true;
        }),
                  std::nullopt);
    }
    // Plain range comparisons keep the check to ASCII, whatever the locale.
    auto isLower = [](char c) { return c >= 'a' && c <= 'z'; };
    auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // Real random bytes are used here, so repeating makes an occasional wrong character class
    // likely to show. Length 3 is the shortest allowed and consists of just the three fixed
    // positions.
    for (int i = 0; i < 200; ++i) {
        const std::optional<std::string> password = QVCrypto::randomPasswordOfLength(3);
        ASSERT_TRUE(password.has_value());
        ASSERT_EQ(password->size(), 3u);
        EXPECT_TRUE(isLower((*password)[0]) && isUpper((*password)[1]) && isDigit((*password)[2])) << *password;
    }
    const std::optional<std::string> first = QVCrypto::randomPasswordOfLength(64);
    const std::optional<std::string> second = QVCrypto::randomPasswordOfLength(64);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(first->size(), 64u);
    EXPECT_TRUE(isLower((*first)[0]) && isUpper((*first)[1]) && isDigit((*first)[2])) << *first;
    for (char c : *first) EXPECT_TRUE(isLower(c) || isUpper(c) || isDigit(c)) << *first;
    EXPECT_NE(*first, *second);
}

}  // namespace
