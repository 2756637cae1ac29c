/*
 * Builds a file path from a resource name, type, optional subdirectory and suffix, after checking
 * each of the four against a list of allowed characters. pathForResource does the checking and the
 * lookup, and bytes goes through it before reading, so both refuse the same requests. No state is
 * kept here: the resources folder is asked for on each call, which is how a ScopedRoot alive at
 * that moment changes the answer.
 */
#include "ui/Bundle.hpp"

#include <fmt/format.h>

#include <system_error>

#include "platform/console.hpp"
#include "platform/fs.hpp"

namespace ui {

namespace {

constexpr size_t kMaxNameLength = 128;
constexpr size_t kMaxTypeLength = 8;

// Spelled as ASCII ranges because std::isalnum depends on the locale and is undefined for a
// negative char.
bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool isValidType(std::string_view type) {
    if (type.empty() || type.size() > kMaxTypeLength) return false;
    for (char c : type) {
        if (!isAlnum(c)) return false;
    }
    return true;
}

// Checks the text between slashes one piece at a time: "a/b" tests "a", then "b". "/a", "a/" and
// "a//b" each produce an empty piece, which isValidName refuses, so an absolute path does not
// pass.
bool isValidSubdirectory(std::string_view subdirectory) {
    if (subdirectory.empty()) return false;
    size_t start = 0;
    for (;;) {
        const size_t slash = subdirectory.find('/', start);
        const std::string_view segment =
            subdirectory.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!Bundle::isValidName(segment)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// An empty suffix passes, since that is the default. Dots and slashes do not, so a suffix can add
// neither an extension nor a folder.
bool isValidSuffix(std::string_view suffix) {
    if (suffix.size() > 16) return false;
    for (char c : suffix) {
        if (!isAlnum(c) && c != '@' && c != '_' && c != '-') return false;
    }
    return true;
}

}  // namespace

bool Bundle::acceptsRequest(std::string_view name, std::optional<std::string_view> subdirectory) {
    return isValidName(name) && (!subdirectory || isValidSubdirectory(*subdirectory));
}

bool Bundle::isValidName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (isAlnum(c) || c == '_' || c == '-') continue;
        // A dot is refused only in first place, which rules out ".", ".." and hidden files while
        // "a.b" passes.
        if (c == '.' && i > 0) continue;
        return false;
    }
    return true;
}

std::optional<std::filesystem::path> Bundle::pathForResource(std::string_view name, std::string_view type,
                                                             std::optional<std::string_view> subdirectory,
                                                             std::string_view derivedSuffix) {
    // The refused part of the request, quoted and escaped.
    std::optional<std::string_view> refused;
    if (!isValidName(name)) {
        refused = name;
    } else if (!isValidType(type)) {
        refused = type;
    } else if (subdirectory && !isValidSubdirectory(*subdirectory)) {
        refused = *subdirectory;
    } else if (!isValidSuffix(derivedSuffix)) {
        refused = derivedSuffix;
    }
    if (refused) {
        platform::console::log(fmt::format("bundle: refused resource name {:?}", *refused));
        return std::nullopt;
    }
    std::filesystem::path path = platform::paths::resourcesDir();
    if (subdirectory) path /= std::string(*subdirectory);
    path /= fmt::format("{}{}.{}", name, derivedSuffix, type);
    std::error_code ec;
    // With the error_code overload, a missing file or a failed status query gives false instead of
    // an exception. A folder of that name counts as missing too.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

std::optional<platform::Bytes> Bundle::bytes(std::string_view name, std::string_view type,
                                             std::optional<std::string_view> subdirectory,
                                             std::string_view derivedSuffix) {
    const auto path = pathForResource(name, type, subdirectory, derivedSuffix);
    if (!path) return std::nullopt;
    return platform::fs::readFile(*path);
}

platform::paths::Roots Bundle::ScopedRoot::rootsWith(const std::filesystem::path& dir) {
    // Starts from the roots in force, so the other folders keep their present values.
    platform::paths::Roots roots = platform::paths::currentRoots();
    roots.resources = dir;
    return roots;
}

Bundle::ScopedRoot::ScopedRoot(const std::filesystem::path& dir) : roots_(rootsWith(dir)) {}

}  // namespace ui
