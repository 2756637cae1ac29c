// The locator: updates against a scripted location service, monitoring, and the store file.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "event_capture.hpp"
#include "fake_location_manager.hpp"
#include "platform/date.hpp"
#include "platform/dispatch.hpp"
#include "platform/error.hpp"
#include "platform/notifications.hpp"
#include "platform/paths.hpp"
#include "platform/value.hpp"
#include "quarvel/QVLocator.hpp"
#include "test_files.hpp"

using platform::ErrorPtr;
using platform::Location;
using platform::Value;
using twk::test::FakeLocationManager;
namespace dispatch = platform::dispatch;

namespace {

// Upper limit in seconds for pumping the main queue; a passing wait ends as soon as its condition
// holds.
constexpr double kWait = 10;
// Short enough to let the time-out itself be tested. Rows that use it also get an extra pump to
// catch a second answer.
constexpr double kTimeout = 0.2;
// For updates a scripted event ends: the time-out never wins the race.
constexpr double kLongTimeout = 60;
constexpr int32_t kLevelError = 8;

// The accuracies and altitude are fixed, so two fixes differ just in position and timestamp.
// `referenceSeconds` counts from the reference date, not from 1970.
Location fix(double latitude, double longitude, double referenceSeconds = 800000000) {
    Location l;
    l.latitude = latitude;
    l.longitude = longitude;
    l.altitude = 34;
    l.horizontalAccuracy = 65;
    l.verticalAccuracy = 10;
    l.timestamp = platform::dateWithTimeIntervalSinceReferenceDate(referenceSeconds);
    return l;
}

// Three distinct places with distinct timestamps, so an equality check also tells which fix was
// answered or stored. Berlin is 100 seconds newer than Paris, and the user's position is far older
// than both.
const Location kParis = fix(48.8566, 2.3522);
const Location kBerlin = fix(52.52, 13.405, 800000100);
const Location kStoredUser = fix(-33.8688, 151.2093, 700000000);

// Fresh cache, config and data folders for one test.
class Sandbox {
public:
    // Points the path lookup at folders inside `dir_`. Create the Sandbox before the locator, so
    // that nothing touches the real user's store.
    Sandbox()
        : roots_(platform::paths::Environment{{"HOME", (dir_.path() / "home").string()},
                                              {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
                                              {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                                              {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                                              {"XDG_STATE_HOME", (dir_.path() / "state").string()}}) {}

    // Looks the path up again on each call, so it follows the roots that are in force.
    std::filesystem::path file() const { return *QVLocator::locationFilePath(); }
    std::filesystem::path folder() const { return file().parent_path(); }

    // Finds the files a refused store was moved to, by their name prefix. The store's folder has
    // to exist, since directory_iterator throws otherwise.
    std::vector<std::filesystem::path> corruptCopies() const {
        std::vector<std::filesystem::path> copies;
        for (const auto& entry : std::filesystem::directory_iterator(folder())) {
            if (entry.path().filename().string().starts_with("location.json.corrupt-")) copies.push_back(entry.path());
        }
        return copies;
    }

    // The store record as the locator writes it, with `loc` as the archived object.
    void writeRecord(const Value& loc, const std::string& type, std::optional<double> date = 600000000) const {
        // The position is nested: its JSON text is Base64-encoded and becomes the string "loc" of
        // the outer JSON record.
        const std::string archive = loc.dump();
        Value record = {{"loc", platform::base64Encode(std::span<const uint8_t>(
                                    reinterpret_cast<const uint8_t*>(archive.data()), archive.size()))},
                        {"type", type}};
        // Without a value the key is left out altogether, which is how a record with no date is
        // made.
        if (date) record["date"] = *date;
        twk::test::put(file(), record.dump(2));
    }

    // The type in the store file, none without a readable one.
    std::optional<std::string> fileType() const {
        // Missing and unparsable files both give nullopt, so rows that expect nothing stored can
        // compare directly.
        if (!std::filesystem::exists(file())) return std::nullopt;
        ErrorPtr error;
        auto parsed = platform::json::parse(twk::test::slurp(file()), &error);
        if (!parsed) return std::nullopt;
        return platform::json::asString(*parsed, "type");
    }

private:
    // Must stay above `roots_`: the roots are built from its path, and members are destroyed in
    // reverse, so the roots are restored before the folder goes.
    twk::test::TempDir dir_{"locator"};
    platform::paths::ScopedRoots roots_;
};

// What one callback call brought, with the label of the queue it ran on. An answer carries a
// location or an error.
struct Answer {
    std::optional<Location> location;
    ErrorPtr error;
    std::string queue;
};

// Collects the answers of updates, on whatever queue they arrive.
class Answers {
public:
    // The callback captures `this`, so each update has to be answered before the Answers object
    // goes out of scope.
    QVLocator::LocationCB callback() {
        return [this](std::optional<Location> location, ErrorPtr error) {
            {
                // The lock is released before the main queue is woken, so the pump's count() does
                // not have to wait for it.
                std::lock_guard lock(mutex_);
                answers_.push_back({std::move(location), std::move(error), dispatch::currentQueueLabel()});
            }
            dispatch::mainQueue()->async([] {});  // wakes a pump waiting for this answer
        };
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return answers_.size();
    }
    std::vector<Answer> all() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    // Pumps instead of blocking, because many answers are delivered on the main queue and would
    // never arrive if the test simply slept. `n` is the total since creation, so a second update
    // waits for 2.
    bool waitFor(size_t n) {
        return dispatch::pumpMainUntil([&] { return count() >= n; }, kWait);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Answer> answers_;
};

// Runs the main queue until a timer set now fires.
void pumpFor(double seconds) {
    // Used where nothing is supposed to happen: it gives queued work and timers a chance to run
    // before a test checks that the count has not moved. `timer` has to stay alive until it has
    // fired.
    std::atomic<bool> fired{false};
    auto timer = dispatch::Timer::once(dispatch::mainQueue(), seconds, [&] { fired = true; });
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return fired.load(); }, kWait));
}

// The level must match exactly, while the text may stand anywhere in the message.
int countEvents(const twk::test::EventCapture& capture, int32_t level, const std::string& text) {
    int n = 0;
    for (const auto& event : capture.newEvents()) {
        if (event->level() == level && event->string().find(text) != std::string::npos) ++n;
    }
    return n;
}

// Turns a null error into 0, so a table row with error 0 means that no error is expected.
int64_t codeOf(const ErrorPtr& error) { return error ? error->code : 0; }

}  // namespace

// Each row: what is stored, the service's state, what happens after the update is asked for, and the
// one answer, its queue, monitoring and the store afterwards.
TEST(QVLocator, UpdateScenarios) {
    // What a row's script may work with. `second` collects the answers of a further update, apart
    // from those of the one under test.
    struct Run {
        FakeLocationManager& lm;
        ::QVLocator& locator;
        Answers& answers;
        Answers& second;
    };
    // The defaults describe an authorised, available service without a current fix and an empty
    // store. A row names only what differs from that, and the expected results default to no
    // value, no error and no monitoring.
    struct Row {
        std::string name;
        double timeout = kLongTimeout;
        bool storedUser = false;
        int32_t status = platform::kLocationAuthorizationAuthorized;
        bool available = true;
        std::optional<Location> current = std::nullopt;
        bool offMainThread = false;
        // Runs on the main thread after the update was asked for and before its answer is awaited.
        std::function<void(Run&)> script = nullptr;
        std::optional<Location> value = std::nullopt;
        // Codes seen in these tests: 14271 denied or restricted, 14273 monitoring unavailable,
        // 14275 another update pending, 14276 timed out, 14277 nothing stored.
        int64_t error = 0;
        std::string queue = "";
        bool monitoring = false;
        std::optional<std::string> fileType = std::nullopt;
        std::optional<Location> storedAfter = std::nullopt;
        int startMonitoring = 0;
    };
    const std::vector<Row> rows = {
        {.name = "stored user position answers at once",
         .storedUser = true,
         .value = kStoredUser,
         .queue = "locator_q",
         .fileType = "user",
         .storedAfter = kStoredUser},
        {.name = "second update while one is pending",
         .script =
             [](Run& r) {
                 // The refusal of the second request must not disturb the first. It comes at once
                 // on locator_q with 14275, and the first update is still unanswered until the fix
                 // below arrives.
                 r.locator.updateLocationWithTimeout(kTimeout, r.second.callback());
                 ASSERT_TRUE(r.second.waitFor(1));
                 auto second = r.second.all().front();
                 EXPECT_EQ(codeOf(second.error), 14275);
                 EXPECT_EQ(second.queue, "locator_q");
                 EXPECT_FALSE(second.location);
                 EXPECT_EQ(r.answers.count(), 0u);
                 r.lm.fireLocations({kBerlin});
             },
         .value = kBerlin,
         .queue = "main",
         .monitoring = true,
         .fileType = "system",
         .storedAfter = kBerlin,
         .startMonitoring = 1},
        {.name = "nothing stored and no fix times out",
         .timeout = kTimeout,
         .error = 14276,
         .queue = "main",
         .monitoring = true,
         .startMonitoring = 1},
        {.name = "denial while pending",
         .timeout = kTimeout,
         .script = [](Run& r) { r.lm.fireAuthorization(platform::kLocationAuthorizationDenied); },
         .error = 14271,
         .queue = "main",
         .monitoring = true,
         .startMonitoring = 1},
        {.name = "new fix while pending",
         .script = [](Run& r) { r.lm.fireLocations({kParis, kBerlin}); },
         .value = kBerlin,
         .queue = "main",
         .monitoring = true,
         .fileType = "system",
         .storedAfter = kBerlin,
         .startMonitoring = 1},
        {.name = "current fix answers at once and is stored",
         .current = kParis,
         .value = kParis,
         .queue = "locator_q",
         .monitoring = true,
         .fileType = "system",
         .storedAfter = kParis,
         .startMonitoring = 1},
        {.name = "failure code 0 is ignored, another ends nothing",
         .script =
             [](Run& r) {
                 // Code 0 leaves no trace, while code 1 is logged as an error. Neither ends the
                 // update, which is why the fix fired afterwards still supplies the answer.
                 r.lm.fireError(platform::makeError(std::string(platform::kLocationErrorDomain), 0, std::string("unknown")));
                 r.lm.fireError(platform::makeError(std::string(platform::kLocationErrorDomain), 1, std::string("denied")));
                 // Lets both failures be handled first; without this pump the count below would be
                 // 0 even if they ended the update.
                 pumpFor(0.05);
                 EXPECT_EQ(r.answers.count(), 0u);
                 r.lm.fireLocations({kParis});
             },
         .value = kParis,
         .queue = "main",
         .monitoring = true,
         .fileType = "system",
         .storedAfter = kParis,
         .startMonitoring = 1},
        {.name = "asked from another thread",
         .offMainThread = true,
         .script = [](Run& r) { r.lm.fireLocations({kBerlin}); },
         .value = kBerlin,
         .queue = "main",
         .monitoring = true,
         .fileType = "system",
         .storedAfter = kBerlin,
         .startMonitoring = 1},
        {.name = "monitoring unavailable still waits for the time-out",
         .timeout = kTimeout,
         .available = false,
         .error = 14276,
         .queue = "main"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Sandbox sandbox;
        // The locator takes ownership of the fake, and `lm` stays usable for as long as the
        // locator lives.
        auto owned = std::make_unique<FakeLocationManager>(row.status, row.available, row.current);
        FakeLocationManager& lm = *owned;
        ::QVLocator locator(std::move(owned));
        // Stored before the update is asked for: a user position answers it immediately, so
        // monitoring is not even started.
        if (row.storedUser) {
            ASSERT_TRUE(locator.setManualLocation(kStoredUser, nullptr));
        }
        twk::test::EventCapture capture;
        Answers answers;
        Answers second;
        Run run{lm, locator, answers, second};

        if (row.offMainThread) {
            // The joined thread has made its call, but the update only becomes pending on the main
            // queue. Without the pump the script's fix could come first, be stored with nothing
            // pending, and leave the update waiting.
            std::thread([&] { locator.updateLocationWithTimeout(row.timeout, answers.callback()); }).join();
            ASSERT_TRUE(dispatch::pumpMainUntil([&] { return locator.hasPendingUpdate(); }, kWait));
        } else {
            locator.updateLocationWithTimeout(row.timeout, answers.callback());
        }
        // Scripts contain fatal assertions, but these return from the script alone, so the checks
        // below run in any case.
        if (row.script) row.script(run);
        ASSERT_TRUE(answers.waitFor(1));
        // Past a short time-out: no second answer, the timer is gone.
        if (row.timeout == kTimeout) pumpFor(kTimeout * 2);
        // Exactly one answer: an update that was ended by an event must not be answered again by
        // its timer.
        ASSERT_EQ(answers.count(), 1u);
        const Answer answer = answers.all().front();
        // When fixes arrive as a batch, as in {kParis, kBerlin}, the last one is both the answer
        // and what is stored.
        EXPECT_EQ(answer.location, row.value);
        // A service that cannot monitor does not fail the update early. It gives 14276 after the
        // time-out, not the 14273 that startMonitoringRetErr reports.
        EXPECT_EQ(codeOf(answer.error), row.error);
        if (answer.error) {
            EXPECT_EQ(answer.error->domain, "com.dovrekzo.Quarvel.QVLocator");
        }
        // Requests settled at once (stored position, current fix, refusal) are answered on
        // locator_q; those ended later by a fix, a denial or the timer are answered on the main
        // queue.
        EXPECT_EQ(answer.queue, row.queue);
        EXPECT_FALSE(locator.hasPendingUpdate());
        // Monitoring goes on after the answer, even after a time-out or a denial. It stays off
        // only where it never started.
        EXPECT_EQ(locator.monitoring(), row.monitoring);
        EXPECT_EQ(sandbox.fileType(), row.fileType);
        EXPECT_EQ(locator.locationRetDate(nullptr, nullptr), row.storedAfter);
        EXPECT_EQ(lm.calls().startMonitoring, row.startMonitoring);
        // The service may be called on the main thread only, also when the update was asked for
        // from another thread.
        EXPECT_EQ(lm.calls().offMain, 0);
        if (row.name.starts_with("failure")) {
            // Two failures were fired, but only the one with code 1 is logged.
            EXPECT_EQ(countEvents(capture, kLevelError, "Location manager failed with"), 1);
        }
    }
}

TEST(QVLocator, FixWithNothingPendingIsOnlyStored) {
    Sandbox sandbox;
    auto owned = std::make_unique<FakeLocationManager>(platform::kLocationAuthorizationAuthorized, true);
    FakeLocationManager& lm = *owned;
    ::QVLocator locator(std::move(owned));
    int posted = 0;
    // The token keeps the observer registered until the test ends. Passing &locator limits it to
    // this locator's notifications.
    platform::Token token = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(kQVLocatorLocationUpdatedNotification), &locator, nullptr, [&](const auto&) { ++posted; });

    lm.fireLocations({kParis});
    // A fix is handled later on the main queue, so the queue has to run before the store can be
    // checked.
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return posted == 1; }, kWait));
    std::string type;
    platform::Date date;
    EXPECT_EQ(locator.storedLocationRetDate(&date, &type, nullptr), kParis);
    EXPECT_EQ(type, "system");
    // A fix that arrives unasked is kept, but it starts neither monitoring nor continuous updates.
    EXPECT_FALSE(locator.monitoring());
    EXPECT_EQ(lm.calls().startMonitoring, 0);
    EXPECT_EQ(lm.calls().startUpdating, 0);
}

TEST(QVLocator, AuthorizationAfterRequestStartsContinuousUpdates) {
    Sandbox sandbox;
    // The fake already has a current fix, yet it must not be used while the permission is
    // undecided.
    auto owned =
        std::make_unique<FakeLocationManager>(platform::kLocationAuthorizationNotDetermined, true, kBerlin);
    FakeLocationManager& lm = *owned;
    ::QVLocator locator(std::move(owned));
    std::vector<int32_t> announced;
    // Reads the property inside the callback, which shows that the new value is in place when
    // observers are told.
    platform::Token token = locator.addObserver("authorizationStatus", 0, "", [&](const platform::KeyValueChange&) {
        announced.push_back(locator.authorizationStatus());
    });

    ErrorPtr error;
    // An undecided permission counts as success: monitoring starts, and the continuous updates
    // wait for the decision.
    ASSERT_TRUE(locator.startMonitoringRetErr(&error));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(lm.calls().startMonitoring, 1);
    EXPECT_EQ(lm.calls().startUpdating, 0);
    // Nothing is stored yet although the fake could supply kBerlin.
    EXPECT_FALSE(sandbox.fileType());

    lm.fireAuthorization(platform::kLocationAuthorizationAuthorized);
    // The authorization is handled on the main queue. It then starts the updates that were held
    // back and brings the current fix into the store.
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return lm.calls().startUpdating == 1; }, kWait));
    EXPECT_EQ(lm.calls().desiredAccuracy, 1000.0);
    EXPECT_EQ(locator.authorizationStatus(), platform::kLocationAuthorizationAuthorized);
    EXPECT_EQ(announced, std::vector<int32_t>{platform::kLocationAuthorizationAuthorized});
    EXPECT_EQ(sandbox.fileType(), "system");
    EXPECT_EQ(locator.locationRetDate(nullptr, nullptr), kBerlin);

    // The flag is cleared: a second authorization starts nothing more.
    lm.fireAuthorization(platform::kLocationAuthorizationAuthorized);
    // Observers are told again even though the status is the same. Waiting for that second call
    // makes sure the event was handled before startUpdating is checked.
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return announced.size() == 2; }, kWait));
    EXPECT_EQ(lm.calls().startUpdating, 1);
}

// Only the authorised and the undecided status let monitoring start, and only when the service is
// available.
TEST(QVLocator, StartMonitoringByStatus) {
    struct Row {
        int32_t status;
        bool available;
        bool ok;
        int64_t error;
        // Number of "Unexpected _authorizationStatus" lines. When-in-use is the one status here
        // that is logged as well as refused.
        int errorLines;
    };
    const Row rows[] = {
        {platform::kLocationAuthorizationAuthorized, false, false, 14273, 0},
        {platform::kLocationAuthorizationRestricted, true, false, 14271, 0},
        {platform::kLocationAuthorizationDenied, true, false, 14271, 0},
        {platform::kLocationAuthorizationAuthorizedWhenInUse, true, false, 14272, 1},
        {platform::kLocationAuthorizationNotDetermined, true, true, 0, 0},
        {platform::kLocationAuthorizationAuthorized, true, true, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "status " << row.status << " available " << row.available);
        Sandbox sandbox;
        auto owned = std::make_unique<FakeLocationManager>(row.status, row.available);
        FakeLocationManager& lm = *owned;
        ::QVLocator locator(std::move(owned));
        twk::test::EventCapture capture;
        ErrorPtr error;
        EXPECT_EQ(locator.startMonitoringRetErr(&error), row.ok);
        EXPECT_EQ(codeOf(error), row.error);
        // A refused start must not reach the service at all.
        EXPECT_EQ(lm.calls().startMonitoring, row.ok ? 1 : 0);
        EXPECT_EQ(countEvents(capture, kLevelError, fmt::format("Unexpected _authorizationStatus:{}", row.status)),
                  row.errorLines);
    }
}

TEST(QVLocator, StopMonitoringAnnouncesAndWorksFromAnyThread) {
    Sandbox sandbox;
    auto owned = std::make_unique<FakeLocationManager>(platform::kLocationAuthorizationAuthorized, true, kParis);
    FakeLocationManager& lm = *owned;
    ::QVLocator locator(std::move(owned));
    std::vector<std::pair<bool, bool>> changes;  // (prior, monitoring)
    // With the Prior option the observer runs twice per change, once before and once after it.
    platform::Token token = locator.addObserver("monitoring", platform::kvo::Prior, "",
                                                [&](const platform::KeyValueChange& c) {
                                                    changes.emplace_back(c.isPrior, locator.monitoring());
                                                });
    Answers answers;
    // The fake has a current fix, so this is answered at once and leaves monitoring switched on.
    locator.updateLocationWithTimeout(kTimeout, answers.callback());
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_TRUE(locator.monitoring());

    std::thread([&] { locator.stopMonitoring(); }).join();
    // The call from the other thread is passed on to the main queue, so monitoring ends only once
    // the queue has run.
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return lm.calls().stopMonitoring == 1; }, kWait));
    EXPECT_FALSE(locator.monitoring());
    // Starting gives (prior, false) and (after, true); stopping gives (prior, true) and (after,
    // false).
    const std::vector<std::pair<bool, bool>> expected{{true, false}, {false, true}, {true, true}, {false, false}};
    EXPECT_EQ(changes, expected);
    EXPECT_EQ(lm.calls().offMain, 0);
}

TEST(QVLocator, WithoutBackend) {
    Sandbox sandbox;
    ::QVLocator locator(std::make_unique<platform::NullLocationManager>());
    EXPECT_EQ(locator.authorizationStatus(), platform::kLocationAuthorizationRestricted);
    ErrorPtr error;
    EXPECT_FALSE(locator.startMonitoringRetErr(&error));
    // The status is Restricted, which alone would give 14271. Getting 14273 shows that
    // availability decides first.
    EXPECT_EQ(codeOf(error), 14273);

    Answers answers;
    locator.updateLocationWithTimeout(kTimeout, answers.callback());
    ASSERT_TRUE(answers.waitFor(1));
    // The update still waits for its full time-out, although no fix can ever come.
    EXPECT_EQ(codeOf(answers.all().front().error), 14276);
    EXPECT_FALSE(locator.monitoring());

    // The manual position works, and is then the answer.
    ASSERT_TRUE(locator.setManualLocation(kBerlin, &error));
    locator.updateLocationWithTimeout(kTimeout, answers.callback());
    // The first answer is still in the list, so the new one is number 2.
    ASSERT_TRUE(answers.waitFor(2));
    EXPECT_EQ(answers.all().back().location, kBerlin);
    EXPECT_EQ(answers.all().back().queue, "locator_q");
}

// Each corrupt form is refused with its error and moved aside holding the old bytes.
TEST(QVLocator, CorruptStoreFiles) {
    const Value good = kParis.toValue();
    // Works on a copy, so `good` stays intact and each row differs from a valid archive in one
    // respect.
    auto with = [&](const char* key, Value value) {
        Value v = good;
        v[key] = std::move(value);
        return v;
    };
    auto without = [&](const char* key) {
        Value v = good;
        v.erase(key);
        return v;
    };
    auto base64 = [](std::string_view text) {
        return platform::base64Encode(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    };
    struct Row {
        std::string name;
        std::string content;
        std::string domain;
        int64_t code;
    };
    // The outer record around a "loc" of any kind. Its date and type are valid, so only "loc" can
    // be the reason for refusal.
    auto record = [](Value loc) { return Value{{"loc", std::move(loc)}, {"date", 1}, {"type", "user"}}.dump(2); };
    // The full nesting of a real store file: JSON text, Base64, outer record.
    auto archived = [&](const Value& v) { return record(base64(v.dump())); };
    const std::string kDomain = "com.dovrekzo.Quarvel.QVLocator";
    // The code tells which layer failed. Text that is not JSON gives the parser's own domain and
    // code, a top level that is not an object gives 14272, and any fault in "loc" gives 14274. The
    // 1e400 row is written as raw text because the number is beyond the range of a double.
    const std::vector<Row> rows = {
        {"JSON array", "[1, 2]", kDomain, 14272},
        {"not JSON", "{\"loc\": ", "NSCocoaErrorDomain", 3840},
        {"loc not Base64", record("***"), kDomain, 14274},
        {"loc missing", Value{{"date", 1}, {"type", "user"}}.dump(), kDomain, 14274},
        {"Base64 of non-JSON", record(base64("not json")), kDomain, 14274},
        {"no lat", archived(without("lat")), kDomain, 14274},
        {"extra key", archived(with("course", 90)), kDomain, 14274},
        {"latitude 91", archived(with("lat", 91)), kDomain, 14274},
        {"longitude -180.5", archived(with("lon", -180.5)), kDomain, 14274},
        {"longitude text", archived(with("lon", "x")), kDomain, 14274},
        {"latitude 1e400", record(base64(R"({"alt":34,"hacc":65,"lat":1e400,"lon":2,"ts":1,"vacc":10})")), kDomain, 14274},
        {"timestamp null", archived(with("ts", nullptr)), kDomain, 14274},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Sandbox sandbox;
        ::QVLocator locator(std::make_unique<platform::NullLocationManager>());
        twk::test::put(sandbox.file(), row.content);
        twk::test::EventCapture capture;
        // Marker values for the out-parameters: a failed read must leave both of them as they
        // were.
        platform::Date date = platform::dateWithTimeIntervalSinceReferenceDate(42);
        std::string type = "unchanged";
        ErrorPtr error;
        EXPECT_FALSE(locator.storedLocationRetDate(&date, &type, &error));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, row.domain);
        EXPECT_EQ(error->code, row.code);
        EXPECT_EQ(type, "unchanged");
        EXPECT_EQ(date, platform::dateWithTimeIntervalSinceReferenceDate(42));
        // The text has to match the logged message letter for letter.
        EXPECT_EQ(countEvents(capture, kLevelError, "Corrputed location file. Deleting."), 1);
        EXPECT_FALSE(std::filesystem::exists(sandbox.file()));
        auto copies = sandbox.corruptCopies();
        ASSERT_EQ(copies.size(), 1u);
        // The old file is moved aside unchanged, so its bytes can still be examined.
        EXPECT_EQ(twk::test::slurp(copies.front()), row.content);
        // From the locator's side the file is gone.
        EXPECT_FALSE(locator.locationRetDate(nullptr, &error));
        // The first read removed the file from its place, so the next one reports 14277 for
        // nothing stored and not the corruption again.
        EXPECT_EQ(codeOf(error), 14277);
    }
}

TEST(QVLocator, StoreReadsAndWrites) {
    Sandbox sandbox;
    ::QVLocator locator(std::make_unique<platform::NullLocationManager>());
    ErrorPtr error;

    // No file.
    EXPECT_FALSE(locator.locationRetDate(nullptr, &error));
    EXPECT_EQ(codeOf(error), 14277);

    // A missing date reads as the reference date; the type as stored.
    sandbox.writeRecord(kParis.toValue(), "system", std::nullopt);
    platform::Date date;
    std::string type;
    EXPECT_EQ(locator.storedLocationRetDate(&date, &type, &error), kParis);
    EXPECT_EQ(error, nullptr);
    // With no "date" key the record still reads without an error, and the date is the reference
    // date itself, 0 seconds.
    EXPECT_EQ(date, platform::dateWithTimeIntervalSinceReferenceDate(0));
    EXPECT_EQ(type, "system");

    // A manual position round-trips with the time it was stored, as "user", in a 0600 file.
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(locator.setManualLocation(kBerlin, &error)) << error;
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(locator.storedLocationRetDate(&date, &type, &error), kBerlin);
    EXPECT_EQ(type, "user");
    // The allowance of one millisecond on each side covers rounding when the time is stored as a
    // number and read back.
    EXPECT_GE(date, before - std::chrono::milliseconds(1));
    EXPECT_LE(date, after + std::chrono::milliseconds(1));
    // A position is personal, so the file is readable by its owner alone.
    EXPECT_EQ(twk::test::modeOf(sandbox.file()), 0600);
    ErrorPtr parseError;
    auto onDisk = platform::json::parse(twk::test::slurp(sandbox.file()), &parseError);
    ASSERT_TRUE(onDisk);
    // The record has just "loc", "date" and "type"; a further key would show up here.
    EXPECT_EQ(onDisk->size(), 3u);
    EXPECT_TRUE(twk::test::slurp(sandbox.file()).find("\n  \"") != std::string::npos);  // pretty-printed

    // A position the archive cannot hold is refused before anything is written.
    Location bad = kParis;
    // One degree past the valid range, the same limit the reader applies to stored files.
    bad.latitude = 91;
    EXPECT_FALSE(locator.setManualLocation(bad, &error));
    ASSERT_NE(error, nullptr);
    // The earlier position is still there, so the refused one did not touch the file.
    EXPECT_EQ(locator.locationRetDate(nullptr, nullptr), kBerlin);
}

TEST(QVLocator, NotificationsOfWritesAndClears) {
    Sandbox sandbox;
    ::QVLocator locator(std::make_unique<platform::NullLocationManager>());
    int posted = 0;
    platform::Token token = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(kQVLocatorLocationUpdatedNotification), &locator, nullptr, [&](const auto&) { ++posted; });
    ErrorPtr error;

    // Clearing without a file: the POSIX error, no notification.
    EXPECT_FALSE(locator.setManualLocation(std::nullopt, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, "NSPOSIXErrorDomain");
    // Clearing deletes the file, and a missing file comes back as the system's own ENOENT.
    EXPECT_EQ(error->code, ENOENT);
    EXPECT_EQ(posted, 0);

    ASSERT_TRUE(locator.setManualLocation(kParis, &error));
    // Checked without pumping: a manual change posts before setManualLocation returns, unlike a
    // fix from the service.
    EXPECT_EQ(posted, 1);
    ASSERT_TRUE(locator.setManualLocation(std::nullopt, &error));
    EXPECT_EQ(posted, 2);
    EXPECT_FALSE(std::filesystem::exists(sandbox.file()));

    // A write that fails still posts once (a folder stands where the file would go).
    std::filesystem::create_directory(sandbox.file());
    // A folder at the store's path cannot be replaced by a file, so the write fails with a POSIX
    // error.
    EXPECT_FALSE(locator.setManualLocation(kParis, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, "NSPOSIXErrorDomain");
    // The count runs through the whole test: one for the write, one for the clear and one for this
    // failed write. The failed clear at the start added none.
    EXPECT_EQ(posted, 3);
}

// A stored user position answers updates before any fix is sought, but it does not shield the
// store: a fix that arrives anyway overwrites it, and the type changes from "user" to "system".
TEST(QVLocator, NewFixReplacesUserPosition) {
    Sandbox sandbox;
    auto owned = std::make_unique<FakeLocationManager>(platform::kLocationAuthorizationAuthorized, true);
    FakeLocationManager& lm = *owned;
    ::QVLocator locator(std::move(owned));
    ASSERT_TRUE(locator.setManualLocation(kParis, nullptr));
    lm.fireLocations({kBerlin});
    // The type is the sign to wait for, since the file exists both before and after the fix is
    // handled.
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return sandbox.fileType() == "system"; }, kWait));
    EXPECT_EQ(locator.locationRetDate(nullptr, nullptr), kBerlin);
}
