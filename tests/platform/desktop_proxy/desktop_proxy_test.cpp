// Detection, the dictionary's checks, the KDE backend on kioslaverc fixtures, the none backend and the
// engine's calls. The program runs on a private session bus, so the KIO signal reaches no desktop.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/desktop_proxy.hpp"
#include "platform/desktop_proxy_backend.hpp"
#include "platform/paths.hpp"
#include "private_session_bus.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;
using platform::DesktopProxyBackend;
using platform::ErrorPtr;
using platform::Value;

// The work sits in a constructor so that it can run during static initialization, which is before
// a test body could open a connection to the session bus.
struct PrivateSessionBus {
    PrivateSessionBus() { twk::test::runInPrivateSessionBus(); }
};
// Defined above the tests, so within this source it is initialized before they are registered.
// Moving it into a test or fixture would let earlier tests reach the bus that the program was
// started with.
const PrivateSessionBus privateSessionBus;

TEST(DesktopProxyDetection, ChoosesTheBackendOfTheSession) {
    struct Case {
        const char* desktop;
        const char* forced;
        bool schema;
        DesktopProxyBackend expected;
    };
    // The schema flag matters only where the desktop leads to the gnome backend: "GNOME" without
    // it gives none, while "KDE" gives kde either way. A forced name wins over the desktop, and a
    // forced "gnome" holds even with no schema. An unknown forced name such as "bogus" is ignored,
    // so "KDE" still gives kde. "ubuntu:GNOME" shows that the desktop value is a colon-separated
    // list.
    const Case cases[] = {
        {"KDE", "", true, DesktopProxyBackend::kde},
        {"KDE", "", false, DesktopProxyBackend::kde},
        {"GNOME", "", true, DesktopProxyBackend::gnome},
        {"ubuntu:GNOME", "", true, DesktopProxyBackend::gnome},
        {"GNOME", "", false, DesktopProxyBackend::none},
        {"Unity", "", true, DesktopProxyBackend::gnome},
        {"Budgie:GNOME", "", true, DesktopProxyBackend::gnome},
        {"X-Cinnamon", "", true, DesktopProxyBackend::gnome},
        {"MATE", "", true, DesktopProxyBackend::gnome},
        {"XFCE", "", true, DesktopProxyBackend::gnome},
        {"LXQt", "", true, DesktopProxyBackend::none},
        {"sway", "", true, DesktopProxyBackend::none},
        {"", "", true, DesktopProxyBackend::none},
        {"GNOME", "kde", true, DesktopProxyBackend::kde},
        {"KDE", "gnome", false, DesktopProxyBackend::gnome},
        {"KDE", "none", true, DesktopProxyBackend::none},
        {"KDE", "bogus", true, DesktopProxyBackend::kde},
    };
    // All three inputs go in as arguments, so the cases need no change to the environment of the
    // process and cannot affect one another.
    for (const Case& c : cases) {
        EXPECT_EQ(platform::detectDesktopProxyBackend(c.desktop, c.forced, c.schema), c.expected)
            << "XDG_CURRENT_DESKTOP=" << c.desktop << " TARNWICK_DESKTOP_PROXY=" << c.forced << " schema=" << c.schema;
    }
}

TEST(DesktopProxySettings, ReadsTheDictionaryAsTheHelperWritesIt) {
    // The types are mixed on purpose. "enable" counts as on for true and "1" and as off for 0, and
    // a port may be the string "8080" or the whole number 1080.0. The line feed and comma in the
    // password do not fail the parse, and the empty exception is dropped.
    auto settings = platform::parseDesktopProxySettings(Value::parse(R"({
        "exceptions": ["localhost", "", "*.lan"],
        "http": {"enable": true, "server": "proxy.example", "port": "8080", "username": "ana", "pw": "x\ny,z"},
        "https": {"enable": 0, "server": "off.example", "port": 1},
        "socks": {"enable": "1", "server": "::1", "port": 1080.0}})"));
    // These checks are ASSERT rather than EXPECT because the lines after them dereference the
    // result, which is empty after a failed parse.
    ASSERT_TRUE(settings);
    ASSERT_TRUE(settings->http);
    EXPECT_EQ(settings->http->host, "proxy.example");
    EXPECT_EQ(settings->http->port, 8080);
    EXPECT_EQ(settings->httpUsername, "ana");
    // An entry that is switched off yields no endpoint at all, even though its server and port are
    // well formed.
    EXPECT_FALSE(settings->https);
    ASSERT_TRUE(settings->socks);
    EXPECT_EQ(settings->socks->host, "::1");
    EXPECT_EQ(settings->socks->port, 1080);
    EXPECT_EQ(settings->exceptions, (std::vector<std::string>{"localhost", "*.lan"}));

    // An enabled entry with an empty server counts as not enabled instead of as an error. Without
    // an "exceptions" key the list is absent, which differs from a list that was given: the KDE
    // backend then writes no NoProxyFor line when it adds its group.
    auto plain = platform::parseDesktopProxySettings(Value::parse(R"({"http": {"enable": 1, "server": ""}})"));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->anyEnabled());
    EXPECT_FALSE(plain->exceptions);

    struct Bad {
        const char* json;
        const char* key;
    };
    // Each row breaks one check, and its key is text that the error message must contain. Port
    // 65536 is one above the largest 16-bit value. U+0085 is a control character that takes two
    // bytes in UTF-8, both above 0x7F, so a test for bytes below 0x20 would let it through. The
    // JSON text "a\\b" decodes to a single backslash.
    const Bad bad[] = {
        {R"([])", "config"},
        {R"({"http": 1})", "\"http\""},
        {R"({"http": {"enable": 1, "server": 5}})", "http.server"},
        {R"({"https": {"enable": 1, "server": "a..b"}})", "https.server"},
        {R"({"socks": {"enable": 1, "server": "10.0.0.1/8"}})", "socks.server"},
        {R"({"http": {"enable": 1, "server": "h", "port": -1}})", "http.port"},
        {R"({"http": {"enable": 1, "server": "h", "port": "eighty"}})", "http.port"},
        {R"({"socks": {"enable": 1, "server": "h", "port": 65536}})", "socks.port"},
        {R"({"http": {"enable": 1, "server": "h", "username": "a\u0085b"}})", "http.username"},
        {R"({"exceptions": "localhost"})", "exceptions"},
        {R"({"exceptions": ["a\\b"]})", "exceptions"},
        {R"({"exceptions": ["a\tb"]})", "exceptions"},
    };
    for (const Bad& b : bad) {
        // Declared inside the loop, so an error left by the previous row cannot satisfy the checks
        // of this one.
        ErrorPtr error;
        EXPECT_FALSE(platform::parseDesktopProxySettings(Value::parse(b.json), &error)) << b.json;
        ASSERT_TRUE(error) << b.json;
        EXPECT_EQ(error->domain, platform::kDesktopProxyErrorDomain);
        EXPECT_EQ(error->code, static_cast<int64_t>(platform::DesktopProxyErrorCode::invalidSettings));
        EXPECT_NE(error->localizedDescription().find(b.key), std::string::npos) << error->localizedDescription();
    }
}

// Collects the reparse signals of KIO on the (private) session bus.
class KioSignalWatch {
public:
    // GDBus delivers a signal to the main context that was the thread default at the time of the
    // subscription. Pushing a context of its own first means that callbacks run only while this
    // object iterates it, on the test's thread, so arguments_ needs no lock.
    KioSignalWatch() {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address != nullptr) {
            // A connection of its own, not the shared one from g_bus_get_sync, so the destructor
            // can close it without cutting off other users of the session bus in this process. The
            // message bus flag makes GDBus send the Hello call that a bus expects from a new
            // client.
            bus_ = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        if (error != nullptr) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        if (bus_ != nullptr) {
            // A null sender matches signals from whichever connection emits them. The callback
            // keeps a raw pointer to this object, so the object has to stay at one address until
            // it unsubscribes.
            subscription_ = g_dbus_connection_signal_subscribe(
                bus_, nullptr, "org.kde.KIO.Scheduler", "reparseSlaveConfiguration", "/KIO/Scheduler", nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                   gpointer self) {
                    const gchar* text = nullptr;
                    // The type is checked first because g_variant_get requires a format that
                    // matches the value. "&s" borrows the string from the variant, so it is copied
                    // into arguments_ before the callback returns. Other signatures are recorded
                    // as "<bad>", which makes a comparison with empty strings fail visibly.
                    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) g_variant_get(parameters, "(&s)", &text);
                    static_cast<KioSignalWatch*>(self)->arguments_.emplace_back(text != nullptr ? text : "<bad>");
                },
                this, nullptr);
            // A round trip, so the match rule is in place before anything is sent.
            GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            // Only the arrival of the reply matters, not its value. The bus handles the messages
            // of one connection in order, so a reply to GetId means that the earlier match request
            // was handled too.
            if (reply != nullptr) g_variant_unref(reply);
        }
    }
    ~KioSignalWatch() {
        if (bus_ != nullptr) {
            // Unsubscribing comes before the close and the release, as the subscription id has a
            // meaning only on this connection.
            g_dbus_connection_signal_unsubscribe(bus_, subscription_);
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        // Runs whatever is still queued without blocking, so that no source left by the connection
        // is pending when the context is released. The pop must happen on the thread that did the
        // push.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    // Waits up to 20 s for `count` signals in all.
    const std::vector<std::string>& waitFor(size_t count) {
        // The monotonic clock counts microseconds and does not jump with the wall clock, so the
        // limit is 20 * 1,000,000 ticks from now.
        const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
        while (arguments_.size() < count && g_get_monotonic_time() < deadline) {
            // The iteration below blocks until some source is ready. This 200 ms timer guarantees
            // a wake-up, so the deadline is looked at again even when no signal comes; without it
            // a missing signal would hang the test.
            GSource* timeout = g_timeout_source_new(200);
            g_source_set_callback(timeout, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(timeout, context_);
            g_main_context_iteration(context_, TRUE);
            // The timer may not have fired if a signal came first. Destroying it detaches it from
            // the context, so unused timers do not pile up over the rounds.
            g_source_destroy(timeout);
            g_source_unref(timeout);
        }
        // After a timeout this returns what has arrived so far, and the caller's comparison then
        // shows the shorter list. The count covers the whole life of the watch, not the signals
        // since the last call.
        return arguments_;
    }

private:
    GMainContext* context_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    guint subscription_ = 0;
    std::vector<std::string> arguments_;
};

class KdeDesktopProxy : public ::testing::Test {
protected:
    void SetUp() override {
        // Starts from the current roots and replaces just the two that these tests write to. The
        // configuration folder is created here but the state folder is not, so a test that plants
        // a record by hand creates its parent first.
        platform::paths::Roots roots = platform::paths::currentRoots();
        roots.userConfig = dir_.path() / "config";
        roots.userState = dir_.path() / "state";
        fs::create_directories(roots.userConfig);
        // The redirection is in place before the applier is made, so neither its construction nor
        // its later calls work on the user's own configuration.
        scope_ = std::make_unique<platform::paths::ScopedRoots>(roots);
        applier_ = platform::makeDesktopProxy(DesktopProxyBackend::kde);
    }
    void TearDown() override {
        // Reverse order of SetUp: the applier goes while the redirected roots still hold, then the
        // roots are put back. The temporary folder outlives both, as it is a member destroyed with
        // the fixture.
        applier_.reset();
        scope_.reset();
    }

    fs::path file() const { return platform::kdeProxyConfigFile(); }
    bool apply(const std::string& json) {
        ErrorPtr error;
        const bool ok = applier_->apply(Value::parse(json), &error);
        // The message after << is evaluated only when the expectation fails, that is, when error
        // is set, so the dereference never meets a null pointer. Tests that expect an error call
        // applier_ directly instead of this helper.
        EXPECT_FALSE(error) << error->localizedDescription();
        return ok;
    }
    bool restore() {
        ErrorPtr error;
        const bool ok = applier_->restore(&error);
        EXPECT_FALSE(error) << error->localizedDescription();
        return ok;
    }

    twk::test::TempDir dir_{"kde-proxy"};
    std::unique_ptr<platform::paths::ScopedRoots> scope_;
    std::unique_ptr<platform::DesktopProxy> applier_;
};

// Holds what a careless rewrite would lose: spaces around "=", a comment, a key with an "[$e]"
// suffix, a foreign key inside the edited group and a subgroup whose header begins with the same
// text. The group has no httpsProxy or socksProxy line, so applying must add lines as well as
// replace them.
constexpr char kFixture[] =
    "[$Version]\n"
    "update_info=kioslave.upd:proxy,kioslave.upd:cleanup\n"
    "\n"
    "[Cache Settings]\n"
    "CacheEnabled = true\n"
    "# a comment the user wrote\n"
    "\n"
    "[Proxy Settings]\n"
    "AuthMode=0\n"
    "NoProxyFor = .local , 192.168.0.0/16\n"
    "ProxyType=4\n"
    "Proxy Config Script=http://wpad.example/wpad.dat\n"
    "httpProxy[$e]=$HTTP_PROXY\n"
    "\n"
    "[Proxy Settings][Sub Group]\n"
    "key=value\n"
    "\n"
    "[UserAgent]\n"
    "SendUserAgent=true";  // no final line feed

TEST_F(KdeDesktopProxy, ChangesOnlyItsKeysAndPutsEveryLineBack) {
    twk::test::put(file(), kFixture);
    // Created before the first apply because the bus does not keep signals for later subscribers.
    // Two applies and one restore follow, which makes the three announcements awaited further
    // down.
    KioSignalWatch watch;
    ASSERT_TRUE(apply(R"({"http":{"enable":1,"server":"10.0.0.1","port":3128,"username":"ana","pw":"pw-never-written"},
                          "https":{"enable":1,"server":"2001:db8::1","port":3129},
                          "exceptions":["localhost","*.lan"]})"));
    // Comparing the whole text proves that the other lines stay as they were. The "httpProxy[$e]"
    // line is replaced in its place by a plain httpProxy, and the two missing keys go in before
    // the blank line that ends the group. The IPv6 address gets brackets, a space separates host
    // and port, and the disabled socks entry becomes an empty value.
    EXPECT_EQ(twk::test::slurp(file()),
              "[$Version]\n"
              "update_info=kioslave.upd:proxy,kioslave.upd:cleanup\n"
              "\n"
              "[Cache Settings]\n"
              "CacheEnabled = true\n"
              "# a comment the user wrote\n"
              "\n"
              "[Proxy Settings]\n"
              "AuthMode=0\n"
              "NoProxyFor=localhost,*.lan\n"
              "ProxyType=1\n"
              "Proxy Config Script=http://wpad.example/wpad.dat\n"
              "httpProxy=http://10.0.0.1 3128\n"
              "httpsProxy=http://[2001:db8::1] 3129\n"
              "socksProxy=\n"
              "\n"
              "[Proxy Settings][Sub Group]\n"
              "key=value\n"
              "\n"
              "[UserAgent]\n"
              "SendUserAgent=true");
    // The comparison above already shows that the password is not in kioslaverc. The record is a
    // second place where it could have been stored.
    EXPECT_EQ(twk::test::slurp(platform::desktopProxyRestoreFile()).find("pw-never-written"), std::string::npos);
    // A second apply of the same connection keeps the first record.
    ASSERT_TRUE(apply(R"({"socks":{"enable":1,"server":"socks.example","port":1080}})"));
    // The second apply names only socks, so the http and https values of the first are emptied
    // instead of kept. The keys keep their places in the group.
    EXPECT_NE(twk::test::slurp(file()).find("httpProxy=\nhttpsProxy=\nsocksProxy=socks://socks.example 1080\n\n"),
              std::string::npos)
        << twk::test::slurp(file());
    ASSERT_TRUE(restore());
    EXPECT_EQ(twk::test::slurp(file()), kFixture);
    // A successful restore uses up its record; otherwise the next restore would put old lines over
    // changes the user made since.
    EXPECT_FALSE(fs::exists(platform::desktopProxyRestoreFile()));
    // Every write is announced to KIO with an empty string.
    EXPECT_EQ(watch.waitFor(3), (std::vector<std::string>{"", "", ""}));

    // A restore without a record changes nothing and announces nothing.
    ASSERT_TRUE(restore());
    EXPECT_EQ(twk::test::slurp(file()), kFixture);
}

// A kioslaverc that is a symbolic link (through a second link) into a dotfiles folder stays a link; its
// target is edited and put back.
TEST_F(KdeDesktopProxy, ALinkStaysALinkAndItsTargetIsEdited) {
    // The path has two links: kioslaverc points to dotfiles/current/kioslaverc, and "current"
    // points to the folder "kde". A write that replaces the name by a rename without resolving
    // both would turn the link into a plain file.
    const fs::path dotfiles = dir_.path() / "dotfiles";
    fs::create_directories(dotfiles / "kde");
    const fs::path target = dotfiles / "kde/kioslaverc";
    twk::test::put(target, kFixture);
    ::chmod(target.c_str(), 0640);
    fs::create_symlink(dotfiles / "kde", dotfiles / "current");
    fs::create_symlink(dotfiles / "current/kioslaverc", file());
    // The second round shows that the restored state, with its link and file mode, is a valid
    // start for another apply.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(apply(R"({"http":{"enable":1,"server":"10.0.0.1","port":3128}})"));
        // symlink_status looks at the link itself, whereas status would follow it and report the
        // regular file behind it.
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
        EXPECT_EQ(fs::read_symlink(file()), dotfiles / "current/kioslaverc");
        EXPECT_NE(twk::test::slurp(target).find("httpProxy=http://10.0.0.1 3128\n"), std::string::npos);
        // 0640 differs from the 0600 that a newly created file gets, so this tells a kept mode
        // from a default one.
        EXPECT_EQ(twk::test::modeOf(target), 0640u);
        ASSERT_TRUE(restore());
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
        EXPECT_EQ(twk::test::slurp(target), kFixture);
        // Nothing left beside the target.
        EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles / "kde"), fs::directory_iterator()), 1);
    }
    // A link whose target is missing: the target is made, and taken away again.
    fs::remove(target);
    ASSERT_TRUE(apply(R"({"socks":{"enable":1,"server":"127.0.0.1","port":1080}})"));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    ASSERT_TRUE(restore());
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
    // Asks about the name itself, so even a dangling link left at the target would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
}

TEST_F(KdeDesktopProxy, AddsTheGroupOrTheFileAndTakesThemAwayAgain) {
    const std::string withoutGroup = "[Cache Settings]\nCacheEnabled=true\n";
    // The three texts end in one line feed, two and none. To get a blank line before the new
    // header they need one more, no more and two more. The restore has to take away just what was
    // added, so it cannot simply cut the group and trim the end.
    for (const std::string& start : {withoutGroup, std::string("[Cache Settings]\nCacheEnabled=true\n\n"),
                                     std::string("[Cache Settings]\nCacheEnabled=true")}) {
        twk::test::put(file(), start);
        ASSERT_TRUE(apply(R"({"socks":{"enable":1,"server":"127.0.0.1","port":1080}})"));
        EXPECT_NE(twk::test::slurp(file()).find("\n\n[Proxy Settings]\nProxyType=1\nhttpProxy=\nhttpsProxy=\n"
                                                "socksProxy=socks://127.0.0.1 1080\n"),
                  std::string::npos)
            << twk::test::slurp(file());
        ASSERT_TRUE(restore());
        EXPECT_EQ(twk::test::slurp(file()), start);
    }
    // With no file at all there is no preceding text, so the group starts on the first line
    // without a blank line before it.
    fs::remove(file());
    ASSERT_TRUE(apply(R"({"http":{"enable":1,"server":"h.example","port":8080}})"));
    EXPECT_EQ(twk::test::slurp(file()),
              "[Proxy Settings]\nProxyType=1\nhttpProxy=http://h.example 8080\nhttpsProxy=\nsocksProxy=\n");
    // A file made by the applier is readable and writable by its owner only.
    EXPECT_EQ(twk::test::modeOf(file()), 0600u);
    ASSERT_TRUE(restore());
    // The file did not exist before the apply, so the restore deletes it instead of leaving an
    // empty one.
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(KdeDesktopProxy, BadValuesAndDamagedRecordsChangeNothing) {
    twk::test::put(file(), kFixture);
    ErrorPtr error;
    // The JSON escape decodes to a real line feed. Written out unchecked, this host would add a
    // line "ProxyType=0" of its own to the group.
    EXPECT_FALSE(applier_->apply(Value::parse(R"({"http":{"enable":1,"server":"h\nProxyType=0","port":1}})"), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, static_cast<int64_t>(platform::DesktopProxyErrorCode::invalidSettings));
    EXPECT_EQ(twk::test::slurp(file()), kFixture);
    EXPECT_FALSE(fs::exists(platform::desktopProxyRestoreFile()));

    // A record may only give back lines of the applier's own keys.
    fs::create_directories(platform::desktopProxyRestoreFile().parent_path());
    // The first record gives a line of another key under an allowed name, the second names a key
    // that is not the applier's, and the third hides a new group header behind a line feed. In all
    // three the file must stay byte for byte the same.
    for (const char* record : {R"({"backend":"kde","values":{"keys":{"ProxyType":["Other=1"]}}})",
                               R"({"backend":"kde","values":{"keys":{"AuthMode":["AuthMode=1"]}}})",
                               R"({"backend":"kde","values":{"keys":{"ProxyType":["ProxyType=1\n[X]"]}}})"}) {
        twk::test::put(platform::desktopProxyRestoreFile(), record);
        error.reset();
        EXPECT_FALSE(applier_->restore(&error)) << record;
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, static_cast<int64_t>(platform::DesktopProxyErrorCode::badRecord));
        EXPECT_EQ(twk::test::slurp(file()), kFixture);
    }
    // A record whose backend is unknown cannot be put back by anyone, so it counts as damaged and
    // does not stay where each later restore would meet it.
    twk::test::put(platform::desktopProxyRestoreFile(), R"({"backend":"other","values":{}})");
    error.reset();
    EXPECT_FALSE(applier_->restore(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, static_cast<int64_t>(platform::DesktopProxyErrorCode::badRecord));
    EXPECT_FALSE(fs::exists(platform::desktopProxyRestoreFile()));  // moved aside
    EXPECT_EQ(twk::test::slurp(file()), kFixture);
}

// The restore reads the record file and hands its bytes on: given the same bytes, the second half does
// what the whole does (a record put back is removed, a damaged one moved aside where the error says);
// a record that cannot be read is left where it is.
TEST_F(KdeDesktopProxy, TheRecordsBytesRestoreAsItsFileDoes) {
    const fs::path record = platform::desktopProxyRestoreFile();
    twk::test::put(file(), kFixture);
    ASSERT_TRUE(apply(R"({"http":{"enable":1,"server":"10.0.0.1","port":3128}})"));
    // Read before the restore, which removes the record file.
    const std::string bytes = twk::test::slurp(record);
    // Makes sure that the apply changed something; otherwise the equality after the restore would
    // prove nothing.
    ASSERT_NE(twk::test::slurp(file()), kFixture);
    ErrorPtr error;
    EXPECT_TRUE(platform::desktop_proxy_detail::restoreRecordBytes(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), record, &error));
    EXPECT_FALSE(error);
    EXPECT_EQ(twk::test::slurp(file()), kFixture);
    EXPECT_FALSE(fs::exists(record));

    // Damaged: the file at the record's place is moved aside, whatever the bytes came from.
    twk::test::put(record, "on disk");
    // Valid JSON that lacks "values". It differs from the text on disk, so the content of the
    // moved file shows that the file itself was moved and not written anew from the bytes.
    const std::string damaged = R"({"backend":"kde"})";
    EXPECT_FALSE(platform::desktop_proxy_detail::restoreRecordBytes(
        std::span(reinterpret_cast<const uint8_t*>(damaged.data()), damaged.size()), record, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, static_cast<int64_t>(platform::DesktopProxyErrorCode::badRecord));
    EXPECT_FALSE(fs::exists(record));
    const std::string description = error->localizedDescription();
    const std::string prefix = "The desktop proxy record is damaged; moved to ";
    // rfind with position 0 can match only at the start, so this is a prefix test. What follows
    // the prefix is the path of the moved file.
    ASSERT_EQ(description.rfind(prefix, 0), 0u) << description;
    const fs::path aside = description.substr(prefix.size());
    EXPECT_EQ(aside.parent_path(), record.parent_path());
    EXPECT_EQ(twk::test::slurp(aside), "on disk");
    EXPECT_EQ(twk::test::slurp(file()), kFixture);

    // Unreadable: nothing is moved.
    fs::create_directory(record);
    error.reset();
    EXPECT_FALSE(applier_->restore(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, static_cast<int64_t>(platform::DesktopProxyErrorCode::badRecord));
    EXPECT_NE(error->localizedDescription().find("Unable to read the desktop proxy record"), std::string::npos)
        << error->localizedDescription();
    EXPECT_TRUE(fs::is_directory(record));
}

// The record names its backend: a record left by a KDE session is put back by any applier.
TEST_F(KdeDesktopProxy, AnyApplierRestoresARecordOfAnotherSession) {
    twk::test::put(file(), kFixture);
    ASSERT_TRUE(apply(R"({"http":{"enable":1,"server":"h.example","port":1}})"));
    // This applier's own apply stores nothing, so a restored file can only come from the restore
    // choosing the backend named in the record.
    auto none = platform::makeDesktopProxy(DesktopProxyBackend::none);
    ErrorPtr error;
    EXPECT_TRUE(none->restore(&error));
    EXPECT_FALSE(error);
    EXPECT_EQ(twk::test::slurp(file()), kFixture);
}

// Records every call, for the engine's entry points.
class RecordingApplier final : public platform::DesktopProxy {
public:
    // Held through a shared pointer, so a test can still read the calls and set a failure after it
    // has handed the applier itself away.
    struct Log {
        std::mutex mutex;
        std::vector<std::string> calls;
        ErrorPtr failure;
    };
    explicit RecordingApplier(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    bool apply(const Value& settings, ErrorPtr* error) override {
        std::lock_guard lock(log_->mutex);
        log_->calls.push_back("apply " + settings.dump());
        // One field drives both results: while failure is null the call returns true with no
        // error, and once it is set the call returns false and hands out that error. The call is
        // recorded in either case.
        platform::setError(error, log_->failure);
        return !log_->failure;
    }
    bool restore(ErrorPtr* error) override {
        std::lock_guard lock(log_->mutex);
        log_->calls.emplace_back("restore");
        platform::setError(error, log_->failure);
        return !log_->failure;
    }
    std::string describe() const override { return "recording"; }

private:
    std::shared_ptr<Log> log_;
};

TEST(DesktopProxyEntryPoints, ApplyOnlyAfterSuccessAndLogFailuresAtError) {
    auto log = std::make_shared<RecordingApplier::Log>();
    platform::desktop_proxy::setSharedForTesting(std::make_unique<RecordingApplier>(log));
    std::vector<std::pair<int32_t, std::string>> lines;
    // The route captures a local vector by reference, so it has to be taken out before this test
    // returns. The module filter keeps lines of other modules from upsetting the counts.
    platform::setModuleLogRoute([&](std::string_view module, int32_t level, std::string_view text) {
        if (module == "Desktop proxy") lines.emplace_back(level, text);
    });

    const Value config = Value::parse(R"({"http":{"enable":1,"server":"h","port":1}})");
    // The helper itself failed, so the applier must not be called. The result tests true only when
    // the applier fails; a skipped call and a successful one both give false.
    EXPECT_FALSE(platform::desktop_proxy::helperDidSetProxyConfig(
        config, platform::makeError("TWKErrorDomain", 20076, std::string("failed"))));
    EXPECT_TRUE(log->calls.empty());
    EXPECT_FALSE(platform::desktop_proxy::helperDidSetProxyConfig(config, nullptr));
    EXPECT_FALSE(platform::desktop_proxy::helperDidRestoreProxies());
    EXPECT_EQ(log->calls, (std::vector<std::string>{"apply " + config.dump(), "restore"}));
    EXPECT_TRUE(lines.empty());

    log->failure = platform::makeError(std::string(platform::kDesktopProxyErrorDomain), 3, std::string("refused"));
    EXPECT_TRUE(platform::desktop_proxy::helperDidSetProxyConfig(config, nullptr));
    EXPECT_TRUE(platform::desktop_proxy::helperDidRestoreProxies());
    // An ASSERT, since the next two lines index into the vector.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::make_pair(8, std::string("Unable to apply the desktop proxy settings: refused")));
    EXPECT_EQ(lines[1], std::make_pair(8, std::string("Unable to restore the desktop proxy settings: refused")));

    // Start-up restores only when a record was left.
    log->failure = nullptr;
    log->calls.clear();
    lines.clear();
    // No record file exists yet, so the applier is not even asked.
    EXPECT_FALSE(platform::desktop_proxy::restoreLeftoverAtStartUp());
    EXPECT_TRUE(log->calls.empty());
    fs::create_directories(platform::desktopProxyRestoreFile().parent_path());
    // The content does not matter here: the existence of the file triggers the call, and the
    // recording applier never reads it.
    twk::test::put(platform::desktopProxyRestoreFile(), "{}");
    EXPECT_FALSE(platform::desktop_proxy::restoreLeftoverAtStartUp());
    EXPECT_EQ(log->calls, (std::vector<std::string>{"restore"}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::make_pair(2, std::string("Restored the desktop proxy settings left by an earlier run")));
    // The recording applier leaves the file in place, and this test has no temporary roots to
    // discard it with. Left behind, it would break the later check that the none backend writes no
    // record.
    fs::remove(platform::desktopProxyRestoreFile());

    platform::setModuleLogRoute(nullptr);
    platform::desktop_proxy::setSharedForTesting(nullptr);
}

// The engine's header-only calls on an applier it holds; without one they do nothing.
TEST(DesktopProxyEntryPoints, TheEnginesCallsOnItsOwnApplier) {
    auto log = std::make_shared<RecordingApplier::Log>();
    RecordingApplier applier(log);
    std::vector<std::string> lines;
    // The level is dropped, as this test compares only the texts.
    const platform::desktop_proxy::LogFunction logLine = [&](int32_t, std::string_view text) { lines.emplace_back(text); };
    const Value config = Value::parse(R"({"socks":{"enable":1,"server":"h","port":1}})");

    // A null applier is a normal state here, with nothing to do and nothing to log.
    EXPECT_FALSE(platform::desktop_proxy::didSetProxyConfig(nullptr, config, nullptr, logLine));
    EXPECT_FALSE(platform::desktop_proxy::didRestoreProxies(nullptr, logLine));
    EXPECT_FALSE(platform::desktop_proxy::didSetProxyConfig(
        &applier, config, platform::makeError("TWKErrorDomain", 20076, std::string("failed")), logLine));
    EXPECT_TRUE(log->calls.empty());
    EXPECT_FALSE(platform::desktop_proxy::didSetProxyConfig(&applier, config, nullptr, logLine));
    EXPECT_FALSE(platform::desktop_proxy::didRestoreProxies(&applier, logLine));
    EXPECT_EQ(log->calls, (std::vector<std::string>{"apply " + config.dump(), "restore"}));
    log->failure = platform::makeError(std::string(platform::kDesktopProxyErrorDomain), 3, std::string("refused"));
    EXPECT_TRUE(platform::desktop_proxy::didRestoreProxies(&applier, logLine));
    // The single line comes from the failed restore, which also proves that the skipped and the
    // successful calls before it logged nothing.
    EXPECT_EQ(lines, (std::vector<std::string>{"Unable to restore the desktop proxy settings: refused"}));
}

TEST(DesktopProxyNone, SucceedsAndSaysSoOnce) {
    std::vector<std::pair<int32_t, std::string>> lines;
    platform::setModuleLogRoute([&](std::string_view module, int32_t level, std::string_view text) {
        if (module == "Desktop proxy") lines.emplace_back(level, text);
    });
    auto none = platform::makeDesktopProxy(DesktopProxyBackend::none);
    EXPECT_EQ(none->describe(), "none");
    // Two applies against one expected line: the notice comes once per applier at most, not once
    // per connection.
    for (int i = 0; i < 2; ++i) {
        ErrorPtr error;
        EXPECT_TRUE(none->apply(Value::parse(R"({"http":{"enable":1,"server":"h","port":1}})"), &error));
        EXPECT_FALSE(error);
    }
    ErrorPtr error;
    EXPECT_TRUE(none->restore(&error));
    EXPECT_FALSE(error);
    // Done before the ASSERT below, which returns from the test on failure and would otherwise
    // leave a route pointing at a destroyed vector.
    platform::setModuleLogRoute(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, "No desktop proxy backend for this session; proxies are stored by the helper only");
    EXPECT_FALSE(fs::exists(platform::desktopProxyRestoreFile()));
}

}  // namespace
