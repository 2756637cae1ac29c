#pragma once

#include <filesystem>
#include <optional>

// The application's and the helper's folders, found and created (with intermediate folders) on each
// call. None, and one level-8 event, when a folder can neither be found nor made.
namespace TWKFileManager_TWKAdditions {

// $XDG_STATE_HOME/Dovrek/Tarnwick/Logs
std::optional<std::filesystem::path> tarnwickLogDirectoryUser();
// $XDG_DATA_HOME/Dovrek/Tarnwick
std::optional<std::filesystem::path> tarnwickSupportDirectoryUser();
// <sysroot>/var/lib/tarnwick
std::optional<std::filesystem::path> tarnwickSupportDirectoryLocal();

}  // namespace TWKFileManager_TWKAdditions
