/*
 * Computes XXH64 through xxHash and SHA-1 through OpenSSL's EVP interface. hashForData and
 * hashForString end in hashForBytes, where a unique_ptr holds the digest context, so an early
 * return frees it and yields empty bytes.
 */
#include "quarvel/QVHash.hpp"

#include <openssl/evp.h>
#include <xxhash.h>

#include <algorithm>
#include <memory>

namespace {

// Fed in pieces, so the length never narrows whatever size_t is.
constexpr uint64_t kDigestPiece = uint64_t{1} << 30;

struct MDContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

uint64_t QVHash::xxhashForBytes(const void* bytes, uint64_t length) {
    static_assert(sizeof(size_t) >= sizeof(uint64_t), "XXH64 takes the whole length at once");
    return XXH64(bytes, static_cast<size_t>(length), 0);
}

platform::Bytes QVHash::hashForBytes(const void* bytes, uint64_t length) {
    std::unique_ptr<EVP_MD_CTX, MDContextFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return {};
    const auto* p = static_cast<const uint8_t*>(bytes);
    // A zero length skips the loop, so bytes may then be null. 2.5 GiB goes in as pieces of 1, 1
    // and 0.5 GiB.
    while (length > 0) {
        const uint64_t piece = std::min(length, kDigestPiece);
        if (EVP_DigestUpdate(ctx.get(), p, static_cast<size_t>(piece)) != 1) return {};
        p += piece;
        length -= piece;
    }
    // EVP wants room for its largest digest; the result is cut to the 20 bytes written.
    platform::Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != 20) return {};
    digest.resize(size);
    return digest;
}

platform::Bytes QVHash::hashForData(std::span<const uint8_t> data) { return hashForBytes(data.data(), data.size()); }

platform::Bytes QVHash::hashForString(std::string_view string) {
    const bool ascii = std::all_of(string.begin(), string.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Texts with a non-ASCII byte therefore share one digest.
    if (!ascii) return hashForBytes(nullptr, 0);
    return hashForBytes(string.data(), string.size());
}
