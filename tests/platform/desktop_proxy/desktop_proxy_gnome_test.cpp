// The GNOME backend against real GSettings: every step runs in its own process (the probe, gsettings)
// on the keyfile backend inside a folder of the test, so no dconf and no setting of the user is touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "RecordingProxy.hpp"
#include "desktop_proxy_child.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;
using Values = std::map<std::string, std::string>;

constexpr char kProbe[] = TWK_DESKTOP_PROXY_PROBE;
constexpr char kGsettings[] = "/usr/bin/gsettings";
constexpr char kNotice[] = "2 Restored the desktop proxy settings left by an earlier run\n";

// Each helper starts a new process with env_, so what one step leaves for the next travels only
// through the files below dir_: the keyfile with the settings and the restore record. That is what
// lets a test treat separate probe runs as separate runs of a program.
class GnomeDesktopProxy : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kGsettings, X_OK) != 0) GTEST_SKIP() << "gsettings is not installed";
        // The environment must be complete before the first run() below, because gsettings has to
        // work on the keyfile in the test folder from its very first call.
        env_ = twk::test::baseChildEnvironment();
        env_["XDG_CONFIG_HOME"] = (dir_.path() / "config").string();
        env_["XDG_STATE_HOME"] = (dir_.path() / "state").string();
        env_["GSETTINGS_BACKEND"] = "keyfile";
        env_["TARNWICK_DESKTOP_PROXY"] = "gnome";
        // The newline matters: without it, "org.gnome.system.proxy.http" alone would also match.
        if (run({kGsettings, "list-schemas"}).output.find("org.gnome.system.proxy\n") == std::string::npos) {
            GTEST_SKIP() << "the GNOME proxy schema is not installed";
        }
    }

    twk::test::ChildResult run(const std::vector<std::string>& argv) const { return twk::test::runChild(argv, env_); }

    // Runs the probe; its last line is "ok" on success.
    std::string probe(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{kProbe};
        argv.insert(argv.end(), args.begin(), args.end());
        // Drops the exit status, so tests of refused input can look at the error line instead.
        return run(argv).output;
    }
    // Runs the probe and expects success (exit status 0 also means no leak report).
    void probeOk(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{kProbe};
        argv.insert(argv.end(), args.begin(), args.end());
        const twk::test::ChildResult result = run(argv);
        // Both checks are needed: the last line shows that the command succeeded, the status that
        // the process also ended well after printing it.
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_TRUE(result.output.ends_with("ok\n")) << result.output;
    }
    void apply(const std::string& json) const {
        SCOPED_TRACE(json);
        probeOk({"apply", json});
    }
    void restore() const { probeOk({"restore"}); }

    // What gsettings prints for every key of the proxy schemas: "<schema> <key>" → value.
    Values values() const {
        Values result;
        std::istringstream lines(run({kGsettings, "list-recursively", "org.gnome.system.proxy"}).output);
        for (std::string line; std::getline(lines, line);) {
            // Splits at the second space only, as values may contain spaces themselves:
            // "org.gnome.system.proxy ignore-hosts ['localhost', 'nas.home']" gives the key
            // "org.gnome.system.proxy ignore-hosts" and the rest as its value.
            const size_t first = line.find(' ');
            const size_t second = line.find(' ', first + 1);
            result[line.substr(0, second)] = line.substr(second + 1);
        }
        return result;
    }

    // Lies below the XDG_CONFIG_HOME set above. It does not exist until something is written, so
    // tests that may not have written yet check for it first.
    fs::path keyfile() const { return dir_.path() / "config/glib-2.0/settings/keyfile"; }
    fs::path record() const { return dir_.path() / "state/Dovrek/Tarnwick/desktop-proxy-restore.json"; }

    twk::test::TempDir dir_{"gnome-proxy"};
    std::map<std::string, std::string> env_;
};

// Takes the base by value, so the caller's map stays as it was; where both maps have a key, the
// change wins.
Values withChanges(Values base, const Values& changes) {
    for (const auto& [key, value] : changes) base[key] = value;
    return base;
}

// The values each dictionary leaves, over the schema's defaults; restore brings the defaults back.
TEST_F(GnomeDesktopProxy, AppliesEachDictionaryAndRestoresTheDefaults) {
    // Read from the installed schemas instead of written down here, so keys that the test does not
    // care about may have other defaults on other systems.
    const Values defaults = values();
    ASSERT_EQ(defaults.at("org.gnome.system.proxy mode"), "'none'");
    // What an apply sets as soon as one proxy is enabled. Protocols that are not enabled get an
    // empty host and port 0, so an earlier proxy of the user cannot stay in force beside the new
    // one.
    const Values manualBase{
        {"org.gnome.system.proxy mode", "'manual'"},
        {"org.gnome.system.proxy.http host", "''"},        {"org.gnome.system.proxy.http port", "0"},
        {"org.gnome.system.proxy.http use-authentication", "false"},
        {"org.gnome.system.proxy.https host", "''"},       {"org.gnome.system.proxy.https port", "0"},
        {"org.gnome.system.proxy.socks host", "''"},       {"org.gnome.system.proxy.socks port", "0"},
    };
    struct Case {
        const char* name;
        const char* json;
        Values changes;  // over manualBase; empty: nothing changes at all
    };
    // The rows also cover the accepted spellings: "enable" as 1 or true, and a port as a number or
    // the string "8080". Without "exceptions" the ignore-hosts key keeps its value, while an empty
    // list clears it; gsettings prints that as "@as []" because an empty array needs its type
    // spelled out. A user name given for https has no key to go to, so only the http one appears.
    // In the last row socks is enabled but has no server, which counts as not enabled.
    const Case cases[] = {
        {"http only", R"({"http":{"enable":1,"server":"127.0.0.1","port":3128},"https":{"enable":false},"socks":{}})",
         {{"org.gnome.system.proxy.http host", "'127.0.0.1'"}, {"org.gnome.system.proxy.http port", "3128"}}},
        {"http and https", R"({"http":{"enable":true,"server":"proxy.example","port":"8080"},
                               "https":{"enable":true,"server":"2001:db8::5","port":8443},"socks":{}})",
         {{"org.gnome.system.proxy.http host", "'proxy.example'"}, {"org.gnome.system.proxy.http port", "8080"},
          {"org.gnome.system.proxy.https host", "'2001:db8::5'"}, {"org.gnome.system.proxy.https port", "8443"}}},
        {"socks only", R"({"exceptions":[],"socks":{"enable":true,"server":"socks.example","port":1080}})",
         {{"org.gnome.system.proxy.socks host", "'socks.example'"}, {"org.gnome.system.proxy.socks port", "1080"},
          {"org.gnome.system.proxy ignore-hosts", "@as []"}}},
        {"exceptions", R"({"http":{"enable":1,"server":"10.0.0.1","port":80},"exceptions":["localhost","*.corp.example","10.0.0.0/8"]})",
         {{"org.gnome.system.proxy.http host", "'10.0.0.1'"}, {"org.gnome.system.proxy.http port", "80"},
          {"org.gnome.system.proxy ignore-hosts", "['localhost', '*.corp.example', '10.0.0.0/8']"}}},
        {"username", R"({"http":{"enable":1,"server":"10.0.0.1","port":3128,"username":"ana","pw":"pw-never-written"},
                         "https":{"enable":1,"server":"10.0.0.2","port":3129,"username":"bo","pw":"pw-never-written"}})",
         {{"org.gnome.system.proxy.http host", "'10.0.0.1'"}, {"org.gnome.system.proxy.http port", "3128"},
          {"org.gnome.system.proxy.http use-authentication", "true"},
          {"org.gnome.system.proxy.http authentication-user", "'ana'"},
          {"org.gnome.system.proxy.https host", "'10.0.0.2'"}, {"org.gnome.system.proxy.https port", "3129"}}},
        {"enable 0", R"({"http":{"enable":0,"server":"off.example","port":3128},"https":{"enable":1,"server":"on.example","port":443}})",
         {{"org.gnome.system.proxy.https host", "'on.example'"}, {"org.gnome.system.proxy.https port", "443"}}},
        {"empty", "{}", {}},
        {"nothing enabled", R"({"http":{"enable":0,"server":"off.example","port":1},"socks":{"enable":1,"port":1080}})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        apply(c.json);
        // Three layers, later ones winning: the schema defaults, the manual base, the row's own
        // changes. For "socks only" the mode becomes 'manual', the http and https hosts are empty,
        // and the socks host and port come from the row. A row without changes expects the plain
        // defaults, so not even the mode may move.
        const Values expected = c.changes.empty() ? defaults : withChanges(withChanges(defaults, manualBase), c.changes);
        EXPECT_EQ(values(), expected);
        // A record exists exactly when something was changed, so a later start-up does not restore
        // for nothing.
        EXPECT_EQ(fs::exists(record()), !c.changes.empty());
        if (fs::exists(keyfile())) {
            EXPECT_EQ(twk::test::slurp(keyfile()).find("pw-never-written"), std::string::npos);
        }
        // Runs after the rows that changed nothing too, so restoring without a record has to
        // succeed.
        restore();
        EXPECT_EQ(values(), defaults);
        EXPECT_FALSE(fs::exists(record()));
    }
    // The probe and gsettings agree on single keys as well.
    apply(R"({"http":{"enable":1,"server":"127.0.0.1","port":3128},"exceptions":["localhost"]})");
    EXPECT_EQ(run({kGsettings, "get", "org.gnome.system.proxy", "mode"}).output, "'manual'\n");
    EXPECT_EQ(run({kGsettings, "get", "org.gnome.system.proxy.http", "port"}).output, "3128\n");
    restore();
    EXPECT_EQ(run({kGsettings, "get", "org.gnome.system.proxy", "mode"}).output, "'none'\n");
}

// The user's own values: put back byte for byte; a second apply keeps the first record; the user's
// stored proxy password is cleared while our user name is in force and never reaches the new proxy.
TEST_F(GnomeDesktopProxy, PutsTheUsersOwnValuesBackExactly) {
    // Nearly every key that an apply may write gets a value unlike its default, so one that is not
    // put back would show. The clock format belongs to another schema and shows that unrelated
    // settings in the same keyfile survive.
    const std::vector<std::vector<std::string>> userSettings{
        {"org.gnome.system.proxy", "mode", "auto"},
        {"org.gnome.system.proxy", "autoconfig-url", "http://wpad.home.example/wpad.dat"},
        {"org.gnome.system.proxy", "ignore-hosts", "['localhost', 'nas.home']"},
        {"org.gnome.system.proxy.http", "host", "home-proxy.example"},
        {"org.gnome.system.proxy.http", "port", "8888"},
        {"org.gnome.system.proxy.http", "use-authentication", "true"},
        {"org.gnome.system.proxy.http", "authentication-user", "me"},
        {"org.gnome.system.proxy.http", "authentication-password", "home-secret"},
        {"org.gnome.system.proxy.https", "host", "home-proxy.example"},
        {"org.gnome.system.proxy.https", "port", "8889"},
        {"org.gnome.system.proxy.socks", "host", "home-socks.example"},
        {"org.gnome.system.proxy.socks", "port", "1081"},
        {"org.gnome.desktop.interface", "clock-format", "12h"},
    };
    for (const auto& s : userSettings) ASSERT_EQ(run({kGsettings, "set", s[0], s[1], s[2]}).status, 0) << s[1];
    // The file's text is kept besides the values because it says more: a key reset to its default
    // and a key stored with that same value print alike in gsettings but differ in the file.
    const std::string before = twk::test::slurp(keyfile());
    const Values beforeValues = values();

    apply(R"({"http":{"enable":1,"server":"127.0.0.1","port":3128},"https":{"enable":0},"socks":{}})");
    const std::string firstRecord = twk::test::slurp(record());
    EXPECT_EQ(twk::test::modeOf(record()), 0600u);
    apply(R"({"http":{"enable":1,"server":"127.0.0.2","port":3129},"https":{"enable":0},"socks":{}})");
    EXPECT_EQ(twk::test::slurp(record()), firstRecord);
    // A later apply that touches more keys adds only those, still as the user had them.
    apply(R"({"http":{"enable":1,"server":"127.0.0.3","port":3130,"username":"ana","pw":"pw-never-written"},
              "exceptions":["localhost"]})");
    const Values applied = values();
    EXPECT_EQ(applied.at("org.gnome.system.proxy.http host"), "'127.0.0.3'");
    EXPECT_EQ(applied.at("org.gnome.system.proxy.http authentication-user"), "'ana'");
    // The stored value was "home-secret". Left there, it would be sent along with the name "ana"
    // to a proxy it was not meant for.
    EXPECT_EQ(applied.at("org.gnome.system.proxy.http authentication-password"), "''");
    EXPECT_EQ(applied.at("org.gnome.system.proxy ignore-hosts"), "['localhost']");
    EXPECT_EQ(twk::test::slurp(keyfile()).find("pw-never-written"), std::string::npos);
    EXPECT_EQ(twk::test::slurp(record()).find("pw-never-written"), std::string::npos);

    restore();
    // Covers the keys added by the third apply as well: the user name, the password and the
    // ignored hosts are back from the extended record.
    EXPECT_EQ(twk::test::slurp(keyfile()), before);
    EXPECT_EQ(values(), beforeValues);
    EXPECT_FALSE(fs::exists(record()));
}

// A run that ends without restoring (a crash) leaves the record; the next run's start-up puts the
// settings back once and says so; a start-up without a record changes nothing and says nothing.
TEST_F(GnomeDesktopProxy, StartUpRestoresWhatAnEarlierRunLeft) {
    // Gives socks a host of the user's own, so the start-up has to bring back a stored value and
    // not merely reset keys to their defaults.
    ASSERT_EQ(run({kGsettings, "set", "org.gnome.system.proxy.socks", "host", "mine.example"}).status, 0);
    const Values before = values();
    // The probe process ends here without a restore, which leaves the same state on disk as a
    // crash would.
    apply(R"({"socks":{"enable":1,"server":"127.0.0.1","port":1080}})");
    ASSERT_TRUE(fs::exists(record()));
    ASSERT_EQ(values().at("org.gnome.system.proxy mode"), "'manual'");

    const std::string startUp = probe({"start-up"});
    // Looks for the whole notice line; the "ok" line comes after it, so the output cannot be
    // compared as a whole.
    EXPECT_NE(startUp.find(kNotice), std::string::npos) << startUp;
    EXPECT_TRUE(startUp.ends_with("ok\n"));
    EXPECT_EQ(values(), before);
    EXPECT_FALSE(fs::exists(record()));

    const std::string keyfileBefore = twk::test::slurp(keyfile());
    const std::string again = probe({"start-up"});
    // Searches for one word of the notice, so a differently worded line about restoring would fail
    // too.
    EXPECT_EQ(again.find("Restored"), std::string::npos) << again;
    EXPECT_TRUE(again.ends_with("ok\n"));
    EXPECT_TRUE(probe({"restore"}).ends_with("ok\n"));
    EXPECT_EQ(twk::test::slurp(keyfile()), keyfileBefore);
}

// Bad values and a damaged record: nothing of the desktop changes.
TEST_F(GnomeDesktopProxy, RefusesBadValuesAndDamagedRecordsWithoutChangingAnything) {
    // A mode other than the default makes both an unwanted write and an unwanted reset visible in
    // the keyfile.
    ASSERT_EQ(run({kGsettings, "set", "org.gnome.system.proxy", "mode", "auto"}).status, 0);
    const std::string before = twk::test::slurp(keyfile());
    // In order: a space in the host, a port above 65535, a line break in the user name (the JSON
    // parser turns the escape into one), a comma inside an exception, a protocol that is not an
    // object, and a document that is not an object.
    for (const char* json : {R"({"http":{"enable":1,"server":"bad host","port":1}})",
                             R"({"http":{"enable":1,"server":"h.example","port":70000}})",
                             R"({"http":{"enable":1,"server":"h.example","port":1,"username":"a\nb"}})",
                             R"({"http":{"enable":1,"server":"h.example","port":1},"exceptions":["a,b"]})",
                             R"({"http":"x"})", R"([])"}) {
        const std::string out = probe({"apply", json});
        // The space after the number keeps codes such as 10 from matching.
        EXPECT_NE(out.find("error 1 "), std::string::npos) << json << out;
        EXPECT_EQ(twk::test::slurp(keyfile()), before) << json;
        // No record either, so the input has to be checked in full before the old values are
        // saved.
        EXPECT_FALSE(fs::exists(record())) << json;
    }
    // A record naming a value of the wrong type: refused whole, moved aside, settings untouched.
    fs::create_directories(record().parent_path());
    // The mode in this record is valid and only the port is wrong. Restoring value by value could
    // write 'manual' before reaching the bad port, and the keyfile comparison below would catch
    // that.
    twk::test::put(record(), R"({"backend":"gnome","values":{"org.gnome.system.proxy":{"mode":"'manual'"},
                                 "org.gnome.system.proxy.http":{"port":"'not a number'"}}})");
    EXPECT_NE(probe({"restore"}).find("error 4 "), std::string::npos);
    EXPECT_EQ(twk::test::slurp(keyfile()), before);
    // Text that is not JSON at all has to end in the same error as a value of the wrong type.
    twk::test::put(record(), "{not json");
    EXPECT_NE(probe({"restore"}).find("error 4 "), std::string::npos);
    // The damaged record must leave this path, or each later start-up would fail on it again.
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_EQ(twk::test::slurp(keyfile()), before);
}

// A real consumer: GIO's GNOME proxy resolver sends a program's connection through the proxy applied,
// and goes direct again after restore.
TEST_F(GnomeDesktopProxy, GioProgramsFollowTheAppliedProxy) {
    // The resolver is a loadable module, looked for at its usual place on x86-64 Debian-style
    // systems; elsewhere the test is skipped.
    if (!fs::exists("/usr/lib/x86_64-linux-gnu/gio/modules/libgiognomeproxy.so")) {
        GTEST_SKIP() << "glib-networking's GNOME proxy resolver is not installed";
    }
    // run() passes env_ as it is at the time of the call, so both variables reach the probes
    // started from here on.
    env_["GIO_USE_PROXY_RESOLVER"] = "gnome";
    env_["XDG_CURRENT_DESKTOP"] = "GNOME";
    twk::proxy::RecordingProxy proxy;
    std::string error;
    ASSERT_TRUE(proxy.start(&error)) << error;

    // The starting point: without it, the same answer after restore would not prove that the apply
    // had made a difference. The lookup's output is compared whole, so it has to be this one line.
    EXPECT_EQ(probe({"lookup", "http://example.test/"}), "direct://\n");
    // The port is known only once the proxy runs, so the JSON is put together around it: port
    // 40123 ends the text with "port":40123}}.
    apply(R"({"http":{"enable":1,"server":"127.0.0.1","port":)" + std::to_string(proxy.port()) + "}}");
    EXPECT_EQ(probe({"lookup", "http://example.test/"}), proxy.url() + "\n");
    // The result is not checked. Names under .test are reserved and do not resolve in public DNS,
    // so what counts is whether the request arrived at the proxy.
    probe({"connect", "http://example.test:8123/"});
    bool reached = false;
    // Looks for host and port together, so a request for the lookup address without 8123 would not
    // count.
    for (const auto& r : proxy.records()) reached = reached || r.target.find("example.test:8123") != std::string::npos;
    EXPECT_TRUE(reached) << "the connection did not go through the proxy";

    // The proxy is still running here, so a direct answer comes from the restored settings and not
    // from a proxy that cannot be reached.
    restore();
    EXPECT_EQ(probe({"lookup", "http://example.test/"}), "direct://\n");
    proxy.stop();
}

}  // namespace
