// The Kez pane against the real client and account record on the in-process service double.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "QVAlert.hpp"
#include "app/prefs/TWKPrefsKezVC.hpp"
#include "app_support.hpp"
#include "console/TWKMultiStatusView.hpp"
#include "core/TWKKeychain.hpp"
#include "core/TWKSettings.hpp"
#include "platform/keychain.hpp"
#include "platform/paths.hpp"

namespace {

namespace fs = std::filesystem;
using twk::service::Fault;
using twk::service::Json;
using twk::test::EventCapture;

// Distinctive enough that finding it in a log line or a settings file can only mean the password
// leaked.
constexpr char kSecret[] = "s3cret-Kez-pw-7731";

// QDesktopServices calls its handler as a slot looked up by name, hence the QObject and the moc
// include at the end.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

// Handling a Qt event can queue work on the main dispatch queue and the reverse, so both are
// drained in turn, four times. It does not wait for anything, so answers from the service need
// pumpUntil instead.
void settle() {
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::processEvents();
        platform::dispatch::drainMain();
    }
}

// The memory store, counting generic look-ups.
class CountingStore : public platform::keychain::Store {
public:
    explicit CountingStore(platform::keychain::StorePtr inner) : inner_(std::move(inner)) {}
    std::optional<platform::keychain::Item> findGeneric(const platform::keychain::GenericQuery& q) override {
        // The tests compare this count before and after a click to prove that the keyring was not
        // asked.
        ++lookups;
        return inner_->findGeneric(q);
    }
    // Passed on without counting, like the other calls below; only findGeneric moves the count.
    std::vector<platform::keychain::Item> listGeneric(const std::optional<std::string>& s) override {
        return inner_->listGeneric(s);
    }
    bool addGeneric(std::string_view s, std::string_view a, std::string_view secret) override {
        return inner_->addGeneric(s, a, secret);
    }
    std::optional<platform::keychain::Item> findInternet(const platform::keychain::InternetQuery& q) override {
        return inner_->findInternet(q);
    }
    bool addInternet(std::string_view s, std::string_view a, uint16_t p, uint32_t pr, std::string_view secret) override {
        return inner_->addInternet(s, a, p, pr, secret);
    }
    bool replaceSecret(const platform::keychain::ItemRef& r, std::string_view s) override {
        return inner_->replaceSecret(r, s);
    }
    bool remove(const platform::keychain::ItemRef& r) override { return inner_->remove(r); }
    // Atomic, so look-ups made on another thread are counted correctly too.
    std::atomic<int> lookups{0};

private:
    platform::keychain::StorePtr inner_;
};

class KezPaneTest : public twk::test::AppTest {
protected:
    // The order matters: the memory store is in place before the account and the pane are made, so
    // neither touches the default store of before, which is kept for TearDown.
    void SetUp() override {
        AppTest::SetUp();
        previousStore_ = platform::keychain::defaultStore();
        store_ = std::make_shared<CountingStore>(platform::keychain::makeMemoryStore());
        platform::keychain::setDefaultStore(store_);
        // "kezuser" is for typed logins and "alice" for the import; they share a password, so one
        // search string covers both.
        twk::test::serviceDouble().setKezAccounts(Json::array(
            {Json{{"id", 77}, {"username", "kezuser"}, {"email", "kez@example.org"}, {"password", kSecret}},
             Json{{"id", 78}, {"username", "alice"}, {"email", "alice@example.org"}, {"password", kSecret}}}));
        // The credential the link requests must carry.
        regcode_ = makeAccount();
        std::error_code ec;
        // A file left by an earlier test would give the import a login to find. The error code
        // form does not throw when there is none.
        fs::remove(siblingFile(), ec);
        auto pane = std::make_unique<TWKPrefsKezVC>();
        // Taken before the move, since the window controller owns the pane afterwards. This
        // pointer and view_ are valid only as long as wc_ holds it.
        pane_ = pane.get();
        wc_ = std::make_unique<ui::WindowController>();
        wc_->setContentViewController(std::move(pane));
        wc_->showWindow();
        settle();
        view_ = pane_->view();
    }
    void TearDown() override {
        // The pane goes first, while the store and the service double it uses are still set up.
        // Resetting an already empty pointer is harmless, as after the test that closes the window
        // itself.
        wc_.reset();
        twk::test::serviceDouble().clearFaults();
        platform::keychain::setDefaultStore(previousStore_);
        // Runs what the closing window queued before the base class takes its own parts down.
        settle();
        AppTest::TearDown();
    }
    static fs::path siblingFile() { return platform::paths::userDefaultsFile("com.dovrekzo.Kez"); }
    // Takes any JSON value, not just an object, so that a file of the wrong shape can be written
    // too.
    static void writeSibling(const Json& value) {
        fs::create_directories(siblingFile().parent_path());
        twk::test::put(siblingFile(), value.dump());
    }
    template <class T>
    T* get(const char* name) {
        T* w = ui::outlet<T>(view_, name);
        // A missing widget fails the test with its name, which tells more than the null pointer
        // the caller then gets.
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // The states used here are 1 for the spinner, 2 for the check mark and 3 for a failed link.
    int glyph() { return get<TWKMultiStatusView>("spinner")->state(); }
    // Page 0 is the login form and page 1 the linked face.
    int page() { return get<QStackedWidget>("kezTabView")->currentIndex(); }
    // Clicks the link button and waits for the glyph to leave the spinner.
    int link(const QString& user, const QString& pw) {
        get<QLineEdit>("fieldUsername")->setText(user);
        get<QLineEdit>("fieldPW")->setText(pw);
        get<QPushButton>("btnLogin")->click();
        // Checked before any event is processed, so the click itself must start the spinner. The
        // wait below could otherwise end at once on an old state.
        EXPECT_EQ(glyph(), 1);
        EXPECT_TRUE(pumpUntil([&] { return glyph() != 1; }));
        return glyph();
    }
    // Linking and unlinking go to the same endpoint, so the tests clear the requests before each
    // action they count.
    std::vector<twk::service::RecordedRequest> linkRequests() {
        return twk::test::serviceDouble().requestsTo("link-kez-account");
    }
    // Names only, because the date differs from run to run. Comparing whole sets also catches a
    // key too many.
    static std::set<std::string> keysOf(const Json& body) {
        std::set<std::string> keys;
        for (const auto& [k, v] : body.items()) keys.insert(k);
        return keys;
    }

    platform::keychain::StorePtr previousStore_;
    std::shared_ptr<CountingStore> store_;
    std::string regcode_;
    std::unique_ptr<ui::WindowController> wc_;
    TWKPrefsKezVC* pane_ = nullptr;
    QWidget* view_ = nullptr;
};

TEST_F(KezPaneTest, TWKPrefsKezVCLinkOutcomes) {
    EXPECT_EQ(page(), 0);
    EXPECT_EQ(get<TWKMultiStatusView>("spinner")->glyphStyle(), 1);
    EXPECT_EQ(get<QLineEdit>("fieldPW")->echoMode(), QLineEdit::Password);
    twk::test::expectPlainTextLabels(view_);

    // "Learn about Kez": the sibling product's page on the maker's site.
    UrlRecorder urls;
    // The handler takes the address in place of a browser. It is removed before urls goes out of
    // scope, as it would otherwise point at a dead object.
    QDesktopServices::setUrlHandler("https", &urls, "open");
    get<QPushButton>("btn_learnAboutKez")->click();
    QDesktopServices::unsetUrlHandler("https");
    ASSERT_EQ(urls.urls.size(), 1u);
    EXPECT_EQ(urls.urls[0].toString().toStdString(), TWKSettings::webURL() + "/kez");

    struct Row {
        const char* what;
        // Without a fault the service double answers by itself, which is how the wrong password is
        // refused.
        std::optional<Fault> fault;
        const char* password;
        // True only for the answer that reports no errors but lacks a key the client requires;
        // that one is logged as an error, the others are not.
        bool logsMissingKeys;
    };
    auto body = [](Json j) {
        Fault f;
        f.endpoint = "link-kez-account";
        f.jsonBody = std::move(j);
        return f;
    };
    Fault drop;
    drop.endpoint = "link-kez-account";
    drop.drop = true;
    drop.count = 0;
    const std::vector<Row> rows = {
        {"wrong password", std::nullopt, "wrong", false},
        {"errors", body(Json{{"errors", Json::array({"x"})}}), kSecret, false},
        {"no linked", body(Json{{"errors", Json::array()}, {"kez_loggedin", true}, {"changed", true}}), kSecret, true},
        {"dropped", drop, kSecret, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts without the previous row's fault, which might still be waiting to be
        // used.
        twk::test::serviceDouble().clearFaults();
        if (row.fault) twk::test::serviceDouble().addFault(*row.fault);
        EventCapture events;
        EXPECT_EQ(link("kezuser", row.password), 3);
        // A failure keeps both fields, so the user can correct a typing mistake and try again.
        EXPECT_EQ(get<QLineEdit>("fieldUsername")->text(), "kezuser");
        EXPECT_EQ(get<QLineEdit>("fieldPW")->text(), row.password);
        const std::vector<std::string> errors = twk::test::linesAt(events, 8);
        const bool logged = std::any_of(errors.begin(), errors.end(), [](const std::string& l) {
            return l.starts_with("errThis: ") && l.find("nil required param(s)") != std::string::npos;
        });
        EXPECT_EQ(logged, row.logsMissingKeys);
        // Well past the quarter second a successful link waits, so a page change wrongly scheduled
        // by a failure would show.
        time().advance(1);
        EXPECT_EQ(page(), 0);
    }
    twk::test::serviceDouble().clearFaults();

    // Known credentials: the check mark, the fields emptied a quarter second later, then the linked face.
    twk::test::serviceDouble().clearRequests();
    EXPECT_EQ(link("kezuser", kSecret), 2);
    ASSERT_EQ(linkRequests().size(), 1u);
    const Json sent = linkRequests()[0].json;
    EXPECT_EQ(keysOf(sent), (std::set<std::string>{"regcode", "kez_username", "kez_pw", "date"}));
    EXPECT_EQ(sent["regcode"], regcode_);
    EXPECT_EQ(sent["kez_username"], "kezuser");
    // The test clock stands at 0.24 and then 0.25 seconds after the check mark: the password is
    // still there at the first and gone at the second.
    time().advance(0.24);
    EXPECT_EQ(get<QLineEdit>("fieldPW")->text(), kSecret);
    time().advance(0.01);
    EXPECT_EQ(get<QLineEdit>("fieldUsername")->text(), "");
    EXPECT_EQ(get<QLineEdit>("fieldPW")->text(), "");
    // The clock alone is not enough here; the page changes only after more events are served, so
    // it is waited for.
    ASSERT_TRUE(pumpUntil([&] { return page() == 1; }));
    // The linked face shows the account's email from the service, not the username that was typed.
    EXPECT_EQ(get<QLabel>("fieldLoggedInUsername")->text(), "kez@example.org");

    // Unlinking: only the credential (and the date), the button off until the answer.
    twk::test::serviceDouble().clearRequests();
    auto* unlink = get<QPushButton>("btnUnlink");
    unlink->click();
    // Off within the click itself, so a second click cannot send a second request.
    EXPECT_FALSE(unlink->isEnabled());
    ASSERT_TRUE(pumpUntil([&] { return unlink->isEnabled(); }));
    ASSERT_EQ(linkRequests().size(), 1u);
    // With no Kez username or password in the body, the request means unlink.
    EXPECT_EQ(keysOf(linkRequests()[0].json), (std::set<std::string>{"regcode", "date"}));
    // The answer alone does not change the page; that comes after the same quarter second as for
    // linking.
    EXPECT_EQ(page(), 1);
    time().advance(0.25);
    ASSERT_TRUE(pumpUntil([&] { return page() == 0; }));
    EXPECT_EQ(get<QLabel>("fieldLoggedInUsername")->text(), "");
}

TEST_F(KezPaneTest, TWKPrefsKezVCImportFromTheSibling) {
    EventCapture events;
    // Only alice has a keyring item, so the later "bob" login is found in the file but has no
    // password.
    ASSERT_TRUE(TWKKeychain::sharedKeychain().storePassword(std::string(kSecret), "Kez", "alice"));
    auto* import = get<QPushButton>("btn_getLoginFromKez");

    // No file, and every stored login that is not one: "Not found", no keyring look-up.
    struct Case {
        const char* what;
        std::optional<Json> file;
    };
    // Each row fails in its own way: no file, no key, nothing but blanks, too long, not a string,
    // a line break inside, and a root that is not an object. All must look the same to the user.
    const std::vector<Case> absent = {
        {"no file", std::nullopt},
        {"no key", Json{{"other", "alice"}}},
        {"empty", Json{{"storedlogin", ""}}},
        {"spaces", Json{{"storedlogin", "   "}}},
        {"300 bytes", Json{{"storedlogin", std::string(300, 'a')}}},
        {"number", Json{{"storedlogin", 42}}},
        {"control", Json{{"storedlogin", "ali\nce"}}},
        {"not a file of settings", Json::array({"alice"})},
    };
    for (const Case& c : absent) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(siblingFile(), ec);
        if (c.file) writeSibling(*c.file);
        // Setting up may already have looked things up, so only the difference counts.
        const int before = store_->lookups;
        // A new one for each row, so the number of alerts starts from zero; it must exist before
        // the click that raises the alert.
        QVAlertPresenter::ScopedOverride alerts(1);
        import->click();
        ASSERT_EQ(alerts.requests().size(), 1u);
        EXPECT_EQ(alerts.requests()[0].title, "Not found");
        EXPECT_EQ(alerts.requests()[0].message, "Couldn't find Kez's settings. Kez may not be installed.");
        EXPECT_EQ(store_->lookups, before);
        // Nothing has been linked in this test so far, so the list is empty without clearing it.
        EXPECT_TRUE(linkRequests().empty());
    }
    // Read only: the missing file was never made.
    std::error_code ec;
    // The last row left its file behind, so it is removed again before the click.
    fs::remove(siblingFile(), ec);
    {
        QVAlertPresenter::ScopedOverride alerts(1);
        import->click();
        EXPECT_FALSE(fs::exists(siblingFile()));
    }

    // A login without a keyring item.
    writeSibling(Json{{"storedlogin", "bob"}});
    {
        QVAlertPresenter::ScopedOverride alerts(1);
        import->click();
        ASSERT_EQ(alerts.requests().size(), 1u);
        EXPECT_EQ(alerts.requests()[0].title, "Password not found");
        // The message ends with the login from the file, so the user can tell which account is
        // meant.
        EXPECT_TRUE(alerts.requests()[0].message.endsWith(" bob"));
        EXPECT_TRUE(alerts.requests()[0].message.startsWith("Couldn't look up password for Kez user account"));
    }

    // Login and password found: both fields filled and one link request.
    writeSibling(Json{{"storedlogin", "alice"}});
    twk::test::serviceDouble().clearRequests();
    {
        QVAlertPresenter::ScopedOverride alerts(1);
        import->click();
        EXPECT_TRUE(alerts.requests().empty());
    }
    // Filled by the click itself, before any answer is waited for.
    EXPECT_EQ(get<QLineEdit>("fieldUsername")->text(), "alice");
    EXPECT_EQ(get<QLineEdit>("fieldPW")->text(), kSecret);
    // The link button was not clicked; the import starts the request on its own.
    ASSERT_TRUE(pumpUntil([&] { return glyph() == 2; }));
    ASSERT_EQ(linkRequests().size(), 1u);
    EXPECT_EQ(linkRequests()[0].json["kez_username"], "alice");
    EXPECT_TRUE(twk::test::anyLineStartsWith(events, 2, "Found Kez username alice"));

    // The password never reaches a log or the settings.
    for (const auto& e : events.newEvents()) EXPECT_EQ(e->string().find(kSecret), std::string::npos) << e->string();
    for (const std::string& line : console().lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    // Dumped to text first, so the password would be found whatever kind of value is stored under
    // the key.
    EXPECT_EQ(platform::json::dump(platform::Defaults::standard().objectForKey("storedlogin")).find(kSecret),
              std::string::npos);
    // The raw file is searched as well, which covers every other key.
    EXPECT_EQ(twk::test::slurp(platform::Defaults::standard().file()).find(kSecret), std::string::npos);
}

TEST_F(KezPaneTest, TWKPrefsKezVCClosedRightAfterTheAnswer) {
    twk::test::serviceDouble().clearRequests();
    // Returns at the check mark, with the quarter-second step still to come when the window is
    // closed.
    EXPECT_EQ(link("kezuser", kSecret), 2);
    wc_->close();
    // Destroys the pane, so pane_, view_ and the helpers that use them must not be touched from
    // here on.
    wc_.reset();
    // Lets the window's queued clean-up finish before the clock moves, so the delayed step runs
    // with the pane truly gone.
    settle();
    time().advance(0.25);
    // The account is still fetched although the window that started the link no longer exists.
    EXPECT_TRUE(twk::test::serviceDouble().waitForRequests(1, "get-account", twk::test::kAppWait));
    // Delivers what the answer queued; a callback that still used the pane would reach freed
    // memory here.
    settle();
}

}  // namespace

#include "kez_pane_test.moc"
