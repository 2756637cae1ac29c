/*
 * Feeds runs of bytes to a LineSplitter and compares the lines it hands to a callback with the
 * expected ones. split() is the shared path: its pushes go to one splitter in order, finish()
 * follows, and the lines come back as strings. The tables built on it check that the places where
 * input is cut into pushes don't change the lines, and that overlong lines arrive in bounded
 * pieces. The finish() test drives a splitter by hand, since it has to call finish() twice and
 * push again.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/line_splitter.hpp"

namespace platform {
namespace {

std::span<const uint8_t> asBytes(std::string_view s) {
    // The bytes aren't copied: the span points into the text behind s, which has to outlive its
    // use.
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Every line handed on, those of finish() last.
std::vector<std::string> split(const std::vector<std::string>& pushes) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    auto add = [&](std::string_view line) { lines.emplace_back(line); };
    for (const auto& p : pushes) splitter.push(asBytes(p), add);
    splitter.finish(add);
    return lines;
}

constexpr size_t kMax = LineSplitter::kMaxLineBytes;

TEST(LineSplitterTest, SplitsAtLineFeedsWhateverTheReadBoundaries) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"empty lines are handed on", "a\n\nb\n", {"a", "", "b"}},
        {"no newline at end, handed on by finish", "no newline at end", {"no newline at end"}},
        {"only line feeds", "\n\n", {"", ""}},
        {"nothing", "", {}},
        {"carriage returns stay", "x\r\ny\r\n", {"x\r", "y\r"}},
        {"multi-byte characters and invalid bytes pass as bytes",
         "caf\xC3\xA9\n\xFF\xFE\nz",
         {"caf\xC3\xA9", "\xFF\xFE", "z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split({c.input}), c.expected);
        // Every read boundary gives the same lines: one push split at each position, and byte by byte.
        for (size_t cut = 0; cut <= c.input.size(); ++cut) {
            SCOPED_TRACE(cut);
            EXPECT_EQ(split({c.input.substr(0, cut), c.input.substr(cut)}), c.expected);
        }
        // For the empty input this vector stays empty and push() isn't called at all, while the
        // runs above push empty spans. Both have to give no lines.
        std::vector<std::string> bytes;
        for (char ch : c.input) bytes.emplace_back(1, ch);
        EXPECT_EQ(split(bytes), c.expected);
    }
}

TEST(LineSplitterTest, FinishHandsOnTheRestOnlyOnce) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    auto add = [&](std::string_view line) { lines.emplace_back(line); };
    // The line feed completes "one"; "tw" is held back until the first finish(), and the second
    // finish() finds nothing left.
    splitter.push(asBytes("one\ntw"), add);
    EXPECT_EQ(lines, std::vector<std::string>{"one"});
    splitter.finish(add);
    splitter.finish(add);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "tw"}));
    // Usable again afterwards.
    splitter.push(asBytes("three\n"), add);
    // Text left over from before would show here as "twthree".
    EXPECT_EQ(lines.back(), "three");
}

TEST(LineSplitterTest, LongLinesAreHandedOnInPieces) {
    struct Case {
        const char* name;
        std::vector<std::string> pushes;
        std::vector<size_t> pieceSizes;
    };
    const std::string k200(200 * 1024, 'x');
    const std::string exact(kMax, 'e');
    const std::string over(kMax + 1, 'o');
    // The last piece size is unsigned arithmetic, so these rows need 3 * kMax to stay below
    // 204800. A line of exactly kMax bytes must give one piece and no empty one after it, so a
    // full buffer can't be handed on and then ended by the line feed as a second line.
    const std::vector<Case> cases = {
        {"200 KiB without a line feed, one push", {k200}, {kMax, kMax, kMax, 200 * 1024 - 3 * kMax}},
        {"200 KiB without a line feed, 1000-byte pushes", {}, {kMax, kMax, kMax, 200 * 1024 - 3 * kMax}},
        {"exactly the limit, then a line feed: one line", {exact + "\n"}, {kMax}},
        {"exactly the limit in two pushes, then a line feed", {exact.substr(0, 10), exact.substr(10), "\n"}, {kMax}},
        {"one byte over the limit", {over + "\nnext\n"}, {kMax, 1, 4}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // An empty push list marks the row whose pushes are made here, which is why c is a copy.
        // 204800 bytes in steps of 1000 make 205 pushes, the last of 800 bytes as substr() stops
        // at the end.
        if (c.pushes.empty()) {
            for (size_t at = 0; at < k200.size(); at += 1000) c.pushes.push_back(k200.substr(at, 1000));
        }
        std::vector<std::string> lines = split(c.pushes);
        std::vector<size_t> sizes;
        std::string joined, input;
        for (const auto& l : lines) {
            sizes.push_back(l.size());
            joined += l;
        }
        for (const auto& p : c.pushes) input += p;
        EXPECT_EQ(sizes, c.pieceSizes);
        // Nothing lost or reordered: the pieces are the input without its line feeds.
        std::erase(input, '\n');
        EXPECT_EQ(joined, input);
    }
}

}  // namespace
}  // namespace platform
