#pragma once

// Resources by name under platform::paths::resourcesDir(): <dir>/<subdirectory>/<name>.<type>.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/paths.hpp"
#include "platform/value.hpp"

namespace ui {

class Bundle {
public:
    // The existing file, or none. A name outside [A-Za-z0-9_-][A-Za-z0-9._-]{0,127}, a type outside
    // [A-Za-z0-9]{1,8} or a subdirectory that is not such names joined by "/" is refused with one
    // console line. derivedSuffix is fixed text from code (a variant such as "@2x", [A-Za-z0-9@_-]{0,16})
    // put between the accepted name and the type. Thread-safe.
    static std::optional<std::filesystem::path> pathForResource(std::string_view name, std::string_view type,
                                                                std::optional<std::string_view> subdirectory = {},
                                                                std::string_view derivedSuffix = "");
    static std::optional<platform::Bytes> bytes(std::string_view name, std::string_view type,
                                                std::optional<std::string_view> subdirectory = {},
                                                std::string_view derivedSuffix = "");

    // Whether pathForResource accepts the name and subdirectory (whatever the type); logs nothing.
    static bool acceptsRequest(std::string_view name, std::optional<std::string_view> subdirectory = {});

    static bool isValidName(std::string_view name);

    // Tests: the roots in force with only the resources folder replaced, for the scope.
    class ScopedRoot {
    public:
        explicit ScopedRoot(const std::filesystem::path& dir);

    private:
        static platform::paths::Roots rootsWith(const std::filesystem::path& dir);
        platform::paths::ScopedRoots roots_;
    };
};

}  // namespace ui
