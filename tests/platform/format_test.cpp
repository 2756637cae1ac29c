/*
 * Formats the platform's values through fmt and compares the resulting text exactly: errors,
 * optionals, JSON values, UUIDs, dates, paths, byte vectors and types with a description() method.
 * The main test renders its rows while it builds the table and compares them afterwards, so an
 * exception from a formatter ends that test before a row is compared. Two short tests then check
 * that braces inside an argument stay plain text and that baseDescription prints a class name with
 * an address.
 */
#include <gtest/gtest.h>

// fmt's own formatters for ranges, standard types and time points are in scope too: ours must win.
#include <fmt/chrono.h>
#include <fmt/ranges.h>
#include <fmt/std.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/format.hpp"

namespace platform {
namespace {

// Has description() and no formatter here, so its rows pass only if that method is enough, by
// value and through a shared pointer.
struct Described {
    std::string description() const { return "<Described: fine>"; }
};

TEST(FormatTest, Table) {
    using namespace std::chrono;
    const ErrorPtr posix = posixError(ENOENT, "open /x");
    const ErrorPtr fallback = makeError("TWKDomain", 5, Value::object());
    const ErrorPtr nullError;
    const std::optional<int> noInt;
    const std::optional<std::string> someText = "text";
    const auto described = std::make_shared<Described>();
    const std::shared_ptr<const Described> nullDescribed;
    // The two sizes sit on either side of the cut: 32 bytes are printed whole, 33 as the first 32
    // followed by " ...".
    Bytes bytes32(32), bytes33(33);
    for (size_t i = 0; i < bytes33.size(); ++i) bytes33[i] = static_cast<uint8_t>(i);
    // Gives E0 to EF twice, for instance E1 at i = 17: bytes with the top bit set, which would
    // print wrongly if sign-extended.
    for (size_t i = 0; i < bytes32.size(); ++i) bytes32[i] = static_cast<uint8_t>(0xE0 + i % 16);
    // Bytes 0 to 31 of bytes33; the last one, 0x20, falls behind the cut.
    const std::string hex32 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

    struct Case {
        std::string actual, expected;
    };
    const std::vector<Case> cases = {
        {fmt::format("{}", *posix), "Error Domain=NSPOSIXErrorDomain Code=2 \"open /x: No such file or directory\""},
        {fmt::format("{}", posix), "Error Domain=NSPOSIXErrorDomain Code=2 \"open /x: No such file or directory\""},
        {fmt::format("{}", fallback),
         "Error Domain=TWKDomain Code=5 \"The operation couldn\u2019t be completed. (TWKDomain error 5.)\""},
        {fmt::format("failed: {}", nullError), "failed: (null)"},
        {fmt::format("{}", noInt), "(null)"},
        {fmt::format("{}", std::optional<int>(42)), "42"},
        {fmt::format("{:03}", std::optional<int>(7)), "007"},
        {fmt::format("{}", someText), "text"},
        {fmt::format("{}", std::optional<UUID>()), "(null)"},
        {fmt::format("{}", Value()), "(null)"},
        {fmt::format("{}", Value{{"b", nullptr}, {"a", {1, "x"}}}), R"({"a":[1,"x"],"b":null})"},
        {fmt::format("{}", Value::array({1, 2})), "[1,2]"},
        {fmt::format("{}", Value("x")), "\"x\""},
        {fmt::format("{}", Value(8080)), "8080"},
        {fmt::format("{}", std::optional<Value>()), "(null)"},
        {fmt::format("{}", *UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")),
         "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
        {fmt::format("{}", Date(sys_days(2020y / May / 17) + 9h + 3min + 41s)), "2020-05-17 09:03:41 +0000"},
        {fmt::format("{}", std::filesystem::path("/tmp/a b/\"q\".ovpn")), "/tmp/a b/\"q\".ovpn"},
        {fmt::format("[{:>6}]", std::filesystem::path("ab")), "[    ab]"},
        {fmt::format("{}", Bytes{}), "{length = 0, bytes = 0x}"},
        {fmt::format("{}", Bytes{0x00, 0x01, 0xFF}), "{length = 3, bytes = 0x0001ff}"},
        {fmt::format("{}", bytes32), "{length = 32, bytes = 0x" + hexString(bytes32) + "}"},
        {fmt::format("{}", bytes33), "{length = 33, bytes = 0x" + hex32 + " ...}"},
        {fmt::format("{}", Described{}), "<Described: fine>"},
        {fmt::format("{}", described), "<Described: fine>"},
        {fmt::format("{}", nullDescribed), "(null)"},
        // Other vectors keep fmt's range form.
        {fmt::format("{}", std::vector<int>{1, 2}), "[1, 2]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.actual, c.expected);
    }
}

TEST(FormatTest, OutsideTextIsOnlyAnArgument) {
    // In a format string "{{" would shrink to one brace; as an argument it has to keep both.
    const std::string hostile = "{} {:x} %@ {{";
    EXPECT_EQ(fmt::format("name: {}", hostile), "name: {} {:x} %@ {{");
    EXPECT_EQ(fmt::format("{}", makeError("D", 1, hostile)), "Error Domain=D Code=1 \"{} {:x} %@ {{\"");
}

TEST(FormatTest, BaseDescriptionNamesClassAndAddress) {
    int object = 0;
    const std::string text = baseDescription("QVThing", &object);
    // As an integer the address takes {:x}, which adds no 0x itself, so the prefix stands in the
    // literal.
    const auto address = reinterpret_cast<uintptr_t>(&object);
    EXPECT_EQ(text, fmt::format("<QVThing: 0x{:x}>", address));
}

}  // namespace
}  // namespace platform
