/*
 * Runs a fixed list of behaviours against whichever store a test passes in. The runner installs
 * that store as the process-wide default, then hands each case the shared keychain and the store
 * itself: the keychain shows what callers get, and the store shows the attributes and references
 * behind it. The store is emptied before each case and after the last, so whatever it held
 * beforehand is lost; pass one made for testing.
 */
#pragma once

// The matching contract every keychain store obeys, as a table of cases run through TWKKeychain over
// the store under test.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/TWKKeychain.hpp"
#include "platform/keychain.hpp"

namespace twk::test {

namespace kc = platform::keychain;

// A case may assume an empty store but nothing left by an earlier case, so cases can be added or
// reordered freely.
struct KeychainCase {
    const char* name;
    // Returns void because the ASSERT macros leave the enclosing function with a plain return. A
    // failed ASSERT ends only its own case, and the loop goes on to the next.
    std::function<void(TWKKeychain& keychain, kc::Store& store)> run;
};

// Removes every item of the store (both classes), so each case starts empty.
inline void wipeKeychainStore(kc::Store& store) {
    // An absent service lists the generic items of every service, so one pass is enough here.
    for (const kc::Item& item : store.listGeneric(std::nullopt)) EXPECT_TRUE(store.remove(item.ref));
    // Internet items are found one at a time: an empty query matches any of them, and the loop
    // ends when none is left. The bound keeps a store that reports a removal without doing it from
    // looping forever; it also means that items beyond the first 1000 would stay.
    for (int i = 0; i < 1000; ++i) {
        std::optional<kc::Item> item = store.findInternet({});
        if (!item) break;
        // This leaves only the wipe, not its caller, so the next case still runs on whatever
        // remains.
        ASSERT_TRUE(store.remove(item->ref));
    }
}

// The table is built on the first call and shared from then on. The lambdas capture nothing, so
// the same table can serve several stores in one process.
inline const std::vector<KeychainCase>& keychainContractCases() {
    static const std::vector<KeychainCase> cases = {
        {"empty generic password reads back empty; empty internet password reads back as none",
         [](TWKKeychain& k, kc::Store&) {
             ASSERT_TRUE(k.storePassword("", "svc", "acct"));
             kc::ItemRef ref;
             EXPECT_EQ(k.passwordForService("svc", "acct", &ref), std::optional<std::string>(""));
             EXPECT_FALSE(ref.empty());
             ASSERT_TRUE(k.setInternetPassword("", "host.example", "user", 8080, kTWKKeychainProtocolHTTPProxy));
             kc::ItemRef internetRef;
             // A generic read tells an empty password from a missing one by its value. Here both
             // give nullopt, so only the reference shows that the item exists.
             EXPECT_EQ(k.inernetPasswordForService("host.example", "user", 8080, kTWKKeychainProtocolHTTPProxy,
                                                   &internetRef),
                       std::nullopt);
             EXPECT_FALSE(internetRef.empty()) << "the item exists; only its password is empty";
         }},
        {"second internet add with the same attributes answers NO and keeps the first",
         [](TWKKeychain& k, kc::Store&) {
             ASSERT_TRUE(k.setInternetPassword("first", "host.example", "user", 3128, kTWKKeychainProtocolSOCKS));
             // Unlike storePassword, setInternetPassword does not overwrite; to change a password,
             // the old item has to be removed first.
             EXPECT_FALSE(k.setInternetPassword("second", "host.example", "user", 3128, kTWKKeychainProtocolSOCKS));
             EXPECT_EQ(k.inernetPasswordForService("host.example", "user", 3128, kTWKKeychainProtocolSOCKS),
                       std::optional<std::string>("first"));
             // Another port is another item.
             EXPECT_TRUE(k.setInternetPassword("other", "host.example", "user", 3129, kTWKKeychainProtocolSOCKS));
             EXPECT_EQ(k.inernetPasswordForService("host.example", "user", 3129, kTWKKeychainProtocolSOCKS),
                       std::optional<std::string>("other"));
         }},
        {"removeAllPasswordsForService removes the service's three items and nothing else",
         [](TWKKeychain& k, kc::Store& store) {
             for (const char* account : {"a", "b", "c"}) ASSERT_TRUE(k.storePassword("pw", "svc", account));
             // The two neighbours check the limits of the removal: "svc-other" would be lost to a
             // prefix match, and the internet item, whose server is also "svc", to a search that
             // ignored the class.
             ASSERT_TRUE(k.storePassword("keep", "svc-other", "a"));
             ASSERT_TRUE(k.setInternetPassword("net", "svc", "a", 1, 0));
             EXPECT_EQ(k.removeAllPasswordsForService("svc"), 3);
             EXPECT_EQ(k.passwordForService("svc", std::nullopt), std::nullopt);
             EXPECT_TRUE(store.listGeneric(std::string("svc")).empty());
             EXPECT_EQ(k.passwordForService("svc-other", "a"), std::optional<std::string>("keep"));
             EXPECT_EQ(k.inernetPasswordForService("svc", "a", 1, 0), std::optional<std::string>("net"));
             // With nothing left to remove, the answer is a count of 0.
             EXPECT_EQ(k.removeAllPasswordsForService("svc"), 0);
         }},
        {"storePassword replaces an existing password in place and removes the item without one",
         [](TWKKeychain& k, kc::Store& store) {
             ASSERT_TRUE(k.storePassword("old", "svc", "acct"));
             // The reference is kept to show that the second store changes the secret of the
             // existing item. Removing and adding again could give the same password but a
             // different reference.
             kc::ItemRef before;
             ASSERT_TRUE(k.passwordForService("svc", "acct", &before));
             ASSERT_TRUE(k.storePassword("new", "svc", "acct"));
             kc::ItemRef after;
             EXPECT_EQ(k.passwordForService("svc", "acct", &after), std::optional<std::string>("new"));
             EXPECT_EQ(after, before) << "the same item, its attributes left";
             EXPECT_EQ(store.listGeneric(std::string("svc")).size(), 1u);
             // Only nullopt removes the item; an empty string is a password and is stored, as the
             // first case shows.
             EXPECT_TRUE(k.storePassword(std::nullopt, "svc", "acct"));
             EXPECT_EQ(k.passwordForService("svc", "acct"), std::nullopt);
             EXPECT_FALSE(k.storePassword(std::nullopt, "svc", "acct")) << "nothing left to remove";
             EXPECT_FALSE(k.removePasswordForService("svc", "acct"));
         }},
        {"an absent or empty text matches any value and is stored as the empty text",
         [](TWKKeychain& k, kc::Store& store) {
             ASSERT_TRUE(k.storePassword("pw", "svc", "someone"));
             EXPECT_EQ(k.passwordForService("svc", std::nullopt), std::optional<std::string>("pw"));
             // In a search the empty text is a wildcard just like nullopt, so the keychain cannot
             // be asked for an item whose account is really empty.
             EXPECT_EQ(k.passwordForService("svc", ""), std::optional<std::string>("pw"));
             EXPECT_EQ(k.passwordForService(std::nullopt, "someone"), std::optional<std::string>("pw"));
             EXPECT_EQ(k.passwordForService("svc", "nobody"), std::nullopt);
             // A service of its own is used because a search with no account under "svc" would
             // also match the item of "someone".
             ASSERT_TRUE(k.storePassword("anon", "svc-anon", std::nullopt));
             // Read from the store, since the keychain returns only the password and the stored
             // attributes are what is being checked.
             std::optional<kc::Item> item = store.findGeneric({std::string("svc-anon"), std::nullopt});
             ASSERT_TRUE(item);
             EXPECT_EQ(item->itemClass, kc::ItemClass::Generic);
             EXPECT_EQ(item->service, "svc-anon");
             EXPECT_EQ(item->account, "");
             EXPECT_EQ(item->secret, "anon");
             // The empty account is an exact attribute on add: a second anonymous add is a duplicate.
             EXPECT_FALSE(store.addGeneric("svc-anon", "", "again"));
         }},
        {"port 0 and protocol 0 match any stored value; other values must be equal",
         [](TWKKeychain& k, kc::Store& store) {
             ASSERT_TRUE(k.setInternetPassword("pw", "host.example", "user", 8443, kTWKKeychainProtocolHTTPSProxy));
             EXPECT_EQ(k.inernetPasswordForService("host.example", "user", 0, 0), std::optional<std::string>("pw"));
             EXPECT_EQ(k.inernetPasswordForService("host.example", "user", 8443, 0), std::optional<std::string>("pw"));
             EXPECT_EQ(k.inernetPasswordForService("host.example", "user", 0, kTWKKeychainProtocolHTTPSProxy),
                       std::optional<std::string>("pw"));
             EXPECT_EQ(k.inernetPasswordForService(std::nullopt, std::nullopt, 0, 0), std::optional<std::string>("pw"));
             // Zero is a wildcard only in the query. With 8443 stored, asking for 8444 finds
             // nothing, even though the protocol is left open.
             EXPECT_EQ(k.inernetPasswordForService("host.example", "user", 8444, 0), std::nullopt);
             EXPECT_EQ(k.inernetPasswordForService("host.example", "user", 0, kTWKKeychainProtocolHTTPProxy),
                       std::nullopt);
             std::optional<kc::Item> item = store.findInternet({});
             ASSERT_TRUE(item);
             EXPECT_EQ(item->itemClass, kc::ItemClass::Internet);
             EXPECT_EQ(item->server, "host.example");
             EXPECT_EQ(item->account, "user");
             EXPECT_EQ(item->port, 8443);
             EXPECT_EQ(item->protocol, kTWKKeychainProtocolHTTPSProxy);
         }},
        {"port and protocol 0 are stored as 0 and protocol codes keep all 32 bits",
         [](TWKKeychain& k, kc::Store&) {
             ASSERT_TRUE(k.setInternetPassword("zero", "host.example", "user", 0, 0));
             // On add, 0 is an ordinary value that must be equal, so a second item with port and
             // protocol 0 is a duplicate.
             EXPECT_FALSE(k.setInternetPassword("again", "host.example", "user", 0, 0));
             // 0xFFFFFFFE does not fit a signed 32-bit integer, so a store that narrows or
             // sign-extends the protocol would fail to find it again. 65535 is the highest port
             // number.
             ASSERT_TRUE(k.setInternetPassword("high", "host.example", "user", 65535, 0xFFFFFFFEu));
             kc::ItemRef ref;
             // The item stored with zeros has the same server and account but must not match here:
             // a stored 0 is not a wildcard.
             EXPECT_EQ(k.inernetPasswordForService("host.example", "user", 65535, 0xFFFFFFFEu, &ref),
                       std::optional<std::string>("high"));
             EXPECT_TRUE(k.removeInternetPasswordForService("host.example", "user", 65535, 0xFFFFFFFEu));
             // Asked only after "high" is gone, because a query of 0 and 0 matches both items and
             // could return either.
             EXPECT_EQ(k.inernetPasswordForService("host.example", "user", 0, 0), std::optional<std::string>("zero"));
             EXPECT_FALSE(k.removeInternetPasswordForService("host.example", "user", 65535, 0xFFFFFFFEu));
         }},
        {"an item of one class is never found by a search of the other class",
         [](TWKKeychain& k, kc::Store& store) {
             // Server and account carry the same text as the service and account searched for
             // below, so nothing but the class can keep the item out of the results.
             ASSERT_TRUE(k.setInternetPassword("net", "same", "same", 0, 0));
             EXPECT_EQ(k.passwordForService("same", "same"), std::nullopt);
             EXPECT_EQ(k.passwordForService(std::nullopt, "same"), std::nullopt);
             // Even a search with no conditions at all stays within its class.
             EXPECT_EQ(k.passwordForService(std::nullopt, std::nullopt), std::nullopt);
             EXPECT_TRUE(store.listGeneric(std::nullopt).empty());
             EXPECT_EQ(k.removeAllPasswordsForService(std::nullopt), 0);
             EXPECT_FALSE(k.removePasswordForService("same", "same"));
             ASSERT_TRUE(k.storePassword("gen", "only-generic", "acct"));
             EXPECT_EQ(k.inernetPasswordForService("only-generic", "acct", 0, 0), std::nullopt);
             // Also shows that the two removals above, which matched no generic item, left the
             // internet one in place.
             EXPECT_EQ(k.inernetPasswordForService("same", "same", 0, 0), std::optional<std::string>("net"));
         }},
        {"passwords keep their UTF-8 bytes; references of no item are refused",
         [](TWKKeychain& k, kc::Store& store) {
             // Two-byte and three-byte characters, so a store that converts the text to another
             // encoding or cuts it by characters would return different bytes.
             const std::string password = "p\xC3\xA4ss w\xC3\xB6rd \xE2\x9C\x93";
             ASSERT_TRUE(k.storePassword(password, "svc", "acct"));
             EXPECT_EQ(k.passwordForService("svc", "acct"), std::optional<std::string>(password));
             // Three ways for a reference to name nothing: empty, a well-formed path to no item,
             // and text that is no path. Each must answer false and, as the last check shows,
             // leave the stored password unchanged.
             EXPECT_FALSE(store.replaceSecret(kc::ItemRef{}, "x"));
             EXPECT_FALSE(store.remove(kc::ItemRef{"/org/freedesktop/secrets/collection/none/1"}));
             EXPECT_FALSE(store.remove(kc::ItemRef{"not a reference"}));
             EXPECT_EQ(k.passwordForService("svc", "acct"), std::optional<std::string>(password));
         }},
    };
    return cases;
}

// Runs every case on the store, installed as the process's store, emptied before each case.
inline void runKeychainContract(const kc::StorePtr& store) {
    // The store must not be null, as it is dereferenced below. It is installed before the shared
    // keychain is first used here, and it stays the default after the run, so a later test that
    // needs another store has to set it.
    kc::setDefaultStore(store);
    TWKKeychain& keychain = TWKKeychain::sharedKeychain();
    for (const KeychainCase& c : keychainContractCases()) {
        SCOPED_TRACE(c.name);
        wipeKeychainStore(*store);
        c.run(keychain, *store);
    }
    // The last case leaves its item behind; this keeps a persistent store from holding test
    // passwords after the run.
    wipeKeychainStore(*store);
}

}  // namespace twk::test
