/*
 * Supplies the stream factory and the two reads; both reads check their arguments through one
 * helper, then fill the caller's whole buffer in a single call and keep nothing between calls.
 */
#include "quarvel/QVRandomStream.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

bool validRead(const uint8_t* buffer, uint64_t maxLength) {
    // The count is returned as int64_t with -1 for failure, so a length of 2^63 or more would turn
    // negative in the cast.
    if (maxLength > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    return buffer != nullptr || maxLength == 0;
}

}  // namespace

std::unique_ptr<QVRandomStream> QVRandomStream::streamWithType(int32_t type) {
    switch (type) {
        case 0:
            return std::make_unique<QVRandomStreamZeroes>();
        case 1:
            return std::make_unique<QVRandomStreamArc4random>();
        default:
            return nullptr;
    }
}

bool QVRandomStream::getBuffer(uint8_t** /*buffer*/, uint64_t* /*length*/) { return false; }

int64_t QVRandomStreamZeroes::read(uint8_t* buffer, uint64_t maxLength) {
    if (!validRead(buffer, maxLength)) return -1;
    // A length of 0 may come with a null buffer, which memset must not be given even for zero
    // bytes.
    if (maxLength > 0) std::memset(buffer, 0, static_cast<size_t>(maxLength));
    return static_cast<int64_t>(maxLength);
}

int64_t QVRandomStreamArc4random::read(uint8_t* buffer, uint64_t maxLength) {
    if (!validRead(buffer, maxLength)) return -1;
    if (maxLength > 0) ::arc4random_buf(buffer, static_cast<size_t>(maxLength));
    return static_cast<int64_t>(maxLength);
}
