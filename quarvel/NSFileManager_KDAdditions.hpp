#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/paths.hpp"

// Folder helpers.
namespace NSFileManager_KDAdditions {

// The first search path of the kind and domain, with the component appended, created with its
// intermediate folders (0700 in the user domain, 0755 in the local domain; existing folders keep their
// modes). No search path: none and *error untouched. Creation failure: none and *error. Success: the
// path and *error null.
std::optional<std::filesystem::path> findOrCreateDirectory(platform::paths::SearchPathDirectory directory,
                                                           platform::paths::SearchPathDomain domain,
                                                           std::optional<std::string> appendPathComponent,
                                                           platform::ErrorPtr* error);

// The user caches folder plus the bundle identifier; none (and a console line) on failure.
std::optional<std::filesystem::path> cachesDirectory();

// The user application-support folder plus the bundle identifier; none (and a console line) on failure.
std::optional<std::filesystem::path> applicationSupportDirectory();

// A private folder for this program: $XDG_RUNTIME_DIR/<bundle id>, else <temp dir>/<bundle id>, made
// 0700 and checked to be ours and not a link. None (and a level-8 event) when that does not hold.
std::optional<std::filesystem::path> temporaryDirectory();

// Copies every item under source into destination: folders are created (an existing folder is kept;
// anything else in a folder's place, a link included, is a failure), other items replace what is at
// their destination path; symbolic links are copied as links, never followed. False on the first
// failure (also for a missing source or a destination inside the source), with *error set when error
// is not null.
bool mergeContentsOfPath(const std::filesystem::path& source, const std::filesystem::path& destination,
                         platform::ErrorPtr* error);

}  // namespace NSFileManager_KDAdditions
