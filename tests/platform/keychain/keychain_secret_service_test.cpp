// The keychain contract on the Secret Service store, against a private gnome-keyring-daemon on a
// private session bus. Exits 77 when no writable keyring can be started.
#include <gtest/gtest.h>

// Must stand before the libsecret header, because the service, collection and item calls used
// below belong to its unstable API, which the header declares only when this macro is defined.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/TWKKeychain.hpp"
#include "keychain_contract.hpp"
#include "platform/keychain.hpp"
#include "platform/task.hpp"
#include "private_session_bus.hpp"

// POSIX leaves declaring environ to the program. SetUp walks it to build the daemon's environment.
extern char** environ;

namespace {

namespace kc = platform::keychain;
namespace fs = std::filesystem;

constexpr char kKeyringDaemon[] = "/usr/bin/gnome-keyring-daemon";

// Runs this program again inside its own session bus before anything else, so no test can reach the
// desktop's keyring.
const twk::test::PrivateSessionBus privateSessionBus;

// Waits until the name has an owner on the session bus, the daemon ended, or the time ran out.
bool waitForBusName(const char* name, const platform::TaskPtr& daemon, unsigned seconds) {
    // Lives on this stack frame while three GLib callbacks hold its address. They run only inside
    // the g_main_context_iteration calls below, on this thread, so plain bools are enough, but
    // their sources must be gone before the function returns.
    struct State {
        bool appeared = false;
        bool over = false;
        const platform::TaskPtr* daemon;
    } state{false, false, &daemon};
    // A context of its own keeps unrelated sources from running here. It has to be the thread
    // default before g_bus_watch_name is called, because the watch delivers its callbacks to the
    // context that is the default at that moment.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    const guint watch = g_bus_watch_name(
        G_BUS_TYPE_SESSION, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) { static_cast<State*>(data)->appeared = true; },
        nullptr, &state, nullptr);
    // One-shot limit on the whole wait. Sources made this way do nothing until they are attached
    // to the context.
    GSource* timeout = g_timeout_source_new_seconds(seconds);
    g_source_set_callback(
        timeout,
        [](gpointer data) -> gboolean {
            static_cast<State*>(data)->over = true;
            return G_SOURCE_REMOVE;
        },
        &state, nullptr);
    g_source_attach(timeout, context);
    // Checks every 50 ms whether the daemon still runs, so a daemon that dies at once ends the
    // wait almost immediately instead of using up the full timeout.
    GSource* exited = g_timeout_source_new(50);
    g_source_set_callback(
        exited,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<State*>(data);
            if ((*s->daemon)->isRunning()) return G_SOURCE_CONTINUE;
            s->over = true;
            return G_SOURCE_REMOVE;
        },
        &state, nullptr);
    g_source_attach(exited, context);
    while (!state.appeared && !state.over) g_main_context_iteration(context, TRUE);
    // The watch and both timers point at the local state, so all are removed here. Destroying a
    // timer that already fired is harmless, and the unref drops the reference held since its
    // creation.
    g_bus_unwatch_name(watch);
    g_source_destroy(timeout);
    g_source_unref(timeout);
    g_source_destroy(exited);
    g_source_unref(exited);
    // Dispatches without blocking whatever is still queued on the context, such as the watch's own
    // cleanup, while the context and the state still exist.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    // A name that appeared counts as success even when a timer set the other flag in the same
    // round.
    return state.appeared;
}

// Starts the daemon once for the whole program and proves that its keyring can be written before a
// test runs. A setup step that fails ends the program through skipProgram, so the tests can assume
// a working store.
class SecretServiceEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (::access(kKeyringDaemon, X_OK) != 0) skipProgram("gnome-keyring-daemon is not installed");
        const fs::path root = fs::path(std::getenv("TMPDIR")) / "keyring";
        fs::create_directories(root / "home");
        fs::create_directories(root / "data");
        std::vector<std::string> environment;
        // The inherited HOME and XDG_DATA_HOME are left out so that the two entries added below
        // are the only ones. With duplicates, which value wins would depend on the reader, and the
        // daemon could open the user's own keyring files.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            if (text.starts_with("HOME=") || text.starts_with("XDG_DATA_HOME=")) continue;
            environment.emplace_back(text);
        }
        environment.push_back("HOME=" + (root / "home").string());
        environment.push_back("XDG_DATA_HOME=" + (root / "data").string());

        platform::TaskSpec spec;
        spec.executable = kKeyringDaemon;
        // Staying in the foreground keeps the daemon the direct child, so the running check and
        // terminate act on the right process. The unlock option makes it read the keyring password
        // from standard input, hence the pipe.
        spec.arguments = {"--foreground", "--components=secrets", "--unlock"};
        spec.environment = environment;
        spec.standardInput = platform::Stdio::Pipe;
        spec.standardOutput = platform::Stdio::Null;
        spec.standardError = platform::Stdio::Null;
        platform::ErrorPtr error;
        daemon_ = platform::Task::launch(spec, &error);
        if (!daemon_) skipProgram("gnome-keyring-daemon cannot be started");
        // The login keyring's password. The daemon reads standard input to its end and takes no input at
        // all as "no password", which leaves the default collection missing.
        const std::string_view password = "twk-test";
        // Sends the eight bytes of the password without a terminating null.
        daemon_->writeInput(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
        // Has to precede the wait: the daemon reads up to the end of its input, which comes only
        // when the pipe is closed.
        daemon_->closeInput();
        if (!waitForBusName("org.freedesktop.secrets", daemon_, 30)) {
            skipProgram("gnome-keyring-daemon did not take org.freedesktop.secrets");
        }
        // Owning the bus name does not prove that items can be stored, so one item is written,
        // found and removed through the store under test. Removing it also leaves nothing behind
        // for the first test.
        kc::StorePtr probe = kc::makeSecretServiceStore();
        if (!probe->addGeneric("probe", "probe", "probe")) {
            skipProgram("the default collection cannot be written without a prompt");
        }
        std::optional<kc::Item> item = probe->findGeneric({std::string("probe"), std::string("probe")});
        if (!item || !probe->remove(item->ref)) skipProgram("the probe item cannot be read back and removed");
    }

    void TearDown() override { stopDaemon(); }

private:
    void stopDaemon() {
        // Waits for the exit only if terminate succeeded. The reset makes a second call do
        // nothing.
        if (daemon_ && daemon_->terminate()) daemon_->waitUntilExit(30);
        daemon_.reset();
    }

    // SetUp relies on this not returning: after a failed launch it would otherwise go on to use a
    // null daemon_. The daemon is stopped by hand because std::exit does not run TearDown.
    [[noreturn]] void skipProgram(const char* reason) {
        std::fprintf(stderr, "Skipping the Secret Service tests: %s\n", reason);
        stopDaemon();
        // The test root the shared main would remove on a normal end.
        if (const char* home = std::getenv("HOME")) {
            // For a HOME of /tmp/twk-test-ab/home the parent /tmp/twk-test-ab is deleted. The
            // prefix check protects a real home: /home/user gives /home, which stays. The error
            // code keeps a failed removal from throwing.
            const fs::path root = fs::path(home).parent_path();
            std::error_code ec;
            if (root.filename().string().starts_with("twk-test-")) fs::remove_all(root, ec);
        }
        // 77 is the status that Automake's test driver reports as skipped rather than failed.
        std::exit(77);
    }

    // Null before the launch and again after stopDaemon.
    platform::TaskPtr daemon_;
};

// Runs during static initialization, after privateSessionBus above, and so before the tests start.
// GoogleTest takes ownership of the environment object.
const ::testing::Environment* const secretServiceEnvironment =
    ::testing::AddGlobalTestEnvironment(new SecretServiceEnvironment);

// Another program's schema with the same attribute names.
const SecretSchema* foreignSchema() {
    static const SecretSchema* schema = [] {
        // Value initialization zeroes the whole schema, so the attribute list ends at the first
        // entry with a null name. It is built on first use and kept until the program ends.
        auto* s = new SecretSchema{};
        s->name = "org.freedesktop.Secret.Generic";
        s->flags = SECRET_SCHEMA_NONE;
        s->attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s->attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

// Looks the password up directly through libsecret, not through the store under test. A missing
// item gives nullopt; an error gives nullopt too, but also fails the test.
std::optional<std::string> foreignPassword() {
    GError* error = nullptr;
    gchar* password =
        secret_password_lookup_sync(foreignSchema(), nullptr, &error, "service", "svc", "account", "acct", nullptr);
    if (error != nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    if (password == nullptr) return std::nullopt;
    std::string text(password);
    secret_password_free(password);
    return text;
}

// The raw item behind a reference.
struct RawItem {
    std::string label;
    std::string schema;
    std::string contentType;
};

// Any failure is recorded against the running test and leaves the remaining fields empty, so the
// caller's comparisons fail as well instead of crashing.
RawItem rawItem(const kc::ItemRef& ref) {
    RawItem raw;
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return raw;
    }
    // Without the load flag the item would come back without its secret, and contentType would
    // stay empty.
    SecretItem* item =
        secret_item_new_for_dbus_path_sync(service, ref.text.c_str(), SECRET_ITEM_LOAD_SECRET, nullptr, &error);
    g_object_unref(service);
    if (item == nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return raw;
    }
    gchar* label = secret_item_get_label(item);
    raw.label = label != nullptr ? label : "";
    g_free(label);
    gchar* schema = secret_item_get_schema_name(item);
    raw.schema = schema != nullptr ? schema : "";
    g_free(schema);
    if (SecretValue* value = secret_item_get_secret(item)) {
        raw.contentType = secret_value_get_content_type(value);
        secret_value_unref(value);
    }
    g_object_unref(item);
    return raw;
}

std::string defaultCollectionPath() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return {};
    }
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                     SECRET_COLLECTION_NONE, nullptr, &error);
    g_object_unref(service);
    // A null collection without an error means that nothing is assigned to the default alias. The
    // empty path then makes the caller's assertion fail.
    if (collection == nullptr) {
        if (error != nullptr) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        return {};
    }
    // Copied before the unref, since the path belongs to the proxy.
    std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
    g_object_unref(collection);
    return path;
}

struct StoreKind {
    const char* name;
    kc::StorePtr (*make)();
};
void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

// Makes the store both the direct target and the one behind the shared TWKKeychain. It is wiped
// before and after each test, so leftovers cannot change the counts and lookups.
class KeychainSecretService : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        store_ = GetParam().make();
        kc::setDefaultStore(store_);
        twk::test::wipeKeychainStore(*store_);
    }
    void TearDown() override {
        twk::test::wipeKeychainStore(*store_);
        kc::setDefaultStore(nullptr);
    }

    kc::StorePtr store_;
};

TEST_P(KeychainSecretService, HoldsTheContract) { twk::test::runKeychainContract(store_); }

TEST_P(KeychainSecretService, ItemsAreLabelledTextInTheDefaultCollection) {
    TWKKeychain& k = TWKKeychain::sharedKeychain();
    ASSERT_TRUE(k.storePassword("pw", "svc", "acct"));
    ASSERT_TRUE(k.setInternetPassword("pw", "proxy.example", "user", 8080, kTWKKeychainProtocolHTTPProxy));
    kc::ItemRef genericRef, internetRef;
    ASSERT_TRUE(k.passwordForService("svc", "acct", &genericRef));
    // Asks with protocol 0 although the item was stored as an HTTP proxy one: 0 is expected to
    // match it anyway.
    ASSERT_TRUE(k.inernetPasswordForService("proxy.example", "user", 8080, 0, &internetRef));

    const std::string collection = defaultCollectionPath();
    ASSERT_FALSE(collection.empty());
    struct Expected {
        kc::ItemRef ref;
        const char* label;
        const char* schema;
    };
    for (const Expected& e :
         {Expected{genericRef, "Tarnwick: svc acct", "com.dovrekzo.Tarnwick.GenericPassword"},
          Expected{internetRef, "Tarnwick: proxy.example:8080 user", "com.dovrekzo.Tarnwick.InternetPassword"}}) {
        SCOPED_TRACE(e.label);
        // Checks for a prefix. The added slash stops a path under "login2" from passing for the
        // collection "login".
        EXPECT_EQ(e.ref.text.rfind(collection + "/", 0), 0u) << e.ref.text;
        const RawItem raw = rawItem(e.ref);
        EXPECT_EQ(raw.label, e.label);
        EXPECT_EQ(raw.schema, e.schema);
        EXPECT_EQ(raw.contentType, "text/plain");
    }
    // Replacing the password keeps the item's label and attributes.
    ASSERT_TRUE(k.storePassword("new", "svc", "acct"));
    // Uses the reference taken before the replacement, so it also shows that the item kept its
    // path.
    EXPECT_EQ(rawItem(genericRef).label, "Tarnwick: svc acct");
}

TEST_P(KeychainSecretService, ItemsOfOtherSchemasAreNeverFoundOrTouched) {
    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_sync(foreignSchema(), SECRET_COLLECTION_DEFAULT, "other program", "foreign",
                                           nullptr, &error, "service", "svc", "account", "acct", nullptr))
        << (error != nullptr ? error->message : "");
    TWKKeychain& k = TWKKeychain::sharedKeychain();

    EXPECT_EQ(k.passwordForService("svc", "acct"), std::nullopt);
    // Absent arguments act as wildcards, and even the widest search must not reach the foreign
    // item.
    EXPECT_EQ(k.passwordForService(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(k.inernetPasswordForService(std::nullopt, "acct", 0, 0), std::nullopt);
    EXPECT_EQ(k.removeAllPasswordsForService(std::nullopt), 0);
    EXPECT_FALSE(k.removePasswordForService("svc", "acct"));

    // Ours is a separate item; the other program's password stays.
    ASSERT_TRUE(k.storePassword("mine", "svc", "acct"));
    EXPECT_EQ(k.passwordForService("svc", "acct"), std::optional<std::string>("mine"));
    // The count is 1, not 2, although both items have the same service and account.
    EXPECT_EQ(k.removeAllPasswordsForService("svc"), 1);
    EXPECT_EQ(foreignPassword(), std::optional<std::string>("foreign"));

    // A reference to the other program's item is refused.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    // The table has no destroy functions and only borrows the literals, so the casts let nothing
    // modify or free them.
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("svc"));
    GList* items =
        secret_service_search_sync(nullptr, foreignSchema(), attributes, SECRET_SEARCH_NONE, nullptr, &error);
    g_hash_table_unref(attributes);
    ASSERT_EQ(error, nullptr);
    ASSERT_NE(items, nullptr);
    // The path is copied into the reference before the list that owns the proxy is freed.
    const kc::ItemRef foreignRef{g_dbus_proxy_get_object_path(G_DBUS_PROXY(items->data))};
    g_list_free_full(items, g_object_unref);
    EXPECT_FALSE(store_->replaceSecret(foreignRef, "overwritten"));
    EXPECT_FALSE(store_->remove(foreignRef));
    EXPECT_EQ(foreignPassword(), std::optional<std::string>("foreign"));

    // The store refuses this item, as just shown, so it is removed through libsecret itself.
    ASSERT_TRUE(secret_password_clear_sync(foreignSchema(), nullptr, &error, "service", "svc", nullptr));
}

INSTANTIATE_TEST_SUITE_P(, KeychainSecretService,
                         ::testing::Values(StoreKind{"SecretService", &kc::makeSecretServiceStore}),
                         [](const ::testing::TestParamInfo<StoreKind>& info) { return std::string(info.param.name); });

}  // namespace
