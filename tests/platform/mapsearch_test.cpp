/*
 * Checks place search against a small gazetteer written to a temporary file, and then against the
 * one in the resources directory. The fixture dumps its places as JSON and loads them through
 * Gazetteer::load, so the file format is covered too. Direct calls to complete() return at once,
 * while LocalSearch and LocalSearchCompleter answer later through the main queue. Those tests
 * therefore start a request, check that nothing has arrived yet, and pump the main queue until it
 * has.
 */
#include "platform/mapsearch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/value.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace ms = platform::mapsearch;
using platform::SearchCompletion;
using platform::Value;

// A small gazetteer: the places the cases below name, plus ten "Testville n" for the limit.
Value fixturePlaces() {
    Value places = Value::array();
    auto add = [&](const char* name, const char* icc, double lat, double lon, const char* kind) {
        places.push_back({{"name", name}, {"icc", icc}, {"lat", lat}, {"lon", lon}, {"kind", kind}});
    };
    add("France", "fr", 48.86, 2.33, "country");
    add("Germany", "de", 52.5, 13.37, "country");
    add("Suriname", "sr", 5.83, -55.17, "country");
    add("United States", "us", 40.71, -74.0, "country");
    add("S\xC3\xA3o Tom\xC3\xA9 and Pr\xC3\xAD" "ncipe", "st", 0.33, 6.73, "country");
    add("Paramaribo", "sr", 5.8333, -55.1667, "city");
    add("Paris", "fr", 48.8566, 2.3522, "city");
    add("Berlin", "de", 52.5, 13.3667, "city");
    add("New York", "us", 40.7142, -74.0064, "city");
    for (int i = 0; i < 10; ++i) add(("Testville " + std::to_string(i)).c_str(), "us", 10, 10, "city");
    // Entries of the wrong form are skipped.
    places.push_back({{"name", 5}, {"icc", "fr"}, {"lat", 1}, {"lon", 1}, {"kind", "city"}});
    // Each of these three entries breaks one field: a number as the name, a code of three capitals
    // where the others have two small letters, a latitude beyond 90. Loading must still succeed,
    // and the completion table asks for "Nowhere" and "Offworld" to see that they are gone.
    places.push_back({{"name", "Nowhere"}, {"icc", "FRA"}, {"lat", 1}, {"lon", 1}, {"kind", "city"}});
    places.push_back({{"name", "Offworld"}, {"icc", "fr"}, {"lat", 91}, {"lon", 1}, {"kind", "city"}});
    return places;
}

class PlaceSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = dir_.path() / "places.json";
        twk::test::put(file_, platform::json::dump(fixturePlaces()));
        gazetteer_ = ms::Gazetteer::load(file_);
        // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
        // gazetteer_ without checking it.
        ASSERT_EQ(gazetteer_->error(), nullptr);
    }

    std::vector<std::string> titles(std::string_view query) {
        std::vector<std::string> out;
        // No limit is passed, so the default one applies. The subtitle is checked here once for
        // the callers, which compare titles alone.
        for (const SearchCompletion& c : ms::complete(*gazetteer_, query)) {
            EXPECT_EQ(c.subtitle, "");
            out.push_back(c.title);
        }
        return out;
    }

    twk::test::TempDir dir_{"places"};
    fs::path file_;
    std::shared_ptr<const ms::Gazetteer> gazetteer_;
};

TEST_F(PlaceSearchTest, CompletionTable) {
    struct Case {
        const char* query;
        std::vector<std::string> expected;  // the leading titles, in order
        bool exact;                         // the whole list
    };
    // Matching ignores case, accents and extra spaces or commas, and starts at the beginning of a
    // word: "york" finds New York, "ork" finds nothing. The words of a query may be spread over
    // place and country, as in "paris fr". The order isn't that of the file: Paris comes before
    // Paramaribo, which the fixture lists first. A country's name also brings up its cities, after
    // the country itself.
    const std::vector<Case> cases = {
        {"par", {"Paris, France", "Paramaribo, Suriname"}, true},
        {"PARIS", {"Paris, France"}, true},
        {"paris fr", {"Paris, France"}, true},
        {"  Paris,  France ", {"Paris, France"}, true},
        {"sao", {"S\xC3\xA3o Tom\xC3\xA9 and Pr\xC3\xAD" "ncipe"}, true},
        {"S\xC3\x83O tom", {"S\xC3\xA3o Tom\xC3\xA9 and Pr\xC3\xAD" "ncipe"}, true},
        {"new york", {"New York, United States"}, true},
        {"york", {"New York, United States"}, true},
        {"ork", {}, true},
        {"Germany", {"Germany", "Berlin, Germany"}, true},
        {"suri", {"Suriname", "Paramaribo, Suriname"}, true},
        {"", {}, true},
        {"   ", {}, true},
        {"zzz", {}, true},
        {"Nowhere", {}, true},
        {"Offworld", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(titles(c.query), c.expected);
    }

    // Eleven places match "United States"; the list stops at 8, the country first (equal name).
    std::vector<std::string> us = titles("united states");
    ASSERT_EQ(us.size(), 8u);
    EXPECT_EQ(us[0], "United States");
    // An explicit limit replaces the default of 8: 3 cuts the ten Testvilles short, and 20 is more
    // than there are, so all ten come back.
    EXPECT_EQ(ms::complete(*gazetteer_, "testville", 3).size(), 3u);
    EXPECT_EQ(ms::complete(*gazetteer_, "testville", 20).size(), 10u);
}

TEST_F(PlaceSearchTest, LocalSearchAnswersOnTheMainQueue) {
    struct Answer {
        bool done = false;
        std::vector<platform::MapItem> items;
        platform::ErrorPtr error;
    };
    auto search = [&](const std::string& query) {
        // The callback shares ownership of the answer. If the pump below gives up first, a late
        // callback still writes to live memory and not to a dead stack frame.
        auto answer = std::make_shared<Answer>();
        platform::LocalSearch::start(
            query,
            [answer](std::vector<platform::MapItem> items, platform::ErrorPtr error) {
                EXPECT_TRUE(platform::dispatch::isMainThread());
                answer->items = std::move(items);
                answer->error = std::move(error);
                answer->done = true;
            },
            gazetteer_);
        // The callback needs the main queue, which this thread hasn't pumped since start(), so an
        // answer here could only have come from inside the call.
        EXPECT_FALSE(answer->done) << "answered on the calling turn";
        EXPECT_TRUE(platform::dispatch::pumpMainUntil([&] { return answer->done; }, 5));
        return *answer;
    };

    Answer paris = search("Paris, France");
    ASSERT_EQ(paris.error, nullptr);
    ASSERT_EQ(paris.items.size(), 1u);
    const platform::Placemark& p = paris.items[0].placemark;
    EXPECT_EQ(p.name, "Paris");
    EXPECT_EQ(p.locality, std::optional<std::string>("Paris"));
    // The gazetteer holds "fr"; the placemark gives the code in capitals.
    EXPECT_EQ(p.isoCountryCode, "FR");
    EXPECT_DOUBLE_EQ(p.latitude, 48.8566);
    EXPECT_DOUBLE_EQ(p.longitude, 2.3522);

    // Completing "Germany" also offers Berlin, but a search for it resolves to the country alone.
    // A country has no locality, whereas a city is its own.
    Answer country = search("germany");
    ASSERT_EQ(country.items.size(), 1u);
    EXPECT_EQ(country.items[0].placemark.name, "Germany");
    EXPECT_EQ(country.items[0].placemark.locality, std::nullopt);
    EXPECT_EQ(country.items[0].placemark.isoCountryCode, "DE");

    // The skipped fixture entry can't be found by search either. Finding nothing is reported as an
    // error along with an empty list, not as a success without items.
    Answer none = search("nowhere");
    EXPECT_TRUE(none.items.empty());
    EXPECT_TRUE(platform::isError(none.error, "platform.mapsearch", 4));
}

// Records what a completer reports, so that a test can pump the main queue until a counter moves.
// The counters are plain ints because updates arrive on the main thread, the same one that pumps
// and reads them. The results are copied, which lets them be compared with the completer's own
// list later.
class CountingDelegate : public platform::LocalSearchCompleterDelegate {
public:
    void completerDidUpdateResults(platform::LocalSearchCompleter& c) override {
        EXPECT_TRUE(platform::dispatch::isMainThread());
        ++updates;
        last = c.results();
    }
    void completerDidFailWithError(platform::LocalSearchCompleter&, platform::ErrorPtr e) override {
        ++failures;
        error = std::move(e);
    }
    int updates = 0;
    int failures = 0;
    std::vector<SearchCompletion> last;
    platform::ErrorPtr error;
};

TEST_F(PlaceSearchTest, CompleterAnswersLaterAndSurvivesAMissingFile) {
    // Declared ahead of the completers, so it is destroyed after them and their pointer to it
    // stays valid.
    CountingDelegate delegate;
    {
        platform::LocalSearchCompleter completer(gazetteer_);
        completer.setDelegate(&delegate);
        completer.setQueryFragment("Ber");
        EXPECT_EQ(delegate.updates, 0);
        EXPECT_TRUE(platform::dispatch::pumpMainUntil([&] { return delegate.updates == 1; }, 5));
        EXPECT_EQ(delegate.last, (std::vector<SearchCompletion>{{"Berlin, Germany", ""}}));
        EXPECT_EQ(completer.results(), delegate.last);

        // A completer gone before its answer is never called back.
        auto gone = std::make_unique<platform::LocalSearchCompleter>(gazetteer_);
        gone->setDelegate(&delegate);
        gone->setQueryFragment("Paris");
        // Destroyed between the request and the next turn of the main queue. Draining then gives a
        // stray answer its chance to arrive, and the count must stay at the 1 from "Ber".
        gone.reset();
        platform::dispatch::drainMain();
        EXPECT_EQ(delegate.updates, 1);
    }

    // A failed load still returns an object, with an error set and no places, so it can be handed
    // to a completer like a good one. The error then reaches the delegate when a query is made.
    auto missing = ms::Gazetteer::load(dir_.path() / "absent.json");
    EXPECT_NE(missing->error(), nullptr);
    EXPECT_TRUE(missing->places().empty());
    platform::LocalSearchCompleter completer(missing);
    completer.setDelegate(&delegate);
    completer.setQueryFragment("Paris");
    EXPECT_TRUE(platform::dispatch::pumpMainUntil([&] { return delegate.failures > 0; }, 5));
    // The wait above ends at the first failure; draining afterwards lets a second report for the
    // same query show up in the count.
    platform::dispatch::drainMain();
    EXPECT_EQ(delegate.failures, 1);
    EXPECT_NE(delegate.error, nullptr);
    EXPECT_TRUE(completer.results().empty());

    // Not a list: an error, not a crash.
    twk::test::put(dir_.path() / "object.json", "{\"name\": \"Paris\"}");
    // This file is valid JSON with the wrong root type, while the next one breaks off in the
    // middle of an object. Both must end in an error.
    EXPECT_NE(ms::Gazetteer::load(dir_.path() / "object.json")->error(), nullptr);
    twk::test::put(dir_.path() / "broken.json", "[{\"name\": ");
    EXPECT_NE(ms::Gazetteer::load(dir_.path() / "broken.json")->error(), nullptr);
}

TEST(PlaceSearchData, CommittedGazetteerIsSound) {
    const fs::path resources = fs::path(TWK_SOURCE_DIR) / "resources";
    auto gazetteer = ms::Gazetteer::load(resources / "places.json");
    ASSERT_EQ(gazetteer->error(), nullptr);
    EXPECT_GE(gazetteer->places().size(), 600u);

    // Every entry of the file is a well-formed place (none was skipped).
    std::optional<platform::Bytes> raw = platform::fs::readFile(resources / "places.json", ms::kMaxGazetteerBytes);
    ASSERT_TRUE(raw);
    // Loading skips malformed entries without an error, so the file is parsed a second time here
    // and its raw length compared with the number of places kept.
    std::optional<Value> list = platform::json::parse(std::span<const uint8_t>(*raw), nullptr);
    ASSERT_TRUE(list && list->is_array());
    EXPECT_EQ(list->size(), gazetteer->places().size());

    std::optional<platform::Bytes> countriesRaw = platform::fs::readFile(resources / "countries.json");
    ASSERT_TRUE(countriesRaw);
    std::optional<Value> countries = platform::json::parse(std::span<const uint8_t>(*countriesRaw), nullptr);
    ASSERT_TRUE(countries && countries->is_object());

    std::set<std::pair<std::string, std::string>> seen;
    for (const ms::Place& p : gazetteer->places()) {
        EXPECT_TRUE(countries->contains(p.icc)) << p.name << " " << p.icc;
        // Written as ranges that must hold, so a NaN fails as well.
        EXPECT_TRUE(p.latitude >= -90 && p.latitude <= 90) << p.name;
        EXPECT_TRUE(p.longitude >= -180 && p.longitude <= 180) << p.name;
        // emplace() reports false for a pair already in the set. The key is name and country
        // together, so towns of the same name in different countries are allowed.
        EXPECT_TRUE(seen.emplace(p.name, p.icc).second) << "duplicate " << p.name << " " << p.icc;
    }
    for (const char* name : {"Frankfurt", "Berlin", "Germany"}) {
        SCOPED_TRACE(name);
        std::vector<SearchCompletion> hits = ms::complete(*gazetteer, name);
        ASSERT_FALSE(hits.empty());
        // A city's title carries its country, a country's title is its bare name. Only the first
        // hit is checked, since "Germany" brings its cities along too.
        EXPECT_EQ(hits[0].title, std::string(name) == "Germany" ? "Germany" : std::string(name) + ", Germany");
    }
}

}  // namespace
