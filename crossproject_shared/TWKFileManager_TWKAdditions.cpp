/*
 * Finds or creates the two per-user folders and the local one through a single helper, which logs
 * a failure and hands the empty result on, so callers must test it before use.
 */
#include "crossproject_shared/TWKFileManager_TWKAdditions.hpp"

#include <string>

#include "platform/error.hpp"
#include "platform/format.hpp"
#include "platform/paths.hpp"
#include "quarvel/NSFileManager_KDAdditions.hpp"
#include "quarvel/QVLog.hpp"

namespace TWKFileManager_TWKAdditions {

namespace {

using platform::paths::SearchPathDirectory;
using platform::paths::SearchPathDomain;

std::optional<std::filesystem::path> findOrCreate(SearchPathDirectory kind, SearchPathDomain domain,
                                                  const char* relativePath) {
    platform::ErrorPtr error;
    // The error is filled through the pointer and read only when no folder came back.
    auto folder = NSFileManager_KDAdditions::findOrCreateDirectory(kind, domain, std::string(relativePath), &error);
    if (!folder) QVLog(8, "Unable to find or create application support directory:\n{}", error);
    return folder;
}

}  // namespace

std::optional<std::filesystem::path> tarnwickLogDirectoryUser() {
    return findOrCreate(SearchPathDirectory::Library, SearchPathDomain::User, "Dovrek/Tarnwick/Logs");
}

std::optional<std::filesystem::path> tarnwickSupportDirectoryUser() {
    return findOrCreate(SearchPathDirectory::ApplicationSupport, SearchPathDomain::User, "Dovrek/Tarnwick");
}

std::optional<std::filesystem::path> tarnwickSupportDirectoryLocal() {
    // This name is lower case and has no "Dovrek" parent, unlike the two per-user paths, so the
    // three cannot share one constant.
    return findOrCreate(SearchPathDirectory::ApplicationSupport, SearchPathDomain::Local, "tarnwick");
}

}  // namespace TWKFileManager_TWKAdditions
