#pragma once

// Reading a PEM file the user chose or dropped: regular files only, at most 1 MiB, never blocking on a
// FIFO or a device put in the file's place.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The largest file taken in.
inline constexpr uint64_t kTWKPEMFileMaxBytes = 1048576;

class TWKPEMFileText {
public:
    enum Why { Ok, TooLarge, Unreadable };
    struct Result {
        std::optional<std::string> text;  // UTF-8
        Why why = Unreadable;
        uint64_t size = 0;  // from the file's attributes; 0 when they cannot be read
    };

    // Opens without blocking, reads only a regular file (after links), and refuses more than
    // kTWKPEMFileMaxBytes whatever the attributes said.
    static Result read(const std::filesystem::path& path);

    // A byte-order mark (UTF-8, UTF-16LE, UTF-16BE) decides; else valid UTF-8 as it is; else ISO 8859-1.
    static std::optional<std::string> decode(std::string_view bytes);
};
