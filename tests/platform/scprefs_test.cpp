/*
 * Exercises the network preferences store on temporary files, from seeding and corruption handling
 * to handles that load, lock, commit and apply. A handle reads the tree into memory at first use,
 * edits stay there until commitChanges writes them, and applyChanges passes the committed tree to
 * an applier. Handles coordinate through a lock file beside the store, and a handle whose loaded
 * tree was overtaken by another commit is refused with Stale until it synchronizes. Some tests
 * replace the file writer to count or break writes, and the fixture puts the real one back.
 */
#include "platform/scprefs/Applier.h"
#include "platform/scprefs/Preferences.h"
#include "platform/scprefs/Seed.h"

#include "netprefs/NetPrefsBuilder.h"
#include "test_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/durations.hpp"

namespace {

namespace sc = platform::scprefs;
using platform::Value;
using std::filesystem::path;
using twk::test::NetPrefsBuilder;
using twk::test::slurp;

std::set<std::string> entries(const path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

Value parseFile(const path& p) {
    auto v = platform::json::parse(slurp(p), nullptr);
    return v ? *v : Value();
}

// A child process that takes the flock on a lock file and keeps it until told to let go.
class LockHolder {
public:
    // Returns only after the child has reported on its lock, so a test can rely on the lock being
    // held from the next statement on. Two pipes carry one byte each: the child sends L or E up,
    // and the parent sends a byte down to end the hold.
    explicit LockHolder(const path& lockFile) {
        int toChild[2];
        int toParent[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(toParent, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        // Built before the fork: the child then makes system calls only, and does not need a heap
        // lock that another thread may have held when the process was copied.
        std::string file = lockFile.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'L' : 'E';
            if (::write(toParent[1], &ok, 1) != 1) ::_exit(2);
            char c;
            // Blocks until release() writes its byte; end of file, when the parent is gone,
            // returns 0 and ends the child as well. Leaving through _exit drops the lock and skips
            // the exit handlers copied from the test process.
            if (::read(toChild[0], &c, 1) < 0) ::_exit(3);
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        release_ = toChild[1];
        char c = 0;
        EXPECT_EQ(::read(toParent[0], &c, 1), 1);
        EXPECT_EQ(c, 'L');
        ::close(toParent[0]);
    }
    // Tells the child to exit, which drops its flock.
    void release() {
        // Setting release_ to -1 makes a second call do nothing, which the destructor counts on
        // when a test has already let go.
        if (release_ >= 0) {
            char c = 'x';
            EXPECT_EQ(::write(release_, &c, 1), 1);
            ::close(release_);
            release_ = -1;
        }
    }
    ~LockHolder() {
        // Release comes first, since waitpid would otherwise wait forever for a child still
        // blocked in read.
        release();
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

// Starts each test with a store of one set and one service. Extra is a key outside that network
// data, which the tests are free to change.
class scprefsTest : public testing::Test {
protected:
    void SetUp() override {
        NetPrefsBuilder()
            .set("SET1", "Automatic", {"SVC1"})
            .currentSet("SET1")
            .service("SVC1", "eth0")
            .raw("Extra", {{"Kept", true}})
            .write(store_);
    }
    // The writer override is shared state outside the fixture, and tests install lambdas that
    // capture their locals by reference, so it must not outlive the test.
    void TearDown() override { sc::setFileWriter(nullptr); }

    // Status starts as Failed, so the Ok below has to come from create. It does not vouch for the
    // content: an unparsable file also opens, and fails on the first read.
    std::unique_ptr<sc::Preferences> open(std::shared_ptr<sc::Applier> applier = nullptr) {
        sc::Status status = sc::Status::Failed;
        auto prefs = sc::Preferences::create("test", store_, std::move(applier), &status);
        EXPECT_NE(prefs, nullptr);
        EXPECT_EQ(status, sc::Status::Ok);
        return prefs;
    }

    // Members are initialized in the order of declaration, so tmp_ has to stay ahead of the paths
    // built from it, and dir_ ahead of the others.
    twk::test::TempDir tmp_{"scprefs"};
    const path dir_ = tmp_.path();
    const path store_ = dir_ / "network-preferences.json";
    const path lockFile_ = dir_ / "network-preferences.json.lock";
};

TEST_F(scprefsTest, CreateOnMissingFileIsNullWithNoFile) {
    sc::Status status = sc::Status::Ok;
    EXPECT_EQ(sc::Preferences::create("test", dir_ / "absent.json", nullptr, &status), nullptr);
    EXPECT_EQ(status, sc::Status::NoFile);
    EXPECT_EQ(sc::Preferences::create("test", dir_, nullptr, &status), nullptr);
    EXPECT_EQ(status, sc::Status::AccessError);
}

TEST_F(scprefsTest, SeedsFromLinksLeavingOutLoopbackAndTunnels) {
    path sys = dir_ / "sys-class-net";
    for (const char* dev : {"wlan0", "lo", "tun0", "eth0"}) std::filesystem::create_directories(sys / dev);
    // Only wlan0 gets a wireless directory and only tun0 a tun_flags file; with neither, eth0 has
    // to come out as plain Ethernet.
    std::filesystem::create_directories(sys / "wlan0" / "wireless");
    twk::test::put(sys / "tun0" / "tun_flags", "0x1002\n");

    auto links = sc::linksFromSysfs(sys);
    // Two of the four devices remain, and they come back by name, eth0 before wlan0, although
    // wlan0 was created first.
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].device, "eth0");
    EXPECT_EQ(links[0].type, "Ethernet");
    EXPECT_EQ(links[1].device, "wlan0");
    EXPECT_EQ(links[1].type, "IEEE80211");

    path seeded = dir_ / "seeded" / "network-preferences.json";
    // The parent directory does not exist yet, so seeding has to create it too.
    ASSERT_EQ(sc::seedIfMissing(seeded, links), sc::SeedResult::Seeded);
    EXPECT_EQ(twk::test::modeOf(seeded), 0644u);
    Value tree = parseFile(seeded);

    // UUIDv5 over the fixed namespace: known answers, so IDs never drift between versions.
    const std::string setID = "7C9E73C7-A0BF-5A92-9A06-1669F02819EA";
    const std::string eth0 = "62299525-9C51-563C-8E80-81B70558F4C5";
    const std::string wlan0 = "F8A3A68D-65EC-584F-8F02-98B40DD0FCAD";
    EXPECT_EQ(sc::seededSetID(), setID);
    EXPECT_EQ(tree["CurrentSet"], "/Sets/" + setID);
    EXPECT_EQ(tree["Sets"][setID]["UserDefinedName"], "Automatic");
    EXPECT_EQ(tree["Sets"][setID]["Network"]["Global"]["IPv4"]["ServiceOrder"], Value::array({eth0, wlan0}));
    ASSERT_EQ(tree["NetworkServices"].size(), 2u);

    struct Expected {
        std::string id, device, type;
    };
    for (const Expected& e : std::vector<Expected>{{eth0, "eth0", "Ethernet"}, {wlan0, "wlan0", "IEEE80211"}}) {
        SCOPED_TRACE(e.device);
        const Value& s = tree["NetworkServices"][e.id];
        EXPECT_EQ(s["UserDefinedName"], e.device);
        EXPECT_EQ(s["Interface"], (Value{{"DeviceName", e.device}, {"Type", e.type}}));
        EXPECT_EQ(s["Proxies"], (Value{{"ExceptionsList", Value::array({"*.local", "169.254/16"})},
                                       {"HTTPEnable", 0},
                                       {"HTTPSEnable", 0},
                                       {"SOCKSEnable", 0}}));
        // Numbers compare equal across types, so the comparison above would also accept 0.0; this
        // pins the stored type to integer.
        EXPECT_TRUE(s["Proxies"]["HTTPEnable"].is_number_integer());
        EXPECT_EQ(s["DNS"], Value::object());
        EXPECT_EQ(s["IPv4"], (Value{{"ConfigMethod", "DHCP"}}));
        EXPECT_EQ(s["IPv6"], (Value{{"ConfigMethod", "Automatic"}}));
    }

    // Seeding again, even with other links, leaves the store as it is, and so it does a real store.
    const std::string before = slurp(seeded);
    EXPECT_EQ(sc::seedIfMissing(seeded, {{"eth9", "Ethernet"}}), sc::SeedResult::Exists);
    EXPECT_EQ(slurp(seeded), before);
    const std::string real = slurp(store_);
    EXPECT_EQ(sc::seedIfMissing(store_, links), sc::SeedResult::Exists);
    EXPECT_EQ(slurp(store_), real);
    EXPECT_EQ(entries(seeded.parent_path()), (std::set<std::string>{"network-preferences.json"}));
}

TEST_F(scprefsTest, ConcurrentSeedersNeverOverwriteEachOther) {
    // Each thread seeds its own device name, eth0 to eth7, so the content of the file shows which
    // thread won.
    path store = dir_ / "race" / "network-preferences.json";
    constexpr int kSeeders = 8;
    // Sized before the threads start, so each thread writes its own element with no lock; the
    // Failed default catches one that leaves no result.
    std::vector<sc::SeedResult> results(kSeeders, sc::SeedResult::Failed);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSeeders; ++i)
        threads.emplace_back([&, i] { results[i] = sc::seedIfMissing(store, {{"eth" + std::to_string(i), "Ethernet"}}); });
    for (auto& t : threads) t.join();

    int seeded = 0;
    int winner = -1;
    for (int i = 0; i < kSeeders; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(results[i], sc::SeedResult::Failed);
        if (results[i] == sc::SeedResult::Seeded) {
            ++seeded;
            winner = i;
        }
    }
    // Stops here unless there is one winner, because its index rebuilds the expected tree: thread
    // 3 winning means a tree for eth3 alone.
    ASSERT_EQ(seeded, 1);
    EXPECT_EQ(parseFile(store), sc::seededTree({{"eth" + std::to_string(winner), "Ethernet"}}));
    EXPECT_EQ(entries(store.parent_path()), (std::set<std::string>{"network-preferences.json"}));
}

// A store text is read as a tree only when it is a JSON object; a handle on a file of any other text
// has no keys and says Failed.
TEST_F(scprefsTest, OnlyAnObjectTextLoads) {
    struct Case {
        const char* name;
        std::string text;
        bool loads;
    };
    // One whole mark is accepted, and at the very start only: two of its three bytes, or a second
    // mark, make the text unreadable. Blanks are the four JSON ones, so a vertical tab is refused.
    const std::string bom = "\xEF\xBB\xBF";
    for (const Case& c : std::vector<Case>{{"object", R"({"Extra": 1})", true},
                                           {"blanks first", " \r\n\t{\"Extra\": 1}", true},
                                           {"byte order mark", bom + R"({"Extra": 1})", true},
                                           {"byte order mark and blanks", bom + "\n {\"Extra\": 1} \n", true},
                                           {"array", R"([{"Extra": 1}])", false},
                                           {"string", R"("Extra")", false},
                                           {"number", "1", false},
                                           {"empty", "", false},
                                           {"blanks only", " \n", false},
                                           {"cut object", R"({"Extra": )", false},
                                           {"trailing text", R"({"Extra": 1} x)", false},
                                           {"part of a byte order mark", "\xEF\xBB{\"Extra\": 1}", false},
                                           {"byte order mark twice", bom + bom + "{\"Extra\": 1}", false},
                                           {"other blank first", "\v{\"Extra\": 1}", false}}) {
        SCOPED_TRACE(c.name);
        const auto tree = sc::Preferences::parseStoreText(c.text);
        EXPECT_EQ(tree.has_value(), c.loads);
        if (tree) {
            EXPECT_EQ((*tree)["Extra"], 1);
        }

        twk::test::put(store_, c.text);
        auto prefs = open();
        ASSERT_NE(prefs, nullptr);
        const Value* extra = prefs->getValue("Extra");
        EXPECT_EQ(extra != nullptr, c.loads);
        // The handle reads the file at the getValue above, so that is where a bad text turns into
        // Failed.
        EXPECT_EQ(prefs->lastError(), c.loads ? sc::Status::Ok : sc::Status::Failed);
        if (extra != nullptr) {
            EXPECT_EQ(*extra, 1);
        }
    }
}

TEST_F(scprefsTest, CorruptStoreIsMovedAsideLoggedOnceAndReseeded) {
    struct Case {
        const char* name;
        std::string content;
    };
    for (const Case& c : std::vector<Case>{{"not json", "{\"CurrentSet\": "},
                                           {"array", "[1, 2]"},
                                           {"string", "\"Sets\""},
                                           {"empty", ""}}) {
        SCOPED_TRACE(c.name);
        twk::test::TempDir tmp("scprefs-corrupt");
        path store = tmp.path() / "network-preferences.json";
        twk::test::put(store, c.content);

        std::vector<std::pair<int32_t, std::string>> lines;
        auto log = [&](int32_t level, std::string_view text) { lines.emplace_back(level, std::string(text)); };
        auto moved = sc::moveAsideIfCorrupt(store, log);
        ASSERT_TRUE(moved.has_value());
        EXPECT_EQ(moved->parent_path(), tmp.path());
        EXPECT_EQ(moved->filename().string().rfind("network-preferences.json.corrupt-", 0), 0u);
        EXPECT_EQ(slurp(*moved), c.content);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, 8);
        EXPECT_EQ(lines[0].second, "Network preferences file corrupt, moved to " + moved->string());

        // The move has freed the path, so seeding creates a new store instead of reporting Exists.
        EXPECT_EQ(sc::seedIfMissing(store, {{"eth0", "Ethernet"}}), sc::SeedResult::Seeded);
        EXPECT_EQ(parseFile(store)["CurrentSet"], "/Sets/" + sc::seededSetID());
    }

    // A sound store is left alone and nothing is logged.
    int calls = 0;
    EXPECT_FALSE(sc::moveAsideIfCorrupt(store_, [&](int32_t, std::string_view) { ++calls; }).has_value());
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(std::filesystem::exists(store_));
}

TEST_F(scprefsTest, TwoHandlesInOneProcessExcludeEachOther) {
    auto a = open();
    auto b = open();
    // flock locks belong to an open file description, not to the process, so two handles that each
    // open the lock file shut each other out even here.
    ASSERT_TRUE(a->lock(false));
    EXPECT_FALSE(b->lock(false));
    EXPECT_EQ(b->lastError(), sc::Status::Busy);
    // The lock does not nest. Locking again fails with Failed, not Busy, and the first lock stays
    // in place, so one unlock is enough.
    EXPECT_FALSE(a->lock(false));
    EXPECT_EQ(a->lastError(), sc::Status::Failed);
    EXPECT_TRUE(a->isLocked());

    // A commit without the lock cannot take it either; the change stays for later.
    ASSERT_TRUE(b->setValue("Extra", "changed"));
    EXPECT_FALSE(b->commitChanges());
    EXPECT_EQ(b->lastError(), sc::Status::Busy);

    ASSERT_TRUE(a->unlock());
    EXPECT_FALSE(a->unlock());
    EXPECT_EQ(a->lastError(), sc::Status::NotLocked);
    ASSERT_TRUE(b->commitChanges());
    EXPECT_FALSE(b->isLocked());
    EXPECT_EQ(parseFile(store_)["Extra"], "changed");
    EXPECT_EQ(twk::test::modeOf(lockFile_), 0600u);
}

TEST_F(scprefsTest, LockHeldByAnotherProcess) {
    // Normal time for the first half, where the waiting lock must succeed; the second half
    // shortens it so that giving up is quick.
    platform::ScopedTimeScale scale(1.0);
    auto prefs = open();
    {
        LockHolder holder(lockFile_);
        EXPECT_FALSE(prefs->lock(false));
        EXPECT_EQ(prefs->lastError(), sc::Status::Busy);
        // Returns as soon as the byte is written, possibly before the child has exited, which is
        // why the next attempt has to be a waiting one.
        holder.release();
        // Retries until the child has exited and its flock is gone.
        EXPECT_TRUE(prefs->lock(true));
        EXPECT_EQ(prefs->lastError(), sc::Status::Ok);
        ASSERT_TRUE(prefs->unlock());
    }
    {
        // A holder that never lets go: the timed lock gives up with Busy.
        platform::ScopedTimeScale shortWait(0.01);
        LockHolder holder(lockFile_);
        EXPECT_FALSE(prefs->lock(true));
        EXPECT_EQ(prefs->lastError(), sc::Status::Busy);
        EXPECT_FALSE(prefs->isLocked());
    }
}

TEST_F(scprefsTest, AnotherCommitMakesALoadedHandleStale) {
    auto a = open();
    auto b = open();
    // Reading a key loads the tree, and only a loaded handle can become stale.
    ASSERT_NE(a->getValue("Extra"), nullptr);
    ASSERT_TRUE(b->setValue("Extra", "from b"));
    ASSERT_TRUE(b->commitChanges());

    EXPECT_FALSE(a->lock(false));
    EXPECT_EQ(a->lastError(), sc::Status::Stale);
    EXPECT_FALSE(a->isLocked());
    // The stale attempt released the flock.
    ASSERT_TRUE(b->lock(false));
    ASSERT_TRUE(b->unlock());

    // Drops the outdated tree; after it the lock succeeds and the next read sees what b stored.
    a->synchronize();
    ASSERT_TRUE(a->lock(false));
    ASSERT_NE(a->getValue("Extra"), nullptr);
    EXPECT_EQ(*a->getValue("Extra"), "from b");
    ASSERT_TRUE(a->unlock());

    // A handle that has not loaded yet is never stale.
    auto c = open();
    ASSERT_TRUE(b->setValue("Extra", "again"));
    ASSERT_TRUE(b->commitChanges());
    EXPECT_TRUE(c->lock(false));
}

TEST_F(scprefsTest, CommitterIsNotStaleAfterward) {
    auto prefs = open();
    // Commit taking the lock itself, then commit under a held lock.
    ASSERT_TRUE(prefs->setValue("Extra", 1));
    ASSERT_TRUE(prefs->commitChanges());
    ASSERT_TRUE(prefs->lock(false));
    ASSERT_TRUE(prefs->setValue("Extra", 2));
    ASSERT_TRUE(prefs->commitChanges());
    // commitChanges keeps a lock the caller took, and gives back only one it took itself.
    EXPECT_TRUE(prefs->isLocked());
    ASSERT_TRUE(prefs->unlock());
    // A handle still remembering the store as it was before its own commits would be refused as
    // Stale here.
    EXPECT_TRUE(prefs->lock(false));
    EXPECT_EQ(parseFile(store_)["Extra"], 2);
}

using twk::test::FileSizeLimit;

TEST_F(scprefsTest, FailingWriterLeavesOldStoreAndKeepsChanges) {
    struct Case {
        const char* name;
        sc::FileWriter writer;
    };
    const std::vector<Case> cases{
        {"writer refuses",
         [](const path&, const Value&, mode_t, platform::ErrorPtr* err) {
             platform::setError(err, platform::posixError(EIO, "write"));
             return false;
         }},
        {"real writer cut short before the rename",
         [](const path& p, const Value& tree, mode_t mode, platform::ErrorPtr* err) {
             // The limit of 16 is far below the size of the tree, whose Extra value alone has 200
             // characters, so the write breaks off partway and the rename is not reached.
             FileSizeLimit limit(16);
             EXPECT_TRUE(limit.ok());
             return platform::fs::writeJSONAtomically(p, tree, mode, err);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = slurp(store_);
        auto filesBefore = entries(dir_);
        // The first lock creates this file and it stays, so it is left out of both listings; any
        // other new name would be a leftover of the failed write.
        filesBefore.erase("network-preferences.json.lock");
        int writes = 0;
        sc::setFileWriter([&](const path& p, const Value& tree, mode_t mode, platform::ErrorPtr* err) {
            ++writes;
            return c.writer(p, tree, mode, err);
        });
        auto prefs = open();
        ASSERT_TRUE(prefs->setValue("Extra", std::string(200, 'p')));
        EXPECT_FALSE(prefs->commitChanges());
        EXPECT_EQ(prefs->lastError(), sc::Status::Failed);
        EXPECT_EQ(writes, 1);
        EXPECT_FALSE(prefs->isLocked());
        EXPECT_EQ(slurp(store_), before);
        auto filesAfter = entries(dir_);
        filesAfter.erase("network-preferences.json.lock");
        EXPECT_EQ(filesAfter, filesBefore);

        // The failed commit did not make the handle stale, and the next commit carries the change.
        sc::setFileWriter(nullptr);
        ASSERT_TRUE(prefs->commitChanges());
        EXPECT_EQ(parseFile(store_)["Extra"], std::string(200, 'p'));
        // Without this the next case would set the same 200 characters again, find nothing to
        // commit and never reach its writer.
        ASSERT_TRUE(prefs->setValue("Extra", "reset"));
        ASSERT_TRUE(prefs->commitChanges());
    }
}

TEST_F(scprefsTest, CommitWritesSortedKeysIntegersAndMode) {
    ::chmod(store_.c_str(), 0600);
    auto prefs = open();
    Value ipv6 = {{"ConfigMethod", "Manual"}, {"PrefixLength", Value::array({64u})}, {"Addresses", {"2001:db8::5"}}};
    ASSERT_TRUE(prefs->setValue("Zeta", {{"b", 8080}, {"a", -1}, {"IPv6", ipv6}}));
    ASSERT_TRUE(prefs->setValue("Alpha", true));
    ASSERT_TRUE(prefs->removeValue("Extra"));
    // The key is already gone from the handle's tree, though the file still has it until the
    // commit.
    EXPECT_FALSE(prefs->removeValue("Extra"));
    ASSERT_TRUE(prefs->commitChanges());

    // The file was set to 0600 above, so 0644 shows that the commit sets the mode rather than
    // keeping the old one.
    EXPECT_EQ(twk::test::modeOf(store_), 0644u);
    const std::string text = slurp(store_);
    EXPECT_NE(text.find('\n'), std::string::npos);
    EXPECT_LT(text.find("\"Alpha\""), text.find("\"CurrentSet\""));
    EXPECT_LT(text.find("\"CurrentSet\""), text.find("\"Zeta\""));
    // Nested keys are sorted as well: b was given first, and a is written first.
    EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
    EXPECT_NE(text.find("8080"), std::string::npos);
    EXPECT_EQ(text.find("8080."), std::string::npos);
    EXPECT_EQ(text.find("Extra"), std::string::npos);

    Value tree = parseFile(store_);
    EXPECT_TRUE(tree["Zeta"]["b"].is_number_integer());
    EXPECT_TRUE(tree["Zeta"]["IPv6"]["PrefixLength"][0].is_number_unsigned());
    EXPECT_EQ(tree["Zeta"]["IPv6"], ipv6);
    // Keys the handle never touched pass through.
    EXPECT_EQ(tree["NetworkServices"]["SVC1"]["Interface"]["DeviceName"], "eth0");
}

// A commit that changes nothing leaves the file alone (no write, no new inode) and stays fresh; the
// apply still hands the tree over.
TEST_F(scprefsTest, CommitWithoutAChangeWritesNothing) {
    int writes = 0;
    sc::setFileWriter([&](const path& p, const Value& tree, mode_t mode, platform::ErrorPtr* err) {
        ++writes;
        return platform::fs::writeJSONAtomically(p, tree, mode, err);
    });
    // An atomic write replaces the file by a rename, which gives it a new inode, so an unchanged
    // number shows that not even identical content was written again. A failed stat gives 0.
    auto inode = [this] {
        struct stat st {};
        return ::stat(store_.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    auto applier = std::make_shared<sc::RecordingApplier>();
    auto prefs = open(applier);
    const std::string before = slurp(store_);
    const ino_t inodeBefore = inode();
    ASSERT_NE(prefs->getValue("Extra"), nullptr);
    ASSERT_TRUE(prefs->setValue("Extra", *prefs->getValue("Extra")));  // the same value again
    ASSERT_TRUE(prefs->commitChanges());
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(inode(), inodeBefore);
    EXPECT_EQ(slurp(store_), before);
    ASSERT_TRUE(prefs->applyChanges());
    EXPECT_EQ(applier->calls(), 1);
    EXPECT_EQ(applier->lastTree(), parseFile(store_));
    EXPECT_TRUE(prefs->lock(false));
    ASSERT_TRUE(prefs->unlock());

    // A real change is written, and committing it again writes nothing more.
    ASSERT_TRUE(prefs->setValue("Extra", 1.0));
    ASSERT_TRUE(prefs->commitChanges());
    EXPECT_EQ(writes, 1);
    ASSERT_TRUE(prefs->commitChanges());
    EXPECT_EQ(writes, 1);
    // An integer where an equal double was is a change of the text.
    ASSERT_TRUE(prefs->setValue("Extra", 1));
    // 1 and 1.0 compare equal, so a check by value alone would skip this write and leave 1.0 in
    // the file.
    ASSERT_TRUE(prefs->commitChanges());
    EXPECT_EQ(writes, 2);
    EXPECT_TRUE(parseFile(store_)["Extra"].is_number_integer());

    // Another writer's commit since: this handle is stale, as before.
    auto other = open();
    ASSERT_TRUE(other->setValue("Extra", "other"));
    ASSERT_TRUE(other->commitChanges());
    // prefs has no change pending, yet the commit still compares its loaded state with the store
    // and refuses.
    EXPECT_FALSE(prefs->commitChanges());
    EXPECT_EQ(prefs->lastError(), sc::Status::Stale);
    EXPECT_EQ(parseFile(store_)["Extra"], "other");
}

TEST_F(scprefsTest, ApplyHandsOverTheCommittedTree) {
    auto applier = std::make_shared<sc::RecordingApplier>();
    auto prefs = open(applier);
    ASSERT_TRUE(prefs->setValue("Extra", "committed"));
    ASSERT_TRUE(prefs->commitChanges());
    // Stays in the handle's memory, so apply must not pick it up.
    ASSERT_TRUE(prefs->setValue("Extra", "not yet"));
    ASSERT_TRUE(prefs->applyChanges());
    EXPECT_EQ(applier->calls(), 1);
    EXPECT_EQ(applier->lastTree(), parseFile(store_));
    EXPECT_EQ(applier->lastTree()["Extra"], "committed");

    applier->setFails(true);
    EXPECT_FALSE(prefs->applyChanges());
    EXPECT_EQ(prefs->lastError(), sc::Status::Failed);
    EXPECT_EQ(applier->calls(), 2);
    EXPECT_EQ(parseFile(store_)["Extra"], "committed");
}

TEST_F(scprefsTest, LoggingApplierLogsAndSucceeds) {
    std::vector<std::pair<int32_t, std::string>> lines;
    // The callback refers to lines, which is declared first and so outlives the applier and the
    // handle.
    auto applier = std::make_shared<sc::LoggingApplier>(
        [&](int32_t level, std::string_view text) { lines.emplace_back(level, std::string(text)); });
    auto prefs = open(applier);
    EXPECT_TRUE(prefs->applyChanges());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 4);
    EXPECT_EQ(lines[0].second, "No system applier installed: network preferences stored, not applied");
}

}  // namespace
