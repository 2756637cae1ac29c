// The country table: reading, lookups, sorting, and the committed resource file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/TWKCountry.hpp"
#include "event_capture.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/value.hpp"
#include "quarvel/QVEvent.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace paths = platform::paths;

// The resource folder is the source tree's before any shared table is made.
class ResourcesEnvironment : public ::testing::Environment {
public:
    // googletest runs this once, before the first test. The roots in force are copied and only the
    // resource folder is replaced, so the other folders stay as they were. The override has to
    // outlive this call, which is why scope_ holds it until TearDown.
    void SetUp() override {
        paths::Roots roots = paths::currentRoots();
        roots.resources = fs::path(TWK_SOURCE_DIR) / "resources";
        scope_ = std::make_unique<paths::ScopedRoots>(roots);
    }
    void TearDown() override { scope_.reset(); }

private:
    std::unique_ptr<paths::ScopedRoots> scope_;
};

// The initializer runs before main and so registers the environment in time for the test run.
// googletest owns the object from then on and deletes it, so nothing here may. The variable exists
// only to make that call happen.
const ::testing::Environment* const resourcesEnvironment =
    ::testing::AddGlobalTestEnvironment(new ResourcesEnvironment);

// Keeps the text of level 8 events, which these tests count as error lines, in the order captured.
// Events of other levels are dropped, so a test that expects one error line still passes if the
// reader logs something milder.
std::vector<std::string> errorLines(const twk::test::EventCapture& capture) {
    std::vector<std::string> lines;
    for (const QVEventPtr& event : capture.newEvents()) {
        if (event->level() == 8) lines.push_back(event->string());
    }
    return lines;
}

// Entries are read in the object's key order, so "e" comes after "a".
constexpr char kFixture[] = R"json({
  "a": {"icc": "FR", "name": "France (first)", "emoji": "\ud83c\uddeb\ud83c\uddf7",
        "latitude": 48.8566, "longitude": 2.3522},
  "b": {"icc": "de", "name": "Germany", "latitude": [52.52]},
  "c": {"icc": "x/", "name": "Slash", "latitude": 1, "longitude": 1},
  "d": {"icc": "ax", "name": "\u00c5land Islands", "emoji": "\ud83c\udde6\ud83c\uddfd",
        "latitude": 60.1, "longitude": 19.93},
  "e": {"icc": "fr", "name": "France", "emoji": "\ud83c\uddeb\ud83c\uddf7", "latitude": 48.8566, "longitude": 2.3522},
  "f": {"icc": "zw", "name": "Zimbabwe", "latitude": -17.83, "longitude": 31.05}
})json";

class Countries : public ::testing::Test {
protected:
    fs::path write(const std::string& name, const std::string& text) {
        const fs::path path = dir_.path() / name;
        twk::test::put(path, text);
        return path;
    }

    // googletest builds a new fixture object for each test, so files written by one test are not
    // seen by the next.
    twk::test::TempDir dir_{"countries"};
};

TEST_F(Countries, ReadsAFixtureTable) {
    const fs::path file = write("countries.json", kFixture);
    twk::test::EventCapture capture;
    const TWKCountryCollection table(file);

    const std::vector<std::string> errors = errorLines(capture);
    // Six entries are read and only "c" is reported. The repeated code of "a" and "e" and the
    // missing or ill-typed fields of "b" cost no error line. Of the six, one is skipped and one
    // replaced, which leaves the four countries checked below.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("x/"), std::string::npos) << errors[0];

    EXPECT_EQ(table.countriesDict().size(), 4u);
    EXPECT_EQ(table.countryCodesSortedICC(), (std::vector<std::string>{"ax", "de", "fr", "zw"}));
    EXPECT_EQ(table.countryCodes(), table.countryCodesSortedICC());
    // Byte order of the names: "Å" (0xC3 0x85) after every unaccented capital.
    EXPECT_EQ(table.countryCodesSortedName(), (std::vector<std::string>{"fr", "de", "zw", "ax"}));

    // An empty expectedName means that the lookup must return null. An empty code is a separate
    // case from the empty string, and both must find nothing.
    struct Lookup {
        std::optional<std::string> code;
        std::optional<std::string> expectedName;
    };
    const std::vector<Lookup> lookups = {
        {"FR", "France"},  // the later entry with the same code replaced the first
        {"fr", "France"}, {"Fr", "France"}, {"AX", "\u00c5land Islands"},
        {std::nullopt, std::nullopt}, {"xx", std::nullopt}, {"x/", std::nullopt}, {"", std::nullopt},
    };
    for (const Lookup& l : lookups) {
        SCOPED_TRACE(l.code.value_or("(none)"));
        const TWKCountryPtr country = table.countryWithICC(l.code);
        // Compares presence first, so a country found for a bad code fails as clearly as one
        // missing for a good code. The guard below is needed because null is the right answer for
        // half of the rows.
        ASSERT_EQ(country != nullptr, l.expectedName.has_value());
        if (country) {
            EXPECT_EQ(country->name(), *l.expectedName);
        }
    }
    // Compares the pointers, not the contents: lookups that differ only in letter case must share
    // one object.
    EXPECT_EQ(table.countryWithICC("FR"), table.countryWithICC("fr")) << "one shared object per country";

    const TWKCountryPtr france = table.countryWithICC("fr");
    ASSERT_TRUE(france);
    EXPECT_EQ(france->icc(), "fr");
    EXPECT_EQ(france->flagEmoji(), std::optional<std::string>("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"));
    // Coordinates pass through a float before they are widened to double, so the exact comparison
    // has to use the same rounding. The next check proves that the rounding takes place: the
    // nearest float to 48.8566 is a slightly different number.
    EXPECT_EQ(france->latitude(), static_cast<double>(48.8566f));
    EXPECT_NE(france->latitude(), 48.8566);
    EXPECT_EQ(france->longitude(), static_cast<double>(2.3522f));
    EXPECT_EQ(france->flagResourceName(), "fr");
    // The address changes from run to run, so the text is matched by pattern. MatchesRegex has to
    // match the whole string, so extra text before or after would fail.
    EXPECT_THAT(france->description(), ::testing::MatchesRegex(R"(<TWKCountry: 0x[0-9a-f]+> France \(fr\))"));

    const TWKCountryPtr germany = table.countryWithICC("DE");
    ASSERT_TRUE(germany);
    EXPECT_EQ(germany->flagEmoji(), std::nullopt) << "no \"emoji\" key";
    // A coordinate that is missing or of the wrong type does not reject the entry. It reads as
    // 0.0, which callers cannot tell from a real position on the equator or the prime meridian.
    EXPECT_EQ(germany->latitude(), 0.0) << "an array is not a number";
    EXPECT_EQ(germany->longitude(), 0.0) << "absent";
}

TEST_F(Countries, SkipsEntriesWhoseCodeIsNotTwoAsciiLetters) {
    struct Case {
        const char* name;
        const char* entry;
    };
    const std::vector<Case> cases = {
        {"slash", R"({"icc": "x/", "name": "Slash"})"},
        {"dots", R"({"icc": "..", "name": "Dots"})"},
        {"three letters", R"({"icc": "fra", "name": "France"})"},
        {"one letter", R"({"icc": "f", "name": "F"})"},
        {"empty", R"({"icc": "", "name": "Empty"})"},
        {"two bytes, one letter", R"({"icc": "\u00e9", "name": "Accent"})"},
        {"digits", R"({"icc": "12", "name": "Digits"})"},
        {"number", R"({"icc": 42, "name": "Number"})"},
        {"absent", R"({"name": "Nameless"})"},
        {"not an object", R"("fr")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The good entry "zz" comes after "bad" in key order, so it survives only if the reader
        // goes on past the rejected entry.
        const fs::path file = write("one.json", std::string(R"({"zz": {"icc": "zz", "name": "Kept"}, "bad": )") +
                                                    c.entry + "}");
        twk::test::EventCapture capture;
        const TWKCountryCollection table(file);
        EXPECT_EQ(errorLines(capture).size(), 1u);
        EXPECT_EQ(table.countryCodesSortedICC(), std::vector<std::string>{"zz"});
        EXPECT_EQ(table.countryCodesSortedName(), std::vector<std::string>{"zz"});
        for (const auto& [code, country] : table.countriesDict()) {
            // The name of a flag resource comes from the code, so it must hold nothing but a to z,
            // with no slash or dot that could change a path built from it.
            EXPECT_EQ(country->flagResourceName().find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
        }
    }
}

TEST_F(Countries, AFileThatCannotBeReadGivesAnEmptyTableAndOneErrorLine) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
    };
    // No content leaves the file absent, while the empty string writes a file of zero bytes. The
    // last two cases are valid JSON whose top level is not an object.
    const std::vector<Case> cases = {
        {"missing", std::nullopt},
        {"empty", ""},
        {"not JSON", "{\"fr\": "},
        {"an array", R"([{"icc": "fr", "name": "France"}])"},
        {"a text", R"("fr")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_.path() / "bad.json";
        std::error_code ec;
        // All cases share one file name, so what the case before wrote must go first. The overload
        // with an error code does not throw on a filesystem error.
        fs::remove(file, ec);
        if (c.content) write("bad.json", *c.content);
        twk::test::EventCapture capture;
        const TWKCountryCollection table(file);
        const std::vector<std::string> errors = errorLines(capture);
        ASSERT_EQ(errors.size(), 1u);
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // message says countries.json although the file here is bad.json, so that name does not
        // follow the path passed in.
        EXPECT_EQ(errors[0].rfind("Unable to load countries.json: ", 0), 0u) << errors[0];
        EXPECT_TRUE(table.countriesDict().empty());
        EXPECT_TRUE(table.countryCodesSortedICC().empty());
        EXPECT_TRUE(table.countryCodesSortedName().empty());
        EXPECT_EQ(table.countryWithICC("fr"), nullptr);
    }
}

// The flag emoji of a code: its two letters as regional indicator symbols.
std::string regionalIndicators(const std::string& code) {
    std::string text;
    for (char c : code) {
        // Expects lower-case a to z. For 'f' the offset is 5, so the code point is 0x1F1EB and the
        // four bytes below are F0 9F 87 AB. All 26 symbols lie above 0xFFFF, so the four-byte form
        // fits each of them.
        const uint32_t cp = 0x1F1E6 + static_cast<uint32_t>(c - 'a');
        text += static_cast<char>(0xF0 | (cp >> 18));
        text += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return text;
}

TEST(CountriesResource, CommittedTableIsCompleteAndPlausible) {
    const fs::path file = fs::path(TWK_SOURCE_DIR) / "resources" / "countries.json";
    platform::ErrorPtr error;
    // The raw file is checked before the table is used, because the reader lower-cases codes and
    // skips bad entries and would hide such flaws in the file.
    const std::optional<platform::Bytes> bytes = platform::fs::readFile(file, &error);
    ASSERT_TRUE(bytes) << file;
    const std::optional<platform::Value> root = platform::json::parse(*bytes, &error);
    ASSERT_TRUE(root && root->is_object());
    EXPECT_EQ(root->size(), 249u);
    for (const auto& [key, entry] : root->items()) {
        SCOPED_TRACE(key);
        // Object keys are unique, so a code equal to its key cannot occur twice and no country can
        // replace another.
        EXPECT_EQ(platform::json::asString(entry, "icc"), std::optional<std::string>(key));
        ASSERT_EQ(key.size(), 2u);
        EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
        EXPECT_EQ(platform::json::asString(entry, "emoji"), std::optional<std::string>(regionalIndicators(key)));
    }

    // The capture is in place before the shared table is requested, so error lines logged while
    // the table is made here are seen.
    twk::test::EventCapture capture;
    const TWKCountryCollection& table = TWKCountryCollection::sharedCountryCollection();
    EXPECT_TRUE(errorLines(capture).empty());
    EXPECT_EQ(&table, &TWKCountryCollection::sharedCountryCollection());
    // The same count as in the raw file shows that no entry was skipped or merged.
    ASSERT_EQ(table.countriesDict().size(), 249u);
    for (const auto& [code, country] : table.countriesDict()) {
        SCOPED_TRACE(code);
        EXPECT_EQ(country->icc(), code);
        EXPECT_FALSE(country->name().empty());
        EXPECT_GE(country->latitude(), -90.0);
        EXPECT_LE(country->latitude(), 90.0);
        EXPECT_GE(country->longitude(), -180.0);
        EXPECT_LE(country->longitude(), 180.0);
    }
    // The two iterators come from separate calls, which is valid only while countryCodesSortedICC
    // returns a reference to one stored list.
    EXPECT_TRUE(std::is_sorted(table.countryCodesSortedICC().begin(), table.countryCodesSortedICC().end()));

    struct Spot {
        const char* code;
        const char* name;
        double latitude, longitude;
    };
    // The range checks above would let many swapped coordinates through. These known places would
    // not, and Brazil also covers two negative values.
    for (const Spot& s : {Spot{"fr", "France", 48.87, 2.33}, Spot{"ru", "Russian Federation", 55.76, 37.62},
                          Spot{"kr", "South Korea", 37.55, 126.97}, Spot{"br", "Brazil", -23.53, -46.62}}) {
        SCOPED_TRACE(s.code);
        const TWKCountryPtr country = TWKCountry::countryWithICC(std::string(s.code));
        ASSERT_TRUE(country);
        EXPECT_EQ(country->name(), s.name);
        EXPECT_NEAR(country->latitude(), s.latitude, 0.01);
        EXPECT_NEAR(country->longitude(), s.longitude, 0.01);
    }
    const std::vector<std::string>& byName = table.countryCodesSortedName();
    // Without this check, size() - 2 would wrap around on a list shorter than two.
    ASSERT_GE(byName.size(), 2u);
    EXPECT_EQ(byName.back(), "ax");
    EXPECT_EQ(byName[byName.size() - 2], "zw");
    EXPECT_EQ(table.countryWithICC("ax")->name(), "\u00c5land Islands");
}

}  // namespace
