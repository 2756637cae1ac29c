#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/value.hpp"

// Random bytes and passwords, AES-256-CBC with the initialisation vector in front (bytes 0-15, then the
// PKCS#7-padded ciphertext; no MAC), password stretching and file digests. Stateless; any thread.
class QVCrypto {
public:
    // Fills the whole span; false when it cannot.
    using ByteSource = std::function<bool(std::span<uint8_t> buffer)>;

    // Bytes from the cryptographic generator; none when it fails.
    static std::optional<platform::Bytes> randomDataOfLength(uint64_t length);

    // None below 3. A lower-case letter, an upper-case letter, a digit, then characters of [a-zA-Z0-9],
    // each drawn without bias: a byte at or above the largest multiple of the set's size is drawn again.
    static std::optional<std::string> randomPasswordOfLength(uint64_t length);
    // The same, drawing from `source` (asked each time for as many bytes as characters are still missing).
    // Used by tests to give fixed bytes.
    static std::optional<std::string> randomPasswordOfLength(uint64_t length, const ByteSource& source);

    // A new random vector and the ciphertext behind it. The key must be 32 bytes (else a level-8 event).
    static std::optional<platform::Bytes> encryptData(std::span<const uint8_t> data, std::span<const uint8_t> key);
    // None (with a level-8 event) for missing data or key, or a key that is not 32 bytes; none without
    // an event for data shorter than 16 bytes or that does not decrypt.
    static std::optional<platform::Bytes> decryptDataWithKey(const std::optional<platform::Bytes>& data,
                                                             const std::optional<platform::Bytes>& key);
    // The key is the SHA-1 of the password's bytes (up to its terminator) and 12 zero bytes. None for a
    // missing password or data; never logs.
    static std::optional<platform::Bytes> decryptDataWithCPassword(const std::optional<platform::Bytes>& data,
                                                                   const char* password);
    // decryptDataWithCPassword with the text's bytes; none for a missing or non-ASCII password.
    static std::optional<platform::Bytes> decryptDataWithPassword(const std::optional<platform::Bytes>& data,
                                                                  const std::optional<std::string>& password);

    // SHA-256 of the password's bytes and the salt, then 17037 more SHA-256 rounds over the digest.
    // Empty only when the digest itself fails.
    static platform::Bytes SHA256HashForPassword(std::string_view password, std::span<const uint8_t> salt);

    // SHA-256 of the file's contents; none when it cannot be opened or read, when it is empty, or when
    // the digest fails.
    static std::optional<platform::Bytes> sha256ForFile(const std::filesystem::path& path);
};
