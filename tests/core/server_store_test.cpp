// The server store: lookups, ordering, merging, the file on disk and the password rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyPasswords.hpp"
#include "core/TWKProxyServer.hpp"
#include "core/TWKProxyService.hpp"
#include "core/TWKProxyServiceOpenVPN.hpp"
#include "crossproject_shared/TWKErrors.hpp"
#include "event_capture.hpp"
#include "platform/error.hpp"
#include "platform/keychain.hpp"
#include "test_files.hpp"

using platform::Value;
namespace keychain = platform::keychain;

namespace {

// GoogleTest runs this SetUp once, before the first test of the program, so code that asks for the
// default store early already gets the memory one. The fixture below then swaps in a fresh store
// for each of its own cases.
class MemoryKeychainEnvironment : public ::testing::Environment {
public:
    void SetUp() override { keychain::setDefaultStore(keychain::makeMemoryStore()); }
};
// The constant exists only so that its initialiser runs the registration before main reaches the
// tests. GoogleTest owns the object from then on and deletes it, so nothing here may do so.
const ::testing::Environment* const kKeychainEnvironment =
    ::testing::AddGlobalTestEnvironment(new MemoryKeychainEnvironment);

// The hex letters are upper case on purpose: Lookups asks for the same value in lower case and
// expects no server.
constexpr char kUserUUID[] = "6F1C0B9E-5D1A-4C4E-9A43-1B2C3D4E5F60";
constexpr char kKezUUID[] = "11111111-2222-4333-8444-555555555555";

// Finds like the memory store; every write fails (a locked keyring, no Secret Service).
class RefusingStore : public keychain::Store {
public:
    // Starts from the empty memory store of the member initialiser, so finds give nothing and a
    // save has to try a write, which is refused.
    RefusingStore() = default;
    // Takes a store that may already hold items. Finds then succeed while writes fail, which
    // PasswordRuleTable needs to show that unchanged passwords cause no write.
    explicit RefusingStore(keychain::StorePtr inner) : inner_(std::move(inner)) {}

    std::optional<keychain::Item> findGeneric(const keychain::GenericQuery& q) override {
        return inner_->findGeneric(q);
    }
    std::vector<keychain::Item> listGeneric(const std::optional<std::string>& s) override {
        return inner_->listGeneric(s);
    }
    // Refusals are plain false returns, and none of the four write methods passes the call on, so
    // the inner store keeps exactly the items it was given.
    bool addGeneric(std::string_view, std::string_view, std::string_view) override { return false; }
    std::optional<keychain::Item> findInternet(const keychain::InternetQuery& q) override {
        return inner_->findInternet(q);
    }
    bool addInternet(std::string_view, std::string_view, uint16_t, uint32_t, std::string_view) override {
        return false;
    }
    bool replaceSecret(const keychain::ItemRef&, std::string_view) override { return false; }
    bool remove(const keychain::ItemRef&) override { return false; }

private:
    keychain::StorePtr inner_ = keychain::makeMemoryStore();
};

// Swaps the process-wide default store for the length of a scope. Objects of this class must end
// in the reverse order of their creation, as locals do, or an older store would come back too
// early.
class ScopedKeychainStore {
public:
    // The initialiser list reads the current store before the body replaces it. Saving it after
    // the swap would make the destructor put back the wrong store.
    explicit ScopedKeychainStore(keychain::StorePtr store) : previous_(keychain::defaultStore()) {
        keychain::setDefaultStore(std::move(store));
    }
    // Runs on an early return from a failed ASSERT as well, so the replacement cannot leak into
    // later code.
    ~ScopedKeychainStore() { keychain::setDefaultStore(previous_); }

private:
    keychain::StorePtr previous_;
};

// Builds a kind 1 server, which the store knows by its short name and which gets no UUID here. For
// "de1" the host name becomes "de1.example.net".
Value ownServer(const char* shortName, std::optional<double> order = std::nullopt) {
    Value s = {{"proxyType", 1}, {"shortName", shortName}, {"hostname", std::string(shortName) + ".example.net"}};
    // Without an order the key is left out altogether, not set to 0, because the renumbering and
    // merging tests depend on the difference.
    if (order) s["order"] = *order;
    s["services"] = Value{{{"serviceType", 4}, {"configDict", {{"proto", "auto"}}}},
                          {{"serviceType", 1}, {"configDict", {{"HTTPEnable", true}}}}};
    return s;
}

// Builds a kind 4 server with a single HTTP service. When no UUID is passed the key is absent, yet
// NearestService still finds such a server through the identifier its service reports.
Value userServer(const char* name, const char* uuid = nullptr) {
    Value s = {{"proxyType", 4}, {"displayName", name}, {"hostname", std::string(name) + ".user.example"}};
    if (uuid != nullptr) s["UUID"] = uuid;
    s["services"] = Value{{{"serviceType", 1}, {"configDict", {{"HTTPEnable", true}, {"HTTPPort", 3128}}}}};
    return s;
}

// The server comes in by value, so the caller's object stays as it was and the changed copy is
// returned.
Value withOrder(Value server, double order) {
    server["order"] = order;
    return server;
}

// An event counts when its level is equal and the text occurs anywhere in it, so callers can pass
// just the fixed start of a message whose end varies.
int countEvents(const twk::test::EventCapture& capture, int32_t level, const std::string& text) {
    int n = 0;
    for (const auto& event : capture.newEvents()) {
        if (event->level() == level && event->string().find(text) != std::string::npos) ++n;
    }
    return n;
}

std::vector<std::string> names(const TWKProxyArray& servers) {
    std::vector<std::string> result;
    // Own servers show up by short name and user servers by display name. The "?" keeps a nameless
    // server visible in the result, so the list length still matches.
    for (const auto& s : servers) result.push_back(s->shortName().value_or(s->displayName().value_or("?")));
    return result;
}

std::vector<std::filesystem::path> corruptCopies(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> copies;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // The trailing dash matters: the live proxies.json does not match, only names that go on
        // after ".json". Subfolders are not searched.
        if (entry.path().filename().string().starts_with("proxies.json.corrupt-")) copies.push_back(entry.path());
    }
    return copies;
}

class ServerStore : public ::testing::Test {
protected:
    // Each case starts with an empty keychain, so repeated runs see no items of earlier ones.
    void SetUp() override { keychain::setDefaultStore(keychain::makeMemoryStore()); }

    // A store whose proxies.json holds `list`.
    std::unique_ptr<TWKProxyCollection> storeWith(const Value& list) {
        // The text has to be on disk before the collection is built, since the constructor does
        // the loading.
        twk::test::put(file(), list.dump());
        return std::make_unique<TWKProxyCollection>(folder_.path());
    }
    std::filesystem::path file() const { return folder_.path() / "proxies.json"; }
    // Reads the file without going through the store, so tests can check what was written
    // independently of the loader. A file that does not parse gives a default Value instead of an
    // access to an empty optional.
    Value fileContent() const {
        ErrorHolder holder;
        auto parsed = platform::json::parse(twk::test::slurp(file()), &holder.error);
        return parsed.value_or(Value());
    }

    // Member function bodies are compiled as if they came after the whole class, so fileContent
    // above may already use this type.
    struct ErrorHolder {
        platform::ErrorPtr error;
    };
    // GoogleTest builds a new fixture object for each test, so every case has its own folder and
    // no proxies.json is passed from one to the next.
    twk::test::TempDir folder_{"servers"};
};

}  // namespace

// The five servers are chosen so that a wrong lookup hits a neighbour: the last two share the text
// "shared.example", once as host name and once as IP, and the third is of kind 2.
TEST_F(ServerStore, Lookups) {
    auto store = storeWith(Value{ownServer("de1"),
                                 userServer("home", kUserUUID),
                                 {{"proxyType", 2}, {"UUID", kKezUUID}, {"hostname", "kez.example"}},
                                 {{"proxyType", 4}, {"hostname", "shared.example"}, {"IP", "192.0.2.1"}},
                                 {{"proxyType", 4}, {"IP", "shared.example"}}});
    // Loading keeps all five, also the ones without a UUID or a name. The indexes used below rely
    // on the order of the file.
    ASSERT_EQ(store->proxies()->size(), 5u);
    const auto& all = *store->proxies();

    // Servers are compared as pointers, so a lookup has to return the stored object itself and not
    // an equal copy.
    EXPECT_EQ(store->proxyWithUUID(kUserUUID), all[1]);
    EXPECT_EQ(store->proxyWithUniqueIdentifier(kUserUUID), all[1]);
    EXPECT_EQ(store->proxyWithUniqueIdentifier("6f1c0b9e-5d1a-4c4e-9a43-1b2c3d4e5f60"), nullptr);  // exact text
    EXPECT_EQ(store->proxyWithUniqueIdentifier("de1"), all[0]);
    EXPECT_EQ(store->proxyWithUniqueIdentifier(kKezUUID), all[2]);      // kind 2 is found by identity
    EXPECT_EQ(store->proxyWithHostnameOrIP("kez.example"), nullptr);    // but is in no ordered list
    EXPECT_EQ(store->proxyWithHostnameOrIP("shared.example"), all[3]);  // host name before a later IP
    EXPECT_EQ(store->proxyWithHostnameOrIP("192.0.2.1"), all[3]);
    // "home" is the display name of a user server, and the lookup by svrid must not fall back to
    // it.
    EXPECT_EQ(store->tarnwickProxyWithSvrid("home"), nullptr);

    // A null result has two meanings, and errorLines tells them apart: a direct URL or a service
    // the server lacks is a quiet null, while an unknown scheme or host also logs one line at
    // level 8.
    struct URLCase {
        std::string url;
        TWKProxyServicePtr expected;
        int errorLines;
    };
    // The expected services are taken from the loaded servers, so equality means the very same
    // service object. The vpn scheme leads to service type 4 and the proxy scheme to type 1, and
    // the host part may be a short name or a UUID.
    const std::vector<URLCase> urls = {
        {"tarnwick-vpn://de1/", all[0]->serviceForType(4), 0},
        {"tarnwick-proxy://de1/", all[0]->serviceForType(1), 0},
        {"tarnwick-socks://de1/", nullptr, 0},  // the server has no SOCKS service
        {std::string("tarnwick-proxy://") + kUserUUID + "/", all[1]->serviceForType(1), 0},
        {"tarnwick-direct:///", nullptr, 0},
        {"https://de1/", nullptr, 1},
        {"tarnwick-vpn://nowhere/", nullptr, 1},
    };
    for (const URLCase& c : urls) {
        SCOPED_TRACE(c.url);
        // A new capture for each URL keeps the error lines of one row out of the count of the
        // next.
        twk::test::EventCapture capture;
        EXPECT_EQ(store->proxyServiceWithURL(c.url), c.expected);
        int errors = 0;
        for (const auto& event : capture.newEvents()) errors += event->level() == 8 ? 1 : 0;
        EXPECT_EQ(errors, c.errorLines);
    }
    // If the server had no type 4 service, the first row would compare null with null and pass.
    // This line rules that out.
    ASSERT_NE(all[0]->serviceForType(4), nullptr);
}

TEST_F(ServerStore, OwnServerWithoutShortNameStaysOutOfOrderedLists) {
    auto store = storeWith(Value{ownServer("de1"), {{"proxyType", 1}, {"hostname", "ghost.example"}}});
    twk::test::EventCapture capture;
    // The plain list still holds the server without a short name; only the ordered views below
    // drop it.
    EXPECT_EQ(store->proxies()->size(), 2u);
    EXPECT_EQ(names(store->orderedProxies()), std::vector<std::string>{"de1"});
    EXPECT_EQ(store->orderedProxiesOfTypeMask(1).size(), 1u);
    EXPECT_EQ(store->proxiesAsJSONDictsWithOptions(1).size(), 1u);
    // Three ordered queries ran since the capture began, and each logged the dropped server once:
    // 1 + 1 + 1 = 3. Another ordered query placed above this line would change the number.
    EXPECT_EQ(countEvents(capture, 4, "Removing apparently defunct Tarnwick proxy:"), 3);

    // Renumbering passes over the dropped server and leaves it without an order, but a save must
    // still write it, or a load and a save would lose the entry.
    store->renumberProxyOrder();
    EXPECT_FALSE((*store->proxies())[1]->order().has_value());
    ASSERT_TRUE(store->writeToDiskRetErr());
    const Value written = fileContent();
    // Guards the index below: the server without a short name has to be the second of two entries.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1]["hostname"], "ghost.example");
}

// Own servers are numbered from 0 and user servers from 2000, each group for itself. Missing or
// fractional orders serve only to find the place inside the group, and whole numbers replace them.
TEST_F(ServerStore, RenumberTable) {
    struct Case {
        const char* name;
        Value list;
        std::vector<std::string> orderedNames;
        std::vector<double> orders;  // in orderedProxies order
    };
    // In the first row the list A, U, B, V gets 0, 2000, 1, 2001: the groups stay interleaved as
    // in the array, so the ordered list need not ascend as a whole. In the second, 0, 1 and 0.5
    // sort to A, C, B and become 0, 1, 2.
    const std::vector<Case> cases = {
        {"array order without values",
         Value{ownServer("A"), userServer("U"), ownServer("B"), userServer("V")},
         {"A", "U", "B", "V"},
         {0, 2000, 1, 2001}},
        {"a fraction takes its place",
         Value{ownServer("A", 0), ownServer("B", 1), ownServer("C", 0.5)},
         {"A", "C", "B"},
         {0, 1, 2}},
        {"servers without order go last",
         Value{userServer("N"), withOrder(userServer("U"), 2000), withOrder(userServer("V"), 2001)},
         {"U", "V", "N"},
         {2000, 2001, 2002}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = storeWith(c.list);
        store->renumberProxyOrder();
        const TWKProxyArray ordered = store->orderedProxies();
        EXPECT_EQ(names(ordered), c.orderedNames);
        std::vector<double> orders;
        // No row expects -1, so a server left without a number makes the comparison fail.
        for (const auto& s : ordered) orders.push_back(s->order().value_or(-1));
        EXPECT_EQ(orders, c.orders);
    }

    // A newly added server stays last in its group.
    auto store = storeWith(Value{ownServer("A"), userServer("U"), ownServer("B")});
    store->renumberProxyOrder();
    auto added = TWKProxyServer::initWithJSONDict(userServer("New"));
    store->addProxy(added, true);
    // Adding does not assign an order. The number comes only with the next renumbering, where U
    // keeps 2000 and the new server gets 2001.
    EXPECT_FALSE(added->order().has_value());
    store->renumberProxyOrder();
    EXPECT_EQ(names(store->orderedProxies()), (std::vector<std::string>{"A", "U", "B", "New"}));
    EXPECT_EQ(added->order(), 2001);
}

// With the second argument true, the new list replaces the own servers while user servers stay as
// the same objects. The kind 2 server is not carried over, so three servers become two.
TEST_F(ServerStore, MergeOwnServersKeepsUserServersAndFlags) {
    // Order 5 and the disabled flag are set only on the old entry. The incoming one has neither
    // key, so finding both afterwards proves that they were taken over from the old server with
    // the same short name.
    Value oldS = ownServer("S", 5);
    oldS["enabled"] = false;
    auto store = storeWith(Value{userServer("U"), oldS, {{"proxyType", 2}, {"UUID", kKezUUID}}});
    TWKProxyServerPtr userBefore = (*store->proxies())[0];
    TWKProxyServerPtr ownBefore = (*store->proxies())[1];
    int announcements = 0;
    // The callback writes to the local counter. The token is declared after it and so is destroyed
    // first, while the counter still exists.
    platform::Token token =
        store->addObserver("orderedProxies", 0, "", [&](const platform::KeyValueChange&) { ++announcements; });

    // The 42 is no server object and is skipped without spoiling the rest of the list.
    store->setProxiesFromArrayOfJSONDicts(Value{ownServer("S"), 42}, true);
    const TWKProxyArray after = *store->proxies();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], userBefore);
    // The own server is a new object built from the incoming entry, so a pointer held from before
    // the merge no longer points at the stored one.
    EXPECT_NE(after[1], ownBefore);
    EXPECT_EQ(after[1]->shortName(), "S");
    EXPECT_FALSE(after[1]->enabled());
    EXPECT_EQ(after[1]->order(), 5);
    // The whole merge is announced once, not once per server, so observers never have to handle a
    // half-merged list from this call.
    EXPECT_EQ(announcements, 1);
}

TEST_F(ServerStore, AddRenamesAndRemoveTakesThatObject) {
    auto store = storeWith(Value{userServer("proxy"), userServer("Other")});
    struct Case {
        const char* name;
        bool rename;
        std::optional<std::string> expected;
    };
    // The rows share one store and build on each other, so their order matters: the second "Proxy"
    // becomes "Proxy 2" only because the first row has taken "Proxy 1". The last row shows that
    // without renaming a duplicate name is accepted.
    const std::vector<Case> cases = {
        {"Proxy", true, "Proxy 1"},  // case is ignored
        {"Proxy", true, "Proxy 2"},  // "Proxy 1" is taken now
        {"Fresh", true, "Fresh"},
        {"proxy", false, "proxy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = TWKProxyServer::initWithJSONDict(userServer(c.name));
        store->addProxy(server, c.rename);
        EXPECT_EQ(server->displayName(), c.expected);
        // New servers go to the end of the array, which the removal checks below use to identify
        // the twin.
        EXPECT_EQ(store->proxies()->back(), server);
    }

    // Two equal servers (entered twice without renaming): removing one keeps the other.
    const Value twin = userServer("Twin", "7A7A7A7A-0000-4000-8000-000000000007");
    auto first = TWKProxyServer::initWithJSONDict(twin);
    auto second = TWKProxyServer::initWithJSONDict(twin);
    // The two have to be equal but separate objects, or the next removal would not show that the
    // given object is preferred over an equal one.
    ASSERT_TRUE(first->isEqual(*second));
    store->addProxy(first, false);
    store->addProxy(second, false);
    // The count is 8 here: two servers loaded, four added by the table and two twins. It drops to
    // 7, returns to 8 when the first twin is added again, and ends at 6.
    const size_t before = store->proxies()->size();
    platform::ErrorPtr error;
    EXPECT_TRUE(store->removeProxy(first, &error));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(store->proxies()->size(), before - 1);
    // The first twin stood just before the second, so the second being last shows that the right
    // one of the pair is gone.
    EXPECT_EQ(store->proxies()->back(), second);

    // A copy that is not in the store removes every equal server.
    store->addProxy(first, false);
    // The copy is equal to both stored twins but is neither of them, so there is no exact object
    // to prefer and both go.
    EXPECT_TRUE(store->removeProxy(second->copy()));
    EXPECT_EQ(store->proxies()->size(), before - 2);
}

TEST_F(ServerStore, LoadingTableKeepsCorruptCopyAcrossSaves) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        bool ok;
        std::string domain;
        int64_t code;
        bool movedAside;
    };
    // Text that does not parse gives 3840, and valid JSON whose top level is not an array gives
    // 20032. Both move the file aside; a missing file has nothing to move and reports the system's
    // ENOENT.
    const std::vector<Case> cases = {
        {"empty array", "[]", true, "", 0, false},
        {"missing file", std::nullopt, false, std::string(platform::kPOSIXErrorDomain), ENOENT, false},
        {"corrupt file", "[{\"proxyType\": 4,", false, std::string(platform::kCocoaErrorDomain), 3840, true},
        {"top-level object", "{\"proxyType\": 4}", false, std::string(kTWKErrorDomain), 20032, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        twk::test::TempDir folder("load");
        const auto path = folder.path() / "proxies.json";
        // At start, the same file leaves the store empty.
        if (c.content) {
            // The load at start gets its own folder, because it moves a bad file aside too and
            // would disturb the count of copies further down.
            twk::test::TempDir atStart("start");
            twk::test::put(atStart.path() / "proxies.json", *c.content);
            // A constructor cannot return the error, so a failed load at start shows only as an
            // empty store and, for a bad file, a copy set aside.
            EXPECT_TRUE(TWKProxyCollection(atStart.path()).proxies()->empty());
            EXPECT_EQ(corruptCopies(atStart.path()).size(), c.movedAside ? 1u : 0u);
        }
        twk::test::EventCapture capture;
        TWKProxyCollection store(folder.path());  // no file yet
        EXPECT_EQ(countEvents(capture, 2, "Proxies do not exist yet:"), 1);
        // This server tells a replaced list from an untouched one: after a good load of "[]" it is
        // gone, after any failure it is still the only entry.
        store.addProxy(TWKProxyServer::initWithJSONDict(userServer("before")), false);
        // The file is written only after the store was built, so the explicit load below is the
        // first to read it.
        if (c.content) twk::test::put(path, *c.content);
        platform::ErrorPtr error;
        EXPECT_EQ(store.loadFromDiskRetErr(&error), c.ok);
        EXPECT_TRUE(c.ok ? store.proxies()->empty() : store.proxies()->size() == 1);
        if (c.ok) {
            EXPECT_EQ(error, nullptr);
        } else {
            // ASSERT rather than EXPECT, because the next lines use the pointer and must not run
            // when it is null.
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->domain, c.domain);
            EXPECT_EQ(error->code, c.code);
        }
        if (!c.movedAside) {
            EXPECT_TRUE(corruptCopies(folder.path()).empty());
            continue;
        }
        // The unreadable file is kept aside, and the next save leaves the copy alone.
        EXPECT_EQ(countEvents(capture, 8, "Moved unreadable proxies.json aside to "), 1);
        auto copies = corruptCopies(folder.path());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(twk::test::slurp(copies[0]), *c.content);
        // The file was moved and not copied, so the live name is free and the next save creates a
        // new file instead of writing over the unreadable text.
        EXPECT_FALSE(std::filesystem::exists(path));
        store.addProxy(TWKProxyServer::initWithJSONDict(userServer("after")), false);
        ASSERT_TRUE(store.writeToDiskRetErr());
        EXPECT_EQ(twk::test::slurp(copies[0]), *c.content);
        // Still one copy: saving neither adds another nor clears the old one away.
        EXPECT_EQ(corruptCopies(folder.path()).size(), 1u);
    }
}

// The text the file loader reads, given in memory: an array replaces the list (passwords filled from
// the keychain); anything else gives the file loader's error, leaves the list and touches no file.
TEST_F(ServerStore, LoadingTextReplacesTheListOrGivesTheLoadersError) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::string domain;
        int64_t code;
    };
    const std::string list = Value{ownServer("de1", 3), userServer("home", kUserUUID)}.dump();
    const std::vector<Case> cases = {
        {"array", list, true, "", 0},
        {"empty array", "[]", true, "", 0},
        {"cut text", "[{\"proxyType\": 4,", false, std::string(platform::kCocoaErrorDomain), 3840},
        {"empty text", "", false, std::string(platform::kCocoaErrorDomain), 3840},
        {"top-level object", "{\"proxyType\": 4}", false, std::string(kTWKErrorDomain), 20032},
        {"top-level string", "\"[]\"", false, std::string(kTWKErrorDomain), 20032},
    };
    // The item is added while this store is still reachable only through the local pointer. It
    // becomes the default just below, in place of the fixture's empty store.
    keychain::StorePtr items = keychain::makeMemoryStore();
    ASSERT_TRUE(items->addGeneric(kTWKProxyPasswordsKeychainService,
                                  TWKProxyPasswords::accountForEntry("de1", 1, "HTTPPW"), "pw"));
    ScopedKeychainStore scoped(items);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        twk::test::TempDir folder("text");
        TWKProxyCollection store(folder.path());  // no file
        store.addProxy(TWKProxyServer::initWithJSONDict(userServer("before")), false);
        platform::ErrorPtr error;
        EXPECT_EQ(store.loadFromJSONText(c.text, &error), c.ok);
        // Checked for good and bad texts alike: loading from memory does not save the list, and a
        // bad text leaves no copy set aside.
        EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
        if (!c.ok) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->domain, c.domain);
            EXPECT_EQ(error->code, c.code);
            // A failed load must not clear the list first, so the server added before is still
            // there.
            EXPECT_EQ(names(*store.proxies()), std::vector<std::string>{"before"});
            continue;
        }
        EXPECT_EQ(error, nullptr);
        const auto parsed = platform::json::parse(c.text, nullptr);
        ASSERT_TRUE(parsed.has_value());
        // The expected size comes from parsing the text again, so the full and the empty array
        // share this check.
        ASSERT_EQ(store.proxies()->size(), parsed->size());
        if (parsed->empty()) continue;
        EXPECT_EQ(names(*store.proxies()), (std::vector<std::string>{"de1", "home"}));
        auto http = std::dynamic_pointer_cast<TWKProxyServiceProxyHTTP>((*store.proxies())[0]->serviceForType(1));
        ASSERT_NE(http, nullptr);
        // The text holds no password, so this one can only come from the keychain item stored
        // under de1, service type 1 and the entry name.
        EXPECT_EQ(http->HTTPPW(), "pw");
    }
}

TEST_F(ServerStore, WrittenFileHasMode0600AndRoundTrips) {
    auto store = storeWith(Value::array());
    const Value servers = Value{ownServer("de1", 0), userServer("home", kUserUUID)};
    store->setProxiesFromArrayOfJSONDicts(servers, false);
    ::umask(022);
    ASSERT_TRUE(store->writeToDiskRetErr());
    // Under umask 022 a file created with the common mode 0666 would end up as 0644. Reading 0600
    // shows that the store restricts access itself and does not depend on the umask.
    EXPECT_EQ(twk::test::modeOf(file()), 0600u);
    const std::string text = twk::test::slurp(file());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("\n  {"), std::string::npos);  // pretty form

    TWKProxyCollection reread(folder_.path());
    ASSERT_EQ(reread.proxies()->size(), 2u);
    // The second collection holds objects of its own, so the servers are compared by content and
    // not by pointer.
    for (size_t i = 0; i < 2; ++i) EXPECT_TRUE((*reread.proxies())[i]->isEqual(*(*store->proxies())[i]));
    EXPECT_EQ(reread.proxiesAsJSONDictsWithOptions(0), store->proxiesAsJSONDictsWithOptions(0));
}

// A file in the written form comes back byte for byte from a load and a save: every kind, nested and
// escaped values, numbers of each kind, a password that lives in the keychain.
TEST_F(ServerStore, LoadThenSaveKeepsTheBytes) {
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n";
    // The order is a whole 0 and must come back as "0", not "0.0". The empty IP and the empty
    // arrays must stay in the file too, as dropping a key with an empty value would change the
    // bytes.
    const Value own = {
        {"ICC", "fr"},
        {"IP", ""},
        {"UUID", "0A0B0C0D-0E0F-4011-8213-141516171819"},
        {"displayName", "Paris \"Rive Gauche\" / Île"},
        {"enabled", true},
        {"hasipv6", 3},
        {"hostname", "fr1.example.net"},
        {"order", 0},
        {"proxyType", 1},
        {"services",
         {{{"configDict", {{"HTTPEnable", true}, {"HTTPPort", 5002}, {"exceptions", {"*.local", "169.254/16"}}}},
           {"serviceType", 1}},
          {{"configDict", {{"SOCKSEnable", true}, {"SOCKSPort", 13020}, {"exceptions", Value::array()}}},
           {"serviceType", 2}},
          {{"configDict", {{"auto_remote", true}, {"proto", "auto"}, {"verb", "3"}}},
           {"configuration_mode", 0},
           {"remotes", Value::array()},
           {"serviceType", 4}}}},
        {"shortName", "fr1"},
        {"specLoc", "48.856600 2.352200"},
        {"specLocName", "Paris"}};
    // An empty configDict has to survive as an empty object, and the keys that no other server
    // here carries must not be lost on the way.
    const Value kez = {{"UUID", kKezUUID},
                       {"displayName", "Kez \u2603"},
                       {"enabled", false},
                       {"hasipv6", 0},
                       {"iuid", "i-123"},
                       {"kezImageIdentifier", "img-9"},
                       {"order", 1000},
                       {"proxyType", 2},
                       {"services", {{{"configDict", Value::object()}, {"serviceType", 32}}}},
                       {"specLoc", "-33.868800 151.209300"}};
    // Covers what is easily changed in passing: escapes and a control character, the largest
    // unsigned 32-bit number, which must not turn into -1, a fractional order, and settings under
    // "extra" that the store has to hand back as they are.
    const Value user = {
        {"UUID", kUserUUID},
        {"displayName", "Z\u00fcrich\ttab \\ back \u0001"},
        {"enabled", true},
        {"hasipv6", 4294967295u},
        {"hostname", "home.example"},
        {"ipv6block0", "2001:db8::/48"},
        {"ipv6block1", "2001:db8:1::/48"},
        {"order", 2.5},
        {"parentHost", "gw.example"},
        {"proxyType", 4},
        {"services",
         {{{"configDict",
            {{"HTTPEnable", true},
             {"HTTPPort", 3128},
             {"HTTPUsername", "me"},
             {"extra", {{"list", {1, -5, 2.25, 1e300, nullptr, "x", Value::object(), Value::array()}}}}}},
           {"serviceType", 1}},
          {{"configDict", {{"ca", pem}, {"cert", pem}, {"client", true}, {"key", pem}, {"port", 1194}}},
           {"configuration_mode", 1},
           {"remotes", {{{"host", "a.example"}, {"port", 1194}}, {{"host", "b.example"}}}},
           {"serviceType", 4}}}},
        {"specLocName", "Z\u00fcrich"}};
    // Keys that are absent here must stay absent: the save may not invent a name, host or order
    // for this server. The keys that are listed belong to the written form even at such plain
    // values.
    const Value bare = {{"UUID", "11111111-2222-4333-8444-000000000002"},
                        {"enabled", true},
                        {"hasipv6", 0},
                        {"proxyType", 4},
                        {"services", Value::array()}};
    // The item must exist before the collection is built, because passwords are filled in during
    // loading.
    ASSERT_TRUE(keychain::defaultStore()->addGeneric(kTWKProxyPasswordsKeychainService,
                                                     std::string(kUserUUID) + "/1/HTTPPW", "pw"));
    // The starting text comes from the same pretty dump that the save uses, so any difference at
    // the end is a change of content and not of layout.
    const std::string text = platform::json::dump(Value{own, kez, user, bare}, platform::json::DumpStyle::Pretty);
    twk::test::put(file(), text);

    TWKProxyCollection store(folder_.path());
    ASSERT_EQ(store.proxies()->size(), 4u);
    auto http = std::dynamic_pointer_cast<TWKProxyServiceProxyHTTP>(store.proxyWithUUID(kUserUUID)->serviceForType(1));
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->HTTPPW(), "pw");
    ASSERT_TRUE(store.writeToDiskRetErr());
    // The password was in memory a moment ago and is not in the starting text, so equal bytes also
    // show that the save took it out again.
    EXPECT_EQ(twk::test::slurp(file()), text);
}

// The file holds exactly the pretty dump of the servers' JSONDicts after the password rule, also for
// texts a file could not hold (invalid UTF-8 becomes U+FFFD) and for settings of every shape.
TEST_F(ServerStore, WrittenFileIsThePrettyDumpOfTheJSONDicts) {
    auto store = storeWith(Value::array());
    auto odd = TWKProxyServer::initWithJSONDict(userServer("odd", kUserUUID));
    // The length 14 covers the whole text: four bytes for "bad ", two invalid ones, seven for "
    // utf-8 " and a final byte that opens a sequence and never completes it.
    odd->setDisplayName(std::string("bad \xff\xfe utf-8 \xc3", 14));
    odd->setHostname("quote \" backslash \\ slash / del \x7f nl \n cr \r");
    // The explicit length is needed here. Built from the bare literal, the string would end at the
    // zero byte and hold 4 characters instead of 12.
    odd->setIP(std::string("nul \0 inside", 12));
    odd->setICC("de");
    odd->setShortName("back\\slash");
    odd->setSpecLocName("only a quote \"");
    odd->setParentHost("tab\there");
    odd->setKezIUID("iuid-1");
    odd->setKezImageIdentifier("\u00e9t\u00e9");
    // Set to an empty text, which is not the same as never set; the file has to follow JSONDict in
    // either case.
    odd->setIpv6block0("");
    odd->setIpv6block1("2001:db8::/48");
    odd->setOrder(0.1);
    odd->setIPv6Support(-1);
    odd->setSpecLoc(TWKSpecLoc{-0.5, 89.99999949});
    auto http = std::dynamic_pointer_cast<TWKProxyServiceProxyHTTP>(odd->serviceForType(1));
    ASSERT_NE(http, nullptr);
    http->setHTTPPW("s3cret");
    http->setConfigValue(Value(42), "SOCKSPW");  // not a text: left out, nothing stored
    http->setConfigValue(Value{{"k", {{"deep", Value::array()}}}}, "nested");
    store->addProxy(odd, false);
    auto plain = TWKProxyServer::initWithJSONDict(ownServer("de1", 7));
    auto vpn = std::dynamic_pointer_cast<TWKProxyServiceOpenVPN>(plain->serviceForType(4));
    ASSERT_NE(vpn, nullptr);
    vpn->setRemotes(std::vector<Value>{Value{{"host", "r.example"}}});
    // A configuration that is not an object must pass through the password rule without an error
    // and be written as it is.
    vpn->setConfDict(Value("not an object"));
    store->addProxy(plain, false);
    // A server built without any data must be written as well, with whatever its JSONDict gives.
    store->addProxy(std::make_shared<TWKProxyServer>(), false);

    ASSERT_TRUE(store->writeToDiskRetErr());
    Value list = Value::array();
    for (const auto& server : *store->proxies()) list.push_back(server->JSONDict());
    platform::ErrorPtr error;
    // The expected list goes through the same password rule as the save did. The item already
    // holds this secret by now, so the second pass changes nothing in the keychain.
    const Value expected = TWKProxyPasswords::arrayByMovingPasswordsToKeychain(list, &error);
    EXPECT_EQ(error, nullptr);
    const std::string text = twk::test::slurp(file());
    EXPECT_EQ(text, platform::json::dump(expected, platform::json::DumpStyle::Pretty));
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(http->HTTPPW(), "s3cret");
}

TEST_F(ServerStore, PasswordsGoToTheKeychainNotTheFile) {
    auto store = storeWith(Value::array());
    auto server = TWKProxyServer::initWithJSONDict(userServer("home", kUserUUID));
    auto http = std::dynamic_pointer_cast<TWKProxyServiceProxyHTTP>(server->serviceForType(1));
    ASSERT_NE(http, nullptr);
    http->setHTTPPW("s3cret");
    // An empty password is kept out of the file just like a filled one, and has to read back as
    // empty after the reload.
    http->setHTTPSPW("");
    store->addProxy(server, false);

    ASSERT_TRUE(store->writeToDiskRetErr());
    const std::string text = twk::test::slurp(file());
    // Both the entry names and the secret are searched for, since a file with the key but a blank
    // value would also break the rule.
    EXPECT_EQ(text.find("HTTPPW"), std::string::npos);
    EXPECT_EQ(text.find("HTTPSPW"), std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(http->HTTPPW(), "s3cret");  // the object in memory keeps it
    // The account is made of the server's identifier, the service type and the entry name, joined
    // by slashes.
    auto item = keychain::defaultStore()->findGeneric(
        {std::string(kTWKProxyPasswordsKeychainService), std::string(kUserUUID) + "/1/HTTPPW"});
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->secret, "s3cret");

    // A second collection on the same folder has only the file and the keychain to work from, so
    // the password it shows must have been joined in from the keychain.
    TWKProxyCollection reread(folder_.path());
    auto restored =
        std::dynamic_pointer_cast<TWKProxyServiceProxyHTTP>(reread.proxyWithUUID(kUserUUID)->serviceForType(1));
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->HTTPPW(), "s3cret");
    EXPECT_EQ(restored->HTTPSPW(), "");

    // A changed password replaces the item's secret; an unchanged one leaves it alone.
    http->setHTTPPW("n3w");
    ASSERT_TRUE(store->writeToDiskRetErr());
    ASSERT_TRUE(store->writeToDiskRetErr());
    auto items = keychain::defaultStore()->listGeneric(std::string(kTWKProxyPasswordsKeychainService));
    // Counting catches a change stored as a second item beside the old one: that would give 2,
    // while replacing the secret keeps it at 1.
    int matching = 0;
    for (const auto& i : items) {
        if (i.account == std::string(kUserUUID) + "/1/HTTPPW") {
            ++matching;
            EXPECT_EQ(i.secret, "n3w");
        }
    }
    EXPECT_EQ(matching, 1);
}

TEST_F(ServerStore, RefusingKeychainFailsTheSaveWith20013) {
    auto store = storeWith(Value{ownServer("de1")});
    auto server = TWKProxyServer::initWithJSONDict(userServer("home", "0C0C0C0C-0000-4000-8000-000000000001"));
    std::dynamic_pointer_cast<TWKProxyServiceProxyHTTP>(server->serviceForType(1))->setHTTPPW("lost?");
    store->addProxy(server, false);
    store->addProxy(TWKProxyServer::initWithJSONDict(userServer("other")), false);

    // Swapped in only after the servers are set up. Its inner store is empty, so the password is
    // not found there, the save must add it, and the add is refused.
    ScopedKeychainStore refusing(std::make_shared<RefusingStore>());
    twk::test::EventCapture capture;
    platform::ErrorPtr error;
    EXPECT_FALSE(store->writeToDiskRetErr(&error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, kTWKErrorDomain);
    EXPECT_EQ(error->code, 20013);
    // The message names the account, so the user can tell which password is affected, but never
    // the password itself. The loop below holds the log to the same rule.
    EXPECT_EQ(error->localizedDescription(),
              "unable_to_write_proxies_archive: password not stored in keychain for "
              "0C0C0C0C-0000-4000-8000-000000000001/1/HTTPPW");
    bool logged = false;
    for (const auto& event : capture.newEvents()) {
        EXPECT_EQ(event->string().find("lost?"), std::string::npos);
        logged = logged || (event->level() == 8 &&
                            event->string().find("0C0C0C0C-0000-4000-8000-000000000001/1/HTTPPW") != std::string::npos);
    }
    EXPECT_TRUE(logged);

    // A false return does not mean that nothing was written. The file is saved without the
    // password, and the error reports only the part that could not be kept.
    const std::string text = twk::test::slurp(file());
    EXPECT_EQ(text.find("HTTPPW"), std::string::npos);
    EXPECT_EQ(fileContent().size(), 3u);  // the other servers are written
    // The password stays on the object in memory, which is now the only place that still has it.
    EXPECT_EQ(std::dynamic_pointer_cast<TWKProxyServiceProxyHTTP>(server->serviceForType(1))->HTTPPW(), "lost?");
}

// The rule on lists of server objects, as every store file uses it.
TEST_F(ServerStore, PasswordRuleTable) {
    struct Case {
        const char* name;
        Value server;
        std::string account;
    };
    // Gives the server one service with one password entry. The secret contains the entry name, so
    // a value stored under the wrong entry would be noticed.
    auto withSecret = [](Value server, int type, const char* entry) {
        server["services"] = Value{{{"serviceType", type}, {"configDict", {{entry, "pw-" + std::string(entry)}}}}};
        return server;
    };
    // The identifier in the account is the short name in the full form, svrid in the upload form
    // and the UUID for user servers. The first row therefore becomes "de1/2/SOCKSPW".
    const std::vector<Case> cases = {
        {"own server, full form", withSecret({{"proxyType", 1}, {"shortName", "de1"}}, 2, "SOCKSPW"), "de1/2/SOCKSPW"},
        {"own server, upload form", withSecret({{"proxyType", 1}, {"svrid", "de2"}}, 1, "HTTPSPW"), "de2/1/HTTPSPW"},
        {"user server", withSecret({{"proxyType", 4}, {"UUID", kUserUUID}}, 1, "HTTPPW"),
         std::string(kUserUUID) + "/1/HTTPPW"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ErrorPtr error;
        Value moved = TWKProxyPasswords::arrayByMovingPasswordsToKeychain(Value{c.server}, &error);
        EXPECT_EQ(error, nullptr);
        // Only the password entry is taken out; the configDict stays behind as an empty object, so
        // filling has a place to put the value back.
        EXPECT_EQ(moved[0]["services"][0]["configDict"], Value::object());
        auto item = keychain::defaultStore()->findGeneric({std::string(kTWKProxyPasswordsKeychainService), c.account});
        ASSERT_TRUE(item.has_value());
        TWKProxyPasswords::fillPasswordsFromKeychain(moved);
        // Moving and then filling gives back the original server exactly, so the two functions are
        // inverses for these forms. The comparison works because c.server itself was not changed
        // by the move.
        EXPECT_EQ(moved[0], c.server);
    }

    // Without an identifier the entry cannot be kept: it still leaves the object, and 20013 says so.
    platform::ErrorPtr error;
    Value orphan =
        TWKProxyPasswords::arrayByMovingPasswordsToKeychain(Value{withSecret({{"proxyType", 1}}, 1, "HTTPPW")}, &error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 20013);
    EXPECT_FALSE(orphan[0]["services"][0]["configDict"].contains("HTTPPW"));

    // Items that already hold the same texts are not written again, so a refusing keychain is no failure.
    ScopedKeychainStore refusing(std::make_shared<RefusingStore>(keychain::defaultStore()));
    Value again = Value::array();
    // These servers still carry their passwords, so the rule really does compare each one with its
    // item instead of finding nothing to do.
    for (const Case& c : cases) again.push_back(c.server);
    platform::ErrorPtr unchanged;
    TWKProxyPasswords::arrayByMovingPasswordsToKeychain(again, &unchanged);
    EXPECT_EQ(unchanged, nullptr);
}

TEST_F(ServerStore, NearestService) {
    auto located = [](const char* name, const char* specLoc) {
        Value s = userServer(name);
        s["specLoc"] = specLoc;
        return s;
    };
    // The specLoc text gives latitude first. The two Paris servers lie within about a thousandth
    // of a degree of each other, near enough to count as equally good, while London is clearly
    // farther away.
    auto store = storeWith(Value{located("paris", "48.8566 2.3522"), located("paris2", "48.8570 2.3530"),
                                 located("london", "51.5072 -0.1276"), located("pole", "91 0")});
    // The point takes its values the other way round from the specLoc text: longitude first, then
    // latitude.
    const TWKGeoPoint nearParis{2.35f, 48.86f};
    ::srandom(1);
    std::set<std::string> picked;
    // The choice among near servers is random. The fixed seed makes the draws repeatable, and 200
    // of them are enough for both names to turn up.
    for (int i = 0; i < 200; ++i) {
        TWKProxyServicePtr service = store->nearestServiceOfType(TWKServiceTypeHTTPProxy, nearParis);
        ASSERT_NE(service, nullptr);
        // A service knows its server only by identifier, so the name is looked up through the
        // store.
        picked.insert(store->proxyWithUUID(*service->parentIdentifier())->displayName().value_or("?"));
    }
    // Both Paris servers must appear, so the choice is not stuck on the first, and no distant
    // server may appear even once.
    EXPECT_EQ(picked, (std::set<std::string>{"paris", "paris2"}));

    // Near London there is a single candidate, so every draw has to give the same server.
    for (int i = 0; i < 20; ++i) {
        auto service = store->nearestServiceOfType(TWKServiceTypeHTTPProxy, TWKGeoPoint{-0.2f, 51.5f});
        ASSERT_NE(service, nullptr);
        EXPECT_EQ(store->proxyWithUUID(*service->parentIdentifier())->displayName(), "london");
    }
    // No server in this store offers SOCKS, and the answer is null rather than the nearest server
    // of another type.
    EXPECT_EQ(store->nearestServiceOfType(TWKServiceTypeSOCKS, nearParis), nullptr);

    // Latitude 91 past the pole is the same place as (180, 89): that server is found.
    auto service = store->nearestServiceOfType(TWKServiceTypeHTTPProxy, TWKGeoPoint{180.0f, 89.0f});
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(store->proxyWithUUID(*service->parentIdentifier())->displayName(), "pole");
}

// Meaningful in the sanitizer builds: lookups run while the array is replaced.
TEST_F(ServerStore, LookupsDuringMergesAndAdds) {
    auto store = storeWith(Value{ownServer("de1"), userServer("home", kUserUUID)});
    std::atomic<bool> done{false};
    std::atomic<size_t> lookups{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // The returned pointer is kept in a local, so the server stays alive while its
                // name is read, even if a merge drops it from the list in between.
                auto own = store->proxyWithUniqueIdentifier("de1");
                if (own) {
                    EXPECT_EQ(own->shortName(), "de1");
                }
                // The results of these calls are ignored on purpose; they only have to run at the
                // same time as the changes.
                store->proxyWithUUID(kUserUUID);
                store->proxyWithHostnameOrIP("home.user.example");
                store->orderedProxiesWithServicesMatchingTypeMask(4);
                store->nearestServiceOfType(1, TWKGeoPoint{0, 0});
                store->proxyServiceWithURL("tarnwick-vpn://de1/");
                store->proxiesAsJSONDictsWithOptions(1);
                lookups.fetch_add(1);
            }
        });
    }
    const Value list = Value{ownServer("de1"), ownServer("fr1")};
    // Even rounds merge and odd rounds add, 500 of each. A merge directly after each add shows
    // that user servers survive it.
    for (int i = 0; i < 1000; ++i) {
        if (i % 2 == 0) {
            store->setProxiesFromArrayOfJSONDicts(list, true);
        } else {
            // All added servers ask for the same name, so each add also has to search the names in
            // use and find a free number.
            store->addProxy(TWKProxyServer::initWithJSONDict(userServer("added")), true);
        }
    }
    // Must come before the joins: the readers loop until they see this flag, so joining first
    // would wait forever. The joins in turn must finish before the locals that the threads refer
    // to go away.
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_GT(lookups.load(), 0u);
    EXPECT_NE(store->proxyWithUniqueIdentifier("fr1"), nullptr);
    // The mask value 4 selects user servers only, so the own servers de1 and fr1 are not in this
    // count.
    EXPECT_EQ(store->orderedProxiesOfTypeMask(4).size(), 501u);  // home and the 500 added servers
}
