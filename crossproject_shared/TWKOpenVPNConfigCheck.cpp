/*
 * Decides whether an OpenVPN configuration text is acceptable, returning nothing when it is and a
 * short reason when it is not. The text is walked line by line: the character rules come first,
 * then a line is taken as content of the open inline block or, outside one, as a blank, a comment,
 * an opening tag or a directive. Directives are looked up in an allow list whose rows carry the
 * predicate for their arguments, so an unlisted name is refused. The first fault ends the walk.
 * Words and tags are views into the caller's text, while reasons are strings of their own.
 */
#include "crossproject_shared/TWKOpenVPNConfigCheck.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "platform/hostname.hpp"
#include "platform/value.hpp"
#include "quarvel/QVIPAddress.hpp"

namespace {

// The same 256 KiB as kTWKCtlMaxConfigTextBytes in the command contract, but a separate constant,
// so the two have to be changed together.
constexpr size_t kMaxTextBytes = 256 * 1024;
// OpenVPN reads lines into 256 bytes; a longer line would be cut and its tail read as a line of its own.
// That holds for comments and block lines too, so the limit covers every line.
constexpr size_t kMaxLineBytes = 255;
// Seven digits reach at most 9999999, which keeps the sum in number() far from overflowing its
// uint32_t.
constexpr size_t kMaxNumberDigits = 7;
constexpr size_t kMaxQuotedNameLength = 32;
constexpr size_t kMaxBase64LineLength = 76;
constexpr size_t kMaxArmourLabelLength = 64;

using Words = std::span<const std::string_view>;

// Plain ASCII comparisons: the <cctype> functions depend on the locale and are undefined for
// negative char values.
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isAlnum(char c) { return isDigit(c) || isLower(c) || (c >= 'A' && c <= 'Z'); }

// std::all_of is true for an empty range, so it is a minLength of 1 that refuses an empty word.
template <typename Pred>
bool allOf(std::string_view text, size_t minLength, size_t maxLength, Pred pred) {
    return text.size() >= minLength && text.size() <= maxLength && std::all_of(text.begin(), text.end(), pred);
}

bool isOneOf(std::string_view word, std::initializer_list<std::string_view> choices) {
    return std::find(choices.begin(), choices.end(), word) != choices.end();
}

// 1 to 7 digits.
std::optional<uint32_t> number(std::string_view word) {
    if (!allOf(word, 1, kMaxNumberDigits, isDigit)) return std::nullopt;
    uint32_t value = 0;
    // Leading zeros are ordinary digits: "0080" gives 80 and passes as a port, while "00000080"
    // has eight digits and was refused above.
    for (char c : word) value = value * 10 + static_cast<uint32_t>(c - '0');
    return value;
}

bool isNumber(std::string_view word) { return number(word).has_value(); }

bool isNumberIn(std::string_view word, uint32_t low, uint32_t high) {
    auto value = number(word);
    return value && *value >= low && *value <= high;
}

bool isPort(std::string_view word) { return isNumberIn(word, 1, 65535); }

bool isProto(std::string_view word) {
    return isOneOf(word, {"udp", "tcp", "udp4", "udp6", "tcp4", "tcp6", "tcp-client", "tcp4-client", "tcp6-client"});
}

// tun, tap, tunN or tapN with N of 1 to 3 digits.
bool isDev(std::string_view word) {
    if (!word.starts_with("tun") && !word.starts_with("tap")) return false;
    // The prefix test guarantees three characters, so substr cannot throw. "tun" leaves an empty
    // unit and "tun0" leaves "0", both accepted; "tun1234" fails on length and "tunnel" on its
    // letters.
    std::string_view unit = word.substr(3);
    return unit.empty() || allOf(unit, 1, 3, isDigit);
}

bool isIPv4Literal(std::string_view word) {
    if (word.find('/') != std::string_view::npos) return false;
    auto address = QVIPAddress::addressWithString(word);
    return address && address->isIPv4();
}

bool noWords(Words words) { return words.empty(); }

bool oneNumber(Words words) { return words.size() == 1 && isNumber(words[0]); }

bool noneOrOneNumber(Words words) { return words.empty() || oneNumber(words); }

// True for an empty list as well, so callers test the word count first.
bool allNumbers(Words words) { return std::all_of(words.begin(), words.end(), isNumber); }

// host [port [proto]]
bool remoteWords(Words words) {
    if (words.empty() || words.size() > 3) return false;
    if (!platform::isValidHostOrIPLiteral(words[0])) return false;
    if (words.size() >= 2 && !isPort(words[1])) return false;
    // With one or two words the left side is already true, and words[2] is not read.
    return words.size() < 3 || isProto(words[2]);
}

// network [netmask [gateway [metric]]]
bool routeWords(Words words) {
    if (words.empty() || words.size() > 4) return false;
    if (!isIPv4Literal(words[0]) && !platform::isValidHostName(words[0])) return false;
    if (words.size() >= 2 && !isIPv4Literal(words[1])) return false;
    if (words.size() >= 3 && !isIPv4Literal(words[2]) &&
        !isOneOf(words[2], {"net_gateway", "vpn_gateway", "remote_host", "default"})) {
        return false;
    }
    return words.size() < 4 || isNumber(words[3]);
}

bool isCipherWord(char c) { return isAlnum(c) || c == ':' || c == '_' || c == '-'; }

bool isX509NameChar(char c) { return isAlnum(c) || c == '.' || c == '_' || c == '=' || c == '-'; }

// One permitted directive. The predicate gets the words after the name, possibly none, and must
// test their count before indexing. Lambdas without captures convert to this plain function
// pointer, which keeps the table constexpr.
struct Directive {
    std::string_view name;
    bool (*accepts)(Words);
};

// The allow list; names stand without a leading "--", which directiveLineFault strips. Directives
// such as "up", "plugin" or "ca" with a file path have no row and are refused, so a new row opens
// that directive to every text checked here. "script-security" stops at 1, below the level at
// which OpenVPN runs user-defined scripts.
constexpr std::array kDirectives{
    Directive{"client", noWords},
    Directive{"pull", noWords},
    Directive{"tls-client", noWords},
    Directive{"nobind", noWords},
    Directive{"persist-key", noWords},
    Directive{"persist-tun", noWords},
    Directive{"float", noWords},
    Directive{"auth-nocache", noWords},
    Directive{"mute-replay-warnings", noWords},
    Directive{"remote-random", noWords},
    Directive{"comp-lzo",
              [](Words w) { return w.empty() || (w.size() == 1 && isOneOf(w[0], {"yes", "no", "adaptive"})); }},
    Directive{"dev", [](Words w) { return w.size() == 1 && isDev(w[0]); }},
    Directive{"proto", [](Words w) { return w.size() == 1 && isProto(w[0]); }},
    Directive{"remote", remoteWords},
    Directive{"port", [](Words w) { return w.size() == 1 && isPort(w[0]); }},
    Directive{"resolv-retry", [](Words w) { return w.size() == 1 && (w[0] == "infinite" || isNumber(w[0])); }},
    Directive{"verb", [](Words w) { return w.size() == 1 && isNumberIn(w[0], 0, 11); }},
    Directive{"mute", oneNumber},
    Directive{"route", routeWords},
    Directive{"remote-cert-tls", [](Words w) { return w.size() == 1 && w[0] == "server"; }},
    Directive{"verify-x509-name",
              [](Words w) {
                  // The count is tested before w[0] is read. Any second word other than these two,
                  // such as "subject", is refused.
                  return (w.size() == 1 || (w.size() == 2 && isOneOf(w[1], {"name", "name-prefix"}))) &&
                         allOf(w[0], 1, 128, isX509NameChar);
              }},
    Directive{"cipher", [](Words w) { return w.size() == 1 && allOf(w[0], 1, 200, isCipherWord); }},
    Directive{"data-ciphers", [](Words w) { return w.size() == 1 && allOf(w[0], 1, 200, isCipherWord); }},
    Directive{"data-ciphers-fallback", [](Words w) { return w.size() == 1 && allOf(w[0], 1, 200, isCipherWord); }},
    Directive{"auth", [](Words w) { return w.size() == 1 && allOf(w[0], 1, 200, isCipherWord); }},
    Directive{"tls-version-min",
              [](Words w) {
                  return (w.size() == 1 || (w.size() == 2 && w[1] == "or-highest")) &&
                         isOneOf(w[0], {"1.0", "1.1", "1.2", "1.3"});
              }},
    Directive{"key-direction", [](Words w) { return w.size() == 1 && isOneOf(w[0], {"0", "1"}); }},
    // OpenVPN needs the first number; the second (the maximum back-off) is optional.
    Directive{"connect-retry", [](Words w) { return (w.size() == 1 || w.size() == 2) && allNumbers(w); }},
    Directive{"connect-retry-max", oneNumber},
    Directive{"connect-timeout", oneNumber},
    Directive{"server-poll-timeout", oneNumber},
    Directive{"ping", oneNumber},
    Directive{"ping-restart", oneNumber},
    Directive{"reneg-sec", oneNumber},
    Directive{"tun-mtu", oneNumber},
    Directive{"fragment", oneNumber},
    Directive{"sndbuf", oneNumber},
    Directive{"rcvbuf", oneNumber},
    Directive{"keepalive", [](Words w) { return w.size() == 2 && allNumbers(w); }},
    Directive{"mssfix", noneOrOneNumber},
    Directive{"explicit-exit-notify", noneOrOneNumber},
    Directive{"allow-compression", [](Words w) { return w.size() == 1 && isOneOf(w[0], {"yes", "no", "asym"}); }},
    Directive{"compress",
              [](Words w) {
                  return w.empty() || (w.size() == 1 && isOneOf(w[0], {"lzo", "lz4", "lz4-v2", "stub", "stub-v2"}));
              }},
    Directive{"redirect-gateway",
              [](Words w) {
                  // No flags at all passes too, since all_of is true for an empty list, and a
                  // repeated flag is not refused.
                  return std::all_of(w.begin(), w.end(), [](std::string_view flag) {
                      return isOneOf(flag, {"def1", "local", "autolocal", "bypass-dhcp", "bypass-dns", "block-local",
                                            "ipv6", "!ipv4"});
                  });
              }},
    Directive{"script-security", [](Words w) { return w.size() == 1 && isOneOf(w[0], {"0", "1"}); }},
};

// These blocks carry key or certificate material, which is what isBlockContentLine accepts.
// OpenVPN's "<connection>" holds directives instead; it has no entry and ends as a block that is
// not allowed.
constexpr std::array<std::string_view, 7> kBlockTags{"ca",        "cert",         "key",        "tls-auth",
                                                     "tls-crypt", "tls-crypt-v2", "extra-certs"};

// Case-sensitive exact match. The pointer refers to the static table and stays valid; null means
// the name is not listed.
const Directive* findDirective(std::string_view name) {
    auto it = std::find_if(kDirectives.begin(), kDirectives.end(), [&](const Directive& d) { return d.name == name; });
    return it == kDirectives.end() ? nullptr : &*it;
}

// A name safe to repeat in a reason: shaped like a directive, so never a piece of key material.
bool isQuotableName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxQuotedNameLength && isLower(name.front()) &&
           std::all_of(name.begin(), name.end(), [](char c) { return isLower(c) || isDigit(c) || c == '-'; });
}

// "<name>" or "</name>" with a quotable name.
bool isTagShaped(std::string_view word) {
    if (word.size() < 3 || word.front() != '<' || word.back() != '>') return false;
    std::string_view name = word.substr(1, word.size() - 2);
    // Dropping the slash lets "</ca>" pass like "<ca>". "</>" leaves an empty name, which
    // isQuotableName refuses.
    if (name.starts_with('/')) name.remove_prefix(1);
    return isQuotableName(name);
}

// Matches opening tags only: "</ca>" leaves "/ca", which is not in the list. The returned name is
// a view into the line passed in.
std::optional<std::string_view> allowedBlock(std::string_view line) {
    if (line.size() < 3 || line.front() != '<' || line.back() != '>') return std::nullopt;
    std::string_view name = line.substr(1, line.size() - 2);
    if (std::find(kBlockTags.begin(), kBlockTags.end(), name) == kBlockTags.end()) return std::nullopt;
    return name;
}

// Runs of blanks count as one separator, and the words are views into the line. A blank line gives
// an empty vector, so callers that take front() must already have seen a character that is not
// blank.
std::vector<std::string_view> splitWords(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        // Trailing blanks leave start at the end of the line; without this test an empty word
        // would be added.
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

bool isArmourLine(std::string_view line) {
    std::string_view label;
    if (line.starts_with("-----BEGIN ")) {
        // 11 is the length of "-----BEGIN " and 9 that of "-----END ", so "-----BEGIN
        // CERTIFICATE-----" leaves "CERTIFICATE-----", and then "CERTIFICATE" once the five dashes
        // are removed.
        label = line.substr(11);
    } else if (line.starts_with("-----END ")) {
        label = line.substr(9);
    } else {
        return false;
    }
    if (!label.ends_with("-----")) return false;
    label.remove_suffix(5);
    // "-" too, for labels such as "OpenVPN tls-crypt-v2 client key".
    return allOf(label, 1, kMaxArmourLabelLength, [](char c) { return isAlnum(c) || c == ' ' || c == '-'; });
}

bool isBlockContentLine(std::string_view line) {
    // Only "#" starts a comment inside a block; a ";" line, or one made of spaces, is refused
    // there.
    if (line.empty() || line.starts_with('#')) return true;
    if (isArmourLine(line)) return true;
    // Nothing is decoded: the line only has to be one unbroken run of these characters, so the
    // hexadecimal lines of a static key pass too.
    return allOf(line, 1, kMaxBase64LineLength, [](char c) { return isAlnum(c) || c == '+' || c == '/' || c == '='; });
}

// Character rules of the whole text, for one line.
std::optional<std::string> characterFault(std::string_view line) {
    for (size_t i = 0; i < line.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative without the cast and count as
        // control characters below 0x20.
        auto c = static_cast<unsigned char>(line[i]);
        if (c == 0) return "NUL character not allowed";
        // Lines are split at "\n" alone, so a text with CRLF endings still has its "\r" here and
        // is refused at the first such line.
        if (c == '\r') return "carriage return not allowed";
        if ((c < 0x20 && c != '\t') || c == 0x7f) return "control character not allowed";
    }
    if (!platform::utf8::isValid(line)) return "invalid UTF-8";
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
    for (size_t i = 0; i + 1 < line.size(); ++i) {
        // In valid UTF-8 the byte C2 occurs only as a lead byte, so this cannot match the tail of
        // another character. C2 A0, the no-break space, passes.
        if (static_cast<unsigned char>(line[i]) == 0xc2 && static_cast<unsigned char>(line[i + 1]) < 0xa0) {
            return "control character not allowed";
        }
    }
    // The limit counts bytes, not characters: 128 two-byte letters make 256 bytes and are too
    // long.
    if (line.size() > kMaxLineBytes) return fmt::format("longer than {} bytes", kMaxLineBytes);
    return std::nullopt;
}

// Rules of a line that is neither blank, a comment, nor block content.
std::optional<std::string> directiveLineFault(std::string_view line) {
    for (char c : line) {
        // Quotes and backslashes change how OpenVPN splits a line, which splitWords does not
        // imitate. Refusing them keeps the words judged here the same as those OpenVPN reads.
        if (c == '"' || c == '\'') return "quote character not allowed";
        if (c == '\\') return "backslash not allowed";
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) return "non-ASCII character outside a comment";
    }
    std::vector<std::string_view> words = splitWords(line);
    std::string_view name = words.front();
    // OpenVPN also takes names with leading dashes in a file, so "--verb 3" is checked as "verb".
    // A lone "--" leaves an empty name, which is not found.
    if (name.starts_with("--")) name.remove_prefix(2);
    const Directive* directive = findDirective(name);
    if (directive == nullptr) {
        // A stray Base64 line such as "MIIBIjAN" has upper-case letters, so it gets the reason
        // that does not repeat it.
        if (isQuotableName(name)) return fmt::format("directive \"{}\" not allowed", name);
        return "directive not allowed";
    }
    Words arguments = std::span(words).subspan(1);
    // Tested before the predicate so that "verb 3 # note" gets this reason instead of the one for
    // invalid arguments. Only the start of a word counts; "a#b" goes on to the predicate.
    if (std::any_of(arguments.begin(), arguments.end(),
                    [](std::string_view w) { return w.starts_with('#') || w.starts_with(';'); })) {
        return fmt::format("comment after directive \"{}\" not allowed", name);
    }
    if (!directive->accepts(arguments)) return fmt::format("invalid arguments for directive \"{}\"", name);
    return std::nullopt;
}

// A line starting with "<" outside a block.
std::optional<std::string> tagLineFault(std::string_view line) {
    std::string_view tag = splitWords(line).front();
    if (!isTagShaped(tag)) return "tag not allowed";
    // No block is open when this runs, so a closing tag has nothing to close.
    if (tag.starts_with("</")) return fmt::format("closing tag \"{}\" without an open block", tag);
    if (allowedBlock(tag)) return fmt::format("tag \"{}\" must stand alone on its line", tag);
    return fmt::format("block \"{}\" not allowed", tag);
}

std::optional<std::string> check(std::string_view text) {
    if (text.size() > kMaxTextBytes) return fmt::format("text longer than {} bytes", kMaxTextBytes);

    std::optional<std::string_view> openBlock;
    size_t openLine = 0;
    size_t lineNumber = 0;
    size_t position = 0;
    // With "<=" the empty piece after a final newline is read as a line: for "a\n" position goes
    // 0, 2, 3. An empty text is one blank line and passes.
    while (position <= text.size()) {
        size_t end = text.find('\n', position);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(position, end - position);
        position = end + 1;
        ++lineNumber;

        // Comes before the block and comment branches so that the character and length rules hold
        // for their lines too.
        if (auto fault = characterFault(line)) return fmt::format("line {}: {}", lineNumber, *fault);

        if (openBlock) {
            // The 3 stands for "</" and ">": "</ca>" has 2 + 3 characters. Testing the size first
            // also keeps substr in range. A closing tag with blanks around it does not match and
            // is reported as a tag inside the block.
            if (line.size() == openBlock->size() + 3 && line.starts_with("</") && line.ends_with('>') &&
                line.substr(2, openBlock->size()) == *openBlock) {
                openBlock.reset();
                continue;
            }
            if (isBlockContentLine(line)) continue;
            if (line.starts_with('<')) {
                std::string_view tag = splitWords(line).front();
                if (isTagShaped(tag)) {
                    return fmt::format("line {}: tag \"{}\" inside block \"<{}>\" not allowed", lineNumber, tag,
                                       *openBlock);
                }
                return fmt::format("line {}: tag inside block \"<{}>\" not allowed", lineNumber, *openBlock);
            }
            return fmt::format("line {}: invalid line inside block \"<{}>\"", lineNumber, *openBlock);
        }

        auto first = std::find_if_not(line.begin(), line.end(), isBlank);
        if (first == line.end() || *first == '#' || *first == ';') continue;

        if (*first == '<') {
            // The untrimmed line is tested, so "<ca>" with a blank before or after it opens
            // nothing and is told to stand alone on its line.
            if (auto block = allowedBlock(line)) {
                openBlock = block;
                // Kept so that an unclosed block is reported at its opening tag, not at the end of
                // the text.
                openLine = lineNumber;
                continue;
            }
            // The result is dereferenced untested because tagLineFault returns a reason on each of
            // its paths; a path returning none would break this.
            return fmt::format("line {}: {}", lineNumber, *tagLineFault(line));
        }

        if (auto fault = directiveLineFault(line)) return fmt::format("line {}: {}", lineNumber, *fault);
    }
    if (openBlock) return fmt::format("line {}: block \"<{}>\" not closed", openLine, *openBlock);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> TWKOpenVPNConfigCheck(std::string_view text) noexcept {
    // Building word lists and reasons can throw, and an exception leaving a noexcept function ends
    // the process. The catch returns a reason, so a check that could not finish counts as a
    // refusal.
    try {
        return check(text);
    } catch (...) {
        return std::string("out of memory");  // short enough to need no allocation
    }
}
