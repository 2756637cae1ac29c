// The OpenVPN configuration allow-list, fed any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crossproject_shared/TWKOpenVPNConfigCheck.h"
#include "tests/fuzz/fuzz_support.hpp"

// Any result is acceptable for any bytes, so it is dropped; an input fails through a crash,
// sanitizer report or leak.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)TWKOpenVPNConfigCheck(std::string_view(reinterpret_cast<const char*>(data), size));
    twk_fuzz::endOfInput();
    return 0;
}
