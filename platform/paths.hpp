#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform::paths {

// The system root: "/" unless TARNWICK_SYSROOT is set. Prefixes every path under /etc, /var, /run.
std::filesystem::path systemRoot();

}  // namespace platform::paths
