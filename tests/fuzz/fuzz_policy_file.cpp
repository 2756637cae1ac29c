// The helper's policy file, given the bytes as its text: the parse that Policy::load makes of a file
// that passed its owner, mode and link checks (those checks do not depend on the text; the unit tests
// cover them). Whatever loads has only absolute paths and a known apply mode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/codesign/Policy.h"
#include "tests/fuzz/fuzz_support.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& file() {
    static const fs::path path = [] {
        twk_fuzz::quietConsole();
        return fs::path("/etc/tarnwick/tarnwick-ctl.json");
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const platform::codesign::Policy policy = platform::codesign::Policy::parse(file(), bytes);
    if (policy.file().native() != file().native()) std::abort();
    if (policy.usable()) {
        for (const fs::path& p : {policy.socket(), policy.stateDir(), policy.logDir(), policy.runDir(),
                                  policy.networkPreferences()}) {
            if (!p.is_absolute()) std::abort();
        }
        if (policy.apply() != "system" && policy.apply() != "none") std::abort();
    } else if (policy.reason().empty()) {
        std::abort();
    }
    twk_fuzz::endOfInput();
    return 0;
}
