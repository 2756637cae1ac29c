#pragma once

// "Launch at login" as an XDG autostart entry.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace TWKLoginItem {

// $XDG_CONFIG_HOME/autostart/com.dovrekzo.Tarnwick.desktop
std::filesystem::path autostartPath();

// The program as the value of an Exec key: quoted when it holds a reserved character, string-escaped,
// "%" doubled. None for a path holding a control character.
std::optional<std::string> execValue(std::string_view program);

// The entry's text; none when the program cannot be written safely.
std::optional<std::string> entryText(std::string_view program);

// Writes (on) or removes (off) the entry; false when that failed or the path was refused.
bool setEnabled(bool on, const std::filesystem::path& program, const std::filesystem::path& entry = autostartPath());

// The real path of the running program.
std::filesystem::path currentProgram();

}  // namespace TWKLoginItem
