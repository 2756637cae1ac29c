// The helper's policy file, given the bytes as its file (written 0644, owned by whoever runs this:
// as root every check passes and the parser reads it). Whatever loads has only absolute paths and a
// known apply mode.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/codesign/Policy.h"
#include "tests/fuzz/fuzz_support.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& file() {
    static const twk_fuzz::ScratchFolder folder("twk-fuzz-policy");
    static const fs::path path = [] {
        twk_fuzz::quietConsole();
        return folder.path() / "tarnwick-ctl.json";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!twk_fuzz::putFile(file(), bytes, 0644)) std::abort();
    const platform::codesign::Policy policy = platform::codesign::Policy::load(file());
    if (policy.usable()) {
        for (const fs::path& p : {policy.socket(), policy.stateDir(), policy.logDir(), policy.runDir(),
                                  policy.networkPreferences()}) {
            if (!p.is_absolute()) std::abort();
        }
        if (policy.apply() != "system" && policy.apply() != "none") std::abort();
    }
    twk_fuzz::endOfInput();
    return 0;
}
