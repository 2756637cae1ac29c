/*
 * Wraps OpenSSL's generator, cipher and digests so that failures come back as empty results.
 * encryptData draws a vector with randomDataOfLength and passes it to runCipher. The decrypt
 * functions turn their kind of key into 32 bytes and meet in decryptWithVector, which splits off
 * the vector and uses the same runCipher. The password generator maps random bytes to characters,
 * and the two digest functions run their own SHA-256 contexts.
 */
#include "quarvel/QVCrypto.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <new>
#include <stdexcept>

#include "quarvel/QVHash.hpp"
#include "quarvel/QVLog.hpp"

namespace {

// AES-256 reads exactly this many key bytes through a bare pointer, so callers check the length
// before runCipher.
constexpr size_t kKeyLength = 32;
// The size of an AES block and also of the CBC vector.
constexpr size_t kBlockLength = 16;
// The cipher takes int lengths; larger inputs go through in pieces.
constexpr size_t kCipherPiece = size_t{1} << 30;
constexpr size_t kFileReadLength = 16384;
constexpr int kPasswordRounds = 17038;

// With this deleter the context is freed on every return path, early failures included.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MDContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;
using MDContext = std::unique_ptr<EVP_MD_CTX, MDContextFree>;

// Runs AES-256-CBC with PKCS#7 over `input` into `output` (large enough), returning the length written.
std::optional<size_t> runCipher(bool encrypt, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                std::span<const uint8_t> input, uint8_t* output) {
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
        return std::nullopt;
    }
    size_t written = 0;
    size_t offset = 0;
    while (offset < input.size()) {
        const size_t piece = std::min(input.size() - offset, kCipherPiece);
        int outLength = 0;
        // The length written can differ from the piece, because the cipher holds back incomplete
        // blocks and, when decrypting, the last full one. Only outLength tells where the next
        // output goes.
        if (EVP_CipherUpdate(ctx.get(), output + written, &outLength, input.data() + offset, static_cast<int>(piece)) !=
            1) {
            return std::nullopt;
        }
        written += static_cast<size_t>(outLength);
        offset += piece;
    }
    int finalLength = 0;
    // When encrypting, this writes the padding block: 20 input bytes give 16 from the update and
    // 16 here. When decrypting, it checks and removes the padding, and fails if the padding or the
    // total length is wrong.
    if (EVP_CipherFinal_ex(ctx.get(), output + written, &finalLength) != 1) return std::nullopt;
    return written + static_cast<size_t>(finalLength);
}

// Vector in bytes 0-15, ciphertext behind; the key is already checked.
std::optional<platform::Bytes> decryptWithVector(const platform::Bytes& data, std::span<const uint8_t> key) {
    // Exactly 16 bytes pass with an empty ciphertext, which the final cipher step then refuses.
    if (data.size() < kBlockLength) return std::nullopt;
    const std::span<const uint8_t> iv(data.data(), kBlockLength);
    const std::span<const uint8_t> ciphertext(data.data() + kBlockLength, data.size() - kBlockLength);
    try {
        // The cipher may need one block of room beyond the input while it decrypts; resize cuts
        // the result to the real length.
        platform::Bytes plaintext(ciphertext.size() + kBlockLength);
        std::optional<size_t> length = runCipher(false, key, iv, ciphertext, plaintext.data());
        if (!length.has_value()) {
            // A failure in the final step can come after most of the plaintext was written, so the
            // buffer is wiped before it is released.
            OPENSSL_cleanse(plaintext.data(), plaintext.size());
            return std::nullopt;
        }
        plaintext.resize(*length);
        return plaintext;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// Characters of a password position and the first byte value that is drawn again.
struct CharacterSet {
    std::string_view characters;
    unsigned limit;
};

constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kAll = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

constexpr CharacterSet makeSet(std::string_view characters) {
    // For 26 letters 256 % 26 is 22, so the limit is 234 and each letter has 9 byte values. For 10
    // digits it is 250, for all 62 characters 248.
    return {characters, static_cast<unsigned>(256 - 256 % characters.size())};
}

// Indexed by password position; the last set serves position 3 and everything after it.
constexpr std::array<CharacterSet, 4> kPasswordSets = {makeSet(kLower), makeSet(kUpper), makeSet(kDigits),
                                                       makeSet(kAll)};

bool randomBytes(std::span<uint8_t> buffer) {
    size_t offset = 0;
    while (offset < buffer.size()) {
        // RAND_bytes takes an int length, so larger buffers are filled in pieces.
        const size_t piece = std::min(buffer.size() - offset, static_cast<size_t>(INT_MAX));
        if (RAND_bytes(buffer.data() + offset, static_cast<int>(piece)) != 1) return false;
        offset += piece;
    }
    return true;
}

}  // namespace

std::optional<platform::Bytes> QVCrypto::randomDataOfLength(uint64_t length) {
    try {
        platform::Bytes bytes(static_cast<size_t>(length));
        if (!randomBytes(bytes)) return std::nullopt;
        return bytes;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

std::optional<std::string> QVCrypto::randomPasswordOfLength(uint64_t length) {
    return randomPasswordOfLength(length, randomBytes);
}

std::optional<std::string> QVCrypto::randomPasswordOfLength(uint64_t length, const ByteSource& source) {
    // Three is the least that holds one character from each of the first three sets. An empty
    // source is refused because calling it would throw.
    if (length < 3 || !source) return std::nullopt;
    try {
        std::string password;
        password.reserve(static_cast<size_t>(length));
        platform::Bytes bytes;
        // Each byte adds at most one character, and a pass asks for no more than are missing, so
        // the length is met exactly. The source must yield usable bytes in the end: 255 is above
        // the limit of every set.
        while (password.size() < length) {
            bytes.assign(static_cast<size_t>(length) - password.size(), 0);
            if (!source(bytes)) return std::nullopt;
            for (uint8_t byte : bytes) {
                const CharacterSet& set = kPasswordSets[std::min<size_t>(password.size(), kPasswordSets.size() - 1)];
                // The position does not advance on a refused byte, so the next byte is tried
                // against the same set. At position 0, byte 240 is skipped and 27 then gives 27 %
                // 26 = 1, the letter b.
                if (byte >= set.limit) continue;
                password.push_back(set.characters[byte % set.characters.size()]);
            }
        }
        return password;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

std::optional<platform::Bytes> QVCrypto::encryptData(std::span<const uint8_t> data, std::span<const uint8_t> key) {
    if (key.size() != kKeyLength) {
        QVLog(8, "Tried to encrypt data with an invalid key length.");
        return std::nullopt;
    }
    std::optional<platform::Bytes> iv = randomDataOfLength(kBlockLength);
    if (!iv.has_value()) return std::nullopt;
    try {
        // Padding adds 1 to 16 bytes, so there is always one block more than the full blocks of
        // data. Both 16 and 20 bytes of data give 16 + 32 = 48; empty data gives 32.
        platform::Bytes result(kBlockLength + (data.size() / kBlockLength + 1) * kBlockLength);
        std::copy(iv->begin(), iv->end(), result.begin());
        std::optional<size_t> length = runCipher(true, key, *iv, data, result.data() + kBlockLength);
        if (!length.has_value()) return std::nullopt;
        result.resize(kBlockLength + *length);
        return result;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

std::optional<platform::Bytes> QVCrypto::decryptDataWithKey(const std::optional<platform::Bytes>& data,
                                                            const std::optional<platform::Bytes>& key) {
    if (!data.has_value() || !key.has_value()) {
        QVLog(8, "Invalid parameters for [QVCrypto decryptData::]");
        return std::nullopt;
    }
    if (key->size() != kKeyLength) {
        QVLog(8, "Tried to encrypt data with an invalid key length.");
        return std::nullopt;
    }
    return decryptWithVector(*data, *key);
}

std::optional<platform::Bytes> QVCrypto::decryptDataWithCPassword(const std::optional<platform::Bytes>& data,
                                                                  const char* password) {
    if (!data.has_value() || password == nullptr) return std::nullopt;
    platform::Bytes key = QVHash::hashForBytes(password, std::char_traits<char>::length(password));
    // An empty digest must end the call here, since resize would pad it to full length and hide
    // the failure.
    if (key.empty()) return std::nullopt;
    key.resize(kKeyLength, 0);
    std::optional<platform::Bytes> plaintext = decryptWithVector(*data, key);
    // The derived key is wiped whether or not decryption succeeded.
    OPENSSL_cleanse(key.data(), key.size());
    return plaintext;
}

std::optional<platform::Bytes> QVCrypto::decryptDataWithPassword(const std::optional<platform::Bytes>& data,
                                                                 const std::optional<std::string>& password) {
    // Passing null leaves the rule for a missing password in one place.
    if (!password.has_value()) return decryptDataWithCPassword(data, nullptr);
    // The cast matters where char is signed, as bytes from 0x80 up would compare as negative and
    // pass for ASCII.
    const bool ascii = std::all_of(password->begin(), password->end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) return std::nullopt;
    // Only the bytes before the first NUL reach the hash, since the callee measures a C string.
    return decryptDataWithCPassword(data, password->c_str());
}

platform::Bytes QVCrypto::SHA256HashForPassword(std::string_view password, std::span<const uint8_t> salt) {
    MDContext ctx(EVP_MD_CTX_new());
    if (!ctx) return {};
    std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), password.data(), password.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != 32) {
        return {};
    }
    // Starts at 1 because the salted digest above is the first round. A different round count
    // gives a different hash for the same password and salt.
    for (int round = 1; round < kPasswordRounds; ++round) {
        // The digest buffer is both input and output, which works because the update has consumed
        // the old bytes before the final step writes new ones.
        if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
            EVP_DigestUpdate(ctx.get(), digest.data(), size) != 1 ||
            EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != 32) {
            return {};
        }
    }
    platform::Bytes result(digest.begin(), digest.begin() + size);
    // Wipes the local copy; the returned bytes belong to the caller.
    OPENSSL_cleanse(digest.data(), digest.size());
    return result;
}

std::optional<platform::Bytes> QVCrypto::sha256ForFile(const std::filesystem::path& path) {
    // The descriptor has no owning object, so nothing may return between here and the close below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    MDContext ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    uint64_t total = 0;
    std::array<uint8_t, kFileReadLength> buffer{};
    while (ok) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A read interrupted by a signal is repeated and does not count as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        // Leaves the loop at end of file with ok still true, or after an error with ok false.
        if (n <= 0) break;
        total += static_cast<uint64_t>(n);
        ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) == 1;
    }
    ::close(fd);
    if (!ok || total == 0) return std::nullopt;
    // Sized for the largest digest OpenSSL can write, then cut to the 32 bytes of SHA-256.
    platform::Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != 32) return std::nullopt;
    digest.resize(size);
    return digest;
}
