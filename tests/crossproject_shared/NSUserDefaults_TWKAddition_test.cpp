/*
 * Stores a placemark under one defaults key and checks what comes back, including after values
 * that are no valid placemark. The tests write through one Defaults object, let it go out of scope
 * and usually read through a second one on the same path, so the value has to pass through the
 * file. An EventCapture made just before the step under test shows whether it logged: a good round
 * trip, a missing key and a removal stay silent, while a failed read or store logs one event.
 */
#include "crossproject_shared/NSUserDefaults_TWKAddition.hpp"

#include "event_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults.hpp"
#include "platform/placemark.hpp"
#include "platform/value.hpp"
#include "quarvel/QVEvent.hpp"
#include "quarvel/QVEventLog.hpp"

namespace {

namespace stdfs = std::filesystem;
using NSUserDefaults_TWKAddition::placemarkForKey;
using NSUserDefaults_TWKAddition::setPlacemark;
using platform::Defaults;
using platform::Placemark;
using platform::Value;

constexpr const char* kKey = "TWKDefaultLocation";

using twk::test::EventCapture;

class NSUserDefaults_TWKAdditionTest : public testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp overwrites the six X characters in place, so it needs this writable string;
        // root_ takes the name only afterwards.
        std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/placemark-XXXXXX";
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        // Only root_ exists so far. The Dovrek directory does not, so a successful round trip also
        // needs the store to create it.
        file_ = root_ / "Dovrek" / "com.dovrekzo.Tarnwick.json";
    }
    void TearDown() override {
        // With an error_code, a failed removal is ignored instead of throwing out of TearDown.
        std::error_code ec;
        stdfs::remove_all(root_, ec);
    }

    void expectOneEvent(const EventCapture& capture, const std::string& prefix) {
        std::vector<QVEventPtr> events = capture.newEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->level(), 8);
        EXPECT_TRUE(events[0]->string().starts_with(prefix)) << events[0]->string();
    }

    stdfs::path root_;
    stdfs::path file_;
};

TEST_F(NSUserDefaults_TWKAdditionTest, PlacemarkRoundTripsThroughTheFile) {
    // The second entry has an unset optional, an empty string and negative coordinates, which must
    // all survive the file.
    const std::vector<Placemark> places = {
        {"Kathmandu Durbar Square", "Kathmandu", "NP", 27.7042, 85.3067},
        {"Mid-Atlantic", std::nullopt, "", -12.5, -30.25},
    };
    for (const Placemark& p : places) {
        SCOPED_TRACE(p.name);
        EventCapture capture;
        {
            Defaults writer(file_);
            setPlacemark(writer, &p, kKey);
        }
        Defaults reader(file_);
        EXPECT_EQ(placemarkForKey(reader, kKey), p);
        // Kept as a JSON object, not as opaque data.
        std::optional<Value> stored = reader.dictionaryForKey(kKey);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ((*stored)["name"], p.name);
        EXPECT_TRUE(capture.newEvents().empty());
    }
}

TEST_F(NSUserDefaults_TWKAdditionTest, StoredValuesThatAreNoPlacemarkReadAsNoneWithOneEvent) {
    const Value valid = Placemark{"Pokhara", "Pokhara", "NP", 28.2096, 83.9856}.toValue();
    // Copies the valid record and sets a single key, so each case built with it fails for that one
    // reason.
    auto with = [&](const char* key, Value v) {
        Value o = valid;
        o[key] = std::move(v);
        return o;
    };
    struct Case {
        const char* what;
        Value stored;
    };
    const std::vector<Case> cases = {
        {"a string", Value("Pokhara")},
        {"an array", Value::array({28.2, 83.9})},
        {"latitude 200", with("latitude", 200)},
        {"an extra key", with("altitude", 822)},
        {"a 2,000-byte name", with("name", std::string(2000, 'n'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            Defaults writer(file_);
            writer.setObject(kKey, c.stored);
        }
        Defaults reader(file_);
        // Starts after the write, so only events from the read are counted.
        EventCapture capture;
        EXPECT_EQ(placemarkForKey(reader, kKey), std::nullopt);
        expectOneEvent(capture, "Placemark unarchive failed with ");
    }
}

TEST_F(NSUserDefaults_TWKAdditionTest, KeyNeverSetGivesNoneWithoutEvent) {
    Defaults defaults(file_);
    EventCapture capture;
    EXPECT_EQ(placemarkForKey(defaults, kKey), std::nullopt);
    EXPECT_TRUE(capture.newEvents().empty());
}

TEST_F(NSUserDefaults_TWKAdditionTest, NullPlacemarkRemovesTheKey) {
    const Placemark p{"Lalitpur", "Patan", "NP", 27.67, 85.32};
    {
        Defaults defaults(file_);
        setPlacemark(defaults, &p, kKey);
        // Shows that the key was really there; without this the later null would prove nothing
        // about removal.
        ASSERT_EQ(placemarkForKey(defaults, kKey), p);
        setPlacemark(defaults, nullptr, kKey);
    }
    Defaults reader(file_);
    EventCapture capture;
    EXPECT_TRUE(reader.objectForKey(kKey).is_null());
    EXPECT_EQ(placemarkForKey(reader, kKey), std::nullopt);
    EXPECT_TRUE(capture.newEvents().empty());
}

// What could not be read back is never stored: the key is removed and the failure logged.
TEST_F(NSUserDefaults_TWKAdditionTest, PlacemarkThatCannotBeStoredRemovesTheKey) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Placemark> bad = {
        {"Nowhere", std::nullopt, "NP", nan, 85.0},
        {"Nowhere", std::nullopt, "NP", 27.0, -inf},
        {"Too far north", std::nullopt, "NP", 91.0, 85.0},
    };
    const Placemark good{"Bhaktapur", std::nullopt, "NP", 27.67, 85.43};
    for (const Placemark& p : bad) {
        // Two rows share the name Nowhere, so the coordinates are what tells them apart in a
        // failure message.
        SCOPED_TRACE(p.name + " " + std::to_string(p.latitude) + " " + std::to_string(p.longitude));
        {
            Defaults defaults(file_);
            // A good value goes in first, so that the failed store has something to remove.
            setPlacemark(defaults, &good, kKey);
            EventCapture capture;
            setPlacemark(defaults, &p, kKey);
            expectOneEvent(capture, "Placemark archive failed with ");
            EXPECT_TRUE(defaults.objectForKey(kKey).is_null());
        }
        // A second object on the same path shows that the removal reached the file as well as the
        // writer's memory.
        Defaults reader(file_);
        EXPECT_TRUE(reader.objectForKey(kKey).is_null());
    }
}

}  // namespace
