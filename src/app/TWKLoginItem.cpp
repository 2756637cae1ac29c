/*
 * Switches launching at login on by writing a desktop entry and off by deleting it. The program
 * path is checked and escaped by execValue, placed in the entry by entryText and written by
 * setEnabled. A refused path stops before the file system is touched, so an existing entry stays
 * as it was.
 */
#include "app/TWKLoginItem.hpp"

#include <sys/stat.h>

#include <system_error>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "quarvel/QVLog.hpp"

namespace {

constexpr int32_t kError = 8;
constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";

}  // namespace

namespace TWKLoginItem {

std::filesystem::path autostartPath() {
    return platform::paths::userConfigDir() / "autostart" / "com.dovrekzo.Tarnwick.desktop";
}

std::optional<std::string> execValue(std::string_view program) {
    // Unsigned, since bytes of UTF-8 letters could be negative as plain char and be refused as
    // control characters. A newline in the path would begin a new line in the entry.
    for (unsigned char c : program) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    std::string argument;
    if (program.find_first_of(kReserved) != std::string_view::npos) {
        argument += '"';
        for (char c : program) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
            argument += c;
        }
        argument += '"';
    } else {
        argument = program;
    }
    // A second layer over the quoting: the entry's string escapes are undone first, so backslashes
    // added above are doubled too. /opt/a$b becomes "/opt/a\$b" and then "/opt/a\\$b". A single %
    // would start a field code.
    std::string value;
    for (char c : argument) {
        if (c == '\\') {
            value += "\\\\";
        } else if (c == '%') {
            value += "%%";
        } else {
            value += c;
        }
    }
    return value;
}

std::optional<std::string> entryText(std::string_view program) {
    std::optional<std::string> exec = execValue(program);
    if (!exec) return std::nullopt;
    return "[Desktop Entry]\nType=Application\nName=Tarnwick\nExec=" + *exec +
           "\nIcon=com.dovrekzo.Tarnwick\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

bool setEnabled(bool on, const std::filesystem::path& program, const std::filesystem::path& entry) {
    std::error_code ec;
    if (!on) {
        // Removing an entry that does not exist sets no error, so switching off twice succeeds.
        std::filesystem::remove(entry, ec);
        return !ec;
    }
    std::optional<std::string> text = entryText(program.string());
    if (!text) {
        QVLog(kError, "Refusing autostart entry for {}", program.string());
        return false;
    }
    const std::filesystem::path folder = entry.parent_path();
    if (!std::filesystem::is_directory(folder, ec)) {
        // create_directories also returns false when the folder already exists, so a second look
        // accepts one that appeared in between.
        if (!std::filesystem::create_directories(folder, ec) && !std::filesystem::is_directory(folder)) return false;
        ::chmod(folder.c_str(), 0700);
    }
    return platform::fs::writeFileAtomically(entry, *text, 0644);
}

std::filesystem::path currentProgram() {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Failure is reported as an empty path, not an exception.
    return ec ? std::filesystem::path() : path;
}

}  // namespace TWKLoginItem
