/*
 * Exercises a key-value store that keeps its settings in a JSON file, with a layer of registered
 * fallbacks behind it. Most tests change values through one Defaults object and then check the
 * result twice: through the getters, and in the file itself, by parsing it directly or by opening
 * a second Defaults on the same path. Inode numbers show whether a write took place, and captured
 * standard error shows what was reported. An instance reads the file on first use and keeps what
 * it read until reload, so the order of writes, reads and reloads matters in these tests.
 */
#include "platform/defaults.hpp"

#include "test_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace {

using platform::Defaults;
using platform::Value;
using std::filesystem::path;


using twk::test::modeOf;
using twk::test::put;
using twk::test::slurp;

// Bypasses Defaults, so a test sees what is really on disk. Text that does not parse gives a null
// Value, which is why callers check is_object() before they rely on the content being empty or
// complete.
Value parsedFile(const path& p) {
    auto v = platform::json::parse(slurp(p), nullptr);
    return v ? *v : Value();
}

// Each test gets its own defaults file in a folder that does not exist yet.
class DefaultsTest : public testing::Test {
protected:
    // Members are initialised in the order they are declared, and each of the three is built from
    // the one before it, so this order must stay.
    twk::test::TempDir tmp_{"defaults"};
    const path root_ = tmp_.path();
    const path file_ = root_ / "Dovrek" / "com.dovrekzo.Test.json";
};

TEST_F(DefaultsTest, RegisteredFallbackAndRemovalBackToIt) {
    Defaults d(file_);
    EXPECT_TRUE(d.objectForKey("port").is_null());
    d.registerDefaults({{"port", 5002}, {"mode", "direct"}});
    d.registerDefaults({{"mode", "proxy"}});  // merges, later wins
    EXPECT_EQ(d.integerForKey("port"), 5002);
    EXPECT_EQ(d.stringForKey("mode"), "proxy");

    // The stored 7000 hides the registered 5002. Removing the key uncovers the registered value
    // again instead of leaving the key absent.
    d.setInteger("port", 7000);
    EXPECT_EQ(d.integerForKey("port"), 7000);
    d.removeObjectForKey("port");
    EXPECT_EQ(d.integerForKey("port"), 5002);
    d.setObject("mode", Value());  // null removes as well
    EXPECT_EQ(d.stringForKey("mode"), "proxy");

    // The registration layer is never written.
    Value stored = parsedFile(file_);
    // An empty object is expected, not a missing or unreadable file: both keys were stored and
    // removed again, and neither 5002 nor "proxy" may have leaked in from the fallbacks.
    ASSERT_TRUE(stored.is_object());
    EXPECT_TRUE(stored.empty()) << stored.dump();
}

TEST_F(DefaultsTest, GettersConvertAsThePlatformDoes) {
    struct Case {
        const char* name;
        Value value;  // null: absent
        bool b;
        int64_t i;
        double d;
        std::optional<std::string> s;
        bool isArray;
        bool isDictionary;
    };
    // The getters convert independently of each other. Doubles lose their fraction toward zero
    // (-1.9 gives -1), yet 0.25 is still true as a bool although its integer is 0. Strings are
    // read for a leading number, so " 42x" gives 42, while "YES" is true but counts as 0. Booleans
    // read as strings give "1" and "0". Arrays and dictionaries give false, 0 and no string.
    const std::vector<Case> cases = {
        {"true", true, true, 1, 1.0, "1", false, false},
        {"false", false, false, 0, 0.0, "0", false, false},
        {"integer", 5002, true, 5002, 5002.0, "5002", false, false},
        {"zero", 0, false, 0, 0.0, "0", false, false},
        {"negative integer", -12, true, -12, -12.0, "-12", false, false},
        {"double", 2.75, true, 2, 2.75, "2.75", false, false},
        {"negative double", -1.9, true, -1, -1.9, "-1.9", false, false},
        {"small double", 0.25, true, 0, 0.25, "0.25", false, false},
        {"string \"8080\"", "8080", true, 8080, 8080.0, "8080", false, false},
        {"string \"0\"", "0", false, 0, 0.0, "0", false, false},
        {"string \"YES\"", "YES", true, 0, 0.0, "YES", false, false},
        {"string \"false\"", "false", false, 0, 0.0, "false", false, false},
        {"string \" 42x\"", " 42x", true, 42, 42.0, " 42x", false, false},
        {"string \"abc\"", "abc", false, 0, 0.0, "abc", false, false},
        {"array", Value::array({1, 2}), false, 0, 0.0, std::nullopt, true, false},
        {"dictionary", Value{{"a", 1}}, false, 0, 0.0, std::nullopt, false, true},
        {"absent", Value(), false, 0, 0.0, std::nullopt, false, false},
    };
    Defaults writer(file_);
    // The "absent" row passes a null Value, which removes the key, so nothing is stored for it.
    for (const auto& c : cases) writer.setObject(c.name, c.value);
    Defaults reader(file_);  // the same through the file
    // The writer answers from what it was given, the reader from what survived being written and
    // parsed. A type lost in the file would fail in the reader rows alone.
    for (Defaults* d : {&writer, &reader}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (d == &writer ? " (writer)" : " (reader)"));
            EXPECT_EQ(d->objectForKey(c.name), c.value);
            EXPECT_EQ(d->boolForKey(c.name), c.b);
            EXPECT_EQ(d->integerForKey(c.name), c.i);
            EXPECT_DOUBLE_EQ(d->doubleForKey(c.name), c.d);
            EXPECT_EQ(d->stringForKey(c.name), c.s);
            EXPECT_EQ(d->arrayForKey(c.name).has_value(), c.isArray);
            EXPECT_EQ(d->dictionaryForKey(c.name).has_value(), c.isDictionary);
            // Guarded, because dereferencing an empty optional is undefined.
            if (c.isArray) {
                EXPECT_EQ(*d->arrayForKey(c.name), c.value);
            }
            if (c.isDictionary) {
                EXPECT_EQ(*d->dictionaryForKey(c.name), c.value);
            }
        }
    }
}

TEST_F(DefaultsTest, TypedSettersStoreTheirType) {
    Defaults d(file_);
    d.setBool("b", true);
    d.setInteger("i", -5);
    d.setDouble("d", 0.5);
    d.setString("s", "text");
    Value stored = parsedFile(file_);
    EXPECT_EQ(stored, (Value{{"b", true}, {"i", -5}, {"d", 0.5}, {"s", "text"}}));
}

TEST_F(DefaultsTest, WritesThroughToTheFile) {
    Defaults a(file_);
    a.setString("server", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // The fixture only names the path, so both the folder and the file were made by the setter,
    // and their modes are the ones it chose.
    EXPECT_EQ(modeOf(file_), 0600u);
    EXPECT_EQ(modeOf(file_.parent_path()), 0700u);

    Defaults b(file_);
    EXPECT_EQ(b.stringForKey("server"), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

    // b holds what it read until told to read again.
    a.setInteger("count", 3);
    // b loaded the file when it answered for "server" above, before "count" was written, so it
    // still reports the key as absent.
    EXPECT_TRUE(b.objectForKey("count").is_null());
    b.reload();
    EXPECT_EQ(b.integerForKey("count"), 3);
    EXPECT_EQ(b.stringForKey("server"), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

TEST_F(DefaultsTest, ConcurrentSettersLeaveEveryKeyInTheFile) {
    Defaults d(file_);
    constexpr int kThreads = 8;
    constexpr int kKeysEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are still
        // running; d is shared by reference on purpose.
        threads.emplace_back([&d, t] {
            for (int k = 0; k < kKeysEach; ++k) {
                // k stays below 100, so no two keys share a value: thread 3 with key 7 stores 307.
                // A value filed under the wrong key would show.
                d.setInteger("t" + std::to_string(t) + "-k" + std::to_string(k), t * 100 + k);
            }
        });
    }
    for (auto& th : threads) th.join();

    Value stored = parsedFile(file_);
    ASSERT_TRUE(stored.is_object());
    // 8 threads with 25 keys make 200. If two setters wrote the file from different snapshots, the
    // later write would drop the other's key and the count would fall short.
    EXPECT_EQ(stored.size(), static_cast<size_t>(kThreads * kKeysEach));
    Defaults fresh(file_);
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kKeysEach; ++k) {
            std::string key = "t" + std::to_string(t) + "-k" + std::to_string(k);
            EXPECT_EQ(platform::json::asInt(stored, key), t * 100 + k) << key;
            EXPECT_EQ(fresh.integerForKey(key), t * 100 + k) << key;
        }
    }
    // Nothing but the file itself is left in its folder.
    size_t entries = 0;
    // A temporary file left behind by a write would be counted here too.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file_.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

// The file is replaced (a new inode) exactly when its text changes; an absent file is still made.
TEST_F(DefaultsTest, OnlyAChangeRewritesTheFile) {
    // Gives 0 when the file does not exist, which lets the first check tell "made" from "absent".
    auto inode = [this] {
        struct stat st {};
        return ::stat(file_.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    Defaults d(file_);
    // The removal changes no value, yet the file has to appear, as later steps compare against an
    // existing inode.
    d.removeObjectForKey("absent");  // no file yet: made
    ASSERT_NE(inode(), 0u);
    d.setInteger("count", 3);
    d.setObject("list", Value::array({1, "two"}));

    struct Step {
        const char* what;
        std::function<void()> change;
        bool rewrites;
    };
    // The steps build on each other and cannot be reordered. "count" goes 3, 3.0, 4, then 5;
    // "list" lasts until its removal; "pair" is added by one batch and removed by the last. The
    // step from 3 to 3.0 counts as a change although the numbers are equal, because the stored
    // text differs.
    const std::vector<Step> steps{
        {"same integer", [&] { d.setInteger("count", 3); }, false},
        {"same array", [&] { d.setObject("list", Value::array({1, "two"})); }, false},
        {"absent key removed", [&] { d.removeObjectForKey("absent"); }, false},
        {"a double where an equal integer was", [&] { d.setDouble("count", 3.0); }, true},
        {"other value", [&] { d.setInteger("count", 4); }, true},
        {"several unchanged at once", [&] { d.setObjects({{"count", Value(4)}, {"absent", Value()}}); }, false},
        {"no change at all", [&] { d.setObjects({}); }, false},
        {"several at once, one changed",
         [&] { d.setObjects({{"count", Value(4)}, {"pair", Value::array({1, 2})}}); }, true},
        {"present key removed", [&] { d.removeObjectForKey("list"); }, true},
        {"several removed in one write", [&] { d.setObjects({{"pair", Value()}, {"count", Value(5)}}); }, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Taken anew for each step: a file system may reuse the inode number of a file replaced
        // earlier, so comparing with an older one could mislead.
        const ino_t before = inode();
        step.change();
        EXPECT_EQ(inode() != before, step.rewrites);
    }
    EXPECT_EQ(slurp(file_).find("list"), std::string::npos);
    EXPECT_EQ(slurp(file_).find("pair"), std::string::npos);
    Defaults fresh(file_);
    EXPECT_EQ(fresh.integerForKey("count"), 5);
}

TEST_F(DefaultsTest, FileThatIsNotAnObjectIsMovedAside) {
    // Covers valid JSON of the wrong kind (array, string), malformed text, a truncated object and
    // an empty file.
    const std::vector<std::string> contents = {"[1,2]", "garbage {", "\"text\"", "", "{\"unterminated\": "};
    for (const auto& content : contents) {
        SCOPED_TRACE(testing::Message() << "content: " << content);
        // Clears the file moved aside in the previous round, so that exactly one is found below.
        std::filesystem::remove_all(file_.parent_path());
        std::filesystem::create_directories(file_.parent_path());
        put(file_, content);

        Defaults d(file_);
        // The capture spans two reads. Together with the single newline expected below, it shows
        // that the second read does not report the file again.
        testing::internal::CaptureStderr();
        Value first = d.objectForKey("anything");  // first use reads the file
        Value second = d.objectForKey("other");
        std::string console = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(first.is_null());
        EXPECT_TRUE(second.is_null());

        std::vector<path> aside;
        for (const auto& e : std::filesystem::directory_iterator(file_.parent_path())) {
            if (e.path().filename().string().find(".corrupt-") != std::string::npos) aside.push_back(e.path());
        }
        ASSERT_EQ(aside.size(), 1u);
        // rfind with position 0 can match only at the very start, so a result of 0 means the name
        // begins with the original path.
        EXPECT_EQ(aside[0].string().rfind(file_.string() + ".corrupt-", 0), 0u) << aside[0];
        EXPECT_EQ(slurp(aside[0]), content);
        EXPECT_FALSE(std::filesystem::exists(file_));

        // One console line, naming the new path.
        ASSERT_FALSE(console.empty());
        EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
        EXPECT_NE(console.find(aside[0].string()), std::string::npos) << console;

        // The domain starts empty; the next change writes a fresh file and leaves the old one alone.
        d.setString("after", "x");
        EXPECT_EQ(parsedFile(file_), (Value{{"after", "x"}}));
        EXPECT_EQ(slurp(aside[0]), content);
    }
}

TEST_F(DefaultsTest, ReloadMovesAsideACorruptFile) {
    Defaults d(file_);
    d.setString("kept", "yes");
    // Replaces the file behind the instance's back; d still holds "kept" in memory until reload.
    put(file_, "[1,2]");
    testing::internal::CaptureStderr();
    d.reload();
    std::string console = testing::internal::GetCapturedStderr();
    // The values held in memory go as well: reload does not fall back to what was known before the
    // file was damaged.
    EXPECT_TRUE(d.objectForKey("kept").is_null());
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
    EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(DefaultsTest, ObserversRunOnTheSettingThreadAfterTheWrite) {
    Defaults d(file_);
    d.registerDefaults({{"mode", "direct"}});
    // What one callback saw, copied while it ran. The checks come later on the main thread, since
    // by then the file and the value have moved on.
    struct Seen {
        std::thread::id thread;
        Value oldValue, newValue;
        Value inFile;
        std::string readBack;
    };
    std::vector<Seen> seen;
    std::vector<std::string> otherKey;
    // The token keeps the observer registered; resetting it below ends the calls.
    platform::Token token = d.addObserver("mode", platform::kvo::New | platform::kvo::Old, "kTestCxt",
                                          [&](const platform::KeyValueChange& change) {
                                              EXPECT_EQ(change.context, "kTestCxt");
                                              Seen s;
                                              s.thread = std::this_thread::get_id();
                                              // The pointer form of any_cast gives null on another
                                              // type instead of throwing, so a wrong type leaves a
                                              // null Value and fails the comparison later.
                                              if (auto* v = std::any_cast<Value>(&change.oldValue)) s.oldValue = *v;
                                              if (auto* v = std::any_cast<Value>(&change.newValue)) s.newValue = *v;
                                              // Falls back to null when the key is not in the
                                              // file, as after the removal.
                                              s.inFile = parsedFile(file_).value("mode", Value());
                                              // Called outside the instance's lock: reading back does not block.
                                              s.readBack = d.stringForKey("mode").value_or("");
                                              seen.push_back(std::move(s));
                                          });
    platform::Token other = d.addObserver("port", platform::kvo::New, "kTestCxt",
                                          [&](const platform::KeyValueChange&) { otherKey.push_back("port"); });

    std::thread::id setter;
    // A thread of its own makes the setter's id differ from the main thread's, so a callback run
    // elsewhere would be noticed. The join must come before seen is read, as it is filled without
    // a lock.
    std::thread t([&] {
        setter = std::this_thread::get_id();
        d.setString("mode", "proxy");
        d.removeObjectForKey("mode");
    });
    t.join();

    // Two changes, two calls. The set goes from "direct" to "proxy" with "proxy" already in the
    // file; the removal goes from "proxy" back to "direct" with the key already gone from the
    // file.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].thread, setter);
    EXPECT_EQ(seen[0].oldValue, "direct");
    EXPECT_EQ(seen[0].newValue, "proxy");
    EXPECT_EQ(seen[0].inFile, "proxy");
    EXPECT_EQ(seen[0].readBack, "proxy");
    EXPECT_EQ(seen[1].thread, setter);
    EXPECT_EQ(seen[1].oldValue, "proxy");
    EXPECT_EQ(seen[1].newValue, "direct");  // back to the registered value
    EXPECT_TRUE(seen[1].inFile.is_null());
    EXPECT_TRUE(otherKey.empty());

    // Several keys in one write: each key's observers, each seeing the file with every change.
    d.setObjects({{"mode", Value("socks")}, {"port", Value(1080)}});
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].oldValue, "direct");
    EXPECT_EQ(seen[2].newValue, "socks");
    EXPECT_EQ(seen[2].inFile, "socks");
    EXPECT_EQ(otherKey.size(), 1u);
    EXPECT_EQ(parsedFile(file_).value("port", Value()), 1080);

    token.reset();
    d.setString("mode", "vpn");
    // The value did change here, so an unchanged count means that the observer is gone.
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(DefaultsTest, SharedInstances) {
    Defaults& a = Defaults::forFile(file_);
    // The extra "." names the same file, so the paths must be normalised before the lookup. Two
    // instances on one file would each write their own view over the other's.
    Defaults& b = Defaults::forFile(root_ / "Dovrek" / "." / "com.dovrekzo.Test.json");
    EXPECT_EQ(&a, &b);
    EXPECT_NE(&a, &Defaults::forFile(root_ / "other.json"));

    // The standard instance is the test program's own file under the private root.
    Defaults& standard = Defaults::standard();
    EXPECT_EQ(standard.file(), platform::paths::userDefaultsFile(platform::mainBundleIdentifier()));
    EXPECT_EQ(standard.file().filename(), "com.dovrekzo.Tarnwick.tests.json");
    EXPECT_EQ(&standard, &Defaults::forFile(standard.file()));

    // A copy, needed to put the standard file back: the choice outlives this test, and others in
    // the program would otherwise use a file in a deleted folder.
    const path original = standard.file();
    Defaults::setStandardFile(file_);
    EXPECT_EQ(&Defaults::standard(), &a);
    Defaults::setStandardFile(original);
    // Getting the same address back shows that switching files does not destroy or rebuild the
    // earlier instance.
    EXPECT_EQ(&Defaults::standard(), &standard);
}

}  // namespace
